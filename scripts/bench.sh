#!/usr/bin/env bash
# Runs every benchmark tier once at full size, prints one table and rewrites
# docs/PERFORMANCE.md with it, the method (bench/METHOD.md) and the machine's
# description, and the chart of its ratios beside it (docs/performance.svg).
#   scripts/bench.sh            (build dir: build/bench, or $QM_BENCH_DIR)
# Sizes: QM_BENCH_ROWS (1000000), QM_BENCH_BIG_ROWS (10000000),
# QM_BENCH_BIND_ROWS (100000), QM_BENCH_CONNECTS (200), QM_BENCH_PARQUET_ROWS
# (1000000), QM_BENCH_IMPORT_ROWS (1000000), QM_BENCH_MULTILINE_MB (50, the
# CSV field of many lines that B8's reader reads); the B2 and B3 clients run
# QM_BENCH_REPEAT (5) interleaved rounds, the table showing medians; both B7
# readers and the B8 loads run QM_BENCH_REPEAT times each.
# The tiers set beside libpq (B9-B12) run QM_BENCH_B3_REPEAT rounds (default
# QM_BENCH_REPEAT), with QM_BENCH_WIDE_ROWS (100000) wide rows and
# QM_BENCH_SMALL_REQUESTS (10000) one-row requests (and B9's system calls per
# request counted once under strace -f -c); B10 fetches QM_BENCH_ROWS
# rows over TCP and TLS and B12 inserts QM_BENCH_BIND_ROWS rows. B13 loads
# QM_BENCH_BULK_ROWS (1000000) rows in bulk over 1, 2, 4 and 8 sessions and
# as batches of 1000, QM_BENCH_REPEAT times each. B14 fetches QM_BENCH_ROWS
# rows through ODBC beside psqlODBC; B15 and B16 load and export
# QM_BENCH_BULK_ROWS rows beside libpq's binary COPY. B17 exports QM_BENCH_ROWS
# and 4 x QM_BENCH_ROWS rows in bulk to the application (peak RSS).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
# The peers the tiers run beside (psqlODBC, strace, the DuckDB and Parquet
# writer packages of the Parquet tier) are installed with the rest.
"$root/scripts/setup.sh"
dir=${QM_BENCH_DIR:-$root/build/bench}
rows=${QM_BENCH_ROWS:-1000000}
big=${QM_BENCH_BIG_ROWS:-10000000}
bind_rows=${QM_BENCH_BIND_ROWS:-100000}
connects=${QM_BENCH_CONNECTS:-200}
parquet_rows=${QM_BENCH_PARQUET_ROWS:-1000000}
import_rows=${QM_BENCH_IMPORT_ROWS:-1000000}
multiline_mb=${QM_BENCH_MULTILINE_MB:-50}
bulk_rows=${QM_BENCH_BULK_ROWS:-1000000}
repeat=${QM_BENCH_REPEAT:-5}
# shellcheck disable=SC2034  # rounds of the tiers set beside libpq
b3_repeat=${QM_BENCH_B3_REPEAT:-$repeat}
py=${QM_SYSTEM_PYTHON:-/usr/bin/python3}
out=${QM_BENCH_OUT:-$root/docs/PERFORMANCE.md}

fresh=()
[ -f "$dir/CMakeCache.txt" ] || fresh=(-G Ninja -DQM_TESTS=OFF)
cmake -S "$root" -B "$dir" "${fresh[@]}" -DCMAKE_BUILD_TYPE=Release -DQM_BENCH=ON >/dev/null
cmake --build "$dir" -j "${QM_JOBS:-$(nproc)}" --target qm_decode_bench qm_bench_gen qm_pg_replay_server \
  qm_pg_fetch qm_connect_bench qm_quel_front qm_raw_floor qm_cursor_fetch qm_parquet_bench qm_file_import \
  qm_rushfill_bench qm_rushdrain_bench >/dev/null
bin=$dir/bench
rm -f "$bin/qm_hw_client"
if grep -q '^[[:space:]]*hwFetchRow;' "$root/src/exports.map"; then
  cmake --build "$dir" -j "${QM_JOBS:-$(nproc)}" --target qm_hw_client >/dev/null
fi
# The ODBC client is built where unixODBC (libodbc, sql.h) is installed.
rm -f "$bin/qm_odbc_client"
cmake --build "$dir" -j "${QM_JOBS:-$(nproc)}" --target qm_odbc_client >/dev/null 2>&1 || true

