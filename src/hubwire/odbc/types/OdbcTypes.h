// The ODBC layer's C types and the constants it uses, with the standard
// widths of the published ODBC interface on Linux x86-64 (SQLLEN and SQLULEN
// are 64-bit, SQLWCHAR is one UTF-16 code unit, handles are addresses that
// carry the registry's handle numbers).
//
// Everything lives in hubwire::odbc so that a file may include the system's
// ODBC headers beside this one without clashes (only the test that checks our
// values against those headers does).
#pragma once

#include <cstddef>
#include <cstdint>

namespace hubwire::odbc {

using SQLCHAR = unsigned char;
using SQLWCHAR = std::uint16_t;
using SQLSMALLINT = std::int16_t;
using SQLUSMALLINT = std::uint16_t;
using SQLINTEGER = std::int32_t;
using SQLUINTEGER = std::uint32_t;
using SQLLEN = std::int64_t;
using SQLULEN = std::uint64_t;
using SQLSETPOSIROW = SQLULEN;
using SQLRETURN = SQLSMALLINT;
using SQLPOINTER = void*;
using SQLHANDLE = void*;
using SQLHENV = SQLHANDLE;
using SQLHDBC = SQLHANDLE;
using SQLHSTMT = SQLHANDLE;
using SQLHDESC = SQLHANDLE;
using SQLHWND = void*;
using BOOL = std::int32_t;
using WORD = std::uint16_t;
using UWORD = std::uint16_t;

// A handle value given to the application is the registry's number.
inline std::uint64_t handleNumber(SQLHANDLE h) { return static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(h)); }
// The inverse of handleNumber. The result holds a number in pointer form and must not be
// dereferenced; number 0 gives the null handle.
inline SQLHANDLE handleFromNumber(std::uint64_t u) { return reinterpret_cast<SQLHANDLE>(static_cast<std::uintptr_t>(u)); }

// Return codes.
inline constexpr SQLRETURN SQL_SUCCESS = 0;
// Success too, with diagnostics to read. 0 and 1 differ in the lowest bit alone, which is what the
// usual SQL_SUCCEEDED test, (rc & ~1) == 0, relies on.
inline constexpr SQLRETURN SQL_SUCCESS_WITH_INFO = 1;
// An asynchronous call has not finished; the application repeats the call to learn its outcome.
inline constexpr SQLRETURN SQL_STILL_EXECUTING = 2;
// Execution pauses until the application has supplied its data-at-execution parameters through
// SQLParamData and SQLPutData.
inline constexpr SQLRETURN SQL_NEED_DATA = 99;
// The end of a result rather than a failure, though SQL_SUCCEEDED is false for it.
inline constexpr SQLRETURN SQL_NO_DATA = 100;
inline constexpr SQLRETURN SQL_ERROR = -1;
// Unlike SQL_ERROR, this comes without diagnostic records, since there is no valid handle to hold
// them.
inline constexpr SQLRETURN SQL_INVALID_HANDLE = -2;

// Handle types.
inline constexpr SQLSMALLINT SQL_HANDLE_ENV = 1;
// A connection is allocated under an environment, and statements and explicit descriptors under a
// connection.
inline constexpr SQLSMALLINT SQL_HANDLE_DBC = 2;
inline constexpr SQLSMALLINT SQL_HANDLE_STMT = 3;
inline constexpr SQLSMALLINT SQL_HANDLE_DESC = 4;

// Text targets (ApiTargetType) and the lengths an application may give.
inline constexpr SQLSMALLINT SQL_C_CHAR = 1;
// The number -8 also stands for SQL_WCHAR and SQL_IS_SMALLINT. Such constants can be told apart
// only by the argument they are passed in.
inline constexpr SQLSMALLINT SQL_C_WCHAR = -8;
inline constexpr SQLSMALLINT SQL_C_BINARY = -2;
// Given in place of a length: the text ends at its terminating zero, so the length has to be
// measured before use.
inline constexpr SQLINTEGER SQL_NTS = -3;
// The SQL_IS_ values stand where a length would and tell that the attribute or field value is a
// pointer or a fixed-width integer.
inline constexpr SQLINTEGER SQL_IS_POINTER = -4;
inline constexpr SQLINTEGER SQL_IS_UINTEGER = -5;
inline constexpr SQLINTEGER SQL_IS_INTEGER = -6;
inline constexpr SQLINTEGER SQL_IS_USMALLINT = -7;
inline constexpr SQLINTEGER SQL_IS_SMALLINT = -8;

