#!/bin/sh
# Builds the Rust host (rusthost.rs) with rustc alone and runs it against
# the library; without rustc on PATH it is skipped (77), or fails under
# QM_REQUIRE_PEERS=1 (missing_peer.sh).
#   rusthost.sh <path of libquelmarksql.so> [arguments of rusthost]
set -u
here=$(cd "$(dirname "$0")" && pwd)
command -v rustc >/dev/null 2>&1 || { "$here/missing_peer.sh" "rustc not found (scripts/setup.sh installs it)"; exit $?; }
libdir=$(cd "$(dirname "$1")" && pwd)
shift
work=$(mktemp -d "${TMPDIR:-/tmp}/qm-rusthost.XXXXXX") || exit 1
trap 'rm -rf "$work"' EXIT
rustc --edition 2021 -o "$work/rusthost" "$here/rusthost.rs" -L "native=$libdir" \
  -C "link-args=-Wl,-rpath,$libdir" || exit 1
"$work/rusthost" "$@"
