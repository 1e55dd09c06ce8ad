// The security package's tables are built once and then read by any number
// of sessions at once; the algorithm contexts of different sessions share
// nothing.
#include <gtest/gtest.h>

#include <cstdint>
#include <thread>
#include <vector>

#include "hwquelgss/AlgAES.h"
#include "hwquelgss/AlgDH.h"
#include "hwquelgss/AlgSHA.h"
#include "hwquelgss/GsspQop.h"
#include "hwquelgss/MajorStatus.h"
#include "hwquelgss/MinorStatus.h"
#include "hwquelgss/MinorStatusConst.h"

namespace hwquelgss {
namespace {

// Nothing in this test touches the tables before the threads start, so their first use here may be
// contested too. Each thread then runs the whole path from QOP selection to encryption, digest and
// key generation on objects of its own.
TEST(SecurityTablesConcurrency, ManyReadersAndIndependentContexts) {
  const std::vector<std::uint8_t> parcel = {0xE3, 0x12, 0xE4, 0x10, 0xD0, 0x01, 0x02, 0xD1, 0x01, 0x06,
                                            0xD3, 0x01, 0x09, 0xD4, 0x01, 0x04, 0xD5, 0x02, 0x00, 0x80};
  std::vector<std::thread> threads;
  // One slot per thread: separate int elements may be written at the same time without a lock.
  std::vector<int> failures(8, 0);
  for (int t = 0; t < 8; ++t) {
    // t is captured by value because the loop goes on changing it; the rest is shared by reference
    // and outlives the threads, which are joined below.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i) {
        if (MinorStatusText(QMGSS_ERR_INVALID_CONTEXT) == nullptr) ++failures[t];
        if (formatQmgssStatusErrOnly(QmgssStatus{GSS_S_FAILURE, ALG_ERR_SHA_INVALID_DIGEST, {}}).empty()) ++failures[t];
        if (gQm2DefaultQops().size() != 9 || gExQops().size() != 12) ++failures[t];
        std::vector<algQOPEx> qops;
        if (gsspGetSelectedQops(parcel, qops).Major != GSS_S_COMPLETE || qops.size() != 1) ++failures[t];
        algQOP& q = qops[0].legacyQOP;
        // The contexts are created inside this thread's own QOP copy and must exist before a key
        // can be set.
        if (newCipher(&q).Major != ALG_SUCCESS || newDigest(&q).Major != ALG_SUCCESS) ++failures[t];
        // The key bytes equal the thread number, so a context shared by mistake would break
        // another thread's decryption or HMAC.
        const std::vector<std::uint8_t> key(16, static_cast<std::uint8_t>(t));
        std::uint32_t keyLen = 0;
        if (q.cipherCtx->aesInitializeCipher(nullptr, q, key).Major != ALG_SUCCESS ||
            q.digestCtx->setKeyInDigestCtx(nullptr, q, key, keyLen).Major != ALG_SUCCESS) {
          ++failures[t];
        }
        std::vector<std::uint8_t> enc, tag, dec, mac;
        // 33 bytes are two AES blocks and one byte, so the partial block is exercised too.
        const std::vector<std::uint8_t> msg(33, static_cast<std::uint8_t>(i));
        const std::vector<std::uint8_t> iv(12, 1);
        if (q.cipherCtx->aesEncrypt(nullptr, msg, iv, enc, tag).Major != ALG_SUCCESS) ++failures[t];
        // Encryption returns the tag separately, while decryption expects it appended to the
        // ciphertext.
        enc.insert(enc.end(), tag.begin(), tag.end());
        if (q.cipherCtx->aesDecrypt(nullptr, enc, iv, dec).Major != ALG_SUCCESS || dec != msg) ++failures[t];
        if (q.digestCtx->generateHMAC(nullptr, msg, mac).Major != ALG_SUCCESS ||
            q.digestCtx->verifyHMAC(nullptr, msg, mac).Major != ALG_SUCCESS) {
          ++failures[t];
        }
        algDHCtx dh;
        // A tiny group, P = 257 and G = 3, keeps key generation cheap.
        if (dh.storeKeys(nullptr, std::vector<std::uint8_t>{0x01, 0x01}, std::vector<std::uint8_t>{0x03}).Major !=
                ALG_SUCCESS ||
            dh.generateKeys(nullptr).Major != ALG_SUCCESS) {
          ++failures[t];
        }
      }
    });
  }
  // Joining first makes the threads' counts visible and final before they are read.
  for (std::thread& th : threads) th.join();
  for (int f : failures) EXPECT_EQ(f, 0);
}

}  // namespace
}  // namespace hwquelgss
