// The ODBC layer's text marshalling over application bytes: narrow and wide
// text arguments (counted and terminated), attribute lists ending in two
// zeros, and copies into buffers of every capacity. A buffer is allocated at
// exactly its capacity, so a write past it is caught; a copy is the value's
// first bytes, filling the room before the terminator, and wide text
// survives the round trip.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "hubwire/odbc/handles/OdbcMarshal.h"
#include "platform/Utf8.h"

using namespace hubwire::odbc;

namespace {

bool validUtf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    const std::size_t n = qm::Utf8SequenceLength(s, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 3) return 0;
  const SQLSMALLINT target = (data[0] & 3) == 0 ? SQL_C_CHAR : (data[0] & 3) == 1 ? SQL_C_WCHAR : SQL_C_BINARY;
  const std::int64_t capacity = data[1] | ((data[2] & 0x7F) << 8);
  const std::string bytes(reinterpret_cast<const char*>(data + 3), size - 3);

  // Text arguments, counted and terminated.
  std::vector<SQLCHAR> narrow(bytes.begin(), bytes.end());
  narrow.push_back(0);
  narrow.push_back(0);
  std::vector<SQLWCHAR> wide(bytes.size() / 2 + 2, 0);
  if (bytes.size() >= 2) std::memcpy(wide.data(), bytes.data(), bytes.size() / 2 * 2);
  const std::string sNarrow = toString(SQL_C_CHAR, narrow.data(), nullptr, static_cast<SQLINTEGER>(bytes.size()));
  (void)toString(SQL_C_CHAR, narrow.data(), nullptr, SQL_NTS);
  const std::string sWide = toString(SQL_C_WCHAR, nullptr, wide.data(), static_cast<SQLINTEGER>(bytes.size() / 2));
  (void)toString(SQL_C_WCHAR, nullptr, wide.data(), SQL_NTS);
  (void)splitDoubleNull(SQL_C_CHAR, narrow.data(), nullptr);
  (void)splitDoubleNull(SQL_C_WCHAR, nullptr, wide.data());
  if (!validUtf8(sWide)) std::abort();  // decoded wide text is always UTF-8
  // UTF-8 to UTF-16 and back gives the text again.
  const std::string abyWide = utf16le(sWide);
  std::vector<SQLWCHAR> again(abyWide.size() / 2 + 1, 0);
  std::memcpy(again.data(), abyWide.data(), abyWide.size());
  if (HwStringNFromWChar(again.data(), static_cast<std::int64_t>(abyWide.size() / 2)) != sWide) std::abort();

  // Copies into a buffer of exactly the capacity.
  const std::string& sValue = target == SQL_C_WCHAR ? sWide : sNarrow;
  std::vector<std::uint8_t> out(static_cast<std::size_t>(capacity));
  SQLLEN nAvail = 0;
  const CopyResult r = copyStringToBytesOutput(0, target, sValue, capacity ? out.data() : nullptr, capacity, &nAvail);
  const std::size_t nTerm = target == SQL_C_WCHAR ? 2 : target == SQL_C_CHAR ? 1 : 0;
  const std::string abyValue = target == SQL_C_WCHAR ? utf16le(sValue) : sValue;
  if (capacity > 0 && static_cast<std::size_t>(capacity) >= nTerm) {
    const std::size_t nRoom = static_cast<std::size_t>(capacity) - nTerm;
    if (static_cast<std::size_t>(r.nCopied) != std::min(nRoom, abyValue.size())) std::abort();
    if (std::memcmp(out.data(), abyValue.data(), static_cast<std::size_t>(r.nCopied)) != 0) std::abort();
  }
  if (r.bTruncated != (static_cast<std::size_t>(r.nCopied) < abyValue.size())) std::abort();
  std::vector<SQLWCHAR> outWide(static_cast<std::size_t>(capacity / 2));
  std::vector<SQLCHAR> outNarrow(static_cast<std::size_t>(capacity / 2));
  SQLSMALLINT nChars = 0;
  (void)copyStringToOutput(0, target, sValue, ApiText{outNarrow.data(), outWide.data()}, capacity / 2, &nChars);
  return 0;
}
