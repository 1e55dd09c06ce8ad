// Arbitrary bytes as a server's certificate: the dump, the names, the
// validity and the whole status computation must never crash.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "platform/Startup.h"
#include "quelmarksql/tls/CertChecker.h"
#include "quelmarksql/tls/OIDUtil.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  qm::EnsureStarted();
  using namespace quelmarksql;
  const std::vector<std::uint8_t> der(data, data + size);
  (void)formatCert(&der);
  (void)formatSANs(&der);
  (void)formatDateRange(&der);
  (void)checkValidity(der);
  (void)getCertHostNameProblems(NetParams(), &der, "Hostname", "db.example.com");
  PeerState peer;
  peer.aPeerCerts.push_back(der);
  peer.sRemoteAddr = "127.0.0.1:1";
  NetParams params;
  params.M_sSSLCRC = "ALLOW";
  (void)checkCertPeer(params, 3, peer, newSocketAddress("socket", "127.0.0.1", 1, true, "127.0.0.1", ""));
  return 0;
}
