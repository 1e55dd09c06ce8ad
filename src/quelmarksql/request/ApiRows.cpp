// The front doors' face of the driver core, the rows object by handle and
// the fetch road's fast path (quelmarksql/api/Rows.h).
#include "quelmarksql/api/Rows.h"

#include <exception>

#include "quelmarksql/codec/RecordDecoder.h"
#include "quelmarksql/request/HostRowFormat.h"
#include "quelmarksql/request/BulkManagers.h"
#include "quelmarksql/request/DbiValues.h"
#include "quelmarksql/request/QuelmarkRows.h"
#include "quelmarksql/request/QuelmarkStatement.h"
#include "quelmarksql/session/QuelmarkConnection.h"

namespace quelmarksql::api {

namespace {

// The driver's rows object seen through the front doors' face.
class QuelmarkRowsFace final : public DriverRows, public HostRowWriter {
 public:
  // The session's plan of an earlier request is taken over (it is made
  // anew only when the columns do not fit it) and handed back at the end.
  explicit QuelmarkRowsFace(std::shared_ptr<QuelmarkRows> rows) : m_rows(std::move(rows)) {
    if (QuelmarkConnection* con = session()) {
      {
        std::lock_guard<std::mutex> lock(con->m_mutexSpareColumns);
        m_spPlanHolder = std::static_pointer_cast<HwRecordPlan>(std::move(con->m_spareRowPlan));
      }
      if (m_spPlanHolder) m_plan = std::move(*m_spPlanHolder);
    }
  }
  ~QuelmarkRowsFace() override {
    QuelmarkConnection* con = session();
    if (con == nullptr) return;
    if (m_spPlanHolder) {
      *m_spPlanHolder = std::move(m_plan);
    } else {
      m_spPlanHolder = std::make_shared<HwRecordPlan>(std::move(m_plan));
    }
    std::lock_guard<std::mutex> lock(con->m_mutexSpareColumns);
    con->m_spareRowPlan = std::move(m_spPlanHolder);
  }
  QuelmarkRowsFace(const QuelmarkRowsFace&) = delete;
  QuelmarkRowsFace& operator=(const QuelmarkRowsFace&) = delete;
  bool IsClosed() const override { return m_rows->IsClosed(); }
  void AvoidFreeingSpool() override { m_rows->AvoidFreeingSpool(); }
  bool ResultPOSIXlt() const override { return m_rows->ResultPOSIXlt(); }
  ResultSummary GetResultMetadata() const override {
    const ResultMetadata md = m_rows->GetResultMetadata();
    ResultSummary s;
    s.M_uActivityCount = md.M_uActivityCount;
    s.M_uActivityType = md.M_uActivityType;
    s.M_sActivityName = md.M_sActivityName;
    s.M_uParamCount = md.M_aParamMetadata.size();
    s.M_uRequestNumber = md.M_uRequestNumber;
    s.M_uStatementNumber = md.M_uStatementNumber;
    return s;
  }
  std::vector<ColumnSummary> GetColumnMetadata() const override {
    const ResultMetadata md = m_rows->GetResultMetadata();
    std::vector<ColumnSummary> a;
    a.reserve(md.M_aColumnMetadata.size());
    for (const ColumnMetadata& c : md.M_aColumnMetadata) {
      ColumnSummary s;
      s.M_sName = c.M_sName;
      s.M_sTitle = c.M_sTitle;
      s.M_sAsClauseName = c.M_sAsClauseName;
      s.M_sDatabaseName = c.M_sDatabaseName;
      s.M_sObjectName = c.M_sObjectName;
      s.M_sCatalogName = c.M_sCatalogName;
      s.M_bSigned = c.M_bSigned;
      s.M_bIdentityColumn = c.M_bIdentityColumn;
      s.M_bCaseSensitive = c.M_bCaseSensitive;
      s.M_uMaxCharacterCount = c.M_uMaxCharacterCount;
      a.push_back(std::move(s));
    }
    return a;
  }
  std::optional<std::vector<qm::dbi::ColumnType>> ColumnTypesAfterClose() const override {
    return qm::dbi::ColumnTypesOf(*m_rows, m_rows->columnNames());
  }
  HostRowWriter* HostRows() override { return this; }
  qm::Error WithCommittedLoads(qm::Error err) const override { return m_rows->committedLoadsNoted(std::move(err)); }
  qm::Error CommitNotices() const override { return m_rows->m_errCommitNotices; }
  bool WritesTypedValues() const override { return m_rows->recordLayout().bTypedValues; }
  bool AppendNextRow(qm::dbi::Rows& rows, std::vector<std::uint8_t>& paby, std::uint64_t uLog, bool bLittleEndian,
                     qm::Error& err) override {
    return step(rows, paby, nullptr, uLog, bLittleEndian, err);
  }
  bool NextRow(qm::dbi::Rows& rows, std::vector<std::uint8_t>& paby, std::span<const std::uint8_t>& row,
               std::uint64_t uLog, bool bLittleEndian, qm::Error& err) override {
    row = {};
    return step(rows, paby, &row, uLog, bLittleEndian, err);
  }

