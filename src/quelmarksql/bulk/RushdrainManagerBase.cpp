/*
 * Exports the result sets of a SELECT through several sessions at once. The SQL is first sent on
 * the application's connection to collect the column metadata of its result sets; a control
 * session then begins the export and runs the SELECT, while a group of export sessions fetches
 * numbered blocks. Requesting and receiving are separate passes over those sessions in the same
 * order, so the next blocks can be under way while the current ones are read. The vectors for
 * connections, rows, skip, unread and owed flags share one session index. Closing settles the
 * blocks still owed, ends the export and then logs the sessions off.
 */
#include "quelmarksql/bulk/RushdrainManagerBase.h"

#include "quelmarksql/bulk/RushdrainManagerCSV.h"

#include <algorithm>
#include <chrono>
#include <map>

#include "platform/Format.h"
#include "platform/Startup.h"
#include "quelmarksql/base/Log.h"
#include "quelmarksql/base/StringUtil.h"
#include "quelmarksql/bulk/UtilitySession.h"
#include "quelmarksql/errors/ErrorUtil.h"
#include "quelmarksql/errors/Messages.h"
#include "quelmarksql/errors/SQLState.h"
#include "quelmarksql/request/QuelmarkRequest.h"
#include "quelmarksql/request/QuelmarkResult.h"
#include "quelmarksql/request/QuelmarkRows.h"
#include "quelmarksql/request/QuelmarkStatement.h"
#include "quelmarksql/session/ConParams.h"
#include "quelmarksql/session/HelpSessionUtil.h"
#include "quelmarksql/session/QuelmarkConnection.h"
#include "quelmarksql/session/SessionCommands.h"
#include "quelmarksql/session/SessionLifecycle.h"
#include "quelmarksql/wire/WireProtocol.h"

namespace quelmarksql {

namespace {

// No spool: the block count never runs out.
constexpr std::uint64_t kNoSpoolBlockCount = 0x7FFFFFFFFFFFFFFEull;
constexpr std::uint16_t kActivitySelect = 1;
// A control statement that answers with this activity runs without a spool, so initStatementBlock
// does not take a block count from it.
constexpr std::uint16_t kActivityNoSpool = 196;
// In no-spool mode receiveCycle takes this error as the end of one session's blocks, not as a
// failure of the export.
constexpr std::uint16_t kErrNoMoreBlocks = 9112;

// Prepares a text for a quoted place in SQL: with c as the double quote, a"b becomes a""b, so the
// quote inside does not end the name.
std::string doubled(const std::string& s, char c) {
  std::string out;
  for (char x : s) {
    if (x == c) out += c;
    out += x;
  }
  return out;
}

// Used for debug lines only; the bytes 0 and 10 come out as "00 0a".
std::string hexBytes(const std::string& s) {
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : s) {
    if (!out.empty()) out += ' ';
    out += kHex[c >> 4];
    out += kHex[c & 15];
  }
  return out;
}

}  // namespace

// A column type outside this set keeps a SELECT from being exported; isQuelmarkTypeSupported turns
// a false answer into a warning or an error.
bool isRushdrainType(std::uint16_t t) {
  switch (t) {
    case T_VARCHAR: case T_CHAR: case T_LONG_VARCHAR:
    case T_FLOAT: case T_DECIMAL: case T_INTEGER: case T_SMALLINT: case T_BIGINT: case T_NUMBER:
    case T_VARBYTE: case T_BYTE: case T_LONG_VARBYTE:
    case T_DATE_ANSI: case T_DATE_INTEGER: case T_BYTEINT:
    case T_TIME: case T_TIMESTAMP: case T_TIME_WITH_TIME_ZONE: case T_TIMESTAMP_WITH_TIME_ZONE:
      return true;
    default:
      break;
  }
  // Within the interval and period ranges only each fourth code, counted from the first, is
  // accepted: offsets 0, 4 and 8 pass, offsets 1 to 3 do not.
  if (t >= T_INTERVAL_YEAR && t <= T_INTERVAL_SECOND && (t - T_INTERVAL_YEAR) % 4 == 0) return true;
  return t >= T_PERIOD_DATE && t <= T_PERIOD_TIMESTAMP_WITH_TIME_ZONE && (t - T_PERIOD_DATE) % 4 == 0;
}

// Builds the body of a block request, high byte first: the statement number, then the block number
// unless the export runs without a spool. Statement 1, block 258 gives 00 00 00 01 00 00 01 02.
// The length of 8 bytes, or 4 without a spool, has to agree with m_nRushdrainReqMsgLen, which
// initStatementBlock sets on the export sessions.
std::string rushdrainBlockBody(bool bNoSpool, std::uint32_t uStmtNumber, std::uint64_t uBlkNumber) {
  std::string s;
  auto put32 = [&](std::uint32_t u) {
    for (int shift = 24; shift >= 0; shift -= 8) s += static_cast<char>((u >> shift) & 0xFF);
  };
  put32(uStmtNumber);
  // Only the low 32 bits of the block number are sent.
  if (!bNoSpool) put32(static_cast<std::uint32_t>(uBlkNumber));
  return s;
}

// ============================================================== the manager

rushdrainManagerBase::rushdrainManagerBase(const std::shared_ptr<QuelmarkRows>& appRows) : m_appRows(appRows) {
  // The connection is held by a plain pointer, so it has to outlive the manager. The settings are
  // copied once here; later changes to the application's rows do not reach them.
  m_appCon = appRows->m_con;
  m_settings.m_sNativeSQL = appRows->m_sNativeSQL;
  m_settings.m_bTryRushdrain = appRows->m_bTryRushdrain;
  m_settings.m_uSessions = appRows->m_uSessions;
  m_settings.m_bIsGoverned = appRows->m_bIsGoverned;
  m_settings.m_bFakeResultSets = appRows->m_bFakeResultSets;
  m_settings.m_sExportPathName = appRows->m_sExportPathName;
  m_settings.m_nFileExporterType = appRows->m_nFileExporterType;
  m_settings.m_sFieldSeparator = appRows->m_sFieldSeparator;
  m_settings.m_sFieldQuote = appRows->m_sFieldQuote;
}

