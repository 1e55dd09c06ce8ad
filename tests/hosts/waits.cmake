# Bulk work whose own sessions keep it waiting, ended by the request's own
# controls (tests/hosts/bulkwaithost.c): a line of the work's sessions that
# the server takes and never answers, or drips, ended by a cancel or a close
# from another thread, request_timeout or logon_timeout; the release of a
# load whose line was lost, past request_timeout; the reconnect of a load's
# or an export's session whose line was lost, ended by a close; an export's
# block held as its rows are read, cancelled, and END RUSHDRAIN held past
# request_timeout.
# Each ends within its bound, says what ended it, and leaves no row and no
# session behind. tests/hosts/bulkwait_sweep.sh crosses every wait, peer and
# ender by hand (and ODBC's SQLCancel, odbc.cmake). (Read after races.cmake,
# which makes the ThreadSanitizer library.)
set(QM_WITH_SERVER ${CMAKE_SOURCE_DIR}/tests/server/with_server.sh)
add_executable(bulkwaithost ${CMAKE_SOURCE_DIR}/tests/hosts/bulkwaithost.c)
target_include_directories(bulkwaithost PRIVATE ${QM_PUBLIC_INCLUDE_DIR})
target_link_libraries(bulkwaithost PRIVATE quelmarksql pthread)
foreach(work load export)
  if(work STREQUAL "load")
    set(cases load control silent cancel load session silent close load release silent timeout
              load session silent logon load reconnect silent close)
  else()
    set(cases export control silent timeout export session drip cancel export read silent cancel
              export end silent timeout export reconnect drip close)
  endif()
  set(events ${CMAKE_CURRENT_BINARY_DIR}/bulkwait_${work}.events)
  add_test(NAME hosts.c_bulk_waits_${work}
    COMMAND ${QM_WITH_SERVER} $<TARGET_FILE:bulkwaithost> 1 ${cases})
  set_tests_properties(hosts.c_bulk_waits_${work} PROPERTIES TIMEOUT 180
    ENVIRONMENT "QM_SERVER_ARGS=--amps 4 --fault step-faults=60000 --events ${events};QM_EVENTS=${events};QM_BULKWAIT_SLACK=10")
endforeach()
# The close of a connection whose load waits for a commit rolls the load
# back on sessions of its own: its END LOADING held by the server for two
# minutes, the close ends within 60 s without request_timeout (it waited
# for the answer), and within request_timeout with it.
set(events ${CMAKE_CURRENT_BINARY_DIR}/bulkwait_closing.events)
add_test(NAME hosts.c_bulk_waits_closing
  COMMAND ${QM_WITH_SERVER} $<TARGET_FILE:bulkwaithost> 1 load closing silent none load closing silent timeout)
set_tests_properties(hosts.c_bulk_waits_closing PROPERTIES TIMEOUT 300
  ENVIRONMENT "QM_SERVER_ARGS=--amps 4 --fault step-faults=120000 --events ${events};QM_EVENTS=${events};QM_BULKWAIT_HOLD=120;QM_BULKWAIT_SLACK=10")
if(QM_TSAN AND TARGET quelmarksql_tsan)
  # The cancel and the close reach a bulk session's logon and reconnect from another thread.
  add_executable(bulkwaithost_tsan ${CMAKE_SOURCE_DIR}/tests/hosts/bulkwaithost.c)
  target_include_directories(bulkwaithost_tsan PRIVATE ${QM_PUBLIC_INCLUDE_DIR})
  target_link_libraries(bulkwaithost_tsan PRIVATE quelmarksql_tsan pthread)
  target_compile_options(bulkwaithost_tsan PRIVATE -fsanitize=thread -O1 -g)
  target_link_options(bulkwaithost_tsan PRIVATE -fsanitize=thread)
  set(events ${CMAKE_CURRENT_BINARY_DIR}/bulkwait_tsan.events)
  add_test(NAME hosts.c_bulk_waits_tsan
    COMMAND ${QM_WITH_SERVER} $<TARGET_FILE:bulkwaithost_tsan> 1 load session silent close export control drip cancel
            load reconnect silent close)
  set_tests_properties(hosts.c_bulk_waits_tsan PROPERTIES TIMEOUT 300 ENVIRONMENT
    "TSAN_OPTIONS=halt_on_error=1 second_deadlock_stack=1 suppressions=${CMAKE_SOURCE_DIR}/tests/hosts/tsan.supp;QM_SERVER_ARGS=--amps 4 --fault step-faults=60000 --events ${events};QM_EVENTS=${events};QM_BULKWAIT_SLACK=15")
endif()
