#include "quelmarksql/session/Reconnect.h"

#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "platform/dbi/Driver.h"
#include "quelmarksql/session/ConnectThread.h"
#include "quelmarksql/errors/ErrorUtil.h"
#include "quelmarksql/base/Log.h"
#include "quelmarksql/session/LogonController.h"
#include "quelmarksql/errors/Messages.h"
#include "quelmarksql/wire/ProtocolNames.h"
#include "quelmarksql/session/QuelmarkConnection.h"
#include "quelmarksql/wire/StatusParcels.h"
#include "quelmarksql/wire/ParcelFlavors.h"

namespace quelmarksql {

namespace {

constexpr std::uint16_t FEATURE_RECOVERY = 7;

void reconnectDebugLine(const QuelmarkConnection& con, const std::string& s) {
  if (hasLog(&con, LOG_DEBUG)) logMsg(LOG_TAG_DRIVER, "DEBUG", s);
}

void reconnectTimingLine(const QuelmarkConnection& con, const std::string& s) {
  if (hasLog(&con, LOG_TIMING)) logMsg(LOG_TAG_DRIVER, "TIMING", s);
}

std::mutex g_mutexSleep;
ReconnectSleep& g_sleep = *new ReconnectSleep;  // never destroyed (read by reconnects running at exit)

// The wait between attempts ends early when the reconnect ends (true then).
bool sleepBetweenAttempts(const QuelmarkConnection& con, std::chrono::seconds wait, const qm::ContextPtr& ctx) {
  ReconnectSleep f;
  {
    std::lock_guard<std::mutex> l(g_mutexSleep);
    f = g_sleep;
  }
  if (f) {
    f(con, wait);
    return ctx->Done();
  }
  reconnectTimingLine(con, qm::Sprintf("Sleeping for %v s between reconnect attempts", wait.count()));
  const bool bEnded = ctx->WaitFor(wait);
  reconnectTimingLine(con, qm::Sprintf("Finished sleeping between reconnect attempts, ended=%v", bEnded));
  return bEnded;
}

// The session's socket is closed only for an exchange on the session's own
// socket (a candidate socket of a connection attempt belongs to its attempt).
void closeSessionSocket(QuelmarkConnection& con, const NetworkIO& io, bool bAbortive) {
  if (io.socket == nullptr || io.socket == con.m_socket.get()) closeSocket(con, bAbortive);
}

// How the loop of attempts ended.
enum class LoopEnd {
  Received,  // a session-status message came (in `status`)
  Failed,    // no attempt succeeded, or a logon was refused
  Ended,     // the reconnect's context ended: the request's cancel or
             // deadline, or a close from another thread
};

// A failed step of an attempt is retried when the line was lost or the
// attempt's own bound passed (a peer that took the line and kept silent);
// a refusal will be refused again.
bool worthAnotherAttempt(const qm::Error& err, const qm::ContextPtr& ctxAttempt) {
  return err.Is(qm::ErrBadConnection()) || ctxAttempt->Done();
}

// The loop of attempts, each bounded by logon_timeout, or when that is 0 as
// any answer the database owes at once (promptAnswerBound), all of them
// within ctx: the interrupted request's own context, which its cancel, its
// request_timeout and a close from another thread end.
LoopEnd runReconnectLoop(QuelmarkConnection& con, const qm::ContextPtr& ctx, Bytes& status) {
  const ConParams& p = con.m_params;
  const std::uint32_t uAttempts = reconnectAttempts(p.M_uReconnectCount);
  const std::chrono::seconds wait = reconnectWait(p.M_uReconnectInterval);
  const std::chrono::seconds bound =
      p.M_uLogonTimeout != 0 ? std::chrono::seconds(p.M_uLogonTimeout) : promptAnswerBound(con);
  for (std::uint32_t uAttempt = 1; uAttempt <= uAttempts; ++uAttempt) {
    const bool bLast = uAttempt == uAttempts;
    closeSocket(con, true);
    if (ctx->Done()) return LoopEnd::Ended;
    ++con.m_nReconnectAttempts;
    if (uAttempt > 1) {
      reconnectTimingLine(con, qm::Sprintf("Reconnect attempt %v of %v waiting %v seconds for connection %v", uAttempt,
                                  uAttempts, wait.count(), con.String()));
      if (sleepBetweenAttempts(con, wait, ctx)) return LoopEnd::Ended;
    }
    reconnectTimingLine(con, qm::Sprintf("Reconnect attempt %v of %v for connection %v", uAttempt, uAttempts, con.String()));
    const qm::ScopedTimeout attempt(ctx, bound);
    const qm::ContextPtr& ctxAttempt = attempt.ctx();
    const Reconnect rec{con.m_uCryptoNonce.load(), con.m_uCurrentRequestNumber.load()};
    qm::Error err = connectToHost(con, ctxAttempt, rec);
    if (!err.IsNil()) {
      reconnectDebugLine(con, qm::Sprintf("Reconnect attempt %v of %v failed to connect: %v", uAttempt, uAttempts, err));
      if (ctx->Done()) return LoopEnd::Ended;
      if (bLast) return LoopEnd::Failed;
      continue;
    }
    err = logonController(con, nullptr, ctxAttempt, rec);
    if (!err.IsNil()) {
      reconnectDebugLine(con, qm::Sprintf("Reconnect attempt %v of %v failed to log on: %v", uAttempt, uAttempts, err));
      closeSocket(con, false);
      if (ctx->Done()) return LoopEnd::Ended;
      if (bLast || !worthAnotherAttempt(err, ctxAttempt)) return LoopEnd::Failed;
      continue;
    }
    // The session-status message follows the Reconnect answer; on a TLS
    // socket it shares the answer's WebSocket frame.
    NetworkIO ioStatus;
    ioStatus.bSkipFrame = true;
    ioStatus.ctx = ctxAttempt;
    ExchangeResult r = receiveMessage(con, ioStatus, {});
    if (!r.err.IsNil()) {
      reconnectDebugLine(con, qm::Sprintf("Reconnect attempt %v of %v failed to receive the session status: %v", uAttempt,
                                 uAttempts, r.err));
      closeSocket(con, false);
      if (ctx->Done()) return LoopEnd::Ended;
      if (bLast || !worthAnotherAttempt(r.err, ctxAttempt)) return LoopEnd::Failed;
      continue;
    }
    status = std::move(r.message);
    return LoopEnd::Received;
  }
  return LoopEnd::Failed;
}

// A multi-statement continuation: a Start whose first parcel is PCLMULTITSR
// with a sequence number above 1.
bool isMultiTSRContinuation(ByteView kept) {
  if (kept.size() < MESSAGE_HEADER_SIZE || kept[MSG_OFS_KIND] != MESSAGE_KIND_START) return false;
  auto parcels = getParcelHeadersFromCurrent(kept.subspan(MESSAGE_HEADER_SIZE));
  if (parcels.empty()) return false;
  auto h = readParcelHeader(parcels[0]);
  if (!h || h->uCookedFlavor != PCLMULTITSR) return false;
  auto body = parcelBody(parcels[0]);
  return body && body->size() >= 2 && getUint16BE(*body, 0) > 1;
}

std::string formatKnown(const std::map<std::uint32_t, std::uint8_t>& m) {
  std::string s = "map[";
  bool bFirst = true;
  for (const auto& [n, st] : m) {
    if (!bFirst) s += " ";
    bFirst = false;
    s += qm::Sprintf("%v:%v", n, st);
  }
  return s + "]";
}

}  // namespace

std::uint32_t reconnectAttempts(std::uint32_t uReconnectCount) { return uReconnectCount == 0 ? 11 : uReconnectCount; }

std::chrono::seconds reconnectWait(std::uint32_t uReconnectInterval) {
  return std::chrono::seconds(uReconnectInterval == 0 ? 30 : uReconnectInterval);
}

void stopReconnecting(QuelmarkConnection& con) {
  qm::CancelFunc cancel;
  std::vector<std::shared_ptr<QuelmarkConnection>> aBulk;
  {
    std::lock_guard<std::mutex> l(con.m_mutexReconnectStop);
    con.m_bReconnectStopped = true;
    cancel = con.m_cancelReconnect;
    for (const std::weak_ptr<QuelmarkConnection>& w : con.m_aBulkSessions)
      if (std::shared_ptr<QuelmarkConnection> s = w.lock()) aBulk.push_back(std::move(s));
    con.m_aBulkSessions.clear();
  }
  if (cancel) cancel();
  for (const std::shared_ptr<QuelmarkConnection>& s : aBulk) stopReconnecting(*s);
}

void stopReconnectingWith(QuelmarkConnection& owner, const std::shared_ptr<QuelmarkConnection>& session) {
  if (!session) return;
  {
    std::lock_guard<std::mutex> l(owner.m_mutexReconnectStop);
    if (!owner.m_bReconnectStopped) {
      std::erase_if(owner.m_aBulkSessions, [](const std::weak_ptr<QuelmarkConnection>& w) { return w.expired(); });
      owner.m_aBulkSessions.push_back(session);
      return;
    }
  }
  stopReconnecting(*session);  // the close came first
}

CloseStoppableWork::CloseStoppableWork(QuelmarkConnection& con, const qm::ContextPtr& ctx)
    : m_con(con), m_bHandedOver(qm::dbi::RunsHandedOverWork()) {
  std::tie(m_ctx, m_cancel) = qm::Context::WithCancel(ctx ? ctx : qm::Context::Background());
  if (m_bHandedOver) return;
  bool bStopped = false;
  {
    std::lock_guard<std::mutex> l(con.m_mutexReconnectStop);
    bStopped = con.m_bReconnectStopped;
    if (!bStopped) {
      // The close ends this work and the work it is nested in.
      m_cancelOuter = con.m_cancelReconnect;
      con.m_cancelReconnect = [cancel = m_cancel, outer = m_cancelOuter] {
        cancel();
        if (outer) outer();
      };
    }
  }
  if (bStopped) m_cancel();
}

CloseStoppableWork::~CloseStoppableWork() {
  if (!m_bHandedOver) {
    std::lock_guard<std::mutex> l(m_con.m_mutexReconnectStop);
    m_con.m_cancelReconnect = std::move(m_cancelOuter);
  }
  m_cancel();  // what the context holds goes with the work
}

bool CloseStoppableWork::stopped() const {
  if (m_bHandedOver) return false;
  std::lock_guard<std::mutex> l(m_con.m_mutexReconnectStop);
  return m_con.m_bReconnectStopped;
}

ReconnectSleep setReconnectSleep(ReconnectSleep f) {
  std::lock_guard<std::mutex> l(g_mutexSleep);
  std::swap(g_sleep, f);
  return f;
}

qm::Result<SessionStatusResponse> processSessionStatusResponseParcel(const QuelmarkConnection* con, ByteView body) {
  SessionStatusResponse r;
  std::size_t uPos = 0;
  while (uPos < body.size()) {
    if (body.size() - uPos < 4)
      return makeMalformedParcelError(qm::Sprintf("session status feature header cut off at byte %v", uPos));
    const std::uint16_t uId = getUint16BE(body, uPos);
    const std::uint16_t uLen = getUint16BE(body, uPos + 2);
    if (con) reconnectDebugLine(*con, qm::Sprintf("processSessionStatusResponseParcel: self-defining feature %v has length %v",
                                         uId, uLen));
    if (uLen < 4 || uLen > body.size() - uPos)
      return makeMalformedParcelError(
          qm::Sprintf("session status feature %v has length %v with %v bytes left", uId, uLen, body.size() - uPos));
    if (uId == FEATURE_RECOVERY) {
      ByteView f = body.subspan(uPos, uLen);
      if (f.size() < 7)
        return makeMalformedParcelError(qm::Sprintf("session status feature 7 of %v bytes is too short", f.size()));
      const std::size_t uListLen = getUint16BE(f, 5);
      if (uListLen > f.size() - 7)
        return makeMalformedParcelError(qm::Sprintf(
            "session status entry list of %v bytes runs past its feature of %v bytes", uListLen, f.size()));
      r.byRedriveOrNewRequestOK = f[4];
      for (std::size_t i = 7; uListLen - (i - 7) >= 5; i += 5) r.mapKnownRequests[getUint32BE(f, i)] = f[i + 4];
    }
    uPos += uLen;
  }
  return r;
}

ReconnectStatus readReconnectStatus(const QuelmarkConnection& con, ByteView status) {
  ReconnectStatus rs;
  if (status.size() < MESSAGE_HEADER_SIZE) return rs;
  auto parcels = getParcelHeadersFromCurrent(status.subspan(MESSAGE_HEADER_SIZE));
  for (std::size_t i = 0; i < parcels.size(); ++i) {
    auto h = readParcelHeader(parcels[i]);
    if (!h) {
      rs.errStatus = h.error();
      return rs;
    }
    reconnectDebugLine(con, qm::Sprintf("Parcel %v of %v %v %v", i + 1, parcels.size(), flavorName(h->uCookedFlavor),
                               h->uCookedFlavor));
    switch (h->uCookedFlavor) {
      case PCLFAILURE:
      case PCLERROR:
        rs.errDatabase = makeChainedDatabaseError(&con, {}, *currentParcel(parcels[i]));
        break;
      case PCLENDREQUEST: break;
      case PCLSESSIONSTATUSRESP: {
        auto d = processSessionStatusResponseParcel(&con, *parcelBody(parcels[i]));
        if (!d) {
          rs.errStatus = d.error();
          return rs;
        }
        rs.status = std::move(*d);
        break;
      }
      default:
        rs.uUnexpectedFlavor = h->uCookedFlavor;
        return rs;
    }
  }
  return rs;
}

KeptMessage readKeptMessage(ByteView kept) {
  KeptMessage k;
  if (kept.size() < MESSAGE_HEADER_SIZE) return k;
  k.bKept = true;
  k.byKind = kept[MSG_OFS_KIND];
  k.uRequest = getUint32BE(kept, MSG_OFS_REQUEST_NUMBER);
  k.bMultiTSRContinuation = isMultiTSRContinuation(kept);
  k.sTitle = MessageTitle(kept);
  return k;
}

namespace {

// Reconnecting is allowed by the recoverable network protocol (with redrive
// 2 or more) or by a reconnect count or interval.
bool reconnectAllowed(const QuelmarkConnection& con) {
  const ConParams& p = con.m_params;
  return (con.m_bSessionSupportsRNP && p.M_uRedrive >= 2) || p.M_uReconnectCount != 0 || p.M_uReconnectInterval != 0;
}

// The reconnect loop under the in-progress mark that stops a nested
// reconnect, within the interrupted exchange's context (none: one that
// never ends by itself), which stopReconnecting also ends.
LoopEnd reconnectSession(QuelmarkConnection& con, const qm::ContextPtr& ctxExchange, Bytes& status) {
  const CloseStoppableWork work(con, ctxExchange);
  if (work.stopped()) return LoopEnd::Ended;
  con.m_bReconnectInProgress = true;
  const LoopEnd end = runReconnectLoop(con, work.ctx(), status);
  con.m_bReconnectInProgress = false;
  return end;
}

// The error of a reconnect that its context ended: the request's
// interruption (530 for a cancel, 317 past its request_timeout, 531 when the
// line was lost under the Abort that request_timeout sent), or for a close
// from another thread 503; the lost line as its cause. The session is gone:
// a bad connection.
qm::Error reconnectEndedError(QuelmarkConnection& con, const qm::ContextPtr& ctxExchange, const qm::Error& errLine,
                              bool bAbortSent) {
  const qm::Error errRequest = ctxExchange ? ctxExchange->Err() : qm::Error();
  if (errRequest.IsNil()) {
    const qm::Error errClosed = qm::Error::New("the session was closed by another thread while it was reconnecting");
    return withTransactionGivenUp(con, con.m_reconnectedTx.bOpenBefore,
                                  makeBadConnectionError(&con, concatErrors(errClosed, "Caused by ", errLine), E_503));
  }
  return withTransactionGivenUp(con, con.m_reconnectedTx.bOpenBefore,
                                concatErrors(makeInterruptError(&con, errRequest, bAbortSent), "Caused by ",
                                             makeBadConnectionError(&con, errLine, E_301)));
}

// Marks the session as reading for the time of the reconnect and the
// recovery, so that their exchanges never replace the kept message.
class ReadInProgressMark {
 public:
  explicit ReadInProgressMark(QuelmarkConnection& con) : m_con(con), m_bWasReading(con.m_bReadInProgress) {
    con.m_bReadInProgress = true;
  }
  ~ReadInProgressMark() { m_con.m_bReadInProgress = m_bWasReading; }
  ReadInProgressMark(const ReadInProgressMark&) = delete;
  ReadInProgressMark& operator=(const ReadInProgressMark&) = delete;

