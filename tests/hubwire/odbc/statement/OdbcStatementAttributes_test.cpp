// Statement attributes the driver does not honour: bind offsets and
// row-wise bind types are refused with HYC00 (and the defaults, no offset
// and binding by column, accepted), so that no application has the driver
// read or write memory it does not mean.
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

}  // namespace
