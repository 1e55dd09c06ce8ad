// Driver information (SQLGetInfo): what the driver and the data source
// support. Most answers are fixed; a few come from the connection handle,
// the session's connection parameters and the configuration the server
// reported at logon, and four from the server itself (the current database,
// the user, the server's restricted words and its language support mode).
//
// Every answer has one kind: text (written with the text-output rules, its
// BufferLength in bytes), a 16-bit or a 32-bit number. A 32-bit limit the
// server reported is given in a 16-bit information type as itself up to
// 65535 and as 65535 above (never wrapped).
//
// SQLGetFunctions answers from the entry-point table, so that a driver
// manager or an application that asks before it calls learns what the
// driver serves: every function of the table except those it refuses as
// not implemented (the ten catalog functions, SQLDescribeParam,
// SQLBulkOperations, SQLParamData, SQLPutData, SQLCompleteAsync). The
// capabilities SQLGetInfo reports are those the calls have: a forward-only,
// read-only cursor, one row per fetch and one parameter set per execution,
// SQLSetPos positioning only, no bookmarks, nothing asynchronous.
#include <algorithm>
#include <cstring>
#include <iterator>
#include <limits>
#include <set>
#include <string>
#include <string_view>

#include "hubwire/odbc/connect/OdbcConnect.h"
#include "hubwire/odbc/types/OdbcConstants.h"
#include "hubwire/odbc/handles/OdbcDiagnostics.h"
#include "hubwire/odbc/handles/OdbcEntryPoints.h"
#include "hubwire/odbc/handles/OdbcHandles.h"
#include "hubwire/odbc/metadata/OdbcInfo.h"
#include "hubwire/odbc/connect/OdbcInternalQueries.h"
#include "hubwire/odbc/handles/OdbcLog.h"
#include "hubwire/odbc/handles/OdbcMarshal.h"
#include "platform/Format.h"

#include "hubwire/odbc/types/OdbcNames.inc"

