// The server's certificate list as the certificate check receives it: each
// certificate as a two-byte big-endian length and its bytes. The check
// parses every certificate, searches and validates every chain to the two
// trusted test roots, and matches the names; it gives a 31-character status
// or an error, never a crash. Revocation stays off (no network).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "FuzzTestChain.h"
#include "platform/Startup.h"
#include "quelmarksql/net/Address.h"
#include "quelmarksql/tls/CertChecker.h"

using namespace quelmarksql;

namespace {

std::string base64url(const std::string& in) {
  static const char* a = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  std::uint32_t acc = 0;
  int bits = 0;
  for (unsigned char c : in) {
    acc = (acc << 8) | c;
    bits += 8;
    while (bits >= 6) {
      bits -= 6;
      out += a[(acc >> bits) & 63];
    }
  }
  if (bits > 0) out += a[(acc << (6 - bits)) & 63];
  return out;
}

const NetParams& params() {
  static const NetParams p = [] {
    NetParams n;
    n.M_sSSLBase64 = base64url(fuzzchain::rootsPEM());
    n.M_sSSLCRC = "ALLOW";
    return n;
  }();
  return p;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // The system's roots stay out: they would be read on every input.
  ::setenv("SSL_CERT_FILE", "/nonexistent/fuzz-roots.pem", 1);
  ::setenv("SSL_CERT_DIR", "/nonexistent", 1);
  qm::EnsureStarted();
  (void)params();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  PeerState peer;
  peer.sRemoteAddr = "127.0.0.1:443";
  peer.uVersion = 0x0304;
  peer.uCipherID = 0x1301;
  std::size_t pos = 0;
  while (pos + 2 <= size && peer.aPeerCerts.size() < 8) {
    const std::size_t n = std::min<std::size_t>((std::size_t{data[pos]} << 8) | data[pos + 1], size - pos - 2);
    peer.aPeerCerts.emplace_back(data + pos + 2, data + pos + 2 + n);
    pos += 2 + n;
  }
  const bool bByName = size > 0 && (data[size - 1] & 1) != 0;
  const socketAddress dest = bByName
                                 ? newSocketAddress("https", "127.0.0.1", 443, false, "db.example.com", "db.example.com")
                                 : newSocketAddress("https", "127.0.0.1", 443, true, "", "");
  // PREFER with sslcrc ALLOW: the whole check without revocation.
  const CertCheckResult r = checkCertPeer(params(), 3, peer, dest);
  if (r.sCertStatus.size() != 31 || r.err) std::abort();
  return 0;
}
