// What the ODBC layer uses of the driver core, in one place: driver errors
// from catalogue entries (NewDriverError, RepN, E_nnn), the code and SQLSTATE
// read back from an error text, and the session's host name.
#pragma once

#include <cstdint>
#include <string>

#include "hubwire/common/Handles.h"
#include "platform/Error.h"
#include "quelmarksql/errors/ErrorDescriptor.h"
#include "quelmarksql/errors/ErrorUtil.h"
#include "quelmarksql/errors/Messages.h"
#include "quelmarksql/errors/SQLState.h"
#include "quelmarksql/session/QuelmarkConnection.h"

namespace hubwire::odbc {

namespace core = quelmarksql;

// The session of a binding connection, for the session number of error texts
// (none when the connection has no session).
inline const core::QuelmarkConnection* sessionOf(const LeasedConnection* leased) {
  return leased != nullptr ? leased->m_quelmarkCon.get() : nullptr;
}

// The "host" connection parameter of the binding connection's session; empty
// without one.
inline std::string sessionHost(const LeasedConnection* leased) {
  const core::QuelmarkConnection* con = sessionOf(leased);
  return con != nullptr ? con->m_params.M_sHostName : std::string();
}

inline std::int64_t errorCodeOf(const qm::Error& err) { return core::GetErrorCode(err); }
inline std::string sqlStateOf(const qm::Error& err) { return core::GetSQLState(err); }

}  // namespace hubwire::odbc
