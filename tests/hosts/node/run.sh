#!/usr/bin/env bash
# run.sh <library>: the Node.js host test against a fresh simulated server.
# Exits 77 (skipped) when node or the koffi package (scripts/setup.sh) is missing.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
node=$(command -v node || true)
if [ -z "$node" ] || [ ! -f "$here/node_modules/koffi/package.json" ]; then
  echo "node or koffi missing (run scripts/setup.sh): skipped"
  exit 77
fi
export QM_LIBRARY_PATH=$1
exec "$here/../../server/with_server.sh" "$node" --test --test-reporter=spec "$here/jshw_host_test.js"
