/*
 * Encrypts and decrypts with AES through OpenSSL's EVP interface. newCipher gives a QOP an unkeyed
 * context, and aesInitializeCipher then stores the key, its length and the mode that the later
 * calls read. aesEncrypt and aesDecrypt check input, mode and IV first and then take one of two
 * paths: the GCM modes run through GcmSetup and carry a tag, the others go through RunPlain with
 * padding added and removed here. aesReturnLength follows the same mode split.
 */
#include "hwquelgss/AlgAES.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>

#include <algorithm>
#include <limits>
#include <memory>

#include "hwquelgss/MinorStatusConst.h"
#include "platform/OpenSSLError.h"

namespace hwquelgss {
namespace {

// EVP_CIPHER_CTX_free also clears the key material held in the context, on whichever return path
// the pointer goes out of scope.
struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using CipherCtxPtr = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;

qm::Error CryptoError(std::string_view what) { return qm::OpenSSLError(what); }

// Takes the key length in bytes (16, 24 or 32) and gives null for any other length or an unlisted
// mode. CFB and CCM are not listed; aesEncrypt and aesDecrypt refuse both before they ask for a
// cipher.
const EVP_CIPHER* CipherFor(std::uint64_t keylen, std::uint64_t mode) {
  const int k = keylen == 16 ? 0 : keylen == 24 ? 1 : keylen == 32 ? 2 : -1;
  if (k < 0) return nullptr;
  switch (mode) {
    case QMGSS_MODE_CBC:
      return k == 0 ? EVP_aes_128_cbc() : k == 1 ? EVP_aes_192_cbc() : EVP_aes_256_cbc();
    case QMGSS_MODE_ECB:
      return k == 0 ? EVP_aes_128_ecb() : k == 1 ? EVP_aes_192_ecb() : EVP_aes_256_ecb();
    case QMGSS_MODE_OFB:
      return k == 0 ? EVP_aes_128_ofb() : k == 1 ? EVP_aes_192_ofb() : EVP_aes_256_ofb();
    case QMGSS_MODE_CTR:
      return k == 0 ? EVP_aes_128_ctr() : k == 1 ? EVP_aes_192_ctr() : EVP_aes_256_ctr();
    case QMGSS_MODE_GCM:
    case QMGSS_MODE_AEADGCM:
    case QMGSS_MODE_GCM96:
      return k == 0 ? EVP_aes_128_gcm() : k == 1 ? EVP_aes_192_gcm() : EVP_aes_256_gcm();
    default:
      return nullptr;
  }
}

bool IsGcm(std::uint64_t mode) {
  return mode == QMGSS_MODE_GCM || mode == QMGSS_MODE_AEADGCM || mode == QMGSS_MODE_GCM96;
}
// OFB is a stream mode and would work without padding, but it is padded here like CBC and ECB, so
// 20 bytes of plaintext become 32 of ciphertext. aesReturnLength must list the same modes.
bool IsPadded(std::uint64_t mode) {
  return mode == QMGSS_MODE_CBC || mode == QMGSS_MODE_ECB || mode == QMGSS_MODE_OFB;
}
// ECB is left out because it takes no IV, and the GCM modes because their nonce may have another
// length.
bool NeedsBlockIv(std::uint64_t mode) {
  return mode == QMGSS_MODE_CBC || mode == QMGSS_MODE_OFB || mode == QMGSS_MODE_CTR;
}

// Feeds `in` through the cipher in pieces small enough for its int lengths.
bool UpdateAll(EVP_CIPHER_CTX* ctx, ByteSpan in, Bytes& out, std::size_t& written) {
  // 2^30 fits in an int, so a 3 GiB input takes three calls. The caller must have sized `out`
  // beforehand, since nothing is grown here.
  constexpr std::size_t kPiece = std::size_t{1} << 30;
  written = 0;
  // With empty input no call is made and `written` stays 0; this happens when a GCM message
  // consists of the tag alone.
  for (std::size_t off = 0; off < in.size(); off += kPiece) {
    const std::size_t n = std::min(kPiece, in.size() - off);
    int got = 0;
    if (EVP_CipherUpdate(ctx, out.data() + written, &got, in.data() + off, static_cast<int>(n)) != 1) return false;
    written += static_cast<std::size_t>(got);
  }
  return true;
}

// One pass of a block mode without padding of its own.
qm::Error RunPlain(const EVP_CIPHER* type, bool encrypt, ByteSpan key, ByteSpan iv, ByteSpan in, Bytes& out) {
  CipherCtxPtr ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return CryptoError("cipher: cannot allocate context");
  // ECB arrives with an empty IV, which is handed to OpenSSL as null.
  const unsigned char* ivp = iv.empty() ? nullptr : iv.data();
  // OpenSSL pads block modes by default. That is switched off because aesEncrypt has already
  // padded the input and aesDecrypt checks the padding itself; with it on, a CBC message would be
  // padded twice.
  if (EVP_CipherInit_ex(ctx.get(), type, nullptr, key.data(), ivp, encrypt ? 1 : 0) != 1 ||
      EVP_CIPHER_CTX_set_padding(ctx.get(), 0) != 1) {
    return CryptoError("cipher: cannot set up the block mode");
  }
  // One block more than the input is the room EVP may need for its output; the resize after the
  // final call cuts it to what was really written.
  out.assign(in.size() + AES_BLOCK_SIZE, 0);
  std::size_t written = 0;
  int n2 = 0;
  if (!UpdateAll(ctx.get(), in, out, written) || EVP_CipherFinal_ex(ctx.get(), out.data() + written, &n2) != 1) {
    out.clear();
    return CryptoError("cipher: block operation failed");
  }
  out.resize(written + static_cast<std::size_t>(n2));
  return qm::Error();
}

// The order of the three calls matters: the cipher type comes first, then the nonce length, and
// only then the key and nonce, because OpenSSL reads as many nonce bytes as the length set before
// (12 unless changed).
qm::Error GcmSetup(EVP_CIPHER_CTX* ctx, const EVP_CIPHER* type, bool encrypt, ByteSpan key, ByteSpan iv) {
  if (iv.size() > static_cast<std::size_t>(std::numeric_limits<int>::max())) {
    return qm::Error::New("cipher: nonce too long for GCM");
  }
  if (EVP_CipherInit_ex(ctx, type, nullptr, nullptr, nullptr, encrypt ? 1 : 0) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(iv.size()), nullptr) != 1 ||
      EVP_CipherInit_ex(ctx, nullptr, nullptr, key.data(), iv.data(), encrypt ? 1 : 0) != 1) {
    return CryptoError("cipher: cannot set up GCM with this nonce size");
  }
  return qm::Error();
}

}  // namespace

