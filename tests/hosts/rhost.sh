#!/bin/sh
# Runs an R host (rhost.R, or the script named after the library, with the
# arguments that follow it) against the library; without R it is skipped
# (77), or fails under QM_REQUIRE_PEERS=1 (missing_peer.sh).
#   rhost.sh <library> [<script> [<argument>...]]
here=$(cd "$(dirname "$0")" && pwd)
command -v Rscript >/dev/null 2>&1 || { "$here/missing_peer.sh" "Rscript not found (scripts/setup.sh installs r-base-core)"; exit $?; }
lib=$1
script=${2:-rhost.R}
[ $# -ge 2 ] && shift 2 || shift 1
exec Rscript --vanilla "$here/$script" "$lib" "$@"
