#!/bin/sh
# What an ODBC application is told around a commit whose line is lost,
# through unixODBC's driver manager (odbcoutcome.c), each part against a
# simulated server of its own: one that drops the line before a marked
# request runs and one that drops it after, without reconnection (an
# orphaned transaction is rolled back at once), then with the recoverable
# network protocol inside a transaction.
#   odbcoutcome.sh <library> <check program>
set -u
lib=$1 prog=$2
here=$(cd "$(dirname "$0")" && pwd)
server=$here/../../server/with_server.sh
dir=$(mktemp -d "${TMPDIR:-/tmp}/qm-odbc-outcome.XXXXXX") || exit 1
trap 'rm -rf "$dir"' EXIT
export ODBCSYSINI="$dir" ODBCINI="$dir/odbc.ini"
unset QUELMARK_ODBC_LOG ODBCINSTLIB
printf '[QuelmarkTest]\nDescription = Quelmark ODBC driver under test\nDriver = %s\n' "$lib" >"$dir/odbcinst.ini"
: >"$dir/odbc.ini"

status=0
for when in before after; do
  QM_SERVER_ARGS="--reconnect-window 0 --fault drop-$when-exec=2" "$server" "$prog" QuelmarkTest lost || status=1
  QM_SERVER_ARGS="--fault rnp --fault drop-$when-exec" "$server" "$prog" QuelmarkTest tx || status=1
done
exit $status
