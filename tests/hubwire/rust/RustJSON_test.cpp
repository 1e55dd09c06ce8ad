/*
 * Checks the JSON that passes between the Rust side and the library in both directions. Bind
 * values come in as an array of rows, which decodeRustBindValues turns into BindRows; result rows
 * and column metadata go out through encodeRustRow and encodeRustColumnMetadata, with binary data
 * written by base64Std. Failures are a false return with a text in err, except for a cancelled
 * read, which leaves err empty. Several tests reuse one err and one rows over many calls, so they
 * also show that a failed call leaves no rows of an earlier one behind.
 */
#include "hubwire/rust/RustJSON.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <limits>
#include <string>
#include <vector>

#include "quelmarksql/values/QuelmarkValue.h"

using namespace hubwire;
using quelmarksql::HostValue;
using quelmarksql::QuelmarkValue;
using Bytes = std::vector<std::uint8_t>;

namespace {
// Builds a present column value from its type code and raw bytes, which the tests give with the
// most significant byte first for numbers.
QuelmarkValue typed(std::uint16_t uType, Bytes aby, std::uint8_t uScale = 0) {
  QuelmarkValue v;
  v.m_bPresent = true;
  v.m_uCookedDataType = uType;
  v.m_uScale = uScale;
  v.m_abyValue = quelmarksql::makeByteSeq(std::move(aby));
  return v;
}
// A failed encoding is reported through EXPECT_TRUE with its error text, and the caller still gets
// whatever out holds.
std::string rowJSON(std::vector<HostValue> vals) {
  std::string out, err;
  EXPECT_TRUE(encodeRustRow(vals, out, err)) << err;
  return out;
}
}  // namespace

TEST(RustJSON, BindValues) {
  std::string err;
  BindRows rows;
  for (const char* none : {"[]", "null", " null "}) {
    ASSERT_TRUE(decodeRustBindValues(none, err, rows)) << none;
    EXPECT_TRUE(rows.empty());
  }
  // A null in place of a row decodes to an empty row, not to an error, so the row count stays 3.
  // JSON numbers arrive as double even when written as whole numbers.
  ASSERT_TRUE(decodeRustBindValues(R"([[1,"a",null,true,[1],{"k":1}],null,[2.5e0]])", err, rows)) << err;
  ASSERT_EQ(rows.size(), 3u);
  ASSERT_EQ(rows[0].size(), 6u);
  EXPECT_EQ(*rows[0][0].get<double>(), 1.0);
  EXPECT_EQ(*rows[0][1].get<std::string>(), "a");
  EXPECT_TRUE(rows[0][2].IsNull());
  EXPECT_EQ(rows[0][3].TypeName(), "bool");
  EXPECT_EQ(rows[0][4].TypeName(), "list");
  EXPECT_EQ(rows[0][5].TypeName(), "map");
  EXPECT_TRUE(rows[1].empty());
  EXPECT_EQ(*rows[2][0].get<double>(), 2.5);
  for (const char* bad : {"", "[", "{\"a\":1}", "[1]", "[[1],2]", "nul", "[[1]] x"}) {
    // Cleared on every pass, so that each refused text has to set an error of its own.
    err.clear();
    EXPECT_FALSE(decodeRustBindValues(bad, err, rows)) << bad;
    EXPECT_FALSE(err.empty()) << bad;
  }
}

// The reader makes the rows as the text goes by: a text that is not JSON
// is told as the parser tells it, also after a fault of the rows' shape,
// which is told once the text has been read whole; nested values inside a
// row are refused kinds however deep.
TEST(RustJSON, BindValueFaultsAndNesting) {
  std::string err;
  BindRows rows;
  EXPECT_FALSE(decodeRustBindValues(R"([[1],"x",[2] x)", err, rows));
  EXPECT_NE(err.find("parse error"), std::string::npos) << err;
  EXPECT_FALSE(decodeRustBindValues(R"([[1],"x",[2]])", err, rows));
  // Messages count rows and values from 1: the string at index 1 is row 2.
  EXPECT_EQ(err, "bind row 2 is a JSON string, not an array of values");
  EXPECT_TRUE(rows.empty());
  EXPECT_FALSE(decodeRustBindValues(R"({"a":[1]})", err, rows));
  EXPECT_EQ(err, "bind values are a JSON object, not an array of rows");
  // 9007199254740993 is 2^53 + 1, which a double would round to a neighbour. It is refused rather
  // than silently changed, while 2^53 itself is accepted further down.
  EXPECT_FALSE(decodeRustBindValues("[[1,2],[3,9007199254740993]]", err, rows));
  EXPECT_EQ(err,
            "bind row 2 value 2: the integer 9007199254740993 is not exact as a 64-bit floating-point number (send it "
            "as a string)");
  EXPECT_FALSE(decodeRustBindValues("[[-9007199254740993]]", err, rows));
  EXPECT_NE(err.find("the integer -9007199254740993 is not exact"), std::string::npos) << err;
  ASSERT_TRUE(decodeRustBindValues(R"([[[1,[2,{"k":[3]}]],{"a":{"b":[]}},7],[]])", err, rows)) << err;
  ASSERT_EQ(rows.size(), 2u);
  ASSERT_EQ(rows[0].size(), 3u);
  EXPECT_EQ(rows[0][0].TypeName(), "list");
  EXPECT_EQ(rows[0][1].TypeName(), "map");
  EXPECT_EQ(*rows[0][2].get<double>(), 7.0);
  EXPECT_TRUE(rows[1].empty());
  ASSERT_TRUE(decodeRustBindValues("[[9007199254740992,-5,1e2,\"\\u00e9\"]]", err, rows)) << err;
  EXPECT_EQ(*rows[0][0].get<double>(), 9007199254740992.0);
  EXPECT_EQ(*rows[0][1].get<double>(), -5.0);
  EXPECT_EQ(*rows[0][2].get<double>(), 100.0);
  EXPECT_EQ(*rows[0][3].get<std::string>(), "\xc3\xa9");
}

