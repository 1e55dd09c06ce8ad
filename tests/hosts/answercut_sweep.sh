#!/bin/sh
# By hand: a request's ender (a cancel, request_timeout, a close from
# another thread) landing in every part of an answer: before its header, in
# its header, between parcels, at several points of its body, over loopback
# and over a slow line (paced.sh: a proxy that passes the server's bytes
# 64 KiB each 0.1 s, about 640 KB/s). Each case runs its trials on a server
# of its own, with the open transaction of a session given up rolled back
# after 1 s (--reconnect-window 1), and is judged by its host after each
# trial: the call names its ender (or did its work), then the next call,
# the commit and the table read from a second connection.
#
# Groups of cases (all by default):
#   points        exchangecancelhost through the generic C family: a fetch's
#                 Continue answer (body), a query's first answer
#                 (answerbody), a bulk export's block (blockbody), a load
#                 session's answer to its rows (loadbody) and the answer to
#                 an elicited file's chunk (elicitbody), each sent
#                 part way by the server (step fault hold-body) at each
#                 point of POINTS, the rest 1.5 s later: within the Abort's
#                 bound, so the session must live on (a bulk session's
#                 answer cut by the ender gives up that session alone, which
#                 the server ends at once). Enders: cancel (once
#                 the server holds), timeout (request_timeout=1, a second
#                 after the Continue or the request went out), close
#                 (hwCloseConnection, which waits for the call), cancelclose
#                 (a cancel, then a close 0.3 s later, while the rest is
#                 awaited: the close ends that wait and gives the session up)
#   points-paced  the same over the slow line (the ender comes 0.3 s after
#                 the hold, once the line has brought what went before it;
#                 the rest 1.2 s after the hold: an elicited chunk's answer
#                 is held about 0.5 s into its request there, and with
#                 1.5 s its rest would come just as the deadline's bound,
#                 two seconds in, runs out)
#   big-paced     a fetch of 200,000 replayed rows (2 MiB answers, about
#                 3.3 s each over the slow line) ended at a random moment
#                 (cancel, close: 0.2-8 s in) or by request_timeout=2
#                 (the deadline meets an answer's body; its rest comes
#                 within the 2 s bound) and request_timeout=1 (its rest
#                 cannot come within the bound: the session is given up,
#                 and the call says so)
#   odbc          odbcfetchcancel through unixODBC's driver manager (dm)
#                 and on the driver's own entry points (direct): SQLCancel
#                 and the query time-out of a fetch (its Continue), of a
#                 prepare (its first answer), of an export (its first
#                 block) and of an elicit (a chunk's answer), beside a
#                 second statement's open result, at each point of POINTS
#   odbc-paced    the same over the slow line
#   node          node/fetchcancel.js through the Node.js family (needs node
#                 and koffi): a fetch's Continue answer (body), a query's
#                 first answer (answerbody), a bulk export's block
#                 (blockbody) and an elicited chunk's answer (elicitbody)
#                 at each point of POINTS, ended as the points group does
#   node-paced    the same over the slow line
# Columns: the line, the exchange, the point (hold-body's <at>: bytes of
# the message, N% of its body, pK after K parcels; 0: before its header),
# the ender, the trials (a warm-up not counted), the faulty ones, the
# sessions the server kept for a reconnect (a session given up: its
# transaction's locks held for the window), and the codes the calls
# answered.
#   tests/hosts/answercut_sweep.sh <build folder> [trials] [library] [groups...]
# POINTS (environment): "0 20 p1 10% 50% 95%" by default; EXCHANGES: the
# points groups' exchanges, all five by default. To extend the
# sweep to another host family, add a group that runs its host under
# "$server" (with "$here/paced.sh" in front for the slow line), arms
# "QM_STEP_FAULT hold-body:<point>:1500 1 <text>" from a second connection
# and judges as these do, and print its rows with row().
set -u
build=$(cd "$1" && pwd) trials=${2:-3}
lib=${3:-$build/libquelmarksql.so}
shift $(($# < 3 ? $# : 3))
lib=$(cd "$(dirname "$lib")" && pwd)/$(basename "$lib")
# shellcheck source=sweepenv.sh
. "$(dirname "$0")/sweepenv.sh"
points=${POINTS:-0 20 p1 10% 50% 95%}
groups=${*:-points points-paced big-paced odbc odbc-paced node node-paced}
export QM_XC_TRIALS=$trials QM_XC_PART_MS=1500 TMPDIR="$dir"
slow="$here/paced.sh"

row() { printf '%-9s %-11s %-6s %-12s %6s %6s %5s  %s\n' "$@"; }

# One exchangecancelhost case: line, point, case, server arguments, and
# the environment of the host as further VAR=value words.
xc() {
  line=$1 at=$2 c=$3 args=$4
  shift 4
  : >"$QM_EVENTS"
  wrap=
  [ "$line" = paced ] && wrap=$slow
  # shellcheck disable=SC2086
  env "$@" QM_XC_PART_AT="$at" QM_SERVER_ARGS="$args --reconnect-window 1 --events $QM_EVENTS" \
    "$server" $wrap "$build/exchangecancelhost" "$c" >"$dir/out" 2>"$dir/err"
  runs=$(grep -c '#[0-9]*:' "$dir/out")
  faults=$(grep -c ' FAULT$' "$dir/out")
  kept=$(grep -c '^session-kept' "$QM_EVENTS")
  codes=$(sed -n 's/^[^#]*#[0-9]*: [0-9.]* s, \(.*\)$/\1/p' "$dir/out" | sed 's/ FAULT$//' | sort | uniq -c |
    awk '{ n = $1; $1 = ""; printf "%s%s x%d", sep, substr($0, 2), n; sep = "; " }')
  ender=${c#*:}
  for v in "$@"; do
    case $v in QM_XC_TIMEOUT=*) ender="$ender=${v#QM_XC_TIMEOUT=}s" ;; esac
  done
  row "$line" "${c%%:*}" "$at" "$ender" "$((runs - 1))" "$faults" "$kept" "$codes"
  grep '^FAIL' "$dir/err" | cut -c1-300 | head -n 2
}

# One odbcfetchcancel run: line, point, calls (dm or direct), exchanges.
odbcrun() {
  line=$1 at=$2 via=$3
  shift 3
  [ -x "$build/odbcfetchcancel_check" ] || { echo "odbc: no odbcfetchcancel_check in $build"; return 0; }
  n=0 bad=0 kept=0
  while [ $n -lt "$trials" ]; do
    n=$((n + 1))
    : >"$QM_EVENTS"
    wrap=
    [ "$line" = paced ] && wrap=$slow
    # shellcheck disable=SC2086
    direct=
    [ "$via" = direct ] && direct=$lib
    QM_ODBCFC_DIRECT=$direct QM_ODBCFC_HOLD="hold-body:$at:1500" \
      QM_ODBCFC_ENDER_DELAY_MS=$([ "$line" = paced ] && echo 300 || echo 0) \
      QM_SERVER_ARGS="--fault step-faults=10000 --fault slice=300 --reconnect-window 1 --events $QM_EVENTS" \
      "$server" $wrap "$build/odbcfetchcancel_check" QuelmarkTest "$@" >"$dir/out" 2>&1 || {
      bad=$((bad + 1))
      grep -m 2 'FAIL\|failed' "$dir/out" | cut -c1-300
    }
    kept=$((kept + $(grep -c '^session-kept' "$QM_EVENTS")))
  done
  codes=$(sed -n 's/^\([^:]*\): \([a-z]*\): A ended after .* \[\([0-9A-Z/-]*\)\].*/\1 \2 \3/p' "$dir/out" |
    sort | uniq -c | awk '{ printf "%s%s %s %s x%d", sep, $2, $3, $4, $1; sep = "; " }')
  row "$line" "odbc $via" "$at" "SQLCancel,to" "$n" "$bad" "$kept" "$* (last run): $codes"
}

# One node/fetchcancel.js case: line, point, case.
noderun() {
  line=$1 at=$2 c=$3
  command -v node >/dev/null 2>&1 && [ -f "$here/node/node_modules/koffi/package.json" ] ||
    { echo "node: node or koffi missing (scripts/setup.sh)"; return 0; }
  : >"$QM_EVENTS"
  wrap=
  [ "$line" = paced ] && wrap=$slow
  # shellcheck disable=SC2086
  QM_XC_PART_AT="$at" QM_XC_ENDER_DELAY_MS=$([ "$line" = paced ] && echo 300 || echo 0) \
    QM_SERVER_ARGS="--fault step-faults=10000 --fault slice=300 --reconnect-window 1 --events $QM_EVENTS" \
    "$server" $wrap node "$here/node/fetchcancel.js" "$lib" "$trials" "$c" >"$dir/out" 2>"$dir/err"
  faults=$(grep -c ' FAULT' "$dir/out")
  kept=$(grep -c '^session-kept' "$QM_EVENTS")
  codes=$(sed -n 's/^node [^#]*#[0-9]*: [0-9.]* s, \([^F]*\).*$/\1/p' "$dir/out" | grep -v unjudged | sed 's/ *$//' |
    sort | uniq -c | awk '{ n = $1; $1 = ""; printf "%s%s x%d", sep, substr($0, 2), n; sep = "; " }')
  row "$line" "node ${c%%:*}" "$at" "${c#*:}" "$trials" "$faults" "$kept" "$codes"
  grep -m 2 'FAULT\|Error:' "$dir/out" "$dir/err" | cut -c1-300
}

row line exchange point ender trials faults kept codes
for g in $groups; do
  case $g in
    points | points-paced)
      line=loopback delay=0 part=1500
      [ "$g" = points-paced ] && line=paced delay=300 part=1200
      for ex in ${EXCHANGES:-body answerbody blockbody loadbody elicitbody}; do
        # A load ended by a cancel releases its table on fresh sessions: over
        # the slow line their logons and statements take seconds.
        slack=3
        [ "$ex" = loadbody ] && [ "$line" = paced ] && slack=10
        for at in $points; do
          for ender in cancel timeout close cancelclose; do
            xc "$line" "$at" "$ex:$ender" "--fault step-faults=10000 --fault slice=300" \
              QM_XC_ENDER_DELAY_MS=$delay QM_XC_SLACK=$slack QM_XC_PART_MS=$part
          done
        done
      done
      ;;
    big-paced)
      big="--replay-rows 1000 --replay-schema bench --fault step-faults=10000"
      xc paced - bigfetch:cancel:0.2-8 "$big" QM_XC_SLACK=5 QM_XC_MUST_LIVE=1
      xc paced - bigfetch:timeout "$big" QM_XC_TIMEOUT=2 QM_XC_MUST_LIVE=1
      xc paced - bigfetch:timeout "$big" QM_XC_TIMEOUT=1
      xc paced - bigfetch:close:0.2-8 "$big" QM_XC_SLACK=5
      ;;
    odbc | odbc-paced)
      line=loopback
      [ "$g" = odbc-paced ] && line=paced
      for via in dm direct; do
        for at in $points; do odbcrun "$line" "$at" "$via" fetch prepare export elicit; done
      done
      ;;
    node | node-paced)
      line=loopback
      [ "$g" = node-paced ] && line=paced
      for ex in body answerbody blockbody elicitbody; do
        for at in $points; do
          for ender in cancel timeout close cancelclose; do noderun "$line" "$at" "$ex:$ender"; done
        done
      done
      ;;
    *) echo "unknown group $g" >&2 ;;
  esac
done
