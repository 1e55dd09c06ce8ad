# A C host of the generic family running bulk loads and exports against the
# simulated server: a load; a load ended by hwCancelRequest while a load
# session's answer never comes; a close, a cancel or a drop of the error
# tables that comes once the rows are in the table; END LOADING answered
# after the request's time-out; a second load of a table the first one
# holds; a table that holds rows; a CSV load that fails near its end, then
# the corrected file; one load over executions whose second fails; a lost
# load session; exports closed early, refused CSV paths, and export blocks
# without their metadata; DECIMAL values of 15 to 18 digits kept exactly on
# the INSERT and load roads; cancels whose Abort crosses a request's answer.
set(QM_WITH_SERVER ${CMAKE_SOURCE_DIR}/tests/server/with_server.sh)
add_executable(bulkhost_check ${CMAKE_SOURCE_DIR}/tests/hosts/bulkhost.c)
target_include_directories(bulkhost_check PRIVATE ${QM_PUBLIC_INCLUDE_DIR})
target_link_libraries(bulkhost_check PRIVATE quelmarksql pthread)
add_test(NAME hosts.c_bulk_load
  COMMAND ${QM_WITH_SERVER} $<TARGET_FILE:bulkhost_check> x load)
set_tests_properties(hosts.c_bulk_load PROPERTIES TIMEOUT 300 ENVIRONMENT "QM_SERVER_ARGS=--amps 4")
add_test(NAME hosts.c_bulk_cancel
  COMMAND ${QM_WITH_SERVER} $<TARGET_FILE:bulkhost_check> x cancel)
set_tests_properties(hosts.c_bulk_cancel PROPERTIES TIMEOUT 300
  ENVIRONMENT "QM_SERVER_ARGS=--amps 4 --fault rushfill-stall-session=2")
foreach(mode close latecancel droptables)
  add_test(NAME hosts.c_bulk_${mode}
    COMMAND ${QM_WITH_SERVER} $<TARGET_FILE:bulkhost_check> x ${mode})
  set_tests_properties(hosts.c_bulk_${mode} PROPERTIES TIMEOUT 300
    ENVIRONMENT "QM_SERVER_ARGS=--amps 4 --fault rushfill-end-delay=3000")
endforeach()
# The modes that count the server's sessions read its events file.
function(qm_bulk_events_test name mode server_args)
  set(events ${CMAKE_CURRENT_BINARY_DIR}/bulkhost_${name}.events)
  add_test(NAME hosts.c_bulk_${name}
    COMMAND ${QM_WITH_SERVER} $<TARGET_FILE:bulkhost_check> ${CMAKE_CURRENT_BINARY_DIR}/bulkhost_${name} ${mode} ${ARGN})
  set_tests_properties(hosts.c_bulk_${name} PROPERTIES TIMEOUT 300
    ENVIRONMENT "QM_SERVER_ARGS=--amps 4 --events ${events} ${server_args};QM_EVENTS=${events}")
endfunction()
qm_bulk_events_test(endtimeout endtimeout "--fault rushfill-end-delay=3500")
qm_bulk_events_test(concurrent concurrent "--fault rushfill-begin-delay=1000 --fault rushfill-end-delay=3000")
qm_bulk_events_test(dropsession_auto dropsession "--fault rushfill-drop-session=2" AUTO)
foreach(tmode ANSI DEFAULT)
  string(TOLOWER ${tmode} lower)
  qm_bulk_events_test(dropsession_${lower} dropsession "--fault rushfill-drop-session=6" ${tmode})
  qm_bulk_events_test(multiexec_${lower} multiexec "" ${tmode})
endforeach()
qm_bulk_events_test(bareexport bareexport "--fault rushdrain-bare-blocks --fault rushdrain-block-rows=1000")
add_test(NAME hosts.c_bulk_full COMMAND ${QM_WITH_SERVER} $<TARGET_FILE:bulkhost_check> x full)
set_tests_properties(hosts.c_bulk_full PROPERTIES TIMEOUT 300 ENVIRONMENT "QM_SERVER_ARGS=--amps 4")
foreach(mode csvfix export decimals)
  add_test(NAME hosts.c_bulk_${mode}
    COMMAND ${QM_WITH_SERVER} $<TARGET_FILE:bulkhost_check> ${CMAKE_CURRENT_BINARY_DIR}/bulkhost_${mode} ${mode})
  set_tests_properties(hosts.c_bulk_${mode} PROPERTIES TIMEOUT 300
    ENVIRONMENT "QM_SERVER_ARGS=--amps 4 --fault rushdrain-block-rows=1000")
endforeach()
# A cancel whose Abort crosses the answer of a request that ran: the server
# holds such answers (QM_HOLD in the request text) until the Abort comes.
qm_bulk_events_test(crossing crossing "--fault hold-answer=60000")
