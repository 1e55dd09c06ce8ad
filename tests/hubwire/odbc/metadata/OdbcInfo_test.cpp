// SQLGetInfo, SQLGetFunctions and the ODBC layer's internal queries: fixed
// answers on a handle that is not connected, the text output rules (narrow
// and wide, truncation, buffer lengths), refused information types, answers
// from the session and the server against the simulated server, the
// functions served, and the internal queries' empty, NULL, duplicate and
// failing results.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "hubwire/odbc/connect/OdbcConnect.h"
#include "hubwire/odbc/types/OdbcConstants.h"
#include "hubwire/odbc/metadata/OdbcInfo.h"
#include "hubwire/odbc/connect/OdbcInternalQueries.h"
#include "hubwire/odbc/OdbcTestSupport.h"
#include "quelmarksql/SimServer.h"

namespace {

using namespace odbctest;

// Information types by number (as an application passes them).
enum : SQLUSMALLINT {
  DATA_SOURCE_NAME = 2,
  DRIVER_NAME = 6,
  DRIVER_VER = 7,
  ODBC_VER = 10,
  SERVER_NAME = 13,
  DATABASE_NAME = 16,
  DBMS_NAME = 17,
  DBMS_VER = 18,
  ACCESSIBLE_TABLES = 19,
  ACCESSIBLE_PROCEDURES = 20,
  IDENTIFIER_QUOTE_CHAR = 29,
  MAX_TABLE_NAME_LEN = 35,
  CATALOG_NAME_SEPARATOR = 41,
  TXN_CAPABLE = 46,
  USER_NAME = 47,
  KEYWORDS = 89,
  MAX_COLUMNS_IN_INDEX = 98,
  MAX_STATEMENT_LEN = 105,
  CREATE_TABLE = 132,
  CATALOG_NAME = 10003,
  COLLATION_SEQ = 10004,
  MAX_IDENTIFIER_LEN = 10005,
  ASYNC_MODE = 10021,
};

bool succeeded(SQLRETURN n) { return n == SQL_SUCCESS || n == SQL_SUCCESS_WITH_INFO; }

struct Text {
  SQLRETURN nRet = 0;
  std::string s;
  SQLSMALLINT nLen = -1;
};

struct Number {
  SQLRETURN nRet = 0;
  SQLUINTEGER u = 0;
};

class OdbcInfo : public ::testing::Test {
 protected:
  LogEnv log{nullptr};
  SQLHANDLE henv = nullptr;
  SQLHANDLE hdbc = nullptr;

