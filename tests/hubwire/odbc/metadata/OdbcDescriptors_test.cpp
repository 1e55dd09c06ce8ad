// Descriptors and statement attributes: SQLSetDescField on the header and on
// bound records (what fetch then sees, the count rule, the value checks and
// the read-only fields), SQLGetDescField and SQLGetDescRec reading the
// bindings back, SQLSetDescRec and SQLCopyDesc binding what fetch reads, and
// the array sizes that are not taken. The implementation row descriptor's
// answers are checked against a server's result in OdbcColumnAttributes.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <tuple>
#include <vector>

#include "hubwire/odbc/OdbcTestSupport.h"
#include "hubwire/odbc/types/OdbcConstants.h"

using namespace odbctest;

namespace {

// Drives the descriptor functions against the driver's own objects: a test sets fields or records
// through the API, then looks at the stored bindings, the diagnostics and what a fetch writes into
// the bound variables. Integers travel in the pointer argument, as ODBC passes them, which is what
// the cast here is for. The fixture gives each test one statement, whose four automatic
// descriptors are looked up by statement attribute. Many steps build on the state left by earlier
// ones, above all the number of bound records and the position in the open result, so their order
// matters.
SQLPOINTER v(std::intptr_t n) { return reinterpret_cast<SQLPOINTER>(n); }

// Each test starts with a fresh statement that has nothing bound or executed. It is allocated
// after the base set-up, because it belongs to the connection made there.
class OdbcDescriptors : public Connected {
 protected:
  SQLHANDLE h = nullptr;
  void SetUp() override {
    Connected::SetUp();
    h = allocStmt();
  }
  // Asks the statement for one of its descriptors. A failed call is reported but does not stop the
  // test, and the null handle is returned.
  SQLHANDLE desc(SQLINTEGER Attribute) {
    SQLHANDLE d = nullptr;
    EXPECT_EQ(uniSQLGetStmtAttr(SQL_C_CHAR, h, Attribute, &d, SQL_IS_POINTER, nullptr), SQL_SUCCESS);
    return d;
  }
  // The lookup result is dereferenced unchecked, so the handle must be live. The reference gives
  // access to fields that the API does not expose directly.
  OdbcObject& obj(SQLHANDLE d) { return *findHandle(num(d)); }
  // The buffer length is fixed at 0, so this suits integer and pointer fields, not text that needs
  // a length.
  SQLRETURN set(SQLHANDLE d, SQLSMALLINT nRec, SQLSMALLINT nField, SQLPOINTER p,
                SQLSMALLINT ApiTargetType = SQL_C_CHAR) {
    return uniSQLSetDescField(ApiTargetType, d, nRec, nField, p, 0);
  }
  SQLRETURN execDirect(const char* s) {
    return uniSQLExecDirect(SQL_C_CHAR, h, ApiText{reinterpret_cast<SQLCHAR*>(const_cast<char*>(s)), nullptr},
                            SQL_NTS);
  }
};

// Follows one result of three rows through changes of the descriptor header, using the values of
// id after each fetch to show how many rows a fetch consumed.
TEST_F(OdbcDescriptors, CountUnbindsColumnsAndArraySizeStaysOne) {
  SQLHANDLE ard = desc(SQL_ATTR_APP_ROW_DESC);
  const std::string sArd = std::to_string(num(ard));
  SQLINTEGER id = 0;
  char name[8] = "-", extra[8] = "-";
  SQLLEN indId = 0, indName = 0, indExtra = 0;
  ASSERT_EQ(execDirect("rows 3"), SQL_SUCCESS);
  ASSERT_EQ(uniSQLBindCol(h, 1, SQL_C_SLONG, &id, 0, &indId), SQL_SUCCESS);
  ASSERT_EQ(uniSQLBindCol(h, 2, SQL_C_CHAR, name, sizeof name, &indName), SQL_SUCCESS);
  // The result has two columns, so this binding would make a fetch fail. No fetch may come before
  // the count is cut below 3.
  ASSERT_EQ(uniSQLBindCol(h, 3, SQL_C_CHAR, extra, sizeof extra, &indExtra), SQL_SUCCESS);  // beyond the result

  // A count at or above the length changes nothing; a negative one is 226.
  EXPECT_EQ(set(ard, 0, SQL_DESC_COUNT, v(5)), SQL_SUCCESS);
  ASSERT_EQ(obj(ard).m_bindings.size(), 3u);
  for (const auto& b : obj(ard).m_bindings) EXPECT_TRUE(b.has_value());
  // The refusal reports the rejected count as a record number, hence "record number -1" in the
  // message.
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
  // The initial "-" is still there, which shows that the fetch did not write to the unbound column
  // 2.
  EXPECT_STREQ(name, "-");
  EXPECT_EQ(set(ard, 0, SQL_DESC_COUNT, v(3)), SQL_SUCCESS);
  ASSERT_EQ(obj(ard).m_bindings.size(), 3u);
  // Raising the count from 1 to 3 lengthens the list with empty slots; the bindings dropped before
  // do not come back.
  EXPECT_TRUE(obj(ard).m_bindings[0] && !obj(ard).m_bindings[1] && !obj(ard).m_bindings[2]);

  // An array size other than 1 is not taken: a warning, and one row per fetch.
  EXPECT_EQ(set(ard, 0, SQL_DESC_ARRAY_SIZE, v(10)), SQL_SUCCESS_WITH_INFO);
  d = diagRec(SQL_HANDLE_DESC, ard, 1);
  // The warning is the driver's own and carries no native number, so the SQLSTATE and the text
  // identify it.
  EXPECT_EQ(d.nNative, 0);
  EXPECT_EQ(d.sState, "01S02");
  EXPECT_NE(d.sMessage.find("SQLSetDescField handle " + sArd + " " + FormatFieldIdentifier(SQL_DESC_ARRAY_SIZE) +
                            " value 10 is not supported and 1 is kept"),
            std::string::npos)
      << d.sMessage;
  EXPECT_EQ(obj(ard).m_uDescArraySize, 1u);
  EXPECT_EQ(set(ard, 0, SQL_DESC_ARRAY_SIZE, v(1)), SQL_SUCCESS);
  // With ten rows per fetch this call would run past the end. Instead the fetches give 1 (above),
  // 2 and 3, and then SQL_NO_DATA, so each one took a single row.
  EXPECT_EQ(uniSQLFetch(h), SQL_SUCCESS);
  EXPECT_EQ(id, 2);
  EXPECT_EQ(uniSQLFetch(h), SQL_SUCCESS);
  EXPECT_EQ(id, 3);
  EXPECT_EQ(uniSQLFetch(h), SQL_NO_DATA);

  // Header pointers are stored as given; the count of rows processed is a
  // field of the implementation descriptors only.
  SQLULEN uProcessed = 0;
  SQLUSMALLINT aStatus[1] = {0};
  EXPECT_EQ(set(ard, 0, SQL_DESC_ROWS_PROCESSED_PTR, &uProcessed), SQL_ERROR);
  EXPECT_EQ(diagRec(SQL_HANDLE_DESC, ard, 1).sState, "HY091");
  // The wide target type makes no difference to a pointer field, which is stored unchanged.
  EXPECT_EQ(set(ard, 0, SQL_DESC_ARRAY_STATUS_PTR, aStatus, SQL_C_WCHAR), SQL_SUCCESS);
  // The value has its lowest set bit at position 32, so its low 32 bits are 0 and the stored bind
  // type is 0.
  EXPECT_EQ(set(ard, 0, SQL_DESC_BIND_TYPE, v(0x100000000)), SQL_SUCCESS) << "binding by column, in 32 bits";
  EXPECT_EQ(obj(ard).m_pDescRowsProcessedPtr, nullptr);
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
    // The message prints a pointer value as a decimal number, so the expected text is built
    // through an unsigned integer.
    std::string sValue;
  };
  const Refused refused[] = {
      {ard, SQL_DESC_BIND_TYPE, v(48), "48"},
      {apd, SQL_DESC_BIND_TYPE, v(24), "24"},
      {ard, SQL_DESC_BIND_OFFSET_PTR, &nOffset, std::to_string(reinterpret_cast<std::uintptr_t>(&nOffset))},
      {apd, SQL_DESC_BIND_OFFSET_PTR, &nOffset, std::to_string(reinterpret_cast<std::uintptr_t>(&nOffset))},
  };
  // Both application descriptors are tried, rows and parameters, as the refusal must not depend on
  // which one it is.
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
  // Still the values from the accepted calls above, so a refused call stored nothing before it
  // failed.
  EXPECT_EQ(obj(ard).m_nDescBindType, 0);
  EXPECT_EQ(obj(ard).m_pDescBindOffsetPtr, nullptr);
}

