// The log names of ODBC constants: every named value of every formatter is
// checked against the system's ODBC headers at compile time, and every
// formatter's texts (named values, fallbacks, special rules) as a table.
//
// Our headers come first: the system headers define the constant names as
// macros, which must not reach our own declarations.
#include "hubwire/odbc/types/OdbcConstants.h"
#include "hubwire/odbc/types/OdbcNames.inc"

#include <gtest/gtest.h>

#include <string>

#include <sql.h>
#include <sqlext.h>
#include <sqlucode.h>
#include <sqlspi.h>
#include <odbcinst.h>

// Names missing from some copies of the headers.
#ifndef SQL_APD_TYPE
#define SQL_APD_TYPE (-100)
#endif
#ifndef SQL_ATTR_ASYNC_DBC_EVENT
// Where the headers lack this name, a check of it compares the table with the number written here,
// so the number needs the same care as a table row.
#define SQL_ATTR_ASYNC_DBC_EVENT 119
#endif
#ifndef SQL_ATTR_APPLICATION_KEY
#define SQL_ATTR_APPLICATION_KEY 203
#endif

// The name is read as the macro the system headers define, which is why the checks stand after
// those includes. A value that differs stops the build, so the run-time tests below can take the
// numbers in the tables as given.
#define QM_CHECK(v, name) static_assert((v) == (name), #name " differs from the ODBC headers");
// The row's own log text has no counterpart in the headers; only its number can be checked here.
#define QM_CHECK_T(v, name, text) QM_CHECK(v, name)
// The third argument, header or record, is left to QM_ROW_D in the run-time test.
#define QM_CHECK_D(v, name, kind) QM_CHECK(v, name)
// A list takes two macros, one for rows printed by their name and one for rows with a text of
// their own. Expanding it at file scope turns each row into one static_assert, so a new row is
// checked without a change here.
QM_ODBC_RET_NAMES(QM_CHECK, QM_CHECK_T)
QM_ODBC_SQL_TYPE_NAMES(QM_CHECK, QM_CHECK_T)
QM_ODBC_C_TYPE_NAMES(QM_CHECK, QM_CHECK_T)
QM_ODBC_NULLABLE_NAMES(QM_CHECK, QM_CHECK_T)
QM_ODBC_CONFIG_REQUEST_NAMES(QM_CHECK, QM_CHECK_T)
QM_ODBC_HANDLE_TYPE_NAMES(QM_CHECK, QM_CHECK_T)
QM_ODBC_INFO_TYPE_NAMES(QM_CHECK, QM_CHECK_T)
QM_ODBC_STRING_LENGTH_NAMES(QM_CHECK, QM_CHECK_T)
QM_ODBC_DIAG_IDENTIFIERS(QM_CHECK_D)
QM_ODBC_DYNAMIC_FUNCTION_CODE_NAMES(QM_CHECK, QM_CHECK_T)
QM_ODBC_DRIVER_COMPLETION_NAMES(QM_CHECK, QM_CHECK_T)
QM_ODBC_UNNAMED_NAMES(QM_CHECK, QM_CHECK_T)
QM_ODBC_CONFIG_MODE_NAMES(QM_CHECK, QM_CHECK_T)
QM_ODBC_COMPLETION_TYPE_NAMES(QM_CHECK, QM_CHECK_T)
QM_ODBC_INPUT_OUTPUT_TYPE_NAMES(QM_CHECK, QM_CHECK_T)
QM_ODBC_FREE_STMT_OPTION_NAMES(QM_CHECK, QM_CHECK_T)
QM_ODBC_ENV_ATTRIBUTE_NAMES(QM_CHECK, QM_CHECK_T)
QM_ODBC_ATTRIBUTE_NAMES(QM_CHECK, QM_CHECK_T)
QM_ODBC_FIELD_IDENTIFIER_NAMES(QM_CHECK, QM_CHECK_T)
QM_ODBC_BUFFER_LENGTH_NAMES(QM_CHECK, QM_CHECK_T)
QM_ODBC_FETCH_ORIENTATION_NAMES(QM_CHECK, QM_CHECK_T)

