#include "quelmarksql/session/Exchange.h"

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/Format.h"
#include "quelmarksql/base/Log.h"
#include "quelmarksql/errors/ErrorUtil.h"
#include "quelmarksql/errors/Messages.h"
#include "quelmarksql/errors/SQLState.h"
#include "quelmarksql/session/QuelmarkConnection.h"
#include "quelmarksql/session/Reconnect.h"
#include "quelmarksql/wire/ParcelFlavors.h"
#include "quelmarksql/wire/ProtocolNames.h"
#include "quelmarksql/wire/StatusParcels.h"

namespace quelmarksql {

namespace {

void exchangeDebugLine(const QuelmarkConnection& con, const std::string& s) {
  if (hasLog(&con, LOG_DEBUG)) logMsg(LOG_TAG_DRIVER, "DEBUG", s);
}

// What an exchange's answer carries: the request number and kind of the
// message the exchange sent (unknown for a receive without a send).
struct ExpectedAnswer {
  bool bKnown = false;
  std::uint32_t uRequest = 0;
  std::uint8_t uKind = 0;
};

ExpectedAnswer expectedAnswer(const Bytes& abyPlainMsg) {
  ExpectedAnswer x;
  if (abyPlainMsg.size() < MESSAGE_HEADER_SIZE) return x;
  x.bKnown = true;
  x.uRequest = getUint32BE(abyPlainMsg, MSG_OFS_REQUEST_NUMBER);
  x.uKind = abyPlainMsg[MSG_OFS_KIND];
  return x;
}

// More leftovers than an aborted request can leave mean a peer out of step.
constexpr int kMaxLeftovers = 8;

// True for a message that belongs to the last aborted request and not to
// this exchange. When an Abort crosses the answer of a request that had just
// ended, the database sends the request's answer and then the Abort's own;
// the abort's exchange takes the first that arrives, and the other one
// would otherwise be taken as the answer of the next exchange, leaving the
// session one answer behind for good. Leftovers always arrive before the
// answer of a later message (the database answers in order), so skipping
// them here keeps every later answer with its own request.
bool isLeftoverOfAbort(const QuelmarkConnection& con, const ExpectedAnswer& x, const Bytes& message) {
  const std::uint32_t uAborted = con.m_uAbortedRequestNumber;
  if (!x.bKnown || uAborted == 0 || message.size() < MESSAGE_HEADER_SIZE) return false;
  if (getUint32BE(message, MSG_OFS_REQUEST_NUMBER) != uAborted) return false;
  if (x.uRequest != uAborted) return true;
  // A later exchange of the aborted request itself (a Continue): neither the
  // Abort's answer nor the request's late answer to its Start is its own.
  if (x.uKind == MESSAGE_KIND_ABORT) return false;
  const std::uint8_t uKind = message[MSG_OFS_KIND];
  return uKind == MESSAGE_KIND_ABORT || (uKind == MESSAGE_KIND_START && x.uKind != MESSAGE_KIND_START);
}

ExchangeResult abortCurrentRequest(QuelmarkConnection& con, bool bProcessingElicit, const qm::ContextPtr& ctxRequest,
                                   bool& bAnswered, std::uint32_t uRequest = 0, Bytes* pabyArrived = nullptr);

// Whether message is the interrupted exchange's own answer (its kind and
// request) rather than the Abort's.
bool isAnswerOfInterruptedExchange(const ExpectedAnswer& x, const Bytes& message) {
  return x.bKnown && message.size() >= MESSAGE_HEADER_SIZE && message[MSG_OFS_KIND] == x.uKind &&
         getUint32BE(message, MSG_OFS_REQUEST_NUMBER) == x.uRequest;
}

// True when the Abort of an interrupted exchange was answered by that
// exchange's own answer (the same kind and request), and that answer ends
// the request: the database finished the request before the Abort reached
// it. An answer ends the request when it reaches the end of the request
// (nothing is left to fetch) or reports the request's own failure; a failure
// that tells of the cancel itself (SQLSTATE HY008) is the Abort's doing. A
// warning the database carries in an error parcel (the 3514 of the
// application's own ROLLBACK or ABORT, whose SQLSTATE is HY008 too) is the
// statement's own answer: in a failure parcel it ends the request, in an
// error parcel the rest of the answer decides.
bool answerEndsInterruptedRequest(const ExpectedAnswer& x, const Bytes& message) {
  if (!isAnswerOfInterruptedExchange(x, message)) return false;
  for (ByteView cur = ByteView(message).subspan(MESSAGE_HEADER_SIZE); !cur.empty();) {
    auto h = readParcelHeader(cur);
    if (!h) return false;
    switch (h->uCookedFlavor) {
      case PCLENDREQUEST:
        return true;
      case PCLFAILURE:
      case PCLERROR: {
        auto d = retrieveErrorParcelDetails(cur.first(h->uTotalLength));
        if (d.has_value() && errorIsReallyWarning(d->uErrorCode)) {
          if (h->uCookedFlavor == PCLFAILURE) return true;  // a failure parcel is the last of its request
          cur = cur.subspan(h->uTotalLength);
          break;
        }
        return d.has_value() && SQLStateFromCode(d->uErrorCode, d->uErrorInfo) != "HY008";
      }
      default:
        cur = cur.subspan(h->uTotalLength);
    }
  }
  return false;
}

// True when the Abort of an interrupted request was answered by the first
// part of that request's own answer, with more to come: it carries the
// request's rows or a finished statement, and no failure and no end, so
// the request ran to its end and the Abort can end no more than the rest of
// its answer. Its own answer follows.
bool answerIsFirstPartOfInterruptedRequest(const ExpectedAnswer& x, const Bytes& message) {
  if (x.uKind != MESSAGE_KIND_START || !isAnswerOfInterruptedExchange(x, message)) return false;
  bool bWorkShown = false;
  for (ByteView cur = ByteView(message).subspan(MESSAGE_HEADER_SIZE); !cur.empty();) {
    auto h = readParcelHeader(cur);
    if (!h) return false;
    if (h->uCookedFlavor == PCLENDREQUEST || h->uCookedFlavor == PCLFAILURE || h->uCookedFlavor == PCLERROR)
      return false;
    bWorkShown = bWorkShown || h->uCookedFlavor == PCLRECORD || h->uCookedFlavor == PCLENDSTATEMENT;
    cur = cur.subspan(h->uTotalLength);
  }
  return bWorkShown;
}

ExchangeResult receiveOnce(QuelmarkConnection& con, NetworkIO& io, const qm::Error& errSend, const ExpectedAnswer& x);

// The Abort's own answer after the aborted request's own answer crossed it,
// awaited within the Abort's bound: none when it says the Abort ended
// nothing; its failure when it reports one; a bad-connection error (the
// session given up, its socket closed) when it does not come, comes cut or
// is not the Abort's answer. *pabyAnswer gets the answer when one came.
qm::Error awaitOwnAbortAnswer(QuelmarkConnection& con, std::uint32_t uRequest, const qm::ContextPtr& ctxRequest,
                              Bytes* pabyAnswer) {
  ExpectedAnswer xAbort;
  xAbort.bKnown = true;
  xAbort.uRequest = uRequest;
  xAbort.uKind = MESSAGE_KIND_ABORT;
  const std::string sAwaited = qm::Sprintf("the answer to the Abort of request %v after the request's own", uRequest);
  NetworkIO io;
  bool bGivenUp = false;
  ExchangeResult a = awaitPromptAnswer(
      con, io, sAwaited, ctxRequest, [&](NetworkIO& ioOwn) { return receiveOnce(con, ioOwn, {}, xAbort); },
      &bGivenUp);
  if (bGivenUp) return a.err;
  if (a.err.IsNil() &&
      (a.message.size() < MESSAGE_HEADER_SIZE || a.message[MSG_OFS_KIND] != MESSAGE_KIND_ABORT ||
       getUint32BE(a.message, MSG_OFS_REQUEST_NUMBER) != uRequest))
    a.err = makeMalformedParcelError(qm::Sprintf("%v came as %v", sAwaited, MessageTitle(a.message)));
  if (!a.err.IsNil()) {
    // The stream is out of step, or the line is lost: an answer still to
    // come would be taken for a later request's.
    if (a.err.Is(qm::ErrBadConnection())) return a.err;
    closeSocket(con, true);
    return makeBadConnectionError(&con, concatErrors(qm::Error::New(sAwaited + " did not come; the session is given up"),
                                                     "Caused by ", a.err),
                                  E_395);
  }
  exchangeDebugLine(con, qm::Sprintf("The Abort of request %v found it ended: %v", uRequest, MessageTitle(a.message)));
  qm::Error err = processMessageSuccessOrError(con, a.message, false);
  *pabyAnswer = std::move(a.message);
  return err;
}

// The Abort of the request whose exchange `io` its ender interrupted, and
// what the request is then told. pabyArrived: the request's own answer,
// which came whole after the ender (read to its end in the Abort's bound);
// it stands for the first answer after the Abort, as when the two cross.
ExchangeResult abortInterruptedExchange(QuelmarkConnection& con, NetworkIO& io, const ExpectedAnswer& x,
                                        Bytes* pabyArrived) {
  ExchangeResult r;
  bool bAnswered = false;
  // The request whose message was sent is the one aborted: a fetch's
  // Continue may belong to a request older than the session's last.
  ExchangeResult a =
      abortCurrentRequest(con, io.bProcessingElicit, io.ctx, bAnswered, x.bKnown ? x.uRequest : 0, pabyArrived);
  r.message = std::move(a.message);
  r.bAbortSent = true;
  r.bAnswered = bAnswered;
  const bool bWholeAnswer = bAnswered && answerEndsInterruptedRequest(x, r.message);
  if (bWholeAnswer || (bAnswered && answerIsFirstPartOfInterruptedRequest(x, r.message))) {
    // The request ran to its end and its answer crossed the Abort: the
    // whole of it (its statements done, or its own failure), which tells
    // what it did, or its first part, whose rest the Abort ends (its rows
    // are not all delivered). The Abort's own answer follows and is read
    // now, so that the session stays in step and what the Abort did is
    // known.
    if (bWholeAnswer)
      exchangeDebugLine(con,
                        qm::Sprintf("Request %v ended before its Abort: its answer keeps its outcome", x.uRequest));
    Bytes abyOwn;
    qm::Error errOwn = awaitOwnAbortAnswer(con, x.uRequest, io.ctx, &abyOwn);
    if (errOwn.IsNil()) {
      r.bAbortFoundNothing = true;
      if (bWholeAnswer) return r;
      errOwn = qm::Error::New(qm::Sprintf("request %v ran to its end before its Abort; the Abort ended the rest "
                                          "of its answer, and the work of its statements stands",
                                          x.uRequest));
    } else {
      // The Abort ended something after all (its failure: the transaction
      // it rolled back), or its answer never came and the session is
      // given up (its outcome untold): the request's answer no longer
      // tells what is in.
      r.bAnswered = !errOwn.Is(qm::ErrBadConnection());
      if (r.bAnswered) r.message = std::move(abyOwn);
    }
    // The interruption is told, with what the Abort did as its cause.
    r.err = concatErrors(makeInterruptError(&con, io.ctx->Err(), true), "Caused by ", errOwn);
    return r;
  }
  // Otherwise the interrupted request reports the interruption; a failed
  // Abort is told as its cause.
  qm::Error errInt = makeInterruptError(&con, io.ctx->Err(), true);
  if (a.err.IsNil()) r.err = errInt;
  else if (a.bRequestEnded) r.err = a.err;  // a line lost meanwhile: its reconnect told the interruption
  else r.err = concatErrors(errInt, "Caused by ", a.err);
  exchangeDebugLine(con, qm::Sprintf("Request was interrupted errAbort is %v", a.err));
  return r;
}

// The rest of a request's answer that the request's ender (its cancel, its
// request_timeout, a close from another thread) met part way: it is read
// within the bound of the Abort's answer (promptAnswerBound, from that
// moment on), which a close of the session from another thread ends too,
// so that the request then ends as in a wait and the session stays in step.
class AnswerRest {
 public:
  explicit AnswerRest(QuelmarkConnection& con) : m_con(con) {}
  ~AnswerRest() { end(); }
  AnswerRest(const AnswerRest&) = delete;
  AnswerRest& operator=(const AnswerRest&) = delete;
  // The context the rest is read under, made at the first call: the
  // messages read after it (an aborted request's leftovers, then the
  // answer) share its bound.
  qm::ContextPtr ctx() {
    if (!m_ctxBound) {
      m_bound = promptAnswerBound(m_con);
      std::tie(m_ctxBound, m_cancel) = qm::Context::WithTimeout(qm::Context::Background(), m_bound);
      m_work.emplace(m_con, m_ctxBound);
    }
    return m_work ? m_work->ctx() : nullptr;
  }
  // The end of the wait, and why it ended.
  void end() {
    if (!m_work) return;
    m_bExpired = m_ctxBound->Err().Is(qm::ErrDeadlineExceeded());
    m_bClosed = !m_bExpired && m_work->ctx()->Done() && m_work->stopped();
    m_work.reset();
    m_cancel();
  }
  // The session given up (its socket closed) after the rest of the
  // answer did not come within the bound, or at a close from another
  // thread; the interruption first. title: the answer's, when its header
  // came whole.
  qm::Error givenUp(const qm::Error& errEnder, const std::optional<std::string>& title) const {
    if (!m_bExpired && !m_bClosed) return {};
    closeSocket(m_con, true);
    const std::string sRest = title ? qm::Sprintf("the rest of the %v message", *title)
                                    : std::string("the rest of the message header");
    const std::string sText =
        m_bClosed ? qm::Sprintf("%v was not awaited: the session was closed by another thread; the session is given up",
                                sRest)
                  : qm::Sprintf("%v did not arrive within %v seconds of the end of its request; the session is "
                                "given up",
                                sRest, m_bound.count());
    const qm::Error cause = qm::Error::New(sText);
    qm::Error errLost = title ? makeBadConnectionError(&m_con, cause, Rep1(E_394, *title))
                              : makeBadConnectionError(&m_con, cause, E_395);
    return concatErrors(makeInterruptError(&m_con, errEnder, false), "Followed by ", errLost);
  }

