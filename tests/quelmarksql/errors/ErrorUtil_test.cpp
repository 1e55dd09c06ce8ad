#include "quelmarksql/errors/ErrorUtil.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <regex>
#include <string>
#include <vector>

#include "platform/Context.h"
#include "platform/FormatCount.h"
#include "quelmarksql/CaptureStdout.h"
#include "quelmarksql/base/Log.h"
#include "quelmarksql/errors/Messages.h"
#include "quelmarksql/session/QuelmarkConnection.h"
#include "quelmarksql/errors/SQLState.h"
#include "quelmarksql/errors/SpecialError.h"
#include "quelmarksql/wire/StatusParcels.h"

namespace quelmarksql {
namespace {

using quelmarksql_test::CaptureStdout;

std::unique_ptr<QuelmarkConnection> MakeConnection(std::uint32_t session, std::uint64_t logBits = 0) {
  ConParams params;
  params.M_sHostName = "db.example";
  params.M_uLog = logBits;
  auto con = std::make_unique<QuelmarkConnection>(std::move(params));
  con->m_uSessionNumber = session;
  return con;
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start <= text.size()) {
    const std::size_t nl = text.find('\n', start);
    if (nl == std::string::npos) {
      out.push_back(text.substr(start));
      break;
    }
    out.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  return out;
}

bool IsStackLine(const std::string& line) {
  static const std::regex re(R"(^ at .+ [^ ]+:[0-9]+$)");
  return std::regex_match(line, re);
}

// The text without its stack lines (the stack depends on the call site).
std::string WithoutStack(const std::string& text) {
  std::string out;
  bool first = true;
  for (const std::string& line : Lines(text)) {
    if (IsStackLine(line)) continue;
    if (!first) out += '\n';
    out += line;
    first = false;
  }
  return out;
}

// Every line after the first block's message up to a "Caused by"/"Followed by"
// line must be a stack line, and there are at most 64 of them.
void ExpectStackLinesAfterHead(const std::string& text) {
  const std::vector<std::string> lines = Lines(text);
  std::size_t stack = 0;
  for (std::size_t i = 1; i < lines.size(); ++i) {
    if (lines[i].rfind("Caused by ", 0) == 0 || lines[i].rfind("Followed by ", 0) == 0) break;
    EXPECT_TRUE(IsStackLine(lines[i])) << "line " << i << ": " << lines[i];
    ++stack;
  }
  EXPECT_LE(stack, 64u);
}

TEST(ErrorUtilTest, DriverErrorTextsPerDescriptorKind) {
  auto con = MakeConnection(7);
  struct Case {
    const QuelmarkConnection* con;
    ErrorDescriptor desc;
    std::string head;
  };
  const Case cases[] = {
      {con.get(), E_317,
       "[Version 20.0.63] [Session 7] [Quelmark SQL Driver] [Error 317] [SQLState HY000] The context timeout "
       "expired while the SQL request was being executed"},
      {nullptr, E_454,
       "[Version 20.0.63] [Session 0] [Quelmark SQL Driver] [Error 454] [SQLState 08000] Failed to obtain token "
       "endpoint from Identity Provider"},
      {con.get(), Rep2(M_017, "a.csv", "no such file"),
       "[Version 20.0.63] [Session 7] [Quelmark SQL Driver] [Error 0] [SQLState HY000] Cannot read file a.csv: no "
       "such file"},
      // A message holding format verbs and "$1" is taken as it is.
      {con.get(), Rep1(E_448, "100%v $1"),
       "[Version 20.0.63] [Session 7] [Quelmark SQL Driver] [Error 448] [SQLState HY000] Cannot compose regular "
       "expression for JSON key 100%v $1"},
  };
  for (const Case& c : cases) {
    for (const qm::Error& err :
         {makeDriverError(c.con, qm::Error(), c.desc), NewDriverError(c.con, qm::Error(), c.desc),
          constructDriverError(c.con, qm::Error(), c.desc)}) {
      ASSERT_TRUE(err);
      EXPECT_EQ(Lines(err.Text())[0], c.head);
      EXPECT_EQ(WithoutStack(err.Text()), c.head);
      ExpectStackLinesAfterHead(err.Text());
    }
  }
}

// A driver error's code and state are read from the text it was made with:
// asking for them formats no frame line, and they are those of the full text,
// also when only the cause carries a code.
TEST(ErrorUtilTest, CodeAndStateCostNoStackText) {
  auto con = MakeConnection(3);
  const qm::Error err = makeDriverError(con.get(), qm::Error::New("socket closed"), E_317);
  const std::uint64_t nBefore = qm::FormattedTextCount();
  EXPECT_EQ(GetErrorCode(err), 317);
  EXPECT_EQ(GetSQLState(err), "HY000");
  EXPECT_EQ(qm::FormattedTextCount(), nBefore);
  EXPECT_EQ(GetErrorCode(err), GetErrorCodeFromText(err.Text()));

  const qm::Error wrapped = formatError(err, "while loading");
  EXPECT_EQ(GetErrorCode(wrapped), 317);
  EXPECT_EQ(GetSQLState(wrapped), "HY000");
  EXPECT_EQ(GetErrorCode(formatError(qm::Error(), "no code")), 0);
}

TEST(ErrorUtilTest, CauseLineAndSentinelsOfTheCause) {
  auto con = MakeConnection(3);
  const qm::Error plain = makeDriverError(con.get(), qm::Error::New("socket closed"), E_317);
  EXPECT_EQ(WithoutStack(plain.Text()),
            "[Version 20.0.63] [Session 3] [Quelmark SQL Driver] [Error 317] [SQLState HY000] The context timeout "
            "expired while the SQL request was being executed\nCaused by socket closed");
  ExpectStackLinesAfterHead(plain.Text());
  EXPECT_FALSE(plain.Is(qm::ErrEndOfData()));
  EXPECT_FALSE(plain.Is(qm::ErrBadConnection()));

  // A cause with an empty text adds no cause line.
  const qm::Error empty = makeDriverError(con.get(), qm::Error::New(""), E_317);
  EXPECT_EQ(empty.Text().find("Caused by"), std::string::npos);

  // A cause that matches end of data makes the driver error match it too.
  const qm::Error eof = makeDriverError(con.get(), qm::ErrEndOfData(), E_317);
  EXPECT_TRUE(eof.Is(qm::ErrEndOfData()));
  EXPECT_FALSE(eof.Is(qm::ErrBadConnection()));
  EXPECT_EQ(Lines(eof.Text()).back(), "Caused by EOF");

  // The cause's identity survives a second wrapping.
  const qm::Error twice = formatError(eof, "outer");
  EXPECT_TRUE(twice.Is(qm::ErrEndOfData()));
}

TEST(ErrorUtilTest, FormatErrorTakesAFinishedTextUnchanged) {
  const qm::Error err = formatError(qm::Error(), "100%v done %d");
  EXPECT_EQ(WithoutStack(err.Text()), "100%v done %d");
  const qm::Error filled = formatError(qm::Error(), "%v of %v", 3, "seven");
  EXPECT_EQ(WithoutStack(filled.Text()), "3 of seven");
}

// An error keeps its stack as addresses: making one and dropping it formats
// no frame, and the text asked for later is the one made at once would be,
// the same frames from the same place, and asked again it is the same text.
TEST(ErrorUtilTest, StackTextIsMadeWhenFirstAskedFor) {
  const qm::Error cause = qm::Error::New("the cause");
  const std::uint64_t nBefore = qm::FormattedTextCount();
  qm::Error err = formatError(cause, "lazy %v", 1);
  const std::uint64_t nMade = qm::FormattedTextCount() - nBefore;
  EXPECT_EQ(nMade, 1u);  // the message alone, no frame line
  { const qm::Error dropped = formatError(qm::Error(), "dropped %v", 2); }
  EXPECT_EQ(qm::FormattedTextCount() - nBefore, 2u);

  const std::string eager = formatStackTrace("the cause", "lazy 1");
  const std::string& text = err.Text();
  EXPECT_GT(qm::FormattedTextCount() - nBefore, 3u);  // one line per frame
  EXPECT_EQ(text.rfind("lazy 1\n at ", 0), 0u) << text;
  EXPECT_EQ(Lines(text).back(), "Caused by the cause");
  ExpectStackLinesAfterHead(text);
  // Both name this test's function among their frames.
  const std::string sHere = "ErrorUtilTest_StackTextIsMadeWhenFirstAskedFor_Test::TestBody";
  EXPECT_NE(text.find(sHere), std::string::npos) << text;
  EXPECT_NE(eager.find(sHere), std::string::npos) << eager;
  EXPECT_EQ(&err.Text(), &text);
  EXPECT_EQ(err.Text(), text);
}

TEST(ErrorUtilTest, StackLinesLayout) {
  const qm::StackFrame frames[] = {{"quelmarksql::formatErrorArgs(int)", "ErrorUtil.cpp", 12},
                                   {"main", "main.cpp", 3}};
  EXPECT_EQ(formatStackLines(frames),
            "\n at quelmarksql::formatErrorArgs(int) ErrorUtil.cpp:12\n at main main.cpp:3");
  EXPECT_EQ(formatStackLines({}), "");
  const std::string trace = formatStackTrace("why", "what");
  EXPECT_EQ(trace.rfind("what", 0), 0u);
  EXPECT_EQ(Lines(trace).back(), "Caused by why");
  ExpectStackLinesAfterHead(trace);
}

TEST(ErrorUtilTest, NewDriverErrorJoinsOrWrapsThePriorError) {
  auto con = MakeConnection(5);
  const qm::Error prior = makeDriverError(con.get(), qm::Error(), E_454);

  const qm::Error followed = NewDriverError(con.get(), prior, E_317);
  const std::vector<std::string> lines = Lines(WithoutStack(followed.Text()));
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], Lines(prior.Text())[0]);
  EXPECT_EQ(lines[1],
            "Followed by [Version 20.0.63] [Session 5] [Quelmark SQL Driver] [Error 317] [SQLState HY000] The "
            "context timeout expired while the SQL request was being executed");
  EXPECT_EQ(followed.Text().rfind(prior.Text(), 0), 0u);

