// The driver's rows object a request's rows handle names, as the binding
// layer finds it: through the core's face (quelmarksql/api/Rows.h), or
// through a finder that tests with a driver of their own install.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "quelmarksql/api/Rows.h"

namespace hubwire {

using DriverRows = quelmarksql::api::DriverRows;
using HostRowWriter = quelmarksql::api::HostRowWriter;
using ResultSummary = quelmarksql::api::ResultSummary;

// The driver's rows object filed under the rows handle; none when absent.
std::shared_ptr<DriverRows> driverRowsFromHandle(std::uint64_t uLog, std::uint64_t uRowsHandle);

// The driver's own rows table is the default; a finder set here replaces it
// (tests with a driver of their own). Returns the old one.
using DriverRowsFinder = std::function<std::shared_ptr<DriverRows>(std::uint64_t, std::uint64_t)>;
DriverRowsFinder setDriverRowsFinder(DriverRowsFinder finder);

}  // namespace hubwire
