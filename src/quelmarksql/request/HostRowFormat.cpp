#include "quelmarksql/request/HostRowFormat.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <string_view>

#include "platform/Format.h"
#include "quelmarksql/base/Log.h"
#include "quelmarksql/request/DbiValues.h"
#include "quelmarksql/request/QuelmarkRows.h"
#include "quelmarksql/values/QuelmarkValue.h"
#include "quelmarksql/codec/RecordDecoder.h"

namespace quelmarksql {

namespace {

void putUint(std::vector<std::uint8_t>& aby, std::uint64_t u, int n, bool bLittle) {
  std::uint8_t b[8];
  for (int i = 0; i < n; ++i) {
    const int shift = bLittle ? 8 * i : 8 * (n - 1 - i);
    b[i] = static_cast<std::uint8_t>(u >> shift);
  }
  aby.insert(aby.end(), b, b + n);
}

void putChunk(std::vector<std::uint8_t>& aby, char tag, std::string_view s, bool bLittle) {
  aby.push_back(static_cast<std::uint8_t>(tag));
  putUint(aby, s.size(), 8, bLittle);
  aby.insert(aby.end(), s.begin(), s.end());
}

// Types whose text form (QuelmarkValue::String) is their stored bytes as they are.
bool isTextAsStored(std::uint16_t uType) {
  switch (uType) {
    case 448:  // VARCHAR
    case 452:  // CHAR
    case 456:  // LONG VARCHAR
    case 760:  // TIME
    case 764:  // TIMESTAMP
    case 768:  // TIME WITH TIME ZONE
    case 772:  // TIMESTAMP WITH TIME ZONE
      return true;
    default:
      return false;
  }
}

void putInt32(std::vector<std::uint8_t>& aby, std::int32_t n, bool bLittle) {
  aby.push_back('I');
  putUint(aby, static_cast<std::uint32_t>(n), 4, bLittle);
}

char textTag(std::uint16_t uType) {
  switch (uType) {
    case 484:
    case 604:
      return 'M';
    case 748:
    case 752:
      return 'U';
    case 760:
      return 'V';
    case 768:
      return 'W';
    case 764:
      return 'X';
    case 772:
      return 'Y';
    default:
      return 'S';
  }
}

}  // namespace

void serializeLongAsStr(std::vector<std::uint8_t>& paby, std::int64_t n) {
  putChunk(paby, 'L', std::to_string(n), true);
}

void serializeLong(std::vector<std::uint8_t>& paby, std::int64_t n, bool bLittleEndian) {
  if (bLittleEndian) {
    serializeLongAsStr(paby, n);
    return;
  }
  paby.push_back('L');
  putUint(paby, static_cast<std::uint64_t>(n), 8, false);
}

void serializeRow(std::uint64_t uLog, std::vector<std::uint8_t>& paby, std::span<const HostValue> aoColumnValues,
                  bool bLittleEndian) {
  const bool bDebug = (uLog & 2) != 0;
  const std::size_t nColumnCount = aoColumnValues.size();
  for (std::size_t i = 0; i < nColumnCount; ++i) {
    const HostValue& hv = aoColumnValues[i];
    if (bDebug)
      quelmarksql::logMsg("HUBWIRE", "DEBUG",
                          qm::Sprintf("serializeRow column %v of %v kind %v", i + 1, nColumnCount, hv.TypeName()));
    // A typed value becomes its host value; its cooked type picks the text tag.
    std::uint16_t uType = 0;
    quelmarksql::HwValue v;
    if (const auto* qv = hv.get<quelmarksql::QuelmarkValue>()) {
      uType = qv->m_uCookedDataType;
      if (qv->m_bPresent && isTextAsStored(uType)) {
        // Its text is its stored bytes: written from them, without a copy into a host string.
        const auto s = qv->ValueBytes();
        putChunk(paby, textTag(uType), std::string_view(reinterpret_cast<const char*>(s.data()), s.size()),
                 bLittleEndian);
        continue;
      }
      v = qv->AsHwType();
    } else if (hv.IsNull()) {
      v = std::monostate{};
    } else if (const auto* p = hv.get<quelmarksql::ByteSeq>()) {
      v = *p;
    } else if (const auto* p = hv.get<quelmarksql::HostRawBytes>()) {
      v = p->bytes;
    } else if (const auto* p = hv.get<double>()) {
      v = *p;
    } else if (const auto* p = hv.get<std::int8_t>()) {
      v = *p;
    } else if (const auto* p = hv.get<std::int16_t>()) {
      v = *p;
    } else if (const auto* p = hv.get<std::int32_t>()) {
      v = *p;
    } else if (const auto* p = hv.get<std::int64_t>()) {
      v = *p;
    } else if (const auto* p = hv.get<std::string>()) {
      v = *p;
    } else {
      if (bDebug)
        quelmarksql::logMsg("HUBWIRE", "DEBUG",
                            qm::Sprintf("serializeRow column %v has unsupported kind %v, sent as null", i + 1,
                                        hv.TypeName()));
      paby.push_back('N');
      continue;
    }
    std::visit(
        [&](const auto& x) {
          using T = std::decay_t<decltype(x)>;
          if constexpr (std::is_same_v<T, std::monostate>) {
            paby.push_back('N');
          } else if constexpr (std::is_same_v<T, quelmarksql::ByteSeq>) {
            const auto s = quelmarksql::byteSpan(x);
            putChunk(paby, 'B', std::string_view(reinterpret_cast<const char*>(s.data()), s.size()), bLittleEndian);
          } else if constexpr (std::is_same_v<T, double>) {
            std::uint64_t u;
            std::memcpy(&u, &x, 8);
            paby.push_back('D');
            putUint(paby, u, 8, bLittleEndian);
          } else if constexpr (std::is_same_v<T, std::int64_t>) {
            serializeLong(paby, x, bLittleEndian);
          } else if constexpr (std::is_same_v<T, std::string>) {
            putChunk(paby, textTag(uType), x, bLittleEndian);
          } else {
            putInt32(paby, static_cast<std::int32_t>(x), bLittleEndian);
          }
        },
        v);
  }
  paby.push_back('Z');
}

// ---- the fused fetch ----

namespace {

using quelmarksql::ByteView;
using quelmarksql::ColumnMetadata;
using quelmarksql::FieldForm;
using quelmarksql::readSignedBE;

// Copies n bytes without a library call for the short values rows are made
// of; reads and writes exactly n bytes.
inline void copyShort(std::uint8_t* d, const std::uint8_t* s, std::size_t n) {
  if (n >= 16) {
    if (n > 96) {
      std::memcpy(d, s, n);
      return;
    }
    for (std::size_t i = 0; i + 16 < n; i += 16) std::memcpy(d + i, s + i, 16);
    std::memcpy(d + n - 16, s + n - 16, 16);
  } else if (n >= 8) {
    std::memcpy(d, s, 8);
    std::memcpy(d + n - 8, s + n - 8, 8);
  } else if (n >= 4) {
    std::memcpy(d, s, 4);
    std::memcpy(d + n - 4, s + n - 4, 4);
  } else if (n != 0) {
    d[0] = s[0];
    d[n / 2] = s[n / 2];
    d[n - 1] = s[n - 1];
  }
}

// The writes of the fused writer at a write position o, each returning the
// position after what it wrote (the room ensured beforehand). Numbers go out
// big-endian unless bLittle. A row's writes keep the position in a local
// variable: the bytes they store may alias anything, so a position kept in
// memory would be loaded again after every byte.
template <bool bLittle>
struct RowOut {
  static std::uint8_t* put32(std::uint8_t* o, std::uint32_t u) {
    if constexpr (!bLittle) u = __builtin_bswap32(u);
    std::memcpy(o, &u, 4);
    return o + 4;
  }
  static std::uint8_t* put64(std::uint8_t* o, std::uint64_t u) {
    if constexpr (!bLittle) u = __builtin_bswap64(u);
    std::memcpy(o, &u, 8);
    return o + 8;
  }
  static std::uint8_t* chunk(std::uint8_t* o, char tag, const void* p, std::size_t n) {
    *o = static_cast<std::uint8_t>(tag);
    o = put64(o + 1, n);
    copyShort(o, static_cast<const std::uint8_t*>(p), n);
    return o + n;
  }
  // A chunk whose text write(char*) puts in place, returning its length.
  template <class Write>
  static std::uint8_t* chunkInPlace(std::uint8_t* o, char tag, Write&& write) {
    *o = static_cast<std::uint8_t>(tag);
    const std::size_t n = write(reinterpret_cast<char*>(o + 9));
    put64(o + 1, n);
    return o + 9 + n;
  }
  // INTEGER, SMALLINT and BYTEINT as I, FLOAT as D (its bits), BIGINT as L
  // (8 bytes, or its decimal text in R rows), DECIMAL as its text, DATE as
  // "YYYY-MM-DD" (null, and nothing written, for a year without four
  // digits).
  static std::uint8_t* int32(std::uint8_t* o, std::int32_t x) {
    *o = 'I';
    return put32(o + 1, static_cast<std::uint32_t>(x));
  }
  static std::uint8_t* float64(std::uint8_t* o, std::uint64_t uBits) {
    *o = 'D';
    return put64(o + 1, uBits);
  }
  static std::uint8_t* bigInt(std::uint8_t* o, std::int64_t x) {
    if constexpr (!bLittle) {
      *o = 'L';
      return put64(o + 1, static_cast<std::uint64_t>(x));
    } else {
      return chunkInPlace(o, 'L', [x](char* out) { return quelmarksql::writeSmallDecimalText(x, 0, out); });
    }
  }
  static std::uint8_t* decimal(std::uint8_t* o, char tag, std::int64_t x, unsigned uScale) {
    return chunkInPlace(o, tag, [x, uScale](char* out) { return quelmarksql::writeSmallDecimalText(x, uScale, out); });
  }
  static std::uint8_t* date(std::uint8_t* o, char tag, std::int32_t nStored) {
    // The text goes in place; a year without four digits leaves nothing.
    if (!quelmarksql::writeDateText(nStored, reinterpret_cast<char*>(o + 9))) return nullptr;
    *o = static_cast<std::uint8_t>(tag);
    put64(o + 1, 10);
    return o + 19;
  }
};

// Writes a row into a scratch buffer (the plan's), grown ahead of the bytes
// without being cleared, and appends it to the block in one copy when done
// (or when the general code is to append to the block itself), unless the
// row is taken from the scratch buffer where it is (view).
template <bool bLittle>
class BlockWriter {
 public:
  using Out = RowOut<bLittle>;
  BlockWriter(std::vector<std::uint8_t>& aby, HwRecordPlan::Scratch& s, std::size_t nAhead) : m_aby(aby), m_s(s) {
    ensure(nAhead);
  }
  void ensure(std::size_t n) {
    if (m_s.cap - m_at < n) [[unlikely]]
      grow(m_at + n);
  }
  // The write position, for the writes of RowOut, and the position they
  // returned.
  std::uint8_t* at() const { return m_s.p.get() + m_at; }
  void seek(const std::uint8_t* o) { m_at = static_cast<std::size_t>(o - m_s.p.get()); }
  void put(std::uint8_t b) { m_s.p[m_at++] = b; }
  void chunk(char tag, const void* p, std::size_t n) { seek(Out::chunk(at(), tag, p, n)); }
  void int32(std::int32_t x) { seek(Out::int32(at(), x)); }
  void float64(std::uint64_t uBits) { seek(Out::float64(at(), uBits)); }
  void bigInt(std::int64_t x) { seek(Out::bigInt(at(), x)); }
  void decimal(char tag, std::int64_t x, unsigned uScale) { seek(Out::decimal(at(), tag, x, uScale)); }
  bool date(char tag, std::int32_t nStored) {
    std::uint8_t* o = Out::date(at(), tag, nStored);
    if (o == nullptr) return false;
    seek(o);
    return true;
  }
  // Hands the block over for appending (the general code); resume goes on
  // after what was appended.
  std::vector<std::uint8_t>& settle() {
    flush();
    m_bSettled = true;
    return m_aby;
  }
  void resume(std::size_t nAhead) { ensure(nAhead); }
  void finish() { flush(); }
  // Whether part of the row went to the block already; else the whole row
  // lies in the scratch buffer (view).
  bool settled() const { return m_bSettled; }
  std::span<const std::uint8_t> view() const { return {m_s.p.get(), m_at}; }

