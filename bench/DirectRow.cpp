/*
 * Rewrites one wire record as a tagged row in a single pass over its columns. directHwRow first
 * enlarges the block by an upper bound, then the small helpers write through the raw pointer held
 * in Writer, and at the end the block is cut to the bytes used. The helpers do no bounds checks,
 * so that bound must cover whatever they write. A record that cannot be converted leaves the block
 * at its former length and returns false.
 */
#include "DirectRow.h"

#include <cstring>

namespace qmbench {
namespace {

// Writes into a buffer sized once per row for its worst case: each value
// takes at most its wire bytes plus 9 (plus 26 for a DECIMAL's text).
struct Writer {
  std::uint8_t* p;
};
inline std::uint8_t* grow(Writer& w, std::size_t n) {
  std::uint8_t* at = w.p;
  w.p += n;
  return at;
}
inline void put64(std::uint8_t* p, std::uint64_t v) {
  for (int i = 7; i >= 0; --i, v >>= 8) p[i] = static_cast<std::uint8_t>(v);
}
// Starting from all ones carries the sign into the upper bytes: FF 85 reads as -123. It needs n of
// at least 1, as the first byte is read for the sign.
inline std::int64_t readSigned(const std::uint8_t* p, std::size_t n) {
  std::uint64_t u = (p[0] & 0x80) ? ~0ull : 0;
  for (std::size_t i = 0; i < n; ++i) u = (u << 8) | p[i];
  return static_cast<std::int64_t>(u);
}
// tag, 8-byte length, bytes
inline void chunk(Writer& out, char tag, const void* p, std::size_t n) {
  std::uint8_t* d = grow(out, 9 + n);
  d[0] = static_cast<std::uint8_t>(tag);
  put64(d + 1, n);
  if (n) std::memcpy(d + 9, p, n);
}
inline void int32Tag(Writer& out, std::int32_t v) {
  std::uint8_t* d = grow(out, 5);
  d[0] = 'I';
  const auto u = static_cast<std::uint32_t>(v);
  d[1] = static_cast<std::uint8_t>(u >> 24);
  d[2] = static_cast<std::uint8_t>(u >> 16);
  d[3] = static_cast<std::uint8_t>(u >> 8);
  d[4] = static_cast<std::uint8_t>(u);
}
// The decimal text of an unscaled value: "-" for a negative, ".ddd" when
// there is no integer digit (no leading zero), as the typed value writes it.
std::size_t decimalText(char* buf, std::int64_t n, unsigned scale) {
  char digits[24];
  std::size_t nd = 0;
  // Negating as unsigned also gives the right magnitude for the smallest int64.
  std::uint64_t u = n < 0 ? 0 - static_cast<std::uint64_t>(n) : static_cast<std::uint64_t>(n);
  do {
    digits[nd++] = static_cast<char>('0' + u % 10);
    u /= 10;
  } while (u);
  std::size_t k = 0;
  if (n < 0) buf[k++] = '-';
  // With -5 at scale 4, zeros pad the single digit to -.0005; 123452345 takes the other branch and
  // becomes 12345.2345.
  if (scale >= nd) {
    buf[k++] = '.';
    for (std::size_t z = nd; z < scale; ++z) buf[k++] = '0';
    while (nd) buf[k++] = digits[--nd];
  } else {
    while (nd > scale) buf[k++] = digits[--nd];
    if (scale) buf[k++] = '.';
    while (nd) buf[k++] = digits[--nd];
  }
  return k;
}

}  // namespace

bool directHwRow(std::span<const std::uint8_t> record, std::span<const quelmarksql::ColumnMetadata> aColumns,
                 std::vector<std::uint8_t>& block) {
  const std::size_t nColumns = aColumns.size();
  const std::size_t start = block.size();
  // Resizing may move the block, so the writer is set up afterwards, and record must not point
  // into block.
  block.resize(start + record.size() + nColumns * 36 + 1);
  Writer out{block.data() + start};
  const std::size_t nInd = nColumns == 0 ? 1 : (nColumns - 1) / 8 + 1;
  if (record.size() < nInd) {
    block.resize(start);
    return false;
  }
  const std::uint8_t* ind = record.data();
  const std::uint8_t* p = record.data() + nInd;
  const std::uint8_t* end = record.data() + record.size();
  for (std::size_t i = 0; i < nColumns; ++i) {
    const quelmarksql::ColumnMetadata& md = aColumns[i];
    // Indicator bits run from the high end: column index 9 tests 0x40 in byte 1.
    const bool bPresent = (ind[i / 8] & (0x80u >> (i % 8))) == 0;
    // The cases below are the even codes, without the 1 added for nullable; an odd code with a
    // value ends in default.
    const std::uint16_t c = md.M_uCookedDataType;
    std::size_t n;
    if (c == 448 || c == 456) {  // VARCHAR, LONG VARCHAR: 2-byte length
      if (end - p < 2) {
    block.resize(start);
    return false;
  }
      n = std::size_t(p[0]) << 8 | p[1];
      p += 2;
    } else {
      n = md.M_uByteCount;
    }
    // Comparing with the bytes left avoids forming a pointer past the end.
    if (static_cast<std::size_t>(end - p) < n) {
    block.resize(start);
    return false;
  }
    const std::uint8_t* v = p;
    p += n;
    // The field has already been stepped over, since a NULL occupies its bytes in the record.
    // Testing before the switch also lets a NULL of an otherwise unsupported type through as N.
    if (!bPresent) {
      *grow(out, 1) = 'N';
      continue;
    }
    switch (c) {
      case 600:  // BIGINT
        if (n != 8) {
    block.resize(start);
    return false;
  }
        *grow(out, 1) = 'L';
        // Both formats are big-endian, so the bytes are copied unswapped.
        std::memcpy(grow(out, 8), v, 8);
        break;
      case 480:  // FLOAT
        if (n != 8) {
    block.resize(start);
    return false;
  }
        *grow(out, 1) = 'D';
        std::memcpy(grow(out, 8), v, 8);
        break;
      case 496:  // INTEGER, SMALLINT, BYTEINT: sign-extended to 32 bits
      case 500:
      case 756:
        if (n == 0 || n > 4) {
    block.resize(start);
    return false;
  }
        int32Tag(out, static_cast<std::int32_t>(readSigned(v, n)));
        break;
      case 484: {  // DECIMAL up to 18 digits
        if (n == 0 || n > 8) {
    block.resize(start);
    return false;
  }
        char buf[48];
        chunk(out, 'M', buf, decimalText(buf, readSigned(v, n), md.M_uScale));
        break;
      }
      case 752: {  // DATE as stored integer
        if (n != 4) {
    block.resize(start);
    return false;
  }
        // 1200101 becomes 20200101; the same sum works before 1900, as -8769 gives 18991231.
        const std::int64_t s = readSigned(v, 4) + 19000000;
        const std::int64_t y = s / 10000, m = (s % 10000) / 100, d = s % 100;
        // The text below has room for exactly four year digits and no signs.
        if (y < 1000 || y > 9999 || m < 0 || d < 0) {
    block.resize(start);
    return false;
  }  // the typed value's own formatting
        char buf[10] = {char('0' + y / 1000), char('0' + y / 100 % 10), char('0' + y / 10 % 10), char('0' + y % 10),
                        '-', char('0' + m / 10), char('0' + m % 10), '-', char('0' + d / 10), char('0' + d % 10)};
        chunk(out, 'U', buf, 10);
        break;
      }
      case 764:  // TIMESTAMP: its characters
        chunk(out, 'X', v, n);
        break;
      case 448:  // VARCHAR, LONG VARCHAR, CHAR: text
      case 456:
      case 452:
        chunk(out, 'S', v, n);
        break;
      default:
        {
    block.resize(start);
    return false;
  }
    }
  }
  *grow(out, 1) = 'Z';
  block.resize(static_cast<std::size_t>(out.p - block.data()));
  return true;
}

}  // namespace qmbench