  void SetUp() override {
    ASSERT_EQ(uniSQLAllocHandle(SQL_HANDLE_ENV, nullptr, &henv), SQL_SUCCESS);
    ASSERT_EQ(uniSQLAllocHandle(SQL_HANDLE_DBC, henv, &hdbc), SQL_SUCCESS);
  }
  void TearDown() override {
    if (hdbc) {
      uniSQLDisconnect(hdbc);
      uniSQLFreeHandle(SQL_HANDLE_DBC, hdbc);
    }
    if (henv) uniSQLFreeHandle(SQL_HANDLE_ENV, henv);
  }
  Text text(SQLUSMALLINT InfoType, SQLSMALLINT nBuf = 256) {
    Text t;
    std::vector<char> buf(512, '\x7f');
    t.nRet = uniSQLGetInfo(SQL_C_CHAR, hdbc, InfoType, buf.data(), nBuf, &t.nLen);
    if (t.nRet >= 0) t.s = buf.data();
    return t;
  }
  // A 16-bit answer leaves the bytes after its two alone.
  Number number(SQLUSMALLINT InfoType, int nBytes) {
    Number n;
    unsigned char buf[8];
    std::memset(buf, 0xAB, sizeof buf);
    n.nRet = uniSQLGetInfo(SQL_C_CHAR, hdbc, InfoType, buf, 0, nullptr);
    EXPECT_EQ(buf[nBytes], 0xAB) << InfoType;
    if (nBytes == 2) {
      SQLUSMALLINT u16;
      std::memcpy(&u16, buf, 2);
      n.u = u16;
    } else {
      std::memcpy(&n.u, buf, 4);
    }
    return n;
  }
  Diag diag(SQLSMALLINT nRec = 1) { return diagRec(SQL_HANDLE_DBC, hdbc, nRec); }
};

TEST_F(OdbcInfo, FixedAnswersNeedNoConnectionAndTheOthersReport288) {
  EXPECT_EQ(text(DBMS_NAME).s, "Quelmark");
  EXPECT_EQ(text(DRIVER_NAME).s, "Quelmark ODBC Driver");
  EXPECT_EQ(text(IDENTIFIER_QUOTE_CHAR).s, "\"");
  EXPECT_EQ(text(DRIVER_VER).s, odbcDriverVersion());
  EXPECT_EQ(text(CATALOG_NAME).s, "Y");
  EXPECT_EQ(text(CATALOG_NAME_SEPARATOR).s, ".");
  const Text dsn = text(DATA_SOURCE_NAME);
  EXPECT_EQ(dsn.nRet, SQL_SUCCESS);
  EXPECT_EQ(dsn.nLen, 0);
  EXPECT_EQ(dsn.s, "");

  const struct {
    SQLUSMALLINT type;
    int nBytes;
    SQLUINTEGER u;
  } NUMBERS[] = {{TXN_CAPABLE, 2, 2}, {MAX_COLUMNS_IN_INDEX, 2, 64}, {CREATE_TABLE, 4, 13855}, {ASYNC_MODE, 4, 0}};
  for (const auto& c : NUMBERS) {
    const Number n = number(c.type, c.nBytes);
    EXPECT_EQ(n.nRet, SQL_SUCCESS) << c.type;
    EXPECT_EQ(n.u, c.u) << c.type;
  }
  // A null output receives nothing.
  EXPECT_EQ(uniSQLGetInfo(SQL_C_CHAR, hdbc, TXN_CAPABLE, nullptr, 0, nullptr), SQL_SUCCESS);

  for (SQLUSMALLINT type : {DBMS_VER, SERVER_NAME, ACCESSIBLE_TABLES, DATABASE_NAME, USER_NAME, KEYWORDS,
                            COLLATION_SEQ, MAX_TABLE_NAME_LEN}) {
    const Text t = text(type);
    EXPECT_EQ(t.nRet, SQL_ERROR) << type;
    EXPECT_EQ(t.nLen, -1) << type;  // nothing written on an error
    EXPECT_EQ(diag().nNative, 288) << type;
  }
}

// The capabilities SQLGetInfo reports are those the calls have: no
// parameter description, a forward-only read-only cursor fetched one row at
// a time, SQLSetPos positioning only, no bookmarks, nothing asynchronous,
// one parameter set per execution, explicit batches.
TEST_F(OdbcInfo, CapabilitiesAreThoseTheCallsHave) {
  EXPECT_EQ(text(10002 /* SQL_DESCRIBE_PARAMETER */).s, "N");
  const struct {
    SQLUSMALLINT type;
    int nBytes;
    SQLUINTEGER u;
  } NUMBERS[] = {
      {9 /* SQL_ODBC_API_CONFORMANCE */, 2, 0},  {8 /* SQL_FETCH_DIRECTION */, 4, 1},
      {44 /* SQL_SCROLL_OPTIONS */, 4, 1},        {43 /* SQL_SCROLL_CONCURRENCY */, 4, 1},
      {81 /* SQL_GETDATA_EXTENSIONS */, 4, 11},   {146 /* SQL_FORWARD_ONLY_CURSOR_ATTRIBUTES1 */, 4, 0x241},
      {147 /* ..._ATTRIBUTES2 */, 4, 1},          {167 /* SQL_STATIC_CURSOR_ATTRIBUTES1 */, 4, 0},
      {168 /* ..._ATTRIBUTES2 */, 4, 0},          {144 /* SQL_DYNAMIC_CURSOR_ATTRIBUTES1 */, 4, 0},
      {145, 4, 0},                                {150 /* SQL_KEYSET_CURSOR_ATTRIBUTES1 */, 4, 0},
      {151, 4, 0},                                {79 /* SQL_POS_OPERATIONS */, 4, 1},
      {80 /* SQL_POSITIONED_STATEMENTS */, 4, 0}, {78 /* SQL_LOCK_TYPES */, 4, 1},
      {82 /* SQL_BOOKMARK_PERSISTENCE */, 4, 0},  {83 /* SQL_STATIC_SENSITIVITY */, 4, 0},
      {121 /* SQL_BATCH_SUPPORT */, 4, 15},       {120 /* SQL_BATCH_ROW_COUNT */, 4, 2},
      {153 /* SQL_PARAM_ARRAY_ROW_COUNTS */, 4, 2}, {154 /* SQL_PARAM_ARRAY_SELECTS */, 4, 3},
      {ASYNC_MODE, 4, 0},
  };
  for (const auto& c : NUMBERS) {
    const Number n = number(c.type, c.nBytes);
    EXPECT_EQ(n.nRet, SQL_SUCCESS) << c.type;
    EXPECT_EQ(n.u, c.u) << c.type;
  }
}

TEST_F(OdbcInfo, RefusedTypesAndInvalidHandles) {
  for (SQLUSMALLINT type : {SQLUSMALLINT(ODBC_VER), SQLUSMALLINT(200), SQLUSMALLINT(122), SQLUSMALLINT(10010)}) {
    EXPECT_EQ(text(type).nRet, SQL_ERROR) << type;
    const Diag d = diag();
    EXPECT_EQ(d.nNative, 264) << type;
    EXPECT_NE(d.sMessage.find(FormatInfoType(type)), std::string::npos) << d.sMessage;
  }
  EXPECT_NE(diag().sMessage.find("10010 (unknown)"), std::string::npos);
  SQLUSMALLINT u = 0;
  EXPECT_EQ(uniSQLGetInfo(SQL_C_CHAR, nullptr, DBMS_NAME, &u, 0, nullptr), SQL_INVALID_HANDLE);
  EXPECT_EQ(uniSQLGetInfo(SQL_C_CHAR, henv, DBMS_NAME, &u, 0, nullptr), SQL_INVALID_HANDLE);
}

// SQLGetFunctions agrees with what the calls do: the catalog functions,
// SQLDescribeParam and SQLBulkOperations, which answer HYC00, and
// SQLParamData and SQLPutData, which answer HY010, are not served; the other
// exported functions are; an identifier nothing is exported for is not. The same in the one-function
// form and in both array forms.
TEST_F(OdbcInfo, GetFunctionsLeavesOutWhatIsRefused) {
  struct Case {
    SQLUSMALLINT uId;
    bool bServed;
  };
  const Case cases[] = {
      {54, false} /* SQLTables */,        {40, false} /* SQLColumns */,
      {56, false} /* SQLColumnPrivileges */, {60, false} /* SQLForeignKeys */,
      {65, false} /* SQLPrimaryKeys */,   {66, false} /* SQLProcedureColumns */,
      {67, false} /* SQLProcedures */,    {52, false} /* SQLSpecialColumns */,
      {53, false} /* SQLStatistics */,    {70, false} /* SQLTablePrivileges */,
      {13, true} /* SQLFetch */,          {47, true} /* SQLGetTypeInfo */,
      {44, true} /* SQLGetFunctions */,   {45, true} /* SQLGetInfo */,
      {72, true} /* SQLBindParameter */,  {1021, true} /* SQLFetchScroll */,
      {1020, true} /* SQLSetStmtAttr */,  {57, false} /* SQLDataSources: the driver manager's */,
      {58, false} /* SQLDescribeParam */, {24, false} /* SQLBulkOperations */,
      {48, false} /* SQLParamData */,     {49, false} /* SQLPutData */,
      {68, true} /* SQLSetPos: positioning */, {17, true} /* SQLGetCursorName */,
      {21, true} /* SQLSetCursorName */,  {1022, true} /* SQLCancelHandle */,
      {1008, true} /* SQLGetDescField */, {1009, true} /* SQLGetDescRec */,
      {1018, true} /* SQLSetDescRec */,   {1004, true} /* SQLCopyDesc */,
      {10, false} /* SQLError: not exported */, {998, false},
  };
  std::vector<SQLUSMALLINT> aAll(100, 0x5555), aBits(250, 0x5555);
  ASSERT_EQ(uniSQLGetFunctions(hdbc, 0 /* SQL_API_ALL_FUNCTIONS */, aAll.data()), SQL_SUCCESS);
  ASSERT_EQ(uniSQLGetFunctions(hdbc, 999 /* SQL_API_ODBC3_ALL_FUNCTIONS */, aBits.data()), SQL_SUCCESS);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.uId);
    SQLUSMALLINT u = 0x5555;
    EXPECT_EQ(uniSQLGetFunctions(hdbc, c.uId, &u), SQL_SUCCESS);
    EXPECT_EQ(u, c.bServed ? 1 : 0);
    EXPECT_EQ(isFunctionServed(c.uId), c.bServed);
    if (c.uId < 100) EXPECT_EQ(aAll[c.uId], c.bServed ? 1 : 0);
    if (c.uId < 250 * 16) EXPECT_EQ((aBits[c.uId >> 4] >> (c.uId & 0xF)) & 1, c.bServed ? 1 : 0);
  }
  EXPECT_EQ(uniSQLGetFunctions(hdbc, 13, nullptr), SQL_SUCCESS);
  SQLUSMALLINT u = 0;
  EXPECT_EQ(uniSQLGetFunctions(nullptr, 13, &u), SQL_INVALID_HANDLE);
  EXPECT_EQ(uniSQLGetFunctions(henv, 13, &u), SQL_INVALID_HANDLE);
}

