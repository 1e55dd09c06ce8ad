/*
 * Turns one column chunk of a Parquet file into Values, a page at a time. fill (a batch into
 * entries_) and TakeColumn (straight into rows) ask loadPage for a page once pageLeft_ reaches
 * zero; loadPage parses the header and passes the payload to readDictionary or startDataPage,
 * which decompress it and set up the level and value decoders. decodeLevels and decodeValues then
 * draw batches from those decoders in stream order, so a batch must be fully consumed before the
 * next. Decoded values may point into a page's store, so used stores are retired to the StorePool
 * and become reusable at Recycle.
 */
#include "platform/parquet/ColumnReader.h"

#include <algorithm>
#include <cstring>

#include "platform/Format.h"
#include "platform/parquet/Codec.h"

namespace qm::parquet::detail {

namespace {

// Bytes read ahead of a page header, so that small pages come in one read;
// larger pages are read straight where they are decompressed or kept.
constexpr std::size_t READ_AHEAD = 64 * 1024;
// What is read ahead of a header after a page larger than READ_AHEAD: such
// pages are read where they are used, and whatever was read ahead of their
// header would be copied there first.
constexpr std::size_t SHORT_READ_AHEAD = 4 * 1024;
// First try at a page header; it grows while the header is cut short.
constexpr std::size_t HEADER_FIRST_TRY = 256;
// Stores kept for reuse per column (a dictionary and data pages).
constexpr std::size_t FREE_STORES = 4;

// Counts the shifts until nothing is left, which is the number of bits that can hold every level
// from 0 to maxLevel: 0 gives 0, 1 gives 1, 3 gives 2 and 4 gives 3.
int bitWidthOf(std::int64_t maxLevel) {
  int w = 0;
  while (maxLevel > 0) {
    ++w;
    maxLevel >>= 1;
  }
  return w;
}

// Puts the bytes together one by one, so neither the host's byte order nor the alignment of p
// matters. The caller must have checked that four bytes are there.
std::uint32_t readLE32(const std::uint8_t* p) {
  return std::uint32_t{p[0]} | (std::uint32_t{p[1]} << 8) | (std::uint32_t{p[2]} << 16) | (std::uint32_t{p[3]} << 24);
}

// Zero marks the types without a whole number of bytes per value, BOOLEAN and BYTE_ARRAY. A caller
// that divides by the width has to set these apart first, as readDictionary and startValues do.
std::size_t widthOf(PhysicalType t, std::int32_t typeLength) {
  switch (t) {
    case PhysicalType::Int32:
    case PhysicalType::Float: return 4;
    case PhysicalType::Int64:
    case PhysicalType::Double: return 8;
    case PhysicalType::Int96: return 12;
    case PhysicalType::FixedLenByteArray: return static_cast<std::size_t>(typeLength);
    default: return 0;
  }
}

// Serves error messages, so it takes the raw number from the file: a code outside the list still
// gives printable text.
const char* encodingName(std::int32_t e) {
  switch (e) {
    case 0: return "PLAIN";
    case 1: return "GROUP_VAR_INT";
    case 2: return "PLAIN_DICTIONARY";
    case 3: return "RLE";
    case 4: return "BIT_PACKED";
    case 5: return "DELTA_BINARY_PACKED";
    case 6: return "DELTA_LENGTH_BYTE_ARRAY";
    case 7: return "DELTA_BYTE_ARRAY";
    case 8: return "RLE_DICTIONARY";
    case 9: return "BYTE_STREAM_SPLIT";
    default: return "unknown";
  }
}

}  // namespace

// ---------------------------------------------------------------------------

void StorePool::Reset(std::size_t columns) {
  // Emptying columns_ before the resize gives every column fresh buffers instead of keeping the
  // old ones. Readers hold references into these columns, so none may be in use across this call.
  retired_.clear();
  columns_.clear();
  columns_.resize(columns);
}

// Hands out the store that was freed last, or a new one. The store is cleared here and not when it
// is retired, because values may still point into it until Recycle.
std::unique_ptr<PageStore> StorePool::Take(std::int32_t column) {
  auto& free = Column(column).free;
  if (free.empty()) return std::make_unique<PageStore>();
  std::unique_ptr<PageStore> s = std::move(free.back());
  free.pop_back();
  s->Clear();
  return s;
}

// Parks the store instead of freeing it, since values already handed out may point into its bytes.
// A null store is ignored, so a reader that loaded no page or dictionary can retire what it has.
void StorePool::Retire(std::int32_t column, std::unique_ptr<PageStore> store) {
  if (store) retired_.emplace_back(column, std::move(store));
}

// Call this once nobody uses the values decoded from the retired stores: from here on their bytes
// can be overwritten. With six stores retired for a column whose free list is empty, four are kept
// and the other two are destroyed by the clear below.
void StorePool::Recycle() {
  for (auto& [column, store] : retired_) {
    auto& free = Column(column).free;
    if (free.size() < FREE_STORES) free.push_back(std::move(store));
  }
  retired_.clear();
}

// Unlike Reset, this leaves no columns behind, and with them go the read-ahead buffers and
// dictionaries.
void StorePool::ReleaseAll() {
  retired_.clear();
  columns_.clear();
}

// ---------------------------------------------------------------------------

ColumnChunkReader::ColumnChunkReader(const FileData& file, const LeafColumn& column, const ColumnChunk& chunk,
                                     StorePool& pool)
    : file_(file),
      column_(column),
      chunk_(chunk),
      pool_(pool),
      type_(column.node->physicalType),
      typeLength_(column.node->typeLength),
      codec_(static_cast<Codec>(chunk.metaData.codec)),
      buf_(pool.Column(column.index).readAhead),
      compressed_(pool.Column(column.index).compressed) {
  // The buffer belongs to the column and may hold bytes of an earlier chunk. Clearing it keeps its
  // capacity but stops ensure from taking those bytes for this chunk's.
  buf_.Clear();
  // The range was checked against the file when it was opened.
  const ColumnMetaData& m = chunk.metaData;
  // The chunk starts at its dictionary page if there is one before the data. With a dictionary
  // offset of 4 and a data offset of 100 reading starts at 4; an offset of 0, or one not below the
  // data offset, is ignored.
  std::uint64_t start = static_cast<std::uint64_t>(m.dataPageOffset);
  if (m.dictionaryPageOffset && *m.dictionaryPageOffset > 0 && *m.dictionaryPageOffset < m.dataPageOffset) {
    start = static_cast<std::uint64_t>(*m.dictionaryPageOffset);
  }
  // chunkPos_ is the file position of the next byte to parse, chunkEnd_ lies one past the chunk,
  // and bufStart_ is the file position of the first byte in buf_. The buffer logic compares these
  // three, so they must stay in file coordinates.
  chunkPos_ = start;
  chunkEnd_ = start + static_cast<std::uint64_t>(m.totalCompressedSize);
  bufStart_ = start;
}

// Values from the last page and the dictionary can outlive the reader, so their stores go to the
// pool, which must itself outlive the reader.
ColumnChunkReader::~ColumnChunkReader() {
  pool_.Retire(column_.index, std::move(page_));
  pool_.Retire(column_.index, std::move(dictionary_));
}

// Names the column by its dotted path, so that the parts a and b read as a.b.
Error ColumnChunkReader::fail(std::string_view what) const {
  std::string path;
  for (const std::string& p : column_.path) {
    if (!path.empty()) path += '.';
    path += p;
  }
  return Error::New(Sprintf("parquet: column %q: %s", path, what));
}

// Pages read straight into their store do not pass through Decompress, so this repeats the wording
// Decompress uses for the same mismatch.
Error ColumnChunkReader::uncompressedSizeMismatch(std::size_t got, std::size_t declared) const {
  return fail(Sprintf("UNCOMPRESSED page data decompresses to %d bytes, not the %d its header declares", got, declared));
}

// Makes the n bytes at chunkPos_ lie together in buf_, reading ahead as far as readAhead_ and the
// chunk allow. n must not exceed what is left of the chunk. For example, with bufStart_ 1000, 500
// bytes buffered, chunkPos_ 1400 and n 256, the last 100 bytes move to the front and the read goes
// on at 1500.
Error ColumnChunkReader::ensure(std::size_t n) {
  std::uint64_t bufEnd = bufStart_ + buf_.Size();
  if (chunkPos_ >= bufStart_ && chunkPos_ + n <= bufEnd) return {};
  std::size_t keep = 0;
  if (chunkPos_ >= bufStart_ && chunkPos_ < bufEnd) {
    keep = static_cast<std::size_t>(bufEnd - chunkPos_);
    // Source and target can overlap when the kept tail is longer than the part dropped, hence
    // memmove.
    std::memmove(buf_.Data(), buf_.Data() + (chunkPos_ - bufStart_), keep);
  }
  std::size_t left = static_cast<std::size_t>(chunkEnd_ - chunkPos_);
  std::size_t want = std::min(left, std::max(n, readAhead_));
  // Shrinking first means that a reallocation copies just the kept tail. Reserve then allocates
  // exactly what is wanted, where Resize alone could add a quarter of the old capacity.
  buf_.Resize(keep);
  buf_.Reserve(want);
  buf_.Resize(want);
  bufStart_ = chunkPos_;
  if (want > keep) {
    // bufStart_ and the size already describe the new range at this point. If the read fails, the
    // buffer is emptied so that a later call does not take unread bytes for file data.
    if (Error e = file_.source->ReadAt(chunkPos_ + keep, std::span<std::uint8_t>(buf_.Data() + keep, want - keep))) {
      buf_.Clear();
      return e;
    }
  }
  return {};
}

// Finds the n payload bytes at chunkPos_ without moving chunkPos_, which loadPage does later. The
// result points into buf_ if the whole payload is already there, otherwise into spill, and callers
// compare pointers to learn which. A pointer into buf_ holds until the next ensure.
Error ColumnChunkReader::fetchPayload(std::size_t n, ByteBuffer& spill, const std::uint8_t*& out) {
  const std::uint64_t bufEnd = bufStart_ + buf_.Size();
  if (chunkPos_ >= bufStart_ && chunkPos_ + n <= bufEnd) {
    out = buf_.Data() + (chunkPos_ - bufStart_);
    if (n <= READ_AHEAD) readAhead_ = READ_AHEAD;
    return {};
  }
  // Pages this large come one after another: what is read ahead of the
  // next header stays short, so that little is copied into the next page.
  readAhead_ = n > READ_AHEAD ? SHORT_READ_AHEAD : READ_AHEAD;
  spill.Resize(n);
  std::size_t have = 0;
  // The part already read ahead is copied and the rest comes from the file: for a payload of
  // 100000 bytes with 4000 buffered, 96000 bytes are read from chunkPos_ + 4000.
  if (chunkPos_ >= bufStart_ && chunkPos_ < bufEnd) {
    have = static_cast<std::size_t>(bufEnd - chunkPos_);
    std::memcpy(spill.Data(), buf_.Data() + (chunkPos_ - bufStart_), have);
  }
  if (Error e = file_.source->ReadAt(chunkPos_ + have, std::span<std::uint8_t>(spill.Data() + have, n - have))) return e;
  out = spill.Data();
  return {};
}

// A header does not say how long it is, so it is parsed from a guess that grows fourfold while the
// parser reports it cut short: 256, 1024, 4096 bytes and so on, up to the end of the chunk. On
// success chunkPos_ stands at the payload.
Error ColumnChunkReader::readPageHeader(PageHeader& h) {
  std::size_t left = static_cast<std::size_t>(chunkEnd_ - chunkPos_);
  std::size_t buffered = chunkPos_ >= bufStart_ && chunkPos_ < bufStart_ + buf_.Size()
                             ? static_cast<std::size_t>(bufStart_ + buf_.Size() - chunkPos_)
                             : 0;
  // Starting with all the bytes already buffered avoids a read when the header is among them.
  std::size_t tryLen = std::min(left, std::max(HEADER_FIRST_TRY, buffered));
  for (;;) {
    if (Error e = ensure(tryLen)) return e;
    // Taken anew in each round, because ensure may have moved or reallocated the buffer.
    const std::uint8_t* p = buf_.Data() + (chunkPos_ - bufStart_);
    std::size_t used = 0;
    bool truncated = false;
    // A parse that was cut short may have filled some fields, so each try starts from an empty
    // header.
    h = PageHeader{};
    Error e = ParsePageHeader(p, tryLen, h, used, truncated);
    if (!e) {
      chunkPos_ += used;
      return {};
    }
    // More bytes help just when the header was cut short and the chunk has more to give; any other
    // failure is final.
    if (!truncated || tryLen == left) {
      if (truncated) return fail("a page header runs past the end of its column chunk");
      // fail puts its own "parquet: " in front, so the parser's is cut off. This relies on the
      // parser's messages starting with that prefix.
      return fail(e.Text().substr(std::string_view("parquet: ").size()));
    }
    tryLen = std::min(left, tryLen * 4);
  }
}

// The header for values that are present: their definition level is the column's maximum. The
// repetition level starts at 0, and fill overwrites it for repeated columns.
Stamp ColumnChunkReader::stamp() const {
  // The kinds carry the physical types' numbers.
  return Stamp{column_.index, column_.maxDefinitionLevel, 0, static_cast<ValueKind>(type_)};
}

// Decodes n entries, nulls included, of a column without repetition levels. The value stream holds
// no slot for a null, so the number of values to decode is known once the definition levels are
// counted. Callers keep n within BATCH because the levels and values pass through the reader's
// batch arrays.
template <class Out>
Error ColumnChunkReader::decodeFlat(std::size_t n, Out out) {
  const std::int16_t maxDef = column_.maxDefinitionLevel;
  const Stamp p = stamp();
  // A required column, or a run of definition levels that says every
  // value is there (the common case): no level is written out.
  if (maxDef == 0 || (!bitPackedLevels_[1] && rle_[1].SkipRepeated(static_cast<std::uint32_t>(maxDef), n))) {
    return decodeValues(n, out, p);
  }
  // Reads the same n levels that SkipRepeated declined, so a false from it must mean that it
  // consumed nothing.
  if (Error e = decodeLevels(false, n, def_)) return e;
  std::size_t present = 0;
  for (std::size_t i = 0; i < n; ++i) present += def_[i] == maxDef;
  // With no nulls the values can go straight to their slots, without the detour through vals_.
  if (present == n) return decodeValues(n, out, p);
  if (Error e = decodeValues(present, vals_, p)) return e;
  Stamp null{column_.index, 0, 0, ValueKind::Null};
  // Spreads the dense values over their slots. With a maximum level of 1 and levels 1, 0, 1, the
  // two values in vals_ land in slots 0 and 2, and slot 1 becomes a null that keeps its own level.
  for (std::size_t i = 0, j = 0; i < n; ++i) {
    if (def_[i] == maxDef) {
      out[i] = vals_[j++];
    } else {
      null.definitionLevel = def_[i];
      null.On(out[i]).int64 = 0;
    }
  }
  return {};
}

namespace {

// The slots of one column in consecutive rows, as a decoder's output.
struct RowSlots {
  // Points at the first row still to be filled, not the first of the caller's rows: TakeColumn
  // passes rows + got.
  Row* rows;
  std::size_t column;
  // Nothing is grown here, so every row must already have a slot for this column.
  Value& operator[](std::size_t i) const { return rows[i].values.data()[column]; }
};

}  // namespace

// Writes one column of n rows directly, without going through entries_. It reads no repetition
// levels, so it suits columns whose entries match rows one to one. Fewer than n in got without an
// error means that the chunk has ended.
Error ColumnChunkReader::TakeColumn(Row* rows, std::size_t n, std::size_t column, std::size_t& got) {
  got = 0;
  // Entries decoded ahead of the rows (by a Peek) come first.
  for (; got < n && pos_ < count_; ++got) rows[got].values[column] = entries_[pos_++];
  while (got < n) {
    if (pageLeft_ == 0) {
      pos_ = count_ = 0;
      bool loaded = false;
      if (Error e = loadPage(loaded)) return e;
      if (!loaded) return {};
    }
    // Bounded by the batch arrays, the page and the rows still wanted. With 10 entries left in the
    // page and 25 rows to fill, it takes 10, and the next round loads a page. It is at least 1,
    // since a loaded page has entries left.
    const std::size_t k = static_cast<std::size_t>(std::min<std::uint64_t>({BATCH, pageLeft_, n - got}));
    if (Error e = decodeFlat(k, RowSlots{rows + got, column})) return e;
    pageLeft_ -= k;
    got += k;
  }
  return {};
}

// Replaces entries_ with the next batch, so the earlier entries must have been used. A count_ of 0
// without an error marks the end of the chunk.
Error ColumnChunkReader::fill() {
  pos_ = count_ = 0;
  while (pageLeft_ == 0) {
    bool loaded = false;
    if (Error e = loadPage(loaded)) return e;
    if (!loaded) return {};
  }
  const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(BATCH, pageLeft_));
  if (column_.maxRepetitionLevel == 0) {
    if (Error e = decodeFlat(n, entries_)) return e;
    pageLeft_ -= n;
    count_ = n;
    return {};
  }
  const std::int16_t maxDef = column_.maxDefinitionLevel;
  // Both level lists are copied out to their own arrays before any value is decoded, because
  // decodeLevels and the dictionary decoder work in the same scratch_.
  if (Error e = decodeLevels(true, n, rep_)) return e;
  if (Error e = decodeLevels(false, n, def_)) return e;
  std::size_t present = 0;
  for (std::size_t i = 0; i < n; ++i) present += def_[i] == maxDef;
  const Stamp p = stamp();
  if (present == n) {
    if (Error e = decodeValues(n, entries_, p)) return e;
    // The stamp wrote 0 as the repetition level, so the real one has to be set after the values.
    for (std::size_t i = 0; i < n; ++i) entries_[i].repetitionLevel = rep_[i];
  } else {
    if (Error e = decodeValues(present, vals_, p)) return e;
    // j advances for present values alone, while every entry, null or not, gets its repetition
    // level.
    for (std::size_t i = 0, j = 0; i < n; ++i) {
      Value& v = entries_[i];
      if (def_[i] == maxDef) {
        v = vals_[j++];
      } else {
        v.kind = ValueKind::Null;
        v.int64 = 0;
        v.column = column_.index;
        v.definitionLevel = def_[i];
      }
      v.repetitionLevel = rep_[i];
    }
  }
  // Reached after the whole batch succeeded. On an error count_ is still 0, so no half-decoded
  // entries are served.
  pageLeft_ -= n;
  count_ = n;
  return {};
}

