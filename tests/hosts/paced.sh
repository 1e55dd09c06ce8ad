#!/bin/sh
# Runs a program (under with_server.sh) with a proxy that paces the
# simulated server's bytes (paceproxy.py: 64 KiB each 0.1 s, or
# QM_PACE_CHUNK bytes each QM_PACE_DELAY seconds) listening in front of it:
# the program finds the proxy's port in QM_PACED_PORT and takes that line
# for the connections it judges (exchangecancelhost, odbcfetchcancel).
#   paced.sh <program> [args...]
set -u
here=$(cd "$(dirname "$0")" && pwd)
out=$(mktemp "${TMPDIR:-/tmp}/qm-paced.XXXXXX") || exit 1
"${QM_SYSTEM_PYTHON:-/usr/bin/python3}" "$here/paceproxy.py" "$QM_SERVER_PORT" "${QM_PACE_CHUNK:-65536}" \
  "${QM_PACE_DELAY:-0.1}" >"$out" &
proxy=$!
i=0
while ! grep -q '^PORT ' "$out" && [ $i -lt 100 ]; do
  i=$((i + 1))
  sleep 0.05
done
QM_PACED_PORT=$(sed -n 's/^PORT //p' "$out")
rm -f "$out"
export QM_PACED_PORT
"$@"
rc=$?
kill "$proxy" 2>/dev/null
wait "$proxy" 2>/dev/null
exit $rc