  const qm::Error platformPrior = qm::Error::New("sql: connection is already closed");
  const qm::Error caused = NewDriverError(con.get(), platformPrior, E_317);
  EXPECT_EQ(Lines(caused.Text()).back(), "Caused by sql: connection is already closed");
  ExpectStackLinesAfterHead(caused.Text());

  // The bad-connection identity of a prior driver error survives.
  const qm::Error bad = makeBadConnectionError(con.get(), qm::Error(), E_317);
  EXPECT_TRUE(NewDriverError(con.get(), bad, E_454).Is(qm::ErrBadConnection()));
  EXPECT_TRUE(NewDriverError(nullptr, qm::ErrBadConnection(), E_454).Is(qm::ErrBadConnection()));
}

TEST(ErrorUtilTest, DriverWarningIsATextWithStackAndNoCause) {
  auto con = MakeConnection(9);
  const std::string warning = makeDriverWarning(con.get(), E_454);
  EXPECT_EQ(WithoutStack(warning),
            "[Version 20.0.63] [Session 9] [Quelmark SQL Driver] [Warning 454] [SQLState 08000] Failed to obtain "
            "token endpoint from Identity Provider");
  ExpectStackLinesAfterHead(warning);
  EXPECT_EQ(warning.find("Caused by"), std::string::npos);
}

