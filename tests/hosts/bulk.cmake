# A C host of the generic family running bulk loads and exports against the
# simulated server: a load; a load ended by hwCancelRequest while a load
# session's answer never comes; a close, a cancel or a drop of the error
# tables that comes once the rows are in the table; END LOADING answered
# after the request's time-out; a second load of a table the first one
# holds; a table that holds rows; a CSV load that fails near its end, then
# the corrected file; one load over executions whose second fails; a lost
# load session; exports closed early, refused CSV paths, and export blocks
# without their metadata; DECIMAL values of 15 to 18 digits kept exactly on
# the INSERT and load roads; cancels whose Abort crosses a request's answer;
# exports to a file past the file-size limit; nulls across a load's
# executions.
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
foreach(mode close latecancel droptables)
  add_test(NAME hosts.c_bulk_${mode}
    COMMAND ${QM_WITH_SERVER} $<TARGET_FILE:bulkhost_check> x ${mode})
  set_tests_properties(hosts.c_bulk_${mode} PROPERTIES TIMEOUT 300
    ENVIRONMENT "QM_SERVER_ARGS=--amps 4 --fault rushfill-end-delay=3000")
endforeach()
# The modes that count the server's sessions read its events file.
function(qm_bulk_events_test name mode server_args)
  set(events ${CMAKE_CURRENT_BINARY_DIR}/bulkhost_${name}.events)
  add_test(NAME hosts.c_bulk_${name}
    COMMAND ${QM_WITH_SERVER} $<TARGET_FILE:bulkhost_check> ${CMAKE_CURRENT_BINARY_DIR}/bulkhost_${name} ${mode} ${ARGN})
  set_tests_properties(hosts.c_bulk_${name} PROPERTIES TIMEOUT 300
    ENVIRONMENT "QM_SERVER_ARGS=--amps 4 --events ${events} ${server_args};QM_EVENTS=${events}")
endfunction()
qm_bulk_events_test(endtimeout endtimeout "--fault rushfill-end-delay=3500")
qm_bulk_events_test(concurrent concurrent "--fault rushfill-begin-delay=1000 --fault rushfill-end-delay=3000")
qm_bulk_events_test(dropsession_auto dropsession "--fault rushfill-drop-session=2" AUTO)
foreach(tmode ANSI DEFAULT)
  string(TOLOWER ${tmode} lower)
  qm_bulk_events_test(dropsession_${lower} dropsession "--fault rushfill-drop-session=6" ${tmode})
  qm_bulk_events_test(multiexec_${lower} multiexec "" ${tmode})
endforeach()
# ... and its release past request_timeout, once its END LOADING put the rows in
qm_bulk_events_test(dropsession_slowrelease dropsession "--fault rushfill-drop-session=6 --fault rushfill-end-delay=3500"
  ANSI slowrelease)
qm_bulk_events_test(bareexport bareexport "--fault rushdrain-bare-blocks --fault rushdrain-block-rows=1000")
# Exports with bound values of several types (blocks of 4 rows over the
# export sessions), and prepares of exports and loads, which run nothing.
qm_bulk_events_test(boundexport boundexport "--fault rushdrain-block-rows=4")
add_test(NAME hosts.c_bulk_full COMMAND ${QM_WITH_SERVER} $<TARGET_FILE:bulkhost_check> x full)
set_tests_properties(hosts.c_bulk_full PROPERTIES TIMEOUT 300 ENVIRONMENT "QM_SERVER_ARGS=--amps 4")
# Nulls first, in the middle and last across a load's executions, in a
# column of every type a load takes, as single rows and as blocks.
add_test(NAME hosts.c_bulk_nulls COMMAND ${QM_WITH_SERVER} $<TARGET_FILE:bulkhost_check> x nulls)
set_tests_properties(hosts.c_bulk_nulls PROPERTIES TIMEOUT 300 ENVIRONMENT "QM_SERVER_ARGS=--amps 4")
foreach(mode csvfix export decimals writelimit)
  add_test(NAME hosts.c_bulk_${mode}
    COMMAND ${QM_WITH_SERVER} $<TARGET_FILE:bulkhost_check> ${CMAKE_CURRENT_BINARY_DIR}/bulkhost_${mode} ${mode})
  set_tests_properties(hosts.c_bulk_${mode} PROPERTIES TIMEOUT 300
    ENVIRONMENT "QM_SERVER_ARGS=--amps 4 --fault rushdrain-block-rows=1000")
