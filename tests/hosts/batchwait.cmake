# One bind block of many rows ended while its segments go out
# (tests/hosts/batchwaithost.c, the generic C family): a cancel from another
# thread and request_timeout return within their bound and keep no error
# text per row that did not run (a peak resident set far below the hundreds
# of megabytes such texts took), a close from another thread waits for the
# request and returns with it, and each is told what it did (528 names the
# rows not in, the table agrees); the errors list names each row not run
# once, with the same stack lines. tests/hosts/batchwait_sweep.sh crosses
# batches of up to a million rows with every ender and moment by hand, and
# the cases of the hosts below with larger inputs.
set(QM_WITH_SERVER ${CMAKE_SOURCE_DIR}/tests/server/with_server.sh)
add_executable(batchwaithost ${CMAKE_SOURCE_DIR}/tests/hosts/batchwaithost.c)
target_include_directories(batchwaithost PRIVATE ${QM_PUBLIC_INCLUDE_DIR})
target_link_libraries(batchwaithost PRIVATE quelmarksql pthread)
add_test(NAME hosts.c_batch_waits
  COMMAND ${QM_WITH_SERVER} $<TARGET_FILE:batchwaithost> 1 160000:cancel:0.5 160000:timeout:1 20000:close:0.2
          20000:cancel:0.2:list)
set_tests_properties(hosts.c_batch_waits PROPERTIES TIMEOUT 180
  ENVIRONMENT "QM_BATCHWAIT_SLACK=5;QM_BATCHWAIT_MAXRSS=120")
# A cancel made while a call still reads the caller's values (a bind block,
# the Rust family's JSON) ends the request, which then never starts: the
# values' last page is unreadable until another thread has cancelled
# (tests/hosts/prepcancelhost.c); the asynchronous Node.js call is
# cancelled as soon as it has returned. Rows of eight typed columns, which
# the work after the reading converts (with per-row logging on), end there
# too, with the cancel's error alone. A close of the connection from another
# thread while the values are read (hw and R) returns at once, and the call
# answers 299, its request never started.
add_executable(prepcancelhost ${CMAKE_SOURCE_DIR}/tests/hosts/prepcancelhost.c)
target_include_directories(prepcancelhost PRIVATE ${QM_PUBLIC_INCLUDE_DIR})
target_link_libraries(prepcancelhost PRIVATE quelmarksql pthread)
# The R and Rust families' typed rows run with auto-commit off after a row
# of their own: that transaction still commits after the cancel.
add_test(NAME hosts.c_prep_cancel
  COMMAND ${QM_WITH_SERVER} $<TARGET_FILE:prepcancelhost> 40000 hw rhw jshw rust async hw-typed jshw-typed async-typed
          hw-close rhw-close rhw-typed rust-typed)
set_tests_properties(hosts.c_prep_cancel PROPERTIES TIMEOUT 120 ENVIRONMENT "QM_PREPCANCEL_BOUND=1")
# A cancel whose Abort crosses a batch segment's answer (the server holds
# the second segment's answer until the Abort comes) in an open
# transaction, through the R and Rust families' typed rows: the segments
# that ran are in and their transaction lives on and commits; the call
# names only the rows after them as not in.
set(QM_PREPCANCEL_EVENTS ${CMAKE_CURRENT_BINARY_DIR}/prepcancel_crossing.events)
add_test(NAME hosts.c_prep_cancel_crossing
  COMMAND ${QM_WITH_SERVER} $<TARGET_FILE:prepcancelhost> 40000 rhw-typed@held rust-typed@held)
set_tests_properties(hosts.c_prep_cancel_crossing PROPERTIES TIMEOUT 120
  ENVIRONMENT "QM_SERVER_ARGS=--fault step-faults=30000 --events ${QM_PREPCANCEL_EVENTS};QM_EVENTS=${QM_PREPCANCEL_EVENTS};QM_PREPCANCEL_ARM=QM_STEP_FAULT hold 2 INSERT INTO pc;QM_PREPCANCEL_LOG=0;QM_PREPCANCEL_BOUND=10")
# The work after the reading stops at the call's end: a close of the
# connection from another thread while the R family still reads typed rows
# (with per-row logging, after the block's dump) and while the Rust family
# reads half a million of them ends the call within 1 s with the closed
# connection's error (each read on to its end before), and a block's debug
# dump (log bit 2, read from a pipe that cancels once 1 MiB has come) stops
# within the piece under way (the whole dump of 22 MB was written before).
# tests/hosts/stagecancel_sweep.sh crosses a million rows with cancels at
# later moments, closes and request_timeout by hand.
add_test(NAME hosts.c_stage_close_r
  COMMAND ${QM_WITH_SERVER} $<TARGET_FILE:prepcancelhost> 100000 rhw-typed-close)
set_tests_properties(hosts.c_stage_close_r PROPERTIES TIMEOUT 120 ENVIRONMENT "QM_PREPCANCEL_BOUND=1")
add_test(NAME hosts.c_stage_close_rust
  COMMAND ${QM_WITH_SERVER} $<TARGET_FILE:prepcancelhost> 500000 rust-typed-close)
set_tests_properties(hosts.c_stage_close_rust PROPERTIES TIMEOUT 120
  ENVIRONMENT "QM_PREPCANCEL_BOUND=1;QM_PREPCANCEL_LOG=0")
add_test(NAME hosts.c_stage_dumpcut
  COMMAND ${QM_WITH_SERVER} $<TARGET_FILE:prepcancelhost> 40000 rhw-typed-dumpcut)
