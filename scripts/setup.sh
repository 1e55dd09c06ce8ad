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
# npm packages of the Node.js host tests (tests/hosts/node): exactly the
# versions of its package-lock.json, into its own node_modules folder. The
# packages ship prebuilt native parts, so no install script runs.
node_dir="$here/../tests/hosts/node"
if [ -f "$node_dir/package-lock.json" ] && [ ! -f "$node_dir/node_modules/koffi/package.json" ]; then
  if command -v npm >/dev/null 2>&1; then
    (cd "$node_dir" && npm ci --ignore-scripts --no-audit --no-fund --silent >/dev/null)
  else
    echo "setup: npm is missing; the Node.js host tests will be skipped" >&2
  fi
fi
