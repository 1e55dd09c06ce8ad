#include "quelmarksql/tls/CertChecker.h"

#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <arpa/inet.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <functional>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>

#include "platform/Format.h"
#include "platform/OpenSSLError.h"
#include "platform/Startup.h"
#include "quelmarksql/base/FileOpen.h"
#include "quelmarksql/errors/ErrorUtil.h"
#include "quelmarksql/net/ProxySupport.h"
#include "quelmarksql/base/Log.h"
#include "quelmarksql/tls/OIDUtil.h"
#include "quelmarksql/base/StringUtil.h"
#include "quelmarksql/net/TLSNames.h"
#include "quelmarksql/base/OutsideText.h"

namespace quelmarksql {

namespace {

using X509Ref = std::shared_ptr<X509>;
using Pool = std::vector<X509Ref>;

X509Ref wrap(X509* x) { return X509Ref(x, &X509_free); }

// A certificate just parsed, made ready to be shared between threads: the
// library fills its cache of decoded extensions on first use, checking a
// flag without a lock, so the cache is filled here while this thread alone
// holds the certificate, before a pool or the parsed-certificate cache
// hands it to concurrent checks.
X509Ref shareable(X509* x) {
  X509_check_purpose(x, -1, 0);
  ERR_clear_error();
  return wrap(x);
}

X509Ref parseDER(const CertDER& der) {
  const unsigned char* p = der.data();
  X509* x = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
  if (x && p != der.data() + der.size()) {
    X509_free(x);
    x = nullptr;
  }
  ERR_clear_error();
  return x ? shareable(x) : nullptr;
}

// The server's certificates of a check: a server sends the same few on every
// connect, and parsing one costs more than most of the check, so the last
// ones parsed are kept by their bytes (a parsed certificate is only read).
X509Ref parsePeerDER(const CertDER& der) {
  constexpr std::size_t kMaxKept = 16;
  static std::mutex mutex;
  static auto& kept = *new std::map<CertDER, X509Ref>;  // never destroyed: checks may run at exit
  {
    std::lock_guard<std::mutex> lock(mutex);
    if (auto it = kept.find(der); it != kept.end()) return it->second;
  }
  X509Ref x = parseDER(der);
  if (!x) return x;
  std::lock_guard<std::mutex> lock(mutex);
  if (kept.size() >= kMaxKept) kept.clear();
  kept.emplace(der, x);
  return x;
}

// What a file looked like when it was read: its identity, size and times.
struct FileState {
  bool bExists = false;
  struct stat st {};
  static FileState of(const std::string& sPath) {
    FileState f;
    f.bExists = ::stat(sPath.c_str(), &f.st) == 0;
    return f;
  }
  bool same(const FileState& o) const {
    if (bExists != o.bExists) return false;
    if (!bExists) return true;
    return st.st_dev == o.st.st_dev && st.st_ino == o.st.st_ino && st.st_size == o.st.st_size &&
           st.st_mtim.tv_sec == o.st.st_mtim.tv_sec && st.st_mtim.tv_nsec == o.st.st_mtim.tv_nsec &&
           st.st_ctim.tv_sec == o.st.st_ctim.tv_sec && st.st_ctim.tv_nsec == o.st.st_ctim.tv_nsec;
  }
  // True while the file's last change is too close to `tRead`, when it was
  // read, for its times to show a later change (they are coarse): its bytes
  // must then be compared.
  bool racy(std::chrono::system_clock::time_point tRead) const {
    if (!bExists) return false;
    const auto tChanged = std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
        std::chrono::seconds(std::max(st.st_mtim.tv_sec, st.st_ctim.tv_sec))));
    return tChanged + std::chrono::seconds(2) >= tRead;
  }
};

CertDER toDER(X509* x) {
  unsigned char* out = nullptr;
  const int n = i2d_X509(x, &out);
  CertDER v;
  if (n > 0) v.assign(out, out + n);
  OPENSSL_free(out);
  return v;
}

std::string sslErrText(std::string_view sDefault) {
  std::string s = qm::OpenSSLErrorText();
  return s.empty() ? std::string(sDefault) : s;
}

bool certDebugOn(const NetParams& p) { return netdetail::logOn(p, LOG_DEBUG); }
bool certTraceOn(const NetParams& p) { return netdetail::logOn(p, LOG_TRACE); }
void certDebug(const std::string& s) { netdetail::logLine("DEBUG", s); }
void certTrace(const std::string& s) { netdetail::logLine("TRACE", s); }

std::string certNameText(const X509_NAME* n) {
  if (!n) return "";
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), &BIO_free);
  X509_NAME_print_ex(bio.get(), n, 0, XN_FLAG_RFC2253 & ~ASN1_STRFLGS_ESC_MSB);
  char* p = nullptr;
  const long len = BIO_get_mem_data(bio.get(), &p);
  return len > 0 ? std::string(p, static_cast<std::size_t>(len)) : std::string();
}

// Names from a peer's certificate as texts show them: each escaped and
// capped, the list capped as a whole.
std::string shownNames(const std::vector<std::string>& names, const char* pszSep = " ") {
  constexpr std::size_t kMaxShown = 16;
  std::string s;
  for (std::size_t i = 0; i < names.size() && i < kMaxShown; ++i) s += (i ? pszSep : "") + outsideText(names[i], 256);
  if (names.size() > kMaxShown) s += qm::Sprintf("%v... (%v names)", pszSep, names.size());
  return s;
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
  if (certDebugOn(params)) certDebug(qm::Sprintf("loadCertificates: %v %v", sTitle, sDesc));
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
      pool.push_back(shareable(x));
    }
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(data);
  }
  ERR_clear_error();
  if (pool.empty()) return formatError(qm::Error(), "%v Found no certificate in %v", sTitle, sDesc);
  if (certDebugOn(params)) certDebug(qm::Sprintf("loadCertificates: %v loaded %v cert(s) from %v", sTitle, pool.size(), sDesc));
  return pool;
}

// The largest CA file read (a system's whole bundle is well below it).
constexpr std::size_t kMaxCAFileBytes = 16 * 1024 * 1024;

