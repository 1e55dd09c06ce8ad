// The front doors' face of the driver core, sessions and connection
// parameters (quelmarksql/api/Session.h).
#include "quelmarksql/api/Session.h"

#include "platform/Format.h"
#include "platform/Utf8.h"
#include "quelmarksql/driver/QuelmarkDriver.h"
#include "quelmarksql/session/SessionLifecycle.h"
#include "quelmarksql/errors/ErrorUtil.h"
#include "quelmarksql/session/ConParams.h"
#include "quelmarksql/session/QuelmarkConnection.h"
#include "quelmarksql/session/Reconnect.h"

namespace quelmarksql::api {

// The name the front doors publish must equal the one the driver is registered under, or a lookup
// by DRIVER_NAME would not find it.
static_assert(std::string_view(DRIVER_NAME) == QUELMARK_DRIVER_NAME);

// FirstInvalidUtf8 answers the text's size when there is nothing invalid, so an empty text passes.
// The offset in the message counts bytes from 0, not characters.
qm::Error CheckConnectParamsText(std::string_view sConnectParams) {
  if (const std::size_t i = qm::FirstInvalidUtf8(sConnectParams); i != sConnectParams.size())
    return formatError(qm::Error::New(qm::Sprintf("invalid UTF-8 at byte offset %v", i)),
                       "Unable to parse JSON connection parameters");
  return {};
}

// The encoding is tested before the JSON is parsed, so a bad byte is reported with its offset. Of
// the parsed parameters only the two fields copied here leave the function; no session is opened.
qm::Result<ConnectParamsInfo> ParseConnectParams(std::string_view sConnectParams) {
  if (qm::Error err = CheckConnectParamsText(sConnectParams)) return err;
  qm::Result<ConParams> r = ParseConParams(sConnectParams);
  if (!r.ok()) return r.error();
  ConnectParamsInfo info;
  info.M_uLog = r.value().M_uLog;
  info.M_bImmediate = r.value().M_bImmediate;
  return info;
}

Session SessionFromHandle(std::uint64_t uLog, std::uint64_t uConnHandle) {
  return Session(QuelmarkConnectionFromHandle(uLog, uConnHandle));
}

// A Session may hold no connection. The accessors here test for that and answer a neutral value:
// 0, an empty text, or true for AutoCommit.
std::uint32_t Session::SessionNumber() const { return m_con ? m_con->m_uSessionNumber : 0; }

std::string Session::HostName() const { return m_con ? m_con->m_params.M_sHostName : std::string(); }

std::string Session::DatabaseVersion() const { return m_con ? m_con->m_config.M_sDatabaseVersion : std::string(); }

bool Session::AutoCommit() const { return m_con ? m_con->m_bAutoCommit.load() : true; }

// Sets the flag on the shared connection, so other holders of that connection see it too. Nothing
// is sent to the server here, and on an empty session the call does nothing.
void Session::SetAutoCommit(bool bAutoCommit) {
  if (m_con) m_con->m_bAutoCommit = bAutoCommit;
}

// Can be const because it changes the connection, not the pointer to it. The test is needed since
// stopReconnecting takes a reference.
void Session::StopReconnecting() const {
  if (m_con) stopReconnecting(*m_con);
}

// Returns a copy, so later changes to the connection do not show in it. An empty session gives the
// defaults of SessionParams.
SessionParams Session::Params() const {
  SessionParams p;
  if (!m_con) return p;
  p.M_sHostName = m_con->m_params.M_sHostName;
  p.M_bUseXViews = m_con->m_params.M_bUseXViews;
  p.M_uRequestTimeout = m_con->m_params.M_uRequestTimeout;
  return p;
}

// Copies the listed limits field by field out of the connection's configuration; a field added to
// ServerConfig stays at its default until it is copied here as well. An empty session gives all
// defaults.
ServerConfig Session::Configuration() const {
  ServerConfig c;
  if (!m_con) return c;
  const Config& cfg = m_con->m_config;
  c.M_sDatabaseVersion = cfg.M_sDatabaseVersion;
  c.M_uMaxRowSizeInBytes = cfg.M_uMaxRowSizeInBytes;
  c.M_uMaxColumnsInGroupBy = cfg.M_uMaxColumnsInGroupBy;
  c.M_uMaxColumnsInOrderBy = cfg.M_uMaxColumnsInOrderBy;
  c.M_uMaxColumnsInSelect = cfg.M_uMaxColumnsInSelect;
  c.M_uMaxColumnsInTable = cfg.M_uMaxColumnsInTable;
  c.M_uMaxObjectNameLengthInChars = cfg.M_uMaxObjectNameLengthInChars;
  c.M_uMaxTablesInSelect = cfg.M_uMaxTablesInSelect;
  c.M_uMaxByteLiteralLengthInChars = cfg.M_uMaxByteLiteralLengthInChars;
  c.M_uMaxCharLiteralLengthInChars = cfg.M_uMaxCharLiteralLengthInChars;
  c.M_uMaxRequestTextByteCount = cfg.M_uMaxRequestTextByteCount;
  return c;
}

namespace detail {
// The pointer does not own the connection: it is null for an empty session and otherwise good only
// while the session, or another holder, keeps the connection.
const QuelmarkConnection* sessionConnection(const Session& session) { return session.m_con.get(); }
}  // namespace detail

}  // namespace quelmarksql::api
