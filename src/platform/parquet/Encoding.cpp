/*
 * Unpacks Parquet's integer encodings from a byte range that the caller must keep alive, since the
 * decoders hold only pointers into it. A decoder is set up by Init and drained by repeated Get
 * calls, which resume from the stored position, even in the middle of a run or miniblock. The
 * hybrid decoder opens runs through nextRun, and the delta decoder opens blocks through startBlock
 * and adds up differences. At the end of the data the first two decoders give a short count, the
 * delta decoder false and a text.
 */
#include "platform/parquet/Encoding.h"

#include <algorithm>
#include <array>
#include <utility>
#include <cstring>

namespace qm::parquet::detail {

// Seven payload bits per byte, lowest group first, top bit set when more follow: 0xAC 0x02 gives
// 44 + (2 << 7) = 300. `p` moves even on failure, while `out` is written only on success.
bool ReadUleb(const std::uint8_t*& p, const std::uint8_t* end, std::uint64_t& out) {
  std::uint64_t v = 0;
  for (int shift = 0; shift < 64; shift += 7) {
    if (p == end) return false;
    std::uint8_t b = *p++;
    // The tenth byte has room for bit 63 only, so a payload above 1 would overflow.
    if (shift == 63 && (b & 0x7e) != 0) return false;
    v |= static_cast<std::uint64_t>(b & 0x7f) << shift;
    if ((b & 0x80) == 0) {
      out = v;
      return true;
    }
  }
  return false;
}

// ---------------------------------------------------------------------------

void RleDecoder::Init(const std::uint8_t* data, std::size_t size, int bitWidth) {
  p_ = data;
  end_ = data + size;
  bitWidth_ = bitWidth;
  failed_ = bitWidth < 0 || bitWidth > 32;
  left_ = 0;
}

// Opens the next run that holds a value, passing over runs with a count of zero. Call it only with
// left_ at 0, as it overwrites the current run.
bool RleDecoder::nextRun() {
  while (!failed_ && p_ < end_) {
    std::uint64_t header;
    if (!ReadUleb(p_, end_, header)) {
      failed_ = true;
      return false;
    }
    std::uint64_t count = header >> 1;
    if (header & 1) {
      // Bit-packed: count groups of 8 values. A last run cut short keeps the
      // values whose bits are all there.
      std::uint64_t bytes = count * static_cast<std::uint64_t>(bitWidth_);
      std::size_t avail = static_cast<std::size_t>(end_ - p_);
      std::uint64_t values = count * 8;
      // Up to 2^58 - 1 groups the products stay within 64 bits; a larger count is handled as a cut
      // run. At width 3, two groups need 6 bytes for 16 values; if 4 bytes remain, 32 / 3 leaves
      // 10 values.
      if (count > (UINT64_MAX >> 6) || bytes > avail) {
        values = bitWidth_ == 0 ? values : (static_cast<std::uint64_t>(avail) * 8) / bitWidth_;
        bytes = avail;
      }
      packed_ = true;
      packedBase_ = p_;
      packedSize_ = static_cast<std::size_t>(bytes);
      packedBit_ = 0;
      left_ = values;
      p_ += bytes;
    } else {
      // The repeated value takes whole bytes, lowest first: 2 bytes at width 9, none at width 0.
      int valueBytes = (bitWidth_ + 7) / 8;
      if (end_ - p_ < valueBytes) {
        failed_ = true;
        return false;
      }
      std::uint32_t v = 0;
      for (int i = 0; i < valueBytes; ++i) v |= std::uint32_t{p_[i]} << (8 * i);
      p_ += valueBytes;
      packed_ = false;
      repeated_ = v;
      left_ = count;
    }
    if (left_ > 0) return true;
  }
  return false;
}

namespace {

// Eight values of W bits from the W bytes at `in`, which must be followed
// by at least 8 readable bytes (the last value is read with an 8-byte load).
template <int W>
void unpack8(const std::uint8_t* in, std::uint32_t* out) {
  constexpr std::uint64_t mask = (std::uint64_t{1} << W) - 1;
#pragma GCC unroll 8
  for (int k = 0; k < 8; ++k) {
    std::uint64_t lo;
    // For W = 3, value 3 starts at bit 9, so the load begins at byte 1 and shifts by 1. A shift of
    // at most 7 plus 32 bits fits in the 64 loaded.
    std::memcpy(&lo, in + (k * W) / 8, 8);
    out[k] = static_cast<std::uint32_t>((lo >> ((k * W) % 8)) & mask);
  }
}

void unpack8Zero(const std::uint8_t*, std::uint32_t* out) { std::fill(out, out + 8, 0u); }

using Unpack8 = void (*)(const std::uint8_t*, std::uint32_t*);

template <std::size_t... W>
constexpr std::array<Unpack8, sizeof...(W) + 1> unpackers(std::index_sequence<W...>) {
  // The sequence 0 to 31 is moved up by one behind the zero filler, so a slot's index equals its
  // bit width.
  return {unpack8Zero, unpack8<static_cast<int>(W) + 1>...};
}

// unpack8 for every width from 0 to 32.
constexpr std::array<Unpack8, 33> UNPACK8 = unpackers(std::make_index_sequence<32>{});

}  // namespace

std::size_t RleDecoder::Get(std::uint32_t* out, std::size_t n) {
  std::size_t done = 0;
  while (done < n) {
    if (left_ == 0 && !nextRun()) break;
    std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(left_, n - done));
    if (!packed_) {
      std::fill(out + done, out + done + take, repeated_);
    } else {
      const std::uint64_t w = static_cast<std::uint64_t>(bitWidth_);
      const std::uint64_t groupBits = 8 * w;
      std::uint32_t* o = out + done;
      std::size_t i = 0;
      // Values one by one up to the next group of eight.
      auto single = [&] {
        o[i++] = static_cast<std::uint32_t>(ReadBitsLsb(packedBase_, packedSize_, packedBit_, bitWidth_));
        packedBit_ += w;
      };
      // Width 0 is kept out, as it would divide by zero. At width 5 a group has 40 bits: after 10
      // values the position is 50, and six single reads bring it to 80.
      if (groupBits > 0) {
        while (i < take && packedBit_ % groupBits != 0) single();
      }
      // Whole groups: eight values in w bytes. The run holds every bit of
      // the values it counts, so a group taken is whole; near the end of
      // the run, where no 8 bytes follow it, it is read from a copy.
      const Unpack8 unpack = UNPACK8[static_cast<std::size_t>(bitWidth_)];
      while (take - i >= 8) {
        const std::size_t at = static_cast<std::size_t>(packedBit_ >> 3);
        if (at + w + 8 <= packedSize_) {
          unpack(packedBase_ + at, o + i);
        } else {
          std::uint8_t group[32 + 8] = {};
          std::memcpy(group, packedBase_ + at, static_cast<std::size_t>(w));
          unpack(group, o + i);
        }
        i += 8;
        packedBit_ += groupBits;
      }
      while (i < take) single();
    }
    done += take;
    left_ -= take;
  }
  return done;
}

