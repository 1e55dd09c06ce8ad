#!/usr/bin/env bash
# missing_peer_test.sh <source folder>: each script that looks for a peer on
# PATH, run with a PATH that lacks it, must skip (77) in a partial build and
# fail naming the peer under QM_REQUIRE_PEERS=1, as scripts/test.sh sets it:
# a full run cannot pass without the peer ever running.
set -uo pipefail
src=$1
bin=$(mktemp -d)
trap 'rm -rf "$bin"' EXIT
# What the scripts need before they look for their peer, and nothing else.
for tool in sh bash dirname; do ln -s "$(command -v $tool)" "$bin/$tool"; done
failures=0

# case <what the failure must name> <script> [arguments...]
case_() {
  local want=$1; shift
  local out status
  out=$(env -u QM_REQUIRE_PEERS PATH="$bin" "$@" 2>&1); status=$?
  [ $status -eq 77 ] || { echo "FAIL: $1 without its peer exited $status, not 77 (skipped): $out"; failures=$((failures + 1)); }
  out=$(env QM_REQUIRE_PEERS=1 PATH="$bin" "$@" 2>&1); status=$?
  if [ $status -ne 1 ] || [[ $out != *"missing peer"*"$want"* ]]; then
    echo "FAIL: $1 without its peer under QM_REQUIRE_PEERS=1 exited $status, not 1 naming $want: $out"
    failures=$((failures + 1))
  fi
}

case_ node "$src/bench/run_parquet.sh" /nonexistent/qm_parquet_bench 10
case_ node "$src/tests/hosts/node/run.sh" /nonexistent/libquelmarksql.so
case_ Rscript "$src/tests/hosts/rhost.sh" /nonexistent/libquelmarksql.so
case_ rustc "$src/tests/hosts/rusthost.sh" /nonexistent/libquelmarksql.so
case_ isql "$src/tests/hosts/odbc/odbcdm.sh" /nonexistent/libquelmarksql.so /nonexistent/a /nonexistent/b
case_ openssl /usr/bin/python3 "$src/tests/hosts/unload.py" /nonexistent/unloadhost /nonexistent/libquelmarksql.so

[ $failures -eq 0 ] || { echo "$failures failures"; exit 1; }
echo "every script without its peer skips, or fails naming it under QM_REQUIRE_PEERS=1"
