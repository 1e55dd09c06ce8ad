#include "hubwire/common/BindValueFormat.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "hubwire/common/RowFormat.h"
#include "quelmarksql/BindBlockBuilder.h"
#include "quelmarksql/api/Rows.h"
#include "quelmarksql/api/Values.h"

using namespace hubwire;
using quelmarksql::HostValue;
using quelmarksql::QuelmarkValue;
using quelmarksql::Block;
using Bytes = std::vector<std::uint8_t>;

namespace {

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
Bytes str(const std::string& s) { return Bytes(s.begin(), s.end()); }
Bytes len(std::uint64_t n, bool le) {
  Bytes b(8);
  for (int i = 0; i < 8; ++i) b[le ? i : 7 - i] = static_cast<std::uint8_t>(n >> (8 * i));
  return b;
}
Bytes chunk(char tag, const std::string& s, bool le) { return cat({{static_cast<std::uint8_t>(tag)}, len(s.size(), le), str(s)}); }

struct ParseResult {
  bool ok;
  std::string err;
  BindRows rows;
};
ParseResult parse(const Bytes& b, bool le) {
  ParseResult r;
  r.ok = parseBinaryBindValues(0, b.size(), b.data(), r.err, le, r.rows);
  return r;
}

}  // namespace

TEST(BindValueFormat, VectorsInBothByteOrders) {
  // 42 as I in each order, one row.
  for (bool le : {false, true}) {
    const Bytes b = le ? Bytes{0x49, 0x2A, 0, 0, 0, 0x5A, 0x5A} : Bytes{0x49, 0, 0, 0, 0x2A, 0x5A, 0x5A};
    auto r = parse(b, le);
    ASSERT_TRUE(r.ok) << r.err;
    ASSERT_EQ(r.rows.size(), 1u);
    ASSERT_EQ(r.rows[0].size(), 1u);
    ASSERT_NE(r.rows[0][0].get<std::int32_t>(), nullptr);
    EXPECT_EQ(*r.rows[0][0].get<std::int32_t>(), 42);
  }
  // -7 as L: binary big-endian, decimal text little-endian.
  auto be = parse({0x4C, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xF9, 'Z', 'Z'}, false);
  ASSERT_TRUE(be.ok) << be.err;
  EXPECT_EQ(*be.rows[0][0].get<std::int64_t>(), -7);
  auto le = parse(cat({chunk('L', "-7", true), str("ZZ")}), true);
  ASSERT_TRUE(le.ok) << le.err;
  EXPECT_EQ(*le.rows[0][0].get<std::int64_t>(), -7);
}

TEST(BindValueFormat, EveryTagAndBlockShapes) {
  for (bool le : {false, true}) {
    double d = -1.5;
    std::uint64_t u;
    std::memcpy(&u, &d, 8);
    const Bytes b = cat({chunk('B', std::string("\x01\x00\x02", 3), le), chunk('S', "", le), {'D'}, len(u, le),
                         {'N'}, chunk('M', "12.50", le), chunk('U', "2026-12-13", le), chunk('V', "12:00:00", le),
                         chunk('W', "12:00:00+01:00", le), chunk('X', "2026-12-13 12:00:00", le),
                         chunk('Y', "2026-12-13 12:00:00+01:00", le), str("Z"), str("NZ"), str("Z")});
    auto r = parse(b, le);
    ASSERT_TRUE(r.ok) << r.err;
    ASSERT_EQ(r.rows.size(), 2u);
    const auto& row = r.rows[0];
    ASSERT_EQ(row.size(), 10u);
    EXPECT_EQ(*row[0].get<quelmarksql::ByteSeq>()->get(), (Bytes{1, 0, 2}));
    ASSERT_NE(row[1].get<std::string>(), nullptr);  // empty text, not null
    EXPECT_EQ(*row[1].get<std::string>(), "");
    EXPECT_EQ(*row[2].get<double>(), -1.5);
    EXPECT_TRUE(row[3].IsNull());
    EXPECT_EQ(row[4].get<QuelmarkValue>()->m_uCookedDataType, 604);
    EXPECT_EQ(row[4].get<QuelmarkValue>()->String(), "12.5");
    const std::uint16_t types[] = {748, 760, 768, 764, 772};
    for (int i = 0; i < 5; ++i) {
      const QuelmarkValue* v = row[5 + i].get<QuelmarkValue>();
      ASSERT_NE(v, nullptr);
      EXPECT_TRUE(v->m_bPresent);
      EXPECT_EQ(v->m_uCookedDataType, types[i]);
      EXPECT_EQ(v->m_uScale, 0);
      EXPECT_EQ(v->m_uByteCount, 0u);
    }
    EXPECT_EQ(row[9].get<QuelmarkValue>()->String(), "2026-12-13 12:00:00+01:00");
    EXPECT_EQ(r.rows[1].size(), 1u);  // rows of different lengths are both handed on
  }
  EXPECT_TRUE(parse(str("Z"), false).rows.empty());
  auto m = parse(cat({chunk('M', "abc", false), str("ZZ")}), false);  // bad number: carried, not refused
  ASSERT_TRUE(m.ok);
  EXPECT_FALSE(m.rows[0][0].get<QuelmarkValue>()->m_err.IsNil());
}

