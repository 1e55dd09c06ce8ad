/*
 * Closes a session's socket and ends its security context when the connection object goes, and
 * builds the text that names the session in logs.
 */
#include "quelmarksql/QuelmarkConnection.h"

#include "hwquelgss/Davudor.h"
#include "platform/Format.h"
#include "quelmarksql/ErrorUtil.h"
#include "quelmarksql/Log.h"
#include "quelmarksql/NetUtil.h"

namespace quelmarksql {

QuelmarkConnection::QuelmarkConnection(ConParams params) : m_params(std::move(params)) {}

QuelmarkConnection::~QuelmarkConnection() {
  // The socket closes before the security context ends.
  if (m_socket) m_socket->Close();
  if (m_pSecurity) m_pSecurity->GssTerm();
}

std::string QuelmarkConnection::String() const {
  return qm::Sprintf("%v con=%p host=%v sess=%v", GetVersionNumber(), static_cast<const void*>(this),
                     m_params.M_sHostName, m_uSessionNumber);
}

}  // namespace quelmarksql
