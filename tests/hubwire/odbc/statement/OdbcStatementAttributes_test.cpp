// Statement attributes the driver does not honour: bind offsets and
// row-wise bind types are refused with HYC00 (and the defaults, no offset
// and binding by column, accepted), so that no application has the driver
// read or write memory it does not mean; the cursor the driver has
// (forward-only, read-only, insensitive, no bookmarks, nothing
// asynchronous) is what SQLGetStmtAttr reports, and another asked for is
// either kept with 01S02 or refused.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "hubwire/odbc/OdbcTestSupport.h"
#include "hubwire/odbc/types/OdbcConstants.h"

using namespace odbctest;

namespace {

class OdbcStatementAttributes : public Connected {};

SQLPOINTER v(std::uintptr_t u) { return reinterpret_cast<SQLPOINTER>(u); }

TEST_F(OdbcStatementAttributes, BindOffsetsAndRowWiseBindingAreRefused) {
  SQLHANDLE h = allocStmt();
  const std::string sStmt = std::to_string(num(h));
  SQLLEN nOffset = 0;
  const std::uintptr_t uOffsetPtr = reinterpret_cast<std::uintptr_t>(&nOffset);
  struct Case {
    SQLINTEGER nAttr;
    std::uintptr_t uValue;
    SQLRETURN nRet;
  };
  const Case cases[] = {
      {SQL_ATTR_PARAM_BIND_OFFSET_PTR, uOffsetPtr, SQL_ERROR},
      {SQL_ATTR_PARAM_BIND_OFFSET_PTR, 0, SQL_SUCCESS},
      {SQL_ATTR_ROW_BIND_OFFSET_PTR, uOffsetPtr, SQL_ERROR},
      {SQL_ATTR_ROW_BIND_OFFSET_PTR, 0, SQL_SUCCESS},
      {SQL_ATTR_PARAM_BIND_TYPE, 24 /* the size of a row */, SQL_ERROR},
      {SQL_ATTR_PARAM_BIND_TYPE, SQL_PARAM_BIND_BY_COLUMN, SQL_SUCCESS},
      {SQL_ATTR_ROW_BIND_TYPE, 48, SQL_ERROR},
      {SQL_ATTR_ROW_BIND_TYPE, SQL_BIND_BY_COLUMN, SQL_SUCCESS},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(FormatAttribute(c.nAttr) + " " + std::to_string(c.uValue));
    for (SQLSMALLINT nTarget : {SQL_C_CHAR, SQL_C_WCHAR}) {
      EXPECT_EQ(uniSQLSetStmtAttr(nTarget, h, c.nAttr, v(c.uValue), SQL_IS_POINTER), c.nRet);
      if (c.nRet == SQL_SUCCESS) continue;
      const Diag d = diagRec(SQL_HANDLE_STMT, h, 1);
      EXPECT_EQ(d.sState, "HYC00");
      EXPECT_NE(d.sMessage.find("SQLSetStmtAttr handle " + sStmt + " " + FormatAttribute(c.nAttr) +
                                " value " + std::to_string(c.uValue) + ": Optional feature not implemented"),
                std::string::npos)
          << d.sMessage;
    }
  }
  EXPECT_EQ(nOffset, 0);
  // A statement that does not exist cannot be told.
  EXPECT_EQ(uniSQLSetStmtAttr(SQL_C_CHAR, handleFromNumber(0xFFFFFFFFFFull), SQL_ATTR_PARAM_BIND_TYPE, v(24), 0),
            SQL_INVALID_HANDLE);
}

// Each attribute that describes the cursor: the value in effect read back
// before and after, another value kept (01S02) or refused (HYC00), and the
// descriptor attributes.
TEST_F(OdbcStatementAttributes, TheCursorInEffectIsWhatIsReported) {
  SQLHANDLE h = allocStmt();
  const std::string sStmt = std::to_string(num(h));
  struct Case {
    SQLINTEGER nAttr;
    SQLULEN uInEffect;
    std::uintptr_t uOther;
    const char* pcState;  // for uOther: "01S02", "HYC00" or "" (taken)
  };
  const Case cases[] = {
      {0 /* SQL_ATTR_QUERY_TIMEOUT */, 0, 5, "01S02"},
      {1 /* SQL_ATTR_MAX_ROWS */, 0, 10, "01S02"},
      {2 /* SQL_ATTR_NOSCAN */, 0, 1, "01S02"},
      {3 /* SQL_ATTR_MAX_LENGTH */, 0, 100, "01S02"},
      {6 /* SQL_ATTR_CURSOR_TYPE */, 0, 3 /* static */, "01S02"},
      {SQL_ATTR_CONCURRENCY, 1, 2 /* lock */, "01S02"},
      {8 /* SQL_ATTR_KEYSET_SIZE */, 0, 7, "01S02"},
      {11 /* SQL_ATTR_RETRIEVE_DATA */, 1, 0, "01S02"},
      {SQL_ATTR_CURSOR_SENSITIVITY, 1, 0 /* unspecified */, ""},
      {SQL_ATTR_CURSOR_SENSITIVITY, 1, 2 /* sensitive */, "HYC00"},
      {SQL_ATTR_CURSOR_SCROLLABLE, 0, 1, "HYC00"},
      {SQL_ATTR_ASYNC_ENABLE, 0, 1, "HYC00"},
      {12 /* SQL_ATTR_USE_BOOKMARKS */, 0, 1, "HYC00"},
      {SQL_ATTR_ASYNC_STMT_EVENT, 0, 0x1000, "HYC00"},
      {10 /* SQL_ATTR_SIMULATE_CURSOR */, 0, 2, "01S02"},
      {10014 /* SQL_ATTR_METADATA_ID */, 0, 1, "01S02"},
      {15 /* SQL_ATTR_ENABLE_AUTO_IPD */, 0, 1, "HYC00"},
      {16 /* SQL_ATTR_FETCH_BOOKMARK_PTR */, 0, 0x1000, "HYC00"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(FormatAttribute(c.nAttr) + " " + std::to_string(c.uOther));
    SQLULEN u = 0x5151;
    EXPECT_EQ(uniSQLGetStmtAttr(SQL_C_CHAR, h, c.nAttr, &u, 0, nullptr), SQL_SUCCESS);
    EXPECT_EQ(u, c.uInEffect);
    EXPECT_EQ(uniSQLSetStmtAttr(SQL_C_CHAR, h, c.nAttr, v(c.uInEffect), 0), SQL_SUCCESS);
    const std::string sState = c.pcState;
    const SQLRETURN nRet = uniSQLSetStmtAttr(SQL_C_WCHAR, h, c.nAttr, v(c.uOther), 0);
    EXPECT_EQ(nRet, sState.empty() ? SQL_SUCCESS : sState == "01S02" ? SQL_SUCCESS_WITH_INFO : SQL_ERROR);
    if (!sState.empty()) {
      const Diag d = diagRec(SQL_HANDLE_STMT, h, 1);
      EXPECT_EQ(d.sState, sState);
      const std::string sWant = "SQLSetStmtAttr handle " + sStmt + " " + FormatAttribute(c.nAttr) + " value " +
                                std::to_string(c.uOther) +
                                (sState == "01S02" ? " is not supported and " : ": Optional feature not implemented");
      EXPECT_NE(d.sMessage.find(sWant), std::string::npos) << d.sMessage;
    }
    u = 0x5151;
    EXPECT_EQ(uniSQLGetStmtAttr(SQL_C_CHAR, h, c.nAttr, &u, 0, nullptr), SQL_SUCCESS);
    EXPECT_EQ(u, c.uInEffect) << "the value in effect stays";
  }

  // An attribute the driver does not know, or one that can only be read, is
  // not taken silently.
  for (SQLINTEGER nAttr : {SQLINTEGER{14} /* SQL_ATTR_ROW_NUMBER */, SQLINTEGER{13}, SQLINTEGER{9999}}) {
    EXPECT_EQ(uniSQLSetStmtAttr(SQL_C_CHAR, h, nAttr, v(1), 0), SQL_ERROR) << nAttr;
    EXPECT_EQ(diagRec(SQL_HANDLE_STMT, h, 1).sState, "HY092") << nAttr;
  }

  // The application descriptors: the statement's own (or none) is taken,
  // another is refused; the implementation descriptors cannot be set.
  SQLHANDLE ard = nullptr, hdesc = nullptr;
  ASSERT_EQ(uniSQLGetStmtAttr(SQL_C_CHAR, h, SQL_ATTR_APP_ROW_DESC, &ard, 0, nullptr), SQL_SUCCESS);
  EXPECT_EQ(uniSQLSetStmtAttr(SQL_C_CHAR, h, SQL_ATTR_APP_ROW_DESC, ard, 0), SQL_SUCCESS);
  EXPECT_EQ(uniSQLSetStmtAttr(SQL_C_CHAR, h, SQL_ATTR_APP_PARAM_DESC, nullptr, 0), SQL_SUCCESS);
  ASSERT_EQ(uniSQLAllocHandle(SQL_HANDLE_DESC, hdbc, &hdesc), SQL_SUCCESS);
  for (SQLINTEGER nAttr : {SQL_ATTR_APP_ROW_DESC, SQL_ATTR_APP_PARAM_DESC}) {
    EXPECT_EQ(uniSQLSetStmtAttr(SQL_C_CHAR, h, nAttr, hdesc, 0), SQL_ERROR);
    EXPECT_EQ(diagRec(SQL_HANDLE_STMT, h, 1).sState, "HYC00");
  }
  for (SQLINTEGER nAttr : {SQL_ATTR_IMP_ROW_DESC, SQL_ATTR_IMP_PARAM_DESC}) {
    EXPECT_EQ(uniSQLSetStmtAttr(SQL_C_CHAR, h, nAttr, hdesc, 0), SQL_ERROR);
    EXPECT_EQ(diagRec(SQL_HANDLE_STMT, h, 1).sState, "HY017");
  }
  SQLHANDLE now = nullptr;
  ASSERT_EQ(uniSQLGetStmtAttr(SQL_C_CHAR, h, SQL_ATTR_APP_ROW_DESC, &now, 0, nullptr), SQL_SUCCESS);
  EXPECT_EQ(now, ard);
  EXPECT_EQ(uniSQLFreeHandle(SQL_HANDLE_DESC, hdesc), SQL_SUCCESS);
  EXPECT_EQ(uniSQLSetStmtAttr(SQL_C_CHAR, handleFromNumber(0xFFFFFFFFFFull), 0, nullptr, 0), SQL_INVALID_HANDLE);
}

}  // namespace
