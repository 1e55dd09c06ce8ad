#!/bin/sh
# What an ODBC application is told around a commit whose line is lost,
# through unixODBC's driver manager (odbcoutcome.c), each part against a
# simulated server of its own: one that drops the line before a marked
# request runs and one that drops it after, without reconnection (an
# orphaned transaction is rolled back at once), then with the recoverable
# network protocol inside a transaction, kept by the server or rolled back
# at once; a load rolled back with the transaction by the database; what
# follows a discarded load; then every way of writing a commit or rollback,
# and the disconnect, with loads waiting and without.
#   odbcoutcome.sh <library> <check program>
set -u
lib=$1 prog=$2
name=outcome
# shellcheck source=odbcenv.sh
. "$(dirname "$0")/odbcenv.sh"

status=0
for when in before after; do
  QM_SERVER_ARGS="--reconnect-window 0 --fault drop-$when-exec=2" "$server" "$prog" QuelmarkTest lost || status=1
  QM_SERVER_ARGS="--fault rnp --fault drop-$when-exec" "$server" "$prog" QuelmarkTest tx || status=1
done
QM_SERVER_ARGS="--fault rnp --reconnect-window 0 --fault drop-after-exec" "$server" "$prog" QuelmarkTest txlost ||
  status=1
# The database rolls back the transaction a load waits in.
QM_SERVER_ARGS="--amps 4" "$server" "$prog" QuelmarkTest rollback || status=1
# What follows a load discarded by the database's rollback, a failed
# execution or the application's rollback: the commit of what came after.
QM_SERVER_ARGS="--amps 4" "$server" "$prog" QuelmarkTest discard >/dev/null || status=1
# Every way of writing the end of a transaction, with loads waiting and
# without, and the disconnect that rolls a waiting load back.
QM_SERVER_ARGS="--amps 4" "$server" "$prog" QuelmarkTest sweep texts >/dev/null || status=1
exit $status
