#include "quelmarksql/request/QuelmarkRequest.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <mutex>
#include <utility>

#include "platform/Format.h"
#include "platform/ReleaseLater.h"
#include "platform/Startup.h"
#include "quelmarksql/session/Config.h"
#include "quelmarksql/errors/ErrorUtil.h"
#include "quelmarksql/base/Log.h"
#include "quelmarksql/errors/Messages.h"
#include "quelmarksql/errors/SQLState.h"
#include "quelmarksql/base/OSUtil.h"
#include "quelmarksql/net/Socket.h"
#include "quelmarksql/session/QuelmarkConnection.h"
#include "quelmarksql/session/IdentityProviderLogon.h"
#include "quelmarksql/idp/TokenMode.h"
#include "quelmarksql/net/HttpClient.h"
#include "quelmarksql/base/URL.h"
#include "quelmarksql/session/Exchange.h"
#include "quelmarksql/session/SessionCommands.h"
#include "quelmarksql/base/StringUtil.h"
#include "quelmarksql/request/BulkManagers.h"
#include "quelmarksql/request/DbiValues.h"
#include "quelmarksql/request/FileImport.h"
#include "quelmarksql/request/QuelmarkResult.h"
#include "quelmarksql/request/QuelmarkRows.h"
#include "quelmarksql/request/QuelmarkStatement.h"
#include "quelmarksql/request/QuelmarkTransaction.h"
#include "quelmarksql/wire/StatusParcels.h"
#include "quelmarksql/request/StoredProcedure.h"

namespace quelmarksql {

bool failureTookSegmentsBefore(const QuelmarkRows& rows) {
  return isAnsiMode(*rows.m_con) ? rows.m_bDatabaseRolledBack : !rows.m_bCommitRequest;
}

namespace {

// Seconds the application session's own commit may take after a bulk load
// of the same request committed, when no request timeout is set.
constexpr std::uint32_t kOwnCommitSeconds = 60;

// The bounded time of its own that a step of a request gets once the
// caller's ender can no longer undo what the request did: request_timeout,
// else kOwnCommitSeconds, whatever ends the caller's context.
qm::ScopedTimeout ownBound(const QuelmarkRows& rows) {
  return qm::ScopedTimeout(nullptr,
                           std::chrono::seconds(rows.m_uRequestTimeout != 0 ? rows.m_uRequestTimeout : kOwnCommitSeconds));
}

// The session's auto-commit mode set for a scope, and put back at its end.
class AutoCommitScope {
 public:
  AutoCommitScope(QuelmarkConnection& con, bool bOn) : m_con(con), m_bBefore(con.m_bAutoCommit.exchange(bOn)) {}
  ~AutoCommitScope() { m_con.m_bAutoCommit = m_bBefore; }
  AutoCommitScope(const AutoCommitScope&) = delete;
  AutoCommitScope& operator=(const AutoCommitScope&) = delete;

 private:
  QuelmarkConnection& m_con;
  const bool m_bBefore;
};

void requestDebugLine(const QuelmarkConnection* con, const std::string& s) {
  if (hasLog(con, LOG_DEBUG)) logMsg(LOG_TAG_DRIVER, "DEBUG", s);
}

std::shared_ptr<QuelmarkConnection> nonOwning(QuelmarkConnection& con) {
  return std::shared_ptr<QuelmarkConnection>(std::shared_ptr<void>(), &con);
}

// The session as escape processing sees it. The token-mode directives of a
// request (`rows`) run under the request's context (`ctx`), bounded by its
// request_timeout.
class ConnectionEscapeSession : public EscapeSession {
 public:
  explicit ConnectionEscapeSession(QuelmarkConnection& con, const QuelmarkRows* rows = nullptr,
                                   qm::ContextPtr ctx = nullptr)
      : m_con(con), m_rows(rows), m_ctx(std::move(ctx)) {
    const quelmarksql::Config& c = con.m_config;
    m_cfg.M_uAGKRSupport = c.M_uAGKRSupport;
    m_cfg.M_uDatabaseVersionNumber = c.M_uDatabaseVersionNumber;
    m_cfg.M_sDatabaseVersion = c.M_sDatabaseVersion;
    m_cfg.M_uAMPCount = c.M_uAMPCount;
    m_cfg.M_sDefaultTransactionSemantics = c.M_sDefaultTransactionSemantics;
    m_cfg.M_uCheckWorkloadSupport = c.M_uCheckWorkloadSupport;
    m_cfg.M_uQMWMFailFastSupport = c.M_uQMWMFailFastSupport;
  }
  const QuelmarkConnection* Connection() const override { return &m_con; }
  const ConParams& Params() const override { return m_con.m_params; }
  const NativeSQLConfig& Config() const override { return m_cfg; }
  std::string ConfigResponseJSON() const override { return configToJSON(m_con.m_config); }
  std::string GatewayConfigJSON() const override { return gtwConfigToJSON(m_con.m_gtwConfig); }
  std::uint32_t SessionNumber() const override { return m_con.m_uSessionNumber; }
  std::uint32_t LogonSequenceNumber() const override { return m_con.m_uLogonSequenceNumber; }
  bool LoggedOn() const override { return m_con.m_bLoggedOn; }
  bool AutoCommit() const override { return m_con.m_bAutoCommit; }
  void SetAutoCommit(bool b) override { m_con.m_bAutoCommit = b; }
  std::int64_t DHKE() const override { return m_con.m_nDHKE; }
  std::uint16_t HostID() const override { return m_con.m_uHostID; }
  std::string ConnectionID() const override { return m_con.m_sConnectionID; }
  std::string ConnectedHostName() const override { return m_con.m_sConnectedHostName; }
  // As the socket summary tells them: the recoverable network protocol runs
  // when the session supports it and redrive is above 1; redrive runs when
  // the database asks for it, supports it, and redrive is above 2.
  bool RNPActive() const override { return m_con.m_bSessionSupportsRNP && m_con.m_params.M_uRedrive > 1; }
  bool RedriveActive() const override {
    return m_con.m_bSessionShouldUseRedrive && m_con.m_bSessionSupportsRedrive && m_con.m_params.M_uRedrive > 2;
  }
  std::optional<std::string> LocalAddress() const override {
    if (!m_con.m_socket) return std::nullopt;
    std::string s = m_con.m_socket->LocalAddr();
    if (s.empty()) return std::nullopt;
    return s;
  }
  std::optional<std::string> RemoteAddress() const override {
    if (m_con.m_sRemoteAddress.empty()) return std::nullopt;
    return m_con.m_sRemoteAddress;
  }
  std::int64_t ConnectAttempts() const override { return m_con.m_nConnectAttempts; }
  std::int64_t ConnectFailures() const override { return m_con.m_nConnectFailures; }
  std::int64_t ReconnectAttempts() const override { return m_con.m_nReconnectAttempts; }
  std::string TokenCacheStatus() const override { return m_con.m_extra.m_sTokenCacheStatus; }
  std::string TokenReuseCount() const override { return m_con.m_extra.m_sTokenReuseCount; }
  bool SupportsRecoverableProtocol() const override { return m_con.m_bSessionSupportsRNP; }
  bool UsesRedrive() const override { return m_con.m_bSessionShouldUseRedrive && m_con.m_bSessionSupportsRedrive; }
  std::string ProgramName() const override { return getOSProgramName(&m_con); }
  std::int64_t RushdrainReqMsgLen() const override { return m_con.m_nRushdrainReqMsgLen; }
  std::optional<BulkManagerFacts> FindBulkManager(std::string_view sRequest) const override {
    // An export session of a CSV export finds the managers of its application session.
    const QuelmarkConnection& owner = m_con.m_managerMapOwner ? *m_con.m_managerMapOwner : m_con;
    if (std::shared_ptr<rushdrainManager> d = findRushdrainManager(owner, std::string(sRequest))) {
      BulkManagerFacts f;
      f.kind = BulkManagerFacts::Kind::Rushdrain;
      f.asWarnings = d->getWarnings();
      f.bConnected = d->isConnected();
      if (const QuelmarkConnection* c = d->getControlSession()) f.uControlLogonSequenceNumber = c->m_uLogonSequenceNumber;
      f.exporter = d->getFileExporter();
      f.nFileExporterType = d->getFileExporterType();
      return f;
    }
    std::shared_ptr<rushfillManager> m = findRushfillManager(owner, std::string(sRequest));
    if (!m) return std::nullopt;
    BulkManagerFacts f;
    f.kind = BulkManagerFacts::Kind::Rushfill;
    f.asWarnings = m->getWarnings();
    f.bConnected = m->isConnected();
    if (const QuelmarkConnection* c = m->getControlSession()) f.uControlLogonSequenceNumber = c->m_uLogonSequenceNumber;
    return f;
  }
  std::string RowErrorsText(std::string_view sNativeSQL) const override {
    auto it = m_con.m_mapRequestToErrors.find(std::string(sNativeSQL));
    return it == m_con.m_mapRequestToErrors.end() ? std::string() : it->second.Joined();
  }
  qm::Result<std::string> ProvideToken() override {
    if (!m_con.m_params.M_bTokenMode) return makeDriverError(&m_con, {}, E_354);
    const qm::ScopedTimeout dc = directiveContext();
    auto token = firstFinderToken(dc.ctx());
    if (!token.ok()) return directiveFailure(&m_con, token.error(), dc.ctx());
    return token->value_or(std::string());
  }
  qm::Result<std::string> WebService(std::string_view sMethod, std::string_view sURL, std::string_view sBody) override {
    if (!m_con.m_params.M_bTokenMode) return makeDriverError(&m_con, {}, E_358);
    const std::string sRequestURL = webServiceURL(m_con.m_params.M_sWsEndpoint, sURL);
    HttpHeaders headers{{"Content-Type", "application/json"}, {"Accept", "application/json"}};
    const qm::ScopedTimeout dc = directiveContext();
    auto token = firstFinderToken(dc.ctx());
    if (!token.ok()) return directiveFailure(&m_con, token.error(), dc.ctx());
    if (token->has_value()) {
      if (qm::Error e = requireSecretEndpoint(&m_con, sRequestURL)) return e;
      headers.emplace_back("Authorization", "Bearer " + **token);
    }
    auto body = webServiceBody(&m_con, sBody);
    if (!body.ok()) return body.error();
    requestDebugLine(&m_con, qm::Sprintf("WebService %v %v body(len=%v) bearer=%v", sMethod, outsideURL(sRequestURL),
                                         body->size(), token->has_value()));
    // The bearer token goes only to a peer verified as the provider's peers
    // are (in full unless oidc_sslmode lowers it). A cancel of the request
    // or its request_timeout ends every wait of the exchange.
    NetParams net = oidcNetParams(m_con.m_params);
    net.m_pCtx = dc.ctx();
    auto [resp, err] = DoHttpRequest(net, sMethod, sRequestURL, headers, std::move(*body));
    if (err) return webServiceFailure(&m_con, err, dc.ctx(), net.m_uHTTPMaxBodyBytes);
    return webServiceResult(&m_con, resp.M_nCode, resp.M_sMessage,
                            std::string_view(reinterpret_cast<const char*>(resp.M_abyBody.data()), resp.M_abyBody.size()));
  }
  qm::Error EnsureWritableFile(const std::string& sPath) override {
    EscapeSessionRecord r;
    return r.EnsureWritableFile(sPath);
  }

