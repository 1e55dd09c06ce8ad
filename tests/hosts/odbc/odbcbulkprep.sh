#!/bin/sh
# Bulk exports with bound parameters and prepared bulk requests through
# unixODBC's driver manager (odbcbulkprep.c) and pyodbc
# (pyodbc_bulkprep.py), each against a simulated server of its own that
# exports in blocks of 4 rows and tells what it ran in its events file.
#   odbcbulkprep.sh <library> <check program>
set -u
lib=$1 prog=$2
name=bulkprep
# shellcheck source=odbcenv.sh
. "$(dirname "$0")/odbcenv.sh"
export QM_EVENTS="$dir/events"
args="--amps 4 --fault rushdrain-block-rows=4 --events $QM_EVENTS"
status=0
QM_SERVER_ARGS="$args" "$server" "$prog" QuelmarkTest "$dir/scratch" || status=1
QM_SERVER_ARGS="$args" "$server" "${QM_SYSTEM_PYTHON:-/usr/bin/python3}" "$here/pyodbc_bulkprep.py" "$lib" \
    "$dir/pyscratch"
rc=$?
# pyodbc missing (a partial build) skips the test, unless the check above failed.
[ $rc -eq 77 ] && [ $status -eq 0 ] && exit 77
[ $rc -ne 0 ] && [ $rc -ne 77 ] && status=1
exit $status
