// Small text and byte helpers of the value code (UTF-8 aware cutting and
// padding to a width).
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace quelmarksql {

// The longest prefix of at most nLimit bytes that ends on a character
// boundary; a byte that is not valid UTF-8 counts as one character.
std::string_view limitWidthUTF8(std::string_view s, std::uint64_t nLimit);
// The bytes padded with byPad up to nCount (longer ones unchanged).
std::vector<std::uint8_t> padByteSlice(std::span<const std::uint8_t> aby, std::uint64_t nCount, std::uint8_t byPad);
// limitWidthUTF8 of the text to nWidth, padded with byPad to exactly nWidth.
std::vector<std::uint8_t> fixedWidthBytes(std::string_view s, std::uint64_t nWidth, std::uint8_t byPad);

}  // namespace quelmarksql