endforeach()
# A cancel whose Abort crosses the answer of a request that ran: the server
# holds such answers (QM_HOLD in the request text) until the Abort comes;
# a load committed by the commit directive in front of such text says so.
qm_bulk_events_test(crossing crossing "--fault hold-answer=60000")
# Faults swept over the steps of bulk work (bulksweep.c: lost lines before
# and after each request, the application's line lost then, a cancel and
# request_timeout while its answer is held), each trial's outcome judged by
# the table or the file read from a second connection: the commit of a load
# over two executions (every step; ANSI mode and a CSV load at fewer steps),
# the application's line lost while a load opens its sessions, an export to a
# file and the end of a bulk export to a file; a load never told as rows of
# unknown outcome (598). SERVER adds switches of the simulated server.
add_executable(bulksweep_check ${CMAKE_SOURCE_DIR}/tests/hosts/bulksweep.c)
target_include_directories(bulksweep_check PRIVATE ${QM_PUBLIC_INCLUDE_DIR})
target_link_libraries(bulksweep_check PRIVATE quelmarksql pthread)
function(qm_bulk_sweep_test name)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "SERVER" "")
  set(events ${CMAKE_CURRENT_BINARY_DIR}/bulksweep_${name}.events)
  add_test(NAME hosts.c_bulk_sweep_${name}
    COMMAND ${QM_WITH_SERVER} $<TARGET_FILE:bulksweep_check> ${CMAKE_CURRENT_BINARY_DIR}/bulksweep_${name}
      ${arg_UNPARSED_ARGUMENTS})
  set_tests_properties(hosts.c_bulk_sweep_${name} PROPERTIES TIMEOUT 300
    ENVIRONMENT "QM_SERVER_ARGS=--amps 4 --fault step-faults=1500 --fault rushdrain-block-rows=1000 --events ${events} ${arg_SERVER};QM_EVENTS=${events}")
endfunction()
qm_bulk_sweep_test(commit load commit)
qm_bulk_sweep_test(commit_ansi load ansi quick)
qm_bulk_sweep_test(commit_csv load csv quick)
qm_bulk_sweep_test(appline load auto "only=HELP SESSION")
# A commit that fails before END LOADING is sent releases the load: the
# release's own END LOADING puts the rows in the table until its DELETE
# takes them out. A release that runs out of time in between (its END
# LOADING answered past request_timeout) tells the outcome unknown (593),
# never that none of the rows is in.
qm_bulk_sweep_test(release_slow load ansi "only=CHECKPOINT LOADING END" SERVER "--fault rushfill-end-delay=2500")
# The commit directive followed by request text: a cancel during END LOADING
# or a lost line of that text, once the load committed, says so.
qm_bulk_sweep_test(commit_select load commitselect quick "only=END LOADING" "only=SELECT 1")
# Every way of writing the end of a transaction with loads waiting (no
# faults): COMMIT, ET, ROLLBACK and ABORT as text, first or in the middle of
# a request of several, BT nested in QUEL mode, and none (the close); the
# directives that switch auto-commit on, then the close or a rollback.
qm_bulk_sweep_test(texts texts quick)
# What follows a discarded load (the database's rollback, a failed
# execution, the application's rollback; then nothing, a row, a load of the
# same table or another; then a commit): the commit commits what came
# after, and only the commit of a failed execution's transaction tells that
# discard, once, saying first that it committed.
qm_bulk_sweep_test(discard discard check)
# A bulk export whose own sessions' requests lose their line, or are
# cancelled, while it begins: never told as rows of unknown outcome.
qm_bulk_sweep_test(exportstart export rows quick "only=BEGIN RUSHDRAIN" "only=SELECT a, b")
qm_bulk_sweep_test(writecsv export plain)
qm_bulk_sweep_test(exportend export file "only=END RUSHDRAIN")