// Goes straight to closeSessions, without receiving owed blocks or sending END RUSHDRAIN.
// Exceptions are swallowed because one that left a destructor would end the process. After an
// earlier close the session list is empty and nothing is sent.
rushdrainManagerBase::~rushdrainManagerBase() {
  // A manager dropped without the session's close still logs its sessions off.
  try {
    (void)closeSessions();
  } catch (...) {
  }
}

bool rushdrainManagerBase::traceOn() const { return hasLog(m_appCon, LOG_TRACE); }

void rushdrainManagerBase::debug(const std::string& s) const {
  if (hasLog(m_appCon, LOG_DEBUG)) logMsg(LOG_TAG_DRIVER, "DEBUG", s);
}

std::string rushdrainManagerBase::String() const {
  return qm::Sprintf("rdManager=%p key=%v appRows=%p", static_cast<const void*>(this), m_settings.m_sNativeSQL,
                     static_cast<const void*>(m_appRows.get()));
}

// Closes the export, then breaks the links from both row objects to this manager, also when the
// closing failed. The error of the closing is still returned.
qm::Error rushdrainManagerBase::closeForSessionClose(const qm::ContextPtr& ctx) {
  qm::Error err = closeRushdrain(ctx);
  // The rows and the manager point at each other until one of them closes.
  if (m_controlRows) m_controlRows->m_rushdrainManager.reset();
  // This can release the manager's last reference, so only the local error is used after it.
  if (m_appRows) m_appRows->m_rushdrainManager.reset();
  return err;
}

// Runs a statement whose rows are of no interest and returns the affected row count. On failure
// the session is first checked for an answer still owed, because a leftover answer would be taken
// for the reply to the next statement.
qm::Result<std::int64_t> rushdrainManagerBase::exec(const std::shared_ptr<QuelmarkConnection>& con,
                                                    const qm::ContextPtr& ctx, const std::string& sText) {
  if (!con) return formatError({}, "The bulk-export session is not open");
  auto stmt = std::make_shared<quelmarkStatement>(con, sText);
  auto r = newQuelmarkResult(stmt, ctx, {});
  if (!r.ok()) {
    cutIfAnswerOwed(con, r.error());
    return ownSessionError(r.error());
  }
  return (*r)->RowsAffected();
}

// ---------------------------------------------------------------- creation

qm::Error rushdrainManagerBase::prepareInsert(const qm::ContextPtr& ctx) {
  // The aliasing constructor with an empty owner makes a shared pointer that does not own the
  // connection: dropping the statement never deletes it. The SQL goes out on the application's own
  // connection, and the open answer stays in m_preparedRows for collectStatements to walk and
  // close.
  auto stmt = std::make_shared<quelmarkStatement>(std::shared_ptr<QuelmarkConnection>(std::shared_ptr<void>(), m_appCon),
                                                  "{fn quelmark_rpo(S)}" + m_settings.m_sNativeSQL);
  auto r = newQuelmarkRows(stmt, ctx, {}, true);
  // A failed result can still carry rows, so they are picked up before the error check and closed
  // below.
  m_preparedRows = r.has_value() ? *r : nullptr;
  if (!r.ok()) {
    if (m_preparedRows) (void)m_preparedRows->Close();
    m_preparedRows.reset();
    return r.error();
  }
  m_aColumnMetadata.clear();
  m_asColumnNames.clear();
  m_atColumnScanTypes.clear();
  // Set only after success. getSessionsCount and beginRushdrain send this text later, on the
  // control session.
  m_sSelectStmt = m_settings.m_sNativeSQL;
  return {};
}

// Stops at the first column that cannot be exported and has three outcomes: no error and bWarned
// false when the columns all fit, no error and bWarned true when the export was only to be tried,
// and an error otherwise. The caller has to look at both. The column is reported counting from 1,
// so index 2 is named as column 3.
qm::Error rushdrainManagerBase::isQuelmarkTypeSupported(const QuelmarkRows& prepared, bool& bWarned) {
  bWarned = false;
  for (std::size_t i = 0; i < prepared.m_aColumnMetadata.size(); ++i) {
    const ColumnMetadata& md = prepared.m_aColumnMetadata[i];
    if (isRushdrainType(md.M_uCookedDataType)) continue;
    const std::string sTable = md.M_sDatabaseName + "." + md.M_sObjectName;
    if (m_settings.m_bTryRushdrain) {
      m_asWarnings.push_back(
          makeDriverWarning(m_appCon, Rep4(E_535, md.M_sTypeName, md.M_uCookedDataType, i + 1, sTable)));
      bWarned = true;
      return {};
    }
    return makeDriverError(m_appCon, {}, Rep4(E_533, md.M_sTypeName, md.M_uCookedDataType, i + 1, sTable));
  }
  return {};
}

