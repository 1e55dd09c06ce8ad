#include "hwquelgss/AlgDH.h"

#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/err.h>

#include "hwquelgss/MinorStatusConst.h"
#include "platform/OpenSSLError.h"

namespace hwquelgss {
namespace {

// Far above any real group (65536-bit modulus); larger values would only
// make the exponentiations run for hours.
constexpr std::size_t kMaxDHValueBytes = 8192;

struct BnFree {
  void operator()(BIGNUM* b) const { BN_clear_free(b); }
};
using Bn = std::unique_ptr<BIGNUM, BnFree>;
struct BnCtxFree {
  void operator()(BN_CTX* c) const { BN_CTX_free(c); }
};
using BnCtx = std::unique_ptr<BN_CTX, BnCtxFree>;

Bn FromBytes(ByteSpan b) { return Bn(BN_bin2bn(b.data(), static_cast<int>(b.size()), nullptr)); }
Bn Dup(const Bn& b) { return b ? Bn(BN_dup(b.get())) : Bn(); }

qm::Error DHCryptoError(std::string_view what) { return qm::OpenSSLError(what); }

Bytes ToBytes(const BIGNUM* b) {
  Bytes out(static_cast<std::size_t>(BN_num_bytes(b)), 0);
  if (!out.empty()) BN_bn2bin(b, out.data());
  return out;
}

// 2 <= x <= p - 2
bool InPrivateRange(const BIGNUM* x, const BIGNUM* p) {
  Bn pm2(BN_dup(p));
  if (!pm2 || BN_sub_word(pm2.get(), 2) != 1) return false;
  return BN_cmp(x, BN_value_one()) > 0 && BN_cmp(x, pm2.get()) <= 0;
}

// Bits of randomness in a private exponent for a prime of nPBits bits: at
// least twice the group's security strength. The lengths are those of the
// finite-field groups' own recommendation (225 for 2048-bit primes up to 400
// for 8192-bit ones), which lie above twice both its strength estimates and
// those of the key-management tables (112, 128, 152, 176, 200 bits); a prime
// between two sizes takes the larger size's length, and one above 8192 bits
// that of a 256-bit strength. 0: the prime is too small for a short
// exponent to help, and the draw covers [2, P-2].
std::size_t shortExponentBitsOf(std::size_t nPBits) {
  struct Step {
    std::size_t nPBits;
    std::size_t nExpBits;
  };
  static constexpr Step kSteps[] = {{2048, 225}, {3072, 275}, {4096, 325}, {6144, 375}, {8192, 400}};
  std::size_t n = 512;
  for (const Step& s : kSteps) {
    if (nPBits <= s.nPBits) {
      n = s.nExpBits;
      break;
    }
  }
  // The drawn value has n + 1 bits; it must stay well below P.
  return n + 2 < nPBits ? n : 0;
}

// A private exponent for P, or an empty value when the random source fails.
// For a real group: 2^n + r with r uniform in [0, 2^n), n from
// shortExponentBits. The top bit is always set, so every exponent has the
// same length and the constant-time exponentiation runs the same steps for
// each one; the value is at least 2 and below P. The peer sees only G^x,
// which tells nothing of the exponent's length. A tiny P (tests) gets a
// uniform draw in [2, P-2].
Bn drawPrivateExponent(const BIGNUM* P) {
  Bn x(BN_secure_new());
  if (!x) return Bn();
  const std::size_t nBits = shortExponentBitsOf(static_cast<std::size_t>(BN_num_bits(P)));
  if (nBits != 0) {
    if (BN_priv_rand(x.get(), static_cast<int>(nBits + 1), BN_RAND_TOP_ONE, BN_RAND_BOTTOM_ANY) != 1) return Bn();
  } else {
    // Uniform in [2, P-2]: a draw in [0, P-3) shifted by 2.
    Bn range(BN_dup(P));
    if (!range || BN_sub_word(range.get(), 3) != 1 || BN_priv_rand_range(x.get(), range.get()) != 1 ||
        BN_add_word(x.get(), 2) != 1)
      return Bn();
  }
  BN_set_flags(x.get(), BN_FLG_CONSTTIME);
  return x;
}

}  // namespace

struct algDHCtx::Numbers {
  Bn privateKey;
  Bn publicKey;
  Bn P;
  Bn G;
  Bn secretKey;
};

std::size_t algDHPrivateExponentBits(std::size_t nPBits) { return shortExponentBitsOf(nPBits); }

std::size_t algDHCtx::privateKeyBitsForTesting() const {
  return n_ && n_->privateKey ? static_cast<std::size_t>(BN_num_bits(n_->privateKey.get())) : 0;
}

algDHCtx::algDHCtx() : n_(std::make_unique<Numbers>()) {}
algDHCtx::~algDHCtx() = default;
algDHCtx::algDHCtx(algDHCtx&&) noexcept = default;
algDHCtx& algDHCtx::operator=(algDHCtx&&) noexcept = default;

algDHCtx::algDHCtx(const algDHCtx& other)
    : pubKeyLen(other.pubKeyLen),
      secKeyLen(other.secKeyLen),
      iVersion(other.iVersion),
      iState(other.iState),
      n_(std::make_unique<Numbers>()) {
  if (other.n_) {
    n_->privateKey = Dup(other.n_->privateKey);
    n_->publicKey = Dup(other.n_->publicKey);
    n_->P = Dup(other.n_->P);
    n_->G = Dup(other.n_->G);
    n_->secretKey = Dup(other.n_->secretKey);
  }
}

algDHCtx& algDHCtx::operator=(const algDHCtx& other) {
  if (this != &other) {
    algDHCtx copy(other);
    *this = std::move(copy);
  }
  return *this;
}

void algDHCtx::setPrivateKeyForTesting(ByteSpan privateKey) {
  if (!n_) n_ = std::make_unique<Numbers>();
  n_->privateKey = FromBytes(privateKey);
  if (n_->privateKey) BN_set_flags(n_->privateKey.get(), BN_FLG_CONSTTIME);
}

QmgssStatus algDHCtx::storeKeys(QmgssLogger* logger, ByteSpan pValue, ByteSpan gValue, std::size_t minPBits) {
  QmgssTrace trace(logger, "algDHCtx storeKeys");
  if (!n_) n_ = std::make_unique<Numbers>();
  if (pValue.empty() || gValue.empty()) {
    qmgssDebugf(logger, "storeKeys: P or G value is missing");
    return algFailure(ALG_ERR_DH_ERROR_INVALID_PARAMETER);
  }
  if (pValue.size() > kMaxDHValueBytes || gValue.size() > kMaxDHValueBytes) {
    qmgssDebugf(logger, "storeKeys: P or G value is longer than %v bytes", kMaxDHValueBytes);
    return algFailure(ALG_ERR_DH_ERROR_INVALID_PARAMETER);
  }
  Bn p = FromBytes(pValue);
  Bn g = FromBytes(gValue);
  if (!p || !g) return algFailure(ALG_ERR_DH_ERROR_INVALID_PARAMETER, DHCryptoError("dh: cannot read P or G"));
  // A modulus below 5 leaves no private key in [2, P-2]; an even one is no prime.
  if (BN_cmp(p.get(), BN_value_one()) <= 0 || BN_get_word(p.get()) < 5 || !BN_is_odd(p.get())) {
    qmgssDebugf(logger, "storeKeys: P value is not an odd number of at least 5");
    return algFailure(ALG_ERR_DH_ERROR_INVALID_PARAMETER);
  }
  const std::size_t nPBits = static_cast<std::size_t>(BN_num_bits(p.get()));
  if (nPBits < minPBits) {
    const std::string sWhy =
        qm::Sprintf("dh: the server's group has a prime of %v bits; at least %v bits are required", nPBits, minPBits);
    qmgssDebugf(logger, "storeKeys: %v", sWhy);
    return algFailure(ALG_ERR_DH_ERROR_INVALID_PARAMETER, qm::Error::New(sWhy));
  }
  // 2 <= G <= P-2: G = 1 or P-1 generates a subgroup of one or two elements.
  Bn pm2(BN_dup(p.get()));
  if (!pm2 || BN_sub_word(pm2.get(), 2) != 1)
    return algFailure(ALG_ERR_DH_ERROR_INVALID_PARAMETER, DHCryptoError("dh: cannot check G"));
  if (BN_cmp(g.get(), BN_value_one()) <= 0 || BN_cmp(g.get(), pm2.get()) > 0) {
    qmgssDebugf(logger, "storeKeys: G value is not within 2 and P-2");
    return algFailure(ALG_ERR_DH_ERROR_INVALID_PARAMETER,
                      qm::Error::New("dh: the server's generator is not within 2 and P-2"));
  }
  n_->P = std::move(p);
  n_->G = std::move(g);
  pubKeyLen = static_cast<std::int64_t>(pValue.size());
  secKeyLen = static_cast<std::int64_t>(pValue.size());
  return algSuccess(ALG_S_SUCCESS);
}

QmgssStatus algDHCtx::generateKeys(QmgssLogger* logger) {
  QmgssTrace trace(logger, "algDHGenerateKey");
  if (!n_) n_ = std::make_unique<Numbers>();
  if (!n_->P) {
    qmgssDebugf(logger, "generateKeys: P value is missing from DH context.");
    return algFailure(ALG_ERR_DH_P_KEY_NOT_SET);
  }
  if (!n_->G) {
    qmgssDebugf(logger, "generateKeys: G value is missing from DH context");
    return algFailure(ALG_ERR_DH_G_KEY_NOT_SET);
  }
  const BIGNUM* P = n_->P.get();
  if (!n_->privateKey || !InPrivateRange(n_->privateKey.get(), P)) {
    Bn x = drawPrivateExponent(P);
    if (!x) {
      const qm::Error cause = DHCryptoError("dh: random source failed");
      qmgssDebugf(logger, "Private key not able to be generated: %v", cause);
      return algFailure(ALG_ERR_DH_CANNOT_COMPUTE_KEY, cause);
    }
    n_->privateKey = std::move(x);
  }
  // The private exponent always takes the constant-time road (a copy of a
  // context does not carry the flag: BN_dup drops it).
  BN_set_flags(n_->privateKey.get(), BN_FLG_CONSTTIME);
  BnCtx ctx(BN_CTX_new());
  Bn y(BN_new());
  if (!ctx || !y || BN_mod_exp(y.get(), n_->G.get(), n_->privateKey.get(), P, ctx.get()) != 1) {
    const qm::Error cause = DHCryptoError("dh: cannot compute the public value");
    qmgssDebugf(logger, "Private key not able to be generated: %v", cause);
    return algFailure(ALG_ERR_DH_CANNOT_COMPUTE_KEY, cause);
  }
  n_->publicKey = std::move(y);
  return algSuccess(ALG_S_SUCCESS);
}

QmgssStatus algDHCtx::generateSecret(QmgssLogger* logger, ByteSpan peerPublicKey) {
  QmgssTrace trace(logger, "algDHCtx generateSecret");
  if (!n_) n_ = std::make_unique<Numbers>();
  if (!n_->P) {
    qmgssDebugf(logger, "generateSecret: P value is missing from DH context.");
    return algFailure(ALG_ERR_DH_P_KEY_NOT_SET);
  }
  if (!n_->G) {
    qmgssDebugf(logger, "generateSecret: G value is missing from DH context");
    return algFailure(ALG_ERR_DH_G_KEY_NOT_SET);
  }
  if (peerPublicKey.empty() || peerPublicKey.size() > kMaxDHValueBytes) {
    qmgssDebugf(logger, "generateSecret: peer public key is missing or too long");
    return algFailure(ALG_ERR_DH_ERROR_INVALID_PARAMETER);
  }
  if (!n_->privateKey) {
    qmgssDebugf(logger, "generateSecret: private key has not been generated");
    return algFailure(ALG_ERR_DH_CANNOT_COMPUTE_KEY);
  }
  const BIGNUM* P = n_->P.get();
  Bn y = FromBytes(peerPublicKey);
  Bn pm1(BN_dup(P));
  if (!y || !pm1 || BN_sub_word(pm1.get(), 1) != 1) {
    return algFailure(ALG_ERR_DH_CANNOT_COMPUTE_KEY, DHCryptoError("dh: cannot read the peer public value"));
  }
  // 1 < y < P-1: the values 0, 1 and P-1 (and anything not reduced) would
  // make the shared secret predictable.
  if (BN_cmp(y.get(), BN_value_one()) <= 0 || BN_cmp(y.get(), pm1.get()) >= 0) {
    qmgssDebugf(logger, "generateSecret: peer public key is out of range");
    return algFailure(ALG_ERR_DH_ERROR_INVALID_PARAMETER);
  }
  BN_set_flags(n_->privateKey.get(), BN_FLG_CONSTTIME);
  BnCtx ctx(BN_CTX_new());
  Bn s(BN_new());
  if (!ctx || !s || BN_mod_exp(s.get(), y.get(), n_->privateKey.get(), P, ctx.get()) != 1) {
    const qm::Error cause = DHCryptoError("dh: cannot compute the shared secret");
    qmgssDebugf(logger, "generateSecret: %v", cause);
    return algFailure(ALG_ERR_DH_CANNOT_COMPUTE_KEY, cause);
  }
  n_->secretKey = std::move(s);
  return algSuccess(ALG_S_SUCCESS);
}

QmgssStatus algDHCtx::getPublicKey(QmgssLogger* logger, Bytes& publicKey) {
  publicKey.clear();
  if (!n_ || !n_->publicKey) {
    qmgssDebugf(logger, "getPublicKey: publicKey is missing from DH context");
    return algFailure(ALG_ERR_DH_PUB_KEY_NOT_GEN);
  }
  const Bytes shortest = ToBytes(n_->publicKey.get());
  if (logger != nullptr && logger->HasDebugLog()) {
    logger->DebugLog(qm::Sprintf("getPublicKey before len=%v\n%v", shortest.size(), algHexDump(shortest)));
  }
  const std::size_t len = static_cast<std::size_t>(pubKeyLen);
  if (shortest.size() > len) return algFailure(ALG_ERR_DH_PUB_KEY_NOT_GEN);
  Bytes out(len, 0);
  std::copy(shortest.begin(), shortest.end(), out.begin() + static_cast<std::ptrdiff_t>(len - shortest.size()));
  if (logger != nullptr && logger->HasDebugLog()) {
    logger->DebugLog(qm::Sprintf("getPublicKey len=%v\n%v", pubKeyLen, algHexDump(out)));
  }
  publicKey = std::move(out);
  return algSuccess(ALG_S_SUCCESS);
}

QmgssStatus algDHCtx::getSecretKey(QmgssLogger* logger, Bytes& secretKey) {
  secretKey.clear();
  if (!n_ || !n_->secretKey) {
    qmgssDebugf(logger, "getSecretKey: secretKey is missing from DH context");
    return algFailure(ALG_ERR_DH_CANNOT_GET_MP_SEC);
  }
  Bytes shortest = ToBytes(n_->secretKey.get());
  qmgssDebugf(logger, "getSecretKey before len=%v", shortest.size());
  const std::size_t len = static_cast<std::size_t>(secKeyLen);
  if (shortest.size() > len) {
    OPENSSL_cleanse(shortest.data(), shortest.size());
    return algFailure(ALG_ERR_DH_CANNOT_GET_MP_SEC);
  }
  Bytes out(len, 0);
  std::copy(shortest.begin(), shortest.end(), out.begin());
  OPENSSL_cleanse(shortest.data(), shortest.size());
  qmgssDebugf(logger, "getSecretKey len=%v", secKeyLen);
  secretKey = std::move(out);
  return algSuccess(ALG_S_SUCCESS);
}

}  // namespace hwquelgss
