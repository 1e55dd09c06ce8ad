# A host that exits while a call is still running (tests/hosts/exithost.c):
# three connections open, one thread inside a request, exit(0) from the
# main thread. In every family (hw, ODBC called directly, ODBC through
# unixODBC's driver manager) the process ends at once with status 0; on the
# library built with ThreadSanitizer (QM_TSAN) no race is reported: the
# library's process-wide tables are never torn down under a running call.
#
# hosts.c_exit_during_<kind>: one thread runs calls of one kind over and
# over (logons by QM2 over TCP and TLS, by LDAP and JWT; bulk loads and
# exports, whose sessions log on; requests) and the host exits among them;
# a last exit handler, which runs after every other one and after every
# library's destructors, holds the exit until a whole call made then has
# ended, and that call must succeed (exit_calls.sh starts the server and
# makes the JWT key). Nothing of the library
# may be torn down at exit: the crypto library's own clean-up, which the
# library's start-up switches off, and no static with a destructor
# (library.exit_statics lists any in the shipped library, on which
# library.exit_statics_check proves the check itself).
# (Read after races.cmake, which makes the ThreadSanitizer library.)
find_path(QM_ODBC_INCLUDE sql.h)
find_library(QM_ODBC_LIBRARY odbc)
# A host that exits with calls running leaves their threads unjoined (a
# connection attempt's thread that has just ended, say): no leak to report.
set(QM_EXIT_TSAN_OPTIONS
  "TSAN_OPTIONS=halt_on_error=1 exitcode=66 report_thread_leaks=0 suppressions=${CMAKE_SOURCE_DIR}/tests/hosts/tsan.supp")
function(qm_add_exithost name library)
  add_executable(${name} ${CMAKE_SOURCE_DIR}/tests/hosts/exithost.c)
  target_include_directories(${name} PRIVATE ${QM_PUBLIC_INCLUDE_DIR} ${CMAKE_SOURCE_DIR}/tests/hosts)
  if(library STREQUAL "odbc")
    target_include_directories(${name} PRIVATE ${QM_ODBC_INCLUDE})
    target_link_libraries(${name} PRIVATE ${QM_ODBC_LIBRARY} pthread)
  else()
    target_compile_definitions(${name} PRIVATE EXITHOST_HW)
    if(QM_ODBC_INCLUDE)
      target_include_directories(${name} PRIVATE ${QM_ODBC_INCLUDE})
    else()
      target_compile_definitions(${name} PRIVATE EXITHOST_NO_ODBC)
    endif()
    target_link_libraries(${name} PRIVATE ${library} pthread)
  endif()
endfunction()

# Without unixODBC's headers (and library, for the driver manager's test)
# an ODBC test still exists: skipped in a partial build, failed under
# QM_REQUIRE_PEERS=1, naming what is missing.
function(qm_exit_missing_peer name)
  add_test(NAME ${name}
    COMMAND ${CMAKE_SOURCE_DIR}/tests/hosts/missing_peer.sh "unixODBC development files (unixodbc-dev)")
  set_tests_properties(${name} PROPERTIES SKIP_RETURN_CODE 77)
endfunction()

qm_add_exithost(exithost quelmarksql)
foreach(family hw odbc)
  if(family STREQUAL "odbc" AND NOT QM_ODBC_INCLUDE)
    qm_exit_missing_peer(hosts.c_exit_odbc)
  else()
    add_test(NAME hosts.c_exit_${family}
      COMMAND ${CMAKE_SOURCE_DIR}/tests/server/with_server.sh $<TARGET_FILE:exithost> ${family})
    set_tests_properties(hosts.c_exit_${family} PROPERTIES TIMEOUT 60)
  endif()
endforeach()
# hosts.c_exit_late: calls on a thread after its own thread-locals were
# destroyed, from the exit handler of the thread that calls exit() and from
# a thread-specific key's destructor of a thread that ends, after the
# thread had used what the library keeps per thread (a bind block's plan,
# the last rows looked up, a fetched block of its own mapping): each late
# call succeeds with the right rows, and the process ends with status 0.
add_test(NAME hosts.c_exit_late
  COMMAND ${CMAKE_SOURCE_DIR}/tests/server/with_server.sh $<TARGET_FILE:exithost> late)
set_tests_properties(hosts.c_exit_late PROPERTIES TIMEOUT 60)
set(QM_EXIT_KINDS qm2 tls ldap jwt load export request)
foreach(kind ${QM_EXIT_KINDS})
  add_test(NAME hosts.c_exit_during_${kind}
    COMMAND ${CMAKE_SOURCE_DIR}/tests/hosts/exit_calls.sh $<TARGET_FILE:exithost> ${kind})
  set_tests_properties(hosts.c_exit_during_${kind} PROPERTIES TIMEOUT 300)
