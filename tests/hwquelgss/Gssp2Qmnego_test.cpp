// QMNEGO: its token formats byte by byte, the reader of the server's
// response, the names taken from the desired name, the negotiation log, and
// the context against crafted server tokens and against the simulated
// server's QMNEGO side (LDAP and QM2 without a realm, KRB5 in a realm of
// its own).
#include "hwquelgss/Gssp2Qmnego.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "hwquelgss/KerberosRealm.h"
#include "hwquelgss/MajorStatus.h"
#include "hwquelgss/MinorStatusConst.h"
#include "hwquelgss/Qmgss.h"
#include "hwquelgss/QmrkTestSupport.h"
#include "hwquelgss/TestLogger.h"
#include "support/RequirePeers.h"

namespace hwquelgss {
namespace {

using testing::AppendTrailer;
using testing::KerberosRealm;
using testing::MechPeer;
using testing::RecordingLogger;
using testing::Spaced;
using testing::ToHex;

// These are the contents octets of the object identifiers, without tag and length, so that El can
// put them under the context tags 0xC0 or 0xC2. The last three differ in their final byte alone.
const char* const kKrb5Oid = "2A 86 48 86 F7 12 01 02 02";
const char* const kLdapOid = "2B 06 01 04 01 83 CC 08 01 03";
const char* const kQm2Oid = "2B 06 01 04 01 83 CC 08 01 01";
const char* const kJwtOid = "2B 06 01 04 01 83 CC 08 01 04";
const std::string kDirUser = "dir.user";
const std::string kDirPassword = "pa@ss/w0rd";

// One element: tag byte, short length, contents.
Bytes El(std::uint8_t tag, const Bytes& contents) {
  // The length is cast to one byte, so the contents may be at most 127 bytes long. From 128 on,
  // the byte would have its high bit set and be read as the start of a long-form length.
  Bytes b{tag, static_cast<std::uint8_t>(contents.size())};
  b.insert(b.end(), contents.begin(), contents.end());
  return b;
}
Bytes El(std::uint8_t tag, const char* hex) { return El(tag, Spaced(hex)); }
Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes b;
  for (const Bytes& p : parts) b.insert(b.end(), p.begin(), p.end());
  return b;
}
Bytes Str(std::string_view s) { return Bytes(s.begin(), s.end()); }

qmnegoOID Oid(const char* hex) {
  qmnegoOID oid;
  EXPECT_EQ(readASN1ObjectIdentifier(Spaced(hex), oid).Major, 0u);
  return oid;
}

std::string Text(const Bytes& b) { return std::string(b.begin(), b.end()); }

// Looks for the text inside each line, so a test can give just the fixed part of a message that
// also carries changing details.
bool Contains(const std::vector<std::string>& lines, std::string_view s) {
  for (const std::string& l : lines) {
    if (l.find(s) != std::string::npos) return true;
  }
  return false;
}

struct Step {
  QmgssStatus st;
  std::uint32_t flags = 0, time = 0;
  bool trailer = false;
  Bytes out;
};

// Takes the gssp interface and a fixed target on localhost. A test that needs another host has to
// call gsspInitSecContext itself, as KerberosFailingItsFirstTokenIsRejected does.
Step StepOf(gssp& ctx, ByteSpan in) {
  Step s;
  s.st = ctx.gsspInitSecContext("QUELMARK/localhost", in, s.flags, s.time, s.trailer, s.out);
  return s;
}

// A negotiation context with the mechanism table of a new session.
struct Nego {
  // Building the context and acquiring the credential belong together here, because the names in
  // the desired name are taken apart during gsspAcquireCred and the first token is built from
  // them. Since table is declared before ctx, the context is destroyed first.
  explicit Nego(QmgssLogger* log, const std::string& desired) : table(makeMechanismInfoMap()) {
    ctx = std::make_unique<qmnegoSecContext>(log, table.at(gQmnegoMechOid));
    std::uint32_t time = 0;
    EXPECT_EQ(ctx->gsspAcquireCred("QMNEGO", 1, desired, time).Major, 0u);
    EXPECT_EQ(time, 0xFFFFFFFFu);
  }
  mechanismInfoMap table;
  std::unique_ptr<qmnegoSecContext> ctx;
};

// The principal the security layer builds from a quoted user name and password.
std::string DirPrincipal() { return getSPN("\"" + kDirUser + "\"", "\"" + kDirPassword + "\"", ""); }

// A candidate whose later step fails with GSS_S_DEFECTIVE_TOKEN and still hands back bytes.
class FailingStep final : public gssp {
 public:
  QmgssStatus gsspAcquireCred(std::string_view, std::int64_t, std::string_view, std::uint32_t&) override {
    return {};
  }
  QmgssStatus gsspConfigure() override { return {}; }
  QmgssStatus gsspDeleteContext() override { return {}; }
  std::shared_ptr<mechanismInfo> gsspGetMechInfo() override { return nullptr; }
  QmgssStatus gsspInitSecContext(std::string_view, ByteSpan, std::uint32_t&, std::uint32_t&, bool&,
                                 Bytes& out) override {
    // The bytes are written before the failure is returned, so a caller that looks at the output
    // without checking the status would send them to the server.
    out = Str("not a token");
    return qmgssStatus(GSS_S_DEFECTIVE_TOKEN, GSSP2GSS_ERR_INVALID_TOKEN);
  }
  bool gsspIsEstablished() override { return false; }
  QmgssStatus gsspReleaseCred() override { return {}; }
  QmgssStatus gsspUnwrap(ByteSpan, std::int32_t&, std::uint32_t&, Bytes&) override { return {}; }
  QmgssStatus gsspWrap(std::int32_t, std::uint32_t, ByteSpan, std::int32_t&, Bytes&) override { return {}; }
};

// No Kerberos ticket anywhere: KRB5 cannot be offered outside the realm tests.
class Gssp2QmnegoSessionTest : public ::testing::Test {
 protected:
  // Points the credential cache at a file that does not exist, so that a ticket of the user
  // running the tests cannot add KRB5 to the offer. With KRB5_CONFIG set, the environment is left
  // as it is. TearDown tests the same condition, or it would remove a cache name that was not set
  // here.
  void SetUp() override {
    if (std::getenv("KRB5_CONFIG") == nullptr) ::setenv("KRB5CCNAME", "FILE:/nonexistent/qmnego-test-ccache", 1);
  }
  void TearDown() override {
    if (std::getenv("KRB5_CONFIG") == nullptr) ::unsetenv("KRB5CCNAME");
  }
};

// ---------------------------------------------------------------- token formats

TEST(Gssp2QmnegoTokenTest, EntriesAndStatusCodes) {
  negMech krb5;
  krb5.setMechType(Oid(kKrb5Oid));
  ASSERT_EQ(krb5.setNegMechState(1).Major, 0u);
  ASSERT_EQ(krb5.setNegMechReason(1).Major, 0u);
  krb5.setMechToken(Spaced("A1 A2 A3"));
  // The length 0x16 = 22 is the sum of the OID element (11), state (3), reason (3) and token (5).
  // The empty SSO id further down adds two bytes and makes it 0x18.
  EXPECT_EQ(krb5.encodeNegMech(),
            Spaced("E0 16 C0 09 2A 86 48 86 F7 12 01 02 02 C1 01 01 C2 01 01 C6 03 A1 A2 A3"));
  EXPECT_EQ(krb5.getNegMechOidName(), "KRB5");
  // The SSO authentication id goes under the reason's tag, after the token; empty: C2 00.
  krb5.setSsoAuthID("");
  EXPECT_EQ(krb5.encodeNegMech(),
            Spaced("E0 18 C0 09 2A 86 48 86 F7 12 01 02 02 C1 01 01 C2 01 01 C6 03 A1 A2 A3 C2 00"));

  negMech failed;
  failed.setMechType(Oid(kLdapOid));
  failed.setNegMechState(1);
  failed.setNegMechReason(2);
  // Status codes are written as DER integers in the fewest bytes. 0xD0000 takes three, 0D 00 00.
  // 0xE3000406 has its top bit set and gets a leading zero, so it takes five.
  failed.setMajorStatus(0xD0000);
  failed.setMinorStatus(0xE3000406);
  failed.setMinorText("why");
  EXPECT_EQ(failed.encodeNegMech(), Cat({Spaced("E0 23"), El(0xC0, kLdapOid), Spaced("C1 01 01 C2 01 02"),
                                         Spaced("C3 03 0D 00 00 C4 05 00 E3 00 04 06 C5 03"), Str("why")}));
  EXPECT_EQ(qmnegoEncodeStatus(0x7F), Spaced("7F"));
  EXPECT_EQ(qmnegoEncodeStatus(0x80), Spaced("00 80"));
  EXPECT_EQ(qmnegoEncodeStatus(0), Spaced("00"));

  // An entry in state 3 gives no bytes, whatever it carries.
  failed.setNegMechState(3);
  EXPECT_TRUE(failed.encodeNegMech().empty());
  negMechHashTable table;
  // A response with no table still carries an empty list and NegState 2. After the entry in state
  // 3 is put into a table the bytes are the same, because that entry counts in the table but
  // writes nothing.
  EXPECT_EQ(negTokenResp().encodeNegTokenResp(), Spaced("E1 05 E0 00 C1 01 02"));
  table.put(failed.m_mechType, std::make_shared<negMech>(failed));
  negTokenResp resp;
  resp.m_negMechHashTable = &table;
  EXPECT_EQ(resp.encodeNegTokenResp(), Spaced("E1 05 E0 00 C1 01 02"));
  table.put(krb5.m_mechType, std::make_shared<negMech>(krb5));
  EXPECT_EQ(table.size(), 2);
  EXPECT_EQ(resp.encodeNegTokenResp(), Cat({Spaced("E1 1F E0 1A"), krb5.encodeNegMech(), Spaced("C1 01 02")}));

  // A setter refuses a value out of range through its status and does not throw. States 0 and 4
  // and reason 10 lie outside the accepted ranges of a mechanism entry, and 5 outside that of
  // NegState.
  EXPECT_EQ(failed.setNegMechState(4).Minor, QMNEGO_ERR_INVALID_STATE_CHANGE);
  EXPECT_NE(failed.setNegMechState(0).Err.Text().find("NegMech state is invalid"), std::string::npos);
  EXPECT_EQ(failed.setNegMechReason(10).Minor, QMNEGO_ERR_INVALID_REASON);
  negTokenInit init;
  EXPECT_EQ(init.setNegState(5).Minor, QMNEGO_ERR_INVALID_STATE_CHANGE);

  // The first token: list, NegState, then the names that are set.
  negMechHashTable offered;
  offered.put(krb5.m_mechType, std::make_shared<negMech>(krb5));
  init.m_negMechHashTable = &offered;
  init.setAuthenticationID("ann");
  init.setSSO(1);
  // A name that was set is written even when it is empty, so the profile ends the token as C5 00.
  // The length 0x2C = 44 is made up of 28 for the list, 3 for NegState, 5 for the id, 3 for the
  // SSO flag, 3 for the user and 2 for the profile.
  init.setUserName("u");
  init.setProfileName("");
  EXPECT_EQ(init.encodeNegTokenInit(), Cat({Spaced("E0 2C E0 1A"), krb5.encodeNegMech(),
                                            Spaced("C1 01 02 C2 03 61 6E 6E C3 01 01 C4 01 75 C5 00")}));
  // A long token takes the long length form.
  krb5.setMechToken(Bytes(200, 0x55));
  const Bytes longEntry = krb5.encodeNegMech();
  // The contents are 11 + 3 + 3 bytes for OID, state and reason, 203 for the token with its own
  // long-form header, and 2 for the empty SSO id. That is 222 = 0xDE, above 127, so the length
  // needs the prefix 81.
  EXPECT_EQ(Bytes(longEntry.begin(), longEntry.begin() + 3), Spaced("E0 81 DE"));
}

TEST(Gssp2QmnegoTokenTest, ResponseReader) {
  // A response holding one entry, NegState 1; an LDAP entry with the given elements after its OID.
  auto Resp = [](const Bytes& entry) { return El(0xE1, Cat({El(0xE0, entry), Spaced("C1 01 01")})); };
  // The OID is already in place, so a case gives just the elements that follow it. Resp then adds
  // the list and a valid NegState, which leaves the entry as the one possible cause of the
  // failure.
  auto Entry = [](const char* rest) { return El(0xE0, Cat({El(0xC0, kLdapOid), Spaced(rest)})); };
  const Bytes ldap = El(0xE0, Cat({El(0xC0, kLdapOid), Spaced("C1 01 02 C2 01 01 C6 02 AA BB")}));
  struct Case {
    const char* name;
    Bytes token;
    std::uint32_t major, minor;
    const char* cause;
  };
  // Each token breaks one rule of the format. In "not DER" the length says 5 but two bytes follow.
  // In "a malformed OID" the single byte 81 announces a further byte that never comes, and that
  // failure has the minor code 0. Where a cause is given, its text must appear in the error as
  // well, since several cases share one minor code.
  const Case cases[] = {
      {"not DER", Spaced("E1 05 E0 00"), GSS_S_FAILURE, QMGSS_ERR_ASN_TAG_INVALID, nullptr},
      {"first element 0xE0", Spaced("E0 05 E0 00 C1 01 02"), GSS_S_FAILURE, QMGSS_ERR_ASN_TAG_INVALID, nullptr},
      {"an inner element of the universal class", Cat({Spaced("E1 08 E0 00 C1 01 01 02 01 00")}), GSS_S_FAILURE,
       QMGSS_ERR_ASN_CLASS_INVALID, nullptr},
      {"an unknown tag", Spaced("E1 08 E0 00 C1 01 01 C9 01 00"), GSS_S_FAILURE, QMGSS_ERR_INVALID_DECODE_TYPE,
       nullptr},
      {"a primitive list", Spaced("E1 05 C0 00 C1 01 01"), GSS_S_FAILURE, QMGSS_ERR_ASN_TAG_INVALID, nullptr},
      {"no list", Spaced("E1 03 C1 01 01"), GSS_S_FAILURE, QMGSS_ERR_ASN_TAG_NOT_FOUND,
       "Token Response mechanism list tag not found"},
      {"no NegState", Cat({Spaced("E1"), {static_cast<std::uint8_t>(ldap.size() + 2)}, El(0xE0, ldap)}),
       GSS_S_FAILURE, QMGSS_ERR_ASN_TAG_NOT_FOUND, "Token Response mechanism state tag not found"},
      {"NegState 5", Spaced("E1 05 E0 00 C1 01 05"), GSS_S_FAILURE, QMNEGO_ERR_INVALID_NEGSTATE, nullptr},
      {"NegState without its byte", Spaced("E1 04 E0 00 C1 00"), GSS_S_FAILURE, QMNEGO_ERR_INVALID_INPUT, nullptr},
      {"an entry that is not 0xE0", Spaced("E1 07 E0 02 E1 00 C1 01 01"), GSS_S_FAILURE, QMGSS_ERR_ASN_TAG_INVALID,
       nullptr},
      {"an entry without OID", Spaced("E1 0A E0 05 E0 03 C1 01 01 C1 01 01"), GSS_S_FAILURE,
       QMGSS_ERR_ASN_TAG_NOT_FOUND, "Mechanism type tag not found"},
      {"an entry without state", Resp(El(0xE0, El(0xC0, kLdapOid))), GSS_S_FAILURE, QMGSS_ERR_ASN_TAG_NOT_FOUND,
       "Mechanism state tag not found"},
      {"an entry with reason 0", Resp(Entry("C1 01 01 C2 01 00")), GSS_S_FAILURE, QMNEGO_ERR_INVALID_REASON,
       "NegMechReason is invalid"},
      {"an entry with state 4", Resp(Entry("C1 01 04")), GSS_S_FAILURE, QMNEGO_ERR_INVALID_STATE_CHANGE, nullptr},
      {"an entry with an empty major status", Resp(Entry("C1 01 01 C3 00")), GSS_S_FAILURE, QMNEGO_ERR_INVALID_INPUT,
       nullptr},
      {"an entry with a constructed element", Resp(Entry("C1 01 01 E6 00")), GSS_S_FAILURE,
       QMGSS_ERR_ASN_TAG_INVALID, nullptr},
      {"an entry with tag 8", Resp(Entry("C1 01 01 C8 00")), GSS_S_FAILURE, QMGSS_ERR_ASN_TAG_INVALID, nullptr},
      {"a malformed OID", Spaced("E1 0C E0 07 E0 05 C0 01 81 C1 00 C1 01 01"), GSS_S_FAILURE, 0, nullptr},
  };
  // The table and the response are new for each case, as decoding fills the table and a failed
  // case may leave entries behind.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    negMechHashTable table;
    negTokenResp resp;
    resp.m_negMechHashTable = &table;
    const QmgssStatus st = resp.decodeNegTokenResp(c.token);
    EXPECT_EQ(st.Major, c.major);
    EXPECT_EQ(st.Minor, c.minor);
    if (c.cause != nullptr) EXPECT_NE(st.Err.Text().find(c.cause), std::string::npos) << st.Err.Text();
  }

