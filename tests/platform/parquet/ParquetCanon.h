// The canonical form in which the tests compare the reader's rows with what
// DuckDB reads from the same file (tests/platform/parquet/node/fixtures.mjs
// writes DuckDB's side): leaf values by their logical type, and lists, maps
// and groups put back together from the leaf values' levels.
#pragma once

#include <nlohmann/json.hpp>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "platform/parquet/Parquet.h"

namespace parquet_test {

using nlohmann::json;
using qm::parquet::LogicalKind;
using qm::parquet::PhysicalType;
using qm::parquet::SchemaNode;
using qm::parquet::TimeUnit;
using qm::parquet::Value;
using qm::parquet::ValueKind;

// Gives the decimal text of a 128-bit integer, for which std::to_string has no overload. Digits
// come off the low end, so each is inserted at the front, and zero returns early because the loop
// would otherwise leave an empty string.
inline std::string Int128Text(__int128 v) {
  if (v == 0) return "0";
  bool neg = v < 0;
  // The negation is done on the unsigned value, so the most negative number has a magnitude
  // without signed overflow.
  unsigned __int128 u = neg ? -static_cast<unsigned __int128>(v) : static_cast<unsigned __int128>(v);
  std::string s;
  while (u > 0) {
    s.insert(s.begin(), static_cast<char>('0' + static_cast<int>(u % 10)));
    u /= 10;
  }
  return neg ? "-" + s : s;
}

// Places the point in the digits of the unscaled value and keeps trailing zeros. With -5 and scale
// 2, "5" is padded to "005", the point goes in at position 1, and the sign comes last: "-0.05".
// Scale 0 writes no point.
inline std::string DecimalText(__int128 v, int scale) {
  bool neg = v < 0;
  std::string digits = Int128Text(neg ? -v : v);
  if (scale > 0) {
    if (digits.size() < static_cast<std::size_t>(scale) + 1) digits.insert(0, scale + 1 - digits.size(), '0');
    digits.insert(digits.size() - static_cast<std::size_t>(scale), ".");
  }
  return (neg ? "-" : "") + digits;
}

// Big-endian two's complement of up to 16 bytes.
inline __int128 BigEndianSigned(std::string_view b) {
  unsigned __int128 u = 0;
  for (unsigned char c : b) u = (u << 8) | c;
  // Fills the bits above a short negative number with ones: the bytes ff 38 give 0xff38, and the
  // fill turns that into -200. Sixteen bytes already reach the sign bit, and a shift by 128 would
  // be undefined, hence the size test.
  if (!b.empty() && b.size() < 16 && (static_cast<unsigned char>(b[0]) & 0x80)) {
    u |= ~static_cast<unsigned __int128>(0) << (8 * b.size());
  }
  return static_cast<__int128>(u);
}

inline std::string Hex(std::string_view b) {
  static const char* digits = "0123456789abcdef";
  std::string s;
  // Reading the bytes as unsigned keeps the table index within 0 to 15 for bytes of 0x80 and
  // above.
  for (unsigned char c : b) {
    s += digits[c >> 4];
    s += digits[c & 15];
  }
  return s;
}

inline json FloatJson(double d) {
  // JSON has no number for NaN or the infinities, so they are compared as strings.
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d > 0 ? "Infinity" : "-Infinity";
  return d;
}

// Nanoseconds in one unit. Callers multiply in 128 bits, since a 64-bit count of milliseconds
// times 1000000 can exceed 64 bits.
inline __int128 UnitNanos(TimeUnit u) {
  switch (u) {
    case TimeUnit::Millis: return 1000000;
    case TimeUnit::Micros: return 1000;
    default: return 1;
  }
}

// One present or null leaf value.
inline json CanonLeaf(const Value& v, const SchemaNode& leaf) {
  // Apart from booleans, floats and nulls, leaves become strings with a tag in front, so a date
  // and an integer holding the same number stay different.
  if (v.IsNull()) return nullptr;
  const auto& lt = leaf.logicalType;
  switch (v.kind) {
    case ValueKind::Boolean: return v.boolean;
    case ValueKind::Int32:
      switch (lt.kind) {
        case LogicalKind::Date: return "date:" + std::to_string(v.int32);
        case LogicalKind::Time: return "time:" + Int128Text(static_cast<__int128>(v.int32) * UnitNanos(lt.unit));
        case LogicalKind::Decimal: return "d:" + DecimalText(v.int32, lt.scale);
        case LogicalKind::Integer:
          // The value is held as signed, so an unsigned column needs the cast back: a stored -1
          // reads "i:4294967295".
          if (!lt.isSigned) return "i:" + std::to_string(static_cast<std::uint32_t>(v.int32));
          return "i:" + std::to_string(v.int32);
        default: return "i:" + std::to_string(v.int32);
      }
    case ValueKind::Int64:
      switch (lt.kind) {
        case LogicalKind::Timestamp: return "ts:" + Int128Text(static_cast<__int128>(v.int64) * UnitNanos(lt.unit));
        case LogicalKind::Time: return "time:" + Int128Text(static_cast<__int128>(v.int64) * UnitNanos(lt.unit));
        case LogicalKind::Decimal: return "d:" + DecimalText(v.int64, lt.scale);
        case LogicalKind::Integer:
          if (!lt.isSigned) return "i:" + std::to_string(static_cast<std::uint64_t>(v.int64));
          return "i:" + std::to_string(v.int64);
        default: return "i:" + std::to_string(v.int64);
      }
    case ValueKind::Int96: {
      std::int64_t nanos;
      std::int32_t julian;
      // The first 8 bytes are the nanoseconds within the day and the next 4 the day number, copied
      // in host byte order.
      std::memcpy(&nanos, v.int96, 8);
      std::memcpy(&julian, v.int96 + 8, 4);
      // Day 2440588 counts as day zero. Day 2440589 with 5 nanoseconds gives "ts:86400000000005".
      return "ts:" + Int128Text((static_cast<__int128>(julian) - 2440588) * 86400 * 1000000000 + nanos);
    }
    case ValueKind::Float: return FloatJson(v.float32);
    case ValueKind::Double: return FloatJson(v.float64);
    case ValueKind::ByteArray:
    case ValueKind::FixedLenByteArray: {
      std::string_view b = v.Bytes();
      switch (lt.kind) {
        case LogicalKind::String:
        case LogicalKind::Json:
        case LogicalKind::Enum: return "s:" + std::string(b);
        case LogicalKind::Decimal: return "d:" + DecimalText(BigEndianSigned(b), lt.scale);
        case LogicalKind::Uuid: {
          std::string h = Hex(b);
          // A value that is not 16 bytes long cannot be cut into the five groups, so it stays
          // plain hex.
          if (h.size() != 32) return "x:" + h;
          return "uuid:" + h.substr(0, 8) + "-" + h.substr(8, 4) + "-" + h.substr(12, 4) + "-" + h.substr(16, 4) + "-" +
                 h.substr(20);
        }
        default: return "x:" + Hex(b);
      }
    }
    case ValueKind::Null: return nullptr;
  }
  return nullptr;
}

// Puts one top-level field of a row back together.
class Assembler {
 public:
  // byLeaf[c]: the row's values of leaf column c.
  explicit Assembler(const std::vector<std::vector<const Value*>>& byLeaf) : byLeaf_(byLeaf) {}

