# A cancel or request_timeout that meets the end of a transaction
# (tests/hosts/txcancelhost.c, the generic C family): the application's
# ROLLBACK, ABORT or rollback directive whose answer crosses the Abort is
# told as done, as a commit's is; a failure that rolls the transaction back
# (a deadlock) crossing the Abort is told as the rollback it was; two
# connections' fetches cancelled at once each end alone, and both sessions
# and the open transaction live on. The sweep of every case, ender and
# moment is tests/hosts/txcancel_sweep.sh.
add_executable(txcancelhost ${CMAKE_SOURCE_DIR}/tests/hosts/txcancelhost.c)
target_include_directories(txcancelhost PRIVATE ${QM_PUBLIC_INCLUDE_DIR})
target_link_libraries(txcancelhost PRIVATE quelmarksql pthread)
add_test(NAME hosts.c_tx_cancel
  COMMAND ${CMAKE_SOURCE_DIR}/tests/server/with_server.sh $<TARGET_FILE:txcancelhost> rollback:cancel
  rollbacktext:cancel aborttext:timeout deadlock:cancel pair:cancel)
set_tests_properties(hosts.c_tx_cancel PROPERTIES TIMEOUT 120
  ENVIRONMENT "QM_SERVER_ARGS=--fault step-faults=10000 --fault slice=300 --reconnect-window 1 --events ${CMAKE_CURRENT_BINARY_DIR}/txcancel.events;QM_EVENTS=${CMAKE_CURRENT_BINARY_DIR}/txcancel.events")
