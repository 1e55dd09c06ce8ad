#!/bin/sh
# By hand: results of a million rows of ten typed columns (the simulated
# server's replayed rows) ended while they are read and turned into each
# family's values (hw and Rust a row a call, R and Node.js in one call), or
# written into a CSV file by the request's own call, with
# tests/hosts/fetchcancelhost.c. Cases are lines "<case> <log bits>":
# <family>:<ender>[@<ms>][/<rows>] as fetchcancelhost.c takes them (a cancel
# or a close from another thread <ms> after the call began, request_timeout,
# a held Continue under request_timeout, a cancel during the Node.js block
# dump, the peak memory of a fetch), the log bits 0 or 2 (per-row debug
# logging, written to /dev/null). Each case runs its trials on a server of
# its own, one trial at a time, in one process after a warm-up trial (the
# process's first error of a kind names its stack, a cost of its own; the
# warm-up is shown, not counted). A trial is right as fetchcancelhost.c judges
# it: the call returns within QM_FETCHCANCEL_BOUND seconds (0.5) of its
# ender with the ender's error, the next request works, the open
# transaction commits, no session is left on the server.
# A line per trial, then the table: for each case the trials, the faults,
# the median and the longest time past the ender, and the trials over 0.5 s.
#   tests/hosts/fetchcancel_sweep.sh <build folder> [trials] [library] [cases file]
# library: the driver library to judge (default the build's own).
set -u
build=$(cd "$1" && pwd) trials=${2:-3}
lib=${3:-$build/libquelmarksql.so}
lib=$(cd "$(dirname "$lib")" && pwd)/$(basename "$lib")
here=$(cd "$(dirname "$0")" && pwd)
dir=$(mktemp -d "${TMPDIR:-/tmp}/qm-fetchcancel.XXXXXX") || exit 1
trap 'rm -rf "$dir"' EXIT
export LD_LIBRARY_PATH="$(dirname "$lib")" TMPDIR="$dir"
export QM_FETCHCANCEL_BOUND=${QM_FETCHCANCEL_BOUND:-0.5}

if [ $# -ge 4 ]; then
  cp "$4" "$dir/cases"
else
  # On a loaded machine a million rows take 0.5-1 s a row a call (hw),
  # 1.5-3 s in one call (R, Node.js), 2-4 s as JSON (Rust) and 1.3-3 s
  # into a CSV file; per-row logging makes them ten times slower.
  cat >"$dir/cases" <<'CASES'
hw:cancel@300 0
hw:cancel@700 0
rhw:cancel@500 0
rhw:cancel@1200 0
rhw:cancel@1800 0
jshw:cancel@500 0
jshw:cancel@1200 0
jshw:cancel@1800 0
rust:cancel@800 0
rust:cancel@2000 0
csv:cancel@500 0
csv:cancel@1100 0
hw:close@400 0
rhw:close@1200 0
jshw:close@1200 0
rust:close@1500 0
csv:close@800 0
csv:timeout 0
csv:held/200000 0
rhw:timeout 0
jshw:timeout 0
hw:cancel@2000 2
rhw:cancel@3000 2
jshw:cancel@3000 2
rust:cancel@3000 2
csv:cancel@1000 2
jshw:dumpcut/20000 2
jshw:dumpcut/100000 2
jshw:peak/200000 0
CASES
fi

n=0
while read -r c log; do
  [ -n "$c" ] || continue
  n=$((n + 1))
  ev="$dir/events.$n"
  QM_EVENTS="$ev" QM_FETCHCANCEL_LOG="$log" \
    QM_SERVER_ARGS="--replay-rows 1000000 --replay-schema bench --fault step-faults=900 --events $ev" \
    "$here/../server/with_server.sh" sh -c '
      set -- "$@" "$3"
      i=0
      while [ $i -lt "$1" ]; do set -- "$@" "$3"; i=$((i + 1)); done
      b=$2 c=$3 d=$4 l=$5
      shift 5
      "$b/fetchcancelhost" 1000000 "$@" 2>"$d/err" | sed "s|^|$c:$l |; 1s|^|warm-up |"
      grep -m 3 "^told\|^FAIL" "$d/err" | cut -c1-240 | sed "s/^/    /"' \
    sh "$trials" "$build" "$c" "$dir" "$log" </dev/null
done <"$dir/cases" | tee "$dir/results"

echo
echo "library: $lib"
"$here/past_table.sh" "$dir/results" "case:log"
