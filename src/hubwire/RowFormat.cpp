#include "hubwire/RowFormat.h"

#include <cstring>
#include <string_view>

#include "platform/Format.h"
#include "quelmarksql/Log.h"
#include "quelmarksql/QuelmarkValue.h"

namespace hubwire {

using quelmarksql::HostValue;

namespace {

void putUint(std::vector<std::uint8_t>& aby, std::uint64_t u, int n, bool bLittle) {
  std::uint8_t b[8];
  for (int i = 0; i < n; ++i) {
    const int shift = bLittle ? 8 * i : 8 * (n - 1 - i);
    b[i] = static_cast<std::uint8_t>(u >> shift);
  }
  aby.insert(aby.end(), b, b + n);
}

void putChunk(std::vector<std::uint8_t>& aby, char tag, std::string_view s, bool bLittle) {
  aby.push_back(static_cast<std::uint8_t>(tag));
  putUint(aby, s.size(), 8, bLittle);
  aby.insert(aby.end(), s.begin(), s.end());
}

// Types whose text form (QuelmarkValue::String) is their stored bytes as they are.
bool isTextAsStored(std::uint16_t uType) {
  switch (uType) {
    case 448:  // VARCHAR
    case 452:  // CHAR
    case 456:  // LONG VARCHAR
    case 760:  // TIME
    case 764:  // TIMESTAMP
    case 768:  // TIME WITH TIME ZONE
    case 772:  // TIMESTAMP WITH TIME ZONE
      return true;
    default:
      return false;
  }
}

void putInt32(std::vector<std::uint8_t>& aby, std::int32_t n, bool bLittle) {
  aby.push_back('I');
  putUint(aby, static_cast<std::uint32_t>(n), 4, bLittle);
}

char textTag(std::uint16_t uType) {
  switch (uType) {
    case 484:
    case 604:
      return 'M';
    case 748:
    case 752:
      return 'U';
    case 760:
      return 'V';
    case 768:
      return 'W';
    case 764:
      return 'X';
    case 772:
      return 'Y';
    default:
      return 'S';
  }
}

}  // namespace

void serializeLongAsStr(std::vector<std::uint8_t>& paby, std::int64_t n) {
  putChunk(paby, 'L', std::to_string(n), true);
}

void serializeLong(std::vector<std::uint8_t>& paby, std::int64_t n, bool bLittleEndian) {
  if (bLittleEndian) {
    serializeLongAsStr(paby, n);
    return;
  }
  paby.push_back('L');
  putUint(paby, static_cast<std::uint64_t>(n), 8, false);
}

void serializeRow(std::uint64_t uLog, std::vector<std::uint8_t>& paby, std::span<const HostValue> aoColumnValues,
                  bool bLittleEndian) {
  const bool bDebug = (uLog & 2) != 0;
  const std::size_t nColumnCount = aoColumnValues.size();
  for (std::size_t i = 0; i < nColumnCount; ++i) {
    const HostValue& hv = aoColumnValues[i];
    if (bDebug)
      quelmarksql::logMsg("HUBWIRE", "DEBUG",
                          qm::Sprintf("serializeRow column %v of %v kind %v", i + 1, nColumnCount, hv.TypeName()));
    // A typed value becomes its host value; its cooked type picks the text tag.
    std::uint16_t uType = 0;
    quelmarksql::HwValue v;
    if (const auto* qv = hv.get<quelmarksql::QuelmarkValue>()) {
      uType = qv->m_uCookedDataType;
      if (qv->m_bPresent && isTextAsStored(uType)) {
        // Its text is its stored bytes: written from them, without a copy into a host string.
        const auto s = qv->ValueBytes();
        putChunk(paby, textTag(uType), std::string_view(reinterpret_cast<const char*>(s.data()), s.size()),
                 bLittleEndian);
        continue;
      }
      v = qv->AsHwType();
    } else if (hv.IsNull()) {
      v = std::monostate{};
    } else if (const auto* p = hv.get<quelmarksql::ByteSeq>()) {
      v = *p;
    } else if (const auto* p = hv.get<quelmarksql::HostRawBytes>()) {
      v = p->bytes;
    } else if (const auto* p = hv.get<double>()) {
      v = *p;
    } else if (const auto* p = hv.get<std::int8_t>()) {
      v = *p;
    } else if (const auto* p = hv.get<std::int16_t>()) {
      v = *p;
    } else if (const auto* p = hv.get<std::int32_t>()) {
      v = *p;
    } else if (const auto* p = hv.get<std::int64_t>()) {
      v = *p;
    } else if (const auto* p = hv.get<std::string>()) {
      v = *p;
    } else {
      if (bDebug)
        quelmarksql::logMsg("HUBWIRE", "DEBUG",
                            qm::Sprintf("serializeRow column %v has unsupported kind %v, sent as null", i + 1,
                                        hv.TypeName()));
      paby.push_back('N');
      continue;
    }
    std::visit(
        [&](const auto& x) {
          using T = std::decay_t<decltype(x)>;
          if constexpr (std::is_same_v<T, std::monostate>) {
            paby.push_back('N');
          } else if constexpr (std::is_same_v<T, quelmarksql::ByteSeq>) {
            const auto s = quelmarksql::byteSpan(x);
            putChunk(paby, 'B', std::string_view(reinterpret_cast<const char*>(s.data()), s.size()), bLittleEndian);
          } else if constexpr (std::is_same_v<T, double>) {
            std::uint64_t u;
            std::memcpy(&u, &x, 8);
            paby.push_back('D');
            putUint(paby, u, 8, bLittleEndian);
          } else if constexpr (std::is_same_v<T, std::int64_t>) {
            serializeLong(paby, x, bLittleEndian);
          } else if constexpr (std::is_same_v<T, std::string>) {
            putChunk(paby, textTag(uType), x, bLittleEndian);
          } else {
            putInt32(paby, static_cast<std::int32_t>(x), bLittleEndian);
          }
        },
        v);
  }
  paby.push_back('Z');
}

std::string typeCode(const ColumnTypeInfo& col) {
  if (col.bScanTyped) {
    const std::string& t = col.sTypeName;
    if (t == "DATE") return "u";
    if (t == "TIME") return "v";
    if (t == "TIMESTAMP") return "x";
    if (t == "TIME WITH TIME ZONE") return "w";
    if (t == "TIMESTAMP WITH TIME ZONE") return "y";
    if (t == "DECIMAL" || t == "NUMBER") return "m";
    if (t == "BLOB" || t == "BYTE" || t == "VARBYTE" || t == "LONG VARBYTE" || t == "LOCATOR(BLOB)" ||
        t == "LOCATOR(CLOB)" || t == "LOCATOR(JSON)" || t == "LOCATOR(XML)")
      return "b";
    // DATASET STORAGE FORMAT columns arrive as text (tag S), so their letter
    // is s: a host that trusts the letter then decodes them as text.
    if (t == "FLOAT") return "d";
    if (t == "BYTEINT" || t == "SMALLINT" || t == "INTEGER") return "i";
    if (t == "BIGINT") return "l";
    return "s";
  }
  const std::string& k = col.sNativeKind;
  if (k == "bytes") return "b";
  if (k == "float64") return "d";
  if (k == "int8" || k == "int16" || k == "int32") return "i";
  if (k == "int64") return "l";
  return "s";
}

std::vector<std::uint8_t> serializeColumnMetadata(std::span<const ColumnTypeInfo> aCols) {
  std::vector<std::uint8_t> aby;
  for (const ColumnTypeInfo& c : aCols) {
    putChunk(aby, 'S', c.sName, false);
    putChunk(aby, 'S', c.sTypeName, false);
    putChunk(aby, 'S', typeCode(c), false);
    serializeLong(aby, c.nLength, false);
    if (c.bHasPrecisionScale) {
      serializeLong(aby, c.nPrecision, false);
      serializeLong(aby, c.nScale, false);
    } else {
      aby.push_back('N');
      aby.push_back('N');
    }
    aby.push_back(c.bNullable ? 'T' : 'F');
  }
  aby.push_back('Z');
  return aby;
}

}  // namespace hubwire
