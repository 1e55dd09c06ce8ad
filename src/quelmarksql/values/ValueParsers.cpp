/*
 * Turns text into the driver's typed values: decimals, numbers, floats, dates, times, timestamps
 * and periods. A text is first read into plain fields, checked for form and range, and then
 * written as big-endian wire bytes. Each step passes its failure back as an error, and the public
 * value parsers return it in a value that is not present. A time zone is cut from the end of a
 * text before the rest is read, and its two bytes go after those of the rest. Periods run the same
 * element parser on both sides of a comma and join the bytes. Nothing is kept between calls.
 */
#include "quelmarksql/values/ValueParsers.h"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <string>

#include "quelmarksql/errors/ErrorUtil.h"
#include "quelmarksql/values/MathUtil.h"
#include "quelmarksql/wire/WireProtocol.h"

namespace quelmarksql {

namespace {

// The zone hour and the zone minute are each checked against their own bound, and the same bounds
// hold for both signs.
constexpr int kMaxZoneHour = 14;
constexpr int kMaxZoneMinute = 59;

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Reads exactly n digits at s[pos].
bool readDigits(std::string_view s, std::size_t pos, std::size_t n, int& out) {
  // Checking the length first makes a text that is too short fail like one with a wrong character.
  // On failure out is left untouched, so callers must not read it.
  if (pos + n > s.size()) return false;
  int v = 0;
  for (std::size_t i = 0; i < n; ++i) {
    if (!isDigit(s[pos + i])) return false;
    v = v * 10 + (s[pos + i] - '0');
  }
  out = v;
  return true;
}

bool isLeapYear(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }
// The month must already be known to be 1 to 12, as it indexes the table; parseCivilDate checks it
// before asking for the day limit.
int daysInMonth(int y, int m) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && isLeapYear(y) ? 29 : kDays[m - 1];
}

// Only the error is set, so the value stays not present, with type 0 and no bytes.
QuelmarkValue failed(qm::Error err) {
  QuelmarkValue v;
  v.m_err = std::move(err);
  return v;
}

// Empty pieces are kept, so the result has one piece more than there are separators: "5." gives
// "5" and "", and an empty text gives one empty piece. The pieces are views into s and last only
// as long as its characters.
std::vector<std::string_view> splitAll(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  for (;;) {
    const std::size_t pos = s.find(sep, start);
    if (pos == std::string_view::npos) {
      out.push_back(s.substr(start));
      return out;
    }
    out.push_back(s.substr(start, pos - start));
    start = pos + 1;
  }
}

void appendInt32(std::vector<std::uint8_t>& out, std::uint32_t u) {
  for (int sh = 24; sh >= 0; sh -= 8) out.push_back(static_cast<std::uint8_t>(u >> sh));
}

// Six bytes: the seconds as microseconds in four, then hour and minute. Digits below a microsecond
// are cut off, not rounded. For 12:34:56.5 the count is 56500000, which gives 03 5E 1F 20 0C 22.
std::vector<std::uint8_t> timeBytes(const CivilTime& t) {
  std::vector<std::uint8_t> out;
  out.reserve(8);  // a zone's two bytes may follow
  const auto micros = static_cast<std::uint32_t>(t.nSecond * 1000000 + t.nNanos / 1000);
  appendInt32(out, micros);
  out.push_back(static_cast<std::uint8_t>(t.nHour));
  out.push_back(static_cast<std::uint8_t>(t.nMinute));
  return out;
}

// The stored integer counts years from 1900 in its upper digits: 2024-03-15 becomes 20240315 -
// 19000000 = 1240315. Dates before 1900 come out negative: 1899-12-31 is -8769.
std::int32_t dateNumber(const CivilDate& d) { return d.nYear * 10000 + d.nMonth * 100 + d.nDay - 19000000; }

}  // namespace

std::int64_t daysFromCivil(int y, int m, int d) {
  // Proleptic Gregorian calendar, days relative to 1970-01-01.
  const std::int64_t yy = m <= 2 ? y - 1 : y;
  // Division truncates toward zero, so negative years are shifted by 399 first to round down. That
  // keeps yoe within 0 to 399.
  const std::int64_t era = (yy >= 0 ? yy : yy - 399) / 400;
  const std::int64_t yoe = yy - era * 400;
  // Years are counted from March, so a leap day is the last day of its year and moves no other
  // month. March 1 gives 0; January 1 gives 1532 / 5 = 306.
  const std::int64_t doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // 400 years have 146097 days, and 719468 moves day 0 to 1970-01-01. For that date era is 4 and
  // doe 135080, so 584388 + 135080 - 719468 = 0.
  return era * 146097 + doe - 719468;
}