res=$(mktemp -d "${TMPDIR:-/tmp}/qm-bench.XXXXXX")
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill -TERM -- "-$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  rm -rf "$res"
}
trap cleanup EXIT
trap 'exit 130' INT TERM
skip() { echo "$1: $2" >> "$res/skipped.txt"; echo "bench: $1 not run: $2" >&2; }
# tagged <tag> <command...>: runs a harness and files its JSON line under the tag
tagged() {
  local tag=$1; shift
  local line
  if line=$("$@" | grep '^{' | tail -n 1) && [ -n "$line" ]; then
    echo "{\"tag\":\"$tag\",${line#\{}" >> "$res/runs.jsonl"
  else
    skip "$tag" "the run failed"
  fi
}
# start <name> <command...>: starts a server in its own process group; waits for LISTENING
start() {
  local name=$1; shift
  set -m
  "$@" > "$res/$name.out" 2> "$res/$name.err" &
  pids+=($!)
  set +m
  for _ in $(seq 1200); do
    grep -q '^LISTENING' "$res/$name.out" && return 0
    kill -0 "${pids[-1]}" 2>/dev/null || break
    sleep 0.1
  done
  echo "bench: $name did not start" >&2
  cat "$res/$name.err" >&2
  return 1
}

{
  echo "date: $(date -u '+%Y-%m-%d %H:%M UTC')"
  echo "cpu: $(lscpu | sed -n 's/^Model name:[[:space:]]*//p' | head -n 1) ($(nproc) online)"
  echo "memory: $(awk '/MemTotal/ {printf "%.1f GiB", $2 / 1048576}' /proc/meminfo)"
  echo "kernel: $(uname -sr)"
  echo "compiler: $(c++ --version | head -n 1)"
  echo "build: Release ($dir)"
  echo "load average at start: $(cut -d' ' -f1-3 /proc/loadavg)"
  echo "sizes: $rows rows (B1-B3), $big rows (B4), $bind_rows bind rows (B5), $connects connects (B6), $parquet_rows rows (B7), $import_rows rows (B8), $bulk_rows rows (B13)"
} > "$res/machine.txt"

echo "bench: B1 decode ($rows rows)" >&2
QM_BENCH_ROWS=$rows "$bin/qm_decode_bench" --benchmark_min_time=0.5 --benchmark_repetitions=5 \
  --benchmark_report_aggregates_only=true --benchmark_format=console \
  --benchmark_out="$res/b1.json" --benchmark_out_format=json >&2 || skip B1 "qm_decode_bench failed"

echo "bench: starting the simulated server" >&2
"$bin/qm_bench_gen" "$rows" "$res/records"
user=bench password=b$(od -An -N6 -tx1 /dev/urandom | tr -d ' \n')
QM_BENCH_USERS="$user:$password" start quel "$py" "$root/tests/server/quelserver.py" --port 0 --tls-port 0 \
  --users-env QM_BENCH_USERS --replay-rows "$rows" --replay-schema bench --replay-file "$res/records" --sink
line=$(grep '^LISTENING' "$res/quel.out")
port=$(echo "$line" | sed -n 's/.*tcp=\([0-9]*\).*/\1/p')
tls_port=$(echo "$line" | sed -n 's/.*tls=\([0-9]*\).*/\1/p')
ca=$(echo "$line" | sed -n 's/.*cert=\([^ ]*\).*/\1/p')
conn=(127.0.0.1 "$port")
hw=$bin/qm_hw_client
[ -x "$hw" ] || skip_hw="the hw connection and rows entry points are not in this build"

# B2 and B3 fetch through the serving front (bench/quel_front.cpp): it relays
# the logon to the simulated server, records the answer of each distinct fetch
# once and answers every later one from memory, as fast as the socket takes
# it; the raw floor reader (bench/raw_floor.cpp, no driver code) replays the
# recorded requests through it over the same transport. libpq fetches the
# same rows from a PostgreSQL-protocol replay server. The front and the
# replay server run on every CPU but the last, each client on the last one,
# so that the scheduler moving a client between CPUs, or next to its server,
# weighs on no client more than another. Every round runs every client once,
# so that the machine's load moves them alike; the table shows medians.
echo "bench: B2 end to end and B3 beside libpq ($repeat rounds)" >&2
pin=() srvpin=()
if command -v taskset > /dev/null && [ "$(nproc)" -gt 1 ]; then
  pin=(taskset -c "$(($(nproc) - 1))")
  srvpin=(taskset -c "0-$(($(nproc) - 2))")