// Goes through the chunk until a data page with entries has been started. Dictionary pages, empty
// data pages and skipped kinds pass by in the loop, and reaching the end leaves loaded false
// without an error.
Error ColumnChunkReader::loadPage(bool& loaded) {
  loaded = false;
  while (chunkPos_ < chunkEnd_) {
    PageHeader h;
    if (Error e = readPageHeader(h)) return e;
    // Tested before the casts below, which would turn a negative size into a huge one.
    if (h.compressedPageSize < 0 || h.uncompressedPageSize < 0) return fail("a page header declares a negative size");
    if (static_cast<std::uint64_t>(h.compressedPageSize) > chunkEnd_ - chunkPos_) {
      return fail(Sprintf("a page of %d bytes overruns its column chunk", h.compressedPageSize));
    }
    // Checked on the declared size, before the payload is fetched or room for the output is made.
    if (static_cast<std::size_t>(h.uncompressedPageSize) > file_.options.maxPageSize) {
      return fail(Sprintf("a page of %d bytes exceeds the limit of %d", h.uncompressedPageSize,
                          file_.options.maxPageSize));
    }
    std::size_t size = static_cast<std::size_t>(h.compressedPageSize);
    switch (static_cast<PageType>(h.type)) {
      case PageType::DictionaryPage:
        if (Error e = readDictionary(h)) return e;
        break;
      case PageType::DataPage:
      case PageType::DataPageV2:
        if (Error e = startDataPage(h)) return e;
        break;
      default:
        break;  // index pages and kinds unknown to this reader are skipped
    }
    // Steps over the payload after it has been handled, since fetchPayload needs chunkPos_ at its
    // start. A skipped page is passed in this way without fetching its payload.
    chunkPos_ += size;
    if (pageLeft_ > 0) {
      loaded = true;
      return {};
    }
  }
  return {};
}

