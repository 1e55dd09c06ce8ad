// The two fetch roads give the same application buffers: rows of every
// server type of the simulated server, NULLs included, read through bound
// columns and through SQLGetData (in pieces) into every C type, once with
// the fused fetch (records written straight into the statement's row bytes)
// and once through the row cursor's values. Bytes, indicators, return codes
// and diagnostics (truncation, out of range, bad dates, unsupported
// conversions) must agree call by call.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "hubwire/common/Handles.h"
#include "hubwire/odbc/fetch/OdbcColumnValues.h"
#include "hubwire/odbc/OdbcTestSupport.h"
#include "quelmarksql/SimServer.h"

namespace {

using namespace odbctest;

struct PieceCall {
  SQLSMALLINT nC;
  SQLLEN nBuffer;
};

class OdbcFetchRoads : public ::testing::Test {
 protected:
  void expectPiecesAlikeOnBothRoads(const std::string& sSelect, std::span<const std::array<PieceCall, 2>> sequences);
  simserver::SimServer srv;
  LogEnv log{nullptr};
  SQLHANDLE henv = nullptr, hdbc = nullptr, hstmt = nullptr;

  void SetUp() override {
    ASSERT_TRUE(srv.ok());
    ASSERT_EQ(uniSQLAllocHandle(SQL_HANDLE_ENV, nullptr, &henv), SQL_SUCCESS);
    ASSERT_EQ(uniSQLAllocHandle(SQL_HANDLE_DBC, henv, &hdbc), SQL_SUCCESS);
    const SQLRETURN n = driverConnect(hdbc, simServerConnection(srv.tcpPort()));
    ASSERT_TRUE(n == SQL_SUCCESS || n == SQL_SUCCESS_WITH_INFO);
    ASSERT_EQ(uniSQLAllocHandle(SQL_HANDLE_STMT, hdbc, &hstmt), SQL_SUCCESS);
  }
  void TearDown() override {
    hubwire::odbc::setFusedRowRoad(true);
    if (hstmt) uniSQLFreeHandle(SQL_HANDLE_STMT, hstmt);
    if (hdbc) {
      uniSQLDisconnect(hdbc);
      uniSQLFreeHandle(SQL_HANDLE_DBC, hdbc);
    }
    if (henv) uniSQLFreeHandle(SQL_HANDLE_ENV, henv);
  }
  SQLRETURN exec(const std::string& sql) {
    return uniSQLExecDirect(SQL_C_CHAR, hstmt,
                            ApiText{reinterpret_cast<SQLCHAR*>(const_cast<char*>(sql.c_str())), nullptr}, SQL_NTS);
  }
  // Every diagnostic of the statement, its rows handle's number left out
  // (each road reads a result of its own).
  std::string diagnostics() {
    std::string s;
    for (SQLSMALLINT k = 1;; ++k) {
      Diag d = diagRec(SQL_HANDLE_STMT, hstmt, k);
      if (d.nRet != SQL_SUCCESS && d.nRet != SQL_SUCCESS_WITH_INFO) break;
      if (const std::size_t at = d.sMessage.find("rows handle "); at != std::string::npos) {
        std::size_t e = at + 12;
        while (e < d.sMessage.size() && std::isdigit(static_cast<unsigned char>(d.sMessage[e]))) ++e;
        d.sMessage.replace(at, e - at, "rows handle N");
      }
      // Without the stack lines (the test's own lines differ by road).
      std::string sText;
      for (std::size_t at = 0; at < d.sMessage.size();) {
        std::size_t e = d.sMessage.find('\n', at);
        if (e == std::string::npos) e = d.sMessage.size();
        const std::string_view sLine(d.sMessage.data() + at, e - at);
        if (sLine.find_first_not_of(" \t") == std::string_view::npos ||
            sLine.substr(sLine.find_first_not_of(" \t")).substr(0, 3) != "at ")
          sText.append(sLine).push_back('\n');
        at = e + 1;
      }
      s += d.sState + " " + std::to_string(d.nNative) + " " + sText;
    }
    return s;
  }
};

// Every call's return code, indicator, buffer and diagnostics, as one text.
struct Trace {
  std::string s;
  void add(SQLRETURN nRet, SQLLEN nInd, const std::vector<std::uint8_t>& aby, const std::string& sDiag) {
    s += "rc=" + std::to_string(nRet) + " ind=" + std::to_string(nInd) + " buf=";
    static constexpr char HEX[] = "0123456789abcdef";
    for (std::uint8_t b : aby) s += HEX[b >> 4], s += HEX[b & 15];
    s += "\n" + sDiag;
  }
};

const char* const COLUMNS[] = {"bi", "si", "i", "b", "f", "d", "dl", "n", "dt", "tm", "ts", "c", "v", "vb", "by"};

TEST_F(OdbcFetchRoads, FusedAndGeneralRoadsWriteTheSameBuffers) {
  ASSERT_EQ(exec("CREATE TABLE ft (k INTEGER, bi BYTEINT, si SMALLINT, i INTEGER, b BIGINT, f FLOAT, "
                 "d DECIMAL(18,4), dl DECIMAL(38,2), n NUMBER(20,3), dt DATE, tm TIME(6), ts TIMESTAMP(6), "
                 "c CHAR(5), v VARCHAR(40), vb VARBYTE(10), by BYTE(3))"),
            SQL_SUCCESS);
  const char* const ROWS[] = {
      "1, 5, 300, 70000, 5000000000, 0.5, 12.5, 123456789012.25, 3.125, '2024-02-29', "
      "'13:05:09.123456', '2024-02-29 13:05:09.123456', 'ab', '2024-02-30', X'01AB', X'000102'",
      "2, -128, -32768, -2147483648, -9223372036854775808, -1e300, -9999999.9999, -0.01, -12345.678, "
      "'0001-01-01', '23:59:59', '9999-12-31 23:59:59', '12345', '  42  ', X'', X'FFFFFF'",
      "3, 127, 255, 65535, 4294967296, 1e-7, 0, 99.99, 0, '1999-12-31', '00:00:00', '1970-01-01 00:00:00', '1', "
      "'-12 03:04:05.5', X'00', X'7F0000'",
      "4, 1, 1, 1, 1, 1, 1, 1, 1, '2024-01-01', '12:00:00', '2024-01-01 12:00:00', 'x', "
      "'2024-02-29 13:05:09.123456 and a longer text', X'0102030405060708090A', X'010203'",
      "5, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL",
      // Texts near the plain forms of dates, times and timestamps (read by
      // the fetch's shortcut or left to the parsers), texts that just fit
      // the short buffer and the empty text.
      "6, 0, 0, 0, 0, 0, 0, 0, 0, '2000-02-29', '00:00:00.000001', '1900-01-01 00:00:00.000001', 'ab', "
      "'1900-02-29 00:00:00', X'', X'000000'",
      "7, 0, 0, 0, 0, 0, 0, 0, 0, '2000-01-01', '00:00:00', '2000-01-01 00:00:00', '', '2024-13-01 10:00:00', X'', "
      "X'000000'",
      "8, 0, 0, 0, 0, 0, 0, 0, 0, '2000-01-01', '00:00:00', '2000-01-01 00:00:00', 'é', '2024-01-01 24:00:00', X'', "
      "X'000000'",
      "9, 0, 0, 0, 0, 0, 0, 0, 0, '2000-01-01', '00:00:00', '2000-01-01 00:00:00', 'a', "
      "'2024-01-01 10:00:00.1234567891', X'', X'000000'",
      "10, 0, 0, 0, 0, 0, 0, 0, 0, '2000-01-01', '00:00:00', '2000-01-01 00:00:00', 'a', '2024-01-01 10:00:00.', "
      "X'', X'000000'",
      "11, 0, 0, 0, 0, 0, 0, 0, 0, '2000-01-01', '00:00:00', '2000-01-01 00:00:00', 'a', '12:34:56', X'', X'000000'",
      "12, 0, 0, 0, 0, 0, 0, 0, 0, '2000-01-01', '00:00:00', '2000-01-01 00:00:00', 'a', ' 2024-01-01 10:00:00.5 ', "
      "X'', X'000000'",
      "13, 0, 0, 0, 0, 0, 0, 0, 0, '2000-01-01', '00:00:00', '2000-01-01 00:00:00', 'a', '2024-01-01T10:00:00', "
      "X'', X'000000'",
      "14, 0, 0, 0, 0, 0, 0, 0, 0, '2000-01-01', '00:00:00', '2000-01-01 00:00:00', 'a', '2024-01-01 10:00:00.5', "
      "X'', X'000000'",
      "15, 0, 0, 0, 0, 0, 0, 0, 0, '2000-01-01', '00:00:00', '2000-01-01 00:00:00', 'a', 'ab', X'', X'000000'",
  };
  for (const char* sRow : ROWS) ASSERT_EQ(exec(std::string("INSERT INTO ft VALUES (") + sRow + ")"), SQL_SUCCESS) << sRow;
  const SQLSMALLINT TYPES[] = {SQL_C_CHAR, SQL_C_WCHAR, SQL_C_BINARY, SQL_C_BIT, SQL_C_STINYINT, SQL_C_UTINYINT,
                               SQL_C_SSHORT, SQL_C_USHORT, SQL_C_SLONG, SQL_C_ULONG, SQL_C_SBIGINT, SQL_C_UBIGINT,
                               SQL_C_FLOAT, SQL_C_DOUBLE, SQL_C_NUMERIC, SQL_C_TYPE_DATE, SQL_C_TYPE_TIME,
                               SQL_C_TYPE_TIMESTAMP, SQL_C_INTERVAL_DAY_TO_SECOND, SQL_C_GUID, SQL_C_DEFAULT};
  const std::string sSelect = "SELECT bi, si, i, b, f, d, dl, n, dt, tm, ts, c, v, vb, by FROM ft ORDER BY k";
  const SQLUSMALLINT nColumns = static_cast<SQLUSMALLINT>(std::size(COLUMNS));

  // SQLGetData: every column of every row, in pieces until SQL_NO_DATA.
  auto getData = [&](SQLSMALLINT nC, SQLLEN nBuffer) {
    Trace t;
    EXPECT_EQ(exec(sSelect), SQL_SUCCESS) << diagnostics();
    for (SQLRETURN rc; (rc = uniSQLFetch(hstmt)) != SQL_NO_DATA;) {
      EXPECT_EQ(rc, SQL_SUCCESS);
      if (rc != SQL_SUCCESS) break;
      for (SQLUSMALLINT col = 1; col <= nColumns; ++col) {
        for (int nPiece = 0; nPiece < 40; ++nPiece) {
          std::vector<std::uint8_t> aby(64, 0xee);
          SQLLEN nInd = -7;
          const SQLRETURN n = uniSQLGetData(hstmt, col, nC, aby.data(), nBuffer, &nInd);
          t.add(n, nInd, aby, n == SQL_SUCCESS ? std::string() : diagnostics());
          if (n != SQL_SUCCESS_WITH_INFO) break;
        }
        // Once more after the whole value went out (SQL_NO_DATA for texts
        // and bytes, the value again for the others).
        std::vector<std::uint8_t> aby(64, 0xee);
        SQLLEN nInd = -7;
        const SQLRETURN n = uniSQLGetData(hstmt, col, nC, aby.data(), nBuffer, &nInd);
        t.add(n, nInd, aby, n == SQL_SUCCESS ? std::string() : diagnostics());
      }
    }
    return t.s;
  };
  // Bound columns: one column bound at a time, every row fetched.
  auto bound = [&](SQLSMALLINT nC, SQLLEN nBuffer) {
    Trace t;
    for (SQLUSMALLINT col = 1; col <= nColumns; ++col) {
      EXPECT_EQ(exec(sSelect), SQL_SUCCESS) << diagnostics();
      std::vector<std::uint8_t> aby(64, 0xee);
      SQLLEN nInd = -7;
      EXPECT_EQ(uniSQLBindCol(hstmt, col, nC, aby.data(), nBuffer, &nInd), SQL_SUCCESS);
      for (int nRow = 0; nRow < 20; ++nRow) {
        const SQLRETURN n = uniSQLFetch(hstmt);
        t.add(n, nInd, aby, n == SQL_SUCCESS || n == SQL_NO_DATA ? std::string() : diagnostics());
        if (n == SQL_NO_DATA) break;
        std::fill(aby.begin(), aby.end(), 0xee);
        nInd = -7;
      }
      EXPECT_EQ(uniSQLBindCol(hstmt, col, nC, nullptr, nBuffer, nullptr), SQL_SUCCESS);
    }
    return t.s;
  };

  // Every column bound at once, column j to TYPES[(nFirst + j) % n] (a
  // row's plain writes and conversions mixed, a failing column in the
  // middle of the row), or all to TYPES[nFirst]; every row fetched.
  const std::size_t nTypes = std::size(TYPES);
  auto boundAll = [&](std::size_t nFirst, bool bMixed, SQLLEN nBuffer) {
    Trace t;
    EXPECT_EQ(exec(sSelect), SQL_SUCCESS) << diagnostics();
    std::vector<std::vector<std::uint8_t>> aaby(nColumns, std::vector<std::uint8_t>(64, 0xee));
    std::vector<SQLLEN> anInd(nColumns, -7);
    for (SQLUSMALLINT col = 1; col <= nColumns; ++col)
      EXPECT_EQ(uniSQLBindCol(hstmt, col, TYPES[(nFirst + (bMixed ? col : 0)) % nTypes], aaby[col - 1].data(),
                              nBuffer, &anInd[col - 1]),
                SQL_SUCCESS);
    for (int nRow = 0; nRow < 20; ++nRow) {
      const SQLRETURN n = uniSQLFetch(hstmt);
      const std::string sDiag = n == SQL_SUCCESS || n == SQL_NO_DATA ? std::string() : diagnostics();
      for (SQLUSMALLINT col = 1; col <= nColumns; ++col) {
        t.add(n, anInd[col - 1], aaby[col - 1], col == 1 ? sDiag : std::string());
        std::fill(aaby[col - 1].begin(), aaby[col - 1].end(), 0xee);
        anInd[col - 1] = -7;
      }
      if (n == SQL_NO_DATA) break;
    }
    EXPECT_EQ(uniSQLFreeStmt(hstmt, SQL_UNBIND), SQL_SUCCESS);
    return t.s;
  };

  std::size_t nCompared = 0;
  std::string sAll;
  for (std::size_t nType = 0; nType < nTypes; ++nType) {
    const SQLSMALLINT nC = TYPES[nType];
    for (SQLLEN nBuffer : {SQLLEN{64}, SQLLEN{3}}) {
      for (int nMode = 0; nMode < 4; ++nMode) {
        const char* const MODES[] = {" SQLGetData", " bound", " all bound", " all bound, mixed types"};
        auto run = [&] {
          return nMode == 0 ? getData(nC, nBuffer) : nMode == 1 ? bound(nC, nBuffer) : boundAll(nType, nMode == 3, nBuffer);
        };
        hubwire::odbc::setFusedRowRoad(true);
        const std::string sFused = run();
        hubwire::odbc::setFusedRowRoad(false);
        const std::string sGeneral = run();
        ASSERT_EQ(sFused, sGeneral) << "C type " << nC << " buffer " << nBuffer << MODES[nMode];
        ++nCompared;
        sAll += sFused;
      }
    }
  }
  EXPECT_EQ(nCompared, std::size(TYPES) * 8);
  // The table reaches NULLs, truncation (01004), values out of range and
  // bad dates (22007 with the cause), conversions that are not supported
  // (22018) and the end of a value read in pieces.
  for (const char* sWant : {"ind=-1 ", "\n01004 ", "\n22007 ", "is out of range for", "\n22018 ", "rc=100 "})
    EXPECT_NE(sAll.find(sWant), std::string::npos) << sWant;
}

// Texts read by SQLGetData in pieces of both text forms in turn, buffers
// that cut a character of 4 UTF-8 bytes and 2 UTF-16 units and buffers that
// hold the rest: both roads answer alike, and each read ends with
// SQL_NO_DATA within as many calls as the text has bytes and units.
// Column 1 of sSelect's rows read with SQLGetData in pieces of two forms in
// turn (each sequence: a C type and a buffer length, then another), on each
// road: both reads end in SQL_NO_DATA, unless a piece is refused, and agree
// call by call.
void OdbcFetchRoads::expectPiecesAlikeOnBothRoads(const std::string& sSelect,
                                                  std::span<const std::array<PieceCall, 2>> sequences) {
  OdbcFetchRoads& t = *this;
  auto read = [&](const PieceCall* seq) {
    Trace tr;
    EXPECT_EQ(t.exec(sSelect), SQL_SUCCESS) << t.diagnostics();
    for (SQLRETURN rc; (rc = uniSQLFetch(t.hstmt)) != SQL_NO_DATA;) {
      EXPECT_EQ(rc, SQL_SUCCESS);
      if (rc != SQL_SUCCESS) break;
      SQLRETURN n = SQL_SUCCESS;
      for (int nCall = 0; nCall < 22 && n != SQL_NO_DATA && n != SQL_ERROR; ++nCall) {
        std::vector<std::uint8_t> aby(64, 0xee);
        SQLLEN nInd = -7;
        n = uniSQLGetData(t.hstmt, 1, seq[nCall % 2].nC, aby.data(), seq[nCall % 2].nBuffer, &nInd);
        tr.add(n, nInd, aby, n == SQL_SUCCESS || n == SQL_NO_DATA ? std::string() : t.diagnostics());
      }
      EXPECT_TRUE(n == SQL_NO_DATA || n == SQL_ERROR) << sSelect << ": C type " << seq[0].nC << " into " << seq[0].nBuffer
                                << ", then C type " << seq[1].nC << " into " << seq[1].nBuffer << ":\n" << tr.s;
    }
    return tr.s;
  };
  for (const std::array<PieceCall, 2>& seq : sequences) {
    hubwire::odbc::setFusedRowRoad(true);
    const std::string sFused = read(seq.data());
    hubwire::odbc::setFusedRowRoad(false);
    EXPECT_EQ(sFused, read(seq.data())) << sSelect << ": C type " << seq[0].nC << " into " << seq[0].nBuffer
                                        << ", then C type " << seq[1].nC << " into " << seq[1].nBuffer;
  }
}

TEST_F(OdbcFetchRoads, TextPiecesOfBothFormsInTurnReadAlikeOnBothRoads) {
  ASSERT_EQ(exec("CREATE TABLE tp (k INTEGER, v VARCHAR(10))"), SQL_SUCCESS);
  for (const char* sRow : {"1, '\xF0\x9F\x98\x80" "a\xF0\x9F\x98\x80'", "2, 'ab\xF0\x9F\x98\x80" "c'",
                           "3, '\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80'", "4, ''"})
    ASSERT_EQ(exec(std::string("INSERT INTO tp VALUES (") + sRow + ")"), SQL_SUCCESS) << sRow;
  static constexpr std::array<PieceCall, 2> SEQUENCES[] = {
      {{{SQL_C_CHAR, 3}, {SQL_C_WCHAR, 4}}},  {{{SQL_C_WCHAR, 4}, {SQL_C_CHAR, 3}}},
      {{{SQL_C_CHAR, 2}, {SQL_C_WCHAR, 4}}},  {{{SQL_C_WCHAR, 4}, {SQL_C_CHAR, 64}}},
      {{{SQL_C_CHAR, 3}, {SQL_C_WCHAR, 64}}}, {{{SQL_C_WCHAR, 5}, {SQL_C_CHAR, 1}}}};
  expectPiecesAlikeOnBothRoads("SELECT v FROM tp ORDER BY k", SEQUENCES);
}

// SQL_C_BINARY pieces among text pieces: of a text, a number or a date the
// bytes of SQL_C_CHAR's pieces, of a byte string the bytes whose digits the
// text forms read; every read ends, alike on both roads.
TEST_F(OdbcFetchRoads, BinaryAndTextPiecesInTurnReadAlikeOnBothRoads) {
  ASSERT_EQ(exec("CREATE TABLE bp (k INTEGER, v VARCHAR(10), b VARBYTE(10), d DECIMAL(10,3), dt DATE)"), SQL_SUCCESS);
  for (const char* sRow : {"1, 'a\xE2\x82\xAC" "b\xF0\x9F\x98\x80', X'01ff0010ab', 12345.678, '2024-02-29'",
                           "2, '', X'', -0.5, '0001-01-01'"})
    ASSERT_EQ(exec(std::string("INSERT INTO bp VALUES (") + sRow + ")"), SQL_SUCCESS) << sRow;
  static constexpr std::array<PieceCall, 2> SEQUENCES[] = {
      {{{SQL_C_CHAR, 3}, {SQL_C_BINARY, 2}}},  {{{SQL_C_BINARY, 2}, {SQL_C_CHAR, 3}}},
      {{{SQL_C_WCHAR, 4}, {SQL_C_BINARY, 3}}}, {{{SQL_C_BINARY, 1}, {SQL_C_WCHAR, 6}}},
      {{{SQL_C_CHAR, 8}, {SQL_C_BINARY, 64}}}, {{{SQL_C_BINARY, 64}, {SQL_C_WCHAR, 2}}},
      {{{SQL_C_DEFAULT, 3}, {SQL_C_WCHAR, 4}}}};
  for (const char* sColumn : {"v", "b", "d", "dt"})
    expectPiecesAlikeOnBothRoads(std::string("SELECT ") + sColumn + " FROM bp ORDER BY k", SEQUENCES);
}

// A request of several results, each of its own columns: the fused fetch
// follows SQLMoreResults from one result's columns to the next as the
// general road does.
TEST_F(OdbcFetchRoads, EachResultOfARequestReadsAlikeOnBothRoads) {
  ASSERT_EQ(exec("CREATE TABLE mr (k INTEGER, d DECIMAL(10,2), ts TIMESTAMP(6), v VARCHAR(20))"), SQL_SUCCESS);
  ASSERT_EQ(exec("INSERT INTO mr VALUES (1, 2.5, '2024-02-29 13:05:09.5', 'one')"), SQL_SUCCESS);
  ASSERT_EQ(exec("INSERT INTO mr VALUES (2, NULL, NULL, 'two')"), SQL_SUCCESS);
  auto read = [&] {
    Trace t;
    EXPECT_EQ(exec("SELECT k, v FROM mr ORDER BY k; SELECT ts, d FROM mr ORDER BY k; SELECT v FROM mr WHERE k = 2"),
              SQL_SUCCESS)
        << diagnostics();
    for (int nResult = 0; nResult < 5; ++nResult) {
      SQLSMALLINT nCols = 0;
      EXPECT_EQ(uniSQLNumResultCols(hstmt, &nCols), SQL_SUCCESS);
      for (SQLRETURN rc; (rc = uniSQLFetch(hstmt)) == SQL_SUCCESS;) {
        for (SQLUSMALLINT col = 1; col <= static_cast<SQLUSMALLINT>(nCols); ++col) {
          std::vector<std::uint8_t> aby(48, 0xee);
          SQLLEN nInd = -7;
          const SQLRETURN n = uniSQLGetData(hstmt, col, SQL_C_CHAR, aby.data(), 48, &nInd);
          t.add(n, nInd, aby, n == SQL_SUCCESS ? std::string() : diagnostics());
        }
      }
      const SQLRETURN nMore = uniSQLMoreResults(hstmt);
      t.s += "more=" + std::to_string(nMore) + "\n";
      if (nMore != SQL_SUCCESS) break;
    }
    return t.s;
  };
  const std::string sFused = read();
  hubwire::odbc::setFusedRowRoad(false);
  const std::string sGeneral = read();
  EXPECT_EQ(sFused, sGeneral);
  // Three results, the last of one row and one column.
  EXPECT_EQ(std::count(sFused.begin(), sFused.end(), 'm'), 3) << sFused;
  EXPECT_NE(sFused.find("rc=0 ind=3 buf=74776f00"), std::string::npos) << sFused;
}

}  // namespace