// A CA file whole, as every file the driver is named is read: a regular
// file only (a FIFO or a device is refused at once, nothing waits), up to
// kMaxCAFileBytes, and within ctx (the logon's, while a connect checks its
// server).
qm::Result<std::string> readWholeFile(const std::string& sPath, const qm::ContextPtr& ctx = nullptr) {
  return readRegularFile(sPath, kMaxCAFileBytes, ctx);
}

// The PEM files of the configured sources, parsed once and kept while each
// stays the same (see FileState): every connection of a configuration names
// the same CA file, and parsing its certificates costs more than the rest of
// the check. Only files that loaded are kept; the certificates are only read.
class PEMFiles {
 public:
  struct Entry {
    FileState file;
    std::chrono::system_clock::time_point tRead;
    std::string sText;
    Pool pool;
  };
  // The pool of an unchanged file, without reading it.
  std::optional<Pool> unchanged(const std::string& sPath, const FileState& f) {
    std::lock_guard<std::mutex> lock(m_mutex);
    auto it = m_map.find(sPath);
    if (it == m_map.end() || !it->second.file.same(f) || it->second.file.racy(it->second.tRead)) return std::nullopt;
    return it->second.pool;
  }
  // The pool of a file read again with the same bytes.
  std::optional<Pool> sameText(const std::string& sPath, const FileState& f,
                               std::chrono::system_clock::time_point tRead, const std::string& sText) {
    std::lock_guard<std::mutex> lock(m_mutex);
    auto it = m_map.find(sPath);
    if (it == m_map.end() || it->second.sText != sText) return std::nullopt;
    it->second.file = f;
    it->second.tRead = tRead;
    return it->second.pool;
  }
  void keep(const std::string& sPath, Entry e) {
    constexpr std::size_t kMaxFiles = 64;
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_map.size() >= kMaxFiles && !m_map.count(sPath)) m_map.clear();
    m_map[sPath] = std::move(e);
  }

 private:
  std::mutex m_mutex;
  std::map<std::string, Entry> m_map;
};

PEMFiles& g_pemFiles() {
  static PEMFiles& f = *new PEMFiles;  // never destroyed: checks may run at exit
  return f;
}

