// Opening a file (footer, schema, row-group checks) and reading its rows.
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/Format.h"
#include "platform/parquet/Codec.h"
#include "platform/parquet/ColumnReader.h"
#include "platform/parquet/Parquet.h"
#include "platform/parquet/Schema.h"

namespace qm::parquet {

using detail::ColumnChunk;
using detail::FileData;

// ---------------------------------------------------------------------------
// Sources

Error FdSource::ReadAt(std::uint64_t offset, std::span<std::uint8_t> out) {
  // pread may deliver fewer bytes than asked for, so the loop goes on from the bytes already read
  // until the span is full. A call interrupted by a signal is repeated, and a return of 0 means
  // the file ended early. An empty span succeeds without a system call.
  std::size_t done = 0;
  while (done < out.size()) {
    ssize_t n = ::pread(fd_, out.data() + done, out.size() - done, static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error::New(Sprintf("parquet: reading %d bytes at offset %d: %s", out.size(), offset, std::strerror(errno)));
    }
    if (n == 0) {
      return Error::New(Sprintf("parquet: the file ends before offset %d", offset + out.size()));
    }
    done += static_cast<std::size_t>(n);
  }
  return {};
}

Error MemorySource::ReadAt(std::uint64_t offset, std::span<std::uint8_t> out) {
  // The offset is tested first so that the subtraction cannot wrap. With 10 bytes held, a read of
  // 4 at offset 8 fails because 4 exceeds the 2 that remain.
  if (offset > bytes_.size() || out.size() > bytes_.size() - offset) {
    return Error::New(Sprintf("parquet: the file ends before offset %d", offset + out.size()));
  }
  // An empty span may carry a null pointer, which memcpy must not be given even for a length of
  // zero.
  if (!out.empty()) std::memcpy(out.data(), bytes_.data() + offset, out.size());
  return {};
}

// ---------------------------------------------------------------------------
// Opening

namespace {

constexpr std::uint64_t MAGIC_SIZE = 4;
constexpr std::uint64_t TAIL_SIZE = 8;  // footer length and magic

// Joins the names with dots for error messages, so {"tags", "list"} becomes "tags.list". A dot
// inside a name is not escaped, so the text is not a key to look a column up by.
std::string pathText(const std::vector<std::string>& path) {
  std::string s;
  for (const std::string& p : path) {
    if (!s.empty()) s += '.';
    s += p;
  }
  return s;
}

// The checks that let the column readers trust a chunk's metadata.
Error checkChunk(const FileData& f, const LeafColumn& col, const ColumnChunk& c, std::size_t group) {
  auto bad = [&](std::string_view what) {
    return Error::New(Sprintf("parquet: row group %d, column %q: %s", group, pathText(col.path), what));
  };
  if (c.encrypted) return Error::New("parquet: encrypted files are not supported");
  if (c.hasFilePath) return bad("its data is in another file, which is not supported");
  if (!c.hasMetaData) return bad("no column metadata");
  const detail::ColumnMetaData& m = c.metaData;
  if (m.type != static_cast<std::int32_t>(col.node->physicalType)) {
    return bad(Sprintf("type %d in the column metadata, %s in the schema", m.type, PhysicalTypeName(col.node->physicalType)));
  }
  if (!detail::CodecSupported(m.codec)) {
    return bad(Sprintf("the %s codec is not supported", detail::CodecName(m.codec)));
  }
  // The chunk begins at its dictionary page if it has one ahead of the data pages. With a data
  // page offset of 120 and a dictionary offset of 4, start is 4; a dictionary offset of 0 or one
  // beyond the data pages is ignored.
  std::int64_t start = m.dataPageOffset;
  if (m.dictionaryPageOffset && *m.dictionaryPageOffset > 0 && *m.dictionaryPageOffset < start) {
    start = *m.dictionaryPageOffset;
  }
  // The signed tests come first, so the casts after them never see a negative number. The size is
  // compared with the space left before the footer instead of being added to start, where a huge
  // declared size could overflow.
  if (start < static_cast<std::int64_t>(MAGIC_SIZE) || m.totalCompressedSize < 0 ||
      static_cast<std::uint64_t>(start) > f.metadataStart ||
      static_cast<std::uint64_t>(m.totalCompressedSize) > f.metadataStart - static_cast<std::uint64_t>(start)) {
    return bad(Sprintf("its data (%d bytes at offset %d) lies outside the file's data", m.totalCompressedSize, start));
  }
  return {};
}

}  // namespace

Result<File> File::Open(std::shared_ptr<RandomAccessSource> source, std::uint64_t size, const ReaderOptions& options) {
  if (!source) return Error::New("parquet: no file to read");
  // This lower bound keeps the subtractions of TAIL_SIZE and MAGIC_SIZE below from wrapping.
  if (size < MAGIC_SIZE + TAIL_SIZE) {
    return Error::New(Sprintf("parquet: a file of %d bytes is too short to be a Parquet file", size));
  }
  std::uint8_t head[4], tail[8];
  if (Error e = source->ReadAt(size - TAIL_SIZE, tail)) return e;
  if (std::memcmp(tail + 4, "PARE", 4) == 0) return Error::New("parquet: encrypted files are not supported");
  if (std::memcmp(tail + 4, "PAR1", 4) != 0) return Error::New("parquet: not a Parquet file (no PAR1 at its end)");
  if (Error e = source->ReadAt(0, head)) return e;
  if (std::memcmp(head, "PAR1", 4) != 0) return Error::New("parquet: not a Parquet file (no PAR1 at its start)");
  // The length is stored little-endian: the bytes 10 01 00 00 in hex give 16 + 256 = 272.
  std::uint64_t footerLen = std::uint64_t{tail[0]} | (std::uint64_t{tail[1]} << 8) | (std::uint64_t{tail[2]} << 16) |
                            (std::uint64_t{tail[3]} << 24);
  if (footerLen > size - MAGIC_SIZE - TAIL_SIZE) {
    return Error::New(Sprintf("parquet: the footer length %d exceeds the file's %d bytes", footerLen, size));
  }

  auto data = std::make_shared<FileData>();
  data->source = std::move(source);
  data->size = size;
  // The footer sits directly before the tail. A file of 1000 bytes with a footer of 200 has
  // metadataStart 792, which checkChunk takes as the end of the column data.
  data->metadataStart = size - TAIL_SIZE - footerLen;
  data->options = options;
  {
    // Bounded by the file's size, checked above.
    std::unique_ptr<std::uint8_t[]> footer(new std::uint8_t[footerLen > 0 ? footerLen : 1]);
    if (Error e = data->source->ReadAt(data->metadataStart, std::span<std::uint8_t>(footer.get(), footerLen))) return e;
    if (Error e = detail::ParseFileMetaData(footer.get(), footerLen, data->meta)) return e;
  }
  detail::FileMetaData& meta = data->meta;
  if (meta.encrypted) return Error::New("parquet: encrypted files are not supported");
  if (Error e = SchemaBuilder().Build(meta.schema, data->schema)) return e;
  // Clearing must wait until Build has returned, as the builder reads the elements in place while
  // it copies them into nodes.
  meta.schema.clear();  // the tree keeps what is needed
  meta.schema.shrink_to_fit();

  if (meta.numRows < 0) return Error::New(Sprintf("parquet: the footer declares %d rows", meta.numRows));
  const Schema& schema = data->schema;
  std::int64_t rows = 0;
  for (std::size_t g = 0; g < meta.rowGroups.size(); ++g) {
    const detail::RowGroup& rg = meta.rowGroups[g];
    if (rg.numRows < 0) return Error::New(Sprintf("parquet: row group %d declares %d rows", g, rg.numRows));
    // With the counts equal, one index serves both the schema's leaf columns and the group's
    // chunks, here and later in startGroup.
    if (rg.columns.size() != schema.NumColumns()) {
      return Error::New(Sprintf("parquet: row group %d has %d columns, the schema %d leaf columns", g,
                                rg.columns.size(), schema.NumColumns()));
    }
    if (rg.numRows > 0 && schema.NumColumns() == 0) {
      return Error::New(Sprintf("parquet: row group %d holds rows but the schema no column", g));
    }
    for (std::size_t c = 0; c < rg.columns.size(); ++c) {
      if (Error e = checkChunk(*data, schema.Columns()[c], rg.columns[c], g)) return e;
    }
    // Tested before the addition, because signed overflow is undefined behaviour. Both numbers are
    // known to be non-negative here.
    if (rg.numRows > INT64_MAX - rows) return Error::New("parquet: the row groups' row counts overflow");
    rows += rg.numRows;
  }
  if (rows != meta.numRows) {
    return Error::New(Sprintf("parquet: the footer declares %d rows, its row groups %d", meta.numRows, rows));
  }
  return File(std::move(data));
}

std::int64_t File::NumRows() const { return data_->meta.numRows; }
std::size_t File::NumRowGroups() const { return data_->meta.rowGroups.size(); }
const Schema& File::GetSchema() const { return data_->schema; }
// The reader shares ownership of the file data, so it may outlive the File that made it.
RowReader File::NewRowReader() const { return RowReader(data_); }

// ---------------------------------------------------------------------------
// Rows

namespace detail {

// Position and buffers of one reader. At most one row group is open at a time, and columns is
// empty when none is. The chunk readers are built on file and pool, so they have to be destroyed
// before either.
struct RowReaderState {
  std::shared_ptr<const FileData> file;
  StorePool pool;
  std::vector<std::unique_ptr<ColumnChunkReader>> columns;
  // The group to open next. startGroup moves it on as it opens one, so the current group is
  // nextGroup - 1, as the error messages have it.
  std::size_t nextGroup = 0;
  std::int64_t rowsLeft = 0;  // in the current row group
  bool flat = false;          // no column is repeated: rows are read column by column
  Error done;                 // end of rows or the error that ended reading

