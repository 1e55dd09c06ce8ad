/*
 * Turns the brace clauses of a request text, such as {fn MOD(a,b)} or {d '...'}, into plain SQL
 * for the database. One pass copies the text into an output string, tracking quotes, comments and
 * pass-through sections, and keeps a stack of open blocks whose positions are offsets into that
 * output. When a function block closes, it is cut into name and arguments and the matching
 * dispatch entry's text replaces it, so inner blocks are finished before the outer one is read.
 * Entries also get the request settings, which postProcess checks and applies after the whole text
 * has been translated. The pattern and dispatch tables are built once and shared.
 */
#include "quelmarksql/sql/NativeSQL.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <span>
#include <unordered_map>

#include <re2/re2.h>

#include "platform/Format.h"
#include "platform/Startup.h"
#include "quelmarksql/sql/EscapeDirectives.h"
#include "quelmarksql/errors/ErrorUtil.h"
#include "quelmarksql/errors/Locale.h"
#include "quelmarksql/base/Log.h"
#include "quelmarksql/errors/Messages.h"
#include "quelmarksql/files/FileExporterBase.h"
#include "quelmarksql/session/QuelmarkConnection.h"

namespace quelmarksql {
namespace escape {

// The lead byte gives the length, its payload bits and the smallest code point that length may
// encode; continuation bytes add six bits apiece. E2 80 A8 starts with 0x2, becomes 0x80, then
// 0x2028 with length 3.
Utf8Char decodeUtf8(std::string_view s) {
  // The length is 1 even though there is no byte to consume, so a caller that advances by it must
  // test for the end first, as the loops here do.
  if (s.empty()) return {0xFFFD, 1};
  const auto b0 = static_cast<unsigned char>(s[0]);
  if (b0 < 0x80) return {b0, 1};
  std::size_t n;
  char32_t cp;
  char32_t min;
  // C0 and C1 could only begin overlong two-byte forms. They fall to the last branch together with
  // stray continuation bytes and F5 to FF.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    n = 2, cp = b0 & 0x1F, min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    n = 3, cp = b0 & 0x0F, min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    n = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    return {0xFFFD, 1};
  }
  if (s.size() < n) return {0xFFFD, 1};
  for (std::size_t i = 1; i < n; ++i) {
    const auto b = static_cast<unsigned char>(s[i]);
    if ((b & 0xC0) != 0x80) return {0xFFFD, 1};
    cp = (cp << 6) | (b & 0x3F);
  }
  // The minimum refuses overlong forms: E0 80 80 decodes to 0, below 0x800. The last test refuses
  // surrogates, such as ED A0 80, which is 0xD800.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return {0xFFFD, 1};
  return {cp, n};
}

// Bytes outside a to z stay as they are, so multi-byte UTF-8 sequences survive and the result does
// not depend on the locale.
std::string toUpperASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

bool isAnsiMode(const EscapeSession& session) {
  const std::string& sTMode = session.Params().M_sTMode;
  return sTMode == "ANSI" || (sTMode == "DEFAULT" && session.Config().M_sDefaultTransactionSemantics == "A");
}

// Sizes are summed first so the text is built with one reservation. The result owns its
// characters, which lets producers pass views of the output buffer that is rewritten afterwards.
std::string cat(std::initializer_list<std::string_view> parts) {
  std::size_t n = 0;
  for (std::string_view p : parts) n += p.size();
  std::string s;
  s.reserve(n);
  for (std::string_view p : parts) s += p;
  return s;
}

bool debugOn(const Context& ctx) { return ctx.session.Params().M_uLog & LOG_DEBUG; }

// The caller has already built sLine when the log bits are tested here, so a caller with a costly
// line asks debugOn first, as processEscapeBlock does.
void debugLine(const Context& ctx, const std::string& sLine) {
  if (debugOn(ctx)) logMsg(LOG_TAG_DRIVER, "DEBUG", redactProvidedTokens(sLine, ctx.rows));
}

bool lexerCanChange(std::string_view sText) {
  // Three scans of the whole text, each many bytes at a time.
  for (const char c : {'{', '}', '\n'}) {
    // An empty view may carry a null pointer, which memchr must not receive even with a length of
    // zero.
    if (!sText.empty() && std::memchr(sText.data(), c, sText.size()) != nullptr) return true;
  }
  return false;
}

}  // namespace escape

namespace {

using escape::BlockView;
using escape::cat;
using escape::Context;
using escape::Entry;

// U+FFFD is not in the set, so trimming stops at an invalid byte and keeps it. The zero-width
// space U+200B is just past the range and is kept too.
bool isUnicodeSpace(char32_t cp) {
  switch (cp) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ':
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return cp >= 0x2000 && cp <= 0x200A;
  }
}

// ---- scalar functions ----

std::string_view A(const BlockView& v, int i) { return v.asArgs[i - 1]; }

// Maps the type argument of CONVERT. Other types pass through in upper case without their SQL_
// prefix. The two binary types are matched by prefix so that a length stays attached:
// SQL_VARBINARY(10) becomes VARBYTE(10).
std::string convertType(std::string_view sArg) {
  std::string s = escape::toUpperASCII(sArg);
  if (s.rfind("SQL_", 0) == 0) s.erase(0, 4);
  if (s == "DOUBLE") return "DOUBLE PRECISION";
  if (s == "LONGVARBINARY") return "BLOB";
  if (s == "LONGVARCHAR") return "CLOB";
  if (s == "NUMERIC") return "NUMBER";
  if (s == "TINYINT") return "BYTEINT";
  if (s.rfind("BINARY", 0) == 0) return "BYTE" + s.substr(6);
  if (s.rfind("VARBINARY", 0) == 0) return "VARBYTE" + s.substr(9);
  return s;
}

