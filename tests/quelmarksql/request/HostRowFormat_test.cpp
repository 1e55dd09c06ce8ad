// The fetch path's shortcuts write exactly what the general code writes:
// DECIMAL texts of up to 8 bytes and stored-integer DATE texts without the
// big-integer and formatter code, text-like typed values written into a row
// straight from their stored bytes, and the fused fetch (records straight
// into hw rows: the writer over every type and setting, and the rows object
// stepped through the front doors' face as Next steps).
#include <gtest/gtest.h>

#include "support/ParcelBuilders.h"

#include <cstdint>
#include <random>
#include <vector>

#include "quelmarksql/request/HostRowFormat.h"
#include "quelmarksql/api/Rows.h"
#include "platform/Format.h"
#include "quelmarksql/session/ConParams.h"
#include "quelmarksql/values/MathUtil.h"
#include "quelmarksql/wire/ParcelFlavors.h"
#include "quelmarksql/session/QuelmarkConnection.h"
#include "quelmarksql/request/QuelmarkStatement.h"
#include "quelmarksql/request/DbiValues.h"
#include "quelmarksql/request/QuelmarkRows.h"
#include "quelmarksql/values/QuelmarkValue.h"
#include "quelmarksql/codec/RecordDecoder.h"

using namespace quelmarksql;
namespace api = quelmarksql::api;

namespace {

std::vector<std::uint8_t> beBytes(std::int64_t n, std::size_t w) {
  std::vector<std::uint8_t> b(w);
  for (std::size_t i = 0; i < w; ++i) b[w - 1 - i] = static_cast<std::uint8_t>(static_cast<std::uint64_t>(n) >> (8 * i));
  return b;
}

TEST(FetchFastPath, DecimalTextMatchesTheBigIntegerForm) {
  std::mt19937_64 rng(7);
  std::vector<std::int64_t> values{0, 1, -1, 9, 10, -10, 99, 100, 12345, -12345, 999999999999999999LL,
                                   9999999999999999LL, -9999999999999999LL, 10000000000000000LL,
                                   INT64_MAX, INT64_MIN, INT64_MIN + 1};
  for (int i = 0; i < 300; ++i) values.push_back(static_cast<std::int64_t>(rng()) >> (rng() % 63));
  for (std::size_t w : {1u, 2u, 4u, 8u}) {
    for (std::int64_t n : values) {
      // the value as it fits the width (sign-extended back from its low bytes)
      const auto aby = beBytes(n, w);
      for (std::uint8_t scale : {0, 1, 2, 4, 9, 15, 16, 17, 18, 19, 25}) {
        const QuelmarkValue v = newQuelmarkValue(484, aby, scale);
        EXPECT_EQ(v.String(), formatBigIntWithScale(convertByteSliceToSignedBigInt(aby), scale))
            << "width " << w << " value " << n << " scale " << int(scale);
      }
    }
  }
}

TEST(FetchFastPath, DateTextMatchesTheFormatter) {
  for (std::int64_t stored : {-19000000LL, -19000001LL, -18999999LL, 0LL, 1000101LL, 1201231LL, 80991231LL,
                              80999999LL, 81000000LL, 2147483647LL, -2147483647LL - 1}) {
    const auto aby = beBytes(stored, 4);
    const std::int64_t n = static_cast<std::int32_t>(stored) + 19000000LL;
    EXPECT_EQ(newQuelmarkValue(752, aby).String(),
              qm::Sprintf("%04d-%02d-%02d", n / 10000, (n % 10000) / 100, n % 100))
        << stored;
  }
}

TEST(FetchFastPath, TextLikeValuesAreWrittenFromTheirBytes) {
  struct Case {
    std::uint16_t uType;
    const char* text;
    char tag;
  };
  const Case cases[] = {{448, "abc", 'S'},          {452, "pad  ", 'S'},     {456, "", 'S'},
                        {760, "12:34:56", 'V'},     {764, "2020-01-02 03:04:05.000006", 'X'},
                        {768, "12:34:56+01:00", 'W'}, {772, "2020-01-02 03:04:05+00:00", 'Y'}};
  for (bool bLittle : {false, true}) {
    for (const Case& c : cases) {
      const std::string s = c.text;
      std::vector<HostValue> row{HostValue(newQuelmarkValue(c.uType, std::vector<std::uint8_t>(s.begin(), s.end()))),
                                 HostValue(QuelmarkValue{})};
      std::vector<std::uint8_t> got;
      serializeRow(0, got, row, bLittle);
      std::vector<std::uint8_t> want{static_cast<std::uint8_t>(c.tag)};
      for (int i = 0; i < 8; ++i) {
        const int shift = bLittle ? 8 * i : 8 * (7 - i);
        want.push_back(static_cast<std::uint8_t>(static_cast<std::uint64_t>(s.size()) >> shift));
      }
      want.insert(want.end(), s.begin(), s.end());
      want.push_back('N');  // the null typed value
      want.push_back('Z');
      EXPECT_EQ(got, want) << c.uType << " little " << bLittle;
    }
  }
}

}  // namespace

