/*
 * Checks a database value from its wire bytes to its text, host forms, scale and typed nulls, and
 * the steps that fit it to a column's length or scale. Most tests build a value from a type
 * number, raw big-endian bytes and a scale, then compare one reading of it with a table row. The
 * later tests look below that, at how the bytes are held in place or shared across copies and
 * moves, and at the fast writer for small decimals, which is compared with a slow reference.
 */
#include "quelmarksql/values/QuelmarkValue.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "quelmarksql/values/MathUtil.h"

namespace quelmarksql {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Gives the IEEE bits of a double, high byte first, which is the form type 480 is read from.
Bytes f64(double d) { return bigEndianBytes(std::bit_cast<std::uint64_t>(d), 8); }

TEST(QuelmarkValueString, EveryCookedTypeWithItsWireForm) {
  struct Case {
    std::uint16_t type;
    Bytes bytes;
    std::uint8_t scale;
    std::string want;
  };
  // Doubles turn to exponent form at 1000000 and at 0.00001, while 123456 and 0.0001 stay plain.
  // Dates are (year - 1900) * 10000 + month * 100 + day: 0x000F42A5 is 1000101, so 2000-01-01, and
  // years before 1900 come out negative. Type 604 starts with a signed 16-bit scale: 0x0001 then
  // 0x0F is 15 at scale 1, "1.5", and 0xFFFE then 0x01 is 1 at scale -2, "100". The unknown type
  // 999 falls back to hex.
  const Case cases[] = {
      {756, {0xFF}, 0, "-1"},
      {756, {0x7F}, 0, "127"},
      {500, {0x80, 0x00}, 0, "-32768"},
      {496, {0x00, 0x00, 0x00, 0x2A}, 0, "42"},
      {600, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFE}, 0, "-2"},
      {480, f64(1000000), 0, "1e+06"},
      {480, f64(123456), 0, "123456"},
      {480, f64(0.00001), 0, "1e-05"},
      {480, f64(0.0001), 0, "0.0001"},
      {480, f64(3.25), 0, "3.25"},
      {480, f64(100000), 0, "100000"},
      {480, f64(1.5e-05), 0, "1.5e-05"},
      {480, f64(1.234567e+08), 0, "1.234567e+08"},
      {480, f64(-2.5e+300), 0, "-2.5e+300"},
      {480, f64(0.1), 0, "0.1"},
      {480, f64(-0.0), 0, "-0"},
      {480, f64(std::numeric_limits<double>::infinity()), 0, "+Inf"},
      {480, f64(-std::numeric_limits<double>::infinity()), 0, "-Inf"},
      {480, f64(std::nan("")), 0, "NaN"},
      {484, {0x30, 0x39}, 2, "123.45"},
      {484, {0x05}, 2, ".05"},
      {484, {0xFB}, 3, "-.005"},
      {484, {0x00}, 1, ".0"},
      {484, {0x00}, 2, ".00"},
      {604, {}, 0, "0"},
      {604, {0xFF, 0xFE, 0x01}, 0, "100"},
      {604, {0x00, 0x01, 0x0F}, 0, "1.5"},
      {604, {0x00, 0x01, 0xFB}, 0, "-.5"},
      {752, {0x00, 0x0F, 0x42, 0xA5}, 0, "2000-01-01"},
      {752, {0xFE, 0xDE, 0x3C, 0xB5}, 0, "0001-01-01"},
      {832, {0x00, 0x0F, 0x42, 0xA5, 0x00, 0x0F, 0x47, 0x0F}, 0, "2000-01-01,2000-12-31"},
      {448, {'a', 'b'}, 0, "ab"},
      {452, {'x', ' '}, 0, "x "},
      {748, {'2', '0'}, 0, "20"},
      {760, {'1', '0', ':', '0', '0', ':', '0', '0'}, 0, "10:00:00"},
      {416, {'c'}, 0, "c"},
      {852, {'<', '/', '>'}, 0, "</>"},
      {880, {'{', '}'}, 0, "{}"},
      {688, {0xDE, 0xAD}, 0, "dead"},
      {692, {0x01}, 0, "01"},
      {400, {0xAB}, 0, "ab"},
      {420, {0, 0, 0, 7}, 0, "00000007"},
      {424, {0x10}, 0, "10"},
      {440, {0x01, 0x02}, 0, "0102"},
      {999, {0xFF}, 0, "ff"},
  };
  for (const Case& c : cases) {
    const QuelmarkValue v = newQuelmarkValue(c.type, c.bytes, c.scale);
    EXPECT_EQ(v.String(), c.want) << c.type;
    // The formatter must reach the same text as `String()`, so log lines and direct calls agree.
    EXPECT_EQ(qm::Sprintf("%v", v), c.want);
  }
}

