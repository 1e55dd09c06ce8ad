// Bulk export (Rushdrain): one control session runs the SELECT, several
// export sessions fetch its spooled result in numbered blocks. The manager
// keeps the sessions and the block counters of one request text; the row
// cursor of the control rows reads the blocks through it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/Context.h"
#include "platform/Error.h"
#include "platform/Result.h"
#include "quelmarksql/codec/ResultMetadata.h"
#include "quelmarksql/request/BulkManagers.h"

namespace quelmarksql {

class QuelmarkRows;

// The 37 column types a bulk export can carry.
bool isRushdrainType(std::uint16_t uCookedType);
// The body of a block request: the statement number, then (with spool) the
// block number, 32 bits each, big-endian.
std::string rushdrainBlockBody(bool bNoSpool, std::uint32_t uStmtNumber, std::uint64_t uBlkNumber);

// What the manager keeps of the application's request.
struct RushdrainSettings {
  std::string m_sNativeSQL;
  bool m_bTryRushdrain = false;
  std::uint32_t m_uSessions = 0;
  bool m_bIsGoverned = true;
  bool m_bFakeResultSets = false;
  std::string m_sExportPathName;
  std::int32_t m_nFileExporterType = 0;
  std::string m_sFieldSeparator;
  std::string m_sFieldQuote;
};

class rushdrainManagerBase : public rushdrainManager {
 public:
  explicit rushdrainManagerBase(const std::shared_ptr<QuelmarkRows>& appRows);
  ~rushdrainManagerBase() override;
  rushdrainManagerBase(const rushdrainManagerBase&) = delete;
  rushdrainManagerBase& operator=(const rushdrainManagerBase&) = delete;

  qm::Error closeForSessionClose(const qm::ContextPtr& ctx) override;
  std::string String() const override;

  qm::Error closeRushdrain(const qm::ContextPtr& ctx) override;
  void copyColMDToControlRows() override;
  qm::Error executeSelect(std::vector<NamedValue>& aBindValues, const qm::ContextPtr& ctx) override;
  QuelmarkConnection* getAppCon() const override { return m_appCon; }
  std::shared_ptr<QuelmarkRows> getAppRows() const override { return m_appRows; }
  std::uint64_t getBlkCount() const override { return m_uBlkCount; }
  std::uint64_t getBlkNumberReceive() const override { return m_uBlkNumberReceive; }
  std::shared_ptr<QuelmarkRows> getControlRows() const override { return m_controlRows; }
  QuelmarkConnection* getControlSession() const override { return m_controlSession.get(); }
  std::shared_ptr<QuelmarkRows> getRushdrainRows() const override;
  std::int32_t getRushdrainRowsIndex() const override { return m_nRushdrainRowsIndex; }
  std::shared_ptr<fileExporter> getFileExporter() const override { return m_fileExporter; }
  std::int32_t getFileExporterType() const override { return m_nFileExporterType; }
  std::shared_ptr<QuelmarkRows> getNextRushdrainRows() override;
  std::uint32_t getStatementNumber() const override { return m_uStmtNumber; }
  std::vector<std::string> getWarnings() const override { return m_asWarnings; }
  bool hadWarningsAtNew() const override { return m_bWarningsAtNew; }
  void initBindMetadata() override;
  void initStatementBlock() override;
  bool isConnected() const override { return m_bConnected; }
  void markRushdrainRowsRead() override;
  qm::Error nextExportResultSet(const qm::ContextPtr& ctx) override;
  qm::Error receiveResults(const qm::ContextPtr& ctx) override;
  qm::Error requestResults(const qm::ContextPtr& ctx) override;
  void setFileExportPath(std::string sPath) override { m_sExportPathName = std::move(sPath); }
  void setWarnings(std::vector<std::string> as) override { m_asWarnings = std::move(as); }
  void setWarningsAtNew(bool b) override { m_bWarningsAtNew = b; }

