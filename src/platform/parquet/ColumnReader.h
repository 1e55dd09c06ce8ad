// The values of one column chunk, page by page: levels and values decoded
// in small batches, so that memory follows the pages and never the counts
// that a page declares.
#pragma once

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/Error.h"
#include "platform/parquet/Buffer.h"
#include "platform/parquet/Encoding.h"
#include "platform/parquet/Metadata.h"
#include "platform/parquet/Parquet.h"

namespace qm::parquet::detail {

// What an opened file keeps: its source, its footer and its schema.
struct FileData {
  std::shared_ptr<RandomAccessSource> source;
  std::uint64_t size = 0;
  std::uint64_t metadataStart = 0;  // first byte of the footer's metadata
  ReaderOptions options;
  FileMetaData meta;
  Schema schema;
};

// Bytes that values point into: a page's data, or a dictionary. Once a
// reader moves past a page, the page's store waits in the row reader's
// retired list until the caller's next Read.
struct PageStore {
  ByteBuffer data;    // the page's bytes after decompression (V2: the values part)
  ByteBuffer levels;  // V2: the levels, which are never compressed
  Arena extra;        // values made while decoding (DELTA_BYTE_ARRAY, BYTE_STREAM_SPLIT)
  void Clear() {
    data.Clear();
    levels.Clear();
    extra.Clear();
  }
};

// Buffers of one leaf column that outlive its chunk readers, so that the
// next row group's pages land in memory that is already the right size.
struct ColumnBuffers {
  ByteBuffer readAhead;   // the chunk's bytes around the next page header
  ByteBuffer compressed;  // a page's stored bytes when they were not all read ahead
  std::vector<std::unique_ptr<PageStore>> free;  // stores ready for reuse
  // The current chunk's dictionary, decoded: its values point into the
  // dictionary page's store, and are copied out by value, so the array
  // itself is reused from chunk to chunk without being built anew.
  std::unique_ptr<Value[]> dictionary;
  std::size_t dictionaryCapacity = 0;
};

// The page stores and buffers of one row reader's columns. A store a column
// reader has moved past is retired: values of the caller's last batch may
// still point into it, so it is reused only after the caller's next Read.
class StorePool {
 public:
  void Reset(std::size_t columns);
  ColumnBuffers& Column(std::int32_t column) { return columns_[static_cast<std::size_t>(column)]; }
  std::unique_ptr<PageStore> Take(std::int32_t column);
  void Retire(std::int32_t column, std::unique_ptr<PageStore> store);
  // The caller is done with the values of its last batch.
  void Recycle();
  void ReleaseAll();

 private:
  std::vector<ColumnBuffers> columns_;
  std::vector<std::pair<std::int32_t, std::unique_ptr<PageStore>>> retired_;
};

// The header fields of a column's values. Decoders write a value field by
// field through it: a whole value copied from one changed in part would be
// read back from memory right after the write, which stalls.
struct Stamp {
  std::int32_t column;
  std::int16_t definitionLevel;
  std::int16_t repetitionLevel;
  ValueKind kind;

  Value& On(Value& v) const {
    v.column = column;
    v.definitionLevel = definitionLevel;
    v.repetitionLevel = repetitionLevel;
    v.kind = kind;
    return v;
  }
  void Bytes(Value& v, const std::uint8_t* data, std::uint32_t size) const {
    On(v).bytes.data = data;
    v.bytes.size = size;
  }
};

class ColumnChunkReader {
 public:
  ColumnChunkReader(const FileData& file, const LeafColumn& column, const ColumnChunk& chunk, StorePool& pool);
  ~ColumnChunkReader();

  // The next entry into `out`; `got` false at the end of the chunk.
  Error Next(Value& out, bool& got) {
    if (pos_ == count_) {
      if (Error e = fill()) return e;
      if (count_ == 0) {
        got = false;
        return {};
      }
    }
    out = entries_[pos_++];
    got = true;
    return {};
  }
  // For a column that is not repeated (every entry a whole row's value):
  // up to n entries, one into values[column] of each of rows[0..n); `got`
  // counts those taken (fewer only at the end of the chunk or on an error).
  // The values are decoded straight into the rows.
  Error TakeColumn(Row* rows, std::size_t n, std::size_t column, std::size_t& got);
  // The repetition level of the next entry without taking it.
  Error Peek(std::int16_t& repetitionLevel, bool& got) {
    if (pos_ == count_) {
      if (Error e = fill()) return e;
      if (count_ == 0) {
        got = false;
        return {};
      }
    }
    repetitionLevel = entries_[pos_].repetitionLevel;
    got = true;
    return {};
  }

