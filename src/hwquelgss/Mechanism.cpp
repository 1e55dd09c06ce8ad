/*
 * Holds the default settings of the logon mechanisms, builds a session's table of mechanism
 * records from them and encodes the trailer that goes with a token. The defaults and the
 * OID-to-name map are process-wide, created on first use and read-only afterwards.
 * makeMechanismInfoMap copies the defaults into new records, so changing a record's settings
 * affects neither the defaults nor another session. buildTrailer reads just the record's OID and
 * legacy QOP fields, so these must be set before it runs.
 */
#include "hwquelgss/Mechanism.h"

#include "hwquelgss/GsspQop.h"
#include "hwquelgss/MajorStatus.h"
#include "hwquelgss/MinorStatusConst.h"
#include "platform/Startup.h"

namespace hwquelgss {

namespace {

// This and the four functions below set only what differs from the defaults in
// mechanismProperties. QM2 alone leaves AuthenticationSupported and GenerateCredentialFromLogon
// false.
mechanismProperties MakeQm2Properties() {
  mechanismProperties p;
  p.MechanismEnabled = true;
  p.MechanismRank = 20;
  p.MutualAuthentication = true;
  p.ReplayDetection = true;
  p.OutOfSequenceDetection = true;
  p.ConfidentialityDesired = true;
  p.IntegrityDesired = true;
  p.CIBypassSupported = true;
  return p;
}

mechanismProperties MakeLdapProperties() {
  mechanismProperties p;
  p.AuthenticationSupported = true;
  p.MechanismEnabled = true;
  p.MechanismRank = 70;
  p.GenerateCredentialFromLogon = true;
  p.MutualAuthentication = true;
  p.ReplayDetection = true;
  p.OutOfSequenceDetection = true;
  p.ConfidentialityDesired = true;
  p.IntegrityDesired = true;
  p.CredentialIsUPN = true;
  return p;
}

mechanismProperties MakeJwtProperties() {
  mechanismProperties p;
  p.AuthenticationSupported = true;
  p.SingleSignOnSupported = true;
  p.MechanismEnabled = true;
  p.MechanismRank = 30;
  p.GenerateCredentialFromLogon = true;
  p.ReplayDetection = true;
  p.OutOfSequenceDetection = true;
  p.ConfidentialityDesired = true;
  p.IntegrityDesired = true;
  p.JWTSkewTime = 300;
  p.JWTKeyCacheRefreshTime = 1440;
  p.JWTClientUseTls = true;
  p.JWTRestAPITimeLimit = 10;
  p.JWTRestAPIMaxTimeAllowed = 20;
  p.CIBypassSupported = true;
  return p;
}

mechanismProperties MakeKrb5Properties() {
  mechanismProperties p;
  p.AuthenticationSupported = true;
  p.SingleSignOnSupported = true;
  p.MechanismEnabled = true;
  p.MechanismRank = 40;
  p.MechanismIgnoresQop = true;
  p.GenerateCredentialFromLogon = true;
  p.DelegateCredentials = true;
  p.MutualAuthentication = true;
  p.ReplayDetection = true;
  p.OutOfSequenceDetection = true;
  p.ConfidentialityDesired = true;
  p.IntegrityDesired = true;
  p.LdapServerPort = 389;
  p.LdapClientReferrals = "off";
  p.LdapClientDeref = "never";
  p.LdapClientRebindAuth = true;
  p.LdapClientRandomDevice = "/dev/urandom";
  p.LdapClientMechanism = "simple";
  p.QuelmarkKeyTab = "/etc/quelmark.keytab";
  return p;
}

mechanismProperties MakeQmnegoProperties() {
  mechanismProperties p;
  p.AuthenticationSupported = true;
  p.AuthorizationSupported = true;
  p.SingleSignOnSupported = true;
  p.NegotiationSupported = true;
  p.MechanismEnabled = true;
  p.MechanismRank = 10;
  p.GenerateCredentialFromLogon = true;
  p.MutualAuthentication = true;
  p.ReplayDetection = true;
  p.OutOfSequenceDetection = true;
  p.ConfidentialityDesired = true;
  p.IntegrityDesired = true;
  return p;
}

// Packs the settings into the GSS-API request flag bits. Each value is a distinct power of two, so
// adding equals OR-ing. QM2 gives 2+4+8+16+32 = 62, JWT without mutual authentication gives 60,
// and KRB5 with delegation gives 63.
std::uint32_t DesiredServicesOf(const mechanismProperties& p) {
  std::uint32_t s = 0;
  if (p.DelegateCredentials) s += 1;
  if (p.MutualAuthentication) s += 2;
  if (p.ReplayDetection) s += 4;
  if (p.OutOfSequenceDetection) s += 8;
  if (p.ConfidentialityDesired) s += 16;
  if (p.IntegrityDesired) s += 32;
  if (p.AnonymousAuthentication) s += 64;
  return s;
}

// Copies the settings into the record. QOP lists, legacy QOP and desiredServices keep their empty
// or zero defaults until makeMechanismInfoMap fills them in.
std::shared_ptr<mechanismInfo> NewRecord(const char* name, const char* lib, const char* prefix, const char* iface,
                                         const char* oid, const mechanismProperties& props) {
  auto mi = std::make_shared<mechanismInfo>();
  mi->mechName = name;
  mi->libraryName = lib;
  mi->mechPrefix = prefix;
  mi->interfaceType = iface;
  mi->mechOid = oid;
  mi->mechProperties = props;
  return mi;
}

const qm::StartupStep g_mechOidNamesStep(qm::StartupStage::SecurityTables, 25, "security mechanism names",
                                         [] { gMechOidStringToMechName(); });

}  // namespace

// Like the other accessors here, returns an object that is never deleted, so the reference stays
// valid until the process ends.
const mechanismProperties& gQm2MechProperties() {
  static const auto& p = *new mechanismProperties(MakeQm2Properties());
  return p;
}
const mechanismProperties& gLdapMechProperties() {
  static const auto& p = *new mechanismProperties(MakeLdapProperties());
  return p;
}
const mechanismProperties& gJwtMechProperties() {
  static const auto& p = *new mechanismProperties(MakeJwtProperties());
  return p;
}
const mechanismProperties& gKrb5MechProperties() {
  static const auto& p = *new mechanismProperties(MakeKrb5Properties());
  return p;
}
const mechanismProperties& gQmnegoMechProperties() {
  static const auto& p = *new mechanismProperties(MakeQmnegoProperties());
  return p;
}

const std::map<std::string, std::string>& gMechOidStringToMechName() {
  static const auto& m = *new std::map<std::string, std::string>{
      {gQm2MechOid, gQm2MechName},   {gLdapMechOid, gLdapMechName},     {gJwtMechOid, gJwtMechName},
      {gKrb5MechOid, gKrb5MechName}, {gQmnegoMechOid, gQmnegoMechName},
  };
  return m;
}

mechanismInfoMap makeMechanismInfoMap() {
  auto qm2 = NewRecord(gQm2MechName, "gssp2qm2", "QM2", "quelmark", gQm2MechOid, gQm2MechProperties());
  qm2->defaultQOPs = gQm2DefaultQops();
  qm2->legacyQopCount = 1;
  qm2->legacyQopInfo = gQm2LegacyQopInfo();

  auto ldap = NewRecord(gLdapMechName, "gssp2ldap", "ldapv3", "custom", gLdapMechOid, gLdapMechProperties());
  ldap->defaultQOPs = gLdapDefaultQops();
  ldap->legacyQopCount = 1;
  ldap->legacyQopInfo = gLdapLegacyQopInfo();

  auto jwt = NewRecord(gJwtMechName, "gssp2jwt", "JWT", "custom", gJwtMechOid, gJwtMechProperties());
  // legacyQopCount stays 0 for JWT, so its trailer carries no legacy QOP.
  jwt->defaultQOPs = gJwtDefaultQops();

  // KRB5 and QMNEGO get neither default QOPs nor a legacy QOP.
  auto krb5 = NewRecord(gKrb5MechName, "gssp2gss", "gssp2gss", "gss", gKrb5MechOid, gKrb5MechProperties());
  auto qmnego = NewRecord(gQmnegoMechName, "gssp2qmnego", "QMNEGO", "negotiate", gQmnegoMechOid,
                          gQmnegoMechProperties());

  mechanismInfoMap table;
  for (const auto& mi : {qm2, ldap, jwt, krb5, qmnego}) {
    // Computed once from the settings as they are now; code that later changes mechProperties has
    // to refresh this value itself.
    mi->desiredServices = DesiredServicesOf(mi->mechProperties);
  }
  // Points at the same records the table holds, so a change to one is seen through both. The links
  // run one way, from QMNEGO to the others; a link back would form a shared_ptr cycle and the
  // records would never be freed.
  qmnego->negotiatedMechs = {krb5, ldap, qm2};
  // The map orders by OID text, not by rank or by this list: KRB5 ("1.2.840...") comes first, then
  // QM2, QMNEGO, LDAP and JWT.
  for (const auto& mi : {qm2, ldap, jwt, krb5, qmnego}) table.emplace(mi->mechOid, mi);
  return table;
}

// Encodes both identifiers before writing any output, so a failure leaves the trailer empty rather
// than half built.
QmgssStatus mechanismInfo::buildTrailer(QmgssLogger* logger, Bytes& trailer) const {
  trailer.clear();
  // Gives each failing step the same major and minor; the step and its value appear only in the
  // log, while the cause travels in the status.
  auto fail = [&](std::string_view step, const std::string& value, const qm::Error& cause) {
    qmgssDebugf(logger, "buildTrailer: %s failed for %v: %v", step, value, cause);
    return qmgssStatus(GSS_S_FAILURE, QM2_ERR_TRAILERERROR, cause);
  };
  Bytes content;
  QmgssStatus st = makeASN1ObjectIdentifier(mechOid, content);
  if (st.Major != GSS_S_COMPLETE) return fail("encoding the mechanism OID", mechOid, st.Err);
  const Bytes mechDer = makeASN1Value(ASN1_TAG_OID, content);

  Bytes legacyDer;
  if (legacyQopCount != 0) {
    std::string legacy = "0.0";
    // A nonzero count promises a record, so a null pointer here is reported as an error instead of
    // being dereferenced below.
    if (legacyQopInfo.algQop == nullptr) {
      return fail("encoding the legacy-QOP OID", legacy, qm::Error::New("no legacy QOP record"));
    }
    const algQOP& q = *legacyQopInfo.algQop;
    // Carries the QOP as an identifier: after the fixed "0.0" come six arcs, whose order is part
    // of the encoding.
    legacy = qm::Sprintf("0.0.%v.%v.%v.%v.%v.%v", q.cipher, q.keySize, q.mode, q.padding, q.digest,
                         legacyQopInfo.mechQop);
    st = makeASN1ObjectIdentifier(legacy, content);
    if (st.Major != GSS_S_COMPLETE) return fail("encoding the legacy-QOP OID", legacy, st.Err);
    legacyDer = makeASN1Value(ASN1_TAG_OID, content);
    // Turns the universal tag 0x06 into the application-class tag 0x46, which tells the legacy QOP
    // apart from the mechanism OID before it.
    legacyDer[0] |= 0x40;
  }

  // The 6 covers the fixed tail: one count byte, four length bytes and one version byte. The total
  // thus includes the tail itself. For KRB5 the OID takes 11 bytes and there is no legacy part, so
  // the total is 17.
  const std::uint32_t total = static_cast<std::uint32_t>(mechDer.size() + legacyDer.size() + 6);
  trailer = mechDer;
  trailer.insert(trailer.end(), legacyDer.begin(), legacyDer.end());
  trailer.push_back(legacyQopCount);
  // Writes the length big-endian. The KRB5 tail is 00, then 00 00 00 11, then 01. Since the tail
  // has a fixed size, a reader can start from the last byte and use the length to find where the
  // trailer begins.
  for (int shift = 24; shift >= 0; shift -= 8) trailer.push_back(static_cast<std::uint8_t>(total >> shift));
  trailer.push_back(QMGSS_TRAILER_VERSION);
  return QmgssStatus{GSS_S_COMPLETE, QMGSS_S_COMPLETE, qm::Error()};
}

}  // namespace hwquelgss
