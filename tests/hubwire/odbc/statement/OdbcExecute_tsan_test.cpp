// SQLCancel under concurrency against the simulated server: one thread
// cancels a statement of a connection at random while another runs requests
// on it and a third allocates, runs, fetches and frees a second statement of
// the same connection. A cancel reaches every request and cursor of the
// connection; whatever it ends, a row fetched is always its own request's.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "hubwire/odbc/OdbcTestSupport.h"
#include "quelmarksql/SimServer.h"

using namespace odbctest;

namespace {

SQLCHAR* narrowText(const std::string& s) { return reinterpret_cast<SQLCHAR*>(const_cast<char*>(s.c_str())); }
bool succeeded(SQLRETURN rc) { return rc == SQL_SUCCESS || rc == SQL_SUCCESS_WITH_INFO; }

TEST(OdbcCancelStress, CancelsRacingStatementsOfTheSameConnection) {
  simserver::SimServer srv;
  ASSERT_TRUE(srv.ok());
  LogEnv log{nullptr};
  SQLHANDLE henv = nullptr, hdbc = nullptr, h1 = nullptr;
  ASSERT_EQ(uniSQLAllocHandle(SQL_HANDLE_ENV, nullptr, &henv), SQL_SUCCESS);
  ASSERT_EQ(uniSQLAllocHandle(SQL_HANDLE_DBC, henv, &hdbc), SQL_SUCCESS);
  ASSERT_EQ(driverConnect(hdbc, simServerConnection(srv.tcpPort())), SQL_SUCCESS)
      << diagRec(SQL_HANDLE_DBC, hdbc, 1).sMessage;
  ASSERT_EQ(uniSQLAllocHandle(SQL_HANDLE_STMT, hdbc, &h1), SQL_SUCCESS);

  const char* e = std::getenv("QM_CANCEL_STRESS_SECONDS");
  const int nSeconds = e && std::atoi(e) > 0 ? std::atoi(e) : 6;
  std::atomic<bool> stop{false};
  std::atomic<int> nWrong{0}, nRows{0};
  std::thread sleeper([&] {
    while (!stop) uniSQLExecDirect(SQL_C_CHAR, h1, ApiText{narrowText("SLEEP 0.004"), nullptr}, SQL_NTS);
  });
  std::thread canceller([&] {
    std::mt19937 rng(7);
    while (!stop) {
      std::this_thread::sleep_for(std::chrono::microseconds(100 + rng() % 4000));
      uniSQLCancel(h1);
    }
  });
  std::thread other([&] {
    for (int i = 0; !stop; ++i) {
      SQLHANDLE h2 = nullptr;
      if (uniSQLAllocHandle(SQL_HANDLE_STMT, hdbc, &h2) != SQL_SUCCESS) {
        ++nWrong;
        break;
      }
      const std::string sTag = "s" + std::to_string(i);
      const std::string sText = "SELECT '" + sTag + "' UNION ALL SELECT '" + sTag + "'";
      if (succeeded(uniSQLExecDirect(SQL_C_CHAR, h2, ApiText{narrowText(sText), nullptr}, SQL_NTS))) {
        // Sometimes freed with its rows still open.
        for (int k = 0; k < (i % 3 == 0 ? 1 : 3) && uniSQLFetch(h2) == SQL_SUCCESS; ++k) {
          char ac[32] = {};
          SQLLEN ind = 0;
          if (succeeded(uniSQLGetData(h2, 1, SQL_C_CHAR, ac, sizeof ac, &ind))) {
            ++nRows;
            if (std::string(ac) != sTag) ++nWrong;
          }
        }
      }
      if (uniSQLFreeHandle(SQL_HANDLE_STMT, h2) != SQL_SUCCESS) ++nWrong;
    }
  });
  std::this_thread::sleep_for(std::chrono::seconds(nSeconds));
  stop = true;
  canceller.join();
  sleeper.join();
  other.join();
  EXPECT_EQ(nWrong, 0);
  EXPECT_GT(nRows, 0);
  // The connection still answers its own requests.
  ASSERT_EQ(uniSQLExecDirect(SQL_C_CHAR, h1, ApiText{narrowText("SELECT 'last'"), nullptr}, SQL_NTS), SQL_SUCCESS)
      << diagRec(SQL_HANDLE_STMT, h1, 1).sMessage;
  ASSERT_EQ(uniSQLFetch(h1), SQL_SUCCESS);
  char ac[32] = {};
  SQLLEN ind = 0;
  ASSERT_EQ(uniSQLGetData(h1, 1, SQL_C_CHAR, ac, sizeof ac, &ind), SQL_SUCCESS);
  EXPECT_EQ(std::string(ac), "last");
  EXPECT_EQ(uniSQLFreeHandle(SQL_HANDLE_STMT, h1), SQL_SUCCESS);
  EXPECT_EQ(uniSQLDisconnect(hdbc), SQL_SUCCESS);
  uniSQLFreeHandle(SQL_HANDLE_DBC, hdbc);
  uniSQLFreeHandle(SQL_HANDLE_ENV, henv);
}

}  // namespace
