/*
 * Decides whether the certificates of already verified TLS chains have been revoked, first by
 * asking OCSP responders and then by reading certificate revocation lists. checkRevocationStatus
 * runs the enabled methods, and both go through walkVerifiedChains, which asks askOCSP or askCRL
 * about one issued certificate at a time. Those two fetch over HTTP, pass the bytes to
 * checkOCSPResponse or checkCRL, and report good, revoked or unsettled. The outcome and the
 * problems met gather in the caller's certRevStatus. Lists that verified are kept in a
 * process-wide cache behind a shared mutex, keyed by URL and issuer.
 */
#include "quelmarksql/tls/CRLCache.h"

#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ocsp.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <ctime>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>

#include "platform/Format.h"
#include "platform/OpenSSLError.h"
#include "quelmarksql/errors/ErrorUtil.h"
#include "quelmarksql/base/Log.h"
#include "quelmarksql/net/HttpClient.h"
#include "quelmarksql/base/OutsideText.h"

namespace quelmarksql {

namespace {

using X509Ptr = std::unique_ptr<X509, decltype(&X509_free)>;
using CRLPtr = std::unique_ptr<X509_CRL, decltype(&X509_CRL_free)>;

// A depth rather than a flag, so that when scopes nest on one thread the end of the inner one does
// not hide that the outer one is still running.
thread_local int t_nRevocationDepth = 0;

// Ties the count to a block, so that an early return or an exception cannot leave the thread
// marked as checking.
struct RevocationScope {
  RevocationScope() { ++t_nRevocationDepth; }
  ~RevocationScope() { --t_nRevocationDepth; }
};

// Bounds of one revocation exchange: a responder that never answers must
// not hold the certificate check for the HTTP client's long defaults.
constexpr std::uint32_t kRevocationWaitMs = 10000;
constexpr std::uint32_t kRevocationResponseMs = 30000;
// 16777216 bytes, applied to OCSP answers and CRLs alike.
constexpr std::size_t kRevocationMaxBody = 16 * 1024 * 1024;
// Clock skew allowed on OCSP thisUpdate/nextUpdate and CRL thisUpdate.
constexpr long kClockSkewSeconds = kCRLClockSkew.count();
// The greatest age of a good OCSP answer that has no nextUpdate.
constexpr long kMaxAgeWithoutNextUpdate = 24 * 60 * 60;

// Works on a copy, so the caller's own limits stay as they are for other requests. Each bound can
// lower a limit but not raise it: an m_uHTTPTimeoutMs of 60000 becomes 10000, while one of 5000
// stays 5000.
NetParams revocationParams(const NetParams& p) {
  NetParams r = p;
  r.m_uHTTPTimeoutMs = std::min(r.m_uHTTPTimeoutMs, kRevocationWaitMs);
  r.m_uHTTPResponseTimeoutMs = std::min(r.m_uHTTPResponseTimeoutMs, kRevocationResponseMs);
  r.m_uHTTPMaxBodyBytes = std::min(r.m_uHTTPMaxBodyBytes, kRevocationMaxBody);
  return r;
}

qm::Error sslError(std::string_view sWhat) { return qm::OpenSSLError(sWhat); }

// Returns null for bytes that are not exactly one DER certificate. d2i_X509 moves p past what it
// read, so p short of the end means trailing bytes, and such input is refused as well. Callers
// must test the pointer before using it.
X509Ptr parseCert(const CertDER& der) {
  const unsigned char* p = der.data();
  X509* x = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
  if (x && p != der.data() + der.size()) {
    X509_free(x);
    x = nullptr;
  }
  // OpenSSL's error queue belongs to the thread and outlives the call. An entry left here could
  // later be taken for the cause of an unrelated failure, such as one in a TLS read on the same
  // thread.
  ERR_clear_error();
  return X509Ptr(x, &X509_free);
}

// Same contract as parseCert: null unless the bytes are exactly one CRL. The error queue is not
// cleared here, so checkCRL and downloadCRL can still build their error through sslError straight
// after a failure.
CRLPtr parseCRL(const std::vector<std::uint8_t>& der) {
  const unsigned char* p = der.data();
  X509_CRL* c = d2i_X509_CRL(nullptr, &p, static_cast<long>(der.size()));
  if (c && p != der.data() + der.size()) {
    X509_CRL_free(c);
    c = nullptr;
  }
  return CRLPtr(c, &X509_CRL_free);
}

// RFC 2253 text of a name. The memory belongs to the BIO, so it is copied into the string before
// the BIO is freed on return.
std::string nameText(const X509_NAME* n) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), &BIO_free);
  X509_NAME_print_ex(bio.get(), n, 0, XN_FLAG_RFC2253);
  char* p = nullptr;
  const long len = BIO_get_mem_data(bio.get(), &p);
  return len > 0 ? std::string(p, static_cast<std::size_t>(len)) : std::string();
}

// Gives "none" for a null time, which is what the revocation time of a certificate that is not
// revoked looks like in the log.
std::string timeText(const ASN1_GENERALIZEDTIME* t) {
  if (!t) return "none";
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), &BIO_free);
  ASN1_TIME_print(bio.get(), t);
  char* p = nullptr;
  const long len = BIO_get_mem_data(bio.get(), &p);
  return len > 0 ? std::string(p, static_cast<std::size_t>(len)) : std::string();
}

