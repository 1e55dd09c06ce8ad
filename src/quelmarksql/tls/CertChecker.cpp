#include "quelmarksql/tls/CertChecker.h"

#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <arpa/inet.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>

#include "platform/Format.h"
#include "platform/Startup.h"
#include "quelmarksql/errors/ErrorUtil.h"
#include "quelmarksql/net/ProxySupport.h"
#include "quelmarksql/base/Log.h"
#include "quelmarksql/tls/OIDUtil.h"
#include "quelmarksql/base/StringUtil.h"
#include "quelmarksql/net/TLSNames.h"

namespace quelmarksql {

namespace {

using X509Ptr = std::shared_ptr<X509>;
using Pool = std::vector<X509Ptr>;

X509Ptr wrap(X509* x) { return X509Ptr(x, &X509_free); }

X509Ptr parseDER(const CertDER& der) {
  const unsigned char* p = der.data();
  X509* x = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
  if (x && p != der.data() + der.size()) {
    X509_free(x);
    x = nullptr;
  }
  ERR_clear_error();
  return x ? wrap(x) : nullptr;
}

CertDER toDER(X509* x) {
  unsigned char* out = nullptr;
  const int n = i2d_X509(x, &out);
  CertDER v;
  if (n > 0) v.assign(out, out + n);
  OPENSSL_free(out);
  return v;
}

std::string sslErrText(std::string_view sDefault) {
  std::string s(sDefault);
  if (const unsigned long e = ERR_get_error()) {
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    s = buf;
  }
  ERR_clear_error();
  return s;
}

bool debugOn(const NetParams& p) { return netdetail::logOn(p, LOG_DEBUG); }
bool traceOn(const NetParams& p) { return netdetail::logOn(p, LOG_TRACE); }
void debug(const std::string& s) { netdetail::logLine("DEBUG", s); }
void trace(const std::string& s) { netdetail::logLine("TRACE", s); }

std::string nameText(const X509_NAME* n) {
  if (!n) return "";
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), &BIO_free);
  X509_NAME_print_ex(bio.get(), n, 0, XN_FLAG_RFC2253 & ~ASN1_STRFLGS_ESC_MSB);
  char* p = nullptr;
  const long len = BIO_get_mem_data(bio.get(), &p);
  return len > 0 ? std::string(p, static_cast<std::size_t>(len)) : std::string();
}

std::string subjectCN(X509* x) {
  const X509_NAME* n = X509_get_subject_name(x);
  std::string cn;
  for (int i = X509_NAME_get_index_by_NID(n, NID_commonName, -1); i >= 0;
       i = X509_NAME_get_index_by_NID(n, NID_commonName, i)) {
    const ASN1_STRING* s = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(n, i));
    unsigned char* utf8 = nullptr;
    const int len = ASN1_STRING_to_UTF8(&utf8, s);
    if (len >= 0) cn.assign(reinterpret_cast<char*>(utf8), static_cast<std::size_t>(len));
    OPENSSL_free(utf8);
  }
  return cn;
}

std::string ipText(const unsigned char* p, int len) {
  char buf[INET6_ADDRSTRLEN] = {};
  if (len == 4) inet_ntop(AF_INET, p, buf, sizeof buf);
  else if (len == 16) inet_ntop(AF_INET6, p, buf, sizeof buf);
  else return "invalid";
  return buf;
}

// (DNS names, IP addresses as text) of the subject-alternative-name extension.
std::pair<std::vector<std::string>, std::vector<std::string>> sansOf(X509* x) {
  std::vector<std::string> dns, ips;
  auto* gens = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(x, NID_subject_alt_name, nullptr, nullptr));
  for (int i = 0; gens && i < sk_GENERAL_NAME_num(gens); ++i) {
    const GENERAL_NAME* g = sk_GENERAL_NAME_value(gens, i);
    if (g->type == GEN_DNS) {
      dns.emplace_back(reinterpret_cast<const char*>(ASN1_STRING_get0_data(g->d.dNSName)),
                       static_cast<std::size_t>(ASN1_STRING_length(g->d.dNSName)));
    } else if (g->type == GEN_IPADD) {
      ips.push_back(ipText(ASN1_STRING_get0_data(g->d.iPAddress), ASN1_STRING_length(g->d.iPAddress)));
    }
  }
  GENERAL_NAMES_free(gens);
  ERR_clear_error();
  return {dns, ips};
}

