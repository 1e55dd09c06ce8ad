// Decoders of the encodings inside pages: the RLE/bit-packed hybrid (levels,
// dictionary indices, booleans), the legacy bit-packed levels, and the
// delta encodings. Each reads only inside the bytes it was given.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

namespace qm::parquet::detail {

// Reads an unsigned LEB128 number of up to 64 bits; false when the bytes end
// or the number is too long.
bool ReadUleb(const std::uint8_t*& p, const std::uint8_t* end, std::uint64_t& out);

// The value of `width` bits (0 to 64) at bit `bit` of `base` (least
// significant bit first); the bits must lie inside `size` bytes.
inline std::uint64_t ReadBitsLsb(const std::uint8_t* base, std::size_t size, std::uint64_t bit, int width) {
  if (width == 0) return 0;
  std::size_t byte = static_cast<std::size_t>(bit >> 3);
  int shift = static_cast<int>(bit & 7);
  std::uint64_t lo = 0;
  if (byte + 8 <= size) {
    std::memcpy(&lo, base + byte, 8);
  } else {
    for (std::size_t i = 0; byte + i < size && i < 8; ++i) lo |= std::uint64_t{base[byte + i]} << (8 * i);
  }
  std::uint64_t v = lo >> shift;
  if (shift + width > 64) {
    std::uint64_t hi = byte + 8 < size ? base[byte + 8] : 0;
    v |= hi << (64 - shift);
  }
  return width == 64 ? v : (v & ((std::uint64_t{1} << width) - 1));
}

// The RLE/bit-packed hybrid of values of `bitWidth` bits (0 to 32).
class RleDecoder {
 public:
  void Init(const std::uint8_t* data, std::size_t size, int bitWidth);
  // Decodes up to n values; fewer when the data ends (or is malformed: see
  // Failed()).
  std::size_t Get(std::uint32_t* out, std::size_t n);
  // Takes the next n values when they all lie in one run that repeats
  // `value`, and answers true; otherwise takes nothing and answers false.
  bool SkipRepeated(std::uint32_t value, std::size_t n) {
    if (left_ == 0 && !nextRun()) return false;
    if (packed_ || repeated_ != value || left_ < n) return false;
    left_ -= n;
    return true;
  }
  bool Failed() const { return failed_; }

 private:
  bool nextRun();

  const std::uint8_t* p_ = nullptr;
  const std::uint8_t* end_ = nullptr;
  int bitWidth_ = 0;
  bool failed_ = false;
  // Current run.
  bool packed_ = false;
  std::uint64_t left_ = 0;  // values left in the run
  std::uint32_t repeated_ = 0;
  const std::uint8_t* packedBase_ = nullptr;
  std::size_t packedSize_ = 0;
  std::uint64_t packedBit_ = 0;
};

// The legacy BIT_PACKED levels: values packed most significant bit first.
class BitPackedMsbDecoder {
 public:
  void Init(const std::uint8_t* data, std::size_t size, int bitWidth) {
    data_ = data;
    size_ = size;
    bitWidth_ = bitWidth;
    bit_ = 0;
  }
  std::size_t Get(std::uint32_t* out, std::size_t n);

 private:
  const std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
  int bitWidth_ = 0;
  std::uint64_t bit_ = 0;
};

// DELTA_BINARY_PACKED numbers (INT32 and INT64 alike, in 64-bit arithmetic
// that wraps as the format's writers do).
class DeltaDecoder {
 public:
  // Reads the header; an error text on failure.
  bool Init(const std::uint8_t* data, std::size_t size, std::string& error);
  std::uint64_t TotalValues() const { return total_; }
  std::uint64_t ValuesLeft() const { return left_; }
  // The next n values; false with an error text when the data is malformed
  // or ends early.
  bool Get(std::int64_t* out, std::size_t n, std::string& error);
  // Where the encoded values end (the first byte after the last miniblock
  // that holds a value); walks the rest of the blocks without decoding.
  bool EndOffset(std::size_t& offset, std::string& error) const;

 private:
  bool startBlock(std::string& error);

  const std::uint8_t* data_ = nullptr;
  const std::uint8_t* end_ = nullptr;
  const std::uint8_t* p_ = nullptr;  // next unread byte
  const std::uint8_t* afterHeader_ = nullptr;
  std::uint64_t blockSize_ = 0;
  std::uint64_t miniblocks_ = 0;
  std::uint64_t perMiniblock_ = 0;
  std::uint64_t total_ = 0;
  std::uint64_t left_ = 0;
  std::int64_t first_ = 0;
  bool firstGiven_ = false;
  // Current block.
  std::int64_t minDelta_ = 0;
  std::uint8_t widths_[256] = {};
  std::uint64_t miniblock_ = 0;     // index of the current miniblock
  std::uint64_t inMiniblock_ = 0;   // values taken from it
  const std::uint8_t* miniblockBase_ = nullptr;
  bool inBlock_ = false;
  std::int64_t last_ = 0;
};

}  // namespace qm::parquet::detail
