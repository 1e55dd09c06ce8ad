#include "quelmarksql/values/BindBlock.h"

#include <bit>
#include <charconv>
#include <cstring>
#include <string_view>

#include "quelmarksql/base/Log.h"
#include "quelmarksql/wire/WireProtocol.h"
#include "platform/Utf8.h"

namespace quelmarksql {

namespace {

constexpr std::uint64_t kMaxInlineText = 32000;   // longer texts are deferred
constexpr std::uint64_t kMaxInlineBytes = 64000;  // longer byte strings are deferred
constexpr std::size_t kMaxParams = 65535;

// Per column while scanning: the kind of its values and what its nulls count.
struct ColumnScan {
  std::uint16_t uType = 0;        // 0 until a value that is not null
  std::uint64_t uFirstBytes = 0;  // the first value's bytes (nulls above it take them)
  std::uint64_t uMaxBytes = 0;    // the widest value so far
  std::uint8_t uPrefix = 0;       // the kind's length-prefix bytes (0: fixed width)
  std::uint8_t uWidth = 0;        // a fixed-width kind's bytes
};

static_assert(std::endian::native == std::endian::little, "block numbers are read as little-endian words");

std::uint64_t readUint(const std::uint8_t* p, std::size_t n, bool bLittle) {
  if (n == 8) {
    std::uint64_t u;
    std::memcpy(&u, p, 8);
    return bLittle ? u : __builtin_bswap64(u);
  }
  std::uint32_t u;  // n == 4
  std::memcpy(&u, p, 4);
  return bLittle ? u : __builtin_bswap32(u);
}

bool isUtf8(std::span<const std::uint8_t> aby) {
  const std::string_view s(reinterpret_cast<const char*>(aby.data()), aby.size());
  return qm::FirstInvalidUtf8(s) == s.size();
}

// One value's tag and extent: its type, its wire bytes' count and, for a
// length-counted value, where its bytes begin. False on anything the
// general road must look at.
struct Cell {
  std::uint16_t uType = 0;  // 0: null
  std::uint64_t uBytes = 0;
  std::uint64_t uData = 0;  // offset of the payload in the block
  std::uint64_t uEnd = 0;   // offset after the value
};

[[gnu::always_inline]] inline bool readCell(std::span<const std::uint8_t> aby, std::uint64_t pos, bool bLittle, Cell& c) {
  const std::uint64_t n = aby.size();
  const std::uint8_t tag = aby[pos++];
  c.uData = pos;
  switch (tag) {
    case 'N':
      c.uType = 0;
      c.uBytes = 0;
      c.uEnd = pos;
      return true;
    case 'I':
      c.uType = T_INTEGER;
      c.uBytes = 4;
      break;
    case 'D':
      c.uType = T_FLOAT;
      c.uBytes = 8;
      break;
    case 'L':
      c.uType = T_BIGINT;
      c.uBytes = 8;
      if (bLittle) {  // decimal text: its length, then the digits
        if (n - pos < 8) return false;
        const std::uint64_t len = readUint(aby.data() + pos, 8, true);
        if (len > n - pos - 8 || len == 0 || len > 24) return false;
        c.uData = pos + 8;
        c.uEnd = c.uData + len;
        return true;
      }
      break;
    case 'S':
    case 'B': {
      if (n - pos < 8) return false;
      const std::uint64_t len = readUint(aby.data() + pos, 8, bLittle);
      if (len > n - pos - 8 || len > (tag == 'S' ? kMaxInlineText : kMaxInlineBytes)) return false;
      c.uType = tag == 'S' ? T_VARCHAR : T_VARBYTE;
      c.uBytes = len;
      c.uData = pos + 8;
      c.uEnd = c.uData + len;
      return true;
    }
    default:
      return false;
  }
  if (n - pos < c.uBytes) return false;
  c.uEnd = pos + c.uBytes;
  return true;
}

}  // namespace

bool parseBlockDecimal(std::span<const std::uint8_t> digits, std::int64_t& n) {
  const char* b = reinterpret_cast<const char*>(digits.data());
  const char* e = b + digits.size();
  if (b != e && *b == '+') {
    ++b;
    if (b != e && *b == '-') return false;
  }
  const auto res = std::from_chars(b, e, n);
  return b != e && res.ec == std::errc() && res.ptr == e;
}

bool planBindBlock(const BindContext& ctx, const BindBlockView& block, BindBlockPlan& plan, const qm::Context* pStop) {
  plan.m_abmd.clear();
  plan.m_auPrefix.clear();
  plan.m_auWidth.clear();
  plan.m_abNullsOnly.clear();
  plan.m_aRows.clear();
  if (ctx.m_mapParameterDataTypes != nullptr || ctx.con.Has(LOG_DEBUG)) return false;
  const std::span<const std::uint8_t> aby = block.m_aby;
  const bool bLittle = block.m_bLittleEndian;

  // First pass: the rows, their widths, each column's kind and widest value,
  // and each row's parcel body and segment bytes where its nulls' columns
  // have their kind already (rows before that are measured again below).
  std::vector<ColumnScan> aCol;
  std::size_t c = 0;
  std::uint64_t pos = 0;
  std::size_t nUnmeasured = 0;  // rows [0, nUnmeasured) hold a null of a column of no kind yet
  for (;;) {
    if (pos >= aby.size()) return false;
    if (aby[pos] == 'Z') break;
    const std::uint64_t uRow = pos;
    std::uint64_t uBody = 0;
    std::uint64_t uSegment = 0;
    bool bUnmeasured = false;
    std::size_t j = 0;
    for (;;) {
      if (pos >= aby.size()) return false;
      if (aby[pos] == 'Z') {
        ++pos;
        break;
      }
      Cell cell;
      if (!readCell(aby, pos, bLittle, cell)) return false;
      // A text that is not UTF-8 is the general road's to refuse.
      if (cell.uType == T_VARCHAR && !isUtf8(aby.subspan(cell.uData, cell.uEnd - cell.uData))) return false;
      if (plan.m_aRows.empty()) {
        if (j >= kMaxParams) return false;
        aCol.emplace_back();
      } else if (j >= c) {
        return false;
      }
      ColumnScan& col = aCol[j];
      if (cell.uType != 0) {
        if (cell.uType == T_BIGINT && bLittle) {
          std::int64_t n = 0;
          if (!parseBlockDecimal(aby.subspan(cell.uData, cell.uEnd - cell.uData), n)) return false;
        }
        if (col.uType == 0) {
          col.uType = cell.uType;
          col.uFirstBytes = cell.uBytes;
          col.uPrefix = dataTypeInfo(cell.uType).uLengthPrefix;
          col.uWidth = static_cast<std::uint8_t>(cell.uType == T_INTEGER ? 4 : 8);  // I, L, D (texts have a prefix)
        } else if (col.uType != cell.uType) {
          return false;  // a change of kind: the general road decides
        }
        col.uMaxBytes = std::max(col.uMaxBytes, cell.uBytes);
        uBody += col.uPrefix + cell.uBytes;
        uSegment += cell.uBytes;
      } else if (col.uType != 0) {
        // A null below the column's first value: its kind's room, and the
        // widest value above it toward the segment.
        uBody += col.uPrefix ? col.uPrefix : col.uWidth;
        uSegment += col.uMaxBytes;
      } else {
        bUnmeasured = true;
      }
      pos = cell.uEnd;
      ++j;
    }
    if (plan.m_aRows.empty()) {
      c = j;
      if (c == 0) return false;
    } else if (j != c) {
      return false;
    }
    plan.m_aRows.push_back(BindBlockRow{uRow, uBody + (c - 1) / 8 + 1, uSegment});
    if (bUnmeasured) nUnmeasured = plan.m_aRows.size();
    if (pStop != nullptr && (plan.m_aRows.size() & 0xFFFF) == 0 && pStop->Done()) return false;
  }
  // Bytes after the block's end mark: the general road refuses them.
  if (pos + 1 != aby.size() || plan.m_aRows.size() < 2) return false;

  plan.m_abmd.resize(c);
  plan.m_auPrefix.resize(c);
  plan.m_auWidth.resize(c);
  plan.m_abNullsOnly.resize(c);
  for (std::size_t j = 0; j < c; ++j) {
    const ColumnScan& col = aCol[j];
    plan.m_abNullsOnly[j] = col.uType == 0;
    const std::uint16_t t = col.uType == 0 ? T_VARCHAR : col.uType;
    bindMetadata& bmd = plan.m_abmd[j];
    bmd.m_uCookedDataType = t;
    bmd.m_uNullableDataType = static_cast<std::uint16_t>(t | 1);
    bmd.m_uByteCount = col.uMaxBytes;
    plan.m_auPrefix[j] = dataTypeInfo(t).uLengthPrefix;
    plan.m_auWidth[j] = static_cast<std::uint8_t>(t == T_INTEGER ? 4 : (t == T_BIGINT || t == T_FLOAT) ? 8 : 0);
  }

  // Second pass, over the rows the first could not measure: each row's
  // parcel body and segment bytes. A null counts
  // toward its segment what the converted batch's null holds: above the
  // column's first value, that value's bytes (none in a text column, whose
  // nulls were texts from the start); below it, the widest value above.
  const std::uint64_t nIndicators = (c - 1) / 8 + 1;
  for (ColumnScan& col : aCol) col.uMaxBytes = 0;
  std::vector<bool> abSeen(c, false);
  for (std::size_t r = 0; r < nUnmeasured; ++r) {
    BindBlockRow& row = plan.m_aRows[r];
    std::uint64_t p = row.m_uOffset;
    std::uint64_t uBody = nIndicators;
    std::uint64_t uSegment = 0;
    for (std::size_t j = 0; j < c; ++j) {
      Cell cell;
      readCell(aby, p, bLittle, cell);  // read once already: cannot fail
      p = cell.uEnd;
      ColumnScan& col = aCol[j];
      const std::uint64_t nPrefix = plan.m_auPrefix[j];
      if (cell.uType != 0) {
        abSeen[j] = true;
        col.uMaxBytes = std::max(col.uMaxBytes, cell.uBytes);
        uBody += nPrefix + cell.uBytes;
        uSegment += cell.uBytes;
      } else {
        uBody += nPrefix ? nPrefix : plan.m_auWidth[j];
        if (abSeen[j]) {
          uSegment += col.uMaxBytes;
        } else if (col.uType != T_VARCHAR && col.uType != 0) {
          uSegment += col.uFirstBytes;
        }
      }
    }
    row.m_uBody = uBody;
    row.m_uSegmentBytes = uSegment;
  }
  return true;
}

HostBatchRows bindBlockRows(const BindBlockView& block, const BindBlockPlan& plan, const qm::Context* pStop) {
  const std::span<const std::uint8_t> aby = block.m_aby;
  const bool bLittle = block.m_bLittleEndian;
  const std::size_t c = plan.columns();
  HostBatchRows rows;
  rows.reserve(plan.m_aRows.size());
  for (const BindBlockRow& row : plan.m_aRows) {
    if (stopsAtRow(pStop, rows.size())) {
      rows.resize(plan.m_aRows.size());
      break;
    }
    std::vector<HostValue> r;
    r.reserve(c);
    std::uint64_t p = row.m_uOffset;
    for (std::size_t j = 0; j < c; ++j) {
      Cell cell;
      readCell(aby, p, bLittle, cell);  // planned: cannot fail
      const std::uint8_t* d = aby.data() + cell.uData;
      switch (aby[p]) {
        case 'I':
          r.emplace_back(static_cast<std::int32_t>(static_cast<std::uint32_t>(readUint(d, 4, bLittle))));
          break;
        case 'L': {
          std::int64_t n = 0;
          if (bLittle) {
            parseBlockDecimal(std::span<const std::uint8_t>(d, cell.uEnd - cell.uData), n);
          } else {
            n = static_cast<std::int64_t>(readUint(d, 8, false));
          }
          r.emplace_back(n);
          break;
        }
        case 'D':
          r.emplace_back(std::bit_cast<double>(readUint(d, 8, bLittle)));
          break;
        case 'S':
          r.emplace_back(std::string(reinterpret_cast<const char*>(d), static_cast<std::size_t>(cell.uBytes)));
          break;
        case 'B':
          r.emplace_back(std::vector<std::uint8_t>(d, d + cell.uBytes));
          break;
        default:
          r.emplace_back(HostNull{});
          break;
      }
      p = cell.uEnd;
    }
    rows.push_back(std::move(r));
  }
  return rows;
}

}  // namespace quelmarksql
