#include "hubwire/odbc/metadata/OdbcColumnAttributes.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "hubwire/odbc/types/OdbcConstants.h"
#include "hubwire/odbc/types/OdbcConvert.h"
#include "hubwire/odbc/types/OdbcTypeCodes.h"
#include "hubwire/odbc/handles/OdbcDiagnostics.h"
#include "hubwire/odbc/handles/OdbcEntryPoints.h"
#include "hubwire/odbc/handles/OdbcHandles.h"
#include "hubwire/odbc/handles/OdbcLog.h"
#include "hubwire/odbc/handles/OdbcMessages.h"
#include "platform/Format.h"

namespace hubwire::odbc {

namespace {

bool isCharacterType(SQLSMALLINT n) {
  return n == SQL_CHAR || n == SQL_VARCHAR || n == SQL_LONGVARCHAR || (n <= SQL_WCHAR && n >= SQL_WLONGVARCHAR);
}

// The digits of the fraction of a time or timestamp column's values: "." and
// its digits follow the whole part.
std::int64_t withFraction(std::int64_t nWhole, std::int64_t nScale) {
  return nScale > 0 ? nWhole + 1 + nScale : nWhole;
}

// n times k, held at INT64_MAX.
std::int64_t times(std::int64_t n, std::int64_t k) {
  return n > std::numeric_limits<std::int64_t>::max() / k ? std::numeric_limits<std::int64_t>::max() : n * k;
}

// The most bytes a character of the server's text takes in UTF-8 (a
// character the server counts is one UTF-16 unit; a pair of them takes 4
// bytes).
constexpr std::int64_t UTF8_BYTES_A_CHARACTER = 3;

}  // namespace

ColumnSizes columnSizes(SQLSMALLINT nSQLType, std::int64_t nByteCount, std::int64_t nPrecision, std::int64_t nScale,
                        std::uint64_t uMaxCharacterCount) {
  const std::int64_t nChars =
      static_cast<std::int64_t>(std::min<std::uint64_t>(uMaxCharacterCount, std::numeric_limits<std::int64_t>::max()));
  auto fixed = [](std::int64_t nSize, std::int64_t nDisplay, std::int64_t nOctets) {
    return ColumnSizes{nSize, nDisplay, nOctets};
  };
  if (isCharacterType(nSQLType)) {
    // A CHAR's field is as wide as its byte count, padded with blanks past
    // its characters: its text is that long.
    std::int64_t n = nChars > 0 ? nChars : nByteCount;
    if (nSQLType == SQL_CHAR || nSQLType == SQL_WCHAR) n = std::max(n, nByteCount);
    return fixed(n, n, std::max(nByteCount, times(n, UTF8_BYTES_A_CHARACTER)));
  }
  switch (nSQLType) {
    case SQL_BINARY: case SQL_VARBINARY: case SQL_LONGVARBINARY:
      return fixed(nByteCount, times(nByteCount, 2), nByteCount);  // two hexadecimal digits a byte
    case SQL_DECIMAL: case SQL_NUMERIC: {
      // A sign, the digits, a point before the fraction and a 0 before a
      // point that no whole digit precedes; a scale above the precision puts
      // zeros after the point ("-.00999" of NUMBER(3,5)).
      const std::int64_t nDisplay = decimalTextWidth(nPrecision, nScale);
      return fixed(nPrecision, nDisplay, nDisplay);
    }
    case SQL_DOUBLE: return fixed(40, NUMBER_TEXT_WIDTH, NUMBER_TEXT_WIDTH);  // a floating NUMBER's text
    case SQL_FLOAT: return fixed(15, DOUBLE_TEXT_WIDTH, 8);
    case SQL_REAL: return fixed(7, 14, 4);
    case SQL_TINYINT: return fixed(3, 4, 1);
    case SQL_SMALLINT: return fixed(5, 6, 2);
    case SQL_INTEGER: return fixed(10, 11, 4);
    case SQL_BIGINT: return fixed(19, 20, 8);
    case SQL_BIT: return fixed(1, 1, 1);
    case SQL_TYPE_DATE: return fixed(10, 10, static_cast<std::int64_t>(sizeof(SQL_DATE_STRUCT)));
    // A time's and a timestamp's field is its text (with a zone's six
    // characters where it has one).
    case SQL_TYPE_TIME: {
      const std::int64_t n = std::max(withFraction(8, nScale), nByteCount);
      return fixed(n, n, static_cast<std::int64_t>(sizeof(SQL_TIME_STRUCT)));
    }
    case SQL_TYPE_TIMESTAMP: {
      const std::int64_t n = std::max(withFraction(19, nScale), nByteCount);
      return fixed(n, n, static_cast<std::int64_t>(sizeof(SQL_TIMESTAMP_STRUCT)));
    }
    default:
      break;
  }
  if (nSQLType >= SQL_INTERVAL_YEAR && nSQLType <= SQL_INTERVAL_MINUTE_TO_SECOND) {
    // The longest text of each kind with a leading field of 4 digits, a
    // sign and 6 digits of fraction, or the field's width.
    static constexpr std::int64_t WIDTH[] = {5, 5, 5, 5, 5, 5, 8, 8, 11, 24, 8, 21, 18};
    const std::int64_t n = std::max(WIDTH[nSQLType - SQL_INTERVAL_YEAR], nByteCount);
    return fixed(n, n, static_cast<std::int64_t>(sizeof(SQL_INTERVAL_STRUCT)));
  }
  return fixed(nByteCount, nByteCount, nByteCount);
}

namespace {

bool isNumericType(SQLSMALLINT n) { return n == -6 || n == -5 || (n >= 2 && n <= 8); }

SQLSMALLINT nullabilityCode(const qm::dbi::ColumnNullable& c) {
  if (!c.known) return 2;  // SQL_NULLABLE_UNKNOWN
  return c.nullable ? 1 : 0;
}

// Column n of a looked-up statement's view (the lookup checked n).
struct ColumnView {
  std::string sName;
  std::string sTypeName;
  SQLSMALLINT nSQLType = 0;
  std::int64_t nLength = 0;
  std::int64_t nPrecision = 0;
  std::int64_t nScale = 0;
  qm::dbi::ColumnNullable nullable;
};

ColumnView columnOf(const Statement& st, SQLUSMALLINT ColumnNumber) {
  const std::size_t i = ColumnNumber - 1u;
  ColumnView c;
  if (i < st.asColumnNames.size()) c.sName = st.asColumnNames[i];
  if (i < st.asTypeNames.size()) c.sTypeName = st.asTypeNames[i];
  if (i < st.anSQLTypes.size()) c.nSQLType = st.anSQLTypes[i];
  if (i < st.aptColumnTypes.size()) {
    const qm::dbi::ColumnType& t = st.aptColumnTypes[i];
    c.nLength = t.length.length;
    c.nPrecision = t.precisionScale.precision;
    c.nScale = t.precisionScale.scale;
    c.nullable = t.nullable;
  }
  return c;
}

template <class T>
void put(T* p, T v) {
  if (p != nullptr) *p = v;
}

quelmarksql::api::ColumnSummary columnSummaryOf(const Statement& st, SQLUSMALLINT ColumnNumber) {
  if (st.active && st.active->m_quelmarkRows) {
    const std::vector<quelmarksql::api::ColumnSummary> a = st.active->m_quelmarkRows->GetColumnMetadata();
    if (ColumnNumber - 1u < a.size()) return a[ColumnNumber - 1u];
  }
  return {};
}

ColumnSizes sizesOf(const ColumnView& c, const quelmarksql::api::ColumnSummary& md) {
  return columnSizes(c.nSQLType, c.nLength, c.nPrecision, c.nScale, md.M_uMaxCharacterCount);
}

// SQL_COLUMN_LENGTH of ODBC 2: the bytes a value takes in the column's
// default C type (character data for the numbers kept as decimal digits).
std::int64_t odbc2Length(const ColumnView& c, const quelmarksql::api::ColumnSummary& md) {
  switch (c.nSQLType) {
    case SQL_FLOAT: return 8;
    case SQL_TYPE_TIMESTAMP: return 16;
    default: return sizesOf(c, md).nOctetLength;
  }
}

// SQL_COLUMN_SCALE of ODBC 2: the digits after the point of a number, a
// time, a timestamp or an interval with seconds; 0 for the others.
std::int64_t odbc2Scale(const ColumnView& c) {
  switch (c.nSQLType) {
    case SQL_DECIMAL: case SQL_NUMERIC: case SQL_TYPE_TIME: case SQL_TYPE_TIMESTAMP:
    // The interval SQL types have the codes of their C types.
    case SQL_C_INTERVAL_SECOND: case SQL_C_INTERVAL_DAY_TO_SECOND: case SQL_C_INTERVAL_HOUR_TO_SECOND:
    case SQL_C_INTERVAL_MINUTE_TO_SECOND:
      return c.nScale;
    default: return 0;
  }
}

ColumnAttributeAnswer columnAttributeOf(const ColumnView& c, const quelmarksql::api::ColumnSummary& md,
                                        SQLUSMALLINT FieldIdentifier) {
  using Kind = ColumnAttributeAnswer::Kind;
  const bool bNumeric = isNumericType(c.nSQLType);
  auto number = [](std::int64_t n) { return ColumnAttributeAnswer{Kind::Number, n, {}}; };
  auto text = [](std::string s) { return ColumnAttributeAnswer{Kind::Text, 0, std::move(s)}; };
  switch (FieldIdentifier) {
    // The three ODBC 2 identifiers whose meaning ODBC 3 changed (the driver
    // manager maps the other ODBC 2 codes itself).
    case 3: return number(odbc2Length(c, md));                                   // SQL_COLUMN_LENGTH
    case 4: return number(sizesOf(c, md).nColumnSize);                           // SQL_COLUMN_PRECISION
    case 5: return number(odbc2Scale(c));                                        // SQL_COLUMN_SCALE
    case 2: return number(c.nSQLType);                                           // SQL_DESC_CONCISE_TYPE
    case 6: return number(sizesOf(c, md).nDisplaySize);                          // SQL_DESC_DISPLAY_SIZE
    case 8: return number(md.M_bSigned ? 0 : 1);                                 // SQL_DESC_UNSIGNED
    case 9: return number(c.nSQLType == 3 ? 1 : 0);                              // SQL_DESC_FIXED_PREC_SCALE
    case 10: return number(0);                                                   // SQL_DESC_UPDATABLE
    case 11: return number(md.M_bIdentityColumn ? 1 : 0);                        // SQL_DESC_AUTO_UNIQUE_VALUE
    case 12: return number(md.M_bCaseSensitive ? 1 : 0);                         // SQL_DESC_CASE_SENSITIVE
    case 13: return number(c.nSQLType == -4 || c.nSQLType == -1 ? 0 : 3);        // SQL_DESC_SEARCHABLE
    case 14: return text(c.sTypeName);                                           // SQL_DESC_TYPE_NAME
    case 15: return text(md.M_sObjectName);                                      // SQL_DESC_TABLE_NAME
    case 16: return text(md.M_sDatabaseName);                                    // SQL_DESC_SCHEMA_NAME
    case 17: return text(md.M_sCatalogName);                                     // SQL_DESC_CATALOG_NAME
    case 18:                                                                     // SQL_DESC_LABEL
      return text(!md.M_sAsClauseName.empty() ? md.M_sAsClauseName
                  : !md.M_sTitle.empty()      ? md.M_sTitle
                                              : md.M_sName);
    case 22: return text(md.M_sName);                                            // SQL_DESC_BASE_COLUMN_NAME
    case 23: return text(md.M_sObjectName);                                      // SQL_DESC_BASE_TABLE_NAME
    case 27: return text(bNumeric ? "" : "'");                                   // SQL_DESC_LITERAL_PREFIX
    case 28:                                                                     // SQL_DESC_LITERAL_SUFFIX
      return text(bNumeric ? "" : c.nSQLType == -2 ? "'xb" : (c.nSQLType == -3 || c.nSQLType == -4) ? "'xbv" : "'");
    case 29: return text("");                                                    // SQL_DESC_LOCAL_TYPE_NAME
    case 32: return number(bNumeric ? 10 : 0);                                   // SQL_DESC_NUM_PREC_RADIX
    case 1002: return number(c.nSQLType);                                        // SQL_DESC_TYPE
    case 1003: return number(sizesOf(c, md).nColumnSize);                        // SQL_DESC_LENGTH
    case 1005: return number(c.nPrecision);                                      // SQL_DESC_PRECISION
    case 1006: return number(c.nScale);                                          // SQL_DESC_SCALE
    case 1008: return number(nullabilityCode(c.nullable));                       // SQL_DESC_NULLABLE
    case 1011: return text(c.sName);                                             // SQL_DESC_NAME
    case 1012: return number(c.sName.empty() ? 1 : 0);                           // SQL_DESC_UNNAMED
    case 1013: return number(sizesOf(c, md).nOctetLength);                       // SQL_DESC_OCTET_LENGTH
    default: return {};                                                          // nothing to answer
  }
}

}  // namespace

ColumnAttributeAnswer columnAttribute(const Statement& st, SQLUSMALLINT ColumnNumber, SQLUSMALLINT FieldIdentifier) {
  return columnAttributeOf(columnOf(st, ColumnNumber), columnSummaryOf(st, ColumnNumber), FieldIdentifier);
}

SQLRETURN uniSQLDescribeCol(SQLSMALLINT ApiTargetType, SQLHSTMT hstmt, SQLUSMALLINT ColumnNumber, ApiText ColumnName,
                            SQLSMALLINT BufferLength, SQLSMALLINT* NameLengthPtr, SQLSMALLINT* DataTypePtr,
                            SQLULEN* ColumnSizePtr, SQLSMALLINT* DecimalDigitsPtr, SQLSMALLINT* NullablePtr) {
  std::uint64_t uLog = getEnvOdbcLogLevel();
  const std::uint64_t uStmt = handleNumber(hstmt);
  TraceCall trace(uLog, [&] {
    return qm::Sprintf("SQLDescribeCol ApiTargetType=%v hstmt=%v ColumnNumber=%v BufferLength=%v",
                       FormatCType(ApiTargetType), uStmt, ColumnNumber, BufferLength);
  });
  StatementView view = getStatementValidateColumn(uLog, "SQLDescribeCol", hstmt, ColumnNumber, false);
  if (view.nRet != SQL_SUCCESS) return trace.Return(view.nRet);
  OdbcObject& obj = *view.stmt.obj;
  const ColumnView c = columnOf(view.stmt, ColumnNumber);
  const std::int64_t nColumnSize = sizesOf(c, columnSummaryOf(view.stmt, ColumnNumber)).nColumnSize;
  const SQLSMALLINT nNullable = nullabilityCode(c.nullable);
  debugf(uLog,
         "SQLDescribeCol hstmt=%v m_uRowsHandle=%v ColumnNumber=%v sColumnName=%v sTypeName=%v nSQLType=%v "
         "nColumnLength=%v nPrecision=%v bNullableKnown=%v bNullable=%v nNullable=%v",
         uStmt, obj.m_uRowsHandle, ColumnNumber, escapeForLog(c.sName), c.sTypeName, FormatSQLType(c.nSQLType),
         c.nLength, c.nPrecision, c.nullable.known, c.nullable.nullable, FormatSQLNullable(nNullable));
  if (BufferLength < 0) {
    debugf(uLog, "SQLDescribeCol hstmt=%v invalid BufferLength=%v", uStmt, BufferLength);
    return trace.Return(recordError(obj, view.stmt.leased.get(),
                                    core::Rep3(ODBC_INVALID_LENGTH(), "SQLDescribeCol", uStmt, int{BufferLength})));
  }
  const CopyResult r = copyStringToOutput<SQLSMALLINT>(uLog, ApiTargetType, c.sName, ColumnName, BufferLength,
                                                       NameLengthPtr);
  put<SQLSMALLINT>(DataTypePtr, c.nSQLType);
  put<SQLULEN>(ColumnSizePtr, static_cast<SQLULEN>(std::max<std::int64_t>(nColumnSize, 0)));
  put<SQLSMALLINT>(DecimalDigitsPtr, static_cast<SQLSMALLINT>(c.nScale));
  put<SQLSMALLINT>(NullablePtr, nNullable);
  if (r.bTruncated) {
    recordWarning(obj, view.stmt.leased.get(), core::Rep3(core::E_254, r.nCopied, uStmt, ColumnNumber));
    return trace.Return(SQL_SUCCESS_WITH_INFO);
  }
  return trace.Return(SQL_SUCCESS);
}

SQLRETURN uniSQLColAttribute(SQLSMALLINT ApiTargetType, SQLHSTMT hstmt, SQLUSMALLINT ColumnNumber,
                             SQLUSMALLINT FieldIdentifier, SQLPOINTER CharacterAttributePtr,
                             SQLSMALLINT BufferLength, SQLSMALLINT* StringLengthPtr, SQLLEN* NumericAttributePtr) {
  std::uint64_t uLog = getEnvOdbcLogLevel();
  const std::uint64_t uStmt = handleNumber(hstmt);
  TraceCall trace(uLog, [&] {
    return qm::Sprintf("SQLColAttribute ApiTargetType=%v hstmt=%v ColumnNumber=%v FieldIdentifier=%v BufferLength=%v",
                       FormatCType(ApiTargetType), uStmt, ColumnNumber, FormatFieldIdentifier(FieldIdentifier),
                       BufferLength);
  });
  if (FieldIdentifier == 1001) {  // SQL_DESC_COUNT (the handle is checked also when nothing is written)
    StatementView view = getStatement(uLog, "SQLColAttribute", hstmt, true);
    if (view.nRet != SQL_SUCCESS) return trace.Return(view.nRet);
    if (NumericAttributePtr != nullptr)
      *NumericAttributePtr = static_cast<SQLLEN>(view.stmt.asColumnNames.size());
    return trace.Return(SQL_SUCCESS);
  }
  StatementView view = getStatementValidateColumn(uLog, "SQLColAttribute", hstmt, ColumnNumber, false);
  if (view.nRet != SQL_SUCCESS) return trace.Return(view.nRet);
  OdbcObject& obj = *view.stmt.obj;
  const LeasedConnection* leased = view.stmt.leased.get();
  const ColumnView c = columnOf(view.stmt, ColumnNumber);
  const quelmarksql::api::ColumnSummary md = columnSummaryOf(view.stmt, ColumnNumber);
  const SQLSMALLINT nNullable = nullabilityCode(c.nullable);
  debugf(uLog,
         "SQLColAttribute hstmt=%v m_uRowsHandle=%v ColumnNumber=%v sColumnName=%v sTypeName=%v nSQLType=%v "
         "nColumnLength=%v nPrecision=%v nScale=%v bNullableKnown=%v bNullable=%v nNullable=%v",
         uStmt, obj.m_uRowsHandle, ColumnNumber, escapeForLog(c.sName), c.sTypeName, FormatSQLType(c.nSQLType),
         c.nLength, c.nPrecision, c.nScale, c.nullable.known, c.nullable.nullable, FormatSQLNullable(nNullable));
  const ColumnAttributeAnswer a = columnAttributeOf(c, md, FieldIdentifier);
  if (a.kind == ColumnAttributeAnswer::Kind::None) {
    // An identifier that names no column attribute: refused, not answered
    // with a success that writes nothing.
    debugf(uLog, "SQLColAttribute hstmt=%v ColumnNumber=%v invalid field identifier %v", uStmt, ColumnNumber,
           FormatFieldIdentifier(FieldIdentifier));
    return trace.Return(recordError(
        obj, leased, core::Rep3(ODBC_COLUMN_FIELD_INVALID(), uStmt, ColumnNumber, FormatFieldIdentifier(FieldIdentifier))));
  }
  // A number goes to NumericAttributePtr whatever BufferLength says (an
  // application may pass SQL_IS_INTEGER there); it counts a text's bytes.
  if (a.kind == ColumnAttributeAnswer::Kind::Number) {
    if (NumericAttributePtr != nullptr) *NumericAttributePtr = static_cast<SQLLEN>(a.n);
    return trace.Return(SQL_SUCCESS);
  }
  if (!validCharBufferLength(uLog, "SQLColAttribute", ApiTargetType, BufferLength))
    return trace.Return(recordError(obj, leased,
                                    core::Rep6(core::E_259, "SQLColAttribute", uStmt, obj.m_uRowsHandle, ColumnNumber,
                                               BufferLength, FormatCType(ApiTargetType))));
  if (a.kind == ColumnAttributeAnswer::Kind::Text) {
    const CopyResult r = copyStringToBytesOutput<SQLSMALLINT>(uLog, ApiTargetType, a.s, CharacterAttributePtr,
                                                              BufferLength, StringLengthPtr);
    if (r.bTruncated) {
      recordWarning(obj, leased, core::Rep4(core::E_292, r.nCopied, uStmt, ColumnNumber,
                                            FormatFieldIdentifier(FieldIdentifier)));
      return trace.Return(SQL_SUCCESS_WITH_INFO);
    }
  }
  return trace.Return(SQL_SUCCESS);
}

// The server describes a prepared request's parameters by their count
// only: SQLDescribeParam has no type, size, scale or nullability to give and
// refuses (HYC00), writing none of its outputs. SQLGetInfo answers
// SQL_DESCRIBE_PARAMETER "N" and SQLGetFunctions leaves it out, so that an
// application binds by the types it knows.
SQLRETURN uniSQLDescribeParam(SQLHSTMT hstmt, SQLUSMALLINT ParameterNumber, SQLSMALLINT*, SQLULEN*, SQLSMALLINT*,
                              SQLSMALLINT*) {
  std::uint64_t uLog = getEnvOdbcLogLevel();
  const std::uint64_t uStmt = handleNumber(hstmt);
  TraceCall trace(uLog, [&] {
    return qm::Sprintf("SQLDescribeParam hstmt=%v ParameterNumber=%v", uStmt, ParameterNumber);
  });
  Validated v = validateHandle(uLog, "SQLDescribeParam", SQL_HANDLE_STMT, hstmt);
  if (v.nRet != SQL_SUCCESS) return trace.Return(v.nRet);
  debugf(uLog, "SQLDescribeParam hstmt=%v ParameterNumber=%v: the server describes no parameter", uStmt,
         ParameterNumber);
  return trace.Return(
      recordError(*v.obj, nullptr, core::Rep2(ODBC_FUNCTION_NOT_IMPLEMENTED(), "SQLDescribeParam", uStmt)));
}

}  // namespace hubwire::odbc