TEST_F(OdbcInfo, TextOutputNarrowAndWide) {
  // Narrow, no buffer: the length and a truncation warning.
  SQLSMALLINT nLen = -1;
  EXPECT_EQ(uniSQLGetInfo(SQL_C_CHAR, hdbc, DRIVER_NAME, nullptr, 0, &nLen), SQL_SUCCESS_WITH_INFO);
  EXPECT_EQ(nLen, 20);
  EXPECT_EQ(diag().nNative, 290);
  // Narrow, short buffer: whole bytes and the terminator.
  const Text t = text(DRIVER_NAME, 9);
  EXPECT_EQ(t.nRet, SQL_SUCCESS_WITH_INFO);
  EXPECT_EQ(t.s, "Quelmark");
  EXPECT_EQ(t.nLen, 20);
  EXPECT_EQ(text(DRIVER_NAME, -1).nRet, SQL_ERROR);
  EXPECT_EQ(diag().nNative, 256);

  // Wide: an odd length is refused; 20 bytes hold 9 characters and the terminator.
  char16_t w[32];
  std::memset(w, 0x7f, sizeof w);
  nLen = -1;
  EXPECT_EQ(uniSQLGetInfo(SQL_C_WCHAR, hdbc, DRIVER_NAME, w, 21, &nLen), SQL_ERROR);
  EXPECT_EQ(nLen, -1);
  const Diag d256 = diag();
  EXPECT_EQ(d256.nNative, 256);
  EXPECT_EQ(d256.sState, "HY090");
  EXPECT_EQ(uniSQLGetInfo(SQL_C_WCHAR, hdbc, DRIVER_NAME, w, 20, &nLen), SQL_SUCCESS_WITH_INFO);
  EXPECT_EQ(nLen, 40);
  EXPECT_EQ(std::u16string(w), u"Quelmark ");
  const Diag d290 = diag();
  EXPECT_EQ(d290.nNative, 290);
  EXPECT_EQ(d290.sState, "01004");
  EXPECT_NE(d290.sMessage.find("truncated at length 18 "), std::string::npos) << d290.sMessage;
}