// C types of application buffers (bound columns, SQLGetData, parameters).
inline constexpr SQLSMALLINT SQL_C_NUMERIC = 2;
// SQL_C_LONG, SQL_C_SHORT and SQL_C_TINYINT are the older codes that leave signedness unstated;
// the signed and unsigned codes further down state it.
inline constexpr SQLSMALLINT SQL_C_LONG = 4;
inline constexpr SQLSMALLINT SQL_C_SHORT = 5;
inline constexpr SQLSMALLINT SQL_C_FLOAT = 7;
inline constexpr SQLSMALLINT SQL_C_DOUBLE = 8;
inline constexpr SQLSMALLINT SQL_C_TYPE_DATE = 91;
inline constexpr SQLSMALLINT SQL_C_TYPE_TIME = 92;
inline constexpr SQLSMALLINT SQL_C_TYPE_TIMESTAMP = 93;
// Not a buffer layout in itself: it has to be resolved from the SQL type, as
// DefaultCTypeFromSQLType does. The same number is SQL_NEED_DATA among the return codes.
inline constexpr SQLSMALLINT SQL_C_DEFAULT = 99;
// The thirteen interval codes must stay consecutive: isCDataType tests them as a range, and
// interval_type is the code less 100, so SQL_C_INTERVAL_DAY_TO_SECOND (110) becomes 10.
inline constexpr SQLSMALLINT SQL_C_INTERVAL_YEAR = 101;
inline constexpr SQLSMALLINT SQL_C_INTERVAL_MONTH = 102;
inline constexpr SQLSMALLINT SQL_C_INTERVAL_DAY = 103;
inline constexpr SQLSMALLINT SQL_C_INTERVAL_HOUR = 104;
inline constexpr SQLSMALLINT SQL_C_INTERVAL_MINUTE = 105;
inline constexpr SQLSMALLINT SQL_C_INTERVAL_SECOND = 106;
inline constexpr SQLSMALLINT SQL_C_INTERVAL_YEAR_TO_MONTH = 107;
inline constexpr SQLSMALLINT SQL_C_INTERVAL_DAY_TO_HOUR = 108;
inline constexpr SQLSMALLINT SQL_C_INTERVAL_DAY_TO_MINUTE = 109;
inline constexpr SQLSMALLINT SQL_C_INTERVAL_DAY_TO_SECOND = 110;
inline constexpr SQLSMALLINT SQL_C_INTERVAL_HOUR_TO_MINUTE = 111;
inline constexpr SQLSMALLINT SQL_C_INTERVAL_HOUR_TO_SECOND = 112;
inline constexpr SQLSMALLINT SQL_C_INTERVAL_MINUTE_TO_SECOND = 113;
// In ODBC the signed and unsigned codes are the base code less 20 and less 22: tinyint is -6, so
// signed is -26 and unsigned is -28. In the same way SQL_C_SLONG is 4 - 20 = -16.
inline constexpr SQLSMALLINT SQL_C_UTINYINT = -28;
inline constexpr SQLSMALLINT SQL_C_UBIGINT = -27;
inline constexpr SQLSMALLINT SQL_C_STINYINT = -26;
inline constexpr SQLSMALLINT SQL_C_SBIGINT = -25;
inline constexpr SQLSMALLINT SQL_C_ULONG = -18;
inline constexpr SQLSMALLINT SQL_C_USHORT = -17;
inline constexpr SQLSMALLINT SQL_C_SLONG = -16;
inline constexpr SQLSMALLINT SQL_C_SSHORT = -15;
inline constexpr SQLSMALLINT SQL_C_GUID = -11;
inline constexpr SQLSMALLINT SQL_C_BIT = -7;
inline constexpr SQLSMALLINT SQL_C_TINYINT = -6;

