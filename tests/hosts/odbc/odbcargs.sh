#!/bin/sh
# Bad and unusual arguments against what the application ends up with,
# through unixODBC's driver manager and on the driver's own entry points
# (the check program, odbcargs.c), against a simulated server of its own.
#   odbcargs.sh <library> <check program>
set -u
lib=$1 prog=$2
here=$(cd "$(dirname "$0")" && pwd)
dir=$(mktemp -d "${TMPDIR:-/tmp}/qm-odbc-args.XXXXXX") || exit 1
trap 'rm -rf "$dir"' EXIT
export ODBCSYSINI="$dir" ODBCINI="$dir/odbc.ini"
unset QUELMARK_ODBC_LOG ODBCINSTLIB
printf '[QuelmarkTest]\nDescription = Quelmark ODBC driver under test\nDriver = %s\n' "$lib" >"$dir/odbcinst.ini"
: >"$dir/odbc.ini"
"$here/../../server/with_server.sh" "$prog" QuelmarkTest "$lib"