TEST(OdbcKeywords, TheStandardListAndTheServersOwnWords) {
  const auto& k = odbcKeywords();
  EXPECT_EQ(k.size(), 236u);
  EXPECT_EQ(*k.begin(), "ABSOLUTE");
  EXPECT_EQ(*k.rbegin(), "ZONE");
  EXPECT_EQ(k.count("ROWS") + k.count("SCHEMA"), 2u);
  EXPECT_EQ(keywordsAnswer({"ABSOLUTE", "WIDGET", "GADGET"}), "GADGET,WIDGET");
  EXPECT_EQ(keywordsAnswer({"absolute", "ZONE"}), "absolute");  // case-sensitive
  EXPECT_EQ(keywordsAnswer({"SELECT"}), "");
  EXPECT_EQ(keywordsAnswer({}), "");
}

// Connected to the simulated server.
class OdbcInfoServer : public OdbcInfo {
 protected:
  SQLRETURN connectTo(const simserver::SimServer& srv, const std::string& extra = "") {
    return driverConnect(hdbc, simServerConnection(srv.tcpPort()) + extra);
  }
  OdbcObject& dbc() { return *findHandle(num(hdbc)); }
};

TEST_F(OdbcInfoServer, AnswersFromTheSessionAndTheServer) {
  simserver::SimServer srv{{"--restricted-words", "ABSOLUTE,WIDGET,GADGET,WIDGET", "--language-support-mode",
                            "Standard", "--set", "MaxObjectNameLengthInChars=70000"}};
  ASSERT_TRUE(srv.ok());
  ASSERT_TRUE(succeeded(connectTo(srv, ";usexviews=true")));
  EXPECT_EQ(text(SERVER_NAME).s, "127.0.0.1");
  EXPECT_EQ(text(DBMS_VER).s, "20.00.00.01");
  EXPECT_EQ(text(DATABASE_NAME).s, "user");
  EXPECT_EQ(text(USER_NAME).s, "user");
  EXPECT_EQ(text(KEYWORDS).s, "GADGET,WIDGET");
  EXPECT_EQ(text(ACCESSIBLE_TABLES).s, "Y");
  EXPECT_EQ(text(ACCESSIBLE_PROCEDURES).s, "Y");
  EXPECT_EQ(number(MAX_STATEMENT_LEN, 4).u, 1048000u);
  // Above 65535 a 16-bit limit stays at 65535 rather than wrapping.
  EXPECT_EQ(number(MAX_IDENTIFIER_LEN, 2).u, 65535u);
  EXPECT_EQ(text(COLLATION_SEQ).s, "ISO 8859-1");
  EXPECT_EQ(dbc().m_sLanguageSupportMode, "Standard");
}

