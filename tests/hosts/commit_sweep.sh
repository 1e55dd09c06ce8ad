#!/bin/sh
# By hand: the sweep of what the caller is told around the end of a
# transaction, along several axes, each outcome judged by the table read back
# from a second connection, each configuration against a simulated server of
# its own. Prints one count line per configuration, and the first trials
# told otherwise.
#   1. Every way an application writes COMMIT and ROLLBACK: the directives,
#      texts (case, comments, semicolons, ET, ABORT, END TRANSACTION, a
#      multi-statement request), SQLEndTran, the auto-commit switch, and the
#      close, in ANSI and QUEL mode, with loads waiting and without
#      (bulksweep.c texts, odbc/odbcoutcome.c sweep texts); then the commit
#      of a load over two executions written as the directive followed by
#      text or a comment, or as a COMMIT or ET text, with a fault at every
#      step (bulksweep.c load).
#   2. A server that ends the transaction itself across a reconnection: it
#      rolls a lost session's transaction back at once (--reconnect-window
#      0) or once its window runs out while the client reconnects (a slow
#      handshake), for every request kind (an INSERT, a batch, a CSV import,
#      an INSERT then COMMIT or ROLLBACK; a load with its commit), through
#      the hw family and ODBC (outcomehost.c sweep, odbc/odbcoutcome.c sweep,
#      bulksweep.c load ... reconnect); and the server's default window,
#      which keeps the transaction.
#   3. The position of the statement that ends the transaction in a
#      request of several (first, middle, last, twice; BT nested in QUEL
#      mode): with faults at every step of a load's commit (bulksweep.c
#      load commitfirst ... etnested; commitfirst and etfirst also across
#      reconnections, in axis 2), and its line lost with no
#      reconnection or across one whose server rolled the transaction back
#      or kept it (outcomehost.c lost, txlost, txlost kept); the texts and
#      the auto-commit switches without faults are in axis 1.
#   4. Who ends the request: nothing, a cancel, request_timeout, a close
#      from another thread, a lost line (before or after a step runs, or the
#      application's), at every step of each request that commits waiting
#      work or finishes an export before it ends: the commit directive alone
#      and with SELECT 1, COMMIT and ET alone and first in a text, the
#      switch directive alone, with text and under quelmark_nativesql (its
#      answer a row), in QUEL and ANSI mode, CSV exports bulk and plain
#      (endsweep.c); through ODBC, SQLEndTran, the auto-commit attribute
#      (with SQLDisconnect from another thread) and the commit and switch
#      texts by SQLExecDirect (with SQLCancel) (odbc/odbcend.c). Judged by
#      the table or the file: a failure after a load committed names it.
#   5. The database ends the transaction (a failure, a deadlock, an aborted
#      transaction, ROLLBACK or ABORT with a text or a condition) in every
#      position, its request answered, cancelled, timed out, closed or its
#      line lost, then every way of ending it; and a ROLLBACK text refused
#      before its ROLLBACK ran (bulksweep.c dbend, odbc/odbcoutcome.c sweep
#      dbend).
#   6. The database ends the transaction on a prepare's refusal (QUEL mode;
#      ANSI mode keeps it): the application's prepare, and the driver's for
#      a second load, a bulk export or a JSON import of a missing table,
#      with a load and an INSERT waiting; then every way of ending it
#      (bulksweep.c dbend prepare).
#   7. What follows a discarded load: the database's rollback (QUEL mode: any
#      failure; ANSI mode: class 40; alone, in the middle of a request of
#      several, inside the application's BT), an execution that fails once
#      some of its rows were sent (the transaction goes on), the
#      application's ROLLBACK or ABORT, and a failed execution followed by
#      either rollback; then nothing, a plain row, a new load of the same
#      table or a load of another; then every way of committing (ET, COMMIT,
#      the commit directive, the switch directive alone and with text;
#      SQLEndTran and the auto-commit attribute), then a commit again and the
#      close, in QUEL and ANSI mode: the commit commits what came after, and
#      only the commit of the transaction in which an execution failed tells
#      that discard, once, saying first that it committed (ODBC:
#      SQL_SUCCESS_WITH_INFO with the 595 record). Through the generic
#      family (bulksweep.c discard), ODBC (odbc/odbcoutcome.c sweep discard)
#      and Node.js (node/discardsweep.js).
#   8. The commit of a transaction in which a failed execution discarded a
#      load, a plain row and a load waiting in it: every ender of axis 4 at
#      every step of each request that commits (those of axis 4; the switch
#      and commit directives in front of more rows of the waiting load, of
#      a bulk export and of a JSON import; a COMMIT or ROLLBACK that a
#      refusal keeps from running; a deadlock before COMMIT, a refusal after
#      it), then the commit directive: the notice is told by the request
#      that committed the plain row, once, and never after a rollback
#      (endsweep.c ... quick discard); through ODBC, SQLEndTran, the
#      attribute and the commit texts by SQLExecDirect with their enders
#      (odbc/odbcend.c sweep quick discard).
#   9. The commit of one to three loads waiting beside a plain row (and of
#      three, the database refusing the second one's END LOADING, so that
#      the commit releases it among the others): every ender of axis 4 at
#      every step (each load's steps and END LOADING, the release of the
#      refused load, the transaction's own commit), through the commit
#      directive, COMMIT and ET texts and the switch directive, alone and
#      under quelmark_nativesql (endsweep.c ... quick loads=N [refuse=J]),
#      and through ODBC, SQLEndTran and the auto-commit attribute in QUEL
#      and ANSI mode (odbc/odbcend.c sweep quick kind=K loads=N [refuse=J]);
#      each load and the plain row judged apart (loadsjudge.h), then a
#      commit that follows. The combinations run QM_SWEEP_JOBS (3) at a
#      time, each against a server of its own (QM_SWEEP_CASES: an extended
#      regular expression that picks the combinations run, e.g. "^odbc");
#      a table of trials and faults per combination and ender follows.
#   0. The rollback of one to three loads waiting beside a plain row (and
#      of three whose second one's release the database refuses), ended by
#      every ender at every step, through the rollback directive, the
#      ROLLBACK text alone and first and ABORT (endsweep.c ... quick
#      loads=N [refuse=J]), judged as rollbacks (loadsjudge.h), then a
#      commit that follows; QM_SWEEP_CASES and the table as for axis 9.
#   tests/hosts/commit_sweep.sh <build folder> [library] [axes]
# library: the driver library to judge (default the build's own), e.g. an
# older build, loaded in place of the build's; axes: the axes run (their
# digits, default all: 1234567890).
set -u
build=$(cd "$1" && pwd)
lib=${2:-$build/libquelmarksql.so}
axes=${3:-1234567890}
on() { case $axes in *"$1"*) return 0 ;; esac; return 1; }
# shellcheck source=sweepenv.sh
. "$(dirname "$0")/sweepenv.sh"

