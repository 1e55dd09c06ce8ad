#!/usr/bin/env bash
# The table of a cancel sweep's results, shared by the sweeps run by hand
# (stagecancel_sweep.sh, fetchcancel_sweep.sh): for each case (the first
# word of a result line that tells " past <seconds>s"), its trials, the
# trials not ": ok", the median and the longest time past the ender, and the
# trials over 0.5 s. Usage: past_table.sh <results file> <heading of the case column>
set -u
results=$1
printf '%-28s %7s %7s %9s %9s %9s\n' "$2" trials faults "median" "most" "over 0.5"
grep -v '^ \|^warm-up' "$results" | grep ' past ' | awk '
  {
    key = $1
    past = $0; sub(/.* past /, "", past); sub(/s.*/, "", past)
    count[key]++
    if ($0 !~ /: ok$/) bad[key]++
    v[key, count[key]] = past + 0
    if (past + 0 > 0.5) over[key]++
  }
  END {
    for (key in count) {
      n = count[key]
      for (i = 1; i <= n; i++) a[i] = v[key, i]
      for (i = 1; i <= n; i++) for (j = i + 1; j <= n; j++) if (a[j] < a[i]) { t = a[i]; a[i] = a[j]; a[j] = t }
      med = n % 2 ? a[(n + 1) / 2] : (a[n / 2] + a[n / 2 + 1]) / 2
      printf "%-28s %7d %7d %8.2fs %8.2fs %9d\n", key, n, bad[key], med, a[n], over[key]
    }
  }' | sort -V