qm::Result<Pool> loadPEMFile(const NetParams& params, const std::string& sPath, const std::string& sTitle) {
  const std::string sDesc = "file " + sPath;
  const auto kept = [&](Pool pool) -> qm::Result<Pool> {
    if (certDebugOn(params)) {
      certDebug(qm::Sprintf("loadCertificates: %v %v", sTitle, sDesc));
      certDebug(qm::Sprintf("loadCertificates: %v loaded %v cert(s) from %v", sTitle, pool.size(), sDesc));
    }
    return pool;
  };
  const FileState f = FileState::of(sPath);
  if (auto pool = g_pemFiles().unchanged(sPath, f)) return kept(std::move(*pool));
  const auto tRead = std::chrono::system_clock::now();
  auto text = readWholeFile(sPath, params.m_pCtx);
  if (!text) return formatError(text.error(), "%v Unable to read PEM file %v", sTitle, outsideText(sPath));
  if (auto pool = g_pemFiles().sameText(sPath, f, tRead, text.value())) return kept(std::move(*pool));
  auto pool = loadCertificates(params, text.value(), sDesc, sTitle);
  if (pool) g_pemFiles().keep(sPath, PEMFiles::Entry{f, tRead, std::move(text.value()), pool.value()});
  return pool;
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
  // (The system would stop at a NUL and list another folder.)
  if (sDir.find('\0') != std::string::npos)
    return formatError(qm::Error::New(qm::Sprintf("open %v: the name holds a NUL byte", outsideText(sDir))),
                       "%v Unable to access directory %v", sTitle, outsideText(sDir));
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

// Bounds of the search for every chain of one source: a peer that sends
// many certificates of one name cannot make it run long.
constexpr std::size_t kMaxChainLength = 10;
constexpr std::size_t kMaxChains = 16;
constexpr int kMaxIssuerChecks = 256;

bool sameCert(X509* a, X509* b) { return X509_cmp(a, b) == 0; }

using CertPath = std::vector<X509Ref>;

bool inPath(const CertPath& path, X509* x) {
  return std::any_of(path.begin(), path.end(), [&](const X509Ref& p) { return sameCert(p.get(), x); });
}

CertPath chainOf(X509_STORE_CTX* ctx) {
  CertPath v;
  if (STACK_OF(X509)* st = X509_STORE_CTX_get1_chain(ctx)) {
    for (int i = 0; i < sk_X509_num(st); ++i) {
      X509* x = sk_X509_value(st, i);
      X509_up_ref(x);
      v.push_back(wrap(x));
    }
    sk_X509_pop_free(st, X509_free);
  }
  return v;
}

bool samePath(const CertPath& a, const CertPath& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (!sameCert(a[i].get(), b[i].get())) return false;
  return true;
}

// The hashed-directory lookups of the platform's store (the directory of
// certificates named by their subject's hash, searched by the hash lookup
// and by the store URI, which is the same directory), with the names they
// did not find remembered while the directories stay the same. Most names
// a check asks for are not there (the server's own, an authority of a
// private CA), and the store URI's search reads the whole directory each
// time. A miss is remembered only while every directory's identity and
// times are the same, and not when a directory changed within the last
// seconds (its times too coarse to show a later change): a root linked into
// the directory is found by the next check. Certificates and CRLs found are
// copied into the store that asked, as the lookups do themselves.
class DirLookups {
 public:
  explicit DirLookups(const std::string& sDirs) : m_inner(X509_STORE_new(), &X509_STORE_free) {
    std::size_t i = 0;
    for (;;) {
      const std::size_t j = sDirs.find(':', i);
      const std::string s = sDirs.substr(i, j == std::string::npos ? std::string::npos : j - i);
      if (!s.empty()) m_asPaths.push_back(s);
      if (j == std::string::npos) break;
      i = j + 1;
    }
    if (sDirs.find(':') != std::string::npos) m_asPaths.push_back(sDirs);  // the store URI takes it whole
    if (!m_inner) return;
    if (X509_LOOKUP* dir = X509_STORE_add_lookup(m_inner.get(), X509_LOOKUP_hash_dir()))
      X509_LOOKUP_add_dir(dir, nullptr, X509_FILETYPE_DEFAULT);
    if (X509_LOOKUP* uri = X509_STORE_add_lookup(m_inner.get(), X509_LOOKUP_store()))
      X509_LOOKUP_add_store_ex(uri, nullptr, nullptr, nullptr);
    ERR_clear_error();
  }

  // A lookup's answer for `name`: 1 with the first found in `ret` (held by
  // this object's store, as a lookup's answer is), 0 when none is there.
  int find(X509_STORE* outer, X509_LOOKUP_TYPE type, const X509_NAME* name, X509_OBJECT* ret) {
    if (!m_inner || !outer || !name || (type != X509_LU_X509 && type != X509_LU_CRL)) return 0;
    std::string sKey(1, static_cast<char>(type));
    unsigned char* der = nullptr;
    const int nDer = i2d_X509_NAME(name, &der);
    if (nDer <= 0) {
      ERR_clear_error();
      return 0;
    }
    sKey.append(reinterpret_cast<const char*>(der), static_cast<std::size_t>(nDer));
    OPENSSL_free(der);
    const auto tAsked = std::chrono::system_clock::now();
    std::vector<FileState> aState;
    for (const std::string& s : m_asPaths) aState.push_back(FileState::of(s));
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      if (!sameStates(aState, m_aState)) {
        m_setMissed.clear();
        m_aState = aState;
      }
      if (m_setMissed.count(sKey)) return 0;
    }
    const int found = type == X509_LU_X509 ? findCerts(outer, name, ret) : findCRLs(outer, name, ret);
    ERR_clear_error();
    if (found || std::any_of(aState.begin(), aState.end(), [&](const FileState& f) { return f.racy(tAsked); }))
      return found;
    constexpr std::size_t kMaxMissed = 4096;
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!sameStates(aState, m_aState)) return found;
    if (m_setMissed.size() >= kMaxMissed) m_setMissed.clear();
    m_setMissed.insert(std::move(sKey));
    return found;
  }

  static std::uint64_t searches() { return s_uSearches.load(); }

 private:
  static bool sameStates(const std::vector<FileState>& a, const std::vector<FileState>& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
      if (!a[i].same(b[i])) return false;
    return true;
  }

  using Ctx = std::unique_ptr<X509_STORE_CTX, decltype(&X509_STORE_CTX_free)>;
  Ctx innerCtx() {
    ++s_uSearches;
    Ctx ctx(X509_STORE_CTX_new(), &X509_STORE_CTX_free);
    if (ctx && X509_STORE_CTX_init(ctx.get(), m_inner.get(), nullptr, nullptr) != 1) ctx.reset();
    return ctx;
  }

  int findCerts(X509_STORE* outer, const X509_NAME* name, X509_OBJECT* ret) {
    Ctx ctx = innerCtx();
    STACK_OF(X509)* st = ctx ? X509_STORE_CTX_get1_certs(ctx.get(), name) : nullptr;
    int found = 0;
    for (int i = 0; st && i < sk_X509_num(st); ++i) {
      X509* x = sk_X509_value(st, i);
      if (!X509_STORE_add_cert(outer, x)) continue;
      // The answer is lent, as the library's lookups lend theirs: the inner
      // store keeps the certificate for as long as this object lives.
      if (!found && X509_OBJECT_set1_X509(ret, x) == 1) {
        X509_free(x);
        found = 1;
      }
    }
    sk_X509_pop_free(st, X509_free);
    return found;
  }

  int findCRLs(X509_STORE* outer, const X509_NAME* name, X509_OBJECT* ret) {
    Ctx ctx = innerCtx();
    STACK_OF(X509_CRL)* st = ctx ? X509_STORE_CTX_get1_crls(ctx.get(), name) : nullptr;
    int found = 0;
    for (int i = 0; st && i < sk_X509_CRL_num(st); ++i) {
      X509_CRL* c = sk_X509_CRL_value(st, i);
      if (!X509_STORE_add_crl(outer, c)) continue;
      if (!found && X509_OBJECT_set1_X509_CRL(ret, c) == 1) {
        X509_CRL_free(c);
        found = 1;
      }
    }
    sk_X509_CRL_pop_free(st, X509_CRL_free);
    return found;
  }

  std::vector<std::string> m_asPaths;
  std::unique_ptr<X509_STORE, decltype(&X509_STORE_free)> m_inner;
  std::mutex m_mutex;
  std::vector<FileState> m_aState;
  std::set<std::string> m_setMissed;
  static inline std::atomic<std::uint64_t> s_uSearches{0};
};

int dirLookupBySubject(X509_LOOKUP* lu, X509_LOOKUP_TYPE type, const X509_NAME* name, X509_OBJECT* ret) {
  auto* d = static_cast<DirLookups*>(X509_LOOKUP_get_method_data(lu));
  return d ? d->find(X509_LOOKUP_get_store(lu), type, name, ret) : 0;
}

void dirLookupFree(X509_LOOKUP* lu) {
  delete static_cast<DirLookups*>(X509_LOOKUP_get_method_data(lu));
  X509_LOOKUP_set_method_data(lu, nullptr);
}

X509_LOOKUP_METHOD* dirLookupMethod() {
  static X509_LOOKUP_METHOD* const m = [] {  // never freed: stores may be freed at exit
    X509_LOOKUP_METHOD* meth = X509_LOOKUP_meth_new("hashed directories, misses kept");
    if (meth) {
      X509_LOOKUP_meth_set_get_by_subject(meth, &dirLookupBySubject);
      X509_LOOKUP_meth_set_free(meth, &dirLookupFree);
    }
    return meth;
  }();
  return m;
}

// The store of the platform's default roots (what X509_STORE_set_default_paths
// gives: the default CA file, the hashed directory, the store URI), built
// once and kept while the CA file and the settings that name the places
// stay the same. Building it (over a hundred roots parsed, added and
// sorted) is by far the largest cost of checking a server's certificate.
// The file counts as the same while its identity, size and times are; a
// file changed within the last seconds (times too coarse to tell two writes
// apart) is read again and compared byte for byte. Nothing of a check is
// put into the store: the peer's certificates go beside it, the purpose on
// each check's own context, and its flags are set once here. Certificates
// that the directory lookups find are kept in it as the TLS library keeps
// them in a context: a root removed from the directory stays trusted until
// the CA file changes or the process ends; names they did not find are
// asked again only when a directory changed (see DirLookups).
class SystemStore {
 public:
  static std::uint64_t builds() { return s_uBuilds.load(); }

