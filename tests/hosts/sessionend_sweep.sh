#!/bin/sh
# The end of a session through the host families, swept by hand
# (sessionendhost.c): every later call after a cancel or request_timeout gave
# the session up, closed by each family's close; closes after closes of rows
# left to a thread of their own (hwCloseRows while another request runs, the
# layer's close at a cancel), after a fetch's time-out and while such a close
# reconnects on silent lines, by each family's
# close; closes with bulk work open (a cancel ending an export or a load
# first). Prints a table of faults per case.
#   tests/hosts/sessionend_sweep.sh [build folder, default build/main] [rounds, default 5]
set -u
build=$(cd "${1:-$(dirname "$0")/../../build/main}" && pwd)
rounds=${2:-5}
here=$(cd "$(dirname "$0")" && pwd)
cases=
for close in hw r js jsasync; do
  for ender in cancel timeout; do cases="$cases give:$ender:$close"; done
  for how in rows cancel timeout reconnect; do cases="$cases disc:$how:$close"; done
done
cases="$cases bulk:export bulk:exportcancel bulk:load bulk:loadcancel"
events=$(mktemp)
# shellcheck disable=SC2086
QM_EVENTS="$events" QM_SERVER_ARGS="--fault step-faults=1500 --fault slice=300 --reconnect-window 2 --events $events" \
  "$here/../server/with_server.sh" "$build/sessionendhost" "$rounds" $cases 2>&1 | grep -E '^(FAIL|\||[0-9]+ passed)' | cut -c1-300
status=$?
rm -f "$events"
exit "$status"
