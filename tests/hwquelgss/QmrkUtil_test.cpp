// Token headers, the init message, the readers of the server's first token,
// the per-QOP keying, the logon-data parser and the protection dispatch.
#include "hwquelgss/QmrkUtil.h"

#include <openssl/evp.h>

#include <gtest/gtest.h>

#include "hwquelgss/AlgSHA.h"
#include "hwquelgss/MajorStatus.h"
#include "hwquelgss/MinorStatusConst.h"
#include "hwquelgss/QmrkCrypto.h"
#include "hwquelgss/QmrkTestSupport.h"
#include "hwquelgss/TestLogger.h"

namespace hwquelgss {
namespace {

using testing::FromHex;
using testing::Iota;
using testing::KeyedQop;
using testing::RecordingLogger;
using testing::Spaced;

// Two 16-byte layouts are pinned here. Version 3, type 7 with capability bit 1 puts flags in byte
// 2, the QOP in byte 3, the length in bytes 4-7 and a big-endian sequence number in bytes 8-15.
// The other rows put the byte variant in byte 2, zero in byte 3 and flags in byte 12; bytes 8-11
// carry the capabilities when the variant is 1 and stay zero when it is 2, so those headers have
// no sequence number.
TEST(QmrkUtilTest, HeaderBuilds) {
  struct Case {
    const char* use;
    std::uint8_t version, msgType, byteVar;
    std::uint32_t caps;
    std::uint8_t flags;
    std::uint32_t qop, length;
    std::uint64_t seq;
    const char* bytes;
  };
  const Case cases[] = {
      {"first token", 1, 1, 1, 0x15, 0, 0, 134, 0, "01 01 01 00 00000086 00000015 00 000000"},
      {"TLS first token", 1, 1, 1, 0x80000000, 0, 0, 64, 0, "01 01 01 00 00000040 80000000 00 000000"},
      {"key token, capability 1", 3, 1, 2, 1, 0, 0, 256, 0, "03 01 02 00 00000100 00000000 00 000000"},
      {"key token", 1, 1, 2, 0, 0, 0, 256, 0, "01 01 02 00 00000100 00000000 00 000000"},
      {"protected, capability 1", 3, 7, 2, 1, 4, 2, 0, 0x0102030405060708, "03 07 04 02 00000000 0102030405060708"},
      {"protected, version 1", 1, 3, 2, 255, 4, 2, 0, 9, "01 03 02 00 00000000 00000000 04 000000"},
      {"version 3 request without capability 1", 3, 7, 2, 0, 4, 2, 0, 9, "03 07 02 00 00000000 00000000 04 000000"},
  };
  // One logger serves the whole test, so the front and back checks at the end see the first
  // build's enter line and the last build's leave line.
  RecordingLogger log;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.use);
    Bytes hdr;
    ASSERT_EQ(qmrkIntBuildTokenHdr(&log, c.version, c.msgType, c.byteVar, c.caps, c.flags, c.qop, c.length, c.seq, hdr)
                  .Major,
              0u);
    EXPECT_EQ(hdr, Spaced(c.bytes));
  }
  // The last one reads its flags from byte 2, the byte variant.
  std::uint8_t flags = 0;
  // The reader gets only the header, not the capabilities that shaped it: version 3 sends it to
  // byte 2, so it returns 2 although the flags passed in, 4, sit in byte 12.
  ASSERT_EQ(qmrkIntGetFlags(Spaced(cases[6].bytes), flags).Major, 0u);
  EXPECT_EQ(flags, 2);
  Bytes hdr;
  // Type 7 with capability 1 asks for the sequence-numbered layout, which version 1 may not use.
  // The refusal has a major code but minor 0, the debug line ends with the version given, and the
  // leave line is still traced.
  const QmgssStatus st = qmrkIntBuildTokenHdr(&log, 1, 7, 2, 1, 0, 0, 0, 0, hdr);
  EXPECT_EQ(st.Major, GSS_S_FAILURE);
  EXPECT_EQ(st.Minor, 0u);
  EXPECT_EQ(log.debug.back(), "qmrkIntBuildTokenHdr: wrong version for version 3 header 1");
  EXPECT_EQ(log.trace.front(), "> enter qmrkIntBuildTokenHdr");
  EXPECT_EQ(log.trace.back(), "< leave qmrkIntBuildTokenHdr");
}