fi
pg_port='' fconn=() ftls_port=0 fca=$ca front_pid=
if start pg "${srvpin[@]}" "$bin/qm_pg_replay_server" "$rows"; then
  pg_port=$(sed -n 's/^LISTENING port=\([0-9]*\).*/\1/p' "$res/pg.out")
else
  skip B3 "the PostgreSQL-protocol replay server did not start"
fi
mkdir -p "$res/captures"
if start front "${srvpin[@]}" "$bin/qm_quel_front" --upstream-port "$port" --upstream-tls-port "$tls_port" \
    --cert "$ca" --capture-dir "$res/captures"; then
  front_pid=${pids[-1]}
  fconn=(127.0.0.1 "$(sed -n 's/^LISTENING tcp=\([0-9]*\).*/\1/p' "$res/front.out")")
  ftls_port=$(sed -n 's/^LISTENING.* tls=\([0-9]*\).*/\1/p' "$res/front.out")
  # One unmeasured fetch of each client over each transport: the first is
  # recorded (through the simulated server), the others come from memory
  # unless their request differs. The floor replays the first client's
  # request: the hw client's where it is built.
  warm=(cursor)
  [ -z "${skip_hw:-}" ] && warm=(hw cursor)
  for who in "${warm[@]}"; do
    for tp in 0 "$ftls_port"; do
      if [ "$who" = hw ]; then
        "$hw" fetch "${fconn[@]}" "$tp" "$ca" "$user" "$password" "$rows" > /dev/null 2>&1 || true
      else
        "$bin/qm_cursor_fetch" "${fconn[@]}" "$tp" "$ca" "$user" "$password" "$rows" > /dev/null 2>&1 || true
      fi
    done
  done
  if [ -s "$res/captures/1.capture" ]; then
    cp "$res/captures/1.capture" "$res/floor.capture"
  else
    skip floor-tcp "the front recorded no answer"
    skip floor-tls "the front recorded no answer"
  fi
else
  skip B2 "the serving front did not start"
  skip B3c "the serving front did not start"
fi
for _ in $(seq "$repeat"); do
  if [ -n "$front_pid" ]; then
    for kind in tcp tls; do
      tp=0; [ $kind = tls ] && tp=$ftls_port
      if [ -f "$res/floor.capture" ]; then
        tagged floor-$kind "${pin[@]}" "$bin/qm_raw_floor" "${fconn[@]}" "$tp" "$ca" "$res/floor.capture"
      fi
      tagged cursor-fetch-$kind "${pin[@]}" "$bin/qm_cursor_fetch" "${fconn[@]}" "$tp" "$ca" "$user" "$password" "$rows"
      if [ -z "${skip_hw:-}" ]; then
        tagged hw-fetch-$kind "${pin[@]}" "$hw" fetch "${fconn[@]}" "$tp" "$ca" "$user" "$password" "$rows"
      fi
    done
  fi
  if [ -n "$pg_port" ]; then
    tagged libpq-all "${pin[@]}" "$bin/qm_pg_fetch" "$pg_port" all
    tagged libpq-single "${pin[@]}" "$bin/qm_pg_fetch" "$pg_port" single
  fi
done
[ -n "${skip_hw:-}" ] && skip B2 "$skip_hw"
# The front keeps serving (fconn, ftls_port, fca) until the end of the run,
# for every later tier that fetches the same way.

echo "bench: B4 memory" >&2
tagged b4c-small "$bin/qm_cursor_fetch" "${conn[@]}" 0 "$ca" "$user" "$password" "$rows"
tagged b4c-big "$bin/qm_cursor_fetch" "${conn[@]}" 0 "$ca" "$user" "$password" "$big"
if [ -z "${skip_hw:-}" ]; then
  tagged b4-small "$hw" fetch "${conn[@]}" 0 "$ca" "$user" "$password" "$rows"
  tagged b4-big "$hw" fetch "${conn[@]}" 0 "$ca" "$user" "$password" "$big"
else
  skip B4 "$skip_hw"
