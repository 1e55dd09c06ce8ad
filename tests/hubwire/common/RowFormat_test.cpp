/*
 * Pins the bytes in which rows and column metadata reach a host. A row is a run of tagged values
 * closed by Z, in either byte order, while the metadata block has a single order. The helpers
 * build the expected bytes independently of the serializer, so a change in framing shows up as a
 * mismatch. The later tests tie the two formats together: the lower-case type letter in the
 * metadata has to agree with the upper-case tag in the row.
 */
#include "hubwire/common/RowFormat.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "quelmarksql/api/Values.h"

using namespace hubwire;
using quelmarksql::HostValue;
using quelmarksql::QuelmarkValue;
using Bytes = std::vector<std::uint8_t>;

namespace {

// Builds a present value from raw bytes as the database delivers them, high byte first. The scale
// matters only to types such as DECIMAL.
QuelmarkValue typed(std::uint16_t uType, Bytes aby, std::uint8_t uScale = 0) {
  QuelmarkValue v;
  v.m_bPresent = true;
  v.m_uCookedDataType = uType;
  v.m_uScale = uScale;
  v.m_abyValue = quelmarksql::makeByteSeq(std::move(aby));
  return v;
}
QuelmarkValue typedText(std::uint16_t uType, const std::string& s) { return typed(uType, Bytes(s.begin(), s.end())); }

Bytes row(std::vector<HostValue> vals, bool le) {
  Bytes b;
  quelmarksql::api::SerializeRow(0, b, vals, le);
  return b;
}
Bytes str(const std::string& s) { return Bytes(s.begin(), s.end()); }
// Spells out a variable-length item: the tag, the length in eight bytes, then the bytes
// themselves. For a size of 5 the big-endian loop shifts by 56 down to 0 and ends in 5, while the
// little-endian loop starts with 5.
Bytes chunk(char tag, const std::string& s, bool le) {
  Bytes b{static_cast<std::uint8_t>(tag)};
  for (int i = 0; i < 8; ++i) b.push_back(static_cast<std::uint8_t>(s.size() >> (8 * (le ? i : 7 - i))));
  b.insert(b.end(), s.begin(), s.end());
  return b;
}
Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

}  // namespace

TEST(RowFormat, TypedValuesByteForByte) {
  struct Case {
    const char* name;
    QuelmarkValue v;
    Bytes be;
    Bytes le;
  };
  // The input bytes are the same for both orders; only the output differs. Narrow integers are
  // widened to four bytes with their sign, so SMALLINT FF FE becomes FF FF FF FE. BIGINT changes
  // form as well as order: big-endian it is eight raw bytes, little-endian it is decimal text
  // behind a length, here a length of 1 and the character 5.
  const std::vector<Case> cases = {
      {"SMALLINT -2", typed(500, {0xFF, 0xFE}), {'I', 0xFF, 0xFF, 0xFF, 0xFE, 'Z'}, {'I', 0xFE, 0xFF, 0xFF, 0xFF, 'Z'}},
      {"INTEGER 42", typed(496, {0, 0, 0, 42}), {'I', 0, 0, 0, 42, 'Z'}, {'I', 42, 0, 0, 0, 'Z'}},
      {"BYTEINT -1", typed(756, {0xFF}), {'I', 0xFF, 0xFF, 0xFF, 0xFF, 'Z'}, {'I', 0xFF, 0xFF, 0xFF, 0xFF, 'Z'}},
      {"BIGINT 5", typed(600, {0, 0, 0, 0, 0, 0, 0, 5}), {'L', 0, 0, 0, 0, 0, 0, 0, 5, 'Z'},
       cat({chunk('L', "5", true), str("Z")})},
      {"null", QuelmarkValue{}, {'N', 'Z'}, {'N', 'Z'}},
      {"DATE text", typedText(748, "2026-12-13"), cat({chunk('U', "2026-12-13", false), str("Z")}),
       cat({chunk('U', "2026-12-13", true), str("Z")})},
      {"TIME", typedText(760, "12:00:00"), cat({chunk('V', "12:00:00", false), str("Z")}),
       cat({chunk('V', "12:00:00", true), str("Z")})},
      {"TIMESTAMP", typedText(764, "2026-12-13 01:02:03"), cat({chunk('X', "2026-12-13 01:02:03", false), str("Z")}),
       cat({chunk('X', "2026-12-13 01:02:03", true), str("Z")})},
      {"VARBYTE", typed(688, {1, 2}), cat({chunk('B', std::string("\x01\x02"), false), str("Z")}),
       cat({chunk('B', std::string("\x01\x02"), true), str("Z")})},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(row({HostValue(c.v)}, false), c.be) << c.name;
    EXPECT_EQ(row({HostValue(c.v)}, true), c.le) << c.name;
  }
}

