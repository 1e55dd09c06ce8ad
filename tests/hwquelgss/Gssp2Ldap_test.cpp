// The LDAP context step by step, against the simulated server's LDAP side
// and its directory.
#include "hwquelgss/Gssp2Ldap.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "hwquelgss/GsspQop.h"
#include "hwquelgss/MajorStatus.h"
#include "hwquelgss/MinorStatusConst.h"
#include "hwquelgss/Qmgss.h"
#include "hwquelgss/QmrkTestSupport.h"
#include "hwquelgss/TestLogger.h"

namespace hwquelgss {
namespace {

using testing::AppendTrailer;
using testing::MechPeer;
using testing::RecordingLogger;
using testing::Spaced;
using testing::ToHex;

const char* const kUser = "dir.user";
// Contains @ and /, both of which have to be escaped when the principal name is built.
const char* const kPassword = "pa@ss/w0rd";
// The option that gives the simulated directory its one user, here "user=dir.user:pa@ss/w0rd".
// Tests that pass another password to Context get a mismatch.
const std::string kDirectoryEntry = std::string("user=") + kUser + ":" + kPassword;

// May share its name with the struct in the JWT test, because both live in unnamed namespaces of
// separate source files.
struct Step {
  QmgssStatus st;
  std::uint32_t flags = 0, time = 0;
  bool trailer = false;
  Bytes out;
};

// Each call gets new output variables, so whatever continues from one step to the next is held by
// ctx.
Step StepOf(ldapSecContext& ctx, ByteSpan in) {
  Step s;
  s.st = ctx.gsspInitSecContext("", in, s.flags, s.time, s.trailer, s.out);
  return s;
}

std::shared_ptr<mechanismInfo> LdapRecord() { return makeMechanismInfoMap().at(gLdapMechOid); }

// A context with the principal the security layer builds from a quoted user name and password.
std::unique_ptr<ldapSecContext> Context(QmgssLogger* log, const std::string& password = kPassword) {
  // The context comes back with its credential acquired but no step taken. A failed acquire is
  // recorded by EXPECT and the function still returns, since ASSERT cannot be used in a function
  // with a return value.
  auto ctx = std::make_unique<ldapSecContext>(log, LdapRecord());
  std::uint32_t time = 0;
  EXPECT_EQ(ctx->gsspAcquireCred("LDAP", 1, getSPN("\"" + std::string(kUser) + "\"", "\"" + password + "\"", ""), time)
                .Major,
            0u);
  return ctx;
}

// Compares bytes with chars, so the needle should be ASCII: where char is signed, a character
// above 0x7F turns negative and equals no byte.
bool Contains(const Bytes& hay, std::string_view needle) {
  return std::search(hay.begin(), hay.end(), needle.begin(), needle.end()) != hay.end();
}

TEST(Gssp2LdapTest, FirstTokenAndCredentials) {
  RecordingLogger log;
  auto ctx = Context(&log);
  // "@@" separates user and password, and the @ and / inside the password each get a backslash, so
  // the separator stays recognisable.
  EXPECT_EQ(ctx->ldapCred.principalName, "\"dir.user@@pa\\@ss\\/w0rd\"");
  EXPECT_EQ(ctx->ldapCred.lifeTime, 0xFFFFFFFFu);
  const Step s = StepOf(*ctx, {});
  EXPECT_EQ(s.st.Major, GSS_S_CONTINUE_NEEDED);
  EXPECT_EQ(s.st.Minor, LDAPV3_S_COMPLETE);
  EXPECT_EQ(s.flags, 0x3Eu);
  EXPECT_EQ(s.time, 0xFFFFFFFFu);
  EXPECT_TRUE(s.trailer);
  // 150 bytes are a 16-byte header, a 64-byte init message and 70 bytes of cipher suites.
  ASSERT_EQ(s.out.size(), 150u);
  // The length field is 0x86, or 134, which is 150 less the 16 header bytes. The next four bytes
  // are the client's capabilities, 0x1D.
  EXPECT_EQ(Bytes(s.out.begin(), s.out.begin() + 16), Spaced("01 01 01 00 00000086 0000001D 00 000000"));
  // Starts as 64 zero bytes, so the comparison also proves that all other fields are zero. The 70
  // equals the size of the cipher suites that follow.
  Bytes init(64);
  init[0] = 20;
  init[23] = 70;
  EXPECT_EQ(Bytes(s.out.begin() + 16, s.out.begin() + 80), init);
  EXPECT_EQ(Bytes(s.out.begin() + 80, s.out.end()), composeCipherSuites());
  // Context has already acquired the credential through this logger, so the trace starts with that
  // call and not with the step.
  EXPECT_EQ(log.trace.front(), "> enter gsspAcquireCred for LDAP " + ctx->String());
  EXPECT_EQ(ctx->String().rfind("ldapSecContext: 0x", 0), 0u);

  ldapSecContext bare(nullptr, LdapRecord());
  std::uint32_t time = 0;
  EXPECT_EQ(bare.gsspAcquireCred("LDAP", 4, "x", time).Minor, LDAPV3_ERR_INVALID_INPUT);
  EXPECT_EQ(bare.gsspAcquireCred("LDAP", 1, "", time).Minor, LDAPV3_ERR_NAME_REQUIRED);
  // With 2 as second argument no name is required, so acquiring succeeds and the lack of a
  // principal is reported only by the first step.
  ASSERT_EQ(bare.gsspAcquireCred("LDAP", 2, "", time).Major, 0u);
  const Step none = StepOf(bare, {});
  EXPECT_EQ(none.st.Major, GSS_S_FAILURE);
  EXPECT_EQ(none.st.Minor, LDAPV3_ERR_DEFECTIVE_CREDENTIAL);
  EXPECT_NE(none.st.Err.Text().find("The credential is defective."), std::string::npos);
  // Setting a name rules out the credential error, so the forced state 2 is what the step
  // complains about.
  bare.ldapCred.principalName = "x";
  bare.completionStatus = 2;
  EXPECT_EQ(StepOf(bare, {}).st.Minor, LDAPV3_ERR_INVALID_CONTEXT_STATE);
}

// Follows the four tokens: client suites, server group and public value, client public value with
// the protected principal, and the user properties. After that, messages are protected in both
// directions.
TEST(Gssp2LdapTest, FourTokensAndProtection) {
  struct Case {
    const char* name;
    const char* caps;
    std::uint32_t peerCaps;
  };
  // The rows differ in bit 0x10 of the server's capabilities, which ctx->peerCapabilities must
  // reflect.
  for (const Case& c : {Case{"new format", "caps=0x1D", 0x1D}, Case{"old format", "caps=0x0D", 0x0D}}) {
    SCOPED_TRACE(c.name);
    MechPeer peer("LDAP", {c.caps, kDirectoryEntry});
    RecordingLogger log;
    auto ctx = Context(&log);
    const Step first = StepOf(*ctx, {});
    const Bytes server = peer.AskBytes("FIRST " + ToHex(AppendTrailer(first.out, *ctx->mechInfo)));
    const Step keys = StepOf(*ctx, server);
    ASSERT_EQ(keys.st.Major, GSS_S_CONTINUE_NEEDED) << keys.st.Err.Text();
    EXPECT_EQ(keys.st.Minor, LDAPV3_S_COMPLETE);
    // The first step's 0x3E plus bit 0x80. The final step adds 0x100 on top, giving 0x1BE.
    EXPECT_EQ(keys.flags, 0xBEu);
    // Only the first token gets a trailer, so this one is passed to the peer as it is.
    EXPECT_FALSE(keys.trailer);
    EXPECT_EQ(ctx->peerCapabilities, c.peerCaps);
    EXPECT_EQ(ctx->completionStatus, LDAP_CTX_KEYS_SENT);
    // Header 03 05 02 00, the length, zero capabilities, no flags; the init message names
    // the public value's and the protected principal's lengths.
    ASSERT_GT(keys.out.size(), 80u + 256u);
    const std::uint32_t length = static_cast<std::uint32_t>(keys.out.size() - 16);
    Bytes header = Spaced("03 05 02 00");
    // Writes the length big-endian, highest byte first, after the four fixed bytes. The resize
    // then fills bytes 8 to 15 with zeros for the capabilities and the rest.
    for (int shift = 24; shift >= 0; shift -= 8) header.push_back(static_cast<std::uint8_t>(length >> shift));
    header.resize(16, 0);
    EXPECT_EQ(Bytes(keys.out.begin(), keys.out.begin() + 16), header);
    // Offset 28 is byte 12 of the init message; 00 00 01 00 is 256, the length of the public
    // value.
    EXPECT_EQ(Bytes(keys.out.begin() + 28, keys.out.begin() + 32), Spaced("00 00 01 00"));
    EXPECT_FALSE(Contains(keys.out, kPassword));
    EXPECT_EQ(ctx->cI.mySeqNum, 2u);  // the principal went out as message 1

    const Bytes props = peer.AskBytes("NEXT " + ToHex(keys.out));
    const Bytes user = peer.AskBytes("USER");
    EXPECT_EQ(std::string(user.begin(), user.end()), kUser);
    const Step done = StepOf(*ctx, props);
    ASSERT_EQ(done.st.Major, GSS_S_COMPLETE) << done.st.Err.Text();
    EXPECT_EQ(done.flags, 0x1BEu);
    EXPECT_TRUE(done.out.empty());
    EXPECT_TRUE(ctx->gsspIsEstablished());
    ASSERT_EQ(ctx->userProperties.size(), 2u);
    EXPECT_EQ(ctx->userProperties[0].dataId, 1);
    // Six bytes of fixed fields plus the eight characters of "dir.user", with no filler.
    EXPECT_EQ(ctx->userProperties[0].frameLength, 14);
    EXPECT_EQ(ctx->userProperties[0].userName, kUser);
    EXPECT_EQ(ctx->userProperties[1].userName, "PUBLIC");
    // Once established, a further step with empty input repeats the flags and sends nothing,
    // although the same input is an error during the handshake.
    const Step again = StepOf(*ctx, {});
    EXPECT_EQ(again.st.Major, GSS_S_COMPLETE);
    EXPECT_EQ(again.flags, 0x1BEu);
    EXPECT_TRUE(again.out.empty());

    for (std::uint32_t qop = 0; qop < ctx->cI.algQopEx.size(); ++qop) {
      for (std::int32_t conf : {1, 0}) {
        std::int32_t confState = -1;
        Bytes wrapped;
        // Sizes run from 33 upwards and the start value changes with the QOP, so every QOP carries
        // its own body.
        const Bytes body = testing::Iota(33 + qop, static_cast<std::uint8_t>(qop));
        const QmgssStatus w = ctx->gsspWrap(conf, qop, body, confState, wrapped);
        ASSERT_EQ(w.Major, 0u) << w.Err.Text();
        EXPECT_EQ(w.Minor, LDAPV3_S_COMPLETE);
        // The peer reports the QOP and confidentiality it found in the message, which shows that
        // both requests were honoured and not just that the body survived.
        EXPECT_EQ(peer.Ask("UNWRAP " + ToHex(wrapped)),
                  "OK " + std::to_string(qop) + " " + std::to_string(conf) + " " + ToHex(body));
        const Bytes back = peer.AskBytes("WRAP " + std::to_string(qop) + " " + std::to_string(conf) + " " + ToHex(body));
        std::uint32_t qopState = 99;
        Bytes clear;
        const QmgssStatus u = ctx->gsspUnwrap(back, confState, qopState, clear);
        ASSERT_EQ(u.Major, 0u) << u.Err.Text();
        EXPECT_EQ(clear, body);
        EXPECT_EQ(qopState, qop);
      }
    }
    // The password is in no debug line, neither in clear nor as hex.
    const std::string hex = ToHex(Bytes(kPassword, kPassword + std::string_view(kPassword).size()));
    for (const std::string& line : log.debug) {
      EXPECT_EQ(line.find("pa@ss"), std::string::npos) << line;
      // Eight hex digits cover "pa@s", 70614073. They contain no letters, so upper or lower case
      // hex in the log makes no difference.
      EXPECT_EQ(line.find(hex.substr(0, 8)), std::string::npos) << line;
    }
  }
}

// In both blocks the client's own step succeeds, and the refusal comes from the server once it
// reads the third token.
TEST(Gssp2LdapTest, ServerRefusals) {
  // The directory refuses a wrong password.
  {
    MechPeer peer("LDAP", {kDirectoryEntry});
    // The wrong password changes nothing on the client side, which still ends its second step with
    // continue needed.
    auto ctx = Context(nullptr, "wrong");
    const Step first = StepOf(*ctx, {});
    const Step keys = StepOf(*ctx, peer.AskBytes("FIRST " + ToHex(AppendTrailer(first.out, *ctx->mechInfo))));
    ASSERT_EQ(keys.st.Major, GSS_S_CONTINUE_NEEDED);
    EXPECT_EQ(peer.Ask("NEXT " + ToHex(keys.out)),
              "ERR CREDENTIALS The UserId, Password or Account is invalid.");
  }
  // Without capability 1 the third header is 01 02 02 00; the principal then goes
  // in the version-1 layout, which the new format cannot carry.
  {
    // 0x1C is 0x1D without its lowest bit.
    MechPeer peer("LDAP", {"caps=0x1C", kDirectoryEntry});
    auto ctx = Context(nullptr);
    const Step first = StepOf(*ctx, {});
    const Step keys = StepOf(*ctx, peer.AskBytes("FIRST " + ToHex(AppendTrailer(first.out, *ctx->mechInfo))));
    ASSERT_EQ(keys.st.Major, GSS_S_CONTINUE_NEEDED);
    EXPECT_EQ(Bytes(keys.out.begin(), keys.out.begin() + 4), Spaced("01 02 02 00"));
    // The counter is still 1, whereas it stands at 2 after the normal exchange: the principal was
    // not sent as a numbered message here.
    EXPECT_EQ(ctx->cI.mySeqNum, 1u);
    EXPECT_EQ(peer.Ask("NEXT " + ToHex(keys.out)).rfind("ERR ", 0), 0u);
  }
}

// Alters single spots of one genuine server token and feeds each variant to a new context, then
// does the same for the property token that ends the exchange.
TEST(Gssp2LdapTest, MalformedServerTokens) {
  MechPeer peer("LDAP", {kDirectoryEntry});
  auto probe = Context(nullptr);
  const Bytes server = peer.AskBytes("FIRST " + ToHex(AppendTrailer(StepOf(*probe, {}).out, *probe->mechInfo)));
  auto withCaps = [&](std::uint8_t caps) {
    Bytes b = server;
    // Byte 11 is the lowest byte of the big-endian capabilities at offsets 8 to 11.
    b[11] = caps;
    return b;
  };
  auto withPeerValue = [&](bool pMinus1) {
    Bytes b = server;
    const std::size_t y = 80 + 256 + 1;  // after P (256 bytes) and G (1 byte)
    // Puts P over the peer's public value, from offset 80 to offset 337. P is odd, so taking 1
    // from its last byte gives P-1 without a borrow; the other branch overwrites the copy with the
    // number 1.
    std::copy(server.begin() + 80, server.begin() + 80 + 256, b.begin() + static_cast<std::ptrdiff_t>(y));
    if (pMinus1) {
      b[y + 255] -= 1;
    } else {
      std::fill(b.begin() + static_cast<std::ptrdiff_t>(y), b.begin() + static_cast<std::ptrdiff_t>(y) + 256, 0);
      b[y + 255] = 1;
    }
    return b;
  };
  struct Case {
    const char* name;
    Bytes in;
    std::uint32_t minor;
  };
  // 79 bytes is one short of header plus init message, 200 bytes ends inside P, and the QOP list
  // loses its last byte. Of the two capability rows, 0x15 lacks bit 8 and 0x08 has nothing else,
  // so bit 8 is required but not sufficient.
  const Case cases[] = {
      {"empty", {}, LDAPV3_ERR_INVALID_ARGUMENT},
      {"79 bytes", Bytes(server.begin(), server.begin() + 79), LDAPV3_ERR_INVALID_ARGUMENT},
      {"message type 1", [&] { Bytes b = server; b[1] = 1; return b; }(), LDAPV3_ERR_INVALID_ARGUMENT},
      {"no capability 8", withCaps(0x15), LDAPV3_ERR_INVALID_ARGUMENT},
      {"capability 8 alone", withCaps(0x08), LDAPV3_ERR_INVALID_ARGUMENT},
      {"group cut", Bytes(server.begin(), server.begin() + 200), LDAPV3_ERR_INVALID_ARGUMENT},
      {"QOP list cut", Bytes(server.begin(), server.end() - 1), LDAPV3_ERR_INVALID_ARGUMENT},
      {"peer value 1", withPeerValue(false), ALG_ERR_DH_ERROR_INVALID_PARAMETER},
      {"peer value P-1", withPeerValue(true), ALG_ERR_DH_ERROR_INVALID_PARAMETER},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto ctx = Context(nullptr);
    // Brings the context to LDAP_CTX_FIRST_SENT, where it expects the server token. The failure
    // below must leave it there.
    StepOf(*ctx, {});
    const Step s = StepOf(*ctx, c.in);
    EXPECT_EQ(s.st.Major, GSS_S_FAILURE);
    EXPECT_EQ(s.st.Minor, c.minor);
    EXPECT_TRUE(s.out.empty());
    EXPECT_EQ(ctx->completionStatus, LDAP_CTX_FIRST_SENT);
  }

  // The user-property token: its header length must be the body's.
  for (int skew : {1, -1}) {
    SCOPED_TRACE(skew);
    MechPeer skewed("LDAP", {"skew=" + std::to_string(skew), kDirectoryEntry});
    auto ctx = Context(nullptr);
    const Step first = StepOf(*ctx, {});
    const Step keys = StepOf(*ctx, skewed.AskBytes("FIRST " + ToHex(AppendTrailer(first.out, *ctx->mechInfo))));
    const Bytes props = skewed.AskBytes("NEXT " + ToHex(keys.out));
    const Step s = StepOf(*ctx, props);
    EXPECT_EQ(s.st.Major, GSS_S_FAILURE);
    EXPECT_EQ(s.st.Minor, LDAPV3_ERR_INVALID_ARGUMENT);
    // Because the state does not move, the same context can be given the further bad tokens below,
    // and each is judged as a property token.
    EXPECT_EQ(ctx->completionStatus, LDAP_CTX_KEYS_SENT);
    // Short or malformed property tokens fail the same way.
    for (const Bytes& bad : {Bytes{}, Bytes(15, 0), Spaced("03 02 00 00 00000003 0000000000000000 000100")}) {
      EXPECT_EQ(StepOf(*ctx, bad).st.Minor, LDAPV3_ERR_INVALID_ARGUMENT) << ToHex(bad);
    }
  }
}

TEST(Gssp2LdapTest, UserPropertyRecords) {
  // A frame length of 8 with a three-byte name gives 8 - 6 - 3 = -1 filler bytes, which is 65535
  // in 16 bits. Exactly that many bytes are appended.
  Bytes wrapping = Spaced("0007 0008 0003 616263");
  wrapping.resize(wrapping.size() + 65535, 0xEE);
  struct Case {
    const char* name;
    Bytes in;
    bool ok;
    std::size_t count;  // records read, also on failure
  };
  // A record has three 16-bit fields, the name, and filler up to the frame length: 0x000A - 6 - 3
  // leaves one byte for "bob". All of it must be present, so a record lacking its filler is not
  // counted, while complete records before a broken one are kept.
  const Case cases[] = {
      {"one filler byte", Spaced("0001 000A 0003 626F62 00"), true, 1},
      {"two records", Spaced("0001 000A 0003 626F62 00 0002 0006 0000"), true, 2},
      {"missing filler", Spaced("0001 000A 0003 626F62"), false, 0},
      {"short head", Spaced("0001 000A 0003 626F62 00 0002 00"), false, 1},
      {"short name", Spaced("0001 000A 0009 626F62"), false, 0},
      {"frame shorter than its name: 65535 filler bytes", Spaced("0001 0008 0003 626F62 0000"), false, 0},
      {"the same with 65535 bytes left", wrapping, true, 1},
      {"empty", {}, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingLogger log;
    std::vector<ldapProperty> props;
    const QmgssStatus st = ldapIntNormalizeProps(&log, c.in, props);
    EXPECT_EQ(st.Major, c.ok ? GSS_S_COMPLETE : GSS_S_FAILURE);
    // The minor code is 0 on failure too; the context supplies LDAPV3_ERR_INVALID_ARGUMENT itself,
    // as the malformed-token test shows.
    EXPECT_EQ(st.Minor, 0u);
    EXPECT_EQ(props.size(), c.count);
    // Since the status has no minor code, the debug line is where the cause of a failure can be
    // found.
    if (!c.ok) EXPECT_FALSE(log.debug.empty());
  }
  std::vector<ldapProperty> props;
  ASSERT_EQ(ldapIntNormalizeProps(nullptr, Spaced("0001 000A 0003 626F62 00"), props).Major, 0u);
  EXPECT_EQ(props[0].dataId, 1);
  EXPECT_EQ(props[0].frameLength, 10);
  EXPECT_EQ(props[0].userNameLength, 3);
  EXPECT_EQ(props[0].userName, "bob");

  // Codes 0 to 8 are in the map, several sharing a result; 9 and 10 are not and come back
  // unchanged. Unlike in the JWT map, 5 is translated here.
  const std::pair<std::uint32_t, std::uint32_t> pairs[] = {
      {0, 0x230001F4}, {1, 0x230001F4}, {2, 0xE3000215}, {3, 0xE3000215}, {4, 0xE300022B},
      {5, 0xE300022C}, {6, 0xE3000226}, {7, 0xE3000225}, {8, 0xE3000227}, {9, 9}, {10, 10},
  };
  for (const auto& [from, to] : pairs) EXPECT_EQ(ldapTranslateMinor(from), to) << from;
  EXPECT_EQ(ldapMinorStatusMap().size(), 9u);
}

}  // namespace
}  // namespace hwquelgss
