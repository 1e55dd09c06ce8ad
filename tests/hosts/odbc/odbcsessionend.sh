#!/bin/sh
# The end of an ODBC connection's session against a simulated server of its
# own (odbcsessionend.c): disconnects after closes left to a thread of
# their own, and the calls after a session was given up.
#   odbcsessionend.sh <library> <check program> dm|direct [rounds] CASE...
set -u
lib=$1 prog=$2
shift 2
name=sessionend
# shellcheck source=odbcenv.sh
. "$(dirname "$0")/odbcenv.sh"
export QM_EVENTS="$dir/events"
: >"$QM_EVENTS"
QM_SERVER_ARGS="--fault step-faults=${QM_SESSIONEND_HOLD_MS:-1500} --fault slice=300 --reconnect-window 2 --events $QM_EVENTS" \
  "$server" "$prog" QuelmarkTest "$lib" "$@"
