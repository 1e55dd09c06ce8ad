// What the bulk tests against the simulated server share: the check that
// the server runs, the warnings and errors the manager keeps for a request,
// and the check that a loaded table holds rows 1..n exactly once.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "quelmarksql/DbiSession.h"
#include "support/RequirePeers.h"

// Ends the calling test (or void helper) when the simulated server did not
// start: skipped in a partial build, failed when QM_REQUIRE_PEERS=1.
#define NEED_SERVER(srv)                                                                         \
  do {                                                                                           \
    if (!(srv).ok()) {                                                                           \
      if (::testsupport::peersRequired()) FAIL() << "the simulated server (python3) is missing"; \
      GTEST_SKIP() << "no simulated server";                                                     \
    }                                                                                            \
  } while (0)

namespace bulktest {

// The warnings the manager of request `sText` keeps (empty: none).
inline std::string warnings(simserver::DbiSession& s, const std::string& sText) {
  auto v = s.column("{fn quelmark_nativesql}{fn quelmark_get_warnings}" + sText);
  return v.empty() ? std::string() : v.front();
}

// The errors the manager of request `sText` keeps (empty: none).
inline std::string errors(simserver::DbiSession& s, const std::string& sText) {
  auto v = s.column("{fn quelmark_nativesql}{fn quelmark_get_errors}" + sText);
  return v.empty() ? std::string() : v.front();
}

// The server's table against the source rows 1..n, (k, "v<k>"): every row
// exactly once, with its own text.
inline void expectExactly(simserver::DbiSession& s, const std::string& sTable, long long n) {
  auto rows = s.rows("SELECT COUNT(*), COUNT(DISTINCT a), MIN(a), MAX(a), SUM(a) FROM " + sTable);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0], (std::vector<std::string>{std::to_string(n), std::to_string(n), "1", std::to_string(n),
                                               std::to_string(n * (n + 1) / 2)}));
  auto bad = s.column("SELECT COUNT(*) FROM " + sTable + " WHERE b <> 'v' || TRIM(CAST(a AS VARCHAR(12)))");
  EXPECT_EQ(bad, (std::vector<std::string>{"0"}));
}

// The sessions of a server started with --events: how each began (its
// connect function and partition: "0 -" for an application session, "1 -"
// for a control session, "2 RUSHFILL" for a load session) and, once it
// ended, why ("logoff", "line": its line closed).
struct ServerSessions {
  std::map<long, std::string> begun;
  std::map<long, std::string> ended;
  // Bulk sessions (connect function 1 or 2) never ended.
  std::vector<long> bulkLeft() const {
    std::vector<long> out;
    for (const auto& [n, how] : begun)
      if (how.rfind("0 ", 0) != 0 && !ended.count(n)) out.push_back(n);
    return out;
  }
};

inline ServerSessions serverSessions(const std::string& sEvents) {
  ServerSessions out;
  std::ifstream f(sEvents);
  std::string line;
  while (std::getline(f, line)) {
    std::istringstream in(line);
    std::string word, a, b;
    long n = 0;
    if (!(in >> word >> n)) continue;
    if (word == "session-begin" && in >> a >> b) out.begun[n] = a + " " + b;
    if (word == "session-end" && in >> a) out.ended[n] = a;
  }
  return out;
}

// The sessions once no bulk session is left (the server ends a session whose
// line closed a little after the close), or after five seconds.
inline ServerSessions settledSessions(const std::string& sEvents) {
  ServerSessions s = serverSessions(sEvents);
  for (int i = 0; i < 100 && !s.bulkLeft().empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    s = serverSessions(sEvents);
  }
  return s;
}

}  // namespace bulktest
