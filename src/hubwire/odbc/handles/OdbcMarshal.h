// Text and buffer marshalling of the ODBC layer: application text (narrow
// UTF-8 bytes or wide UTF-16LE units, with a length or SQL_NTS) into library
// text, and library text and bytes into application buffers with the
// capacity, terminator, truncation and available-length rules every ODBC
// operation shares. The routines keep no state and write only into the
// caller's buffers and counts.
#pragma once

#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "hubwire/odbc/types/OdbcTypes.h"

namespace hubwire::odbc {

// One text argument of an entry point: the narrow export fills pNarrow, the
// wide export pWide; the worker reads the one its ApiTargetType names.
struct ApiText {
  SQLCHAR* pNarrow = nullptr;
  SQLWCHAR* pWide = nullptr;
};

// A terminated wide text is read to at most this many code units.
inline constexpr std::size_t MAX_WIDE_NTS_UNITS = std::size_t{1} << 29;

// ---- Input ----

// The text of an argument: SQL_NTS reads to the terminator, a count of 0 or
// more reads exactly that many bytes (narrow) or units (wide); any other
// negative count, a null pointer of the chosen kind or a target type other
// than SQL_C_CHAR and SQL_C_WCHAR gives the empty text. Serves SQLSMALLINT
// and SQLINTEGER lengths alike.
std::string toString(SQLSMALLINT ApiTargetType, const SQLCHAR* pNarrow, const SQLWCHAR* pWide, SQLINTEGER nCount);
inline std::string toString(SQLSMALLINT ApiTargetType, ApiText text, SQLINTEGER nCount) {
  return toString(ApiTargetType, text.pNarrow, text.pWide, nCount);
}
std::string uniHwString(SQLSMALLINT ApiTargetType, const SQLCHAR* pNarrow, const SQLWCHAR* pWide);
std::string uniHwStringN(SQLSMALLINT ApiTargetType, const SQLCHAR* pNarrow, const SQLWCHAR* pWide,
                         std::int64_t nCount);
// UTF-16 to UTF-8: pairs joined, every unpaired surrogate U+FFFD.
std::string HwStringFromWChar(const SQLWCHAR* pWide);
std::string HwStringNFromWChar(const SQLWCHAR* pWide, std::int64_t nCount);
// "a=1\0b=2\0\0" into {"a=1", "b=2"}; "\0\0" into {""}; null into {}.
std::vector<std::string> splitDoubleNull(SQLSMALLINT ApiTargetType, const SQLCHAR* pNarrow, const SQLWCHAR* pWide);

// ---- Output ----

// UTF-16LE bytes of a UTF-8 text (bytes outside a valid sequence and
// surrogate code points become U+FFFD).
std::string utf16le(std::string_view s);

struct CopyResult {
  std::int64_t nCopied = 0;  // characters (copyStringToOutput) or bytes
  bool bTruncated = false;
};

// Log treatment of a copied value: a value that can hold a password is
// written into the trace lines as its length only.
enum class LogValue { Show, Secret };

// copyBytesToOutput: stores the full byte count at pnAvailable (when not
// null); when pOutput is not null and the capacity above 0, copies what fits
// before the terminator of the target type (two zero bytes for SQL_C_WCHAR,
// one for SQL_C_CHAR, none otherwise) and the terminator. The portion
// counts bytes and fills the room before the terminator whatever the cut
// splits (a UTF-8 sequence, a surrogate pair, a unit for an odd wide
// capacity): a truncated value comes out in pieces that join to it.
// Truncated when fewer bytes were copied than the value holds.
template <class TAvail>
CopyResult copyBytesToOutput(std::uint64_t uLog, SQLSMALLINT TargetType, std::string_view abyValue, void* pOutput,
                             std::int64_t nOutputBufferSizeInBytes, TAvail* pnAvailableByteCount,
                             LogValue logValue = LogValue::Show);

// copyStringToBytesOutput: the text as UTF-16LE for SQL_C_WCHAR, as its
// UTF-8 bytes otherwise, through copyBytesToOutput (capacity and available
// length in bytes).
template <class TAvail>
CopyResult copyStringToBytesOutput(std::uint64_t uLog, SQLSMALLINT TargetType, std::string_view sValue, void* pOutput,
                                   std::int64_t nOutputBufferSizeInBytes, TAvail* pnAvailableByteCount,
                                   LogValue logValue = LogValue::Show);

// copyStringToOutput: capacity and available length in characters of the
// target (UTF-16 units for SQL_C_WCHAR into text.pWide, bytes otherwise into
// text.pNarrow); nCopied counts characters.
template <class TAvail>
CopyResult copyStringToOutput(std::uint64_t uLog, SQLSMALLINT TargetType, std::string_view sValue, ApiText text,
                              std::int64_t nOutputBufferSizeInChars, TAvail* pnAvailableCharCount,
                              LogValue logValue = LogValue::Show);

// Whether a byte capacity for text of the target type is acceptable: never a
// negative one, and for SQL_C_WCHAR never an odd one (DEBUG line names
// sFunctionName).
bool validCharBufferLength(std::uint64_t uLog, std::string_view sFunctionName, SQLSMALLINT ApiTargetType,
                           SQLSMALLINT BufferLength);

// A length stored into an application count of type T: values beyond its
// range are stored as its largest value (never a wrapped, negative count).
template <class T>
T clampedLength(std::int64_t n) {
  if (n > static_cast<std::int64_t>(std::numeric_limits<T>::max())) return std::numeric_limits<T>::max();
  return static_cast<T>(n);
}

}  // namespace hubwire::odbc
