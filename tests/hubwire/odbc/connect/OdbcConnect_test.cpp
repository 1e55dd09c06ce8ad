// Connect and disconnect against the simulated server: SQLConnect through a
// data source, SQLDriverConnect with its output string, completion modes and
// truncation, SQLBrowseConnect, the failures and their diagnostics, a second
// connect on a connected handle, SQLDisconnect, and passwords kept out of the
// log lines.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <string_view>

#include "hubwire/odbc/connect/OdbcConnect.h"
#include "hubwire/odbc/OdbcTestSupport.h"
#include "quelmarksql/CaptureStdout.h"
#include "quelmarksql/SimServer.h"

namespace {

using namespace odbctest;

TEST(OdbcDriverVersion, TheStampAndItsVersionField) {
  static_assert(std::string_view(detail::makeOdbcVersionBuffer("20.0.63").data()) ==
                "ODBC_VERSION_BUFFER=20.00.63.00=====");
  static_assert(std::string_view(detail::makeOdbcVersionBuffer("1.2.3.4").data()) ==
                "ODBC_VERSION_BUFFER=01.02.03.04=====");
  const std::string_view s(g_sOdbcDriverVersionBuffer.data());
  EXPECT_EQ(s.size(), 36u);
  EXPECT_EQ(s.substr(0, 20), "ODBC_VERSION_BUFFER=");
  EXPECT_EQ(s.substr(31), "=====");
  EXPECT_EQ(odbcDriverVersion(), s.substr(20, 11));
}

SQLCHAR* narrow(const std::string& s) { return reinterpret_cast<SQLCHAR*>(const_cast<char*>(s.c_str())); }

class OdbcConnect : public ::testing::Test {
 protected:
  // A second user whose password is easy to look for in log lines.
  simserver::SimServer srv{{"--users", "user:pass", "pwuser:Zq9-secret-77"}};
  LogEnv log{nullptr};
  IniFiles ini;
  SQLHANDLE henv = nullptr;
  SQLHANDLE hdbc = nullptr;

  // The installer keeps what it read of a file for a while, by section
  // name: each server gets data sources of its own names.
  std::string dsn;
  std::string dsnWithUser;