// Applies a sequence of field changes to one bound parameter and compares type and column size
// after each, whether the change was accepted or refused.
TEST_F(OdbcDescriptors, RecordFieldsOfABoundParameter) {
  SQLHANDLE apd = desc(SQL_ATTR_APP_PARAM_DESC);
  const std::string sApd = std::to_string(num(apd));
  char sText[4] = "x";
  SQLLEN nts = SQL_NTS, ind2 = 0;
  ASSERT_EQ(uniSQLBindParameter(h, 1, SQL_PARAM_INPUT, SQL_C_CHAR, SQL_VARCHAR, 10, 0, sText, 0, &nts), SQL_SUCCESS);
  // Refers into the binding list itself, so later changes show through it. It stays valid while
  // the list is not lengthened or the record unbound, which no step of this test does.
  const Binding& b = *obj(apd).m_bindings[0];

  // The rows are steps, not independent cases: each begins with the record as the previous one
  // left it, so inserting or moving a row changes what the later ones must expect.
  struct Case {
    SQLSMALLINT nRec;
    SQLSMALLINT nField;
    std::intptr_t value;
    SQLRETURN nRet;
    SQLINTEGER nNative;       // 0: no diagnostic
    std::string sText;        // part of the message after the handle
    // Given for refused steps too, where it repeats the previous value and so proves that nothing
    // was changed.
    SQLSMALLINT nConcise;     // the record's type afterwards
    // Precision, interval precision and length all write this one value: in the table it goes from
    // 10 to 40, then 4, then 77.
    SQLULEN uColumnSize;      // and its column size
  };
  const std::string sCode = FormatFieldIdentifier(SQL_DESC_DATETIME_INTERVAL_CODE);
  const std::string sPrec = FormatFieldIdentifier(SQL_DESC_PRECISION);
  // An interval code completes a verbose type: type 9 with code 3 becomes 93, and type 10 with
  // code 13 becomes 113. The same code 3 is then refused, because the type is now 93 and no longer
  // 9. The precision is read as a signed 16-bit number, so 0xFFFF is reported as -1. The rows with
  // record 0 show the order of checks: a bad parameter type is reported before the record is
  // looked up, a bad precision after it.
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
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(FormatFieldIdentifier(c.nField) + " rec " + std::to_string(c.nRec) + " value " +
                 std::to_string(c.value));
    EXPECT_EQ(set(apd, c.nRec, c.nField, v(c.value)), c.nRet);
    // Read after successful steps as well: SQL_NO_DATA there means that the new call cleared the
    // record of an earlier failure.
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
  // Replaces the address set one line above, because both fields write the same member of the
  // binding.
  EXPECT_EQ(set(apd, 1, SQL_DESC_INDICATOR_PTR, &ind2), SQL_SUCCESS);
  EXPECT_EQ(b.m_pValue, other);
  EXPECT_EQ(b.m_nBufferLength, 4);
  EXPECT_EQ(b.m_pnStrLenOrInd, &ind2);
  // The 3 comes from the SQL_DESC_SCALE step of the table; none of the steps since then touched
  // it.
  EXPECT_EQ(b.m_nDecimalDigits, 3) << "SQL_DESC_SCALE is kept";

  // An identifier the driver keeps nothing for is refused, not answered
  // with a success that stores nothing.
  for (SQLSMALLINT nField : {SQLSMALLINT{30} /* maximum scale */, SQLSMALLINT{19}, SQLSMALLINT{4444}}) {
    EXPECT_EQ(set(apd, 1, nField, v(9)), SQL_ERROR) << nField;
    const Diag d = diagRec(SQL_HANDLE_DESC, apd, 1);
    EXPECT_EQ(d.sState, "HY091");
    EXPECT_NE(d.sMessage.find("SQLSetDescField descriptor handle " + sApd + " invalid field identifier " +
                              FormatFieldIdentifier(nField)),
              std::string::npos)
        << d.sMessage;
  }

  // A record nobody bound has nothing to hold a field: 226, and nothing
  // changes (the list is not lengthened to reach it; the bound record is
  // untouched).
  EXPECT_EQ(set(apd, 4, SQL_DESC_DATA_PTR, other), SQL_ERROR);
  EXPECT_EQ(diagRec(SQL_HANDLE_DESC, apd, 1).nNative, 226);
  // The list keeps its length of 1, which also keeps the reference b valid.
  EXPECT_EQ(obj(apd).m_bindings.size(), 1u);
  EXPECT_EQ(obj(apd).m_bindings[0]->m_pValue, other);
}