// SQL_TSI_DAY becomes DAY; a unit written without the prefix is just put in upper case.
std::string intervalUnit(std::string_view sArg) {
  std::string s = escape::toUpperASCII(sArg);
  if (s.rfind("SQL_TSI_", 0) == 0) s.erase(0, 8);
  return s;
}

// The lambda captures nothing, which is what lets it convert to the plain function pointer
// Producer. A comma in the body must stand inside parentheses, or the preprocessor takes it as the
// start of a second macro argument.
#define QM_ESC(body) [](Context & ctx, const BlockView & v, qm::Error & err) -> std::string { body }

// Adding or removing an entry means changing kScalarFunctionCount as well, or building the tables
// aborts the process. The texts returned here are not dispatched again.
void appendScalarFunctions(std::vector<Entry>& e) {
  // The arguments change places: ATAN2(a,b) becomes ATAN2(b,a).
  e.push_back({"ATAN2", {2}, QM_ESC(return cat({"ATAN2(", A(v, 2), ",", A(v, 1), ")"});)});
  e.push_back({"CHAR", {1}, QM_ESC(return cat({"CHR(", A(v, 1), ")"});)});
  e.push_back({"CONCAT", {2}, QM_ESC(return cat({"(", A(v, 1), " || ", A(v, 2), ")"});)});
  e.push_back({"COT", {1}, QM_ESC(return cat({"(1 / TAN(", A(v, 1), "))"});)});
  e.push_back({"CURDATE", {0}, QM_ESC(return "CURRENT_DATE";)});
  e.push_back({"CURTIME", {0}, QM_ESC(return "CURRENT_TIME(0)";)});
  e.push_back({"DAYOFMONTH", {1}, QM_ESC(return cat({"EXTRACT(DAY FROM ", A(v, 1), ")"});)});
  // Equal SOUNDEX codes have an edit distance of 0 and give 4; each edit between them lowers the
  // result by one.
  e.push_back({"DIFFERENCE", {2},
               QM_ESC(return cat({"(4 - EDITDISTANCE(SOUNDEX(", A(v, 1), "),SOUNDEX(", A(v, 2), ")))"});)});
  e.push_back({"HOUR", {1}, QM_ESC(return cat({"EXTRACT(HOUR FROM ", A(v, 1), ")"});)});
  e.push_back({"IFNULL", {2}, QM_ESC(return cat({"COALESCE(", A(v, 1), ",", A(v, 2), ")"});)});
  e.push_back({"INSERT", {4},
               QM_ESC(return cat({"SYSJDBC.ESCINSERT(", A(v, 1), ",", A(v, 2), ",", A(v, 3), ",", A(v, 4), ")"});)});
  e.push_back({"LCASE", {1}, QM_ESC(return cat({"LOWER(", A(v, 1), ")"});)});
  e.push_back({"LEFT", {2}, QM_ESC(return cat({"SUBSTRING(", A(v, 1), " FROM 1 FOR ", A(v, 2), ")"});)});
  e.push_back({"LENGTH", {1}, QM_ESC(return cat({"CHARACTER_LENGTH(", A(v, 1), ")"});)});
  // The searched text comes second in LOCATE but first in INDEX, so LOCATE('b',c) becomes
  // INDEX(c,'b').
  e.push_back({"LOCATE", {2}, QM_ESC(return cat({"INDEX(", A(v, 2), ",", A(v, 1), ")"});)});
  // LOG becomes LN, while LOG10 on the next line becomes LOG. The two do not chain, because a
  // replacement is not looked up again.
  e.push_back({"LOG", {1}, QM_ESC(return cat({"LN(", A(v, 1), ")"});)});
  e.push_back({"LOG10", {1}, QM_ESC(return cat({"LOG(", A(v, 1), ")"});)});
  e.push_back({"LTRIM", {1}, QM_ESC(return cat({"TRIM(LEADING FROM ", A(v, 1), ")"});)});
  e.push_back({"MINUTE", {1}, QM_ESC(return cat({"EXTRACT(MINUTE FROM ", A(v, 1), ")"});)});
  e.push_back({"MOD", {2}, QM_ESC(return cat({"(", A(v, 1), " MOD ", A(v, 2), ")"});)});
  e.push_back({"MONTH", {1}, QM_ESC(return cat({"EXTRACT(MONTH FROM ", A(v, 1), ")"});)});
  e.push_back({"NOW", {0}, QM_ESC(return "CURRENT_TIMESTAMP(0)";)});
  e.push_back({"PI", {0}, QM_ESC(return "3.14159265358979323";)});
  // An argument is accepted but dropped. The quotient runs from 0 to 0.999999999 and so stays
  // below 1. The count 1 is listed first because the error for a wrong count quotes the first one.
  e.push_back({"RAND", {1, 0}, QM_ESC(return "(CAST(RANDOM(0, 999999999) AS FLOAT) / 1000000000.0)";)});
  e.push_back({"REPEAT", {2}, QM_ESC(return cat({"SYSJDBC.ESCREPEAT(", A(v, 1), ",", A(v, 2), ")"});)});
  e.push_back({"REPLACE", {3}, QM_ESC(return cat({"OREPLACE(", A(v, 1), ",", A(v, 2), ",", A(v, 3), ")"});)});
  // RIGHT: skipped by the dispatch from database version 15.10 on.
  e.push_back({"RIGHT", {2}, QM_ESC(return cat({"SYSJDBC.ESCRIGHT(", A(v, 1), ",", A(v, 2), ")"});)});
  e.push_back({"RTRIM", {1}, QM_ESC(return cat({"TRIM(TRAILING FROM ", A(v, 1), ")"});)});
  e.push_back({"SECOND", {1}, QM_ESC(return cat({"EXTRACT(SECOND FROM ", A(v, 1), ")"});)});
  e.push_back({"SPACE", {1}, QM_ESC(return cat({"RPAD('', ", A(v, 1), ")"});)});
  e.push_back({"SUBSTRING", {3},
               QM_ESC(return cat({"SUBSTRING(", A(v, 1), " FROM ", A(v, 2), " FOR ", A(v, 3), ")"});)});
  e.push_back({"TRUNCATE", {2}, QM_ESC(return cat({"TRUNC(", A(v, 1), ",", A(v, 2), ")"});)});
  e.push_back({"UCASE", {1}, QM_ESC(return cat({"UPPER(", A(v, 1), ")"});)});
  e.push_back({"WEEK", {1}, QM_ESC(return cat({"EXTRACT(WEEK FROM ", A(v, 1), ")"});)});
  e.push_back({"YEAR", {1}, QM_ESC(return cat({"EXTRACT(YEAR FROM ", A(v, 1), ")"});)});
  e.push_back({"CONVERT", {2}, QM_ESC(return cat({"CAST(", A(v, 1), " AS ", convertType(A(v, 2)), ")"});)});
  // MONTH goes through ADD_MONTHS; other units multiply a one-unit interval. With SQL_TSI_DAY, 3
  // and d the text is ((d) + (3) * INTERVAL '1' DAY), with SQL_TSI_MONTH it is ADD_MONTHS(d,3).
  e.push_back({"TIMESTAMPADD", {3}, QM_ESC({
                 const std::string sUnit = intervalUnit(A(v, 1));
                 if (sUnit == "MONTH") return cat({"ADD_MONTHS(", A(v, 3), ",", A(v, 2), ")"});
                 return cat({"((", A(v, 3), ") + (", A(v, 2), ") * INTERVAL '1' ", sUnit, ")"});
               })});
  // The second argument is subtracted from the third: SQL_TSI_DAY, a and b give CAST((((b) - (a))
  // DAY) AS INTEGER).
  e.push_back({"TIMESTAMPDIFF", {3}, QM_ESC({
                 return cat({"CAST((((", A(v, 3), ") - (", A(v, 2), ")) ", intervalUnit(A(v, 1)), ") AS INTEGER)"});
               })});
}