fi
# The same rows through the ODBC driver, loaded by unixODBC's driver manager.
if [ -x "$bin/qm_odbc_client" ]; then
  for size in small big; do
    n=$rows; [ $size = big ] && n=$big
    tagged b4o-$size "$bin/qm_odbc_client" "$dir/libquelmarksql.so" "${conn[@]}" 0 "$ca" "$user" "$password" "$n"
  done
else
  skip b4o-small "qm_odbc_client is not built (unixODBC's libodbc and sql.h are missing)"
  skip b4o-big "qm_odbc_client is not built (unixODBC's libodbc and sql.h are missing)"
fi

echo "bench: ODBC fetch CPU per row ($rows rows)" >&2
# The same rows through the ODBC driver with bound columns and with one
# SQLGetData per cell (the same C types, the same checksum), in turns, beside
# the hw client's fetch of the same rows (b4-small). Client CPU per row.
if [ -x "$bin/qm_odbc_client" ]; then
  for _ in $(seq "$repeat"); do
    for mode in bound getdata; do
      tagged odbc-$mode "$bin/qm_odbc_client" "$dir/libquelmarksql.so" "${conn[@]}" 0 "$ca" "$user" "$password" "$rows" $mode
    done
  done
else
  skip odbc-bound "qm_odbc_client is not built (unixODBC's libodbc and sql.h are missing)"
  skip odbc-getdata "qm_odbc_client is not built (unixODBC's libodbc and sql.h are missing)"
fi

echo "bench: B5 bind path" >&2
for kind in tcp tls; do
  tp=0; [ $kind = tls ] && tp=$tls_port
  tagged cursor-insert-$kind "$bin/qm_cursor_fetch" "${conn[@]}" "$tp" "$ca" "$user" "$password" "$bind_rows" insert
done
if [ -z "${skip_hw:-}" ]; then
  for kind in tcp tls; do
    tp=0; [ $kind = tls ] && tp=$tls_port
    tagged hw-insert-$kind "$hw" insert "${conn[@]}" "$tp" "$ca" "$user" "$password" "$bind_rows"
  done
else
  skip B5 "$skip_hw"
fi

echo "bench: B6 connect latency ($connects connects)" >&2
if "$bin/qm_connect_bench" "${conn[@]}" "$tls_port" "$ca" "$user" "$password" "$connects" > "$res/b6.jsonl"; then
  cat "$res/b6.jsonl" >> "$res/runs.jsonl"
else
  skip B6 "qm_connect_bench failed"
fi

