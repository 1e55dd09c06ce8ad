#!/bin/sh
# A statement's fetch ended (SQLCancel, request_timeout) while another
# statement's request waits for the connection's turn, then the first
# statement closed (odbcfetchcancel.c, "close"): `trials` runs, each with a
# simulated server of its own; a run is faulty when any of its checks fails
# (a close or the ended fetch that waited for the other request, an answer
# of the wrong form, a session left behind). Run by hand, not in CTest.
#   tests/hosts/odbc/close_sweep.sh [build folder, default build/main] [trials, default 10]
set -u
build=$(cd "${1:-$(dirname "$0")/../../../build/main}" && pwd)
trials=${2:-10}
here=$(cd "$(dirname "$0")" && pwd)
faults=0 waited=0
i=0
while [ "$i" -lt "$trials" ]; do
  i=$((i + 1))
  out=$("$here/odbcfetchcancel.sh" "$build/libquelmarksql.so" "$build/odbcfetchcancel_check" close 2>&1)
  if printf '%s\n' "$out" | grep -q '^FAIL'; then
    faults=$((faults + 1))
    printf '%s\n' "$out" | grep '^FAIL' | cut -c1-240
  fi
  if printf '%s\n' "$out" | grep -q 'ended [0-9.]* s after its ender\|answered .* after [0-9.]* s'; then
    waited=$((waited + 1))
  fi
done
echo "| trials | faulty runs | runs with a call that waited |"
echo "| --- | --- | --- |"
echo "| $trials | $faults | $waited |"
[ "$faults" -eq 0 ]
