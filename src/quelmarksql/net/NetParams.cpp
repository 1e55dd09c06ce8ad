/*
 * Implements the shared log helpers and the "host:port" text of a proxy, which brackets an IPv6
 * host to keep its colons apart from the port's.
 */
#include "quelmarksql/net/NetParams.h"

#include "quelmarksql/base/Log.h"
#include "quelmarksql/net/Address.h"

namespace quelmarksql {

namespace netdetail {

bool logOn(const NetParams& params, std::uint64_t uBit) { return (params.M_uLog & uBit) != 0; }

void logLine(std::string_view sCategory, std::string_view s) { logMsg(LOG_TAG_DRIVER, sCategory, s); }

}  // namespace netdetail

std::string ProxyURL::String() const { return qm::Sprintf("%v:%v", bracketIfV6(sHost), uPort); }

}  // namespace quelmarksql
