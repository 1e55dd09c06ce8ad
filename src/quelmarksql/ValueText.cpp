#include "quelmarksql/ValueText.h"

namespace quelmarksql {

namespace {

// Length of the valid UTF-8 sequence at the start of s, or 1 when the first
// byte does not start one.
std::size_t utf8SequenceLength(std::string_view s) {
  const auto b0 = static_cast<unsigned char>(s[0]);
  std::size_t len;
  std::uint32_t cp;
  if (b0 < 0x80) return 1;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2;
    cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3;
    cp = b0 & 0x0F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4;
    cp = b0 & 0x07;
  } else {
    return 1;
  }
  if (s.size() < len) return 1;
  for (std::size_t i = 1; i < len; ++i) {
    const auto b = static_cast<unsigned char>(s[i]);
    if ((b & 0xC0) != 0x80) return 1;
    cp = cp << 6 | (b & 0x3F);
  }
  if ((len == 3 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF))) {
    return 1;
  }
  return len;
}

}  // namespace

std::string_view limitWidthUTF8(std::string_view s, std::uint64_t nLimit) {
  if (s.size() <= nLimit) return s;
  std::size_t end = 0;
  while (end < s.size()) {
    const std::size_t len = utf8SequenceLength(s.substr(end));
    if (end + len > nLimit) break;
    end += len;
  }
  return s.substr(0, end);
}

// padByteSlice and fixedWidthBytes are ByteSliceUtil's.

}  // namespace quelmarksql