// Responder URLs in the order the certificate lists them; empty when it names none. X509_get1_ocsp
// hands over a stack the caller owns, and X509_email_free is OpenSSL's release function for it,
// strings included.
std::vector<std::string> ocspURLs(X509* x) {
  std::vector<std::string> v;
  if (STACK_OF(OPENSSL_STRING)* st = X509_get1_ocsp(x)) {
    for (int i = 0; i < sk_OPENSSL_STRING_num(st); ++i) v.emplace_back(sk_OPENSSL_STRING_value(st, i));
    X509_email_free(st);
  }
  return v;
}

std::vector<std::string> crlURLs(X509* x) {
  std::vector<std::string> v;
  // Null when the extension is absent or cannot be decoded. The loop then does not run and the
  // result is an empty list, not an error.
  auto* dps = static_cast<CRL_DIST_POINTS*>(X509_get_ext_d2i(x, NID_crl_distribution_points, nullptr, nullptr));
  for (int i = 0; dps && i < sk_DIST_POINT_num(dps); ++i) {
    const DIST_POINT* dp = sk_DIST_POINT_value(dps, i);
    // Type 0 is a full name, a list of general names that may hold URIs. The other form is a name
    // relative to the CRL issuer and gives nothing to download.
    if (!dp->distpoint || dp->distpoint->type != 0) continue;
    const GENERAL_NAMES* gens = dp->distpoint->name.fullname;
    for (int k = 0; gens && k < sk_GENERAL_NAME_num(gens); ++k) {
      const GENERAL_NAME* g = sk_GENERAL_NAME_value(gens, k);
      if (g->type == GEN_URI) {
        const ASN1_STRING* s = g->d.uniformResourceIdentifier;
        // Copied by length, because an ASN.1 string may contain zero bytes and its length is what
        // defines its end.
        v.emplace_back(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)),
                       static_cast<std::size_t>(ASN1_STRING_length(s)));
      }
    }
  }
  CRL_DIST_POINTS_free(dps);
  ERR_clear_error();
  return v;
}

bool debugOn(const NetParams& p) { return netdetail::logOn(p, LOG_DEBUG); }
bool traceOn(const NetParams& p) { return netdetail::logOn(p, LOG_TRACE); }
void debug(const std::string& s) { netdetail::logLine("DEBUG", s); }
void trace(const std::string& s) { netdetail::logLine("TRACE", s); }

// Keeps one slot for each certificate, null where parsing failed, so that an index into the result
// means the same certificate as in the chain.
std::vector<X509Ptr> parseChain(const VerifiedChain& chain) {
  std::vector<X509Ptr> v;
  for (const auto& der : chain) v.push_back(parseCert(der));
  return v;
}

}  // namespace

// True on a thread while checkRevocationStatus runs on it; other threads are not affected. Calling
// verifyOCSP or verifyCRL directly does not raise the depth.
bool inRevocationCheck() { return t_nRevocationDepth > 0; }

// Drops a self-signed root from the end, as no other certificate of the chain issued it. Leaf,
// intermediate, root becomes leaf, intermediate. A chain of one certificate is kept whole even if
// self-signed, and a chain that does not end in a root keeps its last certificate, which then has
// no issuer to be checked against and stays unsettled.
VerifiedChain getIssuedChain(const VerifiedChain& chain) {
  if (chain.size() >= 2 && isSelfSigned(chain.back())) return VerifiedChain(chain.begin(), chain.end() - 1);
  return chain;
}

// Decided by comparing the text of issuer and subject names; the signature plays no part. A
// certificate that cannot be parsed counts as not self-signed and so stays in the issued chain.
bool isSelfSigned(const CertDER& cert) {
  const X509Ptr x = parseCert(cert);
  if (!x) return false;
  return nameText(X509_get_issuer_name(x.get())) == nameText(X509_get_subject_name(x.get()));
}

// ---------------------------------------------------------------------------
// Decoders

qm::Result<std::vector<std::uint8_t>> buildOCSPRequest(const CertDER& certDER, const CertDER& issuerDER) {
  // Both certificates are needed because an OCSP certificate ID is made of hashes of the issuer's
  // name and key together with the certificate's serial number.
  const X509Ptr cert = parseCert(certDER);
  const X509Ptr issuer = parseCert(issuerDER);
  if (!cert || !issuer) return qm::Error::New("certificate or issuer cannot be parsed");
  std::unique_ptr<OCSP_REQUEST, decltype(&OCSP_REQUEST_free)> req(OCSP_REQUEST_new(), &OCSP_REQUEST_free);
  OCSP_CERTID* id = OCSP_cert_to_id(EVP_sha1(), cert.get(), issuer.get());
  if (!req || !id) {
    // No request owns the ID yet, so it has to be freed here. Either pointer may be the null one,
    // and OCSP_CERTID_free accepts null.
    OCSP_CERTID_free(id);
    return sslError("OCSP certificate ID cannot be made");
  }
  // On success the request takes over the ID and frees it with itself. Only the failure branch may
  // free it, otherwise it would be freed twice.
  if (!OCSP_request_add0_id(req.get(), id)) {
    OCSP_CERTID_free(id);
    return sslError("OCSP request cannot be made");
  }
  // With a null output pointer OpenSSL allocates the buffer itself, hence the copy into the vector
  // and the OPENSSL_free after it.
  unsigned char* out = nullptr;
  const int n = i2d_OCSP_REQUEST(req.get(), &out);
  if (n <= 0) return sslError("OCSP request cannot be encoded");
  std::vector<std::uint8_t> v(out, out + n);
  OPENSSL_free(out);
  return v;
}