// Ends of a PERIOD: seconds*1e6+micros (4), then hour, minute.
Bytes timeEnd(std::int32_t secMicros, std::uint8_t h, std::uint8_t m) {
  // Seconds and micros share one number: 5000000 with hour 10 and minute 0 is 10:00:05. The cast
  // to unsigned keeps the bit pattern for the byte split.
  Bytes b = bigEndianBytes(static_cast<std::uint32_t>(secMicros), 4);
  b.push_back(h);
  b.push_back(m);
  return b;
}
Bytes tsEnd(std::int32_t secMicros, std::uint16_t y, std::uint8_t mo, std::uint8_t d, std::uint8_t h, std::uint8_t mi) {
  Bytes b = bigEndianBytes(static_cast<std::uint32_t>(secMicros), 4);
  // The year goes high byte first, so 2020 (0x07E4) becomes 0x07 0xE4. With the four bytes before
  // it and the four after, one end is ten bytes long, or twelve once a zone is added.
  b.push_back(static_cast<std::uint8_t>(y >> 8));
  b.push_back(static_cast<std::uint8_t>(y));
  for (std::uint8_t x : {mo, d, h, mi}) b.push_back(x);
  return b;
}
Bytes cat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST(QuelmarkValueString, PeriodsWithTimesPrintSixFractionDigitsWhenScaledAndSignedZones) {
  struct Case {
    std::uint16_t type;
    Bytes bytes;
    std::uint8_t scale;
    std::string want;
  };
  // A zone is an hour byte and a minute byte. From 16 up the offset is positive and 16 is taken
  // off, so {21, 30} is +05:30; below that it is negative, so {3, 0} is -03:00. Both {16, 0} and
  // {0, 0} print as +00:00. A scale above zero, be it 1, 2 or 6, prints six fraction digits; scale
  // 0 prints none.
  const Case cases[] = {
      {836, cat(timeEnd(120000, 10, 0), timeEnd(0, 11, 30)), 2, "10:00:00.120000,11:30:00.000000"},
      {836, cat(timeEnd(5000000, 10, 0), timeEnd(59000000, 23, 59)), 0, "10:00:05,23:59:59"},
      {840, cat(cat(timeEnd(0, 12, 0), {21, 30}), cat(timeEnd(0, 13, 0), {3, 0})), 0,
       "12:00:00+05:30,13:00:00-03:00"},
      {840, cat(cat(timeEnd(1500000, 12, 0), {16, 0}), cat(timeEnd(0, 13, 0), {0, 0})), 1,
       "12:00:01.500000+00:00,13:00:00.000000+00:00"},
      {844, cat(tsEnd(0, 2020, 1, 2, 3, 4), tsEnd(7000001, 2021, 12, 31, 23, 59)), 6,
       "2020-01-02 03:04:00.000000,2021-12-31 23:59:07.000001"},
      {848, cat(cat(tsEnd(0, 2020, 1, 2, 3, 4), {21, 30}), cat(tsEnd(0, 2020, 1, 3, 3, 4), {3, 0})), 0,
       "2020-01-02 03:04:00+05:30,2020-01-03 03:04:00-03:00"},
  };
  for (const Case& c : cases) EXPECT_EQ(newQuelmarkValue(c.type, c.bytes, c.scale).String(), c.want) << c.type;
}

TEST(QuelmarkValueString, BytesShorterThanTheLayoutAreNeverReadPast) {
  // The results are thrown away on purpose: what matters is that each reader checks the length
  // before it touches the bytes. The lengths 0, 1, 2, 7, 9 and 23 fall short of various layouts. A
  // new type with a fixed layout belongs in this list.
  for (std::uint16_t t : {480, 484, 496, 500, 600, 604, 752, 756, 832, 836, 840, 844, 848}) {
    for (const Bytes& b : {Bytes{}, Bytes{1}, Bytes{1, 2}, Bytes(7, 1), Bytes(23, 1), Bytes(9, 1)}) {
      const QuelmarkValue v = newQuelmarkValue(t, b);
      (void)v.String();
      (void)v.AsHwType();
      (void)v.AsNullInt64();
      (void)v.AsNullFloat64();
      (void)v.DebugString();
    }
  }
  // Bytes that don't fit the layout still print: none gives empty text, and a date of two bytes
  // gives its hex.
  EXPECT_EQ(newQuelmarkValue(496, {}).String(), "");
  EXPECT_EQ(newQuelmarkValue(752, {1, 2}).String(), "0102");
  // The type is right but the bytes are too few, so the optional is filled and its `Valid` flag is
  // false.
  EXPECT_FALSE(newQuelmarkValue(480, {1}).AsNullFloat64()->Valid);
}

