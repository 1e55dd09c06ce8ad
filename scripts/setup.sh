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
# npm packages of the Node.js test peers: exactly the versions of each
# folder's package-lock.json, into its own node_modules folder, without
# install scripts (the packages need none). tests/hosts/node: the Node.js host
# tests (koffi ships prebuilt native parts); tests/quelmarksql/idp/oidc: the
# OpenID Connect provider of the identity-provider logon tests;
# tests/platform/parquet/node: the Parquet reader's fixture writers and the
# benchmark's writers (DuckDB, hyparquet-writer, the Rust crate's parquet-wasm).
npm_folder() {  # folder, a file that exists once installed, what is skipped without npm
  local dir="$here/../$1"
  [ -f "$dir/package-lock.json" ] && [ ! -f "$dir/node_modules/$2" ] || return 0
  if command -v npm >/dev/null 2>&1; then
    (cd "$dir" && npm ci --ignore-scripts --no-audit --no-fund --silent >/dev/null)
  else
    echo "setup: npm is missing; $3 will be skipped" >&2
  fi
}
npm_folder tests/hosts/node koffi/package.json "the Node.js host tests"
npm_folder tests/quelmarksql/idp/oidc oidc-provider/package.json "the identity-provider logon tests"
npm_folder tests/platform/parquet/node parquet-wasm/package.json "the Parquet reader's fixture tests and benchmarks"