endforeach()
# hosts.c_unload: a host loads the library by its path, calls it (the
# generic family, and the Node.js family's workers) and unloads it, round
# after round; then a browser logon whose browser outlives it, the library
# unloaded before the browser ends (unload.py starts the server and the
# identity provider's scripted peer). Every load after an unload works, the
# process's descriptors do not grow with the rounds, and the library's thread
# that waits for the browser ends without crashing the host: the library
# stays loaded once loaded (-z nodelete).
add_executable(unloadhost ${CMAKE_SOURCE_DIR}/tests/hosts/unloadhost.c)
target_include_directories(unloadhost PRIVATE ${QM_PUBLIC_INCLUDE_DIR})
target_link_libraries(unloadhost PRIVATE ${CMAKE_DL_LIBS} pthread)
add_dependencies(unloadhost quelmarksql)
add_test(NAME hosts.c_unload
  COMMAND ${QM_SYSTEM_PYTHON} ${CMAKE_SOURCE_DIR}/tests/hosts/unload.py $<TARGET_FILE:unloadhost>
          $<TARGET_FILE:quelmarksql>)
set_tests_properties(hosts.c_unload PROPERTIES TIMEOUT 300 SKIP_RETURN_CODE 77)
add_test(NAME library.exit_statics
  COMMAND ${CMAKE_SOURCE_DIR}/scripts/check-exit-statics.sh $<TARGET_FILE:quelmarksql>)
set_tests_properties(library.exit_statics PROPERTIES TIMEOUT 120)
add_test(NAME library.exit_statics_check COMMAND ${CMAKE_SOURCE_DIR}/tests/hosts/check_exit_statics_test.sh
  ${CMAKE_SOURCE_DIR}/scripts/check-exit-statics.sh ${CMAKE_CXX_COMPILER})
set_tests_properties(library.exit_statics_check PROPERTIES TIMEOUT 120)
if(QM_ODBC_INCLUDE AND QM_ODBC_LIBRARY)
  qm_add_exithost(exithost_dm odbc)
  add_test(NAME hosts.c_exit_odbc_dm
    COMMAND ${CMAKE_SOURCE_DIR}/tests/hosts/odbc/exit_dm.sh $<TARGET_FILE:quelmarksql> $<TARGET_FILE:exithost_dm>)
  set_tests_properties(hosts.c_exit_odbc_dm PROPERTIES TIMEOUT 60)
else()
  qm_exit_missing_peer(hosts.c_exit_odbc_dm)
endif()

if(QM_TSAN AND TARGET quelmarksql_tsan)
  qm_add_exithost(exithost_tsan quelmarksql_tsan)
  target_compile_options(exithost_tsan PRIVATE -fsanitize=thread -O1 -g)
  target_link_options(exithost_tsan PRIVATE -fsanitize=thread)
  foreach(family hw odbc)
    if(family STREQUAL "odbc" AND NOT QM_ODBC_INCLUDE)
      qm_exit_missing_peer(hosts.c_exit_odbc_tsan)
    else()
      add_test(NAME hosts.c_exit_${family}_tsan
        COMMAND ${CMAKE_SOURCE_DIR}/tests/server/with_server.sh $<TARGET_FILE:exithost_tsan> ${family})
      set_tests_properties(hosts.c_exit_${family}_tsan PROPERTIES TIMEOUT 120 ENVIRONMENT "${QM_EXIT_TSAN_OPTIONS}")
    endif()
  endforeach()
  foreach(kind ${QM_EXIT_KINDS})
    add_test(NAME hosts.c_exit_during_${kind}_tsan
      COMMAND ${CMAKE_SOURCE_DIR}/tests/hosts/exit_calls.sh $<TARGET_FILE:exithost_tsan> ${kind})
    set_tests_properties(hosts.c_exit_during_${kind}_tsan PROPERTIES TIMEOUT 600 ENVIRONMENT "${QM_EXIT_TSAN_OPTIONS}")
  endforeach()
  if(QM_ODBC_INCLUDE AND QM_ODBC_LIBRARY)
    qm_add_exithost(exithost_dm_tsan odbc)
    target_compile_options(exithost_dm_tsan PRIVATE -fsanitize=thread -O1 -g)
    target_link_options(exithost_dm_tsan PRIVATE -fsanitize=thread)
    add_test(NAME hosts.c_exit_odbc_dm_tsan
      COMMAND ${CMAKE_SOURCE_DIR}/tests/hosts/odbc/exit_dm.sh $<TARGET_FILE:quelmarksql_tsan> $<TARGET_FILE:exithost_dm_tsan>)
    set_tests_properties(hosts.c_exit_odbc_dm_tsan PROPERTIES TIMEOUT 120 ENVIRONMENT "${QM_EXIT_TSAN_OPTIONS}")
  else()
    qm_exit_missing_peer(hosts.c_exit_odbc_dm_tsan)
  endif()
endif()
