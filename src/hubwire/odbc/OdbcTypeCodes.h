// Default C type and SQL type of a server type name, as the statement view
// keeps them per result column.
#pragma once

#include <string_view>

#include "hubwire/odbc/OdbcTypes.h"

namespace hubwire::odbc {

struct TypeCodes {
  SQLSMALLINT nDefaultCType = SQL_C_CHAR;
  SQLSMALLINT nSQLType = 0;
};

// TypeCodesFromTypeName: INTEGER gives SQL_C_SLONG and SQL_INTEGER, DATE
// SQL_C_TYPE_DATE and SQL_TYPE_DATE, and so on.
TypeCodes TypeCodesFromTypeName(std::string_view sTypeName);

}  // namespace hubwire::odbc