// "2024-05-01.13:07:45.120" in local time.
std::string localTimeText(std::time_t t, int nMillis) {
  struct tm tm {};
  localtime_r(&t, &tm);
  char buf[48];
  std::strftime(buf, sizeof buf, "%Y-%m-%d.%H:%M:%S", &tm);
  return qm::Sprintf("%v.%03d", std::string(buf), nMillis);
}

std::string asn1TimeText(const ASN1_TIME* t) {
  struct tm tm {};
  if (!t || ASN1_TIME_to_tm(t, &tm) != 1) return "invalid";
  return localTimeText(timegm(&tm), 0);
}

std::string dateRange(X509* x) {
  return asn1TimeText(X509_get0_notBefore(x)) + " to " + asn1TimeText(X509_get0_notAfter(x));
}

qm::Error validityOf(X509* x) {
  const auto now = std::chrono::system_clock::now();
  const std::time_t tNow = std::chrono::system_clock::to_time_t(now);
  const int nMillis =
      static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000);
  const int nBefore = X509_cmp_time(X509_get0_notBefore(x), nullptr);
  const int nAfter = X509_cmp_time(X509_get0_notAfter(x), nullptr);
  if (nBefore == 0 || nAfter == 0) {
    return qm::Error::New(qm::Sprintf("%v: Certificate date range %v cannot be read",
                                      std::string(X509_verify_cert_error_string(X509_V_ERR_ERROR_IN_CERT_NOT_BEFORE_FIELD)),
                                      dateRange(x)));
  }
  if (nBefore > 0) {
    return qm::Error::New(qm::Sprintf(
        "%v: Certificate is not valid yet because the current time %v is before the certificate date range %v",
        std::string(X509_verify_cert_error_string(X509_V_ERR_CERT_NOT_YET_VALID)), localTimeText(tNow, nMillis),
        dateRange(x)));
  }
  if (nAfter < 0) {
    return qm::Error::New(qm::Sprintf(
        "%v: Certificate is expired because the current time %v is after the certificate date range %v",
        std::string(X509_verify_cert_error_string(X509_V_ERR_CERT_HAS_EXPIRED)), localTimeText(tNow, nMillis),
        dateRange(x)));
  }
  return qm::Error();
}

std::string keyUsageText(X509* x) {
  const std::uint32_t ku = X509_get_key_usage(x);
  if (ku == UINT32_MAX || ku == 0) return "not present";
  static const char* const names[] = {"DigitalSignature(0)", "ContentCommitment(1)", "KeyEncipherment(2)",
                                      "DataEncipherment(3)", "KeyAgreement(4)",      "CertSign(5)",
                                      "CRLSign(6)",          "EncipherOnly(7)",      "DecipherOnly(8)"};
  static const std::uint32_t bits[] = {KU_DIGITAL_SIGNATURE, KU_NON_REPUDIATION, KU_KEY_ENCIPHERMENT,
                                       KU_DATA_ENCIPHERMENT, KU_KEY_AGREEMENT,   KU_KEY_CERT_SIGN,
                                       KU_CRL_SIGN,          KU_ENCIPHER_ONLY,   KU_DECIPHER_ONLY};
  std::string s;
  for (int i = 0; i < 9; ++i) {
    if (ku & bits[i]) {
      if (!s.empty()) s += ", ";
      s += names[i];
    }
  }
  return s.empty() ? "not present" : s;
}

// --------------------------------------------------------------------------
// Trust sources

// Unpadded base64url; line breaks ignored.
qm::Result<std::vector<std::uint8_t>> decodeBase64URL(std::string_view s) {
  std::vector<std::uint8_t> out;
  std::uint32_t acc = 0;
  int nBits = 0;
  std::size_t nChars = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '\r' || c == '\n') continue;
    int v;
    if (c >= 'A' && c <= 'Z') v = c - 'A';
    else if (c >= 'a' && c <= 'z') v = c - 'a' + 26;
    else if (c >= '0' && c <= '9') v = c - '0' + 52;
    else if (c == '-') v = 62;
    else if (c == '_') v = 63;
    else return qm::Error::New(qm::Sprintf("illegal base64 data at input byte %v", i));
    ++nChars;
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    nBits += 6;
    if (nBits >= 8) {
      nBits -= 8;
      out.push_back(static_cast<std::uint8_t>(acc >> nBits));
      acc &= (1u << nBits) - 1;
    }
  }
  if (nChars % 4 == 1) return qm::Error::New(qm::Sprintf("illegal base64 data at input byte %v", s.size()));
  return out;
}

