/*
 * Turns a format string and a list of typed arguments into text. AppendfArgs scans the format,
 * fills a fresh FmtState for each directive and passes it to FmtArg::FormatTo, which picks a
 * formatter by the argument's kind. Formatters for single values build their text first and let
 * Pad fit it to the width, while lists and custom types append piece by piece. A missing verb or
 * argument, or a leftover argument, becomes a "%!" marker in the output, so a bad format still
 * yields text.
 */
#include "platform/Format.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "platform/Error.h"
#include "platform/FormatCount.h"
#include "platform/Utf8.h"

namespace qm {

// Keeps only the address, so the error must outlive this argument.
FmtArg::FmtArg(const Error& e) : kind_(Kind::Error) { u_.err = &e; }

namespace {

constexpr char kLowerHex[] = "0123456789abcdef";
constexpr char kUpperHex[] = "0123456789ABCDEF";

// An unset width is -1 and so takes the plain append below. The '-' flag is tested before '0' and
// wins over it. `numeric` is what lets zeros in; other text gets spaces even under the '0' flag.
void Pad(FmtState& st, std::string_view text, bool numeric = false) {
  const int len = static_cast<int>(text.size());
  if (st.width <= len) {
    st.out += text;
    return;
  }
  const std::size_t fill = static_cast<std::size_t>(st.width - len);
  if (st.minus) {
    st.out += text;
    st.out.append(fill, ' ');
  } else if (st.zero && numeric) {
    // Zeros go after a sign or a 0x prefix.
    std::size_t lead = 0;
    // With width 8, "-0x2a" has lead 3 and fill 3 and becomes "-0x0002a".
    if (!text.empty() && (text[0] == '-' || text[0] == '+' || text[0] == ' ')) lead = 1;
    if (text.size() >= lead + 2 && text[lead] == '0' && (text[lead + 1] == 'x' || text[lead + 1] == 'X')) lead += 2;
    st.out += text.substr(0, lead);
    st.out.append(fill, '0');
    st.out += text.substr(lead);
  } else {
    st.out.append(fill, ' ');
    st.out += text;
  }
}

// A double-quoted literal: control characters and bytes that are not valid
// UTF-8 are escaped, so the result is printable whatever the input held.
void Quote(std::string& out, std::string_view s) {
  out += '"';
  for (std::size_t i = 0; i < s.size();) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      const std::size_t n = Utf8SequenceLength(s, i);
      // Length 0 lets this one byte fall through to the \x escape, and the scan resumes at the
      // very next byte, so a bad byte does not swallow valid text after it.
      if (n > 0) {
        out.append(s.substr(i, n));
        i += n;
        continue;
      }
    }
    ++i;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\a': out += "\\a"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\v': out += "\\v"; break;
      default:
        if (c < 0x20 || c >= 0x7F) {
          out += "\\x";
          out += kLowerHex[c >> 4];
          out += kLowerHex[c & 15];
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
}

// The sign comes apart from the magnitude so that the whole unsigned 64-bit range fits. A verb not
// listed here prints in decimal.
void FormatInteger(FmtState& st, std::uint64_t magnitude, bool negative) {
  int base = 10;
  const char* digits = kLowerHex;
  switch (st.verb) {
    case 'x': base = 16; break;
    case 'X': base = 16; digits = kUpperHex; break;
    case 'o': base = 8; break;
    case 'b': base = 2; break;
    default: break;
  }
  // Base 2 needs the most room, 64 digits. The digits come out lowest first, so the buffer is
  // filled from its end.
  char buf[72];
  int pos = sizeof buf;
  // The body runs at least once, so zero prints as "0".
  do {
    buf[--pos] = digits[magnitude % base];
    magnitude /= base;
  } while (magnitude != 0);
  std::string text;
  if (negative) {
    text += '-';
  } else if (st.plus) {
    text += '+';
  } else if (st.space) {
    text += ' ';
  }
  if (st.sharp) {
    if (base == 16) text += st.verb == 'X' ? "0X" : "0x";
    if (base == 8) text += '0';
    if (base == 2) text += "0b";
  }
  const int ndigits = static_cast<int>(sizeof buf) - pos;
  // Precision is a minimum digit count that leaves out sign and prefix: 42 with precision 5 gives
  // "00042".
  if (st.prec > ndigits) text.append(static_cast<std::size_t>(st.prec - ndigits), '0');
  text.append(buf + pos, static_cast<std::size_t>(ndigits));
  // An explicit precision switches zero padding off: 7 under %08.3d is five spaces and then "007".
  Pad(st, text, st.prec < 0);
}

void FormatSigned(FmtState& st, std::int64_t v) {
  // These two verbs take the value as a code point and write it as UTF-8, %q between single
  // quotes.
  if (st.verb == 'c' || st.verb == 'q') {
    std::string text;
    if (st.verb == 'q') text += '\'';
    AppendUtf8(text, static_cast<std::uint32_t>(v));
    if (st.verb == 'q') text += '\'';
    Pad(st, text);
    return;
  }
  const bool neg = v < 0;
  // Negating in unsigned arithmetic also works for the smallest int64, whose magnitude 2^63 does
  // not fit the signed type.
  const std::uint64_t mag = neg ? (~static_cast<std::uint64_t>(v) + 1) : static_cast<std::uint64_t>(v);
  FormatInteger(st, mag, neg);
}

// Splits d into its shortest round-trip decimal digits and decimal exponent:
// d = 0.d1d2d3... x 10^(exp+1), i.e. exp is the exponent of the first digit.
void ShortestDigits(double d, bool float32, std::string& digits, int& exp) {
  char buf[64];
  // The float overload matters: 0.1f gives "0.1" there, but widened to double it would need many
  // more digits to round-trip.
  std::to_chars_result r = float32 ? std::to_chars(buf, buf + sizeof buf, static_cast<float>(d), std::chars_format::scientific)
                                   : std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string_view s(buf, static_cast<std::size_t>(r.ptr - buf));
  const std::size_t e = s.find('e');
  digits.clear();
  // For 1500 the buffer holds "1.5e+03", which leaves digits "15" and exp 3.
  for (char c : s.substr(0, e)) {
    if (c >= '0' && c <= '9') digits += c;
  }
  // std::from_chars accepts a '-' but no '+', so a plus has to be stepped over.
  std::from_chars(s.data() + e + 1 + (s[e + 1] == '+' ? 1 : 0), s.data() + s.size(), exp);
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
}

std::string ExponentText(int exp, bool upper) {
  std::string t(1, upper ? 'E' : 'e');
  t += exp < 0 ? '-' : '+';
  const int a = exp < 0 ? -exp : exp;
  // The exponent has at least two digits: 6 gives "e+06", 100 gives "e+100".
  if (a < 10) t += '0';
  t += std::to_string(a);
  return t;
}

// Without a precision, %v and %g lay out the shortest round-trip digits by hand; everything else
// goes through snprintf. The sign is taken off first and put back in front at the end.
std::string FloatText(double d, char verb, int prec, bool float32, bool sharp) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d < 0 ? "-Inf" : "+Inf";
  std::string sign;
  // signbit, unlike d < 0, also catches negative zero, which prints as "-0".
  if (std::signbit(d)) {
    sign = "-";
    d = -d;
  }
  const bool upper = verb == 'E' || verb == 'G';
  if ((verb == 'g' || verb == 'G' || verb == 'v') && prec < 0) {
    std::string digits;
    int exp = 0;
    if (d == 0) {
      digits = "0";
      exp = 0;
    } else {
      ShortestDigits(d, float32, digits, exp);
    }
    // The exponent form is used when the exponent is below -4 or at least
    // the shortest form's decision precision, 6... unless the digits need more.
    int eprec = 6;
    // 123456 has exp 5 and stays plain; 1234567 has exp 6 and becomes "1.234567e+06".
    if (exp < -4 || exp >= eprec) {
      std::string t = sign + digits.substr(0, 1);
      if (digits.size() > 1) t += "." + digits.substr(1);
      return t + ExponentText(exp, upper);
    }
    std::string t = sign;
    // 0.0015 has digits "15" and exp -3, so two zeros follow the point.
    if (exp < 0) {
      t += "0.";
      t.append(static_cast<std::size_t>(-exp - 1), '0');
      t += digits;
    } else if (static_cast<int>(digits.size()) <= exp + 1) {
      t += digits;
      // Digits "15" with exp 3 get two zeros and give "1500"; in the branch below, "125" with exp
      // 1 splits into "12.5".
      t.append(static_cast<std::size_t>(exp + 1 - static_cast<int>(digits.size())), '0');
    } else {
      t += digits.substr(0, static_cast<std::size_t>(exp + 1));
      t += '.';
      t += digits.substr(static_cast<std::size_t>(exp + 1));
    }
    return t;
  }
  char fmt[8];
  // printf has no 'v' conversion; 'g' is the nearest to the default form.
  const char conv = verb == 'v' ? 'g' : verb;
  std::snprintf(fmt, sizeof fmt, sharp ? "%%#.*%c" : "%%.*%c", conv);
  char buf[512];
  const int p = prec < 0 ? 6 : prec;
  const int n = std::snprintf(buf, sizeof buf, fmt, p, d);
  // snprintf returns the length it needed, so a long result, such as 1e308 under %.300f, is
  // printed again into a buffer of n + 1 bytes.
  if (n < 0 || n >= static_cast<int>(sizeof buf)) {
    std::string big(static_cast<std::size_t>(n > 0 ? n + 1 : 4096), '\0');
    std::snprintf(big.data(), big.size(), fmt, p, d);
    big.resize(std::strlen(big.c_str()));
    return sign + big;
  }
  return sign + std::string(buf, static_cast<std::size_t>(n));
}

void FormatFloat(FmtState& st, double d, bool float32) {
  std::string text = FloatText(d, st.verb, st.prec, float32, st.sharp);
  if (text[0] == '+') {
    // +Inf always shows its sign; the space flag replaces it.
    if (st.space && !st.plus) text[0] = ' ';
  } else if (text[0] != '-') {
    if (st.plus) {
      text.insert(text.begin(), '+');
    } else if (st.space) {
      text.insert(text.begin(), ' ');
    }
  }
  // NaN and infinities are padded with spaces even under the '0' flag.
  Pad(st, text, std::isfinite(d));
}

// Bytes 0a ff print as "0aff", with ' ' as "0a ff", with '#' as "0x0aff", and with both as "0x0a
// 0xff".
void FormatHexBytes(FmtState& st, std::span<const std::uint8_t> b) {
  const char* digits = st.verb == 'X' ? kUpperHex : kLowerHex;
  std::string text;
  text.reserve(b.size() * 2);
  for (std::size_t i = 0; i < b.size(); ++i) {
    if (st.space && i > 0) text += ' ';
    if (st.sharp && (st.space || i == 0)) text += st.verb == 'X' ? "0X" : "0x";
    text += digits[b[i] >> 4];
    text += digits[b[i] & 15];
  }
  Pad(st, text);
}

void FormatString(FmtState& st, std::string_view s) {
  switch (st.verb) {
    case 'x':
    case 'X':
      FormatHexBytes(st, {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()});
      return;
    case 'q': {
      std::string text;
      Quote(text, s);
      Pad(st, text);
      return;
    }
    default:
      if (st.prec >= 0) {
        // Precision counts characters, not bytes.
        std::size_t i = 0;
        int n = 0;
        while (i < s.size() && n < st.prec) {
          const unsigned char c = static_cast<unsigned char>(s[i]);
          // The step comes from the lead byte alone, so a sequence cut off at the end can carry i
          // past the text; the std::min below brings it back.
          i += c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
          ++n;
        }
        s = s.substr(0, std::min(i, s.size()));
      }
      if (st.width < 0) {
        st.out += s;
      } else {
        Pad(st, s);
      }
  }
}

// Null is "<nil>" under %v but "0x0" under other verbs.
void FormatPointer(FmtState& st, const void* p) {
  if (p == nullptr && st.verb == 'v') {
    Pad(st, "<nil>");
    return;
  }
  std::string text = "0x";
  char buf[20];
  auto r = std::to_chars(buf, buf + sizeof buf, reinterpret_cast<std::uintptr_t>(p), 16);
  text.append(buf, r.ptr);
  Pad(st, text);
}

}  // namespace

