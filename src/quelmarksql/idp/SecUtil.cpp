/*
 * Supplies the cryptography of the token flows on top of OpenSSL: hashes, URL-safe Base64, RSA
 * signatures for JWTs, and the reading of private keys and certificates from files. A key file is
 * dispatched by its extension to the PEM or the JWK loader, and both end in a PrivateKey that owns
 * its EVP_PKEY. makeJWT encodes header and payload, has signBytes sign that text and appends the
 * signature. OpenSSL reports failures through a queue of the calling thread, which the helpers
 * here drain or clear so that an old reason does not turn up in a later error text.
 */
#include "quelmarksql/idp/SecUtil.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <array>
#include <nlohmann/json.hpp>

#include "platform/Format.h"
#include "quelmarksql/base/Log.h"
#include "quelmarksql/errors/ErrorUtil.h"
#include "quelmarksql/errors/Messages.h"
#include "quelmarksql/idp/FileUtil.h"

namespace quelmarksql {
namespace {

// A character's position is its 6-bit value, and decodeBase64URL builds its reverse table from the
// same text. The last two characters, "-" and "_", replace the "+" and "/" of ordinary Base64.
constexpr std::string_view kUrlAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// The JWK members that hold private key material: their values never show
// in an error text.
bool isPrivateJWKMember(std::string_view sName) {
  return sName == "d" || sName == "p" || sName == "q" || sName == "dp" || sName == "dq" || sName == "qi";
}
constexpr std::string_view kHiddenValue = "(private value not shown)";

// The reasons the platform's cryptography gave for its last failure, then
// its queue emptied; `sWhat` when it gave none.
qm::Error cryptoError(std::string_view sWhat) {
  std::string s(sWhat);
  bool first = true;
  // Each call removes the oldest entry, so reasons appear in the order they arose: "what: first;
  // second".
  while (const unsigned long e = ERR_get_error()) {
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    s += first ? ": " : "; ";
    s += buf;
    first = false;
  }
  return qm::Error::New(std::move(s));
}

// Returns an empty vector when the hash cannot be computed, which no successful digest can be.
std::vector<std::uint8_t> digest(const EVP_MD* md, std::span<const std::uint8_t> aby) {
  std::vector<std::uint8_t> out(static_cast<std::size_t>(EVP_MD_get_size(md)));
  unsigned int n = 0;
  if (EVP_Digest(aby.data(), aby.size(), out.data(), &n, md, nullptr) != 1) {
    ERR_clear_error();
    return {};
  }
  out.resize(n);
  return out;
}

// The one place that decides which algorithms exist: isSupportedJWSAlgorithm and signBytes both
// ask here, and nullptr means unsupported. The comparison is exact, so "rs256" is refused.
const EVP_MD* jwsDigest(std::string_view sAlgorithm) {
  if (sAlgorithm == JWS_RS256) return EVP_sha256();
  if (sAlgorithm == JWS_RS384) return EVP_sha384();
  if (sAlgorithm == JWS_RS512) return EVP_sha512();
  return nullptr;
}

struct BioFree {
  void operator()(BIO* p) const { BIO_free(p); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* p) const { EVP_MD_CTX_free(p); }
};

// abyDER holds the decoded bytes between the PEM markers. They may be a private key, so a caller
// that loads keys wipes them after use.
struct PemBlock {
  bool bFound = false;
  std::vector<std::uint8_t> abyDER;
};

// The first PEM block of the text, whatever its label; not found when the
// text holds no well-formed block.
PemBlock firstPemBlock(const std::string& sText) {
  PemBlock block;
  // The BIO reads straight from sText without copying it, so the text must outlive the BIO.
  std::unique_ptr<BIO, BioFree> bio(BIO_new_mem_buf(sText.data(), static_cast<int>(sText.size())));
  if (!bio) return block;
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* data = nullptr;
  long len = 0;
  if (PEM_read_bio(bio.get(), &name, &header, &data, &len) == 1) {
    block.bFound = true;
    block.abyDER.assign(data, data + len);
    // The buffer may hold a private key and is cleared before it goes back to the heap; the copy
    // in the block is the caller's to wipe.
    OPENSSL_cleanse(data, static_cast<std::size_t>(len));
  }
  OPENSSL_free(name);
  OPENSSL_free(header);
  OPENSSL_free(data);
  // A text without a PEM block leaves a reason in the queue, which would otherwise show up in the
  // next cryptoError.
  ERR_clear_error();
  return block;
}

// Clears the number before freeing it, since most of the RSA numbers held this way are secret.
struct BnFree {
  void operator()(BIGNUM* p) const { BN_clear_free(p); }
};
using BnPtr = std::unique_ptr<BIGNUM, BnFree>;

// Reads the bytes as an unsigned big-endian number; an empty span gives zero, and a null pointer
// means the number could not be allocated.
BnPtr bnFromBytes(std::span<const std::uint8_t> aby) {
  return BnPtr(BN_bin2bn(aby.data(), static_cast<int>(aby.size()), nullptr));
}

// The decimal text of an unsigned big-endian number.
std::string decimalOf(std::span<const std::uint8_t> aby) {
  BnPtr bn = bnFromBytes(aby);
  if (!bn) return "?";
  char* dec = BN_bn2dec(bn.get());
  std::string s = dec != nullptr ? dec : "?";
  OPENSSL_free(dec);
  return s;
}

// Largest RSA modulus taken from a key file (the platform signs with no larger).
constexpr std::size_t kMaxRSAModulusBytes = 16384 / 8;

// An RSA key pair from its eight JWK numbers (n, e, d, p, q, dp, dq, qi).
qm::Result<PrivateKey> buildRSAKey(const std::array<std::vector<std::uint8_t>, 8>& aaby) {
  // The order must match kMembers in parsePrivateKeyJWK, because the two arrays are joined by
  // index only: FACTOR1 is p, FACTOR2 is q, and the coefficient is qi.
  static constexpr const char* kParams[8] = {
      OSSL_PKEY_PARAM_RSA_N,         OSSL_PKEY_PARAM_RSA_E,         OSSL_PKEY_PARAM_RSA_D,
      OSSL_PKEY_PARAM_RSA_FACTOR1,   OSSL_PKEY_PARAM_RSA_FACTOR2,   OSSL_PKEY_PARAM_RSA_EXPONENT1,
      OSSL_PKEY_PARAM_RSA_EXPONENT2, OSSL_PKEY_PARAM_RSA_COEFFICIENT1};
  // Byte lengths can stand for sizes because getBigIntBase64FromJSON has removed leading zeros.
  // The limit is 2048 bytes, and it is checked before any arithmetic on the numbers.
  if (aaby[0].size() > kMaxRSAModulusBytes) {
    return qm::Error::New(qm::Sprintf("the modulus has more than %v bits", kMaxRSAModulusBytes * 8));
  }
  // Compares lengths in bytes, which also keeps the multiplication of p and q below within bounds.
  for (std::size_t i = 1; i < 8; ++i) {
    if (aaby[i].size() > aaby[0].size()) return qm::Error::New("a key number is larger than the modulus");
  }
  std::array<BnPtr, 8> bns;
  for (std::size_t i = 0; i < 8; ++i) {
    bns[i] = bnFromBytes(aaby[i]);
    if (!bns[i]) return cryptoError("cannot hold an RSA key number");
  }
  // The numbers must belong together, or the key would sign with garbage:
  // n is the product of the two primes.
  {
    BnPtr product(BN_new());
    std::unique_ptr<BN_CTX, decltype(&BN_CTX_free)> bnCtx(BN_CTX_new(), &BN_CTX_free);
    if (!product || !bnCtx || BN_mul(product.get(), bns[3].get(), bns[4].get(), bnCtx.get()) != 1) {
      return cryptoError("cannot check the RSA key numbers");
    }
    // A zero modulus is refused on its own, because with a zero p or q the product would match it.
    if (BN_is_zero(bns[0].get()) || BN_cmp(product.get(), bns[0].get()) != 0) {
      return qm::Error::New("the modulus n is not the product of the primes p and q");
    }
  }
  std::unique_ptr<OSSL_PARAM_BLD, decltype(&OSSL_PARAM_BLD_free)> bld(OSSL_PARAM_BLD_new(), &OSSL_PARAM_BLD_free);
  if (!bld) return cryptoError("cannot build RSA key parameters");
  // The builder keeps pointers to the numbers instead of copies, so bns must stay alive until
  // OSSL_PARAM_BLD_to_param has run.
  for (std::size_t i = 0; i < 8; ++i) {
    if (OSSL_PARAM_BLD_push_BN(bld.get(), kParams[i], bns[i].get()) != 1) {
      return cryptoError("cannot build RSA key parameters");
    }
  }
  std::unique_ptr<OSSL_PARAM, decltype(&OSSL_PARAM_free)> params(OSSL_PARAM_BLD_to_param(bld.get()), &OSSL_PARAM_free);
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr),
                                                                  &EVP_PKEY_CTX_free);
  EVP_PKEY* pkey = nullptr;
  if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
      EVP_PKEY_fromdata(ctx.get(), &pkey, EVP_PKEY_KEYPAIR, params.get()) != 1 || pkey == nullptr) {
    return cryptoError("the members do not make an RSA private key");
  }
  ERR_clear_error();
  // Ownership of pkey passes to the PrivateKey, which frees it.
  return PrivateKey(pkey);
}

}  // namespace

