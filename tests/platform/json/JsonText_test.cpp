/*
 * Exercises the JSON text layer: validating a text, finding where a value ends, decoding strings,
 * walking an object's members, splitting into tokens and pulling array elements out of a byte
 * stream. The in-memory checks mostly run texts against an expected result or the start of an
 * expected error. The stream checks feed ArrayStream from Trickle, which limits how many bytes are
 * visible at a time, and readArray calls Open and then Next until the array closes or fails. The
 * same elements and errors must come out whatever the chunk size.
 */
#include "platform/json/JsonText.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace qm::json;

namespace {

TEST(JsonText, ValuesAndTheirEnds) {
  struct Case {
    std::string text;
    std::string error;  // empty: valid; else the start of the error text
  } cases[] = {
      {"0", ""},
      {"-12.5e+3", ""},
      {" {\"a\": [1, true, false, null, \"x\\u00e9\\\"\"], \"b\": {}} ", ""},
      {"\"tab\\tquote\\\"\"", ""},
      {"\"bytes \xff kept\"", ""},
      {"01", "invalid character '1' after top-level value"},
      {"[1,]", "invalid character ']' looking for beginning of value"},
      {"{\"a\" 1}", "invalid character '1' after object key"},
      {"{\"a\": 1,}", "invalid character '}' looking for beginning of object key string"},
      {"\"ctl\x01\"", "invalid character '\\x01' in string literal"},
      {"\"\\x\"", "invalid character 'x' in string escape code"},
      {"\"\\u12g4\"", "invalid character 'g' in \\u hexadecimal character escape"},
      {"-", "unexpected end of JSON input"},
      {"1.", "unexpected end of JSON input"},
      {"1.e3", "invalid character 'e' after decimal point in numeric literal"},
      {"tru", "unexpected end of JSON input"},
      {"nul!", "invalid character '!' in literal"},
      {"[1 2]", "invalid character '2' after array element"},
      {"", "unexpected end of JSON input"},
  };
  for (const auto& c : cases) {
    qm::Error err = Validate(c.text);
    if (c.error.empty()) {
      EXPECT_TRUE(err.IsNil()) << c.text << ": " << err.Text();
    } else {
      EXPECT_EQ(err.Text().rfind(c.error, 0), 0u) << c.text << ": " << err.Text();
    }
  }
  // The offset is one past the closing bracket: two spaces, then [ at 2 and its ] at 16 give 17.
  // The ] at 13 is inside a string and must not end the array, and the tail is not judged.
  auto end = ScanValue("  [1, {\"x\": \"]\"}] tail", 0);
  ASSERT_TRUE(end.ok());
  EXPECT_EQ(*end, 17u);
}

TEST(JsonText, NestingIsBounded) {
  const std::string ok = std::string(kMaxDepth, '[') + std::string(kMaxDepth, ']');
  EXPECT_TRUE(Validate(ok).IsNil());
  const std::string deep = std::string(kMaxDepth + 1, '[') + std::string(kMaxDepth + 1, ']');
  EXPECT_EQ(Validate(deep).Text().rfind("exceeded max depth of 10000", 0), 0u);
  // Far deeper input ends in the same error, without exhausting the stack.
  EXPECT_FALSE(Validate(std::string(5'000'000, '{')).IsNil());
}

TEST(JsonText, Strings) {
  struct Case {
    std::string token;
    std::string text;
  } cases[] = {
      {"\"plain\"", "plain"},
      {"\"a\\/b\\\\c\\n\\r\\t\\b\\f\"", "a/b\\c\n\r\t\b\f"},
      {"\"\\u00e9\\u20ac\"", "é€"},
      {"\"\\ud83d\\ude00\"", "\xF0\x9F\x98\x80"},
      {"\"\\ud83dx\"", "\xEF\xBF\xBDx"},
      {"\"\\ude00\"", "\xEF\xBF\xBD"},
      {"\"bad \xc3\x28 byte\"", "bad \xEF\xBF\xBD( byte"},
  };
  // A surrogate pair joins into one four-byte character, while a lone half becomes U+FFFD, the
  // bytes EF BF BD. In the last row C3 wants a continuation byte and 28 is none, so C3 alone is
  // replaced and the ( survives.
  for (const auto& c : cases) {
    std::string out;
    ASSERT_TRUE(DecodeString(c.token, out)) << c.token;
    EXPECT_EQ(out, c.text) << c.token;
  }
  std::string out;
  EXPECT_FALSE(DecodeString("\"\\q\"", out));
  EXPECT_FALSE(DecodeString("x", out));
  std::string scratch;
  std::string_view view;
  ASSERT_TRUE(StringText("\"key\"", scratch, view));
  EXPECT_EQ(view, "key");
  ASSERT_TRUE(StringText("\"k\\u0065y\"", scratch, view));
  EXPECT_EQ(view, "key");
}

TEST(JsonText, MembersAndTokens) {
  std::vector<std::pair<std::string, std::string>> got;
  qm::Error err = ForEachMember(" {\"a\" : 1 , \"b\\u0021\":{\"c\":[1, 2]}, \"d\": \"x\"} ",
                                [&got](std::string_view k, std::string_view v) { got.emplace_back(k, v); });
  ASSERT_TRUE(err.IsNil()) << err.Text();
  EXPECT_EQ(got, (std::vector<std::pair<std::string, std::string>>{{"a", "1"}, {"b!", "{\"c\":[1, 2]}"}, {"d", "\"x\""}}));
  EXPECT_FALSE(ForEachMember("[1]", [](std::string_view, std::string_view) { ADD_FAILURE(); }).IsNil());
  // The first member is well formed, yet the callback must not run: the text after the object has
  // to be noticed before a member is handed out.
  EXPECT_FALSE(ForEachMember("{\"a\": 1} 2", [](std::string_view, std::string_view) { ADD_FAILURE(); }).IsNil());
  Tokenizer t("{\"k\": [1, \"s\"], \"n\": null}");
  std::string kinds;
  Tokenizer::Token tok;
  for (auto r = t.Next(tok); r.ok() && *r; r = t.Next(tok)) kinds += std::string(tok.text) + " ";
  // Commas and colons produce no token, and string tokens keep their quotes.
  EXPECT_EQ(kinds, "{ \"k\" [ 1 \"s\" ] \"n\" null } ");
}

// A stream that hands out at most n bytes per look.
class Trickle : public ByteSource {
 public:
  Trickle(std::string s, std::size_t n) : m_s(std::move(s)), m_n(n) {}
  // Looking does not advance: the same bytes come back until Consume is called. At the end k is 0,
  // and the empty span together with an Err that reports nothing means end of input.
  std::span<const std::uint8_t> Peek() override {
    const std::size_t k = std::min(m_n, m_s.size() - m_pos);
    return {reinterpret_cast<const std::uint8_t*>(m_s.data()) + m_pos, k};
  }
  void Consume(std::size_t n) override { m_pos += n; }
  qm::Error Err() const override { return {}; }
  std::size_t position() const { return m_pos; }

