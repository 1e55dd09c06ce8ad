/*
 * Checks the two ways an error gets its numbers: reading the code and SQLSTATE back out of
 * formatted error text, and working out a SQLSTATE from a numeric code and an info value. Each
 * test runs a local table of cases through the functions and names the failing case in the
 * message. The tests share no state, so a new case is just one more row in a table.
 */
#include "quelmarksql/errors/SQLState.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace quelmarksql {
namespace {

// The two groups are looked up independently, so a text may give one and lack the other. A missing
// or malformed group yields the defaults, code 0 and state HY000, and never an error.
TEST(SQLStateReadBack, FirstGroupsOfTheText) {
  struct Case {
    const char* text;
    std::int64_t code;
    const char* state;
  };
  // The pair around INT64_MAX pins the overflow rule: the largest value is read, and one more
  // gives 0 instead of a wrapped number. Leading zeros are accepted, so 0007 reads as 7, while a
  // sign, an inner space or an empty group does not match.
  const Case cases[] = {
      {"[Version 20.0.63] [Session 7] [Error 444] [SQLState 08001] Failed to connect to db", 444, "08001"},
      {"[Version 20.0.63] [Session 7] [Error 301] [SQLState 08S01] Lost\n"
       "Followed by [Version 20.0.63] [Session 7] [Error 3807] [SQLState 42S02] Object missing",
       301, "08S01"},
      // A warning: no code group, its SQLSTATE.
      {"[Version 20.0.63] [Session 0] [Warning 518] [SQLState HY000] Found 2 duplicate rows", 0, "HY000"},
      // A security error: hexadecimal numbers do not match; the cause's groups are read.
      {"[Version 20.0.63] [Session 0] [Error 0xD0000 0xE300045A] Logon failed\n"
       "Caused by [Version 20.0.63] [Session 0] [Error 8017] [SQLState 28000] The user does not exist",
       8017, "28000"},
      {"[Version 20.0.63] [Session 0] [Error 0xD0000 0xE300045A] Logon failed", 0, "HY000"},
      {"[Error 9223372036854775807]", INT64_MAX, "HY000"},
      {"[Error 9223372036854775808]", 0, "HY000"},
      {"[Error 123456789012345678901] [Error 5]", 0, "HY000"},  // the first group counts, even when it overflows
      {"[Error 0007] [SQLState ab_9Z]", 7, "ab_9Z"},
      {"[Error ] [Error -5] [Error 1 ] [SQLState ] [SQLState 08-01]", 0, "HY000"},
      {"[Error \xd9\xa1\xd9\xa2] [SQLState \xc3\xa9]", 0, "HY000"},  // non-ASCII digits and letters
      {"no groups here", 0, "HY000"},
      {"", 0, "HY000"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(GetErrorCodeFromText(c.text), c.code) << c.text;
    EXPECT_EQ(GetSQLStateFromText(c.text), c.state) << c.text;
    // The same text wrapped in an error must give the same answers as the plain string.
    const qm::Error err = qm::Error::New(c.text);
    EXPECT_EQ(GetErrorCode(err), c.code) << c.text;
    EXPECT_EQ(GetSQLState(err), c.state) << c.text;
  }
  // A default-constructed error has no groups to read and falls back to the same defaults.
  EXPECT_EQ(GetErrorCode(qm::Error()), 0);
  EXPECT_EQ(GetSQLState(qm::Error()), "HY000");
}

// For codes such as 7825 and 7828 the state is 38 followed by the last three digits of info,
// padded with zeros: 20 gives 38020, 1234 gives 38234 and 65535 gives 38535. Elsewhere info is
// ignored, as for 7831, which stays 38001 with info 9, and 9999, which stays HY000 with info 20.
TEST(SQLStateFromCode, TableAndThe38Rule) {
  // Pins the number of entries, so one added or lost has to be matched by a change here.
  EXPECT_EQ(SQLStateTableSize(), 249u);
  struct Case {
    std::uint16_t code, info;
    const char* want;
  };
  const Case cases[] = {
      {8033, 0, "08001"}, {3901, 0, "08002"},  {3902, 0, "08003"},  {3682, 0, "08004"},  {3814, 0, "21S01"},
      {3716, 0, "21S02"}, {3755, 0, "22003"},  {3622, 0, "22007"},  {3756, 0, "22012"},  {3857, 0, "22018"},
      {5317, 0, "23000"}, {3404, 0, "24000"},  {3932, 0, "25000"},  {8017, 0, "28000"},  {7604, 0, "35000"},
      {7831, 9, "38001"}, {6968, 0, "38002"},  {7617, 0, "38004"},  {7827, 0, "39001"},  {2631, 0, "40001"},
      {3941, 0, "42000"}, {3805, 0, "42S01"},  {3807, 0, "42S02"},  {3534, 0, "42S11"},  {3526, 0, "42S12"},
      {3515, 0, "42S21"}, {3822, 0, "42S22"},  {7603, 0, "45000"},  {3910, 0, "HY001"},  {5327, 0, "HY004"},
      {3917, 0, "HY008"}, {7825, 20, "38020"}, {7825, 7, "38007"},  {7828, 1234, "38234"}, {7828, 0, "38000"},
      {7825, 65535, "38535"}, {9999, 20, "HY000"}, {0, 0, "HY000"}, {65535, 7, "HY000"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(SQLStateFromCode(c.code, c.info), c.want) << c.code << " info " << c.info;
  }
}

}  // namespace
}  // namespace quelmarksql
