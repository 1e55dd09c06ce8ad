/*
 * Turns the bytes of one result record into typed values, steered by the column metadata.
 * recordFieldForm says how a type announces its width, and decodeRecord walks the record once from
 * front to back: null indicators first, then one field per column. Fields carry no tags, so a
 * column starts where the one before it ended, and a wrong width would shift every later column.
 */
#include "quelmarksql/codec/RecordDecoder.h"

#include "platform/Format.h"
#include "quelmarksql/base/ByteReader.h"
#include "quelmarksql/errors/ErrorUtil.h"
#include "quelmarksql/base/Log.h"
#include "quelmarksql/errors/Messages.h"

namespace quelmarksql {

FieldForm recordFieldForm(std::uint16_t c) {
  switch (c) {
    case T_BLOB_AS_INLINE:
    case T_CLOB_AS_INLINE:
    case T_XML:
    case T_JSON:
      return FieldForm::Length8;
    case T_BLOB_AS_LOCATOR:
    case T_CLOB_AS_LOCATOR:
    case T_VARBYTE:
    case T_LONG_VARBYTE:
    case T_PERIOD_TIMESTAMP:
    case T_PERIOD_TIMESTAMP_WITH_TIME_ZONE:
    case T_XML_AS_LOCATOR:
    case T_JSON_AS_LOCATOR:
    case T_VARCHAR:
    case T_LONG_VARCHAR:
      return FieldForm::Length2;
    case T_NUMBER:
      return FieldForm::Length1;
    case T_CHAR:
    case T_DATE_ANSI:
    case T_FLOAT:
    case T_DECIMAL:
    case T_INTEGER:
    case T_SMALLINT:
    case T_BIGINT:
    case T_BYTE:
    case T_DATE_INTEGER:
    case T_BYTEINT:
    case T_PERIOD_DATE:
    case T_PERIOD_TIME:
    case T_PERIOD_TIME_WITH_TIME_ZONE:
      return FieldForm::Fixed;
    default:
      // The other codes in this range count only when divisible by 4; one with either low bit set
      // falls through to Unsupported.
      if (c >= T_TIME && c <= T_INTERVAL_SECOND && (c & 3) == 0) return FieldForm::Fixed;
      return FieldForm::Unsupported;
  }
}

namespace {

bool presentScaled(std::uint16_t c) {
  return c == T_DECIMAL || c == T_PERIOD_TIME || c == T_PERIOD_TIME_WITH_TIME_ZONE || c == T_PERIOD_TIMESTAMP ||
         c == T_PERIOD_TIMESTAMP_WITH_TIME_ZONE;
}

// A null of the four interval types ending in seconds keeps the column's scale, while a present
// value of these types gets scale 0.
bool nullScaled(std::uint16_t c) {
  return presentScaled(c) || c == T_INTERVAL_DAY_TO_SECOND || c == T_INTERVAL_HOUR_TO_SECOND ||
         c == T_INTERVAL_MINUTE_TO_SECOND || c == T_INTERVAL_SECOND;
}

}  // namespace

qm::Error decodeRecord(const RecordDecodeSettings& s, ByteView record, std::span<const ColumnMetadata> aColumns,
                       std::vector<QuelmarkValue>& aValues) {
  ByteReader r(record);
  const std::size_t nColumns = aColumns.size();
  ByteView indicators;
  if (!s.bConsolePartition) {
    // One bit per column, rounded up to bytes: 8 columns take 1 byte, 9 take 2. Zero columns are
    // handled apart because 0 - 1 would wrap; they still take one byte.
    indicators = r.take(nColumns == 0 ? 1 : (nColumns - 1) / 8 + 1);
    if (!r.ok()) {
      return malformedResponse(qm::Sprintf("record of %v bytes ends inside its null indicators", record.size()));
    }
  }
  aValues.reserve(aValues.size() + nColumns);
  for (std::size_t i = 0; i < nColumns; ++i) {
    const ColumnMetadata& md = aColumns[i];
    const std::uint16_t c = md.M_uCookedDataType;
    // A set bit means null, high bit first: i = 9 tests 0x40 of byte 1. Without indicators every
    // column counts as present.
    const bool bPresent = indicators.empty() || (indicators[i / 8] & (0x80u >> (i % 8))) == 0;
    if (s.bDebugLog) {
      logMsg(LOG_TAG_DRIVER, "DEBUG",
             qm::Sprintf("Rows.Next: iColumn=%v uCookedDataType=%v uColumnByteCount=%v uColumnScale=%v bPresent=%v "
                         "len(abyColumnValues)=%v",
                         i, c, md.M_uByteCount, md.M_uScale, bPresent, r.left()));
    }
    const FieldForm form = recordFieldForm(c);
    if (form == FieldForm::Unsupported) return makeDriverError(s.con, qm::Error(), Rep2(E_322, i + 1, c));

    ByteView field;
    switch (form) {
      case FieldForm::Length8:
        if (bPresent) {
          field = r.take(r.u64());
        } else {
          r.u64();
        }
        break;
      case FieldForm::Length2:
        // In this form and the two below, a null still occupies its bytes, so they are taken
        // whatever bPresent says.
        field = r.take(r.u16());
        break;
      case FieldForm::Length1:
        field = r.take(r.u8());
        break;
      case FieldForm::Fixed:
        field = r.take(md.M_uByteCount);
        break;
      case FieldForm::Unsupported:
        break;
    }
    if (!r.ok()) {
      return malformedResponse(
          qm::Sprintf("record of %v bytes ends inside column %v (cooked data type %v)", record.size(), i + 1, c));
    }

    QuelmarkValue v;
    v.m_uCookedDataType = c;
    if (bPresent) {
      v.m_bPresent = true;
      v.m_uScale = presentScaled(c) ? md.M_uScale : 0;
      v.m_abyValue.assign(std::span<const std::uint8_t>(field.data(), field.size()));
    } else {
      // A null of a length-prefixed type has width 0; one of a fixed type keeps the column's
      // width.
      v.m_uByteCount = dataTypeInfo(c).uLengthPrefix != 0 ? 0 : md.M_uByteCount;
      v.m_uScale = nullScaled(c) ? md.M_uScale : 0;
    }
    aValues.push_back(std::move(v));
  }
  return {};
}

}  // namespace quelmarksql
