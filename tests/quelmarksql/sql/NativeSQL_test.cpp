// Request-text lexer, escape clauses and scalar-function translation.
#include "quelmarksql/sql/NativeSQL.h"

#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "quelmarksql/NativeSQLTestSupport.h"
#include "quelmarksql/sql/EscapeDirectives.h"
#include "quelmarksql/session/QuelmarkConnection.h"

namespace quelmarksql {
namespace {

using testsupport::ErrorCode;
using testsupport::Translate;

// Runs request texts through the translator and compares the native SQL, or the error code and
// message, with fixed expectations. Most tests are tables: successful translations go through one
// shared helper, while failures are looped over in the test that owns them. A session record
// carries the inputs besides the text, such as partition, database version, connection and message
// length, so tests that depend on one of these set it before translating. Later tests check that
// the short road for plain texts agrees with the full lexer, and where the limit on nested clauses
// lies.
struct Vector {
  const char* name;
  std::string in;
  std::string out;
};

// Translates each vector with the same session, so a row must not depend on state left by the one
// before it. An unexpected error ends the helper at that row and leaves the rest of the table
// unchecked, because ASSERT_FALSE returns from the enclosing function; this is also why the helper
// returns void. A mere difference in the output is recorded and the loop goes on.
void ExpectTranslations(EscapeSessionRecord& session, const std::vector<Vector>& vectors) {
  for (const Vector& v : vectors) {
    // The rows share one assertion line, so a failure could not be told apart without the row's
    // name in the trace.
    SCOPED_TRACE(v.name);
    const auto r = Translate(session, v.in);
    ASSERT_FALSE(r.err) << r.err.Text();
    EXPECT_EQ(r.rows.m_sNativeSQL, v.out);
  }
}

// Outside literals, quoted names, comments and pass-through regions an LF becomes a CR, while an
// existing CR stays; CR LF therefore ends as two CRs. The line end that closes a line comment
// already counts as outside it and is converted. In the last row the byte E0 announces a
// three-byte character: a lexer that took three bytes on trust would swallow the closing quote and
// the blank, stay inside the literal and leave {fn PI} untranslated.
TEST(NativeSQLLexer, LineEndsLiteralsCommentsAndPassThrough) {
  EscapeSessionRecord session;
  ExpectTranslations(session, {
      {"CR LF gives two CRs", "SELECT 1\r\nFROM t", "SELECT 1\r\rFROM t"},
      {"lone LF gives CR", "SELECT 1\nFROM t", "SELECT 1\rFROM t"},
      {"lone CR stays", "SELECT 1\rFROM t", "SELECT 1\rFROM t"},
      {"quoted literal keeps line ends", "SELECT 'a\r\nb\nc'", "SELECT 'a\r\nb\nc'"},
      {"doubled quote inside literal", "SELECT 'it''s\n{fn x}'", "SELECT 'it''s\n{fn x}'"},
      {"double-quoted name keeps line ends", "SELECT \"a\nb\" FROM t", "SELECT \"a\nb\" FROM t"},
      {"block comment keeps line ends and braces", "SELECT /* a\r\n{ } */ 1", "SELECT /* a\r\n{ } */ 1"},
      {"line comment ended by LF", "SELECT 1 -- note {\nFROM t", "SELECT 1 -- note {\rFROM t"},
      {"line comment ended by CR LF", "SELECT 1 -- note\r\nFROM t", "SELECT 1 -- note\r\rFROM t"},
      {"pass-through region copied with markers", "@BEGIN_PASS_THRU {x} a\r\nb @END_PASS_THRU\n{fn PI}",
       "@BEGIN_PASS_THRU {x} a\r\nb @END_PASS_THRU\r3.14159265358979323"},
      {"braces inside literal untouched", "SELECT '{fn x}'", "SELECT '{fn x}'"},
      {"trimmed", "  SELECT 1  ", "SELECT 1"},
      {"unicode white space trimmed", "\xC2\xA0\tSELECT 1\xE3\x80\x80\n", "SELECT 1"},
      {"empty", "", ""},
      {"all blank", " \r\n\t ", ""},
      {"open literal at end is no error", "SELECT 'abc", "SELECT 'abc"},
      {"open comment at end is no error", "SELECT /* abc", "SELECT /* abc"},
      {"UTF-8 copied by characters", "SELECT '\xC3\xA4' || {fn UCASE(\xC3\xB1)}", "SELECT '\xC3\xA4' || UPPER(\xC3\xB1)"},
      {"invalid UTF-8 byte before quote does not swallow it", "SELECT '\xE0' {fn PI}",
       "SELECT '\xE0' 3.14159265358979323"},
  });
}

TEST(NativeSQLLexer, ExportPartitionKeepsTextAsGiven) {
  EscapeSessionRecord session;
  // The partition name is matched without regard to case: it is lower case here and upper case in
  // the comparison of the two roads below. In this partition the blanks at both ends survive,
  // which the ordinary road trims.
  session.params.M_sPartition = "export";
  auto r = Translate(session, "  SELECT 1  ");
  ASSERT_FALSE(r.err);
  EXPECT_EQ(r.rows.m_sNativeSQL, "  SELECT 1  ");

  // The bulk export's binary block request behind its directives is copied unchanged.
  session.nRushdrainReqMsgLen = 4;
  // The explicit length is needed because the first byte is NUL; built from the plain literal the
  // string would be empty. The other three bytes are a brace, a line feed and a quote, each of
  // which the lexer would act on, so an unchanged result shows that the block was not scanned. The
  // length equals the message length set on the session.
  const std::string block("\x00{\n'", 4);
  r = Translate(session, "{fn quelmark_provide(request_scope_send_only)}" + block);
  ASSERT_FALSE(r.err) << r.err.Text();
  EXPECT_EQ(r.rows.m_sNativeSQL, block);
  // Without send-only the same bytes are ordinary text.
  r = Translate(session, "SELECT 1" + block);
  // The message length is still 4 here, so the length alone does not switch on the copying. The
  // lexer reaches the brace in the block, finds no clause keyword behind it and reports 435.
  EXPECT_EQ(ErrorCode(r.err), 435);
}

// A keyword must be followed by white space, and a run of it shrinks to one blank in the output. A
// call without arguments gains its parentheses and loses trailing semicolons, but once arguments
// are present the text behind them is kept, semicolon included. A clause inside another is
// replaced in place, as the date within the join condition shows.
TEST(NativeSQLLexer, EscapeClauses) {
  EscapeSessionRecord session;
  ExpectTranslations(session, {
      {"date", "{d '2024-01-31'}", "date '2024-01-31'"},
      {"time", "{t '10:00:00'}", "time '10:00:00'"},
      {"timestamp, upper case, two blanks", "{TS  '2024-01-31 10:00:00'}", "timestamp '2024-01-31 10:00:00'"},
      {"keyword followed by LF", "{d\n'2024-01-31'}", "date '2024-01-31'"},
      {"call without parentheses", "{call p}", "call p()"},
      {"call with semicolons", "{call p;;}", "call p()"},
      {"call with arguments", "{call p(1,2)}", "call p(1,2)"},
      {"call with arguments keeps semicolon", "{call p(1);}", "call p(1);"},
      {"outer join", "{oj a LEFT OUTER JOIN b ON (a.x = b.x)}", "a LEFT OUTER JOIN b ON (a.x = b.x)"},
      {"like escape", "x LIKE 'a!%' {escape '!'}", "x LIKE 'a!%' escape '!'"},
      {"clauses nest", "{oj a JOIN b ON (b.d = {d '2024-01-31'})}", "a JOIN b ON (b.d = date '2024-01-31')"},
  });
}

// The parenthesis codes depend on where the count goes wrong: 433 when the brace closes with a
// parenthesis still open, 431 when one closes that was never opened, 432 when a second pair starts
// beside the first at the outer level, and 430 when the text ends before the brace. Code 435
// quotes the text from the offending brace to the end of the request, not just the block. The
// lower-case pass-through marker is not recognized, so the brace behind it is read as an escape.
TEST(NativeSQLLexer, SyntaxErrors) {
  struct {
    const char* in;
    int code;
    const char* text;
  } cases[] = {
      {"{d'2024-01-31'}", 435, "Unrecognized escape syntax {d'2024-01-31'}"},
      {"SELECT {x} FROM t", 435, "Unrecognized escape syntax {x} FROM t"},
      {"@begin_pass_thru {x}", 435, "Unrecognized escape syntax {x}"},
      {"SELECT 1 }", 434, "Unexpected escape syntax character }"},
      {"{fn f(a}", 433, "Too many open parentheses inside escape syntax"},
      {"{fn f(a))}", 431, "Too many close parentheses inside escape syntax"},
      {"{fn f)}", 431, "Too many close parentheses inside escape syntax"},
      {"{fn f(a)", 430, "Missing escape syntax character }"},
      {"{oj a JOIN b ON (a.x = b.x) AND (1=1)}", 432, "Too many pairs of parentheses inside escape syntax"},
      {"{call p(1)(2)}", 432, "Too many pairs of parentheses inside escape syntax"},
  };
  EscapeSessionRecord session;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    const auto r = Translate(session, c.in);
    EXPECT_EQ(ErrorCode(r.err), c.code);
    // Searches for a part of the message only, since the driver puts its own prefix and the
    // SQLState around the text.
    EXPECT_NE(r.err.Text().find(c.text), std::string::npos) << r.err.Text();
    EXPECT_NE(r.err.Text().find("[SQLState HY000]"), std::string::npos);
    EXPECT_TRUE(r.rows.m_sNativeSQL.empty());  // scan errors leave the native SQL alone
  }
}

// Arguments of a known function are trimmed and set into a template, so the blank after a comma
// disappears; an unknown function keeps its body as written, as MYFUNC(1, 2) shows. Only commas at
// the outer level split: IFNULL(f(a, b), 'x,y') has two arguments, not four. LOG becomes LN while
// LOG10 becomes LOG, so translating an output a second time would change its meaning. RAND ignores
// its seed and yields at most 999999999 / 1000000000, thus stays below 1. The long s literal is
// split because the following e would otherwise be read as a hex digit.
TEST(ScalarFunctions, EveryFunction) {
  EscapeSessionRecord session;
  ExpectTranslations(session, {
      {"ATAN2 swaps", "{fn ATAN2(y, x)}", "ATAN2(x,y)"},
      {"CHAR", "{fn CHAR(65)}", "CHR(65)"},
      {"CONCAT", "{fn CONCAT(a, b)}", "(a || b)"},
      {"COT", "{fn COT(x)}", "(1 / TAN(x))"},
      {"CURDATE()", "{fn CURDATE()}", "CURRENT_DATE"},
      {"CURDATE", "{fn CURDATE}", "CURRENT_DATE"},
      {"CURTIME", "{fn curtime()}", "CURRENT_TIME(0)"},
      {"DAYOFMONTH", "{fn DAYOFMONTH(d)}", "EXTRACT(DAY FROM d)"},
      {"DIFFERENCE", "{fn DIFFERENCE(a, b)}", "(4 - EDITDISTANCE(SOUNDEX(a),SOUNDEX(b)))"},
      {"HOUR", "{fn HOUR(t)}", "EXTRACT(HOUR FROM t)"},
      {"IFNULL", "{fn IFNULL(a, b)}", "COALESCE(a,b)"},
      {"INSERT", "{fn INSERT(s, 1, 2, 'x')}", "SYSJDBC.ESCINSERT(s,1,2,'x')"},
      {"LCASE", "{fn LCASE(s)}", "LOWER(s)"},
      {"LEFT", "{fn LEFT(s, 3)}", "SUBSTRING(s FROM 1 FOR 3)"},
      {"LENGTH", "{fn LENGTH(s)}", "CHARACTER_LENGTH(s)"},
      {"LOCATE swaps", "{fn LOCATE('b', col)}", "INDEX(col,'b')"},
      {"LOG", "{fn LOG(x)}", "LN(x)"},
      {"LOG10", "{fn LOG10(x)}", "LOG(x)"},
      {"LTRIM", "{fn LTRIM(s)}", "TRIM(LEADING FROM s)"},
      {"MINUTE", "{fn MINUTE(t)}", "EXTRACT(MINUTE FROM t)"},
      {"MOD", "{fn MOD(a, b)}", "(a MOD b)"},
      {"MONTH", "{fn MONTH(d)}", "EXTRACT(MONTH FROM d)"},
      {"NOW", "{fn NOW()}", "CURRENT_TIMESTAMP(0)"},
      {"PI", "{fn PI()}", "3.14159265358979323"},
      {"RAND()", "{fn RAND()}", "(CAST(RANDOM(0, 999999999) AS FLOAT) / 1000000000.0)"},
      {"RAND(seed)", "{fn RAND(7)}", "(CAST(RANDOM(0, 999999999) AS FLOAT) / 1000000000.0)"},
      {"REPEAT", "{fn REPEAT(s, 3)}", "SYSJDBC.ESCREPEAT(s,3)"},
      {"REPLACE", "{fn REPLACE(s, 'a', 'b')}", "OREPLACE(s,'a','b')"},
      {"RIGHT before 15.10", "{fn RIGHT(s, 3)}", "SYSJDBC.ESCRIGHT(s,3)"},
      {"RTRIM", "{fn RTRIM(s)}", "TRIM(TRAILING FROM s)"},
      {"SECOND", "{fn SECOND(t)}", "EXTRACT(SECOND FROM t)"},
      {"SPACE", "{fn SPACE(4)}", "RPAD('', 4)"},
      {"SUBSTRING", "{fn SUBSTRING(s, 2, 3)}", "SUBSTRING(s FROM 2 FOR 3)"},
      {"TRUNCATE", "{fn TRUNCATE(x, 2)}", "TRUNC(x,2)"},
      {"UCASE", "{fn UCASE(name)}", "UPPER(name)"},
      {"ucase, blanks trimmed", "{fn ucase ( name )}", "UPPER(name)"},
      {"names fold case as Unicode does (long s)", "{fn uca\xC5\xBF" "e(x)}", "UPPER(x)"},
      {"WEEK", "{fn WEEK(d)}", "EXTRACT(WEEK FROM d)"},
      {"YEAR", "{fn YEAR(d)}", "EXTRACT(YEAR FROM d)"},
      {"CONVERT VARBINARY", "{fn CONVERT(x, SQL_VARBINARY(8))}", "CAST(x AS VARBYTE(8))"},
      {"CONVERT BINARY", "{fn CONVERT(x, binary(10))}", "CAST(x AS BYTE(10))"},
      {"CONVERT numeric with digits unchanged", "{fn CONVERT(x, numeric(5,2))}", "CAST(x AS NUMERIC(5,2))"},
      {"CONVERT NUMERIC", "{fn CONVERT(x, SQL_NUMERIC)}", "CAST(x AS NUMBER)"},
      {"CONVERT DOUBLE", "{fn CONVERT(x, SQL_DOUBLE)}", "CAST(x AS DOUBLE PRECISION)"},
      {"CONVERT LONGVARBINARY", "{fn CONVERT(x, LONGVARBINARY)}", "CAST(x AS BLOB)"},
      {"CONVERT LONGVARCHAR", "{fn CONVERT(x, SQL_LONGVARCHAR)}", "CAST(x AS CLOB)"},
      {"CONVERT TINYINT", "{fn CONVERT(x, tinyint)}", "CAST(x AS BYTEINT)"},
      {"CONVERT other", "{fn CONVERT(x, SQL_INTEGER)}", "CAST(x AS INTEGER)"},
      {"TIMESTAMPADD MONTH", "{fn TIMESTAMPADD(SQL_TSI_MONTH, 2, ts)}", "ADD_MONTHS(ts,2)"},
      {"TIMESTAMPADD DAY", "{fn TIMESTAMPADD(SQL_TSI_DAY, 2, ts)}", "((ts) + (2) * INTERVAL '1' DAY)"},
      {"TIMESTAMPADD unit unchecked", "{fn TIMESTAMPADD(fortnight, 2, ts)}", "((ts) + (2) * INTERVAL '1' FORTNIGHT)"},
      {"TIMESTAMPDIFF", "{fn TIMESTAMPDIFF(SQL_TSI_DAY, a, b)}", "CAST((((b) - (a)) DAY) AS INTEGER)"},
      {"unknown function stays", "{fn MYFUNC(1, 2)}", "MYFUNC(1, 2)"},
      {"nested blocks", "{fn UCASE({fn CONCAT(a, b)})}", "UPPER((a || b))"},
      {"commas in calls and literals do not split", "{fn IFNULL(f(a, b), 'x,y')}", "COALESCE(f(a, b),'x,y')"},
      {"inside a statement", "SELECT {fn LCASE(n)} FROM t WHERE {fn YEAR(d)} = 2024",
       "SELECT LOWER(n) FROM t WHERE EXTRACT(YEAR FROM d) = 2024"},
  });
}

// The replacement for RIGHT applies only below version number 151000, so the test takes the last
// value before the limit and the limit itself. From there on the function is handled like an
// unknown one, which shows in the blank kept after the comma.
TEST(ScalarFunctions, RightVersionGate) {
  EscapeSessionRecord session;
  session.config.M_uDatabaseVersionNumber = 150999;
  auto r = Translate(session, "{fn RIGHT(s, 3)}");
  EXPECT_EQ(r.rows.m_sNativeSQL, "SYSJDBC.ESCRIGHT(s,3)");
  session.config.M_uDatabaseVersionNumber = 151000;
  r = Translate(session, "{fn RIGHT(s, 3)}");
  EXPECT_EQ(r.rows.m_sNativeSQL, "RIGHT(s, 3)");
  r = Translate(session, "{fn RIGHT(s)}");  // the skipped entry checks no argument count
  ASSERT_FALSE(r.err);
  EXPECT_EQ(r.rows.m_sNativeSQL, "RIGHT(s)");
}

// The message repeats the function name as the request spells it, hence the lower-case ucase.
// Empty parentheses count as no argument, not as one empty argument. RAND accepts none or one, and
// its message names the larger count. Driver directives such as quelmark_rpo are checked in the
// same way as scalar functions.
TEST(ScalarFunctions, WrongArgumentCount) {
  struct {
    const char* in;
    const char* text;
  } cases[] = {
      {"{fn CURDATE(1)}", "Escape function CURDATE expected 0 argument(s) but 1 argument(s) were provided"},
      {"{fn ucase(a, b)}", "Escape function ucase expected 1 argument(s) but 2 argument(s) were provided"},
      {"{fn RAND(1, 2)}", "Escape function RAND expected 1 argument(s) but 2 argument(s) were provided"},
      {"{fn INSERT(a, b, c, d, e)}", "Escape function INSERT expected 4 argument(s) but 5 argument(s) were provided"},
      {"{fn quelmark_rpo()}", "Escape function quelmark_rpo expected 1 argument(s) but 0 argument(s) were provided"},
  };
  EscapeSessionRecord session;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    const auto r = Translate(session, c.in);
    EXPECT_EQ(ErrorCode(r.err), 405);
    EXPECT_NE(r.err.Text().find(c.text), std::string::npos) << r.err.Text();
  }
}

