#!/bin/sh
# By hand: a host exits at a random moment while calls of one kind run
# (exithost loop KIND MS: the calls on one thread, exit(0) from the main
# thread MS milliseconds after they start, nothing waiting), over connects
# by every mechanism the tests have peers for (QM2 over TCP and over TLS,
# LDAP, JWT, Kerberos with a realm of its own, QMNEGO) and over bulk loads
# and exports, whose sessions log on, and requests, and over calls that wait
# in the middle of an exchange whose answer the server holds (held-fetch: a
# fetch's Continue; held-export: a bulk export's first block; held-logoff:
# the Logoff of a close); on the library as built
# (Release) and on its ThreadSanitizer build. One count line per kind and
# build: trials, clean ends, crashes, hangs (no end within 120 s),
# ThreadSanitizer reports that name a frame of the driver's library and
# others (the racing thread's stack lost), other failures; then the first
# lines of what went wrong. Kerberos and QMNEGO still meet the GSS-API
# library's own destructors, which its exit runs under a logon in flight.
#
# The other hosts' own ways to end, on the Release library only:
#   node-connect, node-request    Node.js (node/exithost.js): process.exit
#                                 among the jshw family's asynchronous
#                                 connects (and requests) and closes
#   node-end                      Node.js ending on its own: the event loop
#                                 runs dry while asynchronous connects run
#   pyodbc-connect, pyodbc-request  pyodbc (odbc/pyodbc_exit.py): the
#                                 interpreter's exit with statements on
#                                 daemon threads, through unixODBC
#   rust-qm2, rust-tls            Rust (exithost.rs, built with rustc):
#                                 std::process::exit among connects and
#                                 requests, over TCP or TLS
# Node.js and pyodbc are hosts that set OpenSSL up before the driver's first
# call (Node.js's own OpenSSL, whose symbols the driver's calls reach;
# pyodbc imports Python's hashlib): their OpenSSL keeps its exit clean-up,
# which frees its locks under a logon in flight.
#   tests/hosts/exit_sweep.sh <build folder> [trials] [library] [tsan library] [kind...]
# library, tsan library: the driver libraries to judge (default the build's
# own; "-" leaves that build out). The moments are drawn from 0 to 400 ms
# for connects and requests, to 1500 ms for loads and exports.
set -u
build=$(cd "$1" && pwd) trials=${2:-20}
lib=${3:-$build/libquelmarksql.so}
tsanlib=${4:-$build/libquelmarksql_tsan.so}
shift $(($# < 4 ? $# : 4))
kinds=${*:-qm2 tls ldap jwt krb5 qmnego load export request held-fetch held-export held-logoff node-connect node-request node-end pyodbc-connect pyodbc-request rust-qm2 rust-tls}
here=$(cd "$(dirname "$0")" && pwd)
dir=$(mktemp -d "${TMPDIR:-/tmp}/qm-exitsweep.XXXXXX") || exit 1
trap 'rm -rf "$dir"' EXIT
# Each library under the name the hosts are linked with.
mkdir "$dir/release" "$dir/tsan"
[ "$lib" = - ] || ln -s "$(readlink -f "$lib")" "$dir/release/libquelmarksql.so.20"
[ "$lib" = - ] || ln -s "$(readlink -f "$lib")" "$dir/release/libquelmarksql.so"
[ "$tsanlib" = - ] || ln -s "$(readlink -f "$tsanlib")" "$dir/tsan/libquelmarksql_tsan.so"

moments() {
  case $1 in
  load | export | held-*) top=1500 ;;
  *) top=400 ;;
  esac
  shuf -i "0-$top" -n "$trials" -r | tr '\n' ' '
}

# The count line of the trials in $dir/out ("trial MS: ok | crash S | ...").
summary() {
  awk -v what="$1" '
    /^trial / { n++; r = $3; sub(/ .*/, "", r); c[r]++; next }
    { if (m < 4) { m++; shown = shown "\n    " $0 } }
    END {
      printf "%s %d trials: %d ok, %d crash, %d hang, %d TSan reports naming a library frame, %d other TSan reports, %d failed%s\n",
        what, n, c["ok"], c["crash"], c["hang"], c["tsan-library"], c["tsan-other"], c["failed"], shown
    }' "$dir/out"
}

sweep() {
  name=$1 host=$2 kind=$3
  # shellcheck disable=SC2046
  LD_LIBRARY_PATH="$dir/$name" "$here/exit_calls.sh" "$host" "$kind" $(moments "$kind") >"$dir/out" 2>&1
  summary "[$name $kind]"
}

# The other hosts: `hostsweep KIND COMMAND...`, each trial COMMAND MS
# against one simulated server, told as exit_calls.sh tells them.
hostsweep() {
  kind=$1
  shift
  LD_LIBRARY_PATH="$dir/release" QM_LIBRARY_PATH="$dir/release/libquelmarksql.so.20" \
    "$here/../server/with_server.sh" sh -c '
    dir=$1 moments=$2
    shift 2
    for ms in $moments; do
      timeout -k 5 120 "$@" "$ms" >/dev/null 2>"$dir/err"
      s=$?
      if [ $s -eq 0 ]; then
        echo "trial $ms: ok"
        continue
      elif [ $s -eq 124 ]; then
        echo "trial $ms: hang"
      elif [ $s -gt 128 ]; then
        echo "trial $ms: crash $s"
      else
        echo "trial $ms: failed $s"
      fi
      grep -m1 -e "^FAIL" -e "Error" "$dir/err" | cut -c1-200
    done' - "$dir" "$(moments "$kind")" "$@" >"$dir/out" 2>&1
  summary "[release $kind]"
}

for kind in $kinds; do
  case $kind in
  node-* | pyodbc-* | rust-*)
    [ "$lib" = - ] && continue
    case $kind in
    node-*) hostsweep "$kind" node "$here/node/exithost.js" "${kind#node-}" ;;
    pyodbc-*) hostsweep "$kind" "${QM_SYSTEM_PYTHON:-/usr/bin/python3}" "$here/odbc/pyodbc_exit.py" \
      "$dir/release/libquelmarksql.so.20" "${kind#pyodbc-}" ;;
    rust-*)
      [ -x "$dir/exithost_rs" ] || rustc --edition 2021 -O -o "$dir/exithost_rs" "$here/exithost.rs" \
        -L "native=$dir/release" || exit 1
      hostsweep "$kind" "$dir/exithost_rs" "${kind#rust-}"
      ;;
    esac
    ;;
  *)
    [ "$lib" = - ] || sweep release "$build/exithost" "$kind"
    [ "$tsanlib" = - ] || [ ! -x "$build/exithost_tsan" ] ||
      TSAN_OPTIONS="halt_on_error=1 exitcode=66 report_thread_leaks=0 suppressions=$here/tsan.supp" \
        sweep tsan "$build/exithost_tsan" "$kind"
    ;;
  esac
done