// Checks which kinds of descriptor refuse a field and with what, and in what order the tests for
// field, record and connection are made. Closing the connection comes last, since nothing on it
// works afterwards.
TEST_F(OdbcDescriptors, ImplementationRowAndExplicitDescriptorsAndLookupErrors) {
  SQLHANDLE ird = desc(SQL_ATTR_IMP_ROW_DESC);
  // These fields are called with record 0, which would give 226 if the record were looked up
  // first. Getting 228 shows that the read-only check comes earlier. Value 0 is refused as well,
  // though 0 is accepted for SQL_DESC_UNNAMED on a bound parameter.
  for (SQLSMALLINT nField : {SQL_DESC_CONCISE_TYPE, SQL_DESC_TYPE, SQL_DESC_DATETIME_INTERVAL_PRECISION,
                             SQL_DESC_UNNAMED, SQL_DESC_NAME}) {
    for (std::intptr_t value : {0, 1}) {
      EXPECT_EQ(set(ird, 0, nField, v(value)), SQL_ERROR) << FormatFieldIdentifier(nField);
      EXPECT_EQ(diagRec(SQL_HANDLE_DESC, ird, 1).nNative, 228) << FormatFieldIdentifier(nField);
    }
  }
  EXPECT_TRUE(obj(ird).m_bindings.empty()) << "refused before any record lookup";
  // The fields an application may not set on it, which would change nothing
  // or land in no record: HY016. Where the fetch reports its rows it may.
  for (SQLSMALLINT nField : {SQL_DESC_COUNT, SQL_DESC_ARRAY_SIZE, SQL_DESC_BIND_TYPE, SQL_DESC_BIND_OFFSET_PTR,
                             SQL_DESC_LENGTH, SQL_DESC_SCALE, SQL_DESC_DATA_PTR, SQL_DESC_INDICATOR_PTR}) {
    for (std::intptr_t value : {0, 1}) {
      EXPECT_EQ(set(ird, 1, nField, v(value)), SQL_ERROR) << FormatFieldIdentifier(nField);
      EXPECT_EQ(diagRec(SQL_HANDLE_DESC, ird, 1).sState, "HY016") << FormatFieldIdentifier(nField);
    }
  }
  EXPECT_TRUE(obj(ird).m_bindings.empty()) << "refused before any record lookup";
  SQLULEN uRows = 0;
  EXPECT_EQ(set(ird, 0, SQL_DESC_ROWS_PROCESSED_PTR, &uRows), SQL_SUCCESS);
  EXPECT_EQ(obj(ird).m_pDescRowsProcessedPtr, &uRows);
  // The descriptor keeps the bare address of uRows, so it is cleared before that variable goes out
  // of scope.
  EXPECT_EQ(set(ird, 0, SQL_DESC_ROWS_PROCESSED_PTR, nullptr), SQL_SUCCESS);

  // An explicit descriptor: header fields work, records never hold anything.
  SQLHANDLE hdesc = nullptr;
  // Allocated on the connection, not on a statement, so no bind call fills it and record 2 below
  // is not there.
  ASSERT_EQ(uniSQLAllocHandle(SQL_HANDLE_DESC, hdbc, &hdesc), SQL_SUCCESS);
  EXPECT_EQ(set(hdesc, 0, SQL_DESC_BIND_TYPE, v(0)), SQL_SUCCESS);
  EXPECT_EQ(set(hdesc, 2, SQL_DESC_LENGTH, v(4)), SQL_ERROR);
  EXPECT_EQ(diagRec(SQL_HANDLE_DESC, hdesc, 1).nNative, 226);
  // No statement takes it as its row descriptor (fetch would not read it).
  const SQLHANDLE ard = desc(SQL_ATTR_APP_ROW_DESC);
  EXPECT_EQ(uniSQLSetStmtAttr(SQL_C_CHAR, h, SQL_ATTR_APP_ROW_DESC, hdesc, SQL_IS_POINTER), SQL_ERROR);
  EXPECT_EQ(diagRec(SQL_HANDLE_STMT, h, 1).sState, "HYC00");
  // The statement still answers with its automatic descriptor, so the refused call did not replace
  // it.
  EXPECT_EQ(desc(SQL_ATTR_APP_ROW_DESC), ard);

  // Not a descriptor; a descriptor whose connection is gone.
  EXPECT_EQ(set(h, 1, SQL_DESC_DATA_PTR, nullptr), SQL_INVALID_HANDLE);
  EXPECT_EQ(set(handleFromNumber(0xFFFFFFFFFFull), 0, SQL_DESC_COUNT, v(0)), SQL_INVALID_HANDLE);
  // Closes the connection beneath the handles, which stay allocated. The descriptor is therefore
  // still found, and the call fails with a diagnostic instead of SQL_INVALID_HANDLE.
  ASSERT_TRUE(hubwire::closeConnection(0, uConn).IsNil());
  EXPECT_EQ(set(ard, 0, SQL_DESC_COUNT, v(0)), SQL_ERROR);
  EXPECT_EQ(diagRec(SQL_HANDLE_DESC, ard, 1).nNative, 287);
  // An explicit descriptor can still be freed after its connection is closed.
  EXPECT_EQ(uniSQLFreeHandle(SQL_HANDLE_DESC, hdesc), SQL_SUCCESS);
}

