// A reader of Parquet files: open a file from a random-access source and its
// size, walk its schema, and read whole rows in batches as flat lists of
// leaf values.
//
//   auto file = qm::parquet::File::Open(std::make_shared<qm::parquet::FdSource>(fd), size);
//   if (!file) ... file.error() ...
//   const qm::parquet::Schema& schema = file->GetSchema();
//   for (const qm::parquet::SchemaNode* field : schema.Fields()) ...
//   const qm::parquet::LeafColumn* leaf = schema.Lookup({"tags", "list", "element"});
//   qm::parquet::RowReader reader = file->NewRowReader();
//   std::vector<qm::parquet::Row> rows(128);
//   for (;;) {
//     qm::parquet::ReadResult r = reader.Read(rows);
//     for (std::size_t i = 0; i < r.rows; ++i) ... rows[i].values ...
//     if (r.error) break;   // r.error.Is(qm::ErrEndOfData()) at the end of the rows
//   }
//   reader.Close();
//
// What is read: the footer ("PAR1", FileMetaData in the Thrift compact
// protocol), any number of row groups, dictionary pages and data pages of
// both versions; every physical type; the logical types and the legacy
// converted types (a converted type is reported as the logical type it
// stands for when the file gives no logical type); the encodings PLAIN,
// PLAIN_DICTIONARY, RLE_DICTIONARY, RLE, BIT_PACKED (levels),
// DELTA_BINARY_PACKED, DELTA_LENGTH_BYTE_ARRAY, DELTA_BYTE_ARRAY and
// BYTE_STREAM_SPLIT; the codecs none, SNAPPY, GZIP, ZSTD, LZ4_RAW, LZ4 (the
// Hadoop block framing and the LZ4 frame format) and BROTLI. Nested groups,
// lists and maps are read as their leaf values with definition and
// repetition levels; putting those back together is the caller's business.
// LZO, encrypted files and column data kept in other files give an error.
//
// Bounds: nothing is allocated on a size the file declares unless that size
// has been checked against the file's own size, or against the limits of
// ReaderOptions for what decompression and run-length encoding can expand to.
// Malformed input gives an error whose text begins "parquet: ".
//
// Threads: a File may be shared between threads once opened (it is not
// changed by reading; its source's ReadAt is then called from each); one
// RowReader is used by one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/Error.h"
#include "platform/Result.h"

namespace qm::parquet {

// ---------------------------------------------------------------------------
// Sources

// A file that can be read at any offset. ReadAt fills all of `out` or fails.
class RandomAccessSource {
 public:
  virtual ~RandomAccessSource() = default;
  virtual Error ReadAt(std::uint64_t offset, std::span<std::uint8_t> out) = 0;
};

// Reads an open file descriptor with pread(2). The descriptor stays the
// caller's: it is neither duplicated nor closed.
class FdSource final : public RandomAccessSource {
 public:
  explicit FdSource(int fd) : fd_(fd) {}
  Error ReadAt(std::uint64_t offset, std::span<std::uint8_t> out) override;

 private:
  int fd_;
};

// Reads bytes held in memory; the bytes must outlive every reader of them.
class MemorySource final : public RandomAccessSource {
 public:
  explicit MemorySource(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}
  explicit MemorySource(std::string_view bytes)
      : bytes_(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()) {}
  Error ReadAt(std::uint64_t offset, std::span<std::uint8_t> out) override;

