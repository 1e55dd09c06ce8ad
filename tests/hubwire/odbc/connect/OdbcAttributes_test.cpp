// Environment and connection attributes, end of transaction and native SQL,
// against the simulated server.
#include <gtest/gtest.h>

#include <cstring>

#include <string>
#include <utility>

#include "hubwire/odbc/OdbcTestSupport.h"
#include "hubwire/odbc/handles/OdbcCore.h"
#include "hubwire/odbc/types/OdbcConstants.h"
#include "platform/Context.h"
#include "quelmarksql/SimServer.h"

namespace {

using namespace odbctest;

// Tests the attribute, transaction and native SQL calls of the ODBC layer by return code, by
// diagnostic record and by the value read back. The environment test needs no server; the others
// use a fixture that starts a simulated one and hands out idle or connected handles. Where the
// ODBC answer alone could hide a mistake, a test looks below it, at the session, the handle's
// record or the rows of a table. Output variables are often preset to odd values such as 77, so
// that a missing or unwanted write shows.
SQLCHAR* narrow(const std::string& s) { return reinterpret_cast<SQLCHAR*>(const_cast<char*>(s.c_str())); }
// ODBC passes an integer attribute in the pointer argument itself, so the number is cast and no
// address is involved.
SQLPOINTER intValue(std::intptr_t n) { return reinterpret_cast<SQLPOINTER>(n); }

TEST(OdbcEnvAttributes, VersionsAndTheValuesInEffect) {
  LogEnv log(nullptr);
  SQLHANDLE henv = nullptr;
  ASSERT_EQ(uniSQLAllocHandle(SQL_HANDLE_ENV, nullptr, &henv), SQL_SUCCESS);
  SQLINTEGER n = -1;
  // Before any setting the driver works as ODBC 3.
  EXPECT_EQ(uniSQLGetEnvAttr(henv, SQL_ATTR_ODBC_VERSION, &n, 0, nullptr), SQL_SUCCESS);
  EXPECT_EQ(n, SQL_OV_ODBC3);

  // Version 2 is a known constant but is not supported, so it is refused as an invalid value
  // (HY024) and not as an unknown attribute.
  EXPECT_EQ(uniSQLSetEnvAttr(henv, SQL_ATTR_ODBC_VERSION, intValue(SQL_OV_ODBC2), 0), SQL_ERROR);
  Diag d = diagRec(SQL_HANDLE_ENV, henv, 1);
  EXPECT_EQ(d.sState, "HY024");
  EXPECT_EQ(d.nNative, 261);
  EXPECT_NE(d.sMessage.find("SQLSetEnvAttr environment handle " + std::to_string(num(henv)) +
                            " attribute 200 (SQL_ATTR_ODBC_VERSION) invalid value 2"),
            std::string::npos)
      << d.sMessage;
  EXPECT_EQ(uniSQLSetEnvAttr(henv, SQL_ATTR_ODBC_VERSION, intValue(SQL_OV_ODBC3_80), 0), SQL_SUCCESS);
  EXPECT_EQ(diagRec(SQL_HANDLE_ENV, henv, 1).nRet, SQL_NO_DATA);  // cleared
  EXPECT_EQ(uniSQLGetEnvAttr(henv, SQL_ATTR_ODBC_VERSION, &n, 0, nullptr), SQL_SUCCESS);
  EXPECT_EQ(n, SQL_OV_ODBC3_80);

  // The values in effect are taken; others ask for what the driver does not
  // do (HYC00); an attribute it does not know is 260.
  struct Set {
    SQLINTEGER nAttr, nValue;
    SQLRETURN nRet;
    const char* state;
  };
  for (const Set& c : {Set{SQL_ATTR_OUTPUT_NTS, SQL_TRUE, SQL_SUCCESS, ""},
                       Set{SQL_ATTR_OUTPUT_NTS, SQL_FALSE, SQL_ERROR, "HYC00"},
                       Set{SQL_ATTR_CONNECTION_POOLING, 0, SQL_SUCCESS, ""},
                       Set{SQL_ATTR_CONNECTION_POOLING, 1, SQL_ERROR, "HYC00"},
                       Set{SQL_ATTR_CP_MATCH, 1, SQL_ERROR, "HYC00"}, Set{1065, 1, SQL_ERROR, "HY092"}}) {
    EXPECT_EQ(uniSQLSetEnvAttr(henv, c.nAttr, intValue(c.nValue), 0), c.nRet) << c.nAttr << " " << c.nValue;
    d = diagRec(SQL_HANDLE_ENV, henv, 1);
    // After a success there is no record to read, and diagRec starts from a zeroed state buffer,
    // so the expected state is the empty text.
    EXPECT_EQ(d.sState, c.state) << c.nAttr << " " << c.nValue;
    if (c.nAttr == 1065) EXPECT_EQ(d.nNative, 260);
  }
  // The defaults of the attributes the driver does not change.
  struct Want {
    SQLINTEGER nAttr, nValue;
  };
  for (const Want& w : {Want{SQL_ATTR_OUTPUT_NTS, SQL_TRUE}, Want{SQL_ATTR_CONNECTION_POOLING, 0},
                        Want{SQL_ATTR_CP_MATCH, 0}}) {
    // Reset for each attribute, since a call that succeeded without writing would otherwise leave
    // the previous answer to be compared.
    n = -1;
    EXPECT_EQ(uniSQLGetEnvAttr(henv, w.nAttr, &n, 0, nullptr), SQL_SUCCESS) << w.nAttr;
    EXPECT_EQ(n, w.nValue) << w.nAttr;
  }
  // The manager's application key: the driver has none, an empty text.
  char key[4] = "xyz";
  n = 77;
  EXPECT_EQ(uniSQLGetEnvAttr(henv, SQL_ATTR_APPLICATION_KEY, key, sizeof key, &n), SQL_SUCCESS);
  EXPECT_STREQ(key, "");
  EXPECT_EQ(n, 0);
  // A negative capacity would leave the buffer unterminated with success.
  std::memcpy(key, "xyz", 4);
  n = 77;
  EXPECT_EQ(uniSQLGetEnvAttr(henv, SQL_ATTR_APPLICATION_KEY, key, -1, &n), SQL_ERROR);
  EXPECT_EQ(diagRec(SQL_HANDLE_ENV, henv, 1).sState, "HY090");
  // A refused call must leave both the buffer and the length as they were.
  EXPECT_STREQ(key, "xyz");
  EXPECT_EQ(n, 77);
  // Unknown attributes are refused; bad handles are not environments.
  n = 1234;
  EXPECT_EQ(uniSQLGetEnvAttr(henv, 1065, &n, 0, nullptr), SQL_ERROR);
  EXPECT_EQ(n, 1234);
  d = diagRec(SQL_HANDLE_ENV, henv, 1);
  EXPECT_EQ(d.sState, "HY092");
  EXPECT_NE(d.sMessage.find("SQLGetEnvAttr environment handle"), std::string::npos) << d.sMessage;
  // A number that belongs to no handle and, below, a null handle both give SQL_INVALID_HANDLE;
  // there is no record on which a diagnostic could be kept.
  EXPECT_EQ(uniSQLGetEnvAttr(handleFromNumber(0xFFFFFFFFull), SQL_ATTR_ODBC_VERSION, &n, 0, nullptr),
            SQL_INVALID_HANDLE);
  EXPECT_EQ(uniSQLSetEnvAttr(nullptr, SQL_ATTR_ODBC_VERSION, intValue(3), 0), SQL_INVALID_HANDLE);
  uniSQLFreeHandle(SQL_HANDLE_ENV, henv);
}

// Gives each test its own server and environment. Connections are real ones made through
// SQLDriverConnect, unlike those of the Connected fixture in the support header, which sets the
// connection number by hand.
class OdbcConnected : public ::testing::Test {
 protected:
  // As a member it outlives TearDown, so the server is still there while the connections are
  // freed.
  simserver::SimServer srv;
  LogEnv log{nullptr};
  SQLHANDLE henv = nullptr;
  // Every handle from allocDbc is freed in TearDown. A test that frees one itself must also take
  // it out of this list, or it would be freed twice.
  std::vector<SQLHANDLE> hdbcs;

