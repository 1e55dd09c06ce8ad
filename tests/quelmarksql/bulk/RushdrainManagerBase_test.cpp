// Bulk exports against the simulated server's export module: the creation
// checks, the block requests over the export sessions, the order of the
// rows, and the failures that must end an export with an error.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/Format.h"
#include "platform/dbi/Pool.h"
#include "quelmarksql/DbiSession.h"
#include "quelmarksql/SimServer.h"
#include "quelmarksql/bulk/RushdrainManagerBase.h"
#include "quelmarksql/wire/WireProtocol.h"

using simserver::DbiSession;
using simserver::SimServer;

namespace {

bool requirePeers() {
  const char* e = std::getenv("QM_REQUIRE_PEERS");
  return e && std::string(e) == "1";
}

#define NEED_SERVER(srv)                                                         \
  do {                                                                           \
    if (!(srv).ok()) {                                                           \
      if (requirePeers()) FAIL() << "the simulated server (python3) is missing"; \
      GTEST_SKIP() << "no simulated server";                                     \
    }                                                                            \
  } while (0)

std::string warnings(DbiSession& s, const std::string& sSelect) {
  auto v = s.column("{fn quelmark_nativesql}{fn quelmark_get_warnings}" + sSelect);
  return v.empty() ? std::string() : v.front();
}

std::vector<std::string> eventLines(const std::string& sPath, const std::string& sPrefix) {
  std::ifstream in(sPath);
  std::vector<std::string> out;
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(sPrefix, 0) == 0) out.push_back(line);
  }
  return out;
}

std::string tempPath(const std::string& sName) {
  return ::testing::TempDir() + "rushdrain_" + std::to_string(::getpid()) + "_" + sName;
}

void fill(DbiSession& s, int n) {
  ASSERT_TRUE(s.exec("CREATE TABLE t (a INTEGER, b VARCHAR(20))").IsNil());
  ASSERT_TRUE(s.exec(qm::Sprintf("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < %v) "
                                 "INSERT INTO t SELECT i, 'name ' || i FROM n",
                                 n))
                  .IsNil());
}

TEST(RushdrainBody, SpoolAndNoSpool) {
  EXPECT_EQ(quelmarksql::rushdrainBlockBody(false, 7, 3), std::string("\0\0\0\x07\0\0\0\x03", 8));
  EXPECT_EQ(quelmarksql::rushdrainBlockBody(true, 7, 0x7FFFFFFFFFFFFFFEull), std::string("\0\0\0\x07", 4));
}

TEST(RushdrainTypes, TheThirtySevenCodes) {
  int n = 0;
  for (int t = 0; t < 1000; ++t) n += quelmarksql::isRushdrainType(static_cast<std::uint16_t>(t)) ? 1 : 0;
  EXPECT_EQ(n, 37);
  EXPECT_FALSE(quelmarksql::isRushdrainType(828));
  EXPECT_TRUE(quelmarksql::isRushdrainType(824));
  EXPECT_TRUE(quelmarksql::isRushdrainType(848));
  EXPECT_FALSE(quelmarksql::isRushdrainType(852));
}

TEST(RushdrainExport, SmokeRowsInOrder) {
  const std::string sEvents = tempPath("events");
  SimServer srv({"--set", "AMPCount=3", "--fault", "rushdrain-block-rows=2", "--events", sEvents});
  NEED_SERVER(srv);
  DbiSession s(srv);
  ASSERT_TRUE(s.conn);
  fill(s, 10);
  qm::Error err;
  auto rows = s.rows("{fn quelmark_require_rushdrain}SELECT a, b FROM t ORDER BY a", {}, &err);
  ASSERT_TRUE(err.IsNil()) << err.Text();
  ASSERT_EQ(rows.size(), 10u);
  for (int i = 0; i < 10; ++i) EXPECT_EQ(rows[i][0], std::to_string(i + 1));
  for (auto& l : eventLines(sEvents, "rushdrain")) std::cerr << l << "\n";
}

}  // namespace