// Freeing the vector would leave the key bytes in memory, so they are overwritten first, by a call
// that the compiler does not drop.
algAESCtx::~algAESCtx() {
  if (!cipherKey_.empty()) OPENSSL_cleanse(cipherKey_.data(), cipherKey_.size());
}

QmgssStatus newCipher(algQOP* algQop) {
  if (algQop == nullptr) return algFailure(ALG_ERR_AES_INVALID_PARAMETER);
  if (algQop->cipher != QMGSS_ALG_NAME_AES) {
    // A QOP with another cipher loses any context it had, so it cannot go on with an AES one.
    algQop->cipherCtx.reset();
    return algFailure(ALG_ERR_AES_INVALID_QOP);
  }
  // The new context has no key yet: aesEncrypt and aesDecrypt fail with ALG_ERR_AES_CTX_NOT_VALID
  // at the latest until aesInitializeCipher has succeeded.
  algQop->cipherCtx = std::make_shared<algAESCtx>();
  return algSuccess(ALG_S_SUCCESS);
}

QmgssStatus aesPKCS5Padding(QmgssLogger*, ByteSpan unpadded, std::size_t blockSize, Bytes& padded) {
  // The padding length must fit in one byte, hence the limit of 255; an unusable size falls back
  // to the AES block.
  if (blockSize == 0 || blockSize > 255) blockSize = AES_BLOCK_SIZE;
  // n runs from 1 to blockSize and is never 0. With blocks of 16, 20 bytes get 12 bytes of value
  // 12, and 16 bytes get a whole block of value 16, so the last byte always tells how much to
  // remove.
  const std::size_t n = blockSize - unpadded.size() % blockSize;
  padded.assign(unpadded.begin(), unpadded.end());
  padded.insert(padded.end(), n, static_cast<std::uint8_t>(n));
  return algSuccess();
}

