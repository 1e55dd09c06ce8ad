#!/usr/bin/env bash
# Load-independent client profile of the ODBC fetch (bench/odbc_client.c
# through unixODBC's driver manager): callgrind instructions per row with
# every column bound (SQLFetch) and with one SQLGetData per cell, each taken
# at two sizes so that the per-row figure is the difference divided by the
# extra rows, and the ratio of the two.
#
#   bench/profile_odbc.sh [build-dir]      (default build/main; builds what it runs there)
#
# Environment: QM_PROFILE_ROWS (the extra rows, 20000). The simulated server
# (tests/server) runs beside it, not under the tool. Needs valgrind and
# unixODBC (libodbc, sql.h).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
. "$root/bench/profile_build.sh"
build=${1:-$root/build/main}
profile_build "$build" "" quelmarksql qm_odbc_client
build=$(cd "$build" && pwd)
client=$build/bench/qm_odbc_client
[ -x "$client" ] || { echo "profile_odbc.sh: qm_odbc_client is not built (unixODBC is missing)" >&2; exit 1; }
rows=${QM_PROFILE_ROWS:-20000}
base=2000
tmp=$(mktemp -d)
srv=
cleanup() { [ -n "$srv" ] && kill -TERM "$srv" 2>/dev/null; rm -rf "$tmp"; }
trap cleanup EXIT

user=prof password=p$(od -An -N6 -tx1 /dev/urandom | tr -d ' \n')
QM_PROFILE_USERS="$user:$password" python3 "$root/tests/server/quelserver.py" --port 0 \
  --users-env QM_PROFILE_USERS --replay-rows $((base + rows)) --replay-schema bench > "$tmp/srv.out" 2> "$tmp/srv.err" &
srv=$!
for _ in $(seq 600); do grep -q '^LISTENING' "$tmp/srv.out" && break; sleep 0.1; done
line=$(grep '^LISTENING' "$tmp/srv.out") || { cat "$tmp/srv.err" >&2; exit 1; }
port=$(echo "$line" | sed -n 's/.*tcp=\([0-9]*\).*/\1/p')

ir() {  # ir <mode> <rows>: instructions of the whole client run
  valgrind --tool=callgrind --callgrind-out-file="$tmp/cg.out" \
    "$client" "$build/libquelmarksql.so" 127.0.0.1 "$port" 0 none "$user" "$password" "$2" "$1" > /dev/null \
    2> "$tmp/cg.err" || { cat "$tmp/cg.err" >&2; exit 1; }
  sed -n 's/^summary: *\([0-9]*\).*/\1/p' "$tmp/cg.out"
}
per() { awk -v a="$1" -v b="$2" -v n="$3" 'BEGIN {printf "%.0f", (b - a) / n}'; }

declare -A perRow
for mode in bound getdata; do
  perRow[$mode]=$(per "$(ir "$mode" "$base")" "$(ir "$mode" $((base + rows)))" "$rows")
  echo "ODBC fetch, $mode: ${perRow[$mode]} instructions a row"
done
echo "SQLGetData per cell against bound columns: $(awk -v a="${perRow[bound]}" -v b="${perRow[getdata]}" \
  'BEGIN {printf "%.2f", b / a}')"