qm::Error parseCivilDate(std::string_view s, CivilDate& out) {
  int y, m, d;
  if (s.size() != 10 || !readDigits(s, 0, 4, y) || s[4] != '-' || !readDigits(s, 5, 2, m) || s[7] != '-' ||
      !readDigits(s, 8, 2, d)) {
    return qm::Error::New(qm::Sprintf("cannot read %q as year-month-day (YYYY-MM-DD)", s));
  }
  // The month is checked before the day because daysInMonth needs a valid one. Year 0000 passes
  // here; ParseQuelmarkValueTimeText refuses it by itself.
  if (m < 1 || m > 12) return qm::Error::New(qm::Sprintf("month of %q out of range", s));
  if (d < 1 || d > daysInMonth(y, m)) return qm::Error::New(qm::Sprintf("day of %q out of range", s));
  out = {y, m, d};
  return {};
}

qm::Error parseCivilTime(std::string_view s, CivilTime& out) {
  auto bad = [&] { return qm::Error::New(qm::Sprintf("cannot read %q as hour:minute:second", s)); };
  std::size_t pos = 0;
  int h;
  // Two digits are tried first and one is the fallback, so 7:05:09 reads as well as 07:05:09.
  // Minutes and seconds need both digits.
  if (readDigits(s, 0, 2, h)) {
    pos = 2;
  } else if (readDigits(s, 0, 1, h)) {
    pos = 1;
  } else {
    return bad();
  }
  int mi, se;
  if (pos >= s.size() || s[pos] != ':' || !readDigits(s, pos + 1, 2, mi) || pos + 3 >= s.size() ||
      s[pos + 3] != ':' || !readDigits(s, pos + 4, 2, se)) {
    return bad();
  }
  pos += 6;
  std::int32_t nanos = 0;
  if (pos < s.size()) {
    // A point or a comma may start the fraction, but at least one digit must follow it.
    if ((s[pos] != '.' && s[pos] != ',') || pos + 1 >= s.size()) return bad();
    std::size_t i = pos + 1;
    int counted = 0;
    for (; i < s.size(); ++i) {
      if (!isDigit(s[i])) return bad();
      // Digits after the ninth must still be digits but do not count, which also keeps nanos
      // within 32 bits.
      if (counted < 9) {
        nanos = nanos * 10 + (s[i] - '0');
        ++counted;
      }
    }
    // Scales a short fraction up to nanoseconds: ".5" reads as 5 and is multiplied by ten eight
    // times, giving 500000000.
    for (; counted < 9; ++counted) nanos *= 10;
  }
  if (h > 23) return qm::Error::New(qm::Sprintf("hour of %q out of range", s));
  if (mi > 59) return qm::Error::New(qm::Sprintf("minute of %q out of range", s));
  if (se > 59) return qm::Error::New(qm::Sprintf("second of %q out of range", s));
  out = {h, mi, se, nanos};
  return {};
}

