// The finite-field Diffie-Hellman context of a security context: the
// server's group (P, G), the client's key pair and the shared secret.
//
// Byte strings carry unsigned big-endian integers. The exported public
// value is left-padded with zero bytes to the length of P as received; the
// exported secret has its significant bytes first and is right-padded with
// zero bytes to the same length (the key set-up cuts its keys from the
// start of it).
//
// P must be odd and at least 5; the private exponent is drawn uniformly
// from [2, P-2]; a peer public value must satisfy 1 < y < P-1.
#pragma once

#include <cstdint>
#include <memory>

#include "hwquelgss/Alg.h"

namespace hwquelgss {

class algDHCtx {
 public:
  algDHCtx();
  ~algDHCtx();
  algDHCtx(const algDHCtx& other);
  algDHCtx& operator=(const algDHCtx& other);
  algDHCtx(algDHCtx&&) noexcept;
  algDHCtx& operator=(algDHCtx&&) noexcept;

  // Sets P, G and both lengths (the length of pValue).
  QmgssStatus storeKeys(QmgssLogger* logger, ByteSpan pValue, ByteSpan gValue);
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

  std::int64_t pubKeyLen = 0;
  std::int64_t secKeyLen = 0;
  std::int64_t iVersion = 0;
  std::int64_t iState = 0;

 private:
  struct Numbers;
  std::unique_ptr<Numbers> n_;
};

}  // namespace hwquelgss
