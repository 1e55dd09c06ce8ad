// What preparation and execution share with the fetch: the summary of the
// statement's current result (the mark of a statement that waits on its
// connection lies with the handles).
#pragma once

#include <cstdint>
#include <string_view>

#include "hubwire/odbc/handles/OdbcCore.h"
#include "hubwire/odbc/handles/OdbcHandles.h"

namespace hubwire::odbc {

// The row count, activity and parameter count of the view's result (from
// the driver's rows object; without one, the binding layer's summary with
// no parameters).
core::ResultSummary resultSummary(std::uint64_t uLog, const Statement& st);

}  // namespace hubwire::odbc
