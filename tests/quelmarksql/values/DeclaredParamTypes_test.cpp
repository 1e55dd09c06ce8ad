// Parameter types declared in the request text (validateMappedValue,
// convertMappedValue) and the checks of directly bound values.
#include "quelmarksql/values/DeclaredParamTypes.h"

#include <gtest/gtest.h>

#include <bit>
#include <string>
#include <vector>

#include "quelmarksql/BindTestSupport.h"
#include "quelmarksql/values/BindValidation.h"
#include "quelmarksql/values/ValueParsers.h"

namespace quelmarksql {
namespace {

using namespace bindtest;

// The declared type code alone picks which kind of host value may pass, and each refusal carries
// its own code: 339 where a string is needed, 340 for a byte array, 341 for a locator, 573 for an
// integer. A null passes for ordinary types such as 448, 496 and 692 but is refused for the
// locator type 424.
TEST(ValidateMappedValue, AcceptedKindsByDeclaredType) {
  struct Case {
    std::uint16_t type;
    HostValue in;
    int code;  // 0: accepted
    std::string message;
  };
  // The match is on the exact host type, not on whether the value would fit: BIGINT refuses an
  // int32 even though widening would lose nothing. The two dataset formats differ as well, since
  // AVRO (512) refuses a string while CSV (516) insists on one. Type 400 lets a value of an
  // unrelated kind through.
  const Case cases[] = {
      {408, Bytes{1}, 0, ""},
      {884, HostRawBytes{makeByteSeq({1})}, 0, ""},
      {424, HostNull{}, 341, "Parameter 4 locator value must be a byte array not <nil>"},
      {860, std::string("x"), 341, "Parameter 4 locator value must be a byte array not string"},
      {448, std::string("x"), 0, ""},
      {448, HostNull{}, 0, ""},
      {448, std::int64_t{1}, 339, "Parameter 4 type VARCHAR value must be a string not int64"},
      {484, 1.5, 339, "Parameter 4 type DECIMAL value must be a string not float64"},
      {832, Bytes{1}, 339, "Parameter 4 type PERIOD(DATE) value must be a string not []byte"},
      {516, std::int32_t{1}, 339, "Parameter 4 type DATASET STORAGE FORMAT CSV value must be a string not int32"},
      {800, HostValue::Other("bool"), 339, "Parameter 4 type INTERVAL DAY TO SECOND value must be a string not bool"},
      {496, std::int64_t{1}, 0, ""},
      {496, HostNull{}, 0, ""},
      {496, std::string("12"), 573, "Parameter 4 type INTEGER value must be an integer not string"},
      {600, std::int32_t{1}, 573, "Parameter 4 type BIGINT value must be an integer not int32"},
      {688, Bytes{1}, 0, ""},
      {512, std::string("x"), 340, "Parameter 4 type DATASET STORAGE FORMAT AVRO value must be a byte array not string"},
      {692, HostNull{}, 0, ""},
      {400, HostValue::Other("anything"), 0, ""},
  };
  for (const Case& c : cases) {
    // The number is printed as given, so 4 comes out as "Parameter 4". validateQuelmarkValue
    // counts from zero instead, and passing one function's number to the other would name the
    // wrong parameter.
    const qm::Error err = validateMappedValue(BindContext{}, 4, c.type, c.in);
    if (c.code == 0) {
      EXPECT_TRUE(err.IsNil()) << c.type << " " << err.Text();
    } else {
      EXPECT_EQ(errorCode(err), c.code) << c.type;
      EXPECT_EQ(errorMessage(err), c.message);
    }
  }
}

// An int64 is the right kind for each of these types, so only its magnitude can make it fail. The
// same error code 573 covers both a wrong kind and a value out of range.
TEST(ValidateMappedValue, IntegersOutsideTheDeclaredRangeAreRefused) {
  struct Case {
    std::uint16_t type;
    std::int64_t n;
    bool ok;
  };
  // Each narrow type is tried at both limits and one step past them, for example 127 and 128 for
  // type 756. Type 600 has only accepted rows because an int64 cannot hold anything outside its
  // range.
  const Case cases[] = {
      {496, 2147483647, true},  {496, -2147483648LL, true}, {496, 2147483648LL, false}, {496, -2147483649LL, false},
      {500, 32767, true},       {500, -32768, true},        {500, 32768, false},        {500, -32769, false},
      {756, 127, true},         {756, -128, true},          {756, 128, false},          {756, -129, false},
      {600, INT64_MIN, true},   {600, INT64_MAX, true},
  };
  for (const Case& c : cases) {
    const qm::Error err = validateMappedValue(BindContext{}, 1, c.type, c.n);
    EXPECT_EQ(err.IsNil(), c.ok) << c.type << " " << c.n;
    if (!c.ok) {
      EXPECT_EQ(errorCode(err), 573);
      EXPECT_NE(errorMessage(err).find(qm::Sprintf("must be an integer not out-of-range int64 %v", c.n)),
                std::string::npos);
    }
    // The conversion never cuts such a value to its low bits either.
    bindMetadata md;
    // This call doesn't depend on the validation result above, so the conversion must refuse
    // out-of-range input by itself. With truncation, 32768 declared as type 500 would wrap to
    // -32768 and still look like a valid value.
    const QuelmarkValue v = convertMappedValue(BindContext{}, c.type, 0, 0, 0, 0, md, c.n);
    EXPECT_EQ(v.Err().IsNil(), c.ok);
    // The result is dereferenced only for accepted rows, where the conversion has produced an
    // integer.
    if (c.ok) EXPECT_EQ(v.AsNullInt64()->Int64, c.n);
  }
}

// The fields stand in the order convertMappedValue takes them, because the tables fill them by
// position. Fields that a type does not use are left at zero.
struct Decl {
  std::uint16_t type;
  std::uint16_t digits;
  std::uint64_t bytes;
  std::uint8_t prec;
  std::uint8_t scale;
};

// Callers that don't look at the metadata can omit it and a local one absorbs the writes. Without
// a registry the context gets no callback for deferred values, which the dataset test uses to
// provoke an error.
QuelmarkValue convert(const Decl& d, const HostValue& v, bindMetadata* pmd = nullptr, Registry* reg = nullptr) {
  BindContext ctx;
  if (reg) ctx.registerDeferredLob = reg->fn();
  bindMetadata md;
  return convertMappedValue(ctx, d.type, d.digits, d.bytes, d.prec, d.scale, pmd ? *pmd : md, v);
}

TEST(ConvertMappedValue, PresentValuesByDeclaredType) {
  struct Case {
    const char* name;
    Decl decl;
    HostValue in;
    std::uint16_t type;
    Bytes bytes;
    std::uint8_t scale;
  };
  // The bytes follow from the text and the declaration. DECIMAL(10,4) scales 1.5 to 15000, or
  // 0x3A98, in eight bytes, while DECIMAL(5,0) keeps the three decimals of 12.345 and reports
  // scale 3. CHAR(5) drops a two-byte character that would straddle the limit and pads with a
  // space. BYTE(4) pads with zeros but leaves longer input whole. DATE stores (2000 - 1900) *
  // 10000 + 101 = 1000101, or 0x0F42A5.
  const Case cases[] = {
      {"CHAR(5) short", {452, 0, 5, 0, 0}, std::string("ab"), 452, {'a', 'b', ' ', ' ', ' '}, 0},
      {"CHAR(5) long", {452, 0, 5, 0, 0}, std::string("abcdefg"), 452, {'a', 'b', 'c', 'd', 'e'}, 0},
      {"CHAR(5) utf8", {452, 0, 5, 0, 0}, std::string("abcd\xC3\xA9"), 452, {'a', 'b', 'c', 'd', ' '}, 0},
      {"CHAR(0)", {452, 0, 0, 0, 0}, std::string("abc"), 452, {'a', 'b', 'c'}, 0},
      {"BYTE(4) short", {692, 0, 4, 0, 0}, Bytes{1, 2}, 692, {1, 2, 0, 0}, 0},
      {"BYTE(4) long", {692, 0, 4, 0, 0}, Bytes{1, 2, 3, 4, 5, 6}, 692, {1, 2, 3, 4, 5, 6}, 0},
      {"DECIMAL(10,4)", {484, 0, 0, 10, 4}, std::string("1.5"), 484, {0, 0, 0, 0, 0, 0, 0x3A, 0x98}, 4},
      {"DECIMAL(5,0)", {484, 0, 0, 5, 0}, std::string("12.345"), 484, {0, 0, 0x30, 0x39}, 3},
      {"DECIMAL(4,2) 1.5", {484, 0, 0, 4, 2}, std::string("1.5"), 484, {0x00, 0x96}, 2},
      {"DECIMAL(4,2) 12.25", {484, 0, 0, 4, 2}, std::string("12.25"), 484, {0x04, 0xC9}, 2},
      {"INTEGER", {496, 0, 0, 0, 0}, std::int64_t{-2}, 496, {0xFF, 0xFF, 0xFF, 0xFE}, 0},
      {"SMALLINT", {500, 0, 0, 0, 0}, std::int64_t{258}, 500, {1, 2}, 0},
      {"BIGINT", {600, 0, 0, 0, 0}, std::int64_t{1}, 600, {0, 0, 0, 0, 0, 0, 0, 1}, 0},
      {"BYTEINT", {756, 0, 0, 0, 0}, std::int64_t{-128}, 756, {0x80}, 0},
      {"VARCHAR", {448, 0, 10, 0, 0}, std::string("x"), 448, {'x'}, 0},
      {"LONG VARCHAR", {456, 0, 0, 0, 0}, std::string("x"), 456, {'x'}, 0},
      {"DATE ANSI", {748, 0, 0, 0, 0}, std::string("2000-01-01"), 748, {'2', '0', '0', '0', '-', '0', '1', '-', '0', '1'}, 0},
      {"DATE", {752, 0, 0, 0, 0}, std::string("2000-01-01"), 752, {0x00, 0x0F, 0x42, 0xA5}, 0},
      {"XML", {852, 0, 0, 0, 0}, std::string("<a/>"), 852, {'<', 'a', '/', '>'}, 0},
      {"JSON", {880, 0, 0, 0, 0}, std::string("{}"), 880, {'{', '}'}, 0},
      {"FLOAT", {480, 0, 0, 0, 0}, std::string("1.5"), 480, bigEndianBytes(std::bit_cast<std::uint64_t>(1.5), 8), 0},
      {"NUMBER", {604, 0, 0, 0, 0}, std::string("100"), 604, {0xFF, 0xFE, 0x01}, 0},
      {"VARBYTE", {688, 0, 0, 0, 0}, Bytes{9}, 688, {9}, 0},
      {"LONG VARBYTE", {696, 0, 0, 0, 0}, Bytes{9}, 696, {9}, 0},
      {"LOCATOR", {408, 0, 0, 0, 0}, Bytes{7, 7}, 408, {7, 7}, 0},
      {"TIME", {760, 0, 0, 0, 3}, std::string("10:00:00.123"), 760, {'1', '0', ':', '0', '0', ':', '0', '0', '.', '1', '2', '3'}, 0},
      {"INTERVAL", {788, 2, 0, 0, 0}, std::string(" 12"), 788, {' ', '1', '2'}, 0},
      {"PERIOD(DATE)", {832, 0, 0, 0, 0}, std::string("2000-01-01,2000-01-01"), 832,
       {0x00, 0x0F, 0x42, 0xA5, 0x00, 0x0F, 0x42, 0xA5}, 0},
      {"PERIOD(TIME)", {836, 0, 0, 0, 0}, std::string("00:00:01,00:00:02"), 836,
       {0, 0x0F, 0x42, 0x40, 0, 0, 0, 0x1E, 0x84, 0x80, 0, 0}, 0},
  };
  for (const Case& c : cases) {
    const QuelmarkValue v = convert(c.decl, c.in);
    // A failed conversion ends the test here, before CopyBytes is dereferenced below.
    ASSERT_TRUE(v.Err().IsNil()) << c.name << ": " << v.Err().Text();
    EXPECT_TRUE(v.Valid()) << c.name;
    EXPECT_EQ(v.CookedDataType(), c.type) << c.name;
    EXPECT_EQ(*v.CopyBytes(), c.bytes) << c.name;
    EXPECT_EQ(v.m_uScale, c.scale) << c.name;
    // A present value leaves the stored count at zero even when a length was declared, as with
    // CHAR(5), so its size has to come from its bytes.
    EXPECT_EQ(v.m_uByteCount, 0u) << c.name;
  }
  const QuelmarkValue ptz = convert({840, 0, 0, 0, 0}, std::string("10:00:00+05:30,11:00:00-03:00"));
  EXPECT_EQ(ptz.String(), "10:00:00+05:30,11:00:00-03:00");
  // The size is two equal halves, 10 bytes per timestamp, and 12 when each also carries a time
  // zone.
  EXPECT_EQ(convert({844, 0, 0, 0, 0}, std::string("2000-01-01 00:00:00,2000-01-01 00:00:01")).ByteCount(), 20u);
  EXPECT_EQ(convert({848, 0, 0, 0, 0}, std::string("2000-01-01 00:00:00+01:00,2000-01-01 00:00:01+01:00")).ByteCount(),
            24u);
}

TEST(ConvertMappedValue, NullsAreTypedByTheDeclaration) {
  struct Case {
    Decl decl;
    std::uint16_t type;
    std::uint64_t count;
    std::uint8_t scale;
  };
  // With no data to measure, the size comes from the declaration. Type 760 with scale 3 needs 8 +
  // 1 + 3 = 12 characters, and type 800 with two digits and scale 3 needs 1 + 2 + 9 + 1 + 3 = 16.
  // DECIMAL(10,2) takes eight bytes, while variable-length types report 0 even if a length was
  // declared.
  const Case cases[] = {
      {{448, 0, 10, 0, 0}, 448, 0, 0},  {{452, 0, 5, 0, 0}, 452, 5, 0},   {{692, 0, 4, 0, 0}, 692, 4, 0},
      {{484, 0, 0, 10, 2}, 484, 8, 2},  {{496, 0, 0, 0, 0}, 496, 4, 0},   {{500, 0, 0, 0, 0}, 500, 2, 0},
      {{756, 0, 0, 0, 0}, 756, 1, 0},   {{600, 0, 0, 0, 0}, 600, 8, 0},   {{480, 0, 0, 0, 0}, 480, 8, 0},
      {{752, 0, 0, 0, 0}, 752, 4, 0},   {{760, 0, 0, 0, 3}, 760, 12, 0},  {{772, 0, 0, 0, 0}, 772, 25, 0},
      {{800, 2, 0, 0, 3}, 800, 16, 3},  {{788, 2, 0, 0, 0}, 788, 3, 0},   {{836, 0, 0, 0, 2}, 836, 12, 2},
      {{832, 0, 0, 0, 0}, 832, 8, 0},   {{604, 0, 0, 0, 0}, 604, 0, 0},   {{688, 0, 0, 0, 0}, 688, 0, 0},
  };
  for (const Case& c : cases) {
    const QuelmarkValue v = convert(c.decl, HostNull{});
    EXPECT_TRUE(v.Err().IsNil());
    EXPECT_FALSE(v.Valid());
    EXPECT_EQ(v.CookedDataType(), c.type) << c.decl.type;
    EXPECT_EQ(v.ByteCount(), c.count) << c.decl.type;
    EXPECT_EQ(v.m_uScale, c.scale) << c.decl.type;
  }
}

TEST(ConvertMappedValue, DatasetsBecomeDeferredTokens) {
  // One registry serves the whole test, so tokens keep counting up: the first dataset gets 1 and
  // the second 2, each written as four big-endian bytes.
  Registry reg;
  bindMetadata md;
  const QuelmarkValue avro = convert({512, 0, 0, 0, 0}, Bytes{1, 2, 3}, &md, &reg);
  EXPECT_EQ(avro.CookedDataType(), 404);
  EXPECT_EQ(*avro.CopyBytes(), (Bytes{0, 0, 0, 1}));
  // The value itself travels as a locator type, so the metadata has to carry the dataset type,
  // here the declared code plus one.
  EXPECT_EQ(md.m_uServerDataType, 513);
  EXPECT_EQ(*reg.lobs.at(1), (Bytes{1, 2, 3}));

  bindMetadata md2;
  const QuelmarkValue csv = convert({516, 0, 0, 0, 0}, std::string("a,b"), &md2, &reg);
  EXPECT_EQ(csv.CookedDataType(), 420);
  EXPECT_EQ(*csv.CopyBytes(), (Bytes{0, 0, 0, 2}));
  EXPECT_EQ(md2.m_uServerDataType, 517);

  // A null dataset keeps the same locator type, four-byte size and server type as a present one.
  // The fresh metadata object ensures that 517 was set by this call and not left from the previous
  // one.
  bindMetadata md3;
  const QuelmarkValue nullCsv = convert({516, 0, 0, 0, 0}, HostNull{}, &md3, &reg);
  EXPECT_EQ(nullCsv.CookedDataType(), 420);
  EXPECT_EQ(nullCsv.ByteCount(), 4u);
  EXPECT_EQ(md3.m_uServerDataType, 517);

  EXPECT_TRUE(convert({512, 0, 0, 0, 0}, Bytes{1}).Err()) << "no registry: an error, not a made-up token";
}

TEST(ConvertMappedValue, ParseFailuresStayInTheValue) {
  struct Case {
    Decl decl;
    std::string text;
    std::string want;
  };
  // The scale case fails on digit count: 38 nines with two more decimals would need 40 digits. The
  // CHAR case has a harmless two-character text, so the declared length alone must trigger the
  // error.
  const Case cases[] = {
      {{484, 0, 0, 5, 0}, "abc", "Invalid decimal value abc"},
      {{484, 0, 0, 38, 2}, std::string(38, '9'), "Desired scale 2 is too large for decimal value " + std::string(38, '9')},
      {{604, 0, 0, 0, 0}, "1.2.3", "Value must contain one decimal point at most: 1.2.3"},
      {{752, 0, 0, 0, 0}, "2000-02-30", "Invalid date value 2000-02-30"},
      {{832, 0, 0, 0, 0}, "2000-01-01", "Period value must contain one comma: 2000-01-01"},
      {{840, 0, 0, 0, 0}, "10:00:00+15:00,10:00:00+00:00", "Invalid time zone hour 10:00:00+15:00"},
      {{452, 0, 4000000000, 0, 0}, "ab", "Declared length 4000000000 of type CHAR is too large"},
  };
  for (const Case& c : cases) {
    const QuelmarkValue v = convert(c.decl, c.text);
    ASSERT_TRUE(v.Err()) << c.text;
    EXPECT_FALSE(v.Valid());
    const std::string& t = v.Err().Text();
    // Only the first line of the error text is compared. If there is no line break, find returns
    // npos and substr yields the whole text.
    EXPECT_EQ(t.substr(0, t.find('\n')), c.want);
  }
  EXPECT_TRUE(convert({480, 0, 0, 0, 0}, std::string("x")).Err());
  EXPECT_EQ(convert({692, 0, 70000, 0, 0}, Bytes{1}).Err().Text().substr(0, 41), "Declared length 70000 of type BYTE is too");
  // 65535 is the largest declared BYTE length shown to be accepted.
  EXPECT_TRUE(convert({692, 0, 65535, 0, 0}, Bytes{1}).Err().IsNil());
}

TEST(ValidateQuelmarkValue, LengthAndTypeChecks) {
  struct Case {
    QuelmarkValue v;
    int code;
    std::string message;
  };
  // NUMBER has two limits with different codes: 256 bytes gives 337, 20 bytes gives 335, and 19
  // passes. A null DECIMAL passes with a zero size, though a present one of three bytes is
  // refused. The longest accepted TIME is 8 + 1 + 6 = 15 characters.
  const Case cases[] = {
      {newQuelmarkValue(416, {'a'}), 338, "Parameter 3 has unsupported SQL data type CLOB 416"},
      {newQuelmarkValue(1, {}), 338, "Parameter 3 has unsupported SQL data type unknown 1"},
      {newQuelmarkValue(448, Bytes(65536, 'a')), 337, "Parameter 3 SQL data type VARCHAR 448 length 65536 is too large"},
      {newQuelmarkValue(604, Bytes(256, 1)), 337, "Parameter 3 SQL data type NUMBER 604 length 256 is too large"},
      {newQuelmarkValue(484, Bytes(3, 1)), 336, "Parameter 3 SQL data type DECIMAL 484 invalid length 3"},
      {newQuelmarkValue(604, Bytes(20, 1)), 335, "Parameter 3 SQL data type NUMBER 604 length 20 is too large"},
      {newQuelmarkValue(760, Bytes(9, '0')), 334, "Parameter 3 SQL data type TIME 760 invalid length 9"},
      {newQuelmarkValue(776, Bytes(6, '1')), 334, "Parameter 3 SQL data type INTERVAL YEAR 776 invalid length 6"},
      {newQuelmarkBoundNull(484, 0, 0, 0, 0), 0, ""},
      {newQuelmarkValue(448, Bytes(65535, 'a')), 0, ""},
      {newQuelmarkValue(604, Bytes(19, 1)), 0, ""},
      {newQuelmarkValue(760, Bytes(15, '0')), 0, ""},
      {newQuelmarkValue(800, Bytes(21, '0')), 0, ""},
      {newQuelmarkValue(404, {0, 0, 0, 1}), 0, ""},
  };
  for (const Case& c : cases) {
    // The index is zero-based, so 2 is reported as "Parameter 3".
    const qm::Error err = validateQuelmarkValue(BindContext{}, 2, c.v);
    if (c.code == 0) {
      EXPECT_TRUE(err.IsNil()) << c.v.TypeDesc() << err.Text();
    } else {
      EXPECT_EQ(errorCode(err), c.code) << c.v.TypeDesc();
      EXPECT_EQ(errorMessage(err), c.message);
    }
  }
}

}  // namespace
}  // namespace quelmarksql
