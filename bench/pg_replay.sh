# Sourced by the bench scripts that read from qm_pg_replay_server.
#   start_pg_replay [taskset -c CPUS] <qm_pg_replay_server> <default_rows>
# Starts the server in its own process group and sets tmp (a scratch folder),
# pid and port; on exit the server is stopped and tmp removed.
start_pg_replay() {
  tmp=$(mktemp -d)
  set -m
  "$@" > "$tmp/out" &
  pid=$!
  set +m
  trap 'kill -- -$pid 2>/dev/null || true; wait $pid 2>/dev/null || true; rm -rf "$tmp"' EXIT
  for _ in $(seq 600); do
    grep -q LISTENING "$tmp/out" && break
    kill -0 "$pid" 2>/dev/null || { echo "server died" >&2; exit 1; }
    sleep 0.1
  done
  port=$(sed -n 's/^LISTENING port=\([0-9]*\).*/\1/p' "$tmp/out")
  [ -n "$port" ] || { echo "server did not start" >&2; exit 1; }
}