// Walks the prepared result sets and stores the metadata of each SELECT at the same position in
// three lists, which copyColMDToControlRows later indexes together. Needs the open m_preparedRows
// from prepareInsert and closes them on each way out.
qm::Error rushdrainManagerBase::collectStatements() {
  QuelmarkRows& p = *m_preparedRows;
  qm::Error err;
  bool bWarned = false;
  while (p.m_uActivityType == kActivitySelect) {
    err = isQuelmarkTypeSupported(p, bWarned);
    if (err || bWarned) break;
    m_aColumnMetadata.push_back(p.m_aColumnMetadata);
    m_asColumnNames.push_back(p.m_asColumnNames);
    m_atColumnScanTypes.push_back(p.m_atColumnScanTypes);
    qm::Error e = p.NextResultSet();
    // Running out of result sets is the normal end, so err stays empty.
    if (e.Is(qm::ErrEndOfData())) break;
    if (e) {
      err = e;
      break;
    }
  }
  // Noted before the rows are closed; true when the loop ended on a statement that is not a
  // SELECT, not on an error or a type warning.
  const bool bNotSelect = err.IsNil() && !bWarned && p.m_uActivityType != kActivitySelect;
  qm::Error errClose = p.Close();
  // An error from the walk outranks the one for a statement that is not a SELECT, and both outrank
  // a failed close.
  if (err) return err;
  if (bNotSelect) {
    if (m_settings.m_bTryRushdrain) {
      m_asWarnings.push_back(makeDriverWarning(m_appCon, E_534));
    } else {
      return makeDriverError(m_appCon, {}, E_532);
    }
  }
  return errClose;
}

// ---------------------------------------------------------------- sessions

qm::Result<std::uint32_t> rushdrainManagerBase::getSessionsCount(std::uint32_t r, const qm::ContextPtr& ctx) {
  // Settles how many export sessions to open; r is the requested number, 0 meaning no request. On
  // the way it carries the application's session state over to the control session: the settings
  // are read from the application's connection and sent on the control session. Where workload
  // checking applies, its answer sets the limit, otherwise M_uAMPCount does.
  TraceScope trace(traceOn(), qm::SourceLocation::Current());
  if (trace) trace.Enter(qm::Sprintf("RushdrainManager.getSessionsCount requested=%v", r));
  auto help = executeHelpSession(*m_appCon, ctx);
  if (!help.ok()) return help.error();
  const HelpSessionRow& row = *help;
  std::string sDatabase;
  // Index 74 is preferred and index 4 used when the first is absent, not a text or empty. The size
  // checks keep a shorter row from being read past its end. If neither gives a name, no DATABASE
  // statement is sent.
  if (row.size() > 74) {
    if (const std::string* s = row[74].Get<std::string>()) sDatabase = *s;
  }
  if (sDatabase.empty() && row.size() > 4) {
    if (const std::string* s = row[4].Get<std::string>()) sDatabase = *s;
  }
  if (getUnicodePassThroughFromHelpSessionResult(row)) {
    auto e = exec(m_controlSession, ctx, "{fn quelmark_rpo(E)}SET SESSION CHARACTER SET UNICODE PASS THROUGH ON");
    if (!e.ok()) return e.error();
  }
  if (!sDatabase.empty()) {
    auto e = exec(m_controlSession, ctx, "{fn quelmark_rpo(E)}DATABASE \"" + doubled(sDatabase, '"') + "\"");
    if (!e.ok()) return e.error();
  }
  const Config& cfg = m_appCon->m_config;
  // The check needs server support and, besides that, either a governed export or fail-fast
  // support. Otherwise the count comes from the rule at the end.
  if (cfg.M_uCheckWorkloadSupport != 0 && (m_settings.m_bIsGoverned || cfg.M_uQMWMFailFastSupport != 0)) {
    auto e = exec(m_controlSession, ctx, "{fn quelmark_rpo(E)}SET QUERY_BAND='UtilityName=ZIROR;' FOR SESSION");
    if (!e.ok()) return e.error();
    const std::string sBand = getQueryBandFromHelpSessionResult(row)[QUERY_BAND_SESSION_INDEX];
    if (!sBand.empty()) {
      // The band goes into a single-quoted literal, so its quotes are doubled: it's becomes it''s.
      e = exec(m_controlSession, ctx,
               "{fn quelmark_rpo(E)}SET QUERY_BAND='" + doubled(sBand, '\'') + "' UPDATE FOR SESSION");
      if (!e.ok()) return e.error();
    }
    // Both the begin statement and the SELECT are announced before CHECK WORKLOAD END asks for the
    // verdict. connectRushdrain therefore has to build m_sBeginRushdrain before it calls this
    // method.
    e = exec(m_controlSession, ctx, "{fn quelmark_rpo(E)}CHECK WORKLOAD FOR " + m_sBeginRushdrain);
    if (!e.ok()) return e.error();
    e = exec(m_controlSession, ctx, "{fn quelmark_rpo(E)}CHECK WORKLOAD FOR " + m_sSelectStmt);
    if (!e.ok()) return e.error();
    // The fail-fast escape is added only when the export is not governed.
    const std::string sEnd = std::string(m_settings.m_bIsGoverned ? "" : "{fn quelmark_failfast}") +
                             "{fn quelmark_values_off}CHECK WORKLOAD END";
    auto stmt = std::make_shared<quelmarkStatement>(m_controlSession, sEnd);
    auto q = newQuelmarkRows(stmt, ctx, {}, true);
    std::shared_ptr<QuelmarkRows> rows = q.has_value() ? *q : nullptr;
    if (!q.ok()) {
      if (rows) (void)rows->Close();
      cutIfAnswerOwed(m_controlSession, q.error());
      return ownSessionError(q.error());
    }
    std::vector<std::string> asColumns = rows->Columns();
    std::vector<qm::dbi::Value> values(asColumns.size());
    qm::Error errRead = rows->Next(values);
    // The rows are closed before either error is looked at, so the control session is free for its
    // next statement.
    qm::Error errClose = rows->Close();
    // An empty answer is no failure; it leads to the default count below.
    if (errRead && !errRead.Is(qm::ErrEndOfData())) return ownSessionError(errRead);
    if (errClose) return ownSessionError(errClose);
    if (errRead.IsNil() && asColumns.size() >= 2 && !asColumns[1].empty()) {
      const std::string* ps = values[0].Get<std::string>();
      // Stays 0 when the second value is not a 32-bit integer, and 0 also leads to the default
      // count.
      std::uint32_t m = 0;
      if (const auto* p32 = values[1].Get<std::int32_t>()) m = static_cast<std::uint32_t>(*p32);
      const bool bYes = ps && equalFoldASCII(std::string(trimUnicodeSpace(*ps)), "Y");
      if (bYes && m != 0) {
        // With 6 sessions permitted, a request of 0 gives 6, a request of 4 gives 4, and a request
        // of 10 gives 6 with a warning.
        const std::uint32_t uResult = r == 0 ? m : std::min(r, m);
        if (uResult < r)
          m_asWarnings.push_back(makeDriverWarning(m_controlSession.get(), Rep3(E_569, r, uResult, m_sBeginRushdrain)));
        if (trace) trace.Leave(qm::Sprintf("RushdrainManager.getSessionsCount workload permits %v", uResult));
        return uResult;
      }
      debug(qm::Sprintf("RushdrainManager.getSessionsCount: the default count applies (workload answer %v, %v)",
                        ps ? *ps : std::string(), m));
    }
  }
  // Default rule: without a request the count is M_uAMPCount but at most 8, so 4 gives 4 and 100
  // gives 8. A request is cut to M_uAMPCount with a warning, so 200 against 100 gives 100. A
  // result of 0 is possible here; connectRushdrain raises it to 1.
  const std::uint32_t a = m_controlSession->m_config.M_uAMPCount;
  std::uint32_t uResult = 0;
  if (r == 0) {
    uResult = std::min<std::uint32_t>(a, 8);
  } else {
    uResult = std::min(r, a);
    if (uResult < r)
      m_asWarnings.push_back(makeDriverWarning(m_controlSession.get(), Rep3(E_302, r, uResult, m_sSelectStmt)));
  }
  if (trace) trace.Leave(qm::Sprintf("RushdrainManager.getSessionsCount default %v", uResult));
  return uResult;
}