// Takes over the caller's reference; the caller must not free pkey afterwards.
PrivateKey::PrivateKey(EVP_PKEY* pkey) : m_pkey(pkey, &EVP_PKEY_free) {}

// An empty key reports 0 bits instead of passing a null pointer to OpenSSL.
int PrivateKey::Bits() const { return m_pkey ? EVP_PKEY_get_bits(m_pkey.get()) : 0; }

bool isSupportedJWSAlgorithm(std::string_view sAlgorithm) { return jwsDigest(sAlgorithm) != nullptr; }

// Lets a caller refuse an algorithm before it loads a key; signBytes gives the same error 499 if
// the check was skipped.
qm::Error checkJWSAlgorithm(const SessionTag& con, std::string_view sAlgorithm, qm::SourceLocation where) {
  if (isSupportedJWSAlgorithm(sAlgorithm)) return qm::Error();
  return makeDriverError(con, {}, Rep1(E_499, sAlgorithm), where);
}

// The four results have 20, 32, 48 and 64 bytes; an empty result means the platform refused the
// hash.
std::vector<std::uint8_t> hashBytesSHA1(std::span<const std::uint8_t> aby) { return digest(EVP_sha1(), aby); }
std::vector<std::uint8_t> hashBytesSHA256(std::span<const std::uint8_t> aby) { return digest(EVP_sha256(), aby); }
std::vector<std::uint8_t> hashBytesSHA384(std::span<const std::uint8_t> aby) { return digest(EVP_sha384(), aby); }
std::vector<std::uint8_t> hashBytesSHA512(std::span<const std::uint8_t> aby) { return digest(EVP_sha512(), aby); }