QmgssStatus algAESCtx::aesInitializeCipher(QmgssLogger* logger, const algQOP& qop, ByteSpan key) {
  QmgssTrace trace(logger, "algAESCtxAesInitializeCipher");
  if (version != AES_VERSION) {
    qmgssDebugf(logger, "aesInitializeCipher: algAESCtx %d version does not match expected %d.", version,
                AES_VERSION);
    return algFailure(ALG_ERR_AES_CTX_NOT_VALID);
  }
  if (qop.cipher != QMGSS_ALG_NAME_AES) {
    qmgssDebugf(logger, "aesInitializeCipher: QOP cipher is not AES: %d", qop.cipher);
    return algFailure(ALG_ERR_AES_INVALID_QOP);
  }
  switch (qop.keySize) {
    case AES_128:
    case AES_192:
    case AES_256:
      // keySize counts bits and keylen bytes: 256 gives 32, the form CipherFor expects.
      keylen = qop.keySize / 8;
      break;
    default:
      qmgssDebugf(logger, "aesInitializeCipher: QOP keySize (%d) not a legal value", qop.keySize);
      return algFailure(ALG_ERR_AES_INVALID_KEY_LENGTH);
  }
  // A longer key is accepted, and its bytes past keylen are ignored.
  if (key.size() < keylen) {
    qmgssDebugf(logger, "aesInitializeCipher: length of key is less than context keylength");
    return algFailure(ALG_ERR_AES_INSUFFCIENT_KEY);
  }
  Bytes newKey(key.begin(), key.begin() + static_cast<std::ptrdiff_t>(keylen));
  // Making a block cipher from the key proves that the key is usable.
  CipherCtxPtr probe(EVP_CIPHER_CTX_new());
  // ECB serves for the trial whatever the QOP's mode is, since it needs no IV.
  if (!probe || EVP_EncryptInit_ex(probe.get(), CipherFor(keylen, QMGSS_MODE_ECB), nullptr, newKey.data(), nullptr) != 1) {
    const qm::Error cause = CryptoError("aes: cannot make the block cipher");
    OPENSSL_cleanse(newKey.data(), newKey.size());
    qmgssDebugf(logger, "aesInitializeCipher: error when generating encryption and decryption keys");
    return algFailure(ALG_ERR_AES_ERROR_ENCRYPT_KEY, cause);
  }
  // The former key is wiped only once the new one has proved usable, and before the move, which
  // would release its memory with the bytes still in it.
  if (!cipherKey_.empty()) OPENSSL_cleanse(cipherKey_.data(), cipherKey_.size());
  cipherKey_ = std::move(newKey);
  // The mode is copied without a check; aesEncrypt and aesDecrypt refuse a bad one. A later change
  // to the QOP's mode has no effect until this method runs again.
  qopMode = qop.mode;
  return algSuccess();
}