  ~RowReaderState() { columns.clear(); }  // they hand their stores back to the pool

  // Looks ahead without changing the position, skipping groups of zero rows, so that Read can
  // report the end together with the last rows.
  bool moreRows() const {
    if (rowsLeft > 0) return true;
    const auto& groups = file->meta.rowGroups;
    for (std::size_t g = nextGroup; g < groups.size(); ++g) {
      if (groups[g].numRows > 0) return true;
    }
    return false;
  }

  // The current row group is used up: every column chunk must be too.
  Error finishGroup() {
    // Peek shows whether a value is left without consuming it. Clearing the columns afterwards
    // marks the group as closed, which Read relies on to tell that there is nothing more to
    // finish.
    for (auto& c : columns) {
      std::int16_t rep;
      bool got = false;
      if (Error e = c->Peek(rep, got)) return e;
      if (got) {
        return Error::New(Sprintf("parquet: row group %d: column %q holds more values than the group's %d rows",
                                  nextGroup - 1, pathText(file->schema.Columns()[columnIndex(*c)].path),
                                  file->meta.rowGroups[nextGroup - 1].numRows));
      }
    }
    columns.clear();
    return {};
  }

  std::size_t columnIndex(const ColumnChunkReader& c) const {
    for (std::size_t i = 0; i < columns.size(); ++i) {
      if (columns[i].get() == &c) return i;
    }
    return 0;
  }