// Three bytes become four characters, and no "=" padding is written. A rest of one byte gives two
// characters and a rest of two gives three: the single byte 0xFF becomes "_w" (values 63 and 48).
std::string encodeBase64URL(std::span<const std::uint8_t> aby) {
  std::string s;
  // This is the exact length, rounded up: 1, 2, 3 and 4 bytes need 2, 3, 4 and 6 characters.
  s.reserve((aby.size() * 4 + 2) / 3);
  std::size_t i = 0;
  for (; i + 3 <= aby.size(); i += 3) {
    const std::uint32_t v = (std::uint32_t{aby[i]} << 16) | (std::uint32_t{aby[i + 1]} << 8) | aby[i + 2];
    s += kUrlAlphabet[(v >> 18) & 63];
    s += kUrlAlphabet[(v >> 12) & 63];
    s += kUrlAlphabet[(v >> 6) & 63];
    s += kUrlAlphabet[v & 63];
  }
  const std::size_t rest = aby.size() - i;
  if (rest > 0) {
    // The missing low bytes count as zero, which fills up the last character's 6 bits.
    std::uint32_t v = std::uint32_t{aby[i]} << 16;
    if (rest == 2) v |= std::uint32_t{aby[i + 1]} << 8;
    s += kUrlAlphabet[(v >> 18) & 63];
    s += kUrlAlphabet[(v >> 12) & 63];
    if (rest == 2) s += kUrlAlphabet[(v >> 6) & 63];
  }
  return s;
}

