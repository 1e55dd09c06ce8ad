#!/bin/sh
# A fetch ended while it waits for its Continue answer, beside a second
# statement's open result and an open transaction, through unixODBC's driver
# manager (odbcfetchcancel.c), against a simulated server that answers in
# slices and holds the Continue's answer.
#   odbcfetchcancel.sh <library> <check program> [fetch|prepare|more|close ...]
set -u
lib=$1 prog=$2
shift 2
name=fetchcancel
# shellcheck source=odbcenv.sh
. "$(dirname "$0")/odbcenv.sh"
export QM_EVENTS="$dir/events"
: >"$QM_EVENTS"
QM_SERVER_ARGS="--fault step-faults=10000 --fault slice=300 --reconnect-window 1 --events $QM_EVENTS" "$server" "$prog" QuelmarkTest "$@"
