#include "hubwire/rust/RustJSON.h"

#include <cstring>

#include <nlohmann/json.hpp>

#include "platform/Format.h"
#include "platform/ReleaseLater.h"

namespace hubwire {

using quelmarksql::api::HostValue;
using nlohmann::json;

namespace {

// Whether a JSON integer is the same number as a 64-bit floating-point one
// (every integer up to 2^53 in magnitude is, and some beyond).
bool exactAsDouble(std::uint64_t u) {
  constexpr double TWO_TO_63 = 9223372036854775808.0;
  const double d = static_cast<double>(u);
  return d < 2 * TWO_TO_63 && static_cast<std::uint64_t>(d) == u;
}
bool exactAsDouble(std::int64_t n) {
  constexpr double TWO_TO_63 = 9223372036854775808.0;
  const double d = static_cast<double>(n);
  return d < TWO_TO_63 && static_cast<std::int64_t>(d) == n;
}

// Reads the bind values' JSON straight into rows, without a tree of the
// whole text: each value is made once, and a stop leaves only the rows
// made so far to release. A text that is not JSON is told as the parser
// tells it, before any fault of the rows' shape (which is kept until the
// text's end is reached).
class BindValuesReader {
 public:
  BindValuesReader(BindRows& rows, const qm::Context* pStop) : m_rows(rows), m_pStop(pStop) {}

  bool null() { return value(HostValue(), "null"); }
  bool boolean(bool) { return value(HostValue::Other("bool"), "boolean"); }
  bool number_integer(json::number_integer_t n) { return integer(n); }
  bool number_unsigned(json::number_unsigned_t u) { return integer(u); }
  bool number_float(json::number_float_t d, const json::string_t&) { return value(HostValue(d), "number"); }
  bool string(json::string_t& s) { return value(HostValue(std::move(s)), "string"); }
  bool binary(json::binary_t&) { return value(HostValue::Other("binary"), "binary"); }
  bool start_object(std::size_t) { return open(false); }
  bool key(json::string_t&) { return step(); }
  bool end_object() { return close(); }
  bool start_array(std::size_t) { return open(true); }
  bool end_array() { return close(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) {
    m_sParseError = e.what();
    return false;
  }

  bool Stopped() const { return m_bStopped; }
  const std::string& ParseError() const { return m_sParseError; }
  const std::string& ShapeError() const { return m_sShapeError; }

 private:
  // Every so many of the parser's steps the stop is looked at.
  bool step() {
    if (m_pStop != nullptr && (++m_nSteps & 0xFFFF) == 0 && m_pStop->Done()) {
      m_bStopped = true;
      return false;
    }
    return true;
  }

  // A fault of the rows' shape: no more rows are made.
  bool shapeFault(std::string s) {
    if (m_sShapeError.empty()) m_sShapeError = std::move(s);
    m_rows.clear();
    return true;
  }

  bool integer(auto n) {
    // A number goes as a 64-bit floating-point one: an integer that it
    // cannot hold would reach the database as another number.
    if (m_nDepth == 2 && m_nSkip == 0 && m_sShapeError.empty() && !exactAsDouble(n)) {
      const std::size_t nValue = m_rows.empty() ? 1 : m_rows.back().size() + 1;
      return step() && shapeFault(qm::Sprintf(
                           "bind row %v value %v: the integer %v is not exact as a 64-bit floating-point number (send "
                           "it as a string)",
                           m_rows.size(), nValue, std::to_string(n)));
    }
    return value(HostValue(static_cast<double>(n)), "number");
  }

  bool value(HostValue v, const char* pcType) {
    if (!step()) return false;
    if (m_nSkip > 0 || !m_sShapeError.empty()) return true;
    switch (m_nDepth) {
      case 0:
        // null: no rows.
        if (std::strcmp(pcType, "null") != 0)
          return shapeFault(qm::Sprintf("bind values are a JSON %v, not an array of rows", std::string(pcType)));
        return true;
      case 1:
        // null in place of a row: a row without values.
        if (std::strcmp(pcType, "null") != 0)
          return shapeFault(qm::Sprintf("bind row %v is a JSON %v, not an array of values", m_rows.size() + 1,
                                        std::string(pcType)));
        m_rows.emplace_back();
        return true;
      default:
        m_rows.back().push_back(std::move(v));
        return true;
    }
  }

  bool open(bool bArray) {
    if (!step()) return false;
    if (m_nSkip > 0 || !m_sShapeError.empty() || m_nDepth >= 2 || (m_nDepth == 1 && !bArray) ||
        (m_nDepth == 0 && !bArray)) {
      // Inside a value, an array or an object is a value of a refused kind,
      // its contents passed over; elsewhere only arrays belong.
      if (m_nSkip == 0 && m_sShapeError.empty()) {
        if (m_nDepth >= 2) {
          m_rows.back().push_back(HostValue::Other(bArray ? "list" : "map"));
        } else if (m_nDepth == 1) {
          shapeFault(qm::Sprintf("bind row %v is a JSON object, not an array of values", m_rows.size() + 1));
        } else {
          shapeFault("bind values are a JSON object, not an array of rows");
        }
      }
      ++m_nSkip;
      return true;
    }
    if (m_nDepth == 1) {
      m_rows.emplace_back();
      if (m_rows.size() > 1) m_rows.back().reserve(m_rows[m_rows.size() - 2].size());  // rows are mostly of one width
    }
    ++m_nDepth;
    return true;
  }

  bool close() {
    if (!step()) return false;
    if (m_nSkip > 0) {
      --m_nSkip;
      return true;
    }
    --m_nDepth;
    return true;
  }

  BindRows& m_rows;
  const qm::Context* m_pStop;
  std::uint32_t m_nSteps = 0;
  int m_nDepth = 0;          // 0 the text, 1 the array of rows, 2 a row
  std::uint64_t m_nSkip = 0;  // the arrays and objects open inside one passed over
  bool m_bStopped = false;
  std::string m_sParseError;
  std::string m_sShapeError;
};

}  // namespace

bool decodeRustBindValues(std::string_view sJSON, std::string& sError, BindRows& rows, const qm::Context* pStop) {
  rows.clear();
  BindValuesReader reader(rows, pStop);
  bool bParsed = false;
  try {
    bParsed = json::sax_parse(sJSON.begin(), sJSON.end(), &reader);
  } catch (const json::exception& e) {
    sError = e.what();
    rows.clear();
    return false;
  }
  if (!bParsed) {
    sError = reader.Stopped() ? std::string() : reader.ParseError();
    // Stopped: the rows read so far are released after the call has
    // returned.
    if (reader.Stopped()) qm::ReleaseLater(std::move(rows));
    rows.clear();
    return false;
  }
  if (!reader.ShapeError().empty()) {
    sError = reader.ShapeError();
    rows.clear();
    return false;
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