  void SetUp() override {
    ASSERT_TRUE(srv.ok());
    ASSERT_EQ(uniSQLAllocHandle(SQL_HANDLE_ENV, nullptr, &henv), SQL_SUCCESS);
  }
  void TearDown() override {
    // Connections go first, because they were allocated under the environment.
    for (SQLHANDLE h : hdbcs) uniSQLFreeHandle(SQL_HANDLE_DBC, h);
    uniSQLFreeHandle(SQL_HANDLE_ENV, henv);
  }
  SQLHANDLE allocDbc() {
    SQLHANDLE h = nullptr;
    // EXPECT is used because ASSERT returns without a value and so cannot stand in a function that
    // returns a handle.
    EXPECT_EQ(uniSQLAllocHandle(SQL_HANDLE_DBC, henv, &h), SQL_SUCCESS);
    hdbcs.push_back(h);
    return h;
  }
  // Without an argument a new handle is allocated and connected. Passing an idle handle connects
  // that one, which lets a test set attributes before the connect.
  SQLHANDLE connected(SQLHANDLE h = nullptr) {
    if (h == nullptr) h = allocDbc();
    const std::string s = "host=127.0.0.1;dbs_port=" + std::to_string(srv.tcpPort()) +
                          ";sslmode=DISABLE;cop=false;uid=user;pwd=pass";
    SQLCHAR out[256];
    EXPECT_EQ(uniSQLDriverConnect(SQL_C_CHAR, h, nullptr, ApiText{narrow(s), nullptr}, SQL_NTS, ApiText{out, nullptr},
                                  sizeof out, nullptr, SQL_DRIVER_NOPROMPT),
              SQL_SUCCESS)
        << diagRec(SQL_HANDLE_DBC, h, 1).sMessage;
    return h;
  }
  // Runs SQL on the connection's session, as a statement of the
  // application would.
  void exec(SQLHANDLE hdbc, const std::string& sql) {
    // The session is reached directly through the handle's record, without a statement handle. The
    // lease is held in a local until the request is done.
    auto leased = hubwire::findConnection(findHandle(num(hdbc))->m_uConnHandle);
    ASSERT_TRUE(leased);
    auto r = leased->m_con->Exec(qm::Context::Background(), sql);
    ASSERT_TRUE(r.ok()) << sql << ": " << r.error().Text();
  }
  // Counts on the connection's own session, so its uncommitted rows are included. The answer is
  // text such as "1"; a failed query gives "" and an empty cursor "no row", neither of which can
  // equal an expected count.
  std::string count(SQLHANDLE hdbc, const std::string& table) {
    auto leased = hubwire::findConnection(findHandle(num(hdbc))->m_uConnHandle);
    auto cur = leased->m_con->Query(qm::Context::Background(), "SELECT COUNT(*) FROM " + table);
    EXPECT_TRUE(cur.ok()) << cur.error().Text();
    // The cursor exists only after a successful query, so a failure must leave before it is used.
    if (!cur.ok()) return "";
    std::vector<qm::dbi::Value> row;
    // The value is turned into text before the cursor is closed.
    std::string s = cur.value()->Next(row) ? qm::Sprintf("%v", row.at(0)) : "no row";
    cur.value()->Close();
    return s;
  }
  // Returns the setting read through the ODBC call and, if pn is given, its return code. If the
  // call writes nothing the answer stays 77, which is neither on nor off.
  SQLUINTEGER autoCommit(SQLHANDLE hdbc, SQLRETURN* pn = nullptr) {
    SQLUINTEGER u = 77;
    const SQLRETURN n = uniSQLGetConnectAttr(SQL_C_CHAR, hdbc, SQL_ATTR_AUTOCOMMIT, &u, 0, nullptr);
    if (pn) *pn = n;
    return u;
  }
};

// Auto-commit is the session's; set before the connect (as driver managers
// hand on what the application set) it is kept for the connect.
TEST_F(OdbcConnected, AutoCommitFollowsItsSettingAlsoFromBeforeTheConnect) {
  SQLHANDLE hdbc = allocDbc();
  SQLRETURN n = 0;
  EXPECT_EQ(autoCommit(hdbc, &n), SQL_AUTOCOMMIT_ON);
  EXPECT_EQ(n, SQL_SUCCESS);
  EXPECT_EQ(uniSQLSetConnectAttr(SQL_C_CHAR, hdbc, SQL_ATTR_AUTOCOMMIT, intValue(0), 0), SQL_SUCCESS);
  EXPECT_EQ(autoCommit(hdbc), SQL_AUTOCOMMIT_OFF);
  connected(hdbc);
  // The session is asked directly: the attribute call alone could not show that the stored setting
  // had reached it.
  EXPECT_FALSE(hubwire::odbc::sessionOf(findHandle(num(hdbc))->m_uConnHandle).AutoCommit());
  EXPECT_EQ(autoCommit(hdbc), SQL_AUTOCOMMIT_OFF);
  // Another attribute looks its handle up too.
  EXPECT_EQ(uniSQLSetConnectAttr(SQL_C_CHAR, handleFromNumber(0xFFFFFFFFull), SQL_ATTR_TRACE, intValue(0), 0),
            SQL_INVALID_HANDLE);

  // A new handle starts with auto-commit on again; the setting of the first connection does not
  // carry over.
  hdbc = connected();
  EXPECT_EQ(autoCommit(hdbc, &n), SQL_AUTOCOMMIT_ON);
  EXPECT_EQ(n, SQL_SUCCESS);
  // A value that is neither on nor off is refused and changes nothing.
  EXPECT_EQ(uniSQLSetConnectAttr(SQL_C_WCHAR, hdbc, SQL_ATTR_AUTOCOMMIT, intValue(2), 0), SQL_ERROR);
  EXPECT_EQ(diagRec(SQL_HANDLE_DBC, hdbc, 1).sState, "HY024");
  EXPECT_EQ(autoCommit(hdbc), SQL_AUTOCOMMIT_ON);
  // Switched off first, so that the next call has a change to make and its effect can be seen.
  EXPECT_EQ(uniSQLSetConnectAttr(SQL_C_WCHAR, hdbc, SQL_ATTR_AUTOCOMMIT, intValue(0), 0), SQL_SUCCESS);
  EXPECT_EQ(autoCommit(hdbc), SQL_AUTOCOMMIT_OFF);
  // Only the low 32 bits count.
  EXPECT_EQ(uniSQLSetConnectAttr(SQL_C_CHAR, hdbc, SQL_ATTR_AUTOCOMMIT, intValue((std::intptr_t{1} << 32) | 1), 0),
            SQL_SUCCESS);
  // The value passed was 4294967297; its low 32 bits are 1, which is on.
  EXPECT_EQ(autoCommit(hdbc), SQL_AUTOCOMMIT_ON);
}

TEST_F(OdbcConnected, OtherConnectionAttributesAnswerTheValueInEffect) {
  SQLHANDLE hIdle = allocDbc();
  SQLHANDLE hdbc = connected();
  // An idle handle answers as well. In this table only SQL_ATTR_CONNECTION_DEAD differs: 0 when
  // connected, 1 when idle.
  struct Want {
    SQLINTEGER nAttr;
    SQLUINTEGER uConnected, uIdle;
  };
  for (const Want& w : {Want{SQL_ATTR_ACCESS_MODE, 0, 0}, Want{SQL_ATTR_TXN_ISOLATION, 8, 8},
                        Want{SQL_ATTR_ODBC_CURSORS, 2, 2}, Want{SQL_ATTR_LOGIN_TIMEOUT, 0, 0},
                        Want{SQL_ATTR_METADATA_ID, 0, 0}, Want{SQL_ATTR_AUTO_IPD, 0, 0},
                        Want{SQL_ATTR_CONNECTION_DEAD, 0, 1}}) {
    for (SQLHANDLE h : {hdbc, hIdle}) {
      SQLUINTEGER u = 77;
      EXPECT_EQ(uniSQLGetConnectAttr(SQL_C_CHAR, h, w.nAttr, &u, 0, nullptr), SQL_SUCCESS) << w.nAttr;
      EXPECT_EQ(u, h == hdbc ? w.uConnected : w.uIdle) << w.nAttr;
    }
  }
  char buf[8] = "xyz";
  SQLINTEGER nLen = -1;
  EXPECT_EQ(uniSQLGetConnectAttr(SQL_C_CHAR, hdbc, SQL_ATTR_CURRENT_CATALOG, buf, sizeof buf, &nLen), SQL_SUCCESS);
  EXPECT_STREQ(buf, "");
  EXPECT_EQ(nLen, 0);
  // A negative capacity (or an odd one for wide text) would leave the
  // buffer unterminated with success.
  for (const auto& [nType, nCapacity] : {std::pair{SQL_C_CHAR, -1}, std::pair{SQL_C_WCHAR, 7}}) {
    std::memcpy(buf, "xyz", 4);
    nLen = -1;
    // Seven bytes would fit the eight-byte buffer but end in the middle of a two-byte character,
    // so it is the odd capacity that is refused, not its size.
    EXPECT_EQ(uniSQLGetConnectAttr(nType, hdbc, SQL_ATTR_CURRENT_CATALOG, buf, nCapacity, &nLen), SQL_ERROR);
    EXPECT_EQ(diagRec(SQL_HANDLE_DBC, hdbc, 1).sState, "HY090");
    EXPECT_STREQ(buf, "xyz");
    EXPECT_EQ(nLen, -1);
  }
  // Starts as a non-null pointer, so that the null written by the call can be told from no write
  // at all.
  SQLPOINTER p = &nLen;
  EXPECT_EQ(uniSQLGetConnectAttr(SQL_C_CHAR, hdbc, SQL_ATTR_QUIET_MODE, &p, 0, nullptr), SQL_SUCCESS);
  EXPECT_EQ(p, nullptr);
  // Unknown and set-only attributes: HY092, nothing written.
  for (SQLINTEGER nAttr : {SQLINTEGER{9999}, SQL_ATTR_ANSI_APP, SQL_ATTR_RESET_CONNECTION}) {
    SQLUINTEGER u = 77;
    EXPECT_EQ(uniSQLGetConnectAttr(SQL_C_CHAR, hdbc, nAttr, &u, 0, nullptr), SQL_ERROR);
    EXPECT_EQ(u, 77u);
    const Diag d = diagRec(SQL_HANDLE_DBC, hdbc, 1);
    EXPECT_EQ(d.sState, "HY092") << nAttr;
    EXPECT_NE(d.sMessage.find("SQLGetConnectAttr connection handle"), std::string::npos) << d.sMessage;
  }
  SQLUINTEGER u = 0;
  // An environment handle is valid but of the wrong kind, and is refused like an unknown one.
  EXPECT_EQ(uniSQLGetConnectAttr(SQL_C_CHAR, henv, SQL_ATTR_TXN_ISOLATION, &u, 0, nullptr), SQL_INVALID_HANDLE);
}

// Each connection attribute takes effect and is given back, keeps the value
// in effect with 01S02, or is refused (HYC00 not offered, HY024 no such
// value, HY092 no such settable attribute); none answers success and drops
// the value.
TEST_F(OdbcConnected, ConnectionAttributesTakeEffectAreKeptOrRefused) {
  SQLHANDLE hIdle = allocDbc();
  SQLHANDLE hdbc = connected();
  // Only its address matters, as a pointer value that is certainly not null.
  int quiet = 0;
  struct Case {
    SQLINTEGER nAttr;
    std::intptr_t nValue;
    SQLRETURN nRet;
    const char* state;
    std::intptr_t nInEffect;  // read back after the call; -1: not readable
  };
  const std::intptr_t pQuiet = reinterpret_cast<std::intptr_t>(&quiet);
  // The rows run in order on one connection, so each starts from what the earlier ones left.
  // Isolation goes to 1, then asking for 4 puts 8 in effect, not the earlier 1; it returns to 1 so
  // that setting 8 is a real change, and the refused 3 then leaves 8 standing.
  const Case cases[] = {
      {SQL_ATTR_TXN_ISOLATION, 1, SQL_SUCCESS, "", 1},
      {SQL_ATTR_TXN_ISOLATION, 4, SQL_SUCCESS_WITH_INFO, "01S02", 8},
      {SQL_ATTR_TXN_ISOLATION, 1, SQL_SUCCESS, "", 1},
      {SQL_ATTR_TXN_ISOLATION, 8, SQL_SUCCESS, "", 8},
      {SQL_ATTR_TXN_ISOLATION, 3, SQL_ERROR, "HY024", 8},
      {SQL_ATTR_LOGIN_TIMEOUT, 30, SQL_SUCCESS, "", 30},
      {SQL_ATTR_QUIET_MODE, pQuiet, SQL_SUCCESS, "", pQuiet},
      {SQL_ATTR_ACCESS_MODE, 1, SQL_SUCCESS_WITH_INFO, "01S02", 0},
      {SQL_ATTR_ACCESS_MODE, 0, SQL_SUCCESS, "", 0},
      {SQL_ATTR_ACCESS_MODE, 7, SQL_ERROR, "HY024", 0},
      {SQL_ATTR_CONNECTION_TIMEOUT, 5, SQL_SUCCESS_WITH_INFO, "01S02", 0},
      {SQL_ATTR_PACKET_SIZE, 4096, SQL_SUCCESS_WITH_INFO, "01S02", 0},
      {SQL_ATTR_ODBC_CURSORS, 1, SQL_SUCCESS_WITH_INFO, "01S02", 2},
      {SQL_ATTR_METADATA_ID, 1, SQL_SUCCESS_WITH_INFO, "01S02", 0},
      {SQL_ATTR_TRACE, 0, SQL_SUCCESS, "", 0},
      {SQL_ATTR_TRACE, 1, SQL_ERROR, "HYC00", 0},
      {SQL_ATTR_TRACEFILE, pQuiet, SQL_ERROR, "HYC00", -1},
      {SQL_ATTR_TRANSLATE_LIB, pQuiet, SQL_ERROR, "HYC00", -1},
      {SQL_ATTR_TRANSLATE_OPTION, 1, SQL_ERROR, "HYC00", 0},
      {SQL_ATTR_CURRENT_CATALOG, pQuiet, SQL_ERROR, "HYC00", -1},
      {SQL_ATTR_ASYNC_ENABLE, 1, SQL_ERROR, "HYC00", 0},
      {SQL_ATTR_ENLIST_IN_DTC, pQuiet, SQL_ERROR, "HYC00", 0},
      {SQL_ATTR_RESET_CONNECTION, 1, SQL_ERROR, "HYC00", -1},
      {SQL_ATTR_ANSI_APP, 0, SQL_ERROR, "HYC00", -1},  // narrow and wide served alike
      {SQL_ATTR_AUTO_IPD, 1, SQL_ERROR, "HY092", 0},
      {SQL_ATTR_CONNECTION_DEAD, 1, SQL_ERROR, "HY092", 0},
      {9999, 1, SQL_ERROR, "HY092", -1},
      {0 /* SQL_QUERY_TIMEOUT for every statement */, 0, SQL_SUCCESS, "", -1},
      {0, 5, SQL_ERROR, "HYC00", -1},
      {9 /* SQL_ROWSET_SIZE */, 1, SQL_SUCCESS, "", -1},
  };
  for (const Case& c : cases) {
    // All rows share the same checks, so the trace names the attribute and value that failed.
    SCOPED_TRACE(FormatAttribute(c.nAttr) + " " + std::to_string(c.nValue));
    EXPECT_EQ(uniSQLSetConnectAttr(SQL_C_CHAR, hdbc, c.nAttr, intValue(c.nValue), 0), c.nRet);
    // The record is read before the attribute is fetched below, since that is a further call on
    // the same handle.
    EXPECT_EQ(diagRec(SQL_HANDLE_DBC, hdbc, 1).sState, c.state);
    if (c.nInEffect < 0) continue;
    std::intptr_t nGot = 77;  // a pointer, or an integer in its low 32 bits
    ASSERT_EQ(uniSQLGetConnectAttr(SQL_C_CHAR, hdbc, c.nAttr, &nGot, 0, nullptr), SQL_SUCCESS);
    // These two attributes are pointers and are compared in full. The others fill only 32 bits, so
    // the upper half of the variable is masked off.
    if (c.nAttr != SQL_ATTR_QUIET_MODE && c.nAttr != SQL_ATTR_ENLIST_IN_DTC) nGot &= 0xFFFFFFFF;
    EXPECT_EQ(nGot, c.nInEffect);
  }
  // The isolation level and login time-out of an idle handle are kept for
  // its connect, which sends the level to the session.
  EXPECT_EQ(uniSQLSetConnectAttr(SQL_C_CHAR, hIdle, SQL_ATTR_TXN_ISOLATION, intValue(2), 0), SQL_SUCCESS_WITH_INFO);
  // Level 2 was just answered with information only; 1 is accepted as it is and is the value that
  // must survive the connect.
  EXPECT_EQ(uniSQLSetConnectAttr(SQL_C_CHAR, hIdle, SQL_ATTR_TXN_ISOLATION, intValue(1), 0), SQL_SUCCESS);
  EXPECT_EQ(uniSQLSetConnectAttr(SQL_C_CHAR, hIdle, SQL_ATTR_LOGIN_TIMEOUT, intValue(12), 0), SQL_SUCCESS);
  // Read from the handle's record, which holds the time-out in readiness for the connect.
  EXPECT_EQ(findHandle(num(hIdle))->m_uLoginTimeout, 12u);
  connected(hIdle);
  SQLUINTEGER u = 77;
  EXPECT_EQ(uniSQLGetConnectAttr(SQL_C_CHAR, hIdle, SQL_ATTR_TXN_ISOLATION, &u, 0, nullptr), SQL_SUCCESS);
  EXPECT_EQ(u, 1u);
}

TEST_F(OdbcConnected, EndTranCommitsAndRollsBack) {
  SQLHANDLE hdbc = connected();
  // Created while auto-commit is still on, so the rollbacks below undo rows but not the table.
  exec(hdbc, "CREATE TABLE t1 (a INTEGER)");
  ASSERT_EQ(uniSQLSetConnectAttr(SQL_C_CHAR, hdbc, SQL_ATTR_AUTOCOMMIT, intValue(SQL_AUTOCOMMIT_OFF), 0), SQL_SUCCESS);
  exec(hdbc, "INSERT INTO t1 VALUES (1)");
  // The session sees its own uncommitted row, which shows that the rollback has something to undo.
  EXPECT_EQ(count(hdbc, "t1"), "1");
  EXPECT_EQ(uniSQLEndTran(SQL_HANDLE_DBC, hdbc, SQL_ROLLBACK), SQL_SUCCESS) << diagRec(SQL_HANDLE_DBC, hdbc, 1).sMessage;
  EXPECT_EQ(count(hdbc, "t1"), "0");
  exec(hdbc, "INSERT INTO t1 VALUES (2)");
  EXPECT_EQ(uniSQLEndTran(SQL_HANDLE_DBC, hdbc, SQL_COMMIT), SQL_SUCCESS) << diagRec(SQL_HANDLE_DBC, hdbc, 1).sMessage;
  // A rollback right after the commit finds nothing to undo. The count of 1 then proves that the
  // row was committed and not merely pending.
  EXPECT_EQ(uniSQLEndTran(SQL_HANDLE_DBC, hdbc, SQL_ROLLBACK), SQL_SUCCESS);
  EXPECT_EQ(count(hdbc, "t1"), "1");
  // With auto-commit back on, each request commits itself.
  ASSERT_EQ(uniSQLSetConnectAttr(SQL_C_CHAR, hdbc, SQL_ATTR_AUTOCOMMIT, intValue(SQL_AUTOCOMMIT_ON), 0), SQL_SUCCESS);
  exec(hdbc, "INSERT INTO t1 VALUES (3)");
  EXPECT_EQ(uniSQLEndTran(SQL_HANDLE_DBC, hdbc, SQL_ROLLBACK), SQL_SUCCESS);
  // Row 2 from the earlier commit and row 3, which the rollback could no longer reach.
  EXPECT_EQ(count(hdbc, "t1"), "2");

  // A completion type that is neither: 230, with the session's number.
  EXPECT_EQ(uniSQLEndTran(SQL_HANDLE_DBC, hdbc, 2), SQL_ERROR);
  Diag d = diagRec(SQL_HANDLE_DBC, hdbc, 1);
  EXPECT_EQ(d.nNative, 230);
  EXPECT_NE(d.sMessage.find("endTran for SQLEndTran connection handle " + std::to_string(num(hdbc)) +
                            " unexpected completion type 2 (unknown)"),
            std::string::npos)
      << d.sMessage;
  // Session 0 in the text would mean that the session's real number had not been filled in.
  EXPECT_EQ(d.sMessage.find("[Session 0]"), std::string::npos) << d.sMessage;
  // A statement handle is no transaction scope: 231 on the statement.
  SQLHANDLE hstmt = nullptr;
  ASSERT_EQ(uniSQLAllocHandle(SQL_HANDLE_STMT, hdbc, &hstmt), SQL_SUCCESS);
  EXPECT_EQ(uniSQLEndTran(SQL_HANDLE_STMT, hstmt, SQL_COMMIT), SQL_ERROR);
  d = diagRec(SQL_HANDLE_STMT, hstmt, 1);
  EXPECT_EQ(d.nNative, 231);
  EXPECT_NE(d.sMessage.find("unexpected handle type 3 (SQL_HANDLE_STMT)"), std::string::npos) << d.sMessage;
  // Here the type and the handle disagree, and below type 9 does not exist. Both are invalid
  // handles, while a statement type with a matching statement handle is an error with a record.
  EXPECT_EQ(uniSQLEndTran(SQL_HANDLE_DBC, hstmt, SQL_COMMIT), SQL_INVALID_HANDLE);
  EXPECT_EQ(uniSQLEndTran(9, hdbc, SQL_COMMIT), SQL_INVALID_HANDLE);
}

TEST_F(OdbcConnected, EndTranOfAnEnvironmentStopsAtTheFirstFailure) {
  // The order of allocation matters in this test: the environment's connections are ended in the
  // order of their handle numbers.
  SQLHANDLE h1 = connected(), h2 = connected();
  SQLHANDLE hIdle = allocDbc();  // numbered after the two connected ones
  SQLHANDLE h3 = connected();    // reached after the idle one: left alone
  // Committed at once under auto-commit, so the session of h3 can use the table too.
  exec(h1, "CREATE TABLE t2 (a INTEGER)");
  for (SQLHANDLE h : {h1, h2, h3}) {
    ASSERT_EQ(uniSQLSetConnectAttr(SQL_C_CHAR, h, SQL_ATTR_AUTOCOMMIT, intValue(SQL_AUTOCOMMIT_OFF), 0), SQL_SUCCESS);
  }
  // This pending row is the probe: it stays if h3 is not reached and disappears once h3 is rolled
  // back.
  exec(h3, "INSERT INTO t2 VALUES (3)");
  EXPECT_EQ(uniSQLEndTran(SQL_HANDLE_ENV, henv, SQL_ROLLBACK), SQL_ERROR);
  // The failure is recorded on the connection that caused it: 288, the same number that
  // SQLNativeSql gives for an idle handle.
  EXPECT_EQ(diagRec(SQL_HANDLE_DBC, hIdle, 1).nNative, 288);
  // h1 comes before the idle handle and was ended without a diagnostic.
  EXPECT_EQ(diagRec(SQL_HANDLE_DBC, h1, 1).nRet, SQL_NO_DATA);
  EXPECT_EQ(count(h3, "t2"), "1");  // h3 was not rolled back
  // Without the idle connection all three are ended.
  ASSERT_EQ(uniSQLFreeHandle(SQL_HANDLE_DBC, hIdle), SQL_SUCCESS);
  // Freed above already, so it must not be freed again in TearDown.
  std::erase(hdbcs, hIdle);
  EXPECT_EQ(uniSQLEndTran(SQL_HANDLE_ENV, henv, SQL_ROLLBACK), SQL_SUCCESS);
  EXPECT_EQ(count(h3, "t2"), "0");
  // A completion that is none is the environment's error, before any
  // connection is reached, and also without any connection.
  EXPECT_EQ(uniSQLEndTran(SQL_HANDLE_ENV, henv, 7), SQL_ERROR);
  EXPECT_EQ(diagRec(SQL_HANDLE_ENV, henv, 1).sState, "HY012");
  EXPECT_EQ(diagRec(SQL_HANDLE_DBC, h1, 1).nRet, SQL_NO_DATA);
  SQLHANDLE henvEmpty = nullptr;
  ASSERT_EQ(uniSQLAllocHandle(SQL_HANDLE_ENV, nullptr, &henvEmpty), SQL_SUCCESS);
  EXPECT_EQ(uniSQLEndTran(SQL_HANDLE_ENV, henvEmpty, 7), SQL_ERROR);
  EXPECT_EQ(diagRec(SQL_HANDLE_ENV, henvEmpty, 1).sState, "HY012");
  // With a valid completion type an environment without connections has nothing to end, and that
  // counts as success.
  EXPECT_EQ(uniSQLEndTran(SQL_HANDLE_ENV, henvEmpty, SQL_COMMIT), SQL_SUCCESS);
  // This environment is not the fixture's, so the test frees it itself.
  EXPECT_EQ(uniSQLFreeHandle(SQL_HANDLE_ENV, henvEmpty), SQL_SUCCESS);
}

TEST_F(OdbcConnected, NativeSqlTranslatesAndReportsTheFullLength) {
  SQLHANDLE hIdle = allocDbc();
  const std::string sIn = "SELECT {fn UCASE('abc')}";
  SQLINTEGER nLen = -1;
  // Translation needs a connection, so an idle handle is refused even though the text itself is
  // valid.
  EXPECT_EQ(uniSQLNativeSql(SQL_C_CHAR, hIdle, ApiText{narrow(sIn), nullptr}, SQL_NTS, ApiText{}, 0, &nLen), SQL_ERROR);
  EXPECT_EQ(diagRec(SQL_HANDLE_DBC, hIdle, 1).nNative, 288);

  SQLHANDLE hdbc = connected();
  SQLCHAR out[128];
  ASSERT_EQ(uniSQLNativeSql(SQL_C_CHAR, hdbc, ApiText{narrow(sIn), nullptr}, SQL_NTS, ApiText{out, nullptr},
                            sizeof out, &nLen),
            SQL_SUCCESS)
      << diagRec(SQL_HANDLE_DBC, hdbc, 1).sMessage;
  const std::string sOut(reinterpret_cast<char*>(out));
  // The exact translation is left open: the escape must be gone and the literal must still be
  // there.
  EXPECT_EQ(sOut.find("{fn"), std::string::npos) << sOut;
  EXPECT_NE(sOut.find("abc"), std::string::npos) << sOut;
  // The length leaves out the terminator.
  EXPECT_EQ(nLen, static_cast<SQLINTEGER>(sOut.size()));

  // No room at all: the warning and the full length.
  nLen = -1;
  EXPECT_EQ(uniSQLNativeSql(SQL_C_CHAR, hdbc, ApiText{narrow(sIn), nullptr}, SQL_NTS, ApiText{out, nullptr}, 0,
                            &nLen),
            SQL_SUCCESS_WITH_INFO);
  // The length is that of the whole text although nothing fitted, so a caller can use it to size a
  // buffer and call again.
  EXPECT_EQ(nLen, static_cast<SQLINTEGER>(sOut.size()));
  const Diag d = diagRec(SQL_HANDLE_DBC, hdbc, 1);
  EXPECT_EQ(d.sState, "01004");
  EXPECT_EQ(d.nNative, 255);
  EXPECT_NE(d.sMessage.find("SQLNativeSql truncated at length 0 for connection handle " + std::to_string(num(hdbc))),
            std::string::npos)
      << d.sMessage;

  // Wide, counted input.
  std::u16string w(sIn.begin(), sIn.end());
  SQLWCHAR wout[128];
  nLen = -1;
  // The input is counted by its length instead of SQL_NTS. The output capacity of 128 is the
  // number of elements of wout, not its size in bytes.
  ASSERT_EQ(uniSQLNativeSql(SQL_C_WCHAR, hdbc, ApiText{nullptr, reinterpret_cast<SQLWCHAR*>(w.data())},
                            static_cast<SQLINTEGER>(w.size()), ApiText{nullptr, wout}, 128, &nLen),
            SQL_SUCCESS);
  // The expected text is widened character by character from the narrow answer, which works
  // because it is plain ASCII.
  EXPECT_EQ(std::u16string(reinterpret_cast<char16_t*>(wout)), std::u16string(sOut.begin(), sOut.end()));
  // Counted in characters, so it equals the narrow length; a count in bytes would be twice as
  // large.
  EXPECT_EQ(nLen, static_cast<SQLINTEGER>(sOut.size()));
}

}  // namespace
