#include "quelmarksql/codec/ResultMetadata.h"

#include <gtest/gtest.h>

#include "quelmarksql/wire/ParcelFlavors.h"

namespace quelmarksql {
namespace {

struct B {
  Bytes b;
  B& u8(std::uint64_t v) { b.push_back(static_cast<std::uint8_t>(v)); return *this; }
  B& u16(std::uint64_t v) { return u8(v >> 8).u8(v); }
  B& u32(std::uint64_t v) { return u16(v >> 16).u16(v); }
  B& u64(std::uint64_t v) { return u32(v >> 32).u32(v); }
  B& t(std::string_view s) { u16(s.size()); b.insert(b.end(), s.begin(), s.end()); return *this; }
  B& raw(const Bytes& x) { b.insert(b.end(), x.begin(), x.end()); return *this; }
};

Bytes parcel(std::uint16_t flavor, const Bytes& body) { return makeParcel(flavor, {ByteView(body)}); }

int codeOf(const qm::Error& e) {
  const auto p = e.Text().find("[Error ");
  return p == std::string::npos ? -1 : std::stoi(e.Text().substr(p + 7));
}

TEST(DataInfoParcel, ItemsByCookedType) {
  ColumnLists cols;
  MetadataSettings s;
  ASSERT_TRUE(parseDataInfoParcel(s, cols, PCLDATAINFO, parcel(PCLDATAINFO, {0, 0})).IsNil());
  EXPECT_TRUE(cols.m_aColumnMetadata.empty());

  const Bytes body = B{}.u16(8)
                         .u16(449).u16(0x0040)
                         .u16(485).u8(18).u8(2)
                         .u16(484).u8(19).u8(0)
                         .u16(485).u8(2).u8(1)
                         .u16(845).u8(0x1A).u8(0x06)
                         .u16(948).u16(10)
                         .u16(465).u16(7)
                         .u16(497).u16(4).b;
  ASSERT_TRUE(parseDataInfoParcel(s, cols, PCLDATAINFO, parcel(PCLDATAINFO, body)).IsNil());
  ASSERT_EQ(cols.m_aColumnMetadata.size(), 8u);
  ASSERT_EQ(cols.m_asColumnNames.size(), 8u);
  ASSERT_EQ(cols.m_atColumnScanTypes.size(), 8u);
  const auto& c = cols.m_aColumnMetadata;
  EXPECT_EQ(c[0].M_uRawDataType, 449);
  EXPECT_EQ(c[0].M_uCookedDataType, 448);
  EXPECT_EQ(c[0].M_uByteCount, 64u);
  EXPECT_EQ(c[0].M_sTypeName, "VARCHAR");
  EXPECT_TRUE(c[0].m_bHasVarLength);
  EXPECT_FALSE(c[0].m_bHasPrecScale);
  EXPECT_EQ(cols.m_asColumnNames[0], "");
  EXPECT_EQ(c[1].M_uByteCount, 8u);
  EXPECT_EQ(c[1].M_uPrecision, 18);
  EXPECT_EQ(c[1].M_uScale, 2);
  EXPECT_EQ(c[2].M_uByteCount, 16u);
  EXPECT_EQ(c[3].M_uByteCount, 1u);
  EXPECT_EQ(c[4].M_uCookedDataType, T_PERIOD_TIMESTAMP);
  EXPECT_EQ(c[4].M_uByteCount, 26u);
  EXPECT_EQ(c[4].M_uScale, 6);
  EXPECT_EQ(c[5].M_uCookedDataType, 448);  // an input-parameter code is still a column here
  EXPECT_EQ(c[6].M_sTypeName, "VARGRAPHIC");
  EXPECT_EQ(cols.m_atColumnScanTypes[7], ScanType::T_int32);
  EXPECT_EQ(cols.m_atColumnScanTypes[0], ScanType::T_string);

  // The wide form: 4-byte count, 8-byte length fields.
  ColumnLists wide;
  const Bytes wbody = B{}.u32(3)
                          .u16(845).u8(0).u8(0).u8(0).u8(0x1A).u8(0).u8(0).u8(0).u8(6)
                          .u16(485).u32(19).u32(4)
                          .u16(689).u64(100000).b;
  ASSERT_TRUE(parseDataInfoParcel(s, wide, PCLDATAINFOX, parcel(PCLDATAINFOX, wbody)).IsNil());
  ASSERT_EQ(wide.m_aColumnMetadata.size(), 3u);
  EXPECT_EQ(wide.m_aColumnMetadata[0].M_uByteCount, 26u);
  EXPECT_EQ(wide.m_aColumnMetadata[0].M_uScale, 6);
  EXPECT_EQ(wide.m_aColumnMetadata[1].M_uByteCount, 16u);
  EXPECT_EQ(wide.m_aColumnMetadata[1].M_uScale, 4);
  EXPECT_EQ(wide.m_aColumnMetadata[2].M_uByteCount, 100000u);
  EXPECT_EQ(wide.m_atColumnScanTypes[2], ScanType::T_byteSlice);
}

TEST(ScanTypes, ByCookedTypeAndQuelmarkValues) {
  const std::pair<std::uint16_t, ScanType> cases[] = {
      {400, ScanType::T_byteSlice}, {408, ScanType::T_byteSlice}, {424, ScanType::T_byteSlice},
      {688, ScanType::T_byteSlice}, {692, ScanType::T_byteSlice}, {696, ScanType::T_byteSlice},
      {860, ScanType::T_byteSlice}, {884, ScanType::T_byteSlice}, {480, ScanType::T_float64},
      {496, ScanType::T_int32},     {500, ScanType::T_int16},     {600, ScanType::T_int64},
      {756, ScanType::T_int8},      {416, ScanType::T_string},    {484, ScanType::T_string},
      {448, ScanType::T_string},    {752, ScanType::T_string},
  };
  for (auto [c, t] : cases) {
    EXPECT_EQ(outboundType(c, false), t) << c;
    EXPECT_EQ(outboundType(c, true), ScanType::T_QuelmarkValue) << c;
  }
  EXPECT_EQ(byteCountFromDecimalPrecision(4), 2u);
  EXPECT_EQ(byteCountFromDecimalPrecision(9), 4u);
  EXPECT_EQ(byteCountFromDecimalPrecision(10), 8u);
  EXPECT_TRUE(isInParam(948));
  EXPECT_FALSE(isInParam(949));
  EXPECT_FALSE(isInParam(448));
}

Bytes prepItem(std::uint16_t raw, const Bytes& len, std::string_view name, bool wide = false) {
  B b;
  b.u16(raw).raw(len);
  if (wide) b.u8(2).u8(0x80);
  return b.t(name).t("X(10)").t(std::string("T_") + std::string(name)).b;
}

TEST(PrepInfoParcel, ColumnsNamesAndInputParameters) {
  ColumnLists cols;
  MetadataSettings s;
  const Bytes body = B{}.raw(Bytes(8, 0xEE)).u16(0).u16(3)
                         .raw(prepItem(449, {0, 10}, "A"))
                         .raw(prepItem(948, {0, 10}, "P"))
                         .raw(prepItem(485, {5, 2}, "D")).b;
  ASSERT_TRUE(parsePrepInfoParcel(s, cols, PCLPREPINFO, parcel(PCLPREPINFO, body)).IsNil());
  ASSERT_EQ(cols.m_aColumnMetadata.size(), 2u);
  EXPECT_EQ(cols.m_asColumnNames, (std::vector<std::string>{"A", "D"}));
  EXPECT_EQ(cols.m_aColumnMetadata[0].M_sFormat, "X(10)");
  EXPECT_EQ(cols.m_aColumnMetadata[0].M_sTitle, "T_A");
  EXPECT_EQ(cols.m_aColumnMetadata[1].M_uByteCount, 4u);
  EXPECT_EQ(cols.m_aColumnMetadata[1].M_uPrecision, 5);

  ColumnLists wide;
  const Bytes wbody = B{}.raw(Bytes(8, 0)).u16(0).u16(1).raw(prepItem(453, {0, 0, 0, 0, 0, 0, 0, 20}, "C", true)).b;
  ASSERT_TRUE(parsePrepInfoParcel(s, wide, PCLPREPINFOX, parcel(PCLPREPINFOX, wbody)).IsNil());
  ASSERT_EQ(wide.m_aColumnMetadata.size(), 1u);
  EXPECT_EQ(wide.m_aColumnMetadata[0].M_uByteCount, 20u);
  EXPECT_EQ(wide.m_aColumnMetadata[0].M_uServerCharsetCode, 2);
  EXPECT_TRUE(wide.m_aColumnMetadata[0].M_bCaseSensitive);

  ColumnLists none;
  const Bytes summary = B{}.raw(Bytes(8, 0)).u16(1).u16(1).raw(prepItem(449, {0, 10}, "A")).b;
  const qm::Error err = parsePrepInfoParcel(s, none, PCLPREPINFO, parcel(PCLPREPINFO, summary));
  EXPECT_EQ(codeOf(err), 327);
  EXPECT_NE(err.Text().find("Summary items are not supported"), std::string::npos);
  EXPECT_TRUE(none.m_aColumnMetadata.empty());
}

struct Full {
  std::string db = "DB", obj = "T", name = "C", as, title = "Title", format = "X", def;
  std::uint16_t raw = 449, position = 1;
  std::uint64_t byteCount = 10;
  std::uint16_t precision = 0, scale = 0;
  std::uint16_t serverType = 0;
  bool extended = true;
  std::vector<std::uint32_t> cards, lower;
  bool arrays = true;
  std::string catalog;
  bool withCatalog = false;
};

Bytes fullItem(std::uint16_t content, const Full& f) {
  B b;
  b.t(f.db).t(f.obj).t(f.name).u16(f.position).t(f.as).t(f.title).t(f.format).t(f.def)
      .u8('Y').u8('N').u8('Y').u8('Y').u8('Y').u8('N')
      .u16(f.raw).u16(0).t("").t("misc").u64(f.byteCount).u16(f.precision).u16(3).u16(f.scale).u8(2).u64(5)
      .u8('N').u8('Y').u8('N').u8('N').u8('N').u8('Y').u8(1);
  if (f.extended) {
    b.u16(0).u8(0).t("").u16(f.serverType);
    if (f.arrays) {
      b.u16(f.cards.size());
      for (auto c : f.cards) b.u32(c);
      for (auto l : f.lower) b.u32(l);
      if (f.withCatalog) b.t(f.catalog);
    }
  }
  return B{}.u16(1).u16(content).u16(b.b.size()).raw(b.b).b;
}

Bytes limitedItem(std::uint16_t content, std::uint16_t raw, std::uint64_t count, std::uint16_t prec,
                  std::uint16_t scale) {
  return B{}.u16(2).u16(content).u16(16).u16(raw).u64(count).u16(prec).u16(0).u16(scale).b;
}

TEST(StatementInfoParcel, FullAndLimitedItems) {
  MetadataSettings s;
  ColumnLists cols;
  Full num;
  num.raw = 605;
  num.precision = 128;
  num.scale = 128;
  num.name = "N";
  Full arr;
  arr.name = "A";
  arr.cards = {10, 20};
  arr.lower = {1, 2};
  arr.serverType = 496;
  Full shortItem;
  shortItem.extended = false;
  shortItem.name = "S";
  const Bytes body = B{}.raw(fullItem(1, Full{}))                          // parameter marker
                         .raw(fullItem(2, num))
                         .raw(fullItem(2, arr))
                         .raw(fullItem(2, shortItem))
                         .raw(limitedItem(2, 485, 8, 0x0312, 0x0102))       // low 8 bits: 18, 2
                         .raw(B{}.u16(3).u16(7).u16(4).u32(0xFFFFFFFF).b)    // Statistic: skipped
                         .raw(fullItem(5, [] { Full f; f.raw = 948; return f; }()))  // input parameter
                         .raw(B{}.u16(4).u16(2).u16(0).b)
                         .b;
  ASSERT_TRUE(parseStatementInfoParcel(s, cols, parcel(PCLSTATEMENTINFO, body)).IsNil());
  ASSERT_EQ(cols.m_aParamMetadata.size(), 1u);
  EXPECT_EQ(cols.m_aParamMetadata[0].M_sName, "C");
  ASSERT_EQ(cols.m_aColumnMetadata.size(), 4u);
  const auto& n = cols.m_aColumnMetadata[0];
  EXPECT_EQ(n.M_uCookedDataType, T_NUMBER);
  EXPECT_EQ(n.M_uPrecision, 40);
  EXPECT_EQ(n.M_uScale, 0);
  EXPECT_TRUE(n.M_bNullable);
  EXPECT_TRUE(n.M_bIdentityColumn);
  EXPECT_FALSE(n.M_bDefinitelyWritable);
  EXPECT_TRUE(n.M_bSigned);
  EXPECT_TRUE(n.M_bSortable);
  EXPECT_EQ(n.M_uIntervalDigits, 3);
  EXPECT_EQ(n.M_uMaxCharacterCount, 5u);
  EXPECT_EQ(n.M_uServerCharsetCode, 2);
  EXPECT_EQ(n.M_uSPParameterDirection, 1);
  EXPECT_EQ(n.M_sDataTypeMiscInfo, "misc");
  EXPECT_EQ(n.M_sTypeName, "NUMBER");
  EXPECT_TRUE(n.m_bHasPrecScale);
  const auto& a = cols.m_aColumnMetadata[1];
  EXPECT_EQ(a.M_nArrayNumberOfDimensions, 2);
  EXPECT_EQ(a.M_auArrayMaxCardinalities, (std::vector<std::uint32_t>{10, 20}));
  EXPECT_EQ(a.M_auArrayLowerBounds, (std::vector<std::uint32_t>{1, 2}));
  EXPECT_EQ(a.M_uServerDataType, 496);
  EXPECT_EQ(a.M_sTypeName, "INTEGER");  // the server type decides the name
  EXPECT_EQ(a.M_uCookedDataType, 448);
  const auto& sh = cols.m_aColumnMetadata[2];
  EXPECT_EQ(sh.M_uStructDepth, 0);
  EXPECT_EQ(sh.M_uServerDataType, 0);
  EXPECT_EQ(sh.M_nArrayNumberOfDimensions, 0);
  EXPECT_EQ(sh.M_sTypeName, "VARCHAR");
  const auto& l = cols.m_aColumnMetadata[3];
  EXPECT_EQ(l.M_uByteCount, 8u);
  EXPECT_EQ(l.M_uPrecision, 18);
  EXPECT_EQ(l.M_uScale, 2);
  EXPECT_EQ(l.M_sName, "");
  EXPECT_EQ(cols.m_asColumnNames, (std::vector<std::string>{"N", "A", "S", ""}));
}

TEST(StatementInfoParcel, ColumnNamingRules) {
  struct Case {
    std::string as, name, title;
    bool columnName, columnType;
    std::string want;
  };
  const Case cases[] = {
      {"X", "C", "T", false, false, "X"},  {"X", "C", "T", true, false, "C"}, {"", "C", "T", false, false, "C"},
      {"", "", "T", false, false, "T"},    {"", "", "T", true, false, ""},    {"", "A", "", false, true, "A\tINTEGER"},
  };
  for (const Case& c : cases) {
    Full f;
    f.as = c.as;
    f.name = c.name;
    f.title = c.title;
    f.raw = 497;
    MetadataSettings s;
    s.m_bColumnName = c.columnName;
    s.m_bColumnType = c.columnType;
    ColumnLists cols;
    ASSERT_TRUE(parseStatementInfoParcel(s, cols, parcel(PCLSTATEMENTINFO, fullItem(2, f))).IsNil());
    ASSERT_EQ(cols.m_asColumnNames.size(), 1u);
    EXPECT_EQ(cols.m_asColumnNames[0], c.want) << c.as << "/" << c.name << "/" << c.title;
  }
}

TEST(StatementInfoParcel, CatalogNameOnlyWithSupport) {
  struct Case {
    std::uint32_t vsd;
    bool local;
    std::string catalog, want;
  };
  for (const Case& c : {Case{1, false, "Sales", "Sales"}, Case{1, false, "qm_Local", ""},
                        Case{1, true, "qm_Local", "qm_Local"}, Case{0, false, "Sales", ""}}) {
    Full f;
    f.withCatalog = true;
    f.catalog = c.catalog;
    MetadataSettings s;
    s.M_uVSDSupport = c.vsd;
    s.m_bLocalCatalog = c.local;
    ColumnLists cols;
    ASSERT_TRUE(parseStatementInfoParcel(s, cols, parcel(PCLSTATEMENTINFO, fullItem(2, f))).IsNil());
    EXPECT_EQ(cols.m_aColumnMetadata.at(0).M_sCatalogName, c.want) << c.catalog;
  }
}

TEST(StatementInfoParcel, SummaryItemFailsAfterEarlierColumns) {
  MetadataSettings s;
  ColumnLists cols;
  const Bytes body = B{}.raw(fullItem(2, Full{})).raw(fullItem(2, Full{})).raw(fullItem(3, Full{})).b;
  const qm::Error err = parseStatementInfoParcel(s, cols, parcel(PCLSTATEMENTINFO, body));
  EXPECT_EQ(codeOf(err), 326);
  EXPECT_FALSE(isMalformedResponse(err));
  EXPECT_EQ(cols.m_aColumnMetadata.size(), 2u);
}

// Every parser refuses a parcel shorter than its fields, reads nothing past
// the parcel's own length, and keeps the lists' lengths equal.
TEST(MetadataParsers, TruncatedParcelsAreMalformed) {
  MetadataSettings s;
  Full f;
  f.arrays = true;
  f.cards = {1};
  f.lower = {1};
  struct Case {
    const char* name;
    std::uint16_t flavor;
    Bytes body;
  };
  const Case cases[] = {
      {"datainfo", PCLDATAINFO, B{}.u16(2).u16(449).u16(10).u16(449).u8(0).b},
      {"datainfo count", PCLDATAINFO, Bytes{0}},
      {"datainfox", PCLDATAINFOX, B{}.u32(1).u16(449).u32(0).b},
      {"prepinfo", PCLPREPINFO, B{}.raw(Bytes(8, 0)).u16(0).u16(1).u16(449).u16(10).t("A").u16(5).b},
      {"prepinfo head", PCLPREPINFO, Bytes(11, 0)},
      {"sip item", PCLSTATEMENTINFO, [&] { Bytes x = fullItem(2, f); x.pop_back(); return x; }()},
      {"sip header", PCLSTATEMENTINFO, Bytes{0, 1, 0}},
      {"sip mandatory", PCLSTATEMENTINFO, B{}.u16(1).u16(2).u16(3).u8(0).u8(1).u8('x').b},
      {"sip limited", PCLSTATEMENTINFO, B{}.u16(2).u16(2).u16(4).u32(0).b},
      {"sip array", PCLSTATEMENTINFO, [&] {
         Full g;
         g.cards = {1};  // announces one dimension, holds only the cardinality
         Bytes x = fullItem(2, g);
         return x;
       }()},
  };
  for (const Case& c : cases) {
    ColumnLists cols;
    Bytes p = parcel(c.flavor, c.body);
    p.insert(p.end(), 64, 0x01);  // bytes after the parcel are not the parcel's
    qm::Error err;
    if (c.flavor == PCLDATAINFO || c.flavor == PCLDATAINFOX) err = parseDataInfoParcel(s, cols, c.flavor, p);
    if (c.flavor == PCLPREPINFO) err = parsePrepInfoParcel(s, cols, c.flavor, p);
    if (c.flavor == PCLSTATEMENTINFO) err = parseStatementInfoParcel(s, cols, p);
    EXPECT_TRUE(isMalformedResponse(err)) << c.name << ": " << err.Text();
    EXPECT_EQ(cols.m_aColumnMetadata.size(), cols.m_asColumnNames.size()) << c.name;
    EXPECT_EQ(cols.m_aColumnMetadata.size(), cols.m_atColumnScanTypes.size()) << c.name;
  }
  // A header whose length runs past the view.
  ColumnLists cols;
  Bytes cut = parcel(PCLDATAINFO, B{}.u16(1).u16(449).u16(10).b);
  cut.pop_back();
  EXPECT_TRUE(isMalformedResponse(parseDataInfoParcel(s, cols, PCLDATAINFO, cut)));
  EXPECT_FALSE(isMalformedResponse(qm::Error::New("other")));
  EXPECT_FALSE(isMalformedResponse(qm::Error()));
}

TEST(SingleVarcharColumn, EmptyNameAndType) {
  MetadataSettings s;
  s.m_bQuelmarkValues = true;
  ColumnLists cols;
  setSingleVarcharColumnMetadata(s, cols);
  ASSERT_EQ(cols.m_aColumnMetadata.size(), 1u);
  EXPECT_EQ(cols.m_aColumnMetadata[0].M_uCookedDataType, 448);
  EXPECT_EQ(cols.m_aColumnMetadata[0].M_uRawDataType, 0);
  EXPECT_EQ(cols.m_aColumnMetadata[0].M_sTypeName, "");
  EXPECT_EQ(cols.m_aColumnMetadata[0].M_uByteCount, 0u);
  EXPECT_EQ(cols.m_asColumnNames[0], "");
  EXPECT_EQ(cols.m_atColumnScanTypes[0], ScanType::T_QuelmarkValue);
}

TEST(DebugLogParcelHeaders, OneLinePerParcel) {
  const Bytes msg = B{}.raw(parcel(PCLRECORD, {1})).raw(parcel(PCLENDSTATEMENT, {})).raw(parcel(300, {})).b;
  const auto views = getParcelHeadersFromCurrent(msg);
  testing::internal::CaptureStdout();
  debugLogParcelHeaders("fetchNextParcel", views);
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("fetchNextParcel: Parcel 1 of 3 PCLRECORD 10"), std::string::npos) << out;
  EXPECT_NE(out.find("fetchNextParcel: Parcel 2 of 3 PCLENDSTATEMENT 11"), std::string::npos) << out;
  EXPECT_NE(out.find("fetchNextParcel: Parcel 3 of 3 unknown 300"), std::string::npos) << out;
}

}  // namespace
}  // namespace quelmarksql