TEST(NativeSQLLexer, ErrorsNameTheSession) {
  QuelmarkConnection con{ConParams{}};
  con.m_uSessionNumber = 31337;
  EscapeSessionRecord session;
  // The session is given the address of con, which is declared first and therefore outlives it.
  // The session number is set directly on the object, so the test needs no logon.
  session.pConnection = &con;
  const auto r = Translate(session, "SELECT 1 }");
  EXPECT_NE(r.err.Text().find("[Session 31337] [Quelmark SQL Driver] [Error 434] [SQLState HY000]"), std::string::npos)
      << r.err.Text();
}

// Trimming works on whole characters from both ends and leaves inner blanks alone. Bytes that do
// not form a complete space character stop it: behind U+2000 a further 80 byte keeps that space in
// the text, and a cut-off E2 80 stays although the blank before it goes. As in the function table,
// a literal is split where a following letter a would extend the hex escape.
TEST(NativeSQLText, UnicodeTrim) {
  struct {
    std::string in;
    std::string out;
  } cases[] = {
      {"", ""},
      {" \t\r\n\v\f", ""},
      {"\xC2\x85x\xC2\xA0", "x"},                        // NEL and no-break space
      {"\xE2\x80\x80" "a b\xE2\x80\x8A\xE2\x80\xA8", "a b"},  // U+2000, U+200A, U+2028
      {"\xE3\x80\x80x\xE2\x81\x9F", "x"},               // U+3000, U+205F
      {"x\xE2\x80\x8B", "x\xE2\x80\x8B"},                // U+200B is no space
      {"x\xE2\x80\x80\x80", "x\xE2\x80\x80\x80"},          // a stray continuation byte ends the text
      {"\x80 x", "\x80 x"},
      {" \xE2\x80", "\xE2\x80"},                         // truncated sequence is kept
  };
  for (const auto& c : cases) {
    EXPECT_EQ(trimUnicodeSpace(c.in), c.out) << c.in;
  }
  EscapeSessionRecord session;
  // Function arguments are trimmed by the same wide rule, so a no-break space and an ideographic
  // space around x vanish too.
  EXPECT_EQ(Translate(session, "{fn UCASE(\xC2\xA0x\xE3\x80\x80)}").rows.m_sNativeSQL, "UPPER(x)");
}

