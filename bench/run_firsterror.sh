#!/bin/sh
# By hand: the cost of a process's first error text (bench/first_error.c)
# through two libraries, in interleaved rounds of fresh processes, equal
# work: each round runs each library once, in turns of which goes first.
# The table gives each library's median, least and most of the first
# connect's wall and CPU time, and of first minus second (the once-per-
# process naming of the error's stack frames), in milliseconds.
#   bench/run_firsterror.sh <build folder> <library A> <library B> [rounds]
set -eu
build=$(cd "$1" && pwd) a=$2 b=$3 rounds=${4:-21}
out=$(mktemp -d "${TMPDIR:-/tmp}/qm-firsterror.XXXXXX")
trap 'rm -rf "$out"' EXIT
r=1
while [ "$r" -le "$rounds" ]; do
  if [ $((r % 2)) -eq 1 ]; then order="$a $b"; else order="$b $a"; fi
  for lib in $order; do
    LD_LIBRARY_PATH=$(dirname "$lib") "$build/bench/qm_first_error" 2 >"$out/one" 2>"$out/err" ||
      { cat "$out/err" >&2; exit 1; }
    sed "s|^|$lib |" "$out/one" >>"$out/all"
  done
  r=$((r + 1))
done
median() { sort -n | awk '{ v[NR] = $1 } END { m = NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2;
  printf "%8.1f %8.1f %8.1f", m, v[1], v[NR] }'; }
echo "rounds: $rounds; load at the end: $(cut -d' ' -f1-3 /proc/loadavg)"
printf '%-50s %-26s %-26s %-26s %-26s\n' library "first wall (med min max)" "first CPU" "first-second wall" \
  "first-second CPU"
for lib in "$a" "$b"; do
  rows=$(grep "^$lib " "$out/all")
  printf '%-50s %s   %s   %s   %s\n' "$lib" \
    "$(echo "$rows" | awk '{print $2}' | median)" "$(echo "$rows" | awk '{print $3}' | median)" \
    "$(echo "$rows" | awk '{print $2 - $4}' | median)" "$(echo "$rows" | awk '{print $3 - $5}' | median)"
done