// Opens the control session first, because the export sessions are logged on with values taken
// from it. A second call while connected does nothing. If a step fails, whatever was opened is
// closed again before the error is returned.
qm::Error rushdrainManagerBase::connectRushdrain(const qm::ContextPtr& ctx) {
  if (m_bConnected) return {};
  TraceScope trace(traceOn(), qm::SourceLocation::Current());
  if (trace) trace.Enter(qm::Sprintf("RushdrainManager.connectRushdrain %v", String()));
  const std::uint32_t uRequested = m_settings.m_uSessions;
  // Set before anything is open, because closeRushdrain returns at once when it is false. Set
  // later, a failure halfway would leave the opened sessions without their cleanup.
  m_bConnected = true;
  const bool bCSV = m_nFileExporterType == 1;
  // The steps run inside a lambda so that each early return arrives at the one cleanup below.
  qm::Error err = [&]() -> qm::Error {
    QuelmarkConnection& app = *m_appCon;
    const std::map<std::string, std::string> base = app.m_params.getDelegatedConParams();
    std::map<std::string, std::string> keys = base;
    keys["tmode"] = "QUEL";
    keys["connect_function"] = "1";
    if (!bCSV) keys["application_esn"] = qm::Sprintf("%v", app.m_uSessionNumber);
    auto ctl = openUtilitySession(app, keys, ctx);
    if (!ctl.ok()) return ctl.error();
    m_controlSession = *ctl;
    std::uint32_t uLSN = 0;
    if (!bCSV) {
      auto lsn = queryDatabaseLSN(*m_controlSession, ctx);
      if (!lsn.ok()) return ownSessionError(lsn.error());
      uLSN = *lsn;
    }
    m_sBeginRushdrain = "BEGIN RUSHDRAIN";
    // The finished text is used twice, in the workload check and as the statement that begins the
    // export, so both name the same kind of export.
    if (m_controlSession->m_config.M_uRushdrainNoSpoolSupport != 0) m_sBeginRushdrain += " WITH NO SPOOL";
    auto count = getSessionsCount(uRequested, ctx);
    if (!count.ok()) return count.error();
    std::map<std::string, std::string> keys2 = base;
    keys2["partition"] = "export";
    keys2["connect_function"] = "2";
    if (!bCSV) {
      keys2["application_esn"] = qm::Sprintf("%v", app.m_uSessionNumber);
      keys2["control_esn"] = qm::Sprintf("%v", m_controlSession->m_uSessionNumber);
      keys2["database_lsn"] = qm::Sprintf("%v", uLSN);
    }
    // The export sessions carry the control session's logon sequence number, for CSV exports too.
    keys2["logon_sequence_number"] = qm::Sprintf("%v", m_controlSession->m_uLogonSequenceNumber);
    // No permitted session would leave the export without a reader.
    const std::uint32_t n = std::max<std::uint32_t>(1, *count);
    // Null entries first: if the third of five logons fails, closeSessions finds two connections
    // and skips the three empty places.
    m_rushdrainCon.assign(n, nullptr);
    for (std::uint32_t i = 0; i < n; ++i) {
      auto c = openUtilitySession(app, keys2, ctx);
      if (!c.ok()) return c.error();
      m_rushdrainCon[i] = *c;
      if (bCSV) m_rushdrainCon[i]->m_managerMapOwner = m_appCon;
    }
    // Sized like m_rushdrainCon, since one index addresses them together. After a failed logon
    // they are still empty, so the loops of dropBlocksInFlight have nothing to visit.
    m_rushdrainRows.assign(n, nullptr);
    m_rushdrainRowsSkip.assign(n, false);
    m_rushdrainRowsUnread.assign(n, false);
    m_rushdrainOwes.assign(n, false);
    return {};
  }();
  if (err) err = concatErrors(err, "Followed by ", closeRushdrain(ctx));
  if (trace)
    trace.Leave(qm::Sprintf("RushdrainManager.connectRushdrain connected=%v sessions=%v err=%v", m_bConnected,
                            m_rushdrainCon.size(), err));
  return err;
}