qm::Result<OCSPAnswer> checkOCSPResponse(const std::vector<std::uint8_t>& aby, const VerifiedChain& chain,
                                         std::size_t uCert) {
  // The issuer at uCert + 1 is required, both to form the certificate ID and to judge who signed
  // the answer. In a chain of three, uCert may be 0 or 1.
  if (uCert + 1 >= chain.size()) return qm::Error::New("the chain holds no issuer for the certificate");
  const std::vector<X509Ptr> x = parseChain(chain);
  // The parsed certificates own the X509 objects that the store and the stack below refer to, so
  // they are declared first and outlive both. Certificates below uCert are not needed and may fail
  // to parse.
  for (std::size_t i = uCert; i < x.size(); ++i) {
    if (!x[i]) return qm::Error::New("a certificate of the chain cannot be parsed");
  }
  // Must use the same digest as buildOCSPRequest: the lookup further down compares whole IDs, hash
  // algorithm included, and would find nothing for an ID made with another one.
  std::unique_ptr<OCSP_CERTID, decltype(&OCSP_CERTID_free)> id(
      OCSP_cert_to_id(EVP_sha1(), x[uCert].get(), x[uCert + 1].get()), &OCSP_CERTID_free);
  if (!id) return sslError("OCSP certificate ID cannot be made");
  // d2i_OCSP_RESPONSE takes a long, which is 32 bits wide on some platforms, so a larger size
  // would be cut by the cast.
  if (aby.size() > static_cast<std::size_t>(std::numeric_limits<long>::max())) return qm::Error::New("response too long");
  const unsigned char* p = aby.data();
  std::unique_ptr<OCSP_RESPONSE, decltype(&OCSP_RESPONSE_free)> resp(
      d2i_OCSP_RESPONSE(nullptr, &p, static_cast<long>(aby.size())), &OCSP_RESPONSE_free);
  if (!resp) return sslError("response is not a DER-encoded OCSP response");
  // This is the status of the exchange, not of the certificate. An answer such as tryLater (3)
  // carries no certificate status, so it becomes an error and askOCSP moves on to the next
  // responder.
  const int nRespStatus = OCSP_response_status(resp.get());
  if (nRespStatus != OCSP_RESPONSE_STATUS_SUCCESSFUL) {
    ERR_clear_error();
    return qm::Error::New(qm::Sprintf("OCSP response status %v (%v)", nRespStatus,
                                      std::string(OCSP_response_status_str(nRespStatus))));
  }
  std::unique_ptr<OCSP_BASICRESP, decltype(&OCSP_BASICRESP_free)> bs(OCSP_response_get1_basic(resp.get()),
                                                                     &OCSP_BASICRESP_free);
  if (!bs) return sslError("OCSP response holds no basic response");
  std::unique_ptr<X509_STORE, decltype(&X509_STORE_free)> store(X509_STORE_new(), &X509_STORE_free);
  // The deleter frees the stack but not its elements, as the certificates in it still belong to x.
  std::unique_ptr<STACK_OF(X509), void (*)(STACK_OF(X509)*)> certs(sk_X509_new_null(),
                                                                   [](STACK_OF(X509)* s) { sk_X509_free(s); });
  if (!store || !certs) return sslError("out of memory");
  // The issuer and the certificates above it anchor the responder's chain.
  for (std::size_t i = uCert + 1; i < x.size(); ++i) X509_STORE_add_cert(store.get(), x[i].get());
  // Lets an intermediate serve as trust anchor. Without it OpenSSL would insist on reaching a
  // self-signed root, which a verified chain need not contain.
  X509_STORE_set_flags(store.get(), X509_V_FLAG_PARTIAL_CHAIN);
  // Gives the verifier the issuer's certificate as a candidate signer, since a responder that
  // signs with the issuer's own key may leave that certificate out of its answer.
  sk_X509_push(certs.get(), x[uCert + 1].get());
  // Has to come before any status or date is read: until the signature and the signer's authority
  // are verified, the contents prove nothing. Zero and negative results both count as failure.
  if (OCSP_basic_verify(bs.get(), certs.get(), store.get(), 0) <= 0) {
    return sslError("OCSP response signature or responder not acceptable");
  }
  int nStatus = -1, nReason = -1;
  ASN1_GENERALIZEDTIME *tRev = nullptr, *tThis = nullptr, *tNext = nullptr;
  // The three times point into bs and must not be freed. tRev is null unless the certificate is
  // revoked, and tNext is null when the responder gave no nextUpdate.
  if (OCSP_resp_find_status(bs.get(), id.get(), &nStatus, &nReason, &tRev, &tThis, &tNext) != 1) {
    ERR_clear_error();
    return qm::Error::New("OCSP response holds no answer for the certificate's serial number");
  }
  // A good answer without nextUpdate does not say how long it holds: it
  // counts only while its thisUpdate is recent. A revocation never wears off.
  const long nMaxAge = nStatus == V_OCSP_CERTSTATUS_GOOD && !tNext ? kMaxAgeWithoutNextUpdate : -1;
  if (OCSP_check_validity(tThis, tNext, kClockSkewSeconds, nMaxAge) != 1) {
    return sslError("OCSP response is not current (thisUpdate/nextUpdate)");
  }
  OCSPAnswer a;
  a.nStatus = nStatus;
  // OpenSSL reports -1 when no reason was given; it is stored as 0, the code for an unspecified
  // reason.
  a.nReason = nReason < 0 ? 0 : nReason;
  a.sProducedAt = timeText(OCSP_resp_get0_produced_at(bs.get()));
  a.sRevokedAt = timeText(tRev);
  ERR_clear_error();
  return a;
}

