/*
 * Checks the JSON text helpers against tables of inputs and exact outputs. Numbers and strings are
 * appended to a caller's string, and two objects are merged into one text. Comparison is byte for
 * byte, so key order, number form and choice of escapes belong to the contract.
 */
#include "hubwire/common/JSONMerge.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

using namespace hubwire;

TEST(JSONMerge, FloatForms) {
  // The switch to exponent form is pinned from both sides: 1e20 and 1e-6 stay in plain digits,
  // 1e21 and 1e-7 do not.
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

TEST(JSONMerge, StringEscapes) {
  // In the ill-formed inputs each bad byte becomes its own U+FFFD (EF BF BD), so the encoded
  // surrogate ED A0 80 yields three.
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
}

TEST(JSONMerge, CombineJSON) {
  // Keys come out sorted and the second object wins. A null first argument acts as an empty
  // object, but a null second one makes the result null.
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
  // The last pair nests 100000 arrays, which has to come back as an error with a text.
  for (const auto& [a, b] : std::vector<std::pair<std::string, std::string>>{
           {"{", "{}"}, {"{}", "[1]"}, {"5", "{}"}, {"{}", ""},
           {"{}", "{\"deep\":" + std::string(100000, '[') + std::string(100000, ']') + "}"}}) {
    std::string out, err;
    EXPECT_FALSE(combineJSON(a, b, out, err)) << a << " + " << b;
    EXPECT_FALSE(err.empty());
  }
}