// SQL types.
inline constexpr SQLSMALLINT SQL_UNKNOWN_TYPE = 0;
// Several SQL types share their number with a C type, as SQL_CHAR and SQL_C_CHAR do, but the
// integers do not: SQL_INTEGER is 4 while its default C type SQL_C_SLONG is -16.
inline constexpr SQLSMALLINT SQL_CHAR = 1;
inline constexpr SQLSMALLINT SQL_NUMERIC = 2;
inline constexpr SQLSMALLINT SQL_DECIMAL = 3;
inline constexpr SQLSMALLINT SQL_INTEGER = 4;
inline constexpr SQLSMALLINT SQL_SMALLINT = 5;
// In ODBC SQL_FLOAT is a double-precision type, hence SQL_C_DOUBLE as its default; the
// single-precision one is SQL_REAL.
inline constexpr SQLSMALLINT SQL_FLOAT = 6;
inline constexpr SQLSMALLINT SQL_REAL = 7;
inline constexpr SQLSMALLINT SQL_DOUBLE = 8;
// The upper end of the first range in isSQLDataType.
inline constexpr SQLSMALLINT SQL_VARCHAR = 12;
inline constexpr SQLSMALLINT SQL_TYPE_DATE = 91;
inline constexpr SQLSMALLINT SQL_TYPE_TIME = 92;
inline constexpr SQLSMALLINT SQL_TYPE_TIMESTAMP = 93;
// The first and last interval codes are enough for the range tests; the codes between them follow
// the order of the SQL_C_INTERVAL constants.
inline constexpr SQLSMALLINT SQL_INTERVAL_YEAR = 101;
inline constexpr SQLSMALLINT SQL_INTERVAL_MINUTE_TO_SECOND = 113;
inline constexpr SQLSMALLINT SQL_LONGVARCHAR = -1;
inline constexpr SQLSMALLINT SQL_BINARY = -2;
inline constexpr SQLSMALLINT SQL_VARBINARY = -3;
inline constexpr SQLSMALLINT SQL_LONGVARBINARY = -4;
inline constexpr SQLSMALLINT SQL_BIGINT = -5;
inline constexpr SQLSMALLINT SQL_TINYINT = -6;
inline constexpr SQLSMALLINT SQL_BIT = -7;
inline constexpr SQLSMALLINT SQL_WCHAR = -8;
inline constexpr SQLSMALLINT SQL_WVARCHAR = -9;
inline constexpr SQLSMALLINT SQL_WLONGVARCHAR = -10;
// The lower end of the range that isSQLDataType accepts; a type code below it would be refused
// there.
inline constexpr SQLSMALLINT SQL_GUID = -11;

// Lengths and indicators of application data.
inline constexpr SQLLEN SQL_NULL_DATA = -1;
// This and the other negative indicators replace a byte count, so they have to be checked before
// the value is used as a length.
inline constexpr SQLLEN SQL_DATA_AT_EXEC = -2;
// The indicator for data at execution with a known length is the offset less that length: 20 bytes
// are announced as -120, and -100 - (-120) gives 20 back. Values of -100 and below therefore carry
// a length.
inline constexpr SQLLEN SQL_LEN_DATA_AT_EXEC_OFFSET = -100;
// Asks for the default value of a procedure parameter instead of passing one.
inline constexpr SQLLEN SQL_DEFAULT_PARAM = -5;
inline constexpr SQLLEN SQL_COLUMN_IGNORE = -6;

// Parameter directions.
inline constexpr SQLSMALLINT SQL_PARAM_INPUT = 1;
// The values are not consecutive: ODBC uses 3 for a result column in its procedure catalogue, so a
// range test from 1 to 4 would take in too much.
inline constexpr SQLSMALLINT SQL_PARAM_INPUT_OUTPUT = 2;
inline constexpr SQLSMALLINT SQL_PARAM_OUTPUT = 4;

