# One unit test program per source folder (tests/<folder>/*_test.cpp), built
# once: against an ASan+UBSan core (QM_SANITIZE) as <folder>_tests_asan, or
# else against the plain
# core as <folder>_tests. Files named *_tsan_test.cpp also go into a
# ThreadSanitizer program (QM_TSAN). The plain programs' tests run one process
# each (ctest -R finds any test), or with QM_TEST_SHARDS in a few processes
# like the sanitizer programs: a suite's shared fixture (a test PKI, a
# provider, a KDC) is then set up once per process instead of once per test.
option(QM_TEST_SHARDS "Run the plain test programs in a few processes each" OFF)
find_package(GTest REQUIRED)
set(QM_TEST_BUILD_FLAGS -O0 -g CACHE STRING "Compile options of the test programs built against a checking core")
include(GoogleTest)

# The library the unit tests open as a host does: this configuration's own,
# or (in a configuration without it) one built elsewhere.
if(TARGET quelmarksql)
  set(QM_TEST_LIBRARY_FILE "$<TARGET_FILE:quelmarksql>")
else()
  set(QM_TEST_LIBRARY "" CACHE FILEPATH "libquelmarksql.so that the unit tests open, when QM_LIBRARY is OFF")
  if(QM_UNIT_TESTS AND NOT QM_TEST_LIBRARY)
    message(FATAL_ERROR "QM_LIBRARY is OFF: QM_TEST_LIBRARY must name a built libquelmarksql.so for the unit tests")
  endif()
  set(QM_TEST_LIBRARY_FILE "${QM_TEST_LIBRARY}")
endif()

set(QM_UNIT_CORE "")
if(QM_UNIT_TESTS)
  if(QM_SANITIZE AND TARGET qmcore_fuzz)
    # The fuzzing core is an ASan+UBSan core already: the coverage
    # instrumentation it adds changes nothing that the tests see.
    set(QM_UNIT_CORE qmcore_fuzz)
  elseif(QM_SANITIZE)
    qm_add_core(qmcore_asan "-fsanitize=address,undefined -fno-sanitize-recover=undefined")
    set(QM_UNIT_CORE qmcore_asan)
  elseif(TARGET qmcore)
    set(QM_UNIT_CORE qmcore)
  else()
    message(FATAL_ERROR "QM_UNIT_TESTS with neither QM_SANITIZE nor QM_LIBRARY: no core to test")
  endif()
endif()
if(QM_TSAN)
  qm_add_core(qmcore_tsan "-fsanitize=thread")
endif()

