// Connections under concurrent use: threads read data sources while the
// installer library is loaded for the first time, connect and disconnect
// handles of one environment, and switch auto-commit while requests of the
// same session run.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "hubwire/odbc/dsn/OdbcConnParams.h"
#include "hubwire/odbc/OdbcTestSupport.h"
#include "platform/Context.h"
#include "quelmarksql/SimServer.h"

namespace {

using namespace odbctest;

class OdbcConnectThreads : public ::testing::Test {
 protected:
  simserver::SimServer srv;
  LogEnv log{nullptr};
  IniFiles ini;
  SQLHANDLE henv = nullptr;
  std::string dsn;

  void SetUp() override {
    ASSERT_TRUE(srv.ok());
    dsn = "qmthreads-" + std::to_string(srv.tcpPort());
    ini.write("odbc.ini", "[" + dsn + "]\nhost = 127.0.0.1\ndbs_port = " + std::to_string(srv.tcpPort()) +
                              "\nsslmode = DISABLE\ncop = false\n");
    ASSERT_EQ(uniSQLAllocHandle(SQL_HANDLE_ENV, nullptr, &henv), SQL_SUCCESS);
  }
  void TearDown() override { uniSQLFreeHandle(SQL_HANDLE_ENV, henv); }
};

TEST_F(OdbcConnectThreads, ConnectAndDisconnectThroughADataSourceFromManyThreads) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      SQLHANDLE hdbc = nullptr;
      ASSERT_EQ(uniSQLAllocHandle(SQL_HANDLE_DBC, henv, &hdbc), SQL_SUCCESS);
      for (int i = 0; i < 3; ++i) {
        std::string d = dsn, u = "user", p = "pass";
        auto text = [](std::string& s) { return ApiText{reinterpret_cast<SQLCHAR*>(s.data()), nullptr}; };
        ASSERT_EQ(uniSQLConnect(SQL_C_CHAR, hdbc, text(d), SQL_NTS, text(u), SQL_NTS, text(p), SQL_NTS), SQL_SUCCESS)
            << diagRec(SQL_HANDLE_DBC, hdbc, 1).sMessage;
        EXPECT_EQ(uniSQLEndTran(SQL_HANDLE_DBC, hdbc, SQL_COMMIT), SQL_SUCCESS);
        EXPECT_EQ(uniSQLDisconnect(hdbc), SQL_SUCCESS);
      }
      EXPECT_EQ(uniSQLFreeHandle(SQL_HANDLE_DBC, hdbc), SQL_SUCCESS);
    });
  }
  for (auto& th : threads) th.join();
}

TEST_F(OdbcConnectThreads, AutoCommitSwitchesWhileRequestsRun) {
  SQLHANDLE hdbc = nullptr;
  ASSERT_EQ(uniSQLAllocHandle(SQL_HANDLE_DBC, henv, &hdbc), SQL_SUCCESS);
  std::string s = "DSN=" + dsn + ";UID=user;PWD=pass";
  ASSERT_EQ(uniSQLDriverConnect(SQL_C_CHAR, hdbc, nullptr, ApiText{reinterpret_cast<SQLCHAR*>(s.data()), nullptr},
                                SQL_NTS, ApiText{}, 0, nullptr, SQL_DRIVER_NOPROMPT),
            SQL_SUCCESS_WITH_INFO);
  auto leased = hubwire::findConnection(findHandle(num(hdbc))->m_uConnHandle);
  ASSERT_TRUE(leased);
  std::atomic<bool> stop{false};
  std::thread flipper([&] {
    for (std::intptr_t i = 0; !stop; ++i) {
      EXPECT_EQ(uniSQLSetConnectAttr(SQL_C_CHAR, hdbc, SQL_ATTR_AUTOCOMMIT, reinterpret_cast<SQLPOINTER>(i & 1), 0),
                SQL_SUCCESS);
      SQLUINTEGER u = 9;
      EXPECT_EQ(uniSQLGetConnectAttr(SQL_C_CHAR, hdbc, SQL_ATTR_AUTOCOMMIT, &u, 0, nullptr), SQL_SUCCESS);
      EXPECT_LE(u, 1u);
    }
  });
  for (int i = 0; i < 20; ++i) {
    auto r = leased->m_con->Exec(qm::Context::Background(), "SELECT 1");
    EXPECT_TRUE(r.ok()) << r.error().Text();
  }
  stop = true;
  flipper.join();
  leased.reset();
  EXPECT_EQ(uniSQLFreeHandle(SQL_HANDLE_DBC, hdbc), SQL_SUCCESS);
}

}  // namespace
