/*
 * Builds the column-metadata block that tells a host how to read a result's columns.
 * serializeColumnMetadata walks the columns in order, asks typeCode for each one's letter and
 * appends tagged fields, with putChunk writing the strings; a single 'Z' closes the block, so an
 * empty column list yields just that byte.
 */
#include "hubwire/common/RowFormat.h"

#include <string_view>

#include "quelmarksql/api/Values.h"

namespace hubwire {

namespace api = quelmarksql::api;

namespace {

// Layout is the tag, an 8-byte big-endian length, then the bytes without a terminator: "DATE"
// under 'S' is 53, seven 00 bytes, 04, then the four letters.
void putChunk(std::vector<std::uint8_t>& aby, char tag, std::string_view s) {
  aby.push_back(static_cast<std::uint8_t>(tag));
  const std::uint64_t n = s.size();
  for (int i = 7; i >= 0; --i) aby.push_back(static_cast<std::uint8_t>(n >> (8 * i)));
  aby.insert(aby.end(), s.begin(), s.end());
}

}  // namespace

// Matches type names exactly, including case; a name not listed falls through to "s".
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
    putChunk(aby, 'S', c.sName);
    putChunk(aby, 'S', c.sTypeName);
    putChunk(aby, 'S', typeCode(c));
    api::SerializeLong(aby, c.nLength, false);
    if (c.bHasPrecisionScale) {
      api::SerializeLong(aby, c.nPrecision, false);
      api::SerializeLong(aby, c.nScale, false);
    } else {
      // One 'N' each for precision and scale keeps seven fields per column, so the nullable mark
      // stays in the same position.
      aby.push_back('N');
      aby.push_back('N');
    }
    aby.push_back(c.bNullable ? 'T' : 'F');
  }
  aby.push_back('Z');
  return aby;
}

}  // namespace hubwire