// ---------------------------------------------------------------------------

std::size_t BitPackedMsbDecoder::Get(std::uint32_t* out, std::size_t n) {
  std::uint64_t totalBits = static_cast<std::uint64_t>(size_) * 8;
  std::size_t done = 0;
  for (; done < n; ++done) {
    // A value is read only when all its bits are there. At width 3 the byte 0xB0 gives 5, then 4,
    // and its last two bits begin the next value.
    if (bit_ + static_cast<std::uint64_t>(bitWidth_) > totalBits) break;
    std::uint32_t v = 0;
    for (int i = 0; i < bitWidth_; ++i, ++bit_) {
      std::uint8_t byte = data_[bit_ >> 3];
      v = (v << 1) | ((byte >> (7 - (bit_ & 7))) & 1);
    }
    out[done] = v;
  }
  return done;
}

// ---------------------------------------------------------------------------

bool DeltaDecoder::Init(const std::uint8_t* data, std::size_t size, std::string& error) {
  data_ = p_ = data;
  end_ = data + size;
  std::uint64_t first;
  if (!ReadUleb(p_, end_, blockSize_) || !ReadUleb(p_, end_, miniblocks_) || !ReadUleb(p_, end_, total_) ||
      !ReadUleb(p_, end_, first)) {
    error = "DELTA_BINARY_PACKED header is cut short";
    return false;
  }
  // Later steps rest on these limits: 256 miniblocks fit widths_, and a miniblock size divisible
  // by 32 has a whole byte length at any width. A block of 128 in 4 miniblocks gives 32 values
  // each, or 12 bytes at width 3.
  if (blockSize_ == 0 || blockSize_ % 128 != 0 || blockSize_ > (1u << 20) || miniblocks_ == 0 ||
      miniblocks_ > 256 || blockSize_ % miniblocks_ != 0 || (blockSize_ / miniblocks_) % 32 != 0) {
    error = "DELTA_BINARY_PACKED header has an invalid block layout";
    return false;
  }
  perMiniblock_ = blockSize_ / miniblocks_;
  // Zigzag keeps the sign in the low bit: 3 becomes 1 ^ -1 = -2, and 4 becomes 2.
  first_ = static_cast<std::int64_t>(first >> 1) ^ -static_cast<std::int64_t>(first & 1);
  left_ = total_;
  firstGiven_ = false;
  inBlock_ = false;
  afterHeader_ = p_;
  return true;
}

