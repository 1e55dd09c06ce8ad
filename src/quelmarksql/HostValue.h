// The host values that bind conversion sees: what the database-interface
// layer hands the driver for each bound parameter, reduced to the kinds the
// conversion tells apart. Kinds the driver refuses keep the name of their
// host type so that the error can name it.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

#include "quelmarksql/QuelmarkValue.h"

namespace quelmarksql {

class HostValue;
struct NamedValue;

// A batch of rows as the application binds it.
using HostBatchRows = std::vector<std::vector<HostValue>>;
// A converted batch: each row a list of named values with ordinals from 1.
using NamedBatchRows = std::vector<std::vector<NamedValue>>;

struct HostNull {};
struct HostRawBytes {  // the second byte-list kind (raw column bytes)
  ByteSeq bytes;
};
struct HostNullString {
  std::string s;
  bool valid = false;
};
struct HostNullInt64 {
  std::int64_t n = 0;
  bool valid = false;
};
struct HostNullFloat64 {
  double d = 0;
  bool valid = false;
};
// Every kind bind conversion refuses (unsigned integers, the native-width
// integer, booleans, points in time, 32-bit floats, the other nullable
// kinds, ...), with the host type's name, e.g. "bool" or "uint64".
struct HostOther {
  std::string sTypeName;
};
struct HostBatch {
  std::shared_ptr<HostBatchRows> rows;
};
struct HostNamedBatch {
  std::shared_ptr<NamedBatchRows> rows;
};

class HostValue {
 public:
  using Variant = std::variant<HostNull, std::int8_t, std::int16_t, std::int32_t, std::int64_t, double, std::string,
                               ByteSeq, HostRawBytes, HostNullString, HostNullInt64, HostNullFloat64, QuelmarkValue,
                               HostBatch, HostNamedBatch, HostOther>;

  HostValue() = default;
  // Booleans, unsigned integers, char and float have no implicit form: they
  // are refused kinds and must be made with Other("<type name>").
  template <class T, class D = std::decay_t<T>,
            std::enable_if_t<std::is_constructible_v<Variant, T&&> && !std::is_same_v<D, bool> &&
                                 !std::is_same_v<D, char> && !std::is_same_v<D, float> &&
                                 !(std::is_integral_v<D> && std::is_unsigned_v<D>),
                             int> = 0>
  HostValue(T&& v) : m_v(std::forward<T>(v)) {}  // NOLINT: implicit by design
  HostValue(const char* s) : m_v(std::string(s)) {}  // NOLINT
  HostValue(std::vector<std::uint8_t> aby) : m_v(makeByteSeq(std::move(aby))) {}  // NOLINT

  static HostValue Other(std::string sTypeName) { return HostValue(HostOther{std::move(sTypeName)}); }
  static HostValue Batch(HostBatchRows rows) {
    return HostValue(HostBatch{std::make_shared<HostBatchRows>(std::move(rows))});
  }

  const Variant& v() const { return m_v; }
  Variant& v() { return m_v; }
  template <class T>
  const T* get() const {
    return std::get_if<T>(&m_v);
  }
  template <class T>
  T* get() {
    return std::get_if<T>(&m_v);
  }
  bool IsNull() const { return std::holds_alternative<HostNull>(m_v); }

  // The host type's name in error texts: "<nil>", "int8", "int16", "int32",
  // "int64", "float64", "string", "[]byte", "raw bytes", "nullable string",
  // "nullable int64", "nullable float64", "QuelmarkValue", "batch",
  // "converted batch", or the name a refused kind carries.
  std::string TypeName() const;

 private:
  Variant m_v;
};

// One bound parameter: name (unused by the driver), ordinal (from 1), value.
struct NamedValue {
  std::string Name;
  std::int64_t Ordinal = 0;
  HostValue Value;
};

}  // namespace quelmarksql
