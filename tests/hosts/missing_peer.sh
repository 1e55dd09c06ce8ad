#!/bin/sh
# missing_peer.sh <what is missing>: what a host test calls (and exits with
# its status) when a peer it needs is absent. Prints the reason and exits 77
# (skipped) in a developer's partial build, or 1 (failed) when
# QM_REQUIRE_PEERS=1, as scripts/test.sh sets it, so that a full run cannot
# pass without the peer ever running.
if [ "${QM_REQUIRE_PEERS:-}" = 1 ]; then
  echo "FAIL: missing peer (QM_REQUIRE_PEERS=1 requires it): $*"
  exit 1
fi
echo "SKIP: missing peer: $*"
exit 77
