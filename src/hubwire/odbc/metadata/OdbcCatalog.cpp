// The catalog functions (SQLTables, SQLColumns and the other eight), which
// the driver does not serve: each logs its arguments, reads its name
// arguments as texts for the DEBUG line, and answers SQL_ERROR with an
// SQLSTATE HYC00 "Optional feature not implemented" record naming the
// function, so that an application learns at once that no result set
// follows. The statement is otherwise left as it was: no request is sent and
// an open result stays where it stood.
#include <string>
#include <string_view>
#include <initializer_list>
#include <utility>
#include <vector>

#include "hubwire/odbc/types/OdbcConstants.h"
#include "hubwire/odbc/handles/OdbcDiagnostics.h"
#include "hubwire/odbc/handles/OdbcEntryPoints.h"
#include "hubwire/odbc/handles/OdbcHandles.h"
#include "hubwire/odbc/handles/OdbcLog.h"
#include "hubwire/odbc/handles/OdbcMessages.h"
#include "platform/Format.h"

namespace hubwire::odbc {
namespace {

// One text argument of a catalog call, kept with its label and length so that a single loop can
// print the names of any function. The entry points fill it by position with braces, so the order
// label, text, length must stay as it is, or each list below has to change with it.
struct Name {
  std::string_view sLabel;
  // The text carries no encoding of its own: ApiTargetType, passed once per call, tells toString
  // how to read it, and so applies to all the names of that call.
  ApiText text;
  // Kept as the application passed it. ODBC allows SQL_NTS (-3) here for a null-terminated text,
  // so the value is not always a count.
  SQLSMALLINT nLength;
};

// One plain integer argument, printed under its label as it stands. Braces forbid narrowing, so an
// argument of a wider integer type would not compile here instead of being cut silently.
struct Number {
  std::string_view sLabel;
  SQLUSMALLINT u;
};

// Logs one catalog call and refuses it on its statement (SQL_INVALID_HANDLE
// for a handle that is not a statement).
SQLRETURN catalogCall(std::string_view sFunction, SQLSMALLINT ApiTargetType, SQLHSTMT hstmt,
                      std::initializer_list<Name> names, std::initializer_list<Number> numbers = {}) {
  // Taken before the handle is checked, so that a call on a bad handle is logged too. It is a set
  // of bits, tested with a mask below, not a level to compare by size.
  std::uint64_t uLog = getEnvOdbcLogLevel();
  // The number stands for the statement in the trace line, the DEBUG lines and the error message
  // alike, so that they can be matched with each other.
  const std::uint64_t uStmt = handleNumber(hstmt);
  // The lambda captures by reference. That holds because trace lives no longer than this function,
  // and the arrays behind both initializer lists last until the caller's full call expression
  // ends; neither list may be stored for later use.
  TraceCall trace(uLog, [&] {
    std::string s = qm::Sprintf("%v ApiTargetType=%v hstmt=%v", sFunction, FormatCType(ApiTargetType), uStmt);
    // Only the lengths go into the trace line, not the texts. "Length" is added to the label, so a
    // TableName of length 5 gives " TableNameLength=5", and one passed with SQL_NTS gives "
    // TableNameLength=-3".
    for (const Name& n : names) s += qm::Sprintf(" %vLength=%v", n.sLabel, n.nLength);
    for (const Number& n : numbers) s += qm::Sprintf(" %v=%v", n.sLabel, n.u);
    return s;
  });
  // The name texts are read only inside this branch. With the DEBUG bit off, the function uses
  // nothing of them but their lengths, and the refusal is the same either way.
  if ((uLog & ODBC_LOG_DEBUG) != 0) {
    std::string s = qm::Sprintf("%v ApiTargetType=%v hstmt=%v", sFunction, FormatCType(ApiTargetType), uStmt);
    // Each text is converted first, by target type and length, and then escaped, since it comes
    // from the application and may hold characters that would upset a log line.
    for (const Name& n : names)
      s += qm::Sprintf(" %v=%v", n.sLabel, escapeForLog(toString(ApiTargetType, n.text, n.nLength)));
    for (const Number& n : numbers) s += qm::Sprintf(" %v=%v", n.sLabel, n.u);
    debugf(uLog, "%v", s);
  }
  // The statement is needed only to hold the error record, so its check can wait until the
  // arguments are logged.
  Validated v = validateHandle(uLog, sFunction, SQL_HANDLE_STMT, hstmt);
  // Must come before v.obj is dereferenced below. Without a valid statement there is nowhere to
  // put a record, so the caller gets the return code alone.
  if (v.nRet != SQL_SUCCESS) return trace.Return(v.nRet);
  debugf(uLog, "%v hstmt=%v is not supported", sFunction, uStmt);
  // The result of recordError becomes the result of the call, and it goes through trace.Return
  // like the early exit above, so that both ways out are traced. The message is filled with the
  // function name and the statement number.
  return trace.Return(recordError(*v.obj, nullptr, core::Rep2(ODBC_FUNCTION_NOT_IMPLEMENTED(), sFunction, uStmt)));
}

}  // namespace

// Passes the ODBC name without the "uni" prefix, which is the name the log and the error record
// then show. TableType is logged as one text, even where the application lists several types in
// it.
SQLRETURN uniSQLTables(SQLSMALLINT ApiTargetType, SQLHSTMT hstmt, ApiText CatalogName, SQLSMALLINT CatalogNameLength,
                       ApiText SchemaName, SQLSMALLINT SchemaNameLength, ApiText TableName,
                       SQLSMALLINT TableNameLength, ApiText TableType, SQLSMALLINT TableTypeLength) {
  return catalogCall("SQLTables", ApiTargetType, hstmt,
                     {{"CatalogName", CatalogName, CatalogNameLength},
                      {"SchemaName", SchemaName, SchemaNameLength},
                      {"TableName", TableName, TableNameLength},
                      {"TableType", TableType, TableTypeLength}});
}

// The labels are the same as for SQLColumnPrivileges, so only the function name tells the two
// apart in the log.
SQLRETURN uniSQLColumns(SQLSMALLINT ApiTargetType, SQLHSTMT hstmt, ApiText CatalogName,
                        SQLSMALLINT CatalogNameLength, ApiText SchemaName, SQLSMALLINT SchemaNameLength,
                        ApiText TableName, SQLSMALLINT TableNameLength, ApiText ColumnName,
                        SQLSMALLINT ColumnNameLength) {
  return catalogCall("SQLColumns", ApiTargetType, hstmt,
                     {{"CatalogName", CatalogName, CatalogNameLength},
                      {"SchemaName", SchemaName, SchemaNameLength},
                      {"TableName", TableName, TableNameLength},
                      {"ColumnName", ColumnName, ColumnNameLength}});
}

SQLRETURN uniSQLColumnPrivileges(SQLSMALLINT ApiTargetType, SQLHSTMT hstmt, ApiText CatalogName,
                                 SQLSMALLINT CatalogNameLength, ApiText SchemaName, SQLSMALLINT SchemaNameLength,
                                 ApiText TableName, SQLSMALLINT TableNameLength, ApiText ColumnName,
                                 SQLSMALLINT ColumnNameLength) {
  return catalogCall("SQLColumnPrivileges", ApiTargetType, hstmt,
                     {{"CatalogName", CatalogName, CatalogNameLength},
                      {"SchemaName", SchemaName, SchemaNameLength},
                      {"TableName", TableName, TableNameLength},
                      {"ColumnName", ColumnName, ColumnNameLength}});
}

// The PK and FK prefixes stay in the labels because catalog, schema and table each occur twice;
// without them the log could not show which table a name belongs to.
SQLRETURN uniSQLForeignKeys(SQLSMALLINT ApiTargetType, SQLHSTMT hstmt, ApiText PKCatalogName,
                            SQLSMALLINT PKCatalogNameLength, ApiText PKSchemaName, SQLSMALLINT PKSchemaNameLength,
                            ApiText PKTableName, SQLSMALLINT PKTableNameLength, ApiText FKCatalogName,
                            SQLSMALLINT FKCatalogNameLength, ApiText FKSchemaName, SQLSMALLINT FKSchemaNameLength,
                            ApiText FKTableName, SQLSMALLINT FKTableNameLength) {
  return catalogCall("SQLForeignKeys", ApiTargetType, hstmt,
                     {{"PKCatalogName", PKCatalogName, PKCatalogNameLength},
                      {"PKSchemaName", PKSchemaName, PKSchemaNameLength},
                      {"PKTableName", PKTableName, PKTableNameLength},
                      {"FKCatalogName", FKCatalogName, FKCatalogNameLength},
                      {"FKSchemaName", FKSchemaName, FKSchemaNameLength},
                      {"FKTableName", FKTableName, FKTableNameLength}});
}

// Passes no numbers, so the default empty list applies and the log lines end after the names.
SQLRETURN uniSQLPrimaryKeys(SQLSMALLINT ApiTargetType, SQLHSTMT hstmt, ApiText CatalogName,
                            SQLSMALLINT CatalogNameLength, ApiText SchemaName, SQLSMALLINT SchemaNameLength,
                            ApiText TableName, SQLSMALLINT TableNameLength) {
  return catalogCall("SQLPrimaryKeys", ApiTargetType, hstmt,
                     {{"CatalogName", CatalogName, CatalogNameLength},
                      {"SchemaName", SchemaName, SchemaNameLength},
                      {"TableName", TableName, TableNameLength}});
}

// The third name is a procedure, not a table, and is labelled ProcName to match the parameter.
SQLRETURN uniSQLProcedureColumns(SQLSMALLINT ApiTargetType, SQLHSTMT hstmt, ApiText CatalogName,
                                 SQLSMALLINT CatalogNameLength, ApiText SchemaName, SQLSMALLINT SchemaNameLength,
                                 ApiText ProcName, SQLSMALLINT ProcNameLength, ApiText ColumnName,
                                 SQLSMALLINT ColumnNameLength) {
  return catalogCall("SQLProcedureColumns", ApiTargetType, hstmt,
                     {{"CatalogName", CatalogName, CatalogNameLength},
                      {"SchemaName", SchemaName, SchemaNameLength},
                      {"ProcName", ProcName, ProcNameLength},
                      {"ColumnName", ColumnName, ColumnNameLength}});
}

SQLRETURN uniSQLProcedures(SQLSMALLINT ApiTargetType, SQLHSTMT hstmt, ApiText CatalogName,
                           SQLSMALLINT CatalogNameLength, ApiText SchemaName, SQLSMALLINT SchemaNameLength,
                           ApiText ProcName, SQLSMALLINT ProcNameLength) {
  return catalogCall("SQLProcedures", ApiTargetType, hstmt,
                     {{"CatalogName", CatalogName, CatalogNameLength},
                      {"SchemaName", SchemaName, SchemaNameLength},
                      {"ProcName", ProcName, ProcNameLength}});
}

SQLRETURN uniSQLSpecialColumns(SQLSMALLINT ApiTargetType, SQLHSTMT hstmt, SQLUSMALLINT IdentifierType,
                               ApiText CatalogName, SQLSMALLINT CatalogNameLength, ApiText SchemaName,
                               SQLSMALLINT SchemaNameLength, ApiText TableName, SQLSMALLINT TableNameLength,
                               SQLUSMALLINT Scope, SQLUSMALLINT Nullable) {
  // The numbers form a list of their own, so IdentifierType is logged after the names although it
  // comes before them in the signature. Values 1, 0 and 1 end the line with " IdentifierType=1
  // Scope=0 Nullable=1".
  return catalogCall("SQLSpecialColumns", ApiTargetType, hstmt,
                     {{"CatalogName", CatalogName, CatalogNameLength},
                      {"SchemaName", SchemaName, SchemaNameLength},
                      {"TableName", TableName, TableNameLength}},
                     {{"IdentifierType", IdentifierType}, {"Scope", Scope}, {"Nullable", Nullable}});
}

SQLRETURN uniSQLStatistics(SQLSMALLINT ApiTargetType, SQLHSTMT hstmt, ApiText CatalogName,
                           SQLSMALLINT CatalogNameLength, ApiText SchemaName, SQLSMALLINT SchemaNameLength,
                           ApiText TableName, SQLSMALLINT TableNameLength, SQLUSMALLINT Unique,
                           SQLUSMALLINT Reserved) {
  // Unique and Reserved are only logged, with no check of their range: any value leads to the same
  // refusal.
  return catalogCall("SQLStatistics", ApiTargetType, hstmt,
                     {{"CatalogName", CatalogName, CatalogNameLength},
                      {"SchemaName", SchemaName, SchemaNameLength},
                      {"TableName", TableName, TableNameLength}},
                     {{"Unique", Unique}, {"Reserved", Reserved}});
}

SQLRETURN uniSQLTablePrivileges(SQLSMALLINT ApiTargetType, SQLHSTMT hstmt, ApiText CatalogName,
                                SQLSMALLINT CatalogNameLength, ApiText SchemaName, SQLSMALLINT SchemaNameLength,
                                ApiText TableName, SQLSMALLINT TableNameLength) {
  return catalogCall("SQLTablePrivileges", ApiTargetType, hstmt,
                     {{"CatalogName", CatalogName, CatalogNameLength},
                      {"SchemaName", SchemaName, SchemaNameLength},
                      {"TableName", TableName, TableNameLength}});
}

}  // namespace hubwire::odbc
