// The utility entry points and the free functions, called through the built
// library as a host calls them.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

struct Lib {
  void* h = nullptr;
  Lib() { h = dlopen(QM_LIBRARY_PATH, RTLD_NOW | RTLD_LOCAL); }
  template <class F>
  F fn(const char* name) const {
    return reinterpret_cast<F>(dlsym(h, name));
  }
};

const Lib& lib() {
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
std::string take(char* p) {
  std::string s = p ? p : "";
  lib().fn<FreeFn>("hwFreePointer")(0, p);
  return s;
}
// R's way: copy by count and address into our own buffer, then free.
std::string takeR(std::int32_t n, std::uint64_t u) {
  if (n == 0 && u == 0) return "";
  std::vector<char> buf(static_cast<std::size_t>(n), '\x7f');
  void* dest = buf.data();
  std::uint64_t uLog = 0;
  lib().fn<RFreeCharFn>("rhwFreeCharPointer")(&uLog, &n, &u, &dest);
  EXPECT_EQ(buf.back(), '\0');  // the count includes the terminator
  return std::string(buf.data());
}

}  // namespace

TEST(HubwireExports, LibraryLoadsWithEveryUtility) {
  ASSERT_NE(lib().h, nullptr) << dlerror();
  for (const char* name : {"hwParseParams", "jshwParseParams", "rhwParseParams", "hwCombineJSON", "rhwCombineJSON",
                           "hwGetRandomBytes", "rhwGetRandomBytes", "hwFreePointer", "jshwFreePointer",
                           "rhwFreeCharPointer", "rhwFreeRawPointer"})
    EXPECT_NE(dlsym(lib().h, name), nullptr) << name;
}

TEST(HubwireExports, ParseParams) {
  for (const char* name : {"hwParseParams", "jshwParseParams"}) {
    auto parse = lib().fn<ParseFn>(name);
    char* err = nullptr;
    std::uint64_t uLog = 99;
    parse(R"({"host":"db.example","log":"3"})", &err, &uLog);
    EXPECT_EQ(err, nullptr) << take(err);
    EXPECT_EQ(uLog, 3u);
    parse(R"({"host":"db.example"})", &err, &uLog);
    EXPECT_EQ(err, nullptr);
    EXPECT_EQ(uLog, 0u);
    uLog = 77;
    parse(R"({"host":"db.example","no_such_key":"1"})", &err, &uLog);
    ASSERT_NE(err, nullptr);
    const std::string s = take(err);
    EXPECT_EQ(s.rfind("Unable to parse JSON connection parameters", 0), 0u) << s;  // the driver's error text
    EXPECT_NE(s.find("no_such_key"), std::string::npos) << s;
    EXPECT_EQ(uLog, 77u);  // not written on failure
    err = nullptr;
    parse(nullptr, &err, &uLog);
    EXPECT_NE(take(err), "");
    err = nullptr;
    parse("{not json", &err, &uLog);
    EXPECT_NE(take(err), "");
  }
  auto rparse = lib().fn<RParseFn>("rhwParseParams");
  const char* text = R"({"host":"db.example","log":"9","immediate":"false"})";
  char* p = const_cast<char*>(text);
  std::int32_t n = -1, imm = -1;
  std::uint64_t u = 1, uLog = 0;
  rparse(&p, &n, &u, &uLog, &imm);
  EXPECT_EQ(n, 0);
  EXPECT_EQ(u, 0u);
  EXPECT_EQ(uLog, 9u);
  EXPECT_EQ(imm, 0);
  p = const_cast<char*>("[]");
  rparse(&p, &n, &u, &uLog, &imm);
  EXPECT_GT(n, 1);
  EXPECT_NE(takeR(n, u), "");
  rparse(nullptr, &n, &u, &uLog, &imm);
  EXPECT_NE(takeR(n, u), "");
}

