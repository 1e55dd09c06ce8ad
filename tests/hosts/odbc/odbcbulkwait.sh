#!/bin/sh
# Bulk work through unixODBC's driver manager whose own sessions keep it
# waiting, ended by SQLCancel from another thread (odbcbulkwait.c), against
# a simulated server whose faults a second connection arms: a load whose
# control session's line is silent, an export whose export session's line
# drips, and an export whose block, asked for as its rows are read, is held.
#   odbcbulkwait.sh <library> <check program> [TRIALS sweep]   (a sweep by hand)
set -u
lib=$1 prog=$2
shift 2
name=bulkwait
# shellcheck source=odbcenv.sh
. "$(dirname "$0")/odbcenv.sh"

export QM_EVENTS="$dir/events"
: >"$QM_EVENTS"
if [ $# -gt 0 ]; then
  set -- "$@"
else
  set -- 1 load control silent export session drip export read silent
fi
QM_SERVER_ARGS="--amps 4 --fault step-faults=${QM_BULKWAIT_HOLD:-60}000 --events $QM_EVENTS" \
  "$server" "$prog" QuelmarkTest "$dir" "$@"
