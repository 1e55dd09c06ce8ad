/*
 * Turns server type names into ODBC code pairs and sorts ODBC codes into groups. A constant table
 * feeds the name lookup. The column lookup starts from its result and then uses the width
 * calculation to decide whether a NUMBER keeps its decimal code. The remaining functions work on
 * bare codes and do not consult the table. Nothing here changes state, so calls may come in any
 * order.
 */
#include "hubwire/odbc/types/OdbcTypeCodes.h"

#include <algorithm>

#include "hubwire/odbc/types/OdbcConvert.h"

namespace hubwire::odbc {
namespace {

// One table entry: the exact server spelling and the pair of codes returned by value for it.
struct TypeRow {
  std::string_view sName;
  TypeCodes codes;
};

// The two codes of a row are independent facts: "LOCATOR(CLOB)" pairs
// binary data with a character SQL type, and the decimal types default to
// character data.
constexpr TypeRow TYPE_ROWS[] = {
    {"BYTEINT", {SQL_C_STINYINT, SQL_TINYINT}},
    {"SMALLINT", {SQL_C_SSHORT, SQL_SMALLINT}},
    {"INTEGER", {SQL_C_SLONG, SQL_INTEGER}},
    {"BIGINT", {SQL_C_SBIGINT, SQL_BIGINT}},
    {"FLOAT", {SQL_C_DOUBLE, SQL_FLOAT}},
    {"DECIMAL", {SQL_C_CHAR, SQL_DECIMAL}},
    {"NUMBER", {SQL_C_CHAR, SQL_NUMERIC}},
    {"CHAR", {SQL_C_CHAR, SQL_CHAR}},
    {"GRAPHIC", {SQL_C_CHAR, SQL_CHAR}},
    {"VARCHAR", {SQL_C_CHAR, SQL_VARCHAR}},
    {"VARGRAPHIC", {SQL_C_CHAR, SQL_VARCHAR}},
    {"LONG VARCHAR", {SQL_C_CHAR, SQL_VARCHAR}},
    {"LONG VARGRAPHIC", {SQL_C_CHAR, SQL_VARCHAR}},
    {"CLOB", {SQL_C_CHAR, SQL_LONGVARCHAR}},
    {"JSON", {SQL_C_CHAR, SQL_VARCHAR}},
    {"XML", {SQL_C_CHAR, SQL_VARCHAR}},
    {"ARRAY", {SQL_C_CHAR, SQL_VARCHAR}},
    {"STRUCT", {SQL_C_CHAR, SQL_VARCHAR}},
    {"DATASET STORAGE FORMAT CSV", {SQL_C_CHAR, SQL_VARCHAR}},
    {"DATASET STORAGE FORMAT AVRO", {SQL_C_BINARY, SQL_VARBINARY}},
    {"BYTE", {SQL_C_BINARY, SQL_BINARY}},
    {"VARBYTE", {SQL_C_BINARY, SQL_VARBINARY}},
    {"LONG VARBYTE", {SQL_C_BINARY, SQL_VARBINARY}},
    {"BLOB", {SQL_C_BINARY, SQL_LONGVARBINARY}},
    {"LOCATOR(BLOB)", {SQL_C_BINARY, SQL_LONGVARBINARY}},
    {"LOCATOR(CLOB)", {SQL_C_BINARY, SQL_LONGVARCHAR}},
    {"LOCATOR(JSON)", {SQL_C_BINARY, SQL_VARBINARY}},
    {"LOCATOR(XML)", {SQL_C_BINARY, SQL_VARBINARY}},
    {"DATE", {SQL_C_TYPE_DATE, SQL_TYPE_DATE}},
    {"TIME", {SQL_C_TYPE_TIME, SQL_TYPE_TIME}},
    {"TIME WITH TIME ZONE", {SQL_C_TYPE_TIME, SQL_TYPE_TIME}},
    {"TIMESTAMP", {SQL_C_TYPE_TIMESTAMP, SQL_TYPE_TIMESTAMP}},
    {"TIMESTAMP WITH TIME ZONE", {SQL_C_TYPE_TIMESTAMP, SQL_TYPE_TIMESTAMP}},
    {"PERIOD(DATE)", {SQL_C_CHAR, SQL_VARCHAR}},
    {"PERIOD(TIME)", {SQL_C_CHAR, SQL_VARCHAR}},
    {"PERIOD(TIME WITH TIME ZONE)", {SQL_C_CHAR, SQL_VARCHAR}},
    {"PERIOD(TIMESTAMP)", {SQL_C_CHAR, SQL_VARCHAR}},
    {"PERIOD(TIMESTAMP WITH TIME ZONE)", {SQL_C_CHAR, SQL_VARCHAR}},
    {"INTERVAL YEAR", {101, 101}},
    {"INTERVAL MONTH", {102, 102}},
    {"INTERVAL DAY", {103, 103}},
    {"INTERVAL HOUR", {104, 104}},
    {"INTERVAL MINUTE", {105, 105}},
    {"INTERVAL SECOND", {106, 106}},
    {"INTERVAL YEAR TO MONTH", {107, 107}},
    {"INTERVAL DAY TO HOUR", {108, 108}},
    {"INTERVAL DAY TO MINUTE", {109, 109}},
    {"INTERVAL DAY TO SECOND", {110, 110}},
    {"INTERVAL HOUR TO MINUTE", {111, 111}},
    {"INTERVAL HOUR TO SECOND", {112, 112}},
    {"INTERVAL MINUTE TO SECOND", {113, 113}},
};

}  // namespace

// Names are compared by length first, then byte for byte: nothing is
// trimmed, folded or allocated.
TypeCodes TypeCodesFromTypeName(std::string_view sTypeName) {
  // A linear scan that stops at the first match. The names in the table are distinct, so the order
  // of rows has no effect on the result; a duplicate name added later would be shadowed by the
  // earlier row.
  for (const TypeRow& r : TYPE_ROWS)
    if (r.sName.size() == sTypeName.size() && r.sName == sTypeName) return r.codes;
  // The member initializers of TypeCodes supply the fallback pair, so changing them changes what
  // unknown names give.
  return {};
}

// DECIMAL(5,2) gives 1 + 3 + (1 + 2) = 7, as in "-123.45". NUMBER(3,5) has no whole digit, so it
// gives 1 + 0 + (1 + 5) + 1 = 8, as in "-0.00999".
std::int64_t decimalTextWidth(std::int64_t nPrecision, std::int64_t nScale) {
  // Scales and precisions come from 16-bit fields: no sum here overflows.
  const std::int64_t nWhole = std::max<std::int64_t>(nPrecision - nScale, 0);
  // A negative scale adds no fraction and no point; it has already widened the whole part, so
  // precision 5 with scale -2 gives 1 + 7 = 8.
  const std::int64_t nFraction = std::max<std::int64_t>(nScale, 0);
  return 1 + nWhole + (nFraction > 0 ? 1 + nFraction : 0) + (nWhole == 0 ? 1 : 0);
}

// The SQL type alone is replaced; the default C type stays SQL_C_CHAR, so such a column is still
// delivered as text by default.
TypeCodes ColumnTypeCodes(std::string_view sTypeName, std::int64_t nPrecision, std::int64_t nScale) {
  TypeCodes codes = TypeCodesFromTypeName(sTypeName);
  // NUMBER is the one table row with SQL_NUMERIC, so this test leaves DECIMAL columns alone. With
  // precision 38, scale -8 gives a width of 47 and stays SQL_NUMERIC, while scale -9 gives 48 and
  // becomes SQL_DOUBLE.
  if (codes.nSQLType == SQL_NUMERIC &&
      (nPrecision <= 0 || nPrecision > NUMBER_MAX_PRECISION || decimalTextWidth(nPrecision, nScale) > NUMBER_TEXT_WIDTH))
    codes.nSQLType = SQL_DOUBLE;
  return codes;
}

SQLSMALLINT DefaultCTypeFromSQLType(SQLSMALLINT nSQLType) {
  switch (nSQLType) {
    case SQL_INTEGER: return SQL_C_SLONG;
    case SQL_SMALLINT: return SQL_C_SSHORT;
    case SQL_FLOAT:
    case SQL_DOUBLE: return SQL_C_DOUBLE;
    case SQL_REAL: return SQL_C_FLOAT;
    case SQL_TINYINT: return SQL_C_STINYINT;
    case SQL_BIGINT: return SQL_C_SBIGINT;
    case SQL_BIT: return SQL_C_BIT;
    case SQL_WCHAR:
    case SQL_WVARCHAR:
    case SQL_WLONGVARCHAR: return SQL_C_WCHAR;
    case SQL_BINARY:
    case SQL_VARBINARY:
    case SQL_LONGVARBINARY: return SQL_C_BINARY;
    // These codes have the same numbers as SQL type and as C type (91 to 93), so the input can be
    // returned unchanged.
    case SQL_TYPE_DATE:
    case SQL_TYPE_TIME:
    case SQL_TYPE_TIMESTAMP: return nSQLType;
    default:
      // Intervals also share their numbers, 101 to 113. SQL_NUMERIC and SQL_DECIMAL fall through
      // to text, which keeps digits a double could lose.
      if (nSQLType >= SQL_INTERVAL_YEAR && nSQLType <= SQL_INTERVAL_MINUTE_TO_SECOND) return nSQLType;
      return SQL_C_CHAR;
  }
}

// The first range runs from -11 to 12 and has to leave out 0, which lies inside it.
bool isSQLDataType(SQLSMALLINT nSQLType) {
  return (nSQLType >= SQL_GUID && nSQLType <= SQL_VARCHAR && nSQLType != SQL_UNKNOWN_TYPE) ||
         (nSQLType >= SQL_TYPE_DATE && nSQLType <= SQL_TYPE_TIMESTAMP) ||
         (nSQLType >= SQL_INTERVAL_YEAR && nSQLType <= SQL_INTERVAL_MINUTE_TO_SECOND);
}

// The C codes are listed one by one because they are scattered; a range test would let in numbers
// that are no C type.
bool isCDataType(SQLSMALLINT nCType) {
  switch (nCType) {
    case SQL_C_CHAR: case SQL_C_WCHAR: case SQL_C_BINARY: case SQL_C_BIT: case SQL_C_TINYINT: case SQL_C_STINYINT:
    case SQL_C_UTINYINT: case SQL_C_SHORT: case SQL_C_SSHORT: case SQL_C_USHORT: case SQL_C_LONG: case SQL_C_SLONG:
    case SQL_C_ULONG: case SQL_C_SBIGINT: case SQL_C_UBIGINT: case SQL_C_FLOAT: case SQL_C_DOUBLE: case SQL_C_NUMERIC:
    case SQL_C_TYPE_DATE: case SQL_C_TYPE_TIME: case SQL_C_TYPE_TIMESTAMP: case SQL_C_DEFAULT: case SQL_C_GUID:
    // In OdbcTypes.h the numbers 9 and 10 are named as the verbose types SQL_DATETIME and
    // SQL_INTERVAL, so they are written as plain numbers here.
    case 9: case 10: case 11:  // SQL_C_DATE, SQL_C_TIME, SQL_C_TIMESTAMP
    case -99:                  // SQL_ARD_TYPE
      return true;
    default:
      return nCType >= SQL_C_INTERVAL_YEAR && nCType <= SQL_C_INTERVAL_MINUTE_TO_SECOND;
  }
}

}  // namespace hubwire::odbc