// The init message is 64 bytes of big-endian fields: the key length at offset 4 (0x100) and the
// cipher suites length at offset 20 (70 is 0x46). Byte 0 is the major version, 20 or 0x14, which
// the struct sets by default. Behind the 16-byte token header these offsets become 20 and 36,
// where ServerToken writes them.
TEST(QmrkUtilTest, InitMessageAndFieldReaders) {
  qmrkInitMessage m;
  m.PKeyLength = 0x100;
  m.CipherSuitesLength = 70;
  Bytes out;
  ASSERT_EQ(qmrkIntBuildInitMsg(nullptr, m, out).Major, 0u);
  ASSERT_EQ(out.size(), 64u);
  EXPECT_EQ(Bytes(out.begin(), out.begin() + 28), Spaced("14000000 00000100 00000000 00000000 00000000 00000046 00000000"));
  EXPECT_EQ(Bytes(out.begin() + 28, out.end()), Bytes(36));
  EXPECT_EQ(m.MajorVersion, 20);

  // The same fields in both layouts: v3 has flags 4 in byte 2 and QOP 5 in byte 3, v1 has its QOP
  // in bytes 8-11 and flags 4 in byte 12. The readers choose by the header itself.
  const Bytes v3 = Spaced("03 07 04 05 00000010 0000000000000102");
  const Bytes v1 = Spaced("01 03 02 00 00000010 0000AB01 04 000000");
  std::uint8_t flags = 0;
  std::uint32_t u = 0;
  std::uint64_t seq = 0;
  // The comma operator runs the reader first and then yields the variable it filled, so each line
  // checks the value and drops the status.
  EXPECT_EQ((qmrkIntGetFlags(v3, flags), flags), 4);
  EXPECT_EQ((qmrkIntGetFlags(v1, flags), flags), 4);
  EXPECT_EQ((qmrkIntGetQOP(v3, u), u), 5u);
  EXPECT_EQ((qmrkIntGetQOP(v1, u), u), 0xAB01u);
  EXPECT_EQ((qmrkIntGetVersion(v1, u), u), 1u);
  EXPECT_EQ((qmrkIntGetMsgType(v3, u), u), 7u);
  EXPECT_EQ((qmrkIntGetSequenceNumber(v3, seq), seq), 0x102u);
  // One byte short of a whole header: the readers and the length setter refuse it instead of
  // indexing past its end.
  const Bytes shortHdr(15);
  EXPECT_EQ(qmrkIntGetFlags(shortHdr, flags).Major, GSS_S_FAILURE);
  EXPECT_EQ(qmrkIntGetQOP(shortHdr, u).Major, GSS_S_FAILURE);
  EXPECT_EQ(qmrkIntGetSequenceNumber(shortHdr, seq).Major, GSS_S_FAILURE);
  Bytes h = v3;
  // The length is patched in place, big-endian, into bytes 4-7, so a header can be built before
  // its final length is known.
  ASSERT_EQ(qmrkIntSetMsgLength(0x01020304, h).Major, 0u);
  EXPECT_EQ(Bytes(h.begin() + 4, h.begin() + 8), Spaced("01020304"));
  Bytes s15(15);
  EXPECT_EQ(qmrkIntSetMsgLength(1, s15).Major, GSS_S_FAILURE);
}

// Builds a 16-byte header, a 64-byte init message and `extra` body bytes. The declared lengths p,
// g, y and q are written as given and not checked against `extra`, so a caller can make a token
// that promises more than it holds.
Bytes ServerToken(std::uint8_t version, std::uint8_t type, std::uint32_t length, std::uint32_t caps, std::uint32_t p,
                  std::uint32_t g, std::uint32_t y, std::uint32_t q, std::size_t extra) {
  Bytes t(80 + extra);
  t[0] = version;
  t[1] = type;
  t[2] = 1;
  // Writes v most significant byte first: the shift runs 24, 16, 8, 0.
  auto put = [&t](std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) t[at + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(v >> (24 - 8 * i));
  };
  put(4, length);
  put(8, caps);
  put(20, p);
  put(24, g);
  put(28, y);
  put(36, q);
  // Each body byte holds its own offset, so a slice shows where it was cut: the body starts at 80,
  // which is 0x50.
  for (std::size_t i = 80; i < t.size(); ++i) t[i] = static_cast<std::uint8_t>(i);
  return t;
}

