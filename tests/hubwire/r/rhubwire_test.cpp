// The R family's utility entry points and its copying free functions,
// called through the built library as R's .C interface calls them.
#include <gtest/gtest.h>

#include <cstring>

#include "hubwire/LibraryHost.h"

using namespace hosttest;

// R's .C interface hands over pointers, so even the text arrives as a char** and numbers as
// addresses of variables. The outputs start at values a successful call has to overwrite: n goes
// from -1 to 0 and u from 1 to 0.
TEST(RHubwireExports, ParseParams) {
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
  // An array is valid JSON but not a parameter object, so it gives an error text; a length above 1
  // means more than a bare terminator.
  p = const_cast<char*>("[]");
  rparse(&p, &n, &u, &uLog, &imm);
  EXPECT_GT(n, 1);
  EXPECT_NE(takeR(n, u), "");
  rparse(nullptr, &n, &u, &uLog, &imm);
  EXPECT_NE(takeR(n, u), "");
}

TEST(RHubwireExports, CombineJSON) {
  auto rcombine = lib().fn<RCombineFn>("rhwCombineJSON");
  char* a = const_cast<char*>(R"({"x":1})");
  char* b = const_cast<char*>(R"({"y":true})");
  std::int32_t nErr = -1, nOut = 0;
  std::uint64_t uErr = 1, uOut = 0;
  rcombine(&a, &b, &nErr, &uErr, &nOut, &uOut);
  EXPECT_EQ(nErr, 0);
  EXPECT_EQ(uErr, 0u);
  // The merged text has 16 characters, and the terminator makes 17.
  EXPECT_EQ(nOut, 17);  // with the terminator
  EXPECT_EQ(takeR(nOut, uOut), R"({"x":1,"y":true})");
  // The first text is still good, so this error comes from the second one.
  b = const_cast<char*>("nope");
  rcombine(&a, &b, &nErr, &uErr, &nOut, &uOut);
  EXPECT_NE(takeR(nErr, uErr), "");
}

TEST(RHubwireExports, RandomBytesAndFreeRaw) {
  auto rrandom = lib().fn<RRandomFn>("rhwGetRandomBytes");
  std::uint64_t uLog = 0, uErr = 1;
  std::int32_t n = 16, nErr = -1;
  void* pr = nullptr;
  rrandom(&uLog, &n, &nErr, &uErr, &pr);
  EXPECT_EQ(nErr, 0);
  ASSERT_NE(pr, nullptr);
  std::vector<unsigned char> buf(16, 0);
  std::uint64_t addr = reinterpret_cast<std::uintptr_t>(pr);
  // The expected bytes are copied out first, because rhwFreeRawPointer frees the block once it has
  // filled buf.
  std::vector<unsigned char> want(static_cast<unsigned char*>(pr), static_cast<unsigned char*>(pr) + 16);
  lib().fn<RFreeRawFn>("rhwFreeRawPointer")(&uLog, &n, &addr, buf.data());
  EXPECT_EQ(buf, want);
  n = -5;
  rrandom(&uLog, &n, &nErr, &uErr, &pr);
  EXPECT_EQ(takeR(nErr, uErr), "Random byte count -5 is negative");
  // A zero pair copies and frees nothing.
  std::int32_t z = 0;
  std::uint64_t uz = 0;
  // With a count of 0 the destination may be null.
  lib().fn<RFreeRawFn>("rhwFreeRawPointer")(&uLog, &z, &uz, nullptr);
}
