// The driver's registration with the database-interface layer under
// "quelmark": the driver object whose Open opens a session, and the
// interface's face of a session (Prepare, Query, Exec, BeginTx, Ping, Close).
#pragma once

#include <memory>

#include "platform/dbi/Driver.h"

namespace quelmarksql {

class QuelmarkConnection;

inline constexpr const char* QUELMARK_DRIVER_NAME = "quelmark";

// The dbi face of a session.
std::shared_ptr<qm::dbi::Connection> newDbiConnection(std::shared_ptr<QuelmarkConnection> con);
// The driver object registered under "quelmark".
std::shared_ptr<qm::dbi::Driver> quelmarkDriver();

}  // namespace quelmarksql