  std::shared_ptr<X509_STORE> get() {
    Key key = currentKey();
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_store && key.sameSettings(m_key) && key.file.same(m_key.file) && !key.file.racy(m_tRead)) return m_store;
    // The file may have changed: read it and compare.
    auto text = readWholeFile(key.sCAFile);
    const bool bRead = text.ok();
    std::string sText = bRead ? std::move(text.value()) : std::string();
    const auto tRead = std::chrono::system_clock::now();
    if (!(m_store && key.sameSettings(m_key) && bRead == m_bRead && sText == m_sText)) {
      m_store = build(sText, bRead, key.sCADir);
      ++s_uBuilds;
      m_sText = std::move(sText);
      m_bRead = bRead;
    }
    m_key = std::move(key);
    m_tRead = tRead;
    return m_store;
  }

 private:
  struct Key {
    std::string sCAFile, sCADir;  // the store URI is the directory
    FileState file;
    bool sameSettings(const Key& o) const { return sCAFile == o.sCAFile && sCADir == o.sCADir; }
  };

  static std::string envOr(const char* env, const char* def) {
    const char* v = ::secure_getenv(env);
    return v ? v : def;
  }

  static Key currentKey() {
    Key k;
    k.sCAFile = envOr(X509_get_default_cert_file_env(), X509_get_default_cert_file());
    k.sCADir = envOr(X509_get_default_cert_dir_env(), X509_get_default_cert_dir());
    k.file = FileState::of(k.sCAFile);
    return k;
  }

  // The file's certificates and CRLs in its order (all, or none when it
  // cannot be parsed), then the directory and the store URI (DirLookups).
  static std::shared_ptr<X509_STORE> build(const std::string& sText, bool bFile, const std::string& sCADir) {
    std::shared_ptr<X509_STORE> store(X509_STORE_new(), &X509_STORE_free);
    if (!store) return store;
    if (bFile) {
      std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(sText.data(), static_cast<int>(sText.size())),
                                                    &BIO_free);
      // An empty pass phrase, as the library's own loading gives: never a prompt.
      static char empty[] = "";
      STACK_OF(X509_INFO)* inf =
          bio ? PEM_X509_INFO_read_bio_ex(bio.get(), nullptr, nullptr, empty, nullptr, nullptr) : nullptr;
      for (int i = 0; inf && i < sk_X509_INFO_num(inf); ++i) {
        X509_INFO* it = sk_X509_INFO_value(inf, i);
        if (it->x509 && !X509_STORE_add_cert(store.get(), it->x509)) break;
        if (it->crl && !X509_STORE_add_crl(store.get(), it->crl)) break;
      }
      sk_X509_INFO_pop_free(inf, X509_INFO_free);
    }
    if (X509_LOOKUP_METHOD* meth = dirLookupMethod()) {
      if (X509_LOOKUP* dirs = X509_STORE_add_lookup(store.get(), meth))
        X509_LOOKUP_set_method_data(dirs, new DirLookups(sCADir));
    }
    X509_STORE_set_flags(store.get(), X509_V_FLAG_PARTIAL_CHAIN);
    ERR_clear_error();
    return store;
  }

  std::mutex m_mutex;
  Key m_key;
  std::string m_sText;
  bool m_bRead = false;
  std::chrono::system_clock::time_point m_tRead;
  std::shared_ptr<X509_STORE> m_store;
  static inline std::atomic<std::uint64_t> s_uBuilds{0};
};

SystemStore& g_systemStore() {
  static SystemStore& s = *new SystemStore;  // never destroyed: checks may run at exit
  return s;
}

// A store of trust anchors: the given certificates (an anchor may be an
// intermediate or the server's own certificate); with bSystem, the
// platform's default roots (kept from check to check, see above).
std::shared_ptr<X509_STORE> makeStore(const std::vector<X509*>& anchors, bool bSystem) {
  if (bSystem && anchors.empty()) return g_systemStore().get();
  std::shared_ptr<X509_STORE> store(X509_STORE_new(), &X509_STORE_free);
  if (!store) return store;
  if (bSystem) X509_STORE_set_default_paths(store.get());
  for (X509* x : anchors) X509_STORE_add_cert(store.get(), x);
  X509_STORE_set_flags(store.get(), X509_V_FLAG_PARTIAL_CHAIN);
  ERR_clear_error();
  return store;
}

// Why the verifier rejected a chain: its code and the depth where it
// stopped, or a text of its own (the verifier could not start).
struct VerifyFailure {
  int nError = 0;
  int nDepth = 0;
  std::string sText;
  std::string text() const {
    if (!sText.empty() || nError == 0) return sText;
    return qm::Sprintf("%v (depth %v)", std::string(X509_verify_cert_error_string(nError)), nDepth);
  }
};

// Standard path validation of the leaf up to an anchor of `store`, with
// `untrusted` as intermediates: the chain built, or none with the
// verifier's reason in `why` (its code, or a text only when the verifier
// cannot start: most rejections are never shown, and their text and error
// are made only when one is).
std::optional<CertPath> verifyPath(X509_STORE* store, X509* leaf, const std::vector<X509*>& untrusted,
                                   VerifyFailure& why) {
  std::unique_ptr<STACK_OF(X509), void (*)(STACK_OF(X509)*)> chainIn(sk_X509_new_null(),
                                                                     [](STACK_OF(X509)* st) { sk_X509_free(st); });
  std::unique_ptr<X509_STORE_CTX, decltype(&X509_STORE_CTX_free)> ctx(X509_STORE_CTX_new(), &X509_STORE_CTX_free);
  if (!store || !chainIn || !ctx) {
    why = VerifyFailure{0, 0, sslErrText("verifier cannot start")};
    return std::nullopt;
  }
  for (X509* x : untrusted) sk_X509_push(chainIn.get(), x);
  if (X509_STORE_CTX_init(ctx.get(), store, leaf, chainIn.get()) != 1) {
    why = VerifyFailure{0, 0, sslErrText("verifier cannot start")};
    return std::nullopt;
  }
  // The chain must be meant for a TLS server: a certificate whose key usage
  // or extended key usage rules that out (a client certificate, say) does
  // not pass, nor does one issued by an authority restricted to other uses.
  if (X509_STORE_CTX_set_purpose(ctx.get(), X509_PURPOSE_SSL_SERVER) != 1) {
    why = VerifyFailure{0, 0, sslErrText("verifier cannot start")};
    return std::nullopt;
  }
  if (X509_verify_cert(ctx.get()) != 1) {
    const int e = X509_STORE_CTX_get_error(ctx.get());
    const int depth = X509_STORE_CTX_get_error_depth(ctx.get());
    ERR_clear_error();
    why = VerifyFailure{e, depth, std::string()};
    return std::nullopt;
  }
  return chainOf(ctx.get());
}

