// Text cutting, joining and matching, and decimal parsing, for fixed-width
// protocol fields, version numbers, paths and host-name checks.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/Error.h"
#include "platform/Result.h"

namespace quelmarksql {

// The longest prefix of at most uMaxByteCount bytes that ends on a character
// boundary; a byte that does not begin a valid UTF-8 sequence counts as one
// character.
std::string limitWidthUTF8(std::string_view sInput, std::uint64_t uMaxByteCount);
// The non-empty ones of s1 and s2 joined by sSep.
std::string joinStrings(std::string_view s1, std::string_view sSep, std::string_view s2);
// s1 without trailing and s2 without leading characters of sSep, joined by sSep.
std::string makePath(std::string_view s1, std::string_view sSep, std::string_view s2);
// True when the whole of `s` matches one "|"-alternative of sPattern,
// ignoring case; false when the pattern does not compile.
bool matchesPatternIgnoreCase(std::string_view s, std::string_view sPattern);
// Equal texts when ASCII letters are compared without case.
bool equalFoldASCII(std::string_view a, std::string_view b);
// CR, LF or NUL anywhere: a text that must not reach a request line,
// a header or a host name.
bool hasLineBreakOrNul(std::string_view s);

// Syntax and range failures of the decimal parsers; their errors match one of these.
const qm::Error& ErrNumberSyntax();
const qm::Error& ErrNumberRange();

// A non-empty run of ASCII digits. Syntax error: value 0. Above the type's
// maximum: range error with the maximum as value. Both value and error are
// returned (Result holds both).
qm::Result<std::uint8_t> parse10Uint8(std::string_view s);
qm::Result<std::uint16_t> parse10Uint16(std::string_view s);
qm::Result<std::uint32_t> parse10Uint32(std::string_view s);
// Every run of digits as a number (too large: 4294967295), in order.
std::vector<std::uint32_t> parseAllUint32(std::string_view sInput);
// Sum of number i times 10^(uDigitsPerNumber * (uNumberCount - i - 1)), wrapping.
std::uint32_t composeParseAllUint32(std::string_view sInput, std::uint32_t uDigitsPerNumber,
                                    std::uint32_t uNumberCount);

}  // namespace quelmarksql
