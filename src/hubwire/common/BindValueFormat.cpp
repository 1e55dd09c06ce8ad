/*
 * Turns a host's block of tagged bind values into rows of host values. parseBinaryBindValues walks
 * the block with one Reader, whose position moves forward as tags and payloads are taken and whose
 * error text, once set, ends both loops. Numbers go through Reader::uint, which applies the byte
 * order; byte and text payloads go through Reader::chunk, which reads their length the same way. A
 * malformed block gives false with an error text, a stop seen through pStop gives false without
 * one, so callers must tell the two apart by the text.
 */
#include "hubwire/common/BindValueFormat.h"

#include <charconv>
#include <chrono>
#include <cstring>
#include <span>

#include "platform/Format.h"
#include "platform/ReleaseLater.h"
#include "platform/Utf8.h"
#include "quelmarksql/api/Log.h"
#include "quelmarksql/api/Values.h"

namespace hubwire {

using quelmarksql::api::HostValue;

namespace {

constexpr std::uint64_t kMaxBlock = 0x7FFFFFFFull;

// A cursor over the copied block; every read checks the remaining bytes.
struct Reader {
  std::span<const std::uint8_t> aby;
  // Never passes aby.size(): it moves only after a check, so the subtraction aby.size() - pos
  // cannot wrap.
  std::size_t pos = 0;
  // Also decides how tag L is read: eight raw bytes when false, decimal text with a length when
  // true.
  bool bLittle = false;
  // Empty means no failure so far; the loops below test it instead of each read's return value.
  std::string sErr;

