#!/usr/bin/env bash
# The driver's main job: installs what is missing, builds the library and the
# example program (examples/hw_example.c), starts the simulated database
# server on loopback, runs the example against it and stops the server again.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
scripts/setup.sh
cmake -S . -B build/main -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build/main --target hw_example -j "${QM_JOBS:-$(nproc)}"
exec tests/server/with_server.sh build/main/examples/hw_example
