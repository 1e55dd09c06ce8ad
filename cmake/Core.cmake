# The driver core is compiled once per configuration as an object library, so
# the shared library and the test programs link exactly the same objects
# (static registrations included).
file(GLOB_RECURSE QM_CORE_SOURCES CONFIGURE_DEPENDS
  ${CMAKE_SOURCE_DIR}/src/*.cpp ${CMAKE_SOURCE_DIR}/src/*.c)

set(QM_WARNINGS -Wall -Wextra -Wno-unused-parameter -Wno-missing-field-initializers)

# The checking builds (sanitizers, fuzzers) compile at -O1. The fuzzing
# core (clang) keeps line tables only: its reports keep their files and
# lines. The sanitizer programs (gcc) keep full debug information, since the
# error texts name each frame's function from it and their tests check those
# names (gcc's -g1 drops the scopes that qualify a function's name).
if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  set(QM_CHECK_BUILD_FLAGS -O1 -gline-tables-only)
else()
  set(QM_CHECK_BUILD_FLAGS -O1 -g)
endif()

# lld links the many test and fuzz programs (each holds a whole core) several
# times faster than the default linker; the library itself keeps the default.
include(CheckLinkerFlag)
check_linker_flag(CXX -fuse-ld=lld QM_HAVE_LLD)
function(qm_fast_link target)
  if(QM_HAVE_LLD)
    target_link_options(${target} PRIVATE -fuse-ld=lld)
  endif()
endfunction()

function(qm_add_core name sanitize_flags)
  add_library(${name} OBJECT ${QM_CORE_SOURCES})
  target_include_directories(${name} PUBLIC ${CMAKE_SOURCE_DIR}/src)
  target_compile_options(${name} PRIVATE ${QM_WARNINGS})
  target_compile_definitions(${name} PUBLIC QM_VERSION_TEXT="${PROJECT_VERSION}")
  if(sanitize_flags)
    separate_arguments(_flags UNIX_COMMAND "${sanitize_flags}")
    target_compile_options(${name} PUBLIC ${_flags} -fno-omit-frame-pointer ${QM_CHECK_BUILD_FLAGS})
    target_link_options(${name} PUBLIC ${_flags})
  endif()
  # Thread-local variables keep the default dialect: in a library that a host
  # loads with dlopen (R, Node.js, an ODBC driver manager), the C library's
  # resolver of TLS descriptors for dynamically allocated TLS clobbers vector
  # registers on this platform, which corrupted values live across a
  # thread-local access.
  target_link_libraries(${name} PUBLIC
    OpenSSL::SSL OpenSSL::Crypto nlohmann_json::nlohmann_json
    PkgConfig::RE2 PkgConfig::LIBDW ZLIB::ZLIB PkgConfig::SNAPPY PkgConfig::ZSTD PkgConfig::LZ4
    PkgConfig::BROTLIDEC PkgConfig::LIBDEFLATE Threads::Threads ${CMAKE_DL_LIBS})
endfunction()
