#!/usr/bin/env bash
# Installs the Debian packages listed in scripts/packages.txt that are missing.
# Idempotent and silent when everything is present.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
mapfile -t wanted < <(sed -e 's/#.*//' -e '/^[[:space:]]*$/d' "$here/packages.txt")
# The Rust host test needs a rustc; Debian's is installed only when none is
# on PATH already.
command -v rustc >/dev/null 2>&1 || wanted+=(rustc)
missing=()
for p in "${wanted[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if ((${#missing[@]})); then
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  echo "setup: installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  $sudo apt-get update -qq
  $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi
# npm packages of the Node.js host tests (tests/hosts/node) and of the
# Parquet reader's fixture writers (tests/platform/parquet/node): exactly the
# versions of each package-lock.json, into the folder's own node_modules. The
# packages ship prebuilt native parts, so no install script runs.
npm_folder() {
  local dir=$1 marker=$2 what=$3
  if [ -f "$dir/package-lock.json" ] && [ ! -f "$dir/node_modules/$marker/package.json" ]; then
    if command -v npm >/dev/null 2>&1; then
      (cd "$dir" && npm ci --ignore-scripts --no-audit --no-fund --silent >/dev/null)
    else
      echo "setup: npm is missing; $what will be skipped" >&2
    fi
  fi
}
npm_folder "$here/../tests/hosts/node" koffi "the Node.js host tests"
npm_folder "$here/../tests/platform/parquet/node" hyparquet-writer "the Parquet reader's fixture tests"