// Date and time texts (tags U to Y) are checked as the ODBC parameters are:
// a day or time that does not exist is carried as the value's failure, which
// the request refuses before anything runs (a number text of tag M alike).
TEST(BindValueFormat, DateAndTimeTextsThatNameNoValueCarryTheirFailure) {
  const struct {
    char tag;
    const char* text;
    bool ok;
  } CASES[] = {
      {'U', "2024-02-29", true},       {'U', "2023-02-29", false},      {'U', "1900-02-29", false},
      {'U', "2000-02-29", true},       {'U', "0000-01-01", false},      {'U', "0001-01-01", true},
      {'U', "9999-12-31", true},       {'U', "2024-13-01", false},      {'U', "2024-1-01", false},
      {'U', "2024-01-01 00:00:00", false},
      {'V', "23:59:59.999999", true},  {'V', "24:00:00", false},        {'V', "23:60:00", false},
      {'V', "12:00", false},           {'W', "12:00:00+14:00", true},   {'W', "12:00:00+15:00", false},
      {'W', "12:00:00", false},        {'X', "2024-02-29 13:05:09.123456", true},
      {'X', "2024-02-30 00:00:00", false}, {'X', "2024-01-01 25:00:00", false}, {'X', "2024-01-01", false},
      {'X', "9999-12-31 23:59:59", true}, {'Y', "2024-02-29 00:00:00-08:00", true},
      {'Y', "2023-02-29 00:00:00-08:00", false},
  };
  for (const auto& c : CASES) {
    auto r = parse(cat({chunk(c.tag, c.text, false), str("ZZ")}), false);
    ASSERT_TRUE(r.ok) << c.text << ": " << r.err;
    const QuelmarkValue* v = r.rows[0][0].get<QuelmarkValue>();
    ASSERT_NE(v, nullptr) << c.text;
    EXPECT_EQ(v->m_err.IsNil(), c.ok) << c.tag << " " << c.text;
    EXPECT_EQ(v->m_bPresent, c.ok) << c.text;
    if (c.ok) EXPECT_EQ(v->String(), c.text);
  }
  // A text too long to be any of them is not quoted into the failure.
  auto r = parse(cat({chunk('U', std::string(5000, '9'), false), str("ZZ")}), false);
  ASSERT_TRUE(r.ok);
  EXPECT_LT(r.rows[0][0].get<QuelmarkValue>()->m_err.Text().size(), 200u);
}