// Fetch orientations.
inline constexpr SQLSMALLINT SQL_FETCH_NEXT = 1;
inline constexpr SQLSMALLINT SQL_FETCH_FIRST = 2;
inline constexpr SQLSMALLINT SQL_FETCH_LAST = 3;
inline constexpr SQLSMALLINT SQL_FETCH_PRIOR = 4;
// SQL_FETCH_ABSOLUTE counts from the start of the result, or from its end when the offset is
// negative; SQL_FETCH_RELATIVE counts from the current rowset.
inline constexpr SQLSMALLINT SQL_FETCH_ABSOLUTE = 5;
inline constexpr SQLSMALLINT SQL_FETCH_RELATIVE = 6;

// The C structures of dates, times, numbers and intervals in application
// buffers (little-endian, the published layouts). Buffers are read and
// written with memcpy: an application's buffer need not be aligned.
inline constexpr std::size_t SQL_MAX_NUMERIC_LEN = 16;
// The value is the magnitude times 10 to the power of minus scale. -12.5 is sign 0, scale 1 and
// magnitude 125, so val[0] is 0x7D and the other bytes are 0.
struct SQL_NUMERIC_STRUCT {
  std::uint8_t precision;
  // Signed, because a negative scale appends zeros: magnitude 12 with scale -2 is 1200.
  std::int8_t scale;
  std::uint8_t sign;  // 1 positive, 0 negative
  std::uint8_t val[SQL_MAX_NUMERIC_LEN];  // little-endian magnitude
};
// The year is signed while month and day are not, so copying from the unsigned year of ParsedDate
// changes the type.
struct SQL_DATE_STRUCT {
  SQLSMALLINT year;
  SQLUSMALLINT month;
  SQLUSMALLINT day;
};
// There is no field for fractions of a second, so a time that has them cannot be held here in
// full.
struct SQL_TIME_STRUCT {
  SQLUSMALLINT hour;
  SQLUSMALLINT minute;
  SQLUSMALLINT second;
};
// Six 16-bit fields take 12 bytes, which puts the 32-bit fraction on its natural boundary without
// padding.
struct SQL_TIMESTAMP_STRUCT {
  SQLSMALLINT year;
  SQLUSMALLINT month;
  SQLUSMALLINT day;
  SQLUSMALLINT hour;
  SQLUSMALLINT minute;
  SQLUSMALLINT second;
  // Half a second is 500000000 here, whereas the uFraction of ParsedInterval holds the digits as
  // written, so ".5" is 5 there.
  SQLUINTEGER fraction;  // nanoseconds
};
// interval_type is the C type less 100; the five fields hold year and month
// for the year-month kinds, day, hour, minute, second and fraction for the
// others (the published union of the two).
struct SQL_INTERVAL_STRUCT {
  SQLINTEGER interval_type;
  // The opposite convention to SQL_NUMERIC_STRUCT, where 1 means positive. Two bytes of padding
  // follow, since field needs 4-byte alignment.
  SQLSMALLINT interval_sign;  // 1 negative, 0 positive
  // The published union lays year over day and month over hour, so field[0] and field[1] have a
  // meaning that depends on interval_type.
  SQLUINTEGER field[5];
};
// These structures are copied byte for byte to and from application memory, so a changed size
// would shift or overrun data there. The interval's 28 bytes are 4 + 2 + 2 of padding + 20.
static_assert(sizeof(SQL_NUMERIC_STRUCT) == 19 && sizeof(SQL_DATE_STRUCT) == 6 && sizeof(SQL_TIME_STRUCT) == 6 &&
              sizeof(SQL_TIMESTAMP_STRUCT) == 16 && sizeof(SQL_INTERVAL_STRUCT) == 28);

// SQLFreeStmt options.
inline constexpr SQLUSMALLINT SQL_CLOSE = 0;
// Frees the statement itself, so its handle is no longer usable; the other options keep the
// statement.
inline constexpr SQLUSMALLINT SQL_DROP = 1;
// Releases column bindings, while SQL_RESET_PARAMS releases parameter bindings; neither closes an
// open cursor.
inline constexpr SQLUSMALLINT SQL_UNBIND = 2;
inline constexpr SQLUSMALLINT SQL_RESET_PARAMS = 3;