std::string encodeBase64URL(std::string_view s) {
  return encodeBase64URL(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()));
}

// Accepts only unpadded URL-safe text: "=", "+", "/" and line breaks are errors that name their
// position. An empty text decodes to an empty vector.
qm::Result<std::vector<std::uint8_t>> decodeBase64URL(std::string_view s) {
  // Built once, on the first call; -1 marks a byte outside the alphabet. The index is cast to
  // unsigned char because a plain char may be negative.
  static const std::array<int, 256> kTable = [] {
    std::array<int, 256> t;
    t.fill(-1);
    for (std::size_t i = 0; i < kUrlAlphabet.size(); ++i) t[static_cast<unsigned char>(kUrlAlphabet[i])] = static_cast<int>(i);
    return t;
  }();
  std::vector<std::uint8_t> out;
  out.reserve(s.size() * 3 / 4 + 2);
  std::uint32_t acc = 0;
  int bits = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const int v = kTable[static_cast<unsigned char>(s[i])];
    if (v < 0) return qm::Error::New(qm::Sprintf("illegal base64url data at input byte %v", i));
    // Old bits run out at the top of acc, which does no harm, as at most 12 low bits are still
    // needed. For "_w" acc becomes 63 and then 4080; with 12 bits at hand, 4080 >> 4 gives 255.
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<std::uint8_t>(acc >> bits));
    }
  }
  // A single character left after the groups of four carries 6 bits, too few for a byte. Checking
  // after the loop lets an illegal character be reported first.
  if (s.size() % 4 == 1) return qm::Error::New(qm::Sprintf("illegal base64url data at input byte %v", s.size() - 1));
  return out;
}

// Signs the bytes with RSA and the hash of sAlgorithm, in the PKCS#1 v1.5 form that is OpenSSL's
// default for RSA keys and the one the RS algorithms prescribe. Hashing happens inside, so callers
// pass the plain message and not its digest.
qm::Result<std::vector<std::uint8_t>> signBytes(const SessionTag& con, std::string_view sAlgorithm,
                                                const PrivateKey& key, std::span<const std::uint8_t> aby,
                                                qm::SourceLocation where) {
  TraceScope trace(hasLog(con, LOG_TRACE), where);
  if (trace) trace.Enter(qm::Sprintf("signBytes sAlgorithm=%v len(aby)=%v", sAlgorithm, aby.size()));
  // Every exit goes through this lambda, so the trace shows a leave line for failures too.
  auto leave = [&](qm::Result<std::vector<std::uint8_t>> r) {
    if (trace) {
      trace.Leave(qm::Sprintf("signBytes sAlgorithm=%v len(abySignature)=%v err=%v", sAlgorithm,
                              r.ok() ? r->size() : 0, r.error()));
    }
    return r;
  };
  const EVP_MD* md = jwsDigest(sAlgorithm);
  if (md == nullptr) return leave(makeDriverError(con, {}, Rep1(E_499, sAlgorithm), where));
  // The null test comes first, because asking an empty key for its type would hand OpenSSL a null
  // pointer.
  if (!key || EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_RSA) {
    return leave(qm::Error::New(qm::Sprintf("%v needs an RSA private key", sAlgorithm)));
  }
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  std::size_t uLen = 0;
  // With a null output buffer EVP_DigestSign only reports how much room a signature may need; the
  // second call below signs.
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, md, nullptr, key.get()) != 1 ||
      EVP_DigestSign(ctx.get(), nullptr, &uLen, aby.data(), aby.size()) != 1) {
    return leave(cryptoError(qm::Sprintf("%v signature failed", sAlgorithm)));
  }
  std::vector<std::uint8_t> abySignature(uLen);
  if (EVP_DigestSign(ctx.get(), abySignature.data(), &uLen, aby.data(), aby.size()) != 1) {
    return leave(cryptoError(qm::Sprintf("%v signature failed", sAlgorithm)));
  }
  // The second call sets uLen to the bytes actually written, which may be fewer than were
  // announced.
  abySignature.resize(uLen);
  if (hasLog(con, LOG_DEBUG)) {
    logMsg(LOG_TAG_DRIVER, "DEBUG",
           qm::Sprintf("signBytes: %v with a %v-bit RSA key over %v bytes gave a %v-byte signature", sAlgorithm,
                       key.Bits(), aby.size(), abySignature.size()),
           where);
  }
  return leave(std::move(abySignature));
}

