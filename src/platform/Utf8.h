// UTF-8 validation and encoding shared by the formatters and text helpers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace qm {

// The length of the valid UTF-8 sequence that begins at s[i]: 1 for ASCII,
// 2 to 4 for a well-formed multi-byte character, 0 when none begins there
// (a stray byte, a cut-off sequence, an overlong form, a surrogate or a
// value beyond U+10FFFF).
std::size_t Utf8SequenceLength(std::string_view s, std::size_t i);

// The offset of the first byte of `s` that begins no valid UTF-8 sequence
// (as Utf8SequenceLength judges), or s.size() when the whole text is UTF-8.
std::size_t FirstInvalidUtf8(std::string_view s);

// Appends the UTF-8 form of a code point; a surrogate or a value beyond
// U+10FFFF is written as U+FFFD.
void AppendUtf8(std::string& out, std::uint32_t cp);

}  // namespace qm
