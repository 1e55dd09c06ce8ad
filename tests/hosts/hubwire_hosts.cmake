# Host programs that drive the built library through its exported entry
# points against the simulated server. The R and Rust hosts exit 77 (skipped)
# when their language is missing in a partial build, or fail under
# QM_REQUIRE_PEERS=1 (missing_peer.sh).
set(QM_WITH_SERVER ${CMAKE_SOURCE_DIR}/tests/server/with_server.sh)

add_test(NAME hosts.python_hw
  COMMAND ${QM_WITH_SERVER} ${QM_SYSTEM_PYTHON} ${CMAKE_SOURCE_DIR}/tests/hosts/hwhost.py $<TARGET_FILE:quelmarksql>)
set_tests_properties(hosts.python_hw PROPERTIES TIMEOUT 300)

# The waits and the files of a connect, and whole log lines from threads
# logging at once (the sweeps of the same run by hand:
# tests/hosts/connect_sweep.sh).
foreach(part steps files log)
  add_test(NAME hosts.python_connect_${part}
    COMMAND ${QM_WITH_SERVER} ${QM_SYSTEM_PYTHON} ${CMAKE_SOURCE_DIR}/tests/hosts/connhost.py $<TARGET_FILE:quelmarksql> ${part})
  set_tests_properties(hosts.python_connect_${part} PROPERTIES TIMEOUT 300)
endforeach()

add_test(NAME hosts.r_rhw
  COMMAND ${QM_WITH_SERVER} ${CMAKE_SOURCE_DIR}/tests/hosts/rhost.sh $<TARGET_FILE:quelmarksql>)
set_tests_properties(hosts.r_rhw PROPERTIES TIMEOUT 300 SKIP_RETURN_CODE 77)

# R calls ended while they wait (tests/hosts/rfetchcancel.R): a fetch whose
# Continue answer the server holds, ended by request_timeout, by
# hwCancelRequest and by hwCloseConnection on its connection's handle from
# a second thread (rsecondthread.c: what an R package's compiled code
# does); the fetch answers its ender's error with no rows (count 0, no
# block), and after a time-out or a cancel the session and its transaction
# go on. The sweep of the same with more trials and the dripped request:
# tests/hosts/exchange_cancel_sweep.sh (case r).
add_library(rsecondthread MODULE ${CMAKE_SOURCE_DIR}/tests/hosts/rsecondthread.c)
set_target_properties(rsecondthread PROPERTIES PREFIX "")
target_include_directories(rsecondthread PRIVATE ${QM_PUBLIC_INCLUDE_DIR})
target_link_libraries(rsecondthread PRIVATE quelmarksql pthread)
add_test(NAME hosts.r_fetch_ends
  COMMAND ${QM_WITH_SERVER} ${CMAKE_SOURCE_DIR}/tests/hosts/rhost.sh $<TARGET_FILE:quelmarksql>
  rfetchcancel.R 1 $<TARGET_FILE:rsecondthread> fetch:timeout fetch:cancel fetch:close)
set_tests_properties(hosts.r_fetch_ends PROPERTIES TIMEOUT 120 SKIP_RETURN_CODE 77
  ENVIRONMENT "QM_XC_HOLD=2;QM_SERVER_ARGS=--fault step-faults=2000 --fault slice=300 --reconnect-window 1")

add_test(NAME hosts.rust_rusthw
  COMMAND ${QM_WITH_SERVER} ${CMAKE_SOURCE_DIR}/tests/hosts/rusthost.sh $<TARGET_FILE:quelmarksql>)
set_tests_properties(hosts.rust_rusthw PROPERTIES TIMEOUT 300 SKIP_RETURN_CODE 77)

if(TARGET hw_example OR EXISTS ${CMAKE_SOURCE_DIR}/examples/hw_example.c)
  add_test(NAME example.hw_example
    COMMAND ${CMAKE_SOURCE_DIR}/tests/hosts/example_check.sh $<TARGET_FILE:hw_example>)
  set_tests_properties(example.hw_example PROPERTIES TIMEOUT 300)
endif()