namespace quelmarksql {
namespace {

TEST(ColumnMetadataJSON, KeysInFieldOrderAndSafeTexts) {
  EXPECT_EQ(marshalColumnMetadataList({}), "null");
  ColumnMetadata md;
  md.m_bHasVarLength = true;
  md.M_uRawDataType = 449;
  md.M_uCookedDataType = 448;
  md.M_sTypeName = "VARCHAR";
  md.M_sName = "a<b>&\"c\"\\\n\x01\xff\xe2\x80\xa8\xc3\xa9";
  md.M_uByteCount = 64;
  md.M_nArrayNumberOfDimensions = 1;
  md.M_auArrayMaxCardinalities = {3};
  const std::string json = marshalColumnMetadataList(std::span(&md, 1));
  EXPECT_EQ(json,
            "[{\"RawDataType\":449,\"CookedDataType\":448,\"Nullable\":false,\"TypeName\":\"VARCHAR\","
            "\"Name\":\"a\\u003cb\\u003e\\u0026\\\"c\\\"\\\\\\n\\u0001\\ufffd\\u2028\xc3\xa9\",\"Title\":\"\","
            "\"Format\":\"\",\"ByteCount\":64,\"Precision\":0,\"Scale\":0,\"ServerCharsetCode\":0,"
            "\"CaseSensitive\":false,\"DatabaseName\":\"\",\"ObjectName\":\"\",\"Position\":0,\"AsClauseName\":\"\","
            "\"DefaultValue\":\"\",\"IdentityColumn\":false,\"DefinitelyWritable\":false,\"MayBeNull\":false,"
            "\"Searchable\":false,\"Writable\":false,\"UDTKind\":0,\"UDTName\":\"\",\"DataTypeMiscInfo\":\"\","
            "\"IntervalDigits\":0,\"MaxCharacterCount\":0,\"Signed\":false,\"KeyColumn\":false,\"Unique\":false,"
            "\"Expression\":false,\"Sortable\":false,\"SPParameterDirection\":0,\"StructDepth\":0,\"Temporal\":0,"
            "\"AttributeName\":\"\",\"ServerDataType\":0,\"ArrayNumberOfDimensions\":1,"
            "\"ArrayMaxCardinalities\":[3],\"ArrayLowerBounds\":null,\"CatalogName\":\"\"}]");
}

}  // namespace
}  // namespace quelmarksql