// Keeps the chunk's dictionary in one of two forms: fixed-width values stay as raw bytes behind
// dictRaw_, while byte arrays and booleans are decoded into an array of Values behind dict_. It
// must come before the data pages whose indices refer to it.
Error ColumnChunkReader::readDictionary(const PageHeader& h) {
  if (!h.hasDictionaryPage) return fail("a dictionary page without its header");
  if (dataSeen_) return fail("a dictionary page after data pages");
  if (dictionary_) return fail("a second dictionary page");
  if (h.dictionaryPage.encoding != static_cast<std::int32_t>(Encoding::Plain) &&
      h.dictionaryPage.encoding != static_cast<std::int32_t>(Encoding::PlainDictionary)) {
    return fail(Sprintf("a dictionary page in the %s encoding", encodingName(h.dictionaryPage.encoding)));
  }
  std::unique_ptr<PageStore> store = pool_.Take(column_.index);
  const std::uint8_t* in = nullptr;
  // An uncompressed dictionary is read straight into its store.
  const bool direct = codec_ == Codec::Uncompressed;
  const std::size_t inSize = static_cast<std::size_t>(h.compressedPageSize);
  if (Error e = fetchPayload(inSize, direct ? store->data : compressed_, in)) return e;
  // Even an uncompressed payload may have been found in buf_. It then takes the other branch,
  // where Decompress copies it into the store, because buf_ will be overwritten by later reads.
  if (direct && in == store->data.Data()) {
    if (inSize != static_cast<std::size_t>(h.uncompressedPageSize)) {
      return uncompressedSizeMismatch(inSize, static_cast<std::size_t>(h.uncompressedPageSize));
    }
  } else if (Error e = Decompress(codec_, in, inSize, static_cast<std::size_t>(h.uncompressedPageSize),
                                  store->data)) {
    return fail(e.Text().substr(std::string_view("parquet: ").size()));
  }
  std::int64_t count = h.dictionaryPage.numValues;
  // Every value takes a byte at least (a length for byte arrays, a bit for
  // booleans), so a larger count cannot be true.
  std::uint64_t maxCount = type_ == PhysicalType::Boolean ? store->data.Size() * 8ull
                           : type_ == PhysicalType::ByteArray ? store->data.Size() / 4
                                                              : store->data.Size() / widthOf(type_, typeLength_);
  // A byte array dictionary of 100 bytes can hold at most 25 values, each needing its 4-byte
  // length. Checking this first keeps a false count from sizing the array below.
  if (count < 0 || static_cast<std::uint64_t>(count) > maxCount) {
    return fail(Sprintf("a dictionary page declares %d values in %d bytes", count, store->data.Size()));
  }
  const std::size_t size = static_cast<std::size_t>(count);
  if (type_ != PhysicalType::Boolean && type_ != PhysicalType::ByteArray) {
    // Fixed-width values are looked up in the page's bytes as they are.
    dictRaw_ = store->data.Data();
    dictWidth_ = widthOf(type_, typeLength_);
    // Moving the pointer leaves the bytes where they are, so dictRaw_ stays valid for as long as
    // dictionary_ holds the store.
    dictionary_ = std::move(store);
    dictSize_ = size;
    return {};
  }
  ColumnBuffers& buffers = pool_.Column(column_.index);
  // The array is kept per column and reused by later chunks. The old one is freed first, so the
  // two do not exist together, and the capacity is zeroed so that a failed allocation does not
  // leave a size without an array.
  if (buffers.dictionaryCapacity < size) {
    buffers.dictionary.reset();
    buffers.dictionaryCapacity = 0;
    buffers.dictionary.reset(new Value[size]);
    buffers.dictionaryCapacity = size;
  }
  Value* dict = buffers.dictionary.get();
  const Stamp dictStamp = stamp();
  // Borrows the PLAIN decoder by pointing the page's value fields at the dictionary. No data page
  // can be using them yet, as dataSeen_ was checked above.
  values_ = store->data.Data();
  valuesSize_ = store->data.Size();
  valuesPos_ = 0;
  for (std::size_t done = 0; done < size;) {
    std::size_t n = std::min(BATCH, size - done);
    if (Error e = decodePlain(n, dict + done, dictStamp)) return e;
    done += n;
  }
  // The fields must not go on pointing at the dictionary; startValues sets them again for the
  // first data page.
  values_ = nullptr;
  valuesSize_ = valuesPos_ = 0;
  // The store has to stay alive with the decoded array, since its byte array values may point into
  // the store.
  dictionary_ = std::move(store);
  dict_ = dict;
  dictSize_ = size;
  return {};
}