// Reads a number as an unscaled integer and a scale. With bPowerOf2Length, the DECIMAL form,
// trailing zeros stay and the bytes are widened to a DECIMAL width. Without it, the NUMBER form,
// trailing zeros move into the scale, which may then be negative.
ParsedDecimal parseDecimal(std::string_view sInput, bool bPowerOf2Length) {
  ParsedDecimal out;
  const auto pieces = splitAll(sInput, '.');
  if (pieces.size() > 2) {
    out.err = formatError(qm::Error(), "Value must contain one decimal point at most: %v", sInput);
    return out;
  }
  // The fraction's length is the starting scale, so 12.50 becomes the digits 1250 with scale 2.
  const std::string_view fraction = pieces.size() == 2 ? pieces[1] : std::string_view();
  // A sign belongs in front of the integer part only: ".-5" would otherwise
  // read as -5 with scale 2.
  if (fraction.size() >= 256 || (!fraction.empty() && (fraction[0] == '-' || fraction[0] == '+'))) {
    out.err = formatError(qm::Error(), "Invalid decimal value %v", sInput);
    return out;
  }
  std::string u(pieces[0]);
  u += fraction;
  std::int64_t nScale = static_cast<std::int64_t>(fraction.size());
  const std::size_t signLen = !u.empty() && (u[0] == '-' || u[0] == '+') ? 1 : 0;
  if (!bPowerOf2Length) {
    std::size_t end = u.size();
    // Each zero dropped lowers the scale by one: 12.50 ends as 125 with scale 1, and 1200 as 12
    // with scale -2. One digit is always left, so 0.00 ends as 0 with scale 0.
    while (end > signLen + 1 && u[end - 1] == '0') {
      --end;
      --nScale;
    }
    u.resize(end);
    // The NUMBER wire form keeps a signed 16-bit scale.
    if (nScale < INT16_MIN) {
      out.err = formatError(qm::Error(), "Decimal value is too large: %v", sInput);
      return out;
    }
  } else {
    const std::size_t minusLen = !u.empty() && u[0] == '-' ? 1 : 0;
    // Leading zeros count toward the 38. As the fraction is part of these characters, the scale
    // cannot exceed 38 either.
    if (u.size() - minusLen > 38) {
      out.err = formatError(qm::Error(), "Decimal value is too large: %v", sInput);
      return out;
    }
  }
  // The characters have not been checked as digits up to here; a text that BigInt refuses is
  // reported as invalid.
  const std::optional<BigInt> n = BigInt::FromDecimal(u);
  if (!n) {
    out.err = formatError(qm::Error(), "Invalid decimal value %v", sInput);
    return out;
  }
  out.abyOutput = convertBigIntToByteSlice(*n);
  if (bPowerOf2Length) {
    // The scale can exceed the digit count: 0.001 is the integer 1 with scale 3, so its width must
    // be that of precision 3, not 1.
    const std::uint64_t p = std::max<std::uint64_t>(static_cast<std::uint64_t>(nScale), bigIntDigitCount(*n));
    const std::size_t need = decimalByteWidth(p);
    if (out.abyOutput.size() < need) {
      // The bytes are a signed number, so a negative one is widened with FF and others with 00;
      // the value stays the same.
      const std::uint8_t sign = (out.abyOutput[0] & 0x80) ? 0xFF : 0x00;
      out.abyOutput.insert(out.abyOutput.begin(), need - out.abyOutput.size(), sign);
    }
  }
  out.uScale = static_cast<std::int16_t>(nScale);
  return out;
}

QuelmarkValue ParseQuelmarkValueDecimal(std::string_view s) {
  ParsedDecimal d = parseDecimal(s, true);
  if (d.err) return failed(std::move(d.err));
  // The cast loses nothing, because parseDecimal keeps the scale within 0 to 38 in this mode.
  return newQuelmarkValue(T_DECIMAL, std::move(d.abyOutput), static_cast<std::uint8_t>(d.uScale));
}

QuelmarkValue ParseQuelmarkValueNumber(std::string_view s) {
  ParsedDecimal d = parseDecimal(s, false);
  if (d.err) return failed(std::move(d.err));
  std::vector<std::uint8_t> aby;
  // Zero is a present value with no bytes at all, not even a scale. Other numbers start with the
  // signed 16-bit scale, high byte first: 1200 has scale -2, so FF FE comes before the bytes of
  // 12.
  if (!(d.abyOutput.size() == 1 && d.abyOutput[0] == 0)) {
    const auto u = static_cast<std::uint16_t>(d.uScale);
    aby.push_back(static_cast<std::uint8_t>(u >> 8));
    aby.push_back(static_cast<std::uint8_t>(u));
    aby.insert(aby.end(), d.abyOutput.begin(), d.abyOutput.end());
  }
  return newQuelmarkValue(T_NUMBER, std::move(aby));
}