// A stop context that has ended stops the reading of many rows early:
// false without an error text (the request was cancelled, the values are
// not wrong).
TEST(RustJSON, AnEndedStopStopsTheReading) {
  std::string json = "[";
  for (int i = 0; i < 200000; ++i) json += (i ? ",[" : "[") + std::to_string(i) + ",\"v\"]";
  json += "]";
  std::string err;
  BindRows rows;
  // The same text decodes fully under a live context, so the later false can come from the stop
  // alone. It also leaves 200000 rows in place, which the cancelled call has to clear.
  ASSERT_TRUE(decodeRustBindValues(json, err, rows, qm::Context::Background().get())) << err;
  EXPECT_EQ(rows.size(), 200000u);
  auto [stop, cancel] = qm::Context::WithCancel(qm::Context::Background());
  cancel();
  EXPECT_FALSE(decodeRustBindValues(json, err, rows, stop.get()));
  EXPECT_EQ(err, "");
  EXPECT_TRUE(rows.empty());
}

TEST(RustJSON, RowValues) {
  // BIGINT 2^53+1 exactly as a string; bytes 01 02 as Base64; INTEGER 7 as a number.
  const std::int64_t big = (std::int64_t{1} << 53) + 1;
  Bytes bigBytes(8);
  // Stores the value with its most significant byte first: i = 0 puts the lowest byte, 0x01, at
  // index 7.
  for (int i = 0; i < 8; ++i) bigBytes[7 - i] = static_cast<std::uint8_t>(big >> (8 * i));
  EXPECT_EQ(rowJSON({HostValue(typed(600, bigBytes))}), "[\"9007199254740993\"]");
  EXPECT_EQ(rowJSON({HostValue(), HostValue(typed(692, {1, 2})), HostValue(typed(496, {0, 0, 0, 7}))}),
            "[null,\"AQI=\",7]");
  // The type decides the form, not the size of the number: a 64-bit -5 is quoted, while 8-bit and
  // 16-bit values are bare numbers.
  EXPECT_EQ(rowJSON({HostValue(std::int64_t{-5}), HostValue(std::int8_t{-1}), HostValue(std::int16_t{300})}),
            "[\"-5\",-1,300]");
  EXPECT_EQ(rowJSON({}), "[]");
  const QuelmarkValue dec = typed(484, {0x04, 0xE2}, 2);
  // The expected text is taken from String(), so this pins the quotes and the agreement with
  // String(), not the decimal format.
  EXPECT_EQ(rowJSON({HostValue(dec)}), "[\"" + dec.String() + "\"]");
  const std::string date = "2026-12-13";
  QuelmarkValue d = typed(748, Bytes(date.begin(), date.end()));
  EXPECT_EQ(rowJSON({HostValue(d)}), "[\"2026-12-13\"]");
  std::string out, err;
  // JSON has no NaN or infinity, so the row fails instead of carrying a null.
  EXPECT_FALSE(encodeRustRow(std::vector<HostValue>{HostValue(std::nan(""))}, out, err));
  EXPECT_FALSE(err.empty());
  EXPECT_FALSE(encodeRustRow(std::vector<HostValue>{HostValue(std::numeric_limits<double>::infinity())}, out, err));
}

TEST(RustJSON, ColumnMetadataObject) {
  std::vector<ColumnTypeInfo> cols(2);
  cols[0] = {"id", "INTEGER", 4, false, 0, 0, false, true, ""};
  cols[1] = {"amount", "DECIMAL", 8, true, 18, 2, true, true, ""};
  // The metadata is one array per property, not one object per column: index 1 of every array
  // belongs to "amount". The last three fields of ColumnTypeInfo set above do not appear in the
  // output.
  EXPECT_EQ(encodeRustColumnMetadata(cols),
            R"({"ColumnName":["id","amount"],"MaxByteCount":[4,8],"Nullable":[false,true],)"
            R"("Precision":[0,18],"Scale":[0,2],"TypeName":["INTEGER","DECIMAL"]})");
  // Without columns the keys all remain, with empty arrays.
  EXPECT_EQ(encodeRustColumnMetadata({}),
            R"({"ColumnName":[],"MaxByteCount":[],"Nullable":[],"Precision":[],"Scale":[],"TypeName":[]})");
}

TEST(RustJSON, Base64) {
  EXPECT_EQ(base64Std(Bytes{}), "");
  // These bytes split into the 6-bit groups 62, 63 and 60, which covers the two characters, + and
  // /, that differ in the URL-safe alphabet.
  EXPECT_EQ(base64Std(Bytes{0xFB, 0xFF}), "+/8=");
  EXPECT_EQ(base64Std(Bytes{'a', 'b', 'c', 'd'}), "YWJjZA==");
}
