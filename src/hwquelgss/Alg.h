// The algorithm layer of the security package: the status values it uses
// and the two context interfaces that a quality-of-protection record holds
// (cipher and digest). The implementations are the AES context (AlgAES.h)
// and the SHA context (AlgSHA.h); the Diffie-Hellman context is in AlgDH.h.
//
// Unlike the rest of the package, this layer reports success as Major
// ALG_SUCCESS (1) and failure as Major ALG_FAILURE (0) with a specific
// minor code; callers test only Major against ALG_SUCCESS.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <vector>

#include "hwquelgss/QmgssStatus.h"

namespace hwquelgss {

inline constexpr std::uint32_t ALG_SUCCESS = 1;
inline constexpr std::uint32_t ALG_FAILURE = 0;

struct algQOP;

using ByteSpan = std::span<const std::uint8_t>;
using Bytes = std::vector<std::uint8_t>;

// The cipher context of a QOP. Operations in slot order; every operation
// takes the session's logger first (nullptr: no log lines).
class algCipherFn {
 public:
  virtual ~algCipherFn() = default;
  // `encrypted` is the ciphertext; in the GCM modes followed by the 16-byte tag.
  virtual QmgssStatus aesDecrypt(QmgssLogger* logger, ByteSpan encrypted, ByteSpan iv, Bytes& decrypted) = 0;
  // `authTag` is the 16-byte GCM tag in the GCM modes, empty otherwise;
  // `encrypted` never contains the tag.
  virtual QmgssStatus aesEncrypt(QmgssLogger* logger, ByteSpan source, ByteSpan iv, Bytes& encrypted,
                                 Bytes& authTag) = 0;
  // Keys the context from the first keySize/8 bytes of `key`; reads the
  // QOP's cipher, keySize and mode.
  virtual QmgssStatus aesInitializeCipher(QmgssLogger* logger, const algQOP& qop, ByteSpan key) = 0;
  // The length aesEncrypt gives `encrypted` for that many plaintext bytes.
  virtual QmgssStatus aesReturnLength(QmgssLogger* logger, std::uint64_t plainDataLength,
                                      std::uint64_t& encryptedLength) = 0;
};

// One running hash computation.
class algHash {
 public:
  virtual ~algHash() = default;
  virtual void Write(ByteSpan data) = 0;
  // The digest of everything written so far.
  virtual Bytes Sum() = 0;
  virtual std::size_t Size() const = 0;
};

// Makes a fresh hash object of one kind (SHA-1, SHA-256 or SHA-512).
using algHashFactory = std::function<std::unique_ptr<algHash>()>;

// The digest context of a QOP. Operations in slot order.
class algDigestFn {
 public:
  virtual ~algDigestFn() = default;
  // The plain hash of `abyData` (no key).
  virtual QmgssStatus generateDigest(QmgssLogger* logger, ByteSpan abyData, Bytes& abyDigest) = 0;
  // The HMAC of `abyData` under the key set by setKeyInDigestCtx.
  virtual QmgssStatus generateHMAC(QmgssLogger* logger, ByteSpan abyData, Bytes& abyDigest) = 0;
  virtual QmgssStatus getDigestLength(QmgssLogger* logger, std::uint32_t& digestLength) = 0;
  virtual QmgssStatus getHashType(QmgssLogger* logger, algHashFactory& hashType) = 0;
  // Stores the first keySize/8 bytes of `key` as the HMAC key and returns
  // that length; reads only the QOP's keySize.
  virtual QmgssStatus setKeyInDigestCtx(QmgssLogger* logger, const algQOP& algQop, ByteSpan key,
                                        std::uint32_t& keyLen) = 0;
  // Success when `abyDigest` is the plain hash of `abyData`.
  virtual QmgssStatus verifyDigest(QmgssLogger* logger, ByteSpan abyData, ByteSpan abyDigest) = 0;
  // Success when `abyDigest` is the HMAC of `abyData`.
  virtual QmgssStatus verifyHMAC(QmgssLogger* logger, ByteSpan abyData, ByteSpan abyDigest) = 0;
};

// Success and failure statuses of the algorithm layer. algFailure makes the
// error from the status text (stack starting at its caller), with `cause`.
QmgssStatus algSuccess(std::uint32_t minor = 0);
QmgssStatus algFailure(std::uint32_t minor, const qm::Error& cause = qm::Error());

}  // namespace hwquelgss

namespace hwquelgss {
// The canonical hex-and-text layout of debug lines: 16 bytes a line, an
// eight-digit offset, two groups of eight bytes, the printable characters
// between vertical bars (others as dots).
std::string algHexDump(ByteSpan data);
}  // namespace hwquelgss