QuelmarkValue ParseQuelmarkValueFloat(std::string_view s) {
  std::string_view body = s;
  bool bNeg = false;
  // The sign is taken off here because from_chars does not accept a leading plus.
  if (!body.empty() && (body[0] == '+' || body[0] == '-')) {
    bNeg = body[0] == '-';
    body.remove_prefix(1);
  }
  double d = 0;
  std::from_chars_result r{};
  // from_chars reads hexadecimal digits without their 0x prefix, so it is skipped. A bare "0x"
  // does not count as hexadecimal; it is read as a decimal that stops at the x and is refused.
  const bool bHex = body.size() > 2 && body[0] == '0' && (body[1] == 'x' || body[1] == 'X');
  const char* first = body.data() + (bHex ? 2 : 0);
  const char* last = body.data() + body.size();
  // from_chars would take a second sign after ours.
  if (first == last || *first == '+' || *first == '-') {
    return failed(qm::Error::New(qm::Sprintf("invalid floating-point number %q", s)));
  }
  r = std::from_chars(first, last, d, bHex ? std::chars_format::hex : std::chars_format::general);
  if (r.ptr != last || (r.ec != std::errc() && r.ec != std::errc::result_out_of_range)) {
    return failed(qm::Error::New(qm::Sprintf("invalid floating-point number %q", s)));
  }
  if (r.ec == std::errc::result_out_of_range) {
    // An underflow reads as the nearest double (zero or a subnormal); an
    // overflow is refused.
    const std::string copy(s);
    // from_chars leaves d unchanged on a range error, so the text is read again by strtod, which
    // needs the terminated copy. 1e-400 gives 0 and is kept; 1e400 gives infinity and is refused.
    char* end = nullptr;
    d = std::strtod(copy.c_str(), &end);
    if (!std::isfinite(d)) return failed(qm::Error::New(qm::Sprintf("floating-point number %q out of range", s)));
    bNeg = false;  // strtod kept the sign
  }
  if (bNeg) d = -d;
  // The eight bytes are the double's bit pattern, high byte first: 1.5 is sent as 3F F8 followed
  // by six zero bytes.
  return newQuelmarkValue(T_FLOAT, bigEndianBytes(std::bit_cast<std::uint64_t>(d), 8));
}

namespace {

// The fields of a date, a time and a timestamp text, read without building
// anything; the failure as the byte parsers below report it.
qm::Error dateFields(std::string_view s, CivilDate& d) {
  if (qm::Error err = parseCivilDate(s, d)) return formatError(err, "Invalid date value %v", s);
  return {};
}

qm::Error timeFields(std::string_view s, CivilTime& t) {
  if (qm::Error err = parseCivilTime(s, t)) return formatError(err, "Invalid time value %v", s);
  return {};
}

qm::Error timestampFields(std::string_view s, CivilDate& d, CivilTime& t) {
  qm::Error err;
  // The length test comes first so that s[10] exists. A text that ends at the blank leaves an
  // empty time, which parseCivilTime refuses.
  if (s.size() < 11 || s[10] != ' ') {
    err = qm::Error::New(qm::Sprintf("cannot read %q as year-month-day hour:minute:second", s));
  } else if (!(err = parseCivilDate(s.substr(0, 10), d))) {
    err = parseCivilTime(s.substr(11), t);
  }
  if (err) return formatError(err, "Invalid timestamp value %v", s);
  return {};
}

}  // namespace

ParsedBytes parseIntegerDate(std::string_view s) {
  ParsedBytes out;
  CivilDate d;
  if ((out.err = dateFields(s, d))) return out;
  out.aby.reserve(4);
  // The cast keeps the bit pattern of dates before 1900, which are negative. 2024-03-15 is 1240315
  // and gives 00 12 EC FB.
  appendInt32(out.aby, static_cast<std::uint32_t>(dateNumber(d)));
  return out;
}

ParsedBytes parseBinaryTime(std::string_view s) {
  ParsedBytes out;
  CivilTime t;
  if ((out.err = timeFields(s, t))) return out;
  out.aby = timeBytes(t);
  return out;
}

ParsedBytes parseBinaryTimestamp(std::string_view s) {
  ParsedBytes out;
  CivilDate d;
  CivilTime t;
  if ((out.err = timestampFields(s, d, t))) return out;
  out.aby.reserve(12);  // a zone's two bytes may follow
  // The ten bytes are not in calendar order: microseconds of the minute in four, year in two, then
  // month, day, hour and minute. The date therefore sits between the two parts that timeBytes
  // writes together.
  appendInt32(out.aby, static_cast<std::uint32_t>(t.nSecond * 1000000 + t.nNanos / 1000));
  out.aby.push_back(static_cast<std::uint8_t>(d.nYear >> 8));
  out.aby.push_back(static_cast<std::uint8_t>(d.nYear));
  out.aby.push_back(static_cast<std::uint8_t>(d.nMonth));
  out.aby.push_back(static_cast<std::uint8_t>(d.nDay));
  out.aby.push_back(static_cast<std::uint8_t>(t.nHour));
  out.aby.push_back(static_cast<std::uint8_t>(t.nMinute));
  return out;
}

