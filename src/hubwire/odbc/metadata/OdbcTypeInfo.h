// The type catalogue (SQLGetTypeInfo, uniSQLGetTypeInfo in
// OdbcEntryPoints.h): no table is kept at run time; the rows are literals of
// one SELECT that the server runs like any query of the statement.
#pragma once

#include <string>

#include "hubwire/odbc/types/OdbcTypes.h"

namespace hubwire::odbc {

// The SELECT (without FROM) of the 19 standard columns for one SQL type
// code; a code without a row gives the same columns and no row
// ("WHERE 1 = 2"); a code of several rows (a time and a time with its zone)
// their union, ordered by TYPE_NAME.
std::string composeTypeInfoQuery(SQLSMALLINT DataType);

}  // namespace hubwire::odbc
