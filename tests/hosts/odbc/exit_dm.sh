#!/bin/sh
# Runs exithost (built against the driver manager) with the driver under
# test registered, against a simulated server of its own.
#   tests/hosts/odbc/exit_dm.sh <driver library> <exithost>
lib=$1
name=exit
. "$(cd "$(dirname "$0")" && pwd)/odbcenv.sh"
QM_ODBC_DRIVER=QuelmarkTest "$server" "$2" odbc