  // A good response: state 2 is accepted, statuses read from their first four bytes, a later
  // entry for the same OID replaces the earlier one and counts; bytes after the token are not read.
  const Bytes second = El(0xE0, Cat({El(0xC0, kLdapOid), Spaced("C1 01 01 C2 01 02 C3 03 0D 00 00"),
                                     Spaced("C4 05 00 E3 00 04 06 C5 01 78 C7 01 61")}));
  const Bytes list = El(0xE0, Cat({ldap, second}));
  const Bytes token = Cat({El(0xE1, Cat({list, Spaced("C1 01 01"), El(0xC2, kLdapOid), Spaced("C3 01 01")})),
                           Spaced("FF FF FF")});
  negMechHashTable table;
  negTokenResp resp;
  resp.m_negMechHashTable = &table;
  const QmgssStatus st = resp.decodeNegTokenResp(token);
  ASSERT_EQ(st.Major, 0u) << st.Err.Text();
  EXPECT_EQ(st.Minor, QMNEGO_S_COMPLETE);
  EXPECT_EQ(resp.m_nNegState, 1);
  EXPECT_TRUE(resp.m_bIsNegMechSelected);
  EXPECT_EQ(resp.getNegMechSelectedAsBytes(), Spaced(kLdapOid));
  EXPECT_EQ(resp.m_nNegPolicyApplied, 1);
  // size() counts the puts and entries() keeps one entry per OID, so two entries for LDAP give 2
  // and 1. The second replaces the first as a whole: the token AA BB of the first is gone, which
  // m_bIsMechToken shows below.
  EXPECT_EQ(table.size(), 2);
  ASSERT_EQ(table.entries().size(), 1u);
  const negMech& e = *table.get(Oid(kLdapOid));
  EXPECT_EQ(e.m_nMechState, 1);
  EXPECT_EQ(e.m_nMechReason, 2);
  EXPECT_EQ(e.m_uMajorStatus, 0xD0000u);
  EXPECT_EQ(e.m_uMinorStatus, 0x00E30004u);
  EXPECT_EQ(e.m_sMinorText, "x");
  EXPECT_EQ(e.m_sSsoAuthID, "a");
  EXPECT_FALSE(e.m_bIsMechToken);
  EXPECT_NE(e.String().find("m_nMechState         = 1\n"), std::string::npos) << e.String();
  EXPECT_NE(e.String().find("m_bIsContextEstablished = false\n"), std::string::npos) << e.String();
}