// Descriptor allocation kinds.
inline constexpr SQLSMALLINT SQL_DESC_ALLOC_AUTO = 1;
// Marks a descriptor the application allocated explicitly, as opposed to one that came with its
// statement.
inline constexpr SQLSMALLINT SQL_DESC_ALLOC_USER = 2;

// Descriptor fields (SQLSetDescField).
inline constexpr SQLSMALLINT SQL_DESC_CONCISE_TYPE = 2;
inline constexpr SQLSMALLINT SQL_DESC_DISPLAY_SIZE = 6;
inline constexpr SQLSMALLINT SQL_DESC_UNSIGNED = 8;
inline constexpr SQLSMALLINT SQL_DESC_FIXED_PREC_SCALE = 9;
inline constexpr SQLSMALLINT SQL_DESC_UPDATABLE = 10;
inline constexpr SQLSMALLINT SQL_DESC_AUTO_UNIQUE_VALUE = 11;
inline constexpr SQLSMALLINT SQL_DESC_CASE_SENSITIVE = 12;
inline constexpr SQLSMALLINT SQL_DESC_SEARCHABLE = 13;
inline constexpr SQLSMALLINT SQL_DESC_TYPE_NAME = 14;
inline constexpr SQLSMALLINT SQL_DESC_TABLE_NAME = 15;
inline constexpr SQLSMALLINT SQL_DESC_SCHEMA_NAME = 16;
inline constexpr SQLSMALLINT SQL_DESC_CATALOG_NAME = 17;
inline constexpr SQLSMALLINT SQL_DESC_LABEL = 18;
inline constexpr SQLSMALLINT SQL_DESC_ARRAY_SIZE = 20;
// Points to an array with one status per row or parameter set, not to a single value.
inline constexpr SQLSMALLINT SQL_DESC_ARRAY_STATUS_PTR = 21;
inline constexpr SQLSMALLINT SQL_DESC_BASE_COLUMN_NAME = 22;
inline constexpr SQLSMALLINT SQL_DESC_BASE_TABLE_NAME = 23;
// The offset it points to is added to the bound addresses when data is moved, so buffers can be
// shifted without binding again.
inline constexpr SQLSMALLINT SQL_DESC_BIND_OFFSET_PTR = 24;
inline constexpr SQLSMALLINT SQL_DESC_BIND_TYPE = 25;
inline constexpr SQLSMALLINT SQL_DESC_DATETIME_INTERVAL_PRECISION = 26;
inline constexpr SQLSMALLINT SQL_DESC_LITERAL_PREFIX = 27;
inline constexpr SQLSMALLINT SQL_DESC_LITERAL_SUFFIX = 28;
inline constexpr SQLSMALLINT SQL_DESC_LOCAL_TYPE_NAME = 29;
// Tells whether the precision counts bits (2) or decimal digits (10).
inline constexpr SQLSMALLINT SQL_DESC_NUM_PREC_RADIX = 32;
inline constexpr SQLSMALLINT SQL_DESC_PARAMETER_TYPE = 33;
inline constexpr SQLSMALLINT SQL_DESC_ROWS_PROCESSED_PTR = 34;
inline constexpr SQLSMALLINT SQL_DESC_ROWVER = 35;
// The number of the highest record in use. It belongs to the descriptor's header, so it has no
// record number of its own.
inline constexpr SQLSMALLINT SQL_DESC_COUNT = 1001;
// The verbose type, where SQL_DESC_CONCISE_TYPE is the full one. SQL_TYPE_DATE (91) is split into
// SQL_DATETIME here and a subcode in SQL_DESC_DATETIME_INTERVAL_CODE.
inline constexpr SQLSMALLINT SQL_DESC_TYPE = 1002;
inline constexpr SQLSMALLINT SQL_DESC_LENGTH = 1003;
// A separate field from SQL_DESC_INDICATOR_PTR; SQLBindCol points both at the same application
// variable.
inline constexpr SQLSMALLINT SQL_DESC_OCTET_LENGTH_PTR = 1004;
inline constexpr SQLSMALLINT SQL_DESC_PRECISION = 1005;
inline constexpr SQLSMALLINT SQL_DESC_SCALE = 1006;
inline constexpr SQLSMALLINT SQL_DESC_DATETIME_INTERVAL_CODE = 1007;
inline constexpr SQLSMALLINT SQL_DESC_NULLABLE = 1008;
inline constexpr SQLSMALLINT SQL_DESC_INDICATOR_PTR = 1009;
// A null pointer here leaves the record unbound.
inline constexpr SQLSMALLINT SQL_DESC_DATA_PTR = 1010;
inline constexpr SQLSMALLINT SQL_DESC_NAME = 1011;
inline constexpr SQLSMALLINT SQL_DESC_UNNAMED = 1012;
inline constexpr SQLSMALLINT SQL_DESC_OCTET_LENGTH = 1013;
inline constexpr SQLSMALLINT SQL_DESC_ALLOC_TYPE = 1099;
// Verbose types of SQL_DESC_TYPE and the named-column value of SQL_DESC_UNNAMED.
inline constexpr SQLSMALLINT SQL_DATETIME = 9;
// Verbose type 10 with subcode 7 is the concise type 107, year to month. The numbers 9 and 10 are
// also the ODBC 2 date and time codes, so the field decides the meaning.
inline constexpr SQLSMALLINT SQL_INTERVAL = 10;
inline constexpr SQLSMALLINT SQL_NAMED = 0;

