#!/usr/bin/env bash
# The driver's main job: builds the library and the example program, starts
# the simulated database server on loopback, runs the example against it and
# stops the server again.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
scripts/setup.sh
scripts/build.sh build/main -DCMAKE_BUILD_TYPE=RelWithDebInfo
if [ ! -x build/main/examples/hw_example ]; then
  echo "The example program is not part of this build yet: the request path and the host bindings come next."
  exit 0
fi
exec tests/server/with_server.sh build/main/examples/hw_example
