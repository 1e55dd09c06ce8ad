#!/bin/sh
# By hand: every wait of a request that lost its line, against the
# request's own controls (reconnecthost.c: a cancel and a close from another
# thread 1 s in, request_timeout=2, logon_timeout=1 with three attempts).
# The simulated server drops the request's line; then the reconnect meets
# a peer that keeps silent at the Reassign or at the Reconnect, sends half
# its Reassign answer, is gone (connects refused), takes the line and never
# answers, or drips the server's answers a byte at a time (the last three
# through tests/hosts/cutproxy.py). Each peer gets a server of its own; one
# count line per peer, and the sessions the server still holds.
#   tests/hosts/reconnect_sweep.sh <build folder> [trials] [library]
# library: the driver library to judge (default the build's own).
set -u
build=$(cd "$1" && pwd) trials=${2:-5}
lib=${3:-$build/libquelmarksql.so}
here=$(cd "$(dirname "$0")" && pwd)
server=$here/../server/with_server.sh
dir=$(mktemp -d "${TMPDIR:-/tmp}/qm-reconnect.XXXXXX") || exit 1
trap 'rm -rf "$dir"' EXIT
export LD_LIBRARY_PATH="$(dirname "$lib")" QM_EVENTS="$dir/events"

# Sessions the server began and never ended, beside the ones whose line the
# drop cut (kept by the server for a reconnection).
sessionsLeft() {
  begun=$(grep -c '^session-begin' "$QM_EVENTS")
  ended=$(grep -c '^session-end' "$QM_EVENTS")
  echo "sessions begun $begun, ended $ended"
}

direct() {
  faults=$1
  : >"$QM_EVENTS"
  printf '[server %s] ' "$faults"
  QM_SERVER_ARGS="--fault drop-before-exec $faults --events $QM_EVENTS" \
    "$server" "$build/reconnecthost" "$trials" >"$dir/out" 2>"$dir/err"
  tail -n 1 "$dir/out"
  grep FAIL "$dir/err" | cut -c1-300 | head -n 4
  sessionsLeft
}

# Through cutproxy.py: each ender in a process of its own, its trials (and
# its unjudged first one) 8 s apart, the proxy's peer changed for that long.
proxied() {
  mode=$1
  : >"$QM_EVENTS"
  printf '[proxy %s] ' "$mode"
  QM_SERVER_ARGS="--fault drop-before-exec --events $QM_EVENTS" "$server" sh -c '
    n=0
    real=$QM_SERVER_PORT
    for ender in cancel timeout close logon; do
      n=$((n + 1))
      python3 "$1" "$2" "$real" 8 3600 >"$4/proxy" &
      proxy=$!
      while ! grep -q PORT "$4/proxy"; do sleep 0.05; done
      QM_SERVER_PORT=$(sed -n "s/PORT //p" "$4/proxy") QM_RECONNECT_FIRST_TRIAL=$((n * 1000)) \
        QM_RECONNECT_HOLD=8 "$5" "$3" $ender
      kill $proxy
      wait $proxy 2>/dev/null
    done' - "$here/cutproxy.py" "$mode" "$trials" "$dir" "$build/reconnecthost" >"$dir/out" 2>"$dir/err"
  awk '/passed, .* failed/ { p += $1; f += $3 } END { printf "%d passed, %d failed\n", p, f }' "$dir/out"
  grep FAIL "$dir/err" | cut -c1-300 | head -n 4
  sessionsLeft
}

direct "--fault never-answer=2"
direct "--fault never-answer=4"
direct "--fault stall-body=2"
proxied silent
proxied refuse
proxied drip
