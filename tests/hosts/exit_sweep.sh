#!/bin/sh
# By hand: a host exits at a random moment while calls of one kind run
# (exithost loop KIND MS: the calls on one thread, exit(0) from the main
# thread MS milliseconds after they start, nothing waiting), over connects
# by every mechanism the tests have peers for (QM2 over TCP and over TLS,
# LDAP, JWT, Kerberos with a realm of its own, QMNEGO) and over bulk loads
# and exports, whose sessions log on, and requests; on the library as built
# (Release) and on its ThreadSanitizer build. One count line per kind and
# build: trials, clean ends, crashes, hangs (no end within 120 s),
# ThreadSanitizer reports that name a frame of the driver's library and
# others (the racing thread's stack lost), other failures; then the first
# lines of what went wrong. Kerberos and QMNEGO still meet the GSS-API
# library's own destructors, which its exit runs under a logon in flight.
#   tests/hosts/exit_sweep.sh <build folder> [trials] [library] [tsan library] [kind...]
# library, tsan library: the driver libraries to judge (default the build's
# own; "-" leaves that build out). The moments are drawn from 0 to 400 ms
# for connects and requests, to 1500 ms for loads and exports.
set -u
build=$(cd "$1" && pwd) trials=${2:-20}
lib=${3:-$build/libquelmarksql.so}
tsanlib=${4:-$build/libquelmarksql_tsan.so}
shift $(($# < 4 ? $# : 4))
kinds=${*:-qm2 tls ldap jwt krb5 qmnego load export request}
here=$(cd "$(dirname "$0")" && pwd)
dir=$(mktemp -d "${TMPDIR:-/tmp}/qm-exitsweep.XXXXXX") || exit 1
trap 'rm -rf "$dir"' EXIT
# Each library under the name the hosts are linked with.
mkdir "$dir/release" "$dir/tsan"
[ "$lib" = - ] || ln -s "$(readlink -f "$lib")" "$dir/release/libquelmarksql.so.20"
[ "$tsanlib" = - ] || ln -s "$(readlink -f "$tsanlib")" "$dir/tsan/libquelmarksql_tsan.so"

sweep() {
  name=$1 host=$2 kind=$3
  case $kind in
  load | export) top=1500 ;;
  *) top=400 ;;
  esac
  moments=$(shuf -i "0-$top" -n "$trials" -r | tr '\n' ' ')
  # shellcheck disable=SC2086
  LD_LIBRARY_PATH="$dir/$name" "$here/exit_calls.sh" "$host" "$kind" $moments >"$dir/out" 2>&1
  awk -v what="[$name $kind]" '
    /^trial / { n++; r = $3; sub(/ .*/, "", r); c[r]++; next }
    { if (m < 4) { m++; shown = shown "\n    " $0 } }
    END {
      printf "%s %d trials: %d ok, %d crash, %d hang, %d TSan reports naming a library frame, %d other TSan reports, %d failed%s\n",
        what, n, c["ok"], c["crash"], c["hang"], c["tsan-library"], c["tsan-other"], c["failed"], shown
    }' "$dir/out"
}

for kind in $kinds; do
  [ "$lib" = - ] || sweep release "$build/exithost" "$kind"
  [ "$tsanlib" = - ] || [ ! -x "$build/exithost_tsan" ] ||
    TSAN_OPTIONS="halt_on_error=1 exitcode=66 report_thread_leaks=0 suppressions=$here/tsan.supp" \
      sweep tsan "$build/exithost_tsan" "$kind"
done
