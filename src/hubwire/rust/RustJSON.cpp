#include "hubwire/rust/RustJSON.h"

#include <nlohmann/json.hpp>

#include "platform/Format.h"

namespace hubwire {

using quelmarksql::api::HostValue;
using nlohmann::json;

namespace {

// The reading of values that pStop ended.
struct Stopped {};

bool parseJSON(std::string_view s, json& j, std::string& sError, const qm::Context* pStop) {
  try {
    if (pStop == nullptr) {
      j = json::parse(s.begin(), s.end());
    } else {
      // The stop is looked at every so many of the parser's steps.
      std::uint32_t nSteps = 0;
      j = json::parse(s.begin(), s.end(), [pStop, &nSteps](int, json::parse_event_t, json&) {
        if ((++nSteps & 0xFFFF) == 0 && pStop->Done()) throw Stopped{};
        return true;
      });
    }
    return true;
  } catch (const json::exception& e) {
    sError = e.what();
    return false;
  } catch (const Stopped&) {
    sError.clear();
    return false;
  }
}

// Whether a JSON integer is the same number as a 64-bit floating-point one
// (every integer up to 2^53 in magnitude is, and some beyond).
bool exactAsDouble(const json& j) {
  constexpr double TWO_TO_63 = 9223372036854775808.0;
  if (j.is_number_unsigned()) {
    const std::uint64_t u = j.get<std::uint64_t>();
    const double d = static_cast<double>(u);
    return d < 2 * TWO_TO_63 && static_cast<std::uint64_t>(d) == u;
  }
  const std::int64_t n = j.get<std::int64_t>();
  const double d = static_cast<double>(n);
  return d < TWO_TO_63 && static_cast<std::int64_t>(d) == n;
}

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

}  // namespace

bool decodeRustBindValues(std::string_view sJSON, std::string& sError, BindRows& rows, const qm::Context* pStop) {
  rows.clear();
  json j;
  if (!parseJSON(sJSON, j, sError, pStop)) return false;
  if (j.is_null()) return true;
  if (!j.is_array()) {
    sError = qm::Sprintf("bind values are a JSON %v, not an array of rows", std::string(j.type_name()));
    return false;
  }
  for (std::size_t i = 0; i < j.size(); ++i) {
    const json& r = j[i];
    std::vector<HostValue> row;
    if (r.is_array()) {
      for (const json& v : r) {
        // A number goes as a 64-bit floating-point one: an integer that it
        // cannot hold would reach the database as another number.
        if ((v.is_number_integer() || v.is_number_unsigned()) && !exactAsDouble(v)) {
          sError = qm::Sprintf(
              "bind row %v value %v: the integer %v is not exact as a 64-bit floating-point number (send it as a "
              "string)",
              i + 1, row.size() + 1, v.dump());
          rows.clear();
          return false;
        }
        row.push_back(fromJSON(v));
      }
    } else if (!r.is_null()) {
      sError = qm::Sprintf("bind row %v is a JSON %v, not an array of values", i + 1, std::string(r.type_name()));
      rows.clear();
      return false;
    }
    rows.push_back(std::move(row));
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

}  // namespace hubwire