// Sets up the level and value decoders of a page but decodes no entries. pageLeft_ is set last, so
// a page that fails on the way is not taken for a loaded one.
Error ColumnChunkReader::startDataPage(const PageHeader& h) {
  const bool v2 = static_cast<PageType>(h.type) == PageType::DataPageV2;
  if (v2 ? !h.hasDataPageV2 : !h.hasDataPage) return fail("a data page without its header");
  dataSeen_ = true;
  // Values of the previous page may still be in use, so its store is retired, not reused at once.
  pool_.Retire(column_.index, std::move(page_));
  page_ = pool_.Take(column_.index);
  PageStore& store = *page_;
  const std::size_t inSize = static_cast<std::size_t>(h.compressedPageSize);
  // An uncompressed page is read straight into its store.
  const bool v2Raw = v2 && (codec_ == Codec::Uncompressed || !h.dataPageV2.isCompressed);
  const bool direct = v2 ? v2Raw : codec_ == Codec::Uncompressed;
  const std::uint8_t* in = nullptr;
  if (Error e = fetchPayload(inSize, direct ? store.data : compressed_, in)) return e;
  const std::int16_t maxRep = column_.maxRepetitionLevel, maxDef = column_.maxDefinitionLevel;
  const int repWidth = bitWidthOf(maxRep), defWidth = bitWidthOf(maxDef);
  std::int64_t numValues = v2 ? h.dataPageV2.numValues : h.dataPage.numValues;
  if (numValues < 0) return fail("a data page declares a negative number of values");
  // Clears what the previous page left. Version 2 pages do not set these flags, as their levels
  // are read as RLE.
  bitPackedLevels_[0] = bitPackedLevels_[1] = false;
  std::int32_t encoding;
  const std::uint8_t* values;
  std::size_t valuesSize;
  if (!v2) {
    if (direct && in == store.data.Data()) {
      if (inSize != static_cast<std::size_t>(h.uncompressedPageSize)) {
        return uncompressedSizeMismatch(inSize, static_cast<std::size_t>(h.uncompressedPageSize));
      }
    } else if (Error e = Decompress(codec_, in, inSize, static_cast<std::size_t>(h.uncompressedPageSize), store.data)) {
      return fail(e.Text().substr(std::string_view("parquet: ").size()));
    }
    const std::uint8_t* p = store.data.Data();
    const std::uint8_t* end = p + store.data.Size();
    // Repetition levels come first, then definition levels, and p moves past each. A maximum level
    // of 0 means that the page stores nothing for that kind.
    for (int which = 0; which < 2; ++which) {
      std::int16_t maxLevel = which == 0 ? maxRep : maxDef;
      if (maxLevel == 0) continue;
      std::int32_t enc = which == 0 ? h.dataPage.repetitionLevelEncoding : h.dataPage.definitionLevelEncoding;
      int width = which == 0 ? repWidth : defWidth;
      if (enc == static_cast<std::int32_t>(Encoding::Rle)) {
        // An RLE section starts with its length in 4 bytes, so one of length 6 takes 10 bytes in
        // all.
        if (end - p < 4) return fail("a data page ends inside its levels");
        std::uint32_t len = readLE32(p);
        p += 4;
        if (len > static_cast<std::uint64_t>(end - p)) return fail("a data page's levels run past the page");
        rle_[which].Init(p, len, width);
        p += len;
      } else if (enc == static_cast<std::int32_t>(Encoding::BitPacked)) {
        // Bit-packed levels carry no length, so it follows from the count, rounded up to whole
        // bytes: 10 values of 3 bits are 30 bits, or 4 bytes.
        std::uint64_t len = (static_cast<std::uint64_t>(numValues) * static_cast<std::uint64_t>(width) + 7) / 8;
        if (len > static_cast<std::uint64_t>(end - p)) return fail("a data page's levels run past the page");
        bitPacked_[which].Init(p, static_cast<std::size_t>(len), width);
        bitPackedLevels_[which] = true;
        p += len;
      } else {
        return fail(Sprintf("levels in the %s encoding", encodingName(enc)));
      }
    }
    encoding = h.dataPage.encoding;
    values = p;
    valuesSize = static_cast<std::size_t>(end - p);
  } else {
    const DataPageHeaderV2& h2 = h.dataPageV2;
    if (h2.repetitionLevelsByteLength < 0 || h2.definitionLevelsByteLength < 0) {
      return fail("a data page declares negative level lengths");
    }
    std::size_t repLen = static_cast<std::size_t>(h2.repetitionLevelsByteLength);
    std::size_t defLen = static_cast<std::size_t>(h2.definitionLevelsByteLength);
    // Compared with both sizes, because the level bytes are subtracted from each below and the
    // results would otherwise wrap around.
    if (repLen + defLen > inSize || repLen + defLen > static_cast<std::size_t>(h.uncompressedPageSize)) {
      return fail("a data page's levels are longer than the page");
    }
    // Both page sizes include the levels, which are stored uncompressed in front of the values.
    // With 20 level bytes, sizes of 100 and 300 mean that 80 bytes decompress to 280.
    std::size_t compressedValues = inSize - repLen - defLen;
    std::size_t rawValues = static_cast<std::size_t>(h.uncompressedPageSize) - repLen - defLen;
    const std::uint8_t* levels;
    if (v2Raw && in == store.data.Data()) {
      // Levels and values as they were read.
      if (compressedValues != rawValues) return uncompressedSizeMismatch(compressedValues, rawValues);
      levels = in;
      values = in + repLen + defLen;
      valuesSize = compressedValues;
    } else {
      // Here in points into compressed_ or buf_, which later reads overwrite, while the level
      // decoders go on reading until the page is used up. Hence the copy into the page's store.
      store.levels.Resize(repLen + defLen);
      if (repLen + defLen > 0) std::memcpy(store.levels.Data(), in, repLen + defLen);
      levels = store.levels.Data();
      // A version 2 page can declare its values uncompressed even when the chunk has a codec.
      Codec codec = h2.isCompressed ? codec_ : Codec::Uncompressed;
      if (Error e = Decompress(codec, in + repLen + defLen, compressedValues, rawValues, store.data)) {
        return fail(e.Text().substr(std::string_view("parquet: ").size()));
      }
      values = store.data.Data();
      valuesSize = store.data.Size();
    }
    if (maxRep > 0) rle_[0].Init(levels, repLen, repWidth);
    if (maxDef > 0) rle_[1].Init(levels + repLen, defLen, defWidth);
    encoding = h2.encoding;
  }
  if (Error e = startValues(encoding, values, valuesSize, 0)) return e;
  pageLeft_ = static_cast<std::uint64_t>(numValues);
  return {};
}

