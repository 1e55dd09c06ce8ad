// Connection handles against the simulated server, and rows handles over an
// in-process driver that files rows objects as the real one does, all
// through the families' entry points.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include "hubwire/FakeRowsDriver.h"
#include "hubwire/common/Handles.h"
#include "hubwire/common/RowFormat.h"
#include "hubwire/c/quelmarksql_hw.h"
#include "hubwire/common/CFrame.h"
#include "hubwire/node/quelmarksql_jshw.h"
#include "hubwire/r/quelmarksql_rhw.h"
#include "hubwire/rust/quelmarksql_rusthw.h"
#include "quelmarksql/session/ConParams.h"
#include "quelmarksql/CaptureStdout.h"
#include "quelmarksql/errors/ErrorUtil.h"
#include "quelmarksql/session/QuelmarkConnection.h"
#include "quelmarksql/session/SessionLifecycle.h"
#include "quelmarksql/BindBlockBuilder.h"
#include "quelmarksql/SimServer.h"

namespace {

// The session object behind a connection record (the front doors see only
// the face's view of it).
const quelmarksql::QuelmarkConnection* sessionOf(const hubwire::LeasedConnection& rec) {
  return quelmarksql::api::detail::sessionConnection(rec.m_quelmarkCon);
}

using Bytes = std::vector<std::uint8_t>;

std::string take(char* p) {
  std::string s = p ? p : "";
  hwFreePointer(0, p);
  return s;
}
std::string takeR(std::int32_t n, std::uint64_t u) {
  if (n == 0 && u == 0) return "";
  std::vector<char> buf(static_cast<std::size_t>(n), '\x7f');
  void* dest = buf.data();
  std::uint64_t uLog = 0;
  rhwFreeCharPointer(&uLog, &n, &u, &dest);
  EXPECT_EQ(buf.back(), '\0');
  return std::string(buf.data());
}
Bytes takeBlock(void* p, std::size_t n) {
  Bytes b(static_cast<std::uint8_t*>(p), static_cast<std::uint8_t*>(p) + n);
  hwFreePointer(0, p);
  return b;
}

struct Opened {
  std::uint64_t h = 0;
  std::string err;
};
Opened open(const std::string& params, const char* version = nullptr) {
  Opened o;
  char* e = nullptr;
  hwCreateConnection(0, version, params.c_str(), &e, &o.h);
  o.err = take(e);
  return o;
}
std::string closeConn(std::uint64_t h) {
  char* e = nullptr;
  hwCloseConnection(0, h, &e);
  return take(e);
}

// ---------------- connection handles against the simulated server ----------------

class ConnHandles : public ::testing::Test {
 protected:
  simserver::SimServer srv;
  void SetUp() override { ASSERT_TRUE(srv.ok()); }
};

TEST_F(ConnHandles, OpenPingCancelCloseAndTheUnknownHandleAnswers) {
  Opened o = open(srv.params());
  ASSERT_EQ(o.err, "");
  ASSERT_NE(o.h, 0u);
  std::int32_t st = -1;
  hwPingConnection(0, o.h, &st);
  EXPECT_EQ(st, 1);
  char* e = nullptr;
  hwCancelRequest(0, o.h, &e);
  EXPECT_EQ(e, nullptr);
  hwPingConnection(0, o.h, &st);  // a request after the cancel runs normally
  EXPECT_EQ(st, 1);
  EXPECT_EQ(closeConn(o.h), "");

  const std::string second = closeConn(o.h);
  EXPECT_NE(second.find("[Session 0] [Quelmark SQL Driver] [Error 299] [SQLState 08S01] " + std::to_string(o.h) +
                        " is not a valid connection pool handle"),
            std::string::npos)
      << second;
  hwPingConnection(0, o.h, &st);
  EXPECT_EQ(st, 0);
  hwCancelRequest(0, o.h, &e);
  EXPECT_EQ(take(e), std::to_string(o.h) + " is not a valid connection pool handle");
  hwCloseConnection(0, o.h, nullptr);  // the error pointer is optional
}

TEST_F(ConnHandles, HandlesAreDrawnInOrderAndAFailedOpenSpendsOne) {
  Opened a = open(srv.params());
  Opened b = open(srv.params());
  ASSERT_EQ(a.err, "");
  ASSERT_EQ(b.err, "");
  EXPECT_EQ(b.h, a.h + 1);
  Opened bad = open("{\"host\":\"127.0.0.1\",\"user\":\"user\",\"password\":\"wrong\",\"dbs_port\":\"" +
                    std::to_string(srv.tcpPort()) + "\",\"sslmode\":\"DISABLE\",\"cop\":\"false\"}");
  EXPECT_NE(bad.err, "");
  EXPECT_EQ(bad.h, 0u);
  Opened c = open(srv.params());
  ASSERT_EQ(c.err, "");
  EXPECT_EQ(c.h, b.h + 2);
  for (auto h : {a.h, b.h, c.h}) EXPECT_EQ(closeConn(h), "");
}

TEST_F(ConnHandles, DefaultsJoinTheParametersUnlessTheCallerGaveThem) {
  Opened a = open(srv.params());
  ASSERT_EQ(a.err, "");
  auto rec = hubwire::findConnection(a.h);
  ASSERT_TRUE(rec && rec->m_quelmarkCon);
  EXPECT_TRUE(sessionOf(*rec)->m_params.M_bQuelmarkValues);
  EXPECT_EQ(sessionOf(*rec)->m_params.M_uConnHandle, a.h);
  EXPECT_EQ(quelmarksql::QuelmarkConnectionFromHandle(0, a.h).get(), sessionOf(*rec));

  Opened b = open(srv.params("DISABLE", "\"quelmark_values\":\"false\""));
  ASSERT_EQ(b.err, "");
  auto recB = hubwire::findConnection(b.h);
  ASSERT_TRUE(recB && recB->m_quelmarkCon);
  EXPECT_FALSE(sessionOf(*recB)->m_params.M_bQuelmarkValues);
  EXPECT_EQ(closeConn(a.h), "");
  EXPECT_EQ(closeConn(b.h), "");
}

TEST_F(ConnHandles, ACallersConnectionHandleInUseIsRefused) {
  Opened a = open(srv.params());
  ASSERT_EQ(a.err, "");
  // The number of a live handle: refused before anything is opened.
  Opened dup = open(srv.params("DISABLE", "\"connection_handle\":\"" + std::to_string(a.h) + "\""));
  EXPECT_NE(dup.err.find("connection_handle " + std::to_string(a.h) + " is already in use"), std::string::npos)
      << dup.err;
  EXPECT_EQ(dup.h, 0u);
  EXPECT_EQ(quelmarksql::QuelmarkConnectionFromHandle(0, a.h).get(), sessionOf(*hubwire::findConnection(a.h)));

  // A free number is kept, and the record still finds its session.
  const std::uint64_t uOwn = 900000 + a.h;
  Opened own = open(srv.params("DISABLE", "\"connection_handle\":\"" + std::to_string(uOwn) + "\""));
  ASSERT_EQ(own.err, "");
  auto rec = hubwire::findConnection(own.h);
  ASSERT_TRUE(rec && rec->m_quelmarkCon);
  EXPECT_EQ(sessionOf(*rec)->m_params.M_uConnHandle, uOwn);
  // ... and is then in use.
  Opened again = open(srv.params("DISABLE", "\"connection_handle\":\"" + std::to_string(uOwn) + "\""));
  EXPECT_NE(again.err.find("is already in use"), std::string::npos) << again.err;
  EXPECT_EQ(closeConn(own.h), "");
  EXPECT_EQ(closeConn(a.h), "");
}

TEST_F(ConnHandles, ANonEmptyVersionTextShowsInLaterErrors) {
  const std::string original = quelmarksql::GetVersionNumber();
  Opened a = open(srv.params(), "");  // empty: unchanged
  ASSERT_EQ(a.err, "");
  EXPECT_EQ(quelmarksql::GetVersionNumber(), original);
  Opened b = open(srv.params(), "31.4.15.9");
  ASSERT_EQ(b.err, "");
  const std::string e = closeConn(999999999);
  EXPECT_EQ(e.rfind("[Version 31.4.15.9] ", 0), 0u) << e;
  Opened c = open(srv.params(), original.c_str());
  ASSERT_EQ(c.err, "");
  for (auto h : {a.h, b.h, c.h}) EXPECT_EQ(closeConn(h), "");
}

TEST_F(ConnHandles, BadParameterTextsFailWithoutFilingAnything) {
  const std::size_t nBefore = hubwire::connTable().size();
  for (const char* p : {"{", "[1,2]", "null", "{\"no_such_parameter\":\"1\"}", "\"text\""}) {
    Opened o = open(p);
    EXPECT_NE(o.err, "") << p;
    EXPECT_EQ(o.h, 0u) << p;
  }
  char* e = nullptr;
  std::uint64_t h = 7;
  hwCreateConnection(0, nullptr, nullptr, &e, &h);
  EXPECT_NE(take(e), "");
  EXPECT_EQ(h, 0u);
  EXPECT_EQ(hubwire::connTable().size(), nBefore);
}

TEST_F(ConnHandles, RFacesReportErrorsAsCountAndAddress) {
  std::uint64_t uLog = 0;
  std::string params = srv.params();
  char* pcParams = params.data();
  char* pcVersion = nullptr;
  std::int32_t n = -1;
  std::uint64_t u = 1;
  std::uint64_t h = 0;
  rhwCreateConnection(&uLog, &pcVersion, &pcParams, &n, &u, &h);
  EXPECT_EQ(n, 0);
  EXPECT_EQ(u, 0u);
  ASSERT_NE(h, 0u);
  std::int32_t st = 0;
  rhwPingConnection(&uLog, &h, &st);
  EXPECT_EQ(st, 1);
  rhwCloseConnection(&uLog, &h, &n, &u);
  EXPECT_EQ(n, 0);
  EXPECT_EQ(u, 0u);
  rhwCloseConnection(&uLog, &h, &n, &u);
  const std::string e = takeR(n, u);
  EXPECT_NE(e.find("[Error 299]"), std::string::npos) << e;
  EXPECT_EQ(static_cast<std::size_t>(n), e.size() + 1);

  std::string bad = "{";
  char* pcBad = bad.data();
  rhwCreateConnection(&uLog, &pcVersion, &pcBad, &n, &u, &h);
  EXPECT_NE(takeR(n, u), "");
  EXPECT_EQ(h, 0u);
  rhwCreateConnection(&uLog, nullptr, nullptr, &n, &u, &h);  // null pointers: an error, no crash
  EXPECT_NE(takeR(n, u), "");
  rhwPingConnection(&uLog, nullptr, &st);
  EXPECT_EQ(st, 0);
}

TEST_F(ConnHandles, LogLinesFollowTheBitsAndNeverShowThePassword) {
  std::string quiet;
  {
    quelmarksql_test::CaptureStdout cap;
    Opened o = open(srv.params());
    EXPECT_EQ(closeConn(o.h), "");
    quiet = cap.Finish();
  }
  EXPECT_EQ(quiet.find("HUBWIRE"), std::string::npos) << quiet;

  quelmarksql_test::CaptureStdout cap;
  char* e = nullptr;
  std::uint64_t h = 0;
  const std::string params = srv.params();
  hwCreateConnection(3, nullptr, params.c_str(), &e, &h);
  EXPECT_EQ(take(e), "");
  hwCloseConnection(3, h, &e);
  const std::string out = cap.Finish();
  EXPECT_NE(out.find("HUBWIRE-TRACE Handles.cpp:"), std::string::npos) << out;
  EXPECT_NE(out.find("> enter hwCreateConnection G_sVersionNumber="), std::string::npos) << out;
  EXPECT_NE(out.find("< leave hwCreateConnection"), std::string::npos) << out;
  EXPECT_NE(out.find("HUBWIRE-DEBUG"), std::string::npos) << out;
  EXPECT_NE(out.find("password len=4"), std::string::npos) << out;
  EXPECT_EQ(out.find("\"pass\""), std::string::npos) << out;
  EXPECT_NE(out.find("< leave hwCloseConnection uConnHandle=" + std::to_string(h)), std::string::npos) << out;
}

// A password inside a proxy URL (a refused one: user information is not
// permitted; or one given without its scheme) reaches no log line of the
// binding layer or the driver, nor does one under a secret key; the refusal
// of the URL with a scheme hides it in the error text too.
TEST_F(ConnHandles, NoLogLineCarriesAPasswordWhateverHoldsIt) {
  const std::string sPort = std::to_string(srv.tcpPort());
  const struct {
    std::string params;
    bool bErrorHidesIt;
  } cases[] = {
      {R"({"host":"127.0.0.1","dbs_port":")" + sPort +
           R"(","user":"user","password":"SECRETPW1","https_proxy":"http://u:SECRETPW2@127.0.0.1:9"})",
       true},
      {R"({"host":"127.0.0.1","dbs_port":")" + sPort +
           R"(","user":"user","password":"SECRETPW1","http_proxy":"u:SECRETPW2@127.0.0.1:9"})",
       false},
      {R"({"host":"127.0.0.1","dbs_port":")" + sPort +
           R"(","user":"user","password":"SECRETPW1","logdata":"SECRETPW2","http_proxy_password":"SECRETPW3"})",
       true},
  };
  for (const auto& [params, bErrorHidesIt] : cases) {
    quelmarksql_test::CaptureStdout cap;
    char* e = nullptr;
    std::uint64_t h = 0;
    hwCreateConnection(3, nullptr, params.c_str(), &e, &h);
    const std::string err = take(e);
    if (h != 0) closeConn(h);
    const std::string out = cap.Finish();
    EXPECT_NE(err, "") << params;  // each of them is refused
    EXPECT_NE(out.find("> enter hwCreateConnection"), std::string::npos) << out;
    EXPECT_EQ(out.find("SECRETPW"), std::string::npos) << out;
    if (bErrorHidesIt) EXPECT_EQ(err.find("SECRETPW"), std::string::npos) << err;
  }
}

