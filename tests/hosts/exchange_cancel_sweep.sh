#!/bin/sh
# By hand: calls ended in the middle of an exchange they wait on, by each of
# the caller's enders, at their moments (exchangecancelhost.c through the
# generic C family; odbcfetchcancel.c through unixODBC with two statements
# of one connection; node/fetchcancel.js through the Node.js family). Each case runs its trials on a server of its own
# (answers in slices of 300 bytes, held answers released after QM_XC_HOLD
# seconds, the open transaction of a session given up rolled back after
# 1 s). A trial is a fault when the call outlives its ender's bound, when it
# does not name its ender, when the next call fails without the ended call
# having said that the connection is lost and what became of the open
# transaction, or when the transaction's row is not where the answer said;
# after the case, every session the server began must be ended or its line
# closed. One line per case: its trials, the faulty ones, the sessions left
# and the codes the calls answered.
#   tests/hosts/exchange_cancel_sweep.sh <build folder> [trials] [library] [cases...]
# library: the driver library to judge (default the build's own); cases:
# exchangecancelhost's <exchange>:<ender>[:<from>-<to>], odbc (the ODBC
# program, `trials` runs of its fetch, prepare and SQLMoreResults cases;
# needs unixODBC), node (node/fetchcancel.js, the
# Node.js family's fetch ended by a cancel; needs node and koffi) or r
# (rfetchcancel.R, the R family's fetch ended by request_timeout and, from
# a second thread of compiled code (the build's rsecondthread.so), by
# hwCancelRequest and hwCloseConnection, and its dripped request ended by
# request_timeout; needs Rscript) or rust (rustfetchcancel.rs, the Rust
# family's fetch, dripped request, split description and bulk export ended
# by a cancel; needs rustc).
set -u
build=$(cd "$1" && pwd) trials=${2:-10}
lib=${3:-$build/libquelmarksql.so}
shift $(($# < 3 ? $# : 3))
lib=$(cd "$(dirname "$lib")" && pwd)/$(basename "$lib")
here=$(cd "$(dirname "$0")" && pwd)
server=$here/../server/with_server.sh
dir=$(mktemp -d "${TMPDIR:-/tmp}/qm-xcsweep.XXXXXX") || exit 1
trap 'rm -rf "$dir"' EXIT
hold=${QM_XC_HOLD:-3}
export LD_LIBRARY_PATH="$(dirname "$lib")" QM_XC_HOLD=$hold QM_XC_TRIALS=$trials TMPDIR="$dir"

if [ $# -gt 0 ]; then
  printf '%s\n' "$@" >"$dir/cases"
else
  # import: 40,000 failing records take about 20 ms to read; reconnect: the
  # reconnect of a line dropped before the request ran completes about
  # 15-30 ms in; drip: an answer sent a byte at a time, whose rest cannot
  # come within the Abort's bound (request_timeout=1), is cut off part way
  # (the session is given up: the call's own answer says so, and what
  # became of the open transaction); answers sent part way whose rest
  # comes within the bound: answercut_sweep.sh; cancel2: a second cancel while the
  # first one's Abort is awaited; next: the next-result call's Continue;
  # wide: a description split over responses; elicit: the answer to an
  # elicited file's chunk; load-*, export-*: the bulk sessions' answers
  # (BEGIN, the first rows or block, END); logoff: the close's Logoff
  # (muted); none: no ender and no fault.
  cat >"$dir/cases" <<'CASES'
answer:cancel
answer:timeout
answer:close
fetch:cancel
fetch:timeout
fetch:close
mute:cancel
mute:timeout
fetchat:cancel
fetchat:close
fetch:cancel2
mute:cancel2
drip:cancel
drip:timeout
dripfetch:cancel
dripfetch:timeout
import:cancel
import:cancel:0-0.02
import:close
reconnect:cancel
reconnect:cancel:0.001-0.06
reconnect:close
next:none
next:cancel
next:timeout
next:close
wide:none
wide:cancel
wide:timeout
wide:close
elicit:cancel
elicit:timeout
elicit:close
load-logon:cancel
load-logon:timeout
load-logon:close
load-begin:cancel
load-data:cancel
load-end:cancel
load-data:timeout
load-end:timeout
load-data:close
txload-logon:cancel
txload-begin:cancel
txload-data:cancel
txload-data:timeout
txload-data:close
export-logon:cancel
export-logon:timeout
export-logon:close
export-begin:cancel
export-block:cancel
export-end:cancel
export-block:timeout
export-block:close
logoff:cancel
logoff:timeout
logoff:close
odbc
node
r
rust
CASES
fi

printf '%-28s %7s %7s %6s  %s\n' case trials faults left codes
while read -r c; do
  : >"$dir/events"
  if [ "$c" = node ]; then
    # node/fetchcancel.js through koffi (scripts/setup.sh installs it, or
    # NODE_PATH names a folder that holds it).
    QM_EVENTS="$dir/events" \
      QM_SERVER_ARGS="--fault step-faults=$((hold * 1000)) --fault slice=300 --reconnect-window 1 --events $dir/events" \
      NODE_PATH="${NODE_PATH:-$here/node/node_modules}" \
      "$server" node "$here/node/fetchcancel.js" "$lib" "$trials" >"$dir/out" 2>&1
    summary=$(grep ' passed, .* failed$' "$dir/out" || echo "did not run: $(grep -m 1 -i error "$dir/out")")
    printf '%-28s %7s %7s %6s  %s\n' "node fetch:cancel" "$trials" "$(grep -c FAULT "$dir/out")" - "$summary"
    continue
  fi
  if [ "$c" = r ]; then
    # rfetchcancel.R: the R family's fetch and dripped request, ended by
    # request_timeout, and its fetch ended by a cancel and a close from a
    # second thread (rsecondthread.so: R runs its own code on one thread).
    second=$build/rsecondthread.so
    [ -f "$second" ] || second=
    QM_SERVER_ARGS="--fault step-faults=$((hold * 1000)) --fault slice=300 --reconnect-window 1" \
      "$server" Rscript --vanilla "$here/rfetchcancel.R" "$lib" "$trials" "$second" >"$dir/out" 2>&1
    summary=$(grep ' passed, .* failed$' "$dir/out" || echo "did not run: $(grep -m 1 FAIL "$dir/out")")
    printf '%-28s %7s %7s %6s  %s\n' "r ${second:+fetch:cancel,close }fetch,drip:timeout" \
      "$((trials * (${second:+2 +} 2)))" "$(grep -c FAULT "$dir/out")" - "$summary"
    continue
  fi
  if [ "$c" = rust ]; then
    # rustfetchcancel.rs, built with rustc alone against the judged library:
    # the Rust family's held fetch and dripped request ended by a cancel.
    libdir=$(dirname "$lib")
    rustc --edition 2021 -o "$dir/rustfetchcancel" "$here/rustfetchcancel.rs" -L "native=$libdir" \
      -C "link-args=-Wl,-rpath,$libdir" >"$dir/out" 2>&1 &&
      QM_SERVER_ARGS="--fault step-faults=$((hold * 1000)) --fault slice=300 --reconnect-window 1" \
        "$server" "$dir/rustfetchcancel" "$trials" >"$dir/out" 2>&1
    summary=$(grep ' passed, .* failed$' "$dir/out" || echo "did not run: $(grep -m 1 -i 'error\|FAIL' "$dir/out")")
    printf '%-28s %7s %7s %6s  %s\n' "rust 4 exchanges:cancel" "$((trials * 4))" "$(grep -c FAULT "$dir/out")" - "$summary"
    continue
  fi
  if [ "$c" = odbc ]; then
    n=0 bad=0
    while [ $n -lt "$trials" ]; do
      n=$((n + 1))
      "$here/odbc/odbcfetchcancel.sh" "$lib" "$build/odbcfetchcancel_check" >"$dir/out" 2>&1 || bad=$((bad + 1))
    done
    printf '%-28s %7s %7s %6s  %s\n' "$c" "$n" "$bad" - "$(grep -c '^FAIL' "$dir/out") FAIL lines in the last run"
    continue
  fi
  QM_EVENTS="$dir/events" \
    QM_SERVER_ARGS="--fault step-faults=$((hold * 1000)) --fault slice=300 --reconnect-window 1 --events $dir/events" \
    "$server" "$build/exchangecancelhost" "$c" >"$dir/out" 2>"$dir/err"
  runs=$(grep -c '#[0-9]*:' "$dir/out")
  faults=$(grep -c ' FAULT$' "$dir/out")
  left=$(sed -n 's/.*, \([0-9]*\) session(s) left$/\1/p' "$dir/out")
  # The first trial of each case is a warm-up, not judged.
  codes=$(sed -n 's/^[^#]*#[0-9]*: [0-9.]* s, \(.*\)$/\1/p' "$dir/out" | sed 's/ FAULT$//' | sort | uniq -c |
    awk '{ n = $1; $1 = ""; printf "%s%s x%d", sep, substr($0, 2), n; sep = "; " }')
  printf '%-28s %7s %7s %6s  %s\n' "$c" "$((runs - 1))" "$faults" "${left:-?}" "$codes"
  grep '^FAIL' "$dir/err" | cut -c1-300 | head -n 3
done <"$dir/cases"
