#!/bin/sh
# The ODBC driver under unixODBC's driver manager: registers the library as
# a driver in a temporary odbcinst.ini (ODBCSYSINI) with a data source in a
# temporary odbc.ini (ODBCINI), then runs the C check program and isql/iusql.
#   odbcdm.sh <library> <check program>
# Runs inside tests/server/with_server.sh. Exit 77 while the driver cannot
# connect yet (everything before the connection still checked).
set -u
lib=$1 prog=$2
command -v isql >/dev/null 2>&1 || { echo "isql is missing"; exit 77; }
dir=$(mktemp -d "${TMPDIR:-/tmp}/qm-odbc.XXXXXX") || exit 1
trap 'rm -rf "$dir"' EXIT
cat >"$dir/odbcinst.ini" <<INI
[QuelmarkTest]
Description = Quelmark ODBC driver under test
Driver = $lib
INI
cat >"$dir/odbc.ini" <<INI
[qmtest]
Driver = QuelmarkTest
host = ${QM_SERVER_HOST:-127.0.0.1}
dbs_port = ${QM_SERVER_PORT:-1025}
INI
export ODBCSYSINI="$dir" ODBCINI="$dir/odbc.ini"
unset QUELMARK_ODBC_LOG

"$prog" QuelmarkTest
status=$?
[ $status -eq 0 ] || [ $status -eq 77 ] || exit $status

# isql (narrow) and iusql (wide): the manager loads the driver for the data
# source; its answer to the connect must be the driver's own diagnostic (isql
# shows it; iusql does not print it), or a working session that runs a
# statement.
for tool in isql iusql; do
  out=$(echo "SELECT 1" | "$tool" -b -v qmtest "${QM_SERVER_USER:-u}" "${QM_SERVER_PASSWORD:-p}" 2>&1)
  rc=$?
  if [ $rc -eq 0 ]; then
    continue
  fi
  case "$out" in
    *"[Quelmark SQL Driver]"*"not supported yet"*) status=77 ;;
    *"Could not SQLDriverConnect"*) [ "$tool" = iusql ] && [ $status -eq 77 ] || { echo "$out"; exit 1; } ;;
    *) echo "$tool failed ($rc):"; echo "$out"; exit 1 ;;
  esac
done
exit $status
