/*
 * Converts values both ways between the database interface's tagged Value and the driver's own
 * types, and finds the request extras among a query's arguments. Bind values come in through a
 * switch on their kind, which calls itself for the cells of a batch. Result values go out either
 * wrapped whole as a driver object or unpacked into a plain value by visiting a variant.
 */
#include "quelmarksql/request/DbiValues.h"

#include <memory>
#include <variant>

#include "platform/Format.h"

namespace quelmarksql {

HostValue hostValueFromDbi(const qm::dbi::Value& v) {
  using K = qm::dbi::Kind;
  switch (v.kind()) {
    case K::Null:
      return HostValue(HostNull{});
    case K::Int8:
      return HostValue(*v.Get<std::int8_t>());
    case K::Int16:
      return HostValue(*v.Get<std::int16_t>());
    case K::Int32:
      return HostValue(*v.Get<std::int32_t>());
    case K::Int64:
      return HostValue(*v.Get<std::int64_t>());
    case K::Float64:
      return HostValue(*v.Get<double>());
    case K::Text:
      return HostValue(*v.Get<std::string>());
    case K::Bytes:
      return HostValue(makeByteSeq(*v.Get<qm::dbi::Bytes>()));
    case K::RawBytes:
      return HostValue(HostRawBytes{makeByteSeq(v.Get<qm::dbi::RawBytes>()->bytes)});
    case K::NullableText: {
      const auto* n = v.Get<qm::dbi::Nullable<std::string>>();
      // The valid flag travels with the value, so a null here stays a null of the text type
      // instead of turning into HostNull.
      return HostValue(HostNullString{n->value, n->valid});
    }
    case K::NullableInt64: {
      const auto* n = v.Get<qm::dbi::Nullable<std::int64_t>>();
      return HostValue(HostNullInt64{n->value, n->valid});
    }
    case K::NullableFloat64: {
      const auto* n = v.Get<qm::dbi::Nullable<double>>();
      return HostValue(HostNullFloat64{n->value, n->valid});
    }
    case K::Batch: {
      const auto& b = *v.Get<std::shared_ptr<qm::dbi::Batch>>();
      HostBatchRows rows;
      // A null batch pointer gives a batch of no rows, the same as an empty batch.
      if (b) {
        rows.reserve(b->size());
        for (const auto& row : *b) {
          std::vector<HostValue> r;
          r.reserve(row.size());
          for (const auto& x : row) r.push_back(hostValueFromDbi(x));
          rows.push_back(std::move(r));
        }
      }
      return HostValue::Batch(std::move(rows));
    }
    case K::Object:
      // The classes are tried in turn; an object of neither keeps only its type name.
      if (auto qv = v.GetObject<QuelmarkValueObject>()) return HostValue(qv->value());
      if (auto hr = v.GetObject<HostRowsObject>()) return HostValue::Batch(hr->rows());
      return HostValue::Other(v.TypeName());
    default:
      return HostValue::Other(std::string(qm::dbi::KindName(v.kind())));
  }
}

qm::dbi::Value dbiValueFromQuelmark(const QuelmarkValue& v, bool bAsObject) {
  // This comes before the null test, so a null typed value also goes out as an object here.
  if (bAsObject) return qm::dbi::Value(qm::dbi::ObjectRef(std::make_shared<QuelmarkValueObject>(v)));
  HwValue h = v.AsHwType();
  return std::visit(
      [](auto&& x) -> qm::dbi::Value {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::monostate>) {
          return qm::dbi::Value();
        } else if constexpr (std::is_same_v<T, ByteSeq>) {
          // Only monostate means null; a ByteSeq that holds nothing becomes an empty byte string.
          return qm::dbi::Value(x ? qm::dbi::Bytes(*x) : qm::dbi::Bytes());
        } else {
          return qm::dbi::Value(x);
        }
      },
      h);
}

std::string HostRowsObject::String() const { return qm::Sprintf("batch of %v rows", m_rows.size()); }

std::string RequestExtrasObject::String() const {
  return m_pPlan ? qm::Sprintf("rows handle %v, bind block of %v rows", m_uRowsHandle, m_pPlan->m_aRows.size())
                 : qm::Sprintf("rows handle %v", m_uRowsHandle);
}

std::shared_ptr<const RequestExtrasObject> requestExtrasOf(const std::vector<qm::dbi::NamedValue>& args) {
  // The empty test must come first, since back() needs an element. Extras in any position but the
  // last are not found.
  if (args.empty() || args.back().value.kind() != qm::dbi::Kind::Object) return nullptr;
  return args.back().value.GetObject<RequestExtrasObject>();
}

}  // namespace quelmarksql
