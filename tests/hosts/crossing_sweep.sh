#!/bin/sh
# By hand: a cancel whose Abort may cross the answer of the request it ends
# (the answer held until the Abort comes, or a cancel at a delay with
# nothing held), judged by the tables read back from a second connection
# after the commit: ANSI and QUEL, auto-commit on and off, an INSERT, a
# batch and a commit through the generic C family (outcomehost.c, crossing
# mode, which prints a table of counts), then the R and Rust families'
# typed rows in an open transaction, the second segment's answer held
# (prepcancelhost.c, "@held"), and cancelled at delays with nothing held.
#   tests/hosts/crossing_sweep.sh <build folder> [rounds] [library]
# rounds: repeats (the delays move each round); library: the driver
# library to judge (default the build's own), e.g. an older build's.
set -u
build=$(cd "$1" && pwd) rounds=${2:-1}
lib=${3:-$build/libquelmarksql.so}
# shellcheck source=sweepenv.sh
. "$(dirname "$0")/sweepenv.sh"

QM_SERVER_ARGS="--fault hold-answer=30000 --events $QM_EVENTS" \
  "$server" "$build/outcomehost_check" "$dir/scratch" crossing "$rounds" 2>"$dir/err"
grep -A2 '^INCONSISTENT' "$dir/err" | cut -c1-400 | head -n 12

# The typed families: each trial a row "<family> ...: ok" or its fault.
ok=0 bad=0
r=0
while [ "$r" -lt "$rounds" ]; do
  for family in rhw-typed rust-typed; do
    for at in held 150 400 800 1500; do
      : >"$QM_EVENTS"
      arm=
      [ "$at" = held ] && arm="QM_STEP_FAULT hold 2 INSERT INTO pc"
      (
        [ -n "$arm" ] && export QM_PREPCANCEL_ARM="$arm"
        QM_SERVER_ARGS="--fault step-faults=30000 --events $QM_EVENTS" QM_PREPCANCEL_LOG=0 QM_PREPCANCEL_BOUND=10 \
          "$server" "$build/prepcancelhost" 40000 "$family@$at" >"$dir/out" 2>"$dir/err"
      )
      if [ $? -eq 0 ]; then
        ok=$((ok + 1))
      else
        bad=$((bad + 1))
        printf '%s@%s: ' "$family" "$at"
        cut -c1-300 "$dir/out" | tail -n 1
        grep -v '^ at ' "$dir/err" | cut -c1-300 | head -n 3
      fi
    done
  done
  r=$((r + 1))
done
printf 'typed families in an open transaction: %d trials, %d faulty\n' $((ok + bad)) "$bad"
