#!/bin/sh
# cmake --install into a fresh prefix: the library with its SONAME links, the
# four public headers and the pkg-config file are in place, and the example
# program compiles against the installed tree alone (pkg-config) and runs
# against the simulated server.
#   install_check.sh <build dir> <source dir>
set -eu
build=$1
src=$2
work=$(mktemp -d "${TMPDIR:-/tmp}/qm-install.XXXXXX")
trap 'rm -rf "$work"' EXIT
prefix=$work/prefix
cmake --install "$build" --prefix "$prefix" >"$work/install.log"
pc=$(find "$prefix" -name quelmarksql.pc)
[ -n "$pc" ] || { echo "no quelmarksql.pc installed"; cat "$work/install.log"; exit 1; }
libdir=$(PKG_CONFIG_PATH=$(dirname "$pc") pkg-config --variable=libdir quelmarksql)
incdir=$(PKG_CONFIG_PATH=$(dirname "$pc") pkg-config --variable=includedir quelmarksql)
for f in "$libdir/libquelmarksql.so" "$libdir/libquelmarksql.so.20"; do
  [ -L "$f" ] || { echo "missing link $f"; ls -l "$libdir"; exit 1; }
done
real=$(readlink -f "$libdir/libquelmarksql.so")
[ -f "$real" ] || { echo "the links lead nowhere"; exit 1; }
soname=$(objdump -p "$real" | awk '/SONAME/ {print $2}')
[ "$soname" = libquelmarksql.so.20 ] || { echo "SONAME is $soname"; exit 1; }
for h in hw rhw jshw rusthw; do
  [ -f "$incdir/quelmarksql/quelmarksql_$h.h" ] || { echo "missing header quelmarksql_$h.h"; exit 1; }
done
# Compiled from the installed tree only: no include path into the sources.
flags=$(PKG_CONFIG_PATH=$(dirname "$pc") pkg-config --cflags --libs quelmarksql)
# shellcheck disable=SC2086
cc -std=c99 -Wall -Werror "$src/examples/hw_example.c" -o "$work/hw_example" $flags -Wl,-rpath,"$libdir"
ldd "$work/hw_example" | grep -q "$libdir/libquelmarksql.so.20" || { ldd "$work/hw_example"; exit 1; }
# Not exec: the trap must still remove the installed tree.
"$src/tests/hosts/example_check.sh" "$work/hw_example"
