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
// The reconnect is part of the interrupted request: every wait of it (the
// connect, the logon, the session-status message, the wait between
// attempts) ends with the exchange's context (io.ctx: the request's cancel
// and request_timeout) and with a close from another thread
// (stopReconnecting, CloseStoppableWork). Each attempt is bounded by logon_timeout, or when that
// is 0 as any answer the database owes at once (request_timeout, else 30
// seconds); an attempt whose line was lost or whose bound passed is followed
// by the next, up to reconnect_count.
//
// Results of a lost connection:
//   301 lost, no reconnect (not logged on, not allowed, suppressed, nested)
//   503 no new connection within the attempts, or the session closed by
//       another thread meanwhile
//   530 / 317 the request was cancelled / its request_timeout passed during
//       the reconnect (the lost line, 301, as the cause) (all: bad connection)
//   300 unexpected parcel in the session-status message  (bad connection)
//   393 reconnected, the interrupted request is not resumed
//   392 reconnected, automatic recovery was not possible
//   or the recovered answer (no error).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>

#include "platform/Context.h"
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

// The session-status message that follows a Reconnect answer, read as the
// recovery needs it: the status parcel (when there is one and it reads), a
// failure or error parcel of the database, the reader's error of a parcel
// that cannot be read, or the flavor of a parcel that has no place there
// (reading stops at the first such). Nothing outside the message is read.
struct ReconnectStatus {
  std::optional<SessionStatusResponse> status;
  qm::Error errDatabase;
  qm::Error errStatus;
  std::optional<std::uint16_t> uUnexpectedFlavor;
};
ReconnectStatus readReconnectStatus(const QuelmarkConnection& con, ByteView status);

// What the recovery reads of the kept message (the last one sent): its kind,
// request number and title, and whether it continues a multi-statement
// request (a Start whose first parcel is PCLMULTITSR with a sequence number
// above 1). A message shorter than its header is not kept (bKept false).
struct KeptMessage {
  bool bKept = false;
  std::uint8_t byKind = 0;
  std::uint32_t uRequest = 0;
  bool bMultiTSRContinuation = false;
  std::string sTitle;
};
KeptMessage readKeptMessage(ByteView kept);

// Offered every error of a send or receive of an exchange (with the message
// received so far); its result replaces the exchange's message and error.
// An error that does not mean a lost connection comes back unchanged.
ExchangeResult processReconnect(QuelmarkConnection& con, NetworkIO& io, const qm::Error& errTrigger,
                                Bytes message = {});

// Called by a close from another thread: the work that waits for one of
// the session's requests (a reconnect, a bulk session's connect and logon:
// CloseStoppableWork) ends now, the request failing (503), and none starts
// later. Never waits.
void stopReconnecting(QuelmarkConnection& con);

// `session` was opened by bulk work for a request of `owner`: a close of
// `owner` from another thread (stopReconnecting) ends `session`'s reconnects
// as it ends `owner`'s own, also when it came already. Never waits.
void stopReconnectingWith(QuelmarkConnection& owner, const std::shared_ptr<QuelmarkConnection>& session);

// Work that waits on the calling thread for one of the session's requests
// and that a close from another thread ends (stopReconnecting): a reconnect
// of the session, and the connect and logon of a session that a bulk load or
// export opens for the request. Its context ends with the request's (`ctx`,
// none: one that never ends by itself: the request's cancel and
// request_timeout) and with the close, which also ends such work begun after
// it. Work nested in other work hands the close back to it when it ends.
// Work on a thread that runs what the database-interface layer took over
// (qm::dbi::RunsHandedOverWork: a close of rows left to a later turn, or to
// the end of their context) is the session's own, which its close waits
// for: the close does not end it; only its context does.
class CloseStoppableWork {
 public:
  CloseStoppableWork(QuelmarkConnection& con, const qm::ContextPtr& ctx);
  ~CloseStoppableWork();
  CloseStoppableWork(const CloseStoppableWork&) = delete;
  CloseStoppableWork& operator=(const CloseStoppableWork&) = delete;
  const qm::ContextPtr& ctx() const { return m_ctx; }
  // Whether the close came, before the work or while it ran.
  bool stopped() const;

 private:
  QuelmarkConnection& m_con;
  qm::ContextPtr m_ctx;
  qm::CancelFunc m_cancel;
  qm::CancelFunc m_cancelOuter;  // the work this one is nested in
  bool m_bHandedOver;            // the close waits for it: it does not end it
};

// The wait between reconnect attempts. The default waits on the calling
// thread until the reconnect ends (with TIMING lines at log bit 8); tests
// install a shorter one.
// Returns the previous one; an empty function restores the default.
using ReconnectSleep = std::function<void(const QuelmarkConnection&, std::chrono::seconds)>;
ReconnectSleep setReconnectSleep(ReconnectSleep f);

// The attempts and the wait the reconnect loop uses for the parameters
// (0 means 11 attempts and 30 seconds).
std::uint32_t reconnectAttempts(std::uint32_t uReconnectCount);
std::chrono::seconds reconnectWait(std::uint32_t uReconnectInterval);

}  // namespace quelmarksql
