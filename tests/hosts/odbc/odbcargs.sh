#!/bin/sh
# Bad and unusual arguments against what the application ends up with,
# through unixODBC's driver manager and on the driver's own entry points
# (the check program, odbcargs.c), against a simulated server of its own.
#   odbcargs.sh <library> <check program>
set -u
lib=$1 prog=$2
name=args
# shellcheck source=odbcenv.sh
. "$(dirname "$0")/odbcenv.sh"
"$server" "$prog" QuelmarkTest "$lib"