// p_ must stand at a block header; Get sees to that by moving it after each finished miniblock.
// Widths are checked only when their miniblock is reached, as unused ones at the end may hold
// anything.
bool DeltaDecoder::startBlock(std::string& error) {
  std::uint64_t md;
  if (!ReadUleb(p_, end_, md)) {
    error = "DELTA_BINARY_PACKED block header is cut short";
    return false;
  }
  minDelta_ = static_cast<std::int64_t>(md >> 1) ^ -static_cast<std::int64_t>(md & 1);
  if (static_cast<std::uint64_t>(end_ - p_) < miniblocks_) {
    error = "DELTA_BINARY_PACKED block header is cut short";
    return false;
  }
  for (std::uint64_t i = 0; i < miniblocks_; ++i) widths_[i] = p_[i];
  p_ += miniblocks_;
  miniblock_ = 0;
  inMiniblock_ = 0;
  miniblockBase_ = p_;
  inBlock_ = true;
  return true;
}

// The first value comes from the header, so a single value needs no block. After a failure in a
// block, `out` may be partly filled and the position moved on.
bool DeltaDecoder::Get(std::int64_t* out, std::size_t n, std::string& error) {
  if (n > left_) {
    error = "DELTA_BINARY_PACKED data holds fewer values than needed";
    return false;
  }
  std::size_t i = 0;
  if (i < n && !firstGiven_) {
    out[i++] = first_;
    last_ = first_;
    firstGiven_ = true;
    --left_;
  }
  while (i < n) {
    if (!inBlock_ || miniblock_ == miniblocks_) {
      if (!startBlock(error)) return false;
    }
    int width = widths_[miniblock_];
    if (width > 64) {
      error = "DELTA_BINARY_PACKED miniblock wider than 64 bits";
      return false;
    }
    std::uint64_t mbBytes = perMiniblock_ * static_cast<std::uint64_t>(width) / 8;
    std::size_t avail = static_cast<std::size_t>(end_ - miniblockBase_);
    std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(perMiniblock_ - inMiniblock_, n - i));
    // The bits of the values taken must be present; the rest of a last
    // miniblock is padding that a writer may have cut.
    std::uint64_t bitsNeeded = (inMiniblock_ + take) * static_cast<std::uint64_t>(width);
    if ((bitsNeeded + 7) / 8 > avail) {
      error = "DELTA_BINARY_PACKED data is cut short";
      return false;
    }
    std::size_t span = static_cast<std::size_t>(std::min<std::uint64_t>(mbBytes, avail));
    std::uint64_t bit = inMiniblock_ * static_cast<std::uint64_t>(width);
    std::uint64_t v = static_cast<std::uint64_t>(last_);
    for (std::size_t k = 0; k < take; ++k, bit += static_cast<std::uint64_t>(width)) {
      // The packed number is the excess over the smallest delta: after 10, with minDelta_ -2 and a
      // packed 5, comes 13. Unsigned sums keep wraparound defined.
      v += static_cast<std::uint64_t>(minDelta_) + ReadBitsLsb(miniblockBase_, span, bit, width);
      out[i + k] = static_cast<std::int64_t>(v);
    }
    last_ = static_cast<std::int64_t>(v);
    i += take;
    left_ -= take;
    inMiniblock_ += take;
    if (inMiniblock_ == perMiniblock_) {
      // Moving by span instead of mbBytes keeps the base within end_ when the final padding is
      // missing.
      miniblockBase_ += span;
      ++miniblock_;
      inMiniblock_ = 0;
      p_ = miniblockBase_;
    }
  }
  return true;
}

// Starts from the header, whatever Get has taken. With 100 deltas in miniblocks of 32, four are
// passed, the last in full although it holds 4 values, so here its padding must be present.
bool DeltaDecoder::EndOffset(std::size_t& offset, std::string& error) const {
  const std::uint8_t* p = afterHeader_;
  std::uint64_t deltas = total_ > 0 ? total_ - 1 : 0;
  while (deltas > 0) {
    std::uint64_t md;
    if (!ReadUleb(p, end_, md) || static_cast<std::uint64_t>(end_ - p) < miniblocks_) {
      error = "DELTA_BINARY_PACKED block header is cut short";
      return false;
    }
    const std::uint8_t* widths = p;
    p += miniblocks_;
    for (std::uint64_t m = 0; m < miniblocks_ && deltas > 0; ++m) {
      if (widths[m] > 64) {
        error = "DELTA_BINARY_PACKED miniblock wider than 64 bits";
        return false;
      }
      std::uint64_t bytes = perMiniblock_ * widths[m] / 8;
      if (bytes > static_cast<std::uint64_t>(end_ - p)) {
        error = "DELTA_BINARY_PACKED data is cut short";
        return false;
      }
      p += bytes;
      deltas -= std::min(deltas, perMiniblock_);
    }
  }
  offset = static_cast<std::size_t>(p - data_);
  return true;
}

}  // namespace qm::parquet::detail
