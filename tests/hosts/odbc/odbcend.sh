#!/bin/sh
# What an ODBC application is told when something ends a call that commits
# a waiting load (odbcend.c), through unixODBC's driver manager, against a
# simulated server that holds a step's answer on demand (step-faults) and
# tells so in its events file.
#   odbcend.sh <library> <check program> [check|sweep [quick]]
set -u
lib=$1 prog=$2
shift 2
name=end
# shellcheck source=odbcenv.sh
. "$(dirname "$0")/odbcenv.sh"
export QM_EVENTS="$dir/events"
# The hold of a step's answer (ms): above a second, so that request_timeout 1
# strikes within it in the sweep.
hold=${QM_END_HOLD:-3000}
[ $# -gt 0 ] || set -- check
# The END LOADING of a table named *_r is refused (loads=N refuse=J).
QM_SERVER_ARGS="--amps 4 --fault step-faults=$hold --fault rushfill-refuse-end --fault rushfill-refuse-end-suffix=_r \
--events $QM_EVENTS" "$server" "$prog" QuelmarkTest "$dir/scratch" "$@"
