// The digest context behind the digestCtx slot of a QOP record: plain
// SHA-1, SHA-256 and SHA-512 digests and HMACs keyed with as many bytes as
// the QOP's AES key. Both verifications compare in constant time.
#pragma once

#include <cstdint>

#include "hwquelgss/Alg.h"
#include "hwquelgss/Qop.h"

namespace hwquelgss {

inline constexpr std::uint64_t SHA1_VERSION = 0xABCDEF90;
inline constexpr std::uint64_t SHA256_VERSION = 0xABCDEF96;
inline constexpr std::uint64_t SHA512_VERSION = 0xABCDEF96;

class algSHACtx final : public algDigestFn {
 public:
  // A context for the digest id (4, 6 or 7) with its version stamp.
  explicit algSHACtx(std::uint64_t digestId);
  ~algSHACtx() override;
  algSHACtx(const algSHACtx&) = delete;
  algSHACtx& operator=(const algSHACtx&) = delete;

  QmgssStatus generateDigest(QmgssLogger* logger, ByteSpan abyData, Bytes& abyDigest) override;
  QmgssStatus generateHMAC(QmgssLogger* logger, ByteSpan abyData, Bytes& abyDigest) override;
  QmgssStatus getDigestLength(QmgssLogger* logger, std::uint32_t& digestLength) override;
  QmgssStatus getHashType(QmgssLogger* logger, algHashFactory& hashType) override;
  QmgssStatus setKeyInDigestCtx(QmgssLogger* logger, const algQOP& algQop, ByteSpan key,
                                std::uint32_t& keyLen) override;
  QmgssStatus verifyDigest(QmgssLogger* logger, ByteSpan abyData, ByteSpan abyDigest) override;
  QmgssStatus verifyHMAC(QmgssLogger* logger, ByteSpan abyData, ByteSpan abyDigest) override;
  // Succeeds when the version stamp and the digest id are valid.
  QmgssStatus validateAlgSHACtx(QmgssLogger* logger);

  Bytes md;                   // output of the most recent generateHMAC or generateDigest
  std::uint64_t version = 0;  // SHA1_VERSION or SHA256_VERSION (= SHA512_VERSION)
  Bytes key;                  // the HMAC key, keyLen bytes
  std::uint64_t keyLen = 0;   // 0 until setKeyInDigestCtx succeeds, then 16, 24 or 32
  std::uint64_t digest = 0;   // the digest id
};

// Attaches a fresh digest context to the record (digest 4, 6 or 7); any
// other id clears the record's digestCtx and fails.
QmgssStatus newDigest(algQOP* algQop);

}  // namespace hwquelgss