// ---------------- rows handles over the in-process driver ----------------

class RowsHandles : public ::testing::Test {
 protected:
  fakerows::UseFakeDriver use;
  std::uint64_t conn = 0;
  void SetUp() override {
    Opened o = open("{}");
    ASSERT_EQ(o.err, "");
    conn = o.h;
  }
  void TearDown() override { closeConn(conn); }

  std::uint64_t run(const std::string& text, const Bytes& bind = {'Z'}, std::string* err = nullptr) {
    char* e = nullptr;
    std::uint64_t r = 99;
    hwCreateRows(0, conn, text.c_str(), bind.size(), bind.data(), &e, &r);
    std::string s = take(e);
    if (err) *err = s;
    else EXPECT_EQ(s, "") << text;
    return r;
  }
  // hwFetchRow blocks until the end (null block).
  std::vector<Bytes> fetchAll(std::uint64_t r) {
    std::vector<Bytes> out;
    for (int i = 0; i < 100; ++i) {
      char* e = nullptr;
      std::int32_t n = -1;
      void* p = nullptr;
      hwFetchRow(0, r, &e, &n, &p);
      EXPECT_EQ(take(e), "");
      if (!p) break;
      out.push_back(takeBlock(p, static_cast<std::size_t>(n)));
    }
    return out;
  }
  struct RFetch {
    std::string err;
    std::int64_t count = -7;
    std::int64_t bytes = -7;
    Bytes block;
    bool hadBlock = false;
  };
  RFetch rfetch(std::uint64_t r, std::int64_t desired) {
    RFetch f;
    std::uint64_t uLog = 0;
    std::int32_t n = -7;
    std::uint64_t u = 7;
    std::uint8_t d[8];
    for (int i = 0; i < 8; ++i) d[i] = static_cast<std::uint8_t>(static_cast<std::uint64_t>(desired) >> (56 - 8 * i));
    void* p = reinterpret_cast<void*>(1);
    rhwFetchRows(&uLog, &r, &n, &u, &f.count, d, &f.bytes, &p);
    if (n == -7 && u == 7) {
      f.err = "<untouched>";
      return f;
    }
    f.err = takeR(n, u);
    if (p != nullptr && p != reinterpret_cast<void*>(1)) {
      f.hadBlock = true;
      std::vector<std::uint8_t> buf(static_cast<std::size_t>(f.bytes));
      std::int32_t cnt = static_cast<std::int32_t>(f.bytes);
      std::uint64_t src = reinterpret_cast<std::uintptr_t>(p);
      rhwFreeRawPointer(&uLog, &cnt, &src, buf.data());
      f.block = buf;
    }
    return f;
  }
};

