# The peer scripts without their peer: skipped in a partial build, failed
# naming the peer under QM_REQUIRE_PEERS=1 (missing_peer.sh).
add_test(NAME hosts.missing_peer COMMAND ${CMAKE_SOURCE_DIR}/tests/hosts/missing_peer_test.sh ${CMAKE_SOURCE_DIR})
set_tests_properties(hosts.missing_peer PROPERTIES TIMEOUT 60)
