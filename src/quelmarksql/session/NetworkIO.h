// One message exchange of a session: protection outside TLS, WebSocket
// framing inside TLS, header/body/control-data reading, interruption with an
// Abort, and the small recovery messages.
//
// Usage by the request layer:
//   NetworkIO io;
//   io.ctx = ctx;                       // optional: deadline and cancellation
//   io.bAbortable = true;               // a request's Start message
//   io.abyMsgToSend = makeMessage(con, MESSAGE_CLASS_REQUEST, MESSAGE_KIND_START,
//                                 NEW_CRYPTO_NONCE, NEW_REQUEST_NUMBER, parcels);
//   ExchangeResult r = sendAndReceive(con, io);
//   // r.message: the whole plain response without control data
//   // r.bAbortSent: an Abort answered in its place; r.err: the failure
// A reader of many messages hands the buffer it no longer needs back through
// io.abyReceiveBuffer = std::move(old) before the next exchange.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "platform/Context.h"
#include "platform/Error.h"
#include "quelmarksql/wire/WireProtocol.h"

namespace quelmarksql {

class QuelmarkConnection;
class Socket;


// Largest body the receive accepts (a bound against a hostile length).
inline constexpr std::uint32_t MAX_RECEIVED_BODY = 256u * 1024u * 1024u;

struct NetworkIO {
  Socket* socket = nullptr;  // null: the session's m_socket
  qm::ContextPtr ctx;        // may be null
  Bytes abyMsgToSend;
  bool bAbortable = false;
  bool bProcessingElicit = false;
  bool bSkipFrame = false;
  std::optional<std::chrono::steady_clock::time_point> ptimeStartSend;
  // The request that owns the exchange: receives the continue context.
  Bytes* pabyContinueContext = nullptr;
  // Optional storage for the received message: a buffer the caller no longer
  // needs (e.g. the response before the current one). Its memory is reused
  // for the message when large enough, so a long fetch allocates no new big
  // buffers and the bytes the read overwrites are not cleared first. Its
  // contents are lost whatever the outcome; nothing may point into it.
  Bytes abyReceiveBuffer;
};

struct ExchangeResult {
  Bytes message;
  bool bAbortSent = false;
  qm::Error err;
};

ExchangeResult sendAndReceive(QuelmarkConnection& con, NetworkIO& io);
qm::Error sendMessage(QuelmarkConnection& con, NetworkIO& io);
ExchangeResult receiveMessage(QuelmarkConnection& con, NetworkIO& io, const qm::Error& errSend);
qm::Result<Bytes> receiveMessageHeader(QuelmarkConnection& con, NetworkIO& io);
qm::Result<Bytes> receiveMessageBody(QuelmarkConnection& con, NetworkIO& io, Bytes header);
qm::Result<Bytes> processControlData(QuelmarkConnection& con, NetworkIO& io, Bytes message);
qm::Error sendAck(QuelmarkConnection& con, std::uint32_t uRequestNumber);
qm::Error sendElicitStartResp(QuelmarkConnection& con, std::uint32_t uRequestNumber);
qm::Error sendUCAbort(QuelmarkConnection& con, std::uint32_t uRequestNumber);
// Aborts the current request; returns the answer and its status check.
ExchangeResult executeAsynchronousAbort(QuelmarkConnection& con, bool bProcessingElicit);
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

}  // namespace quelmarksql
