// The driver's typed value of one column or parameter: the cooked data type,
// a scale, a byte count and the value bytes exactly as they travel on the
// wire (big-endian). Built whole by its maker and then only read. Short
// bytes are held in the value itself; copies of longer ones share them.
#pragma once

#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "platform/Error.h"
#include "platform/Format.h"
#include "quelmarksql/base/SessionTag.h"

namespace quelmarksql {


// A shared, immutable byte sequence (null pointer: empty).
using ByteSeq = std::shared_ptr<const std::vector<std::uint8_t>>;
ByteSeq makeByteSeq(std::vector<std::uint8_t> aby);
inline std::span<const std::uint8_t> byteSpan(const ByteSeq& seq) {
  return seq ? std::span<const std::uint8_t>(*seq) : std::span<const std::uint8_t>();
}

// The wire bytes of a typed value: none, up to kInline bytes held in place
// (numbers, dates, decimals, times, short texts: no heap at all), or a
// shared byte sequence for longer ones and for bytes adopted from a host
// value. Copies of held bytes copy 32 bytes; copies of a shared sequence
// share it. A span of the bytes lives as long as the store it came from
// is neither changed nor moved.
class ValueByteStore {
 public:
  static constexpr std::size_t kInline = 31;

  ValueByteStore() noexcept { m_raw[kTag] = kNone; }
  ValueByteStore(ByteSeq seq) noexcept {  // NOLINT: adopts the sequence
    m_raw[kTag] = kNone;
    adopt(std::move(seq));
  }
  ValueByteStore(const ValueByteStore& o) noexcept { copyFrom(o); }
  ValueByteStore(ValueByteStore&& o) noexcept { moveFrom(o); }
  ValueByteStore& operator=(const ValueByteStore& o) noexcept {
    if (this != &o) {
      reset();
      copyFrom(o);
    }
    return *this;
  }
  ValueByteStore& operator=(ValueByteStore&& o) noexcept {
    if (this != &o) {
      reset();
      moveFrom(o);
    }
    return *this;
  }
  ValueByteStore& operator=(ByteSeq seq) noexcept {
    reset();
    adopt(std::move(seq));
    return *this;
  }
  ~ValueByteStore() { reset(); }

  // Copies the bytes (in place when they fit).
  void assign(std::span<const std::uint8_t> aby) {
    reset();
    if (aby.size() <= kInline) {
      if (!aby.empty()) std::memcpy(m_raw, aby.data(), aby.size());
      m_raw[kTag] = static_cast<std::uint8_t>(aby.size());
    } else {
      adopt(makeByteSeq(std::vector<std::uint8_t>(aby.begin(), aby.end())));
    }
  }
  // Takes the vector (in place when it fits, else shared without a copy).
  void assign(std::vector<std::uint8_t>&& aby) {
    if (aby.size() <= kInline) {
      assign(std::span<const std::uint8_t>(aby));
    } else {
      reset();
      adopt(makeByteSeq(std::move(aby)));
    }
  }
  void reset() noexcept {
    if (m_raw[kTag] == kShared) seqPtr()->~ByteSeq();
    m_raw[kTag] = kNone;
  }

  // Whether bytes (possibly none) were set.
  explicit operator bool() const noexcept { return m_raw[kTag] != kNone; }
  bool isShared() const noexcept { return m_raw[kTag] == kShared; }
  // The shared sequence, or null when the bytes are held in place or unset.
  const ByteSeq* shared() const noexcept { return isShared() ? seqPtr() : nullptr; }
  // A shared sequence of the bytes: the shared one, else a new one (null
  // when unset).
  ByteSeq toByteSeq() const {
    if (isShared()) return *seqPtr();
    if (m_raw[kTag] == kNone) return nullptr;
    const auto s = span();
    return makeByteSeq(std::vector<std::uint8_t>(s.begin(), s.end()));
  }
  std::span<const std::uint8_t> span() const noexcept {
    const std::uint8_t t = m_raw[kTag];
    if (t <= kInline) return {m_raw, t};
    if (t == kShared) return byteSpan(*seqPtr());
    return {};
  }
  std::size_t size() const noexcept { return span().size(); }

 private:
  static constexpr std::size_t kTag = kInline;             // last byte: 0..31 held, or a kind
  static constexpr std::uint8_t kNone = 0xFE;
  static constexpr std::uint8_t kShared = 0xFF;

