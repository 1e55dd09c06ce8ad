/*
 * Replaces an encrypted-password reference inside a text by the clear password. DecryptPass finds
 * the reference, splits it into a key file and a password file, and has both read into property
 * maps. decryptWithProperties then validates the properties, checks an HMAC over the encrypted
 * data and only after that decrypts with AES. The order matters: later steps rely on sizes and
 * names that earlier ones have checked. Key bytes, clear text and property values are wiped along
 * the way, on failures as well, so the returned string is the copy the caller has to look after.
 */
#include "quelmarksql/idp/DecryptPass.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <memory>

#include "platform/Format.h"
#include "quelmarksql/base/Log.h"
#include "quelmarksql/errors/ErrorUtil.h"
#include "quelmarksql/errors/Messages.h"
#include "quelmarksql/idp/FileUtil.h"

namespace quelmarksql {
namespace {

constexpr std::size_t kAESBlockBytes = 16;

// A fixed ASCII set, so the result does not depend on the locale, and a negative char is harmless
// here, unlike with isspace.
bool isSpaceASCII(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

std::string_view trimSpace(std::string_view s) {
  while (!s.empty() && isSpaceASCII(s.front())) s.remove_prefix(1);
  while (!s.empty() && isSpaceASCII(s.back())) s.remove_suffix(1);
  return s;
}

// Gives one part more than there are separators, empty ones included: "a,,b" gives three parts and
// an empty text gives one empty part. Callers rely on this when they check the number of parts.
// The parts are views into `s`, so its text must outlive them.
std::vector<std::string_view> splitAll(std::string_view s, char sep) {
  std::vector<std::string_view> parts;
  for (;;) {
    const std::size_t at = s.find(sep);
    if (at == std::string_view::npos) {
      parts.push_back(s);
      return parts;
    }
    parts.push_back(s.substr(0, at));
    s.remove_prefix(at + 1);
  }
}

// The value of `key`, empty when the key is absent.
const std::string& propertyOf(const PropertiesMap& m, const std::string& key) {
  // The result is a reference, either to this shared empty string or into the map, so it holds
  // only while the map's entry stays. Callers cannot tell an absent key from one with an empty
  // value; both count as missing.
  static const std::string& empty = *new std::string;  // never destroyed: a logon may run at exit
  const auto it = m.find(key);
  return it == m.end() ? empty : it->second;
}

// Wipes key material and clear text once it is no longer needed.
struct Wiped {
  // The destructor wipes just the buffer held at the end. Growing the vector could move the bytes
  // and leave an unwiped copy behind, so fill it once, by a move or at its full size.
  std::vector<std::uint8_t> aby;
  ~Wiped() {
    if (!aby.empty()) OPENSSL_cleanse(aby.data(), aby.size());
  }
};

struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* p) const { EVP_CIPHER_CTX_free(p); }
};

// Anything but 16 or 24 key bytes selects AES-256, which reads 32 bytes from the key pointer, and
// any mode but CBC and CFB selects OFB. The caller must therefore have checked both the key size
// and the mode.
const EVP_CIPHER* aesCipher(std::string_view sMode, std::size_t uKeyBytes) {
  const int bits = static_cast<int>(uKeyBytes * 8);
  if (sMode == "CBC") return bits == 128 ? EVP_aes_128_cbc() : bits == 192 ? EVP_aes_192_cbc() : EVP_aes_256_cbc();
  if (sMode == "CFB")
    return bits == 128 ? EVP_aes_128_cfb128() : bits == 192 ? EVP_aes_192_cfb128() : EVP_aes_256_cfb128();
  return bits == 128 ? EVP_aes_128_ofb() : bits == 192 ? EVP_aes_192_ofb() : EVP_aes_256_ofb();
}

// AES in the named mode without any padding applied: the output has the
// input's length.
qm::Error aesDecrypt(std::string_view sMode, std::span<const std::uint8_t> abyKey, std::span<const std::uint8_t> abyIV,
                     std::span<const std::uint8_t> abyIn, std::vector<std::uint8_t>& abyOut) {
  std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree> ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return qm::Error::New("cannot allocate a cipher context");
  // EVP_DecryptUpdate may write up to one block more than its input length, hence the spare 16
  // bytes; the resize below cuts them off.
  abyOut.assign(abyIn.size() + kAESBlockBytes, 0);
  int n1 = 0;
  int n2 = 0;
  // Padding is switched off before any data goes in, because OpenSSL would otherwise hold back and
  // check the last block itself; decryptWithProperties judges the padding later, since it must
  // also accept zero-filled blocks. With padding off, the final call fails if a CBC input leaves a
  // partial block.
  if (EVP_DecryptInit_ex(ctx.get(), aesCipher(sMode, abyKey.size()), nullptr, abyKey.data(), abyIV.data()) != 1 ||
      EVP_CIPHER_CTX_set_padding(ctx.get(), 0) != 1 ||
      EVP_DecryptUpdate(ctx.get(), abyOut.data(), &n1, abyIn.data(), static_cast<int>(abyIn.size())) != 1 ||
      EVP_DecryptFinal_ex(ctx.get(), abyOut.data() + n1, &n2) != 1) {
    // The buffer may already hold some clear text when a later call fails.
    OPENSSL_cleanse(abyOut.data(), abyOut.size());
    abyOut.clear();
    return qm::Error::New(qm::Sprintf("AES/%v decryption failed", sMode));
  }
  abyOut.resize(static_cast<std::size_t>(n1 + n2));
  return qm::Error();
}

// The stored hash against the computed HMAC: the stored text must be the
// lower-case hexadecimal form, and the bytes are compared in constant time.
bool hashMatches(std::string_view sHashHex, std::span<const std::uint8_t> abyMac) {
  // Two digits stand for each byte: an HMAC-SHA1 of 20 bytes needs 40 characters, an HMAC-SHA256
  // of 32 bytes needs 64.
  if (sHashHex.size() != abyMac.size() * 2) return false;
  // decodeHexText also takes upper-case digits, so they have to be refused here. A malformed hash
  // counts as a mismatch and gets no error of its own.
  for (char c : sHashHex) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  auto decoded = decodeHexText(sHashHex);
  if (!decoded.ok() || decoded->size() != abyMac.size()) return false;
  return CRYPTO_memcmp(decoded->data(), abyMac.data(), abyMac.size()) == 0;
}

}  // namespace