TEST(RowFormat, TextTagFollowsCookedType) {
  // A DECIMAL's text is M; DATE of type 752 also U; VARCHAR and plain text are S.
  const QuelmarkValue dec = typed(484, {0x04, 0xE2}, 2);  // 12.50
  // The bytes 04 E2 are 1250, which a scale of 2 turns into 12.50.
  const Bytes b = row({HostValue(dec)}, false);
  ASSERT_FALSE(b.empty());
  EXPECT_EQ(b[0], 'M');
  // The expected text comes from the value's own String(), so this line checks the tag and framing
  // and not the digits.
  EXPECT_EQ(b, cat({chunk('M', dec.String(), false), str("Z")}));
  EXPECT_EQ(row({HostValue(typedText(752, "2026-01-01"))}, false)[0], 'U');
  EXPECT_EQ(row({HostValue(typedText(768, "12:00:00+00:00"))}, false)[0], 'W');
  EXPECT_EQ(row({HostValue(typedText(772, "x"))}, false)[0], 'Y');
  EXPECT_EQ(row({HostValue(std::string("plain"))}, false), cat({chunk('S', "plain", false), str("Z")}));
  // Unsupported kinds are sent as null.
  EXPECT_EQ(row({HostValue::Other("bool")}, false), (Bytes{'N', 'Z'}));
  // Several columns in order.
  EXPECT_EQ(row({HostValue(), HostValue(std::int16_t{1})}, false), (Bytes{'N', 'I', 0, 0, 0, 1, 'Z'}));
}

// Each column is written as name, type name, type letter, length, precision, scale and
// nullability.
TEST(RowFormat, MetadataBlockIsBigEndianWithLetters) {
  std::vector<ColumnTypeInfo> cols(2);
  cols[0].sName = "id";
  cols[0].sTypeName = "DECIMAL";
  cols[0].nLength = 8;
  cols[0].bHasPrecisionScale = true;
  cols[0].nPrecision = 18;
  cols[0].nScale = 2;
  // Cleared explicitly because the second column, which leaves the flag alone, is expected to come
  // out as nullable.
  cols[0].bNullable = false;
  cols[1].sName = "name";
  cols[1].sTypeName = "VARCHAR";
  cols[1].nLength = 300;
  // Without a precision and scale the column writes N twice, so NNT reads as no precision, no
  // scale, nullable. The length 300 ends in 01 2C, which is 256 + 44.
  const Bytes want = cat({chunk('S', "id", false), chunk('S', "DECIMAL", false), chunk('S', "m", false),
                          {'L', 0, 0, 0, 0, 0, 0, 0, 8}, {'L', 0, 0, 0, 0, 0, 0, 0, 18}, {'L', 0, 0, 0, 0, 0, 0, 0, 2},
                          str("F"), chunk('S', "name", false), chunk('S', "VARCHAR", false), chunk('S', "s", false),
                          {'L', 0, 0, 0, 0, 0, 0, 1, 0x2C}, str("NNT"), str("Z")});
  EXPECT_EQ(serializeColumnMetadata(cols), want);
  // An empty column list still yields the closing Z.
  EXPECT_EQ(serializeColumnMetadata({}), (Bytes{'Z'}));
}

TEST(RowFormat, TypeLetters) {
  const std::vector<std::pair<std::string, std::string>> typedNames = {
      {"DATE", "u"}, {"TIME", "v"}, {"TIMESTAMP", "x"}, {"TIME WITH TIME ZONE", "w"},
      {"TIMESTAMP WITH TIME ZONE", "y"}, {"DECIMAL", "m"}, {"NUMBER", "m"}, {"BLOB", "b"}, {"BYTE", "b"},
      {"VARBYTE", "b"}, {"LONG VARBYTE", "b"}, {"LOCATOR(BLOB)", "b"}, {"LOCATOR(CLOB)", "b"},
      {"LOCATOR(JSON)", "b"}, {"LOCATOR(XML)", "b"}, {"FLOAT", "d"}, {"BYTEINT", "i"}, {"SMALLINT", "i"},
      {"INTEGER", "i"}, {"BIGINT", "l"}, {"VARCHAR", "s"}, {"INTERVAL DAY", "s"},
      // Their values arrive as text (tag S), so the letter says s.
      {"DATASET STORAGE FORMAT CSV", "s"}, {"DATASET STORAGE FORMAT AVRO", "s"}};
  // The scan-typed flag keeps its default here, so the letter is derived from the SQL type name.
  for (const auto& [name, letter] : typedNames) {
    ColumnTypeInfo c;
    c.sTypeName = name;
    EXPECT_EQ(typeCode(c), letter) << name;
  }
  const std::vector<std::pair<std::string, std::string>> native = {
      {"bytes", "b"}, {"float64", "d"}, {"int8", "i"}, {"int16", "i"}, {"int32", "i"}, {"int64", "l"}, {"string", "s"}};
  for (const auto& [kind, letter] : native) {
    ColumnTypeInfo c;
    c.sTypeName = "DATE";  // ignored for native scan types
    c.bScanTyped = false;
    c.sNativeKind = kind;
    EXPECT_EQ(typeCode(c), letter) << kind;
  }
}

TEST(RowFormat, DatasetColumnLetterAgreesWithRowTag) {
  // A host that trusts the metadata letter must decode the row tag the
  // values really carry.
  const std::vector<std::pair<std::uint16_t, std::string>> cols = {{516, "DATASET STORAGE FORMAT CSV"},
                                                                   {512, "DATASET STORAGE FORMAT AVRO"}};
  for (const auto& [uType, name] : cols) {
    const Bytes b = row({HostValue(typedText(uType, "a,b\n1,2\n"))}, false);
    ColumnTypeInfo c;
    c.sTypeName = name;
    ASSERT_FALSE(b.empty());
    // Lower-casing the tag gives the letter to expect: both dataset types are sent with tag S, so
    // the metadata has to say s.
    EXPECT_EQ(std::string(1, static_cast<char>(std::tolower(b[0]))), typeCode(c)) << name;
  }
}