  const ByteSeq* seqPtr() const noexcept { return std::launder(reinterpret_cast<const ByteSeq*>(m_raw)); }
  ByteSeq* seqPtr() noexcept { return std::launder(reinterpret_cast<ByteSeq*>(m_raw)); }
  void adopt(ByteSeq&& seq) noexcept {  // store is reset
    if (!seq) return;
    new (m_raw) ByteSeq(std::move(seq));
    m_raw[kTag] = kShared;
  }
  void copyFrom(const ValueByteStore& o) noexcept {  // store is reset
    if (o.isShared()) {
      new (m_raw) ByteSeq(*o.seqPtr());
      m_raw[kTag] = kShared;
    } else {
      std::memcpy(m_raw, o.m_raw, sizeof m_raw);
    }
  }
  void moveFrom(ValueByteStore& o) noexcept {  // store is reset
    if (o.isShared()) {
      new (m_raw) ByteSeq(std::move(*o.seqPtr()));
      m_raw[kTag] = kShared;
      o.reset();
    } else {
      std::memcpy(m_raw, o.m_raw, sizeof m_raw);
    }
  }

  alignas(ByteSeq) std::uint8_t m_raw[kInline + 1];
};
static_assert(sizeof(ByteSeq) <= ValueByteStore::kInline);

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
  ValueByteStore m_abyValue;         // wire form; unset for a null

  const qm::Error& Err() const { return m_err; }
  bool Valid() const { return m_bPresent; }
  std::uint16_t CookedDataType() const { return m_uCookedDataType; }
  std::uint64_t ByteCount() const;
  std::uint8_t Scale() const;
  // Valid while the value is neither changed nor moved.
  std::span<const std::uint8_t> ValueBytes() const { return m_abyValue.span(); }

  std::string String() const;
  // "quelmarksql.QuelmarkValue(Valid,448 VARCHAR,5,0)"
  std::string TypeDesc() const;
  // "Pres,496,INTEGER,4,0 [0000002a] = 42"
  std::string DebugString() const;

  // The bytes of a present value as a shared sequence (the value's own when
  // they are shared, else a new one); nothing for a null.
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
  QuelmarkValue adjustByteLength(SessionTag con, std::uint64_t uByteCount,
                                 std::uint8_t uPrecision) const;

  void FormatTo(qm::FmtState& st) const;  // %v: String
};

// The typed null of a bind value (byte count by type, see the .cpp).
QuelmarkValue newQuelmarkBoundNull(std::uint16_t uCookedDataType, std::uint8_t uPrecision, std::uint64_t uDigits,
                                   std::uint8_t uScale, std::uint64_t uByteCount);

// A present value of this type and these bytes.
QuelmarkValue newQuelmarkValue(std::uint16_t uCookedDataType, std::vector<std::uint8_t> aby, std::uint8_t uScale = 0);
QuelmarkValue newQuelmarkValueOfBytes(std::uint16_t uCookedDataType, std::span<const std::uint8_t> aby,
                                      std::uint8_t uScale = 0);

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
// Big-endian bytes (1 to 8) as a number sign-extended from their width
// (inline: the row writers call it with constant widths).
inline std::int64_t readSignedBE(const std::uint8_t* p, std::size_t n) {
  switch (n) {
    case 8: {
      std::uint64_t u;
      std::memcpy(&u, p, 8);
      return static_cast<std::int64_t>(__builtin_bswap64(u));
    }
    case 4: {
      std::uint32_t u;
      std::memcpy(&u, p, 4);
      return static_cast<std::int32_t>(__builtin_bswap32(u));
    }
    case 2: {
      std::uint16_t u;
      std::memcpy(&u, p, 2);
      return static_cast<std::int16_t>(__builtin_bswap16(u));
    }
    case 1:
      return static_cast<std::int8_t>(p[0]);
    default:
      break;
  }
  std::uint64_t u = (p[0] & 0x80) ? ~std::uint64_t{0} : 0;
  for (std::size_t i = 0; i < n; ++i) u = (u << 8) | p[i];
  return static_cast<std::int64_t>(u);
}

// How typed values present their stored bytes; the bindings' fused row
// writer uses the same rules to write rows without typed values.
// Character forms: the value's text is its stored bytes.
bool isCharacterFormType(std::uint16_t uCookedDataType);
// Byte forms: the value is handed out as its bytes.
bool isByteFormType(std::uint16_t uCookedDataType);
// The text of a DECIMAL of up to 8 bytes (no digit before the point when
// there is no integer part) into `out`, which has room for 42 + uScale
// bytes (what follows the text there may be overwritten); returns its
// length. With scale 0: the integer's decimal text.
std::size_t writeSmallDecimalText(std::int64_t n, unsigned uScale, char* out);
// A stored-integer DATE as "YYYY-MM-DD" into out[0..9]; false when its year
// has no four-digit form.
bool writeDateText(std::int32_t nStored, char* out);
std::string hexLower(std::span<const std::uint8_t> aby);

}  // namespace quelmarksql