// Checks run from identity to content: issuer name, signature, dates, and last the serial number.
// The first check that fails decides the verdict, so dates and entries are read from a list whose
// signature has verified. The function uses no network or cache and can be run again on a cached
// list.
CRLVerdict checkCRL(const std::vector<std::uint8_t>& abyCRL, const CertDER& certDER, const CertDER* pIssuer) {
  CRLVerdict v;
  CRLPtr crl = parseCRL(abyCRL);
  if (!crl) {
    v.cause = sslError("not a DER-encoded CRL");
    return v;
  }
  const X509Ptr cert = parseCert(certDER);
  const X509Ptr issuer = pIssuer ? parseCert(*pIssuer) : X509Ptr(nullptr, &X509_free);
  // Set ahead of time for the next four early returns: no readable certificate, no readable
  // issuer, another issuer's name, and a signature that does not verify. Later steps overwrite it.
  v.kind = CRLVerdict::BadSignature;
  if (!cert) {
    v.cause = qm::Error::New("the certificate cannot be parsed");
    return v;
  }
  if (!issuer) {
    v.cause = qm::Error::New("the chain holds no issuer for the certificate");
    return v;
  }
  if (X509_NAME_cmp(X509_CRL_get_issuer(crl.get()), X509_get_subject_name(issuer.get())) != 0) {
    v.cause = qm::Error::New("the CRL's issuer is not the certificate's issuer");
    return v;
  }
  EVP_PKEY* key = X509_get0_pubkey(issuer.get());
  if (!key || X509_CRL_verify(crl.get(), key) != 1) {
    v.cause = sslError("CRL signature does not verify with the issuer's key");
    return v;
  }
  // A list dated ahead of the clock (beyond the skew allowed) is not
  // current: it cannot tell what is revoked now.
  const ASN1_TIME* tThis = X509_CRL_get0_lastUpdate(crl.get());
  // Now plus the allowed skew is the latest acceptable thisUpdate. X509_cmp_time returns 1 for a
  // later time and 0 for one it cannot read, so testing for >= 0 refuses both.
  time_t tLatest = std::time(nullptr) + kClockSkewSeconds;
  if (!tThis || X509_cmp_time(tThis, &tLatest) >= 0) {
    ERR_clear_error();
    v.kind = CRLVerdict::NotYetValid;
    return v;
  }
  const ASN1_TIME* tNext = X509_CRL_get0_nextUpdate(crl.get());
  // A list without nextUpdate counts as outdated, since nothing says how long it holds. The
  // comparison gives 0 for an unreadable time, which is refused too. No clock skew is granted at
  // this end.
  if (!tNext || X509_cmp_current_time(tNext) <= 0) {
    ERR_clear_error();
    v.kind = CRLVerdict::Outdated;
    return v;
  }
  const STACK_OF(X509_REVOKED)* all = X509_CRL_get_REVOKED(crl.get());
  // The number of entries on the whole list, used for logging; it has no bearing on the verdict.
  v.uRevoked = all ? static_cast<std::size_t>(sk_X509_REVOKED_num(all)) : 0;
  X509_REVOKED* rev = nullptr;
  // The call returns 1 for a revoked serial, 0 when the serial is not listed and 2 when the entry
  // is marked removeFromCRL, meaning a hold was lifted. The last two both end up as Good. rev
  // points into the CRL and is not freed.
  if (X509_CRL_get0_by_serial(crl.get(), &rev, X509_get0_serialNumber(cert.get())) == 1 && rev) {
    v.kind = CRLVerdict::Revoked;
    // The reason code is optional in a CRL entry. Without it nReason keeps its initial value and
    // the verdict is still Revoked.
    if (auto* e = static_cast<ASN1_ENUMERATED*>(X509_REVOKED_get_ext_d2i(rev, NID_crl_reason, nullptr, nullptr))) {
      v.nReason = ASN1_ENUMERATED_get(e);
      ASN1_ENUMERATED_free(e);
    }
  } else {
    v.kind = CRLVerdict::Good;
  }
  ERR_clear_error();
  return v;
}

// ---------------------------------------------------------------------------
// The cache

