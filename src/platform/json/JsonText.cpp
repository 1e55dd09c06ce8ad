/*
 * Checks, cuts out and decodes JSON text without building a tree. ScanValue holds the grammar: it
 * walks one value with its own stack of open containers and returns the end offset, and Validate,
 * Tokenizer and ArrayStream build on it. Decoding is a separate step on a string token already cut
 * out. ArrayStream handles an element in two passes: readExtent finds its end across buffer
 * boundaries, then ScanValue checks the collected bytes. Open has to come before Next, and offsets
 * in messages count from zero.
 */
#include "platform/json/JsonText.h"

#include <cstring>

#include "platform/Format.h"
#include "platform/Utf8.h"

namespace qm::json {

namespace {

// Shows a byte so that it stays readable in a message: a newline becomes '\x0a', and bytes from
// 0x7F up are written in hex too, because one byte of a UTF-8 sequence is not a character by
// itself.
std::string quoteChar(unsigned char c) {
  if (c == '\'') return "'\\''";
  if (c == '\\') return "'\\\\'";
  if (c >= 0x20 && c < 0x7F) return std::string("'") + static_cast<char>(c) + "'";
  return Sprintf("'\\x%02x'", static_cast<unsigned>(c));
}

Error invalidChar(unsigned char c, std::string_view context, std::size_t pos) {
  return Error::New(Sprintf("invalid character %v %v (offset %v)", quoteChar(c), context, pos));
}

Error unexpectedEnd() { return Error::New("unexpected end of JSON input"); }

bool isDigit(unsigned char c) { return c >= '0' && c <= '9'; }

// The digit's value from 0 to 15, or -1 for any other byte; callers test for the negative result.
int hexValue(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A string from its opening quote at s[i]; the offset past its closing quote.
Result<std::size_t> scanString(std::string_view s, std::size_t i) {
  ++i;
  for (;;) {
    // Plain bytes in a run.
    while (i < s.size()) {
      const auto c = static_cast<unsigned char>(s[i]);
      // Bytes from 0x80 up pass unchecked here; DecodeString deals with invalid UTF-8 later. The
      // cast to unsigned matters, since a signed char above 0x7F would count as a control
      // character.
      if (c == '"' || c == '\\' || c < 0x20) break;
      ++i;
    }
    if (i >= s.size()) return unexpectedEnd();
    const auto c = static_cast<unsigned char>(s[i]);
    // An escaped quote never gets here, because the escape branch steps over both of its bytes.
    if (c == '"') return i + 1;
    if (c < 0x20) return invalidChar(c, "in string literal", i);
    // an escape
    if (i + 1 >= s.size()) return unexpectedEnd();
    const auto e = static_cast<unsigned char>(s[i + 1]);
    switch (e) {
      case '"': case '\\': case '/': case 'b': case 'f': case 'n': case 'r': case 't':
        i += 2;
        break;
      case 'u':
        for (std::size_t k = 2; k < 6; ++k) {
          if (i + k >= s.size()) return unexpectedEnd();
          if (hexValue(static_cast<unsigned char>(s[i + k])) < 0)
            return invalidChar(static_cast<unsigned char>(s[i + k]), "in \\u hexadecimal character escape", i + k);
        }
        i += 6;
        break;
      default:
        return invalidChar(e, "in string escape code", i + 1);
    }
  }
}

// Needs i within s, on a minus sign or a digit. It returns the offset where the number stops and
// leaves it to the caller to judge what follows: "12abc" gives 2.
Result<std::size_t> scanNumber(std::string_view s, std::size_t i) {
  const std::size_t n = s.size();
  if (s[i] == '-') {
    ++i;
    if (i >= n) return unexpectedEnd();
  }
  // A leading zero stands alone: for "01" the scan ends after the 0, and the caller then meets a
  // stray 1.
  if (s[i] == '0') {
    ++i;
  } else if (isDigit(static_cast<unsigned char>(s[i]))) {
    while (i < n && isDigit(static_cast<unsigned char>(s[i]))) ++i;
  } else {
    return invalidChar(static_cast<unsigned char>(s[i]), "in numeric literal", i);
  }
  if (i < n && s[i] == '.') {
    ++i;
    // A fraction needs a digit: "1." reports the end of input, "1.x" reports the x.
    if (i >= n) return unexpectedEnd();
    if (!isDigit(static_cast<unsigned char>(s[i])))
      return invalidChar(static_cast<unsigned char>(s[i]), "after decimal point in numeric literal", i);
    while (i < n && isDigit(static_cast<unsigned char>(s[i]))) ++i;
  }
  if (i < n && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    // The sign is optional but a digit is not, so "1e+" is an error as well.
    if (i < n && (s[i] == '+' || s[i] == '-')) ++i;
    if (i >= n) return unexpectedEnd();
    if (!isDigit(static_cast<unsigned char>(s[i])))
      return invalidChar(static_cast<unsigned char>(s[i]), "in exponent of numeric literal", i);
    while (i < n && isDigit(static_cast<unsigned char>(s[i]))) ++i;
  }
  return i;
}

Result<std::size_t> scanLiteral(std::string_view s, std::size_t i, std::string_view word) {
  for (std::size_t k = 0; k < word.size(); ++k) {
    // Text cut short, such as "tru", counts as an unexpected end; "trux" is reported at its fourth
    // byte, offset 3.
    if (i + k >= s.size()) return unexpectedEnd();
    if (s[i + k] != word[k]) return invalidChar(static_cast<unsigned char>(s[i + k]), "in literal", i + k);
  }
  return i + word.size();
}

std::size_t skipSpace(std::string_view s, std::size_t i) {
  while (i < s.size() && IsSpace(static_cast<unsigned char>(s[i]))) ++i;
  return i;
}

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

}  // namespace

// Returns a view into s, so s must outlive it. For text of nothing but white space b reaches e,
// the second loop stops at once and the view is empty.
std::string_view TrimSpace(std::string_view s) {
  std::size_t b = 0;
  std::size_t e = s.size();
  while (b < e && IsSpace(static_cast<unsigned char>(s[b]))) ++b;
  while (e > b && IsSpace(static_cast<unsigned char>(s[e - 1]))) --e;
  return s.substr(b, e - b);
}

// A loop with three states instead of recursion: Value and Key wait for the start of one, After
// stands behind a finished value and looks for a comma or a closing bracket. Nesting costs one
// byte of stack string per level and no call frames.
Result<std::size_t> ScanValue(std::string_view s, std::size_t pos) {
  enum class Want { Value, Key, After };
  std::string stack;  // '{' or '[' per open container
  std::size_t i = pos;
  Want want = Want::Value;
  for (;;) {
    // A value that closes the outermost one ends the scan right after it.
    if (want == Want::After && stack.empty()) return i;
    i = skipSpace(s, i);
    if (want == Want::After) {
      if (i >= s.size()) return unexpectedEnd();
      const char c = s[i];
      if (stack.back() == '{') {
        if (c == ',') {
          ++i;
          // A comma demands another key, so {"a":1,} fails at the brace. Arrays do the same
          // through Want::Value.
          want = Want::Key;
          continue;
        }
        if (c == '}') {
          ++i;
          // want stays After: the closed container is itself a finished value of its parent, or
          // the end of the scan when the stack is now empty.
          stack.pop_back();
          continue;
        }
        return invalidChar(static_cast<unsigned char>(c), "after object key:value pair", i);
      }
      if (c == ',') {
        ++i;
        want = Want::Value;
        continue;
      }
      if (c == ']') {
        ++i;
        stack.pop_back();
        continue;
      }
      return invalidChar(static_cast<unsigned char>(c), "after array element", i);
    }
    if (i >= s.size()) return unexpectedEnd();
    if (want == Want::Key) {
      if (s[i] != '"') return invalidChar(static_cast<unsigned char>(s[i]), "looking for beginning of object key string", i);
      auto r = scanString(s, i);
      if (!r.ok()) return r;
      i = skipSpace(s, *r);
      if (i >= s.size()) return unexpectedEnd();
      if (s[i] != ':') return invalidChar(static_cast<unsigned char>(s[i]), "after object key", i);
      ++i;
      want = Want::Value;
      continue;
    }
    // a value
    const char c = s[i];
    Result<std::size_t> r = i;
    switch (c) {
      case '{':
      case '[': {
        // Tested before the push, so kMaxDepth open containers are allowed and one more is
        // refused.
        if (stack.size() >= kMaxDepth) return Error::New(Sprintf("exceeded max depth of %v (offset %v)", kMaxDepth, i));
        stack.push_back(c);
        i = skipSpace(s, i + 1);
        if (i >= s.size()) return unexpectedEnd();
        // The empty container is settled right here. Were a closing bracket accepted in the Value
        // or Key state instead, [1,] would pass.
        if (s[i] == (c == '{' ? '}' : ']')) {
          stack.pop_back();
          ++i;
          want = Want::After;
        } else {
          want = c == '{' ? Want::Key : Want::Value;
        }
        continue;
      }
      case '"': r = scanString(s, i); break;
      case 't': r = scanLiteral(s, i, "true"); break;
      case 'f': r = scanLiteral(s, i, "false"); break;
      case 'n': r = scanLiteral(s, i, "null"); break;
      default:
        if (c == '-' || isDigit(static_cast<unsigned char>(c))) {
          r = scanNumber(s, i);
        } else {
          return invalidChar(static_cast<unsigned char>(c), "looking for beginning of value", i);
        }
    }
    if (!r.ok()) return r;
    i = *r;
    want = Want::After;
  }
}

Error Validate(std::string_view s) {
  auto r = ScanValue(s, 0);
  if (!r.ok()) return r.error();
  const std::size_t i = skipSpace(s, *r);
  // ScanValue stops after the first value, so a second one, as in "1 2", is caught here at offset
  // 2.
  if (i < s.size()) return invalidChar(static_cast<unsigned char>(s[i]), "after top-level value", i);
  return {};
}

bool DecodeString(std::string_view token, std::string& out) {
  out.clear();
  // The length test comes first because a single quote character is both front and back of its
  // token.
  if (token.size() < 2 || token.front() != '"' || token.back() != '"') return false;
  const std::string_view s = token.substr(1, token.size() - 2);
  // A first guess only: an invalid byte grows to the three bytes of the replacement, so out may
  // still have to grow.
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c == '\\') {
      if (i + 1 >= s.size()) return false;
      const char e = s[i + 1];
      switch (e) {
        case '"': out += '"'; i += 2; continue;
        case '\\': out += '\\'; i += 2; continue;
        case '/': out += '/'; i += 2; continue;
        case 'b': out += '\b'; i += 2; continue;
        case 'f': out += '\f'; i += 2; continue;
        case 'n': out += '\n'; i += 2; continue;
        case 'r': out += '\r'; i += 2; continue;
        case 't': out += '\t'; i += 2; continue;
        case 'u': break;
        default: return false;
      }
      // Reads four hex digits at the given offset as a number from 0 to 0xFFFF, or -1 when the
      // text is too short or a byte is no hex digit.
      auto hex4 = [&s](std::size_t at) -> int {
        if (at + 4 > s.size()) return -1;
        int v = 0;
        for (std::size_t k = 0; k < 4; ++k) {
          const int h = hexValue(static_cast<unsigned char>(s[at + k]));
          if (h < 0) return -1;
          v = v * 16 + h;
        }
        return v;
      };
      const int u = hex4(i + 2);
      if (u < 0) return false;
      i += 6;
      std::uint32_t cp = static_cast<std::uint32_t>(u);
      if (cp >= 0xD800 && cp < 0xDC00) {
        // a high surrogate: with a low one after it, one character
        if (i + 1 < s.size() && s[i] == '\\' && s[i + 1] == 'u') {
          const int lo = hex4(i + 2);
          if (lo >= 0xDC00 && lo < 0xE000) {
            cp = 0x10000 + ((cp - 0xD800) << 10) + (static_cast<std::uint32_t>(lo) - 0xDC00);
            i += 6;
            AppendUtf8(out, cp);
            continue;
          }
        }
        out += kReplacement;
        continue;
      }
      // A low surrogate met here had no high one before it, since a proper pair is consumed whole
      // above.
      if (cp >= 0xDC00 && cp < 0xE000) {
        out += kReplacement;
        continue;
      }
      AppendUtf8(out, cp);
      continue;
    }
    if (c < 0x80) {
      out += static_cast<char>(c);
      ++i;
      continue;
    }
    const std::size_t n = Utf8SequenceLength(s, i);
    if (n == 0) {
      // One replacement for one bad byte, then decoding resumes at the very next byte, so valid
      // text after it is kept.
      out += kReplacement;
      ++i;
    } else {
      out.append(s.substr(i, n));
      i += n;
    }
  }
  return true;
}

