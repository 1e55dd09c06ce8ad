// Values that cross the database-interface layer: bind arguments going to a
// driver and the slots of a row coming back.
//
// A Value holds one of a fixed set of host kinds. Drivers accept what they
// can bind and refuse the rest; every kind stays representable so that a
// refusal can name what it got (TypeName). Batches and driver objects are
// held by shared pointer: copies of a Value share them.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "platform/Result.h"

namespace qm {
struct FmtState;
}

namespace qm::dbi {

// A value of the driver's own making (such as a typed database value), handed
// through the layer unchanged.
class ValueObject {
 public:
  virtual ~ValueObject() = default;
  // The name by which errors and logs refer to the object's kind.
  virtual std::string TypeName() const = 0;
  // The object's text, used by %v.
  virtual std::string String() const = 0;
};

class Value;
struct NamedValue;

using Bytes = std::vector<std::uint8_t>;
// Column bytes handed out by a driver without conversion; a byte list of its
// own kind.
struct RawBytes {
  Bytes bytes;
};
// A point in time.
using Time = std::chrono::time_point<std::chrono::system_clock, std::chrono::nanoseconds>;
// The platform's native-width integers, kinds of their own beside the
// fixed-width ones.
struct NativeInt {
  std::int64_t value = 0;
};
struct NativeUint {
  std::uint64_t value = 0;
};
// A value that may be absent (valid false).
template <class T>
struct Nullable {
  T value{};
  bool valid = false;
};
// Several rows of host values bound as one argument.
using Batch = std::vector<std::vector<Value>>;
// Several rows of named values (a batch after a driver converted it).
using NamedBatch = std::vector<std::vector<NamedValue>>;
using ObjectRef = std::shared_ptr<const ValueObject>;

// The kinds, in the order of Value::Storage's alternatives.
enum class Kind : std::uint8_t {
  Null,
  Bool,
  Int8,
  Int16,
  Int32,
  Int64,
  Int,
  Uint8,
  Uint16,
  Uint32,
  Uint64,
  Uint,
  Float32,
  Float64,
  Text,
  Bytes,
  RawBytes,
  Time,
  NullableText,
  NullableInt64,
  NullableInt32,
  NullableInt16,
  NullableByte,
  NullableFloat64,
  NullableBool,
  NullableTime,
  Batch,
  NamedBatch,
  Object,
  Any,  // not a value's kind: a column whose values may be of any kind
};

// "null", "bool", "int8" ... "text", "bytes", "raw bytes", "time",
// "nullable text" ..., "batch", "named batch", "object", "any".
std::string_view KindName(Kind kind);

class Value {
 public:
  using Storage = std::variant<std::monostate, bool, std::int8_t, std::int16_t, std::int32_t, std::int64_t, NativeInt,
                               std::uint8_t, std::uint16_t, std::uint32_t, std::uint64_t, NativeUint, float, double,
                               std::string, Bytes, RawBytes, Time, Nullable<std::string>, Nullable<std::int64_t>,
                               Nullable<std::int32_t>, Nullable<std::int16_t>, Nullable<std::uint8_t>,
                               Nullable<double>, Nullable<bool>, Nullable<Time>, std::shared_ptr<Batch>,
                               std::shared_ptr<NamedBatch>, ObjectRef>;

  Value() noexcept = default;  // null
  Value(const char* text) : v_(std::string(text ? text : "")) {}
  Value(std::string_view text) : v_(std::string(text)) {}
  template <class T, class = std::enable_if_t<!std::is_same_v<std::decay_t<T>, Value> &&
                                              !std::is_same_v<std::decay_t<T>, std::string_view> &&
                                              std::is_constructible_v<Storage, T&&>>>
  Value(T&& v) : v_(std::forward<T>(v)) {}

  Kind kind() const noexcept { return static_cast<Kind>(v_.index()); }
  bool IsNull() const noexcept { return v_.index() == 0; }
  // The alternative of type T, or null when the value holds another kind.
  template <class T>
  const T* Get() const noexcept {
    return std::get_if<T>(&v_);
  }
  template <class T>
  T* Get() noexcept {
    return std::get_if<T>(&v_);
  }
  // The driver object of type T (a ValueObject subclass), or none.
  template <class T>
  std::shared_ptr<const T> GetObject() const {
    const ObjectRef* obj = Get<ObjectRef>();
    return obj ? std::dynamic_pointer_cast<const T>(*obj) : nullptr;
  }
  const Storage& storage() const noexcept { return v_; }
  Storage& storage() noexcept { return v_; }

  // The kind's name, or the object's own TypeName.
  std::string TypeName() const;
  // %v: "<nil>", numbers, the text, bytes as a list, a time as
  // "2006-01-02T15:04:05.000000000Z", an object's String.
  void FormatTo(FmtState& st) const;

 private:
  Storage v_;
};

static_assert(std::variant_size_v<Value::Storage> == static_cast<std::size_t>(Kind::Any));

// One argument of a statement: its position from 1 (assigned by the layer),
// an optional name, and the value.
struct NamedValue {
  int ordinal = 0;
  std::string name;
  Value value;

  NamedValue() = default;
  NamedValue(int ordinalFrom1, std::string nameOrEmpty, Value v)
      : ordinal(ordinalFrom1), name(std::move(nameOrEmpty)), value(std::move(v)) {}
  // A positional argument.
  template <class T, class = std::enable_if_t<!std::is_same_v<std::decay_t<T>, NamedValue> &&
                                              std::is_constructible_v<Value, T&&>>>
  NamedValue(T&& v) : value(std::forward<T>(v)) {}
  static NamedValue Named(std::string name, Value v) { return NamedValue(0, std::move(name), std::move(v)); }
  void FormatTo(FmtState& st) const;
};

// Turns a host value into one of the basic kinds every driver takes: null,
// bool, Int64, Float64, Text, Bytes, Time.
class ValueConverter {
 public:
  virtual ~ValueConverter() = default;
  virtual qm::Result<Value> ConvertValue(const Value& v) const = 0;
};

// Signed and unsigned integers become Int64 (unsigned ones above the Int64
// range are refused), Float32 becomes Float64, RawBytes become Bytes, a
// nullable value becomes its value or null; batches and objects are refused.
const ValueConverter& DefaultConverter();

}  // namespace qm::dbi
