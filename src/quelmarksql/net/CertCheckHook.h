// The server-certificate check hook. The driver's certificate check
// (tls/CertChecker) installs itself here at start-up; DoHttpRequest calls it
// for every HTTPS request and the session core for every TLS connection
// attempt. Until one is installed, levels below VERIFY-CA (5) pass with an
// empty status and VERIFY-CA and VERIFY-FULL fail, so a verifying mode never
// passes unverified.
#pragma once

#include <string>

#include "platform/Error.h"
#include "quelmarksql/net/Address.h"
#include "quelmarksql/net/NetParams.h"
#include "quelmarksql/net/TlsSocket.h"

namespace quelmarksql {

struct CertCheckResult {
  std::string sCertStatus;
  qm::Error err;
};
using CertChecker = CertCheckResult (*)(const NetParams& params, int nSSLModeLevel, const socketAddress& addr,
                                        const TlsSocket& socket);
CertChecker setCertChecker(CertChecker checker);
CertCheckResult checkServerCert(const NetParams& params, int nSSLModeLevel, const socketAddress& addr,
                                const TlsSocket& socket);

}  // namespace quelmarksql