// The expected typed row (ID INTEGER i, NAME VARCHAR "n<i>") in either order.
Bytes typedRow(int i, bool little) {
  Bytes b{'I'};
  for (int k = 0; k < 4; ++k) b.push_back(static_cast<std::uint8_t>(i >> (little ? 8 * k : 24 - 8 * k)));
  const std::string name = "n" + std::to_string(i);
  b.push_back('S');
  for (int k = 0; k < 8; ++k) b.push_back(static_cast<std::uint8_t>(name.size() >> (little ? 8 * k : 56 - 8 * k)));
  b.insert(b.end(), name.begin(), name.end());
  b.push_back('Z');
  return b;
}

TEST_F(RowsHandles, GenericFetchHandsOneRowPerBlockThenNullForever) {
  std::uint64_t r = run("rows 3");
  ASSERT_NE(r, 0u);
  std::vector<Bytes> blocks = fetchAll(r);
  ASSERT_EQ(blocks.size(), 3u);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(blocks[i], typedRow(i + 1, false));
  EXPECT_TRUE(fetchAll(r).empty());
  char* e = nullptr;
  hwCloseRows(0, r, &e);
  EXPECT_EQ(take(e), "");
  hwCloseRows(0, r, &e);
  const std::string second = take(e);
  EXPECT_NE(second.find("[Error 297] [SQLState HY000] " + std::to_string(r) + " is not a valid rows handle"),
            std::string::npos)
      << second;
  std::int32_t n = 0;
  void* p = nullptr;
  hwFetchRow(0, r, &e, &n, &p);
  EXPECT_EQ(take(e), std::to_string(r) + " is not a valid rows handle");
  EXPECT_EQ(p, nullptr);
}

// A thread remembers its last rows lookup: fetches that alternate between
// handles, a handle filed in between, and a handle closed by another thread
// all find what the table holds.
TEST_F(RowsHandles, RowsLookupsFollowTheTable) {
  auto fetchOne = [](std::uint64_t r, std::string& err) {
    char* e = nullptr;
    std::int32_t n = 0;
    void* p = nullptr;
    hwFetchRow(0, r, &e, &n, &p);
    err = take(e);
    Bytes b;
    if (p != nullptr) b.assign(static_cast<std::uint8_t*>(p), static_cast<std::uint8_t*>(p) + n);
    hwFreePointer(0, p);
    return b;
  };
  std::string err;
  const std::uint64_t r1 = run("rows 3");
  EXPECT_EQ(fetchOne(r1, err), typedRow(1, false));
  const std::uint64_t r2 = run("rows 2");
  EXPECT_EQ(fetchOne(r1, err), typedRow(2, false));
  EXPECT_EQ(fetchOne(r2, err), typedRow(1, false));
  EXPECT_EQ(fetchOne(r1, err), typedRow(3, false));
  EXPECT_EQ(err, "");
  std::thread([r1] {
    char* e = nullptr;
    hwCloseRows(0, r1, &e);
    EXPECT_EQ(take(e), "");
  }).join();
  EXPECT_TRUE(fetchOne(r1, err).empty());
  EXPECT_EQ(err, std::to_string(r1) + " is not a valid rows handle");
  EXPECT_EQ(fetchOne(r2, err), typedRow(2, false));
  EXPECT_EQ(err, "");
}

TEST_F(RowsHandles, RFetchHonoursTheDesiredCountAndEndsWithAnExtraZ) {
  std::uint64_t r = run("rows 3");
  RFetch f0 = rfetch(r, 0);  // nothing written at all
  EXPECT_EQ(f0.err, "<untouched>");
  EXPECT_EQ(f0.count, -7);

  RFetch f = rfetch(r, 5);
  EXPECT_EQ(f.err, "");
  EXPECT_EQ(f.count, 3);
  Bytes want;
  for (int i = 1; i <= 3; ++i) {
    Bytes row = typedRow(i, true);
    want.insert(want.end(), row.begin(), row.end());
  }
  want.push_back('Z');
  EXPECT_EQ(f.block, want);
  EXPECT_EQ(f.bytes, static_cast<std::int64_t>(want.size()));

  RFetch g = rfetch(r, 5);
  EXPECT_EQ(g.err, "");
  EXPECT_FALSE(g.hadBlock);
  EXPECT_EQ(g.bytes, 0);

  std::uint64_t r2 = run("rows 4");
  RFetch two = rfetch(r2, 2);
  EXPECT_EQ(two.count, 2);
  EXPECT_EQ(two.block.back(), 'Z');
  RFetch rest = rfetch(r2, -1);
  EXPECT_EQ(rest.count, 2);
  Bytes tail = typedRow(3, true);
  Bytes four = typedRow(4, true);
  tail.insert(tail.end(), four.begin(), four.end());
  tail.push_back('Z');
  EXPECT_EQ(rest.block, tail);

  // A count below -1 is refused; nothing is fetched, no count written, and
  // the rows are all there afterwards.
  std::uint64_t r3 = run("rows 2");
  for (std::int64_t nBad : {std::int64_t{-2}, INT64_MIN}) {
    RFetch neg = rfetch(r3, nBad);
    EXPECT_EQ(neg.err, qm::Sprintf("desired row count %v is invalid: -1 fetches all rows, 0 or more that many", nBad));
    EXPECT_EQ(neg.count, -7);
    EXPECT_FALSE(neg.hadBlock);
  }
  EXPECT_EQ(rfetch(r3, -1).count, 2);

  RFetch unknown = rfetch(987654321, 1);
  EXPECT_EQ(unknown.err, "987654321 is not a valid rows handle");
}

TEST_F(RowsHandles, BindRowsBecomeNoArgumentsOneRowOrABatch) {
  // Block "Z": no arguments, no rows echoed.
  std::uint64_t r0 = run("echo");
  EXPECT_TRUE(fetchAll(r0).empty());
  // One row: I 42, S "ab", N.
  Bytes one{'I', 0, 0, 0, 42, 'S', 0, 0, 0, 0, 0, 0, 0, 2, 'a', 'b', 'N', 'Z', 'Z'};
  std::uint64_t r1 = run("echo", one);
  std::vector<Bytes> b1 = fetchAll(r1);
  ASSERT_EQ(b1.size(), 1u);
  EXPECT_EQ(b1[0], Bytes(one.begin(), one.end() - 1));
  // Two rows: a batch, echoed as two rows.
  Bytes two{'I', 0, 0, 0, 1, 'Z', 'I', 0, 0, 0, 2, 'Z', 'Z'};
  std::uint64_t r2 = run("echo", two);
  std::vector<Bytes> b2 = fetchAll(r2);
  ASSERT_EQ(b2.size(), 2u);
  EXPECT_EQ(b2[1], (Bytes{'I', 0, 0, 0, 2, 'Z'}));
  {
    std::lock_guard<std::mutex> l(fakerows::state().mu);
    EXPECT_EQ(fakerows::state().lastQuery, "echo");  // the rows handle came beside the text
    EXPECT_TRUE(fakerows::state().lastBlock);        // a plain batch: the block itself, read in place
  }
  // A batch the in-place reading leaves (a kind change) comes as a batch of
  // values; so does every block when the debug log is on.
  Bytes mixed{'I', 0, 0, 0, 1, 'Z', 'S', 0, 0, 0, 0, 0, 0, 0, 1, 'x', 'Z', 'Z'};
  std::vector<Bytes> b3 = fetchAll(run("echo", mixed));
  ASSERT_EQ(b3.size(), 2u);
  EXPECT_EQ(b3[1], (Bytes{'S', 0, 0, 0, 0, 0, 0, 0, 1, 'x', 'Z'}));
  std::lock_guard<std::mutex> l(fakerows::state().mu);
  EXPECT_FALSE(fakerows::state().lastBlock);
}

