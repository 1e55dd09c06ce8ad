// Name resolution. Every forward lookup of the driver (gateway aliases, the
// host names of a TCP connect) goes through one resolver, which tests and
// embedders may replace. The default asks the platform (getaddrinfo) and
// gives the distinct addresses in the order the platform gives them.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "platform/Context.h"
#include "platform/Result.h"

namespace quelmarksql {

using HostResolver = std::function<qm::Result<std::vector<std::string>>(const std::string& sHostName)>;
// Installs `resolver` (empty: the platform's) and gives the previous one.
HostResolver setHostResolver(HostResolver resolver);
qm::Result<std::vector<std::string>> lookupHost(const std::string& sHostName);

// lookupHost on a helper thread, so that `deadline` and the end of `ctx` end
// the wait at once (the helper finishes on its own and its answer is
// dropped); those failures read "dial tcp <sAddrText>: ...".
qm::Result<std::vector<std::string>> lookupHostWithin(const std::string& sHostName, qm::Clock::time_point deadline,
                                                      const qm::ContextPtr& ctx, const std::string& sAddrText);

}  // namespace quelmarksql
