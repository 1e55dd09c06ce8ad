#include "quelmarksql/request/QuelmarkRows.h"

#include <algorithm>
#include <map>
#include <shared_mutex>

#include "platform/Format.h"
#include "quelmarksql/errors/ErrorUtil.h"
#include "quelmarksql/errors/Messages.h"
#include "quelmarksql/request/QuelmarkRowsDetail.h"
#include "quelmarksql/session/QuelmarkConnection.h"
#include "quelmarksql/wire/ParcelFlavors.h"
#include "quelmarksql/wire/ProtocolNames.h"
#include "quelmarksql/request/ElicitData.h"
#include "quelmarksql/request/QuelmarkStatement.h"
#include "quelmarksql/session/IdentityProviderLogon.h"
#include "quelmarksql/session/LogonController.h"
#include "quelmarksql/session/Exchange.h"
#include "quelmarksql/session/NetworkIO.h"
#include "quelmarksql/request/QuelmarkRequest.h"

namespace quelmarksql {

using namespace rowsdetail;

namespace {

// The table lives until the process ends and is never destroyed: a request
// that still runs on another thread while the host exits files its rows in
// it after the exit handlers have run.
using RowsHandleMap = std::map<std::uint64_t, std::shared_ptr<QuelmarkRows>>;
std::shared_mutex& g_mutexRowsHandles = *new std::shared_mutex;
RowsHandleMap& g_mapRowsHandles = *new RowsHandleMap;
// The node of the last entry taken out, kept for the next one filed (a
// request then allocates no node); under g_mutexRowsHandles.
RowsHandleMap::node_type& g_spareRowsNode = *new RowsHandleMap::node_type;

}  // namespace

// ---------------------------------------------------------------- helpers

namespace {

// Column lists longer than this are not kept for a later request.
constexpr std::size_t kMaxSpareColumns = 256;

// The session of a rows object that owns it (a session command's statement
// only borrows it): none when borrowed.
QuelmarkConnection* owningSession(const std::shared_ptr<quelmarkStatement>& stmt) {
  return stmt && stmt->m_con && stmt->m_con.use_count() != 0 ? stmt->m_con.get() : nullptr;
}

}  // namespace

QuelmarkRows::~QuelmarkRows() {
  // Lists still as read from their parcel go back to the session; the lists
  // kept before are destroyed with this object, outside the lock.
  if (m_uColumnsFromParcel == 0 || m_uColumnsFromParcel != m_uColumnsVersion) return;
  if (m_aColumnMetadata.size() > kMaxSpareColumns || m_asColumnNames.size() != m_aColumnMetadata.size() ||
      m_atColumnScanTypes.size() != m_aColumnMetadata.size())
    return;
  QuelmarkConnection* con = owningSession(m_stmt);
  if (con == nullptr) return;
  std::lock_guard<std::mutex> lock(con->m_mutexSpareColumns);
  QuelmarkConnection::SpareColumnLists& sp = con->m_spareColumns;
  sp.cols.m_aColumnMetadata.swap(m_aColumnMetadata);
  sp.cols.m_asColumnNames.swap(m_asColumnNames);
  sp.cols.m_atColumnScanTypes.swap(m_atColumnScanTypes);
  sp.abyParcel.swap(m_abyColumnsParcel);
  sp.bQuelmarkValues = m_bColumnsQuelmarkValues;
}

qm::Error QuelmarkRows::readDataInfoColumns(const MetadataSettings& ms, std::uint16_t uFlavor, ByteView parcel) {
  // The parcel by its own length (the view may run on past it); a parcel
  // that cannot be framed is left to the reader, which reports it.
  ByteView own;
  if (auto h = readParcelHeader(parcel); h && h->uTotalLength <= parcel.size()) own = parcel.first(h->uTotalLength);
  // Only lists read into empty ones are taken or kept (an export's lists
  // gather the columns of several parcels).
  const bool bFresh = m_aColumnMetadata.empty() && m_asColumnNames.empty() && m_atColumnScanTypes.empty();
  QuelmarkConnection* con = own.empty() || ms.bDebugLog || !bFresh ? nullptr : owningSession(m_stmt);
  if (con != nullptr) {
    std::lock_guard<std::mutex> lock(con->m_mutexSpareColumns);
    QuelmarkConnection::SpareColumnLists& sp = con->m_spareColumns;
    if (sp.bQuelmarkValues == ms.m_bQuelmarkValues && sp.abyParcel.size() == own.size() &&
        std::equal(own.begin(), own.end(), sp.abyParcel.begin())) {
      // The session keeps the empty lists of this object in exchange.
      sp.cols.m_aColumnMetadata.swap(m_aColumnMetadata);
      sp.cols.m_asColumnNames.swap(m_asColumnNames);
      sp.cols.m_atColumnScanTypes.swap(m_atColumnScanTypes);
      sp.abyParcel.swap(m_abyColumnsParcel);
      sp.abyParcel.clear();
      m_bColumnsQuelmarkValues = ms.m_bQuelmarkValues;
      touched();
      m_uColumnsFromParcel = m_uColumnsVersion;
      return {};
    }
  }
  ColumnLists& cols = *this;
  if (qm::Error err = parseDataInfoParcel(ms, cols, uFlavor, parcel)) return err;
  if (con != nullptr && m_aColumnMetadata.size() <= kMaxSpareColumns) {
    m_abyColumnsParcel.assign(own.begin(), own.end());
    m_bColumnsQuelmarkValues = ms.m_bQuelmarkValues;
    m_uColumnsFromParcel = m_uColumnsVersion;
  }
  return {};
}

RequestComposeSettings QuelmarkRows::composeSettings() const {
  RequestComposeSettings rs;
  rs.m_sNativeSQL = m_sNativeSQL;
  rs.m_bSendRunStartupParcel = m_bSendRunStartupParcel;
  rs.m_bSendSIP = m_bSendSIP;
  rs.m_bWantSIP = m_bWantSIP;
  rs.m_bUseLOB = m_bUseLOB;
  rs.m_byRPO = m_byRPO;
  rs.m_byLOBSelect = m_byLOBSelect;
  rs.m_byCLOBTranslate = m_byCLOBTranslate;
  rs.m_byAGKR = m_byAGKR;
  rs.m_bUseUDTTransforms = m_bUseUDTTransforms;
  rs.m_bUseArrayTransform = m_bUseArrayTransform;
  rs.m_bFailFast = m_bFailFast;
  rs.m_bWantBigRows = m_bWantBigRows;
  rs.m_bProcessingBatchRequest = m_bProcessingBatchRequest;
  rs.m_uRequestLimit = m_uRequestLimit;
  rs.m_uResponseLimit = m_uResponseLimit;
  return rs;
}

ServerFeatures QuelmarkRows::serverFeatures() const {
  const Config& c = m_con->m_config;
  ServerFeatures f;
  f.M_uVSDSupport = c.M_uVSDSupport;
  f.M_uMaxAvailableBytesInResponseRow = c.M_uMaxAvailableBytesInResponseRow;
  f.M_uXMLDataTypeAndXQuerySupport = c.M_uXMLDataTypeAndXQuerySupport;
  f.M_uQMWMFailFastSupport = c.M_uQMWMFailFastSupport;
  f.M_uArrayDataTypeSupport = c.M_uArrayDataTypeSupport;
  f.M_uExtendedObjectNamesInParcels = c.M_uExtendedObjectNamesInParcels;
  f.M_uStructSupport = c.M_uStructSupport;
  f.M_uTrustedSQLRequestSupport = c.M_uTrustedSQLRequestSupport;
  f.M_uStatementIndependenceSupport = c.M_uStatementIndependenceSupport;
  f.M_uSPDynamicResultSetsSupport = c.M_uSPDynamicResultSetsSupport;
  return f;
}

MetadataSettings QuelmarkRows::metadataSettings() const {
  MetadataSettings s;
  s.con = m_con;
  s.m_bColumnName = m_bColumnName;
  s.m_bColumnType = m_bColumnType;
  s.m_bQuelmarkValues = m_bQuelmarkValues;
  s.m_bLocalCatalog = m_con->m_params.M_bLocalCatalog;
  s.M_uVSDSupport = m_con->m_config.M_uVSDSupport;
  s.bDebugLog = debugLog();
  return s;
}

qm::Result<Bytes> QuelmarkRows::initControlData(std::uint8_t uKind, std::uint32_t uRequestNumber,
                                                std::vector<Bytes> aParcels) {
  QuelmarkConnection& con = *m_con;
  ControlDataSettings cds;
  cds.m_bSessionSupportsRNP = con.m_bSessionSupportsRNP;
  cds.m_bSessionSupportsRedrive = con.m_bSessionSupportsRedrive;
  cds.m_bSessionShouldUseRedrive = con.m_bSessionShouldUseRedrive;
  cds.uRedrive = con.m_params.M_uRedrive;
  cds.uRedriveCapability = databaseCapableOfRedriveLevel(con);
  cds.abyContinueContextBody = m_abyContinueContextBody.empty() ? nullptr : &m_abyContinueContextBody;
  // The identity-provider logon's token finders, replayed in order (a cached
  // token, a refreshed one or a new grant); the first failure ends the
  // replay and comes back beside the message, which carries the pairs found
  // before it.
  qm::Error errTokens;
  const std::vector<std::string> asFinders = con.m_setTokenFinders->ToSlice();
  for (const std::string& sFinder : asFinders) {
    auto r = findToken(con, sFinder);
    if (r.ok() && r->has_value() && ((*r)->first.size() > 0xFFFF || (*r)->second.size() > 0xFFFF)) {
      r = qm::Error::New(qm::Sprintf("a scope of %v bytes or a token of %v bytes does not fit the OAuth tokens parcel",
                                     (*r)->first.size(), (*r)->second.size()));
    }
    if (!r.ok()) {
      errTokens = r.error();
      break;
    }
    if (r->has_value()) cds.aTokens.push_back(std::move(**r));
  }
  Bytes msg = quelmarksql::initControlData(con, uKind, uRequestNumber, std::move(aParcels), cds);
  if (debugLog()) {
    debugLine(m_con, qm::Sprintf("initControlData: m_setTokenFinders.Len=%v pairs=%v recoverable=%v redrive=%v "
                                 "capability=%v err=%v",
                                 asFinders.size(), cds.aTokens.size(), cds.m_bSessionSupportsRNP, cds.uRedrive,
                                 cds.uRedriveCapability, errTokens));
    debugLine(m_con, qm::Sprintf("initControlData: uControlDataLength=%v", getUint32BE(msg, MSG_OFS_CONTROL_DATA_LEN)));
  }
  return qm::Result<Bytes>(std::move(msg), errTokens);
}

ByteView QuelmarkRows::adoptResponse(Bytes message) {
  // The previous response stays alive for one more exchange: a record being
  // joined may still point into it.
  m_abyPreviousResponse = std::move(m_abyResponse);
  // The cursor never stays in the response before: its storage goes with the
  // next adoption, or takes the next Continue's answer. Whoever adopts places
  // the cursor in the new response; an answer that places none (an error, a
  // batch row's errors, an end of request) leaves none.
  m_abyCurrentParcelHeader = {};
  m_abyResponse = std::move(message);
  if (m_abyResponse.size() >= MESSAGE_HEADER_SIZE)
    m_uRequestNumber = getUint32BE(m_abyResponse, MSG_OFS_REQUEST_NUMBER);
  if (m_abyResponse.size() <= MESSAGE_HEADER_SIZE) return {};
  return ByteView(m_abyResponse).subspan(MESSAGE_HEADER_SIZE);
}

Bytes QuelmarkRows::takeSpareResponse() {
  Bytes aby;
  if (m_con && !m_con->m_aabySpareResponses.empty()) {
    aby = std::move(m_con->m_aabySpareResponses.back());
    m_con->m_aabySpareResponses.pop_back();
  } else if (m_con) {
    aby.swap(m_con->m_abySpareShortResponse);
  }
  return aby;
}

void QuelmarkRows::releaseResponseStorage() {
  // The storage of long answers is worth keeping (two are what one answer
  // of many responses holds at a time), and one short answer's, which the
  // next short request takes.
  constexpr std::size_t kWorthKeeping = 64 * 1024;
  constexpr std::size_t kKept = 2;
  m_abyCurrentParcelHeader = {};
  for (Bytes* p : {&m_abyResponse, &m_abyPreviousResponse}) {
    if (m_con && p->capacity() >= kWorthKeeping && m_con->m_aabySpareResponses.size() < kKept)
      m_con->m_aabySpareResponses.push_back(std::move(*p));
    else if (m_con && p->capacity() != 0 && p->capacity() < kWorthKeeping &&
             m_con->m_abySpareShortResponse.capacity() == 0) {
      // A short answer's, emptied: the next request receives its header and
      // message into it.
      m_con->m_abySpareShortResponse.swap(*p);
      m_con->m_abySpareShortResponse.clear();
    }
    *p = Bytes();
  }
}

std::vector<ByteView> QuelmarkRows::setCurrentResponse(Bytes message) {
  const ByteView abyBody = adoptResponse(std::move(message));
  if (abyBody.empty()) return {};
  return getParcelHeadersFromCurrent(abyBody);
}

std::string QuelmarkRows::String() const {
  const std::string sStmt = m_stmt ? m_stmt->String() : std::string("<nil>");
  return qm::Sprintf("%v rows=%p noex=%v fake=%v freed=%v closed=%v req=%v stmt=%v acttype=%v actcnt=%v params=%v cols=%v",
                     sStmt, static_cast<const void*>(this), m_bNoExecute, m_nFakeState,
                     m_bFreedSpool.load(), m_bClosed.load(), m_uRequestNumber, m_uStatementNumber, m_uActivityType,
                     m_uActivityCount, m_aParamMetadata.size(), m_aColumnMetadata.size());
}

ResultMetadata QuelmarkRows::GetResultMetadata() const {
  ResultMetadata md;
  md.M_uRequestNumber = m_uRequestNumber;
  md.M_uStatementNumber = m_uStatementNumber;
  md.M_uActivityType = m_uActivityType;
  md.M_sActivityName = std::string(activityName(m_uActivityType));
  md.M_uActivityCount = m_uActivityCount;
  md.M_uWarningCode = m_uWarningCode;
  md.M_sWarningMsg = m_sWarningMsg;
  md.M_aColumnMetadata = m_aColumnMetadata;
  md.M_aParamMetadata = m_aParamMetadata;
  return md;
}

bool isAnsiMode(const QuelmarkConnection& con) {
  const std::string& t = con.m_params.M_sTMode;
  return t == "ANSI" || (t == "DEFAULT" && con.m_config.M_sDefaultTransactionSemantics == "A");
}

// ---------------------------------------------------------------- rows table

std::shared_ptr<QuelmarkRows> QuelmarkRowsFromHandle(std::uint64_t uLog, std::uint64_t uRowsHandle) {
  if (uLog & LOG_TRACE)
    logMsg(LOG_TAG_DRIVER, "TRACE", qm::Sprintf("> enter QuelmarkRowsFromHandle uRowsHandle=%v", uRowsHandle));
  std::shared_ptr<QuelmarkRows> rows;
  {
    std::shared_lock<std::shared_mutex> lock(g_mutexRowsHandles);
    auto it = g_mapRowsHandles.find(uRowsHandle);
    if (it != g_mapRowsHandles.end()) rows = it->second;
  }
  if (uLog & LOG_TRACE)
    logMsg(LOG_TAG_DRIVER, "TRACE", qm::Sprintf("< leave QuelmarkRowsFromHandle uRowsHandle=%v", uRowsHandle));
  return rows;
}

void registerRowsHandle(std::uint64_t uRowsHandle, const std::shared_ptr<QuelmarkRows>& rows) {
  if (uRowsHandle == 0) return;
  std::unique_lock<std::shared_mutex> lock(g_mutexRowsHandles);
  if (!g_spareRowsNode.empty() && !g_mapRowsHandles.contains(uRowsHandle)) {
    RowsHandleMap::node_type node = std::move(g_spareRowsNode);
    node.key() = uRowsHandle;
    node.mapped() = rows;
    g_mapRowsHandles.insert(std::move(node));
    return;
  }
  g_mapRowsHandles[uRowsHandle] = rows;
}

void unregisterRowsHandle(std::uint64_t uRowsHandle, const QuelmarkRows* rows) {
  if (uRowsHandle == 0) return;
  std::shared_ptr<QuelmarkRows> drop;  // released outside the lock
  std::unique_lock<std::shared_mutex> lock(g_mutexRowsHandles);
  auto it = g_mapRowsHandles.find(uRowsHandle);
  if (it != g_mapRowsHandles.end() && it->second.get() == rows) {
    RowsHandleMap::node_type node = g_mapRowsHandles.extract(it);
    drop = std::move(node.mapped());
    if (g_spareRowsNode.empty()) g_spareRowsNode = std::move(node);
  }
}

// ---------------------------------------------------------------- request composition

qm::Error QuelmarkRows::executeSQLRequest(const qm::ContextPtr& ctx, const std::vector<NamedValue>& aBindValues,
                                          const std::vector<bindMetadata>& aBindMetadata, Bytes* pDataParcels) {
  QuelmarkConnection& con = *m_con;
  const RequestComposeSettings rs = composeSettings();
  const ServerFeatures f = serverFeatures();
  m_outcome = RequestOutcome::NotSent;
  // A failure once the request's first answer came: the database's own
  // answer, or an exchange after it (a large object sent, the rest of the
  // answer) that ended without one.
  const auto afterAnswer = [this](const qm::Error& err) {
    m_outcome = isDatabaseError(err) ? RequestOutcome::Answered : RequestOutcome::Unknown;
    return err;
  };
  ComposeInput in;
  in.rs = &rs;
  in.features = &f;
  in.partition = m_partition;
  in.bPromptMode = con.m_bPromptMode;
  in.aBindValues = aBindValues;
  in.aBindMetadata = aBindMetadata;
  in.pDataParcels = pDataParcels;

  Bytes msg;
  if (!m_bReceiveOnly) {
    std::uint64_t uRushfillCurrentRow = 0;
    std::vector<Bytes> aParcels = composeRequestParcels(in, uRushfillCurrentRow);
    if (uRushfillCurrentRow == RUSHFILL_NO_ROW_FITTED) {
      // A load row that no request can carry is refused, never dropped.
      con.m_nRushfillCurrentRow = -1;
      return formatError({}, "A bulk-load row does not fit into a request of at most %v bytes", m_uRequestLimit);
    }
    con.m_nRushfillCurrentRow = static_cast<std::int64_t>(uRushfillCurrentRow);
    auto r = initControlData(MESSAGE_KIND_START, NEW_REQUEST_NUMBER, std::move(aParcels));
    if (!r.ok()) return r.error();
    msg = std::move(*r);
  }

  const std::uint32_t uRequest = msg.size() >= MESSAGE_HEADER_SIZE ? getUint32BE(msg, MSG_OFS_REQUEST_NUMBER) : 0;
  ExchangeResult xr;
  NetworkIO io;
  io.abyMsgToSend = std::move(msg);
  io.pabyContinueContext = &m_abyContinueContextBody;
  if (!m_bSendOnly) io.abyReceiveBuffer = takeSpareResponse();
  if (m_bSendOnly) {
    return sendMessage(con, io);
  } else if (m_bReceiveOnly) {
    // A bulk session's wait for its answer ends with the caller's context
    // (request_timeout, cancel); nothing is aborted, the manager drops the
    // session instead.
    if (con.m_params.M_uConnectFunction != 0) io.ctx = ctx;
    xr = receiveMessage(con, io, {});
    if (con.m_params.M_uConnectFunction != 0) xr.err = withInterruptionTold(con, ctx, std::move(xr.err));
  } else if (con.m_params.M_uConnectFunction != 0) {
    io.ctx = ctx;
    xr = sendAndReceive(con, io);
    xr.err = withInterruptionTold(con, ctx, std::move(xr.err));
  } else {
    io.ctx = ctx;
    io.bAbortable = true;
    xr = sendAndReceive(con, io);
    m_bAbortSent = xr.bAbortSent;
    m_bAbortFoundNothing = xr.bAbortFoundNothing;
    // The Abort ended the request on the server: its spool is gone, and a
    // cancel parcel for it would only add an exchange to the aborted one.
    if (m_bAbortSent) m_bFreedSpool = true;
  }
  m_outcome = xr.err ? requestOutcome(con, uRequest, xr) : RequestOutcome::Answered;
  // An interrupted request's Abort answered by a failure (3110): the
  // database rolled its transaction back.
  if (xr.err && xr.bAbortSent && xr.bAnswered && xr.message.size() > MESSAGE_HEADER_SIZE &&
      hasParcelOfCookedFlavor(ByteView(xr.message).subspan(MESSAGE_HEADER_SIZE), PCLFAILURE))
    m_bDatabaseRolledBack = true;
  if (xr.err) return xr.err;

  std::vector<ByteView> aParcels = setCurrentResponse(std::move(xr.message));
  if (debugLog()) debugLogParcelHeaders("newQuelmarkRows", aParcels);

  qm::Error errFile;
  while (flavorAt(aParcels, 0) == PCLELICITFILE) {
    ElicitOutcome o = processElicitFileParcel(*this, ctx, aParcels[0]);
    errFile = o.fileErr;
    if (o.err) return afterAnswer(o.err);
    aParcels = setCurrentResponse(std::move(o.abyResponse));
  }
  while (flavorAt(aParcels, 0) == PCLELICITDATA) {
    ElicitOutcome o = processElicitDataParcel(*this, ctx, aParcels[0]);
    errFile = o.fileErr;
    if (o.err) return afterAnswer(o.err);
    aParcels = setCurrentResponse(std::move(o.abyResponse));
  }

  processEndRequest(aParcels);
  // Counted also when the Abort was sent: a segment whose whole answer
  // crossed its Abort inserted its rows.
  if (m_bProcessingBatchRequest && m_abyResponse.size() > MESSAGE_HEADER_SIZE)
    addBatchActivityCounts(ByteView(m_abyResponse).subspan(MESSAGE_HEADER_SIZE));
  // The statement's status came: a failure while the rest of its head is
  // read is the rest of the answer's, as a fetch's is.
  if (!m_bProcessingBatchRequest)
    if (qm::Error e = gatherStatementHead(aParcels)) return e;
  qm::Error err = processResponseBundle(errFile, std::move(aParcels));
  if (err) return err;
  err = fetchMessagesFromResultSet();
  if (err) return err;

  if (m_uWarningCode == 5526 || m_uWarningCode == 5603 || m_uWarningCode == 7980) {
    qm::Error cause = m_sWarningMsg.empty() ? qm::Error() : qm::Error::New(m_sWarningMsg);
    err = formatDatabaseError(m_con, cause, m_uWarningCode, 0, m_sRawWarningMsg);
    debugLine(m_con, qm::Sprintf("warningIsReallyError: %v %v", con.String(), err));
    return err;
  }

  if (m_sExportPathName.empty()) return {};
  return exportResultSets(ctx);
}

}  // namespace quelmarksql
