#!/bin/sh
# Runs a program against a freshly started simulated server on ephemeral loopback ports.
#   tests/server/with_server.sh <program> [args...]
# The program sees QM_SERVER_HOST, QM_SERVER_PORT, QM_SERVER_TLS_PORT, QM_SERVER_CA (the
# server's certificate, PEM), QM_SERVER_USER and QM_SERVER_PASSWORD.  Extra server arguments
# (e.g. --fault ...) may be given in QM_SERVER_ARGS.  The exit status is the program's.
set -u
if [ $# -lt 1 ]; then
    echo "usage: $0 <program> [args...]" >&2
    exit 2
fi
here=$(cd "$(dirname "$0")" && pwd)
py=${QM_SYSTEM_PYTHON:-/usr/bin/python3}
work=$(mktemp -d "${TMPDIR:-/tmp}/qm-with-server.XXXXXX") || exit 1
user=${QM_SERVER_USER:-quser}
password=${QM_SERVER_PASSWORD:-q$(od -An -N9 -tx1 /dev/urandom | tr -d ' \n')}
# shellcheck disable=SC2086
QM_SERVER_USER_TABLE="$user:$password" "$py" "$here/quelserver.py" --port 0 --tls-port 0 \
    --db "$work/db.sqlite" --users-env QM_SERVER_USER_TABLE ${QM_SERVER_ARGS:-} >"$work/out" 2>"$work/err" &
pid=$!
cleanup() {
    kill -TERM "$pid" 2>/dev/null
    # The server stops within seconds; one that does not is killed.
    i=0
    while kill -0 "$pid" 2>/dev/null && [ $i -lt 200 ]; do
        i=$((i + 1))
        sleep 0.1
    done
    kill -KILL "$pid" 2>/dev/null
    wait "$pid" 2>/dev/null
    rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM
i=0
while ! grep -q '^LISTENING' "$work/out" 2>/dev/null; do
    if ! kill -0 "$pid" 2>/dev/null || [ $i -ge 300 ]; then
        echo "with_server.sh: the server did not start" >&2
        cat "$work/err" >&2
        exit 1
    fi
    i=$((i + 1))
    sleep 0.1
done
line=$(grep '^LISTENING' "$work/out" | head -n 1)
port=$(echo "$line" | sed -n 's/.*tcp=\([0-9]*\).*/\1/p')
tls_port=$(echo "$line" | sed -n 's/.*tls=\([0-9]*\).*/\1/p')
ca=$(echo "$line" | sed -n 's/.*cert=\([^ ]*\).*/\1/p')
QM_SERVER_HOST=127.0.0.1 QM_SERVER_PORT=$port QM_SERVER_TLS_PORT=$tls_port QM_SERVER_CA=$ca \
    QM_SERVER_USER=$user QM_SERVER_PASSWORD=$password "$@"
status=$?
exit $status
