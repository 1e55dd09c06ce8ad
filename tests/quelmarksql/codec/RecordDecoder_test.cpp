/*
 * Checks how a response record is split into column values, first from hand-written bytes and then
 * from records that the server's codec encodes. An ordinary record opens with null indicator bits,
 * highest bit first, and the fields follow in column order with nothing to mark where one begins.
 * decodeRecord must therefore take the right number of bytes for a field, null or not, or what
 * follows is misread. In the cross-check the metadata parsers fill the column lists and
 * decodeRecord works from those lists, so a wrong type or byte count spoils the values as well.
 */
#include "quelmarksql/codec/RecordDecoder.h"

#include <gtest/gtest.h>

#include "quelmarksql/CodecCheck.h"
#include "quelmarksql/wire/ParcelFlavors.h"

namespace quelmarksql {
namespace {

// The raw code is the cooked one plus one, the nullable form. byteCount matters for fixed-width
// types, which have no length in the record; length-prefixed ones may leave it 0.
ColumnMetadata col(std::uint16_t cooked, std::uint64_t byteCount = 0, std::uint8_t scale = 0) {
  ColumnMetadata md;
  md.M_uRawDataType = static_cast<std::uint16_t>(cooked + 1);
  md.M_uCookedDataType = cooked;
  md.M_uByteCount = byteCount;
  md.M_uScale = scale;
  return md;
}

Bytes valueBytes(const QuelmarkValue& v) { return Bytes(v.ValueBytes().begin(), v.ValueBytes().end()); }

// Reads the number after the 7 characters of the opening mark; stoi stops at the first character
// that is not a digit, and -1 means the text has no such mark.
int codeOf(const qm::Error& e) {
  const auto p = e.Text().find("[Error ");
  return p == std::string::npos ? -1 : std::stoi(e.Text().substr(p + 7));
}

TEST(RecordDecoder, PresentFieldOfEveryForm) {
  struct Case {
    ColumnMetadata md;
    Bytes field;   // as it stands in the record
    Bytes value;   // the value bytes expected
    std::uint8_t scale;
  };
  const Bytes abc = {'a', 'b', 'c'};
  // Codes 400, 416, 852 and 880 carry an 8-byte length, 604 a single length byte, and VARCHAR and
  // its like two bytes. The fixed-width codes have no length and take their width from the byte
  // count given to col.
  const Case cases[] = {
      {col(400), {0, 0, 0, 0, 0, 0, 0, 3, 'a', 'b', 'c'}, abc, 0},
      {col(416), {0, 0, 0, 0, 0, 0, 0, 3, 'a', 'b', 'c'}, abc, 0},
      {col(852), {0, 0, 0, 0, 0, 0, 0, 0}, {}, 0},
      {col(880), {0, 0, 0, 0, 0, 0, 0, 1, '{'}, {'{'}, 0},
      {col(408), {0, 2, 9, 9}, {9, 9}, 0},
      {col(424), {0, 1, 7}, {7}, 0},
      {col(688), {0, 3, 'a', 'b', 'c'}, abc, 0},
      {col(696), {0, 0}, {}, 0},
      {col(844, 26, 6), {0, 2, 1, 2}, {1, 2}, 6},
      {col(848, 32, 3), {0, 1, 5}, {5}, 3},
      {col(860), {0, 1, 1}, {1}, 0},
      {col(884), {0, 1, 2}, {2}, 0},
      {col(448, 10), {0, 3, 'a', 'b', 'c'}, abc, 0},
      {col(456, 10), {0, 3, 'a', 'b', 'c'}, abc, 0},
      {col(452, 3, 4), abc, abc, 0},
      {col(748, 3), abc, abc, 0},
      {col(764, 3, 6), abc, abc, 0},
      {col(824, 3, 2), abc, abc, 0},
      {col(480, 8), {0x3F, 0xF8, 0, 0, 0, 0, 0, 0}, {0x3F, 0xF8, 0, 0, 0, 0, 0, 0}, 0},
      {col(496, 4), {0, 0, 0, 42}, {0, 0, 0, 42}, 0},
      {col(500, 2), {0xFF, 0xFE}, {0xFF, 0xFE}, 0},
      {col(600, 8), {0, 0, 0, 0, 0, 0, 0, 1}, {0, 0, 0, 0, 0, 0, 0, 1}, 0},
      {col(692, 2), {1, 0}, {1, 0}, 0},
      {col(752, 4), {0, 0x12, 0x4F, 0xE6}, {0, 0x12, 0x4F, 0xE6}, 0},
      {col(756, 1), {0x80}, {0x80}, 0},
      {col(832, 8), Bytes(8, 1), Bytes(8, 1), 0},
      {col(836, 12, 4), Bytes(12, 2), Bytes(12, 2), 4},
      {col(840, 16, 5), Bytes(16, 3), Bytes(16, 3), 5},
      {col(484, 8, 2), {0, 0, 0, 0, 0, 0, 0x30, 0x39}, {0, 0, 0, 0, 0, 0, 0x30, 0x39}, 2},
      {col(604), {3, 0, 1, 0x7D}, {0, 1, 0x7D}, 0},
  };
  for (const Case& c : cases) {
    // The field between two INTEGER columns, so its length is checked by what follows.
    const ColumnMetadata cols[] = {col(496, 4), c.md, col(496, 4)};
    // One zero indicator byte covers all three columns; the INTEGER 1 comes next.
    Bytes record = {0x00, 0, 0, 0, 1};
    record.insert(record.end(), c.field.begin(), c.field.end());
    record.insert(record.end(), {0, 0, 0, 2});
    std::vector<QuelmarkValue> values;
    const qm::Error err = decodeRecord({}, record, cols, values);
    ASSERT_TRUE(err.IsNil()) << c.md.M_uCookedDataType << ": " << err.Text();
    ASSERT_EQ(values.size(), 3u);
    const QuelmarkValue& v = values[1];
    EXPECT_TRUE(v.m_bPresent) << c.md.M_uCookedDataType;
    EXPECT_EQ(v.m_uCookedDataType, c.md.M_uCookedDataType);
    EXPECT_EQ(valueBytes(v), c.value) << c.md.M_uCookedDataType;
    // In this table a present value takes over the column's scale for 484, 836, 840, 844 and 848.
    // The interval 824 keeps 0 here, although its null form, tested below, carries the scale.
    EXPECT_EQ(v.m_uScale, c.scale) << c.md.M_uCookedDataType;
    // A present value has its length in its bytes, so the byte count stays 0; it is filled for
    // fixed-width nulls.
    EXPECT_EQ(v.m_uByteCount, 0u);
    EXPECT_EQ(valueBytes(values[2]), (Bytes{0, 0, 0, 2})) << c.md.M_uCookedDataType;
  }
}

TEST(RecordDecoder, NullColumnsStillTakeTheirFields) {
  // Three columns, indicator 0x40: column 1 null.
  const ColumnMetadata three[] = {col(496, 4), col(448, 20), col(500, 2)};
  std::vector<QuelmarkValue> v;
  // 0x40 is 0100 0000, so the second column is null, yet its field 0 2 x y stands in the record
  // and has to be passed over before the SMALLINT 9 can be found.
  ASSERT_TRUE(decodeRecord({}, Bytes{0x40, 0, 0, 0, 7, 0, 2, 'x', 'y', 0, 9}, three, v).IsNil());
  ASSERT_EQ(v.size(), 3u);
  EXPECT_TRUE(v[0].m_bPresent);
  EXPECT_FALSE(v[1].m_bPresent);
  EXPECT_EQ(v[1].m_uCookedDataType, 448);
  EXPECT_EQ(v[1].m_uByteCount, 0u);  // length-prefixed: no byte count
  EXPECT_TRUE(v[1].ValueBytes().empty());
  EXPECT_EQ(valueBytes(v[2]), (Bytes{0, 9}));

  // A null BLOB passes over its 8 length bytes only.
  const ColumnMetadata blob[] = {col(400), col(496, 4)};
  v.clear();
  // The length reads 5 but no five bytes follow, unlike the null VARCHAR above, whose two value
  // bytes are there. Skipping by this length would run past the INTEGER 3.
  ASSERT_TRUE(decodeRecord({}, Bytes{0x80, 0, 0, 0, 0, 0, 0, 0, 5, 0, 0, 0, 3}, blob, v).IsNil());
  EXPECT_FALSE(v[0].m_bPresent);
  EXPECT_EQ(valueBytes(v[1]), (Bytes{0, 0, 0, 3}));

  // Nine columns: the ninth's bit is 0x80 of the second indicator byte.
  std::vector<ColumnMetadata> nine(9, col(756, 1));
  nine[8] = col(484, 4, 3);
  v.clear();
  // Two indicator bytes, eight one-byte integers, then the four bytes that the null DECIMAL still
  // takes.
  Bytes rec = {0x00, 0x80, 1, 2, 3, 4, 5, 6, 7, 8, 0, 0, 0, 0};
  ASSERT_TRUE(decodeRecord({}, rec, nine, v).IsNil());
  ASSERT_EQ(v.size(), 9u);
  for (int i = 0; i < 8; ++i) EXPECT_TRUE(v[i].m_bPresent) << i;
  EXPECT_FALSE(v[8].m_bPresent);
  EXPECT_EQ(v[8].m_uByteCount, 4u);  // fixed width: the column's byte count
  EXPECT_EQ(v[8].m_uScale, 3);

  // Scale of nulls: DECIMAL, the seconds intervals and the PERIODs with time; not TIMESTAMP.
  const std::pair<std::uint16_t, std::uint8_t> scaled[] = {{484, 2}, {800, 2}, {812, 2}, {820, 2}, {824, 2},
                                                           {836, 2}, {840, 2}, {844, 2}, {848, 2}, {764, 0},
                                                           {760, 0}, {452, 0}};
  for (auto [c, want] : scaled) {
    const ColumnMetadata one[] = {col(c, 2, 2)};
    v.clear();
    const Bytes r = {0x80, 0, 0};  // a zero length, or two bytes of width
    ASSERT_TRUE(decodeRecord({}, r, one, v).IsNil()) << c;
    EXPECT_EQ(v[0].m_uScale, want) << c;
  }
}

TEST(RecordDecoder, UnsupportedTypeIsError322WithColumnNumber) {
  // The null pass matters: without a known field form the decoder cannot tell how many bytes to
  // skip, so an unsupported type fails even when its value is null.
  for (bool bNull : {false, true}) {
    const ColumnMetadata cols[] = {col(496, 4), col(464, 10)};
    std::vector<QuelmarkValue> v;
    const Bytes rec = {static_cast<std::uint8_t>(bNull ? 0x40 : 0), 0, 0, 0, 1, 0, 1, 'x'};
    const qm::Error err = decodeRecord({}, rec, cols, v);
    EXPECT_EQ(codeOf(err), 322);
    EXPECT_NE(err.Text().find("Column 2 unsupported data type 464"), std::string::npos) << err.Text();
    // The column before the unsupported one was already decoded and stays in v.
    EXPECT_EQ(v.size(), 1u);
  }
  // Codes without a supported form, 0 and 999 among them, must map to Unsupported, since a guessed
  // width would misplace the fields after them.
  for (std::uint16_t c : {404, 412, 420, 428, 440, 464, 468, 472, 504, 508, 512, 516, 856, 888, 0, 999}) {
    EXPECT_EQ(recordFieldForm(c), FieldForm::Unsupported) << c;
  }
}

TEST(RecordDecoder, ShortRecordsAreMalformed) {
  struct Case {
    const char* name;
    std::vector<ColumnMetadata> cols;
    Bytes rec;
  };
  // Each record stops before its columns are complete. Null fields are covered too, as their bytes
  // must be there to be skipped. Eight FF length bytes would wrap if added to the read position, 9
  // + (2^64 - 1) coming to 8, so a length has to be compared with the bytes left; the byte count
  // ~0 tests the same for fixed widths.
  const Case cases[] = {
      {"no indicators", {col(496, 4)}, {}},
      {"short fixed", {col(496, 4)}, {0, 0, 0, 1}},
      {"short length", {col(448, 10)}, {0, 0}},
      {"short value", {col(448, 10)}, {0, 0, 5, 'a'}},
      {"null short value", {col(448, 10)}, {0x80, 0, 5, 'a'}},
      {"long length", {col(400)}, {0, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 1}},
      {"null long length", {col(400)}, {0x80, 0, 0, 0}},
      {"number", {col(604)}, {0, 4, 1}},
      {"huge byte count", {col(452, ~0ull)}, {0, 'a'}},
      {"second indicator byte", std::vector<ColumnMetadata>(9, col(756, 1)), {0}},
  };
  for (const Case& c : cases) {
    std::vector<QuelmarkValue> v;
    const qm::Error err = decodeRecord({}, c.rec, c.cols, v);
    EXPECT_TRUE(isMalformedResponse(err)) << c.name << ": " << err.Text();
  }
}

TEST(RecordDecoder, ConsolePartitionHasNoIndicatorsAndNoColumnsHasOne) {
  const ColumnMetadata one[] = {col(448)};
  std::vector<QuelmarkValue> v;
  RecordDecodeSettings console;
  // Without this flag the leading 0 would be taken as the indicator byte and the next two bytes as
  // the length; with it the record starts at its first field.
  console.bConsolePartition = true;
  ASSERT_TRUE(decodeRecord(console, Bytes{0, 2, 'o', 'k'}, one, v).IsNil());
  ASSERT_EQ(v.size(), 1u);
  EXPECT_TRUE(v[0].m_bPresent);
  EXPECT_EQ(v[0].String(), "ok");
  v.clear();
  // A record without columns still has its indicator byte, and decoding it succeeds with no
  // values.
  EXPECT_TRUE(decodeRecord({}, Bytes{0}, {}, v).IsNil());
  EXPECT_TRUE(v.empty());
}

// The server's codec encodes metadata and records; the parsers here read them.
TEST(ResultCodecCrossCheck, ServerEncodedMetadataAndRecords) {
  // decl and json are given to the server; the other members are what must come back. scale is
  // that of the decoded value, not the declared one, so NUMBER(10,2) and TIME(2) expect 0. value
  // leaves out the length prefix.
  struct Col {
    const char* decl;
    const char* json;   // the value the server encodes
    std::uint16_t cooked;
    std::uint64_t byteCount;
    std::uint8_t scale;
    Bytes value;
  };
  auto text = [](std::string_view s) { return Bytes(s.begin(), s.end()); };
  // Some values worked out: DATE is (year - 1900) * 10000 + month * 100 + day, so 2020-01-02 is
  // 1200102 or 0x124FE6. 12.5 as NUMBER is a two-byte scale of 1 followed by 125 (0x7D). The
  // BIGINT is 2^40, which sets the third byte, and BYTE(2) pads its one byte with a zero.
  const Col cols[] = {
      {"INTEGER", "7", 496, 4, 0, {0, 0, 0, 7}},
      {"VARCHAR(20)", "\"h\\u00e9llo\"", 448, 20, 0, text("h\xc3\xa9llo")},
      {"DECIMAL(10,2)", "\"123.45\"", 484, 8, 2, {0, 0, 0, 0, 0, 0, 0x30, 0x39}},
      {"FLOAT", "1.5", 480, 8, 0, {0x3F, 0xF8, 0, 0, 0, 0, 0, 0}},
      {"SMALLINT", "-2", 500, 2, 0, {0xFF, 0xFE}},
      {"BYTEINT", "5", 756, 1, 0, {5}},
      {"BIGINT", "1099511627776", 600, 8, 0, {0, 0, 1, 0, 0, 0, 0, 0}},
      {"CHAR(3)", "\"ab\"", 452, 9, 0, text("ab       ")},  // padded to 3 bytes a character
      {"DATE", "\"2020-01-02\"", 752, 4, 0, {0, 0x12, 0x4F, 0xE6}},
      {"TIMESTAMP(0)", "\"2021-03-04 05:06:07\"", 764, 19, 0, text("2021-03-04 05:06:07")},
      {"TIME(2)", "\"01:02:03.45\"", 760, 11, 0, text("01:02:03.45")},
      {"VARBYTE(5)", "\"b:0102\"", 688, 5, 0, {1, 2}},
      {"BYTE(2)", "\"b:01\"", 692, 2, 0, {1, 0}},
      {"NUMBER(10,2)", "\"12.5\"", 604, 18, 0, {0, 1, 0x7D}},
      {"TIMESTAMP(6) WITH TIME ZONE", "\"2021-03-04 05:06:07.123456+01:00\"", 772, 32, 0,
       text("2021-03-04 05:06:07.123456+01:00")},
  };
  std::string columns = "[", row = "[", nulls = "[";
  for (std::size_t i = 0; i < std::size(cols); ++i) {
    const char* sep = i ? "," : "";
    columns += std::string(sep) + "[\"c" + std::to_string(i) + "\",\"" + cols[i].decl + "\"]";
    row += std::string(sep) + cols[i].json;
    nulls += std::string(sep) + "null";
  }
  columns += "]";
  const std::string rows = "[" + row + "]," + nulls + "]]";  // row and nulls open their own bracket

  for (const char* form : {"datainfo", "datainfox", "prepinfo", "prepinfox", "sip"}) {
    int status = -1;
    const auto lines = codeccheck::runCodecCheck({"encode-result", form, columns, rows}, &status);
    ASSERT_EQ(status, 0) << form << ": " << (lines.empty() ? "" : lines.back());
    Bytes response;
    // Each output line is one parcel in hex; joined, they form one response, which is then split
    // again by its parcel headers.
    for (const auto& l : lines) {
      const Bytes p = codeccheck::fromHex(l);
      response.insert(response.end(), p.begin(), p.end());
    }
    const auto views = getParcelHeadersFromCurrent(response);
    MetadataSettings s;
    ColumnLists lists;
    std::size_t iRecord = 0;
    const std::string sForm = form;
    // Statement info takes two parcels, the description and its end marker, so the records begin
    // at index 2. The other forms describe the columns in a single parcel and the records begin at
    // 1.
    if (sForm == "sip") {
      ASSERT_EQ(readParcelHeader(views[1])->uCookedFlavor, PCLSTATEMENTINFOEND);
      ASSERT_TRUE(parseStatementInfoParcel(s, lists, views[0]).IsNil());
      iRecord = 2;
    } else {
      const std::uint16_t fl = readParcelHeader(views[0])->uCookedFlavor;
      // rfind at position 0 tests for a prefix, so prepinfo and prepinfox share one parser and the
      // two datainfo forms the other; the flavor goes along to tell the parser which parcel it
      // has.
      const qm::Error err = sForm.rfind("prep", 0) == 0 ? parsePrepInfoParcel(s, lists, fl, views[0])
                                                        : parseDataInfoParcel(s, lists, fl, views[0]);
      ASSERT_TRUE(err.IsNil()) << form << ": " << err.Text();
      iRecord = 1;
    }
    ASSERT_EQ(lists.m_aColumnMetadata.size(), std::size(cols)) << form;
    // Exactly two records follow the metadata: the row of values and the row of nulls.
    ASSERT_EQ(views.size(), iRecord + 2) << form;
    // The data-info forms carry no column names; the name list still has an entry for each column,
    // but an empty one.
    const bool bNamed = sForm != "datainfo" && sForm != "datainfox";
    for (std::size_t i = 0; i < std::size(cols); ++i) {
      const ColumnMetadata& md = lists.m_aColumnMetadata[i];
      EXPECT_EQ(md.M_uCookedDataType, cols[i].cooked) << form << " " << cols[i].decl;
      EXPECT_EQ(md.M_uRawDataType, cols[i].cooked + 1) << form << " " << cols[i].decl;
      EXPECT_EQ(md.M_uByteCount, cols[i].byteCount) << form << " " << cols[i].decl;
      EXPECT_EQ(lists.m_asColumnNames[i], bNamed ? "c" + std::to_string(i) : "") << form;
    }
    for (int r = 0; r < 2; ++r) {
      auto body = parcelBody(views[iRecord + static_cast<std::size_t>(r)]);
      ASSERT_TRUE(body.ok());
      std::vector<QuelmarkValue> values;
      // Decoding uses the column list parsed from the server's own metadata, not the table above,
      // so both steps have to agree with the encoder.
      const qm::Error err = decodeRecord({}, *body, lists.m_aColumnMetadata, values);
      ASSERT_TRUE(err.IsNil()) << form << " row " << r << ": " << err.Text();
      ASSERT_EQ(values.size(), std::size(cols));
      for (std::size_t i = 0; i < std::size(cols); ++i) {
        const QuelmarkValue& v = values[i];
        EXPECT_EQ(v.m_uCookedDataType, cols[i].cooked);
        if (r == 0) {
          EXPECT_TRUE(v.m_bPresent) << form << " " << cols[i].decl;
          EXPECT_EQ(valueBytes(v), cols[i].value) << form << " " << cols[i].decl;
          EXPECT_EQ(v.m_uScale, cols[i].scale) << form << " " << cols[i].decl;
        } else {
          EXPECT_FALSE(v.m_bPresent) << form << " " << cols[i].decl;
          // A null with a length prefix reports 0, while a fixed-width null reports the column's
          // width: CHAR(3) gives 9.
          const bool bPrefixed = dataTypeInfo(cols[i].cooked).uLengthPrefix != 0;
          EXPECT_EQ(v.m_uByteCount, bPrefixed ? 0 : cols[i].byteCount) << form << " " << cols[i].decl;
        }
      }
      if (r == 0) {
        EXPECT_EQ(values[0].String(), "7");
        EXPECT_EQ(values[1].String(), "h\xc3\xa9llo");
        // The bytes hold 12345; the point comes from the scale of 2 kept in the value.
        EXPECT_EQ(values[2].String(), "123.45");
      }
    }
  }
}

}  // namespace
}  // namespace quelmarksql
