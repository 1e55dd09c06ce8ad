// Signing primitives of the identity-provider logon: SHA-2 digests, RSA
// signatures for the JWS algorithms RS256, RS384 and RS512 (RSASSA-PKCS1-v1_5),
// the compact JWS form, RSA private keys from PKCS#8 PEM files and JSON Web
// Key files, and the "x5t" thumbprint of a certificate file.
//
// Nothing here logs file contents, key members or keys; a thumbprint may be
// logged.
#pragma once

#include <openssl/types.h>

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/Result.h"
#include "platform/SourceLocation.h"
#include "quelmarksql/base/SessionTag.h"

namespace quelmarksql {


// A private key as the platform's cryptography holds it; shared, immutable.
class PrivateKey {
 public:
  PrivateKey() = default;
  explicit PrivateKey(EVP_PKEY* pkey);  // takes ownership
  EVP_PKEY* get() const { return m_pkey.get(); }
  explicit operator bool() const { return m_pkey != nullptr; }
  // The modulus size in bits (0 without a key).
  int Bits() const;

 private:
  std::shared_ptr<EVP_PKEY> m_pkey;
};

// The JWS algorithms the client assertion may be signed with, as written.
inline constexpr std::string_view JWS_RS256 = "RS256";
inline constexpr std::string_view JWS_RS384 = "RS384";
inline constexpr std::string_view JWS_RS512 = "RS512";
bool isSupportedJWSAlgorithm(std::string_view sAlgorithm);
// Error 499 for any name but "RS256", "RS384" and "RS512" (letter case as
// written); reads no file. The signed-assertion grant checks jws_algorithm
// with it before anything else.
qm::Error checkJWSAlgorithm(const SessionTag& con, std::string_view sAlgorithm,
                            qm::SourceLocation where = qm::SourceLocation::Current());

std::vector<std::uint8_t> hashBytesSHA1(std::span<const std::uint8_t> aby);
std::vector<std::uint8_t> hashBytesSHA256(std::span<const std::uint8_t> aby);
std::vector<std::uint8_t> hashBytesSHA384(std::span<const std::uint8_t> aby);
std::vector<std::uint8_t> hashBytesSHA512(std::span<const std::uint8_t> aby);

// URL-safe Base64 without padding (RFC 4648 section 5), as JWS uses it.
std::string encodeBase64URL(std::span<const std::uint8_t> aby);
std::string encodeBase64URL(std::string_view s);
// The strict reverse: only the URL-safe alphabet, no "=", no line breaks,
// and never a length that leaves a single character over.
qm::Result<std::vector<std::uint8_t>> decodeBase64URL(std::string_view s);

// RSASSA-PKCS1-v1_5 over the SHA-256 (RS256), SHA-384 (RS384) or SHA-512
// (RS512) digest of the bytes. Another algorithm name gives error 499; a key
// that is not RSA, or a failing signature, a plain error.
qm::Result<std::vector<std::uint8_t>> signBytes(const SessionTag& con, std::string_view sAlgorithm,
                                                const PrivateKey& key, std::span<const std::uint8_t> aby,
                                                qm::SourceLocation where = qm::SourceLocation::Current());

// The compact JWS: Base64URL(header) "." Base64URL(payload) "." Base64URL(
// signature over the first two parts). The texts are signed as given.
qm::Result<std::string> makeJWT(const SessionTag& con, std::string_view sHeader, std::string_view sPayload,
                                std::string_view sAlgorithm, const PrivateKey& key,
                                qm::SourceLocation where = qm::SourceLocation::Current());

struct LoadedPrivateKey {
  PrivateKey key;
  std::string sKeyID;  // the JWK's "kid"; empty for PEM files
};

// By the file name's last four characters, compared exactly: ".pem" a PKCS#8
// PEM file, ".jwk" a JSON Web Key file; any other name error 378.
qm::Result<LoadedPrivateKey> loadPrivateKeyFromFile(const SessionTag& con, std::string_view sKeyType,
                                                    const std::string& sFileName,
                                                    qm::SourceLocation where = qm::SourceLocation::Current());
// The unencrypted PKCS#8 key of the file's first PEM block (any label).
// Errors: 389 unreadable, 388 no PEM block or not PKCS#8, 387 not of the key
// type ("RSA" is the only type known).
qm::Result<PrivateKey> loadPrivateKeyFromPEMFile(const SessionTag& con, std::string_view sKeyType,
                                                 const std::string& sFileName,
                                                 qm::SourceLocation where = qm::SourceLocation::Current());
// An RSA key from a JSON Web Key file. Errors: 382 unreadable; 381 not JSON,
// or "kty"/"kid" not texts; 380 not a JSON object, or members that do not
// make a key; 386, 385, 384, 383 for the members n, e, d, p, q, dp, dq, qi
// in that order; then 379 when "kty" is not the key type.
qm::Result<LoadedPrivateKey> loadPrivateKeyFromJWKFile(const SessionTag& con, std::string_view sKeyType,
                                                       const std::string& sFileName,
                                                       qm::SourceLocation where = qm::SourceLocation::Current());
// The same on a JWK text already read; sFileName is the name the errors give.
qm::Result<LoadedPrivateKey> parsePrivateKeyJWK(const SessionTag& con, std::string_view sKeyType,
                                                std::string_view sJWK, const std::string& sFileName,
                                                qm::SourceLocation where = qm::SourceLocation::Current());

// The JWK's members: its JSON object.
using JWKMembers = nlohmann::json;
// The member's bytes, from URL-safe Base64 without padding: 386 missing, 385
// not a JSON string, 384 not valid Base64URL. For the private members
// (d, p, q, dp, dq, qi) the error texts never show the value.
qm::Result<std::vector<std::uint8_t>> getBytesBase64FromJSON(const SessionTag& con, const JWKMembers& members,
                                                             std::string_view sName, const std::string& sFileName);
// The member as an unsigned big-endian integer (leading zero bytes dropped).
qm::Result<std::vector<std::uint8_t>> getBigIntBase64FromJSON(const SessionTag& con, const JWKMembers& members,
                                                              std::string_view sName, const std::string& sFileName);
// The member as a number below 2^63 (else 383 with the value in decimal).
qm::Result<std::int64_t> getIntBase64FromJSON(const SessionTag& con, const JWKMembers& members,
                                              std::string_view sName, const std::string& sFileName);

// The SHA-1 digest of the DER bytes of the certificate in the file's first
// PEM block, in URL-safe Base64 without padding (27 characters). Errors: 377
// unreadable, 376 no PEM block or not an X.509 certificate.
qm::Result<std::string> loadX509Thumbprint(const SessionTag& con, const std::string& sFileName,
                                           qm::SourceLocation where = qm::SourceLocation::Current());

}  // namespace quelmarksql
