# A request whose line is lost while the peer keeps its reconnect waiting,
# ended by the request's own controls through the generic C family
# (tests/hosts/reconnecthost.c): a cancel and a close from another thread,
# request_timeout, and logon_timeout bounding each of reconnect_count
# attempts. The simulated server drops the request's line, then takes each
# new line and keeps silent at the Reconnect, or sends half its Reassign answer and
# stops. tests/hosts/reconnect_sweep.sh runs these and more peers (one that
# is gone, one that drips its answers) with many trials by hand.
add_executable(reconnecthost ${CMAKE_SOURCE_DIR}/tests/hosts/reconnecthost.c)
target_include_directories(reconnecthost PRIVATE ${QM_PUBLIC_INCLUDE_DIR})
target_link_libraries(reconnecthost PRIVATE quelmarksql pthread)
set(QM_RECONNECT_EVENTS ${CMAKE_CURRENT_BINARY_DIR}/reconnecthost.events)
add_test(NAME hosts.c_reconnect_silent
  COMMAND ${CMAKE_SOURCE_DIR}/tests/server/with_server.sh $<TARGET_FILE:reconnecthost> 1)
set_tests_properties(hosts.c_reconnect_silent PROPERTIES TIMEOUT 120 ENVIRONMENT
  "QM_SERVER_ARGS=--fault drop-before-exec --fault never-answer=4 --events ${QM_RECONNECT_EVENTS};QM_EVENTS=${QM_RECONNECT_EVENTS}")
add_test(NAME hosts.c_reconnect_half_answer
  COMMAND ${CMAKE_SOURCE_DIR}/tests/server/with_server.sh $<TARGET_FILE:reconnecthost> 1 cancel close timeout)
set_tests_properties(hosts.c_reconnect_half_answer PROPERTIES TIMEOUT 120 ENVIRONMENT
  "QM_SERVER_ARGS=--fault drop-before-exec --fault stall-body=2")
# The same enders coming before the line is lost (tests/hosts/endfirsthost.c):
# the line goes silent, the ender comes (the Abort unanswered), then the line
# is reset and every new line is silent; the reconnect ends at once.
add_executable(endfirsthost ${CMAKE_SOURCE_DIR}/tests/hosts/endfirsthost.c)
target_include_directories(endfirsthost PRIVATE ${QM_PUBLIC_INCLUDE_DIR})
target_link_libraries(endfirsthost PRIVATE quelmarksql pthread)
add_test(NAME hosts.c_reconnect_ender_first
  COMMAND ${CMAKE_SOURCE_DIR}/tests/server/with_server.sh $<TARGET_FILE:endfirsthost> 2.5 cancel timeout close)
set_tests_properties(hosts.c_reconnect_ender_first PROPERTIES TIMEOUT 120 ENVIRONMENT
  "QM_SERVER_ARGS=--fault step-faults=2500")
# Waits on a line gone silent while a ping runs or after a request was
# answered (tests/hosts/mutedhost.c): a cancel ends a held ping; a close from
# another thread ends the wait for the cancel parcel of rows that hwCloseRows
# gives up, and for the Abort of a cancelled request, and waits for the
# layer's own close of rows that a cancel gave up to its bound.
add_executable(mutedhost ${CMAKE_SOURCE_DIR}/tests/hosts/mutedhost.c)
target_include_directories(mutedhost PRIVATE ${QM_PUBLIC_INCLUDE_DIR})
target_link_libraries(mutedhost PRIVATE quelmarksql pthread)
add_test(NAME hosts.c_muted_line
  COMMAND ${CMAKE_SOURCE_DIR}/tests/server/with_server.sh $<TARGET_FILE:mutedhost>)
set_tests_properties(hosts.c_muted_line PROPERTIES TIMEOUT 180 ENVIRONMENT
  "QM_SERVER_ARGS=--fault step-faults=10000 --fault slice=300")