// The readers run in order: the header reader fills `init` with the declared lengths, and the
// later ones use those to cut spans out of the same token. A token passed to them must therefore
// be the one `init` came from, and must outlive the spans.
TEST(QmrkUtilTest, ServerTokenReaders) {
  qmrkV1TokenHeader hdr;
  qmrkInitMessage init;
  // Accepted headers and the split of P, G, public key and QOPs.
  const Bytes tok = ServerToken(3, 2, 64, 0x15, 3, 1, 2, 4, 10);
  // The lengths 3 + 1 + 2 + 4 use up the 10 extra bytes exactly, so P is 80-82, G is 83, the
  // public key 84-85 and the QOPs 86-89. The header length is 64 although 74 bytes follow the
  // header.
  ASSERT_EQ(qmrkIntRetrieveHeadersV1(tok, hdr, init).Major, 0u);
  // On this token bytes 8-11 carry the server's capabilities, and the header struct keeps them in
  // FQop.
  EXPECT_EQ(hdr.FQop, 0x15u);
  ByteSpan p, g, y, q;
  ASSERT_EQ(qmrkIntRetrievePGAndPublicKeys(init, tok, p, g, y).Major, 0u);
  EXPECT_EQ(Bytes(p.begin(), p.end()), Spaced("50 51 52"));
  EXPECT_EQ(Bytes(g.begin(), g.end()), Spaced("53"));
  EXPECT_EQ(Bytes(y.begin(), y.end()), Spaced("54 55"));
  ASSERT_EQ(qmrkIntRetrieveQOPs(init, tok, q).Major, 0u);
  EXPECT_EQ(Bytes(q.begin(), q.end()), Spaced("56 57 58 59"));

  // The smallest accepted token, 80 bytes: lengths of zero are not an error and give empty spans.
  const Bytes empty80 = ServerToken(1, 2, 64, 0, 0, 0, 0, 0, 0);
  ASSERT_EQ(qmrkIntRetrieveHeadersV1(empty80, hdr, init).Major, 0u);
  EXPECT_EQ(qmrkIntRetrievePGAndPublicKeys(init, empty80, p, g, y).Major, 0u);
  EXPECT_TRUE(p.empty() && g.empty() && y.empty());
  EXPECT_EQ(qmrkIntRetrieveQOPs(init, empty80, q).Major, 0u);

  // Refusals.
  for (const Bytes& bad : {ServerToken(2, 2, 64, 0, 0, 0, 0, 0, 0), ServerToken(1, 1, 64, 0, 0, 0, 0, 0, 0),
                           ServerToken(1, 2, 63, 0, 0, 0, 0, 0, 0), Bytes(79), Bytes()}) {
    // In order: an unknown version, a wrong message type, a length one below 64, a token one byte
    // below 80, and no bytes at all.
    EXPECT_EQ(qmrkIntRetrieveHeadersV1(bad, hdr, init).Major, GSS_S_FAILURE);
  }
  // The header reader does not weigh the key lengths against the token, so it accepts this one.
  // The split has to add them in more than 32 bits: 80 plus three times 0xFFFFFFFF wraps to 77,
  // which would seem to fit in the 90 bytes.
  const Bytes shortKeys = ServerToken(1, 2, 64, 0, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0, 10);
  ASSERT_EQ(qmrkIntRetrieveHeadersV1(shortKeys, hdr, init).Major, 0u);
  EXPECT_EQ(qmrkIntRetrievePGAndPublicKeys(init, shortKeys, p, g, y).Major, GSS_S_FAILURE);
  // The keys take 6 of the 10 body bytes and the QOPs claim 5, one too many. The key split still
  // succeeds, since each reader checks only as far as its own fields.
  const Bytes shortQops = ServerToken(1, 2, 64, 0, 2, 2, 2, 5, 10);
  ASSERT_EQ(qmrkIntRetrieveHeadersV1(shortQops, hdr, init).Major, 0u);
  EXPECT_EQ(qmrkIntRetrievePGAndPublicKeys(init, shortQops, p, g, y).Major, 0u);
  EXPECT_EQ(qmrkIntRetrieveQOPs(init, shortQops, q).Major, GSS_S_FAILURE);
}

