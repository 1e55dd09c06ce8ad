#!/bin/sh
# A connection's life and what it owns (odbclife.c), each part against a
# simulated server of its own: a short loop of connections left with
# children in every state, disconnected and freed (judged by the process's
# descriptor count; through the driver manager and on the driver's own entry
# points), the frees of parents with children, and a disconnect that waits
# for a call on another thread. The long loop and the refusal past the
# bound run by hand (tests/hosts/odbc/life_sweep.sh).
#   odbclife.sh <library> <check program> [rounds]
set -u
lib=$1 prog=$2 rounds=${3:-20}
name=life
# shellcheck source=odbcenv.sh
. "$(dirname "$0")/odbcenv.sh"

status=0
QM_SERVER_ARGS= "$server" "$prog" QuelmarkTest "$lib" loop "$rounds" || status=1
QM_SERVER_ARGS= "$server" "$prog" QuelmarkTest "$lib" free || status=1
QM_SERVER_ARGS="--fault step-faults=1500" "$server" "$prog" QuelmarkTest "$lib" busy short || status=1
exit $status
