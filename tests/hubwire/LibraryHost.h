// The built library opened as a host opens it, with the free functions a
// host calls on what it hands out.
#pragma once

#include "support/BuildPaths.h"
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

namespace hosttest {


struct Lib {
  void* h = nullptr;
  Lib() { h = dlopen(QM_LIBRARY_PATH, RTLD_NOW | RTLD_LOCAL); }
  template <class F>
  F fn(const char* name) const {
    return reinterpret_cast<F>(dlsym(h, name));
  }
};

inline const Lib& lib() {
  static Lib l;
  return l;
}

using ParseFn = void (*)(const char*, char**, std::uint64_t*);
using RParseFn = void (*)(char**, std::int32_t*, std::uint64_t*, std::uint64_t*, std::int32_t*);
using CombineFn = void (*)(const char*, const char*, char**, char**);
using RCombineFn = void (*)(char**, char**, std::int32_t*, std::uint64_t*, std::int32_t*, std::uint64_t*);
using RandomFn = void (*)(std::uint64_t, std::int32_t, char**, void**);
using RRandomFn = void (*)(std::uint64_t*, std::int32_t*, std::int32_t*, std::uint64_t*, void**);
using FreeFn = void (*)(std::uint64_t, void*);
using RFreeCharFn = void (*)(std::uint64_t*, std::int32_t*, std::uint64_t*, void**);
using RFreeRawFn = void (*)(std::uint64_t*, std::int32_t*, std::uint64_t*, void*);

// Takes a text handed out by the library and frees it the host's way.
inline std::string take(char* p) {
  std::string s = p ? p : "";
  lib().fn<FreeFn>("hwFreePointer")(0, p);
  return s;
}
// R's way: copy by count and address into our own buffer, then free.
inline std::string takeR(std::int32_t n, std::uint64_t u) {
  if (n == 0 && u == 0) return "";
  std::vector<char> buf(static_cast<std::size_t>(n), '\x7f');
  void* dest = buf.data();
  std::uint64_t uLog = 0;
  lib().fn<RFreeCharFn>("rhwFreeCharPointer")(&uLog, &n, &u, &dest);
  EXPECT_EQ(buf.back(), '\0');  // the count includes the terminator
  return std::string(buf.data());
}

}  // namespace hosttest
