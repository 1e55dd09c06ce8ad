// A prototype of the fused fetch path the benchmarks measure against the
// current one: a record goes from its wire bytes straight into the hw binary
// row block, with no typed value, no host value and no allocation per value.
// It covers the types of the benchmark schema (and CHAR, SMALLINT, DATE as
// text); for any other type it reports false and the caller takes the
// regular path. The decode tier checks, row by row, that it writes exactly
// the bytes of decodeRecord + serializeRow.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "quelmarksql/ResultMetadata.h"

namespace qmbench {

bool directHwRow(std::span<const std::uint8_t> record, std::span<const quelmarksql::ColumnMetadata> aColumns,
                 std::vector<std::uint8_t>& out);

}  // namespace qmbench