// ---- The fused fetch: records straight into rows ----

namespace {

// The row the general road writes for a record: decodeRecord, the values
// Next hands (typed values as driver objects, or native kinds), the binding
// layer's host values and serializeRow.
qm::Error generalRow(const HwRecordSettings& s, ByteView record, std::span<const ColumnMetadata> cols,
                     std::vector<std::uint8_t>& out) {
  RecordDecodeSettings d;
  d.bConsolePartition = s.bConsolePartition;
  std::vector<QuelmarkValue> values;
  if (qm::Error err = decodeRecord(d, record, cols, values)) return err;
  std::vector<HostValue> host;
  for (const QuelmarkValue& v : values) host.push_back(hostValueFromColumn(dbiValueFromQuelmark(v, s.bTypedValues)));
  serializeRow(0, out, host, s.bLittleEndian);
  return {};
}

// An error's text without the call stack lines it carries (" at f file:line"):
// the two roads fail in different places of the same code.
std::string withoutStack(const qm::Error& err) {
  std::string out;
  std::size_t pos = 0;
  const std::string s = err.Text();
  while (pos <= s.size()) {
    std::size_t end = s.find('\n', pos);
    if (end == std::string::npos) end = s.size();
    const std::string_view line(s.data() + pos, end - pos);
    if (line.rfind(" at ", 0) != 0) {
      out.append(line);
      out += '\n';
    }
    pos = end + 1;
  }
  return out;
}

struct TypeCase {
  std::uint16_t uType;
  std::uint64_t uByteCount;  // fixed fields; the upper bound of random lengths otherwise
  std::uint8_t uScale;
};

// Every cooked type the cursor decodes, with unusual widths where a type's
// own code cares about the width, and two it refuses.
const TypeCase kTypes[] = {
    {T_BLOB_AS_INLINE, 40, 0}, {T_CLOB_AS_INLINE, 40, 0}, {T_XML, 40, 0}, {T_JSON, 40, 0},
    {T_BLOB_AS_LOCATOR, 40, 0}, {T_CLOB_AS_LOCATOR, 40, 0}, {T_VARBYTE, 40, 0}, {T_LONG_VARBYTE, 40, 0},
    {T_XML_AS_LOCATOR, 40, 0}, {T_JSON_AS_LOCATOR, 40, 0}, {T_VARCHAR, 40, 0}, {T_LONG_VARCHAR, 40, 0},
    {T_PERIOD_TIMESTAMP, 20, 0}, {T_PERIOD_TIMESTAMP, 20, 6}, {T_PERIOD_TIMESTAMP_WITH_TIME_ZONE, 24, 3},
    {T_NUMBER, 12, 0}, {T_CHAR, 5, 0}, {T_CHAR, 0, 0}, {T_DATE_ANSI, 10, 0}, {T_FLOAT, 8, 0}, {T_FLOAT, 4, 0},
    {T_DECIMAL, 1, 0}, {T_DECIMAL, 2, 2}, {T_DECIMAL, 4, 9}, {T_DECIMAL, 8, 0}, {T_DECIMAL, 8, 18},
    {T_DECIMAL, 8, 30}, {T_DECIMAL, 8, 255}, {T_DECIMAL, 16, 10}, {T_DECIMAL, 0, 0}, {T_INTEGER, 4, 0},
    {T_INTEGER, 8, 0}, {T_INTEGER, 9, 0}, {T_SMALLINT, 2, 0}, {T_SMALLINT, 4, 0}, {T_BIGINT, 8, 0},
    {T_BIGINT, 3, 0}, {T_BYTEINT, 1, 0}, {T_BYTEINT, 0, 0}, {T_BYTE, 6, 0}, {T_DATE_INTEGER, 4, 0},
    {T_DATE_INTEGER, 2, 0}, {T_PERIOD_DATE, 8, 0}, {T_PERIOD_TIME, 12, 0}, {T_PERIOD_TIME, 12, 6},
    {T_PERIOD_TIME_WITH_TIME_ZONE, 16, 2}, {T_TIME, 8, 0}, {T_TIMESTAMP, 26, 6}, {T_TIME_WITH_TIME_ZONE, 14, 0},
    {T_TIMESTAMP_WITH_TIME_ZONE, 25, 0}, {T_INTERVAL_YEAR, 4, 0}, {T_INTERVAL_YEAR_TO_MONTH, 7, 0},
    {T_INTERVAL_MONTH, 4, 0}, {T_INTERVAL_DAY, 4, 0}, {T_INTERVAL_DAY_TO_HOUR, 7, 0},
    {T_INTERVAL_DAY_TO_MINUTE, 10, 0}, {T_INTERVAL_DAY_TO_SECOND, 20, 6}, {T_INTERVAL_HOUR, 4, 0},
    {T_INTERVAL_HOUR_TO_MINUTE, 7, 0}, {T_INTERVAL_HOUR_TO_SECOND, 17, 6}, {T_INTERVAL_MINUTE, 4, 0},
    {T_INTERVAL_MINUTE_TO_SECOND, 14, 6}, {T_INTERVAL_SECOND, 12, 6}};

ColumnMetadata column(const TypeCase& t) {
  ColumnMetadata md;
  md.M_uCookedDataType = t.uType;
  md.M_uByteCount = t.uByteCount;
  md.M_uScale = t.uScale;
  return md;
}

// Edge values of a field of this width: zero, all ones, the sign bit alone,
// the largest positive, digits, then random bytes.
std::vector<std::uint8_t> fieldValue(std::size_t n, int k, std::mt19937_64& rng) {
  std::vector<std::uint8_t> v(n);
  for (std::size_t i = 0; i < n; ++i) {
    switch (k) {
      case 0: v[i] = 0; break;
      case 1: v[i] = 0xFF; break;
      case 2: v[i] = i == 0 ? 0x80 : 0; break;
      case 3: v[i] = i == 0 ? 0x7F : 0xFF; break;
      case 4: v[i] = static_cast<std::uint8_t>('0' + i % 10); break;
      default: v[i] = static_cast<std::uint8_t>(rng()); break;
    }
  }
  // Stored dates around the range the short form covers.
  if (n == 4 && k >= 5 && k < 9) {
    const std::int32_t aDates[] = {-19000000, -19000001, 80999999, 81000000};
    const auto u = static_cast<std::uint32_t>(aDates[k - 5]);
    for (int i = 0; i < 4; ++i) v[i] = static_cast<std::uint8_t>(u >> (24 - 8 * i));
  }
  return v;
}

// Appends one field (its length prefix, its bytes) as the record lays it out.
void appendField(std::vector<std::uint8_t>& rec, const TypeCase& t, bool bPresent, int k, std::mt19937_64& rng) {
  const FieldForm form = recordFieldForm(t.uType);
  std::size_t n = t.uByteCount;
  if (form != FieldForm::Fixed) n = k < 5 ? (k * 7) % (t.uByteCount + 1) : rng() % (t.uByteCount + 1);
  if (form == FieldForm::Length1 && n == 1) n = 2;
  const std::vector<std::uint8_t> v = fieldValue(n, k, rng);
  switch (form) {
    case FieldForm::Length8:
      for (int i = 7; i >= 0; --i) rec.push_back(static_cast<std::uint8_t>(bPresent ? n >> (8 * i) : 0));
      if (bPresent) rec.insert(rec.end(), v.begin(), v.end());
      return;
    case FieldForm::Length2:
      rec.push_back(static_cast<std::uint8_t>(n >> 8));
      rec.push_back(static_cast<std::uint8_t>(n));
      break;
    case FieldForm::Length1:
      rec.push_back(static_cast<std::uint8_t>(n));
      break;
    default:
      break;
  }
  rec.insert(rec.end(), v.begin(), v.end());
}

std::vector<HwRecordSettings> allSettings() {
  std::vector<HwRecordSettings> out;
  for (bool bConsole : {false, true})
    for (bool bTyped : {true, false})
      for (bool bLittle : {false, true}) {
        HwRecordSettings s;
        s.bConsolePartition = bConsole;
        s.bTypedValues = bTyped;
        s.bLittleEndian = bLittle;
        out.push_back(s);
      }
  return out;
}

std::string settingsName(const HwRecordSettings& s) {
  return qm::Sprintf("console=%v typed=%v little=%v", s.bConsolePartition, s.bTypedValues, s.bLittleEndian);
}

}  // namespace