qm::Result<Pool> loadCertificates(const NetParams& params, const std::string& sText, const std::string& sDesc,
                                  const std::string& sTitle) {
  if (debugOn(params)) debug(qm::Sprintf("loadCertificates: %v %v", sTitle, sDesc));
  Pool pool;
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(sText.data(), static_cast<int>(sText.size())),
                                                &BIO_free);
  for (;;) {
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long len = 0;
    if (PEM_read_bio(bio.get(), &name, &header, &data, &len) != 1) break;
    const bool bCert = std::strcmp(name, "CERTIFICATE") == 0 && header && header[0] == '\0';
    if (bCert) {
      const unsigned char* p = data;
      X509* x = d2i_X509(nullptr, &p, len);
      if (!x || p != data + len) {
        X509_free(x);
        const std::string sCause = sslErrText("malformed certificate");
        OPENSSL_free(name);
        OPENSSL_free(header);
        OPENSSL_free(data);
        return formatError(qm::Error::New(sCause), "%v Could not obtain certificate from %v", sTitle, sDesc);
      }
      pool.push_back(wrap(x));
    }
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(data);
  }
  ERR_clear_error();
  if (pool.empty()) return formatError(qm::Error(), "%v Found no certificate in %v", sTitle, sDesc);
  if (debugOn(params)) debug(qm::Sprintf("loadCertificates: %v loaded %v cert(s) from %v", sTitle, pool.size(), sDesc));
  return pool;
}

qm::Result<std::string> readWholeFile(const std::string& sPath) {
  std::ifstream f(sPath, std::ios::binary);
  if (!f) return qm::Error::New(qm::Sprintf("open %v: %v", sPath, std::string(std::strerror(errno))));
  std::stringstream ss;
  ss << f.rdbuf();
  if (f.bad()) return qm::Error::New(qm::Sprintf("read %v: %v", sPath, std::string(std::strerror(errno))));
  return ss.str();
}

qm::Result<Pool> loadPEMFile(const NetParams& params, const std::string& sPath, const std::string& sTitle) {
  std::error_code ec;
  if (std::filesystem::is_directory(sPath, ec)) {
    return formatError(qm::Error::New(qm::Sprintf("read %v: is a directory", sPath)), "%v Unable to read PEM file %v",
                       sTitle, sPath);
  }
  auto text = readWholeFile(sPath);
  if (!text) return formatError(text.error(), "%v Unable to read PEM file %v", sTitle, sPath);
  return loadCertificates(params, text.value(), "file " + sPath, sTitle);
}

qm::Result<std::optional<Pool>> createCertPoolFromBase64(const NetParams& params, const std::string& sText,
                                                         const std::string& sTitle) {
  if (sText.empty()) return std::optional<Pool>();
  auto bytes = decodeBase64URL(sText);
  if (!bytes) return formatError(bytes.error(), "%v Could not decode base64url value", sTitle);
  const std::string sPEM(bytes.value().begin(), bytes.value().end());
  auto pool = loadCertificates(params, sPEM, qm::Sprintf("%v decoded bytes", bytes.value().size()), sTitle);
  if (!pool) return pool.error();
  return std::optional<Pool>(std::move(pool.value()));
}

qm::Result<std::optional<Pool>> createCertPoolFromPEMFile(const NetParams& params, const std::string& sPath,
                                                          const std::string& sTitle) {
  if (sPath.empty()) return std::optional<Pool>();
  auto pool = loadPEMFile(params, sPath, sTitle);
  if (!pool) return pool.error();
  return std::optional<Pool>(std::move(pool.value()));
}

