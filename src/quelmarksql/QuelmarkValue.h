// The driver's typed value of one column or parameter: the cooked data type,
// a scale, a byte count and the value bytes exactly as they travel on the
// wire (big-endian). Built whole by its maker and then only read; copies
// share the byte sequence.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "platform/Error.h"
#include "platform/Format.h"

namespace quelmarksql {

class QuelmarkConnection;

// A shared, immutable byte sequence (null pointer: empty).
using ByteSeq = std::shared_ptr<const std::vector<std::uint8_t>>;
ByteSeq makeByteSeq(std::vector<std::uint8_t> aby);
inline std::span<const std::uint8_t> byteSpan(const ByteSeq& seq) {
  return seq ? std::span<const std::uint8_t>(*seq) : std::span<const std::uint8_t>();
}

// An instant with the UTC offset it was written in.
struct QuelmarkTime {
  std::int64_t nUnixSeconds = 0;  // seconds since 1970-01-01 00:00 UTC
  std::int32_t nNanos = 0;        // 0 to 999999999
  std::int32_t nOffsetSeconds = 0;
  bool operator==(const QuelmarkTime&) const = default;
};

struct NullFloat64 {
  double Float64 = 0;
  bool Valid = false;
};
struct NullInt64 {
  std::int64_t Int64 = 0;
  bool Valid = false;
};
struct NullString {
  std::string String;
  bool Valid = false;
};

// The native host value of AsHwType: none for a null, else bytes (shared),
// a double, an 8/16/32/64-bit signed integer or text.
using HwValue =
    std::variant<std::monostate, ByteSeq, double, std::int8_t, std::int16_t, std::int32_t, std::int64_t, std::string>;

class QuelmarkValue {
 public:
  qm::Error m_err;                   // failure of the parse or conversion that made the value
  bool m_bPresent = false;           // true for a non-null value
  std::uint16_t m_uCookedDataType = 0;
  std::uint8_t m_uScale = 0;         // DECIMAL, PERIOD with a time part, null intervals with seconds
  std::uint64_t m_uByteCount = 0;    // wire size of a null; a present value's size is its bytes
  ByteSeq m_abyValue;                // wire form; empty for a null

  const qm::Error& Err() const { return m_err; }
  bool Valid() const { return m_bPresent; }
  std::uint16_t CookedDataType() const { return m_uCookedDataType; }
  std::uint64_t ByteCount() const;
  std::uint8_t Scale() const;
  std::span<const std::uint8_t> ValueBytes() const { return byteSpan(m_abyValue); }

  std::string String() const;
  // "quelmarksql.QuelmarkValue(Valid,448 VARCHAR,5,0)"
  std::string TypeDesc() const;
  // "Pres,496,INTEGER,4,0 [0000002a] = 42"
  std::string DebugString() const;

  // The shared bytes of a present value; nothing for a null.
  std::optional<ByteSeq> Bytes() const;
  std::optional<std::vector<std::uint8_t>> CopyBytes() const;
  // A present TIMESTAMP WITH TIME ZONE whose text reads; nothing otherwise.
  std::optional<QuelmarkTime> AsTime() const;
  // Nothing for a value of another type; else the nullable number.
  std::optional<NullFloat64> AsNullFloat64() const;
  std::optional<NullInt64> AsNullInt64() const;
  NullString AsNullString() const;
  HwValue AsHwType() const;

  // Bind-time adjusters (the value is still owned by the bind conversion).
  void adjustDecimalScale(std::uint8_t uDesiredPrecision, std::uint8_t uDesiredScale);
  QuelmarkValue adjustByteLength(const QuelmarkConnection* con, std::uint64_t uByteCount,
                                 std::uint8_t uPrecision) const;

  void FormatTo(qm::FmtState& st) const;  // %v: String
};

// The typed null of a bind value (byte count by type, see the .cpp).
QuelmarkValue newQuelmarkBoundNull(std::uint16_t uCookedDataType, std::uint8_t uPrecision, std::uint64_t uDigits,
                                   std::uint8_t uScale, std::uint64_t uByteCount);

// A present value of this type and these bytes.
QuelmarkValue newQuelmarkValue(std::uint16_t uCookedDataType, std::vector<std::uint8_t> aby, std::uint8_t uScale = 0);

struct TimeRanges {
  std::uint64_t uMinUnscaledByteCount = 0;
  std::uint64_t uMaxUnscaledByteCount = 0;
  bool bScaled = false;
  std::uint64_t uMinScaledByteCount = 0;
  std::uint64_t uMaxScaledByteCount = 0;
  bool operator==(const TimeRanges&) const = default;
};
// Lengths of the character forms of time, timestamp and interval types.
TimeRanges timeRanges(std::uint16_t uCookedDataType);
// Scale of a TIME or TIMESTAMP text of this length (0 for other types).
// Capped at 255.
std::uint8_t timeScale(std::uint16_t uCookedDataType, std::uint64_t uByteCount);

// Byte width of a DECIMAL of precision p: 1, 2, 4, 8 or 16.
std::size_t decimalByteWidth(std::uint64_t p);
// DECIMAL bytes sign-extended to the width of max(uPrecision, uScale); never shortened.
std::vector<std::uint8_t> adjustDecimalLength(std::span<const std::uint8_t> aby, std::uint8_t uPrecision,
                                              std::uint8_t uScale);

// Small big-endian helpers shared by the value code.
std::vector<std::uint8_t> bigEndianBytes(std::uint64_t u, std::size_t nWidth);
std::string hexLower(std::span<const std::uint8_t> aby);

}  // namespace quelmarksql