namespace fmt_detail {
// Elements share st, so verb, flags and width apply to each one and not to the list: %02x over the
// ints 1 and 10 gives "[01 0a]".
void FormatList(FmtState& st, std::size_t n, const void* obj, void (*elem)(const void*, std::size_t, FmtState&)) {
  st.out += '[';
  for (std::size_t i = 0; i < n; ++i) {
    if (i) st.out += ' ';
    elem(obj, i, st);
  }
  st.out += ']';
}
}  // namespace fmt_detail

std::string FormatFloatShortest(double d, bool float32) { return FloatText(d, 'v', -1, float32, false); }

void FmtArg::FormatTo(FmtState& st) const {
  switch (kind_) {
    case Kind::Nil:
      Pad(st, st.verb == 'p' ? "0x0" : "<nil>");
      return;
    case Kind::Bool:
      Pad(st, u_.b ? "true" : "false");
      return;
    case Kind::Int:
      FormatSigned(st, u_.i);
      return;
    case Kind::Uint:
      // Only the code point verbs go through the signed path; other verbs keep the value unsigned,
      // so numbers above the int64 maximum print correctly.
      if (st.verb == 'c' || st.verb == 'q') {
        FormatSigned(st, static_cast<std::int64_t>(u_.u));
      } else {
        FormatInteger(st, u_.u, false);
      }
      return;
    case Kind::Float:
      if (st.verb == 'd' || st.verb == 's') {
        // The copy changes the verb without touching the caller's state; its `out` still refers to
        // the same string.
        FmtState copy = st;
        copy.verb = 'v';
        FormatFloat(copy, u_.d, float32_);
      } else {
        FormatFloat(st, u_.d, float32_);
      }
      return;
    case Kind::String:
      FormatString(st, u_.s);
      return;
    case Kind::Bytes:
      // Unlike FormatList, this pads the finished list as a whole.
      if (st.verb == 'v' || st.verb == 'd') {
        std::string text = "[";
        for (std::size_t i = 0; i < u_.bytes.size(); ++i) {
          if (i) text += ' ';
          text += std::to_string(u_.bytes[i]);
        }
        text += ']';
        Pad(st, text);
      } else {
        FormatString(st, {reinterpret_cast<const char*>(u_.bytes.data()), u_.bytes.size()});
      }
      return;
    case Kind::Pointer:
      FormatPointer(st, u_.p);
      return;
    case Kind::Error:
      if (st.verb == 'q') {
        std::string text;
        Quote(text, u_.err->Text());
        Pad(st, text);
      } else {
        FormatString(st, u_.err->Text());
      }
      return;
    case Kind::Custom:
      // %p prints the object's own address; for other verbs the thunk appends to st.out itself,
      // and no width is applied here.
      if (st.verb == 'p') {
        FormatPointer(st, u_.custom.obj);
      } else {
        u_.custom.fn(u_.custom.obj, st);
      }
      return;
  }
}

