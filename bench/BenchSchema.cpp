/*
 * Turns a row number into column values and into the big-endian bytes of a server answer. benchRow
 * computes the values, appendRecordParcel lays them out as one parcel with its length in the
 * header, and encodeAnswer puts a status and the column description before the records and two
 * header-only parcels after them. The column order and widths in dataInfoParcel have to match
 * appendRecordParcel, since a record does not describe its own fields. The wide functions follow
 * the same parcel layout with text columns only.
 */
#include "BenchSchema.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace qmbench {
namespace {

// Days since 1970-01-01 to a civil date.
void civilFromDays(std::int64_t z, int& y, int& m, int& d) {
  // Counting from 0000-03-01 puts the leap day at the end of the year, so month lengths need no
  // leap case. Day 18262 becomes 737730: era 5, day 7245 of it, year 19 of it, day 306 of a year
  // begun in March, hence 2020-01-01.
  z += 719468;
  // Division truncates toward zero, so a negative z is moved down first to keep doe within 0 to
  // 146096.
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t yy = static_cast<std::int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  // January and February still belong to the March-based year before, so they add one.
  y = static_cast<int>(yy + (m <= 2));
}

constexpr std::int64_t kEpoch2020 = 18262;  // 2020-01-01 in days since 1970-01-01

void put16(std::vector<std::uint8_t>& o, std::uint32_t v) {
  o.push_back(static_cast<std::uint8_t>(v >> 8));
  o.push_back(static_cast<std::uint8_t>(v));
}
void put32(std::vector<std::uint8_t>& o, std::uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) o.push_back(static_cast<std::uint8_t>(v >> s));
}
void put64(std::vector<std::uint8_t>& o, std::uint64_t v) {
  for (int s = 56; s >= 0; s -= 8) o.push_back(static_cast<std::uint8_t>(v >> s));
}

}  // namespace

BenchRow benchRow(std::uint64_t i) {
  BenchRow r;
  r.big = static_cast<std::int64_t>(i) * 1000003;
  r.id = static_cast<std::int32_t>(i);
  r.ratio = static_cast<double>(i) / 7.0;
  // The fraction repeats the row number's last four digits: row 7 gives 70007, which reads 7.0007
  // at scale 4.
  r.amount = static_cast<std::int64_t>(i) * 10000 + static_cast<std::int64_t>(i % 10000);
  civilFromDays(kEpoch2020 + static_cast<std::int64_t>(i % 3650), r.year, r.month, r.day);
  std::snprintf(r.stamp, sizeof r.stamp, "%04d-%02d-%02d %02d:%02d:%02d.%06d", r.year, r.month, r.day,
                static_cast<int>((i / 3600) % 24), static_cast<int>((i / 60) % 60), static_cast<int>(i % 60),
                static_cast<int>(i % 1000000));
  // The modulus leaves at most 15 digits, so the value with its K stays within 16 bytes.
  r.code = "K" + std::to_string(i % 1000000000000000ull);
  r.name = "name-" + std::to_string(i) + "-" + std::string(i % 40, 'x');
  r.tiny = static_cast<std::int8_t>(static_cast<int>(i % 256) - 128);
  r.maybeNull = i % 10 == 9;
  r.maybe = r.maybeNull ? 0 : static_cast<std::int32_t>(i * 3);
  return r;
}

