# What the ODBC host scripts share, sourced with `lib` (the driver under
# test) and `name` (a word for the folder's name) set: a temporary folder
# for unixODBC's configuration (ODBCSYSINI, ODBCINI), removed on exit, that
# registers the driver as QuelmarkTest and holds no data source. Sets `dir`
# (that folder), `here` (this folder) and `server` (the script that runs a
# program against a simulated server of its own).
here=$(cd "$(dirname "$0")" && pwd)
server=$here/../../server/with_server.sh
dir=$(mktemp -d "${TMPDIR:-/tmp}/qm-odbc-$name.XXXXXX") || exit 1
trap 'rm -rf "$dir"' EXIT
export ODBCSYSINI="$dir" ODBCINI="$dir/odbc.ini"
unset QUELMARK_ODBC_LOG ODBCINSTLIB
printf '[QuelmarkTest]\nDescription = Quelmark ODBC driver under test\nDriver = %s\n' "$lib" >"$dir/odbcinst.ini"
: >"$dir/odbc.ini"
