# What a request that commits a load or writes an export file is told when
# something ends it (tests/hosts/endsweep.c, the generic C family): a close
# of the connection from another thread while END LOADING's answer is held,
# for a commit with SELECT 1 and the auto-commit switch whose answer is a
# row (the 596 names the committed load), and while an export's block or
# its answer is held, or the END RUSHDRAIN that the fetch of its end sends
# (the export keeps its outcome and its end, its file whole); a
# cancel of that switch then (its interruption names the load). With a
# load that a failed execution discarded (its notice), a plain row and a
# load waiting: the notice is told by the request that commits the
# transaction, once, and kept by one that leaves it open (COMMIT cancelled
# while the waiting load ends, a COMMIT or ROLLBACK that a refusal kept
# from running); the switch and commit directives in front of a load (of
# the waiting load's text) and a JSON import run it and commit the
# transaction. Several loads waiting beside a plain row: an ender while
# the first END LOADING is held lets the commit go on, one before it
# stops the commit with nothing committed, and a load whose END LOADING
# the database refuses, or whose release's END LOADING it refuses, is
# told discarded beside the commit of the rest. Two loads and a plain row
# rolled back (ROLLBACK, ABORT, the rollback directive), ended while the
# first load's release runs or between two releases: every load released
# is named for the transaction that goes on, none is left half released.
# The ODBC
# side (tests/hosts/odbc/odbcend.c, through unixODBC's driver manager):
# SQLCancel of the switch and of the commit with SELECT 1 at that moment,
# SQLDisconnect from another thread against SQLEndTran and the auto-commit
# attribute. Each judged by the table or the file read afterwards. The
# sweep of every ender over every step of these requests is run by hand
# (commit_sweep.sh).
set(QM_WITH_SERVER ${CMAKE_SOURCE_DIR}/tests/server/with_server.sh)
add_executable(endsweep_check ${CMAKE_SOURCE_DIR}/tests/hosts/endsweep.c)
target_include_directories(endsweep_check PRIVATE ${QM_PUBLIC_INCLUDE_DIR})
target_link_libraries(endsweep_check PRIVATE quelmarksql pthread)
foreach(mode close cancel discard loads)
  set(events ${CMAKE_CURRENT_BINARY_DIR}/endsweep_${mode}.events)
  add_test(NAME hosts.c_end_${mode}
    COMMAND ${QM_WITH_SERVER} $<TARGET_FILE:endsweep_check> ${CMAKE_CURRENT_BINARY_DIR}/endsweep_${mode} check ${mode})
  # (loads: the server refuses the END LOADING of the tables named *_r.)
  set_tests_properties(hosts.c_end_${mode} PROPERTIES TIMEOUT 300
    ENVIRONMENT "QM_SERVER_ARGS=--amps 4 --fault step-faults=3000 --fault rushdrain-block-rows=1000 --fault rushfill-refuse-end --fault rushfill-refuse-end-suffix=_r --events ${events};QM_EVENTS=${events}")
endforeach()
find_path(QM_ODBC_INCLUDE sql.h)
find_library(QM_ODBC_LIBRARY odbc)
find_library(QM_ODBCINST_LIBRARY odbcinst)
if(QM_ODBC_INCLUDE AND QM_ODBC_LIBRARY AND QM_ODBCINST_LIBRARY)
  add_executable(odbcend_check ${CMAKE_SOURCE_DIR}/tests/hosts/odbc/odbcend.c)
  target_include_directories(odbcend_check PRIVATE ${QM_ODBC_INCLUDE})
  find_package(Threads REQUIRED)
  target_link_libraries(odbcend_check PRIVATE ${QM_ODBC_LIBRARY} Threads::Threads)
  add_test(NAME hosts.odbc_end
    COMMAND ${CMAKE_SOURCE_DIR}/tests/hosts/odbc/odbcend.sh $<TARGET_FILE:quelmarksql> $<TARGET_FILE:odbcend_check>)
  set_tests_properties(hosts.odbc_end PROPERTIES TIMEOUT 300)
else()
  # Still a test: skipped in a partial build, failed under QM_REQUIRE_PEERS=1.
  add_test(NAME hosts.odbc_end
    COMMAND ${CMAKE_SOURCE_DIR}/tests/hosts/missing_peer.sh "unixODBC development files (unixodbc-dev, odbcinst)")
  set_tests_properties(hosts.odbc_end PROPERTIES SKIP_RETURN_CODE 77)
endif()