 private:
  // One step: the row appended to paby, or (with pRow) left where the plan
  // made it and viewed by *pRow.
  bool step(qm::dbi::Rows& rows, std::vector<std::uint8_t>& paby, std::span<const std::uint8_t>* pRow,
            std::uint64_t uLog, bool bLittleEndian, qm::Error& err) {
    QuelmarkRows* pRows = cursorRows(rows);
    if (pRows == nullptr) return false;
    QuelmarkRows& q = *pRows;
    QuelmarkRows::RawRow row;
    err = q.NextRecord(row);
    if (err) return true;
    const std::size_t nStart = paby.size();
    // Taken after the step: a console continuation may bring new columns.
    // Written in place into the plan's settings, kept from row to row.
    HwRecordSettings& s = m_settings;
    std::span<const ColumnMetadata> columns;
    std::size_t nRowValues = 0;
    q.recordSettings(s, columns, nRowValues);
    if (s.bLittleEndian != bLittleEndian) s.bLittleEndian = bLittleEndian;  // (see recordSettings)
    s.uLog = uLog;
    // A record the cursor cannot decode fails at the same boundary as Next's.
    try {
      if (row.bFakeRow) {
        m_values.assign(nRowValues, qm::dbi::Value());
        q.fakeRowValues(m_values);
        writeValues(paby, uLog, bLittleEndian);
        if (pRow != nullptr) *pRow = std::span<const std::uint8_t>(paby).subspan(nStart);
        return true;
      }
      if (nRowValues == columns.size()) {
        err = pRow != nullptr ? m_plan.write(paby, *pRow, row.record, columns, s)
                              : m_plan.append(paby, row.record, columns, s);
      } else {
        // Rows whose values do not match the column list one to one: as Next hands them.
        err = valuesOfRecord(row.record, columns, nRowValues, s);
        if (!err) {
          writeValues(paby, uLog, bLittleEndian);
          if (pRow != nullptr) *pRow = std::span<const std::uint8_t>(paby).subspan(nStart);
        }
      }
    } catch (const std::exception& e) {
      err = q.recordError(e);
      if (pRow != nullptr) *pRow = {};
      return true;
    }
    if (err) {
      err = q.recordError(err);
      if (pRow != nullptr) *pRow = {};
    }
    return true;
  }

  // The rows object the cursor reads: this one, or the control rows of its
  // bulk export (whose records come from the export blocks); null for a
  // cursor of other rows.
  QuelmarkRows* cursorRows(qm::dbi::Rows& rows) {
    if (&rows == static_cast<qm::dbi::Rows*>(m_rows.get())) return m_rows.get();
    if (m_export && &rows == static_cast<qm::dbi::Rows*>(m_export.get())) return m_export.get();
    if (!m_rows->m_rushdrainManager) return nullptr;
    std::shared_ptr<QuelmarkRows> ctl = m_rows->m_rushdrainManager->getControlRows();
    if (!ctl || &rows != static_cast<qm::dbi::Rows*>(ctl.get())) return nullptr;
    m_export = std::move(ctl);
    return m_export.get();
  }

  qm::Error valuesOfRecord(ByteView record, std::span<const ColumnMetadata> columns, std::size_t nRowValues,
                           const HwRecordSettings& s) {
    RecordDecodeSettings d;
    d.con = s.con;
    d.bConsolePartition = s.bConsolePartition;
    d.bDebugLog = s.bDecoderDebugLog;
    std::vector<QuelmarkValue> values;
    if (qm::Error err = decodeRecord(d, record, columns, values)) return err;
    m_values.assign(nRowValues, qm::dbi::Value());
    for (std::size_t i = 0; i < values.size() && i < m_values.size(); ++i)
      m_values[i] = dbiValueFromQuelmark(values[i], s.bTypedValues);
    return {};
  }
  void writeValues(std::vector<std::uint8_t>& paby, std::uint64_t uLog, bool bLittleEndian) {
    m_host.clear();
    for (const auto& v : m_values) m_host.push_back(hostValueFromColumn(v));
    serializeRow(uLog, paby, m_host, bLittleEndian);
  }

 private:
  std::shared_ptr<QuelmarkRows> m_rows;
  std::shared_ptr<QuelmarkRows> m_export;  // the control rows of m_rows's bulk export, once the cursor read them
  std::vector<qm::dbi::Value> m_values;  // scratch of the rows that take Next's road
  // The session the rows own (none when they borrow it).
  QuelmarkConnection* session() const {
    const std::shared_ptr<quelmarkStatement>& stmt = m_rows->m_stmt;
    return stmt && stmt->m_con && stmt->m_con.use_count() != 0 ? stmt->m_con.get() : nullptr;
  }

  std::vector<HostValue> m_host;
  HwRecordPlan m_plan;  // how the current result's records are written
  HwRecordSettings m_settings;  // its settings, written in place at every row
  std::shared_ptr<HwRecordPlan> m_spPlanHolder;  // the session's holder of a kept plan
};

}  // namespace

std::shared_ptr<DriverRows> RowsFromHandle(std::uint64_t uLog, std::uint64_t uRowsHandle) {
  std::shared_ptr<QuelmarkRows> rows = QuelmarkRowsFromHandle(uLog, uRowsHandle);
  if (!rows) return nullptr;
  return std::make_shared<QuelmarkRowsFace>(std::move(rows));
}

qm::dbi::Value RequestExtrasArgument(std::uint64_t uRowsHandle, std::span<const std::uint8_t> abyBindBlock,
                                     bool bLittleEndian, const BindBlockPlan* pPlan, bool bResultWithCommitNotices) {
  return qm::dbi::Value(qm::dbi::ObjectRef(std::make_shared<RequestExtrasObject>(
      uRowsHandle, BindBlockView{pPlan ? abyBindBlock : std::span<const std::uint8_t>(), bLittleEndian}, pPlan,
      bResultWithCommitNotices)));
}

bool PlanBindBlock(std::span<const std::uint8_t> aby, bool bLittleEndian, BindBlockPlan& plan,
                   const qm::ContextPtr& stop) {
  // The front door's own context: no session, no declared types. The
  // request's own are checked where its road is chosen.
  return planBindBlock(BindContext{}, BindBlockView{aby, bLittleEndian}, plan, stop.get());
}

}  // namespace quelmarksql::api