// The view points either into token or into scratch. It lasts no longer than the one it points
// into, and a later call that decodes into the same scratch overwrites it.
bool StringText(std::string_view token, std::string& scratch, std::string_view& text) {
  text = {};
  if (token.size() < 2 || token.front() != '"' || token.back() != '"') return false;
  const std::string_view inner = token.substr(1, token.size() - 2);
  bool bPlain = true;
  for (char ch : inner) {
    const auto c = static_cast<unsigned char>(ch);
    // Bytes from 0x80 up also take the slow path, as they may be invalid UTF-8 that DecodeString
    // has to replace.
    if (c == '\\' || c >= 0x80) {
      bPlain = false;
      break;
    }
  }
  if (bPlain) {
    text = inner;
    return true;
  }
  if (!DecodeString(token, scratch)) return false;
  text = scratch;
  return true;
}

namespace detail {
Error MemberError(std::string_view, std::size_t pos, std::string_view what) {
  return Error::New(Sprintf("%v (offset %v)", what, pos));
}
}  // namespace detail

// ---- Tokenizer

void Tokenizer::skip() {
  // Separators are skipped like white space, so their placement is not checked here. It also means
  // that NextRaw after a key token lands directly on the member's value.
  while (pos_ < s_.size()) {
    const auto c = static_cast<unsigned char>(s_[pos_]);
    if (!IsSpace(c) && c != ',' && c != ':') break;
    ++pos_;
  }
}