 private:
  QuelmarkConnection& m_con;
  std::chrono::seconds m_bound{0};
  qm::ContextPtr m_ctxBound;
  qm::CancelFunc m_cancel;
  std::optional<CloseStoppableWork> m_work;
  bool m_bExpired = false;
  bool m_bClosed = false;
};

// One receive without the recovery: the Abort of an interrupted request,
// or the message with its control data acted on. Leftovers of an aborted
// request are skipped.
ExchangeResult receiveOnce(QuelmarkConnection& con, NetworkIO& io, const qm::Error& errSend,
                           const ExpectedAnswer& x) {
  ExchangeResult r;
  if (!errSend.IsNil()) {
    r.err = errSend;
    return r;
  }
  // A request's answer that its ender meets part way is read to its end
  // (AnswerRest), not cut: a cut would leave the stream out of step and
  // give the session, and its transaction, up.
  std::optional<AnswerRest> rest;
  // The exchange's io outlives this receive (the recovery of a lost line
  // reads on with it): it never keeps the hook.
  struct RestHook {
    NetworkIO& io;
    ~RestHook() { io.restOfMessage = nullptr; }
  } hook{io};
  if (io.bAbortable && io.ctx) {
    rest.emplace(con);
    io.restOfMessage = [&rest] { return rest->ctx(); };
  }
  MessageRead m = readMessage(con, io);
  for (int nSkipped = 0; m.err.IsNil() && !m.bInterrupted && isLeftoverOfAbort(con, x, m.message);) {
    exchangeDebugLine(con, qm::Sprintf("Skipped %v for aborted request %v while awaiting the answer to request %v",
                               MessageTitle(m.message), con.m_uAbortedRequestNumber, x.uRequest));
    if (++nSkipped > kMaxLeftovers) {
      r.err = makeMalformedParcelError(
          qm::Sprintf("more than %v answers of aborted request %v", kMaxLeftovers, con.m_uAbortedRequestNumber));
      return r;
    }
    io.abyReceiveBuffer = std::move(m.message);
    m = readMessage(con, io);
  }
  if (rest) {
    io.restOfMessage = nullptr;
    rest->end();
  }
  if (m.bEndedInMessage && m.err.IsNil() && exchangeSocket(con, io)) {
    // The request's answer came whole after its ender: the request ends as
    // in a wait, its answer standing for the first one after the Abort.
    auto plain = processControlData(con, io, std::move(m.message));
    if (plain.error()) {
      r.bAnswered = true;
      r.err = plain.error();
      if (plain.has_value()) r.message = std::move(*plain);
      return r;
    }
    exchangeDebugLine(con, qm::Sprintf("The ender of request %v came while its answer arrived: %v", x.uRequest,
                                       MessageTitle(*plain)));
    return abortInterruptedExchange(con, io, x, &*plain);
  }
  if (m.bEndedInMessage && rest) {
    std::optional<std::string> title;
    if (m.message.size() >= MESSAGE_HEADER_SIZE) title = MessageTitle(ByteView(m.message).first(MESSAGE_HEADER_SIZE));
    if (qm::Error err = rest->givenUp(io.ctx->Err(), title)) {
      r.err = std::move(err);
      return r;
    }
    // Otherwise (the line lost meanwhile) as any failure of the read.
  }
  if (m.bInterrupted && io.bAbortable && exchangeSocket(con, io)) return abortInterruptedExchange(con, io, x, nullptr);
  if (m.bInterrupted) {
    qm::Error errInt = makeInterruptError(&con, io.ctx->Err(), false);
    r.err = errInt.IsNil() ? m.err : errInt;
    return r;
  }
  if (!m.err.IsNil()) {
    r.err = std::move(m.err);
    r.message = std::move(m.message);
    return r;
  }
  r.bAnswered = true;
  auto plain = processControlData(con, io, std::move(m.message));
  r.err = plain.error();
  if (plain.has_value()) r.message = std::move(*plain);
  return r;
}

}  // namespace

namespace {

ExchangeResult receiveAnswer(QuelmarkConnection& con, NetworkIO& io, const qm::Error& errSend,
                             const ExpectedAnswer& x) {
  const std::uint32_t uLossesBefore = con.m_uConnectionLosses;
  ExchangeResult r = receiveOnce(con, io, errSend, x);
  // Every failure is offered to the recovery of a lost line, unless a nested
  // exchange (acknowledgement, abort) has already handled the loss behind it.
  if (!r.err.IsNil() && con.m_uConnectionLosses == uLossesBefore) {
    const bool bAbortSent = r.bAbortSent;
    const bool bAnswered = r.bAnswered;
    const bool bAbortFoundNothing = r.bAbortFoundNothing;
    r = processReconnect(con, io, r.err, std::move(r.message));
    r.bAbortSent = r.bAbortSent || bAbortSent;
    r.bAnswered = r.bAnswered || bAnswered;
    r.bAbortFoundNothing = r.bAbortFoundNothing || bAbortFoundNothing;
  }
  return r;
}

}  // namespace

RequestOutcome requestOutcome(const QuelmarkConnection& con, std::uint32_t uRequest, const ExchangeResult& r) {
  if (r.bAnswered) return RequestOutcome::Answered;
  return uRequest != 0 && con.m_uLastStartWritten == uRequest ? RequestOutcome::Unknown : RequestOutcome::NotSent;
}

ExchangeResult receiveMessage(QuelmarkConnection& con, NetworkIO& io, const qm::Error& errSend) {
  return receiveAnswer(con, io, errSend, ExpectedAnswer{});
}

ExchangeResult sendAndReceive(QuelmarkConnection& con, NetworkIO& io) {
  if (io.ctx && io.ctx->Done()) {
    exchangeDebugLine(con, qm::Sprintf("Message was interrupted before being sent, context err = %v", io.ctx->Err()));
    ExchangeResult r;
    r.err = makeInterruptError(&con, io.ctx->Err(), false);
    return r;
  }
  const ExpectedAnswer x = expectedAnswer(io.abyMsgToSend);  // before protection replaces it
  qm::Error errSend = sendMessage(con, io);
  const bool bWasReading = con.m_bReadInProgress;
  con.m_bReadInProgress = true;
  ExchangeResult r = receiveAnswer(con, io, errSend, x);
  con.m_bReadInProgress = bWasReading;
  if (!bWasReading) con.m_nRecoverableNetworkState = 2;
  return r;
}

qm::Result<Bytes> processControlData(QuelmarkConnection& con, NetworkIO& io, Bytes message) {
  if (message.size() < MESSAGE_HEADER_SIZE) return message;
  const std::uint32_t uLen = getUint32BE(message, MSG_OFS_CONTROL_DATA_LEN);
  if (uLen == 0) return message;
  if (uLen > message.size() - MESSAGE_HEADER_SIZE)
    return makeMalformedParcelError(
        qm::Sprintf("control-data length %v exceeds the message body of %v bytes", uLen,
                    message.size() - MESSAGE_HEADER_SIZE));
  Bytes control(message.end() - uLen, message.end());
  message.resize(message.size() - uLen);
  std::vector<ByteView> parcels = getParcelHeadersFromCurrent(control);
  const std::uint32_t uRequest = getUint32BE(message, MSG_OFS_REQUEST_NUMBER);
  for (std::size_t i = 0; i < parcels.size(); ++i) {
    auto h = readParcelHeader(parcels[i]);
    if (!h) return qm::Result<Bytes>(std::move(message), h.error());
    ByteView body = parcels[i].subspan(h->uHeaderSize, h->uTotalLength - h->uHeaderSize);
    exchangeDebugLine(con, qm::Sprintf("processControlData: parcel %v of %v %v %v", i + 1, parcels.size(),
                               flavorName(h->uCookedFlavor), h->uCookedFlavor));
    switch (h->uCookedFlavor) {
      case PCLCONTINUECONTEXT:
        if (io.pabyContinueContext) io.pabyContinueContext->assign(body.begin(), body.end());
        break;
      case PCLCONTROLDATASTART:
      case PCLCONTROLDATAEND:
        if (body.size() >= 4 && getUint32BE(body, 0) != uLen && hasLog(&con, LOG_DEBUG))
          logMsg(LOG_TAG_DRIVER, "DEBUG",
                 qm::Sprintf(h->uCookedFlavor == PCLCONTROLDATASTART
                                 ? "processControlData: mismatch nControlDataStartValue=%v nControlDataLength=%v"
                                 : "processControlData: mismatch nControlDataEndValue=%v nControlDataLength=%v",
                             getUint32BE(body, 0), uLen));
        break;
      case PCLREDRIVE: con.m_bSessionShouldUseRedrive = true; break;
      case PCLACKREQUESTED: {
        con.m_nRecoverableNetworkState = 1;
        qm::Error err = sendAck(con, uRequest, io.ctxRequest ? io.ctxRequest : io.ctx);
        if (!err.IsNil()) return qm::Result<Bytes>(std::move(message), err);
        break;
      }
      case PCLREDRIVESUPPORTED: con.m_bSessionSupportsRedrive = true; break;
      case PCLSECURITYPOLICY: {
        qm::Error err = processSecurityPolicyParcel(con, parcels[i]);
        if (!err.IsNil()) return qm::Result<Bytes>(std::move(message), err);
        break;
      }
      case PCLRECOVERABLENPSUPPORTED: con.m_bSessionSupportsRNP = true; break;
      default: break;
    }
  }
  return message;
}

qm::Error sendAck(QuelmarkConnection& con, std::uint32_t uRequestNumber, const qm::ContextPtr& ctxRequest) {
  NetworkIO io1;
  io1.abyMsgToSend = makeMessage(con, MESSAGE_CLASS_RESPONSE, MESSAGE_KIND_MESSAGERECEIVED, NEW_CRYPTO_NONCE,
                                 uRequestNumber, std::vector<Bytes>{});
  qm::Error err = sendMessage(con, io1);
  if (err.IsNil()) {
    NetworkIO io2;
    io2.abyMsgToSend = makeMessage(con, MESSAGE_CLASS_REQUEST, MESSAGE_KIND_CONTINUE, NEW_CRYPTO_NONCE,
                                   uRequestNumber, std::vector<Bytes>{makeParcel(PCLCANCEL, {})});
    err = sendMessage(con, io2);
  }
  NetworkIO io3;
  ExpectedAnswer x;
  x.bKnown = true;
  x.uRequest = uRequestNumber;
  x.uKind = MESSAGE_KIND_CONTINUE;
  // The cancel is answered at once; a database that does not answer it would
  // leave the session one answer behind.
  return awaitPromptAnswer(con, io3, qm::Sprintf("the acknowledgement of request %v", uRequestNumber), ctxRequest,
                           [&](NetworkIO& io) { return receiveAnswer(con, io, err, x); })
      .err;
}

namespace {

// How long a prompt answer (to an Abort, to the cancel after an
// acknowledgement, to a Logoff) is awaited when the session has no
// request_timeout. A database gives such an answer at once, an Abort's as
// soon as it has stopped the request; half a minute leaves room for a busy
// database and a slow line, and still gives back a caller who asked to stop.
constexpr std::chrono::seconds kPromptAnswerCap{30};

}  // namespace

std::string promptAnswerEndText(const std::string& sAwaited, std::chrono::seconds bound, bool bClosed) {
  if (bClosed)
    return qm::Sprintf("%v was not awaited: the session was closed by another thread; the session is given up", sAwaited);
  return qm::Sprintf("%v was not answered within %v seconds; the session is given up", sAwaited, bound.count());
}

std::chrono::seconds promptAnswerBound(const QuelmarkConnection& con) {
  const std::uint32_t uRequestTimeout = con.m_params.M_uRequestTimeout;
  return uRequestTimeout != 0 ? std::chrono::seconds(uRequestTimeout) : kPromptAnswerCap;
}

ExchangeResult awaitPromptAnswer(QuelmarkConnection& con, NetworkIO& io, const std::string& sAwaited,
                                 const qm::ContextPtr& ctxRequest,
                                 const std::function<ExchangeResult(NetworkIO&)>& receive, bool* pbGivenUp) {
  if (pbGivenUp) *pbGivenUp = false;
  const std::chrono::seconds bound = promptAnswerBound(con);
  auto [ctx, cancel] = qm::Context::WithTimeout(qm::Context::Background(), bound);
  // An answer owed for a request is not awaited past a close of the session
  // from another thread, which ends the request's reconnect the same way:
  // the close gives the session up anyway, and would wait for this.
  std::optional<CloseStoppableWork> work;
  if (ctxRequest) work.emplace(con, ctx);
  io.ctx = work ? work->ctx() : ctx;
  io.ctxRequest = ctxRequest;
  ExchangeResult r = receive(io);
  const bool bExpired = ctx->Err().Is(qm::ErrDeadlineExceeded());
  const bool bClosed = !bExpired && work && work->ctx()->Done() && work->stopped();
  work.reset();
  cancel();
  io.ctx = nullptr;
  io.ctxRequest = nullptr;
  if (!r.err.IsNil() && (bExpired || bClosed) && !r.err.Is(qm::ErrBadConnection())) {
    // An answer could still come after the wait ended and would be taken
    // for the answer of a later request: the session is given up.
    closeSocket(con, true);
    r.err = makeBadConnectionError(&con, qm::Error::New(promptAnswerEndText(sAwaited, bound, bClosed)), E_395);
    if (pbGivenUp) *pbGivenUp = true;
  }
  return r;
}

qm::Error withInterruptionTold(const QuelmarkConnection& con, const qm::ContextPtr& ctx, qm::Error err) {
  if (!err || !ctx || !ctx->Done()) return err;
  const std::int64_t nCode = GetErrorCode(err);
  if (nCode == 530 || nCode == 531 || nCode == 317) return err;
  return concatErrors(makeInterruptError(&con, ctx->Err(), false), "Caused by ", err);
}

qm::Error withTransactionGivenUp(const QuelmarkConnection& con, bool bWasInTransaction, qm::Error err) {
  static constexpr std::string_view kEnded =
      "the session's open transaction ended with the session: none of its uncommitted work is in the database";
  if (!bWasInTransaction || con.m_socket || !err.Is(qm::ErrBadConnection())) return err;
  // Told once: a reconnect ended during a fetch has said it already.
  if (err.Text().find(kEnded) != std::string::npos) return err;
  return concatErrors(err, "Followed by ", qm::Error::New(std::string(kEnded)));
}

namespace {

// The Abort of request uRequest (0: the session's current request);
// bAnswered tells that an answer came (whatever it says), as opposed to a
// failed exchange.
ExchangeResult abortCurrentRequest(QuelmarkConnection& con, bool bProcessingElicit, const qm::ContextPtr& ctxRequest,
                                   bool& bAnswered, std::uint32_t uRequestAborted, Bytes* pabyArrived) {
  bAnswered = false;
  const std::uint32_t uRequest = uRequestAborted != 0 ? uRequestAborted : con.m_uCurrentRequestNumber.load();
  NetworkIO io;
  io.abyMsgToSend = makeMessage(con, MESSAGE_CLASS_REQUEST, MESSAGE_KIND_ABORT, NEW_CRYPTO_NONCE, uRequest,
                                std::vector<Bytes>{makeParcel(bProcessingElicit ? PCLUCABORT : PCLABORT, {})});
  // The Abort's own wait is bounded apart from the interrupted request's
  // context, which has mostly ended already; a reconnect after a line lost
  // meanwhile is still the request's.
  bool bGivenUp = false;
  ExchangeResult r = awaitPromptAnswer(
      con, io, qm::Sprintf("the Abort of request %v", uRequest), ctxRequest,
      [&](NetworkIO& ioAbort) {
        if (!pabyArrived) return sendAndReceive(con, ioAbort);
        // The request's own answer, which came whole after the Abort was
        // due, is the first answer after it.
        if (qm::Error errSend = sendMessage(con, ioAbort)) return receiveMessage(con, ioAbort, errSend);
        ExchangeResult arrived;
        arrived.message = std::move(*pabyArrived);
        return arrived;
      },
      &bGivenUp);
  // Whatever came first answers the Abort: its own answer, or the request's
  // when the two crossed. The other one, if the database sends it, arrives
  // later and is skipped as a leftover.
  con.m_uAbortedRequestNumber = uRequest;
  if (bGivenUp) return r;
  if (r.message.size() >= MESSAGE_HEADER_SIZE && r.message[MSG_OFS_KIND] != MESSAGE_KIND_ABORT)
    exchangeDebugLine(con, qm::Sprintf("The Abort of request %v was answered by %v", uRequest, MessageTitle(r.message)));
  if (!r.err.IsNil()) return r;
  bAnswered = true;
  r.err = processMessageSuccessOrError(con, r.message, false);
  return r;
}

}  // namespace

ExchangeResult executeAsynchronousAbort(QuelmarkConnection& con, bool bProcessingElicit,
                                        const qm::ContextPtr& ctxRequest) {
  bool bAnswered = false;
  return abortCurrentRequest(con, bProcessingElicit, ctxRequest, bAnswered);
}

}  // namespace quelmarksql
