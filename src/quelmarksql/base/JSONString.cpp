/*
 * Writes text as a quoted JSON literal in a single pass, appending to the caller's string. Each
 * step takes either one whole UTF-8 sequence or one byte, so malformed input cannot stall the loop
 * or swallow the valid characters after it.
 */
#include "quelmarksql/base/JSONString.h"

#include <cstdint>

#include "platform/Utf8.h"

namespace quelmarksql {

void appendJSONString(std::string& out, std::string_view s, JSONStringStyle style) {
  static constexpr char kHex[] = "0123456789abcdef";
  const bool bHTMLSafe = style == JSONStringStyle::HTMLSafe;
  out += '"';
  for (std::size_t i = 0; i < s.size();) {
    const auto c = static_cast<std::uint8_t>(s[i]);
    const std::size_t n = qm::Utf8SequenceLength(s, i);
    // Only the offending byte is consumed: 0xFF followed by "a" gives one replacement character
    // and then "a".
    if (n == 0) {
      out += bHTMLSafe ? "\\ufffd" : "\xEF\xBF\xBD";
      ++i;
      continue;
    }
    if (n > 1) {
      if (n == 3 && c == 0xE2 && static_cast<std::uint8_t>(s[i + 1]) == 0x80 &&
          (static_cast<std::uint8_t>(s[i + 2]) == 0xA8 || static_cast<std::uint8_t>(s[i + 2]) == 0xA9)) {
        out += static_cast<std::uint8_t>(s[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
      } else {
        out.append(s.substr(i, n));
      }
      i += n;
      continue;
    }
    ++i;
    switch (c) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      case '\b':
        if (!bHTMLSafe) {
          out += "\\b";
          continue;
        }
        break;
      case '\f':
        if (!bHTMLSafe) {
          out += "\\f";
          continue;
        }
        break;
      default: break;
    }
    if (c < 0x20 || (bHTMLSafe && (c == '<' || c == '>' || c == '&'))) {
      out += "\\u00";
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  out += '"';
}

}  // namespace quelmarksql
