# The Node.js host: a Node.js program calling the library's jshw entry points
# through koffi (scripts/setup.sh installs it into tests/hosts/node), against
# the simulated server.
add_test(NAME hosts.node_jshw
  COMMAND ${CMAKE_SOURCE_DIR}/tests/hosts/node/run.sh $<TARGET_FILE:quelmarksql>)
set_tests_properties(hosts.node_jshw PROPERTIES TIMEOUT 300 SKIP_RETURN_CODE 77)
