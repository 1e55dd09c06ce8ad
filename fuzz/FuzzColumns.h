// Column lists read from fuzz input, for the targets that decode records:
// each column is 3 bytes (cooked type index, byte count, scale).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "quelmarksql/codec/ResultMetadata.h"

namespace fuzzcolumns {

// Reads up to n columns from data[pos..size), moving pos past them.
inline std::vector<quelmarksql::ColumnMetadata> readColumns(const std::uint8_t* data, std::size_t size, std::size_t n,
                                                            std::size_t& pos) {
  std::vector<quelmarksql::ColumnMetadata> cols;
  for (std::size_t i = 0; i < n && pos + 3 <= size; ++i, pos += 3) {
    quelmarksql::ColumnMetadata md;
    // Cooked codes from 400 to 1420 in steps of 4 cover every type and some unknown codes.
    md.M_uCookedDataType = static_cast<std::uint16_t>(400 + 4 * data[pos]);
    md.M_uRawDataType = static_cast<std::uint16_t>(md.M_uCookedDataType + 1);
    md.M_uByteCount = data[pos + 1] == 0xFF ? ~0ull : data[pos + 1];
    md.M_uScale = data[pos + 2];
    cols.push_back(md);
  }
  return cols;
}

}  // namespace fuzzcolumns
