# libFuzzer targets: fuzz/<name>_fuzz.cpp, seed corpus in fuzz/corpus/<name>/.
# Each runs for a bounded time as a test of the fuzz configuration.
if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  message(FATAL_ERROR "QM_FUZZ needs clang")
endif()
# The fuzzing core is also the unit tests' core in this configuration (see
# cmake/Tests.cmake): undefined behaviour stops a run as an address error
# does, so that a fuzzer's find is a failure, not a line in its output.
qm_add_core(qmcore_fuzz "-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined")
enable_testing()
# Each target runs a fixed number of inputs (the same work on any machine),
# with a time cap so that a slow target still ends.
set(QM_FUZZ_RUNS 4000 CACHE STRING "Inputs each fuzz target runs as a test")
set(QM_FUZZ_SECONDS 90 CACHE STRING "Time cap of each fuzz target's run, in seconds")
file(GLOB QM_FUZZERS CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/fuzz/*_fuzz.cpp)
foreach(src ${QM_FUZZERS})
  get_filename_component(name ${src} NAME_WE)
  string(REGEX REPLACE "_fuzz$" "" short ${name})
  add_executable(${name} ${src})
  target_link_libraries(${name} PRIVATE qmcore_fuzz)
  target_compile_options(${name} PRIVATE ${QM_CHECK_BUILD_FLAGS})
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  qm_fast_link(${name})
  set(corpus ${CMAKE_BINARY_DIR}/corpus/${short})
  add_test(NAME fuzz.${short}
    COMMAND ${CMAKE_COMMAND} -E env ASAN_OPTIONS=detect_leaks=1
            ${CMAKE_SOURCE_DIR}/scripts/run-fuzzer.sh $<TARGET_FILE:${name}>
            ${CMAKE_SOURCE_DIR}/fuzz/corpus/${short} ${corpus} ${QM_FUZZ_RUNS} ${QM_FUZZ_SECONDS})
  set_tests_properties(fuzz.${short} PROPERTIES TIMEOUT 600)
endforeach()
