// Query bands and unicode pass-through picked out of a HELP SESSION row.
#include "quelmarksql/session/HelpSessionUtil.h"

#include <gtest/gtest.h>

#include "quelmarksql/session/QuelmarkConnection.h"

using namespace quelmarksql;

namespace {

// Builds a row of n default columns with v put at index `at`. When `at` is not below n, v is
// dropped, so the same call also makes rows too short to hold the column.
HelpSessionRow rowWith(std::size_t n, std::size_t at, qm::dbi::Value v) {
  HelpSessionRow row(n);
  if (at < n) row[at] = std::move(v);
  return row;
}

}  // namespace

// The slot follows the marker and not the order in the text: =T> fills the first, =S> the second,
// and the third stays empty in these cases. Blanks around each band are trimmed, so "=T> a=1; "
// gives "a=1;".
TEST(HelpSession, QueryBands) {
  struct Case {
    const char* band;
    std::array<std::string, 3> want;
  } cases[] = {
      {"", {"", "", ""}},
      {"no markers", {"", "", ""}},
      {"=T> a=1; ", {"a=1;", "", ""}},
      {"=S> b=2;", {"", "b=2;", ""}},
      {"=T> a=1; =S> b=2; ", {"a=1;", "b=2;", ""}},
      {" =S> b=2;  =T> a=1;", {"a=1;", "b=2;", ""}},
  };
  for (const Case& c : cases)
    EXPECT_EQ(getQueryBandFromHelpSessionResult(rowWith(75, HELP_SESSION_QUERY_BAND_INDEX, std::string(c.band))),
              c.want)
        << c.band;
  const std::array<std::string, 3> none{"", "", ""};
  // A row of 43 columns ends at index 42, so rowWith drops the text.
  EXPECT_EQ(getQueryBandFromHelpSessionResult(rowWith(43, 43, std::string("=T> a"))), none);  // column absent
  EXPECT_EQ(getQueryBandFromHelpSessionResult(rowWith(75, 43, std::int64_t{7})), none);       // not text
  EXPECT_EQ(getQueryBandFromHelpSessionResult(rowWith(75, 43, qm::dbi::Value())), none);      // null
}

// The flag is trimmed and compared whole without regard to case: " s " counts, "SS" does not. A
// text "S" in a row of 124 columns gives false because the row ends before the flag's column.
TEST(HelpSession, UnicodePassThrough) {
  struct Case {
    std::size_t n;
    qm::dbi::Value v;
    bool want;
  } cases[] = {
      {125, std::string(" s "), true},   {125, std::string("S"), true},  {125, std::string("N"), false},
      {125, std::string("SS"), false},   {124, std::string("S"), false}, {125, std::int64_t{1}, false},
      {125, qm::dbi::Value(), false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(getUnicodePassThroughFromHelpSessionResult(rowWith(c.n, HELP_SESSION_UNICODE_PASS_THROUGH_INDEX, c.v)),
              c.want);
}

// The connection has no socket, so the request must come back as a bad-connection error.
TEST(HelpSession, QueryRowNeedsSocketAndRequestLayer) {
  ConParams p;
  QuelmarkConnection con(p);
  auto r = executeHelpSession(con, qm::Context::Background());
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().Is(qm::ErrBadConnection())) << r.error().Text();
}