// Every type alone and all of them in one record, present and null, at
// edge values and random ones, for every setting: the fused writer's row is
// byte for byte the general road's (appended after what the block holds).
TEST(FusedFetch, EveryTypeWritesTheGeneralRoadsBytes) {
  std::mt19937_64 rng(11);
  std::vector<ColumnMetadata> all;
  for (const TypeCase& t : kTypes) all.push_back(column(t));
  for (const HwRecordSettings& s : allSettings()) {
    SCOPED_TRACE(settingsName(s));
    auto check = [&](std::span<const ColumnMetadata> cols, const std::vector<std::uint8_t>& rec) {
      std::vector<std::uint8_t> want{'x'}, got{'x'}, viaGeneral{'x'};
      ASSERT_TRUE(generalRow(s, rec, cols, want).IsNil());
      ASSERT_TRUE(appendHwRecord(got, rec, cols, s).IsNil());
      ASSERT_TRUE(appendHwRecordGeneral(viaGeneral, rec, cols, s).IsNil());
      EXPECT_EQ(got, want) << "record " << hexLower(rec);
      EXPECT_EQ(viaGeneral, want);
    };
    for (const TypeCase& t : kTypes) {
      SCOPED_TRACE(qm::Sprintf("type %v width %v scale %v", t.uType, t.uByteCount, t.uScale));
      const ColumnMetadata md = column(t);
      for (int k = 0; k < 24; ++k) {
        for (bool bPresent : {true, false}) {
          if (!bPresent && s.bConsolePartition) continue;
          std::vector<std::uint8_t> rec;
          if (!s.bConsolePartition) rec.push_back(bPresent ? 0x00 : 0x80);
          appendField(rec, t, bPresent, k, rng);
          check(std::span<const ColumnMetadata>(&md, 1), rec);
        }
      }
    }
    for (int k = 0; k < 40; ++k) {
      std::vector<std::uint8_t> rec;
      std::vector<std::uint8_t> ind((all.size() + 7) / 8);
      std::vector<bool> present(all.size());
      for (std::size_t i = 0; i < all.size(); ++i) {
        present[i] = s.bConsolePartition || rng() % 3 != 0;
        if (!present[i]) ind[i / 8] |= static_cast<std::uint8_t>(0x80u >> (i % 8));
      }
      if (!s.bConsolePartition) rec = ind;
      for (std::size_t i = 0; i < all.size(); ++i) appendField(rec, kTypes[i], present[i], k, rng);
      rec.push_back(0x5A);  // bytes after the last field are not looked at
      check(all, rec);
    }
  }
}

