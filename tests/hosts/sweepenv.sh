# What the sweep scripts run by hand share (outcome_sweep.sh,
# commit_sweep.sh), sourced with `build` (the build folder) and `lib` (the
# driver library to judge) set: a temporary folder `dir`, removed on exit,
# with unixODBC's configuration registering `lib` as QuelmarkTest and the
# server's events file; `server`, the script that runs a program against a
# simulated server of its own; and the runs of the two outcome hosts, each
# printing its count line and its first inconsistent trials:
#   hw <server arguments> <outcomehost sweep arguments...>
#   odbc <server arguments> <odbcoutcome sweep arguments...>
here=$(cd "$(dirname "$0")" && pwd)
server=$here/../server/with_server.sh
dir=$(mktemp -d "${TMPDIR:-/tmp}/qm-sweep.XXXXXX") || exit 1
trap 'rm -rf "$dir"' EXIT
export ODBCSYSINI="$dir" ODBCINI="$dir/odbc.ini" LD_LIBRARY_PATH="$(dirname "$lib")" QM_EVENTS="$dir/events"
unset QUELMARK_ODBC_LOG ODBCINSTLIB
printf '[QuelmarkTest]\nDriver = %s\n' "$lib" >"$dir/odbcinst.ini"
: >"$dir/odbc.ini"

hw() {
  args=$1
  shift
  printf '[server %s] ' "$args"
  QM_SERVER_ARGS="$args" "$server" "$build/outcomehost_check" "$dir/scratch" sweep "$@" 2>"$dir/err" | tail -n 1
  grep -A2 '^INCONSISTENT' "$dir/err" | cut -c1-400 | head -n 9
}
odbc() {
  args=$1
  shift
  [ -x "$build/odbcoutcome_check" ] || return 0
  printf '[server %s] ' "$args"
  QM_SERVER_ARGS="$args" "$server" "$build/odbcoutcome_check" QuelmarkTest sweep "$@" >"$dir/out" 2>"$dir/err"
  tail -n 1 "$dir/out"
  grep -e '<-- ' "$dir/out" | cut -c1-200 | head -n 6
  grep '^INCONSISTENT' "$dir/err" | cut -c1-400 | head -n 3
}