QmgssStatus algAESCtx::aesEncrypt(QmgssLogger* logger, ByteSpan source, ByteSpan iv, Bytes& encrypted,
                                  Bytes& authTag) {
  QmgssTrace trace(logger, "algAESCtxAesEncrypt");
  // Clearing first leaves both outputs empty on every failure. For that reason `source` and `iv`
  // must not be views into them.
  encrypted.clear();
  authTag.clear();
  const std::uint64_t mode = qopMode;
  if (source.empty()) {
    qmgssDebugf(logger, "aesEncrypt: Input is missing");
    return algFailure(ALG_ERR_AES_INVALID_PARAMETER);
  }
  // ECB skips these checks, and an IV passed with it is ignored.
  if (mode != QMGSS_MODE_ECB) {
    if (iv.empty()) {
      qmgssDebugf(logger, "aesEncrypt: IV is missing");
      return algFailure(ALG_ERR_AES_INVALID_PARAMETER);
    }
    if (mode == QMGSS_MODE_CFB) {
      qmgssDebugf(logger, "CFB legacy mode is no longer supported");
      return algFailure(ALG_ERR_AES_ERROR_INVALID_MODE);
    }
    if (mode <= MODE_MINIMUM_VALUE || mode >= MODE_MAXIMUM_VALUE) {
      qmgssDebugf(logger, "aesEncrypt: QOP mode value (%d) is out of bounds", mode);
      return algFailure(ALG_ERR_AES_ERROR_INVALID_MODE);
    }
  }
  // OpenSSL gets the IV as a bare pointer and reads a full block from it, so a shorter one would
  // be read past its end.
  if (NeedsBlockIv(mode) && iv.size() != AES_BLOCK_SIZE) return algFailure(ALG_ERR_AES_INVALID_PARAMETER);
  if (mode == QMGSS_MODE_CCM) {
    qmgssDebugf(logger, "Not currently supported");
    return algFailure(ALG_ERR_AES_ERROR_INVALID_MODE);
  }
  // The other GCM modes accept any nonempty nonce length that GcmSetup can set.
  if (mode == QMGSS_MODE_GCM96 && iv.size() != 12) {
    qmgssDebugf(logger, "aesEncrypt: Length of iv (%d) doesn't conform to 96-bit (12-byte) requirement", iv.size());
    return algFailure(ALG_ERR_AES_INVALID_PARAMETER);
  }
  if (cipherKey_.empty()) {
    // Used before aesInitializeCipher succeeded.
    return algFailure(ALG_ERR_AES_CTX_NOT_VALID);
  }
  const EVP_CIPHER* type = CipherFor(keylen, mode);

  if (IsGcm(mode)) {
    CipherCtxPtr ctx(EVP_CIPHER_CTX_new());
    qm::Error err = ctx ? GcmSetup(ctx.get(), type, true, cipherKey_, iv) : CryptoError("cipher: cannot allocate context");
    if (err) {
      qmgssDebugf(logger, "aesEncrypt: Could not create new cipher wrapped with GCM, returned error %v", err);
      return algFailure(ALG_ERR_AES_INVALID_PARAMETER, err);
    }
    Bytes out(source.size() + AES_BLOCK_SIZE, 0);
    Bytes tag(AES_GCM_TAG_SIZE, 0);
    std::size_t n1 = 0;
    int n2 = 0;
    // The tag exists only after the final call, so it has to be fetched last.
    if (!UpdateAll(ctx.get(), source, out, n1) || EVP_EncryptFinal_ex(ctx.get(), out.data() + n1, &n2) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(tag.size()), tag.data()) != 1) {
      return algFailure(ALG_ERR_AES_INVALID_PARAMETER, CryptoError("cipher: GCM seal failed"));
    }
    out.resize(n1 + static_cast<std::size_t>(n2));
    // The tag is returned apart from the ciphertext. The caller has to append it before passing
    // the message to aesDecrypt, which looks for it in the last 16 bytes.
    encrypted = std::move(out);
    // Copied into the member before the move below empties `tag`.
    auth_tag = tag;
    authTag = std::move(tag);
    return algSuccess();
  }

  Bytes input;
  if (IsPadded(mode)) {
    aesPKCS5Padding(logger, source, AES_BLOCK_SIZE, input);
  } else {
    input.assign(source.begin(), source.end());
  }
  const ByteSpan useIv = mode == QMGSS_MODE_ECB ? ByteSpan() : iv;
  if (qm::Error err = RunPlain(type, true, cipherKey_, useIv, input, encrypted)) {
    return algFailure(ALG_ERR_AES_INVALID_PARAMETER, err);
  }
  return algSuccess();
}

