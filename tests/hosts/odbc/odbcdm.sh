#!/bin/sh
# The ODBC driver under unixODBC's driver manager and installer, against the
# simulated server (run inside tests/server/with_server.sh):
#   - the driver and two data sources (plain, and TLS only) are registered
#     with odbcinst from templates in a temporary folder (ODBCSYSINI, ODBCINI),
#     as the README shows;
#   - the C check program connects through the manager (connection string and
#     data source, narrow and wide) and checks the calls served so far;
#   - isql and iusql connect through both data sources and run a query;
#   - isql and iusql given only the name of a data source that holds the user
#     and the password connect with them (SQLConnect with neither given);
#   - a refused connect names its reason on the first line that isql shows:
#     a data-source key that is no connection parameter, a data source that
#     is not there;
#   - SQLConfigDataSource (narrow and wide) adds data sources through the
#     driver's ConfigDSN, odbcinst -q lists them, isql connects through one,
#     and a remove request takes them away again.
#   - the statement check program prepares, executes, fetches, converts and
#     binds parameters through the manager;
#   odbcdm.sh <library> <check program> <statement check program>
set -u
lib=$1 prog=$2 stmtprog=$3
for tool in isql iusql odbcinst; do
  command -v $tool >/dev/null 2>&1 || { "$(dirname "$0")/../missing_peer.sh" "$tool (unixODBC)"; exit $?; }
done
dir=$(mktemp -d "${TMPDIR:-/tmp}/qm-odbc.XXXXXX") || exit 1
trap 'rm -rf "$dir"' EXIT
export ODBCSYSINI="$dir" ODBCINI="$dir/odbc.ini"
unset QUELMARK_ODBC_LOG ODBCINSTLIB
: >"$dir/odbcinst.ini"
: >"$dir/odbc.ini"
host=${QM_SERVER_HOST:-127.0.0.1} user=${QM_SERVER_USER:-u} password=${QM_SERVER_PASSWORD:-p}

fail() {
  echo "FAIL: $*"
  exit 1
}

cat >"$dir/driver.ini" <<INI
[QuelmarkTest]
Description = Quelmark ODBC driver under test
Driver = $lib
Setup = $lib
INI
odbcinst -i -d -f "$dir/driver.ini" >/dev/null || fail "odbcinst could not register the driver"
# qmtls reaches the server over TLS alone: its plain port is closed.
cat >"$dir/dsn.ini" <<INI
[qmtest]
Driver = QuelmarkTest
host = $host
dbs_port = ${QM_SERVER_PORT:-1025}
sslmode = DISABLE
cop = false

[qmtls]
Driver = QuelmarkTest
host = $host
dbs_port = 9
https_port = ${QM_SERVER_TLS_PORT:-443}
sslmode = VERIFY-FULL
sslca = ${QM_SERVER_CA:-}
cop = false

[qmcred]
Driver = QuelmarkTest
host = $host
dbs_port = ${QM_SERVER_PORT:-1025}
sslmode = DISABLE
cop = false
UID = $user
PWD = $password

[qmdesc]
Driver = QuelmarkTest
Description = a key that is no connection parameter
host = $host
dbs_port = ${QM_SERVER_PORT:-1025}
sslmode = DISABLE
cop = false
INI
odbcinst -i -s -f "$dir/dsn.ini" >/dev/null || fail "odbcinst could not add the data sources"

"$prog" connect QuelmarkTest qmtest || fail "the check program"
"$stmtprog" QuelmarkTest "$lib" || fail "the statement check program"

# isql (narrow) and iusql (wide) through each data source run a query and
# show its row.
for dsn in qmtest qmtls; do
  for tool in isql iusql; do
    out=$(echo "SELECT 1" | "$tool" -v "$dsn" "$user" "$password" 2>&1)
    case "$out" in
      *"Connected!"*) ;;
      *) echo "$out"; fail "$tool did not connect through $dsn" ;;
    esac
    echo "$out" | grep -Eq '^\| *1 *\|' || { echo "$out"; fail "$tool gave no rows through $dsn"; }
  done
