#!/bin/sh
# The public C headers against the library's real exports: a C program that
# includes the four family headers and names every exported hw, rhw, jshw
# and rusthw function is generated from the library's dynamic symbols,
# compiled as strict C and linked against the library. An export missing
# from the headers fails the compile; a declaration the library does not
# export fails the link. (That each declaration matches its definition is
# checked by the library's own compile: its definitions include the headers.)
#   check_headers.sh <libquelmarksql.so> <include dir> [cc]
set -eu
lib=$1
inc=$2
cc=${3:-cc}
work=$(mktemp -d "${TMPDIR:-/tmp}/qm-headers.XXXXXX")
trap 'rm -rf "$work"' EXIT
nm -D --defined-only "$lib" | awk '{print $NF}' | sed 's/@.*//' \
  | grep -E '^(hw|rhw|jshw|rusthw)[A-Z]' | sort -u >"$work/exported"
[ -s "$work/exported" ] || { echo "no host-family exports in $lib"; exit 1; }
# The names the headers declare.
cat "$inc"/quelmarksql/quelmarksql_*.h | grep -oE '^void (hw|rhw|jshw|rusthw)[A-Za-z]+\(' \
  | sed -e 's/^void //' -e 's/($//' | sort -u >"$work/declared"
if ! diff -u "$work/declared" "$work/exported"; then
  echo "the headers (-) and the library's exports (+) differ"
  exit 1
fi
{
  echo '#include <quelmarksql/quelmarksql_hw.h>'
  echo '#include <quelmarksql/quelmarksql_rhw.h>'
  echo '#include <quelmarksql/quelmarksql_jshw.h>'
  echo '#include <quelmarksql/quelmarksql_rusthw.h>'
  echo '#include <stdio.h>'
  echo 'typedef void (*fn)(void);'
  echo 'static const fn all[] = {'
  sed 's/.*/  (fn)\&&,/' "$work/exported"
  echo '};'
  echo 'int main(void) {'
  printf '%s\n' '  printf("%u host-family functions declared and exported\n", (unsigned)(sizeof all / sizeof all[0]));'
  echo '  return 0;'
  echo '}'
} >"$work/all.c"
# -Wno-cast-function-type: the table casts every function to one pointer type on purpose.
"$cc" -std=c99 -pedantic -Wall -Wextra -Werror -Werror=implicit-function-declaration -Wno-cast-function-type \
  -I"$inc" "$work/all.c" -o "$work/all" "$lib" -Wl,-rpath,"$(dirname "$lib")"
"$work/all"
# The headers also compile as C++.
printf '#include <quelmarksql/quelmarksql_hw.h>\n#include <quelmarksql/quelmarksql_rhw.h>\n#include <quelmarksql/quelmarksql_jshw.h>\n#include <quelmarksql/quelmarksql_rusthw.h>\nint main() { return 0; }\n' >"$work/all.cpp"
c++ -std=c++17 -Wall -Wextra -Werror -I"$inc" -fsyntax-only "$work/all.cpp"
