# The ODBC driver under unixODBC's driver manager and installer (Debian
# unixodbc, unixodbc-dev, odbcinst): a C program linked against libodbc and
# libodbcinst, isql/iusql and odbcinst, against the simulated server; and an
# application session through pyodbc (Debian python3-pyodbc) on the same
# driver manager.
find_path(QM_ODBC_INCLUDE sql.h)
find_library(QM_ODBC_LIBRARY odbc)
find_library(QM_ODBCINST_LIBRARY odbcinst)
if(QM_ODBC_INCLUDE AND QM_ODBC_LIBRARY AND QM_ODBCINST_LIBRARY)
  add_executable(odbcdm_check ${CMAKE_SOURCE_DIR}/tests/hosts/odbc/odbcdm.c)
  target_include_directories(odbcdm_check PRIVATE ${QM_ODBC_INCLUDE})
  target_link_libraries(odbcdm_check PRIVATE ${QM_ODBC_LIBRARY} ${QM_ODBCINST_LIBRARY})
  add_executable(odbcstmt_check ${CMAKE_SOURCE_DIR}/tests/hosts/odbc/odbcstmt.c)
  target_include_directories(odbcstmt_check PRIVATE ${QM_ODBC_INCLUDE})
  find_package(Threads REQUIRED)
  target_link_libraries(odbcstmt_check PRIVATE ${QM_ODBC_LIBRARY} Threads::Threads ${CMAKE_DL_LIBS})
  add_test(NAME hosts.odbc_driver_manager
    COMMAND ${CMAKE_SOURCE_DIR}/tests/server/with_server.sh
            ${CMAKE_SOURCE_DIR}/tests/hosts/odbc/odbcdm.sh $<TARGET_FILE:quelmarksql> $<TARGET_FILE:odbcdm_check> $<TARGET_FILE:odbcstmt_check>)
  set_tests_properties(hosts.odbc_driver_manager PROPERTIES TIMEOUT 300 SKIP_RETURN_CODE 77)
  # What calls answer against what they did (and pyodbc's view of the same).
  add_executable(odbceffects_check ${CMAKE_SOURCE_DIR}/tests/hosts/odbc/odbceffects.c)
  target_include_directories(odbceffects_check PRIVATE ${QM_ODBC_INCLUDE})
  target_link_libraries(odbceffects_check PRIVATE ${QM_ODBC_LIBRARY} Threads::Threads ${CMAKE_DL_LIBS})
  add_test(NAME hosts.odbc_effects
    COMMAND ${CMAKE_SOURCE_DIR}/tests/hosts/odbc/odbceffects.sh $<TARGET_FILE:quelmarksql> $<TARGET_FILE:odbceffects_check>)
  set_tests_properties(hosts.odbc_effects PROPERTIES TIMEOUT 300 SKIP_RETURN_CODE 77
                       ENVIRONMENT "QM_SYSTEM_PYTHON=${QM_SYSTEM_PYTHON}")
  # Bulk work whose own sessions keep it waiting, ended by SQLCancel from
  # another thread; the sweep of every wait and peer is run by hand
  # (tests/hosts/bulkwait_sweep.sh).
  add_executable(odbcbulkwait_check ${CMAKE_SOURCE_DIR}/tests/hosts/odbc/odbcbulkwait.c)
  target_include_directories(odbcbulkwait_check PRIVATE ${QM_ODBC_INCLUDE})
  target_link_libraries(odbcbulkwait_check PRIVATE ${QM_ODBC_LIBRARY} Threads::Threads)
  add_test(NAME hosts.odbc_bulk_waits
    COMMAND ${CMAKE_SOURCE_DIR}/tests/hosts/odbc/odbcbulkwait.sh $<TARGET_FILE:quelmarksql> $<TARGET_FILE:odbcbulkwait_check>)
  set_tests_properties(hosts.odbc_bulk_waits PROPERTIES TIMEOUT 180 SKIP_RETURN_CODE 77 ENVIRONMENT QM_BULKWAIT_SLACK=10)
  # Bulk exports with bound parameters, and prepared exports and loads
  # (SQLPrepare runs nothing; SQLExecute runs the bulk request), also
  # through pyodbc.
  add_executable(odbcbulkprep_check ${CMAKE_SOURCE_DIR}/tests/hosts/odbc/odbcbulkprep.c)
  target_include_directories(odbcbulkprep_check PRIVATE ${QM_ODBC_INCLUDE})
  target_link_libraries(odbcbulkprep_check PRIVATE ${QM_ODBC_LIBRARY} Threads::Threads)
  add_test(NAME hosts.odbc_bulk_prepare
    COMMAND ${CMAKE_SOURCE_DIR}/tests/hosts/odbc/odbcbulkprep.sh $<TARGET_FILE:quelmarksql> $<TARGET_FILE:odbcbulkprep_check>)
  set_tests_properties(hosts.odbc_bulk_prepare PROPERTIES TIMEOUT 180 SKIP_RETURN_CODE 77
                       ENVIRONMENT "QM_SYSTEM_PYTHON=${QM_SYSTEM_PYTHON}")
  # SQLCancel while an execution still reads its parameters ends it.
  add_executable(odbcprepcancel_check ${CMAKE_SOURCE_DIR}/tests/hosts/odbc/odbcprepcancel.c)
  target_include_directories(odbcprepcancel_check PRIVATE ${QM_ODBC_INCLUDE})
  target_link_libraries(odbcprepcancel_check PRIVATE ${QM_ODBC_LIBRARY} Threads::Threads)
  add_test(NAME hosts.odbc_prep_cancel
    COMMAND ${CMAKE_SOURCE_DIR}/tests/hosts/odbc/odbcprepcancel.sh $<TARGET_FILE:quelmarksql> $<TARGET_FILE:odbcprepcancel_check>)
  set_tests_properties(hosts.odbc_prep_cancel PROPERTIES TIMEOUT 120 SKIP_RETURN_CODE 77)
  # SQLCancel and the query time-out of a statement whose fetch waits for its
  # Continue answer end that fetch alone: the other statement's open result,
  # the open transaction and later calls work on.
  add_executable(odbcfetchcancel_check ${CMAKE_SOURCE_DIR}/tests/hosts/odbc/odbcfetchcancel.c)
  target_include_directories(odbcfetchcancel_check PRIVATE ${QM_ODBC_INCLUDE})
  target_link_libraries(odbcfetchcancel_check PRIVATE ${QM_ODBC_LIBRARY} Threads::Threads)
  add_test(NAME hosts.odbc_fetch_cancel
    COMMAND ${CMAKE_SOURCE_DIR}/tests/hosts/odbc/odbcfetchcancel.sh $<TARGET_FILE:quelmarksql> $<TARGET_FILE:odbcfetchcancel_check>)
  set_tests_properties(hosts.odbc_fetch_cancel PROPERTIES TIMEOUT 120 SKIP_RETURN_CODE 77)
  # The same fetch and prepare with the answer sent part way (its header
  # and half its body), the rest after the ender: the rest is read, then
  # the Abort goes out, and the session and its transaction live on.
  add_test(NAME hosts.odbc_fetch_cancel_part
    COMMAND ${CMAKE_SOURCE_DIR}/tests/hosts/odbc/odbcfetchcancel.sh $<TARGET_FILE:quelmarksql> $<TARGET_FILE:odbcfetchcancel_check> fetch prepare)
  set_tests_properties(hosts.odbc_fetch_cancel_part PROPERTIES TIMEOUT 120 SKIP_RETURN_CODE 77
    ENVIRONMENT "QM_ODBCFC_HOLD=hold-body::1500")
  # An answer whose rest cannot come within the Abort's bound after
  # SQLCancel or the time-out met it: the session is given up, and the
  # call names its ender first, then the lost connection and transaction.
  add_test(NAME hosts.odbc_fetch_giveup
    COMMAND ${CMAKE_SOURCE_DIR}/tests/hosts/odbc/odbcfetchcancel.sh $<TARGET_FILE:quelmarksql> $<TARGET_FILE:odbcfetchcancel_check> giveup)
  set_tests_properties(hosts.odbc_fetch_giveup PROPERTIES TIMEOUT 120 SKIP_RETURN_CODE 77)
  # Calls of a statement's open result that wait for the connection's turn
  # behind another statement's request end at their SQLCancel and time-out.
  add_executable(odbcturnwait_check ${CMAKE_SOURCE_DIR}/tests/hosts/odbc/odbcturnwait.c)
  target_include_directories(odbcturnwait_check PRIVATE ${QM_ODBC_INCLUDE})
  target_link_libraries(odbcturnwait_check PRIVATE ${QM_ODBC_LIBRARY} Threads::Threads ${CMAKE_DL_LIBS})
  add_test(NAME hosts.odbc_turn_wait
    COMMAND ${CMAKE_SOURCE_DIR}/tests/hosts/odbc/odbcturnwait.sh $<TARGET_FILE:quelmarksql> $<TARGET_FILE:odbcturnwait_check>)
  set_tests_properties(hosts.odbc_turn_wait PROPERTIES TIMEOUT 120 SKIP_RETURN_CODE 77)
  # The end of a connection's session told as it happened: SQLDisconnect and
  # SQLFreeHandle of the connection after closes left to a thread of their
  # own log the session off (its lock released, its transaction rolled back),
  # or say that it was given up; after SQLCancel or request_timeout gave the
  # session up, every later call answers 08S01 first. Through the driver
  # manager and with the driver called directly; the sweep of every case is
  # run by hand (tests/hosts/odbc/sessionend_sweep.sh).
  add_executable(odbcsessionend_check ${CMAKE_SOURCE_DIR}/tests/hosts/odbc/odbcsessionend.c)
  target_include_directories(odbcsessionend_check PRIVATE ${QM_ODBC_INCLUDE})
  target_link_libraries(odbcsessionend_check PRIVATE ${QM_ODBC_LIBRARY} Threads::Threads ${CMAKE_DL_LIBS})
  add_test(NAME hosts.odbc_session_end
    COMMAND ${CMAKE_SOURCE_DIR}/tests/hosts/odbc/odbcsessionend.sh $<TARGET_FILE:quelmarksql> $<TARGET_FILE:odbcsessionend_check>
            dm disc:1:cursor:ansi:held:disc disc:2:free:quel:run:disc disc:1:cursor:quel:lost:disc
            give:cancel:mute:ansi give:timeout:mute:quel)
  add_test(NAME hosts.odbc_session_end_direct
    COMMAND ${CMAKE_SOURCE_DIR}/tests/hosts/odbc/odbcsessionend.sh $<TARGET_FILE:quelmarksql> $<TARGET_FILE:odbcsessionend_check>
            direct disc:2:cursor:ansi:held:free disc:1:free:ansion:end:disc give:cancel2:mute:quel)
  set_tests_properties(hosts.odbc_session_end hosts.odbc_session_end_direct PROPERTIES TIMEOUT 120 SKIP_RETURN_CODE 77)
  # Bad and unusual arguments against what the application ends up with.
  add_executable(odbcargs_check ${CMAKE_SOURCE_DIR}/tests/hosts/odbc/odbcargs.c)
  target_include_directories(odbcargs_check PRIVATE ${QM_ODBC_INCLUDE})
  target_link_libraries(odbcargs_check PRIVATE ${QM_ODBC_LIBRARY} m ${CMAKE_DL_LIBS})
  add_test(NAME hosts.odbc_arguments
    COMMAND ${CMAKE_SOURCE_DIR}/tests/hosts/odbc/odbcargs.sh $<TARGET_FILE:quelmarksql> $<TARGET_FILE:odbcargs_check>)
  set_tests_properties(hosts.odbc_arguments PROPERTIES TIMEOUT 300 SKIP_RETURN_CODE 77)
  # What a connection owns goes with it: children in every state, freed by
  # SQLDisconnect and by the free of their parent (judged by descriptors).
  add_executable(odbclife_check ${CMAKE_SOURCE_DIR}/tests/hosts/odbc/odbclife.c)
  target_include_directories(odbclife_check PRIVATE ${QM_ODBC_INCLUDE})
  target_link_libraries(odbclife_check PRIVATE ${QM_ODBC_LIBRARY} Threads::Threads ${CMAKE_DL_LIBS})
  add_test(NAME hosts.odbc_life
    COMMAND ${CMAKE_SOURCE_DIR}/tests/hosts/odbc/odbclife.sh $<TARGET_FILE:quelmarksql> $<TARGET_FILE:odbclife_check>)
  set_tests_properties(hosts.odbc_life PROPERTIES TIMEOUT 300 SKIP_RETURN_CODE 77)
  # Values sent as their SQL types and read back by a second connection
  # (the sweep of every conversion is run by hand: hw_value_sweep.sh).
  add_executable(odbcvalues_check ${CMAKE_SOURCE_DIR}/tests/hosts/odbc/odbcvalues.c)
  target_include_directories(odbcvalues_check PRIVATE ${QM_ODBC_INCLUDE})
  target_link_libraries(odbcvalues_check PRIVATE ${QM_ODBC_LIBRARY} m ${CMAKE_DL_LIBS})
  add_test(NAME hosts.odbc_values
    COMMAND ${CMAKE_SOURCE_DIR}/tests/hosts/odbc/odbcvalues.sh $<TARGET_FILE:quelmarksql> $<TARGET_FILE:odbcvalues_check> ci)
  set_tests_properties(hosts.odbc_values PROPERTIES TIMEOUT 300 SKIP_RETURN_CODE 77)
