#!/usr/bin/env bash
# The whole test suite: installs what is missing, builds the fuzz configuration
# (clang: the fuzzing core and the libFuzzer targets) and the main
# configuration (gcc: the plain core and the library with what runs on it,
# the unit test programs once against an ASan+UBSan core, the TSan core and
# its concurrency tests), runs the fuzzers briefly, then every test.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
scripts/setup.sh
# setup.sh has installed every peer: a test that finds one missing fails,
# naming it, instead of skipping (tests/support/RequirePeers.h,
# tests/hosts/missing_peer.sh).
export QM_REQUIRE_PEERS=1
jobs=${QM_JOBS:-$(nproc)}

scripts/build.sh build/fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DQM_LIBRARY=OFF -DQM_TESTS=OFF -DQM_FUZZ=ON -DQM_FUZZ_RUNS="${QM_FUZZ_RUNS:-4000}"
# A fuzz finding does not stop the rest: every test runs, and the command
# fails at the end if anything failed.
fuzz_status=0
ctest --test-dir build/fuzz -j "$jobs" --output-on-failure || fuzz_status=$?

scripts/build.sh build/main -DCMAKE_BUILD_TYPE=RelWithDebInfo
ctest --test-dir build/main -j "$jobs" --output-on-failure
exit "$fuzz_status"