# The end of a session told as it happened through the host families
# (tests/hosts/sessionendhost.c): every later call on a session that a cancel
# or request_timeout gave up tells that it is gone (08S01 first); a close
# after closes of rows left to a thread of their own (hwCloseRows while
# another request runs, the layer's close at a cancel) or after a fetch's
# time-out logs the session off through every family's close, and so does a
# close with bulk work open (an uncommitted load, an export a cancel ended),
# the utility sessions too. tests/hosts/sessionend_sweep.sh runs every case
# many times by hand.
add_executable(sessionendhost ${CMAKE_SOURCE_DIR}/tests/hosts/sessionendhost.c)
target_include_directories(sessionendhost PRIVATE ${QM_PUBLIC_INCLUDE_DIR})
target_link_libraries(sessionendhost PRIVATE quelmarksql pthread)
set(QM_SESSIONEND_EVENTS ${CMAKE_CURRENT_BINARY_DIR}/sessionendhost.events)
add_test(NAME hosts.c_session_end
  COMMAND ${CMAKE_SOURCE_DIR}/tests/server/with_server.sh $<TARGET_FILE:sessionendhost>
          give:cancel:jsasync give:timeout:r disc:rows:hw disc:rows:r disc:cancel:js disc:cancel:jsasync
          disc:timeout:hw disc:reconnect:js bulk:load bulk:exportcancel bulk:loadcancel)
set_tests_properties(hosts.c_session_end PROPERTIES TIMEOUT 120 ENVIRONMENT
  "QM_SERVER_ARGS=--fault step-faults=1500 --fault slice=300 --reconnect-window 2 --events ${QM_SESSIONEND_EVENTS};QM_EVENTS=${QM_SESSIONEND_EVENTS}")
# Name lookups against a resolver that never answers, in a mount namespace of
# the test's own (tests/hosts/silent_resolver.sh, tests/hosts/lookuphost.c):
# the connect's, the gateway aliases' and a Kerberos logon's reverse lookups
# end with logon_timeout, a
# reconnect's with the request's cancel, request_timeout, a close from
# another thread and each attempt's logon_timeout.
add_executable(lookuphost ${CMAKE_SOURCE_DIR}/tests/hosts/lookuphost.c)
target_include_directories(lookuphost PRIVATE ${QM_PUBLIC_INCLUDE_DIR})
target_link_libraries(lookuphost PRIVATE quelmarksql pthread)
add_test(NAME hosts.c_lookup_silent_resolver
  COMMAND ${CMAKE_SOURCE_DIR}/tests/hosts/silent_resolver.sh
          ${CMAKE_SOURCE_DIR}/tests/server/with_server.sh $<TARGET_FILE:lookuphost>)
set_tests_properties(hosts.c_lookup_silent_resolver PROPERTIES TIMEOUT 120 SKIP_RETURN_CODE 77 ENVIRONMENT
  "QM_SERVER_ARGS=--fault drop-before-exec --host 127.0.0.2 --set Mechanisms=QM2,KRB5")
if(QM_TSAN AND TARGET quelmarksql_tsan)
  # The close and the cancel reach the reconnect from another thread.
  add_executable(reconnecthost_tsan ${CMAKE_SOURCE_DIR}/tests/hosts/reconnecthost.c)
  target_include_directories(reconnecthost_tsan PRIVATE ${QM_PUBLIC_INCLUDE_DIR})
  target_link_libraries(reconnecthost_tsan PRIVATE quelmarksql_tsan pthread)
  target_compile_options(reconnecthost_tsan PRIVATE -fsanitize=thread -O1 -g)
  target_link_options(reconnecthost_tsan PRIVATE -fsanitize=thread)
  add_test(NAME hosts.c_reconnect_tsan
    COMMAND ${CMAKE_SOURCE_DIR}/tests/server/with_server.sh $<TARGET_FILE:reconnecthost_tsan> 1 cancel close)
  set_tests_properties(hosts.c_reconnect_tsan PROPERTIES TIMEOUT 300 ENVIRONMENT
    "TSAN_OPTIONS=halt_on_error=1 second_deadlock_stack=1 suppressions=${CMAKE_SOURCE_DIR}/tests/hosts/tsan.supp;QM_SERVER_ARGS=--fault drop-before-exec --fault never-answer=4;QM_RECONNECT_SLACK=15")
endif()