echo "bench: B9-B12 beside libpq: one-row requests, TLS against TCP, wide rows, batch insert" >&2
# The driver's side of the fetching tiers below reads through the serving
# front started for B2 (fconn, ftls_port, fca): after one unmeasured fetch of
# each answer it replays the recorded answers from memory.
# libpq reads from its own replay server (pgt), which takes the row count and
# the schema from the request text as the simulated server does. The batch
# insert goes to the sink of the server started for B2 (conn). Each round
# runs every client once, interleaved and pinned to one CPU as in B3.
wide_rows=${QM_BENCH_WIDE_ROWS:-100000}
small_requests=${QM_BENCH_SMALL_REQUESTS:-10000}
echo "sizes (B9-B12): $small_requests one-row requests (B9), $rows rows (B10), $wide_rows wide rows (B11), $bind_rows rows (B12)" >> "$res/machine.txt"
tpg='' tpids=()
[ ${#fconn[@]} -gt 0 ] || skip B9-B12 "the serving front did not start"
if start pgt "${srvpin[@]}" "$bin/qm_pg_replay_server" 1; then
  tpg=$(sed -n 's/^LISTENING port=\([0-9]*\).*/\1/p' "$res/pgt.out")
else
  skip B9-B12 "the PostgreSQL-protocol replay server did not start"
fi
tpids+=("${pids[-1]}")
tpin=("${pin[@]}")
if [ -n "${skip_hw:-}" ]; then
  skip B9-B12 "$skip_hw"
elif [ ${#fconn[@]} -gt 0 ] && [ -n "$tpg" ]; then
  # one unmeasured fetch of each answer, so that every measured one is replayed
  for tp in 0 "$ftls_port"; do
    "$hw" fetch "${fconn[@]}" "$tp" "$fca" "$user" "$password" "$rows" > /dev/null 2>&1 || true
    "$hw" small "${fconn[@]}" "$tp" "$fca" "$user" "$password" 10 > /dev/null 2>&1 || true
  done
  "$hw" wide "${fconn[@]}" 0 "$fca" "$user" "$password" "$wide_rows" > /dev/null 2>&1 || true
  "$bin/qm_pg_fetch" "$tpg" single wide "$wide_rows" > /dev/null 2>&1 || true
  for _ in $(seq "$b3_repeat"); do
    tagged small-libpq "${tpin[@]}" "$bin/qm_pg_fetch" "$tpg" small "$small_requests"
    tagged small-libpq-simple "${tpin[@]}" "$bin/qm_pg_fetch" "$tpg" small-simple "$small_requests"
    tagged small-hw-tcp "${tpin[@]}" "$hw" small "${fconn[@]}" 0 "$fca" "$user" "$password" "$small_requests"
    tagged tls-hw-tcp "${tpin[@]}" "$hw" fetch "${fconn[@]}" 0 "$fca" "$user" "$password" "$rows"
    if [ "$ftls_port" != 0 ]; then
      tagged small-hw-tls "${tpin[@]}" "$hw" small "${fconn[@]}" "$ftls_port" "$fca" "$user" "$password" "$small_requests"
      tagged tls-hw-tls "${tpin[@]}" "$hw" fetch "${fconn[@]}" "$ftls_port" "$fca" "$user" "$password" "$rows"
    fi
    # libpq's whole-result mode takes many times its single-row mode's CPU on
    # wide rows: single-row mode is its best there
    tagged wide-libpq "${tpin[@]}" "$bin/qm_pg_fetch" "$tpg" single wide "$wide_rows"
    tagged wide-hw "${tpin[@]}" "$hw" wide "${fconn[@]}" 0 "$fca" "$user" "$password" "$wide_rows"
    tagged insert-libpq-copy "${tpin[@]}" "$bin/qm_pg_fetch" "$tpg" copy "$bind_rows"
    tagged insert-hw "${tpin[@]}" "$hw" insert "${conn[@]}" 0 "$ca" "$user" "$password" "$bind_rows"
  done
  # B9's system calls per one-row request over TCP, counted (the machine's
  # load does not move it): the hw client under strace -f -c (every thread)
  # at 20 and 1020 requests; the difference over the 1000 extra requests.
  if command -v strace > /dev/null; then
    syscalls() {
      strace -f -c -o "$res/strace.out" "$hw" small "${fconn[@]}" 0 "$fca" "$user" "$password" "$1" > /dev/null 2>&1 &&
        awk '$NF == "total" {print $4}' "$res/strace.out"
    }
    if s0=$(syscalls 20) && s1=$(syscalls 1020) && [ -n "$s0" ] && [ -n "$s1" ]; then
      echo "{\"tag\":\"small-hw-tcp-syscalls\",\"name\":\"small-hw-tcp-syscalls\",\"requests_low\":20,\"requests_high\":1020,$(
        awk -v a="$s0" -v b="$s1" 'BEGIN {printf "\"syscalls_low\":%d,\"syscalls_high\":%d,\"per_request\":%.3f", a, b, (b - a) / 1000}')}" \
        >> "$res/runs.jsonl"
    else
      skip small-hw-tcp-syscalls "the hw client failed under strace"
    fi
  else
    skip small-hw-tcp-syscalls "strace is missing"
  fi
fi
for p in "${tpids[@]}"; do kill -TERM -- "-$p" 2>/dev/null || true; done

echo "bench: B7 Parquet read ($parquet_rows rows)" >&2
# The same files read by the reader and by DuckDB (one thread), each run
# after the other, so that the machine's load moves them alike. Equal work:
# DuckDB runs an aggregate that decodes every value and keeps none, the
# reader folds every value into a checksum.
pq_node=$root/tests/platform/parquet/node
if command -v node >/dev/null 2>&1 && [ -f "$pq_node/node_modules/@duckdb/node-api/package.json" ] &&
    node "$pq_node/bench.mjs" write "$res/parquet" "$parquet_rows" >&2; then
  # bench_<codec>: DuckDB's writer; bench_hyp_<codec>: hyparquet-writer's;
  # bench_rs_<codec>: the Rust parquet crate's (parquet-wasm).
  for codec in uncompressed snappy zstd gzip lz4_raw hyp_uncompressed hyp_snappy hyp_gzip \
      rs_uncompressed rs_snappy rs_zstd rs_gzip rs_lz4_raw; do
    f=$res/parquet/bench_$codec.parquet
    for _ in $(seq "$repeat"); do
      tagged parquet-$codec "$bin/qm_parquet_bench" "$f" "parquet-$codec"
      tagged duckdb-parquet-$codec node "$pq_node/bench.mjs" time "$f" "duckdb-$codec"
    done
  done
  rm -rf "$res/parquet"
else
  skip B7 "node or the DuckDB package is missing (scripts/setup.sh), or the files could not be written"
fi

echo "bench: B8 data-file import ($import_rows rows)" >&2
# Each format's file loaded through its read directive into the sink of the
# server started for B2 (nothing is stored; each load is one request per
# segment of the file).
if QM_SERVER_HOST=127.0.0.1 QM_SERVER_PORT=$port QM_SERVER_CA=$ca QM_SERVER_USER=$user QM_SERVER_PASSWORD=$password \
    QM_SOURCE_DIR=$root "$root/bench/run_import.sh" "$bin/qm_file_import" "$import_rows" "$repeat" "$multiline_mb" > "$res/b8.jsonl"; then
  while read -r line; do
    case $line in
      '{'*) name=$(echo "$line" | sed -n 's/.*"name":"\([^"]*\)".*/\1/p')
            echo "{\"tag\":\"$name\",${line#\{}" >> "$res/runs.jsonl" ;;
    esac
  done < "$res/b8.jsonl"
else
  skip B8 "a load failed"
fi

echo "bench: B13 bulk load ($bulk_rows rows)" >&2
# Bulk loads over 1, 2, 4 and 8 load sessions and ordinary batches of 1000
# into the sink of a server of its own (8 AMPs, so 8 sessions are allowed).
buser=bulk bpassword=b$(od -An -N6 -tx1 /dev/urandom | tr -d ' \n')
if QM_BULK_USERS="$buser:$bpassword" start bulk "${srvpin[@]}" "$py" "$root/tests/server/quelserver.py" --port 0 \
    --users-env QM_BULK_USERS --sink --amps 8; then
  bport=$(sed -n 's/^LISTENING.*tcp=\([0-9]*\).*/\1/p' "$res/bulk.out")
  if QM_SERVER_HOST=127.0.0.1 QM_SERVER_PORT=$bport QM_SERVER_USER=$buser QM_SERVER_PASSWORD=$bpassword \
      "$root/bench/run_rushfill.sh" "$bin/qm_rushfill_bench" "$bulk_rows" "$repeat" > "$res/b13.jsonl"; then
    while read -r line; do
      case $line in
        '{'*) name=$(echo "$line" | sed -n 's/.*"name":"\([^"]*\)".*/\1/p')
              echo "{\"tag\":\"$name\",${line#\{}" >> "$res/runs.jsonl" ;;
      esac
    done < "$res/b13.jsonl"
  else
    skip B13 "a load failed"
  fi
