#include "hubwire/rust/RustJSON.h"

#include <charconv>
#include <cmath>
#include <map>

#include <nlohmann/json.hpp>

#include "platform/Format.h"

namespace hubwire {

using quelmarksql::api::HostValue;
using nlohmann::json;

namespace {

HostValue fromJSON(const json& j) {
  switch (j.type()) {
    case json::value_t::null:
      return HostValue();
    case json::value_t::boolean:
      return HostValue::Other("bool");
    case json::value_t::number_integer:
    case json::value_t::number_unsigned:
    case json::value_t::number_float:
      return HostValue(j.get<double>());
    case json::value_t::string:
      return HostValue(j.get<std::string>());
    case json::value_t::array:
      return HostValue::Other("list");
    default:
      return HostValue::Other("map");
  }
}

// Deeper nesting than this is refused rather than written recursively.
constexpr int kMaxDepth = 256;

// Reencodes a decoded value: numbers as doubles, objects with sorted keys.
bool writeValue(std::string& out, const json& j, std::string& sError, int depth = 0) {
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
    j = json::parse(s.begin(), s.end());
    return true;
  } catch (const json::exception& e) {
    sError = e.what();
    return false;
  }
}

}  // namespace

bool decodeRustBindValues(std::string_view sJSON, std::string& sError, BindRows& rows) {
  rows.clear();
  json j;
  if (!parseJSON(sJSON, j, sError)) return false;
  if (j.is_null()) return true;
  if (!j.is_array()) {
    sError = qm::Sprintf("bind values are a JSON %v, not an array of rows", std::string(j.type_name()));
    return false;
  }
  for (std::size_t i = 0; i < j.size(); ++i) {
    const json& r = j[i];
    std::vector<HostValue> row;
    if (r.is_array()) {
      for (const json& v : r) row.push_back(fromJSON(v));
    } else if (!r.is_null()) {
      sError = qm::Sprintf("bind row %v is a JSON %v, not an array of values", i + 1, std::string(r.type_name()));
      rows.clear();
      return false;
    }
    rows.push_back(std::move(row));
  }
  return true;
}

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
    if (c >= 0xC2 && c <= 0xDF) n = 2, cp = c & 0x1F;
    else if (c >= 0xE0 && c <= 0xEF) n = 3, cp = c & 0x0F;
    else if (c >= 0xF0 && c <= 0xF4) n = 4, cp = c & 0x07;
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
  if (a != 0 && (a < 1e-6 || a >= 1e21)) {
    const auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
    std::string s(buf, r.ptr);
    // "1.5e-07" -> "1.5e-7"
    const std::size_t e = s.find('e');
    std::size_t k = e + 2;
    while (k + 1 < s.size() && s[k] == '0') s.erase(k, 1);
    out += s;
  } else {
    const auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
    out.append(buf, r.ptr);
  }
  return true;
}