 private:
  static constexpr std::size_t BATCH = 256;

  Error fill();
  Error loadPage(bool& loaded);
  Error readPageHeader(PageHeader& h);
  Error ensure(std::size_t n);
  // The next n bytes of the chunk: in place when they are buffered, else
  // read into `spill`.
  Error fetchPayload(std::size_t n, ByteBuffer& spill, const std::uint8_t*& out);
  Error readDictionary(const PageHeader& h);
  Error startDataPage(const PageHeader& h);
  Error startValues(std::int32_t encoding, const std::uint8_t* data, std::size_t size, std::size_t nonNullHint);
  Error decodeLevels(bool repetition, std::size_t n, std::int16_t* out);
  // The header of this column's values as decoders write them: the
  // column, its highest definition level, repetition level 0, its kind.
  Stamp stamp() const;
  // n entries of a column that is not repeated into out[0..n): levels and
  // values. `Out` is a Value* or the rows' slots of one column.
  template <class Out>
  Error decodeFlat(std::size_t n, Out out);
  // n values into out[0..n), each with the stamp's header.
  template <class Out>
  Error decodeValues(std::size_t n, Out out, Stamp stamp);
  template <class Out>
  Error decodePlain(std::size_t n, Out out, Stamp stamp);
  template <class Out>
  bool lookupFixed(std::size_t n, Out out, Stamp stamp) const;
  template <class Out>
  bool lookupValues(std::size_t n, Out out) const;
  Error fail(std::string_view what) const;
  Error uncompressedSizeMismatch(std::size_t got, std::size_t declared) const;

  const FileData& file_;
  const LeafColumn& column_;
  const ColumnChunk& chunk_;
  StorePool& pool_;
  PhysicalType type_;
  std::int32_t typeLength_ = 0;
  Codec codec_;

  // The chunk's bytes read ahead: [bufStart_, bufStart_ + buf_.Size()) of
  // the file; the next page at chunkPos_.
  std::uint64_t chunkPos_ = 0;
  std::uint64_t chunkEnd_ = 0;
  ByteBuffer& buf_;
  std::uint64_t bufStart_ = 0;
  ByteBuffer& compressed_;
  std::size_t readAhead_ = 64 * 1024;  // bytes read ahead of the next header

  std::unique_ptr<PageStore> dictionary_;  // the dictionary page's bytes
  const Value* dict_ = nullptr;            // its values (in the column's buffers), or
  const std::uint8_t* dictRaw_ = nullptr;  // for fixed-width types its PLAIN bytes
  std::size_t dictWidth_ = 0;              // (dictSize_ values of dictWidth_ bytes)
  std::size_t dictSize_ = 0;
  bool dataSeen_ = false;
  std::unique_ptr<PageStore> page_;

  // The current data page.
  std::uint64_t pageLeft_ = 0;  // entries not yet decoded
  bool bitPackedLevels_[2] = {false, false};
  RleDecoder rle_[2];  // [0] repetition, [1] definition
  BitPackedMsbDecoder bitPacked_[2];
  std::int32_t encoding_ = 0;
  const std::uint8_t* values_ = nullptr;
  std::size_t valuesSize_ = 0;
  std::size_t valuesPos_ = 0;     // PLAIN: byte offset; booleans: bit offset
  RleDecoder indices_;            // dictionary indices, RLE booleans
  DeltaDecoder delta_;            // DELTA_BINARY_PACKED; lengths of the delta byte arrays
  DeltaDecoder prefixes_;         // DELTA_BYTE_ARRAY prefix lengths
  const std::uint8_t* lastValue_ = nullptr;  // DELTA_BYTE_ARRAY: the value before
  std::size_t lastSize_ = 0;

  // Decoded entries of the current batch.
  Value entries_[BATCH];
  std::size_t pos_ = 0;
  std::size_t count_ = 0;
  std::int16_t rep_[BATCH];
  std::int16_t def_[BATCH];
  Value vals_[BATCH];
  std::uint32_t scratch_[BATCH];
  std::int64_t scratch64_[BATCH];
  std::int64_t scratch64b_[BATCH];
};

}  // namespace qm::parquet::detail