  // The first error is kept, as later ones may only follow from it. Returning false lets a read
  // fail and return in one statement.
  bool fail(std::string s) {
    if (sErr.empty()) sErr = std::move(s);
    return false;
  }
  bool need(std::size_t n, const char* what) {
    // Compares with what is left rather than testing pos + n, which could overflow for a huge n.
    if (aby.size() - pos < n)
      return fail(qm::Sprintf("Bind values end at byte offset %v inside %v (needs %v bytes, %v left)", pos, what, n,
                              aby.size() - pos));
    return true;
  }
  // Builds the value by shifts, so the result does not depend on the machine's own byte order.
  // With n = 2, the bytes 01 02 give 0x0102 (258) big-endian and 0x0201 (513) little-endian.
  bool uint(std::size_t n, std::uint64_t& u, const char* what) {
    if (!need(n, what)) return false;
    u = 0;
    for (std::size_t i = 0; i < n; ++i) {
      const std::uint64_t b = aby[pos + i];
      u |= bLittle ? (b << (8 * i)) : (b << (8 * (n - 1 - i)));
    }
    pos += n;
    return true;
  }
  // A length (8-byte signed) and the bytes it counts.
  bool chunk(std::span<const std::uint8_t>& out, const char* what) {
    // Kept before the length is read, so that the error names the offset of the length itself.
    const std::size_t at = pos;
    std::uint64_t u = 0;
    if (!uint(8, u, what)) return false;
    const auto n = static_cast<std::int64_t>(u);
    // pos is already past the length here. In a block of 20 bytes with the length at offset 2, pos
    // is 10, so a length of 10 passes and 11 is refused.
    if (n < 0 || static_cast<std::uint64_t>(n) > aby.size() - pos)
      return fail(qm::Sprintf("Bind value length %v at byte offset %v is negative or reaches past the end of %v bytes",
                              n, at, aby.size()));
    out = aby.subspan(pos, static_cast<std::size_t>(n));
    pos += static_cast<std::size_t>(n);
    return true;
  }
  bool text(std::string& s, const char* what) {
    std::span<const std::uint8_t> b;
    if (!chunk(b, what)) return false;
    s.assign(reinterpret_cast<const char*>(b.data()), b.size());
    return true;
  }
};

bool deserializeLongFromStr(Reader& r, std::int64_t& n) {
  std::string s;
  if (!r.text(s, "a 64-bit integer")) return false;
  const char* b = s.data();
  const char* e = s.data() + s.size();
  // std::from_chars takes a minus sign but no plus sign, so a leading plus is skipped by hand.
  if (b != e && *b == '+') ++b;
  const auto res = std::from_chars(b, e, n);
  // The whole text must be used up: "12x" stops early and is refused, as are an empty text, a lone
  // "+" and a number out of range. The last test refuses "+-5", which would otherwise read as -5
  // once the plus is skipped.
  if (b == e || res.ec != std::errc() || res.ptr != e || (s[0] == '+' && b < e && *b == '-'))
    return r.fail(qm::Sprintf("Bind value %q is not a 64-bit decimal integer", s));
  return true;
}

bool deserializeLong(Reader& r, std::int64_t& n) {
  if (r.bLittle) return deserializeLongFromStr(r, n);
  std::uint64_t u = 0;
  if (!r.uint(8, u, "a 64-bit integer")) return false;
  n = static_cast<std::int64_t>(u);
  return true;
}

}  // namespace

void releaseEndedRows(BindRows& rows) {
  constexpr std::size_t kReleasedHere = 16384;
  if (rows.size() <= kReleasedHere) {
    // Swapping with a temporary gives back the capacity as well, which clear() would keep.
    BindRows().swap(rows);
    return;
  }
  qm::ReleaseLater(std::move(rows));
  rows = BindRows();
}

bool parseBinaryBindValues(std::uint64_t uLog, std::uint64_t uBindValuesByteCount, const void* pcBindValues,
                           std::string& sError, bool bLittleEndian, BindRows& rows, const qm::Context* pStop) {
  rows.clear();
  if (uBindValuesByteCount >= kMaxBlock + 1) {
    sError = qm::Sprintf("Bind value byte count %v exceeds the limit of %v bytes", uBindValuesByteCount, kMaxBlock);
    return false;
  }
  // A null address with a count of 0 passes here but still fails at the first read below, since
  // even "no parameters" takes the one byte 'Z'.
  if (uBindValuesByteCount > 0 && pcBindValues == nullptr) {
    sError = qm::Sprintf("Bind value block of %v bytes has a null address", uBindValuesByteCount);
    return false;
  }
  // Read in place: every read is checked against the count given here and
  // every value is copied out, so the block is not needed afterwards.
  const std::span<const std::uint8_t> aby(static_cast<const std::uint8_t*>(pcBindValues),
                                          static_cast<std::size_t>(uBindValuesByteCount));
  const bool bDebug = (uLog & 2) != 0;
  if (bDebug) {
    // Made and written a piece at a time, the dump stops at the call's end.
    quelmarksql::api::LogMsgWithDump(quelmarksql::api::LOG_TAG_BINDING, "DEBUG",
                                     qm::Sprintf("parseBinaryBindValues uBindValuesByteCount=%v", aby.size()), aby,
                                     pStop);
    // sError stays untouched, which tells the caller that this was a stop and not a bad block.
    if (pStop != nullptr && pStop->Done()) return false;
  }
  const auto tStart = std::chrono::steady_clock::now();

  Reader r{aby, 0, bLittleEndian, {}};
  for (;;) {
    if (!r.need(1, "the start of a row")) break;
    // A 'Z' where a row would start ends the block, so a row without values cannot be expressed.
    // "Z" gives no rows; "NZZ" gives one row holding one null.
    if (aby[r.pos] == 'Z') {
      ++r.pos;
      break;
    }
    std::vector<HostValue> row;
    if (!rows.empty()) row.reserve(rows.back().size());  // rows are mostly of one width
    bool bRowDone = false;
    while (!bRowDone && r.sErr.empty()) {
      if (!r.need(1, "a row")) break;
      // The tag's own offset, for the messages; r.pos moves on with the payload.
      const std::size_t at = r.pos;
      const std::uint8_t tag = aby[r.pos++];
      HostValue v;
      std::string s;
      switch (tag) {
        case 'B': {
          std::span<const std::uint8_t> b;
          if (r.chunk(b, "a byte value")) v = HostValue(std::vector<std::uint8_t>(b.begin(), b.end()));
          break;
        }
        case 'S':
          if (r.text(s, "a text value")) {
            // A text is sent as UTF-8: other bytes (a cut sequence, another
            // encoding) would reach the database as other characters.
            if (const std::size_t i = qm::FirstInvalidUtf8(s); i != s.size())
              r.fail(qm::Sprintf("Bind row %v column %v text at byte offset %v is not UTF-8: byte 0x%02x at %v",
                                 rows.size() + 1, row.size() + 1, at, static_cast<std::uint8_t>(s[i]), i));
            else
              v = HostValue(std::move(s));
          }
          break;
        case 'D': {
          std::uint64_t u = 0;
          if (r.uint(8, u, "a floating-point value")) {
            double d;
            // Copies the bit pattern; uint has already put the bytes in order, so no swap is
            // needed here.
            std::memcpy(&d, &u, 8);
            v = HostValue(d);
          }
          break;
        }
        case 'I': {
          std::uint64_t u = 0;
          // The four bytes are taken as unsigned and then as signed: big-endian FF FF FF FE is
          // 4294967294 and becomes -2.
          if (r.uint(4, u, "a 32-bit integer")) v = HostValue(static_cast<std::int32_t>(static_cast<std::uint32_t>(u)));
          break;
        }
        case 'L': {
          std::int64_t n = 0;
          if (deserializeLong(r, n)) v = HostValue(n);
          break;
        }
        case 'M':
          if (r.text(s, "a decimal number")) v = HostValue(quelmarksql::api::ParseQuelmarkValueNumber(s));
          break;
        case 'U':
        case 'V':
        case 'W':
        case 'X':
        case 'Y': {
          // A text that names no such day or time carries its failure, as
          // a decimal text of tag M does: the request refuses the value
          // before anything runs.
          static constexpr std::uint16_t kTypes[] = {748, 760, 768, 764, 772};
          if (r.text(s, "a date or time value"))
            v = HostValue(quelmarksql::api::ParseQuelmarkValueTimeText(kTypes[tag - 'U'], s));
          break;
        }
        // Has no payload; v stays as constructed, which is the null value.
        case 'N':
          break;
        case 'Z':
          bRowDone = true;
          // Goes on to the loop's condition, past the push_back below, so the end mark adds no
          // value to the row.
          continue;
        default: {
          const std::string sMsg = qm::Sprintf("Bind row %v column %v unrecognized bind type %v at byte offset %v",
                                               rows.size() + 1, row.size() + 1, static_cast<int>(tag), at);
          if (bDebug) quelmarksql::api::LogMsg(quelmarksql::api::LOG_TAG_BINDING, "DEBUG", "parseBinaryBindValues " + sMsg);
          r.fail(sMsg);
          break;
        }
      }
      // After a failed read v is still null; leaving here keeps it from being taken for a real
      // null.
      if (!r.sErr.empty()) break;
      if (bDebug)
        quelmarksql::api::LogMsg(quelmarksql::api::LOG_TAG_BINDING, "DEBUG",
                            qm::Sprintf("parseBinaryBindValues row %v column %v offset %v tag %c kind %v",
                                        rows.size() + 1, row.size() + 1, at, static_cast<char>(tag),
                                        v.TypeName()));
      row.push_back(std::move(v));
    }
    if (!r.sErr.empty()) break;
    rows.push_back(std::move(row));
    // Asked every 1024 rows (a row of typed values takes microseconds to
    // read), every 256 while each value writes a log line.
    if (pStop != nullptr && (rows.size() & (bDebug ? 0xFFu : 0x3FFu)) == 0 && pStop->Done()) {
      releaseEndedRows(rows);
      return false;
    }
  }
  // The count given is the block's: bytes past its end mark would be rows
  // the host meant to send, dropped without a word.
  if (r.sErr.empty() && r.pos != aby.size())
    r.fail(qm::Sprintf("Bind values end at byte offset %v but the block holds %v bytes", r.pos, aby.size()));
  if (!r.sErr.empty()) {
    // Rows read before the fault are dropped too, so a caller never sees part of a batch.
    rows.clear();
    sError = r.sErr;
    return false;
  }
  if ((uLog & 8) != 0)
    quelmarksql::api::LogMsg(
        quelmarksql::api::LOG_TAG_BINDING, "TIMING",
        qm::Sprintf("parseBinaryBindValues deserialize bind values took %v ms",
                    std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - tStart)
                        .count()));
  if (bDebug)
    quelmarksql::api::LogMsg(quelmarksql::api::LOG_TAG_BINDING, "DEBUG", qm::Sprintf("parseBinaryBindValues bound row count %v", rows.size()));
  return true;
}

}  // namespace hubwire
