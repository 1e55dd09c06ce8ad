// One SQL request of a session: its per-request settings, the sending of
// the request (plain, batch in segments, stored-procedure passes), the
// dispatch of the answers statement by statement, and then the row cursor
// through which the database-interface layer reads the results.
//
// The class is defined in parts: QuelmarkRows.cpp (the request object, its
// sending and the rows table), QuelmarkRowsDispatch.cpp (response
// dispatch), QuelmarkRowsCursor.cpp (the row cursor and the raw-record road)
// and ResultExport.cpp (result export).
//
// Roads into a request:
//   auto [rows, err] = newQuelmarkRows(stmt, ctx, std::move(aBindValues), bResultSetExpected);
// A rows object comes back together with every error (except a failure of
// escape processing or an early refusal, where it is still returned but
// nothing was registered or sent).
//
// Response buffer: the rows object owns the response message it reads
// (m_abyResponse); every parcel view (ByteView) handed to the dispatch and the
// cursor points into it. Code that receives a new response for this request
// (elicit exchanges, stored-procedure passes) hands it over with
// setCurrentResponse, which returns the parcel views of its body. The
// response before it (m_abyPreviousResponse) stays valid until the cursor
// receives the next continued response: its memory then holds that one, so a
// long fetch reuses two buffers instead of allocating one per message.
#pragma once

#include <atomic>
#include <cstdint>
#include <exception>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "platform/Context.h"
#include "platform/Error.h"
#include "platform/Result.h"
#include "platform/dbi/Driver.h"
#include "quelmarksql/values/BindValidation.h"
#include "quelmarksql/files/FileExporterBase.h"
#include "quelmarksql/files/FileImporterBase.h"
#include "quelmarksql/values/HostValue.h"
#include "quelmarksql/request/BatchRowErrors.h"
#include "quelmarksql/sql/NativeSQL.h"
#include "quelmarksql/codec/RequestMessage.h"
#include "quelmarksql/codec/ResultMetadata.h"
#include "quelmarksql/session/NetworkIO.h"
#include "quelmarksql/wire/WireProtocol.h"