  void SetUp() override {
    ASSERT_TRUE(srv.ok());
    const std::string sPort = std::to_string(srv.tcpPort());
    dsn = "qmsrv-" + sPort;
    dsnWithUser = "qmsrv-with-user-" + sPort;
    ini.write("odbc.ini", "[" + dsn + "]\nhost = 127.0.0.1\ndbs_port = " + sPort +
                              "\nsslmode = DISABLE\ncop = false\n\n[" + dsnWithUser + "]\nhost = 127.0.0.1\n"
                              "dbs_port = " + sPort + "\nsslmode = DISABLE\ncop = false\nUID = user\nPWD = pass\n");
    ASSERT_EQ(uniSQLAllocHandle(SQL_HANDLE_ENV, nullptr, &henv), SQL_SUCCESS);
    ASSERT_EQ(uniSQLAllocHandle(SQL_HANDLE_DBC, henv, &hdbc), SQL_SUCCESS);
  }
  void TearDown() override {
    if (hdbc) uniSQLFreeHandle(SQL_HANDLE_DBC, hdbc);
    if (henv) uniSQLFreeHandle(SQL_HANDLE_ENV, henv);
  }
  std::string serverString(const std::string& extra = "") const {
    return "host=127.0.0.1;dbs_port=" + std::to_string(srv.tcpPort()) + ";sslmode=DISABLE;cop=false;UID=user;" +
           "PWD={pass}" + extra;
  }
  SQLRETURN connect(const std::string& dsn, const std::string& user, const std::string& password,
                    SQLSMALLINT api = SQL_C_CHAR) {
    if (api == SQL_C_WCHAR) {
      std::u16string d(dsn.begin(), dsn.end()), u(user.begin(), user.end()), p(password.begin(), password.end());
      auto w = [](std::u16string& s) { return reinterpret_cast<SQLWCHAR*>(s.data()); };
      return uniSQLConnect(SQL_C_WCHAR, hdbc, ApiText{nullptr, w(d)}, SQL_NTS, ApiText{nullptr, w(u)}, SQL_NTS,
                           ApiText{nullptr, w(p)}, SQL_NTS);
    }
    return uniSQLConnect(SQL_C_CHAR, hdbc, ApiText{narrow(dsn), nullptr}, SQL_NTS, ApiText{narrow(user), nullptr},
                         SQL_NTS, ApiText{narrow(password), nullptr}, SQL_NTS);
  }
  SQLRETURN driverConnect(const std::string& s, SQLCHAR* out = nullptr, SQLSMALLINT cap = 0,
                          SQLSMALLINT* pnLen = nullptr, SQLUSMALLINT completion = SQL_DRIVER_NOPROMPT,
                          SQLHWND hwnd = nullptr) {
    return uniSQLDriverConnect(SQL_C_CHAR, hdbc, hwnd, ApiText{narrow(s), nullptr}, SQL_NTS, ApiText{out, nullptr},
                               cap, pnLen, completion);
  }
  std::uint64_t conn() const { return findHandle(num(hdbc))->m_uConnHandle; }
};

TEST_F(OdbcConnect, SQLConnectThroughADataSourceAndDisconnectTwice) {
  // Never connected: nothing to disconnect.
  EXPECT_EQ(uniSQLDisconnect(hdbc), SQL_ERROR);
  EXPECT_EQ(diagRec(SQL_HANDLE_DBC, hdbc, 1).nNative, 288);

  ASSERT_EQ(connect(dsn, "user", "pass"), SQL_SUCCESS) << diagRec(SQL_HANDLE_DBC, hdbc, 1).sMessage;
  const std::uint64_t uConn = conn();
  EXPECT_NE(uConn, 0u);
  EXPECT_TRUE(hubwire::findConnection(uConn));
  EXPECT_EQ(findHandle(num(hdbc))->m_sDSName, dsn);
  // A statement and a descriptor can be allocated now.
  SQLHANDLE hstmt = nullptr, hdesc = nullptr;
  EXPECT_EQ(uniSQLAllocHandle(SQL_HANDLE_STMT, hdbc, &hstmt), SQL_SUCCESS);
  EXPECT_EQ(uniSQLAllocHandle(SQL_HANDLE_DESC, hdbc, &hdesc), SQL_SUCCESS);

  EXPECT_EQ(uniSQLDisconnect(hdbc), SQL_SUCCESS);
  EXPECT_EQ(conn(), 0u);
  EXPECT_FALSE(hubwire::findConnection(uConn));
  // The statement and the descriptor went with the session.
  EXPECT_FALSE(findHandle(num(hstmt)));
  EXPECT_FALSE(findHandle(num(hdesc)));
  EXPECT_EQ(uniSQLFreeStmt(hstmt, SQL_CLOSE), SQL_INVALID_HANDLE);
  // A second disconnect finds nothing to close.
  EXPECT_EQ(uniSQLDisconnect(hdbc), SQL_ERROR);
  const Diag d = diagRec(SQL_HANDLE_DBC, hdbc, 1);
  EXPECT_EQ(d.nNative, 288);
  EXPECT_NE(d.sMessage.find("SQLDisconnect handle " + std::to_string(num(hdbc)) + " type 2 (SQL_HANDLE_DBC) "
                            "connection not established"),
            std::string::npos)
      << d.sMessage;
  // And the handle connects again, wide this time.
  EXPECT_EQ(connect(dsn, "user", "pass", SQL_C_WCHAR), SQL_SUCCESS) << diagRec(SQL_HANDLE_DBC, hdbc, 1).sMessage;
  EXPECT_NE(conn(), 0u);
}

TEST_F(OdbcConnect, SQLConnectPassesOnlyTheUserAndPasswordItIsGiven) {
  // The data source's own user and password serve when the call gives none.
  EXPECT_EQ(connect(dsnWithUser, "", ""), SQL_SUCCESS) << diagRec(SQL_HANDLE_DBC, hdbc, 1).sMessage;
  EXPECT_EQ(uniSQLDisconnect(hdbc), SQL_SUCCESS);
  // Given ones win over the data source's.
  EXPECT_EQ(connect(dsnWithUser, "user", "wrong"), SQL_ERROR);
  // Without any, the logon is refused by the server, not by the driver.
  EXPECT_EQ(connect(dsn, "", ""), SQL_ERROR);
  const Diag d = diagRec(SQL_HANDLE_DBC, hdbc, 1);
  EXPECT_NE(d.nNative, 273);
  EXPECT_NE(d.nNative, 275);
  // No data-source name at all.
  EXPECT_EQ(connect("", "user", "pass"), SQL_ERROR);
  EXPECT_EQ(diagRec(SQL_HANDLE_DBC, hdbc, 1).nNative, 277);
  EXPECT_EQ(conn(), 0u);
}

TEST_F(OdbcConnect, ADataSourceNameWithBracesAndSemicolonsReachesItsSection) {
  const std::string sName = "we}ird;name-" + std::to_string(srv.tcpPort());
  ini.write("odbc.ini", "[" + sName + "]\nhost = 127.0.0.1\ndbs_port = " + std::to_string(srv.tcpPort()) +
                            "\nsslmode = DISABLE\ncop = false\n");
  EXPECT_EQ(connect(sName, "user", "pass"), SQL_SUCCESS) << diagRec(SQL_HANDLE_DBC, hdbc, 1).sMessage;
  EXPECT_EQ(findHandle(num(hdbc))->m_sDSName, sName);
}

TEST_F(OdbcConnect, SQLDriverConnectReturnsTheApplicationsOwnStringAndTruncatesIt) {
  // A string of exactly 40 characters that names a data source (whose
  // entries are not added to the copy).
  std::string s = "DSN=" + dsn + ";UID=user;PWD=pass";
  s.insert(0, 40 - s.size(), ' ');
  ASSERT_EQ(s.size(), 40u);
  SQLCHAR out[64];
  std::memset(out, 'x', sizeof out);
  SQLSMALLINT nLen = -1;
  ASSERT_EQ(driverConnect(s, out, 10, &nLen), SQL_SUCCESS_WITH_INFO) << diagRec(SQL_HANDLE_DBC, hdbc, 1).sMessage;
  EXPECT_EQ(std::string(reinterpret_cast<char*>(out)), s.substr(0, 9));
  EXPECT_EQ(nLen, 40);
  const Diag d = diagRec(SQL_HANDLE_DBC, hdbc, 1);
  EXPECT_EQ(d.sState, "01004");
  EXPECT_EQ(d.nNative, 257);
  EXPECT_NE(d.sMessage.find("SQLDriverConnect connection handle " + std::to_string(num(hdbc)) +
                            " connection string truncated at length 9"),
            std::string::npos)
      << d.sMessage;
  // The warning carries the new session's number and, like every later
  // error text of the process, the ODBC driver's version.
  EXPECT_EQ(d.sMessage.find("[Session 0]"), std::string::npos) << d.sMessage;
  EXPECT_EQ(d.sMessage.rfind("[Version " + odbcDriverVersion() + "] [Session ", 0), 0u) << d.sMessage;
  EXPECT_EQ(odbcDriverVersion().size(), 11u);
  EXPECT_EQ(uniSQLDisconnect(hdbc), SQL_SUCCESS);

  // Large enough: the whole string, SQL_SUCCESS.
  nLen = -1;
  ASSERT_EQ(driverConnect(s, out, sizeof out, &nLen), SQL_SUCCESS);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(out)), s);
  EXPECT_EQ(nLen, 40);
  EXPECT_EQ(uniSQLDisconnect(hdbc), SQL_SUCCESS);

  // Wide: the copy counts UTF-16 units.
  std::u16string w(s.begin(), s.end());
  SQLWCHAR wout[16];
  nLen = -1;
  ASSERT_EQ(uniSQLDriverConnect(SQL_C_WCHAR, hdbc, nullptr, ApiText{nullptr, reinterpret_cast<SQLWCHAR*>(w.data())},
                                SQL_NTS, ApiText{nullptr, wout}, 16, &nLen, SQL_DRIVER_NOPROMPT),
            SQL_SUCCESS_WITH_INFO);
  EXPECT_EQ(std::u16string(reinterpret_cast<char16_t*>(wout)), w.substr(0, 15));
  EXPECT_EQ(nLen, 40);
}