std::vector<std::uint8_t> dataInfoParcel() {
  // cooked type + 1 (nullable), then the byte count, or precision and scale of a DECIMAL
  std::vector<std::uint8_t> body;
  put16(body, kColumns);
  auto col = [&](std::uint16_t type, std::uint16_t len) {
    put16(body, type + 1);
    put16(body, len);
  };
  col(600, 8);                      // BIGINT
  col(496, 4);                      // INTEGER
  col(480, 8);                      // FLOAT
  put16(body, 484 + 1);             // DECIMAL(18,4)
  body.push_back(18);
  body.push_back(4);
  col(764, 26);                     // TIMESTAMP(6)
  col(752, 4);                      // DATE
  col(448, 16);                     // VARCHAR(16)
  col(448, 64);                     // VARCHAR(64)
  col(756, 1);                      // BYTEINT
  col(496, 4);                      // INTEGER, nullable
  std::vector<std::uint8_t> out;
  put16(out, 71);
  // The length counts the four header bytes too: 2 + 10 * 4 + 4 = 46.
  put16(out, static_cast<std::uint32_t>(body.size() + 4));
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

void appendRecordParcel(std::vector<std::uint8_t>& out, std::uint64_t i) {
  const BenchRow r = benchRow(i);
  // An index survives the reallocations that the appends below may cause, where a pointer would
  // not.
  const std::size_t start = out.size();
  put16(out, 10);
  put16(out, 0);  // length, set below
  out.push_back(0);
  out.push_back(r.maybeNull ? 0x40 : 0);  // column 10 is bit 1 of the second indicator byte
  put64(out, static_cast<std::uint64_t>(r.big));
  put32(out, static_cast<std::uint32_t>(r.id));
  std::uint64_t f;
  std::memcpy(&f, &r.ratio, 8);
  put64(out, f);
  put64(out, static_cast<std::uint64_t>(r.amount));
  out.insert(out.end(), r.stamp, r.stamp + 26);
  // 2020-01-01 is stored as 1200101.
  put32(out, static_cast<std::uint32_t>((r.year - 1900) * 10000 + r.month * 100 + r.day));
  put16(out, static_cast<std::uint32_t>(r.code.size()));
  out.insert(out.end(), r.code.begin(), r.code.end());
  put16(out, static_cast<std::uint32_t>(r.name.size()));
  out.insert(out.end(), r.name.begin(), r.name.end());
  out.push_back(static_cast<std::uint8_t>(r.tiny));
  // A NULL still takes its four bytes, here zero, so that the record keeps the declared width of
  // the field.
  put32(out, static_cast<std::uint32_t>(r.maybe));
  const std::size_t len = out.size() - start;
  out[start + 2] = static_cast<std::uint8_t>(len >> 8);
  out[start + 3] = static_cast<std::uint8_t>(len);
}

EncodedAnswer encodeAnswer(std::uint64_t nRows) {
  EncodedAnswer a;
  a.rows = nRows;
  a.bytes.reserve(64 + nRows * 130);
  // statement status: status, 1, 0, statement 1, 0, activity 1 (select), row count, column count, 4 spare
  std::vector<std::uint8_t> st;
  st.push_back(0);
  st.push_back(1);
  put16(st, 0);
  put32(st, 1);
  put16(st, 0);
  put16(st, 1);
  put64(st, nRows);
  put32(st, kColumns);
  put32(st, 0);
  put16(a.bytes, 205);
  put16(a.bytes, static_cast<std::uint32_t>(st.size() + 4));
  a.bytes.insert(a.bytes.end(), st.begin(), st.end());
  const auto di = dataInfoParcel();
  a.bytes.insert(a.bytes.end(), di.begin(), di.end());
  // The status parcel takes 32 bytes and the column description 46, so the records begin at offset
  // 78.
  a.recordsBegin = a.bytes.size();
  for (std::uint64_t i = 0; i < nRows; ++i) appendRecordParcel(a.bytes, i);
  a.recordsEnd = a.bytes.size();
  for (std::uint16_t fl : {11, 12}) {
    put16(a.bytes, fl);
    put16(a.bytes, 4);
  }
  return a;
}

std::string wideValue(std::uint64_t i, int j) {
  // Nine alphabets make 234 letters, enough for the furthest start, 25, plus the longest value,
  // 200.
  static const std::string kLetters = [] {
    std::string s;
    for (int r = 0; r < 9; ++r) s += "abcdefghijklmnopqrstuvwxyz";
    return s;
  }();
  const std::uint64_t k = i % kWidePeriod;
  std::string v = "w" + std::to_string(k) + "." + std::to_string(j) + ":";
  // Row 3, column 2 gives 100 + 133 % 101 = 132 bytes: the five-byte prefix and 127 letters from f
  // on.
  const std::size_t len = 100 + (k * 37 + static_cast<std::uint64_t>(j) * 11) % 101;
  v.append(kLetters, (k + static_cast<std::uint64_t>(j)) % 26, len - v.size());
  return v;
}

void appendWideRecordParcel(std::vector<std::uint8_t>& out, std::uint64_t i) {
  const std::size_t start = out.size();
  put16(out, 10);
  put16(out, 0);  // length, set below
  out.push_back(0);  // null indicators: none
  out.push_back(0);
  for (int j = 0; j < kWideColumns; ++j) {
    const std::string v = wideValue(i, j);
    put16(out, static_cast<std::uint32_t>(v.size()));
    out.insert(out.end(), v.begin(), v.end());
  }
  const std::size_t len = out.size() - start;
  out[start + 2] = static_cast<std::uint8_t>(len >> 8);
  out[start + 3] = static_cast<std::uint8_t>(len);
}

// An unset, empty, zero or non-numeric variable yields the default; digits followed by other text
// count up to that text.
std::uint64_t rowsFromEnv(const char* name, std::uint64_t uDefault) {
  const char* v = std::getenv(name);
  if (!v || !*v) return uDefault;
  const unsigned long long n = std::strtoull(v, nullptr, 10);
  return n ? n : uDefault;
}

}  // namespace qmbench