// Texts the lexer cannot change skip it, the text after the last block is
// copied in one step and function names are looked up: the results are
// those of the general road, and only a brace or a line feed sends a text
// through the lexer.
TEST(NativeSQLLexer, TextsWithoutBracesOrLineFeedsSkipTheLexer) {
  struct {
    std::string in;
    // The expected answer of lexerCanChange, which goes by the bytes and not by their context. A
    // brace inside a literal or comment gives true although the text comes out unchanged, whereas
    // a lone CR, quotes or an open comment give false.
    bool bLexed;
  } cases[] = {
      {"SELECT 1", false},
      {"  SELECT a, b FROM t WHERE c = ?  ", false},
      {"SELECT 'it''s' || \"x\" FROM t -- note", false},
      {"SELECT 1 /* open comment", false},
      {"SELECT 1\r FROM t\r", false},
      {"@BEGIN_PASS_THRU x @END_PASS_THRU", false},
      {"SELECT '\xC3\xA4\xE0' \xC2\xA0", false},
      {"", false},
      {"SELECT 1\nFROM t", true},
      {"SELECT '{fn x}'", true},
      {"SELECT \"}\" FROM t", true},
      {"SELECT /* { } */ 1", true},
      {"SELECT 1 -- {", true},
      {"@BEGIN_PASS_THRU {x} @END_PASS_THRU", true},
      {"SELECT {fn PI()}", true},
      {"SELECT {d '2024-01-02'}", true},
      {"SELECT 1 }", true},
      {"SELECT {x}", true},
      // Text after the last block is copied in one step; names are looked up.
      {"{fn quelmark_rows_handle(5)}SELECT a, 'b' FROM t -- c", true},
      {"{fn Quelmark_Rows_Handle(5)}SELECT 1\nFROM t", true},
      {"{fn ucase(x)} || {FN LCase(y)} || 'z'", true},
      {"{fn NO_SUCH_NAME(1)} tail", true},
      {"{fn UCASE(x, y)} tail", true},
      {"{fn RIGHT('abc', 2)} tail", true},
      {"{fn \xC5\xBFPACE(3)} tail", true},  // a name beyond ASCII takes the patterns
      {"{fn UCASE(x) tail", true},
      {"{fn UCASE(x)} ) , (", true},
      {"{d '2024-01-02'} '", true},
      // Clause keywords are read without the patterns unless a byte beyond
      // ASCII follows the letters.
      {"{ts\t\r\n '2024-01-02 10:00:00'}, {T '10:00:00'}, {D\f'2024-01-02'}", true},
      {"{t\xC5\xBF '2024-01-02 10:00:00'}", true},
      {"{e\xC5\xBF" "cape '\\'} {escape '!'}", true},
      {"{CALL p(1)} {call q}", true},
      {"SELECT 1 FROM {oj t LEFT OUTER JOIN u ON 1=1}", true},
      {"{ fn PI()}", true},
      {"{fnx PI()}", true},
      {"{fn\vPI()}", true},
      {"{fn", true},
      {"{", true},
  };
  // The table runs three times because the expected text depends on the session: EXPORT keeps
  // outer blanks, which the short road must honor as well. The value "new" is no partition; it
  // selects a version number above the limit for RIGHT.
  for (const char* sPartition : {"", "EXPORT", "new"}) {
    EscapeSessionRecord session;
    // The view compares characters; comparing the two char pointers would compare addresses.
    if (std::string_view(sPartition) == "new") {
      session.config.M_uDatabaseVersionNumber = 170000;  // RIGHT is the database's own
    } else {
      session.params.M_sPartition = sPartition;
    }
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(sPartition) + ": " + c.in);
      EXPECT_EQ(escape::lexerCanChange(c.in), c.bLexed);
      const auto fast = Translate(session, c.in);
      RequestSettings lexed;
      // Forces the same text through the lexer even where Translate would skip it. A fresh
      // settings record per row keeps results of an earlier row from hiding a difference.
      const qm::Error err = escape::toNativeSQLByLexer(session, c.in, lexed);
      // Failing rows must agree too, but only by code; the message texts are not compared.
      EXPECT_EQ(ErrorCode(fast.err), ErrorCode(err));
      EXPECT_EQ(fast.rows.m_sNativeSQL, lexed.m_sNativeSQL);
      EXPECT_EQ(fast.rows.m_byRPO, lexed.m_byRPO);
    }
  }
}

