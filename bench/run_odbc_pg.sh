#!/usr/bin/env bash
# The ODBC fetch beside psqlODBC: the same rows through unixODBC, with bound
# columns and with one SQLGetData per cell, by the driver (from the server
# of QM_SERVER_* : the simulated server or the serving front) and by
# psqlODBC from bench/pg_replay_server.cpp (text rows), beside the hw
# client's fetch of the same rows. Every round runs every client once, each
# pinned to the last CPU, the servers on the others. Every ODBC run must
# print the same checksum; each JSON line carries the server's CPU time over
# the run (server_cpu_s; server.sh).
#   run_odbc_pg.sh <qm_pg_replay_server> <qm_odbc_client> <libquelmarksql.so> <rows> [rounds] [qm_hw_client]
# QM_SERVER_PID: the driver's server (else the listener of QM_SERVER_PORT).
# psqlODBC is Debian's odbc-postgresql (scripts/packages.txt); without it the
# run is skipped (77), or fails under QM_REQUIRE_PEERS=1.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
srv=$1 odbc=$2 lib=$3 rows=$4 rounds=${5:-1} hw=${6:-}
psql=
for f in /usr/lib/*/odbc/psqlodbcw.so /usr/lib/odbc/psqlodbcw.so; do
  [ -f "$f" ] && { psql=$f; break; }
done
if [ -z "$psql" ]; then
  echo "run_odbc_pg.sh: psqlODBC (psqlodbcw.so, Debian package odbc-postgresql) is missing" >&2
  [ "${QM_REQUIRE_PEERS:-0}" = 1 ] && exit 1
  exit 77
fi
# shellcheck source=bench/server_cpu.sh
. "$here/server_cpu.sh"
pin=() srvpin=()
if command -v taskset >/dev/null && [ "$(nproc)" -gt 1 ]; then
  pin=(taskset -c "$(($(nproc) - 1))")
  srvpin=(taskset -c "0-$(($(nproc) - 2))")
fi
# shellcheck source=bench/pg_replay.sh
. "$here/pg_replay.sh"
start_pg_replay "${srvpin[@]}" "$srv" "$rows"
qpid=${QM_SERVER_PID:-$(listener_pid "$QM_SERVER_PORT")}
attrs="Server=127.0.0.1;Port=$port;Database=bench;UID=bench;PWD=bench;SSLmode=disable"
db=("$QM_SERVER_HOST" "$QM_SERVER_PORT" 0 "${QM_SERVER_CA:-none}" "$QM_SERVER_USER" "$QM_SERVER_PASSWORD")
# one unmeasured fetch of each side: the answers are encoded (or recorded) once
"$odbc" --conn psqlodbc "$psql" "$attrs" "$rows" > /dev/null
"$odbc" "$lib" "${db[@]}" "$rows" > /dev/null
for _ in $(seq "$rounds"); do
  for mode in bound getdata; do
    with_server_cpu "$pid" timeout 600 "${pin[@]}" "$odbc" --conn psqlodbc "$psql" "$attrs" "$rows" $mode
    with_server_cpu "$qpid" timeout 600 "${pin[@]}" "$odbc" "$lib" "${db[@]}" "$rows" $mode
  done
  if [ -n "$hw" ]; then
    with_server_cpu "$qpid" timeout 600 "${pin[@]}" "$hw" fetch "${db[@]}" "$rows" 2>/dev/null
  fi
done | tee "$tmp/runs"
sums=$(grep '"name":"odbc-' "$tmp/runs" | sed -n 's/.*"checksum":\([0-9]*\).*/\1/p' | sort -u)
if [ "$(echo "$sums" | wc -l)" != 1 ] || [ -z "$sums" ]; then
  echo "run_odbc_pg.sh: the ODBC runs' checksums differ: $(echo "$sums" | tr '\n' ' ')" >&2
  exit 1
fi
echo "checksums equal: $sums" >&2