// Checks that the encoding suits the column's type and readies its decoder. decodeValues then
// continues from encoding_, values_ and valuesPos_, which some cases below change from what was
// passed in.
Error ColumnChunkReader::startValues(std::int32_t encoding, const std::uint8_t* data, std::size_t size,
                                     std::size_t) {
  encoding_ = encoding;
  values_ = data;
  valuesSize_ = size;
  valuesPos_ = 0;
  std::string why;
  auto wrongType = [&] {
    return fail(Sprintf("the %s encoding on a %s column", encodingName(encoding), PhysicalTypeName(type_)));
  };
  switch (static_cast<Encoding>(encoding)) {
    case Encoding::Plain:
      return {};
    case Encoding::PlainDictionary:
    case Encoding::RleDictionary: {
      if (!dictionary_) return fail("a dictionary-encoded page without a dictionary page");
      // The first byte is the width of the indices. A page of nulls alone may have no bytes here;
      // it gets a width of 0 and an empty decoder, which decodeValues does not touch for zero
      // values.
      int width = size > 0 ? data[0] : 0;
      if (width > 32) return fail(Sprintf("dictionary indices of %d bits", width));
      indices_.Init(size > 0 ? data + 1 : data, size > 0 ? size - 1 : 0, width);
      return {};
    }
    case Encoding::Rle: {
      if (type_ != PhysicalType::Boolean) return wrongType();
      // Also keeps size - 4 below from wrapping around.
      if (size < 4) return fail("RLE booleans without their length");
      std::uint32_t len = readLE32(data);
      if (len > size - 4) return fail("RLE booleans run past the page");
      indices_.Init(data + 4, len, 1);
      return {};
    }
    case Encoding::DeltaBinaryPacked:
      if (type_ != PhysicalType::Int32 && type_ != PhysicalType::Int64) return wrongType();
      if (!delta_.Init(data, size, why)) return fail(why);
      return {};
    case Encoding::DeltaLengthByteArray: {
      if (type_ != PhysicalType::ByteArray) return wrongType();
      std::size_t end;
      // All the lengths come first and the bytes follow, so the end of the lengths is where
      // values_ must start.
      if (!delta_.Init(data, size, why) || !delta_.EndOffset(end, why)) return fail(why);
      values_ = data + end;
      valuesSize_ = size - end;
      return {};
    }
    case Encoding::DeltaByteArray: {
      if (type_ != PhysicalType::ByteArray && type_ != PhysicalType::FixedLenByteArray) return wrongType();
      std::size_t end1, end2;
      // Three sections in a row: prefix lengths, suffix lengths, suffix bytes. end2 counts from
      // the end of the first, so with end1 20 and end2 30 the suffix bytes start at 50.
      if (!prefixes_.Init(data, size, why) || !prefixes_.EndOffset(end1, why)) return fail(why);
      if (!delta_.Init(data + end1, size - end1, why) || !delta_.EndOffset(end2, why)) return fail(why);
      values_ = data + end1 + end2;
      valuesSize_ = size - end1 - end2;
      // The first value of a page has none before it. A size of 0 makes decodeValues refuse any
      // prefix there other than 0.
      lastValue_ = nullptr;
      lastSize_ = 0;
      return {};
    }
    case Encoding::ByteStreamSplit: {
      std::size_t width = widthOf(type_, typeLength_);
      if (width == 0 || type_ == PhysicalType::Int96) return wrongType();
      if (size % width != 0) return fail("BYTE_STREAM_SPLIT data is not a whole number of values");
      // Put the streams back together; the values then read as PLAIN.
      std::size_t count = size / width;
      std::uint8_t* joined = page_->extra.Alloc(size);
      // Stream b holds byte b of every value. With a width of 4 and 3 values, byte 1 of value 2
      // moves from data[5] to joined[9].
      for (std::size_t b = 0; b < width; ++b) {
        const std::uint8_t* stream = data + b * count;
        for (std::size_t i = 0; i < count; ++i) joined[i * width + b] = stream[i];
      }
      values_ = joined;
      // valuesSize_ stays as it is, since joining reorders the bytes without changing their
      // number.
      encoding_ = static_cast<std::int32_t>(Encoding::Plain);
      return {};
    }
    default:
      return fail(Sprintf("values in the %s encoding", encodingName(encoding)));
  }
}

