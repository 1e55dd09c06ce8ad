// A batch of bind values read straight from the host's bind-value block
// (the tagged form the front doors take: I, L, D, S, B and N values, each row
// ended by Z, the block by a second Z), checked and measured in one scan of
// its tags, so that its data parcels can be written from the block itself
// (appendDataParcels) without building a typed value per cell.
//
// The scan takes only the plain batch: integers, floats, texts and byte
// strings short enough to stay inline, each column of one kind apart from
// its nulls, no declared parameter types and no debug log. Anything else
// (and every malformed block) is left to the general road, which gives the
// same parcels or the same error.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "platform/Context.h"
#include "quelmarksql/values/BindValidation.h"
#include "quelmarksql/values/HostValue.h"

namespace quelmarksql {

struct BindBlockView {
  std::span<const std::uint8_t> m_aby;
  bool m_bLittleEndian = false;  // numbers little-endian, 64-bit integers as decimal text
};

struct BindBlockRow {
  std::uint64_t m_uOffset = 0;        // the row's first tag in the block
  std::uint64_t m_uBody = 0;          // its data parcel's body bytes (indicators included)
  std::uint64_t m_uSegmentBytes = 0;  // what the row counts toward a segment's size
};

struct BindBlockPlan {
  std::vector<bindMetadata> m_abmd;        // as the batch conversion gives it
  std::vector<std::uint8_t> m_auPrefix;    // each column's length-prefix bytes (0: fixed width)
  std::vector<std::uint8_t> m_auWidth;     // each fixed-width column's bytes
  std::vector<bool> m_abNullsOnly;         // each column that holds nulls alone (VARCHAR in m_abmd)
  std::vector<BindBlockRow> m_aRows;
  std::size_t columns() const { return m_abmd.size(); }
};

// Scans the block; false when it is not a plain batch of two rows or more
// (see above), plan then holds nothing worth reading. The plan's vectors
// keep their room from one call to the next. A stop context that has ended
// ends the scan early (false): a block of millions of rows is not read to
// its end for a request that was cancelled meanwhile.
bool planBindBlock(const BindContext& ctx, const BindBlockView& block, BindBlockPlan& plan,
                   const qm::Context* pStop = nullptr);

// The rows of a planned block as the host values the general road reads
// from it (int32, int64, float64, text, byte string, null): for a request
// whose road the direct one is not. Once pStop has ended the reading stops
// there: the rows after it are left empty (the batch keeps its count, and
// its conversion stops at that end before its first row).
HostBatchRows bindBlockRows(const BindBlockView& block, const BindBlockPlan& plan,
                            const qm::Context* pStop = nullptr);

// A 64-bit integer of a little-endian block, written in decimal; false
// where the general road refuses it.
bool parseBlockDecimal(std::span<const std::uint8_t> digits, std::int64_t& n);

}  // namespace quelmarksql
