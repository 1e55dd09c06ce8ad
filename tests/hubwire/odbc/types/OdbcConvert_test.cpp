// The text parsers behind the conversions into C types, and the scaled
// integers of NUMERIC parameters.
#include "hubwire/odbc/types/OdbcConvert.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <tuple>
#include <vector>

#include "hubwire/odbc/fetch/OdbcColumnValues.h"

using namespace hubwire::odbc;

namespace {

// Blanks around the digit are dropped, but what remains must be exactly one 0 or 1. Neither "2"
// nor "01" counts as true, and no word does.
TEST(OdbcParsers, Bit) {
  struct Case {
    const char* sIn;
    bool bValid;
    int nValue;
  };
  for (const Case& c : std::vector<Case>{{" 1 ", true, 1}, {"0", true, 0}, {"2", false, 0}, {"01", false, 0},
                                         {"true", false, 0}, {"", false, 0}}) {
    const ParsedBit r = parseBit(c.sIn);
    EXPECT_EQ(r.bValid, c.bValid) << c.sIn;
    // The value is compared only for a valid text; nothing is asked of it otherwise.
    if (c.bValid) EXPECT_EQ(r.uValue, c.nValue) << c.sIn;
  }
}

TEST(OdbcParsers, IntegersAndFloats) {
  // Both outputs are compared for each valid row, so the one that does not belong to the type is
  // given as 0 and must be left at 0.
  struct Case {
    SQLSMALLINT nType;
    const char* sIn;
    bool bValid;
    long long nSigned;     // signed types
    unsigned long long u;  // unsigned types
    int nBytes;
  };
  // The integer types are tried at their limits and one past them: 32768 no longer fits
  // SQL_C_SSHORT, nor 256 SQL_C_UTINYINT. The codes without S or U behave as signed, as -128 for
  // SQL_C_TINYINT shows. "1.0" and "1e3" are refused although their values are whole. The lowest
  // 64-bit value is written as a subtraction because 9223372036854775808 does not fit a long long
  // literal.
  const std::vector<Case> cases = {
      {SQL_C_SSHORT, "-32768", true, -32768, 0, 2},
      {SQL_C_SSHORT, "32768", false, 0, 0, 2},
      {SQL_C_SSHORT, "1.0", false, 0, 0, 2},
      {SQL_C_SSHORT, "1e3", false, 0, 0, 2},
      {SQL_C_SHORT, "70000", false, 0, 0, 2},
      {SQL_C_USHORT, "65535", true, 0, 65535, 2},
      {SQL_C_USHORT, "-1", false, 0, 0, 2},
      {SQL_C_UTINYINT, "255", true, 0, 255, 1},
      {SQL_C_UTINYINT, "256", false, 0, 0, 1},
      {SQL_C_TINYINT, "-128", true, -128, 0, 1},
      {SQL_C_STINYINT, "+127", true, 127, 0, 1},
      {SQL_C_SLONG, " -2147483648 ", true, -2147483648LL, 0, 4},
      {SQL_C_ULONG, "4294967295", true, 0, 4294967295ULL, 4},
      {SQL_C_SBIGINT, "-9223372036854775808", true, (-9223372036854775807LL - 1), 0, 8},
      {SQL_C_SBIGINT, "9223372036854775808", false, 0, 0, 8},
      {SQL_C_UBIGINT, "18446744073709551615", true, 0, 18446744073709551615ULL, 8},
      {SQL_C_LONG, "abc", false, 0, 0, 4},
      {SQL_C_LONG, "", false, 0, 0, 4},
  };
  for (const Case& c : cases) {
    const ParsedIntOrFloat r = parseIntOrFloat(c.nType, c.sIn);
    EXPECT_EQ(r.bValid, c.bValid) << c.nType << " " << c.sIn;
    // The width follows from the type alone and is expected even when the text is refused.
    EXPECT_EQ(r.nByteCount, c.nBytes) << c.nType << " " << c.sIn;
    if (!c.bValid) {
      // A refused text for a number type must bring an error; the code that is no number type, at
      // the end of this test, brings none.
      EXPECT_FALSE(r.err.IsNil()) << c.nType << " " << c.sIn;
      continue;
    }
    EXPECT_EQ(r.nOutput, c.nSigned) << c.sIn;
    EXPECT_EQ(r.uOutput, c.u) << c.sIn;
  }
  // 1e39 lies above the largest float, about 3.4e38, but well within double, so the same text is
  // refused for one type and read for the other.
  EXPECT_FALSE(parseIntOrFloat(SQL_C_FLOAT, "1e39").bValid);
  const ParsedIntOrFloat d = parseIntOrFloat(SQL_C_DOUBLE, "1e39");
  EXPECT_TRUE(d.bValid);
  EXPECT_EQ(d.dOutput, 1e39);
  // The result is kept in a double but has been rounded to float first: it equals 0.1f widened,
  // about 0.10000000149, and not 0.1.
  const ParsedIntOrFloat f = parseIntOrFloat(SQL_C_FLOAT, "0.1");
  EXPECT_TRUE(f.bValid);
  EXPECT_EQ(f.dOutput, static_cast<double>(0.1f));
  EXPECT_EQ(f.nByteCount, 4);
  // A code that is no number type: not valid, without an error.
  const ParsedIntOrFloat other = parseIntOrFloat(SQL_C_CHAR, "1");
  // An unset error therefore does not mean success; bValid has to be looked at first.
  EXPECT_FALSE(other.bValid);
  EXPECT_TRUE(other.err.IsNil());
}

TEST(OdbcParsers, Numeric) {
  // The value is the magnitude divided by ten to the power nScale, with nSign 1 for positive or
  // zero and 0 for negative. The magnitude is stored lowest byte first.
  struct Case {
    std::string sIn;
    bool bValid;
    int nPrecision, nScale, nSign;
    std::vector<std::uint8_t> abyLow;  // leading bytes of the magnitude; the rest zero
  };
  // Trailing zeros move into the scale: "12.50" becomes 125 with scale 1, and "1200" becomes 12
  // with scale -2. The zeros of "-0.05" count towards its precision of 3, though its magnitude is
  // 5. 65536 is 0x010000, hence the bytes 0, 0, 1. Sixteen bytes of 0xff hold 2^128 - 1, the
  // largest magnitude; the next integer is refused, and so are 128 decimal digits.
  const std::vector<Case> cases = {
      {"12.50", true, 3, 1, 1, {125}},
      {"-0.05", true, 3, 2, 0, {5}},
      {"1200", true, 2, -2, 1, {12}},
      {"0", true, 1, 0, 1, {0}},
      {"  65536 ", true, 5, 0, 1, {0, 0, 1}},
      {"340282366920938463463374607431768211455", true, 39, 0, 1, std::vector<std::uint8_t>(16, 0xff)},
      {"340282366920938463463374607431768211456", false, 0, 0, 0, {}},
      {"1.2.3", false, 0, 0, 0, {}},
      {"abc", false, 0, 0, 0, {}},
      {"", false, 0, 0, 0, {}},
      {"1e5", false, 0, 0, 0, {}},
      {"0." + std::string(128, '1'), false, 0, 0, 0, {}},
  };
  for (const Case& c : cases) {
    const ParsedNumeric r = parseNumeric(c.sIn);
    EXPECT_EQ(r.bValid, c.bValid) << c.sIn;
    if (!c.bValid) continue;
    EXPECT_EQ(r.uPrecision, c.nPrecision) << c.sIn;
    EXPECT_EQ(r.nScale, c.nScale) << c.sIn;
    EXPECT_EQ(r.uSign, c.nSign) << c.sIn;
    // Starts as zeros, so the comparison also covers the bytes above the listed ones and a
    // leftover there fails.
    std::array<std::uint8_t, 16> want{};
    for (std::size_t i = 0; i < c.abyLow.size(); ++i) want[i] = c.abyLow[i];
    EXPECT_EQ(r.abyVal, want) << c.sIn;
  }
}

TEST(OdbcParsers, DatesTimesAndTimestamps) {
  // Only the leading date is read; the time after it does not make the text invalid.
  const ParsedDate d = parseDatePrefix("2024-02-29 10:00:00");
  ASSERT_TRUE(d.bValid);
  EXPECT_EQ(d.uYear, 2024);
  EXPECT_EQ(d.uMonth, 2);
  EXPECT_EQ(d.uDay, 29);
  // Besides a text that ends early, these are days the calendar lacks (2023 is no leap year, April
  // has 30 days), a month out of range and fields without their full number of digits.
  for (const char* s : {"2023-02-29", "24-2-29", "2024-13-01", "2024-04-31", "2024-02"})
    EXPECT_FALSE(parseDatePrefix(s).bValid) << s;

  // The fraction is passed over, not rounded: 59 seconds stay 59.
  const ParsedTime t = parseTimePrefix("23:59:59.999999");
  ASSERT_TRUE(t.bValid);
  EXPECT_EQ(t.uHour, 23);
  EXPECT_EQ(t.uMinute, 59);
  EXPECT_EQ(t.uSecond, 59);
  // Neither hour 24 nor second 60 is taken, and a one-digit hour is refused.
  for (const char* s : {"24:00:00", "9:00:00", "12:60:00", "12:00:60", "12:00"})
    EXPECT_FALSE(parseTimePrefix(s).bValid) << s;

  struct Case {
    const char* sIn;
    bool bValid;
    std::uint32_t uNanos;
  };
  // The fraction is filled up on the right to nine digits: ".5" is 500000000 and ".123456" is
  // 123456000 nanoseconds. Exactly one space must part date and time, so a "T" or two spaces are
  // refused. The bytes \xd9\xa1 are a digit outside ASCII in UTF-8 and do not count as one here.
  for (const Case& c : std::vector<Case>{{"2024-02-29 13:05:09.123456+05:30", true, 123456000},
                                         {"2024-02-29 13:05:09.5", true, 500000000},
                                         {"2024-02-29 13:05:09.123456789", true, 123456789},
                                         {" 2024-02-29 13:05:09 ", true, 0},
                                         {"2024-02-29T13:05:09", false, 0},
                                         {"2023-02-29 13:05:09", false, 0},
                                         {"2024-02-29 25:05:09", false, 0},
                                         // Ten digits: the first nine; a "." alone is left out.
                                         {"2024-02-29 13:05:09.1234567891", true, 123456789},
                                         {"2024-02-29 13:05:09.", true, 0},
                                         {"2024-02-29 13:05:09.x", true, 0},
                                         {"2024-02-29 13:05:0", false, 0},
                                         {"2024-02-29 13:05:0\xd9\xa1", false, 0},
                                         {"2024-02-29  13:05:09", false, 0},
                                         {"", false, 0}}) {
    const ParsedTimestamp r = parseTimestampPrefix(c.sIn);
    EXPECT_EQ(r.bValid, c.bValid) << c.sIn;
    if (!c.bValid) continue;
    EXPECT_EQ(r.uYear, 2024);
    EXPECT_EQ(r.uDay, 29);
    // The row with +05:30 also expects 13: the offset is not applied to the time.
    EXPECT_EQ(r.uHour, 13);
    EXPECT_EQ(r.uSecond, 9);
    EXPECT_EQ(r.uNanos, c.uNanos) << c.sIn;
  }
}

// The plain-form readers of the fetch's shortcut agree with the parsers
// wherever they read a text, and leave every text the parsers refuse (or
// read with trimming) to them: texts of every shape near the plain forms,
// then every one-byte change of a few plain ones.
TEST(OdbcParsers, PlainFormReadersAgreeWithTheParsers) {
  // Some literals are split after a hex escape because the digits that follow would otherwise be
  // read as part of it. The years 1900 and 2000 tell the century rule for leap years from the
  // plain division by four.
  std::vector<std::string> texts = {
      "2024-02-29", "2023-02-29", "1900-02-29", "2000-02-29", "0000-02-29", "9999-12-31", "2024-04-31",
      "2024-00-10", "2024-13-10", "2024-01-00", "2024-1-01", "2024/01/01", " 2024-01-01", "2024-01-01 ",
      "\xc2\xa0" "2024-01-01", "2024-01-01\xc2\xa0", "\xd9\xa1" "024-01-01", "2024-01-01T10:00:00", "12:34:56",
      "23:59:59", "24:00:00", "00:60:00", "00:00:60", "12:34:56.5", "12:34:5", " 12:34:56", "12:34:56 ",
      "2024-02-29 13:05:09", "2024-02-29 13:05:09.", "2024-02-29 13:05:09.1", "2024-02-29 13:05:09.123456",
      "2024-02-29 13:05:09.123456789", "2024-02-29 13:05:09.1234567891", "2024-02-29 13:05:09.12x",
      "2024-02-29 13:05:09.123456+05:30", "2024-02-29 13:05:09 and more", "2024-02-29  13:05:09",
      "2024-02-29 25:05:09", "2024-02-30 13:05:09", "2024-02-29 13:05:09.\xd9\xa1", "2024-02-29 13:05:09 ",
      "", "2", "2024-02-2", "2024-02-29 13:05:0"};
  // Each position of a base text gives ten changed texts, one of them often the base itself, plus
  // the part before and the part from that position on. With 26, 10 and 8 characters that makes 44
  // times 12, or 528 texts.
  for (const char* sBase : {"2024-02-29 13:05:09.123456", "1999-12-31", "23:59:59"}) {
    const std::string s(sBase);
    for (std::size_t k = 0; k < s.size(); ++k) {
      for (const char c : {'0', '9', ' ', '-', ':', '.', 'x', '\t', '\x85', '3'}) {
        std::string t = s;
        t[k] = c;
        texts.push_back(t);
      }
      texts.push_back(s.substr(0, k));
      texts.push_back(s.substr(k));
    }
  }
  // Counts the texts the quick readers took, so that agreement cannot come from refusing
  // everything.
  std::size_t nQuick = 0;
  for (const std::string& s : texts) {
    ParsedDate d;
    // The quick reader must not take a text the parser refuses: that would hand the application a
    // value where the slow path gives an error. The same holds for the time and the timestamp
    // below.
    if (quickDatePrefix(s, d)) {
      ++nQuick;
      const ParsedDate f = parseDatePrefix(s);
      EXPECT_TRUE(f.bValid && d.bValid) << s;
      EXPECT_EQ(std::tie(d.uYear, d.uMonth, d.uDay), std::tie(f.uYear, f.uMonth, f.uDay)) << s;
    }
    ParsedTime t;
    if (quickTimePrefix(s, t)) {
      ++nQuick;
      const ParsedTime f = parseTimePrefix(s);
      EXPECT_TRUE(f.bValid && t.bValid) << s;
      EXPECT_EQ(std::tie(t.uHour, t.uMinute, t.uSecond), std::tie(f.uHour, f.uMinute, f.uSecond)) << s;
    }
    ParsedTimestamp ts;
    if (quickTimestampPrefix(s, ts)) {
      ++nQuick;
      const ParsedTimestamp f = parseTimestampPrefix(s);
      EXPECT_TRUE(f.bValid && ts.bValid) << s;
      // The fraction is compared too, so a quick reader must fill up and cut the digits exactly as
      // the parser does.
      EXPECT_EQ(std::tie(ts.uYear, ts.uMonth, ts.uDay, ts.uHour, ts.uMinute, ts.uSecond, ts.uNanos),
                std::tie(f.uYear, f.uMonth, f.uDay, f.uHour, f.uMinute, f.uSecond, f.uNanos))
          << s;
    }
    // What the readers leave alone, the parsers decide; a plain form is
    // never left to them.
    const bool bPlainDate = s.size() >= 10 && s[0] >= '0' && s[0] <= '9' && parseDatePrefix(s).bValid;
    EXPECT_EQ(quickDatePrefix(s, d), bPlainDate) << s;
    // Eight characters are the whole of "23:59:59", as ten are of a date and nineteen of a
    // timestamp without fraction. The leading digit keeps out texts that are valid only after
    // trimming. As equality is asked for, refusing a plain text fails just as taking a wrong one
    // does.
    const bool bPlainTime = s.size() >= 8 && s[0] >= '0' && s[0] <= '9' && parseTimePrefix(s).bValid;
    EXPECT_EQ(quickTimePrefix(s, t), bPlainTime) << s;
    const bool bPlainStamp = s.size() >= 19 && s[0] >= '0' && s[0] <= '9' && parseTimestampPrefix(s).bValid;
    EXPECT_EQ(quickTimestampPrefix(s, ts), bPlainStamp) << s;
  }
  EXPECT_GT(nQuick, 50u);
}

TEST(OdbcParsers, Intervals) {
  // Rows leave out the fields they do not use, which makes them zero, and the loop compares them
  // all: a month interval must leave the year, minute and second at 0.
  struct Case {
    SQLSMALLINT nType;
    const char* sIn;
    bool bValid;
    bool bNegative;
    std::uint32_t a, b, minute, second, fraction;  // year or day, month or hour, ...
  };
  // The leading field takes up to nine digits, so "1234567890" is refused, and later ones need
  // two, so "12:3:04" is. Later fields are not held to their range: 99 minutes pass. The fraction
  // is the number as written, 5 for ".5" and 500 for ".500", unlike the nanoseconds of a
  // timestamp. A point without digits is refused here, while a timestamp takes it.
  const std::vector<Case> cases = {
      {SQL_C_INTERVAL_HOUR_TO_SECOND, " -12:03:04.5 ", true, true, 0, 12, 3, 4, 5},
      {SQL_C_INTERVAL_HOUR_TO_SECOND, "12:3:04", false},
      {SQL_C_INTERVAL_DAY_TO_SECOND, "-12 03:04:05.5", true, true, 12, 3, 4, 5, 5},
      {SQL_C_INTERVAL_DAY_TO_SECOND, "1 00:00:00.500", true, false, 1, 0, 0, 0, 500},
      {SQL_C_INTERVAL_YEAR, "123456789", true, false, 123456789},
      {SQL_C_INTERVAL_YEAR, "1234567890", false},
      {SQL_C_INTERVAL_MONTH, "7", true, false, 0, 7},
      {SQL_C_INTERVAL_DAY, "3", true, false, 3},
      {SQL_C_INTERVAL_HOUR, "-4", true, true, 0, 4},
      {SQL_C_INTERVAL_MINUTE, "5", true, false, 0, 0, 5},
      {SQL_C_INTERVAL_SECOND, "6.25", true, false, 0, 0, 0, 6, 25},
      {SQL_C_INTERVAL_YEAR_TO_MONTH, "2-11", true, false, 2, 11},
      {SQL_C_INTERVAL_DAY_TO_HOUR, "2 23", true, false, 2, 23},
      {SQL_C_INTERVAL_DAY_TO_MINUTE, "2 23:99", true, false, 2, 23, 99},
      {SQL_C_INTERVAL_HOUR_TO_MINUTE, "10:30", true, false, 0, 10, 30},
      {SQL_C_INTERVAL_MINUTE_TO_SECOND, "10:30.1", true, false, 0, 0, 10, 30, 1},
      {SQL_C_INTERVAL_MINUTE_TO_SECOND, "10:30.", false},
      {SQL_C_CHAR, "1", false},
  };
  for (const Case& c : cases) {
    const ParsedInterval r = parseInterval(c.nType, c.sIn);
    EXPECT_EQ(r.bValid, c.bValid) << c.nType << " " << c.sIn;
    if (!c.bValid) continue;
    // The interval type is the C type code less 100, so SQL_C_INTERVAL_YEAR, 101, gives 1.
    EXPECT_EQ(r.uIntervalType, static_cast<std::uint32_t>(c.nType - 100)) << c.sIn;
    EXPECT_EQ(r.bNegative, c.bNegative) << c.sIn;
    EXPECT_EQ(r.uYearOrDay, c.a) << c.sIn;
    EXPECT_EQ(r.uMonthOrHour, c.b) << c.sIn;
    EXPECT_EQ(r.uMinute, c.minute) << c.sIn;
    EXPECT_EQ(r.uSecond, c.second) << c.sIn;
    EXPECT_EQ(r.uFraction, c.fraction) << c.sIn;
  }
}

TEST(OdbcParsers, FormatScaledInteger) {
  struct Case {
    const char* sIn;
    int nScale;
    const char* sWant;
  };
  // The scale counts the digits after the point. When there are too few, zeros are put between the
  // sign and the digits: "-5" with scale 3 is "-0.005". A negative scale appends zeros instead,
  // and a zero keeps its decimals, as "0.00".
  for (const Case& c : std::vector<Case>{{"12345", 2, "123.45"},
                                         {"5", 3, "0.005"},
                                         {"-5", 3, "-0.005"},
                                         {"12", -2, "1200"},
                                         {"0", 0, "0"},
                                         {"0", 2, "0.00"},
                                         {"-12345", 2, "-123.45"}}) {
    EXPECT_EQ(formatScaledInteger(c.sIn, c.nScale), c.sWant) << c.sIn << " " << c.nScale;
  }
}

// A floating NUMBER's text: its exact digits, plain within the display size
// its columns report, else with an exponent that keeps every digit.
TEST(OdbcParsers, NumberTexts) {
  // 129 zeros follow the point, so the first of the 40 digits stands at the 130th place and the
  // exponent is -130.
  const std::string sTiny = "-0." + std::string(129, '0') + "1234567890123456789012345678901234567891";
  // 126 digits in all, of which 40 are nines: the exponent is 125 and the zeros at the end are
  // dropped.
  const std::string sHuge = std::string(40, '9') + std::string(86, '0');
  // The limit is 47 characters. "0.", 44 zeros and a 1 make exactly 47 and stay plain; one zero
  // more makes 48 and turns into "1e-46". The limit counts the characters of the text, sign and
  // point included, and not its digits.
  const struct {
    std::string sIn, sWant;
  } CASES[] = {
      {"0.1", "0.1"},
      {"-12345.678", "-12345.678"},
      {"0." + std::string(44, '0') + "1", "0." + std::string(44, '0') + "1"},  // 47 characters: plain
      {"0." + std::string(45, '0') + "1", "1e-46"},
      {"0." + std::string(129, '0') + "1", "1e-130"},
      {sTiny, "-1.234567890123456789012345678901234567891e-130"},
      {"1" + std::string(125, '0'), "1e+125"},
      {sHuge, "9." + std::string(39, '9') + "e+125"},
      {"-1234567890" + std::string(40, '0'), "-1.23456789e+49"},
      {std::string(48, 'x'), std::string(48, 'x')},  // no number: as it is
  };
  for (const auto& c : CASES) {
    EXPECT_EQ(numberText(c.sIn), c.sWant) << c.sIn;
    // A text of up to 47 characters must stay within that size, and a longer one must not grow;
    // the 48 letters that are no number keep their length.
    EXPECT_LE(numberText(c.sIn).size(), c.sIn.size() <= 47 ? 47u : c.sIn.size()) << c.sIn;
  }
  EXPECT_EQ(numberText(sTiny).size(), 47u);  // the longest: 40 digits, a sign and a three-digit exponent
}

TEST(OdbcParsers, TextFormsOfRowValues) {
  using V = hubwire::odbc::core::HwValue;
  struct Case {
    V v;
    const char* sWant;
  };
  // Bytes become lower-case hex without a prefix. A double is written without an exponent even at
  // 1e21, and with the fewest digits that matter, so 0.1 stays "0.1". The last row is 2^53 + 1,
  // which a detour through double would round, and the 8-bit value must print as a number and not
  // as a character.
  const std::vector<Case> cases = {
      {V(std::make_shared<const std::vector<std::uint8_t>>(std::vector<std::uint8_t>{0x01, 0xab})), "01ab"},
      {V(std::string("text")), "text"},
      {V(0.1), "0.1"},
      {V(1e21), "1000000000000000000000"},
      {V(std::nan("")), "NaN"},
      {V(INFINITY), "+Inf"},
      {V(-INFINITY), "-Inf"},
      {V(std::int32_t{-70000}), "-70000"},
      {V(std::int8_t{-56}), "-56"},
      {V(std::int64_t{9007199254740993}), "9007199254740993"},
  };
  for (const Case& c : cases) EXPECT_EQ(columnTextForm(c.v), c.sWant);
}

}  // namespace