// Begins the export and runs the SELECT, both on the control session. The rows of the SELECT
// become m_controlRows, from which initStatementBlock takes the statement number and the block
// count. Does nothing when not connected or when an export is already running. A failure here does
// not close the sessions.
qm::Error rushdrainManagerBase::beginRushdrain(std::vector<NamedValue>& aBindValues, const qm::ContextPtr& ctx) {
  if (!m_bConnected || m_bRushdraining) return {};
  TraceScope trace(traceOn(), qm::SourceLocation::Current());
  if (trace) trace.Enter(qm::Sprintf("RushdrainManager.beginRushdrain %v", m_sBeginRushdrain));
  qm::Error err = exec(m_controlSession, ctx, "{fn quelmark_rpo(E)}" + m_sBeginRushdrain).error();
  if (err.IsNil()) {
    // Set as soon as BEGIN has succeeded, before the SELECT is sent: if the SELECT fails, closing
    // still sends END RUSHDRAIN.
    m_bRushdraining = true;
    std::string sText = std::string(m_settings.m_bFakeResultSets ? "{fn quelmark_fake_result_sets}" : "") +
                        "{fn quelmark_rpo(E)}{fn quelmark_lobselect(S)}" + m_sSelectStmt;
    auto stmt = std::make_shared<quelmarkStatement>(m_controlSession, sText);
    auto r = newQuelmarkRows(stmt, ctx, aBindValues, true);
    std::shared_ptr<QuelmarkRows> rows = r.has_value() ? *r : nullptr;
    if (!r.ok()) {
      if (rows) (void)rows->Close();
      cutIfAnswerOwed(m_controlSession, r.error());
      err = ownSessionError(r.error());
    } else {
      m_controlRows = rows;
    }
  }
  if (trace) trace.Leave(qm::Sprintf("RushdrainManager.beginRushdrain err=%v", err));
  return err;
}

qm::Error rushdrainManagerBase::endRushdrain(const qm::ContextPtr& ctx) {
  if (!m_bConnected || !m_bRushdraining) return {};
  // Cleared before the statement is sent, so a failed END is not sent again by a later close.
  m_bRushdraining = false;
  return exec(m_controlSession, ctx, "{fn quelmark_rpo(E)}END RUSHDRAIN").error();
}

// Logs off the export sessions first and the control session last. A failure does not stop the
// others; the errors are joined into one. The state is emptied at the end, so a second call, such
// as the destructor's, finds nothing to close.
qm::Error rushdrainManagerBase::closeSessions() {
  qm::Error err;
  for (auto& c : m_rushdrainCon) {
    if (c) err = concatErrors(err, "Followed by ", ownSessionError(closeQuelmarkConnection(*c)));
  }
  if (m_controlSession)
    err = concatErrors(err, "Followed by ", ownSessionError(closeQuelmarkConnection(*m_controlSession)));
  m_bConnected = false;
  m_bRushdraining = false;
  m_rushdrainCon.clear();
  m_rushdrainRows.clear();
  m_rushdrainRowsSkip.clear();
  m_rushdrainRowsUnread.clear();
  m_rushdrainOwes.clear();
  m_controlSession.reset();
  return err;
}

qm::Error rushdrainManagerBase::closeRushdrain(const qm::ContextPtr& ctx) {
  if (!m_bConnected) return {};
  TraceScope trace(traceOn(), qm::SourceLocation::Current());
  if (trace) trace.Enter(qm::Sprintf("RushdrainManager.closeRushdrain %v exporting=%v", String(), m_bRushdraining));
  // Comes first: a session with an answer still owed cannot take its logoff as the next exchange.
  // A failure of END RUSHDRAIN is kept, and the sessions are closed all the same.
  dropBlocksInFlight(ctx);
  qm::Error err = endRushdrain(ctx);
  err = concatErrors(err, "Followed by ", closeSessions());
  if (trace) trace.Leave(qm::Sprintf("RushdrainManager.closeRushdrain err=%v", err));
  return err;
}

// Connects, begins the export and fills the first cycle. The second request runs one cycle ahead:
// with 3 sessions and 5 blocks, blocks 1 to 3 are asked for and received, then 4 and 5 are asked
// for while the first three are read. An error after connecting leaves the sessions open until
// closeRushdrain.
qm::Error rushdrainManagerBase::executeSelect(std::vector<NamedValue>& aBindValues, const qm::ContextPtr& ctx) {
  TraceScope trace(traceOn(), qm::SourceLocation::Current());
  if (trace) trace.Enter(qm::Sprintf("RushdrainManager.executeSelect %v", String()));
  qm::Error err = connectRushdrain(ctx);
  if (err.IsNil()) err = beginRushdrain(aBindValues, ctx);
  if (err.IsNil()) {
    initStatementBlock();
    initBindMetadata();
    err = requestResults(ctx);
    if (err.IsNil()) err = receiveResults(ctx);
    if (err.IsNil()) err = requestResults(ctx);
  }
  if (trace) trace.Leave(qm::Sprintf("RushdrainManager.executeSelect err=%v", err));
  return err;
}

// ---------------------------------------------------------------- blocks