int Tokenizer::PeekByte() {
  skip();
  // The cast keeps real bytes within 0 to 255, apart from the -1 for the end.
  return pos_ < s_.size() ? static_cast<unsigned char>(s_[pos_]) : -1;
}

Result<bool> Tokenizer::Next(Token& tok) {
  skip();
  if (pos_ >= s_.size()) return false;
  const char c = s_[pos_];
  switch (c) {
    // Brackets are handed out one at a time without matching them; token text is a view into the
    // tokenizer's input.
    case '{': tok = {Kind::BeginObject, s_.substr(pos_, 1)}; ++pos_; return true;
    case '}': tok = {Kind::EndObject, s_.substr(pos_, 1)}; ++pos_; return true;
    case '[': tok = {Kind::BeginArray, s_.substr(pos_, 1)}; ++pos_; return true;
    case ']': tok = {Kind::EndArray, s_.substr(pos_, 1)}; ++pos_; return true;
    default: break;
  }
  auto r = ScanValue(s_, pos_);  // a string or a literal: no container starts here
  // pos_ stays at the start of the bad token, so calling again reports the same error.
  if (!r.ok()) return r.error();
  tok = {c == '"' ? Kind::String : Kind::Literal, s_.substr(pos_, *r - pos_)};
  pos_ = *r;
  return true;
}