 private:
  QuelmarkConnection& m_con;
  bool m_bWasReading;
};

// The reconnect notice tells how the line was lost without standing for it:
// the session is usable again, so it is no bad connection.
qm::Error reconnectNotice(QuelmarkConnection& con, const qm::Error& errTrigger, const qm::Error& errDatabase) {
  const qm::Error errLost = qm::Error::New(errTrigger.Text());
  return errDatabase.IsNil() ? makeDriverError(&con, errLost, E_393) : concatErrors(errDatabase, "Caused by ", errLost);
}

// How the interrupted exchange is recovered, decided from the kept message,
// what the database knows and how far the exchange had come.
enum class Recovery {
  FetchExecutedAnswer,  // condition 1: a known Start whose answer the database kept
  RestartElicit,        // condition 2: a known Elicit exchange
  ResendKeptMessage,    // condition 3: an unknown Start, or a Continue, lost before it ran
  KeepStatusMessage,    // condition 4: the answer arrived; only its acknowledgement was lost
  NotPossible,
};

Recovery chooseRecovery(std::uint8_t byKind, bool bKnown, std::uint8_t byFlag, std::int32_t nState, bool bMultiTSR) {
  if (byKind == MESSAGE_KIND_START && bKnown && byFlag == 1) return Recovery::FetchExecutedAnswer;
  if (byKind == MESSAGE_KIND_ELICIT && bKnown && byFlag == 1) return Recovery::RestartElicit;
  // A Start the database already knows ran there: sending it again would run
  // it twice, so only an unknown Start (or a Continue) is resent.
  if (nState == 0 && ((byKind == MESSAGE_KIND_START && !bKnown) || byKind == MESSAGE_KIND_CONTINUE) && !bMultiTSR)
    return Recovery::ResendKeptMessage;
  if (nState == 1 && !bKnown && byFlag == 1) return Recovery::KeepStatusMessage;
  return Recovery::NotPossible;
}

// The database executed the request and kept its answer: fetch it.
ExchangeResult fetchExecutedAnswer(QuelmarkConnection& con, NetworkIO& io, std::uint32_t uRequest,
                                   const qm::Error& errReconnect) {
  qm::Error errSend = sendElicitStartResp(con, uRequest);
  ExchangeResult r = receiveMessage(con, io, errSend);
  if (!r.err.IsNil()) r.err = concatErrors(r.err, "Caused by ", errReconnect);
  return r;
}

// The elicit exchange is asked for again; when the database elicits once
// more, the exchange cannot be resumed where it stopped and is ended.
ExchangeResult restartElicit(QuelmarkConnection& con, NetworkIO& io, std::uint32_t uRequest,
                             const std::string& sKeptTitle, const qm::Error& errReconnect) {
  ExchangeResult out;
  qm::Error errSend = sendElicitStartResp(con, uRequest);
  ExchangeResult r = receiveMessage(con, io, errSend);
  out.message = std::move(r.message);
  out.bAnswered = r.bAnswered;
  if (!r.err.IsNil()) {
    out.err = concatErrors(r.err, "Caused by ", errReconnect);
    return out;
  }
  if (out.message.size() >= MESSAGE_HEADER_SIZE && out.message[MSG_OFS_KIND] == MESSAGE_KIND_ELICIT) {
    errSend = sendUCAbort(con, uRequest);
    // Bounded like any Abort's answer: a database that never answers it
    // leaves the session out of step, and it is given up.
    NetworkIO ioAbort;
    ExchangeResult a = awaitPromptAnswer(con, ioAbort, qm::Sprintf("the Abort of request %v", uRequest),
                                         io.ctxRequest ? io.ctxRequest : io.ctx,
                                         [&](NetworkIO& io2) { return receiveMessage(con, io2, errSend); });
    out.err = a.err.IsNil() ? makeDriverError(&con, errReconnect, Rep1(E_392, sKeptTitle))
                            : concatErrors(a.err, "Caused by ", errReconnect);
  }
  return out;
}

// The kept message goes out again with a new nonce; its answer is received
// by the failed exchange itself.
ExchangeResult resendKeptMessage(QuelmarkConnection& con, NetworkIO& io, const qm::Error& errReconnect) {
  putUint64BE(con.m_abyLastSentMsg, MSG_OFS_NONCE, resolveCryptoNonce(con.m_uCryptoNonce, NEW_CRYPTO_NONCE));
  NetworkIO ioResend = io;
  ioResend.abyMsgToSend = con.m_abyLastSentMsg;
  qm::Error errSend = sendMessage(con, ioResend);
  ExchangeResult r = receiveMessage(con, io, errSend);
  if (!r.err.IsNil()) r.err = concatErrors(r.err, "Caused by ", errReconnect);
  return r;
}

// After the reconnect: the interrupted exchange recovered as far as the
// session-status message allows, or the reconnect notice.
ExchangeResult recoverInterruptedExchange(QuelmarkConnection& con, NetworkIO& io, std::int32_t nState, Bytes status,
                                          const ReconnectStatus& st, const qm::Error& errReconnect) {
  ExchangeResult out;
  // The session's transaction as the status message finds it (its header
  // carries the in-transaction bit, as every answer's does).
  con.m_reconnectedTx.bOpenAfter = status.size() > MSG_OFS_BYTE5 && (status[MSG_OFS_BYTE5] & 1) != 0;
  const KeptMessage kept = readKeptMessage(con.m_abyLastSentMsg);
  if (!st.errStatus.IsNil()) {
    // A status that cannot be read tells nothing about the request: it is
    // neither resent nor fetched.
    reconnectDebugLine(con, qm::Sprintf("processReconnect: session status not readable: %v", st.errStatus));
    out.message = std::move(status);
    out.err = kept.bKept ? makeDriverError(&con, errReconnect, Rep1(E_392, kept.sTitle)) : errReconnect;
    return out;
  }
  const bool bAttempt = st.status.has_value() && kept.bKept;
  const std::uint8_t byFlag = st.status ? st.status->byRedriveOrNewRequestOK : 0;
  reconnectDebugLine(con, qm::Sprintf("processReconnect: byRedriveOrNewRequestOK=%v mapKnownRequests=%v bAttemptRecoverableNP=%v",
                             byFlag, st.status ? formatKnown(st.status->mapKnownRequests) : std::string("map[]"),
                             bAttempt));
  if (!bAttempt) {
    out.message = std::move(status);
    out.err = errReconnect;
    return out;
  }

  const std::uint8_t byKind = kept.byKind;
  const std::uint32_t uRequest = kept.uRequest;
  const bool bKnown = st.status->mapKnownRequests.count(uRequest) != 0;
  const bool bMultiTSR = byFlag == 0 && kept.bMultiTSRContinuation;
  const std::string& sKeptTitle = kept.sTitle;
  reconnectDebugLine(con, qm::Sprintf("processReconnect: uLastSentRequestNumber=%v byLastSentMsgKind=%v (%v) "
                             "m_nRecoverableNetworkState=%v bIsKnownRequest=%v bMultiTSRContinuation=%v",
                             uRequest, byKind, sKeptTitle, nState, bKnown, bMultiTSR));

  const Recovery recovery = chooseRecovery(byKind, bKnown, byFlag, nState, bMultiTSR);
  con.m_reconnectedTx.bRequestRan = recovery == Recovery::FetchExecutedAnswer || recovery == Recovery::KeepStatusMessage;
  con.m_reconnectedTx.bRequestResent = recovery == Recovery::ResendKeptMessage;
  switch (recovery) {
    case Recovery::FetchExecutedAnswer:
      reconnectDebugLine(con, "processReconnect: condition 1");
      return fetchExecutedAnswer(con, io, uRequest, errReconnect);
    case Recovery::RestartElicit:
      reconnectDebugLine(con, "processReconnect: condition 2");
      return restartElicit(con, io, uRequest, sKeptTitle, errReconnect);
    case Recovery::ResendKeptMessage:
      reconnectDebugLine(con, "processReconnect: condition 3");
      return resendKeptMessage(con, io, errReconnect);
    case Recovery::KeepStatusMessage:
      reconnectDebugLine(con, "processReconnect: condition 4");
      out.message = std::move(status);
      out.bAnswered = true;  // the answer had arrived; only its acknowledgement was lost
      return out;
    case Recovery::NotPossible:
      break;
  }
  out.message = std::move(status);
  out.err = makeDriverError(&con, errReconnect, Rep1(E_392, sKeptTitle));
  return out;
}

}  // namespace

ExchangeResult processReconnect(QuelmarkConnection& con, NetworkIO& io, const qm::Error& errTrigger, Bytes message) {
  ExchangeResult out;
  if (!socketErrorEOF(errTrigger)) {
    out.message = std::move(message);
    out.err = errTrigger;
    return out;
  }
  ++con.m_uConnectionLosses;
  // The lost line is the cause, but only as text: a line that ended at the
  // peer's end of stream is no end of data to whoever reads the error (a row
  // loop would take it for the normal end of a result).
  const qm::Error errLine = qm::Error::New(errTrigger.Text());
  const bool bAllowed = reconnectAllowed(con);
  if (!con.m_bLoggedOn || !bAllowed || con.m_bSuppressReconnect || con.m_bReconnectInProgress) {
    reconnectDebugLine(con, qm::Sprintf("processReconnect: no reconnect m_bLoggedOn=%v bAllowed=%v m_bSuppressReconnect=%v "
                               "m_bReconnectInProgress=%v",
                               con.m_bLoggedOn, bAllowed, con.m_bSuppressReconnect, con.m_bReconnectInProgress));
    closeSessionSocket(con, io, false);
    out.err = makeBadConnectionError(&con, errLine, E_301);
    return out;
  }

  // How far the interrupted exchange had come, and whether the session's
  // transaction was open, before the logon's own exchanges run.
  const std::int32_t nState = con.m_nRecoverableNetworkState;
  con.m_reconnectedTx = {con.m_uConnectionLosses, con.m_bInTransaction, false, false, false};
  const ReadInProgressMark reading(con);
  Bytes status;
  // An answer awaited on behalf of a request is recovered as part of that
  // request. Its ender may have come before the line was lost (the cancel
  // that sent the Abort): the reconnect then ends at once, as it would had
  // the ender come during it.
  const qm::ContextPtr& ctxReconnect = io.ctxRequest ? io.ctxRequest : io.ctx;
  const LoopEnd end = reconnectSession(con, ctxReconnect, status);
  if (end != LoopEnd::Received) {
    closeSocket(con, false);
    if (end == LoopEnd::Ended) {
      out.err = reconnectEndedError(con, ctxReconnect, errLine, io.uKindSent == MESSAGE_KIND_ABORT);
      out.bRequestEnded = true;
    } else {
      out.err = makeBadConnectionError(&con, errLine, E_503);
    }
    return out;
  }

  const ReconnectStatus st = readReconnectStatus(con, status);
  if (st.uUnexpectedFlavor) {
    closeSocket(con, false);
    const std::string sTitle = MessageTitle(status);
    out.message = std::move(status);
    out.err = makeBadConnectionError(&con, errLine, Rep3(E_300, sTitle, flavorName(*st.uUnexpectedFlavor), *st.uUnexpectedFlavor));
    return out;
  }
  const qm::Error errReconnect = reconnectNotice(con, errTrigger, st.errDatabase);
  reconnectDebugLine(con, qm::Sprintf("processReconnect: errReconnect=%v", errReconnect));
  return recoverInterruptedExchange(con, io, nState, std::move(status), st, errReconnect);
}

}  // namespace quelmarksql
