// Statements on the in-process driver: preparation and execution, fetch with
// bound columns and SQLGetData in pieces, parameters read at execution and
// converted back into every C type ("echo" answers the parameter row as one
// row of native values), and the errors of each call.
#include <gtest/gtest.h>

#include <cctype>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "hubwire/odbc/OdbcTestSupport.h"
#include "hubwire/odbc/statement/OdbcParameters.h"
#include "quelmarksql/SimServer.h"

using namespace odbctest;

namespace {

class OdbcExecFetch : public Connected {
 protected:
  SQLHANDLE h = nullptr;
  void SetUp() override {
    Connected::SetUp();
    h = allocStmt();
  }
  SQLRETURN execDirect(const char* s) {
    return uniSQLExecDirect(SQL_C_CHAR, h, ApiText{reinterpret_cast<SQLCHAR*>(const_cast<char*>(s)), nullptr},
                            SQL_NTS);
  }
  SQLRETURN prepare(const char* s) {
    return uniSQLPrepare(SQL_C_CHAR, h, ApiText{reinterpret_cast<SQLCHAR*>(const_cast<char*>(s)), nullptr}, SQL_NTS);
  }
  // The native code of the statement's first diagnostic.
  SQLINTEGER native() { return diagRec(SQL_HANDLE_STMT, h, 1).nNative; }
  std::string state() { return diagRec(SQL_HANDLE_STMT, h, 1).sState; }
};

TEST_F(OdbcExecFetch, PrepareExecuteAndResultQueries) {
  EXPECT_EQ(uniSQLExecute(h), SQL_ERROR);
  EXPECT_EQ(native(), 236);
  EXPECT_EQ(prepare(""), SQL_ERROR);
  EXPECT_EQ(native(), 269);
  EXPECT_NE(diagRec(SQL_HANDLE_STMT, h, 1).sMessage.find("SQLPrepare statement handle"), std::string::npos);
  EXPECT_EQ(execDirect(""), SQL_ERROR);
  EXPECT_NE(diagRec(SQL_HANDLE_STMT, h, 1).sMessage.find("SQLExecDirect statement handle"), std::string::npos);
  SQLSMALLINT n = -1;
  EXPECT_EQ(uniSQLNumResultCols(h, &n), SQL_ERROR);
  EXPECT_EQ(native(), 285);

  // Prepare(A), ExecDirect(B), Execute: A runs.
  ASSERT_EQ(prepare("rows 1"), SQL_SUCCESS);
  ASSERT_EQ(execDirect("rows 3"), SQL_SUCCESS);
  SQLLEN nRows = -1;
  EXPECT_EQ(uniSQLRowCount(h, &nRows), SQL_SUCCESS);
  EXPECT_EQ(nRows, 3);
  ASSERT_EQ(uniSQLExecute(h), SQL_SUCCESS);
  EXPECT_EQ(fakerows::state().lastQuery, "rows 1");
  EXPECT_EQ(uniSQLNumResultCols(h, &n), SQL_SUCCESS);
  EXPECT_EQ(n, 2);
  EXPECT_EQ(uniSQLFetch(h), SQL_SUCCESS);
  // At the end of the last result every further fetch keeps answering
  // SQL_NO_DATA, and there is no further result.
  EXPECT_EQ(uniSQLFetch(h), SQL_NO_DATA);
  EXPECT_EQ(uniSQLFetch(h), SQL_NO_DATA);
  EXPECT_EQ(uniSQLMoreResults(h), SQL_NO_DATA);

  ASSERT_EQ(execDirect("sets 1,2"), SQL_SUCCESS);
  EXPECT_EQ(uniSQLFetch(h), SQL_SUCCESS);
  EXPECT_EQ(uniSQLFetch(h), SQL_NO_DATA);
  EXPECT_EQ(uniSQLMoreResults(h), SQL_SUCCESS);
  EXPECT_EQ(uniSQLFetch(h), SQL_SUCCESS);
  EXPECT_EQ(uniSQLFetch(h), SQL_SUCCESS);
  EXPECT_EQ(uniSQLFetch(h), SQL_NO_DATA);

  EXPECT_EQ(execDirect("fail"), SQL_ERROR);
  EXPECT_EQ(native(), 250);
  EXPECT_NE(diagRec(SQL_HANDLE_STMT, h, 1).sMessage.find("fake: the request failed"), std::string::npos);
  // The prepared text survives both.
  ASSERT_EQ(uniSQLExecute(h), SQL_SUCCESS);
  EXPECT_EQ(fakerows::state().lastQuery, "rows 1");
}

// The column lists a statement keeps for its result are those of the
// current result: the next result of the same request has its own.
TEST_F(OdbcExecFetch, EachResultHasItsOwnColumns) {
  ASSERT_EQ(execDirect("widen 2,1"), SQL_SUCCESS);
  SQLSMALLINT n = -1;
  char ac[8] = {0};
  SQLLEN ind = 0;
  EXPECT_EQ(uniSQLNumResultCols(h, &n), SQL_SUCCESS);
  EXPECT_EQ(n, 2);
  EXPECT_EQ(uniSQLFetch(h), SQL_SUCCESS);
  EXPECT_EQ(uniSQLGetData(h, 3, SQL_C_CHAR, ac, sizeof ac, &ind), SQL_ERROR);
  EXPECT_EQ(native(), 283);
  EXPECT_EQ(uniSQLFetch(h), SQL_SUCCESS);
  EXPECT_EQ(uniSQLGetData(h, 2, SQL_C_CHAR, ac, sizeof ac, &ind), SQL_SUCCESS);
  EXPECT_STREQ(ac, "n2");

  ASSERT_EQ(uniSQLMoreResults(h), SQL_SUCCESS);
  EXPECT_EQ(uniSQLNumResultCols(h, &n), SQL_SUCCESS);
  EXPECT_EQ(n, 3);
  EXPECT_EQ(uniSQLFetch(h), SQL_SUCCESS);
  ASSERT_EQ(uniSQLGetData(h, 3, SQL_C_CHAR, ac, sizeof ac, &ind), SQL_SUCCESS);
  EXPECT_STREQ(ac, "x1");
  EXPECT_EQ(ind, 2);
  EXPECT_EQ(uniSQLFetch(h), SQL_NO_DATA);

  // A new request on the statement: its own columns again.
  ASSERT_EQ(execDirect("rows 1"), SQL_SUCCESS);
  EXPECT_EQ(uniSQLFetch(h), SQL_SUCCESS);
  EXPECT_EQ(uniSQLGetData(h, 3, SQL_C_CHAR, ac, sizeof ac, &ind), SQL_ERROR);
  EXPECT_EQ(native(), 283);
}

TEST_F(OdbcExecFetch, BoundColumnsAndFetchErrors) {
  SQLINTEGER id = 0;
  char name[3] = {0}, spare[8] = {0};
  SQLLEN indId = 0, indName = 0, ind = 0;
  EXPECT_EQ(uniSQLBindCol(h, 1, SQL_C_CHAR, nullptr, 0, nullptr), SQL_ERROR);
  EXPECT_EQ(native(), 280);
  EXPECT_EQ(uniSQLBindCol(h, 1, SQL_C_CHAR, nullptr, 1, nullptr), SQL_SUCCESS);
  EXPECT_EQ(uniSQLBindCol(h, 0, SQL_C_SLONG, &id, 0, &indId), SQL_ERROR);
  EXPECT_EQ(state(), "07009");

  ASSERT_EQ(execDirect("rows 12"), SQL_SUCCESS);
  ASSERT_EQ(uniSQLBindCol(h, 1, SQL_C_SLONG, &id, 0, &indId), SQL_SUCCESS);
  ASSERT_EQ(uniSQLBindCol(h, 2, SQL_C_CHAR, name, sizeof name, &indName), SQL_SUCCESS);
  EXPECT_EQ(uniSQLFetch(h), SQL_SUCCESS);
  EXPECT_EQ(id, 1);
  EXPECT_STREQ(name, "n1");
  EXPECT_EQ(uniSQLFetchScroll(h, SQL_FETCH_NEXT, 99), SQL_SUCCESS);
  EXPECT_EQ(id, 2);
  EXPECT_EQ(uniSQLFetchScroll(h, SQL_FETCH_PRIOR, 0), SQL_ERROR);
  EXPECT_EQ(native(), 289);
  EXPECT_EQ(state(), "HY106");
  EXPECT_EQ(uniSQLGetData(h, 1, SQL_C_SLONG, &id, 0, &ind), SQL_ERROR);
  EXPECT_EQ(state(), "24000");  // the failed fetch left no current row
  for (int i = 3; i <= 9; ++i) ASSERT_EQ(uniSQLFetch(h), SQL_SUCCESS);
  // "n10" does not fit into 3 bytes.
  EXPECT_EQ(uniSQLFetch(h), SQL_SUCCESS_WITH_INFO);
  EXPECT_EQ(native(), 291);
  EXPECT_EQ(id, 10);
  EXPECT_STREQ(name, "n1");
  EXPECT_EQ(indName, 3);
  EXPECT_EQ(uniSQLGetData(h, 1, SQL_C_CHAR, spare, -1, &ind), SQL_ERROR);
  EXPECT_EQ(native(), 259);

  // Columns 1 and 4 bound on a result of two: the row stays readable.
  ASSERT_EQ(uniSQLBindCol(h, 4, SQL_C_CHAR, spare, sizeof spare, &ind), SQL_SUCCESS);
  EXPECT_EQ(uniSQLFetch(h), SQL_ERROR);
  EXPECT_EQ(native(), 244);
  EXPECT_EQ(uniSQLGetData(h, 2, SQL_C_CHAR, spare, sizeof spare, &ind), SQL_SUCCESS);
  EXPECT_STREQ(spare, "n11");
}

TEST_F(OdbcExecFetch, GetDataInPieces) {
  char sText[] = "abcdefghij";
  SQLLEN nts = SQL_NTS;
  ASSERT_EQ(uniSQLBindParameter(h, 1, SQL_PARAM_INPUT, SQL_C_CHAR, SQL_VARCHAR, 10, 0, sText, 0, &nts), SQL_SUCCESS);
  ASSERT_EQ(uniSQLBindParameter(h, 2, SQL_PARAM_INPUT, SQL_C_CHAR, SQL_VARCHAR, 10, 0, sText, 0, &nts), SQL_SUCCESS);
  ASSERT_EQ(execDirect("echo"), SQL_SUCCESS);
  ASSERT_EQ(uniSQLFetch(h), SQL_SUCCESS);
  char piece[4];
  SQLLEN ind = 0;
  std::string sGot;
  for (SQLLEN want : {10, 7, 4, 1}) {
    const SQLRETURN rc = uniSQLGetData(h, 1, SQL_C_CHAR, piece, sizeof piece, &ind);
    EXPECT_EQ(rc, want > 3 ? SQL_SUCCESS_WITH_INFO : SQL_SUCCESS);
    EXPECT_EQ(ind, want);
    sGot += piece;
  }
  EXPECT_EQ(sGot, "abcdefghij");
  EXPECT_EQ(uniSQLGetData(h, 1, SQL_C_CHAR, piece, sizeof piece, &ind), SQL_NO_DATA);
  SQLWCHAR wpiece[4];
  sGot.clear();
  for (SQLLEN want : {20, 14, 8, 2}) {
    const SQLRETURN rc = uniSQLGetData(h, 2, SQL_C_WCHAR, wpiece, 8, &ind);
    EXPECT_EQ(rc, want > 6 ? SQL_SUCCESS_WITH_INFO : SQL_SUCCESS);
    EXPECT_EQ(ind, want);
    for (int k = 0; k < 4 && wpiece[k] != 0; ++k) sGot += static_cast<char>(wpiece[k]);
  }
  EXPECT_EQ(sGot, "abcdefghij");
  EXPECT_EQ(uniSQLGetData(h, 2, SQL_C_WCHAR, wpiece, 8, &ind), SQL_NO_DATA);
}

TEST_F(OdbcExecFetch, BindParameterErrors) {
  SQLINTEGER v = 0;
  SQLLEN ind = 0;
  SQLLEN indExec = SQL_DATA_AT_EXEC, indLenExec = -100 - 10 /* length 10 at execution */, indNull = SQL_NULL_DATA;
  char buf[8] = {0};
  struct Case {
    SQLUSMALLINT nParam;
    SQLSMALLINT nIO, nC;
    SQLPOINTER p;
    SQLLEN nBuf;
    SQLLEN* pInd;
    SQLINTEGER nWant;  // native code; 0: success
  };
  const std::vector<Case> cases = {
      {0, SQL_PARAM_INPUT, SQL_C_SLONG, &v, 0, &ind, 243},
      {1, SQL_PARAM_OUTPUT, SQL_C_SLONG, &v, 0, &ind, 242},
      {1, SQL_PARAM_INPUT_OUTPUT, SQL_C_SLONG, &v, 0, &ind, 242},
      {1, SQL_PARAM_INPUT, SQL_C_GUID, &v, 0, &ind, 241},
      {1, SQL_PARAM_INPUT, 9 /* SQL_C_DATE */, &v, 0, &ind, 241},
      {1, SQL_PARAM_INPUT, SQL_C_CHAR, buf, -1, &ind, 240},
      {1, SQL_PARAM_INPUT, SQL_C_WCHAR, buf, 3, &ind, 240},
      {1, SQL_PARAM_INPUT, SQL_C_WCHAR, buf, 0, &ind, 0},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    const SQLRETURN rc = uniSQLBindParameter(h, c.nParam, c.nIO, c.nC, SQL_INTEGER, 0, 0, c.p, c.nBuf, c.pInd);
    if (c.nWant == 0) {
      EXPECT_EQ(rc, SQL_SUCCESS) << "case " << i;
    } else {
      EXPECT_EQ(rc, SQL_ERROR) << "case " << i;
      EXPECT_EQ(native(), c.nWant) << "case " << i;
    }
  }

  // The length/indicator is read when the statement executes: data at
  // execution, and a null buffer without SQL_NULL_DATA, fail there, naming
  // the executing function and the parameter.
  struct ExecCase {
    SQLPOINTER p;
    SQLLEN* pInd;
    const char* sState;  // nullptr: executes
    const char* sText;
  };
  const ExecCase execCases[] = {
      {buf, &indExec, "HYC00", "parameter number 2 data-at-execution is not supported"},
      {buf, &indLenExec, "HYC00", "parameter number 2 data-at-execution is not supported"},
      {nullptr, &ind, "HY009", "parameter number 2 has null ValuePtr without SQL_NULL_DATA indicator"},
      {nullptr, &indNull, nullptr, nullptr},
      {nullptr, nullptr, nullptr, nullptr},  // unbinds
  };
  SQLINTEGER one = 1;
  for (std::size_t i = 0; i < std::size(execCases); ++i) {
    const ExecCase& c = execCases[i];
    SCOPED_TRACE("execution case " + std::to_string(i));
    ASSERT_EQ(uniSQLBindParameter(h, 1, SQL_PARAM_INPUT, SQL_C_SLONG, SQL_INTEGER, 0, 0, &one, 0, nullptr),
              SQL_SUCCESS);
    ASSERT_EQ(uniSQLBindParameter(h, 2, SQL_PARAM_INPUT, SQL_C_CHAR, SQL_INTEGER, 0, 0, c.p, 8, c.pInd), SQL_SUCCESS);
    if (c.sState == nullptr) {
      EXPECT_EQ(execDirect("echo"), SQL_SUCCESS);
      continue;
    }
    for (bool bPrepared : {false, true}) {
      if (bPrepared) ASSERT_EQ(prepare("echo"), SQL_SUCCESS);
      EXPECT_EQ(bPrepared ? uniSQLExecute(h) : execDirect("echo"), SQL_ERROR);
      const Diag d = diagRec(SQL_HANDLE_STMT, h, 1);
      EXPECT_EQ(d.sState, c.sState);
      const std::string sWant = std::string(bPrepared ? "SQLExecute" : "SQLExecDirect") + " statement handle " +
                                std::to_string(num(h)) + " " + c.sText;
      EXPECT_NE(d.sMessage.find(sWant), std::string::npos) << d.sMessage;
      if (bPrepared) EXPECT_EQ(fakerows::state().lastQuery, "{fn quelmark_prepare}echo") << "nothing was sent";
    }
  }
}

// SQLBindParameter follows neither pointer: an application may bind
// addresses that are filled (or made valid) only before it executes, and
// the values in effect at each execution are the ones sent.
TEST_F(OdbcExecFetch, BindParameterReadsNothingUntilExecution) {
  // Addresses that are no memory at all are bound and unbound unread.
  auto* pBogusInd = reinterpret_cast<SQLLEN*>(std::uintptr_t{0x18});
  auto* pBogusBuf = reinterpret_cast<SQLPOINTER>(std::uintptr_t{0x10});
  EXPECT_EQ(uniSQLBindParameter(h, 1, SQL_PARAM_INPUT, SQL_C_CHAR, SQL_VARCHAR, 10, 0, pBogusBuf, 10, pBogusInd),
            SQL_SUCCESS);
  EXPECT_EQ(uniSQLBindParameter(h, 1, SQL_PARAM_INPUT, SQL_C_CHAR, SQL_VARCHAR, 10, 0, nullptr, 10, pBogusInd),
            SQL_SUCCESS);
  EXPECT_EQ(uniSQLBindParameter(h, 1, SQL_PARAM_INPUT, SQL_C_CHAR, SQL_VARCHAR, 10, 0, nullptr, 0, nullptr),
            SQL_SUCCESS);

  // An indicator that asks for data at execution when bound, then changes.
  char text[8] = "abcdefg";
  SQLLEN ind = SQL_DATA_AT_EXEC;
  ASSERT_EQ(uniSQLBindParameter(h, 1, SQL_PARAM_INPUT, SQL_C_CHAR, SQL_VARCHAR, 10, 0, text, sizeof text, &ind),
            SQL_SUCCESS);
  auto echoed = [&]() -> std::string {
    if (execDirect("echo") != SQL_SUCCESS || uniSQLFetch(h) != SQL_SUCCESS) return "<failed>";
    char out[16] = {0};
    SQLLEN nOut = 0;
    if (uniSQLGetData(h, 1, SQL_C_CHAR, out, sizeof out, &nOut) != SQL_SUCCESS) return "<failed>";
    return nOut == SQL_NULL_DATA ? "<null>" : out;
  };
  ind = 3;
  EXPECT_EQ(echoed(), "abc");
  ind = SQL_NULL_DATA;
  EXPECT_EQ(echoed(), "<null>");
  ind = SQL_NTS;
  std::memcpy(text, "xyz", 4);
  EXPECT_EQ(echoed(), "xyz");
}

// One parameter of a C type, sent through "echo" and read back as text.
struct ParamCase {
  SQLSMALLINT nC;
  std::vector<std::uint8_t> abyBuf;
  const char* sWant;
};

template <typename T>
std::vector<std::uint8_t> bytesOf(const T& v) {
  std::vector<std::uint8_t> a(sizeof v);
  std::memcpy(a.data(), &v, sizeof v);
  return a;
}

TEST_F(OdbcExecFetch, ParametersOfEveryCTypeComeBackAsText) {
  SQL_NUMERIC_STRUCT num{};
  num.scale = 2;
  num.sign = 0;
  num.val[0] = 12345 & 0xff;
  num.val[1] = 12345 >> 8;
  SQL_TIMESTAMP_STRUCT ts{2024, 2, 29, 13, 5, 9, 123456789};
  SQL_DATE_STRUCT d{2024, 2, 29};
  SQL_TIME_STRUCT t{13, 5, 9};
  SQL_INTERVAL_STRUCT iv{};
  iv.interval_type = 10;
  iv.interval_sign = SQL_TRUE;
  iv.field[0] = 12, iv.field[1] = 3, iv.field[2] = 4, iv.field[3] = 5, iv.field[4] = 500000000;
  SQL_INTERVAL_STRUCT ym{};
  ym.interval_type = 7;
  ym.field[0] = 2, ym.field[1] = 11;
  const std::vector<ParamCase> cases = {
      {SQL_C_CHAR, {'h', 'i', 0}, "hi"},
      {SQL_C_WCHAR, {'h', 0, 'i', 0, 0, 0}, "hi"},
      {SQL_C_BINARY, {0x01, 0xab}, "01ab"},  // as SQL_VARBINARY (below): no UTF-8 text
      {SQL_C_SLONG, bytesOf(std::int32_t{-70000}), "-70000"},
      {SQL_C_LONG, bytesOf(std::int32_t{7}), "7"},
      {SQL_C_SSHORT, bytesOf(std::int16_t{-300}), "-300"},
      {SQL_C_SHORT, bytesOf(std::int16_t{300}), "300"},
      {SQL_C_FLOAT, bytesOf(0.5f), "0.5"},
      {SQL_C_DOUBLE, bytesOf(0.1), "0.1"},
      {SQL_C_UTINYINT, {200}, "200"},
      {SQL_C_TINYINT, {200}, "-56"},
      {SQL_C_STINYINT, {200}, "-56"},
      {SQL_C_BIT, {1}, "1"},
      {SQL_C_USHORT, bytesOf(std::uint16_t{65535}), "65535"},
      {SQL_C_ULONG, bytesOf(std::uint32_t{4294967295u}), "4294967295"},
      {SQL_C_SBIGINT, bytesOf(std::int64_t{-9007199254740993}), "-9007199254740993"},
      {SQL_C_UBIGINT, bytesOf(std::uint64_t{18446744073709551615ull}), "18446744073709551615"},
      {SQL_C_NUMERIC, bytesOf(num), "-123.45"},
      {SQL_C_TYPE_DATE, bytesOf(d), "2024-02-29"},
      {SQL_C_TYPE_TIME, bytesOf(t), "13:05:09"},
      {SQL_C_TYPE_TIMESTAMP, bytesOf(ts), "2024-02-29 13:05:09.123456"},
      {SQL_C_INTERVAL_DAY_TO_SECOND, bytesOf(iv), "-12 03:04:05.500000"},
      {SQL_C_INTERVAL_YEAR_TO_MONTH, bytesOf(ym), "2-11"},
  };
  for (const ParamCase& c : cases) {
    std::vector<std::uint8_t> buf = c.abyBuf;
    SQLLEN ind = c.nC == SQL_C_CHAR || c.nC == SQL_C_WCHAR ? SQL_NTS : static_cast<SQLLEN>(buf.size());
    const SQLSMALLINT nSQLType = c.nC == SQL_C_BINARY ? SQL_VARBINARY : SQL_VARCHAR;
    ASSERT_EQ(uniSQLBindParameter(h, 1, SQL_PARAM_INPUT, c.nC, nSQLType, 0, 0, buf.data(),
                                  static_cast<SQLLEN>(buf.size()), &ind),
              SQL_SUCCESS)
        << c.nC;
    ASSERT_EQ(execDirect("echo"), SQL_SUCCESS) << c.nC;
    ASSERT_EQ(uniSQLFetch(h), SQL_SUCCESS) << c.nC;
    char out[64] = {0};
    SQLLEN nOut = 0;
    EXPECT_EQ(uniSQLGetData(h, 1, SQL_C_CHAR, out, sizeof out, &nOut), SQL_SUCCESS) << c.nC;
    EXPECT_STREQ(out, c.sWant) << "C type " << c.nC;
  }
  // A NULL indicator sends NULL whatever the buffer holds.
  SQLINTEGER v = 5;
  SQLLEN indNull = SQL_NULL_DATA;
  ASSERT_EQ(uniSQLBindParameter(h, 1, SQL_PARAM_INPUT, SQL_C_SLONG, SQL_INTEGER, 0, 0, &v, 0, &indNull), SQL_SUCCESS);
  ASSERT_EQ(execDirect("echo"), SQL_SUCCESS);
  ASSERT_EQ(uniSQLFetch(h), SQL_SUCCESS);
  SQLLEN nOut = 0;
  EXPECT_EQ(uniSQLGetData(h, 1, SQL_C_SLONG, &v, 0, &nOut), SQL_SUCCESS);
  EXPECT_EQ(nOut, SQL_NULL_DATA);
}

// A character parameter without a NUL is read no further than its buffer.
TEST_F(OdbcExecFetch, CharacterParameterIsScannedWithinItsBuffer) {
  char buf[4] = {'a', 'b', 'c', 'd'};
  SQLLEN nts = SQL_NTS;
  ASSERT_EQ(uniSQLBindParameter(h, 1, SQL_PARAM_INPUT, SQL_C_CHAR, SQL_VARCHAR, 0, 0, buf, 3, &nts), SQL_SUCCESS);
  SQLWCHAR wbuf[3] = {'x', 'y', 'z'};
  ASSERT_EQ(uniSQLBindParameter(h, 2, SQL_PARAM_INPUT, SQL_C_WCHAR, SQL_VARCHAR, 0, 0, wbuf, 4, nullptr), SQL_SUCCESS);
  ASSERT_EQ(execDirect("echo"), SQL_SUCCESS);
  ASSERT_EQ(uniSQLFetch(h), SQL_SUCCESS);
  char out[16] = {0};
  SQLLEN nOut = 0;
  EXPECT_EQ(uniSQLGetData(h, 1, SQL_C_CHAR, out, sizeof out, &nOut), SQL_SUCCESS);
  EXPECT_STREQ(out, "abc");
  EXPECT_EQ(uniSQLGetData(h, 2, SQL_C_CHAR, out, sizeof out, &nOut), SQL_SUCCESS);
  EXPECT_STREQ(out, "xy");
}

// Values read back into C types other than text.
struct OutCase {
  const char* sIn;     // sent as a text parameter
  SQLSMALLINT nC;      // read back as
  SQLRETURN nRet;
  SQLINTEGER nNative;  // of a failure
  std::vector<std::uint8_t> abyWant;
};

TEST_F(OdbcExecFetch, ConversionsIntoCTypes) {
  SQL_NUMERIC_STRUCT num{};
  num.precision = 3;
  num.scale = 1;
  num.sign = 1;
  num.val[0] = 125;
  SQL_TIMESTAMP_STRUCT ts{2024, 2, 29, 13, 5, 9, 123456000};
  SQL_DATE_STRUCT d{2024, 2, 29};
  SQL_TIME_STRUCT t{13, 5, 9};
  SQL_INTERVAL_STRUCT iv{};
  iv.interval_type = 10;
  iv.interval_sign = SQL_TRUE;
  iv.field[0] = 12, iv.field[1] = 3, iv.field[2] = 4, iv.field[3] = 5, iv.field[4] = 5;
  const std::vector<OutCase> cases = {
      {"70000", SQL_C_SHORT, SQL_ERROR, 258, {}},
      {"-300", SQL_C_SSHORT, SQL_SUCCESS, 0, bytesOf(std::int16_t{-300})},
      {"70000", SQL_C_SLONG, SQL_SUCCESS, 0, bytesOf(std::int32_t{70000})},
      {"abc", SQL_C_SLONG, SQL_ERROR, 258, {}},
      {"255", SQL_C_UTINYINT, SQL_SUCCESS, 0, {255}},
      {"-1", SQL_C_ULONG, SQL_ERROR, 258, {}},
      {"-5", SQL_C_SBIGINT, SQL_SUCCESS, 0, bytesOf(std::int64_t{-5})},
      {"18446744073709551615", SQL_C_UBIGINT, SQL_SUCCESS, 0, bytesOf(std::uint64_t{18446744073709551615ull})},
      {"0.5", SQL_C_FLOAT, SQL_SUCCESS, 0, bytesOf(0.5f)},
      {"0.1", SQL_C_DOUBLE, SQL_SUCCESS, 0, bytesOf(0.1)},
      {"1", SQL_C_BIT, SQL_SUCCESS, 0, {1}},
      {"12.50", SQL_C_NUMERIC, SQL_SUCCESS, 0, bytesOf(num)},
      {"2024-02-29", SQL_C_TYPE_DATE, SQL_SUCCESS, 0, bytesOf(d)},
      {"13:05:09", SQL_C_TYPE_TIME, SQL_SUCCESS, 0, bytesOf(t)},
      {"2024-02-29 13:05:09.123456", SQL_C_TYPE_TIMESTAMP, SQL_SUCCESS, 0, bytesOf(ts)},
      {"-12 03:04:05.5", SQL_C_INTERVAL_DAY_TO_SECOND, SQL_SUCCESS, 0, bytesOf(iv)},
      {"xy", SQL_C_BINARY, SQL_SUCCESS, 0, {'x', 'y'}},
      {"1", SQL_C_GUID, SQL_ERROR, 267, {}},
  };
  for (const OutCase& c : cases) {
    std::string s = c.sIn;
    SQLLEN nts = SQL_NTS;
    ASSERT_EQ(uniSQLBindParameter(h, 1, SQL_PARAM_INPUT, SQL_C_CHAR, SQL_VARCHAR, 0, 0, s.data(), 0, &nts),
              SQL_SUCCESS);
    ASSERT_EQ(execDirect("echo"), SQL_SUCCESS);
    ASSERT_EQ(uniSQLFetch(h), SQL_SUCCESS);
    std::vector<std::uint8_t> out(64, 0xee);
    SQLLEN nOut = -7;
    const SQLRETURN rc = uniSQLGetData(h, 1, c.nC, out.data(), static_cast<SQLLEN>(out.size()), &nOut);
    EXPECT_EQ(rc, c.nRet) << c.sIn << " as " << c.nC;
    if (rc == SQL_ERROR) {
      EXPECT_EQ(native(), c.nNative) << c.sIn << " as " << c.nC;
      EXPECT_EQ(out[0], 0xee) << "nothing written for " << c.sIn;
      continue;
    }
    EXPECT_EQ(nOut, static_cast<SQLLEN>(c.abyWant.size())) << c.sIn << " as " << c.nC;
    EXPECT_EQ(std::vector<std::uint8_t>(out.begin(), out.begin() + c.abyWant.size()), c.abyWant)
        << c.sIn << " as " << c.nC;
  }
  // Bytes go only into text and binary types.
  std::uint8_t aby[2] = {0x01, 0xab};
  SQLLEN n2 = 2;
  ASSERT_EQ(uniSQLBindParameter(h, 1, SQL_PARAM_INPUT, SQL_C_BINARY, SQL_VARBINARY, 0, 0, aby, 2, &n2), SQL_SUCCESS);
  ASSERT_EQ(execDirect("echo"), SQL_SUCCESS);
  ASSERT_EQ(uniSQLFetch(h), SQL_SUCCESS);
  SQLINTEGER v = 0;
  EXPECT_EQ(uniSQLGetData(h, 1, SQL_C_SLONG, &v, 0, &n2), SQL_ERROR);
  EXPECT_EQ(native(), 267);
}

// A bound column and SQLGetData give the same bytes, indicator, return code
// and diagnostic for every conversion (the message differs only in the name
// of the call), buffers large and small.
TEST_F(OdbcExecFetch, BoundColumnsAndGetDataConvertAlike) {
  const std::vector<const char*> inputs = {"70000", "-300", "abc", "255", "-1", "18446744073709551615", "0.1",
                                           "1", "12.50", "2024-02-29", "13:05:09", "2024-02-29 13:05:09.123456",
                                           "-12 03:04:05.5", "xy", "", "  42  ", "1e3", "2024-02-30"};
  const std::vector<SQLSMALLINT> types = {
      SQL_C_CHAR, SQL_C_WCHAR, SQL_C_BINARY, SQL_C_BIT, SQL_C_STINYINT, SQL_C_UTINYINT, SQL_C_SSHORT, SQL_C_USHORT,
      SQL_C_SLONG, SQL_C_ULONG, SQL_C_SBIGINT, SQL_C_UBIGINT, SQL_C_FLOAT, SQL_C_DOUBLE, SQL_C_NUMERIC,
      SQL_C_TYPE_DATE, SQL_C_TYPE_TIME, SQL_C_TYPE_TIMESTAMP, SQL_C_INTERVAL_DAY_TO_SECOND, SQL_C_GUID,
      SQL_C_DEFAULT};
  struct Outcome {
    SQLRETURN nRet = 0;
    SQLLEN nInd = -7;
    std::vector<std::uint8_t> aby;
    SQLINTEGER nNative = 0;
    std::string sState, sMessage;
  };
  auto run = [&](const char* sIn, SQLSMALLINT nC, SQLLEN nBuffer, bool bBound) {
    std::string s = sIn;
    SQLLEN nts = SQL_NTS;
    EXPECT_EQ(uniSQLBindParameter(h, 1, SQL_PARAM_INPUT, SQL_C_CHAR, SQL_VARCHAR, 0, 0, s.data(), 0, &nts),
              SQL_SUCCESS);
    EXPECT_EQ(execDirect("echo"), SQL_SUCCESS);
    Outcome o;
    o.aby.assign(64, 0xee);
    if (bBound) {
      EXPECT_EQ(uniSQLBindCol(h, 1, nC, o.aby.data(), nBuffer, &o.nInd), SQL_SUCCESS);
      o.nRet = uniSQLFetch(h);
    } else {
      EXPECT_EQ(uniSQLFetch(h), SQL_SUCCESS);
      o.nRet = uniSQLGetData(h, 1, nC, o.aby.data(), nBuffer, &o.nInd);
    }
    if (o.nRet != SQL_SUCCESS) {
      const Diag d = diagRec(SQL_HANDLE_STMT, h, 1);
      o.nNative = d.nNative, o.sState = d.sState, o.sMessage = d.sMessage;
      // The message's first line and its cause, without the call's name,
      // the rows handle's number (a fresh result for each road) and the
      // stack.
      const std::size_t nCause = d.sMessage.find("\nCaused by");
      o.sMessage = d.sMessage.substr(0, d.sMessage.find('\n')) +
                   (nCause == std::string::npos ? std::string() : d.sMessage.substr(nCause));
      for (const char* sCall : {"SQLFetch", "SQLGetData"}) {
        for (std::size_t at; (at = o.sMessage.find(sCall)) != std::string::npos;)
          o.sMessage.replace(at, std::strlen(sCall), "CALL");
      }
      if (const std::size_t at = o.sMessage.find("rows handle "); at != std::string::npos) {
        std::size_t e = at + 12;
        while (e < o.sMessage.size() && std::isdigit(static_cast<unsigned char>(o.sMessage[e]))) ++e;
        o.sMessage.replace(at, e - at, "rows handle N");
      }
    }
    if (bBound) EXPECT_EQ(uniSQLBindCol(h, 1, nC, nullptr, nBuffer, nullptr), SQL_SUCCESS);
    return o;
  };
  for (const char* sIn : inputs) {
    for (SQLSMALLINT nC : types) {
      for (SQLLEN nBuffer : {SQLLEN{64}, SQLLEN{3}}) {
        const Outcome bound = run(sIn, nC, nBuffer, true);
        const Outcome got = run(sIn, nC, nBuffer, false);
        const std::string sCase = std::string("'") + sIn + "' as " + std::to_string(nC) + " in " +
                                  std::to_string(nBuffer);
        EXPECT_EQ(bound.nRet, got.nRet) << sCase;
        EXPECT_EQ(bound.nInd, got.nInd) << sCase;
        EXPECT_EQ(bound.aby, got.aby) << sCase;
        EXPECT_EQ(bound.nNative, got.nNative) << sCase;
        EXPECT_EQ(bound.sState, got.sState) << sCase;
        EXPECT_EQ(bound.sMessage, got.sMessage) << sCase;
      }
    }
  }
}

// SQLCancel from another thread ends a waiting request with the cancel as
// the cause; with nothing running it changes nothing.
TEST_F(OdbcExecFetch, CancelFromAnotherThread) {
  EXPECT_EQ(uniSQLCancel(h), SQL_SUCCESS);
  std::thread t([this] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    uniSQLCancel(h);
  });
  const SQLRETURN rc = execDirect("wait");
  t.join();
  EXPECT_EQ(rc, SQL_ERROR);
  EXPECT_EQ(native(), 250);
  ASSERT_EQ(execDirect("rows 1"), SQL_SUCCESS);
  EXPECT_EQ(uniSQLFetch(h), SQL_SUCCESS);
}