namespace {

// The per-row calls after their result or its connection went away, once
// earlier calls of the same result went through: each answers what the
// full lookup answers (285 without a result, 284 for one that ended, 287
// once the connection is closed).
TEST_F(OdbcFetchRoads, PerRowCallsNoticeWhenTheResultOrItsConnectionIsGone) {
  ASSERT_EQ(exec("CREATE TABLE gone (k INTEGER)"), SQL_SUCCESS);
  for (int k = 1; k <= 3; ++k) ASSERT_EQ(exec("INSERT INTO gone VALUES (" + std::to_string(k) + ")"), SQL_SUCCESS);
  SQLINTEGER n = 0;
  SQLLEN nInd = 0;
  auto native = [&] { return diagRec(SQL_HANDLE_STMT, hstmt, 1).nNative; };
  auto readRow = [&](SQLINTEGER nWant) {
    ASSERT_EQ(uniSQLFetch(hstmt), SQL_SUCCESS) << diagnostics();
    ASSERT_EQ(uniSQLGetData(hstmt, 1, SQL_C_SLONG, &n, 0, &nInd), SQL_SUCCESS) << diagnostics();
    EXPECT_EQ(n, nWant);
  };
  ASSERT_EQ(exec("SELECT k FROM gone ORDER BY k"), SQL_SUCCESS);
  readRow(1);
  readRow(2);
  ASSERT_EQ(uniSQLCloseCursor(hstmt), SQL_SUCCESS);
  EXPECT_EQ(uniSQLGetData(hstmt, 1, SQL_C_SLONG, &n, 0, &nInd), SQL_ERROR);
  EXPECT_EQ(native(), 285);
  EXPECT_EQ(uniSQLFetch(hstmt), SQL_ERROR);
  EXPECT_EQ(native(), 285);

  ASSERT_EQ(exec("SELECT k FROM gone ORDER BY k"), SQL_SUCCESS);
  for (SQLINTEGER k = 1; k <= 3; ++k) readRow(k);
  EXPECT_EQ(uniSQLFetch(hstmt), SQL_NO_DATA);
  EXPECT_EQ(uniSQLGetData(hstmt, 1, SQL_C_SLONG, &n, 0, &nInd), SQL_ERROR);
  EXPECT_EQ(native(), 284);
  EXPECT_EQ(uniSQLFetch(hstmt), SQL_NO_DATA);

  // The connection closed beneath the statement (SQLDisconnect would free
  // the statement with it).
  ASSERT_EQ(exec("SELECT k FROM gone ORDER BY k"), SQL_SUCCESS);
  readRow(1);
  ASSERT_TRUE(hubwire::closeConnection(0, findHandle(num(hdbc))->m_uConnHandle).IsNil());
  EXPECT_EQ(uniSQLGetData(hstmt, 1, SQL_C_SLONG, &n, 0, &nInd), SQL_ERROR);
  EXPECT_EQ(native(), 287);
  EXPECT_EQ(uniSQLFetch(hstmt), SQL_ERROR);
  EXPECT_EQ(native(), 287);
  findHandle(num(hdbc))->m_uConnHandle = 0;
}

}  // namespace