// Reads n levels through scratch_ into out and checks them against the column's maximum. The two
// kinds have separate decoders, each keeping its place between batches.
Error ColumnChunkReader::decodeLevels(bool repetition, std::size_t n, std::int16_t* out) {
  const int which = repetition ? 0 : 1;
  const std::int16_t maxLevel = repetition ? column_.maxRepetitionLevel : column_.maxDefinitionLevel;
  if (maxLevel == 0) {
    std::fill(out, out + n, std::int16_t{0});
    return {};
  }
  std::size_t got = bitPackedLevels_[which] ? bitPacked_[which].Get(scratch_, n) : rle_[which].Get(scratch_, n);
  if (got < n) {
    return fail(Sprintf("a data page holds fewer %s levels than values", repetition ? "repetition" : "definition"));
  }
  for (std::size_t i = 0; i < n; ++i) {
    // The bit width can express more than the maximum: with a maximum of 2 the width is 2 bits,
    // and a 3 would fit. Such a level must not reach the null handling, which would take it for a
    // missing value.
    if (scratch_[i] > static_cast<std::uint32_t>(maxLevel)) {
      return fail(Sprintf("%s level %d above the column's maximum %d", repetition ? "repetition" : "definition",
                          scratch_[i], maxLevel));
    }
    out[i] = static_cast<std::int16_t>(scratch_[i]);
  }
  return {};
}

