#!/usr/bin/env bash
# Checks that the library holds no static with a destructor. The exit
# handlers of the host's process destroy such statics (function-level or
# namespace-level) while a call on another thread may still be using them: a
# host that exits with a call in flight crashed in it. Every such static
# registers its destructor with __cxa_atexit (or atexit) when it is made, so
# each call to those in the library's code is one: the check lists each with
# the function that makes it and the destructor, and fails when there is
# any. Keep a process-wide object for good instead, as a reference to an
# object made with new and never deleted:
#     static const T& t = *new T(...);
# Thread-locals (__cxa_thread_atexit) are each thread's own and are not
# listed. Usage: scripts/check-exit-statics.sh <shared library>
set -euo pipefail
lib=$1
if ! command -v objdump >/dev/null; then
  echo "check-exit-statics: objdump (binutils) is needed" >&2
  exit 2
fi
[ -f "$lib" ] || { echo "check-exit-statics: no library $lib" >&2; exit 2; }
# Each call (or tail call) of __cxa_atexit or atexit, with the function that
# holds it and the destructor named among the instructions just before it.
found=$(objdump -d -C --no-show-raw-insn -j .text "$lib" | awk '
  /^[0-9a-f]+ <.*>:$/ { fn = substr($0, index($0, "<") + 1); sub(/>:$/, "", fn); n = 0; next }
  { last[n % 12] = $0; n++ }
  /(call|jmp) +[0-9a-f]+ <(__cxa_atexit|atexit)(@plt)?>/ {
    dtor = "?"
    for (i = n - 2; i >= 0 && i >= n - 12; i--) {
      line = last[i % 12]
      if (line ~ /# [0-9a-f]+ <.*~/) { dtor = substr(line, index(line, "<") + 1); sub(/>$/, "", dtor); break }
    }
    print "  " fn "\n    destroys at exit: " dtor
  }')
if [ -n "$found" ]; then
  echo "Statics with a destructor in $lib (destroyed by the exit handlers under running calls):"
  echo "$found"
  exit 1
fi