#undef QM_ESC

// Both counts are compared with the assembled list in tables(), so an entry lost or added by
// accident stops the process there.
constexpr std::size_t kScalarFunctionCount = 38;
constexpr std::size_t kDirectiveCount = 65;
// At this number and above the RIGHT entry is passed over, and {fn RIGHT(c,2)} goes out as
// RIGHT(c,2).
constexpr std::uint32_t kRightTranslatedBelowVersion = 151000;

// ---- tables made once ----

struct ClausePattern {
  std::unique_ptr<RE2> re;
  const char* sReplacement;
  bool bFunc;
  bool bCall;
};

struct Tables {
  // quickClause returns an index into this list, so its order must stay the same as that of
  // kKeywords.
  std::vector<ClausePattern> clauses;
  std::vector<Entry> entries;
  std::vector<std::unique_ptr<RE2>> namePatterns;  // one per entry
  std::unique_ptr<RE2> anyName;                     // all names: blocks of other names skip the walk
  // Index of the RIGHT entry, found by name while the list is assembled, so the version test needs
  // no string comparison.
  std::size_t iRight = 0;
  // The entries of each name (upper case), in dispatch order: a function
  // name of ASCII characters is looked up here instead of matched against
  // every pattern (the patterns fold case beyond ASCII, so other names still
  // take them).
  std::unordered_map<std::string, std::vector<std::size_t>> mapEntriesByName;
};

// Dispatch names are pasted into regular expressions and used as map keys, so a character with a
// meaning in a pattern must not occur in them.
bool isPlainName(std::string_view s) {
  for (const char c : s) {
    if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_')) return false;
  }
  return true;
}