namespace {
// One cached list as DER bytes with the moment it stops being served. That moment comes from the
// time to live given to addToCache, not from the list's nextUpdate.
struct crlCacheEntry {
  std::chrono::system_clock::time_point m_timeExpire;
  std::vector<std::uint8_t> m_revocationList;
};
// Never destroyed: a connect still running while the host exits reads them.
std::shared_mutex& g_mutex = *new std::shared_mutex;
// Guarded by g_mutex: a shared lock to read, a unique lock to change. Being at namespace scope,
// the map is shared by all crlCache objects.
std::map<std::string, crlCacheEntry>& g_entries = *new std::map<std::string, crlCacheEntry>;

// URL, then the SHA-256 of the issuer's subject name and public key (DER);
// nothing after the URL for a chain without issuer.
std::string cacheKey(const std::string& sURL, const CertDER* pIssuer) {
  // The issuer is part of the key so that a list verified for one issuer is not handed out for
  // another that names the same URL. The line break separates the two parts, and the digest adds
  // 64 hex digits.
  std::string key = sURL;
  key += '\n';
  if (!pIssuer) return key;
  const X509Ptr x = parseCert(*pIssuer);
  if (!x) return key + "unparsable";
  unsigned char* name = nullptr;
  unsigned char* spki = nullptr;
  // With null output pointers OpenSSL allocates both buffers. A failed call leaves its pointer
  // null, which OPENSSL_free accepts, so the frees below need no condition.
  const int nName = i2d_X509_NAME(X509_get_subject_name(x.get()), &name);
  const int nSPKI = i2d_X509_PUBKEY(X509_get_X509_PUBKEY(x.get()), &spki);
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int nMD = 0;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  const bool bOk = nName > 0 && nSPKI > 0 && ctx && EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) == 1 &&
                   EVP_DigestUpdate(ctx.get(), name, static_cast<std::size_t>(nName)) == 1 &&
                   EVP_DigestUpdate(ctx.get(), spki, static_cast<std::size_t>(nSPKI)) == 1 &&
                   EVP_DigestFinal_ex(ctx.get(), md, &nMD) == 1;
  OPENSSL_free(name);
  OPENSSL_free(spki);
  ERR_clear_error();
  if (!bOk) return key + "unparsable";
  static constexpr char kHex[] = "0123456789abcdef";
  for (unsigned int i = 0; i < nMD; ++i) {
    // High half first, then low half: the byte 0x3f adds "3" and then "f".
    key += kHex[md[i] >> 4];
    key += kHex[md[i] & 15];
  }
  return key;
}
}  // namespace

crlCache& g_crlCache() {
  static crlCache& c = *new crlCache;  // never destroyed: connects may run at exit
  return c;
}

// Takes the unique lock itself, so it must not be called with g_mutex held: std::shared_mutex is
// not recursive and the thread would deadlock. An entry that expires exactly now is still kept.
void crlCache::deleteExpiredEntries() {
  const auto now = std::chrono::system_clock::now();
  std::unique_lock lock(g_mutex);
  std::erase_if(g_entries, [&](const auto& kv) { return kv.second.m_timeExpire < now; });
}

// The key is hashed before any lock is taken, and the purge has released its unique lock before
// the shared one is acquired. The list is returned as a copy, so the caller can use it while
// another thread replaces or removes the entry.
std::optional<std::vector<std::uint8_t>> crlCache::readCache(const std::string& sURL, const CertDER* pIssuer) {
  const std::string key = cacheKey(sURL, pIssuer);
  deleteExpiredEntries();
  std::shared_lock lock(g_mutex);
  const auto it = g_entries.find(key);
  if (it == g_entries.end()) return std::nullopt;
  return it->second.m_revocationList;
}

// Replaces an existing entry for the same URL and issuer and starts its time to live afresh. It
// does not look at the list itself, so callers must have verified it with checkCRL first.
void crlCache::addToCache(const std::string& sURL, const CertDER* pIssuer, std::vector<std::uint8_t> abyCRL,
                          std::chrono::milliseconds ttl) {
  std::string key = cacheKey(sURL, pIssuer);
  deleteExpiredEntries();
  std::unique_lock lock(g_mutex);
  g_entries[std::move(key)] = crlCacheEntry{std::chrono::system_clock::now() + ttl, std::move(abyCRL)};
}

// Does not purge, so entries that have expired but not yet been deleted are counted.
std::size_t crlCache::size() {
  std::shared_lock lock(g_mutex);
  return g_entries.size();
}

void crlCache::clear() {
  std::unique_lock lock(g_mutex);
  g_entries.clear();
}

// ---------------------------------------------------------------------------