// One plan kept from record to record, as a reader keeps it over a result,
// while the columns (types, widths, scales) and the settings change under
// it, with and without a version of the columns: every row is still the
// general road's.
TEST(FusedFetch, AKeptPlanFollowsItsColumns) {
  std::mt19937_64 rng(23);
  const std::vector<HwRecordSettings> settings = allSettings();
  // A fresh plan fits no columns, not even none: a record without its null
  // indicators fails as on the general road.
  for (const HwRecordSettings& s : settings) {
    std::vector<std::uint8_t> want, got;
    const qm::Error errWant = generalRow(s, {}, {}, want);
    HwRecordPlan fresh;
    EXPECT_EQ(withoutStack(fresh.append(got, {}, {}, s)), withoutStack(errWant)) << settingsName(s);
    EXPECT_EQ(errWant.IsNil(), s.bConsolePartition);
  }
  HwRecordPlan plan, viewPlan;
  for (int round = 0; round < 400; ++round) {
    HwRecordSettings s = settings[rng() % settings.size()];
    // Half the rounds name their columns' version, as the rows object does;
    // the others leave the plan to compare the columns.
    s.uColumnsVersion = round % 2 == 0 ? 1000 + round : 0;
    // Three columns; DECIMALs often of another scale.
    std::vector<TypeCase> types;
    for (int i = 0; i < 3; ++i) types.push_back(kTypes[rng() % std::size(kTypes)]);
    for (TypeCase& t : types)
      if (t.uType == T_DECIMAL && rng() % 2 == 0) t.uScale = static_cast<std::uint8_t>(rng() % 20);
    std::vector<ColumnMetadata> cols;
    for (const TypeCase& t : types) cols.push_back(column(t));
    for (int k = 0; k < 3; ++k) {
      std::vector<std::uint8_t> rec;
      if (!s.bConsolePartition) rec.push_back(static_cast<std::uint8_t>(rng() % 2 == 0 ? 0x00 : 0x40));
      for (const TypeCase& t : types) appendField(rec, t, true, static_cast<int>(rng() % 24), rng);
      std::vector<std::uint8_t> want, got;
      const qm::Error errWant = generalRow(s, rec, cols, want);
      const qm::Error errGot = plan.append(got, rec, cols, s);
      ASSERT_EQ(withoutStack(errGot), withoutStack(errWant));
      if (errWant) want.clear();
      ASSERT_EQ(got, want) << settingsName(s) << " round " << round << " record " << hexLower(rec);
      // The row left where the plan made it (the hw fetch's road) is the
      // same; a block it appended to keeps what it held.
      std::vector<std::uint8_t> block = {0xAB};
      std::span<const std::uint8_t> row;
      const qm::Error errView = viewPlan.write(block, row, rec, cols, s);
      ASSERT_EQ(withoutStack(errView), withoutStack(errWant));
      ASSERT_EQ(std::vector<std::uint8_t>(row.begin(), row.end()), want) << settingsName(s) << " round " << round;
      ASSERT_EQ(block.at(0), 0xAB);
    }
  }
}

