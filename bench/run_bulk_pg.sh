#!/usr/bin/env bash
# Bulk load and bulk export beside libpq's binary COPY, against the simulated
# server of QM_SERVER_* (tests/server/with_server.sh, or scripts/bench.sh's),
# started with --amps 8 (8 sessions allowed); with --sink for "load".
#   run_bulk_pg.sh load <qm_pg_replay_server> <qm_pg_copy> <qm_rushfill_bench> <rows> [rounds] [qm_hw_client]
#     the bench schema's rows through Rushfill over 1, 2, 4 and 8 sessions and
#     as batches of 1000 (the request layer's, and the hw family's where the
#     hw client is given), into the simulated server's sink (--sink), beside
#     libpq's COPY sinkb FROM STDIN (binary) into the replay server's sink
#   run_bulk_pg.sh export <qm_pg_replay_server> <qm_pg_copy> <qm_rushdrain_bench> <rows> [rounds]
#     fills table export once, then Rushdrain over 1, 2, 4 and 8 sessions and
#     the plain SELECT, beside libpq's COPY ... TO STDOUT (binary) of the same
#     rows from the replay server; every run must print the same checksum.
#     The export has 4 x <rows> rows (QM_BENCH_EXPORT_ROWS, if set): an
#     export's fixed cost on the server (the logons of the control and export
#     sessions, its control statements, about 40 ms of the simulated server's
#     CPU with one session) stays below half the client's wall time, so that
#     the per-row work sets the pace
# Every round runs every client once, each pinned to the last CPU, the
# servers on the others; each JSON line carries the server's CPU time over
# the run (server_cpu_s; server_cpu.sh).
# QM_SERVER_PID: the simulated server (else the listener of QM_SERVER_PORT).
# QM_BULK_FRONT: the serving front (qm_quel_front), started before the
# simulated server. "export" reads through it: it keeps each export block's
# answer (and the plain SELECT's) once recorded in an unmeasured export, and
# answers the measured ones from memory. "load" sends everything through it
# (--sink on): the answer of each shape of batch or of load-session message
# is recorded once, in unmeasured loads, and later ones are counted and
# dropped by the front, which adds the rows it took to END LOADING's count.
# server_cpu_s is then the front's and the simulated server's CPU together.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
what=$1 srv=$2 pgc=$3 bin=$4 rows=$5 rounds=${6:-1} hw=${7:-}
# shellcheck source=bench/server_cpu.sh
. "$here/server_cpu.sh"
pin=() srvpin=()
if command -v taskset >/dev/null && [ "$(nproc)" -gt 1 ]; then
  pin=(taskset -c "$(($(nproc) - 1))")
  srvpin=(taskset -c "0-$(($(nproc) - 2))")
fi
# shellcheck source=bench/pg_replay.sh
. "$here/pg_replay.sh"
start_pg_replay "${srvpin[@]}" "$srv" 1
qpid=${QM_SERVER_PID:-$(listener_pid "$QM_SERVER_PORT")}
db=("$QM_SERVER_HOST" "$QM_SERVER_PORT" "$QM_SERVER_USER" "$QM_SERVER_PASSWORD" "$rows")
fdb=("${db[@]}") fqpid=$qpid fpid=
if [ -n "${QM_BULK_FRONT:-}" ]; then
  fargs=()
  [ "$what" = load ] && fargs=(--sink on)
  set -m
  "${srvpin[@]}" "$QM_BULK_FRONT" --upstream-host "$QM_SERVER_HOST" --upstream-port "$QM_SERVER_PORT" "${fargs[@]}" \
    > "$tmp/front.out" 2> "$tmp/front.err" &
  fpid=$!
  set +m
  trap 'kill -- -$pid -$fpid 2>/dev/null || true; wait $pid $fpid 2>/dev/null || true; rm -rf "$tmp"' EXIT
  for _ in $(seq 100); do
    grep -q '^LISTENING' "$tmp/front.out" && break
    kill -0 $fpid 2>/dev/null || { cat "$tmp/front.err" >&2; echo "the front did not start" >&2; exit 1; }
    sleep 0.1
  done
  fport=$(sed -n 's/^LISTENING tcp=\([0-9]*\).*/\1/p' "$tmp/front.out")
  [ -n "$fport" ] || { echo "the front printed no port" >&2; exit 1; }
  fdb=(127.0.0.1 "$fport" "$QM_SERVER_USER" "$QM_SERVER_PASSWORD" "$rows")
  fqpid="$qpid,$fpid"   # taskset execs the front: the same process
