// Bulk loads (Rushfill): the rows of a single-table INSERT of parameter
// markers go into the table over utility sessions of their own instead of
// the application's session. One control session begins and ends the load
// (BEGIN LOADING, the USING INSERT request, END LOADING), one plain SQL
// session reads the error table of rejected rows while the load goes on, and
// several load sessions carry the rows, dealt round-robin, each row ending in
// its 4-byte row number. Nothing runs on another thread: every load session
// with rows gets a send-only request, then each answer is read in turn.
//
// The request layer drives a manager through `rushfillManager`
// (request/BulkManagers.h); the managers are made by the maker this folder
// installs at start-up.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/Context.h"
#include "platform/Error.h"
#include "platform/Result.h"
#include "platform/dbi/Value.h"
#include "quelmarksql/codec/ResultMetadata.h"
#include "quelmarksql/request/BulkManagers.h"
#include "quelmarksql/values/BindBlock.h"
#include "quelmarksql/values/QuelmarkValue.h"

namespace quelmarksql {

class QuelmarkRows;

// ---- pure helpers (no session) ----

// A name between double quotes, every inner double quote doubled.
std::string quoteIdentifier(std::string_view s);
// The load's INSERT form: INSERT INTO [db.]table [(columns)] [VALUES] (?, ...) [;]
bool matchesRushfillInsert(std::string_view sSQL);
// Length of the text field that carries a numeric column bound to text.
std::uint16_t preferredVarCharLength(std::uint16_t uCookedType, std::uint8_t uPrecision, std::uint8_t uScale);
// A row number as the byte literal's eight lower-case hexadecimal digits.
std::string rowNumberHex(std::uint64_t uRow);
// A row number as the record's RowNumber field (INTEGER, 4 bytes big-endian).
QuelmarkValue rowNumberValue(std::uint32_t uRow);
// The canonical hex dump: per 16 bytes an offset, the bytes in hex (an
// extra blank after the eighth) and the printable characters between bars.
std::string canonicalHexDump(std::span<const std::uint8_t> aby);

// The USING field type for a column, with the bytes it adds to the
// potential row size; or why there is none.
struct CastChoice {
  enum class Kind { Cast, UnsupportedColumn, UnsupportedPair };
  Kind kind = Kind::Cast;
  std::string sCast;
  std::uint64_t uBytes = 0;
};
// Rows bound by the application: by the column's type and the bound type.
CastChoice boundTypeCast(std::uint16_t uBoundType, std::uint64_t uBoundByteCount, const ColumnMetadata& md);
// Rows read from a text file (CSV, JSON, JSON lines): every field is text.
// Fills the column's bind entry.
CastChoice textFileTypeCast(const ColumnMetadata& md, bindMetadata& bmd);
// Rows read from a Parquet file, by the file column's type. Fills the bind entry.
CastChoice parquetTypeCast(const FileColumnDataType& src, const ColumnMetadata& md, bindMetadata& bmd);

// The settings of the application's request that steer a load, kept from
// the request that made the manager.
struct RushfillSettings {
  std::string m_sNativeSQL;
  bool m_bTryRushfill = false;
  std::uint32_t m_uSessions = 0;
  bool m_bIsGoverned = true;
  std::string m_sErrorTable1Suffix;
  std::string m_sErrorTable2Suffix;
  std::string m_sErrorTableDatabase;
  bool m_bManageErrorTables = true;
  std::uint32_t m_uErrorQueryCount = 0;
  std::uint32_t m_uErrorQueryInterval = 0;
};

// Column names and rows of a query on one of the manager's sessions.
struct BulkQueryResult {
  std::vector<std::string> asColumns;
  std::vector<std::vector<qm::dbi::Value>> aaRows;
};

class rushfillManagerBase : public rushfillManager {
 public:
  rushfillManagerBase(const QuelmarkRows& appRows);
  ~rushfillManagerBase() override;
  rushfillManagerBase(const rushfillManagerBase&) = delete;
  rushfillManagerBase& operator=(const rushfillManagerBase&) = delete;

