/*
 * Checks the SHA contexts that newDigest puts into a QOP, comparing plain digests and HMACs with
 * fixed reference values. Qop fills in the request, Ctx runs newDigest on it and hands back the
 * context the QOP holds, and the tests then call that context directly. Plain digests work
 * straight away, but an HMAC needs a successful setKeyInDigestCtx first, which takes the key
 * length from the QOP's AES key size and not from the hash. The remaining tests pin down which
 * status code comes back when a parameter, the key, the version stamp or the digest id is wrong.
 */
#include "hwquelgss/AlgSHA.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "hwquelgss/MinorStatusConst.h"
#include "hwquelgss/TestLogger.h"

namespace hwquelgss {
namespace {

using B = std::vector<std::uint8_t>;

// Reads two digits at a time, so "a999" gives A9 99. The bound i + 1 < size drops an odd last
// digit without an error, while a pair with no hex digit in it makes std::stoul throw.
B Hex(const std::string& s) {
  B out;
  for (std::size_t i = 0; i + 1 < s.size(); i += 2) {
    out.push_back(static_cast<std::uint8_t>(std::stoul(s.substr(i, 2), nullptr, 16)));
  }
  return out;
}
B Text(const std::string& s) { return B(s.begin(), s.end()); }

// Only the digest and the key size, in bits, vary. digestCtx is not filled in here, so newDigest
// has to run on the result before anything can be hashed.
algQOP Qop(std::uint64_t digest, std::uint64_t keySize) {
  algQOP q;
  q.version = 1;
  q.cipher = QMGSS_ALG_NAME_AES;
  q.digest = digest;
  q.keySize = keySize;
  q.mode = QMGSS_MODE_GCM;
  return q;
}

// The pointer is borrowed from q.digestCtx and is valid only while q lives and still holds this
// context. The cast is unchecked, so pass only a QOP with one of the three SHA ids.
algSHACtx* Ctx(algQOP& q) {
  EXPECT_EQ(newDigest(&q).Major, ALG_SUCCESS);
  return static_cast<algSHACtx*>(q.digestCtx.get());
}

TEST(DigestContext, PlainDigestsOfTheStandardMessage) {
  const struct {
    std::uint64_t id;
    std::uint64_t stamp;
    std::uint32_t length;
    const char* abc;
  } cases[] = {
      {QMGSS_ALG_NAME_SHA1, SHA1_VERSION, 20, "a9993e364706816aba3e25717850c26c9cd0d89d"},
      {QMGSS_ALG_NAME_SHA256, SHA256_VERSION, 32, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {QMGSS_ALG_NAME_SHA512, SHA512_VERSION, 64,
       "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a2192992a274fc1a836ba3c23a3feebbd454d4423643c"
       "e80e2a9ac94fa54ca49f"},
  };
  for (const auto& c : cases) {
    algQOP q = Qop(c.id, 128);
    algSHACtx* ctx = Ctx(q);
    EXPECT_EQ(ctx->version, c.stamp);
    std::uint32_t length = 0;
    ASSERT_EQ(ctx->getDigestLength(nullptr, length).Major, ALG_SUCCESS);
    EXPECT_EQ(length, c.length);
    B digest;
    const QmgssStatus st = ctx->generateDigest(nullptr, Text("abc"), digest);  // no key needed
    ASSERT_EQ(st.Major, ALG_SUCCESS);
    EXPECT_EQ(st.Minor, ALG_S_SUCCESS);
    EXPECT_EQ(digest, Hex(c.abc));
    // The context keeps the last digest in md as well as returning it.
    EXPECT_EQ(ctx->md, digest);
    EXPECT_EQ(ctx->verifyDigest(nullptr, Text("abc"), digest).Major, ALG_SUCCESS);
    // One flipped bit is enough for a refusal.
    B wrong = digest;
    wrong[0] ^= 1;
    EXPECT_EQ(ctx->verifyDigest(nullptr, Text("abc"), wrong).Minor, ALG_ERR_SHA_INVALID_DIGEST);
    algHashFactory factory;
    ASSERT_EQ(ctx->getHashType(nullptr, factory).Major, ALG_SUCCESS);
    // A hash from the factory is fed "a" and then "bc"; it must give the same digest as the single
    // call on "abc", so the split between writes has no effect.
    auto h = factory();
    h->Write(Text("a"));
    h->Write(Text("bc"));
    EXPECT_EQ(h->Sum(), digest);
    EXPECT_EQ(h->Size(), c.length);
  }
}

// Reference HMACs of the FIPS 198 sample message under keys 00 01 02 ...,
// as long as the QOP's AES key (16, 24 or 32 bytes).
TEST(DigestContext, HMACKnownAnswersFollowTheQopKeySize) {
  const B message = Text("Sample message for keylen<=blocklen");
  const struct {
    std::uint64_t id;
    std::uint64_t keySize;
    const char* mac;
  } cases[] = {
      {QMGSS_ALG_NAME_SHA1, 128, "b3306b29c8a155d20651b8df186ab16ed2ad65ef"},
      {QMGSS_ALG_NAME_SHA1, 192, "23fe145052fd5efaac0b9387618c14177bdaf0e2"},
      {QMGSS_ALG_NAME_SHA1, 256, "0b98c01e835cfeedbefae4d294ec3e22f9bf15e6"},
      {QMGSS_ALG_NAME_SHA256, 128, "674527051345abb143f55d373db994a3af4269b96f529bf5b4f3b5d9f73c727b"},
      {QMGSS_ALG_NAME_SHA256, 192, "94674ec08bfffd863b92f03f75f9b5049af66011ddfe6982176de599a742349e"},
      {QMGSS_ALG_NAME_SHA256, 256, "4dd70520902ba25837a020f4f751fd717c18f20b877853cfd6a54dbf16e17c7c"},
      {QMGSS_ALG_NAME_SHA512, 128,
       "dbf199f0ccf72a2fe7b7d944f92c3905a2757f306d9b3a6c10b4bf10cb3e6831f050ae7d8e13bc41cec7a826af284fc1742770c853f5"
       "9b5b6ef3199c16e25656"},
      {QMGSS_ALG_NAME_SHA512, 256,
       "e2886dbf4d6c62076070542266bbd74bebd0178c80316a08c2722113c2a9055b88558ab37d46f525070f0007f9efc6ff072a91eaab27"
       "b1eb10f8c0407c46d3ed"},
  };
  // 40 bytes exceed the longest AES key of 32, so each case has to cut the key: a 192-bit QOP uses
  // bytes 00 to 17 hex, which is 24 of them.
  B key(40, 0);
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(i);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mac);
    algQOP q = Qop(c.id, c.keySize);
    algSHACtx* ctx = Ctx(q);
    std::uint32_t keyLen = 0;
    ASSERT_EQ(ctx->setKeyInDigestCtx(nullptr, q, key, keyLen).Major, ALG_SUCCESS);  // longer key: cut
    EXPECT_EQ(keyLen, c.keySize / 8);
    EXPECT_EQ(ctx->key, B(key.begin(), key.begin() + static_cast<std::ptrdiff_t>(keyLen)));
    B mac;
    ASSERT_EQ(ctx->generateHMAC(nullptr, message, mac).Major, ALG_SUCCESS);
    EXPECT_EQ(mac, Hex(c.mac));
    EXPECT_EQ(ctx->verifyHMAC(nullptr, message, mac).Major, ALG_SUCCESS);

    // Three ways to be wrong: one bit changed in the middle, the last byte missing, and an extra
    // byte at the end. The last two agree with the real MAC as far as they overlap, so a
    // comparison that ignored length would accept them.
    B changed = mac;
    changed[mac.size() / 2] ^= 0x20;
    B shorter(mac.begin(), mac.end() - 1);
    B longer = mac;
    longer.push_back(0);
    for (const B& bad : {changed, shorter, longer}) {
      const QmgssStatus st = ctx->verifyHMAC(nullptr, message, bad);
      EXPECT_EQ(st.Major, ALG_FAILURE);
      EXPECT_EQ(st.Minor, ALG_ERR_SHA_INVALID_DIGEST);
    }
  }
}

TEST(DigestContext, KeyRule) {
  algQOP q = Qop(QMGSS_ALG_NAME_SHA1, 256);
  algSHACtx* ctx = Ctx(q);
  std::uint32_t keyLen = 99;
  // The checks run in a fixed order. 15 bytes fall below the general minimum, which is reported
  // even when the QOP's key size (100) is itself invalid. With 32 bytes that minimum is met and
  // the bad size shows. 16 bytes also meet it, but a 256-bit QOP needs 256 / 8 = 32.
  EXPECT_EQ(ctx->setKeyInDigestCtx(nullptr, q, B(15, 1), keyLen).Minor, ALG_ERR_DIGEST_INSUFFCIENT_MIN_KEY);
  EXPECT_EQ(ctx->setKeyInDigestCtx(nullptr, Qop(QMGSS_ALG_NAME_SHA1, 100), B(15, 1), keyLen).Minor,
            ALG_ERR_DIGEST_INSUFFCIENT_MIN_KEY);
  EXPECT_EQ(ctx->setKeyInDigestCtx(nullptr, Qop(QMGSS_ALG_NAME_SHA1, 100), B(32, 1), keyLen).Minor,
            ALG_ERR_DIGEST_INVALID_KEY_LENGTH);
  EXPECT_EQ(ctx->setKeyInDigestCtx(nullptr, q, B(16, 1), keyLen).Minor, ALG_ERR_DIGEST_INSUFFCIENT_KEY);
  // A failed call leaves no key behind: HMACs stay refused.
  EXPECT_EQ(ctx->keyLen, 0u);
  B mac;
  EXPECT_EQ(ctx->generateHMAC(nullptr, B(3, 1), mac).Minor, ALG_ERR_DIGEST_KEY_NOT_INTIALIZED);
  // A SHA-1 context in a 256-bit QOP keys its HMAC with 32 bytes.
  ASSERT_EQ(ctx->setKeyInDigestCtx(nullptr, q, B(32, 7), keyLen).Major, ALG_SUCCESS);
  EXPECT_EQ(keyLen, 32u);
  ASSERT_EQ(ctx->generateHMAC(nullptr, B(3, 1), mac).Major, ALG_SUCCESS);
  // The MAC length comes from SHA-1 (20 bytes), not from the 32-byte key.
  EXPECT_EQ(mac.size(), 20u);
}

TEST(DigestContext, ParameterAndKeyChecksInOrder) {
  algQOP q = Qop(QMGSS_ALG_NAME_SHA256, 128);
  algSHACtx* ctx = Ctx(q);
  B out;
  // No key is set yet, so the code returned shows which check comes first: generateHMAC looks at
  // the message before the key, verifyHMAC at the key before its arguments. The empty arguments of
  // verifyHMAC are reported only once a key is in place, as the last two expectations show.
  EXPECT_EQ(ctx->generateHMAC(nullptr, B{}, out).Minor, ALG_ERR_SHA_INVALID_PARAMETER);
  EXPECT_EQ(ctx->generateHMAC(nullptr, B(1, 1), out).Minor, ALG_ERR_DIGEST_KEY_NOT_INTIALIZED);
  EXPECT_EQ(ctx->verifyHMAC(nullptr, B{}, B{}).Minor, ALG_ERR_DIGEST_KEY_NOT_INTIALIZED);
  EXPECT_EQ(ctx->generateDigest(nullptr, B{}, out).Minor, ALG_ERR_SHA_INVALID_PARAMETER);
  EXPECT_EQ(ctx->verifyDigest(nullptr, B(1, 1), B{}).Minor, ALG_ERR_SHA_INVALID_PARAMETER);
  std::uint32_t keyLen = 0;
  ASSERT_EQ(ctx->setKeyInDigestCtx(nullptr, q, B(16, 1), keyLen).Major, ALG_SUCCESS);
  EXPECT_EQ(ctx->verifyHMAC(nullptr, B(1, 1), B{}).Minor, ALG_ERR_SHA_INVALID_PARAMETER);
  EXPECT_EQ(ctx->verifyHMAC(nullptr, B{}, B(1, 1)).Minor, ALG_ERR_SHA_INVALID_PARAMETER);
}

TEST(DigestContext, InvalidContextsPassTheStepStatusOn) {
  testing::RecordingLogger log;
  algQOP q = Qop(QMGSS_ALG_NAME_SHA256, 128);
  algSHACtx* ctx = Ctx(q);
  // Overwriting the stamp makes validation fail before any hashing. The failed step's own status
  // has Major 0, yet generateHMAC must return ALG_FAILURE and keep that status as the cause in its
  // error text.
  ctx->version = 1;
  B out;
  QmgssStatus st = ctx->generateHMAC(&log, B(1, 1), out);
  EXPECT_EQ(st.Major, ALG_FAILURE);
  EXPECT_EQ(st.Minor, ALG_ERR_SHA_CTX_NOT_VALID);
  ASSERT_FALSE(log.debug.empty());
  EXPECT_EQ(log.debug.back().rfind("generateHMAC: validateAlgSHACtx failed: {0 3825205540 majorStatus=0", 0), 0u);
  EXPECT_NE(st.Err.Text().find("\nCaused by majorStatus=0 (0x0)"), std::string::npos);

  // The right stamp is put back so that validation gets past it and the unsupported digest id is
  // what fails.
  ctx->version = SHA256_VERSION;
  ctx->digest = QMGSS_ALG_NAME_MD5;
  EXPECT_EQ(ctx->generateDigest(&log, B(1, 1), out).Minor, ALG_ERR_SHA_INVALID_DIGEST);
  std::uint32_t len = 1;
  EXPECT_EQ(ctx->getDigestLength(&log, len).Minor, ALG_ERR_SHA_INVALID_DIGEST);
  algHashFactory factory;
  EXPECT_EQ(ctx->getHashType(&log, factory).Minor, ALG_ERR_SHA_INVALID_DIGEST);
  EXPECT_FALSE(factory);
}

TEST(DigestContext, NewDigestAcceptsOnlyTheThreeHashes) {
  EXPECT_EQ(newDigest(nullptr).Minor, ALG_ERR_AES_INVALID_PARAMETER);
  for (std::uint64_t id : {QMGSS_ALG_NAME_MD5, QMGSS_ALG_NAME_DH, QMGSS_ALG_NAME_NONE}) {
    algQOP q = Qop(QMGSS_ALG_NAME_SHA1, 128);
    // A good context is created first, so that the failing call has something to clear. Otherwise
    // the QOP would name one digest and still hold a SHA-1 context.
    ASSERT_EQ(newDigest(&q).Major, ALG_SUCCESS);
    q.digest = id;
    const QmgssStatus st = newDigest(&q);
    EXPECT_EQ(st.Major, ALG_FAILURE);
    EXPECT_EQ(st.Minor, ALG_ERR_AES_INVALID_QOP);
    EXPECT_FALSE(q.digestCtx);
  }
  algQOP a = Qop(QMGSS_ALG_NAME_SHA256, 128);
  algQOP b = Qop(QMGSS_ALG_NAME_SHA512, 128);
  // SHA-256 and SHA-512 contexts carry the same stamp, so version cannot tell them apart; the
  // digest id has to.
  EXPECT_EQ(Ctx(a)->version, Ctx(b)->version);
}

}  // namespace
}  // namespace hwquelgss
