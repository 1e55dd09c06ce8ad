// What the ODBC layer uses of the driver core, through the core's face only:
// driver errors from catalogue entries (NewDriverError, RepN, E_nnn), the code
// and SQLSTATE read back from an error text, the session behind a binding
// connection handle (its number for error texts, its host name, database
// version and auto-commit flag), the check of a connection-parameter object,
// how secret parameter values appear in log lines, the summary of a
// request's result (row count, activity, parameter count), and typed values
// (the host form of a column value, NUMBER values from decimal text).
#pragma once

#include <cstdint>
#include <string>

#include "platform/Error.h"
#include "quelmarksql/api/Errors.h"
#include "quelmarksql/api/Log.h"
#include "quelmarksql/api/Rows.h"
#include "quelmarksql/api/Session.h"
#include "quelmarksql/api/Values.h"

namespace hubwire::odbc {

namespace core = quelmarksql::api;

// The session filed under a binding connection handle (empty for 0 or an
// unknown handle).
inline core::Session sessionOf(std::uint64_t uConnHandle) {
  return uConnHandle != 0 ? core::SessionFromHandle(0, uConnHandle) : core::Session();
}

inline std::int64_t errorCodeOf(const qm::Error& err) { return core::GetErrorCode(err); }
inline std::string sqlStateOf(const qm::Error& err) { return core::GetSQLState(err); }

}  // namespace hubwire::odbc
