#!/usr/bin/env bash
# The whole test suite: installs what is missing, builds two configurations
# and runs every test of both:
#   build/main (gcc): the plain core and the shared library with what runs on
#     it (host peers, example, benchmarks at a tiny size), and the
#     ThreadSanitizer core with its concurrency tests;
#   build/check (clang): one address/UB-sanitized core, shared by the
#     libFuzzer targets (run briefly) and the unit test programs, which open
#     build/main's library where they load it as a host does.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
scripts/setup.sh
# setup.sh has installed every peer: a test that finds one missing fails,
# naming it, instead of skipping (tests/support/RequirePeers.h,
# tests/hosts/missing_peer.sh).
export QM_REQUIRE_PEERS=1
jobs=${QM_JOBS:-$(nproc)}

# build/check first: its unit tests only open build/main's library when they
# run.
scripts/build.sh build/check -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DQM_LIBRARY=OFF -DQM_TSAN=OFF -DQM_FUZZ=ON -DQM_FUZZ_RUNS="${QM_FUZZ_RUNS:-4000}" \
  -DQM_TEST_LIBRARY="$root/build/main/libquelmarksql.so"
scripts/build.sh build/main -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQM_UNIT_TESTS=OFF
# A failure in one configuration does not stop the other: every test runs,
# and the command fails at the end if anything failed.
status=0
ctest --test-dir build/check -j "$jobs" --output-on-failure || status=$?
ctest --test-dir build/main -j "$jobs" --output-on-failure || status=$?
exit "$status"
