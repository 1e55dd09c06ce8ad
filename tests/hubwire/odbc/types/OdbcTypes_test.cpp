// The ODBC layer's constants checked against the system's ODBC headers at
// compile time. Our values are copied before those headers are included:
// they define the same names as macros.
#include "hubwire/odbc/dsn/OdbcInst.h"
#include "hubwire/odbc/types/OdbcTypes.h"

#include <gtest/gtest.h>

// Each name here is expanded twice, first to copy our value and then to compare it, so a constant
// added to this list is checked with no further code. A name that either hubwire::odbc or the
// system headers lack stops the build.
#define QM_ODBC_CHECKED_CONSTANTS(X)                                                                             \
  X(SQL_ATTR_ODBC_VERSION) X(SQL_ATTR_CONNECTION_POOLING) X(SQL_ATTR_CP_MATCH) X(SQL_ATTR_OUTPUT_NTS)             \
  X(SQL_OV_ODBC2) X(SQL_OV_ODBC3) X(SQL_OV_ODBC3_80) X(SQL_CP_OFF) X(SQL_CP_STRICT_MATCH) X(SQL_TRUE) X(SQL_FALSE) \
  X(SQL_ATTR_ACCESS_MODE) X(SQL_ATTR_AUTOCOMMIT) X(SQL_ATTR_LOGIN_TIMEOUT) X(SQL_ATTR_TRACE) X(SQL_ATTR_TRACEFILE)  \
  X(SQL_ATTR_TRANSLATE_LIB) X(SQL_ATTR_TRANSLATE_OPTION) X(SQL_ATTR_TXN_ISOLATION) X(SQL_ATTR_CURRENT_CATALOG)     \
  X(SQL_ATTR_ODBC_CURSORS) X(SQL_ATTR_QUIET_MODE) X(SQL_ATTR_PACKET_SIZE) X(SQL_ATTR_CONNECTION_TIMEOUT)           \
  X(SQL_ATTR_DISCONNECT_BEHAVIOR) X(SQL_ATTR_ANSI_APP) X(SQL_ATTR_RESET_CONNECTION)                               \
  X(SQL_ATTR_ASYNC_DBC_FUNCTIONS_ENABLE) X(SQL_ATTR_ENLIST_IN_DTC) X(SQL_ATTR_ENLIST_IN_XA)                         \
  X(SQL_ATTR_CONNECTION_DEAD) X(SQL_ATTR_AUTO_IPD) X(SQL_ATTR_METADATA_ID) X(SQL_AUTOCOMMIT_OFF)                  \
  X(SQL_AUTOCOMMIT_ON) X(SQL_MODE_READ_WRITE) X(SQL_OPT_TRACE_OFF) X(SQL_TXN_SERIALIZABLE) X(SQL_CUR_USE_DRIVER)   \
  X(SQL_DB_RETURN_TO_POOL) X(SQL_ASYNC_ENABLE_OFF) X(SQL_CD_TRUE) X(SQL_CD_FALSE) X(SQL_COMMIT) X(SQL_ROLLBACK)     \
  X(SQL_DRIVER_NOPROMPT) X(SQL_DRIVER_COMPLETE) X(SQL_DRIVER_PROMPT) X(SQL_DRIVER_COMPLETE_REQUIRED)               \
  X(ODBC_ADD_DSN) X(ODBC_CONFIG_DSN) X(ODBC_REMOVE_DSN) X(SQL_NULL_DATA) X(SQL_DATA_AT_EXEC)                      \
  X(SQL_LEN_DATA_AT_EXEC_OFFSET) X(SQL_DEFAULT_PARAM) X(SQL_COLUMN_IGNORE)

namespace ours {
// The copy has to come before the system headers: once a name is a macro, hubwire::odbc::name
// would expand to a number after the colons and not compile. long long holds negative values such
// as SQL_NULL_DATA (-1) unchanged.
#define QM_COPY(name) constexpr long long name##_value = hubwire::odbc::name;
QM_ODBC_CHECKED_CONSTANTS(QM_COPY)
#undef QM_COPY
}  // namespace ours

#include <sql.h>
#include <sqlext.h>
#include <odbcinst.h>

// Pasting and stringizing take the name as written, so ours::SQL_TRUE_value and the message stay
// intact although SQL_TRUE is a macro by now; the use in parentheses expands to the system's
// value.
#define QM_CHECK(name) static_assert(ours::name##_value == (name), #name " differs from the ODBC headers");
QM_ODBC_CHECKED_CONSTANTS(QM_CHECK)
#undef QM_CHECK

TEST(OdbcTypes, CheckedAtCompileTime) { SUCCEED(); }
