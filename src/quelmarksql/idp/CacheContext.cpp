/*
 * Derives a token's remaining lifetime: negative once expired, or when nExpireTimeSecs is 0.
 */
#include "quelmarksql/idp/CacheContext.h"

#include "quelmarksql/base/TimeUtil.h"

namespace quelmarksql {

std::int64_t CacheContext::tokenTTLSecs() const { return nExpireTimeSecs - currentTimeSeconds(); }

}  // namespace quelmarksql