qm::Result<DownloadedCRL> downloadCRL(const NetParams& params, const std::string& sURL, const CertDER* pIssuer) {
  // The URL comes from a certificate: texts show it escaped and capped.
  const std::string sShownURL = outsideURL(sURL);
  if (traceOn(params)) trace(qm::Sprintf("> enter downloadCRL sURL=%v", sShownURL));
  // Logs the leave line from its destructor, so each return path is covered. The members are
  // references; sShownURL was declared earlier and is therefore still alive when the destructor
  // runs.
  struct Leave {
    const NetParams& p;
    const std::string& u;
    ~Leave() {
      if (traceOn(p)) trace(qm::Sprintf("< leave downloadCRL sURL=%v", u));
    }
  } leave{params, sShownURL};
  if (auto hit = g_crlCache().readCache(sURL, pIssuer)) {
    if (debugOn(params)) debug(qm::Sprintf("downloadCRL: cache hit for CRL from %v", sShownURL));
    return DownloadedCRL{std::move(*hit), true};
  }
  if (debugOn(params)) debug(qm::Sprintf("downloadCRL: cache miss, must download CRL from %v", sShownURL));
  // The revocation bounds are applied here, because askCRL passes the connection's parameters
  // unchanged. The request uses the raw sURL, while the escaped form is for texts.
  auto [resp, err] = DoHttpRequest(revocationParams(params), "GET", sURL, {}, std::nullopt);
  if (err) return formatError(err, "Unable to download CRL from %v", sShownURL);
  if (resp.M_nCode != 200) {
    return formatError(qm::Error(), "Download CRL error %v %v from %v", resp.M_nCode, outsideText(resp.M_sMessage),
                       sShownURL);
  }
  // Checks the encoding alone, so that a web page served with status 200 is reported as a parse
  // failure here. Signature and dates are left to checkCRL.
  if (!parseCRL(resp.M_abyBody)) {
    return formatError(sslError("not a DER-encoded CRL"), "Unable to parse CRL from %v", sShownURL);
  }
  // Not cached yet: only a list whose signature and dates verified is
  // (verifyCRL), so that a forged one cannot take the URL's place.
  return DownloadedCRL{std::move(resp.M_abyBody), false};
}

