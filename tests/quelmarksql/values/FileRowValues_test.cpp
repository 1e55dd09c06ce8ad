/*
 * Checks how rows read from a text or a Parquet file are turned into columns of one type each,
 * with metadata to match. A test builds rows with `rowsOf`, hands them to one of the two
 * validators, and then reads both the rows, which are changed in place, and the metadata vector.
 * Long values leave the row: the callback in the context stores them in the `Registry` and the row
 * keeps a token, so the callback must be set before a validator meets such a value.
 */
#include "quelmarksql/values/FileRowValues.h"

#include <gtest/gtest.h>

#include "quelmarksql/BindTestSupport.h"
#include "quelmarksql/wire/WireProtocol.h"

using namespace quelmarksql;
using bindtest::Registry;

namespace {

QuelmarkValue text(const std::string& s) {
  return newQuelmarkValueOfBytes(T_VARCHAR, {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()});
}
QuelmarkValue textNull() { return newQuelmarkBoundNull(T_VARCHAR, 0, 0, 0, 0); }

// The first row fixes the column count, so the rows passed in should be equally long; an empty
// list gives zero columns.
NamedBatchRows rowsOf(std::vector<std::vector<QuelmarkValue>> rows) {
  NamedBatchRows out(rows.empty() ? 0 : rows[0].size());
  for (auto& r : rows) out.addRow(r);
  return out;
}

// A deferred value carries four big-endian bytes, which are the key into `reg.lobs`. Use it on
// non-null values of a deferred type, since it reads four bytes without looking at the length.
std::int32_t tokenOf(const QuelmarkValue& v) { return static_cast<std::int32_t>(readSignedBE(v.ValueBytes().data(), 4)); }

TEST(FileRowValues, TextColumnWithALargeValueFurtherDown) {
  Registry reg;
  BindContext ctx;
  ctx.registerDeferredLob = reg.fn();
  const std::string big(40000, 'b');
  NamedBatchRows rows = rowsOf({{text("one"), text("x")},
                                {textNull(), text("y")},
                                {text(big), text("z")},
                                {text("four"), text("w")},
                                {textNull(), text("v")}});
  std::vector<bindMetadata> abmd;
  ASSERT_TRUE(validateTextFileValues(ctx, rows, abmd).IsNil());
  // Column 0 is deferred throughout: the rows above as tokens or typed nulls,
  // the rows below carried along.
  for (std::size_t r = 0; r < rows.size(); ++r) EXPECT_EQ(rows[r][0].CookedDataType(), T_CLOB_AS_DEFERRED) << r;
  // Three of the five rows hold text ("one", the 40000 bytes and "four"); the two nulls register
  // nothing.
  EXPECT_EQ(reg.lobs.size(), 3u);
  EXPECT_EQ(std::string(reg.lobs.at(tokenOf(rows[0][0]))->begin(), reg.lobs.at(tokenOf(rows[0][0]))->end()), "one");
  EXPECT_EQ(reg.lobs.at(tokenOf(rows[2][0]))->size(), 40000u);
  EXPECT_FALSE(rows[1][0].Valid());
  // A null in a deferred column counts four bytes, the width of a token.
  EXPECT_EQ(rows[1][0].ByteCount(), 4u);
  EXPECT_FALSE(rows[4][0].Valid());
  EXPECT_EQ(abmd[0].m_uCookedDataType, T_CLOB_AS_DEFERRED);
  // Column 1 stays inline.
  EXPECT_EQ(rows[3][1].CookedDataType(), T_VARCHAR);
  EXPECT_EQ(abmd[1].m_uCookedDataType, T_VARCHAR);
  EXPECT_EQ(abmd[1].m_uByteCount, 1u);
}

TEST(FileRowValues, SizeLimits) {
  Registry reg;
  BindContext ctx;
  ctx.registerDeferredLob = reg.fn();
  // 32000 bytes of text still fit inline; the 32001 bytes in the Parquet rows below are deferred.
  NamedBatchRows t = rowsOf({{text(std::string(32000, 'a'))}});
  std::vector<bindMetadata> abmd;
  ASSERT_TRUE(validateTextFileValues(ctx, t, abmd).IsNil());
  EXPECT_EQ(t[0][0].CookedDataType(), T_VARCHAR);
  EXPECT_EQ(abmd[0].m_uByteCount, 32000u);

  const std::vector<std::uint8_t> b64000(64000, 7), b64001(64001, 7);
  NamedBatchRows alone = rowsOf({{newQuelmarkValue(T_VARBYTE, b64000)}});
  ASSERT_TRUE(validateParquetFileValues(ctx, alone, abmd).IsNil());
  EXPECT_EQ(alone[0][0].CookedDataType(), T_VARBYTE);
  NamedBatchRows p = rowsOf({{newQuelmarkValue(T_VARBYTE, b64000), newQuelmarkValue(T_INTEGER, {0, 0, 0, 1}),
                              text(std::string(32001, 'c'))},
                             {newQuelmarkValue(T_VARBYTE, b64001), newQuelmarkValue(T_INTEGER, {0, 0, 0, 2}),
                              textNull()}});
  ASSERT_TRUE(validateParquetFileValues(ctx, p, abmd).IsNil());
  // 64000 bytes stay inline until a longer value below turns the column.
  EXPECT_EQ(p[0][0].CookedDataType(), T_BLOB_AS_DEFERRED);
  EXPECT_EQ(p[1][0].CookedDataType(), T_BLOB_AS_DEFERRED);
  // The row above the long one was turned after the fact, and its token still leads to the full
  // 64000 bytes.
  EXPECT_EQ(reg.lobs.at(tokenOf(p[0][0]))->size(), 64000u);
  EXPECT_EQ(p[0][1].CookedDataType(), T_INTEGER);
  EXPECT_EQ(p[0][2].CookedDataType(), T_CLOB_AS_DEFERRED);
  EXPECT_EQ(p[1][2].CookedDataType(), T_CLOB_AS_DEFERRED);
  EXPECT_FALSE(p[1][2].Valid());
}

TEST(FileRowValues, DeclaredTypes) {
  Registry reg;
  BindContext ctx;
  ctx.registerDeferredLob = reg.fn();
  // Keys are parameter numbers counted from 1, so key 1 describes column 0.
  ParameterDataTypes declared{{1, escParamDataTypeMetadata{T_VARCHAR, 0, 100, 0, 0}},
                              {2, escParamDataTypeMetadata{T_INTEGER, 0, 0, 0, 0}}};
  ctx.m_mapParameterDataTypes = &declared;
  // Text files: the values stay as read; the declarations widen the metadata.
  NamedBatchRows t = rowsOf({{text("abc"), text("12")}});
  std::vector<bindMetadata> abmd;
  ASSERT_TRUE(validateTextFileValues(ctx, t, abmd).IsNil());
  // "abc" has three bytes, but the declared length of 100 wins.
  EXPECT_EQ(abmd[0].m_uByteCount, 100u);
  EXPECT_EQ(t[0][1].CookedDataType(), T_VARCHAR);
  // Parquet files: the values take the declared type.
  NamedBatchRows p = rowsOf({{text("abc"), newQuelmarkValue(T_BIGINT, {0, 0, 0, 0, 0, 0, 0, 42})}});
  ASSERT_TRUE(validateParquetFileValues(ctx, p, abmd).IsNil());
  // The BIGINT 42 shrinks from eight bytes to the four of the declared INTEGER.
  EXPECT_EQ(p[0][1].CookedDataType(), T_INTEGER);
  EXPECT_EQ(readSignedBE(p[0][1].ValueBytes().data(), 4), 42);
}

TEST(FileRowValues, TooManyValuesPerRow) {
  BindContext ctx;
  // 65536 is one more than 16 bits can count. The values are nulls, so the row is refused for its
  // width and not for its data, and no callback is needed.
  std::vector<QuelmarkValue> row(65536, textNull());
  NamedBatchRows rows = rowsOf({row});
  std::vector<bindMetadata> abmd;
  qm::Error t = validateTextFileValues(ctx, rows, abmd);
  // The text path reports 344 and the Parquet path 342 for the same row, so the two codes must
  // stay apart.
  EXPECT_EQ(bindtest::errorCode(t), 344);
  EXPECT_EQ(bindtest::errorMessage(t), "Too many bound parameter values: 65536");
  EXPECT_EQ(bindtest::errorCode(validateParquetFileValues(ctx, rows, abmd)), 342);
}

}  // namespace
