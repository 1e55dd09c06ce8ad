// The failed rows of a batch: entries of their own and ranges of rows not
// run, walked in row order; and the errors list made from them when read.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/Format.h"
#include "quelmarksql/request/BatchRowErrors.h"

using namespace quelmarksql;

namespace {

// The rows named, in order, as "<row>:<code>".
std::string walk(const BatchRowErrorMap& m, std::uint32_t a, std::uint32_t b) {
  std::string out;
  m.ForEach(a, b, [&out](std::uint32_t r, const batchStatementError& e) {
    qm::Appendf(out, "%v%v:%v", out.empty() ? "" : " ", r, e.m_uErrorCode);
  });
  return out;
}

}  // namespace

TEST(BatchRowErrors, EntriesAndRangesOfRowsNotRun) {
  struct Case {
    const char* what;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> notRun;  // added in this order
    std::vector<std::pair<std::uint32_t, std::uint16_t>> own;      // set before them
    std::string want;                                              // rows 1..12
    std::uint64_t size;
  } cases[] = {
      {"nothing", {}, {}, "", 0},
      {"one range", {{3, 5}}, {}, "3:529 4:529 5:529", 3},
      {"overlapping and touching ranges merge", {{3, 5}, {6, 7}, {4, 9}, {1, 1}}, {},
       "1:529 3:529 4:529 5:529 6:529 7:529 8:529 9:529", 8},
      {"a range over others", {{2, 3}, {6, 7}, {1, 10}}, {},
       "1:529 2:529 3:529 4:529 5:529 6:529 7:529 8:529 9:529 10:529", 10},
      {"own entries keep theirs inside a range", {{2, 6}}, {{1, 2801}, {4, 2801}, {6, 598}, {11, 2801}},
       "1:2801 2:529 3:529 4:2801 5:529 6:598 11:2801", 7},
  };
  for (const Case& c : cases) {
    BatchRowErrorMap m;
    for (auto [r, code] : c.own) m.Set(r, {code, 0, "x"});
    for (auto [a, b] : c.notRun) m.AddNotRun(a, b);
    EXPECT_EQ(walk(m, 1, 12), c.want) << c.what;
    EXPECT_EQ(m.Size(), c.size) << c.what;
    EXPECT_EQ(m.Empty(), c.size == 0) << c.what;
  }

  BatchRowErrorMap m;
  m.Set(7, {2801, 3, "dup"});
  m.AddNotRun(2, 9);
  m.SetIfAbsent(3, {598, 0, ""});  // named not run already
  m.SetIfAbsent(12, {598, 0, ""});
  m.SetIfAbsent(7, {598, 0, ""});  // has its own
  EXPECT_EQ(walk(m, 1, 20), "2:529 3:529 4:529 5:529 6:529 7:2801 8:529 9:529 12:598");
  EXPECT_EQ(walk(m, 6, 8), "6:529 7:2801 8:529");
  EXPECT_EQ(m.FirstRow(), 2u);
  EXPECT_EQ(m.LastRow(), 12u);
  ASSERT_TRUE(m.Find(5));
  EXPECT_EQ(m.Find(5)->m_uErrorCode, 529);
  EXPECT_NE(m.Find(5)->m_sErrorMsg.find("The statement 5 was not executed."), std::string::npos)
      << m.Find(5)->m_sErrorMsg;
  EXPECT_EQ(m.Find(7)->m_sErrorMsg, "dup");
  EXPECT_FALSE(m.Find(10));
  // The walk without entries for rows not run: spans between own entries.
  std::string spans;
  m.Walk(
      1, 20, [&](std::uint32_t r, const batchStatementError&) { qm::Appendf(spans, "[%v]", r); },
      [&](std::uint32_t a, std::uint32_t b) { qm::Appendf(spans, "(%v-%v)", a, b); });
  EXPECT_EQ(spans, "(2-6)[7](8-9)[12]");
  // Ranges at the ends of the row numbers.
  BatchRowErrorMap big;
  big.AddNotRun(0xFFFFFFF0u, 0xFFFFFFFFu);
  big.AddNotRun(1, 0xFFFFFFEFu);
  EXPECT_EQ(big.Size(), 0xFFFFFFFFull);
  EXPECT_EQ(walk(big, 0xFFFFFFFEu, 0xFFFFFFFFu), "4294967294:529 4294967295:529");
}

// The list names the batch's rows 1..n in order; rows of the map outside
// them only count among the failed rows, as they always did.
TEST(BatchRowErrors, ListCountsEveryRowAndNamesTheBatchsOwn) {
  BatchRowErrorMap m;
  m.Set(0, {2801, 0, "before"});
  m.Set(2, {2801, 0, "dup"});
  m.Set(4, {598, 0, ""});
  m.Set(9, {2801, 0, "after"});
  m.AddNotRun(5, 6);
  BatchErrorsList list(SessionTag(0, 77, nullptr, {}), 6, std::move(m));
  EXPECT_EQ(list.Size(), 4u);    // rows 2, 4, 5, 6
  EXPECT_EQ(list.Failed(), 5u);  // rows 0, 2, 5, 6, 9
  ASSERT_TRUE(list.First(BatchErrorsList::NotRun));
  EXPECT_EQ(list.First(BatchErrorsList::NotRun)->first, 5u);
  EXPECT_EQ(list.First(BatchErrorsList::Refused)->first, 2u);
  EXPECT_EQ(list.First(BatchErrorsList::Unknown)->first, 4u);
  std::vector<std::string> texts;  // no error lends stack lines here: the heads alone
  list.ForEach([&texts](std::string_view s) { texts.emplace_back(s); });
  ASSERT_EQ(texts.size(), 4u);
  const struct {
    const char* tag;
    const char* message;
  } want[] = {
      {"[Quelmark Database] [Error 2801]", "Batched statement 2 failed to execute because of Quelmark Database error "
                                           "2801, dup"},
      {"[Quelmark SQL Driver] [Error 598]", "rows 4 through 4"},
      {"[Quelmark SQL Driver] [Error 529]", "Batch request failed to execute 5 of 6 batched statements. Batched "
                                            "statement 5 failed"},
      {"[Quelmark SQL Driver] [Error 529]", "The statement 6 was not executed."},
  };
  for (std::size_t i = 0; i < texts.size(); ++i) {
    EXPECT_NE(texts[i].find(std::string("[Session 77] ") + want[i].tag), std::string::npos) << texts[i];
    EXPECT_NE(texts[i].find(want[i].message), std::string::npos) << texts[i];
    EXPECT_EQ(texts[i].find('\n'), std::string::npos) << texts[i];
  }
  EXPECT_EQ(RowErrorList(std::make_shared<BatchErrorsList>(SessionTag(), 6, BatchRowErrorMap())).Joined(), "");
}
