#!/bin/sh
# Bulk exports with bound parameters and prepared bulk requests through
# unixODBC's driver manager (odbcbulkprep.c), then pyodbc
# (pyodbc_bulkprep.py), against one simulated server that exports in
# blocks of 4 rows and tells what it ran in its events file (each program
# counts what its own requests added).
#   odbcbulkprep.sh <library> <check program>
set -u
lib=$1 prog=$2
name=bulkprep
# shellcheck source=odbcenv.sh
. "$(dirname "$0")/odbcenv.sh"
export QM_EVENTS="$dir/events"
# shellcheck disable=SC2016
QM_SERVER_ARGS="--amps 4 --fault rushdrain-block-rows=4 --events $QM_EVENTS" "$server" sh -c '
    status=0
    "$1" QuelmarkTest "$2" || status=1
    "$3" "$4" "$5" "$6"
    rc=$?
    # pyodbc missing (a partial build) skips the test, unless the check above failed.
    [ $rc -eq 77 ] && [ $status -eq 0 ] && exit 77
    [ $rc -ne 0 ] && [ $rc -ne 77 ] && status=1
    exit $status' sh "$prog" "$dir/scratch" "${QM_SYSTEM_PYTHON:-/usr/bin/python3}" "$here/pyodbc_bulkprep.py" "$lib" \
    "$dir/pyscratch"