TEST_F(OdbcConnect, EveryCompletionModeConnectsWithoutAsking) {
  for (SQLUSMALLINT completion : {SQL_DRIVER_NOPROMPT, SQL_DRIVER_COMPLETE, SQL_DRIVER_PROMPT,
                                  SQL_DRIVER_COMPLETE_REQUIRED}) {
    ASSERT_EQ(driverConnect(serverString(), nullptr, 0, nullptr, completion, reinterpret_cast<SQLHWND>(0x1234)),
              SQL_SUCCESS_WITH_INFO)  // no output buffer: the copy reports a cut
        << completion << diagRec(SQL_HANDLE_DBC, hdbc, 1).sMessage;
    EXPECT_NE(conn(), 0u);
    EXPECT_EQ(uniSQLDisconnect(hdbc), SQL_SUCCESS);
  }
}

TEST_F(OdbcConnect, FailuresAreRecordedWithTheirCause) {
  // No connection string.
  EXPECT_EQ(driverConnect(""), SQL_ERROR);
  EXPECT_EQ(diagRec(SQL_HANDLE_DBC, hdbc, 1).nNative, 279);
  // The parameters refused: 252 with the refusal as its cause.
  EXPECT_EQ(driverConnect("host=h;a=1;;b=2"), SQL_ERROR);
  Diag d = diagRec(SQL_HANDLE_DBC, hdbc, 1);
  EXPECT_EQ(d.nNative, 252);
  EXPECT_EQ(d.sState, "08000");
  EXPECT_NE(d.sMessage.find("Caused by "), std::string::npos) << d.sMessage;
  EXPECT_NE(d.sMessage.find("Unable to parse JSON connection parameters"), std::string::npos) << d.sMessage;
  // The logon refused: the server's error first, 251 after it.
  EXPECT_EQ(driverConnect("host=127.0.0.1;dbs_port=" + std::to_string(srv.tcpPort()) +
                          ";sslmode=DISABLE;cop=false;UID=user;PWD=wrong"),
            SQL_ERROR);
  d = diagRec(SQL_HANDLE_DBC, hdbc, 1);
  EXPECT_NE(d.nNative, 251);
  EXPECT_NE(d.sMessage.find("Followed by "), std::string::npos) << d.sMessage;
  EXPECT_NE(d.sMessage.find("[Error 251]"), std::string::npos) << d.sMessage;
  EXPECT_EQ(diagRec(SQL_HANDLE_DBC, hdbc, 2).nRet, SQL_NO_DATA);
  // Nothing is left behind.
  EXPECT_EQ(conn(), 0u);
  // Bad handles.
  EXPECT_EQ(uniSQLDriverConnect(SQL_C_CHAR, henv, nullptr, ApiText{narrow("host=h"), nullptr}, SQL_NTS, ApiText{}, 0,
                                nullptr, 0),
            SQL_INVALID_HANDLE);
  EXPECT_EQ(uniSQLDisconnect(henv), SQL_INVALID_HANDLE);
}