  // ---- the interface ----
  qm::Error closeForSessionClose(const qm::ContextPtr& ctx) override;
  std::string String() const override;
  bool alreadyAutoCommitted() const override { return m_bAlreadyAutoCommitted; }
  qm::Error closeRushfill() override;
  qm::Error endRushfill(const qm::ContextPtr& ctx) override;
  bool committedAtLastEnd() const override { return m_bCommittedAtLastEnd; }
  bool endUnknownAtLastEnd() const override { return m_bEndUnknownAtLastEnd; }
  std::string tableName() const override { return m_sTableName; }
  qm::Error executeInsert(QuelmarkRows& rows, std::vector<NamedValue>& aBindValues,
                          const qm::ContextPtr& ctx) override;
  bool rushfilling() const override { return m_bRushfilling; }
  std::uint64_t reportedRows() const override { return m_bAlreadyAutoCommitted ? 0 : m_uNumTotalRowsSent; }
  QuelmarkConnection* getAppCon() const override { return m_appCon; }
  std::vector<bindMetadata> getBindMetadata() const override { return m_aBindMetadata; }
  QuelmarkConnection* getControlSession() const override { return m_controlSession.get(); }
  std::vector<std::string> getWarnings() const override { return m_asWarnings; }
  std::vector<std::string> getWarningsAtTypeCast() const override { return m_asWarningsAtTypeCast; }
  bool hadWarningsAtNew() const override { return m_bWarningsAtNew; }
  bool isBatchInsert() const override { return m_bBatchInsert; }
  bool isConnected() const override { return m_bConnected; }
  qm::Error rollbackRushfill(const qm::ContextPtr& ctx) override;
  bool saveErrorsAndWarnings() const override { return m_bSaveErrorsWarnings; }
  void setFileImporter(std::shared_ptr<fileImporter>) override {}
  void setWarnings(std::vector<std::string> as) override { m_asWarnings = std::move(as); }
  void setWarningsAtNew(bool b) override { m_bWarningsAtNew = b; }
  bool acceptsFileImporter(const fileImporter&) const override { return false; }
  bool takesBoundValues() const override { return true; }
  bool declinedExecution() const override { return m_bDeclined; }
  bool holdsDiscardNotice() const override { return m_bDiscardNotice; }
  qm::Error takeDiscardNotice() override;
  qm::Error rollbackWithTransaction(const qm::ContextPtr& ctx) override;

  // ---- creation ----
  // The checks shared by both kinds of manager, up to the INSERT form.
  // bStop: creation ends here (a try-mode warning was recorded, or err).
  qm::Error checkRequest(QuelmarkRows& rows, const qm::ContextPtr& ctx, bool& bStop);
  // The rest of the creation of a manager of bound values.
  qm::Error finishCreation(const std::vector<NamedValue>& aBindValues);
  void patchColumnMetadata(ColumnMetadata& md, std::size_t i, const std::vector<NamedValue>& aBindValues);
  // The cast of one column for bound values; an empty cast without error:
  // a try-mode warning was recorded.
  qm::Result<std::string> getQuelmarkTypeCast(std::size_t uColumn, std::uint16_t uBoundType,
                                              std::uint64_t uBoundByteCount, std::uint64_t& uRowSize,
                                              const ColumnMetadata& md);
  qm::Result<std::string> getUsingInsertValues(const std::vector<NamedValue>& aBindValues);
  // The error-table names and the BEGIN LOADING text from m_sTableName's parts.
  void buildLoadTexts(const std::string& sDatabase, const std::string& sTable);

  // ---- sessions ----
  qm::Error connectRushfill(const qm::ContextPtr& ctx);
  qm::Result<std::uint32_t> getSessionsCount(std::uint32_t uRequested, const qm::ContextPtr& ctx,
                                             const std::vector<qm::dbi::Value>& helpSession);
  qm::Error beginRushfill(const qm::ContextPtr& ctx);
  qm::Error executeCreateOrDrop(QuelmarkConnection& con, const std::string& sText, const qm::ContextPtr& ctx);
  qm::Error retryExecuteCreateOrDrop(QuelmarkConnection& con, const std::string& sText, const qm::ContextPtr& ctx);
  qm::Error dropRushfillErrorTables(const qm::ContextPtr& ctx);