file(GLOB QM_TEST_DIRS LIST_DIRECTORIES true ${CMAKE_SOURCE_DIR}/tests/*)
file(GLOB_RECURSE QM_TEST_SUPPORT CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/support/*.cpp)

# The test framework's and the JSON library's headers are parsed once per
# core: the first test program of a core makes the precompiled header and the
# others reuse it.
set(QM_TEST_PCH <gtest/gtest.h> <gmock/gmock.h> <nlohmann/json.hpp>
  <string> <string_view> <vector> <map> <memory> <functional> <thread> <mutex>)

# The folders the tests look in, compiled into one generated file
# (tests/support/BuildPaths.h): no test object carries an absolute path, so a
# compiler cache reuses them in any checkout.
file(GENERATE OUTPUT ${CMAKE_BINARY_DIR}/tests/BuildPaths.cpp CONTENT
"namespace qmtest {
extern const char* const kSourceDir = \"${CMAKE_SOURCE_DIR}\";
extern const char* const kBinaryDir = \"${CMAKE_BINARY_DIR}\";
extern const char* const kLibraryPath = \"${QM_TEST_LIBRARY_FILE}\";
}
")

function(qm_add_test_program name core sources)
  add_executable(${name} ${sources} ${QM_TEST_SUPPORT} ${CMAKE_BINARY_DIR}/tests/BuildPaths.cpp)
  target_link_libraries(${name} PRIVATE ${core} GTest::gtest GTest::gmock GTest::gtest_main)
  # The test framework's and the JSON library's headers take longer to parse
  # than most tests take to compile, so the programs of a checking core share
  # one precompiled header. A precompiled header holds the absolute path of
  # its build folder, which defeats the compiler cache's reuse across
  # checkouts: with a cache, the plain programs (a developer's build in
  # several checkouts) compile (or find) every object on its own.
  if(NOT QM_CCACHE OR NOT core STREQUAL "qmcore")
    get_property(pch_owner GLOBAL PROPERTY QM_TEST_PCH_OF_${core})
    # clang stamps a precompiled header with its time, which the compiler
    # cache cannot reuse.
    target_compile_options(${name} PRIVATE $<$<CXX_COMPILER_ID:Clang>:SHELL:-Xclang -fno-pch-timestamp>)
    if(pch_owner)
      target_precompile_headers(${name} REUSE_FROM ${pch_owner})
    else()
      target_precompile_headers(${name} PRIVATE ${QM_TEST_PCH})
      set_property(GLOBAL PROPERTY QM_TEST_PCH_OF_${core} ${name})
    endif()
  endif()
  qm_fast_link(${name})
  if(NOT core STREQUAL "qmcore")
    # Against a checking core the test code itself is compiled unoptimised
    # (the code under test keeps the core's -O1).
    target_compile_options(${name} PRIVATE ${QM_TEST_BUILD_FLAGS})
  endif()
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/tests)
  if(TARGET quelmarksql)
    add_dependencies(${name} quelmarksql)
  endif()
  if(ARGN)
    # A sanitizer program costs about a second of start-up per process, so
    # its tests run in a few shards (one process each) rather than one
    # process per test.
    list(GET ARGN 0 shards)
    math(EXPR last "${shards} - 1")
    foreach(i RANGE ${last})
      add_test(NAME ${name}.shard${i}
        COMMAND ${CMAKE_SOURCE_DIR}/tests/support/run_shard.sh $<TARGET_FILE:${name}>)
      set_tests_properties(${name}.shard${i} PROPERTIES TIMEOUT 1200 ENVIRONMENT
        "QM_TEST_PROGRAM=${name};GTEST_TOTAL_SHARDS=${shards};GTEST_SHARD_INDEX=${i}")
    endforeach()
  else()
    gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
      PROPERTIES TIMEOUT 300 ENVIRONMENT "QM_TEST_PROGRAM=${name}")
  endif()
endfunction()

foreach(dir ${QM_TEST_DIRS})
  if(NOT IS_DIRECTORY ${dir})
    continue()
  endif()
  get_filename_component(folder ${dir} NAME)
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${dir}/*_test.cpp)
  if(NOT sources OR folder STREQUAL "support")
    continue()
  endif()
  list(LENGTH sources nfiles)
  math(EXPR shards "(${nfiles} + 3) / 4")
  if(QM_UNIT_CORE STREQUAL "qmcore")
    if(QM_TEST_SHARDS)
      qm_add_test_program(${folder}_tests qmcore "${sources}" ${shards})
    else()
      qm_add_test_program(${folder}_tests qmcore "${sources}")
    endif()
  elseif(QM_UNIT_CORE)
    qm_add_test_program(${folder}_tests_asan ${QM_UNIT_CORE} "${sources}" ${shards})
  endif()
  if(QM_TSAN)
    list(FILTER sources INCLUDE REGEX "_tsan_test\\.cpp$")
    if(sources)
      qm_add_test_program(${folder}_tests_tsan qmcore_tsan "${sources}" 2)
    endif()
  endif()
endforeach()

if(NOT QM_WITH_LIBRARY)
  return()
endif()
# The simulated server's own test suite (Python, standard library + sqlite3 + cryptography).
if(EXISTS ${CMAKE_SOURCE_DIR}/tests/server/run_selftest.py)
  add_test(NAME server.selftest
    COMMAND ${QM_SYSTEM_PYTHON} ${CMAKE_SOURCE_DIR}/tests/server/run_selftest.py)
  set_tests_properties(server.selftest PROPERTIES TIMEOUT 600)
endif()

# Host-language peers and whole-library checks live in tests/hosts/*.cmake.
file(GLOB QM_HOST_TESTS CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/hosts/*.cmake)
foreach(f ${QM_HOST_TESTS})
  include(${f})
endforeach()