// Statement attributes of array sizes (only 1 is taken).
inline constexpr SQLINTEGER SQL_ROWSET_SIZE = 9;
inline constexpr SQLINTEGER SQL_ATTR_PARAMSET_SIZE = 22;
inline constexpr SQLINTEGER SQL_ATTR_ROW_ARRAY_SIZE = 27;

// Statement attributes of bind offsets and bind types (only the defaults,
// no offset and binding by column, are taken).
inline constexpr SQLINTEGER SQL_ATTR_ROW_BIND_TYPE = 5;
inline constexpr SQLINTEGER SQL_ATTR_PARAM_BIND_OFFSET_PTR = 17;
inline constexpr SQLINTEGER SQL_ATTR_PARAM_BIND_TYPE = 18;
inline constexpr SQLINTEGER SQL_ATTR_ROW_BIND_OFFSET_PTR = 23;
// Zero means column-wise binding; under ODBC another value is the size in bytes of a row
// structure.
inline constexpr SQLULEN SQL_BIND_BY_COLUMN = 0;
inline constexpr SQLULEN SQL_PARAM_BIND_BY_COLUMN = 0;

// Statement attributes that name descriptors, and those answered without a value.
inline constexpr SQLINTEGER SQL_ATTR_CURSOR_SENSITIVITY = -2;
inline constexpr SQLINTEGER SQL_ATTR_CURSOR_SCROLLABLE = -1;
inline constexpr SQLINTEGER SQL_ATTR_ASYNC_ENABLE = 4;
inline constexpr SQLINTEGER SQL_ATTR_CONCURRENCY = 7;
inline constexpr SQLINTEGER SQL_ATTR_ASYNC_STMT_EVENT = 29;
inline constexpr SQLINTEGER SQL_ATTR_ASYNC_STMT_NOTIFICATION_CALLBACK = 30;
inline constexpr SQLINTEGER SQL_ATTR_ASYNC_STMT_NOTIFICATION_CONTEXT = 31;
// The values of these four are descriptor handles. ODBC lets an application replace the two
// application descriptors, but the two implementation descriptors can only be read.
inline constexpr SQLINTEGER SQL_ATTR_APP_ROW_DESC = 10010;
inline constexpr SQLINTEGER SQL_ATTR_APP_PARAM_DESC = 10011;
inline constexpr SQLINTEGER SQL_ATTR_IMP_ROW_DESC = 10012;
inline constexpr SQLINTEGER SQL_ATTR_IMP_PARAM_DESC = 10013;