std::string base64Std(std::span<const std::uint8_t> aby) {
  static const char* kAlpha = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string s;
  s.reserve((aby.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= aby.size(); i += 3) {
    const std::uint32_t v = (aby[i] << 16) | (aby[i + 1] << 8) | aby[i + 2];
    s += kAlpha[v >> 18];
    s += kAlpha[(v >> 12) & 63];
    s += kAlpha[(v >> 6) & 63];
    s += kAlpha[v & 63];
  }
  if (i < aby.size()) {
    std::uint32_t v = aby[i] << 16;
    if (i + 1 < aby.size()) v |= aby[i + 1] << 8;
    s += kAlpha[v >> 18];
    s += kAlpha[(v >> 12) & 63];
    s += i + 1 < aby.size() ? kAlpha[(v >> 6) & 63] : '=';
    s += '=';
  }
  return s;
}

bool encodeRustRow(std::span<const HostValue> aoColumnValues, std::string& sOut, std::string& sError) {
  std::string out = "[";
  for (std::size_t i = 0; i < aoColumnValues.size(); ++i) {
    if (i) out += ',';
    const HostValue& hv = aoColumnValues[i];
    quelmarksql::api::HwValue v;
    if (const auto* qv = hv.get<quelmarksql::api::QuelmarkValue>()) v = qv->AsHwType();
    else if (const auto* p = hv.get<quelmarksql::api::ByteSeq>()) v = *p;
    else if (const auto* p = hv.get<quelmarksql::api::HostRawBytes>()) v = p->bytes;
    else if (const auto* p = hv.get<double>()) v = *p;
    else if (const auto* p = hv.get<std::int8_t>()) v = *p;
    else if (const auto* p = hv.get<std::int16_t>()) v = *p;
    else if (const auto* p = hv.get<std::int32_t>()) v = *p;
    else if (const auto* p = hv.get<std::int64_t>()) v = *p;
    else if (const auto* p = hv.get<std::string>()) v = *p;
    else if (!hv.IsNull()) {
      sError = qm::Sprintf("column %v holds a value of kind %v that JSON cannot hold", i + 1, hv.TypeName());
      return false;
    }
    bool ok = true;
    std::visit(
        [&](const auto& x) {
          using T = std::decay_t<decltype(x)>;
          if constexpr (std::is_same_v<T, std::monostate>) {
            out += "null";
          } else if constexpr (std::is_same_v<T, quelmarksql::api::ByteSeq>) {
            out += '"';
            out += base64Std(quelmarksql::api::byteSpan(x));
            out += '"';
          } else if constexpr (std::is_same_v<T, double>) {
            if (!appendJSONFloat(out, x)) {
              sError = qm::Sprintf("column %v: unsupported value %v is not representable in JSON", i + 1, x);
              ok = false;
            }
          } else if constexpr (std::is_same_v<T, std::int64_t>) {
            out += '"';
            out += std::to_string(x);
            out += '"';
          } else if constexpr (std::is_same_v<T, std::string>) {
            appendJSONString(out, x);
          } else {
            out += std::to_string(static_cast<int>(x));
          }
        },
        v);
    if (!ok) return false;
  }
  out += ']';
  sOut = std::move(out);
  return true;
}

std::string encodeRustColumnMetadata(std::span<const ColumnTypeInfo> aCols) {
  std::string s = "{\"ColumnName\":[";
  auto each = [&](auto fn) {
    for (std::size_t i = 0; i < aCols.size(); ++i) {
      if (i) s += ',';
      fn(aCols[i]);
    }
  };
  each([&](const ColumnTypeInfo& c) { appendJSONString(s, c.sName); });
  s += "],\"MaxByteCount\":[";
  each([&](const ColumnTypeInfo& c) { s += std::to_string(c.nLength); });
  s += "],\"Nullable\":[";
  each([&](const ColumnTypeInfo& c) { s += c.bNullable ? "true" : "false"; });
  s += "],\"Precision\":[";
  each([&](const ColumnTypeInfo& c) { s += std::to_string(c.bHasPrecisionScale ? c.nPrecision : 0); });
  s += "],\"Scale\":[";
  each([&](const ColumnTypeInfo& c) { s += std::to_string(c.bHasPrecisionScale ? c.nScale : 0); });
  s += "],\"TypeName\":[";
  each([&](const ColumnTypeInfo& c) { appendJSONString(s, c.sTypeName); });
  s += "]}";
  return s;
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
  if (b.is_null()) {
    out = "null";
  } else {
    // Values are moved, not copied: a copy of deeply nested input would recurse.
    json m = json::object();
    if (a.is_object())
      for (auto it = a.begin(); it != a.end(); ++it) m[it.key()] = std::move(it.value());
    for (auto it = b.begin(); it != b.end(); ++it) m[it.key()] = std::move(it.value());
    if (!writeValue(out, m, sError)) return false;
  }
  sOut = std::move(out);
  return true;
}

}  // namespace hubwire