TEST(BindValueFormat, UnknownTagNamesRowColumnTypeAndOffset) {
  // Row 1: I(5 bytes) + S "abcdefghij"(19 bytes) + Z = 25 bytes; row 2 starts at 25:
  // I(5) + D(9) = offset 39; tag A at 40 needs one more byte before: use N.
  const Bytes b = cat({{'I', 0, 0, 0, 1}, chunk('S', "abcdefghij", false), str("Z"), {'I', 0, 0, 0, 2},
                       {'D', 0, 0, 0, 0, 0, 0, 0, 0}, str("NA"), str("ZZ")});
  auto r = parse(b, false);
  EXPECT_FALSE(r.ok);
  // N is the third value at offset 39, so the A is column 4 at 40.
  EXPECT_EQ(r.err, "Bind row 2 column 4 unrecognized bind type 65 at byte offset 40");
  const Bytes b2 = cat({{'I', 0, 0, 0, 1}, chunk('S', "abcdefghijk", false), str("Z"), {'I', 0, 0, 0, 2},
                        {'D', 0, 0, 0, 0, 0, 0, 0, 0}, str("AZZ")});
  auto r2 = parse(b2, false);
  EXPECT_EQ(r2.err, "Bind row 2 column 3 unrecognized bind type 65 at byte offset 40");
}

TEST(BindValueFormat, TruncatedAndBadBlocksAreErrors) {
  const std::vector<std::pair<const char*, Bytes>> cases = {
      {"empty", {}},
      {"no terminator", {'N', 'Z'}},
      {"no row end", {'N'}},
      {"short int", {'I', 0, 0}},
      {"short length", cat({{'S'}, Bytes(5, 0)})},
      {"length past end", cat({{'S'}, len(100, false), str("abcZZ")})},
      {"negative length", cat({{'B'}, len(~0ull, false), str("ZZ")})},
      {"bad LE long text", cat({chunk('L', "12x", true), str("ZZ")})},
      {"LE long overflow", cat({chunk('L', "9223372036854775808", true), str("ZZ")})},
      // A text is UTF-8: a cut sequence, a byte of another encoding, a
      // surrogate or an overlong form would be sent as other characters.
      {"text cut in a sequence", cat({chunk('S', "ab\xF0\x9F\x98", false), str("ZZ")})},
      {"text of another encoding", cat({str("NZ"), chunk('S', "caf\xE9", false), str("ZZ")})},
      {"text with a surrogate", cat({chunk('S', "\xED\xA0\x80", false), str("ZZ")})},
      {"text with an overlong form", cat({chunk('S', "\xC0\xAF", false), str("ZZ")})},
      // The block's count is its length: what follows its end mark would
      // be dropped.
      {"bytes after the end mark", cat({str("NZZ"), str("trailing")})},
      {"a row after the end mark", str("NZZNZZ")},
  };
  for (const auto& [name, b] : cases) {
    const bool le = std::string(name).find("LE") != std::string::npos;
    auto r = parse(b, le);
    EXPECT_FALSE(r.ok) << name;
    EXPECT_FALSE(r.err.empty()) << name;
    EXPECT_TRUE(r.rows.empty()) << name;
  }
  std::string err;
  BindRows rows;
  EXPECT_FALSE(parseBinaryBindValues(0, 1ull << 31, "Z", err, false, rows));
  EXPECT_FALSE(parseBinaryBindValues(0, 3, nullptr, err, false, rows));
  EXPECT_TRUE(parseBinaryBindValues(0, 0, nullptr, err = "", false, rows) == false && !err.empty());
}

// A stop context that has ended stops the reading of a large block early:
// false, no rows and no error text (the request was cancelled, the block
// is not wrong).
TEST(BindValueFormat, AnEndedStopStopsTheReading) {
  Block k;
  for (int i = 0; i < 200000; ++i) k.I(i).S("v").Z();
  k.Z();
  std::string err;
  BindRows rows;
  ASSERT_TRUE(parseBinaryBindValues(0, k.b.size(), k.b.data(), err, false, rows, qm::Context::Background().get()))
      << err;
  EXPECT_EQ(rows.size(), 200000u);
  auto [stop, cancel] = qm::Context::WithCancel(qm::Context::Background());
  cancel();
  EXPECT_FALSE(parseBinaryBindValues(0, k.b.size(), k.b.data(), err, false, rows, stop.get()));
  EXPECT_EQ(err, "");
  EXPECT_TRUE(rows.empty());
}