  // ---- creation ----
  // Prepares the request on the application session (prepare only).
  qm::Error prepareInsert(const qm::ContextPtr& ctx);
  // Takes the prepared statements while they select; in try mode a refusal
  // becomes a warning and ends the creation without error.
  qm::Error collectStatements();
  // bWarned: try mode turned a refusal into a warning.
  virtual qm::Error isQuelmarkTypeSupported(const QuelmarkRows& prepared, bool& bWarned);

  // ---- sessions ----
  virtual qm::Error connectRushdrain(const qm::ContextPtr& ctx);
  qm::Result<std::uint32_t> getSessionsCount(std::uint32_t uRequested, const qm::ContextPtr& ctx);
  qm::Error beginRushdrain(std::vector<NamedValue>& aBindValues, const qm::ContextPtr& ctx);
  qm::Error endRushdrain(const qm::ContextPtr& ctx);
  qm::Error closeSessions();
  bool finishedNoSpoolMode() const;
  // The export sessions in use for the current statement.
  std::size_t sessionsInUse() const;
  // One receive on export session i (the metadata parameters as bind values).
  virtual qm::Result<std::shared_ptr<QuelmarkRows>> receiveBlock(std::size_t i, const qm::ContextPtr& ctx);
  qm::Error receiveCycle(const qm::ContextPtr& ctx);
  qm::Error discardReceivedBlocks();
  // Before an export ends early: the blocks received and not read, and the
  // blocks asked for ahead and not yet received, are taken off their
  // sessions and dropped. Nobody asked to read them, so their failures are
  // not reported; the sessions are left in step for END RUSHDRAIN and Logoff.
  void dropBlocksInFlight(const qm::ContextPtr& ctxCaller);

  bool traceOn() const;
  void debug(const std::string& s) const;

  static qm::Result<std::int64_t> exec(const std::shared_ptr<QuelmarkConnection>& con, const qm::ContextPtr& ctx,
                                       const std::string& sText);

  std::shared_ptr<QuelmarkRows> m_appRows;
  QuelmarkConnection* m_appCon = nullptr;
  RushdrainSettings m_settings;
  std::shared_ptr<QuelmarkRows> m_preparedRows;
  std::int32_t m_nColumnMetadataIndex = 0;
  std::vector<std::vector<ColumnMetadata>> m_aColumnMetadata;
  std::vector<std::vector<std::string>> m_asColumnNames;
  std::vector<std::vector<ScanType>> m_atColumnScanTypes;
  std::shared_ptr<QuelmarkConnection> m_controlSession;
  std::shared_ptr<QuelmarkRows> m_controlRows;
  std::vector<std::shared_ptr<QuelmarkConnection>> m_rushdrainCon;
  std::vector<std::shared_ptr<QuelmarkRows>> m_rushdrainRows;
  std::vector<bool> m_rushdrainRowsSkip;
  // Per export session: it holds a received block not yet read to its end
  // (an empty block in the middle of a statement does not end it).
  std::vector<bool> m_rushdrainRowsUnread;
  // Per export session: a block request was sent and its answer not yet received.
  std::vector<bool> m_rushdrainOwes;
  std::vector<NamedValue> m_aBindMetadata;
  std::int32_t m_nRushdrainRowsIndex = 0;
  std::vector<std::string> m_asWarnings;
  bool m_bWarningsAtNew = false;
  std::string m_sBeginRushdrain;
  std::string m_sSelectStmt;
  bool m_bConnected = false;
  bool m_bRushdraining = false;
  bool m_noSpoolEnabled = false;
  std::uint32_t m_uStmtNumber = 0;
  std::uint64_t m_uBlkNumberSend = 0;
  std::uint64_t m_uBlkNumberReceive = 0;
  std::uint64_t m_uBlkCount = 0;
  std::shared_ptr<fileExporter> m_fileExporter;
  std::string m_sExportPathName;
  std::int32_t m_nFileExporterType = 0;
};

// The maker the request layer calls (installed at start-up).
qm::Result<std::shared_ptr<rushdrainManager>> makeRushdrainManager(QuelmarkRows& rows, const qm::ContextPtr& ctx);

}  // namespace quelmarksql
