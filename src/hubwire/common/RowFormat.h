// The binary row and column-metadata blocks handed to the generic, Node.js
// and R hosts. Rows use the tags and payloads of the bind-value block (so a
// host reads rows with the code that writes its bind values); metadata is
// always big-endian.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "platform/Error.h"
#include "quelmarksql/base/SessionTag.h"
#include "quelmarksql/values/HostValue.h"
#include "quelmarksql/codec/ResultMetadata.h"

namespace quelmarksql {
class QuelmarkConnection;
}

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

// ---- The fused fetch: one record's wire bytes straight into its row ----

// How the records of the current result are laid out and read.
struct HwRecordSettings {
  bool bConsolePartition = false;  // records carry no null indicators
  // The row cursor hands typed values (their cooked type picks the text
  // tag, as in serializeRow); otherwise native kinds (text always S).
  bool bTypedValues = true;
  bool bLittleEndian = false;  // R rows; else big-endian (generic, Node.js)
  bool bDecoderDebugLog = false;  // the record decoder's DEBUG line per column
  std::uint64_t uLog = 0;         // serializeRow's DEBUG lines (bit 2)
  quelmarksql::SessionTag con;  // the session, named in errors
  // The version of the column lists (ColumnLists::m_uColumnsVersion), when
  // known: a plan made for this version fits without looking at the columns.
  std::uint64_t uColumnsVersion = 0;
};

// How the records of one result are written: one step per column, made
// once from the column list and the settings (the console partition and
// typed values; the byte order and the log bits are read per row), so that
// a row takes one dispatch per column. Kept by a reader from row to row; it
// remakes itself when the columns change.
class HwRecordPlan {
 public:
  HwRecordPlan();
  HwRecordPlan(std::span<const quelmarksql::ColumnMetadata> aColumns, const HwRecordSettings& s);
  ~HwRecordPlan();
  HwRecordPlan(HwRecordPlan&&) noexcept;
  HwRecordPlan& operator=(HwRecordPlan&&) noexcept;

  // True when the plan was made from columns of these types, widths and
  // scales (or of the same known version), and for these settings.
  bool fits(std::span<const quelmarksql::ColumnMetadata> aColumns, const HwRecordSettings& s) const;

  // Appends the row of one record (its values, then "Z"): exactly the bytes
  // serializeRow writes for the values the row cursor makes of the record
  // (decodeRecord, then typed values or native kinds), and on failure the
  // same error (322 for a column type without a field form, a
  // malformed-response error for a record that ends early), with paby as it
  // was. Values are written from the record's bytes; types without a cheap
  // form (NUMBER, DECIMAL over 8 bytes, PERIOD types, bytes of an unusual
  // width) take the general code for that column alone. With a DEBUG log
  // bit set the general road runs throughout, so that the log lines stay
  // the same. The plan is remade first unless it fits the columns.
  qm::Error append(std::vector<std::uint8_t>& paby, quelmarksql::ByteView record,
                   std::span<const quelmarksql::ColumnMetadata> aColumns, const HwRecordSettings& s);

  // Where a row is written before it is appended to the block.
  struct Scratch {
    std::unique_ptr<std::uint8_t[]> p;
    std::size_t cap = 0;
  };

 private:
  struct Step;
  template <bool bLittle>
  qm::Error append(std::vector<std::uint8_t>& paby, quelmarksql::ByteView record,
                   std::span<const quelmarksql::ColumnMetadata> aColumns, const HwRecordSettings& s);
  template <class Writer>
  bool appendOther(Writer& w, const std::uint8_t*& p, const std::uint8_t* pEnd, bool bPresent, const Step& st,
                   const quelmarksql::ColumnMetadata& md, const HwRecordSettings& s) const;

  bool m_bMade = false;  // an empty plan fits nothing
  std::uint64_t m_uColumnsVersion = 0;
  std::vector<Step> m_aSteps;
  std::size_t m_nIndicatorBytes = 0;  // null indicators ahead of the fields
  std::size_t m_nAhead = 1;           // room a row needs beyond its record's size
  bool m_bConsolePartition = false;
  bool m_bTypedValues = true;
  Scratch m_scratch;
};

// HwRecordPlan().append(...): for a single record.
qm::Error appendHwRecord(std::vector<std::uint8_t>& paby, quelmarksql::ByteView record,
                         std::span<const quelmarksql::ColumnMetadata> aColumns, const HwRecordSettings& s);
// The general road for the same record (what appendHwRecord must equal).
qm::Error appendHwRecordGeneral(std::vector<std::uint8_t>& paby, quelmarksql::ByteView record,
                                std::span<const quelmarksql::ColumnMetadata> aColumns, const HwRecordSettings& s);

// The one-letter type code of a column: the lower-case form of the tag its
// values carry in rows.
std::string typeCode(const ColumnTypeInfo& col);

// The column-metadata block (big-endian for every host).
std::vector<std::uint8_t> serializeColumnMetadata(std::span<const ColumnTypeInfo> aCols);

}  // namespace hubwire
