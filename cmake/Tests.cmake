# One test program per source folder (tests/<folder>/*_test.cpp), each built
# against the plain core and, with QM_SANITIZE, against an ASan+UBSan core.
# Files named *_tsan_test.cpp also go into a ThreadSanitizer program.
find_package(GTest REQUIRED)
include(GoogleTest)

if(QM_SANITIZE)
  qm_add_core(qmcore_asan "-fsanitize=address,undefined -fno-sanitize-recover=undefined")
endif()
if(QM_TSAN)
  qm_add_core(qmcore_tsan "-fsanitize=thread")
endif()

file(GLOB QM_TEST_DIRS LIST_DIRECTORIES true ${CMAKE_SOURCE_DIR}/tests/*)
file(GLOB_RECURSE QM_TEST_SUPPORT CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/support/*.cpp)

function(qm_add_test_program name core sources)
  add_executable(${name} ${sources} ${QM_TEST_SUPPORT})
  target_link_libraries(${name} PRIVATE ${core} GTest::gtest GTest::gmock GTest::gtest_main)
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/tests)
  target_compile_definitions(${name} PRIVATE
    QM_SOURCE_DIR="${CMAKE_SOURCE_DIR}" QM_BINARY_DIR="${CMAKE_BINARY_DIR}"
    QM_LIBRARY_PATH="$<TARGET_FILE:quelmarksql>")
  add_dependencies(${name} quelmarksql)
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
    PROPERTIES TIMEOUT 300 ENVIRONMENT "QM_TEST_PROGRAM=${name}")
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
  qm_add_test_program(${folder}_tests qmcore "${sources}")
  if(QM_SANITIZE)
    qm_add_test_program(${folder}_tests_asan qmcore_asan "${sources}")
  endif()
  if(QM_TSAN)
    list(FILTER sources INCLUDE REGEX "_tsan_test\\.cpp$")
    if(sources)
      qm_add_test_program(${folder}_tests_tsan qmcore_tsan "${sources}")
    endif()
  endif()
endforeach()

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
