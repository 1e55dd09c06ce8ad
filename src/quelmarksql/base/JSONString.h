// JSON string literals written by hand where a document is assembled piece
// by piece (result metadata, rows of the Rust family).
#pragma once

#include <string>
#include <string_view>

namespace quelmarksql {

enum class JSONStringStyle {
  // \" \\ \b \f \n \r \t as short escapes, the other control characters as
  // \u00XX; a byte that begins no valid UTF-8 sequence becomes U+FFFD.
  Plain,
  // Safe inside HTML too: \" \\ \n \r \t as short escapes, "<", ">", "&" and
  // the other control characters as \u00XX; a byte that begins no valid
  // UTF-8 sequence becomes the escape \ufffd.
  HTMLSafe,
};

// Appends `s` as a JSON string literal, quotes included. U+2028 and U+2029
// are escaped in both styles; every other valid character is copied.
void appendJSONString(std::string& out, std::string_view s, JSONStringStyle style);

}  // namespace quelmarksql