// ---------------------------------------------------------------- names and log

TEST(Gssp2QmnegoTest, NamesFromTheDesiredName) {
  struct Case {
    const char* desired;
    const char* authId;
    const char* user;
    const char* profile;
  };
  // The id is the text before "@@", or the first word when there is none, with an opening quote
  // kept. For u profile='a b' user=c the id is u, the user c, and the profile 'a b' with its
  // quotes and its space. An unclosed quote takes the rest of the text. A property that is named
  // but empty gives the same empty string as one that is absent.
  const Case cases[] = {
      {"", "", "", ""},
      {"\"dir.user@@pa ss\"", "\"dir.user", "", ""},
      {"kuser@@pw profile=", "kuser", "", ""},
      {"user=U", "", "U", ""},
      // Each property leaves the one remainder: no property's text becomes the id.
      {"user=U profile=P", "", "U", "P"},
      {"authcid=A user=U", "A", "U", ""},
      {"u profile='a b' user=c", "u", "c", "'a b'"},
      {"u profile=\"a", "u", "", "\"a"},
      // Nothing inside the leading principal is taken for a property, so no part of a password is sent.
      {"\"dir.user@@p user=x\" profile=P", "\"dir.user", "", "P"},
      {"dir.user@@puser=x", "dir.user", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.desired);
    qmnegoSecContext ctx(nullptr, makeMechanismInfoMap().at(gQmnegoMechOid));
    // Calls the name parser directly, without acquiring a credential, so a failure points at the
    // parsing alone. The context is new for each case because the results are stored in its
    // members.
    ctx.qmnegoIntProcessNames(c.desired);
    EXPECT_EQ(ctx.m_sAuthID, c.authId);
    EXPECT_EQ(ctx.m_sUserID, c.user);
    EXPECT_EQ(ctx.m_sProfileID, c.profile);
  }
  qmnegoSecContext ctx(nullptr, makeMechanismInfoMap().at(gQmnegoMechOid));
  std::uint32_t time = 0;
  EXPECT_EQ(ctx.gsspAcquireCred("QMNEGO", 3, "x", time).Minor, QMNEGO_ERR_INVALID_INPUT);
}

