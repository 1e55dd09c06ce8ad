// Texts from outside (a provider's answer or discovery document, a web
// service, a peer's certificate or URL) made fit for an error text or a log
// line: nothing in them can move a terminal's cursor, forge a line, reorder
// what a reader sees, or fill the log.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace quelmarksql {

// Control characters (C0, DEL and the C1 range U+0080 to U+009F), the
// bidirectional formatting characters (U+061C, U+200E, U+200F, U+202A to
// U+202E, U+2066 to U+2069), the line and paragraph separators (U+2028,
// U+2029), bytes outside a well-formed UTF-8 sequence and the backslash
// written as escapes of their bytes ("\x0D", "\xC2\x9B", "\xE2\x80\xAE",
// "\\"); at most uMaxBytes bytes kept (never cutting a UTF-8 sequence), and
// a longer text ended by "... (<n> bytes)".
std::string outsideText(std::string_view s, std::size_t uMaxBytes = 512);

// The bound on a URL from outside in an error text or a log line.
inline constexpr std::size_t kMaxOutsideURLBytes = 1024;

// A URL from outside as errors and log lines show it: its secrets left out
// (redactURL, URL.h), then escaped and capped as outsideText does.
std::string outsideURL(std::string_view sURL);

}  // namespace quelmarksql
