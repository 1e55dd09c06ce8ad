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
#include "quelmarksql/NetUtil.h"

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
// downloaded CRL is only parsed here; verifyCRL stores it in the cache once
// its signature and dates have been checked.
struct DownloadedCRL {
  std::vector<std::uint8_t> abyDER;
  bool bFromCache = false;
};
qm::Result<DownloadedCRL> downloadCRL(const NetParams& params, const std::string& sURL);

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