TEST(Gssp2QmnegoTest, LogWords) {
  struct Case {
    std::int64_t ns;
    const char* text;
  };
  // The largest fitting unit leads and trailing zeros are dropped: 1500 ns is 1.5 and not 1.500
  // microseconds. From a minute on the units are combined, so 123.25 s becomes 2m3.25s and 3723 s
  // becomes 1h2m3s. The bytes C2 B5 are the micro sign in UTF-8.
  const Case cases[] = {{0, "0s"},
                        {999, "999ns"},
                        {1500, "1.5\xC2\xB5s"},
                        {350127000, "350.127ms"},
                        {1500000000, "1.5s"},
                        {123250000000, "2m3.25s"},
                        {3723000000000, "1h2m3s"}};
  for (const Case& c : cases) EXPECT_EQ(qmnegoFormatElapsed(std::chrono::nanoseconds(c.ns)), c.text);
  EXPECT_EQ(qmnegoMechStateWord(3), "Rejected");
  // A number outside the known states must still give a word, because the log prints whatever the
  // entry holds.
  EXPECT_EQ(qmnegoMechStateWord(7), "Invalid");
  EXPECT_EQ(qmnegoReasonWord(7), "Single Sign-On Required");
  EXPECT_EQ(qmnegoNegStateWord(4), "Request MIC");
  EXPECT_EQ(qmnegoPackageVersion(), "20.00.00.00");
  const std::string header = qmnegoLogHeader(nullptr);
  // The host and the time differ from run to run, so just the fixed start, the label and the
  // closing blank line are compared.
  EXPECT_EQ(header.rfind("\nQMNEGO Negotiation Log\n\n\nPackage:  QUELGSSJAVA\nversion:  20.00.00.00\nRun on:   ", 0),
            0u);
  EXPECT_NE(header.find("\nRun at:   "), std::string::npos);
  EXPECT_EQ(header.substr(header.size() - 2), "\n\n");

  negMech e;
  e.setMechType(Oid(kKrb5Oid));
  e.setNegMechState(3);
  e.setNegMechReason(2);
  e.setMajorStatus(0xD0000);
  e.setMinorStatus(0x96C73A8D);
  e.setMinorText("first line");
  // After the call's name come the call number 2 and the record number 5, which the first line
  // prints the other way round. The later 1 and 2 are the own NegState and the peer's, printed as
  // Completed and Incomplete. The elapsed time changes with each run, so the comparison is made on
  // the text before it.
  const std::string r = newQmnegoLogRecord(e, "InitSecContext()", 2, 5, "text", true, 1, 2,
                                           std::chrono::steady_clock::now())
                            .String();
  EXPECT_EQ(r.rfind("\nRecord:5 InitSecContext() 2\n"
                    "    Text:                 text\n"
                    "    Mechanism:            KRB5\n"
                    "    MechState:            Rejected\n"
                    "    MechReason:           GSSAPI Error\n"
                    "    MajorStatus:          d0000\n"
                    "    MinorStatus:          96c73a8d\n"
                    "    MinorStatusText:      first line\n"
                    "    IsContextEstablished: false\n"
                    "    IsPolicyApplied:      true\n"
                    "    NegState:             Completed\n"
                    "    NegStateFromPeer:     Incomplete\n"
                    "    Elapsed Time:         ",
                    0),
            0u)
      << r;
}