// Blocks nest up to the documented depth; one level more is refused with a
// clear error instead of costing time quadratic in the depth.
TEST(NativeSQLLexer, DeepNesting) {
  EscapeSessionRecord session;
  // Builds the input as well as the expected output: depth 2 with the UCASE pieces gives {fn
  // UCASE({fn UCASE(x)})}, and with the UPPER pieces UPPER(UPPER(x)).
  auto nested = [](std::size_t nDepth, const char* sOpen, const char* sClose) {
    std::string s;
    for (std::size_t i = 0; i < nDepth; ++i) s += sOpen;
    s += "x";
    for (std::size_t i = 0; i < nDepth; ++i) s += sClose;
    return s;
  };
  // The limit itself must still translate; the loop below starts one level above it, so together
  // they pin the boundary exactly.
  for (const std::size_t nDepth : {std::size_t{200}, MAX_ESCAPE_NESTING_DEPTH}) {
    const auto r = Translate(session, nested(nDepth, "{fn UCASE(", ")}"));
    ASSERT_FALSE(r.err) << r.err.Text();
    EXPECT_EQ(r.rows.m_sNativeSQL, nested(nDepth, "UPPER(", ")"));
  }
  // The second depth is far beyond the limit and must come back with the same error as the first.
  for (const std::size_t nDepth : {MAX_ESCAPE_NESTING_DEPTH + 1, std::size_t{200000}}) {
    const auto r = Translate(session, "SELECT " + nested(nDepth, "{fn UCASE(", ")}"));
    EXPECT_EQ(ErrorCode(r.err), 435);
    // The message spells out 256, so a change of MAX_ESCAPE_NESTING_DEPTH needs a change here. At
    // 200000 levels the input is about 2.4 million characters long and a 435 message can quote it,
    // so a failure prints only the first 300.
    EXPECT_NE(r.err.Text().find("Caused by escape clauses are nested more than 256 levels deep"), std::string::npos)
        << r.err.Text().substr(0, 300);
  }
  // Any kind of clause counts toward the depth.
  const auto r = Translate(session, nested(MAX_ESCAPE_NESTING_DEPTH + 1, "{oj (", ")}"));
  // Each level holds a single pair of parentheses, so the clauses are well formed and the depth
  // alone causes the error.
  EXPECT_EQ(ErrorCode(r.err), 435);
}

}  // namespace
}  // namespace quelmarksql
