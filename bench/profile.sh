#!/usr/bin/env bash
# Load-independent client profile of the small-request, batch-insert (plain,
# and with a date and a timestamp text, which take the general road) and
# connect roads of the hw entry points: callgrind instruction counts, strace
# syscall counts and a counting malloc preload (bench/malloc_count.c), each
# taken at two sizes so that the per-request (per-row) figure is the
# difference divided by the extra requests (rows); connect is the whole
# client of a run with no request.
#
#   bench/profile.sh [build-dir]         (default build/main; builds the library there)
#
# Environment: QM_PROFILE_SMALL (extra one-row requests, 200),
# QM_PROFILE_ROWS (extra insert rows, 20000), QM_PROFILE_TLS=1 also profiles
# the small requests over TLS. The simulated server (tests/server) runs beside
# it, not under any tool. Prints one line per figure.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
. "$root/bench/profile_build.sh"
build=${1:-$root/build/main}
profile_build "$build" "" quelmarksql
build=$(cd "$build" && pwd)
small=${QM_PROFILE_SMALL:-200}
rows=${QM_PROFILE_ROWS:-20000}
tmp=$(mktemp -d)
srv=
cleanup() { [ -n "$srv" ] && kill -TERM "$srv" 2>/dev/null; rm -rf "$tmp"; }
trap cleanup EXIT

cc -O2 -I"$root/src" -I"$root/bench" -o "$tmp/hw" "$root/bench/hw_client.c" -L"$build" -lquelmarksql \
  -Wl,-rpath,"$build"
cc -O2 -shared -fPIC -o "$tmp/mc.so" "$root/bench/malloc_count.c"

user=prof password=p$(od -An -N6 -tx1 /dev/urandom | tr -d ' \n')
QM_PROFILE_USERS="$user:$password" python3 "$root/tests/server/quelserver.py" --port 0 --tls-port 0 \
  --users-env QM_PROFILE_USERS --replay-rows 1 --replay-schema bench --sink > "$tmp/srv.out" 2> "$tmp/srv.err" &
srv=$!
for _ in $(seq 600); do grep -q '^LISTENING' "$tmp/srv.out" && break; sleep 0.1; done
line=$(grep '^LISTENING' "$tmp/srv.out") || { cat "$tmp/srv.err" >&2; exit 1; }
port=$(echo "$line" | sed -n 's/.*tcp=\([0-9]*\).*/\1/p')
tls=$(echo "$line" | sed -n 's/.*tls=\([0-9]*\).*/\1/p')
ca=$(echo "$line" | sed -n 's/.*cert=\([^ ]*\).*/\1/p')

# client <mode> <tls_port|0> <n>: the client's arguments
client() { echo "$tmp/hw $1 127.0.0.1 $port $2 $ca $user $password $3"; }

ir() {  # instructions of the whole client run
  valgrind --tool=callgrind --callgrind-out-file="$tmp/cg.out" $(client "$@") > /dev/null 2> "$tmp/cg.err" ||
    { cat "$tmp/cg.err" >&2; exit 1; }
  sed -n 's/^summary: *\([0-9]*\).*/\1/p' "$tmp/cg.out"
}
sys() {  # syscalls of the whole client run (all threads)
  strace -f -c -o "$tmp/st.out" $(client "$@") > /dev/null 2>&1
  awk '$NF == "total" {print $(NF-2)}' "$tmp/st.out"
}
mal() {  # "calls bytes" of the whole client run
  LD_PRELOAD="$tmp/mc.so" $(client "$@") 2>&1 > /dev/null | sed -n 's/^malloc_count: calls=\([0-9]*\) bytes=\([0-9]*\)/\1 \2/p'
}
per() { awk -v a="$1" -v b="$2" -v n="$3" 'BEGIN {printf "%.1f", (b - a) / n}'; }

report() {  # report <label> <mode> <tls_port|0> <base n> <extra n>
  local label=$1 mode=$2 tp=$3 n0=$4 dn=$5 n1=$(($4 + $5))
  local i0 i1 s0 s1 m0 m1
  i0=$(ir "$mode" "$tp" "$n0"); i1=$(ir "$mode" "$tp" "$n1")
  s0=$(sys "$mode" "$tp" "$n0"); s1=$(sys "$mode" "$tp" "$n1")
  read -r m0 b0 <<< "$(mal "$mode" "$tp" "$n0")"; read -r m1 b1 <<< "$(mal "$mode" "$tp" "$n1")"
  echo "$label: instructions $(per "$i0" "$i1" "$dn"), syscalls $(per "$s0" "$s1" "$dn"), malloc calls" \
    "$(per "$m0" "$m1" "$dn"), bytes allocated $(per "$b0" "$b1" "$dn")"
}

report "one-row request over TCP, per request" small 0 20 "$small"
[ "${QM_PROFILE_TLS:-0}" = 1 ] && report "one-row request over TLS, per request" small "$tls" 20 "$small"
report "batch insert, per row" insert 0 1000 "$rows"
report "batch insert with a date and a timestamp, per row" dates 0 1000 "$rows"
echo "plain connect and close, whole client: instructions $(ir small 0 0), syscalls $(sys small 0 0)"
echo "TLS connect and close, whole client: instructions $(ir small "$tls" 0), syscalls $(sys small "$tls" 0)"