TEST(ErrorUtilTest, BadConnectionErrorKeepsItsMatchThroughEveryJoin) {
  auto con = MakeConnection(2);
  const qm::Error cause = qm::Error::New("write: broken pipe");
  const qm::Error bad = makeBadConnectionError(con.get(), cause, E_317);
  const qm::Error plainTwin = makeDriverError(con.get(), cause, E_317);
  EXPECT_EQ(WithoutStack(bad.Text()), WithoutStack(plainTwin.Text()));
  EXPECT_TRUE(bad.Is(qm::ErrBadConnection()));
  EXPECT_FALSE(bad.Is(qm::ErrEndOfData()));

  const qm::Error other = makeDriverError(con.get(), qm::Error(), E_454);
  const qm::Error joinedFirst = concatErrors(bad, "Followed by ", other);
  const qm::Error joinedLater = concatErrors(other, "Caused by ", bad);
  const qm::Error list[] = {other, qm::Error(), bad};
  const qm::Error enumerated = enumerateErrors(list);
  for (const qm::Error& e : {joinedFirst, joinedLater, enumerated, concatErrors(joinedLater, "Followed by ", other)}) {
    EXPECT_TRUE(e.Is(qm::ErrBadConnection())) << e.Text();
  }
  EXPECT_EQ(joinedLater.Text(), other.Text() + "\nCaused by " + bad.Text());
}

TEST(ErrorUtilTest, DatabaseWarningAndErrorTexts) {
  auto con = MakeConnection(11);
  struct Case {
    std::uint16_t code, info;
    const char* state;
  };
  const Case cases[] = {{3807, 0, "42S02"}, {7825, 20, "38020"}, {7825, 1234, "38234"},
                        {7831, 99, "38001"}, {1, 5, "HY000"}};
  for (const Case& c : cases) {
    EXPECT_EQ(formatDatabaseWarning(con.get(), c.code, c.info, "msg"),
              "[Quelmark Database] [Warning " + std::to_string(c.code) + "] [SQLState " + c.state + "] msg");
    const qm::Error err = formatDatabaseError(con.get(), qm::Error(), c.code, c.info, "Object 'x' does not exist.");
    EXPECT_EQ(WithoutStack(err.Text()), "[Version 20.0.63] [Session 11] [Quelmark Database] [Error " +
                                            std::to_string(c.code) + "] [SQLState " + c.state +
                                            "] Object 'x' does not exist.");
  }
}

