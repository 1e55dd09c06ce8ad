/*
 * Checks the JSON string writer by running a table of inputs through both of its styles. Each row
 * holds the input and the complete literal, quotes included, expected from the Plain and the
 * HTMLSafe style.
 */
#include "quelmarksql/base/JSONString.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace quelmarksql {
namespace {

// The writer appends to a caller's string, so starting from an empty one isolates the literal.
std::string literal(std::string_view in, JSONStringStyle style) {
  std::string s;
  appendJSONString(s, in, style);
  return s;
}

TEST(JSONString, PlainAndHTMLSafeStyles) {
  struct Case {
    std::string in, plain, htmlSafe;
  };
  const std::vector<Case> cases = {
      {"a\"b\\c", R"("a\"b\\c")", R"("a\"b\\c")"},
      {"\b\f\n\r\t", R"("\b\f\n\r\t")", R"("\u0008\u000c\n\r\t")"},
      {std::string("\x00\x01\x1f\x7f", 4), "\"\\u0000\\u0001\\u001f\x7f\"", "\"\\u0000\\u0001\\u001f\x7f\""},
      {"<&>", R"("<&>")", R"("\u003c\u0026\u003e")"},
      {"\xE2\x80\xA8\xE2\x80\xA9", R"("\u2028\u2029")", R"("\u2028\u2029")"},
      {"\xC3\xA9\xF0\x9F\x98\x80", "\"\xC3\xA9\xF0\x9F\x98\x80\"", "\"\xC3\xA9\xF0\x9F\x98\x80\""},
      // Each byte that begins no valid sequence is replaced on its own:
      // stray, overlong, surrogate and cut-off forms.
      {"a\xFF" "b", "\"a\xEF\xBF\xBD" "b\"", R"("a\ufffdb")"},
      {"\xC0\xAF", "\"\xEF\xBF\xBD\xEF\xBF\xBD\"", R"("\ufffd\ufffd")"},
      {"\xED\xA0\x80", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\"", R"("\ufffd\ufffd\ufffd")"},
      {"\xE2\x82", "\"\xEF\xBF\xBD\xEF\xBF\xBD\"", R"("\ufffd\ufffd")"},
      {"", R"("")", R"("")"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(literal(c.in, JSONStringStyle::Plain), c.plain) << c.in;
    EXPECT_EQ(literal(c.in, JSONStringStyle::HTMLSafe), c.htmlSafe) << c.in;
  }
}

}  // namespace
}  // namespace quelmarksql