 private:
  void grow(std::size_t n) {
    const std::size_t cap = std::max(n, m_s.cap * 2);
    std::unique_ptr<std::uint8_t[]> p(new std::uint8_t[cap]);
    if (m_at != 0) std::memcpy(p.get(), m_s.p.get(), m_at);
    m_s.p = std::move(p);
    m_s.cap = cap;
  }
  void flush() {
    m_aby.insert(m_aby.end(), m_s.p.get(), m_s.p.get() + m_at);
    m_at = 0;
  }
  std::vector<std::uint8_t>& m_aby;
  HwRecordPlan::Scratch& m_s;
  std::size_t m_at = 0;
  bool m_bSettled = false;
};

// How the writer handles a value of one cooked type, whatever its field form.
enum class Write : std::uint8_t { General, Text, Bytes, Float, Int32, Int16, Int8, BigInt, Decimal, Date };

Write writeOf(std::uint16_t c) {
  if (quelmarksql::isCharacterFormType(c)) return Write::Text;
  if (quelmarksql::isByteFormType(c)) return Write::Bytes;
  switch (c) {
    case quelmarksql::T_FLOAT:
      return Write::Float;
    case quelmarksql::T_INTEGER:
      return Write::Int32;
    case quelmarksql::T_SMALLINT:
      return Write::Int16;
    case quelmarksql::T_BYTEINT:
      return Write::Int8;
    case quelmarksql::T_BIGINT:
      return Write::BigInt;
    case quelmarksql::T_DECIMAL:
      return Write::Decimal;
    case quelmarksql::T_DATE_INTEGER:
      return Write::Date;
    default:
      return Write::General;
  }
}

// The text of a DECIMAL at most this scale is written in place.
constexpr unsigned kDecimalScaleInPlace = 18;
// The room writeSmallDecimalText asks for at that scale.
constexpr std::size_t kDecimalRoom = 42 + kDecimalScaleInPlace;

}  // namespace

// One column's step: its field form and the write, decided once per result
// for the usual widths, so that a row takes one dispatch per column.
struct HwRecordPlan::Step {
  enum class Op : std::uint8_t {
    // Fixed fields (all ahead of TextVar): of their type's width, then of the column's width.
    Int32, Int16, Int8, BigInt, Float, Decimal, Date,
    TextFixed, BytesFixed,
    TextVar, BytesVar,      // a 2-byte length, then the bytes
    Other,                  // the form and the write chosen per value; the general code where neither fits
  };
  Op op = Op::Other;
  char tag = 'S';  // the text tag of the value
  FieldForm form = FieldForm::Unsupported;
  Write write = Write::General;
  std::uint8_t uIndMask = 0;  // the null-indicator bit; 0 without indicators
  std::uint32_t uIndByte = 0;
  std::uint16_t uScale = 0;
  // What the step was made from; the byte count is a fixed field's width.
  std::uint16_t uCookedDataType = 0;
  std::uint64_t uByteCount = 0;
};

HwRecordPlan::HwRecordPlan() = default;
HwRecordPlan::~HwRecordPlan() = default;
HwRecordPlan::HwRecordPlan(HwRecordPlan&&) noexcept = default;
HwRecordPlan& HwRecordPlan::operator=(HwRecordPlan&&) noexcept = default;

HwRecordPlan::HwRecordPlan(std::span<const ColumnMetadata> aColumns, const HwRecordSettings& s) {
  using Op = Step::Op;
  m_bMade = true;
  m_uColumnsVersion = s.uColumnsVersion;
  m_aSteps.resize(aColumns.size());
  m_bConsolePartition = s.bConsolePartition;
  m_bTypedValues = s.bTypedValues;
  m_nIndicatorBytes = s.bConsolePartition ? 0 : aColumns.empty() ? 1 : (aColumns.size() - 1) / 8 + 1;
  m_nAhead = 1;
  for (std::size_t i = 0; i < aColumns.size(); ++i) {
    const ColumnMetadata& md = aColumns[i];
    Step& st = m_aSteps[i];
    const std::uint16_t c = md.M_uCookedDataType;
    st.uCookedDataType = c;
    st.uByteCount = md.M_uByteCount;
    st.form = quelmarksql::recordFieldForm(c);
    st.write = writeOf(c);
    st.tag = s.bTypedValues ? textTag(c) : 'S';
    st.uScale = md.M_uScale;
    if (!s.bConsolePartition) {
      st.uIndByte = static_cast<std::uint32_t>(i / 8);
      st.uIndMask = static_cast<std::uint8_t>(0x80u >> (i % 8));
    }
    const std::uint64_t w = md.M_uByteCount;
    const bool bFixed = st.form == FieldForm::Fixed;
    switch (st.write) {
      case Write::Int32:
        if (bFixed && w == 4) st.op = Op::Int32;
        break;
      case Write::Int16:
        if (bFixed && w == 2) st.op = Op::Int16;
        break;
      case Write::Int8:
        if (bFixed && w == 1) st.op = Op::Int8;
        break;
      case Write::BigInt:
        if (bFixed && w == 8) st.op = Op::BigInt;
        break;
      case Write::Float:
        if (bFixed && w == 8) st.op = Op::Float;
        break;
      case Write::Decimal:
        if (bFixed && (w == 1 || w == 2 || w == 4 || w == 8) && md.M_uScale <= kDecimalScaleInPlace)
          st.op = Op::Decimal;
        break;
      case Write::Date:
        if (bFixed && w == 4) st.op = Op::Date;
        break;
      case Write::Text:
        if (st.form == FieldForm::Length2) st.op = Op::TextVar;
        else if (bFixed) st.op = Op::TextFixed;
        break;
      case Write::Bytes:
        if (st.form == FieldForm::Length2) st.op = Op::BytesVar;
        else if (bFixed) st.op = Op::BytesFixed;
        break;
      case Write::General:
        break;
    }
    // Beyond the field's own bytes, a value takes a tag and a length, or
    // a number's text.
    m_nAhead += st.op == Op::Decimal || st.op == Op::BigInt ? 9 + kDecimalRoom : 9 + 10;
  }
}

bool HwRecordPlan::fits(std::span<const ColumnMetadata> aColumns, const HwRecordSettings& s) const {
  if (!m_bMade || aColumns.size() != m_aSteps.size() || s.bConsolePartition != m_bConsolePartition ||
      s.bTypedValues != m_bTypedValues)
    return false;
  if (s.uColumnsVersion != 0 && s.uColumnsVersion == m_uColumnsVersion) return true;
  // Otherwise checked for every row: no early way out, so nothing to mispredict.
  bool bSame = true;
  for (std::size_t i = 0; i < aColumns.size(); ++i) {
    const Step& st = m_aSteps[i];
    const ColumnMetadata& md = aColumns[i];
    bSame &= (md.M_uCookedDataType == st.uCookedDataType) & (md.M_uByteCount == st.uByteCount) &
             (md.M_uScale == st.uScale);
  }
  return bSame;
}

namespace {

quelmarksql::RecordDecodeSettings decodeSettings(const HwRecordSettings& s, bool bConsole) {
  quelmarksql::RecordDecodeSettings d;
  d.con = s.con;
  d.bConsolePartition = bConsole;
  d.bDebugLog = s.bDecoderDebugLog;
  return d;
}

// The host value the row cursor's Next makes of a typed value.
HostValue hostValueOf(quelmarksql::QuelmarkValue&& v, bool bTypedValues) {
  if (bTypedValues) return HostValue(std::move(v));
  return hostValueFromColumn(dbiValueFromQuelmark(v, false));
}

// The general code for one present field (its bytes from its length prefix
// on): decoded alone, then written by serializeRow (without its "Z").
void appendFieldGeneral(std::vector<std::uint8_t>& aby, ByteView field, const ColumnMetadata& md,
                        const HwRecordSettings& s, qm::Error& err) {
  std::vector<quelmarksql::QuelmarkValue> values;
  quelmarksql::RecordDecodeSettings d = decodeSettings(s, true);
  d.bDebugLog = false;
  err = quelmarksql::decodeRecord(d, field, std::span<const ColumnMetadata>(&md, 1), values);
  if (err || values.size() != 1) return;
  const HostValue hv = hostValueOf(std::move(values[0]), s.bTypedValues);
  serializeRow(0, aby, std::span<const HostValue>(&hv, 1), s.bLittleEndian);
  aby.pop_back();  // its "Z"
}

}  // namespace

qm::Error appendHwRecordGeneral(std::vector<std::uint8_t>& paby, ByteView record,
                                std::span<const ColumnMetadata> aColumns, const HwRecordSettings& s) {
  std::vector<quelmarksql::QuelmarkValue> values;
  if (qm::Error err = quelmarksql::decodeRecord(decodeSettings(s, s.bConsolePartition), record, aColumns, values))
    return err;
  std::vector<HostValue> host;
  host.reserve(values.size());
  for (auto& v : values) host.push_back(hostValueOf(std::move(v), s.bTypedValues));
  serializeRow(s.uLog, paby, host, s.bLittleEndian);
  return {};
}

template <bool bLittle>
qm::Error HwRecordPlan::append(std::vector<std::uint8_t>& paby, std::span<const std::uint8_t>* pRow,
                               ByteView record, std::span<const ColumnMetadata> aColumns,
                               const HwRecordSettings& s) {
  using Op = Step::Op;
  static constexpr std::uint8_t kNoIndicators[1] = {0};
  const std::size_t nStart = paby.size();
  const std::uint8_t* p = record.data();
  const std::uint8_t* const pEnd = p + record.size();
  // Anything the record does not hold as announced goes to the general
  // road, which names the fault exactly as the cursor does.
  auto general = [&]() -> qm::Error {
    paby.resize(nStart);
    qm::Error err = appendHwRecordGeneral(paby, record, aColumns, s);
    if (pRow != nullptr && !err) *pRow = std::span<const std::uint8_t>(paby).subspan(nStart);
    return err;
  };
  const std::uint8_t* ind = kNoIndicators;
  if (m_nIndicatorBytes != 0) {
    if (record.size() < m_nIndicatorBytes) return general();
    ind = p;
    p += m_nIndicatorBytes;
  }
  BlockWriter<bLittle> w(paby, m_scratch, record.size() + m_nAhead);
  using Out = RowOut<bLittle>;
  std::uint8_t* o = w.at();  // the write position; handed back to w around its own calls
  const Step* const aSteps = m_aSteps.data();
  const std::size_t nColumns = m_aSteps.size();
  for (std::size_t i = 0; i < nColumns; ++i) {
    const Step& st = aSteps[i];
    const bool bPresent = (ind[st.uIndByte] & st.uIndMask) == 0;
    const auto left = static_cast<std::size_t>(pEnd - p);
    if (st.op < Op::TextVar) {
      // A fixed field: its bounds, a null and the step past it are alike for every op.
      const std::size_t n = st.uByteCount;
      if (left < n) return general();
      const std::uint8_t* const v = p;
      p += n;
      if (!bPresent) {
        *o++ = 'N';
        continue;
      }
      switch (st.op) {
        case Op::Int32:
          o = Out::int32(o, static_cast<std::int32_t>(readSignedBE(v, 4)));
          continue;
        case Op::Int16:
          o = Out::int32(o, static_cast<std::int32_t>(readSignedBE(v, 2)));
          continue;
        case Op::Int8:
          o = Out::int32(o, static_cast<std::int32_t>(readSignedBE(v, 1)));
          continue;
        case Op::Float:
          o = Out::float64(o, static_cast<std::uint64_t>(readSignedBE(v, 8)));
          continue;
        case Op::BigInt:
          o = Out::bigInt(o, readSignedBE(v, 8));
          continue;
        case Op::Decimal:
          o = Out::decimal(o, st.tag, readSignedBE(v, n), st.uScale);
          continue;
        case Op::Date: {
          if (std::uint8_t* const d = Out::date(o, st.tag, static_cast<std::int32_t>(readSignedBE(v, 4)))) {
            o = d;
            continue;
          }
          // A year without four digits: this column alone through the general code.
          qm::Error err;
          w.seek(o);
          appendFieldGeneral(w.settle(), ByteView(v, n), aColumns[i], s, err);
          if (err) return general();
          w.resume(static_cast<std::size_t>(pEnd - p) + m_nAhead);
          o = w.at();
          continue;
        }
        case Op::TextFixed:
          o = Out::chunk(o, st.tag, v, n);
          continue;
        case Op::BytesFixed:
          o = Out::chunk(o, 'B', v, n);
          continue;
        case Op::TextVar:
        case Op::BytesVar:
        case Op::Other:
          break;
      }
    }
    if (st.op != Op::Other) {
      // A 2-byte length, then the bytes.
      if (left < 2) return general();
      const std::size_t n = quelmarksql::getUint16BE(ByteView(p, 2), 0);
      if (left - 2 < n) return general();
      if (bPresent) o = Out::chunk(o, st.op == Op::TextVar ? st.tag : 'B', p + 2, n);
      else *o++ = 'N';
      p += 2 + n;
      continue;
    }
    w.seek(o);
    if (!appendOther(w, p, pEnd, bPresent, st, aColumns[i], s)) return general();
    w.resume(static_cast<std::size_t>(pEnd - p) + m_nAhead);
    o = w.at();
  }
  *o++ = 'Z';
  w.seek(o);
  if (pRow != nullptr && !w.settled()) {
    *pRow = w.view();
    return {};
  }
  w.finish();
  if (pRow != nullptr) *pRow = std::span<const std::uint8_t>(paby).subspan(nStart);
  return {};
}

// A column of an unusual width or type: its field form, then the write of
// its type, and the general code for the value where no cheap form fits.
template <class Writer>
bool HwRecordPlan::appendOther(Writer& w, const std::uint8_t*& p, const std::uint8_t* pEnd, bool bPresent,
                                    const Step& st, const ColumnMetadata& md, const HwRecordSettings& s) const {
  const std::uint8_t* const pField = p;  // the field with its length prefix
  std::uint64_t n = 0;
  switch (st.form) {
    case FieldForm::Fixed:
      n = md.M_uByteCount;
      break;
    case FieldForm::Length2:
      if (pEnd - p < 2) return false;
      n = quelmarksql::getUint16BE(ByteView(p, 2), 0);
      p += 2;
      break;
    case FieldForm::Length8:
      if (pEnd - p < 8) return false;
      n = bPresent ? static_cast<std::uint64_t>(readSignedBE(p, 8)) : 0;
      p += 8;
      break;
    case FieldForm::Length1:
      if (pEnd - p < 1) return false;
      n = p[0];
      p += 1;
      break;
    case FieldForm::Unsupported:
      return false;
  }
  if (static_cast<std::uint64_t>(pEnd - p) < n) return false;
  const std::uint8_t* const v = p;
  p += n;
  w.ensure(n + 32);
  if (!bPresent) {
    w.put('N');
    return true;
  }
  switch (st.write) {
    case Write::Text:
      w.chunk(st.tag, v, n);
      return true;
    case Write::Bytes:
      w.chunk('B', v, n);
      return true;
    case Write::Float:
      if (n != 8) break;
      w.float64(static_cast<std::uint64_t>(readSignedBE(v, 8)));
      return true;
    case Write::Int32:
    case Write::Int16:
    case Write::Int8: {
      if (n == 0 || n > 8) break;
      const std::int64_t x = readSignedBE(v, n);
      w.int32(st.write == Write::Int32   ? static_cast<std::int32_t>(x)
              : st.write == Write::Int16 ? static_cast<std::int16_t>(x)
                                         : static_cast<std::int8_t>(x));
      return true;
    }
    case Write::BigInt:
      if (n == 0 || n > 8) break;
      w.ensure(9 + kDecimalRoom);
      w.bigInt(readSignedBE(v, n));
      return true;
    case Write::Decimal:
      if (n == 0 || n > 8) break;
      w.ensure(9 + 42 + st.uScale);
      w.decimal(st.tag, readSignedBE(v, n), st.uScale);
      return true;
    case Write::Date:
      if (n != 4 || !w.date(st.tag, static_cast<std::int32_t>(readSignedBE(v, 4)))) break;
      return true;
    case Write::General:
      break;
  }
  // No cheap form: this column alone through the general code.
  qm::Error err;
  appendFieldGeneral(w.settle(), ByteView(pField, static_cast<std::size_t>(p - pField)), md, s, err);
  return !err;
}

inline void HwRecordPlan::prepare(std::span<const ColumnMetadata> aColumns, const HwRecordSettings& s) {
  // The usual case, a row of the result the plan was made for, in a few
  // comparisons.
  if (m_bMade && s.uColumnsVersion != 0 && s.uColumnsVersion == m_uColumnsVersion &&
      aColumns.size() == m_aSteps.size() && s.bConsolePartition == m_bConsolePartition &&
      s.bTypedValues == m_bTypedValues) [[likely]]
    return;
  if (!fits(aColumns, s)) {
    *this = HwRecordPlan(aColumns, s);
  } else if (m_uColumnsVersion != s.uColumnsVersion) {
    m_uColumnsVersion = s.uColumnsVersion;  // the same columns under a new version
  }
}

qm::Error HwRecordPlan::append(std::vector<std::uint8_t>& paby, ByteView record,
                               std::span<const ColumnMetadata> aColumns, const HwRecordSettings& s) {
  if (s.bDecoderDebugLog || (s.uLog & 2) != 0) return appendHwRecordGeneral(paby, record, aColumns, s);
  prepare(aColumns, s);
  return s.bLittleEndian ? append<true>(paby, nullptr, record, aColumns, s)
                         : append<false>(paby, nullptr, record, aColumns, s);
}

qm::Error HwRecordPlan::write(std::vector<std::uint8_t>& paby, std::span<const std::uint8_t>& row, ByteView record,
                              std::span<const ColumnMetadata> aColumns, const HwRecordSettings& s) {
  row = {};
  if (s.bDecoderDebugLog || (s.uLog & 2) != 0) {
    const std::size_t nStart = paby.size();
    qm::Error err = appendHwRecordGeneral(paby, record, aColumns, s);
    if (!err) row = std::span<const std::uint8_t>(paby).subspan(nStart);
    return err;
  }
  prepare(aColumns, s);
  return s.bLittleEndian ? append<true>(paby, &row, record, aColumns, s)
                         : append<false>(paby, &row, record, aColumns, s);
}

qm::Error appendHwRecord(std::vector<std::uint8_t>& paby, ByteView record, std::span<const ColumnMetadata> aColumns,
                         const HwRecordSettings& s) {
  HwRecordPlan plan;
  return plan.append(paby, record, aColumns, s);
}

// ---- host values and the values of the database-interface layer ----

namespace {

// A host kind the driver refuses, passed on so that its refusal names it.
class RefusedKind : public qm::dbi::ValueObject {
 public:
  explicit RefusedKind(std::string s) : m_s(std::move(s)) {}
  std::string TypeName() const override { return m_s; }
  std::string String() const override { return m_s; }

