// Verification of a TLS server's certificate chain after the handshake:
// trust sources (sslbase64, sslca, sslcapath, the system's roots), validity
// of every peer certificate, host-name and IP matching, revocation, and the
// 31-character certificate status string, e.g. "V,BU,PU,DU,TA,CY,HY,RY,IN,FY,SU".
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/Error.h"
#include "quelmarksql/tls/CRLCache.h"
#include "quelmarksql/net/Address.h"
#include "quelmarksql/net/CertCheckHook.h"
#include "quelmarksql/net/NetParams.h"
#include "quelmarksql/net/TlsSocket.h"

namespace quelmarksql {

// What the check reads of a finished handshake.
struct PeerState {
  std::vector<CertDER> aPeerCerts;  // as the server sent them, leaf first
  std::string sRemoteAddr;          // "host:port" of the socket's other end
  std::uint16_t uVersion = 0;
  std::uint16_t uCipherID = 0;
};
PeerState peerStateOf(const TlsSocket& sock);

// The whole check at sslmode level nSSLModeLevel (1..6). The status is empty
// when a trust source cannot be loaded; the error is set for that, or for a
// failed VERIFY-CA (5) / VERIFY-FULL (6).
CertCheckResult checkCert(const NetParams& params, int nSSLModeLevel, const TlsSocket& sock,
                          const socketAddress& addrDest);
CertCheckResult checkCertPeer(const NetParams& params, int nSSLModeLevel, const PeerState& peer,
                              const socketAddress& addrDest);

// Pieces, for the session core's logs and for tests.
std::string abbrevBase64(const std::string& sBase64);  // at most 50 bytes, then "..."
// Problems of matching `sName` (empty: not available) with the certificate
// (null: none); empty when it matches.
std::vector<qm::Error> getCertHostNameProblems(const NetParams& params, const CertDER* pCert, const std::string& sTitle,
                                               const std::string& sName);
// DNS names, then IP addresses as text.
std::vector<std::string> extractSANsFromCert(const CertDER* pCert);
std::string formatSANs(const CertDER* pCert);
// The validity problem of one certificate at the current time, or nil.
qm::Error checkValidity(const CertDER& cert);
std::string formatDateRange(const CertDER* pCert);

// How often the store of the platform's roots was built, and how often its
// hashed directories were searched for a name, since the process started
// (for tests: the store is kept while its CA file is unchanged, and a name
// not found is not searched for again while the directories are unchanged).
std::uint64_t systemStoreBuildCount();
std::uint64_t systemDirSearchCount();

// Installs checkCert as the network layer's certificate checker (done at
// load; tests may call it again).
void installCertChecker();

}  // namespace quelmarksql