TEST_F(OdbcConnect, AConnectedHandleRefusesASecondConnect) {
  ASSERT_EQ(driverConnect(serverString(), nullptr, 0, nullptr), SQL_SUCCESS_WITH_INFO);
  const std::uint64_t uFirst = conn();
  EXPECT_EQ(connect(dsn, "user", "pass"), SQL_ERROR);
  const Diag d = diagRec(SQL_HANDLE_DBC, hdbc, 1);
  EXPECT_EQ(d.sState, "08002");
  EXPECT_NE(d.sMessage.find("SQLConnect connection handle " + std::to_string(num(hdbc)) + " is already connected"),
            std::string::npos)
      << d.sMessage;
  EXPECT_EQ(conn(), uFirst);
  EXPECT_TRUE(hubwire::findConnection(uFirst));
  // Freeing the handle closes its one session.
  ASSERT_EQ(uniSQLFreeHandle(SQL_HANDLE_DBC, hdbc), SQL_SUCCESS);
  hdbc = nullptr;
  EXPECT_FALSE(hubwire::findConnection(uFirst));
}

TEST_F(OdbcConnect, BrowseConnectIsRefusedAndWritesNothing) {
  SQLCHAR out[8] = {'k', 'e', 'e', 'p', 0};
  SQLSMALLINT nLen = 77;
  EXPECT_EQ(uniSQLBrowseConnect(SQL_C_CHAR, hdbc, ApiText{narrow("DSN=qmsrv;UID=u"), nullptr}, SQL_NTS,
                                ApiText{out, nullptr}, sizeof out, &nLen),
            SQL_ERROR);
  const Diag d = diagRec(SQL_HANDLE_DBC, hdbc, 1);
  EXPECT_EQ(d.sState, "HYC00");
  EXPECT_NE(d.sMessage.find("SQLBrowseConnect connection handle"), std::string::npos) << d.sMessage;
  for (SQLHANDLE h : {handleFromNumber(0xFFFFFFFFull), static_cast<SQLHANDLE>(nullptr)})
    EXPECT_EQ(uniSQLBrowseConnect(SQL_C_CHAR, h, ApiText{narrow("DSN=qmsrv;UID=u"), nullptr}, SQL_NTS,
                                  ApiText{out, nullptr}, sizeof out, &nLen),
              SQL_INVALID_HANDLE);
  EXPECT_STREQ(reinterpret_cast<char*>(out), "keep");
  EXPECT_EQ(nLen, 77);
  EXPECT_EQ(conn(), 0u);
}