// Only an error whose first line is the database's own answer counts as
// one: a driver error caused by it, a time-out or nothing at all do not.
TEST(ErrorUtilTest, DatabaseErrorIsTheFirstLinesAnswer) {
  auto con = MakeConnection(12);
  const qm::Error db = formatDatabaseError(con.get(), qm::Error(), 2652, 0, "Table is being loaded.");
  EXPECT_TRUE(isDatabaseError(db));
  EXPECT_TRUE(isDatabaseError(concatErrors(db, "Followed by ", qm::Error::New("later"))));
  EXPECT_FALSE(isDatabaseError(makeDriverError(con.get(), db, Rep1(E_593, "t"))));
  EXPECT_FALSE(isDatabaseError(makeInterruptError(con.get(), qm::ErrDeadlineExceeded(), true)));
  EXPECT_FALSE(isDatabaseError(qm::Error()));
}

std::vector<std::uint8_t> ShortParcel(std::uint16_t flavor, std::uint16_t info, std::uint16_t code,
                                      const std::string& msg) {
  const std::size_t len = 4 + 8 + msg.size();
  std::vector<std::uint8_t> p = {static_cast<std::uint8_t>(flavor >> 8), static_cast<std::uint8_t>(flavor),
                                 static_cast<std::uint8_t>(len >> 8), static_cast<std::uint8_t>(len),
                                 0, 1,  // statement number
                                 static_cast<std::uint8_t>(info >> 8), static_cast<std::uint8_t>(info),
                                 static_cast<std::uint8_t>(code >> 8), static_cast<std::uint8_t>(code),
                                 static_cast<std::uint8_t>(msg.size() >> 8), static_cast<std::uint8_t>(msg.size())};
  p.insert(p.end(), msg.begin(), msg.end());
  return p;
}

std::vector<std::uint8_t> LongParcel(std::uint16_t flavor, std::uint16_t info, std::uint16_t code,
                                     const std::string& msg) {
  const std::uint32_t len = 8 + 8 + static_cast<std::uint32_t>(msg.size());
  const std::uint16_t f = flavor | 0x8000;
  std::vector<std::uint8_t> p = {static_cast<std::uint8_t>(f >> 8), static_cast<std::uint8_t>(f),
                                 0xEE, 0xEE,  // not read in the long form
                                 static_cast<std::uint8_t>(len >> 24), static_cast<std::uint8_t>(len >> 16),
                                 static_cast<std::uint8_t>(len >> 8), static_cast<std::uint8_t>(len),
                                 0, 1,
                                 static_cast<std::uint8_t>(info >> 8), static_cast<std::uint8_t>(info),
                                 static_cast<std::uint8_t>(code >> 8), static_cast<std::uint8_t>(code),
                                 static_cast<std::uint8_t>(msg.size() >> 8), static_cast<std::uint8_t>(msg.size())};
  p.insert(p.end(), msg.begin(), msg.end());
  return p;
}

TEST(ErrorUtilTest, ChainedDatabaseErrorReadsShortAndLongParcels) {
  auto con = MakeConnection(4);
  const std::string head = "[Version 20.0.63] [Session 4] [Quelmark Database] [Error 3807] [SQLState 42S02] ";
  const std::string msg = "Object 'db.t' does not exist.";

  const qm::Error shortForm = makeChainedDatabaseError(con.get(), qm::Error(), ShortParcel(49, 0, 3807, msg));
  EXPECT_EQ(WithoutStack(shortForm.Text()), head + msg);

  const qm::Error longForm = makeChainedDatabaseError(con.get(), qm::Error(), LongParcel(9, 0, 3807, msg));
  EXPECT_EQ(WithoutStack(longForm.Text()), head + msg);

  // Bytes after the parcel's own length are not part of it; an empty message is fine.
  std::vector<std::uint8_t> trailing = ShortParcel(49, 0, 3807, msg);
  trailing.insert(trailing.end(), {'X', 'Y', 'Z'});
  EXPECT_EQ(WithoutStack(makeChainedDatabaseError(con.get(), qm::Error(), trailing).Text()), head + msg);
  EXPECT_EQ(WithoutStack(makeChainedDatabaseError(con.get(), qm::Error(), ShortParcel(49, 0, 3807, "")).Text()),
            head);

  // The cause follows and its sentinels are kept.
  const qm::Error caused = makeChainedDatabaseError(con.get(), qm::ErrBadConnection(), ShortParcel(49, 0, 3807, msg));
  EXPECT_EQ(WithoutStack(caused.Text()), head + msg + "\nCaused by " + qm::ErrBadConnection().Text());
  EXPECT_TRUE(caused.Is(qm::ErrBadConnection()));
}

