// The two protection formats byte for byte, their refusals, and the key
// agreement step. Ciphertexts and MACs are checked against OpenSSL directly.
#include "hwquelgss/QmrkCrypto.h"

#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>

#include <gtest/gtest.h>

#include "hwquelgss/MajorStatus.h"
#include "hwquelgss/MinorStatusConst.h"
#include "hwquelgss/QmrkTestSupport.h"
#include "hwquelgss/QmrkUtil.h"

namespace hwquelgss {
namespace {

using testing::Iota;
using testing::KeyedQop;
using testing::Spaced;

// These names are looked up in gExQops() by KeyedQop and must match its keys exactly. The four
// differ in what protects an encrypted message: CBC has an HMAC only, GCM has an HMAC and a tag,
// AEADGCM and GCM96 have a tag only.
constexpr const char* kCbcSha1_128 = "AES-K128_CBC_PKCS5Padding_SHA1_DH-K2048";
constexpr const char* kGcmSha2_256 = "AES-K256_GCM_PKCS5Padding_SHA2_DH-K2048";
constexpr const char* kAeadSha2_256 = "AES-K256_AEADGCM_PKCS5Padding_SHA2_DH-K2048";
constexpr const char* kGcm96Sha2_128 = "AES-K128_GCM96_PKCS5Padding_SHA2_DH-K2048";

// Computed with OpenSSL directly rather than through the library's own digest code, so that a
// mistake there cannot cancel itself out in the expected value. The buffer has the largest digest
// size and is cut to the length reported.
Bytes Hmac(const EVP_MD* md, ByteSpan key, ByteSpan data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  HMAC(md, key.data(), static_cast<int>(key.size()), data.data(), data.size(), out, &n);
  return Bytes(out, out + n);
}

Bytes Digest(const EVP_MD* md, ByteSpan data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), out, &n, md, nullptr);
  return Bytes(out, out + n);
}

// Picks AES-128 for a 16-byte key and AES-256 for any other length. OpenSSL checks and strips the
// padding in the final step; if that fails the result is empty, which then fails the caller's
// comparison.
Bytes CbcDecrypt(ByteSpan key, ByteSpan iv, ByteSpan ct) {
  EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
  EVP_DecryptInit_ex(c, key.size() == 16 ? EVP_aes_128_cbc() : EVP_aes_256_cbc(), nullptr, key.data(), iv.data());
  // The extra 16 bytes are one cipher block, the room OpenSSL asks for beyond the input length
  // when decrypting.
  Bytes out(ct.size() + 16);
  int n1 = 0, n2 = 0;
  EVP_DecryptUpdate(c, out.data(), &n1, ct.data(), static_cast<int>(ct.size()));
  const int ok = EVP_DecryptFinal_ex(c, out.data() + n1, &n2);
  EVP_CIPHER_CTX_free(c);
  if (ok != 1) return {};
  out.resize(static_cast<std::size_t>(n1 + n2));
  return out;
}

