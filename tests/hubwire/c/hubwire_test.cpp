// The generic family's utility entry points and free functions, called
// through the built library as a host calls them.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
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

namespace {

using CreateConnFn = void (*)(std::uint64_t, const char*, const char*, char**, std::uint64_t*);
using CloseConnFn = void (*)(std::uint64_t, std::uint64_t, char**);
using CreateRowsFn = void (*)(std::uint64_t, std::uint64_t, const char*, std::uint64_t, const std::uint8_t*, char**,
                              std::uint64_t*);
using FetchRowFn = void (*)(std::uint64_t, std::uint64_t, char**, std::int32_t*, void**);
using CloseRowsFn = void (*)(std::uint64_t, std::uint64_t, char**);

struct Rows {
  std::uint64_t h = 0;
  std::string err;
};

Rows createRows(std::uint64_t c, const std::string& text) {
  Rows r;
  char* e = nullptr;
  const std::uint8_t z = 'Z';
  lib().fn<CreateRowsFn>("hwCreateRows")(0, c, text.c_str(), 1, &z, &e, &r.h);
  r.err = take(e);
  return r;
}

// Whether the next fetch of rows h delivers a row (its error in *err).
bool fetchRow(std::uint64_t h, std::string* err) {
  char* e = nullptr;
  std::int32_t n = 0;
  void* p = nullptr;
  lib().fn<FetchRowFn>("hwFetchRow")(0, h, &e, &n, &p);
  *err = take(e);
  if (p) lib().fn<FreeFn>("hwFreePointer")(0, p);
  return p != nullptr;
}

std::string closeRows(std::uint64_t h) {
  char* e = nullptr;
  lib().fn<CloseRowsFn>("hwCloseRows")(0, h, &e);
  return take(e);
}

// Runs a request whose rows are not read; its error.
std::string runRequest(std::uint64_t c, const std::string& text) {
  const Rows r = createRows(c, text);
  if (r.h != 0) closeRows(r.h);
  return r.err;
}

}  // namespace

// Rows closed while another request of their connection runs are closed on
// a thread of their own once it ends; a close of the connection that comes
// while such a close awaits its cancel's answer (held by the server for a
// second) waits for it and logs the session off: the server ends the
// session rather than keep it for a reconnection with its open
// transaction's lock, and another session writes the table at once and
// finds the uncommitted row rolled back.
TEST(HubwireExports, ACloseAfterRowsClosedOnAThreadOfTheirOwnLogsTheSessionOff) {
  const simserver::EventsFile eventsFile;
  const std::string& events = eventsFile.path();
  simserver::SimServer srv(
      {"--events", events, "--fault", "slice=300", "--fault", "step-faults=1000", "--reconnect-window", "30"});
  ASSERT_TRUE(srv.ok());
  auto connect = [&](const std::string& extra) {
    char* err = nullptr;
    std::uint64_t h = 0;
    lib().fn<CreateConnFn>("hwCreateConnection")(0, nullptr, srv.params("DISABLE", extra).c_str(), &err, &h);
    EXPECT_EQ(take(err), "");
    return h;
  };
  auto closeConn = [&](std::uint64_t h) {
    char* err = nullptr;
    lib().fn<CloseConnFn>("hwCloseConnection")(0, h, &err);
    return take(err);
  };
  // The newest session the server began.
  auto newestSession = [&] {
    std::ifstream in(events);
    long newest = -1, n = 0;
    for (std::string line; std::getline(in, line);)
      if (std::sscanf(line.c_str(), "session-begin %ld", &n) == 1 && n > newest) newest = n;
    return newest;
  };
  auto count = [&](const std::string& prefix) {
    std::ifstream in(events);
    int n = 0;
    for (std::string line; std::getline(in, line);) n += line.rfind(prefix, 0) == 0;
    return n;
  };
  // The last word of the server on session n: "logoff", "kept", or "".
  auto fate = [&](long n) {
    std::string last;
    std::ifstream in(events);
    char why[64];
    long id = 0;
    for (std::string line; std::getline(in, line);) {
      if (std::sscanf(line.c_str(), "session-end %ld %63s", &id, why) == 2 && id == n) last = why;
      if (std::sscanf(line.c_str(), "session-kept %ld", &id) == 1 && id == n) last = "kept";
    }
    return last;
  };
  const std::uint64_t admin = connect("");
  ASSERT_NE(admin, 0u);
  ASSERT_EQ(runRequest(admin, "CREATE TABLE big (a INTEGER, b VARCHAR(200))"), "");
  for (int k = 1; k <= 40; ++k)
    ASSERT_EQ(runRequest(admin, "INSERT INTO big VALUES (" + std::to_string(k) + ", '" + std::string(150, 'x') + "')"),
              "");
  for (int nClosed : {1, 3}) {
    SCOPED_TRACE(nClosed);
    const std::string table = "tw" + std::to_string(nClosed);
    ASSERT_EQ(runRequest(admin, "CREATE TABLE " + table + " (a INTEGER)"), "");
    const std::uint64_t c = connect("\"tmode\":\"ANSI\"");
    ASSERT_NE(c, 0u);
    const long nSession = newestSession();
    ASSERT_EQ(runRequest(c, "{fn quelmark_nativesql}{fn quelmark_autocommit_off}"), "");
    ASSERT_EQ(runRequest(c, "INSERT INTO " + table + " VALUES (1)"), "");
    // Rows with more to read on the server (one row read of answers in
    // slices of 300 bytes).
    std::vector<std::uint64_t> open;
    for (int i = 0; i < nClosed; ++i) {
      const Rows b = createRows(c, "SELECT a, b FROM big ORDER BY a");
      ASSERT_EQ(b.err, "");
      std::string err;
      ASSERT_TRUE(fetchRow(b.h, &err)) << err;
      open.push_back(b.h);
    }
    const int nHeld = count("hold ");
    ASSERT_EQ(runRequest(admin, "QM_STEP_FAULT hold 1 CONTINUE CANCEL"), "");
    std::string errSleep;
    std::thread sleeper([&] { errSleep = runRequest(c, "SLEEP 1"); });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    for (std::uint64_t b : open) {
      const auto t = std::chrono::steady_clock::now();
      EXPECT_EQ(closeRows(b), "");
      EXPECT_LT(std::chrono::steady_clock::now() - t, std::chrono::milliseconds(500)) << "the close waited";
    }
    sleeper.join();
    EXPECT_EQ(errSleep, "");
    for (int i = 0; i < 1000 && count("hold ") == nHeld; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    EXPECT_GT(count("hold "), nHeld) << "the first close's answer was never held";
    EXPECT_EQ(closeConn(c), "");
    std::string last;
    for (int i = 0; i < 300 && last.empty(); ++i) {
      last = fate(nSession);
      if (last.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(last, "logoff") << "session " << nSession;
    // No lock of the session is left, and its transaction was rolled back.
    const auto t = std::chrono::steady_clock::now();
    EXPECT_EQ(runRequest(admin, "INSERT INTO " + table + " VALUES (2)"), "");
    EXPECT_LT(std::chrono::steady_clock::now() - t, std::chrono::seconds(2));
    const Rows in = createRows(admin, "SELECT a FROM " + table + " WHERE a = 1");
    ASSERT_EQ(in.err, "");
    std::string err;
    EXPECT_FALSE(fetchRow(in.h, &err)) << "the uncommitted row is in";
    EXPECT_EQ(err, "");
    closeRows(in.h);
  }
  EXPECT_EQ(closeConn(admin), "");
}