// Every path from the leaf through the peer's other certificates to a
// certificate of the store that issued the path's last one (the anchor).
// A leaf that the store holds itself is its own and only path. Each path
// found is a candidate; verifyPath decides.
class PathSearch {
 public:
  PathSearch(X509_STORE* store, const std::vector<X509Ref>& aPeer)
      : m_aPeer(aPeer), m_ctx(X509_STORE_CTX_new(), &X509_STORE_CTX_free) {
    if (m_ctx && (!store || X509_STORE_CTX_init(m_ctx.get(), store, nullptr, nullptr) != 1)) m_ctx.reset();
    ERR_clear_error();
  }

  std::vector<CertPath> run() {
    std::vector<CertPath> out;
    if (!m_ctx) return out;
    const X509Ref& leaf = m_aPeer[0];
    for (const X509Ref& a : anchorsNamed(X509_get_subject_name(leaf.get()))) {
      if (sameCert(a.get(), leaf.get())) return {CertPath{leaf}};
    }
    CertPath path{leaf};
    extend(path, out);
    return out;
  }

 private:
  std::vector<X509Ref> anchorsNamed(const X509_NAME* name) {
    std::vector<X509Ref> v;
    STACK_OF(X509)* st = X509_STORE_CTX_get1_certs(m_ctx.get(), name);
    for (int i = 0; st && i < sk_X509_num(st); ++i) {
      X509* x = sk_X509_value(st, i);
      X509_up_ref(x);
      v.push_back(wrap(x));
    }
    sk_X509_pop_free(st, X509_free);
    ERR_clear_error();
    return v;
  }

  bool issued(X509* issuer, X509* subject) {
    if (m_nChecksLeft <= 0) return false;
    --m_nChecksLeft;
    return X509_check_issued(issuer, subject) == X509_V_OK;
  }

  void extend(CertPath& path, std::vector<CertPath>& out) {
    X509* last = path.back().get();
    for (const X509Ref& a : anchorsNamed(X509_get_issuer_name(last))) {
      if (out.size() >= kMaxChains) return;
      if (inPath(path, a.get()) || !issued(a.get(), last)) continue;
      out.push_back(path);
      out.back().push_back(a);
    }
    if (path.size() + 1 >= kMaxChainLength) return;
    for (std::size_t i = 1; i < m_aPeer.size(); ++i) {
      if (out.size() >= kMaxChains) return;
      const X509Ref& c = m_aPeer[i];
      if (!c || inPath(path, c.get()) || !issued(c.get(), last)) continue;
      path.push_back(c);
      extend(path, out);
      path.pop_back();
    }
  }

  const std::vector<X509Ref>& m_aPeer;
  std::unique_ptr<X509_STORE_CTX, decltype(&X509_STORE_CTX_free)> m_ctx;
  int m_nChecksLeft = kMaxIssuerChecks;
};

// The verdict of one source of trust on the server's chain: the chains it
// verified, or why it rejected the chain. The error is made only when it is
// shown (a debug log, a failed check): most sources that reject do so on a
// connection that another source accepts, and making an error costs more
// than the check.
class SourceVerdict {
 public:
  SourceVerdict() = default;
  explicit SourceVerdict(std::vector<VerifiedChain> chains) : m_chains(std::move(chains)) {}
  static SourceVerdict rejected(std::string sTitle, bool bNoLeaf, VerifyFailure why) {
    SourceVerdict v;
    v.m_bRejected = true;
    v.m_bNoLeaf = bNoLeaf;
    v.m_sTitle = std::move(sTitle);
    v.m_why = std::move(why);
    return v;
  }
  bool ok() const { return !m_bRejected; }
  const std::vector<VerifiedChain>& value() const { return m_chains; }
  qm::Error error() const {
    if (!m_bRejected) return qm::Error();
    if (m_bNoLeaf)
      return formatError(
          qm::Error(), "%v CertPool cannot check server certificate validity because server certificate is missing",
          m_sTitle);
    const std::string sCause = m_why.text();
    return formatError(sCause.empty() ? qm::Error() : qm::Error::New(sCause), "%v CertPool rejected certificate",
                       m_sTitle);
  }

 private:
  std::vector<VerifiedChain> m_chains;
  bool m_bRejected = false;
  bool m_bNoLeaf = false;
  std::string m_sTitle;
  VerifyFailure m_why;
};

