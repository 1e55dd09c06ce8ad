/*
 * Turns a DER certificate into a framed, human-readable text dump and maps dotted object
 * identifiers to descriptive names. formatCert parses the bytes with OpenSSL and appends one entry
 * per field to a single string; the small helpers above it each turn one OpenSSL value into text
 * and substitute a word such as "not available" or "invalid" where a value can't be shown. The
 * name table is a process-wide map, filled from two parallel arrays at startup or on the first
 * lookup, whichever comes first. formatOID reads it for the extension list, while policy
 * identifiers are printed in plain dotted form.
 */
#include "quelmarksql/tls/OIDUtil.h"

#include <openssl/asn1.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/ocsp.h>
#include <openssl/objects.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <arpa/inet.h>

#include <ctime>
#include <memory>

#include "platform/Format.h"
#include "platform/Startup.h"
#include "quelmarksql/base/ByteSliceUtil.h"

namespace quelmarksql {

namespace {

const char* const kOIDTexts[] = {
    "1.3.6.1.4.1.11129.2.4.2", "1.3.6.1.4.1.11129.2.4.5", "1.3.6.1.5.5.7.1.1", "1.3.6.1.5.5.7.1.11",
    "1.3.6.1.5.5.7.3.1", "1.3.6.1.5.5.7.3.2", "1.3.6.1.5.5.7.3.3", "1.3.6.1.5.5.7.3.4", "1.3.6.1.5.5.7.3.5",
    "1.3.6.1.5.5.7.3.6", "1.3.6.1.5.5.7.3.7", "1.3.6.1.5.5.7.3.8", "1.3.6.1.5.5.7.3.9", "1.3.6.1.5.5.7.48.1",
    "1.3.6.1.5.5.7.48.1.1", "1.3.6.1.5.5.7.48.1.2", "1.3.6.1.5.5.7.48.1.5", "1.3.6.1.5.5.7.48.2",
    "1.3.6.1.5.5.7.48.3", "1.3.6.1.5.5.7.48.5", "2.5.4.3", "2.5.4.4", "2.5.4.5", "2.5.4.6", "2.5.4.7", "2.5.4.8",
    "2.5.4.9", "2.5.4.10", "2.5.4.11", "2.5.4.12", "2.5.4.42", "2.5.4.43", "2.5.4.44", "2.5.4.46", "2.5.29.9",
    "2.5.29.14", "2.5.29.15", "2.5.29.16", "2.5.29.17", "2.5.29.18", "2.5.29.19", "2.5.29.20", "2.5.29.21",
    "2.5.29.23", "2.5.29.24", "2.5.29.27", "2.5.29.28", "2.5.29.29", "2.5.29.30", "2.5.29.31", "2.5.29.32",
    "2.5.29.32.0", "2.5.29.33", "2.5.29.35", "2.5.29.36", "2.5.29.37", "2.5.29.37.0", "2.5.29.46", "2.5.29.54",
};
const char* const kOIDNames[] = {
    "CertificateExtension-SignedCertificateTimestampList",
    "OCSPExtension-SignedCertificateTimestampList",
    "PKIX-AuthInfoAccess",
    "PKIX-SubjectInfoAccess",
    "KeyPurpose-ServerAuth",
    "KeyPurpose-ClientAuth",
    "KeyPurpose-CodeSigning",
    "KeyPurpose-EmailProtection",
    "KeyPurpose-IPsecEndSystem",
    "KeyPurpose-IPsecTunnel",
    "KeyPurpose-IPsecUser",
    "KeyPurpose-TimeStamping",
    "KeyPurpose-OCSPSigning",
    "AccessDescriptor-OCSP",
    "AccessDescriptor-OCSPBasicResponse",
    "AccessDescriptor-OCSPNonceExt",
    "AccessDescriptor-OCSPNoCheck",
    "AccessDescriptor-CAIssuers",
    "AccessDescriptor-TimeStamping",
    "AccessDescriptor-CARepository",
    "X500-CommonName",
    "X500-Surname",
    "X500-SerialNumber",
    "X500-CountryName",
    "X500-LocalityName",
    "X500-StateName",
    "X500-StreetAddress",
    "X500-OrganizationName",
    "X500-OrganizationalUnitName",
    "X500-Title",
    "X500-GivenName",
    "X500-Initials",
    "X500-GenerationQualifier",
    "X500-DNQualifier",
    "CertificateExtension-SubjectDirectoryAttributes",
    "CertificateExtension-SubjectKeyID",
    "CertificateExtension-KeyUsage",
    "CertificateExtension-PrivateKeyUsage",
    "CertificateExtension-SubjectAlternativeName",
    "CertificateExtension-IssuerAlternativeName",
    "CertificateExtension-BasicConstraints",
    "CertificateExtension-CRLNumber",
    "CertificateExtension-ReasonCode",
    "CertificateExtension-HoldInstructionCode",
    "CertificateExtension-InvalidityDate",
    "CertificateExtension-DeltaCRLIndicator",
    "CertificateExtension-IssuingDistributionPoint",
    "CertificateExtension-CertificateIssuer",
    "CertificateExtension-NameConstraints",
    "CertificateExtension-CRLDistributionPoints",
    "CertificateExtension-CertificatePolicies",
    "CertificateExtension-AnyCertificatePolicy",
    "CertificateExtension-PolicyMappings",
    "CertificateExtension-AuthorityKeyID",
    "CertificateExtension-PolicyConstraints",
    "CertificateExtension-ExtendedKeyUsage",
    "CertificateExtension-AnyExtendedKeyUsage",
    "CertificateExtension-FreshestCRL",
    "CertificateExtension-InhibitAnyPolicy",
};
// Catches an entry added to one array but not the other. It can't notice two entries swapped
// within one array, so the order has to be checked by eye.
static_assert(std::size(kOIDTexts) == 59 && std::size(kOIDNames) == 59);

// Created on first use, so it is usable from any static initializer whatever the link order. As it
// is never destroyed, lookups during process exit still work.
std::map<std::string, std::string>& mapOIDs() {
  static std::map<std::string, std::string>& g_mapOIDs = *new std::map<std::string, std::string>;  // never destroyed
  return g_mapOIDs;
}

// The empty check makes repeated calls harmless, which matters because both the startup step and
// oidNames() call this. The fill takes no lock, so it must be complete before several threads look
// up names.
void buildOIDMap() {
  auto& m = mapOIDs();
  if (!m.empty()) return;
  for (std::size_t i = 0; i < std::size(kOIDTexts); ++i) m.emplace(kOIDTexts[i], kOIDNames[i]);
}

// Fills the table ahead of ordinary use, so that later lookups merely read the map.
const qm::StartupStep g_stepOIDs(qm::StartupStage::DriverTables, 50, "OIDUtil", &buildOIDMap);

// Left margin of the lines inside the frame. Values that span several lines must insert it after
// each of their own newlines, because formatCert's line helper adds it just once, before the key.
constexpr std::string_view kP = "  |  ";
constexpr std::string_view kFrame = "  ----------------------------------------------";

// BIO_get_mem_data yields a pointer into the BIO's own buffer, so the text is copied here before
// the caller frees the BIO. An empty BIO gives an empty string.
std::string bioText(BIO* bio) {
  char* p = nullptr;
  const long n = BIO_get_mem_data(bio, &p);
  return n > 0 ? std::string(p, static_cast<std::size_t>(n)) : std::string();
}

std::string oidNameText(const X509_NAME* name) {
  if (!name) return "";
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), &BIO_free);
  // The RFC 2253 form lists the name's components last to first. Clearing ESC_MSB leaves non-ASCII
  // letters as UTF-8 instead of backslash-hex escapes; control characters are still escaped, so a
  // newline in a name can't break the layout.
  X509_NAME_print_ex(bio.get(), name, 0, XN_FLAG_RFC2253 & ~ASN1_STRFLGS_ESC_MSB);
  return bioText(bio.get());
}