namespace {
thread_local std::uint64_t t_uFormatted = 0;
}  // namespace

std::uint64_t FormattedTextCount() noexcept { return t_uFormatted; }

void AppendfArgs(std::string& out, std::string_view format, std::span<const FmtArg> args) {
  // SprintfArgs passes through here too, so each of its calls counts once.
  ++t_uFormatted;
  std::size_t argi = 0;
  const std::size_t n = format.size();
  std::size_t i = 0;
  while (i < n) {
    const std::size_t pct = format.find('%', i);
    if (pct == std::string_view::npos) {
      out.append(format.substr(i));
      break;
    }
    out.append(format.substr(i, pct - i));
    i = pct + 1;
    if (i >= n) {
      out += "%!(NOVERB)";
      break;
    }
    FmtState st{out};
    // Flags.
    for (; i < n; ++i) {
      const char c = format[i];
      if (c == '+') st.plus = true;
      else if (c == '-') st.minus = true;
      else if (c == '#') st.sharp = true;
      else if (c == ' ') st.space = true;
      else if (c == '0') st.zero = true;
      else break;
    }
    // Serves width and precision alike. It leaves -1 when there are no digits, and a '*' takes the
    // next argument, advancing argi ahead of the verb's own.
    auto readNumber = [&](int& target) {
      if (i < n && format[i] == '*') {
        ++i;
        if (argi < args.size() && (args[argi].kind() == FmtArg::Kind::Int || args[argi].kind() == FmtArg::Kind::Uint)) {
          std::string tmp;
          FmtState s2{tmp};
          args[argi].FormatTo(s2);
          target = std::atoi(tmp.c_str());
          // A '*' value of -8 means width 8, aligned left.
          if (target < 0) {
            st.minus = true;
            target = -target;
          }
        } else {
          out += "%!(BADWIDTH)";
        }
        // Consumed even when it was no integer, so the verb still gets the argument after it.
        ++argi;
        return;
      }
      int v = -1;
      while (i < n && format[i] >= '0' && format[i] <= '9') {
        v = (v < 0 ? 0 : v) * 10 + (format[i] - '0');
        // The cap keeps a long run of digits from overflowing int.
        if (v > 100000) v = 100000;
        ++i;
      }
      target = v;
    };
    readNumber(st.width);
    if (i < n && format[i] == '.') {
      ++i;
      readNumber(st.prec);
      // A '.' without digits means precision 0, not an unset one.
      if (st.prec < 0) st.prec = 0;
    }
    if (i >= n) {
      out += "%!(NOVERB)";
      break;
    }
    const char verb = format[i++];
    if (verb == '%') {
      out += '%';
      continue;
    }
    // Scanning goes on after the marker: "%d %d" with only 1 gives "1 %!d(MISSING)".
    if (argi >= args.size()) {
      out += "%!";
      out += verb;
      out += "(MISSING)";
      continue;
    }
    st.verb = verb;
    if (st.minus) st.zero = false;
    args[argi++].FormatTo(st);
  }
  // "%d" with 1 and 2 gives "1%!(EXTRA 2)"; leftovers print in default form.
  if (argi < args.size()) {
    out += "%!(EXTRA ";
    for (std::size_t k = argi; k < args.size(); ++k) {
      if (k > argi) out += ", ";
      FmtState st{out};
      args[k].FormatTo(st);
    }
    out += ')';
  }
}

std::string SprintfArgs(std::string_view format, std::span<const FmtArg> args) {
  std::string out;
  out.reserve(format.size() + 16 * args.size());
  AppendfArgs(out, format, args);
  return out;
}

}  // namespace qm
