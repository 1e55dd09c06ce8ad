/*
 * Builds status parcels byte by byte and checks how they are read into statement results, warnings
 * and errors. Small writers append big-endian fields, parcel builders put them in order, and
 * response wraps parcels in a message for the tests of whole messages. The tests keep two kinds of
 * failure apart: an error the database reports in a well-formed parcel, and a malformed parcel
 * whose lengths don't fit its bytes. The last test runs the session-level readers against a small
 * stand-alone session type.
 */
#include "quelmarksql/wire/StatusParcels.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "quelmarksql/session/QuelmarkConnection.h"

namespace quelmarksql {
namespace {

// Writes the high byte first and drops anything above 16 bits; put32 and put64 are built from it,
// so they keep the same order.
void put16(Bytes& b, std::uint32_t v) {
  b.push_back(static_cast<std::uint8_t>(v >> 8));
  b.push_back(static_cast<std::uint8_t>(v));
}
void put32(Bytes& b, std::uint32_t v) {
  put16(b, v >> 16);
  put16(b, v & 0xFFFF);
}
void put64(Bytes& b, std::uint64_t v) {
  put32(b, static_cast<std::uint32_t>(v >> 32));
  put32(b, static_cast<std::uint32_t>(v));
}
void putText(Bytes& b, std::string_view s) { b.insert(b.end(), s.begin(), s.end()); }

std::string firstLine(const qm::Error& e) { return e.Text().substr(0, e.Text().find('\n')); }

// The fixed part is 14 bytes: statement, 4-byte count, warning code, field count, activity and
// message length. With aph set, the parcel gets the long header while the body stays the same.
Bytes successParcel(std::uint16_t stmt, std::uint32_t count, std::uint16_t warn, std::uint16_t fields,
                    std::uint16_t activity, std::string_view msg, bool aph = false) {
  Bytes b;
  put16(b, stmt);
  put32(b, count);
  put16(b, warn);
  put16(b, fields);
  put16(b, activity);
  put16(b, static_cast<std::uint32_t>(msg.size()));
  putText(b, msg);
  return makeParcelEx(aph, PCLSUCCESS, {b});
}

// Errors and failures share this body and differ only in flavor. Eight fixed bytes come before the
// text.
Bytes errorParcel(std::uint16_t flavor, std::uint16_t stmt, std::uint16_t info, std::uint16_t code,
                  std::string_view msg) {
  Bytes b;
  put16(b, stmt);
  put16(b, info);
  put16(b, code);
  put16(b, static_cast<std::uint32_t>(msg.size()));
  putText(b, msg);
  return makeParcel(flavor, {b});
}

// An extension is a 2-byte type, a 4-byte length and that many bytes of content. Type 1 holds a
// warning: code, component, 4-byte text length and text. For "first" the content is 2 + 2 + 4 + 5
// = 13 bytes and the whole extension 19.
Bytes warningExtension(std::uint16_t code, std::uint16_t component, std::string_view msg) {
  Bytes e;
  put16(e, code);
  put16(e, component);
  put32(e, static_cast<std::uint32_t>(msg.size()));
  putText(e, msg);
  Bytes b;
  put16(b, 1);
  put32(b, static_cast<std::uint32_t>(e.size()));
  b.insert(b.end(), e.begin(), e.end());
  return b;
}

// The fixed part adds up to 28 bytes, and the extensions follow without a count, so a reader finds
// their end only by walking the lengths.
Bytes statementStatusParcel(std::uint8_t status, std::uint32_t stmt, std::uint16_t activity, std::uint64_t count,
                            const std::vector<Bytes>& extensions, bool aph = false) {
  Bytes b;
  b.push_back(status);
  b.push_back(2);  // response mode
  put16(b, 0);
  put32(b, stmt);
  put16(b, 0);  // error code
  put16(b, activity);
  put64(b, count);
  put32(b, 3);  // field count
  put32(b, 0);
  for (const Bytes& e : extensions) b.insert(b.end(), e.begin(), e.end());
  return makeParcelEx(aph, PCLSTMTSTATUS, {b});
}

Bytes response(std::uint8_t kind, const std::vector<Bytes>& parcels) {
  return makeMessage(MESSAGE_CLASS_RESPONSE, kind, 5, 0, 0, 191, parcels);
}

// gtest builds a new fixture for each test, so no test sees a connection changed by another. The
// connection has not logged on, which is why the expected texts say session 0.
class StatusParcelsTest : public ::testing::Test {
 protected:
  StatusParcelsTest() : con(ConParams{}) { con.m_params.M_uLog = 3; }  // trace and debug lines exercised
  QuelmarkConnection con;
};

TEST_F(StatusParcelsTest, SuccessParcel) {
  // The same body must read the same behind the 4-byte and the 8-byte parcel header.
  for (bool aph : {false, true}) {
    auto o = processSuccessParcel(con, successParcel(1, 12, 0, 4, 1, "", aph));
    ASSERT_TRUE(o.ok());
    EXPECT_EQ(o->uStatementNumber, 1u);
    EXPECT_EQ(o->uActivityCount, 12u);
    EXPECT_EQ(o->uActivityType, 1);
    EXPECT_EQ(o->uFieldCount, 4u);
    EXPECT_EQ(o->sWarningMsg, "");
    EXPECT_EQ(o->sFormattedWarning, "");
  }
  auto w = processSuccessParcel(con, successParcel(2, 0, 3212, 0, 5, "careful"));
  ASSERT_TRUE(w.ok());
  EXPECT_EQ(w->uWarningCode, 3212);
  EXPECT_EQ(w->sWarningMsg, "careful");
  // rfind with position 0 is a starts-with test. The SQLState value itself is left open.
  EXPECT_EQ(w->sFormattedWarning.rfind("[Quelmark Database] [Warning 3212] [SQLState ", 0), 0u);
  EXPECT_NE(w->sFormattedWarning.find("] careful"), std::string::npos);
}

TEST_F(StatusParcelsTest, ErrorParcelsAndWarningCodes) {
  // These codes arrive in an error parcel but count as warnings, so the caller gets a code and a
  // text and no error.
  for (std::uint16_t code : {3187, 3514, 3747}) {
    const ErrorParcelResult r = processErrorParcel(con, qm::Error(), errorParcel(PCLERROR, 1, 0, code, "just a warning"));
    EXPECT_FALSE(r.err) << code;
    EXPECT_EQ(r.uWarningCode, code);
    EXPECT_EQ(r.sWarningMsg, "just a warning");
    EXPECT_NE(r.sFormattedWarning.find("[Warning " + std::to_string(code) + "]"), std::string::npos);
  }
  // With no text there is nothing to format, but the code still keeps this from being an error.
  const ErrorParcelResult empty = processErrorParcel(con, qm::Error(), errorParcel(PCLERROR, 1, 0, 3747, ""));
  EXPECT_FALSE(empty.err);
  EXPECT_EQ(empty.sFormattedWarning, "");

  for (std::uint16_t flavor : {PCLERROR, PCLFAILURE}) {
    const ErrorParcelResult r =
        processErrorParcel(con, qm::Error(), errorParcel(flavor, 1, 0, 3807, "Object 'x' does not exist."));
    ASSERT_TRUE(r.err);
    // An error reported by the database is not a malformed parcel; callers can tell the two apart
    // with this test.
    EXPECT_FALSE(isMalformedParcelError(r.err));
    EXPECT_NE(r.err.Text().find("[Quelmark Database] [Error "), std::string::npos);
    EXPECT_EQ(r.uWarningCode, 0);
    EXPECT_EQ(r.sWarningMsg, "");
  }

  // This reader only splits the fields and passes no judgement on the code.
  const auto d = retrieveErrorParcelDetails(errorParcel(PCLFAILURE, 7, 0x1234, 2631, "Transaction ABORTed"));
  ASSERT_TRUE(d.ok());
  EXPECT_EQ(d->uStatementNumber, 7);
  EXPECT_EQ(d->uErrorInfo, 0x1234);
  EXPECT_EQ(d->uErrorCode, 2631);
  EXPECT_EQ(d->sErrorMsg, "Transaction ABORTed");
}

TEST_F(StatusParcelsTest, StatementStatusWarnings) {
  // An extension of another type with three bytes of content, placed between two warnings. It must
  // be stepped over by its length, or the second warning would not be found.
  Bytes unknown;
  put16(unknown, 7);
  put32(unknown, 3);
  putText(unknown, "xyz");
  for (bool aph : {false, true}) {
    auto o = processStatementStatusParcel(
        con, statementStatusParcel(0, 3, 1, 0x100000000ull,
                                   {warningExtension(100, 9, "first"), unknown, warningExtension(200, 9, "second"),
                                    warningExtension(300, 9, "")},
                                   aph));
    ASSERT_TRUE(o.ok()) << o.error().Text();
    EXPECT_EQ(o->uStatementNumber, 3u);
    EXPECT_EQ(o->uActivityType, 1);
    EXPECT_EQ(o->uActivityCount, 0x100000000ull);
    EXPECT_EQ(o->uFieldCount, 3u);
    EXPECT_EQ(o->uWarningCode, 300);  // the last code, even with an empty message
    // The plain message is the last one with text, so it can belong to another warning than the
    // code above.
    EXPECT_EQ(o->sWarningMsg, "second");
    // The formatted text has one line per warning that has text: 100 and 200 here, none for 300.
    const std::string& f = o->sFormattedWarning;
    const std::size_t nl = f.find('\n');
    ASSERT_NE(nl, std::string::npos);
    EXPECT_NE(f.substr(0, nl).find("[Warning 100]"), std::string::npos);
    EXPECT_NE(f.substr(0, nl).find("first"), std::string::npos);
    EXPECT_NE(f.substr(nl + 1).find("[Warning 200]"), std::string::npos);
    EXPECT_EQ(f.find('\n', nl + 1), std::string::npos);
  }
  // Fewer than 6 bytes left end the walk without a fault.
  Bytes tail;
  put16(tail, 1);
  put16(tail, 0);
  auto t = processStatementStatusParcel(con, statementStatusParcel(0, 1, 1, 1, {tail}));
  EXPECT_TRUE(t.ok());
}

// The result carries both a value and an error: the statement fields stay readable after a
// failure, but the extensions add no warning to it.
TEST_F(StatusParcelsTest, StatementStatusFailure) {
  auto o = processStatementStatusParcel(con, statementStatusParcel(3, 2, 5, 9, {warningExtension(100, 9, "ignored")}));
  ASSERT_TRUE(o.has_value());
  ASSERT_FALSE(o.ok());
  EXPECT_EQ(o->uStatementNumber, 2u);
  EXPECT_EQ(o->uActivityType, 5);
  EXPECT_EQ(o->uActivityCount, 9u);
  EXPECT_EQ(o->uWarningCode, 0);
  EXPECT_EQ(o->sFormattedWarning, "");
  EXPECT_EQ(firstLine(o.error()),
            "[Version 20.0.63] [Session 0] [Quelmark SQL Driver] [Error 549] [SQLState HY000] The Quelmark Database "
            "reported non-successful status code 3 for statement 2");
}

// The last argument says whether a success is required. A failure parcel is an error either way.
TEST_F(StatusParcelsTest, ProcessMessageSuccessOrError) {
  const Bytes ok = response(8, {successParcel(1, 0, 0, 0, 29, "")});
  EXPECT_FALSE(processMessageSuccessOrError(con, ok, true));

  const Bytes failed = response(8, {errorParcel(PCLFAILURE, 1, 0, 3807, "gone")});
  const qm::Error fe = processMessageSuccessOrError(con, failed, false);
  ASSERT_TRUE(fe);
  EXPECT_NE(fe.Text().find("[Quelmark Database]"), std::string::npos);

  const Bytes stmtOk = response(6, {statementStatusParcel(0, 1, 1, 1, {})});
  EXPECT_FALSE(processMessageSuccessOrError(con, stmtOk, true));

  // A failed statement: an error where success is required, none elsewhere.
  const Bytes stmtFailed = response(8, {statementStatusParcel(1, 1, 1, 0, {})});
  const qm::Error se = processMessageSuccessOrError(con, stmtFailed, true);
  ASSERT_TRUE(se);
  EXPECT_NE(firstLine(se).find("[Error 549]"), std::string::npos);
  EXPECT_FALSE(processMessageSuccessOrError(con, stmtFailed, false));

  // A parcel of another flavor is passed over unless success is required; then error 374 names the
  // message, the flavor and its number.
  const Bytes endRequest = response(6, {makeParcel(PCLENDREQUEST, {})});
  EXPECT_FALSE(processMessageSuccessOrError(con, endRequest, false));
  const qm::Error ue = processMessageSuccessOrError(con, endRequest, true);
  EXPECT_EQ(firstLine(ue),
            "[Version 20.0.63] [Session 0] [Quelmark SQL Driver] [Error 374] [SQLState HY000] Continue Response message "
            "contains unexpected parcel PCLENDREQUEST 12");
  // 230 lies past the end of the flavor name table, so the text falls back to unknown plus the
  // number.
  const Bytes odd = response(8, {makeParcel(230, {})});
  EXPECT_NE(firstLine(processMessageSuccessOrError(con, odd, true)).find("unexpected parcel unknown 230"),
            std::string::npos);
}

// Broken lengths must be reported as malformed whether or not a success is required. Each body
// below breaks one length rule at a time.
TEST_F(StatusParcelsTest, MalformedInputIsAFault) {
  Bytes shortSuccess;
  put16(shortSuccess, 1);
  Bytes overlongMsg;
  put16(overlongMsg, 1);
  put16(overlongMsg, 0);
  put16(overlongMsg, 3807);
  put16(overlongMsg, 50);  // claims 50 bytes of text
  putText(overlongMsg, "abc");
  // Claims 1000 bytes of content with none behind it.
  Bytes badExtension;
  put16(badExtension, 1);
  put32(badExtension, 1000);
  Bytes badWarning;
  put16(badWarning, 1);
  put32(badWarning, 8);
  put16(badWarning, 1);
  put16(badWarning, 1);
  put32(badWarning, 99);  // message longer than its extension
  // Two bytes of content are within the parcel but fewer than the eight a warning needs before its
  // text.
  Bytes tinyWarning;
  put16(tinyWarning, 1);
  put32(tinyWarning, 2);
  put16(tinyWarning, 1);

  // The first case is a 52-byte message header plus one stray byte, too few for a parcel header.
  // The 27-byte statement status is one short of its fixed part.
  struct Case {
    const char* name;
    Bytes message;
  } cases[] = {
      {"too short", Bytes(53, 0)},
      {"success body short", response(8, {makeParcel(PCLSUCCESS, {shortSuccess})})},
      {"error text past end", response(8, {makeParcel(PCLFAILURE, {overlongMsg})})},
      {"statement status short", response(8, {makeParcel(PCLSTMTSTATUS, {Bytes(27, 0)})})},
      {"extension past end", response(8, {statementStatusParcel(0, 1, 1, 1, {badExtension})})},
      {"warning text past end", response(8, {statementStatusParcel(0, 1, 1, 1, {badWarning})})},
      {"warning extension short", response(8, {statementStatusParcel(0, 1, 1, 1, {tinyWarning})})},
  };
  for (const Case& c : cases) {
    for (bool required : {false, true}) {
      const qm::Error err = processMessageSuccessOrError(con, c.message, required);
      EXPECT_TRUE(isMalformedParcelError(err)) << c.name << ": " << err.Text();
    }
  }
  // A parcel whose length runs past the message.
  Bytes cut = response(8, {successParcel(1, 0, 0, 0, 1, "hello")});
  // The parcel still claims 4 + 14 + 5 = 23 bytes, but only 21 are left.
  cut.resize(cut.size() - 2);
  EXPECT_TRUE(isMalformedParcelError(processMessageSuccessOrError(con, cut, true)));

  EXPECT_TRUE(isMalformedParcelError(processErrorParcel(con, qm::Error(), makeParcel(PCLERROR, {overlongMsg})).err));
  EXPECT_TRUE(isMalformedParcelError(readLSNParcel(makeParcel(PCLLSN, {Bytes(3, 0)})).error()));
  EXPECT_TRUE(isMalformedParcelError(readSecurityPolicyParcel(makeParcel(PCLSECURITYPOLICY, {Bytes(7, 0)})).error()));
  // An ordinary error and a nil error both answer no, so the test can be made without checking for
  // nil first.
  EXPECT_FALSE(isMalformedParcelError(qm::Error::New("other")));
  EXPECT_FALSE(isMalformedParcelError(qm::Error()));
}

// The session fields the logon and control-data readers set.
struct FakeSession {
  // The readers reach these members by name, so the names and types must follow those they use on
  // a real session.
  ConParams m_params;
  std::uint32_t m_uLogonSequenceNumber = 0;
  std::uint8_t m_uSecurityRequired = 0;
  std::uint8_t m_uConfidentialityRequired = 0;
  std::uint32_t m_uSecurityLevel = 0;
  std::string String() const { return "fake"; }
};

TEST_F(StatusParcelsTest, LogonSequenceNumberAndSecurityPolicy) {
  FakeSession s;
  s.m_params.M_uLog = 2;
  Bytes lsn;
  put32(lsn, 0xDEADBEEF);
  EXPECT_FALSE(processLSNParcel(s, makeParcel(PCLLSN, {lsn})));
  EXPECT_EQ(s.m_uLogonSequenceNumber, 0xDEADBEEFu);
  EXPECT_FALSE(processLSNParcel(s, makeParcelEx(true, PCLLSN, {lsn})));

  // The two bytes before the level are set to 0xFF so that a level read from the wrong offset
  // would not come out as 7.
  Bytes policy{1, 1, 0xFF, 0xFF};
  put32(policy, 7);
  EXPECT_FALSE(processSecurityPolicyParcel(s, makeParcel(PCLSECURITYPOLICY, {policy})));
  EXPECT_EQ(s.m_uSecurityRequired, 1);
  EXPECT_EQ(s.m_uConfidentialityRequired, 1);
  EXPECT_EQ(s.m_uSecurityLevel, 7u);

  EXPECT_TRUE(processLSNParcel(s, makeParcel(PCLLSN, {})));
  EXPECT_EQ(s.m_uLogonSequenceNumber, 0xDEADBEEFu);  // unchanged by a malformed parcel
}

}  // namespace
}  // namespace quelmarksql