// Writes two digits per byte, high nibble first, so leading zeros stay: the byte 10 becomes "0a".
std::string hexLower(const unsigned char* p, std::size_t n) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (std::size_t i = 0; i < n; ++i) {
    s += d[p[i] >> 4];
    s += d[p[i] & 15];
  }
  return s;
}

std::string oidTimeText(const ASN1_TIME* t) {
  struct tm tm {};
  // The null test has to come first: ASN1_TIME_to_tm treats a null time as a request for the
  // current time, which would print as a plausible but false date.
  if (!t || ASN1_TIME_to_tm(t, &tm) != 1) return "not available";
  char buf[64];
  // The converted time is already in GMT, so "UTC" can be a literal. Midnight on 1 January 2024
  // prints as "Mon Jan 01 00:00:00 UTC 2024".
  std::strftime(buf, sizeof buf, "%a %b %d %H:%M:%S UTC %Y", &tm);
  return buf;
}

std::string objText(const ASN1_OBJECT* o) {
  char buf[128];
  // The last argument, 1, forces the dotted form even for identifiers OpenSSL knows by name; the
  // table's keys are dotted, so formatOID depends on it. The result is the full length needed,
  // which can exceed the buffer, hence the cap at 127 characters below.
  const int n = OBJ_obj2txt(buf, sizeof buf, o, 1);
  return n > 0 ? std::string(buf, std::min<std::size_t>(static_cast<std::size_t>(n), sizeof buf - 1)) : "";
}