// SQLGetDescField and SQLGetDescRec read back what the bindings hold, each
// field in its own size; a record above the count is SQL_NO_DATA, record 0
// 07009, a field the descriptor does not have HY091.
TEST_F(OdbcDescriptors, GetDescFieldAndRecReadTheBindingsBack) {
  // Rows are read through one descriptor, parameters through two: the application's has the C side
  // and the implementation's the SQL side of the same bindings.
  const SQLHANDLE ard = desc(SQL_ATTR_APP_ROW_DESC), apd = desc(SQL_ATTR_APP_PARAM_DESC);
  const SQLHANDLE ipd = desc(SQL_ATTR_IMP_PARAM_DESC);
  SQLINTEGER id = 0;
  char name[8] = "";
  SQLLEN indId = 0, indName = 0;
  ASSERT_EQ(uniSQLBindCol(h, 1, SQL_C_SLONG, &id, 0, &indId), SQL_SUCCESS);
  // Column 2 is left out on purpose: the count is then 3, with an unbound record below it.
  ASSERT_EQ(uniSQLBindCol(h, 3, SQL_C_CHAR, name, sizeof name, &indName), SQL_SUCCESS);
  char dec[16] = "1.25";
  SQL_TIMESTAMP_STRUCT ts{};
  SQLLEN nts = SQL_NTS, tsLen = sizeof ts;
  // One bind call fills a record in both parameter descriptors: SQL_C_CHAR in the application's
  // and type 3 with size 10 and scale 2 in the implementation's.
  ASSERT_EQ(uniSQLBindParameter(h, 1, SQL_PARAM_INPUT, SQL_C_CHAR, 3 /* SQL_DECIMAL */, 10, 2, dec, sizeof dec, &nts),
            SQL_SUCCESS);
  ASSERT_EQ(uniSQLBindParameter(h, 2, SQL_PARAM_INPUT, SQL_C_TYPE_TIMESTAMP, 93, 26, 6, &ts, sizeof ts, &tsLen),
            SQL_SUCCESS);

  // A 2-byte field leaves the rest of a wider variable alone.
  auto field = [&](SQLHANDLE d, SQLSMALLINT nRec, SQLSMALLINT nField, SQLRETURN nWant = SQL_SUCCESS) {
    // A pattern that no expected answer contains, so the bytes a call did not write can be told
    // from those it did.
    std::int64_t n = 0x5151515151515151;
    EXPECT_EQ(uniSQLGetDescField(SQL_C_CHAR, d, nRec, nField, &n, 0, nullptr), nWant)
        << FormatFieldIdentifier(nField) << " rec " << nRec;
    return n;
  };
  // What a 2-byte field leaves in the variable.
  auto w16 = [](std::int64_t n) { return std::int64_t{0x5151515151510000} | (n & 0xFFFF); };
  EXPECT_EQ(field(ard, 0, SQL_DESC_COUNT), w16(3));
  EXPECT_EQ(field(ard, 0, SQL_DESC_ALLOC_TYPE), w16(SQL_DESC_ALLOC_AUTO));
  // A field of eight bytes replaces the whole pattern, so the plain value is expected.
  EXPECT_EQ(field(ard, 0, SQL_DESC_ARRAY_SIZE), 1);
  // Four bytes are written: the low half becomes 0 and the upper half keeps the pattern.
  EXPECT_EQ(field(ard, 0, SQL_DESC_BIND_TYPE), 0x5151515100000000);
  EXPECT_EQ(field(ard, 1, SQL_DESC_CONCISE_TYPE), w16(SQL_C_SLONG));
  EXPECT_EQ(field(ard, 1, SQL_DESC_DATA_PTR), reinterpret_cast<std::intptr_t>(&id));
  EXPECT_EQ(field(ard, 1, SQL_DESC_INDICATOR_PTR), reinterpret_cast<std::intptr_t>(&indId));
  EXPECT_EQ(field(ard, 3, SQL_DESC_OCTET_LENGTH), 8);
  EXPECT_EQ(field(ard, 3, SQL_DESC_OCTET_LENGTH_PTR), reinterpret_cast<std::intptr_t>(&indName));
  EXPECT_EQ(field(ard, 2, SQL_DESC_CONCISE_TYPE), w16(SQL_C_DEFAULT)) << "unbound below the count";
  // Record 4 is above the count of 3, which is the end of the data and not an error, and the
  // variable is left as it was.
  EXPECT_EQ(field(ard, 4, SQL_DESC_CONCISE_TYPE, SQL_NO_DATA), 0x5151515151515151);
  EXPECT_EQ(field(ard, 0, SQL_DESC_CONCISE_TYPE, SQL_ERROR), 0x5151515151515151);
  EXPECT_EQ(diagRec(SQL_HANDLE_DESC, ard, 1).sState, "07009");
  EXPECT_EQ(field(ard, 1, SQL_DESC_NULLABLE, SQL_ERROR), 0x5151515151515151);
  EXPECT_EQ(diagRec(SQL_HANDLE_DESC, ard, 1).sState, "HY091");
  EXPECT_EQ(field(ard, 0, SQL_DESC_ROWS_PROCESSED_PTR, SQL_ERROR), 0x5151515151515151);

  EXPECT_EQ(field(apd, 0, SQL_DESC_COUNT), w16(2));
  EXPECT_EQ(field(apd, 2, SQL_DESC_CONCISE_TYPE), w16(SQL_C_TYPE_TIMESTAMP));
  EXPECT_EQ(field(apd, 2, SQL_DESC_TYPE), w16(SQL_DATETIME));
  EXPECT_EQ(field(apd, 2, SQL_DESC_DATETIME_INTERVAL_CODE), w16(3));
  EXPECT_EQ(field(ipd, 1, SQL_DESC_CONCISE_TYPE), w16(3));
  // Precision and length both answer with the column size given to the bind call, here 10.
  EXPECT_EQ(field(ipd, 1, SQL_DESC_PRECISION), w16(10));
  EXPECT_EQ(field(ipd, 1, SQL_DESC_SCALE), w16(2));
  EXPECT_EQ(field(ipd, 1, SQL_DESC_LENGTH), 10);
  EXPECT_EQ(field(ipd, 1, SQL_DESC_PARAMETER_TYPE), w16(SQL_PARAM_INPUT));
  EXPECT_EQ(field(ipd, 1, SQL_DESC_NULLABLE), w16(1));
  EXPECT_EQ(field(ipd, 1, SQL_DESC_DATA_PTR, SQL_ERROR), 0x5151515151515151);
  EXPECT_EQ(field(ipd, 0, SQL_DESC_COUNT), w16(2));

  // The record at once.
  SQLCHAR nm[8] = "zz";
  SQLSMALLINT nLen = -1, nType = -1, nSub = -1, nPrec = -1, nScale = -1, nNull = -1;
  SQLLEN nLength = -1;
  ASSERT_EQ(uniSQLGetDescRec(SQL_C_CHAR, ipd, 2, ApiText{nm, nullptr}, sizeof nm, &nLen, &nType, &nSub, &nLength,
                             &nPrec, &nScale, &nNull),
            SQL_SUCCESS);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(nm)), "");
  EXPECT_EQ(nLen, 0);
  EXPECT_EQ(nType, SQL_DATETIME);
  EXPECT_EQ(nSub, 3);
  // The record's length is the size of the bound buffer in bytes, while the precision is the
  // column size of 26.
  EXPECT_EQ(nLength, static_cast<SQLLEN>(sizeof ts));
  EXPECT_EQ(nPrec, 26);
  EXPECT_EQ(nScale, 6);
  EXPECT_EQ(nNull, 1);
  ASSERT_EQ(uniSQLGetDescRec(SQL_C_CHAR, ard, 1, ApiText{nm, nullptr}, sizeof nm, &nLen, &nType, &nSub, &nLength,
                             &nPrec, &nScale, &nNull),
            SQL_SUCCESS);
  EXPECT_EQ(nType, SQL_C_SLONG);
  EXPECT_EQ(nNull, 2) << "not known of an application's buffer";
  EXPECT_EQ(uniSQLGetDescRec(SQL_C_CHAR, ard, 4, ApiText{nm, nullptr}, sizeof nm, &nLen, &nType, nullptr, nullptr,
                             nullptr, nullptr, nullptr),
            SQL_NO_DATA);
  EXPECT_EQ(uniSQLGetDescRec(SQL_C_CHAR, ard, 0, ApiText{}, 0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                             nullptr),
            SQL_ERROR);
  EXPECT_EQ(diagRec(SQL_HANDLE_DESC, ard, 1).sState, "07009");
  // Descriptors that are not there.
  for (SQLHANDLE d : {handleFromNumber(0xFFFFFFFFFFull), SQLHANDLE{nullptr}, h}) {
    // The output pointers are null, so the handle has to be refused before anything is stored.
    EXPECT_EQ(uniSQLGetDescField(SQL_C_CHAR, d, 0, SQL_DESC_COUNT, nullptr, 0, nullptr), SQL_INVALID_HANDLE);
    EXPECT_EQ(uniSQLGetDescRec(SQL_C_CHAR, d, 1, ApiText{}, 0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                               nullptr),
              SQL_INVALID_HANDLE);
  }
}

