// The front doors' face of the driver core, the rows object by handle and
// the fetch road's fast path (quelmarksql/api/Rows.h).
#include "quelmarksql/api/Rows.h"

#include <exception>

#include "quelmarksql/codec/RecordDecoder.h"
#include "quelmarksql/request/HostRowFormat.h"
#include "quelmarksql/request/BulkManagers.h"
#include "quelmarksql/request/DbiValues.h"
#include "quelmarksql/request/QuelmarkRows.h"

namespace quelmarksql::api {

namespace {

// The driver's rows object seen through the front doors' face.
class QuelmarkRowsFace final : public DriverRows, public HostRowWriter {
 public:
  explicit QuelmarkRowsFace(std::shared_ptr<QuelmarkRows> rows) : m_rows(std::move(rows)) {}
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
  HostRowWriter* HostRows() override { return this; }
  bool WritesTypedValues() const override { return m_rows->recordLayout().bTypedValues; }
  bool AppendNextRow(qm::dbi::Rows& rows, std::vector<std::uint8_t>& paby, std::uint64_t uLog, bool bLittleEndian,
                     qm::Error& err) override {
    QuelmarkRows* pRows = cursorRows(rows);
    if (pRows == nullptr) return false;
    QuelmarkRows& q = *pRows;
    QuelmarkRows::RawRow row;
    err = q.NextRecord(row);
    if (err) return true;
    // Taken after the step: a console continuation may bring new columns.
    const QuelmarkRows::RecordLayout layout = q.recordLayout();
    // A record the cursor cannot decode fails at the same boundary as Next's.
    try {
      if (row.bFakeRow) {
        m_values.assign(layout.nRowValues, qm::dbi::Value());
        q.fakeRowValues(m_values);
        writeValues(paby, uLog, bLittleEndian);
        return true;
      }
      HwRecordSettings s;
      s.bConsolePartition = layout.bConsolePartition;
      s.bTypedValues = layout.bTypedValues;
      s.bLittleEndian = bLittleEndian;
      s.bDecoderDebugLog = layout.bDebugLog;
      s.uLog = uLog;
      s.con = layout.con;
      s.uColumnsVersion = layout.uColumnsVersion;
      if (layout.nRowValues == layout.columns.size()) {
        err = m_plan.append(paby, row.record, layout.columns, s);
      } else {
        // Rows whose values do not match the column list one to one: as Next hands them.
        err = valuesOfRecord(row.record, layout, s);
        if (!err) writeValues(paby, uLog, bLittleEndian);
      }
    } catch (const std::exception& e) {
      err = q.recordError(e);
      return true;
    }
    if (err) err = q.recordError(err);
    return true;
  }

 private:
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

  qm::Error valuesOfRecord(ByteView record, const QuelmarkRows::RecordLayout& layout,
                           const HwRecordSettings& s) {
    RecordDecodeSettings d;
    d.con = s.con;
    d.bConsolePartition = s.bConsolePartition;
    d.bDebugLog = s.bDecoderDebugLog;
    std::vector<QuelmarkValue> values;
    if (qm::Error err = decodeRecord(d, record, layout.columns, values)) return err;
    m_values.assign(layout.nRowValues, qm::dbi::Value());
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
  std::vector<HostValue> m_host;
  HwRecordPlan m_plan;  // how the current result's records are written
};

}  // namespace

std::shared_ptr<DriverRows> RowsFromHandle(std::uint64_t uLog, std::uint64_t uRowsHandle) {
  std::shared_ptr<QuelmarkRows> rows = QuelmarkRowsFromHandle(uLog, uRowsHandle);
  if (!rows) return nullptr;
  return std::make_shared<QuelmarkRowsFace>(std::move(rows));
}

qm::dbi::Value RequestExtrasArgument(std::uint64_t uRowsHandle, std::span<const std::uint8_t> abyBindBlock,
                                     bool bLittleEndian, const BindBlockPlan* pPlan) {
  return qm::dbi::Value(qm::dbi::ObjectRef(std::make_shared<RequestExtrasObject>(
      uRowsHandle, BindBlockView{pPlan ? abyBindBlock : std::span<const std::uint8_t>(), bLittleEndian}, pPlan)));
}

bool PlanBindBlock(std::span<const std::uint8_t> aby, bool bLittleEndian, BindBlockPlan& plan) {
  // The front door's own context: no session, no declared types. The
  // request's own are checked where its road is chosen.
  return planBindBlock(BindContext{}, BindBlockView{aby, bLittleEndian}, plan);
}

}  // namespace quelmarksql::api