// Builds header.payload.signature, each part in URL-safe Base64. The header text is used as given,
// so the caller must name the same algorithm in it as in sAlgorithm, or a verifier will reject the
// token.
qm::Result<std::string> makeJWT(const SessionTag& con, std::string_view sHeader, std::string_view sPayload,
                                std::string_view sAlgorithm, const PrivateKey& key, qm::SourceLocation where) {
  TraceScope trace(hasLog(con, LOG_TRACE), where);
  if (trace) {
    trace.Enter(qm::Sprintf("makeJWT sHeader=%v len(sPayload)=%v sAlgorithm=%v", sHeader, sPayload.size(), sAlgorithm));
  }
  // The signature covers the encoded text including the dot, not the raw JSON, so exactly this
  // string has to be sent.
  std::string sSigningInput = encodeBase64URL(sHeader);
  sSigningInput += '.';
  sSigningInput += encodeBase64URL(sPayload);
  auto sig = signBytes(con, sAlgorithm, key,
                       std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(sSigningInput.data()),
                                                     sSigningInput.size()));
  qm::Result<std::string> r = sig.ok() ? qm::Result<std::string>(sSigningInput + "." + encodeBase64URL(*sig))
                                       : qm::Result<std::string>(sig.error());
  if (trace) trace.Leave(qm::Sprintf("makeJWT len(sJWT)=%v err=%v", r.ok() ? r->size() : 0, r.error()));
  return r;
}

qm::Result<LoadedPrivateKey> loadPrivateKeyFromFile(const SessionTag& con, std::string_view sKeyType,
                                                    const std::string& sFileName, qm::SourceLocation where) {
  // The last four characters decide, with letter case: "key.pem" goes to the PEM loader, while
  // "key.PEM" ends in error 378. Names shorter than four characters have no extension here.
  const std::string_view sExt = sFileName.size() >= 4 ? std::string_view(sFileName).substr(sFileName.size() - 4) : "";
  if (sExt == ".pem") {
    auto key = loadPrivateKeyFromPEMFile(con, sKeyType, sFileName, where);
    if (!key.ok()) return key.error();
    // A PEM file carries no key id, so that field stays empty; only a JWK can supply one.
    return LoadedPrivateKey{std::move(*key), std::string()};
  }
  if (sExt == ".jwk") return loadPrivateKeyFromJWKFile(con, sKeyType, sFileName, where);
  return makeDriverError(con, {}, Rep1(E_378, sFileName), where);
}