// Verifies the leaf up to an anchor of `pool` (nullptr with bSystem: the
// platform's default roots), the other peer certificates as intermediates,
// and gives every verified chain: the verifier's own first (when it found
// one), then each other path through the peer's certificates to an anchor
// of the source that passes the same validation.
SourceVerdict getServerCertProblems(const std::string& sTitle, const Pool* pool, bool bSystem,
                                    const std::vector<X509Ref>& aPeer) {
  if (!pool && !bSystem) return SourceVerdict();
  if (aPeer.empty() || !aPeer[0]) return SourceVerdict::rejected(sTitle, true, VerifyFailure());
  std::vector<X509*> anchors, intermediates;
  if (pool)
    for (const auto& x : *pool) anchors.push_back(x.get());
  for (std::size_t i = 1; i < aPeer.size(); ++i)
    if (aPeer[i]) intermediates.push_back(aPeer[i].get());
  const std::shared_ptr<X509_STORE> store = makeStore(anchors, bSystem);
  // The verifier takes the first issuer it finds among the intermediates
  // and does not go back: a path through another one is found by the
  // search, and accepted when it passes the same validation.
  VerifyFailure why;
  auto first = verifyPath(store.get(), aPeer[0].get(), intermediates, why);
  std::vector<CertPath> paths;
  if (first) paths.push_back(*first);
  for (CertPath& cand : PathSearch(store.get(), aPeer).run()) {
    if (paths.size() >= kMaxChains) break;
    if (std::any_of(paths.begin(), paths.end(), [&](const CertPath& p) { return samePath(p, cand); })) continue;
    std::vector<X509*> between;
    for (std::size_t i = 1; i + 1 < cand.size(); ++i) between.push_back(cand[i].get());
    const std::shared_ptr<X509_STORE> one = makeStore({cand.back().get()}, false);
    VerifyFailure ignored;
    auto built = verifyPath(one.get(), cand[0].get(), between, ignored);
    if (built && samePath(*built, cand)) paths.push_back(std::move(cand));
  }
  if (paths.empty()) return SourceVerdict::rejected(sTitle, false, std::move(why));
  std::vector<VerifiedChain> chains;
  for (const CertPath& p : paths) {
    VerifiedChain c;
    for (const auto& x : p) c.push_back(toDER(x.get()));
    chains.push_back(std::move(c));
  }
  return SourceVerdict(std::move(chains));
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

// A problem that a check found, its error made only when it is shown (a
// debug log, a failed check): making an error (its stack) costs more than
// the check, and most problems found are never shown.
using Problem = std::function<qm::Error()>;

std::vector<qm::Error> errorsOf(const std::vector<Problem>& v) {
  std::vector<qm::Error> out;
  out.reserve(v.size());
  for (const Problem& p : v) out.push_back(p());
  return out;
}

std::vector<Problem> hostNameProblems(const NetParams& params, X509* x, const std::string& sTitle,
                                      const std::string& sName) {
  std::vector<Problem> v;
  if (!x) v.push_back([] { return formatError(qm::Error(), "Peer certificate is not available to match Subject CN or SANs"); });
  if (sName.empty())
    v.push_back([sTitle] { return formatError(qm::Error(), "%v is not available to match Subject CN or SANs", sTitle); });
  if (!v.empty()) return v;
  const bool bDebug = certDebugOn(params);
  const std::string cn = subjectCN(x);
  const auto [dns, ips] = sansOf(x);
  const bool bIP = isLiteralIpAddress(sName);
  // A host given as an IP address matches only IP SANs; a host name matches
  // the DNS SANs, and the CN only when the certificate has no DNS SAN.
  bool bCN = false;
  if (!bIP && dns.empty()) bCN = !cn.empty() && matchesDNSName(cn, sName);
  if (bDebug) {
    std::string s = qm::Sprintf("%v %v %v Subject CN", sTitle, sName, bCN ? "matches" : "does not match");
    if (!cn.empty()) s += " " + outsideText(cn);
    certDebug(s);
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
    certDebug(matching.empty() ? qm::Sprintf("%v %v does not match any SANs", sTitle, sName)
                               : qm::Sprintf("%v %v matches SANs %v", sTitle, sName, "[" + shownNames(matching) + "]"));
  }
  if (bCN || !matching.empty()) return v;
  if (cn.empty())
    v.push_back([sTitle, sName] { return formatError(qm::Error(), "%v %v cannnot match missing Subject CN", sTitle, sName); });
  else
    v.push_back([sTitle, sName, cn = outsideText(cn)] {
      return formatError(qm::Error(), "%v %v does not match Subject CN %v", sTitle, sName, cn);
    });
  std::vector<std::string> all = dns;
  all.insert(all.end(), ips.begin(), ips.end());
  const std::string sans = "[" + shownNames(all, " ") + "]";
  v.push_back([sTitle, sName, sans] {
    return formatError(qm::Error(), "%v %v does not match any SANs from certificate: %v", sTitle, sName, sans);
  });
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
    if (bOn) certTrace(sLine);
  }
};

CertCheckResult hookChecker(const NetParams& params, int nSSLModeLevel, const socketAddress& addr,
                            const TlsSocket& socket) {
  return checkCert(params, nSSLModeLevel, socket, addr);
}

const qm::StartupStep g_stepCertChecker(qm::StartupStage::DriverTables, 60, "CertChecker", &installCertChecker);

}  // namespace

void installCertChecker() { setCertChecker(&hookChecker); }

std::uint64_t systemStoreBuildCount() { return SystemStore::builds(); }
std::uint64_t systemDirSearchCount() { return DirLookups::searches(); }

std::string abbrevBase64(const std::string& s) { return s.size() <= 50 ? s : limitWidthUTF8(s, 50) + "..."; }

std::vector<qm::Error> getCertHostNameProblems(const NetParams& params, const CertDER* pCert,
                                               const std::string& sTitle, const std::string& sName) {
  const X509Ref x = pCert ? parseDER(*pCert) : nullptr;
  return errorsOf(hostNameProblems(params, x.get(), sTitle, sName));
}

std::vector<std::string> extractSANsFromCert(const CertDER* pCert) {
  const X509Ref x = pCert ? parseDER(*pCert) : nullptr;
  if (!x) return {};
  auto [dns, ips] = sansOf(x.get());
  dns.insert(dns.end(), ips.begin(), ips.end());
  return dns;
}

std::string formatSANs(const CertDER* pCert) {
  if (!pCert) return "not available";
  const auto v = extractSANsFromCert(pCert);
  if (v.empty()) return "not present";
  return shownNames(v, ", ");
}

qm::Error checkValidity(const CertDER& cert) {
  const X509Ref x = parseDER(cert);
  if (!x) return qm::Error::New("certificate cannot be parsed");
  return validityOf(x.get());
}

std::string formatDateRange(const CertDER* pCert) {
  const X509Ref x = pCert ? parseDER(*pCert) : nullptr;
  return x ? dateRange(x.get()) : "not available";
}

PeerState peerStateOf(const TlsSocket& sock) {
  return PeerState{sock.PeerCertificatesDER(), sock.RemoteAddr(), sock.NegotiatedVersion(), sock.NegotiatedCipherID()};
}

CertCheckResult checkCert(const NetParams& params, int nSSLModeLevel, const TlsSocket& sock,
                          const socketAddress& addrDest) {
  return checkCertPeer(params, nSSLModeLevel, peerStateOf(sock), addrDest);
}

namespace {

// The four sources of trusted certificates, in their fixed order, and the
// verdict of each on the server's chain.
struct TrustSource {
  std::string sTitle;
  std::optional<Pool> pool;  // the configurable sources; none: not configured
  bool bSystem = false;
  SourceVerdict res;
  bool bTrusted = false;

