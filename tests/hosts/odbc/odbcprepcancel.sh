#!/bin/sh
# SQLCancel while an execution still reads its parameters, through
# unixODBC's driver manager (odbcprepcancel.c), against a simulated server.
#   odbcprepcancel.sh <library> <check program>
set -u
lib=$1 prog=$2
name=prepcancel
# shellcheck source=odbcenv.sh
. "$(dirname "$0")/odbcenv.sh"
"$server" "$prog" QuelmarkTest
