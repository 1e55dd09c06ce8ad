// Driver information (SQLGetInfo and SQLGetFunctions, uniSQLGetInfo and
// uniSQLGetFunctions in OdbcEntryPoints.h): the pieces its tests look at on
// their own.
#pragma once

#include <functional>
#include <set>
#include <string>

#include "hubwire/odbc/types/OdbcTypes.h"

namespace hubwire::odbc {

// SQL_ODBC_KEYWORDS: the 236 reserved keywords of the ODBC standard, upper
// case, built once.
const std::set<std::string, std::less<>>& odbcKeywords();
// SQL_KEYWORDS: the server's restricted words that are not ODBC keywords
// (compared exactly), in byte order, joined with ",".
std::string keywordsAnswer(const std::set<std::string>& asServerWords);
// Whether SQLGetInfo answers the information type (else error 264).
bool isInfoTypeAnswered(SQLUSMALLINT InfoType);
// Whether SQLGetFunctions calls the function served: a function of the
// entry-point table that the driver does not refuse as not implemented
// (the catalog functions, SQLDescribeParam, SQLBulkOperations, SQLParamData,
// SQLPutData). Function identifiers the driver exports no function for are
// not served.
bool isFunctionServed(SQLUSMALLINT FunctionId);

}  // namespace hubwire::odbc