  bool asked() const { return pool.has_value() || bSystem; }
  char statusLetter() const { return !asked() ? 'U' : bTrusted ? 'A' : 'R'; }
};
using TrustSources = std::array<TrustSource, 4>;
enum { kBase64, kPEMFile, kPEMDir, kSystem };

// Step 1: with debug logging, the connection and every certificate sent.
void dumpPeerCertificates(const PeerState& peer, const std::vector<X509Ref>& aPeer) {
  certDebug(qm::Sprintf("ConnectionState.Version=0x%04x %v CipherSuite=0x%04x %v", peer.uVersion,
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
      s += "\n  Subject Distinguished Name (DN) is " + outsideText(certNameText(X509_get_subject_name(x)), 1024);
      s += "\n  Subject Common Name (CN) is " + outsideText(subjectCN(x));
      s += "\n  Subject Alternative Names (SANs) are " + formatSANs(&peer.aPeerCerts[i]);
    }
    s += "\n" + formatCert(&peer.aPeerCerts[i]);
    certDebug(s);
  }
}

// Step 2: the configured sources, loaded in order; the first that cannot
// be loaded ends the check.
qm::Result<TrustSources> loadTrustSources(const NetParams& params) {
  TrustSources src;
  src[kBase64].sTitle = "sslbase64=" + abbrevBase64(params.M_sSSLBase64);
  src[kPEMFile].sTitle = "sslca=" + params.M_sSSLCAFile;
  src[kPEMDir].sTitle = "sslcapath=" + params.M_sSSLCAPath;
  src[kSystem].sTitle = "System";
  src[kSystem].bSystem = true;
  auto b = createCertPoolFromBase64(params, params.M_sSSLBase64, src[kBase64].sTitle);
  if (!b) return b.error();
  src[kBase64].pool = std::move(b.value());
  auto f = createCertPoolFromPEMFile(params, params.M_sSSLCAFile, src[kPEMFile].sTitle);
  if (!f) return f.error();
  src[kPEMFile].pool = std::move(f.value());
  auto d = createCertPoolFromPEMDirectory(params, params.M_sSSLCAPath, src[kPEMDir].sTitle);
  if (!d) return d.error();
  src[kPEMDir].pool = std::move(d.value());
  return src;
}

// Step 3: the validity of every certificate sent, in a verified chain or not.
std::vector<qm::Error> getValidityProblems(const std::vector<X509Ref>& aPeer) {
  std::vector<qm::Error> v;
  for (std::size_t i = 0; i < aPeer.size(); ++i) {
    if (!aPeer[i]) v.push_back(qm::Error::New(qm::Sprintf("peer certificate %v cannot be parsed", i + 1)));
    else if (qm::Error e = validityOf(aPeer[i].get())) v.push_back(e);
  }
  return v;
}

// Step 4: the chain against all four sources; true when one accepts it.
bool verifyAgainstSources(TrustSources& src, const std::vector<X509Ref>& aPeer) {
  bool bAtLeastOneAccepted = false;
  for (auto& s : src) {
    s.res = getServerCertProblems(s.sTitle, s.pool ? &*s.pool : nullptr, s.bSystem, aPeer);
    s.bTrusted = s.asked() && s.res.ok();
    bAtLeastOneAccepted = bAtLeastOneAccepted || s.bTrusted;
  }
  return bAtLeastOneAccepted;
}

// Step 5: with debug logging, the verdicts so far.
void logVerdicts(const NetParams& params, const std::vector<qm::Error>& aValidityProblems, const TrustSources& src) {
  if (aValidityProblems.empty()) certDebug("getValidityProblems accepted certificate");
  else certDebug(qm::Sprintf("getValidityProblems found %v certificate problem(s): %v", aValidityProblems.size(),
                         aValidityProblems));
  const std::string names[3] = {"createCertPoolFromBase64(" + abbrevBase64(params.M_sSSLBase64) + ") ",
                                "createCertPoolFromPEMFile(" + params.M_sSSLCAFile + ") ",
                                "createCertPoolFromPEMDirectory(" + params.M_sSSLCAPath + ") "};
  for (int i = 0; i < 3; ++i) {
    certDebug(names[i] + (!src[i].asked()     ? std::string("is not available")
                      : src[i].res.ok()   ? std::string("accepted certificate")
                                          : qm::Sprintf("found certificate problem: %v", src[i].res.error())));
  }
  certDebug(std::string("System verifier ") +
        (src[kSystem].res.ok() ? std::string("accepted certificate")
                               : qm::Sprintf("found certificate problem: %v", src[kSystem].res.error())));
}

// Step 6: revocation, asked of each accepting source in order until one
// settles it. A check made for a revocation download's own https server
// does not start revocation again.
certRevStatus checkRevocation(const NetParams& params, int nSSLModeLevel, const TrustSources& src, bool bCRCSoftFail) {
  const bool bDebug = certDebugOn(params);
  bool bPerformCRC = nSSLModeLevel >= 5 || params.M_sSSLCRC == "PREFER" || params.M_sSSLCRC == "REQUIRE";
  if (bDebug)
    certDebug(qm::Sprintf("checkCert: nSSLModeLevel=%v M_sSSLCRC=%v bPerformCRC=%v bCRCSoftFail=%v", nSSLModeLevel,
                      params.M_sSSLCRC, bPerformCRC, bCRCSoftFail));
  if (bPerformCRC && inRevocationCheck()) {
    bPerformCRC = false;
    if (bDebug) certDebug("checkCert: revocation check skipped for the server of a revocation download");
  }
  certRevStatus rev;
  if (!bPerformCRC) return rev;
  for (const auto& s : src) {
    if (rev.bGood || rev.bRevoked) break;
    if (s.bTrusted) checkRevocationStatus(params, rev, s.sTitle, s.res.value());
  }
  return rev;
}

struct NameVerdicts {
  std::vector<Problem> aHostNameProblems, aResolvedProblems, aIPAddressProblems;
  bool bMatchesHostName() const { return aHostNameProblems.empty(); }
  bool bMatchesResolved() const { return aResolvedProblems.empty(); }
  bool bMatchesIPAddress() const { return aIPAddressProblems.empty(); }
};

// Step 9: the configured name, the resolved name and the address against
// the server's certificate.
NameVerdicts matchNames(const NetParams& params, const PeerState& peer, const socketAddress& addrDest, X509* leaf) {
  const std::string sHost = addrDest.m_bLiteralIP ? std::string() : addrDest.m_sOriginalHostName;
  const std::string sResolved = addrDest.m_bLiteralIP ? std::string() : addrDest.m_sResolvedHostName;
  const std::string sIP = destinationIP(params, peer, addrDest);
  return NameVerdicts{hostNameProblems(params, leaf, "Hostname", sHost),
                      hostNameProblems(params, leaf, "Resolved", sResolved),
                      hostNameProblems(params, leaf, "IP Address", sIP)};
}

// Step 11: "V,BU,PU,DU,TA,CY,HY,RY,IN,FY,SU".
std::string statusString(bool bValid, const TrustSources& src, bool bVerifyCA, const socketAddress& addrDest,
                         const NameVerdicts& names, bool bVerifyFull, const certRevStatus& rev) {
  const auto yn = [](bool b) { return b ? 'Y' : 'N'; };
  std::string st;
  st += bValid ? 'V' : 'I';
  st += ",B";
  st += src[kBase64].statusLetter();
  st += ",P";
  st += src[kPEMFile].statusLetter();
  st += ",D";
  st += src[kPEMDir].statusLetter();
  st += ",T";
  st += src[kSystem].bTrusted ? 'A' : 'R';
  st += ",C";
  st += yn(bVerifyCA);
  st += ",H";
  st += addrDest.m_bLiteralIP ? 'U' : yn(names.bMatchesHostName());
  st += ",R";
  st += addrDest.m_bLiteralIP ? 'U' : yn(names.bMatchesResolved());
  st += ",I";
  st += yn(names.bMatchesIPAddress());
  st += ",F";
  st += yn(bVerifyFull);
  st += ",S";
  st += rev.bGood ? 'G' : rev.bRevoked ? 'R' : 'U';
  return st;
}

// Step 12: the error of a failed VERIFY-CA or VERIFY-FULL, with the
// problems that made it fail as its cause.
qm::Error verificationError(int nSSLModeLevel, const TrustSources& src, bool bAtLeastOneAccepted,
                            const certRevStatus& rev, bool bStatusOkay, const NameVerdicts& names,
                            bool bFailedVerifyFull) {
  std::vector<qm::Error> aProblems;
  if (!bAtLeastOneAccepted) {
    for (const auto& s : src)
      if (s.asked() && !s.res.ok()) aProblems.push_back(s.res.error());
  }
  if (!bStatusOkay) aProblems.insert(aProblems.end(), rev.errs.begin(), rev.errs.end());
  if (bFailedVerifyFull) {
    for (const auto* list : {&names.aHostNameProblems, &names.aIPAddressProblems})
      for (const Problem& p : *list) aProblems.push_back(p());
  }
  const qm::Error cause = aProblems.empty() ? qm::Error() : enumerateErrors(aProblems);
  return formatError(cause, "TLS certificate verification failed for %v",
                     nSSLModeLevel == 6 ? "VERIFY-FULL" : "VERIFY-CA");
}

}  // namespace

