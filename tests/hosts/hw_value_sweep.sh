#!/bin/sh
# The sweeps of values in and out of the driver, run by hand (not in CTest):
# the host families' bind-value tags into every column type
# (hw_value_sweep.py) and ODBC's conversions of every C type against every
# SQL type, in and out, texts read in pieces at every buffer length (also
# a first piece of one text form and the rest in the other, pieces of both
# forms in turn, and SQL_C_BINARY pieces in turn with them, of texts and of
# byte strings; each call against the same call without those that must
# leave it alone: another column's, the row before the next fetch,
# fixed-size calls and queries of the length) and
# NUMBER(p,s) and DECIMAL(p,s) texts within their sizes and the type
# catalogue (odbc/odbcvalues.c, "sweep"), and pyodbc reading
# every column type at its limits and binding every kind of Python value
# into every column type (odbc/pyodbc_sweep.py), each against a
# simulated server of its own and judged by a second connection. Counts on
# standard output.
#   tests/hosts/hw_value_sweep.sh [build folder, default build/main]
set -u
here=$(cd "$(dirname "$0")" && pwd)
build=${1:-$here/../../build/main}
lib=$build/libquelmarksql.so
status=0
"$here/../server/with_server.sh" "${QM_SYSTEM_PYTHON:-/usr/bin/python3}" "$here/hw_value_sweep.py" "$lib" || status=1
"$here/odbc/odbcvalues.sh" "$lib" "$build/odbcvalues_check" sweep || status=1
"$here/../server/with_server.sh" "${QM_SYSTEM_PYTHON:-/usr/bin/python3}" "$here/odbc/pyodbc_sweep.py" "$lib" || status=1
exit $status
