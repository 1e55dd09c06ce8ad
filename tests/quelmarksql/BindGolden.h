// A transcript of the bind path's output for host values of every bindable
// kind: each column of one kind bound alone as a batch (nulls first, between
// and last, short and long values, widths that grow down the column), then
// all of them in one batch and as single rows, under each combination of
// statement information and large-object mode, cut into segments by a small
// message budget. Every request message is framed whole; a refused binding
// writes its error text instead. The bind tests pin the transcript's length
// and checksum, so that any change of the composed bytes shows.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "quelmarksql/codec/BindParcels.h"
#include "quelmarksql/values/BindValidation.h"
#include "quelmarksql/codec/RequestMessage.h"
#include "quelmarksql/values/ValueParsers.h"

namespace quelmarksql::bindgolden {

using Bytes = std::vector<std::uint8_t>;

// The characters go in as the value's raw bytes with no parsing, so a caller must already write
// the text in its final form, such as the leading blank in " 12" for an interval. The columns
// below leave uScale at 0 even where the text has fractional digits.
inline QuelmarkValue typedText(std::uint16_t t, const std::string& s, std::uint8_t uScale = 0) {
  return newQuelmarkValue(t, Bytes(s.begin(), s.end()), uScale);
}

// Each column must hold exactly four values, because bindGoldenTranscript spreads it over four
// rows by index and a shorter one would be read past its end. Adding, removing or reordering a
// column or value changes the transcript, and so its pinned length and checksum.
inline std::vector<std::vector<HostValue>> goldenColumns() {
  const std::string longText(40, 'L');
  const std::string hugeText(33000, 'H');
  Bytes longBytes(100);
  // The product is cut to eight bits, so index 19 gives 247 and index 20 gives 260 - 256 = 4. As
  // 13 is odd, the 100 bytes all differ, and a shifted or misplaced byte shows up.
  for (std::size_t i = 0; i < longBytes.size(); ++i) longBytes[i] = static_cast<std::uint8_t>(i * 13);
  std::vector<std::vector<HostValue>> c;
  c.push_back({HostNull{}, std::int8_t{-1}, HostNull{}, std::int8_t{127}});
  c.push_back({std::int16_t{-2}, HostNull{}, std::int16_t{300}, HostNull{}});
  c.push_back({std::int32_t{7}, std::int32_t{-70000}, HostNull{}, std::int32_t{0}});
  c.push_back({std::int64_t{-5}, std::int64_t{1} << 60, std::int64_t{0}, HostNull{}});
  // -0.0 differs from 0.0 only in its sign bit, and 1e300 is beyond the range of a 32-bit float,
  // so a detour through a narrower or integer type would change the bytes.
  c.push_back({1.5, -0.0, HostNull{}, 1e300});
  c.push_back({HostNull{}, std::string("a"), std::string(), longText});
  // The lengths run 31, 32, 80, so the widest value comes after the column's type has been met.
  c.push_back({std::string(31, 'x'), std::string(32, 'y'), longText + longText, HostNull{}});
  c.push_back({Bytes{1, 2, 3}, HostNull{}, longBytes, Bytes{}});
  c.push_back({HostRawBytes{makeByteSeq(longBytes)}, HostRawBytes{makeByteSeq({9})}, HostNull{},
               HostRawBytes{makeByteSeq({})}});
  c.push_back({HostNullString{"ns", true}, HostNullString{"", false}, HostNullString{longText, true}, HostNull{}});
  c.push_back({HostNullInt64{0, false}, HostNullInt64{-9, true}, HostNull{}, HostNullInt64{42, true}});
  c.push_back({HostNullFloat64{2.25, true}, HostNullFloat64{0, false}, HostNullFloat64{-3.5, true}, HostNull{}});
  // Both sides of the decimal point grow down the column: one, three, then four fractional digits,
  // with up to twelve digits before the point.
  c.push_back({ParseQuelmarkValueDecimal("1.5"), ParseQuelmarkValueDecimal("-12.345"), HostNull{},
               ParseQuelmarkValueDecimal("123456789012.1234")});
  // The second value has 29 digits, more than a 64-bit integer can hold, and the one after it has
  // no fraction at all.
  c.push_back({ParseQuelmarkValueDecimal("-0.01"), ParseQuelmarkValueDecimal("12345678901234567890123456.789"),
               ParseQuelmarkValueDecimal("7"), HostNull{}});
  c.push_back({ParseQuelmarkValueNumber("3.25"), HostNull{}, ParseQuelmarkValueNumber("-100000000000000000000.5"),
               ParseQuelmarkValueNumber("0")});
  c.push_back({ParseQuelmarkValueDateInteger("2024-02-29"), HostNull{}, ParseQuelmarkValueDateInteger("1900-01-01"),
               ParseQuelmarkValueDateInteger("9999-12-31")});
  c.push_back({typedText(T_DATE_ANSI, "2024-01-02"), HostNull{}, typedText(T_DATE_ANSI, "1999-12-31"), HostNull{}});
  c.push_back({typedText(T_TIME, "12:34:56"), typedText(T_TIME, "01:02:03.5"), HostNull{},
               typedText(T_TIME, "23:59:59.123456")});
  c.push_back({typedText(T_TIMESTAMP, "2024-01-02 03:04:05"), HostNull{},
               typedText(T_TIMESTAMP, "2024-01-02 03:04:05.123456"), typedText(T_TIMESTAMP, "2000-01-01 00:00:00.1")});
  c.push_back({typedText(T_TIME_WITH_TIME_ZONE, "12:34:56+01:00"), HostNull{},
               typedText(T_TIME_WITH_TIME_ZONE, "12:34:56.12-08:00"), HostNull{}});
  c.push_back({typedText(T_TIMESTAMP_WITH_TIME_ZONE, "2024-01-02 03:04:05.123456+05:30"), HostNull{},
               typedText(T_TIMESTAMP_WITH_TIME_ZONE, "2024-01-02 03:04:05+00:00"), HostNull{}});
  c.push_back({typedText(T_INTERVAL_YEAR, " 12"), typedText(T_INTERVAL_YEAR, "-1234"), HostNull{}, HostNull{}});
  c.push_back({typedText(T_INTERVAL_DAY_TO_SECOND, " 1 02:03:04"), HostNull{},
               typedText(T_INTERVAL_DAY_TO_SECOND, "-123 02:03:04.123456"), HostNull{}});
  c.push_back({typedText(T_INTERVAL_SECOND, " 5.5"), typedText(T_INTERVAL_SECOND, "-1234.123456"), HostNull{},
               HostNull{}});
  c.push_back({ParseQuelmarkValuePeriodDate("2024-01-01,2024-12-31"), HostNull{},
               ParseQuelmarkValuePeriodDate("1900-01-01,9999-12-31"), HostNull{}});
  c.push_back({ParseQuelmarkValuePeriodTime("01:02:03.5,04:05:06.123456"), HostNull{},
               ParseQuelmarkValuePeriodTime("00:00:00,23:59:59"), HostNull{}});
  c.push_back({ParseQuelmarkValuePeriodTimeWithTimeZone("01:02:03.5+01:00,04:05:06.123456-02:30"), HostNull{},
               HostNull{}, HostNull{}});
  c.push_back({ParseQuelmarkValuePeriodTimestamp("2024-01-01 01:02:03.5,2024-12-31 04:05:06.123456"), HostNull{},
               HostNull{}, ParseQuelmarkValuePeriodTimestamp("2024-01-01 01:02:03,2024-12-31 04:05:06")});
  c.push_back({ParseQuelmarkValuePeriodTimestampWithTimeZone(
                   "2024-01-01 01:02:03.5+01:00,2024-12-31 04:05:06.123456-02:30"),
               HostNull{}, HostNull{}, HostNull{}});
  c.push_back({typedText(T_CHAR, "ab"), typedText(T_CHAR, "abcdef"), HostNull{}, typedText(T_CHAR, longText)});
  c.push_back({newQuelmarkValue(T_BYTE, Bytes{1}), newQuelmarkValue(T_BYTE, Bytes{1, 2, 3, 4, 5}), HostNull{},
               newQuelmarkValue(T_BYTE, longBytes)});
  c.push_back({newQuelmarkValue(T_VARBYTE, Bytes{7, 7}), HostNull{}, newQuelmarkValue(T_VARBYTE, longBytes),
               newQuelmarkValue(T_VARBYTE, Bytes{})});
  c.push_back({typedText(T_JSON, "{\"a\":1}"), HostNull{}, typedText(T_JSON, "[" + longText + "]"), HostNull{}});
  c.push_back({typedText(T_XML, "<a/>"), HostNull{}, HostNull{}, typedText(T_XML, "<b>" + longText + "</b>")});
  // Nulls that carry a type are mixed here with a plain HostNull, which carries none, around one
  // real value.
  c.push_back({newQuelmarkBoundNull(T_INTEGER, 0, 0, 0, 0), newQuelmarkValue(T_INTEGER, Bytes{0, 0, 0, 9}),
               newQuelmarkBoundNull(T_INTEGER, 0, 0, 0, 0), HostNull{}});
  c.push_back({std::string("short"), hugeText, std::string("after"), HostNull{}});  // deferred from row 2 on
  // No value in this column offers a type, so the binding has to cope with nulls alone.
  c.push_back({HostNull{}, HostNull{}, HostNull{}, HostNull{}});
  c.push_back({std::int32_t{1}, std::string("kind changes"), HostNull{}, HostNull{}});  // refused: 502
  c.push_back({HostValue::Other("bool"), HostNull{}, HostNull{}, HostNull{}});        // refused: 346
  return c;
}

inline void appendText(Bytes& out, const std::string& s) {
  out.insert(out.end(), s.begin(), s.end());
  out.push_back('\n');
}

// The request messages of one bound batch (or one row when bBatch is off);
// false when the binding was refused.
inline bool appendRequests(Bytes& out, std::vector<NamedValue> args, bool bBatch, bool bSIP, bool bLOB) {
  RequestComposeSettings rs;
  rs.m_sNativeSQL = "INSERT INTO t VALUES (?)";
  rs.m_bSendSIP = bSIP;
  rs.m_bUseLOB = bLOB;
  rs.m_bProcessingBatchRequest = bBatch;
  ServerFeatures f;
  f.M_uStatementIndependenceSupport = 1;
  // The counter is local, so tokens restart at 1 with each call and the output does not depend on
  // earlier calls. The lambda holds it by reference, so it must outlive ctx.
  std::int32_t nToken = 0;
  BindContext ctx;
  // The same flag goes to validation here and to the composer through rs; the two must agree.
  ctx.m_bSendSIP = bSIP;
  ctx.registerDeferredLob = [&nToken](ByteSeq) { return ++nToken; };
  std::vector<bindMetadata> abmd;
  // Validation has to come first, since it fills the abmd that the composer is given below.
  const qm::Error err = bBatch ? validateBatchValues(ctx, args, abmd) : validateBindValues(ctx, args, abmd);
  if (err) {  // the message line (what follows names source lines)
    // If the text has no newline, find returns npos and substr keeps all of it.
    appendText(out, err.Text().substr(0, err.Text().find('\n')));
    return false;
  }
  std::uint64_t uRow = 0;
  const NamedBatchRows* rows = batchRowsOf(args);
  // The path is chosen by whether args hold a batch, not by bBatch; a single row ends up here and
  // makes one message.
  if (!rows) {
    const auto parcels = composeRequestParcels({&rs, &f, Partition::Sql, false, args, abmd}, uRow);
    const Bytes msg = frameRequestMessage(1, 1, 2, 3, parcels, 0);
    out.insert(out.end(), msg.begin(), msg.end());
    return true;
  }
  // Neighbouring entries bound one segment, so cuts of 0, 2, 4 would give two messages. With fewer
  // than two entries the loop writes nothing and the result is still true.
  const std::vector<std::uint64_t> cuts = calculateBatchSegmentSizes(*rows, 400);
  for (std::size_t s = 1; s < cuts.size(); ++s) {
    auto seg = std::make_shared<NamedBatchRows>(rows->copyRows(cuts[s - 1], cuts[s]));
    std::vector<NamedValue> aSeg{NamedValue{"", 1, HostValue(HostNamedBatch{seg})}};
    // Every segment uses the metadata validated over the whole batch, and the same uRow variable
    // is passed on from one segment to the next.
    const auto parcels = composeRequestParcels({&rs, &f, Partition::Sql, false, aSeg, abmd}, uRow);
    const Bytes msg = frameRequestMessage(1, 1, 2, static_cast<std::uint32_t>(s), parcels, 0);
    out.insert(out.end(), msg.begin(), msg.end());
  }
  return true;
}

inline Bytes bindGoldenTranscript() {
  const auto columns = goldenColumns();
  Bytes out;
  // The low bit of mode switches statement information and the next bit large objects: 0 is
  // neither, 1 the first, 2 the second, 3 both.
  for (int mode = 0; mode < 4; ++mode) {
    const bool bSIP = (mode & 1) != 0;
    const bool bLOB = (mode & 2) != 0;
    // Each kind alone.
    std::vector<std::size_t> bound;
    for (std::size_t j = 0; j < columns.size(); ++j) {
      HostBatchRows rows;
      for (const HostValue& v : columns[j]) rows.push_back({v});
      std::vector<NamedValue> args{NamedValue{"", 1, HostValue::Batch(std::move(rows))}};
      // A refused column leaves its error text in the transcript but stays out of bound, so that
      // it cannot make the combined batch below fail too.
      if (appendRequests(out, std::move(args), true, bSIP, bLOB)) bound.push_back(j);
    }
    // Every kind that bound, side by side.
    HostBatchRows all(4);
    // This turns columns into rows. A value's place in the row follows its order in bound, not j,
    // so columns after a refused one move up.
    for (std::size_t j : bound)
      for (std::size_t r = 0; r < 4; ++r) all[r].push_back(columns[j][r]);
    // all is not moved from here, because the single-row loop below still reads it.
    std::vector<NamedValue> batchArgs{NamedValue{"", 1, HostValue::Batch(all)}};
    appendRequests(out, std::move(batchArgs), true, bSIP, bLOB);
    // Each row of them as a single request.
    for (const auto& row : all) {
      std::vector<NamedValue> args;
      for (std::size_t j = 0; j < row.size(); ++j)
        args.push_back(NamedValue{"", static_cast<std::int64_t>(j + 1), row[j]});
      appendRequests(out, std::move(args), false, bSIP, bLOB);
    }
  }
  return out;
}

// FNV-1a over the transcript.
inline std::uint64_t checksum(const Bytes& b) {
  // This start value is also the result for an empty transcript.
  std::uint64_t h = 14695981039346656037ull;
  for (std::uint8_t x : b) {
    // The xor comes before the multiply, which is what sets FNV-1a apart from FNV-1; swapping them
    // would change the pinned checksum. The unsigned product simply wraps at 64 bits.
    h ^= x;
    h *= 1099511628211ull;
  }
  return h;
}

}  // namespace quelmarksql::bindgolden