std::size_t rushdrainManagerBase::sessionsInUse() const {
  // The smaller of the block count and the number of sessions: 3 blocks on 8 sessions use sessions
  // 0 to 2. The no-spool count still fits a signed 64-bit number, so it puts the full set to use.
  const auto n = static_cast<std::int64_t>(m_rushdrainCon.size());
  const auto c = static_cast<std::int64_t>(m_uBlkCount);
  return static_cast<std::size_t>(c < n ? std::max<std::int64_t>(c, 0) : n);
}

// Sets the per-statement state from the current control rows, so it has to run before the first
// block request of a statement. Block numbers start at 1, which is why the loops compare with <=
// against the count.
void rushdrainManagerBase::initStatementBlock() {
  m_nRushdrainRowsIndex = 0;
  m_noSpoolEnabled = m_controlRows && m_controlRows->m_uActivityType == kActivityNoSpool;
  for (auto& c : m_rushdrainCon) {
    // 4 or 8, the length of the body that rushdrainBlockBody builds in the same mode.
    if (c) c->m_nRushdrainReqMsgLen = m_noSpoolEnabled ? 4 : 8;
  }
  m_uStmtNumber = m_controlRows ? m_controlRows->m_uStatementNumber : 0;
  m_uBlkNumberSend = 1;
  m_uBlkNumberReceive = 1;
  m_uBlkCount = m_noSpoolEnabled ? kNoSpoolBlockCount : (m_controlRows ? m_controlRows->m_uActivityCount : 0);
  std::fill(m_rushdrainRowsSkip.begin(), m_rushdrainRowsSkip.end(), false);
  std::fill(m_rushdrainRowsUnread.begin(), m_rushdrainRowsUnread.end(), false);
  std::fill(m_rushdrainRows.begin(), m_rushdrainRows.end(), nullptr);
  debug(qm::Sprintf("RushdrainManager.initStatementBlock stmt=%v blocks=%v noSpool=%v inUse=%v", m_uStmtNumber,
                    m_uBlkCount, m_noSpoolEnabled, sessionsInUse()));
}

// Describes the control rows' columns in three parallel lists: raw types, byte counts and scales,
// one entry per column in column order. receiveBlock passes them along with each receive, so this
// has to run before the first one. Without control rows the lists are empty.
void rushdrainManagerBase::initBindMetadata() {
  HostUintList types{16, {}};
  HostUintList counts{64, {}};
  std::vector<std::uint8_t> scales;
  if (m_controlRows) {
    for (const ColumnMetadata& md : m_controlRows->m_aColumnMetadata) {
      types.au.push_back(md.M_uRawDataType);
      counts.au.push_back(md.M_uByteCount);
      scales.push_back(md.M_uScale);
    }
  }
  m_aBindMetadata.clear();
  m_aBindMetadata.push_back(NamedValue{"", 1, HostValue(std::move(types))});
  m_aBindMetadata.push_back(NamedValue{"", 2, HostValue(std::move(counts))});
  m_aBindMetadata.push_back(NamedValue{"", 3, HostValue(std::move(scales))});
}

// Sends one block request on each session in use that is not skipped, without waiting for answers,
// and stops when the block numbers run out. With 3 sessions and 7 blocks, successive calls ask for
// 1 to 3, 4 to 6, and 7 alone.
qm::Error rushdrainManagerBase::requestResults(const qm::ContextPtr& ctx) {
  const std::size_t n = sessionsInUse();
  bool bFirst = true;
  for (std::size_t i = 0; i < n && m_uBlkNumberSend <= m_uBlkCount; ++i) {
    if (m_rushdrainRowsSkip[i]) continue;
    const std::string sBody = rushdrainBlockBody(m_noSpoolEnabled, m_uStmtNumber, m_uBlkNumberSend);
    debug(qm::Sprintf("RushdrainManager.requestResults session=%v stmt=%v block=%v blocks=%v body=%v", i,
                      m_uStmtNumber, m_uBlkNumberSend, m_uBlkCount, hexBytes(sBody)));
    auto stmt = std::make_shared<quelmarkStatement>(
        m_rushdrainCon[i], "{fn quelmark_provide(request_scope_send_only)}{fn quelmark_rpo(E)}");
    stmt->m_sBlockRequestBody = sBody;
    auto r = newQuelmarkRows(stmt, ctx, {}, true);
    if (!r.ok()) {
      if (r.has_value() && *r) (*r)->m_bFreedSpool = true;
      cutIfAnswerOwed(m_rushdrainCon[i], r.error());
      return ownSessionError(r.error());
    }
    (*r)->m_bFreedSpool = true;
    // Marked only after the request went out; dropBlocksInFlight waits for an answer just where
    // this is set.
    if (i < m_rushdrainOwes.size()) m_rushdrainOwes[i] = true;
    ++m_uBlkNumberSend;
    if (bFirst) m_nRushdrainRowsIndex = static_cast<std::int32_t>(i);
    bFirst = false;
  }
  return {};
}

// Takes the answer to a request that requestResults sent earlier on session i. Calling it without
// such a request would wait for a block that nobody asked for.
qm::Result<std::shared_ptr<QuelmarkRows>> rushdrainManagerBase::receiveBlock(std::size_t i,
                                                                            const qm::ContextPtr& ctx) {
  auto stmt = std::make_shared<quelmarkStatement>(
      m_rushdrainCon[i], "{fn quelmark_provide(request_scope_receive_only)}{fn quelmark_rpo(E)}");
  auto r = newQuelmarkRows(stmt, ctx, m_aBindMetadata, true);
  if (!r.ok()) {
    if (r.has_value() && *r) (*r)->m_bFreedSpool = true;
    return r.error();
  }
  return *r;
}