 private:
  std::span<const std::uint8_t> bytes_;
};

// ---------------------------------------------------------------------------
// Types of the schema. The numbers are those of the file format.

enum class PhysicalType : std::int8_t {
  Boolean = 0,
  Int32 = 1,
  Int64 = 2,
  Int96 = 3,
  Float = 4,
  Double = 5,
  ByteArray = 6,
  FixedLenByteArray = 7,
};

enum class Repetition : std::int8_t { Required = 0, Optional = 1, Repeated = 2 };

// The legacy annotations; None when the element has none.
enum class ConvertedType : std::int8_t {
  None = -1,
  Utf8 = 0,
  Map = 1,
  MapKeyValue = 2,
  List = 3,
  Enum = 4,
  Decimal = 5,
  Date = 6,
  TimeMillis = 7,
  TimeMicros = 8,
  TimestampMillis = 9,
  TimestampMicros = 10,
  Uint8 = 11,
  Uint16 = 12,
  Uint32 = 13,
  Uint64 = 14,
  Int8 = 15,
  Int16 = 16,
  Int32 = 17,
  Int64 = 18,
  Json = 19,
  Bson = 20,
  Interval = 21,
};

enum class LogicalKind : std::int8_t {
  None = 0,  // no annotation
  String,
  Map,
  List,
  Enum,
  Decimal,
  Date,
  Time,
  Timestamp,
  Integer,
  Unknown,  // the annotation of a column that holds only nulls
  Json,
  Bson,
  Uuid,
  Float16,
  Variant,
  Geometry,
  Geography,
  Other,  // an annotation this reader does not know
};

// TIME and TIMESTAMP units; None when the annotation names no unit this
// reader knows.
enum class TimeUnit : std::int8_t { None = 0, Millis, Micros, Nanos };

struct LogicalType {
  LogicalKind kind = LogicalKind::None;
  std::int32_t precision = 0;  // Decimal
  std::int32_t scale = 0;      // Decimal
  TimeUnit unit = TimeUnit::None;  // Time, Timestamp
  bool adjustedToUtc = false;      // Time, Timestamp
  std::int8_t bitWidth = 0;        // Integer
  bool isSigned = false;           // Integer
  bool fromConvertedType = false;  // derived from the legacy annotation

  bool IsNone() const { return kind == LogicalKind::None; }
};

// One element of the schema tree.
struct SchemaNode {
  std::string name;
  Repetition repetition = Repetition::Required;
  bool isLeaf = false;
  PhysicalType physicalType = PhysicalType::Boolean;  // leaves only
  std::int32_t typeLength = 0;  // FIXED_LEN_BYTE_ARRAY: bytes per value
  ConvertedType convertedType = ConvertedType::None;
  LogicalType logicalType;  // from the logical type, or else from the converted type
  std::int32_t precision = 0;  // the element's own decimal fields (legacy form)
  std::int32_t scale = 0;
  bool hasFieldId = false;
  std::int32_t fieldId = 0;
  // Definition and repetition levels at which this node is present: the
  // number of optional or repeated (resp. repeated) nodes from the first
  // field down to this one, both included.
  std::int16_t definitionLevel = 0;
  std::int16_t repetitionLevel = 0;
  std::int32_t leafIndex = -1;  // leaves: the leaf column index
  const SchemaNode* parent = nullptr;  // null for the root
  std::vector<const SchemaNode*> children;
};

// A leaf column: a primitive node and its path from the root.
struct LeafColumn {
  std::int32_t index = 0;
  std::vector<std::string> path;  // names from the first field down to the leaf
  std::int16_t maxDefinitionLevel = 0;
  std::int16_t maxRepetitionLevel = 0;
  const SchemaNode* node = nullptr;

  PhysicalType Physical() const { return node->physicalType; }
  const LogicalType& Logical() const { return node->logicalType; }
};

class Schema {
 public:
  Schema() = default;
  Schema(const Schema&) = delete;
  Schema& operator=(const Schema&) = delete;

  const SchemaNode& Root() const { return nodes_.front(); }
  // The root's fields, in schema order.
  const std::vector<const SchemaNode*>& Fields() const { return nodes_.front().children; }
  // Every leaf column, in leaf column index order.
  const std::vector<LeafColumn>& Columns() const { return columns_; }
  std::size_t NumColumns() const { return columns_.size(); }
  // The leaf column of exactly this path, or null when no leaf has it.
  const LeafColumn* Lookup(std::span<const std::string_view> path) const;
  const LeafColumn* Lookup(std::initializer_list<std::string_view> path) const {
    return Lookup(std::span<const std::string_view>(path.begin(), path.size()));
  }