qm::Result<std::optional<Pool>> createCertPoolFromPEMDirectory(const NetParams& params, const std::string& sDir,
                                                               const std::string& sTitle) {
  namespace fs = std::filesystem;
  if (sDir.empty()) return std::optional<Pool>();
  std::error_code ec;
  const fs::file_status st = fs::status(sDir, ec);
  if (ec || !fs::exists(st)) {
    const qm::Error cause =
        qm::Error::New(qm::Sprintf("stat %v: %v", sDir, ec ? ec.message() : std::string("No such file or directory")));
    return formatError(cause, "%v Unable to access directory %v", sTitle, sDir);
  }
  if (!fs::is_directory(st)) return formatError(qm::Error(), "%v is not a directory", sDir);
  std::vector<std::string> names;
  fs::directory_iterator it(sDir, ec);
  if (ec) return formatError(qm::Error::New(ec.message()), "%v Unable to read directory %v", sTitle, sDir);
  for (const auto& e : it) {
    const std::string n = e.path().filename().string();
    if (n.size() >= 4 && n.compare(n.size() - 4, 4, ".pem") == 0) names.push_back(n);
  }
  std::sort(names.begin(), names.end());
  if (names.empty()) return formatError(qm::Error(), "%v No .pem files found in directory %v", sTitle, sDir);
  Pool all;
  for (const auto& n : names) {
    auto pool = loadPEMFile(params, (fs::path(sDir) / n).string(), sTitle);
    if (!pool) return pool.error();
    all.insert(all.end(), pool.value().begin(), pool.value().end());
  }
  return std::optional<Pool>(std::move(all));
}

// Verifies the leaf up to an anchor of `pool` (nullptr with bSystem: the
// platform's default roots), the other peer certificates as intermediates.
qm::Result<std::vector<VerifiedChain>> getServerCertProblems(const std::string& sTitle, const Pool* pool,
                                                             bool bSystem, const std::vector<X509Ptr>& aPeer) {
  if (!pool && !bSystem) return std::vector<VerifiedChain>();
  if (aPeer.empty() || !aPeer[0]) {
    return formatError(qm::Error(),
                       "%v CertPool cannot check server certificate validity because server certificate is missing",
                       sTitle);
  }
  std::unique_ptr<X509_STORE, decltype(&X509_STORE_free)> store(X509_STORE_new(), &X509_STORE_free);
  if (bSystem) {
    X509_STORE_set_default_paths(store.get());
  } else {
    for (const auto& x : *pool) X509_STORE_add_cert(store.get(), x.get());
  }
  ERR_clear_error();
  // An anchor of the pool may be an intermediate or the server's own
  // certificate.
  X509_STORE_set_flags(store.get(), X509_V_FLAG_PARTIAL_CHAIN);
  std::unique_ptr<STACK_OF(X509), void (*)(STACK_OF(X509)*)> untrusted(sk_X509_new_null(),
                                                                       [](STACK_OF(X509)* s) { sk_X509_free(s); });
  for (std::size_t i = 1; i < aPeer.size(); ++i)
    if (aPeer[i]) sk_X509_push(untrusted.get(), aPeer[i].get());
  std::unique_ptr<X509_STORE_CTX, decltype(&X509_STORE_CTX_free)> ctx(X509_STORE_CTX_new(), &X509_STORE_CTX_free);
  if (!ctx || X509_STORE_CTX_init(ctx.get(), store.get(), aPeer[0].get(), untrusted.get()) != 1) {
    return formatError(qm::Error::New(sslErrText("verifier cannot start")), "%v CertPool rejected certificate", sTitle);
  }
  if (X509_verify_cert(ctx.get()) != 1) {
    const int e = X509_STORE_CTX_get_error(ctx.get());
    const int depth = X509_STORE_CTX_get_error_depth(ctx.get());
    ERR_clear_error();
    return formatError(
        qm::Error::New(qm::Sprintf("%v (depth %v)", std::string(X509_verify_cert_error_string(e)), depth)),
        "%v CertPool rejected certificate", sTitle);
  }
  VerifiedChain chain;
  if (STACK_OF(X509)* st = X509_STORE_CTX_get1_chain(ctx.get())) {
    for (int i = 0; i < sk_X509_num(st); ++i) chain.push_back(toDER(sk_X509_value(st, i)));
    sk_X509_pop_free(st, X509_free);
  }
  return std::vector<VerifiedChain>{std::move(chain)};
}

// --------------------------------------------------------------------------
// Names

std::string lowerASCII(std::string_view s) {
  std::string r(s);
  for (auto& c : r)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return r;
}