 private:
  std::string m_s;
};

}  // namespace

qm::dbi::Value dbiValueFromHost(const HostValue& hv) {
  return std::visit(
      [](const auto& x) -> qm::dbi::Value {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, HostNull>) {
          return qm::dbi::Value();
        } else if constexpr (std::is_same_v<T, std::int8_t> || std::is_same_v<T, std::int16_t> ||
                             std::is_same_v<T, std::int32_t> || std::is_same_v<T, std::int64_t> ||
                             std::is_same_v<T, double> || std::is_same_v<T, std::string>) {
          return qm::dbi::Value(x);
        } else if constexpr (std::is_same_v<T, ByteSeq>) {
          return qm::dbi::Value(x ? qm::dbi::Bytes(*x) : qm::dbi::Bytes());
        } else if constexpr (std::is_same_v<T, HostRawBytes>) {
          return qm::dbi::Value(qm::dbi::RawBytes{x.bytes ? qm::dbi::Bytes(*x.bytes) : qm::dbi::Bytes()});
        } else if constexpr (std::is_same_v<T, HostNullString>) {
          return qm::dbi::Value(qm::dbi::Nullable<std::string>{x.s, x.valid});
        } else if constexpr (std::is_same_v<T, HostNullInt64>) {
          return qm::dbi::Value(qm::dbi::Nullable<std::int64_t>{x.n, x.valid});
        } else if constexpr (std::is_same_v<T, HostNullFloat64>) {
          return qm::dbi::Value(qm::dbi::Nullable<double>{x.d, x.valid});
        } else if constexpr (std::is_same_v<T, QuelmarkValue>) {
          return qm::dbi::Value(qm::dbi::ObjectRef(std::make_shared<QuelmarkValueObject>(x)));
        } else if constexpr (std::is_same_v<T, HostBatch>) {
          auto b = std::make_shared<qm::dbi::Batch>();
          if (x.rows) {
            for (const auto& r : *x.rows) {
              std::vector<qm::dbi::Value> row;
              for (const auto& v : r) row.push_back(dbiValueFromHost(v));
              b->push_back(std::move(row));
            }
          }
          return qm::dbi::Value(std::move(b));
        } else if constexpr (std::is_same_v<T, HostOther>) {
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

qm::dbi::Value dbiValueFromHost(HostValue&& hv) {
  if (auto* s = hv.get<std::string>()) return qm::dbi::Value(std::move(*s));
  auto* pb = hv.get<HostBatch>();
  if (pb == nullptr || !pb->rows || pb->rows.use_count() != 1) return dbiValueFromHost(static_cast<const HostValue&>(hv));
  auto b = std::make_shared<qm::dbi::Batch>();
  b->reserve(pb->rows->size());
  for (auto& r : *pb->rows) {
    std::vector<qm::dbi::Value> row;
    row.reserve(r.size());
    for (auto& v : r) row.push_back(dbiValueFromHost(std::move(v)));
    std::vector<HostValue>().swap(r);
    b->push_back(std::move(row));
  }
  pb->rows.reset();
  return qm::dbi::Value(std::move(b));
}

HostValue hostValueFromColumn(const qm::dbi::Value& v) {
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
          if (auto q = std::dynamic_pointer_cast<const QuelmarkValueObject>(x)) return HostValue(q->value());
          return HostValue::Other(x ? x->TypeName() : std::string("object"));
        } else {
          return HostValue::Other(v.TypeName());
        }
      },
      v.storage());
}


}  // namespace quelmarksql
