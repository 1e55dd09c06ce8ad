// The finite-field Diffie-Hellman context of a security context: the
// server's group (P, G), the client's key pair and the shared secret.
//
// Byte strings carry unsigned big-endian integers. The exported public
// value is left-padded with zero bytes to the length of P as received; the
// exported secret has its significant bytes first and is right-padded with
// zero bytes to the same length (the key set-up cuts its keys from the
// start of it).
//
// P must be odd and at least 5, and 2 <= G <= P-2 (G = 0, 1 or P-1, or a
// value not reduced modulo P, would leave the client's public value and the
// secret in a trivial subgroup); the private exponent is drawn uniformly
// from [2, P-2]; a peer public value must satisfy 1 < y < P-1.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "hwquelgss/Alg.h"

namespace hwquelgss {

// The size of the Diffie-Hellman group the client offers in its cipher
// suites, and so the least size of a prime it accepts from the server: a
// smaller group, put in by whoever sits on the line, would let the key that
// protects the credentials be broken offline.
inline constexpr std::size_t ALG_DH_OFFERED_P_BITS = 2048;

// Bits of randomness in a drawn private exponent for a prime of `nPBits`
// bits (at least twice the group's security strength); 0 when the prime is
// too small for a short exponent and the draw covers [2, P-2]. A drawn
// exponent has exactly this many bits plus one (its top bit set).
std::size_t algDHPrivateExponentBits(std::size_t nPBits);

class algDHCtx {
 public:
  algDHCtx();
  ~algDHCtx();
  algDHCtx(const algDHCtx& other);
  algDHCtx& operator=(const algDHCtx& other);
  algDHCtx(algDHCtx&&) noexcept;
  algDHCtx& operator=(algDHCtx&&) noexcept;

  // Sets P, G and both lengths (the length of pValue). A P of fewer than
  // `minPBits` significant bits is refused (the key agreement of a logon
  // asks for ALG_DH_OFFERED_P_BITS); nothing is stored on a refusal.
  QmgssStatus storeKeys(QmgssLogger* logger, ByteSpan pValue, ByteSpan gValue, std::size_t minPBits = 0);
  // Draws the private key unless one valid for P exists, then computes the public value.
  QmgssStatus generateKeys(QmgssLogger* logger);
  // Computes the shared secret from the server's public value.
  QmgssStatus generateSecret(QmgssLogger* logger, ByteSpan peerPublicKey);
  // The public value, pubKeyLen bytes.
  QmgssStatus getPublicKey(QmgssLogger* logger, Bytes& publicKey);
  // The shared secret, secKeyLen bytes.
  QmgssStatus getSecretKey(QmgssLogger* logger, Bytes& secretKey);

  // For known-answer tests only: installs a fixed private exponent.
  void setPrivateKeyForTesting(ByteSpan privateKey);
  // For tests only: the length in bits of the private exponent held (0: none).
  std::size_t privateKeyBitsForTesting() const;

  std::int64_t pubKeyLen = 0;
  std::int64_t secKeyLen = 0;
  std::int64_t iVersion = 0;
  std::int64_t iState = 0;

 private:
  struct Numbers;
  std::unique_ptr<Numbers> n_;
};

}  // namespace hwquelgss
