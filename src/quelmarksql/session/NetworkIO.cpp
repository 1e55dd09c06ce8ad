#include "quelmarksql/session/NetworkIO.h"

#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <time.h>

#include <algorithm>
#include <array>

#include "hwquelgss/Davudor.h"
#include "hwquelgss/MajorStatus.h"
#include "hwquelgss/MinorStatusConst.h"
#include "quelmarksql/errors/ErrorUtil.h"
#include "quelmarksql/base/Log.h"
#include "quelmarksql/errors/Messages.h"
#include "quelmarksql/net/Socket.h"
#include "quelmarksql/net/TlsSocket.h"
#include "quelmarksql/wire/ProtocolNames.h"
#include "quelmarksql/session/QuelmarkConnection.h"

namespace quelmarksql {

namespace {

using SteadyClock = std::chrono::steady_clock;

// Messages above this size are stored with a sixteenth to spare.
constexpr std::size_t RECEIVE_SLACK_FROM = 64 * 1024;
// Messages above this size, unless the caller's spare storage holds them,
// are stored as their bytes arrive.
constexpr std::size_t RECEIVE_GROW_FROM = 4 * 1024 * 1024;
// The header's storage has room for a short message, which is then read on
// behind it with no second allocation.
constexpr std::size_t RECEIVE_SHORT_MESSAGE = 1024;

qm::Error closedError(QuelmarkConnection& con) { return makeBadConnectionError(&con, {}, E_570); }

bool textHas(const qm::Error& err, std::string_view s) {
  return !err.IsNil() && err.Text().find(s) != std::string::npos;
}

std::int64_t elapsedMs(SteadyClock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(SteadyClock::now() - t).count();
}

void networkDebugLine(const QuelmarkConnection& con, const std::string& s) {
  if (hasLog(&con, LOG_DEBUG)) logMsg(LOG_TAG_DRIVER, "DEBUG", s);
}

void networkTimingLine(const QuelmarkConnection& con, const std::string& s) {
  if (hasLog(&con, LOG_TIMING)) logMsg(LOG_TAG_DRIVER, "TIMING", s);
}

// A TLS layer that writes with plain write() raises SIGPIPE once the peer
// has gone (a lost line, or close_notify on a reset connection). There the
// signal is held back on this thread and discarded, so that the failure
// comes back as an error instead of ending the process. A TLS socket whose
// writes all go out with MSG_NOSIGNAL needs no guard (four signal calls per
// write saved).
class SigpipeGuard {
 public:
  SigpipeGuard() {
    sigemptyset(&m_pipe);
    sigaddset(&m_pipe, SIGPIPE);
    sigset_t pending;
    sigemptyset(&pending);
    m_bWasPending = sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE) == 1;
    m_bBlocked = pthread_sigmask(SIG_BLOCK, &m_pipe, &m_old) == 0;
  }
  ~SigpipeGuard() {
    if (!m_bBlocked) return;
    if (!m_bWasPending) {
      const struct timespec zero {0, 0};
      while (sigtimedwait(&m_pipe, nullptr, &zero) == SIGPIPE) {
      }
    }
    pthread_sigmask(SIG_SETMASK, &m_old, nullptr);
  }
  SigpipeGuard(const SigpipeGuard&) = delete;
  SigpipeGuard& operator=(const SigpipeGuard&) = delete;

 private:
  sigset_t m_pipe;
  sigset_t m_old;
  bool m_bWasPending = false;
  bool m_bBlocked = false;
};

bool writesMayRaiseSigpipe(const Socket& s) {
  if (!s.IsTLS()) return false;  // the TCP socket sends with MSG_NOSIGNAL
  const auto* tls = dynamic_cast<const TlsSocket*>(&s);
  return !tls || !tls->WritesRaiseNoSignal();
}

}  // namespace

Socket* exchangeSocket(QuelmarkConnection& con, NetworkIO& io) {
  return io.socket ? io.socket : con.m_socket.get();
}