else
  skip B13 "the simulated server did not start"
fi

# B14-B16 beside libpq and psqlODBC over the PostgreSQL protocol: the ODBC
# fetch (bound columns, SQLGetData per cell) beside psqlODBC from the replay
# server's text rows and beside the hw client (B14); bulk load of the bench
# schema's rows through Rushfill over 1-8 sessions and batches of 1000 beside
# libpq's binary COPY FROM STDIN (B15); bulk export through Rushdrain over 1-8
# sessions beside COPY TO STDOUT (binary) (B16). QM_BENCH_REPEAT interleaved
# rounds each, clients pinned; every line carries the server's CPU time.
pg_bulk_tiers() {
  local tag_runs=$res/pgb.jsonl line name
  : > "$tag_runs"
  cmake --build "$dir" -j "${QM_JOBS:-$(nproc)}" --target qm_pg_copy qm_rushdrain_bench >/dev/null ||
    { skip B14-B16 "qm_pg_copy or qm_rushdrain_bench did not build"; return 0; }
  if [ -x "$bin/qm_odbc_client" ]; then
    QM_SERVER_HOST=127.0.0.1 QM_SERVER_PORT=$port QM_SERVER_CA=$ca QM_SERVER_USER=$user QM_SERVER_PASSWORD=$password \
      "$root/bench/run_odbc_pg.sh" "$bin/qm_pg_replay_server" "$bin/qm_odbc_client" "$dir/libquelmarksql.so" "$rows" \
      "$repeat" "$([ -z "${skip_hw:-}" ] && echo "$hw")" >> "$tag_runs" || skip B14 "the ODBC runs failed or psqlODBC is missing"
  else
    skip B14 "qm_odbc_client is not built (unixODBC's libodbc and sql.h are missing)"
  fi
  local puser=bulk ppassword
  ppassword=b$(od -An -N6 -tx1 /dev/urandom | tr -d ' \n')
  for what in load export; do
    local args=(--amps 8)
    [ $what = load ] && args+=(--sink)
    local bench_bin=$bin/qm_rushfill_bench tier=B15
    [ $what = export ] && bench_bin=$bin/qm_rushdrain_bench tier=B16
    if QM_PGB_USERS="$puser:$ppassword" start pgb-$what "${srvpin[@]}" "$py" "$root/tests/server/quelserver.py" \
        --port 0 --users-env QM_PGB_USERS --db "$res/pgb-$what.sqlite" "${args[@]}"; then
      QM_SERVER_HOST=127.0.0.1 QM_SERVER_PORT=$(sed -n 's/^LISTENING.*tcp=\([0-9]*\).*/\1/p' "$res/pgb-$what.out") \
        QM_SERVER_PID=${pids[-1]} QM_SERVER_USER=$puser QM_SERVER_PASSWORD=$ppassword \
        QM_BULK_FRONT=$([ -x "$bin/qm_quel_front" ] && echo "$bin/qm_quel_front") \
        "$root/bench/run_bulk_pg.sh" $what "$bin/qm_pg_replay_server" "$bin/qm_pg_copy" "$bench_bin" "$bulk_rows" \
        "$repeat" "$([ -z "${skip_hw:-}" ] && echo "$hw")" >> "$tag_runs" || skip $tier "a $what run failed"
      kill -TERM -- "-${pids[-1]}" 2>/dev/null || true
    else
      skip $tier "the simulated server did not start"
    fi
  done
  while read -r line; do
    case $line in
      '{'*) name=$(echo "$line" | sed -n 's/.*"name":"\([^"]*\)".*/\1/p')
            echo "{\"tag\":\"pgb-$name\",${line#\{}" >> "$res/runs.jsonl" ;;
    esac
  done < "$tag_runs"
}
echo "bench: B14-B16 ODBC beside psqlODBC, bulk load and export beside libpq's COPY" >&2
pg_bulk_tiers

