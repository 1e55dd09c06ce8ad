// Helpers of the ODBC layer's tests: handles allocated through the workers,
// a connection handle "connected" to a binding connection of the in-process
// driver (as the connect call will do), a statement with an open result, and
// diagnostics read back through SQLGetDiagRec.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "hubwire/FakeRowsDriver.h"
#include "hubwire/common/Handles.h"
#include "hubwire/odbc/OdbcEntryPoints.h"
#include "hubwire/odbc/OdbcHandles.h"

namespace odbctest {

using namespace hubwire::odbc;

inline std::uint64_t num(SQLHANDLE h) { return handleNumber(h); }

// QUELMARK_ODBC_LOG for the lifetime of the object.
class LogEnv {
 public:
  explicit LogEnv(const char* value) {
    if (const char* old = std::getenv("QUELMARK_ODBC_LOG")) old_ = old, had_ = true;
    if (value) ::setenv("QUELMARK_ODBC_LOG", value, 1);
    else ::unsetenv("QUELMARK_ODBC_LOG");
  }
  ~LogEnv() {
    if (had_) ::setenv("QUELMARK_ODBC_LOG", old_.c_str(), 1);
    else ::unsetenv("QUELMARK_ODBC_LOG");
  }

 private:
  std::string old_;
  bool had_ = false;
};

struct Diag {
  SQLRETURN nRet = 0;
  std::string sState;
  SQLINTEGER nNative = -1;
  std::string sMessage;
};

inline Diag diagRec(SQLSMALLINT HandleType, SQLHANDLE h, SQLSMALLINT nRec) {
  Diag d;
  SQLCHAR state[6] = {0};
  SQLCHAR msg[4096] = {0};
  SQLSMALLINT nLen = 0;
  d.nRet = uniSQLGetDiagRec(SQL_C_CHAR, HandleType, h, nRec, ApiText{state, nullptr}, &d.nNative, ApiText{msg, nullptr},
                            sizeof msg, &nLen);
  d.sState = reinterpret_cast<char*>(state);
  d.sMessage = reinterpret_cast<char*>(msg);
  return d;
}

// An environment and a connection whose ODBC record holds a binding
// connection of the in-process driver.
class Connected : public ::testing::Test {
 protected:
  fakerows::UseFakeDriver use;
  LogEnv log{nullptr};
  SQLHANDLE henv = nullptr;
  SQLHANDLE hdbc = nullptr;
  std::uint64_t uConn = 0;

  void SetUp() override {
    ASSERT_EQ(uniSQLAllocHandle(SQL_HANDLE_ENV, nullptr, &henv), SQL_SUCCESS);
    ASSERT_EQ(uniSQLAllocHandle(SQL_HANDLE_DBC, henv, &hdbc), SQL_SUCCESS);
    connect();
  }
  void connect() {
    ASSERT_TRUE(hubwire::createConnection(0, "", "{}", uConn).IsNil());
    findHandle(num(hdbc))->m_uConnHandle = uConn;
  }
  void TearDown() override {
    if (hdbc) uniSQLFreeHandle(SQL_HANDLE_DBC, hdbc);
    if (henv) uniSQLFreeHandle(SQL_HANDLE_ENV, henv);
  }
  SQLHANDLE allocStmt() {
    SQLHANDLE h = nullptr;
    EXPECT_EQ(uniSQLAllocHandle(SQL_HANDLE_STMT, hdbc, &h), SQL_SUCCESS);
    return h;
  }
  // A statement whose open result is the in-process driver's answer to `text`.
  SQLHANDLE stmtWithResult(const std::string& text) {
    SQLHANDLE h = allocStmt();
    std::uint64_t uRows = 0;
    EXPECT_TRUE(hubwire::createRows(0, uConn, text, hubwire::BindRows{}, uRows).IsNil());
    findHandle(num(h))->m_uRowsHandle = uRows;
    return h;
  }
};

}  // namespace odbctest