  json Field(const SchemaNode& field) {
    Ranges r;
    // Each leaf below the field starts with the whole of the row's values; the deeper calls only
    // narrow these ranges.
    leaves(field, [&](int c) { r.push_back({c, 0, byLeaf_[c].size()}); });
    if (field.repetition == qm::parquet::Repetition::Repeated) return repeated(field, r);
    return node(field, r, false);
  }

 private:
  // The values [begin, end) of one leaf column that belong to the occurrence being built.
  struct Range {
    int column;
    std::size_t begin, end;
  };
  using Ranges = std::vector<Range>;

  // Visits the leaves depth first, so the ranges collected through it follow the schema's order.
  template <class F>
  static void leaves(const SchemaNode& n, F&& f) {
    if (n.isLeaf) {
      f(n.leafIndex);
      return;
    }
    for (const SchemaNode* c : n.children) leaves(*c, f);
  }

  static Ranges subset(const Ranges& r, const SchemaNode& n) {
    Ranges out;
    leaves(n, [&](int c) {
      for (const Range& x : r) {
        if (x.column == c) out.push_back(x);
      }
    });
    return out;
  }

  // One leaf is enough to tell whether an enclosing node is present, as the definition levels of
  // all its leaves agree on that. Callers check for an empty range first.
  const Value& first(const Ranges& r) const { return *byLeaf_[r.front().column][r.front().begin]; }

