/*
 * Tears a session down and keeps its deferred large values in a token-keyed map, where each waits
 * until it is taken back or all are dropped, with one mutex held around every map access.
 */
#include "quelmarksql/session/QuelmarkConnection.h"

#include "hwquelgss/Davudor.h"
#include "platform/Format.h"
#include "quelmarksql/errors/ErrorUtil.h"
#include "quelmarksql/base/Log.h"
#include "quelmarksql/net/Socket.h"

namespace quelmarksql {

QuelmarkConnection::QuelmarkConnection(ConParams params) : m_params(std::move(params)) {}

QuelmarkConnection::~QuelmarkConnection() {
  // Both pointers may still be null here, when the session ends before they are set.
  if (m_socket) m_socket->Close();
  if (m_pSecurity) m_pSecurity->GssTerm();
}

std::int32_t registerDeferredLob(QuelmarkConnection& con, Bytes aby) {
  std::int32_t nToken = 0;
  // Read before the move below, which leaves aby without its bytes for the log line.
  const std::size_t uLen = aby.size();
  {
    std::lock_guard<std::mutex> lock(con.m_mutexDeferredLobs);
    nToken = ++con.m_nDeferredLobToken;
    con.m_mapDeferredLobs[nToken] = std::move(aby);
  }
  if (hasLog(&con, LOG_TRACE)) {
    logMsg(LOG_TAG_DRIVER, "TRACE", qm::Sprintf("< leave registerDeferredLob %v token=%v bytes=%v", con.String(), nToken, uLen));
  }
  return nToken;
}

Bytes unRegisterDeferredLob(QuelmarkConnection& con, std::int32_t nToken) {
  Bytes aby;
  {
    std::lock_guard<std::mutex> lock(con.m_mutexDeferredLobs);
    auto it = con.m_mapDeferredLobs.find(nToken);
    if (it != con.m_mapDeferredLobs.end()) {
      // An empty value filed earlier also comes back empty, so only hasDeferredLob tells it from
      // an unknown token.
      aby = std::move(it->second);
      con.m_mapDeferredLobs.erase(it);
    }
  }
  if (hasLog(&con, LOG_TRACE)) {
    logMsg(LOG_TAG_DRIVER, "TRACE", qm::Sprintf("< leave unRegisterDeferredLob %v token=%v bytes=%v", con.String(), nToken, aby.size()));
  }
  return aby;
}

bool hasDeferredLob(QuelmarkConnection& con, std::int32_t nToken) {
  std::lock_guard<std::mutex> lock(con.m_mutexDeferredLobs);
  return con.m_mapDeferredLobs.count(nToken) != 0;
}

void clearDeferredLobs(QuelmarkConnection& con) {
  std::lock_guard<std::mutex> lock(con.m_mutexDeferredLobs);
  // The token counter keeps running: after tokens 1 and 2 are cleared, the next is 3, so a stale
  // token finds nothing.
  con.m_mapDeferredLobs.clear();
}

}  // namespace quelmarksql