QmgssStatus algAESCtx::aesDecrypt(QmgssLogger* logger, ByteSpan encrypted, ByteSpan iv, Bytes& decrypted) {
  QmgssTrace trace(logger, "algAESCtxAesDecrypt");
  decrypted.clear();
  const std::uint64_t mode = qopMode;
  if (encrypted.empty()) {
    qmgssDebugf(logger, "aesDecrypt: Encrypted input is missing");
    return algFailure(ALG_ERR_AES_INVALID_PARAMETER);
  }
  if (mode != QMGSS_MODE_ECB) {
    if (iv.empty()) {
      qmgssDebugf(logger, "aesDecrypt: IV is missing");
      return algFailure(ALG_ERR_AES_INVALID_PARAMETER);
    }
    if (mode == QMGSS_MODE_CFB) {
      qmgssDebugf(logger, "CFB legacy mode is no longer supported");
      return algFailure(ALG_ERR_AES_ERROR_INVALID_MODE);
    }
    if (mode <= MODE_MINIMUM_VALUE || mode >= MODE_MAXIMUM_VALUE) {
      qmgssDebugf(logger, "aesDecrypt: QOP mode value (%d) is out of bounds", mode);
      return algFailure(ALG_ERR_AES_ERROR_INVALID_MODE);
    }
  }
  if (NeedsBlockIv(mode) && iv.size() != AES_BLOCK_SIZE) return algFailure(ALG_ERR_AES_INVALID_PARAMETER);
  // CBC and ECB decrypt whole blocks only, so an input of 20 bytes is refused before the cipher
  // runs.
  if ((mode == QMGSS_MODE_CBC || mode == QMGSS_MODE_ECB) && encrypted.size() % AES_BLOCK_SIZE != 0) {
    if (mode == QMGSS_MODE_ECB) {
      qmgssDebugf(logger, "aesDecrypt: length of encrypted input (%d) is not a multiple of the block size %d",
                  encrypted.size(), AES_BLOCK_SIZE);
    }
    return algFailure(ALG_ERR_AES_INVALID_DATA_LENGTH);
  }
  if (mode == QMGSS_MODE_CCM) {
    qmgssDebugf(logger, "Not currently supported");
    return algFailure(ALG_ERR_AES_ERROR_INVALID_MODE);
  }
  if (mode == QMGSS_MODE_GCM96 && iv.size() != 12) {
    qmgssDebugf(logger, "aesDecrypt: Length of iv (%d) doesn't conform to 96-bit (12-byte) requirement", iv.size());
    return algFailure(ALG_ERR_AES_INVALID_PARAMETER);
  }
  if (cipherKey_.empty()) return algFailure(ALG_ERR_AES_CTX_NOT_VALID);
  const EVP_CIPHER* type = CipherFor(keylen, mode);

  if (IsGcm(mode)) {
    CipherCtxPtr ctx(EVP_CIPHER_CTX_new());
    qm::Error err = ctx ? GcmSetup(ctx.get(), type, false, cipherKey_, iv) : CryptoError("cipher: cannot allocate context");
    if (err) {
      qmgssDebugf(logger, "aesDecrypt: Could not create GCM context, returned error %v", err);
      return algFailure(ALG_ERR_AES_INVALID_PARAMETER, err);
    }
    // One error serves both a message too short to hold a tag and a tag that does not match, so
    // the caller gets the same status for either.
    const qm::Error authFailed = qm::Error::New("cipher: message authentication failed");
    if (encrypted.size() < AES_GCM_TAG_SIZE) {
      qmgssDebugf(logger, "aesDecrypt: Could not decrypt encrypted bytes, returned error %v", authFailed);
      return algFailure(ALG_ERR_SHA_INVALID_DIGEST, authFailed);
    }
    // Of 36 bytes, the first 20 are ciphertext and the last 16 the tag. Exactly 16 bytes leave an
    // empty ciphertext, whose tag is still checked.
    const std::size_t ctLen = encrypted.size() - AES_GCM_TAG_SIZE;
    Bytes tag(encrypted.begin() + static_cast<std::ptrdiff_t>(ctLen), encrypted.end());
    Bytes out(ctLen + AES_BLOCK_SIZE, 0);
    std::size_t n1 = 0;
    int n2 = 0;
    // The tag must be set before the final call, which is the step that compares it. Until then
    // `out` holds plaintext that is not yet authenticated, so it reaches `decrypted` only after
    // success.
    const bool ok =
        UpdateAll(ctx.get(), encrypted.first(ctLen), out, n1) &&
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(tag.size()), tag.data()) == 1 &&
        EVP_DecryptFinal_ex(ctx.get(), out.data() + n1, &n2) == 1;
    // The failure is reported through authFailed, so OpenSSL's entries are removed from the
    // thread's error queue, where a later reader could take them for its own.
    ERR_clear_error();
    if (!ok) {
      OPENSSL_cleanse(out.data(), out.size());
      qmgssDebugf(logger, "aesDecrypt: Could not decrypt encrypted bytes, returned error %v", authFailed);
      return algFailure(ALG_ERR_SHA_INVALID_DIGEST, authFailed);
    }
    out.resize(n1 + static_cast<std::size_t>(n2));
    decrypted = std::move(out);
    return algSuccess();
  }

  const ByteSpan useIv = mode == QMGSS_MODE_ECB ? ByteSpan() : iv;
  // Decrypting into a local buffer keeps `decrypted` empty when the padding turns out to be wrong.
  Bytes out;
  if (qm::Error err = RunPlain(type, false, cipherKey_, useIv, encrypted, out)) {
    return algFailure(ALG_ERR_AES_INVALID_PARAMETER, err);
  }
  if (IsPadded(mode) && !out.empty()) {
    // PKCS#7: the last byte n (1..16) names how many bytes to drop, and all
    // of them hold n. A last byte of 0 removes nothing.
    const std::size_t n = out.back();
    // OFB output can be shorter than a block, so n is also held against the real size; otherwise 5
    // bytes ending in 9 would make the loop's start index wrap around.
    bool good = n <= AES_BLOCK_SIZE && n <= out.size();
    if (good && n > 0) {
      unsigned char diff = 0;
      // Differences are gathered over all n bytes without an early exit. For n = 3 a tail of 3 3 3
      // leaves diff at 0, while 7 3 3 gives 4 and is refused.
      for (std::size_t i = out.size() - n; i < out.size(); ++i) diff |= static_cast<unsigned char>(out[i] ^ n);
      good = diff == 0;
    }
    if (!good) {
      OPENSSL_cleanse(out.data(), out.size());
      qmgssDebugf(logger, "aesDecrypt: the padding of the decrypted data is not valid");
      return algFailure(ALG_ERR_AES_INVALID_DATA_LENGTH);
    }
    out.resize(out.size() - n);
  }
  decrypted = std::move(out);
  return algSuccess();
}

