#!/bin/sh
# The core of scripts/example.sh as a test: the example program against a
# freshly started simulated server; its output must show the selected rows
# and the column metadata.  example_check.sh <hw_example>
set -u
here=$(cd "$(dirname "$0")" && pwd)
out=$("$here/../server/with_server.sh" "$1" 2>&1)
status=$?
printf '%s\n' "$out"
[ $status -eq 0 ] || exit $status
for want in '3 rows fetched' 'Further result: no' 'cherry' 'DECIMAL' '12.90' '2026-06-30' 'Connection closed'; do
  printf '%s' "$out" | grep -q -- "$want" || { echo "missing in the output: $want"; exit 1; }
done