TEST(QuelmarkValue, NullsOfEveryKindReadAsNull) {
  for (std::uint16_t t : {448, 480, 484, 496, 604, 752, 772, 832, 688}) {
    const QuelmarkValue v = newQuelmarkBoundNull(t, 0, 0, 0, 0);
    EXPECT_EQ(v.String(), "NULL");
    EXPECT_TRUE(std::holds_alternative<std::monostate>(v.AsHwType()));
    EXPECT_FALSE(v.AsNullString().Valid);
    // A null has no bytes at all, which differs from an empty value; the empty VARCHAR in the host
    // form test does give a copy.
    EXPECT_FALSE(v.Bytes().has_value());
    EXPECT_FALSE(v.CopyBytes().has_value());
    EXPECT_FALSE(v.Valid());
    EXPECT_FALSE(v.AsTime().has_value());
  }
  // Two levels of absence: the optional says whether the type has this host form, `Valid` says
  // whether there is a value. A null double therefore has a filled optional with `Valid` false.
  EXPECT_FALSE(newQuelmarkBoundNull(480, 0, 0, 0, 0).AsNullFloat64()->Valid);
  EXPECT_FALSE(newQuelmarkBoundNull(496, 0, 0, 0, 0).AsNullInt64()->Valid);
}

TEST(QuelmarkValue, HostFormsByType) {
  const QuelmarkValue byteint = newQuelmarkValue(756, {0xFF});
  EXPECT_EQ(std::get<std::int8_t>(byteint.AsHwType()), -1);
  EXPECT_EQ(byteint.AsNullInt64()->Int64, -1);
  EXPECT_TRUE(byteint.AsNullInt64()->Valid);
  EXPECT_EQ(std::get<std::int16_t>(newQuelmarkValue(500, {0xFF, 0xFE}).AsHwType()), -2);
  EXPECT_EQ(std::get<std::int32_t>(newQuelmarkValue(496, {0, 0, 1, 0}).AsHwType()), 256);
  EXPECT_EQ(std::get<std::int64_t>(newQuelmarkValue(600, bigEndianBytes(5, 8)).AsHwType()), 5);
  EXPECT_EQ(std::get<double>(newQuelmarkValue(480, f64(2.5)).AsHwType()), 2.5);
  EXPECT_EQ(newQuelmarkValue(480, f64(2.5)).AsNullFloat64()->Float64, 2.5);
  // An integer is not converted to a double, nor a double to an integer; the wrong type gives an
  // empty optional.
  EXPECT_FALSE(newQuelmarkValue(496, {0, 0, 0, 1}).AsNullFloat64().has_value());
  EXPECT_FALSE(newQuelmarkValue(480, f64(1)).AsNullInt64().has_value());
  EXPECT_EQ(std::get<std::string>(newQuelmarkValue(484, {0x30, 0x39}, 2).AsHwType()), "123.45");
  EXPECT_EQ(std::get<std::string>(newQuelmarkValue(448, {'h', 'i'}).AsHwType()), "hi");
  for (std::uint16_t t : {400, 408, 424, 688, 692, 696, 860, 884}) {
    const QuelmarkValue v = newQuelmarkValue(t, {1, 2});
    EXPECT_EQ(*std::get<ByteSeq>(v.AsHwType()), (Bytes{1, 2}));
    const QuelmarkValue big = newQuelmarkValue(t, Bytes(100, 7));
    const ByteSeq got = std::get<ByteSeq>(big.AsHwType());
    // 100 bytes are too many to be held in place. This has to be an assertion that stops the test,
    // because the next line dereferences the shared sequence.
    ASSERT_TRUE(big.m_abyValue.isShared());
    EXPECT_EQ(got.get(), big.m_abyValue.shared()->get()) << "shared, not copied";
  }
  const QuelmarkValue text = newQuelmarkValue(448, {'a'});
  EXPECT_EQ(**text.Bytes(), Bytes{'a'});
  // `CopyBytes` must hand out storage of its own, so that a caller can change it without touching
  // the value.
  EXPECT_NE(text.CopyBytes()->data(), text.ValueBytes().data());
  EXPECT_EQ(*text.CopyBytes(), Bytes{'a'});
  const QuelmarkValue longText = newQuelmarkValue(448, Bytes(40, 'x'));
  // For shared bytes `Bytes` returns the very sequence the value holds, so no copy is paid for
  // long text.
  EXPECT_EQ(longText.Bytes()->get(), longText.m_abyValue.shared()->get());
  EXPECT_TRUE(newQuelmarkValue(448, {}).CopyBytes().has_value());
  EXPECT_EQ(text.AsNullString().String, "a");
}