 private:
  friend struct SchemaBuilder;
  std::vector<SchemaNode> nodes_;  // nodes_[0] is the root; never resized once built
  std::vector<LeafColumn> columns_;
};

// ---------------------------------------------------------------------------
// Values and rows

enum class ValueKind : std::int8_t {
  Null = -1,
  Boolean = 0,
  Int32 = 1,
  Int64 = 2,
  Int96 = 3,
  Float = 4,
  Double = 5,
  ByteArray = 6,
  FixedLenByteArray = 7,
};

// One leaf value of a row. A null carries the definition level at which its
// path stopped (for a list: below the list's level a null list, at it an
// empty list, above it a null element). Byte strings point into the row
// reader's buffers: they stay valid until the reader's next Read or Close.
struct Value {
  std::int32_t column = -1;  // leaf column index
  std::int16_t definitionLevel = 0;
  std::int16_t repetitionLevel = 0;
  ValueKind kind = ValueKind::Null;
  union {
    bool boolean;
    std::int32_t int32;
    std::int64_t int64;
    float float32;
    double float64;
    std::uint8_t int96[12];  // as stored: 8 bytes of nanoseconds, 4 of the Julian day, little-endian
    struct {
      const std::uint8_t* data;
      std::uint32_t size;
    } bytes;
  };

  Value() : int64(0) {}
  bool IsNull() const { return kind == ValueKind::Null; }
  std::string_view Bytes() const { return {reinterpret_cast<const char*>(bytes.data), bytes.size}; }
};

// A row: the values of every leaf column, column by column in leaf column
// index order, and within a column in the file's order.
struct Row {
  std::vector<Value> values;
};

struct ReaderOptions {
  // Largest page after decompression.
  std::size_t maxPageSize = std::size_t{256} << 20;
  // Most values one row may hold (a list may declare millions of elements
  // in a few bytes of run-length encoding).
  std::size_t maxRowValues = std::size_t{4} << 20;
  // A Read stops adding rows to its batch once it holds this many values.
  std::size_t batchValues = std::size_t{64} << 10;
};

struct ReadResult {
  std::size_t rows = 0;  // slots filled, from the first on
  // No error while rows remain; ErrEndOfData() after the last row (possibly
  // with rows); any other error: the file is malformed or unreadable, the
  // rows before it in this batch come with it, and every later Read answers
  // the same error.
  Error error;
};

namespace detail {
struct FileData;
struct RowReaderState;
}  // namespace detail

class RowReader {
 public:
  RowReader() = default;
  ~RowReader();
  RowReader(RowReader&&) noexcept;
  RowReader& operator=(RowReader&&) noexcept;

  // Reads whole rows into the slots, from the first on; each slot filled is
  // cleared first (its storage is kept). Fewer rows than slots come back
  // when the batch reached ReaderOptions::batchValues.
  ReadResult Read(std::span<Row> slots);
  // Releases the buffers; reads after it report the end of the rows.
  void Close();

 private:
  friend class File;
  explicit RowReader(std::shared_ptr<const detail::FileData> file);
  std::unique_ptr<detail::RowReaderState> state_;
};

class File {
 public:
  // Reads and checks the footer and the schema; no page is read yet.
  static Result<File> Open(std::shared_ptr<RandomAccessSource> source, std::uint64_t size,
                           const ReaderOptions& options = {});

  // The footer's row count.
  std::int64_t NumRows() const;
  std::size_t NumRowGroups() const;
  const Schema& GetSchema() const;
  // A reader of the rows from the first; several may run at once.
  RowReader NewRowReader() const;

 private:
  explicit File(std::shared_ptr<const detail::FileData> data) : data_(std::move(data)) {}
  std::shared_ptr<const detail::FileData> data_;
};

// Names for messages and tests.
std::string_view PhysicalTypeName(PhysicalType t);
std::string_view LogicalKindName(LogicalKind k);

}  // namespace qm::parquet