ParsedTimeZone parseBinaryTimeZone(std::string_view sInput) {
  ParsedTimeZone out;
  const std::size_t n = sInput.size();
  // The zone is always the last six characters, a sign followed by hh:mm. The length test must
  // come first, as the indexes count back from the end.
  if (n < 6 || (sInput[n - 6] != '+' && sInput[n - 6] != '-') || sInput[n - 3] != ':') {
    out.err = formatError(qm::Error(), "Missing time zone %v", sInput);
    return out;
  }
  int h, m;
  if (!readDigits(sInput, n - 5, 2, h)) {
    out.err = formatError(qm::Error::New(qm::Sprintf("cannot read %q as a number", sInput.substr(n - 5, 2))),
                          "Invalid time zone hour %v", sInput);
    return out;
  }
  if (h > kMaxZoneHour) {
    out.err = formatError(qm::Error::New(qm::Sprintf("time zone hour %v is above %v", h, kMaxZoneHour)),
                          "Invalid time zone hour %v", sInput);
    return out;
  }
  if (!readDigits(sInput, n - 2, 2, m)) {
    out.err = formatError(qm::Error::New(qm::Sprintf("cannot read %q as a number", sInput.substr(n - 2, 2))),
                          "Invalid time zone minute %v", sInput);
    return out;
  }
  if (m > kMaxZoneMinute) {
    out.err = formatError(qm::Error::New(qm::Sprintf("time zone minute %v is above %v", m, kMaxZoneMinute)),
                          "Invalid time zone minute %v", sInput);
    return out;
  }
  // The sign travels in the hour byte: a positive zone adds 16, a negative one keeps the plain
  // hour. +05:30 gives 21 and 30, -05:30 gives 5 and 30.
  out.abyZone[0] = static_cast<std::uint8_t>(sInput[n - 6] == '+' ? h + 16 : h);
  out.abyZone[1] = static_cast<std::uint8_t>(m);
  // A view into the caller's text, set only on success; it must not outlive that text.
  out.sRest = sInput.substr(0, n - 6);
  return out;
}

namespace {

// The zone is read first, so its error wins when both parts are bad. The element parser then sees
// the text without the zone and needs no knowledge of it.
ParsedBytes withZone(std::string_view s, ParsedBytes (*parse)(std::string_view)) {
  const ParsedTimeZone zone = parseBinaryTimeZone(s);
  if (zone.err) return {{}, zone.err};
  ParsedBytes out = parse(zone.sRest);
  if (out.err) return out;
  out.aby.push_back(zone.abyZone[0]);
  out.aby.push_back(zone.abyZone[1]);
  return out;
}

QuelmarkValue parsePeriod(std::string_view s, std::uint16_t uPeriodType, std::uint16_t uElementType,
                          ParsedBytes (*parse)(std::string_view)) {
  // Blanks around the comma are not trimmed, so one after it makes the second element fail.
  const auto pieces = splitAll(s, ',');
  if (pieces.size() != 2) return failed(formatError(qm::Error(), "Period value must contain one comma: %v", s));
  ParsedBytes first = parse(pieces[0]);
  if (first.err) return failed(std::move(first.err));
  ParsedBytes second = parse(pieces[1]);
  if (second.err) return failed(std::move(second.err));
  first.aby.insert(first.aby.end(), second.aby.begin(), second.aby.end());
  // Dates pass element type 0 and have no scale. Otherwise the larger of the two scales is taken,
  // as one value carries a single scale for both ends.
  const std::uint8_t uScale =
      uElementType == 0 ? 0 : std::max(timeScale(uElementType, pieces[0].size()), timeScale(uElementType, pieces[1].size()));
  return newQuelmarkValue(uPeriodType, std::move(first.aby), uScale);
}

}  // namespace

// For 12:34:56+05:30 the result is the six time bytes followed by 15 1E.
ParsedBytes parseBinaryTimeWithTimeZone(std::string_view s) { return withZone(s, parseBinaryTime); }
ParsedBytes parseBinaryTimestampWithTimeZone(std::string_view s) { return withZone(s, parseBinaryTimestamp); }

QuelmarkValue ParseQuelmarkValueDateInteger(std::string_view s) {
  ParsedBytes d = parseIntegerDate(s);
  if (d.err) return failed(std::move(d.err));
  return newQuelmarkValue(T_DATE_INTEGER, std::move(d.aby));
}

