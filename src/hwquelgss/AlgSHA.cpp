/*
 * Computes and checks plain digests and HMACs with OpenSSL for the digestCtx slot of a QOP record.
 * newDigest attaches a context for the record's digest id, and setKeyInDigestCtx must succeed on
 * it before either HMAC method will run; the plain digest methods need no key. The four computing
 * methods first validate the context, then hash in one go: HMACs through OpenSSL's one-shot call,
 * digests through a hash object made by the factory from getHashType. The generating methods also
 * leave their result in md, while the verifying ones leave the context unchanged.
 */
#include "hwquelgss/AlgSHA.h"

#include <algorithm>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "hwquelgss/MinorStatusConst.h"

namespace hwquelgss {
namespace {

// Doubles as the test for a supported digest: callers treat nullptr as an unknown id. The returned
// tables belong to OpenSSL and are never freed here.
const EVP_MD* MdFor(std::uint64_t digestId) {
  switch (digestId) {
    case QMGSS_ALG_NAME_SHA1:
      return EVP_sha1();
    case QMGSS_ALG_NAME_SHA256:
      return EVP_sha256();
    case QMGSS_ALG_NAME_SHA512:
      return EVP_sha512();
    default:
      return nullptr;
  }
}

// A running hash over one OpenSSL context, which it owns and frees; copying is deleted because two
// owners would free the same context twice.
class EvpHash final : public algHash {
 public:
  explicit EvpHash(const EVP_MD* md) : md_(md), ctx_(EVP_MD_CTX_new()) {
    if (ctx_ != nullptr) EVP_DigestInit_ex(ctx_, md_, nullptr);
  }
  ~EvpHash() override { EVP_MD_CTX_free(ctx_); }
  EvpHash(const EvpHash&) = delete;
  EvpHash& operator=(const EvpHash&) = delete;

  void Write(ByteSpan data) override {
    if (ctx_ != nullptr && !data.empty()) EVP_DigestUpdate(ctx_, data.data(), data.size());
  }
  // Finalises a copy, since finalising ends an OpenSSL context. The running state stays open, so
  // Write(a), Sum, Write(b), Sum gives the hash of a and then of a followed by b.
  Bytes Sum() override {
    Bytes out(static_cast<std::size_t>(EVP_MD_get_size(md_)), 0);
    EVP_MD_CTX* copy = EVP_MD_CTX_new();
    unsigned int n = 0;
    if (copy != nullptr && ctx_ != nullptr && EVP_MD_CTX_copy_ex(copy, ctx_) == 1 &&
        EVP_DigestFinal_ex(copy, out.data(), &n) == 1) {
      out.resize(n);
    }
    EVP_MD_CTX_free(copy);
    return out;
  }
  std::size_t Size() const override { return static_cast<std::size_t>(EVP_MD_get_size(md_)); }

