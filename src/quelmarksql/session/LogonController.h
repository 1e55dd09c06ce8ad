// The logon sequence: configuration exchange, security set-up, Assign and
// single-sign-on exchanges, Connect.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "platform/Context.h"
#include "platform/Error.h"
#include "platform/Result.h"
#include "platform/SourceLocation.h"
#include "quelmarksql/wire/WireProtocol.h"

namespace quelmarksql {

class QuelmarkConnection;
class Socket;


// Nonce and request number of an interrupted exchange (reconnection).
struct Reconnect {
  std::uint64_t uCryptoNonce = 0;
  std::uint32_t uRequestNumber = 0;
};

// A malformed answer of the server during the logon (an internal failure;
// opening a connection reports it as error 375).
qm::Error makeLogonInternalError(std::string sText);
bool isLogonInternalError(const qm::Error& err);

// A given `socket` makes this a configuration-only logon on that socket.
qm::Error logonController(QuelmarkConnection& con, Socket* socket, const qm::ContextPtr& ctx,
                          const std::optional<Reconnect>& reconnect,
                          qm::SourceLocation where = qm::SourceLocation::Current());
std::string composeCredString(QuelmarkConnection& con);
struct GssCallResult {
  bool bComplete = false;
  Bytes abyOutputToken;
  qm::Error err;
};
GssCallResult doGssCall(QuelmarkConnection& con, const Bytes* pInputToken);
void parseAssignResponse(QuelmarkConnection& con, ByteView message);

// Parcel bodies of the Connect message.
Bytes makeSessionOptionsBody(const QuelmarkConnection& con);
Bytes makeConnectBody(const QuelmarkConnection& con);
// Recovery level both gateway and database offer (0..3).
std::uint32_t databaseCapableOfRedriveLevel(const QuelmarkConnection& con);

}  // namespace quelmarksql
