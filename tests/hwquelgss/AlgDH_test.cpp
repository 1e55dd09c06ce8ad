#include "hwquelgss/AlgDH.h"

#include <gtest/gtest.h>
#include <openssl/bn.h>

#include <cstdint>
#include <string>
#include <vector>

#include "hwquelgss/MinorStatusConst.h"
#include "hwquelgss/TestLogger.h"

namespace hwquelgss {
namespace {

using B = std::vector<std::uint8_t>;

// The 2048-bit MODP group's prime, as the server sends it (256 bytes).
B Modp2048() {
  BIGNUM* p = BN_get_rfc3526_prime_2048(nullptr);
  B out(static_cast<std::size_t>(BN_num_bytes(p)));
  BN_bn2bin(p, out.data());
  BN_free(p);
  return out;
}

TEST(DHContext, TwoPartiesAgreeOverTheStandardGroup) {
  const B p = Modp2048();
  ASSERT_EQ(p.size(), 256u);
  const B g{0x02};
  algDHCtx client;
  algDHCtx server;
  ASSERT_EQ(client.storeKeys(nullptr, p, g).Major, ALG_SUCCESS);
  ASSERT_EQ(server.storeKeys(nullptr, p, g).Major, ALG_SUCCESS);
  ASSERT_EQ(client.generateKeys(nullptr).Major, ALG_SUCCESS);
  ASSERT_EQ(server.generateKeys(nullptr).Major, ALG_SUCCESS);
  B cpub, spub;
  ASSERT_EQ(client.getPublicKey(nullptr, cpub).Major, ALG_SUCCESS);
  ASSERT_EQ(server.getPublicKey(nullptr, spub).Major, ALG_SUCCESS);
  EXPECT_EQ(cpub.size(), 256u);
  EXPECT_NE(cpub, spub);
  ASSERT_EQ(client.generateSecret(nullptr, spub).Major, ALG_SUCCESS);
  ASSERT_EQ(server.generateSecret(nullptr, cpub).Major, ALG_SUCCESS);
  B cs, ss;
  const QmgssStatus st = client.getSecretKey(nullptr, cs);
  ASSERT_EQ(st.Major, ALG_SUCCESS);
  EXPECT_EQ(st.Minor, ALG_S_SUCCESS);
  ASSERT_EQ(server.getSecretKey(nullptr, ss).Major, ALG_SUCCESS);
  EXPECT_EQ(cs, ss);
  EXPECT_EQ(cs.size(), 256u);

  // Calling generateKeys again keeps the private key.
  ASSERT_EQ(client.generateKeys(nullptr).Major, ALG_SUCCESS);
  B again;
  ASSERT_EQ(client.getPublicKey(nullptr, again).Major, ALG_SUCCESS);
  EXPECT_EQ(again, cpub);
}

TEST(DHContext, PublicValueIsLeftPaddedAndSecretRightPadded) {
  // P = 257 (two bytes), G = 3, private key 5: public 3^5 = 243, and with the
  // peer's 2 the secret is 2^5 = 32, one byte shorter than P.
  algDHCtx ctx;
  ASSERT_EQ(ctx.storeKeys(nullptr, B{0x01, 0x01}, B{0x03}).Major, ALG_SUCCESS);
  ctx.setPrivateKeyForTesting(B{0x05});
  ASSERT_EQ(ctx.generateKeys(nullptr).Major, ALG_SUCCESS);
  B pub, sec;
  ASSERT_EQ(ctx.getPublicKey(nullptr, pub).Major, ALG_SUCCESS);
  EXPECT_EQ(pub, (B{0x00, 0xF3}));
  ASSERT_EQ(ctx.generateSecret(nullptr, B{0x02}).Major, ALG_SUCCESS);
  ASSERT_EQ(ctx.getSecretKey(nullptr, sec).Major, ALG_SUCCESS);
  EXPECT_EQ(sec, (B{0x20, 0x00}));

  // Leading zero bytes of P count in both lengths: P = 23 sent in three bytes.
  algDHCtx small;
  ASSERT_EQ(small.storeKeys(nullptr, B{0x00, 0x00, 0x17}, B{0x05}).Major, ALG_SUCCESS);
  small.setPrivateKeyForTesting(B{0x06});
  ASSERT_EQ(small.generateKeys(nullptr).Major, ALG_SUCCESS);
  ASSERT_EQ(small.getPublicKey(nullptr, pub).Major, ALG_SUCCESS);
  EXPECT_EQ(pub, (B{0x00, 0x00, 0x08}));  // 5^6 mod 23
  ASSERT_EQ(small.generateSecret(nullptr, B{0x13}).Major, ALG_SUCCESS);
  ASSERT_EQ(small.getSecretKey(nullptr, sec).Major, ALG_SUCCESS);
  EXPECT_EQ(sec, (B{0x02, 0x00, 0x00}));  // 19^6 mod 23 = 2
  EXPECT_EQ(small.pubKeyLen, 3);
  EXPECT_EQ(small.secKeyLen, 3);

  // A 257-byte P whose first byte is zero: both exported values are 257 bytes.
  B p = Modp2048();
  p.insert(p.begin(), 0x00);
  algDHCtx wide;
  ASSERT_EQ(wide.storeKeys(nullptr, p, B{0x02}).Major, ALG_SUCCESS);
  ASSERT_EQ(wide.generateKeys(nullptr).Major, ALG_SUCCESS);
  ASSERT_EQ(wide.getPublicKey(nullptr, pub).Major, ALG_SUCCESS);
  EXPECT_EQ(pub.size(), 257u);
  EXPECT_EQ(pub[0], 0x00);
  ASSERT_EQ(wide.generateSecret(nullptr, B{0x05}).Major, ALG_SUCCESS);
  ASSERT_EQ(wide.getSecretKey(nullptr, sec).Major, ALG_SUCCESS);
  EXPECT_EQ(sec.size(), 257u);
}

TEST(DHContext, GroupAndPeerValuesAreChecked) {
  const B g{0x02};
  const struct {
    B p;
  } badGroups[] = {{B{0x00}}, {B{0x01}}, {B{0x03}}, {B{0x04}}, {B{0x00, 0x00}}, {B{0x01, 0x00}}, {B{}}};
  for (const auto& c : badGroups) {
    algDHCtx ctx;
    const QmgssStatus st = ctx.storeKeys(nullptr, c.p, g);
    EXPECT_EQ(st.Major, ALG_FAILURE);
    EXPECT_EQ(st.Minor, ALG_ERR_DH_ERROR_INVALID_PARAMETER);
    EXPECT_EQ(ctx.generateKeys(nullptr).Minor, ALG_ERR_DH_P_KEY_NOT_SET);  // nothing was stored
  }
  {
    // Values far longer than any real group are refused before any arithmetic.
    B huge(8193, 0xFF);
    algDHCtx ctx;
    EXPECT_EQ(ctx.storeKeys(nullptr, huge, g).Minor, ALG_ERR_DH_ERROR_INVALID_PARAMETER);
    ASSERT_EQ(ctx.storeKeys(nullptr, B{0x17}, B{0x05}).Major, ALG_SUCCESS);
    ASSERT_EQ(ctx.generateKeys(nullptr).Major, ALG_SUCCESS);
    EXPECT_EQ(ctx.generateSecret(nullptr, huge).Minor, ALG_ERR_DH_ERROR_INVALID_PARAMETER);
  }
  algDHCtx five;
  EXPECT_EQ(five.storeKeys(nullptr, B{0x05}, g).Major, ALG_SUCCESS);
  EXPECT_EQ(five.generateKeys(nullptr).Major, ALG_SUCCESS);

  // Peer values 0, 1, P-1, P and above are refused (P = 23).
  algDHCtx ctx;
  ASSERT_EQ(ctx.storeKeys(nullptr, B{0x17}, B{0x05}).Major, ALG_SUCCESS);
  ASSERT_EQ(ctx.generateKeys(nullptr).Major, ALG_SUCCESS);
  for (const B& y : {B{0x00}, B{0x01}, B{0x16}, B{0x17}, B{0x18}, B{0x01, 0x00}, B{}}) {
    const QmgssStatus st = ctx.generateSecret(nullptr, y);
    EXPECT_EQ(st.Major, ALG_FAILURE);
    EXPECT_EQ(st.Minor, ALG_ERR_DH_ERROR_INVALID_PARAMETER);
  }
  B sec;
  EXPECT_EQ(ctx.getSecretKey(nullptr, sec).Minor, ALG_ERR_DH_CANNOT_GET_MP_SEC);
  EXPECT_EQ(ctx.generateSecret(nullptr, B{0x02}).Major, ALG_SUCCESS);
  EXPECT_EQ(ctx.generateSecret(nullptr, B{0x15}).Major, ALG_SUCCESS);
}

// G must lie within 2 and P-2: 0, 1 and P-1 (and values not reduced
// modulo P) would put the public values in a subgroup of one or two
// elements. Nothing is stored on a refusal.
TEST(DHContext, GeneratorOutsideTwoToPMinusTwoIsRefused) {
  const B p = Modp2048();
  B pm1 = p;
  pm1.back() -= 1;  // P ends in 0xFF
  B pm2 = p;
  pm2.back() -= 2;
  B above = p;  // P + 2^2048
  above.insert(above.begin(), 0x01);
  for (const B& g : {B{0x00}, B{0x01}, B{0x00, 0x01}, pm1, p, above}) {
    algDHCtx ctx;
    const QmgssStatus st = ctx.storeKeys(nullptr, p, g);
    EXPECT_EQ(st.Major, ALG_FAILURE) << g.size();
    EXPECT_EQ(st.Minor, ALG_ERR_DH_ERROR_INVALID_PARAMETER);
    EXPECT_EQ(ctx.generateKeys(nullptr).Minor, ALG_ERR_DH_P_KEY_NOT_SET);
  }
  for (const B& g : {B{0x02}, B{0x00, 0x05}, pm2}) {
    algDHCtx ctx;
    EXPECT_EQ(ctx.storeKeys(nullptr, p, g).Major, ALG_SUCCESS) << g.size();
  }
  // A least size of P counts its significant bits, not its bytes.
  B padded = p;
  padded.insert(padded.begin(), 0x00);
  B halfP(p.begin(), p.begin() + 128);
  halfP.back() |= 1;
  {
    algDHCtx ctx;
    EXPECT_EQ(ctx.storeKeys(nullptr, padded, B{0x02}, ALG_DH_OFFERED_P_BITS).Major, ALG_SUCCESS);
    EXPECT_EQ(ctx.pubKeyLen, 257);
    algDHCtx small;
    const QmgssStatus st = small.storeKeys(nullptr, halfP, B{0x02}, ALG_DH_OFFERED_P_BITS);
    EXPECT_EQ(st.Minor, ALG_ERR_DH_ERROR_INVALID_PARAMETER);
    EXPECT_NE(st.Err.Text().find("prime of 1024 bits; at least 2048 bits are required"), std::string::npos)
        << st.Err.Text();
    EXPECT_EQ(small.generateKeys(nullptr).Minor, ALG_ERR_DH_P_KEY_NOT_SET);
    EXPECT_EQ(small.storeKeys(nullptr, halfP, B{0x02}).Major, ALG_SUCCESS);  // no least size asked
  }
  // The smallest group: P = 5 takes G = 2 and 3 only.
  algDHCtx five;
  EXPECT_EQ(five.storeKeys(nullptr, B{0x05}, B{0x04}).Minor, ALG_ERR_DH_ERROR_INVALID_PARAMETER);
  EXPECT_EQ(five.storeKeys(nullptr, B{0x05}, B{0x03}).Major, ALG_SUCCESS);
}

TEST(DHContext, PrivateKeysStayWithinTwoToPMinusTwo) {
  // With P = 5 the only private keys are 2 and 3: public 4 or 3 for G = 2
  // (a key of 0 or 1 would give 1 or 2).
  for (int i = 0; i < 64; ++i) {
    algDHCtx ctx;
    ASSERT_EQ(ctx.storeKeys(nullptr, B{0x05}, B{0x02}).Major, ALG_SUCCESS);
    ASSERT_EQ(ctx.generateKeys(nullptr).Major, ALG_SUCCESS);
    B pub;
    ASSERT_EQ(ctx.getPublicKey(nullptr, pub).Major, ALG_SUCCESS);
    ASSERT_EQ(pub.size(), 1u);
    EXPECT_TRUE(pub[0] == 4 || pub[0] == 3) << int(pub[0]);
  }
  // A private key that does not fit a later, smaller group is drawn anew.
  algDHCtx ctx;
  ASSERT_EQ(ctx.storeKeys(nullptr, B{0x17}, B{0x05}).Major, ALG_SUCCESS);
  ctx.setPrivateKeyForTesting(B{0x14});
  ASSERT_EQ(ctx.storeKeys(nullptr, B{0x05}, B{0x02}).Major, ALG_SUCCESS);
  ASSERT_EQ(ctx.generateKeys(nullptr).Major, ALG_SUCCESS);
  B pub;
  ASSERT_EQ(ctx.getPublicKey(nullptr, pub).Major, ALG_SUCCESS);
  EXPECT_TRUE(pub[0] == 4 || pub[0] == 3);
}

TEST(DHContext, OrderOfStepsIsEnforced) {
  testing::RecordingLogger log;
  algDHCtx ctx;
  EXPECT_EQ(ctx.generateKeys(&log).Minor, ALG_ERR_DH_P_KEY_NOT_SET);
  EXPECT_EQ(log.debug.back(), "generateKeys: P value is missing from DH context.");
  EXPECT_EQ(log.trace, (std::vector<std::string>{"> enter algDHGenerateKey", "< leave algDHGenerateKey"}));
  EXPECT_EQ(ctx.generateSecret(&log, B{0x02}).Minor, ALG_ERR_DH_P_KEY_NOT_SET);
  B out;
  EXPECT_EQ(ctx.getPublicKey(&log, out).Minor, ALG_ERR_DH_PUB_KEY_NOT_GEN);
  EXPECT_EQ(log.debug.back(), "getPublicKey: publicKey is missing from DH context");
  EXPECT_EQ(ctx.getSecretKey(&log, out).Minor, ALG_ERR_DH_CANNOT_GET_MP_SEC);
  EXPECT_EQ(log.debug.back(), "getSecretKey: secretKey is missing from DH context");

  // An empty G fails and leaves the context as it was.
  ASSERT_EQ(ctx.storeKeys(&log, B{0x17}, B{0x05}).Major, ALG_SUCCESS);
  const QmgssStatus st = ctx.storeKeys(&log, B{0x01, 0x01}, B{});
  EXPECT_EQ(st.Minor, ALG_ERR_DH_ERROR_INVALID_PARAMETER);
  EXPECT_EQ(log.debug.back(), "storeKeys: P or G value is missing");
  EXPECT_EQ(ctx.pubKeyLen, 1);
  // No private key yet: the secret cannot be computed.
  EXPECT_EQ(ctx.generateSecret(&log, B{0x02}).Major, ALG_FAILURE);
}

TEST(DHContext, DebugLinesNeverCarryTheSecret) {
  testing::RecordingLogger log;
  algDHCtx ctx;
  ASSERT_EQ(ctx.storeKeys(&log, B{0x01, 0x01}, B{0x03}).Major, ALG_SUCCESS);
  ctx.setPrivateKeyForTesting(B{0x05});
  ASSERT_EQ(ctx.generateKeys(&log).Major, ALG_SUCCESS);
  ASSERT_EQ(ctx.generateSecret(&log, B{0x02}).Major, ALG_SUCCESS);
  log.debug.clear();
  B pub, sec;
  ASSERT_EQ(ctx.getPublicKey(&log, pub).Major, ALG_SUCCESS);
  ASSERT_EQ(ctx.getSecretKey(&log, sec).Major, ALG_SUCCESS);
  ASSERT_EQ(log.debug.size(), 4u);
  EXPECT_EQ(log.debug[0],
            "getPublicKey before len=1\n00000000  f3                                                |.|\n");
  EXPECT_EQ(log.debug[1],
            "getPublicKey len=2\n00000000  00 f3                                             |..|\n");
  EXPECT_EQ(log.debug[2], "getSecretKey before len=1");
  EXPECT_EQ(log.debug[3], "getSecretKey len=2");
}

TEST(DHContext, CopiesAreIndependent) {
  algDHCtx a;
  ASSERT_EQ(a.storeKeys(nullptr, B{0x01, 0x01}, B{0x03}).Major, ALG_SUCCESS);
  a.setPrivateKeyForTesting(B{0x05});
  ASSERT_EQ(a.generateKeys(nullptr).Major, ALG_SUCCESS);
  algDHCtx b = a;
  ASSERT_EQ(b.generateSecret(nullptr, B{0x02}).Major, ALG_SUCCESS);
  B sec;
  EXPECT_EQ(a.getSecretKey(nullptr, sec).Minor, ALG_ERR_DH_CANNOT_GET_MP_SEC);
  ASSERT_EQ(b.getSecretKey(nullptr, sec).Major, ALG_SUCCESS);
  EXPECT_EQ(sec, (B{0x20, 0x00}));
}

// The private exponent is short: twice the group's strength or more, every
// draw of the same length (its top bit set, so the constant-time
// exponentiation runs the same steps), different from draw to draw, below
// P, and the two sides still agree.
TEST(DHContext, PrivateExponentIsShortFixedLengthAndAgrees) {
  struct Case {
    std::size_t nPBits;
    std::size_t nExpBits;
  };
  const Case table[] = {{2048, 225}, {1536, 225}, {3072, 275}, {4096, 325}, {6144, 375},
                        {8192, 400}, {8200, 512}, {228, 225}, {227, 0},   {16, 0}};
  for (const Case& c : table) EXPECT_EQ(algDHPrivateExponentBits(c.nPBits), c.nExpBits) << c.nPBits;

  using PrimeFn = BIGNUM* (*)(BIGNUM*);
  for (PrimeFn fn : {PrimeFn(BN_get_rfc3526_prime_2048), PrimeFn(BN_get_rfc3526_prime_4096)}) {
    BIGNUM* bp = fn(nullptr);
    B p(static_cast<std::size_t>(BN_num_bytes(bp)));
    BN_bn2bin(bp, p.data());
    const std::size_t nPBits = static_cast<std::size_t>(BN_num_bits(bp));
    BN_free(bp);
    const std::size_t nWant = algDHPrivateExponentBits(nPBits) + 1;
    ASSERT_GT(nWant, 2 * 112u);
    const B g{0x02};
    std::vector<B> pubs;
    for (int i = 0; i < 3; ++i) {
      algDHCtx a, b;
      ASSERT_EQ(a.storeKeys(nullptr, p, g).Major, ALG_SUCCESS);
      ASSERT_EQ(b.storeKeys(nullptr, p, g).Major, ALG_SUCCESS);
      ASSERT_EQ(a.generateKeys(nullptr).Major, ALG_SUCCESS);
      ASSERT_EQ(b.generateKeys(nullptr).Major, ALG_SUCCESS);
      EXPECT_EQ(a.privateKeyBitsForTesting(), nWant) << nPBits;
      EXPECT_EQ(b.privateKeyBitsForTesting(), nWant) << nPBits;
      B apub, bpub, as, bs;
      ASSERT_EQ(a.getPublicKey(nullptr, apub).Major, ALG_SUCCESS);
      ASSERT_EQ(b.getPublicKey(nullptr, bpub).Major, ALG_SUCCESS);
      EXPECT_EQ(apub.size(), p.size());
      ASSERT_EQ(a.generateSecret(nullptr, bpub).Major, ALG_SUCCESS);
      ASSERT_EQ(b.generateSecret(nullptr, apub).Major, ALG_SUCCESS);
      ASSERT_EQ(a.getSecretKey(nullptr, as).Major, ALG_SUCCESS);
      ASSERT_EQ(b.getSecretKey(nullptr, bs).Major, ALG_SUCCESS);
      EXPECT_EQ(as, bs);
      for (const B& seen : pubs) EXPECT_NE(seen, apub);
      pubs.push_back(apub);
    }
  }
}

}  // namespace
}  // namespace hwquelgss