TEST(QuelmarkValue, AsTimeReadsOnlyTimestampWithTimeZone) {
  auto tz = [](const std::string& s) { return newQuelmarkValue(772, Bytes(s.begin(), s.end())); };
  const auto t = tz("2000-01-01 05:30:00.25+05:30").AsTime();
  ASSERT_TRUE(t.has_value());
  // 05:30 local time at +05:30 is midnight UTC, which is 946684800. The fraction .25 becomes
  // 250000000 nanoseconds, and the offset is 5 * 3600 + 30 * 60 = 19800.
  EXPECT_EQ(t->nUnixSeconds, 946684800);
  EXPECT_EQ(t->nNanos, 250000000);
  EXPECT_EQ(t->nOffsetSeconds, 19800);
  // An hour of one digit is accepted. The minus sign must also reach the minutes when the zone
  // hour is 00: the offset is -1800, so local midnight is 1800 seconds after the epoch.
  const auto neg = tz("1970-01-01 0:00:00-00:30").AsTime();
  ASSERT_TRUE(neg.has_value());
  EXPECT_EQ(neg->nOffsetSeconds, -1800);
  EXPECT_EQ(neg->nUnixSeconds, 1800);
  // Refused are a 29 February outside a leap year, hour 24, a missing zone, a "T" between date and
  // time, and a zone of 15 hours.
  for (const char* bad : {"2023-02-29 00:00:00+00:00", "2000-01-01 24:00:00+00:00", "2000-01-01 00:00:00",
                          "2000-01-01T00:00:00+00:00", "2000-01-01 00:00:00+15:00", ""}) {
    EXPECT_FALSE(tz(bad).AsTime().has_value()) << bad;
  }
  const std::string s = "2000-01-01 00:00:00";
  EXPECT_FALSE(newQuelmarkValue(764, Bytes(s.begin(), s.end())).AsTime().has_value());
}

TEST(QuelmarkValue, TypeDescAndDebugString) {
  // The fields are presence, type number with name, byte count and scale. A null INTEGER still
  // counts its four bytes, and an unlisted type number is named "unknown".
  EXPECT_EQ(newQuelmarkValue(448, {'h', 'e', 'l', 'l', 'o'}).TypeDesc(),
            "quelmarksql.QuelmarkValue(Valid,448 VARCHAR,5,0)");
  EXPECT_EQ(newQuelmarkBoundNull(496, 0, 0, 0, 0).TypeDesc(), "quelmarksql.QuelmarkValue(Null,496 INTEGER,4,0)");
  EXPECT_EQ(newQuelmarkValue(1, {}).TypeDesc(), "quelmarksql.QuelmarkValue(Valid,1 unknown,0,0)");
  EXPECT_EQ(newQuelmarkValue(496, {0, 0, 0, 0x2A}).DebugString(), "Pres,496,INTEGER,4,0 [0000002a] = 42");
  // Precision 5 gives a DECIMAL four bytes, a count the null keeps although its byte list is
  // empty.
  EXPECT_EQ(newQuelmarkBoundNull(484, 5, 0, 2, 0).DebugString(), "Null,484,DECIMAL,4,2 [] = NULL");
}

