/*
 * Routes each certificate check through one process-wide function pointer, or through a fallback
 * while none is installed.
 */
#include "quelmarksql/net/CertCheckHook.h"

#include <atomic>

#include "platform/Format.h"

namespace quelmarksql {

namespace {

std::atomic<CertChecker> g_certChecker{nullptr};

CertCheckResult noCertChecker(const NetParams&, int nSSLModeLevel, const socketAddress& addr, const TlsSocket&) {
  if (nSSLModeLevel >= 5) {
    return {"", qm::Error::New(qm::Sprintf("The server certificate of %v cannot be verified: no certificate check is available", addr))};
  }
  return {"", qm::Error()};
}

}  // namespace

// Gives back the checker replaced, so a caller can restore it; null brings back the fallback.
CertChecker setCertChecker(CertChecker checker) { return g_certChecker.exchange(checker); }

CertCheckResult checkServerCert(const NetParams& params, int nSSLModeLevel, const socketAddress& addr,
                                const TlsSocket& socket) {
  // Loaded once, so the null test and the call use the same pointer even if another thread swaps
  // it.
  const CertChecker c = g_certChecker.load();
  return c ? c(params, nSSLModeLevel, addr, socket) : noCertChecker(params, nSSLModeLevel, addr, socket);
}

}  // namespace quelmarksql
