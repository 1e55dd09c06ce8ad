// The front doors' face of the driver core: sessions and connection
// parameters.
//
// The front doors open sessions through the database-interface layer
// (driver name DRIVER_NAME, the connection-parameter JSON as data source);
// the driver files each session under the "connection_handle" number the
// parameters carry. A front door reads the few things it shows or sets of
// a session through SessionFromHandle.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "platform/Result.h"

namespace quelmarksql {
class QuelmarkConnection;
}

namespace quelmarksql::api {

class Session;
namespace detail {
// The session object behind a Session, for the core's own implementation of
// this face (an incomplete type everywhere else).
const QuelmarkConnection* sessionConnection(const Session& session);
}  // namespace detail

// The name the driver registers with the database-interface layer.
inline constexpr const char* DRIVER_NAME = "quelmark";

// What a front door learns from a connection-parameter text before anything
// is opened.
struct ConnectParamsInfo {
  std::uint64_t M_uLog = 0;    // the "log" bits (0 when absent)
  bool M_bImmediate = true;    // "immediate"
};
// Checks a connection-parameter JSON object as the driver does when it opens
// a session (valid UTF-8, known keys, string values, each value valid);
// opens nothing. The error is the driver's ("Unable to parse JSON
// connection parameters..." and the like).
qm::Result<ConnectParamsInfo> ParseConnectParams(std::string_view sConnectParams);
// The first of those checks alone: the driver's refusal of a parameter text
// that is not valid UTF-8 (none for a valid one). A front door that reads
// the text itself before the driver does refuses such a text with this.
qm::Error CheckConnectParamsText(std::string_view sConnectParams);

// A few of a session's connection parameters, as the ODBC driver's
// information calls report them and bound their own queries.
struct SessionParams {
  std::string M_sHostName;              // "host"
  bool M_bUseXViews = false;            // "usexviews"
  std::uint32_t M_uRequestTimeout = 0;  // "request_timeout" in seconds; 0: none
};

// The version and the limits the database reported in its configuration
// at logon (0 where it reported none).
struct ServerConfig {
  std::string M_sDatabaseVersion;
  std::uint32_t M_uMaxRowSizeInBytes = 0;
  std::uint32_t M_uMaxColumnsInGroupBy = 0;
  std::uint32_t M_uMaxColumnsInOrderBy = 0;
  std::uint32_t M_uMaxColumnsInSelect = 0;
  std::uint32_t M_uMaxColumnsInTable = 0;
  std::uint32_t M_uMaxObjectNameLengthInChars = 0;
  std::uint32_t M_uMaxTablesInSelect = 0;
  std::uint32_t M_uMaxByteLiteralLengthInChars = 0;
  std::uint32_t M_uMaxCharLiteralLengthInChars = 0;
  std::uint32_t M_uMaxRequestTextByteCount = 0;
};

// The driver's session filed under a connection handle; empty (false) when
// there is none. Holding it keeps the session object alive, not open.
class Session {
 public:
  Session() = default;
  explicit operator bool() const { return m_con != nullptr; }

  // The number the database gave the session at logon.
  std::uint32_t SessionNumber() const;
  // The host the session was opened for (the "host" parameter).
  std::string HostName() const;
  // The database's version text, as the server reported it at logon.
  std::string DatabaseVersion() const;
  // The auto-commit flag (true when the session opens); every request reads
  // it when it starts.
  bool AutoCommit() const;
  void SetAutoCommit(bool bAutoCommit);
  // The parameters above and the server's configuration; default records
  // for an empty session. Neither changes while the session lives.
  SessionParams Params() const;
  ServerConfig Configuration() const;
  // Told by a close from another thread (the close then waits for the
  // session's running call): a reconnect that runs for the session's request
  // ends at once, that request failing, and no reconnect starts later.
  // Never waits; callable from any thread.
  void StopReconnecting() const;

 private:
  friend Session SessionFromHandle(std::uint64_t uLog, std::uint64_t uConnHandle);
  friend const QuelmarkConnection* detail::sessionConnection(const Session& session);
  explicit Session(std::shared_ptr<QuelmarkConnection> con) : m_con(std::move(con)) {}
  std::shared_ptr<QuelmarkConnection> m_con;
};

// The session filed under the connection handle, or an empty one. With log
// bit 1 it writes its trace lines.
Session SessionFromHandle(std::uint64_t uLog, std::uint64_t uConnHandle);

}  // namespace quelmarksql::api