TEST(QuelmarkValue, TypedNullByteCountsAndScales) {
  // The first five fields are passed to the constructor in this order; the last two are what it
  // should derive from them.
  struct Case {
    std::uint16_t type;
    std::uint8_t prec;
    std::uint64_t digits;
    std::uint8_t scale;
    std::uint64_t given;
    std::uint64_t wantCount;
    std::uint8_t wantField;  // m_uScale
  };
  // DECIMAL widths step with precision: 2 gives 1 byte, 4 gives 2, 9 gives 4, 10 gives 8, 38 and
  // above 16. A fraction adds the point and its digits, so type 760 at scale 3 counts 8 + 1 + 3 =
  // 12. For 760 to 772 the scale field stays 0, as the length already carries it, while 800 to 824
  // store it. Type 404 ignores the given 99, and 452 takes its given 7.
  const Case cases[] = {
      {404, 0, 0, 0, 99, 4, 0},    {420, 0, 0, 0, 0, 4, 0},     {856, 0, 0, 0, 0, 4, 0},
      {888, 0, 0, 0, 0, 4, 0},     {496, 0, 0, 0, 0, 4, 0},     {752, 0, 0, 0, 0, 4, 0},
      {484, 2, 0, 0, 0, 1, 0},     {484, 4, 0, 0, 0, 2, 0},     {484, 10, 0, 2, 0, 8, 2},
      {484, 9, 0, 0, 0, 4, 0},     {484, 38, 0, 0, 0, 16, 0},   {484, 39, 0, 0, 0, 16, 0},
      {500, 0, 0, 0, 0, 2, 0},     {756, 0, 0, 0, 0, 1, 0},     {480, 0, 0, 0, 0, 8, 0},
      {600, 0, 0, 0, 0, 8, 0},     {832, 0, 0, 0, 0, 8, 0},     {748, 0, 0, 0, 0, 10, 0},
      {760, 0, 0, 0, 0, 8, 0},     {760, 0, 0, 3, 0, 12, 0},    {764, 0, 0, 0, 0, 19, 0},
      {764, 0, 0, 6, 0, 26, 0},    {768, 0, 0, 0, 0, 14, 0},    {768, 0, 0, 2, 0, 17, 0},
      {772, 0, 0, 0, 0, 25, 0},    {772, 0, 0, 1, 0, 27, 0},    {776, 0, 2, 0, 0, 3, 0},
      {780, 0, 2, 0, 0, 6, 0},     {796, 0, 2, 0, 0, 9, 0},     {800, 0, 2, 0, 0, 12, 0},
      {800, 0, 2, 3, 0, 16, 3},    {812, 0, 2, 0, 0, 9, 0},     {812, 0, 2, 1, 0, 11, 1},
      {820, 0, 2, 0, 0, 6, 0},     {820, 0, 2, 2, 0, 9, 2},     {824, 0, 2, 0, 0, 3, 0},
      {824, 0, 2, 2, 0, 6, 2},     {836, 0, 0, 3, 0, 12, 3},    {840, 0, 0, 0, 0, 16, 0},
      {844, 0, 0, 2, 20, 20, 2},   {848, 0, 0, 0, 24, 24, 0},   {448, 0, 0, 0, 0, 0, 0},
      {452, 0, 0, 0, 7, 7, 0},
  };
  for (const Case& c : cases) {
    const QuelmarkValue v = newQuelmarkBoundNull(c.type, c.prec, c.digits, c.scale, c.given);
    EXPECT_EQ(v.ByteCount(), c.wantCount) << c.type << " prec " << int(c.prec) << " scale " << int(c.scale);
    EXPECT_EQ(v.m_uScale, c.wantField) << c.type;
    EXPECT_FALSE(v.Valid());
    EXPECT_TRUE(v.Err().IsNil());
  }
  // The stored field is 0 here; the 3 is worked back from the byte count, 12 - 8 - 1. Type 800
  // gets its 3 from the field instead.
  EXPECT_EQ(newQuelmarkBoundNull(760, 0, 0, 3, 0).Scale(), 3);
  EXPECT_EQ(newQuelmarkBoundNull(800, 0, 2, 3, 0).Scale(), 3);
}

TEST(QuelmarkValue, ScaleByType) {
  auto text = [](std::uint16_t t, const std::string& s, std::uint8_t scale = 0) {
    return newQuelmarkValue(t, Bytes(s.begin(), s.end()), scale);
  };
  // For text forms the scale comes from the text itself, and the scale passed in stays at 0.
  EXPECT_EQ(text(760, "10:00:00.123").Scale(), 3);
  EXPECT_EQ(text(760, "10:00:00").Scale(), 0);
  EXPECT_EQ(text(764, "2000-01-01 00:00:00.123456").Scale(), 6);
  EXPECT_EQ(text(800, " 12 10:00:00.12").Scale(), 2);
  EXPECT_EQ(text(800, " 12 10:00:00").Scale(), 0);
  EXPECT_EQ(newQuelmarkValue(484, {1}, 4).Scale(), 4);
  EXPECT_EQ(newQuelmarkValue(836, Bytes(12), 2).Scale(), 2);
  // The scale of 7 passed in is ignored for types 604 and 832. The first carries one in its bytes,
  // yet still reports 0.
  EXPECT_EQ(newQuelmarkValue(604, {0, 1, 1}, 7).Scale(), 0);
  EXPECT_EQ(newQuelmarkValue(832, Bytes(8), 7).Scale(), 0);
}

