/*
 * Pins down how bound host values become typed values with metadata, and which error each refusal
 * gives. Single-row tests call validateBindValues, which replaces the arguments in place and fills
 * one bindMetadata per argument. Batch tests mostly go through BatchRun, which calls
 * validateBatchValues and keeps the arguments, metadata, error and registered large objects for
 * the checks. A batch has to settle on one type and width per column, so a later row can change
 * earlier ones. Other tests cover row storage and its block pool, stop contexts, the kinds
 * HostValue accepts and debug output.
 */
#include "quelmarksql/values/BindValidation.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <bit>
#include <string>
#include <vector>

#include "quelmarksql/BindTestSupport.h"
#include "quelmarksql/values/ValueParsers.h"

namespace quelmarksql {
namespace {

using namespace bindtest;

// Numbers the arguments from 1, as the error texts do, and leaves their names empty. Tests keep
// the result in a variable that is not const, because validation writes the converted values back
// into it.
std::vector<NamedValue> row(std::vector<HostValue> values) {
  std::vector<NamedValue> out;
  for (std::size_t i = 0; i < values.size(); ++i) out.push_back({"", static_cast<std::int64_t>(i + 1), values[i]});
  return out;
}

QuelmarkValue text(std::uint16_t t, const std::string& s) { return newQuelmarkValue(t, Bytes(s.begin(), s.end())); }

TEST(ValidateBindValues, HostValueTable) {
  struct Case {
    const char* name;
    HostValue in;
    std::uint16_t type;
    bool present;
    Bytes bytes;
    bindMetadata md;
  };
  // As a double, 1.5 has the bit pattern 0x3FF8000000000000, so the expected bytes are 3F F8 and
  // six zeros.
  const Bytes f15 = bigEndianBytes(std::bit_cast<std::uint64_t>(1.5), 8);
  // The metadata initializers start with type code, nullable type code, byte count, precision and
  // scale. A null 64-bit integer keeps its width of 8, while a null text has width 0, and an
  // untyped null counts as text. Decimal 12.25 is stored as the integer 1225, which is 0x04C9, in
  // two bytes with scale 2. The long and JSON types announce a set maximum, such as 32000,
  // whatever the length of the value.
  const Case cases[] = {
      {"none", HostNull{}, 448, false, {}, {448, 449, 0, 0, 0, 0, 0}},
      {"int32", std::int32_t{-2}, 496, true, {0xFF, 0xFF, 0xFF, 0xFE}, {496, 497, 4, 0, 0, 0, 0}},
      {"int16", std::int16_t{258}, 500, true, {0x01, 0x02}, {500, 501, 2, 0, 0, 0, 0}},
      {"int8", std::int8_t{-1}, 756, true, {0xFF}, {756, 757, 1, 0, 0, 0, 0}},
      {"int64", std::int64_t{1}, 600, true, {0, 0, 0, 0, 0, 0, 0, 1}, {600, 601, 8, 0, 0, 0, 0}},
      {"double", 1.5, 480, true, f15, {480, 481, 8, 0, 0, 0, 0}},
      {"text", std::string("abc"), 448, true, {'a', 'b', 'c'}, {448, 449, 3, 0, 0, 0, 0}},
      {"bytes", Bytes{1, 2}, 688, true, {1, 2}, {688, 689, 2, 0, 0, 0, 0}},
      {"raw bytes", HostRawBytes{makeByteSeq({3})}, 688, true, {3}, {688, 689, 1, 0, 0, 0, 0}},
      {"nullable text", HostNullString{"x", true}, 448, true, {'x'}, {448, 449, 1, 0, 0, 0, 0}},
      {"nullable text null", HostNullString{"x", false}, 448, false, {}, {448, 449, 0, 0, 0, 0, 0}},
      {"nullable int64", HostNullInt64{2, true}, 600, true, {0, 0, 0, 0, 0, 0, 0, 2}, {600, 601, 8, 0, 0, 0, 0}},
      {"nullable int64 null", HostNullInt64{2, false}, 600, false, {}, {600, 601, 8, 0, 0, 0, 0}},
      {"nullable double", HostNullFloat64{1.5, true}, 480, true, f15, {480, 481, 8, 0, 0, 0, 0}},
      {"nullable double null", HostNullFloat64{0, false}, 480, false, {}, {480, 481, 8, 0, 0, 0, 0}},
      {"decimal value", ParseQuelmarkValueDecimal("12.25"), 484, true, {0x04, 0xC9}, {484, 485, 2, 4, 2, 0, 0}},
      {"number value", ParseQuelmarkValueNumber("100"), 604, true, {0xFF, 0xFE, 0x01}, {604, 605, 19, 128, 128, 0, 0}},
      {"long varchar", text(456, "ab"), 456, true, {'a', 'b'}, {456, 457, 32000, 0, 0, 0, 0}},
      {"long varbyte", newQuelmarkValue(696, {1}), 696, true, {1}, {696, 697, 64000, 0, 0, 0, 0}},
      {"json", text(880, "{}"), 880, true, {'{', '}'}, {880, 881, 16776192, 0, 0, 0, 0}},
      {"period ts", ParseQuelmarkValuePeriodTimestamp("2020-01-01 00:00:00.5,2020-01-02 00:00:00"), 844, true,
       *ParseQuelmarkValuePeriodTimestamp("2020-01-01 00:00:00.5,2020-01-02 00:00:00").CopyBytes(),
       {844, 845, 20, 20, 1, 0, 0}},
  };
  for (const Case& c : cases) {
    std::vector<NamedValue> values = row({c.in});
    std::vector<bindMetadata> md;
    BindContext ctx;
    ASSERT_TRUE(validateBindValues(ctx, values, md).IsNil()) << c.name;
    const QuelmarkValue& v = qv(values[0].Value);
    EXPECT_EQ(v.CookedDataType(), c.type) << c.name;
    EXPECT_EQ(v.Valid(), c.present) << c.name;
    EXPECT_EQ(bytesOf(values[0].Value), c.bytes) << c.name;
    ASSERT_EQ(md.size(), 1u);
    EXPECT_EQ(md[0], c.md) << c.name;
  }
}

TEST(ValidateBindValues, BytesAreSharedNotCopied) {
  // Conversion has to keep the very same buffer, which equal pointers prove and equal contents
  // would not. isShared is asserted first because the last check goes through the pointer that
  // shared() returns.
  const ByteSeq seq = makeByteSeq({1, 2, 3});
  std::vector<NamedValue> values = row({HostValue(seq)});
  std::vector<bindMetadata> md;
  ASSERT_TRUE(validateBindValues(BindContext{}, values, md).IsNil());
  ASSERT_TRUE(qv(values[0].Value).m_abyValue.isShared());
  EXPECT_EQ(qv(values[0].Value).m_abyValue.shared()->get(), seq.get());
}

TEST(ValidateBindValues, RefusedKindsAndInvalidValuesNameTheParameter) {
  struct Case {
    HostValue in;
    int code;
    std::string message;
  };
  QuelmarkValue bad = ParseQuelmarkValueDecimal("x");
  const Case cases[] = {
      {HostValue::Other("bool"), 350, "Parameter 2 is unexpected Hw data type bool"},
      {HostValue::Other("uint64"), 350, "Parameter 2 is unexpected Hw data type uint64"},
      {HostValue::Other("int"), 350, "Parameter 2 is unexpected Hw data type int"},
      {HostValue::Other("time point"), 350, "Parameter 2 is unexpected Hw data type time point"},
      {HostValue::Batch({}), 350, "Parameter 2 is unexpected Hw data type batch"},
      {bad, 351, "Parameter 2 is an invalid value"},
  };
  for (const Case& c : cases) {
    // The good integer in front makes the refused value number 2, so a message that always said 1,
    // or counted from zero, would be caught.
    std::vector<NamedValue> values = row({std::int32_t{1}, c.in});
    std::vector<bindMetadata> md;
    const qm::Error err = validateBindValues(BindContext{}, values, md);
    EXPECT_EQ(errorCode(err), c.code);
    EXPECT_EQ(errorMessage(err), c.message);
  }
  std::vector<NamedValue> values = row({bad});
  std::vector<bindMetadata> md;
  const qm::Error err = validateBindValues(BindContext{}, values, md);
  // errorMessage gives the headline alone, as the comparison in the loop shows, so the parser's
  // own reason is looked for in the full text.
  EXPECT_NE(err.Text().find("Caused by Invalid decimal value x"), std::string::npos) << err.Text();
}

TEST(ValidateBindValues, TimeTypesTravelAsTextUnlessStatementInfoIsOn) {
  for (bool sip : {false, true}) {
    // The second value is a null with a time type of its own. Without m_bSendSIP it must become a
    // text null of width 0, just as its neighbours become text, and not keep type 764.
    std::vector<NamedValue> values = row({text(760, "10:00:00"), newQuelmarkBoundNull(764, 0, 0, 0, 0),
                                          text(748, "2000-01-01"), text(800, " 12 10:00:00.123")});
    std::vector<bindMetadata> md;
    BindContext ctx;
    ctx.m_bSendSIP = sip;
    ASSERT_TRUE(validateBindValues(ctx, values, md).IsNil());
    if (!sip) {
      for (const NamedValue& nv : values) EXPECT_EQ(qv(nv.Value).CookedDataType(), 448);
      EXPECT_EQ(qv(values[0].Value).String(), "10:00:00");
      EXPECT_FALSE(qv(values[1].Value).Valid());
      EXPECT_EQ(md[1].m_uByteCount, 0u);
    } else {
      EXPECT_EQ(qv(values[0].Value).CookedDataType(), 760);
      EXPECT_EQ(md[0], (bindMetadata{760, 761, 8, 8, 0, 0, 0}));
      EXPECT_EQ(md[3].m_uIntervalDigits, 2);  // 16 - 13 - 3 + 2
      EXPECT_EQ(md[3].m_uScale, 3);
    }
  }
}

TEST(SetBindMetadata, IntervalDigitsFromTheTextLength) {
  BindContext ctx;
  ctx.m_bSendSIP = true;
  struct Case {
    QuelmarkValue v;
    DeclaredParamType decl;
    std::uint16_t digits;
    std::uint8_t scale;
  };
  // The digits are what the text has left after its set part. The 12 characters of " 12 10:00:00"
  // include 10 for the sign place, the blank and the clock time, which leaves 2; ".123" adds four
  // characters without changing that. Declared digits and scale win over the text, giving 4 and 2
  // in the third case. The null has length 0, where an unsigned subtraction would wrap to a huge
  // count, so 0 is expected.
  const Case cases[] = {
      {text(800, " 12 10:00:00.123"), {}, 2, 3},
      {text(800, " 12 10:00:00"), {}, 2, 0},
      {text(800, " 12 10:00:00"), {800, 4, 0, 0, 2}, 4, 2},
      {text(824, " 1"), {}, 1, 0},
      {newQuelmarkBoundNull(800, 0, 0, 0, 0), {}, 0, 0},  // no wrap below the minimum length
  };
  for (const Case& c : cases) {
    bindMetadata md;
    setBindMetadata(ctx, md, 0, 0, c.decl, c.v);
    EXPECT_EQ(md.m_uIntervalDigits, c.digits) << c.v.String();
    EXPECT_EQ(md.m_uScale, c.scale);
  }
  bindMetadata md;
  ctx.m_bSendSIP = false;
  setBindMetadata(ctx, md, 0, 0, {}, text(800, " 12 10:00:00.123"));
  EXPECT_EQ(md, (bindMetadata{800, 801, 16, 0, 0, 0, 0}));
  // Decimal precision by byte count; a declared VARCHAR length widens.
  for (auto [n, p] : std::vector<std::pair<std::size_t, int>>{{1, 2}, {2, 4}, {3, 9}, {4, 9}, {8, 18}, {16, 38}}) {
    bindMetadata d;
    setBindMetadata(ctx, d, 0, 0, {}, newQuelmarkValue(484, Bytes(n, 0)));
    EXPECT_EQ(d.m_uPrecision, p) << n;
  }
  bindMetadata vc;
  setBindMetadata(ctx, vc, 0, 0, {448, 0, 100, 0, 0}, text(448, "ab"));
  EXPECT_EQ(vc.m_uByteCount, 100u);
}

TEST(ValidateBindValues, LargeValuesAreDeferredToTokens) {
  Registry reg;
  BindContext ctx;
  ctx.registerDeferredLob = reg.fn();
  std::vector<NamedValue> values =
      row({std::string(32000, 'a'), std::string(32001, 'b'), Bytes(64000, 1), Bytes(64001, 2),
           text(852, std::string(32001, 'x')), text(880, std::string(32001, 'j'))});
  std::vector<bindMetadata> md;
  ASSERT_TRUE(validateBindValues(ctx, values, md).IsNil());
  EXPECT_EQ(qv(values[0].Value).CookedDataType(), 448);
  EXPECT_EQ(md[0].m_uByteCount, 32000u);
  EXPECT_EQ(qv(values[1].Value).CookedDataType(), 420);
  // A deferred value is replaced by a four-byte token. Tokens count up from 1 in argument order
  // and inline values take none, so the byte string at index 3 gets token 2. The limits are
  // inclusive: 32000 text bytes and 64000 binary bytes stay inline.
  EXPECT_EQ(bytesOf(values[1].Value), (Bytes{0, 0, 0, 1}));
  EXPECT_EQ(md[1], (bindMetadata{420, 421, 2097088000, 0, 0, 0, 0}));
  EXPECT_EQ(reg.lobs.at(1)->size(), 32001u);
  EXPECT_EQ(qv(values[2].Value).CookedDataType(), 688);
  EXPECT_EQ(qv(values[3].Value).CookedDataType(), 404);
  EXPECT_EQ(bytesOf(values[3].Value), (Bytes{0, 0, 0, 2}));
  EXPECT_EQ(qv(values[4].Value).CookedDataType(), 856);
  EXPECT_EQ(md[4].m_uByteCount, 2097088000u);
  EXPECT_EQ(qv(values[5].Value).CookedDataType(), 888);
  EXPECT_EQ(md[5].m_uByteCount, 16776192u);
  EXPECT_EQ(reg.lobs.size(), 4u);
}

TEST(ValidateBindValues, CountsAndDeclaredParameterNumbers) {
  std::vector<NamedValue> many(65536, NamedValue{"", 1, std::int32_t{1}});
  std::vector<bindMetadata> md;
  qm::Error err = validateBindValues(BindContext{}, many, md);
  EXPECT_EQ(errorCode(err), 353);
  EXPECT_EQ(errorMessage(err), "Too many bound parameter values: 65536");
  many.pop_back();
  EXPECT_TRUE(validateBindValues(BindContext{}, many, md).IsNil());
  EXPECT_EQ(md.size(), 65535u);

  // Parameter numbers start at 1 and two values are bound, so 3 is too high while 0 and -1 are too
  // low. All three share one code and headline; the low ones also carry the reason "is below 1".
  for (std::int64_t n : {3, 0, -1}) {
    ParameterDataTypes decl{{n, {496, 0, 0, 0, 0}}};
    BindContext ctx;
    ctx.m_mapParameterDataTypes = &decl;
    std::vector<NamedValue> values = row({std::int64_t{1}, std::int64_t{2}});
    err = validateBindValues(ctx, values, md);
    EXPECT_EQ(errorCode(err), 352);
    EXPECT_EQ(errorMessage(err), qm::Sprintf("Parameter number %v specified in the quelmark_parameter escape "
                                             "function exceeds the parameter count 2",
                                             n));
    if (n < 1) EXPECT_NE(err.Text().find("is below 1"), std::string::npos);
  }
}

TEST(ValidateBindValues, DeclaredParametersAreConvertedFirst) {
  // The declaration decides the final form: the 64-bit 7 shrinks to four bytes, "ab" is filled up
  // with blanks to four characters, and 1.5 at scale 2 becomes the integer 150, which is 0x0096 in
  // the two bytes that precision 4 takes.
  ParameterDataTypes decl{{1, {496, 0, 0, 0, 0}}, {2, {452, 0, 4, 0, 0}}, {3, {484, 0, 0, 4, 2}}};
  BindContext ctx;
  ctx.m_mapParameterDataTypes = &decl;
  std::vector<NamedValue> values = row({std::int64_t{7}, std::string("ab"), std::string("1.5")});
  std::vector<bindMetadata> md;
  ASSERT_TRUE(validateBindValues(ctx, values, md).IsNil());
  EXPECT_EQ(bytesOf(values[0].Value), (Bytes{0, 0, 0, 7}));
  EXPECT_EQ(bytesOf(values[1].Value), (Bytes{'a', 'b', ' ', ' '}));
  EXPECT_EQ(bytesOf(values[2].Value), (Bytes{0x00, 0x96}));
  EXPECT_EQ(md[2], (bindMetadata{484, 485, 2, 4, 2, 0, 0}));

  // A declared INTEGER takes no text, even when the text is all digits. The refusal goes by the
  // kind of the host value and has its own code, 573.
  std::vector<NamedValue> wrong = row({std::string("12"), std::string("ab"), std::string("1.5")});
  qm::Error err = validateBindValues(ctx, wrong, md);
  EXPECT_EQ(errorCode(err), 573);
  EXPECT_EQ(errorMessage(err), "Parameter 1 type INTEGER value must be an integer not string");

  // Text is an accepted kind for a declared DECIMAL, so this value passes the check by kind and
  // fails as an invalid value instead.
  std::vector<NamedValue> unparsable = row({std::int64_t{1}, std::string("ab"), std::string("1.x")});
  err = validateBindValues(ctx, unparsable, md);
  EXPECT_EQ(errorCode(err), 351);
  EXPECT_EQ(errorMessage(err), "Parameter 3 is an invalid value");
  EXPECT_NE(err.Text().find("Caused by Invalid decimal value 1.x"), std::string::npos);
}

TEST(ValidateBindValues, DirectlyBoundValuesAreChecked) {
  // newQuelmarkValue takes the bytes as they are, so a DECIMAL of three bytes can be built without
  // any parser objecting. Validation has to check the length itself.
  std::vector<NamedValue> values = row({newQuelmarkValue(484, {1, 2, 3}, 0)});
  std::vector<bindMetadata> md;
  const qm::Error err = validateBindValues(BindContext{}, values, md);
  EXPECT_EQ(errorCode(err), 336);
  EXPECT_EQ(errorMessage(err), "Parameter 1 SQL data type DECIMAL 484 invalid length 3");
}

// ---- batches ----

std::vector<NamedValue> batch(HostBatchRows rows) { return {NamedValue{"", 1, HostValue::Batch(std::move(rows))}}; }

// Requires that validateBatchValues has already put a HostNamedBatch into the first argument,
// since the result of get is dereferenced at once. The reference points into the batch that values
// holds, so values has to outlive it.
const NamedBatchRows& converted(const std::vector<NamedValue>& values) {
  return *values[0].Value.get<HostNamedBatch>()->rows;
}

// Runs one batch conversion on construction and keeps what came out of it, so that a test can
// examine a failure as well as a result. It works on a copy of the rows, so a caller may alter its
// own and use them again.
struct BatchRun {
  std::vector<NamedValue> values;
  std::vector<bindMetadata> md;
  qm::Error err;
  Registry reg;
  BatchRun(HostBatchRows rows, bool sip = false, const ParameterDataTypes* decl = nullptr) : values(batch(rows)) {
    BindContext ctx;
    ctx.m_bSendSIP = sip;
    ctx.m_mapParameterDataTypes = decl;
    ctx.registerDeferredLob = reg.fn();
    err = validateBatchValues(ctx, values, md);
  }
  const QuelmarkValue& at(std::size_t r, std::size_t c) const { return converted(values)[r][c]; }
};

TEST(ValidateBatchValues, ConvertedBatchShape) {
  BatchRun run({{std::int32_t{1}, std::string("a")}, {std::int32_t{2}, std::string("bc")}});
  ASSERT_TRUE(run.err.IsNil());
  // The batch was one argument and stays one; the converted rows sit inside it. The text column
  // takes the width of its longest entry, "bc", hence the byte count 2 in its metadata.
  ASSERT_EQ(run.values.size(), 1u);
  EXPECT_EQ(run.values[0].Ordinal, 1);
  const NamedBatchRows& rows = converted(run.values);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows.columns(), 2u);  // parameter j + 1 at column j
  EXPECT_EQ(rows[1][0].String(), "2");
  EXPECT_EQ(rows[1][1].String(), "bc");
  EXPECT_EQ(run.md[1], (bindMetadata{448, 449, 2, 0, 0, 0, 0}));
}

// Host rows nobody else holds are given up as they are converted; rows the
// caller still holds stay as they were. Both convert alike.
TEST(ValidateBatchValues, HeldHostRowsAreLeftAloneAndUnheldOnesReleased) {
  const std::string longText(100, 'z');
  const HostBatchRows input = {{std::int32_t{1}, std::string("a"), longText}, {HostNull{}, std::string("bc"), std::string("short")}};
  const HostValue held = HostValue::Batch(input);
  // Copying held copies a handle to the same rows, so they have two owners during the conversion
  // and must not be emptied. The count is 1 afterwards because the argument now refers to the
  // converted batch.
  std::vector<NamedValue> heldArgs{NamedValue{"", 1, held}};
  std::vector<bindMetadata> md1, md2;
  ASSERT_TRUE(validateBatchValues(BindContext{}, heldArgs, md1).IsNil());
  EXPECT_EQ(held.get<HostBatch>()->rows.use_count(), 1);
  EXPECT_EQ(held.get<HostBatch>()->rows->size(), 2u);
  EXPECT_EQ(*held.get<HostBatch>()->rows->at(0)[2].get<std::string>(), longText) << "the caller's rows are intact";

  auto unheld = std::make_shared<HostBatchRows>(input);
  std::weak_ptr<HostBatchRows> watch = unheld;
  // Moving the pointer in leaves the argument as the only owner, and the weak pointer watches
  // without adding another. That allows the conversion to take values out of the rows and free
  // them.
  std::vector<NamedValue> args{NamedValue{"", 1, HostValue(HostBatch{std::move(unheld)})}};
  ASSERT_TRUE(validateBatchValues(BindContext{}, args, md2).IsNil());
  EXPECT_TRUE(watch.expired()) << "nothing of the host rows is kept";
  EXPECT_EQ(md1, md2);
  const NamedBatchRows& a = converted(heldArgs);
  const NamedBatchRows& b = converted(args);
  ASSERT_EQ(a.size(), b.size());
  for (std::size_t r = 0; r < a.size(); ++r) {
    ASSERT_EQ(a[r].size(), b[r].size());
    for (std::size_t j = 0; j < a[r].size(); ++j) {
      EXPECT_EQ(a[r][j].DebugString(), b[r][j].DebugString()) << r << "," << j;
    }
  }
  EXPECT_EQ(b[0][2].String(), longText);
}

// Rows of any width read back in place across the blocks that hold them,
// and segments copied or taken out of a batch hold the same values.
TEST(NamedBatchRows, RowsAcrossBlocksReadCopyAndTake) {
  struct Case {
    std::size_t nColumns, nRows;
  };
  for (const Case c : {Case{0, 3000}, Case{1, 3000}, Case{5, 1000}, Case{300, 20}, Case{2000, 5}}) {
    auto cell = [&](std::size_t r, std::size_t j) {
      // Each cell gets its own number, row times 100000 plus column, so a mixed-up row or column
      // is noticed. With fewer than 3000 rows the largest number stays below 300 million and fits
      // in four bytes.
      return newQuelmarkValue(496, bigEndianBytes(r * 100000 + j, 4));
    };
    NamedBatchRows rows(c.nColumns);
    rows.reserve(c.nRows);
    for (std::size_t r = 0; r < c.nRows; ++r) {
      std::vector<QuelmarkValue> row;
      for (std::size_t j = 0; j < c.nColumns; ++j) row.push_back(cell(r, j));
      rows.addRow(row);
    }
    ASSERT_EQ(rows.size(), c.nRows);
    auto matches = [&](const NamedBatchRows& got, std::size_t first) {
      for (std::size_t r = 0; r < got.size(); ++r) {
        // For rows of zero columns this width check is the whole test, as the inner loop then
        // compares nothing.
        if (got[r].size() != c.nColumns) return false;
        for (std::size_t j = 0; j < c.nColumns; ++j)
          if (got[r][j].String() != cell(first + r, j).String()) return false;
      }
      return true;
    };
    EXPECT_TRUE(matches(rows, 0)) << c.nColumns;
    // The range is half open and leaves out rows at both ends: with 20 rows it runs from row 6 to
    // row 18, thirteen rows.
    const std::size_t first = c.nRows / 3, last = c.nRows - 1;
    const NamedBatchRows copied = rows.copyRows(first, last);
    EXPECT_EQ(copied.size(), last - first);
    EXPECT_TRUE(matches(copied, first)) << c.nColumns;
    EXPECT_TRUE(matches(rows, 0)) << "a copy leaves the rows alone";
    // Taking comes last because it may empty the cells it takes from. Afterwards only the row
    // count of the source is checked.
    const NamedBatchRows taken = rows.takeRows(first, last);
    EXPECT_EQ(taken.size(), last - first);
    EXPECT_TRUE(matches(taken, first)) << c.nColumns;
    EXPECT_EQ(rows.size(), c.nRows) << "taking keeps the row count";
  }
}

// A batch made over a block pool gives its blocks back, emptied, when it is
// destroyed, and the next batch fills the same storage; the values go with
// the batch (their shared bytes too), a copy takes its blocks from the heap,
// and the pool keeps no more blocks than it was made for.
TEST(NamedBatchRows, BlocksGoBackToThePoolAndAreFilledAgain) {
  const std::size_t nColumns = 5, nPerBlock = NamedBatchRows::rowsPerBlock(nColumns);
  const std::string longText(100, 'x');
  auto fill = [&](NamedBatchRows& rows, std::size_t nRows, std::size_t nBase) {
    for (std::size_t r = 0; r < nRows; ++r) {
      std::vector<QuelmarkValue> row;
      for (std::size_t j = 0; j < nColumns; ++j) row.push_back(newQuelmarkValue(496, bigEndianBytes(nBase + r * 10 + j, 4)));
      // The 100 characters give this value shared bytes. A weak pointer to them later shows that
      // the values are destroyed although the blocks that held them live on in the pool.
      row[1] = newQuelmarkValueOfBytes(448, std::span<const std::uint8_t>(
                                                reinterpret_cast<const std::uint8_t*>(longText.data()), longText.size()));
      rows.addRow(row);
    }
  };
  auto pool = std::make_shared<NamedBatchBlockPool>(3);
  std::vector<const QuelmarkValue*> aBlocks;
  std::weak_ptr<const std::vector<std::uint8_t>> longBytes;
  {
    NamedBatchRows rows(nColumns, pool);
    fill(rows, 2 * nPerBlock + 1, 0);  // three blocks
    // These are the addresses of the first cell of each block, kept so that the second batch can
    // be shown to use the same storage.
    for (std::size_t r : {std::size_t{0}, nPerBlock, 2 * nPerBlock}) aBlocks.push_back(rows[r].data());
    longBytes = *rows[0][1].m_abyValue.shared();
    const NamedBatchRows copied = rows;  // no pool: its blocks go to the heap
    EXPECT_EQ(copied[2 * nPerBlock][3].String(), rows[2 * nPerBlock][3].String());
    EXPECT_EQ(pool->kept(), 0u);
  }
  EXPECT_EQ(pool->kept(), 3u);
  EXPECT_TRUE(longBytes.expired()) << "the values went with their batch";
  {
    NamedBatchRows rows(nColumns, pool);
    // One row more than a block holds takes two blocks, so two of the three kept ones leave the
    // pool. The base 7000000 shifts the numbers, so that values left over from the first batch
    // would show.
    fill(rows, nPerBlock + 1, 7000000);
    EXPECT_EQ(pool->kept(), 1u);
    for (std::size_t r : {std::size_t{0}, nPerBlock}) {
      EXPECT_NE(std::find(aBlocks.begin(), aBlocks.end(), rows[r].data()), aBlocks.end())
          << "a given-back block is filled again";
    }
    for (std::size_t r : {std::size_t{0}, nPerBlock}) {
      EXPECT_EQ(rows[r][0].String(), newQuelmarkValue(496, bigEndianBytes(7000000 + r * 10, 4)).String());
      EXPECT_EQ(rows[r][1].String(), longText);
    }
    NamedBatchRows moved = std::move(rows);
    EXPECT_EQ(moved.size(), nPerBlock + 1);
    EXPECT_EQ(pool->kept(), 1u) << "a move hands the blocks on";
  }
  EXPECT_EQ(pool->kept(), 3u);
  {
    NamedBatchRows rows(nColumns, pool);
    // Four blocks are one more than the pool can supply, so the last has to come from elsewhere,
    // and the return of all four must still leave three.
    fill(rows, 4 * nPerBlock, 0);
  }
  EXPECT_EQ(pool->kept(), 3u) << "no more blocks than the pool was made for";
  pool->release();
  EXPECT_EQ(pool->kept(), 0u);
}

TEST(ValidateBatchValues, NullsFollowTheColumnType) {
  // An untyped null on its own would be text of width 0. In a batch it takes the type and width of
  // its column, so it is not reported as a type change.
  BatchRun intThenNone({{std::int32_t{1}}, {HostNull{}}});
  ASSERT_TRUE(intThenNone.err.IsNil());
  EXPECT_EQ(intThenNone.at(1, 0).CookedDataType(), 496);
  EXPECT_EQ(intThenNone.at(1, 0).ByteCount(), 4u);
  EXPECT_EQ(intThenNone.md[0], (bindMetadata{496, 497, 4, 0, 0, 0, 0}));

  // The type is known only at row 3, so the nulls already converted above it have to be rewritten.
  // Otherwise the column would mix text nulls with four-byte integers under one metadata entry.
  BatchRun noneThenInt({{HostNull{}}, {HostNull{}}, {std::int32_t{5}}});
  ASSERT_TRUE(noneThenInt.err.IsNil());
  for (std::size_t r = 0; r < 2; ++r) {
    EXPECT_EQ(noneThenInt.at(r, 0).CookedDataType(), 496);
    EXPECT_EQ(noneThenInt.at(r, 0).ByteCount(), 4u);
    EXPECT_FALSE(noneThenInt.at(r, 0).Valid());
  }
  EXPECT_EQ(noneThenInt.md[0], (bindMetadata{496, 497, 4, 0, 0, 0, 0}));
}

TEST(ValidateBatchValues, TypeChangesOfPresentValuesFail) {
  BatchRun run({{std::string("a")}, {std::int32_t{5}}});
  EXPECT_EQ(errorCode(run.err), 502);
  EXPECT_EQ(errorMessage(run.err),
            "Batch row 2 bound parameter 1 type INTEGER (496) differs from batch row 1 type VARCHAR (448)");
  // Integers are not widened to match: a 32-bit one followed by a 64-bit one is a mismatch, even
  // for a value as small as 1. The message counts rows and parameters from one.
  BatchRun intBigint({{std::int32_t{1}, std::int32_t{1}}, {std::int32_t{1}, std::int64_t{1}}});
  EXPECT_EQ(errorMessage(intBigint.err),
            "Batch row 2 bound parameter 2 type BIGINT (600) differs from batch row 1 type INTEGER (496)");
}

TEST(ValidateBatchValues, LargeValuesPullTheirColumnToTokens) {
  const std::string big(40000, 'z');
  BatchRun shortFirst({{std::string("short")}, {big}});
  ASSERT_TRUE(shortFirst.err.IsNil());
  EXPECT_EQ(shortFirst.at(0, 0).CookedDataType(), 420);
  EXPECT_EQ(shortFirst.at(1, 0).CookedDataType(), 420);
  EXPECT_EQ(shortFirst.md[0], (bindMetadata{420, 421, 2097088000, 0, 0, 0, 0}));
  EXPECT_EQ(shortFirst.reg.lobs.size(), 2u);
  // Row 1 was inline until row 2 proved too long. The column has a single type, so the short text
  // is deferred as well, but after the long one, which already has token 1.
  EXPECT_EQ(*shortFirst.reg.lobs.at(2), Bytes({'s', 'h', 'o', 'r', 't'}));

  // The null adds no large object, hence two of them for three rows. It still takes the token's
  // width of 4, the same as the present values of its column.
  BatchRun bigFirst({{big}, {std::string("short")}, {HostNull{}}});
  ASSERT_TRUE(bigFirst.err.IsNil());
  EXPECT_EQ(bigFirst.at(1, 0).CookedDataType(), 420);
  EXPECT_EQ(bigFirst.at(2, 0).CookedDataType(), 420);
  EXPECT_FALSE(bigFirst.at(2, 0).Valid());
  EXPECT_EQ(bigFirst.at(2, 0).ByteCount(), 4u);
  EXPECT_EQ(bigFirst.reg.lobs.size(), 2u);

  BatchRun bytes({{Bytes{1}}, {Bytes(64001, 7)}});
  ASSERT_TRUE(bytes.err.IsNil());
  EXPECT_EQ(bytes.at(0, 0).CookedDataType(), 404);
  EXPECT_EQ(bytes.md[0].m_uCookedDataType, 404);
}

TEST(ValidateBatchValues, ColumnsAreBroughtToTheirFinalWidth) {
  // The 15 at scale 1 has to become 150 at the column's scale 2, which is 0x0096. Left as it was,
  // 15 would read as 0.15 under the shared metadata.
  BatchRun dec({{ParseQuelmarkValueDecimal("1.5")}, {ParseQuelmarkValueDecimal("12.25")}});
  ASSERT_TRUE(dec.err.IsNil());
  EXPECT_EQ(dec.md[0], (bindMetadata{484, 485, 2, 4, 2, 0, 0}));
  EXPECT_EQ(*dec.at(0, 0).CopyBytes(), (Bytes{0x00, 0x96}));
  EXPECT_EQ(dec.at(0, 0).m_uScale, 2);
  EXPECT_EQ(*dec.at(1, 0).CopyBytes(), (Bytes{0x04, 0xC9}));

  // Six digits need four bytes, so the one-byte 1 is widened with leading zeros, and the null
  // takes the same width.
  BatchRun widen({{ParseQuelmarkValueDecimal("1")}, {ParseQuelmarkValueDecimal("123456")}, {HostNull{}}});
  ASSERT_TRUE(widen.err.IsNil());
  EXPECT_EQ(*widen.at(0, 0).CopyBytes(), (Bytes{0, 0, 0, 1}));
  EXPECT_EQ(widen.at(2, 0).ByteCount(), 4u);

  // Padding depends on the type: the shorter character value gets blanks at its end, the shorter
  // byte value gets zeros.
  BatchRun chars({{text(452, "ab"), newQuelmarkValue(692, {1})}, {text(452, "abcd"), newQuelmarkValue(692, {1, 2, 3})}},
                 true);
  ASSERT_TRUE(chars.err.IsNil());
  EXPECT_EQ(chars.md[0].m_uByteCount, 4u);
  EXPECT_EQ(*chars.at(0, 0).CopyBytes(), (Bytes{'a', 'b', ' ', ' '}));
  EXPECT_EQ(*chars.at(0, 1).CopyBytes(), (Bytes{1, 0, 0}));

  BatchRun times({{text(760, "10:00:00")}, {text(760, "10:00:00.123")}}, true);
  ASSERT_TRUE(times.err.IsNil());
  EXPECT_EQ(times.at(0, 0).String(), "10:00:00    ");
  EXPECT_EQ(times.md[0].m_uScale, 3);

  const std::string d38(38, '9');
  // Thirty-eight nines already use all 38 digits. Row 2 brings the column to scale 1, which would
  // need a 39th, so the alignment fails. The error names row 1, whose value does not fit, and not
  // the row that raised the scale.
  BatchRun overflow({{ParseQuelmarkValueDecimal(d38)}, {ParseQuelmarkValueDecimal("1.5")}});
  EXPECT_EQ(errorCode(overflow.err), 345);
  EXPECT_EQ(errorMessage(overflow.err), "Batch row 1 bound parameter 1 is an invalid value");
  EXPECT_NE(overflow.err.Text().find("Desired scale 1 is too large for decimal value " + d38), std::string::npos);
}

// A stop context that has ended (a cancel, a deadline) ends a large batch's
// conversion and its alignment early, with that end's error: the request
// they were for does not start, so its rows are not all converted.
TEST(ValidateBatchValues, AnEndedStopEndsTheConversionEarly) {
  constexpr int kRows = 200000;
  HostBatchRows input;
  input.reserve(kRows);
  for (int i = 0; i < kRows; ++i) input.push_back({std::int32_t{i}, std::string("v"), ParseQuelmarkValueDecimal("1.5")});
  {
    std::vector<NamedValue> args = batch(input);
    std::vector<bindMetadata> md;
    BindContext bc;
    bc.pStop = qm::Context::Background().get();
    ASSERT_TRUE(validateBatchValues(bc, args, md).IsNil());
    EXPECT_EQ(converted(args).size(), static_cast<std::size_t>(kRows)) << "a running context converts every row";
  }
  auto [cancelled, cancel] = qm::Context::WithCancel(qm::Context::Background());
  cancel();
  auto [expired, release] = qm::Context::WithTimeout(qm::Context::Background(), std::chrono::nanoseconds(1));
  // Even a deadline of one nanosecond may not have passed yet. The loop waits until the context
  // reports its end, since the conversion could otherwise start under a running context.
  while (!expired->Done()) {
  }
  const qm::CancelAtScopeEnd releaseAtEnd(release);
  struct Case {
    const char* name;
    const qm::Context* stop;
    int code;
  };
  for (const Case& c : {Case{"cancel", cancelled.get(), 530}, Case{"deadline", expired.get(), 317}}) {
    SCOPED_TRACE(c.name);
    std::vector<NamedValue> args = batch(input);
    std::vector<bindMetadata> md;
    BindContext bc;
    bc.pStop = c.stop;
    const qm::Error err = validateBatchValues(bc, args, md);
    EXPECT_EQ(errorCode(err), c.code);
    // After a stop the argument holds a shortened converted batch. The bound leaves room for a
    // stop that is looked at only between groups of rows.
    EXPECT_LE(converted(args).size(), 65536u);

    // The alignment of a converted batch stops as well, its values left as
    // they were.
    BatchRun whole({{ParseQuelmarkValueDecimal("1")}, {ParseQuelmarkValueDecimal("12.25")}});
    ASSERT_TRUE(whole.err.IsNil());
    NamedBatchRows& rows = const_cast<NamedBatchRows&>(converted(whole.values));
    // Asking for scale 4 where the values have 2 gives the alignment something to do. The first
    // row still has scale 2 afterwards, so the stop must be noticed before any row is changed,
    // even in a batch of two.
    whole.md[0].m_uScale = 4;
    EXPECT_EQ(errorCode(alignBatchValues(bc, rows, whole.md)), c.code);
    EXPECT_EQ(rows[0][0].m_uScale, 2);
  }
}

TEST(ValidateBatchValues, ShapeErrors) {
  BatchRun empty(HostBatchRows{});
  EXPECT_EQ(errorCode(empty.err), 500);
  EXPECT_EQ(errorMessage(empty.err), "Empty batch contains no rows");

  // Row 1 sets the parameter count and row 2 fails against it, so one converted row is in place
  // when the error comes back.
  BatchRun shortRow({{std::int32_t{1}, std::int32_t{2}}, {std::int32_t{1}}});
  EXPECT_EQ(errorCode(shortRow.err), 501);
  EXPECT_EQ(errorMessage(shortRow.err),
            "Batch row 1 bound parameter count 2 differs from batch row 2 bound parameter count 1");
  EXPECT_EQ(converted(shortRow.values).size(), 1u) << "rows done so far stay in place";

  // Four of these errors have batch codes of their own, four below those for a single row: 349
  // against 353 for too many values, 346 against 350, 347 against 351 and 348 against 352.
  BatchRun wide(HostBatchRows{std::vector<HostValue>(65536, std::int32_t{1})});
  EXPECT_EQ(errorCode(wide.err), 349);
  EXPECT_EQ(errorMessage(wide.err), "Too many bound parameter values: 65536");

  BatchRun refused({{std::int32_t{1}}, {HostValue::Other("bool")}});
  EXPECT_EQ(errorCode(refused.err), 346);
  EXPECT_EQ(errorMessage(refused.err), "Parameter 1 is unexpected Hw data type bool");

  BatchRun invalid({{std::int32_t{1}, ParseQuelmarkValueNumber("")}});
  EXPECT_EQ(errorCode(invalid.err), 347);
  EXPECT_EQ(errorMessage(invalid.err), "Parameter 2 is an invalid value");

  const ParameterDataTypes decl{{3, {496, 0, 0, 0, 0}}};
  BatchRun declared({{std::int64_t{1}, std::int64_t{1}}}, false, &decl);
  EXPECT_EQ(errorCode(declared.err), 348);
  EXPECT_EQ(errorMessage(declared.err), "Parameter number 3 specified in the quelmark_parameter escape function "
                                        "exceeds the parameter count 2");
}

TEST(ValidateBatchValues, DeclaredTypesApplyToEveryRow) {
  // The declarations turn 64-bit integers into two-byte SMALLINT values and text into decimals of
  // scale 2, so -2 becomes FF FE and "-3" reads as -3.00. A null takes the declared type as well.
  const ParameterDataTypes decl{{1, {500, 0, 0, 0, 0}}, {2, {484, 0, 0, 6, 2}}};
  BatchRun run({{std::int64_t{1}, std::string("1.5")}, {std::int64_t{-2}, std::string("-3")}, {HostNull{}, HostNull{}}},
               false, &decl);
  ASSERT_TRUE(run.err.IsNil()) << run.err.Text();
  EXPECT_EQ(*run.at(1, 0).CopyBytes(), (Bytes{0xFF, 0xFE}));
  EXPECT_EQ(run.at(2, 0).CookedDataType(), 500);
  EXPECT_EQ(run.at(1, 1).String(), "-3.00");
  EXPECT_EQ(run.md[1].m_uScale, 2);

  // 40000 is above 32767, the largest SMALLINT, and is refused rather than cut to 16 bits. The
  // value is in row 2, but the message names only the parameter.
  BatchRun tooBig({{std::int64_t{1}, std::string("1")}, {std::int64_t{40000}, std::string("1")}}, false, &decl);
  EXPECT_EQ(errorCode(tooBig.err), 573);
  EXPECT_EQ(errorMessage(tooBig.err), "Parameter 1 type SMALLINT value must be an integer not out-of-range int64 40000");
}

TEST(ValidateBatchValues, RowNumbersBeyondSixteenBits) {
  // 70000 does not fit in 16 bits; a row counter of that size would report row 4464. Only the last
  // row differs, so the mismatch is found at the very end.
  HostBatchRows rows(70000, std::vector<HostValue>{std::int32_t{1}});
  rows.back() = {std::string("x")};
  BatchRun typeChange(rows);
  EXPECT_EQ(errorMessage(typeChange.err),
            "Batch row 70000 bound parameter 1 type VARCHAR (448) differs from batch row 1 type INTEGER (496)");

  rows.back() = {std::int32_t{1}, std::int32_t{2}};
  BatchRun count(rows);
  EXPECT_EQ(errorMessage(count.err),
            "Batch row 1 bound parameter count 1 differs from batch row 70000 bound parameter count 2");
}

}  // namespace
}  // namespace quelmarksql

