// Name resolution. Every forward lookup of the driver (gateway aliases, the
// host names of a TCP connect) goes through one resolver, which tests and
// embedders may replace. The default asks the platform (getaddrinfo) and
// gives the distinct addresses in the order the platform gives them.
// The platform's lookups cannot be interrupted: the driver waits for them
// only through lookupWithin, so that the deadline and the context of the
// exchange a lookup belongs to end the wait whatever the system resolver's
// own time-outs are.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/Context.h"
#include "platform/Result.h"

namespace quelmarksql {

using HostResolver = std::function<qm::Result<std::vector<std::string>>(const std::string& sHostName)>;
// Installs `resolver` (empty: the platform's) and gives the previous one.
HostResolver setHostResolver(HostResolver resolver);
qm::Result<std::vector<std::string>> lookupHost(const std::string& sHostName);

using LookupAnswer = qm::Result<std::vector<std::string>>;

// Runs `lookup` on a helper thread, so that `deadline` (none: the context's
// own) and the end of `ctx` (null: never) end the wait at once; the helper
// finishes on its own and its answer is dropped. Those failures read
// "<sWhat>: i/o timeout" and "<sWhat>: <the context's error>".
// Lookups of one `sShareKey` (empty: none) in flight at once share one
// helper and its answer, each waiting within its own bounds: the helpers a
// resolver that never answers holds number the names asked, not the waits
// (connects, attempts, retries) that asked them.
LookupAnswer lookupWithin(std::function<LookupAnswer()> lookup, std::optional<qm::Clock::time_point> deadline,
                          const qm::ContextPtr& ctx, const std::string& sWhat, const std::string& sShareKey);

// The share key of lookupHost(sHostName) for lookupWithin.
std::string hostShareKey(const std::string& sHostName);

// lookupHost through lookupWithin; its own failures read
// "dial tcp <sAddrText>: ...".
qm::Result<std::vector<std::string>> lookupHostWithin(const std::string& sHostName, qm::Clock::time_point deadline,
                                                      const qm::ContextPtr& ctx, const std::string& sAddrText);

// The names the platform gives for the literal address `sAddress`
// (getnameinfo, a name required), trailing dots removed.
LookupAnswer reverseLookup(const std::string& sAddress);

}  // namespace quelmarksql