TEST(QuelmarkValue, TimeRangesAndTimeScale) {
  // A range holds the shortest and longest length without a fraction, whether a fraction may
  // follow, and the shortest and longest length with one. For 760 that is 8, 8, true, 10 and 15:
  // "10:00:00", then a point with one to six digits.
  struct Case {
    std::uint16_t type;
    TimeRanges want;
  };
  const Case cases[] = {
      {760, {8, 8, true, 10, 15}},   {764, {19, 19, true, 21, 26}}, {768, {14, 14, true, 16, 21}},
      {772, {25, 25, true, 27, 32}}, {776, {2, 5, false, 0, 0}},    {784, {2, 5, false, 0, 0}},
      {788, {2, 5, false, 0, 0}},    {804, {2, 5, false, 0, 0}},    {816, {2, 5, false, 0, 0}},
      {780, {5, 8, false, 0, 0}},    {792, {5, 8, false, 0, 0}},    {808, {5, 8, false, 0, 0}},
      {796, {8, 11, false, 0, 0}},   {800, {11, 14, true, 13, 21}}, {812, {8, 11, true, 10, 18}},
      {820, {5, 8, true, 7, 15}},    {824, {2, 5, true, 4, 12}},    {448, {0, 0, false, 0, 0}},
  };
  for (const Case& c : cases) EXPECT_EQ(timeRanges(c.type), c.want) << c.type;
  EXPECT_EQ(timeScale(760, 12), 3);
  EXPECT_EQ(timeScale(764, 26), 6);
  // Length 9 lies between 8 and 10, a point with no digit after it, and counts as no fraction.
  EXPECT_EQ(timeScale(760, 9), 0);
  // The leading number of type 800 varies in width, so its two ranges overlap at 13 and 14 and a
  // length can't settle the scale; the answer is 0.
  EXPECT_EQ(timeScale(800, 20), 0);
  // 100000 - 8 - 1 is far above what eight bits hold, so the result stops at 255 and does not
  // wrap.
  EXPECT_EQ(timeScale(760, 100000), 255);
}

TEST(QuelmarkValue, AdjustersWidenPadAndRescale) {
  // Precision 10 needs eight bytes. A negative number is filled with 0xFF in front and a positive
  // one with 0x00, which keeps the value the same.
  EXPECT_EQ(adjustDecimalLength(Bytes{0xFB}, 10, 0), (Bytes{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFB}));
  EXPECT_EQ(adjustDecimalLength(Bytes{0x05}, 3, 5), (Bytes{0x00, 0x00, 0x00, 0x05}));
  // Bytes are added but not removed: three bytes stay whole even where precision 1 asks for one.
  EXPECT_EQ(adjustDecimalLength(Bytes{0x01, 0x02, 0x03}, 1, 0), (Bytes{0x01, 0x02, 0x03}));

  auto text = [](std::uint16_t t, const std::string& s) { return newQuelmarkValue(t, Bytes(s.begin(), s.end())); };
  EXPECT_EQ(*text(452, "ab").adjustByteLength(nullptr, 4, 0).CopyBytes(), (Bytes{'a', 'b', ' ', ' '}));
  EXPECT_EQ(*text(452, "abcdef").adjustByteLength(nullptr, 4, 0).CopyBytes(), (Bytes{'a', 'b', 'c', 'd'}));
  // The accented letter takes bytes two and three, so a cut at two bytes would split it. It is
  // dropped whole and the gap is filled with a space.
  EXPECT_EQ(*text(452, "a\xC3\xA9z").adjustByteLength(nullptr, 2, 0).CopyBytes(), (Bytes{'a', ' '}));
  EXPECT_EQ(*text(760, "10:00:00").adjustByteLength(nullptr, 10, 0).CopyBytes(),
            (Bytes{'1', '0', ':', '0', '0', ':', '0', '0', ' ', ' '}));
  // Padding depends on the type: binary gets zero bytes at the end, DECIMAL grows at the front to
  // keep its value, and VARCHAR is left at its own length.
  EXPECT_EQ(*newQuelmarkValue(692, {1}).adjustByteLength(nullptr, 3, 0).CopyBytes(), (Bytes{1, 0, 0}));
  EXPECT_EQ(*newQuelmarkValue(484, {0x0F}, 1).adjustByteLength(nullptr, 2, 4).CopyBytes(), (Bytes{0, 0x0F}));
  EXPECT_EQ(*text(448, "ab").adjustByteLength(nullptr, 9, 0).CopyBytes(), (Bytes{'a', 'b'}));
  const QuelmarkValue null = newQuelmarkBoundNull(452, 0, 0, 0, 2).adjustByteLength(nullptr, 4, 0);
  EXPECT_FALSE(null.Valid());
  // A null has nothing to pad, but it takes on the new byte count to match its column.
  EXPECT_EQ(null.ByteCount(), 4u);

  QuelmarkValue dec = newQuelmarkValue(484, {0x0F}, 1);
  // 15 at scale 1 becomes 150 at scale 2, which is 0x0096, so 1.5 keeps its worth and prints as
  // "1.50".
  dec.adjustDecimalScale(4, 2);
  EXPECT_EQ(*dec.CopyBytes(), (Bytes{0x00, 0x96}));
  EXPECT_EQ(dec.m_uScale, 2);
  EXPECT_EQ(dec.String(), "1.50");

  QuelmarkValue big = newQuelmarkValue(484, convertBigIntToByteSlice(*BigInt::FromDecimal("12345678901234567890")), 0);
  const Bytes before = *big.CopyBytes();
  // Moving a 20-digit number up by 19 places gives 39 digits, one more than DECIMAL can hold. The
  // value then carries an error while its bytes and scale stay as they were.
  big.adjustDecimalScale(38, 19);
  ASSERT_TRUE(big.Err());
  EXPECT_NE(big.Err().Text().find("Desired scale 19 is too large for decimal value 12345678901234567890"),
            std::string::npos);
  EXPECT_EQ(*big.CopyBytes(), before);
  EXPECT_EQ(big.m_uScale, 0);

  QuelmarkValue nullDec = newQuelmarkBoundNull(484, 4, 0, 1, 0);
  nullDec.adjustDecimalScale(4, 3);
  // Rescaling leaves a null alone, so its scale is still 1 and not 3.
  EXPECT_EQ(nullDec.m_uScale, 1);
}