// Environment attributes and their values.
inline constexpr SQLINTEGER SQL_ATTR_ODBC_VERSION = 200;
inline constexpr SQLINTEGER SQL_ATTR_CONNECTION_POOLING = 201;
inline constexpr SQLINTEGER SQL_ATTR_CP_MATCH = 202;
inline constexpr SQLINTEGER SQL_ATTR_APPLICATION_KEY = 203;
// Shares the number 10001 with the connection attribute SQL_ATTR_AUTO_IPD, so an attribute number
// needs its handle type to be understood.
inline constexpr SQLINTEGER SQL_ATTR_OUTPUT_NTS = 10001;
inline constexpr SQLINTEGER SQL_OV_ODBC2 = 2;
inline constexpr SQLINTEGER SQL_OV_ODBC3 = 3;
// Stands for version 3.80 but is written as 380 beside plain 2 and 3, so the values keep their
// order but not a common scale.
inline constexpr SQLINTEGER SQL_OV_ODBC3_80 = 380;
inline constexpr SQLUINTEGER SQL_CP_OFF = 0;
inline constexpr SQLUINTEGER SQL_CP_STRICT_MATCH = 0;
inline constexpr SQLINTEGER SQL_TRUE = 1;
inline constexpr SQLINTEGER SQL_FALSE = 0;

// Connection attributes and their values.
inline constexpr SQLINTEGER SQL_ATTR_ACCESS_MODE = 101;
inline constexpr SQLINTEGER SQL_ATTR_AUTOCOMMIT = 102;
// Limits the wait while connecting, in seconds; SQL_ATTR_CONNECTION_TIMEOUT covers other requests
// on the connection.
inline constexpr SQLINTEGER SQL_ATTR_LOGIN_TIMEOUT = 103;
inline constexpr SQLINTEGER SQL_ATTR_TRACE = 104;
inline constexpr SQLINTEGER SQL_ATTR_TRACEFILE = 105;
inline constexpr SQLINTEGER SQL_ATTR_TRANSLATE_LIB = 106;
inline constexpr SQLINTEGER SQL_ATTR_TRANSLATE_OPTION = 107;
inline constexpr SQLINTEGER SQL_ATTR_TXN_ISOLATION = 108;
inline constexpr SQLINTEGER SQL_ATTR_CURRENT_CATALOG = 109;
inline constexpr SQLINTEGER SQL_ATTR_ODBC_CURSORS = 110;
inline constexpr SQLINTEGER SQL_ATTR_QUIET_MODE = 111;
inline constexpr SQLINTEGER SQL_ATTR_PACKET_SIZE = 112;
inline constexpr SQLINTEGER SQL_ATTR_CONNECTION_TIMEOUT = 113;
inline constexpr SQLINTEGER SQL_ATTR_DISCONNECT_BEHAVIOR = 114;
inline constexpr SQLINTEGER SQL_ATTR_ANSI_APP = 115;
inline constexpr SQLINTEGER SQL_ATTR_RESET_CONNECTION = 116;
inline constexpr SQLINTEGER SQL_ATTR_ASYNC_DBC_FUNCTIONS_ENABLE = 117;
inline constexpr SQLINTEGER SQL_ATTR_DBC_INFO_TOKEN = 118;
inline constexpr SQLINTEGER SQL_ATTR_ASYNC_DBC_EVENT = 119;
inline constexpr SQLINTEGER SQL_ATTR_ASYNC_DBC_NOTIFICATION_CALLBACK = 120;
inline constexpr SQLINTEGER SQL_ATTR_ASYNC_DBC_NOTIFICATION_CONTEXT = 121;
inline constexpr SQLINTEGER SQL_ATTR_ENLIST_IN_DTC = 1207;
inline constexpr SQLINTEGER SQL_ATTR_ENLIST_IN_XA = 1208;
inline constexpr SQLINTEGER SQL_ATTR_CONNECTION_DEAD = 1209;
inline constexpr SQLINTEGER SQL_ATTR_AUTO_IPD = 10001;
inline constexpr SQLINTEGER SQL_ATTR_METADATA_ID = 10014;
inline constexpr SQLUINTEGER SQL_AUTOCOMMIT_OFF = 0;
// The ODBC default: each statement is committed by itself until the application switches this off.
inline constexpr SQLUINTEGER SQL_AUTOCOMMIT_ON = 1;
inline constexpr SQLUINTEGER SQL_MODE_READ_WRITE = 0;
inline constexpr SQLUINTEGER SQL_OPT_TRACE_OFF = 0;
// Isolation levels are single bits (1, 2, 4, 8), so that a set of supported levels can be given as
// a mask.
inline constexpr SQLUINTEGER SQL_TXN_SERIALIZABLE = 8;
inline constexpr SQLUINTEGER SQL_CUR_USE_DRIVER = 2;
inline constexpr SQLUINTEGER SQL_DB_RETURN_TO_POOL = 0;
inline constexpr SQLUINTEGER SQL_ASYNC_ENABLE_OFF = 0;
inline constexpr SQLUINTEGER SQL_ASYNC_DBC_ENABLE_OFF = 0;
// True means the connection is dead, so a working connection reports SQL_CD_FALSE.
inline constexpr SQLUINTEGER SQL_CD_TRUE = 1;
inline constexpr SQLUINTEGER SQL_CD_FALSE = 0;

