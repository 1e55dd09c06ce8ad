# A C host of the generic family running a bulk load, and a bulk load ended
# by hwCancelRequest while a load session's answer never comes, against the
# simulated server.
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