bulk() { # server arguments, then bulksweep's arguments
  args=$1
  shift
  printf '[server %s] ' "$args"
  QM_SERVER_ARGS="--amps 4 --events $QM_EVENTS $args" "$server" "$build/bulksweep_check" "$dir/scratch" "$@" \
    >"$dir/out" 2>&1
  tail -n 1 "$dir/out"
  grep -A3 -e '<-- ' "$dir/out" | grep -v '^ *at ' | cut -c1-300 | head -n 12
}

ends() { # endsweep's arguments
  printf '[endsweep %s] ' "$*"
  QM_SERVER_ARGS="--amps 4 --events $QM_EVENTS --fault step-faults=1500 --fault rushdrain-block-rows=1000" \
    "$server" "$build/endsweep_check" "$dir/scratch" sweep "$@" >"$dir/out" 2>&1
  tail -n 1 "$dir/out"
  grep -A3 -e '<-- ' "$dir/out" | grep -v '^ *at ' | cut -c1-300 | head -n 12
}

faults="--fault step-faults=1500 --fault rushdrain-block-rows=1000"
if on 1; then
# 1. the ways of writing the end
bulk "" texts all
odbc "--amps 4" texts
for mode in commitselect commitcomment committext ettext commit ansi commitfirst commitmiddle committwice etfirst \
  etbt etnested; do
  bulk "$faults" load $mode
done
fi
if on 2; then
# 2. a server that ends the transaction itself, across a reconnection
for when in before after; do
  hw "--fault rnp --reconnect-window 0 --fault drop-$when-exec" lost reconnect
  odbc "--fault rnp --reconnect-window 0 --fault drop-$when-exec" lost reconnect
done
hw "--fault rnp --reconnect-window 0 --fault drop-after-exec" cut reconnect
odbc "--fault rnp --reconnect-window 0 --fault drop-after-exec" cut reconnect
slow="--fault rnp --reconnect-window 1 --fault delay-handshake=1500"
hw "$slow --fault drop-after-exec" lost reconnect
odbc "$slow --fault drop-after-exec" lost reconnect
for mode in auto commit ansi commitfirst etfirst; do
  bulk "$faults --fault rnp --reconnect-window 0" load $mode reconnect
done
# ... and the default window, which keeps the transaction
for when in before after; do
  hw "--fault rnp --fault drop-$when-exec" lost reconnect
  odbc "--fault rnp --fault drop-$when-exec" lost reconnect
