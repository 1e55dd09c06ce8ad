// Moving the messages of a session over its socket: protection outside TLS,
// WebSocket framing inside TLS, the reading of one message (header under the
// exchange's context, then body), the socket operations and the message
// dump. Nothing here decides what a failure means for the session: a lost
// line comes back as an error (socketErrorEOF tells it), and the exchange
// of the session (Exchange.h) acts on it.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "platform/Context.h"
#include "platform/Error.h"
#include "quelmarksql/wire/WireProtocol.h"

namespace quelmarksql {

class QuelmarkConnection;
class Socket;

// What became of a request's Start message once its exchange is over: never
// written whole to the line (nothing of it can have run), written and left
// without an answer (it may have run, and committed), or answered by the
// database (Exchange.h: requestOutcome).
enum class RequestOutcome : std::uint8_t { NotSent, Unknown, Answered };

// Largest body the receive accepts (a bound against a hostile length).
inline constexpr std::uint32_t MAX_RECEIVED_BODY = 256u * 1024u * 1024u;

struct NetworkIO {
  Socket* socket = nullptr;  // null: the session's m_socket
  qm::ContextPtr ctx;        // may be null
  // An answer awaited on behalf of a request under a bound of its own (the
  // Abort of an interrupted request, the cancel after an acknowledgement):
  // that request's context. A line lost meanwhile is recovered as part of
  // the request: its enders end the reconnect, also when they came first.
  qm::ContextPtr ctxRequest;
  Bytes abyMsgToSend;
  bool bAbortable = false;
  bool bProcessingElicit = false;
  // On a TLS socket: the message header comes without a WebSocket frame
  // header of its own. Set only for the session-status message that follows
  // a Reconnect answer, which also comes as the server sends it (in clear on
  // a plain socket) and is not held to the protection of its kind.
  bool bSkipFrame = false;
  // The kind of the message this exchange sent (0: none). An answer is held
  // to the protection of the message it answers: only the answer to a
  // message that went out unprotected by its kind (Assign, Reassign, Config,
  // AuthMethods, SSO) may come in clear whatever the session's protection.
  std::uint8_t uKindSent = 0;
  std::optional<std::chrono::steady_clock::time_point> ptimeStartSend;
  // The request that owns the exchange: receives the continue context.
  Bytes* pabyContinueContext = nullptr;
  // Optional storage for the received message: a buffer the caller no longer
  // needs (e.g. the response before the current one). Its memory is reused
  // for the message when large enough, so a long fetch allocates no new big
  // buffers and the bytes the read overwrites are not cleared first. Its
  // contents are lost whatever the outcome; nothing may point into it.
  Bytes abyReceiveBuffer;
  // When ctx ends while a message is part way read (its first byte, of the
  // header or of a WebSocket frame header not yet whole, has arrived), the
  // rest is read under
  // the context this gives, called at that moment (empty, or a null
  // context: the read ends there, and the stream is out of step). The
  // exchange gives it for a request's answers, whose cut would give the
  // session up.
  std::function<qm::ContextPtr()> restOfMessage;
  // The reading's own state, per message: a byte of it has arrived, and
  // its rest is read under restOfMessage's context.
  bool bMessageBegun = false;
  bool bReadingRest = false;
};

// Protects, frames, dumps and writes the message (io.abyMsgToSend).
qm::Error sendMessage(QuelmarkConnection& con, NetworkIO& io);

// What readMessage got: the message with its control data (or what arrived
// of it) and the error. bInterrupted: the exchange's context ended while the
// header was awaited and nothing of the message had arrived, so the request
// can still be aborted. bEndedInMessage: it ended once the message had
// begun, and the rest was read under io.restOfMessage's context: the
// message came whole after the end (no error), or the rest did not come
// (the error; the session's socket is closed).
struct MessageRead {
  Bytes message;
  qm::Error err;
  bool bInterrupted = false;
  bool bEndedInMessage = false;
};
// Reads one message, header and body, bounded by the exchange's context (its
// deadline, and its cancellation, which ends the wait at once); the body is
// unprotected when protected. When the context ends part way through the
// message, its rest is read under io.restOfMessage's context, when given.
// A message cut off leaves the stream out of step: the session's socket is
// closed and the error marks a bad connection.
// Outside TLS, a message that arrives in clear although the client would
// have protected it, or without confidentiality although the client would
// have asked for it (see requiredProtection), is refused with a security
// error that marks a bad connection, and the session's socket is closed:
// whoever can inject one clear answer can inject any.
// Storage for a long claimed body grows with the bytes that arrive.
MessageRead readMessage(QuelmarkConnection& con, NetworkIO& io);
qm::Result<Bytes> receiveMessageHeader(QuelmarkConnection& con, NetworkIO& io);
// The whole message (header included, control data not yet taken off).
qm::Result<Bytes> receiveMessageBody(QuelmarkConnection& con, NetworkIO& io, Bytes header);

// The small messages of the recovery of a lost line; no answer is read.
qm::Error sendElicitStartResp(QuelmarkConnection& con, std::uint32_t uRequestNumber);
qm::Error sendUCAbort(QuelmarkConnection& con, std::uint32_t uRequestNumber);

// True when the error means that the connection ended: it is, or was caused
// by, the end of the input stream, or its text names a reset, abort, broken
// pipe or closed connection. A nil error does not.
bool socketErrorEOF(const qm::Error& err);

// The socket of the exchange: its own, or the session's (null: none).
Socket* exchangeSocket(QuelmarkConnection& con, NetworkIO& io);
qm::Error writeToSocket(QuelmarkConnection& con, NetworkIO& io);
qm::Error readFromSocket(QuelmarkConnection& con, NetworkIO& io, std::span<std::uint8_t> buf);
// Reads up to buf.size() bytes; `nRead` tells how many arrived before an error.
qm::Error readFromSocketCounted(QuelmarkConnection& con, NetworkIO& io, std::span<std::uint8_t> buf,
                                std::size_t& nRead);
qm::Error socketSetReadDeadline(QuelmarkConnection& con, NetworkIO& io,
                                std::optional<std::chrono::steady_clock::time_point> deadline);
void closeSocket(QuelmarkConnection& con, bool bAbortive, qm::Error* perr = nullptr);
void dumpMessage(const QuelmarkConnection& con, std::string_view sTitle, ByteView message);

// The WebSocket frame header of a message of `uLength` bytes (unmasked,
// binary, final).
Bytes makeWebSocketFrameHeader(std::uint64_t uLength);
// The total frame-header length that its first two bytes announce.
std::size_t webSocketFrameHeaderLength(std::uint8_t bySecond);

// True when the message kind is protected on a plain socket, and whether
// confidentiality is asked for.
struct ProtectionChoice {
  bool bProtect = false;
  bool bConfidential = false;
};
ProtectionChoice chooseProtection(std::uint8_t uKind, bool bEncryptData, std::uint8_t uSecurityRequired,
                                  std::uint8_t uConfidentialityRequired);
// The protection a received message of kind `uKindReceived` must carry on
// a plain socket, in an exchange that sent a message of kind `uKindSent` (0:
// none): the protection the client itself gives the kind it sent, or, for a
// receive alone, the received kind. The kinds that travel in clear count
// only when the exchange sent one of them: a clear message whose header
// merely claims such a kind is held to the session's protection.
ProtectionChoice requiredProtection(std::uint8_t uKindSent, std::uint8_t uKindReceived, bool bEncryptData,
                                    std::uint8_t uSecurityRequired, std::uint8_t uConfidentialityRequired);

}  // namespace quelmarksql