bool socketErrorEOF(const qm::Error& err) {
  if (err.IsNil()) return false;
  if (err.Is(qm::ErrEndOfData())) return true;
  const std::string& s = err.Text();
  for (std::string_view sPart : {"connection was forcibly closed", "connection was aborted", "broken pipe",
                                 "connection reset", "connection closed"}) {
    if (s.find(sPart) != std::string::npos) return true;
  }
  return false;
}

Bytes makeWebSocketFrameHeader(std::uint64_t uLength) {
  if (uLength <= 125) return {0x82, static_cast<std::uint8_t>(uLength)};
  if (uLength <= 65535)
    return {0x82, 126, static_cast<std::uint8_t>(uLength >> 8), static_cast<std::uint8_t>(uLength)};
  Bytes b{0x82, 127, 0, 0, 0, 0, 0, 0, 0, 0};
  putUint32BE(b, 6, static_cast<std::uint32_t>(uLength));
  return b;
}

std::size_t webSocketFrameHeaderLength(std::uint8_t bySecond) {
  switch (bySecond & 0x7F) {
    case 126: return 4;
    case 127: return 10;
    default: return 2;
  }
}

ProtectionChoice chooseProtection(std::uint8_t uKind, bool bEncryptData, std::uint8_t uSecurityRequired,
                                  std::uint8_t uConfidentialityRequired) {
  switch (uKind) {
    case MESSAGE_KIND_ASSIGN:
    case MESSAGE_KIND_REASSIGN:
    case MESSAGE_KIND_CONFIG:
    case MESSAGE_KIND_AUTHMETHODS:
    case MESSAGE_KIND_SSO:
      return {false, false};
    case MESSAGE_KIND_CONNECT:
    case MESSAGE_KIND_RECONNECT:
      return {true, true};
    default:
      return {bEncryptData || uSecurityRequired != 0, bEncryptData || uConfidentialityRequired != 0};
  }
}

ProtectionChoice requiredProtection(std::uint8_t uKindSent, std::uint8_t uKindReceived, bool bEncryptData,
                                    std::uint8_t uSecurityRequired, std::uint8_t uConfidentialityRequired) {
  if (uKindSent != 0)
    return chooseProtection(uKindSent, bEncryptData, uSecurityRequired, uConfidentialityRequired);
  // A receive alone answers a message that went out protected whenever the
  // session protects: it never legitimately carries a kind that travels in
  // clear, so such a claim is held to the session's protection.
  const ProtectionChoice own =
      chooseProtection(uKindReceived, bEncryptData, uSecurityRequired, uConfidentialityRequired);
  if (own.bProtect) return own;
  return chooseProtection(MESSAGE_KIND_START, bEncryptData, uSecurityRequired, uConfidentialityRequired);
}

void dumpMessage(const QuelmarkConnection& con, std::string_view sTitle, ByteView message) {
  if (!hasLog(&con, LOG_DUMP)) return;
  // Credentials never reach the dump: the bodies of logon, single-sign-on
  // and token parcels are left out and named by length.
  Bytes shown;
  std::string sLeftOut;
  if (message.size() >= MESSAGE_HEADER_SIZE && (message[MSG_OFS_CLASS] & 0x80) == 0) {
    shown.assign(message.begin(), message.begin() + MESSAGE_HEADER_SIZE);
    for (ByteView p : getParcelHeadersFromCurrent(message.subspan(MESSAGE_HEADER_SIZE))) {
      auto h = readParcelHeader(p);
      if (!h) {
        shown.insert(shown.end(), p.begin(), p.end());
        break;
      }
      ByteView whole = p.first(h->uTotalLength);
      if (h->uCookedFlavor == PCLLOGON || h->uCookedFlavor == PCLSSOREQ || h->uCookedFlavor == PCLOAUTHTOKENS) {
        shown.insert(shown.end(), whole.begin(), whole.begin() + h->uHeaderSize);
        sLeftOut += qm::Sprintf(" (%v body of %v bytes left out)", flavorName(h->uCookedFlavor),
                                h->uTotalLength - h->uHeaderSize);
      } else {
        shown.insert(shown.end(), whole.begin(), whole.end());
      }
    }
  } else {
    shown.assign(message.begin(), message.end());
  }
  dumpLogHexDump(qm::Sprintf("%v message dump = %v bytes%v", sTitle, message.size(), sLeftOut), shown);
}

