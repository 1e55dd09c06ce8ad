#include "quelmarksql/request/FileImport.h"

#include "platform/Format.h"
#include "quelmarksql/base/Log.h"
#include "quelmarksql/errors/ErrorUtil.h"
#include "quelmarksql/errors/Messages.h"
#include "quelmarksql/request/QuelmarkRequest.h"
#include "quelmarksql/request/QuelmarkRows.h"
#include "quelmarksql/request/QuelmarkStatement.h"
#include "quelmarksql/session/QuelmarkConnection.h"
#include "quelmarksql/values/FileRowValues.h"

namespace quelmarksql {

namespace {

void importDebugLine(const QuelmarkConnection* con, const std::string& s) {
  if (hasLog(con, LOG_DEBUG)) logMsg(LOG_TAG_DRIVER, "DEBUG", s);
}

BindContext importBindContextOf(QuelmarkRows& rows) {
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

}  // namespace

OpenFileImporters::~OpenFileImporters() {
  for (auto it = m_aOpened.rbegin(); it != m_aOpened.rend(); ++it) (*it)->close();
  m_rows.m_fileImporter.reset();
}

qm::Error OpenFileImporters::open(const qm::ContextPtr& ctx) {
  QuelmarkRows& rows = m_rows;
  QuelmarkConnection* con = rows.m_con;
  auto keep = [this, &rows](std::shared_ptr<fileImporter> r) {
    m_aOpened.push_back(r);
    rows.m_fileImporter = std::move(r);
  };
  if (!rows.m_sCSVPathName.empty()) {
    auto r = newFileImporter(rows.m_sCSVPathName, FILE_TYPE_CSV, rows.m_sFieldSeparator, rows.m_sFieldQuote,
                             rows.m_mapParameterDataTypes, {});
    if (!r.ok()) return makeDriverError(con, r.error(), Rep1(E_542, rows.m_sCSVPathName));
    keep(*r);
  }
  if (!rows.m_sParquetPathName.empty()) {
    auto r = newFileImporter(rows.m_sParquetPathName, FILE_TYPE_PARQUET, "", "", rows.m_mapParameterDataTypes, {});
    if (!r.ok()) return makeDriverError(con, r.error(), Rep1(E_316, rows.m_sParquetPathName));
    keep(*r);
  }
  if (!rows.m_sJSONPathName.empty()) {
    if (qm::Error err = prepareFileImporter(rows, ctx, rows.m_sJSONPathName, FILE_TYPE_JSON, "QUELMARK_READ_JSON"))
      return err;
    keep(rows.m_fileImporter);
  }
  if (!rows.m_sJSONLPathName.empty()) {
    if (qm::Error err = prepareFileImporter(rows, ctx, rows.m_sJSONLPathName, FILE_TYPE_JSONL, "QUELMARK_READ_JSONL"))
      return err;
    keep(rows.m_fileImporter);
  }
  return {};
}

qm::Result<std::vector<std::string>> prepareJSONInsert(QuelmarkRows& rows, const qm::ContextPtr& ctx) {
  importDebugLine(rows.m_con, "prepareJSONInsert: using server prepare to obtain column names for: " +
                            redactProvidedTokens(rows.m_sNativeSQL, rows));
  auto stmt = std::make_shared<quelmarkStatement>(
      rows.m_stmt->m_con, "{fn quelmark_rpo(S)}{fn quelmark_fake_result_sets_off}" + rows.m_sNativeSQL);
  auto r = newQuelmarkRows(stmt, ctx, {}, true);
  std::shared_ptr<QuelmarkRows> prepared = r.has_value() ? *r : nullptr;
  if (!r.ok()) {
    if (prepared) prepared->Close();
    return r.error();
  }
  std::vector<std::string> names;
  names.reserve(prepared->m_aParamMetadata.size());
  for (const ColumnMetadata& md : prepared->m_aParamMetadata) names.push_back(md.M_sName);
  prepared->Close();
  // Without parameter markers described, no record could be matched to
  // anything: the file would load as rows of nothing.
  if (names.empty()) return qm::Error::New("the database described no parameter of the INSERT");
  return names;
}

qm::Error prepareFileImporter(QuelmarkRows& rows, const qm::ContextPtr& ctx, const std::string& sPath,
                              std::int32_t nFileType, const std::string& sDirective) {
  auto names = prepareJSONInsert(rows, ctx);
  if (!names.ok())
    return makeDriverError(rows.m_con, names.error(),
                           Rep2(E_574, sDirective, redactProvidedTokens(rows.m_sNativeSQL, rows)));
  auto r = newFileImporter(sPath, nFileType, "", "", rows.m_mapParameterDataTypes, *names);
  rows.m_fileImporter = r.has_value() ? *r : nullptr;
  if (!r.ok()) return makeDriverError(rows.m_con, r.error(), Rep2(E_575, sDirective, sPath));
  return {};
}

// The gathered errors of one import keep at most this much text; the
// segments' errors past it are counted on a last line.
constexpr std::size_t kMaxGatheredErrorBytes = 1 << 20;

qm::Error runFileImport(QuelmarkRows& rows, const qm::ContextPtr& ctx) {
  QuelmarkConnection& con = *rows.m_con;
  fileImporter& reader = *rows.m_fileImporter;
  const bool bAnsi = isAnsiMode(con);
  const bool bParquet = reader.getFileType() == FILE_TYPE_PARQUET;
  const std::uint32_t uMaxSegmentSize = con.m_params.M_uMaxMessageBodySize;
  const BindContext bc = importBindContextOf(rows);
  // The errors of the segments, joined once at the end (each segment's own
  // text is bounded by its reader; this bounds their sum). An error that
  // ends the loop and must come first is kept apart.
  ErrorChain errGathered("Followed by ", kMaxGatheredErrorBytes);
  qm::Error errFirst;
  // A segment sent without an answer: its rows' outcome is unknown, and no
  // later segment is sent (the rows after it are named, if any).
  qm::Error errUntold;
  std::int64_t nStartRow = 1;
  std::uint64_t uRowsInserted = 0;
  // A cancel or request_timeout while a segment of failing records is read
  // ends that segment where it is.
  reader.setStopContext(ctx);
  for (;;) {
    FileSegment seg = reader.getBatchSegment(uMaxSegmentSize, false);
    importDebugLine(&con, qm::Sprintf("Reading bind values (%v): maxSegmentSize=%v, nLastRecordProcessed=%v, startRow=%v, "
                                "records returned=%v, readErr=%v",
                                reader.String(), uMaxSegmentSize, seg.nLastRecordProcessed, nStartRow, seg.size(),
                                seg.err));
    if (errUntold && seg.size() > 0) {
      errGathered.Add(makeDriverError(&con, errUntold, Rep1(E_308, nStartRow)));
      break;
    }
    if (errUntold) break;
    if (rows.m_bAbortSent && seg.size() > 0) {
      qm::Error errInterrupt = makeInterruptError(&con, ctx ? ctx->Err() : qm::Error(), true);
      errGathered.Add(makeDriverError(&con, errInterrupt, Rep1(E_308, nStartRow)));
      break;
    }
    if (seg.err && !seg.bParseError) {
      errGathered.Add(makeDriverError(&con, {}, Rep1(E_541, seg.err.Text())));
      break;
    }
    qm::Error errExec;
    if (seg.size() > 0) {
      std::vector<bindMetadata> abmd;
      qm::Error err = bParquet ? validateParquetFileValues(bc, *seg.aaBatchRecords, abmd)
                               : validateTextFileValues(bc, *seg.aaBatchRecords, abmd);
      if (err) {
        errGathered.Add(err);
        break;
      }
      const std::size_t nRecords = seg.size();
      std::vector<NamedValue> aSeg{NamedValue{"", 1, HostValue(HostNamedBatch{std::move(seg.aaBatchRecords)})}};
      rows.m_uStatementNumber = 0;
      const std::uint32_t uLosses = con.m_uConnectionLosses;
      errExec = rows.executeSQLRequest(ctx, aSeg, abmd);
      if (transactionLost(rows, uLosses)) {
        // The database rolled back the transaction that held every record
        // sent so far (and this segment's): none is in.
        uRowsInserted = 0;
        errFirst = makeDriverError(&con, lostTransactionError(rows, errExec),
                                   Rep2(E_309, 1, seg.nLastRecordProcessed));
        break;
      }
      if (errExec.IsNil()) uRowsInserted += nRecords;
    } else if (seg.err.IsNil()) {
      break;  // the file is done
    }
    if (errExec || seg.bParseError) {
      const std::int64_t nLast = seg.nLastRecordProcessed;
      const bool bDone = ctx && ctx->Done();
      // A segment that failed to parse alone, ended by a cancel or
      // request_timeout, tells that interruption first.
      const qm::Error errFailure =
          concatErrors(errExec ? errExec : bDone ? makeInterruptError(&con, ctx->Err(), false) : qm::Error(),
                       "Followed by ", seg.err);
      // A segment that ran to its end while the Abort ended the rest of its
      // answer: its records' work stands, their statuses untold.
      const RequestOutcome outcome =
          errExec && rows.m_bAbortFoundNothing ? RequestOutcome::Unknown : rows.m_outcome;
      if (errExec && outcome != RequestOutcome::Answered) {
        // The database did not say what became of this segment.
        if (!con.m_socket && (bAnsi || !rows.m_bCommitRequest)) {
          // Its rows and the earlier ones were in the session's open
          // transaction, which ends with the session.
          errFirst = makeDriverError(&con, errFailure, Rep2(E_309, nStartRow, nLast));
          break;
        }
        if (outcome == RequestOutcome::NotSent) {
          errFirst = makeDriverError(&con, errFailure, Rep2(E_310, nStartRow, nLast));
          break;
        }
        // Sent without an answer: never "none of these rows were inserted".
        errGathered.Add(makeDriverError(&con, errFailure, Rep2(E_598, nStartRow, nLast)));
        errUntold = errExec;
        nStartRow = nLast + 1;
        continue;
      }
      // None of the file's rows is in.
      const bool bAllRolledBack = failureTookSegmentsBefore(rows);
      if (errExec && ((bDone && rows.abortEndedRequest() && bAnsi) || bAllRolledBack)) {
        if (bAllRolledBack) uRowsInserted = 0;
        errFirst = makeDriverError(&con, errFailure, Rep2(E_309, nStartRow, nLast));
        break;
      }
      if (bDone || rows.m_bAbortSent) {
        errFirst = makeDriverError(&con, errFailure, Rep2(E_310, nStartRow, nLast));
        break;
      }
      const qm::Error e = errExec ? makeDriverError(&con, errFailure, Rep2(E_312, nStartRow, nLast))
                                  : makeDriverError(&con, errFailure, Rep2(E_311, nStartRow, nLast));
      errGathered.Add(e);
    }
    nStartRow = seg.nLastRecordProcessed + 1;
  }
  // The request's count is the rows of the file that went in, over all
  // segments (each answer counts its own).
  rows.m_uActivityCount = uRowsInserted;
  return concatErrors(errFirst, "Followed by ", errGathered.Take());
}

}  // namespace quelmarksql
