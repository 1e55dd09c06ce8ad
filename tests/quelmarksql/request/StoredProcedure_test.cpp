// Stored-procedure definitions: the text test, segments on character
// boundaries, the parcels of a pass, and the passes against the simulated
// server (long texts, cancellation and control-data failures between
// passes, warnings that are errors, elicited files on the way).
#include "quelmarksql/request/StoredProcedure.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>

#include "quelmarksql/wire/StatusParcels.h"
#include "quelmarksql/ElicitTestSupport.h"
#include "quelmarksql/SimServer.h"

using namespace quelmarksql;
using namespace elicittest;
using simserver::SimServer;

// ---- pure parts --------------------------------------------------------------

TEST(ProcedureText, DefinitionTest) {
  // The third piece may be empty but it has to exist: the blank after the second word creates it
  // in "CREATE PROCEDURE ", while "CREATE PROCEDURE" stops at two pieces. The two words must open
  // the text, so finding them inside a literal proves nothing.
  struct Case {
    const char* sText;
    bool bDefinition;
  } cases[] = {
      {"CREATE PROCEDURE p1 () BEGIN END;", true},
      {"replace procedure p1 () begin end;", true},
      {"CREATE  PROCEDURE p1", true},           // a run of blanks
      {"Create\r\n\tProcedure\fp", true},       // every white-space character
      {"CREATE PROCEDURE ", true},              // a third, empty piece
      {"CREATE PROCEDURE", false},              // two pieces
      {" CREATE PROCEDURE p1", false},          // leading blank: empty first piece
      {"CREATE MACRO m1 AS (SELECT 1;);", false},
      {"CREATE\vPROCEDURE p", false},           // vertical tab is not white space here
      {"CREATEPROCEDURE p", false},
      {"SELECT 'CREATE PROCEDURE x'", false},
      {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(isCreateProcedureText(c.sText), c.bDefinition) << c.sText;
}

// Checks that cutting a long text loses nothing and never splits a UTF-8 sequence, because each
// segment travels in a pass of its own.
TEST(ProcedureText, SegmentsOnCharacterBoundaries) {
  // Short texts are one segment.
  EXPECT_EQ(procedureSegments("").size(), 1u);
  // 999500 bytes is the longest text that stays in one segment; one byte more makes it two.
  EXPECT_EQ(procedureSegments(std::string(999500, 'a')).size(), 1u);
  EXPECT_EQ(procedureSegments(std::string(999501, 'a')).size(), 2u);
  // A three-byte character placed at every position around the cut point.
  const std::string sEuro = "\xE2\x82\xAC";
  // Five placements of the character: ending exactly at the cut (CUT - 3), straddling it with one
  // or two bytes beyond (CUT - 2, CUT - 1), starting at it, and starting one byte after it.
  for (std::size_t at = PROCEDURE_SEGMENT_CUT - 3; at <= PROCEDURE_SEGMENT_CUT + 1; ++at) {
    std::string s(2000000, 'a');
    s.replace(at, 3, sEuro);
    const auto a = procedureSegments(s);
    ASSERT_EQ(a.size(), 3u) << at;
    std::size_t total = 0;
    for (std::size_t i = 0; i < a.size(); ++i) {
      // The last segment holds whatever is left over, so the size bounds apply only to the ones
      // before it.
      if (i + 1 < a.size()) {
        EXPECT_GE(a[i].size(), PROCEDURE_SEGMENT_CUT);
        EXPECT_LE(a[i].size(), PROCEDURE_SEGMENT_MAX - 1);
      }
      // A UTF-8 continuation byte has the form 10xxxxxx, so masking it with 0xC0 gives 0x80. The
      // euro's 0x82 and 0xAC do so and its first byte 0xE2 does not; a segment starting with a
      // continuation byte would mean a split character.
      EXPECT_TRUE(a[i].empty() || (static_cast<std::uint8_t>(a[i][0]) & 0xC0) != 0x80) << at;
      // Segments point into the source text rather than holding copies, so that text has to
      // outlive them. Each starts where the previous one ended, which together with the total
      // below rules out gaps and overlaps.
      EXPECT_EQ(a[i].data(), s.data() + total);
      total += a[i].size();
    }
    EXPECT_EQ(total, s.size());
    // A character across the cut point stays whole in the first segment.
    const bool bAcross = at < PROCEDURE_SEGMENT_CUT && at + 3 > PROCEDURE_SEGMENT_CUT;
    // The first segment grows just enough to finish the character: at CUT - 2 it ends at CUT + 1,
    // at CUT - 1 it ends at CUT + 2. In the other placements the cut already lies on a boundary.
    EXPECT_EQ(a[0].size(), bAcross ? at + 3 : PROCEDURE_SEGMENT_CUT) << at;
  }
}

// Pins which parcels go with a pass and in what order. PCLOPTIONS and PCLSPOPTIONS accompany the
// first pass only; the later ones carry just the segment and the response limit.
TEST(ProcedurePass, Parcels) {
  struct Case {
    std::int32_t nPass;
    bool bLast, bLong, bSaveSPL;
    std::vector<std::uint16_t> aFlavors;
    // Body expected in PCLMULTITSR: the second byte is the pass number and the third is 1 on the
    // last pass only, so pass 3 ending the text gives {0, 3, 1}.
    std::vector<std::uint8_t> tsr;
  } cases[] = {
      {1, true, false, true, {PCLMULTITSR, PCLOPTIONS, PCLINDICREQ, PCLSPOPTIONS, PCLBIGRESP}, {0, 1, 1}},
      {1, false, true, false, {PCLMULTITSR, PCLOPTIONS, PCLINDICREQ, PCLSPOPTIONS, PCLBIGRESP}, {0, 1, 0}},
      {2, false, true, true, {PCLMULTITSR, PCLINDICREQ, PCLBIGRESP}, {0, 2, 0}},
      {3, true, false, true, {PCLMULTITSR, PCLINDICREQ, PCLBIGRESP}, {0, 3, 1}},
  };
  const std::string sSegment(1000, 'x');
  for (const Case& c : cases) {
    RequestComposeSettings rs;
    // Four different bytes, so that a wrong byte order in PCLBIGRESP would show.
    rs.m_uResponseLimit = 0x01020304;
    const auto a = composeTSRParcels(sSegment, c.nPass, c.bLast, c.bLong, rs, ServerFeatures{}, c.bSaveSPL);
    ASSERT_EQ(a.size(), c.aFlavors.size());
    for (std::size_t i = 0; i < a.size(); ++i) {
      auto h = readParcelHeader(a[i]);
      ASSERT_TRUE(h.ok());
      EXPECT_EQ(h->uCookedFlavor, c.aFlavors[i]);
      EXPECT_EQ(h->uHeaderSize, i == 0 && c.bLong ? 8u : 4u);  // only MULTITSR follows the flag
      auto body = parcelBody(a[i]);
      ASSERT_TRUE(body.ok());
      const Bytes b(body->begin(), body->end());
      switch (c.aFlavors[i]) {
        case PCLMULTITSR: EXPECT_EQ(b, c.tsr); break;
        case PCLOPTIONS: EXPECT_EQ(b.at(1), 'E'); break;
        case PCLINDICREQ: EXPECT_EQ(b.size(), sSegment.size()); break;
        case PCLSPOPTIONS: EXPECT_EQ(b, (Bytes{'N', static_cast<std::uint8_t>(c.bSaveSPL ? 'Y' : 'N')})); break;
        case PCLBIGRESP: EXPECT_EQ(b, (Bytes{1, 2, 3, 4})); break;
      }
    }
    // Composing also writes to the caller's settings: 'E' for the first pass, 'B' for a later one,
    // even when that one is the last.
    EXPECT_EQ(rs.m_byRPO, c.nPass == 1 ? 'E' : 'B');
  }
}

TEST(ProcedurePass, WarningsThatAreErrors) {
  for (std::uint16_t code : {5526, 5603, 7980}) {
    qm::Error e = warningIsReallyError(nullptr, code, "compile failed", "[Warning] compile failed");
    EXPECT_TRUE(hasCode(e, code)) << e.Text();
    EXPECT_NE(e.Text().find("compile failed"), std::string::npos);
  }
  // Code 0 gives nil as well, so a dispatch can pass on the code of any statement status without
  // first asking whether there was a warning.
  for (std::uint16_t code : {0, 1, 5525, 3803}) EXPECT_TRUE(warningIsReallyError(nullptr, code, "x", "y").IsNil());
  EXPECT_TRUE(hasCode(refuseProcedureBindValues(nullptr), 360));
}

// ---- against the simulated server ---------------------------------------------

namespace {

// The passes of a definition with a minimal dispatch: the statement's
// status, and the warnings that are errors.
struct Passes {
  // The pointers in p and the this captured by dispatch refer to members of this very object, so
  // it must stay where it was built. The atomic member already makes copying and moving
  // impossible.
  explicit Passes(QuelmarkConnection& con, std::string text) : sText(std::move(text)) {
    rs.m_uResponseLimit = 1000000;
    p.con = &con;
    p.sText = sText;
    p.rs = &rs;
    p.pbFreedSpool = &bFreed;
    p.pbAbortSent = &bAbort;
    // Called with the answer to a pass. It records what the tests look at and returns the first
    // failure, error or warning that counts as an error, which is what stops the remaining passes.
    p.dispatch = [this, &con](Bytes msg, const qm::Error& fileErr) {
      ++nDispatched;
      uRequest = getUint32BE(msg, MSG_OFS_REQUEST_NUMBER);
      lastFileErr = fileErr;
      const auto parcels = responseParcels(msg);
      // Without this an answer holding no parcels would fall through the loop and count as
      // success.
      if (parcels.empty()) return qm::Error::New("empty answer");
      for (ByteView pcl : parcels) {
        // The top bit is not part of the flavor; it has to be masked off or a parcel with it set
        // would match none of the constants.
        const std::uint16_t f = getUint16BE(pcl, 0) & 0x7FFF;
        if (f == PCLFAILURE || f == PCLERROR) return processErrorParcel(con, fileErr, pcl).err;
        if (f != PCLSUCCESS && f != PCLSTMTSTATUS) continue;
        auto st = f == PCLSUCCESS ? processSuccessParcel(con, pcl) : processStatementStatusParcel(con, pcl);
        if (!st) return st.error();
        uActivity = st->uActivityType;
        qm::Error e = warningIsReallyError(&con, st->uWarningCode, st->sWarningMsg, st->sFormattedWarning);
        if (!e.IsNil()) return e;
      }
      return qm::Error();
    };
  }
  qm::Error run(const qm::ContextPtr& ctx = qm::Context::Background()) { return runProcedurePasses(p, ctx); }

  std::string sText;
  RequestComposeSettings rs;
  ProcedurePasses p;
  std::uint32_t uRequest = 0;
  std::atomic<bool> bFreed{false};
  bool bAbort = false;
  int nDispatched = 0;
  std::uint16_t uActivity = 0;
  qm::Error lastFileErr;
};

// Builds a definition of exactly uSize bytes, provided the fixed head and tail fit. Three-byte
// characters are strewn in so that byte and character counts differ. The first loop stops when
// fewer than three bytes are free, and the second fills the one or two that may remain with 'y'.
std::string definition(const std::string& sName, std::size_t uSize, const char* sVerb = "CREATE") {
  std::string s = std::string(sVerb) + " PROCEDURE " + sName + " () BEGIN ";
  const std::string sEnd = " END;";
  const std::string sEuro = "\xE2\x82\xAC";
  while (s.size() + sEnd.size() + 3 <= uSize) s += (s.size() % 7 == 0) ? sEuro : "x";
  while (s.size() + sEnd.size() < uSize) s += 'y';
  return s + sEnd;
}

// hex of (byte length ":" spl) of the stored procedure, or "<none>".
std::string stored(QuelmarkConnection& con, const std::string& sName) {
  // The cast to BLOB makes the length count bytes instead of characters, which differ for the
  // texts made by definition().
  Started s = startRequest(con, "SELECT hex(CAST(length(CAST(body AS BLOB)) AS TEXT) || ':' || spl) AS b FROM "
                                "qm_procedures WHERE name = '" + sName + "'");
  if (!s.err.IsNil() || !succeeded(s.message)) return "<error>";
  for (ByteView p : responseParcels(s.message)) {
    if (p.size() < 4 || (getUint16BE(p, 0) & 0x7FFF) != PCLRECORD) continue;
    auto body = parcelBody(p);
    if (!body || body->size() < 3) return "<bad>";
    // The text's length is a big-endian number in bytes 1 and 2 of the record, and the text starts
    // at byte 3. Taking the minimum keeps a length larger than the record from reading past its
    // end.
    const std::size_t n = getUint16BE(*body, 1);
    return std::string(reinterpret_cast<const char*>(body->data() + 3), std::min(n, body->size() - 3));
  }
  return "<none>";
}

// The form in which stored() reports a procedure: for 500 and 'Y', the hex of "500:Y".
std::string lengthAndSpl(std::size_t n, char spl) { return hexOf(std::to_string(n) + ":" + spl); }

}  // namespace

TEST(ProcedureServer, DefinitionsOfAnyLength) {
  SimServer srv;
  ASSERT_TRUE(srv.ok());
  auto con = openSession(srv);
  ASSERT_TRUE(con);
  // 70000 bytes no longer fit a 16-bit length yet still go in one pass, so that row covers a long
  // segment without a split; 2000000 bytes need three passes.
  struct Case {
    std::size_t uSize;
    std::uint64_t uPasses;
    bool bSaveSPL;
  } cases[] = {{1000, 1, true}, {70000, 1, false}, {2000000, 3, true}};
  int n = 0;
  for (const Case& c : cases) {
    const std::string sName = "p" + std::to_string(n++);
    Passes ps(*con, definition(sName, c.uSize));
    ps.p.bSaveSPL = c.bSaveSPL;
    const std::uint32_t uRequestBefore = con->m_uCurrentRequestNumber.load();
    qm::Error e = ps.run();
    ASSERT_TRUE(e.IsNil()) << e.Text();
    EXPECT_EQ(ps.nDispatched, static_cast<int>(c.uPasses));
    EXPECT_EQ(con->m_uCurrentRequestNumber.load() - uRequestBefore, c.uPasses);  // a number per pass
    EXPECT_EQ(ps.uRequest, con->m_uCurrentRequestNumber.load());
    EXPECT_EQ(ps.uActivity, 104);
    EXPECT_TRUE(ps.bFreed);  // the last answer ended the request
    // Composing a later pass sets 'B', yet the caller's settings must read 'E' at the end, after
    // three passes just as after one.
    EXPECT_EQ(ps.rs.m_byRPO, 'E');
    EXPECT_EQ(stored(*con, sName), lengthAndSpl(c.uSize, c.bSaveSPL ? 'Y' : 'N')) << c.uSize;
  }
  // REPLACE of an existing one.
  Passes ps(*con, definition("p0", 500, "REPLACE"));
  ASSERT_TRUE(ps.run().IsNil());
  EXPECT_EQ(ps.uActivity, 107);
  // bSaveSPL was not set for this run, so the 'Y' comes from its default.
  EXPECT_EQ(stored(*con, "p0"), lengthAndSpl(500, 'Y'));
  // CREATE of an existing one is the server's error.
  Passes again(*con, definition("p0", 500));
  EXPECT_TRUE(hasCode(again.run(), 3803));
}

// Ends a definition at four moments and checks what was sent. Once pass 1 is out the server holds
// an unfinished definition, so a closing pass must follow; before that, nothing may be sent.
TEST(ProcedureServer, EndedBetweenPassesClosesTheDefinition) {
  SimServer srv;
  ASSERT_TRUE(srv.ok());
  auto con = openSession(srv);
  ASSERT_TRUE(con);
  enum class Way { CancelAfterPass1, TokenErrorOnPass2, CancelledAtOnce, TokenErrorOnPass1 };
  struct Case {
    Way way;
    int nCode;  // 0: the token error itself
    // Messages sent, against answers dispatched in the next field. They differ by one when a
    // closing pass is sent, as its answer does not go through dispatch.
    std::uint64_t uMessages;
    int nDispatched;
    bool bFreed;
  } cases[] = {
      {Way::CancelAfterPass1, 530, 2, 1, true},   // pass 1, then the closing pass
      {Way::TokenErrorOnPass2, 0, 2, 1, true},
      {Way::CancelledAtOnce, 530, 0, 0, false},   // nothing sent, nothing to close
      {Way::TokenErrorOnPass1, 0, 0, 0, false},
  };
  int n = 0;
  for (const Case& c : cases) {
    const std::string sName = "q" + std::to_string(n++);
    Passes ps(*con, definition(sName, 1500000));
    auto [ctx, cancel] = qm::Context::WithCancel(qm::Context::Background());
    // A copy of the original dispatch, taken before the member is replaced; calling ps.p.dispatch
    // from inside the wrapper would recurse without end.
    auto dispatch = ps.p.dispatch;
    ps.p.dispatch = [&, dispatch, cancel = cancel](Bytes m, const qm::Error& f) {
      qm::Error e = dispatch(std::move(m), f);
      // The cancellation comes after the answer to pass 1 has been handled, so it is found between
      // the passes and not during one.
      if (c.way == Way::CancelAfterPass1) cancel();
      return e;
    };
    int nPass = 0;
    // Stands in for the building of a message, so that a chosen pass can fail before anything of
    // it is sent. Only that one call fails; later calls build a message as usual.
    ps.p.frame = [&](std::vector<Bytes> aParcels) -> qm::Result<Bytes> {
      ++nPass;
      if ((c.way == Way::TokenErrorOnPass2 && nPass == 2) || (c.way == Way::TokenErrorOnPass1 && nPass == 1)) {
        return qm::Error::New("token finder failed");
      }
      return initControlData(*con, MESSAGE_KIND_START, NEW_REQUEST_NUMBER, std::move(aParcels),
                             ControlDataSettings{});
    };
    if (c.way == Way::CancelledAtOnce) cancel();
    const std::uint64_t uNonce = con->m_uCryptoNonce.load();
    qm::Error e = ps.run(ctx);
    if (c.nCode) EXPECT_TRUE(hasCode(e, c.nCode)) << e.Text();
    else EXPECT_NE(e.Text().find("token finder failed"), std::string::npos) << e.Text();
    // The nonce advances once per message, so its difference counts what was sent, including a
    // closing pass that dispatch never sees.
    EXPECT_EQ(con->m_uCryptoNonce.load() - uNonce, c.uMessages);
    EXPECT_EQ(ps.nDispatched, c.nDispatched);
    EXPECT_EQ(ps.bFreed.load(), c.bFreed);
    EXPECT_EQ(stored(*con, sName), "<none>");
    cancel();
  }
  // The server dropped the abandoned definitions: a new one goes through.
  Passes ps(*con, definition("q9", 1500000));
  EXPECT_TRUE(ps.run().IsNil());
  EXPECT_EQ(stored(*con, "q9"), lengthAndSpl(1500000, 'Y'));
}

// The text needs three passes, so a warning on pass 1 or 2 arrives while there is still more to
// send. The dispatch turns it into an error, and that must end the sequence with nothing stored.
TEST(ProcedureServer, Warning5526EndsThePasses) {
  for (int nPass : {1, 2}) {
    SimServer srv({"--fault", qm::Sprintf("procedure-5526=%v", nPass)});
    ASSERT_TRUE(srv.ok());
    auto con = openSession(srv);
    ASSERT_TRUE(con);
    Passes ps(*con, definition("w", 2000000));
    qm::Error e = ps.run();
    EXPECT_TRUE(hasCode(e, 5526)) << e.Text();
    EXPECT_EQ(ps.nDispatched, nPass);  // no pass after the warning
    EXPECT_EQ(stored(*con, "w"), "<none>");
  }
}