namespace {

// "verifyOCSP: <title> certificate chain c of n issued certificate j of m <tail>"
struct ProblemPrefix {
  // c and j count from zero and are printed from one: c = 0 of 2 with j = 1 of 3 reads "chain 1 of
  // 2 issued certificate 2 of 3". sTitle is a reference, so the object must not outlive the walk
  // that made it.
  const char* sMethod;
  const std::string& sTitle;
  std::size_t c, nChains, j, nIssued;
  std::string operator()(const std::string& sTail) const {
    return qm::Sprintf("%v: %v certificate chain %v of %v issued certificate %v of %v %v", std::string(sMethod), sTitle,
                       c + 1, nChains, j + 1, nIssued, sTail);
  }
};

// The text goes in as an argument, not as the format, so a percent sign in a URL is not read as a
// format verb. An entry does not decide the outcome: errs may hold failures of one responder
// although the next one answered good.
void record(certRevStatus& status, const qm::Error& cause, const std::string& sText) {
  status.errs.push_back(formatError(cause, "%v", sText));
}

// What one method learnt of one issued certificate.
enum class Answer { Good, Revoked, Unsettled };

// One method's question about issued certificate j of a verified chain (its
// issuer at j + 1); it records its own problems.
using AskCertificate =
    std::function<Answer(const VerifiedChain& chain, std::size_t j, const ProblemPrefix& pre, certRevStatus& status)>;

// The walk that OCSP and CRLs share: every verified chain in turn, each
// issued certificate asked; the first revocation ends the walk, and so does
// the first chain whose issued certificates all answered good.
void walkVerifiedChains(const NetParams& params, certRevStatus& status, const std::string& sTitle,
                        const std::vector<VerifiedChain>& aChains, const char* sMethod, const char* sAnswers,
                        const AskCertificate& ask) {
  const std::string sName(sMethod);
  if (traceOn(params)) trace(qm::Sprintf("> enter %v sTitle=%v", sName, sTitle));
  // Holds status by reference so that the leave line shows the final flags, which is why they are
  // set before each return.
  struct Leave {
    const NetParams& p;
    const std::string& n;
    const std::string& t;
    const certRevStatus& s;
    ~Leave() {
      if (traceOn(p))
        trace(qm::Sprintf("< leave %v sTitle=%v status.bGood=%v status.bRevoked=%v", n, t, s.bGood, s.bRevoked));
    }
  } leave{params, sName, sTitle, status};
  const bool bDebug = debugOn(params);
  const std::size_t nChains = aChains.size();
  if (bDebug) debug(qm::Sprintf("%v: len(verifiedChains)=%v", sName, nChains));
  for (std::size_t c = 0; c < nChains; ++c) {
    const VerifiedChain& chain = aChains[c];
    // Only the count is taken; ask receives the full chain. For leaf, intermediate, root there are
    // two issued certificates, and the one at j = 1 still finds its issuer, the root, at index 2.
    const std::size_t nIssued = getIssuedChain(chain).size();
    if (bDebug) {
      debug(qm::Sprintf("%v: %v certificate chain %v of %v has %v certificate(s)", sName, sTitle, c + 1, nChains,
                        chain.size()));
      debug(qm::Sprintf("%v: %v certificate chain %v of %v has %v issued certificate(s)", sName, sTitle, c + 1,
                        nChains, nIssued));
    }
    std::size_t nGood = 0;
    // An unsettled certificate does not end the loop, although the chain can no longer become
    // good: a later certificate may still turn out to be revoked, and that must be noticed.
    for (std::size_t j = 0; j < nIssued; ++j) {
      const Answer a = ask(chain, j, ProblemPrefix{sMethod, sTitle, c, nChains, j, nIssued}, status);
      if (a == Answer::Revoked) {
        status.bRevoked = true;
        return;
      }
      if (a == Answer::Good) ++nGood;
    }
    if (bDebug)
      debug(qm::Sprintf("%v: %v certificate chain %v of %v has %v issued certificate(s) and %v good %v response(s)",
                        sName, sTitle, c + 1, nChains, nIssued, nGood, std::string(sAnswers)));
    // The test for nIssued > 0 keeps an empty chain, where 0 equals 0, from counting as good. If
    // no chain passes, both flags stay as they were and the caller sees an unsettled result.
    if (nIssued > 0 && nGood == nIssued) {
      if (bDebug)
        debug(qm::Sprintf("%v: %v certificate chain %v of %v has good status", sName, sTitle, c + 1, nChains));
      status.bGood = true;
      return;
    }
  }
}

// OCSP for one certificate: one request, put to its responders in order
// until one answers good or revoked.
Answer askOCSP(const NetParams& params, const NetParams& rp, const VerifiedChain& chain, std::size_t j,
               const ProblemPrefix& pre, certRevStatus& status) {
  const bool bDebug = debugOn(params);
  const X509Ptr cert = parseCert(chain[j]);
  const std::vector<std::string> urls = cert ? ocspURLs(cert.get()) : std::vector<std::string>();
  if (bDebug) debug(pre(qm::Sprintf("has %v OCSP responder(s)", urls.size())));
  // Also reached when the certificate itself cannot be parsed, as its URL list is then empty.
  if (urls.empty()) {
    record(status, qm::Error(), pre("missing OCSP responder"));
    return Answer::Unsettled;
  }
  // The last certificate of a chain that has no root lacks an issuer. That case becomes an error
  // result, so it is recorded in the same way as a failed request build.
  auto req = j + 1 < chain.size() ? buildOCSPRequest(chain[j], chain[j + 1])
                                  : qm::Result<std::vector<std::uint8_t>>(
                                        qm::Error::New("the chain holds no issuer for the certificate"));
  if (!req.ok()) {
    record(status, req.error(), pre("unable to create OCSP request"));
    return Answer::Unsettled;
  }
  const HttpHeaders headers = {{"Content-Type", "application/ocsp-request"}, {"Accept", "application/ocsp-response"}};
  for (std::size_t k = 0; k < urls.size(); ++k) {
    const std::string url = outsideURL(urls[k]);  // as texts show it
    if (bDebug) debug(pre(qm::Sprintf("OCSP responder %v of %v: %v", k + 1, urls.size(), url)));
    // The same encoded request serves each responder, as it depends on the certificate and its
    // issuer alone. rp carries the shortened revocation limits, while params is kept for the log
    // tests.
    auto [resp, err] = DoHttpRequest(rp, "POST", urls[k], headers, *req);
    if (err) {
      record(status, err, pre(qm::Sprintf("OCSP request failure for %v", url)));
      continue;
    }
    if (resp.M_nCode != 200) {
      record(status, qm::Error(),
             pre(qm::Sprintf("OCSP request error %v %v from %v", resp.M_nCode, outsideText(resp.M_sMessage), url)));
      continue;
    }
    // The status in the answer is used only after this check has accepted signature, signer and
    // dates. A refused answer is recorded and the next responder is tried.
    auto ans = checkOCSPResponse(resp.M_abyBody, chain, j);
    if (!ans) {
      record(status, ans.error(), pre(qm::Sprintf("invalid OCSP response from %v", url)));
      continue;
    }
    if (bDebug) {
      debug(pre(qm::Sprintf("OCSP responder %v of %v: %v -> OCSP response: Status=%v ProducedAt=%v RevokedAt=%v "
                            "RevocationReason=%v",
                            k + 1, urls.size(), url, ans->nStatus, ans->sProducedAt, ans->sRevokedAt, ans->nReason)));
    }
    if (ans->nStatus == V_OCSP_CERTSTATUS_REVOKED) {
      record(status, qm::Error(), pre(qm::Sprintf("revoked by OCSP response from %v", url)));
      return Answer::Revoked;
    }
    if (ans->nStatus == V_OCSP_CERTSTATUS_GOOD) {
      if (bDebug) debug(pre(qm::Sprintf("good OCSP status from %v", url)));
      return Answer::Good;
    }
    // unknown: the next responder may know.
  }
  // Reached when each responder failed or answered unknown. An unknown status adds no entry to
  // errs.
  return Answer::Unsettled;
}

// CRLs for one certificate: its http distribution points in order until
// one list verifies. A list is cached only once it verified.
Answer askCRL(const NetParams& params, const VerifiedChain& chain, std::size_t j, const ProblemPrefix& pre,
              certRevStatus& status) {
  const bool bDebug = debugOn(params);
  const X509Ptr cert = parseCert(chain[j]);
  const std::vector<std::string> points = cert ? crlURLs(cert.get()) : std::vector<std::string>();
  // Null for a last certificate without issuer; checkCRL then refuses whatever list was
  // downloaded, so the certificate stays unsettled.
  const CertDER* pIssuer = j + 1 < chain.size() ? &chain[j + 1] : nullptr;
  if (bDebug) debug(pre(qm::Sprintf("has %v CRL distribution point(s)", points.size())));
  for (std::size_t k = 0; k < points.size(); ++k) {
    const std::string& sPoint = points[k];
    const std::string url = outsideURL(sPoint);  // as texts show it
    const auto u = parseRequestURL(sPoint);
    // Other schemes, such as ldap or https, are skipped with a debug line and no entry in errs. A
    // certificate with no usable point is therefore unsettled without a recorded problem.
    const bool bUse = u.ok() && u->sScheme == "http";
    if (bDebug) {
      debug(pre(qm::Sprintf("CRL distribution point %v of %v: %v --> %v", k + 1, points.size(), url,
                            bUse ? "download" : "skip")));
    }
    if (!bUse) continue;
    auto dl = downloadCRL(params, sPoint, pIssuer);
    if (!dl) {
      record(status, dl.error(), pre(qm::Sprintf("unable to download CRL from %v", url)));
      continue;
    }
    // Cached lists go through the full check as well: the list may have become outdated since it
    // was stored, and the serial number looked up differs from certificate to certificate.
    const CRLVerdict v = checkCRL(dl->abyDER, chain[j], pIssuer);
    // Inside the switch, continue moves on to the next distribution point, while break leaves the
    // switch with a verified list in hand.
    switch (v.kind) {
      case CRLVerdict::Unparsable:
        record(status, formatError(v.cause, "Unable to parse CRL from %v", url),
               pre(qm::Sprintf("unable to download CRL from %v", url)));
        continue;
      case CRLVerdict::BadSignature:
        record(status, v.cause, pre(qm::Sprintf("invalid CRL signature from %v", url)));
        continue;
      case CRLVerdict::Outdated:
        record(status, qm::Error(), pre(qm::Sprintf("outdated CRL from %v", url)));
        continue;
      case CRLVerdict::NotYetValid:
        record(status, qm::Error(), pre(qm::Sprintf("CRL not yet valid from %v", url)));
        continue;
      case CRLVerdict::Revoked:
      case CRLVerdict::Good:
        break;
    }
    // Done before the verdict is acted on, so a list that revokes this certificate is cached too.
    // A list that came from the cache is not stored again, which would extend its life with each
    // use beyond kCRLCacheTTL from the download.
    if (!dl->bFromCache) g_crlCache().addToCache(sPoint, pIssuer, dl->abyDER, kCRLCacheTTL);
    if (v.kind == CRLVerdict::Revoked) {
      if (bDebug) {
        debug(pre(qm::Sprintf("CRL distribution point %v of %v: %v has %v revoked certificate(s) --> stop", k + 1,
                              points.size(), url, v.uRevoked)));
      }
      record(status, qm::Error(), pre(qm::Sprintf("revoked by CRL from %v for reason code %v", url, v.nReason)));
      return Answer::Revoked;
    }
    // The first list that verifies settles the certificate; later distribution points are not
    // consulted.
    return Answer::Good;
  }
  return Answer::Unsettled;
}

}  // namespace