// A record that ends early, at every length, and a column type without a
// field form fail with the general road's error, and the block stays as it was.
TEST(FusedFetch, MalformedRecordsFailAsTheGeneralRoadDoes) {
  std::mt19937_64 rng(5);
  std::vector<ColumnMetadata> all;
  for (const TypeCase& t : kTypes) all.push_back(column(t));
  for (const HwRecordSettings& s : allSettings()) {
    SCOPED_TRACE(settingsName(s));
    std::vector<std::uint8_t> rec;
    if (!s.bConsolePartition) rec.assign((all.size() + 7) / 8, 0x00);
    for (const TypeCase& t : kTypes) appendField(rec, t, true, 6, rng);
    std::size_t nFailures = 0;
    for (std::size_t len = 0; len < rec.size(); ++len) {
      const ByteView cut(rec.data(), len);
      std::vector<std::uint8_t> want{'x'}, got{'x'};
      const qm::Error errWant = generalRow(s, cut, all, want);
      const qm::Error errGot = appendHwRecord(got, cut, all, s);
      ASSERT_EQ(errGot.Text(), errWant.Text()) << "length " << len;
      if (errWant) {
        ++nFailures;
        EXPECT_TRUE(isMalformedResponse(errGot)) << errGot.Text();
        EXPECT_EQ(got, std::vector<std::uint8_t>{'x'});
      } else {
        EXPECT_EQ(got, want);
      }
    }
    EXPECT_GT(nFailures, rec.size() / 2);
    for (std::uint16_t uType : {T_VARGRAPHIC, std::uint16_t{999}}) {
      std::vector<ColumnMetadata> cols{all[0], column({uType, 4, 0})};
      std::vector<std::uint8_t> two(8, 0);  // an empty first column
      if (!s.bConsolePartition) two.insert(two.begin(), 0x40);  // the second column null
      std::vector<std::uint8_t> want, got;
      const qm::Error errWant = generalRow(s, two, cols, want);
      const qm::Error errGot = appendHwRecord(got, two, cols, s);
      EXPECT_NE(errWant.Text().find("322"), std::string::npos) << errWant.Text();
      EXPECT_EQ(withoutStack(errGot), withoutStack(errWant));
      EXPECT_TRUE(got.empty());
    }
  }
}

// ---- The fused fetch through the rows object: Next's outcomes, step by step ----

