# The driver core is compiled once per configuration as an object library, so
# the shared library and the test programs link exactly the same objects
# (static registrations included).
file(GLOB_RECURSE QM_CORE_SOURCES CONFIGURE_DEPENDS
  ${CMAKE_SOURCE_DIR}/src/*.cpp ${CMAKE_SOURCE_DIR}/src/*.c)

set(QM_WARNINGS -Wall -Wextra -Wno-unused-parameter -Wno-missing-field-initializers)

# The checking builds (sanitizers, fuzzers) compile the core at -O1 with full
# debug information: error texts name each frame's function from it, and the
# tests check those names (line tables alone, or gcc's -g1, drop the scopes
# that qualify a function's name).
set(QM_CHECK_BUILD_FLAGS -O1 -g)

# Unity builds of the checking cores: the sources of one folder are compiled
# together, at most QM_UNITY_BATCH of them in one unit, so that the headers
# they share are parsed once per unit. The plain core (the shipped library)
# is compiled file by file. Files kept out of the units:
# - the front doors (src/hubwire/): the stack text of a logon names their
#   frames by the file of their compilation unit;
# - files listed in QM_UNITY_EXCLUDED (none now: a file-local helper whose
#   name a neighbour also uses gets a name of its own instead).
set(QM_UNITY_BATCH 8 CACHE STRING "Sources of one folder compiled as one unit in the checking cores (0: no unity build)")
set(QM_UNITY_EXCLUDED)
set(_qm_group_count "")
foreach(src ${QM_CORE_SOURCES})
  file(RELATIVE_PATH rel ${CMAKE_SOURCE_DIR}/src ${src})
  get_filename_component(dir ${rel} DIRECTORY)
  get_filename_component(ext ${rel} LAST_EXT)
  if(rel MATCHES "^hubwire/" OR ext STREQUAL ".c" OR rel IN_LIST QM_UNITY_EXCLUDED)
    set_source_files_properties(${src} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
    continue()
  endif()
  string(MAKE_C_IDENTIFIER "${dir}" group)
  if(NOT DEFINED _qm_in_${group})
    set(_qm_in_${group} 0)
  endif()
  if(QM_UNITY_BATCH GREATER 0)
    math(EXPR part "${_qm_in_${group}} / ${QM_UNITY_BATCH}")
  else()
    set(part 0)
  endif()
  math(EXPR _qm_in_${group} "${_qm_in_${group}} + 1")
  set_source_files_properties(${src} PROPERTIES UNITY_GROUP "${group}_${part}")
endforeach()

# lld links the many test and fuzz programs (each holds a whole core) several
# times faster than the default linker; the library itself keeps the default.
include(CheckLinkerFlag)
check_linker_flag(CXX -fuse-ld=lld QM_HAVE_LLD)
function(qm_fast_link target)
  if(QM_HAVE_LLD)
    target_link_options(${target} PRIVATE -fuse-ld=lld)
  endif()
endfunction()

# qm_add_core(<name> "<sanitizer flags>"): the core as an object library;
# with sanitizer flags it is a checking core (-O1, full debug information,
# unity units). The sanitizer flags are also its users' (test and fuzz
# programs compile and link with them); the optimisation level is not.
function(qm_add_core name sanitize_flags)
  add_library(${name} OBJECT ${QM_CORE_SOURCES})
  target_include_directories(${name} PUBLIC ${CMAKE_SOURCE_DIR}/src)
  target_compile_options(${name} PRIVATE ${QM_WARNINGS})
  target_compile_definitions(${name} PUBLIC QM_VERSION_TEXT="${PROJECT_VERSION}")
  if(sanitize_flags)
    separate_arguments(_flags UNIX_COMMAND "${sanitize_flags}")
    target_compile_options(${name} PUBLIC ${_flags} -fno-omit-frame-pointer)
    target_compile_options(${name} PRIVATE ${QM_CHECK_BUILD_FLAGS})
    target_link_options(${name} PUBLIC ${_flags})
    if(QM_UNITY_BATCH GREATER 0)
      set_target_properties(${name} PROPERTIES UNITY_BUILD ON UNITY_BUILD_MODE GROUP)
    endif()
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
