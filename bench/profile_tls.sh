#!/usr/bin/env bash
# What TLS adds on the client, counted rather than timed (instruction counts
# and system calls do not move with the machine's load): the hw client's
# one-row requests and its fetch of many rows, each over plain TCP and over
# TLS through the serving front (bench/quel_front.cpp) before the simulated
# server, as scripts/bench.sh runs B9 and B10.
#   bench/profile_tls.sh [build-dir]      (default build/main; builds qm_hw_client, qm_quel_front and
#                                          qm_bench_gen there)
# Environment: QM_PROFILE_ROWS (rows of the fetch, 200000), QM_PROFILE_SMALL
# (extra one-row requests, 200). Per request: the difference of a run of 20
# and of 20 + QM_PROFILE_SMALL requests, over the extra ones. Per row: the
# fetch alone (callgrind collects only inside the client's fetch loop). The
# system calls are counted with perf's raw_syscalls tracepoint where perf
# can, else with strace -f -c (which slows the client, so that an answer is
# in before it reads). The callgrind files stay in the output folder for
# callgrind_annotate.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
. "$root/bench/profile_build.sh"
build=${1:-$root/build/main}
profile_build "$build" "" qm_hw_client qm_quel_front qm_bench_gen
build=$(cd "$build" && pwd)
rows=${QM_PROFILE_ROWS:-200000}
small=${QM_PROFILE_SMALL:-200}
hw=$build/bench/qm_hw_client
front=$build/bench/qm_quel_front
for b in "$hw" "$front" "$build/bench/qm_bench_gen"; do
  [ -x "$b" ] || { echo "profile_tls.sh: $b is missing (configure with -DQM_BENCH=ON)" >&2; exit 1; }
done
out=${QM_PROFILE_OUT:-$(mktemp -d "${TMPDIR:-/tmp}/qm-profile-tls.XXXXXX")}
mkdir -p "$out/captures"
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill -TERM -- "-$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
}
trap cleanup EXIT
start() {  # start <name> <command...>: in its own process group; waits for LISTENING
  local name=$1; shift
  set -m
  "$@" > "$out/$name.out" 2> "$out/$name.err" &
  pids+=($!)
  set +m
  for _ in $(seq 600); do
    grep -q '^LISTENING' "$out/$name.out" && return 0
    kill -0 "${pids[-1]}" 2>/dev/null || break
    sleep 0.1
  done
  cat "$out/$name.err" >&2
  echo "profile_tls.sh: $name did not start" >&2
  exit 1
}

"$build/bench/qm_bench_gen" "$rows" "$out/records"
user=prof password=p$(od -An -N6 -tx1 /dev/urandom | tr -d ' \n')
QM_PROFILE_USERS="$user:$password" start quel python3 "$root/tests/server/quelserver.py" --port 0 --tls-port 0 \
  --users-env QM_PROFILE_USERS --replay-rows "$rows" --replay-schema bench --replay-file "$out/records"
line=$(grep '^LISTENING' "$out/quel.out")
ca=$(echo "$line" | sed -n 's/.*cert=\([^ ]*\).*/\1/p')
start front "$front" --upstream-port "$(echo "$line" | sed -n 's/.*tcp=\([0-9]*\).*/\1/p')" \
  --upstream-tls-port "$(echo "$line" | sed -n 's/.*tls=\([0-9]*\).*/\1/p')" --cert "$ca" --capture-dir "$out/captures"
port=$(sed -n 's/^LISTENING tcp=\([0-9]*\).*/\1/p' "$out/front.out")
tls=$(sed -n 's/^LISTENING.* tls=\([0-9]*\).*/\1/p' "$out/front.out")

client() { echo "$hw $1 127.0.0.1 $port $2 $ca $user $password $3"; }  # <mode> <tls port|0> <n>
# Every answer is recorded once through the simulated server; the measured
# runs are answered from memory.
for tp in 0 "$tls"; do
  $(client fetch "$tp" "$rows") > /dev/null 2>&1
  $(client small "$tp" 2) > /dev/null 2>&1
done

ir() { sed -n 's/^summary: *\([0-9]*\).*/\1/p' "$1"; }
syscalls() {  # the client run's system calls, every thread
  if perf stat -x, -e raw_syscalls:sys_enter -o "$out/perf.txt" true > /dev/null 2>&1; then
    perf stat -x, -e raw_syscalls:sys_enter -o "$out/perf.txt" $(client "$@") > /dev/null 2>&1
    awk -F, '/raw_syscalls/ {print $1}' "$out/perf.txt"
  else
    strace -f -c -o "$out/strace.txt" $(client "$@") > /dev/null 2>&1
    awk '$NF == "total" {print $(NF-2)}' "$out/strace.txt"
  fi
}
per() { awk -v a="$1" -v b="$2" -v n="$3" 'BEGIN {printf "%.1f", (b - a) / n}'; }

n1=$((20 + small))
for kind in tcp tls; do
  tp=0
  [ $kind = tls ] && tp=$tls
  for n in 20 $n1; do
    valgrind --tool=callgrind --callgrind-out-file="$out/callgrind.small.$kind.$n" $(client small "$tp" "$n") \
      > /dev/null 2>&1
  done
  i=$(per "$(ir "$out/callgrind.small.$kind.20")" "$(ir "$out/callgrind.small.$kind.$n1")" "$small")
  s=$(per "$(syscalls small "$tp" 20)" "$(syscalls small "$tp" "$n1")" "$small")
  echo "one-row request over $kind: $i instructions, $s system calls"
  valgrind --tool=callgrind --collect-atstart=no --toggle-collect=fetchAll \
    --callgrind-out-file="$out/callgrind.fetch.$kind" $(client fetch "$tp" "$rows") > /dev/null 2>&1
  i=$(per 0 "$(ir "$out/callgrind.fetch.$kind")" "$rows")
  s=$(per 0 "$(syscalls fetch "$tp" "$rows")" "$((rows / 1000))")
  echo "fetch of $rows rows over $kind: $i instructions per row, $s system calls per 1000 rows (connect included)"
done
echo "profiles in $out (callgrind_annotate --inclusive=yes $out/callgrind.fetch.tls)"
