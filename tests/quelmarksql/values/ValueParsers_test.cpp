/*
 * Checks that text turns into typed values with the right type code, scale and raw big-endian
 * bytes, and that bad text gives an empty value carrying an error. Expected bytes are written out
 * by hand for decimals, numbers, dates and times, so they pin the encoding itself. The period
 * tests build on the single date, time and zone forms tested before them, two per value. A last
 * test draws random values from a fixed seed and requires that the text printed from a parsed
 * value equals the text that went in.
 */
#include "quelmarksql/values/ValueParsers.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <random>
#include <string>
#include <vector>

namespace quelmarksql {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Dereferences the copy without a check, so call it only on a value that holds bytes; the error
// cases go through expectFailed instead.
Bytes bytesOf(const QuelmarkValue& v) { return *v.CopyBytes(); }

// The first line of an error text (the rest are stack lines and causes).
std::string headline(const qm::Error& e) {
  // Without a newline, find gives npos and substr returns the whole text, so one-line errors work
  // too.
  const std::string& t = e.Text();
  return t.substr(0, t.find('\n'));
}

// A failed parse must leave nothing half set: type code 0, scale 0, no bytes. The ASSERT leaves
// only this helper, so a caller's loop goes on with its next case.
void expectFailed(const QuelmarkValue& v, const std::string& want) {
  ASSERT_TRUE(v.Err()) << want;
  EXPECT_EQ(headline(v.Err()), want);
  EXPECT_FALSE(v.Valid());
  EXPECT_EQ(v.CookedDataType(), 0);
  EXPECT_EQ(v.m_uScale, 0);
  EXPECT_EQ(v.ByteCount(), 0u);
  EXPECT_FALSE(v.m_abyValue);
}

// The byte width follows the number of digits, not the size of the value. 0.001 has three digits
// after its leading zero and takes two bytes although the unscaled value is 1, while 123.45 has
// five and takes four: 12345 is 0x00003039. Negative values are two's complement, so -0.5 at scale
// 1 is -5, or 0xFB.
TEST(ParseDecimal, VectorsInDecimalMode) {
  struct Case {
    std::string text;
    std::uint8_t scale;
    Bytes bytes;
  };
  const Case cases[] = {
      {"123.45", 2, {0x00, 0x00, 0x30, 0x39}},
      {"0.50", 2, {0x32}},
      {"-5", 0, {0xFB}},
      {"+7", 0, {0x07}},
      {"1.5", 1, {0x0F}},
      {"12.25", 2, {0x04, 0xC9}},
      {"0.001", 3, {0x00, 0x01}},
      {"-0.5", 1, {0xFB}},
      {"99999", 0, {0x00, 0x01, 0x86, 0x9F}},
      {"5.", 0, {0x05}},
      {".5", 1, {0x05}},
  };
  for (const Case& c : cases) {
    const QuelmarkValue v = ParseQuelmarkValueDecimal(c.text);
    ASSERT_TRUE(v.Err().IsNil()) << c.text << ": " << v.Err().Text();
    EXPECT_EQ(v.CookedDataType(), 484);
    EXPECT_EQ(v.m_uScale, c.scale) << c.text;
    EXPECT_EQ(bytesOf(v), c.bytes) << c.text;
    // This field stays zero for a decimal even though bytes are present, so it can't be used to
    // tell whether the value has data.
    EXPECT_EQ(v.m_uByteCount, 0u);
    EXPECT_TRUE(v.Valid());
  }
  // 38 digits is the longest accepted decimal. It needs 16 bytes, and the sign does not count as a
  // digit.
  const std::string digits38(38, '9');
  EXPECT_EQ(ParseQuelmarkValueDecimal(digits38).ValueBytes().size(), 16u);
  EXPECT_EQ(ParseQuelmarkValueDecimal("-" + digits38).ValueBytes().size(), 16u);
}

// A number carries its scale inside the bytes: two big-endian signed bytes, then the shortest
// two's complement form of the digits without trailing zeros. 1.50 becomes scale 1 and 15, and 100
// becomes scale -2 (0xFFFE) and 1. Zero in any spelling has no bytes at all.
TEST(ParseDecimal, VectorsInNumberMode) {
  struct Case {
    std::string text;
    Bytes bytes;
  };
  const Case cases[] = {
      {"1.50", {0x00, 0x01, 0x0F}}, {"100", {0xFF, 0xFE, 0x01}}, {"0", {}},        {"0.000", {}},
      {"-0", {}},                   {"-0.5", {0x00, 0x01, 0xFB}}, {"1000", {0xFF, 0xFD, 0x01}},
      {"-20", {0xFF, 0xFF, 0xFE}},  {"7", {0x00, 0x00, 0x07}},
  };
  for (const Case& c : cases) {
    const QuelmarkValue v = ParseQuelmarkValueNumber(c.text);
    ASSERT_TRUE(v.Err().IsNil()) << c.text;
    EXPECT_EQ(v.CookedDataType(), 604);
    // The scale field is left at zero because the scale is already in the first two bytes.
    EXPECT_EQ(v.m_uScale, 0);
    EXPECT_EQ(bytesOf(v), c.bytes) << c.text;
  }
  // The parser underneath shows the same stripping before the bytes are joined: 1000 is 1 with
  // scale -3.
  const ParsedDecimal d = parseDecimal("1000", false);
  EXPECT_EQ(d.uScale, -3);
  EXPECT_EQ(d.abyOutput, Bytes{0x01});
}

// The failing text is repeated in full in the message, spaces included, so the case with a leading
// blank expects two blanks in a row. A second decimal point has its own message, checked for both
// parsers.
TEST(ParseDecimal, EveryErrorText) {
  struct Case {
    std::string text;
    bool number;
    std::string want;
  };
  const std::string digits39(39, '1');
  // 256 fraction digits are refused as invalid rather than as too large, even for a number.
  const std::string frac256 = "1." + std::string(256, '1');
  const Case cases[] = {
      {"1.2.3", false, "Value must contain one decimal point at most: 1.2.3"},
      {"1.2.3", true, "Value must contain one decimal point at most: 1.2.3"},
      {"", false, "Invalid decimal value "},
      {".", false, "Invalid decimal value ."},
      {"1e5", false, "Invalid decimal value 1e5"},
      {"1e5", true, "Invalid decimal value 1e5"},
      {" 1", false, "Invalid decimal value  1"},
      {"1,5", false, "Invalid decimal value 1,5"},
      {"-", true, "Invalid decimal value -"},
      {".-5", false, "Invalid decimal value .-5"},
      {".+5", true, "Invalid decimal value .+5"},
      {frac256, true, "Invalid decimal value " + frac256},
      {digits39, false, "Decimal value is too large: " + digits39},
      {"0." + std::string(38, '1'), false, "Decimal value is too large: 0." + std::string(38, '1')},
      {"1" + std::string(40000, '0'), true, "Decimal value is too large: 1" + std::string(40000, '0')},
  };
  for (const Case& c : cases) {
    expectFailed(c.number ? ParseQuelmarkValueNumber(c.text) : ParseQuelmarkValueDecimal(c.text), c.want);
  }
  // A large negative scale alone is no error. 300 zeros give scale -300, which fits the two scale
  // bytes, while the 40000 zeros above would need -40000, below the 16-bit minimum of -32768.
  EXPECT_TRUE(ParseQuelmarkValueNumber("1" + std::string(300, '0')).Err().IsNil());
}

// Results are compared as bit patterns, so the match is exact and not within a tolerance.
// Underflow and overflow differ: 1e-400 is accepted as 0, but 1e400 is an error although the word
// inf is accepted.
TEST(ParseFloat, NotationsAndFailures) {
  struct Case {
    std::string text;
    double want;
  };
  const Case cases[] = {
      {"1.5", 1.5},   {"-2", -2},        {"+3e2", 300},      {"1E-3", 0.001}, {"0x1p-2", 0.25}, {"-0x10", -16},
      {"inf", INFINITY}, {"-Infinity", -INFINITY}, {"1e-400", 0}, {".5", 0.5},
  };
  for (const Case& c : cases) {
    const QuelmarkValue v = ParseQuelmarkValueFloat(c.text);
    ASSERT_TRUE(v.Err().IsNil()) << c.text;
    EXPECT_EQ(v.CookedDataType(), 480);
    EXPECT_EQ(bytesOf(v), bigEndianBytes(std::bit_cast<std::uint64_t>(c.want), 8)) << c.text;
  }
  // NaN is tested apart because it has many bit patterns and compares unequal to itself.
  EXPECT_TRUE(std::isnan(ParseQuelmarkValueFloat("NaN").AsNullFloat64()->Float64));
  // The whole text must be a number. strtod by itself would skip the blank in " 1" and stop
  // quietly before the x in "1.5x".
  for (const char* bad : {"", "abc", "1.5x", " 1", "1 ", "+-1", "--1", "1e400", "-1e400", "0x"}) {
    const QuelmarkValue v = ParseQuelmarkValueFloat(bad);
    EXPECT_TRUE(v.Err()) << bad;
    EXPECT_EQ(v.CookedDataType(), 0);
  }
}

// A date is the signed 32-bit integer (year - 1900) * 10000 + month * 100 + day. 2000-01-01 gives
// 1000101, or 0x000F42A5, and year 1 gives -18989899, so years before 1900 are negative.
TEST(ParseDates, VectorsAndErrors) {
  EXPECT_EQ(bytesOf(ParseQuelmarkValueDateInteger("2000-01-01")), (Bytes{0x00, 0x0F, 0x42, 0xA5}));
  EXPECT_EQ(ParseQuelmarkValueDateInteger("2000-01-01").CookedDataType(), 752);
  EXPECT_EQ(bytesOf(ParseQuelmarkValueDateInteger("0001-01-01")), (Bytes{0xFE, 0xDE, 0x3C, 0xB5}));
  EXPECT_TRUE(ParseQuelmarkValueDateInteger("2024-02-29").Err().IsNil());
  for (const char* bad : {"2023-02-29", "2000-1-01", "2000-13-01", "2000-00-10", "2000-04-31", "2000-01-01 ",
                          "20000-01-01", "", "2000/01/01"}) {
    const QuelmarkValue v = ParseQuelmarkValueDateInteger(bad);
    expectFailed(v, std::string("Invalid date value ") + bad);
    // The headline only names the text; the reason for the refusal follows as a cause further
    // down.
    EXPECT_NE(v.Err().Text().find("Caused by "), std::string::npos) << bad;
  }
}

// A time is four bytes of microseconds within the minute, then hour and minute: 56.789 seconds is
// 56789000, or 0x03628808. The hour may have one digit, and a comma may stand for the point.
// Fraction digits after the sixth are cut, not rounded, so 1.1234567899 keeps 1123456.
TEST(ParseTimes, SinglePointsAndZones) {
  EXPECT_EQ(parseBinaryTime("12:34:56.789").aby, (Bytes{0x03, 0x62, 0x88, 0x08, 0x0C, 0x22}));
  EXPECT_EQ(parseBinaryTime("9:30:00").aby, (Bytes{0, 0, 0, 0, 9, 30}));
  EXPECT_EQ(parseBinaryTime("00:00:01,1234567899").aby, (Bytes{0x00, 0x11, 0x24, 0x80, 0, 0}));
  for (const char* bad : {"24:00:00", "12:60:00", "12:00:60", "12:0:00", "12:00:00.", "12:00:00x", "", "123:00:00"}) {
    const ParsedBytes p = parseBinaryTime(bad);
    ASSERT_TRUE(p.err) << bad;
    EXPECT_EQ(headline(p.err), std::string("Invalid time value ") + bad);
  }
  // A timestamp puts the date between the seconds and the hour, with the year in two bytes: 2000
  // is 0x07D0.
  EXPECT_EQ(parseBinaryTimestamp("2000-01-01 01:02:03.5").aby,
            (Bytes{0x00, 0x35, 0x67, 0xE0, 0x07, 0xD0, 1, 1, 1, 2}));
  for (const char* bad : {"2000-01-01T01:02:03", "2000-02-30 01:02:03", "2000-01-01  1:02:03", "2000-01-01"}) {
    EXPECT_EQ(headline(parseBinaryTimestamp(bad).err), std::string("Invalid timestamp value ") + bad);
  }

  // A zone is two bytes, and 16 is added to the hour of a positive one: +05:30 gives 21 and 30.
  // Negative hours stay as they are, so -00:30 gives 0 and 30. The text before the zone comes back
  // in sRest.
  const ParsedTimeZone z = parseBinaryTimeZone("12:00:00+05:30");
  ASSERT_TRUE(z.err.IsNil());
  EXPECT_EQ(z.abyZone[0], 21);
  EXPECT_EQ(z.abyZone[1], 30);
  EXPECT_EQ(z.sRest, "12:00:00");
  const ParsedTimeZone neg = parseBinaryTimeZone("-00:30");
  EXPECT_EQ(neg.abyZone[0], 0);
  EXPECT_EQ(neg.abyZone[1], 30);
  EXPECT_TRUE(parseBinaryTimeZone("+14:00").err.IsNil());
  struct Bad {
    const char* text;
    const char* want;
  };
  // A zone whose signs or colon are out of place counts as missing. Only when the shape is right
  // are hour and minute judged, with 14 and 59 as the highest values.
  const Bad bad[] = {
      {"12:00:00", "Missing time zone 12:00:00"},      {"+05:3", "Missing time zone +05:3"},
      {"x+05-30", "Missing time zone x+05-30"},        {"1+0x:30", "Invalid time zone hour 1+0x:30"},
      {"1+15:00", "Invalid time zone hour 1+15:00"},   {"1-99:00", "Invalid time zone hour 1-99:00"},
      {"1+05:3x", "Invalid time zone minute 1+05:3x"}, {"1+05:60", "Invalid time zone minute 1+05:60"},
  };
  for (const Bad& b : bad) EXPECT_EQ(headline(parseBinaryTimeZone(b.text).err), b.want);

  EXPECT_EQ(parseBinaryTimeWithTimeZone("10:00:00-03:00").aby, (Bytes{0, 0, 0, 0, 10, 0, 3, 0}));
  EXPECT_EQ(parseBinaryTimestampWithTimeZone("2000-01-01 00:00:00+01:00").aby.size(), 12u);
  // The zone is taken off before the time is parsed, so the message names the time alone.
  EXPECT_EQ(headline(parseBinaryTimeWithTimeZone("25:00:00+01:00").err), "Invalid time value 25:00:00");
}

// A period holds its two pieces back to back, so each size is twice that of the single form: 4, 6,
// 8, 10 or 12 bytes apiece.
TEST(ParsePeriods, PiecesScalesAndErrors) {
  const QuelmarkValue pd = ParseQuelmarkValuePeriodDate("2020-01-01,2020-12-31");
  ASSERT_TRUE(pd.Err().IsNil());
  EXPECT_EQ(pd.CookedDataType(), 832);
  EXPECT_EQ(pd.ValueBytes().size(), 8u);
  EXPECT_EQ(pd.String(), "2020-01-01,2020-12-31");

  const QuelmarkValue pt = ParseQuelmarkValuePeriodTime("10:00:00.12,11:00:00");
  ASSERT_TRUE(pt.Err().IsNil());
  // The scale is the count of fraction digits typed, but any scale above zero prints six digits
  // for both pieces.
  EXPECT_EQ(pt.m_uScale, 2);
  EXPECT_EQ(pt.String(), "10:00:00.120000,11:00:00.000000");
  EXPECT_EQ(ParseQuelmarkValuePeriodTime("10:00:00.123456789,11:00:00").m_uScale, 9);

  const QuelmarkValue ptz = ParseQuelmarkValuePeriodTimeWithTimeZone("10:00:00+05:30,11:00:00-03:00");
  ASSERT_TRUE(ptz.Err().IsNil());
  EXPECT_EQ(ptz.ValueBytes().size(), 16u);
  EXPECT_EQ(ptz.String(), "10:00:00+05:30,11:00:00-03:00");

  const QuelmarkValue pts = ParseQuelmarkValuePeriodTimestamp("2020-01-01 00:00:00.5,2020-01-02 00:00:00");
  EXPECT_EQ(pts.ValueBytes().size(), 20u);
  EXPECT_EQ(pts.m_uScale, 1);
  const QuelmarkValue ptsz =
      ParseQuelmarkValuePeriodTimestampWithTimeZone("2020-01-01 00:00:00+05:30,2020-01-02 00:00:00-03:00");
  EXPECT_EQ(ptsz.ValueBytes().size(), 24u);
  EXPECT_EQ(ptsz.String(), "2020-01-01 00:00:00+05:30,2020-01-02 00:00:00-03:00");

  // Blanks around the comma are not trimmed; the second piece keeps its blank and fails as a date.
  expectFailed(ParseQuelmarkValuePeriodDate("2020-01-01, 2020-12-31"), "Invalid date value  2020-12-31");
  expectFailed(ParseQuelmarkValuePeriodDate("2020-01-01"), "Period value must contain one comma: 2020-01-01");
  // The commas are counted before a piece is looked at, so the message shows the whole text and
  // not the bad first piece.
  expectFailed(ParseQuelmarkValuePeriodDate("a,b,c"), "Period value must contain one comma: a,b,c");
  expectFailed(ParseQuelmarkValuePeriodTime("10:00:00,1:00"), "Invalid time value 1:00");
  expectFailed(ParseQuelmarkValuePeriodTimeWithTimeZone("10:00:00,11:00:00+01:00"),
               "Missing time zone 10:00:00");
  expectFailed(ParseQuelmarkValuePeriodTimestamp("2020-01-01 00:00:00,x"), "Invalid timestamp value x");
}

// Text -> value -> text over seeded random values.
TEST(ValueRoundTrip, RandomValuesReadBackAsTheirText) {
  // The fixed seed makes a failing run repeatable.
  std::mt19937_64 rng(1214);
  auto digits = [&](std::size_t n, bool leadingNonZero) {
    std::string s;
    for (std::size_t i = 0; i < n; ++i) {
      char c = static_cast<char>('0' + rng() % 10);
      if (i == 0 && leadingNonZero && c == '0') c = '1';
      s += c;
    }
    return s;
  };
  for (int i = 0; i < 3000; ++i) {
    // DECIMAL: the canonical text has no leading zeros and no digit before a
    // point when the integer part is zero.
    const std::size_t scale = rng() % 12;
    // Limits integer and fraction digits to 38 together; with scale 11 at most 27 integer digits
    // are drawn.
    const std::size_t intDigits = rng() % (38 - scale + 1);
    std::string intPart = intDigits == 0 ? "" : digits(intDigits, true);
    std::string frac = digits(scale, false);
    std::string text = scale == 0 ? (intPart.empty() ? "0" : intPart) : intPart + "." + frac;
    // Zero gets no minus sign, because the integer underneath has no negative zero and the sign
    // would be lost on the way back.
    const bool zero = text.find_first_not_of("0.") == std::string::npos;
    if (rng() % 2 && !zero) text = "-" + text;
    const QuelmarkValue dec = ParseQuelmarkValueDecimal(text);
    ASSERT_TRUE(dec.Err().IsNil()) << text;
    EXPECT_EQ(dec.String(), text);

    // NUMBER: canonical texts have no trailing fraction zeros.
    std::string n = digits(1 + rng() % 20, true);
    if (rng() % 2) {
      std::string f = digits(1 + rng() % 10, false);
      f.back() = static_cast<char>('1' + rng() % 9);
      // A cut of 0 leaves no integer part, as in ".07", which is also how such a number prints.
      const std::size_t cut = rng() % (n.size() + 1);
      n = n.substr(0, cut) + "." + f;
    }
    // No zero check is needed here: either the first digit or the last fraction digit was forced
    // to be nonzero.
    if (rng() % 2) n = "-" + n;
    const QuelmarkValue num = ParseQuelmarkValueNumber(n);
    ASSERT_TRUE(num.Err().IsNil()) << n;
    EXPECT_EQ(num.String(), n);

    // DATE: every day of years 1 to 9999.
    const int y = 1 + static_cast<int>(rng() % 9999);
    const int mo = 1 + static_cast<int>(rng() % 12);
    // Gregorian leap rule, so 2000 has a February 29 and 1900 does not.
    const int dmax = mo == 2 ? ((y % 4 == 0 && y % 100 != 0) || y % 400 == 0 ? 29 : 28)
                             : (mo == 4 || mo == 6 || mo == 9 || mo == 11 ? 30 : 31);
    const int d = 1 + static_cast<int>(rng() % dmax);
    const std::string date = qm::Sprintf("%04d-%02d-%02d", y, mo, d);
    const QuelmarkValue dv = ParseQuelmarkValueDateInteger(date);
    ASSERT_TRUE(dv.Err().IsNil()) << date;
    EXPECT_EQ(dv.String(), date);

    // TIME and TIMESTAMP through the PERIOD forms, six fraction digits.
    const auto hh = static_cast<int>(rng() % 24), mi = static_cast<int>(rng() % 60),
               ss = static_cast<int>(rng() % 60), us = static_cast<int>(rng() % 1000000);
    const std::string time = qm::Sprintf("%02d:%02d:%02d.%06d", hh, mi, ss, us);
    const std::string time0 = qm::Sprintf("%02d:%02d:%02d", hh, mi, ss);
    // Start and end are the same on purpose of simplicity; the parser does not require the end to
    // be later.
    const QuelmarkValue pt = ParseQuelmarkValuePeriodTime(time + "," + time);
    ASSERT_TRUE(pt.Err().IsNil()) << time;
    EXPECT_EQ(pt.String(), time + "," + time);
    EXPECT_EQ(ParseQuelmarkValuePeriodTime(time0 + "," + time0).String(), time0 + "," + time0);
    const std::string ts = date + " " + time;
    const QuelmarkValue pts = ParseQuelmarkValuePeriodTimestamp(ts + "," + ts);
    ASSERT_TRUE(pts.Err().IsNil()) << ts;
    EXPECT_EQ(pts.String(), ts + "," + ts);
    const std::string zone = qm::Sprintf("%c%02d:%02d", rng() % 2 ? '+' : '-', 1 + rng() % 14, rng() % 60);
    const QuelmarkValue ptz = ParseQuelmarkValuePeriodTimestampWithTimeZone(ts + zone + "," + ts + zone);
    ASSERT_TRUE(ptz.Err().IsNil()) << ts + zone;
    EXPECT_EQ(ptz.String(), ts + zone + "," + ts + zone);
  }
}

}  // namespace
}  // namespace quelmarksql