done
fi
if on 3; then
# 3. the position of the statement that ends the transaction: texts whose
#    commit is first or in the middle, their line lost with no reconnection
#    (599), and across a reconnection whose server rolled the transaction
#    back itself (window 0) or kept it (outcomehost.c lost and txlost)
outcome() { # server arguments, then outcomehost's arguments
  args=$1
  shift
  printf '[server %s] outcomehost %s: ' "$args" "$*"
  if QM_SERVER_ARGS="$args" "$server" "$build/outcomehost_check" "$dir/scratch" "$@" >"$dir/out" 2>&1; then
    echo "$(grep -c ': told' "$dir/out") cases, 0 told otherwise"
  else
    echo "$(grep -c ': told' "$dir/out") cases passed, then told otherwise:"
    grep -e '^FAIL' -e '^told' "$dir/out" | cut -c1-300 | head -n 4
  fi
}
for when in before after; do
  outcome "--reconnect-window 0 --fault drop-$when-exec=2" lost
  outcome "--fault rnp --reconnect-window 0 --fault drop-$when-exec" txlost
  outcome "--fault rnp --fault drop-$when-exec" txlost kept
done
outcome "--fault rnp --reconnect-window 0 --fault drop-after-exec --fault cut-answer=60" txlost
fi
if on 4; then
# 4. who ends the request, at every step of the requests that commit or
#    finish work before they end
for kind in commit commitselect committext commitfirst ettext etfirst switchns switchnsansi switch switchtext \
  exportfile exportplain; do
  ends "$kind"
done
if [ -x "$build/odbcend_check" ]; then
  printf '[odbcend sweep] '
  QM_SERVER_ARGS="--amps 4 --events $QM_EVENTS --fault step-faults=1500" \
    "$server" "$build/odbcend_check" QuelmarkTest "$dir/scratch" sweep >"$dir/out" 2>&1
  tail -n 1 "$dir/out"
  grep -A1 -e '<-- ' "$dir/out" | cut -c1-300 | head -n 12
fi
fi
if on 5; then
# 5. The database ends the transaction: a failure of another request (QUEL
#    mode: any; ANSI mode: a deadlock or an aborted transaction, beside
#    failures whose transaction goes on), the application's own ROLLBACK or
#    ABORT with a text or a condition, in every position of a request of
#    several, with a load and an INSERT waiting in the transaction; the
#    request answered, or ended by a cancel, request_timeout or a close
#    from another thread while it runs, or its line lost (no reconnection,
#    and across one whose server rolled the transaction back); then every
#    way of committing or rolling back, and the close (bulksweep.c dbend);
#    the same through ODBC with SQLEndTran and the auto-commit attribute
#    (odbc/odbcoutcome.c sweep dbend).
bulk "" dbend all
odbc "--amps 4" dbend
for when in before after; do
  bulk "--reconnect-window 0 --fault drop-$when-exec" dbend lost
  bulk "--fault rnp --reconnect-window 0 --fault drop-$when-exec" dbend lost reconnect
done
fi
if on 6; then
# 6. A prepare refused: the application's, or the driver's for a load, an
#    export or an import, with a load and an INSERT waiting; then every
#    ending.
bulk "" dbend prepare
fi
if on 7; then
# 7. What follows a discarded load, then every commit; through the generic
#    family, ODBC and Node.js.
bulk "" discard all
odbc "--amps 4" discard
if command -v node >/dev/null 2>&1 && [ -f "$here/node/node_modules/koffi/package.json" ]; then
  printf '[node discardsweep] '
  QM_LIBRARY_PATH="$lib" QM_SERVER_ARGS="--amps 4" "$server" node "$here/node/discardsweep.js" "$dir/scratch" all \
    >"$dir/out" 2>&1
  tail -n 1 "$dir/out"
  grep -A3 -e '<-- ' "$dir/out" | cut -c1-300 | head -n 12
else
  echo "[node discardsweep] skipped: node or the koffi package (scripts/setup.sh) is missing"
fi
fi
if on 8; then
# 8. The commit of a transaction that holds a discarded load's notice, ended
#    by every ender at every step.
for kind in commit commitselect committext commitfirst ettext etfirst switchns switchnsansi switch switchtext \
  switchload commitload switchexport switchjson refusedcommit refusedrollback deadlockcommit commitrefused; do
  ends "$kind" quick discard
done
if [ -x "$build/odbcend_check" ]; then
  printf '[odbcend sweep quick discard] '
  QM_SERVER_ARGS="--amps 4 --events $QM_EVENTS --fault step-faults=1500" \
    "$server" "$build/odbcend_check" QuelmarkTest "$dir/scratch" sweep quick discard >"$dir/out" 2>&1
  tail -n 1 "$dir/out"
  grep -A1 -e '<-- ' "$dir/out" | cut -c1-300 | head -n 12