TEST(HubwireExports, CombineJSON) {
  auto combine = lib().fn<CombineFn>("hwCombineJSON");
  char* err = nullptr;
  char* out = nullptr;
  combine(R"({"b":"1","a":"first"})", R"({"b":"2"})", &err, &out);
  EXPECT_EQ(err, nullptr);
  EXPECT_EQ(take(out), R"({"a":"first","b":"2"})");
  out = nullptr;
  combine("{", "{}", &err, &out);
  EXPECT_EQ(out, nullptr);
  EXPECT_NE(take(err), "");
  err = nullptr;
  combine(nullptr, "{}", &err, &out);
  EXPECT_NE(take(err), "");

  auto rcombine = lib().fn<RCombineFn>("rhwCombineJSON");
  char* a = const_cast<char*>(R"({"x":1})");
  char* b = const_cast<char*>(R"({"y":true})");
  std::int32_t nErr = -1, nOut = 0;
  std::uint64_t uErr = 1, uOut = 0;
  rcombine(&a, &b, &nErr, &uErr, &nOut, &uOut);
  EXPECT_EQ(nErr, 0);
  EXPECT_EQ(uErr, 0u);
  EXPECT_EQ(nOut, 17);  // with the terminator
  EXPECT_EQ(takeR(nOut, uOut), R"({"x":1,"y":true})");
  b = const_cast<char*>("nope");
  rcombine(&a, &b, &nErr, &uErr, &nOut, &uOut);
  EXPECT_NE(takeR(nErr, uErr), "");
}

TEST(HubwireExports, RandomBytes) {
  auto random = lib().fn<RandomFn>("hwGetRandomBytes");
  char* err = nullptr;
  void* p1 = nullptr;
  void* p2 = nullptr;
  random(0, 32, &err, &p1);
  random(0, 32, &err, &p2);
  ASSERT_EQ(err, nullptr);
  ASSERT_NE(p1, nullptr);
  ASSERT_NE(p2, nullptr);
  EXPECT_NE(std::memcmp(p1, p2, 32), 0);
  lib().fn<FreeFn>("hwFreePointer")(0, p1);
  lib().fn<FreeFn>("jshwFreePointer")(0, p2);
  void* p0 = nullptr;
  random(0, 0, &err, &p0);  // an empty block, still freeable
  EXPECT_EQ(err, nullptr);
  EXPECT_NE(p0, nullptr);
  lib().fn<FreeFn>("hwFreePointer")(0, p0);
  void* pn = nullptr;
  random(0, -1, &err, &pn);
  EXPECT_EQ(pn, nullptr);
  EXPECT_EQ(take(err), "Random byte count -1 is negative");
  lib().fn<FreeFn>("hwFreePointer")(0, nullptr);  // allowed, no effect

  auto rrandom = lib().fn<RRandomFn>("rhwGetRandomBytes");
  std::uint64_t uLog = 0, uErr = 1;
  std::int32_t n = 16, nErr = -1;
  void* pr = nullptr;
  rrandom(&uLog, &n, &nErr, &uErr, &pr);
  EXPECT_EQ(nErr, 0);
  ASSERT_NE(pr, nullptr);
  std::vector<unsigned char> buf(16, 0);
  std::uint64_t addr = reinterpret_cast<std::uintptr_t>(pr);
  std::vector<unsigned char> want(static_cast<unsigned char*>(pr), static_cast<unsigned char*>(pr) + 16);
  lib().fn<RFreeRawFn>("rhwFreeRawPointer")(&uLog, &n, &addr, buf.data());
  EXPECT_EQ(buf, want);
  n = -5;
  rrandom(&uLog, &n, &nErr, &uErr, &pr);
  EXPECT_EQ(takeR(nErr, uErr), "Random byte count -5 is negative");
  // A zero pair copies and frees nothing.
  std::int32_t z = 0;
  std::uint64_t uz = 0;
  lib().fn<RFreeRawFn>("rhwFreeRawPointer")(&uLog, &z, &uz, nullptr);
}
