// The binary row format of the generic, Node.js and R hosts: rows of typed
// or host values written as tags and payloads (the tags of the hosts' bind
// values, so that a host reads rows with the code that writes its bind
// values), and the fused writer that makes the same rows straight from the
// records' wire bytes, without a value object per column (the fetch road's
// fast path, which the front doors reach through quelmarksql/api/Rows.h).
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "platform/Error.h"
#include "platform/dbi/Value.h"
#include "quelmarksql/base/SessionTag.h"
#include "quelmarksql/codec/ResultMetadata.h"
#include "quelmarksql/values/HostValue.h"

namespace quelmarksql {

class QuelmarkConnection;

// Appends one row (each value a tag and payload, then "Z") to paby. Values
// are typed values (turned into host values with AsHwType, their cooked
// type choosing among the text tags M, U..Y and S) or native host values.
void serializeRow(std::uint64_t uLog, std::vector<std::uint8_t>& paby, std::span<const HostValue> aoColumnValues,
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
  SessionTag con;  // names the session in errors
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
  HwRecordPlan(std::span<const ColumnMetadata> aColumns, const HwRecordSettings& s);
  ~HwRecordPlan();
  HwRecordPlan(HwRecordPlan&&) noexcept;
  HwRecordPlan& operator=(HwRecordPlan&&) noexcept;

  // True when the plan was made from columns of these types, widths and
  // scales (or of the same known version), and for these settings.
  bool fits(std::span<const ColumnMetadata> aColumns, const HwRecordSettings& s) const;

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
  qm::Error append(std::vector<std::uint8_t>& paby, ByteView record,
                   std::span<const ColumnMetadata> aColumns, const HwRecordSettings& s);
  // The same row, left where the plan made it: row views its bytes, in the
  // plan's own storage (valid until the plan's next use; paby untouched)
  // or, where a column took the general code, at the end of paby. Empty on
  // failure.
  qm::Error write(std::vector<std::uint8_t>& paby, std::span<const std::uint8_t>& row, ByteView record,
                  std::span<const ColumnMetadata> aColumns, const HwRecordSettings& s);

  // Where a row is written before it is appended to the block.
  struct Scratch {
    std::unique_ptr<std::uint8_t[]> p;
    std::size_t cap = 0;
  };

 private:
  struct Step;
  inline void prepare(std::span<const ColumnMetadata> aColumns, const HwRecordSettings& s);
  template <bool bLittle>
  qm::Error append(std::vector<std::uint8_t>& paby, std::span<const std::uint8_t>* pRow, ByteView record,
                   std::span<const ColumnMetadata> aColumns, const HwRecordSettings& s);
  template <class Writer>
  bool appendOther(Writer& w, const std::uint8_t*& p, const std::uint8_t* pEnd, bool bPresent, const Step& st,
                   const ColumnMetadata& md, const HwRecordSettings& s) const;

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
qm::Error appendHwRecord(std::vector<std::uint8_t>& paby, ByteView record,
                         std::span<const ColumnMetadata> aColumns, const HwRecordSettings& s);
// The general road for the same record (what appendHwRecord must equal).
qm::Error appendHwRecordGeneral(std::vector<std::uint8_t>& paby, ByteView record,
                                std::span<const ColumnMetadata> aColumns, const HwRecordSettings& s);

// Host values into the database-interface layer's values (bind values):
// typed values travel as QuelmarkValueObject, batches as batches, and the
// kinds the driver refuses keep their names. The rvalue form moves texts
// and takes a batch nobody else holds row by row.
qm::dbi::Value dbiValueFromHost(const HostValue& v);
qm::dbi::Value dbiValueFromHost(HostValue&& v);
// A column value out of the layer: typed values and the native kinds the
// row writers take; other kinds become refused host kinds by name.
HostValue hostValueFromColumn(const qm::dbi::Value& v);

}  // namespace quelmarksql