namespace {

namespace o = hubwire::odbc;

// The expected text is built apart from the formatters: named(-8, "SQL_C_WCHAR") gives "-8
// (SQL_C_WCHAR)".
std::string named(long long v, const char* name) { return std::to_string(v) + " (" + name + ")"; }

// Every named value prints as "value (NAME)" (or its own text).
TEST(OdbcConstants, EveryNamedValuePrintsItsName) {
  // Counts the rows checked in all the blocks. The total at the end is written out in the order of
  // the blocks, so a row added to or dropped from a list must be changed there too; a list run for
  // two argument types counts twice.
  int n = 0;
// Gives a lambda that checks one row and counts it through the captured n. The cast to T matters
// beyond the width: formatters run for two argument types, such as FormatBufferLength, get their
// overload chosen by it.
#define QM_EXPECT(fmt, T)                                                      \
  [&](long long v, const char* name) {                                         \
    EXPECT_EQ(fmt(static_cast<T>(v)), named(v, name)) << name;                 \
    ++n;                                                                       \
  }
// Calls whatever is named check in the enclosing block, so each block declares its own before it
// expands a list. The # keeps the spelling of the name; without it the system headers' macro would
// put its number there.
#define QM_ROW(v, name) check(v, #name);
// The row's text takes the place of the name between the parentheses.
#define QM_ROW_T(v, name, text) check(v, text);
  {
    auto check = QM_EXPECT(o::FormatRet, o::SQLRETURN);
    QM_ODBC_RET_NAMES(QM_ROW, QM_ROW_T)
  }
  {
    auto check = QM_EXPECT(o::FormatSQLType, o::SQLSMALLINT);
    QM_ODBC_SQL_TYPE_NAMES(QM_ROW, QM_ROW_T)
  }
  {
    auto check = QM_EXPECT(o::FormatCType, o::SQLSMALLINT);
    QM_ODBC_C_TYPE_NAMES(QM_ROW, QM_ROW_T)
  }
  {
    auto check = QM_EXPECT(o::FormatSQLNullable, o::SQLSMALLINT);
    QM_ODBC_NULLABLE_NAMES(QM_ROW, QM_ROW_T)
  }
  {
    auto check = QM_EXPECT(o::FormatConfigRequest, o::WORD);
    QM_ODBC_CONFIG_REQUEST_NAMES(QM_ROW, QM_ROW_T)
  }
  {
    auto check = QM_EXPECT(o::FormatHandleType, o::SQLSMALLINT);
    QM_ODBC_HANDLE_TYPE_NAMES(QM_ROW, QM_ROW_T)
  }
  {
    auto check = QM_EXPECT(o::FormatInfoType, o::SQLUSMALLINT);
    QM_ODBC_INFO_TYPE_NAMES(QM_ROW, QM_ROW_T)
  }
  {
    auto check = QM_EXPECT(o::FormatStringLength, o::SQLSMALLINT);
    QM_ODBC_STRING_LENGTH_NAMES(QM_ROW, QM_ROW_T)
  }
  {
    // This formatter takes the server's name for the function as a second argument, so QM_EXPECT
    // does not fit. The "x" must not show up for a code that has a name of its own.
    auto check = [&](long long v, const char* name) {
      EXPECT_EQ(o::FormatDynamicFunctionCode(static_cast<o::SQLINTEGER>(v), "x"), named(v, name));
      ++n;
    };
    QM_ODBC_DYNAMIC_FUNCTION_CODE_NAMES(QM_ROW, QM_ROW_T)
  }
  {
    auto check = QM_EXPECT(o::FormatDriverCompletion, o::SQLUSMALLINT);
    QM_ODBC_DRIVER_COMPLETION_NAMES(QM_ROW, QM_ROW_T)
  }
  {
    auto check = QM_EXPECT(o::FormatUnnamed, o::SQLSMALLINT);
    QM_ODBC_UNNAMED_NAMES(QM_ROW, QM_ROW_T)
  }
  {
    auto check = QM_EXPECT(o::FormatConfigMode, o::UWORD);
    QM_ODBC_CONFIG_MODE_NAMES(QM_ROW, QM_ROW_T)
  }
  {
    auto check = QM_EXPECT(o::FormatCompletionType, o::SQLSMALLINT);
    QM_ODBC_COMPLETION_TYPE_NAMES(QM_ROW, QM_ROW_T)
  }
  {
    auto check = QM_EXPECT(o::FormatInputOutputType, o::SQLSMALLINT);
    QM_ODBC_INPUT_OUTPUT_TYPE_NAMES(QM_ROW, QM_ROW_T)
  }
  {
    auto check = QM_EXPECT(o::FormatFreeStmtOption, o::SQLUSMALLINT);
    QM_ODBC_FREE_STMT_OPTION_NAMES(QM_ROW, QM_ROW_T)
  }
  {
    // One row is counted for this list, yet the cases of the next test expect this formatter to
    // name 200 and 5 as well. The number 10001 is SQL_ATTR_OUTPUT_NTS here and SQL_ATTR_AUTO_IPD
    // to FormatAttribute, so the two cannot share one table.
    auto check = QM_EXPECT(o::FormatEnvAttribute, o::SQLINTEGER);
    QM_ODBC_ENV_ATTRIBUTE_NAMES(QM_ROW, QM_ROW_T)
  }
  {
    auto check = QM_EXPECT(o::FormatAttribute, o::SQLINTEGER);
    QM_ODBC_ATTRIBUTE_NAMES(QM_ROW, QM_ROW_T)
  }
  {
    auto check = QM_EXPECT(o::FormatFieldIdentifier, o::SQLSMALLINT);
    QM_ODBC_FIELD_IDENTIFIER_NAMES(QM_ROW, QM_ROW_T)
  }
  {
    // The same list again through the unsigned type. A negative value added to it would wrap in
    // the cast, as -1 becomes 65535, while the expected text would keep the sign.
    auto check = QM_EXPECT(o::FormatFieldIdentifier, o::SQLUSMALLINT);
    QM_ODBC_FIELD_IDENTIFIER_NAMES(QM_ROW, QM_ROW_T)
  }
  {
    auto check = QM_EXPECT(o::FormatBufferLength, o::SQLINTEGER);
    QM_ODBC_BUFFER_LENGTH_NAMES(QM_ROW, QM_ROW_T)
  }
  {
    // Both widths are signed here, so a negative length such as -3 keeps its value in either.
    auto check = QM_EXPECT(o::FormatBufferLength, o::SQLSMALLINT);
    QM_ODBC_BUFFER_LENGTH_NAMES(QM_ROW, QM_ROW_T)
  }
  {
    auto check = QM_EXPECT(o::formatFetchOrientation, o::SQLSMALLINT);
    QM_ODBC_FETCH_ORIENTATION_NAMES(QM_ROW, QM_ROW_T)
  }
  {
    auto check = QM_EXPECT(o::formatFetchOrientation, o::SQLUSMALLINT);
    QM_ODBC_FETCH_ORIENTATION_NAMES(QM_ROW, QM_ROW_T)
  }
// The kind must be a string literal, since it is joined to the name at compile time:
// "SQL_DIAG_NUMBER" " " "header". An identifier without a kind becomes "" through value_or and
// fails the comparison like a wrong one.
#define QM_ROW_D(v, name, kind)                                                      \
  EXPECT_EQ(o::FormatDiagIdentifier(static_cast<o::SQLSMALLINT>(v)), named(v, #name " " kind)); \
  EXPECT_EQ(o::diagIdentifierKind(static_cast<o::SQLSMALLINT>(v)).value_or(""), kind);          \
  ++n;
  QM_ODBC_DIAG_IDENTIFIERS(QM_ROW_D)
  EXPECT_EQ(n, 6 + 41 + 41 + 3 + 3 + 4 + 181 + 1 + 15 + 4 + 2 + 3 + 2 + 8 + 4 + 1 + 65 + 2 * 43 + 2 * 6 + 2 * 7 + 15);
}

// The special rules and the fallbacks.
TEST(OdbcConstants, SpecialRulesAndFallbacks) {
  // Both texts are made while the array is filled, so all the formatters have run before the first
  // comparison.
  struct Case {
    std::string got, want;
  };
  // Many rows sit at the edge of a rule. Driver-specific function codes start at 16384 and print
  // their distance from it, so 16500 gives 116 while 16383 is unknown. A length of -1 is printed
  // bare as a string length but marked invalid as a buffer length. The same bits also read
  // differently by type: -1 as a field identifier is 65535 when unsigned.
  const Case cases[] = {
      {o::FormatCType(1), "1 (SQL_C_CHAR)"},
      {o::FormatCType(-8), "-8 (SQL_C_WCHAR)"},
      {o::FormatCType(-100), "-100 (SQL_APD_TYPE)"},
      {o::FormatCType(-27), "-27 (SQL_C_UBIGINT)"},
      {o::FormatCType(-2), "-2 (SQL_C_BINARY)"},
      {o::FormatCType(3), "3 (unknown)"},
      {o::FormatCType(6), "6 (unknown)"},
      {o::FormatCType(9), "9 (obsolete SQL_C_DATE)"},
      {o::FormatSQLType(9), "9 (verbose SQL_DATETIME)"},
      {o::FormatSQLType(10), "10 (verbose SQL_INTERVAL)"},
      {o::FormatSQLType(11), "11 (obsolete SQL_TIMESTAMP)"},
      {o::FormatSQLType(-12), "-12 (unknown)"},
      {o::FormatInfoType(10000), "10000 (SQL_XOPEN_CLI_YEAR)"},
      {o::FormatInfoType(16), "16 (unknown)"},
      {o::FormatInfoType(122), "122 (unknown)"},
      {o::FormatInfoType(65535), "65535 (unknown)"},
      {o::FormatStringLength(-3), "-3 (SQL_NTS)"},
      {o::FormatStringLength(-1), "-1"},
      {o::FormatStringLength(0), "0"},
      {o::FormatBufferLength(o::SQLINTEGER{-3}), "-3 (SQL_NTS)"},
      {o::FormatBufferLength(o::SQLINTEGER{-1}), "-1 (invalid)"},
      {o::FormatBufferLength(o::SQLSMALLINT{-2}), "-2 (invalid)"},
      {o::FormatBufferLength(o::SQLINTEGER{-9}), "-9 (invalid)"},
      {o::FormatBufferLength(o::SQLINTEGER{0}), "0"},
      {o::FormatBufferLength(o::SQLSMALLINT{513}), "513"},
      {o::FormatDiagIdentifier(2), "2 (SQL_DIAG_NUMBER header)"},
      {o::FormatDiagIdentifier(4), "4 (SQL_DIAG_SQLSTATE record)"},
      {o::FormatDiagIdentifier(-1249), "-1249 (SQL_DIAG_CURSOR_ROW_COUNT header)"},
      {o::FormatDiagIdentifier(0), "0 (unknown)"},
      {o::FormatDiagIdentifier(13), "13 (unknown)"},
      {o::FormatDynamicFunctionCode(16384, "Select"), "16384 (driver-specific 0 \"Select\")"},
      {o::FormatDynamicFunctionCode(16500, "X"), "16500 (driver-specific 116 \"X\")"},
      {o::FormatDynamicFunctionCode(-2, "X"), "-2 (SQL_DIAG_DROP_INDEX)"},
      {o::FormatDynamicFunctionCode(16383, "X"), "16383 (unknown)"},
      {o::FormatDynamicFunctionCode(-3, "X"), "-3 (unknown)"},
      {o::FormatDynamicFunctionCode(0, "X"), "0 (unknown)"},
      // A name from the server never breaks the log line.
      {o::FormatDynamicFunctionCode(16385, "a\nb\x01"), "16385 (driver-specific 1 \"a\\nb\\x01\")"},
      {o::FormatEnvAttribute(10001), "10001 (SQL_ATTR_OUTPUT_NTS)"},
      {o::FormatAttribute(10001), "10001 (SQL_ATTR_AUTO_IPD)"},
      {o::FormatEnvAttribute(200), "200 (SQL_ATTR_ODBC_VERSION)"},
      {o::FormatEnvAttribute(5), "5 (SQL_ATTR_ROW_BIND_TYPE)"},
      {o::FormatAttribute(9), "9 (unknown)"},
      {o::FormatAttribute(13), "13 (unknown)"},
      {o::FormatAttribute(28), "28 (unknown)"},
      {o::FormatFieldIdentifier(static_cast<o::SQLUSMALLINT>(-1)), "65535 (unknown)"},
      {o::FormatFieldIdentifier(o::SQLSMALLINT{-1}), "-1 (unknown)"},
      {o::FormatFieldIdentifier(o::SQLSMALLINT{1}), "1 (unknown)"},
      {o::FormatFreeStmtOption(static_cast<o::SQLUSMALLINT>(-8)), "65528 (unknown)"},
      {o::FormatBoolRet(1), "1 (SUCCESS)"},
      {o::FormatBoolRet(0), "0 (FAILURE)"},
      {o::FormatBoolRet(2), "2 (unknown)"},
      {o::FormatRet(99), "99 (unknown)"},
      {o::FormatRet(101), "101 (unknown)"},
      {o::formatFetchOrientation(o::SQLSMALLINT{7}), "7 (unknown)"},
      {o::formatFetchOrientation(o::SQLUSMALLINT{8}), "8 (SQL_FETCH_BOOKMARK)"},
      {o::FormatConfigRequest(4), "4 (unknown)"},
      {o::FormatHandleType(5), "5 (unknown)"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want);
}

// Control characters must come out visible and on one line, and a backslash is doubled so that an
// escape can be told from the same characters in the input.
TEST(OdbcConstants, EscapeForLog) {
  // Characters without a short escape become \x and two upper-case hex digits, as 0x1b becomes
  // \x1B. The space after \x1b belongs to the text and passes unchanged.
  EXPECT_EQ(o::escapeForLog("host\r\n\t\\x\x7f\x1b ok"), "host\\r\\n\\t\\\\x\\x7F\\x1B ok");
  // Bytes outside ASCII stay as they are, so names in other scripts remain readable in the log.
  EXPECT_EQ(o::escapeForLog("日本"), "日本");
}

}  // namespace
