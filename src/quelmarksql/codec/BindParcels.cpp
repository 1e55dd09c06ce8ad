/*
 * Turns bound values and their metadata into wire protocol parcels, writing its numbers high byte
 * first. Metadata goes out as a statement-info or data-info parcel; a row goes out as a data
 * parcel made of a header, null-indicator bits and the cells in column order. Rows come either as
 * typed values, through appendRow, or as a tagged block, through writeBlockCells with offsets and
 * sizes from a plan. Either way the body size must be known first, because it decides between the
 * short and the long header.
 */
#include "quelmarksql/codec/BindParcels.h"

#include <cstring>

#include "quelmarksql/wire/ParcelFlavors.h"

namespace quelmarksql {

namespace {

// The put helpers append the low bytes of v, highest first, and drop the rest silently: put16 of
// 0x12345 appends 23 45.
void put16(Bytes& b, std::uint64_t v) {
  b.push_back(static_cast<std::uint8_t>(v >> 8));
  b.push_back(static_cast<std::uint8_t>(v));
}
void put32(Bytes& b, std::uint64_t v) {
  for (int sh = 24; sh >= 0; sh -= 8) b.push_back(static_cast<std::uint8_t>(v >> sh));
}
void put64(Bytes& b, std::uint64_t v) {
  for (int sh = 56; sh >= 0; sh -= 8) b.push_back(static_cast<std::uint8_t>(v >> sh));
}

// For these types the data-info parcel sends precision and scale in place of a byte count. The
// range test relies on the numeric order of the period type codes.
bool isPrecisionType(std::uint16_t c) {
  return c == T_DECIMAL || c == T_NUMBER || (c >= T_PERIOD_DATE && c <= T_PERIOD_TIMESTAMP_WITH_TIME_ZONE);
}

Bytes frame(std::uint16_t uFlavor, const Bytes& body) {
  const ByteView piece(body);
  return makeParcelEx(false, uFlavor, std::span<const ByteView>(&piece, 1));
}

}  // namespace

Bytes composeStatementInfoParcel(std::span<const bindMetadata> abmd) {
  Bytes body;
  body.reserve(abmd.size() * 30 + 6);
  for (const bindMetadata& bmd : abmd) {
    const bool bServerType = bmd.m_uServerDataType != 0;
    put16(body, bServerType ? LAYOUT_TYPE_STRUCT_CONTENT : LAYOUT_TYPE_LIMITED_CONTENT);
    put16(body, CONTENT_TYPE_PARAM_VALUE);
    // The length counts what follows it: the type takes 2 bytes, the byte count 8 and three more
    // fields 2 each, which makes 16; a server type adds 6 zero bytes and its own 2, which makes
    // 24.
    put16(body, bServerType ? 24 : 16);
    put16(body, bmd.m_uNullableDataType);
    put64(body, bmd.m_uByteCount);
    put16(body, bmd.m_uPrecision);
    put16(body, bmd.m_uIntervalDigits);
    put16(body, bmd.m_uScale);
    if (bServerType) {
      body.insert(body.end(), 6, 0);
      put16(body, bmd.m_uServerDataType);
    }
  }
  // Closes the list with an entry of length 0, even when there are no columns.
  put16(body, LAYOUT_TYPE_END_OF_LIST);
  put16(body, CONTENT_TYPE_PARAM_VALUE);
  put16(body, 0);
  return frame(PCLSTATEMENTINFO, body);
}

bool needsWideDataInfo(std::span<const bindMetadata> abmd) {
  for (const bindMetadata& bmd : abmd) {
    // Precision types are passed over because their byte count is not sent. 65535 still fits the
    // narrow form, 65536 needs the wide one.
    if (!isPrecisionType(bmd.m_uCookedDataType) && bmd.m_uByteCount > 0xFFFF) return true;
  }
  return false;
}

// One form holds for the whole parcel, so a single column that needs the wide form widens the
// count and all the other columns. Wide takes 4 bytes plus 10 per column, narrow 2 plus 4: 3
// columns give a body of 34 or 14 bytes.
Bytes composeDataInfoParcel(std::span<const bindMetadata> abmd, bool bUseLOB) {
  const bool bWide = bUseLOB || needsWideDataInfo(abmd);
  Bytes body;
  body.reserve(4 + abmd.size() * 10);
  if (bWide) {
    put32(body, abmd.size());
  } else {
    put16(body, abmd.size());
  }
  for (const bindMetadata& bmd : abmd) {
    put16(body, bmd.m_uNullableDataType);
    if (isPrecisionType(bmd.m_uCookedDataType)) {
      if (bWide) {
        put32(body, bmd.m_uPrecision);
        put32(body, bmd.m_uScale);
      } else {
        body.push_back(bmd.m_uPrecision);
        body.push_back(bmd.m_uScale);
      }
    } else if (bWide) {
      put64(body, bmd.m_uByteCount);
    } else {
      put16(body, bmd.m_uByteCount & 0xFFFF);
    }
  }
  return frame(bWide ? PCLDATAINFOX : PCLDATAINFO, body);
}

namespace {

// A data parcel's header written in place (h has room for it and is
// zero-filled): flavor and total length, the total including the header; the
// long form (APH) when bAPH.
inline void putDataParcelHeader(std::uint8_t* h, std::uint16_t uFlavor, std::size_t uTotal, bool bAPH) {
  // Bytes 2 and 3 of the long form are not written here and keep the caller's zeros. The short
  // form's 16-bit total is enough because callers switch to the long form above 0xFFFF.
  if (bAPH) {
    const auto f = static_cast<std::uint16_t>(uFlavor | PARCEL_APH_BIT);
    const auto total = static_cast<std::uint32_t>(uTotal);
    h[0] = static_cast<std::uint8_t>(f >> 8);
    h[1] = static_cast<std::uint8_t>(f);
    h[4] = static_cast<std::uint8_t>(total >> 24);
    h[5] = static_cast<std::uint8_t>(total >> 16);
    h[6] = static_cast<std::uint8_t>(total >> 8);
    h[7] = static_cast<std::uint8_t>(total);
  } else {
    const auto total = static_cast<std::uint16_t>(uTotal);
    h[0] = static_cast<std::uint8_t>(uFlavor >> 8);
    h[1] = static_cast<std::uint8_t>(uFlavor);
    h[2] = static_cast<std::uint8_t>(total >> 8);
    h[3] = static_cast<std::uint8_t>(total);
  }
}

// The row's parcel appended to out in one pass: sizes first, then the
// header and the body written in place.
template <class Get>
void appendRow(Bytes& out, std::size_t n, const Get& get, bool bUseLOB) {
  // One bit per column, rounded up to whole bytes and at least one: 8 columns take 1 byte, 9 take
  // 2.
  const std::size_t nIndicators = n == 0 ? 1 : (n - 1) / 8 + 1;
  std::size_t uBody = nIndicators;
  // Length prefixes of the first columns, looked up once.
  constexpr std::size_t kKnown = 64;
  // Only entries of columns that have a value object are filled; the second loop skips the others
  // before it asks for a prefix.
  std::uint8_t auPrefix[kKnown];
  auto prefixOf = [&](std::size_t i, const QuelmarkValue* v) -> std::size_t {
    return i < kKnown ? auPrefix[i] : dataTypeInfo(v->m_uCookedDataType).uLengthPrefix;
  };
  for (std::size_t i = 0; i < n; ++i) {
    const QuelmarkValue* v = get(i);
    if (!v) continue;
    const std::size_t nPrefix = dataTypeInfo(v->m_uCookedDataType).uLengthPrefix;
    if (i < kKnown) auPrefix[i] = static_cast<std::uint8_t>(nPrefix);
    // This must count exactly what the second loop writes. A null of a type with a length prefix
    // takes only that prefix, left at zero; a null of any other type takes its full byte count in
    // zeros.
    if (v->m_bPresent) {
      uBody += nPrefix + v->ValueBytes().size();
    } else {
      uBody += nPrefix ? nPrefix : static_cast<std::size_t>(v->m_uByteCount);
    }
  }
  const std::uint16_t uFlavor = bUseLOB ? PCLMULTIPARTINDICDATA : PCLINDICDATA;
  // A total of 65535 bytes still goes under the short header, 65536 takes the long one.
  const bool bAPH = uBody + PARCEL_HEADER_SIZE > 0xFFFF;
  const std::size_t uHeader = bAPH ? APH_PARCEL_HEADER_SIZE : PARCEL_HEADER_SIZE;
  const std::size_t at = out.size();
  // The whole parcel at once, zero-filled (indicators, the cells of nulls),
  // then written in place.
  out.resize(at + uHeader + uBody);
  std::uint8_t* h = out.data() + at;
  putDataParcelHeader(h, uFlavor, uHeader + uBody, bAPH);
  std::uint8_t* ind = h + uHeader;
  std::uint8_t* w = ind + nIndicators;
  for (std::size_t i = 0; i < n; ++i) {
    const QuelmarkValue* v = get(i);
    const bool bPresent = v && v->m_bPresent;
    // Column 0 is the highest bit of the first byte; column 9 sets 0x40 in the second.
    if (!bPresent) ind[i / 8] |= static_cast<std::uint8_t>(0x80u >> (i % 8));
    if (!v) continue;
    const std::size_t nPrefix = prefixOf(i, v);
    if (bPresent) {
      const auto bytes = v->ValueBytes();
      for (std::size_t k = nPrefix; k-- > 0;) *w++ = static_cast<std::uint8_t>(bytes.size() >> (8 * k));
      // An empty value may have a null data pointer, which memcpy must not be given even for zero
      // bytes.
      if (!bytes.empty()) std::memcpy(w, bytes.data(), bytes.size());
      w += bytes.size();
    } else {
      w += nPrefix ? nPrefix : static_cast<std::size_t>(v->m_uByteCount);
    }
  }
}

template <class Get>
Bytes composeRow(std::size_t n, const Get& get, bool bUseLOB) {
  Bytes out;
  appendRow(out, n, get, bUseLOB);
  return out;
}

}  // namespace

Bytes composeDataParcel(std::span<const NamedValue> aRow, bool bUseLOB) {
  return composeRow(
      aRow.size(), [&](std::size_t i) { return aRow[i].Value.get<QuelmarkValue>(); }, bUseLOB);
}

Bytes composeDataParcel(std::span<const QuelmarkValue> aRow, bool bUseLOB) {
  return composeRow(
      aRow.size(), [&](std::size_t i) { return &aRow[i]; }, bUseLOB);
}

namespace {

// Writes the cells of the block's row at offset p (c values) from w on,
// setting the null bits in ind; returns the end of what was written.
// bZeroed: the room is zero-filled already (a null's cell is left as it is).
template <bool bZeroed = false>
[[gnu::always_inline]] inline std::uint8_t* writeBlockCells(const BindBlockView& block, const BindBlockPlan& plan,
                                                            std::size_t p, std::uint8_t* ind, std::uint8_t* w) {
  const std::size_t c = plan.columns();
  const std::uint8_t* aby = block.m_aby.data();
  const bool bLittle = block.m_bLittleEndian;
  for (std::size_t j = 0; j < c; ++j) {
    const std::uint8_t tag = aby[p++];
    const std::size_t nPrefix = plan.m_auPrefix[j];
    switch (tag) {
      case 'N': {
        ind[j / 8] |= static_cast<std::uint8_t>(0x80u >> (j % 8));
        const std::size_t n = nPrefix ? nPrefix : plan.m_auWidth[j];
        if (!bZeroed) std::memset(w, 0, n);
        w += n;
        break;
      }
      case 'I':
      case 'D':
        // A little-endian block needs its numbers reversed: 05 00 00 00 goes out as 00 00 00 05.
        // Otherwise the bytes are in wire order already.
        if (bLittle) {
          const std::size_t n = tag == 'I' ? 4 : 8;
          for (std::size_t i = 0; i < n; ++i) w[i] = aby[p + n - 1 - i];
          w += n;
          p += n;
        } else if (tag == 'I') {
          std::memcpy(w, aby + p, 4);
          w += 4;
          p += 4;
        } else {
          std::memcpy(w, aby + p, 8);
          w += 8;
          p += 8;
        }
        break;
      case 'L':
        // In a little-endian block this integer comes as a length and a decimal, which is parsed
        // first. The unsigned cast then yields two's complement bytes, so -2 goes out as seven FF
        // bytes and FE.
        if (bLittle) {
          std::uint64_t len = 0;
          for (std::size_t i = 0; i < 8; ++i) len |= static_cast<std::uint64_t>(aby[p + i]) << (8 * i);
          std::int64_t n = 0;
          parseBlockDecimal(std::span<const std::uint8_t>(aby + p + 8, static_cast<std::size_t>(len)), n);
          const auto u = static_cast<std::uint64_t>(n);
          for (int i = 0; i < 8; ++i) w[i] = static_cast<std::uint8_t>(u >> (56 - 8 * i));
          w += 8;
          p += 8 + static_cast<std::size_t>(len);
        } else {
          std::memcpy(w, aby + p, 8);
          w += 8;
          p += 8;
        }
        break;
      default: {  // 'S', 'B': a length, then the bytes
        std::uint64_t len;  // a little-endian machine's word
        std::memcpy(&len, aby + p, 8);
        if (!bLittle) len = __builtin_bswap64(len);
        p += 8;
        // Gives the same bytes as the loop below: a length of 300 goes out as 01 2C. With a prefix
        // size of 0 the loop writes nothing and only the data follows.
        if (nPrefix == 2) {  // the texts' and byte strings' 16-bit length
          w[0] = static_cast<std::uint8_t>(len >> 8);
          w[1] = static_cast<std::uint8_t>(len);
          w += 2;
        } else {
          for (std::size_t i = nPrefix; i-- > 0;) *w++ = static_cast<std::uint8_t>(len >> (8 * i));
        }
        std::memcpy(w, aby + p, static_cast<std::size_t>(len));
        w += len;
        p += static_cast<std::size_t>(len);
        break;
      }
    }
  }
  return w;
}

// The body of a load row's parcel: the row's body with one more column's
// null bit and the 4 bytes of the row number.
inline std::uint64_t loadRowBody(const BindBlockPlan& plan, std::size_t r) {
  const std::size_t c = plan.columns();
  const std::uint64_t nIndicators = c == 0 ? 1 : (c - 1) / 8 + 1;
  // Swaps the indicator bytes for those of c + 1 columns and adds the row number: with 8 columns
  // and a planned body of 41, 41 - 1 + 2 + 4 gives 46; with 7 columns the indicators stay at 1
  // byte.
  return plan.m_aRows[r].m_uBody - nIndicators + (c / 8 + 1) + 4;
}

}  // namespace

void appendDataParcels(const BindBlockView& block, const BindBlockPlan& plan, std::size_t first, std::size_t last,
                       bool bUseLOB, Bytes& out) {
  const std::size_t c = plan.columns();
  const std::uint16_t uFlavor = bUseLOB ? PCLMULTIPARTINDICDATA : PCLINDICDATA;
  const std::size_t nIndicators = c == 0 ? 1 : (c - 1) / 8 + 1;
  // The whole run's room at once.
  std::size_t uTotal = 0;
  // Counts the long header for each row, so the reserve is an upper bound and the resizes in the
  // loop need not move the buffer.
  for (std::size_t r = first; r < last; ++r) uTotal += APH_PARCEL_HEADER_SIZE + plan.m_aRows[r].m_uBody;
  out.reserve(out.size() + uTotal + (bUseLOB ? (last - first) * PARCEL_HEADER_SIZE : 0));
  const Bytes endParcel = bUseLOB ? makeParcelEx(false, PCLENDMULTIPARTINDICDATA, std::span<const ByteView>()) : Bytes();

  for (std::size_t r = first; r < last; ++r) {
    const BindBlockRow& row = plan.m_aRows[r];
    const std::uint64_t uBody = row.m_uBody;
    const bool bAPH = uBody + PARCEL_HEADER_SIZE > 0xFFFF;
    const std::size_t uHeader = bAPH ? APH_PARCEL_HEADER_SIZE : PARCEL_HEADER_SIZE;
    const std::size_t at = out.size();
    out.resize(at + uHeader + static_cast<std::size_t>(uBody));
    std::uint8_t* h = out.data() + at;
    putDataParcelHeader(h, uFlavor, uHeader + static_cast<std::size_t>(uBody), bAPH);
    std::uint8_t* ind = h + uHeader;
    // writeBlockCells sets null bits but never clears one, so the indicators must start at zero.
    std::memset(ind, 0, nIndicators);
    writeBlockCells(block, plan, static_cast<std::size_t>(row.m_uOffset), ind, ind + nIndicators);
    if (bUseLOB) out.insert(out.end(), endParcel.begin(), endParcel.end());
  }
}

// Gives exactly the bytes that writeLoadDataParcel writes for the row, so the buffer can be sized
// first; the two must keep the same body and header rule.
std::size_t loadDataParcelSize(const BindBlockPlan& plan, std::size_t r) {
  const std::uint64_t uBody = loadRowBody(plan, r);
  const bool bAPH = uBody + PARCEL_HEADER_SIZE > 0xFFFF;
  return static_cast<std::size_t>(uBody) + (bAPH ? APH_PARCEL_HEADER_SIZE : PARCEL_HEADER_SIZE);
}

// The room at `at` must hold loadDataParcelSize(plan, r) bytes and be zero-filled, since null
// cells and the long header's spare bytes are not written. bUseLOB changes only the flavor; no end
// parcel is added here. The returned end is where a next parcel can start.
std::uint8_t* writeLoadDataParcel(const BindBlockView& block, const BindBlockPlan& plan, std::size_t r,
                                  std::uint32_t uRowNumber, bool bUseLOB, std::uint8_t* at) {
  const std::size_t c = plan.columns();
  const std::uint64_t uBody = loadRowBody(plan, r);
  const bool bAPH = uBody + PARCEL_HEADER_SIZE > 0xFFFF;
  const std::size_t uHeader = bAPH ? APH_PARCEL_HEADER_SIZE : PARCEL_HEADER_SIZE;
  putDataParcelHeader(at, bUseLOB ? PCLMULTIPARTINDICDATA : PCLINDICDATA, uHeader + static_cast<std::size_t>(uBody),
                      bAPH);
  std::uint8_t* ind = at + uHeader;
  std::uint8_t* w = writeBlockCells<true>(block, plan, static_cast<std::size_t>(plan.m_aRows[r].m_uOffset), ind,
                                          ind + (c / 8 + 1));
  // The row number is the last column and its null bit stays 0; row 258 goes out as 00 00 01 02.
  w[0] = static_cast<std::uint8_t>(uRowNumber >> 24);
  w[1] = static_cast<std::uint8_t>(uRowNumber >> 16);
  w[2] = static_cast<std::uint8_t>(uRowNumber >> 8);
  w[3] = static_cast<std::uint8_t>(uRowNumber);
  return w + 4;
}

}  // namespace quelmarksql
