# What a request is told when its line is lost or its answer never comes,
# judged by the table read back from a second connection
# (tests/hosts/outcomehost.c, the generic C family): batches and CSV imports
# that lose a segment's line before or after it ran, with no reconnection
# (the server rolls an orphaned transaction back at once) and reconnected
# without recovery; a commit whose answer is lost; a reconnect inside a
# transaction, the line dropped before or after a step ran; in ANSI mode
# with auto-commit, a cancel or time-out that crosses the answer of work
# that ran; a transaction the server rolled back while the line was lost,
# across the reconnection. The ODBC side
# (tests/hosts/odbc/odbcoutcome.c, through unixODBC's driver manager):
# SQLEndTran and the auto-commit switch whose commit's answer is lost, an
# auto-commit INSERT whose answer is lost, the reconnect inside a
# transaction, what follows a load discarded by the database's rollback, a
# failed execution or the application's rollback (the commit of what came
# after: SQL_SUCCESS_WITH_INFO with the discard only for a failed
# execution's transaction), and every way of writing a commit or rollback
# (SQLEndTran, the auto-commit switch, texts, the disconnect) with loads
# waiting and without.
set(QM_WITH_SERVER ${CMAKE_SOURCE_DIR}/tests/server/with_server.sh)
add_executable(outcomehost_check ${CMAKE_SOURCE_DIR}/tests/hosts/outcomehost.c)
target_include_directories(outcomehost_check PRIVATE ${QM_PUBLIC_INCLUDE_DIR})
target_link_libraries(outcomehost_check PRIVATE quelmarksql pthread)
function(qm_outcome_test name mode server_args)
  add_test(NAME hosts.c_outcome_${name}
    COMMAND ${QM_WITH_SERVER} $<TARGET_FILE:outcomehost_check> ${CMAKE_CURRENT_BINARY_DIR}/outcomehost_${name} ${mode})
  set_tests_properties(hosts.c_outcome_${name} PROPERTIES TIMEOUT 300 ENVIRONMENT "QM_SERVER_ARGS=${server_args}")
endfunction()
foreach(when before after)
  qm_outcome_test(lost_${when} lost "--reconnect-window 0 --fault drop-${when}-exec=2")
  qm_outcome_test(tx_${when} tx "--fault rnp --fault drop-${when}-exec")
endforeach()
qm_outcome_test(notice notice "--fault drop-after-exec=2")
# The server rolls a lost session's transaction back at once; the client
# reconnects with the recoverable network protocol.
foreach(when before after)
  qm_outcome_test(txlost_${when} txlost "--fault rnp --reconnect-window 0 --fault drop-${when}-exec")
endforeach()
set(QM_OUTCOME_EVENTS ${CMAKE_CURRENT_BINARY_DIR}/outcomehost_held.events)
qm_outcome_test(held held "--fault hold-answer=60000 --events ${QM_OUTCOME_EVENTS}")
set_property(TEST hosts.c_outcome_held APPEND PROPERTY ENVIRONMENT "QM_EVENTS=${QM_OUTCOME_EVENTS}")
qm_outcome_test(tx_cut tx "--fault rnp --fault drop-after-exec --fault cut-answer=60")
find_path(QM_ODBC_INCLUDE sql.h)
find_library(QM_ODBC_LIBRARY odbc)
find_library(QM_ODBCINST_LIBRARY odbcinst)
if(QM_ODBC_INCLUDE AND QM_ODBC_LIBRARY AND QM_ODBCINST_LIBRARY)
  add_executable(odbcoutcome_check ${CMAKE_SOURCE_DIR}/tests/hosts/odbc/odbcoutcome.c)
  target_include_directories(odbcoutcome_check PRIVATE ${QM_ODBC_INCLUDE})
  target_link_libraries(odbcoutcome_check PRIVATE ${QM_ODBC_LIBRARY})
  add_test(NAME hosts.odbc_outcome
    COMMAND ${CMAKE_SOURCE_DIR}/tests/hosts/odbc/odbcoutcome.sh $<TARGET_FILE:quelmarksql> $<TARGET_FILE:odbcoutcome_check>)
  set_tests_properties(hosts.odbc_outcome PROPERTIES TIMEOUT 300)
  # Every answer of a request that committed with a discard notice against
  # the same request without it: by hand (tests/hosts/odbc/answers_sweep.sh).
  add_executable(odbcanswers_check ${CMAKE_SOURCE_DIR}/tests/hosts/odbc/odbcanswers.c)
  target_include_directories(odbcanswers_check PRIVATE ${QM_ODBC_INCLUDE})
  target_link_libraries(odbcanswers_check PRIVATE ${QM_ODBC_LIBRARY})
else()
  # Still a test: skipped in a partial build, failed under QM_REQUIRE_PEERS=1.
  add_test(NAME hosts.odbc_outcome
    COMMAND ${CMAKE_SOURCE_DIR}/tests/hosts/missing_peer.sh "unixODBC development files (unixodbc-dev, odbcinst)")
  set_tests_properties(hosts.odbc_outcome PROPERTIES SKIP_RETURN_CODE 77)
endif()
