#!/bin/sh
# Two statements of one connection, the second waiting for the first's
# SLEEP, each cancelled at every moment, and the wait ended by
# request_timeout (odbceffects.c, "turns"); then the calls of an open result
# that wait behind the other statement's SLEEP (odbcturnwait.c: the fetches,
# SQLMoreResults, the column calls, SQLGetData and the closes), cancelled at
# each moment into the call and ended by request_timeout, `rounds` times
# each; through unixODBC's driver manager against a simulated server of
# their own. Run by hand, not in CTest.
#   tests/hosts/odbc/turn_sweep.sh [build folder, default build/main] [rounds, default 5]
set -u
lib=$(cd "${1:-$(dirname "$0")/../../../build/main}" && pwd)/libquelmarksql.so
rounds=${2:-5}
prog=$(dirname "$lib")/odbceffects_check
waits=$(dirname "$lib")/odbcturnwait_check
name=turns
# shellcheck source=odbcenv.sh
. "$(dirname "$0")/odbcenv.sh"
status=0
QM_SERVER_ARGS= "$server" "$prog" QuelmarkTest "$lib" turns || status=1
echo "| call | result | ender | trials | faults |"
echo "| --- | --- | --- | --- | --- |"
for at in 0.001 0.01 0.05 0.3 1.0 1.5; do
  QM_SERVER_ARGS= "$server" "$waits" QuelmarkTest "$lib" "$rounds" "$at" || status=1
done
exit $status
