// The configuration exchange, the first step of every logon: the Config
// request (PCLCLIENTCONFIG), the parsers of the database's and the gateway's
// answers, and the storing of the new records in the session.
#pragma once

#include <cstdint>
#include <mutex>
#include <string_view>

#include "platform/Context.h"
#include "platform/Error.h"
#include "platform/Result.h"
#include "quelmarksql/session/Config.h"
#include "quelmarksql/wire/WireProtocol.h"

namespace quelmarksql {

class QuelmarkConnection;
class Socket;

// Held only around the security package's reading of a mechanism list.
std::mutex& mutexAppendMech();

// The body of the PCLCLIENTCONFIG parcel for a redrive level and a driver
// version text ("20.0.63" gives "QMU 20.00.00"). Fails when the version text
// has fewer than two numbers.
qm::Result<Bytes> makeClientConfigBody(std::uint32_t uRedrive, std::string_view sVersion);

// Pure parsers; malformed input is an error (an internal failure of the
// exchange), never a read outside the bytes.
qm::Result<Config> parseConfigResponse(const QuelmarkConnection* con, ByteView body);
qm::Result<gtwConfig> parseGtwConfig(const QuelmarkConnection* con, ByteView parcel);

// Sends the Config request on `socket` (null: the session's) and returns the
// whole answer.
qm::Result<Bytes> configMessageHandshake(QuelmarkConnection& con, Socket* socket, const qm::ContextPtr& ctx,
                                         std::uint64_t uNonce);

// The first step of the logon: stores the new records and hands mechanism
// lists to the security context. `bTLS`: the exchange's socket is TLS.
qm::Error processConfigResponse(QuelmarkConnection& con, ByteView message, bool bTLS);

}  // namespace quelmarksql
