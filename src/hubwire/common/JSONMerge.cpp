/*
 * Merges two JSON object texts into one and holds the string and number writers that shape the
 * result. combineJSON parses both texts with nlohmann, moves their top-level members into one
 * object, the arguments last so that they win, and has writeValue emit it recursively through
 * appendJSONString and appendJSONFloat. Failures travel back as false plus an error text, and the
 * caller's output string is assigned only after the whole merge has succeeded.
 */
#include "hubwire/common/JSONMerge.h"

#include <charconv>
#include <cmath>

#include <nlohmann/json.hpp>

#include "platform/Format.h"

namespace hubwire {

using nlohmann::json;

namespace {

// Deeper nesting than this is refused rather than written recursively.
constexpr int kMaxDepth = 256;

// Reencodes a decoded value: numbers as doubles, objects with sorted keys.
bool writeValue(std::string& out, const json& j, std::string& sError, int depth = 0) {
  // The outermost value has depth 0, so depth 256 is still written and 257 is refused.
  if (depth > kMaxDepth) {
    sError = qm::Sprintf("JSON nesting deeper than %v levels", kMaxDepth);
    return false;
  }
  switch (j.type()) {
    case json::value_t::null:
      out += "null";
      return true;
    case json::value_t::boolean:
      out += j.get<bool>() ? "true" : "false";
      return true;
    case json::value_t::number_integer:
    case json::value_t::number_unsigned:
    case json::value_t::number_float:
      // Integers pass through double as well, so those beyond 2^53 are rounded: 9007199254740993
      // comes out as 9007199254740992.
      if (!appendJSONFloat(out, j.get<double>())) {
        sError = "JSON number is not finite";
        return false;
      }
      return true;
    case json::value_t::string:
      appendJSONString(out, j.get_ref<const std::string&>());
      return true;
    case json::value_t::array: {
      out += '[';
      bool first = true;
      for (const json& e : j) {
        if (!first) out += ',';
        first = false;
        if (!writeValue(out, e, sError, depth + 1)) return false;
      }
      out += ']';
      return true;
    }
    case json::value_t::object: {
      out += '{';
      bool first = true;
      for (auto it = j.begin(); it != j.end(); ++it) {  // std::map: ascending keys
        if (!first) out += ',';
        first = false;
        appendJSONString(out, it.key());
        out += ':';
        if (!writeValue(out, it.value(), sError, depth + 1)) return false;
      }
      out += '}';
      return true;
    }
    default:
      sError = "JSON value of unsupported kind";
      return false;
  }
}

bool parseJSON(std::string_view s, json& j, std::string& sError) {
  try {
    // Malformed text makes parse throw; only the library's own exceptions are turned into an error
    // text here, others such as bad_alloc pass through to the caller.
    j = json::parse(s.begin(), s.end());
    return true;
  } catch (const json::exception& e) {
    sError = e.what();
    return false;
  }
}

}  // namespace

void appendJSONString(std::string& out, std::string_view s) {
  static const char* kHex = "0123456789abcdef";
  out += '"';
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
          if (c < 0x20) {
            out += "\\u00";
            out += kHex[c >> 4];
            out += kHex[c & 15];
          } else {
            out += static_cast<char>(c);
          }
      }
      ++i;
      continue;
    }
    // A UTF-8 sequence: checked for length, continuation bytes, overlong
    // forms, surrogates and the upper limit.
    std::size_t n = 0;
    std::uint32_t cp = 0;
    // Lead bytes outside these ranges leave n at 0 and count as invalid. Excluding C0 and C1
    // already rules out overlong two-byte forms, so only lengths 3 and 4 are range-checked below.
    // E2 82 AC starts with cp 2, then 0x82, then 0x20AC.
    if (c >= 0xC2 && c <= 0xDF) n = 2, cp = c & 0x1F;
    else if (c >= 0xE0 && c <= 0xEF) n = 3, cp = c & 0x0F;
    else if (c >= 0xF0 && c <= 0xF4) n = 4, cp = c & 0x07;
    // The length test must come before the loop, which reads up to s[i + n - 1].
    bool ok = n != 0 && i + n <= s.size();
    for (std::size_t k = 1; ok && k < n; ++k) {
      const auto cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) ok = false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    if (ok && ((n == 3 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) || (n == 4 && (cp < 0x10000 || cp > 0x10FFFF))))
      ok = false;
    if (!ok) {
      out += "\xEF\xBF\xBD";
      // Only one byte is skipped, so valid text after a bad lead byte survives; a cut-off E2 82
      // yields two replacement characters.
      ++i;
      continue;
    }
    if (cp == 0x2028 || cp == 0x2029) {
      out += cp == 0x2028 ? "\\u2028" : "\\u2029";
    } else {
      out.append(s.substr(i, n));
    }
    i += n;
  }
  out += '"';
}

bool appendJSONFloat(std::string& out, double d) {
  if (!std::isfinite(d)) return false;
  char buf[64];
  const double a = std::fabs(d);
  // Zero is kept out of the exponent branch, which its magnitude below 1e-6 would otherwise
  // select.
  if (a != 0 && (a < 1e-6 || a >= 1e21)) {
    const auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
    std::string s(buf, r.ptr);
    // "1.5e-07" -> "1.5e-7"
    const std::size_t e = s.find('e');
    // Skips the 'e' and the sign to reach the exponent digits; the loop then drops leading zeros
    // but keeps the last digit.
    std::size_t k = e + 2;
    while (k + 1 < s.size() && s[k] == '0') s.erase(k, 1);
    out += s;
  } else {
    const auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
    out.append(buf, r.ptr);
  }
  return true;
}

bool combineJSON(std::string_view sParams, std::string_view sArgs, std::string& sOut, std::string& sError) {
  json a;
  json b;
  if (!parseJSON(sParams, a, sError)) return false;
  if (!a.is_null() && !a.is_object()) {
    sError = qm::Sprintf("cannot merge a JSON %v into an object of parameters", std::string(a.type_name()));
    return false;
  }
  if (!parseJSON(sArgs, b, sError)) return false;
  if (!b.is_null() && !b.is_object()) {
    sError = qm::Sprintf("cannot merge a JSON %v into an object of parameters", std::string(b.type_name()));
    return false;
  }
  std::string out;
  // Null arguments make the whole result null, whatever members sParams has; a null sParams merely
  // counts as an empty object.
  if (b.is_null()) {
    out = "null";
  } else {
    // Values are moved, not copied: a copy of deeply nested input would recurse.
    json m = json::object();
    if (a.is_object())
      for (auto it = a.begin(); it != a.end(); ++it) m[it.key()] = std::move(it.value());
    // The merge is shallow: {"a":{"x":1}} with {"a":{"y":2}} gives {"a":{"y":2}}.
    for (auto it = b.begin(); it != b.end(); ++it) m[it.key()] = std::move(it.value());
    if (!writeValue(out, m, sError)) return false;
  }
  sOut = std::move(out);
  return true;
}

}  // namespace hubwire