 private:
  const EVP_MD* md_;
  EVP_MD_CTX* ctx_;
};

// Equal lengths and equal bytes, in time independent of where they differ.
bool ConstantTimeEqual(ByteSpan a, ByteSpan b) {
  // The length test comes first because CRYPTO_memcmp reads a.size() bytes from both sides. A
  // truncated digest therefore never matches, even if its bytes are a correct prefix.
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// A failed step: its Major and minor, a new error caused by its error.
QmgssStatus StepFailed(const QmgssStatus& step) {
  QmgssStatus st{step.Major, step.Minor, qm::Error()};
  // st.Err is still empty while the text is formatted, so the new message does not repeat the
  // step's error, which is passed separately as the cause.
  st.Err = qmgssErrorSkip(1, step.Err, formatQmgssStatusErrOnly(st));
  return st;
}

}  // namespace

// SHA-1 has a version of its own; SHA-256 and SHA-512 share SHA256_VERSION, so only the digest
// field tells those two apart.
algSHACtx::algSHACtx(std::uint64_t digestId)
    : version(digestId == QMGSS_ALG_NAME_SHA1 ? SHA1_VERSION : SHA256_VERSION), digest(digestId) {}

// Wipes the key before its memory is released; OPENSSL_cleanse is used because a plain memset just
// before a free may be optimised away.
algSHACtx::~algSHACtx() {
  if (!key.empty()) OPENSSL_cleanse(key.data(), key.size());
}

QmgssStatus newDigest(algQOP* algQop) {
  if (algQop == nullptr) return algFailure(ALG_ERR_AES_INVALID_PARAMETER);
  if (MdFor(algQop->digest) == nullptr) {
    // Drops an earlier context, so the record does not keep one that disagrees with its digest id.
    algQop->digestCtx.reset();
    return algFailure(ALG_ERR_AES_INVALID_QOP);
  }
  algQop->digestCtx = std::make_shared<algSHACtx>(algQop->digest);
  return algSuccess(ALG_S_SUCCESS);
}

QmgssStatus algSHACtx::validateAlgSHACtx(QmgssLogger*) {
  if (version != SHA1_VERSION && version != SHA256_VERSION) return algFailure(ALG_ERR_SHA_CTX_NOT_VALID);
  if (MdFor(digest) == nullptr) return algFailure(ALG_ERR_SHA_INVALID_DIGEST);
  return algSuccess(ALG_S_SUCCESS);
}

QmgssStatus algSHACtx::getHashType(QmgssLogger*, algHashFactory& hashType) {
  hashType = nullptr;
  const EVP_MD* md = MdFor(digest);
  if (md == nullptr) return algFailure(ALG_ERR_SHA_INVALID_DIGEST);
  // Captures the OpenSSL table pointer and not this context, so the factory stays usable after the
  // context is gone. Each call starts an independent hash.
  hashType = [md]() -> std::unique_ptr<algHash> { return std::make_unique<EvpHash>(md); };
  return algSuccess(ALG_S_SUCCESS);
}

QmgssStatus algSHACtx::getDigestLength(QmgssLogger*, std::uint32_t& digestLength) {
  digestLength = 0;
  const EVP_MD* md = MdFor(digest);
  if (md == nullptr) return algFailure(ALG_ERR_SHA_INVALID_DIGEST);
  // In bytes: 20 for SHA-1, 32 for SHA-256 and 64 for SHA-512.
  digestLength = static_cast<std::uint32_t>(EVP_MD_get_size(md));
  return algSuccess(ALG_S_SUCCESS);
}

QmgssStatus algSHACtx::setKeyInDigestCtx(QmgssLogger* logger, const algQOP& algQop, ByteSpan keyBytes,
                                         std::uint32_t& outKeyLen) {
  outKeyLen = 0;
  if (QmgssStatus st = validateAlgSHACtx(logger); st.Major != ALG_SUCCESS) {
    qmgssDebugf(logger, "setKeyInDigestCtx: validateAlgSHACtx failed: %v", st);
    return StepFailed(st);
  }
  // A floor for any key size, tested before keySize: 10 bytes fail here even when keySize is
  // unsupported, while 20 bytes pass and fail further down if keySize is 256.
  if (keyBytes.size() < 16) return algFailure(ALG_ERR_DIGEST_INSUFFCIENT_MIN_KEY);
  std::uint64_t wanted = 0;
  switch (algQop.keySize) {
    case 128:
    case 192:
    case 256:
      wanted = algQop.keySize / 8;
      break;
    default:
      return algFailure(ALG_ERR_DIGEST_INVALID_KEY_LENGTH);
  }
  // The key length is recorded only together with the key, so that a
  // failed call never leaves a context that would MAC under an empty key.
  if (keyBytes.size() < wanted) return algFailure(ALG_ERR_DIGEST_INSUFFCIENT_KEY);
  // Nothing can fail from here on, so a refused call leaves the earlier key in place. The old key
  // is wiped before the new one is copied, so keyBytes must not point into key itself.
  if (!key.empty()) OPENSSL_cleanse(key.data(), key.size());
  // Only the leading bytes are used: with keySize 128 and 32 bytes of input, the first 16 become
  // the key.
  key.assign(keyBytes.begin(), keyBytes.begin() + static_cast<std::ptrdiff_t>(wanted));
  keyLen = wanted;
  outKeyLen = static_cast<std::uint32_t>(wanted);
  return algSuccess(ALG_S_SUCCESS);
}

QmgssStatus algSHACtx::generateHMAC(QmgssLogger* logger, ByteSpan abyData, Bytes& abyDigest) {
  abyDigest.clear();
  if (QmgssStatus st = validateAlgSHACtx(logger); st.Major != ALG_SUCCESS) {
    qmgssDebugf(logger, "generateHMAC: validateAlgSHACtx failed: %v", st);
    return StepFailed(st);
  }
  if (abyData.empty()) return algFailure(ALG_ERR_SHA_INVALID_PARAMETER);
  if (keyLen == 0) return algFailure(ALG_ERR_DIGEST_KEY_NOT_INTIALIZED);
  algHashFactory factory;
  if (QmgssStatus st = getHashType(logger, factory); st.Major != ALG_SUCCESS) {
    qmgssDebugf(logger, "generateHMAC: getHashType failed: %v", st);
    return StepFailed(st);
  }
  std::uint32_t length = 0;
  if (QmgssStatus st = getDigestLength(logger, length); st.Major != ALG_SUCCESS) {
    qmgssDebugf(logger, "generateHMAC: getDigestLength failed: %v", st);
    return StepFailed(st);
  }
  // Sized for the largest digest, then cut to the n bytes written, such as 20 for SHA-1.
  Bytes out(EVP_MAX_MD_SIZE, 0);
  unsigned int n = 0;
  if (HMAC(MdFor(digest), key.data(), static_cast<int>(key.size()), abyData.data(), abyData.size(), out.data(), &n) ==
      nullptr) {
    return algFailure(ALG_ERR_SHA_INVALID_PARAMETER, qm::Error::New("hmac: computation failed"));
  }
  out.resize(n);
  md = out;
  abyDigest.assign(out.begin(), out.begin() + std::min<std::ptrdiff_t>(length, static_cast<std::ptrdiff_t>(n)));
  return algSuccess(ALG_S_SUCCESS);
}

QmgssStatus algSHACtx::verifyHMAC(QmgssLogger* logger, ByteSpan abyData, ByteSpan abyDigest) {
  if (QmgssStatus st = validateAlgSHACtx(logger); st.Major != ALG_SUCCESS) {
    qmgssDebugf(logger, "verifyHMAC: validateAlgSHACtx failed: %v", st);
    return StepFailed(st);
  }
  // The key is checked before the data here, the reverse of generateHMAC, so an unkeyed context
  // given empty data reports the missing key.
  if (keyLen == 0) return algFailure(ALG_ERR_DIGEST_KEY_NOT_INTIALIZED);
  if (abyData.empty() || abyDigest.empty()) return algFailure(ALG_ERR_SHA_INVALID_PARAMETER);
  algHashFactory factory;
  if (QmgssStatus st = getHashType(logger, factory); st.Major != ALG_SUCCESS) {
    qmgssDebugf(logger, "verifyHMAC: getHashType failed: %v", st);
    return StepFailed(st);
  }
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  if (HMAC(MdFor(digest), key.data(), static_cast<int>(key.size()), abyData.data(), abyData.size(), out, &n) ==
      nullptr) {
    return algFailure(ALG_ERR_SHA_INVALID_PARAMETER, qm::Error::New("hmac: computation failed"));
  }
  // A mismatch returns the same code as an unsupported digest id, which validation has already
  // ruled out by this point.
  if (!ConstantTimeEqual(ByteSpan(out, n), abyDigest)) return algFailure(ALG_ERR_SHA_INVALID_DIGEST);
  return algSuccess(ALG_S_SUCCESS);
}

QmgssStatus algSHACtx::generateDigest(QmgssLogger* logger, ByteSpan abyData, Bytes& abyDigest) {
  abyDigest.clear();
  if (QmgssStatus st = validateAlgSHACtx(logger); st.Major != ALG_SUCCESS) {
    qmgssDebugf(logger, "generateDigest: validateAlgSHACtx failed: %v", st);
    return StepFailed(st);
  }
  if (abyData.empty()) return algFailure(ALG_ERR_SHA_INVALID_PARAMETER);
  algHashFactory factory;
  if (QmgssStatus st = getHashType(logger, factory); st.Major != ALG_SUCCESS) {
    qmgssDebugf(logger, "generateDigest: getHashType failed: %v", st);
    return StepFailed(st);
  }
  std::uint32_t length = 0;
  if (QmgssStatus st = getDigestLength(logger, length); st.Major != ALG_SUCCESS) {
    qmgssDebugf(logger, "generateDigest: getDigestLength failed: %v", st);
    return StepFailed(st);
  }
  std::unique_ptr<algHash> h = factory();
  h->Write(abyData);
  md = h->Sum();
  // Taking the smaller of the two lengths keeps the end iterator inside md.
  abyDigest.assign(md.begin(), md.begin() + std::min<std::ptrdiff_t>(length, static_cast<std::ptrdiff_t>(md.size())));
  return algSuccess(ALG_S_SUCCESS);
}

QmgssStatus algSHACtx::verifyDigest(QmgssLogger* logger, ByteSpan abyData, ByteSpan abyDigest) {
  if (QmgssStatus st = validateAlgSHACtx(logger); st.Major != ALG_SUCCESS) {
    qmgssDebugf(logger, "verifyDigest: validateAlgSHACtx failed: %v", st);
    return StepFailed(st);
  }
  if (abyData.empty() || abyDigest.empty()) return algFailure(ALG_ERR_SHA_INVALID_PARAMETER);
  algHashFactory factory;
  if (QmgssStatus st = getHashType(logger, factory); st.Major != ALG_SUCCESS) {
    qmgssDebugf(logger, "verifyDigest: getHashType failed: %v", st);
    return StepFailed(st);
  }
  std::unique_ptr<algHash> h = factory();
  h->Write(abyData);
  // The temporary from Sum lives until the whole condition has been evaluated, so the span over it
  // stays valid during the comparison.
  if (!ConstantTimeEqual(h->Sum(), abyDigest)) return algFailure(ALG_ERR_SHA_INVALID_DIGEST);
  return algSuccess(ALG_S_SUCCESS);
}

}  // namespace hwquelgss
