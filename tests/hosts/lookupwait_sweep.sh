#!/bin/sh
# By hand: the waits of name lookups and of a reconnect whose ender came
# first, crossed with every ender, many trials each. Name lookups against a
# resolver that never answers (silent_resolver.sh, its time-out 4 s and
# 15 s): the connect's and the gateway aliases' lookups under logon_timeout,
# a reconnect's under a cancel, request_timeout, a close from another thread
# and logon_timeout, and 200 connects at once that must share one helper
# thread (lookuphost.c). An ender before the line is lost
# (endfirsthost.c): the line goes silent, a cancel (with and without
# logon_timeout), request_timeout or a close comes, then the line is reset
# (2.5 s or 4 s in) and every new line is silent, or over TLS drips its
# handshake. A line that goes silent while a ping runs or after a request
# was answered (mutedhost.c, the silence 10 s or a minute): a held ping
# ended by a cancel, rows given up by a cancel (the layer's own close) or
# by hwCloseRows, a cancelled request's Abort and a file sent at the
# server's request, each ended by a close from another thread, that file by
# request_timeout too, and the layer's close without a close, within 30 s
# (rows-cap, with the minute's silence only). Each combination runs on a
# server of its own; a line per one, then the table of trials and faults.
# Each host runs its trials after a
# warm-up that is not judged (the first error text of a road reads the
# library's debug information).
#   tests/hosts/lookupwait_sweep.sh <build folder> [trials] [library] [jobs] [pattern]
# library: the driver library to judge (default the build's own); jobs:
# combinations run at once (3); pattern: only the combinations ("<kind>
# <arg> <case>") that this extended regular expression matches.
set -u
build=$(cd "$1" && pwd) trials=${2:-5}
lib=${3:-$build/libquelmarksql.so} jobs=${4:-3} pattern=${5:-.}
lib=$(cd "$(dirname "$lib")" && pwd)/$(basename "$lib")
here=$(cd "$(dirname "$0")" && pwd)
dir=$(mktemp -d "${TMPDIR:-/tmp}/qm-lookupwait.XXXXXX") || exit 1
trap 'rm -rf "$dir"' EXIT
export LD_LIBRARY_PATH="$(dirname "$lib")" SWEEP_HERE="$here" SWEEP_BUILD="$build" SWEEP_TRIALS="$trials"

# One combination: "lookup <resolver time-out> <case>", "endfirst[-tls]
# <mute seconds> <ender>" or "muted <silence seconds> <case>"; prints
# "<combination> <passed> <failed>".
cat >"$dir/one.sh" <<'ONE'
set -u
kind=$1 arg=$2 what=$3
if [ "$kind" = lookup ]; then
  # The trials run in one process (the system resolver keeps no answer).
  out=$(QM_RESOLVER_TIMEOUT=$arg QM_LOOKUP_TRIALS=$SWEEP_TRIALS \
    QM_SERVER_ARGS="--fault drop-before-exec --host 127.0.0.2 --set Mechanisms=QM2,KRB5" \
    "$SWEEP_HERE/silent_resolver.sh" "$SWEEP_HERE/../server/with_server.sh" "$SWEEP_BUILD/lookuphost" "$what" 2>&1)
elif [ "$kind" = muted ]; then
  out=$(QM_MUTED_TRIALS=$SWEEP_TRIALS QM_SERVER_ARGS="--fault step-faults=$((arg * 1000)) --fault slice=300" \
    "$SWEEP_HERE/../server/with_server.sh" "$SWEEP_BUILD/mutedhost" "$what" 2>&1)
else
  # endfirst: plain lines, the new ones silent; endfirst-tls: TLS, the new
  # lines' handshakes dripping. The trials run in one process too.
  tls= lines=silent
  if [ "$kind" = endfirst-tls ]; then tls=1 lines=drip; fi
  out=$(QM_ENDFIRST_TLS=$tls QM_ENDFIRST_LINES=$lines QM_ENDFIRST_TRIALS=$SWEEP_TRIALS \
    QM_SERVER_ARGS="--fault step-faults=$(awk "BEGIN { print int($arg * 1000) }")" \
    "$SWEEP_HERE/../server/with_server.sh" "$SWEEP_BUILD/endfirsthost" "$arg" "$what" 2>&1)
fi
# The host's count line; a host that ended without one counts every trial a fault.
counts=$(echo "$out" | sed -n 's/^\([0-9]*\) passed, \([0-9]*\) failed$/\1 \2/p')
passed=${counts% *} failed=${counts#* }
if [ -z "$counts" ]; then passed=0 failed=$SWEEP_TRIALS; fi
echo "$out" | grep -e 'FAIL' | head -n 2 | cut -c1-200 | sed 's/^/    /' >&2
echo "$kind $arg $what $passed $failed"
ONE

{
  for t in 4 15; do
    for c in connect connect-cop connect-many connect-proxy connect-krb5 reconnect-cancel reconnect-timeout reconnect-close reconnect-logon; do
      echo "lookup $t $c"
    done
  done
  for k in endfirst endfirst-tls; do
    for m in 2.5 4; do
      for e in cancel cancel-logon timeout close; do echo "$k $m $e"; done
    done
  done
  for m in 10 60; do
    for c in ping-cancel rows-cancel rows-close abort-close elicit-timeout elicit-close; do echo "muted $m $c"; done
  done
  echo "muted 60 rows-cap"
} | grep -E -- "$pattern" >"$dir/cases"
xargs -P "$jobs" -L 1 sh "$dir/one.sh" <"$dir/cases" | tee "$dir/results"

echo
echo "trials/faults          $(basename "$lib")"
sort "$dir/results" | awk '{ printf "%-12s %-4s %-18s %d/%d\n", $1, $2, $3, $4 + $5, $5 }'
