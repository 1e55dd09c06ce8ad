/*
 * Checks how Parquet values turn into typed database values, first one value at a time and then
 * through whole files. The conversion tests open an importer on a file without rows and call its
 * convert methods with hand-made values, so that kinds, units and widths can be chosen freely. The
 * ParquetFiles tests let DuckDB write a file, open it through newFileImporter and pull segments
 * from it. The last test assembles a file byte by byte. As with other importers, a segment with
 * bParseError set has skipped records, and one with an error but no flag has ended the reading.
 */
#include "quelmarksql/files/FileImporterParquet.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <deque>

#include "platform/parquet/ParquetWriterSupport.h"
#include "quelmarksql/files/FileTestSupport.h"
#include "quelmarksql/files/ParquetFileSupport.h"

using namespace quelmarksql;
using filetest::Row;
using filetest::ScratchDir;
namespace pq = qm::parquet;

namespace {

// A null cell in expected rows, and also a whole list that is null.
constexpr std::optional<std::string> N = std::nullopt;

// Two digits per byte in stored order. Numbers are stored high byte first, so an INTEGER of 7
// reads 00000007.
std::string hexOf(const QuelmarkValue& v) {
  std::string s;
  for (std::uint8_t b : v.ValueBytes()) s += qm::Sprintf("%02x", b);
  return s;
}

// A file of one optional INT32 field and no rows: enough to make an importer
// whose conversions the tests call with values of their own.
std::string emptyFile(const ScratchDir& dir) {
  parquet_test::FileSpec f;
  parquet_test::SchemaElem root;
  root.name = "schema";
  // Parquet keeps its schema as a flat list in which each group states how many of the following
  // elements are its children. The root must come first and count x.
  root.numChildren = 1;
  parquet_test::SchemaElem x;
  x.name = "x";
  // These are the codes of the Parquet format: type 1 is INT32 and repetition 1 is optional.
  x.type = 1;
  x.repetition = 1;
  f.schema = {root, x};
  return dir.write("empty.parquet", parquet_test::BuildFile(f));
}

// Owns an opened importer of the concrete class, because the convert methods are called on that
// type and not through the general file importer. The declared types are keyed by field number,
// counted from 1.
struct Importer {
  std::unique_ptr<fileImporterParquet> imp;
  explicit Importer(const std::string& path, const ParameterDataTypes& declared = {}) {
    auto f = openDataFile(path);
    // EXPECT and not ASSERT, because gtest's ASSERT macros return from the function and cannot be
    // used in a constructor.
    EXPECT_TRUE(f.ok());
    imp = std::make_unique<fileImporterParquet>(*f, false, declared);
    qm::Error err = imp->open();
    EXPECT_TRUE(err.IsNil()) << err.Text();
  }
  fileImporterParquet* operator->() { return imp.get(); }
};

// Sets the kind alone and leaves the rest at its defaults. A timestamp made this way has no unit,
// which the failure test relies on.
pq::LogicalType logical(pq::LogicalKind k) {
  pq::LogicalType t;
  t.kind = k;
  return t;
}
pq::LogicalType integer(int bits, bool bSigned) {
  pq::LogicalType t = logical(pq::LogicalKind::Integer);
  t.bitWidth = static_cast<std::int8_t>(bits);
  t.isSigned = bSigned;
  return t;
}
pq::LogicalType decimal(int p, int s) {
  pq::LogicalType t = logical(pq::LogicalKind::Decimal);
  t.precision = p;
  t.scale = s;
  return t;
}
pq::LogicalType timed(pq::LogicalKind k, pq::TimeUnit u) {
  pq::LogicalType t = logical(k);
  t.unit = u;
  return t;
}
// The kind and the member it selects must be set together. This holds for each of the value makers
// below.
pq::Value i32(std::int32_t n) {
  pq::Value v;
  v.kind = pq::ValueKind::Int32;
  v.int32 = n;
  return v;
}
pq::Value i64(std::int64_t n) {
  pq::Value v;
  v.kind = pq::ValueKind::Int64;
  v.int64 = n;
  return v;
}
pq::Value dbl(double d) {
  pq::Value v;
  v.kind = pq::ValueKind::Double;
  v.float64 = d;
  return v;
}
// The value points at a copy of the bytes that lives as long as the test program.
pq::Value bytes(const std::string& s) {
  // A deque, because push_back on it leaves the existing elements where they are. In a vector,
  // growth would move the strings, and the bytes of a short one lie inside the string object, so
  // earlier values would point at freed memory.
  static std::deque<std::string> kept;
  kept.push_back(s);
  pq::Value v;
  v.kind = pq::ValueKind::ByteArray;
  v.bytes.data = reinterpret_cast<const std::uint8_t*>(kept.back().data());
  v.bytes.size = static_cast<std::uint32_t>(kept.back().size());
  return v;
}
// INT96 timestamps hold the nanoseconds of the day in the first 8 bytes and the Julian day number
// in the last 4, both low byte first. The copy takes the machine's own byte order and so needs a
// little-endian one. Julian day 2440588 is 1970-01-01.
pq::Value int96(std::int64_t nanos, std::uint32_t julian) {
  pq::Value v;
  v.kind = pq::ValueKind::Int96;
  std::memcpy(v.int96, &nanos, 8);
  std::memcpy(v.int96 + 8, &julian, 4);
  return v;
}
// A missing value carries nothing but its definition level, which says how far down the nesting
// something was still present.
pq::Value nullAt(int def) {
  pq::Value v;
  v.definitionLevel = static_cast<std::int16_t>(def);
  return v;
}

// type code, value text (character forms) or hex (others), size, scale
struct Converted {
  std::uint16_t type;
  std::string value;
  std::uint32_t size;
};
// Reduces a conversion to comparable text. Character forms are shown as they are and all others as
// hex, because their bytes are binary. The validity check comes first, since a null has no text to
// dereference.
Converted outcome(const parquetConversion& c) {
  EXPECT_TRUE(c.err.IsNil()) << c.err.Text();
  const std::uint16_t t = c.v.CookedDataType();
  const bool bText = t == T_VARCHAR || t == T_TIME || t == T_TIMESTAMP;
  return {t, c.v.Valid() ? (bText ? *filetest::text(c.v) : hexOf(c.v)) : "<null>", c.nSize};
}
bool operator==(const Converted& a, const Converted& b) { return a.type == b.type && a.value == b.value && a.size == b.size; }
// Lets gtest print the type, value and size when a comparison fails, and not just raw bytes.
std::ostream& operator<<(std::ostream& o, const Converted& c) { return o << c.type << " " << c.value << " " << c.size; }

TEST(ParquetConversion, PresentValues) {
  ScratchDir dir;
  Importer imp(emptyFile(dir));
  using K = pq::LogicalKind;
  using U = pq::TimeUnit;
  // With no logical type, the physical kind alone decides: INT32 becomes INTEGER, INT96 becomes
  // TIMESTAMP and a byte array becomes VARBYTE.
  const pq::LogicalType none;
  // DATE is stored as (year - 1900) * 10000 + month * 100 + day, which makes dates before 1900
  // negative. Unsigned integers move to the next wider signed type: -1 read as 16 unsigned bits is
  // 65535, an INTEGER. Time fractions are cut, not rounded, at six digits, so 1234567891 ns ends
  // in .234567. Negative timestamps count back from 1970, so -1 ms falls on the day before. The
  // size counts bytes: "héllo" takes 6.
  struct Case {
    pq::Value v;
    pq::LogicalType lt;
    Converted want;
  } cases[] = {
      {i32(-25567), logical(K::Date), {T_DATE_INTEGER, "00000065", 4}},  // 1900-01-01 is 101
      {i32(-25568), logical(K::Date), {T_DATE_INTEGER, "ffffddbf", 4}},  // 1899-12-31 is -8769
      {i32(12345), decimal(5, 2), {T_DECIMAL, "00003039", 4}},
      {i32(-1), decimal(5, 2), {T_DECIMAL, "ffffffff", 4}},
      {i32(5), decimal(2, 1), {T_DECIMAL, "05", 1}},
      {i64(-5), decimal(18, 4), {T_DECIMAL, "fffffffffffffffb", 8}},
      {i32(255), integer(8, false), {T_SMALLINT, "00ff", 2}},
      {i32(-1), integer(8, true), {T_BYTEINT, "ff", 1}},
      {i32(-2), integer(16, true), {T_SMALLINT, "fffe", 2}},
      {i32(-1), integer(16, false), {T_INTEGER, "0000ffff", 4}},
      {i32(-1), integer(32, false), {T_BIGINT, "00000000ffffffff", 8}},
      {i32(7), none, {T_INTEGER, "00000007", 4}},
      {i32(45296789), timed(K::Time, U::Millis), {T_TIME, "12:34:56.789", 12}},
      {i64(45296789000000), timed(K::Time, U::Nanos), {T_TIME, "12:34:56.789000", 15}},
      {i64(-1), timed(K::Timestamp, U::Millis), {T_TIMESTAMP, "1969-12-31 23:59:59.999", 23}},
      {i64(0), timed(K::Timestamp, U::Millis), {T_TIMESTAMP, "1970-01-01 00:00:00.000", 23}},
      {i64(1234567891), timed(K::Timestamp, U::Nanos), {T_TIMESTAMP, "1970-01-01 00:00:01.234567", 26}},
      {i64(-4102444800000000), timed(K::Timestamp, U::Micros), {T_TIMESTAMP, "1840-01-01 00:00:00.000000", 26}},
      {i64(-1), integer(32, false), {T_BIGINT, "00000000ffffffff", 8}},
      {i64(-2), none, {T_BIGINT, "fffffffffffffffe", 8}},
      {int96(0, 2440588), none, {T_TIMESTAMP, "1970-01-01 00:00:00.000000", 26}},
      {int96(86399999999999, 2440587), none, {T_TIMESTAMP, "1969-12-31 23:59:59.999999", 26}},
      {dbl(1.5), none, {T_FLOAT, "3ff8000000000000", 8}},
      {bytes("héllo"), logical(K::String), {T_VARCHAR, "héllo", 6}},
      {bytes(std::string("\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0a\x0b\x0c\x0d\x0e\x0f\x10", 16)), logical(K::Uuid),
       {T_VARCHAR, "01020304-0506-0708-090a-0b0c0d0e0f10", 36}},
      {bytes(std::string(15, '\xab')), logical(K::Uuid), {T_VARCHAR, std::string(30, 'a').replace(1, 1, "b"), 30}},
      {bytes(std::string("\x00\x01", 2)), none, {T_VARBYTE, "0001", 2}},
      {bytes(std::string(16, '\x01')), decimal(10, 2), {T_DECIMAL, std::string(32, '0').replace(1, 1, "1"), 16}},
      {bytes(std::string("\xff\x85\xee", 3)), decimal(10, 2), {T_DECIMAL, "ffffffffff85ee", 8}},
  };
  // (the UUID of 15 bytes: "ab" 15 times)
  cases[25].want.value.clear();
  // These expectations are filled in by position, so a case added or removed above them shifts the
  // indexes 25, 27 and 28. Fifteen bytes do not make a UUID and come out as 30 plain hex digits
  // without dashes.
  for (int i = 0; i < 15; ++i) cases[25].want.value += "ab";
  cases[27].want.value = "01010101010101010101010101010101";
  // Three bytes are sign-extended to the 8 that precision 10 takes. The 16-byte value of the same
  // precision in the case before keeps all its 16 bytes.
  cases[28].want.value = "ffffffffffff85ee";
  for (const auto& c : cases) {
    EXPECT_EQ(outcome(imp->convertParquetValue(c.v, 0, c.lt)), c.want) << c.want.value;
  }
  // DATE 1900-01-01: 101
  EXPECT_EQ(readSignedBE(imp->convertParquetValue(i32(-25567), 0, logical(K::Date)).v.ValueBytes().data(), 4), 101);
  EXPECT_EQ(readSignedBE(imp->convertParquetValue(i32(-25568), 0, logical(K::Date)).v.ValueBytes().data(), 4), -8769);
  // The hex comparison above does not cover the scale. The bytes hold 12345, and only scale 2
  // makes that 123.45.
  EXPECT_EQ(imp->convertParquetValue(i32(12345), 0, decimal(5, 2)).v.Scale(), 2);
}

// Each failure must bring its exact text, its flag and no value. The flag is false for integer and
// DECIMAL annotations that cannot be loaded, whether a value is present or null. It is true for
// the date out of range, the DECIMAL without bytes and the timestamp without a unit. The date
// fails because 2147483647 days lead to a year in the millions, which times 10000 no longer fits
// 32 bits.
TEST(ParquetConversion, Failures) {
  ScratchDir dir;
  Importer imp(emptyFile(dir));
  using K = pq::LogicalKind;
  struct Case {
    parquetConversion c;
    bool bFlag;
    std::string sText;
  } cases[] = {
      {imp->convertParquetValue(i32(1), 0, decimal(39, 2)), false, "DECIMAL precision 39 exceeds Quelmark maximum of 38"},
      {imp->convertNullParquetValue(0, decimal(39, 2), pq::PhysicalType::FixedLenByteArray), false,
       "DECIMAL precision 39 exceeds Quelmark maximum of 38"},
      {imp->convertParquetValue(i64(1), 0, integer(64, false)), false, "unsupported Parquet column type: uint64"},
      {imp->convertNullParquetValue(0, integer(64, false), pq::PhysicalType::Int64), false,
       "unsupported Parquet column type: uint64"},
      {imp->convertNullParquetValue(0, integer(7, true), pq::PhysicalType::Int32), false,
       "unsupported Parquet integer bit width: 7"},
      {imp->convertParquetValue(i64(1), 0, logical(K::Timestamp)), true, "unsupported timestamp unit: none"},
      {imp->convertParquetValue(i32(2147483647), 0, logical(K::Date)), true, "Quelmark INTEGER DATE overflows int32"},
      {imp->convertParquetValue(bytes(""), 0, decimal(10, 2)), true, "DECIMAL value holds no bytes"},
      {imp->convertParquetValue(i32(1), 0, decimal(4, 5)), false, "invalid DECIMAL(4,5) annotation"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.c.bFlag, c.bFlag) << c.sText;
    // The record number is 0 because the convert methods are called directly, before a record has
    // been read.
    EXPECT_EQ(c.c.err.Text(), "parse error in record 0: " + c.sText);
    EXPECT_FALSE(c.c.v.Valid());
  }
}

TEST(ParquetConversion, NullsAndDeclaredTypes) {
  ScratchDir dir;
  using K = pq::LogicalKind;
  using U = pq::TimeUnit;
  using P = pq::PhysicalType;
  Importer plain(emptyFile(dir));
  // A null must still carry a type and, for types of fixed width, the size a present value would
  // take: 12 for a TIME in milliseconds, 8 for DECIMAL(10,2). Types of varying length report 0,
  // and so does a null UUID, although a present one takes 36. With an empty logical type, the
  // physical type decides.
  struct Case {
    parquetConversion c;
    std::uint16_t type;
    std::uint64_t nBytes;
  } cases[] = {
      {plain->convertNullParquetValue(0, timed(K::Time, U::Millis), P::Int32), T_TIME, 12},
      {plain->convertNullParquetValue(0, timed(K::Timestamp, U::Micros), P::Int64), T_TIMESTAMP, 26},
      {plain->convertNullParquetValue(0, decimal(10, 2), P::Int64), T_DECIMAL, 8},
      {plain->convertNullParquetValue(0, integer(8, false), P::Int32), T_SMALLINT, 2},
      {plain->convertNullParquetValue(0, logical(K::Uuid), P::FixedLenByteArray), T_VARCHAR, 0},
      {plain->convertNullParquetValue(0, {}, P::Int96), T_TIMESTAMP, 26},
      {plain->convertNullParquetValue(0, {}, P::Boolean), T_BYTEINT, 1},
      {plain->convertNullParquetValue(0, {}, P::Float), T_FLOAT, 8},
      {plain->convertNullParquetValue(0, {}, P::ByteArray), T_VARBYTE, 0},
      {plain->convertNullParquetValue(0, {}, P::Int64), T_BIGINT, 8},
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(c.c.v.Valid());
    EXPECT_EQ(c.c.v.CookedDataType(), c.type);
    EXPECT_EQ(c.c.v.ByteCount(), c.nBytes) << c.type;
    EXPECT_EQ(c.c.nSize, c.nBytes) << c.type;
  }
  // A TIMESTAMP(0) declared for field 1: plain INT64 values are milliseconds.
  ParameterDataTypes declared{{1, escParamDataTypeMetadata{T_TIMESTAMP, 0, 0, 0, 0}}};
  // The declaration is keyed 1 while the calls pass 0 for the same field: the map counts from 1,
  // the field index from 0.
  Importer ts(emptyFile(dir), declared);
  // Precision 0 leaves the 19 characters down to the seconds. It also overrides annotated columns,
  // as the next two checks show: a null in microseconds shrinks from 26 to 19, and the single
  // nanosecond disappears.
  EXPECT_EQ(outcome(ts->convertParquetValue(i64(0), 0, {})), (Converted{T_TIMESTAMP, "1970-01-01 00:00:00", 19}));
  EXPECT_EQ(ts->convertNullParquetValue(0, timed(K::Timestamp, U::Micros), P::Int64).v.ByteCount(), 19u);
  EXPECT_EQ(outcome(ts->convertParquetValue(i64(1), 0, timed(K::Timestamp, U::Nanos))),
            (Converted{T_TIMESTAMP, "1970-01-01 00:00:00", 19}));
  // A declaration of another type leaves the field BIGINT.
  ParameterDataTypes other{{1, escParamDataTypeMetadata{T_VARCHAR, 0, 10, 0, 0}}};
  Importer big(emptyFile(dir), other);
  EXPECT_EQ(outcome(big->convertParquetValue(i64(0), 0, {})).type, T_BIGINT);
}

// A list is flattened into one VARCHAR with commas between its elements. The elements are written
// as text by rules of their own, which differ from the scalar forms in fraction digits and in the
// layout of decimals.
TEST(ParquetConversion, Lists) {
  ScratchDir dir;
  Importer imp(emptyFile(dir));
  using K = pq::LogicalKind;
  // maxDef is the definition level a present element has. The vector is taken by value, so the
  // pointers collected from it stay valid throughout the call.
  auto list = [&](std::vector<pq::Value> vals, const pq::LogicalType& lt, int maxDef) {
    std::vector<const pq::Value*> p;
    for (const auto& v : vals) p.push_back(&v);
    parquetConversion c = imp->convertParquetList(p, 0, lt, maxDef);
    EXPECT_TRUE(c.err.IsNil()) << c.err.Text();
    return filetest::text(c.v);
  };
  const pq::LogicalType none;
  // A level one below maxDef marks a null element, written NULL. Anything lower means that there
  // is no list to show, and the whole value is null. With maxDef 3, levels 0 and 1 give a null
  // value and level 2 gives "NULL". With maxDef 2, only level 0 gives a null value.
  EXPECT_EQ(list({i32(1), nullAt(2), i32(3)}, none, 3), "1,NULL,3");
  EXPECT_EQ(list({}, none, 3), N);
  EXPECT_EQ(list({nullAt(0)}, none, 3), N);  // a null list
  EXPECT_EQ(list({nullAt(1)}, none, 3), N);  // an empty list
  EXPECT_EQ(list({nullAt(2)}, none, 3), "NULL");  // one null element
  EXPECT_EQ(list({nullAt(0)}, none, 2), N);  // required elements: a null list
  EXPECT_EQ(list({nullAt(1)}, none, 2), "NULL");  // ... and an empty one
  // Elements are joined without quotes or escapes, so a comma inside an element looks the same as
  // a separator.
  EXPECT_EQ(list({bytes("a,b"), bytes("c")}, logical(K::String), 3), "a,b,c");
  // Floating-point elements keep six significant digits, so 1234567 is shown as 1.23457e+06.
  EXPECT_EQ(list({dbl(1234567), dbl(0.5), dbl(-INFINITY), dbl(NAN)}, none, 3), "1.23457e+06,0.5,-Inf,NaN");
  // Decimal elements lose trailing zeros and the zero before the point: 1230 at scale 2 is 12.30
  // and becomes 12.3, and 5 becomes .05.
  EXPECT_EQ(list({i32(1230), i32(100), i32(5), i32(0), i32(-5)}, decimal(9, 2), 3), "12.3,1,.05,0,-.05");
  // The bytes 04 ce are 4 * 256 + 206 = 1230, so a byte array gives the same text as the INT32
  // above.
  EXPECT_EQ(list({bytes(std::string("\x04\xce", 2))}, decimal(10, 2), 3), "12.3");
  EXPECT_EQ(list({i32(-25567)}, logical(K::Date), 3), "1900-01-01");
  EXPECT_EQ(list({i64(-1)}, timed(K::Timestamp, pq::TimeUnit::Millis), 3), "1969-12-31 23:59:59.999");
  // In a list, nanoseconds keep all nine digits, where a scalar timestamp stops at six.
  EXPECT_EQ(list({i64(1)}, timed(K::Timestamp, pq::TimeUnit::Nanos), 3), "1970-01-01 00:00:00.000000001");
  EXPECT_EQ(list({i64(45296789000)}, timed(K::Time, pq::TimeUnit::Micros), 3), "12:34:56.789000");
  EXPECT_EQ(list({int96(1, 2440588)}, none, 3), "1970-01-01 00:00:00.000000001");
  EXPECT_EQ(list({bytes(std::string("\x00\xff", 2))}, none, 3), "00ff");
  // Called without the helper above, which expects every conversion to succeed.
  std::vector<const pq::Value*> nested;
  const pq::Value one = i32(1);
  nested.push_back(&one);
  parquetConversion c = imp->convertParquetList(nested, 0, logical(K::List), 3);
  EXPECT_TRUE(c.bFlag);
  EXPECT_EQ(c.err.Text(), "parse error in record 0: nested List<List<...>> is not supported");
}

// ---- whole files written by DuckDB

class ParquetFiles : public ::testing::Test {
 protected:
  // Placed in SetUp so that it takes effect before the body of each test in the fixture.
  void SetUp() override { QM_REQUIRE_DUCKDB(); }
  // The path goes into the SQL between single quotes as it stands, so it must not contain a quote.
  // What DuckDB prints goes to duck.log in the same directory.
  std::string write(const std::string& name, const std::string& select) {
    const std::string path = m_dir.file(name);
    EXPECT_TRUE(filetest::runDuckDB("COPY (" + select + ") TO '" + path + "' (FORMAT parquet)", m_dir.file("duck.log")));
    return path;
  }
  // Returns a null pointer when the opening fails, after recording the failure, since a method
  // with a return value cannot use ASSERT.
  std::shared_ptr<fileImporter> open(const std::string& path) {
    auto r = newFileImporter(path, FILE_TYPE_PARQUET, "", "", {}, {});
    EXPECT_TRUE(r.ok()) << r.error().Text();
    return r.ok() ? *r : nullptr;
  }
  // gtest makes a new fixture object for each test, so files of the same name in different tests
  // never meet.
  ScratchDir m_dir;
};

// One row with a field for each type checks the conversion from real column data, and the same
// file then checks the types reported from its schema.
TEST_F(ParquetFiles, TypesOfEveryField) {
  auto r = open(write("types.parquet", R"(SELECT
      7::INTEGER AS i, true AS b, (-3)::TINYINT AS t, 200::UTINYINT AS ut, (-300)::SMALLINT AS s,
      60000::USMALLINT AS us, 4000000000::UINTEGER AS ui, (-9)::BIGINT AS bi, 1.5::FLOAT AS f, 2.25::DOUBLE AS d,
      123.45::DECIMAL(5,2) AS d5, (-12.3456)::DECIMAL(18,4) AS d18, 1.5::DECIMAL(38,10) AS d38, 'x,y' AS v,
      DATE '1900-01-01' AS dt, TIME '12:34:56.789' AS tm, TIMESTAMP '2001-02-03 04:05:06.789012' AS ts,
      '\x00\xff'::BLOB AS bl, '01020304-0506-0708-090a-0b0c0d0e0f10'::UUID AS u, NULL::INTEGER AS n)"));
  ASSERT_TRUE(r);
  FileSegment s = r->getBatchSegment(0, false);
  ASSERT_EQ(s.size(), 1u) << s.err.Text();
  auto row = (*s.aaBatchRecords)[0];
  std::vector<Converted> got;
  for (const QuelmarkValue& v : row) {
    const std::uint16_t t = v.CookedDataType();
    const bool bText = t == T_VARCHAR || t == T_TIME || t == T_TIMESTAMP;
    // A row holds values but no separate sizes, so the size is 0 on both sides and plays no part
    // in the comparison.
    got.push_back({t, v.Valid() ? (bText ? *filetest::text(v) : hexOf(v)) : "<null>", 0});
  }
  // FLOAT is widened to 8 bytes, so 1.5 has the same bytes as the DOUBLE 1.5 would. Decimals hold
  // the unscaled number: -12.3456 at scale 4 is -123456, and 1.5 at scale 10 is 15000000000 in 16
  // bytes. The boolean becomes a BYTEINT of 1.
  const std::vector<Converted> want = {
      {T_INTEGER, "00000007", 0},         {T_BYTEINT, "01", 0},
      {T_BYTEINT, "fd", 0},               {T_SMALLINT, "00c8", 0},
      {T_SMALLINT, "fed4", 0},            {T_INTEGER, "0000ea60", 0},
      {T_BIGINT, "00000000ee6b2800", 0},  {T_BIGINT, "fffffffffffffff7", 0},
      {T_FLOAT, "3ff8000000000000", 0},   {T_FLOAT, "4002000000000000", 0},
      {T_DECIMAL, "00003039", 0},         {T_DECIMAL, "fffffffffffe1dc0", 0},
      {T_DECIMAL, "0000000000000000000000037e11d600", 0},
      {T_VARCHAR, "x,y", 0},              {T_DATE_INTEGER, "00000065", 0},
      {T_TIME, "12:34:56.789000", 0},     {T_TIMESTAMP, "2001-02-03 04:05:06.789012", 0},
      {T_VARBYTE, "00ff", 0},             {T_VARCHAR, "01020304-0506-0708-090a-0b0c0d0e0f10", 0},
      {T_INTEGER, "<null>", 0}};
  EXPECT_EQ(got, want);
  // What a bulk load's casts are told, from the schema alone.
  std::vector<std::string> types;
  // The file has 20 fields, numbered from 1. Positions 0 and 21 lie just outside them and must
  // come back as plain VARCHAR.
  for (std::int64_t n = 0; n <= 21; ++n) {
    FileColumnDataType t = r->getColumnDataType(n);
    types.push_back(qm::Sprintf("%v %v %v,%v %v", t.nBindType, t.sBindName, t.nPrecision, t.nScale, t.nByteCount));
  }
  // Fixed-width types report the same widths as the values above, and the unsigned columns report
  // the widened type. Types handled as characters, and VARBYTE, report 0 bytes.
  EXPECT_EQ(types, (std::vector<std::string>{
                       "448 VARCHAR 0,0 0",       "496 INTEGER 0,0 4",     "756 BYTEINT 0,0 1",
                       "756 BYTEINT 0,0 1",       "500 SMALLINT 0,0 2",    "500 SMALLINT 0,0 2",
                       "496 INTEGER 0,0 4",       "600 BIGINT 0,0 8",      "600 BIGINT 0,0 8",
                       "480 FLOAT 0,0 8",         "480 FLOAT 0,0 8",       "484 DECIMAL(5,2) 5,2 4",
                       "484 DECIMAL(18,4) 18,4 8", "484 DECIMAL(38,10) 38,10 16", "448 VARCHAR 0,0 0",
                       "752 DATE 0,0 4",          "760 TIME 0,0 0",        "764 TIMESTAMP 0,0 0",
                       "688 VARBYTE 0,0 0",       "448 VARCHAR 0,0 0",     "496 INTEGER 0,0 4",
                       "448 VARCHAR 0,0 0"}));
}

TEST_F(ParquetFiles, ListsNestedListsAndFieldsWithoutValues) {
  // Record 1 fails on its nested field alone. An empty or null nested list, as in records 2 and 3,
  // holds no inner list to object to and loads as null.
  auto r = open(write("lists.parquet", R"(SELECT * FROM (VALUES
      (1, [1, NULL, 3], ['a,b', 'c'], [[1]]::INTEGER[][], [12.30]::DECIMAL(9,2)[]),
      (2, [], [], []::INTEGER[][], NULL),
      (3, NULL, NULL, NULL, [1.00, 0.05]::DECIMAL(9,2)[])) t(id, li, ls, nested, ld))"));
  ASSERT_TRUE(r);
  FileSegment s = r->getBatchSegment(0, false);
  // Record 1 holds an inner list: skipped, its error joined to the segment.
  EXPECT_EQ(filetest::rowsOf(s), (std::vector<Row>{{std::string("\0\0\0\2", 4), N, N, N, N},
                                                   {std::string("\0\0\0\3", 4), N, N, N, "1,.05"}}));
  EXPECT_TRUE(s.bParseError);
  EXPECT_EQ(s.err.Text(), "parse error in record 1; column 4: nested List<List<...>> is not supported");

  // A map or struct fails because of the column's structure, not because of a value in one record.
  // Skipping records could not help, so the flag stays false and the reading ends.
  auto m = open(write("map.parquet", "SELECT 1 AS id, MAP {'k': 1} AS m"));
  FileSegment sm = m->getBatchSegment(0, false);
  EXPECT_FALSE(sm.bParseError);
  EXPECT_EQ(sm.err.Text(), "parse error in record 1; column 2: unsupported Parquet column structure: no leaf column mapping");
  auto st = open(write("struct.parquet", "SELECT {'a': 1} AS s"));
  EXPECT_FALSE(st->getBatchSegment(0, false).bParseError);
}

TEST_F(ParquetFiles, ListRowValuesInOrder) {
  // The two list columns have different numbers of elements per row, so each column has to find
  // its own row boundaries for the values to line up.
  auto r = open(write("lists2.parquet", "SELECT [i, i + 1]::BIGINT[] AS l, ['x' || i] AS s FROM range(3) t(i)"));
  EXPECT_EQ(filetest::readAll(*r).rows, (std::vector<Row>{{"0,1", "x0"}, {"1,2", "x1"}, {"2,3", "x2"}}));
}

// A full Parquet segment holds 16381 rows here, and the 16382 rows of this file leave a single row
// for the second one.
TEST_F(ParquetFiles, SegmentArithmetic) {
  auto r = open(write("n.parquet", "SELECT i::INTEGER AS n FROM range(16382) t(i)"));
  FileSegment s1 = r->getBatchSegment(0, false);
  EXPECT_EQ(s1.size(), 16381u);
  EXPECT_EQ(s1.nLastRecordProcessed, 16381);
  FileSegment s2 = r->getBatchSegment(0, false);
  EXPECT_EQ(s2.size(), 1u);
  EXPECT_EQ(s2.nLastRecordProcessed, 16382);
  EXPECT_FALSE(s2.err);
  // Past the end, every further call gives an empty segment without an error, and the record
  // number stays at the last row.
  FileSegment s3 = r->getBatchSegment(0, false);
  EXPECT_EQ(s3.size(), 0u);
  EXPECT_FALSE(s3.err);
  EXPECT_EQ(s3.nLastRecordProcessed, 16382);
  EXPECT_FALSE(r->getBatchSegment(0, false).err);
  // Twice 16383 rows: every row, and no error at the end.
  auto m = open(write("m.parquet", "SELECT i::INTEGER AS n FROM range(32766) t(i)"));
  auto reading = filetest::readAll(*m);
  EXPECT_EQ(reading.rows.size(), 32766u);
  // The last row holds 32765, which is 7ffd in hex, so no row was lost or read twice at a segment
  // boundary.
  EXPECT_EQ(reading.rows.back()[0], std::string("\0\0\x7f\xfd", 4));
  EXPECT_FALSE(reading.segments.back().err);
  // The first row alone when it passes the byte limit.
  auto big = open(write("big.parquet", "SELECT repeat('x', 100) AS s FROM range(3)"));
  // Each row of 100 bytes is over the limit of 50 and is still delivered, one per segment. A limit
  // applied to the first row as well would keep the reading from ever moving on.
  EXPECT_EQ(big->getBatchSegment(50, false).size(), 1u);
  EXPECT_EQ(big->getBatchSegment(50, false).size(), 1u);
}

TEST_F(ParquetFiles, FilesWithoutRowsAndBadFiles) {
  // The file has a schema but no rows, so it opens normally and the complaint comes with the first
  // segment.
  const std::string path = write("none.parquet", "SELECT 1 AS a WHERE false");
  auto r = open(path);
  FileSegment s = r->getBatchSegment(0, false);
  EXPECT_EQ(s.size(), 0u);
  EXPECT_EQ(s.err.Text(), "the file " + path + " contains no records");
  EXPECT_FALSE(s.bParseError);
  // The text starts and ends with the Parquet marker, so a check of the marker alone would accept
  // it. What lies between is no valid footer, and the opening has to fail.
  const std::string garbage = m_dir.write("garbage.parquet", "PAR1 this is not a Parquet file PAR1");
  auto bad = newFileImporter(garbage, FILE_TYPE_PARQUET, "", "", {}, {});
  ASSERT_FALSE(bad.ok());
  // With position 0, rfind can match only at the very start, which makes this a test for the
  // prefix.
  EXPECT_EQ(bad.error().Text().rfind("failed to open Parquet file: parquet: ", 0), 0u) << bad.error().Text();
}

TEST_F(ParquetFiles, EveryRowFailingInOneSegment) {
  const std::string path = write("fail.parquet", "SELECT [[i]]::INTEGER[][] AS n FROM range(3) t(i)");
  auto r = open(path);
  FileSegment s1 = r->getBatchSegment(0, false);
  // An empty segment with the flag set does not mean the end: all three records were read and
  // skipped. Since none of them was ever delivered, the next call reports a file without records.
  EXPECT_EQ(s1.size(), 0u);
  EXPECT_TRUE(s1.bParseError);
  EXPECT_NE(s1.err.Text().find("record 3; column 1"), std::string::npos) << s1.err.Text();
  FileSegment s2 = r->getBatchSegment(0, false);
  EXPECT_EQ(s2.err.Text(), "the file " + path + " contains no records");
  // A bulk load stops at the first.
  FileSegment b = open(path)->getBatchSegment(0, true);
  // With true as the second argument, the reading stops at the first bad record instead of
  // collecting errors, and the record number stays at 0.
  EXPECT_TRUE(b.bParseError);
  EXPECT_EQ(b.nLastRecordProcessed, 0);
  EXPECT_EQ(b.err.Text(), "parse error in record 1; column 1: nested List<List<...>> is not supported");
}

// A repeated primitive field (not written by DuckDB): one value loads, none
// is a null, more than one fails the row.
TEST(ParquetImporter, RepeatedPrimitiveField) {
  using namespace parquet_test;
  const std::vector<std::vector<std::string>> rows = {{"a"}, {}, {"b", "c"}, {"d"}};
  FileSpec f;
  SchemaElem root, tags;
  root.name = "schema";
  root.numChildren = 1;
  tags.name = "tags";
  // In the Parquet format, type 6 is a byte array, repetition 2 is repeated and converted type 0
  // is UTF-8 text.
  tags.type = 6;
  tags.repetition = 2;
  tags.convertedType = 0;
  f.schema = {root, tags};
  RowGroupSpec g;
  g.numRows = static_cast<std::int64_t>(rows.size());
  // Repetition level 0 starts a row and 1 continues it. Definition level 1 marks a present value
  // and 0 an empty row. The four rows above give rep 0,0,0,1,0 and def 1,0,1,1,1, with the values
  // a, b, c and d.
  std::vector<std::uint32_t> rep, def;
  std::vector<std::string> vals;
  for (const auto& r : rows) {
    if (r.empty()) {
      rep.push_back(0);
      def.push_back(0);
    }
    for (std::size_t i = 0; i < r.size(); ++i) {
      rep.push_back(i == 0 ? 0 : 1);
      def.push_back(1);
      vals.push_back(r[i]);
    }
  }
  // The count covers the entries in the level lists, 5 here, so the empty row is included although
  // it stores no value.
  Chunk c{6, 0, {"tags"}, static_cast<std::int64_t>(rep.size()), {}};
  Page p;
  // Page type 3 is the second version of the data page. Its header gives the lengths of the two
  // level sections, so they carry no length prefix of their own.
  p.type = 3;
  p.numValues = static_cast<int>(rep.size());
  p.numRows = g.numRows;
  const parquet_test::Bytes repBytes = HybridBitPacked(rep, 1), defBytes = HybridBitPacked(def, 1);
  p.repLength = static_cast<int>(repBytes.size());
  p.defLength = static_cast<int>(defBytes.size());
  p.isCompressed = false;
  // The order is fixed by the format: repetition levels, definition levels, then the values. The
  // reader finds the start of each part from the two lengths set above.
  p.rawSize = p.payload = repBytes + defBytes + PlainStrings(vals);
  c.pages.push_back(p);
  g.chunks = {c};
  f.rowGroups.push_back(g);
  ScratchDir dir;
  auto r = newFileImporter(dir.write("rep.parquet", BuildFile(f)), FILE_TYPE_PARQUET, "", "", {}, {});
  ASSERT_TRUE(r.ok()) << r.error().Text();
  FileSegment s = (*r)->getBatchSegment(0, false);
  // The d after the skipped row shows that both values of row 3 were consumed. Had one been left
  // over, the fourth row would have received c.
  EXPECT_EQ(filetest::rowsOf(s), (std::vector<Row>{{"a"}, {N}, {"d"}}));
  EXPECT_TRUE(s.bParseError);
  EXPECT_EQ(s.err.Text(),
            "parse error in record 3; column 1: repeated field holds 2 values; only one value per field can be loaded");
}

}  // namespace
