/*
 * Pins the output of Sprintf in a table of got and want pairs that covers numbers, text,
 * containers, errors and a type with its own FormatTo. Every case is formatted while the table is
 * built and one loop compares them afterwards, so a mismatch does not hide the later ones. A
 * second test checks that verbs inside an argument are left alone.
 */
#include "platform/Format.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

#include "platform/Error.h"

namespace qm {
namespace {

struct Point {
  int x;
  std::string name;
  void FormatTo(FmtState& st) const {
    // Appends to st.out, which may already hold earlier text. For {7, "p"} the plus flag picks
    // {x:7 name:p} and plain %v gives {7 p}.
    st.out += st.plus ? Sprintf("{x:%v name:%v}", x, name) : Sprintf("{%v %v}", x, name);
  }
};

TEST(Format, VerbsTable) {
  struct Case {
    std::string got;
    std::string want;
  };
  const Error err = Error::New("boom");
  const Error none;
  const std::vector<int> list{1, 2, 3};
  const std::vector<std::string> words{"a", "b"};
  const Point pt{7, "p"};
  int anchor = 0;
  // The address differs from run to run, so only its 0x prefix and the presence of digits are
  // checked, outside the table.
  const std::string ptr = Sprintf("%p", &anchor);
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // Width counts the sign, so -7 under %03d is -07. Missing or surplus arguments are reported
  // inside the text. %q keeps well-formed UTF-8 but escapes stray bytes, including the three bytes
  // of an encoded surrogate.
  const Case cases[] = {
      {Sprintf("%v", 42), "42"},
      {Sprintf("%v", -7), "-7"},
      {Sprintf("%v", std::numeric_limits<std::uint64_t>::max()), "18446744073709551615"},
      {Sprintf("%v", std::numeric_limits<std::int64_t>::min()), "-9223372036854775808"},
      {Sprintf("%v", "text"), "text"},
      {Sprintf("%v", true), "true"},
      {Sprintf("%v", err), "boom"},
      {Sprintf("%v", none), "<nil>"},
      {Sprintf("%v", list), "[1 2 3]"},
      {Sprintf("%v", words), "[a b]"},
      {Sprintf("%v", pt), "{7 p}"},
      {Sprintf("%+v", pt), "{x:7 name:p}"},
      {Sprintf("%d", 255), "255"},
      {Sprintf("%x", 255), "ff"},
      {Sprintf("%X", 0xD0000u), "D0000"},
      {Sprintf("%X", -255), "-FF"},
      {Sprintf("%03d", 7), "007"},
      {Sprintf("%03d", 1234), "1234"},
      {Sprintf("%03d", -7), "-07"},
      {Sprintf("%02d.%02d.00", 17, 2), "17.02.00"},
      {Sprintf("%s", std::string("abc")), "abc"},
      {Sprintf("%5s|%-5s|", "ab", "cd"), "   ab|cd   |"},
      {Sprintf("%v", 1e6), "1e+06"},
      {Sprintf("%v", 123456.0), "123456"},
      {Sprintf("%v", 1e-5), "1e-05"},
      {Sprintf("%v", 0.0001), "0.0001"},
      {Sprintf("%v", 1234567.0), "1.234567e+06"},
      {Sprintf("%v", 0.1), "0.1"},
      {Sprintf("%v", 2.5f), "2.5"},
      {Sprintf("%.2f", 3.14159), "3.14"},
      {Sprintf("%x", std::vector<std::uint8_t>{0xE1, 0x13}), "e113"},
      {Sprintf("%v", std::vector<std::uint8_t>{1, 2}), "[1 2]"},
      {Sprintf("%q", "a\"b"), "\"a\\\"b\""},
      {Sprintf("100%%"), "100%"},
      {Sprintf("%v %v", 1), "1 %!v(MISSING)"},
      {Sprintf("%v", 1, 2), "1%!(EXTRA 2)"},
      {Sprintf("%p", static_cast<void*>(nullptr)), "0x0"},
      {Sprintf("%v", inf), "+Inf"},
      {Sprintf("%v|%+v|% v", -inf, inf, inf), "-Inf|+Inf| Inf"},
      {Sprintf("%5.1f|%v|%+v", inf, nan, nan), " +Inf|NaN|+NaN"},
      {Sprintf("%q", "a\xff\xc3" "b\a\x7f"), "\"a\\xff\\xc3b\\a\\x7f\""},
      {Sprintf("%q", "\xc3\xa9\xe2\x82\xac\xed\xa0\x80"), "\"\xc3\xa9\xe2\x82\xac\\xed\\xa0\\x80\""},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want);
  EXPECT_EQ(ptr.rfind("0x", 0), 0u);
  EXPECT_GT(ptr.size(), 2u);
}

TEST(Format, CallerTextIsNeverAFormat) {
  // A text with verbs passed as an argument is printed as it stands.
  EXPECT_EQ(Sprintf("%v", "%d%s%v"), "%d%s%v");
  EXPECT_EQ(Sprintf("[%v]", "$1 100%"), "[$1 100%]");
}

}  // namespace
}  // namespace qm