std::string oidIpText(const ASN1_OCTET_STRING* ip) {
  char buf[INET6_ADDRSTRLEN] = {};
  if (ip && ip->length == 4) inet_ntop(AF_INET, ip->data, buf, sizeof buf);
  else if (ip && ip->length == 16) inet_ntop(AF_INET6, ip->data, buf, sizeof buf);
  else return "invalid";
  return buf;
}

std::string ipRangeText(const ASN1_OCTET_STRING* ip) {
  if (!ip || (ip->length != 8 && ip->length != 32)) return "invalid";
  const int half = ip->length / 2;
  char buf[INET6_ADDRSTRLEN] = {};
  inet_ntop(half == 4 ? AF_INET : AF_INET6, ip->data, buf, sizeof buf);
  int bits = 0;
  for (int i = half; i < ip->length; ++i) bits += __builtin_popcount(ip->data[i]);
  return qm::Sprintf("%v/%v", std::string(buf), bits);
}

// Copies by stored length, not up to a terminator, so embedded zero bytes are kept. A null string
// gives an empty one.
std::string asn1Str(const ASN1_STRING* s) {
  return s ? std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)),
                         static_cast<std::size_t>(ASN1_STRING_length(s)))
           : std::string();
}

struct Names {
  std::vector<std::string> dns, email, ip, uri;
};

// Appends copies to the lists, so the caller may free `gens` afterwards. A null `gens` adds
// nothing, and kinds without a list, such as directory names, are skipped.
void collectNames(const GENERAL_NAMES* gens, Names& n) {
  for (int i = 0; gens && i < sk_GENERAL_NAME_num(gens); ++i) {
    const GENERAL_NAME* g = sk_GENERAL_NAME_value(gens, i);
    switch (g->type) {
      case GEN_DNS: n.dns.push_back(asn1Str(g->d.dNSName)); break;
      case GEN_EMAIL: n.email.push_back(asn1Str(g->d.rfc822Name)); break;
      case GEN_IPADD: n.ip.push_back(oidIpText(g->d.iPAddress)); break;
      case GEN_URI: n.uri.push_back(asn1Str(g->d.uniformResourceIdentifier)); break;
      default: break;
    }
  }
}

// Returns the key's description and also sets `sAlg` on every path, including the one for a null
// key.
std::string pkeyText(EVP_PKEY* pk, std::string& sAlg) {
  if (!pk) {
    sAlg = "unknown";
    return "not available";
  }
  const int id = EVP_PKEY_get_base_id(pk);
  if (id == EVP_PKEY_RSA) {
    sAlg = "RSA";
    BIGNUM* n = nullptr;
    BIGNUM* e = nullptr;
    std::string s = "not available";
    // Both numbers are allocated by these calls and belong to this function. If either call fails
    // the text stays "not available", and BN_free accepts the pointer that is still null.
    if (EVP_PKEY_get_bn_param(pk, OSSL_PKEY_PARAM_RSA_N, &n) == 1 &&
        EVP_PKEY_get_bn_param(pk, OSSL_PKEY_PARAM_RSA_E, &e) == 1) {
      // Rounds the modulus length up to whole bytes: 2047 bits gives 2054 / 8 = 256 bytes, shown
      // as 2048.
      const int bits = (BN_num_bits(n) + 7) / 8 * 8;
      char* nd = BN_bn2dec(n);
      char* ed = BN_bn2dec(e);
      s = qm::Sprintf("[\n%v  size: %v bits\n%v  modulus: %v\n%v  public exponent: %v\n%v]", kP, bits, kP,
                      std::string(nd ? nd : ""), kP, std::string(ed ? ed : ""), kP);
      OPENSSL_free(nd);
      OPENSSL_free(ed);
    }
    BN_free(n);
    BN_free(e);
    return s;
  }
  if (id == EVP_PKEY_EC) {
    sAlg = "ECDSA";
    // Zeroed so that a key without a retrievable group name prints an empty curve instead of
    // leftover memory.
    char group[80] = {};
    std::size_t len = 0;
    EVP_PKEY_get_utf8_string_param(pk, OSSL_PKEY_PARAM_GROUP_NAME, group, sizeof group, &len);
    return qm::Sprintf("ECPublicKey {Curve:%v Bits:%v}", std::string(group), EVP_PKEY_get_bits(pk));
  }
  const char* sn = OBJ_nid2sn(id);
  sAlg = id == EVP_PKEY_ED25519 ? "Ed25519" : id == EVP_PKEY_DSA ? "DSA" : (sn ? sn : "unknown");
  return qm::Sprintf("%vPublicKey {Bits:%v}", sAlg, EVP_PKEY_get_bits(pk));
}