  // Whole rows of a schema without repeated columns, column by column:
  // up to n rows into rows[0..n), each row's values sized to the columns.
  // `taken` counts the rows completed; on an error they are the rows before
  // the first row that fails, as reading row by row would give.
  Error readFlatRows(Row* rows, std::size_t n, std::size_t& taken) {
    const Schema& schema = file->schema;
    const std::size_t nColumns = columns.size();
    for (std::size_t i = 0; i < n; ++i) {
      if (rows[i].values.size() != nColumns) rows[i].values.resize(nColumns);
    }
    // Each column is asked only for the rows that all columns before it could supply. If n is 100
    // and the first column stops after 60, the second is asked for 60; if that one stops after 40,
    // taken becomes 40 and its error replaces the first. A failure at row 60 or later in the
    // second column is never reached.
    taken = n;
    Error first;
    for (std::size_t c = 0; c < nColumns && taken > 0; ++c) {
      std::size_t got = 0;
      Error e = columns[c]->TakeColumn(rows, taken, c, got);
      if (!e && got < taken) {
        e = Error::New(Sprintf("parquet: row group %d: column %q ends before the group's %d rows", nextGroup - 1,
                               pathText(schema.Columns()[c].path), file->meta.rowGroups[nextGroup - 1].numRows));
      }
      if (e) {
        // An earlier row's failure wins; in the same row, the earlier column's.
        taken = got;
        first = std::move(e);
      }
    }
    return first;
  }

