#!/bin/sh
# What ODBC calls answer against what they did, through unixODBC's driver
# manager (the check program, odbceffects.c) and pyodbc (pyodbc_effects.py),
# each part against a simulated server of its own: the ordinary server, one
# that cuts the line of a request naming QM_DROP, one that never answers
# a Continue, and one whose faults a second connection arms (bulk loads
# committed by SQLEndTran).
#   odbceffects.sh <library> <check program>
set -u
lib=$1 prog=$2
name=effects
# shellcheck source=odbcenv.sh
. "$(dirname "$0")/odbcenv.sh"

status=0
QM_SERVER_ARGS= "$server" "$prog" QuelmarkTest "$lib" main || status=1
QM_SERVER_ARGS="--fault drop-before-exec" "$server" "$prog" QuelmarkTest "$lib" drop || status=1
QM_SERVER_ARGS="--fault stall-body=6" "$server" "$prog" QuelmarkTest "$lib" stall || status=1
QM_SERVER_ARGS="--amps 4 --fault step-faults=10000" "$server" "$prog" QuelmarkTest "$lib" loadcommit || status=1
QM_SERVER_ARGS= "$server" "${QM_SYSTEM_PYTHON:-/usr/bin/python3}" "$here/pyodbc_effects.py" "$lib"
rc=$?
# pyodbc missing (a partial build) skips the test, unless a check above failed.
[ $rc -eq 77 ] && [ $status -eq 0 ] && exit 77
[ $rc -ne 0 ] && [ $rc -ne 77 ] && status=1
exit $status