namespace {

// The statement's row descriptor is freed only with the statement: a free
// of it between the fetches is refused. The fetch finds its descriptor again
// once the registry changed (a statement allocated and freed meanwhile) and
// still fills the bound buffer.
TEST_F(OdbcFetchRoads, TheRowDescriptorOfAFetchIsNotFreedUnderIt) {
  ASSERT_EQ(exec("CREATE TABLE ardg (k INTEGER)"), SQL_SUCCESS);
  for (int k = 1; k <= 3; ++k) ASSERT_EQ(exec("INSERT INTO ardg VALUES (" + std::to_string(k) + ")"), SQL_SUCCESS);
  ASSERT_EQ(exec("SELECT k FROM ardg ORDER BY k"), SQL_SUCCESS);
  SQLINTEGER n = 0;
  SQLLEN nInd = 0;
  ASSERT_EQ(uniSQLBindCol(hstmt, 1, SQL_C_SLONG, &n, 0, &nInd), SQL_SUCCESS);
  ASSERT_EQ(uniSQLFetch(hstmt), SQL_SUCCESS);
  ASSERT_EQ(uniSQLFetch(hstmt), SQL_SUCCESS);
  EXPECT_EQ(n, 2);
  SQLHANDLE ard = nullptr;
  ASSERT_EQ(uniSQLGetStmtAttr(SQL_C_CHAR, hstmt, SQL_ATTR_APP_ROW_DESC, &ard, SQL_IS_POINTER, nullptr), SQL_SUCCESS);
  ASSERT_EQ(uniSQLFreeHandle(SQL_HANDLE_DESC, ard), SQL_ERROR);
  SQLHANDLE hOther = nullptr;
  ASSERT_EQ(uniSQLAllocHandle(SQL_HANDLE_STMT, hdbc, &hOther), SQL_SUCCESS);
  ASSERT_EQ(uniSQLFreeHandle(SQL_HANDLE_STMT, hOther), SQL_SUCCESS);
  EXPECT_EQ(uniSQLFetch(hstmt), SQL_SUCCESS);
  EXPECT_EQ(n, 3);
}

}  // namespace

