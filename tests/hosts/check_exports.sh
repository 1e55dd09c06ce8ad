#!/usr/bin/env bash
# check_exports.sh <library> <version script>: the library's defined dynamic
# symbols are exactly the names of the version script's global block.
set -euo pipefail
lib=$1 map=$2
want=$(sed -e '/\/\*/,/\*\//d' "$map" | sed -n '/global:/,/local:/p' \
       | sed -e 's/global://' -e 's/local:.*//' | tr ';' '\n' | tr -d ' \t' | sed '/^$/d' | sort -u)
have=$(nm -D --defined-only "$lib" | awk '{print $3}' | sed 's/@.*//' | { grep -v '^QUELMARKSQL_' || true; } | sed '/^$/d' | sort -u)
if [ "$want" != "$have" ]; then
  echo "exported symbols differ from $map:"
  diff <(echo "$want") <(echo "$have") || true
  exit 1
fi
soname=$(objdump -p "$lib" | awk '/SONAME/{print $2}')
[ "$soname" = "libquelmarksql.so.20" ] || { echo "unexpected SONAME $soname"; exit 1; }
echo "exports ok: $(echo "$have" | sed '/^$/d' | wc -l) names, SONAME $soname"