TEST_F(OdbcConnect, PasswordsNeverReachTheLog) {
  const std::string sSecret = "Zq9-secret-77";
  LogEnv traced("3");
  quelmarksql_test::CaptureStdout out;
  ASSERT_EQ(connect(dsn, "pwuser", sSecret), SQL_SUCCESS);
  ASSERT_EQ(uniSQLDisconnect(hdbc), SQL_SUCCESS);
  SQLCHAR buf[256];
  const std::string s = "host=127.0.0.1;dbs_port=" + std::to_string(srv.tcpPort()) +
                        ";sslmode=DISABLE;cop=false;UID=pwuser;PWD={" + sSecret + "}";
  ASSERT_EQ(driverConnect(s, buf, sizeof buf), SQL_SUCCESS);
  ASSERT_EQ(uniSQLDisconnect(hdbc), SQL_SUCCESS);
  ASSERT_EQ(driverConnect("host=127.0.0.1;dbs_port=1;sslmode=DISABLE;cop=false;connect_timeout=1;UID=pwuser;"
                          "PWD=" + sSecret),
            SQL_ERROR);
  uniSQLBrowseConnect(SQL_C_CHAR, hdbc, ApiText{narrow("PWD=" + sSecret), nullptr}, SQL_NTS, ApiText{}, 0, nullptr);
  const std::string sLog = out.Finish();
  EXPECT_NE(sLog.find("> enter SQLConnect"), std::string::npos);
  EXPECT_NE(sLog.find("< leave SQLDriverConnect"), std::string::npos);
  EXPECT_NE(sLog.find("connected to 127.0.0.1 version "), std::string::npos) << sLog;
  EXPECT_NE(sLog.find("Password len=13"), std::string::npos) << sLog;
  EXPECT_NE(sLog.find("pwd len=13"), std::string::npos) << sLog;
  EXPECT_EQ(sLog.find(sSecret), std::string::npos) << sLog;
}

}  // namespace