// Bytes up to the in-place capacity live in the value, longer ones (and
// adopted sequences) are shared; every road keeps the same bytes through
// copies, moves and assignments.
TEST(ValueByteStore, HeldAndSharedBytesSurviveCopiesAndMoves) {
  // The sizes sit on both sides of the in-place capacity, because the way the bytes are held
  // changes between `kInline` and `kInline + 1`.
  for (std::size_t n : {std::size_t{0}, std::size_t{1}, std::size_t{8}, ValueByteStore::kInline,
                        ValueByteStore::kInline + 1, std::size_t{1000}}) {
    Bytes want(n);
    // Neighbouring bytes differ, so a shifted or partly copied run can't pass as equal.
    for (std::size_t i = 0; i < n; ++i) want[i] = static_cast<std::uint8_t>(i * 7 + 1);
    const QuelmarkValue v = newQuelmarkValue(448, want);
    EXPECT_EQ(v.m_abyValue.isShared(), n > ValueByteStore::kInline) << n;
    // A value of zero bytes still counts as holding something, unlike the default store further
    // down, which holds nothing.
    EXPECT_TRUE(static_cast<bool>(v.m_abyValue)) << n;
    const QuelmarkValue v2 = newQuelmarkValueOfBytes(448, want);
    auto same = [&](const QuelmarkValue& x) {
      return Bytes(x.ValueBytes().begin(), x.ValueBytes().end()) == want && x.ByteCount() == n;
    };
    EXPECT_TRUE(same(v) && same(v2)) << n;
    QuelmarkValue copy = v;
    EXPECT_TRUE(same(copy)) << n;
    QuelmarkValue moved = std::move(copy);
    EXPECT_TRUE(same(moved)) << n;
    QuelmarkValue assigned = newQuelmarkValue(496, {1, 2, 3, 4});
    assigned = moved;
    EXPECT_TRUE(same(assigned)) << n;
    QuelmarkValue& self = assigned;
    // Assignment must not let go of the old bytes before it has read the new ones, as here they
    // are the same.
    assigned = self;  // self-assignment keeps the bytes
    EXPECT_TRUE(same(assigned)) << n;
    // The target starts with 50 shared bytes, so for the small sizes the assignment has to drop a
    // shared sequence and switch to bytes held in place.
    QuelmarkValue shortThenLong = newQuelmarkValue(448, Bytes(50, 1));
    shortThenLong = v;
    EXPECT_TRUE(same(shortThenLong)) << n;
    std::vector<QuelmarkValue> many(5, v);
    many.resize(100, v);  // moves on growth
    for (const QuelmarkValue& x : many) EXPECT_TRUE(same(x)) << n;
    EXPECT_EQ(**v.Bytes(), want) << n;
  }
  ValueByteStore none;
  EXPECT_FALSE(static_cast<bool>(none));
  EXPECT_EQ(none.toByteSeq(), nullptr);
  EXPECT_TRUE(none.span().empty());
  const ByteSeq seq = makeByteSeq({9, 9});
  ValueByteStore adopted(seq);
  EXPECT_EQ(adopted.shared()->get(), seq.get()) << "adopted bytes are shared, however short";
  adopted = ByteSeq();
  EXPECT_FALSE(static_cast<bool>(adopted));
  // Clearing the store must give up its reference; the one left is `seq` itself. A higher count
  // would mean a leak.
  EXPECT_EQ(seq.use_count(), 1);
  // The in-place bytes are part of the object, so raising `kInline` or adding a field can break
  // this bound.
  EXPECT_LE(sizeof(QuelmarkValue), 64u);
}


