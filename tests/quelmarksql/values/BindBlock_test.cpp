/*
 * Checks that a binary bind block turned directly into data parcels gives the same bytes as the
 * longer route through host values. A Block built by a test goes down both roads: one parses and
 * converts it and composes a parcel per row, the other plans it with planBindBlock and appends
 * parcels from the plan. Metadata, segment cuts and parcel bytes must then agree. Further tests
 * cover blocks the planner refuses by returning false, and stop contexts that end the planning or
 * the row reading early.
 */
#include "quelmarksql/values/BindBlock.h"

#include <gtest/gtest.h>

#include <algorithm>

#include <cstring>
#include <string>

#include "hubwire/common/BindValueFormat.h"
#include "quelmarksql/BindBlockBuilder.h"
#include "quelmarksql/codec/BindParcels.h"
#include "quelmarksql/codec/RequestMessage.h"
#include "quelmarksql/wire/ParcelFlavors.h"

namespace quelmarksql {
namespace {

// Holds what both roads must agree on. Neighbouring cuts bound one segment, from row cuts[s - 1]
// up to but not including cuts[s], so there is one more cut than segments.
struct Road {
  std::vector<bindMetadata> abmd;
  std::vector<std::uint64_t> cuts;
  std::vector<Bytes> segments;  // each segment's data parcels, back to back
};

// Today's road: host values, converted batch, one parcel per row.
Road generalRoad(const Block& blk, std::uint32_t uMaxBody, bool bUseLOB) {
  Road out;
  hubwire::BindRows rows;
  std::string sError;
  EXPECT_TRUE(hubwire::parseBinaryBindValues(0, blk.b.size(), blk.b.data(), sError, blk.bLittle, rows)) << sError;
  std::vector<NamedValue> args(1);
  args[0].Ordinal = 1;
  args[0].Value = HostValue::Batch(std::move(rows));
  qm::Error err = validateBatchValues(BindContext{}, args, out.abmd);
  EXPECT_TRUE(err.IsNil()) << err.Text();
  const NamedBatchRows* batch = batchRowsOf(args);
  if (!batch) return out;
  out.cuts = calculateBatchSegmentSizes(*batch, uMaxBody);
  for (std::size_t s = 1; s < out.cuts.size(); ++s) {
    Bytes seg;
    for (std::size_t r = out.cuts[s - 1]; r < out.cuts[s]; ++r) {
      const Bytes p = composeDataParcel((*batch)[r], bUseLOB);
      seg.insert(seg.end(), p.begin(), p.end());
      // Large-object mode closes each row's data parcel with an end parcel that has no body. Its
      // bytes count as part of the segment, so the direct road has to produce it after each row
      // too.
      if (bUseLOB) {
        const Bytes e = makeParcelEx(false, PCLENDMULTIPARTINDICDATA, std::span<const ByteView>());
        seg.insert(seg.end(), e.begin(), e.end());
      }
    }
    out.segments.push_back(std::move(seg));
  }
  return out;
}

Road blockRoad(const Block& blk, std::uint32_t uMaxBody, bool bUseLOB) {
  Road out;
  BindBlockPlan plan;
  const BindBlockView view{blk.b, blk.bLittle};
  EXPECT_TRUE(planBindBlock(BindContext{}, view, plan));
  out.abmd = plan.m_abmd;
  out.cuts = bindBlockSegments(plan, uMaxBody);
  Bytes buf;  // one buffer for every segment
  for (std::size_t s = 1; s < out.cuts.size(); ++s) {
    // One buffer serves all segments, so without the clear the second segment would also carry the
    // bytes of the first. push_back stores a copy, which the next clear leaves alone.
    buf.clear();
    appendDataParcels(view, plan, out.cuts[s - 1], out.cuts[s], bUseLOB, buf);
    out.segments.push_back(buf);
  }
  return out;
}

void expectSameRoads(const Block& blk, std::uint32_t uMaxBody = 1000000, bool bUseLOB = false) {
  const Road a = generalRoad(blk, uMaxBody, bUseLOB);
  const Road b = blockRoad(blk, uMaxBody, bUseLOB);
  // Two empty roads would compare equal, so one segment at least, that is two cuts, is demanded
  // first. The segment counts are asserted equal because the loop indexes both vectors by the same
  // s.
  ASSERT_GT(a.cuts.size(), 1u);
  EXPECT_EQ(a.abmd, b.abmd);
  EXPECT_EQ(a.cuts, b.cuts);
  ASSERT_EQ(a.segments.size(), b.segments.size());
  for (std::size_t s = 0; s < a.segments.size(); ++s) EXPECT_EQ(a.segments[s], b.segments[s]) << "segment " << s;
}

TEST(BindBlock, SameParcelsAsTheGeneralRoad) {
  struct Case {
    const char* name;
    Block (*make)(bool bLittle);
  };
  const Case cases[] = {
      {"every kind, nulls below values",
       [](bool l) {
         Block k{l};
         for (int i = 0; i < 25; ++i) {
           // The moduli put the branches out of step: i % 4 == 3 holds at 3, 7, 11 and so on, i %
           // 5 == 2 at 2, 7, 12, and both meet at 7 alone. The text length i % 9 gives an empty
           // text at 0, 9 and 18.
           k.I(i * 7 - 40).L(-1234567890123LL * i).D(i / 3.0).S(std::string(static_cast<std::size_t>(i % 9), 'a' + i % 26));
           if (i % 4 == 3) k.N(); else k.B(std::string(static_cast<std::size_t>(i), '\x01'));
           if (i % 5 == 2) k.N(); else k.I(i);
           k.Z();
         }
         return k.Z();
       }},
      {"nulls above the first value of each kind (type change from text nulls)",
       [](bool l) {
         Block k{l};
         k.N().N().N().N().N().N().Z();
         k.N().N().N().N().N().N().Z();
         k.I(5).L(6).D(7.5).S("abc").B("xyzzy").N().Z();
         k.N().N().N().N().N().N().Z();
         k.I(-5).L(-6).D(-7.5).S("abcdefgh").B("x").N().Z();
         k.N().N().N().N().N().N().Z();
         return k.Z();
       }},
      {"text widths growing and shrinking around nulls",
       [](bool l) {
         Block k{l};
         const int widths[] = {3, -1, 10, -1, 1, 200, -1, 0, 4000};
         for (int w : widths) {
           if (w < 0) k.N(); else k.S(std::string(static_cast<std::size_t>(w), 'q'));
           k.I(w).Z();
         }
         return k.Z();
       }},
      {"nine columns: a second indicator byte",
       [](bool l) {
         Block k{l};
         for (int r = 0; r < 3; ++r) {
           for (int j = 0; j < 9; ++j) {
             // The condition shifts by one column per row: columns 0, 3 and 6 for r = 0, columns
             // 2, 5 and 8 for r = 1, columns 1, 4 and 7 for r = 2. The ninth column, which needs
             // the second indicator byte, is thus null in the middle row only.
             if ((j + r) % 3 == 0) k.N(); else k.I(j * r);
           }
           k.Z();
         }
         return k.Z();
       }},
      {"rows longer than the short parcel header",
       [](bool l) {
         Block k{l};
         // Each value has the largest size that is still sent inline, 32000 for text and 64000 for
         // bytes; one byte more would be deferred and the plan refused. Together they make 128000
         // bytes of data in one row.
         k.S(std::string(32000, 'a')).S(std::string(32000, 'b')).B(std::string(64000, 'c')).Z();
         k.S("x").N().B("y").Z();
         return k.Z();
       }},
  };
  for (const Case& c : cases) {
    for (bool bLittle : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (bLittle ? " (little-endian)" : " (big-endian)"));
      const Block blk = c.make(bLittle);
      expectSameRoads(blk);
      expectSameRoads(blk, 1000000, true);  // large-object mode
      expectSameRoads(blk, 40);             // a cut every row or two
    }
  }
}

TEST(BindBlock, SameSegmentCutsOverManyRows) {
  // The batch-insert benchmark's kind of row (bench/profile_bind.sh
  // measures both roads on this test).
  Block k;
  for (int i = 0; i < 40000; ++i) {
    // The LL suffix makes the product 64-bit; as an int it would overflow from i = 2148 on. Row 0
    // has no text, so the kind of that column is learned from row 1.
    k.I(i).L(i * 1000003LL).D(i / 3.0);
    if (i % 7 == 0) k.N(); else k.S("row-" + std::to_string(i));
    if (i % 10 == 9) k.N(); else k.I(i * 7);
    k.Z();
  }
  k.Z();
  expectSameRoads(k);           // cut by the rows per segment
  expectSameRoads(k, 100000);   // and by the body size
}

TEST(BindBlock, LeavesToTheGeneralRoad) {
  auto blockOf = [](auto fill) {
    Block k;
    fill(k);
    return k;
  };
  // Some entries are well formed but outside what the planner takes, such as a date or a single
  // row; others are damaged, such as a length past the end. Both get the same false. The sizes
  // 32001 and 64001 are one above the inline limits.
  const std::pair<const char*, Block> cases[] = {
      {"one row", blockOf([](Block& k) { k.I(1).Z().Z(); })},
      {"a kind change", blockOf([](Block& k) { k.I(1).Z().L(2).Z().Z(); })},
      {"a deferred text", blockOf([](Block& k) { k.S(std::string(32001, 'a')).Z().S("b").Z().Z(); })},
      {"a deferred byte string", blockOf([](Block& k) { k.B(std::string(64001, 'a')).Z().B("b").Z().Z(); })},
      {"a decimal", blockOf([](Block& k) { k.tag('M'); k.num(3, 8); k.b.insert(k.b.end(), {'1', '.', '5'}); k.Z().N().Z().Z(); })},
      {"a date", blockOf([](Block& k) { k.tag('U'); k.num(10, 8); for (char ch : std::string("2024-01-02")) k.b.push_back(static_cast<std::uint8_t>(ch)); k.Z().N().Z().Z(); })},
      {"rows of two widths", blockOf([](Block& k) { k.I(1).I(2).Z().I(1).Z().Z(); })},
      {"a row wider than the first", blockOf([](Block& k) { k.I(1).Z().I(1).I(2).Z().Z(); })},
      {"an empty first row", blockOf([](Block& k) { k.Z().I(1).Z().Z(); })},
      {"no end mark", blockOf([](Block& k) { k.I(1).Z().I(2).Z(); })},
      {"a cut-off value", blockOf([](Block& k) { k.I(1).Z().I(2).Z().Z(); k.b.resize(8); })},
      {"a length past the end", blockOf([](Block& k) { k.I(1).Z().S("abc").Z().Z(); k.b[6 + 8] = 0xFF; })},
      {"an unknown tag", blockOf([](Block& k) { k.I(1).Z().tag('?').Z().Z(); })},
      // The general road refuses a text that is not UTF-8.
      {"a cut UTF-8 sequence", blockOf([](Block& k) { k.S("ab").Z().S("c\xF0\x9F\x98").Z().Z(); })},
      {"a byte of another encoding", blockOf([](Block& k) { k.S("caf\xE9").Z().S("b").Z().Z(); })},
      {"no rows", blockOf([](Block& k) { k.Z(); })},
      {"an empty block", Block{}},
  };
  for (const auto& [name, blk] : cases) {
    BindBlockPlan plan;
    EXPECT_FALSE(planBindBlock(BindContext{}, BindBlockView{blk.b, false}, plan)) << name;
  }
  // Little-endian 64-bit integers are decimal text; text that is no number
  // is refused by the general road.
  Block k{true};
  // The first row is an ordinary number. The second is put together by hand with the same tag, a
  // count of 3 and the characters 1x2, so its length is right and only the digits are wrong.
  k.L(1).Z();
  k.tag('L');
  k.num(3, 8);
  k.b.insert(k.b.end(), {'1', 'x', '2'});
  k.Z().Z();
  BindBlockPlan plan;
  EXPECT_FALSE(planBindBlock(BindContext{}, BindBlockView{k.b, true}, plan));
  // Declared parameter types take the general road's mapping.
  const ParameterDataTypes declared;
  BindContext ctx;
  // The map is empty, yet a pointer to it is enough to make the planner refuse. The last call
  // plans the same block without it, which shows that the pointer is the cause.
  ctx.m_mapParameterDataTypes = &declared;
  Block ok;
  ok.I(1).Z().I(2).Z().Z();
  EXPECT_FALSE(planBindBlock(ctx, BindBlockView{ok.b, false}, plan));
  EXPECT_TRUE(planBindBlock(BindContext{}, BindBlockView{ok.b, false}, plan));
}

// A stop context that has ended ends the scan of a large block early: the
// request it was for will not start, so its rows are not all read.
TEST(BindBlockPlan, AnEndedStopEndsTheScanEarly) {
  Block k;
  // This is well above 65536, the most rows the plan may hold after the stop, so a planner that
  // ignored the stop would miss the bound.
  constexpr int kRows = 300000;
  for (int i = 0; i < kRows; ++i) k.I(i).S("v").Z();
  k.Z();
  BindBlockPlan plan;
  ASSERT_TRUE(planBindBlock(BindContext{}, BindBlockView{k.b, false}, plan, qm::Context::Background().get()));
  EXPECT_EQ(plan.m_aRows.size(), static_cast<std::size_t>(kRows));
  auto [stop, cancel] = qm::Context::WithCancel(qm::Context::Background());
  cancel();
  // The plan still holds 300000 rows from the call before, so the bound is met only if the planner
  // starts its row list anew.
  EXPECT_FALSE(planBindBlock(BindContext{}, BindBlockView{k.b, false}, plan, stop.get()));
  EXPECT_LE(plan.m_aRows.size(), 65536u);
}

// The rows of a planned block, read for the general road, stop at an ended
// stop context too: the batch keeps its count, the rows after the stop
// empty (its conversion stops before its first row).
TEST(BindBlockPlan, AnEndedStopEndsTheRowsReadingEarly) {
  Block k;
  constexpr int kRows = 200000;
  for (int i = 0; i < kRows; ++i) k.I(i).S("v").Z();
  k.Z();
  BindBlockPlan plan;
  ASSERT_TRUE(planBindBlock(BindContext{}, BindBlockView{k.b, false}, plan));
  const HostBatchRows all = bindBlockRows(BindBlockView{k.b, false}, plan, qm::Context::Background().get());
  ASSERT_EQ(all.size(), static_cast<std::size_t>(kRows));
  EXPECT_EQ(all.back().size(), 2u);
  auto [stop, cancel] = qm::Context::WithCancel(qm::Context::Background());
  cancel();
  const HostBatchRows cut = bindBlockRows(BindBlockView{k.b, false}, plan, stop.get());
  ASSERT_EQ(cut.size(), static_cast<std::size_t>(kRows));
  // The batch size stays at 200000 and cannot show the stop. Rows that were read have two values
  // each, so counting the non-empty ones tells how far the reading got.
  const auto nRead = std::count_if(cut.begin(), cut.end(), [](const auto& r) { return !r.empty(); });
  EXPECT_LE(nRead, 65536);
}

}  // namespace
}  // namespace quelmarksql
