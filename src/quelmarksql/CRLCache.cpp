/*
 * Decides whether the certificates of verified chains are revoked, asking OCSP responders first
 * and falling back to CRLs. checkRevocationStatus runs verifyOCSP and then, if that settled
 * nothing, verifyCRL; both write to the same certRevStatus. Each walks a chain by index, takes the
 * next certificate as the issuer, and stops at the first chain whose issued certificates are all
 * good or at the first revoked certificate. Problems on the way are collected as errors and the
 * walk goes on. Downloaded CRLs are kept by URL in a map shared by all threads under g_mutex, and
 * verifyCRL adds a list only after checking it.
 */
#include "quelmarksql/CRLCache.h"

#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ocsp.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>

#include "platform/Format.h"
#include "quelmarksql/ErrorUtil.h"
#include "quelmarksql/Log.h"

namespace quelmarksql {

namespace {

using X509Ptr = std::unique_ptr<X509, decltype(&X509_free)>;
using CRLPtr = std::unique_ptr<X509_CRL, decltype(&X509_CRL_free)>;

// Counted per thread, so a check running on one thread does not show up in inRevocationCheck() on
// another. A count, unlike a flag, stays positive when an inner scope ends inside an outer one.
thread_local int t_nRevocationDepth = 0;

// The destructor lowers the count on every way out of the scope, exceptions included.
struct RevocationScope {
  RevocationScope() { ++t_nRevocationDepth; }
  ~RevocationScope() { --t_nRevocationDepth; }
};

// Bounds of one revocation exchange: a responder that never answers must
// not hold the certificate check for the HTTP client's long defaults.
constexpr std::uint32_t kRevocationWaitMs = 10000;
constexpr std::uint32_t kRevocationResponseMs = 30000;
constexpr std::size_t kRevocationMaxBody = 16 * 1024 * 1024;
// Clock skew allowed on OCSP thisUpdate/nextUpdate and CRL thisUpdate.
constexpr long kClockSkewSeconds = 300;

// Works on a copy, so the caller's own parameters stay as they are. Taking the minimum means the
// limits can only get tighter: a timeout of 60000 ms becomes 10000, while one of 5000 stays 5000.
NetParams revocationParams(const NetParams& p) {
  NetParams r = p;
  r.m_uHTTPTimeoutMs = std::min(r.m_uHTTPTimeoutMs, kRevocationWaitMs);
  r.m_uHTTPResponseTimeoutMs = std::min(r.m_uHTTPResponseTimeoutMs, kRevocationResponseMs);
  r.m_uHTTPMaxBodyBytes = std::min(r.m_uHTTPMaxBodyBytes, kRevocationMaxBody);
  return r;
}

// Appends the oldest entry of OpenSSL's per-thread error queue, which is usually the root cause,
// and drops the rest so that a later, unrelated failure does not report them. Call it right after
// the failing OpenSSL call, before anything else clears the queue.
qm::Error sslError(std::string_view sWhat) {
  std::string s(sWhat);
  if (const unsigned long e = ERR_get_error()) {
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    s += ": ";
    s += buf;
  }
  ERR_clear_error();
  return qm::Error::New(s);
}

// Gives a null pointer if the bytes are not exactly one certificate. d2i_X509 moves p past what it
// parsed, so anything left behind it means trailing data. The error queue is emptied here, so
// callers supply their own message.
X509Ptr parseCert(const CertDER& der) {
  const unsigned char* p = der.data();
  X509* x = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
  if (x && p != der.data() + der.size()) {
    X509_free(x);
    x = nullptr;
  }
  ERR_clear_error();
  return X509Ptr(x, &X509_free);
}

// Same whole-input rule as parseCert, but the OpenSSL errors stay queued, because callers pass
// them on through sslError when the result is null.
CRLPtr parseCRL(const std::vector<std::uint8_t>& der) {
  const unsigned char* p = der.data();
  X509_CRL* c = d2i_X509_CRL(nullptr, &p, static_cast<long>(der.size()));
  if (c && p != der.data() + der.size()) {
    X509_CRL_free(c);
    c = nullptr;
  }
  return CRLPtr(c, &X509_CRL_free);
}

std::string nameText(const X509_NAME* n) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), &BIO_free);
  X509_NAME_print_ex(bio.get(), n, 0, XN_FLAG_RFC2253);
  char* p = nullptr;
  // The pointer refers to memory owned by the BIO, so the text is copied out before the BIO is
  // freed on return.
  const long len = BIO_get_mem_data(bio.get(), &p);
  return len > 0 ? std::string(p, static_cast<std::size_t>(len)) : std::string();
}

