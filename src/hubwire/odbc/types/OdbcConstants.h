// Log names of ODBC constants: each formatter gives its value in decimal, as
// its declared type prints it, followed by the value's ODBC name in
// parentheses ("3 (SQL_HANDLE_STMT)"), or by "(unknown)" for a value without
// a name (a few formatters have fallbacks of their own, noted below). The
// same texts fill the placeholders of the driver errors raised for bad ODBC
// arguments. Pure functions; the name lists are in OdbcNames.inc.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "hubwire/odbc/types/OdbcTypes.h"

namespace hubwire::odbc {

std::string FormatRet(SQLRETURN nRet);
// "1 (SUCCESS)", "0 (FAILURE)".
std::string FormatBoolRet(BOOL bRet);
std::string FormatSQLType(SQLSMALLINT nSQLType);
std::string FormatCType(SQLSMALLINT nCType);
std::string FormatSQLNullable(SQLSMALLINT nNullable);
std::string FormatConfigRequest(WORD fRequest);
std::string FormatHandleType(SQLSMALLINT HandleType);
std::string FormatInfoType(SQLUSMALLINT InfoType);
// "-3 (SQL_NTS)"; every other value bare.
std::string FormatStringLength(SQLSMALLINT Length);
// "2 (SQL_DIAG_NUMBER header)": the name and the identifier's kind.
std::string FormatDiagIdentifier(SQLSMALLINT DiagIdentifier);
// The standard codes by name; from 16384 up `16500 (driver-specific 116 "Name")`
// with the activity name (control characters escaped, as in every log text
// that comes from the server).
std::string FormatDynamicFunctionCode(SQLINTEGER Code, std::string_view sActivityName);
std::string FormatDriverCompletion(SQLUSMALLINT DriverCompletion);
std::string FormatUnnamed(SQLSMALLINT nUnnamed);
std::string FormatConfigMode(UWORD uConfigMode);
std::string FormatCompletionType(SQLSMALLINT CompletionType);
std::string FormatInputOutputType(SQLSMALLINT InputOutputType);
std::string FormatFreeStmtOption(SQLUSMALLINT Option);
// 10001 is SQL_ATTR_OUTPUT_NTS here; everything else as FormatAttribute.
std::string FormatEnvAttribute(SQLINTEGER Attribute);
std::string FormatAttribute(SQLINTEGER Attribute);
std::string FormatFieldIdentifier(SQLSMALLINT FieldIdentifier);
std::string FormatFieldIdentifier(SQLUSMALLINT FieldIdentifier);
// The SQL_IS_ kinds and SQL_NTS by name, other negatives "(invalid)", zero
// and above bare.
std::string FormatBufferLength(SQLINTEGER BufferLength);
std::string FormatBufferLength(SQLSMALLINT BufferLength);
std::string formatFetchOrientation(SQLSMALLINT FetchOrientation);
std::string formatFetchOrientation(SQLUSMALLINT FetchOrientation);

// mapDiagIdentifierKind: "header" or "record" for the fifteen diagnostic
// identifiers; none for any other value.
std::optional<std::string_view> diagIdentifierKind(SQLSMALLINT DiagIdentifier);

// A text from outside (the server, the application) made safe for one log
// line: control characters and DEL as \n, \r, \t or \xNN, a backslash as \\.
std::string escapeForLog(std::string_view s);

}  // namespace hubwire::odbc
