// The fields of a load's later executions: nulls take their column's field,
// a field that nulls alone set takes values of another type that it
// carries exactly, a field set by values takes its own type alone.
#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "quelmarksql/bulk/RushfillLayout.h"
#include "quelmarksql/values/ValueParsers.h"
#include "quelmarksql/wire/WireProtocol.h"

using namespace quelmarksql;

namespace {

QuelmarkValue fixed(std::uint16_t t, std::uint64_t u, std::size_t w) { return newQuelmarkValue(t, bigEndianBytes(u, w)); }
QuelmarkValue dbl(double d) { return fixed(T_FLOAT, std::bit_cast<std::uint64_t>(d), 8); }
QuelmarkValue text(const std::string& s) { return newQuelmarkValue(T_VARCHAR, std::vector<std::uint8_t>(s.begin(), s.end())); }

// The layout entry of a field of type t, as a first execution's null gives it.
bindMetadata fieldOf(std::uint16_t t) {
  bindMetadata e;
  setBindMetadata(BindContext{}, e, 0, 0, DeclaredParamType{}, newQuelmarkBoundNull(t, 0, 0, 0, 0));
  return e;
}

// One value fitted to one field: the value it becomes, or nothing for 515.
std::optional<QuelmarkValue> fit(std::uint16_t uField, bool bNullField, const QuelmarkValue& v) {
  std::vector<NamedValue> row{NamedValue{"", 1, HostValue(v)}};
  std::vector<bindMetadata> abmd(1);
  setBindMetadata(BindContext{}, abmd[0], 0, 0, DeclaredParamType{}, v);
  LoadExecutionValues values(row);
  const auto m = fitLaterExecution(values, abmd, {fieldOf(uField)}, {bNullField});
  if (m) {
    EXPECT_EQ(m->uColumn, 0u);
    EXPECT_EQ(m->uBound, v.m_uCookedDataType);
    EXPECT_EQ(m->uField, uField);
    return std::nullopt;
  }
  EXPECT_EQ(abmd[0].m_uCookedDataType, uField);
  return *row[0].Value.get<QuelmarkValue>();
}

TEST(RushfillLayout, NullFieldTypeByColumn) {
  const std::pair<std::uint16_t, std::uint16_t> cases[] = {
      {T_BYTEINT, T_BIGINT},       {T_SMALLINT, T_BIGINT},      {T_INTEGER, T_BIGINT},  {T_BIGINT, T_BIGINT},
      {T_FLOAT, T_FLOAT},          {T_DECIMAL, T_NUMBER},       {T_NUMBER, T_NUMBER},   {T_VARBYTE, T_VARBYTE},
      {T_BYTE, T_VARBYTE},         {T_LONG_VARBYTE, T_VARBYTE}, {T_VARCHAR, T_VARCHAR}, {T_CHAR, T_VARCHAR},
      {T_DATE_INTEGER, T_VARCHAR}, {T_TIMESTAMP, T_VARCHAR},    {T_PERIOD_DATE, T_VARCHAR}};
  for (const auto& [uColumn, uField] : cases) {
    ColumnMetadata md;
    md.M_uCookedDataType = uColumn;
    EXPECT_EQ(nullFieldType(md), uField) << uColumn;
  }
}

TEST(RushfillLayout, NullFieldsCarryWhatTheyHoldExactly) {
  const std::int64_t kMin = INT64_MIN;
  struct Case {
    std::uint16_t uField;
    QuelmarkValue v;
    std::optional<QuelmarkValue> want;  // nothing: 515
  };
  const Case cases[] = {
      // integers of every width into an integer field, within its range
      {T_BIGINT, fixed(T_BYTEINT, 0xFF, 1), fixed(T_BIGINT, static_cast<std::uint64_t>(-1), 8)},
      {T_BIGINT, fixed(T_INTEGER, 0x80000000u, 4), fixed(T_BIGINT, static_cast<std::uint64_t>(-2147483648LL), 8)},
      {T_SMALLINT, fixed(T_INTEGER, 32767, 4), fixed(T_SMALLINT, 32767, 2)},
      {T_SMALLINT, fixed(T_INTEGER, 32768, 4), std::nullopt},
      // floating values that are whole numbers, BIGINT's ends included
      {T_BIGINT, dbl(-7.0), fixed(T_BIGINT, static_cast<std::uint64_t>(-7), 8)},
      {T_BIGINT, dbl(-9223372036854775808.0), fixed(T_BIGINT, static_cast<std::uint64_t>(kMin), 8)},
      {T_BIGINT, dbl(9223372036854775808.0), std::nullopt},
      {T_BIGINT, dbl(2.5), std::nullopt},
      {T_BIGINT, dbl(std::bit_cast<double>(0x7FF8000000000000ULL)), std::nullopt},
      // integers into FLOAT (the nearest double) and NUMBER (exactly)
      {T_FLOAT, fixed(T_BIGINT, 9007199254740993ULL, 8), dbl(9007199254740992.0)},
      {T_NUMBER, fixed(T_BIGINT, static_cast<std::uint64_t>(kMin), 8),
       ParseQuelmarkValueNumber("-9223372036854775808")},
      // decimal numbers: whole ones into an integer field, any into FLOAT
      // (the nearest double, as the database converts a decimal field)
      {T_BIGINT, ParseQuelmarkValueNumber("-42"), fixed(T_BIGINT, static_cast<std::uint64_t>(-42), 8)},
      {T_BIGINT, ParseQuelmarkValueDecimal("7.00"), fixed(T_BIGINT, 7, 8)},
      {T_BIGINT, ParseQuelmarkValueNumber("9223372036854775808"), std::nullopt},
      {T_BIGINT, ParseQuelmarkValueNumber("0.5"), std::nullopt},
      {T_FLOAT, ParseQuelmarkValueNumber("0.5"), dbl(0.5)},
      {T_FLOAT, ParseQuelmarkValueNumber("-0.1"), dbl(-0.1)},
      {T_FLOAT, ParseQuelmarkValueNumber("1" + std::string(400, '0')), std::nullopt},
      {T_NUMBER, ParseQuelmarkValueDecimal("12.25"), ParseQuelmarkValueNumber("12.25")},
      // floating values into NUMBER as their shortest text, within its range
      {T_NUMBER, dbl(0.5), ParseQuelmarkValueNumber("0.5")},
      {T_NUMBER, dbl(-0.1), ParseQuelmarkValueNumber("-0.1")},
      {T_NUMBER, dbl(1e20), ParseQuelmarkValueNumber("100000000000000000000")},
      {T_NUMBER, dbl(1e300), std::nullopt},
      {T_NUMBER, dbl(std::bit_cast<double>(0x7FF0000000000000ULL)), std::nullopt},
      // texts into VARBYTE as their bytes
      {T_VARBYTE, text("ab"), newQuelmarkValue(T_VARBYTE, {'a', 'b'})},
      // no other
      {T_BIGINT, text("1"), std::nullopt},
      {T_FLOAT, text("0.5"), std::nullopt},
      {T_VARCHAR, fixed(T_INTEGER, 1, 4), std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.v.TypeDesc() + " into " + std::to_string(c.uField));
    const std::optional<QuelmarkValue> got = fit(c.uField, true, c.v);
    ASSERT_EQ(got.has_value(), c.want.has_value());
    if (!got) continue;
    EXPECT_EQ(got->m_uCookedDataType, c.want->m_uCookedDataType);
    EXPECT_TRUE(got->m_bPresent);
    const auto a = got->ValueBytes(), b = c.want->ValueBytes();
    EXPECT_EQ(std::vector<std::uint8_t>(a.begin(), a.end()), std::vector<std::uint8_t>(b.begin(), b.end()));
    // A field set by values takes its own type alone.
    EXPECT_FALSE(fit(c.uField, false, c.v).has_value());
  }
}

TEST(RushfillLayout, FirstExecutionColumnsOfNullsAloneGetNullFields) {
  // Columns INTEGER (an untyped null), FLOAT (a null of the field's own
  // type) and INTEGER (a value).
  std::vector<NamedValue> row{NamedValue{"", 1, HostValue(newQuelmarkBoundNull(T_VARCHAR, 0, 0, 0, 0))},
                              NamedValue{"", 2, HostValue(newQuelmarkBoundNull(T_FLOAT, 0, 0, 0, 0))},
                              NamedValue{"", 3, HostValue(fixed(T_INTEGER, 1, 4))}};
  std::vector<bindMetadata> abmd{fieldOf(T_VARCHAR), fieldOf(T_FLOAT), fieldOf(T_INTEGER)};
  std::vector<ColumnMetadata> columns(3);
  columns[0].M_uCookedDataType = T_INTEGER;
  columns[1].M_uCookedDataType = T_FLOAT;
  columns[2].M_uCookedDataType = T_INTEGER;
  std::vector<bool> abNullFields;
  LoadExecutionValues values(row);
  setNullFields(values, abmd, columns, abNullFields);
  EXPECT_EQ(abNullFields, (std::vector<bool>{true, true, false}));
  EXPECT_EQ(abmd, (std::vector<bindMetadata>{fieldOf(T_BIGINT), fieldOf(T_FLOAT), fieldOf(T_INTEGER)}));
  const QuelmarkValue& v = *row[0].Value.get<QuelmarkValue>();
  EXPECT_EQ(v.m_uCookedDataType, T_BIGINT);
  EXPECT_FALSE(v.m_bPresent);
  EXPECT_EQ(v.ByteCount(), 8u);
}

TEST(RushfillLayout, NullsTakeTheirColumnsField) {
  // A later execution of two columns: an INTEGER field set by values and a
  // BIGINT field set by nulls, bound to nulls of other types (a host's
  // untyped null is VARCHAR) and, in the second row, to an INTEGER value.
  NamedBatchRows batch(2);
  std::vector<QuelmarkValue> r1{newQuelmarkBoundNull(T_VARCHAR, 0, 0, 0, 0), newQuelmarkBoundNull(T_FLOAT, 0, 0, 0, 0)};
  std::vector<QuelmarkValue> r2{newQuelmarkBoundNull(T_VARCHAR, 0, 0, 0, 0), fixed(T_INTEGER, 5, 4)};
  batch.addRow(r1);
  batch.addRow(r2);
  std::vector<bindMetadata> abmd{fieldOf(T_VARCHAR), fieldOf(T_INTEGER)};
  const std::vector<bindMetadata> layout{fieldOf(T_INTEGER), fieldOf(T_BIGINT)};
  LoadExecutionValues values(batch);
  EXPECT_FALSE(fitLaterExecution(values, abmd, layout, {false, true}).has_value());
  EXPECT_EQ(abmd, layout);
  for (std::size_t r = 0; r < 2; ++r) {
    EXPECT_EQ(batch[r][0].m_uCookedDataType, T_INTEGER);
    EXPECT_FALSE(batch[r][0].m_bPresent);
    EXPECT_EQ(batch[r][0].ByteCount(), 4u);
    EXPECT_EQ(batch[r][1].m_uCookedDataType, T_BIGINT);
    EXPECT_EQ(batch[r][1].ByteCount(), 8u);
  }
  EXPECT_TRUE(batch[1][1].m_bPresent);

  // A value that does not fit leaves every value of its column as it was.
  NamedBatchRows bad(1);
  std::vector<QuelmarkValue> b1{newQuelmarkBoundNull(T_VARCHAR, 0, 0, 0, 0)};
  std::vector<QuelmarkValue> b2{text("x")};
  bad.addRow(b1);
  bad.addRow(b2);
  std::vector<bindMetadata> abmdBad{fieldOf(T_VARCHAR)};
  LoadExecutionValues badValues(bad);
  const auto m = fitLaterExecution(badValues, abmdBad, {fieldOf(T_BIGINT)}, {true});
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(m->uBound, T_VARCHAR);
  EXPECT_EQ(m->uField, T_BIGINT);
  EXPECT_EQ(bad[0][0].m_uCookedDataType, T_VARCHAR);
}

}  // namespace
