// The type catalogue: each type of the data source is one row of literals,
// each literal cast to its column's type and named by its column; all types
// (SQL_ALL_TYPES) are the union of the rows, which the server orders by
// DATA_TYPE and TYPE_NAME.
#include "hubwire/odbc/metadata/OdbcTypeInfo.h"

#include <array>
#include <optional>
#include <string_view>

#include "hubwire/common/Handles.h"
#include "hubwire/odbc/types/OdbcConstants.h"
#include "hubwire/odbc/handles/OdbcDiagnostics.h"
#include "hubwire/odbc/handles/OdbcEntryPoints.h"
#include "hubwire/odbc/handles/OdbcHandles.h"
#include "hubwire/odbc/handles/OdbcLog.h"
#include "hubwire/odbc/handles/OdbcMessages.h"
#include "hubwire/odbc/types/OdbcTypeCodes.h"
#include "platform/Format.h"

namespace hubwire::odbc {
namespace {

// An absent number or text is NULL.
using Num = std::optional<long>;
using Txt = std::optional<std::string_view>;
constexpr std::nullopt_t N = std::nullopt;

struct TypeRow {
  SQLSMALLINT nCode;
  std::string_view sName;
  long nColumnSize;
  Txt sPrefix, sSuffix, sCreateParams;
  long nCaseSensitive, nSearchable;
  Num nUnsigned, nMinScale, nMaxScale;
  long nSQLDataType;
  Num nDatetimeSub, nRadix, nIntervalPrecision;
};

constexpr std::string_view Q = "'";

// In the order SQL_ALL_TYPES lists them. Every SQL type the driver describes
// a result column with has a row whose TYPE_NAME is the column's and whose
// COLUMN_SIZE and scales hold what SQLDescribeCol says of such a column: a
// floating NUMBER (and a NUMBER(p,s) that the NUMERIC row's precision or
// texts do not hold) is SQL_DOUBLE, "NUMBER" of 40 digits; a CHAR(n) is
// read as its field of n characters padded to 3n bytes, so up to 3 x 32000
// characters; a time or timestamp with its zone is the text of its own row.
constexpr TypeRow TYPE_ROWS[] = {
    {-6, "BYTEINT", 3, N, N, N, 0, 3, 0, N, N, -6, N, 10, N},
    {-5, "BIGINT", 19, N, N, N, 0, 3, 0, N, N, -5, N, 10, N},
    {-4, "BLOB", 2097088000, Q, "'xbv", "length", 0, 0, N, N, N, -4, N, N, N},
    {-3, "VARBYTE", 64000, Q, "'xbv", "length", 0, 3, N, N, N, -3, N, N, N},
    {-2, "BYTE", 64000, Q, "'xb", "length", 0, 3, N, N, N, -2, N, N, N},
    {-1, "CLOB", 1048544000, Q, Q, "length", 1, 0, N, N, N, -1, N, N, N},
    {1, "CHAR", 96000, Q, Q, "length", 1, 3, N, N, N, 1, N, N, N},
    {2, "NUMBER", 38, N, N, "precision,scale", 0, 3, 0, -125, 168, 2, N, 10, N},
    {3, "DECIMAL", 38, N, N, "precision,scale", 0, 3, 0, 0, 38, 3, N, 10, N},
    {4, "INTEGER", 10, N, N, N, 0, 3, 0, N, N, 4, N, 10, N},
    {5, "SMALLINT", 5, N, N, N, 0, 3, 0, N, N, 5, N, 10, N},
    {6, "FLOAT", 15, N, N, N, 0, 3, 0, N, N, 6, N, 10, N},
    {8, "NUMBER", 40, N, N, N, 0, 3, 0, N, N, 8, N, 10, N},
    {12, "VARCHAR", 32000, Q, Q, "length", 1, 3, N, N, N, 12, N, N, N},
    {91, "DATE", 10, Q, Q, N, 0, 3, N, N, N, 9, 1, N, N},
    {92, "TIME", 15, Q, Q, "scale", 0, 3, N, 0, 6, 9, 2, N, N},
    {92, "TIME WITH TIME ZONE", 21, Q, Q, "scale", 0, 3, N, 0, 6, 9, 2, N, N},
    {93, "TIMESTAMP", 26, Q, Q, "scale", 0, 3, N, 0, 6, 9, 3, N, N},
    {93, "TIMESTAMP WITH TIME ZONE", 32, Q, Q, "scale", 0, 3, N, 0, 6, 9, 3, N, N},
    {101, "INTERVAL YEAR", 55, Q, Q, "precision", 0, 3, N, N, N, 10, 1, N, 2},
    {102, "INTERVAL MONTH", 55, Q, Q, "precision", 0, 3, N, N, N, 10, 2, N, 2},
    {103, "INTERVAL DAY", 55, Q, Q, "precision", 0, 3, N, N, N, 10, 3, N, 2},
    {104, "INTERVAL HOUR", 55, Q, Q, "precision", 0, 3, N, N, N, 10, 4, N, 2},
    {105, "INTERVAL MINUTE", 55, Q, Q, "precision", 0, 3, N, N, N, 10, 5, N, 2},
    {106, "INTERVAL SECOND", 55, Q, Q, "precision,scale", 0, 3, N, 0, 6, 10, 6, N, 2},
    {107, "INTERVAL YEAR TO MONTH", 55, Q, Q, "precision", 0, 3, N, N, N, 10, 7, N, 2},
    {108, "INTERVAL DAY TO HOUR", 55, Q, Q, "precision", 0, 3, N, N, N, 10, 8, N, 2},
    {109, "INTERVAL DAY TO MINUTE", 55, Q, Q, "precision", 0, 3, N, N, N, 10, 9, N, 2},
    {110, "INTERVAL DAY TO SECOND", 55, Q, Q, "precision,scale", 0, 3, N, 0, 6, 10, 10, N, 2},
    {111, "INTERVAL HOUR TO MINUTE", 55, Q, Q, "precision", 0, 3, N, N, N, 10, 11, N, 2},
    {112, "INTERVAL HOUR TO SECOND", 55, Q, Q, "precision,scale", 0, 3, N, 0, 6, 10, 12, N, 2},
    {113, "INTERVAL MINUTE TO SECOND", 55, Q, Q, "precision,scale", 0, 3, N, 0, 6, 10, 13, N, 2},
};

struct Column {
  std::string_view sName;
  std::string_view sCast;
};

constexpr std::array<Column, 19> COLUMNS = {{
    {"TYPE_NAME", "VARCHAR(128)"},     {"DATA_TYPE", "SMALLINT"},       {"COLUMN_SIZE", "INTEGER"},
    {"LITERAL_PREFIX", "VARCHAR(128)"}, {"LITERAL_SUFFIX", "VARCHAR(128)"}, {"CREATE_PARAMS", "VARCHAR(128)"},
    {"NULLABLE", "SMALLINT"},          {"CASE_SENSITIVE", "SMALLINT"},  {"SEARCHABLE", "SMALLINT"},
    {"UNSIGNED_ATTRIBUTE", "SMALLINT"}, {"FIXED_PREC_SCALE", "SMALLINT"}, {"AUTO_UNIQUE_VALUE", "SMALLINT"},
    {"LOCAL_TYPE_NAME", "VARCHAR(128)"}, {"MINIMUM_SCALE", "SMALLINT"},  {"MAXIMUM_SCALE", "SMALLINT"},
    {"SQL_DATA_TYPE", "SMALLINT"},     {"SQL_DATETIME_SUB", "SMALLINT"}, {"NUM_PREC_RADIX", "INTEGER"},
    {"INTERVAL_PRECISION", "SMALLINT"},
}};

std::string literal(Num n) { return n ? std::to_string(*n) : std::string("NULL"); }

std::string literal(Txt s) {
  if (!s) return "NULL";
  std::string out = "'";
  for (char c : *s) {
    if (c == '\'') out += '\'';
    out += c;
  }
  return out + "'";
}

// The 19 literals of a row, in column order (all NULL without a row).
std::array<std::string, 19> literals(const TypeRow* r) {
  std::array<std::string, 19> a;
  if (r == nullptr) {
    a.fill("NULL");
    return a;
  }
  a = {literal(Txt(r->sName)), literal(Num(r->nCode)), literal(Num(r->nColumnSize)), literal(r->sPrefix),
       literal(r->sSuffix), literal(r->sCreateParams), literal(Num(1)), literal(Num(r->nCaseSensitive)),
       literal(Num(r->nSearchable)), literal(r->nUnsigned), literal(Num(0)), literal(Num(N)), literal(Txt(N)),
       literal(r->nMinScale), literal(r->nMaxScale), literal(Num(r->nSQLDataType)), literal(r->nDatetimeSub),
       literal(r->nRadix), literal(r->nIntervalPrecision)};
  return a;
}

constexpr std::string_view TYPE_INFO_COMMENT = "/* ODBC SQLGetTypeInfo */ ";

// The SELECT of one row (all NULL and "WHERE 1 = 2" without one).
std::string composeRow(const TypeRow* r) {
  const std::array<std::string, 19> a = literals(r);
  std::string s = "SELECT ";
  for (std::size_t i = 0; i < COLUMNS.size(); ++i) {
    if (i != 0) s += ", ";
    s += "CAST (";
    s += a[i];
    s += " AS ";
    s += COLUMNS[i].sCast;
    s += ") AS \"";
    s += COLUMNS[i].sName;
    s += '"';
  }
  if (r == nullptr) s += " WHERE 1 = 2";
  return s;
}

// The rows for which `take` holds, each a SELECT of its own in their union,
// ordered by DATA_TYPE and TYPE_NAME.
template <class Take>
std::string composeRows(Take take) {
  std::string s;
  std::size_t n = 0;
  for (const TypeRow& r : TYPE_ROWS) {
    if (!take(r)) continue;
    if (n != 0) s += " UNION ALL ";
    s += "SELECT * FROM (";
    s += composeRow(&r);
    s += ") dt";
    s += std::to_string(n++);
  }
  return s + " ORDER BY 2, 1";
}

}  // namespace

std::string composeTypeInfoQuery(SQLSMALLINT DataType) {
  std::size_t nRows = 0;
  const TypeRow* pRow = nullptr;
  for (const TypeRow& r : TYPE_ROWS)
    if (r.nCode == DataType) ++nRows, pRow = &r;
  if (nRows <= 1) return composeRow(pRow);
  return composeRows([DataType](const TypeRow& r) { return r.nCode == DataType; });
}

SQLRETURN uniSQLGetTypeInfo(SQLSMALLINT ApiTargetType, SQLHSTMT hstmt, SQLSMALLINT DataType) {
  std::uint64_t uLog = getEnvOdbcLogLevel();
  const std::uint64_t uStmt = handleNumber(hstmt);
  TraceCall trace(uLog, [&] {
    return qm::Sprintf("SQLGetTypeInfo ApiTargetType=%v hstmt=%v DataType=%v", FormatCType(ApiTargetType), uStmt,
                       FormatSQLType(DataType));
  });
  WithConnection w = getObjectAndConnectionForStatement(uLog, "SQLGetTypeInfo", hstmt);
  if (w.nRet != SQL_SUCCESS) return trace.Return(w.nRet);
  OdbcObject& obj = *w.obj;
  // A code that is no SQL data type is refused (the statement's result
  // stays); a type of ODBC's that the server lacks gives no row.
  if (DataType != 0 && !isSQLDataType(DataType)) {
    debugf(uLog, "SQLGetTypeInfo ApiTargetType=%v hstmt=%v invalid DataType=%v", FormatCType(ApiTargetType), uStmt,
           DataType);
    return trace.Return(recordError(
        obj, w.leased.get(), core::Rep3(ODBC_SQL_TYPE_INVALID(), "SQLGetTypeInfo", uStmt, FormatSQLType(DataType))));
  }
  const SQLRETURN nClose = closeRowsIfNeeded(uLog, "SQLGetTypeInfo", hstmt, obj, w.leased.get());
  if (nClose != SQL_SUCCESS) return trace.Return(nClose);

  std::string sSQL(TYPE_INFO_COMMENT);
  sSQL += DataType != 0 ? composeTypeInfoQuery(DataType) : composeRows([](const TypeRow&) { return true; });
  debugf(uLog, "SQLGetTypeInfo ApiTargetType=%v hstmt=%v sSQL=%v", FormatCType(ApiTargetType), uStmt, sSQL);

  // The query runs under the statement's context, as an execution does:
  // SQLCancel ends it, also while it waits for another statement's request
  // of the connection to end.
  const qm::ContextPtr ctx = statementContext(obj);
  RequestRunning running(obj);
  std::uint64_t uRows = 0;
  const qm::Error err = createRowsUnder(uLog, obj.m_uConnHandle, ctx, sSQL, BindRows{}, uRows);
  if (!err.IsNil()) {
    debugf(uLog, "SQLGetTypeInfo ApiTargetType=%v hstmt=%v error executing SQL: %v", FormatCType(ApiTargetType),
           uStmt, err);
    if (interruptedByCancel(err))
      return trace.Return(recordCanceled(obj, w.leased.get(), "SQLGetTypeInfo", uStmt, err));
    return trace.Return(recordError(obj, w.leased.get(), core::Rep2(core::E_250, "SQLGetTypeInfo", uStmt), err));
  }
  obj.m_uRowsHandle = uRows;
  debugf(uLog, "SQLGetTypeInfo ApiTargetType=%v hstmt=%v created m_uRowsHandle=%v", FormatCType(ApiTargetType), uStmt,
         uRows);
  return trace.Return(SQL_SUCCESS);
}

}  // namespace hubwire::odbc