// Works in two passes: the first finds a bad character, the second converts pairs, so "1f" becomes
// the byte 0x1F. Bad characters are reported before an odd length: "4g1" fails for the 'g' at
// offset 1, not for its three characters. An empty text gives an empty vector, so callers that
// need a value must check for that first.
qm::Result<std::vector<std::uint8_t>> decodeHexText(std::string_view s) {
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::vector<std::uint8_t> out;
  out.reserve(s.size() / 2);
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (nibble(s[i]) < 0) {
      const unsigned char c = static_cast<unsigned char>(s[i]);
      return qm::Error::New(c >= 0x20 && c < 0x7F
                                ? qm::Sprintf("invalid hexadecimal character '%c' at offset %v", s[i], i)
                                : qm::Sprintf("invalid hexadecimal byte 0x%02X at offset %v", c, i));
    }
  }
  if (s.size() % 2 != 0) return qm::Error::New(qm::Sprintf("odd length hexadecimal text (%v characters)", s.size()));
  for (std::size_t i = 0; i < s.size(); i += 2) {
    out.push_back(static_cast<std::uint8_t>((nibble(s[i]) << 4) | nibble(s[i + 1])));
  }
  return out;
}

// Reads tag, length and content. A short form such as 04 10 and 16 bytes gives uLen 16 and uPos 2;
// the long form 04 81 80 gives a uCount of 1, uLen 128 and uPos 3.
qm::Result<std::vector<std::uint8_t>> parseDEROctetString(std::span<const std::uint8_t> aby) {
  if (aby.empty()) return qm::Error::New("asn1: no bytes");
  if (aby[0] != 0x04) {
    return qm::Error::New(qm::Sprintf("asn1: tag 0x%02X where an OCTET STRING (0x04) is expected", aby[0]));
  }
  if (aby.size() < 2) return qm::Error::New("asn1: truncated length");
  std::size_t uLen = aby[1];
  std::size_t uPos = 2;
  if (uLen == 0x80) return qm::Error::New("asn1: indefinite length");
  // In the long form the low seven bits count the length bytes that follow. At most four are
  // taken, so the shifts below cannot overflow uLen.
  if (uLen > 0x80) {
    const std::size_t uCount = uLen & 0x7F;
    if (uCount > sizeof(std::uint32_t)) return qm::Error::New(qm::Sprintf("asn1: length of %v bytes is too long", uCount));
    if (aby.size() < uPos + uCount) return qm::Error::New("asn1: truncated length");
    if (aby[uPos] == 0) return qm::Error::New("asn1: length not minimally encoded");
    uLen = 0;
    for (std::size_t i = 0; i < uCount; ++i) uLen = (uLen << 8) | aby[uPos + i];
    uPos += uCount;
    // A length below 128 has to use the short form: 04 81 10 is refused, since 16 fits into a
    // single length byte.
    if (uLen < 0x80) return qm::Error::New("asn1: length not minimally encoded");
  }
  // Subtracting on the left avoids the overflow that uPos + uLen could have; uPos never exceeds
  // the size here, as the truncation checks above ensure.
  if (aby.size() - uPos < uLen) {
    return qm::Error::New(qm::Sprintf("asn1: OCTET STRING of %v bytes but only %v bytes follow", uLen, aby.size() - uPos));
  }
  return std::vector<std::uint8_t>(aby.begin() + static_cast<std::ptrdiff_t>(uPos),
                                   aby.begin() + static_cast<std::ptrdiff_t>(uPos + uLen));
}