 private:
  std::string m_s;
  std::size_t m_n;
  std::size_t m_pos = 0;
};

struct ArrayResult {
  std::vector<std::string> elements;
  std::string error;
};
ArrayResult readArray(const std::string& text, std::size_t chunk) {
  Trickle src(text, chunk);
  ArrayStream a(src);
  ArrayResult out;
  if (qm::Error e = a.Open()) {
    out.error = e.Text();
    return out;
  }
  for (;;) {
    std::string raw;
    auto r = a.Next(raw);
    if (!r.ok()) {
      out.error = r.error().Text();
      return out;
    }
    if (!*r) return out;
    out.elements.push_back(raw);
  }
}

TEST(JsonText, ArrayElementsFromAStreamInAnyChunks) {
  // Brackets and an escaped quote inside strings, and a string ending in an escaped backslash,
  // would mislead a reader that merely counted brackets or looked one character back.
  const std::string text = " [ {\"a\": \"]}\\\"[\"} ,\n[1, [2]], \"s\\\\\" , -1.5e2, {} ] trailing {";
  const std::vector<std::string> want = {"{\"a\": \"]}\\\"[\"}", "[1, [2]]", "\"s\\\\\"", "-1.5e2", "{}"};
  for (std::size_t chunk : {1u, 2u, 3u, 7u, 4096u}) {
    ArrayResult r = readArray(text, chunk);
    EXPECT_EQ(r.error, "") << chunk;
    EXPECT_EQ(r.elements, want) << chunk;
  }
  // Nothing after the closing bracket is taken.
  Trickle src(text, 5);
  ArrayStream a(src);
  ASSERT_TRUE(a.Open().IsNil());
  std::string raw;
  for (auto r = a.Next(raw); r.ok() && *r; r = a.Next(raw)) {
  }
  EXPECT_EQ(text.substr(src.position()), " trailing {");
  // Asking again after the end gives the end again, not an error from the trailing text.
  auto again = a.Next(raw);
  EXPECT_TRUE(again.ok() && !*again);
}

TEST(JsonText, ArraysThatAreNotWhole) {
  struct Case {
    std::string text;
    // Counts the elements delivered before the error: [1 yields its 1 even though the array is not
    // closed, while the object broken by a ] in [{"a": 1]] is not delivered.
    std::size_t nElements;
    std::string error;
  } cases[] = {
      {"[]", 0, ""},
      {"[1", 1, "unexpected end of JSON input"},
      {"[1,", 1, "unexpected end of JSON input"},
      {"[1, {\"a\":", 1, "unexpected end of JSON input"},
      {"[1,]", 1, "invalid character ']' looking for beginning of value"},
      {"[1 2]", 1, "invalid character '2' after array element"},
      {"[,1]", 0, "invalid character ','"},
      {"[{\"a\": 1]]", 0, "invalid character ']' after object key:value pair"},
      {"{}", 0, "invalid character '{' looking for beginning of array"},
      {"", 0, "unexpected end of JSON input"},
  };
  for (const auto& c : cases) {
    for (std::size_t chunk : {1u, 4096u}) {
      ArrayResult r = readArray(c.text, chunk);
      if (c.error.empty()) {
        EXPECT_EQ(r.error, "") << c.text;
      } else {
        EXPECT_EQ(r.error.rfind(c.error, 0), 0u) << c.text << ": " << r.error;
      }
      EXPECT_EQ(r.elements.size(), c.nElements) << c.text;
    }
  }
}

}  // namespace
