#!/bin/sh
# By hand, not in CTest: the long soak of a connection's life (odbclife.c),
# each part against a simulated server of its own: `rounds` rounds of
# connections left with children in every state, disconnected and freed,
# through unixODBC's driver manager and on the driver's own entry points
# (descriptors after the first and the last round, and memory, printed);
# the frees of parents with children; SQLDisconnect beside a call on another
# thread, within the bound and past it.
#   tests/hosts/odbc/life_sweep.sh <library> <check program (build/main/odbclife_check)> [rounds]
set -u
lib=$1 prog=$2 rounds=${3:-300}
name=lifesweep
# shellcheck source=odbcenv.sh
. "$(dirname "$0")/odbcenv.sh"

status=0
QM_SERVER_ARGS= "$server" "$prog" QuelmarkTest "$lib" loop "$rounds" || status=1
QM_SERVER_ARGS= "$server" "$prog" QuelmarkTest "$lib" free || status=1
QM_SERVER_ARGS="--fault step-faults=1500" "$server" "$prog" QuelmarkTest "$lib" busy short || status=1
QM_SERVER_ARGS="--fault step-faults=15000" "$server" "$prog" QuelmarkTest "$lib" busy long || status=1
exit $status