PropertiesMap parseProperties(std::string_view sText) {
  PropertiesMap m;
  for (std::string_view line : splitAll(sText, '\n')) {
    // Trimming also removes the '\r' of lines that end in "\r\n".
    line = trimSpace(line);
    if (line.empty() || line.front() == '#') continue;
    const std::size_t eq = line.find('=');
    if (eq == std::string_view::npos) {
      // A line without "=" becomes a key with an empty value, which propertyOf reports just like
      // an absent key.
      m[std::string(line)] = std::string();
    } else {
      // Only the first "=" separates, so "a = b=c" stores "b=c" under "a". A repeated key keeps
      // its last value.
      m[std::string(trimSpace(line.substr(0, eq)))] = std::string(trimSpace(line.substr(eq + 1)));
    }
  }
  return m;
}

// Returns the plain read error; DecryptPass turns it into a driver error that names the file. The
// trace shows the file name and the number of entries, not their values.
qm::Result<PropertiesMap> loadPropertiesFile(const SessionTag& con, const std::string& sFileName,
                                             qm::SourceLocation where) {
  TraceScope trace(hasLog(con, LOG_TRACE), where);
  if (trace) trace.Enter(qm::Sprintf("loadPropertiesFile sFileName=%v", sFileName));
  qm::Error err;
  PropertiesMap m;
  auto text = readSmallFile(sFileName, kMaxPropertiesFileBytes);
  if (text.ok()) {
    m = parseProperties(*text);
    // The map holds its own copies by now, so the raw file text, which may contain the key, can
    // go.
    wipeText(*text);
  } else {
    err = text.error();
  }
  if (trace) trace.Leave(qm::Sprintf("loadPropertiesFile sFileName=%v len(map)=%v err=%v", sFileName, m.size(), err));
  if (err) return err;
  return m;
}