  // ---- rows ----
  // What one load session is sent in an execution: its single row (the n
  // values and the row number), or its share of a batch: `uCount` rows of
  // `source`, from row `uFirst` on every `uStride`th, numbered from
  // `uFirstNumber` by `uStride` (the row number is added as each pass is
  // made, so the converted rows are not copied into a batch per session),
  // or, with bNumbered, rows that carry their number already. Nothing at
  // all: no request for the session.
  struct DealtRows {
    std::vector<NamedValue> aSingle;
    std::shared_ptr<NamedBatchRows> source;
    // Or the rows of a front door's bind block, read in place: each pass
    // writes its rows' data parcels straight from the block.
    const BindBlockView* pBlock = nullptr;
    const BindBlockPlan* pPlan = nullptr;
    std::size_t uFirst = 0;
    std::size_t uStride = 1;
    std::size_t uCount = 0;
    std::uint32_t uFirstNumber = 0;
    bool bNumbered = false;
  };
  // A front door's bind block that the request hands in place of its bind
  // values is read into them when this load cannot read it in place (a
  // vector column, whose bound kind decides its field). Returns whether the
  // block is read in place.
  bool takesBlock(QuelmarkRows& rows, std::vector<NamedValue>& aBindValues) const;
  // One entry per load session.
  qm::Result<std::vector<DealtRows>> distributeRows(QuelmarkRows& rows, std::vector<NamedValue>& aBindValues,
                                                    const qm::ContextPtr& ctx);
  // The passes of send-only and receive-only requests until every session's
  // rows are sent; adds the rows accepted. A failure leaves no answer
  // outstanding: the sessions are closed and the load marked for abort.
  qm::Error sendPasses(std::vector<DealtRows>& aDealt, std::uint64_t& uAccepted, const qm::ContextPtr& ctx);
  // The same for lists of rows numbered already (one batch, or one row, per
  // session; empty: nothing for it).
  qm::Error sendPasses(std::vector<std::vector<NamedValue>>& aLists, std::uint64_t& uAccepted,
                       const qm::ContextPtr& ctx);
  // After a failed pass: the load sessions that owe an answer (abCut, by
  // session) have their lines cut, the others are logged off; the load is
  // released on fresh sessions.
  qm::Error failPass(const qm::Error& err, const std::vector<bool>& abCut);
  // After a failure outside the passes (no answer is owed): the load, if
  // begun, is released and every session logged off.
  qm::Error failLoad(const qm::Error& err);
  // Before the first rows of a load: the target table must hold no row (a
  // failed load empties it). Try mode declines the execution (bDecline);
  // require mode fails. A table still held by an interrupted load is
  // released before BEGIN LOADING and passes. On a free, empty table the
  // error tables a finished load left behind are dropped (right after the
  // check: a load that ended meanwhile has put its rows into the table).
  qm::Error checkTargetEmpty(const qm::ContextPtr& ctx, bool& bDecline);
  // Whether a load (this manager's or another's) holds the table: a read of
  // it is refused while one does. Any other failure of the read is returned.
  qm::Error probeLoadHold(const qm::ContextPtr& ctx, bool& bHeld);
  // One execution of bound values (executeInsert's body); counts the rows to
  // send and the rows accepted.
  qm::Error loadValues(QuelmarkRows& rows, std::vector<NamedValue>& aBindValues, const qm::ContextPtr& ctx,
                       std::uint64_t& uToSend, std::uint64_t& uAccepted);
  // The part of an execution before any value is taken: connect, and for a
  // load not yet begun, the emptiness check. bDecline: the request runs the
  // ordinary way (the sessions are closed).
  qm::Error prepareExecution(const qm::ContextPtr& ctx, bool& bDecline);

