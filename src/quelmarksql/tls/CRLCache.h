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

// A CRL in DER, from the cache or downloaded (bFromCache tells which). A
// downloaded CRL that parses is cached for 60 seconds before its signature
// and dates are examined (each use examines them again).
struct DownloadedCRL {
  std::vector<std::uint8_t> abyDER;
  bool bFromCache = false;
};
qm::Result<DownloadedCRL> downloadCRL(const NetParams& params, const std::string& sURL);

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
// not past its next-update time. Any other bytes give an error.
qm::Result<OCSPAnswer> checkOCSPResponse(const std::vector<std::uint8_t>& abyResponse, const VerifiedChain& chain,
                                         std::size_t uCert);

// The verdict of one CRL on one certificate.
struct CRLVerdict {
  enum Kind { Good, Revoked, Unparsable, BadSignature, Outdated };
  Kind kind = Unparsable;
  qm::Error cause;          // for Unparsable and BadSignature
  long nReason = 0;         // for Revoked: the entry's reason code, 0 when none
  std::size_t uRevoked = 0; // entries in the CRL
};
// The CRL (DER) must parse, name the issuer as its issuer and be signed with
// the issuer's key (no issuer: BadSignature), and have a next-update time
// not in the past.
CRLVerdict checkCRL(const std::vector<std::uint8_t>& abyCRL, const CertDER& cert, const CertDER* pIssuer);

// The process's CRL cache, keyed by URL text.
class crlCache {
 public:
  std::optional<std::vector<std::uint8_t>> readCache(const std::string& sURL);
  void addToCache(const std::string& sURL, std::vector<std::uint8_t> abyCRL, std::chrono::milliseconds ttl);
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
