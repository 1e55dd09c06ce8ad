// The AES cipher context behind the cipherCtx slot of a QOP record: CBC,
// ECB and OFB with PKCS#7 padding (16-byte blocks), CTR, and GCM with any
// nonce length (modes 5 and 8) or a 12-byte nonce (mode 9), the 16-byte tag
// kept apart from the ciphertext.
#pragma once

#include <cstddef>
#include <cstdint>

#include "hwquelgss/Alg.h"
#include "hwquelgss/Qop.h"

namespace hwquelgss {

inline constexpr std::int64_t AES_VERSION = 0x7890ABCD;
inline constexpr std::uint64_t AES_128 = 128;
inline constexpr std::uint64_t AES_192 = 192;
inline constexpr std::uint64_t AES_256 = 256;
inline constexpr std::size_t AES_BLOCK_SIZE = 16;
inline constexpr std::size_t AES_GCM_TAG_SIZE = 16;

class algAESCtx final : public algCipherFn {
 public:
  algAESCtx() = default;
  ~algAESCtx() override;
  algAESCtx(const algAESCtx&) = delete;
  algAESCtx& operator=(const algAESCtx&) = delete;

  QmgssStatus aesDecrypt(QmgssLogger* logger, ByteSpan encrypted, ByteSpan iv, Bytes& decrypted) override;
  QmgssStatus aesEncrypt(QmgssLogger* logger, ByteSpan source, ByteSpan iv, Bytes& encrypted,
                         Bytes& authTag) override;
  QmgssStatus aesInitializeCipher(QmgssLogger* logger, const algQOP& qop, ByteSpan key) override;
  QmgssStatus aesReturnLength(QmgssLogger* logger, std::uint64_t plainDataLength,
                              std::uint64_t& encryptedLength) override;

  std::int64_t version = AES_VERSION;
  std::uint64_t keylen = 0;   // 16, 24 or 32 once keyed
  std::uint64_t qopMode = 0;  // the QOP's mode, copied when keyed
  Bytes auth_tag;             // tag of the most recent GCM encryption

 private:
  Bytes cipherKey_;  // the AES key (keylen bytes); empty until keyed
};

// Attaches a fresh AES context to the record (cipher must be AES); any
// other cipher clears the record's cipherCtx and fails.
QmgssStatus newCipher(algQOP* algQop);

// Appends n = blockSize - (length mod blockSize) bytes of value n.
QmgssStatus aesPKCS5Padding(QmgssLogger* logger, ByteSpan unpadded, std::size_t blockSize, Bytes& padded);

}  // namespace hwquelgss
