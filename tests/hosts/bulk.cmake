# A C host of the generic family running bulk loads and exports against the
# simulated server: a load; a load ended by hwCancelRequest while a load
# session's answer never comes; a close or a cancel that comes once the rows
# are in the table; a table that holds rows; a CSV load that fails near its
# end, then the corrected file; exports closed early and refused CSV paths;
# DECIMAL values of 15 to 18 digits kept exactly on the INSERT and load roads.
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
foreach(mode close latecancel)
  add_test(NAME hosts.c_bulk_${mode}
    COMMAND ${QM_WITH_SERVER} $<TARGET_FILE:bulkhost_check> x ${mode})
  set_tests_properties(hosts.c_bulk_${mode} PROPERTIES TIMEOUT 300
    ENVIRONMENT "QM_SERVER_ARGS=--amps 4 --fault rushfill-end-delay=3000")
endforeach()
add_test(NAME hosts.c_bulk_full COMMAND ${QM_WITH_SERVER} $<TARGET_FILE:bulkhost_check> x full)
set_tests_properties(hosts.c_bulk_full PROPERTIES TIMEOUT 300 ENVIRONMENT "QM_SERVER_ARGS=--amps 4")
foreach(mode csvfix export decimals)
  add_test(NAME hosts.c_bulk_${mode}
    COMMAND ${QM_WITH_SERVER} $<TARGET_FILE:bulkhost_check> ${CMAKE_CURRENT_BINARY_DIR}/bulkhost_${mode} ${mode})
  set_tests_properties(hosts.c_bulk_${mode} PROPERTIES TIMEOUT 300
    ENVIRONMENT "QM_SERVER_ARGS=--amps 4 --fault rushdrain-block-rows=1000")
endforeach()