  // ---- error tables and the end ----
  qm::Error verifyRushfillErrorTable1RowCount(std::uint64_t uExpected, std::uint64_t uFirstRow,
                                              const qm::ContextPtr& ctx);
  qm::Error selectRushfillErrorTable1Rows(std::uint64_t uToSend, std::uint64_t uAccepted, std::uint64_t uFirstRow,
                                          const qm::ContextPtr& ctx);
  qm::Result<std::int64_t> getRushfillErrorTable2RowCount(const qm::ContextPtr& ctx);
  qm::Error selectRushfillErrorTable2Rows(std::int64_t nCount, const qm::ContextPtr& ctx);
  qm::Error selectRushfillErrorTable2(const qm::ContextPtr& ctx);
  qm::Error abortRushfill(const qm::ContextPtr& ctx);
  // The end of one execution whose rows have all been sent: the rows the
  // database refused are read from error table 1 (when the manager keeps
  // the error tables), the counts are updated, and under auto-commit the
  // load is ended. Returns what is kept for the caller.
  qm::Error finishExecution(QuelmarkRows& rows, std::uint64_t uToSend, std::uint64_t uAccepted,
                            std::uint64_t uFirstRow, const qm::ContextPtr& ctx);
  void resetLoadState();
  // What a failed execution reports (uEarlierRows: the rows that earlier
  // executions of the load reported). A load the failure discarded after
  // earlier executions reported rows says so, now and at the commit that
  // ends the transaction it waited in; a failure of the manager's own
  // sessions never reads as the loss of the application's connection.
  qm::Error executionFailure(const qm::Error& err, std::uint64_t uEarlierRows);
  // The steps after END LOADING committed the rows: their failures are
  // kept as warnings, never the load's failure.
  void finishCommittedLoad();

  // ---- running requests on the manager's sessions ----
  static qm::Result<std::int64_t> exec(const std::shared_ptr<QuelmarkConnection>& con, const qm::ContextPtr& ctx,
                                       const std::string& sText, std::vector<NamedValue> aBindValues = {});
  static qm::Result<BulkQueryResult> query(const std::shared_ptr<QuelmarkConnection>& con,
                                           const qm::ContextPtr& ctx, const std::string& sText);

  // ---- state ----
  RushfillSettings m_appRows;
  QuelmarkConnection* m_appCon = nullptr;
  std::vector<ColumnMetadata> m_aParamMetadata;  // of the prepared INSERT
  std::shared_ptr<QuelmarkConnection> m_controlSession;
  std::shared_ptr<QuelmarkConnection> m_quelCon;
  std::vector<std::shared_ptr<QuelmarkConnection>> m_rushfillCon;
  std::vector<bindMetadata> m_aBindMetadata;
  std::vector<bool> m_abNullFields;  // the load's columns whose field nulls alone have set (RushfillLayout.h)
  std::size_t m_nRushfillConIndex = 0;
  std::vector<std::string> m_asWarnings;
  bool m_bWarningsAtNew = false;
  std::vector<std::string> m_asWarningsAtTypeCast;
  bool m_bSaveErrorsWarnings = false;
  std::string m_sTableName;
  std::string m_sTableNameErr1;
  std::string m_sTableNameErr2;
  std::string m_sBeginLoading;
  std::string m_sUsingInsertValues;
  bool m_bConnected = false;
  bool m_bRushfilling = false;
  bool m_bCheckRushfillErrorTable2 = false;
  std::int32_t m_nCurrentRowNumber = 0;
  std::uint64_t m_uNumTotalRowsSent = 0;
  bool m_bAlreadyAutoCommitted = false;
  bool m_bBatchInsert = false;
  std::int32_t m_nVectorColumnBoundVarbyte = 0;
  std::int32_t m_nVectorColumnBoundVarchar = 0;
  std::uint32_t m_uMaxUsingDataSizeInBytes = 0;  // of the application session's server
  bool m_bDeclined = false;                      // the last execution declined the request
  bool m_bDiscardNotice = false;                 // the commit of the transaction tells the discard of m_uDiscardedRows
  std::uint64_t m_uDiscardedRows = 0;            // rows earlier executions reported, discarded
  bool m_bCommittedAtLastEnd = false;            // the last endRushfill had END LOADING's success
  bool m_bEndUnknownAtLastEnd = false;           // the last endRushfill sent END LOADING, no answer came
  bool m_bReleaseUnsure = false;  // a release of this manager's load sent its END LOADING, then failed
                                  // before the table was emptied: the rows may be in

  bool traceOn() const;
  void debug(const std::string& s) const;
};

// Makes and checks a manager (the data-file kind when the request reads a
// file); in try mode a manager that cannot load comes back with warnings.
qm::Result<std::shared_ptr<rushfillManager>> makeRushfillManager(QuelmarkRows& rows, const qm::ContextPtr& ctx,
                                                                 std::vector<NamedValue>& aBindValues);

}  // namespace quelmarksql