 private:
  // The context of a token-mode directive: the request's, with a deadline
  // request_timeout seconds ahead when one is set.
  qm::ScopedTimeout directiveContext() const {
    return qm::ScopedTimeout(m_ctx, std::chrono::seconds(m_rows ? m_rows->m_uRequestTimeout : 0));
  }

  // The token of the session's first token finder (none without a finder);
  // an expired one is refreshed or obtained again, under `ctx`.
  qm::Result<std::optional<std::string>> firstFinderToken(const qm::ContextPtr& ctx) {
    const std::vector<std::string> asFinders = m_con.m_setTokenFinders->ToSlice();
    if (asFinders.empty()) return std::optional<std::string>();
    auto r = findToken(m_con, asFinders.front(), ctx);
    if (!r.ok()) return r.error();
    return std::optional<std::string>(r->has_value() ? (*r)->second : std::string());
  }

  QuelmarkConnection& m_con;
  const QuelmarkRows* m_rows;
  qm::ContextPtr m_ctx;
  NativeSQLConfig m_cfg;
};

// Per-request settings from the connection parameters and the server.
void initRequestSettings(QuelmarkRows& rows, bool bResultSetExpected) {
  const QuelmarkConnection& con = *rows.m_con;
  const ConParams& p = con.m_params;
  const Config& c = con.m_config;
  rows.m_partition = partitionOf(p.M_sPartition);
  const bool bConsoleOrMonitor = rows.m_partition == Partition::Console || rows.m_partition == Partition::Monitor;
  rows.m_bUseLOB = p.M_bLOBSupport && c.M_uMultipartParcelAndLOBSupport != 0 && bResultSetExpected && !bConsoleOrMonitor;
  rows.m_bWantSIP = p.M_bSIPSupport && c.M_uSIPResponseSupport != 0;
  rows.m_bSendSIP = p.M_bSIPSupport && c.M_uSIPRequestSupport != 0 && !bConsoleOrMonitor;
  rows.m_uRequestLimit = std::min<std::uint32_t>(p.M_uMaxMessageBodySize, c.M_uMaxRequestSizeInBytes);
  rows.m_uResponseLimit = std::min<std::uint32_t>(p.M_uMaxMessageBodySize, c.M_uMaxResponseSizeInBytes);
  rows.m_bWantBigRows = std::min<std::uint32_t>(p.M_uMaxMessageBodySize, c.M_uMaxAvailableBytesInResponseRow) > 0xFD00;
  rows.m_bCommitRequest = con.m_bAutoCommit && !bConsoleOrMonitor;
  rows.m_bBypassTxCommands = bConsoleOrMonitor;
  rows.m_bFakeResultSets = p.M_bFakeResultSets;
  rows.m_bColumnName = p.M_bColumnName;
  rows.m_bColumnType = p.M_bColumnType;
  rows.m_bPOSIXlt = p.M_bPOSIXlt;
  rows.m_uRequestTimeout = p.M_uRequestTimeout;
  rows.m_uErrorQueryCount = p.M_uErrorQueryCount;
  rows.m_uErrorQueryInterval = p.M_uErrorQueryInterval;
  rows.m_sErrorTable1Suffix = p.M_sErrorTable1Suffix;
  rows.m_sErrorTable2Suffix = p.M_sErrorTable2Suffix;
  rows.m_sErrorTableDatabase = p.M_sErrorTableDatabase;
  rows.m_bManageErrorTables = p.M_bManageErrorTables;
  rows.m_uSessions = p.M_uSessions;
  rows.m_sFieldQuote = p.M_sFieldQuote;
  rows.m_sFieldSeparator = p.M_sFieldSeparator;
  rows.m_bIsGoverned = p.M_bGovern;
  rows.m_bQuelmarkValues = p.M_bQuelmarkValues;
  if (hasLog(&con, LOG_DEBUG))
    requestDebugLine(&con, qm::Sprintf("newQuelmarkRows: m_bUseLOB=%v m_bWantSIP=%v m_bSendSIP=%v m_uResponseLimit=%v",
                                       rows.m_bUseLOB, rows.m_bWantSIP, rows.m_bSendSIP, rows.m_uResponseLimit));
}

BindContext requestBindContext(QuelmarkRows& rows) {
  BindContext bc;
  bc.con = rows.m_con;
  bc.m_bSendSIP = rows.m_bSendSIP;
  bc.m_mapParameterDataTypes = &rows.m_mapParameterDataTypes;
  QuelmarkConnection* con = rows.m_con;
  bc.registerDeferredLob = [con](ByteSeq seq) -> std::int32_t {
    return registerDeferredLob(*con, seq ? Bytes(*seq) : Bytes());
  };
  return bc;
}

bool holdsBatch(const std::vector<NamedValue>& a) {
  return !a.empty() && (a.front().Value.get<HostBatch>() != nullptr || a.front().Value.get<HostNamedBatch>() != nullptr);
}

// Whether a front door's bind block goes the direct road (its data parcels
// written from the block itself): a plain request of the SQL partition
// whose values go the ordinary batch road, with no declared parameter types
// and no debug log (both of which the general road serves).
bool directBlockRoad(const QuelmarkRows& rows) {
  return rows.m_partition == Partition::Sql && !rows.m_bTryRushfill && !rows.m_bRequireRushfill &&
         !rows.m_bTryRushdrain && !rows.m_bRequireRushdrain && rows.m_mapParameterDataTypes.empty() &&
         !hasLog(rows.m_con, LOG_DEBUG);
}

// Whether a bulk load's manager reads a front door's bind block in place:
// a load of bound values (no data file) of the SQL partition, with no
// declared parameter types and no debug log (the general road serves both).
bool loadBlockRoad(const QuelmarkRows& rows) {
  return rows.m_partition == Partition::Sql && (rows.m_bTryRushfill || rows.m_bRequireRushfill) &&
         !rows.m_bTryRushdrain && !rows.m_bRequireRushdrain && !rows.m_fileImporter &&
         rows.m_mapParameterDataTypes.empty() && !hasLog(rows.m_con, LOG_DEBUG);
}

// Whether a request's answer tells what became of the application's
// transaction: any request on the application's session, a prepare
// included (it runs nothing, but a refusal ends the transaction as the
// mode says, whoever prepared: the application, or the driver for a bulk
// load or a file import), except the requests the driver makes for itself
// (BT, the commits, HELP SESSION), and no request on a bulk load's or bulk
// export's own session.
bool tellsApplicationTransaction(const QuelmarkRows& rows) {
  return !(rows.m_stmt && rows.m_stmt->m_bDriverOwn) && rows.m_con->m_params.M_uConnectFunction == 0;
}

// Whether a request's own work could take effect in the database: not a
// prepare (it runs nothing), not a request the driver makes for itself on
// the application's session, and not a request on a bulk load's or bulk
// export's own session (their manager tells what became of the load or the
// export).
bool mayTakeEffect(const QuelmarkRows& rows) {
  return rows.m_byRPO != 'S' && tellsApplicationTransaction(rows);
}

// The error of a single request written without an answer, which never
// reads as a plain failure: one with a statement that commits (COMMIT or
// an outermost ET anywhere in it, the auto-commit epilogue's included) may
// have committed (599); one that rolls back, on a session that lives on,
// may have rolled its transaction back (583); any other request whose work
// could take effect may have run (598), in the transaction of a session
// that lives on (reconnected), or in a transaction of its own (auto-commit
// outside ANSI mode). A request that ran in an open transaction of a session
// that is gone went with it: the lost line's error stands, as it does for a
// request whose work could not take effect. bWasInTransaction: the
// session's transaction was open when the request went out.
qm::Error untold(QuelmarkRows& rows, bool bWasInTransaction, qm::Error err) {
  if (!err || rows.m_outcome != RequestOutcome::Unknown) return err;
  QuelmarkConnection& con = *rows.m_con;
  const TransactionEffect effect = requestEffect(rows, false);
  if (effect.bCommits) return makeDriverError(&con, err, E_599);
  if (!mayTakeEffect(rows)) return err;
  if (effect.bRollsBack) return con.m_socket ? makeDriverError(&con, err, E_583) : err;
  const bool bOwnTransaction = rows.m_bCommitRequest && !rows.m_bBypassTxCommands && !isAnsiMode(con) &&
                               !bWasInTransaction;
  if (con.m_socket || bOwnTransaction) return makeDriverError(&con, err, Rep2(E_598, 1, 1));
  return err;
}

// What a single request's exchange tells: the rollback of the transaction
// that held its work, when a reconnection during the exchange found it
// rolled back, or else what an answer that never came tells (untold).
// uLosses: the session's connection losses before the exchange.
// A session given up during the exchange (its answer cut off by a cancel,
// a time-out or a lost line) took the application's open transaction along:
// the request's own answer says so, not the next call's; a commit that may
// have run (599) says what it says.
qm::Error exchangeOutcome(QuelmarkRows& rows, bool bWasInTransaction, std::uint32_t uLosses, qm::Error err) {
  if (transactionLost(rows, uLosses, err && isDatabaseError(err))) return lostTransactionError(rows, err);
  err = untold(rows, bWasInTransaction, std::move(err));
  if (!err || !tellsApplicationTransaction(rows) || GetErrorCode(err) == 599) return err;
  return withTransactionGivenUp(*rows.m_con, bWasInTransaction, std::move(err));
}

// The batch segment loop: the converted batch of aBindValues, or the rows
// of a front door's planned bind block (pBlock), whose segments are written
// straight from the block.
qm::Error runBatch(QuelmarkRows& rows, const qm::ContextPtr& ctx, std::vector<NamedValue>& aBindValues,
                   const std::vector<bindMetadata>* pSupplied = nullptr,
                   const RequestExtrasObject* pBlock = nullptr) {
  QuelmarkConnection& con = *rows.m_con;
  requestDebugLine(&con, qm::Sprintf("newQuelmarkRows: bBatchInsert m_uRowsHandle=%v", rows.m_uRowsHandle));
  rows.m_bProcessingBatchRequest = true;
  std::vector<bindMetadata> abmd;
  // A conversion that the request's end (a cancel, request_timeout, a
  // close) stopped: nothing is sent, and every row is named not sent as
  // for a first segment that this end kept from going out.
  qm::Error errStopped;
  std::uint64_t nStopped = 0;
  if (pBlock) {
    abmd = pBlock->plan()->m_abmd;
    rows.m_bBindBlockDirect = true;
  } else if (pSupplied) {
    abmd = *pSupplied;  // the bulk-load manager converted the rows already
  } else {
    const HostBatch* pHost = aBindValues.empty() ? nullptr : aBindValues.front().Value.get<HostBatch>();
    const std::uint64_t nHost = pHost && pHost->rows ? pHost->rows->size() : 0;
    BindContext bc = requestBindContext(rows);
    bc.pStop = ctx.get();
    qm::Error err = validateBatchValues(bc, aBindValues, abmd);
    const std::int64_t nCode = err ? GetErrorCode(err) : 0;
    if (ctx && ctx->Done() && (nCode == 530 || nCode == 317)) {
      errStopped = std::move(err);
      nStopped = nHost;
    } else if (err) {
      return err;
    }
  }
  const NamedBatchRows* pRows = pBlock ? nullptr : batchRowsOf(aBindValues);
  if (!pRows && !pBlock) return {};
  const std::uint64_t n = errStopped ? nStopped : pBlock ? pBlock->plan()->m_aRows.size() : pRows->size();
  if (n > MAX_BATCH_ROWS)
    return formatError({}, "A batch of %v rows exceeds the largest batch of %v rows", n, MAX_BATCH_ROWS);
  const std::vector<std::uint64_t> b =
      errStopped ? std::vector<std::uint64_t>{0}
      : pBlock   ? bindBlockSegments(*pBlock->plan(), con.m_params.M_uMaxMessageBodySize)
                 : calculateBatchSegmentSizes(*pRows, con.m_params.M_uMaxMessageBodySize);
  const std::size_t k = b.size() - 1;
  const bool bAnsi = isAnsiMode(con);
  // The converted rows are this request's own: each segment takes its rows
  // out of the batch and lets them go once it has been sent.
  std::shared_ptr<NamedBatchRows> spBatch = pBlock ? nullptr : aBindValues.front().Value.get<HostNamedBatch>()->rows;
  const bool bTake = spBatch.use_count() == 2;  // the bind values' reference and this one
  // Every row that is not known to be in is named (in m_batchStatementErrorMap:
  // the database's error, 529 failed or not sent, 598 outcome unknown); the
  // errors behind them, in segment order, are the cause of the batch's 528.
  ErrorChain errCauses("Followed by ");
  // Some rows' outcome was not told by the database (a lost line, an answer
  // that never came): never hidden, whatever the mode.
  bool bUntold = false;
  const auto nameFailed = [&](std::int64_t nFirst, std::int64_t nLast, const qm::Error& errBase) {
    (void)rows.generateBatchErrors(nFirst, nLast, errBase);
    errCauses.Add(errBase);
  };
  if (errStopped) {
    requestDebugLine(&con, qm::Sprintf("Batch request stopped before its first segment: %v", errStopped));
    bUntold = true;
    nameFailed(1, static_cast<std::int64_t>(n), errStopped);
  }
  for (std::size_t s = 1; s <= k; ++s) {
    rows.m_uBatchSegmentStartRow = static_cast<std::uint32_t>(b[s - 1]);
    const std::uint32_t uLosses = con.m_uConnectionLosses;
    qm::Error e;
    if (pBlock) {
      Bytes data;  // the segment's data parcels, handed to its message
      appendDataParcels(pBlock->block(), *pBlock->plan(), b[s - 1], b[s], rows.m_bUseLOB, data);
      rows.m_uStatementNumber = 0;
      e = rows.executeSQLRequest(ctx, {}, abmd, &data);
    } else {
      auto seg = std::make_shared<NamedBatchRows>(bTake ? spBatch->takeRows(b[s - 1], b[s])
                                                        : spBatch->copyRows(b[s - 1], b[s]));
      std::vector<NamedValue> aSeg{NamedValue{"", 1, HostValue(HostNamedBatch{std::move(seg)})}};
      rows.m_uStatementNumber = 0;
      e = rows.executeSQLRequest(ctx, aSeg, abmd);
      aSeg.clear();
    }
    RequestOutcome outcome = rows.m_outcome;
    // The segment ran to its end and the Abort ended the rest of its
    // answer, which held its rows' statuses: their work stands, untold.
    if (e && rows.m_bAbortFoundNothing) outcome = RequestOutcome::Unknown;
    // Every row's status counts: the rest of the segment's answer is read
    // before the next segment goes out.
    if (e.IsNil() && !rows.m_bAbortSent) {
      e = rows.readRestOfBatchSegment();
      // The request ran; a lost rest of its answer leaves its rows untold.
      if (e) outcome = isDatabaseError(e) ? RequestOutcome::Answered : RequestOutcome::Unknown;
    }
    const bool bInterrupted = ctx && ctx->Done();
    const auto nSegFirst = static_cast<std::int64_t>(b[s - 1]) + 1;
    const auto nSegLast = static_cast<std::int64_t>(b[s]);
    const auto nLast = static_cast<std::int64_t>(n);
    if (transactionLost(rows, uLosses)) {
      // The database rolled back the transaction that held the rows sent so
      // far (and this segment's, whether it ran before or after): none is in.
      bUntold = true;
      rows.m_uBatchRowsAffected = 0;
      nameFailed(1, nLast, lostTransactionError(rows, e));
      break;
    }
    if (e.IsNil()) {
      if (rows.m_bAbortSent && s < k) {
        // Once the Abort ended a segment of a request that is not a commit
        // request, the session's transaction went with it. An Abort that met
        // the segment's answer ended nothing: its rows are in, only the rows
        // after it were not sent.
        nameFailed(rows.m_bCommitRequest || rows.m_bAbortFoundNothing ? nSegLast + 1 : 1, nLast,
                   makeInterruptError(&con, ctx ? ctx->Err() : qm::Error(), true));
        break;
      }
      continue;
    }
    requestDebugLine(&con,
                     qm::Sprintf("Batch request failed while executing segment %v of %v before row %v "
                                 "(m_bTryRushfill = %v, isAnsiMode = %v, m_bCommitRequest = %v, "
                                 "wasInterrupted = %v & m_bAbortSent = %v).",
                                 s, k, b[s - 1] + 1, rows.m_bTryRushfill, bAnsi, rows.m_bCommitRequest, bInterrupted,
                                 rows.m_bAbortSent));
    if (outcome != RequestOutcome::Answered) {
      // The database did not say what became of this segment.
      bUntold = true;
      if (!con.m_socket && (bAnsi || !rows.m_bCommitRequest)) {
        // The batch's rows were in the session's open transaction, which
        // ends with the session: none of them is in.
        nameFailed(1, nLast, e);
      } else {
        if (outcome == RequestOutcome::Unknown) {
          // Sent without an answer: its rows may be in; the rows after it
          // were not sent.
          rows.markOutcomeUnknown(nSegFirst, nSegLast);
          errCauses.Add(makeDriverError(&con, e, Rep2(E_598, nSegFirst, nSegLast)));
          if (nSegLast < nLast) nameFailed(nSegLast + 1, nLast, makeDriverError(&con, {}, Rep1(E_308, nSegLast + 1)));
        } else {
          nameFailed(nSegFirst, nLast, e);
        }
      }
      break;
    }
    // None of the batch's rows is in.
    const bool bAllRolledBack = failureTookSegmentsBefore(rows);
    if ((bInterrupted && rows.abortEndedRequest() && bAnsi) || bAllRolledBack) {
      if (bAllRolledBack) rows.m_uBatchRowsAffected = 0;
      nameFailed(1, nLast, e);
      break;
    }
    if (bInterrupted || rows.m_bAbortSent) {
      requestDebugLine(&con,
                       qm::Sprintf("Interrupted while processing batch segment starting at row %v", b[s - 1] + 1));
      nameFailed(nSegFirst, nLast, e);
      break;
    }
    nameFailed(nSegFirst, nSegLast, e);
  }
  // RowsAffected of a batch: the rows of all its statements, in all segments.
  rows.m_uActivityCount = rows.m_uBatchRowsAffected;
  // The batch did not succeed as a whole: 528 names its first to its last
  // row that is not known to be in (rows the server refused one by one while
  // every segment went through included), caused by what befell the
  // segments. A load that fell back to INSERTs keeps refused rows to its
  // errors list; rows whose outcome nobody told are still an error.
  qm::Error errResult;
  if (!rows.m_batchStatementErrorMap.Empty() && !rows.m_bTryRushfill) {
    errResult = makeDriverError(&con, errCauses.Take(), Rep2(E_528, rows.m_batchStatementErrorMap.FirstRow(),
                                                             rows.m_batchStatementErrorMap.LastRow()));
  } else if (bUntold) {
    errResult = errCauses.Take();
  }
  // The errors list of the request text: a text per row, made when the
  // list is read. Each kind of row's error is made at one place here, so its
  // stack lines are the same for every row of the kind: one error of each
  // kind, made here as the rows' errors are, lends them to all.
  using Kind = BatchErrorsList::Kind;
  auto list = std::make_shared<BatchErrorsList>(&con, n, std::move(rows.m_batchStatementErrorMap));
  rows.m_batchStatementErrorMap = BatchRowErrorMap();
  if (const auto first = list->First(Kind::Unknown)) {
    const std::uint32_t r = first->first;
    list->SetStackFrom(Kind::Unknown, constructDriverError(&con, {}, Rep2(E_598, r, r)));
  }
  if (const auto first = list->First(Kind::NotRun)) {
    const auto& [r, be] = *first;
    list->SetStackFrom(Kind::NotRun,
                       constructDriverError(&con, {}, Rep5(E_529, list->Failed(), n, r, 529, be.m_sErrorMsg)));
  }
  if (const auto first = list->First(Kind::Refused)) {
    const auto& [r, be] = *first;
    const std::string sMsg = Rep5(M_002, list->Failed(), n, r, be.m_uErrorCode, be.m_sErrorMsg).Message();
    list->SetStackFrom(Kind::Refused, formatDatabaseError(&con, {}, be.m_uErrorCode, be.m_uErrorInfo, sMsg));
  }
  con.m_mapRequestToErrors[rows.m_sNativeSQL] = RowErrorList(std::move(list));
  // Stopped before anything went out: the rows converted so far are
  // released after the call has returned.
  if (errStopped && spBatch) {
    if (HostNamedBatch* p = aBindValues.front().Value.get<HostNamedBatch>()) p->rows.reset();
    qm::ReleaseLater(std::move(spBatch));  // the last holder
  }
  return errResult;
}

// A value's text for error 538.
std::string hostValueText(const HostValue& v) {
  return std::visit(
      [](auto&& x) -> std::string {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, HostNull>) {
          return "<nil>";
        } else if constexpr (std::is_same_v<T, std::string>) {
          return x;
        } else if constexpr (std::is_arithmetic_v<T>) {
          return qm::Sprintf("%v", x);
        } else if constexpr (std::is_same_v<T, ByteSeq>) {
          return qm::Sprintf("%v", x ? *x : std::vector<std::uint8_t>{});
        } else if constexpr (std::is_same_v<T, QuelmarkValue>) {
          return x.String();
        } else {
          return std::string();
        }
      },
      v.v());
}

// The export partition's metadata request: the column metadata of a bulk
// export arrives as three bound lists (raw data types, byte counts, scales),
// each recognised by its element type.
qm::Error exportMetadataRequest(QuelmarkRows& rows, const qm::ContextPtr& ctx,
                                const std::vector<NamedValue>& aBindValues) {
  QuelmarkConnection& con = *rows.m_con;
  if (holdsBatch(aBindValues)) return makeDriverError(&con, {}, E_536);
  if (aBindValues.size() != 3) return makeDriverError(&con, {}, Rep1(E_537, aBindValues.size()));
  std::vector<std::uint8_t> auScale;
  std::vector<std::uint16_t> auRawDataType;
  std::vector<std::uint64_t> auByteCount;
  qm::Error err;
  std::string sLastTyped;
  for (std::size_t i = 0; i < aBindValues.size(); ++i) {
    const HostValue& v = aBindValues[i].Value;
    if (const ByteSeq* b = v.get<ByteSeq>()) {
      auScale.assign(byteSpan(*b).begin(), byteSpan(*b).end());
    } else if (const HostUintList* l = v.get<HostUintList>(); l && l->uBits == 16) {
      auRawDataType.assign(l->au.begin(), l->au.end());
    } else if (const HostUintList* l64 = v.get<HostUintList>(); l64 && l64->uBits == 64) {
      auByteCount = l64->au;
    } else if (const QuelmarkValue* q = v.get<QuelmarkValue>()) {
      sLastTyped = "(" + std::string(dataTypeInfo(q->CookedDataType()).sTypeName) + ")";
      err = makeDriverError(&con, {}, Rep4(E_538, i + 1, v.TypeName(), sLastTyped, hostValueText(v)));
    } else {
      err = makeDriverError(&con, {}, Rep4(E_538, i + 1, v.TypeName(), sLastTyped, hostValueText(v)));
    }
  }
  if (err) return err;
  if (auScale.size() != auRawDataType.size() || auScale.size() != auByteCount.size())
    return makeDriverError(&con, {}, Rep3(E_539, auScale.size(), auRawDataType.size(), auByteCount.size()));
  ColumnLists cols;
  for (std::size_t i = 0; i < auScale.size(); ++i) {
    ColumnMetadata md;
    md.M_uRawDataType = auRawDataType[i];
    md.M_uCookedDataType = cookedDataType(auRawDataType[i]);
    md.M_uByteCount = auByteCount[i];
    md.M_uScale = auScale[i];
    md.M_sTypeName = std::string(dataTypeInfo(md.M_uCookedDataType).sTypeName);
    cols.m_aColumnMetadata.push_back(md);
    cols.m_asColumnNames.emplace_back();
    cols.m_atColumnScanTypes.push_back(outboundType(md.M_uCookedDataType, rows.m_bQuelmarkValues));
  }
  auto apply = [&] {
    rows.m_aColumnMetadata = cols.m_aColumnMetadata;
    rows.m_asColumnNames = cols.m_asColumnNames;
    rows.m_atColumnScanTypes = cols.m_atColumnScanTypes;
    rows.touched();
  };
  apply();
  // The wait for the block is bounded by the caller's context. A block that
  // goes into a CSV file is written once the lists are back in place.
  std::string sExportPath = std::exchange(rows.m_sExportPathName, std::string());
  qm::Error err2 = rows.executeSQLRequest(ctx, {}, {});
  // The records are decoded with these lists, whatever metadata the answer carries.
  apply();
  rows.m_sExportPathName = std::move(sExportPath);
  if (err2.IsNil() && !rows.m_sExportPathName.empty()) err2 = rows.exportResultSets(ctx);
  return err2;
}

// A receive of a bulk export into CSV files: its block's records go to the
// file through the writer of the export manager kept under the request text
// in the manager map the export session shares with the application session.
qm::Error lendBlockFileExporter(const quelmarkStatement& stmt, QuelmarkRows& rows) {
  QuelmarkConnection& con = *rows.m_con;
  const QuelmarkConnection& owner = con.m_managerMapOwner ? *con.m_managerMapOwner : con;
  const std::string sKey(trimUnicodeSpace(stmt.m_sBlockExporterKey));
  std::shared_ptr<rushdrainManager> mgr = findRushdrainManager(owner, sKey);
  if (!mgr) return makeDriverError(&con, {}, Rep1(E_416, stmt.m_sBlockExporterKey));
  std::shared_ptr<fileExporter> w = mgr->getFileExporter();
  // Without the manager's writer the records would go to a file of their own.
  if (!w) return formatError({}, "The bulk export of '%v' has no CSV file open", stmt.m_sBlockExporterKey);
  rows.m_sExportPathName = stmt.m_sBlockExportPath;
  rows.m_nFileExporterType = mgr->getFileExporterType();
  rows.m_fileExporter = std::move(w);
  return {};
}

// The bulk-export road of a request that tries or requires a bulk export.
// bDone: the export took the request (its rows are the manager's control
// rows); otherwise it runs as an ordinary request.
qm::Error runBulkExport(QuelmarkRows& rows, const qm::ContextPtr& ctx, std::vector<NamedValue>& aBindValues,
                        bool& bDone) {
  QuelmarkConnection& con = *rows.m_con;
  const std::string sKey(trimUnicodeSpace(rows.m_sNativeSQL));
  std::shared_ptr<rushdrainManager> mgr = findRushdrainManager(con, sKey);
  // The export of this text is still being read: a second one would share
  // its sessions and its counters.
  if (mgr && mgr->isConnected()) return makeDriverError(&con, {}, E_592);
  if (!mgr || mgr->hadWarningsAtNew()) {
    auto r = newRushdrainManager(rows, ctx);
    if (!r.ok()) return r.error();
    mgr = *r;
    mgr->setWarningsAtNew(!mgr->getWarnings().empty());
    con.m_mapRequestToManager[sKey] = mgr;
    if (!rows.m_sExportPathName.empty()) mgr->setFileExportPath(rows.m_sExportPathName);
    requestDebugLine(&con, qm::Sprintf("m_mapRequestToManager[%v]=%v", sKey, mgr->String()));
  }
  if (mgr->hadWarningsAtNew()) return {};
  con.m_mapRequestToErrors.erase(rows.m_sNativeSQL);
  mgr->setWarnings({});
  rows.m_rushdrainManager = mgr;
  qm::Error err = mgr->executeSelect(aBindValues, ctx);
  std::shared_ptr<QuelmarkRows> ctl = mgr->getControlRows();
  if (err || !ctl) {
    // A failed start is closed and forgotten: the next run starts afresh.
    // After a cancel or a time-out the close still gets a bounded time of
    // its own (the request's failure already says why it ended).
    rows.m_rushdrainManager.reset();
    qm::ContextPtr ctxClose = ctx;
    qm::CancelFunc cancelClose;
    if (ctx && ctx->Done()) {
      const std::uint32_t uSeconds = con.m_params.M_uRequestTimeout != 0 ? con.m_params.M_uRequestTimeout : 60;
      std::tie(ctxClose, cancelClose) = qm::Context::WithTimeout(qm::Context::Background(), std::chrono::seconds(uSeconds));
    }
    err = concatErrors(err, "Followed by ", mgr->closeForSessionClose(ctxClose));
    if (cancelClose) cancelClose();
    auto it = con.m_mapRequestToManager.find(sKey);
    if (it != con.m_mapRequestToManager.end() && it->second == mgr) con.m_mapRequestToManager.erase(it);
    return err ? err : formatError({}, "The bulk export started without a result");
  }
  ctl->m_rushdrainManager = mgr;
  rows.m_bFreedSpool = true;
  bDone = true;
  return {};
}

// The bulk-load road of a request that tries or requires a bulk load.
// bDone: the load took the request. Otherwise the request goes on as an
// ordinary one; bFromLoad then says whether the manager converted the
// values (its batch flag and bind metadata come back with it).
qm::Error runBulkLoad(QuelmarkRows& rows, const qm::ContextPtr& ctx, std::vector<NamedValue>& aBindValues, bool& bDone,
                      bool& bFromLoad, bool& bBatch, std::vector<bindMetadata>& abmd) {
  QuelmarkConnection& con = *rows.m_con;
  const std::string sKey(trimUnicodeSpace(rows.m_sNativeSQL));
  if (hasLog(&con, LOG_DEBUG)) {
    std::string sMap;
    for (const auto& [k, m] : con.m_mapRequestToManager) sMap += qm::Sprintf("[%v]=%v ", k, m ? m->String() : "<nil>");
    requestDebugLine(&con, qm::Sprintf("m_mapRequestToManager=%v", sMap));
  }
  std::shared_ptr<rushfillManager> mgr = findRushfillManager(con, sKey);
  // A manager made for a data file of other column types, or for bound
  // values when a file feeds the request (and the other way round), is not reused.
  const bool bOtherFile = mgr && (rows.m_fileImporter ? !mgr->acceptsFileImporter(*rows.m_fileImporter)
                                                      : !mgr->takesBoundValues());
  if (!mgr || mgr->hadWarningsAtNew() || !mgr->isConnected() || bOtherFile) {
    if ((bOtherFile && mgr->isConnected()) || (mgr && mgr->holdsDiscardNotice())) {
      // A load from a file of other column types stays kept (under a key no
      // request text has) until the transaction ends or rolls it back; so
      // does a load discarded after earlier executions reported rows, whose
      // commit must say so.
      std::string sAside = sKey;
      do sAside += '\0'; while (con.m_mapRequestToManager.count(sAside) != 0);
      con.m_mapRequestToManager[sAside] = mgr;
    }
    auto r = newRushfillManager(rows, ctx, aBindValues);
    if (!r.ok()) return r.error();
    mgr = *r;
    mgr->setWarningsAtNew(!mgr->getWarnings().empty());
    con.m_mapRequestToManager[sKey] = mgr;
    requestDebugLine(&con, qm::Sprintf("m_mapRequestToManager[%v]=%v", sKey, mgr->String()));
  }
  if (mgr->hadWarningsAtNew()) return {};
  mgr->getAppCon()->m_mapRequestToErrors.erase(rows.m_sNativeSQL);
  mgr->setWarnings({});
  if (rows.m_fileImporter) mgr->setFileImporter(rows.m_fileImporter);
  std::vector<NamedValue> aNone;
  qm::Error err = mgr->executeInsert(rows, rows.m_fileImporter ? aNone : aBindValues, ctx);
  if (err) return err;
  // Declined before any value was taken: the ordinary road runs the request
  // with its own values (or reads its file from the start).
  if (mgr->declinedExecution()) return {};
  if (!mgr->getWarningsAtTypeCast().empty()) {
    bFromLoad = !rows.m_fileImporter;
    bBatch = mgr->isBatchInsert();
    abmd = mgr->getBindMetadata();
    return {};
  }
  rows.m_bFreedSpool = true;
  bDone = true;
  return {};
}

// A waiting load that a request's rollback text rolled back before the
// request went out, with the rows its executions reported.
struct LoadRolledBack {
  std::string sTable;
  std::uint64_t uReported = 0;
};

// The bulk loads the session holds (waiting for a commit, or kept aside
// until they have said what became of them).
std::vector<std::shared_ptr<rushfillManager>> cachedLoads(const QuelmarkConnection& con) {
  std::vector<std::shared_ptr<rushfillManager>> aLoads;
  for (const auto& [k, e] : con.m_mapRequestToManager) {
    if (auto m = std::dynamic_pointer_cast<rushfillManager>(e)) aLoads.push_back(std::move(m));
  }
  return aLoads;
}

// Whether a cached bulk load holds the notice of a discard
// (takeDiscardNotice would give one).
bool holdsDiscardNotices(const QuelmarkConnection& con) {
  for (const auto& [k, e] : con.m_mapRequestToManager) {
    const auto* m = dynamic_cast<const rushfillManager*>(e.get());
    if (m && m->holdsDiscardNotice()) return true;
  }
  return false;
}

// What ending the waiting loads before a request did.
struct LoadsEnded {
  // The loads END LOADING committed.
  std::vector<std::shared_ptr<rushfillManager>> aCommitted;
  // The loads that could not be ended, with their failures: each released
  // (594, 595) or of unknown outcome (593).
  std::vector<std::pair<std::shared_ptr<rushfillManager>, qm::Error>> aFailed;
  // An END LOADING went out (a load committed, or may have): the commit can
  // no longer be taken back, and goes on whatever ends the caller.
  bool bUnderWay = false;
  // The caller's ender stopped the commit before that: nothing of it
  // committed, and the request goes no further.
  bool bStopped = false;
};

// Before an ordinary request of the application: a commit request, or a
// text whose statements commit the transaction the loads wait in, ends
// every cached bulk load not already ended by auto-commit (ended); a text
// whose statements roll that transaction back first rolls them back (the
// rollback wins over auto-commit; aRolledBack: those that waited, for the
// answer to tell if the rollback never ran). The loads end one after
// another: a cancel, request_timeout or a close from another thread stops
// that before the first END LOADING goes out (the load it interrupted is
// released, the others wait on with the transaction); from then on every
// load ends under a bounded time of its own. A load that cannot be ended
// is released and the others go on. Its failure, and the notices of loads
// that failed executions discarded, stay for the request's answer, which
// tells them once it is known what became of the transaction
// (answerWithDiscardNotices). A connection found lost on the way (a
// release opens its sessions on it) ends nothing more: its transaction is
// gone, and the loads left go with its close. The driver's own requests on
// the session (HELP SESSION, BT, the auto-commit epilogue) leave the loads
// alone: the loads' own release sends some of them, as requests of the
// transaction the loads wait in, which they never commit.
qm::Error endOrRollbackCachedLoads(QuelmarkRows& rows, const qm::ContextPtr& ctx, bool bCommitRequest,
                                   LoadsEnded& ended, std::vector<LoadRolledBack>& aRolledBack) {
  QuelmarkConnection& con = *rows.m_con;
  if (rows.m_stmt && rows.m_stmt->m_bDriverOwn) return {};
  const std::vector<std::shared_ptr<rushfillManager>> aLoads = cachedLoads(con);
  if (aLoads.empty()) return {};
  const TransactionEnd end = requestEffect(rows, false).first;
  const bool bRollback = end == TransactionEnd::Rollback;
  const bool bCommit = !bRollback && (bCommitRequest || end == TransactionEnd::Commit);
  qm::Error errLoads;
  const auto stoppedByEnder = [&] { return !ended.bUnderWay && ctx && ctx->Done(); };
  bool bReleasing = false;
  const AutoCommitScope off(con, false);
  for (const std::shared_ptr<rushfillManager>& m : aLoads) {
    if (bCommit && !m->alreadyAutoCommitted() && !m->saveErrorsAndWarnings()) {
      if (!con.m_socket) break;
      if (stoppedByEnder()) {
        ended.bStopped = true;
        break;
      }
      m->getAppCon()->m_mapRequestToErrors.erase(rows.m_sNativeSQL);
      m->setWarnings({});
      const qm::ScopedTimeout bound = ended.bUnderWay ? ownBound(rows) : qm::ScopedTimeout(ctx, std::chrono::seconds(0));
      qm::Error err = m->endRushfill(bound.ctx());
      if (m->committedAtLastEnd()) ended.aCommitted.push_back(m);
      if (m->committedAtLastEnd() || m->endUnknownAtLastEnd()) ended.bUnderWay = true;
      if (err) {
        ended.aFailed.emplace_back(m, std::move(err));
        if (stoppedByEnder()) {
          ended.bStopped = true;
          break;
        }
      }
    } else if (bRollback) {
      const bool bWaiting = m->isConnected() && m->rushfilling();
      // An ender before the first release leaves every load waiting with
      // the transaction; once a release began the others follow under a
      // bounded time of their own, so that no load is left half released
      // (its table held) and each released one is told.
      if (bWaiting && !bReleasing && ctx && ctx->Done()) continue;
      m->getAppCon()->m_mapRequestToErrors.erase(rows.m_sNativeSQL);
      m->setWarnings({});
      const std::uint64_t uReported = m->reportedRows();
      if (bWaiting) bReleasing = true;
      const qm::ScopedTimeout bound = bReleasing ? ownBound(rows) : qm::ScopedTimeout(ctx, std::chrono::seconds(0));
      qm::Error err = m->rollbackRushfill(bound.ctx());
      if (bWaiting && err.IsNil() && uReported > 0) aRolledBack.push_back({m->tableName(), uReported});
      // A release that failed before its END LOADING left none of the rows
      // in the table: its failure names the load (593 names it already).
      if (bWaiting && err && uReported > 0 && GetErrorCode(err) != 593)
        err = makeDriverError(rows.m_con, err, Rep2(E_595, m->tableName(), uReported));
      errLoads = concatErrors(errLoads, "Followed by ", std::move(err));
    }
  }
  // Loads kept aside go once they have ended and said what they must.
  for (auto it = con.m_mapRequestToManager.begin(); it != con.m_mapRequestToManager.end();) {
    auto m = std::dynamic_pointer_cast<rushfillManager>(it->second);
    if (m && it->first.find('\0') != std::string::npos && !m->isConnected() && !m->holdsDiscardNotice()) {
      it = con.m_mapRequestToManager.erase(it);
    } else {
      ++it;
    }
  }
  return errLoads;
}

// Loads rolled back before a request whose text rolls the transaction back
// went out, when that rollback is not known to have run: the database
// refused the request before it and kept the transaction (an error parcel,
// ANSI mode), or an ender (a cancel, request_timeout, a close, a lost line)
// ended the request before its answer came, sent or not. The rest of the
// transaction may go on without them: the failure names each (595, with
// the rows its executions reported).
qm::Error loadsRolledBackBeforeRefusal(QuelmarkRows& rows, const std::vector<LoadRolledBack>& aRolledBack,
                                       qm::Error errResult) {
  if (aRolledBack.empty() || !errResult || rows.m_bDatabaseRolledBack) return errResult;
  if (rows.m_outcome == RequestOutcome::Answered &&
      (rows.m_uStatementNumber == 0 || requestEffect(rows, true).first == TransactionEnd::Rollback))
    return errResult;
  qm::Error errLoads;
  for (const LoadRolledBack& l : aRolledBack)
    errLoads = concatErrors(errLoads, "Followed by ",
                            makeDriverError(rows.m_con, {}, Rep2(E_595, l.sTable, l.uReported)));
  return concatErrors(std::move(errResult), "Followed by ", errLoads);
}

// After an ordinary request of the application, or a prepare on its
// session, whose answer says that the database rolled its transaction back
// (a failure parcel, or the answer to its Abort: m_bDatabaseRolledBack),
// or whose reconnection found it rolled back (m_bTransactionLost): the
// bulk loads that waited in that transaction go with it, whatever the text
// said before it was sent. Each is released on its own sessions under a
// bounded context of its own (a cancel may be what ended the request). The
// request's failure names each load it took with it (595, with the rows
// its executions reported), which no later commit says again; a rollback
// the application's own ROLLBACK or ABORT asked for (3514, told as a
// warning) adds nothing. The notice of a load that a failed execution
// discarded in that transaction goes with the transaction
// (answerWithDiscardNotices).
qm::Error rollbackLoadsWithTransaction(QuelmarkRows& rows, qm::Error errResult) {
  QuelmarkConnection& con = *rows.m_con;
  if (!(rows.m_bDatabaseRolledBack || rows.m_bTransactionLost) || !tellsApplicationTransaction(rows))
    return errResult;
  std::vector<std::shared_ptr<rushfillManager>> aWaiting;
  for (std::shared_ptr<rushfillManager>& m : cachedLoads(con)) {
    if (m->rushfilling()) aWaiting.push_back(std::move(m));
  }
  if (aWaiting.empty()) return errResult;
  const bool bAsked = rows.m_uWarningCode == 3514;
  const qm::ScopedTimeout bound = ownBound(rows);
  // A transaction lost across a reconnection: the database tells its
  // rollback to the session's next request (3120, already told the
  // application by this request's failure), which must not be the HELP
  // SESSION (and the BT before it) that opens the loads' release. A
  // rollback of the driver's own takes that answer (or rolls back nothing).
  if (rows.m_bTransactionLost && con.m_socket)
    (void)executeSessionCommand(con, bound.ctx(), "{fn quelmark_bypass_tx_commands}ROLLBACK");
  qm::Error errLoads;
  for (const std::shared_ptr<rushfillManager>& m : aWaiting) {
    m->setWarnings({});
    errLoads = concatErrors(errLoads, "Followed by ",
                            bAsked ? m->rollbackRushfill(bound.ctx()) : m->rollbackWithTransaction(bound.ctx()));
  }
  return concatErrors(std::move(errResult), "Followed by ", errLoads);
}

// What a request of the application did to its transaction: committed it
// (or may have: the answer of its commit was lost), rolled it back (its
// statements, the database's word, or the loss of the session), or left it
// open. The first statement of its text that ran and ended the transaction
// decides; else the auto-commit epilogue of a commit request, whose
// transaction is over once the session reports none open.
enum class TransactionFate { GoesOn, Committed, MayHaveCommitted, RolledBack };

TransactionFate transactionFate(const QuelmarkRows& rows, bool bCommitRequest, const qm::Error& errText,
                                const qm::Error& errCommit) {
  const QuelmarkConnection& con = *rows.m_con;
  if (rows.m_outcome != RequestOutcome::NotSent) {
    // A refusal the database answered ended the request: the statements
    // before it ran.
    const bool bRefused = errText && isDatabaseError(errText) && rows.m_outcome == RequestOutcome::Answered &&
                          rows.m_uStatementNumber > 0;
    const TransactionEnd first = requestEffect(rows, bRefused).first;
    if (first == TransactionEnd::Commit)
      return rows.m_outcome == RequestOutcome::Answered ? TransactionFate::Committed
                                                        : TransactionFate::MayHaveCommitted;
    if (first == TransactionEnd::Rollback) return TransactionFate::RolledBack;
  }
  if (rows.m_bDatabaseRolledBack || rows.m_bTransactionLost) return TransactionFate::RolledBack;
  if (bCommitRequest) {
    // A COMMIT or ET sent without an answer (599) may have committed.
    if (errCommit && GetErrorCode(errCommit) == 599) return TransactionFate::MayHaveCommitted;
    if (!con.m_socket) return TransactionFate::RolledBack;
    return con.m_bInTransaction ? TransactionFate::GoesOn : TransactionFate::Committed;
  }
  // A session that is gone took its open transaction along.
  return con.m_socket ? TransactionFate::GoesOn : TransactionFate::RolledBack;
}

// The answer of a request of the application (errText: its text's own
// failure; errCommit: its auto-commit epilogue's; err: its answer so far),
// with what became of the loads it ended (ended) and the notices of the
// loads that failed executions discarded in the transaction it ended. The
// loads END LOADING committed are in, whatever came after them, and so is
// the work of the transaction the request committed (m_bCommittedWork):
// every failure says so (a lost connection as 301 caused by the notes, any
// other failure followed by them). A request that committed the transaction (or
// may have) tells the loads it could not end and the notices, once (a
// success says first that it committed: withDiscardNotices); otherwise its
// failure tells the loads it could not end; a rollback drops the notices;
// a transaction that goes on (its commit refused, or never sent after a
// cancel) keeps them for the commit that ends it.
qm::Error answerWithDiscardNotices(QuelmarkRows& rows, bool bCommitRequest, const qm::Error& errText,
                                   const qm::Error& errCommit, const qm::Error& err, const LoadsEnded& ended) {
  QuelmarkConnection& con = *rows.m_con;
  qm::Error errFailed;
  bool bUnknown = false;
  for (const auto& [m, e] : ended.aFailed) {
    errFailed = concatErrors(errFailed, "Followed by ", e);
    bUnknown = bUnknown || GetErrorCode(e) == 593;
  }
  std::vector<std::string> asCommitted;
  for (const auto& m : ended.aCommitted) asCommitted.push_back(m->tableName());
  const auto failure = [&] {
    return loadsCommittedError(con, asCommitted, concatErrors(errFailed, "Followed by ", err), rows.m_bCommittedWork);
  };
  // With no notice held there is nothing to tell or drop, whatever became
  // of the transaction (most requests: the fate is not worked out).
  if (!tellsApplicationTransaction(rows) || (ended.aFailed.empty() && !holdsDiscardNotices(con))) return failure();
  const TransactionFate fate = transactionFate(rows, bCommitRequest, errText, errCommit);
  if (fate == TransactionFate::GoesOn) return failure();
  // The loads this request could not end come first, each told once.
  qm::Error errNotices = errFailed;
  for (const std::shared_ptr<rushfillManager>& m : cachedLoads(con)) {
    qm::Error e = m->takeDiscardNotice();
    const bool bFailedNow =
        std::any_of(ended.aFailed.begin(), ended.aFailed.end(), [&](const auto& f) { return f.first == m; });
    if (!bFailedNow) errNotices = concatErrors(errNotices, "Followed by ", e);
  }
  if (fate == TransactionFate::RolledBack) return failure();
  rows.m_errDiscardNotices = errNotices;
  return withDiscardNotices(loadsCommittedError(con, asCommitted, err), errNotices, bUnknown);
}

// A request that commits waiting loads, stopped by its ender before any of
// it committed (LoadsEnded::bStopped): nothing more goes out, neither its
// text nor its commit. The transaction goes on with the loads not ended,
// and the session goes back to auto-commit off if the request switched it
// on (loads wait only without it, for a commit of the application's). A
// load whose end the ender interrupted was released: the answer is its
// failure (595, also told by the commit that ends the transaction), or the
// interruption itself when no load was touched.
qm::Error stoppedCommit(QuelmarkRows& rows, const qm::ContextPtr& ctx, const LoadsEnded& ended) {
  QuelmarkConnection& con = *rows.m_con;
  con.m_bAutoCommit = false;
  qm::Error err;
  for (const auto& [m, e] : ended.aFailed) err = concatErrors(err, "Followed by ", e);
  if (err.IsNil()) err = makeInterruptError(&con, ctx->Err(), false);
  return err;
}

// The ordinary road, after translation and registration. pBlock: a front
// door's planned bind block, the request's values; it goes the direct road
// or is read into aBindValues first.
qm::Error runRequest(QuelmarkRows& rows, const qm::ContextPtr& ctx, std::vector<NamedValue>& aBindValues,
                     const RequestExtrasObject* pBlock) {
  QuelmarkConnection& con = *rows.m_con;
  // The rows of a block are read for the general road, unless they go the
  // direct one: a batch's segments, or a bulk load's passes, whose manager
  // reads the block itself.
  // Its reading stops at the request's end when the rows go the batch
  // road, whose conversion then stops before its first row.
  auto readBlock = [&](const RequestExtrasObject* p) {
    const bool bBatchRoad = rows.m_partition == Partition::Sql && !rows.m_bTryRushfill && !rows.m_bRequireRushfill &&
                            !rows.m_bTryRushdrain && !rows.m_bRequireRushdrain && !rows.m_fileImporter;
    aBindValues.clear();
    aBindValues.push_back(
        NamedValue{"", 1, HostValue::Batch(bindBlockRows(p->block(), *p->plan(), bBatchRoad ? ctx.get() : nullptr))});
  };
  // A block handed to a load is the caller's: it is never kept past the request.
  struct ForgetLoadBlock {
    QuelmarkRows& r;
    ~ForgetLoadBlock() {
      r.m_pLoadBlock = nullptr;
      r.m_pLoadPlan = nullptr;
    }
  } forgetLoadBlock{rows};
  if (pBlock && !directBlockRoad(rows)) {
    if (loadBlockRoad(rows)) {
      rows.m_pLoadBlock = &pBlock->block();
      rows.m_pLoadPlan = pBlock->plan();
      aBindValues.clear();
    } else {
      readBlock(pBlock);
    }
    pBlock = nullptr;
  }
  const bool bAnsi = isAnsiMode(con);
  // A load session carries rows only: no transaction text goes there.
  const bool bLoadSession = rows.m_partition == Partition::Rushfill;
  const bool bCommitRequest = rows.m_bCommitRequest && !rows.m_bBypassTxCommands && !bLoadSession;

  // A prepare-only request runs nothing: it takes neither bulk road and
  // reads no data file, but goes out as an ordinary prepare that describes
  // the statement; the load, the export or the import runs when the request
  // is executed with its values.
  const bool bBulkRoads = !rows.m_bPrepare;
  const bool bExportRoad = bBulkRoads && (rows.m_bRequireRushdrain || rows.m_bTryRushdrain) &&
                           !rows.m_bTryRushfill && !rows.m_bRequireRushfill && rows.m_partition == Partition::Sql;
  if (bExportRoad) {
    bool bDone = false;
    qm::Error err = runBulkExport(rows, ctx, aBindValues, bDone);
    if (err || bDone) return err;
  }
  // The readers of the read directives, closed when the request ends.
  OpenFileImporters files(rows);
  if (bBulkRoads) {
    if (qm::Error err = files.open(ctx)) return err;
  }

  // The bulk-load road; a fallback comes back with the manager's bind
  // metadata (the values are converted already) and batch flag.
  std::vector<bindMetadata> abmdFromLoad;
  bool bFromLoad = false;
  bool bBatchFromLoad = false;
  if (bBulkRoads && (rows.m_bTryRushfill || rows.m_bRequireRushfill)) {
    bool bDone = false;
    qm::Error err = runBulkLoad(rows, ctx, aBindValues, bDone, bFromLoad, bBatchFromLoad, abmdFromLoad);
    if (err || bDone) return err;
  }
  // A block the load did not take (it fell back before reading it) is read
  // for the ordinary road.
  if (rows.m_pLoadPlan && aBindValues.empty()) {
    aBindValues.push_back(NamedValue{"", 1, HostValue::Batch(bindBlockRows(*rows.m_pLoadBlock, *rows.m_pLoadPlan))});
  }
  rows.m_pLoadBlock = nullptr;
  rows.m_pLoadPlan = nullptr;

  // The BT nesting the text starts in: the driver's BT below opens one.
  const bool bDriverOpens = !bCommitRequest && !rows.m_bBypassTxCommands && !bLoadSession && !bAnsi;
  rows.m_uStartNesting = requestStartNesting(con, bDriverOpens);
  // Cached bulk loads: a commit ends them, ABORT or ROLLBACK rolls them back.
  // A prepare with auto-commit off commits nothing: the commit directive's
  // commit, and the end of the loads waiting for it, follow the execution.
  // (Auto-commit on, or switched on by the text, leaves nothing waiting.)
  const bool bCommitsAfter = bCommitRequest && !(rows.m_bPrepare && !con.m_bAutoCommit);
  // The transaction open before the request holds the application's work.
  const bool bWorkBefore = con.m_bInTransaction;
  LoadsEnded ended;
  std::vector<LoadRolledBack> aRolledBack;
  qm::Error errLoads = endOrRollbackCachedLoads(rows, ctx, bCommitsAfter, ended, aRolledBack);
  if (ended.bStopped) return stoppedCommit(rows, ctx, ended);

  // An explicit transaction in QUEL mode without auto-commit.
  if (bDriverOpens && !con.m_bInTransaction) {
    qm::Error err = executeSessionCommand(con, ctx, "{fn quelmark_bypass_tx_commands}BT");
    if (err) return answerWithDiscardNotices(rows, false, {}, {}, concatErrors(errLoads, "Followed by ", err), ended);
  }

  qm::Error errResult;
  if (bCommitRequest && rows.m_sNativeSQL.empty() && !rows.m_bSendRunStartupParcel && !rows.m_bSendOnly &&
      !rows.m_bReceiveOnly && rows.m_partition != Partition::Rushfill && rows.m_partition != Partition::Export) {
    rows.m_bFreedSpool = true;
    requestDebugLine(&con, qm::Sprintf("newQuelmarkRows: m_bFreedSpool m_uRowsHandle=%v", rows.m_uRowsHandle));
  } else if (isCreateProcedure(rows)) {
    if (rows.m_bPrepare) {
      // A prepare of a procedure definition stores nothing. The definition
      // takes no values and gives no columns: the prepare describes it so
      // without a message, and the passes go out when it is executed.
      rows.m_bFreedSpool = true;
    } else {
      errResult = executeCreateProcedure(rows, ctx);
    }
  } else if (rows.m_fileImporter) {
    errResult = runFileImport(rows, ctx);
  } else if (bLoadSession && !con.m_abyRushfillDataParcels.empty()) {
    // A load pass's rows, composed by its manager from a bind block.
    Bytes data = std::move(con.m_abyRushfillDataParcels);
    con.m_abyRushfillDataParcels.clear();
    errResult = rows.executeSQLRequest(nullptr, {}, con.m_rushfillBindMetadata, &data);
  } else if (aBindValues.empty() && !pBlock) {
    const bool bWasInTransaction = con.m_bInTransaction;
    const std::uint32_t uLosses = con.m_uConnectionLosses;
    errResult = exchangeOutcome(rows, bWasInTransaction, uLosses, rows.executeSQLRequest(ctx, {}, {}));
  } else if (rows.m_partition == Partition::Rushfill && !con.m_rushfillBindMetadata.empty()) {
    // Rows of a bulk load, converted by its manager.
    errResult = rows.executeSQLRequest(nullptr, aBindValues, con.m_rushfillBindMetadata);
  } else if (rows.m_partition == Partition::Export) {
    errResult = exportMetadataRequest(rows, ctx, aBindValues);
  } else if (pBlock) {
    errResult = runBatch(rows, ctx, aBindValues, nullptr, pBlock);
  } else if (bFromLoad ? bBatchFromLoad : holdsBatch(aBindValues)) {
    errResult = runBatch(rows, ctx, aBindValues, bFromLoad ? &abmdFromLoad : nullptr);
  } else {
    std::vector<bindMetadata> abmd;
    if (bFromLoad) {
      abmd = abmdFromLoad;
    } else {
      errResult = validateBindValues(requestBindContext(rows), aBindValues, abmd);
    }
    const bool bWasInTransaction = con.m_bInTransaction;
    const std::uint32_t uLosses = con.m_uConnectionLosses;
    if (errResult.IsNil())
      errResult = exchangeOutcome(rows, bWasInTransaction, uLosses, rows.executeSQLRequest(ctx, aBindValues, abmd));
  }

  // The text's own failure (a refusal tells how far its statements ran).
  const qm::Error errText = errResult;
  errResult = rollbackLoadsWithTransaction(rows, std::move(errResult));
  errResult = loadsRolledBackBeforeRefusal(rows, aRolledBack, std::move(errResult));
  // A load whose release failed fails a request whose text then rolled the
  // transaction back as asked (outside ANSI mode the answer of ABORT is the
  // database's rollback, 3514): its failure says that the rollback ran.
  if (errLoads && rows.m_outcome == RequestOutcome::Answered &&
      (rows.m_bDatabaseRolledBack ? rows.m_uWarningCode == 3514
                                  : requestEffect(rows, !errText.IsNil()).first == TransactionEnd::Rollback))
    errLoads = concatErrors(std::move(errLoads), "Followed by ", formatError({}, "%v", M_025.Message()));
  noteRequestNesting(rows);

  // The auto-commit epilogue, also after a failed request. The server's
  // answer header updates m_bInTransaction; a server that keeps reporting an
  // open transaction is told a few times and then reported.
  qm::Error errCommit;
  if (bCommitsAfter) {
    // Made once (and never destroyed: a request may run past the exit
    // handlers): most requests end outside a transaction and send nothing.
    static const std::string& s_sCommit = *new std::string("{fn quelmark_bypass_tx_commands}COMMIT");
    static const std::string& s_sEndTransaction = *new std::string("{fn quelmark_bypass_tx_commands}ET");
    const std::string& sText = bAnsi ? s_sCommit : s_sEndTransaction;
    // The application session's own commit gets a bounded time of its own,
    // free of the caller's context, once the request's work can no longer
    // be taken back: a bulk load of the request committed (END LOADING
    // answered, or sent without an answer), or a cancel or time-out ended
    // the request once its work was done (left uncommitted in an open
    // transaction, that work would be told done, then committed by a later
    // request or lost at the close).
    const bool bOwnBound = ended.bUnderWay || (ctx && ctx->Done() && con.m_bInTransaction);
    const qm::ScopedTimeout bound = bOwnBound ? ownBound(rows) : qm::ScopedTimeout(ctx, std::chrono::seconds(0));
    const qm::ContextPtr& ctxCommit = bound.ctx();
    // A transaction the database rolled back across a reconnection is no
    // longer reported open, but the commit the request owes still goes out
    // in ANSI mode: the database answers it with its own rollback error
    // (or commits nothing), which the request's failure then carries, so
    // that no later request hears of the rollback instead.
    bool bOwedCommit = rows.m_bTransactionLost && bAnsi;
    int nAttempts = 0;
    while ((con.m_bInTransaction || std::exchange(bOwedCommit, false)) && con.m_socket) {
      if (nAttempts == MAX_AUTO_COMMIT_ATTEMPTS) {
        errCommit = formatError({}, "The database still reports an open transaction after %v auto-commit requests",
                                nAttempts);
        break;
      }
      ++nAttempts;
      // A COMMIT or ET sent without an answer fails with 599 (the request
      // road below): it may have committed.
      errCommit = executeSessionCommand(con, ctxCommit, sText);
      if (errCommit) break;
    }
  }
  // The rows' later failures (a cancel while the rest of the answer is
  // read, say) say that the loads, and the work before the request, were
  // committed too.
  for (const auto& m : ended.aCommitted) rows.m_asCommittedLoads.push_back(m->tableName());
  rows.m_bCommittedWork = bWorkBefore && errCommit.IsNil() && tellsApplicationTransaction(rows) &&
                          transactionFate(rows, bCommitsAfter, errText, errCommit) == TransactionFate::Committed;
  return answerWithDiscardNotices(rows, bCommitsAfter, errText, errCommit,
                                  concatErrors(concatErrors(errLoads, "Followed by ", errResult), "Followed by ", errCommit),
                                  ended);
}

// The commit request a request of the application makes for itself (the
// directive that switched auto-commit on, or a text that runs before its
// commit: commitsAfterText): it commits the session's open transaction and
// the bulk loads waiting in it. Its loads are the request's, named by every
// later failure of its rows (a cancel, a time-out, a close of the
// connection that takes its row). Its answer, as a result's: the rows of a
// commit that succeeded are closed, their close's failure the answer
// (followed by the notices it told: committedWithNotices); *pNotices gets
// those notices alone.
qm::Error commitOfRequest(QuelmarkRows& rows, const qm::ContextPtr& ctx, qm::Error* pNotices) {
  QuelmarkConnection& con = *rows.m_con;
  auto stmt = std::make_shared<quelmarkStatement>(nonOwning(con), "{fn quelmark_commit}");
  auto r = newQuelmarkRows(stmt, ctx, {}, false, nullptr);
  qm::Error err = r.error();
  if (r.has_value() && *r) {
    QuelmarkRows& commit = **r;
    rows.m_asCommittedLoads.insert(rows.m_asCommittedLoads.end(), commit.m_asCommittedLoads.begin(),
                                   commit.m_asCommittedLoads.end());
    rows.m_bCommittedWork = rows.m_bCommittedWork || commit.m_bCommittedWork;
    if (pNotices) *pNotices = commit.m_errDiscardNotices;
    if (err.IsNil()) {
      err = commit.Close();
    } else if (committedWithNotices(err)) {
      if (qm::Error errClose = commit.Close()) err = concatErrors(errClose, "Followed by ", err);
    }
  }
  return err;
}

// A request of the application whose directive switched auto-commit on
// commits what waited for a commit, as switching it on through ODBC's
// attribute does: the session's open transaction and the bulk loads
// waiting in it. Its text, if any, runs under auto-commit, which commits
// them (one that runs first, commitsAfterText, commits them afterwards); a
// request that runs nothing (quelmark_nativesql) commits them by a commit
// request of its own (commitOfRequest), whose failure is its answer,
// auto-commit then staying off. A commit that committed and tells notices
// of discarded loads (committedWithNotices) leaves auto-commit on;
// *pNotices gets those notices alone.
qm::Error commitAtAutoCommitSwitch(QuelmarkRows& rows, const qm::ContextPtr& ctx, qm::Error* pNotices) {
  QuelmarkConnection& con = *rows.m_con;
  if ((rows.m_stmt && rows.m_stmt->m_bDriverOwn) || con.m_params.M_uConnectFunction != 0 ||
      rows.m_partition == Partition::Console || rows.m_partition == Partition::Monitor)
    return {};
  rows.m_bCommitRequest = true;
  if (!rows.m_bNoExecute) return {};
  if (!con.m_bInTransaction && cachedLoads(con).empty()) return {};
  qm::Error err = commitOfRequest(rows, ctx, pNotices);
  if (err && !committedWithNotices(err)) con.m_bAutoCommit = false;
  return err;
}

// Whether a commit request of the application whose auto-commit was not on
// before it (the commit directive, or the directive that switched it on)
// runs its text before its commit: a text that goes a bulk load's or a bulk
// export's road, which takes no commit after it, or a JSON import, whose
// prepare runs first. Run as commit requests, the prepares of the driver
// would commit the transaction before the text and take the answer of that
// commit for their own, and a load of the text waiting in the transaction
// would end without the rest of it.
bool commitsAfterText(const QuelmarkRows& rows) {
  if (!rows.m_bCommitRequest || rows.m_bBypassTxCommands || rows.m_bNoExecute || rows.m_bPrepare ||
      rows.m_partition != Partition::Sql || !tellsApplicationTransaction(rows))
    return false;
  return rows.m_bTryRushfill || rows.m_bRequireRushfill || rows.m_bTryRushdrain || rows.m_bRequireRushdrain ||
         !rows.m_sJSONPathName.empty() || !rows.m_sJSONLPathName.empty();
}

// Such a request: its text runs in the open transaction as it runs without
// auto-commit (its load joins the load of the same text waiting there),
// then a commit request of its own commits that transaction, its loads and
// their notices (ctxCommit: the caller's context; the commit bounds itself
// by request_timeout). A commit that fails leaves auto-commit off; one that
// tells notices follows a failure of the text with them, or is the answer
// of a text that succeeded.
qm::Error runTextThenCommit(QuelmarkRows& rows, const qm::ContextPtr& ctx, const qm::ContextPtr& ctxCommit,
                            std::vector<NamedValue>& aBindValues, const RequestExtrasObject* pBlock) {
  QuelmarkConnection& con = *rows.m_con;
  rows.m_bCommitRequest = false;
  qm::Error errText;
  {
    const AutoCommitScope off(con, false);
    errText = runRequest(rows, ctx, aBindValues, pBlock);
  }
  const std::size_t uCommittedBefore = rows.m_asCommittedLoads.size();
  qm::Error errNotices;
  qm::Error errCommit = commitOfRequest(rows, ctxCommit, &errNotices);
  if (errCommit && !committedWithNotices(errCommit)) {
    con.m_bAutoCommit = false;
    return concatErrors(errText, "Followed by ", errCommit);
  }
  // The commit committed: a failure of the text says which loads it put in,
  // and is followed by the notices it told.
  if (errText.IsNil()) return errCommit;
  errText = loadsCommittedNoted(
      std::vector<std::string>(rows.m_asCommittedLoads.begin() + uCommittedBefore, rows.m_asCommittedLoads.end()),
      std::move(errText), rows.m_bCommittedWork);
  return concatErrors(std::move(errText), "Followed by ", errNotices);
}

}  // namespace