else()
  # Still a test: skipped in a partial build, failed under QM_REQUIRE_PEERS=1.
  message(STATUS "unixODBC not found: the ODBC driver-manager test only reports it missing")
  add_test(NAME hosts.odbc_driver_manager
    COMMAND ${CMAKE_SOURCE_DIR}/tests/hosts/missing_peer.sh "unixODBC development files (unixodbc-dev, odbcinst)")
  set_tests_properties(hosts.odbc_driver_manager PROPERTIES SKIP_RETURN_CODE 77)
  add_test(NAME hosts.odbc_effects
    COMMAND ${CMAKE_SOURCE_DIR}/tests/hosts/missing_peer.sh "unixODBC development files (unixodbc-dev)")
  set_tests_properties(hosts.odbc_effects PROPERTIES SKIP_RETURN_CODE 77)
  add_test(NAME hosts.odbc_arguments
    COMMAND ${CMAKE_SOURCE_DIR}/tests/hosts/missing_peer.sh "unixODBC development files (unixodbc-dev)")
  set_tests_properties(hosts.odbc_arguments PROPERTIES SKIP_RETURN_CODE 77)
  add_test(NAME hosts.odbc_life
    COMMAND ${CMAKE_SOURCE_DIR}/tests/hosts/missing_peer.sh "unixODBC development files (unixodbc-dev)")
  set_tests_properties(hosts.odbc_life PROPERTIES SKIP_RETURN_CODE 77)
  add_test(NAME hosts.odbc_values
    COMMAND ${CMAKE_SOURCE_DIR}/tests/hosts/missing_peer.sh "unixODBC development files (unixodbc-dev)")
  set_tests_properties(hosts.odbc_values PROPERTIES SKIP_RETURN_CODE 77)
  add_test(NAME hosts.odbc_bulk_waits
    COMMAND ${CMAKE_SOURCE_DIR}/tests/hosts/missing_peer.sh "unixODBC development files (unixodbc-dev)")
  set_tests_properties(hosts.odbc_bulk_waits PROPERTIES SKIP_RETURN_CODE 77)
  add_test(NAME hosts.odbc_bulk_prepare
    COMMAND ${CMAKE_SOURCE_DIR}/tests/hosts/missing_peer.sh "unixODBC development files (unixodbc-dev)")
  set_tests_properties(hosts.odbc_bulk_prepare PROPERTIES SKIP_RETURN_CODE 77)
  add_test(NAME hosts.odbc_session_end
    COMMAND ${CMAKE_SOURCE_DIR}/tests/hosts/missing_peer.sh "unixODBC development files (unixodbc-dev)")
  set_tests_properties(hosts.odbc_session_end PROPERTIES SKIP_RETURN_CODE 77)
endif()

# pyodbc needs no headers: the session is registered whatever was found, and
# skips (77) in a partial build without pyodbc but fails when
# QM_REQUIRE_PEERS=1.
add_test(NAME hosts.odbc_pyodbc
  COMMAND ${CMAKE_SOURCE_DIR}/tests/server/with_server.sh
          ${QM_SYSTEM_PYTHON} ${CMAKE_SOURCE_DIR}/tests/hosts/odbc/pyodbc_session.py $<TARGET_FILE:quelmarksql>)
set_tests_properties(hosts.odbc_pyodbc PROPERTIES TIMEOUT 300 SKIP_RETURN_CODE 77)
