#include "hubwire/common/DriverRows.h"

#include <exception>
#include <mutex>
#include <variant>

#include "hubwire/common/RowFormat.h"
#include "quelmarksql/request/QuelmarkRows.h"
#include "quelmarksql/codec/RecordDecoder.h"

namespace hubwire {

using quelmarksql::HostValue;

namespace {

std::mutex g_mutexFinder;
DriverRowsFinder g_finder;

// A host kind the driver refuses, passed on so that its refusal names it.
class RefusedKind : public qm::dbi::ValueObject {
 public:
  explicit RefusedKind(std::string s) : m_s(std::move(s)) {}
  std::string TypeName() const override { return m_s; }
  std::string String() const override { return m_s; }

 private:
  std::string m_s;
};

// The driver's rows object seen through the binding layer's interface.
class QuelmarkRowsFace : public DriverRows {
 public:
  explicit QuelmarkRowsFace(std::shared_ptr<quelmarksql::QuelmarkRows> rows) : m_rows(std::move(rows)) {}
  bool IsClosed() const override { return m_rows->IsClosed(); }
  void AvoidFreeingSpool() override { m_rows->AvoidFreeingSpool(); }
  bool ResultPOSIXlt() const override { return m_rows->ResultPOSIXlt(); }
  ResultSummary GetResultMetadata() const override {
    const quelmarksql::ResultMetadata md = m_rows->GetResultMetadata();
    return {md.M_uActivityCount, md.M_uActivityType, md.M_sActivityName};
  }
  std::vector<quelmarksql::api::ColumnSummary> GetColumnMetadata() const override {
    const quelmarksql::ResultMetadata md = m_rows->GetResultMetadata();
    std::vector<quelmarksql::api::ColumnSummary> a;
    a.reserve(md.M_aColumnMetadata.size());
    for (const auto& c : md.M_aColumnMetadata) {
      quelmarksql::api::ColumnSummary s;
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
  bool HasFusedFetch() const override { return true; }
  bool appendNextHwRow(qm::dbi::Rows& rows, std::vector<std::uint8_t>& paby, std::uint64_t uLog, bool bLittleEndian,
                       qm::Error& err) override {
    if (&rows != static_cast<qm::dbi::Rows*>(m_rows.get())) return false;
    quelmarksql::QuelmarkRows& q = *m_rows;
    quelmarksql::QuelmarkRows::RawRow row;
    err = q.NextRecord(row);
    if (err) return true;
    // Taken after the step: a console continuation may bring new columns.
    const quelmarksql::QuelmarkRows::RecordLayout layout = q.recordLayout();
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
  qm::Error valuesOfRecord(quelmarksql::ByteView record, const quelmarksql::QuelmarkRows::RecordLayout& layout,
                           const HwRecordSettings& s) {
    quelmarksql::RecordDecodeSettings d;
    d.con = s.con;
    d.bConsolePartition = s.bConsolePartition;
    d.bDebugLog = s.bDecoderDebugLog;
    std::vector<quelmarksql::QuelmarkValue> values;
    if (qm::Error err = quelmarksql::decodeRecord(d, record, layout.columns, values)) return err;
    m_values.assign(layout.nRowValues, qm::dbi::Value());
    for (std::size_t i = 0; i < values.size() && i < m_values.size(); ++i)
      m_values[i] = quelmarksql::dbiValueFromQuelmark(values[i], s.bTypedValues);
    return {};
  }
  void writeValues(std::vector<std::uint8_t>& paby, std::uint64_t uLog, bool bLittleEndian) {
    m_host.clear();
    for (const auto& v : m_values) m_host.push_back(fromDbiValue(v));
    serializeRow(uLog, paby, m_host, bLittleEndian);
  }

 private:
  std::shared_ptr<quelmarksql::QuelmarkRows> m_rows;
  std::vector<qm::dbi::Value> m_values;  // scratch of the rows that take Next's road
  std::vector<HostValue> m_host;
  HwRecordPlan m_plan;  // how the current result's records are written
};

}  // namespace

DriverRowsFinder setDriverRowsFinder(DriverRowsFinder finder) {
  std::lock_guard<std::mutex> l(g_mutexFinder);
  std::swap(g_finder, finder);
  return finder;
}

std::shared_ptr<DriverRows> driverRowsFromHandle(std::uint64_t uLog, std::uint64_t uRowsHandle) {
  DriverRowsFinder f;
  {
    std::lock_guard<std::mutex> l(g_mutexFinder);
    f = g_finder;
  }
  if (f) return f(uLog, uRowsHandle);
  std::shared_ptr<quelmarksql::QuelmarkRows> rows = quelmarksql::QuelmarkRowsFromHandle(uLog, uRowsHandle);
  if (!rows) return nullptr;
  return std::make_shared<QuelmarkRowsFace>(std::move(rows));
}

qm::dbi::Value toDbiValue(const HostValue& hv) {
  return std::visit(
      [](const auto& x) -> qm::dbi::Value {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, quelmarksql::HostNull>) {
          return qm::dbi::Value();
        } else if constexpr (std::is_same_v<T, std::int8_t> || std::is_same_v<T, std::int16_t> ||
                             std::is_same_v<T, std::int32_t> || std::is_same_v<T, std::int64_t> ||
                             std::is_same_v<T, double> || std::is_same_v<T, std::string>) {
          return qm::dbi::Value(x);
        } else if constexpr (std::is_same_v<T, quelmarksql::ByteSeq>) {
          return qm::dbi::Value(x ? qm::dbi::Bytes(*x) : qm::dbi::Bytes());
        } else if constexpr (std::is_same_v<T, quelmarksql::HostRawBytes>) {
          return qm::dbi::Value(qm::dbi::RawBytes{x.bytes ? qm::dbi::Bytes(*x.bytes) : qm::dbi::Bytes()});
        } else if constexpr (std::is_same_v<T, quelmarksql::HostNullString>) {
          return qm::dbi::Value(qm::dbi::Nullable<std::string>{x.s, x.valid});
        } else if constexpr (std::is_same_v<T, quelmarksql::HostNullInt64>) {
          return qm::dbi::Value(qm::dbi::Nullable<std::int64_t>{x.n, x.valid});
        } else if constexpr (std::is_same_v<T, quelmarksql::HostNullFloat64>) {
          return qm::dbi::Value(qm::dbi::Nullable<double>{x.d, x.valid});
        } else if constexpr (std::is_same_v<T, quelmarksql::QuelmarkValue>) {
          return qm::dbi::Value(qm::dbi::ObjectRef(std::make_shared<quelmarksql::QuelmarkValueObject>(x)));
        } else if constexpr (std::is_same_v<T, quelmarksql::HostBatch>) {
          auto b = std::make_shared<qm::dbi::Batch>();
          if (x.rows) {
            for (const auto& r : *x.rows) {
              std::vector<qm::dbi::Value> row;
              for (const auto& v : r) row.push_back(toDbiValue(v));
              b->push_back(std::move(row));
            }
          }
          return qm::dbi::Value(std::move(b));
        } else if constexpr (std::is_same_v<T, quelmarksql::HostOther>) {
          // Refused kinds of the host (booleans, lists, maps from JSON) keep
          // a kind the driver refuses by name.
          if (x.sTypeName == "bool") return qm::dbi::Value(false);
          return qm::dbi::Value(qm::dbi::ObjectRef(std::make_shared<RefusedKind>(x.sTypeName)));
        } else {
          return qm::dbi::Value();
        }
      },
      hv.v());
}

qm::dbi::Value toDbiValue(HostValue&& hv) {
  if (auto* s = hv.get<std::string>()) return qm::dbi::Value(std::move(*s));
  auto* pb = hv.get<quelmarksql::HostBatch>();
  if (pb == nullptr || !pb->rows || pb->rows.use_count() != 1) return toDbiValue(static_cast<const HostValue&>(hv));
  auto b = std::make_shared<qm::dbi::Batch>();
  b->reserve(pb->rows->size());
  for (auto& r : *pb->rows) {
    std::vector<qm::dbi::Value> row;
    row.reserve(r.size());
    for (auto& v : r) row.push_back(toDbiValue(std::move(v)));
    std::vector<HostValue>().swap(r);
    b->push_back(std::move(row));
  }
  pb->rows.reset();
  return qm::dbi::Value(std::move(b));
}

HostValue fromDbiValue(const qm::dbi::Value& v) {
  return std::visit(
      [&](const auto& x) -> HostValue {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::monostate>) {
          return HostValue();
        } else if constexpr (std::is_same_v<T, std::int8_t> || std::is_same_v<T, std::int16_t> ||
                             std::is_same_v<T, std::int32_t> || std::is_same_v<T, std::int64_t> ||
                             std::is_same_v<T, double> || std::is_same_v<T, std::string>) {
          return HostValue(x);
        } else if constexpr (std::is_same_v<T, qm::dbi::Bytes>) {
          return HostValue(std::vector<std::uint8_t>(x));
        } else if constexpr (std::is_same_v<T, qm::dbi::RawBytes>) {
          return HostValue(std::vector<std::uint8_t>(x.bytes));
        } else if constexpr (std::is_same_v<T, qm::dbi::Nullable<std::string>>) {
          return x.valid ? HostValue(x.value) : HostValue();
        } else if constexpr (std::is_same_v<T, qm::dbi::Nullable<std::int64_t>>) {
          return x.valid ? HostValue(x.value) : HostValue();
        } else if constexpr (std::is_same_v<T, qm::dbi::Nullable<std::int32_t>>) {
          return x.valid ? HostValue(x.value) : HostValue();
        } else if constexpr (std::is_same_v<T, qm::dbi::Nullable<std::int16_t>>) {
          return x.valid ? HostValue(x.value) : HostValue();
        } else if constexpr (std::is_same_v<T, qm::dbi::Nullable<double>>) {
          return x.valid ? HostValue(x.value) : HostValue();
        } else if constexpr (std::is_same_v<T, qm::dbi::ObjectRef>) {
          if (auto q = std::dynamic_pointer_cast<const quelmarksql::QuelmarkValueObject>(x)) return HostValue(q->value());
          return HostValue::Other(x ? x->TypeName() : std::string("object"));
        } else {
          return HostValue::Other(v.TypeName());
        }
      },
      v.storage());
}

}  // namespace hubwire