std::unique_ptr<EscapeSession> newConnectionEscapeSession(QuelmarkConnection& con) {
  return std::make_unique<ConnectionEscapeSession>(con);
}

qm::Result<std::shared_ptr<QuelmarkRows>> newQuelmarkRows(const std::shared_ptr<quelmarkStatement>& stmt,
                                                          const qm::ContextPtr& ctxCaller,
                                                          std::vector<NamedValue> aBindValues,
                                                          bool bResultSetExpected,
                                                          const RequestExtrasObject* pExtras) {
  auto rows = std::make_shared<QuelmarkRows>();
  rows->m_stmt = stmt;
  rows->m_con = stmt->m_con.get();
  QuelmarkConnection& con = *rows->m_con;
  const qm::ContextPtr ctxIn = ctxCaller ? ctxCaller : qm::Context::Background();
  rows->m_ctxRequest = ctxCaller;
  TraceScope trace(hasLog(&con, LOG_TRACE), qm::SourceLocation::Current());
  if (trace) trace.Enter(qm::Sprintf("newQuelmarkRows %v", stmt->String()));

  qm::Error err;
  // The answer of the commit at the auto-commit switch when it told notices
  // of discarded loads, and those notices alone.
  qm::Error errSwitchAnswer, errSwitchNotices;
  try {
    initRequestSettings(*rows, bResultSetExpected);
    if (pExtras) {
      rows->m_uRowsHandle = pExtras->rowsHandle();
      rows->m_bRowsHandleBeside = true;
    }
    const RequestExtrasObject* pBlock = pExtras && pExtras->plan() ? pExtras : nullptr;
    const bool bAutoCommitBefore = con.m_bAutoCommit;
    {
      ConnectionEscapeSession session(con, rows.get(), ctxIn);
      err = toNativeSQL(session, stmt->m_sRequestText, *rows);
    }
    if (err.IsNil() && !bAutoCommitBefore && con.m_bAutoCommit) {
      err = commitAtAutoCommitSwitch(*rows, ctxIn, &errSwitchNotices);
      // Its commit committed and told notices: the request goes on, and its
      // answer tells them.
      if (committedWithNotices(err)) errSwitchAnswer = std::exchange(err, qm::Error());
    }
    const bool bCommitAfter = err.IsNil() && !bAutoCommitBefore && commitsAfterText(*rows);
    // A bulk export's own requests on an export session: the block body and
    // the CSV target come as fields, never through the directive scanner.
    if (err.IsNil() && rows->m_partition == Partition::Export) {
      if (!stmt->m_sBlockRequestBody.empty()) rows->m_sNativeSQL = stmt->m_sBlockRequestBody;
      if (!stmt->m_sBlockExportPath.empty()) err = lendBlockFileExporter(*stmt, *rows);
    }
    if (err.IsNil() && (!aBindValues.empty() || pBlock)) {
      if (rows->m_partition == Partition::Console) {
        err = makeDriverError(&con, {}, E_359);
      } else if (!rows->m_sCSVPathName.empty()) {
        err = makeDriverError(&con, {}, Rep1(E_540, "QUELMARK_READ_CSV"));
      } else if (!rows->m_sParquetPathName.empty()) {
        err = makeDriverError(&con, {}, Rep1(E_540, "QUELMARK_READ_PARQUET"));
      } else if (!rows->m_sJSONPathName.empty()) {
        err = makeDriverError(&con, {}, Rep1(E_540, "QUELMARK_READ_JSON"));
      } else if (!rows->m_sJSONLPathName.empty()) {
        err = makeDriverError(&con, {}, Rep1(E_540, "QUELMARK_READ_JSONL"));
      } else if (!rows->m_bNoExecute && isCreateProcedure(*rows)) {
        // A procedure definition is sent in passes that carry no values.
        err = refuseProcedureBindValues(&con);
      }
    }
    if (err.IsNil()) {
      if (hasLog(&con, LOG_DEBUG))
        requestDebugLine(&con, qm::Sprintf("newQuelmarkRows: m_uRowsHandle=%v m_uRequestTimeout=%v m_bUseLOB=%v "
                                           "m_bWantSIP=%v m_byRPO=%v m_byLOBSelect=%v m_sNativeSQL=%v",
                                           rows->m_uRowsHandle, rows->m_uRequestTimeout, rows->m_bUseLOB,
                                           rows->m_bWantSIP, std::string(1, static_cast<char>(rows->m_byRPO)),
                                           std::string(1, static_cast<char>(rows->m_byLOBSelect)),
                                           redactProvidedTokens(rows->m_sNativeSQL, *rows)));
      registerRowsHandle(rows->m_uRowsHandle, rows);
      if (rows->m_bNoExecute) {
        rows->m_bFreedSpool = true;
        rows->m_nFakeState = 1;
      } else {
        qm::ContextPtr ctx = ctxIn;
        qm::CancelFunc cancel;
        if (rows->m_uRequestTimeout != 0)
          std::tie(ctx, cancel) = qm::Context::WithTimeout(ctxIn, std::chrono::seconds(rows->m_uRequestTimeout));
        const qm::CancelAtScopeEnd release(cancel);
        err = bCommitAfter ? runTextThenCommit(*rows, ctx, ctxIn, aBindValues, pBlock)
                           : runRequest(*rows, ctx, aBindValues, pBlock);
      }
    }
  } catch (const std::exception& e) {
    err = makeDriverError(&con, err, Rep1(E_360, formatStackTrace("", e.what())));
  }
  if (isMalformedResponse(err) || isMalformedParcelError(err))
    err = makeDriverError(&con, {}, Rep1(E_360, formatStackTrace("", err.Text())));
  if (errSwitchAnswer) err = err.IsNil() ? errSwitchAnswer : concatErrors(err, "Followed by ", errSwitchNotices);
  // Objects filed for this request are never asked for after it.
  clearDeferredLobs(con);
  // A bulk export answers with the rows of its control session (also when
  // a commit after it told notices: whoever takes the answer closes them).
  std::shared_ptr<QuelmarkRows> result = rows;
  if ((err.IsNil() || committedWithNotices(err)) && rows->m_rushdrainManager) {
    if (std::shared_ptr<QuelmarkRows> ctl = rows->m_rushdrainManager->getControlRows()) result = ctl;
  }
  // A request that did its work and committed, telling notices of
  // discarded loads, for a front door that answers success with them: its
  // rows, the notices kept with them (with the rows filed under its handle
  // and with those it answers with).
  if (pExtras && pExtras->resultWithCommitNotices() && committedWithNotices(err)) {
    rows->m_errCommitNotices = err;
    result->m_errCommitNotices = std::exchange(err, qm::Error());
  }
  if (trace) trace.Leave(qm::Sprintf("newQuelmarkRows %v err=%v", result->String(), err));
  return qm::Result<std::shared_ptr<QuelmarkRows>>(result, err);
}

