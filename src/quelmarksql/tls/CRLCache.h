// Revocation checking of verified server-certificate chains: OCSP first,
// then certificate revocation lists, each switched by a connection
// parameter; CRLs stay in one process-wide cache for 60 seconds.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/Error.h"
#include "platform/Result.h"
#include "quelmarksql/net/NetParams.h"

namespace quelmarksql {

// One certificate in DER.
using CertDER = std::vector<std::uint8_t>;
// A verified chain: the server's certificate first, the trust anchor last.
using VerifiedChain = std::vector<CertDER>;

// The revocation outcome of one certificate check.
struct certRevStatus {
  bool bGood = false;
  bool bRevoked = false;
  std::vector<qm::Error> errs;
};

// OCSP when sslocsp, then CRLs when sslcrl and nothing is settled yet.
void checkRevocationStatus(const NetParams& params, certRevStatus& status, const std::string& sTitle,
                           const std::vector<VerifiedChain>& aChains);
void verifyOCSP(const NetParams& params, certRevStatus& status, const std::string& sTitle,
                const std::vector<VerifiedChain>& aChains);
void verifyCRL(const NetParams& params, certRevStatus& status, const std::string& sTitle,
               const std::vector<VerifiedChain>& aChains);

// The verified chain without a self-issued anchor at its end.
VerifiedChain getIssuedChain(const VerifiedChain& chain);
// Issuer name text equals subject name text (false for unparsable bytes).
bool isSelfSigned(const CertDER& cert);

// A CRL in DER, from the cache or downloaded (bFromCache tells which), for
// the certificates that `pIssuer` (null: none in the chain) issued: a list
// cached for another issuer at the same URL is not taken. A download is not
// cached here: verifyCRL caches a list for 60 seconds once its signature and
// dates verified (and examines them again on each use).
struct DownloadedCRL {
  std::vector<std::uint8_t> abyDER;
  bool bFromCache = false;
};
qm::Result<DownloadedCRL> downloadCRL(const NetParams& params, const std::string& sURL, const CertDER* pIssuer);

// ---------------------------------------------------------------------------
// The decoders of a responder's or distribution point's bytes, on their own
// so that they can be examined apart from the network.

// The DER OCSPRequest for `cert` issued by `issuer`: one request, CertID with
// SHA-1 hashes of the issuer's name and key and the certificate's serial
// number; no requestor name, signature or extensions.
qm::Result<std::vector<std::uint8_t>> buildOCSPRequest(const CertDER& cert, const CertDER& issuer);

struct OCSPAnswer {
  int nStatus = 2;      // 0 good, 1 revoked, 2 unknown
  int nReason = 0;      // revocation reason, 0 when none
  std::string sProducedAt;
  std::string sRevokedAt;  // "none" unless revoked
};
// Judges an OCSP response body for the certificate at position uCert of a
// verified chain (its issuer at uCert + 1): a successful basic response
// signed by the issuer or by a responder certificate that it carries and
// that the issuer signed for OCSP signing, answering for this certificate,
// not past its next-update time (a good answer without one: not more than a
// day after its this-update time). Any other bytes give an error.
qm::Result<OCSPAnswer> checkOCSPResponse(const std::vector<std::uint8_t>& abyResponse, const VerifiedChain& chain,
                                         std::size_t uCert);

// The verdict of one CRL on one certificate.
struct CRLVerdict {
  enum Kind { Good, Revoked, Unparsable, BadSignature, Outdated, NotYetValid };
  Kind kind = Unparsable;
  qm::Error cause;          // for Unparsable and BadSignature
  long nReason = 0;         // for Revoked: the entry's reason code, 0 when none
  std::size_t uRevoked = 0; // entries in the CRL
};
// The CRL (DER) must parse, name the issuer as its issuer and be signed with
// the issuer's key (no issuer: BadSignature), have a this-update time not
// later than now plus kCRLClockSkew (NotYetValid) and a next-update time not
// in the past (Outdated).
inline constexpr std::chrono::seconds kCRLClockSkew{300};
CRLVerdict checkCRL(const std::vector<std::uint8_t>& abyCRL, const CertDER& cert, const CertDER* pIssuer);

// The process's CRL cache, keyed by URL text and the issuer (its subject
// name and public key) whose signature the list carries: the same URL may
// serve another issuer's list.
class crlCache {
 public:
  std::optional<std::vector<std::uint8_t>> readCache(const std::string& sURL, const CertDER* pIssuer);
  void addToCache(const std::string& sURL, const CertDER* pIssuer, std::vector<std::uint8_t> abyCRL,
                  std::chrono::milliseconds ttl);
  void deleteExpiredEntries();
  std::size_t size();
  void clear();
};
crlCache& g_crlCache();
inline constexpr std::chrono::seconds kCRLCacheTTL{60};

// True while this thread runs a revocation download; a certificate check of
// such a download's own https server then skips revocation (no nesting).
bool inRevocationCheck();

}  // namespace quelmarksql
