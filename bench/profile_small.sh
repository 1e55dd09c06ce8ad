#!/usr/bin/env bash
# Load-independent client profile of the one-row request (B9), both sides:
# the hw client (hwCreateRows, hwFetchRow to the end, hwCloseRows) through
# the serving front (bench/quel_front.cpp, answers replayed from memory), and
# libpq's PQexec and PQexecParams (qm_pg_fetch small-simple and small) against
# qm_pg_replay_server. Each client runs at two sizes under callgrind with
# its cache simulation, and the per-request figure is the difference divided
# by the extra requests: instructions, first-level instruction-cache misses
# (the distinct code a request runs through, beyond what the cache holds),
# data-cache misses; for the hw client also malloc calls (the counting
# preload bench/malloc_count.c) and system calls (strace -f -c).
#
#   bench/profile_small.sh [build-dir]    (default build/main; builds the bench programs there)
#
# Environment: QM_PROFILE_SMALL (extra requests, 200). Every figure includes
# the client's checksum of the values and the sorting of its latencies after
# the timed part (both clients do both). The servers run beside it, not under
# any tool. Prints one line per client.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
. "$root/bench/profile_build.sh"
build=${1:-$root/build/main}
profile_build "$build" "" qm_hw_client qm_quel_front qm_pg_replay_server qm_pg_fetch
build=$(cd "$build" && pwd)
bin=$build/bench
small=${QM_PROFILE_SMALL:-200}
n0=20 n1=$((20 + small))
tmp=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill -TERM "$p" 2>/dev/null || true; done
  rm -rf "$tmp"
}
trap cleanup EXIT

cc -O2 -shared -fPIC -o "$tmp/mc.so" "$root/bench/malloc_count.c"

# wait_for <file>: the line LISTENING of a server's output
wait_for() {
  for _ in $(seq 600); do grep -q '^LISTENING' "$1" && return 0; sleep 0.1; done
  echo "profile_small: a server did not start" >&2
  return 1
}

user=prof password=p$(od -An -N6 -tx1 /dev/urandom | tr -d ' \n')
QM_PROFILE_USERS="$user:$password" python3 "$root/tests/server/quelserver.py" --port 0 --tls-port 0 \
  --users-env QM_PROFILE_USERS --replay-rows 1 --replay-schema bench > "$tmp/srv.out" 2> "$tmp/srv.err" &
pids+=($!)
wait_for "$tmp/srv.out"
line=$(grep '^LISTENING' "$tmp/srv.out")
port=$(echo "$line" | sed -n 's/.*tcp=\([0-9]*\).*/\1/p')
tls=$(echo "$line" | sed -n 's/.*tls=\([0-9]*\).*/\1/p')
ca=$(echo "$line" | sed -n 's/.*cert=\([^ ]*\).*/\1/p')
mkdir "$tmp/cap"
"$bin/qm_quel_front" --upstream-port "$port" --upstream-tls-port "$tls" --cert "$ca" --capture-dir "$tmp/cap" \
  > "$tmp/front.out" 2> "$tmp/front.err" &
pids+=($!)
wait_for "$tmp/front.out"
fport=$(sed -n 's/^LISTENING tcp=\([0-9]*\).*/\1/p' "$tmp/front.out")
"$bin/qm_pg_replay_server" 1 > "$tmp/pg.out" 2> "$tmp/pg.err" &
pids+=($!)
wait_for "$tmp/pg.out"
pgport=$(sed -n 's/^LISTENING port=\([0-9]*\).*/\1/p' "$tmp/pg.out")

hw() { echo "$bin/qm_hw_client small 127.0.0.1 $fport 0 $ca $user $password $1"; }
pq() { echo "$bin/qm_pg_fetch $pgport $1 $2"; }
# One unmeasured request, so that the front answers the measured ones from memory.
$(hw 1) > /dev/null 2>&1

# cg <command...>: "Ir I1mr D1mr" of the whole run
cg() {
  valgrind --tool=callgrind --cache-sim=yes --callgrind-out-file="$tmp/cg.out" "$@" > /dev/null 2> "$tmp/cg.err" ||
    { cat "$tmp/cg.err" >&2; exit 1; }
  awk '/^events:/ {for (i = 2; i <= NF; ++i) col[$i] = i} /^summary:/ {print $col["Ir"], $col["I1mr"], $col["D1mr"]}' \
    "$tmp/cg.out"
}
per() { awk -v a="$1" -v b="$2" -v n="$small" 'BEGIN {printf "%.1f", (b - a) / n}'; }
report() {  # report <label> <command for n0> <command for n1>
  local a b
  read -r -a a <<< "$(cg $2)"
  read -r -a b <<< "$(cg $3)"
  echo -n "$1, per request: instructions $(per "${a[0]}" "${b[0]}"), L1i misses $(per "${a[1]}" "${b[1]}")," \
    "L1d read misses $(per "${a[2]}" "${b[2]}")"
}

report "hw client through the front" "$(hw $n0)" "$(hw $n1)"
m0=$(LD_PRELOAD="$tmp/mc.so" $(hw $n0) 2>&1 > /dev/null | sed -n 's/^malloc_count: calls=\([0-9]*\).*/\1/p')
m1=$(LD_PRELOAD="$tmp/mc.so" $(hw $n1) 2>&1 > /dev/null | sed -n 's/^malloc_count: calls=\([0-9]*\).*/\1/p')
strace -f -c -o "$tmp/st0" $(hw $n0) > /dev/null 2>&1
strace -f -c -o "$tmp/st1" $(hw $n1) > /dev/null 2>&1
s0=$(awk '$NF == "total" {print $(NF-2)}' "$tmp/st0")
s1=$(awk '$NF == "total" {print $(NF-2)}' "$tmp/st1")
echo ", malloc calls $(per "$m0" "$m1"), syscalls $(per "$s0" "$s1")"
report "libpq PQexec (simple query)" "$(pq small-simple $n0)" "$(pq small-simple $n1)"
echo
report "libpq PQexecParams (extended, binary)" "$(pq small $n0)" "$(pq small $n1)"
echo
