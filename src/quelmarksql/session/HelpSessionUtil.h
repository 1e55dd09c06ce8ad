// HELP SESSION on a logged-on session, and the settings picked out of its
// row (query bands, unicode pass-through) that bulk work copies to its own
// sessions.
#pragma once

#include <array>
#include <cstddef>
#include <string>
#include <vector>

#include "platform/Context.h"
#include "platform/Result.h"
#include "platform/dbi/Value.h"

namespace quelmarksql {

class QuelmarkConnection;

inline constexpr std::size_t HELP_SESSION_CURRENT_DATABASE_INDEX = 4;
inline constexpr std::size_t HELP_SESSION_QUERY_BAND_INDEX = 43;
inline constexpr std::size_t HELP_SESSION_FULL_CURRENT_DATABASE_INDEX = 74;
inline constexpr std::size_t HELP_SESSION_UNICODE_PASS_THROUGH_INDEX = 124;
inline constexpr std::size_t QUERY_BAND_TRANSACTION_INDEX = 0;
inline constexpr std::size_t QUERY_BAND_SESSION_INDEX = 1;

using HelpSessionRow = std::vector<qm::dbi::Value>;

// The single row of "HELP SESSION", in column order (executeSessionQueryRow).
qm::Result<HelpSessionRow> executeHelpSession(QuelmarkConnection& con, const qm::ContextPtr& ctx);
// Transaction band, session band and an empty third place.
std::array<std::string, 3> getQueryBandFromHelpSessionResult(const HelpSessionRow& row);
bool getUnicodePassThroughFromHelpSessionResult(const HelpSessionRow& row);

}  // namespace quelmarksql
