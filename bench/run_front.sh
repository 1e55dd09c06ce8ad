#!/usr/bin/env bash
# The serving front at a tiny size, run under tests/server/with_server.sh
# (started with --replay-rows <rows> --replay-schema bench):
#   run_front.sh <qm_quel_front> <qm_raw_floor> <qm_cursor_fetch> <rows> [qm_hw_client]
# Starts the front before the simulated server, fetches the rows through it
# with each client twice over plain TCP and over TLS (the first fetch of a
# request is recorded, the later ones come from memory; the clients check
# their rows), replays the recorded request with the raw floor reader over
# both transports, and checks that closed and broken connections leave the
# front serving.
set -euo pipefail
front=$1 floor=$2 cursor=$3 rows=$4 hw=${5:-}
tmp=$(mktemp -d "${TMPDIR:-/tmp}/qm-front.XXXXXX")
mkdir "$tmp/cap"
set -m
"$front" --upstream-port "$QM_SERVER_PORT" --upstream-tls-port "$QM_SERVER_TLS_PORT" --cert "$QM_SERVER_CA" \
  --capture-dir "$tmp/cap" > "$tmp/out" 2> "$tmp/err" &
pid=$!
set +m
trap 'kill -TERM -- -$pid 2>/dev/null || true; wait $pid 2>/dev/null || true; rm -rf "$tmp"' EXIT
for _ in $(seq 100); do
  grep -q '^LISTENING' "$tmp/out" && break
  kill -0 $pid 2>/dev/null || { cat "$tmp/err" >&2; echo "the front did not start" >&2; exit 1; }
  sleep 0.1
done
port=$(sed -n 's/^LISTENING tcp=\([0-9]*\).*/\1/p' "$tmp/out")
tls=$(sed -n 's/^LISTENING.* tls=\([0-9]*\).*/\1/p' "$tmp/out")
[ -n "$port" ] && [ -n "$tls" ] || { echo "the front printed no ports" >&2; exit 1; }
auth=("$QM_SERVER_CA" "$QM_SERVER_USER" "$QM_SERVER_PASSWORD" "$rows")
check() {   # check <what> <json line>: the run fetched every row
  echo "$2"
  echo "$2" | grep -q "\"rows\":$rows," || { echo "$1: wrong row count" >&2; cat "$tmp/err" >&2; exit 1; }
}
for _ in 1 2; do
  for t in 0 "$tls"; do
    check cursor "$(timeout 60 "$cursor" 127.0.0.1 "$port" "$t" "${auth[@]}")"
    if [ -n "$hw" ]; then
      check hw "$(timeout 60 "$hw" fetch 127.0.0.1 "$port" "$t" "${auth[@]}")"
    fi
  done
done
cat "$tmp/err"
# Each distinct request was recorded once; the later fetches came from memory.
recorded=$(grep -c '^qm_quel_front: recorded answer' "$tmp/err" || true)
[ "$recorded" -ge 1 ] && [ "$recorded" -le 2 ] || { echo "expected one or two recordings, got $recorded" >&2; exit 1; }
[ -s "$tmp/cap/1.capture" ] || { echo "no capture written" >&2; exit 1; }
# Connections that close at once, in the middle of a message header, or in the
# middle of the TLS handshake end without harm.
exec 3<>"/dev/tcp/127.0.0.1/$port"; exec 3>&-
exec 3<>"/dev/tcp/127.0.0.1/$port"; printf '\003\001\005\000' >&3; exec 3>&-
exec 3<>"/dev/tcp/127.0.0.1/$tls"; printf '\026\003\001' >&3; exec 3>&-
for t in 0 "$tls"; do
  check floor "$(timeout 60 "$floor" 127.0.0.1 "$port" "$t" "$QM_SERVER_CA" "$tmp/cap/1.capture")"
done
kill -0 $pid || { echo "the front died" >&2; exit 1; }
