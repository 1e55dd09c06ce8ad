// Helpers of the ODBC layer's tests: handles allocated through the workers,
// a connection handle "connected" to a binding connection of the in-process
// driver (as the connect call does), a statement with an open result,
// diagnostics read back through SQLGetDiagRec, environment variables and
// the installer's odbc.ini and odbcinst.ini files in a temporary folder.
#pragma once

#include <gtest/gtest.h>
#include <memory>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "hubwire/FakeRowsDriver.h"
#include "hubwire/common/Handles.h"
#include "hubwire/odbc/handles/OdbcEntryPoints.h"
#include "hubwire/odbc/handles/OdbcHandles.h"

namespace odbctest {

using namespace hubwire::odbc;

inline std::uint64_t num(SQLHANDLE h) { return handleNumber(h); }

// The connection string of the simulated server's plain port (or, with
// another sslmode, of both its ports) for its test user.
inline std::string simServerConnection(std::uint16_t uTcpPort, std::uint16_t uTlsPort = 0,
                                       const std::string& sSslMode = "DISABLE") {
  std::string s = "host=127.0.0.1;dbs_port=" + std::to_string(uTcpPort);
  if (uTlsPort != 0) s += ";https_port=" + std::to_string(uTlsPort);
  return s + ";sslmode=" + sSslMode + ";cop=false;UID=user;PWD={pass}";
}

// SQLDriverConnect of a narrow connection string, without completion; the
// completed string is read and dropped.
inline SQLRETURN driverConnect(SQLHANDLE hdbc, const std::string& sConn) {
  SQLCHAR acOut[1024];
  SQLSMALLINT nOut = 0;
  return uniSQLDriverConnect(SQL_C_CHAR, hdbc, nullptr,
                             ApiText{reinterpret_cast<SQLCHAR*>(const_cast<char*>(sConn.c_str())), nullptr}, SQL_NTS,
                             ApiText{acOut, nullptr}, sizeof acOut, &nOut, SQL_DRIVER_NOPROMPT);
}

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

// Any environment variable for the lifetime of the object (null: unset).
class EnvVar {
 public:
  EnvVar(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old, had_ = true;
    if (value) ::setenv(name, value, 1);
    else ::unsetenv(name);
  }
  ~EnvVar() {
    if (had_) ::setenv(name_.c_str(), old_.c_str(), 1);
    else ::unsetenv(name_.c_str());
  }
  EnvVar(const EnvVar&) = delete;
  EnvVar& operator=(const EnvVar&) = delete;

 private:
  std::string name_, old_;
  bool had_ = false;
};

// A temporary folder holding the installer's odbc.ini and odbcinst.ini,
// named by ODBCINI and ODBCSYSINI while the object lives.
class IniFiles {
 public:
  IniFiles() {
    char tmpl[] = "/tmp/qm-odbc-ini.XXXXXX";
    dir_ = ::mkdtemp(tmpl) ? tmpl : "/tmp";
    write("odbc.ini", "");
    write("odbcinst.ini", "");
    sys_ = std::make_unique<EnvVar>("ODBCSYSINI", dir_.c_str());
    ini_ = std::make_unique<EnvVar>("ODBCINI", (dir_ + "/odbc.ini").c_str());
  }
  ~IniFiles() {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  void write(const std::string& name, const std::string& text) { std::ofstream(dir_ + "/" + name) << text; }
  std::string read(const std::string& name) const {
    std::ifstream f(dir_ + "/" + name);
    return std::string(std::istreambuf_iterator<char>(f), {});
  }
  const std::string& dir() const { return dir_; }

 private:
  std::string dir_;
  std::unique_ptr<EnvVar> sys_, ini_;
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