// Reads an unencrypted PKCS#8 RSA key from the first PEM block. Error 389 means the file could not
// be read, 388 that its content is no such key, and 387 that the key type does not fit.
qm::Result<PrivateKey> loadPrivateKeyFromPEMFile(const SessionTag& con, std::string_view sKeyType,
                                                 const std::string& sFileName, qm::SourceLocation where) {
  TraceScope trace(hasLog(con, LOG_TRACE), where);
  if (trace) trace.Enter(qm::Sprintf("loadPrivateKeyFromPEMFile sKeyType=%v sFileName=%v", sKeyType, sFileName));
  auto leave = [&](qm::Result<PrivateKey> r) {
    if (trace) trace.Leave(qm::Sprintf("loadPrivateKeyFromPEMFile sFileName=%v err=%v", sFileName, r.error()));
    return r;
  };
  auto text = readSmallFile(sFileName);
  if (!text.ok()) return leave(makeDriverError(con, text.error(), Rep1(E_389, sFileName), where));
  PemBlock block = firstPemBlock(*text);
  // The block holds its own decoded copy by now, so the file's text can be wiped before any of the
  // exits below.
  wipeText(*text);
  if (!block.bFound) return leave(makeDriverError(con, {}, Rep1(E_388, sFileName), where));
  // d2i_PKCS8_PRIV_KEY_INFO moves p past what it has read, which is how data after the key is
  // noticed.
  const unsigned char* p = block.abyDER.data();
  PKCS8_PRIV_KEY_INFO* p8 = d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, static_cast<long>(block.abyDER.size()));
  qm::Error errParse;
  EVP_PKEY* pkey = nullptr;
  if (p8 == nullptr) {
    errParse = cryptoError("the PEM block does not hold an unencrypted PKCS#8 private key");
  } else if (p != block.abyDER.data() + block.abyDER.size()) {
    errParse = qm::Error::New("the PEM block holds data after the PKCS#8 private key");
  } else if ((pkey = EVP_PKCS82PKEY(p8)) == nullptr) {
    errParse = cryptoError("the PKCS#8 private key cannot be read");
  }
  // Cleanup comes before the error exit so that both paths free the structure and wipe the DER
  // bytes; freeing a null pointer does nothing.
  PKCS8_PRIV_KEY_INFO_free(p8);
  OPENSSL_cleanse(block.abyDER.data(), block.abyDER.size());
  if (errParse) return leave(makeDriverError(con, errParse, Rep1(E_388, sFileName), where));
  // From here on the key object owns pkey, so the type mismatch below frees it on return.
  PrivateKey key(pkey);
  if (sKeyType != "RSA" || EVP_PKEY_get_base_id(pkey) != EVP_PKEY_RSA) {
    return leave(makeDriverError(con, {}, Rep2(E_387, sKeyType, sFileName), where));
  }
  if (hasLog(con, LOG_DEBUG)) {
    logMsg(LOG_TAG_DRIVER, "DEBUG",
           qm::Sprintf("loadPrivateKeyFromPEMFile: %v-bit RSA private key from %v", key.Bits(), sFileName), where);
  }
  return leave(std::move(key));
}

qm::Result<LoadedPrivateKey> loadPrivateKeyFromJWKFile(const SessionTag& con, std::string_view sKeyType,
                                                       const std::string& sFileName, qm::SourceLocation where) {
  TraceScope trace(hasLog(con, LOG_TRACE), where);
  if (trace) trace.Enter(qm::Sprintf("loadPrivateKeyFromJWKFile sKeyType=%v sFileName=%v", sKeyType, sFileName));
  auto text = readSmallFile(sFileName);
  qm::Result<LoadedPrivateKey> r = text.ok() ? parsePrivateKeyJWK(con, sKeyType, *text, sFileName, where)
                                             : makeDriverError(con, text.error(), Rep1(E_382, sFileName), where);
  // The wipe waits until the parser has returned, because the parser works on a view of this text.
  if (text.ok()) wipeText(*text);
  if (trace) {
    trace.Leave(qm::Sprintf("loadPrivateKeyFromJWKFile sFileName=%v sKeyID=%v err=%v", sFileName,
                            r.ok() ? r->sKeyID : std::string(), r.error()));
  }
  return r;
}

