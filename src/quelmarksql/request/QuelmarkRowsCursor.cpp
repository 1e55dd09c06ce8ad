#include "quelmarksql/request/QuelmarkRows.h"

#include <chrono>
#include <exception>
#include <optional>

#include "platform/Format.h"
#include "quelmarksql/errors/ErrorUtil.h"
#include "quelmarksql/errors/Messages.h"
#include "quelmarksql/request/BulkManagers.h"
#include "quelmarksql/request/QuelmarkRowsDetail.h"
#include "quelmarksql/request/QuelmarkTransaction.h"
#include "quelmarksql/session/QuelmarkConnection.h"
#include "quelmarksql/wire/ParcelFlavors.h"
#include "quelmarksql/wire/ProtocolNames.h"
#include "quelmarksql/codec/RecordDecoder.h"
#include "quelmarksql/request/DbiValues.h"
#include "quelmarksql/request/HostRowFormat.h"
#include "quelmarksql/session/Exchange.h"
#include "quelmarksql/session/NetworkIO.h"
#include "quelmarksql/session/Reconnect.h"

namespace quelmarksql {

using namespace rowsdetail;

namespace {

constexpr std::string_view kFakeColumnNames[] = {"NativeSQL",     "RequestNumber", "StatementNumber",
                                                 "ActivityType",  "ActivityCount", "WarningCode",
                                                 "WarningMessage", "ColumnMetadata", "ParameterMetadata"};
constexpr std::string_view kFakeColumnTypeNames[] = {"VARCHAR", "INTEGER", "INTEGER", "SMALLINT", "BIGINT",
                                                     "INTEGER", "VARCHAR", "VARCHAR", "VARCHAR"};
constexpr std::int64_t kFakeColumnLengths[] = {2147483647, 0, 0, 0, 0, 0, 2147483647, 2147483647, 2147483647};
constexpr bool kFakeColumnHasVarLen[] = {true, false, false, false, false, false, true, true, true};
constexpr qm::dbi::Kind kFakeColumnKinds[] = {qm::dbi::Kind::Text,  qm::dbi::Kind::Int32, qm::dbi::Kind::Int32,
                                              qm::dbi::Kind::Int16, qm::dbi::Kind::Int64, qm::dbi::Kind::Int32,
                                              qm::dbi::Kind::Text,  qm::dbi::Kind::Text,  qm::dbi::Kind::Text};

// A failure of the bytes of a response at an operation's boundary.
qm::Error boundaryError(const QuelmarkConnection* con, const Error1Factory& fac, const qm::Error& err) {
  return makeDriverError(con, {}, Rep1(fac, formatStackTrace("", err.Text())));
}

}  // namespace

bool QuelmarkRows::debugLog() const { return hasLog(m_con, LOG_DEBUG); }

std::vector<std::string> QuelmarkRows::Columns() {
  if (m_rushdrainManager && m_con->m_params.M_uConnectFunction == 1 && !m_bNoExecute &&
      m_nFakeState == 0)
    m_rushdrainManager->copyColMDToControlRows();
  return columnNames();
}

std::vector<std::string> QuelmarkRows::columnNames() const {
  if (m_bNoExecute) return {"NativeSQL"};
  if (m_nFakeState != 0) return {std::begin(kFakeColumnNames), std::end(kFakeColumnNames)};
  return m_asColumnNames;
}

ExchangeResult QuelmarkRows::continueExchange(NetworkIO& io, bool bClosing) {
  // A fetch's wait ends as a running request's does: the request's cancel
  // ends it, request_timeout bounds it from now, and the Abort then goes out
  // and its answer is awaited within the bound of any answer owed at once
  // (Exchange.h), so that the session stays in step and its transaction
  // lives on. Only an Abort left unanswered gives the session up.
  //
  // The close of rows sends the cancel parcel, whose answer comes at once:
  // it is awaited for request_timeout, else as long as any such answer
  // (promptAnswerBound), whatever became of the request's context (a cancel
  // that comes during that wait does not leave its answer unread), and a
  // close of the session from another thread ends the wait too, so that a
  // line gone silent never holds the close, nor the session's calls behind
  // it.
  const qm::ContextPtr ctxRequest = bClosing ? nullptr : m_ctxRequest;
  qm::ContextPtr ctxBounded = ctxRequest;  // kept: a derived context ends with its parent while the parent lives
  qm::CancelFunc cancel;
  const std::chrono::seconds bound = m_uRequestTimeout != 0 ? std::chrono::seconds(m_uRequestTimeout)
                                     : bClosing             ? promptAnswerBound(*m_con)
                                                            : std::chrono::seconds(0);
  if (bound.count() != 0)
    std::tie(ctxBounded, cancel) = qm::Context::WithTimeout(ctxRequest ? ctxRequest : qm::Context::Background(), bound);
  const qm::CancelAtScopeEnd release(cancel);
  std::optional<CloseStoppableWork> work;
  if (bClosing) work.emplace(*m_con, ctxBounded);
  const qm::ContextPtr ctx = work ? work->ctx() : ctxBounded;
  const bool bEndedBefore = ctx && ctx->Done();  // then nothing is sent
  const bool bInTransaction = m_con->m_bInTransaction;
  io.ctx = ctx;
  // A bulk session's request is never aborted (its manager drops the
  // session instead), nor is its fetch.
  io.bAbortable = !bClosing && m_con->m_params.M_uConnectFunction == 0;
  ExchangeResult xr = sendAndReceive(*m_con, io);
  // The Abort ended the request on the server: nothing is left to give up.
  if (xr.bAbortSent) m_bFreedSpool = true;
  if (xr.err && !xr.bAbortSent && !bEndedBefore && ctx && ctx->Done() && !xr.err.Is(qm::ErrBadConnection())) {
    // The answer may still arrive after the wait ended: the stream is out of
    // step, so the session counts as lost and is never used again.
    const qm::Error errCtx = ctx->Err();
    const bool bDeadline = errCtx.Is(qm::ErrDeadlineExceeded());
    const bool bClosed = work && !bDeadline && work->stopped();
    closeSocket(*m_con, true);
    if (bClosed || (bClosing && bDeadline && m_uRequestTimeout == 0)) {
      const std::string sAwaited = qm::Sprintf("the cancel of request %v", m_uRequestNumber);
      xr.err = makeBadConnectionError(m_con, qm::Error::New(promptAnswerEndText(sAwaited, bound, bClosed)), E_395);
    } else {
      xr.err = makeBadConnectionError(m_con, errCtx, bDeadline ? E_317 : E_530);
    }
  }
  // A session given up during the wait took its open transaction along:
  // the fetch's own answer says so, not the next call's.
  if (xr.err) xr.err = withTransactionGivenUp(*m_con, bInTransaction, std::move(xr.err));
  return xr;
}

qm::Error QuelmarkRows::fetchNextParcel() {
  if (m_abyCurrentParcelHeader.empty()) return malformedResponse("no current parcel");
  auto h = readParcelHeader(m_abyCurrentParcelHeader);
  if (!h) return malformedResponse(h.error().Text());
  if (m_abyCurrentParcelHeader.size() > h->uTotalLength) {
    m_abyCurrentParcelHeader = m_abyCurrentParcelHeader.subspan(h->uTotalLength);
    return {};
  }
  // The rest of the response was lost with an earlier Continue.
  if (m_errContinue) return m_errContinue;
  const bool bKeep = m_bUseLOB && m_byLOBSelect != 'I';
  std::uint8_t body[4];
  putUint32BE(body, 0, m_uResponseLimit);
  std::vector<Bytes> aParcels{makeParcel(bKeep ? PCLBIGKEEPRESP : PCLBIGRESP, {ByteView(body)})};
  auto r = initControlData(MESSAGE_KIND_CONTINUE, m_uRequestNumber, std::move(aParcels));
  if (!r.ok())
    debugLine(m_con, [&] { return qm::Sprintf("fetchNextParcel ignoring OIDC/OAuth token error: %v", r.error()); });
  NetworkIO io;
  io.abyMsgToSend = std::move(*r);
  io.pabyContinueContext = &m_abyContinueContextBody;
  // Nothing points into the response before the current one any more (a
  // record joined across the last Continue was copied out before this one
  // was asked for): its memory takes the new response.
  // The session's spare storage serves when it is larger (the first
  // responses of an answer, or a short first message).
  io.abyReceiveBuffer = std::move(m_abyPreviousResponse);
  m_abyPreviousResponse.clear();
  if (m_con && !m_con->m_aabySpareResponses.empty() &&
      m_con->m_aabySpareResponses.back().capacity() > io.abyReceiveBuffer.capacity())
    io.abyReceiveBuffer = takeSpareResponse();
  ExchangeResult xr = continueExchange(io, false);
  if (xr.err) return m_errContinue = xr.err;
  qm::Error err = processMessageSuccessOrError(*m_con, xr.message, false);
  if (err) return m_errContinue = err;
  // The cursor walks the parcels of the new response one by one from its
  // first; no list of them is made.
  const ByteView abyBody = adoptResponse(std::move(xr.message));
  if (debugLog()) debugLogParcelHeaders("fetchNextParcel", getParcelHeadersFromCurrent(abyBody));
  if (abyBody.empty()) {
    m_abyCurrentParcelHeader = {};
    return malformedResponse("a continued response holds no parcels");
  }
  // The cursor moves to the new response before anything in it is judged:
  // the one it stood in is now the previous response, whose storage the
  // next Continue receives into.
  m_abyCurrentParcelHeader = abyBody;
  processEndRequest(abyBody);
  // The rows the database refused count wherever their errors come. A
  // malformed parcel leaves the rest of the answer unreadable: every later
  // step reports it.
  if (m_bProcessingBatchRequest)
    if (qm::Error e = keepContinuedBatchStatuses(abyBody)) return m_errContinue = e;
  return {};
}

qm::Error QuelmarkRows::gatherStatementHead(std::vector<ByteView>& aParcels) {
  // A response holds whole parcels up to its size, so it may end right
  // after a statement's status, or inside its metadata: the rest is asked
  // for. The parcels read so far are copied first (a Continue's answer may
  // take the storage of the response they lie in).
  // Other partitions read a status without a description (an export's
  // block, the console's answers): their records follow it as they come.
  if (m_partition != Partition::Sql) return {};
  const std::uint16_t f0 = flavorAt(aParcels, 0);
  if (f0 != PCLSUCCESS && f0 != PCLSTMTSTATUS) return {};
  const std::size_t iMeta = flavorAt(aParcels, 1) == PCLRESULTSET ? 2 : 1;
  if (!statementHeadIncomplete(aParcels, iMeta)) return {};
  return gatherStatementHeadRest(aParcels, iMeta);
}

bool QuelmarkRows::statementHeadIncomplete(const std::vector<ByteView>& aParcels, std::size_t iMeta) {
  const std::uint16_t f = flavorAt(aParcels, iMeta);
  return f == 0 || (f == PCLSTATEMENTINFO && aParcels.size() == iMeta + 1);
}

qm::Error QuelmarkRows::gatherStatementHeadRest(std::vector<ByteView>& aParcels, std::size_t iMeta) {
  // The request's end cannot have come (its head goes on), whatever a close
  // of the connection from another thread marked meanwhile: the rest is due.
  do {
    Bytes aby;
    std::vector<std::size_t> aOffsets;
    for (ByteView p : aParcels) {
      auto h = readParcelHeader(p);
      if (!h) return malformedResponse(h.error().Text());
      if (h->uTotalLength > p.size()) return malformedResponse("a parcel longer than its response");
      aOffsets.push_back(aby.size());
      aby.insert(aby.end(), p.begin(), p.begin() + static_cast<std::ptrdiff_t>(h->uTotalLength));
    }
    m_abyCurrentParcelHeader = aParcels.back();
    m_abyStatementHead = std::move(aby);
    aParcels.clear();
    for (std::size_t off : aOffsets) aParcels.push_back(ByteView(m_abyStatementHead).subspan(off));
    if (qm::Error err = fetchNextParcel()) return err;
    std::vector<ByteView> aMore = getParcelHeadersFromCurrent(m_abyCurrentParcelHeader);
    aParcels.insert(aParcels.end(), aMore.begin(), aMore.end());
  } while (statementHeadIncomplete(aParcels, iMeta));
  return {};
}

qm::Error QuelmarkRows::consumeCurrentResultSet() {
  for (;;) {
    if (m_abyCurrentParcelHeader.empty()) return {};
    const std::uint16_t f = cookedFlavorOf(m_abyCurrentParcelHeader);
    if (f == PCLRECORD || f == PCLMULTIPARTRECORD || f == PCLENDMULTIPARTRECORD) {
      qm::Error err = fetchNextParcel();
      if (err) return err;
      continue;
    }
    if (f == PCLENDSTATEMENT) return fetchNextParcel();
    return {};
  }
}

qm::Error QuelmarkRows::takeCurrentRecord(ByteView& record) {
  auto h = readParcelHeader(m_abyCurrentParcelHeader);
  if (!h) return malformedResponse(h.error().Text());
  record = m_abyCurrentParcelHeader.subspan(h->uHeaderSize, h->uTotalLength - h->uHeaderSize);
  // Moving on may receive the next response: the record then lies in the
  // previous one, which the rows object keeps.
  qm::Error err;
  if (m_abyCurrentParcelHeader.size() > h->uTotalLength) {
    m_abyCurrentParcelHeader = m_abyCurrentParcelHeader.subspan(h->uTotalLength);
  } else {
    err = fetchNextParcel();
    // A record parcel is a whole record unless multipart parcels continue
    // it, which a failed Continue cannot show: the record is handed out
    // and the failure, kept in m_errContinue, ends the next step.
    if (err && m_errContinue && h->uCookedFlavor == PCLRECORD) return {};
  }
  if (err) return err;
  bool bCopied = false;
  while (!m_abyCurrentParcelHeader.empty() && cookedFlavorOf(m_abyCurrentParcelHeader) == PCLMULTIPARTRECORD) {
    auto more = parcelBody(m_abyCurrentParcelHeader);
    if (!more) return malformedResponse(more.error().Text());
    if (!bCopied) {
      m_abyRecordBuffer.assign(record.begin(), record.end());
      bCopied = true;
    }
    m_abyRecordBuffer.insert(m_abyRecordBuffer.end(), more->begin(), more->end());
    err = fetchNextParcel();
    if (err) return err;
  }
  if (bCopied) record = ByteView(m_abyRecordBuffer);
  return {};
}

QuelmarkRows::RecordLayout QuelmarkRows::recordLayout() const {
  // The control rows of a bulk export: the layout of the block being read.
  if (m_rushdrainManager && m_con->m_params.M_uConnectFunction == 1) {
    if (m_rushdrainBlock) return m_rushdrainBlock->recordLayout();
    if (const std::shared_ptr<QuelmarkRows> r = m_rushdrainManager->getRushdrainRows()) return r->recordLayout();
  }
  RecordLayout l;
  l.columns = m_aColumnMetadata;
  l.uColumnsVersion = m_uColumnsVersion;
  l.bConsolePartition = m_partition == Partition::Console;
  l.bTypedValues = m_bQuelmarkValues && m_sExportPathName.empty();
  l.bDebugLog = debugLog();
  l.con = m_con;
  l.nRowValues = m_bNoExecute ? 1 : m_nFakeState != 0 ? std::size(kFakeColumnNames) : m_asColumnNames.size();
  return l;
}

void QuelmarkRows::recordSettings(HwRecordSettings& s, std::span<const ColumnMetadata>& columns,
                                  std::size_t& nRowValues) const {
  // The control rows of a bulk export: the settings of the block being read.
  if (m_rushdrainManager && m_con->m_params.M_uConnectFunction == 1) {
    if (m_rushdrainBlock) return m_rushdrainBlock->recordSettings(s, columns, nRowValues);
    if (const std::shared_ptr<QuelmarkRows> r = m_rushdrainManager->getRushdrainRows())
      return r->recordSettings(s, columns, nRowValues);
  }
  columns = m_aColumnMetadata;
  nRowValues = m_bNoExecute ? 1 : m_nFakeState != 0 ? std::size(kFakeColumnNames) : m_asColumnNames.size();
  // The flags are stored only when they change: the writer reads them at
  // once, two as one word, and a wide read of narrow stores still in
  // flight waits for them to land.
  const auto keep = [](bool& b, bool bNow) {
    if (b != bNow) b = bNow;
  };
  keep(s.bConsolePartition, m_partition == Partition::Console);
  keep(s.bTypedValues, m_bQuelmarkValues && m_sExportPathName.empty());
  keep(s.bDecoderDebugLog, debugLog());
  s.con = m_con;
  s.uColumnsVersion = m_uColumnsVersion;
}

void QuelmarkRows::fakeRowValues(std::vector<qm::dbi::Value>& dest) const {
  auto put = [&dest](std::size_t i, qm::dbi::Value v) {
    if (i < dest.size()) dest[i] = std::move(v);
  };
  put(0, qm::dbi::Value(m_sNativeSQL));
  if (m_bNoExecute) return;
  put(1, qm::dbi::Value(static_cast<std::int32_t>(m_uRequestNumber)));
  put(2, qm::dbi::Value(static_cast<std::int32_t>(m_uStatementNumber)));
  put(3, qm::dbi::Value(static_cast<std::int16_t>(m_uActivityType)));
  put(4, qm::dbi::Value(static_cast<std::int64_t>(m_uActivityCount)));
  put(5, qm::dbi::Value(static_cast<std::int32_t>(m_uWarningCode)));
  put(6, qm::dbi::Value(m_sWarningMsg));
  put(7, qm::dbi::Value(marshalColumnMetadataList(m_aColumnMetadata)));
  put(8, qm::dbi::Value(marshalColumnMetadataList(m_aParamMetadata)));
}

qm::Error QuelmarkRows::advanceRow(RawRow& row) {
  row = {};
  if (m_errContinue) return m_errContinue;
  if (m_nFakeState == 1) {
    m_nFakeState = 2;
    row.bFakeRow = true;
    return {};
  }
  if (m_nFakeState == 2) return qm::ErrEndOfData();
  if (m_abyCurrentParcelHeader.empty()) return qm::ErrEndOfData();
  if (errorIsReallyWarning(m_uWarningCode)) return qm::ErrEndOfData();
  if (cookedFlavorOf(m_abyCurrentParcelHeader) == PCLENDMULTIPARTRECORD) {
    qm::Error err = fetchNextParcel();
    if (err) return err;
  }
  std::uint16_t f = cookedFlavorOf(m_abyCurrentParcelHeader);
  if (f == PCLENDSTATEMENT && m_partition == Partition::Console) {
    // The console has more output: ask for it with a blank request, under
    // the request's time-out.
    const qm::ScopedTimeout timeout(nullptr, std::chrono::seconds(m_uRequestTimeout));
    m_sNativeSQL = " ";
    qm::Error err = executeSQLRequest(timeout.ctx(), {}, {});
    if (err) return err;
    if (m_abyCurrentParcelHeader.empty()) return qm::ErrEndOfData();
    f = cookedFlavorOf(m_abyCurrentParcelHeader);
    if (f == PCLPROMPT) {
      if (peekNextCookedParcelFlavor(m_abyCurrentParcelHeader) == PCLENDSTATEMENT) {
        err = fetchNextParcel();
        if (err) return err;
      }
      if (peekNextCookedParcelFlavor(m_abyCurrentParcelHeader) == PCLENDREQUEST) {
        err = fetchNextParcel();
        if (err) return err;
      }
      m_con->m_bPromptMode = true;
      return qm::ErrEndOfData();
    }
  }
  switch (f) {
    case PCLENDREQUEST:
      debugLine(m_con, "Rows.Next: got PCLENDREQUEST after consumed messagesResultSet");
      return qm::ErrEndOfData();
    case PCLSTMTSTATUS:
      return qm::ErrEndOfData();
    case PCLRECORD:
    case PCLMULTIPARTRECORD:
      return takeCurrentRecord(row.record);
    case PCLENDSTATEMENT:
      if (peekNextCookedParcelFlavor(m_abyCurrentParcelHeader) == PCLENDREQUEST) {
        qm::Error err = fetchNextParcel();
        if (err) return err;
      }
      return qm::ErrEndOfData();
    default:
      return makeDriverError(m_con, {}, Rep2(E_323, flavorName(f), f));
  }
}

qm::Error QuelmarkRows::nextImpl(std::vector<qm::dbi::Value>& dest) {
  m_aLastValues.clear();
  RawRow row;
  qm::Error err = advanceRow(row);
  if (err) return err;
  if (row.bFakeRow) {
    fakeRowValues(dest);
    return {};
  }
  RecordDecodeSettings s;
  s.con = m_con;
  s.bConsolePartition = m_partition == Partition::Console;
  s.bDebugLog = debugLog();
  std::vector<QuelmarkValue> aValues;
  err = decodeRecord(s, row.record, m_aColumnMetadata, aValues);
  if (err) return err;
  const bool bObjects = m_bQuelmarkValues && m_sExportPathName.empty();
  for (std::size_t i = 0; i < aValues.size() && i < dest.size(); ++i)
    dest[i] = dbiValueFromQuelmark(aValues[i], bObjects);
  m_aLastValues = std::move(aValues);
  return {};
}

qm::Error QuelmarkRows::recordError(const qm::Error& err) const {
  return isMalformed(err) ? boundaryError(m_con, E_324, err) : err;
}

qm::Error QuelmarkRows::recordError(const std::exception& e) const {
  return makeDriverError(m_con, {}, Rep1(E_324, formatStackTrace("", e.what())));
}

// How far ahead of the record being taken the next ones are prefetched.
constexpr std::size_t kPrefetchAhead = 512;

qm::Error QuelmarkRows::NextRecord(RawRow& row) {
  if (m_rushdrainManager && m_con->m_params.M_uConnectFunction == 1) {
    // The control rows of a bulk export: the records of the export blocks.
    try {
      return rushdrainNextRecord(row);
    } catch (const std::exception& e) {
      row = {};
      return makeDriverError(m_con, {}, Rep1(E_324, formatStackTrace("", e.what())));
    }
  }
  // Most steps take a record parcel with a short header that is neither the
  // last of its response nor continued by a multipart parcel: taken here
  // without the general walk, which handles everything else alike.
  if (m_nFakeState == 0 && (m_uWarningCode == 0 || !errorIsReallyWarning(m_uWarningCode))) {
    const ByteView cur = m_abyCurrentParcelHeader;
    if (cur.size() > PARCEL_HEADER_SIZE && getUint16BE(cur, 0) == PCLRECORD) {
      const std::size_t nTotal = getUint16BE(cur, 2);
      if (nTotal >= PARCEL_HEADER_SIZE && nTotal < cur.size() &&
          cookedFlavorOf(cur.subspan(nTotal)) != PCLMULTIPARTRECORD) {
        m_aLastValues.clear();
        row.bFakeRow = false;
        row.record = cur.subspan(PARCEL_HEADER_SIZE, nTotal - PARCEL_HEADER_SIZE);
        m_abyCurrentParcelHeader = cur.subspan(nTotal);
        // The records are read in order: the ones a few steps on are asked
        // for now, so that their first read does not wait for memory.
        __builtin_prefetch(cur.data() + kPrefetchAhead);
        return {};
      }
    }
  }
  qm::Error err;
  try {
    m_aLastValues.clear();
    err = advanceRow(row);
  } catch (const std::exception& e) {
    row = {};
    return makeDriverError(m_con, err, Rep1(E_324, formatStackTrace("", e.what())));
  }
  if (isMalformed(err)) return boundaryError(m_con, E_324, err);
  return withCommittedLoads(std::move(err));
}

namespace {

// A context for the steps of a bulk export that run outside its request:
// `parent` (none: one that never ends by itself) bounded by `uSeconds` from
// now (0: no bound).
struct BoundedContext {
  qm::ContextPtr ctx;
  qm::CancelFunc cancel;
  BoundedContext(const qm::ContextPtr& parent, std::uint32_t uSeconds) : ctx(parent ? parent : qm::Context::Background()) {
    if (uSeconds != 0) std::tie(ctx, cancel) = qm::Context::WithTimeout(ctx, std::chrono::seconds(uSeconds));
  }
  BoundedContext(const BoundedContext&) = delete;
  BoundedContext& operator=(const BoundedContext&) = delete;
  ~BoundedContext() {
    if (cancel) cancel();
  }
};

// Seconds the end of a bulk export (END RUSHDRAIN, the answers still owed)
// may take when the application's request has no request_timeout.
constexpr std::uint32_t kExportEndSeconds = 60;

// The application's request of a bulk export whose control rows these are
// (none when the export is gone). The control rows belong to the control
// session, whose parameters carry neither the application's
// request_timeout nor its cancel: the export's later steps take both from
// the application's request.
std::shared_ptr<QuelmarkRows> exportAppRows(const QuelmarkRows& self) {
  return self.m_rushdrainManager ? self.m_rushdrainManager->getAppRows() : nullptr;
}

// A step that reads the export (blocks asked for and received, the move to
// the next statement): it ends with the application's cancel, and its
// request_timeout bounds it from now, as the reads of any request.
qm::ContextPtr exportStepParent(const QuelmarkRows& self) {
  const std::shared_ptr<QuelmarkRows> app = exportAppRows(self);
  return app ? app->m_ctxRequest : nullptr;
}
std::uint32_t exportStepSeconds(const QuelmarkRows& self) {
  const std::shared_ptr<QuelmarkRows> app = exportAppRows(self);
  return app ? app->m_uRequestTimeout : self.m_uRequestTimeout;
}
// The export's end, at the close of its rows: through a cancel (it only
// releases the export's sessions), within request_timeout, else 60 s.
std::uint32_t exportEndSeconds(const QuelmarkRows& self) {
  const std::uint32_t u = exportStepSeconds(self);
  return u != 0 ? u : kExportEndSeconds;
}

// A failure of an export session keeps its text but not the sentinels: a
// lost export session is not a lost application connection.
qm::Error exportSessionError(const qm::Error& err) { return err.IsNil() ? err : qm::Error::New(err.Text()); }

// One step of the control rows of a bulk export: `step` reads the next row
// of a block; at a block's end the next received block is read, and when
// every received block is read the next ones are asked for and received,
// under the request's time-out.
template <class Step>
qm::Error rushdrainSteps(QuelmarkRows& self, Step&& step) {
  rushdrainManager& m = *self.m_rushdrainManager;
  std::shared_ptr<QuelmarkRows>& r = self.m_rushdrainBlock;
  if (!r) r = m.getRushdrainRows();
  if (!r) r = m.getNextRushdrainRows();
  std::optional<BoundedContext> bounded;  // made when the received blocks are read
  for (;;) {
    while (r) {
      qm::Error err = step(*r);
      if (err.IsNil()) return {};
      if (!err.Is(qm::ErrEndOfData())) {
        r.reset();
        return exportSessionError(err);
      }
      // That block is read to its end; an empty one does not end the statement.
      m.markRushdrainRowsRead();
      r = m.getNextRushdrainRows();
    }
    if (!bounded) bounded.emplace(exportStepParent(self), exportStepSeconds(self));
    // Every block received so far is read.
    if (m.getStatementNumber() != self.m_uStatementNumber) {
      m.initStatementBlock();
      m.initBindMetadata();
      if (qm::Error err = m.requestResults(bounded->ctx)) return err;
    }
    if (m.getBlkNumberReceive() > m.getBlkCount()) return qm::ErrEndOfData();
    const std::uint64_t uBefore = m.getBlkNumberReceive();
    if (qm::Error err = m.receiveResults(bounded->ctx)) return err;
    if (qm::Error err = m.requestResults(bounded->ctx)) return err;
    r = m.getRushdrainRows();
    if (!r) r = m.getNextRushdrainRows();
    // Nothing more arrives (every session has finished without spool).
    if (!r && m.getBlkNumberReceive() == uBefore) return qm::ErrEndOfData();
  }
}

}  // namespace

qm::Error QuelmarkRows::rushdrainNext(std::vector<qm::dbi::Value>& dest) {
  m_aLastValues.clear();
  return rushdrainSteps(*this, [&](QuelmarkRows& r) {
    qm::Error err = r.Next(dest);
    // The block's typed values become the control rows' (the block's own are
    // cleared by its next step).
    if (err.IsNil()) m_aLastValues.swap(r.m_aLastValues);
    return err;
  });
}

qm::Error QuelmarkRows::rushdrainNextRecord(RawRow& row) {
  m_aLastValues.clear();
  row = {};
  return rushdrainSteps(*this, [&](QuelmarkRows& r) { return r.NextRecord(row); });
}

qm::Error QuelmarkRows::rushdrainClose() {
  m_rushdrainBlock.reset();
  BoundedContext bounded(nullptr, exportEndSeconds(*this));
  std::shared_ptr<rushdrainManager> m = std::move(m_rushdrainManager);
  m_rushdrainManager.reset();
  qm::Error err = m->closeRushdrain(bounded.ctx);
  // A bulk export whose every file is written has done its work: ending it
  // on its own sessions (END RUSHDRAIN, their logoffs) only releases them,
  // and what fails there is no failure of the export.
  if (err && m_bExportedWhole) {
    debugLine(m_con, [&] { return qm::Sprintf("Rows.Close: the export is written; its end failed: %v", err); });
    err = {};
  }
  std::shared_ptr<QuelmarkRows> app = m->getAppRows();
  if (QuelmarkConnection* appCon = m->getAppCon()) {
    const std::string sKey(trimUnicodeSpace(app ? app->m_sNativeSQL : m_sNativeSQL));
    auto it = appCon->m_mapRequestToManager.find(sKey);
    if (it != appCon->m_mapRequestToManager.end() && it->second == m) appCon->m_mapRequestToManager.erase(it);
  }
  if (app) {
    app->m_rushdrainManager.reset();
    app->m_bFreedSpool = true;
    err = concatErrors(err, "Followed by ", app->Close());
  }
  // The control session is gone with the export: no cancel parcel.
  m_bFreedSpool = true;
  return err;
}

qm::Error QuelmarkRows::Next(std::vector<qm::dbi::Value>& dest) {
  qm::Error err;
  try {
    if (m_rushdrainManager && m_con->m_params.M_uConnectFunction == 1) return rushdrainNext(dest);
    err = nextImpl(dest);
  } catch (const std::exception& e) {
    return makeDriverError(m_con, err, Rep1(E_324, formatStackTrace("", e.what())));
  }
  if (isMalformed(err)) return boundaryError(m_con, E_324, err);
  return withCommittedLoads(std::move(err));
}

bool QuelmarkRows::HasNextResultSet() {
  if (m_bNoExecute) {
    debugLine(m_con, "HasNextResultSet return false for no execution");
    return false;
  }
  if (m_nFakeState != 0) {
    debugLine(m_con, "HasNextResultSet return true for fake result set");
    return true;
  }
  if (m_abyCurrentParcelHeader.empty()) {
    debugLine(m_con, "HasNextResultSet return false for no current parcel");
    return false;
  }
  if (errorIsReallyWarning(m_uWarningCode)) {
    debugLine(m_con, [&] { return qm::Sprintf("HasNextResultSet return false for warning %v", m_uWarningCode); });
    return false;
  }
  const std::uint16_t f = cookedFlavorOf(m_abyCurrentParcelHeader);
  const bool b = f != PCLENDREQUEST;
  debugLine(m_con, [&] { return qm::Sprintf("HasNextResultSet return %v for parcel %v", b, flavorName(f)); });
  return b;
}

qm::Error QuelmarkRows::nextResultSetImpl() {
  if (m_nFakeState != 0) {
    m_nFakeState = 0;
    return {};
  }
  if (m_rushdrainManager && m_con->m_params.M_uConnectFunction == 1) {
    m_rushdrainBlock.reset();
    BoundedContext bounded(exportStepParent(*this), exportStepSeconds(*this));
    if (qm::Error err = m_rushdrainManager->nextExportResultSet(bounded.ctx)) return err;
  }
  qm::Error err = consumeCurrentResultSet();
  if (err) return err;
  if (!HasNextResultSet()) return qm::ErrEndOfData();
  std::vector<ByteView> aParcels = getParcelHeadersFromCurrent(m_abyCurrentParcelHeader);
  if (qm::Error e = gatherStatementHead(aParcels)) return e;
  return processResponseBundle({}, std::move(aParcels));
}

qm::Error QuelmarkRows::NextResultSet() {
  qm::Error err;
  try {
    err = nextResultSetImpl();
  } catch (const std::exception& e) {
    return makeDriverError(m_con, err, Rep1(E_320, formatStackTrace("", e.what())));
  }
  if (isMalformed(err)) return boundaryError(m_con, E_320, err);
  return withCommittedLoads(std::move(err));
}

qm::Error QuelmarkRows::closeImpl() {
  if (m_bClosed.exchange(true, std::memory_order_acq_rel)) return {};
  // Nothing reads the responses of closed rows: their storage serves the
  // session's next answers.
  releaseResponseStorage();
  if (m_partition == Partition::Console) return {};
  unregisterRowsHandle(m_uRowsHandle, this);
  if (m_bFreedSpool.exchange(true)) return {};
  std::vector<Bytes> aParcels{makeParcel(PCLCANCEL, {})};
  auto r = initControlData(MESSAGE_KIND_CONTINUE, m_uRequestNumber, std::move(aParcels));
  if (!r.ok())
    debugLine(m_con, [&] { return qm::Sprintf("Rows.Close ignoring OIDC/OAuth token error: %v", r.error()); });
  NetworkIO io;
  io.abyMsgToSend = std::move(*r);
  io.pabyContinueContext = &m_abyContinueContextBody;
  ExchangeResult xr = continueExchange(io, true);
  if (xr.err) return xr.err;
  if (debugLog() && xr.message.size() > MESSAGE_HEADER_SIZE)
    debugLogParcelHeaders("Rows.Close", getParcelHeadersFromCurrent(ByteView(xr.message).subspan(MESSAGE_HEADER_SIZE)));
  return processMessageSuccessOrError(*m_con, xr.message, false);
}

qm::Error QuelmarkRows::InterruptError(const qm::Error& ctxErr, bool bStepEnded) {
  // A fetch that the interruption ended and that had to give the session up
  // has said so, and what became of its transaction: that answer stands
  // (read only once the fetch has ended: it is the fetch's own).
  if (bStepEnded && m_errContinue && m_errContinue.Is(qm::ErrBadConnection())) return m_errContinue;
  qm::Error err = makeInterruptError(m_con, ctxErr, false);
  return withCommittedLoads(err ? err : ctxErr);
}

qm::Error QuelmarkRows::withCommittedLoads(qm::Error err) const {
  if ((m_asCommittedLoads.empty() && !m_bCommittedWork) || err.IsNil() || err.Object() == qm::ErrEndOfData().Object())
    return err;
  return loadsCommittedError(*m_con, m_asCommittedLoads, std::move(err), m_bCommittedWork);
}

qm::Error QuelmarkRows::committedLoadsNoted(qm::Error err) const {
  return loadsCommittedNoted(m_asCommittedLoads, std::move(err), m_bCommittedWork);
}

bool QuelmarkRows::AnswerComplete() {
  if (m_bExportedWhole) return true;
  if (m_bNoExecute || m_nFakeState != 0 || m_rushdrainManager || m_partition == Partition::Console) return false;
  if (!m_bFreedSpool.load() || m_errContinue || !m_aColumnMetadata.empty()) return false;
  // Nothing left to read: the cursor is at its end already.
  if (m_abyCurrentParcelHeader.empty()) return true;
  // The rest of the answer up to its end of request (the statuses of the
  // further statements of a batch, say) holds no result with columns or rows.
  for (ByteView cur = m_abyCurrentParcelHeader; !cur.empty();) {
    auto h = readParcelHeader(cur);
    if (!h || h->uTotalLength == 0 || h->uTotalLength > cur.size()) return false;
    switch (h->uCookedFlavor) {
      case PCLENDREQUEST:
        return true;
      case PCLRECORD:
      case PCLMULTIPARTRECORD:
      case PCLENDMULTIPARTRECORD:
      case PCLDATAINFO:
      case PCLDATAINFOX:
      case PCLPREPINFO:
      case PCLPREPINFOX:
      case PCLSTATEMENTINFO:
      case PCLRESULTSET:
        return false;
      default:
        cur = cur.subspan(h->uTotalLength);
    }
  }
  return false;
}

qm::Error QuelmarkRows::Close() {
  if (hasLog(m_con, LOG_TRACE)) traceLine(m_con, qm::Sprintf("> enter Rows.Close %v", String()));
  qm::Error err;
  try {
    if (m_rushdrainManager && m_con->m_params.M_uConnectFunction == 1 && !IsClosed()) err = rushdrainClose();
    err = concatErrors(err, "Followed by ", closeImpl());
  } catch (const std::exception& e) {
    err = makeDriverError(m_con, err, Rep1(E_325, formatStackTrace("", e.what())));
  }
  if (isMalformed(err)) err = boundaryError(m_con, E_325, err);
  err = withCommittedLoads(std::move(err));
  if (hasLog(m_con, LOG_TRACE)) traceLine(m_con, qm::Sprintf("< leave Rows.Close %v err=%v", String(), err));
  return err;
}

std::string QuelmarkRows::ColumnTypeDatabaseTypeName(int i) {
  if (m_nFakeState != 0) return i >= 0 && i < 9 ? std::string(kFakeColumnTypeNames[i]) : std::string();
  if (i < 0 || static_cast<std::size_t>(i) >= m_aColumnMetadata.size()) return {};
  return m_aColumnMetadata[i].M_sTypeName;
}

qm::dbi::ColumnLength QuelmarkRows::ColumnTypeLength(int i) {
  if (m_nFakeState != 0) return i >= 0 && i < 9 ? qm::dbi::ColumnLength{kFakeColumnLengths[i], kFakeColumnHasVarLen[i]}
                                                : qm::dbi::ColumnLength{};
  if (i < 0 || static_cast<std::size_t>(i) >= m_aColumnMetadata.size()) return {};
  const auto& md = m_aColumnMetadata[i];
  return {static_cast<std::int64_t>(md.M_uByteCount), md.m_bHasVarLength};
}

qm::dbi::ColumnNullable QuelmarkRows::ColumnTypeNullable(int i) {
  if (m_nFakeState != 0) return {false, true};
  if (i < 0 || static_cast<std::size_t>(i) >= m_aColumnMetadata.size()) return {};
  return {m_aColumnMetadata[i].M_bNullable, true};
}

qm::dbi::ColumnPrecisionScale QuelmarkRows::ColumnTypePrecisionScale(int i) {
  if (m_nFakeState != 0) return {0, 0, false};
  if (i < 0 || static_cast<std::size_t>(i) >= m_aColumnMetadata.size()) return {};
  const auto& md = m_aColumnMetadata[i];
  return {md.M_uPrecision, md.M_uScale, md.m_bHasPrecScale};
}

qm::dbi::Kind QuelmarkRows::ColumnTypeScanType(int i) {
  if (m_nFakeState != 0) return i >= 0 && i < 9 ? kFakeColumnKinds[i] : qm::dbi::Kind::Any;
  if (i < 0 || static_cast<std::size_t>(i) >= m_atColumnScanTypes.size()) return qm::dbi::Kind::Any;
  switch (m_atColumnScanTypes[i]) {
    case ScanType::T_byteSlice: return qm::dbi::Kind::Bytes;
    case ScanType::T_float64: return qm::dbi::Kind::Float64;
    case ScanType::T_int8: return qm::dbi::Kind::Int8;
    case ScanType::T_int16: return qm::dbi::Kind::Int16;
    case ScanType::T_int32: return qm::dbi::Kind::Int32;
    case ScanType::T_int64: return qm::dbi::Kind::Int64;
    case ScanType::T_string: return qm::dbi::Kind::Text;
    case ScanType::T_QuelmarkValue: return qm::dbi::Kind::Object;
  }
  return qm::dbi::Kind::Any;
}

}  // namespace quelmarksql