bool isASCII(std::string_view s) {
  for (const char c : s) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

// The first call builds the tables, and the language makes concurrent first calls wait for it. The
// object is never deleted, so references into it stay valid until the process ends, and nothing
// changes it after construction.
const Tables& tables() {
  static const Tables* const t = [] {
    auto* p = new Tables;
    const struct {
      const char* pattern;
      const char* replacement;
      bool bFunc;
      bool bCall;
    } clauses[] = {
        {R"((?i)^\{d\s+)", "date ", false, false},       {R"((?i)^\{t\s+)", "time ", false, false},
        {R"((?i)^\{ts\s+)", "timestamp ", false, false}, {R"((?i)^\{fn\s+)", "", true, false},
        {R"((?i)^\{oj\s+)", "", false, false},           {R"((?i)^\{call\s+)", "call ", false, true},
        {R"((?i)^\{escape\s+)", "escape ", false, false},
    };
    for (const auto& c : clauses) {
      p->clauses.push_back({std::make_unique<RE2>(c.pattern), c.replacement, c.bFunc, c.bCall});
    }
    // Scalar functions come first, then the directives; the position in this list is the dispatch
    // order and also the index into namePatterns.
    appendScalarFunctions(p->entries);
    escape::appendDirectiveEntries(p->entries);
    if (p->entries.size() != kScalarFunctionCount + kDirectiveCount) {
      std::fprintf(stderr, "escape dispatch list has %zu entries\n", p->entries.size());
      std::abort();
    }
    // Gives (?i)^(?:ATAN2|CHAR|...)$. Without the group the anchors would bind just to the first
    // and last names, and a longer name containing one of the others would match.
    std::string sAny = "(?i)^(?:";
    for (std::size_t i = 0; i < p->entries.size(); ++i) {
      const std::string sName = p->entries[i].sName;
      if (sName == "RIGHT") p->iRight = i;
      p->namePatterns.push_back(std::make_unique<RE2>("(?i)^" + sName + "$"));
      if (!isPlainName(sName)) {
        std::fprintf(stderr, "escape dispatch name %s is not a plain name\n", sName.c_str());
        std::abort();
      }
      // Indices are appended in ascending order, so entries that share a name keep their dispatch
      // order.
      p->mapEntriesByName[escape::toUpperASCII(sName)].push_back(i);
      sAny += (i ? "|" : "") + sName;
    }
    p->anyName = std::make_unique<RE2>(sAny + ")$");
    return p;
  }();
  return *t;
}

// Clause, function and directive patterns are made in one step.
const qm::StartupStep g_escapeTablesStep(qm::StartupStage::DriverTables, load_order::kEscapeClausePatterns,
                                         "escape clause, function and directive patterns",
                                         [] { (void)tables(); });

// ---- the lexer ----

struct BlockElement {
  // An offset into the output, not the input. It is not a pointer because the output string may
  // move when it grows.
  std::int64_t iBlockStart = 0;
  bool bFunc = false;
  bool bCall = false;
  std::int64_t nParenDepth = 0;
  // Counts closed outermost pairs. A call block that ends with 0 gets empty parentheses, and a
  // second outermost pair in one block is refused.
  std::int64_t nParenPairCount = 0;
  // Output offsets of the outermost opening parenthesis, the commas directly inside it and its
  // closing one. For {fn MOD(a,b)} at the start of a text the output is MOD(a,b) and the offsets
  // are 3, 5 and 7.
  std::vector<std::int64_t> aiSeparators;
};

qm::Error driverError(const EscapeSession& session, const ErrorDescriptor& desc, const qm::Error& cause = {}) {
  return makeDriverError(session.Connection(), cause, desc);
}

// Tries one clause pattern at the brace; on a match appends the replacement
// and reports the length of the whole match.
bool processEscapeClause(const RE2& re, const char* sReplacement, std::string_view sRest, std::string& out,
                         std::size_t& nConsumed) {
  re2::StringPiece m;
  if (!re.Match(re2::StringPiece(sRest.data(), sRest.size()), 0, sRest.size(), RE2::ANCHOR_START, &m, 1)) {
    return false;
  }
  out += sReplacement;
  nConsumed = m.size();
  return true;
}

// The clause at a brace without the patterns, for a keyword of ASCII letters
// followed by an ASCII byte: the index of its clause and the length of the
// match (brace, keyword and the white space after it), or -1 for none. A
// byte beyond ASCII right after the letters leaves it to the patterns
// (their case folding reaches beyond ASCII): -2.
int quickClause(std::string_view sRest, std::size_t& nConsumed) {
  // In the order of the clause patterns.
  static constexpr std::string_view kKeywords[] = {"D", "T", "TS", "FN", "OJ", "CALL", "ESCAPE"};
  // Starts behind the brace. For "{ts '" the letters end at n = 3, the word is ts, the index is 2,
  // and one space makes nConsumed 4.
  std::size_t n = 1;
  while (n < sRest.size() && ((sRest[n] >= 'a' && sRest[n] <= 'z') || (sRest[n] >= 'A' && sRest[n] <= 'Z'))) ++n;
  if (n < sRest.size() && static_cast<unsigned char>(sRest[n]) >= 0x80) return -2;
  const std::string_view sWord = sRest.substr(1, n - 1);
  // The same five characters that \s stands for in RE2; a vertical tab is not among them. A
  // different set would make this road and the patterns disagree.
  auto isSpace = [](char c) { return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' '; };
  // The keyword needs white space behind it, so {d'...' and a text that ends right after {fn both
  // yield no clause.
  if (n >= sRest.size() || !isSpace(sRest[n])) return -1;
  for (int i = 0; i < static_cast<int>(std::size(kKeywords)); ++i) {
    if (!equalFoldASCII(sWord, kKeywords[i])) continue;
    while (n < sRest.size() && isSpace(sRest[n])) ++n;
    nConsumed = n;
    return i;
  }
  return -1;
}

// Offsets outside the string are clamped and a reversed range gives an empty view. The view points
// into out and is void once out is changed.
std::string_view slice(const std::string& out, std::int64_t from, std::int64_t to) {
  const auto n = static_cast<std::int64_t>(out.size());
  from = std::clamp<std::int64_t>(from, 0, n);
  to = std::clamp<std::int64_t>(to, from, n);
  return std::string_view(out).substr(static_cast<std::size_t>(from), static_cast<std::size_t>(to - from));
}

// Runs one dispatch entry against the block (escFunc): whether it took it.
bool applyEntry(std::size_t iEntry, Context& ctx, const BlockElement& blk, const BlockView& v, std::string& out,
                qm::Error& err);

// Returns false when the name does not match, which lets the walk go on. A match counts as taken
// even if it fails; the failure is then in err.
bool escFunc(std::size_t iEntry, Context& ctx, const BlockElement& blk, const BlockView& v, std::string& out,
             qm::Error& err) {
  const Tables& t = tables();
  if (!RE2::FullMatch(re2::StringPiece(v.sFuncName.data(), v.sFuncName.size()), *t.namePatterns[iEntry])) {
    return false;
  }
  return applyEntry(iEntry, ctx, blk, v, out, err);
}

// The entry whose name the block's name is: checks the argument count and
// puts the entry's text in place of the block.
bool applyEntry(std::size_t iEntry, Context& ctx, const BlockElement& blk, const BlockView& v, std::string& out,
                qm::Error& err) {
  const Entry& entry = tables().entries[iEntry];
  bool bAccepted = false;
  for (int n : entry.anArgCounts) bAccepted |= (n == -1 || n == v.nArgCount);
  // A wrong count ends the dispatch of the block with an error; a later entry of the same name is
  // not tried.
  if (!bAccepted) {
    err = driverError(ctx.session, Rep3(E_405, redactProvidedTokens(v.sFuncName, ctx.rows),
                                        entry.anArgCounts.front(), v.nArgCount));
    return true;
  }
  // The producer has to run before out is cut, because the name and arguments in v are views of
  // the very text that is about to be removed.
  std::string sText = entry.fn(ctx, v, err);
  // Everything from the block's start is replaced: with SELECT MOD(a,b) and a start of 7, "SELECT
  // " stays and "(a MOD b)" is appended.
  out.resize(slice(out, 0, blk.iBlockStart).size());
  out += sText;
  return true;
}

// Called when a function block closes, with its body at the end of out. Nested blocks have been
// replaced by then, so an argument holds their finished SQL. A name without an entry is no error:
// the body stays as written, just without the braces and the fn keyword.
qm::Error processEscapeBlock(Context& ctx, const BlockElement& blk, std::string& out, bool bPatternsOnly) {
  const std::vector<std::int64_t>& seps = blk.aiSeparators;
  BlockView v;
  // With no parentheses, as in {fn CURDATE}, the name reaches to the end of the output and the
  // argument count is 0.
  v.sFuncName =
      trimUnicodeSpace(slice(out, blk.iBlockStart, seps.empty() ? static_cast<std::int64_t>(out.size()) : seps.front()));
  // A list that is not empty holds at least the two parentheses, since the caller refuses unclosed
  // ones. Offsets 3, 5 and 7 mean two arguments: one between 3 and 5, one between 5 and 7.
  v.nArgCount = seps.empty() ? 0 : static_cast<int>(seps.size() - 1);
  // Arguments past the fourth are counted but not cut out; they can be reached through sAllArgs.
  for (int i = 0; i < v.nArgCount && i < 4; ++i) {
    v.asArgs[i] = trimUnicodeSpace(slice(out, seps[i] + 1, seps[i + 1]));
  }
  // NOW() has two separators and would count as one empty argument, so it is set to 0 and matches
  // entries that take none. F(,) keeps its count of 2.
  if (v.nArgCount == 1 && v.asArgs[0].empty()) v.nArgCount = 0;
  if (seps.size() >= 2) v.sAllArgs = trimUnicodeSpace(slice(out, seps.front() + 1, seps.back()));

  if (escape::debugOn(ctx)) {
    escape::debugLine(ctx, qm::Sprintf("processEscapeBlock: abyFuncName=%v nActualArgCount=%v a1=%v a2=%v a3=%v a4=%v",
                                       v.sFuncName, v.nArgCount, v.asArgs[0], v.asArgs[1], v.asArgs[2], v.asArgs[3]));
  }

  const Tables& t = tables();
  const std::uint32_t uDatabaseVersionNumber = ctx.session.Config().M_uDatabaseVersionNumber;
  // The map replaces the pattern walk for ASCII names unless the caller wants patterns throughout;
  // both roads must pick the same entry.
  if (!bPatternsOnly && isASCII(v.sFuncName)) {
    const auto it = t.mapEntriesByName.find(escape::toUpperASCII(v.sFuncName));
    if (it == t.mapEntriesByName.end()) return {};
    // applyEntry takes the block on every path, so the first entry that is not skipped decides the
    // result.
    for (const std::size_t i : it->second) {
      if (i == t.iRight && uDatabaseVersionNumber >= kRightTranslatedBelowVersion) continue;
      qm::Error err;
      if (applyEntry(i, ctx, blk, v, out, err)) return err;
    }
    return {};
  }
  // One match against all names spares the walk through every pattern when no entry can apply.
  if (!RE2::FullMatch(re2::StringPiece(v.sFuncName.data(), v.sFuncName.size()), *t.anyName)) return {};
  for (std::size_t i = 0; i < t.entries.size(); ++i) {
    if (i == t.iRight && uDatabaseVersionNumber >= kRightTranslatedBelowVersion) continue;
    qm::Error err;
    if (escFunc(i, ctx, blk, v, out, err)) return err;
  }
  return {};
}

std::string joinLines(const std::vector<std::string>& as) {
  std::string s;
  for (std::size_t i = 0; i < as.size(); ++i) {
    if (i) s += '\n';
    s += as[i];
  }
  return s;
}

// A file path with a control character (a line feed, which the escape
// translation turns into a carriage return, a tab, a NUL) would name another
// file than the one written: such a path is refused. The path is shown with
// its control characters escaped.
bool holdsControlCharacter(const std::string& s) {
  // The cast matters: where char is signed, bytes of a UTF-8 sequence would be negative and pass
  // for control characters.
  return std::any_of(s.begin(), s.end(), [](char c) {
    const auto b = static_cast<unsigned char>(c);
    return b < 0x20 || b == 0x7F;
  });
}

// Makes a refused path readable on one line of an error message: a byte of 1 is shown as \x01,
// while bytes from 0x80 up are copied.
std::string visiblePath(const std::string& s) {
  std::string t;
  for (char c : s) {
    const auto b = static_cast<unsigned char>(c);
    if (c == '\n') t += "\\n";
    else if (c == '\r') t += "\\r";
    else if (c == '\t') t += "\\t";
    else if (b < 0x20 || b == 0x7F) t += qm::Sprintf("\\x%02x", static_cast<unsigned>(b));
    else t += c;
  }
  return t;
}

// Reports the first offending path, the four read paths before the export path; an unset path is
// empty and passes. Tokens are redacted before the characters are escaped, because escaping could
// alter a token so that it no longer matches.
qm::Error refuseControlCharacters(const EscapeSession& session, const RequestSettings& rows) {
  const std::pair<const char*, const std::string*> paths[] = {
      {"QUELMARK_READ_CSV", &rows.m_sCSVPathName},
      {"QUELMARK_READ_PARQUET", &rows.m_sParquetPathName},
      {"QUELMARK_READ_JSON", &rows.m_sJSONPathName},
      {"QUELMARK_READ_JSONL", &rows.m_sJSONLPathName},
  };
  for (const auto& [sName, pPath] : paths) {
    if (holdsControlCharacter(*pPath))
      return driverError(session, Rep2(E_575, sName, visiblePath(redactProvidedTokens(*pPath, rows))),
                         qm::Error::New("the file path holds a control character"));
  }
  if (holdsControlCharacter(rows.m_sExportPathName))
    return driverError(session,
                       Rep2(E_575, writeFileEscFuncName(rows.m_nFileExporterType),
                            visiblePath(redactProvidedTokens(rows.m_sExportPathName, rows))),
                       qm::Error::New("the file path holds a control character"));
  return {};
}

// Runs after the directives have filled rows. The translated text is stored first, since the later
// steps read it as the request being asked about and overwrite it with the answer. A failed check
// therefore leaves rows partly updated.
qm::Error postProcess(EscapeSession& session, RequestSettings& rows, std::string out) {
  rows.m_sNativeSQL = std::move(out);
  const NativeSQLConfig& config = session.Config();

  if (qm::Error err = refuseControlCharacters(session, rows)) return err;

  // Applies just when a value was set: the database must support the feature, and neither rushfill
  // nor rushdrain may be tried or required along with it.
  if (rows.m_byAGKR != 0) {
    if (config.M_uAGKRSupport != 1) return driverError(session, E_429);
    if (rows.m_bTryRushfill || rows.m_bRequireRushfill) return driverError(session, E_428);
    if (rows.m_bTryRushdrain || rows.m_bRequireRushdrain) return driverError(session, E_427);
  }

  // With the same text for both, a quote could not be told from the end of a field.
  if (rows.m_sFieldQuote == rows.m_sFieldSeparator) return driverError(session, Rep1(E_550, redactProvidedTokens(rows.m_sFieldQuote, rows)));

  if (!rows.m_sExportPathName.empty()) {
    // A request that runs nothing (quelmark_nativesql, a prepare) writes no file.
    if (rows.m_bNoExecute || rows.m_bPrepare) {
      // The type is reset with the path so that the two stay consistent.
      rows.m_sExportPathName.clear();
      rows.m_nFileExporterType = 0;
    } else if (qm::Error err = session.EnsureWritableFile(rows.m_sExportPathName)) {
      return driverError(session, Rep2(E_548, writeFileEscFuncName(rows.m_nFileExporterType),
                                              redactProvidedTokens(rows.m_sExportPathName, rows)),
                         err);
    }
  }

  // An empty text asks for the session's own number. Otherwise the text names a request, and the
  // answer is the control number of its bulk manager, or an empty text if there is none of a known
  // kind that is connected.
  if (rows.m_bLSN) {
    if (!rows.m_bNoExecute) return driverError(session, E_426);
    if (rows.m_bGetErrors) return driverError(session, E_425);
    if (rows.m_bGetWarnings) return driverError(session, E_424);
    if (rows.m_sNativeSQL.empty()) {
      rows.m_sNativeSQL = std::to_string(session.LogonSequenceNumber());
    } else {
      const std::optional<BulkManagerFacts> mgr = session.FindBulkManager(trimUnicodeSpace(rows.m_sNativeSQL));
      if (mgr && mgr->kind != BulkManagerFacts::Kind::Other && mgr->bConnected) {
        rows.m_sNativeSQL = std::to_string(mgr->uControlLogonSequenceNumber);
      } else {
        rows.m_sNativeSQL.clear();
      }
    }
  }

  // Sequence number, errors and warnings exclude one another through these checks, so at most one
  // of the three blocks replaces the text.
  if (rows.m_bGetErrors) {
    if (!rows.m_bNoExecute) return driverError(session, E_423);
    if (rows.m_bGetWarnings) return driverError(session, E_422);
    rows.m_sNativeSQL = session.RowErrorsText(rows.m_sNativeSQL);
  }

  if (rows.m_bGetWarnings) {
    if (!rows.m_bNoExecute) return driverError(session, E_421);
    // Unlike the sequence number, warnings can be read from a manager that is not connected.
    const std::optional<BulkManagerFacts> mgr = session.FindBulkManager(trimUnicodeSpace(rows.m_sNativeSQL));
    rows.m_sNativeSQL =
        mgr && mgr->kind != BulkManagerFacts::Kind::Other ? joinLines(mgr->asWarnings) : std::string();
  }

  // Comes last and overrides whatever the text or the caller had set for these two.
  if (rows.m_bPrepare) {
    rows.m_byRPO = 'S';
    rows.m_bFakeResultSets = false;
  }
  return {};
}

// bLexAlways turns off the shortcuts for plain text, the tail and quick keyword matching, without
// changing the result. On a syntax error postProcess does not run, though directives already
// handled may have changed rows.
qm::Error translate(EscapeSession& session, std::string_view sRequestText, RequestSettings& rows,
                    bool bLexAlways) {
  const ConParams& params = session.Params();
  // Export text is not trimmed: the binary block in it is recognized by its exact remaining
  // length, and its last bytes could look like white space.
  const bool bExport = equalFoldASCII(params.M_sPartition, "EXPORT");
  // A rows handle given beside the text stands for its directive in front
  // of it: the text's own leading white space then stays.
  const std::string_view in = bExport ? sRequestText : trimUnicodeSpaceFrom(sRequestText, !rows.m_bRowsHandleBeside);
  // Without a brace or a line feed every character below is copied as it
  // stands, whatever the quotes, comments and pass-through markers around it.
  if (!bLexAlways && !escape::lexerCanChange(in)) return postProcess(session, rows, std::string(in));
  const Tables& t = tables();
  Context ctx{session, rows};

  std::string out;
  out.reserve(in.size() + 16);
  std::vector<BlockElement> stack;
  int nState = 0;
  std::size_t i = 0;

  static constexpr std::string_view kBeginPassThru = "@BEGIN_PASS_THRU";
  static constexpr std::string_view kEndPassThru = "@END_PASS_THRU";

  // Past the last brace and line feed, with no block open, every character
  // is copied as it stands: the rest goes in one step.
  const std::size_t iLastSpecial = in.find_last_of("{}\n");
  while (i < in.size()) {
    const std::string_view rest = in.substr(i);
    if (stack.empty() && (iLastSpecial == std::string_view::npos || i > iLastSpecial) && !bLexAlways) {
      out += rest;
      break;
    }
    const char c = rest[0];
    // Where the current character will land in the output; block starts and separators are
    // recorded with it.
    const auto pos = static_cast<std::int64_t>(out.size());

    // Only outside a block: the tail of a directive is never a block body.
    if (bExport && rows.m_bSendOnly && stack.empty() &&
        static_cast<std::int64_t>(rest.size()) == session.RushdrainReqMsgLen()) {
      out += rest;  // the bulk export's binary block request
      break;
    }
    // Each character is handled by itself, so a CR LF pair becomes two carriage returns. The line
    // end also closes a -- comment.
    if ((nState == 0 || nState == 1) && (c == '\r' || c == '\n')) {
      out += '\r';
      ++i;
      nState = 0;
      continue;
    }
    // A doubled quote needs no case of its own: in 'it''s' the second quote closes the literal and
    // the third opens it again at once.
    if ((nState == 0 || nState == 3) && c == '\'') {
      out += c;
      ++i;
      nState = nState == 0 ? 3 : 0;
      continue;
    }
    if ((nState == 0 || nState == 4) && c == '"') {
      out += c;
      ++i;
      nState = nState == 0 ? 4 : 0;
      continue;
    }
    if (nState == 0 && rest.starts_with("--")) {
      out += "--";
      i += 2;
      nState = 1;
      continue;
    }
    if (nState == 0 && rest.starts_with("/*")) {
      out += "/*";
      i += 2;
      nState = 2;
      continue;
    }
    if (nState == 2 && rest.starts_with("*/")) {
      out += "*/";
      i += 2;
      nState = 0;
      continue;
    }
    // Up to the end marker, quotes, braces and line feeds are copied unchanged. Both markers stay
    // in the output and must be written in upper case.
    if (nState == 0 && rest.starts_with(kBeginPassThru)) {
      out += kBeginPassThru;
      i += kBeginPassThru.size();
      nState = 5;
      continue;
    }
    if (nState == 5 && rest.starts_with(kEndPassThru)) {
      out += kEndPassThru;
      i += kEndPassThru.size();
      nState = 0;
      continue;
    }
    if (nState == 0 && c == '{') {
      // Tested before the push, so the stack never holds more than the limit.
      if (stack.size() >= MAX_ESCAPE_NESTING_DEPTH) {
        return driverError(session, Rep1(E_435, rest),
                           qm::Error::New(qm::Sprintf("escape clauses are nested more than %v levels deep",
                                                      MAX_ESCAPE_NESTING_DEPTH)));
      }
      BlockElement blk;
      blk.iBlockStart = pos;
      std::size_t nConsumed = 0;
      bool bMatched = false;
      const int iQuick = bLexAlways ? -2 : quickClause(rest, nConsumed);
      if (iQuick >= 0) {
        const ClausePattern& cp = t.clauses[static_cast<std::size_t>(iQuick)];
        out += cp.sReplacement;
        blk.bFunc = cp.bFunc;
        blk.bCall = cp.bCall;
        bMatched = true;
      }
      // The range is empty unless quickClause answered -2 or was bypassed; with -1 the brace goes
      // straight to the error below.
      for (const ClausePattern& cp : iQuick == -2 ? std::span<const ClausePattern>(t.clauses)
                                                  : std::span<const ClausePattern>()) {
        if (processEscapeClause(*cp.re, cp.sReplacement, rest, out, nConsumed)) {
          blk.bFunc = cp.bFunc;
          blk.bCall = cp.bCall;
          bMatched = true;
          break;
        }
      }
      if (!bMatched) return driverError(session, Rep1(E_435, rest));
      stack.push_back(std::move(blk));
      i += nConsumed;
      continue;
    }
    if (nState == 0 && c == '}') {
      ++i;
      if (stack.empty()) return driverError(session, E_434);
      const BlockElement blk = std::move(stack.back());
      stack.pop_back();
      // Without this check a function block could reach processEscapeBlock with an opening
      // separator and no closing one.
      if (blk.nParenDepth > 0) return driverError(session, E_433);
      // {call p;} becomes call p(): the semicolons go first so that the parentheses follow the
      // name.
      if (blk.bCall && blk.nParenPairCount == 0) {
        while (!out.empty() && out.back() == ';') out.pop_back();
        out += "()";
      } else if (blk.bFunc) {
        // Replacing the inner text leaves the outer blocks' offsets valid, since they all lie
        // before this block's start.
        if (qm::Error err = processEscapeBlock(ctx, blk, out, bLexAlways)) return err;
      }
      continue;
    }
    // Only the innermost open block counts the character, and one inside a literal or comment does
    // not get here. The character itself is copied at the end of the loop.
    if (nState == 0 && !stack.empty() && (c == '(' || c == ')' || c == ',')) {
      BlockElement& blk = stack.back();
      if (c == '(') {
        if (blk.nParenDepth == 0) {
          // A second outermost pair, as in {fn F(a)(b)}, would make the separator list ambiguous.
          if (blk.nParenPairCount > 0) return driverError(session, E_432);
          blk.aiSeparators.push_back(pos);
        }
        ++blk.nParenDepth;
      } else if (c == ')') {
        // Compares the depth before it is lowered, so 1 means the outermost pair closes here. A
        // stray closing parenthesis takes the depth to -1 and is refused below.
        if (blk.nParenDepth-- == 1) {
          ++blk.nParenPairCount;
          blk.aiSeparators.push_back(pos);
        }
        if (blk.nParenDepth < 0) return driverError(session, E_431);
      } else if (blk.nParenDepth == 1) {
        // Commas deeper down belong to an inner call: MOD(f(a,b),c) records 3, 10 and 12 and skips
        // the comma at 7.
        blk.aiSeparators.push_back(pos);
      }
    }
    // Copies a whole character so that its continuation bytes are not examined singly. An invalid
    // byte counts as length 1 and is copied unchanged.
    const std::size_t n = escape::decodeUtf8(rest).len;
    out += rest.substr(0, n);
    i += n;
  }

  // Also reached when the closing brace was swallowed by an unclosed literal, comment or
  // pass-through section.
  if (!stack.empty()) return driverError(session, E_430);
  return postProcess(session, rows, std::move(out));
}

}  // namespace