// A Diffie-Hellman state whose shared secret is known: P = 2^2048 - 1 is
// not prime, so the test uses the 2048-bit group with fixed private keys.
const char* kP2048 =
    "FFFFFFFFFFFFFFFFC90FDAA22168C234C4C6628B80DC1CD129024E088A67CC74020BBEA63B139B22514A08798E3404DD"
    "EF9519B3CD3A431B302B0A6DF25F14374FE1356D6D51C245E485B576625E7EC6F44C42E9A637ED6B0BFF5CB6F406B7ED"
    "EE386BFB5A899FA5AE9F24117C4B1FE649286651ECE45B3DC2007CB8A163BF0598DA48361C55D39A69163FA8FD24CF5F"
    "83655D23DCA3AD961C62F356208552BB9ED529077096966D670C354E4ABC9804F1746C08CA18217C32905E462E36CE3B"
    "E39E772C180E86039B2783A2EC07A28FB5C55DF06F4C52C9DE2BCBF6955817183995497CEA956AE515D2261898FA0510"
    "15728E5A8AACAA68FFFFFFFFFFFFFFFF";

// The shared secret is cut into consecutive keys, one per QOP in list order, each as long as its
// cipher key: bytes 0-15 for the 128-bit QOP, then 16-47 for the 256-bit one. Changing the order
// or a key length moves every later slice, and both peers must cut alike.
TEST(QmrkUtilTest, KeySetUpSlicesTheSecret) {
  algDHCtx dh;
  const Bytes p = FromHex(kP2048);
  // The algorithm layer reports success as major 1, while the qmrk functions report it as 0. The
  // calls build on each other: group, own key pair, secret from the peer's public value, then the
  // secret itself.
  ASSERT_EQ(dh.storeKeys(nullptr, p, Bytes{2}).Major, 1u);
  ASSERT_EQ(dh.generateKeys(nullptr).Major, 1u);
  ASSERT_EQ(dh.generateSecret(nullptr, Bytes{0x12, 0x34, 0x56}).Major, 1u);
  Bytes secret;
  ASSERT_EQ(dh.getSecretKey(nullptr, secret).Major, 1u);
  ASSERT_EQ(secret.size(), 256u);

  // The table entries are copied, so the contexts and hash keys set below land in these copies and
  // not in the shared table.
  std::vector<algQOPEx> qops{*gExQops().at("AES-K128_CBC_PKCS5Padding_SHA1_DH-K2048"),
                             *gExQops().at("AES-K256_GCM_PKCS5Padding_SHA2_DH-K2048")};
  RecordingLogger log;
  ASSERT_EQ(qmrkIntSetAlgCtx(&log, &dh, qops, 0x15).Major, 0u);
  auto* d0 = dynamic_cast<algSHACtx*>(qops[0].legacyQOP.digestCtx.get());
  auto* d1 = dynamic_cast<algSHACtx*>(qops[1].legacyQOP.digestCtx.get());
  ASSERT_TRUE(d0 != nullptr && d1 != nullptr);
  EXPECT_EQ(d0->key, Bytes(secret.begin(), secret.begin() + 16));
  EXPECT_EQ(d1->key, Bytes(secret.begin() + 16, secret.begin() + 48));
  unsigned char md[64];
  unsigned int n = 0;
  // The hash key is the digest of the QOP's own key slice, using that QOP's hash: 32 bytes of
  // SHA-256 here, 20 bytes of SHA-1 for the first QOP.
  EVP_Digest(secret.data() + 16, 32, md, &n, EVP_sha256(), nullptr);
  EXPECT_EQ(qops[1].hashKey, Bytes(md, md + n));
  EXPECT_EQ(qops[0].hashKey.size(), 20u);
  // Key material must not reach the debug log: no line may contain the first key in hex.
  for (const std::string& line : log.debug) EXPECT_EQ(line.find(testing::ToHex(ByteSpan(secret).first(16))), std::string::npos);

  // Without capability 1 there is no hash key.
  std::vector<algQOPEx> noHash{*gExQops().at("AES-K128_CBC_PKCS5Padding_SHA1_DH-K2048")};
  // 0x14 is 0x15 without bit 1.
  ASSERT_EQ(qmrkIntSetAlgCtx(nullptr, &dh, noHash, 0x14).Major, 0u);
  EXPECT_TRUE(noHash[0].hashKey.empty());

  // Failures with their minors.
  EXPECT_EQ(qmrkIntSetAlgCtx(nullptr, nullptr, qops, 0x15).Minor, QMRK_ERR_ALG_NO_CONTEXT);
  // 0x11 is 0x15 without bit 4; keying by QOP list is then refused even though the secret and the
  // list are good.
  EXPECT_EQ(qmrkIntSetAlgCtx(nullptr, &dh, qops, 0x11).Minor, QMRK_ERR_LEGACY_QOP_DISABLED);
  std::vector<algQOPEx> none;
  EXPECT_EQ(qmrkIntSetAlgCtx(nullptr, &dh, none, 0x15).Minor, QMRK_ERR_INVALID_NO_QOPS);
  // Eight 32-byte keys use up the 256-byte secret exactly, so the ninth must fail rather than
  // reuse or overrun it.
  std::vector<algQOPEx> many(9, *gExQops().at("AES-K256_GCM_PKCS5Padding_SHA2_DH-K2048"));
  EXPECT_EQ(qmrkIntSetAlgCtx(nullptr, &dh, many, 0x15).Minor, QMRK_ERR_INT_FAILURE);  // 9th starts at byte 256
  // A context that never went through the key exchange has no secret to cut.
  algDHCtx empty;
  EXPECT_EQ(qmrkIntSetAlgCtx(nullptr, &empty, qops, 0x15).Major, GSS_S_FAILURE);
}