  Error startGroup() {
    const auto& groups = file->meta.rowGroups;
    while (nextGroup < groups.size() && groups[nextGroup].numRows == 0) ++nextGroup;
    // No group with rows is left. rowsLeft stays 0, and Read takes that as the end of the rows.
    if (nextGroup == groups.size()) return {};
    const RowGroup& g = groups[nextGroup++];
    const Schema& schema = file->schema;
    columns.reserve(schema.NumColumns());
    for (std::size_t c = 0; c < schema.NumColumns(); ++c) {
      columns.push_back(std::make_unique<ColumnChunkReader>(*file, schema.Columns()[c], g.columns[c], pool));
    }
    rowsLeft = g.numRows;
    return {};
  }

  // Appends one row to row.values, which the caller must have cleared. Each column gives one value
  // at repetition level 0, then those at higher levels up to the next 0. For levels 0, 1, 1, 0 the
  // row takes three values and the fourth is left for the next row.
  Error readRow(Row& row) {
    const Schema& schema = file->schema;
    const std::size_t limit = file->options.maxRowValues;
    for (std::size_t c = 0; c < columns.size(); ++c) {
      ColumnChunkReader& reader = *columns[c];
      Value v;
      bool got = false;
      if (Error e = reader.Next(v, got)) return e;
      if (!got) {
        return Error::New(Sprintf("parquet: row group %d: column %q ends before the group's %d rows", nextGroup - 1,
                                  pathText(schema.Columns()[c].path), file->meta.rowGroups[nextGroup - 1].numRows));
      }
      // The loop below takes every continuation value of a row, so in a repeated column this can
      // only happen at the start of a chunk, where there is no row to continue.
      if (v.repetitionLevel != 0) {
        return Error::New(Sprintf("parquet: row group %d: column %q continues a row that has ended", nextGroup - 1,
                                  pathText(schema.Columns()[c].path)));
      }
      row.values.push_back(v);
      if (schema.Columns()[c].maxRepetitionLevel == 0) continue;
      for (;;) {
        std::int16_t rep;
        if (Error e = reader.Peek(rep, got)) return e;
        if (!got || rep == 0) break;
        // The size counts the values of the earlier columns too, and it is tested before the next
        // value is read, so a long run of repeated values cannot grow the row past the limit.
        if (row.values.size() >= limit) {
          return Error::New(Sprintf("parquet: a row holds more than %d values", limit));
        }
        if (Error e = reader.Next(v, got)) return e;
        row.values.push_back(v);
      }
    }
    return {};
  }
};

}  // namespace detail

// Only sets up the state; the first Read opens a row group. One repeated column anywhere in the
// schema makes the whole reader go row by row.
RowReader::RowReader(std::shared_ptr<const detail::FileData> file) : state_(std::make_unique<detail::RowReaderState>()) {
  state_->file = std::move(file);
  state_->pool.Reset(state_->file->schema.NumColumns());
  bool flat = true;
  for (const LeafColumn& c : state_->file->schema.Columns()) flat = flat && c.maxRepetitionLevel == 0;
  state_->flat = flat;
}
// The destructor and the moves are defined here because unique_ptr needs the complete
// RowReaderState to delete it, and the header only declares that type.
RowReader::~RowReader() = default;
RowReader::RowReader(RowReader&&) noexcept = default;
RowReader& RowReader::operator=(RowReader&&) noexcept = default;

ReadResult RowReader::Read(std::span<Row> slots) {
  ReadResult r;
  // A default-constructed or moved-from reader has no state and answers as if at the end.
  if (!state_) {
    r.error = ErrEndOfData();
    return r;
  }
  detail::RowReaderState& s = *state_;
  if (s.done) {
    r.error = s.done;
    return r;
  }
  s.pool.Recycle();  // the values of the last batch are no longer needed
  std::size_t values = 0;
  // Every final outcome goes through here: it is kept in done for later calls, the open chunks are
  // dropped, and r still carries the rows completed before it.
  auto end = [&](Error e) {
    s.done = e;
    s.columns.clear();
    r.error = std::move(e);
    return r;
  };
  const std::size_t nColumns = s.file->schema.NumColumns();
  while (r.rows < slots.size()) {
    // The old group is finished before the next is started, since finishGroup names its group by
    // nextGroup - 1 and startGroup would move that on.
    if (s.rowsLeft == 0) {
      if (!s.columns.empty()) {
        if (Error e = s.finishGroup()) return end(e);
      }
      if (Error e = s.startGroup()) return end(e);
      if (s.rowsLeft == 0) return end(ErrEndOfData());
    }
    if (s.flat) {
      // As many rows as row by row would take: up to the batch's value
      // limit, the slots and the row group's rows.
      const std::size_t limit = s.file->options.batchValues;
      std::size_t n = std::min<std::size_t>(slots.size() - r.rows, static_cast<std::size_t>(s.rowsLeft));
      // Rounds up to the row that reaches the limit. With a limit of 65536, no values yet and 3
      // columns, n is 65538 / 3 = 21846 rows, or 65538 values. The minimum of 1 keeps reading
      // moving when the limit is 0.
      if (nColumns > 0) n = std::min(n, std::max<std::size_t>(1, (limit - values + nColumns - 1) / nColumns));
      std::size_t taken = 0;
      Error e = s.readFlatRows(slots.data() + r.rows, n, taken);
      // The completed rows are counted before the error is looked at, so they are returned along
      // with it.
      s.rowsLeft -= static_cast<std::int64_t>(taken);
      r.rows += taken;
      values += taken * nColumns;
      if (e) return end(e);
      if (values >= limit) break;
      continue;
    }
    Row& row = slots[r.rows];
    row.values.clear();
    // On an error the slot may be partly filled, but r.rows has not moved, so it is not among the
    // rows returned.
    if (Error e = s.readRow(row)) return end(e);
    --s.rowsLeft;
    ++r.rows;
    values += row.values.size();
    // Tested after the row is added, so a single row larger than the limit is still delivered.
    if (values >= s.file->options.batchValues) break;
  }
  // After the last row the end is reported in this same call. finishGroup runs first, so surplus
  // values give an error instead of a normal end. If a later group has rows, the used-up one stays
  // open until the next Read finishes it.
  if (s.rowsLeft == 0 && !s.moreRows()) {
    if (!s.columns.empty()) {
      if (Error e = s.finishGroup()) return end(e);
    }
    return end(ErrEndOfData());
  }
  return r;
}

void RowReader::Close() {
  if (!state_) return;
  // The chunk readers go first because they return their stores to the pool, which then releases
  // them. Setting done keeps a later Read from opening a group again.
  state_->columns.clear();
  state_->pool.ReleaseAll();
  state_->done = ErrEndOfData();
}

}  // namespace qm::parquet
