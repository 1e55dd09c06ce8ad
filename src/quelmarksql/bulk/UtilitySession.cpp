#include "quelmarksql/bulk/UtilitySession.h"

#include "quelmarksql/base/JSONString.h"
#include "quelmarksql/session/ConParams.h"
#include "quelmarksql/session/QuelmarkConnection.h"
#include "quelmarksql/session/SessionLifecycle.h"

namespace quelmarksql {

qm::Error ownSessionError(const qm::Error& err) { return err.IsNil() ? err : qm::Error::New(err.Text()); }

qm::Result<std::shared_ptr<QuelmarkConnection>> openUtilitySession(const std::map<std::string, std::string>& keys) {
  std::string sJSON = "{";
  bool bFirst = true;
  for (const auto& [k, v] : keys) {
    if (!bFirst) sJSON += ",";
    bFirst = false;
    appendJSONString(sJSON, k, JSONStringStyle::Plain);
    sJSON += ":";
    appendJSONString(sJSON, v, JSONStringStyle::Plain);
  }
  sJSON += "}";
  auto p = ParseConParams(sJSON);
  if (!p.ok()) return p.error();
  auto c = newQuelmarkConnection(std::move(*p));
  if (!c.ok()) {
    if (c.has_value() && *c) (void)closeQuelmarkConnection(**c);
    return ownSessionError(c.error());
  }
  return *c;
}

}  // namespace quelmarksql
