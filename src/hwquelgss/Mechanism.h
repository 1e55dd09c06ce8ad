// The five logon mechanisms the package knows: their object identifiers
// (one table, kMechanismOids), their default settings, the per-session
// table of mechanism records and the token trailer a record builds.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "hwquelgss/Alg.h"
#include "hwquelgss/Qop.h"
#include "hwquelgss/QmgssStatus.h"

namespace hwquelgss {

// The mechanism names.
inline constexpr const char* gQm2MechName = "QM2";
inline constexpr const char* gLdapMechName = "LDAP";
inline constexpr const char* gJwtMechName = "JWT";
inline constexpr const char* gKrb5MechName = "KRB5";
inline constexpr const char* gQmnegoMechName = "QMNEGO";

// The one table of object identifiers: the five mechanisms and the three
// name types of the logon data. Everything else names them through it.
struct MechanismOids {
  const char* qm2;
  const char* ldap;
  const char* jwt;
  const char* krb5;
  const char* qmnego;
  const char* ntMechData;       // GSS_C_NT_QMRK_MECHDATA
  const char* ntMechDataUtf16;  // GSS_C_NT_QMRK_MECHDATA_UTF16
  const char* ntMechDataUtf8;   // GSS_C_NT_QMRK_MECHDATA_UTF8
};
inline constexpr MechanismOids kMechanismOids{
    "1.3.6.1.4.1.58888.1.1",  // QM2
    "1.3.6.1.4.1.58888.1.3",  // LDAP
    "1.3.6.1.4.1.58888.1.4",  // JWT
    "1.2.840.113554.1.2.2",   // KRB5 (Kerberos V5 GSS-API mechanism)
    "1.3.6.1.4.1.58888.1.2",  // QMNEGO
    "1.3.6.1.4.1.58888.2.1",  // logon data, raw
    "1.3.6.1.4.1.58888.2.2",  // logon data, UTF-16
    "1.3.6.1.4.1.58888.2.3",  // logon data, UTF-8
};
inline constexpr const char* gQm2MechOid = kMechanismOids.qm2;
inline constexpr const char* gLdapMechOid = kMechanismOids.ldap;
inline constexpr const char* gJwtMechOid = kMechanismOids.jwt;
inline constexpr const char* gKrb5MechOid = kMechanismOids.krb5;
inline constexpr const char* gQmnegoMechOid = kMechanismOids.qmnego;
inline constexpr const char* GSS_C_NT_QMRK_MECHDATA = kMechanismOids.ntMechData;
inline constexpr const char* GSS_C_NT_QMRK_MECHDATA_UTF16 = kMechanismOids.ntMechDataUtf16;
inline constexpr const char* GSS_C_NT_QMRK_MECHDATA_UTF8 = kMechanismOids.ntMechDataUtf8;

inline constexpr std::uint8_t QMGSS_TRAILER_VERSION = 1;

// A mechanism's settings.
struct mechanismProperties {
  bool AuthenticationSupported = false;
  bool AuthorizationSupported = false;
  bool SingleSignOnSupported = false;
  bool NegotiationSupported = false;
  bool DefaultNegotiatingMechanism = false;
  bool DefaultMechanism = false;
  bool MechanismEnabled = false;
  std::int64_t MechanismRank = 0;
  bool MechanismIgnoresQop = false;
  bool GenerateCredentialFromLogon = false;
  bool DelegateCredentials = false;
  bool MutualAuthentication = false;
  bool ReplayDetection = false;
  bool OutOfSequenceDetection = false;
  bool ConfidentialityDesired = false;
  bool IntegrityDesired = false;
  bool AnonymousAuthentication = false;
  std::uint32_t DesiredContextTime = 0;
  std::uint32_t DesiredCredentialTime = 0;
  std::int64_t CredentialUsage = 0;
  bool CredentialIsUPN = false;
  bool VerifyDHKey = false;
  bool LdapNeedcanon = false;
  std::string JWTDecryptionKeyFile;
  std::string JWTVerificationKeyFile;
  std::uint32_t JWTSkewTime = 0;
  std::string JWTKeyDirectory;
  bool JWTDynamicKey = false;
  bool JWTTokenExchange = false;
  std::string JWTClientTlsCACertDir;
  std::uint32_t JWTKeyCacheRefreshTime = 0;
  bool JWTClientUseTls = false;
  std::uint32_t JWTRestAPITimeLimit = 0;
  std::uint32_t JWTRestAPIMaxTimeAllowed = 0;
  std::string LdapServerName;
  std::uint32_t LdapServerPort = 0;
  std::string LdapServerRealm;
  std::string LdapSystemFQDN;
  std::string LdapBaseFQDN;
  std::string LdapGroupBaseFQDN;
  std::string LdapUserBaseFQDN;
  std::string LdapClientReferrals;
  std::string LdapClientDeref;
  std::uint32_t LdapClientDebug = 0;
  bool LdapClientRebindAuth = false;
  std::string LdapClientRandomDevice;
  std::string LdapClientMechanism;
  bool LdapClientUseTls = false;
  std::string LdapServiceFQDN;
  bool LdapServicePasswordProtected = false;
  std::string LdapServicePassword;
  std::string LdapClientSaslSecProps;
  bool UseLdapConfig = false;
  std::string QuelmarkKeyTab;
  bool CIBypassSupported = false;
};

// The package's default settings of the five mechanisms.
const mechanismProperties& gQm2MechProperties();
const mechanismProperties& gLdapMechProperties();
const mechanismProperties& gJwtMechProperties();
const mechanismProperties& gKrb5MechProperties();
const mechanismProperties& gQmnegoMechProperties();

// One logon mechanism's record; each session has its own five.
struct mechanismInfo {
  std::string mechName;
  std::string libraryName;
  std::string mechPrefix;
  std::string interfaceType;
  std::string mechOid;  // dotted text; the key of the per-session table
  mechanismProperties mechProperties;
  std::vector<std::shared_ptr<mechanismInfo>> negotiatedMechs;  // QMNEGO: KRB5, LDAP, QM2
  std::vector<const algQOPEx*> defaultQOPs;
  std::vector<const algQOPEx*> lowQOPs;
  std::vector<const algQOPEx*> mediumQOPs;
  std::vector<const algQOPEx*> highQOPs;
  std::uint8_t legacyQopCount = 0;
  std::int64_t legacyQopValue = 0;
  qopInfo legacyQopInfo;
  Bytes libHandle;
  Bytes mechPropBuffer;
  bool enabled = false;
  std::int64_t useMech = 0;
  bool defaultMech = false;
  std::int64_t repackageBuffer = 0;
  std::int64_t repackageOidSet = 0;
  std::uint32_t desiredServices = 0;

  // The token trailer: the mechanism OID's DER encoding, the legacy QOP's
  // (tag 0x46) when there is one, then count, total length, version.
  // Success is {0, QMGSS_S_COMPLETE}.
  QmgssStatus buildTrailer(QmgssLogger* logger, Bytes& trailer) const;
};

using mechanismInfoMap = std::map<std::string, std::shared_ptr<mechanismInfo>>;

// A fresh table of the five records keyed by OID text; one per session.
mechanismInfoMap makeMechanismInfoMap();

// OID text to mechanism name (five entries), built at package start.
const std::map<std::string, std::string>& gMechOidStringToMechName();

}  // namespace hwquelgss
