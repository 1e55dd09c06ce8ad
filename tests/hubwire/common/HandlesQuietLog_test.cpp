// One-row requests through the hw entry points against the simulated server
// build no text while every log bit is off: log lines are composed only once
// their bit is found on, and an error made and dropped on the way costs no
// text either.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "hubwire/c/quelmarksql_hw.h"
#include "platform/FormatCount.h"
#include "quelmarksql/CaptureStdout.h"
#include "quelmarksql/SimServer.h"

namespace {

std::string take(char* p) {
  std::string s = p ? p : "";
  hwFreePointer(0, p);
  return s;
}

// One request, its one row and the close; the formatted texts it took.
std::uint64_t oneRowRequest(std::uint64_t uLog, std::uint64_t conn, int& nRows) {
  static const char kNoBinds[] = "Z";
  const std::uint64_t before = qm::FormattedTextCount();
  char* e = nullptr;
  std::uint64_t r = 0;
  hwCreateRows(uLog, conn, "SELECT 7 AS n, 'seven' AS s", 1, kNoBinds, &e, &r);
  EXPECT_EQ(take(e), "");
  nRows = 0;
  for (int i = 0; i < 5; ++i) {
    std::int32_t n = 0;
    void* p = nullptr;
    hwFetchRow(uLog, r, &e, &n, &p);
    EXPECT_EQ(take(e), "");
    if (!p) break;
    ++nRows;
    hwFreePointer(0, p);
  }
  hwCloseRows(uLog, r, &e);
  EXPECT_EQ(take(e), "");
  return qm::FormattedTextCount() - before;
}

TEST(QuietLog, OneRowRequestsFormatNoTextWhileTheLogIsOff) {
  simserver::SimServer srv;
  ASSERT_TRUE(srv.ok());
  struct Case {
    const char* name;
    std::uint64_t uHwLog;      // the binding layer's bits
    const char* sDriverLog;    // the driver's "log" parameter
    bool bQuiet;
  };
  const Case cases[] = {
      {"every bit off", 0, "0", true},
      // The counter sees the road: with the bits on, lines are formatted.
      {"binding and driver traced", 3, "3", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    quelmarksql_test::CaptureStdout cap;
    char* e = nullptr;
    std::uint64_t conn = 0;
    const std::string params = srv.params("DISABLE", std::string("\"log\":\"") + c.sDriverLog + "\"");
    hwCreateConnection(c.uHwLog, nullptr, params.c_str(), &e, &conn);
    ASSERT_EQ(take(e), "");
    int nRows = 0;
    oneRowRequest(c.uHwLog, conn, nRows);  // the first may set up what later ones reuse
    EXPECT_EQ(nRows, 1);
    std::uint64_t nTexts = 0;
    for (int i = 0; i < 3; ++i) nTexts += oneRowRequest(c.uHwLog, conn, nRows);
    hwCloseConnection(c.uHwLog, conn, &e);
    EXPECT_EQ(take(e), "");
    cap.Finish();
    if (c.bQuiet) {
      // The one text a request formats is the rows-handle directive put in
      // front of its request text.
      EXPECT_LE(nTexts, 3u * 1u);
    } else {
      EXPECT_GT(nTexts, 3u * 10u);
    }
  }
}

}  // namespace