bool isASCII(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// One certificate DNS name against a host name: exact (ignoring case and a
// final dot), or a wildcard that is the whole left-most label matching
// exactly one non-empty label.
bool matchesDNSName(std::string_view sPattern, std::string_view sHost) {
  if (!isASCII(sPattern) || !isASCII(sHost) || sPattern.empty() || sHost.empty()) return false;
  std::string p = lowerASCII(sPattern), h = lowerASCII(sHost);
  if (p.back() == '.') p.pop_back();
  if (h.back() == '.') h.pop_back();
  if (p.find('*') == std::string::npos) return p == h;
  if (p.size() < 3 || p.compare(0, 2, "*.") != 0 || p.find('*', 1) != std::string::npos) return false;
  const std::string rest = p.substr(1);  // ".example.com"
  if (rest.find('.', 1) == std::string::npos) return false;  // no "*.com"
  const std::size_t dot = h.find('.');
  if (dot == std::string::npos || dot == 0) return false;
  return h.substr(dot) == rest;
}

bool sameIP(const std::string& a, const std::string& b) {
  unsigned char x[16], y[16];
  const auto parse = [](const std::string& s, unsigned char* out) -> int {
    if (inet_pton(AF_INET, s.c_str(), out) == 1) return 4;
    if (inet_pton(AF_INET6, s.c_str(), out) == 1) return 16;
    return 0;
  };
  const int la = parse(a, x), lb = parse(b, y);
  return la != 0 && la == lb && std::memcmp(x, y, static_cast<std::size_t>(la)) == 0;
}

std::vector<qm::Error> hostNameProblems(const NetParams& params, X509* x, const std::string& sTitle,
                                        const std::string& sName) {
  std::vector<qm::Error> v;
  if (!x) v.push_back(formatError(qm::Error(), "Peer certificate is not available to match Subject CN or SANs"));
  if (sName.empty()) v.push_back(formatError(qm::Error(), "%v is not available to match Subject CN or SANs", sTitle));
  if (!v.empty()) return v;
  const bool bDebug = debugOn(params);
  const std::string cn = subjectCN(x);
  const auto [dns, ips] = sansOf(x);
  const bool bIP = isLiteralIpAddress(sName);
  // A host given as an IP address matches only IP SANs; a host name matches
  // the DNS SANs, and the CN only when the certificate has no DNS SAN.
  bool bCN = false;
  if (!bIP && dns.empty()) bCN = !cn.empty() && matchesDNSName(cn, sName);
  if (bDebug) {
    std::string s = qm::Sprintf("%v %v %v Subject CN", sTitle, sName, bCN ? "matches" : "does not match");
    if (!cn.empty()) s += " " + cn;
    debug(s);
  }
  std::vector<std::string> matching;
  if (bIP) {
    for (const auto& ip : ips)
      if (sameIP(ip, sName)) matching.push_back(ip);
  } else {
    for (const auto& d : dns)
      if (matchesDNSName(d, sName)) matching.push_back(d);
  }
  if (bDebug) {
    debug(matching.empty() ? qm::Sprintf("%v %v does not match any SANs", sTitle, sName)
                           : qm::Sprintf("%v %v matches SANs %v", sTitle, sName, matching));
  }
  if (bCN || !matching.empty()) return v;
  if (cn.empty()) v.push_back(formatError(qm::Error(), "%v %v cannnot match missing Subject CN", sTitle, sName));
  else v.push_back(formatError(qm::Error(), "%v %v does not match Subject CN %v", sTitle, sName, cn));
  std::string sans = "[";
  bool bFirst = true;
  for (const auto* list : {&dns, &ips}) {
    for (const auto& e : *list) {
      if (!bFirst) sans += " ";
      sans += e;
      bFirst = false;
    }
  }
  sans += "]";
  v.push_back(formatError(qm::Error(), "%v %v does not match any SANs from certificate: %v", sTitle, sName, sans));
  return v;
}

// The address the driver meant to reach. A socket tunnelled through an HTTP
// proxy has the proxy as its remote end: then the destination's own address
// counts when it is an address (the session's destinations are), and there
// is none to match when the destination was given by name (the proxy
// resolved it). Otherwise the socket's remote end is the server.
std::string destinationIP(const NetParams& params, const PeerState& peer, const socketAddress& addrDest) {
  const bool bProxied = ((addrDest.m_sScheme == "http" && params.m_urlHTTPProxy) ||
                         (addrDest.m_sScheme == "https" && params.m_urlHTTPSProxy)) &&
                        !bypassesProxy(params, addrDest);
  if (!bProxied) return hostFromAddr(peer.sRemoteAddr);
  return isLiteralIpAddress(addrDest.m_sAddress) ? addrDest.m_sAddress : std::string();
}

struct TraceLeave {
  bool bOn;
  std::string sLine;
  ~TraceLeave() {
    if (bOn) trace(sLine);
  }
};

CertCheckResult hookChecker(const NetParams& params, int nSSLModeLevel, const socketAddress& addr,
                            const TlsSocket& socket) {
  return checkCert(params, nSSLModeLevel, socket, addr);
}

const qm::StartupStep g_stepCertChecker(qm::StartupStage::DriverTables, 60, "CertChecker", &installCertChecker);

}  // namespace