// Reads n values from valuesPos_ on and moves it past them, for data pages and for dictionaries
// being decoded. For fixed-size types the whole batch is checked before anything is written.
template <class Out>
Error ColumnChunkReader::decodePlain(std::size_t n, Out out, Stamp stamp) {
  const std::size_t left = valuesSize_ - valuesPos_;
  const std::uint8_t* p = values_ + valuesPos_;
  auto shortData = [&] { return fail("a page holds fewer values than its levels say"); };
  switch (type_) {
    case PhysicalType::Boolean: {
      // valuesPos_ counts bits here.
      if (n > valuesSize_ * 8 - valuesPos_) return shortData();
      for (std::size_t i = 0; i < n; ++i, ++valuesPos_) {
        // Bits are taken from the lowest up: position 10 is bit 2 of byte 1.
        stamp.On(out[i]).int64 = (values_[valuesPos_ >> 3] >> (valuesPos_ & 7)) & 1;
      }
      return {};
    }
    case PhysicalType::Int32:
    case PhysicalType::Float: {
      // Dividing what is left, instead of multiplying n, keeps the check free of overflow. The
      // other widths do the same.
      if (n > left / 4) return shortData();
      for (std::size_t i = 0; i < n; ++i) {
        std::uint32_t x;
        std::memcpy(&x, p + 4 * i, 4);
        // The 32 bits are widened without their sign, so an Int32 of -1 is held as 0xFFFFFFFF. The
        // dictionary and delta decoders store the same form, and all three must agree.
        stamp.On(out[i]).int64 = x;
      }
      valuesPos_ += 4 * n;
      return {};
    }
    case PhysicalType::Int64:
    case PhysicalType::Double: {
      if (n > left / 8) return shortData();
      for (std::size_t i = 0; i < n; ++i) {
        std::memcpy(&stamp.On(out[i]).int64, p + 8 * i, 8);
      }
      valuesPos_ += 8 * n;
      return {};
    }
    case PhysicalType::Int96: {
      if (n > left / 12) return shortData();
      for (std::size_t i = 0; i < n; ++i) {
        std::memcpy(stamp.On(out[i]).int96, p + 12 * i, 12);
      }
      valuesPos_ += 12 * n;
      return {};
    }
    case PhysicalType::FixedLenByteArray: {
      const std::size_t w = static_cast<std::size_t>(typeLength_);
      if (n > left / w) return shortData();
      for (std::size_t i = 0; i < n; ++i) stamp.Bytes(out[i], p + w * i, static_cast<std::uint32_t>(w));
      valuesPos_ += w * n;
      return {};
    }
    case PhysicalType::ByteArray: {
      std::size_t pos = valuesPos_;
      for (std::size_t i = 0; i < n; ++i) {
        // pos does not pass valuesSize_, because each length is checked before it is added, so
        // this subtraction cannot wrap.
        if (valuesSize_ - pos < 4) return shortData();
        // Each length is found through the one before: the bytes ahead are
        // asked for early, so that the chain does not wait on memory.
        __builtin_prefetch(values_ + pos + 1024);
        std::uint32_t len = readLE32(values_ + pos);
        pos += 4;
        if (len > valuesSize_ - pos) return fail("a byte array runs past its page");
        stamp.Bytes(out[i], values_ + pos, len);
        pos += len;
      }
      valuesPos_ = pos;
      return {};
    }
  }
  return fail("a column of an unknown type");
}

// Dictionary entries scratch_[0..n) from a fixed-width dictionary's bytes;
// true when an index lies beyond the dictionary (of at least one value),
// which then reads its first value.
template <class Out>
bool ColumnChunkReader::lookupFixed(std::size_t n, Out out, Stamp stamp) const {
  const std::uint8_t* raw = dictRaw_;
  const std::uint32_t* idx = scratch_;
  const std::size_t size = dictSize_;
  bool beyond = false;
  // Clamps instead of stopping, so the loops stay simple and no read leaves the dictionary. With 5
  // entries, index 7 reads entry 0 and sets beyond.
  auto at = [&](std::size_t i) -> std::size_t {
    const std::uint32_t k = idx[i];
    beyond |= k >= size;
    return k < size ? k : 0;
  };
  switch (type_) {
    case PhysicalType::Int32:
    case PhysicalType::Float:
      for (std::size_t i = 0; i < n; ++i) {
        std::uint32_t x;
        std::memcpy(&x, raw + 4 * at(i), 4);
        stamp.On(out[i]).int64 = x;
      }
      break;
    case PhysicalType::Int64:
    case PhysicalType::Double:
      for (std::size_t i = 0; i < n; ++i) {
        std::memcpy(&stamp.On(out[i]).int64, raw + 8 * at(i), 8);
      }
      break;
    case PhysicalType::Int96:
      for (std::size_t i = 0; i < n; ++i) {
        std::memcpy(stamp.On(out[i]).int96, raw + 12 * at(i), 12);
      }
      break;
    default:  // FIXED_LEN_BYTE_ARRAY
      for (std::size_t i = 0; i < n; ++i) {
        stamp.Bytes(out[i], raw + dictWidth_ * at(i), static_cast<std::uint32_t>(dictWidth_));
      }
      break;
  }
  return beyond;
}

