#!/bin/sh
# Runs the R host (rhost.R) against the library; without R it is skipped
# (77), or fails under QM_REQUIRE_PEERS=1 (missing_peer.sh).
here=$(cd "$(dirname "$0")" && pwd)
command -v Rscript >/dev/null 2>&1 || { "$here/missing_peer.sh" "Rscript not found (scripts/setup.sh installs r-base-core)"; exit $?; }
exec Rscript --vanilla "$here/rhost.R" "$1"