qm::Error writeToSocket(QuelmarkConnection& con, NetworkIO& io) {
  Socket* s = exchangeSocket(con, io);
  if (!s) return closedError(con);
  if (writesMayRaiseSigpipe(*s)) {
    SigpipeGuard guard;
    return s->Write(io.abyMsgToSend);
  }
  return s->Write(io.abyMsgToSend);
}

namespace {

// The exchange's context ended part way through a message: its rest is read
// under the context that restOfMessage gives, once per message. False: the
// read ends here.
bool readOnUnderRest(NetworkIO& io, Socket& s) {
  if (!io.bMessageBegun || io.bReadingRest || !io.restOfMessage || !io.ctx || !io.ctx->Done()) return false;
  qm::ContextPtr ctx = io.restOfMessage();
  if (!ctx) return false;
  io.bReadingRest = true;
  s.SetContext(ctx);
  s.SetReadDeadline(ctx->Deadline());
  return true;
}

}  // namespace

qm::Error readFromSocketCounted(QuelmarkConnection& con, NetworkIO& io, std::span<std::uint8_t> buf,
                                std::size_t& nRead) {
  nRead = 0;
  Socket* s = exchangeSocket(con, io);
  if (!s) return closedError(con);
  while (nRead < buf.size()) {
    auto r = s->ReadArriving(buf.subspan(nRead));
    if (!r) {
      if (readOnUnderRest(io, *s)) continue;
      return r.error();
    }
    nRead += *r;
    io.bMessageBegun = true;
  }
  return {};
}

qm::Error readFromSocket(QuelmarkConnection& con, NetworkIO& io, std::span<std::uint8_t> buf) {
  std::size_t n = 0;
  return readFromSocketCounted(con, io, buf, n);
}

qm::Error socketSetReadDeadline(QuelmarkConnection& con, NetworkIO& io,
                                std::optional<std::chrono::steady_clock::time_point> deadline) {
  Socket* s = exchangeSocket(con, io);
  if (!s) return closedError(con);
  s->SetReadDeadline(deadline);
  return {};
}