// Receives one block per session, visiting the sessions in the order requestResults used and with
// the same skip flags. That order is what pairs an answer with its block number.
qm::Error rushdrainManagerBase::receiveCycle(const qm::ContextPtr& ctx) {
  const std::size_t n = sessionsInUse();
  bool bFirst = true;
  for (std::size_t i = 0; i < n && m_uBlkNumberReceive <= m_uBlkCount; ++i) {
    if (m_rushdrainRowsSkip[i]) continue;
    debug(qm::Sprintf("RushdrainManager.receiveResults session=%v stmt=%v block=%v blocks=%v columns=%v", i,
                      m_uStmtNumber, m_uBlkNumberReceive, m_uBlkCount, m_controlRows->m_aColumnMetadata.size()));
    auto r = receiveBlock(i, ctx);
    // Cleared before the result is looked at; if the receive failed with the answer still due,
    // cutIfAnswerOwed deals with the session below.
    if (i < m_rushdrainOwes.size()) m_rushdrainOwes[i] = false;
    if (!r.ok()) {
      if (m_noSpoolEnabled && GetErrorCode(r.error()) == kErrNoMoreBlocks) {
        // This session takes no further part in the statement. The block number still advances,
        // because the request that got this answer had used one up, and the other sessions go on.
        m_rushdrainRowsSkip[i] = true;
        m_rushdrainRowsUnread[i] = false;
        ++m_uBlkNumberReceive;
        continue;
      }
      // A receive that the caller's context ended leaves the block owed.
      cutIfAnswerOwed(m_rushdrainCon[i], r.error());
      return ownSessionError(r.error());
    }
    // The block received replaces the one before it: that one was read.
    if (m_rushdrainRows[i]) (void)m_rushdrainRows[i]->Close();
    m_rushdrainRows[i] = *r;
    m_rushdrainRowsUnread[i] = true;
    // The reading starts at the first block of the cycle.
    if (bFirst) m_nRushdrainRowsIndex = static_cast<std::int32_t>(i);
    bFirst = false;
    // Sums the row counts of the blocks, so the application's count grows as blocks arrive and is
    // complete only after the last one.
    if (m_appRows) m_appRows->m_uActivityCount += (*r)->m_uActivityCount;
    ++m_uBlkNumberReceive;
  }
  return {};
}

qm::Error rushdrainManagerBase::receiveResults(const qm::ContextPtr& ctx) { return receiveCycle(ctx); }

// True once each session in use has been told that no blocks remain. Skip flags are set only in
// no-spool mode, so with a spool this stays false while sessions are in use.
bool rushdrainManagerBase::finishedNoSpoolMode() const {
  const std::size_t n = sessionsInUse();
  for (std::size_t i = 0; i < n; ++i) {
    if (!m_rushdrainRowsSkip[i]) return false;
  }
  return true;
}

std::shared_ptr<QuelmarkRows> rushdrainManagerBase::getRushdrainRows() const {
  const auto i = static_cast<std::size_t>(m_nRushdrainRowsIndex);
  // A negative index becomes a very large number in the cast and is refused here as well.
  if (i >= m_rushdrainRows.size() || i >= sessionsInUse()) return nullptr;
  if (m_rushdrainRowsSkip[i] || !m_rushdrainRowsUnread[i]) return nullptr;
  return m_rushdrainRows[i];
}

// Steps round the sessions from the one after the current, trying each once and the current one
// last: with 3 sessions and index 2 the order is 0, 1, 2. Null means that no unread block of this
// cycle is left.
std::shared_ptr<QuelmarkRows> rushdrainManagerBase::getNextRushdrainRows() {
  const std::size_t n = sessionsInUse();
  for (std::size_t k = 0; k < n; ++k) {
    ++m_nRushdrainRowsIndex;
    if (static_cast<std::size_t>(m_nRushdrainRowsIndex) >= n) m_nRushdrainRowsIndex = 0;
    const auto i = static_cast<std::size_t>(m_nRushdrainRowsIndex);
    if (!m_rushdrainRowsSkip[i] && m_rushdrainRowsUnread[i] && m_rushdrainRows[i]) return m_rushdrainRows[i];
  }
  return nullptr;
}

// Leaves the index where it is; getNextRushdrainRows moves on from there.
void rushdrainManagerBase::markRushdrainRowsRead() {
  const auto i = static_cast<std::size_t>(m_nRushdrainRowsIndex);
  if (i < m_rushdrainRowsUnread.size()) m_rushdrainRowsUnread[i] = false;
}

// Gives the control rows the column descriptions that collectStatements stored for the current
// result set. An index outside the stored lists changes nothing.
void rushdrainManagerBase::copyColMDToControlRows() {
  if (!m_controlRows || m_nColumnMetadataIndex < 0 ||
      static_cast<std::size_t>(m_nColumnMetadataIndex) >= m_aColumnMetadata.size())
    return;
  const auto k = static_cast<std::size_t>(m_nColumnMetadataIndex);
  m_controlRows->m_aColumnMetadata = m_aColumnMetadata[k];
  m_controlRows->m_asColumnNames = m_asColumnNames[k];
  m_controlRows->m_atColumnScanTypes = m_atColumnScanTypes[k];
  m_controlRows->touched();
}

// Reads the received blocks to their end so that the sessions can take the next answer. Stops at
// the first failure and returns it, unlike dropBlocksInFlight, which carries on.
qm::Error rushdrainManagerBase::discardReceivedBlocks() {
  const std::size_t n = sessionsInUse();
  for (std::size_t i = 0; i < n && i < m_rushdrainRows.size(); ++i) {
    if (!m_rushdrainRows[i]) continue;
    if (qm::Error e = m_rushdrainRows[i]->consumeCurrentResultSet()) {
      cutIfAnswerOwed(m_rushdrainCon[i], e);
      return ownSessionError(e);
    }
    m_rushdrainRowsUnread[i] = false;
  }
  return {};
}