// Common algorithms get fixed short names; others fall back to OpenSSL's long name. For RSASSA-PSS
// the identifier doesn't reveal the hash, which sits in the algorithm's parameters, so none is
// shown.
std::string sigAlgName(const X509* x) {
  const int nid = X509_get_signature_nid(x);
  switch (nid) {
    case NID_sha1WithRSAEncryption: return "SHA1-RSA";
    case NID_sha256WithRSAEncryption: return "SHA256-RSA";
    case NID_sha384WithRSAEncryption: return "SHA384-RSA";
    case NID_sha512WithRSAEncryption: return "SHA512-RSA";
    case NID_md5WithRSAEncryption: return "MD5-RSA";
    case NID_ecdsa_with_SHA1: return "ECDSA-SHA1";
    case NID_ecdsa_with_SHA256: return "ECDSA-SHA256";
    case NID_ecdsa_with_SHA384: return "ECDSA-SHA384";
    case NID_ecdsa_with_SHA512: return "ECDSA-SHA512";
    case NID_ED25519: return "Ed25519";
    case NID_rsassaPss: return "RSASSA-PSS";
    default: break;
  }
  const char* ln = OBJ_nid2ln(nid);
  return ln ? ln : "unknown";
}

// Lists extensions in certificate order with their raw value bytes, so those formatCert doesn't
// decode are visible too.
std::string extensionsText(const X509* x) {
  const int n = X509_get_ext_count(x);
  if (n <= 0) return "not present";
  std::string s = "[\n";
  for (int i = 0; i < n; ++i) {
    X509_EXTENSION* ext = X509_get_ext(x, i);
    s += kP;
    s += "  ";
    s += formatOID(objText(X509_EXTENSION_get_object(ext)));
    if (X509_EXTENSION_get_critical(ext)) {
      s += " Critical";
      // A critical extension the certificate library cannot process.
      if (!X509_supported_extension(ext)) s += " Unhandled";
    }
    s += " [\n";
    const ASN1_OCTET_STRING* v = X509_EXTENSION_get_data(ext);
    const std::string sIndent = std::string(kP) + "    ";
    s += sIndent;
    if (v) {
      s += formatByteSliceAsHexDump(std::span<const std::uint8_t>(ASN1_STRING_get0_data(v),
                                                                  static_cast<std::size_t>(ASN1_STRING_length(v))),
                                    sIndent, "not present");
    } else {
      s += "not present";
    }
    s += "\n";
    s += kP;
    s += "  ]\n";
  }
  s += kP;
  s += "]";
  return s;
}

}  // namespace

// Fills the table if the startup step hasn't run yet. The returned reference stays valid for the
// life of the process.
const std::map<std::string, std::string>& oidNames() {
  buildOIDMap();
  return mapOIDs();
}

std::string formatOID(std::string_view sDotted) {
  const auto& m = oidNames();
  const auto it = m.find(std::string(sDotted));
  return it == m.end() ? std::string(sDotted) : it->second + " " + std::string(sDotted);
}

// The opening bracket has no prefix because it follows a key on the same line, and the closing one
// has no newline because the caller adds it. An empty list becomes "not present" instead of empty
// brackets.
std::string formatIndentedList(std::string_view sLinePrefix, const std::vector<std::string>& asList) {
  if (asList.empty()) return "not present";
  std::string s = "[\n";
  for (const auto& e : asList) {
    s += sLinePrefix;
    s += "  ";
    s += e;
    s += "\n";
  }
  s += sLinePrefix;
  s += "]";
  return s;
}