// Checks the properties one by one and returns at the first defect, so the order of the checks
// decides which error a user sees when several things are wrong. The strings taken from the maps
// are references, so both maps must stay unchanged until this returns.
qm::Result<std::string> decryptWithProperties(const SessionTag& con, const std::string& sKeyFileName,
                                              const PropertiesMap& mapKey, const std::string& sPassFileName,
                                              const PropertiesMap& mapPass, qm::SourceLocation where) {
  const std::string& K = sKeyFileName;
  const std::string& P = sPassFileName;
  auto fail = [&](const qm::Error& cause, const ErrorDescriptor& desc) -> qm::Result<std::string> {
    return makeDriverError(con, cause, desc, where);
  };

  const std::string& sKeyVersion = propertyOf(mapKey, "version");
  const std::string& sPassVersion = propertyOf(mapPass, "version");
  if (sKeyVersion.empty()) return fail({}, Rep1(E_483, K));
  if (sPassVersion.empty()) return fail({}, Rep1(E_482, P));
  if (sKeyVersion != "1") return fail({}, Rep2(E_481, K, sKeyVersion));
  if (sPassVersion != "1") return fail({}, Rep2(E_480, P, sPassVersion));

  const std::string& sKeyMatch = propertyOf(mapKey, "match");
  const std::string& sPassMatch = propertyOf(mapPass, "match");
  if (sKeyMatch.empty()) return fail({}, Rep1(E_479, K));
  if (sPassMatch.empty()) return fail({}, Rep1(E_478, P));
  // The two files belong together only if their "match" values are equal; this catches a key file
  // paired with the wrong password file before any hexadecimal text is decoded.
  if (sKeyMatch != sPassMatch) return fail({}, Rep4(E_477, K, sKeyMatch, P, sPassMatch));

  const std::string& sAlgorithm = propertyOf(mapKey, "algorithm");
  if (sAlgorithm.empty()) return fail({}, Rep1(E_476, K));
  if (sAlgorithm != "AES") return fail({}, Rep2(E_475, K, sAlgorithm));

  const std::string& sTransformation = propertyOf(mapKey, "transformation");
  if (sTransformation.empty()) return fail({}, Rep1(E_474, K));
  // Three parts are required: "AES/CBC/NoPadding" gives the algorithm, the mode and the padding.
  // The first must repeat the "algorithm" property.
  const std::vector<std::string_view> asTransformation = splitAll(sTransformation, '/');
  if (asTransformation.size() != 3) return fail({}, Rep2(E_473, K, sTransformation));
  const std::string_view sMode = asTransformation[1];
  const std::string_view sPadding = asTransformation[2];
  if (asTransformation[0] != sAlgorithm) return fail({}, Rep3(E_472, K, sAlgorithm, asTransformation[0]));
  if (sMode != "CBC" && sMode != "CFB" && sMode != "OFB") return fail({}, Rep2(E_471, K, sMode));
  if (sPadding != "NoPadding" && sPadding != "PKCS5Padding") return fail({}, Rep2(E_470, K, sPadding));

  const std::string& sKeyHex = propertyOf(mapKey, "key");
  if (sKeyHex.empty()) return fail({}, Rep1(E_469, K));
  Wiped key;
  {
    auto r = decodeHexText(sKeyHex);
    if (!r.ok()) return fail(r.error(), Rep2(E_468, K, r.error().Text()));
    // Moving hands the decoded buffer itself to the wiping owner, so no second copy of the key
    // stays behind in `r`.
    key.aby = std::move(*r);
  }
  const std::string& sMacKeyHex = propertyOf(mapKey, "mackey");
  if (sMacKeyHex.empty()) return fail({}, Rep1(E_467, K));
  Wiped macKey;
  {
    auto r = decodeHexText(sMacKeyHex);
    if (!r.ok()) return fail(r.error(), Rep2(E_466, K, r.error().Text()));
    macKey.aby = std::move(*r);
  }
  const std::string& sMac = propertyOf(mapKey, "mac");
  if (sMac.empty()) return fail({}, Rep1(E_465, K));
  if (sMac != "HmacSHA1" && sMac != "HmacSHA256") return fail({}, Rep2(E_464, K, sMac));

  const std::string& sCipherHex = propertyOf(mapPass, "password");
  if (sCipherHex.empty()) return fail({}, Rep1(E_463, P));
  std::vector<std::uint8_t> abyCipherText;
  {
    auto r = decodeHexText(sCipherHex);
    if (!r.ok()) return fail(r.error(), Rep2(E_462, P, r.error().Text()));
    abyCipherText = std::move(*r);
  }
  const std::string& sParamsHex = propertyOf(mapPass, "params");
  if (sParamsHex.empty()) return fail({}, Rep1(E_461, P));
  std::vector<std::uint8_t> abyParams;
  {
    auto r = decodeHexText(sParamsHex);
    if (!r.ok()) return fail(r.error(), Rep2(E_460, P, r.error().Text()));
    abyParams = std::move(*r);
  }
  std::vector<std::uint8_t> abyIV;
  {
    // The params are the initialization vector wrapped as a DER OCTET STRING: for AES that is 04
    // 10 and 16 bytes, 18 in all. The wrapped form is kept in abyParams because the HMAC covers
    // it, header included.
    auto r = parseDEROctetString(abyParams);
    if (!r.ok()) return fail(r.error(), Rep2(E_459, P, r.error().Text()));
    abyIV = std::move(*r);
  }
  const std::string& sHashHex = propertyOf(mapPass, "hash");
  if (sHashHex.empty()) return fail({}, Rep1(E_458, P));

  // Of the keys, the cipher text and the hash only lengths are logged; keep it that way when
  // adding fields.
  if (hasLog(con, LOG_DEBUG)) {
    logMsg(LOG_TAG_DRIVER, "DEBUG",
           qm::Sprintf("DecryptPass: sPassKey_Transformation=%v sPassKey_Algorithm=%v len(abyKey)=%v sPassKey_Mac=%v "
                       "len(abyMacKey)=%v len(abyCipherText)=%v len(abyIV)=%v len(sEncPass_HashHexDigits)=%v",
                       sTransformation, sAlgorithm, key.aby.size(), sMac, macKey.aby.size(), abyCipherText.size(),
                       abyIV.size(), sHashHex.size()),
           where);
  }

  // Integrity first: nothing is decrypted unless the files are as written.
  {
    // The HMAC runs over cipher text, transformation text and encoded params, in exactly this
    // order; another order gives another digest and every existing file would fail. With 32 bytes
    // of cipher text, "AES/CBC/NoPadding" (17) and 18 bytes of params, the input has 67 bytes.
    std::vector<std::uint8_t> abyMacInput;
    abyMacInput.reserve(abyCipherText.size() + sTransformation.size() + abyParams.size());
    abyMacInput.insert(abyMacInput.end(), abyCipherText.begin(), abyCipherText.end());
    abyMacInput.insert(abyMacInput.end(), sTransformation.begin(), sTransformation.end());
    abyMacInput.insert(abyMacInput.end(), abyParams.begin(), abyParams.end());
    unsigned char abyMac[EVP_MAX_MD_SIZE];
    unsigned int uMacLen = 0;
    const EVP_MD* md = sMac == "HmacSHA1" ? EVP_sha1() : EVP_sha256();
    // An empty MAC key is allowed by HMAC; a null pointer is not.
    static const unsigned char kNoKey = 0;
    const unsigned char* pKey = macKey.aby.empty() ? &kNoKey : macKey.aby.data();
    if (HMAC(md, pKey, static_cast<int>(macKey.aby.size()), abyMacInput.data(), abyMacInput.size(), abyMac,
             &uMacLen) == nullptr) {
      return fail(qm::Error::New("HMAC computation failed"), Rep2(E_457, K, P));
    }
    const bool bMatch = hashMatches(sHashHex, std::span<const std::uint8_t>(abyMac, uMacLen));
    if (hasLog(con, LOG_DEBUG)) {
      logMsg(LOG_TAG_DRIVER, "DEBUG", qm::Sprintf("DecryptPass: computed %v digest of %v bytes, hash %v", sMac, uMacLen,
                                                  bMatch ? "matches" : "does not match"),
             where);
    }
    if (!bMatch) return fail({}, Rep2(E_457, K, P));
  }

  // aesCipher would take any other size for AES-256 and OpenSSL would read past a shorter key, so
  // this has to come before aesDecrypt.
  if (key.aby.size() != 16 && key.aby.size() != 24 && key.aby.size() != 32) {
    return fail(qm::Error::New(qm::Sprintf("invalid AES key size %v bytes (16, 24 or 32 required)", key.aby.size())),
                Rep1(E_456, P));
  }
  // OpenSSL gets the vector as a bare pointer and reads 16 bytes from it, whatever its real
  // length.
  if (abyIV.size() != kAESBlockBytes) {
    return fail(qm::Error::New(qm::Sprintf("the initialization vector is %v bytes long, AES needs %v", abyIV.size(),
                                           kAESBlockBytes)),
                Rep1(E_456, P));
  }
  const bool bPKCS5 = sPadding == "PKCS5Padding";
  // CFB and OFB work as stream modes and take any length; only CBC needs whole blocks.
  if (sMode == "CBC" && abyCipherText.size() % kAESBlockBytes != 0) {
    return fail(qm::Error::New(qm::Sprintf("AES/%v/%v cipher text of %v bytes is not a whole number of %v-byte blocks",
                                           sMode, sPadding, abyCipherText.size(), kAESBlockBytes)),
                Rep1(E_456, P));
  }
  Wiped plain;
  if (qm::Error err = aesDecrypt(sMode, key.aby, abyIV, abyCipherText, plain.aby)) return fail(err, Rep1(E_456, P));

  std::size_t uPlainLen = plain.aby.size();
  // Valid PKCS5 padding, when the transformation names it: the last byte
  // gives its length (1 to 16) and every padding byte holds it, in a whole
  // number of blocks.
  bool bPadded = false;
  if (bPKCS5 && uPlainLen > 0 && uPlainLen % kAESBlockBytes == 0) {
    const std::uint8_t uPad = plain.aby[uPlainLen - 1];
    bPadded = uPad >= 1 && uPad <= kAESBlockBytes;
    // The index stays in range: uPad is at most 16, and the text has at least one whole block
    // here. For "secret" followed by ten bytes of 0x0A, uPad is 10, all ten match and uPlainLen
    // drops from 16 to 6.
    for (std::size_t i = 0; bPadded && i < uPad; ++i) bPadded = plain.aby[uPlainLen - 1 - i] == uPad;
    if (bPadded) uPlainLen -= uPad;
  }
  if (!bPadded) {
    // Otherwise, whatever padding is named, the tool filled the last block
    // with zero bytes: the password ends at the first one.
    for (std::size_t i = 0; i < uPlainLen; ++i) {
      // For "secret" followed by ten zero bytes the last byte is 0, so it is no PKCS5 length and
      // the text is cut at offset 6. Without a zero byte the whole text is the password.
      if (plain.aby[i] == 0) {
        uPlainLen = i;
        break;
      }
    }
  }
  // This copy outlives the wiped buffer, so the caller has to wipe it; DecryptPass does so once it
  // has built its output.
  return std::string(reinterpret_cast<const char*>(plain.aby.data()), uPlainLen);
}

