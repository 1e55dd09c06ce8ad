// One exchange of a session: a message sent and its answer received, with
// what the session owes the protocol on the way (the answer's control data,
// the acknowledgement the database asks for, the Abort of an interrupted
// request) and the recovery of a lost line (Reconnect.h). The moving of the
// bytes is below, in NetworkIO.h.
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
#include <functional>
#include <string>

#include "platform/Error.h"
#include "platform/Result.h"
#include "quelmarksql/session/NetworkIO.h"
#include "quelmarksql/wire/WireProtocol.h"

namespace quelmarksql {

class QuelmarkConnection;

struct ExchangeResult {
  Bytes message;
  bool bAbortSent = false;
  // The database answered: the message's answer arrived (whatever it says),
  // or the Abort sent in its place was answered. False when the exchange
  // ended without an answer (a lost line, a time-out, an Abort unanswered).
  bool bAnswered = false;
  // err is the end of a reconnect that the request's own ender (its cancel,
  // request_timeout, a close from another thread) made, and tells it with
  // the lost line: a caller about to tell that interruption takes err as is.
  bool bRequestEnded = false;
  // The Abort sent in the message's answer's place met a request that had
  // already ended: the message is the request's own answer, which tells its
  // true outcome, and the Abort's own answer, read after it, ended nothing;
  // or (with err) the message is the first part of that answer, and the
  // Abort ended only the rest of it: the statements' work stands, what
  // each statement told in the rest is lost.
  bool bAbortFoundNothing = false;
  qm::Error err;
};

// The outcome of the exchange `r` that sent the Start message of request
// uRequest (its number in the message): answered when r.bAnswered, else
// unknown when that Start was written whole (the session's m_uLastStartWritten),
// else not sent.
RequestOutcome requestOutcome(const QuelmarkConnection& con, std::uint32_t uRequest, const ExchangeResult& r);

// Sends io.abyMsgToSend and receives the answer. A context that has already
// ended sends nothing (error 317 or 530).
ExchangeResult sendAndReceive(QuelmarkConnection& con, NetworkIO& io);
// Receives one message (after a send whose error is `errSend`: a failed send
// is not read after, but goes to the recovery like any failure): the
// interrupted header read of an abortable exchange is answered by an Abort,
// the control data is taken off and acted on, and a failure is offered to
// the recovery of a lost line (processReconnect), whose result replaces the
// exchange's.
ExchangeResult receiveMessage(QuelmarkConnection& con, NetworkIO& io, const qm::Error& errSend);
// Takes the control data off a received message and acts on its parcels.
qm::Result<Bytes> processControlData(QuelmarkConnection& con, NetworkIO& io, Bytes message);
// Answers an acknowledgement request (MessageReceived, then Continue with a
// cancel parcel, then one answer that is not kept).
// ctxRequest: the context of the request acknowledged (Exchange's awaitPromptAnswer).
qm::Error sendAck(QuelmarkConnection& con, std::uint32_t uRequestNumber, const qm::ContextPtr& ctxRequest);
// How long an answer the database gives at once is awaited: the session's
// request_timeout, or 30 seconds when it has none.
std::chrono::seconds promptAnswerBound(const QuelmarkConnection& con);
// The cause told when such a wait ended without its answer and the session
// was given up: past `bound`, or (bClosed) at a close of the session from
// another thread.
std::string promptAnswerEndText(const std::string& sAwaited, std::chrono::seconds bound, bool bClosed);
// Awaits an answer the database gives at once (to an Abort or UCAbort, to
// the cancel after an acknowledgement, to a Logoff): `receive` runs with
// io.ctx set to a context that ends after the session's request_timeout, or
// 30 seconds when it has none. An answer that does not come in time would
// later be taken for another request's, so the session is given up: its
// socket is closed and the error is 395, marked as a bad connection, whose
// cause tells that `sAwaited` ("the Abort of request 5") was not answered
// (*pbGivenUp, when given, tells so). ctxRequest (null: none) is the
// context of the request the answer is owed for: a reconnect after a line
// lost during the wait runs under it (io.ctxRequest), so the request's
// cancel, request_timeout and a close from another thread end it, and an
// ender that already came ends it at once (bRequestEnded); a close from
// another thread also ends the wait itself (the session given up, 395, as
// past the bound), also when it came first. The Logoff's wait (no
// ctxRequest) is the close's own.
ExchangeResult awaitPromptAnswer(QuelmarkConnection& con, NetworkIO& io, const std::string& sAwaited,
                                 const qm::ContextPtr& ctxRequest,
                                 const std::function<ExchangeResult(NetworkIO&)>& receive, bool* pbGivenUp = nullptr);
// err, when it gave the session up (a bad connection, the socket closed)
// while the session's transaction was open (bWasInTransaction), followed by
// the word that the transaction ended with the session: the call that gave
// the session up says so, not the next one.
qm::Error withTransactionGivenUp(const QuelmarkConnection& con, bool bWasInTransaction, qm::Error err);
// err of a step of a request whose context ctx has ended (its cancel, its
// request_timeout) told as the interruption (530, 317) caused by err, unless
// err names the interruption already: the call names its ender once (a bulk
// session's logon, or its answer cut part way: such a session is never
// aborted, its manager drops it).
qm::Error withInterruptionTold(const QuelmarkConnection& con, const qm::ContextPtr& ctx, qm::Error err);
// Aborts the current request, whose context is ctxRequest; returns the
// answer and its status check. The answer is awaited for the session's
// request_timeout, or 30 seconds when it has none; past that the session's
// socket is closed and the error (395) marks a bad connection.
ExchangeResult executeAsynchronousAbort(QuelmarkConnection& con, bool bProcessingElicit,
                                        const qm::ContextPtr& ctxRequest);

}  // namespace quelmarksql