TEST_F(RowsHandles, BadBindBlocksStopTheCallBeforeAnythingRuns) {
  run("rows 1");
  const std::vector<std::pair<Bytes, std::string>> cases = {
      {{}, ""},                                   // empty: no terminator
      {{'I', 0, 0}, ""},                          // ends inside a value
      {{'S', 0, 0, 0, 0, 0, 0, 0, 9, 'a'}, ""},   // length past the end
      {{'N', 'Z'}, ""},                           // no final Z
      {{'N', 'Z', 'N', 'N', 'A', 'Z', 'Z'}, "Bind row 2 column 3 unrecognized bind type 65 at byte offset 4"},
  };
  for (const auto& [block, text] : cases) {
    std::string err;
    std::uint64_t r = run("echo-not-run", block, &err);
    EXPECT_EQ(r, 0u);
    EXPECT_NE(err, "");
    if (!text.empty()) EXPECT_EQ(err, text);
    std::lock_guard<std::mutex> l(fakerows::state().mu);
    EXPECT_EQ(fakerows::state().lastQuery, "rows 1");
  }
  char* e = nullptr;
  std::uint64_t r = 5;
  hwCreateRows(0, conn, "echo", 3, nullptr, &e, &r);  // a count with a null block
  EXPECT_NE(take(e), "");
  hwCreateRows(0, conn, nullptr, 1, "Z", &e, &r);  // a null request text
  EXPECT_NE(take(e), "");
  EXPECT_EQ(r, 0u);
}

TEST_F(RowsHandles, RequestFailuresAndMissingRowsObjects) {
  std::string err;
  EXPECT_EQ(run("fail", {'Z'}, &err), 0u);
  EXPECT_NE(err.find("fake: the request failed"), std::string::npos);
  const int nClosed = fakerows::state().rowsClosed;
  std::uint64_t r = run("nofile", {'Z'}, &err);
  EXPECT_EQ(r, 0u);
  EXPECT_NE(err.find("[Error 298] [SQLState HY000] Missing QuelmarkRows object for rows handle"), std::string::npos)
      << err;
  EXPECT_EQ(fakerows::state().rowsClosed, nClosed + 1);  // its cursor was closed
  char* e = nullptr;
  std::uint64_t h = 5;
  Bytes z{'Z'};
  hwCreateRows(0, 888888888, "rows 1", 1, z.data(), &e, &h);
  EXPECT_NE(take(e).find("[Error 299] [SQLState 08S01] 888888888 is not a valid connection pool handle"),
            std::string::npos);
  EXPECT_EQ(h, 0u);
}