std::string_view trimUnicodeSpace(std::string_view s) { return trimUnicodeSpaceFrom(s, true); }

// The result is a view into s and lives no longer than its text. A string of nothing but white
// space gives an empty view.
std::string_view trimUnicodeSpaceFrom(std::string_view s, bool bFront) {
  std::size_t begin = 0;
  while (bFront && begin < s.size()) {
    const escape::Utf8Char ch = escape::decodeUtf8(s.substr(begin));
    if (!isUnicodeSpace(ch.cp)) break;
    begin += ch.len;
  }
  std::size_t end = s.size();
  while (end > begin) {
    // The last character: a lead byte and at most three continuation bytes;
    // anything else ends in a byte that reads alone, which is no space.
    std::size_t k = end - 1;
    for (int n = 0; k > begin && n < 3 && (static_cast<unsigned char>(s[k]) & 0xC0) == 0x80; ++n) --k;
    const escape::Utf8Char ch = escape::decodeUtf8(s.substr(k, end - k));
    // The character must fill the bytes up to end exactly. For U+3000, stored as E3 80 80, k goes
    // back two bytes, the length is 3 and all three are dropped; a broken sequence has length 1
    // and stops the trimming.
    if (ch.len != end - k || !isUnicodeSpace(ch.cp)) break;
    end = k;
  }
  return s.substr(begin, end - begin);
}