// SQLSetDescRec binds a record of an application descriptor, which fetch
// then fills; SQLCopyDesc hands one statement's bindings to another. What
// they cannot honour is refused and changes nothing.
TEST_F(OdbcDescriptors, SetDescRecAndCopyDescBindWhatFetchReads) {
  // Binds by record instead of by column, then follows the bindings through refused changes, a
  // copy to a second statement and an unbinding. The row buffers are shared by both statements, so
  // each fetch overwrites what the previous one left.
  const SQLHANDLE ard = desc(SQL_ATTR_APP_ROW_DESC), ird = desc(SQL_ATTR_IMP_ROW_DESC);
  const SQLHANDLE apd = desc(SQL_ATTR_APP_PARAM_DESC), ipd = desc(SQL_ATTR_IMP_PARAM_DESC);
  SQLINTEGER id = 0;
  char name[8] = "";
  SQLLEN indId = 0, indName = 0;
  // Length and indicator are the same address here, as a binding holds one address for both.
  ASSERT_EQ(uniSQLSetDescRec(ard, 1, SQL_C_SLONG, 0, sizeof id, 0, 0, &id, &indId, &indId), SQL_SUCCESS);
  // With one of the two addresses null, the other is used: the fetch below stores the length 2 of
  // "n1" in indName.
  ASSERT_EQ(uniSQLSetDescRec(ard, 2, SQL_C_CHAR, 0, sizeof name, 0, 0, name, nullptr, &indName), SQL_SUCCESS);
  ASSERT_EQ(execDirect("rows 3"), SQL_SUCCESS);
  ASSERT_EQ(uniSQLFetch(h), SQL_SUCCESS);
  EXPECT_EQ(id, 1);
  EXPECT_STREQ(name, "n1");
  EXPECT_EQ(indName, 2);

  // Refused, nothing changed.
  SQLLEN other = 0;
  SQLHANDLE hdesc = nullptr;
  ASSERT_EQ(uniSQLAllocHandle(SQL_HANDLE_DESC, hdbc, &hdesc), SQL_SUCCESS);
  // The type, the subtype, the record number and the indicator vary from case to case; the loop
  // passes the same buffer, length and length address for every one.
  struct Refused {
    SQLHANDLE d;
    SQLSMALLINT nRec, nType, nSub;
    SQLLEN* pnIndicator;
    const char* pcState;
  };
  // Subtype 7 forms no datetime type. The last row names a record that does not exist yet; the
  // same descriptor accepts the call further down, once a parameter is bound.
  const Refused refused[] = {
      {ard, 1, SQL_C_SLONG, 0, &other, "HYC00"},  // length and indicator apart
      {ird, 1, SQL_C_SLONG, 0, &indId, "HY016"},
      {hdesc, 1, SQL_C_SLONG, 0, &indId, "HYC00"},
      {ard, 0, SQL_C_SLONG, 0, &indId, "07009"},
      {ard, 1, SQL_DATETIME, 7, &indId, "HY092"},
      {apd, 1, -11 /* SQL_C_GUID */, 0, &indId, "HYC00"},
      {ipd, 1, 4, 0, &indId, "07009"},  // no parameter bound there
  };
  for (const Refused& r : refused) {
    SCOPED_TRACE(std::string(r.pcState) + " type " + std::to_string(r.nType));
    EXPECT_EQ(uniSQLSetDescRec(r.d, r.nRec, r.nType, r.nSub, 4, 0, 0, &id, &indId, r.pnIndicator), SQL_ERROR);
    EXPECT_EQ(diagRec(SQL_HANDLE_DESC, r.d, 1).sState, r.pcState);
  }
  EXPECT_EQ(obj(ard).m_bindings[0]->m_pnStrLenOrInd, &indId);
  EXPECT_TRUE(obj(apd).m_bindings.empty());
  // The next fetch still writes to id, so the original binding survived the refused calls on
  // record 1.
  ASSERT_EQ(uniSQLFetch(h), SQL_SUCCESS);
  EXPECT_EQ(id, 2);

  // A copy onto another statement's row descriptor: its fetch fills the
  // same buffers.
  SQLHANDLE h2 = allocStmt();
  SQLHANDLE ard2 = nullptr;
  ASSERT_EQ(uniSQLGetStmtAttr(SQL_C_CHAR, h2, SQL_ATTR_APP_ROW_DESC, &ard2, 0, nullptr), SQL_SUCCESS);
  // The copy carries over the buffer addresses, not the buffers, so id and name must stay alive
  // for the second statement too.
  ASSERT_EQ(uniSQLCopyDesc(ard, ard2), SQL_SUCCESS);
  ASSERT_EQ(uniSQLExecDirect(SQL_C_CHAR, h2, ApiText{reinterpret_cast<SQLCHAR*>(const_cast<char*>("rows 1")), nullptr},
                             SQL_NTS),
            SQL_SUCCESS);
  // Reset because the first statement's fetch left 2 here; the 1 below can then only come from the
  // second statement.
  id = 0;
  ASSERT_EQ(uniSQLFetch(h2), SQL_SUCCESS);
  EXPECT_EQ(id, 1);
  EXPECT_STREQ(name, "n1");
  // The copy's refusals.
  for (const auto& [src, dst, state] :
       {std::tuple{ard, ird, "HY016"}, std::tuple{ird, ard2, "HYC00"}, std::tuple{ard, hdesc, "HYC00"}}) {
    EXPECT_EQ(uniSQLCopyDesc(src, dst), SQL_ERROR);
    // The diagnostic is recorded on the destination of the copy, not on its source.
    EXPECT_EQ(diagRec(SQL_HANDLE_DESC, dst, 1).sState, state);
  }
  // A status array copied onto a parameter descriptor would be a parameter
  // operation array, which execution does not read.
  SQLUSMALLINT aOperation[1] = {0};
  SQLHANDLE apd2 = nullptr;
  ASSERT_EQ(uniSQLGetStmtAttr(SQL_C_CHAR, h2, SQL_ATTR_APP_PARAM_DESC, &apd2, 0, nullptr), SQL_SUCCESS);
  // On the row descriptor the status array is accepted. The same source was copied successfully
  // above, so this field alone makes the copy onto the parameter descriptor fail.
  ASSERT_EQ(uniSQLSetDescField(SQL_C_CHAR, ard, 0, SQL_DESC_ARRAY_STATUS_PTR, aOperation, 0), SQL_SUCCESS);
  EXPECT_EQ(uniSQLCopyDesc(ard, apd2), SQL_ERROR);
  EXPECT_EQ(diagRec(SQL_HANDLE_DESC, apd2, 1).sState, "HYC00");
  EXPECT_EQ(obj(apd2).m_pDescArrayStatusPtr, nullptr);
  // Removes the address of the local array again, so that no later fetch or copy works with it.
  ASSERT_EQ(uniSQLSetDescField(SQL_C_CHAR, ard, 0, SQL_DESC_ARRAY_STATUS_PTR, nullptr, 0), SQL_SUCCESS);
  EXPECT_EQ(uniSQLCopyDesc(handleFromNumber(0xFFFFFFFFFFull), ard2), SQL_INVALID_HANDLE);
  EXPECT_EQ(uniSQLCopyDesc(ard, h2), SQL_INVALID_HANDLE);
  // The records from the successful copy are still there after the refused copies.
  EXPECT_EQ(obj(ard2).m_bindings.size(), 2u);

  // A record bound with no buffer and no length is unbound.
  EXPECT_EQ(uniSQLSetDescRec(ard, 2, SQL_C_CHAR, 0, 0, 0, 0, nullptr, nullptr, nullptr), SQL_SUCCESS);
  // The slot stays in the list and is empty; the record is not removed from it.
  EXPECT_FALSE(obj(ard).m_bindings[1]);
  // The implementation parameter descriptor takes the SQL type of a bound
  // parameter.
  SQLINTEGER n = 5;
  ASSERT_EQ(uniSQLBindParameter(h, 1, SQL_PARAM_INPUT, SQL_C_SLONG, 4, 0, 0, &n, 0, nullptr), SQL_SUCCESS);
  // The column size is taken from the precision, 12, and not from the length, 8. No buffer is
  // passed, as this side describes the SQL type and not the memory.
  EXPECT_EQ(uniSQLSetDescRec(ipd, 1, 2 /* SQL_NUMERIC */, 0, 8, 12, 3, nullptr, nullptr, nullptr), SQL_SUCCESS);
  EXPECT_EQ(obj(ipd).m_bindings[0]->m_nConciseDataType, 2);
  EXPECT_EQ(obj(ipd).m_bindings[0]->m_nColumnSize, 12u);
  EXPECT_EQ(obj(ipd).m_bindings[0]->m_nDecimalDigits, 3);
  // The application's side of the same parameter keeps its C type, so a change of the SQL type
  // does not leak across.
  EXPECT_EQ(obj(apd).m_bindings[0]->m_nConciseDataType, SQL_C_SLONG);
  uniSQLFreeHandle(SQL_HANDLE_STMT, h2);
  uniSQLFreeHandle(SQL_HANDLE_DESC, hdesc);
}