// A cancel that lands between the request's end and the lookup of its rows
// object closes the cursor from the layer's own thread, which takes the rows
// object out of the driver's table: the caller gets the cancel's error.
TEST_F(RowsHandles, ACancelJustAfterTheRequestGivesTheCancelsError) {
  auto& st = fakerows::state();
  {
    std::lock_guard<std::mutex> l(st.mu);
    st.beforeLookup = [this, &st](std::uint64_t) {
      const int nClosed = st.rowsClosed;
      char* e = nullptr;
      hwCancelRequest(0, conn, &e);
      take(e);
      // The layer closes the cursor on a thread of its own (bounded wait).
      for (int i = 0; i < 2000 && st.rowsClosed == nClosed; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    };
  }
  std::string err;
  const std::uint64_t r = run("rows 2", {'Z'}, &err);
  {
    std::lock_guard<std::mutex> l(st.mu);
    st.beforeLookup = nullptr;
  }
  EXPECT_EQ(r, 0u);
  EXPECT_EQ(err.find("[Error 298]"), std::string::npos) << err;
  EXPECT_NE(err.find("context canceled"), std::string::npos) << err;
  // The next request runs under the fresh context.
  EXPECT_EQ(fetchAll(run("rows 1")).size(), 1u);
}

// A cancel that lands between a request's lookup of its connection's
// context and the request's start: the request fails with the cancel's
// error and its code (530), never the layer's bare "context canceled". The
// record's context is cancelled in place here, which is what such a request
// finds; a cancel then swaps in a fresh one.
TEST_F(RowsHandles, ACancelAsARequestStartsGivesAnErrorWithItsCode) {
  {
    std::unique_lock<std::shared_mutex> l(hubwire::connTableMutex());
    hubwire::connTable().at(conn)->m_cancelFunc();
  }
  std::string err;
  EXPECT_EQ(run("rows 1", {'Z'}, &err), 0u);
  EXPECT_NE(err.find("[Error 530]"), std::string::npos) << err;
  EXPECT_NE(err.find("context canceled"), std::string::npos) << err;
  char* e = nullptr;
  hwCancelRequest(0, conn, &e);
  EXPECT_EQ(take(e), "");
  EXPECT_EQ(fetchAll(run("rows 1")).size(), 1u);
}

// A cancel that lands while rows are read closes the cursor from the
// layer's own thread: every family's next fetch, and the next result, answer
// the cancel's error (530 with its SQLSTATE), call after call, so that no
// host takes the rows read before it for the whole result. A null block
// without an error stays the rows' real end.
TEST_F(RowsHandles, ACancelWhileRowsAreReadEndsThemWithTheCancelsError) {
  auto& st = fakerows::state();
  auto expectCancel = [](const std::string& err, const std::string& sWhat) {
    EXPECT_NE(err.find("[Error 530] [SQLState HY000]"), std::string::npos) << sWhat << ": " << err;
    EXPECT_NE(err.find("context canceled"), std::string::npos) << sWhat << ": " << err;
  };
  for (const std::string family : {"hw", "rhw", "jshw", "rusthw"}) {
    SCOPED_TRACE(family);
    const std::uint64_t r = run("rows 5");
    {
      char* e = nullptr;
      std::int32_t n = 0;
      void* p = nullptr;
      hwFetchRow(0, r, &e, &n, &p);  // one row read before the cancel
      ASSERT_EQ(take(e), "");
      ASSERT_NE(p, nullptr);
      hwFreePointer(0, p);
    }
    const int nClosed = st.rowsClosed;
    char* e = nullptr;
    hwCancelRequest(0, conn, &e);
    ASSERT_EQ(take(e), "");
    for (int i = 0; i < 2000 && st.rowsClosed == nClosed; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_EQ(st.rowsClosed, nClosed + 1) << "the cancel closed the cursor";
    for (int k = 0; k < 2; ++k) {
      if (family == "hw") {
        std::int32_t n = -1;
        void* p = nullptr;
        hwFetchRow(0, r, &e, &n, &p);
        expectCancel(take(e), "hwFetchRow");
        EXPECT_EQ(p, nullptr);
      } else if (family == "rhw") {
        RFetch f = rfetch(r, -1);
        expectCancel(f.err, "rhwFetchRows");
        EXPECT_FALSE(f.hadBlock);
        EXPECT_EQ(f.count, 0);
      } else if (family == "jshw") {
        std::int64_t n = -1;
        void* p = nullptr;
        jshwFetchRow(0, r, &e, &n, &p, -1);
        expectCancel(take(e), "jshwFetchRow");
        EXPECT_EQ(p, nullptr);
      } else {
        char* pcRow = nullptr;
        rusthwFetchRow(0, r, &e, &pcRow);
        expectCancel(take(e), "rusthwFetchRow");
        EXPECT_EQ(pcRow, nullptr);
      }
    }
    char c = '?';
    hwNextResult(0, r, &e, &c);
    expectCancel(take(e), "hwNextResult");
    EXPECT_EQ(c, '?');
    hwCloseRows(0, r, &e);
    EXPECT_EQ(take(e), "");
  }
  // The connection goes on: a request afterwards reads all its rows, and
  // its end is a null block without an error.
  EXPECT_EQ(fetchAll(run("rows 3")).size(), 3u);
}

TEST_F(RowsHandles, NextResultWalksTheResultsThenAnswersN) {
  std::uint64_t r = run("sets 1,2");
  EXPECT_EQ(fetchAll(r).size(), 1u);
  char* e = nullptr;
  char c = '?';
  hwNextResult(0, r, &e, &c);
  EXPECT_EQ(take(e), "");
  EXPECT_EQ(c, 'Y');
  EXPECT_EQ(fetchAll(r).size(), 2u);
  hwNextResult(0, r, &e, &c);
  EXPECT_EQ(take(e), "");
  EXPECT_EQ(c, 'N');
  // R's face writes the first byte of its buffer.
  std::uint64_t uLog = 0;
  std::int32_t n = -1;
  std::uint64_t u = 1;
  char buf[2] = {'?', '\0'};
  char* pBuf = buf;
  rhwNextResult(&uLog, &r, &n, &u, &pBuf);
  EXPECT_EQ(takeR(n, u), "");
  EXPECT_EQ(buf[0], 'N');
  hwNextResult(0, 42424242, &e, &c);
  EXPECT_EQ(take(e), "42424242 is not a valid rows handle");
}

TEST_F(RowsHandles, CursorErrorsEndTheFetch) {
  std::uint64_t r = run("bad-next");
  char* e = nullptr;
  std::int32_t n = 0;
  void* p = nullptr;
  hwFetchRow(0, r, &e, &n, &p);
  EXPECT_EQ(take(e), "");
  ASSERT_NE(p, nullptr);
  hwFreePointer(0, p);
  p = nullptr;
  hwFetchRow(0, r, &e, &n, &p);
  EXPECT_NE(take(e).find("fake: the line dropped"), std::string::npos);
  EXPECT_EQ(p, nullptr);

  std::uint64_t r2 = run("bad-next");
  RFetch f = rfetch(r2, -1);  // the row gathered before the error is dropped
  EXPECT_NE(f.err.find("fake: the line dropped"), std::string::npos);
  EXPECT_FALSE(f.hadBlock);
}

TEST_F(RowsHandles, MetadataBlocksAndActivity) {
  std::uint64_t r = run("rows 2");
  char* e = nullptr;
  std::uint64_t count = 0;
  std::uint16_t type = 0;
  char* name = nullptr;
  std::int32_t n = 0;
  void* p = nullptr;
  hwResultMetaData(0, r, &e, &count, &type, &name, &n, &p);
  EXPECT_EQ(take(e), "");
  EXPECT_EQ(count, 2u);
  EXPECT_EQ(type, 1);
  EXPECT_EQ(take(name), "Select");
  std::vector<hubwire::ColumnTypeInfo> cols(2);
  cols[0] = {"ID", "INTEGER", 4, false, 0, 0, false, true, ""};
  cols[1] = {"NAME", "VARCHAR", 20, false, 0, 0, true, true, ""};
  EXPECT_EQ(takeBlock(p, static_cast<std::size_t>(n)), hubwire::serializeColumnMetadata(cols));

  // R: the same big-endian block, only the count besides.
  std::uint64_t uLog = 0;
  std::int32_t ne = -1;
  std::uint64_t ue = 1;
  rhwResultMetaData(&uLog, &r, &ne, &ue, &count, &n, &p);
  EXPECT_EQ(takeR(ne, ue), "");
  EXPECT_EQ(takeBlock(p, static_cast<std::size_t>(n)), hubwire::serializeColumnMetadata(cols));

  // Native values: letters follow the scan types.
  std::uint64_t r2 = run("native 1");
  hwResultMetaData(0, r2, &e, nullptr, nullptr, nullptr, &n, &p);  // optional pointers skipped
  EXPECT_EQ(take(e), "");
  Bytes meta = takeBlock(p, static_cast<std::size_t>(n));
  cols[0].bScanTyped = false;
  cols[0].sNativeKind = "int32";
  cols[1].bScanTyped = false;
  cols[1].sNativeKind = "text";
  EXPECT_EQ(meta, hubwire::serializeColumnMetadata(cols));
  std::vector<Bytes> rows = fetchAll(r2);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0], typedRow(1, false));

  std::int32_t lt = -1;
  hwResultPOSIXlt(0, r, &e, &lt);
  EXPECT_EQ(take(e), "");
  EXPECT_EQ(lt, 0);
  std::uint64_t r3 = run("native 0 posixlt");
  hwResultPOSIXlt(0, r3, &e, &lt);
  EXPECT_EQ(lt, 1);
  hwResultMetaData(0, 77777777, &e, nullptr, nullptr, nullptr, &n, &p);
  EXPECT_EQ(take(e), "77777777 is not a valid rows handle");
  hwResultPOSIXlt(0, 77777777, &e, &lt);
  EXPECT_EQ(take(e), "77777777 is not a valid rows handle");
}

TEST_F(RowsHandles, ClosingTheConnectionClosesItsRowsWithoutFreeingTheSpool) {
  std::uint64_t a = run("rows 5");
  std::uint64_t b = run("rows 5");
  const int nAvoided = fakerows::state().spoolAvoided;
  EXPECT_EQ(closeConn(conn), "");
  EXPECT_EQ(fakerows::state().spoolAvoided, nAvoided + 2);
  char* e = nullptr;
  hwCloseRows(0, a, &e);
  EXPECT_NE(take(e).find("[Error 297]"), std::string::npos);
  std::int32_t n = 0;
  void* p = nullptr;
  hwFetchRow(0, b, &e, &n, &p);
  EXPECT_EQ(take(e), std::to_string(b) + " is not a valid rows handle");
  Opened o = open("{}");
  conn = o.h;
}