std::string writeFileEscFuncName(std::int32_t nFileExporterType) {
  const std::map<int, std::string>& names = mapWriteFileEscFuncNames();
  const auto it = names.find(nFileExporterType);
  return it == names.end() ? std::string() : it->second;
}

std::string redactProvidedTokens(std::string_view sText, const RequestSettings& rows) {
  std::string s(sText);
  for (const std::string& sToken : rows.m_asProvidedTokens) {
    // An empty token is found at every position, and the loop below would go on inserting masks
    // without end.
    if (sToken.empty()) continue;
    const std::string sMask = qm::Sprintf("<token length=%v>", sToken.size());
    // The search resumes behind the mask, so a token that occurs in the mask's own wording is not
    // replaced over and over. A token of 6 bytes shows as <token length=6>.
    for (std::size_t at = s.find(sToken); at != std::string::npos; at = s.find(sToken, at + sMask.size())) {
      s.replace(at, sToken.size(), sMask);
    }
  }
  return s;
}

// The trace lines carry the outcome but not the request text, which could hold a token.
qm::Error toNativeSQL(EscapeSession& session, std::string_view sRequestText, RequestSettings& rows) {
  const bool bTrace = session.Params().M_uLog & LOG_TRACE;
  if (bTrace) logMsg(LOG_TAG_DRIVER, "TRACE", "> enter toNativeSQL");
  qm::Error err = translate(session, sRequestText, rows, false);
  if (bTrace) {
    logMsg(LOG_TAG_DRIVER, "TRACE",
           qm::Sprintf("< leave toNativeSQL %v", err ? std::string_view("failed") : std::string_view("ok")));
  }
  return err;
}