// Cleans up in two passes before closing: first the blocks already received, then those asked for
// but not yet taken. Errors are only logged, and the session concerned is checked for a cut, so
// one bad session does not keep the others from being settled.
void rushdrainManagerBase::dropBlocksInFlight(const qm::ContextPtr& ctxCaller) {
  // Bounded however the caller's context is: a session that never answers
  // is cut when the time is up (and then not logged off).
  const std::uint32_t uSeconds =
      m_appCon && m_appCon->m_params.M_uRequestTimeout != 0 ? m_appCon->m_params.M_uRequestTimeout : 60;
  // One time limit spans both loops; it does not start afresh for each session. A request timeout
  // of 0 means 60 seconds.
  const qm::ScopedTimeout timeout(ctxCaller, std::chrono::seconds(uSeconds));
  const qm::ContextPtr& ctx = timeout.ctx();
  for (std::size_t i = 0; i < m_rushdrainRows.size(); ++i) {
    if (!m_rushdrainRows[i]) continue;
    if (qm::Error e = m_rushdrainRows[i]->consumeCurrentResultSet()) {
      debug(qm::Sprintf("RushdrainManager.dropBlocksInFlight session=%v unread block: %v", i, e));
      if (i < m_rushdrainCon.size()) cutIfAnswerOwed(m_rushdrainCon[i], e);
    }
    if (i < m_rushdrainRowsUnread.size()) m_rushdrainRowsUnread[i] = false;
  }
  for (std::size_t i = 0; i < m_rushdrainOwes.size() && i < m_rushdrainCon.size(); ++i) {
    if (!m_rushdrainOwes[i] || !m_rushdrainCon[i]) continue;
    m_rushdrainOwes[i] = false;
    // The plain receive: a CSV export's own would write the block into its file.
    auto r = rushdrainManagerBase::receiveBlock(i, ctx);
    qm::Error e = r.ok() ? (*r)->consumeCurrentResultSet() : r.error();
    if (e) debug(qm::Sprintf("RushdrainManager.dropBlocksInFlight session=%v block asked ahead: %v", i, e));
    cutIfAnswerOwed(m_rushdrainCon[i], e);
  }
}

// Leaves the current result set: drops the blocks already received, then receives and drops the
// cycle that was asked for ahead. Without that the late answers would be read as blocks of the
// next statement. The metadata index moves on even if a step fails.
qm::Error rushdrainManagerBase::nextExportResultSet(const qm::ContextPtr& ctx) {
  TraceScope trace(traceOn(), qm::SourceLocation::Current());
  if (trace) trace.Enter(qm::Sprintf("RushdrainManager.nextExportResultSet stmt=%v", m_uStmtNumber));
  ++m_nColumnMetadataIndex;
  qm::Error err = discardReceivedBlocks();
  // The blocks asked for are taken and dropped. A statement left before any
  // of its rows was read had none asked for: no session has an answer to
  // wait for.
  const bool bAsked = m_controlRows && m_uStmtNumber == m_controlRows->m_uStatementNumber;
  if (err.IsNil() && bAsked) err = receiveCycle(ctx);
  if (err.IsNil()) err = discardReceivedBlocks();
  if (trace) trace.Leave(qm::Sprintf("RushdrainManager.nextExportResultSet err=%v", err));
  return err;
}

// ---------------------------------------------------------------- the maker

qm::Result<std::shared_ptr<rushdrainManager>> makeRushdrainManager(QuelmarkRows& rows, const qm::ContextPtr& ctx) {
  // A request that also names a CSV path writes its result sets to files.
  std::shared_ptr<rushdrainManagerCSV> csv;
  // Both the path and the CSV type are needed; otherwise the plain manager is made.
  // shared_from_this requires that the rows are already held by a shared pointer.
  if (!rows.m_sExportPathName.empty() && rows.m_nFileExporterType == EXPORT_FILE_TYPE_CSV)
    csv = std::make_shared<rushdrainManagerCSV>(rows.shared_from_this());
  std::shared_ptr<rushdrainManagerBase> base = csv;
  if (!base) base = std::make_shared<rushdrainManagerBase>(rows.shared_from_this());
  TraceScope trace(base->traceOn(), qm::SourceLocation::Current());
  if (trace) trace.Enter(qm::Sprintf("RushdrainManager.newRushdrainManager %v", base->String()));
  qm::Error err = base->prepareInsert(ctx);
  if (err.IsNil() && csv) {
    err = csv->initFieldDelimiters();
    // collectStatements would have closed the prepared rows, but it is not reached after this
    // error, so they are closed here.
    if (err && csv->m_preparedRows) (void)csv->m_preparedRows->Close();
  }
  if (err.IsNil()) err = base->collectStatements();
  if (trace)
    trace.Leave(qm::Sprintf("RushdrainManager.newRushdrainManager warnings=%v err=%v", base->m_asWarnings.size(), err));
  std::shared_ptr<rushdrainManager> out = base;
  // The manager goes back together with the error, so the caller can still reach the warnings it
  // gathered.
  if (err) return qm::Result<std::shared_ptr<rushdrainManager>>(out, err);
  return out;
}

namespace {
void installRushdrain() { setRushdrainManagerMaker(&makeRushdrainManager); }
// Registers the maker during program startup, so code that creates managers through the hook does
// not have to name this implementation.
const qm::StartupStep g_installRushdrain(qm::StartupStage::DriverRegistration, 3, "bulk exports", &installRushdrain);
}  // namespace

}  // namespace quelmarksql