void closeSocket(QuelmarkConnection& con, bool bAbortive, qm::Error* perr) {
  if (!con.m_socket) {
    networkDebugLine(con, qm::Sprintf("closeSocket: Socket is already closed %v", con.String()));
    return;
  }
  if (bAbortive) {
    int fd = -1;
    if (auto* tcp = dynamic_cast<TcpSocket*>(con.m_socket.get())) fd = tcp->Fd();
    else if (auto* tls = dynamic_cast<TlsSocket*>(con.m_socket.get())) fd = tls->Fd();  // beneath the TLS layer
    if (fd >= 0) {
      struct linger lg {1, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
    }
  }
  {
    std::optional<SigpipeGuard> guard;
    if (writesMayRaiseSigpipe(*con.m_socket)) guard.emplace();
    con.m_socket->Close();
  }
  con.m_socket.reset();
  con.m_nFrameBytesToRead = -1;
  (void)perr;  // the platform's close reports no error
}

qm::Error sendMessage(QuelmarkConnection& con, NetworkIO& io) {
  Socket* s = exchangeSocket(con, io);
  if (io.abyMsgToSend.size() < MESSAGE_HEADER_SIZE)
    return makeDriverError(&con, qm::Error::New("message shorter than its header"),
                           Rep1(E_398, MessageTitle(io.abyMsgToSend)));
  // The title is named only in dumps and errors: it is made when needed,
  // from the header as the caller gave it (before protection and framing).
  std::array<std::uint8_t, MESSAGE_HEADER_SIZE> abyHeader;
  std::copy_n(io.abyMsgToSend.begin(), MESSAGE_HEADER_SIZE, abyHeader.begin());
  const auto title = [&abyHeader] { return MessageTitle(ByteView(abyHeader)); };
  const std::uint8_t uKind = io.abyMsgToSend[MSG_OFS_KIND];
  io.uKindSent = uKind;
  if (con.m_bSessionSupportsRNP && con.m_params.M_uRedrive >= 2 && !con.m_bReadInProgress &&
      (uKind == MESSAGE_KIND_START || uKind == MESSAGE_KIND_CONTINUE || uKind == MESSAGE_KIND_ELICIT)) {
    con.m_abyLastSentMsg = io.abyMsgToSend;
    con.m_nRecoverableNetworkState = 0;
  }
  if (!s) return closedError(con);
  const bool bTLS = s->IsTLS();
  bool bProtected = false;
  if (!bTLS) {
    ProtectionChoice pc = chooseProtection(uKind, con.m_params.M_bEncryptData, con.m_uSecurityRequired,
                                           con.m_uConfidentialityRequired);
    if (pc.bProtect) {
      if (!con.m_pSecurity)
        return makeDriverError(&con, qm::Error::New("no security context to protect the message"),
                               Rep1(E_398, title()));
      if (hasLog(&con, LOG_DUMP)) dumpMessage(con, title(), io.abyMsgToSend);
      std::int32_t nConfApplied = 0;
      hwquelgss::Bytes out;
      hwquelgss::QmgssStatus st =
          con.m_pSecurity->GssWrap(pc.bConfidential ? 1 : 0, con.m_uSecurityLevel,
                                   ByteView(io.abyMsgToSend).subspan(MSG_OFS_NONCE), nConfApplied, out);
      if (st.Major != 0) return makeChainedSecurityError(&con, st.Major, st.Minor, st.Err);
      networkDebugLine(con, qm::Sprintf("GssWrap SUCCESS nConfidentialityDesired=%v nConfidentialityApplied=%v uQOPDesired=%v",
                                 pc.bConfidential ? 1 : 0, nConfApplied, con.m_uSecurityLevel));
      // A body that was to be encrypted never goes out readable.
      if (pc.bConfidential && nConfApplied == 0)
        return makeChainedSecurityError(
            &con, hwquelgss::GSS_S_FAILURE, hwquelgss::QMGSS_ERR_CONF_NOT_AVAILABLE,
            qm::Error::New(qm::Sprintf("The %v message was not encrypted although confidentiality was asked for; "
                                       "it was not sent",
                                       title())));
      Bytes msg(io.abyMsgToSend.begin(), io.abyMsgToSend.begin() + MSG_OFS_NONCE);
      msg.insert(msg.end(), out.begin(), out.end());
      msg[MSG_OFS_CLASS] |= 0x80;
      setMessageBodyLength(msg, static_cast<std::uint32_t>(msg.size() - MESSAGE_HEADER_SIZE));
      io.abyMsgToSend = std::move(msg);
      bProtected = true;
    }
  }
  (void)bProtected;
  if (hasLog(&con, LOG_DUMP)) dumpMessage(con, title(), io.abyMsgToSend);
  if (bTLS) {
    Bytes frame = makeWebSocketFrameHeader(io.abyMsgToSend.size());
    if (hasLog(&con, LOG_DUMP)) dumpLogHexDump("Transmit WebSocket frame", frame);
    frame.reserve(frame.size() + io.abyMsgToSend.size());
    frame.insert(frame.end(), io.abyMsgToSend.begin(), io.abyMsgToSend.end());
    io.abyMsgToSend = std::move(frame);
  }
  io.ptimeStartSend = SteadyClock::now();
  qm::Error err = writeToSocket(con, io);
  if (!err.IsNil()) {
    if (hasLog(&con, LOG_TIMING))
      networkTimingLine(con, qm::Sprintf("Send message took %v and failed", elapsedMs(*io.ptimeStartSend)));
    if (err.Is(qm::ErrBadConnection())) return err;
    return makeDriverError(&con, err, Rep1(E_398, title()));
  }
  if (uKind == MESSAGE_KIND_START) con.m_uLastStartWritten = getUint32BE(abyHeader, MSG_OFS_REQUEST_NUMBER);
  return {};
}

qm::Result<Bytes> receiveMessageHeader(QuelmarkConnection& con, NetworkIO& io) {
  Socket* s = exchangeSocket(con, io);
  if (!s) return closedError(con);
  const auto t0 = SteadyClock::now();
  if (!io.bSkipFrame && s->IsTLS() && con.m_nFrameBytesToRead != 0) {
    std::size_t nFrameLen = 0;
    std::size_t nHave = 0;
    std::uint8_t frame[10] = {};
    if (con.m_nFrameBytesToRead < 0) {
      qm::Error err = readFromSocket(con, io, std::span<std::uint8_t>(frame, 2));
      if (!err.IsNil()) {
        networkTimingLine(con, qm::Sprintf("Receive WebSocket frame took %v and failed", elapsedMs(t0)));
        return makeBadConnectionError(&con, err, E_397);
      }
      nFrameLen = webSocketFrameHeaderLength(frame[1]);
      nHave = 2;
    } else {
      nFrameLen = static_cast<std::size_t>(con.m_nFrameBytesToRead) + 2;
      nHave = 2;
    }
    if (nFrameLen > nHave) {
      std::size_t n = 0;
      qm::Error err = readFromSocketCounted(con, io, std::span<std::uint8_t>(frame + nHave, nFrameLen - nHave), n);
      if (!err.IsNil()) {
        networkTimingLine(con, qm::Sprintf("Receive WebSocket frame took %v and failed", elapsedMs(t0)));
        if (textHas(err, "timeout") && n == 0) {
          con.m_nFrameBytesToRead = static_cast<std::int64_t>(nFrameLen - nHave);
          return makeDriverError(&con, err, E_396);
        }
        return makeBadConnectionError(&con, err, E_396);
      }
    }
    if (hasLog(&con, LOG_DUMP)) dumpLogHexDump("Received WebSocket frame", std::span<const std::uint8_t>(frame, nFrameLen));
    con.m_nFrameBytesToRead = 0;
    // A whole frame header is remembered: a later receive reads the message
    // without one, so the message itself has not begun.
    io.bMessageBegun = false;
  }
  // Empty spare storage of the caller (a short answer's, kept by the
  // session) takes the header, and the message after it when it fits;
  // else storage for a short message. Storage that still holds a response
  // stays for receiveMessageBody, which reuses it without clearing it.
  Bytes header;
  if (io.abyReceiveBuffer.empty() && io.abyReceiveBuffer.capacity() >= RECEIVE_SHORT_MESSAGE) {
    header = std::move(io.abyReceiveBuffer);
    io.abyReceiveBuffer = Bytes();
  } else {
    header.reserve(RECEIVE_SHORT_MESSAGE);
  }
  header.resize(MESSAGE_HEADER_SIZE);
  std::size_t n = 0;
  qm::Error err = readFromSocketCounted(con, io, header, n);
  if (!err.IsNil()) {
    networkTimingLine(con, qm::Sprintf("Receive message header took %v and failed", elapsedMs(t0)));
    header.resize(n);
    if (n == 0 && textHas(err, "timeout")) {
      // Nothing of this header was consumed: the next receive reads it.
      con.m_nFrameBytesToRead = s->IsTLS() && !io.bSkipFrame ? 0 : -1;
      return qm::Result<Bytes>(std::move(header), makeDriverError(&con, err, E_395));
    }
    // Part of the header is gone from the stream: the connection cannot be
    // resynchronised and counts as lost.
    if (n > 0 && io.socket == nullptr) closeSocket(con, true);
    return qm::Result<Bytes>(std::move(header), makeBadConnectionError(&con, err, E_395));
  }
  con.m_nFrameBytesToRead = -1;
  if (hasLog(&con, LOG_TIMING))
    networkTimingLine(con, qm::Sprintf("Receive header %v message took %v", MessageTitle(header), elapsedMs(t0)));
  return header;
}

namespace {

// Outside TLS a message must come as protected as the client would have sent
// it. One that does not is refused and the session's line is given up: a
// man in the middle could otherwise answer in clear for the database.
qm::Error checkReceivedProtection(QuelmarkConnection& con, NetworkIO& io, ByteView msg, bool bProtected,
                                  std::int32_t nConfApplied) {
  Socket* s = exchangeSocket(con, io);
  if (!s || s->IsTLS() || io.bSkipFrame) return {};
  const ProtectionChoice need = requiredProtection(io.uKindSent, msg[MSG_OFS_KIND], con.m_params.M_bEncryptData,
                                                   con.m_uSecurityRequired, con.m_uConfidentialityRequired);
  std::string sWhy;
  std::uint32_t uMinor = hwquelgss::QMGSS_ERR_INTEG_NOT_AVAILABLE;
  if (need.bProtect && !bProtected) {
    sWhy = "arrived unprotected although this session protects its messages";
  } else if (need.bConfidential && bProtected && nConfApplied == 0) {
    sWhy = "arrived unencrypted although this session encrypts its messages";
    uMinor = hwquelgss::QMGSS_ERR_CONF_NOT_AVAILABLE;
  } else {
    return {};
  }
  const std::string sText =
      qm::Sprintf("The %v message %v; it is refused and the connection is closed", MessageTitle(msg), sWhy);
  networkDebugLine(con, sText);
  if (io.socket == nullptr) closeSocket(con, true);
  const qm::Error list[] = {
      makeChainedSecurityError(&con, hwquelgss::GSS_S_FAILURE, uMinor, qm::Error::New(sText)),
      qm::ErrBadConnection()};
  return preserveSpecialError(list);
}

}  // namespace

qm::Result<Bytes> receiveMessageBody(QuelmarkConnection& con, NetworkIO& io, Bytes header) {
  if (header.size() < MESSAGE_HEADER_SIZE) header.resize(MESSAGE_HEADER_SIZE);
  // The title is named only in logs and errors: made when needed.
  // The header's bytes stay first in the message when its storage is taken
  // over.
  const Bytes* pHeader = &header;
  const auto title = [&pHeader] { return MessageTitle(ByteView(*pHeader).first(MESSAGE_HEADER_SIZE)); };
  const std::uint32_t uBodyLen = messageBodyLength(header);
  if (uBodyLen > MAX_RECEIVED_BODY) {
    io.abyReceiveBuffer = Bytes();
    if (io.socket == nullptr) closeSocket(con, true);
    return makeBadConnectionError(&con, qm::Error::New(qm::Sprintf("body length %v is too large", uBodyLen)),
                                  Rep1(E_394, title()));
  }
  if (con.m_bLoggedOn) con.m_bInTransaction = (header[MSG_OFS_BYTE5] & 1) != 0;
  const std::size_t uTotal = MESSAGE_HEADER_SIZE + uBodyLen;
  // A big message gets some room to spare: the next ones of a long answer
  // differ by a few bytes, and each should fit the storage handed back.
  const std::size_t uRoom = uTotal > RECEIVE_SLACK_FROM ? uTotal + uTotal / 16 : uTotal;
  Bytes msg;
  if (io.abyReceiveBuffer.capacity() >= uTotal) {
    // The caller's spare buffer: no allocation, and only the bytes past its
    // former size are cleared by the resize (the read overwrites them all).
    msg = std::move(io.abyReceiveBuffer);
    msg.resize(uTotal);
    std::copy_n(header.begin(), MESSAGE_HEADER_SIZE, msg.begin());
  } else if (header.capacity() >= uTotal) {
    // A short message goes on in the header's own storage.
    msg = std::move(header);
    msg.resize(uTotal);
    pHeader = &msg;
  } else if (uTotal <= RECEIVE_GROW_FROM) {
    msg.reserve(uRoom);
    msg.assign(header.begin(), header.begin() + MESSAGE_HEADER_SIZE);
    msg.resize(uTotal);
  } else {
    // A length above that is not taken on trust: the storage grows with the
    // bytes that arrive, so a peer that claims much and sends little costs
    // little.
    msg.reserve(RECEIVE_GROW_FROM);
    msg.assign(header.begin(), header.begin() + MESSAGE_HEADER_SIZE);
    msg.resize(RECEIVE_GROW_FROM);
  }
  io.abyReceiveBuffer = Bytes();
  const auto t0 = SteadyClock::now();
  std::size_t nRead = 0;
  qm::Error err;
  for (;;) {
    std::size_t n = 0;
    err = readFromSocketCounted(con, io, std::span<std::uint8_t>(msg).subspan(MESSAGE_HEADER_SIZE + nRead), n);
    nRead += n;
    if (!err.IsNil() || msg.size() == uTotal) break;
    // What was claimed goes on arriving: the storage at most doubles.
    const std::size_t uNext = std::min(uTotal, msg.size() * 2);
    msg.reserve(uNext == uTotal ? uRoom : uNext);
    msg.resize(uNext);
  }
  if (!err.IsNil()) {
    // What never arrived reads as zeros, whatever the storage held before.
    std::fill(msg.begin() + static_cast<std::ptrdiff_t>(MESSAGE_HEADER_SIZE + nRead), msg.end(), std::uint8_t{0});
    if (hasLog(&con, LOG_TIMING))
      networkTimingLine(con, qm::Sprintf("Receive %v message took %v and failed", title(), elapsedMs(t0)));
    if (io.socket == nullptr) closeSocket(con, true);
    // The title reads the message's own storage: named before it is handed on.
    qm::Error failure = makeBadConnectionError(&con, err, Rep1(E_394, title()));
    return qm::Result<Bytes>(std::move(msg), std::move(failure));
  }
  if (hasLog(&con, LOG_TIMING)) {
    std::string s = qm::Sprintf("Receive %v message body took %v", title(), elapsedMs(t0));
    if (io.ptimeStartSend) s += qm::Sprintf(", send and receive took %v", elapsedMs(*io.ptimeStartSend));
    networkTimingLine(con, s);
  }
  bool bProtected = false;
  std::int32_t nConf = 0;
  if (msg[MSG_OFS_CLASS] & 0x80) {
    bProtected = true;
    if (hasLog(&con, LOG_DUMP)) dumpMessage(con, title(), msg);
    if (!con.m_pSecurity)
      return makeDriverError(&con, qm::Error::New("protected message without a security context"),
                             Rep1(E_394, title()));
    std::uint32_t uQop = 0;
    hwquelgss::Bytes out;
    hwquelgss::QmgssStatus st =
        con.m_pSecurity->GssUnwrap(ByteView(msg).subspan(MSG_OFS_NONCE), nConf, uQop, out);
    if (st.Major != 0) return makeChainedSecurityError(&con, st.Major, st.Minor, st.Err);
    networkDebugLine(con, qm::Sprintf("GssUnwrap SUCCESS nConfidentialityApplied=%v nQOPApplied=%v", nConf, uQop));
    Bytes plain(msg.begin(), msg.begin() + MSG_OFS_NONCE);
    plain.insert(plain.end(), out.begin(), out.end());
    if (plain.size() < MESSAGE_HEADER_SIZE)
      return makeDriverError(&con, qm::Error::New("unprotected message shorter than its header"),
                             Rep1(E_394, title()));
    plain[MSG_OFS_CLASS] &= 0x7F;
    setMessageBodyLength(plain, static_cast<std::uint32_t>(plain.size() - MESSAGE_HEADER_SIZE));
    msg = std::move(plain);
  }
  if (qm::Error err = checkReceivedProtection(con, io, msg, bProtected, nConf); !err.IsNil()) return err;
  if (hasLog(&con, LOG_DUMP)) dumpMessage(con, MessageTitle(msg), msg);
  return msg;
}

MessageRead readMessage(QuelmarkConnection& con, NetworkIO& io) {
  MessageRead r;
  Socket* s = exchangeSocket(con, io);
  if (!s) {
    r.err = closedError(con);
    return r;
  }
  // The context bounds the whole message: the socket's waits end at its
  // deadline, and at once when it is cancelled (in place of a polling
  // watcher). A message not yet begun can still be answered by an Abort;
  // one begun is read on under io.restOfMessage's context, when given; one
  // cut off leaves the stream out of step, and the session's socket is
  // closed (a lost connection).
  io.bMessageBegun = false;
  io.bReadingRest = false;
  struct ContextScope {
    QuelmarkConnection& con;
    NetworkIO& io;
    explicit ContextScope(QuelmarkConnection& c, NetworkIO& i, Socket& s) : con(c), io(i) {
      if (!io.ctx) return;
      if (auto d = io.ctx->Deadline()) s.SetReadDeadline(*d);
      s.SetContext(io.ctx);
    }
    ~ContextScope() {
      if (!io.ctx) return;
      if (Socket* s2 = exchangeSocket(con, io)) {
        s2->SetContext(nullptr);
        s2->SetReadDeadline(std::nullopt);
      }
    }
  } scope(con, io, *s);
  auto hdr = receiveMessageHeader(con, io);
  r.bEndedInMessage = io.bReadingRest;
  if (!hdr.ok()) {
    r.err = hdr.error();
    // Part of the message (its frame, its header) was consumed: the
    // connection is lost whatever ended the read, and no Abort can travel
    // on it.
    r.bInterrupted = !io.bMessageBegun && io.ctx && io.ctx->Done();
    if (io.bMessageBegun && r.err.Is(qm::ErrBadConnection()) && io.socket == nullptr) closeSocket(con, true);
    return r;
  }
  auto body = receiveMessageBody(con, io, std::move(*hdr));
  r.bEndedInMessage = io.bReadingRest;
  r.err = body.error();
  if (body.has_value()) r.message = std::move(*body);
  return r;
}

qm::Error sendElicitStartResp(QuelmarkConnection& con, std::uint32_t uRequestNumber) {
  const std::uint32_t uLen = 20;
  std::uint8_t len[4];
  putUint32BE(len, 0, uLen);
  std::vector<Bytes> parcels{makeParcel(PCLCONTROLDATASTART, {ByteView(len)}), makeParcel(PCLRECOVERABLEPROTOCOL, {}),
                             makeParcel(PCLCONTROLDATAEND, {ByteView(len)})};
  NetworkIO io;
  io.abyMsgToSend = makeMessage(con, MESSAGE_CLASS_REQUEST, MESSAGE_KIND_ELICITSTARTRESP, NEW_CRYPTO_NONCE,
                                uRequestNumber, parcels);
  putUint32BE(io.abyMsgToSend, MSG_OFS_CONTROL_DATA_LEN, uLen);
  networkDebugLine(con, qm::Sprintf("sendElicitStartResp: uControlDataLength=%v", uLen));
  return sendMessage(con, io);
}

qm::Error sendUCAbort(QuelmarkConnection& con, std::uint32_t uRequestNumber) {
  NetworkIO io;
  io.abyMsgToSend = makeMessage(con, MESSAGE_CLASS_REQUEST, MESSAGE_KIND_ABORT, NEW_CRYPTO_NONCE, uRequestNumber,
                                std::vector<Bytes>{makeParcel(PCLUCABORT, {})});
  return sendMessage(con, io);
}

}  // namespace quelmarksql