fi
case $what in
  load)
    if [ -n "$fpid" ]; then
      # the front records the answer of each shape of message, unmeasured
      for mode in 1 8 batch; do "$bin" "${fdb[@]}" "$mode" bench > /dev/null; done
      if [ -n "$hw" ]; then
        "$hw" bulk "${fdb[0]}" "${fdb[1]}" 0 none "$QM_SERVER_USER" "$QM_SERVER_PASSWORD" "$rows" > /dev/null 2>&1
      fi
      n=$(grep -c '^qm_quel_front: recorded answer' "$tmp/front.err" || true)
      echo "the front recorded $n answers" >&2
    fi
    for _ in $(seq "$rounds"); do
      for mode in 1 2 4 8 batch; do
        with_server_cpu "$fqpid" timeout 900 "${pin[@]}" "$bin" "${fdb[@]}" "$mode" bench
      done
      if [ -n "$hw" ]; then
        with_server_cpu "$fqpid" timeout 900 "${pin[@]}" "$hw" bulk "${fdb[0]}" "${fdb[1]}" 0 none \
          "$QM_SERVER_USER" "$QM_SERVER_PASSWORD" "$rows"
      fi
      with_server_cpu "$pid" timeout 900 "${pin[@]}" "$pgc" "$port" in "$rows"
    done
    if [ -n "$fpid" ]; then
      # END LOADING's count: the rows the server saw and those the front answered
      bad=$(grep '^qm_quel_front: END LOADING:' "$tmp/front.err" | grep -v " $rows in all\$" || true)
      [ -z "$bad" ] || { echo "run_bulk_pg.sh: a load's END LOADING count is wrong: $bad" >&2; exit 1; }
    fi
    ;;
  export)
    rows=${QM_BENCH_EXPORT_ROWS:-$((rows * 4))}
    db[4]=$rows fdb[4]=$rows
    "$bin" "${db[@]}" fill
    "$pgc" "$port" out "$rows" > /dev/null 2>&1  # the replay server encodes its answer once
    if [ -n "$fpid" ]; then
      # the front records every block and the plain answer, unmeasured
      for mode in 8 plain; do "$bin" "${fdb[@]}" "$mode" > /dev/null 2>&1; done
      n=$(grep -c '^qm_quel_front: recorded answer' "$tmp/front.err" || true)
      echo "the front recorded $n answers" >&2
    fi
    for _ in $(seq "$rounds"); do
      for mode in 1 2 4 8 plain; do
        with_server_cpu "$fqpid" timeout 900 "${pin[@]}" "$bin" "${fdb[@]}" "$mode" 2>> "$tmp/sums"
      done
      with_server_cpu "$pid" timeout 900 "${pin[@]}" "$pgc" "$port" out "$rows" 2>> "$tmp/sums"
    done
    sums=$(sed -n 's/^[^:]*: checksum \([0-9a-f]*\) .*/\1/p' "$tmp/sums" | sort -u)
    if [ "$(echo "$sums" | wc -l)" != 1 ] || [ -z "$sums" ]; then
      echo "run_bulk_pg.sh: the export checksums differ: $(echo "$sums" | tr '\n' ' ')" >&2
      exit 1
    fi
    echo "checksums equal: $sums" >&2
    ;;
  *)
    echo "run_bulk_pg.sh: load or export" >&2
    exit 2
    ;;
esac
