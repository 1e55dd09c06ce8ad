#!/bin/sh
# Runs the R host (rhost.R) against the library; skipped (77) without R.
here=$(cd "$(dirname "$0")" && pwd)
command -v Rscript >/dev/null 2>&1 || { echo "SKIP: Rscript not found (scripts/setup.sh installs r-base-core)"; exit 77; }
exec Rscript --vanilla "$here/rhost.R" "$1"
