#!/bin/sh
# Every ODBC call that answers for a request which committed a transaction
# holding a discarded load's notice, against the same request without the
# notice (odbcanswers.c), and what pyodbc shows of the same
# (pyodbc_answers.py), through unixODBC's driver manager against a
# simulated server of its own. Run by hand, not in CTest.
#   tests/hosts/odbc/answers_sweep.sh [build folder, default build/main]
set -u
lib=$(cd "${1:-$(dirname "$0")/../../../build/main}" && pwd)/libquelmarksql.so
prog=$(dirname "$lib")/odbcanswers_check
name=answers
# shellcheck source=odbcenv.sh
. "$(dirname "$0")/odbcenv.sh"
status=0
QM_SERVER_ARGS="--amps 4" "$server" "$prog" QuelmarkTest sweep || status=1
QM_SERVER_ARGS="--amps 4" "$server" "${QM_SYSTEM_PYTHON:-/usr/bin/python3}" "$here/pyodbc_answers.py" "$lib" || status=1
exit $status
