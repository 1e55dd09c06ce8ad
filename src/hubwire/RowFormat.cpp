/*
 * Turns result rows into a tagged byte stream: each value is a letter followed by a fixed-size
 * number or by an eight-byte length and its bytes, 'N' stands for null, and 'Z' ends the row. A
 * record can take two roads. The general one decodes it into values and serializes those; the
 * fused one writes straight from the record's bytes. The fused road hands a single column to the
 * general code when it has no short form for it, and the whole record when something does not fit,
 * so both roads must produce the same bytes for the same field. Column metadata uses the same
 * tags, in big-endian form.
 */
#include "hubwire/RowFormat.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <string_view>

#include "hubwire/DriverRows.h"
#include "platform/Format.h"
#include "quelmarksql/Log.h"
#include "quelmarksql/QuelmarkRows.h"
#include "quelmarksql/QuelmarkValue.h"
#include "quelmarksql/RecordDecoder.h"

namespace hubwire {

using quelmarksql::HostValue;

namespace {

// n must be at most 8, the size of b. For u = 0x1234 and n = 2 the big-endian shifts are 8 and 0,
// giving 12 34; the little-endian ones are 0 and 8, giving 34 12.
void putUint(std::vector<std::uint8_t>& aby, std::uint64_t u, int n, bool bLittle) {
  std::uint8_t b[8];
  for (int i = 0; i < n; ++i) {
    const int shift = bLittle ? 8 * i : 8 * (n - 1 - i);
    b[i] = static_cast<std::uint8_t>(u >> shift);
  }
  aby.insert(aby.end(), b, b + n);
}

// The length takes eight bytes whatever the size of the text, so an empty text is the tag and
// eight zero bytes.
void putChunk(std::vector<std::uint8_t>& aby, char tag, std::string_view s, bool bLittle) {
  aby.push_back(static_cast<std::uint8_t>(tag));
  putUint(aby, s.size(), 8, bLittle);
  aby.insert(aby.end(), s.begin(), s.end());
}

// Types whose text form (QuelmarkValue::String) is their stored bytes as they are.
bool isTextAsStored(std::uint16_t uType) {
  // A type listed here bypasses AsHwType in serializeRow, so it may be added only if its stored
  // bytes are already the text to send.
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

// The unsigned cast keeps the two's complement bits: -2 goes out big-endian as 'I' FF FF FF FE.
void putInt32(std::vector<std::uint8_t>& aby, std::int32_t n, bool bLittle) {
  aby.push_back('I');
  putUint(aby, static_cast<std::uint32_t>(n), 4, bLittle);
}

// These tags are the upper-case forms of the letters typeCode gives for typed columns, so the two
// have to stay in step. Code 0, which serializeRow uses for a value without a cooked type, falls
// to 'S'.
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

// The length is little-endian here: -15 becomes 'L', the bytes 03 00 00 00 00 00 00 00, then the
// text "-15".
void serializeLongAsStr(std::vector<std::uint8_t>& paby, std::int64_t n) {
  putChunk(paby, 'L', std::to_string(n), true);
}

// 'L' has two layouts: eight raw bytes in big-endian streams, a length and decimal text in
// little-endian ones. A reader must know the stream's byte order before it can step over the
// value.
void serializeLong(std::vector<std::uint8_t>& paby, std::int64_t n, bool bLittleEndian) {
  if (bLittleEndian) {
    serializeLongAsStr(paby, n);
    return;
  }
  paby.push_back('L');
  putUint(paby, static_cast<std::uint64_t>(n), 8, false);
}

// Appends to paby without clearing it. Each column first becomes an HwValue, then the visit below
// writes it by kind. A row without columns is just 'Z'.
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
      // An absent value must not take this shortcut, or it would go out as a text chunk.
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
      // The 'N' keeps later values in their columns; the kind is reported in the debug log alone,
      // not as an error.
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
            // Copies the bit pattern, so the double goes out exactly, NaN and negative zero
            // included.
            std::memcpy(&u, &x, 8);
            paby.push_back('D');
            putUint(paby, u, 8, bLittleEndian);
          } else if constexpr (std::is_same_v<T, std::int64_t>) {
            serializeLong(paby, x, bLittleEndian);
          } else if constexpr (std::is_same_v<T, std::string>) {
            // The cooked type decides the tag: the text of a typed value with code 484 goes out as
            // 'M', a plain host string as 'S'.
            putChunk(paby, textTag(uType), x, bLittleEndian);
          } else {
            // Takes the kinds not named above, the narrower integers, and widens them with their
            // sign: an int8 of -5 is sent as FF FF FF FB in big-endian order.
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

// Writes a row into the calling thread's scratch buffer, grown ahead of the
// bytes without being cleared, and appends it to the block in one copy when
// done (or when the general code is to append to the block itself). Numbers
// go out big-endian unless bLittle.
template <bool bLittle>
class BlockWriter {
 public:
  // The scratch buffer is shared by all writers of the same byte order on a thread, so two of them
  // must not be in use at once. A writer starts at offset 0, so bytes left by an abandoned one are
  // simply overwritten.
  BlockWriter(std::vector<std::uint8_t>& aby, std::size_t nAhead) : m_aby(aby), m_s(scratch()) { ensure(nAhead); }
  // The put and chunk calls do not check for room, so this has to run first with enough bytes for
  // them. Since m_at stays within cap, the subtraction cannot wrap.
  void ensure(std::size_t n) {
    if (m_s.cap - m_at < n) [[unlikely]]
      grow(m_at + n);
  }
  void put(std::uint8_t b) { m_s.p[m_at++] = b; }
  void put32(std::uint32_t u) {
    // Swap and copy together assume a little-endian machine: 1 is swapped to 0x01000000 and lands
    // in memory as 00 00 00 01.
    if constexpr (!bLittle) u = __builtin_bswap32(u);
    std::memcpy(m_s.p.get() + m_at, &u, 4);
    m_at += 4;
  }
  void put64(std::uint64_t u) {
    if constexpr (!bLittle) u = __builtin_bswap64(u);
    std::memcpy(m_s.p.get() + m_at, &u, 8);
    m_at += 8;
  }
  // Needs room for 9 + n bytes: the tag, the length and the data.
  void chunk(char tag, const void* p, std::size_t n) {
    put(static_cast<std::uint8_t>(tag));
    put64(n);
    if (n != 0) std::memcpy(m_s.p.get() + m_at, p, n);
    m_at += n;
  }
  // Hands the block over for appending (the general code); resume goes on
  // after what was appended.
  std::vector<std::uint8_t>& settle() {
    // Flushing first keeps the columns in order: the fields written so far reach the block before
    // whatever the caller appends to it.
    flush();
    return m_aby;
  }
  void resume(std::size_t nAhead) { ensure(nAhead); }
  void finish() { flush(); }

 private:
  struct Scratch {
    std::unique_ptr<std::uint8_t[]> p;
    std::size_t cap = 0;
  };
  static Scratch& scratch() {
    // Lives as long as the thread, so once it is big enough, later rows need no allocation.
    thread_local Scratch s;
    return s;
  }
  void grow(std::size_t n) {
    // At least doubles, so repeated small requests stay cheap: with a capacity of 100, a need of
    // 130 gives 200 and a need of 500 gives 500. Only the m_at bytes already written are carried
    // over; the rest stays uninitialized.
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
  Scratch& m_s;
  std::size_t m_at = 0;
};

using quelmarksql::readSignedBE;

// How the fused writer handles a column of one cooked type.
enum class Write : std::uint8_t { General, Text, Bytes, Float, Int32, Int16, Int8, BigInt, Decimal, Date };
// form says how the field's length is found in the record, write how its value goes out. With the
// defaults, the fused writer gives the whole record to the general road.
struct ColumnPlan {
  quelmarksql::FieldForm form = quelmarksql::FieldForm::Unsupported;
  Write write = Write::General;
  char tag = 'S';  // the text tag of a typed value
};

// A type that matches none of these tests keeps Write::General: if its form is supported, its
// fields are located here but converted by the general code.
ColumnPlan makePlan(std::uint16_t c) {
  ColumnPlan p;
  p.form = quelmarksql::recordFieldForm(c);
  p.tag = textTag(c);
  if (quelmarksql::isCharacterFormType(c)) p.write = Write::Text;
  else if (quelmarksql::isByteFormType(c)) p.write = Write::Bytes;
  else if (c == quelmarksql::T_FLOAT) p.write = Write::Float;
  else if (c == quelmarksql::T_INTEGER) p.write = Write::Int32;
  else if (c == quelmarksql::T_SMALLINT) p.write = Write::Int16;
  else if (c == quelmarksql::T_BYTEINT) p.write = Write::Int8;
  else if (c == quelmarksql::T_BIGINT) p.write = Write::BigInt;
  else if (c == quelmarksql::T_DECIMAL) p.write = Write::Decimal;
  else if (c == quelmarksql::T_DATE_INTEGER) p.write = Write::Date;
  return p;
}

// The plans of the cooked types 400, 404, ... 1420 (every type there is),
// made once; other codes are planned on each use.
constexpr std::uint16_t kPlanFirst = 400;
constexpr std::size_t kPlanCount = 256;
struct PlanTable {
  ColumnPlan a[kPlanCount];
  PlanTable() {
    for (std::size_t i = 0; i < kPlanCount; ++i) a[i] = makePlan(static_cast<std::uint16_t>(kPlanFirst + 4 * i));
  }
};

inline ColumnPlan planOf(const PlanTable& t, std::uint16_t c) {
  // For 484, k is 84 and the plan is entry 21. A code below 400 wraps to a large k, which the
  // first test below rejects; 486 gives k = 86, not a multiple of 4, and is planned afresh.
  const unsigned k = static_cast<unsigned>(c - kPlanFirst);
  if (c >= kPlanFirst && (k & 3) == 0 && k / 4 < kPlanCount) return t.a[k / 4];
  return makePlan(c);
}

// bConsole is passed apart from s because appendFieldGeneral needs it true whatever the partition
// of the request.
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
  return fromDbiValue(quelmarksql::dbiValueFromQuelmark(v, false));
}

// The general code for one present field (its bytes from its length prefix
// on): decoded alone, then written by serializeRow (without its "Z").
void appendFieldGeneral(std::vector<std::uint8_t>& aby, ByteView field, const ColumnMetadata& md,
                        const HwRecordSettings& s, qm::Error& err) {
  std::vector<quelmarksql::QuelmarkValue> values;
  // In the console layout no null indicator bytes come before the fields, so the bytes of one
  // field form a complete one-column record.
  quelmarksql::RecordDecodeSettings d = decodeSettings(s, true);
  d.bDebugLog = false;
  err = quelmarksql::decodeRecord(d, field, std::span<const ColumnMetadata>(&md, 1), values);
  if (err || values.size() != 1) return;
  const HostValue hv = hostValueOf(std::move(values[0]), s.bTypedValues);
  serializeRow(0, aby, std::span<const HostValue>(&hv, 1), s.bLittleEndian);
  // serializeRow ends with 'Z' even for one column; left in place it would end the row in the
  // middle.
  aby.pop_back();  // its "Z"
}

}  // namespace

// The whole record is decoded before anything is written, so a decoding error leaves paby as it
// was.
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

namespace {

// Walks the columns once, with p moving through the record: find the field's length, check it
// against what is left, then write the value. Inside the write switch, continue means the column
// is done and break sends it to the general code below.
template <bool bLittle, bool bTyped>
qm::Error appendHwRecordAs(std::vector<std::uint8_t>& paby, ByteView record, std::span<const ColumnMetadata> aColumns,
                           const HwRecordSettings& s) {
  const std::size_t nStart = paby.size();
  const std::size_t nColumns = aColumns.size();
  const std::uint8_t* const pBegin = record.data();
  const std::uint8_t* const pEnd = pBegin + record.size();
  const std::uint8_t* ind = nullptr;
  const std::uint8_t* p = pBegin;
  // Anything the record does not hold as announced goes to the general
  // road, which names the fault exactly as the cursor does.
  auto general = [&]() -> qm::Error {
    // Earlier columns may already have been flushed into the block, so the partial row is cut off
    // before the record is written again from its start.
    paby.resize(nStart);
    return appendHwRecordGeneral(paby, record, aColumns, s);
  };
  if (!s.bConsolePartition) {
    // One indicator bit per column, rounded up to whole bytes: 8 columns take 1 byte, 9 take 2.
    // Zero columns still take one byte and are handled apart because nColumns - 1 would wrap.
    const std::size_t nInd = nColumns == 0 ? 1 : (nColumns - 1) / 8 + 1;
    if (record.size() < nInd) return general();
    ind = p;
    p += nInd;
  }
  // Each value takes at most its field's bytes and 32 more (a DECIMAL's
  // text beyond that asks for its own room).
  static const PlanTable plans;
  // The extra byte is for the closing 'Z'.
  BlockWriter<bLittle> w(paby, record.size() + nColumns * 32 + 1);
  for (std::size_t i = 0; i < nColumns; ++i) {
    const ColumnMetadata& md = aColumns[i];
    const ColumnPlan plan = planOf(plans, md.M_uCookedDataType);
    // A set bit means null, counted from the top bit of each byte: column index 9 is bit 0x40 of
    // the second byte. Without indicators every field counts as present.
    const bool bPresent = ind == nullptr || (ind[i / 8] & (0x80u >> (i % 8))) == 0;
    const std::uint8_t* const pField = p;  // the field with its length prefix
    std::uint64_t n = 0;
    switch (plan.form) {
      case quelmarksql::FieldForm::Fixed:
        // The length comes from the metadata here, and a null field still takes up its bytes, so p
        // moves over them before the null is written.
        n = md.M_uByteCount;
        break;
      case quelmarksql::FieldForm::Length2:
        if (pEnd - p < 2) return general();
        n = std::uint64_t{p[0]} << 8 | p[1];
        p += 2;
        break;
      case quelmarksql::FieldForm::Length8:
        if (pEnd - p < 8) return general();
        // For a null field the length is not used and only its eight bytes are skipped. A negative
        // length becomes a huge unsigned number and fails the check after the switch.
        n = bPresent ? static_cast<std::uint64_t>(readSignedBE(p, 8)) : 0;
        p += 8;
        break;
      case quelmarksql::FieldForm::Length1:
        if (pEnd - p < 1) return general();
        n = p[0];
        p += 1;
        break;
      case quelmarksql::FieldForm::Unsupported:
        return general();
    }
    // Comparing with the bytes left, rather than computing p + n, avoids an overflow for huge
    // lengths. From here on, v has n readable bytes.
    if (static_cast<std::uint64_t>(pEnd - p) < n) return general();
    const std::uint8_t* const v = p;
    p += n;
    w.ensure(n + 32);
    if (!bPresent) {
      w.put('N');
      continue;
    }
    const char cText = bTyped ? plan.tag : 'S';
    switch (plan.write) {
      case Write::Text:
        w.chunk(cText, v, n);
        continue;
      case Write::Bytes:
        w.chunk('B', v, n);
        continue;
      case Write::Float:
        if (n != 8) break;
        w.put('D');
        w.put64(static_cast<std::uint64_t>(readSignedBE(v, 8)));
        continue;
      case Write::Int32:
      case Write::Int16:
      case Write::Int8: {
        // An empty field or one of more than eight bytes does not fit a 64-bit integer read, so it
        // goes to the general code.
        if (n == 0 || n > 8) break;
        const std::int64_t x = readSignedBE(v, n);
        // Keeps the low bits of the column's own width, then widens with the sign. An Int16 field
        // holding 00 01 00 05 reads as 65541 and is sent as 5; FF FE is sent as -2.
        const std::int32_t x32 = plan.write == Write::Int32   ? static_cast<std::int32_t>(x)
                                 : plan.write == Write::Int16 ? static_cast<std::int16_t>(x)
                                                              : static_cast<std::int8_t>(x);
        w.put('I');
        w.put32(static_cast<std::uint32_t>(x32));
        continue;
      }
      case Write::BigInt: {
        if (n == 0 || n > 8) break;
        const std::int64_t x = readSignedBE(v, n);
        // Must match the two layouts of 'L' in serializeLong. The longest 64-bit text,
        // -9223372036854775808, has 20 characters and fits buf.
        if constexpr (!bLittle) {
          w.put('L');
          w.put64(static_cast<std::uint64_t>(x));
        } else {
          char buf[24];
          w.chunk('L', buf, quelmarksql::writeSmallDecimalText(x, 0, buf));
        }
        continue;
      }
      case Write::Decimal: {
        if (n == 0 || n > 8) break;
        // A large scale can make the text longer than the digits of the number, so the room asked
        // for grows with it. Values of more than eight bytes have already left for the general
        // code.
        w.ensure(32 + md.M_uScale);
        char buf[24 + 256];
        const std::size_t k = quelmarksql::writeSmallDecimalText(readSignedBE(v, n), md.M_uScale, buf);
        w.chunk(cText, buf, k);
        continue;
      }
      case Write::Date: {
        char b[10];
        // If writeDateText refuses the number, nothing has been written yet, so the general code
        // can still take the column.
        if (n != 4 || !quelmarksql::writeDateText(static_cast<std::int32_t>(readSignedBE(v, 4)), b)) break;
        w.chunk(cText, b, 10);
        continue;
      }
      case Write::General:
        break;
    }
    // No cheap form: this column alone through the general code.
    qm::Error err;
    // The field is passed from its length prefix on, because decodeRecord reads that prefix
    // itself.
    appendFieldGeneral(w.settle(), ByteView(pField, static_cast<std::size_t>(p - pField)), md, s, err);
    // The failed decode saw this field as the first of one; running the whole record again reports
    // the error with the column in its real place.
    if (err) return general();
    // The buffer is empty after the flush, so room is reserved anew for the bytes and columns
    // still to come.
    w.resume(static_cast<std::size_t>(pEnd - p) + (nColumns - i) * 32 + 1);
  }
  w.ensure(1);
  w.put('Z');
  w.finish();
  return {};
}

}  // namespace

// With debug logging on, the general road is taken so that the decoder and serializeRow write
// their log lines. Otherwise byte order and typing are fixed as template arguments, one of four
// versions, and are not tested per column.
qm::Error appendHwRecord(std::vector<std::uint8_t>& paby, ByteView record, std::span<const ColumnMetadata> aColumns,
                         const HwRecordSettings& s) {
  if (s.bDecoderDebugLog || (s.uLog & 2) != 0) return appendHwRecordGeneral(paby, record, aColumns, s);
  if (s.bLittleEndian) {
    return s.bTypedValues ? appendHwRecordAs<true, true>(paby, record, aColumns, s)
                          : appendHwRecordAs<true, false>(paby, record, aColumns, s);
  }
  return s.bTypedValues ? appendHwRecordAs<false, true>(paby, record, aColumns, s)
                        : appendHwRecordAs<false, false>(paby, record, aColumns, s);
}

// Typed columns are judged by their SQL type name, others by the kind of their native value. An
// unknown name or kind gives "s", so it is read as text.
std::string typeCode(const ColumnTypeInfo& col) {
  if (col.bScanTyped) {
    const std::string& t = col.sTypeName;
    if (t == "DATE") return "u";
    if (t == "TIME") return "v";
    if (t == "TIMESTAMP") return "x";
    if (t == "TIME WITH TIME ZONE") return "w";
    if (t == "TIMESTAMP WITH TIME ZONE") return "y";
    if (t == "DECIMAL" || t == "NUMBER") return "m";
    if (t == "BLOB" || t == "BYTE" || t == "VARBYTE" || t == "LONG VARBYTE" || t == "LOCATOR(BLOB)" ||
        t == "LOCATOR(CLOB)" || t == "LOCATOR(JSON)" || t == "LOCATOR(XML)")
      return "b";
    // DATASET STORAGE FORMAT columns arrive as text (tag S), so their letter
    // is s: a host that trusts the letter then decodes them as text.
    if (t == "FLOAT") return "d";
    if (t == "BYTEINT" || t == "SMALLINT" || t == "INTEGER") return "i";
    if (t == "BIGINT") return "l";
    return "s";
  }
  const std::string& k = col.sNativeKind;
  if (k == "bytes") return "b";
  if (k == "float64") return "d";
  if (k == "int8" || k == "int16" || k == "int32") return "i";
  if (k == "int64") return "l";
  return "s";
}

// Each column gives seven items: name, type name, type code, length, precision, scale and
// nullability. Numbers are big-endian whatever the order used for rows, so 'L' is followed by
// eight raw bytes here.
std::vector<std::uint8_t> serializeColumnMetadata(std::span<const ColumnTypeInfo> aCols) {
  std::vector<std::uint8_t> aby;
  for (const ColumnTypeInfo& c : aCols) {
    putChunk(aby, 'S', c.sName, false);
    putChunk(aby, 'S', c.sTypeName, false);
    putChunk(aby, 'S', typeCode(c), false);
    serializeLong(aby, c.nLength, false);
    if (c.bHasPrecisionScale) {
      serializeLong(aby, c.nPrecision, false);
      serializeLong(aby, c.nScale, false);
    } else {
      // Two nulls stand in for precision and scale, so each column keeps the same number of items.
      aby.push_back('N');
      aby.push_back('N');
    }
    aby.push_back(c.bNullable ? 'T' : 'F');
  }
  aby.push_back('Z');
  return aby;
}

}  // namespace hubwire