// The stop is asked every 1024 rows: a block whose row 2000 is malformed is
// not read that far once the stop has ended (a row of typed values takes
// microseconds to read, so 1024 rows keep a cancel within milliseconds).
TEST(BindValueFormat, AnEndedStopIsSeenWithinAThousandRows) {
  Block k;
  for (int i = 0; i < 1999; ++i) k.I(i).S("v").Z();
  k.tag('?').Z().Z();
  std::string err;
  BindRows rows;
  EXPECT_FALSE(parseBinaryBindValues(0, k.b.size(), k.b.data(), err, false, rows, qm::Context::Background().get()));
  EXPECT_NE(err.find("unrecognized bind type"), std::string::npos) << err;
  auto [stop, cancel] = qm::Context::WithCancel(qm::Context::Background());
  cancel();
  err.clear();
  EXPECT_FALSE(parseBinaryBindValues(0, k.b.size(), k.b.data(), err, false, rows, stop.get()));
  EXPECT_EQ(err, "");
  EXPECT_TRUE(rows.empty());
}

TEST(BindValueFormat, RowsWrittenReadBackAsBindValues) {
  // A row block's values are readable by the bind reader in the same byte order.
  for (bool le : {false, true}) {
    std::vector<HostValue> vals = {HostValue(), HostValue(std::int32_t{-3}), HostValue(std::int64_t{-9000000000}),
                                   HostValue(2.25), HostValue(std::string("hi")),
                                   HostValue(Bytes{9, 8})};
    Bytes block;
    quelmarksql::api::SerializeRow(0, block, vals, le);
    block.push_back('Z');
    auto r = parse(block, le);
    ASSERT_TRUE(r.ok) << r.err;
    ASSERT_EQ(r.rows.size(), 1u);
    const auto& row = r.rows[0];
    EXPECT_TRUE(row[0].IsNull());
    EXPECT_EQ(*row[1].get<std::int32_t>(), -3);
    EXPECT_EQ(*row[2].get<std::int64_t>(), -9000000000);
    EXPECT_EQ(*row[3].get<double>(), 2.25);
    EXPECT_EQ(*row[4].get<std::string>(), "hi");
    EXPECT_EQ(**row[5].get<quelmarksql::ByteSeq>(), (Bytes{9, 8}));
  }
}

// A plain batch that the core reads in place (api::PlanBindBlock) reads as
// this reader reads it: the same values, row by row, in both byte orders;
// whatever it leaves (one row, a kind change, a decimal) is this reader's.
TEST(BindValueFormat, BlocksReadInPlaceReadAsTheReaderReadsThem) {
  for (bool le : {false, true}) {
    SCOPED_TRACE(le ? "little-endian" : "big-endian");
    Block k{le};
    for (int i = 0; i < 12; ++i) {
      k.I(i * 1000 - 7).L(i % 3 ? -9000000000LL * i : 42).D(i / 7.0);
      if (i % 4 == 0) k.N(); else k.S(std::string(static_cast<std::size_t>(i), 'x'));
      if (i % 5 == 1) k.N(); else k.B(std::string(static_cast<std::size_t>(i % 3), '\xff'));
      k.N().Z();
    }
    k.Z();
    quelmarksql::api::BindBlockPlan plan;
    ASSERT_TRUE(quelmarksql::api::PlanBindBlock(k.b, le, plan));
    const quelmarksql::HostBatchRows inPlace = quelmarksql::bindBlockRows(quelmarksql::BindBlockView{k.b, le}, plan);
    const ParseResult read = parse(k.b, le);
    ASSERT_TRUE(read.ok) << read.err;
    ASSERT_EQ(inPlace.size(), read.rows.size());
    for (std::size_t r = 0; r < inPlace.size(); ++r) {
      Bytes a, b;
      quelmarksql::api::SerializeRow(0, a, inPlace[r], le);
      quelmarksql::api::SerializeRow(0, b, read.rows[r], le);
      EXPECT_EQ(a, b) << "row " << r;
      for (std::size_t j = 0; j < inPlace[r].size(); ++j)
        EXPECT_EQ(inPlace[r][j].TypeName(), read.rows[r][j].TypeName()) << r << "," << j;
    }
    Block one{le};
    one.I(1).Z().Z();
    Block change{le};
    change.I(1).Z().L(1).Z().Z();
    for (const Block* left : {&one, &change}) EXPECT_FALSE(quelmarksql::api::PlanBindBlock(left->b, le, plan));
  }
}