TEST(ErrorUtilTest, ChainedDatabaseErrorRefusesTruncatedParcels) {
  auto con = MakeConnection(4);
  const std::vector<std::uint8_t> good = ShortParcel(49, 0, 3807, "message");
  const std::vector<std::uint8_t> goodLong = LongParcel(9, 0, 3807, "message");
  struct Case {
    const char* name;
    std::vector<std::uint8_t> bytes;
  };
  std::vector<Case> cases = {
      {"empty", {}},
      {"three header bytes", {0, 49, 0}},
      {"long header cut", {0x80, 9, 0, 0, 0, 0}},
      {"length beyond the bytes", std::vector<std::uint8_t>(good.begin(), good.end() - 1)},
      {"long length beyond the bytes", std::vector<std::uint8_t>(goodLong.begin(), goodLong.end() - 1)},
      {"no room for the fields", {0, 49, 0, 11, 0, 0, 0, 0, 0, 0, 0}},
      {"length smaller than the header", {0, 49, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0}},
  };
  std::vector<std::uint8_t> longMsg = good;
  longMsg[11] = 8;  // message length one past the parcel
  cases.push_back({"message longer than the parcel", longMsg});
  std::vector<std::uint8_t> hugeLong = goodLong;
  hugeLong[4] = 0xFF;  // parcel length near 4 GiB
  cases.push_back({"huge long length", hugeLong});

  for (const Case& c : cases) {
    const qm::Error err = makeChainedDatabaseError(con.get(), qm::Error(), c.bytes);
    ASSERT_TRUE(err) << c.name;
    EXPECT_EQ(err.Text().rfind("Malformed database error parcel of flavor ", 0), 0u) << c.name << ": " << err.Text();
    EXPECT_EQ(err.Text().find("[Error "), std::string::npos) << c.name;
  }
}

TEST(ErrorUtilTest, ChainedDatabaseErrorLogLines) {
  auto con = MakeConnection(4, LOG_TRACE | LOG_DEBUG);
  CaptureStdout capture;
  const int line = __LINE__ + 1;
  const qm::Error err = makeChainedDatabaseError(con.get(), qm::Error(), LongParcel(9, 0, 3807, "gone"));
  const qm::Error err49 = makeChainedDatabaseError(con.get(), qm::Error(), ShortParcel(49, 0, 3807, "gone"));
  const qm::Error err95 = makeChainedDatabaseError(con.get(), qm::Error(), ShortParcel(95, 0, 3807, "gone"));
  // Only the lines' first lines: the debug lines carry whole error texts, stacks included.
  std::vector<std::string> lines;
  static const std::regex head(R"(^\d{4}-\d{2}-\d{2}\.\d{2}:\d{2}:\d{2}\.\d{3} \[hwroutine \d+\] HWSQL-.*)");
  for (const std::string& l : Lines(capture.Finish())) {
    if (std::regex_match(l, head)) lines.push_back(l);
  }
  ASSERT_EQ(lines.size(), 9u);  // three errors, three lines each
  const std::string where = " ErrorUtil_test.cpp:" + std::to_string(line) + " ";
  EXPECT_NE(lines[0].find(" HWSQL-TRACE" + where + "> enter makeChainedDatabaseError " + con->String()),
            std::string::npos)
      << lines[0];
  EXPECT_NE(lines[1].find(" HWSQL-DEBUG" + where + "makeChainedDatabaseError: " + con->String() + " PCLFAILURE " +
                          Lines(err.Text())[0]),
            std::string::npos)
      << lines[1];
  EXPECT_NE(lines[2].find(" HWSQL-TRACE StatusParcels.cpp:"), std::string::npos) << lines[2];
  EXPECT_NE(lines[2].find("< leave makeChainedDatabaseError " + con->String()), std::string::npos);
  EXPECT_NE(lines[4].find(" PCLERROR " + Lines(err49.Text())[0]), std::string::npos) << lines[4];
  EXPECT_NE(lines[7].find(" unknown " + Lines(err95.Text())[0]), std::string::npos) << lines[7];
}