// The same from a decoded dictionary (byte arrays, booleans), whose values
// carry this column's header.
template <class Out>
bool ColumnChunkReader::lookupValues(std::size_t n, Out out) const {
  const Value* dict = dict_;
  const std::uint32_t* idx = scratch_;
  const std::size_t size = dictSize_;
  bool beyond = false;
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint32_t k = idx[i];
    beyond |= k >= size;
    out[i] = dict[k < size ? k : 0];
  }
  return beyond;
}

// Decodes the next n present values; n leaves out the nulls. The decoders move forward with every
// call, so batches must be asked for in page order.
template <class Out>
Error ColumnChunkReader::decodeValues(std::size_t n, Out out, Stamp stamp) {
  // A batch of nulls alone needs nothing from the value section, which may be empty.
  if (n == 0) return {};
  std::string why;
  switch (static_cast<Encoding>(encoding_)) {
    case Encoding::Plain:
      return decodePlain(n, out, stamp);
    case Encoding::PlainDictionary:
    case Encoding::RleDictionary: {
      if (indices_.Get(scratch_, n) < n) return fail("a page holds fewer dictionary indices than values");
      const std::size_t size = dictSize_;
      // An index beyond the dictionary reads its first entry and is
      // reported once the batch is looked up.
      bool beyond = size == 0;
      // An empty dictionary has no first entry to fall back on, so the lookup is skipped and any
      // index counts as beyond.
      if (!beyond) beyond = dictRaw_ ? lookupFixed(n, out, stamp) : lookupValues(n, out);
      if (beyond) {
        // Runs in the failing case alone, to find the first bad index for the message.
        for (std::size_t i = 0; i < n; ++i) {
          if (scratch_[i] >= size) {
            return fail(Sprintf("dictionary index %d beyond the dictionary's %d values", scratch_[i], size));
          }
        }
      }
      return {};
    }
    case Encoding::Rle:
      if (indices_.Get(scratch_, n) < n) return fail("a page holds fewer booleans than values");
      for (std::size_t i = 0; i < n; ++i) {
        stamp.On(out[i]).int64 = scratch_[i] != 0 ? 1 : 0;
      }
      return {};
    case Encoding::DeltaBinaryPacked:
      if (!delta_.Get(scratch64_, n, why)) return fail(why);
      if (type_ == PhysicalType::Int32) {
        for (std::size_t i = 0; i < n; ++i) {
          // Cut to 32 bits and widened without the sign, to match what decodePlain stores for
          // Int32.
          stamp.On(out[i]).int64 = static_cast<std::uint32_t>(scratch64_[i]);
        }
      } else {
        for (std::size_t i = 0; i < n; ++i) {
          stamp.On(out[i]).int64 = scratch64_[i];
        }
      }
      return {};
    case Encoding::DeltaLengthByteArray:
      if (!delta_.Get(scratch64_, n, why)) return fail(why);
      for (std::size_t i = 0; i < n; ++i) {
        std::int64_t len = scratch64_[i];
        // The sign is tested first, since the cast would make a negative length look large.
        if (len < 0 || static_cast<std::uint64_t>(len) > valuesSize_ - valuesPos_) {
          return fail("a byte array length runs past its page");
        }
        stamp.Bytes(out[i], values_ + valuesPos_, static_cast<std::uint32_t>(len));
        valuesPos_ += static_cast<std::size_t>(len);
      }
      return {};
    case Encoding::DeltaByteArray: {
      if (!prefixes_.Get(scratch64b_, n, why) || !delta_.Get(scratch64_, n, why)) return fail(why);
      for (std::size_t i = 0; i < n; ++i) {
        std::int64_t prefix = scratch64b_[i], suffix = scratch64_[i];
        // lastSize_ is the length of the value before, which may belong to the previous batch, so
        // the copy below cannot read past it.
        if (prefix < 0 || static_cast<std::uint64_t>(prefix) > lastSize_) {
          return fail("a DELTA_BYTE_ARRAY prefix longer than the value before");
        }
        if (suffix < 0 || static_cast<std::uint64_t>(suffix) > valuesSize_ - valuesPos_) {
          return fail("a byte array length runs past its page");
        }
        std::size_t total = static_cast<std::size_t>(prefix) + static_cast<std::size_t>(suffix);
        if (type_ == PhysicalType::FixedLenByteArray && total != static_cast<std::size_t>(typeLength_)) {
          return fail("a DELTA_BYTE_ARRAY value of the wrong length");
        }
        // A short page can repeat long prefixes many times, so the rebuilt bytes are held to the
        // page limit in total. With a limit of 1000 and 900 bytes used, a value of 100 bytes
        // passes and one of 101 does not. The min keeps the subtraction from going below zero.
        if (total > file_.options.maxPageSize - std::min(file_.options.maxPageSize, page_->extra.Total())) {
          return fail(Sprintf("DELTA_BYTE_ARRAY values expand beyond the page limit of %d bytes",
                              file_.options.maxPageSize));
        }
        // Joins the start of the previous value and the new suffix: after "carpet", a prefix of 3
        // and the suffix "go" give "cargo". The arena does not move its pieces, so lastValue_
        // stays valid into the next batch.
        std::uint8_t* b = page_->extra.Alloc(total);
        if (prefix > 0) std::memcpy(b, lastValue_, static_cast<std::size_t>(prefix));
        if (suffix > 0) std::memcpy(b + prefix, values_ + valuesPos_, static_cast<std::size_t>(suffix));
        valuesPos_ += static_cast<std::size_t>(suffix);
        lastValue_ = b;
        lastSize_ = total;
        stamp.Bytes(out[i], b, static_cast<std::uint32_t>(total));
      }
      return {};
    }
    default:
      return fail(Sprintf("values in the %s encoding", encodingName(encoding_)));
  }
}

}  // namespace qm::parquet::detail