// SQLEndTran completion types.
inline constexpr SQLSMALLINT SQL_COMMIT = 0;
// Zero is commit, so a completion type left at zero commits rather than rolls back.
inline constexpr SQLSMALLINT SQL_ROLLBACK = 1;

// SQLDriverConnect completion modes (all behave as SQL_DRIVER_NOPROMPT).
inline constexpr SQLUSMALLINT SQL_DRIVER_NOPROMPT = 0;
inline constexpr SQLUSMALLINT SQL_DRIVER_COMPLETE = 1;
inline constexpr SQLUSMALLINT SQL_DRIVER_PROMPT = 2;
inline constexpr SQLUSMALLINT SQL_DRIVER_COMPLETE_REQUIRED = 3;

// Diagnostic identifiers.
inline constexpr SQLSMALLINT SQL_DIAG_CURSOR_ROW_COUNT = -1249;
// Row and column number belong to a single diagnostic record, while SQL_DIAG_CURSOR_ROW_COUNT
// belongs to the header.
inline constexpr SQLSMALLINT SQL_DIAG_ROW_NUMBER = -1248;
inline constexpr SQLSMALLINT SQL_DIAG_COLUMN_NUMBER = -1247;
// A header field, read with record number 0, as are SQL_DIAG_NUMBER and SQL_DIAG_ROW_COUNT.
inline constexpr SQLSMALLINT SQL_DIAG_RETURNCODE = 1;
inline constexpr SQLSMALLINT SQL_DIAG_NUMBER = 2;
inline constexpr SQLSMALLINT SQL_DIAG_ROW_COUNT = 3;
// From here the fields belong to records numbered from 1, except for the two dynamic function
// fields, which are in the header.
inline constexpr SQLSMALLINT SQL_DIAG_SQLSTATE = 4;
inline constexpr SQLSMALLINT SQL_DIAG_NATIVE = 5;
inline constexpr SQLSMALLINT SQL_DIAG_MESSAGE_TEXT = 6;
inline constexpr SQLSMALLINT SQL_DIAG_DYNAMIC_FUNCTION = 7;
inline constexpr SQLSMALLINT SQL_DIAG_CLASS_ORIGIN = 8;
inline constexpr SQLSMALLINT SQL_DIAG_SUBCLASS_ORIGIN = 9;
inline constexpr SQLSMALLINT SQL_DIAG_CONNECTION_NAME = 10;
inline constexpr SQLSMALLINT SQL_DIAG_SERVER_NAME = 11;
inline constexpr SQLSMALLINT SQL_DIAG_DYNAMIC_FUNCTION_CODE = 12;

// The first dynamic function code of the driver's own range.
inline constexpr SQLINTEGER DRIVER_SPECIFIC_FUNCTION_CODE_BASE = 16384;

}  // namespace hubwire::odbc