// A missing time is normal here: a certificate that is not revoked has no revocation time.
std::string timeText(const ASN1_GENERALIZEDTIME* t) {
  if (!t) return "none";
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), &BIO_free);
  ASN1_TIME_print(bio.get(), t);
  char* p = nullptr;
  const long len = BIO_get_mem_data(bio.get(), &p);
  return len > 0 ? std::string(p, static_cast<std::size_t>(len)) : std::string();
}

std::vector<std::string> ocspURLs(X509* x) {
  std::vector<std::string> v;
  if (STACK_OF(OPENSSL_STRING)* st = X509_get1_ocsp(x)) {
    for (int i = 0; i < sk_OPENSSL_STRING_num(st); ++i) v.emplace_back(sk_OPENSSL_STRING_value(st, i));
    // X509_get1_ocsp hands over a list that the caller owns, and X509_email_free is OpenSSL's
    // matching release function for it. The strings have been copied by then.
    X509_email_free(st);
  }
  return v;
}

// Collects the URI names of the CRL distribution points, in certificate order. The result is empty
// when the extension is absent, and one distribution point may contribute several URLs.
std::vector<std::string> crlURLs(X509* x) {
  std::vector<std::string> v;
  auto* dps = static_cast<CRL_DIST_POINTS*>(X509_get_ext_d2i(x, NID_crl_distribution_points, nullptr, nullptr));
  for (int i = 0; dps && i < sk_DIST_POINT_num(dps); ++i) {
    const DIST_POINT* dp = sk_DIST_POINT_value(dps, i);
    // Type 0 is a full name, the only form that can hold a URI. Names given relative to the CRL
    // issuer are passed over.
    if (!dp->distpoint || dp->distpoint->type != 0) continue;
    const GENERAL_NAMES* gens = dp->distpoint->name.fullname;
    for (int k = 0; gens && k < sk_GENERAL_NAME_num(gens); ++k) {
      const GENERAL_NAME* g = sk_GENERAL_NAME_value(gens, k);
      if (g->type == GEN_URI) {
        const ASN1_STRING* s = g->d.uniformResourceIdentifier;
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

// The defaults describe an answer that decides nothing. A reason of -1 means that the responder
// gave none.
struct OCSPAnswer {
  int nStatus = V_OCSP_CERTSTATUS_UNKNOWN;
  int nReason = -1;
  std::string sProducedAt, sRevokedAt;
};

// Checks a response body: successful, basic, signed by the issuer or by a
// delegated responder with the OCSP-signing purpose that the issuer signed,
// holding a current answer for `id`.
qm::Result<OCSPAnswer> checkOCSPResponse(const std::vector<std::uint8_t>& aby, OCSP_CERTID* id,
                                         const std::vector<X509*>& aChain, std::size_t uIssuer) {
  // The steps run from the outside in: encoding, response status, signature, the entry for this
  // certificate, and its dates. Nothing is taken from the entry until the signature has been
  // verified.
  const unsigned char* p = aby.data();
  std::unique_ptr<OCSP_RESPONSE, decltype(&OCSP_RESPONSE_free)> resp(
      d2i_OCSP_RESPONSE(nullptr, &p, static_cast<long>(aby.size())), &OCSP_RESPONSE_free);
  if (!resp) return sslError("response is not a DER-encoded OCSP response");
  const int nRespStatus = OCSP_response_status(resp.get());
  if (nRespStatus != OCSP_RESPONSE_STATUS_SUCCESSFUL) {
    return qm::Error::New(qm::Sprintf("OCSP response status %v (%v)", nRespStatus,
                                      std::string(OCSP_response_status_str(nRespStatus))));
  }
  std::unique_ptr<OCSP_BASICRESP, decltype(&OCSP_BASICRESP_free)> bs(OCSP_response_get1_basic(resp.get()),
                                                                     &OCSP_BASICRESP_free);
  if (!bs) return sslError("OCSP response holds no basic response");
  std::unique_ptr<X509_STORE, decltype(&X509_STORE_free)> store(X509_STORE_new(), &X509_STORE_free);
  // This list only borrows the certificates, which belong to the caller, so its deleter frees the
  // list and not its contents.
  std::unique_ptr<STACK_OF(X509), void (*)(STACK_OF(X509)*)> certs(sk_X509_new_null(),
                                                                   [](STACK_OF(X509)* s) { sk_X509_free(s); });
  // The issuer and the certificates above it are the anchors of the
  // responder's own chain.
  for (std::size_t i = uIssuer; i < aChain.size(); ++i) X509_STORE_add_cert(store.get(), aChain[i]);
  // Lets verification end at any certificate in the store. Without it an intermediate issuer would
  // not do as an anchor, and a self-signed root would be required.
  X509_STORE_set_flags(store.get(), X509_V_FLAG_PARTIAL_CHAIN);
  // A response signed directly by the issuer need not carry the issuer's certificate, so it is
  // offered here as a candidate signer.
  sk_X509_push(certs.get(), aChain[uIssuer]);
  if (OCSP_basic_verify(bs.get(), certs.get(), store.get(), 0) <= 0) {
    return sslError("OCSP response signature or responder not acceptable");
  }
  int nStatus = -1, nReason = -1;
  // These will point into the basic response and must not be freed. They are turned into text
  // before the response goes away.
  ASN1_GENERALIZEDTIME *tRev = nullptr, *tThis = nullptr, *tNext = nullptr;
  if (OCSP_resp_find_status(bs.get(), id, &nStatus, &nReason, &tRev, &tThis, &tNext) != 1) {
    ERR_clear_error();
    return qm::Error::New("OCSP response holds no answer for the certificate's serial number");
  }
  // The last argument, -1, sets no separate limit on the age of thisUpdate.
  if (OCSP_check_validity(tThis, tNext, kClockSkewSeconds, -1) != 1) {
    return sslError("OCSP response is not current (thisUpdate/nextUpdate)");
  }
  OCSPAnswer a;
  a.nStatus = nStatus;
  a.nReason = nReason;
  a.sProducedAt = timeText(OCSP_resp_get0_produced_at(bs.get()));
  a.sRevokedAt = timeText(tRev);
  return a;
}

// Keeps a null entry for a certificate that cannot be parsed, so index j means the same
// certificate in the parsed and the raw chain.
std::vector<X509Ptr> parseChain(const VerifiedChain& chain) {
  std::vector<X509Ptr> v;
  for (const auto& der : chain) v.push_back(parseCert(der));
  return v;
}

}  // namespace

// True while checkRevocationStatus is running on the calling thread.
bool inRevocationCheck() { return t_nRevocationDepth > 0; }

// Drops a self-signed last certificate, since no issuer above it could vouch for it: leaf,
// intermediate, root becomes leaf, intermediate. A chain of one certificate is returned whole,
// even if it is self-signed. If the chain ends in an intermediate, that one stays in, and having
// no issuer in the chain it cannot be counted as good.
VerifiedChain getIssuedChain(const VerifiedChain& chain) {
  if (chain.size() >= 2 && isSelfSigned(chain.back())) return VerifiedChain(chain.begin(), chain.end() - 1);
  return chain;
}

// Compares the issuer and subject names as text. A certificate that cannot be parsed gives false,
// so getIssuedChain leaves it in the chain.
bool isSelfSigned(const CertDER& cert) {
  const X509Ptr x = parseCert(cert);
  if (!x) return false;
  return nameText(X509_get_issuer_name(x.get())) == nameText(X509_get_subject_name(x.get()));
}

// ---------------------------------------------------------------------------
// The cache

namespace {
// Holds the encoded list, not a parsed object, so each reader parses a copy of its own and shares
// no OpenSSL state. The expiry is a fixed point in time, set when the entry is added.
struct crlCacheEntry {
  std::chrono::system_clock::time_point m_timeExpire;
  std::vector<std::uint8_t> m_revocationList;
};
// Guards g_entries: shared for lookups and counting, exclusive for changes.
std::shared_mutex g_mutex;
std::map<std::string, crlCacheEntry> g_entries;
}  // namespace

crlCache& g_crlCache() {
  static crlCache c;
  return c;
}

// Takes the exclusive lock itself, so a caller must not already hold g_mutex, which is not
// recursive.
void crlCache::deleteExpiredEntries() {
  const auto now = std::chrono::system_clock::now();
  std::unique_lock lock(g_mutex);
  std::erase_if(g_entries, [&](const auto& kv) { return kv.second.m_timeExpire < now; });
}

std::optional<std::vector<std::uint8_t>> crlCache::readCache(const std::string& sURL) {
  // Purging first means that the lookup needs no expiry test of its own. The exclusive lock is
  // released again before the shared one is taken.
  deleteExpiredEntries();
  std::shared_lock lock(g_mutex);
  const auto it = g_entries.find(sURL);
  if (it == g_entries.end()) return std::nullopt;
  // Returned as a copy, which stays valid after the lock is gone and the entry has been replaced
  // or removed.
  return it->second.m_revocationList;
}

// An entry already stored under the URL is replaced and its lifetime starts anew. The purge comes
// before the lock because it locks the same mutex.
void crlCache::addToCache(const std::string& sURL, std::vector<std::uint8_t> abyCRL, std::chrono::milliseconds ttl) {
  deleteExpiredEntries();
  std::unique_lock lock(g_mutex);
  g_entries[sURL] = crlCacheEntry{std::chrono::system_clock::now() + ttl, std::move(abyCRL)};
}

// Does not purge, so expired entries count until the next read or add removes them.
std::size_t crlCache::size() {
  std::shared_lock lock(g_mutex);
  return g_entries.size();
}

void crlCache::clear() {
  std::unique_lock lock(g_mutex);
  g_entries.clear();
}

// ---------------------------------------------------------------------------

qm::Result<DownloadedCRL> downloadCRL(const NetParams& params, const std::string& sURL) {
  if (traceOn(params)) trace(qm::Sprintf("> enter downloadCRL sURL=%v", sURL));
  // Logs the exit from its destructor, so that each return below is traced without a call of its
  // own.
  struct Leave {
    const NetParams& p;
    const std::string& u;
    ~Leave() {
      if (traceOn(p)) trace(qm::Sprintf("< leave downloadCRL sURL=%v", u));
    }
  } leave{params, sURL};
  // A hit skips the download and the parsing but not the checks: verifyCRL tests the signature and
  // dates of cached lists too. The true flag tells it not to add the list again, which would
  // prolong the entry's life each time it is used.
  if (auto hit = g_crlCache().readCache(sURL)) {
    if (debugOn(params)) debug(qm::Sprintf("downloadCRL: cache hit for CRL from %v", sURL));
    return DownloadedCRL{std::move(*hit), true};
  }
  if (debugOn(params)) debug(qm::Sprintf("downloadCRL: cache miss, must download CRL from %v", sURL));
  auto [resp, err] = DoHttpRequest(revocationParams(params), "GET", sURL, {}, std::nullopt);
  if (err) return formatError(err, "Unable to download CRL from %v", sURL);
  if (resp.M_nCode != 200) {
    return formatError(qm::Error(), "Download CRL error %v %v from %v", resp.M_nCode, resp.M_sMessage, sURL);
  }
  // Parsed only to refuse a body that is not a CRL; the result is dropped and verifyCRL parses the
  // bytes again. The list is not cached here, as its signature and dates are still unchecked.
  if (!parseCRL(resp.M_abyBody)) return formatError(sslError("not a DER-encoded CRL"), "Unable to parse CRL from %v", sURL);
  ERR_clear_error();
  return DownloadedCRL{std::move(resp.M_abyBody), false};
}

// Returns early in two cases: a chain whose issued certificates all have a good answer sets bGood,
// and a revoked certificate sets bRevoked. If neither happens, both flags keep their values and
// status.errs tells what went wrong.
void verifyOCSP(const NetParams& params, certRevStatus& status, const std::string& sTitle,
                const std::vector<VerifiedChain>& aChains) {
  if (traceOn(params)) trace(qm::Sprintf("> enter verifyOCSP sTitle=%v", sTitle));
  struct Leave {
    const NetParams& p;
    const std::string& t;
    const certRevStatus& s;
    ~Leave() {
      if (traceOn(p))
        trace(qm::Sprintf("< leave verifyOCSP sTitle=%v status.bGood=%v status.bRevoked=%v", t, s.bGood, s.bRevoked));
    }
  } leave{params, sTitle, status};
  const bool bDebug = debugOn(params);
  const NetParams rp = revocationParams(params);
  const std::size_t nChains = aChains.size();
  if (bDebug) debug(qm::Sprintf("verifyOCSP: len(verifiedChains)=%v", nChains));
  for (std::size_t c = 0; c < nChains; ++c) {
    const VerifiedChain& chain = aChains[c];
    const VerifiedChain issued = getIssuedChain(chain);
    const std::size_t nIssued = issued.size();
    // Parses the full chain, not just the issued part, because the root that getIssuedChain drops
    // is still needed as the issuer of the certificate below it.
    const std::vector<X509Ptr> x = parseChain(chain);
    if (bDebug) {
      debug(qm::Sprintf("verifyOCSP: %v certificate chain %v of %v has %v certificate(s)", sTitle, c + 1, nChains,
                        chain.size()));
      debug(qm::Sprintf("verifyOCSP: %v certificate chain %v of %v has %v issued certificate(s)", sTitle, c + 1,
                        nChains, nIssued));
    }
    std::size_t nGood = 0;
    for (std::size_t j = 0; j < nIssued; ++j) {
      // Adds an error that carries the position in the walk, counted from 1 for the reader of the
      // message.
      const auto rec = [&](const qm::Error& cause, const std::string& sTail) {
        status.errs.push_back(formatError(cause, "verifyOCSP: %v certificate chain %v of %v issued certificate %v of %v %v",
                                          sTitle, c + 1, nChains, j + 1, nIssued, sTail));
      };
      X509* cert = x[j].get();
      if (!cert) {
        rec(qm::Error::New("certificate cannot be parsed"), "unable to create OCSP request");
        continue;
      }
      const std::vector<std::string> urls = ocspURLs(cert);
      if (bDebug)
        debug(qm::Sprintf("verifyOCSP: %v certificate chain %v of %v issued certificate %v of %v has %v OCSP responder(s)",
                          sTitle, c + 1, nChains, j + 1, nIssued, urls.size()));
      if (urls.empty()) {
        rec(qm::Error(), "missing OCSP responder");
        continue;
      }
      // A chain runs from the leaf upwards, so in a chain of three, certificate 0 has issuer 1,
      // certificate 1 has issuer 2, and certificate 2 has none.
      X509* issuer = j + 1 < x.size() ? x[j + 1].get() : nullptr;
      if (!issuer) {
        rec(qm::Error::New("the chain holds no issuer for the certificate"), "unable to create OCSP request");
        continue;
      }
      // The id combines SHA-1 hashes of the issuer's name and key with the certificate's serial
      // number. It goes into the request and later picks the matching entry out of the response.
      std::unique_ptr<OCSP_CERTID, decltype(&OCSP_CERTID_free)> id(OCSP_cert_to_id(EVP_sha1(), cert, issuer),
                                                                   &OCSP_CERTID_free);
      std::unique_ptr<OCSP_REQUEST, decltype(&OCSP_REQUEST_free)> req(OCSP_REQUEST_new(), &OCSP_REQUEST_free);
      // OCSP_request_add0_id takes ownership of what it is given. The request therefore gets a
      // duplicate, and the original stays usable for each responder's answer.
      OCSP_CERTID* idCopy = id ? OCSP_CERTID_dup(id.get()) : nullptr;
      std::vector<std::uint8_t> abyReq;
      if (id && req && idCopy && OCSP_request_add0_id(req.get(), idCopy)) {
        // Starting from null makes i2d_OCSP_REQUEST allocate the buffer, which has to go back
        // through OPENSSL_free.
        unsigned char* out = nullptr;
        const int n = i2d_OCSP_REQUEST(req.get(), &out);
        if (n > 0) abyReq.assign(out, out + n);
        OPENSSL_free(out);
      } else if (idCopy && req) {
        // The request did not take the duplicate, so it still has to be released here.
        OCSP_CERTID_free(idCopy);
      }
      if (abyReq.empty()) {
        rec(sslError("OCSP request cannot be encoded"), "unable to create OCSP request");
        continue;
      }
      const HttpHeaders headers = {{"Content-Type", "application/ocsp-request"},
                                   {"Accept", "application/ocsp-response"}};
      // Responders are tried in the order the certificate lists them. A failed request, an invalid
      // response or an unknown status moves on to the next one, and a good status ends the loop.
      for (std::size_t k = 0; k < urls.size(); ++k) {
        const std::string& url = urls[k];
        if (bDebug)
          debug(qm::Sprintf("verifyOCSP: %v certificate chain %v of %v issued certificate %v of %v OCSP responder %v of %v: %v",
                            sTitle, c + 1, nChains, j + 1, nIssued, k + 1, urls.size(), url));
        auto [resp, err] = DoHttpRequest(rp, "POST", url, headers, abyReq);
        if (err) {
          rec(err, qm::Sprintf("OCSP request failure for %v", url));
          continue;
        }
        if (resp.M_nCode != 200) {
          rec(qm::Error(), qm::Sprintf("OCSP request error %v %v from %v", resp.M_nCode, resp.M_sMessage, url));
          continue;
        }
        // Passes plain pointers borrowed from x, which outlives the call. Index j + 1 is the
        // issuer, already known to be present and parsed.
        auto ans = checkOCSPResponse(resp.M_abyBody, id.get(), [&] {
          std::vector<X509*> v;
          for (const auto& p : x) v.push_back(p.get());
          return v;
        }(), j + 1);
        if (!ans) {
          rec(ans.error(), qm::Sprintf("invalid OCSP response from %v", url));
          continue;
        }
        if (bDebug)
          debug(qm::Sprintf("verifyOCSP: %v certificate chain %v of %v issued certificate %v of %v OCSP responder %v of %v: %v -> OCSP response: Status=%v ProducedAt=%v RevokedAt=%v RevocationReason=%v",
                            sTitle, c + 1, nChains, j + 1, nIssued, k + 1, urls.size(), url, ans->nStatus,
                            ans->sProducedAt, ans->sRevokedAt, ans->nReason < 0 ? 0 : ans->nReason));
        // One revoked certificate settles the whole check: the remaining certificates and chains
        // are not looked at, and checkRevocationStatus does not go on to CRLs.
        if (ans->nStatus == V_OCSP_CERTSTATUS_REVOKED) {
          rec(qm::Error(), qm::Sprintf("revoked by OCSP response from %v", url));
          status.bRevoked = true;
          return;
        }
        if (ans->nStatus == V_OCSP_CERTSTATUS_GOOD) {
          ++nGood;
          if (bDebug)
            debug(qm::Sprintf("verifyOCSP: %v certificate chain %v of %v issued certificate %v of %v good OCSP status from %v",
                              sTitle, c + 1, nChains, j + 1, nIssued, url));
          break;
        }
      }
    }
    if (bDebug)
      debug(qm::Sprintf("verifyOCSP: %v certificate chain %v of %v has %v issued certificate(s) and %v good OCSP response(s)",
                        sTitle, c + 1, nChains, nIssued, nGood));
    // Every issued certificate must be good: with two issued and one good, the walk moves on to
    // the next chain. The test for more than zero keeps an empty chain from passing as 0 == 0.
    if (nIssued > 0 && nGood == nIssued) {
      if (bDebug) debug(qm::Sprintf("verifyOCSP: %v certificate chain %v of %v has good status", sTitle, c + 1, nChains));
      status.bGood = true;
      return;
    }
  }
}

// Sets the flags by the same rules as verifyOCSP. A certificate that cannot be parsed or has no
// distribution points adds no error here; it just goes uncounted, which keeps its chain from being
// good.
void verifyCRL(const NetParams& params, certRevStatus& status, const std::string& sTitle,
               const std::vector<VerifiedChain>& aChains) {
  if (traceOn(params)) trace(qm::Sprintf("> enter verifyCRL sTitle=%v", sTitle));
  struct Leave {
    const NetParams& p;
    const std::string& t;
    const certRevStatus& s;
    ~Leave() {
      if (traceOn(p))
        trace(qm::Sprintf("< leave verifyCRL sTitle=%v status.bGood=%v status.bRevoked=%v", t, s.bGood, s.bRevoked));
    }
  } leave{params, sTitle, status};
  const bool bDebug = debugOn(params);
  const std::size_t nChains = aChains.size();
  if (bDebug) debug(qm::Sprintf("verifyCRL: len(verifiedChains)=%v", nChains));
  for (std::size_t c = 0; c < nChains; ++c) {
    const VerifiedChain& chain = aChains[c];
    const VerifiedChain issued = getIssuedChain(chain);
    const std::size_t nIssued = issued.size();
    const std::vector<X509Ptr> x = parseChain(chain);
    if (bDebug) {
      debug(qm::Sprintf("verifyCRL: %v certificate chain %v of %v has %v certificate(s)", sTitle, c + 1, nChains,
                        chain.size()));
      debug(qm::Sprintf("verifyCRL: %v certificate chain %v of %v has %v issued certificate(s)", sTitle, c + 1,
                        nChains, nIssued));
    }
    std::size_t nGood = 0;
    for (std::size_t j = 0; j < nIssued; ++j) {
      X509* cert = x[j].get();
      if (!cert) continue;
      X509* issuer = j + 1 < x.size() ? x[j + 1].get() : nullptr;
      const std::vector<std::string> points = crlURLs(cert);
      if (bDebug)
        debug(qm::Sprintf("verifyCRL: %v certificate chain %v of %v issued certificate %v of %v has %v CRL distribution point(s)",
                          sTitle, c + 1, nChains, j + 1, nIssued, points.size()));
      for (std::size_t k = 0; k < points.size(); ++k) {
        const std::string& url = points[k];
        const auto rec = [&](const qm::Error& cause, const std::string& sTail) {
          status.errs.push_back(formatError(cause, "verifyCRL: %v certificate chain %v of %v issued certificate %v of %v %v",
                                            sTitle, c + 1, nChains, j + 1, nIssued, sTail));
        };
        const auto u = parseRequestURL(url);
        // Points with another scheme, such as ldap or https, are skipped without an entry in
        // status.errs.
        const bool bUse = u && u->sScheme == "http";
        if (bDebug)
          debug(qm::Sprintf("verifyCRL: %v certificate chain %v of %v issued certificate %v of %v CRL distribution point %v of %v: %v --> %v",
                            sTitle, c + 1, nChains, j + 1, nIssued, k + 1, points.size(), url,
                            bUse ? "download" : "skip"));
        if (!bUse) continue;
        auto dl = downloadCRL(params, url);
        if (!dl) {
          rec(dl.error(), qm::Sprintf("unable to download CRL from %v", url));
          continue;
        }
        CRLPtr crl = parseCRL(dl->abyDER);
        if (!crl) {
          rec(sslError("not a DER-encoded CRL"), qm::Sprintf("unable to download CRL from %v", url));
          continue;
        }
        if (!issuer) {
          rec(qm::Error::New("the chain holds no issuer for the certificate"),
              qm::Sprintf("invalid CRL signature from %v", url));
          continue;
        }
        // Serial numbers are unique only within one issuer, so a list from a different issuer says
        // nothing about this certificate.
        if (X509_NAME_cmp(X509_CRL_get_issuer(crl.get()), X509_get_subject_name(issuer)) != 0) {
          rec(qm::Error::New("CRL issuer is not the certificate's issuer"), qm::Sprintf("invalid CRL signature from %v", url));
          continue;
        }
        // Checked against the issuer found in this chain, for cached lists as well, since the
        // cache knows a list only by its URL.
        if (X509_CRL_verify(crl.get(), X509_get0_pubkey(issuer)) != 1) {
          rec(sslError("CRL signature does not verify with the issuer's key"),
              qm::Sprintf("invalid CRL signature from %v", url));
          continue;
        }
        const ASN1_TIME* tNext = X509_CRL_get0_nextUpdate(crl.get());
        // A list without nextUpdate gives no end to its validity and is refused just like one that
        // has passed it.
        if (!tNext || X509_cmp_current_time(tNext) < 0) {
          rec(qm::Error(), qm::Sprintf("outdated CRL from %v", url));
          continue;
        }
        const ASN1_TIME* tThis = X509_CRL_get0_lastUpdate(crl.get());
        // The first comparison uses the current time, and the skew comes in only if that fails.
        // With 300 seconds allowed, a list dated 200 seconds ahead is accepted and one dated 400
        // seconds ahead is refused.
        if (!tThis || X509_cmp_time(tThis, nullptr) > 0) {
          // thisUpdate later than now + skew: not valid yet.
          time_t tLimit = time(nullptr) + kClockSkewSeconds;
          if (!tThis || X509_cmp_time(tThis, &tLimit) > 0) {
            rec(qm::Error(), qm::Sprintf("CRL not yet valid from %v", url));
            continue;
          }
        }
        // Only a CRL whose signature and dates were checked is cached.
        if (!dl->bFromCache) g_crlCache().addToCache(url, dl->abyDER, kCRLCacheTTL);
        X509_REVOKED* rev = nullptr;
        // OpenSSL returns 1 for a revoked serial and 2 for an entry that lifts an earlier
        // revocation, so only 1 counts as revoked. The entry belongs to the list and is not freed
        // here.
        if (X509_CRL_get0_by_serial(crl.get(), &rev, X509_get0_serialNumber(cert)) == 1 && rev) {
          // The reason extension is optional. Without it the message gives 0, which stands for
          // unspecified; the code has no influence on the outcome.
          long nReason = 0;
          if (auto* e = static_cast<ASN1_ENUMERATED*>(X509_REVOKED_get_ext_d2i(rev, NID_crl_reason, nullptr, nullptr))) {
            nReason = ASN1_ENUMERATED_get(e);
            ASN1_ENUMERATED_free(e);
          }
          if (bDebug) {
            const STACK_OF(X509_REVOKED)* all = X509_CRL_get_REVOKED(crl.get());
            debug(qm::Sprintf("verifyCRL: %v certificate chain %v of %v issued certificate %v of %v CRL distribution point %v of %v: %v has %v revoked certificate(s) --> stop",
                              sTitle, c + 1, nChains, j + 1, nIssued, k + 1, points.size(), url,
                              all ? sk_X509_REVOKED_num(all) : 0));
          }
          rec(qm::Error(), qm::Sprintf("revoked by CRL from %v for reason code %v", url, nReason));
          status.bRevoked = true;
          return;
        }
        ERR_clear_error();
        // The list passed its checks and does not name this certificate as revoked. One such list
        // is enough, so the remaining distribution points are left alone.
        ++nGood;
        break;
      }
    }
    if (bDebug)
      debug(qm::Sprintf("verifyCRL: %v certificate chain %v of %v has %v issued certificate(s) and %v good CRL response(s)",
                        sTitle, c + 1, nChains, nIssued, nGood));
    if (nIssued > 0 && nGood == nIssued) {
      if (bDebug) debug(qm::Sprintf("verifyCRL: %v certificate chain %v of %v has good status", sTitle, c + 1, nChains));
      status.bGood = true;
      return;
    }
  }
}

// Reads the flags in status as well as setting them, so they should be false on entry: a flag
// already set would suppress the CRL step. Errors recorded by OCSP stay in status.errs even if a
// CRL then gives a good result, so judge the outcome by the flags and not by whether errors are
// present. With both methods switched off, neither flag changes.
void checkRevocationStatus(const NetParams& params, certRevStatus& status, const std::string& sTitle,
                           const std::vector<VerifiedChain>& aChains) {
  // Opened before any request goes out, so inRevocationCheck() is true for everything this thread
  // does during the check, HTTP requests included.
  RevocationScope scope;
  if (traceOn(params)) trace(qm::Sprintf("> enter checkRevocationStatus sTitle=%v", sTitle));
  const bool bDebug = debugOn(params);
  if (bDebug)
    debug(qm::Sprintf("checkRevocationStatus: M_bSSLCRL=%v M_bSSLOCSP=%v", params.M_bSSLCRL, params.M_bSSLOCSP));
  if (params.M_bSSLOCSP) verifyOCSP(params, status, sTitle, aChains);
  // CRLs are consulted only if OCSP was switched off or reached no verdict; an answer of good or
  // revoked stands.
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