TEST_F(OdbcInfoServer, CollationByTheExactModeAndXViewsOff) {
  simserver::SimServer srv{{"--language-support-mode", "STANDARD"}};
  ASSERT_TRUE(srv.ok());
  ASSERT_TRUE(succeeded(connectTo(srv)));
  EXPECT_EQ(text(COLLATION_SEQ).s, "UTF-16");
  EXPECT_EQ(text(ACCESSIBLE_TABLES).s, "N");
  EXPECT_EQ(number(MAX_TABLE_NAME_LEN, 2).u, 128u);
}

TEST_F(OdbcInfoServer, InternalQueries) {
  simserver::SimServer srv{{"--language-support-mode", ""}};
  ASSERT_TRUE(srv.ok());
  ASSERT_TRUE(succeeded(connectTo(srv)));
  OdbcObject& obj = dbc();
  const std::string label = "SQLGetInfo InfoType=SQL_USER_NAME";

  // No row, then a NULL first value: the empty text.
  WithValue<std::string> one = executeQuerySingleValue(0, label, hdbc, obj, nullptr, "SELECT 1 WHERE 0");
  EXPECT_EQ(one.nRet, SQL_SUCCESS);
  EXPECT_EQ(one.value, "");
  one = executeQuerySingleValue(0, label, hdbc, obj, nullptr, "SELECT NULL, 'x'");
  EXPECT_EQ(one.nRet, SQL_SUCCESS);
  EXPECT_EQ(one.value, "");
  // Typed values come back as their text.
  one = executeQuerySingleValue(0, label, hdbc, obj, nullptr, "SELECT 42");
  EXPECT_EQ(one.value, "42");

  // Duplicates and a NULL in a set.
  const WithValue<std::set<std::string>> set = executeQueryStringSet(
      0, label, hdbc, obj, nullptr, "SELECT 'a' UNION ALL SELECT 'a' UNION ALL SELECT NULL UNION ALL SELECT 'b'");
  EXPECT_EQ(set.nRet, SQL_SUCCESS);
  EXPECT_EQ(set.value, (std::set<std::string>{"", "a", "b"}));

  // The server answers no mode: nothing is kept, and the collation falls back.
  EXPECT_EQ(text(COLLATION_SEQ).s, "UTF-16");
  EXPECT_EQ(obj.m_sLanguageSupportMode, "");
  EXPECT_EQ(getLanguageSupportMode(0, label, hdbc, obj, nullptr).nRet, SQL_SUCCESS);
  EXPECT_EQ(obj.m_sLanguageSupportMode, "");
  // A kept mode is answered without asking.
  obj.m_sLanguageSupportMode = "Kept";
  EXPECT_EQ(getLanguageSupportMode(0, label, hdbc, obj, nullptr).value, "Kept");

  // A failing query: the server's error first, then 234; no rows.
  obj.clearErrors();
  const WithValue<QueryRows> bad = executeQuery(0, label, hdbc, obj, nullptr, "QM_ERROR 3807 Object gone");
  EXPECT_EQ(bad.nRet, SQL_ERROR);
  EXPECT_TRUE(bad.value.empty());
  // One record: the server's error, followed by 234 naming the label and the handle.
  const Diag d = diag(1);
  EXPECT_EQ(d.nNative, 3807);
  const std::size_t nServer = d.sMessage.find("Object gone");
  const std::size_t n234 = d.sMessage.find(label + " connection handle " + std::to_string(num(hdbc)) +
                                           " failure to execute SQL request");
  ASSERT_NE(nServer, std::string::npos) << d.sMessage;
  ASSERT_NE(n234, std::string::npos) << d.sMessage;
  EXPECT_LT(nServer, n234);
}

TEST_F(OdbcInfo, InternalQueriesOnAHandleNeverConnected) {
  OdbcObject& obj = *findHandle(num(hdbc));
  const SQLRETURN RETURNS[] = {
      executeQuery(0, "label", hdbc, obj, nullptr, "SELECT 1").nRet,
      executeQuerySingleValue(0, "label", hdbc, obj, nullptr, "SELECT 1").nRet,
      executeQueryStringSet(0, "label", hdbc, obj, nullptr, "SELECT 1").nRet,
      getConnectionParams(0, "label", hdbc, nullptr).nRet,
      getConnectionConfig(0, "label", hdbc, nullptr).nRet,
      getLanguageSupportMode(0, "label", hdbc, obj, nullptr).nRet,
  };
  for (SQLRETURN n : RETURNS) EXPECT_EQ(n, SQL_ERROR);
  const Diag d = diag();
  EXPECT_EQ(d.nNative, 288);
  EXPECT_EQ(d.sMessage.find("label handle"), d.sMessage.find("label")) << d.sMessage;
}

}  // namespace