namespace {

using namespace testparcels;
Bytes success(std::uint16_t uStmt, std::uint32_t uCount, std::uint16_t uActivity) {
  return parcel(PCLSUCCESS, cat({be16(uStmt), be32(uCount), be16(0), be16(0), be16(uActivity), be16(0)}));
}
// Data information with (raw type, 16-bit length) items.
Bytes dataInfo(std::initializer_list<std::pair<std::uint16_t, std::uint16_t>> items) {
  Bytes body = be16(static_cast<std::uint16_t>(items.size()));
  for (auto [raw, len] : items) body = cat({body, be16(raw), be16(len)});
  return parcel(PCLDATAINFO, body);
}

// A rows object over one response built here, filed under a rows handle so
// that the face of it is the production one.
struct RowsOverResponse {
  std::shared_ptr<QuelmarkConnection> con = std::make_shared<QuelmarkConnection>(ConParams{});
  std::shared_ptr<QuelmarkRows> rows = std::make_shared<QuelmarkRows>();
  std::uint64_t uHandle;
  RowsOverResponse(const std::vector<Bytes>& aParcels, bool bTyped, bool bFake, Partition partition,
                   std::uint64_t uRowsHandle)
      : uHandle(uRowsHandle) {
    rows->m_stmt = std::make_shared<quelmarkStatement>(con, "select");
    rows->m_con = con.get();
    rows->m_bQuelmarkValues = bTyped;
    rows->m_bFakeResultSets = bFake;
    rows->m_partition = partition;
    rows->m_sNativeSQL = "select 1";
    Bytes msg = makeMessage(MESSAGE_CLASS_RESPONSE, MESSAGE_KIND_START, 1, 1, 7, SESSION_CHARSET_CODE, aParcels);
    auto views = rows->setCurrentResponse(std::move(msg));
    rows->processEndRequest(views);
    EXPECT_TRUE(rows->processResponseBundle({}, views).IsNil());
    registerRowsHandle(uHandle, rows);
  }
  ~RowsOverResponse() {
    rows->m_bClosed = true;  // no cancel exchange: there is no socket
    unregisterRowsHandle(uHandle, rows.get());
  }
};

// What each step gave: a row block, or an error text ("end" at the end of
// each result). step(block) makes one step and answers as Next does.
template <class Step>
std::vector<std::string> steps(QuelmarkRows& rows, Step step) {
  std::vector<std::string> out;
  for (int nGuard = 0; nGuard < 50; ++nGuard) {
    std::vector<std::uint8_t> block;
    qm::Error err = step(block);
    if (err.Is(qm::ErrEndOfData())) {
      out.push_back("end");
      if (!rows.HasNextResultSet() || rows.NextResultSet()) break;
      continue;
    }
    if (err) {
      out.push_back(withoutStack(err));
      break;
    }
    out.push_back(hexLower(block));
  }
  return out;
}

std::vector<std::string> stepsViaNext(QuelmarkRows& rows, bool bLittle) {
  return steps(rows, [&](std::vector<std::uint8_t>& block) -> qm::Error {
    std::vector<qm::dbi::Value> values(rows.Columns().size());
    if (qm::Error err = rows.Next(values)) return err;
    std::vector<HostValue> host;
    for (const auto& v : values) host.push_back(hostValueFromColumn(v));
    serializeRow(0, block, host, bLittle);
    return {};
  });
}

std::vector<std::string> stepsFused(api::HostRowWriter& writer, QuelmarkRows& rows, bool bLittle) {
  return steps(rows, [&](std::vector<std::uint8_t>& block) {
    qm::Error err;
    EXPECT_TRUE(writer.AppendNextRow(rows, block, 0, bLittle, err));
    return err;
  });
}

}  // namespace

