/*
 * Checks the AES context against known answers, round trips and its exact error codes. newCipher
 * places a context in the QOP's cipherCtx, aesInitializeCipher gives it a key and mode, and after
 * that aesEncrypt, aesDecrypt and aesReturnLength can be used in any order. Results are judged by
 * Major for success or failure and Minor for the reason, and the optional logger, null in most
 * tests, receives debug and trace lines. GCM modes return the tag apart from the ciphertext, but
 * decryption expects it appended to the input.
 */
#include "hwquelgss/AlgAES.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "hwquelgss/MinorStatusConst.h"
#include "hwquelgss/TestLogger.h"

namespace hwquelgss {
namespace {

using B = std::vector<std::uint8_t>;

// Reads two digits at a time; a single digit left at the end is dropped, so "abc" gives the one
// byte 0xAB.
B Hex(const std::string& s) {
  B out;
  for (std::size_t i = 0; i + 1 < s.size(); i += 2) {
    out.push_back(static_cast<std::uint8_t>(std::stoul(s.substr(i, 2), nullptr, 16)));
  }
  return out;
}

// PKCS5 padding is named for every mode, but the context applies it by mode: the tests expect it
// for CBC, ECB and OFB and not for CTR or GCM.
algQOP Qop(std::uint64_t keySize, std::uint64_t mode) {
  algQOP q;
  q.version = 1;
  q.cipher = QMGSS_ALG_NAME_AES;
  q.digest = QMGSS_ALG_NAME_SHA256;
  q.keySize = keySize;
  q.mode = mode;
  q.padding = QMGSS_PADDING_PKCS5Padding;
  return q;
}

// Runs the two setup steps in their required order. The returned shared pointer keeps the context
// alive after the local QOP is gone. EXPECT is used because ASSERT cannot return from a function
// that has a result.
std::shared_ptr<algCipherFn> Keyed(std::uint64_t keySize, std::uint64_t mode, const B& key) {
  algQOP q = Qop(keySize, mode);
  EXPECT_EQ(newCipher(&q).Major, ALG_SUCCESS);
  const QmgssStatus st = q.cipherCtx->aesInitializeCipher(nullptr, q, key);
  EXPECT_EQ(st.Major, ALG_SUCCESS) << st.Err.Text();
  EXPECT_EQ(st.Minor, 0u);
  return q.cipherCtx;
}

const B kKey128 = Hex("2b7e151628aed2a6abf7158809cf4f3c");
const B kIv = Hex("000102030405060708090a0b0c0d0e0f");
const B kPlain = Hex(
    "6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e5130c81c46a35ce411e5fbc1191a0a52eff69f2445df4f9b"
    "17ad2b417be66c3710");

// Block-cipher modes against the published AES vectors: the padded modes add
// one block of sixteen 0x10 bytes after the vector's four blocks.
TEST(AESContext, KnownAnswersOfTheBlockModes) {
  const struct {
    const char* name;
    std::uint64_t keySize;
    B key;
    std::uint64_t mode;
    B iv;
    const char* cipherHex;
  } cases[] = {
      {"ECB-128", 128, kKey128, QMGSS_MODE_ECB, B{},
       "3ad77bb40d7a3660a89ecaf32466ef97f5d3d58503b9699de785895a96fdbaaf43b1cd7f598ece23881b00e3ed0306887b0c785e27e8"
       "ad3f8223207104725dd4"},
      {"ECB-192", 192, Hex("8e73b0f7da0e6452c810f32b809079e562f8ead2522c6b7b"), QMGSS_MODE_ECB, B{},
       "bd334f1d6e45f25ff712a214571fa5cc974104846d0ad3ad7734ecb3ecee4eefef7afd2270e2e60adce0ba2face6444e9a4b41ba738d"
       "6c72fb16691603c18e0e"},
      {"CBC-128", 128, kKey128, QMGSS_MODE_CBC, kIv,
       "7649abac8119b246cee98e9b12e9197d5086cb9b507219ee95db113a917678b273bed6b8e3c1743b7116e69e222295163ff1caa1681f"
       "ac09120eca307586e1a7"},
      {"CBC-256", 256, Hex("603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4"), QMGSS_MODE_CBC, kIv,
       "f58c4c04d6e5f1ba779eabfb5f7bfbd69cfc4e967edb808d679f777bc6702c7d39f23369a9d9bacfa530e26304231461b2eb05e2c39b"
       "e9fcda6c19078c6a9d1b"},
      {"OFB-128", 128, kKey128, QMGSS_MODE_OFB, kIv,
       "3b3fd92eb72dad20333449f8e83cfb4a7789508d16918f03f53c52dac54ed8259740051e9c5fecf64344f7a82260edcc304c6528f659"
       "c77866a510d9c1d6ae5e"},
      {"CTR-128", 128, kKey128, QMGSS_MODE_CTR, Hex("f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff"),
       "874d6191b620e3261bef6864990db6ce9806f66b7970fdff8617187bb9fffdff5ae4df3edbd5d35e5b4f09020db03eab1e031dda2fbe"
       "03d1792170a0f3009cee"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto ctx = Keyed(c.keySize, c.mode, c.key);
    B encrypted;
    B tag;
    const QmgssStatus st = ctx->aesEncrypt(nullptr, kPlain, c.iv, encrypted, tag);
    ASSERT_EQ(st.Major, ALG_SUCCESS) << st.Err.Text();
    EXPECT_EQ(st.Minor, 0u);
    // Modes without authentication leave the tag empty.
    EXPECT_TRUE(tag.empty());
    const B vector = Hex(c.cipherHex);
    // OFB counts as padded here although it works like a stream cipher. The plaintext is 64 bytes,
    // so padded modes give 80 bytes and CTR gives 64.
    const bool padded = c.mode != QMGSS_MODE_CTR;
    ASSERT_EQ(encrypted.size(), vector.size() + (padded ? 16 : 0));
    // Only the part covered by the published vector is compared; the padding block after it is
    // checked by the decryption below.
    EXPECT_EQ(B(encrypted.begin(), encrypted.begin() + static_cast<std::ptrdiff_t>(vector.size())), vector);
    std::uint64_t predicted = 0;
    ASSERT_EQ(ctx->aesReturnLength(nullptr, kPlain.size(), predicted).Major, ALG_SUCCESS);
    // The predicted length must match the real output, padding included, since a caller may size a
    // buffer by it.
    EXPECT_EQ(predicted, encrypted.size());
    B decrypted;
    ASSERT_EQ(ctx->aesDecrypt(nullptr, encrypted, c.iv, decrypted).Major, ALG_SUCCESS);
    EXPECT_EQ(decrypted, kPlain);
  }
}

TEST(AESContext, KnownAnswersOfGCM) {
  const B pt = Hex(
      "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a721c3c0c95956809532fcf0e2449a6b525b16aedf5aa0de6"
      "57ba637b391aafd255");
  const B key = Hex("feffe9928665731c6d6a8f9467308308");
  // The first two rows differ only in mode and must give the same bytes: GCM96 adds a rule that
  // the IV has 12 bytes, but for such an IV it computes what GCM does.
  const struct {
    std::uint64_t mode;
    B iv;
    const char* ctHex;
    const char* tagHex;
  } cases[] = {
      {QMGSS_MODE_GCM96, Hex("cafebabefacedbaddecaf888"),
       "42831ec2217774244b7221b784d0d49ce3aa212f2c02a4e035c17e2329aca12e21d514b25466931c7d8f6a5aac84aa051ba30b396a0a"
       "ac973d58e091473f5985",
       "4d5c2af327cd64a62cf35abd2ba6fab4"},
      {QMGSS_MODE_GCM, Hex("cafebabefacedbaddecaf888"),
       "42831ec2217774244b7221b784d0d49ce3aa212f2c02a4e035c17e2329aca12e21d514b25466931c7d8f6a5aac84aa051ba30b396a0a"
       "ac973d58e091473f5985",
       "4d5c2af327cd64a62cf35abd2ba6fab4"},
      // A 16-byte nonce (modes 5 and 8 take the IV's own length).
      {QMGSS_MODE_AEADGCM, Hex("cafebabefacedbaddecaf888cafebabe"),
       "4e90d8ffce1076a4e2a4b59a96628a4f4fbb7722e0c1dd96ba8048d73c4830c82d9cf95fe85002014d36b310e688711800ca92db3943"
       "c59c074252c9dd04ae2c",
       "f497bfd303a71481102fbdb3f316638a"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    algQOP q = Qop(128, c.mode);
    ASSERT_EQ(newCipher(&q).Major, ALG_SUCCESS);
    ASSERT_EQ(q.cipherCtx->aesInitializeCipher(nullptr, q, key).Major, ALG_SUCCESS);
    // auth_tag is a member of the concrete class, so the base pointer has to be cast to reach it.
    auto* aes = static_cast<algAESCtx*>(q.cipherCtx.get());
    B ct;
    B tag;
    ASSERT_EQ(aes->aesEncrypt(nullptr, pt, c.iv, ct, tag).Major, ALG_SUCCESS);
    EXPECT_EQ(ct, Hex(c.ctHex));
    EXPECT_EQ(tag, Hex(c.tagHex));
    EXPECT_EQ(aes->auth_tag, tag);

    // aesDecrypt takes ciphertext and tag as one buffer with the 16-byte tag at the end, so the
    // two outputs of aesEncrypt are joined here.
    B sealed = ct;
    sealed.insert(sealed.end(), tag.begin(), tag.end());
    B out;
    ASSERT_EQ(aes->aesDecrypt(nullptr, sealed, c.iv, out).Major, ALG_SUCCESS);
    EXPECT_EQ(out, pt);

    // Ciphertext alone, a flipped bit in the ciphertext or in the tag, or
    // input shorter than a tag: the tag does not verify.
    B flippedCt = sealed;
    flippedCt[3] ^= 0x01;
    B flippedTag = sealed;
    flippedTag.back() ^= 0x80;
    // With the ciphertext alone, its own last 16 bytes are taken for the tag. On the first pass
    // out still holds the plaintext of the good decryption, so finding it empty shows that a
    // failed call clears it and leaks no unverified bytes.
    for (const B& bad : {ct, flippedCt, flippedTag, B(15, 0x00)}) {
      const QmgssStatus st = aes->aesDecrypt(nullptr, bad, c.iv, out);
      EXPECT_EQ(st.Major, ALG_FAILURE);
      // A tag mismatch is reported with the digest code, not with one of the AES codes.
      EXPECT_EQ(st.Minor, ALG_ERR_SHA_INVALID_DIGEST);
      EXPECT_TRUE(out.empty());
    }
  }
}

TEST(AESContext, PaddingRoundTripsAndLengths) {
  B padded;
  // Padding adds at least one byte, also when the data already fills its blocks: 16 bytes become
  // 32 with sixteen 0x10, and 13 bytes become 16 with three 0x03. Without the extra block, the end
  // of full data could be mistaken for padding.
  EXPECT_EQ(aesPKCS5Padding(nullptr, B(16, 0x41), 16, padded).Major, ALG_SUCCESS);
  ASSERT_EQ(padded.size(), 32u);
  EXPECT_EQ(B(padded.begin() + 16, padded.end()), B(16, 0x10));
  EXPECT_EQ(aesPKCS5Padding(nullptr, B(13, 0x41), 16, padded).Minor, 0u);
  EXPECT_EQ(B(padded.begin() + 13, padded.end()), B(3, 0x03));

  for (std::uint64_t mode : {QMGSS_MODE_CBC, QMGSS_MODE_ECB, QMGSS_MODE_OFB}) {
    auto ctx = Keyed(192, mode, B(24, 0x11));
    for (std::uint64_t len : {0u, 15u, 16u, 17u}) {
      std::uint64_t out = 0;
      ASSERT_EQ(ctx->aesReturnLength(nullptr, len, out).Major, ALG_SUCCESS);
      // The length is rounded up to the next multiple of 16 above len: 0 and 15 give 16, while 16
      // and 17 give 32.
      EXPECT_EQ(out, len < 16 ? 16u : 32u);
    }
    // Zero is not among these lengths because aesEncrypt refuses an empty source, although
    // aesReturnLength answers 16 for it.
    for (std::size_t len : {1u, 15u, 16u, 33u}) {
      const B plain(len, 0x5A);
      B enc;
      B tag;
      ASSERT_EQ(ctx->aesEncrypt(nullptr, plain, kIv, enc, tag).Major, ALG_SUCCESS);
      EXPECT_EQ(enc.size() % 16, 0u);
      B dec;
      ASSERT_EQ(ctx->aesDecrypt(nullptr, enc, kIv, dec).Major, ALG_SUCCESS);
      EXPECT_EQ(dec, plain);
    }
  }
  for (std::uint64_t mode : {QMGSS_MODE_GCM, QMGSS_MODE_CTR, QMGSS_MODE_AEADGCM, QMGSS_MODE_GCM96}) {
    auto ctx = Keyed(256, mode, B(32, 0x22));
    std::uint64_t out = 0;
    ASSERT_EQ(ctx->aesReturnLength(nullptr, 17, out).Major, ALG_SUCCESS);
    // For the GCM modes this is the ciphertext alone. A caller that stores the tag with it needs
    // 16 bytes more, 33 in this case.
    EXPECT_EQ(out, 17u);
  }
}

// Decrypts one raw block with CBC so that the clear block's last byte is chosen.
B CbcCipherOfClear(const B& clear) {
  // The context encrypts clear || padding; the first blocks of the output are
  // the CBC encryption of `clear` itself.
  auto ctx = Keyed(128, QMGSS_MODE_CBC, kKey128);
  B enc;
  B tag;
  EXPECT_EQ(ctx->aesEncrypt(nullptr, clear, kIv, enc, tag).Major, ALG_SUCCESS);
  // In CBC a block depends on the blocks before it and not on later ones, so cutting off the
  // padding block leaves a valid encryption of clear. This holds only if clear is a whole number
  // of 16-byte blocks; otherwise the cut would fall inside one.
  enc.resize(clear.size());
  return enc;
}

TEST(AESContext, UnpaddingRefusesBadPadding) {
  auto ctx = Keyed(128, QMGSS_MODE_CBC, kKey128);
  B block(16, 0x07);
  const struct {
    std::uint8_t last;
    std::uint8_t before;  // the bytes before the last
    bool ok;
    std::size_t kept;
  } cases[] = {
      {0x00, 0x07, true, 16},   // a last byte of 0 removes nothing
      {0x03, 0x03, true, 13},   // proper padding
      {0x10, 0x10, true, 0},    // a whole block of padding
      {0x03, 0x07, false, 0},   // pad bytes that differ
      {0x11, 0x11, false, 0},   // pad value above the block size
      {0xFF, 0xFF, false, 0},   // far outside the data
  };
  for (const auto& c : cases) {
    // Fifteen bytes of before and then last. For {0x03, 0x07} the block ends in 07 07 03, but a
    // last byte of 3 asks for 03 03 03, so it is refused.
    B clear(16, c.before);
    clear.back() = c.last;
    const B enc = CbcCipherOfClear(clear);
    B dec;
    const QmgssStatus st = ctx->aesDecrypt(nullptr, enc, kIv, dec);
    if (c.ok) {
      ASSERT_EQ(st.Major, ALG_SUCCESS) << int(c.last);
      // For the whole block of padding kept is 0, so a successful decryption can be empty too. The
      // status, not the size of the output, tells success from failure.
      EXPECT_EQ(dec, B(clear.begin(), clear.begin() + static_cast<std::ptrdiff_t>(c.kept)));
    } else {
      EXPECT_EQ(st.Major, ALG_FAILURE) << int(c.last);
      // Bad padding shares its code with input that is not a whole number of blocks, so Minor does
      // not tell the two apart.
      EXPECT_EQ(st.Minor, ALG_ERR_AES_INVALID_DATA_LENGTH);
      EXPECT_TRUE(dec.empty());
    }
  }
}

TEST(AESContext, KeySetUpFailuresInOrder) {
  algQOP q = Qop(192, QMGSS_MODE_CBC);
  ASSERT_EQ(newCipher(&q).Major, ALG_SUCCESS);
  // Calling newCipher again on a QOP that already holds a context is allowed.
  EXPECT_EQ(newCipher(&q).Minor, ALG_S_SUCCESS);
  auto* aes = static_cast<algAESCtx*>(q.cipherCtx.get());
  EXPECT_EQ(aes->version, AES_VERSION);

  testing::RecordingLogger log;
  // A 192-bit key needs 24 bytes, so 23 is one short.
  EXPECT_EQ(aes->aesInitializeCipher(&log, q, B(23, 1)).Minor, ALG_ERR_AES_INSUFFCIENT_KEY);
  EXPECT_EQ(log.debug.back(), "aesInitializeCipher: length of key is less than context keylength");
  // The list is compared whole, so a refused call must still write its leave line, and nothing
  // else.
  EXPECT_EQ(log.trace, (std::vector<std::string>{"> enter algAESCtxAesInitializeCipher",
                                                 "< leave algAESCtxAesInitializeCipher"}));

  algQOP badSize = Qop(100, QMGSS_MODE_CBC);
  // 40 bytes would be enough for any AES key, so the key size in the QOP is what fails here.
  EXPECT_EQ(aes->aesInitializeCipher(&log, badSize, B(40, 1)).Minor, ALG_ERR_AES_INVALID_KEY_LENGTH);
  EXPECT_EQ(log.debug.back(), "aesInitializeCipher: QOP keySize (100) not a legal value");
  // No key has been accepted so far, yet keylen is 24: a set keylen does not mean that the context
  // is keyed.
  EXPECT_EQ(aes->keylen, 24u);  // kept from the earlier call

  algQOP blowfish = Qop(128, QMGSS_MODE_CBC);
  blowfish.cipher = QMGSS_ALG_NAME_Blowfish;
  EXPECT_EQ(aes->aesInitializeCipher(&log, blowfish, B(40, 1)).Minor, ALG_ERR_AES_INVALID_QOP);
  EXPECT_EQ(log.debug.back(), "aesInitializeCipher: QOP cipher is not AES: 1");

  // The version field marks a valid context, and any other value makes the call fail. It is put
  // back below because the remaining calls need it.
  aes->version = 5;
  EXPECT_EQ(aes->aesInitializeCipher(&log, q, B(40, 1)).Minor, ALG_ERR_AES_CTX_NOT_VALID);
  EXPECT_EQ(log.debug.back(), "aesInitializeCipher: algAESCtx 5 version does not match expected 2022747085.");
  aes->version = AES_VERSION;

  // A 40-byte key: the first 24 bytes key the cipher.
  B longKey(40, 0);
  // All 40 bytes differ, so keying with a different slice of the key would change the ciphertext
  // compared below.
  for (std::size_t i = 0; i < longKey.size(); ++i) longKey[i] = static_cast<std::uint8_t>(i);
  ASSERT_EQ(aes->aesInitializeCipher(nullptr, q, longKey).Major, ALG_SUCCESS);
  auto exact = Keyed(192, QMGSS_MODE_CBC, B(longKey.begin(), longKey.begin() + 24));
  B a, b, tag;
  ASSERT_EQ(aes->aesEncrypt(nullptr, kPlain, kIv, a, tag).Major, ALG_SUCCESS);
  ASSERT_EQ(exact->aesEncrypt(nullptr, kPlain, kIv, b, tag).Major, ALG_SUCCESS);
  EXPECT_EQ(a, b);
}

TEST(AESContext, NewCipherRefusesOtherCiphers) {
  EXPECT_EQ(newCipher(nullptr).Minor, ALG_ERR_AES_INVALID_PARAMETER);
  algQOP q = Qop(128, QMGSS_MODE_CBC);
  ASSERT_EQ(newCipher(&q).Major, ALG_SUCCESS);
  // The QOP still holds the context from the successful call, and the refusal has to drop it.
  // Otherwise a caller that ignored the status could go on with a cipher the QOP no longer names.
  q.cipher = QMGSS_ALG_NAME_Blowfish;
  const QmgssStatus st = newCipher(&q);
  EXPECT_EQ(st.Major, ALG_FAILURE);
  EXPECT_EQ(st.Minor, ALG_ERR_AES_INVALID_QOP);
  EXPECT_FALSE(q.cipherCtx);
  // rfind with position 0 returns 0 only if the text starts with this prefix, so whatever follows
  // it is left open.
  EXPECT_EQ(st.Err.Text().rfind("majorStatus=0 (0x0) [Successful] minorStatus=3825205512 (0xE4000108) ERROR: The AES "
                                "QOP specified is not valid.",
                                0),
            0u);
}

TEST(AESContext, ArgumentChecksInOrder) {
  const B iv16(16, 1);
  const B iv12(12, 1);
  // Each row is run through encryption, and if that must fail, through decryption as well, which
  // has to give the same Minor. The block modes and CTR want an IV of exactly 16 bytes, so 17 is
  // refused as well as 12; ECB uses none and accepts an empty one.
  const struct {
    std::uint64_t mode;
    B source;
    B iv;
    std::uint32_t encMinor;  // 0: success
  } cases[] = {
      {QMGSS_MODE_CBC, B{}, iv16, ALG_ERR_AES_INVALID_PARAMETER},
      {QMGSS_MODE_CFB, B(4, 1), B{}, ALG_ERR_AES_INVALID_PARAMETER},  // IV checked before the mode
      {QMGSS_MODE_CFB, B(4, 1), iv16, ALG_ERR_AES_ERROR_INVALID_MODE},
      {0, B(4, 1), iv16, ALG_ERR_AES_ERROR_INVALID_MODE},
      {10, B(4, 1), iv16, ALG_ERR_AES_ERROR_INVALID_MODE},
      {QMGSS_MODE_CCM, B(4, 1), iv16, ALG_ERR_AES_ERROR_INVALID_MODE},
      {QMGSS_MODE_CBC, B(4, 1), iv12, ALG_ERR_AES_INVALID_PARAMETER},
      {QMGSS_MODE_OFB, B(4, 1), B(17, 1), ALG_ERR_AES_INVALID_PARAMETER},
      {QMGSS_MODE_CTR, B(4, 1), iv12, ALG_ERR_AES_INVALID_PARAMETER},
      {QMGSS_MODE_GCM96, B(4, 1), iv16, ALG_ERR_AES_INVALID_PARAMETER},
      {QMGSS_MODE_GCM96, B(4, 1), iv12, 0},
      {QMGSS_MODE_GCM, B(4, 1), iv16, 0},
      {QMGSS_MODE_ECB, B(4, 1), B{}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    algQOP q = Qop(128, c.mode);
    ASSERT_EQ(newCipher(&q).Major, ALG_SUCCESS);
    // Setup succeeds even for modes the context cannot run, such as CFB or 10. The mode is refused
    // when data is processed, not when the key is set.
    ASSERT_EQ(q.cipherCtx->aesInitializeCipher(nullptr, q, kKey128).Major, ALG_SUCCESS);
    B out;
    B tag;
    const QmgssStatus enc = q.cipherCtx->aesEncrypt(nullptr, c.source, c.iv, out, tag);
    if (c.encMinor == 0) {
      EXPECT_EQ(enc.Major, ALG_SUCCESS);
    } else {
      EXPECT_EQ(enc.Major, ALG_FAILURE);
      EXPECT_EQ(enc.Minor, c.encMinor);
      EXPECT_TRUE(out.empty());
      B dec;
      // The 4-byte source is neither a whole block nor long enough for a tag, yet the CBC row with
      // a 12-byte IV expects the parameter code. So the IV is checked before the length of the
      // data.
      const QmgssStatus d = q.cipherCtx->aesDecrypt(nullptr, c.source, c.iv, dec);
      EXPECT_EQ(d.Major, ALG_FAILURE);
      EXPECT_EQ(d.Minor, c.encMinor);
    }
  }
  // Whole blocks only for CBC and ECB decryption.
  auto cbc = Keyed(128, QMGSS_MODE_CBC, kKey128);
  B dec;
  EXPECT_EQ(cbc->aesDecrypt(nullptr, B(17, 1), kIv, dec).Minor, ALG_ERR_AES_INVALID_DATA_LENGTH);
  auto ecb = Keyed(128, QMGSS_MODE_ECB, kKey128);
  EXPECT_EQ(ecb->aesDecrypt(nullptr, B(15, 1), B{}, dec).Minor, ALG_ERR_AES_INVALID_DATA_LENGTH);

  for (std::uint64_t mode : {std::uint64_t{0}, QMGSS_MODE_CFB, QMGSS_MODE_CCM, std::uint64_t{11}}) {
    algQOP q = Qop(128, mode);
    ASSERT_EQ(newCipher(&q).Major, ALG_SUCCESS);
    ASSERT_EQ(q.cipherCtx->aesInitializeCipher(nullptr, q, kKey128).Major, ALG_SUCCESS);
    // Starts at 7 so that the 0 expected below must have been written by the refused call.
    std::uint64_t len = 7;
    const QmgssStatus st = q.cipherCtx->aesReturnLength(nullptr, 5, len);
    EXPECT_EQ(st.Minor, ALG_ERR_AES_ERROR_INVALID_MODE);
    EXPECT_EQ(len, 0u);
  }
}

TEST(AESContext, DebugAndTraceLines) {
  testing::RecordingLogger log;
  algQOP q = Qop(128, QMGSS_MODE_GCM96);
  ASSERT_EQ(newCipher(&q).Major, ALG_SUCCESS);
  ASSERT_EQ(q.cipherCtx->aesInitializeCipher(&log, q, kKey128).Major, ALG_SUCCESS);
  B out, tag;
  // Drops the lines that aesInitializeCipher wrote, so the comparison below sees those of
  // aesEncrypt alone.
  log.trace.clear();
  EXPECT_EQ(q.cipherCtx->aesEncrypt(&log, B(3, 1), B(16, 1), out, tag).Minor, ALG_ERR_AES_INVALID_PARAMETER);
  EXPECT_EQ(log.debug.back(), "aesEncrypt: Length of iv (16) doesn't conform to 96-bit (12-byte) requirement");
  EXPECT_EQ(log.trace, (std::vector<std::string>{"> enter algAESCtxAesEncrypt", "< leave algAESCtxAesEncrypt"}));
  EXPECT_EQ(q.cipherCtx->aesDecrypt(&log, B(20, 1), B(8, 1), out).Minor, ALG_ERR_AES_INVALID_PARAMETER);
  EXPECT_EQ(log.debug.back(), "aesDecrypt: Length of iv (8) doesn't conform to 96-bit (12-byte) requirement");
  // The IV has the right 12 bytes here, so the empty input is the fault that gets reported.
  EXPECT_EQ(q.cipherCtx->aesDecrypt(&log, B{}, B(12, 1), out).Minor, ALG_ERR_AES_INVALID_PARAMETER);
  EXPECT_EQ(log.debug.back(), "aesDecrypt: Encrypted input is missing");
  EXPECT_EQ(log.trace.back(), "< leave algAESCtxAesDecrypt");
  // 20 bytes split into 4 of ciphertext and 16 of tag, enough to pass the argument checks, so the
  // call reaches the cipher and fails on the tag.
  EXPECT_EQ(q.cipherCtx->aesDecrypt(&log, B(20, 1), B(12, 1), out).Minor, ALG_ERR_SHA_INVALID_DIGEST);
  EXPECT_EQ(log.debug.back(),
            "aesDecrypt: Could not decrypt encrypted bytes, returned error cipher: message authentication failed");
}

// A context built directly, without newCipher or aesInitializeCipher, has no cipher to work with;
// both calls must answer with a failure status instead of crashing.
TEST(AESContext, UnkeyedContextFailsCleanly) {
  algAESCtx ctx;
  B out, tag;
  EXPECT_EQ(ctx.aesEncrypt(nullptr, B(3, 1), B{}, out, tag).Major, ALG_FAILURE);
  EXPECT_EQ(ctx.aesDecrypt(nullptr, B(16, 1), B{}, out).Major, ALG_FAILURE);
}

}  // namespace
}  // namespace hwquelgss
