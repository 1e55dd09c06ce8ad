// The JWT mechanism's token encoders and the tolerant decoders of the
// server's tokens.
#include "hwquelgss/Gssp2JwtToken.h"

#include <gtest/gtest.h>

#include <initializer_list>

#include "hwquelgss/MajorStatus.h"
#include "hwquelgss/MinorStatusConst.h"
#include "hwquelgss/QmrkTestSupport.h"

namespace hwquelgss {
namespace {

using testing::Spaced;
using testing::ToHex;

// One element: tag byte and contents.
Bytes E(std::uint8_t tag, const Bytes& contents) { return makeASN1Value(tag, contents); }
// A constructed element from its children.
Bytes C(std::uint8_t tag, std::initializer_list<Bytes> kids) {
  // Children are joined in the order given, and makeASN1Value writes the length around them. The
  // order is therefore the test's choice, which the shuffled and repeated cases rely on.
  Bytes body;
  for (const Bytes& k : kids) body.insert(body.end(), k.begin(), k.end());
  return makeASN1Value(tag, body);
}

// Returns the first element only. On a decoding failure it returns an empty value, since a
// function with a result can use EXPECT but not ASSERT.
asn1Value Decoded(const Bytes& der) {
  std::vector<asn1Value> v;
  EXPECT_FALSE(readASN1Values(der, v)) << ToHex(der);
  return v.empty() ? asn1Value{} : v.front();
}

// A server header element with the given capability and new-capability contents.
Bytes ServerHdr(const Bytes& caps, const Bytes& newCaps) {
  // In the tag byte, C0 marks a primitive element of the private class and E0 a constructed one;
  // the low bits are the field number. Fields 0 to 5 are version, message type, sender,
  // capabilities, request flags and new capabilities.
  return C(0xE0, {E(0xC0, {1}), E(0xC1, {2}), E(0xC2, {1}), E(0xC3, caps), E(0xC4, {0}), E(0xC5, newCaps)});
}
// Two parts: the algorithm, 00 unless a test says otherwise, and a constructed group whose tags 0,
// 1 and 2 are P, G and Y.
Bytes KeyExchange(std::initializer_list<Bytes> values, const Bytes& alg = {0}) {
  return C(0xE1, {E(0xC0, alg), C(0xE1, values)});
}
// C5 has its top bit set, so P carries a leading 00, as a positive DER integer would. The decoder
// must hand back both bytes unchanged.
const Bytes kP = Spaced("00 C5"), kG = Spaced("02"), kY = Spaced("7B"), kQops = Spaced("E3 00");
Bytes ServerInfo(std::initializer_list<Bytes> kids) { return C(0xE1, kids); }
Bytes GoodServerInfo() {
  return ServerInfo({ServerHdr({0x15}, {0}), KeyExchange({E(0xC0, kP), E(0xC1, kG), E(0xC2, kY)}), E(0xC2, kQops)});
}

// clientOrServer keeps its default, which the encoders write as C2 01 00.
jwtTokenHeader ClientHdr(std::uint8_t version, std::uint32_t caps, std::uint32_t newCaps) {
  jwtTokenHeader h;
  h.version = version;
  h.msgType = 1;
  h.capabilities = caps;
  h.requestFlags = 0x3C;
  h.newCapabilities = newCaps;
  return h;
}

TEST(Gssp2JwtTokenTest, Encoders) {
  Bytes out;
  ASSERT_EQ(jwtEncodeHdr(ClientHdr(1, 0x15, 0), out).Major, 0u);
  EXPECT_EQ(out, Spaced("E0 12 C0 01 01 C1 01 01 C2 01 00 C3 01 15 C4 01 3C C5 01 00"));
  // The same high bit is treated differently per field. Capabilities 0x80000000 get a leading 00
  // and take 5 bytes, while new capabilities 0x80 stay one bare byte. The length 0x16 is five
  // elements of 3 bytes and one of 7.
  ASSERT_EQ(jwtEncodeHdr(ClientHdr(1, 0x80000000u, 0x80), out).Major, 0u);
  EXPECT_EQ(out, Spaced("E0 16 C0 01 01 C1 01 01 C2 01 00 C3 05 00 80 00 00 00 C4 01 3C C5 01 80"));

  const Bytes suites = composeCipherSuites();
  ASSERT_EQ(jwtEncodeClientInfo(ClientHdr(1, 0x15, 0), suites, out).Major, 0u);
  // 0x5C is 92: the header element with 20 bytes, the two bytes C1 46, and 70 bytes of cipher
  // suites. A change to the suite list changes both lengths here.
  Bytes want = Spaced("E0 5C E0 12 C0 01 01 C1 01 01 C2 01 00 C3 01 15 C4 01 3C C5 01 00 C1 46");
  want.insert(want.end(), suites.begin(), suites.end());
  EXPECT_EQ(out, want);

  ASSERT_EQ(jwtEncodeClientInfoTls(ClientHdr(1, 0, 0x80000000u), "a.b.c", out).Major, 0u);
  EXPECT_EQ(out, Spaced("E0 1E E0 15 C0 01 01 C1 01 01 C2 01 00 C3 01 00 C4 01 3C C5 04 80 00 00 00 C2 05 61 2E 62 2E 63"));

  ASSERT_EQ(jwtEncodeJWT("t", out).Major, 0u);
  EXPECT_EQ(out, Spaced("E0 03 C0 01 74"));
  ASSERT_EQ(jwtEncodeKeyExchange(Spaced("AA BB"), out).Major, 0u);
  // The client sends its public value alone, under tag 2 as in the server's group. The outer 9 is
  // 3 bytes of algorithm and 6 of group.
  EXPECT_EQ(out, Spaced("E1 09 C0 01 00 E1 04 C2 02 AA BB"));
  ASSERT_EQ(jwtEncodeEncryptedJWT(ClientHdr(3, 1, 0), Spaced("AA BB"), Spaced("01"), out).Major, 0u);
  // 0x22 is 34: a header of 20 bytes, the key exchange of 11 exactly as encoded above, and 3 for
  // the encrypted part.
  EXPECT_EQ(out, Spaced("E2 22 E0 12 C0 01 03 C1 01 01 C2 01 00 C3 01 01 C4 01 3C C5 01 00"
                        " E1 09 C0 01 00 E1 04 C2 02 AA BB C2 01 01"));

  // Empty contents are refused.
  const QmgssStatus refused[] = {
      jwtEncodeKeyExchange({}, out),
      jwtEncodeJWT("", out),
      jwtEncodeEncryptedJWT(ClientHdr(3, 1, 0), {}, Spaced("01"), out),
      jwtEncodeEncryptedJWT(ClientHdr(3, 1, 0), Spaced("01"), {}, out),
      jwtEncodeClientInfo(ClientHdr(1, 0x15, 0), {}, out),
      jwtEncodeClientInfoTls(ClientHdr(1, 0, 0x80000000u), "", out),
  };
  for (const QmgssStatus& st : refused) {
    EXPECT_EQ(st.Major, GSS_S_FAILURE);
    EXPECT_EQ(st.Minor, QMGSS_ERR_INVALID_ARGUMENT);
    EXPECT_NE(st.Err.Text().find("An argument was not valid."), std::string::npos);
  }
  // out still held the encrypted token from the last good call, so this shows that a refusal
  // clears it and leaves no stale token to send.
  EXPECT_TRUE(out.empty());
}

TEST(Gssp2JwtTokenTest, HeaderFieldsInEitherByteOrder) {
  struct Case {
    const char* name;
    Bytes element;
    std::uint32_t minor;  // 0: decodes
    std::uint32_t caps, newCaps;
  };
  // A field may have one byte or four, and four bytes are accepted in either order. The choice
  // differs by field: 00 00 00 11 as capabilities is 0x11, but 00 00 00 80 as new capabilities is
  // 0x80000000. At least five fields are needed; a missing sixth leaves the new capabilities at 0.
  const Case cases[] = {
      {"one-byte fields", ServerHdr({0x1D}, {0}), 0, 0x1D, 0},
      {"caps big-endian", ServerHdr(Spaced("00 00 00 11"), {0}), 0, 0x11, 0},
      {"caps little-endian", ServerHdr(Spaced("11 00 00 00"), {0}), 0, 0x11, 0},
      {"caps little-endian, top bit", ServerHdr(Spaced("11 00 00 80"), {0}), JWT_ERR_INVALID_INPUT, 0, 0},
      {"new caps big-endian", ServerHdr({0x15}, Spaced("80 00 00 00")), 0, 0x15, 0x80000000u},
      {"new caps little-endian", ServerHdr({0x15}, Spaced("00 00 00 80")), 0, 0x15, 0x80000000u},
      {"new caps one byte", ServerHdr({0x15}, {0x80}), 0, 0x15, 0x80},
      {"two-byte field", ServerHdr(Spaced("00 15"), {0}), JWT_ERR_INVALID_INPUT, 0, 0},
      {"five-byte field", ServerHdr(Spaced("00 80 00 00 00"), {0}), JWT_ERR_INVALID_INPUT, 0, 0},
      {"empty field", ServerHdr({}, {0}), QMGSS_ERR_ASN_TAG_INVALID, 0, 0},
      {"four fields", C(0xE0, {E(0xC0, {1}), E(0xC1, {2}), E(0xC2, {1}), E(0xC3, {5})}), JWT_ERR_INVALID_ARGUMENT, 0, 0},
      {"five fields, later ones absent", C(0xE0, {E(0xC0, {1}), E(0xC1, {2}), E(0xC2, {1}), E(0xC3, {5}), E(0xC4, {0})}),
       0, 5, 0},
      {"context class", C(0xE0, {E(0xC0, {1}), E(0xC1, {2}), E(0x82, {1}), E(0xC3, {5}), E(0xC4, {0})}),
       QMGSS_ERR_ASN_TAG_INVALID, 0, 0},
      {"higher tags ignored, repeated tags override",
       C(0xE0, {E(0xC0, {1}), E(0xC1, {2}), E(0xC2, {1}), E(0xC3, {5}), E(0xC4, {0}), E(0xC6, {9}), E(0xC3, {7}),
                E(0xC7, Spaced("01 02 03 04"))}),
       0, 7, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    jwtTokenHeader h;
    // The major is the same for every refusal, so only the minor tells a bad length, a bad tag and
    // too few fields apart.
    const QmgssStatus st = jwtDecodeHdr(Decoded(c.element), h);
    if (c.minor == 0) {
      ASSERT_EQ(st.Major, 0u) << st.Err.Text();
      EXPECT_EQ(h.version, 1);
      EXPECT_EQ(h.msgType, 2);
      EXPECT_EQ(h.clientOrServer, 1);
      EXPECT_EQ(h.capabilities, c.caps);
      EXPECT_EQ(h.newCapabilities, c.newCaps);
    } else {
      EXPECT_EQ(st.Major, GSS_S_FAILURE);
      EXPECT_EQ(st.Minor, c.minor);
    }
  }
  // A four-byte value of a one-byte field reads as 0.
  jwtTokenHeader h;
  const Bytes wide = C(0xE0, {E(0xC0, Spaced("00 00 00 03")), E(0xC1, {2}), E(0xC2, {1}), E(0xC3, {5}), E(0xC4, {0})});
  ASSERT_EQ(jwtDecodeHdr(Decoded(wide), h).Major, 0u);
  EXPECT_EQ(h.version, 0);
}

TEST(Gssp2JwtTokenTest, ServerInformationToken) {
  jwtTokenHeader h;
  Bytes p, g, y, q;
  ASSERT_EQ(jwtDecodeServerInfo(GoodServerInfo(), h, p, g, y, q).Major, 0u);
  EXPECT_EQ(h.capabilities, 0x15u);
  EXPECT_EQ(p, kP);
  EXPECT_EQ(g, kG);
  EXPECT_EQ(y, kY);
  EXPECT_EQ(q, kQops);
  // Any order; a missing G stays empty.
  const Bytes shuffled =
      ServerInfo({E(0xC2, kQops), KeyExchange({E(0xC2, kY), E(0xC0, kP)}), ServerHdr(Spaced("15 00 00 00"), {0})});
  ASSERT_EQ(jwtDecodeServerInfo(shuffled, h, p, g, y, q).Major, 0u);
  EXPECT_EQ(h.capabilities, 0x15u);
  EXPECT_EQ(p, kP);
  // g held kG from the call before, so an empty g proves that the decoder clears its outputs and
  // does not keep a value from an earlier token.
  EXPECT_TRUE(g.empty());
  EXPECT_EQ(y, kY);

  const Bytes hdr = ServerHdr({0x15}, {0});
  const Bytes kx = KeyExchange({E(0xC0, kP), E(0xC1, kG), E(0xC2, kY)});
  struct Case {
    const char* name;
    Bytes in;
    std::uint32_t minor;
  };
  // The token needs exactly three elements, so a repeated one is refused here, whereas the header
  // lets a repeated field override. The key exchange needs exactly two parts, and its algorithm
  // must be a primitive 00. A group may lack a value, as G above, but a value that is present must
  // not be empty.
  const Case cases[] = {
      {"empty", {}, JWT_ERR_INVALID_ARGUMENT},
      {"not DER", Spaced("E1 05 C0"), QMGSS_ERR_ASN_TAG_INVALID},
      {"wrong top tag", C(0xE0, {hdr, kx, E(0xC2, kQops)}), QMGSS_ERR_ASN_TAG_INVALID},
      {"primitive top", E(0xC1, {1}), QMGSS_ERR_ASN_TAG_INVALID},
      {"two elements", ServerInfo({hdr, kx}), JWT_ERR_EMPTY_SERVER_INFO},
      {"four elements", ServerInfo({hdr, kx, E(0xC2, kQops), E(0xC2, kQops)}), JWT_ERR_EMPTY_SERVER_INFO},
      {"unknown element", ServerInfo({hdr, kx, E(0xC3, kQops)}), QMGSS_ERR_ASN_TAG_INVALID},
      {"primitive header", ServerInfo({E(0xC0, {1}), kx, E(0xC2, kQops)}), QMGSS_ERR_ASN_TAG_INVALID},
      {"context-class element", ServerInfo({hdr, kx, E(0x82, kQops)}), QMGSS_ERR_ASN_TAG_INVALID},
      {"bad header", ServerInfo({ServerHdr(Spaced("00 15"), {0}), kx, E(0xC2, kQops)}), JWT_ERR_INVALID_INPUT},
      {"algorithm 01", ServerInfo({hdr, KeyExchange({E(0xC0, kP)}, {1}), E(0xC2, kQops)}), JWT_ERR_INVALID_KEY_EXCH_ALG},
      {"empty algorithm", ServerInfo({hdr, KeyExchange({E(0xC0, kP)}, {}), E(0xC2, kQops)}), JWT_ERR_INVALID_INPUT},
      {"constructed algorithm", ServerInfo({hdr, C(0xE1, {C(0xE0, {}), C(0xE1, {E(0xC0, kP)})}), E(0xC2, kQops)}),
       JWT_ERR_INVALID_INPUT},
      {"three key-exchange parts", ServerInfo({hdr, C(0xE1, {E(0xC0, {0}), C(0xE1, {E(0xC0, kP)}), E(0xC0, {0})}),
                                               E(0xC2, kQops)}),
       JWT_ERR_EMPTY_KEY_EXCHANGE},
      {"primitive group", ServerInfo({hdr, C(0xE1, {E(0xC0, {0}), E(0xC1, kP)}), E(0xC2, kQops)}),
       QMGSS_ERR_ASN_TAG_INVALID},
      {"empty group", ServerInfo({hdr, KeyExchange({}), E(0xC2, kQops)}), JWT_ERR_EMPTY_DHPARAMS},
      {"group value tag 3", ServerInfo({hdr, KeyExchange({E(0xC0, kP), E(0xC3, kY)}), E(0xC2, kQops)}),
       QMGSS_ERR_ASN_TAG_INVALID},
      {"empty group value", ServerInfo({hdr, KeyExchange({E(0xC0, {})}), E(0xC2, kQops)}), QMGSS_ERR_ASN_TAG_INVALID},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const QmgssStatus st = jwtDecodeServerInfo(c.in, h, p, g, y, q);
    EXPECT_EQ(st.Major, GSS_S_FAILURE);
    EXPECT_EQ(st.Minor, c.minor);
    // The status must carry an error text as well as the two codes.
    EXPECT_FALSE(st.Err.IsNil());
  }
}

TEST(Gssp2JwtTokenTest, TlsServerInformationToken) {
  jwtTokenHeader h;
  // In the TLS form the outer element holds the header alone, with no key exchange and no
  // protection list.
  ASSERT_EQ(jwtDecodeServerInfoTls(ServerInfo({ServerHdr({0x15}, Spaced("80 00 00 00"))}), h).Major, 0u);
  EXPECT_EQ(h.newCapabilities, 0x80000000u);
  // Bytes after the first element are not read.
  Bytes withTail = ServerInfo({ServerHdr({0x15}, {0})});
  withTail.insert(withTail.end(), {0xC0, 0x00});
  ASSERT_EQ(jwtDecodeServerInfoTls(withTail, h).Major, 0u);
  // The previous call left 0x80000000 in the same h, so 0 shows that the field was written again.
  EXPECT_EQ(h.newCapabilities, 0u);
  struct Case {
    const char* name;
    Bytes in;
    std::uint32_t minor;
  };
  // Exactly one element is allowed, so even two valid headers are refused. The truncated token
  // announces 16 bytes and carries one. A header with four fields gives the same minor as when
  // jwtDecodeHdr is called directly.
  const Case cases[] = {
      {"empty", {}, JWT_ERR_INVALID_ARGUMENT},
      {"truncated", Spaced("E1 10 E0"), QMGSS_ERR_ASN_TAG_INVALID},
      {"no element", ServerInfo({}), JWT_ERR_EMPTY_SERVER_INFO},
      {"two elements", ServerInfo({ServerHdr({0x15}, {0}), ServerHdr({0x15}, {0})}), JWT_ERR_EMPTY_SERVER_INFO},
      {"not a header", ServerInfo({C(0xE1, {})}), QMGSS_ERR_ASN_TAG_INVALID},
      {"header of four fields", ServerInfo({C(0xE0, {E(0xC0, {1}), E(0xC1, {2}), E(0xC2, {1}), E(0xC3, {5})})}),
       JWT_ERR_INVALID_ARGUMENT},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const QmgssStatus st = jwtDecodeServerInfoTls(c.in, h);
    EXPECT_EQ(st.Major, GSS_S_FAILURE);
    EXPECT_EQ(st.Minor, c.minor);
  }
}

}  // namespace
}  // namespace hwquelgss
