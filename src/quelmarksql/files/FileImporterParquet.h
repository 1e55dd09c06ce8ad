// The Parquet reader (file type 2): every row of the file becomes one record
// of typed values, one per top-level field of the schema, in schema order;
// fields are matched to the INSERT's parameters by position only.
//
// A field is a primitive column (its first value; a null when it has none),
// a list in the three-level layout (a group holding a repeated group "list"
// whose one child is "element" or "item"), whose elements are joined into
// one text, or a list of lists, which can only be loaded when it is null or
// empty. Maps, plain groups and other list layouts have no value: the first
// record fails.
//
// Rows are read 128 at a time into slots that are reused; the values of one
// row are sorted into per-column lists that are reused as well.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/parquet/Parquet.h"
#include "quelmarksql/files/FileImporterBase.h"

namespace quelmarksql {

// How one top-level field yields one value.
struct parquetFieldMapping {
  std::int64_t m_nLeafColumnIdx = -1;  // -1: the field has no usable leaf
  bool m_bIsLeaf = false;
  bool m_bIsNestedList = false;
  qm::parquet::PhysicalType m_physicalKind = qm::parquet::PhysicalType::Boolean;
  qm::parquet::LogicalType m_logicalType;      // of a leaf field
  qm::parquet::LogicalType m_elemLogicalType;  // of a list's element leaf
  std::int64_t m_nElemMaxDefLevel = 0;         // of a list's element leaf
};

// What one conversion gives: the value and its size for the segment limits,
// or a failure of the record (bFlag true) or of the segment (false).
struct parquetConversion {
  QuelmarkValue v;
  std::uint32_t nSize = 0;
  bool bFlag = false;
  qm::Error err;
};

// The texts of TIME and TIMESTAMP values: "YYYY-MM-DD hh:mm:ss" and
// "hh:mm:ss", followed for p > 0 (at most 9) by "." and p fraction digits,
// cut off (not rounded).
std::string formatTimestampString(std::int64_t nUnixSeconds, std::int64_t nNanos, int p);
std::string formatTimeString(std::int64_t nHours, std::int64_t nMinutes, std::int64_t nSeconds, std::int64_t nFraction,
                             int nFractionDigits, int p);

class fileImporterParquet final : public fileImporterBase {
 public:
  fileImporterParquet(OpenDataFile& file, bool bRushfilling, const ParameterDataTypes& mapParmDataTypes);
  ~fileImporterParquet() override;
  // Opens the file through the Parquet reader and maps its fields.
  qm::Error open();

  qm::Error close() override;
  FileColumnDataType getColumnDataType(std::int64_t col) const override;
  std::string String() const override;

  // ---- value conversion (field index from 0; field number = index + 1 keys the declared types)
  parquetConversion convertParquetValue(const qm::parquet::Value& v, std::size_t iField,
                                        const qm::parquet::LogicalType& logical) const;
  parquetConversion convertNullParquetValue(std::size_t iField, const qm::parquet::LogicalType& logical,
                                            qm::parquet::PhysicalType physical) const;
  parquetConversion convertParquetList(std::span<const qm::parquet::Value* const> aValues, std::size_t iField,
                                       const qm::parquet::LogicalType& elemLogical, std::int64_t nElemMaxDefLevel) const;
  qm::Result<std::string> formatParquetListElement(const qm::parquet::Value& v,
                                                   const qm::parquet::LogicalType& logical) const;

  const std::vector<parquetFieldMapping>& fieldMapping() const { return m_aFieldMapping; }

 protected:
  RecordStep processRecord(std::vector<QuelmarkValue>& aRecord) override;
  bool atRecordLimit(std::size_t) const override {
    return m_nRecordNumber % MAX_SEGMENT_RECORDS == MAX_SEGMENT_RECORDS - 1;
  }
  qm::Error endOfFileError(std::size_t nSegmentRecords, bool bRecordsSkipped) override;

 private:
  static constexpr std::size_t kRowBufferSize = 128;

  void buildFieldMapping();
  // "parse error in record %d; column %d: %s" (without the column when none is being converted).
  qm::Error parseError(const std::string& sMessage) const;
  parquetConversion failure(const std::string& sMessage, bool bFlag) const;
  const escParamDataTypeMetadata* declaredType(std::size_t iField) const;
  int fractionDigits(std::size_t iField, qm::parquet::TimeUnit unit) const;

  parquetConversion convertInt32Value(std::int32_t n, std::size_t iField, const qm::parquet::LogicalType& logical) const;
  parquetConversion convertInt64Value(std::int64_t n, std::size_t iField, const qm::parquet::LogicalType& logical) const;
  parquetConversion convertByteArrayValue(std::string_view aby, const qm::parquet::LogicalType& logical) const;
  parquetConversion convertDateDays(std::int32_t nDays) const;
  parquetConversion convertTimestampInt64(std::int64_t n, qm::parquet::TimeUnit unit, std::size_t iField) const;
  parquetConversion convertTimeMillis(std::int32_t n, std::size_t iField) const;
  parquetConversion convertTimeMicrosNanos(std::int64_t n, qm::parquet::TimeUnit unit, std::size_t iField) const;
  parquetConversion convertDecimal(std::span<const std::uint8_t> aby, const qm::parquet::LogicalType& logical) const;

  std::optional<qm::parquet::File> m_parquetFile;
  const qm::parquet::Schema* m_schema = nullptr;
  std::optional<qm::parquet::RowReader> m_reader;
  std::int64_t m_nColumnNumber = 0;
  bool m_bReturnedRecords = false;
  std::vector<parquetFieldMapping> m_aFieldMapping;
  std::vector<std::vector<const qm::parquet::Value*>> m_aColValueBuf;
  std::vector<qm::parquet::Row> m_aRowBuf;
  std::int64_t m_nRowBufLen = 0;
  std::int64_t m_nRowBufIdx = 0;
  bool m_bRowBufAtEOF = false;
};

}  // namespace quelmarksql
