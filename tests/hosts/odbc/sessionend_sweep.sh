#!/bin/sh
# The end of an ODBC connection's session, swept by hand (odbcsessionend.c):
# SQLDisconnect and SQLFreeHandle of the connection after closes left to a
# thread of their own (1 to 3 statements; ANSI and QUEL mode, auto-commit
# off with the transaction open and on; the disconnect while the other
# request runs, as it ends, 5 and 50 ms later, while a close awaits its
# held answer, and past that close's bound), and every way a session is
# given up (SQLCancel, a second SQLCancel, request_timeout; an Abort left
# unanswered, an answer cut part way by a slow line, a reconnect ended),
# through the driver manager and with the driver called directly. Each
# mode prints a table of faults per case; the last lines sum them up.
#   tests/hosts/odbc/sessionend_sweep.sh [build folder, default build/main] [rounds, default 1]
#       [library, default the build's] [disc|give|all, default all]
set -u
build=$(cd "${1:-$(dirname "$0")/../../../build/main}" && pwd)
rounds=${2:-1}
lib=${3:-$build/libquelmarksql.so}
part=${4:-all}
here=$(cd "$(dirname "$0")" && pwd)
cases=
[ "$part" = give ] ||
for n in 1 2 3; do
  for close in cursor free; do
    for tx in ansi quel ansion quelon; do
      for moment in run end 5 50 held lost; do
        for end in disc free; do
          cases="$cases disc:$n:$close:$tx:$moment:$end"
        done
      done
    done
  done
done
[ "$part" = disc ] ||
for ender in cancel cancel2 timeout; do
  for fault in mute drip reconnect; do
    for tx in ansi quel ansion quelon; do
      cases="$cases give:$ender:$fault:$tx"
    done
  done
done
status=0
for mode in dm direct; do
  out=$(mktemp)
  # shellcheck disable=SC2086
  "$here/odbcsessionend.sh" "$lib" "$build/odbcsessionend_check" "$mode" "$rounds" $cases >"$out" 2>&1 || status=1
  echo "## $mode"
  grep '^FAIL' "$out" | cut -c1-300
  grep '^|' "$out"
  awk -F'|' -v mode="$mode" '/^\| (disc|give):/ {
      split($2, p, ":"); kind = p[1] == " disc" ? "disconnect" : "give-up";
      trials[kind] += $3; faults[kind] += $4
    }
    END { for (k in trials) printf "%s %s: %d trials, %d faulty\n", mode, k, trials[k], faults[k] }' "$out"
  rm -f "$out"
done
exit "$status"