void wipeProperties(PropertiesMap& m) {
  for (auto& [sKey, sValue] : m) wipeText(sValue);
}

// Wipes both maps whether or not decryption worked, and only after decryptWithProperties has
// finished with its references into them. The caller's maps are of no further use afterwards.
qm::Result<std::string> decryptAndWipeProperties(const SessionTag& con, const std::string& sKeyFileName,
                                                 PropertiesMap& mapKey, const std::string& sPassFileName,
                                                 PropertiesMap& mapPass, qm::SourceLocation where) {
  auto r = decryptWithProperties(con, sKeyFileName, mapKey, sPassFileName, mapPass, where);
  wipeProperties(mapKey);
  wipeProperties(mapPass);
  return r;
}

// A text without the prefix comes back unchanged, so plain passwords can pass through here too.
// Otherwise the first reference is replaced and the text around it is kept, unless
// bMatchEntireString demands that the reference be the whole input.
qm::Result<std::string> DecryptPass(const SessionTag& con, std::string_view sInput, bool bMatchEntireString,
                                    qm::SourceLocation where) {
  TraceScope trace(hasLog(con, LOG_TRACE), where);
  if (trace) {
    trace.Enter(qm::Sprintf("DecryptPass bMatchEntireString=%v len(sInput)=%v", bMatchEntireString, sInput.size()));
  }
  const bool bDebug = hasLog(con, LOG_DEBUG);
  // Each return goes through here so that the trace gets its closing entry; it records the
  // output's length, not its text.
  auto leave = [&](qm::Result<std::string> r) {
    if (trace) {
      trace.Leave(qm::Sprintf("DecryptPass bMatchEntireString=%v len(sOutput)=%v err=%v", bMatchEntireString,
                              r.has_value() ? r->size() : 0, r.error()));
    }
    return r;
  };
  auto fail = [&](const qm::Error& cause, const ErrorDescriptor& desc) {
    return leave(qm::Result<std::string>(makeDriverError(con, cause, desc, where)));
  };

  const std::size_t uPrefix = sInput.find(ENCRYPTED_PASSWORD_PREFIX);
  if (uPrefix == std::string_view::npos) {
    if (bDebug) {
      logMsg(LOG_TAG_DRIVER, "DEBUG",
             qm::Sprintf("DecryptPass: input string does not contain encrypted password prefix %v",
                         ENCRYPTED_PASSWORD_PREFIX),
             where);
    }
    return leave(std::string(sInput));
  }
  const std::size_t uInner = uPrefix + ENCRYPTED_PASSWORD_PREFIX.size();
  // The search starts behind the prefix, so a suffix that stands earlier in the text is not taken
  // for the end of the reference.
  const std::size_t uSuffix = sInput.find(ENCRYPTED_PASSWORD_SUFFIX, uInner);
  if (uSuffix == std::string_view::npos) {
    return fail({}, Rep2(E_492, ENCRYPTED_PASSWORD_PREFIX, ENCRYPTED_PASSWORD_SUFFIX));
  }
  const std::size_t uAfter = uSuffix + ENCRYPTED_PASSWORD_SUFFIX.size();
  // With the prefix at offset 3, the reference ending at offset 20 and an input of 25 characters,
  // the error reports 3 characters before and 5 after it.
  if (bMatchEntireString && (uPrefix > 0 || uAfter < sInput.size())) {
    return fail({}, Rep2(E_491, uPrefix, sInput.size() - uAfter));
  }
  // Exactly one comma is allowed, so neither file name can contain one.
  const std::vector<std::string_view> asResources = splitAll(sInput.substr(uInner, uSuffix - uInner), ',');
  if (asResources.size() != 2) return fail({}, Rep1(E_490, asResources.size()));
  const std::string_view sKeyResource = asResources[0];
  const std::string_view sPassResource = asResources[1];
  if (bDebug) {
    logMsg(LOG_TAG_DRIVER, "DEBUG",
           qm::Sprintf("DecryptPass: sPasswordEncryptionKeyResourceName=%v sEncryptedPasswordResourceName=%v",
                       sKeyResource, sPassResource),
           where);
  }
  // Blanks are refused rather than trimmed. This runs before the checks for empty names, so a name
  // of one blank gets E_489, not E_487.
  if (trimSpace(sKeyResource).size() != sKeyResource.size()) return fail({}, E_489);
  if (trimSpace(sPassResource).size() != sPassResource.size()) return fail({}, E_488);
  if (sKeyResource.empty()) return fail({}, E_487);
  if (sPassResource.empty()) return fail({}, E_486);
  // Searching backwards from position 0 can match only at the start, so this tests for the prefix
  // without scanning the rest.
  if (sKeyResource.rfind(ENCRYPTED_PASSWORD_RESOURCE_PREFIX, 0) != 0) {
    return fail({}, Rep1(E_484, ENCRYPTED_PASSWORD_RESOURCE_PREFIX));
  }
  if (sPassResource.rfind(ENCRYPTED_PASSWORD_RESOURCE_PREFIX, 0) != 0) {
    return fail({}, Rep1(E_485, ENCRYPTED_PASSWORD_RESOURCE_PREFIX));
  }
  const std::string sKeyFileName(sKeyResource.substr(ENCRYPTED_PASSWORD_RESOURCE_PREFIX.size()));
  const std::string sPassFileName(sPassResource.substr(ENCRYPTED_PASSWORD_RESOURCE_PREFIX.size()));
  if (bDebug) {
    logMsg(LOG_TAG_DRIVER, "DEBUG",
           qm::Sprintf("DecryptPass: sPasswordEncryptionKeyFileName=%v sEncryptedPasswordFileName=%v", sKeyFileName,
                       sPassFileName),
           where);
  }

  auto mapKey = loadPropertiesFile(con, sKeyFileName);
  if (!mapKey.ok()) return fail(mapKey.error(), Rep1(E_455, sKeyFileName));
  auto mapPass = loadPropertiesFile(con, sPassFileName);
  if (!mapPass.ok()) {
    // The key file is already in memory when the password file fails to load, and
    // decryptAndWipeProperties, which would wipe it, is not reached.
    wipeProperties(*mapKey);
    return fail(mapPass.error(), Rep1(E_455, sPassFileName));
  }

  auto plain = decryptAndWipeProperties(con, sKeyFileName, *mapKey, sPassFileName, *mapPass, where);
  // The error is a complete driver error already, so it goes through `leave` and is not wrapped
  // again by `fail`.
  if (!plain.ok()) return leave(plain.error());
  std::string sOutput;
  // Reserving the full length keeps the appends from reallocating, which would leave a copy of the
  // password in a released buffer.
  sOutput.reserve(uPrefix + plain->size() + (sInput.size() - uAfter));
  sOutput.append(sInput.substr(0, uPrefix));
  sOutput.append(*plain);
  sOutput.append(sInput.substr(uAfter));
  OPENSSL_cleanse(plain->data(), plain->size());
  return leave(std::move(sOutput));
}

}  // namespace quelmarksql