void installCertChecker() { setCertChecker(&hookChecker); }

std::string abbrevBase64(const std::string& s) { return s.size() <= 50 ? s : limitWidthUTF8(s, 50) + "..."; }

std::vector<qm::Error> getCertHostNameProblems(const NetParams& params, const CertDER* pCert,
                                               const std::string& sTitle, const std::string& sName) {
  const X509Ptr x = pCert ? parseDER(*pCert) : nullptr;
  return hostNameProblems(params, x.get(), sTitle, sName);
}

std::vector<std::string> extractSANsFromCert(const CertDER* pCert) {
  const X509Ptr x = pCert ? parseDER(*pCert) : nullptr;
  if (!x) return {};
  auto [dns, ips] = sansOf(x.get());
  dns.insert(dns.end(), ips.begin(), ips.end());
  return dns;
}

std::string formatSANs(const CertDER* pCert) {
  if (!pCert) return "not available";
  const auto v = extractSANsFromCert(pCert);
  if (v.empty()) return "not present";
  std::string s;
  for (const auto& e : v) s += (s.empty() ? "" : ", ") + e;
  return s;
}

qm::Error checkValidity(const CertDER& cert) {
  const X509Ptr x = parseDER(cert);
  if (!x) return qm::Error::New("certificate cannot be parsed");
  return validityOf(x.get());
}

std::string formatDateRange(const CertDER* pCert) {
  const X509Ptr x = pCert ? parseDER(*pCert) : nullptr;
  return x ? dateRange(x.get()) : "not available";
}

PeerState peerStateOf(const TlsSocket& sock) {
  return PeerState{sock.PeerCertificatesDER(), sock.RemoteAddr(), sock.NegotiatedVersion(), sock.NegotiatedCipherID()};
}

CertCheckResult checkCert(const NetParams& params, int nSSLModeLevel, const TlsSocket& sock,
                          const socketAddress& addrDest) {
  return checkCertPeer(params, nSSLModeLevel, peerStateOf(sock), addrDest);
}

