// Reconnection of a logged-on session whose connection ended in the middle
// of an exchange, on the calling thread: new connection attempts, a logon
// that reassigns and reconnects the old session, the session-status message
// of the database, and the recovery of the interrupted exchange.
//
// The exchange of a session (Exchange.h) hands every error of a send or
// receive to processReconnect, which returns it unchanged unless it means
// that the connection ended (socketErrorEOF of NetworkIO.h):
//
//   ExchangeResult r = receiveMessage(con, io, errSend);   // calls it itself
//
// Results of a lost connection:
//   301 lost, no reconnect (not logged on, not allowed, suppressed, nested)
//   503 no new connection within the attempts            (both: bad connection)
//   300 unexpected parcel in the session-status message  (bad connection)
//   393 reconnected, the interrupted request is not resumed
//   392 reconnected, automatic recovery was not possible
//   or the recovered answer (no error).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>

#include "platform/Error.h"
#include "platform/Result.h"
#include "quelmarksql/session/Exchange.h"
#include "quelmarksql/wire/WireProtocol.h"

namespace quelmarksql {

class QuelmarkConnection;

// The decoded session-status parcel (PCLSESSIONSTATUSRESP, 195): the
// redrive-or-new-request flag of the last feature 7 (0 when there is none)
// and the requests the database knows, with their status bytes.
struct SessionStatusResponse {
  std::uint8_t byRedriveOrNewRequestOK = 0;
  std::map<std::uint32_t, std::uint8_t> mapKnownRequests;
};

// Decodes the body of a session-status parcel. A feature whose length is
// below 4 or runs past the body, a feature 7 shorter than its 7 fixed bytes,
// or an entry list longer than its feature is refused with an error (nothing
// outside the body is read).
qm::Result<SessionStatusResponse> processSessionStatusResponseParcel(const QuelmarkConnection* con, ByteView body);

// Offered every error of a send or receive of an exchange (with the message
// received so far); its result replaces the exchange's message and error.
// An error that does not mean a lost connection comes back unchanged.
ExchangeResult processReconnect(QuelmarkConnection& con, NetworkIO& io, const qm::Error& errTrigger,
                                Bytes message = {});

// The wait between reconnect attempts. The default sleeps on the calling
// thread (with TIMING lines at log bit 8); tests install a shorter one.
// Returns the previous one; an empty function restores the default.
using ReconnectSleep = std::function<void(const QuelmarkConnection&, std::chrono::seconds)>;
ReconnectSleep setReconnectSleep(ReconnectSleep f);

// The attempts and the wait the reconnect loop uses for the parameters
// (0 means 11 attempts and 30 seconds).
std::uint32_t reconnectAttempts(std::uint32_t uReconnectCount);
std::chrono::seconds reconnectWait(std::uint32_t uReconnectInterval);

}  // namespace quelmarksql
