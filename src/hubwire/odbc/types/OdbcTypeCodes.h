// Server type names and ODBC type codes: the default C type and the SQL type
// of a server type name, as the statement view keeps them per result column,
// and the C type that SQL_C_DEFAULT stands for with a parameter's SQL type.
// Pure functions: no allocation, no log line, no failure.
#pragma once

#include <cstdint>
#include <string_view>

#include "hubwire/odbc/types/OdbcTypes.h"

namespace hubwire::odbc {

struct TypeCodes {
  SQLSMALLINT nDefaultCType = SQL_C_CHAR;
  SQLSMALLINT nSQLType = SQL_UNKNOWN_TYPE;
};

// TypeCodesFromTypeName: the name exactly as the server gives it ("INTEGER"
// gives SQL_C_SLONG and SQL_INTEGER, "DATE" SQL_C_TYPE_DATE and
// SQL_TYPE_DATE); any other text, the empty one included, gives SQL_C_CHAR
// and SQL_UNKNOWN_TYPE.
TypeCodes TypeCodesFromTypeName(std::string_view sTypeName);

// The most characters the text of a DECIMAL(p,s) or NUMBER(p,s) value
// takes: a sign, the digits before the point (p - s of them, a negative
// scale's zeros included; none when the scale is above the precision), the
// point and s digits after it ("-.00999" of NUMBER(3,5)), and room for a 0
// before a point that no whole digit precedes.
std::int64_t decimalTextWidth(std::int64_t nPrecision, std::int64_t nScale);

// The largest precision of a NUMBER(p,s) (the type catalogue's NUMBER row).
inline constexpr std::int64_t NUMBER_MAX_PRECISION = 38;

// The codes of a result column: its type name's, but a NUMBER that the
// catalogue's NUMBER row does not describe is SQL_DOUBLE (the catalogue's
// other NUMBER row): the floating one (described with precision 40, or
// without a precision), whose values reach from 1E-130 to nearly 1E126, and
// a NUMBER(p,s) of a precision above 38 or whose texts may pass the 47
// characters of the floating one's (a scale far above its precision, or
// far below 0). Such plain digits overrun the buffer in which common
// readers of SQL_NUMERIC's text hold them; the text stays exact
// (numberText).
TypeCodes ColumnTypeCodes(std::string_view sTypeName, std::int64_t nPrecision, std::int64_t nScale);

// DefaultCTypeFromSQLType: SQL_INTEGER gives SQL_C_SLONG, the wide character
// types SQL_C_WCHAR, the binary types SQL_C_BINARY, dates, times and
// intervals their own C codes; character, decimal and unknown types
// SQL_C_CHAR.
SQLSMALLINT DefaultCTypeFromSQLType(SQLSMALLINT nSQLType);

// isSQLDataType: whether a code is one of ODBC's SQL data types (SQL_GUID
// to SQL_VARCHAR, the ODBC 2 date, time and timestamp codes 9 to 11 among
// them, the concise date, time and timestamp types and the thirteen
// intervals). SQL_UNKNOWN_TYPE (0) is none.
bool isSQLDataType(SQLSMALLINT nSQLType);

// isCDataType: whether a code is one of ODBC's C data types (those the
// conversions serve, SQL_C_DEFAULT, SQL_C_GUID, the ODBC 2 date, time and
// timestamp codes 9 to 11, and SQL_ARD_TYPE of SQLGetData).
bool isCDataType(SQLSMALLINT nCType);

}  // namespace hubwire::odbc
