#!/bin/bash
# Runs one shard of a test program and keeps its output; when the shard
# fails, what failed comes first (the failed tests, a sanitizer's first
# report line, the test running when the program died), then the whole
# output. A shard's log can run to thousands of lines, and a reader (or a CI
# summary showing only its head) should not have to search for the failure.
set -u
out=$(mktemp "${TMPDIR:-/tmp}/qmshard.XXXXXX") || exit 1
trap 'rm -f "$out"' EXIT
# The shard's own bound ends it before the test driver's (1200 s), so that
# its output is still shown.
timeout -k 10 1150 "$@" >"$out" 2>&1
rc=$?
if [ "$rc" -ne 0 ]; then
  if [ "$rc" -eq 124 ]; then why="ran out of time"; else why="failed with exit status $rc"; fi
  echo "=== shard ${GTEST_SHARD_INDEX:-?} of ${GTEST_TOTAL_SHARDS:-?} $why"
  grep -a -E '^\[  FAILED  \] [^ ]+\.[^ ]+' "$out" | sort -u | head -40
  grep -a -m 5 -E 'ERROR: (Address|Leak|Thread|UndefinedBehavior)Sanitizer|: runtime error: |^==[0-9]+==' "$out"
  # A test started and never ended is the one the program died in.
  awk '/^\[ RUN      \]/ { t = $4 } /^\[       OK \]|^\[  FAILED  \]|^\[  SKIPPED \]/ { t = "" }
       END { if (t != "") print "died in " t }' "$out"
  echo "=== the shard's output"
fi
cat "$out"
exit "$rc"