Result<std::string_view> Tokenizer::NextRaw() {
  skip();
  if (pos_ >= s_.size()) return unexpectedEnd();
  // At a closing bracket this fails, as no value begins there; callers can look with PeekByte
  // first.
  auto r = ScanValue(s_, pos_);
  if (!r.ok()) return r.error();
  const std::string_view raw = s_.substr(pos_, *r - pos_);
  pos_ = *r;
  return raw;
}

// ---- ArrayStream

int ArrayStream::peekNonSpace() {
  for (;;) {
    const std::span<const std::uint8_t> b = src_.Peek();
    // An empty buffer means either the end or a failure; callers ask Err to tell the two apart.
    if (b.empty()) return -1;
    std::size_t i = 0;
    while (i < b.size() && IsSpace(b[i])) ++i;
    if (i < b.size()) {
      src_.Consume(i);
      offset_ += i;
      return b[i];
    }
    // The buffer held nothing but white space, so all of it is dropped and the next one fetched.
    // offset_ moves with each Consume to keep message positions right.
    src_.Consume(b.size());
    offset_ += b.size();
  }
}

Error ArrayStream::Open() {
  const int c = peekNonSpace();
  if (c < 0) return src_.Err() ? src_.Err() : unexpectedEnd();
  if (c != '[') return invalidChar(static_cast<unsigned char>(c), "looking for beginning of array", offset_);
  src_.Consume(1);
  ++offset_;
  return {};
}

int ArrayStream::PeekElement() {
  // Once closed, the stream is not touched again, so bytes after the array stay unread.
  if (closed_) return ']';
  int c = peekNonSpace();
  // The comma is taken while looking ahead. Setting first_ keeps a repeated call from taking a
  // second one: in [1,,2] the next byte stays a comma and Next refuses it.
  if (!first_ && c == ',') {
    src_.Consume(1);
    ++offset_;
    first_ = true;  // an element must follow the comma
    afterComma_ = true;
    c = peekNonSpace();
  }
  return c;
}