QmgssStatus algAESCtx::aesReturnLength(QmgssLogger* logger, std::uint64_t plainDataLength,
                                       std::uint64_t& encryptedLength) {
  encryptedLength = 0;
  switch (qopMode) {
    case QMGSS_MODE_CBC:
    case QMGSS_MODE_ECB:
    case QMGSS_MODE_OFB:
      // Must agree with aesPKCS5Padding: 20 gives 20 + 16 - 4 = 32, and 16 gives 32 because a full
      // block is added.
      encryptedLength = plainDataLength + AES_BLOCK_SIZE - plainDataLength % AES_BLOCK_SIZE;
      return algSuccess();
    case QMGSS_MODE_GCM:
    case QMGSS_MODE_CTR:
    case QMGSS_MODE_AEADGCM:
    case QMGSS_MODE_GCM96:
      // These modes keep the plaintext's length; for GCM the caller must allow for the tag
      // separately.
      encryptedLength = plainDataLength;
      return algSuccess();
    case QMGSS_MODE_CCM:
      qmgssDebugf(logger, "Not currently supported");
      return algFailure(ALG_ERR_AES_ERROR_INVALID_MODE);
    default:
      qmgssDebugf(logger, "Block mode not supported");
      return algFailure(ALG_ERR_AES_ERROR_INVALID_MODE);
  }
}

}  // namespace hwquelgss