// Checks run in a fixed order: JSON syntax, the types of "kty" and "kid", the eight numbers, the
// key type, and last whether the numbers form a key. A key of another type that lacks "n" is
// therefore reported as a missing member (386) and not as a wrong type (379).
qm::Result<LoadedPrivateKey> parsePrivateKeyJWK(const SessionTag& con, std::string_view sKeyType,
                                                std::string_view sJWK, const std::string& sFileName,
                                                qm::SourceLocation where) {
  // The last argument turns exceptions off; a syntax error yields a discarded value instead.
  nlohmann::json doc = nlohmann::json::parse(sJWK, nullptr, false);
  if (doc.is_discarded()) {
    return makeDriverError(con, qm::Error::New("the text is not valid JSON"), Rep1(E_381, sFileName), where);
  }
  std::string sKty;
  std::string sKid;
  if (doc.is_object()) {
    for (auto [name, out] : {std::pair<const char*, std::string*>{"kty", &sKty}, {"kid", &sKid}}) {
      const auto it = doc.find(name);
      // An absent or null "kty" or "kid" leaves its text empty. For "kid" that is allowed, whereas
      // an empty "kty" fails the comparison with sKeyType later.
      if (it == doc.end() || it->is_null()) continue;
      if (!it->is_string()) {
        return makeDriverError(con, qm::Error::New(qm::Sprintf("member %v is a JSON %v, not a string", name, it->type_name())),
                               Rep1(E_381, sFileName), where);
      }
      *out = it->get<std::string>();
    }
  } else if (!doc.is_null()) {
    return makeDriverError(con, qm::Error::New(qm::Sprintf("the JSON text is a %v, not an object", doc.type_name())),
                           Rep1(E_381, sFileName), where);
  }
  // Only a JSON null gets this far without being an object, and it has its own error number, 380
  // instead of 381.
  if (!doc.is_object()) {
    return makeDriverError(con, qm::Error::New("the JSON text is null, not an object"), Rep1(E_380, sFileName), where);
  }
  static constexpr const char* kMembers[8] = {"n", "e", "d", "p", "q", "dp", "dq", "qi"};
  std::array<std::vector<std::uint8_t>, 8> aaby;
  // Clears the key numbers on every way out, early errors included. It is declared after aaby and
  // so destroyed before it, while the vectors still exist.
  struct Wipe {
    std::array<std::vector<std::uint8_t>, 8>& a;
    ~Wipe() {
      for (auto& v : a) {
        if (!v.empty()) OPENSSL_cleanse(v.data(), v.size());
      }
    }
  } wipe{aaby};
  for (std::size_t i = 0; i < 8; ++i) {
    // Only the public exponent e is read as an integer, which limits it to 63 bits; the other
    // seven may be as long as the modulus.
    if (i == 1) {
      auto e = getIntBase64FromJSON(con, doc, kMembers[i], sFileName);
      if (!e.ok()) return e.error();
      // Turns the integer back into big-endian bytes by putting each low byte in front: 65537
      // gives 1, then 0, then 1, so the vector holds 01 00 01.
      for (std::int64_t v = *e; v > 0; v >>= 8) aaby[i].insert(aaby[i].begin(), static_cast<std::uint8_t>(v & 0xFF));
    } else {
      auto v = getBigIntBase64FromJSON(con, doc, kMembers[i], sFileName);
      if (!v.ok()) return v.error();
      aaby[i] = std::move(*v);
    }
  }
  if (sKty != sKeyType) return makeDriverError(con, {}, Rep2(E_379, sFileName, sKty), where);
  auto key = buildRSAKey(aaby);
  if (!key.ok()) return makeDriverError(con, key.error(), Rep1(E_380, sFileName), where);
  if (hasLog(con, LOG_DEBUG)) {
    logMsg(LOG_TAG_DRIVER, "DEBUG",
           qm::Sprintf("loadPrivateKeyFromJWKFile: %v-bit RSA private key kid=%v from %v", key->Bits(), sKid, sFileName),
           where);
  }
  return LoadedPrivateKey{std::move(*key), std::move(sKid)};
}

// Returns the decoded bytes of one member. The errors tell the cases apart: 386 for a missing
// member, 385 for one that is not a string, and 384 for text that is not URL-safe Base64.
qm::Result<std::vector<std::uint8_t>> getBytesBase64FromJSON(const SessionTag& con, const JWKMembers& members,
                                                             std::string_view sName, const std::string& sFileName) {
  // Decided before any error is built, since 384 and 385 quote the offending value and must not do
  // so for private members.
  const bool bPrivate = isPrivateJWKMember(sName);
  const auto it = members.is_object() ? members.find(std::string(sName)) : members.end();
  if (!members.is_object() || it == members.end()) return makeDriverError(con, {}, Rep2(E_386, sFileName, sName));
  if (!it->is_string()) {
    return makeDriverError(con, {}, Rep3(E_385, sFileName, sName, bPrivate ? std::string(kHiddenValue) : it->dump()));
  }
  const std::string& s = it->get_ref<const std::string&>();
  auto aby = decodeBase64URL(s);
  if (!aby.ok()) {
    return makeDriverError(con, aby.error(), Rep3(E_384, sFileName, sName, bPrivate ? std::string(kHiddenValue) : s));
  }
  return aby;
}

