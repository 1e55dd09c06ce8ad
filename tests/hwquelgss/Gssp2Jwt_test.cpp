// The JWT context step by step, against the simulated server's JWT side
// (which verifies the token with RS256 against a key made at test time).
#include "hwquelgss/Gssp2Jwt.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "hwquelgss/Gssp2JwtToken.h"
#include "hwquelgss/MajorStatus.h"
#include "hwquelgss/MinorStatusConst.h"
#include "hwquelgss/QmrkTestSupport.h"
#include "hwquelgss/TestLogger.h"

namespace hwquelgss {
namespace {

using testing::AppendTrailer;
using testing::FromHex;
using testing::MechPeer;
using testing::RecordingLogger;
using testing::Spaced;
using testing::ToHex;

// Holds the outputs of one gsspInitSecContext call. The members start at zero or false, so a
// nonzero expectation can only be met if the call wrote the value.
struct Step {
  QmgssStatus st;
  std::uint32_t flags = 0, time = 0;
  bool trailer = false;
  Bytes out;
};

// Passes an empty string as first argument and a fresh Step as output, so nothing carries over
// between calls except the state inside ctx. The order of the StepOf calls on one context is
// therefore the order of the handshake.
Step StepOf(jwtSecContext& ctx, ByteSpan in) {
  Step s;
  s.st = ctx.gsspInitSecContext("", in, s.flags, s.time, s.trailer, s.out);
  return s;
}

// Looks the JWT record up by OID and keeps it through its own shared_ptr. With bypass, the flag is
// ORed into desiredServices, so the services already desired stay set.
std::shared_ptr<mechanismInfo> JwtRecord(bool bypass = false) {
  auto mi = makeMechanismInfoMap().at(gJwtMechOid);
  if (bypass) mi->desiredServices |= QMGSS_C_CI_BYPASS_FLAG;
  return mi;
}

std::string Text(const Bytes& b) { return std::string(b.begin(), b.end()); }

// A signed token for `subject` from the peer's key ("valid", "expired", "forged").
std::string TokenOf(MechPeer& peer, const std::string& kind, const std::string& subject = "jwt.user") {
  return Text(peer.AskBytes("TOKEN " + kind + " " + subject));
}

// An empty needle counts as found, because std::search then returns hay.begin(). The only
// exception is an empty hay, where begin and end are equal.
bool Contains(const Bytes& hay, const Bytes& needle) {
  return std::search(hay.begin(), hay.end(), needle.begin(), needle.end()) != hay.end();
}

TEST(Gssp2JwtTest, ParseToken) {
  struct Case {
    const char* desired;
    std::uint32_t minor;  // 0: parses
    const char* token;
  };
  // The value runs from the prefix to the next space, so "realm=x token=abc.def more=1" gives
  // "abc.def" and "token= trailing" gives an empty token without an error. The prefix needs no
  // space before it: "token=atoken=b" counts as two tokens, just like "token=a token=b".
  const Case cases[] = {
      {"token=abc.def.ghi", 0, "abc.def.ghi"},
      {"realm=x token=abc.def more=1", 0, "abc.def"},
      {"\"user@@p\\@w\" token=t1", 0, "t1"},
      {"token=", 0, ""},
      {"token= trailing", 0, ""},
      {"no token here", QMRK_JWT_ERR_MISSING_PREFIX, ""},
      {"token=a token=b", QMRK_LDAP_ERR_DUPLICATE_TOKEN, ""},
      {"token=atoken=b", QMRK_LDAP_ERR_DUPLICATE_TOKEN, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.desired);
    RecordingLogger log;
    // Starts as "x" so that the rows expecting an empty token prove that the output is cleared, on
    // failure as well as on success.
    std::string token = "x";
    const QmgssStatus st = jwtParseToken(&log, c.desired, token);
    EXPECT_EQ(st.Major, c.minor == 0 ? GSS_S_COMPLETE : GSS_S_FAILURE);
    EXPECT_EQ(st.Minor, c.minor);
    EXPECT_EQ(token, c.token);
    // The exact two-line trace is required for the failing rows too, so an early return must still
    // log its "leave" line.
    EXPECT_EQ(log.trace, (std::vector<std::string>{"> enter jwtParseToken", "< leave jwtParseToken"}));
  }
  std::string token;
  // A null logger is accepted here, and "x" has no prefix, so the call takes the error path
  // without any logging target.
  EXPECT_NE(jwtParseToken(nullptr, "x", token).Err.Text().find(
                "The logdata value is missing the expected token= prefix for the JWT."),
            std::string::npos);
}

// Runs one context through refused and accepted credentials and then through its states. Each
// check relies on the state left by the one before, so the blocks cannot be reordered freely.
TEST(Gssp2JwtTest, CredentialsAndStates) {
  RecordingLogger log;
  jwtSecContext ctx(&log, JwtRecord());
  std::uint32_t time = 7;
  // The second argument is judged apart from the name: 3 is refused although "token=t" is well
  // formed. With 1, an empty name and a name without the prefix give different minor codes.
  EXPECT_EQ(ctx.gsspAcquireCred("JWT", 3, "token=t", time).Minor, JWT_ERR_INVALID_INPUT);
  EXPECT_EQ(ctx.gsspAcquireCred("JWT", 1, "", time).Minor, JWT_ERR_TOKEN_NOT_FOUND);
  const QmgssStatus missing = ctx.gsspAcquireCred("JWT", 1, "user@@pw", time);
  EXPECT_EQ(missing.Major, GSS_S_FAILURE);
  EXPECT_EQ(missing.Minor, QMRK_JWT_ERR_MISSING_PREFIX);
  // With 2 the empty name is accepted. The lifetime of 7 set above must be overwritten with
  // 0xFFFFFFFF.
  ASSERT_EQ(ctx.gsspAcquireCred("JWT", 2, "", time).Major, 0u);
  EXPECT_EQ(time, 0xFFFFFFFFu);

  // "token=" and nothing after it: the credential is acquired, the first step has none.
  ASSERT_EQ(ctx.gsspAcquireCred("JWT", 1, "token=", time).Major, 0u);
  EXPECT_EQ(ctx.jwtCred.lifeTime, 0xFFFFFFFFu);
  Step s = StepOf(ctx, {});
  EXPECT_EQ(s.st.Major, GSS_S_NO_CRED);
  EXPECT_EQ(s.st.Minor, JWT_ERR_CRED_NOT_FOUND);
  EXPECT_NE(s.st.Err.Text().find("JWT credentials not found."), std::string::npos);
  // The failed step must leave the state at JWT_CTX_NEW, which lets the same context acquire a
  // real token and start again below.
  EXPECT_EQ(ctx.completionStatus, JWT_CTX_NEW);

  ASSERT_EQ(ctx.gsspAcquireCred("JWT", 1, "token=secret.tok.en", time).Major, 0u);
  // Only the bare token is stored as principal name; the "token=" prefix is gone.
  EXPECT_EQ(ctx.jwtCred.principalName, "secret.tok.en");
  // Forces a state in which the step function refuses to work. The state is put back by hand
  // afterwards so that the next call is a first step again.
  ctx.completionStatus = 2;
  EXPECT_EQ(StepOf(ctx, {}).st.Minor, JWT_ERR_INT_FAILURE);
  ctx.completionStatus = JWT_CTX_NEW;
  s = StepOf(ctx, {});
  EXPECT_EQ(s.st.Minor, JWT_S_CONTINUE_NEEDED);
  // An empty answer leaves the context where it was.
  s = StepOf(ctx, {});
  EXPECT_EQ(s.st.Major, GSS_S_DEFECTIVE_TOKEN);
  EXPECT_EQ(s.st.Minor, JWT_ERR_INVALID_TOKEN);
  EXPECT_EQ(ctx.completionStatus, JWT_CTX_FIRST_SENT);
  // Wrap before the keys: not ready.
  std::int32_t conf = 0;
  Bytes out;
  EXPECT_EQ(ctx.gsspWrap(1, 0, Spaced("01"), conf, out).Minor, JWT_ERR_CONTEXT_NOT_READY);

  // The token is itself the credential, so it must not show up in any debug line written since the
  // context was made.
  for (const std::string& line : log.debug) EXPECT_EQ(line.find("secret.tok.en"), std::string::npos) << line;
  // The log is shared by all calls above and never cleared, so its first line still belongs to the
  // very first gsspAcquireCred, the one that was refused.
  EXPECT_EQ(log.trace.front(), "> enter gsspAcquireCred " + ctx.String());
  // rfind with position 0 is a prefix test; the digits after 0x vary from run to run.
  EXPECT_EQ(ctx.String().rfind("jwtSecContext:0x", 0), 0u);
  EXPECT_EQ(ctx.gsspGetMechInfo()->mechName, "JWT");
  EXPECT_EQ(log.trace.back(), "< leave gsspGetMechInfo JWT " + ctx.String());
}

// Plays the full exchange: the first token goes out, the server information comes back, the
// encrypted token follows, and then messages are protected in both directions.
TEST(Gssp2JwtTest, ExchangeAndProtection) {
  struct Case {
    const char* name;
    const char* caps;
    const char* form;
  };
  // The two capability values differ in bit 0x10 alone. The third row keeps 0x15 but has the
  // server write its header little-endian, and the client must still read the same capabilities
  // from it.
  for (const Case& c : {Case{"new format", "caps=0x15", "form=standard"}, Case{"old format", "caps=0x05", "form=standard"},
                        Case{"little-endian server header", "caps=0x15", "form=le"}}) {
    SCOPED_TRACE(c.name);
    MechPeer peer("JWT", {c.caps, c.form});
    RecordingLogger log;
    jwtSecContext ctx(&log, JwtRecord());
    const std::string token = TokenOf(peer, "valid");
    std::uint32_t time = 0;
    // The token follows a quoted user and password part, so acquiring must pick it out of a longer
    // string.
    ASSERT_EQ(ctx.gsspAcquireCred("JWT", 1, "\"u@@p\" token=" + token, time).Major, 0u);

    const Step first = StepOf(ctx, {});
    EXPECT_EQ(first.st.Major, GSS_S_CONTINUE_NEEDED);
    EXPECT_EQ(first.st.Minor, JWT_S_CONTINUE_NEEDED);
    EXPECT_EQ(first.flags, 0x30u);
    EXPECT_EQ(first.time, 0xFFFFFFFFu);
    EXPECT_TRUE(first.trailer);
    // Two bytes are skipped for the outer tag and its one-byte length. The header is then 20
    // bytes: E0, the length 0x12 (18), and six elements of three bytes each. C3 carries the
    // client's capabilities, 0x15.
    EXPECT_EQ(Bytes(first.out.begin() + 2, first.out.begin() + 22),
              Spaced("E0 12 C0 01 01 C1 01 01 C2 01 00 C3 01 15 C4 01 3C C5 01 00"));
    EXPECT_EQ(log.trace.back(), "< leave gsspInitSecContext " + ctx.String());

    // The context only reports through its trailer output that a trailer is wanted; adding it is
    // the caller's job, done here before the token goes to the peer.
    const Bytes info = peer.AskBytes("FIRST " + ToHex(AppendTrailer(first.out, *ctx.mechInfo)));
    const Step second = StepOf(ctx, info);
    ASSERT_EQ(second.st.Major, GSS_S_COMPLETE) << second.st.Err.Text();
    EXPECT_EQ(second.st.Minor, JWT_S_COMPLETE);
    // The 0x30 of the first step plus bit 0x80, which appears once the context is established.
    EXPECT_EQ(second.flags, 0xB0u);
    EXPECT_FALSE(second.trailer);
    // Index 7 of "caps=0x15" is the first hex digit after "0x", so '1' selects 0x15 and '0'
    // selects 0x05.
    EXPECT_EQ(ctx.peerCapabilities, c.caps[7] == '1' ? 0x15u : 0x05u);
    EXPECT_TRUE(ctx.gsspIsEstablished());
    // The encrypted-token message: version 3, capabilities 1, and no token in clear.
    ASSERT_EQ(Bytes(second.out.begin(), second.out.begin() + 2), Spaced("E2 82"));
    // The length byte 82 announces two more length bytes, so this header starts at offset 4 and
    // not at 2 as in the first token.
    EXPECT_EQ(Bytes(second.out.begin() + 4, second.out.begin() + 24),
              Spaced("E0 12 C0 01 03 C1 01 01 C2 01 00 C3 01 01 C4 01 3C C5 01 00"));
    EXPECT_FALSE(Contains(second.out, Bytes(token.begin(), token.end())));
    // The server checks the token only now. "OK -" carries no further token, and USER then returns
    // the subject that TokenOf uses by default.
    EXPECT_EQ(peer.Ask("NEXT " + ToHex(second.out)), "OK -");
    EXPECT_EQ(Text(peer.AskBytes("USER")), "jwt.user");

    // A step on an established context does not treat its input as a token: the stray byte 01
    // causes no error, the flags are repeated and nothing is to be sent.
    const Step third = StepOf(ctx, Spaced("01"));
    EXPECT_EQ(third.st.Major, GSS_S_COMPLETE);
    EXPECT_EQ(third.flags, 0xB0u);
    EXPECT_TRUE(third.out.empty());

    // Both directions, every QOP the server selected, with and without confidentiality.
    for (std::uint32_t qop = 0; qop < ctx.cI.algQopEx.size(); ++qop) {
      for (std::int32_t conf : {1, 0}) {
        std::int32_t confState = -1;
        Bytes wrapped;
        // Length and content both depend on the QOP (21 bytes for 0, 22 for 1), so the messages
        // are not all of one size and a mixed-up answer would be noticed.
        const Bytes body = testing::Iota(21 + qop, static_cast<std::uint8_t>(qop));
        const QmgssStatus w = ctx.gsspWrap(conf, qop, body, confState, wrapped);
        ASSERT_EQ(w.Major, 0u) << w.Err.Text();
        EXPECT_EQ(w.Minor, JWT_S_COMPLETE);
        EXPECT_EQ(peer.Ask("UNWRAP " + ToHex(wrapped)),
                  "OK " + std::to_string(qop) + " " + std::to_string(conf) + " " + ToHex(body));
        const Bytes back = peer.AskBytes("WRAP " + std::to_string(qop) + " " + std::to_string(conf) + " " + ToHex(body));
        // 99 and the earlier -1 are markers; the checks below pass only if gsspUnwrap sets both
        // outputs.
        std::uint32_t qopState = 99;
        Bytes clear;
        const QmgssStatus u = ctx.gsspUnwrap(back, confState, qopState, clear);
        ASSERT_EQ(u.Major, 0u) << u.Err.Text();
        EXPECT_EQ(clear, body);
        EXPECT_EQ(qopState, qop);
        EXPECT_EQ(confState, conf);
      }
    }
    // A tampered message is refused with a JWT family code or the digest's own.
    Bytes tampered = peer.AskBytes("WRAP 0 1 0102030405");
    // Flips one bit in the third byte from the end, leaving the message length as it was. The
    // output must stay empty so that a caller never receives data that failed its check.
    tampered[tampered.size() - 3] ^= 1;
    std::int32_t confState = 0;
    std::uint32_t qopState = 0;
    Bytes clear;
    EXPECT_EQ(ctx.gsspUnwrap(tampered, confState, qopState, clear).Major, GSS_S_FAILURE);
    EXPECT_TRUE(clear.empty());
    // Searching for the first 30 characters also finds a token that was logged cut short.
    for (const std::string& line : log.debug) EXPECT_EQ(line.find(token.substr(0, 30)), std::string::npos) << line;
  }
}

// The client does not judge the token: its second step completes for an expired or forged one as
// well. The refusal appears only in the server's answer to NEXT, compared by prefix so that a
// reason may follow.
TEST(Gssp2JwtTest, ServerRefusesExpiredAndForgedTokens) {
  for (const char* kind : {"expired", "forged"}) {
    SCOPED_TRACE(kind);
    MechPeer peer("JWT", {});
    jwtSecContext ctx(nullptr, JwtRecord());
    std::uint32_t time = 0;
    ASSERT_EQ(ctx.gsspAcquireCred("JWT", 1, "token=" + TokenOf(peer, kind), time).Major, 0u);
    const Step first = StepOf(ctx, {});
    const Step second = StepOf(ctx, peer.AskBytes("FIRST " + ToHex(AppendTrailer(first.out, *ctx.mechInfo))));
    ASSERT_EQ(second.st.Major, GSS_S_COMPLETE);
    const std::string answer = peer.Ask("NEXT " + ToHex(second.out));
    EXPECT_EQ(answer.rfind("ERR CREDENTIALS The JWT is not accepted", 0), 0u) << answer;
  }
}

// The server-information token with the peer's values, one of them replaced.
Bytes ServerInfoWith(ByteSpan info, const Bytes* p, const Bytes* y, std::uint32_t caps) {
  // A null p or y keeps the peer's own value, while the capabilities are always replaced. The
  // token is rebuilt from the inside out because each enclosing element needs the length of its
  // finished content.
  jwtTokenHeader hdr;
  Bytes P, G, Y, Q;
  // EXPECT is needed here because the ASSERT macros return without a value, which a function
  // returning Bytes does not allow.
  EXPECT_EQ(jwtDecodeServerInfo(info, hdr, P, G, Y, Q).Major, 0u);
  hdr.capabilities = caps;
  Bytes h;
  jwtEncodeHdr(hdr, h);
  const Bytes& pp = p ? *p : P;
  const Bytes& yy = y ? *y : Y;
  // P, G and Y go in as C0, C1 and C2, in that order, and are then wrapped in E1 behind a C0
  // element holding one zero byte.
  Bytes dh = makeASN1Value(0xC0, pp);
  for (const Bytes& b : {makeASN1Value(0xC1, G), makeASN1Value(0xC2, yy)}) dh.insert(dh.end(), b.begin(), b.end());
  Bytes kx = makeASN1Value(0xC0, Bytes{0});
  const Bytes dhElem = makeASN1Value(0xE1, dh);
  kx.insert(kx.end(), dhElem.begin(), dhElem.end());
  // The re-encoded header comes first, then the key-exchange element, then the QOP data exactly as
  // decoded.
  Bytes body = h;
  for (const Bytes& b : {makeASN1Value(0xE1, kx), makeASN1Value(0xC2, Q)}) body.insert(body.end(), b.begin(), b.end());
  return makeASN1Value(0xE1, body);
}

TEST(Gssp2JwtTest, GroupAndPeerValueChecksAndKeySetUpMinors) {
  MechPeer peer("JWT", {});
  jwtSecContext probe(nullptr, JwtRecord());
  std::uint32_t time = 0;
  ASSERT_EQ(probe.gsspAcquireCred("JWT", 1, "token=t", time).Major, 0u);
  // One genuine server answer is fetched and then altered for each case. The token "t" is enough
  // since no NEXT message is sent, so the server never verifies it.
  const Bytes info = peer.AskBytes("FIRST " + ToHex(AppendTrailer(StepOf(probe, {}).out, *probe.mechInfo)));
  jwtTokenHeader hdr;
  Bytes P, G, Y, Q;
  ASSERT_EQ(jwtDecodeServerInfo(info, hdr, P, G, Y, Q).Major, 0u);
  // The values are big-endian, so the last byte is the lowest. P is odd (an even one is refused
  // below), so subtracting 1 needs no borrow. A peer value of 1 would make the shared secret 1
  // whatever the exponent, and P-1 allows only 1 or P-1.
  Bytes one(P.size(), 0), pMinus1 = P, evenP = P;
  one.back() = 1;
  pMinus1.back() -= 1;
  evenP.back() &= 0xFE;
  struct Case {
    const char* name;
    Bytes in;
    std::uint32_t minor;
  };
  // The last row passes 0x11, which is 0x15 without bit 0x04; the group and the peer value are
  // genuine there, so the failure comes from the key set-up.
  const Case cases[] = {
      {"peer value 1", ServerInfoWith(info, nullptr, &one, 0x15), ALG_ERR_DH_ERROR_INVALID_PARAMETER},
      {"peer value P-1", ServerInfoWith(info, nullptr, &pMinus1, 0x15), ALG_ERR_DH_ERROR_INVALID_PARAMETER},
      {"even group", ServerInfoWith(info, &evenP, nullptr, 0x15), ALG_ERR_DH_ERROR_INVALID_PARAMETER},
      // Without QOP negotiation the key set-up says "legacy QOP disabled" (5), which JWT keeps.
      {"no QOP negotiation", ServerInfoWith(info, nullptr, nullptr, 0x11), QMRK_ERR_LEGACY_QOP_DISABLED},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    jwtSecContext ctx(nullptr, JwtRecord());
    ASSERT_EQ(ctx.gsspAcquireCred("JWT", 1, "token=t", time).Major, 0u);
    // The result is not needed, but the step is: it moves the new context to the state in which it
    // reads server information.
    StepOf(ctx, {});
    const Step s = StepOf(ctx, c.in);
    EXPECT_EQ(s.st.Major, GSS_S_FAILURE);
    EXPECT_EQ(s.st.Minor, c.minor);
    EXPECT_TRUE(s.out.empty());
    // A refused answer produces no output and does not advance the state.
    EXPECT_EQ(ctx.completionStatus, JWT_CTX_FIRST_SENT);
  }
  // Ten of these codes have an entry in the map. 5 and 27 have none and come back unchanged, which
  // is why the "no QOP negotiation" row above sees the plain key set-up code.
  const std::pair<std::uint32_t, std::uint32_t> pairs[] = {
      {0, 0x2300044C}, {1, 0x23000463}, {2, 0xE3000465}, {3, 0xE3000459}, {4, 0xE3000464}, {5, 5},
      {6, 0xE300045C}, {7, 0xE300045A}, {8, 0xE300045B}, {9, 0xE300047E}, {10, 0xE300047F}, {27, 27},
  };
  for (const auto& [from, to] : pairs) EXPECT_EQ(jwtTranslateMinor(from), to) << from;
  EXPECT_EQ(jwtMinorStatusMap().size(), 10u);
}

// With bypass the token goes out in the first message and no keys are made. The server must
// confirm the bypass; the second round has it withhold that confirmation.
TEST(Gssp2JwtTest, CIBypass) {
  for (bool confirm : {true, false}) {
    SCOPED_TRACE(confirm);
    MechPeer peer("JWT", {"tls=1", "bypass=1", confirm ? "confirm=1" : "confirm=0"});
    RecordingLogger log;
    jwtSecContext ctx(&log, JwtRecord(true));
    const std::string token = TokenOf(peer, "valid");
    std::uint32_t time = 0;
    ASSERT_EQ(ctx.gsspAcquireCred("JWT", 1, "token=" + token, time).Major, 0u);
    // Drops the lines logged by gsspAcquireCred, so that the front of the trace is the first line
    // of the step itself.
    log.trace.clear();
    const Step first = StepOf(ctx, {});
    EXPECT_EQ(first.st.Major, GSS_S_CONTINUE_NEEDED);
    EXPECT_EQ(first.flags, 0x80000000u);
    EXPECT_TRUE(first.trailer);
    EXPECT_TRUE(ctx.bCIBypass);
    // The requested flag 0x80000000 needs four bytes, so the C5 element has length 04 where the
    // normal exchange has 01 and a zero.
    EXPECT_TRUE(Contains(first.out, Spaced("C4 01 3C C5 04 80 00 00 00")));
    // Unlike in the normal exchange, the token is readable in the message here, yet it still must
    // not reach the debug lines.
    EXPECT_TRUE(Contains(first.out, Bytes(token.begin(), token.end())));
    EXPECT_EQ(log.trace.front(), "> enter JWT gsspInitSecContextTls " + ctx.String());
    for (const std::string& line : log.debug) EXPECT_EQ(line.find(token.substr(0, 30)), std::string::npos) << line;
    // An empty input while waiting for the answer is refused without harm to the context: the real
    // answer is processed by the next step.
    EXPECT_EQ(StepOf(ctx, {}).st.Minor, JWT_ERR_INVALID_TOKEN);

    const Bytes answer = peer.AskBytes("FIRST " + ToHex(AppendTrailer(first.out, *ctx.mechInfo)));
    // The server has accepted the user in both rounds, so the failure below is due to the missing
    // confirmation alone.
    EXPECT_EQ(Text(peer.AskBytes("USER")), "jwt.user");
    const Step second = StepOf(ctx, answer);
    std::int32_t conf = 0;
    std::uint32_t qop = 0;
    Bytes out;
    if (!confirm) {
      EXPECT_EQ(second.st.Major, GSS_S_FAILURE);
      EXPECT_EQ(second.st.Minor, JWT_ERR_CIBYPASSFAIL);
      EXPECT_EQ(ctx.completionStatus, JWT_CTX_FIRST_SENT);
      continue;
    }
    ASSERT_EQ(second.st.Major, GSS_S_COMPLETE);
    EXPECT_EQ(second.flags, 0x80000000u);
    EXPECT_TRUE(second.out.empty());
    EXPECT_TRUE(ctx.gsspIsEstablished());
    // The context is established but has no keys, so the code differs from the "not ready" one
    // that a wrap gets during a normal handshake.
    EXPECT_EQ(ctx.gsspWrap(1, 0, Spaced("01"), conf, out).Minor, JWT_ERR_CONF_INTEG_NOT_AVAILABLE);
    EXPECT_EQ(ctx.gsspUnwrap(Spaced("01"), conf, qop, out).Minor, JWT_ERR_CONF_INTEG_NOT_AVAILABLE);
    EXPECT_EQ(StepOf(ctx, {}).st.Major, GSS_S_COMPLETE);
  }
}

}  // namespace
}  // namespace hwquelgss