// A cancel that lands as a request returns (SQLCancel saw it running) closes
// the result it gave: what is left of it is lost, and SQLMoreResults and
// SQLFetch say so with HY008, call after call, never with SQL_NO_DATA. The
// cancel is issued right after the call returns, on the statement's
// connection as SQLCancel issues it.
TEST_F(OdbcExecFetch, AResultLostToACancelAnswersHY008) {
  auto& st = fakerows::state();
  for (const bool bFetchFirst : {false, true}) {
    SCOPED_TRACE(bFetchFirst ? "after a row" : "before any row");
    ASSERT_EQ(execDirect("sets 2,1"), SQL_SUCCESS);
    if (bFetchFirst) ASSERT_EQ(uniSQLFetch(h), SQL_SUCCESS);
    const int nClosed = st.rowsClosed;
    ASSERT_TRUE(hubwire::cancelRequest(0, findHandle(num(h))->m_uConnHandle).IsNil());
    for (int i = 0; i < 2000 && st.rowsClosed == nClosed; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_EQ(st.rowsClosed, nClosed + 1) << "the cancel closed the cursor";
    for (int k = 0; k < 2; ++k) {
      EXPECT_EQ(uniSQLFetch(h), SQL_ERROR);
      EXPECT_EQ(state(), "HY008") << diagRec(SQL_HANDLE_STMT, h, 1).sMessage;
      EXPECT_EQ(uniSQLMoreResults(h), SQL_ERROR);
      const Diag d = diagRec(SQL_HANDLE_STMT, h, 1);
      EXPECT_EQ(d.sState, "HY008");
      EXPECT_NE(d.sMessage.find("SQLMoreResults statement handle"), std::string::npos) << d.sMessage;
      EXPECT_NE(d.sMessage.find("Operation canceled"), std::string::npos) << d.sMessage;
      EXPECT_NE(d.sMessage.find("[Error 530]"), std::string::npos) << d.sMessage;
    }
  }
  // The statement goes on: the next request reads all its results.
  ASSERT_EQ(execDirect("sets 1,1"), SQL_SUCCESS);
  EXPECT_EQ(uniSQLFetch(h), SQL_SUCCESS);
  EXPECT_EQ(uniSQLMoreResults(h), SQL_SUCCESS);
  EXPECT_EQ(uniSQLFetch(h), SQL_SUCCESS);
  EXPECT_EQ(uniSQLFetch(h), SQL_NO_DATA);
  EXPECT_EQ(uniSQLMoreResults(h), SQL_NO_DATA);
}

// The same against the simulated server, with the request of the report:
// a cancel right after "SLEEP 0.01; SELECT 5" returns takes the SELECT's
// result, and SQLMoreResults answers HY008 instead of the end of results.
TEST(OdbcServerCancel, ACancelAsTheRequestReturnsLosesTheNextResultWithHY008) {
  simserver::SimServer srv;
  ASSERT_TRUE(srv.ok());
  LogEnv log{nullptr};
  SQLHANDLE henv = nullptr, hdbc = nullptr, h = nullptr;
  ASSERT_EQ(uniSQLAllocHandle(SQL_HANDLE_ENV, nullptr, &henv), SQL_SUCCESS);
  ASSERT_EQ(uniSQLAllocHandle(SQL_HANDLE_DBC, henv, &hdbc), SQL_SUCCESS);
  ASSERT_EQ(driverConnect(hdbc, simServerConnection(srv.tcpPort())), SQL_SUCCESS)
      << diagRec(SQL_HANDLE_DBC, hdbc, 1).sMessage;
  ASSERT_EQ(uniSQLAllocHandle(SQL_HANDLE_STMT, hdbc, &h), SQL_SUCCESS);
  auto exec = [&](const char* s) {
    return uniSQLExecDirect(SQL_C_CHAR, h, ApiText{reinterpret_cast<SQLCHAR*>(const_cast<char*>(s)), nullptr},
                            SQL_NTS);
  };
  ASSERT_EQ(exec("SLEEP 0.01; SELECT 5"), SQL_SUCCESS) << diagRec(SQL_HANDLE_STMT, h, 1).sMessage;
  const std::uint64_t uConn = findHandle(num(h))->m_uConnHandle;
  ASSERT_TRUE(hubwire::cancelRequest(0, uConn).IsNil());
  // The layer closes the cursor on a thread of its own; SQLMoreResults waits
  // for that close (the cursor's lock) or finds it done.
  SQLRETURN rc = SQL_SUCCESS;
  for (int i = 0; i < 200; ++i) {
    rc = uniSQLMoreResults(h);
    if (rc != SQL_SUCCESS) break;
    // Moved on before the close: the close takes the result now current.
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(rc, SQL_ERROR);
  const Diag d = diagRec(SQL_HANDLE_STMT, h, 1);
  EXPECT_EQ(d.sState, "HY008") << d.sMessage;
  EXPECT_NE(d.sMessage.find("canceled by another thread"), std::string::npos) << d.sMessage;
  // The session serves the next request.
  ASSERT_EQ(exec("SELECT 7"), SQL_SUCCESS) << diagRec(SQL_HANDLE_STMT, h, 1).sMessage;
  SQLINTEGER v = 0;
  ASSERT_EQ(uniSQLFetch(h), SQL_SUCCESS);
  ASSERT_EQ(uniSQLGetData(h, 1, SQL_C_SLONG, &v, 0, nullptr), SQL_SUCCESS);
  EXPECT_EQ(v, 7);
  EXPECT_EQ(uniSQLFreeHandle(SQL_HANDLE_STMT, h), SQL_SUCCESS);
  EXPECT_EQ(uniSQLDisconnect(hdbc), SQL_SUCCESS);
  uniSQLFreeHandle(SQL_HANDLE_DBC, hdbc);
  uniSQLFreeHandle(SQL_HANDLE_ENV, henv);
}

// SQLCancel swept over a request's duration against the simulated server,
// on TCP and TLS: a cancel that lands as the answer comes back (the answer
// and the Abort's own answer cross) never gives a later execution another
// request's result.
TEST(OdbcServerCancel, LateCancelsNeverShiftLaterResults) {
  simserver::SimServer srv;
  ASSERT_TRUE(srv.ok());
  LogEnv log{nullptr};
  for (const char* mode : {"DISABLE", "REQUIRE"}) {
    SCOPED_TRACE(mode);
    SQLHANDLE henv = nullptr, hdbc = nullptr, h = nullptr;
    ASSERT_EQ(uniSQLAllocHandle(SQL_HANDLE_ENV, nullptr, &henv), SQL_SUCCESS);
    ASSERT_EQ(uniSQLAllocHandle(SQL_HANDLE_DBC, henv, &hdbc), SQL_SUCCESS);
    ASSERT_EQ(driverConnect(hdbc, simServerConnection(srv.tcpPort(), srv.tlsPort(), mode)), SQL_SUCCESS)
        << diagRec(SQL_HANDLE_DBC, hdbc, 1).sMessage;
    ASSERT_EQ(uniSQLAllocHandle(SQL_HANDLE_STMT, hdbc, &h), SQL_SUCCESS);
    auto exec = [&](const std::string& s) {
      return uniSQLExecDirect(SQL_C_CHAR, h, ApiText{reinterpret_cast<SQLCHAR*>(const_cast<char*>(s.c_str())), nullptr},
                              SQL_NTS);
    };
    int nCancelled = 0;
    int nTrial = 0;
    std::vector<int> aDelayMicros;
    for (int us = 0; us < 24000; us += 4000) aDelayMicros.push_back(us);
    for (int us = 24000; us <= 44000; us += 500) aDelayMicros.push_back(us);
    for (int us : aDelayMicros) {
      ++nTrial;
      SQLRETURN rcSleep = SQL_SUCCESS;
      std::thread t([&] { rcSleep = exec("SLEEP 0.03"); });
      std::this_thread::sleep_for(std::chrono::microseconds(us));
      EXPECT_EQ(uniSQLCancel(h), SQL_SUCCESS);
      t.join();
      if (rcSleep == SQL_ERROR) ++nCancelled;
      const std::string sTag = "tag" + std::to_string(nTrial * 7 + 1000);
      ASSERT_EQ(exec("SELECT '" + sTag + "' AS s"), SQL_SUCCESS)
          << "cancel at " << us << " us: " << diagRec(SQL_HANDLE_STMT, h, 1).sMessage;
      ASSERT_EQ(uniSQLFetch(h), SQL_SUCCESS) << "cancel at " << us << " us";
      char ac[64] = {};
      SQLLEN ind = 0;
      ASSERT_EQ(uniSQLGetData(h, 1, SQL_C_CHAR, ac, sizeof ac, &ind), SQL_SUCCESS);
      ASSERT_EQ(std::string(ac), sTag) << "cancel at " << us << " us: another request's result";
      EXPECT_EQ(uniSQLFetch(h), SQL_NO_DATA);
    }
    EXPECT_GT(nCancelled, 0) << "no cancel reached a running request";
    EXPECT_EQ(uniSQLFreeHandle(SQL_HANDLE_STMT, h), SQL_SUCCESS);
    EXPECT_EQ(uniSQLDisconnect(hdbc), SQL_SUCCESS);
    uniSQLFreeHandle(SQL_HANDLE_DBC, hdbc);
    uniSQLFreeHandle(SQL_HANDLE_ENV, henv);
  }
}

}  // namespace

namespace {

// The rows-fetched count and row status of each fetch call, through the
// statement attributes and the implementation row descriptor's fields (both
// roads: typed rows read fused, native ones the general way); SQLExtendedFetch
// writes its own arguments instead. Sentinels stay where nothing is written.
TEST_F(OdbcExecFetch, FetchesWriteTheRowsFetchedAndTheRowStatus) {
  SQLULEN uFetched = 77;
  SQLUSMALLINT nStatus = 77;
  ASSERT_EQ(uniSQLSetStmtAttr(SQL_C_CHAR, h, 26 /* SQL_ATTR_ROWS_FETCHED_PTR */, &uFetched, 0), SQL_SUCCESS);
  ASSERT_EQ(uniSQLSetStmtAttr(SQL_C_CHAR, h, 25 /* SQL_ATTR_ROW_STATUS_PTR */, &nStatus, 0), SQL_SUCCESS);
  SQLPOINTER p = nullptr;
  EXPECT_EQ(uniSQLGetStmtAttr(SQL_C_CHAR, h, 26, &p, 0, nullptr), SQL_SUCCESS);
  EXPECT_EQ(p, &uFetched);
  EXPECT_EQ(uniSQLGetStmtAttr(SQL_C_CHAR, h, 25, &p, 0, nullptr), SQL_SUCCESS);
  EXPECT_EQ(p, &nStatus);
  for (const char* sRows : {"rows 3", "native 3"}) {
    SCOPED_TRACE(sRows);
    char name[3] = {0};
    SQLLEN ind = 0;
    ASSERT_EQ(execDirect(sRows), SQL_SUCCESS);
    ASSERT_EQ(uniSQLBindCol(h, 2, SQL_C_CHAR, name, sizeof name, &ind), SQL_SUCCESS);
    uFetched = nStatus = 77;
    EXPECT_EQ(uniSQLFetch(h), SQL_SUCCESS);
    EXPECT_EQ(uFetched, 1u);
    EXPECT_EQ(nStatus, 0);  // SQL_ROW_SUCCESS
    // "n2" does not fit into 2 bytes.
    ASSERT_EQ(uniSQLBindCol(h, 2, SQL_C_CHAR, name, 2, &ind), SQL_SUCCESS);
    uFetched = nStatus = 77;
    EXPECT_EQ(uniSQLFetchScroll(h, SQL_FETCH_NEXT, 0), SQL_SUCCESS_WITH_INFO);
    EXPECT_EQ(uFetched, 1u);
    EXPECT_EQ(nStatus, 6);  // SQL_ROW_SUCCESS_WITH_INFO
    // A bound column beyond the row: the row came, in error.
    ASSERT_EQ(uniSQLBindCol(h, 5, SQL_C_CHAR, name, sizeof name, &ind), SQL_SUCCESS);
    uFetched = nStatus = 77;
    EXPECT_EQ(uniSQLFetch(h), SQL_ERROR);
    EXPECT_EQ(uFetched, 1u);
    EXPECT_EQ(nStatus, 5);  // SQL_ROW_ERROR
    ASSERT_EQ(uniSQLFreeStmt(h, SQL_UNBIND), SQL_SUCCESS);
    // A call that reaches no row leaves them alone.
    uFetched = nStatus = 77;
    EXPECT_EQ(uniSQLFetchScroll(h, SQL_FETCH_PRIOR, 0), SQL_ERROR);
    EXPECT_EQ(uFetched, 77u);
    EXPECT_EQ(nStatus, 77);
    for (int i = 0; i < 2; ++i) {  // the end, and after it
      uFetched = nStatus = 77;
      EXPECT_EQ(uniSQLFetch(h), SQL_NO_DATA);
      EXPECT_EQ(uFetched, 0u);
      EXPECT_EQ(nStatus, 3);  // SQL_ROW_NOROW
    }
  }
  // SQLExtendedFetch: its arguments, not the descriptor's fields.
  ASSERT_EQ(execDirect("rows 1"), SQL_SUCCESS);
  SQLULEN uCount = 77;
  SQLUSMALLINT nRowStatus = 77;
  uFetched = nStatus = 77;
  EXPECT_EQ(uniSQLExtendedFetch(h, SQL_FETCH_NEXT, 0, &uCount, &nRowStatus), SQL_SUCCESS);
  EXPECT_EQ(uCount, 1u);
  EXPECT_EQ(nRowStatus, 0);
  EXPECT_EQ(uniSQLExtendedFetch(h, SQL_FETCH_NEXT, 0, &uCount, &nRowStatus), SQL_NO_DATA);
  EXPECT_EQ(uCount, 0u);
  EXPECT_EQ(nRowStatus, 3);
  EXPECT_EQ(uFetched, 77u);
  EXPECT_EQ(nStatus, 77);

  // The same fields set on the implementation row descriptor; none stops
  // the writing.
  SQLHANDLE ird = nullptr;
  ASSERT_EQ(uniSQLGetStmtAttr(SQL_C_CHAR, h, SQL_ATTR_IMP_ROW_DESC, &ird, 0, nullptr), SQL_SUCCESS);
  SQLULEN uOther = 77;
  ASSERT_EQ(uniSQLSetDescField(SQL_C_CHAR, ird, 0, 34 /* SQL_DESC_ROWS_PROCESSED_PTR */, &uOther, 0), SQL_SUCCESS);
  ASSERT_EQ(uniSQLSetStmtAttr(SQL_C_CHAR, h, 25, nullptr, 0), SQL_SUCCESS);
  EXPECT_EQ(uniSQLGetStmtAttr(SQL_C_CHAR, h, 26, &p, 0, nullptr), SQL_SUCCESS);
  EXPECT_EQ(p, &uOther);
  ASSERT_EQ(execDirect("rows 1"), SQL_SUCCESS);
  nStatus = 77;
  EXPECT_EQ(uniSQLFetch(h), SQL_SUCCESS);
  EXPECT_EQ(uOther, 1u);
  EXPECT_EQ(nStatus, 77);
}

// A column bound with a length/indicator buffer and no data buffer stays
// bound: each fetch writes the value's length there (both roads).
TEST_F(OdbcExecFetch, AColumnBoundWithOnlyAnIndicatorGetsItsLength) {
  for (const char* sRows : {"rows 12", "native 12"}) {
    SCOPED_TRACE(sRows);
    ASSERT_EQ(execDirect(sRows), SQL_SUCCESS);
    SQLLEN indName = 77, indId = 77;
    ASSERT_EQ(uniSQLBindCol(h, 2, SQL_C_CHAR, nullptr, 8, &indName), SQL_SUCCESS);
    ASSERT_EQ(uniSQLBindCol(h, 1, SQL_C_SLONG, nullptr, 0, &indId), SQL_SUCCESS);
    for (int i = 1; i <= 10; ++i) ASSERT_NE(uniSQLFetch(h), SQL_ERROR);
    EXPECT_EQ(indName, 3);  // "n10"
    EXPECT_EQ(indId, 4);
    ASSERT_EQ(uniSQLFreeStmt(h, SQL_UNBIND), SQL_SUCCESS);
  }
}

// The count of parameter sets processed and the set's status, on success
// and on failure; a parameter operation array, which execution would have
// to honour, is refused.
TEST_F(OdbcExecFetch, ExecutionWritesTheParameterSetsProcessedAndTheirStatus) {
  SQLULEN uProcessed = 77;
  SQLUSMALLINT nStatus = 77;
  ASSERT_EQ(uniSQLSetStmtAttr(SQL_C_CHAR, h, 21 /* SQL_ATTR_PARAMS_PROCESSED_PTR */, &uProcessed, 0), SQL_SUCCESS);
  ASSERT_EQ(uniSQLSetStmtAttr(SQL_C_CHAR, h, 20 /* SQL_ATTR_PARAM_STATUS_PTR */, &nStatus, 0), SQL_SUCCESS);
  SQLPOINTER p = nullptr;
  EXPECT_EQ(uniSQLGetStmtAttr(SQL_C_CHAR, h, 21, &p, 0, nullptr), SQL_SUCCESS);
  EXPECT_EQ(p, &uProcessed);
  SQLINTEGER v = 5;
  SQLLEN ind = 0;
  ASSERT_EQ(uniSQLBindParameter(h, 1, SQL_PARAM_INPUT, SQL_C_SLONG, SQL_INTEGER, 0, 0, &v, 0, &ind), SQL_SUCCESS);
  EXPECT_EQ(execDirect("echo"), SQL_SUCCESS);
  EXPECT_EQ(uProcessed, 1u);
  EXPECT_EQ(nStatus, 0);  // SQL_PARAM_SUCCESS
  uProcessed = nStatus = 77;
  EXPECT_EQ(execDirect("fail"), SQL_ERROR);
  EXPECT_EQ(uProcessed, 1u);
  EXPECT_EQ(nStatus, 5);  // SQL_PARAM_ERROR
  // A value that cannot be read: the set is in error too.
  ASSERT_EQ(uniSQLBindParameter(h, 1, SQL_PARAM_INPUT, SQL_C_SLONG, SQL_INTEGER, 0, 0, nullptr, 0, &ind), SQL_SUCCESS);
  uProcessed = nStatus = 77;
  ASSERT_EQ(prepare("echo"), SQL_SUCCESS);
  EXPECT_EQ(uniSQLExecute(h), SQL_ERROR);
  EXPECT_EQ(uProcessed, 1u);
  EXPECT_EQ(nStatus, 5);
  SQLUSMALLINT aOperation[1] = {1};  // SQL_PARAM_IGNORE
  EXPECT_EQ(uniSQLSetStmtAttr(SQL_C_CHAR, h, 19 /* SQL_ATTR_PARAM_OPERATION_PTR */, aOperation, 0), SQL_ERROR);
  EXPECT_EQ(state(), "HYC00");
  EXPECT_EQ(uniSQLSetStmtAttr(SQL_C_CHAR, h, 19, nullptr, 0), SQL_SUCCESS);
  SQLHANDLE apd = nullptr;
  ASSERT_EQ(uniSQLGetStmtAttr(SQL_C_CHAR, h, SQL_ATTR_APP_PARAM_DESC, &apd, 0, nullptr), SQL_SUCCESS);
  EXPECT_EQ(uniSQLSetDescField(SQL_C_CHAR, apd, 0, 21 /* SQL_DESC_ARRAY_STATUS_PTR */, aOperation, 0), SQL_ERROR);
  EXPECT_EQ(diagRec(SQL_HANDLE_DESC, apd, 1).sState, "HYC00");
}

// No call finds a current row that is not there: after SQLMoreResults, and
// on a new result before its first fetch, SQLGetData and SQLSetPos answer
// 24000 instead of reading the row before.
TEST_F(OdbcExecFetch, NoCurrentRowAfterMoreResultsOrANewResult) {
  SQLINTEGER n = 0;
  SQLLEN ind = 0;
  ASSERT_EQ(execDirect("sets 2,2"), SQL_SUCCESS);
  ASSERT_EQ(uniSQLFetch(h), SQL_SUCCESS);
  ASSERT_EQ(uniSQLGetData(h, 1, SQL_C_SLONG, &n, 0, &ind), SQL_SUCCESS);
  ASSERT_EQ(uniSQLMoreResults(h), SQL_SUCCESS);
  n = 77;
  EXPECT_EQ(uniSQLGetData(h, 1, SQL_C_SLONG, &n, 0, &ind), SQL_ERROR);
  EXPECT_EQ(state(), "24000");
  EXPECT_EQ(n, 77);
  EXPECT_EQ(uniSQLSetPos(h, 1, 0 /* SQL_POSITION */, 0), SQL_ERROR);
  EXPECT_EQ(state(), "24000");
  EXPECT_EQ(uniSQLFetch(h), SQL_SUCCESS);
  EXPECT_EQ(uniSQLGetData(h, 1, SQL_C_SLONG, &n, 0, &ind), SQL_SUCCESS);
  EXPECT_EQ(n, 1);
  for (const char* sNext : {"rows 2", "native 2"}) {
    ASSERT_EQ(execDirect(sNext), SQL_SUCCESS);
    n = 77;
    EXPECT_EQ(uniSQLGetData(h, 1, SQL_C_SLONG, &n, 0, &ind), SQL_ERROR) << sNext;
    EXPECT_EQ(state(), "24000");
    EXPECT_EQ(n, 77);
    ASSERT_EQ(uniSQLFetch(h), SQL_SUCCESS);
  }
}

}  // namespace