fi
fi
# One to three loads waiting beside a plain row (axes 9 and 0): the
# combinations of $dir/cases<axis>, one per line "<door> <kind>
# <arguments...>" (door hw: endsweep's kinds; odbc: odbcend's), those that
# QM_SWEEP_CASES picks, run QM_SWEEP_JOBS at a time, then the table of trials
# and faults.
loads_axis() {
  # One combination against a server of its own: a line "<door> <kind>
  # <arguments> : <ender> <trials> <faults>" per ender, then the first
  # faults' lines.
  cat >"$dir/nine.sh" <<'EOF'
set -u
door=$1 kind=$2
shift 2
run=$(mktemp -d "$SWEEP_DIR/run.XXXXXX") || exit 1
export QM_EVENTS="$run/events"
: >"$QM_EVENTS"
export QM_SERVER_ARGS="--amps 4 --fault step-faults=1500 --fault rushfill-refuse-end \
--fault rushfill-refuse-end-suffix=_r --events $QM_EVENTS"
if [ "$door" = odbc ]; then
  "$SWEEP_SERVER" "$SWEEP_BUILD/odbcend_check" QuelmarkTest "$run/scratch" sweep quick kind="$kind" "$@" \
    >"$run/out" 2>&1
  col=3
else
  "$SWEEP_SERVER" "$SWEEP_BUILD/endsweep_check" "$run/scratch" sweep "$kind" quick "$@" >"$run/out" 2>&1
  col=2
fi
grep ' n=' "$run/out" | grep -v 'not judged' | awk -v c="$col" -v what="$door $kind $*" '
  { t[$c]++; if (index($0, "<-- ")) f[$c]++ }
  END { for (e in t) printf "%s : %s %d %d\n", what, e, t[e], f[e] + 0 }'
grep -A4 -e '<-- ' "$run/out" | grep -v '^ *at ' | cut -c1-240 | head -n 10 | sed 's/^/    /'
rm -rf "$run"
EOF
  export SWEEP_DIR="$dir" SWEEP_BUILD="$build" SWEEP_SERVER="$server"
  grep -E -e "${QM_SWEEP_CASES:-.}" "$dir/cases$1" | xargs -P "${QM_SWEEP_JOBS:-3}" -L 1 sh "$dir/nine.sh" |
    tee "$dir/results$1"
  echo
  echo "trials/faults                       none    cancel  timeout close   before  after   app"
  grep -v '^ ' "$dir/results$1" | awk -F' : ' '
    { split($2, a, " "); keys[$1] = 1; t[$1, a[1]] += a[2]; f[$1, a[1]] += a[3] }
    END {
      n = split("none cancel timeout close before after app", enders, " ")
      for (key in keys) {
        line = sprintf("%-35s", key)
        for (i = 1; i <= n; ++i)
          line = line sprintf(" %-7s", t[key, enders[i]] ? t[key, enders[i]] "/" f[key, enders[i]] + 0 : "-")
        print line
      }
    }' | sort
  grep -v '^ ' "$dir/results$1" | awk -F' : ' -v axis="$1" '{ split($2, a, " "); t += a[2]; f += a[3] }
    END { printf "axis %s: %d trials, %d faults\n", axis, t, f }'
}
if on 9; then
  # 9. The commit of one to three loads waiting beside a plain row, ended by
  #    every ender at every step; one combination per line: "<door> <kind>
  #    <arguments...>" (door hw: endsweep's kinds; odbc: odbcend's).
  {
    for kind in commit committext ettext switch switchns; do
      for n in 1 2 3; do echo "hw $kind loads=$n"; done
      echo "hw $kind loads=3 refuse=2"
    done
    if [ -x "$build/odbcend_check" ]; then
      for kind in endtran attribute; do
        echo "odbc $kind loads=2"
        echo "odbc $kind loads=3 refuse=2"
      done
    fi
  } >"$dir/cases9"
  loads_axis 9
fi
if on 0; then
  # 0. The rollback of one to three loads waiting beside a plain row (and of
  #    three, the database refusing the second one's END LOADING, so that
  #    its release fails), ended by every ender at every step (each load's
  #    release, the text's ROLLBACK), through the rollback directive, the
  #    ROLLBACK text alone and first, and ABORT (endsweep.c ... quick
  #    loads=N [refuse=J]): every load released is named, none is left
  #    half released, and a rollback that ran says so.
  for kind in rollback rollbacktext rollbackfirst aborttext; do
    for n in 1 2 3; do echo "hw $kind loads=$n"; done
    echo "hw $kind loads=3 refuse=2"
  done >"$dir/cases0"
  loads_axis 0
fi
