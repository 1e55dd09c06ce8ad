// The parcels of a request's bind values: the parameter description
// (statement information 169 or data information 71/146) and one data
// parcel per row (68, or 142 in large-object mode). Each composer returns the
// whole parcel, header included; the long parcel header is used when the
// body needs it.
#pragma once

#include <span>
#include <vector>

#include "quelmarksql/values/BindBlock.h"
#include "quelmarksql/values/BindValidation.h"
#include "quelmarksql/values/HostValue.h"
#include "quelmarksql/values/QuelmarkValue.h"
#include "quelmarksql/wire/WireProtocol.h"

namespace quelmarksql {

// PCLSTATEMENTINFO: one ParamValue item per parameter (LimitedContent, or
// StructContent with the server type), then the EndOfList item.
Bytes composeStatementInfoParcel(std::span<const bindMetadata> abmd);

// Whether a parameter's byte count does not fit the 16-bit size field of
// the narrow data-information form.
bool needsWideDataInfo(std::span<const bindMetadata> abmd);

// PCLDATAINFO, or PCLDATAINFOX in large-object mode. A byte count above
// 65535 in the narrow form would be announced cut to its low 16 bits; such a
// description is sent in the wide form instead (needsWideDataInfo).
Bytes composeDataInfoParcel(std::span<const bindMetadata> abmd, bool bUseLOB);

// One row of values: null indicators, then each value by its type's length
// prefix. Every value must be a QuelmarkValue (bind validation guarantees
// it); anything else is sent as a null of no type and width.
Bytes composeDataParcel(std::span<const NamedValue> aRow, bool bUseLOB);
Bytes composeDataParcel(std::span<const QuelmarkValue> aRow, bool bUseLOB);

// The data parcels of rows [first, last) of a planned bind block, appended
// to out (which keeps its room from one call to the next): the same bytes
// composeDataParcel gives for each row of the converted batch, followed in
// large-object mode by the end-of-multipart parcel.
void appendDataParcels(const BindBlockView& block, const BindBlockPlan& plan, std::size_t first, std::size_t last,
                       bool bUseLOB, Bytes& out);

// A bulk load's row r of a planned bind block with its row number after its
// values (an INTEGER, 4 bytes big-endian): the bytes composeDataParcel gives
// for the converted row followed by the row-number value, without the
// end-of-multipart parcel. It takes loadDataParcelSize bytes, written from
// at on, which must be zero-filled; returns the end of the parcel.
std::size_t loadDataParcelSize(const BindBlockPlan& plan, std::size_t r);
std::uint8_t* writeLoadDataParcel(const BindBlockView& block, const BindBlockPlan& plan, std::size_t r,
                                  std::uint32_t uRowNumber, bool bUseLOB, std::uint8_t* at);

}  // namespace quelmarksql