qm::Error escape::toNativeSQLByLexer(EscapeSession& session, std::string_view sRequestText, RequestSettings& rows) {
  return translate(session, sRequestText, rows, true);
}

// ---- EscapeSessionRecord ----

std::optional<BulkManagerFacts> EscapeSessionRecord::FindBulkManager(std::string_view sRequest) const {
  // The lookup takes the request text exactly as given; postProcess trims it beforehand.
  const auto it = mapRequestToManager.find(sRequest);
  if (it == mapRequestToManager.end()) return std::nullopt;
  return it->second;
}

// An unknown request and one without errors both give an empty text.
std::string EscapeSessionRecord::RowErrorsText(std::string_view sNativeSQL) const {
  const auto it = mapRequestToErrors.find(sNativeSQL);
  return it == mapRequestToErrors.end() ? std::string() : joinLines(it->second);
}

qm::Result<std::string> EscapeSessionRecord::ProvideToken() {
  // The mode is tested before the stored error, so outside token mode the caller gets E_354
  // whatever the record holds.
  if (!bTokenMode) return makeDriverError(pConnection, {}, E_354);
  if (errToken) return errToken;
  return sToken;
}

// The three arguments are ignored: the record answers with its stored error, if set, or its stored
// reply.
qm::Result<std::string> EscapeSessionRecord::WebService(std::string_view, std::string_view, std::string_view) {
  if (!bTokenMode) return makeDriverError(pConnection, {}, E_358);
  if (errWebService) return errWebService;
  return sWebServiceReply;
}

qm::Error EscapeSessionRecord::EnsureWritableFile(const std::string& sPath) {
  // As the writer opens it: only a regular file, never a symbolic link at
  // the last component, and without waiting on a FIFO or a device.
  return ensureWritableExportFile(sPath);
}

}  // namespace quelmarksql