// Sets the array sizes through statement attributes, where the substitution of 1 must be visible
// in the return code, in the diagnostic and in the value read back.
TEST_F(OdbcDescriptors, ArraySizeAttributesKeepOneAndSayWhy) {
  const std::string sStmt = std::to_string(num(h));
  struct Case {
    SQLINTEGER nAttr;
    std::intptr_t value;
    SQLRETURN nRet;
  };
  // Too small a value is treated like too large a one: 0 also gives the warning and is replaced by
  // 1. Setting 1 itself succeeds without a warning.
  const Case cases[] = {
      {SQL_ATTR_ROW_ARRAY_SIZE, 10, SQL_SUCCESS_WITH_INFO}, {SQL_ATTR_ROW_ARRAY_SIZE, 1, SQL_SUCCESS},
      {SQL_ATTR_PARAMSET_SIZE, 0, SQL_SUCCESS_WITH_INFO},   {SQL_ATTR_PARAMSET_SIZE, 1, SQL_SUCCESS},
      {SQL_ROWSET_SIZE, 100, SQL_SUCCESS_WITH_INFO},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(FormatAttribute(c.nAttr) + " " + std::to_string(c.value));
    EXPECT_EQ(uniSQLSetStmtAttr(SQL_C_WCHAR, h, c.nAttr, v(c.value), 0), c.nRet);
    const Diag d = diagRec(SQL_HANDLE_STMT, h, 1);
    if (c.nRet == SQL_SUCCESS_WITH_INFO) {
      EXPECT_EQ(d.sState, "01S02");
      EXPECT_EQ(d.nNative, 0);
      // The message names the attribute and the rejected value, so an application's log shows
      // which request was changed.
      EXPECT_NE(d.sMessage.find("SQLSetStmtAttr handle " + sStmt + " " + FormatAttribute(c.nAttr) + " value " +
                                std::to_string(c.value) + " is not supported and 1 is kept"),
                std::string::npos)
          << d.sMessage;
    }
    if (c.nAttr != 0) {
      // Starts at 99, a value no case sets, so reading 1 proves that the call wrote its answer.
      SQLULEN uSize = 99;
      EXPECT_EQ(uniSQLGetStmtAttr(SQL_C_CHAR, h, c.nAttr, &uSize, SQL_IS_UINTEGER, nullptr), SQL_SUCCESS);
      EXPECT_EQ(uSize, 1u);
    }
  }
  // A null output pointer is accepted, and the call succeeds with nowhere to write.
  EXPECT_EQ(uniSQLGetStmtAttr(SQL_C_CHAR, h, SQL_ATTR_ROW_ARRAY_SIZE, nullptr, 0, nullptr), SQL_SUCCESS);
  // A statement that does not exist cannot be told.
  EXPECT_EQ(uniSQLSetStmtAttr(SQL_C_CHAR, handleFromNumber(0xFFFFFFFFFFull), SQL_ATTR_ROW_ARRAY_SIZE, v(2), 0),
            SQL_INVALID_HANDLE);
  // The value 1 needs no substitution, yet the handle is still checked, so the call does not
  // succeed early.
  EXPECT_EQ(uniSQLSetStmtAttr(SQL_C_CHAR, handleFromNumber(0xFFFFFFFFFFull), SQL_ATTR_ROW_ARRAY_SIZE, v(1), 0),
            SQL_INVALID_HANDLE);
}

}  // namespace
