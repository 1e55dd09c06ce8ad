// The session's side of the security package's logging interface.
#pragma once

#include <string_view>

#include "hwquelgss/QmgssStatus.h"
#include "platform/SourceLocation.h"

namespace quelmarksql {

class QuelmarkConnection;

// The session's side of the security package's logging interface: lines of
// the package come out tagged QUELGSS. The Has* operations read the
// connection's log bits; the writers write whatever they are given (the
// package asks Has* first).
// Hand it to the package as its QmgssLogger; it must not outlive the connection.
class ConnectionQmgssLogger : public hwquelgss::QmgssLogger {
 public:
  explicit ConnectionQmgssLogger(const QuelmarkConnection& con) : m_con(con) {}

  void DebugLog(std::string_view s, qm::SourceLocation where = qm::SourceLocation::Current()) override;
  bool HasDebugLog() const override;
  bool HasTimingLog() const override;
  bool HasTraceLog() const override;
  void TimingLog(std::string_view s, qm::SourceLocation where = qm::SourceLocation::Current()) override;
  void TraceLog(std::string_view s, qm::SourceLocation where = qm::SourceLocation::Current()) override;

 private:
  const QuelmarkConnection& m_con;
};

}  // namespace quelmarksql