QuelmarkValue ParseQuelmarkValueTimeText(std::uint16_t uCookedDataType, std::string_view s) {
  // The longest of these texts has 35 characters: a longer one is none of
  // them (and is not quoted into the error).
  constexpr std::size_t MAX_TEXT = 48;
  const char* sKind = uCookedDataType == T_DATE_ANSI                  ? "date"
                      : uCookedDataType == T_TIME                     ? "time"
                      : uCookedDataType == T_TIME_WITH_TIME_ZONE      ? "time with time zone"
                      : uCookedDataType == T_TIMESTAMP                ? "timestamp"
                      : uCookedDataType == T_TIMESTAMP_WITH_TIME_ZONE ? "timestamp with time zone"
                                                                      : nullptr;
  if (sKind == nullptr)
    return failed(qm::Error::New(qm::Sprintf("type %v has no text form to check", uCookedDataType)));
  if (s.size() > MAX_TEXT)
    return failed(qm::Error::New(qm::Sprintf("a text of %v bytes is no %v value", s.size(), sKind)));
  // Checked in place: the text is the value, nothing else is built.
  qm::Error err;
  std::string_view sFields = s;
  if (uCookedDataType == T_TIME_WITH_TIME_ZONE || uCookedDataType == T_TIMESTAMP_WITH_TIME_ZONE) {
    ParsedTimeZone zone = parseBinaryTimeZone(s);
    // Moving the error out leaves sRest usable, since it points into s and not into zone. After a
    // zone error it is not read.
    err = std::move(zone.err);
    sFields = zone.sRest;
  }
  CivilDate d;
  CivilTime t;
  if (!err) {
    switch (uCookedDataType) {
      case T_DATE_ANSI: err = dateFields(sFields, d); break;
      case T_TIME: case T_TIME_WITH_TIME_ZONE: err = timeFields(sFields, t); break;
      // Only the two timestamp types get here, because types without a name were turned away
      // above.
      default: err = timestampFields(sFields, d, t); break;
    }
  }
  // Years 1 to 9999: the calendar has no year 0.
  const bool bDated = uCookedDataType == T_DATE_ANSI || uCookedDataType == T_TIMESTAMP ||
                      uCookedDataType == T_TIMESTAMP_WITH_TIME_ZONE;
  // The fields have been read without error by now, so the text is known to start with a
  // four-digit year.
  if (!err && bDated && s.substr(0, 4) == "0000")
    err = qm::Error::New(qm::Sprintf("year of %q out of range", s));
  if (err) return failed(std::move(err));
  // The value holds the text as it came, zone included; the fields read above serve only as the
  // check.
  return newQuelmarkValue(uCookedDataType,
                          std::vector<std::uint8_t>(reinterpret_cast<const std::uint8_t*>(s.data()),
                                                    reinterpret_cast<const std::uint8_t*>(s.data()) + s.size()));
}

// Two four-byte dates, begin first, make eight bytes.
QuelmarkValue ParseQuelmarkValuePeriodDate(std::string_view s) {
  return parsePeriod(s, T_PERIOD_DATE, 0, parseIntegerDate);
}
QuelmarkValue ParseQuelmarkValuePeriodTime(std::string_view s) {
  return parsePeriod(s, T_PERIOD_TIME, T_TIME, parseBinaryTime);
}
QuelmarkValue ParseQuelmarkValuePeriodTimeWithTimeZone(std::string_view s) {
  return parsePeriod(s, T_PERIOD_TIME_WITH_TIME_ZONE, T_TIME_WITH_TIME_ZONE, parseBinaryTimeWithTimeZone);
}
QuelmarkValue ParseQuelmarkValuePeriodTimestamp(std::string_view s) {
  return parsePeriod(s, T_PERIOD_TIMESTAMP, T_TIMESTAMP, parseBinaryTimestamp);
}
// Each side of the comma carries its own zone, so the two ends may differ in offset; the value has
// twice 12 bytes.
QuelmarkValue ParseQuelmarkValuePeriodTimestampWithTimeZone(std::string_view s) {
  return parsePeriod(s, T_PERIOD_TIMESTAMP_WITH_TIME_ZONE, T_TIMESTAMP_WITH_TIME_ZONE,
                     parseBinaryTimestampWithTimeZone);
}

}  // namespace quelmarksql