std::string formatCert(const std::vector<std::uint8_t>* pabyDER) {
  if (!pabyDER) return "not available";
  // d2i_X509 advances the pointer it is given, so it works on this local copy.
  const unsigned char* p = pabyDER->data();
  std::unique_ptr<X509, decltype(&X509_free)> cert(d2i_X509(nullptr, &p, static_cast<long>(pabyDER->size())),
                                                   &X509_free);
  if (!cert) return "unparsable certificate";
  X509* x = cert.get();
  std::string s(kFrame);
  s += "\n";
  const auto line = [&](std::string_view sKey, const std::string& sVal) {
    s += kP;
    s += sKey;
    s += sVal;
    s += "\n";
  };
  // The encoded version counts from zero: a stored 2 is shown as V3.
  line("Version: V", std::to_string(X509_get_version(x) + 1));
  line("Subject: ", oidNameText(X509_get_subject_name(x)));
  std::string sAlg;
  // Must run before the two lines below, since it also fills `sAlg`.
  const std::string sKey = pkeyText(X509_get0_pubkey(x), sAlg);
  line("PublicKeyAlgorithm: ", sAlg);
  line("PublicKey: ", sKey);
  line("Validity: ", qm::Sprintf("[\n%v  From: %v\n%v  To:   %v\n%v]", kP, oidTimeText(X509_get0_notBefore(x)), kP,
                                 oidTimeText(X509_get0_notAfter(x)), kP));
  line("Issuer: ", oidNameText(X509_get_issuer_name(x)));
  {
    std::string sSerial;
    if (BIGNUM* bn = ASN1_INTEGER_to_BN(X509_get0_serialNumber(x), nullptr)) {
      // Sized to the number's minimal length, so a DER sign-padding byte disappears: 00 9F prints
      // as "9f". A serial number of zero has no bytes and prints as empty text.
      std::vector<unsigned char> b(static_cast<std::size_t>(BN_num_bytes(bn)));
      BN_bn2bin(bn, b.data());
      sSerial = hexLower(b.data(), b.size());
      BN_free(bn);
    }
    line("SerialNumber: ", sSerial);
  }
  const auto keyId = [](const ASN1_OCTET_STRING* k) {
    return k ? hexLower(ASN1_STRING_get0_data(k), static_cast<std::size_t>(ASN1_STRING_length(k)))
             : std::string("not present");
  };
  line("SubjectKeyId:   ", keyId(X509_get0_subject_key_id(x)));
  line("AuthorityKeyId: ", keyId(X509_get0_authority_key_id(x)));
  const std::uint32_t flags = X509_get_extension_flags(x);
  // If OpenSSL marked the certificate's extensions invalid, its cached constraint values aren't
  // relied on and the entry reads "not present".
  if ((flags & EXFLAG_BCONS) && !(flags & EXFLAG_INVALID)) {
    // OpenSSL returns -1 when no path limit is given, which is distinct from a limit of 0;
    // MaxPathLenZero is true just for the latter.
    const long pathlen = X509_get_pathlen(x);
    line("BasicConstraints: ", qm::Sprintf("[\n%v  IsCA: %v\n%v  MaxPathLen: %v\n%v  MaxPathLenZero: %v\n%v]", kP,
                                           (flags & EXFLAG_CA) != 0, kP, pathlen, kP, pathlen == 0, kP));
  } else {
    line("BasicConstraints: ", "not present");
  }
  Names san;
  {
    // Null when the extension is absent or can't be decoded; collectNames and GENERAL_NAMES_free
    // both accept that.
    auto* gens = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(x, NID_subject_alt_name, nullptr, nullptr));
    collectNames(gens, san);
    GENERAL_NAMES_free(gens);
  }
  std::vector<std::string> ocsp, crldp, policies;
  if (STACK_OF(OPENSSL_STRING)* st = X509_get1_ocsp(x)) {
    for (int i = 0; i < sk_OPENSSL_STRING_num(st); ++i) ocsp.emplace_back(sk_OPENSSL_STRING_value(st, i));
    X509_email_free(st);
  }
  if (auto* dps = static_cast<CRL_DIST_POINTS*>(X509_get_ext_d2i(x, NID_crl_distribution_points, nullptr, nullptr))) {
    for (int i = 0; i < sk_DIST_POINT_num(dps); ++i) {
      const DIST_POINT* dp = sk_DIST_POINT_value(dps, i);
      // Type 0 means the union holds a full name; otherwise it holds a relative name, and reading
      // `fullname` would misinterpret it. Of the full names, just the URIs are kept.
      if (dp->distpoint && dp->distpoint->type == 0) {
        Names n;
        collectNames(dp->distpoint->name.fullname, n);
        crldp.insert(crldp.end(), n.uri.begin(), n.uri.end());
      }
    }
    CRL_DIST_POINTS_free(dps);
  }
  if (auto* pol = static_cast<CERTIFICATEPOLICIES*>(X509_get_ext_d2i(x, NID_certificate_policies, nullptr, nullptr))) {
    for (int i = 0; i < sk_POLICYINFO_num(pol); ++i) policies.push_back(objText(sk_POLICYINFO_value(pol, i)->policyid));
    CERTIFICATEPOLICIES_free(pol);
  }
  line("DNSNames: ", formatIndentedList(kP, san.dns));
  line("EmailAddresses: ", formatIndentedList(kP, san.email));
  line("IPAddresses: ", formatIndentedList(kP, san.ip));
  line("URIs: ", formatIndentedList(kP, san.uri));
  line("OCSPServer: ", formatIndentedList(kP, ocsp));
  line("CRLDistributionPoints: ", formatIndentedList(kP, crldp));
  line("PolicyIdentifiers: ", formatIndentedList(kP, policies));
  int crit = 0;
  Names perm, excl;
  std::vector<std::string> permIP, exclIP;
  if (auto* nc = static_cast<NAME_CONSTRAINTS*>(X509_get_ext_d2i(x, NID_name_constraints, &crit, nullptr))) {
    // Separate from collectNames because an IP entry here is an address plus mask, which oidIpText
    // would report as "invalid".
    const auto take = [](STACK_OF(GENERAL_SUBTREE) * st, Names& n, std::vector<std::string>& ips) {
      for (int i = 0; st && i < sk_GENERAL_SUBTREE_num(st); ++i) {
        const GENERAL_NAME* g = sk_GENERAL_SUBTREE_value(st, i)->base;
        if (g->type == GEN_IPADD) ips.push_back(ipRangeText(g->d.iPAddress));
        else if (g->type == GEN_DNS) n.dns.push_back(asn1Str(g->d.dNSName));
        else if (g->type == GEN_EMAIL) n.email.push_back(asn1Str(g->d.rfc822Name));
        else if (g->type == GEN_URI) n.uri.push_back(asn1Str(g->d.uniformResourceIdentifier));
      }
    };
    take(nc->permittedSubtrees, perm, permIP);
    take(nc->excludedSubtrees, excl, exclIP);
    NAME_CONSTRAINTS_free(nc);
  }
  // Compared with 1, not tested for non-zero, because OpenSSL sets `crit` to -1 when the extension
  // is absent.
  line("PermittedDNSDomainsCritical: ", crit == 1 ? "true" : "false");
  line("PermittedDNSDomains: ", formatIndentedList(kP, perm.dns));
  line("ExcludedDNSDomains: ", formatIndentedList(kP, excl.dns));
  line("PermittedIPRanges: ", formatIndentedList(kP, permIP));
  line("ExcludedIPRanges: ", formatIndentedList(kP, exclIP));
  line("PermittedEmailAddresses: ", formatIndentedList(kP, perm.email));
  line("ExcludedEmailAddresses: ", formatIndentedList(kP, excl.email));
  line("PermittedURIDomains: ", formatIndentedList(kP, perm.uri));
  line("ExcludedURIDomains: ", formatIndentedList(kP, excl.uri));
  line("Extensions: ", extensionsText(x));
  line("SignatureAlgorithm: ", sigAlgName(x));
  {
    const ASN1_BIT_STRING* sig = nullptr;
    // The signature pointer is borrowed from the certificate and must not be freed here.
    X509_get0_signature(&sig, nullptr, x);
    const std::string sIndent = std::string(kP) + "  ";
    std::string sDump = sig ? formatByteSliceAsHexDump(
                                  std::span<const std::uint8_t>(sig->data, static_cast<std::size_t>(sig->length)),
                                  sIndent, "not present")
                            : std::string("not present");
    line("Signature: ", "[\n" + sIndent + sDump + "\n" + std::string(kP) + "]");
  }
  s += kFrame;
  return s;
}

}  // namespace quelmarksql
