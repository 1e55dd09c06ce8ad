#!/usr/bin/env bash
# run.sh <library> [program [args...]]: the Node.js host test against a
# fresh simulated server; with a program (a file of this folder), that
# program with the library and the arguments instead.
# When node or the koffi package (scripts/setup.sh) is missing it exits 77
# (skipped), or fails under QM_REQUIRE_PEERS=1 (missing_peer.sh).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
node=$(command -v node || true)
if [ -z "$node" ] || [ ! -f "$here/node_modules/koffi/package.json" ]; then
  "$here/../missing_peer.sh" "node or the koffi package (run scripts/setup.sh)"
  exit $?
fi
export QM_LIBRARY_PATH=$1
if [ $# -ge 2 ]; then
  program=$2
  shift 2
  exec "$here/../../server/with_server.sh" "$node" "$here/$program" "$QM_LIBRARY_PATH" "$@"
fi
exec "$here/../../server/with_server.sh" "$node" --test --test-reporter=spec "$here/jshw_host_test.js"