set_tests_properties(hosts.c_stage_dumpcut PROPERTIES TIMEOUT 120 ENVIRONMENT "QM_PREPCANCEL_BOUND=1")
# Large results ended while their rows are turned into a family's values
# or written into a CSV file (tests/hosts/fetchcancelhost.c, against the
# server's replayed rows of ten typed columns): a CSV export whose
# request's deadline lands in the body of a Continue answer (the server
# holds the rest of that body past it) ends at the deadline (531) once
# the rest has come, and the session and its open transaction go on; a Node.js fetch's block dump (log bit 2) stops at a
# cancel within the piece under way, and the rows, which go on, are
# dropped with the cancel's error; a fetch of 200,000 rows makes its block
# without copies of what it gathered (its peak memory was twice the
# block). tests/hosts/fetchcancel_sweep.sh crosses every family with a
# million rows, each ender and moments by hand.
add_executable(fetchcancelhost ${CMAKE_SOURCE_DIR}/tests/hosts/fetchcancelhost.c)
target_include_directories(fetchcancelhost PRIVATE ${QM_PUBLIC_INCLUDE_DIR})
target_link_libraries(fetchcancelhost PRIVATE quelmarksql pthread)
add_test(NAME hosts.c_fetch_cancel
  COMMAND ${QM_WITH_SERVER} $<TARGET_FILE:fetchcancelhost> 200000 csv:held jshw:dumpcut/20000 jshw:peak)
set_tests_properties(hosts.c_fetch_cancel PROPERTIES TIMEOUT 120
  ENVIRONMENT "QM_FETCHCANCEL_BOUND=2;QM_SERVER_ARGS=--replay-rows 1000 --replay-schema bench --fault step-faults=900 --events ${CMAKE_CURRENT_BINARY_DIR}/fetchcancel.events;QM_EVENTS=${CMAKE_CURRENT_BINARY_DIR}/fetchcancel.events")
# A bulk load whose every row is rejected (tests/hosts/rejecthost.c): the
# errors list names each row of the load's first and second error tables
# once, with the same stack lines, and the load keeps no error text per
# row while it runs (its peak resident set stays far below what such texts
# took).
add_executable(rejecthost ${CMAKE_SOURCE_DIR}/tests/hosts/rejecthost.c)
target_include_directories(rejecthost PRIVATE ${QM_PUBLIC_INCLUDE_DIR})
target_link_libraries(rejecthost PRIVATE quelmarksql)
add_test(NAME hosts.c_rejected_rows_table1 COMMAND ${QM_WITH_SERVER} $<TARGET_FILE:rejecthost> 15000 1)
add_test(NAME hosts.c_rejected_rows_table2 COMMAND ${QM_WITH_SERVER} $<TARGET_FILE:rejecthost> 15000 2)
set_tests_properties(hosts.c_rejected_rows_table1 PROPERTIES TIMEOUT 120
  ENVIRONMENT "QM_REJECT_MAXRSS=20;QM_SERVER_ARGS=--amps 2 --fault rushfill-reject-every=1")
set_tests_properties(hosts.c_rejected_rows_table2 PROPERTIES TIMEOUT 120
  ENVIRONMENT "QM_REJECT_MAXRSS=20;QM_SERVER_ARGS=--amps 2")
# A data file whose every record fails, ended by a cancel while it is read
# (tests/hosts/importcancelhost.c): the request stops reading, returns at
# once and tells 310 with the interruption.
add_executable(importcancelhost ${CMAKE_SOURCE_DIR}/tests/hosts/importcancelhost.c)
target_include_directories(importcancelhost PRIVATE ${QM_PUBLIC_INCLUDE_DIR})
target_link_libraries(importcancelhost PRIVATE quelmarksql pthread)
add_test(NAME hosts.c_import_cancel
  COMMAND ${QM_WITH_SERVER} $<TARGET_FILE:importcancelhost> 1000000 csv:cancel:0.05 jsonl:cancel:0.05)
set_tests_properties(hosts.c_import_cancel PROPERTIES TIMEOUT 120)
# A call ended in the middle of an exchange (tests/hosts/exchangecancelhost.c):
# a fetch whose Continue answer is held, ended by a cancel and by
# request_timeout, ends at once and leaves the session and its open
# transaction working; so does one whose Continue answer, or a query whose
# first answer, the server sends part way (in its body, in its header) and
# finishes within the Abort's bound: the rest is read, then the Abort goes
# out. One whose line goes silent, Abort and all, and a request whose
# answer drips and cannot come whole within the bound say that the session
# and its transaction are gone. A next-result call that moves to a second
# result across a Continue (its status ending a response) and one ended by
# a cancel while that Continue's answer is held; a SELECT whose answer ends
# inside its description, read to its end and ended by a cancel while the
# rest is held. The sweep of every exchange,
# ender and moment is tests/hosts/exchange_cancel_sweep.sh.
add_executable(exchangecancelhost ${CMAKE_SOURCE_DIR}/tests/hosts/exchangecancelhost.c)
target_include_directories(exchangecancelhost PRIVATE ${QM_PUBLIC_INCLUDE_DIR})
target_link_libraries(exchangecancelhost PRIVATE quelmarksql pthread)
add_test(NAME hosts.c_exchange_cancel
  COMMAND ${QM_WITH_SERVER} $<TARGET_FILE:exchangecancelhost> fetch:cancel fetch:timeout mute:cancel drip:cancel
  next:none next:cancel wide:none wide:cancel body:cancel body:timeout head:cancel answerbody:cancel)
set_tests_properties(hosts.c_exchange_cancel PROPERTIES TIMEOUT 120
  ENVIRONMENT "QM_SERVER_ARGS=--fault step-faults=10000 --fault slice=300 --reconnect-window 1 --events ${CMAKE_CURRENT_BINARY_DIR}/exchangecancel.events;QM_EVENTS=${CMAKE_CURRENT_BINARY_DIR}/exchangecancel.events")
