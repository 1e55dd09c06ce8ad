# The Node.js host: a Node.js program calling the library's jshw entry points
# through koffi (scripts/setup.sh installs it into tests/hosts/node), against
# the simulated server.
add_test(NAME hosts.node_jshw
  COMMAND ${CMAKE_SOURCE_DIR}/tests/hosts/node/run.sh $<TARGET_FILE:quelmarksql>)
set_tests_properties(hosts.node_jshw PROPERTIES TIMEOUT 300 SKIP_RETURN_CODE 77)
# A session given up by a cancel or request_timeout whose Abort goes
# unanswered (tests/hosts/node/givenup.js): every later call of the family,
# the asynchronous close included, tells that the session is gone (08S01).
add_test(NAME hosts.node_session_given_up
  COMMAND ${CMAKE_SOURCE_DIR}/tests/hosts/node/run.sh $<TARGET_FILE:quelmarksql> givenup.js 1)
set_tests_properties(hosts.node_session_given_up PROPERTIES TIMEOUT 120 SKIP_RETURN_CODE 77 ENVIRONMENT
  "QM_SERVER_ARGS=--fault step-faults=1500 --reconnect-window 0")
