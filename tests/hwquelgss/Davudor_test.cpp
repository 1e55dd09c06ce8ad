// The security front: the authentication-mechanism parcel, GssInit and its
// failure rows, the CI-bypass bit, the internal tier, getSPN, and a full
// QM2 logon with message protection against the simulated server's side.
#include "hwquelgss/Davudor.h"

#include <gtest/gtest.h>

#include "hwquelgss/AlgSHA.h"
#include "hwquelgss/Gssp2Qm2.h"
#include "hwquelgss/GsspQop.h"
#include "hwquelgss/MajorStatus.h"
#include "hwquelgss/MinorStatusConst.h"
#include "hwquelgss/Qmgss.h"
#include "hwquelgss/QmrkTestSupport.h"
#include "hwquelgss/TestLogger.h"

namespace hwquelgss {
namespace {

using testing::FromHex;
using testing::QM2Peer;
using testing::RecordingLogger;
using testing::Spaced;
using testing::ToHex;

// Writes the high byte first and keeps only the low 16 bits, so 0x12345 becomes 23 45. Put32
// relies on this when it passes its upper half.
void Put16(Bytes& b, std::uint32_t v) {
  b.push_back(static_cast<std::uint8_t>(v >> 8));
  b.push_back(static_cast<std::uint8_t>(v));
}
void Put32(Bytes& b, std::uint32_t v) {
  Put16(b, v >> 16);
  Put16(b, v & 0xFFFF);
}

// One property entry of a parcel. length is the value written into the entry's own length field
// and counts the 12 fixed bytes: id, length and two 32-bit words. Above 12, filler bytes are added
// to match; below 12, the full 12 bytes are still written, so the field understates the entry.
struct Prop {
  std::uint16_t id;
  std::uint32_t value;
  std::uint16_t length = 12;
};

// One parcel of flavor 167; `lengthDelta` skews its length field.
Bytes AuthMech(const char* oid, std::uint32_t ext, std::vector<Prop> props = {}, int lengthDelta = 0) {
  // The OID is encoded first because its encoded size has to be written ahead of it.
  Bytes content;
  EXPECT_EQ(makeASN1ObjectIdentifier(oid, content).Major, 0u);
  Bytes body;
  Put32(body, ext);
  Put32(body, static_cast<std::uint32_t>(content.size()));
  body.insert(body.end(), content.begin(), content.end());
  for (const Prop& p : props) {
    Put16(body, p.id);
    Put16(body, p.length);
    Put32(body, 1);
    Put32(body, p.value);
    // Adds nothing for the default length of 12; a length of 20 adds 8 filler bytes that a reader
    // must skip to find the next property.
    for (int i = 12; i < p.length; ++i) body.push_back(0xEE);
  }
  Bytes parcel;
  Put16(parcel, PCLAUTHMECH);
  // The length field counts the 4 bytes of flavor and length as well as the body. lengthDelta
  // changes only this number, not the bytes that follow, which is how a test makes the two
  // disagree.
  Put16(parcel, static_cast<std::uint32_t>(static_cast<int>(body.size()) + 4 + lengthDelta));
  parcel.insert(parcel.end(), body.begin(), body.end());
  return parcel;
}

// A parcel whose OID length is 128, with all 128 bytes present.
Bytes LongOidParcel() {
  // The length field 0x8C is 140: 4 bytes of header, 4 of extension, 4 of OID length and 128 of
  // OID. As the lengths are consistent, the refusal can only come from the 127-byte limit and not
  // from a truncated buffer.
  Bytes b = Spaced("00 A7 00 8C 00 00 00 01 00 00 00 80");
  for (int i = 0; i < 128; ++i) b.push_back(0x2B);
  return b;
}

// Gives the tests access to the fields behind the Davudor interface. The reference is valid as
// long as d is; an object of another type would make the cast throw std::bad_cast.
davudorSecurity& Sec(Davudor& d) { return dynamic_cast<davudorSecurity&>(d); }

TEST(DavudorTest, ParcelFailureRows) {
  // A well-formed parcel, which one row shortens by its last byte.
  const Bytes qm2 = AuthMech(kMechanismOids.qm2, 1);
  struct Case {
    const char* name;
    Bytes parcel;
    std::uint32_t minor;
    const char* debug;  // after "GssAppendCommonMechsList failed: "
  };
  // The rows cut the parcel at successive fields. In "OID short" the length 0x0E (14) fits the
  // buffer, but the OID claims 5 bytes and 2 are there. In "OID does not decode" the last byte,
  // 0x86, has its continuation bit set with nothing after it; this row alone expects minor 0.
  // "short property" lowers the parcel length along with the buffer, so that the property reader
  // fails and not the earlier length check. "parcel length below its content" keeps all the bytes
  // in the buffer, which shows that reading stops at the parcel's stated length.
  const Case cases[] = {
      {"empty", {}, 1201, "The input authentication mechanism parcel is empty."},
      {"one byte", Bytes{0}, 1201,
       "Unable to retrieve the parcel flavor contained in the authentication mechanism parcel."},
      {"no length", Spaced("00 A7 00"), 1201, "Unable to retrieve the authentication mechanism parcel's length."},
      {"length past buffer", Bytes(qm2.begin(), qm2.end() - 1), 1201, "length of authparcel is larger than buffer."},
      {"no extension", Spaced("00 A7 00 06 00 00"), 1201,
       "Unable to retrieve the mechanism configuration extension contained in the authentication mechanism parcel."},
      {"no OID length", Spaced("00 A7 00 0A 00 00 00 01 00 00"), 1201,
       "Unable to retrieve the length of the mechanism OID contained in the authentication mechanism parcel."},
      {"OID short", Spaced("00 A7 00 0E 00 00 00 01 00 00 00 05 2B 06"), 1201,
       "Unable to retrieve the mechanism OID contained in the authentication mechanism parcel."},
      {"OID over 127 bytes", LongOidParcel(),
       1201, "The mechanism OID is longer than 127 bytes."},
      {"OID does not decode", Spaced("00 A7 00 0E 00 00 00 01 00 00 00 02 2B 86"), 0,
       "Unable to unmarshal the mechanism OID."},
      {"short property", [&] { Bytes b = AuthMech(kMechanismOids.qm2, 1, {{16, 1}}); b.resize(b.size() - 1); b[3] -= 1; return b; }(),
       1201, nullptr},
      {"property length below 12", AuthMech(kMechanismOids.qm2, 1, {{16, 1, 11}}), 1201, nullptr},
      {"property length past parcel", AuthMech(kMechanismOids.qm2, 1, {{16, 1, 13}}, -1), 1201, nullptr},
      {"parcel length below its content", AuthMech(kMechanismOids.qm2, 1, {}, -6), 1201,
       "Unable to retrieve the mechanism OID contained in the authentication mechanism parcel."},
      {"parcel length below 4", Spaced("00 A7 00 02 00 00 00 01"), 1201, "length of authparcel is larger than buffer."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingLogger log;
    auto d = newDavudorSecurity(&log);
    const QmgssStatus st = d->GssAppendCommonMechsList(c.parcel, false);
    EXPECT_EQ(st.Major, GSS_S_FAILURE);
    EXPECT_EQ(st.Minor, c.minor);
    ASSERT_FALSE(log.debug.empty());
    // A null debug text marks the property rows, where only the start of the line is compared
    // because further detail follows it.
    if (c.debug != nullptr) {
      EXPECT_EQ(log.debug.back(), std::string("GssAppendCommonMechsList failed: ") + c.debug);
    } else {
      EXPECT_EQ(log.debug.back().rfind("GssAppendCommonMechsList failed: Unable to read the mechanism properties", 0),
                0u)
          << log.debug.back();
    }
  }
}

TEST(DavudorTest, ParcelsFillTheCommonMechanisms) {
  RecordingLogger log;
  auto d = newDavudorSecurity(&log);
  davudorSecurity& sec = Sec(*d);
  // Another flavor and an unknown OID change nothing.
  EXPECT_EQ(d->GssAppendCommonMechsList(Spaced("00 A8 00 04"), false).Major, 0u);
  // The unknown OID comes with property 16, which would otherwise set the server's default
  // mechanism, so the empty default below shows that its properties have no effect.
  EXPECT_EQ(d->GssAppendCommonMechsList(AuthMech("1.3.6.1.4.1.58888.9.9", 1, {{16, 1}}), false).Major, 0u);
  EXPECT_TRUE(sec.commonMechs.empty());
  EXPECT_TRUE(sec.serverDefaultMechName.empty());
  // Extension 0: no properties read, even with bytes after the OID.
  Bytes noExt = AuthMech(kMechanismOids.ldap, 0, {{16, 1}});
  ASSERT_EQ(d->GssAppendCommonMechsList(noExt, false).Major, 0u);
  EXPECT_TRUE(sec.serverDefaultMechName.empty());
  // Properties 16, 112, 129 (and an unknown one, with extra bytes) on a plain socket.
  const std::vector<Prop> props{{16, 1}, {112, 7}, {200, 1, 20}, {129, 1}};
  ASSERT_EQ(d->GssAppendCommonMechsList(AuthMech(kMechanismOids.qm2, 1, props), false).Major, 0u);
  EXPECT_EQ(sec.serverDefaultMechName, "QM2");
  EXPECT_EQ(sec.serverDefaultNegoMechName, "QM2");
  // Property 129 asked for the bypass, but the socket is not TLS, so bit 31 stays clear: 0x3E here
  // against 0x8000003E after the TLS parcels below.
  EXPECT_EQ(sec.allMechs.at(gQm2MechOid)->desiredServices, 0x3Eu);
  // Over TLS: QM2 and JWT take the bypass, LDAP never does; the last default wins.
  ASSERT_EQ(d->GssAppendCommonMechsList(AuthMech(kMechanismOids.qm2, 1, {{129, 1}}), true).Major, 0u);
  ASSERT_EQ(d->GssAppendCommonMechsList(AuthMech(kMechanismOids.jwt, 1, {{129, 1}, {16, 1}}), true).Major, 0u);
  ASSERT_EQ(d->GssAppendCommonMechsList(AuthMech(kMechanismOids.ldap, 1, {{129, 1}}), true).Major, 0u);
  EXPECT_EQ(sec.allMechs.at(gQm2MechOid)->desiredServices, 0x8000003Eu);
  EXPECT_EQ(sec.allMechs.at(gJwtMechOid)->desiredServices, 0x8000003Cu);
  EXPECT_EQ(sec.allMechs.at(gLdapMechOid)->desiredServices, 0x3Eu);
  EXPECT_EQ(sec.serverDefaultMechName, "JWT");
  // QM2 and LDAP each arrived twice and count once.
  EXPECT_EQ(sec.commonMechs.size(), 3u);
  const std::string text = d->FormatAvailableMechs();
  EXPECT_EQ(text.rfind("default=JWT mechs=[JWT:0x", 0), 0u) << text;
  EXPECT_NE(text.find(" LDAP:0x"), std::string::npos);
  EXPECT_NE(text.find(" QM2:0x"), std::string::npos);
  bool sawLookup = false;
  for (const std::string& l : log.debug) sawLookup |= l == "GssAppendCommonMechsList mechOidString: 1.3.6.1.4.1.58888.1.1 exists: true";
  EXPECT_TRUE(sawLookup);
  // String() is evaluated here, after all the parcels, and must still match the text logged on the
  // first call. It therefore cannot include state that the parcels change.
  EXPECT_EQ(log.trace.front(), "> enter GssAppendCommonMechsList " + sec.String());
  // GssGenCredFromLogon follows the chosen mechanism.
  ASSERT_EQ(d->GssSetUserMechInfo(" ldap ", "").Major, 0u);
  // The name was given as " ldap ", so surrounding blanks and letter case do not matter when the
  // mechanism is chosen.
  EXPECT_TRUE(d->GssGenCredFromLogon());
  ASSERT_EQ(d->GssSetUserMechInfo("QM2", "").Major, 0u);
  EXPECT_FALSE(d->GssGenCredFromLogon());
  ASSERT_EQ(d->GssSetUserMechInfo("KRB5", "").Major, 0u);
  EXPECT_FALSE(d->GssGenCredFromLogon());
}

TEST(DavudorTest, SettersAndInitFailures) {
  RecordingLogger log;
  auto d = newDavudorSecurity(&log);
  davudorSecurity& sec = Sec(*d);
  EXPECT_EQ(sec.desiredCharSet, GSS_C_NT_QMRK_MECHDATA);
  EXPECT_EQ(d->GssSetMechCharSet(190).Major, 0u);
  EXPECT_EQ(sec.desiredCharSet, GSS_C_NT_QMRK_MECHDATA_UTF16);
  // An unsupported code is reported through Major alone, with no error object attached, and leaves
  // the earlier character set in force.
  const QmgssStatus cs = d->GssSetMechCharSet(7);
  EXPECT_EQ(cs.Major, DAVUDOR_CHARSETNOTSUPP);
  EXPECT_FALSE(cs.Err);
  EXPECT_EQ(sec.desiredCharSet, GSS_C_NT_QMRK_MECHDATA_UTF16);
  EXPECT_EQ(d->GssSetMechCharSet(191).Major, 0u);
  EXPECT_EQ(d->GssSetGtwNegomechLevel(3).Major, 0u);
  EXPECT_EQ(sec.gtwNegomechLevel, 3u);

  ASSERT_EQ(d->GssSetUserMechInfo("JWT", std::string(65535, 'x')).Major, 0u);
  // The user's logon data must not show up in the debug output.
  for (const std::string& l : log.debug) EXPECT_EQ(l.find("xxxx"), std::string::npos);
  // 65535 bytes is the largest logon data accepted. One byte more fails, but the call is not all
  // or nothing: the mechanism name has already changed to LDAP, while userLgnData still holds the
  // 65535 bytes from the call before.
  const QmgssStatus big = d->GssSetUserMechInfo("LDAP", std::string(65536, 'y'));
  EXPECT_EQ(big.Major, DAVUDOR_BADPARM_FAIL);
  EXPECT_EQ(big.Minor, 0u);
  std::string name;
  ASSERT_EQ(d->GssGetActualMechName(name).Major, 0u);
  EXPECT_EQ(name, "LDAP");
  EXPECT_EQ(sec.userLgnData.size(), 65535u);

  // Before any context: the internal tier refuses.
  std::int32_t conf = 0;
  std::uint32_t qop = 0;
  Bytes out;
  // The four calls all run, in this order, while the list is being built; the loop then only
  // inspects their results.
  for (const QmgssStatus& st : {d->GssWrap(1, 0, Spaced("01"), conf, out), d->GssUnwrap(Spaced("01"), conf, qop, out),
                                d->GssCall({}, out), d->GssTerm()}) {
    EXPECT_EQ(st.Major, GSS_S_FAILURE);
    EXPECT_EQ(st.Minor, QMGSS_ERR_INVALID_CONTEXT);
  }

  // No common mechanism: 1215.
  std::uint32_t maxTok = 9;
  QmgssStatus st = d->GssInit("host", "\"u\"", "\"p\"", maxTok);
  EXPECT_EQ(st.Major, DAVUDOR_MECHUNAVAILABLE);
  EXPECT_EQ(st.Minor, 0u);
  // maxTok started at 9, so the zero shows that GssInit writes it even when it fails.
  EXPECT_EQ(maxTok, 0u);

  // A mechanism whose context is not available in this build: 1215 with its minor;
  // the context stays until GssTerm releases it.
  ASSERT_EQ(d->GssAppendCommonMechsList(AuthMech(kMechanismOids.krb5, 0), false).Major, 0u);
  ASSERT_EQ(d->GssSetUserMechInfo("KRB5", "").Major, 0u);
  st = d->GssInit("host", "\"u\"", "\"p\"", maxTok);
  EXPECT_EQ(st.Major, DAVUDOR_MECHUNAVAILABLE);
  EXPECT_EQ(st.Minor, QMGSS_ERR_FTN_NOT_AVAIL_FOR_MECH);
  EXPECT_TRUE(sec.secContext != nullptr);
  EXPECT_EQ(d->GssTerm().Major, 0u);
  // The first GssTerm released the context, so a second one is refused like any call made without
  // a context.
  EXPECT_EQ(d->GssTerm().Minor, QMGSS_ERR_INVALID_CONTEXT);
}

TEST(DavudorTest, CIBypassHoldsOnlyForTheCurrentTlsConfiguration) {
  auto d = newDavudorSecurity(nullptr);
  davudorSecurity& sec = Sec(*d);
  // Refers to the entry inside allMechs, so the later expectations see the services as each call
  // leaves them.
  const auto& qm2 = sec.allMechs.at(gQm2MechOid);
  std::uint32_t maxTok = 0;
  ASSERT_EQ(d->GssSetUserMechInfo("QM2", "").Major, 0u);
  ASSERT_EQ(d->GssAppendCommonMechsList(AuthMech(kMechanismOids.qm2, 1, {{129, 1}}), true).Major, 0u);
  ASSERT_EQ(d->GssInit("h", "\"u\"", "\"p\"", maxTok).Major, 0u);
  EXPECT_EQ(qm2->desiredServices, 0x8000003Eu);
  Bytes out;
  ASSERT_EQ(d->GssCall({}, out).Major, GSS_S_CONTINUE_NEEDED);
  EXPECT_EQ(out[8], 0x80);  // the reduced exchange
  // Reconnect over a plain socket: the server's parcels are read again without TLS.
  ASSERT_EQ(d->GssAppendCommonMechsList(AuthMech(kMechanismOids.qm2, 1, {{129, 1}}), false).Major, 0u);
  ASSERT_EQ(d->GssInit("h", "\"u\"", "\"p\"", maxTok).Major, 0u);
  // The services are read only after GssInit, so this test does not settle whether the
  // plain-socket parcel or GssInit removes the bit.
  EXPECT_EQ(qm2->desiredServices, 0x3Eu);
  ASSERT_EQ(d->GssCall({}, out).Major, GSS_S_CONTINUE_NEEDED);
  EXPECT_EQ(out[11], 0x15);  // the full exchange
  // A new logon without a fresh TLS grant does not take the bypass either.
  ASSERT_EQ(d->GssAppendCommonMechsList(AuthMech(kMechanismOids.qm2, 1, {{129, 1}}), true).Major, 0u);
  ASSERT_EQ(d->GssInit("h", "\"u\"", "\"p\"", maxTok).Major, 0u);
  EXPECT_EQ(qm2->desiredServices, 0x8000003Eu);
  // The same call with the same arguments now gives 0x3E where it gave 0x8000003E: a TLS grant
  // covers one GssInit, and the next one needs the parcel to be read again.
  ASSERT_EQ(d->GssInit("h", "\"u\"", "\"p\"", maxTok).Major, 0u);
  EXPECT_EQ(qm2->desiredServices, 0x3Eu);
}

TEST(DavudorTest, GetSPN) {
  struct Case {
    const char* user;
    const char* password;
    const char* logdata;
    const char* spn;
  };
  // User and password are joined by "@@", and logdata follows after a space when it is not empty.
  // A quoted user keeps its opening quote while its closing quote moves behind the password, so
  // "a""b" with plain gives "a""b@@plain". In the password, @, / and backslash gain a backslash,
  // and backspace, newline and tab become \b, \n and \t. An empty user or password gives an empty
  // result, even if logdata is present.
  const Case cases[] = {
      {"\"u\"", "\"p@w/\"", "x", "\"u@@p\\@w\\/\" x"},
      {"\"u\"", "", "x", ""},
      {"", "\"p\"", "", ""},
      {"u", "a\\b\bc\nd\te", "", "u@@a\\\\b\\bc\\nd\\te"},
      {"\"a\"\"b\"", "plain", "", "\"a\"\"b@@plain\""},
      {"\"", "\"", "", "\"@@\""},
  };
  for (const Case& c : cases) EXPECT_EQ(getSPN(c.user, c.password, c.logdata), c.spn) << c.user << " " << c.password;
}

// ---------------------------------------------------------------- logon round trip

struct Logon {
  std::unique_ptr<Davudor> d;
  RecordingLogger log{false, true};
};

// Logs on through the front against `peer`; returns the front.
void LogOn(Logon& l, QM2Peer& peer, bool tls, bool bypass) {
  l.d = newDavudorSecurity(&l.log);
  Davudor& d = *l.d;
  // The server side supplies the parcel, and the last digit sent tells it whether to offer the
  // bypass. Whether the bypass is taken also depends on the tls argument passed on below.
  const Bytes parcel = peer.AskBytes(std::string("AUTHMECH QM2 1 ") + (bypass ? "1" : "0"));
  Bytes response = parcel;  // the parcel may run on to the end of the response
  response.insert(response.end(), {0x00, 0xA8, 0x00, 0x04});
  ASSERT_EQ(d.GssAppendCommonMechsList(response, tls).Major, 0u);
  ASSERT_EQ(d.GssSetUserMechInfo("QM2", "").Major, 0u);
  ASSERT_EQ(d.GssSetMechCharSet(DAVUDOR_CS_UTF8_CODE).Major, 0u);
  ASSERT_EQ(d.GssSetGtwNegomechLevel(0).Major, 0u);
  std::uint32_t maxTok = 0;
  ASSERT_EQ(d.GssInit("localhost", "\"user\"", "\"s3cr3tPW\"", maxTok).Major, 0u);
  Bytes out;
  // The first call has no server token to work on and produces the client's opening token, which
  // goes to the peer as FIRST; later ones go as NEXT.
  QmgssStatus st = d.GssCall({}, out);
  ASSERT_EQ(st.Major, GSS_S_CONTINUE_NEEDED);
  Bytes in = peer.AskBytes("FIRST " + ToHex(out));
  // The limit keeps a faulty exchange from looping forever. If four rounds are not enough, st is
  // still GSS_S_CONTINUE_NEEDED and the check after the loop fails.
  for (int round = 0; round < 4; ++round) {
    st = d.GssCall(in, out);
    ASSERT_TRUE(st.Major == GSS_S_COMPLETE || st.Major == GSS_S_CONTINUE_NEEDED) << st.Err.Text();
    if (st.Major == GSS_S_CONTINUE_NEEDED) {
      in = peer.AskBytes("NEXT " + ToHex(out));
      continue;
    }
    // The client can complete while still holding a last token. The peer has to receive it to
    // finish its own side; its reply is not needed.
    if (!out.empty()) peer.AskBytes("NEXT " + ToHex(out));
    break;
  }
  ASSERT_EQ(st.Major, GSS_S_COMPLETE);
  EXPECT_EQ(st.Minor, QM2_S_COMPLETE);
  std::string name;
  ASSERT_EQ(d.GssGetActualMechName(name).Major, 0u);
  EXPECT_EQ(name, "QM2");
  EXPECT_FALSE(d.GssGenCredFromLogon());
}

TEST(DavudorTest, LogonAndProtectAgainstTheServerSide) {
  struct Case {
    const char* name;
    unsigned caps;
    bool verify;
    std::uint32_t tamperMinor;  // the client's minor for a tampered body
  };
  // The formats differ in bit 16 of caps: 0x15 has it and 0x05 does not. The same tampering is
  // reported differently, as a digest mismatch in the new format and as invalid input in the old
  // one.
  const Case cases[] = {
      {"new format", 0x15, true, ALG_ERR_SHA_INVALID_DIGEST},
      {"new format, no verdict", 0x15, false, ALG_ERR_SHA_INVALID_DIGEST},
      {"old format", 0x05, true, QM2_ERR_INVALID_INPUT},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    QM2Peer peer(c.caps, "-", c.verify);
    Logon l;
    LogOn(l, peer, false, false);
    // A failed ASSERT inside LogOn only leaves LogOn, so the caller has to stop here itself or it
    // would go on with a half-built logon.
    if (::testing::Test::HasFatalFailure()) return;
    Davudor& d = *l.d;

    // Keys agree: the server's per-QOP keys are the client's HMAC keys and hash keys.
    auto& ctx = dynamic_cast<qm2SecContext&>(*Sec(d).secContext);
    const std::string keys = peer.Ask("KEYS");
    // Builds the same text that the peer returns for KEYS, one "key:hashKey" pair per QOP in list
    // order, so a single comparison covers them all.
    std::string mine = "OK";
    for (const algQOPEx& q : ctx.cI.algQopEx) {
      auto* sha = dynamic_cast<algSHACtx*>(q.legacyQOP.digestCtx.get());
      ASSERT_NE(sha, nullptr);
      mine += " " + ToHex(sha->key) + ":" + ToHex(q.hashKey);
    }
    EXPECT_EQ(keys, mine);
    const std::size_t nQops = ctx.cI.algQopEx.size();
    // QOP 1 is used further down for the server's message, so at least two must have been
    // negotiated.
    ASSERT_GE(nQops, 2u);

    // Client to server, every QOP, with and without confidentiality.
    for (std::uint32_t qop = 0; qop < nQops; ++qop) {
      for (std::int32_t conf : {1, 0}) {
        const Bytes body = testing::Iota(37 + qop, static_cast<std::uint8_t>(qop));
        // Set to -1, which is neither expected value, so the check below fails if GssWrap does not
        // write it.
        std::int32_t confState = -1;
        Bytes token;
        const QmgssStatus st = d.GssWrap(conf, qop, body, confState, token);
        ASSERT_EQ(st.Major, 0u) << st.Err.Text();
        EXPECT_EQ(confState, conf);
        // The peer's answer holds the QOP, the confidentiality flag and the recovered body, so
        // this one comparison shows that all three survived the trip.
        EXPECT_EQ(peer.Ask("UNWRAP " + ToHex(token)), "OK " + std::to_string(qop) + " " + std::to_string(conf) + " " + ToHex(body));
      }
    }
    // A replayed client message and a tampered one are refused by the server.
    std::int32_t confState = 0;
    Bytes token;
    ASSERT_EQ(d.GssWrap(1, 0, Spaced("AA BB"), confState, token).Major, 0u);
    // The first delivery has to succeed; only then does the refusal of the identical token on the
    // next line show replay detection and not a bad token.
    EXPECT_EQ(peer.Ask("UNWRAP " + ToHex(token)), "OK 0 1 aabb");
    EXPECT_EQ(peer.Ask("UNWRAP " + ToHex(token)).rfind("ERR ", 0), 0u);

    // Server to client.
    const Bytes fromServer = peer.AskBytes("WRAP 1 1 48656c6c6f");
    // 9 is not the QOP the server uses, so the later check for 1 shows that GssUnwrap fills it in.
    std::uint32_t qop = 9;
    Bytes clear;
    QmgssStatus st = d.GssUnwrap(fromServer, confState, qop, clear);
    ASSERT_EQ(st.Major, 0u) << st.Err.Text();
    EXPECT_EQ(st.Minor, QM2_S_COMPLETE);
    EXPECT_EQ(clear, Spaced("48656c6c6f"));
    EXPECT_EQ(qop, 1u);
    EXPECT_EQ(confState, 1);
    // The same message again: a duplicate (Major 2, minor "Successful"), body returned.
    st = d.GssUnwrap(fromServer, confState, qop, clear);
    EXPECT_EQ(st.Major, GSS_S_DUPLICATE_TOKEN);
    EXPECT_EQ(st.Minor, QM2_S_COMPLETE);
    // A tampered body.
    Bytes tampered = peer.AskBytes("WRAP 0 1 0102030405060708090a0b0c0d0e0f1011121314");
    // The byte to damage depends on the format: 0x15 & 16 is nonzero and picks index 8, 0x05 & 16
    // is zero and picks index 3.
    tampered[c.caps & 16 ? 8 : 3] ^= 0x01;
    st = d.GssUnwrap(tampered, confState, qop, clear);
    EXPECT_EQ(st.Major, GSS_S_FAILURE);
    EXPECT_EQ(st.Minor, c.tamperMinor);
    // clear was filled by the unwraps before, so a failed GssUnwrap has to empty it and not leave
    // an older message for the caller to read.
    EXPECT_TRUE(clear.empty());

    EXPECT_EQ(d.GssTerm().Major, 0u);
    // After GssTerm the object is back to refusing calls, just as it does before the first
    // GssInit.
    EXPECT_EQ(d.GssWrap(1, 0, Spaced("01"), confState, token).Minor, QMGSS_ERR_INVALID_CONTEXT);
  }
}

TEST(DavudorTest, LogonOverTlsWithTheBypass) {
  QM2Peer peer(0x15, "-", true, true, true);
  Logon l;
  LogOn(l, peer, true, true);
  if (::testing::Test::HasFatalFailure()) return;
  std::int32_t conf = 0;
  Bytes out;
  // With the bypass there is no message protection in the context, so wrapping is refused even
  // though the logon itself succeeded.
  const QmgssStatus st = l.d->GssWrap(1, 0, Spaced("01"), conf, out);
  EXPECT_EQ(st.Major, GSS_S_FAILURE);
  EXPECT_EQ(st.Minor, QM2_ERR_CONF_INTEG_NOT_AVAILABLE);
  EXPECT_EQ(Sec(*l.d).actualServices & QMGSS_C_CI_BYPASS_FLAG, QMGSS_C_CI_BYPASS_FLAG);
  // The first token with its trailer was dumped; no credentials were part of it.
  bool dumped = false;
  // All lines are scanned because the dump is not at a known position, and the password is looked
  // for in each of them, not just in the dump.
  for (const std::string& line : l.log.debug) {
    dumped |= line.rfind("Initial token with trailer:\n", 0) == 0;
    EXPECT_EQ(line.find("s3cr3tPW"), std::string::npos) << line;
  }
  EXPECT_TRUE(dumped);
}

TEST(DavudorTest, TokenRoundFailureBecomesGssFailure) {
  QM2Peer peer(0x15);
  Logon l;
  LogOn(l, peer, false, false);
  if (::testing::Test::HasFatalFailure()) return;
  // A completed context keeps answering complete; a fresh GssInit starts again and
  // a malformed server token maps to GSS_S_FAILURE with QM2's minor.
  std::uint32_t maxTok = 0;
  // Starts over on the same object, replacing the completed context without a GssTerm in between.
  ASSERT_EQ(l.d->GssInit("localhost", "\"user\"", "\"s3cr3tPW\"", maxTok).Major, 0u);
  Bytes out;
  ASSERT_EQ(l.d->GssCall({}, out).Major, GSS_S_CONTINUE_NEEDED);
  // The opening token has been sent, so the context now expects a server reply. It gets 79 bytes
  // of value 1, and the front must report its general failure code while keeping the mechanism's
  // own minor.
  const QmgssStatus st = l.d->GssCall(Bytes(79, 1), out);
  EXPECT_EQ(st.Major, GSS_S_FAILURE);
  EXPECT_EQ(st.Minor, QM2_ERR_INVALID_ARGUMENT);
}

}  // namespace
}  // namespace hwquelgss
