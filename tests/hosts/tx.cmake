# A C host of the generic family (tests/hosts/txhost.c): a bulk load and a
# plain INSERT wait in one transaction, then the database ends it through a
# request's failure, a deadlock, an aborted transaction, the cancel of a
# running request or the refusal of a prepare (the application's, or the
# driver's for a second load), in QUEL and ANSI mode: the load is rolled
# back with the transaction and every answer says so; a failure whose
# transaction goes on leaves both to the commit. A batch and a CSV import
# whose middle segment meets a deadlock in ANSI mode: none of their rows is
# in, and they say so. A release of such a load that fails says that its
# rows may be in. A reconnection that finds the transaction rolled back
# (also under a prepare) takes the load along.
set(QM_WITH_SERVER ${CMAKE_SOURCE_DIR}/tests/server/with_server.sh)
add_executable(txhost_check ${CMAKE_SOURCE_DIR}/tests/hosts/txhost.c)
target_include_directories(txhost_check PRIVATE ${QM_PUBLIC_INCLUDE_DIR})
target_link_libraries(txhost_check PRIVATE quelmarksql pthread)
set(events ${CMAKE_CURRENT_BINARY_DIR}/txhost_ends.events)
add_test(NAME hosts.c_tx_ends COMMAND ${QM_WITH_SERVER} $<TARGET_FILE:txhost_check> x ends)
set_tests_properties(hosts.c_tx_ends PROPERTIES TIMEOUT 300
  ENVIRONMENT "QM_SERVER_ARGS=--amps 4 --events ${events};QM_EVENTS=${events}")
add_test(NAME hosts.c_tx_batch
  COMMAND ${QM_WITH_SERVER} $<TARGET_FILE:txhost_check> ${CMAKE_CURRENT_BINARY_DIR}/txhost_batch batch)
set_tests_properties(hosts.c_tx_batch PROPERTIES TIMEOUT 300)
add_test(NAME hosts.c_tx_release COMMAND ${QM_WITH_SERVER} $<TARGET_FILE:txhost_check> x release)
set_tests_properties(hosts.c_tx_release PROPERTIES TIMEOUT 300
  ENVIRONMENT "QM_SERVER_ARGS=--amps 4 --fault rushfill-refuse-end")
add_test(NAME hosts.c_tx_reconnect COMMAND ${QM_WITH_SERVER} $<TARGET_FILE:txhost_check> x reconnect)
set_tests_properties(hosts.c_tx_reconnect PROPERTIES TIMEOUT 300
  ENVIRONMENT "QM_SERVER_ARGS=--amps 4 --fault rnp --reconnect-window 0 --fault drop-after-exec")