TEST(ErrorUtilTest, DriverErrorLogLinesFollowTheLogBits) {
  for (std::uint64_t bits : {0ull, 1ull, 2ull, 3ull, 12ull}) {
    auto con = MakeConnection(6, bits);
    CaptureStdout capture;
    const int line = __LINE__ + 1;
    const qm::Error err = makeDriverError(con.get(), qm::Error(), E_317);
    const std::string out = capture.Finish();
    const std::string here = "ErrorUtil_test.cpp:" + std::to_string(line) + " ";
    std::string expected;
    const std::vector<std::string> lines = Lines(out);
    std::size_t i = 0;
    if (bits & 1) {
      EXPECT_NE(lines[i].find("HWSQL-TRACE " + here + "> enter makeDriverError nErrorCode=317 " + con->String()),
                std::string::npos)
          << lines[i];
      ++i;
    }
    if (bits & 2) {
      // The debug line carries the whole error text, stack included.
      EXPECT_NE(out.find("HWSQL-DEBUG " + here + "makeDriverError: " + con->String() + " " + err.Text() + "\n"),
                std::string::npos)
          << out;
      i += Lines(err.Text()).size();
    }
    if (bits & 1) {
      EXPECT_NE(lines[i].find("HWSQL-TRACE ErrorUtil.cpp:"), std::string::npos) << lines[i];
      EXPECT_NE(lines[i].find("< leave makeDriverError nErrorCode=317 " + con->String()), std::string::npos);
      ++i;
    }
    EXPECT_EQ(lines.size(), i + 1) << out;
  }
  // Without a connection nothing is logged.
  CaptureStdout capture;
  makeDriverError(nullptr, qm::Error(), E_317);
  EXPECT_EQ(capture.Finish(), "");
}

TEST(ErrorUtilTest, SecurityErrorTexts) {
  auto con = MakeConnection(8);
  const qm::Error cause = qm::Error::New("qmgss: token rejected");
  // 1201 is never a minor status of the package.
  const qm::Error unknown = makeChainedSecurityError(con.get(), 0xD0000, 1201, cause);
  EXPECT_EQ(WithoutStack(unknown.Text()),
            "[Version 20.0.63] [Session 8] [Quelmark Security] [Error 0xD0000/0x4B1] UNKNOWN MINORSTATUS CODE\n"
            "Caused by qmgss: token rejected");
  ExpectStackLinesAfterHead(unknown.Text());

  EXPECT_EQ(Lines(makeChainedSecurityError(con.get(), 0xD0000, 0xE40000EE, qm::Error()).Text())[0],
            "[Version 20.0.63] [Session 8] [Quelmark Security] [Error 0xD0000/0xE40000EE] A NULL or invalid parameter was passed");

  const qm::Error noSession = makeChainedSecurityError(nullptr, 0x10000, 0, qm::ErrEndOfData());
  EXPECT_EQ(Lines(noSession.Text())[0].rfind("[Version 20.0.63] [Session 0] [Quelmark Security] [Error 0x10000/0x0] ", 0),
            0u);
  EXPECT_TRUE(noSession.Is(qm::ErrEndOfData()));
}

TEST(ErrorUtilTest, InterruptErrors) {
  auto con = MakeConnection(1);
  struct Case {
    qm::Error ctxErr;
    bool abortSent;
    int code;  // 0: no error
  };
  const Case cases[] = {
      {qm::ErrDeadlineExceeded(), true, 531}, {qm::ErrDeadlineExceeded(), false, 317},
      {qm::ErrCanceled(), false, 530},        {qm::ErrCanceled(), true, 530},
      {qm::Error::New("context canceled"), false, 0},  // same text, other identity
      {qm::ErrEndOfData(), true, 0},          {qm::Error(), true, 0},
  };
  for (const Case& c : cases) {
    const qm::Error err = makeInterruptError(con.get(), c.ctxErr, c.abortSent);
    if (c.code == 0) {
      EXPECT_FALSE(err) << c.ctxErr.Text();
      continue;
    }
    ASSERT_TRUE(err);
    EXPECT_NE(err.Text().find("[Error " + std::to_string(c.code) + "]"), std::string::npos) << err.Text();
    EXPECT_EQ(Lines(err.Text()).back(), "Caused by " + c.ctxErr.Text());
  }
}