// Drops leading zero bytes so that the vector's length reflects the number's size, which
// buildRSAKey and getIntBase64FromJSON compare: 00 01 00 01 becomes 01 00 01. A value of zero
// becomes an empty vector.
qm::Result<std::vector<std::uint8_t>> getBigIntBase64FromJSON(const SessionTag& con, const JWKMembers& members,
                                                              std::string_view sName, const std::string& sFileName) {
  auto aby = getBytesBase64FromJSON(con, members, sName, sFileName);
  if (!aby.ok()) return aby;
  std::size_t uZeros = 0;
  while (uZeros < aby->size() && (*aby)[uZeros] == 0) ++uZeros;
  if (uZeros > 0) aby->erase(aby->begin(), aby->begin() + static_cast<std::ptrdiff_t>(uZeros));
  return aby;
}

qm::Result<std::int64_t> getIntBase64FromJSON(const SessionTag& con, const JWKMembers& members,
                                              std::string_view sName, const std::string& sFileName) {
  auto aby = getBigIntBase64FromJSON(con, members, sName, sFileName);
  if (!aby.ok()) return aby.error();
  // Eight bytes fit only while the top bit is clear, so the largest value accepted is 2^63 - 1; a
  // larger one is shown in decimal in error 383.
  if (aby->size() > 8 || (aby->size() == 8 && ((*aby)[0] & 0x80) != 0)) {
    return makeDriverError(con, {}, Rep3(E_383, sFileName, sName, decimalOf(*aby)));
  }
  std::int64_t n = 0;
  for (std::uint8_t b : *aby) n = (n << 8) | b;
  return n;
}

// Gives the certificate's "x5t" value: the SHA-1 of its DER bytes in URL-safe Base64, 27
// characters for the 20 bytes. Error 377 means the file could not be read, and 376 that its first
// PEM block is not exactly one certificate.
qm::Result<std::string> loadX509Thumbprint(const SessionTag& con, const std::string& sFileName,
                                           qm::SourceLocation where) {
  TraceScope trace(hasLog(con, LOG_TRACE), where);
  if (trace) trace.Enter(qm::Sprintf("loadX509Thumbprint sFileName=%v", sFileName));
  auto leave = [&](qm::Result<std::string> r) {
    if (trace) {
      trace.Leave(qm::Sprintf("loadX509Thumbprint sFileName=%v sThumbprint=%v err=%v", sFileName,
                              r.ok() ? *r : std::string(), r.error()));
    }
    return r;
  };
  auto text = readSmallFile(sFileName);
  if (!text.ok()) return leave(makeDriverError(con, text.error(), Rep1(E_377, sFileName), where));
  const PemBlock block = firstPemBlock(*text);
  if (!block.bFound) return leave(makeDriverError(con, {}, Rep1(E_376, sFileName), where));
  const unsigned char* p = block.abyDER.data();
  X509* cert = d2i_X509(nullptr, &p, static_cast<long>(block.abyDER.size()));
  qm::Error errParse;
  if (cert == nullptr) {
    errParse = cryptoError("the PEM block does not hold an X.509 certificate");
  } else if (p != block.abyDER.data() + block.abyDER.size()) {
    errParse = qm::Error::New("the PEM block holds data after the X.509 certificate");
  }
  // The certificate is parsed only to prove that the block holds one; the digest is taken from the
  // DER bytes themselves, so the object can go at once.
  X509_free(cert);
  if (errParse) return leave(makeDriverError(con, errParse, Rep1(E_376, sFileName), where));
  const std::vector<std::uint8_t> abyDigest = hashBytesSHA1(block.abyDER);
  std::string sThumbprint = encodeBase64URL(abyDigest);
  if (hasLog(con, LOG_DEBUG)) {
    std::string sHex;
    for (std::uint8_t b : abyDigest) qm::Appendf(sHex, "%02x", b);
    logMsg(LOG_TAG_DRIVER, "DEBUG",
           qm::Sprintf("loadX509Thumbprint: SHA-1 %v x5t %v of %v", sHex, sThumbprint, sFileName), where);
  }
  return leave(std::move(sThumbprint));
}

}  // namespace quelmarksql