// ---------------------------------------------------------------- the context

TEST_F(Gssp2QmnegoSessionTest, FirstTokenOffersWhatCanBeSetUp) {
  RecordingLogger log;
  Nego n(&log, DirPrincipal());
  EXPECT_EQ(n.ctx->m_sAuthID, "\"dir.user");
  const Step first = StepOf(*n.ctx, {});
  ASSERT_EQ(first.st.Major, GSS_S_CONTINUE_NEEDED) << first.st.Err.Text();
  EXPECT_EQ(first.st.Minor, QMNEGO_S_CONTINUE_NEEDED);
  EXPECT_TRUE(first.trailer);
  EXPECT_FALSE(n.ctx->gsspIsEstablished());
  // KRB5 has no credential here: left out without a record. LDAP and QM2 in the list's order.
  negMechHashTable& offered = n.ctx->m_initMechHT;
  ASSERT_EQ(offered.entries().size(), 2u);
  EXPECT_EQ(offered.entries()[0]->getNegMechOidName(), "LDAP");
  EXPECT_EQ(offered.entries()[1]->getNegMechOidName(), "QM2");
  // E0 { E0 {LDAP, QM2}, C1 02, C2 the id, C5 the (empty) profile }: no user name, no SSO flag.
  std::vector<asn1Value> top;
  ASSERT_TRUE(readASN1Values(first.out, top).IsNil());
  ASSERT_EQ(top.size(), 1u);
  EXPECT_EQ(top[0].parent.FullBytes[0], 0xE0);
  ASSERT_EQ(top[0].children.size(), 4u);
  // Bytes is the contents of an element and FullBytes includes tag and length. The list is
  // compared by its contents, so the test needs no knowledge of how long the mechanisms' tokens
  // are.
  const Bytes list = Cat({offered.entries()[0]->encodeNegMech(), offered.entries()[1]->encodeNegMech()});
  EXPECT_EQ(top[0].children[0].parent.Bytes, list);
  EXPECT_EQ(top[0].children[1].parent.FullBytes, Spaced("C1 01 02"));
  EXPECT_EQ(top[0].children[2].parent.FullBytes, El(0xC2, Str("\"dir.user")));
  EXPECT_EQ(top[0].children[3].parent.FullBytes, Spaced("C5 00"));
  const Bytes ldapEntry = offered.entries()[0]->encodeNegMech();
  // The LDAP token is between 128 and 255 bytes long, so the entry's header takes three bytes, E0
  // 81 and the length. The next 20 bytes are the OID element (12), state (3), reason (3) and the
  // first two bytes of the token's header.
  EXPECT_EQ(Bytes(ldapEntry.begin() + 3, ldapEntry.begin() + 23),
            Cat({El(0xC0, kLdapOid), Spaced("C1 01 01 C2 01 01 C6 81")}));
  // The record number runs on through both phases of the call: first the check of what is
  // available, then the building of the tokens. The number after InitSecContext() is the call and
  // stays 1 throughout.
  for (const char* record : {"\nRecord:1 InitSecContext() 1\n    Text:                 initMechData(): Mechanism is "
                             "available for negotiation\n    Mechanism:            LDAP\n",
                             "\nRecord:3 InitSecContext() 1\n    Text:                 BuildInitToken() Continue "
                             "needed for mechanism to establish context\n    Mechanism:            LDAP\n",
                             "\nRecord:4 InitSecContext() 1\n"}) {
    EXPECT_NE(n.ctx->m_logBuffer.find(record), std::string::npos) << n.ctx->m_logBuffer;
  }
  EXPECT_TRUE(Contains(log.debug, "gsspAcquireCred failed for mechanism: KRB5"));
  EXPECT_EQ(log.trace.front(), "> enter gsspAcquireCred for QMNEGO " + n.ctx->String());
  EXPECT_EQ(n.ctx->String().rfind("qmNegoSecContext:0x", 0), 0u);
  // No line carries the password.
  for (const std::string& line : log.debug) EXPECT_EQ(line.find("w0rd"), std::string::npos) << line;

  // A first call with input fails and leaves the context new; wrap needs a completed negotiation.
  Nego again(nullptr, DirPrincipal());
  const Step withInput = StepOf(*again.ctx, Spaced("E1 00"));
  EXPECT_EQ(withInput.st.Major, GSS_S_DEFECTIVE_TOKEN);
  EXPECT_EQ(withInput.st.Minor, SSPI_ERR_INVALID_TOKEN);
  // The state must still be new, so that the refused call does not count as a started negotiation.
  EXPECT_EQ(again.ctx->m_completionStatus, QMNEGO_CTX_NEW);
  std::int32_t conf = 0;
  Bytes out;
  EXPECT_EQ(again.ctx->gsspWrap(1, 0, Spaced("01"), conf, out).Minor, QMNEGO_ERR_INVALID_CONTEXT);
}

