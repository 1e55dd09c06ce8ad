#include "quelmarksql/base/OutsideText.h"

#include <algorithm>

#include "platform/Format.h"
#include "platform/Utf8.h"
#include "quelmarksql/base/URL.h"

namespace quelmarksql {

namespace {

// Whether the well-formed sequence `seq` is a character that acts on what
// a reader sees rather than showing itself: a C1 control (terminals obey
// them as they do the C0 ones), a bidirectional formatting character (it
// reorders the text around it), or a line or paragraph separator.
bool isFormattingCharacter(std::string_view seq) {
  const auto b = [&](std::size_t k) { return static_cast<unsigned char>(seq[k]); };
  if (seq.size() == 2) return (b(0) == 0xC2 && b(1) <= 0x9F) || (b(0) == 0xD8 && b(1) == 0x9C);
  if (seq.size() != 3 || b(0) != 0xE2) return false;
  if (b(1) == 0x80) return b(2) == 0x8E || b(2) == 0x8F || (b(2) >= 0xA8 && b(2) <= 0xAE);
  return b(1) == 0x81 && b(2) >= 0xA6 && b(2) <= 0xA9;
}

}  // namespace

std::string outsideText(std::string_view s, std::size_t uMaxBytes) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(std::min(s.size(), uMaxBytes) + 16);
  const auto escapeByte = [&](unsigned char c) {
    out += '\\';
    out += 'x';
    out += kHex[c >> 4];
    out += kHex[c & 15];
  };
  std::size_t i = 0;
  while (i < s.size()) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    const std::size_t n = qm::Utf8SequenceLength(s, i);
    const std::size_t uTaken = std::max<std::size_t>(n, 1);
    // Kept whole or not at all: a cut never splits a UTF-8 sequence.
    if (i + uTaken > uMaxBytes) break;
    if (c < 0x80) {
      if (c == '\\') {
        out += "\\\\";
      } else if (c < 0x20 || c == 0x7F) {
        escapeByte(c);
      } else {
        out += static_cast<char>(c);
      }
    } else if (n == 0 || isFormattingCharacter(s.substr(i, n))) {
      // A byte outside a well-formed sequence may be read as a C1 control
      // (a lone 0x9B introduces a terminal's control sequence); it and the
      // formatting characters are written as escapes of their bytes.
      for (std::size_t k = 0; k < uTaken; ++k) escapeByte(static_cast<unsigned char>(s[i + k]));
    } else {
      out.append(s.substr(i, n));
    }
    i += uTaken;
  }
  if (i < s.size()) out += qm::Sprintf("... (%v bytes)", s.size());
  return out;
}

std::string outsideURL(std::string_view sURL) { return outsideText(redactURL(sURL), kMaxOutsideURLBytes); }

}  // namespace quelmarksql