Bytes Concat(std::initializer_list<ByteSpan> parts) {
  Bytes out;
  for (ByteSpan p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Builds a context that can wrap and unwrap at once, without a handshake. Both sequence counters
// start at the same number, so a sender and a receiver made with equal arguments agree on the
// first message.
confInteg ReadyCI(std::vector<algQOPEx> qops, std::uint64_t seq) {
  confInteg ci;
  ci.algQopEx = std::move(qops);
  ci.protReady = true;
  ci.replay = ci.sequence = true;
  ci.mySeqNum = ci.peerSeqNum = seq;
  return ci;
}

// The two sets differ only in ASN1WRAPTOKEN, which is what moves qmrkWrap from the old layout to
// the tagged one.
constexpr std::uint32_t kNewCaps = UNIQUEIVKEYEDMIC | ENHANCEDQOP | ASN1WRAPTOKEN;
constexpr std::uint32_t kOldCaps = UNIQUEIVKEYEDMIC | ENHANCEDQOP;

// Takes one encrypted token apart by offset. The 100 body bytes and the 16-byte header make 116,
// padded to 128 (0x80). The outer element then holds 3 + 128 bytes of ciphertext, 21 of header and
// 22 of HMAC, 174 in all (0xAE), and its own 3 leading bytes bring the token to 177.
TEST(QmrkCryptoTest, NewFormatConfidentialityVector) {
  const Bytes key = Iota(16, 0x40);
  confInteg ci = ReadyCI({KeyedQop(kCbcSha1_128, key)}, 1);
  const Bytes body = Iota(100);
  std::int32_t conf = -1;
  Bytes token;
  ASSERT_EQ(qmrkWrap(nullptr, ci, kNewCaps, 1, 0, body, conf, token).Major, 0u);
  EXPECT_EQ(conf, 1);
  ASSERT_EQ(token.size(), 177u);
  EXPECT_EQ(Bytes(token.begin(), token.begin() + 6), Spaced("E0 81 AE C0 81 80"));
  const Bytes ct(token.begin() + 6, token.begin() + 134);
  const Bytes hdrAsn1(token.begin() + 134, token.begin() + 155);
  // The length field is 0x90, that is 128 bytes of ciphertext plus 16 of header. It takes two
  // content bytes because the integers are signed and a lone 0x90 would read as negative.
  EXPECT_EQ(hdrAsn1, Spaced("E1 13 C0 01 03 C1 01 07 C2 01 04 C3 01 00 C4 02 00 90 C5 01 01"));
  EXPECT_EQ(Bytes(token.begin() + 155, token.begin() + 157), Spaced("C2 14"));
  // With encryption the HMAC covers the ciphertext alone, keyed with the same bytes as the cipher.
  EXPECT_EQ(Bytes(token.begin() + 157, token.end()), Hmac(EVP_sha1(), key, ct));
  // The payload is the body followed by the header, the header also the IV.
  const Bytes hdr = Spaced("03 07 04 00 00000090 0000000000000001");
  EXPECT_EQ(CbcDecrypt(key, hdr, ct), Concat({body, hdr}));
  EXPECT_EQ(ci.mySeqNum, 2u);

  // The receiving side of the same keys takes it apart.
  confInteg peer = ReadyCI({KeyedQop(kCbcSha1_128, key)}, 1);
  // Starts at a value the token does not carry, so the later check for 0 proves that qmrkUnwrap
  // wrote it.
  std::uint32_t qop = 9;
  Bytes clear;
  ASSERT_EQ(qmrkUnwrap(nullptr, peer, kNewCaps, token, conf, qop, clear).Major, 0u);
  EXPECT_EQ(clear, body);
  EXPECT_EQ(qop, 0u);
}

// Without encryption the body travels in clear and the HMAC covers the body followed by the raw
// 16-byte header, not its tagged form. The length field is 0x25, 5 bytes of body plus 32 of HMAC.
// The outer length 0x3D is 7 + 20 + 34 = 61.
TEST(QmrkCryptoTest, NewFormatIntegrityVector) {
  const Bytes key1 = Iota(16, 0x10), key2 = Iota(32, 0x80);
  // Two QOPs with different keys: the token is wrapped with index 1, so the expected HMAC matches
  // only if the second record, its key and its digest are used. No tag element appears although
  // this QOP is a GCM one, since nothing is encrypted.
  confInteg ci = ReadyCI({KeyedQop(kCbcSha1_128, key1), KeyedQop(kGcmSha2_256, key2)}, 2);
  const Bytes hello{'h', 'e', 'l', 'l', 'o'};
  std::int32_t conf = -1;
  Bytes token;
  ASSERT_EQ(qmrkWrap(nullptr, ci, kNewCaps, 0, 1, hello, conf, token).Major, 0u);
  EXPECT_EQ(conf, 0);
  ASSERT_EQ(token.size(), 63u);
  const Bytes hdr = Spaced("03 07 00 01 00000025 0000000000000002");
  const Bytes expected = Concat({Spaced("E0 3D C0 05"), hello,
                                 Spaced("E1 12 C0 01 03 C1 01 07 C2 01 00 C3 01 01 C4 01 25 C5 01 02 C2 20"),
                                 Hmac(EVP_sha256(), key2, Concat({hello, hdr}))});
  EXPECT_EQ(token, expected);
}

// Checks which elements each mode emits, then that a receiver insists on the HMAC exactly where
// the mode calls for one.
TEST(QmrkCryptoTest, NewFormatElementsPerMode) {
  struct Case {
    const char* qop;
    bool hmac;
    bool tag;
  };
  for (const Case& c : {Case{kCbcSha1_128, true, false}, Case{kGcmSha2_256, true, true},
                        Case{kAeadSha2_256, false, true}, Case{kGcm96Sha2_128, false, true}}) {
    SCOPED_TRACE(c.qop);
    const Bytes key = Iota(32, 7);
    confInteg ci = ReadyCI({KeyedQop(c.qop, key)}, 5);
    const Bytes body = Iota(33);
    std::int32_t conf = 0;
    Bytes token;
    ASSERT_EQ(qmrkWrap(nullptr, ci, kNewCaps, 1, 0, body, conf, token).Major, 0u);
    Bytes msg, hdr, mac, tag;
    ASSERT_EQ(qmrkCryptoASN1Decode(token, msg, hdr, mac, tag).Major, 0u);
    EXPECT_EQ(!mac.empty(), c.hmac);
    EXPECT_EQ(tag.size(), c.tag ? 16u : 0u);
    confInteg peer = ReadyCI({KeyedQop(c.qop, key)}, 5);
    std::uint32_t qop = 0;
    Bytes clear;
    ASSERT_EQ(qmrkUnwrap(nullptr, peer, kNewCaps, token, conf, qop, clear).Major, 0u);
    EXPECT_EQ(clear, body);

    // Without the 0xC2 element: refused before decryption where an HMAC is due.
    Bytes stripped;
    ASSERT_EQ(qmrkCryptoASN1Encode(msg, hdr, {}, tag, stripped).Major, 0u);
    Bytes out;
    // Hands the pieces over directly with an empty HMAC. This function takes no context, so the
    // sequence counters play no part and the same message can be opened again after qmrkUnwrap.
    const QmgssStatus st = qmrkGenericNewUnwrap(nullptr, hdr, peer.algQopEx[0].legacyQOP, msg, {}, tag, out);
    if (c.hmac) {
      EXPECT_EQ(st.Major, GSS_S_FAILURE);
      EXPECT_EQ(st.Minor, QMRK_ERR_INVALID_TOKEN);
    } else {
      EXPECT_EQ(st.Major, 0u);
      EXPECT_EQ(out, body);
    }
  }
}

// One flipped bit in the message must be caught by the HMAC, both when the message is ciphertext
// and when it is plain text. The output has to stay empty so that no altered data reaches the
// caller.
TEST(QmrkCryptoTest, NewFormatTamperedPiecesAreRefused) {
  const Bytes key = Iota(16, 3);
  confInteg ci = ReadyCI({KeyedQop(kCbcSha1_128, key)}, 1);
  for (std::int32_t confReq : {1, 0}) {
    SCOPED_TRACE(confReq);
    std::int32_t conf = 0;
    Bytes token;
    ASSERT_EQ(qmrkWrap(nullptr, ci, kNewCaps, confReq, 0, Iota(40), conf, token).Major, 0u);
    Bytes msg, hdr, mac, tag, out;
    ASSERT_EQ(qmrkCryptoASN1Decode(token, msg, hdr, mac, tag).Major, 0u);
    msg[3] ^= 1;
    const QmgssStatus st = qmrkGenericNewUnwrap(nullptr, hdr, ci.algQopEx[0].legacyQOP, msg, mac, tag, out);
    EXPECT_EQ(st.Major, GSS_S_FAILURE);
    EXPECT_EQ(st.Minor, ALG_ERR_SHA_INVALID_DIGEST);
    EXPECT_TRUE(out.empty());
  }
}

// The header travels beside the ciphertext and is its IV, while the HMAC of
// the CBC and GCM modes covers the ciphertext alone: a header changed on the
// way would change the first block of a CBC body unnoticed. The encrypted
// copy of the header must match the header received.
TEST(QmrkCryptoTest, NewFormatHeaderChangedOnTheWayIsRefused) {
  const Bytes key = Iota(32, 9);
  const Bytes body = Iota(48, 1);
  for (const char* name : {kCbcSha1_128, kGcmSha2_256, kAeadSha2_256, kGcm96Sha2_128}) {
    for (std::size_t at : {std::size_t{3}, std::size_t{7}, std::size_t{15}}) {  // QOP, length, sequence
      SCOPED_TRACE(std::string(name) + " byte " + std::to_string(at));
      confInteg ci = ReadyCI({KeyedQop(name, key)}, 1);
      std::int32_t conf = 0;
      Bytes token;
      ASSERT_EQ(qmrkWrap(nullptr, ci, kNewCaps, 1, 0, body, conf, token).Major, 0u);
      Bytes msg, hdr, mac, tag, out;
      ASSERT_EQ(qmrkCryptoASN1Decode(token, msg, hdr, mac, tag).Major, 0u);
      // The untouched pieces must open first. This proves that the later refusal comes from the
      // header change alone, and it fills the output, so the final check shows that a failing call
      // clears it.
      ASSERT_EQ(qmrkGenericNewUnwrap(nullptr, hdr, ci.algQopEx[0].legacyQOP, msg, mac, tag, out).Major, 0u);
      EXPECT_EQ(out, body);
      hdr[at] ^= 0x01;
      const QmgssStatus st = qmrkGenericNewUnwrap(nullptr, hdr, ci.algQopEx[0].legacyQOP, msg, mac, tag, out);
      // Only the major code is compared, because the modes need not fail at the same step.
      EXPECT_EQ(st.Major, GSS_S_FAILURE);
      EXPECT_TRUE(out.empty());
    }
  }
  // CBC: the header copy is what catches it.
  confInteg ci = ReadyCI({KeyedQop(kCbcSha1_128, key)}, 1);
  std::int32_t conf = 0;
  Bytes token, msg, hdr, mac, tag, out;
  ASSERT_EQ(qmrkWrap(nullptr, ci, kNewCaps, 1, 0, body, conf, token).Major, 0u);
  ASSERT_EQ(qmrkCryptoASN1Decode(token, msg, hdr, mac, tag).Major, 0u);
  // Flipping a bit in byte 5 of the IV flips the same bit in the first block of the body and
  // nowhere else. The encrypted header copy comes after the 48 body bytes, so it decrypts intact
  // and differs from the header received.
  hdr[5] ^= 0x40;
  const QmgssStatus st = qmrkGenericNewUnwrap(nullptr, hdr, ci.algQopEx[0].legacyQOP, msg, mac, tag, out);
  EXPECT_EQ(st.Minor, QMRK_ERR_INVALID_TOKEN);
}

// Integers are written as short signed values: 0x80 needs a leading zero byte, while eight FF
// bytes are -1 and shrink to a single FF. A header that is not 16 bytes long is refused.
TEST(QmrkCryptoTest, HeaderEncodingAndDecoding) {
  Bytes enc;
  ASSERT_EQ(qmrkASN1EncodeHdr(Spaced("03 07 00 00 00000000 0000000000000080"), enc).Major, 0u);
  EXPECT_EQ(Bytes(enc.end() - 4, enc.end()), Spaced("C5 02 00 80"));
  ASSERT_EQ(qmrkASN1EncodeHdr(Spaced("03 07 00 00 00000000 FFFFFFFFFFFFFFFF"), enc).Major, 0u);
  EXPECT_EQ(Bytes(enc.end() - 3, enc.end()), Spaced("C5 01 FF"));
  EXPECT_EQ(qmrkASN1EncodeHdr(Bytes(15), enc).Minor, QMGSS_ERR_INVALID_ARGUMENT);

  struct Case {
    const char* name;
    const char* token;
    std::uint32_t minor;  // 0: decodes
    const char* header;
  };
  // The header element must have exactly six children, counted before their meaning is looked at:
  // a tag 6 in place of tag 4 is accepted and leaves the length field zero. C4 02 80 00 is refused
  // because it reads as a negative number. After the outer element, a complete value such as 05 00
  // is ignored, while a lone 05 cannot be parsed and fails the whole token.
  const Case cases[] = {
      {"seven children", "E0 1A C0 01 AA E1 15 C0 01 03 C1 01 07 C2 01 00 C3 01 00 C4 01 20 C5 01 01 C6 01 00",
       QMGSS_ERR_INVALID_ARGUMENT, ""},
      {"five children", "E0 14 C0 01 AA E1 0F C0 01 03 C1 01 07 C2 01 00 C3 01 00 C4 01 20",
       QMGSS_ERR_INVALID_ARGUMENT, ""},
      {"tag 6 counts, field left zero", "E0 17 C0 01 AA E1 12 C0 01 03 C1 01 07 C2 01 00 C3 01 02 C6 01 20 C5 01 01",
       0, "03 07 00 02 00000000 0000000000000001"},
      {"negative two-byte content", "E0 18 C0 01 AA E1 13 C0 01 03 C1 01 07 C2 01 00 C3 01 00 C4 02 80 00 C5 01 01",
       QMGSS_ERR_INVALID_ARGUMENT, ""},
      {"empty field", "E0 16 C0 01 AA E1 11 C0 01 03 C1 01 07 C2 01 00 C3 00 C4 01 20 C5 01 01",
       QMGSS_ERR_ASN_TAG_INVALID, ""},
      {"trailing values ignored", "E0 17 C0 01 AA E1 12 C0 01 03 C1 01 07 C2 01 00 C3 01 00 C4 01 20 C5 01 01 05 00",
       0, "03 07 00 00 00000020 0000000000000001"},
      {"trailing garbage", "E0 17 C0 01 AA E1 12 C0 01 03 C1 01 07 C2 01 00 C3 01 00 C4 01 20 C5 01 01 05",
       QMGSS_ERR_ASN_TAG_INVALID, ""},
      {"not private outer", "30 03 C0 01 AA", QMGSS_ERR_ASN_TAG_INVALID, ""},
      {"unknown child", "E0 03 C4 01 AA", QMGSS_ERR_ASN_TAG_INVALID, ""},
      {"primitive header", "E0 05 C0 01 AA C1 00", QMGSS_ERR_ASN_TAG_INVALID, ""},
      {"no header", "E0 03 C0 01 AA", QMGSS_ERR_INVALID_ARGUMENT, ""},
      {"empty", "", QMGSS_ERR_INVALID_ARGUMENT, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes msg, hdr, mac, tag;
    const QmgssStatus st = qmrkCryptoASN1Decode(Spaced(c.token), msg, hdr, mac, tag);
    if (c.minor == 0) {
      ASSERT_EQ(st.Major, 0u) << st.Err.Text();
      EXPECT_EQ(hdr, Spaced(c.header));
      EXPECT_EQ(msg, Spaced("AA"));
    } else {
      EXPECT_EQ(st.Major, GSS_S_FAILURE);
      EXPECT_EQ(st.Minor, c.minor);
    }
  }
}

TEST(QmrkCryptoTest, OldFormatVectors) {
  const Bytes key = Iota(16, 0x21);
  algQOPEx q = KeyedQop(kCbcSha1_128, key);
  // The old layout mixes a hash key into a plain SHA-1 instead of using an HMAC. KeyedQop does not
  // derive that key, so it is set by hand as the digest of the cipher key.
  q.hashKey = Digest(EVP_sha1(), key);
  const Bytes body = Iota(10);

  // Integrity only: body, SHA-1 of body|hashKey|header, header with length 46.
  confInteg ci = ReadyCI({q}, 1);
  std::int32_t conf = 0;
  Bytes token;
  ASSERT_EQ(qmrkWrap(nullptr, ci, kOldCaps, 0, 0, body, conf, token).Major, 0u);
  // The length 0x2E is 10 + 20 + 16 = 46, for body, digest and header. The header is part of the
  // digest's input, so the length must be filled in before the digest is taken.
  const Bytes hdr1 = Spaced("03 07 00 00 0000002E 0000000000000001");
  ASSERT_EQ(token.size(), 46u);
  EXPECT_EQ(token, Concat({body, Digest(EVP_sha1(), Concat({body, q.hashKey, hdr1})), hdr1}));

  // Confidentiality: 46 bytes padded to 48, length field 48, header in clear after.
  ASSERT_EQ(qmrkWrap(nullptr, ci, kOldCaps, 1, 0, body, conf, token).Major, 0u);
  // The sequence number is now 2, because the same context wrapped the message before. The length
  // counts only the 48 encrypted bytes, not the clear header that brings the token to 64.
  const Bytes hdr2 = Spaced("03 07 04 00 00000030 0000000000000002");
  ASSERT_EQ(token.size(), 64u);
  EXPECT_EQ(Bytes(token.end() - 16, token.end()), hdr2);
  const Bytes plain = CbcDecrypt(key, hdr2, ByteSpan(token).first(48));
  EXPECT_EQ(plain, Concat({body, Digest(EVP_sha1(), Concat({body, q.hashKey, hdr2})), hdr2}));

  // The receiver takes it apart; a changed sequence number in the clear
  // header changes the IV, and the decrypted header copy no longer matches.
  Bytes out;
  EXPECT_EQ(qmrkGenericOldUnwrap(nullptr, q.legacyQOP, token, q.hashKey, kOldCaps, out).Major, 0u);
  EXPECT_EQ(out, body);
  Bytes tampered = token;
  // The last byte is the low byte of the sequence number, so 2 becomes 3 in the clear header while
  // the encrypted copy still says 2.
  tampered[tampered.size() - 1] ^= 1;
  const QmgssStatus st = qmrkGenericOldUnwrap(nullptr, q.legacyQOP, tampered, q.hashKey, kOldCaps, out);
  EXPECT_EQ(st.Major, GSS_S_FAILURE);
  EXPECT_EQ(st.Minor, QMRK_ERR_INVALID_INPUT);
  EXPECT_TRUE(out.empty());
}

TEST(QmrkCryptoTest, OldFormatRefusals) {
  const Bytes key = Iota(16, 0x21);
  algQOPEx q = KeyedQop(kCbcSha1_128, key);
  q.hashKey = Digest(EVP_sha1(), key);
  Bytes out;
  struct Case {
    const char* name;
    Bytes token;
    std::uint32_t caps;
    std::uint32_t minor;
  };
  // Each row fails at a different check. 15 bytes cannot hold a header, and a bare header leaves
  // no room for a digest. In the last row the 25 zero bytes split into 5 of body and 20 of digest,
  // so the sizes fit and only the digest comparison can refuse it.
  const Case cases[] = {
      {"short", Bytes(15), kOldCaps, QMRK_ERR_INVALID_INPUT},
      {"no capability 1", Concat({Bytes(20), Spaced("03 07 00 00 00000000 0000000000000000")}), ENHANCEDQOP,
       QMRK_ERR_INT_FAILURE},
      {"version 1 header", Concat({Bytes(20), Spaced("01 03 02 00 00000000 00000000 00000000")}), kOldCaps,
       QMRK_ERR_INVALID_INPUT},
      {"header only", Spaced("03 07 00 00 00000000 0000000000000000"), kOldCaps, QMRK_ERR_INVALID_INPUT},
      {"bad digest", Concat({Bytes(25), Spaced("03 07 00 00 00000000 0000000000000000")}), kOldCaps,
       ALG_ERR_SHA_INVALID_DIGEST},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const QmgssStatus st = qmrkGenericOldUnwrap(nullptr, q.legacyQOP, c.token, q.hashKey, c.caps, out);
    EXPECT_EQ(st.Major, GSS_S_FAILURE);
    EXPECT_EQ(st.Minor, c.minor);
  }
  // GCM96 cannot take a 16-byte header as its nonce.
  algQOPEx g = KeyedQop(kGcm96Sha2_128, key);
  Bytes hdr = Spaced("03 07 04 00 00000000 0000000000000001");
  const QmgssStatus st = qmrkGenericOldWrap(nullptr, hdr, g.legacyQOP, Iota(5), Bytes(32), kOldCaps, out);
  EXPECT_EQ(st.Major, GSS_S_FAILURE);
  EXPECT_EQ(st.Minor, 0xE4000109u);
}

// The client offers a 2048-bit group: a smaller one, put in by whoever sits
// on the line, is refused before any key is computed.
TEST(QmrkCryptoTest, ComputeKeysRefusesAGroupSmallerThanOffered) {
  // Calling the getter with null makes OpenSSL allocate the number, so it has to be freed here
  // once its bytes are copied out.
  const auto prime = [](BIGNUM* (*get)(BIGNUM*)) {
    BIGNUM* p = get(nullptr);
    Bytes out(static_cast<std::size_t>(BN_num_bytes(p)));
    BN_bn2bin(p, out.data());
    BN_free(p);
    return out;
  };
  const Bytes g{2};
  const Bytes peer{5};
  for (auto get : {BN_get_rfc2409_prime_768, BN_get_rfc2409_prime_1024, BN_get_rfc3526_prime_1536}) {
    Bytes p = prime(get);
    // For the 1536-bit prime this gives 192 + 64 = 256 bytes, the length of a genuine 2048-bit
    // prime. A check on the byte count alone would let it through; the size has to come from the
    // value.
    p.insert(p.begin(), 64, 0x00);  // leading zero bytes do not make a group larger
    algDHCtx dh;
    Bytes pub;
    const QmgssStatus st = qmrkComputeKeys(nullptr, dh, p, g, peer, pub);
    EXPECT_EQ(st.Major, GSS_S_FAILURE) << p.size();
    EXPECT_EQ(st.Minor, 0xE40000EEu);
    EXPECT_TRUE(pub.empty());
  }
  // The limit is a minimum: 2048 bits is accepted and so is a larger group.
  for (auto get : {BN_get_rfc3526_prime_2048, BN_get_rfc3526_prime_3072}) {
    algDHCtx dh;
    Bytes pub;
    EXPECT_EQ(qmrkComputeKeys(nullptr, dh, prime(get), g, peer, pub).Major, 0u);
  }
}

TEST(QmrkCryptoTest, ComputeKeysPadsThePublicValue) {
  algDHCtx dh;
  BIGNUM* modp = BN_get_rfc3526_prime_2048(nullptr);
  // The modulus takes 256 bytes, so the buffer is 258. The public value must be padded to the
  // length of the prime as received, leading zeros included, which is why its own first two bytes
  // are zero.
  Bytes p(2 + static_cast<std::size_t>(BN_num_bytes(modp)), 0);  // two leading zero bytes
  BN_bn2bin(modp, p.data() + 2);
  BN_free(modp);
  const Bytes g{3};
  Bytes pub;
  ASSERT_EQ(qmrkComputeKeys(nullptr, dh, p, g, Bytes{5}, pub).Major, 0u);
  EXPECT_EQ(pub.size(), 258u);
  EXPECT_EQ(pub[0], 0);
  EXPECT_EQ(pub[1], 0);
  Bytes secret;
  // The alg calls report success as major 1, unlike the qmrk functions around them, which return
  // 0.
  ASSERT_EQ(dh.getSecretKey(nullptr, secret).Major, 1u);

  algDHCtx other;
  // An empty prime is refused with the same code as one that is too small, and the public value
  // left from the call above must be cleared.
  QmgssStatus st = qmrkComputeKeys(nullptr, other, {}, g, Bytes{5}, pub);
  EXPECT_EQ(st.Major, GSS_S_FAILURE);
  EXPECT_EQ(st.Minor, 0xE40000EEu);
  EXPECT_TRUE(pub.empty());
  // An empty peer value also fails, but with minor 0, so a caller has to test the major code to
  // notice it.
  st = qmrkComputeKeys(nullptr, other, p, g, {}, pub);
  EXPECT_EQ(st.Major, GSS_S_FAILURE);
  EXPECT_EQ(st.Minor, 0u);
}

}  // namespace
}  // namespace hwquelgss