TEST_F(Gssp2QmnegoSessionTest, SingleSignOnWithoutKerberosFindsNothing) {
  RecordingLogger log;
  // An empty desired name leads to single sign-on. QM2 cannot take part in that, and without a
  // ticket KRB5 cannot either, so the first call ends with no mechanism to offer.
  Nego n(&log, "");
  EXPECT_EQ(n.ctx->m_sAuthID, "");
  const Step first = StepOf(*n.ctx, {});
  EXPECT_EQ(first.st.Major, GSS_S_FAILURE);
  EXPECT_EQ(first.st.Minor, QMNEGO_ERR_NO_MECHS_AVAILABLE);
  EXPECT_TRUE(n.ctx->m_bIsSSO);
  // QM2 was rejected for single sign-on; LDAP and KRB5 failed their set-up without a record.
  EXPECT_NE(n.ctx->m_logBuffer.find("rejectNonSSOmechs() NonSSO Mechanism is rejected based on credential\n"
                                    "    Mechanism:            QM2\n    MechState:            Rejected\n"
                                    "    MechReason:           Single Sign-On Required\n    IsContextEstablished"),
            std::string::npos)
      << n.ctx->m_logBuffer;
  EXPECT_TRUE(Contains(log.debug, "No mechanism is available for negotiation"));
  // The failed call is counted too, since the counter supplies the call number in the log records.
  EXPECT_EQ(n.ctx->m_nInitCall, 1);
}

TEST_F(Gssp2QmnegoSessionTest, ServerResponses) {
  const Bytes ldapAvailable = El(0xE0, Cat({El(0xC0, kLdapOid), Spaced("C1 01 01")}));
  const Bytes qm2Refused = El(0xE0, Cat({El(0xC0, kQm2Oid), Spaced("C1 01 03 C2 01 04")}));
  const Bytes ldapList = El(0xE0, ldapAvailable);
  struct Case {
    const char* name;
    Bytes token;
    std::uint32_t major, minor;
  };
  // The expected error depends on NegState before the list entries matter: 3 is a reject, 4 and 1
  // need a selected OID, 2 needs a list that is not empty. JWT is a known OID but was not offered,
  // so selecting it fails like selecting nothing. A missing token is reported with a QM2 minor
  // code.
  const Case cases[] = {
      {"reject", El(0xE1, Cat({ldapList, Spaced("C1 01 03")})), GSS_S_FAILURE, QMNEGO_ERR_MECH_UNAVAILABLE},
      {"request MIC: nothing selected", El(0xE1, Cat({ldapList, Spaced("C1 01 04")})), GSS_S_FAILURE,
       QMNEGO_ERR_SELECTED_MECH_NOT_FOUND},
      {"completed without a selection", El(0xE1, Cat({ldapList, Spaced("C1 01 01")})), GSS_S_FAILURE,
       QMNEGO_ERR_SELECTED_MECH_NOT_FOUND},
      {"a mechanism that was not offered", El(0xE1, Cat({ldapList, Spaced("C1 01 01"), El(0xC2, kJwtOid)})),
       GSS_S_FAILURE, QMNEGO_ERR_SELECTED_MECH_NOT_FOUND},
      {"an empty list", El(0xE1, Spaced("E0 00 C1 01 02")), GSS_S_FAILURE, QMNEGO_ERR_EMPTY_MECH_LIST},
      {"no token", {}, GSS_S_FAILURE, QM2_ERR_INVALID_ARGUMENT},
      {"malformed", Spaced("E1 09"), GSS_S_FAILURE, QMGSS_ERR_ASN_TAG_INVALID},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingLogger log;
    // A new context for each case, taken through a real first step. The second step compares the
    // answer with the offer that the first one stored.
    Nego n(&log, DirPrincipal());
    ASSERT_EQ(StepOf(*n.ctx, {}).st.Major, GSS_S_CONTINUE_NEEDED);
    const Step s = StepOf(*n.ctx, c.token);
    EXPECT_EQ(s.st.Major, c.major);
    EXPECT_EQ(s.st.Minor, c.minor) << s.st.Err.Text();
    EXPECT_TRUE(s.out.empty());
    EXPECT_FALSE(n.ctx->gsspIsEstablished());
    EXPECT_EQ(n.ctx->selectedContext(), nullptr);
    if (c.minor == QMNEGO_ERR_MECH_UNAVAILABLE) {
      // The whole log follows the failure line.
      bool failed = false, whole = false;
      for (const std::string& line : log.debug) {
        failed |= line == "Negotiation context establishment failed";
        whole |= failed && line.rfind("\nQMNEGO Negotiation Log\n", 0) == 0 &&
                 line.find("BuildRespToken(): Mechanism Data sent by server") != std::string::npos &&
                 line.find("NegStateFromPeer:     Reject") != std::string::npos;
      }
      EXPECT_TRUE(whole);
    }
  }

  // Incomplete, QM2 not available at the server: LDAP stays offered with its first token, QM2 leaves.
  Nego n(nullptr, DirPrincipal());
  ASSERT_EQ(StepOf(*n.ctx, {}).st.Major, GSS_S_CONTINUE_NEEDED);
  // Encoded before the next step, because that step updates the entry. The bytes are needed as
  // they were first sent, to show that the same entry is offered again.
  const Bytes ldapFirst = n.ctx->m_initMechHT.get(Oid(kLdapOid))->encodeNegMech();
  const Step next = StepOf(*n.ctx, El(0xE1, Cat({El(0xE0, Cat({ldapAvailable, qm2Refused})), Spaced("C1 01 02")})));
  EXPECT_EQ(next.st.Major, GSS_S_CONTINUE_NEEDED);
  std::vector<asn1Value> resp;
  ASSERT_TRUE(readASN1Values(next.out, resp).IsNil());
  ASSERT_EQ(resp.size(), 1u);
  EXPECT_EQ(resp[0].parent.FullBytes[0], 0xE1);
  ASSERT_EQ(resp[0].children.size(), 2u);
  EXPECT_EQ(resp[0].children[0].parent.FullBytes[0], 0xE0);
  EXPECT_EQ(resp[0].children[0].parent.Bytes, ldapFirst);
  EXPECT_EQ(resp[0].children[1].parent.FullBytes, Spaced("C1 01 02"));
  EXPECT_EQ(n.ctx->m_initMechHT.get(Oid(kQm2Oid))->m_nMechReason, QMNEGO_REASON_NOT_AVAILABLE_AT_SERVER);
  // The record number continues across calls while the call number has become 2. A reset of the
  // counter between calls would break this.
  EXPECT_NE(n.ctx->m_logBuffer.find("\nRecord:6 InitSecContext() 2\n"), std::string::npos) << n.ctx->m_logBuffer;

  // A token LDAP cannot read: the failure goes to the server in the next token, LDAP stays available.
  const Step bad = StepOf(*n.ctx, El(0xE1, Cat({El(0xE0, El(0xE0, Cat({El(0xC0, kLdapOid),
                                                                          Spaced("C1 01 01 C6 02 01 02")}))),
                                               Spaced("C1 01 02")})));
  ASSERT_EQ(bad.st.Major, GSS_S_CONTINUE_NEEDED);
  // Refers to the entry in the table and is read again after the next step. The negotiation
  // therefore has to update this entry in place; if the table replaced it, the reference would no
  // longer be valid.
  const negMech& ldap = *n.ctx->m_initMechHT.get(Oid(kLdapOid));
  EXPECT_EQ(ldap.m_nMechState, QMNEGO_MECH_AVAILABLE);
  EXPECT_EQ(ldap.m_nMechReason, QMNEGO_REASON_GSSAPI_ERROR);
  EXPECT_EQ(ldap.m_uMajorStatus, GSS_S_FAILURE);
  EXPECT_NE(Text(bad.out).find("An argument was not valid."), std::string::npos);

  // A failure of any major, not only GSS_S_FAILURE, is reported and never sent as a token.
  n.ctx->m_initMechHT.get(Oid(kLdapOid))->m_mechCtx = std::make_shared<FailingStep>();
  const Step defective = StepOf(*n.ctx, El(0xE1, Cat({El(0xE0, El(0xE0, Cat({El(0xC0, kLdapOid),
                                                                                Spaced("C1 01 01 C6 01 07")}))),
                                                     Spaced("C1 01 02")})));
  ASSERT_EQ(defective.st.Major, GSS_S_CONTINUE_NEEDED);
  EXPECT_EQ(ldap.m_uMajorStatus, GSS_S_DEFECTIVE_TOKEN);
  EXPECT_EQ(ldap.m_nMechState, QMNEGO_MECH_AVAILABLE);
  EXPECT_EQ(Text(defective.out).find("not a token"), std::string::npos);
}

