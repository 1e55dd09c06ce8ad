#include "quelmarksql/bulk/RushfillLayout.h"

#include <bit>
#include <charconv>
#include <cmath>
#include <limits>
#include <string>

#include "quelmarksql/values/ValueParsers.h"
#include "quelmarksql/wire/WireProtocol.h"

namespace quelmarksql {

namespace {

bool isIntegerType(std::uint16_t t) { return t == T_BYTEINT || t == T_SMALLINT || t == T_INTEGER || t == T_BIGINT; }

// The bytes of an integer type's values.
std::size_t integerWidth(std::uint16_t t) {
  switch (t) {
    case T_BYTEINT: return 1;
    case T_SMALLINT: return 2;
    case T_INTEGER: return 4;
    default: return 8;
  }
}

// A present value of a fixed-width type: the low w bytes of u, big-endian.
QuelmarkValue fixedValue(std::uint16_t t, std::uint64_t u, std::size_t w) {
  return newQuelmarkValue(t, bigEndianBytes(u, w));
}

bool isDecimalType(std::uint16_t t) { return t == T_NUMBER || t == T_DECIMAL; }

// The whole number a present value of an integer type, or a FLOAT or a
// decimal number that is a whole number, holds.
std::optional<std::int64_t> wholeNumberOf(const QuelmarkValue& v) {
  const std::uint16_t t = v.m_uCookedDataType;
  const auto aby = v.ValueBytes();
  if (isIntegerType(t)) {
    if (aby.size() != integerWidth(t)) return std::nullopt;
    return readSignedBE(aby.data(), aby.size());
  }
  if (isDecimalType(t)) {
    // Its plain text: digits, and a fraction of zeros alone in a whole number.
    std::string s = v.String();
    if (const std::size_t dot = s.find('.'); dot != std::string::npos) {
      if (s.find_first_not_of('0', dot + 1) != std::string::npos) return std::nullopt;
      s.resize(dot);
    }
    std::int64_t n = 0;
    const char* first = s.data();
    const char* last = s.data() + s.size();
    if (first == last || *first == '+') return std::nullopt;
    const auto r = std::from_chars(first, last, n);
    if (r.ec != std::errc() || r.ptr != last) return std::nullopt;
    return n;
  }
  if (t == T_FLOAT && aby.size() == 8) {
    const double d = std::bit_cast<double>(static_cast<std::uint64_t>(readSignedBE(aby.data(), 8)));
    // -2^63 is the least BIGINT; 2^63 is no BIGINT.
    if (!(d >= -9223372036854775808.0 && d < 9223372036854775808.0) || d != std::trunc(d)) return std::nullopt;
    return static_cast<std::int64_t>(d);
  }
  return std::nullopt;
}

bool fitsInteger(std::uint16_t t, std::int64_t n) {
  switch (t) {
    case T_BYTEINT: return n >= std::numeric_limits<std::int8_t>::min() && n <= std::numeric_limits<std::int8_t>::max();
    case T_SMALLINT:
      return n >= std::numeric_limits<std::int16_t>::min() && n <= std::numeric_limits<std::int16_t>::max();
    case T_INTEGER:
      return n >= std::numeric_limits<std::int32_t>::min() && n <= std::numeric_limits<std::int32_t>::max();
    default: return true;
  }
}

// A present value of another type in a null field of type t, as the field
// carries it; nothing where it cannot.
std::optional<QuelmarkValue> carried(const QuelmarkValue& v, std::uint16_t t) {
  const std::uint16_t u = v.m_uCookedDataType;
  if (isIntegerType(t)) {
    const std::optional<std::int64_t> n = wholeNumberOf(v);
    if (!n || !fitsInteger(t, *n)) return std::nullopt;
    return fixedValue(t, static_cast<std::uint64_t>(*n), integerWidth(t));
  }
  if ((t == T_FLOAT || t == T_NUMBER) && isIntegerType(u)) {
    const std::optional<std::int64_t> n = wholeNumberOf(v);
    if (!n) return std::nullopt;
    if (t == T_NUMBER) return ParseQuelmarkValueNumber(std::to_string(*n));
    // The nearest double, as the database converts an integer field.
    return fixedValue(T_FLOAT, std::bit_cast<std::uint64_t>(static_cast<double>(*n)), 8);
  }
  if (t == T_FLOAT && isDecimalType(u)) {
    // The nearest double, as the database converts a decimal field.
    QuelmarkValue d = ParseQuelmarkValueFloat(v.String());
    if (d.m_err) return std::nullopt;
    return d;
  }
  if (t == T_NUMBER && isDecimalType(u)) {
    QuelmarkValue n = ParseQuelmarkValueNumber(v.String());
    if (n.m_err) return std::nullopt;
    return n;
  }
  if (t == T_NUMBER && u == T_FLOAT && v.ValueBytes().size() == 8) {
    // The double's shortest text, which the database keeps of a FLOAT
    // field in a decimal column; none outside NUMBER's range.
    const double d = std::bit_cast<double>(static_cast<std::uint64_t>(readSignedBE(v.ValueBytes().data(), 8)));
    if (!std::isfinite(d) || (d != 0 && (std::fabs(d) < 1e-130 || std::fabs(d) >= 1e126))) return std::nullopt;
    char buf[160];
    const auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
    if (r.ec != std::errc()) return std::nullopt;
    QuelmarkValue n = ParseQuelmarkValueNumber(std::string_view(buf, static_cast<std::size_t>(r.ptr - buf)));
    if (n.m_err) return std::nullopt;
    return n;
  }
  if (t == T_VARBYTE && u == T_VARCHAR) {
    QuelmarkValue out = v;  // the text's bytes, not copied
    out.m_uCookedDataType = T_VARBYTE;
    return out;
  }
  return std::nullopt;
}

QuelmarkValue nullOf(const bindMetadata& field) {
  return newQuelmarkBoundNull(field.m_uCookedDataType, field.m_uPrecision, field.m_uIntervalDigits, field.m_uScale,
                              field.m_uByteCount);
}

// The layout entry of a field of type t that nulls alone have set.
bindMetadata nullFieldEntry(std::uint16_t t, std::size_t c) {
  bindMetadata e;
  setBindMetadata(BindContext{}, e, 0, c, DeclaredParamType{}, newQuelmarkBoundNull(t, 0, 0, 0, 0));
  return e;
}

}  // namespace

QuelmarkValue* LoadExecutionValues::at(std::size_t r, std::size_t c) {
  if (m_pBatch) return &(*m_pBatch)[r][c];
  return c < m_pSingle->size() ? (*m_pSingle)[c].Value.get<QuelmarkValue>() : nullptr;
}

bool LoadExecutionValues::holdsValue(std::size_t c) {
  for (std::size_t r = 0; r < rows(); ++r) {
    const QuelmarkValue* v = at(r, c);
    if (v && v->m_bPresent) return true;
  }
  return false;
}

std::uint16_t nullFieldType(const ColumnMetadata& md) {
  switch (md.M_uCookedDataType) {
    case T_BYTEINT: case T_SMALLINT: case T_INTEGER: case T_BIGINT:
      return T_BIGINT;
    case T_FLOAT:
      return T_FLOAT;
    case T_DECIMAL: case T_NUMBER:
      return T_NUMBER;
    case T_VARBYTE: case T_BYTE: case T_LONG_VARBYTE:
      return T_VARBYTE;
    default:
      return T_VARCHAR;
  }
}

void setNullFields(LoadExecutionValues& values, std::vector<bindMetadata>& abmd,
                   const std::vector<ColumnMetadata>& aColumns, std::vector<bool>& abNullFields) {
  abNullFields.assign(abmd.size(), false);
  for (std::size_t c = 0; c < abmd.size() && c < aColumns.size(); ++c) {
    if (values.holdsValue(c)) continue;
    abNullFields[c] = true;
    // Nulls that have the field's type already keep their entry.
    const std::uint16_t t = nullFieldType(aColumns[c]);
    if (abmd[c].m_uCookedDataType == t) continue;
    abmd[c] = nullFieldEntry(t, c);
    const QuelmarkValue n = nullOf(abmd[c]);
    for (std::size_t r = 0; r < values.rows(); ++r)
      if (QuelmarkValue* v = values.at(r, c)) *v = n;
  }
}

std::optional<LayoutMismatch> fitLaterExecution(LoadExecutionValues& values, std::vector<bindMetadata>& abmd,
                                                const std::vector<bindMetadata>& aLayout,
                                                const std::vector<bool>& abNullFields) {
  for (std::size_t c = 0; c < abmd.size() && c < aLayout.size(); ++c) {
    const bindMetadata& field = aLayout[c];
    const std::uint16_t t = field.m_uCookedDataType;
    if (abmd[c].m_uCookedDataType == t) continue;
    const bool bNullField = c < abNullFields.size() && abNullFields[c];
    // Every value must have its place before any is changed.
    for (std::size_t r = 0; r < values.rows(); ++r) {
      const QuelmarkValue* v = values.at(r, c);
      if (v && v->m_bPresent && !(bNullField && carried(*v, t)))
        return LayoutMismatch{c, abmd[c].m_uCookedDataType, t};
    }
    const QuelmarkValue n = nullOf(field);
    for (std::size_t r = 0; r < values.rows(); ++r) {
      QuelmarkValue* v = values.at(r, c);
      if (!v) continue;
      *v = v->m_bPresent ? *carried(*v, t) : n;
    }
    abmd[c] = field;
  }
  return std::nullopt;
}

bool blockKeepsLayout(const BindBlockPlan& plan, const std::vector<bindMetadata>& aLayout,
                      const std::vector<ColumnMetadata>& aColumns) {
  for (std::size_t c = 0; c < plan.columns(); ++c) {
    const std::uint16_t t = plan.m_abmd[c].m_uCookedDataType;
    if (aLayout.empty()) {
      if (c < aColumns.size() && plan.m_abNullsOnly[c] && nullFieldType(aColumns[c]) != t) return false;
    } else if (c < aLayout.size() && aLayout[c].m_uCookedDataType != t) {
      return false;
    }
  }
  return true;
}

}  // namespace quelmarksql
