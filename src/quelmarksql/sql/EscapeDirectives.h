// Internal to escape processing: the dispatch entries of function blocks
// (scalar functions in NativeSQL.cpp, driver directives in
// EscapeDirectives.cpp) and the helpers both share.
#pragma once

#include <cstdint>
#include <string>
#include <initializer_list>
#include <string_view>
#include <vector>

#include "platform/Error.h"
#include "quelmarksql/sql/NativeSQL.h"
#include "quelmarksql/base/StringUtil.h"

namespace quelmarksql::escape {

// A function block cut into name and arguments. The views point into the
// output buffer, which stays unchanged until the producer has returned.
struct BlockView {
  std::string_view sFuncName;
  int nArgCount = 0;
  std::string_view asArgs[4];  // arguments 1 to 4, trimmed; empty beyond the count
  std::string_view sAllArgs;   // everything between the first and last separator, trimmed
};

// Joins texts into one.
std::string cat(std::initializer_list<std::string_view> parts);

struct Context {
  EscapeSession& session;
  RequestSettings& rows;
};

// Returns the block's replacement; on failure sets err (the text is then empty).
using Producer = std::string (*)(Context& ctx, const BlockView& v, qm::Error& err);

struct Entry {
  const char* sName;              // matched as "(?i)^<name>$" against the trimmed function name
  std::vector<int> anArgCounts;   // accepted counts; -1 accepts any
  Producer fn;
};

// The 65 driver directives, in dispatch order.
void appendDirectiveEntries(std::vector<Entry>& entries);

bool debugOn(const Context& ctx);
// Writes a DEBUG line when the session's log bits ask for it, with the
// request's provided tokens redacted.
void debugLine(const Context& ctx, const std::string& sLine);

// One UTF-8 code point at the start of s: the code point and its length;
// an invalid or truncated sequence reads as U+FFFD of length 1.
struct Utf8Char {
  char32_t cp;
  std::size_t len;
};
Utf8Char decodeUtf8(std::string_view s);

std::string toUpperASCII(std::string_view s);

// Whether the lexer could make sText other than it is: only a brace (an
// escape block, or a stray closing brace that is an error) or a line feed
// (turned into a carriage return outside literals and comments) can.
// toNativeSQL sends every other text as it stands, trimmed, without the lexer.
bool lexerCanChange(std::string_view sText);
// toNativeSQL with every text taken through the lexer, whatever it holds,
// character by character, and every function name matched against the
// entries' patterns one by one: the general road the quick ones must match.
qm::Error toNativeSQLByLexer(EscapeSession& session, std::string_view sRequestText, RequestSettings& rows);
// tmode ANSI, or DEFAULT with the database's default semantics "A".
bool isAnsiMode(const EscapeSession& session);

}  // namespace quelmarksql::escape