TEST_F(Gssp2QmnegoSessionTest, NegotiatesLdapAndQm2WithTheServer) {
  struct Case {
    const char* select;
    const char* name;
  };
  for (const Case& c : {Case{"select=LDAP,QM2", "LDAP"}, Case{"select=QM2", "QM2"}}) {
    SCOPED_TRACE(c.name);
    MechPeer peer("QMNEGO", {c.select, "user=" + kDirUser + ":" + kDirPassword});
    RecordingLogger log;
    Nego n(&log, DirPrincipal());
    const Step first = StepOf(*n.ctx, {});
    ASSERT_EQ(first.st.Major, GSS_S_CONTINUE_NEEDED);
    // The server side needs the QMNEGO trailer on the first token, as the security layer would add
    // it. The later tokens are sent without one.
    Bytes answer = peer.AskBytes("FIRST " + ToHex(AppendTrailer(first.out, *n.ctx->m_mechInfo)));
    Step s = StepOf(*n.ctx, answer);
    // The selected mechanism's own tokens go out as they are until it completes.
    while (s.st.Major == GSS_S_CONTINUE_NEEDED) {
      // Fatal, because the next line reads the first byte. A first byte of E1 would mean that the
      // token was still wrapped in a negotiation response after the server had made its choice.
      ASSERT_FALSE(s.out.empty());
      EXPECT_NE(s.out[0], 0xE1);
      answer = peer.AskBytes("NEXT " + ToHex(s.out));
      s = StepOf(*n.ctx, answer);
    }
    ASSERT_EQ(s.st.Major, GSS_S_COMPLETE) << s.st.Err.Text();
    EXPECT_EQ(s.st.Minor, QMNEGO_S_COMPLETE);
    EXPECT_TRUE(n.ctx->gsspIsEstablished());
    ASSERT_NE(n.ctx->selectedContext(), nullptr);
    // The selected mechanism is found through selectedContext(), while gsspGetMechInfo() on the
    // negotiation context goes on naming QMNEGO. Callers that need the real mechanism have to ask
    // the selected context.
    EXPECT_EQ(n.ctx->selectedContext()->gsspGetMechInfo()->mechName, c.name);
    EXPECT_EQ(n.ctx->gsspGetMechInfo()->mechName, "QMNEGO");
    EXPECT_NE(Text(peer.AskBytes("INFO")).find("selected=" + std::string(c.name)), std::string::npos);
    // The whole log is written once the server's selection completes the negotiation.
    bool whole = false;
    for (const std::string& line : log.debug) {
      whole |= line.find("Negotiation State set to Completed due to Server selection") != std::string::npos &&
               line.rfind("\nQMNEGO Negotiation Log", 0) == 0;
    }
    EXPECT_TRUE(whole);
    // Protection goes to the selected mechanism.
    std::int32_t conf = 0;
    Bytes wrapped;
    ASSERT_EQ(n.ctx->gsspWrap(1, 0, Spaced("0A0B0C"), conf, wrapped).Major, 0u);
    EXPECT_EQ(peer.Ask("UNWRAP " + ToHex(wrapped)), "OK 0 1 0a0b0c");
    // The context is deleted before its credential is released, and both calls must succeed after
    // the selected mechanism has been used.
    EXPECT_EQ(n.ctx->gsspDeleteContext().Major, 0u);
    EXPECT_EQ(n.ctx->gsspReleaseCred().Major, 0u);
  }
}

