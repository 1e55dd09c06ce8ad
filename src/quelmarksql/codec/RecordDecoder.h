// Decoding of one result record into typed values by the result's column
// metadata. A record is the body of a PCLRECORD, or the joined bodies of a
// record and the PCLMULTIPARTRECORD parcels after it; the cursor collects
// them and hands the joined bytes here.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "platform/Error.h"
#include "quelmarksql/base/SessionTag.h"
#include "quelmarksql/values/QuelmarkValue.h"
#include "quelmarksql/codec/ResultMetadata.h"
#include "quelmarksql/wire/WireProtocol.h"

namespace quelmarksql {


// How a field of a cooked type is laid out in a record.
enum class FieldForm : std::uint8_t {
  Unsupported,   // error 322
  Length8,       // 8-byte length L, then L bytes; a null passes over the 8 length bytes only
  Length2,       // 2-byte length L, then L bytes
  Length1,       // 1-byte length L, then L bytes (NUMBER)
  Fixed,         // the column's byte count
};
FieldForm recordFieldForm(std::uint16_t uCookedDataType);

struct RecordDecodeSettings {
  SessionTag con;  // the session, named in errors; may be empty
  bool bConsolePartition = false;           // records carry no null indicators
  bool bDebugLog = false;                   // one DEBUG line per column
};

// Appends one value per column to aValues, in column order. Errors:
// 322 "Column $1 unsupported data type $2" (a catalogue error) for a column
// type with no field form, also for a null column; a malformed-response error
// (isMalformedResponse) when the record ends before a field it announces.
// After an error aValues holds the columns decoded so far and the row must
// not be used. Bytes after the last field are not looked at.
qm::Error decodeRecord(const RecordDecodeSettings& s, ByteView record, std::span<const ColumnMetadata> aColumns,
                       std::vector<QuelmarkValue>& aValues);

}  // namespace quelmarksql
