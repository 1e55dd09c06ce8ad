// What the end-to-end logon tests of the mechanisms share: connection
// parameters that name a mechanism's own keys, an open that accepts the
// simulated server's self-signed certificate, and a logon checked by the
// user the server sees.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "quelmarksql/SimServer.h"
#include "quelmarksql/net/Address.h"
#include "quelmarksql/net/CertCheckHook.h"
#include "quelmarksql/net/NetParams.h"
#include "quelmarksql/net/TlsSocket.h"
#include "quelmarksql/session/ConParams.h"
#include "quelmarksql/session/HelpSessionUtil.h"
#include "quelmarksql/session/QuelmarkConnection.h"
#include "quelmarksql/session/SessionCommands.h"
#include "quelmarksql/session/SessionLifecycle.h"

namespace quelmarksql_test {

using namespace quelmarksql;

inline CertCheckResult AcceptAnyCertificate(const NetParams&, int, const socketAddress&, const TlsSocket&) {
  return {"U", {}};
}

// Connection parameters for `srv` with the mechanism's own keys instead of user and password.
inline std::string LogonParams(const simserver::SimServer& srv, const std::string& sslmode, const std::string& extra) {
  return "{\"host\":\"127.0.0.1\",\"dbs_port\":\"" + std::to_string(srv.tcpPort()) + "\",\"https_port\":\"" +
         std::to_string(srv.tlsPort()) + "\",\"sslmode\":\"" + sslmode + "\",\"cop\":\"false\"," + extra + "}";
}

inline qm::Result<std::shared_ptr<QuelmarkConnection>> OpenSession(const std::string& json) {
  auto p = ParseConParams(json);
  if (!p.ok()) return p.error();
  auto prev = setCertChecker(&AcceptAnyCertificate);
  auto r = newQuelmarkConnection(std::move(*p));
  setCertChecker(prev);
  return r;
}

// Logs on, checks who the server sees and that a request round-trips, and closes.
inline void LogOnAndAsk(const std::string& json, const std::string& wantUser) {
  auto con = OpenSession(json);
  ASSERT_TRUE(con.ok()) << con.error().Text();
  auto row = executeHelpSession(**con, qm::Context::Background());
  ASSERT_TRUE(row.ok()) << row.error().Text();
  const std::string* user = (*row)[0].Get<std::string>();
  ASSERT_NE(user, nullptr);
  EXPECT_EQ(*user, wantUser);
  auto lsn = queryDatabaseLSN(**con, qm::Context::Background());
  EXPECT_TRUE(lsn.ok()) << lsn.error().Text();
  EXPECT_TRUE(closeQuelmarkConnection(**con).IsNil());
}

// The error text of a logon expected to fail; "(logged on)" when it did not.
inline std::string OpenError(const std::string& json) {
  auto con = OpenSession(json);
  if (con.ok()) {
    closeQuelmarkConnection(**con);
    return "(logged on)";
  }
  return con.error().Text();
}

}  // namespace quelmarksql_test