namespace {

// A NULL read without a length/indicator, and numbers, dates and times that
// do not fit their character buffer, answer alike on both roads: the fetch
// of such a row is SQL_ERROR (22002, 22003) with its other bound columns
// written, SQLGetData refuses the column and writes nothing.
TEST_F(OdbcFetchRoads, RefusedColumnsAnswerAlikeOnBothRoads) {
  ASSERT_EQ(exec("CREATE TABLE rf (k INTEGER, i INTEGER, d DECIMAL(9,3), ts TIMESTAMP(6), v VARCHAR(20))"),
            SQL_SUCCESS);
  ASSERT_EQ(exec("INSERT INTO rf VALUES (1, 123456, 12.345, '2024-02-29 13:05:09.123456', 'abcdefghij')"),
            SQL_SUCCESS);
  ASSERT_EQ(exec("INSERT INTO rf VALUES (2, NULL, NULL, NULL, NULL)"), SQL_SUCCESS);
  ASSERT_EQ(exec("INSERT INTO rf VALUES (3, 7, -1.5, '2000-01-01 00:00:00', 'x')"), SQL_SUCCESS);
  const std::string sSelect = "SELECT i, d, ts, v FROM rf ORDER BY k";
  // Column by column: C type, buffer length, and whether it has an indicator.
  struct Col {
    SQLSMALLINT nC;
    SQLLEN nBuffer;
    bool bIndicator;
  };
  const std::vector<std::vector<Col>> layouts = {
      {{SQL_C_SLONG, 0, false}, {SQL_C_CHAR, 16, true}, {SQL_C_CHAR, 32, true}, {SQL_C_CHAR, 3, false}},
      {{SQL_C_CHAR, 3, true}, {SQL_C_CHAR, 3, true}, {SQL_C_CHAR, 20, true}, {SQL_C_WCHAR, 8, true}},
      {{SQL_C_WCHAR, 8, true}, {SQL_C_DOUBLE, 0, false}, {SQL_C_TYPE_TIMESTAMP, 0, false}, {SQL_C_BINARY, 3, true}},
      {{SQL_C_DEFAULT, 0, false}, {SQL_C_WCHAR, 6, true}, {SQL_C_CHAR, 19, true}, {SQL_C_DEFAULT, 64, false}},
  };
  auto run = [&](const std::vector<Col>& cols, bool bBound) {
    Trace t;
    EXPECT_EQ(exec(sSelect), SQL_SUCCESS) << diagnostics();
    std::vector<std::vector<std::uint8_t>> aaby(cols.size(), std::vector<std::uint8_t>(64, 0xee));
    std::vector<SQLLEN> anInd(cols.size(), -7);
    if (bBound)
      for (std::size_t c = 0; c < cols.size(); ++c)
        EXPECT_EQ(uniSQLBindCol(hstmt, static_cast<SQLUSMALLINT>(c + 1), cols[c].nC, aaby[c].data(), cols[c].nBuffer,
                                cols[c].bIndicator ? &anInd[c] : nullptr),
                  SQL_SUCCESS);
    for (SQLRETURN rc; (rc = uniSQLFetch(hstmt)) != SQL_NO_DATA;) {
      if (bBound) {
        const std::string sDiag = rc == SQL_SUCCESS ? std::string() : diagnostics();
        for (std::size_t c = 0; c < cols.size(); ++c) t.add(rc, anInd[c], aaby[c], c == 0 ? sDiag : std::string());
      } else {
        EXPECT_EQ(rc, SQL_SUCCESS);
        for (std::size_t c = 0; c < cols.size(); ++c) {
          std::fill(aaby[c].begin(), aaby[c].end(), 0xee);
          anInd[c] = -7;
          const SQLRETURN n = uniSQLGetData(hstmt, static_cast<SQLUSMALLINT>(c + 1), cols[c].nC, aaby[c].data(),
                                            cols[c].nBuffer, cols[c].bIndicator ? &anInd[c] : nullptr);
          t.add(n, anInd[c], aaby[c], n == SQL_SUCCESS ? std::string() : diagnostics());
        }
      }
      if (rc == SQL_ERROR && !bBound) break;
    }
    EXPECT_EQ(uniSQLFreeStmt(hstmt, SQL_UNBIND), SQL_SUCCESS);
    return t.s;
  };
  std::string sAll;
  for (std::size_t l = 0; l < layouts.size(); ++l) {
    for (bool bBound : {true, false}) {
      hubwire::odbc::setFusedRowRoad(true);
      const std::string sFused = run(layouts[l], bBound);
      hubwire::odbc::setFusedRowRoad(false);
      const std::string sGeneral = run(layouts[l], bBound);
      ASSERT_EQ(sFused, sGeneral) << "layout " << l << (bBound ? " bound" : " SQLGetData");
      sAll += sFused;
    }
  }
  // A refused column is no success: the NULL without indicator, the whole
  // part that does not fit; a fraction or a text is cut with 01004.
  for (const char* sWant : {"\n22002 ", "\n22003 ", "\n01004 ", "rc=-1 ind=-1 "})
    EXPECT_NE(sAll.find(sWant), std::string::npos) << sWant;
  // The refused NULL leaves its buffer as it was (0xee) with success nowhere.
  EXPECT_EQ(sAll.find("rc=0 ind=-7 buf=eeee"), std::string::npos) << sAll;
}

}  // namespace