CertCheckResult checkCertPeer(const NetParams& params, int nSSLModeLevel, const PeerState& peer,
                              const socketAddress& addrDest) {
  TraceLeave leave{traceOn(params),
                   qm::Sprintf("< leave checkCert nSSLModeLevel=%v addrDest=%v", nSSLModeLevel, addrDest)};
  if (leave.bOn) trace(qm::Sprintf("> enter checkCert nSSLModeLevel=%v addrDest=%v", nSSLModeLevel, addrDest));
  const bool bDebug = debugOn(params);

  std::vector<X509Ptr> aPeer;
  for (const auto& der : peer.aPeerCerts) aPeer.push_back(parseDER(der));

  // 1. The certificates the server sent.
  if (bDebug) {
    debug(qm::Sprintf("ConnectionState.Version=0x%04x %v CipherSuite=0x%04x %v", peer.uVersion,
                      TLSVersionName(peer.uVersion), peer.uCipherID, cipherSuiteName(peer.uCipherID)));
    const std::size_t n = aPeer.size();
    for (std::size_t i = 0; i < n; ++i) {
      std::string s = qm::Sprintf("state.PeerCertificates %v of %v", i + 1, n);
      if (i == 0) s += " which is the peer certificate";
      X509* x = aPeer[i].get();
      if (!x) {
        s += "\n  Certificate cannot be parsed";
      } else {
        const qm::Error v = validityOf(x);
        s += "\n  Certificate date range is " + dateRange(x);
        s += "\n  Certificate " + (v ? "is invalid due to " + v.Text() : std::string("is valid"));
        s += "\n  Certificate purpose is " + keyUsageText(x);
        s += "\n  Subject Distinguished Name (DN) is " + nameText(X509_get_subject_name(x));
        s += "\n  Subject Common Name (CN) is " + subjectCN(x);
        s += "\n  Subject Alternative Names (SANs) are " + formatSANs(&peer.aPeerCerts[i]);
      }
      s += "\n" + formatCert(&peer.aPeerCerts[i]);
      debug(s);
    }
  }

  // 2. Trust sources.
  const std::string sAbbrev = abbrevBase64(params.M_sSSLBase64);
  const std::string sTitleB = "sslbase64=" + sAbbrev;
  const std::string sTitleP = "sslca=" + params.M_sSSLCAFile;
  const std::string sTitleD = "sslcapath=" + params.M_sSSLCAPath;
  const std::string sTitleT = "System";
  auto poolB = createCertPoolFromBase64(params, params.M_sSSLBase64, sTitleB);
  if (!poolB) return {"", poolB.error()};
  auto poolP = createCertPoolFromPEMFile(params, params.M_sSSLCAFile, sTitleP);
  if (!poolP) return {"", poolP.error()};
  auto poolD = createCertPoolFromPEMDirectory(params, params.M_sSSLCAPath, sTitleD);
  if (!poolD) return {"", poolD.error()};

  // 3. Validity of every peer certificate.
  std::vector<qm::Error> aValidityProblems;
  for (std::size_t i = 0; i < aPeer.size(); ++i) {
    if (!aPeer[i]) {
      aValidityProblems.push_back(qm::Error::New(qm::Sprintf("peer certificate %v cannot be parsed", i + 1)));
    } else if (qm::Error e = validityOf(aPeer[i].get())) {
      aValidityProblems.push_back(e);
    }
  }

  // 4. Chains against all four sources.
  struct Source {
    const std::string* title;
    const Pool* pool;
    bool bSystem;
    qm::Result<std::vector<VerifiedChain>> res = std::vector<VerifiedChain>();
    bool bTrusted = false;
  };
  Source src[4] = {{&sTitleB, poolB.value() ? &*poolB.value() : nullptr, false},
                   {&sTitleP, poolP.value() ? &*poolP.value() : nullptr, false},
                   {&sTitleD, poolD.value() ? &*poolD.value() : nullptr, false},
                   {&sTitleT, nullptr, true}};
  bool bAtLeastOneAccepted = false;
  for (auto& s : src) {
    s.res = getServerCertProblems(*s.title, s.pool, s.bSystem, aPeer);
    s.bTrusted = (s.pool || s.bSystem) && s.res.ok();
    bAtLeastOneAccepted = bAtLeastOneAccepted || s.bTrusted;
  }

  // 5.
  if (bDebug) {
    if (aValidityProblems.empty()) debug("getValidityProblems accepted certificate");
    else debug(qm::Sprintf("getValidityProblems found %v certificate problem(s): %v", aValidityProblems.size(),
                           aValidityProblems));
    const std::string names[3] = {"createCertPoolFromBase64(" + sAbbrev + ") ",
                                  "createCertPoolFromPEMFile(" + params.M_sSSLCAFile + ") ",
                                  "createCertPoolFromPEMDirectory(" + params.M_sSSLCAPath + ") "};
    for (int i = 0; i < 3; ++i) {
      debug(names[i] + (!src[i].pool           ? std::string("is not available")
                        : src[i].res.ok()      ? std::string("accepted certificate")
                                               : qm::Sprintf("found certificate problem: %v", src[i].res.error())));
    }
    debug(std::string("System verifier ") +
          (src[3].res.ok() ? std::string("accepted certificate")
                           : qm::Sprintf("found certificate problem: %v", src[3].res.error())));
  }

  // 6. Revocation. A check made for a revocation download's own https
  // server does not start revocation again.
  bool bPerformCRC = nSSLModeLevel >= 5 || params.M_sSSLCRC == "PREFER" || params.M_sSSLCRC == "REQUIRE";
  const bool bCRCSoftFail = params.M_sSSLCRC != "REQUIRE";
  if (bDebug)
    debug(qm::Sprintf("checkCert: nSSLModeLevel=%v M_sSSLCRC=%v bPerformCRC=%v bCRCSoftFail=%v", nSSLModeLevel,
                      params.M_sSSLCRC, bPerformCRC, bCRCSoftFail));
  if (bPerformCRC && inRevocationCheck()) {
    bPerformCRC = false;
    if (bDebug) debug("checkCert: revocation check skipped for the server of a revocation download");
  }
  certRevStatus rev;
  if (bPerformCRC) {
    for (auto& s : src) {
      if (rev.bGood || rev.bRevoked) break;
      if (s.bTrusted) checkRevocationStatus(params, rev, *s.title, s.res.value());
    }
  }
  // 7. / 8.
  const bool bStatusOkay = bCRCSoftFail ? !rev.bRevoked : rev.bGood;
  const bool bVerifyCA = aValidityProblems.empty() && bAtLeastOneAccepted && bStatusOkay;
  if (bDebug) debug(qm::Sprintf("VERIFY-CA would %v this connection", bVerifyCA ? "accept" : "reject"));

  // 9. / 10. Names.
  const std::string sHost = addrDest.m_bLiteralIP ? std::string() : addrDest.m_sOriginalHostName;
  const std::string sResolved = addrDest.m_bLiteralIP ? std::string() : addrDest.m_sResolvedHostName;
  const std::string sIP = destinationIP(params, peer, addrDest);
  X509* leafCert = aPeer.empty() ? nullptr : aPeer[0].get();
  const auto aHostNameProblems = hostNameProblems(params, leafCert, "Hostname", sHost);
  const auto aResolvedProblems = hostNameProblems(params, leafCert, "Resolved", sResolved);
  const auto aIPAddressProblems = hostNameProblems(params, leafCert, "IP Address", sIP);
  const bool bMatchesHostName = aHostNameProblems.empty();
  const bool bMatchesIPAddress = aIPAddressProblems.empty();
  const bool bVerifyFull = bVerifyCA && (bMatchesHostName || bMatchesIPAddress);
  if (bDebug) debug(qm::Sprintf("VERIFY-FULL would %v this connection", bVerifyFull ? "accept" : "reject"));

  // 11. The status string.
  const auto src3 = [&](const Source& s) { return !s.pool ? 'U' : s.bTrusted ? 'A' : 'R'; };
  const auto yn = [](bool b) { return b ? 'Y' : 'N'; };
  std::string st;
  st += aValidityProblems.empty() ? 'V' : 'I';
  st += ",B";
  st += src3(src[0]);
  st += ",P";
  st += src3(src[1]);
  st += ",D";
  st += src3(src[2]);
  st += ",T";
  st += src[3].bTrusted ? 'A' : 'R';
  st += ",C";
  st += yn(bVerifyCA);
  st += ",H";
  st += addrDest.m_bLiteralIP ? 'U' : yn(bMatchesHostName);
  st += ",R";
  st += addrDest.m_bLiteralIP ? 'U' : yn(aResolvedProblems.empty());
  st += ",I";
  st += yn(bMatchesIPAddress);
  st += ",F";
  st += yn(bVerifyFull);
  st += ",S";
  st += rev.bGood ? 'G' : rev.bRevoked ? 'R' : 'U';
  if (bDebug) debug("sCertStatus=" + st);

  // 12.
  const bool bFailedVerifyCA = nSSLModeLevel == 5 && !bVerifyCA;
  const bool bFailedVerifyFull = nSSLModeLevel == 6 && !bVerifyFull;
  if (!bFailedVerifyCA && !bFailedVerifyFull) return {st, qm::Error()};
  std::vector<qm::Error> aProblems;
  if (!bAtLeastOneAccepted) {
    for (auto& s : src)
      if ((s.pool || s.bSystem) && !s.res.ok()) aProblems.push_back(s.res.error());
  }
  if (!bStatusOkay) aProblems.insert(aProblems.end(), rev.errs.begin(), rev.errs.end());
  if (bFailedVerifyFull) {
    aProblems.insert(aProblems.end(), aHostNameProblems.begin(), aHostNameProblems.end());
    aProblems.insert(aProblems.end(), aIPAddressProblems.begin(), aIPAddressProblems.end());
  }
  const qm::Error cause = aProblems.empty() ? qm::Error() : enumerateErrors(aProblems);
  return {st, formatError(cause, "TLS certificate verification failed for %v",
                          nSSLModeLevel == 6 ? "VERIFY-FULL" : "VERIFY-CA")};
}

}  // namespace quelmarksql
