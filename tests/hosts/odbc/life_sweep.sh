#!/bin/sh
# By hand, not in CTest: the long soak of a connection's life: odbclife.sh's
# parts with `rounds` rounds of connections left with children in every
# state (descriptors after the first and the last round, and memory,
# printed), then SQLDisconnect beside a call on another thread that keeps
# it past the bound.
#   tests/hosts/odbc/life_sweep.sh <library> <check program (build/main/odbclife_check)> [rounds]
set -u
lib=$1 prog=$2 rounds=${3:-300}
here=$(dirname "$0")
status=0
"$here/odbclife.sh" "$lib" "$prog" "$rounds" || status=1
name=lifesweep
# shellcheck source=odbcenv.sh
. "$here/odbcenv.sh"
QM_SERVER_ARGS="--fault step-faults=15000" "$server" "$prog" QuelmarkTest "$lib" busy long || status=1
exit $status