  // One occurrence of `n` (or its absence when it is optional).
  json node(const SchemaNode& n, const Ranges& r, bool instance) {
    if (r.empty() || r.front().begin >= r.front().end) throw std::runtime_error("no values for " + n.name);
    // Take an optional list at definition level 1, its repeated group at 2 and an optional element
    // at 3. A value of level 0 makes the list null here, level 1 an empty array in repeated(),
    // level 2 a null element, and level 3 a value. An `instance` skips the test because repeated()
    // has already found it present.
    if (!instance && n.repetition != qm::parquet::Repetition::Required && first(r).definitionLevel < n.definitionLevel) {
      return nullptr;
    }
    if (n.isLeaf) return CanonLeaf(first(r), n);
    const auto kind = n.logicalType.kind;
    if ((kind == LogicalKind::List || kind == LogicalKind::Map) && n.children.size() == 1 &&
        n.children[0]->repetition == qm::parquet::Repetition::Repeated) {
      const SchemaNode& rep = *n.children[0];
      json items = repeated(rep, r);
      // A repeated leaf, or a repeated group with several children, is itself the item and is left
      // as it is.
      if (kind == LogicalKind::List && !rep.isLeaf && rep.children.size() == 1) {
        // The three-level list: each item is the single child of the repeated group.
        for (json& item : items) {
          json unwrapped = item.begin().value();
          item = unwrapped;
        }
      } else if (kind == LogicalKind::Map) {
        for (json& item : items) {
          json kv = json::array();
          // A json object iterates in name order, so "key" comes before "value". A map with keys
          // alone gets a null value.
          for (auto& [k, v] : item.items()) kv.push_back(v);
          item = json{{"key", kv.at(0)}, {"value", kv.size() > 1 ? kv.at(1) : json(nullptr)}};
        }
      }
      return items;
    }
    json obj = json::object();
    for (const SchemaNode* c : n.children) {
      Ranges cr = subset(r, *c);
      obj[c->name] = c->repetition == qm::parquet::Repetition::Repeated ? repeated(*c, cr) : node(*c, cr, false);
    }
    return obj;
  }

  // The occurrences of a repeated node within its parent's occurrence.
  json repeated(const SchemaNode& n, const Ranges& r) {
    json arr = json::array();
    if (r.empty() || r.front().begin >= r.front().end) throw std::runtime_error("no values for " + n.name);
    // The parent is present but holds no occurrence, which is an empty array and not null.
    if (first(r).definitionLevel < n.definitionLevel) return arr;  // none
    // Split every leaf's range where a new occurrence of n begins.
    std::vector<Ranges> occ;
    for (const Range& x : r) {
      std::size_t k = 0, start = x.begin;
      // The first value opens the first occurrence whatever its level, so the search starts one
      // further on. At repetition level 1, values with levels 0, 2, 1 split into [0,2) and [2,3):
      // the 2 continues a deeper list. Reaching x.end closes the last piece, and is tested first
      // so that nothing is read past the range.
      for (std::size_t i = x.begin + 1; i <= x.end; ++i) {
        if (i == x.end || byLeaf_[x.column][i]->repetitionLevel <= n.repetitionLevel) {
          if (occ.size() <= k) occ.emplace_back();
          // The k-th piece of each leaf goes into the k-th occurrence, which lines up the columns
          // of a repeated group.
          occ[k++].push_back({x.column, start, i});
          start = i;
        }
      }
    }
    for (const Ranges& o : occ) arr.push_back(node(n, o, true));
    return arr;
  }

  // Held by reference, so the vectors, and the row their pointers lead into, must outlive the
  // assembler.
  const std::vector<std::vector<const Value*>>& byLeaf_;
};

// A whole row: one canonical value per top-level field.
inline json CanonRow(const qm::parquet::Schema& schema, const qm::parquet::Row& row) {
  std::vector<std::vector<const Value*>> byLeaf(schema.NumColumns());
  // A column number outside the schema, negative ones included, makes at() throw.
  for (const Value& v : row.values) byLeaf.at(static_cast<std::size_t>(v.column)).push_back(&v);
  Assembler a(byLeaf);
  json out = json::array();
  for (const SchemaNode* f : schema.Fields()) out.push_back(a.Field(*f));
  return out;
}

}  // namespace parquet_test
