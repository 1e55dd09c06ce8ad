#!/bin/sh
# Runs a program with a name resolver that never answers: a loopback UDP
# socket that reads queries and drops them (127.0.0.77:53, started here and
# stopped at the end), named by a resolv.conf ("options timeout:T
# attempts:1", T from QM_RESOLVER_TIMEOUT, 4 s by default) that is
# bind-mounted over /etc/resolv.conf in a mount namespace of the program's
# own, with a copy of /etc/hosts likewise: the program finds that copy's
# path in QM_HOSTS_FILE and may rewrite it (a name it maps resolves at once,
# any other one waits for the silent resolver). Needs root and unshare -m;
# without them skipped (exit 77), or failed under QM_REQUIRE_PEERS=1.
#   tests/hosts/silent_resolver.sh <program> [args...]
set -u
here=$(cd "$(dirname "$0")" && pwd)
if [ "$(id -u)" != 0 ] || ! unshare -m true 2>/dev/null; then
  exec "$here/missing_peer.sh" "a mount namespace of the test's own (root and unshare -m)"
fi
dir=$(mktemp -d "${TMPDIR:-/tmp}/qm-resolver.XXXXXX") || exit 1
pid=
cleanup() {
  [ -n "$pid" ] && kill "$pid" 2>/dev/null && wait "$pid" 2>/dev/null
  rm -rf "$dir"
}
trap cleanup EXIT
trap 'exit 130' INT TERM
# The resolver: reads and never answers; it stops by itself after an hour.
python3 -c '
import socket, sys, time
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("127.0.0.77", 53))
print("LISTENING", flush=True)
s.settimeout(1.0)
end = time.monotonic() + 3600
while time.monotonic() < end:
    try:
        s.recvfrom(4096)
    except socket.timeout:
        pass
' >"$dir/resolver.out" 2>&1 &
pid=$!
i=0
while ! grep -q LISTENING "$dir/resolver.out" 2>/dev/null; do
  if ! kill -0 "$pid" 2>/dev/null || [ $i -ge 100 ]; then
    echo "silent_resolver.sh: the silent resolver did not start" >&2
    cat "$dir/resolver.out" >&2
    exit 1
  fi
  i=$((i + 1))
  sleep 0.1
done
printf 'nameserver 127.0.0.77\noptions timeout:%s attempts:1\n' "${QM_RESOLVER_TIMEOUT:-4}" >"$dir/resolv.conf"
cp /etc/hosts "$dir/hosts"
QM_HOSTS_FILE="$dir/hosts" unshare -m sh -c \
  'mount --bind "$1" /etc/resolv.conf && mount --bind "$2" /etc/hosts && shift 2 && exec "$@"' \
  sh "$dir/resolv.conf" "$dir/hosts" "$@"
