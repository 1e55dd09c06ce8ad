#!/bin/sh
# By hand: calls ended by a cancel or request_timeout at the end of a
# transaction (txcancelhost.c through the generic C family): a deadlock or
# a failure that rolls the transaction back crossing the Abort, the ender
# around the moment a sleep ends in a deadlock, the commit and rollback
# directives and the ET, COMMIT, ROLLBACK and ABORT texts with their answers
# held or ended at a random moment, and two connections ended at once, in
# QUEL and ANSI mode; an INSERT under auto-commit whose answer (in ANSI mode
# its COMMIT's) is held or ended at a random moment; the commit and rollback
# through Node.js (node/txcancel.js: koffi's worker and the family's own
# asynchronous request) and through ODBC (odbc/pyodbc_txcancel.py:
# SQLEndTran under request_timeout, the texts with SQLCancel), in QUEL mode.
# Each case runs its trials on a server of its own. A
# trial is a fault when the call outlives its ender's bound, when a commit
# or rollback that ran is told failure, when the next call fails without
# the ended call having said what became of the transaction, or when the
# transaction's row is not where the answer said; after the case, every
# session the server began must be ended or its line closed. One line per
# case: its trials, the faulty ones, the sessions left and the codes the
# calls answered.
#   tests/hosts/txcancel_sweep.sh <build folder> [trials] [library] [cases...]
# library: the driver library to judge (default the build's own); cases:
# txcancelhost's <case>:<ender>[:<from>-<to>], each run in both modes, or
# node or odbc (QUEL mode only; need node and koffi, python3-pyodbc).
set -u
build=$(cd "$1" && pwd) trials=${2:-10}
lib=${3:-$build/libquelmarksql.so}
shift $(($# < 3 ? $# : 3))
lib=$(cd "$(dirname "$lib")" && pwd)/$(basename "$lib")
here=$(cd "$(dirname "$0")" && pwd)
server=$here/../server/with_server.sh
dir=$(mktemp -d "${TMPDIR:-/tmp}/qm-txcsweep.XXXXXX") || exit 1
trap 'rm -rf "$dir"' EXIT
# The host is linked with the build's library; the judged one comes first.
mkdir "$dir/lib"
ln -s "$(readlink -f "$lib")" "$dir/lib/libquelmarksql.so.20"
export LD_LIBRARY_PATH="$dir/lib" QM_XC_TRIALS=$trials TMPDIR="$dir"

if [ $# -gt 0 ]; then
  printf '%s\n' "$@" >"$dir/cases"
else
  # sleepfail: SLEEP 1 then a deadlock, ended 0.95-1.05 s in (timeout: the
  # deadline of request_timeout=1 falls there); *at: the directive ended
  # 0-10 ms in; pairat: two fetches of 400 rows ended at one moment 0-10 ms
  # in.
  cat >"$dir/cases" <<'CASES'
deadlock:cancel
deadlock:timeout
failure:cancel
failure:timeout
sleepfail:cancel
sleepfail:timeout
commit:cancel
commit:timeout
rollback:cancel
rollback:timeout
ettext:cancel
rollbacktext:cancel
aborttext:cancel
aborttext:timeout
commitat:cancel
rollbackat:cancel
commitat:cancel:0-0.003
rollbackat:cancel:0-0.003
pair:cancel
pair:timeout
pairat:cancel
autoinsert:cancel
autoinsert:timeout
autoinsertat:cancel:0-0.005
node
odbc
CASES
fi

printf '%-6s %-26s %7s %7s %6s  %s\n' mode case trials faults left codes
for mode in QUEL ANSI; do
  while read -r c; do
    : >"$dir/events"
    if [ "$c" = node ] || [ "$c" = odbc ]; then
      [ "$mode" = QUEL ] || continue
      if [ "$c" = node ]; then
        # node/txcancel.js through koffi (scripts/setup.sh installs it, or
        # NODE_PATH names a folder that holds it).
        QM_EVENTS="$dir/events" QM_SERVER_ARGS="--fault step-faults=10000 --events $dir/events" \
          NODE_PATH="${NODE_PATH:-$here/node/node_modules}" \
          "$server" node "$here/node/txcancel.js" "$lib" "$trials" >"$dir/out" 2>&1
      else
        # odbc/pyodbc_txcancel.py through unixODBC (python3-pyodbc).
        QM_EVENTS="$dir/events" QM_SERVER_ARGS="--fault step-faults=10000 --events $dir/events" \
          "$server" /usr/bin/python3 "$here/odbc/pyodbc_txcancel.py" "$lib" "$trials" >"$dir/out" 2>&1
      fi
      summary=$(grep ' passed, .* failed$' "$dir/out" || echo "did not run: $(grep -m 1 -i 'error\|FAIL\|SKIP' "$dir/out")")
      printf '%-6s %-26s %7s %7s %6s  %s\n' "$mode" "$c" "$(grep -c ' #[0-9]*:' "$dir/out")" \
        "$(grep -c FAULT "$dir/out")" - "$summary"
      grep FAULT "$dir/out" | cut -c1-300 | head -n 3
      continue
    fi
    QM_XC_MODE=$mode QM_EVENTS="$dir/events" \
      QM_SERVER_ARGS="--fault step-faults=10000 --fault slice=300 --reconnect-window 1 --events $dir/events" \
      "$server" "$build/txcancelhost" "$c" >"$dir/out" 2>"$dir/err"
    runs=$(grep -c '#[0-9]*:' "$dir/out")
    faults=$(grep -c ' FAULT$' "$dir/out")
    left=$(sed -n 's/.*, \([0-9]*\) session(s) left$/\1/p' "$dir/out")
    # The first trial of each case is a warm-up, not judged.
    codes=$(sed -n 's/^[^#]*#[0-9]*: \(.*\)$/\1/p' "$dir/out" | sed 's/ FAULT$//' | sort | uniq -c |
      awk '{ n = $1; $1 = ""; printf "%s%s x%d", sep, substr($0, 2), n; sep = "; " }')
    printf '%-6s %-26s %7s %7s %6s  %s\n' "$mode" "$c" "$((runs - 1))" "$faults" "${left:-?}" "$codes"
    grep '^FAIL' "$dir/err" | cut -c1-300 | head -n 3
  done <"$dir/cases"
done