TEST(ErrorUtilTest, CodeAndSQLStateReadBackFromTheTexts) {
  auto con = MakeConnection(12);
  const qm::Error db = makeChainedDatabaseError(con.get(), qm::Error(), ShortParcel(49, 0, 3807, "gone"));
  const qm::Error driver = makeDriverError(con.get(), qm::Error(), E_454);
  struct Case {
    const char* name;
    qm::Error err;
    std::int64_t code;
    const char* state;
  };
  const Case cases[] = {
      {"driver error", driver, 454, "08000"},
      {"uncoded template", makeDriverError(con.get(), qm::Error(), Rep2(M_017, "f", "x")), 0, "HY000"},
      {"database error", db, 3807, "42S02"},
      {"driver error followed by another", NewDriverError(con.get(), driver, E_317), 454, "08000"},
      {"database error caused by a driver error", concatErrors(db, "Caused by ", driver), 3807, "42S02"},
      {"security error caused by a database error", makeChainedSecurityError(con.get(), 0xD0000, 1201, db), 3807,
       "42S02"},
      {"security error alone", makeChainedSecurityError(con.get(), 0xD0000, 1201, qm::Error()), 0, "HY000"},
      {"malformed parcel", makeChainedDatabaseError(con.get(), qm::Error(), std::vector<std::uint8_t>{0, 49}), 0,
       "HY000"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(GetErrorCode(c.err), c.code) << c.name;
    EXPECT_EQ(GetSQLState(c.err), c.state) << c.name;
  }
  const qm::Error warning = qm::Error::New(makeDriverWarning(con.get(), E_454));
  EXPECT_EQ(GetErrorCode(warning), 0);
  EXPECT_EQ(GetSQLState(warning), "08000");
}

TEST(ErrorUtilTest, ConcatErrorsWithMissingSides) {
  const qm::Error a = qm::Error::New("first");
  const qm::Error b = qm::Error::New("second");
  EXPECT_FALSE(concatErrors(qm::Error(), "Followed by ", qm::Error()));
  EXPECT_EQ(concatErrors(a, "Followed by ", qm::Error()).Object(), a.Object());
  EXPECT_EQ(concatErrors(qm::Error(), "Followed by ", b).Object(), b.Object());
  EXPECT_EQ(concatErrors(a, "Followed by ", b).Text(), "first\nFollowed by second");
  EXPECT_EQ(concatErrors(a, "Caused by ", b).Text(), "first\nCaused by second");
}

// Many errors joined at once read as the same joins one after another; past
// the text bound the rest are counted, and their sentinels still match.
TEST(ErrorUtilTest, ErrorChainJoinsOnceWithABoundAndACount) {
  ErrorChain empty("Followed by ");
  EXPECT_TRUE(empty.Empty());
  EXPECT_FALSE(empty.Join());
  empty.Add(qm::Error());
  EXPECT_TRUE(empty.Empty());

  const qm::Error a = qm::Error::New("first");
  ErrorChain one("Followed by ");
  one.Add(a);
  EXPECT_EQ(one.Join().Object(), a.Object());

  std::vector<qm::Error> errs;
  for (int i = 0; i < 5; ++i) errs.push_back(qm::Error::New("error " + std::to_string(i)));
  ErrorChain chain("Followed by ");
  qm::Error joined;
  for (const qm::Error& e : errs) {
    chain.Add(e);
    joined = concatErrors(joined, "Followed by ", e);
  }
  EXPECT_EQ(chain.Count(), 5u);
  EXPECT_EQ(chain.Join().Text(), joined.Text());
  EXPECT_EQ(chain.Take().Text(), joined.Text());
  EXPECT_TRUE(chain.Empty());
  EXPECT_FALSE(chain.Take());

  // A bound of 30 bytes keeps "error 0\nFollowed by error 1" (27 bytes) and counts the rest.
  ErrorChain bounded("Followed by ", 30);
  for (const qm::Error& e : errs) bounded.Add(e);
  const qm::Error bad = makeBadConnectionError(SessionTag(), qm::Error(), E_317);
  bounded.Add(bad);
  bounded.Add(qm::Error::New("x"));  // short enough, but after the first left out: counted too
  EXPECT_EQ(bounded.Count(), 7u);
  const qm::Error b = bounded.Join();
  EXPECT_EQ(b.Text(), "error 0\nFollowed by error 1\nFollowed by 5 more errors not shown");
  EXPECT_TRUE(b.Is(qm::ErrBadConnection()));
  EXPECT_FALSE(b.Is(qm::ErrEndOfData()));
  ErrorChain oneLeftOut("Followed by ", 1);
  oneLeftOut.Add(errs[0]);
  oneLeftOut.Add(errs[1]);
  EXPECT_EQ(oneLeftOut.Join().Text(), "error 0\nFollowed by 1 more error not shown");
}

TEST(ErrorUtilTest, EnumerateErrors) {
  const qm::Error a = qm::Error::New("alpha");
  const qm::Error c = qm::Error::New("gamma");
  const qm::Error one[] = {a};
  EXPECT_EQ(enumerateErrors(one).Text(), "alpha");
  const qm::Error three[] = {a, qm::Error(), c};
  EXPECT_EQ(enumerateErrors(three).Text(), "Error 1 of 3: alpha\nError 2 of 3: <nil>\nError 3 of 3: gamma");
  const qm::Error none = enumerateErrors({});
  ASSERT_TRUE(none);
  EXPECT_EQ(none.Text(), "");
  const qm::Error withEof[] = {a, qm::ErrEndOfData()};
  EXPECT_TRUE(enumerateErrors(withEof).Is(qm::ErrEndOfData()));
}

TEST(ErrorUtilTest, PreserveSpecialErrorKeepsIdentitiesInOrder) {
  EXPECT_FALSE(preserveSpecialError({}));
  const qm::Error plain = qm::Error::New("plain");
  const qm::Error other = qm::Error::New("other");

  const qm::Error noSentinel[] = {plain, other, qm::Error()};
  EXPECT_EQ(preserveSpecialError(noSentinel).Object(), plain.Object());

  // The first error's own sentinels come first, then those of later errors.
  const qm::Error eofFirst = formatError(qm::ErrEndOfData(), "reading");
  const qm::Error list[] = {eofFirst, other, qm::ErrBadConnection(), qm::ErrEndOfData()};
  const qm::Error kept = preserveSpecialError(list);
  EXPECT_EQ(kept.Text(), eofFirst.Text());
  const auto* special = dynamic_cast<const specialError*>(kept.Object());
  ASSERT_NE(special, nullptr);
  ASSERT_EQ(special->m_aerrSpecial.size(), 2u);
  EXPECT_EQ(special->m_aerrSpecial[0].Object(), qm::ErrEndOfData().Object());
  EXPECT_EQ(special->m_aerrSpecial[1].Object(), qm::ErrBadConnection().Object());
  EXPECT_TRUE(kept.Is(qm::ErrEndOfData()));
  EXPECT_TRUE(kept.Is(qm::ErrBadConnection()));
  EXPECT_FALSE(kept.Is(other));

  // The sentinel itself first: no new error is needed.
  const qm::Error sentinelFirst[] = {qm::ErrBadConnection(), plain};
  EXPECT_EQ(preserveSpecialError(sentinelFirst).Object(), qm::ErrBadConnection().Object());

  ASSERT_EQ(knownSpecialErrors().size(), 2u);
  EXPECT_EQ(knownSpecialErrors()[0].Object(), qm::ErrBadConnection().Object());
  EXPECT_EQ(knownSpecialErrors()[1].Object(), qm::ErrEndOfData().Object());
}

TEST(ErrorUtilTest, VersionNumberReplacement) {
  EXPECT_EQ(GetVersionNumber(), "20.0.63");
  SetVersionNumber("");
  EXPECT_EQ(GetVersionNumber(), "20.0.63");
  SetVersionNumber("21.1.2");
  const qm::Error err = makeDriverError(nullptr, qm::Error(), E_317);
  SetVersionNumber("20.0.63");
  EXPECT_EQ(err.Text().rfind("[Version 21.1.2] [Session 0] ", 0), 0u);
  EXPECT_EQ(GetVersionNumber(), "20.0.63");
}

TEST(ErrorUtilTest, SimpleHwStackOrdersUnitsOutermostFirst) {
  // A front door registers its namespace so that its frames are named by file.
  nameStackUnitByFile("hubwire");
  struct Case {
    std::vector<qm::StackFrame> frames;  // innermost first
    std::string want;
  };
  const Case cases[] = {
      {{{"quelmarksql::simpleHwStack(std::basic_string_view<char, std::char_traits<char> >)", "ErrorUtil.cpp", 1},
        {"quelmarksql::(anonymous namespace)::composeClientAttributes()", "Logon.cpp", 2},
        {"std::function<void ()>::operator()() const", "std_function.h", 3},
        {"hwquelgss::Davudor::GssInit()", "Davudor.cpp", 4},
        {"qm::Error quelmarksql::formatError<int>(qm::Error const&, int const&)", "ErrorUtil.h", 5},
        {"hubwire::createConnection(unsigned long)", "HwApi.cpp", 6},
        {"qm::RunTask(void*)", "Task.cpp", 7},
        {"hwCreateConnection", "HwApi.cpp", 8},
        {"main", "main.cpp", 9},
        {"?", "?", 0},
        {"__libc_start_main", "?", 0}},
       "HwApi.cpp hwquelgss quelmarksql"},
      {{{"a/b/c::f()", "x.cpp", 1}, {"quelmarksql::g()", "y.cpp", 2}}, "quelmarksql b/c"},
      // An unregistered namespace is a unit of its own.
      {{{"frontdoor::open()", "Open.cpp", 1}, {"quelmarksql::g()", "y.cpp", 2}}, "quelmarksql frontdoor"},
      {{}, ""},
      {{{"main", "main.cpp", 1}}, ""},
  };
  for (const Case& c : cases) EXPECT_EQ(simpleHwStackOf(c.frames, " "), c.want);
  // From a live stack only code units, no platform frames.
  const std::string live = simpleHwStack(" ");
  EXPECT_EQ(live.find("std"), std::string::npos);
  EXPECT_EQ(live.find("qm "), std::string::npos);
}

}  // namespace
}  // namespace quelmarksql
