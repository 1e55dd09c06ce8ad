# Benchmarks (bench/): Google Benchmark programs for the in-process tiers and
# small harness programs for whole runs against the simulated server and the
# PostgreSQL-protocol peer. scripts/bench.sh runs them at full size; ctest
# runs each once at a tiny size (label "bench") so that they cannot rot.
find_package(benchmark REQUIRED)
enable_testing()
add_subdirectory(${CMAKE_SOURCE_DIR}/bench ${CMAKE_BINARY_DIR}/bench)
