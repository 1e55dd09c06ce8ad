// The generic family's utility entry points and free functions, called
// through the built library as a host calls them.
#include <gtest/gtest.h>

#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "hubwire/LibraryHost.h"
#include "quelmarksql/SimServer.h"

using namespace hosttest;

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
}

// A parameter text that is not valid UTF-8: the check and the open refuse it
// the same way, with the driver's parameter error, and nothing opens.
TEST(HubwireExports, InvalidUtf8ParametersAreRefusedAlikeByCheckAndOpen) {
  using CreateFn = void (*)(std::uint64_t, const char*, const char*, char**, std::uint64_t*);
  auto firstLine = [](const std::string& s) { return s.substr(0, s.find('\n')); };
  for (const char* text : {"{\"host\":\"db\xff.example\"}", "{\"host\":\"db.example\",\"user\":\"\xc3\"}"}) {
    char* err = nullptr;
    std::uint64_t uLog = 77;
    lib().fn<ParseFn>("hwParseParams")(text, &err, &uLog);
    const std::string sParse = take(err);
    EXPECT_EQ(uLog, 77u);
    err = nullptr;
    std::uint64_t h = 99;
    lib().fn<CreateFn>("hwCreateConnection")(0, nullptr, text, &err, &h);
    const std::string sOpen = take(err);
    EXPECT_EQ(h, 0u);
    EXPECT_EQ(sParse.rfind("Unable to parse JSON connection parameters", 0), 0u) << sParse;
    EXPECT_EQ(firstLine(sParse), firstLine(sOpen));
  }
}

// The logon's program text (client attribute 10, recorded by the server): the
// program's path, then the code units of the caller's stack, outermost first:
// the host's own code, the family's files (its namespace is named by file)
// and the driver core; the same at the process's first logon and later ones.
TEST(HubwireExports, LogonProgramTextNamesTheCallersCodeUnits) {
  const simserver::EventsFile eventsFile;
  const std::string& events = eventsFile.path();
  std::remove(events.c_str());
  simserver::SimServer srv({"--events", events});
  ASSERT_TRUE(srv.ok());
  using CreateFn = void (*)(std::uint64_t, const char*, const char*, char**, std::uint64_t*);
  using CloseFn = void (*)(std::uint64_t, std::uint64_t, char**);
  for (int i = 0; i < 2; ++i) {
    char* err = nullptr;
    std::uint64_t h = 0;
    lib().fn<CreateFn>("hwCreateConnection")(0, nullptr, srv.params().c_str(), &err, &h);
    ASSERT_EQ(take(err), "");
    lib().fn<CloseFn>("hwCloseConnection")(0, h, &err);
    EXPECT_EQ(take(err), "");
  }
  char exe[PATH_MAX];
  const ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
  ASSERT_GT(n, 0);
  const std::string want = std::string(exe, static_cast<std::size_t>(n)) +
                           " HubwireExports_LogonProgramTextNamesTheCallersCodeUnits_Test"
                           " CFrame.cpp Handles.cpp quelmarksql";
  std::vector<std::string> texts;
  std::ifstream in(events);
  for (std::string line; std::getline(in, line);)
    if (line.rfind("attr 10 ", 0) == 0) texts.push_back(line.substr(8));
  std::remove(events.c_str());
  EXPECT_EQ(texts, std::vector<std::string>(2, want));
}
