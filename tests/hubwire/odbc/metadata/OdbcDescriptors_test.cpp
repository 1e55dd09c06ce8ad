// Descriptors and statement attributes: SQLSetDescField on the header and on
// bound records (what fetch then sees, the count rule, the value checks and
// the read-only fields), the calls that only answer success, and the
// array sizes that are not taken.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "hubwire/odbc/OdbcTestSupport.h"
#include "hubwire/odbc/types/OdbcConstants.h"

using namespace odbctest;

namespace {

SQLPOINTER v(std::intptr_t n) { return reinterpret_cast<SQLPOINTER>(n); }

class OdbcDescriptors : public Connected {
 protected:
  SQLHANDLE h = nullptr;
  void SetUp() override {
    Connected::SetUp();
    h = allocStmt();
  }
  SQLHANDLE desc(SQLINTEGER Attribute) {
    SQLHANDLE d = nullptr;
    EXPECT_EQ(uniSQLGetStmtAttr(SQL_C_CHAR, h, Attribute, &d, SQL_IS_POINTER, nullptr), SQL_SUCCESS);
    return d;
  }
  OdbcObject& obj(SQLHANDLE d) { return *findHandle(num(d)); }
  SQLRETURN set(SQLHANDLE d, SQLSMALLINT nRec, SQLSMALLINT nField, SQLPOINTER p,
                SQLSMALLINT ApiTargetType = SQL_C_CHAR) {
    return uniSQLSetDescField(ApiTargetType, d, nRec, nField, p, 0);
  }
  SQLRETURN execDirect(const char* s) {
    return uniSQLExecDirect(SQL_C_CHAR, h, ApiText{reinterpret_cast<SQLCHAR*>(const_cast<char*>(s)), nullptr},
                            SQL_NTS);
  }
};

TEST_F(OdbcDescriptors, CountUnbindsColumnsAndArraySizeStaysOne) {
  SQLHANDLE ard = desc(SQL_ATTR_APP_ROW_DESC);
  const std::string sArd = std::to_string(num(ard));
  SQLINTEGER id = 0;
  char name[8] = "-", extra[8] = "-";
  SQLLEN indId = 0, indName = 0, indExtra = 0;
  ASSERT_EQ(execDirect("rows 3"), SQL_SUCCESS);
  ASSERT_EQ(uniSQLBindCol(h, 1, SQL_C_SLONG, &id, 0, &indId), SQL_SUCCESS);
  ASSERT_EQ(uniSQLBindCol(h, 2, SQL_C_CHAR, name, sizeof name, &indName), SQL_SUCCESS);
  ASSERT_EQ(uniSQLBindCol(h, 3, SQL_C_CHAR, extra, sizeof extra, &indExtra), SQL_SUCCESS);  // beyond the result

  // A count at or above the length changes nothing; a negative one is 226.
  EXPECT_EQ(set(ard, 0, SQL_DESC_COUNT, v(5)), SQL_SUCCESS);
  ASSERT_EQ(obj(ard).m_bindings.size(), 3u);
  for (const auto& b : obj(ard).m_bindings) EXPECT_TRUE(b.has_value());
  EXPECT_EQ(set(ard, 0, SQL_DESC_COUNT, v(-1)), SQL_ERROR);
  Diag d = diagRec(SQL_HANDLE_DESC, ard, 1);
  EXPECT_EQ(d.nNative, 226);
  EXPECT_EQ(d.sState, "07009");
  EXPECT_NE(d.sMessage.find("SQLSetDescField descriptor handle " + sArd + " invalid record number -1 field " +
                            FormatFieldIdentifier(SQL_DESC_COUNT)),
            std::string::npos)
      << d.sMessage;

  // Count 1 unbinds columns 2 and 3: the fetch no longer trips over column 3
  // and fills column 1 only.
  EXPECT_EQ(set(ard, 0, SQL_DESC_COUNT, v(1)), SQL_SUCCESS);
  EXPECT_EQ(uniSQLFetch(h), SQL_SUCCESS);
  EXPECT_EQ(id, 1);
  EXPECT_STREQ(name, "-");
  EXPECT_EQ(set(ard, 0, SQL_DESC_COUNT, v(3)), SQL_SUCCESS);
  ASSERT_EQ(obj(ard).m_bindings.size(), 3u);
  EXPECT_TRUE(obj(ard).m_bindings[0] && !obj(ard).m_bindings[1] && !obj(ard).m_bindings[2]);

  // An array size other than 1 is not taken: a warning, and one row per fetch.
  EXPECT_EQ(set(ard, 0, SQL_DESC_ARRAY_SIZE, v(10)), SQL_SUCCESS_WITH_INFO);
  d = diagRec(SQL_HANDLE_DESC, ard, 1);
  EXPECT_EQ(d.nNative, 0);
  EXPECT_EQ(d.sState, "01S02");
  EXPECT_NE(d.sMessage.find("SQLSetDescField handle " + sArd + " " + FormatFieldIdentifier(SQL_DESC_ARRAY_SIZE) +
                            " value 10 is not supported and 1 is kept"),
            std::string::npos)
      << d.sMessage;
  EXPECT_EQ(obj(ard).m_uDescArraySize, 1u);
  EXPECT_EQ(set(ard, 0, SQL_DESC_ARRAY_SIZE, v(1)), SQL_SUCCESS);
  EXPECT_EQ(uniSQLFetch(h), SQL_SUCCESS);
  EXPECT_EQ(id, 2);
  EXPECT_EQ(uniSQLFetch(h), SQL_SUCCESS);
  EXPECT_EQ(id, 3);
  EXPECT_EQ(uniSQLFetch(h), SQL_NO_DATA);

  // Header pointers are stored as given.
  SQLULEN uProcessed = 0;
  SQLUSMALLINT aStatus[1] = {0};
  EXPECT_EQ(set(ard, 0, SQL_DESC_ROWS_PROCESSED_PTR, &uProcessed), SQL_SUCCESS);
  EXPECT_EQ(set(ard, 0, SQL_DESC_ARRAY_STATUS_PTR, aStatus, SQL_C_WCHAR), SQL_SUCCESS);
  EXPECT_EQ(set(ard, 0, SQL_DESC_BIND_TYPE, v(0x100000000)), SQL_SUCCESS) << "binding by column, in 32 bits";
  EXPECT_EQ(obj(ard).m_pDescRowsProcessedPtr, &uProcessed);
  EXPECT_EQ(obj(ard).m_pDescArrayStatusPtr, aStatus);
  EXPECT_EQ(obj(ard).m_nDescBindType, 0);
  EXPECT_EQ(set(ard, 0, SQL_DESC_BIND_OFFSET_PTR, nullptr), SQL_SUCCESS);

  // Bind offsets and row-wise binding are refused, not stored and ignored.
  SQLLEN nOffset = 0;
  const SQLHANDLE apd = desc(SQL_ATTR_APP_PARAM_DESC);
  struct Refused {
    SQLHANDLE hdesc;
    SQLSMALLINT nField;
    SQLPOINTER value;
    std::string sValue;
  };
  const Refused refused[] = {
      {ard, SQL_DESC_BIND_TYPE, v(48), "48"},
      {apd, SQL_DESC_BIND_TYPE, v(24), "24"},
      {ard, SQL_DESC_BIND_OFFSET_PTR, &nOffset, std::to_string(reinterpret_cast<std::uintptr_t>(&nOffset))},
      {apd, SQL_DESC_BIND_OFFSET_PTR, &nOffset, std::to_string(reinterpret_cast<std::uintptr_t>(&nOffset))},
  };
  for (const Refused& r : refused) {
    SCOPED_TRACE(FormatFieldIdentifier(r.nField));
    EXPECT_EQ(set(r.hdesc, 0, r.nField, r.value), SQL_ERROR);
    const Diag d = diagRec(SQL_HANDLE_DESC, r.hdesc, 1);
    EXPECT_EQ(d.sState, "HYC00");
    EXPECT_NE(d.sMessage.find("SQLSetDescField handle " + std::to_string(num(r.hdesc)) + " " +
                              FormatFieldIdentifier(r.nField) + " value " + r.sValue +
                              ": Optional feature not implemented"),
              std::string::npos)
        << d.sMessage;
  }
  EXPECT_EQ(obj(ard).m_nDescBindType, 0);
  EXPECT_EQ(obj(ard).m_pDescBindOffsetPtr, nullptr);
}

TEST_F(OdbcDescriptors, RecordFieldsOfABoundParameter) {
  SQLHANDLE apd = desc(SQL_ATTR_APP_PARAM_DESC);
  const std::string sApd = std::to_string(num(apd));
  char sText[4] = "x";
  SQLLEN nts = SQL_NTS, ind2 = 0;
  ASSERT_EQ(uniSQLBindParameter(h, 1, SQL_PARAM_INPUT, SQL_C_CHAR, SQL_VARCHAR, 10, 0, sText, 0, &nts), SQL_SUCCESS);
  const Binding& b = *obj(apd).m_bindings[0];

  struct Case {
    SQLSMALLINT nRec;
    SQLSMALLINT nField;
    std::intptr_t value;
    SQLRETURN nRet;
    SQLINTEGER nNative;       // 0: no diagnostic
    std::string sText;        // part of the message after the handle
    SQLSMALLINT nConcise;     // the record's type afterwards
    SQLULEN uColumnSize;      // and its column size
  };
  const std::string sCode = FormatFieldIdentifier(SQL_DESC_DATETIME_INTERVAL_CODE);
  const std::string sPrec = FormatFieldIdentifier(SQL_DESC_PRECISION);
  const std::vector<Case> cases = {
      {1, SQL_DESC_TYPE, 9, SQL_SUCCESS, 0, "", 9, 10},
      {1, SQL_DESC_DATETIME_INTERVAL_CODE, 3, SQL_SUCCESS, 0, "", 93, 10},
      {1, SQL_DESC_DATETIME_INTERVAL_CODE, 3, SQL_ERROR, 227,
       "record number 1 cannot set field " + sCode + " to invalid value 3", 93, 10},
      {1, SQL_DESC_TYPE, 10, SQL_SUCCESS, 0, "", 10, 10},
      {1, SQL_DESC_DATETIME_INTERVAL_CODE, 13, SQL_SUCCESS, 0, "", 113, 10},
      {1, SQL_DESC_TYPE, 9, SQL_SUCCESS, 0, "", 9, 10},
      {1, SQL_DESC_DATETIME_INTERVAL_CODE, 4, SQL_ERROR, 227, "invalid value 4", 9, 10},
      {1, SQL_DESC_CONCISE_TYPE, 4, SQL_SUCCESS, 0, "", 4, 10},
      {1, SQL_DESC_DATETIME_INTERVAL_CODE, 1, SQL_ERROR, 227, "invalid value 1", 4, 10},
      {1, SQL_DESC_CONCISE_TYPE, 12345, SQL_SUCCESS, 0, "", 12345, 10},
      {1, SQL_DESC_PRECISION, 40, SQL_SUCCESS, 0, "", 12345, 40},
      {1, SQL_DESC_PRECISION, 41, SQL_ERROR, 227, sPrec + " to invalid value 41", 12345, 40},
      {1, SQL_DESC_PRECISION, 0xFFFF, SQL_ERROR, 227, sPrec + " to invalid value -1", 12345, 40},
      {1, SQL_DESC_DATETIME_INTERVAL_PRECISION, 4, SQL_SUCCESS, 0, "", 12345, 4},
      {1, SQL_DESC_DATETIME_INTERVAL_PRECISION, 5, SQL_ERROR, 227, "invalid value 5", 12345, 4},
      {1, SQL_DESC_LENGTH, 77, SQL_SUCCESS, 0, "", 12345, 77},
      {1, SQL_DESC_SCALE, 3, SQL_SUCCESS, 0, "", 12345, 77},
      {1, SQL_DESC_PARAMETER_TYPE, SQL_PARAM_INPUT, SQL_SUCCESS, 0, "", 12345, 77},
      {1, SQL_DESC_PARAMETER_TYPE, SQL_PARAM_OUTPUT, SQL_ERROR, 227,
       "invalid value " + FormatInputOutputType(SQL_PARAM_OUTPUT), 12345, 77},
      {0, SQL_DESC_PARAMETER_TYPE, SQL_PARAM_OUTPUT, SQL_ERROR, 227, "invalid value", 12345, 77},  // value first
      {1, SQL_DESC_UNNAMED, 0, SQL_SUCCESS, 0, "", 12345, 77},
      {1, SQL_DESC_UNNAMED, 1, SQL_ERROR, 227, "invalid value " + FormatUnnamed(1), 12345, 77},
      {1, SQL_DESC_NAME, 0, SQL_ERROR, 228,
       "record number 1 cannot modify read-only field " + FormatFieldIdentifier(SQL_DESC_NAME), 12345, 77},
      {3, SQL_DESC_NULLABLE, 0, SQL_ERROR, 228, "record number 3 cannot modify read-only field", 12345, 77},
      {1, SQL_DESC_LABEL, 0, SQL_ERROR, 228, "read-only field", 12345, 77},
      {1, SQL_DESC_ALLOC_TYPE, 2, SQL_ERROR, 225,
       "cannot modify read-only field " + FormatFieldIdentifier(SQL_DESC_ALLOC_TYPE), 12345, 77},
      {0, SQL_DESC_DATA_PTR, 0, SQL_ERROR, 226,
       "invalid record number 0 field " + FormatFieldIdentifier(SQL_DESC_DATA_PTR), 12345, 77},
      {0, SQL_DESC_PRECISION, 99, SQL_ERROR, 226, "invalid record number 0", 12345, 77},  // lookup first
      {1, 30 /* maximum scale */, 9, SQL_SUCCESS, 0, "", 12345, 77},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(FormatFieldIdentifier(c.nField) + " rec " + std::to_string(c.nRec) + " value " +
                 std::to_string(c.value));
    EXPECT_EQ(set(apd, c.nRec, c.nField, v(c.value)), c.nRet);
    const Diag d = diagRec(SQL_HANDLE_DESC, apd, 1);
    if (c.nNative == 0) {
      EXPECT_EQ(d.nRet, SQL_NO_DATA);
    } else {
      EXPECT_EQ(d.nNative, c.nNative);
      EXPECT_NE(d.sMessage.find("SQLSetDescField descriptor handle " + sApd + " "), std::string::npos) << d.sMessage;
      EXPECT_NE(d.sMessage.find(c.sText), std::string::npos) << d.sMessage;
    }
    EXPECT_EQ(b.m_nConciseDataType, c.nConcise);
    EXPECT_EQ(b.m_nColumnSize, c.uColumnSize);
  }

  // Buffer, length and indicator fields; the octet-length and indicator
  // addresses are one field, the later call wins.
  char other[4] = "";
  EXPECT_EQ(set(apd, 1, SQL_DESC_DATA_PTR, other), SQL_SUCCESS);
  EXPECT_EQ(set(apd, 1, SQL_DESC_OCTET_LENGTH, v(4)), SQL_SUCCESS);
  EXPECT_EQ(set(apd, 1, SQL_DESC_OCTET_LENGTH_PTR, &nts), SQL_SUCCESS);
  EXPECT_EQ(set(apd, 1, SQL_DESC_INDICATOR_PTR, &ind2), SQL_SUCCESS);
  EXPECT_EQ(b.m_pValue, other);
  EXPECT_EQ(b.m_nBufferLength, 4);
  EXPECT_EQ(b.m_pnStrLenOrInd, &ind2);

  // A record nobody bound has nothing to hold a field: 226, the list
  // lengthened to reach it, the bound record untouched.
  EXPECT_EQ(set(apd, 4, SQL_DESC_DATA_PTR, other), SQL_ERROR);
  EXPECT_EQ(diagRec(SQL_HANDLE_DESC, apd, 1).nNative, 226);
  ASSERT_EQ(obj(apd).m_bindings.size(), 4u);
  EXPECT_FALSE(obj(apd).m_bindings[3]);
  EXPECT_EQ(obj(apd).m_bindings[0]->m_pValue, other);
}

TEST_F(OdbcDescriptors, ImplementationRowAndExplicitDescriptorsAndLookupErrors) {
  SQLHANDLE ird = desc(SQL_ATTR_IMP_ROW_DESC);
  for (SQLSMALLINT nField : {SQL_DESC_CONCISE_TYPE, SQL_DESC_TYPE, SQL_DESC_DATETIME_INTERVAL_PRECISION,
                             SQL_DESC_UNNAMED, SQL_DESC_NAME}) {
    for (std::intptr_t value : {0, 1}) {
      EXPECT_EQ(set(ird, 0, nField, v(value)), SQL_ERROR) << FormatFieldIdentifier(nField);
      EXPECT_EQ(diagRec(SQL_HANDLE_DESC, ird, 1).nNative, 228) << FormatFieldIdentifier(nField);
    }
  }
  EXPECT_TRUE(obj(ird).m_bindings.empty()) << "refused before any record lookup";
  EXPECT_EQ(set(ird, 0, SQL_DESC_COUNT, v(0)), SQL_SUCCESS);

  // An explicit descriptor: header fields work, records never hold anything.
  SQLHANDLE hdesc = nullptr;
  ASSERT_EQ(uniSQLAllocHandle(SQL_HANDLE_DESC, hdbc, &hdesc), SQL_SUCCESS);
  EXPECT_EQ(set(hdesc, 0, SQL_DESC_BIND_TYPE, v(0)), SQL_SUCCESS);
  EXPECT_EQ(set(hdesc, 2, SQL_DESC_LENGTH, v(4)), SQL_ERROR);
  EXPECT_EQ(diagRec(SQL_HANDLE_DESC, hdesc, 1).nNative, 226);
  // Setting it as the statement's row descriptor is accepted and changes nothing.
  const SQLHANDLE ard = desc(SQL_ATTR_APP_ROW_DESC);
  EXPECT_EQ(uniSQLSetStmtAttr(SQL_C_CHAR, h, SQL_ATTR_APP_ROW_DESC, hdesc, SQL_IS_POINTER), SQL_SUCCESS);
  EXPECT_EQ(desc(SQL_ATTR_APP_ROW_DESC), ard);

  // Not a descriptor; a descriptor whose connection is gone.
  EXPECT_EQ(set(h, 1, SQL_DESC_DATA_PTR, nullptr), SQL_INVALID_HANDLE);
  EXPECT_EQ(set(handleFromNumber(0xFFFFFFFFFFull), 0, SQL_DESC_COUNT, v(0)), SQL_INVALID_HANDLE);
  ASSERT_TRUE(hubwire::closeConnection(0, uConn).IsNil());
  EXPECT_EQ(set(ard, 0, SQL_DESC_COUNT, v(0)), SQL_ERROR);
  EXPECT_EQ(diagRec(SQL_HANDLE_DESC, ard, 1).nNative, 287);
  EXPECT_EQ(uniSQLFreeHandle(SQL_HANDLE_DESC, hdesc), SQL_SUCCESS);
}

TEST_F(OdbcDescriptors, GetDescFieldGetDescRecSetDescRecAndCopyDescOnlySucceed) {
  const SQLHANDLE ard = desc(SQL_ATTR_APP_ROW_DESC);
  const SQLHANDLE none = handleFromNumber(0xFFFFFFFFFFull);
  SQLINTEGER nValue = 0x5151, nLen = 0x5151;
  SQLSMALLINT nShort = 0x5151;
  SQLLEN nLength = 0x5151;
  SQLCHAR name[4] = "abc";
  SQLWCHAR wname[4] = {'a', 'b', 'c', 0};
  for (SQLHANDLE d : {ard, none, SQLHANDLE{nullptr}}) {
    EXPECT_EQ(uniSQLGetDescField(SQL_C_CHAR, d, 1, SQL_DESC_COUNT, &nValue, sizeof nValue, &nLen), SQL_SUCCESS);
    EXPECT_EQ(uniSQLGetDescField(SQL_C_WCHAR, d, 0, SQL_DESC_NAME, &nValue, 8, &nLen), SQL_SUCCESS);
    EXPECT_EQ(uniSQLGetDescRec(SQL_C_CHAR, d, 1, ApiText{name, nullptr}, 4, &nShort, &nShort, &nShort, &nLength,
                               &nShort, &nShort, &nShort),
              SQL_SUCCESS);
    EXPECT_EQ(uniSQLGetDescRec(SQL_C_WCHAR, d, 1, ApiText{nullptr, wname}, 4, &nShort, &nShort, &nShort, &nLength,
                               &nShort, &nShort, &nShort),
              SQL_SUCCESS);
    EXPECT_EQ(uniSQLSetDescRec(d, 1, SQL_C_SLONG, 0, 4, 0, 0, &nValue, &nLength, &nLength), SQL_SUCCESS);
    EXPECT_EQ(uniSQLCopyDesc(d, ard), SQL_SUCCESS);
  }
  EXPECT_EQ(nValue, 0x5151);
  EXPECT_EQ(nLen, 0x5151);
  EXPECT_EQ(nShort, 0x5151);
  EXPECT_EQ(nLength, 0x5151);
  EXPECT_STREQ(reinterpret_cast<char*>(name), "abc");
  EXPECT_EQ(wname[0], 'a');
  EXPECT_TRUE(obj(ard).m_bindings.empty());
}

TEST_F(OdbcDescriptors, ArraySizeAttributesKeepOneAndSayWhy) {
  const std::string sStmt = std::to_string(num(h));
  struct Case {
    SQLINTEGER nAttr;
    std::intptr_t value;
    SQLRETURN nRet;
  };
  const Case cases[] = {
      {SQL_ATTR_ROW_ARRAY_SIZE, 10, SQL_SUCCESS_WITH_INFO}, {SQL_ATTR_ROW_ARRAY_SIZE, 1, SQL_SUCCESS},
      {SQL_ATTR_PARAMSET_SIZE, 0, SQL_SUCCESS_WITH_INFO},   {SQL_ATTR_PARAMSET_SIZE, 1, SQL_SUCCESS},
      {SQL_ROWSET_SIZE, 100, SQL_SUCCESS_WITH_INFO},        {0 /* query timeout */, 5, SQL_SUCCESS},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(FormatAttribute(c.nAttr) + " " + std::to_string(c.value));
    EXPECT_EQ(uniSQLSetStmtAttr(SQL_C_WCHAR, h, c.nAttr, v(c.value), 0), c.nRet);
    const Diag d = diagRec(SQL_HANDLE_STMT, h, 1);
    if (c.nRet == SQL_SUCCESS_WITH_INFO) {
      EXPECT_EQ(d.sState, "01S02");
      EXPECT_EQ(d.nNative, 0);
      EXPECT_NE(d.sMessage.find("SQLSetStmtAttr handle " + sStmt + " " + FormatAttribute(c.nAttr) + " value " +
                                std::to_string(c.value) + " is not supported and 1 is kept"),
                std::string::npos)
          << d.sMessage;
    }
    if (c.nAttr != 0) {
      SQLULEN uSize = 99;
      EXPECT_EQ(uniSQLGetStmtAttr(SQL_C_CHAR, h, c.nAttr, &uSize, SQL_IS_UINTEGER, nullptr), SQL_SUCCESS);
      EXPECT_EQ(uSize, 1u);
    }
  }
  EXPECT_EQ(uniSQLGetStmtAttr(SQL_C_CHAR, h, SQL_ATTR_ROW_ARRAY_SIZE, nullptr, 0, nullptr), SQL_SUCCESS);
  // A statement that does not exist cannot be told.
  EXPECT_EQ(uniSQLSetStmtAttr(SQL_C_CHAR, handleFromNumber(0xFFFFFFFFFFull), SQL_ATTR_ROW_ARRAY_SIZE, v(2), 0),
            SQL_INVALID_HANDLE);
  EXPECT_EQ(uniSQLSetStmtAttr(SQL_C_CHAR, handleFromNumber(0xFFFFFFFFFFull), SQL_ATTR_ROW_ARRAY_SIZE, v(1), 0),
            SQL_SUCCESS);
}

}  // namespace
