// The Parquet reader against files of real writers (DuckDB and
// hyparquet-writer, made at test time) and against DuckDB's read of the same
// files; hand-made files for what no writer here produces; malformed files.
#include <gtest/gtest.h>
#include <snappy.h>
#include <zlib.h>
#include <zstd.h>

#include <cstring>
#include <set>

#include "platform/Format.h"
#include "platform/parquet/Codec.h"
#include "platform/parquet/Metadata.h"
#include "platform/parquet/Parquet.h"
#include "platform/parquet/ParquetCanon.h"
#include "platform/parquet/ParquetFixtures.h"
#include "platform/parquet/ParquetWriterSupport.h"
#include "support/RequirePeers.h"

namespace {

using namespace qm::parquet;
using namespace parquet_test;

// ---------------------------------------------------------------------------
// Helpers

// A source that owns its bytes.
class OwnedSource final : public RandomAccessSource {
 public:
  explicit OwnedSource(std::string bytes) : bytes_(std::move(bytes)), mem_(bytes_) {}
  qm::Error ReadAt(std::uint64_t offset, std::span<std::uint8_t> out) override { return mem_.ReadAt(offset, out); }

 private:
  // The declaration order matters: members are built in this order, so bytes_ is already filled
  // when mem_ is constructed from it. With the two swapped, mem_ would be built from a string that
  // does not exist yet.
  std::string bytes_;
  MemorySource mem_;
};

// The source gets its own copy of the bytes and the File shares ownership of that source, so
// callers may pass a temporary, as in openBytes(BuildFile(f)), and go on reading after that
// temporary is gone.
qm::Result<File> openBytes(const std::string& bytes, const ReaderOptions& options = {}) {
  return File::Open(std::make_shared<OwnedSource>(bytes), bytes.size(), options);
}

// Takes the file's size from fstat, because File::Open needs it to find the footer at the end.
// Tests that use this read through a descriptor, while openBytes serves the same reader from
// memory.
qm::Result<File> openPath(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return qm::Error::New("cannot open " + path);
  struct stat st {};
  ::fstat(fd, &st);
  // The descriptor stays open for the file's life; the test process is short.
  return File::Open(std::make_shared<FdSource>(fd), static_cast<std::uint64_t>(st.st_size));
}

// What one full pass over a file gave. Rows read before a failure stay in place beside the error,
// so a caller has to check error before it trusts the row count.
struct AllRows {
  std::vector<json> rows;
  qm::Error error;  // nil when the rows ended normally
  // Calls of Read so far, the last one included; readAll uses it to stop a loop that makes no
  // progress.
  std::size_t reads = 0;
};

// Reads every row in batches of 128 slots, turning each batch into the
// canonical form before the next read (the values live until then).
AllRows readAll(const File& file) {
  AllRows out;
  RowReader reader = file.NewRowReader();
  std::vector<Row> slots(128);
  for (;;) {
    ReadResult r = reader.Read(slots);
    ++out.reads;
    // The rows are taken before the error is looked at, because one Read can give both: the last
    // 44 of 300 rows arrive together with the end marker. Testing the error first would lose them.
    for (std::size_t i = 0; i < r.rows; ++i) out.rows.push_back(CanonRow(file.GetSchema(), slots[i]));
    if (r.error) {
      // The end of the data is reported as an error value too. It is left out here, so that a nil
      // error in the result means the whole file was read.
      if (!r.error.Is(qm::ErrEndOfData())) out.error = r.error;
      break;
    }
    // A reader that kept giving zero rows and no error would otherwise hang the test run. With 128
    // slots a read, the bound leaves room for 12.8 million rows, far above what the files built
    // here hold.
    if (out.reads > 100000) {
      out.error = qm::Error::New("the reader never reported the end");
      break;
    }
  }
  reader.Close();
  return out;
}

// Returns the text of the first failure, whether it came from opening the file or from reading its
// rows, and an empty string when every row could be read. Callers therefore need not know at which
// stage a malformed file is refused.
std::string readError(const std::string& bytes, const ReaderOptions& options = {}) {
  auto f = openBytes(bytes, options);
  if (!f) return f.error().Text();
  AllRows all = readAll(*f);
  return all.error ? all.error.Text() : "";
}

// ---------------------------------------------------------------------------
// Hand-made files: what the writers here do not produce.

constexpr int T_INT32 = 1, T_INT64 = 2, T_INT96 = 3, T_BYTE_ARRAY = 6;
// Repetition as the Parquet format numbers it. These go into the schema elements as they stand, so
// they must follow the format and not the reader's own enums.
constexpr int REQ = 0, OPT = 1, REP = 2;
constexpr int UTF8 = 0;

// The first schema element. The schema is a flat list in depth-first order, and the count covers
// direct children alone: root(2) over a group with two leaves still waits for a second field after
// that group.
SchemaElem root(int children) { return SchemaElem{"schema", std::nullopt, 0, std::nullopt, children}; }
// Sets no type length. A FIXED_LEN_BYTE_ARRAY leaf needs typeLength filled in by the caller, or
// the reader refuses the schema for declaring a length of 0.
SchemaElem leaf(const std::string& name, int type, int repetition, std::optional<int> converted = std::nullopt) {
  SchemaElem e;
  e.name = name;
  e.type = type;
  e.repetition = repetition;
  e.convertedType = converted;
  return e;
}

// An uncompressed V1 data page. The body must already hold levels and values in the order of the
// format: repetition levels, definition levels, values. numValues counts level entries, so nulls
// and empty lists are included. The defaults are PLAIN values (0) and RLE levels (3); legacy pages
// pass 4 for BIT_PACKED levels, dictionary pages pass 8 for the value encoding.
Page v1Page(int numValues, const Bytes& body, int encoding = 0, int defEncoding = 3, int repEncoding = 3) {
  Page p;
  p.type = 0;
  p.numValues = numValues;
  p.encoding = encoding;
  p.defEncoding = defEncoding;
  p.repEncoding = repEncoding;
  // Despite its name rawSize holds the uncompressed bytes themselves. Callers that compress
  // replace both fields, keeping the plain bytes here and the stored ones in payload.
  p.rawSize = body;
  p.payload = body;
  return p;
}

// Legacy BIT_PACKED levels: an optional column and a repeated one.
const std::vector<std::optional<std::int32_t>> BP_OPT = {1, std::nullopt, 3, std::nullopt, std::nullopt, 6, 7, 8, std::nullopt, 10};
// Must have as many rows as BP_OPT, since both are columns of one row group and expectedBitPacked
// walks them by one index. The ten lists make 14 level entries, three of them for empty lists, and
// 11 values.
const std::vector<std::vector<std::int32_t>> BP_REP = {{1, 2}, {}, {3}, {4, 5, 6}, {}, {7}, {8}, {9, 9}, {}, {10}};

// Writes both columns as single pages with BIT_PACKED levels. Such levels carry no length prefix,
// so the reader has to work out their size from the value count: 10 levels of one bit take 2
// bytes, and the values start right after them.
Bytes handBitPacked() {
  FileSpec f;
  f.schema = {root(2), leaf("opt_i32", T_INT32, OPT), leaf("rep_i32", T_INT32, REP)};
  RowGroupSpec g;
  g.numRows = 10;
  {
    std::vector<std::uint32_t> def;
    std::vector<std::int32_t> vals;
    for (auto v : BP_OPT) {
      def.push_back(v ? 1 : 0);
      // A null takes a level but no room among the values: the ten rows give ten levels and six
      // stored integers.
      if (v) vals.push_back(*v);
    }
    Chunk c{T_INT32, 0, {"opt_i32"}, 10, {v1Page(10, LegacyBitPacked(def, 1) + PlainInt32(vals), 0, 4, 4)}};
    g.chunks.push_back(c);
  }
  {
    std::vector<std::uint32_t> rep, def;
    std::vector<std::int32_t> vals;
    for (const auto& row : BP_REP) {
      // An empty list still needs one entry, or its row would vanish: repetition 0 opens the row,
      // and definition 0 says that nothing is in it. No value is stored.
      if (row.empty()) {
        rep.push_back(0);
        def.push_back(0);
      }
      for (std::size_t i = 0; i < row.size(); ++i) {
        // Repetition 0 starts a new row and 1 continues the current list, so {4, 5, 6} becomes
        // repetition 0, 1, 1 with definition 1, 1, 1.
        rep.push_back(i == 0 ? 0 : 1);
        def.push_back(1);
        vals.push_back(row[i]);
      }
    }
    // The page and the chunk count level entries, here 14, while the row group keeps counting 10
    // rows. Mixing up the two numbers gives a malformed file.
    int n = static_cast<int>(rep.size());
    Chunk c{T_INT32, 0, {"rep_i32"}, n, {v1Page(n, LegacyBitPacked(rep, 1) + LegacyBitPacked(def, 1) + PlainInt32(vals), 0, 4, 4)}};
    g.chunks.push_back(c);
  }
  f.rowGroups.push_back(g);
  return BuildFile(f);
}

// Builds the rows in the canonical form that CanonRow gives: integers as text with an "i:" prefix,
// a null as JSON null, a list as a nested array. An empty list is [] and not null, so the second
// row is [null, []].
json expectedBitPacked() {
  json rows = json::array();
  for (std::size_t r = 0; r < BP_OPT.size(); ++r) {
    json list = json::array();
    for (std::int32_t v : BP_REP[r]) list.push_back("i:" + std::to_string(v));
    rows.push_back(json::array({BP_OPT[r] ? json("i:" + std::to_string(*BP_OPT[r])) : json(nullptr), list}));
  }
  return rows;
}

// The LZ4 codec in both of its framings, over pages of two versions.
constexpr int LZ4_ROWS = 1500;

// Every fourth row gives the empty string, which handLz4 and expectedLz4 both turn into a null.
// The others vary in length with a period of 37: row 5 ends in five q's, row 37 in none.
std::string lz4Text(int i) { return i % 4 == 0 ? std::string() : "row " + std::to_string(i) + std::string(i % 37, 'q'); }

// Both variants use the same codec number, 5, in the column metadata and differ just in how the
// compressed bytes are framed. Nothing in the metadata says which framing was used, so the reader
// has to find out from the page data itself.
Bytes handLz4(bool hadoop) {
  auto compress = [&](const Bytes& raw) { return hadoop ? Lz4Hadoop(raw, 1000) : Lz4Frame(raw); };
  FileSpec f;
  f.schema = {root(2), leaf("n", T_INT64, REQ), leaf("s", T_BYTE_ARRAY, OPT, UTF8)};
  RowGroupSpec g;
  g.numRows = LZ4_ROWS;
  Chunk n{T_INT64, 5, {"n"}, LZ4_ROWS, {}};
  Chunk s{T_BYTE_ARRAY, 5, {"s"}, LZ4_ROWS, {}};
  // Three pages of 500 rows for each column. The page size is a multiple of 4, so each page starts
  // at the same point of the null pattern.
  for (int start = 0; start < LZ4_ROWS; start += 500) {
    std::vector<std::int64_t> nv;
    std::vector<std::uint32_t> def;
    std::vector<std::string> sv;
    for (int i = start; i < start + 500; ++i) {
      nv.push_back(static_cast<std::int64_t>(i) * 1000003 - 7);
      def.push_back(i % 4 == 0 ? 0 : 1);
      if (i % 4 != 0) sv.push_back(lz4Text(i));
    }
    // Column n in V1 pages, column s in V2 pages (levels stay uncompressed).
    Page pn = v1Page(500, {}, 0);
    // The plain bytes are kept beside the compressed ones, because a page header declares both
    // sizes.
    pn.rawSize = PlainInt64(nv);
    pn.payload = compress(pn.rawSize);
    n.pages.push_back(pn);
    // V2 pages store levels without the length prefix that V1 pages put before RLE levels. The
    // header's defLength takes its place, which is why WithLength is not used here.
    Bytes levels = HybridBitPacked(def, 1);
    Bytes values = PlainStrings(sv);
    Page ps;
    ps.type = 3;
    ps.numValues = 500;
    // One row in four is null, so 125 of 500. The number is fixed by hand and has to follow any
    // change to the page size or to the null rule.
    ps.numNulls = 125;
    ps.numRows = 500;
    ps.defLength = static_cast<int>(levels.size());
    // The uncompressed size of a V2 page covers the levels as well, although the codec is applied
    // to the values alone. Hence the levels stand uncompressed in front of both byte strings.
    ps.rawSize = levels + values;
    ps.payload = levels + compress(values);
    s.pages.push_back(ps);
  }
  g.chunks = {n, s};
  f.rowGroups.push_back(g);
  return BuildFile(f);
}

json expectedLz4() {
  json rows = json::array();
  for (int i = 0; i < LZ4_ROWS; ++i) {
    rows.push_back(json::array({"i:" + std::to_string(static_cast<std::int64_t>(i) * 1000003 - 7),
                                i % 4 == 0 ? json(nullptr) : json("s:" + lz4Text(i))}));
  }
  return rows;
}

// INT96 timestamps through a dictionary.
const std::vector<std::pair<std::int64_t, std::int32_t>> INT96_DICT = {
    {0, 2440588}, {12345678000, 2451545}, {86399999999000, 2440587}, {1000, 2415021}};

// Each dictionary entry is a pair of nanoseconds within the day and a Julian day number. The
// column reaches the entries through two-bit indices, so this covers INT96 values, a dictionary
// page and nulls at once.
Bytes handInt96() {
  FileSpec f;
  f.schema = {root(1), leaf("ts", T_INT96, OPT)};
  RowGroupSpec g;
  g.numRows = 8;
  Page dict;
  dict.type = 2;
  dict.numValues = 4;
  dict.encoding = 0;
  dict.rawSize = dict.payload = PlainInt96(INT96_DICT);
  // Eight slots with six ones, and so exactly six indices below. The two vectors must change
  // together, and with them the order list in expectedInt96.
  std::vector<std::uint32_t> def = {1, 1, 0, 1, 1, 1, 0, 1};
  std::vector<std::uint32_t> idx = {0, 1, 2, 3, 3, 1};
  // A V1 dictionary-encoded body: the levels behind their length, one byte giving the index width
  // (2 bits, enough for four entries), then the indices without a length of their own.
  Bytes body = WithLength(HybridBitPacked(def, 1)) + std::string(1, '\2') + HybridBitPacked(idx, 2);
  Chunk c{T_INT96, 0, {"ts"}, 8, {dict, v1Page(8, body, 8)}};
  g.chunks.push_back(c);
  f.rowGroups.push_back(g);
  return BuildFile(f);
}

json expectedInt96() {
  json rows = json::array();
  // The dictionary entry of each row, with -1 for a null. This is def and idx of handInt96 merged:
  // levels 1, 1, 0, 1, 1, 1, 0, 1 over indices 0, 1, 2, 3, 3, 1.
  std::vector<int> order = {0, 1, -1, 2, 3, 3, -1, 1};
  for (int o : order) {
    if (o < 0) {
      rows.push_back(json::array({nullptr}));
      continue;
    }
    // Day 2440588 is 1970-01-01, so the days from there are turned into nanoseconds and the time
    // of day is added. Entry 2 is one day before the epoch plus 86399999999000 ns, which gives
    // "ts:-1000", one microsecond before 1970. The 128-bit product has room for days whose
    // nanoseconds would not fit into 64 bits.
    auto [nanos, julian] = INT96_DICT[static_cast<std::size_t>(o)];
    rows.push_back(json::array({"ts:" + Int128Text((static_cast<__int128>(julian) - 2440588) * 86400000000000 + nanos)}));
  }
  return rows;
}

// A repeated primitive field of the legacy kind, in a V2 page that says it
// is not compressed although the column's codec is SNAPPY.
const std::vector<std::vector<std::string>> REPEATED_ROWS = {{"a", "b"}, {}, {"c"}, {"", "d", "e"}, {}};

// Both chunks name SNAPPY as their codec. The ids are really compressed, in a V1 page, while the
// tags lie plain in a V2 page whose header says so. A reader that went by the chunk's codec alone
// would hand plain bytes to snappy.
Bytes handRepeated() {
  FileSpec f;
  f.schema = {root(2), leaf("id", T_INT32, REQ), leaf("tags", T_BYTE_ARRAY, REP, UTF8)};
  RowGroupSpec g;
  g.numRows = static_cast<std::int64_t>(REPEATED_ROWS.size());
  std::vector<std::int32_t> ids;
  std::vector<std::uint32_t> rep, def;
  std::vector<std::string> vals;
  for (std::size_t r = 0; r < REPEATED_ROWS.size(); ++r) {
    ids.push_back(static_cast<std::int32_t>(r * 10));
    // An empty list and an empty string must stay apart: the list gives definition 0 and no value,
    // while the "" in the fourth row gives definition 1 and a stored string of length zero.
    if (REPEATED_ROWS[r].empty()) {
      rep.push_back(0);
      def.push_back(0);
    }
    for (std::size_t i = 0; i < REPEATED_ROWS[r].size(); ++i) {
      rep.push_back(i == 0 ? 0 : 1);
      def.push_back(1);
      vals.push_back(REPEATED_ROWS[r][i]);
    }
  }
  Chunk idc{T_INT32, 1, {"id"}, g.numRows, {}};
  {
    Bytes raw = PlainInt32(ids);
    std::string comp;
    snappy::Compress(raw.data(), raw.size(), &comp);
    Page p = v1Page(static_cast<int>(ids.size()), {});
    p.rawSize = raw;
    p.payload = comp;
    idc.pages.push_back(p);
  }
  Chunk tags{T_BYTE_ARRAY, 1, {"tags"}, static_cast<std::int64_t>(rep.size()), {}};
  {
    Bytes repBytes = HybridBitPacked(rep, 1), defBytes = HybridBitPacked(def, 1);
    Page p;
    p.type = 3;
    // Eight level entries, of which six have a value, for five rows. A V2 header carries both
    // counts, unlike a V1 header, which has no row count.
    p.numValues = static_cast<int>(rep.size());
    p.numRows = g.numRows;
    p.repLength = static_cast<int>(repBytes.size());
    p.defLength = static_cast<int>(defBytes.size());
    p.isCompressed = false;
    // With compression off, the stored bytes and the uncompressed bytes are the same. The two
    // lengths above tell the reader where the repetition levels end and where the values begin.
    p.rawSize = p.payload = repBytes + defBytes + PlainStrings(vals);
    tags.pages.push_back(p);
  }
  g.chunks = {idc, tags};
  f.rowGroups.push_back(g);
  return BuildFile(f);
}

json expectedRepeated() {
  json rows = json::array();
  for (std::size_t r = 0; r < REPEATED_ROWS.size(); ++r) {
    json list = json::array();
    for (const std::string& s : REPEATED_ROWS[r]) list.push_back("s:" + s);
    rows.push_back(json::array({"i:" + std::to_string(r * 10), list}));
  }
  return rows;
}

// A small well-formed file for the malformed variants to start from:
// an optional INT32 column of 10 rows, 7 present.
FileSpec smallSpec() {
  // Tests change single fields of this spec and call BuildFile afterwards, so that a file differs
  // from a good one in one respect. Several expected error texts contain its 10 rows.
  FileSpec f;
  f.schema = {root(1), leaf("x", T_INT32, OPT)};
  RowGroupSpec g;
  g.numRows = 10;
  std::vector<std::uint32_t> def = {1, 1, 0, 1, 1, 0, 1, 1, 0, 1};
  // Each stored value is the one-based number of its row, with 3, 6 and 9 left out as nulls. A
  // value that slips to another row can be seen at once.
  Bytes body = WithLength(HybridBitPacked(def, 1)) + PlainInt32({1, 2, 4, 5, 7, 8, 10});
  g.chunks.push_back(Chunk{T_INT32, 0, {"x"}, 10, {v1Page(10, body)}});
  f.rowGroups.push_back(g);
  return f;
}

// The file names without their extension are the names in the HandMadeFiles cases, which look for
// a .parquet and a .json under that name. Rename one and the other must follow.
FixtureDir::HandMade handMade() {
  return {{"hand_bitpacked.parquet", handBitPacked()},
          {"hand_lz4_hadoop.parquet", handLz4(true)},
          {"hand_lz4_frame.parquet", handLz4(false)},
          {"hand_int96.parquet", handInt96()},
          {"hand_repeated.parquet", handRepeated()}};
}

const FixtureDir& fixtures() { return FixtureDir::Get(handMade); }

// Belongs at the start of a test that opens fixture files, before a path is used: when the
// fixtures have a problem, its text goes to the macro that decides between skipping and failing.
#define REQUIRE_FIXTURES()                                           \
  do {                                                               \
    if (!fixtures().Problem().empty()) QM_SKIP_OR_FAIL_MISSING_PEER(fixtures().Problem()); \
  } while (0)

// ---------------------------------------------------------------------------
// The writers' files against DuckDB's read of them

class WriterFiles : public ::testing::TestWithParam<std::string> {};

TEST_P(WriterFiles, RowsEqualDuckDBsRead) {
  REQUIRE_FIXTURES();
  const std::string name = GetParam();
  // The JSON beside each file is what the reference reader made of it: column names and rows in
  // the same canonical form as readAll, or an error when that reader gave up.
  json expected = json::parse(ReadWholeFile(fixtures().File(name + ".json")));
  ASSERT_FALSE(expected.contains("error")) << "the reference reader refused " << name << ": " << expected.dump();
  if (expected.value("reader", "duckdb") == "hyparquet") {
    // Only for files DuckDB refuses; say why in the log.
    std::cout << name << ": compared with hyparquet, DuckDB says: " << expected.value("duckdbError", "") << "\n";
  }
  auto file = openPath(fixtures().File(name + ".parquet"));
  ASSERT_TRUE(file) << file.error().Text();
  std::vector<std::string> names;
  for (const SchemaNode* f : file->GetSchema().Fields()) names.push_back(f->name);
  // The names compared are those of the top-level fields and not of the leaves, since a canonical
  // row holds one cell for each field, with lists and maps nested inside it.
  EXPECT_EQ(json(names), expected["columns"]);
  AllRows all = readAll(*file);
  ASSERT_TRUE(all.error.IsNil()) << all.error.Text();
  const json& rows = expected["rows"];
  ASSERT_EQ(all.rows.size(), rows.size());
  EXPECT_EQ(static_cast<std::int64_t>(all.rows.size()), file->NumRows());
  // Cell by cell, so that a failure names the row and the column instead of printing two whole
  // tables. The first difference ends the test.
  for (std::size_t r = 0; r < rows.size(); ++r) {
    for (std::size_t c = 0; c < names.size(); ++c) {
      ASSERT_EQ(all.rows[r][c], rows[r][c]) << name << " row " << r << " column " << names[c];
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Parquet, WriterFiles,
    ::testing::Values("duckdb_uncompressed_v1", "duckdb_snappy_v1", "duckdb_gzip_v1", "duckdb_zstd_v1",
                      "duckdb_brotli_v1", "duckdb_lz4_v1", "duckdb_lz4_raw_v1", "duckdb_uncompressed_v2",
                      "duckdb_snappy_v2", "duckdb_gzip_v2", "duckdb_zstd_v2", "duckdb_brotli_v2", "duckdb_lz4_v2",
                      "duckdb_lz4_raw_v2", "duckdb_required", "duckdb_pages_v1", "duckdb_pages_v2", "duckdb_empty",
                      "hyparquet_encodings_uncompressed", "hyparquet_encodings_snappy", "hyparquet_bss",
                      "hyparquet_int12", "hyparquet_types", "hyparquet_lists"));

// The hand-made files: their known rows, and DuckDB's read where DuckDB reads them.
struct HandCase {
  // Serves as the base name of the fixture files and as the name of the test case.
  const char* name;
  // A function and not the rows themselves, so the JSON is built when the test runs and not when
  // the cases are registered.
  json (*expected)();
};

// GoogleTest finds this by argument-dependent lookup and uses it to print the parameter; without
// it the struct would be shown as raw bytes.
void PrintTo(const HandCase& c, std::ostream* os) { *os << c.name; }

class HandMadeFiles : public ::testing::TestWithParam<HandCase> {};

// The rows known from the code are the first yardstick. DuckDB's read comes second and may be
// missing: some of these files hold forms it may not accept, so a refusal is logged and does not
// fail the test.
TEST_P(HandMadeFiles, RowsAreTheWrittenOnes) {
  REQUIRE_FIXTURES();
  const HandCase& c = GetParam();
  auto file = openPath(fixtures().File(std::string(c.name) + ".parquet"));
  ASSERT_TRUE(file) << file.error().Text();
  AllRows all = readAll(*file);
  ASSERT_TRUE(all.error.IsNil()) << all.error.Text();
  EXPECT_EQ(json(all.rows), c.expected());
  json duck = json::parse(ReadWholeFile(fixtures().File(std::string(c.name) + ".json")));
  if (duck.contains("error")) {
    std::cout << c.name << ": DuckDB does not read it: " << duck["error"].get<std::string>() << "\n";
  } else {
    EXPECT_EQ(json(all.rows), duck["rows"]) << c.name << " against DuckDB";
  }
}

INSTANTIATE_TEST_SUITE_P(Parquet, HandMadeFiles,
                         ::testing::Values(HandCase{"hand_bitpacked", expectedBitPacked},
                                           HandCase{"hand_lz4_hadoop", expectedLz4},
                                           HandCase{"hand_lz4_frame", expectedLz4},
                                           HandCase{"hand_int96", expectedInt96},
                                           HandCase{"hand_repeated", expectedRepeated}),
                         [](const auto& info) { return std::string(info.param.name); });

// The fixtures between them hold every type, annotation, encoding, codec
// and page version the reader is meant to read (so a writer that changes
// its habits cannot quietly drop a case).
TEST(ParquetCoverage, FixturesHoldEveryCase) {
  // Takes the inventory from the files themselves, in two ways: the schema through the public
  // File, and the codecs, pages and encodings through the reader's own metadata and page header
  // parsers. What it finds is put into words in seen and then compared with the wanted list.
  REQUIRE_FIXTURES();
  std::set<std::string> seen;
  std::vector<std::string> files;
  if (DIR* d = ::opendir(fixtures().Path().c_str())) {
    while (dirent* e = ::readdir(d)) {
      std::string n = e->d_name;
      // The extension has 8 characters. Asking for more than 8 keeps substr within the name and
      // leaves out a file called just ".parquet".
      if (n.size() > 8 && n.substr(n.size() - 8) == ".parquet") files.push_back(n);
    }
    ::closedir(d);
  }
  for (const std::string& name : files) {
    std::string bytes = ReadWholeFile(fixtures().File(name));
    std::uint32_t len;
    // A Parquet file ends with the metadata, its length in 4 little-endian bytes and the 4-byte
    // magic. The length therefore sits 8 bytes before the end, and the metadata starts another len
    // bytes before that. Copying it straight into an integer relies on a little-endian machine.
    std::memcpy(&len, bytes.data() + bytes.size() - 8, 4);
    qm::parquet::detail::FileMetaData meta;
    ASSERT_FALSE(qm::parquet::detail::ParseFileMetaData(
        reinterpret_cast<const std::uint8_t*>(bytes.data()) + bytes.size() - 8 - len, len, meta))
        << name;
    auto file = openBytes(bytes);
    ASSERT_TRUE(file) << name << ": " << file.error().Text();
    for (const LeafColumn& c : file->GetSchema().Columns()) {
      seen.insert("type " + std::string(PhysicalTypeName(c.Physical())));
      const LogicalType& lt = c.Logical();
      std::string ann(LogicalKindName(lt.kind));
      if (lt.kind == LogicalKind::Time || lt.kind == LogicalKind::Timestamp) {
        ann += lt.unit == TimeUnit::Millis ? "(MILLIS)" : lt.unit == TimeUnit::Micros ? "(MICROS)" : "(NANOS)";
      }
      if (lt.kind == LogicalKind::Integer) ann += "(" + std::to_string(lt.bitWidth) + (lt.isSigned ? ",signed)" : ",unsigned)");
      if (lt.kind == LogicalKind::Decimal) ann += " on " + std::string(PhysicalTypeName(c.Physical()));
      seen.insert("logical " + ann);
      // Annotations known from the older converted type are entered a second time under their own
      // word, so the wanted list can ask for both ways of writing the same type.
      if (lt.fromConvertedType) seen.insert("converted " + ann);
      if (c.maxRepetitionLevel > 1) seen.insert("nested list");
      // Lists and maps are annotated on groups and not on leaves, so the walk goes from each leaf
      // up to the root. Groups shared by several leaves are met more than once, which does no harm
      // in a set.
      for (const SchemaNode* n = c.node; n; n = n->parent) {
        if (n->logicalType.kind == LogicalKind::Map) seen.insert("map");
        if (n->logicalType.kind == LogicalKind::List) {
          seen.insert(n->logicalType.fromConvertedType ? "converted LIST" : "logical LIST");
        }
        // A parent without a parent of its own is the root, so this picks leaves that are repeated
        // right at the top level, the legacy way to write a list without any group around it.
        if (n->parent && !n->parent->parent && n->repetition == Repetition::Repeated && n->isLeaf) seen.insert("repeated leaf field");
        if (n->name == "item" && n->parent && n->parent->name == "list") seen.insert("item list");
      }
    }
    for (const auto& g : meta.rowGroups) {
      for (const auto& c : g.columns) {
        const auto& m = c.metaData;
        seen.insert("codec " + std::string(qm::parquet::detail::CodecName(m.codec)));
        std::uint64_t pos = static_cast<std::uint64_t>(m.dataPageOffset);
        // A chunk begins with its dictionary page if there is one. An offset that is absent, zero
        // or not before the first data page is passed over, and the walk starts at the data page.
        if (m.dictionaryPageOffset && *m.dictionaryPageOffset > 0 && *m.dictionaryPageOffset < m.dataPageOffset) {
          pos = static_cast<std::uint64_t>(*m.dictionaryPageOffset);
        }
        // The chunk's compressed size covers the page headers too, so this is the end of its last
        // page and a fit bound for the walk below.
        std::uint64_t end = pos + static_cast<std::uint64_t>(m.totalCompressedSize);
        int dataPages = 0;
        while (pos < end) {
          qm::parquet::detail::PageHeader h;
          std::size_t used = 0;
          bool truncated = false;
          ASSERT_FALSE(qm::parquet::detail::ParsePageHeader(reinterpret_cast<const std::uint8_t*>(bytes.data()) + pos,
                                                            end - pos, h, used, truncated))
              << name;
          // The names are indexed by the format's page type numbers. The mask keeps the index
          // inside the four entries, whatever the header holds.
          const char* pageNames[] = {"DATA_PAGE", "INDEX_PAGE", "DICTIONARY_PAGE", "DATA_PAGE_V2"};
          seen.insert(std::string("page ") + pageNames[h.type & 3]);
          // A dictionary page has neither data header and gives -1, so the encodings that are
          // counted come from data pages.
          int enc = h.hasDataPage ? h.dataPage.encoding : h.hasDataPageV2 ? h.dataPageV2.encoding : -1;
          if (enc >= 0) seen.insert("encoding " + std::to_string(enc));
          // The counter moves for data pages alone, since the left side is tested first, and
          // comparing with 2 makes the entry once for a chunk, at its second data page.
          if (enc >= 0 && ++dataPages == 2) seen.insert("several data pages in a chunk");
          // V1 headers name the encodings of both kinds of level. V2 headers have no such fields,
          // so they add nothing to the "levels" entries.
          if (h.hasDataPage) {
            seen.insert("levels " + std::to_string(h.dataPage.definitionLevelEncoding));
            seen.insert("levels " + std::to_string(h.dataPage.repetitionLevelEncoding));
          }
          // The next header follows directly: used is the length of this header, and the
          // compressed size is that of the data after it. A 30-byte header with 100 bytes of data
          // moves the walk on by 130.
          pos += used + static_cast<std::uint64_t>(h.compressedPageSize);
        }
      }
    }
  }
  // The texts must match letter for letter what the code above puts together. To demand a new
  // case, add its text here and see to it that some fixture contains it.
  const char* wanted[] = {
      "type BOOLEAN", "type INT32", "type INT64", "type INT96", "type FLOAT", "type DOUBLE", "type BYTE_ARRAY",
      "type FIXED_LEN_BYTE_ARRAY", "logical STRING", "logical JSON", "logical UUID", "logical DECIMAL on INT32",
      "logical DECIMAL on INT64", "logical DECIMAL on BYTE_ARRAY", "logical DECIMAL on FIXED_LEN_BYTE_ARRAY",
      "logical DATE", "logical TIME(MILLIS)", "logical TIME(MICROS)", "logical TIMESTAMP(MILLIS)",
      "logical TIMESTAMP(MICROS)", "logical TIMESTAMP(NANOS)", "logical INTEGER(12,signed)",
      "logical INTEGER(8,unsigned)", "logical INTEGER(64,unsigned)", "logical INTEGER(8,signed)",
      "logical INTEGER(16,signed)", "logical INTEGER(32,unsigned)", "converted STRING", "converted DECIMAL on INT32",
      "converted TIMESTAMP(MILLIS)", "converted TIME(MILLIS)", "converted INTEGER(64,unsigned)", "logical LIST",
      "converted LIST", "nested list", "map", "repeated leaf field", "item list", "page DATA_PAGE",
      "page DATA_PAGE_V2", "page DICTIONARY_PAGE", "encoding 0", "encoding 2", "encoding 8", "encoding 3",
      "encoding 5", "encoding 6", "encoding 7", "encoding 9", "levels 3", "levels 4", "codec UNCOMPRESSED",
      "codec SNAPPY", "codec GZIP", "codec ZSTD", "codec BROTLI", "codec LZ4", "codec LZ4_RAW",
      "several data pages in a chunk"};
  // Gathers all the gaps first, so that one run reports every missing case and not just the first.
  std::string missing;
  for (const char* w : wanted) {
    if (!seen.count(w)) missing += std::string(" [") + w + "]";
  }
  EXPECT_TRUE(missing.empty()) << "not in any fixture:" << missing;
}

// ---------------------------------------------------------------------------
// The schema walk, as an importer uses it

TEST(ParquetSchema, FieldsLeavesAndLookups) {
  REQUIRE_FIXTURES();
  auto file = openPath(fixtures().File("duckdb_zstd_v1.parquet"));
  ASSERT_TRUE(file) << file.error().Text();
  const Schema& s = file->GetSchema();
  // The field count here and the row count below describe the DuckDB fixture; adding a column to
  // it or changing its rows means changing these numbers.
  ASSERT_EQ(s.Fields().size(), 36u);
  EXPECT_EQ(file->NumRows(), 2500);

  // Throws for an unknown name, which GoogleTest reports as a failure of this test, instead of
  // giving back a null that would be dereferenced. The reference points into the schema of file.
  auto field = [&](const std::string& name) -> const SchemaNode& {
    for (const SchemaNode* f : s.Fields()) {
      if (f->name == name) return *f;
    }
    throw std::runtime_error("no field " + name);
  };
  const SchemaNode& dec9 = field("dec9");
  EXPECT_TRUE(dec9.isLeaf);
  EXPECT_EQ(dec9.physicalType, PhysicalType::Int32);
  EXPECT_EQ(dec9.logicalType.kind, LogicalKind::Decimal);
  EXPECT_EQ(dec9.logicalType.precision, 9);
  EXPECT_EQ(dec9.logicalType.scale, 3);
  const SchemaNode& u8 = field("u8");
  EXPECT_EQ(u8.logicalType.kind, LogicalKind::Integer);
  EXPECT_EQ(u8.logicalType.bitWidth, 8);
  EXPECT_FALSE(u8.logicalType.isSigned);
  // The column carries both the newer annotation and the older converted type, and the reader is
  // expected to keep the two side by side.
  EXPECT_EQ(u8.convertedType, ConvertedType::Uint8);
  const SchemaNode& tsns = field("ts_ns");
  EXPECT_EQ(tsns.logicalType.kind, LogicalKind::Timestamp);
  EXPECT_EQ(tsns.logicalType.unit, TimeUnit::Nanos);
  EXPECT_EQ(field("u").typeLength, 16);
  EXPECT_EQ(field("u").logicalType.kind, LogicalKind::Uuid);

  // A three-level list: the group, then the path to its element leaf.
  const SchemaNode& li = field("li");
  EXPECT_FALSE(li.isLeaf);
  EXPECT_EQ(li.logicalType.kind, LogicalKind::List);
  const LeafColumn* elem = s.Lookup({"li", "list", "element"});
  ASSERT_NE(elem, nullptr);
  // The level maxima follow from the path: the optional list group, the repeated "list" and the
  // optional element add one definition level each, making 3, and the single repeated node makes
  // one repetition level. In lli two repeated nodes lie on the path, hence 2.
  EXPECT_EQ(elem->maxDefinitionLevel, 3);
  EXPECT_EQ(elem->maxRepetitionLevel, 1);
  EXPECT_EQ(elem->Physical(), PhysicalType::Int32);
  // Lookup goes by the exact names in the file. Although "item" is a usual name for a list
  // element, it is not taken for "element".
  EXPECT_EQ(s.Lookup({"li", "list", "item"}), nullptr);
  EXPECT_EQ(s.Lookup({"li"}), nullptr);  // a group, not a leaf
  const LeafColumn* nested = s.Lookup({"lli", "list", "element", "list", "element"});
  ASSERT_NE(nested, nullptr);
  EXPECT_EQ(nested->maxRepetitionLevel, 2);
  EXPECT_EQ(s.Lookup({"lli", "list", "element"}), nullptr);
  const LeafColumn* key = s.Lookup({"m", "key_value", "key"});
  ASSERT_NE(key, nullptr);
  EXPECT_EQ(field("m").logicalType.kind, LogicalKind::Map);

  // Leaf paths in leaf order, each found again by Lookup at its own index.
  for (std::size_t i = 0; i < s.NumColumns(); ++i) {
    const LeafColumn& c = s.Columns()[i];
    std::vector<std::string_view> path(c.path.begin(), c.path.end());
    const LeafColumn* again = s.Lookup(path);
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(again->index, static_cast<std::int32_t>(i));
  }
}

// ---------------------------------------------------------------------------
// Batches

TEST(ParquetRows, BatchesOf128WithTheEndBesideTheLastRows) {
  FileSpec f = smallSpec();
  // 300 rows in three row groups (100, 0, 200).
  f.rowGroups.clear();
  // The middle group holds no rows and its chunk no page. The reader has to step over it within a
  // batch, since the first batch of 128 needs all 100 rows of the first group and 28 of the third.
  for (int rows : {100, 0, 200}) {
    RowGroupSpec g;
    g.numRows = rows;
    std::vector<std::int32_t> v;
    for (int i = 0; i < rows; ++i) v.push_back(i);
    g.chunks.push_back(Chunk{T_INT32, 0, {"x"}, rows, {}});
    // A required column has no definition levels, so the page body below can be the bare values.
    // The optional column from smallSpec would expect levels in front.
    f.schema[1].repetition = REQ;
    if (rows > 0) g.chunks[0].pages.push_back(v1Page(rows, PlainInt32(v)));
    f.rowGroups.push_back(g);
  }
  auto file = openBytes(BuildFile(f));
  ASSERT_TRUE(file) << file.error().Text();
  RowReader reader = file->NewRowReader();
  std::vector<Row> slots(128);
  slots[5].values.resize(3);  // a slot's old contents are replaced
  ReadResult a = reader.Read(slots);
  EXPECT_EQ(a.rows, 128u);
  EXPECT_TRUE(a.error.IsNil());
  ASSERT_EQ(slots[5].values.size(), 1u);
  EXPECT_EQ(slots[127].values[0].int32, 27);  // the second group's 28th row
  EXPECT_EQ(reader.Read(slots).rows, 128u);
  ReadResult c = reader.Read(slots);
  // Two full batches take 256 of the 300 rows, which leaves 44, and the end is reported in the
  // same call as those rows.
  EXPECT_EQ(c.rows, 44u);
  EXPECT_TRUE(c.error.Is(qm::ErrEndOfData()));
  EXPECT_EQ(slots[43].values[0].int32, 199);
  // Reading on after the end is allowed and gives the same answer again, with no rows.
  ReadResult d = reader.Read(slots);
  EXPECT_EQ(d.rows, 0u);
  EXPECT_TRUE(d.error.Is(qm::ErrEndOfData()));
}

TEST(ParquetRows, ABatchStopsEarlyAtItsValueBudget) {
  FileSpec f = smallSpec();
  ReaderOptions opt;
  // A null takes up budget like a value: the first batch of four is 1, 2, null, 4. Ten rows of one
  // slot each therefore come as 4, 4 and 2, although 128 slots are free.
  opt.batchValues = 4;
  auto file = openBytes(BuildFile(f), opt);
  ASSERT_TRUE(file);
  RowReader reader = file->NewRowReader();
  std::vector<Row> slots(128);
  std::vector<std::size_t> sizes;
  for (;;) {
    ReadResult r = reader.Read(slots);
    sizes.push_back(r.rows);
    if (r.error) break;
  }
  EXPECT_EQ(sizes, (std::vector<std::size_t>{4, 4, 2}));
}

// A column that ends early: the rows every column holds come with the
// error, and the error names the column that ended.
TEST(ParquetRows, RowsBeforeAColumnEndsComeWithTheError) {
  FileSpec f = smallSpec();
  f.schema = {root(2), leaf("x", T_INT32, OPT), leaf("y", T_INT32, OPT)};
  // The same levels and values as the first six rows of x, so that the loop below can compare the
  // two columns row by row. The chunk declares 6 values in a group of 10 rows, which is the fault
  // under test.
  std::vector<std::uint32_t> def = {1, 1, 0, 1, 1, 0};
  Bytes body = WithLength(HybridBitPacked(def, 1)) + PlainInt32({1, 2, 4, 5});
  f.rowGroups[0].chunks.push_back(Chunk{T_INT32, 0, {"y"}, 6, {v1Page(6, body)}});
  auto file = openBytes(BuildFile(f));
  ASSERT_TRUE(file) << file.error().Text();
  RowReader reader = file->NewRowReader();
  std::vector<Row> slots(128);
  ReadResult r = reader.Read(slots);
  EXPECT_EQ(r.rows, 6u);
  EXPECT_NE(r.error.Text().find("column \"y\" ends before the group's 10 rows"), std::string::npos) << r.error.Text();
  for (std::size_t i = 0; i < r.rows; ++i) {
    ASSERT_EQ(slots[i].values.size(), 2u);
    EXPECT_EQ(slots[i].values[0].IsNull(), slots[i].values[1].IsNull()) << i;
    if (!slots[i].values[0].IsNull()) EXPECT_EQ(slots[i].values[0].int32, slots[i].values[1].int32) << i;
  }
}

// Dictionaries of every width, in two row groups whose second dictionary is
// smaller than the first: the values come from each group's own dictionary,
// and an index that the first dictionary held is beyond the second's.
TEST(ParquetRows, DictionariesOfEveryWidthInTwoRowGroups) {
  constexpr int T_FLOAT = 4, T_DOUBLE = 5, T_FLBA = 7;
  // Turns a small number into a PLAIN value of each type, in such a way that types and neighbours
  // cannot be confused. For 2 it gives INT32 2, INT64 2000, FLOAT 2.5, DOUBLE 2.25, an INT96 of 2
  // followed by 3, the fixed bytes "cC!" and the string "rrr".
  auto plainBytes = [](int type, const std::vector<std::int64_t>& v) {
    Bytes b;
    for (std::int64_t x : v) {
      switch (type) {
        case T_INT32: AppendLE32(b, static_cast<std::uint32_t>(x)); break;
        case T_FLOAT: {
          float f = static_cast<float>(x) + 0.5f;
          std::uint32_t u;
          std::memcpy(&u, &f, 4);
          AppendLE32(b, u);
          break;
        }
        case T_DOUBLE: {
          double d = static_cast<double>(x) + 0.25;
          std::uint64_t u;
          std::memcpy(&u, &d, 8);
          AppendLE64(b, u);
          break;
        }
        case T_INT96:
          AppendLE64(b, static_cast<std::uint64_t>(x));
          AppendLE32(b, static_cast<std::uint32_t>(x + 1));
          break;
        case T_FLBA: b += std::string{static_cast<char>('a' + x), static_cast<char>('A' + x), '!'}; break;
        case T_BYTE_ARRAY: b += PlainStrings({std::string(static_cast<std::size_t>(x + 1), static_cast<char>('p' + x))}); break;
        default: AppendLE64(b, static_cast<std::uint64_t>(x) * 1000); break;  // INT64
      }
    }
    return b;
  };
  const std::vector<int> types = {T_INT32, T_INT64, T_FLOAT, T_DOUBLE, T_INT96, T_FLBA, T_BYTE_ARRAY};
  // Group g: a dictionary of values base_g + 0..size_g-1; rows take `idx`.
  struct Group {
    std::int64_t base;
    std::vector<std::int64_t> dict;
    std::vector<std::uint32_t> idx;
  };
  // The argument is the last index of the second group: 0 makes a good file, and 3 points past
  // that group's two entries, though it would be valid in the first group's dictionary.
  auto build = [&](std::uint32_t lastIndexOfSecond) {
    FileSpec f;
    f.schema = {root(static_cast<int>(types.size()))};
    std::vector<Group> groups = {{0, {0, 1, 2, 3}, {3, 0, 2, 1, 3}}, {5, {5, 6}, {1, 0, 1, 1, lastIndexOfSecond}}};
    for (std::size_t c = 0; c < types.size(); ++c) {
      SchemaElem e = leaf("c" + std::to_string(c), types[c], REQ);
      if (types[c] == T_FLBA) e.typeLength = 3;
      f.schema.push_back(e);
    }
    for (const Group& g : groups) {
      RowGroupSpec rg;
      rg.numRows = static_cast<std::int64_t>(g.idx.size());
      for (std::size_t c = 0; c < types.size(); ++c) {
        Page dict;
        dict.type = 2;
        dict.numValues = static_cast<int>(g.dict.size());
        dict.rawSize = dict.payload = plainBytes(types[c], g.dict);
        // Indices are written three bits wide, more than either dictionary needs, so that 3 can be
        // stored in the second group as well. The columns are required, so no levels come before
        // the width byte.
        Page data = v1Page(static_cast<int>(g.idx.size()), std::string(1, '\3') + HybridBitPacked(g.idx, 3), 8);
        rg.chunks.push_back(Chunk{types[c], 0, {"c" + std::to_string(c)}, rg.numRows, {dict, data}});
      }
      f.rowGroups.push_back(rg);
    }
    return BuildFile(f);
  };

  auto file = openBytes(build(0));
  ASSERT_TRUE(file) << file.error().Text();
  RowReader reader = file->NewRowReader();
  std::vector<Row> slots(128);
  ReadResult r = reader.Read(slots);
  ASSERT_EQ(r.rows, 10u) << r.error.Text();
  // Worked out by hand: indices 3, 0, 2, 1, 3 into {0, 1, 2, 3}, then 1, 0, 1, 1, 0 into {5, 6}. A
  // reader that held on to the first dictionary would give 1, 0, 1, 1, 0 for the second half.
  const std::vector<std::int64_t> want = {3, 0, 2, 1, 3, 6, 5, 6, 6, 5};
  for (std::size_t i = 0; i < r.rows; ++i) {
    const std::vector<Value>& v = slots[i].values;
    ASSERT_EQ(v.size(), types.size());
    const std::int64_t x = want[i];
    EXPECT_EQ(v[0].int32, x) << i;
    EXPECT_EQ(v[1].int64, x * 1000) << i;
    EXPECT_EQ(v[2].float32, static_cast<float>(x) + 0.5f) << i;
    EXPECT_EQ(v[3].float64, static_cast<double>(x) + 0.25) << i;
    std::uint64_t lo;
    std::uint32_t hi;
    std::memcpy(&lo, v[4].int96, 8);
    std::memcpy(&hi, v[4].int96 + 8, 4);
    EXPECT_EQ(lo, static_cast<std::uint64_t>(x)) << i;
    EXPECT_EQ(hi, static_cast<std::uint32_t>(x + 1)) << i;
    EXPECT_EQ(v[5].Bytes(), (std::string{static_cast<char>('a' + x), static_cast<char>('A' + x), '!'})) << i;
    EXPECT_EQ(v[6].Bytes(), std::string(static_cast<std::size_t>(x + 1), static_cast<char>('p' + x))) << i;
  }
  // Index 3 was in the first group's dictionary, not in the second's.
  EXPECT_NE(readError(build(3)).find("dictionary index 3 beyond the dictionary's 2 values"), std::string::npos)
      << readError(build(3));
}

// Pages larger than the read-ahead one after another, then small ones: each
// is read whole whichever way its bytes came in.
TEST(ParquetRows, LargePagesThenSmallOnes) {
  FileSpec f;
  f.schema = {root(1), leaf("n", T_INT64, REQ)};
  RowGroupSpec g;
  Chunk c{T_INT64, 0, {"n"}, 0, {}};
  std::int64_t next = 0;
  // At 8 bytes a value, 9000 to 20000 values make pages of 72 to 160 kB, and the small ones take
  // 24 to 56 bytes. The change of size in both directions is the point of the order.
  for (int count : {10000, 12000, 9000, 5, 3, 20000, 7}) {
    std::vector<std::int64_t> v;
    // The counter runs on across the pages, so row i holds 3 * i whatever page it lies in. A page
    // that is lost or read twice shifts all the values after it.
    for (int i = 0; i < count; ++i) v.push_back(next++ * 3);
    c.pages.push_back(v1Page(count, PlainInt64(v)));
  }
  c.numValues = g.numRows = next;
  g.chunks.push_back(c);
  f.rowGroups.push_back(g);
  auto file = openBytes(BuildFile(f));
  ASSERT_TRUE(file) << file.error().Text();
  AllRows all = readAll(*file);
  ASSERT_TRUE(all.error.IsNil()) << all.error.Text();
  ASSERT_EQ(all.rows.size(), static_cast<std::size_t>(next));
  // A sample, since the row count has been checked already; the last row, which lies in the final
  // 7-value page, is compared on its own below.
  for (std::int64_t i = 0; i < next; i += 997) EXPECT_EQ(all.rows[static_cast<std::size_t>(i)], json::array({"i:" + std::to_string(i * 3)})) << i;
  EXPECT_EQ(all.rows.back(), json::array({"i:" + std::to_string((next - 1) * 3)}));
}

// Uncompressed pages larger than the read-ahead are read straight into the
// store their values point into: a dictionary, and V2 pages stored
// uncompressed in a snappy chunk, between small pages that come through the
// read-ahead. Each gives the same values, and a page whose declared size is
// wrong the same error, whichever way it came.
TEST(ParquetRows, UncompressedPagesOfEveryKindReadWhereTheyAreKept) {
  const std::vector<int> pageRows = {9000, 12, 20000, 7};
  int rows = 0;
  for (int n : pageRows) rows += n;
  auto text = [](int i) { return "entry-" + std::to_string(i) + std::string(static_cast<std::size_t>(i % 40), 'x'); };
  // Rows 3, 10, 17 and so on are null in both columns, so the two can share one set of levels.
  auto present = [](int i) { return i % 7 != 3; };
  const int dictSize = 3000;  // about 130 KB of dictionary
  // liePage: the page of column n whose declared size is one byte too large.
  auto build = [&](int liePage) {
    FileSpec f;
    f.schema = {root(2), leaf("s", T_BYTE_ARRAY, OPT, UTF8), leaf("n", T_INT64, OPT)};
    RowGroupSpec g;
    g.numRows = rows;
    Chunk sc{T_BYTE_ARRAY, 0, {"s"}, rows, {}};
    Chunk nc{T_INT64, 1, {"n"}, rows, {}};
    std::vector<std::string> dict;
    for (int i = 0; i < dictSize; ++i) dict.push_back(text(i));
    Page d;
    d.type = 2;
    d.numValues = dictSize;
    d.rawSize = d.payload = PlainStrings(dict);
    sc.pages.push_back(d);
    int start = 0;
    for (int p = 0; p < static_cast<int>(pageRows.size()); ++p) {
      const int n = pageRows[static_cast<std::size_t>(p)];
      std::vector<std::uint32_t> def, idx;
      std::vector<std::int64_t> nv;
      for (int i = start; i < start + n; ++i) {
        def.push_back(present(i) ? 1 : 0);
        if (!present(i)) continue;
        // The factor 13 scatters the indices over the dictionary instead of following the row
        // order. Row 4 takes entry 52, which reads "entry-52" and twelve x's.
        idx.push_back(static_cast<std::uint32_t>((i * 13) % dictSize));
        nv.push_back(static_cast<std::int64_t>(i) * 1000003);
      }
      Bytes levels = HybridBitPacked(def, 1);
      Page ps;
      ps.type = 3;
      ps.numValues = ps.numRows = n;
      ps.encoding = 8;
      ps.defLength = static_cast<int>(levels.size());
      // The width byte is 12, because 3000 entries need more than 11 bits (2048) and fit into 12
      // (4096). It belongs to the values, so defLength does not count it.
      ps.rawSize = ps.payload = levels + std::string(1, '\x0c') + HybridBitPacked(idx, 12);
      sc.pages.push_back(ps);
      // Starts from the page of column s to take over its type, counts and level length, which
      // hold for both columns. The encoding and the bytes are replaced below.
      Page pn = ps;
      pn.encoding = 0;
      Bytes values = PlainInt64(nv);
      pn.rawSize = levels + values;
      if (p == 3) {
        // V2 pages say one by one whether they are compressed.
        std::string comp;
        snappy::Compress(values.data(), values.size(), &comp);
        pn.payload = levels + comp;
      } else {
        pn.isCompressed = false;
        pn.payload = pn.rawSize;
      }
      // Set after rawSize is final, and it overrides nothing but the size in the header.
      if (p == liePage) pn.uncompressedSize = static_cast<std::int64_t>(pn.rawSize.size()) + 1;
      nc.pages.push_back(pn);
      start += n;
    }
    g.chunks = {sc, nc};
    f.rowGroups.push_back(g);
    return BuildFile(f);
  };
  auto file = openBytes(build(-1));
  ASSERT_TRUE(file) << file.error().Text();
  AllRows all = readAll(*file);
  ASSERT_TRUE(all.error.IsNil()) << all.error.Text();
  ASSERT_EQ(all.rows.size(), static_cast<std::size_t>(rows));
  for (int i = 0; i < rows; ++i) {
    json want = present(i) ? json::array({"s:" + text((i * 13) % dictSize),
                                          "i:" + std::to_string(static_cast<std::int64_t>(i) * 1000003)})
                           : json::array({nullptr, nullptr});
    ASSERT_EQ(all.rows[static_cast<std::size_t>(i)], want) << i;
  }
  // The first page is larger than the read-ahead, the second is not.
  int start = 0;
  for (int p = 0; p < 2; ++p) {
    // The error speaks of the values alone, without the levels, so the expected sizes are counted
    // here from the present rows at 8 bytes each. The first page has 7714 of them, giving 61712
    // against 61713, the second 11, giving 88 against 89.
    std::size_t bytes = 0;
    for (int i = start; i < start + pageRows[static_cast<std::size_t>(p)]; ++i) bytes += present(i) ? 8 : 0;
    start += pageRows[static_cast<std::size_t>(p)];
    std::string err = readError(build(p));
    EXPECT_NE(err.find(qm::Sprintf("column \"n\": UNCOMPRESSED page data decompresses to %d bytes, not the %d its header declares",
                               bytes, bytes + 1)),
              std::string::npos)
        << p << ": " << err;
  }
}

TEST(ParquetRows, PageHeadersLongerThanTheReadAhead) {
  // Fields the reader does not know (statistics of long values, say) can
  // make a header longer than what is read ahead of it.
  FileSpec f = smallSpec();
  // Copied before the first page gets its 3 MiB of extra header bytes, so that the second page can
  // have a short header of its own. This shows that the reader finds its place again after the
  // long one.
  Page second = f.rowGroups[0].chunks[0].pages[0];
  f.rowGroups[0].chunks[0].pages[0].headerExtra = std::string(3 << 20, 'h');
  second.headerExtra = std::string(100, 'h');
  f.rowGroups[0].chunks[0].pages.push_back(second);
  // Both counts double with the second page: the group would otherwise hold more values than rows,
  // which is an error of its own.
  f.rowGroups[0].numRows = 20;
  f.rowGroups[0].chunks[0].numValues = 20;
  auto file = openBytes(BuildFile(f));
  ASSERT_TRUE(file) << file.error().Text();
  AllRows all = readAll(*file);
  ASSERT_TRUE(all.error.IsNil()) << all.error.Text();
  ASSERT_EQ(all.rows.size(), 20u);
  // The second page repeats the first, so its last two rows are again a null and a 10.
  EXPECT_EQ(all.rows[19], json::array({"i:10"}));
  EXPECT_EQ(all.rows[18], json::array({nullptr}));
}

TEST(ParquetRows, NullsCarryTheirDefinitionLevels) {
  REQUIRE_FIXTURES();
  // li: NULL list (def 0), [] (def 1), [NULL] (def 2), elements (def 3).
  auto file = openPath(fixtures().File("duckdb_uncompressed_v1.parquet"));
  ASSERT_TRUE(file);
  const LeafColumn* elem = file->GetSchema().Lookup({"li", "list", "element"});
  ASSERT_NE(elem, nullptr);
  RowReader reader = file->NewRowReader();
  std::vector<Row> slots(4);
  ASSERT_EQ(reader.Read(slots).rows, 4u);
  // Puts level and nullness into one number: a value gives its level, a null gives minus its level
  // minus one. Without that extra one, a null at level 0 could not be told from a value at level
  // 0.
  auto levels = [&](const Row& row) {
    std::vector<int> out;
    for (const Value& v : row.values) {
      if (v.column == elem->index) out.push_back(v.IsNull() ? -v.definitionLevel - 1 : v.definitionLevel);
    }
    return out;
  };
  EXPECT_EQ(levels(slots[0]), (std::vector<int>{-1}));            // NULL
  EXPECT_EQ(levels(slots[1]), (std::vector<int>{-2}));            // []
  EXPECT_EQ(levels(slots[2]), (std::vector<int>{-3}));            // [NULL]
  EXPECT_EQ(levels(slots[3]), (std::vector<int>{3, -3, 3, 3}));  // [3, NULL, -3, 6]
}

// ---------------------------------------------------------------------------
// Refused files: clear errors, never a crash or an unbounded allocation

std::string gzip(const std::string& raw) {
  z_stream zs{};
  // Adding 16 to the window bits makes zlib write a gzip header and trailer in place of its own
  // wrapper.
  deflateInit2(&zs, 9, Z_DEFLATED, 16 + MAX_WBITS, 9, Z_DEFAULT_STRATEGY);
  // The bound has to be asked for after deflateInit2, as it depends on the settings. A buffer of
  // that size lets the single deflate call with Z_FINISH complete the stream.
  std::string out(deflateBound(&zs, raw.size()), '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(raw.data()));
  zs.avail_in = static_cast<uInt>(raw.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  deflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

std::string zstd(const std::string& raw) {
  std::string out(ZSTD_compressBound(raw.size()), '\0');
  out.resize(ZSTD_compress(out.data(), out.size(), raw.data(), raw.size(), 3));
  return out;
}

// A zstd frame that asks for a window of 2^27 bytes, whatever it holds.
std::string zstdWideWindow(const std::string& raw) {
  ZSTD_CCtx* c = ZSTD_createCCtx();
  ZSTD_CCtx_setParameter(c, ZSTD_c_windowLog, 27);
  // With its content size recorded, a frame of small data can do without the wide window. Leaving
  // the size out makes the header state the window, 128 MiB, even for 4000 bytes.
  ZSTD_CCtx_setParameter(c, ZSTD_c_contentSizeFlag, 0);
  std::string out(ZSTD_compressBound(raw.size()) + 64, '\0');
  ZSTD_outBuffer o{out.data(), out.size(), 0};
  // Fed in two steps, so that the size is not known when the frame starts.
  ZSTD_inBuffer i{raw.data(), raw.size() / 2, 0};
  // Continues the frame without ending it, and the second half closes it. A single call with
  // ZSTD_e_end would show the library the whole size at once, and it could choose a smaller
  // window.
  ZSTD_compressStream2(c, &o, &i, ZSTD_e_continue);
  ZSTD_inBuffer rest{raw.data() + raw.size() / 2, raw.size() - raw.size() / 2, 0};
  ZSTD_compressStream2(c, &o, &rest, ZSTD_e_end);
  ZSTD_freeCCtx(c);
  out.resize(o.pos);
  return out;
}

// The small file with one page whose payload (and codec) a case replaces.
Bytes withPage(int codec, const Bytes& raw, const Bytes& stored, std::int64_t declared = -1) {
  // raw is what the page should hold, stored is what is put into the file, and declared replaces
  // the uncompressed size in the header, with -1 leaving it as it is. The three need not agree,
  // which is what the cases use. The column is made required so that raw is bare INT32 values: 40
  // bytes make 10 rows.
  FileSpec f = smallSpec();
  f.schema[1].repetition = REQ;
  Page p = v1Page(static_cast<int>(raw.size() / 4), {});
  p.rawSize = raw;
  p.payload = stored;
  p.uncompressedSize = declared;
  f.rowGroups[0].numRows = static_cast<std::int64_t>(raw.size() / 4);
  f.rowGroups[0].chunks[0] = Chunk{T_INT32, codec, {"x"}, f.rowGroups[0].numRows, {p}};
  return BuildFile(f);
}

// One malformed file and the error it has to give. The file is made by a function, so a case costs
// nothing until its test runs, and the options let a case lower a limit of the reader.
struct BadCase {
  const char* name;
  std::function<Bytes()> make;
  const char* error;  // a part of the error text
  ReaderOptions options = {};
};

void PrintTo(const BadCase& c, std::ostream* os) { *os << c.name; }

class BadFiles : public ::testing::TestWithParam<BadCase> {};

TEST_P(BadFiles, GiveAClearError) {
  const BadCase& c = GetParam();
  std::string err = readError(c.make(), c.options);
  // A file that was read without complaint gives an empty text, which contains none of the
  // expected parts, so it fails here too.
  EXPECT_NE(err.find(c.error), std::string::npos) << "error: " << err;
  // rfind with position 0 can match at the very start alone, so this requires the "parquet: "
  // prefix and not just its presence somewhere in the text.
  EXPECT_EQ(err.rfind("parquet: ", 0), 0u) << err;
}

Bytes small() { return BuildFile(smallSpec()); }

// The smallest file with a footer: magic, metadata, length, magic, and no pages at all. It lets a
// case supply metadata bytes that BuildFile would not write.
Bytes withFooter(const Bytes& meta) {
  Bytes out = "PAR1" + meta;
  AppendLE32(out, static_cast<std::uint32_t>(meta.size()));
  return out + "PAR1";
}

// 1 MiB, an eighth of the zeros that the case using it puts into its page.
ReaderOptions tinyPages() {
  ReaderOptions o;
  o.maxPageSize = 1 << 20;
  return o;
}
ReaderOptions fewRowValues() {
  ReaderOptions o;
  o.maxRowValues = 1000;
  return o;
}

// Compresses to very little, which makes it fit for pages that expand far beyond their size. Where
// such a page declares 4000 bytes, the expected error speaks of 4001: decompression has to stop
// one byte past the declared size instead of running through all 8 MiB.
const std::string ZEROS(8 << 20, '\0');  // 2 Mi INT32 zeros: 8 MiB

// Most cases spoil one thing in the small file and leave the rest in order. TruncatedFooter cuts
// 12 bytes off the metadata but keeps the last 8 bytes, so the stored length reaches back too far
// and parsing starts at the wrong place. FooterLengthBeyondFile changes the highest byte of the
// little-endian length, which makes it more than two billion.
INSTANTIATE_TEST_SUITE_P(
    Parquet, BadFiles,
    ::testing::Values(
        BadCase{"TooShort", [] { return Bytes("PAR1PAR1"); }, "too short"},
        BadCase{"NoMagic", [] { Bytes b = small(); b[b.size() - 1] = 'X'; return b; }, "not a Parquet file"},
        BadCase{"NoLeadingMagic", [] { Bytes b = small(); b[0] = 'X'; return b; }, "no PAR1 at its start"},
        BadCase{"TruncatedFooter", [] { Bytes b = small(); return b.substr(0, b.size() - 20) + b.substr(b.size() - 8); },
                "malformed file metadata"},
        BadCase{"TruncatedFile", [] { return small().substr(0, 30); }, "not a Parquet file"},
        BadCase{"FooterLengthBeyondFile",
                [] { Bytes b = small(); b[b.size() - 5] = '\x7f'; return b; }, "exceeds the file"},
        BadCase{"GarbageThrift", [] { return withFooter(Bytes(40, '\xff')); }, "malformed file metadata"},
        BadCase{"ThriftNestedTooDeep",
                [] {
                  // Field 20 is not part of the file metadata, so the parser has to skip it, and
                  // the depth limit must hold while skipping too. The structs are all closed
                  // again, which leaves the depth as the one thing to refuse.
                  ThriftWriter w;
                  for (int i = 0; i < 200; ++i) w.BeginStruct(20);
                  for (int i = 0; i < 200; ++i) w.EndStruct();
                  w.Stop();
                  return withFooter(w.Out());
                },
                "nested too deeply"},
        BadCase{"ListLongerThanTheFooter",
                [] {
                  // Announces 2^30 structs and supplies none. The count must not be believed, or
                  // memory would be reserved for a billion elements on the word of a few bytes.
                  ThriftWriter w;
                  w.BeginList(2, ThriftWriter::TSTRUCT, 1u << 30);
                  return withFooter(w.Out());
                },
                "malformed file metadata"},
        BadCase{"SchemaNestedTooDeep",
                [] {
                  FileSpec f = smallSpec();
                  f.schema.clear();
                  f.schema.push_back(root(1));
                  // A chain of 100 groups with one child each and the leaf at the bottom. The
                  // element counts are right, so just the depth is at fault.
                  for (int i = 0; i < 100; ++i) {
                    SchemaElem g;
                    g.name = "g" + std::to_string(i);
                    g.repetition = OPT;
                    g.numChildren = 1;
                    f.schema.push_back(g);
                  }
                  f.schema.push_back(leaf("x", T_INT32, OPT));
                  return BuildFile(f);
                },
                "nests deeper than"},
        BadCase{"SchemaChildrenBeyondElements",
                [] { FileSpec f = smallSpec(); f.schema[0].numChildren = 5; return BuildFile(f); }, "declares 5 children"},
        BadCase{"SchemaEndsInsideAGroup",
                [] {
                  // The root's second field never comes: its first took the elements.
                  FileSpec f = smallSpec();
                  // The group takes both leaves as its children, so nothing is left for the root's
                  // second field. The root's count of 2 is smaller than the number of elements, so
                  // it takes the walk itself to notice.
                  SchemaElem g;
                  g.name = "g";
                  g.repetition = OPT;
                  g.numChildren = 2;
                  f.schema = {root(2), g, leaf("a", T_INT32, OPT), leaf("b", T_INT32, OPT)};
                  return BuildFile(f);
                },
                "the schema ends inside a group"},
        BadCase{"FixedLengthOfZero",
                [] {
                  FileSpec f = smallSpec();
                  f.schema[1].type = 7;
                  // The chunk's type has to follow the schema's; otherwise the file could be
                  // refused for the difference between them, which is another case.
                  f.rowGroups[0].chunks[0].type = 7;
                  return BuildFile(f);
                },
                "declares a length of 0"},
        BadCase{"ColumnTypeDiffersFromSchema",
                [] { FileSpec f = smallSpec(); f.rowGroups[0].chunks[0].type = T_INT64; return BuildFile(f); },
                "in the column metadata"},
        BadCase{"FooterRowCountLies", [] { FileSpec f = smallSpec(); f.numRows = 11; return BuildFile(f); },
                "declares 11 rows, its row groups 10"},
        BadCase{"ChunkOutsideTheFile",
                [] { FileSpec f = smallSpec(); f.rowGroups[0].chunks[0].dataPageOffset = 1 << 20; return BuildFile(f); },
                "lies outside the file's data"},
        BadCase{"ChunkSizeLies",
                [] { FileSpec f = smallSpec(); f.rowGroups[0].chunks[0].totalCompressedSize = 1 << 20; return BuildFile(f); },
                "lies outside the file's data"},
        BadCase{"PageOverrunsItsChunk",
                [] {
                  FileSpec f = smallSpec();
                  f.rowGroups[0].chunks[0].pages[0].compressedSize = 1000;
                  return BuildFile(f);
                },
                "overruns its column chunk"},
        BadCase{"PageHeaderCutByTheChunk",
                [] {
                  FileSpec f = smallSpec();
                  // Shorter than the page header, whose remaining bytes do exist in the file. The
                  // reader must stop at the chunk's end and not read on into what follows.
                  f.rowGroups[0].chunks[0].totalCompressedSize = 6;
                  return BuildFile(f);
                },
                "runs past the end of its column chunk"},
        BadCase{"RowGroupLongerThanItsColumn",
                [] { FileSpec f = smallSpec(); f.rowGroups[0].numRows = 12; f.numRows = 12; return BuildFile(f); },
                "ends before the group's 12 rows"},
        BadCase{"ColumnLongerThanItsRowGroup",
                [] { FileSpec f = smallSpec(); f.rowGroups[0].numRows = 8; f.numRows = 8; return BuildFile(f); },
                "holds more values than the group's 8 rows"},
        BadCase{"FewerValuesThanLevels",
                [] {
                  FileSpec f = smallSpec();
                  Page& p = f.rowGroups[0].chunks[0].pages[0];
                  // Takes away one INT32, so the levels promise 7 values and 6 are there. Both
                  // byte strings are shortened, which keeps the declared size right and leaves the
                  // missing value as the only fault.
                  p.payload = p.rawSize = p.payload.substr(0, p.payload.size() - 4);
                  return BuildFile(f);
                },
                "fewer values than its levels say"},
        BadCase{"LevelAboveItsMaximum",
                [] {
                  // x inside an optional group: levels of two bits, maximum 2.
                  FileSpec f = smallSpec();
                  SchemaElem g;
                  g.name = "g";
                  g.repetition = OPT;
                  g.numChildren = 1;
                  f.schema = {root(1), g, leaf("x", T_INT32, OPT)};
                  Chunk& c = f.rowGroups[0].chunks[0];
                  c.path = {"g", "x"};
                  c.pages[0].payload = c.pages[0].rawSize =
                      WithLength(HybridBitPacked({2, 2, 3, 2, 2, 2, 2, 2, 2, 2}, 2)) +
                      PlainInt32(std::vector<std::int32_t>(10, 1));
                  return BuildFile(f);
                },
                "definition level 3 above the column's maximum 2"},
        BadCase{"DictionaryIndexBeyondTheDictionary",
                [] {
                  FileSpec f = smallSpec();
                  f.schema[1].repetition = REQ;
                  Page dict;
                  dict.type = 2;
                  dict.numValues = 2;
                  dict.rawSize = dict.payload = PlainInt32({5, 6});
                  // Two bits can hold 0 to 3, while the dictionary has entries 0 and 1. The third
                  // index, 2, is the first one past its end.
                  Page data = v1Page(10, std::string(1, '\2') + HybridBitPacked({0, 1, 2, 0, 0, 0, 0, 0, 0, 0}, 2), 8);
                  f.rowGroups[0].chunks[0].pages = {dict, data};
                  return BuildFile(f);
                },
                "dictionary index 2 beyond the dictionary's 2 values"},
        BadCase{"DictionaryCountBeyondItsBytes",
                [] {
                  FileSpec f = smallSpec();
                  f.schema[1].repetition = REQ;
                  Page dict;
                  dict.type = 2;
                  // As INT32 this would be 4 GiB of values, declared over 8 bytes. The count has
                  // to be checked against the page's size before anything is allocated for it.
                  dict.numValues = 1 << 30;
                  dict.rawSize = dict.payload = PlainInt32({5, 6});
                  f.rowGroups[0].chunks[0].pages.insert(f.rowGroups[0].chunks[0].pages.begin(), dict);
                  return BuildFile(f);
                },
                "declares 1073741824 values in 8 bytes"},
        BadCase{"DictionaryPageWithoutDictionary",
                [] {
                  FileSpec f = smallSpec();
                  // Changes the encoding number alone. The chunk has this one page, so there is no
                  // dictionary that the indices could refer to.
                  f.rowGroups[0].chunks[0].pages[0].encoding = 8;
                  return BuildFile(f);
                },
                "without a dictionary page"},
        BadCase{"LzoCodec", [] { FileSpec f = smallSpec(); f.rowGroups[0].chunks[0].codec = 3; return BuildFile(f); },
                "the LZO codec is not supported"},
        BadCase{"EncryptedFooter", [] { Bytes b = small(); b.replace(b.size() - 4, 4, "PARE"); return b; },
                "encrypted files are not supported"},
        BadCase{"EncryptedColumnsPlainFooter",
                [] { FileSpec f = smallSpec(); f.encryptionAlgorithm = true; return BuildFile(f); },
                "encrypted files are not supported"},
        BadCase{"DeclaredPageSizeBeyondTheLimit", [] { return withPage(0, ZEROS.substr(0, 40), ZEROS.substr(0, 40), INT32_MAX); },
                "exceeds the limit"},
        BadCase{"SnappySizeBeyondItsRatio",
                [] {
                  std::string comp;
                  snappy::Compress(ZEROS.data(), 4000, &comp);
                  // The snappy data states its own length, 4000, and the page header claims
                  // 900000. The error is expected to give the size that the data really has.
                  return withPage(1, ZEROS.substr(0, 4000), comp, 900000);
                },
                "SNAPPY page data decompresses to 4000 bytes"},
        BadCase{"GzipBombOverTheLimit", [] { return withPage(2, ZEROS, gzip(ZEROS)); }, "exceeds the limit",
                tinyPages()},
        BadCase{"GzipBombDeclaredSmall", [] { return withPage(2, ZEROS, gzip(ZEROS), 4000); },
                "GZIP page data decompresses to 4001 bytes, not the 4000"},
        BadCase{"ZstdBombDeclaredSmall", [] { return withPage(6, ZEROS, zstd(ZEROS), 4000); },
                "ZSTD page data decompresses to 4001 bytes, not the 4000"},
        BadCase{"ZstdDeclaredLargerThanItMakes", [] { return withPage(6, ZEROS.substr(0, 4000), zstd(ZEROS.substr(0, 4000)), 800000); },
                "decompresses to 4000 bytes, not the 800000"},
        BadCase{"ZstdWindowBeyondThePage",
                [] { return withPage(6, ZEROS.substr(0, 4000), zstdWideWindow(ZEROS.substr(0, 4000))); },
                "too much memory"},
        BadCase{"CorruptZstd", [] { return withPage(6, ZEROS.substr(0, 4000), "\x28\xb5\x2f\xfd garbage"); },
                "ZSTD page data is corrupt"},
        BadCase{"CorruptGzip", [] { return withPage(2, ZEROS.substr(0, 4000), "\x1f\x8b garbage garbage"); },
                "GZIP page data is corrupt"},
        BadCase{"Lz4SizeBeyondItsRatio",
                [] { return withPage(7, ZEROS.substr(0, 4000), Lz4Block(ZEROS.substr(0, 4000)), 100000000); },
                "LZ4_RAW page of"},
        BadCase{"ListBombInOneRow",
                [] {
                  // One row whose list holds 2^30 nulls, in a few bytes.
                  FileSpec f;
                  f.schema = {root(1), leaf("r", T_INT32, REP)};
                  RowGroupSpec g;
                  g.numRows = 1;
                  // Run-length coding makes this cheap: one repetition level 0 opens the row, a
                  // single run of 2^30 - 1 ones continues it, and another run sets all definition
                  // levels to 0. The page is tiny, so a limit on page size does not help; the
                  // limit of 1000 values in a row has to end the read.
                  Bytes body = WithLength(HybridRun(1, 0, 1) + HybridRun((1u << 30) - 1, 1, 1)) +
                               WithLength(HybridRun(1u << 30, 0, 1));
                  g.chunks.push_back(Chunk{T_INT32, 0, {"r"}, 1 << 30, {v1Page(1 << 30, body)}});
                  f.rowGroups.push_back(g);
                  return BuildFile(f);
                },
                "a row holds more than 1000 values", fewRowValues()}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
