#include "quelmarksql/bulk/RushdrainManagerCSV.h"

#include <algorithm>

#include "platform/Format.h"
#include "quelmarksql/base/Log.h"
#include "quelmarksql/errors/ErrorUtil.h"
#include "quelmarksql/errors/Messages.h"
#include "quelmarksql/request/QuelmarkRequest.h"
#include "quelmarksql/request/QuelmarkRows.h"
#include "quelmarksql/request/QuelmarkStatement.h"
#include "quelmarksql/request/ResultExport.h"
#include "quelmarksql/session/QuelmarkConnection.h"
#include "quelmarksql/sql/NativeSQL.h"
#include "quelmarksql/wire/WireProtocol.h"

namespace quelmarksql {

namespace {

// A failure of one of the manager's own sessions keeps its text but not the
// sentinels; the end of data stays what it is.
qm::Error ownSessionErrorOrEnd(const qm::Error& err) {
  if (err.IsNil() || err.Is(qm::ErrEndOfData())) return err;
  return qm::Error::New(err.Text());
}

}  // namespace

bool isRushdrainByteType(std::uint16_t t) { return t == T_VARBYTE || t == T_BYTE || t == T_LONG_VARBYTE; }

rushdrainManagerCSV::rushdrainManagerCSV(const std::shared_ptr<QuelmarkRows>& appRows)
    : rushdrainManagerBase(appRows) {
  m_sExportPathName = m_settings.m_sExportPathName;
  m_nFileExporterType = EXPORT_FILE_TYPE_CSV;
}

std::string rushdrainManagerCSV::String() const {
  return qm::Sprintf("rdManagerCSV=%p path=%v %v", static_cast<const void*>(this), m_sExportPathName,
                     rushdrainManagerBase::String());
}

qm::Error rushdrainManagerCSV::initFieldDelimiters() {
  if (m_settings.m_sFieldQuote.empty()) m_settings.m_sFieldQuote = m_appCon->m_params.M_sFieldQuote;
  if (m_settings.m_sFieldSeparator.empty()) m_settings.m_sFieldSeparator = m_appCon->m_params.M_sFieldSeparator;
  if (m_settings.m_sFieldQuote == m_settings.m_sFieldSeparator)
    return makeDriverError(m_appCon, {}, Rep1(E_550, m_settings.m_sFieldQuote));
  return {};
}

qm::Error rushdrainManagerCSV::isQuelmarkTypeSupported(const QuelmarkRows& prepared, bool& bWarned) {
  bWarned = false;
  for (std::size_t i = 0; i < prepared.m_aColumnMetadata.size(); ++i) {
    const ColumnMetadata& md = prepared.m_aColumnMetadata[i];
    const std::uint16_t t = md.M_uCookedDataType;
    const std::string sTable = md.M_sDatabaseName + "." + md.M_sObjectName;
    // Byte strings have no CSV form: refused in the try form as well.
    if (isRushdrainByteType(t)) return makeDriverError(m_appCon, {}, Rep4(E_304, md.M_sTypeName, t, i + 1, sTable));
    if (isRushdrainType(t)) continue;
    if (m_settings.m_bTryRushdrain) {
      m_asWarnings.push_back(makeDriverWarning(m_appCon, Rep4(E_535, md.M_sTypeName, t, i + 1, sTable)));
      bWarned = true;
      return {};
    }
    return makeDriverError(m_appCon, {}, Rep4(E_533, md.M_sTypeName, t, i + 1, sTable));
  }
  return {};
}

qm::Error rushdrainManagerCSV::executeSelect(std::vector<NamedValue>& aBindValues, const qm::ContextPtr& ctx) {
  TraceScope trace(traceOn(), qm::SourceLocation::Current());
  if (trace) trace.Enter(qm::Sprintf("RushdrainManagerCSV.executeSelect %v", String()));
  qm::Error err = connectRushdrain(ctx);
  if (err.IsNil()) err = beginRushdrain(aBindValues, ctx);
  if (err.IsNil() && !m_controlRows) err = formatError({}, "The bulk export started without a result");
  if (err.IsNil()) err = writeExportedData(ctx);
  // Every file is written: the control rows hold nothing more to read.
  if (err.IsNil()) m_controlRows->m_bExportedWhole = true;
  if (trace)
    trace.Leave(qm::Sprintf("RushdrainManagerCSV.executeSelect rows=%v err=%v",
                            m_appRows ? m_appRows->m_uActivityCount : 0, err));
  return err;
}

qm::Error rushdrainManagerCSV::writeExportedData(const qm::ContextPtr& ctx) {
  TraceScope trace(traceOn(), qm::SourceLocation::Current());
  if (trace) trace.Enter(qm::Sprintf("RushdrainManagerCSV.writeExportedData %v", String()));
  qm::Error err;
  for (;;) {
    err = writeStatement(ctx);
    if (err.Is(qm::ErrEndOfData())) {
      debug("writeExportedData exiting loop due to EOF");
      err = {};
      break;
    }
    if (err) {
      debug(qm::Sprintf("writeExportedData exiting loop due to err=%v", err));
      break;
    }
  }
  if (trace) trace.Leave(qm::Sprintf("RushdrainManagerCSV.writeExportedData err=%v", err));
  return err;
}

bool rushdrainManagerCSV::statementDone() const {
  return m_uBlkNumberReceive > m_uBlkCount || (m_noSpoolEnabled && finishedNoSpoolMode());
}

qm::Error rushdrainManagerCSV::writeStatement(const qm::ContextPtr& ctx) {
  // A made-up result in front of the statement is passed over: the
  // statement's own result follows it.
  if (m_controlRows->m_nFakeState != 0) {
    if (qm::Error e = m_controlRows->NextResultSet()) return ownSessionErrorOrEnd(e);
  }
  initStatementBlock();
  initBindMetadata();
  const auto k = static_cast<std::size_t>(std::max<std::int32_t>(m_nColumnMetadataIndex, 0));
  const std::vector<std::string>& asNames =
      k < m_asColumnNames.size() ? m_asColumnNames[k] : m_controlRows->m_asColumnNames;
  const std::string sPath = getExportFilePathName(m_sExportPathName, static_cast<std::int64_t>(k));
  debug(qm::Sprintf("RushdrainManagerCSV.writeStatement stmt=%v file=%v blocks=%v", m_uStmtNumber, sPath, m_uBlkCount));
  auto made = createFileExporter(m_appCon, sPath, asNames, m_settings.m_sFieldSeparator, m_settings.m_sFieldQuote);
  if (!made.ok()) {
    if (made.has_value() && *made) (void)(*made)->close();
    return concatErrors(made.error(), "Followed by ", closeRushdrain(ctx));
  }
  m_fileExporter = *made;

  qm::Error err;
  while (!statementDone()) {
    const std::uint64_t uBefore = m_uBlkNumberReceive;
    err = requestResults(ctx);
    if (err.IsNil()) err = receiveResults(ctx);
    if (err) break;
    // Every cycle receives a block or finds a session finished.
    if (m_uBlkNumberReceive == uBefore) {
      err = formatError({}, "The bulk export of statement %v stopped at block %v of %v", m_uStmtNumber,
                        m_uBlkNumberReceive, m_uBlkCount);
      break;
    }
  }
  if (err.IsNil()) {
    if (m_noSpoolEnabled) debug("writeExportedData finished NoSpool mode, loop condition EOF");
    // The next statement's result, or the end of data after the last one.
    err = nextExportResultSet(ctx);
    if (err.IsNil()) err = ownSessionErrorOrEnd(m_controlRows->NextResultSet());
  }
  // The file holds what was written, however the statement ended; a write
  // or close failure fails the export.
  qm::Error errClose = exportWriteError(m_appCon, sPath, m_fileExporter->close());
  m_fileExporter.reset();
  if (m_appRows) m_appRows->m_fileExporter.reset();
  if (errClose && (err.IsNil() || err.Is(qm::ErrEndOfData()))) err = errClose;
  return err;
}

qm::Result<std::shared_ptr<QuelmarkRows>> rushdrainManagerCSV::receiveBlock(std::size_t i, const qm::ContextPtr& ctx) {
  // Without the writer the block's records would go nowhere.
  if (!m_fileExporter) return formatError({}, "The bulk export has no CSV file open for block %v", m_uBlkNumberReceive);
  auto stmt = std::make_shared<quelmarkStatement>(
      m_rushdrainCon[i], "{fn quelmark_provide(request_scope_receive_only)}{fn quelmark_rpo(E)}");
  // The target travels beside the request text, never inside it: a path or
  // a request text may hold any character.
  stmt->m_sBlockExportPath = m_sExportPathName;
  stmt->m_sBlockExporterKey = m_settings.m_sNativeSQL;
  auto r = newQuelmarkRows(stmt, ctx, m_aBindMetadata, true);
  if (!r.ok()) {
    if (r.has_value() && *r) (*r)->m_bFreedSpool = true;
    return r.error();
  }
  return *r;
}

qm::Error rushdrainManagerCSV::receiveResults(const qm::ContextPtr& ctx) {
  qm::Error err = receiveCycle(ctx);
  // The blocks received went into the file: none is left for the cursor.
  std::fill(m_rushdrainRowsUnread.begin(), m_rushdrainRowsUnread.end(), false);
  return err;
}

qm::Error rushdrainManagerCSV::nextExportResultSet(const qm::ContextPtr& ctx) {
  TraceScope trace(traceOn(), qm::SourceLocation::Current());
  if (trace) trace.Enter(qm::Sprintf("RushdrainManagerCSV.nextExportResultSet stmt=%v", m_uStmtNumber));
  copyColMDToControlRows();
  ++m_nColumnMetadataIndex;
  qm::Error err;
  // Without spool a finished statement has nothing in flight; the control
  // rows then move to the next statement, whose file is written next.
  if (m_noSpoolEnabled && finishedNoSpoolMode()) {
    debug("nextExportResultSet finished NoSpool mode");
  } else {
    err = discardReceivedBlocks();
    if (err.IsNil()) err = receiveResults(ctx);
    if (err.IsNil()) err = discardReceivedBlocks();
  }
  if (trace) trace.Leave(qm::Sprintf("RushdrainManagerCSV.nextExportResultSet err=%v", err));
  return err;
}

qm::Error rushdrainManagerCSV::closeRushdrain(const qm::ContextPtr& ctx) {
  if (!m_bConnected) return {};
  TraceScope trace(traceOn(), qm::SourceLocation::Current());
  if (trace) trace.Enter(qm::Sprintf("RushdrainManagerCSV.closeRushdrain %v exporting=%v", String(), m_bRushdraining));
  dropBlocksInFlight(ctx);
  qm::Error err = endRushdrain(ctx);
  // The export sessions find no manager under this text from now on.
  if (m_controlRows && m_appCon) {
    const std::string sKey(trimUnicodeSpace(m_settings.m_sNativeSQL));
    auto it = m_appCon->m_mapRequestToManager.find(sKey);
    if (it != m_appCon->m_mapRequestToManager.end() && it->second.get() == this)
      m_appCon->m_mapRequestToManager.erase(it);
  }
  err = concatErrors(err, "Followed by ", closeSessions());
  if (trace) trace.Leave(qm::Sprintf("RushdrainManagerCSV.closeRushdrain err=%v", err));
  return err;
}

}  // namespace quelmarksql
