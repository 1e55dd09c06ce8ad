// The pieces of a bulk load that need no server: the INSERT form, quoting,
// the cast table and its row-size estimate, the text lengths of numeric
// columns, the row-number literal and the hex dump of error table 2.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "quelmarksql/bulk/RushfillManagerBase.h"
#include "quelmarksql/bulk/RushfillManagerFileImport.h"
#include "quelmarksql/wire/WireProtocol.h"

using namespace quelmarksql;

namespace {

// The type name comes from the dataTypeInfo table, so the failure messages below can print it.
// Types with a scale but no precision pass 0 for the precision, as in col(T_TIMESTAMP, 26, 0, 6).
ColumnMetadata col(std::uint16_t uType, std::uint64_t uBytes, std::uint8_t uPrecision = 0, std::uint8_t uScale = 0) {
  ColumnMetadata md;
  md.M_uCookedDataType = uType;
  md.M_uByteCount = uBytes;
  md.M_uPrecision = uPrecision;
  md.M_uScale = uScale;
  md.M_sTypeName = std::string(dataTypeInfo(uType).sTypeName);
  return md;
}

// Case, white space, quoting, a closing semicolon and even the VALUES keyword may vary, but the
// list must hold parameter markers alone: one literal, as in (?, 1), or an empty list turns the
// form down.
TEST(RushfillInsertForm, AcceptsOnlyParameterMarkerInserts) {
  struct Case {
    const char* sql;
    bool ok;
  };
  const Case cases[] = {
      {"INSERT INTO t VALUES (?, ?)", true},
      {"  insert into db.t (a, b) values (?,?);  ", true},
      {"INSERT INTO \"my \"\"db\".\"t x\" (\"a\", b) VALUES (?, ?)", true},
      {"INSERT\nINTO d.t\n(a)\nVALUES\n(?)", true},
      {"INSERT INTO t (?, ?)", true},
      {"INSERT INTO t VALUES (?, 1)", false},
      {"INSERT INTO t SELECT * FROM u", false},
      {"UPDATE t SET a = ?", false},
      {"INSERT INTO t VALUES ()", false},
  };
  for (const Case& c : cases) EXPECT_EQ(matchesRushfillInsert(c.sql), c.ok) << c.sql;
}

TEST(RushfillNames, QuotesDoubleInnerQuotes) {
  EXPECT_EQ(quoteIdentifier("t"), "\"t\"");
  EXPECT_EQ(quoteIdentifier("a\"b"), "\"a\"\"b\"");
  EXPECT_EQ(quoteIdentifier("F_x\"y"), "\"F_x\"\"y\"");
}

TEST(RushfillCasts, PreferredVarCharLength) {
  // Characters a number may need as text: DECIMAL(10,2) takes 10 digits, a sign and a point, 12 in
  // all, and scale 0 drops the point to give 11. NUMBER with precision 40 gives 131, and a nonzero
  // scale adds one.
  EXPECT_EQ(preferredVarCharLength(T_FLOAT, 0, 0), 24);
  EXPECT_EQ(preferredVarCharLength(T_DECIMAL, 10, 2), 12);
  EXPECT_EQ(preferredVarCharLength(T_DECIMAL, 10, 0), 11);
  EXPECT_EQ(preferredVarCharLength(T_NUMBER, 40, 0), 131);
  EXPECT_EQ(preferredVarCharLength(T_NUMBER, 40, 3), 132);
  EXPECT_EQ(preferredVarCharLength(T_INTEGER, 10, 0), 11);
  // 255 + 1 is 256, which wraps to 0, the same result as for VARCHAR, a type without a numeric
  // text length.
  EXPECT_EQ(preferredVarCharLength(T_BYTEINT, 255, 0), 0);  // 8-bit sum
  EXPECT_EQ(preferredVarCharLength(T_VARCHAR, 10, 0), 0);
}

TEST(RushfillCasts, BoundTypeTable) {
  // md is the destination column and uBound the type bound to it. uBytes is the room the value
  // takes in a row: variable-length casts add a two-byte length, so VARCHAR(5) counts 7, while
  // CHAR(10) and INTEGER count their plain width.
  struct Case {
    ColumnMetadata md;
    std::uint16_t uBound;
    std::uint64_t uBoundBytes;
    CastChoice::Kind kind;
    std::string sCast;
    std::uint64_t uBytes;
  };
  using K = CastChoice::Kind;
  const Case cases[] = {
      {col(T_CHAR, 5), T_VARCHAR, 5, K::Cast, "VARCHAR(5)", 7},
      {col(T_VARCHAR, 64000), T_VARCHAR, 10, K::Cast, "VARCHAR(32000)", 32002},
      {col(T_FLOAT, 8), T_VARCHAR, 3, K::Cast, "VARCHAR(24)", 26},
      {col(T_DECIMAL, 8, 10, 2), T_VARCHAR, 3, K::Cast, "VARCHAR(12)", 14},
      {col(T_DECIMAL, 8, 10, 0), T_CHAR, 3, K::Cast, "VARCHAR(11)", 13},
      {col(T_NUMBER, 18, 40, 0), T_VARCHAR, 3, K::Cast, "VARCHAR(131)", 133},
      {col(T_INTEGER, 4), T_BIGINT, 8, K::Cast, "BIGINT", 8},
      {col(T_INTEGER, 4), T_INTEGER, 4, K::Cast, "INTEGER", 4},
      {col(T_INTEGER, 4), T_DECIMAL, 8, K::UnsupportedPair, "", 0},
      {col(T_INTEGER, 4), T_VARBYTE, 3, K::UnsupportedPair, "", 0},
      {col(T_BYTE, 16), T_VARCHAR, 3, K::Cast, "VARBYTE(16)", 18},
      {col(T_DATE_INTEGER, 4), T_VARCHAR, 10, K::Cast, "VARCHAR(10)", 12},
      {col(T_DATE_INTEGER, 4), T_DATE_INTEGER, 4, K::Cast, "DATE", 4},
      {col(T_DATE_INTEGER, 4), T_DATE_ANSI, 10, K::Cast, "CHAR(10)", 10},
      {col(T_TIMESTAMP, 26, 0, 6), T_TIMESTAMP, 26, K::Cast, "CHAR(26)", 26},
      {col(T_TIMESTAMP, 26, 0, 6), T_VARCHAR, 26, K::Cast, "VARCHAR(26)", 28},
      {col(T_PERIOD_TIMESTAMP, 24, 0, 6), T_VARCHAR, 3, K::Cast, "VARCHAR(60)", 62},
      {col(T_PERIOD_DATE, 8), T_VARCHAR, 3, K::Cast, "VARCHAR(28)", 30},
      {col(T_PERIOD_DATE, 8), T_PERIOD_DATE, 8, K::Cast, "PERIOD(DATE)", 8},
      {col(T_CLOB_AS_INLINE, 1000), T_VARCHAR, 3, K::UnsupportedColumn, "", 0},
      {col(T_XML, 1000), T_VARCHAR, 3, K::UnsupportedColumn, "", 0},
  };
  for (const Case& c : cases) {
    // The text width follows the column, not uBoundBytes: text bound with 3 bytes to a FLOAT
    // column still gets VARCHAR(24), and a VARCHAR(64000) column is cut to 32000. PERIOD text is
    // two bounds and eight further characters, so 2 * 26 + 8 = 60 and 2 * 10 + 8 = 28.
    const CastChoice got = boundTypeCast(c.uBound, c.uBoundBytes, c.md);
    EXPECT_EQ(got.kind, c.kind) << c.md.M_sTypeName << " bound " << c.uBound;
    EXPECT_EQ(got.sCast, c.sCast) << c.md.M_sTypeName << " bound " << c.uBound;
    EXPECT_EQ(got.uBytes, c.uBytes) << c.md.M_sTypeName << " bound " << c.uBound;
  }
  // The worked example: INTEGER bound INTEGER and VARCHAR(20) bound to text
  // give 1 + 4 + 4 + 22 = 31 bytes with the row-number field.
  std::uint64_t uSize = (2 + 8) / 8 + 4;
  // The starting sum is (2 + 8) / 8 + 4 = 5: three indicator bits, for two columns and the row
  // number, round up to one byte, and the row number itself takes 4.
  uSize += boundTypeCast(T_INTEGER, 4, col(T_INTEGER, 4)).uBytes;
  uSize += boundTypeCast(T_VARCHAR, 3, col(T_VARCHAR, 20)).uBytes;
  EXPECT_EQ(uSize, 31u);
  // Three VARCHAR(30000) columns: over the 64000-byte limit.
  std::uint64_t uWide = (3 + 8) / 8 + 4;
  // boundTypeCast sees one column per call, so the excess shows up only in the sum: 1 + 4 + 90006
  // = 90011 bytes.
  for (int i = 0; i < 3; ++i) uWide += boundTypeCast(T_VARCHAR, 1, col(T_VARCHAR, 30000)).uBytes;
  EXPECT_EQ(uWide, 1u + 4u + 3u * 30002u);
}

TEST(RushfillCasts, FileTables) {
  // Both file casts return the CAST text and its size and also fill b for the bind. b is reused,
  // so checks on it must come straight after the call they belong to.
  bindMetadata b;
  CastChoice c = textFileTypeCast(col(T_CHAR, 50), b);
  EXPECT_EQ(c.sCast, "VARCHAR(50)");
  EXPECT_EQ(c.uBytes, 52u);
  EXPECT_EQ(b.m_uCookedDataType, T_VARCHAR);
  EXPECT_EQ(b.m_uNullableDataType, T_VARCHAR + 1);
  c = textFileTypeCast(col(T_DATE_INTEGER, 4), b);
  EXPECT_EQ(c.sCast, "VARCHAR(10)");
  c = textFileTypeCast(col(T_PERIOD_TIMESTAMP, 24, 0, 6), b);
  EXPECT_EQ(c.sCast, "VARCHAR(60)");
  EXPECT_EQ(c.uBytes, 62u);
  EXPECT_EQ(textFileTypeCast(col(T_BLOB_AS_INLINE, 10), b).kind, CastChoice::Kind::UnsupportedColumn);

  FileColumnDataType i32{0, 0, T_INTEGER, "INTEGER", 4};
  // The file's type decides this cast, not the column's: a 4-byte INTEGER goes out as INTEGER even
  // though the column is BIGINT.
  c = parquetTypeCast(i32, col(T_BIGINT, 8), b);
  EXPECT_EQ(c.sCast, "INTEGER");
  EXPECT_EQ(c.uBytes, 4u);
  EXPECT_EQ(b.m_uCookedDataType, T_INTEGER);
  EXPECT_EQ(b.m_uByteCount, 4u);
  FileColumnDataType dec{12, 2, T_DECIMAL, "DECIMAL(12,2)", 8};
  c = parquetTypeCast(dec, col(T_DECIMAL, 8, 12, 2), b);
  EXPECT_EQ(c.sCast, "DECIMAL(12,2)");
  EXPECT_EQ(b.m_uPrecision, 12);
  EXPECT_EQ(b.m_uScale, 2);
  FileColumnDataType ts{0, 6, T_TIMESTAMP, "TIMESTAMP(6)", 26};
  // For timestamps the column's scale sets the width: 19 characters up to the seconds, then a
  // point and 3 digits for CHAR(23), and no point at scale 0.
  EXPECT_EQ(parquetTypeCast(ts, col(T_TIMESTAMP_WITH_TIME_ZONE, 32, 0, 3), b).sCast, "CHAR(23)");
  EXPECT_EQ(parquetTypeCast(ts, col(T_TIMESTAMP_WITH_TIME_ZONE, 25, 0, 0), b).sCast, "CHAR(19)");
  FileColumnDataType bytes{0, 0, T_VARBYTE, "VARBYTE", 100};
  EXPECT_EQ(parquetTypeCast(bytes, col(T_INTEGER, 4), b).kind, CastChoice::Kind::UnsupportedPair);
  FileColumnDataType date{0, 0, T_DATE_INTEGER, "DATE", 4};
  EXPECT_EQ(parquetTypeCast(date, col(T_DATE_ANSI, 10), b).kind, CastChoice::Kind::UnsupportedColumn);
}

TEST(RushfillFileValues, DecimalWidthNarrowsOnlySignExtension) {
  std::vector<std::uint8_t> a{0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
                              0x00, 0x00, 0x04, 0xD2};
  // The vector is changed in place and read as a big-endian two's complement number: 1234 in 16
  // bytes loses eight leading zero bytes and keeps its value.
  EXPECT_TRUE(fitDecimalWidth(a, 8));
  EXPECT_EQ(a, (std::vector<std::uint8_t>{0, 0, 0, 0, 0, 0, 0x04, 0xD2}));
  std::vector<std::uint8_t> neg{0xFF, 0xFF, 0xFF, 0xFF, 0x80, 0x00, 0x00, 0x01};
  // The dropped bytes are all 0xFF and the first kept byte has its top bit set, so the number
  // stays negative.
  EXPECT_TRUE(fitDecimalWidth(neg, 4));
  EXPECT_EQ(neg, (std::vector<std::uint8_t>{0x80, 0x00, 0x00, 0x01}));
  // Not sign extension: the value does not fit.
  std::vector<std::uint8_t> big{0x01, 0x00, 0x00, 0x00, 0x00};
  EXPECT_FALSE(fitDecimalWidth(big, 4));
  // A positive value whose top bit would read negative once cut.
  std::vector<std::uint8_t> edge{0x00, 0x80, 0x00, 0x00, 0x00};
  // 0x80000000 is 2147483648, one more than four signed bytes can hold.
  EXPECT_FALSE(fitDecimalWidth(edge, 4));
  std::vector<std::uint8_t> shortNeg{0xFE};
  // A shorter number is widened by copies of its sign: -2 as FE becomes FF FE.
  EXPECT_TRUE(fitDecimalWidth(shortNeg, 2));
  EXPECT_EQ(shortNeg, (std::vector<std::uint8_t>{0xFF, 0xFE}));
}

TEST(RushfillErrorTables, RowNumberLiteralAndHexDump) {
  EXPECT_EQ(rowNumberHex(26), "0000001a");
  EXPECT_EQ(rowNumberHex(1), "00000001");
  std::vector<std::uint8_t> aby;
  // 18 bytes fill one line of 16 and leave 2 for a second, whose hex part is padded so that the
  // text column lines up. The zero byte set below prints as a dot.
  for (int i = 0; i < 18; ++i) aby.push_back(static_cast<std::uint8_t>(0x41 + i));
  aby[1] = 0x00;
  const std::string s = canonicalHexDump(aby);
  EXPECT_EQ(s,
            "00000000  41 00 43 44 45 46 47 48  49 4a 4b 4c 4d 4e 4f 50  |A.CDEFGHIJKLMNOP|\n"
            "00000010  51 52                                             |QR|\n");
  EXPECT_EQ(canonicalHexDump({}), "");
}

}  // namespace
