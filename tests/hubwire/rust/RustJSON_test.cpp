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
QuelmarkValue typed(std::uint16_t uType, Bytes aby, std::uint8_t uScale = 0) {
  QuelmarkValue v;
  v.m_bPresent = true;
  v.m_uCookedDataType = uType;
  v.m_uScale = uScale;
  v.m_abyValue = quelmarksql::makeByteSeq(std::move(aby));
  return v;
}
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
    err.clear();
    EXPECT_FALSE(decodeRustBindValues(bad, err, rows)) << bad;
    EXPECT_FALSE(err.empty()) << bad;
  }
}

TEST(RustJSON, RowValues) {
  // BIGINT 2^53+1 exactly as a string; bytes 01 02 as Base64; INTEGER 7 as a number.
  const std::int64_t big = (std::int64_t{1} << 53) + 1;
  Bytes bigBytes(8);
  for (int i = 0; i < 8; ++i) bigBytes[7 - i] = static_cast<std::uint8_t>(big >> (8 * i));
  EXPECT_EQ(rowJSON({HostValue(typed(600, bigBytes))}), "[\"9007199254740993\"]");
  EXPECT_EQ(rowJSON({HostValue(), HostValue(typed(692, {1, 2})), HostValue(typed(496, {0, 0, 0, 7}))}),
            "[null,\"AQI=\",7]");
  EXPECT_EQ(rowJSON({HostValue(std::int64_t{-5}), HostValue(std::int8_t{-1}), HostValue(std::int16_t{300})}),
            "[\"-5\",-1,300]");
  EXPECT_EQ(rowJSON({}), "[]");
  const QuelmarkValue dec = typed(484, {0x04, 0xE2}, 2);
  EXPECT_EQ(rowJSON({HostValue(dec)}), "[\"" + dec.String() + "\"]");
  const std::string date = "2026-12-13";
  QuelmarkValue d = typed(748, Bytes(date.begin(), date.end()));
  EXPECT_EQ(rowJSON({HostValue(d)}), "[\"2026-12-13\"]");
  std::string out, err;
  EXPECT_FALSE(encodeRustRow(std::vector<HostValue>{HostValue(std::nan(""))}, out, err));
  EXPECT_FALSE(err.empty());
  EXPECT_FALSE(encodeRustRow(std::vector<HostValue>{HostValue(std::numeric_limits<double>::infinity())}, out, err));
}

TEST(RustJSON, FloatForms) {
  const std::vector<std::pair<double, std::string>> cases = {
      {1e21, "1e+21"},  {1e-7, "1e-7"},     {1e20, "100000000000000000000"}, {1e-6, "0.000001"},
      {0.1, "0.1"},     {-2.5, "-2.5"},     {0, "0"},                        {1.5e300, "1.5e+300"},
      {123456789.125, "123456789.125"}, {-1.25e-10, "-1.25e-10"}, {5e-324, "5e-324"}};
  for (const auto& [d, want] : cases) {
    std::string s;
    ASSERT_TRUE(appendJSONFloat(s, d));
    EXPECT_EQ(s, want) << want;
    EXPECT_EQ(std::strtod(s.c_str(), nullptr), d);
  }
}

TEST(RustJSON, StringEscapes) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {std::string("\x01\x1f", 2), R"("\u0001\u001f")"},
      {"<&>", R"("<&>")"},
      {"\xE2\x80\xA8\xE2\x80\xA9", R"("\u2028\u2029")"},
      {"\xC3\xA9\xF0\x9F\x98\x80", "\"\xC3\xA9\xF0\x9F\x98\x80\""},
      {"a\xFF" "b", "\"a\xEF\xBF\xBD" "b\""},
      {"\xC0\xAF", "\"\xEF\xBF\xBD\xEF\xBF\xBD\""},
      {"\xED\xA0\x80", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},
      {"\xE2\x82", "\"\xEF\xBF\xBD\xEF\xBF\xBD\""},
  };
  for (const auto& [in, want] : cases) {
    std::string s;
    appendJSONString(s, in);
    EXPECT_EQ(s, want);
  }
  EXPECT_EQ(base64Std(Bytes{}), "");
  EXPECT_EQ(base64Std(Bytes{0xFB, 0xFF}), "+/8=");
  EXPECT_EQ(base64Std(Bytes{'a', 'b', 'c', 'd'}), "YWJjZA==");
}

TEST(RustJSON, ColumnMetadataObject) {
  std::vector<ColumnTypeInfo> cols(2);
  cols[0] = {"id", "INTEGER", 4, false, 0, 0, false, true, ""};
  cols[1] = {"amount", "DECIMAL", 8, true, 18, 2, true, true, ""};
  EXPECT_EQ(encodeRustColumnMetadata(cols),
            R"({"ColumnName":["id","amount"],"MaxByteCount":[4,8],"Nullable":[false,true],)"
            R"("Precision":[0,18],"Scale":[0,2],"TypeName":["INTEGER","DECIMAL"]})");
  EXPECT_EQ(encodeRustColumnMetadata({}),
            R"({"ColumnName":[],"MaxByteCount":[],"Nullable":[],"Precision":[],"Scale":[],"TypeName":[]})");
}

TEST(RustJSON, CombineJSON) {
  const std::vector<std::tuple<std::string, std::string, std::string>> cases = {
      {R"({"b":"1","a":"x"})", R"({"b":"2"})", R"({"a":"x","b":"2"})"},
      {"null", R"({"k":1})", R"({"k":1})"},
      {R"({"k":1})", "null", "null"},
      {R"({"n":1.50,"big":1e21,"dup":1,"dup":2})", "{}", R"({"big":1e+21,"dup":2,"n":1.5})"},
      {R"({"s":"<a&b>\u2028","o":{"z":[true,null],"y":0}})", "{}", R"({"o":{"y":0,"z":[true,null]},"s":"<a&b>\u2028"})"},
  };
  for (const auto& [a, b, want] : cases) {
    std::string out, err;
    ASSERT_TRUE(combineJSON(a, b, out, err)) << a << " + " << b << ": " << err;
    EXPECT_EQ(out, want);
  }
  for (const auto& [a, b] : std::vector<std::pair<std::string, std::string>>{
           {"{", "{}"}, {"{}", "[1]"}, {"5", "{}"}, {"{}", ""},
           {"{}", "{\"deep\":" + std::string(100000, '[') + std::string(100000, ']') + "}"}}) {
    std::string out, err;
    EXPECT_FALSE(combineJSON(a, b, out, err)) << a << " + " << b;
    EXPECT_FALSE(err.empty());
  }
}