void verifyOCSP(const NetParams& params, certRevStatus& status, const std::string& sTitle,
                const std::vector<VerifiedChain>& aChains) {
  // Computed once for the whole walk and captured by reference, which holds because
  // walkVerifiedChains calls the function before it returns.
  const NetParams rp = revocationParams(params);
  walkVerifiedChains(params, status, sTitle, aChains, "verifyOCSP", "OCSP",
                     [&](const VerifiedChain& chain, std::size_t j, const ProblemPrefix& pre, certRevStatus& st) {
                       return askOCSP(params, rp, chain, j, pre, st);
                     });
}

void verifyCRL(const NetParams& params, certRevStatus& status, const std::string& sTitle,
               const std::vector<VerifiedChain>& aChains) {
  walkVerifiedChains(params, status, sTitle, aChains, "verifyCRL", "CRL",
                     [&](const VerifiedChain& chain, std::size_t j, const ProblemPrefix& pre, certRevStatus& st) {
                       return askCRL(params, chain, j, pre, st);
                     });
}

// Results come back in status alone. bRevoked means a revocation was found, bGood that one chain
// was fully confirmed, and neither that the question stayed open; what to do then is left to the
// caller.
void checkRevocationStatus(const NetParams& params, certRevStatus& status, const std::string& sTitle,
                           const std::vector<VerifiedChain>& aChains) {
  RevocationScope scope;
  if (traceOn(params)) trace(qm::Sprintf("> enter checkRevocationStatus sTitle=%v", sTitle));
  const bool bDebug = debugOn(params);
  if (bDebug)
    debug(qm::Sprintf("checkRevocationStatus: M_bSSLCRL=%v M_bSSLOCSP=%v", params.M_bSSLCRL, params.M_bSSLOCSP));
  if (params.M_bSSLOCSP) verifyOCSP(params, status, sTitle, aChains);
  // CRLs are the fallback for an OCSP walk that settled nothing. The CRL walk starts from the
  // first chain again and carries over no partial results: a certificate OCSP found good needs a
  // good CRL as well before its chain counts as good.
  if (params.M_bSSLCRL && !status.bGood && !status.bRevoked) verifyCRL(params, status, sTitle, aChains);
  if (bDebug) {
    debug(qm::Sprintf("checkRevocationStatus: len(status.errs)=%v", status.errs.size()));
    for (std::size_t i = 0; i < status.errs.size(); ++i)
      debug(qm::Sprintf("checkRevocationStatus: status.errs[%v]=%v", i, status.errs[i]));
  }
  if (traceOn(params))
    trace(qm::Sprintf("< leave checkRevocationStatus sTitle=%v status.bGood=%v status.bRevoked=%v", sTitle,
                      status.bGood, status.bRevoked));
}

}  // namespace quelmarksql