// Columns are the expected number, the received number, the two checks and the resulting GSS bits:
// 2 duplicate, 4 old, 8 unsequenced, 16 gap. With replay checking, one behind is a duplicate and
// further behind is old; sequence checking turns old into 4 + 8 = 12 and reports numbers ahead as
// a gap. One behind with sequence checking alone gives 0.
TEST(QmrkUtilTest, SequenceCheckTable) {
  struct Case {
    std::uint64_t e, r;
    bool replay, sequence;
    std::uint32_t bits;
  };
  const Case cases[] = {
      {5, 5, true, true, 0},  {5, 5, false, false, 0}, {5, 4, true, false, 2}, {5, 4, true, true, 2},
      {5, 4, false, true, 0}, {5, 2, true, false, 4},  {5, 2, true, true, 12}, {5, 2, false, true, 12},
      {5, 9, true, true, 16}, {5, 9, false, true, 16}, {5, 9, true, false, 0}, {5, 2, false, false, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(qmrkIntCheckTokenSequence(c.e, c.r, c.replay, c.sequence), c.bits)
        << c.e << " " << c.r << " " << c.replay << " " << c.sequence;
  }
}

// The logon is user@domain@@password, optionally quoted as a whole, followed by key=value
// properties. The first @@ starts the password and later ones belong to it. Backslash escapes are
// resolved there, and a lone one at the end is kept. Doubled quotes inside quotes mean one quote,
// a repeated key keeps its last value, and a first word that is itself a known property leaves the
// logon empty.
TEST(QmrkUtilTest, ParseLogData) {
  const std::vector<std::string> keys{"user", "profile"};
  struct Case {
    const char* input;
    std::uint32_t minor;  // 0: parses
    const char* user;
    const char* domain;
    const char* password;
    std::map<std::string, std::string> extra;
  };
  const Case cases[] = {
      {"", 0, "", "", "", {}},
      {"   \t ", 0, "", "", "", {}},
      {"bob", 0, "bob", "", "", {}},
      {"bob@REALM@@pa\\@ss@@x", 0, "bob", "REALM", "pa@ss@@x", {}},
      {"bob@@a\\bb\\nc\\td\\\\e\\/f\\", 0, "bob", "", "a\bb\nc\td\\e/f\\", {}},
      {"\"john \"\"q\"\"@R@@pw\" profile=p1", 0, "john \"q\"", "R", "pw", {{"profile", "p1"}}},
      {"user=u1 profile=\"a b\"\"c\"", 0, "", "", "", {{"user", "u1"}, {"profile", "a b\"c"}}},
      {"x@y profile=a profile=b", 0, "x", "y", "", {{"profile", "b"}}},
      {"\"open@R@@pw", QMRK_INVALID_ARGUMENT, "", "", "", {}},
      {"x profile=\"open", QMRK_INVALID_ARGUMENT, "", "", "", {}},
      {"x role=admin", QMRK_LDAP_ERR_UNKNOWN_PROPERTY, "", "", "", {}},
      {"x stray", QMRK_LDAP_ERR_UNKNOWN_PROPERTY, "", "", "", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    RecordingLogger log;
    std::string user, domain, password;
    std::map<std::string, std::string> extra;
    const QmgssStatus st = qmrkParseLogData(&log, c.input, keys, user, domain, password, extra);
    // After a refusal only the status is compared; the output strings are not part of the contract
    // checked here.
    if (c.minor != 0) {
      EXPECT_EQ(st.Major, GSS_S_FAILURE);
      EXPECT_EQ(st.Minor, c.minor);
      continue;
    }
    ASSERT_EQ(st.Major, 0u);
    EXPECT_EQ(user, c.user);
    EXPECT_EQ(domain, c.domain);
    EXPECT_EQ(password, c.password);
    EXPECT_EQ(extra, c.extra);
  }
  RecordingLogger log;
  std::string u, d, pw;
  std::map<std::string, std::string> extra;
  // The debug line names the unknown key but not its value, which could be a password typed in the
  // wrong place.
  qmrkParseLogData(&log, "x role=secret", keys, u, d, pw, extra);
  EXPECT_EQ(log.debug.back(), "Unexpected property role");
  // The search starts after the opening quote. In "a""b" the pair at 2 and 3 is an escaped quote
  // and is skipped, so the closing one is at 5; -1 means the quote is never closed.
  EXPECT_EQ(findCloseQuote("\"a\"\"b\"", 1), 5);
  EXPECT_EQ(findCloseQuote("\"ab", 1), -1);
  EXPECT_EQ(findCloseQuote("\"ab\"", 1), 3);
}

// Both sides of a conversation can be made with this: the same key and the same starting number in
// both directions let one context unwrap what another wrapped. Replay and sequence checking are
// both on.
confInteg ReadyCI(std::uint64_t seq) {
  confInteg ci;
  ci.algQopEx = {KeyedQop("AES-K128_CBC_PKCS5Padding_SHA1_DH-K2048", Iota(16))};
  ci.protReady = true;
  ci.replay = ci.sequence = true;
  ci.mySeqNum = ci.peerSeqNum = seq;
  return ci;
}

TEST(QmrkUtilTest, DispatchNumbersAndRefuses) {
  constexpr std::uint32_t caps = 0x15;
  confInteg ci = ReadyCI(7);
  std::int32_t conf = 0;
  std::uint32_t qop = 0;
  Bytes out;
  // Out-of-range QOP: GSS_S_BAD_QOP, no token, no number used.
  QmgssStatus st = qmrkWrap(nullptr, ci, caps, 1, 1, Iota(4), conf, out);
  EXPECT_EQ(st.Major, GSS_S_BAD_QOP);
  EXPECT_EQ(st.Minor, QMRK_ERR_INVALID_INPUT);
  EXPECT_TRUE(out.empty());
  EXPECT_EQ(ci.mySeqNum, 7u);

  Bytes t7, t8;
  // The refused wrap above used no number, so these two tokens carry 7 and 8.
  ASSERT_EQ(qmrkWrap(nullptr, ci, caps, 0, 0, Iota(4), conf, t7).Major, 0u);
  ASSERT_EQ(qmrkWrap(nullptr, ci, caps, 0, 0, Iota(4), conf, t8).Major, 0u);
  Bytes m, h, mac, tag;
  ASSERT_EQ(qmrkCryptoASN1Decode(t8, m, h, mac, tag).Major, 0u);
  // Byte 15 is the lowest byte of the header's big-endian sequence number.
  EXPECT_EQ(h[15], 8);

  // Replayed message: duplicate bit, body still returned, expected number advances.
  confInteg peer = ReadyCI(7);
  // The peer expects 7 and moves to 8. The replayed 7 is then one behind and moves it to 9, which
  // makes the genuine 8 one behind as well, and the count ends at 10. A caller must look at the
  // major status even though the body is returned.
  ASSERT_EQ(qmrkUnwrap(nullptr, peer, caps, t7, conf, qop, out).Major, 0u);
  st = qmrkUnwrap(nullptr, peer, caps, t7, conf, qop, out);
  EXPECT_EQ(st.Major, GSS_S_DUPLICATE_TOKEN);
  EXPECT_EQ(st.Minor, 0u);
  EXPECT_EQ(out, Iota(4));
  EXPECT_EQ(qmrkUnwrap(nullptr, peer, caps, t8, conf, qop, out).Major, GSS_S_DUPLICATE_TOKEN);
  EXPECT_EQ(peer.peerSeqNum, 10u);

  // Not ready, empty, legacy peer, short old-format input, 16 bytes reach the format.
  confInteg cold = ReadyCI(1);
  cold.protReady = false;
  EXPECT_EQ(qmrkWrap(nullptr, cold, caps, 0, 0, Iota(4), conf, out).Minor, QMRK_ERR_CONTEXT_NOT_READY);
  EXPECT_EQ(qmrkUnwrap(nullptr, cold, caps, t7, conf, qop, out).Minor, QMRK_ERR_CONTEXT_NOT_READY);
  EXPECT_EQ(qmrkUnwrap(nullptr, peer, caps, {}, conf, qop, out).Minor, QMRK_ERR_INVALID_INPUT);
  // Without bit 4 wrapping is refused; without bit 0x10, as in the next call, unwrapping takes the
  // old format, which needs at least a 16-byte header.
  EXPECT_EQ(qmrkWrap(nullptr, peer, 0x11, 0, 0, Iota(4), conf, out).Minor, QMRK_ERR_INVALID_INPUT);
  EXPECT_EQ(qmrkUnwrap(nullptr, peer, 0x05, Bytes(15), conf, qop, out).Minor, QMRK_ERR_INVALID_INPUT);
  RecordingLogger log;
  const std::uint64_t before = peer.peerSeqNum;
  // A bare header passes the size check and fails inside the old format, so the expected number
  // must not move. The trace line proves that the refusal came from there and not from the
  // dispatcher.
  st = qmrkUnwrap(&log, peer, 0x05, Spaced("03 07 00 00 00000000 0000000000000001"), conf, qop, out);
  EXPECT_EQ(st.Minor, QMRK_ERR_INVALID_INPUT);
  EXPECT_EQ(peer.peerSeqNum, before);
  bool reachedFormat = false;
  for (const std::string& line : log.trace) reachedFormat |= line == "> enter qmrkGenericOldUnwrap";
  EXPECT_TRUE(reachedFormat);
  // A received token naming a QOP position beyond the list.
  Bytes far;
  // Header byte 3 names QOP position 4 while the context has a single QOP at position 0; the index
  // comes from the peer and must be checked before it is used.
  ASSERT_EQ(qmrkCryptoASN1Encode(Iota(3), Spaced("03 07 00 04 00000023 0000000000000001"), Iota(20), {}, far).Major,
            0u);
  EXPECT_EQ(qmrkUnwrap(nullptr, peer, caps, far, conf, qop, out).Major, GSS_S_BAD_QOP);
}

// A peer with the ASN.1 token but without unique IVs would get version 1
// headers, which carry no sequence number: every GCM nonce would repeat.
// The wrap refuses, naming the missing capability, and uses no number.
TEST(QmrkUtilTest, NewFormatWithoutUniqueIVsIsRefused) {
  confInteg ci = ReadyCI(3);
  std::int32_t conf = 0;
  Bytes out;
  // Both with and without encryption: the refusal does not depend on whether this message would be
  // encrypted.
  for (std::int32_t confReq : {1, 0}) {
    const QmgssStatus st = qmrkWrap(nullptr, ci, ENHANCEDQOP | ASN1WRAPTOKEN, confReq, 0, Iota(4), conf, out);
    EXPECT_EQ(st.Major, GSS_S_FAILURE);
    EXPECT_EQ(st.Minor, QMRK_ERR_INVALID_INPUT);
    EXPECT_NE(st.Err.Text().find("UNIQUEIVKEYEDMIC"), std::string::npos) << st.Err.Text();
    EXPECT_TRUE(out.empty());
    EXPECT_EQ(ci.mySeqNum, 3u);
  }
}

}  // namespace
}  // namespace hwquelgss
