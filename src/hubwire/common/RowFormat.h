// The column-metadata block handed to the generic, Node.js and R hosts
// (always big-endian). Their rows are written by the driver core's row
// writer (quelmarksql/api/Values.h SerializeRow, and the fast path of
// quelmarksql/api/Rows.h).
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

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

// The one-letter type code of a column: the lower-case form of the tag its
// values carry in rows.
std::string typeCode(const ColumnTypeInfo& col);

// The column-metadata block (big-endian for every host).
std::vector<std::uint8_t> serializeColumnMetadata(std::span<const ColumnTypeInfo> aCols);

}  // namespace hubwire