namespace quelmarksql {

class QuelmarkConnection;
struct HwRecordSettings;
struct ExchangeResult;
struct NetworkIO;
struct StatementOutcome;
class quelmarkStatement;
class rushdrainManager;

// Largest number of rows a batch may hold (row keys are 32-bit).
inline constexpr std::uint64_t MAX_BATCH_ROWS = 0xFFFFFFFFull;

// At most this many COMMIT/ET commands follow one auto-commit request; a
// server that still reports an open transaction afterwards is an error.
inline constexpr int MAX_AUTO_COMMIT_ATTEMPTS = 3;

// The request. Settings (RequestSettings) come first, then the current
// result's column lists (ColumnLists), then the request's own state.
class QuelmarkRows : public RequestSettings,
                     public ColumnLists,
                     public qm::dbi::Rows,
                     public std::enable_shared_from_this<QuelmarkRows> {
 public:
  QuelmarkRows() = default;
  ~QuelmarkRows() override;
  QuelmarkRows(const QuelmarkRows&) = delete;
  QuelmarkRows& operator=(const QuelmarkRows&) = delete;

  // ---- the request ----
  std::shared_ptr<quelmarkStatement> m_stmt;  // through it the session and the caller's text
  QuelmarkConnection* m_con = nullptr;        // the session (kept alive by m_stmt)
  Partition m_partition = Partition::Sql;     // the session's partition

  // No cancel parcel at Close. Set on the request's road, and by a front
  // door closing the connection (AvoidFreeingSpool) without the session's
  // call lock, while Close may run on the fetching thread or on the thread
  // that closes the rows of a cancel.
  std::atomic<bool> m_bFreedSpool{false};
  // Set by Close under the session's call lock; read without it by a host
  // that asks whether the rows have ended (a cancel may close them from the
  // layer's own thread meanwhile).
  std::atomic<bool> m_bClosed{false};
  // Every result of the request went into its CSV file (the export
  // directive, or a bulk export to files): nothing is left to read, and a
  // cancel that comes now ends nothing (AnswerComplete).
  bool m_bExportedWhole = false;
  bool m_bWantBigRows = false;
  std::uint32_t m_uRequestLimit = 0;
  std::uint32_t m_uResponseLimit = 0;
  std::uint32_t m_uRequestNumber = 0;  // the request now answered

  std::shared_ptr<rushdrainManager> m_rushdrainManager;  // none outside bulk exports
  std::shared_ptr<fileImporter> m_fileImporter;           // open import reader, if any

  // ---- the current statement (response dispatch) ----
  std::uint32_t m_uStatementNumber = 0;
  std::uint16_t m_uActivityType = 0;
  std::uint64_t m_uActivityCount = 0;
  std::uint16_t m_uWarningCode = 0;
  std::string m_sRawWarningMsg;  // the server's warning text as sent
  std::string m_sWarningMsg;     // formatted, with message result-set lines appended
  std::int32_t m_nFakeState = 0; // 0 none, 1 pending, 2 delivered

  // ---- batches ----
  bool m_bProcessingBatchRequest = false;
  bool m_bBindBlockDirect = false;  // the batch's data parcels were written straight from a bind block
  // A front door's planned bind block that a bulk load reads in place
  // (the caller's, valid during the request only); null when the request's
  // values are its bind values.
  const BindBlockView* m_pLoadBlock = nullptr;
  const BindBlockPlan* m_pLoadPlan = nullptr;
  std::uint32_t m_uBatchSegmentStartRow = 0;  // zero-based first row of the segment being sent
  std::uint64_t m_uBatchRowsAffected = 0;     // activity counts of every statement of the batch so far
  BatchRowErrorMap m_batchStatementErrorMap;  // by one-based batch row

  // ---- exchange state ----
  // The caller's context of the request: its cancellation (and deadline)
  // also bound the Continue exchanges of the cursor and the cancel at Close.
  qm::ContextPtr m_ctxRequest;
  // The failure of a Continue exchange: the rest of the response is lost, so
  // every later step that needs it reports this again instead of asking anew.
  qm::Error m_errContinue;
  bool m_bAbortSent = false;
  // The Abort sent met a request that had already ended: the request's own
  // answer told its outcome, and the Abort ended nothing (not its work, not
  // its transaction); with the request's error, the Abort ended the rest of
  // that answer, whose statuses are lost.
  bool m_bAbortFoundNothing = false;
  // The Abort sent ended the request (m_bAbortSent without
  // m_bAbortFoundNothing).
  bool abortEndedRequest() const { return m_bAbortSent && !m_bAbortFoundNothing; }
  // What became of the request's message in its last executeSQLRequest:
  // answered by the database, sent without an answer (it may have run), or
  // not sent.
  RequestOutcome m_outcome = RequestOutcome::NotSent;
  // A reconnection during the request found the session's transaction that
  // held its work rolled back by the database (transactionLost).
  bool m_bTransactionLost = false;
  // The database rolled back the transaction the request ran in: its answer
  // (or the answer to its Abort) was a failure parcel, which tells a request
  // whose transaction the database rolled back (every failure in QUEL mode;
  // a deadlock, the other failures of class 40 and an aborted transaction in
  // ANSI mode). An error parcel tells a failure whose transaction goes on.
  bool m_bDatabaseRolledBack = false;
  // The BT nesting the request's text started in (requestStartNesting).
  std::uint32_t m_uStartNesting = 0;
  // The tables whose bulk loads the request committed: every failure the
  // rows report later says that those rows are in.
  std::vector<std::string> m_asCommittedLoads;
  // The request committed the transaction that held the application's work
  // before it: every failure the rows report later says so too.
  bool m_bCommittedWork = false;
  // The notices of bulk loads discarded in the transaction the request
  // committed, which its answer told (595s; nil for none).
  qm::Error m_errDiscardNotices;
  // Its whole answer, the note that it committed first, when its front door
  // takes the rows of such a request with the notices beside them.
  qm::Error m_errCommitNotices;
  Bytes m_abyContinueContextBody;  // empty: none held
  Bytes m_abyResponse;             // the response message the cursor reads (header and body)
  ByteView m_abyCurrentParcelHeader;  // the current parcel, to the end of m_abyResponse; empty: none
  Bytes m_abyPreviousResponse;     // the response before it (a record being joined may point into it);
                                   // valid until fetchNextParcel receives the next response into it
  Bytes m_abyRecordBuffer;         // a record joined from multipart parcels
  // The parcels of a statement's head that earlier responses held (gatherStatementHead).
  Bytes m_abyStatementHead;
  // The data-information parcel the current column lists were read from
  // (m_uColumnsFromParcel: their version then, 0 none): the lists go back
  // to the session when this object is destroyed, for a later request whose
  // parcel is the same.
  Bytes m_abyColumnsParcel;
  bool m_bColumnsQuelmarkValues = false;
  std::uint64_t m_uColumnsFromParcel = 0;

  // ---- helpers for the request layer's other parts ----
  QuelmarkConnection& con() const { return *m_con; }
  // The composition settings and server features of this request.
  RequestComposeSettings composeSettings() const;
  ServerFeatures serverFeatures() const;
  MetadataSettings metadataSettings() const;
  bool debugLog() const;
  // Appends the control-data block (tokens, recovery, continue context) and
  // frames a request message of `uKind` (5 Start, 6 Continue) for
  // `uRequestNumber` (NEW_REQUEST_NUMBER: the session's next). A token
  // lookup failure comes back beside the message (the message is still made).
  qm::Result<Bytes> initControlData(std::uint8_t uKind, std::uint32_t uRequestNumber, std::vector<Bytes> aParcels);
  // Takes a response message of this request as the one the cursor reads;
  // sets m_uRequestNumber from its header and returns the parcel views of its
  // body (views into m_abyResponse).
  std::vector<ByteView> setCurrentResponse(Bytes message);
  // The same without the list: returns the body, i.e. the view of its first
  // parcel to the end of the message (empty when it has no body).
  ByteView adoptResponse(Bytes message);
  // The session's spare response storage (empty when it has none), and the
  // handing of this object's response storage to the session once closed.
  Bytes takeSpareResponse();
  void releaseResponseStorage();

  // ---- request composition (sending) ----
  // Sends one request (one row, or one batch segment in aBindValues[0], or
  // a segment's data parcels composed already in *pDataParcels, which are
  // taken), serves elicit requests, dispatches the answer and exports
  // result sets.
  qm::Error executeSQLRequest(const qm::ContextPtr& ctx, const std::vector<NamedValue>& aBindValues,
                              const std::vector<bindMetadata>& aBindMetadata, Bytes* pDataParcels = nullptr);

  // ---- response dispatch (QuelmarkRowsDispatch.cpp) ----
  // The current result's column lists from a data-information parcel: the
  // session's kept lists when they were read from the same bytes, else the
  // parcel read anew.
  qm::Error readDataInfoColumns(const MetadataSettings& ms, std::uint16_t uFlavor, ByteView parcel);
  qm::Error processResponseBundle(const qm::Error& errCause, std::vector<ByteView> aParcels);
  void processEndRequest(const std::vector<ByteView>& aParcels);
  // The same over the parcels of a body (walked in place, no list).
  void processEndRequest(ByteView abyBody);
  // A batch row's statement error parcel into m_batchStatementErrorMap (its
  // statement number counts from the segment's first row).
  qm::Error keepBatchStatementError(ByteView parcel);
  qm::Error gatherBatchStatementErrors(const std::vector<ByteView>& aParcels);
  // Adds the activity count of one status parcel (flavor, body) of a batch
  // segment's answer to m_uBatchRowsAffected.
  void addBatchActivityCount(std::uint16_t uCookedFlavor, ByteView body);
  // The same for every status parcel of a response body of a batch segment.
  void addBatchActivityCounts(ByteView abyBody);
  // A further response of a batch segment's answer, walked once: its
  // activity counts, and its statement errors (one per failed row) into
  // m_batchStatementErrorMap.
  qm::Error keepContinuedBatchStatuses(ByteView abyBody);
  // Reads the rest of a batch segment's answer (its statuses are counted as
  // each response arrives) up to its end of request, where the cursor then
  // stands; nothing to do when the current response holds that end.
  qm::Error readRestOfBatchSegment();
  // Rows nFirstRow..nLastRow of a batch were sent without an answer: their
  // outcome is unknown (entry 598 for each row that has none yet).
  void markOutcomeUnknown(std::int64_t nFirstRow, std::int64_t nLastRow);
  // Rows are one-based and inclusive.
  qm::Error generateBatchErrors(std::int64_t nFirstRow, std::int64_t nLastRow, const qm::Error& errBase);
  qm::Error fetchMessagesFromResultSet();

  // ---- result export (ResultExport.cpp) ----
  // Exports the request's results into the files of the export-path
  // directive, one file per result set (the export partition: one file),
  // under the request's context ctx (its cancel, its deadline).
  qm::Error exportResultSets(const qm::ContextPtr& ctx);
  qm::Error exportResultSet(bool bExportPartition, std::int64_t nResultSet, const qm::ContextPtr& ctx);

  // ---- row cursor, database-interface layer (QuelmarkRowsCursor.cpp) ----
  std::vector<std::string> Columns() override;
  qm::Error Next(std::vector<qm::dbi::Value>& dest) override;
  qm::Error Close() override;
  // Rows closed by a cancel or a deadline report it as every request does
  // (530 or 317), not as the bare text of the context.
  qm::Error InterruptError(const qm::Error& ctxErr, bool bStepEnded) override;
  // err, followed by the note of the loads the request committed (and of
  // the transaction it committed: m_bCommittedWork).
  qm::Error withCommittedLoads(qm::Error err) const;
  // The same for a failure that comes after the request returned, when the
  // session may be gone by the application's own close (no lost line): the
  // note that the loads committed before the failure.
  qm::Error committedLoadsNoted(qm::Error err) const;
  // The end of the request has arrived and the result has no columns (a row
  // count: an INSERT, a batch, a bulk load): a cancel that comes afterwards
  // ends nothing, and the request keeps its outcome.
  bool AnswerComplete() override;
  bool HasNextResultSet() override;
  qm::Error NextResultSet() override;
  std::string ColumnTypeDatabaseTypeName(int index) override;
  qm::dbi::ColumnLength ColumnTypeLength(int index) override;
  qm::dbi::ColumnNullable ColumnTypeNullable(int index) override;
  qm::dbi::ColumnPrecisionScale ColumnTypePrecisionScale(int index) override;
  qm::dbi::Kind ColumnTypeScanType(int index) override;
  // The names Columns gives, without its copy of a bulk export's column
  // lists (made while the rows are read; the export may be gone after the
  // close, and these names stay).
  std::vector<std::string> columnNames() const;
  bool IsClosed() const { return m_bClosed.load(std::memory_order_acquire); }
  // The control rows of a bulk export: the rows come from the export
  // sessions, block after block, and closing them ends the export.
  qm::Error rushdrainNext(std::vector<qm::dbi::Value>& dest);
  // The export block being read (the manager's current one), kept between
  // steps so that a step inside a block asks the manager nothing; dropped
  // whenever the manager moves on (new blocks, the next result, the close).
  std::shared_ptr<QuelmarkRows> m_rushdrainBlock;
  qm::Error rushdrainClose();

  // The typed values of the row Next read last (empty for a fake row).
  std::vector<QuelmarkValue> m_aLastValues;

  // ---- raw-record road (writers that go from wire bytes to their own format) ----
  // One step of the cursor without typed values: the same outcomes as Next
  // (ErrEndOfData at the end of the result, console continuation, the fake
  // row, errors with the same texts), but a record comes back as its bytes.
  struct RawRow {
    // The record (the body of a PCLRECORD, or the joined bodies of a
    // multipart record); valid until the next call on this rows object.
    ByteView record;
    // The fake row of the current result: read its values with
    // fakeRowValues; `record` is then empty.
    bool bFakeRow = false;
  };
  qm::Error NextRecord(RawRow& row);
  // The control rows of a bulk export over the raw-record road: the records
  // of the export blocks (recordLayout is then the layout of the block the
  // record came from), as rushdrainNext steps.
  qm::Error rushdrainNextRecord(RawRow& row);
  // What Next reports when decoding a record fails with `err` (malformed
  // records fail at Next's boundary, entry 324), or with an exception.
  qm::Error recordError(const qm::Error& err) const;
  qm::Error recordError(const std::exception& e) const;
  // The fake row's values, as Next hands them (dest holds one per column).
  void fakeRowValues(std::vector<qm::dbi::Value>& dest) const;
  // What a writer needs to lay out the records of the current result.
  struct RecordLayout {
    std::span<const ColumnMetadata> columns;  // the current result's columns
    bool bConsolePartition = false;           // records carry no null indicators
    bool bTypedValues = false;                // Next hands typed values (else native kinds)
    bool bDebugLog = false;                   // the decoder writes one DEBUG line per column
    SessionTag con;                           // the session, named in errors
    std::size_t nRowValues = 0;               // values per row Next writes (Columns().size())
    std::uint64_t uColumnsVersion = 0;        // ColumnLists::m_uColumnsVersion
  };
  RecordLayout recordLayout() const;
  // The same written in place into the fused writer's settings (all but the
  // byte order and the log bits, the caller's), with the columns and the
  // values per row: no layout is copied in between.
  void recordSettings(HwRecordSettings& s, std::span<const ColumnMetadata>& columns, std::size_t& nRowValues) const;
  qm::Error fetchNextParcel();
  // The head of a statement (its status and metadata) whose response ended
  // after the status: the rest is asked for and its parcels follow.
  qm::Error gatherStatementHead(std::vector<ByteView>& aParcels);
  // Its wait for the rest, out of the way of a head that came whole.
  [[gnu::noinline]] qm::Error gatherStatementHeadRest(std::vector<ByteView>& aParcels, std::size_t iMeta);
  static bool statementHeadIncomplete(const std::vector<ByteView>& aParcels, std::size_t iMeta);
  qm::Error consumeCurrentResultSet();

  // ---- public face for the bindings ----
  ResultMetadata GetResultMetadata() const;
  void AvoidFreeingSpool() { m_bFreedSpool = true; }
  bool ResultPOSIXlt() const { return m_bPOSIXlt; }

  // "<stmt> rows=0x… noex=… fake=… freed=… closed=… req=… stmt=… acttype=… actcnt=… params=… cols=…"
  std::string String() const;

 private:
  // Takes the statement number, activity and warning of a status or success parcel.
  void adoptStatementOutcome(const StatementOutcome& o);
  qm::Error nextImpl(std::vector<qm::dbi::Value>& dest);
  // The parcel walk shared by Next and NextRecord.
  qm::Error advanceRow(RawRow& row);
  // Takes the record at the current parcel (joining multipart parcels) and
  // moves past it.
  qm::Error takeCurrentRecord(ByteView& record);
  qm::Error nextResultSetImpl();
  qm::Error closeImpl();
  // One Continue exchange (more rows, or the cancel parcel) under the
  // request's cancellation and request_timeout.
  ExchangeResult continueExchange(NetworkIO& io, bool bCancelOnly);
};

// The session is in ANSI mode (tmode ANSI, or DEFAULT with the server's
// default transaction semantics "A").
bool isAnsiMode(const QuelmarkConnection& con);

// The driver's rows table (handles given by the rows-handle directive).
std::shared_ptr<QuelmarkRows> QuelmarkRowsFromHandle(std::uint64_t uLog, std::uint64_t uRowsHandle);
void registerRowsHandle(std::uint64_t uRowsHandle, const std::shared_ptr<QuelmarkRows>& rows);
void unregisterRowsHandle(std::uint64_t uRowsHandle, const QuelmarkRows* rows);

}  // namespace quelmarksql