namespace quelmarksql {
namespace {
// Kinds the conversion refuses cannot slip in as accepted ones.
static_assert(!std::is_constructible_v<HostValue, bool>);
// C++ converts between arithmetic types implicitly, so such a value could otherwise be bound as a
// type the caller did not pass. These asserts make that a compile error; the tests above present
// bool and uint64 through HostValue::Other instead.
static_assert(!std::is_constructible_v<HostValue, unsigned>);
static_assert(!std::is_constructible_v<HostValue, std::uint64_t>);
static_assert(!std::is_constructible_v<HostValue, float>);
// An accepted kind is checked as well, so the asserts above cannot hold merely because HostValue
// takes no number at all.
static_assert(std::is_constructible_v<HostValue, std::int64_t>);
}  // namespace
}  // namespace quelmarksql

#include "quelmarksql/session/QuelmarkConnection.h"
#include "quelmarksql/values/DeclaredParamTypes.h"

namespace quelmarksql {
namespace {

TEST(ValidateBindValues, ErrorsNameTheSessionAndDebugLinesFollowTheLogBits) {
  ConParams params;
  // The trace lines depend on M_uLog: with 2 they go to standard output, which is why the test
  // captures it, and with 0 they must be absent.
  params.M_uLog = 2;
  QuelmarkConnection con(params);
  con.m_uSessionNumber = 4711;
  BindContext ctx;
  ctx.con = &con;
  std::vector<NamedValue> values = row({std::int32_t{1}, HostValue::Other("bool")});
  std::vector<bindMetadata> md;
  testing::internal::CaptureStdout();
  const qm::Error err = validateBindValues(ctx, values, md);
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(err.Text().find("[Session 4711]"), std::string::npos) << err.Text();
  EXPECT_NE(out.find("validateBindValues: iParam=0 TypeOf=int32"), std::string::npos) << out;
  EXPECT_NE(out.find("validateQuelmarkValue: iParam=0 uCookedDataType=496 sTypeName=INTEGER ByteCount=4"),
            std::string::npos);
  // The trace counts parameters from zero, so iParam=1 is the one an error would call parameter 2.
  // Its line appears although the value is refused, so it is written before the refusal.
  EXPECT_NE(out.find("validateBindValues: iParam=1 TypeOf=bool"), std::string::npos);

  con.m_params.M_uLog = 0;
  ctx.con = &con;  // the context takes the session's log bits when it is made
  testing::internal::CaptureStdout();
  std::vector<NamedValue> quiet = row({std::int32_t{1}});
  EXPECT_TRUE(validateBindValues(ctx, quiet, md).IsNil());
  EXPECT_EQ(testing::internal::GetCapturedStdout().find("validateBindValues"), std::string::npos);
}

}  // namespace
}  // namespace quelmarksql
