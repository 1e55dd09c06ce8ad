// Byte helpers: fixed-width fields, hex-dump text and Base64 in either alphabet.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/Result.h"

namespace quelmarksql {

// Input of uMinByteCount bytes or more unchanged; shorter input padded with byPad.
std::vector<std::uint8_t> padByteSlice(std::span<const std::uint8_t> abyInput, std::uint64_t uMinByteCount,
                                       std::uint8_t byPad);
// Exactly uWidthInBytes bytes: the text cut on a character boundary, then padded.
std::vector<std::uint8_t> fixedWidthBytes(std::string_view sInput, std::uint64_t uWidthInBytes, std::uint8_t byPad);
// The hex dump of the log (Log.h) trimmed, with sLinePrefix after every
// inner line break; absent bytes give sNilValue, no bytes the empty text.
std::string formatByteSliceAsHexDump(std::optional<std::span<const std::uint8_t>> aby, std::string_view sLinePrefix,
                                     std::string_view sNilValue);
// "+" or "/" present: standard alphabet with pad characters; else no "=":
// URL-safe alphabet without padding; else URL-safe with padding.
qm::Result<std::vector<std::uint8_t>> smartDecodeBase64(std::string_view s);

}  // namespace quelmarksql
