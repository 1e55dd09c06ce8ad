// JSON text as the data-file readers need it: raw values (the exact text of
// one value) rather than a document tree.
//
//   ScanValue(s, pos)         checks one value from pos on; its end
//   ForEachMember(obj, f)     f(key, raw value) for each member of one object
//   DecodeString(tok, out)    the text of a string token, escapes resolved
//   Tokenizer                 tokens of a text: brackets, strings, literals
//   ArrayStream               the elements of one array read from a byte
//                             stream, each as its raw text
//
// Grammar: RFC 8259. Invalid UTF-8 inside strings is accepted as it stands
// (DecodeString replaces it); nesting is limited to kMaxDepth levels so that
// no input can exhaust the stack or the heap through depth alone.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/Error.h"
#include "platform/Result.h"

namespace qm::json {

inline constexpr std::size_t kMaxDepth = 10000;

inline bool IsSpace(unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
std::string_view TrimSpace(std::string_view s);

// Checks the one value that starts at s[pos] (white space before it is
// skipped) and returns the offset just past it.
Result<std::size_t> ScanValue(std::string_view s, std::size_t pos = 0);
// The text is exactly one value, with white space around it allowed.
Error Validate(std::string_view s);

// Decodes a string token (quotes included) into out: escapes resolved,
// invalid UTF-8 and unpaired surrogates replaced by U+FFFD. False when the
// token is malformed (out is then unspecified).
bool DecodeString(std::string_view token, std::string& out);
// The key of a string token: its inner text when it holds no escape (a view
// into the token), else decoded into scratch. Empty view and false when
// malformed.
bool StringText(std::string_view token, std::string& scratch, std::string_view& text);

// Calls f(key, raw) for every member of the object text `s` (white space
// around it allowed), keys decoded, raw values as written (no white space
// around them). The whole text is checked first: an error for malformed
// JSON or for a value that is not an object; f is then never called.
template <class F>
Error ForEachMember(std::string_view s, F&& f);

// Tokens of a text: brackets, strings (raw, with quotes) and literals
// (numbers, true, false, null); commas, colons and white space are passed
// over. Works on unchecked text: a malformed token is an error.
class Tokenizer {
 public:
  enum class Kind : std::uint8_t { BeginObject, EndObject, BeginArray, EndArray, String, Literal };
  struct Token {
    Kind kind = Kind::Literal;
    std::string_view text;
  };

  explicit Tokenizer(std::string_view s) : s_(s) {}
  // The next token; false at the end of the text.
  Result<bool> Next(Token& tok);
  // The next byte that is not white space, comma or colon, without taking
  // it; -1 at the end.
  int PeekByte();
  // The next value whole, as its raw text (checked).
  Result<std::string_view> NextRaw();

 private:
  void skip();
  std::string_view s_;
  std::size_t pos_ = 0;
};

// Bytes on demand: what is buffered (empty at the end of the stream or after
// a failure, which Err tells), and dropping what was used.
class ByteSource {
 public:
  virtual ~ByteSource() = default;
  virtual std::span<const std::uint8_t> Peek() = 0;
  virtual void Consume(std::size_t n) = 0;
  virtual Error Err() const = 0;
};

// The elements of one array in a stream: Open takes the opening bracket,
// Next gives each element's raw text (checked) and then the end at the
// closing bracket. Nothing after the closing bracket is read. A stream that
// ends before the closing bracket is an error.
class ArrayStream {
 public:
  explicit ArrayStream(ByteSource& src) : src_(src) {}

  // White space, then "[". Errors: the stream's failure, its end, or another byte.
  Error Open();
  // The first byte of the next element, or of the closing bracket, without
  // taking it; -1 when the stream ends (or fails) first.
  int PeekElement();
  // The next element into raw; false at the closing bracket (taken).
  Result<bool> Next(std::string& raw);

 private:
  int peekNonSpace();
  Error readExtent(std::string& raw);

  ByteSource& src_;
  bool first_ = true;       // no element is due to be followed by a comma
  bool afterComma_ = false; // a comma was taken: an element must follow
  bool closed_ = false;
  std::uint64_t offset_ = 0;  // bytes taken so far, for messages
};

// ---------------------------------------------------------------------------

namespace detail {
Error MemberError(std::string_view s, std::size_t pos, std::string_view what);
}  // namespace detail

template <class F>
Error ForEachMember(std::string_view s, F&& f) {
  if (Error e = Validate(s)) return e;
  std::size_t i = 0;
  while (i < s.size() && IsSpace(static_cast<unsigned char>(s[i]))) ++i;
  if (i >= s.size() || s[i] != '{') return detail::MemberError(s, i, "value is not an object");
  ++i;
  std::string scratch;
  for (;;) {
    while (IsSpace(static_cast<unsigned char>(s[i]))) ++i;
    if (s[i] == '}') return {};
    if (s[i] == ',') {
      ++i;
      continue;
    }
    // a key (checked above: it is a string followed by a colon)
    auto keyEnd = ScanValue(s, i);
    if (!keyEnd.ok()) return keyEnd.error();
    std::string_view key;
    if (!StringText(s.substr(i, *keyEnd - i), scratch, key)) return detail::MemberError(s, i, "malformed key");
    i = *keyEnd;
    while (IsSpace(static_cast<unsigned char>(s[i]))) ++i;
    ++i;  // the colon
    while (IsSpace(static_cast<unsigned char>(s[i]))) ++i;
    auto valueEnd = ScanValue(s, i);
    if (!valueEnd.ok()) return valueEnd.error();
    f(key, s.substr(i, *valueEnd - i));
    i = *valueEnd;
  }
}

}  // namespace qm::json