Result<bool> ArrayStream::Next(std::string& raw) {
  raw.clear();
  const int c = PeekElement();
  if (closed_) return false;
  if (c < 0) return src_.Err() ? src_.Err() : unexpectedEnd();
  if (c == ']') {
    // [] ends normally, but in [1,] a comma was taken and no element came.
    if (afterComma_) return invalidChar(']', "looking for beginning of value", offset_);
    src_.Consume(1);
    ++offset_;
    closed_ = true;
    return false;
  }
  // A comma would have set first_ again, so a false value here means two elements without one, as
  // in [1 2].
  if (!first_) return invalidChar(static_cast<unsigned char>(c), "after array element", offset_);
  if (c == ',' || c == '}') return invalidChar(static_cast<unsigned char>(c), "looking for beginning of value", offset_);
  // Saved before readExtent moves offset_; ScanValue counts from the start of raw, and this is the
  // base for stream positions.
  const std::uint64_t uStart = offset_;
  if (Error e = readExtent(raw)) return e;
  auto r = ScanValue(raw, 0);
  if (!r.ok()) return Error::New(Sprintf("%v in the element at offset %v", r.error().Text(), uStart));
  // A scalar's extent runs up to a delimiter and may hold more than one value's text: 12abc scans
  // as far as offset 2, and the a is reported at uStart + 2.
  if (*r != raw.size())
    return Error::New(Sprintf("invalid character %v after array element (offset %v)",
                              quoteChar(static_cast<unsigned char>(raw[*r])), uStart + *r));
  first_ = false;
  afterComma_ = false;
  return true;
}

// Takes the bytes of the value that starts here: a container through its
// closing bracket (stopping early at a bracket that does not match), a
// string through its closing quote, or a literal up to a delimiter.
Error ArrayStream::readExtent(std::string& raw) {
  // These variables live outside the buffer loop, so a string, an escape or a nesting level may be
  // split between two buffers.
  std::string stack;
  bool bInString = false;
  bool bEscape = false;
  bool bScalar = false;
  bool bStarted = false;
  for (;;) {
    const std::span<const std::uint8_t> b = src_.Peek();
    if (b.empty()) {
      if (src_.Err()) return src_.Err();
      // A number or word has no closing mark, so the end of the stream may end it. The missing
      // bracket of the array shows up at the following Next.
      if (bScalar && !bInString) return {};
      return unexpectedEnd();
    }
    std::size_t i = 0;
    bool bDone = false;
    for (; i < b.size(); ++i) {
      const std::uint8_t c = b[i];
      if (!bStarted) {
        bStarted = true;
        if (c == '"') {
          bInString = true;
          // A top-level string sets both flags; bInString is tested first below, so delimiters
          // inside the quotes do not end it.
          bScalar = true;
          continue;
        }
        if (c != '{' && c != '[') {
          bScalar = true;
          if (c == ',' || c == ']' || c == '}' || IsSpace(c)) {
            bDone = true;
            break;
          }
          continue;
        }
      }
      if (bInString) {
        if (bEscape) {
          bEscape = false;
        } else if (c == '\\') {
          bEscape = true;
        } else if (c == '"') {
          bInString = false;
          // With containers open this quote ends just an inner string, and the search goes on.
          if (stack.empty()) {
            ++i;
            bDone = true;
            break;
          }
        }
        continue;
      }
      if (bScalar) {
        // The delimiter is not taken; PeekElement needs to see the comma or bracket after the
        // scalar.
        if (c == ',' || c == ']' || c == '}' || IsSpace(c)) {
          bDone = true;
          break;
        }
        continue;
      }
      if (c == '"') {
        bInString = true;
      } else if (c == '{' || c == '[') {
        // Same limit as in ScanValue, applied while collecting, so that a run of opening brackets
        // stops early instead of filling raw first.
        if (stack.size() >= kMaxDepth) return Error::New(Sprintf("exceeded max depth of %v", kMaxDepth));
        stack.push_back(static_cast<char>(c));
      } else if (c == '}' || c == ']') {
        const bool bMatch = !stack.empty() && stack.back() == (c == '}' ? '{' : '[');
        if (!bMatch) {
          // Takes the wrong bracket along, so that ScanValue meets it: [1} is refused at the
          // brace.
          ++i;
          bDone = true;  // the check of the text reports it
          break;
        }
        stack.pop_back();
        if (stack.empty()) {
          ++i;
          bDone = true;
          break;
        }
      }
    }
    // Takes exactly the i bytes examined: the whole buffer when the element goes on, or just its
    // last part when it is done.
    raw.append(reinterpret_cast<const char*>(b.data()), i);
    src_.Consume(i);
    offset_ += i;
    if (bDone) return {};
  }
}

}  // namespace qm::json
