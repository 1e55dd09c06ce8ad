// The binary row and column-metadata blocks handed to the generic, Node.js
// and R hosts. Rows use the tags and payloads of the bind-value block (so a
// host reads rows with the code that writes its bind values); metadata is
// always big-endian.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "quelmarksql/HostValue.h"

namespace hubwire {

// What the row cursor reports about one column.
struct ColumnTypeInfo {
  std::string sName;
  std::string sTypeName;          // e.g. VARCHAR, DECIMAL, TIMESTAMP WITH TIME ZONE
  std::int64_t nLength = 0;       // byte count
  bool bHasPrecisionScale = false;
  std::int64_t nPrecision = 0;
  std::int64_t nScale = 0;
  bool bNullable = true;
  // The scan type: true when the cursor hands typed values (quelmark values
  // on); otherwise sNativeKind names the native kind: "bytes", "float64",
  // "int8", "int16", "int32", "int64" or anything else (text).
  bool bScanTyped = true;
  std::string sNativeKind;
};

// Appends one row (each value a tag and payload, then "Z") to paby. Values
// are typed values (turned into host values with AsHwType, their cooked
// type choosing among the text tags M, U..Y and S) or native host values.
void serializeRow(std::uint64_t uLog, std::vector<std::uint8_t>& paby, std::span<const quelmarksql::HostValue> aoColumnValues,
                  bool bLittleEndian);

// Appends tag L and n: 8 bytes big-endian, or in little-endian mode the
// decimal text with its length (serializeLongAsStr).
void serializeLong(std::vector<std::uint8_t>& paby, std::int64_t n, bool bLittleEndian);
void serializeLongAsStr(std::vector<std::uint8_t>& paby, std::int64_t n);

// The one-letter type code of a column: the lower-case form of the tag its
// values carry in rows.
std::string typeCode(const ColumnTypeInfo& col);

// The column-metadata block (big-endian for every host).
std::vector<std::uint8_t> serializeColumnMetadata(std::span<const ColumnTypeInfo> aCols);

}  // namespace hubwire
