#!/bin/sh
# Two statements of one connection, the second waiting for the first's
# SLEEP, each cancelled at every moment, and the wait ended by
# request_timeout (odbceffects.c, "turns"), through unixODBC's driver
# manager against a simulated server of its own. Run by hand, not in CTest.
#   tests/hosts/odbc/turn_sweep.sh [build folder, default build/main]
set -u
lib=$(cd "${1:-$(dirname "$0")/../../../build/main}" && pwd)/libquelmarksql.so
prog=$(dirname "$lib")/odbceffects_check
name=turns
# shellcheck source=odbcenv.sh
. "$(dirname "$0")/odbcenv.sh"
QM_SERVER_ARGS= "$server" "$prog" QuelmarkTest "$lib" turns
