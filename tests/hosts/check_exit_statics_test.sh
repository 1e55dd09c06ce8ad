#!/usr/bin/env bash
# check_exit_statics_test.sh <check-exit-statics.sh> <C++ compiler>: the
# check run on small made-up libraries, so that a check which quietly passes
# everything is caught. Each case is one source built as a shared library
# (optimised, as the library ships), whether the check must pass and, when
# it must fail, a text its report must hold.
set -uo pipefail
check=$1
cxx=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0

# expect <name> pass|fail <text the report holds, for fail> <<source
# (the sources are built together at the end, then each is checked).
names=()
expect() {
  names+=("$1")
  echo "$2" >"$work/$1.want"
  printf '%s' "${3:-}" >"$work/$1.text"
  cat >"$work/$1.cpp"
}

expect function_static fail 'texts' <<'EOF_'
#include <string>
const std::string& texts() { static const std::string s(40, 'x'); return s; }
EOF_

expect namespace_static fail 'basic_string' <<'EOF_'
#include <string>
const std::string g_s(40, 'x');
const std::string& text() { return g_s; }
EOF_

expect function_static_map fail '~map()' <<'EOF_'
#include <map>
#include <string>
const std::map<int, std::string>& table() { static const std::map<int, std::string> m{{1, "one"}}; return m; }
EOF_

expect explicit_atexit fail 'registerIt()' <<'EOF_'
#include <cstdlib>
static void bye() {}
void registerIt() { std::atexit(bye); }
EOF_

expect kept_for_good pass <<'EOF_'
#include <map>
#include <string>
const std::string& texts() { static const std::string& s = *new std::string(40, 'x'); return s; }
const std::map<int, std::string>& table() {
  static const auto& m = *new std::map<int, std::string>{{1, "one"}};
  return m;
}
EOF_

expect trivial_and_thread_local pass <<'EOF_'
#include <mutex>
#include <string>
std::mutex g_m;
const char* const g_sName = "name";
std::string& scratch() { thread_local std::string s; return s; }
int counter() { static int n = 0; std::lock_guard<std::mutex> l(g_m); return ++n; }
EOF_

for name in "${names[@]}"; do
  "$cxx" -std=c++20 -O2 -fPIC -shared -o "$work/$name.so" "$work/$name.cpp" 2>"$work/$name.err" &
done
wait
for name in "${names[@]}"; do
  want=$(cat "$work/$name.want")
  text=$(cat "$work/$name.text")
  if [ ! -f "$work/$name.so" ]; then
    echo "FAIL $name: does not build"; cat "$work/$name.err"; failures=$((failures + 1)); continue
  fi
  out=$("$check" "$work/$name.so" 2>&1)
  rc=$?
  if [ "$want" = pass ] && [ $rc -ne 0 ]; then
    echo "FAIL $name: the check refused it:"; echo "$out"; failures=$((failures + 1))
  elif [ "$want" = fail ] && { [ $rc -ne 1 ] || ! grep -qF -- "$text" <<<"$out"; }; then
    echo "FAIL $name: the check must name \"$text\" and fail (status $rc):"; echo "$out"; failures=$((failures + 1))
  else
    echo "ok $name"
  fi
done

if [ $failures -ne 0 ]; then
  echo "$failures case(s) failed"
  exit 1
fi