namespace {
std::mutex g_mutexRushfillMaker;
RushfillManagerMaker& g_rushfillMaker = *new RushfillManagerMaker;  // never destroyed (read at exit)
}  // namespace

RushfillManagerMaker setRushfillManagerMaker(RushfillManagerMaker maker) {
  std::lock_guard<std::mutex> lock(g_mutexRushfillMaker);
  std::swap(g_rushfillMaker, maker);
  return maker;
}

qm::Result<std::shared_ptr<rushfillManager>> newRushfillManager(QuelmarkRows& rows, const qm::ContextPtr& ctx,
                                                                std::vector<NamedValue>& aBindValues) {
  RushfillManagerMaker maker;
  {
    std::lock_guard<std::mutex> lock(g_mutexRushfillMaker);
    maker = g_rushfillMaker;
  }
  if (!maker) return formatError({}, "Bulk loads are not available in this build of the driver");
  return maker(rows, ctx, aBindValues);
}

namespace {
std::mutex g_mutexRushdrainMaker;
RushdrainManagerMaker& g_rushdrainMaker = *new RushdrainManagerMaker;  // never destroyed (read at exit)
}  // namespace

RushdrainManagerMaker setRushdrainManagerMaker(RushdrainManagerMaker maker) {
  std::lock_guard<std::mutex> lock(g_mutexRushdrainMaker);
  std::swap(g_rushdrainMaker, maker);
  return maker;
}