done
out=$(printf 'CREATE TABLE qmisql (n INTEGER, s VARCHAR(10))\nINSERT INTO qmisql VALUES (42, '"'"'forty-two'"'"')\nSELECT n, s FROM qmisql\n' |
  isql -v -b qmtest "$user" "$password" 2>&1)
echo "$out" | grep -Eq '^42 *forty-two *$|^\| *42 *\| *forty-two *\|' || { echo "$out"; fail "isql did not show the inserted row"; }
# isql shows a column's values in its display size: a NUMBER whose scale is
# above its precision whole (zeros after the point), narrow and wide.
for tool in isql iusql; do
  out=$(printf 'CREATE TABLE qmisqln_%s (n NUMBER(3,5))\nINSERT INTO qmisqln_%s VALUES (-0.00999)\nSELECT n FROM qmisqln_%s\n' \
    "$tool" "$tool" "$tool" | "$tool" -v -b qmtest "$user" "$password" 2>&1)
  echo "$out" | grep -Eq '^(\| *)?-\.00999 *\|?$' || { echo "$out"; fail "$tool did not show NUMBER(3,5) -0.00999 whole"; }
done
# SQLConnect with an empty user name and password: the data source's own
# entries serve (narrow and wide).
for tool in isql iusql; do
  out=$(echo "SELECT 1" | "$tool" -v qmcred 2>&1)
  echo "$out" | grep -Eq '^\| *1 *\|' || { echo "$out"; fail "$tool did not connect with the user and password of qmcred"; }
done

# A refused connect: the first line of isql's message (the driver's
# diagnostic, which the driver manager shows cut after about 500 bytes)
# says why. expect_refusal <text> <isql arguments...>
expect_refusal() {
  want=$1
  shift
  out=$(echo "quit" | isql -v "$@" 2>&1)
  first=$(echo "$out" | grep -m1 '^\[08000\]')
  case "$first" in
    *"$want"*) ;;
    *) echo "$out"; fail "isql $*: the first line of the message does not say $want" ;;
  esac
}
expect_refusal 'unknown connection parameter "description"' qmdesc "$user" "$password"
expect_refusal 'data source "qmnone" not found' -k "DRIVER={QuelmarkTest};DSN=qmnone;UID=$user;PWD={$password}"

# Data sources configured through the installer and the driver's ConfigDSN.
attrs="host=$host dbs_port=${QM_SERVER_PORT:-1025} sslmode=DISABLE cop=false"
# shellcheck disable=SC2086
"$prog" configdsn QuelmarkTest qmcfg $attrs || fail "SQLConfigDataSource"
# shellcheck disable=SC2086
"$prog" configdsn QuelmarkTest w:qmcfgw $attrs || fail "SQLConfigDataSourceW"
listed=$(odbcinst -q -s)
echo "$listed" | grep -qx '\[qmcfg\]' || fail "odbcinst -q -s does not list qmcfg: $listed"
echo "$listed" | grep -qx '\[qmcfgw\]' || fail "odbcinst -q -s does not list qmcfgw: $listed"
odbcinst -q -s -n qmcfg | grep -Eq "^host *= *$host\$" || fail "qmcfg lacks its host: $(odbcinst -q -s -n qmcfg)"
out=$(echo "quit" | isql -v qmcfgw "$user" "$password" 2>&1)
case "$out" in *"Connected!"*) ;; *) echo "$out"; fail "isql did not connect through qmcfgw" ;; esac
"$prog" configdsn QuelmarkTest -qmcfg || fail "remove qmcfg"
"$prog" configdsn QuelmarkTest -w:qmcfgw || fail "remove qmcfgw"
listed=$(odbcinst -q -s)
echo "$listed" | grep -q 'qmcfg' && fail "the removed data sources are still listed: $listed"
echo "$listed" | grep -qx '\[qmtest\]' || fail "qmtest went too: $listed"
exit 0
