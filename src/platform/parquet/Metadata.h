// The footer and page-header structures of the file format, as far as the
// reader uses them, and their decoding from the Thrift compact protocol.
// Fields the reader does not use (statistics, indexes, bloom filters,
// key-value metadata) are skipped.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/Error.h"
#include "platform/parquet/Parquet.h"
#include "platform/parquet/Thrift.h"

namespace qm::parquet::detail {

enum class Codec : std::int32_t {
  Uncompressed = 0,
  Snappy = 1,
  Gzip = 2,
  Lzo = 3,
  Brotli = 4,
  Lz4 = 5,
  Zstd = 6,
  Lz4Raw = 7,
};

enum class Encoding : std::int32_t {
  Plain = 0,
  PlainDictionary = 2,
  Rle = 3,
  BitPacked = 4,
  DeltaBinaryPacked = 5,
  DeltaLengthByteArray = 6,
  DeltaByteArray = 7,
  RleDictionary = 8,
  ByteStreamSplit = 9,
};

enum class PageType : std::int32_t { DataPage = 0, IndexPage = 1, DictionaryPage = 2, DataPageV2 = 3 };

struct SchemaElement {
  std::optional<std::int32_t> type;
  std::int32_t typeLength = 0;
  std::optional<std::int32_t> repetition;
  std::string name;
  bool hasName = false;
  std::optional<std::int32_t> numChildren;
  std::optional<std::int32_t> convertedType;
  std::int32_t scale = 0;
  std::int32_t precision = 0;
  std::optional<std::int32_t> fieldId;
  bool hasLogicalType = false;
  LogicalType logicalType;
};

struct ColumnMetaData {
  std::int32_t type = 0;
  std::vector<std::string> pathInSchema;
  std::int32_t codec = 0;
  std::int64_t numValues = 0;
  std::int64_t totalUncompressedSize = 0;
  std::int64_t totalCompressedSize = 0;
  std::int64_t dataPageOffset = 0;
  std::optional<std::int64_t> dictionaryPageOffset;
};

struct ColumnChunk {
  bool hasFilePath = false;
  bool hasMetaData = false;
  bool encrypted = false;  // crypto metadata or encrypted column metadata present
  ColumnMetaData metaData;
};

struct RowGroup {
  std::vector<ColumnChunk> columns;
  std::int64_t numRows = 0;
};

struct FileMetaData {
  std::int32_t version = 0;
  std::vector<SchemaElement> schema;
  std::int64_t numRows = 0;
  std::vector<RowGroup> rowGroups;
  bool encrypted = false;  // an encryption algorithm is named (plaintext footer)
};

struct DataPageHeader {
  std::int32_t numValues = 0;
  std::int32_t encoding = 0;
  std::int32_t definitionLevelEncoding = 0;
  std::int32_t repetitionLevelEncoding = 0;
};

struct DictionaryPageHeader {
  std::int32_t numValues = 0;
  std::int32_t encoding = 0;
};

struct DataPageHeaderV2 {
  std::int32_t numValues = 0;
  std::int32_t numNulls = 0;
  std::int32_t numRows = 0;
  std::int32_t encoding = 0;
  std::int32_t definitionLevelsByteLength = 0;
  std::int32_t repetitionLevelsByteLength = 0;
  bool isCompressed = true;
};

struct PageHeader {
  std::int32_t type = -1;
  std::int32_t uncompressedPageSize = 0;
  std::int32_t compressedPageSize = 0;
  bool hasDataPage = false;
  bool hasDictionaryPage = false;
  bool hasDataPageV2 = false;
  DataPageHeader dataPage;
  DictionaryPageHeader dictionaryPage;
  DataPageHeaderV2 dataPageV2;
};

// Decodes a FileMetaData; the error names what was wrong.
Error ParseFileMetaData(const std::uint8_t* data, std::size_t size, FileMetaData& out);

// Decodes one page header from the start of `data`. On success `used` is
// the header's length. `truncated` tells that more bytes might complete it.
Error ParsePageHeader(const std::uint8_t* data, std::size_t size, PageHeader& out, std::size_t& used,
                      bool& truncated);

}  // namespace qm::parquet::detail