qm::Result<std::shared_ptr<rushdrainManager>> newRushdrainManager(QuelmarkRows& rows, const qm::ContextPtr& ctx) {
  RushdrainManagerMaker maker;
  {
    std::lock_guard<std::mutex> lock(g_mutexRushdrainMaker);
    maker = g_rushdrainMaker;
  }
  if (!maker) return formatError({}, "Bulk exports are not available in this build of the driver");
  return maker(rows, ctx);
}

std::shared_ptr<rushdrainManager> findRushdrainManager(const QuelmarkConnection& con, const std::string& sKey) {
  auto it = con.m_mapRequestToManager.find(sKey);
  if (it == con.m_mapRequestToManager.end()) return nullptr;
  return std::dynamic_pointer_cast<rushdrainManager>(it->second);
}

std::shared_ptr<rushfillManager> findRushfillManager(const QuelmarkConnection& con, const std::string& sKey) {
  auto it = con.m_mapRequestToManager.find(sKey);
  if (it == con.m_mapRequestToManager.end()) return nullptr;
  return std::dynamic_pointer_cast<rushfillManager>(it->second);
}

void installRequestLayer() {
  setSessionCommandExecutor([](QuelmarkConnection& con, const qm::ContextPtr& ctx, const std::string& sText) {
    if (!con.m_socket) return makeBadConnectionError(&con, {}, E_570);
    auto stmt = std::make_shared<quelmarkStatement>(nonOwning(con), sText);
    stmt->m_bDriverOwn = true;
    auto r = newQuelmarkResult(stmt, ctx, {});
    return r.error();
  });
  setSessionQueryRowExecutor([](QuelmarkConnection& con, const qm::ContextPtr& ctx, const std::string& sQuery)
                                 -> qm::Result<std::vector<qm::dbi::Value>> {
    // The statement borrows the session: it lives only during this call.
    auto stmt = std::make_shared<quelmarkStatement>(nonOwning(con), sQuery);
    stmt->m_bDriverOwn = true;
    auto rows = stmt->QueryContext(ctx, {});
    if (!rows.ok()) {
      if (rows.has_value() && *rows) (*rows)->Close();
      return rows.error();
    }
    std::vector<qm::dbi::Value> row((*rows)->Columns().size());
    qm::Error err = (*rows)->Next(row);
    (*rows)->Close();
    return qm::Result<std::vector<qm::dbi::Value>>(std::move(row), err);
  });
}

namespace {
const qm::StartupStep g_installRequestLayer(qm::StartupStage::DriverRegistration, 1, "request layer",
                                            &installRequestLayer);
}  // namespace

}  // namespace quelmarksql