namespace hubwire::odbc {

namespace info {
#define QM_INFO_CONSTANT(v, N) inline constexpr SQLUSMALLINT N = v;
#define QM_INFO_CONSTANT_T(v, N, t) QM_INFO_CONSTANT(v, N)
QM_ODBC_INFO_TYPE_NAMES(QM_INFO_CONSTANT, QM_INFO_CONSTANT_T)
#undef QM_INFO_CONSTANT
#undef QM_INFO_CONSTANT_T
// Answered, but without a log name of its own.
inline constexpr SQLUSMALLINT SQL_DATABASE_NAME = 16;
}  // namespace info

namespace {

using namespace info;

// Where an answer comes from.
enum class Source {
  Fixed,
  DataSourceName,     // the handle's data-source name
  DriverVersion,      // the driver's version stamp
  ServerName,         // the "host" parameter
  XViews,             // "Y" or "N" by the "usexviews" parameter
  DatabaseName,       // SELECT DATABASE
  UserName,           // SELECT USER
  Keywords,           // the server's restricted words less the ODBC keywords
  CollationSequence,  // by the language support mode
  DatabaseVersion,    // the server's configuration from here on
  MaxObjectNameLength,
  MaxColumnsInGroupBy,
  MaxColumnsInOrderBy,
  MaxColumnsInSelect,
  MaxColumnsInTable,
  MaxRowSize,
  MaxStatementLength,
  MaxTablesInSelect,
  MaxCharLiteralLength,
  MaxBinaryLiteralLength,
};

enum class Kind { None, Text, U16, U32 };

struct Answer {
  Kind kind = Kind::None;
  Source source = Source::Fixed;
  SQLUINTEGER uValue = 0;
  std::string_view sText;
};

constexpr Answer text(std::string_view s) { return {Kind::Text, Source::Fixed, 0, s}; }
constexpr Answer textFrom(Source src) { return {Kind::Text, src, 0, {}}; }
constexpr Answer u16(SQLUINTEGER u) { return {Kind::U16, Source::Fixed, u, {}}; }
constexpr Answer u16From(Source src) { return {Kind::U16, src, 0, {}}; }
constexpr Answer u32(SQLUINTEGER u) { return {Kind::U32, Source::Fixed, u, {}}; }
constexpr Answer u32From(Source src) { return {Kind::U32, src, 0, {}}; }

Answer answerFor(SQLUSMALLINT InfoType) {
  switch (InfoType) {
    // From the handle, the driver, the session and the server.
    case SQL_DATA_SOURCE_NAME: return textFrom(Source::DataSourceName);
    case SQL_DRIVER_VER: return textFrom(Source::DriverVersion);
    case SQL_SERVER_NAME: return textFrom(Source::ServerName);
    case SQL_DATABASE_NAME: return textFrom(Source::DatabaseName);
    case SQL_DBMS_VER: return textFrom(Source::DatabaseVersion);
    case SQL_ACCESSIBLE_TABLES:
    case SQL_ACCESSIBLE_PROCEDURES: return textFrom(Source::XViews);
    case SQL_MAX_COLUMN_NAME_LEN:
    case SQL_MAX_CURSOR_NAME_LEN:
    case SQL_MAX_SCHEMA_NAME_LEN:
    case SQL_MAX_PROCEDURE_NAME_LEN:
    case SQL_MAX_CATALOG_NAME_LEN:
    case SQL_MAX_TABLE_NAME_LEN:
    case SQL_MAX_USER_NAME_LEN:
    case SQL_MAX_IDENTIFIER_LEN: return u16From(Source::MaxObjectNameLength);
    case SQL_USER_NAME: return textFrom(Source::UserName);
    case SQL_KEYWORDS: return textFrom(Source::Keywords);
    case SQL_MAX_COLUMNS_IN_GROUP_BY: return u16From(Source::MaxColumnsInGroupBy);
    case SQL_MAX_COLUMNS_IN_ORDER_BY: return u16From(Source::MaxColumnsInOrderBy);
    case SQL_MAX_COLUMNS_IN_SELECT: return u16From(Source::MaxColumnsInSelect);
    case SQL_MAX_COLUMNS_IN_TABLE: return u16From(Source::MaxColumnsInTable);
    case SQL_MAX_INDEX_SIZE:
    case SQL_MAX_ROW_SIZE: return u32From(Source::MaxRowSize);
    case SQL_MAX_STATEMENT_LEN: return u32From(Source::MaxStatementLength);
    case SQL_MAX_TABLES_IN_SELECT: return u16From(Source::MaxTablesInSelect);
    case SQL_MAX_CHAR_LITERAL_LEN: return u32From(Source::MaxCharLiteralLength);
    case SQL_MAX_BINARY_LITERAL_LEN: return u32From(Source::MaxBinaryLiteralLength);
    case SQL_COLLATION_SEQ: return textFrom(Source::CollationSequence);

    // Fixed texts.
    case SQL_DRIVER_NAME: return text("Quelmark ODBC Driver");
    case SQL_ROW_UPDATES: return text("N");
    case SQL_SEARCH_PATTERN_ESCAPE: return text("\\");
    case SQL_DBMS_NAME: return text("Quelmark");
    case SQL_PROCEDURES: return text("Y");
    case SQL_DATA_SOURCE_READ_ONLY: return text("N");
    case SQL_EXPRESSIONS_IN_ORDERBY: return text("Y");
    case SQL_IDENTIFIER_QUOTE_CHAR: return text("\"");
    case SQL_MULT_RESULT_SETS: return text("Y");
    case SQL_MULTIPLE_ACTIVE_TXN: return text("Y");
    case SQL_OUTER_JOINS: return text("Y");
    case SQL_SCHEMA_TERM: return text("database");
    case SQL_PROCEDURE_TERM: return text("stored procedure");
    case SQL_CATALOG_TERM: return text("datalake");
    case SQL_TABLE_TERM: return text("table");
    case SQL_INTEGRITY: return text("Y");
    case SQL_DRIVER_ODBC_VER: return text("03.80");
    case SQL_COLUMN_ALIAS: return text("Y");
    case SQL_ORDER_BY_COLUMNS_IN_SELECT: return text("N");
    case SQL_SPECIAL_CHARACTERS: return text("#$");
    case SQL_MAX_ROW_SIZE_INCLUDES_LONG: return text("N");
    case SQL_NEED_LONG_DATA_LEN: return text("N");
    case SQL_LIKE_ESCAPE_CLAUSE: return text("Y");
    case SQL_XOPEN_CLI_YEAR: return text("1995");
    case SQL_DESCRIBE_PARAMETER: return text("N");  // SQLDescribeParam is refused
    // Catalogs may be named (the catalog term, location and usage say so),
    // and "." separates a catalog from the rest of a qualified name.
    case SQL_CATALOG_NAME: return text("Y");
    case SQL_CATALOG_NAME_SEPARATOR: return text(".");

    // Fixed 16-bit numbers.
    case SQL_MAX_DRIVER_CONNECTIONS: return u16(0);
    case SQL_MAX_CONCURRENT_ACTIVITIES: return u16(0);
    case SQL_ODBC_API_CONFORMANCE: return u16(0);  // SQL_OAC_NONE: no catalog functions, no data at execution
    case SQL_ODBC_SQL_CONFORMANCE: return u16(2);
    case SQL_CONCAT_NULL_BEHAVIOR: return u16(0);      // SQL_CB_NULL
    case SQL_CURSOR_COMMIT_BEHAVIOR: return u16(2);    // SQL_CB_PRESERVE
    case SQL_CURSOR_ROLLBACK_BEHAVIOR: return u16(2);  // SQL_CB_PRESERVE
    case SQL_IDENTIFIER_CASE: return u16(4);           // SQL_IC_MIXED
    case SQL_TXN_CAPABLE: return u16(2);               // SQL_TC_ALL
    case SQL_CORRELATION_NAME: return u16(2);          // SQL_CN_ANY
    case SQL_NON_NULLABLE_COLUMNS: return u16(1);
    case SQL_FILE_USAGE: return u16(0);
    case SQL_NULL_COLLATION: return u16(1);            // SQL_NC_LOW
    case SQL_GROUP_BY: return u16(2);                  // SQL_GB_GROUP_BY_CONTAINS_SELECT
    case SQL_QUOTED_IDENTIFIER_CASE: return u16(3);    // SQL_IC_SENSITIVE
    case SQL_MAX_COLUMNS_IN_INDEX: return u16(64);
    case SQL_CATALOG_LOCATION: return u16(1);          // SQL_CL_START
    case SQL_ACTIVE_ENVIRONMENTS: return u16(0);

    // Fixed 32-bit numbers and bitmasks (the bits have their standard meanings).
    case SQL_FETCH_DIRECTION: return u32(1);  // SQL_FD_FETCH_NEXT: forward only
    case SQL_DEFAULT_TXN_ISOLATION: return u32(8);  // serializable
    case SQL_SCROLL_CONCURRENCY: return u32(1);     // read only
    case SQL_SCROLL_OPTIONS: return u32(1);         // forward only
    case SQL_CONVERT_FUNCTIONS: return u32(3);
    case SQL_NUMERIC_FUNCTIONS: return u32(0xffffff);
    case SQL_STRING_FUNCTIONS: return u32(0xfeffff);
    case SQL_SYSTEM_FUNCTIONS: return u32(7);
    case SQL_TIMEDATE_FUNCTIONS: return u32(1998783);
    case SQL_CONVERT_BIGINT:
    case SQL_CONVERT_DECIMAL:
    case SQL_CONVERT_DOUBLE:
    case SQL_CONVERT_FLOAT:
    case SQL_CONVERT_INTEGER:
    case SQL_CONVERT_NUMERIC:
    case SQL_CONVERT_SMALLINT:
    case SQL_CONVERT_TINYINT:
    case SQL_CONVERT_INTERVAL_DAY_TIME:
    case SQL_CONVERT_INTERVAL_YEAR_MONTH: return u32(25023);
    case SQL_CONVERT_BINARY:
    case SQL_CONVERT_VARBINARY:
    case SQL_CONVERT_LONGVARBINARY: return u32(0x40c00);
    case SQL_CONVERT_CHAR:
    case SQL_CONVERT_LONGVARCHAR:
    case SQL_CONVERT_VARCHAR: return u32(1827775);
    case SQL_CONVERT_DATE: return u32(0x28000);
    case SQL_CONVERT_TIME: return u32(0x30000);
    case SQL_CONVERT_TIMESTAMP: return u32(0x38000);
    case SQL_TXN_ISOLATION_OPTION: return u32(9);  // read uncommitted and serializable
    case SQL_LOCK_TYPES: return u32(1);
    case SQL_POS_OPERATIONS: return u32(1);
    // Any column, in any order, bound or not; no block cursors (one row per
    // fetch) and no output parameters.
    case SQL_GETDATA_EXTENSIONS: return u32(11);
    case SQL_ALTER_TABLE: return u32(37736);
    case SQL_SCHEMA_USAGE: return u32(31);
    case SQL_CATALOG_USAGE: return u32(5);
    case SQL_SUBQUERIES: return u32(31);
    case SQL_UNION: return u32(3);
    case SQL_TIMEDATE_ADD_INTERVALS:
    case SQL_TIMEDATE_DIFF_INTERVALS: return u32(383);
    case SQL_OJ_CAPABILITIES: return u32(127);
    case SQL_SQL_CONFORMANCE: return u32(1);
    case SQL_DATETIME_LITERALS: return u32(0xffff);
    case SQL_BATCH_ROW_COUNT: return u32(2);
    case SQL_BATCH_SUPPORT: return u32(15);
    case SQL_CREATE_SCHEMA: return u32(3);
    case SQL_CREATE_TABLE: return u32(13855);
    case SQL_CREATE_VIEW: return u32(3);
    case SQL_DROP_SCHEMA: return u32(1);
    case SQL_DROP_TABLE: return u32(1);
    case SQL_DROP_VIEW: return u32(1);
    // Next; SQLSetPos positioning on the current row without changing its
    // lock.
    case SQL_FORWARD_ONLY_CURSOR_ATTRIBUTES1: return u32(0x241);
    case SQL_FORWARD_ONLY_CURSOR_ATTRIBUTES2: return u32(1);  // read only; no maximum row count
    case SQL_ODBC_INTERFACE_CONFORMANCE: return u32(1);  // core
    case SQL_PARAM_ARRAY_ROW_COUNTS: return u32(2);
    case SQL_PARAM_ARRAY_SELECTS: return u32(3);  // SQL_PAS_NO_SELECT: one parameter set per execution
    case SQL_SQL92_DATETIME_FUNCTIONS: return u32(7);
    case SQL_SQL92_GRANT: return u32(8176);
    case SQL_SQL92_NUMERIC_VALUE_FUNCTIONS: return u32(63);
    case SQL_SQL92_PREDICATES: return u32(16263);
    case SQL_SQL92_RELATIONAL_JOIN_OPERATORS: return u32(894);
    case SQL_SQL92_REVOKE: return u32(32656);
    case SQL_SQL92_ROW_VALUE_CONSTRUCTOR: return u32(15);
    case SQL_SQL92_STRING_FUNCTIONS: return u32(255);
    case SQL_SQL92_VALUE_EXPRESSIONS: return u32(15);
    case SQL_STANDARD_CLI_CONFORMANCE: return u32(3);
    case SQL_AGGREGATE_FUNCTIONS: return u32(127);
    case SQL_DDL_INDEX: return u32(3);
    case SQL_INSERT_STATEMENT: return u32(3);
    case SQL_CURSOR_SENSITIVITY: return u32(1);  // insensitive
    case SQL_CONVERT_BIT:
    case SQL_CONVERT_REAL:
    case SQL_POSITIONED_STATEMENTS:
    case SQL_BOOKMARK_PERSISTENCE:
    case SQL_STATIC_SENSITIVITY:
    case SQL_ALTER_DOMAIN:
    case SQL_CREATE_ASSERTION:
    case SQL_CREATE_CHARACTER_SET:
    case SQL_CREATE_COLLATION:
    case SQL_CREATE_DOMAIN:
    case SQL_CREATE_TRANSLATION:
    case SQL_DROP_ASSERTION:
    case SQL_DROP_CHARACTER_SET:
    case SQL_DROP_COLLATION:
    case SQL_DROP_DOMAIN:
    case SQL_DROP_TRANSLATION:
    case SQL_DYNAMIC_CURSOR_ATTRIBUTES1:
    case SQL_STATIC_CURSOR_ATTRIBUTES1:
    case SQL_STATIC_CURSOR_ATTRIBUTES2:
    case SQL_DYNAMIC_CURSOR_ATTRIBUTES2:
    case SQL_INDEX_KEYWORDS:
    case SQL_INFO_SCHEMA_VIEWS:
    case SQL_KEYSET_CURSOR_ATTRIBUTES1:
    case SQL_KEYSET_CURSOR_ATTRIBUTES2:
    case SQL_SQL92_FOREIGN_KEY_DELETE_RULE:
    case SQL_SQL92_FOREIGN_KEY_UPDATE_RULE:
    case SQL_CONVERT_GUID:
    case SQL_ASYNC_MODE:
    case SQL_MAX_ASYNC_CONCURRENT_STATEMENTS:
    case SQL_ASYNC_DBC_FUNCTIONS:
    case SQL_DRIVER_AWARE_POOLING_SUPPORTED:
    case SQL_ASYNC_NOTIFICATION: return u32(0);
    default: return {};
  }
}

// A 32-bit limit in a 16-bit answer.
SQLUINTEGER saturated16(std::uint32_t u) { return std::min<std::uint32_t>(u, 0xFFFF); }

template <class T>
void storeNumber(SQLPOINTER p, SQLUINTEGER u) {
  const T v = static_cast<T>(u);
  if (p != nullptr) std::memcpy(p, &v, sizeof v);
}

}  // namespace

const std::set<std::string, std::less<>>& odbcKeywords() {
  // The reserved keywords of the ODBC standard; never destroyed, as a call
  // may still read them on another thread while the host exits.
  static const std::set<std::string, std::less<>>& SQL_ODBC_KEYWORDS = *new std::set<std::string, std::less<>>{
      "ABSOLUTE", "ACTION", "ADA", "ADD", "ALL", "ALLOCATE", "ALTER", "AND", "ANY", "ARE", "AS", "ASC", "ASSERTION",
      "AT", "AUTHORIZATION", "AVG", "BEGIN", "BETWEEN", "BIT", "BIT_LENGTH", "BOTH", "BY", "CASCADE", "CASCADED",
      "CASE", "CAST", "CATALOG", "CHAR", "CHAR_LENGTH", "CHARACTER", "CHARACTER_LENGTH", "CHECK", "CLOSE",
      "COALESCE", "COLLATE", "COLLATION", "COLUMN", "COMMIT", "CONNECT", "CONNECTION", "CONSTRAINT",
      "CONSTRAINTS", "CONTINUE", "CONVERT", "CORRESPONDING", "COUNT", "CREATE", "CROSS", "CURRENT",
      "CURRENT_DATE", "CURRENT_TIME", "CURRENT_TIMESTAMP", "CURRENT_USER", "CURSOR", "DATE", "DAY", "DEALLOCATE",
      "DEC", "DECIMAL", "DECLARE", "DEFAULT", "DEFERRABLE", "DEFERRED", "DELETE", "DESC", "DESCRIBE",
      "DESCRIPTOR", "DIAGNOSTICS", "DISCONNECT", "DISTINCT", "DOMAIN", "DOUBLE", "DROP", "ELSE", "END",
      "END-EXEC", "ESCAPE", "EXCEPT", "EXCEPTION", "EXEC", "EXECUTE", "EXISTS", "EXTERNAL", "EXTRACT", "FALSE",
      "FETCH", "FIRST", "FLOAT", "FOR", "FOREIGN", "FORTRAN", "FOUND", "FROM", "FULL", "GET", "GLOBAL", "GO",
      "GOTO", "GRANT", "GROUP", "HAVING", "HOUR", "IDENTITY", "IMMEDIATE", "IN", "INCLUDE", "INDEX", "INDICATOR",
      "INITIALLY", "INNER", "INPUT", "INSENSITIVE", "INSERT", "INT", "INTEGER", "INTERSECT", "INTERVAL", "INTO",
      "IS", "ISOLATION", "JOIN", "KEY", "LANGUAGE", "LAST", "LEADING", "LEFT", "LEVEL", "LIKE", "LOCAL", "LOWER",
      "MATCH", "MAX", "MIN", "MINUTE", "MODULE", "MONTH", "NAMES", "NATIONAL", "NATURAL", "NCHAR", "NEXT", "NO",
      "NONE", "NOT", "NULL", "NULLIF", "NUMERIC", "OCTET_LENGTH", "OF", "ON", "ONLY", "OPEN", "OPTION", "OR",
      "ORDER", "OUTER", "OUTPUT", "OVERLAPS", "PAD", "PARTIAL", "PASCAL", "PLI", "POSITION", "PRECISION",
      "PREPARE", "PRESERVE", "PRIMARY", "PRIOR", "PRIVILEGES", "PROCEDURE", "PUBLIC", "READ", "REAL",
      "REFERENCES", "RELATIVE", "RESTRICT", "REVOKE", "RIGHT", "ROLLBACK", "ROWS", "SCHEMA", "SCROLL", "SECOND",
      "SECTION", "SELECT", "SESSION", "SESSION_USER", "SET", "SIZE", "SMALLINT", "SOME", "SPACE", "SQL", "SQLCA",
      "SQLCODE", "SQLERROR", "SQLSTATE", "SQLWARNING", "SUBSTRING", "SUM", "SYSTEM_USER", "TABLE", "TEMPORARY",
      "THEN", "TIME", "TIMESTAMP", "TIMEZONE_HOUR", "TIMEZONE_MINUTE", "TO", "TRAILING", "TRANSACTION",
      "TRANSLATE", "TRANSLATION", "TRIM", "TRUE", "UNION", "UNIQUE", "UNKNOWN", "UPDATE", "UPPER", "USAGE", "USER",
      "USING", "VALUE", "VALUES", "VARCHAR", "VARYING", "VIEW", "WHEN", "WHENEVER", "WHERE", "WITH", "WORK",
      "WRITE", "YEAR", "ZONE"};
  return SQL_ODBC_KEYWORDS;
}

std::string keywordsAnswer(const std::set<std::string>& asServerWords) {
  const auto& odbc = odbcKeywords();
  std::string s;
  // std::set orders its texts by their bytes.
  for (const std::string& w : asServerWords) {
    if (odbc.count(w) != 0) continue;
    if (!s.empty()) s += ',';
    s += w;
  }
  return s;
}

bool isInfoTypeAnswered(SQLUSMALLINT InfoType) { return answerFor(InfoType).kind != Kind::None; }

SQLRETURN uniSQLGetInfo(SQLSMALLINT ApiTargetType, SQLHDBC hdbc, SQLUSMALLINT InfoType, SQLPOINTER InfoValuePtr,
                        SQLSMALLINT BufferLength, SQLSMALLINT* StringLengthPtr) {
  std::uint64_t uLog = getEnvOdbcLogLevel();
  const std::uint64_t uDbc = handleNumber(hdbc);
  TraceCall trace(uLog, [&] {
    return qm::Sprintf("SQLGetInfo ApiTargetType=%v hdbc=%v InfoType=%v BufferLength=%v", FormatCType(ApiTargetType),
                       uDbc, FormatInfoType(InfoType), BufferLength);
  });
  const std::string sFunction = "SQLGetInfo InfoType=" + FormatInfoType(InfoType);
  // A driver manager asks for the cursor behaviours right after SQLEndTran,
  // before it hands the application that call's answer: these two answers,
  // which need nothing and record nothing, leave the connection's records
  // (a commit's notices) for the application.
  const bool bAfterEndTran = InfoType == SQL_CURSOR_COMMIT_BEHAVIOR || InfoType == SQL_CURSOR_ROLLBACK_BEHAVIOR;
  Validated v = bAfterEndTran ? validateHandleEx(uLog, "SQLGetInfo", "handle", SQL_HANDLE_DBC, hdbc, false, false)
                              : validateHandle(uLog, "SQLGetInfo", SQL_HANDLE_DBC, hdbc);
  if (v.nRet != SQL_SUCCESS) return trace.Return(v.nRet);
  OdbcObject& obj = *v.obj;
  // Answers that need no session are given on a handle that is not
  // connected; the others look the session up themselves and record why
  // there is none.
  WithConnection w = getObjectAndConnectionForHandle(uLog, sFunction, SQL_HANDLE_DBC, hdbc, false);
  std::shared_ptr<LeasedConnection> leased = w.nRet == SQL_SUCCESS ? w.leased : nullptr;

  const Answer a = answerFor(InfoType);
  if (a.kind == Kind::None) {
    debugf(uLog, "SQLGetInfo hdbc=%v unsupported InfoType=%v", uDbc, FormatInfoType(InfoType));
    return trace.Return(recordError(obj, leased.get(), core::Rep2(core::E_264, uDbc, FormatInfoType(InfoType))));
  }

  std::string sText(a.sText);
  SQLUINTEGER uValue = a.uValue;
  auto params = [&] { return getConnectionParams(uLog, sFunction, hdbc, leased); };
  auto config = [&] { return getConnectionConfig(uLog, sFunction, hdbc, leased); };
  auto limit = [&](std::uint32_t core::ServerConfig::*field) -> SQLRETURN {
    const WithValue<core::ServerConfig> c = config();
    if (c.nRet == SQL_SUCCESS) uValue = a.kind == Kind::U16 ? saturated16(c.value.*field) : c.value.*field;
    return c.nRet;
  };
  SQLRETURN nRet = SQL_SUCCESS;
  switch (a.source) {
    case Source::Fixed: break;
    case Source::DataSourceName: sText = obj.m_sDSName; break;
    case Source::DriverVersion: sText = odbcDriverVersion(); break;
    case Source::ServerName: {
      const WithValue<core::SessionParams> p = params();
      nRet = p.nRet;
      sText = p.value.M_sHostName;
      break;
    }
    case Source::XViews: {
      const WithValue<core::SessionParams> p = params();
      nRet = p.nRet;
      sText = p.value.M_bUseXViews ? "Y" : "N";
      break;
    }
    case Source::DatabaseName: {
      const WithValue<std::string> q = executeQuerySingleValue(uLog, sFunction, hdbc, obj, leased, "SELECT DATABASE");
      nRet = q.nRet;
      sText = q.value;
      break;
    }
    case Source::UserName: {
      const WithValue<std::string> q = executeQuerySingleValue(uLog, sFunction, hdbc, obj, leased, "SELECT USER");
      nRet = q.nRet;
      sText = q.value;
      break;
    }
    case Source::Keywords: {
      const WithValue<std::set<std::string>> q = executeQueryStringSet(
          uLog, sFunction, hdbc, obj, leased, "SELECT restricted_word FROM SYSLIB.SQLRestrictedWords");
      nRet = q.nRet;
      sText = keywordsAnswer(q.value);
      break;
    }
    case Source::CollationSequence: {
      const WithValue<std::string> q = getLanguageSupportMode(uLog, sFunction, hdbc, obj, leased);
      nRet = q.nRet;
      sText = q.value == "Standard" ? "ISO 8859-1" : "UTF-16";
      break;
    }
    case Source::DatabaseVersion: {
      const WithValue<core::ServerConfig> c = config();
      nRet = c.nRet;
      sText = c.value.M_sDatabaseVersion;
      break;
    }
    case Source::MaxObjectNameLength: nRet = limit(&core::ServerConfig::M_uMaxObjectNameLengthInChars); break;
    case Source::MaxColumnsInGroupBy: nRet = limit(&core::ServerConfig::M_uMaxColumnsInGroupBy); break;
    case Source::MaxColumnsInOrderBy: nRet = limit(&core::ServerConfig::M_uMaxColumnsInOrderBy); break;
    case Source::MaxColumnsInSelect: nRet = limit(&core::ServerConfig::M_uMaxColumnsInSelect); break;
    case Source::MaxColumnsInTable: nRet = limit(&core::ServerConfig::M_uMaxColumnsInTable); break;
    case Source::MaxRowSize: nRet = limit(&core::ServerConfig::M_uMaxRowSizeInBytes); break;
    case Source::MaxStatementLength: nRet = limit(&core::ServerConfig::M_uMaxRequestTextByteCount); break;
    case Source::MaxTablesInSelect: nRet = limit(&core::ServerConfig::M_uMaxTablesInSelect); break;
    case Source::MaxCharLiteralLength: nRet = limit(&core::ServerConfig::M_uMaxCharLiteralLengthInChars); break;
    case Source::MaxBinaryLiteralLength: nRet = limit(&core::ServerConfig::M_uMaxByteLiteralLengthInChars); break;
  }
  if (nRet != SQL_SUCCESS) return trace.Return(nRet);

  if (a.kind == Kind::U16) {
    storeNumber<SQLUSMALLINT>(InfoValuePtr, uValue);
    debugf(uLog, "SQLGetInfo ApiTargetType=%v hdbc=%v InfoType=%v uValue=%v", FormatCType(ApiTargetType), uDbc,
           FormatInfoType(InfoType), uValue);
    return trace.Return(SQL_SUCCESS);
  }
  if (a.kind == Kind::U32) {
    storeNumber<SQLUINTEGER>(InfoValuePtr, uValue);
    debugf(uLog, "SQLGetInfo ApiTargetType=%v hdbc=%v InfoType=%v uValue=%v", FormatCType(ApiTargetType), uDbc,
           FormatInfoType(InfoType), uValue);
    return trace.Return(SQL_SUCCESS);
  }
  if (!validCharBufferLength(uLog, "SQLGetInfo", ApiTargetType, BufferLength))
    return trace.Return(recordError(
        obj, leased.get(),
        core::Rep4(core::E_256, uDbc, FormatInfoType(InfoType), BufferLength, FormatCType(ApiTargetType))));
  const CopyResult r =
      copyStringToBytesOutput<SQLSMALLINT>(uLog, ApiTargetType, sText, InfoValuePtr, BufferLength, StringLengthPtr);
  debugf(uLog, "SQLGetInfo ApiTargetType=%v hdbc=%v InfoType=%v nBytesCopied=%v bTruncated=%v",
         FormatCType(ApiTargetType), uDbc, FormatInfoType(InfoType), r.nCopied, r.bTruncated);
  if (r.bTruncated) {
    recordWarning(obj, leased.get(), core::Rep3(core::E_290, r.nCopied, uDbc, FormatInfoType(InfoType)));
    return trace.Return(SQL_SUCCESS_WITH_INFO);
  }
  return trace.Return(SQL_SUCCESS);
}

namespace {

// The standard function identifiers of the functions the driver exports.
struct FunctionIdName {
  SQLUSMALLINT uId;
  std::string_view sName;
};
constexpr FunctionIdName FUNCTION_IDS[] = {
    {4, "SQLBindCol"},         {5, "SQLCancel"},           {6, "SQLColAttribute"},       {7, "SQLConnect"},
    {8, "SQLDescribeCol"},     {9, "SQLDisconnect"},       {11, "SQLExecDirect"},        {12, "SQLExecute"},
    {13, "SQLFetch"},          {16, "SQLFreeStmt"},        {17, "SQLGetCursorName"},     {18, "SQLNumResultCols"},
    {19, "SQLPrepare"},        {20, "SQLRowCount"},        {21, "SQLSetCursorName"},     {24, "SQLBulkOperations"},
    {40, "SQLColumns"},        {41, "SQLDriverConnect"},   {43, "SQLGetData"},           {44, "SQLGetFunctions"},
    {45, "SQLGetInfo"},        {47, "SQLGetTypeInfo"},     {48, "SQLParamData"},         {49, "SQLPutData"},
    {52, "SQLSpecialColumns"}, {53, "SQLStatistics"},      {54, "SQLTables"},            {55, "SQLBrowseConnect"},
    {56, "SQLColumnPrivileges"}, {58, "SQLDescribeParam"}, {59, "SQLExtendedFetch"},     {60, "SQLForeignKeys"},
    {61, "SQLMoreResults"},    {62, "SQLNativeSql"},       {63, "SQLNumParams"},         {65, "SQLPrimaryKeys"},
    {66, "SQLProcedureColumns"}, {67, "SQLProcedures"},    {68, "SQLSetPos"},            {70, "SQLTablePrivileges"},
    {72, "SQLBindParameter"},  {1001, "SQLAllocHandle"},   {1003, "SQLCloseCursor"},     {1004, "SQLCopyDesc"},
    {1005, "SQLEndTran"},      {1006, "SQLFreeHandle"},    {1007, "SQLGetConnectAttr"},  {1008, "SQLGetDescField"},
    {1009, "SQLGetDescRec"},   {1010, "SQLGetDiagField"},  {1011, "SQLGetDiagRec"},      {1012, "SQLGetEnvAttr"},
    {1014, "SQLGetStmtAttr"},  {1016, "SQLSetConnectAttr"}, {1017, "SQLSetDescField"},   {1018, "SQLSetDescRec"},
    {1019, "SQLSetEnvAttr"},   {1020, "SQLSetStmtAttr"},   {1021, "SQLFetchScroll"},     {1022, "SQLCancelHandle"},
};

// Exported, but refused as not implemented: the catalog functions
// (OdbcCatalog.cpp), parameter description, bulk operations, browsing a
// connect (HYC00) and data
// at execution (HY010: execution refuses such parameters, so none is ever
// pending). SQLCompleteAsync has no identifier here and is not served
// either: nothing runs asynchronously.
constexpr std::string_view NOT_SERVED[] = {
    "SQLTables",     "SQLColumns",          "SQLColumnPrivileges", "SQLForeignKeys",    "SQLPrimaryKeys",
    "SQLProcedureColumns", "SQLProcedures", "SQLSpecialColumns",   "SQLStatistics",     "SQLTablePrivileges",
    "SQLBulkOperations", "SQLDescribeParam", "SQLParamData",       "SQLPutData",        "SQLBrowseConnect",
};

constexpr SQLUSMALLINT SQL_API_ALL_FUNCTIONS = 0;          // 100 flags
constexpr SQLUSMALLINT SQL_API_ODBC3_ALL_FUNCTIONS = 999;  // a bitmap of 250 words
constexpr std::size_t ALL_FUNCTIONS_SIZE = 100;
constexpr std::size_t ODBC3_ALL_FUNCTIONS_SIZE = 250;

}  // namespace

bool isFunctionServed(SQLUSMALLINT FunctionId) {
  const auto* id = std::find_if(std::begin(FUNCTION_IDS), std::end(FUNCTION_IDS),
                                [&](const FunctionIdName& f) { return f.uId == FunctionId; });
  if (id == std::end(FUNCTION_IDS)) return false;
  if (std::find(std::begin(NOT_SERVED), std::end(NOT_SERVED), id->sName) != std::end(NOT_SERVED)) return false;
  std::size_t nCount = 0;
  const EntryPointInfo* a = entryPoints(nCount);
  for (std::size_t i = 0; i < nCount; ++i) {
    if (a[i].pcName == id->sName) return true;
  }
  return false;
}

SQLRETURN uniSQLGetFunctions(SQLHDBC hdbc, SQLUSMALLINT FunctionId, SQLUSMALLINT* SupportedPtr) {
  std::uint64_t uLog = getEnvOdbcLogLevel();
  const std::uint64_t uDbc = handleNumber(hdbc);
  TraceCall trace(uLog, [&] { return qm::Sprintf("SQLGetFunctions hdbc=%v FunctionId=%v", uDbc, FunctionId); });
  Validated v = validateHandle(uLog, "SQLGetFunctions", SQL_HANDLE_DBC, hdbc);
  if (v.nRet != SQL_SUCCESS) return trace.Return(v.nRet);
  if (SupportedPtr == nullptr) return trace.Return(SQL_SUCCESS);  // nothing to write
  if (FunctionId == SQL_API_ALL_FUNCTIONS) {
    for (std::size_t i = 0; i < ALL_FUNCTIONS_SIZE; ++i)
      SupportedPtr[i] = isFunctionServed(static_cast<SQLUSMALLINT>(i)) ? 1 : 0;  // SQL_TRUE, SQL_FALSE
  } else if (FunctionId == SQL_API_ODBC3_ALL_FUNCTIONS) {
    std::fill(SupportedPtr, SupportedPtr + ODBC3_ALL_FUNCTIONS_SIZE, SQLUSMALLINT{0});
    for (const FunctionIdName& f : FUNCTION_IDS) {
      if (isFunctionServed(f.uId)) SupportedPtr[f.uId >> 4] |= static_cast<SQLUSMALLINT>(1u << (f.uId & 0xF));
    }
  } else {
    *SupportedPtr = isFunctionServed(FunctionId) ? 1 : 0;
  }
  debugf(uLog, "SQLGetFunctions hdbc=%v FunctionId=%v answered", uDbc, FunctionId);
  return trace.Return(SQL_SUCCESS);
}

}  // namespace hubwire::odbc
