#!/bin/sh
# Values through unixODBC's driver manager, judged by what a second
# connection reads back (odbcvalues.c): the parameters' conversions, FLOAT
# texts, empty values in pieces and ODBC 2 column attributes ("ci"), or the
# sweep of every C type against every SQL type ("sweep", by hand:
# tests/hosts/hw_value_sweep.sh).
#   odbcvalues.sh <library> <check program> [ci|sweep]
set -u
lib=$1 prog=$2 mode=${3:-ci}
name=values
# shellcheck source=odbcenv.sh
. "$(dirname "$0")/odbcenv.sh"
"$server" "$prog" QuelmarkTest "$lib" "$mode"
