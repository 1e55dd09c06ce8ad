#!/bin/sh
# Calls of a statement that wait for their connection's turn behind another
# statement's long request, ended by SQLCancel or request_timeout, through
# unixODBC's driver manager (odbcturnwait.c) against a simulated server of
# its own.
#   odbcturnwait.sh <library> <check program> [rounds]
set -u
lib=$1 prog=$2
name=turnwait
# shellcheck source=odbcenv.sh
. "$(dirname "$0")/odbcenv.sh"
QM_SERVER_ARGS= "$server" "$prog" QuelmarkTest "$lib" ${3:-}