CertCheckResult checkCertPeer(const NetParams& params, int nSSLModeLevel, const PeerState& peer,
                              const socketAddress& addrDest) {
  // The trace lines are made only while tracing: a check that passes with
  // the log off makes no text at all.
  const bool bTrace = certTraceOn(params);
  TraceLeave leave{bTrace, bTrace ? qm::Sprintf("< leave checkCert nSSLModeLevel=%v addrDest=%v", nSSLModeLevel,
                                                addrDest)
                                  : std::string()};
  if (bTrace) certTrace(qm::Sprintf("> enter checkCert nSSLModeLevel=%v addrDest=%v", nSSLModeLevel, addrDest));
  const bool bDebug = certDebugOn(params);
  std::vector<X509Ref> aPeer;
  for (const auto& der : peer.aPeerCerts) aPeer.push_back(parsePeerDER(der));

  if (bDebug) dumpPeerCertificates(peer, aPeer);
  auto loaded = loadTrustSources(params);
  if (!loaded) return {"", loaded.error()};
  TrustSources& src = loaded.value();
  const std::vector<qm::Error> aValidityProblems = getValidityProblems(aPeer);
  const bool bAtLeastOneAccepted = verifyAgainstSources(src, aPeer);
  if (bDebug) logVerdicts(params, aValidityProblems, src);

  const bool bCRCSoftFail = params.M_sSSLCRC != "REQUIRE";
  const certRevStatus rev = checkRevocation(params, nSSLModeLevel, src, bCRCSoftFail);
  const bool bStatusOkay = bCRCSoftFail ? !rev.bRevoked : rev.bGood;
  const bool bVerifyCA = aValidityProblems.empty() && bAtLeastOneAccepted && bStatusOkay;
  if (bDebug) certDebug(qm::Sprintf("VERIFY-CA would %v this connection", bVerifyCA ? "accept" : "reject"));

  // The address stands for the host only when the host was given as an
  // address (RFC 6125): a host given by name must match by name, whatever
  // address it resolved to. The resolved name is only reported.
  const NameVerdicts names = matchNames(params, peer, addrDest, aPeer.empty() ? nullptr : aPeer[0].get());
  const bool bVerifyFull =
      bVerifyCA && (names.bMatchesHostName() || (addrDest.m_bLiteralIP && names.bMatchesIPAddress()));
  if (bDebug) certDebug(qm::Sprintf("VERIFY-FULL would %v this connection", bVerifyFull ? "accept" : "reject"));

  const std::string st =
      statusString(aValidityProblems.empty(), src, bVerifyCA, addrDest, names, bVerifyFull, rev);
  if (bDebug) certDebug("sCertStatus=" + st);

  const bool bFailedVerifyCA = nSSLModeLevel == 5 && !bVerifyCA;
  const bool bFailedVerifyFull = nSSLModeLevel == 6 && !bVerifyFull;
  if (!bFailedVerifyCA && !bFailedVerifyFull) return {st, qm::Error()};
  return {st, verificationError(nSSLModeLevel, src, bAtLeastOneAccepted, rev, bStatusOkay, names, bFailedVerifyFull)};
}

}  // namespace quelmarksql