// The face of the driver's rows object walks the same parcels as Next and
// ends the same way: rows of several types, a multipart record, two
// statements, the fake row first, the console partition (no null
// indicators), typed and native values, and the errors of a malformed
// record (324), an undecodable type (322) and an unexpected parcel (323).
TEST(FusedFetch, RowsObjectStepsAsNextDoes) {
  // INTEGER, VARCHAR(10), DECIMAL(18,2), FLOAT, DATE
  const auto info = dataInfo({{497, 4}, {449, 10}, {485, 0x1202}, {481, 8}, {753, 4}});
  auto rec = [](std::int32_t n, std::string_view s, bool bNullDecimal) {
    return cat({Bytes{static_cast<std::uint8_t>(bNullDecimal ? 0x20 : 0)}, be32(static_cast<std::uint32_t>(n)),
                be16(static_cast<std::uint16_t>(s.size())), text(s), Bytes{0, 0, 0, 0, 0, 0, 0x30, 0x39},
                Bytes{0x40, 0x09, 0x21, 0xFB, 0x54, 0x44, 0x2D, 0x18}, be32(1201231)});
  };
  const Bytes whole = rec(3, "multipart", false);
  const Bytes a(whole.begin(), whole.begin() + 7), b(whole.begin() + 7, whole.end());
  const std::vector<Bytes> good{success(1, 3, 1),
                                info,
                                parcel(PCLMULTIPARTRECORD, a),
                                parcel(PCLMULTIPARTRECORD, b),
                                parcel(PCLENDMULTIPARTRECORD),
                                parcel(PCLRECORD, rec(1, "one", false)),
                                parcel(PCLRECORD, rec(-2, "", true)),
                                parcel(PCLENDSTATEMENT),
                                success(2, 1, 1),
                                dataInfo({{449, 8}}),
                                parcel(PCLRECORD, cat({Bytes{0}, be16(3), text("two")})),
                                parcel(PCLENDSTATEMENT),
                                parcel(PCLENDREQUEST)};
  struct Case {
    const char* name;
    std::vector<Bytes> parcels;
    Partition partition = Partition::Sql;
    std::size_t nSteps;  // without fake rows (a fake row and its end come before each statement's rows)
    std::size_t nStatements = 1;
  };
  const Case cases[] = {
      {"rows", good, Partition::Sql, 6, 2},
      {"console", {success(1, 2, 1), dataInfo({{497, 4}, {449, 10}}),
                   parcel(PCLRECORD, cat({be32(5), be16(2), text("ab")})),
                   parcel(PCLRECORD, cat({be32(6), be16(0)})), parcel(PCLENDREQUEST)},
       Partition::Console, 3},
      {"malformed", {success(1, 1, 1), dataInfo({{449, 10}}), parcel(PCLRECORD, cat({Bytes{0}, be16(50)})),
                     parcel(PCLENDSTATEMENT), parcel(PCLENDREQUEST)}, Partition::Sql, 1},
      {"undecodable", {success(1, 1, 1), dataInfo({{465, 10}}), parcel(PCLRECORD, cat({Bytes{0}, be16(0)})),
                       parcel(PCLENDSTATEMENT), parcel(PCLENDREQUEST)}, Partition::Sql, 1},
      {"unexpected parcel", {success(1, 1, 1), dataInfo({{497, 4}}), parcel(PCLRECORD, cat({Bytes{0}, be32(1)})),
                             parcel(PCLDATA), parcel(PCLENDREQUEST)}, Partition::Sql, 2},
      // A record with the long header, and one whose length is below its header's.
      {"long header", {success(1, 2, 1), dataInfo({{449, 10}}),
                       cat({be16(0x8000 | PCLRECORD), be16(0), be32(8 + 5), Bytes{0}, be16(2), text("ab")}),
                       parcel(PCLRECORD, cat({Bytes{0}, be16(1), text("c")})), parcel(PCLENDSTATEMENT),
                       parcel(PCLENDREQUEST)}, Partition::Sql, 3},
      {"record length below its header", {success(1, 1, 1), dataInfo({{449, 10}}), cat({be16(PCLRECORD), be16(2)}),
                                          parcel(PCLENDSTATEMENT), parcel(PCLENDREQUEST)}, Partition::Sql, 1},
  };
  std::uint64_t uHandle = 0x7000000;
  for (const Case& c : cases) {
    for (bool bTyped : {true, false}) {
      for (bool bFake : {false, true}) {
        for (bool bLittle : {false, true}) {
          SCOPED_TRACE(qm::Sprintf("%v typed=%v fake=%v little=%v", c.name, bTyped, bFake, bLittle));
          RowsOverResponse general(c.parcels, bTyped, bFake, c.partition, ++uHandle);
          RowsOverResponse fused(c.parcels, bTyped, bFake, c.partition, ++uHandle);
          std::shared_ptr<api::DriverRows> face = api::RowsFromHandle(0, fused.uHandle);
          ASSERT_TRUE(face && face->HostRows());
          const std::vector<std::string> want = stepsViaNext(*general.rows, bLittle);
          EXPECT_EQ(want.size(), c.nSteps + (bFake ? 2 * c.nStatements : 0)) << ::testing::PrintToString(want);
          EXPECT_EQ(stepsFused(*face->HostRows(), *fused.rows, bLittle), want);
          // Another rows object is not the face's own: left alone.
          std::vector<std::uint8_t> block;
          qm::Error err;
          EXPECT_FALSE(face->HostRows()->AppendNextRow(*general.rows, block, 0, bLittle, err));
        }
      }
    }
  }
}
