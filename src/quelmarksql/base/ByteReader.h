// A bounds-checked big-endian reader over a byte view. Every read first
// checks that the bytes exist; a short read sets the reader's fault and
// yields zero or an empty view, so callers test ok() once after a group of
// fields.
#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace quelmarksql {

class ByteReader {
 public:
  explicit ByteReader(std::span<const std::uint8_t> b) : m_b(b) {}

  std::size_t left() const { return m_b.size() - m_pos; }
  std::size_t pos() const { return m_pos; }
  bool ok() const { return m_ok; }
  bool has(std::uint64_t n) const { return m_ok && n <= left(); }

  std::span<const std::uint8_t> take(std::uint64_t n) {
    if (!has(n)) {
      m_ok = false;
      m_pos = m_b.size();
      return {};
    }
    auto v = m_b.subspan(m_pos, static_cast<std::size_t>(n));
    m_pos += static_cast<std::size_t>(n);
    return v;
  }
  std::uint64_t uint(std::size_t nWidth) {
    auto v = take(nWidth);
    std::uint64_t u = 0;
    for (std::uint8_t by : v) u = (u << 8) | by;
    return u;
  }
  std::uint8_t u8() { return static_cast<std::uint8_t>(uint(1)); }
  std::uint16_t u16() { return static_cast<std::uint16_t>(uint(2)); }
  std::uint32_t u32() { return static_cast<std::uint32_t>(uint(4)); }
  std::uint64_t u64() { return uint(8); }
  bool flagY() { return u8() == 0x59; }
  // A 16-bit byte length followed by that many bytes, as text.
  std::string text16() {
    auto v = take(u16());
    return std::string(v.begin(), v.end());
  }

 private:
  std::span<const std::uint8_t> m_b;
  std::size_t m_pos = 0;
  bool m_ok = true;
};

}  // namespace quelmarksql
