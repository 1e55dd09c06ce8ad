#!/usr/bin/env bash
# The whole test suite: installs what is missing, builds the main
# configuration (gcc: the plain core and the library with what runs on it,
# the ThreadSanitizer core and its concurrency tests) and the checking
# configuration (clang: one ASan+UBSan core with the fuzzer's coverage
# instrumentation, the libFuzzer targets and the unit test programs), runs
# the fuzzers briefly, then every test.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
scripts/setup.sh
# setup.sh has installed every peer: a test that finds one missing fails,
# naming it, instead of skipping (tests/support/RequirePeers.h,
# tests/hosts/missing_peer.sh).
export QM_REQUIRE_PEERS=1
jobs=${QM_JOBS:-$(nproc)}

# The unit tests open the library as a host does: the main configuration's.
scripts/build.sh build/main -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQM_UNIT_TESTS=OFF
scripts/build.sh build/check -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DQM_LIBRARY=OFF -DQM_TSAN=OFF -DQM_FUZZ=ON -DQM_FUZZ_RUNS="${QM_FUZZ_RUNS:-4000}" \
  -DQM_TEST_LIBRARY="$root/build/main/libquelmarksql.so"
# A failure in one configuration does not stop the other: every test runs,
# and the command fails at the end if anything failed.
status=0
ctest --test-dir build/check -j "$jobs" --output-on-failure || status=$?
ctest --test-dir build/main -j "$jobs" --output-on-failure || status=$?
exit "$status"
