/*
 * Answers the server when, in the middle of a request, it asks for a deferred large object or a
 * client file. Each handler parses the asking parcel, checks that the request can supply what is
 * asked, and sends the bytes chunk by chunk, waiting for the answer to one before sending the
 * next. The answer to the last chunk is handed back so that the request can go on from it. A file
 * problem still completes the exchange with an empty last chunk, while an ended context or a chunk
 * the server did not take aborts the request. Aborts are reported through the target's pbAbortSent
 * as well as by the returned error.
 */
#include "quelmarksql/request/ElicitData.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/Format.h"
#include "quelmarksql/base/FileOpen.h"
#include "quelmarksql/errors/ErrorUtil.h"
#include "quelmarksql/base/Log.h"
#include "quelmarksql/errors/Messages.h"
#include "quelmarksql/session/Exchange.h"
#include "quelmarksql/session/NetworkIO.h"
#include "quelmarksql/wire/ProtocolNames.h"
#include "quelmarksql/session/QuelmarkConnection.h"
#include "quelmarksql/request/QuelmarkRows.h"
#include "quelmarksql/codec/ResultMetadata.h"
#include "quelmarksql/wire/StatusParcels.h"

namespace quelmarksql {

namespace {

// Goes out with the first chunk of a deferred object only; file chunks have no prefix.
constexpr std::uint8_t ZERO_PREFIX[ELICIT_DATA_PREFIX_SIZE] = {};

std::uint16_t firstCookedFlavor(ByteView message) {
  // The flavor is the first two bytes after the header; a message too short to hold them gives 0.
  if (message.size() < MESSAGE_HEADER_SIZE + 2) return 0;
  // The mask drops the top bit, so 0x8096 and 0x0096 both read as 150.
  return static_cast<std::uint16_t>(getUint16BE(message, MESSAGE_HEADER_SIZE) & 0x7FFF);
}

qm::Error errnoError(int e) { return qm::Error::New(std::strerror(e)); }

// Closes a descriptor on every way out.
struct FdGuard {
  // -1 means that nothing is held yet, and the destructor then closes nothing.
  int fd = -1;
  ~FdGuard() {
    if (fd >= 0) ::close(fd);
  }
};

// The request is given up: an unconditional abort (its answer is not used)
// and the interrupt error for the context's error.
ElicitOutcome abortForContext(const ElicitTarget& t, const qm::ContextPtr& ctx, Bytes abyLast, qm::Error fileErr) {
  (void)executeAsynchronousAbort(*t.con, true, ctx);
  // Set whatever became of the abort, whose result is dropped. `ctx` must not be null here;
  // callers come only after contextDone, which is false for a null context.
  if (t.pbAbortSent) *t.pbAbortSent = true;
  return {std::move(abyLast), std::move(fileErr), makeInterruptError(t.con, ctx->Err(), true)};
}

// The request is given up for a fault of the exchange itself: an
// unconditional abort so that the server stops waiting for data, and `err`.
ElicitOutcome abortWithError(const ElicitTarget& t, const qm::ContextPtr& ctx, Bytes abyLast, qm::Error err) {
  // A failure of the abort itself is only logged; the caller gets `err`, the reason for giving up.
  ExchangeResult a = executeAsynchronousAbort(*t.con, true, ctx);
  if (t.pbAbortSent) *t.pbAbortSent = true;
  if (hasLog(t.con, LOG_DEBUG)) {
    logMsg(LOG_TAG_DRIVER, "DEBUG", qm::Sprintf("elicit exchange abandoned with an abort: abort err=%v", a.err));
  }
  return {std::move(abyLast), {}, std::move(err)};
}

// A file error: the exchange is still completed with an empty last chunk.
ElicitOutcome finishWithFileError(const ElicitTarget& t, const qm::ContextPtr& ctx, qm::Error fileErr) {
  // If this send fails too, the outcome carries both errors. If it succeeds, `err` stays empty and
  // the file error travels beside the server's answer.
  qm::Result<Bytes> r = sendElicitedFileChunk(t, ctx, {}, true);
  if (!r) return {{}, std::move(fileErr), r.error()};
  return {std::move(*r), std::move(fileErr), {}};
}

bool contextDone(const qm::ContextPtr& ctx) { return ctx && ctx->Done(); }

}  // namespace

std::uint32_t elicitChunkSize(std::uint32_t uServerLimit) {
  // Subtracting only above the reserve keeps the unsigned result from wrapping: 101 gives 1, while
  // 100 gives 100. The result is never 0, which the send loops rely on to move forward.
  if (uServerLimit > ELICIT_CHUNK_RESERVE) return uServerLimit - ELICIT_CHUNK_RESERVE;
  if (uServerLimit == 0) return ELICIT_FALLBACK_CHUNK_SIZE;
  return uServerLimit;
}

std::vector<ElicitChunk> elicitChunks(std::uint64_t uLength, std::uint32_t uChunkSize) {
  std::vector<ElicitChunk> a;
  // A size of 0 would never advance `p`, and the loop would not end.
  if (uChunkSize == 0) uChunkSize = 1;
  std::uint64_t p = 0;
  // The body runs once before the test, so a length of 0 still gives one empty last chunk. A
  // length of 250 with chunks of 100 gives offsets 0, 100 and 200 with lengths 100, 100 and 50,
  // the third marked last.
  do {
    const std::uint64_t n = std::min<std::uint64_t>(uChunkSize, uLength - p);
    a.push_back({p, n, p + uChunkSize >= uLength});
    p += n;
  } while (p < uLength);
  return a;
}

Bytes composeElicitMessage(QuelmarkConnection& con, std::uint32_t uRequestNumber, ByteView prefix, ByteView chunk,
                           bool bLast) {
  std::vector<Bytes> aParcels;
  // Added even when the chunk is empty, so an empty last message still holds a data parcel before
  // the end parcel.
  aParcels.push_back(makeParcel(PCLMULTIPARTDATA, {prefix, chunk}));
  if (bLast) aParcels.push_back(makeParcel(PCLENDMULTIPARTDATA, {}));
  return makeMessage(con, MESSAGE_CLASS_RESPONSE, MESSAGE_KIND_ELICIT, NEW_CRYPTO_NONCE, uRequestNumber, aParcels);
}

qm::Result<std::int32_t> parseElicitDataParcel(ByteView parcel) {
  qm::Result<ByteView> body = parcelBody(parcel);
  if (!body) return makeMalformedParcelError(qm::Sprintf("elicit-data parcel: %v", body.error()));
  if (body->size() < 4) {
    return makeMalformedParcelError(qm::Sprintf("elicit-data parcel body of %v bytes has no token", body->size()));
  }
  // The four bytes are read as unsigned and then taken as signed, so FF FF FF FF is token -1.
  // Bytes after the token are ignored.
  return static_cast<std::int32_t>(getUint32BE(*body, 0));
}

qm::Result<ElicitFileRequest> parseElicitFileParcel(ByteView parcel) {
  qm::Result<ByteView> body = parcelBody(parcel);
  if (!body) return makeMalformedParcelError(qm::Sprintf("elicit-file parcel: %v", body.error()));
  const ByteView b = *body;
  // The fixed part is six bytes: three one-byte fields, one byte that is not read, and the length
  // of the name in two bytes.
  if (b.size() < 6) {
    return makeMalformedParcelError(qm::Sprintf("elicit-file parcel body of %v bytes is too short", b.size()));
  }
  const std::size_t n = getUint16BE(b, 4);
  // The size check above keeps this subtraction from wrapping. A body of 10 bytes leaves 4 for the
  // name, so an announced length of 5 is refused.
  if (b.size() - 6 < n) {
    return makeMalformedParcelError(
        qm::Sprintf("elicit-file parcel announces a file name of %v bytes but holds %v", n, b.size() - 6));
  }
  ElicitFileRequest r;
  r.uLanguage = b[0];
  r.uFileType = b[1];
  r.uFileSupplied = b[2];
  // The name is copied, so the result does not depend on the parcel's memory.
  r.sFileName.assign(reinterpret_cast<const char*>(b.data() + 6), n);
  return r;
}

bool fileNamedInRequest(std::string_view sRequestText, std::string_view sFileName) {
  // An empty name would be found in every text, so it has to be refused before the search.
  if (sFileName.empty()) return false;
  if (sRequestText.find(sFileName) != std::string_view::npos) return true;
  if (sFileName.find('\'') == std::string_view::npos) return false;
  // A name such as it's.csv stands as it''s.csv inside a quoted literal, so the doubled form is
  // searched as well.
  std::string sQuoted;
  for (char c : sFileName) {
    sQuoted += c;
    if (c == '\'') sQuoted += '\'';
  }
  return sRequestText.find(sQuoted) != std::string_view::npos;
}

std::vector<ByteView> responseParcels(ByteView message) {
  // Stops a message with no more than a header, and keeps subspan within the message's bounds.
  if (message.size() <= MESSAGE_HEADER_SIZE) return {};
  return getParcelHeadersFromCurrent(message.subspan(MESSAGE_HEADER_SIZE));
}

qm::Result<Bytes> sendElicitedChunk(const ElicitTarget& t, const qm::ContextPtr& ctx, ByteView chunk, ByteView prefix,
                                    bool bLast) {
  NetworkIO io;
  io.abyMsgToSend = composeElicitMessage(*t.con, t.uRequestNumber, prefix, chunk, bLast);
  // The answer (to the last chunk: the request's own) is awaited within the
  // request's context: its cancel and request_timeout end the wait with the
  // unconditional abort of an elicit exchange, whose answer is awaited as
  // any Abort's.
  io.ctx = ctx;
  io.bAbortable = true;
  io.bProcessingElicit = true;
  ExchangeResult r = sendAndReceive(*t.con, io);
  // The flag is set and never cleared here, so an abort sent during an earlier chunk is not
  // forgotten.
  if (r.bAbortSent && t.pbAbortSent) *t.pbAbortSent = true;
  // The extra abort below needs a live connection: with the socket gone or a bad-connection error
  // there is no one to tell. The caller gets the error of the exchange either way, not that of the
  // abort.
  if (!r.err.IsNil()) {
    // A context that ended before the chunk went out: the database still
    // waits for the data, and is told to stop.
    if (!r.bAbortSent && !r.bAnswered && ctx && ctx->Done() && !r.err.Is(qm::ErrBadConnection()) &&
        t.con->m_socket) {
      (void)executeAsynchronousAbort(*t.con, true, ctx);
      if (t.pbAbortSent) *t.pbAbortSent = true;
    }
    return r.err;
  }
  if (hasLog(t.con, LOG_DEBUG)) {
    const std::vector<ByteView> a = responseParcels(r.message);
    debugLogParcelHeaders("sendElicitedChunk", a);
  }
  return std::move(r.message);
}

qm::Result<Bytes> sendElicitedFileChunk(const ElicitTarget& t, const qm::ContextPtr& ctx, ByteView chunk, bool bLast) {
  return sendElicitedChunk(t, ctx, chunk, {}, bLast);
}

ElicitOutcome serveElicitData(const ElicitTarget& t, const qm::ContextPtr& ctx, ByteView parcel) {
  qm::Result<std::int32_t> token = parseElicitDataParcel(parcel);
  if (!token) return {{}, {}, token.error()};
  QuelmarkConnection& con = *t.con;
  if (!hasDeferredLob(con, *token)) {
    // Sending an empty object in its place would store wrong data.
    return abortWithError(
        t, ctx, {},
        makeDriverError(&con, {},
                        Rep1(E_360, qm::Sprintf("the Quelmark Database asked for deferred large object token %v, "
                                                "which this request did not send",
                                                *token))));
  }
  // Taken only after the token is known to be held. This local owns the bytes for the whole
  // exchange, because the chunks sent below are views into it.
  const Bytes aby = unRegisterDeferredLob(con, *token);
  const std::uint32_t uChunk = elicitChunkSize(con.m_config.M_uMaxUsingDataSizeInBytes);
  if (hasLog(&con, LOG_DEBUG)) {
    logMsg(LOG_TAG_DRIVER, "DEBUG",
           qm::Sprintf("processElicitFileData: %v %v uStatementNumber=%v nDeferredLobToken=%v uDeferredLobLen=%v, "
                       "uBufferLen=%v",
                       con.String(), flavorName(PCLELICITDATA), t.uStatementNumber, *token, aby.size(), uChunk));
  }
  Bytes abyLast;
  const ByteView all(aby);
  std::uint64_t p = 0;
  for (;;) {
    // Checked before each chunk, so a cancel that arrives between two chunks stops the transfer
    // before more data goes out.
    if (contextDone(ctx)) return abortForContext(t, ctx, std::move(abyLast), {});
    // With 70,000 bytes and chunks of 32,000, the loop sends 32,000, 32,000 and 6,000. An empty
    // object goes as a single last chunk that carries just the prefix. The prefix comes on top of
    // the chunk's bytes and is not counted in `p`.
    const std::uint64_t n = std::min<std::uint64_t>(uChunk, all.size() - p);
    const bool bLast = p + uChunk >= all.size();
    qm::Result<Bytes> r =
        sendElicitedChunk(t, ctx, all.subspan(p, n), p == 0 ? ByteView(ZERO_PREFIX) : ByteView(), bLast);
    if (!r) return {{}, {}, r.error()};
    abyLast = std::move(*r);
    // Must come before the flavor check: the last chunk is answered with the request's own
    // response, not with an acknowledgement, and would be refused there.
    if (bLast) break;
    if (firstCookedFlavor(abyLast) != PCLELICITDATARECEIVED) {
      // The server did not take the chunk: give the request up so that the
      // session is not left with a request waiting for data.
      return abortWithError(t, ctx, std::move(abyLast), makeDriverError(&con, {}, E_331));
    }
    p += n;
  }
  return {std::move(abyLast), {}, {}};
}

ElicitOutcome serveElicitFile(const ElicitTarget& t, const qm::ContextPtr& ctx, ByteView parcel) {
  qm::Result<ElicitFileRequest> req = parseElicitFileParcel(parcel);
  if (!req) return {{}, {}, req.error()};
  QuelmarkConnection& con = *t.con;
  const std::string& sName = req->sFileName;
  if (hasLog(&con, LOG_DEBUG)) {
    logMsg(LOG_TAG_DRIVER, "DEBUG",
           qm::Sprintf("processElicitFileParcel: %v %v uStatementNumber=%v uLanguage=%v uFileType=%v "
                       "uFileSupplied=%v sFileName=%v",
                       con.String(), flavorName(PCLELICITFILE), t.uStatementNumber, req->uLanguage, req->uFileType,
                       req->uFileSupplied, sName));
  }
  if (!fileNamedInRequest(t.sRequestText, sName)) {
    // Only a file that the request itself names is handed out.
    return finishWithFileError(
        t, ctx, makeDriverError(&con, qm::Error::New("the file is not named in the request text"), Rep1(E_330, sName)));
  }
  // A regular file only: a FIFO or a device would hold the request at the
  // open or at a read (base/FileOpen.h).
  qm::Result<OpenedFile> opened = openRegularFile(sName);
  if (!opened) return finishWithFileError(t, ctx, makeDriverError(&con, opened.error(), Rep1(E_330, sName)));
  FdGuard f;
  // From here on the guard closes the descriptor on each of the returns below.
  f.fd = opened->fd;
  const struct stat& st = opened->st;
  // The size is taken once, at the open. Bytes added to the file later are not sent, and a file
  // that has shrunk ends in the error below.
  std::uint64_t uLeft = st.st_size > 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
  const std::uint32_t uChunk = elicitChunkSize(con.m_config.M_uMaxRequestSizeInBytes);
  // Sized for the first chunk, which is the largest because `uLeft` only falls; a small file takes
  // no more than its own size.
  Bytes buf(static_cast<std::size_t>(std::min<std::uint64_t>(uChunk, uLeft)));
  Bytes abyLast;
  for (;;) {
    if (contextDone(ctx)) return abortForContext(t, ctx, std::move(abyLast), {});
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(uChunk, uLeft));
    std::size_t got = 0;
    // A read may return fewer bytes than asked, so the chunk is filled over several reads, and one
    // interrupted by a signal is simply repeated.
    while (got < want) {
      const ssize_t k = ::read(f.fd, buf.data() + got, want - got);
      if (k < 0 && errno == EINTR) continue;
      if (k < 0) return finishWithFileError(t, ctx, makeDriverError(&con, errnoError(errno), Rep1(E_328, sName)));
      // At least one byte was asked for, so 0 means the end of the file. With 500 bytes left and
      // 200 read into this chunk, the message says 300.
      if (k == 0) {
        return finishWithFileError(
            t, ctx,
            makeDriverError(&con, qm::Error::New(qm::Sprintf("the file ended %v bytes before its size", uLeft - got)),
                            Rep1(E_328, sName)));
      }
      got += static_cast<std::size_t>(k);
    }
    // `got` equals `want` here, so this holds once the rest fits into one chunk. An empty file
    // skips the reads and sends one empty last chunk.
    const bool bLast = got == uLeft;
    qm::Result<Bytes> r = sendElicitedFileChunk(t, ctx, ByteView(buf.data(), got), bLast);
    if (!r) return {{}, {}, r.error()};
    abyLast = std::move(*r);
    if (bLast) break;
    uLeft -= got;
  }
  return {std::move(abyLast), {}, {}};
}

namespace {

// The target holds a view of the SQL text and pointers into `rows`, so it must not outlive `rows`,
// and the text must not change while the target is in use.
ElicitTarget targetOf(QuelmarkRows& rows) {
  ElicitTarget t;
  t.con = &rows.con();
  t.uRequestNumber = rows.m_uRequestNumber;
  t.uStatementNumber = rows.m_uStatementNumber;
  t.sRequestText = rows.m_sNativeSQL;
  t.pbAbortSent = &rows.m_bAbortSent;
  return t;
}

}  // namespace

// An abort made during the exchange is visible in rows.m_bAbortSent after the return.
ElicitOutcome processElicitDataParcel(QuelmarkRows& rows, const qm::ContextPtr& ctx, ByteView parcel) {
  return serveElicitData(targetOf(rows), ctx, parcel);
}

ElicitOutcome processElicitFileParcel(QuelmarkRows& rows, const qm::ContextPtr& ctx, ByteView parcel) {
  return serveElicitFile(targetOf(rows), ctx, parcel);
}

}  // namespace quelmarksql