// ---------------------------------------------------------------- with a realm

class Gssp2QmnegoRealmTest : public ::testing::Test {
 protected:
  // One realm is started before the first test of the suite and shared by the others, so a test
  // must leave its principals and tickets as it found them. The pointer is cleared after the
  // delete so that nothing can use the old realm.
  static void SetUpTestSuite() { realm_ = new KerberosRealm; }
  static void TearDownTestSuite() {
    delete realm_;
    realm_ = nullptr;
  }
  void SetUp() override {
    // A missing program is handled before ok() is asserted, which keeps a machine without Kerberos
    // apart from a realm that failed to start. As this runs in SetUp, neither case reaches the
    // test body with an unusable realm.
    if (!realm_->skip.empty()) QM_SKIP_OR_FAIL_MISSING_PEER(realm_->skip);
    ASSERT_TRUE(realm_->ok()) << realm_->error;
  }
  static KerberosRealm* realm_;
};
KerberosRealm* Gssp2QmnegoRealmTest::realm_ = nullptr;

TEST_F(Gssp2QmnegoRealmTest, SingleSignOnSelectsKerberos) {
  struct Case {
    const char* desired;
    const char* info;
  };
  // The INFO reply lists what the server understood of the first token. With user=dbu the user
  // arrives there, but the authentication id stays empty, and it is that empty id which keeps
  // single sign-on in force.
  const Case cases[] = {
      // Only KRB5: LDAP needs a name, QM2 is rejected for single sign-on.
      {"", "authid=\noffered=KRB5\nprofile=-\nselected=KRB5\nsso=1\nssoauthid=KRB5:\nuser=-\n"},
      // A user property alone: still single sign-on; LDAP is offered and then rejected like QM2.
      {"user=dbu", "authid=\noffered=KRB5\nprofile=-\nselected=KRB5\nsso=1\nssoauthid=KRB5:\nuser=dbu\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.desired);
    MechPeer peer("QMNEGO", {});
    RecordingLogger log;
    Nego n(&log, c.desired);
    const Step first = StepOf(*n.ctx, {});
    ASSERT_EQ(first.st.Major, GSS_S_CONTINUE_NEEDED) << first.st.Err.Text();
    EXPECT_TRUE(n.ctx->m_bIsSSO);
    const Bytes answer = peer.AskBytes("FIRST " + ToHex(AppendTrailer(first.out, *n.ctx->m_mechInfo)));
    EXPECT_EQ(Text(peer.AskBytes("INFO")), c.info);
    const Step s = StepOf(*n.ctx, answer);
    ASSERT_EQ(s.st.Major, GSS_S_COMPLETE) << s.st.Err.Text();
    // The server accepts logon data: Kerberos's logon-data token goes out as it is.
    ASSERT_GT(s.out.size(), 16u);
    EXPECT_EQ(Bytes(s.out.begin(), s.out.begin() + 4), Spaced("02 01 05 00"));
    peer.AskBytes("NEXT " + ToHex(s.out));
    // Without a user property the server takes the name from the ticket, kuser. With user=dbu it
    // logs on the named user instead. The std::string is needed in the comparison below because
    // comparing two char pointers would compare addresses.
    EXPECT_EQ(Text(peer.AskBytes("USER")), std::string(c.desired).empty() ? "kuser" : "dbu");
    if (std::string(c.desired) == "user=dbu") {
      EXPECT_NE(n.ctx->m_logBuffer.find("Mechanism:            LDAP\n    MechState:            Rejected\n"
                                        "    MechReason:           Single Sign-On Required"),
                std::string::npos);
    }
  }
}

TEST_F(Gssp2QmnegoRealmTest, KerberosFailingItsFirstTokenIsRejected) {
  RecordingLogger log;
  Nego n(&log, "kuser@@not-used");
  Step s;
  // The realm has no service principal for this host, so KRB5 gets its credential and then fails
  // to build the token. The call still returns CONTINUE_NEEDED because other mechanisms remain to
  // be offered.
  s.st = n.ctx->gsspInitSecContext("QUELMARK/unknown.host", {}, s.flags, s.time, s.trailer, s.out);
  ASSERT_EQ(s.st.Major, GSS_S_CONTINUE_NEEDED) << s.st.Err.Text();
  // The raw pointer stays valid after the statement because the table keeps its own share of the
  // entry. A rejected mechanism stays in the table with its new state; it is only left out of the
  // token.
  const negMech* krb5 = n.ctx->m_initMechHT.get(Oid(kKrb5Oid)).get();
  ASSERT_NE(krb5, nullptr);
  EXPECT_EQ(krb5->m_nMechState, QMNEGO_MECH_REJECTED);
  EXPECT_NE(n.ctx->m_logBuffer.find("BuildInitToken() Mechanism is rejected because it failed to generate a token\n"
                                    "    Mechanism:            KRB5\n    MechState:            Rejected\n"
                                    "    MechReason:           GSSAPI Error\n    MajorStatus:          d0000\n"
                                    "    MinorStatus:          "),
            std::string::npos)
      << n.ctx->m_logBuffer;
  EXPECT_TRUE(Contains(log.debug, "InitSecContext:1 failed for KRB5. It was rejected because it failed to generate a "
                                  "token. Error is "));
}

}  // namespace
}  // namespace hwquelgss