TEST_F(RowsHandles, RacingClosesCloseExactlyOnce) {
  std::uint64_t r = run("rows 3");
  Opened extra = open("{}");
  ASSERT_EQ(extra.err, "");
  std::atomic<int> rowsOk{0};
  std::atomic<int> connOk{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      char* e = nullptr;
      hwCloseRows(0, r, &e);
      if (e == nullptr) ++rowsOk;
      hwFreePointer(0, e);
      e = nullptr;
      hwCloseConnection(0, extra.h, &e);
      if (e == nullptr) ++connOk;
      hwFreePointer(0, e);
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(rowsOk, 1);
  EXPECT_EQ(connOk, 1);
  // Concurrent opens draw different handles.
  std::vector<std::uint64_t> handles(6);
  threads.clear();
  for (std::size_t i = 0; i < handles.size(); ++i)
    threads.emplace_back([&, i] { handles[i] = open("{}").h; });
  for (auto& t : threads) t.join();
  std::sort(handles.begin(), handles.end());
  EXPECT_EQ(std::adjacent_find(handles.begin(), handles.end()), handles.end());
  for (auto h : handles) EXPECT_EQ(closeConn(h), "");
}

TEST_F(RowsHandles, RustFamilyExchangesJSON) {
  char* e = nullptr;
  std::uint64_t r = 0;
  rusthwCreateRows(0, conn, "echo", "[[1,\"a\",null]]", &e, &r);
  ASSERT_EQ(take(e), "");
  char* row = nullptr;
  rusthwFetchRow(0, r, &e, &row);
  EXPECT_EQ(take(e), "");
  EXPECT_EQ(take(row), "[1,\"a\",null]");
  rusthwFetchRow(0, r, &e, &row);
  EXPECT_EQ(e, nullptr);
  EXPECT_EQ(row, nullptr);

  rusthwCreateRows(0, conn, "rows 1", "null", &e, &r);
  ASSERT_EQ(take(e), "");
  std::uint64_t count = 0;
  std::uint16_t type = 0;
  char* name = nullptr;
  char* meta = nullptr;
  rusthwResultMetaData(0, r, &e, &count, &type, &name, &meta);
  EXPECT_EQ(take(e), "");
  EXPECT_EQ(take(name), "Select");
  EXPECT_EQ(take(meta),
            "{\"ColumnName\":[\"ID\",\"NAME\"],\"MaxByteCount\":[4,20],\"Nullable\":[false,true],"
            "\"Precision\":[0,0],\"Scale\":[0,0],\"TypeName\":[\"INTEGER\",\"VARCHAR\"]}");
  rusthwFetchRow(0, r, &e, &row);
  EXPECT_EQ(take(row), "[1,\"n1\"]");

  for (const char* bad : {"[", "{\"a\":1}", "7"}) {
    std::uint64_t h = 9;
    rusthwCreateRows(0, conn, "echo", bad, &e, &h);
    EXPECT_NE(take(e), "") << bad;
    EXPECT_EQ(h, 0u);
  }
  rusthwFetchRow(0, 31313131, &e, &row);
  EXPECT_EQ(take(e), "31313131 is not a valid rows handle");
}

TEST_F(RowsHandles, CancelInterruptsARunningRequestAndLaterRequestsRun) {
  std::string err;
  std::thread t([&] {
    char* e = nullptr;
    std::uint64_t r = 0;
    Bytes z{'Z'};
    hwCreateRows(0, conn, "wait", z.size(), z.data(), &e, &r);
    err = take(e);
  });
  // Cancel until the request has seen it (bounded).
  for (int i = 0; i < 200; ++i) {
    {
      std::lock_guard<std::mutex> l(fakerows::state().mu);
      if (fakerows::state().lastQuery == "wait") break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  char* e = nullptr;
  hwCancelRequest(0, conn, &e);
  EXPECT_EQ(e, nullptr);
  t.join();
  EXPECT_NE(err.find("fake: interrupted"), std::string::npos) << err;
  EXPECT_NE(run("rows 1"), 0u);
}

// A close of the connection while another thread runs a request on it (the
// generic request, and the Node.js asynchronous one) waits for that request
// to end and then returns; the request, finding its connection closed when
// it would file its rows, closes its own cursor and answers that its rows
// were closed with the connection (596), and nothing of it stays filed.
TEST_F(RowsHandles, ACloseDuringARunningRequestWaitsForItAndReturns) {
  for (const bool bNode : {false, true}) {
    SCOPED_TRACE(bNode ? "jshwAsyncCreateRows" : "hwCreateRows");
    auto& st = fakerows::state();
    st.setGate(false);
    const int nEntered = st.gateEntered;
    const int nClosed = st.rowsClosed;
    std::string errRequest;
    std::uint64_t uRows = 99;
    std::thread request;
    if (bNode) {
      char* e = nullptr;
      const Bytes z{'Z'};
      jshwAsyncCreateRows(0, conn, "gate", z.size(), z.data(), &e, &uRows);
      ASSERT_EQ(take(e), "");
    } else {
      request = std::thread([&] {
        char* e = nullptr;
        const Bytes z{'Z'};
        hwCreateRows(0, conn, "gate", z.size(), z.data(), &e, &uRows);
        errRequest = take(e);
      });
    }
    for (int i = 0; i < 2000 && st.gateEntered == nEntered; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_EQ(st.gateEntered, nEntered + 1) << "the request runs";

    auto closed = std::make_shared<std::atomic<bool>>(false);
    auto errClose = std::make_shared<std::string>();
    const std::uint64_t h = conn;
    std::thread closer([closed, errClose, h] {
      char* e = nullptr;
      hwCloseConnection(0, h, &e);
      *errClose = take(e);
      *closed = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(*closed) << "the close waits for the running request";
    st.setGate(true);
    for (int i = 0; i < 2000 && !*closed; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    if (!*closed) {
      closer.detach();  // it hangs: do not take the test program with it
      ADD_FAILURE() << "the close did not return after the request ended";
    } else {
      closer.join();
    }
    EXPECT_EQ(*errClose, "");
    if (bNode) {
      std::string err;
      std::uint64_t r = 0;
      for (int i = 0; i < 2000; ++i) {
        char* e = nullptr;
        r = 77;
        jshwPollRows(0, h, &e, &r);
        err = take(e);
        if (r != 0 || !err.empty()) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
      errRequest = err;
      uRows = r;
    } else {
      request.join();
    }
    EXPECT_NE(errRequest.find("[Error 596] [SQLState 08S01] Rows handle "), std::string::npos) << errRequest;
    EXPECT_NE(errRequest.find(" was closed with its connection handle " + std::to_string(h)), std::string::npos)
        << errRequest;
    EXPECT_EQ(uRows, 0u);
    EXPECT_EQ(st.rowsClosed, nClosed + 1) << "the request closed its own cursor";
    Opened o = open("{}");
    ASSERT_EQ(o.err, "");
    conn = o.h;
  }
}

}  // namespace

// ---------------- rows handles end to end against the simulated server ----------------

namespace {

class ServerRows : public ::testing::Test {
 protected:
  simserver::SimServer srv;
  std::uint64_t conn = 0;
  void SetUp() override {
    ASSERT_TRUE(srv.ok());
    Opened o = open(srv.params());
    ASSERT_EQ(o.err, "");
    conn = o.h;
  }
  void TearDown() override { closeConn(conn); }
  std::uint64_t run(std::uint64_t c, const std::string& text, std::string* err = nullptr) {
    char* e = nullptr;
    std::uint64_t r = 0;
    const std::uint8_t z = 'Z';
    hwCreateRows(0, c, text.c_str(), 1, &z, &e, &r);
    std::string s = take(e);
    if (err) *err = s;
    else EXPECT_EQ(s, "") << text;
    return r;
  }
  std::vector<Bytes> fetchAll(std::uint64_t r) {
    std::vector<Bytes> out;
    for (int i = 0; i < 10000; ++i) {
      char* e = nullptr;
      std::int32_t n = 0;
      void* p = nullptr;
      hwFetchRow(0, r, &e, &n, &p);
      EXPECT_EQ(take(e), "");
      if (!p) break;
      out.push_back(takeBlock(p, static_cast<std::size_t>(n)));
    }
    return out;
  }
  Bytes metadata(std::uint64_t r) {
    char* e = nullptr;
    std::int32_t n = 0;
    void* p = nullptr;
    hwResultMetaData(0, r, &e, nullptr, nullptr, nullptr, &n, &p);
    EXPECT_EQ(take(e), "");
    return p ? takeBlock(p, static_cast<std::size_t>(n)) : Bytes{};
  }
};

bool contains(const Bytes& b, const std::string& s) {
  return std::search(b.begin(), b.end(), s.begin(), s.end()) != b.end();
}

TEST_F(ServerRows, MultiStatementRequestsWalkTheirResults) {
  std::uint64_t r = run(conn, "SELECT 1 AS a; SELECT 2 AS b, 3 AS c");
  ASSERT_NE(r, 0u);
  EXPECT_TRUE(contains(metadata(r), "a"));
  EXPECT_EQ(fetchAll(r).size(), 1u);
  char* e = nullptr;
  char c = '?';
  hwNextResult(0, r, &e, &c);
  EXPECT_EQ(take(e), "");
  EXPECT_EQ(c, 'Y');
  Bytes meta = metadata(r);  // the second statement's columns
  EXPECT_TRUE(contains(meta, "b") && contains(meta, "c"));
  EXPECT_EQ(fetchAll(r).size(), 1u);
  hwNextResult(0, r, &e, &c);
  EXPECT_EQ(take(e), "");
  EXPECT_EQ(c, 'N');
  hwCloseRows(0, r, &e);
  EXPECT_EQ(take(e), "");
}

TEST_F(ServerRows, NativeValuesAreTaggedByTheirNativeKind) {
  Opened o = open(srv.params("DISABLE", "\"quelmark_values\":\"false\""));
  ASSERT_EQ(o.err, "");
  for (const char* sql : {"CREATE TABLE nv (d DECIMAL(5,2), i INTEGER)", "INSERT INTO nv VALUES (1.25, 7)"}) {
    char* e = nullptr;
    hwCloseRows(0, run(o.h, sql), &e);
    EXPECT_EQ(take(e), "");
  }
  std::uint64_t r = run(o.h, "SELECT d, i FROM nv");
  Bytes meta = metadata(r);
  EXPECT_TRUE(contains(meta, std::string("\x00\x00\x00\x00\x00\x00\x00\x01s", 9))) << "DECIMAL as native text: s";
  std::vector<Bytes> rows = fetchAll(r);
  ASSERT_EQ(rows.size(), 1u);
  Bytes want{'S', 0, 0, 0, 0, 0, 0, 0, 4, '1', '.', '2', '5', 'I', 0, 0, 0, 7, 'Z'};
  EXPECT_EQ(rows[0], want);
  EXPECT_EQ(closeConn(o.h), "");
}

// A plain batch's block goes to the driver as it is, with the rows handle
// beside the text: the rows arrive, and the handle files the request's rows.
TEST_F(ServerRows, BindBlockBatchesInsertTheirRows) {
  char* e = nullptr;
  hwCloseRows(0, run(conn, "CREATE TABLE bb (k INTEGER, v VARCHAR(20), f FLOAT)"), &e);
  ASSERT_EQ(take(e), "");
  quelmarksql::Block k;
  for (int i = 1; i <= 50; ++i) {
    k.I(i);
    if (i % 7 == 0) k.N(); else k.S("row " + std::to_string(i));
    k.D(i / 2.0).Z();
  }
  k.Z();
  std::uint64_t r = 0;
  hwCreateRows(0, conn, " INSERT INTO bb VALUES (?, ?, ?)\n", k.b.size(), k.b.data(), &e, &r);
  ASSERT_EQ(take(e), "");
  ASSERT_NE(r, 0u);
  std::uint64_t uCount = 0;
  std::int32_t n = 0;
  void* p = nullptr;
  hwResultMetaData(0, r, &e, &uCount, nullptr, nullptr, &n, &p);
  EXPECT_EQ(take(e), "");
  if (p) takeBlock(p, static_cast<std::size_t>(n));
  EXPECT_EQ(uCount, 50u);
  hwCloseRows(0, r, &e);
  EXPECT_EQ(take(e), "");
  std::uint64_t q = run(conn, "SELECT COUNT(*), SUM(k), COUNT(v), MAX(v) FROM bb");
  std::vector<Bytes> rows = fetchAll(q);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_TRUE(contains(rows[0], "row 9")) << "the widest text of the block";
  hwCloseRows(0, q, &e);
  EXPECT_EQ(take(e), "");
  std::uint64_t c = run(conn, "SELECT k FROM bb WHERE v IS NULL");
  EXPECT_EQ(fetchAll(c).size(), 7u);
  hwCloseRows(0, c, &e);
  EXPECT_EQ(take(e), "");
}

// The fused fetch writes what the general road writes for every type the
// server sends, nulls and edge values, typed and native values, one row per
// block (generic) and all rows in one little-endian block (R), over enough
// rows that the answer takes several responses.
TEST_F(ServerRows, FusedFetchWritesTheGeneralRoadsRows) {
  const std::string sCreate =
      "CREATE TABLE ft (bi BYTEINT, si SMALLINT, i INTEGER, b BIGINT, f FLOAT, d1 DECIMAL(2,1), d2 DECIMAL(5,2), "
      "d4 DECIMAL(9,9), d8 DECIMAL(18,4), d16 DECIMAL(30,3), n NUMBER(20,2), vc VARCHAR(40), c CHAR(5), "
      "vb VARBYTE(10), by BYTE(3), dt DATE, tm TIME(0), ts TIMESTAMP(6), tz TIMESTAMP(0) WITH TIME ZONE, "
      "tt TIME(2) WITH TIME ZONE)";
  const std::vector<std::string> asRows{
      "(1, 2, 3, 4, 1.5, 0.5, 123.45, 0.123456789, 12345678901234.5678, 123456789012345678901234567.891, "
      "123.45, 'text', 'ab', x'0102', x'0a0b0c', '2020-01-02', '12:34:56', '2020-01-02 03:04:05.123456', "
      "'2020-01-02 03:04:05+01:00', '01:02:03.45-08:00')",
      "(-128, -32768, -2147483648, -9223372036854775808, -0.0, -9.9, -999.99, -0.000000001, "
      "-9999999999.9999, -1.5, -0.01, '', '     ', x'', x'000000', '0001-01-01', '00:00:00', "
      "'9999-12-31 23:59:59.999999', '1970-01-01 00:00:00+00:00', '23:59:59.99+14:00')",
      "(127, 32767, 2147483647, 9223372036854775807, 1e300, 9.9, 999.99, 0.999999999, 9999999999.9999, "
      "0, 0, 'with ''quote'' and é', 'abcde', x'ffffffffffffffffffff', x'ffffff', '9999-12-31', '23:59:59', "
      "'1900-01-01 00:00:00.000000', '2038-01-19 03:14:07-12:59', '00:00:00.00+00:00')",
      "(NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, "
      "NULL, NULL, NULL)"};
  auto exec = [&](std::uint64_t c, const std::string& sql) {
    char* e = nullptr;
    hwCloseRows(0, run(c, sql), &e);
    EXPECT_EQ(take(e), "") << sql;
  };
  exec(conn, sCreate);
  std::string sInsert = "INSERT INTO ft VALUES ";
  for (std::size_t k = 0; k < asRows.size() * 60; ++k) sInsert += (k ? ", " : "") + asRows[k % asRows.size()];
  exec(conn, sInsert);
  // Generic: one block per row; R: every row in one block.
  auto rFetchAll = [&](std::uint64_t r) {
    std::uint64_t uLog = 0;
    std::int32_t n = 0;
    std::uint64_t u = 0;
    std::int64_t nRows = 0, nBytes = 0;
    const std::uint8_t all[8] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    void* p = nullptr;
    rhwFetchRows(&uLog, &r, &n, &u, &nRows, all, &nBytes, &p);
    EXPECT_EQ(takeR(n, u), "");
    EXPECT_EQ(nRows, static_cast<std::int64_t>(asRows.size() * 60));
    return p ? takeBlock(p, static_cast<std::size_t>(nBytes)) : Bytes{};
  };
  // Small responses: the rows come in many of them.
  Opened typed = open(srv.params("DISABLE", "\"max_message_body\":\"4096\""));
  Opened native = open(srv.params("DISABLE", "\"quelmark_values\":\"false\",\"max_message_body\":\"4096\""));
  ASSERT_EQ(typed.err, "");
  ASSERT_EQ(native.err, "");
  for (std::uint64_t c : {typed.h, native.h}) {
    SCOPED_TRACE(c == typed.h ? "typed values" : "native values");
    const std::string sSelect = "SELECT * FROM ft";
    std::vector<Bytes> generic[2];
    Bytes r[2];
    for (bool bFused : {false, true}) {
      const bool bWas = hubwire::setFusedFetch(bFused);
      generic[bFused] = fetchAll(run(c, sSelect + " /* generic */"));
      r[bFused] = rFetchAll(run(c, sSelect + " /* R */"));
      hubwire::setFusedFetch(bWas);
    }
    ASSERT_EQ(generic[1].size(), asRows.size() * 60);
    EXPECT_EQ(generic[1], generic[0]);
    EXPECT_EQ(r[1], r[0]);
    EXPECT_GT(r[1].size(), asRows.size() * 60 * 40);
  }
  EXPECT_EQ(closeConn(typed.h), "");
  EXPECT_EQ(closeConn(native.h), "");
}

// A session keeps the column lists and the row writer's plan of a finished
// request for the next one: results of other columns in between, and the
// same columns again, are written as the general road writes them.
TEST_F(ServerRows, KeptColumnsAndPlansFollowEachRequestsColumns) {
  const std::vector<std::string> asQueries = {
      "SELECT 1 AS a, 'x' AS b",          "SELECT 1 AS a, 'x' AS b", "SELECT 'longer text' AS a, 2.5 AS b",
      "SELECT 1 AS a, 'x' AS b",          "SELECT 7 AS a",           "SELECT 1 AS a, NULL AS b",
      "SELECT 123456789012 AS a, 'x' AS b"};
  for (std::size_t i = 0; i < asQueries.size(); ++i) {
    SCOPED_TRACE(asQueries[i]);
    const std::vector<Bytes> fused = fetchAll(run(conn, asQueries[i]));
    const bool bWas = hubwire::setFusedFetch(false);
    const std::vector<Bytes> general = fetchAll(run(conn, asQueries[i] + " /* general */"));
    hubwire::setFusedFetch(bWas);
    ASSERT_EQ(fused.size(), 1u);
    EXPECT_EQ(fused, general);
  }
}

TEST_F(ServerRows, CancelInterruptsARunningRequestOnly) {
  std::string err;
  std::thread t([&] { run(conn, "SLEEP 30", &err); });
  // Cancel until the request has been interrupted (bounded: the cancel only
  // reaches a request that has already taken the connection's context).
  for (int i = 0; i < 300 && err.empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    char* e = nullptr;
    hwCancelRequest(0, conn, &e);
    EXPECT_EQ(e, nullptr);
    if (!err.empty()) break;
  }
  t.join();
  EXPECT_NE(err, "");
  std::uint64_t r = run(conn, "SELECT 5 AS n");
  EXPECT_EQ(fetchAll(r).size(), 1u);
}

// A cancel that lands anywhere in a request's life, including just as its
// answer comes back (the answer and the Abort's own answer then cross),
// never leaves the session an answer behind: the next request always gets
// its own rows. Swept over the request's duration, on TCP and TLS.
TEST_F(ServerRows, LateCancelsNeverShiftLaterAnswers) {
  for (const char* mode : {"DISABLE", "REQUIRE"}) {
    SCOPED_TRACE(mode);
    Opened o = open(srv.params(mode));
    ASSERT_EQ(o.err, "");
    int nInterrupted = 0;
    int nTrial = 0;
    // 0 to 44 ms over a request of about 30 ms, densest around its end.
    std::vector<int> aDelayMicros;
    for (int us = 0; us < 24000; us += 3000) aDelayMicros.push_back(us);
    for (int us = 24000; us <= 44000; us += 400) aDelayMicros.push_back(us);
    for (int us : aDelayMicros) {
      ++nTrial;
      std::string err;
      std::uint64_t r = 0;
      std::thread t([&] { r = run(o.h, "SLEEP 0.03", &err); });
      std::this_thread::sleep_for(std::chrono::microseconds(us));
      char* e = nullptr;
      hwCancelRequest(0, o.h, &e);
      EXPECT_EQ(take(e), "");
      t.join();
      if (!err.empty()) ++nInterrupted;
      if (r != 0) {
        char* ec = nullptr;
        hwCloseRows(0, r, &ec);
        take(ec);
      }
      const std::string sTag = "tag" + std::to_string(nTrial * 7 + 1000);
      std::string errNext;
      std::uint64_t rNext = run(o.h, "SELECT '" + sTag + "' AS s", &errNext);
      ASSERT_EQ(errNext, "") << "cancel at " << us << " us";
      std::vector<Bytes> rows = fetchAll(rNext);
      ASSERT_EQ(rows.size(), 1u) << "cancel at " << us << " us";
      ASSERT_TRUE(contains(rows[0], sTag)) << "cancel at " << us << " us: another request's answer";
      char* ec = nullptr;
      hwCloseRows(0, rNext, &ec);
      EXPECT_EQ(take(ec), "");
    }
    EXPECT_GT(nInterrupted, 0) << "no cancel reached a running request";
    EXPECT_EQ(closeConn(o.h), "");
  }
}

TEST_F(ServerRows, ClosingTheConnectionForgetsItsRowsHandles) {
  std::uint64_t r1 = run(conn, "SELECT 1 AS a UNION ALL SELECT 2");
  std::uint64_t r2 = run(conn, "SELECT 3 AS b");
  EXPECT_EQ(closeConn(conn), "");
  for (std::uint64_t r : {r1, r2}) {
    char* e = nullptr;
    hwCloseRows(0, r, &e);
    EXPECT_NE(take(e).find("[Error 297]"), std::string::npos);
  }
  Opened o = open(srv.params());
  conn = o.h;
  std::string err;
  EXPECT_EQ(run(987654, "SELECT 1", &err), 0u);
  EXPECT_NE(err.find("[Error 299]"), std::string::npos);
}

}  // namespace

namespace {

// A bulk export read through the generic family's fetch: the rows come from
// the export sessions' blocks, every one of them, in order.
TEST(ServerRowsExport, BulkExportRowsReachTheGenericFetch) {
  const simserver::EventsFile eventsFile;
  const std::string& sEvents = eventsFile.path();
  std::remove(sEvents.c_str());
  simserver::SimServer srv({"--set", "AMPCount=3", "--fault", "rushdrain-block-rows=2", "--events", sEvents});
  ASSERT_TRUE(srv.ok());
  Opened o = open(srv.params());
  ASSERT_EQ(o.err, "");
  const auto run = [&](const std::string& text) {
    char* e = nullptr;
    std::uint64_t r = 0;
    const std::uint8_t z = 'Z';
    hwCreateRows(0, o.h, text.c_str(), 1, &z, &e, &r);
    EXPECT_EQ(take(e), "") << text;
    return r;
  };
  std::uint64_t r = run("CREATE TABLE t (a INTEGER)");
  char* e = nullptr;
  hwCloseRows(0, r, &e);
  take(e);
  r = run("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 9) INSERT INTO t SELECT i FROM n");
  hwCloseRows(0, r, &e);
  take(e);

  r = run("{fn quelmark_require_rushdrain}SELECT a FROM t ORDER BY a");
  ASSERT_NE(r, 0u);
  std::vector<Bytes> rows;
  for (int i = 0; i < 100; ++i) {
    std::int32_t n = 0;
    void* p = nullptr;
    hwFetchRow(0, r, &e, &n, &p);
    EXPECT_EQ(take(e), "");
    if (!p) break;
    rows.push_back(takeBlock(p, static_cast<std::size_t>(n)));
  }
  ASSERT_EQ(rows.size(), 9u);
  for (int i = 0; i < 9; ++i) {
    EXPECT_EQ(rows[i], (Bytes{'I', 0, 0, 0, static_cast<std::uint8_t>(i + 1), 'Z'})) << i;
  }
  hwCloseRows(0, r, &e);
  EXPECT_EQ(take(e), "");
  closeConn(o.h);
  // The rows came in the export sessions' blocks (5 of 2 rows).
  std::ifstream events(sEvents);
  int nBlocks = 0;
  for (std::string line; std::getline(events, line);) nBlocks += line.rfind("rushdrain block", 0) == 0 ? 1 : 0;
  EXPECT_EQ(nBlocks, 5);
  std::remove(sEvents.c_str());
}

}  // namespace
