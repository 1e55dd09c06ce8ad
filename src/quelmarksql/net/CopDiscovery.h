// Gateway alias discovery: the (host name, address) pairs a session tries,
// from the numbered aliases "<base>cop<n><domain>" of the host name, the
// optional "<base>coplast<domain>" marker, or the host name itself; rotated
// per host text so that sessions spread over the gateways.
#pragma once

#include <string>
#include <vector>

#include "platform/Error.h"
#include "platform/Format.h"
#include "quelmarksql/base/SessionTag.h"
#include "quelmarksql/net/NetParams.h"

namespace quelmarksql {

struct nameAddress {
  std::string m_sHostName;
  std::string m_sAddress;
  void FormatTo(qm::FmtState& st) const;  // {name address}
};

struct lookupResult {
  std::string m_sHostName;
  std::vector<std::string> m_asAddresses;
  void FormatTo(qm::FmtState& st) const;  // {name [addr ...]}
};

// One lookup that runs at most once and keeps its answer.
class nameLookup {
 public:
  nameLookup(SessionTag con, const NetParams& params, std::string sHostName)
      : m_con(con), m_params(params), m_sHostName(std::move(sHostName)) {}
  bool isLiteralIpAddress() const;
  // Resolves on the first call (a literal address resolves to itself),
  // within the end of the params' context (m_pCtx); a failure, that end
  // included, is error 493 naming the host.
  std::pair<lookupResult, qm::Error> getAddresses();

  SessionTag m_con;
  const NetParams& m_params;
  std::string m_sHostName;
  bool m_bLookupDone = false;
  std::vector<std::string> m_aAddresses;
  qm::Error m_err;
};

// The most aliases "cop1".."copN" looked up for one host.
inline constexpr int kMaxCopAliases = 64;

// Reads host, cop, coplast, log and the context (m_pCtx) of `params`.
std::pair<std::vector<nameAddress>, qm::Error> discoverCops(SessionTag con, const NetParams& params);

}  // namespace quelmarksql
