# Races around cancel and close as a multi-threaded host meets them
# (tests/hosts/racehost.c): sweeps of a cancel over a result being read, and
# 8 threads reading results while a canceller and a closer strike at random,
# on the generic C family and on the ODBC driver's entry points called
# directly, against the simulated server. A fixed, short run per test; the
# same program runs for a minute as `racehost 60` by hand.
#
# hosts.c_shared_handles runs the cases of one handle used by two threads
# (a close, another request or a disconnect from a second thread while a
# result is read; two readers of one rows handle), QM_RACEHOST_TRIALS trials
# each; `racehost 0 both shared 10000` runs them longer by hand. Among them:
# SQLPrepare from another thread while a statement's result is read, and
# hwResultMetaData beside a reader of the rows.
#
# Its ODBC connection, descriptor, environment and connect cases take a
# share of those trials; the connects over TCP and TLS count the server's
# sessions in its events file (QM_EVENTS, one per test), none of which may
# stay open.
#
# The shared cases also read the diagnostics of each kind of handle, with
# every diagnostics call, beside calls that post and clear them (1 s a
# handle; `racehost SECONDS odbc diag` by hand), and make every statement
# and descriptor call beside a request that keeps the statement past the
# bound of the wait for its turn. hosts.c_refusals runs every connection
# call beside a connect that a server answering logons late (--fault
# delay-handshake) keeps past that bound: each refused call reads its own
# refusal, and the holder's call its own records.
#
# hosts.c_races runs it on the library as shipped. With QM_TSAN,
# hosts.c_races_tsan runs it on a ThreadSanitizer build of the library itself
# (the TSan core's objects linked as the shared library), so that a race
# anywhere in the library, not only in code a test program links, ends the
# run with TSan's report. Suppressions (tests/hosts/tsan.supp) are only for
# reports outside the project's code, each with its reason.
set(QM_RACEHOST_SECONDS 3 CACHE STRING "Seconds each family's hunt runs in the race tests")
set(QM_RACEHOST_TRIALS 100 CACHE STRING "Trials of each shared-handle case in the race tests")

function(qm_add_racehost name library)
  add_executable(${name} ${CMAKE_SOURCE_DIR}/tests/hosts/racehost.c)
  target_include_directories(${name} PRIVATE ${QM_PUBLIC_INCLUDE_DIR})
  if(QM_ODBC_INCLUDE)
    target_include_directories(${name} PRIVATE ${QM_ODBC_INCLUDE})
  else()
    target_compile_definitions(${name} PRIVATE RACEHOST_NO_ODBC)
  endif()
  find_package(Threads REQUIRED)
  target_link_libraries(${name} PRIVATE ${library} Threads::Threads)
endfunction()

qm_add_racehost(racehost quelmarksql)
add_test(NAME hosts.c_races
  COMMAND ${CMAKE_SOURCE_DIR}/tests/server/with_server.sh $<TARGET_FILE:racehost> ${QM_RACEHOST_SECONDS})
set_tests_properties(hosts.c_races PROPERTIES TIMEOUT 300)
add_test(NAME hosts.c_shared_handles
  COMMAND ${CMAKE_SOURCE_DIR}/tests/server/with_server.sh $<TARGET_FILE:racehost> 0 both shared ${QM_RACEHOST_TRIALS})
set_tests_properties(hosts.c_shared_handles PROPERTIES TIMEOUT 300 ENVIRONMENT
  "QM_SERVER_ARGS=--events ${CMAKE_CURRENT_BINARY_DIR}/racehost_shared.events;QM_EVENTS=${CMAKE_CURRENT_BINARY_DIR}/racehost_shared.events")
add_test(NAME hosts.c_refusals
  COMMAND ${CMAKE_SOURCE_DIR}/tests/server/with_server.sh $<TARGET_FILE:racehost> 0 odbc refusals)
set_tests_properties(hosts.c_refusals PROPERTIES TIMEOUT 120 ENVIRONMENT "QM_SERVER_ARGS=--fault delay-handshake=7000")

if(QM_TSAN AND TARGET qmcore_tsan)
  # The library from the TSan core, exporting what the shipped one exports.
  add_library(quelmarksql_tsan SHARED $<TARGET_OBJECTS:qmcore_tsan>)
  target_link_libraries(quelmarksql_tsan PRIVATE qmcore_tsan)
  set_target_properties(quelmarksql_tsan PROPERTIES LINK_DEPENDS ${CMAKE_SOURCE_DIR}/src/exports.map)
  target_link_options(quelmarksql_tsan PRIVATE
    -Wl,--version-script=${CMAKE_SOURCE_DIR}/src/exports.map -Wl,-Bsymbolic-functions -Wl,-z,nodelete)
  qm_add_racehost(racehost_tsan quelmarksql_tsan)
  target_compile_options(racehost_tsan PRIVATE -fsanitize=thread -O1 -g)
  target_link_options(racehost_tsan PRIVATE -fsanitize=thread)
  add_test(NAME hosts.c_races_tsan
    COMMAND ${CMAKE_SOURCE_DIR}/tests/server/with_server.sh $<TARGET_FILE:racehost_tsan> ${QM_RACEHOST_SECONDS})
  set_tests_properties(hosts.c_races_tsan PROPERTIES TIMEOUT 600 ENVIRONMENT
    "TSAN_OPTIONS=halt_on_error=1 second_deadlock_stack=1 suppressions=${CMAKE_SOURCE_DIR}/tests/hosts/tsan.supp")
  add_test(NAME hosts.c_shared_handles_tsan
    COMMAND ${CMAKE_SOURCE_DIR}/tests/server/with_server.sh $<TARGET_FILE:racehost_tsan> 0 both shared
            ${QM_RACEHOST_TRIALS})
  set_tests_properties(hosts.c_shared_handles_tsan PROPERTIES TIMEOUT 600 ENVIRONMENT
    "TSAN_OPTIONS=halt_on_error=1 second_deadlock_stack=1 suppressions=${CMAKE_SOURCE_DIR}/tests/hosts/tsan.supp;QM_SERVER_ARGS=--events ${CMAKE_CURRENT_BINARY_DIR}/racehost_shared_tsan.events;QM_EVENTS=${CMAKE_CURRENT_BINARY_DIR}/racehost_shared_tsan.events")
  add_test(NAME hosts.c_refusals_tsan
    COMMAND ${CMAKE_SOURCE_DIR}/tests/server/with_server.sh $<TARGET_FILE:racehost_tsan> 0 odbc refusals)
  set_tests_properties(hosts.c_refusals_tsan PROPERTIES TIMEOUT 120 ENVIRONMENT
    "TSAN_OPTIONS=halt_on_error=1 second_deadlock_stack=1 suppressions=${CMAKE_SOURCE_DIR}/tests/hosts/tsan.supp;QM_SERVER_ARGS=--fault delay-handshake=7000")
endif()
