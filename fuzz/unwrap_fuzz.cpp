// The unwrap path of the protection dispatch with fixed keys, in the new
// and the old format: refusals are clean, and nothing is returned for a
// token that failed.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "hwquelgss/AlgAES.h"
#include "hwquelgss/AlgSHA.h"
#include "hwquelgss/MajorStatus.h"
#include "hwquelgss/QmrkCrypto.h"
#include "hwquelgss/QmrkUtil.h"

namespace {

using namespace hwquelgss;

// Works on a copy of the table's entry, so the contexts are set on the copy's fields. The key is
// 32 bytes counting up from the seed: seed 1 gives 1 to 32.
algQOPEx Keyed(const char* name, std::uint8_t seed) {
  algQOPEx q = *gExQops().at(name);
  Bytes key(32);
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(seed + i);
  newCipher(&q.legacyQOP);
  newDigest(&q.legacyQOP);
  q.legacyQOP.cipherCtx->aesInitializeCipher(nullptr, q.legacyQOP, key);
  std::uint32_t keyLen = 0;
  // This sets keyLen, the part of the key the digest uses; hashKey is then made from that part, so
  // the order matters.
  q.legacyQOP.digestCtx->setKeyInDigestCtx(nullptr, q.legacyQOP, key, keyLen);
  q.legacyQOP.digestCtx->generateDigest(nullptr, ByteSpan(key).first(keyLen), q.hashKey);
  return q;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Built once per process; the different seeds give each definition its own key.
  static const std::vector<algQOPEx> qops{
      Keyed("AES-K128_CBC_PKCS5Padding_SHA1_DH-K2048", 1), Keyed("AES-K256_GCM_PKCS5Padding_SHA2_DH-K2048", 2),
      Keyed("AES-K256_AEADGCM_PKCS5Padding_SHA2_DH-K2048", 3), Keyed("AES-K128_GCM96_PKCS5Padding_SHA2_DH-K2048", 4)};
  for (std::uint32_t caps : {0x15u, 0x05u, 0x14u}) {
    confInteg ci;
    ci.algQopEx = qops;
    ci.protReady = true;
    ci.replay = ci.sequence = true;
    ci.peerSeqNum = 1;
    std::int32_t conf = 0;
    std::uint32_t qop = 0;
    Bytes out;
    const QmgssStatus st = qmrkUnwrap(nullptr, ci, caps, ByteSpan(data, size), conf, qop, out);
    // In GSS-API the upper 16 bits hold the calling and routine errors. The lower bits are
    // supplementary, so output is allowed with them.
    if ((st.Major & 0xFFFF0000u) != 0 && !out.empty()) __builtin_trap();
  }
  return 0;
}