// The text of a small DECIMAL against a plain reference (the integer's
// digits with the point put in), over every scale the fused writer uses,
// the edges of each digit group and of the 64-bit range, and many values
// that reach every digit of each group.
TEST(QuelmarkValue, SmallDecimalTextMatchesAPlainReference) {
  auto reference = [](std::int64_t n, unsigned uScale) {
    // The negation is done unsigned, because the smallest 64-bit number has no positive twin;
    // there it gives 2^63.
    const std::uint64_t u = n < 0 ? 0 - static_cast<std::uint64_t>(n) : static_cast<std::uint64_t>(n);
    std::string sDigits = std::to_string(u);
    std::string s = n < 0 ? "-" : "";
    if (uScale == 0) return s + sDigits;
    // With no more digits than the scale, zeros fill the gap behind the point: 5 at scale 2 is
    // ".05". Otherwise the point goes in from the right, so 12345 at scale 2 splits after three
    // digits into "123.45".
    if (sDigits.size() <= uScale) return s + "." + std::string(uScale - sDigits.size(), '0') + sDigits;
    const std::size_t nInt = sDigits.size() - uScale;
    return s + sDigits.substr(0, nInt) + "." + sDigits.substr(nInt);
  };
  std::vector<std::int64_t> values = {0, 1, 9, 10, 99, 100, 9999, 10000, 99999999, 100000000, 100000001,
                                      1234567890123456, 9999999999999999, 10000000000000000,
                                      std::numeric_limits<std::int64_t>::max(),
                                      std::numeric_limits<std::int64_t>::min()};
  // Powers of ten and their neighbours are where the digit count changes: 999, 1000 and 1001, for
  // example. The last p is 10^17, and the step after it, 10^18, still fits in 64 bits.
  for (std::int64_t p = 1; p <= 100000000000000000; p *= 10) {
    values.push_back(p - 1);
    values.push_back(p);
    values.push_back(p + 1);
  }
  std::mt19937_64 rng(7);
  // The three random runs cover numbers below 10^8, numbers below 10^16 and the full signed range.
  // The fixed seed makes a failure repeat.
  for (int i = 0; i < 20000; ++i) values.push_back(static_cast<std::int64_t>(rng() % 100000000));
  for (int i = 0; i < 20000; ++i) values.push_back(static_cast<std::int64_t>(rng() % 10000000000000000));
  for (int i = 0; i < 2000; ++i) values.push_back(static_cast<std::int64_t>(rng()));
  // 9973 shares no factor with 10, so the low digits keep changing from step to step.
  for (std::int64_t v = 0; v < 100000000; v += 9973) values.push_back(v);
  // The longest text at these scales is 21 characters: a sign, a point and 19 digits.
  char out[42 + 20];
  for (const std::int64_t v : values) {
    // Negating the smallest value would overflow, which is undefined for signed integers, so it is
    // tested as it is in both passes.
    const std::int64_t vNeg = v == std::numeric_limits<std::int64_t>::min() ? v : -v;
    for (const std::int64_t n : {v, vNeg}) {
      for (const unsigned uScale : {0u, 1u, 2u, 4u, 8u, 15u, 16u, 17u, 18u}) {
        const std::size_t nLen = writeSmallDecimalText(n, uScale, out);
        // The text is cut by the returned length and needs no terminator. A mismatch ends the test
        // at once, since one fault could otherwise be reported many thousands of times.
        ASSERT_EQ(std::string(out, nLen), reference(n, uScale)) << n << " scale " << uScale;
      }
    }
  }
}

}  // namespace
}  // namespace quelmarksql
