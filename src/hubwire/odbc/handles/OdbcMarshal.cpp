/*
 * Converts text between UTF-16 units and UTF-8 bytes and copies results into caller-supplied
 * buffers. On the way in, toString picks a terminated or counted reader by the length argument,
 * and wide text ends up in HwStringNFromWChar, which splitDoubleNull uses too. On the way out, the
 * two string copiers turn the text into target bytes and hand them to copyBytesToOutput, the one
 * place that writes the buffer, the terminator and the truncation flag. They differ in the unit of
 * capacity and counts: bytes in one, characters in the other. Nothing is kept between calls.
 */
#include "hubwire/odbc/handles/OdbcMarshal.h"

#include <algorithm>
#include <cstring>

#include "hubwire/odbc/handles/OdbcLog.h"
#include "platform/Format.h"
#include "platform/Utf8.h"

namespace hubwire::odbc {
namespace {

// Writes the low byte first by arithmetic, so the result is little-endian whatever the host's byte
// order: 0x3042 becomes the bytes 0x42 0x30.
void appendUnit(std::string& out, std::uint16_t u) {
  out += static_cast<char>(u & 0xFF);
  out += static_cast<char>(u >> 8);
}

// The lengths are given explicitly because a view built from the pointer alone would stop at the
// first zero and be empty. The array is static, so the returned view stays valid after the call.
std::string_view terminatorFor(SQLSMALLINT TargetType) {
  static constexpr char abyWCharTerminator[2] = {0, 0};
  if (TargetType == SQL_C_WCHAR) return std::string_view(abyWCharTerminator, 2);
  if (TargetType == SQL_C_CHAR) return std::string_view(abyWCharTerminator, 1);
  return {};
}

std::string forLog(std::string_view s, LogValue logValue) {
  if (logValue == LogValue::Secret) return qm::Sprintf("<%v bytes not shown>", s.size());
  return escapeForLog(s);
}

// Bytes appear as decimal numbers, "Hi" as [72 105]. The cast through unsigned char keeps bytes
// above 127 from showing as huge sign-extended values.
std::string bytesForLog(std::string_view aby, LogValue logValue) {
  if (logValue == LogValue::Secret) return qm::Sprintf("<%v bytes not shown>", aby.size());
  std::string s = "[";
  for (std::size_t i = 0; i < aby.size(); ++i) {
    if (i > 0) s += ' ';
    s += qm::Sprintf("%v", static_cast<unsigned>(static_cast<unsigned char>(aby[i])));
  }
  return s + "]";
}

}  // namespace

// ---- Input ----

std::string HwStringNFromWChar(const SQLWCHAR* pWide, std::int64_t nCount) {
  std::string out;
  // Rejecting negative counts here also protects the cast in reserve, where one would turn into an
  // enormous size.
  if (pWide == nullptr || nCount <= 0) return out;
  out.reserve(static_cast<std::size_t>(nCount));
  for (std::int64_t i = 0; i < nCount; ++i) {
    const std::uint32_t u = pWide[i];
    // The bound is tested before the next unit is read, so a high surrogate in the last position
    // never reads past nCount; it falls to the replacement branch below.
    if (u >= 0xD800 && u <= 0xDBFF && i + 1 < nCount && pWide[i + 1] >= 0xDC00 && pWide[i + 1] <= 0xDFFF) {
      // Each half carries ten bits: 0xD83D 0xDE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
      // The extra increment then skips the low half, which would otherwise be seen again as
      // unpaired.
      qm::AppendUtf8(out, 0x10000 + ((u - 0xD800) << 10) + (pWide[i + 1] - 0xDC00u));
      ++i;
    } else if (u >= 0xD800 && u <= 0xDFFF) {
      qm::AppendUtf8(out, 0xFFFD);
    } else {
      qm::AppendUtf8(out, u);
    }
  }
  return out;
}

std::string HwStringFromWChar(const SQLWCHAR* pWide) {
  if (pWide == nullptr) return {};
  // The cap is checked before the unit is read, so the scan ends at the limit even when no zero
  // has turned up, and the text is cut there.
  std::size_t n = 0;
  while (n < MAX_WIDE_NTS_UNITS && pWide[n] != 0) ++n;
  return HwStringNFromWChar(pWide, static_cast<std::int64_t>(n));
}

// Narrow bytes are taken as they are, without a UTF-8 check; only wide text is converted.
std::string uniHwString(SQLSMALLINT ApiTargetType, const SQLCHAR* pNarrow, const SQLWCHAR* pWide) {
  if (ApiTargetType == SQL_C_WCHAR) return HwStringFromWChar(pWide);
  if (ApiTargetType == SQL_C_CHAR && pNarrow != nullptr) return std::string(reinterpret_cast<const char*>(pNarrow));
  return {};
}

std::string uniHwStringN(SQLSMALLINT ApiTargetType, const SQLCHAR* pNarrow, const SQLWCHAR* pWide,
                         std::int64_t nCount) {
  if (ApiTargetType == SQL_C_WCHAR) return HwStringNFromWChar(pWide, nCount);
  // A counted text may hold zero bytes, and they are kept. The test for a positive count must come
  // before the cast to an unsigned size.
  if (ApiTargetType == SQL_C_CHAR && pNarrow != nullptr && nCount > 0)
    return std::string(reinterpret_cast<const char*>(pNarrow), static_cast<std::size_t>(nCount));
  return {};
}

std::string toString(SQLSMALLINT ApiTargetType, const SQLCHAR* pNarrow, const SQLWCHAR* pWide, SQLINTEGER nCount) {
  if ((ApiTargetType == SQL_C_CHAR && pNarrow == nullptr) || (ApiTargetType == SQL_C_WCHAR && pWide == nullptr))
    return {};
  // SQL_NTS is itself negative (-3), so it has to be recognised before the sign of the count
  // decides between reading and the empty text.
  if (nCount == SQL_NTS) return uniHwString(ApiTargetType, pNarrow, pWide);
  if (nCount >= 0) return uniHwStringN(ApiTargetType, pNarrow, pWide, nCount);
  return {};
}

// Both scans look for two adjacent zeros and have no other limit, so the caller's list must end
// with them, even when it is empty. The length found leaves out both zeros: "a=1\0b=2\0\0" gives 7
// units.
std::vector<std::string> splitDoubleNull(SQLSMALLINT ApiTargetType, const SQLCHAR* pNarrow, const SQLWCHAR* pWide) {
  std::vector<std::string> as;
  std::string sAll;
  if (ApiTargetType == SQL_C_CHAR && pNarrow != nullptr) {
    std::size_t n = 0;
    while (!(pNarrow[n] == 0 && pNarrow[n + 1] == 0)) ++n;
    sAll.assign(reinterpret_cast<const char*>(pNarrow), n);
  } else if (ApiTargetType == SQL_C_WCHAR && pWide != nullptr) {
    std::size_t n = 0;
    while (!(pWide[n] == 0 && pWide[n + 1] == 0)) ++n;
    sAll = HwStringNFromWChar(pWide, static_cast<std::int64_t>(n));  // a zero unit stays a zero byte
  } else {
    return as;
  }
  std::size_t start = 0;
  for (;;) {
    const std::size_t z = sAll.find('\0', start);
    // The piece after the last zero is pushed before the loop ends, so an empty list still yields
    // one empty string. For "a=1\0b=2" the zero at 3 gives "a=1", then start is 4 and the rest is
    // "b=2".
    as.push_back(sAll.substr(start, z == std::string::npos ? std::string::npos : z - start));
    if (z == std::string::npos) break;
    start = z + 1;
  }
  return as;
}

// ---- Output ----

std::string utf16le(std::string_view s) {
  std::string out;
  // Two output bytes per input byte is the upper bound: one to three input bytes make one unit,
  // four make a pair.
  out.reserve(s.size() * 2);
  for (std::size_t i = 0; i < s.size();) {
    const std::size_t len = qm::Utf8SequenceLength(s, i);
    // The replacement character stands unless a valid sequence overwrites it. After an invalid
    // byte only that byte is skipped, so decoding resumes at the very next one.
    std::uint32_t cp = 0xFFFD;
    if (len == 0) {
      i += 1;
    } else {
      const auto c0 = static_cast<unsigned char>(s[i]);
      if (len == 1) {
        cp = c0;
      } else {
        // The mask drops the length bits of the lead byte: 0x1F for two bytes, 0x0F for three,
        // 0x07 for four. Thus E3 81 82 runs through 0x3, 0xC1 and 0x3042.
        cp = c0 & (0xFF >> (len + 1));
        for (std::size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
      }
      i += len;
    }
    // Code points above 0xFFFF need two units: 0x1F600 less 0x10000 is 0xF600, which splits into
    // 0xD83D and 0xDE00.
    if (cp >= 0x10000) {
      cp -= 0x10000;
      appendUnit(out, static_cast<std::uint16_t>(0xD800 + (cp >> 10)));
      appendUnit(out, static_cast<std::uint16_t>(0xDC00 + (cp & 0x3FF)));
    } else {
      appendUnit(out, static_cast<std::uint16_t>(cp));
    }
  }
  return out;
}

template <class TAvail>
CopyResult copyBytesToOutput(std::uint64_t uLog, SQLSMALLINT TargetType, std::string_view abyValue, void* pOutput,
                             std::int64_t nOutputBufferSizeInBytes, TAvail* pnAvailableByteCount, LogValue logValue) {
  // The outer test matters although tracef checks the bit itself: its arguments, including the
  // whole value rendered as text, would otherwise be built on every call.
  if (traceOn(uLog))
    tracef(uLog, "> enter copyBytesToOutput TargetType=%v len(abyValue)=%v nOutputBufferSizeInBytes=%v abyValue=%v",
                    FormatCType(TargetType), abyValue.size(), nOutputBufferSizeInBytes, bytesForLog(abyValue, logValue));
  if (debugOn(uLog))
    debugf(uLog,
         "copyBytesToOutput TargetType=%v bHaveOutputBuffer=%v bHaveBufferSize=%v nAvailableByteCount=%v "
         "bHaveAvailableByteCountPtr=%v",
         FormatCType(TargetType), pOutput != nullptr, nOutputBufferSizeInBytes > 0, abyValue.size(),
         pnAvailableByteCount != nullptr);
  CopyResult r;
  // Stored before the buffer is looked at, so a call with a null pOutput still learns the length.
  // The terminator is not counted. A value of 40000 bytes is stored as 32767 in an SQLSMALLINT.
  if (pnAvailableByteCount != nullptr)
    *pnAvailableByteCount = clampedLength<TAvail>(static_cast<std::int64_t>(abyValue.size()));
  if (pOutput != nullptr && nOutputBufferSizeInBytes > 0) {
    const std::string_view abyTerminator = terminatorFor(TargetType);
    const auto nCapacity = static_cast<std::uint64_t>(nOutputBufferSizeInBytes);
    // Keeps the unsigned subtraction below from wrapping. A wide buffer of one byte cannot hold
    // its terminator, so it is left untouched.
    if (nCapacity >= abyTerminator.size()) {
      // With 10 bytes of wide capacity the room is 8, so a 12-byte value is cut to 8 bytes and
      // followed by two zeros.
      const std::size_t nRoom = static_cast<std::size_t>(nCapacity - abyTerminator.size());
      // Bytes, wherever the cut falls (inside a UTF-8 sequence, between the
      // units of a surrogate pair, inside a unit for an odd wide capacity):
      // an application joins the pieces by the bytes each one holds.
      const std::size_t nPortion = std::min(nRoom, abyValue.size());
      if (debugOn(uLog))
        debugf(uLog, "copyBytesToOutput TargetType=%v len(abyPortion)=%v len(abyTerminator)=%v", FormatCType(TargetType),
             nPortion, abyTerminator.size());
      auto* p = static_cast<char*>(pOutput);
      // Empty views can have a null data pointer, which memcpy must not be given even for zero
      // bytes, hence the tests here and on the terminator.
      if (nPortion > 0) std::memcpy(p, abyValue.data(), nPortion);
      if (!abyTerminator.empty()) std::memcpy(p + nPortion, abyTerminator.data(), abyTerminator.size());
      r.nCopied = static_cast<std::int64_t>(nPortion);
    }
  }
  // Also true when no buffer was given and the value is not empty, so a pure length query reports
  // truncation; an empty value never does.
  r.bTruncated = r.nCopied < static_cast<std::int64_t>(abyValue.size());
  if (traceOn(uLog))
    tracef(uLog,
                    "< leave copyBytesToOutput TargetType=%v len(abyValue)=%v nOutputBufferSizeInBytes=%v "
                    "nBytesCopied=%v bTruncated=%v abyValue=%v",
                    FormatCType(TargetType), abyValue.size(), nOutputBufferSizeInBytes, r.nCopied, r.bTruncated,
                    bytesForLog(abyValue, logValue));
  return r;
}

template <class TAvail>
CopyResult copyStringToBytesOutput(std::uint64_t uLog, SQLSMALLINT TargetType, std::string_view sValue, void* pOutput,
                                   std::int64_t nOutputBufferSizeInBytes, TAvail* pnAvailableByteCount,
                                   LogValue logValue) {
  if (traceOn(uLog))
    tracef(uLog, "> enter copyStringToBytesOutput TargetType=%v len(sValue)=%v nOutputBufferSizeInBytes=%v sValue=%v",
                    FormatCType(TargetType), sValue.size(), nOutputBufferSizeInBytes, forLog(sValue, logValue));
  // This string owns the converted bytes that the view below points into, so it must live until
  // the copy and its log lines are done.
  const std::string abyWide = TargetType == SQL_C_WCHAR ? utf16le(sValue) : std::string();
  const std::string_view aby = TargetType == SQL_C_WCHAR ? std::string_view(abyWide) : sValue;
  const CopyResult r =
      copyBytesToOutput(uLog, TargetType, aby, pOutput, nOutputBufferSizeInBytes, pnAvailableByteCount, logValue);
  if (traceOn(uLog))
    tracef(uLog,
                    "< leave copyStringToBytesOutput TargetType=%v len(sValue)=%v nOutputBufferSizeInBytes=%v "
                    "nBytesCopied=%v bTruncated=%v sValue=%v",
                    FormatCType(TargetType), sValue.size(), nOutputBufferSizeInBytes, r.nCopied, r.bTruncated,
                    forLog(sValue, logValue));
  return r;
}

template <class TAvail>
CopyResult copyStringToOutput(std::uint64_t uLog, SQLSMALLINT TargetType, std::string_view sValue, ApiText text,
                              std::int64_t nOutputBufferSizeInChars, TAvail* pnAvailableCharCount, LogValue logValue) {
  if (traceOn(uLog))
    tracef(uLog, "> enter copyStringToOutput TargetType=%v len(sValue)=%v nOutputBufferSizeInChars=%v sValue=%v",
                    FormatCType(TargetType), sValue.size(), nOutputBufferSizeInChars, forLog(sValue, logValue));
  CopyResult r;
  const bool bWide = TargetType == SQL_C_WCHAR;
  const std::string abyWide = bWide ? utf16le(sValue) : std::string();
  const std::string_view aby = bWide ? std::string_view(abyWide) : sValue;
  if (pnAvailableCharCount != nullptr)
    *pnAvailableCharCount = clampedLength<TAvail>(static_cast<std::int64_t>(bWide ? aby.size() / 2 : aby.size()));
  // Twice the characters for wide text, reckoned in 64 bits.
  const std::int64_t nBytes = bWide ? nOutputBufferSizeInChars * 2 : nOutputBufferSizeInChars;
  void* pOutput = bWide ? static_cast<void*>(text.pWide) : static_cast<void*>(text.pNarrow);
  // The count pointer is null because the length has already been stored in characters; passing it
  // on would overwrite that with bytes. The template argument is spelled out since a null pointer
  // gives nothing to deduce it from.
  const CopyResult b =
      copyBytesToOutput<SQLLEN>(uLog, TargetType, aby, pOutput, nBytes, nullptr, logValue);
  // The halving is exact, as capacity, terminator and value are all even here. Wide "abc" into 3
  // characters has 6 bytes, room for 4, so 2 characters are copied, with truncation set and 3
  // reported as available.
  r.nCopied = bWide ? b.nCopied / 2 : b.nCopied;
  r.bTruncated = b.bTruncated;
  if (traceOn(uLog))
    tracef(uLog,
                    "< leave copyStringToOutput TargetType=%v len(sValue)=%v nOutputBufferSizeInChars=%v "
                    "nCharsCopied=%v bTruncated=%v sValue=%v",
                    FormatCType(TargetType), sValue.size(), nOutputBufferSizeInChars, r.nCopied, r.bTruncated,
                    forLog(sValue, logValue));
  return r;
}

// Zero is accepted, as is an odd length for narrow text. A refusal only writes a DEBUG line and
// returns false; raising a diagnostic is left to the caller.
bool validCharBufferLength(std::uint64_t uLog, std::string_view sFunctionName, SQLSMALLINT ApiTargetType,
                           SQLSMALLINT BufferLength) {
  if (BufferLength < 0) {
    debugf(uLog, "%v ApiTargetType=%v invalid BufferLength=%v", sFunctionName, FormatCType(ApiTargetType),
           FormatBufferLength(BufferLength));
    return false;
  }
  if (ApiTargetType == SQL_C_WCHAR && (BufferLength % 2) != 0) {
    debugf(uLog, "%v ApiTargetType=%v odd BufferLength=%v", sFunctionName, FormatCType(ApiTargetType),
           FormatBufferLength(BufferLength));
    return false;
  }
  return true;
}

// The template bodies live in this source file while the header only declares them, so each count
// type used elsewhere must be instantiated here; a new one without its line fails at link time.
#define QM_INSTANTIATE(T)                                                                                    \
  template CopyResult copyBytesToOutput<T>(std::uint64_t, SQLSMALLINT, std::string_view, void*, std::int64_t, T*, \
                                           LogValue);                                                        \
  template CopyResult copyStringToBytesOutput<T>(std::uint64_t, SQLSMALLINT, std::string_view, void*,         \
                                                 std::int64_t, T*, LogValue);                                 \
  template CopyResult copyStringToOutput<T>(std::uint64_t, SQLSMALLINT, std::string_view, ApiText, std::int64_t, \
                                            T*, LogValue);
QM_INSTANTIATE(SQLSMALLINT)
QM_INSTANTIATE(SQLINTEGER)
QM_INSTANTIATE(SQLLEN)
#undef QM_INSTANTIATE

}  // namespace hubwire::odbc