echo "bench: B17 bulk export memory ($rows and $((rows * 4)) rows)" >&2
# The peak RSS of a bulk export to the application at N and 4N rows, over 4
# export sessions, from a server of its own holding the tables.
euser=export epassword=e$(od -An -N6 -tx1 /dev/urandom | tr -d ' \n')
if QM_EXPORT_USERS="$euser:$epassword" start export "${srvpin[@]}" "$py" "$root/tests/server/quelserver.py" --port 0 \
    --users-env QM_EXPORT_USERS --amps 4; then
  eport=$(sed -n 's/^LISTENING.*tcp=\([0-9]*\).*/\1/p' "$res/export.out")
  if QM_SERVER_HOST=127.0.0.1 QM_SERVER_PORT=$eport QM_SERVER_USER=$euser QM_SERVER_PASSWORD=$epassword \
      "$root/bench/run_rushdrain.sh" "$bin/qm_rushdrain_bench" "$rows" > "$res/b17.jsonl"; then
    while read -r line; do
      case $line in
        '{'*) name=$(echo "$line" | sed -n 's/.*"rows":\([0-9]*\).*/\1/p')
              echo "{\"tag\":\"mem-$name\",${line#\{}" >> "$res/runs.jsonl" ;;
      esac
    done < "$res/b17.jsonl"
  else
    skip B17 "an export failed"
  fi
else
  skip B17 "the simulated server did not start"
fi

# How the targets are judged and each tier measured: the report's notes.
[ -f "$root/bench/METHOD.md" ] && cp "$root/bench/METHOD.md" "$res/notes.md"
"$py" "$root/bench/report.py" "$res" "$out"
echo "bench: wrote $out" >&2
