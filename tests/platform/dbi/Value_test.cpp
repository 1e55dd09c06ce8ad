/*
 * Checks how a database Value reports its kind, its type name and its printed text, from null
 * through numbers and strings to times, batches and objects. A table pairs each constructed Value
 * with the three answers expected of it, and one loop asks for all three. Token is a user-defined
 * object, so the same table also shows an object's own type name and text coming through. Typed
 * access to an object and the text of a lone NamedValue are checked after the loop.
 */
#include "platform/dbi/Value.h"

#include <gtest/gtest.h>

#include "platform/Format.h"

namespace qm::dbi {
namespace {

class Token final : public ValueObject {
 public:
  explicit Token(std::string text) : text_(std::move(text)) {}
  std::string TypeName() const override { return "Token"; }
  std::string String() const override { return text_; }

 private:
  std::string text_;
};

TEST(DbiValue, KindsNamesAndText) {
  struct Case {
    Value value;
    Kind kind;
    std::string typeName;
    std::string text;
  };
  // The C++ type of the argument picks the kind, so the exact types matter: a bare 42 is Int32
  // while NativeInt{5} is Int. An unset Nullable prints <nil> like null but keeps its own kind.
  const Case cases[] = {
      {Value(), Kind::Null, "null", "<nil>"},
      {Value(false), Kind::Bool, "bool", "false"},
      {Value(std::int8_t{-1}), Kind::Int8, "int8", "-1"},
      {Value(std::int16_t{300}), Kind::Int16, "int16", "300"},
      {Value(42), Kind::Int32, "int32", "42"},
      {Value(std::int64_t{-9}), Kind::Int64, "int64", "-9"},
      {Value(NativeInt{5}), Kind::Int, "int", "5"},
      {Value(std::uint8_t{200}), Kind::Uint8, "uint8", "200"},
      {Value(std::uint32_t{7}), Kind::Uint32, "uint32", "7"},
      {Value(NativeUint{8}), Kind::Uint, "uint", "8"},
      {Value(1.5f), Kind::Float32, "float32", "1.5"},
      {Value(0.1), Kind::Float64, "float64", "0.1"},
      {Value("héllo"), Kind::Text, "text", "héllo"},
      {Value(std::string_view("view")), Kind::Text, "text", "view"},
      {Value(Bytes{0xE1, 0x13}), Kind::Bytes, "bytes", "[225 19]"},
      {Value(RawBytes{{1}}), Kind::RawBytes, "raw bytes", "[1]"},
      {Value(Time(std::chrono::seconds(-1))), Kind::Time, "time", "1969-12-31T23:59:59.000000000Z"},
      {Value(Nullable<std::string>{"s", true}), Kind::NullableText, "nullable text", "s"},
      {Value(Nullable<std::int32_t>{}), Kind::NullableInt32, "nullable int32", "<nil>"},
      {Value(Nullable<std::uint8_t>{65, true}), Kind::NullableByte, "nullable byte", "65"},
      {Value(Nullable<Time>{}), Kind::NullableTime, "nullable time", "<nil>"},
      {Value(std::make_shared<Batch>(Batch{{Value(1)}})), Kind::Batch, "batch", "[[1]]"},
      {Value(std::make_shared<NamedBatch>(NamedBatch{{NamedValue(1, "", Value("a"))}})), Kind::NamedBatch,
       "named batch", "[[{1 a}]]"},
      {Value(std::make_shared<Token>("tok")), Kind::Object, "Token", "tok"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.value.kind(), c.kind) << c.typeName;
    EXPECT_EQ(c.value.TypeName(), c.typeName);
    EXPECT_EQ(Sprintf("%v", c.value), c.text) << c.typeName;
  }
  EXPECT_EQ(KindName(Kind::Any), "any");
  const Value obj(std::make_shared<Token>("x"));
  // ASSERT stops the test on an empty result, since the next line dereferences it.
  ASSERT_TRUE(obj.GetObject<Token>());
  EXPECT_EQ(obj.GetObject<Token>()->String(), "x");
  EXPECT_FALSE(Value(1).GetObject<Token>());
  // With a name the text is {2 p 3}; the unnamed value in the batch row above prints as {1 a},
  // leaving no gap.
  EXPECT_EQ(Sprintf("%v", NamedValue(2, "p", Value(3))), "{2 p 3}");
}

}  // namespace
}  // namespace qm::dbi
