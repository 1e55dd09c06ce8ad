// Qualities of protection: the QOP records, their negotiation data, the
// algorithm, mode and padding ids, and the QOP tables built at load (the
// twelve named QOPs, the default name lists of the three mechanisms and the
// two legacy QOPs).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "hwquelgss/Alg.h"
#include "platform/Format.h"

namespace hwquelgss {

// Algorithm ids.
inline constexpr std::uint64_t QMGSS_ALG_NAME_NONE = 0;
inline constexpr std::uint64_t QMGSS_ALG_NAME_Blowfish = 1;
inline constexpr std::uint64_t QMGSS_ALG_NAME_AES = 2;
inline constexpr std::uint64_t QMGSS_ALG_NAME_MD5 = 3;
inline constexpr std::uint64_t QMGSS_ALG_NAME_SHA1 = 4;
inline constexpr std::uint64_t QMGSS_ALG_NAME_DH = 5;
inline constexpr std::uint64_t QMGSS_ALG_NAME_DIFFIE_HELLMAN = 5;
inline constexpr std::uint64_t QMGSS_ALG_NAME_SHA256 = 6;
inline constexpr std::uint64_t QMGSS_ALG_NAME_SHA512 = 7;

// Cipher modes; the valid range lies strictly between the two bounds.
inline constexpr std::uint64_t QMGSS_MODE_NONE = 0;
inline constexpr std::uint64_t QMGSS_MODE_CBC = 1;
inline constexpr std::uint64_t QMGSS_MODE_CFB = 2;
inline constexpr std::uint64_t QMGSS_MODE_ECB = 3;
inline constexpr std::uint64_t QMGSS_MODE_OFB = 4;
inline constexpr std::uint64_t QMGSS_MODE_GCM = 5;
inline constexpr std::uint64_t QMGSS_MODE_CCM = 6;
inline constexpr std::uint64_t QMGSS_MODE_CTR = 7;
inline constexpr std::uint64_t QMGSS_MODE_AEADGCM = 8;
inline constexpr std::uint64_t QMGSS_MODE_GCM96 = 9;
inline constexpr std::uint64_t MODE_MINIMUM_VALUE = 0;
inline constexpr std::uint64_t MODE_MAXIMUM_VALUE = 10;

// Padding ids.
inline constexpr std::uint64_t QMGSS_PADDING_NoPadding = 0;
inline constexpr std::uint64_t QMGSS_PADDING_OAEPWithDIGESTAndMGFPadding = 1;
inline constexpr std::uint64_t QMGSS_PADDING_PKCS1Padding = 3;
inline constexpr std::uint64_t QMGSS_PADDING_PKCS5Padding = 4;
inline constexpr std::uint64_t QMGSS_PADDING_SSL3Padding = 5;

// Levels under which the server lists a selected QOP.
inline constexpr std::uint64_t QMGSS_C_QOP_DEFAULT = 0;
inline constexpr std::uint64_t QMGSS_C_QOP_LOW = 1;
inline constexpr std::uint64_t QMGSS_C_QOP_MEDIUM = 2;
inline constexpr std::uint64_t QMGSS_C_QOP_HIGH = 3;
inline constexpr std::uint64_t QMGSS_C_QOP_NO_SUPPORT = 999;

// One quality of protection. Copies share the attached contexts.
struct algQOP {
  std::uint64_t version = 0;
  std::uint64_t cipher = 0;
  std::uint64_t digest = 0;
  std::uint64_t keySize = 0;  // bits
  std::uint64_t mode = 0;
  std::uint64_t padding = 0;
  std::uint64_t reserved = 0;
  std::uint64_t custom = 0;
  std::shared_ptr<algCipherFn> cipherCtx;  // absent until the key set-up attaches one
  std::shared_ptr<algDigestFn> digestCtx;  // absent until the key set-up attaches one

  // %v: the fields in braces (contexts as their address or <nil>); %+v with names.
  void FormatTo(qm::FmtState& st) const;
};

// One QOP with its negotiation data.
struct algQOPEx {
  algQOP legacyQOP;
  std::uint64_t mechQOP = 0;     // QMGSS_C_QOP_* level the server listed it under
  std::uint64_t keyExchAlg = 0;  // 5 = Diffie-Hellman
  std::uint64_t pKeySize = 0;    // key-exchange key size in bits
  std::vector<std::uint8_t> hashKey;

  void FormatTo(qm::FmtState& st) const;
};

// How a mechanism record holds its legacy QOP.
struct qopInfo {
  std::int64_t mechQop = 0;
  const algQOP* algQop = nullptr;
};

// The named QOPs: defaultQop(n) and defaultQopEx(n) for n = 1..12 (the
// record of that number; any other n gives nullptr).
const algQOP* defaultQop(int n);
const algQOPEx* defaultQopEx(int n);
// Name to named record (twelve entries).
const std::map<std::string, const algQOPEx*>& gExQops();
// The default name lists of QM2, LDAP and JWT and the lists of records they
// resolve to, in list order.
const std::vector<std::string>& gQm2DefaultQopsList();
const std::vector<std::string>& gLdapDefaultQopsList();
const std::vector<std::string>& gJwtDefaultQopsList();
const std::vector<const algQOPEx*>& gQm2DefaultQops();
const std::vector<const algQOPEx*>& gLdapDefaultQops();
const std::vector<const algQOPEx*>& gJwtDefaultQops();
// The legacy QOPs (Blowfish/ECB for LDAP, AES-128/OFB/SHA-1 for QM2) and
// the records that mechanism tables copy.
const algQOP& gLegacyQop0();
const algQOP& gLegacyQop1();
const qopInfo& gLdapLegacyQopInfo();
const qopInfo& gQm2LegacyQopInfo();

}  // namespace hwquelgss
