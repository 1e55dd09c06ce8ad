/*
 * Forwards the security package's log lines to logMsg and answers its level questions from the
 * session's M_uLog mask.
 */
#include "quelmarksql/session/ConnectionQmgssLogger.h"

#include "quelmarksql/base/Log.h"
#include "quelmarksql/session/QuelmarkConnection.h"

namespace quelmarksql {

// Passing where on keeps the caller's location on the line instead of this forwarder's.
void ConnectionQmgssLogger::DebugLog(std::string_view s, qm::SourceLocation where) {
  logMsg(LOG_TAG_SECURITY, "DEBUG", s, where);
}
// Nothing is cached: a changed M_uLog counts from the next call.
bool ConnectionQmgssLogger::HasDebugLog() const { return (m_con.m_params.M_uLog & LOG_DEBUG) != 0; }
bool ConnectionQmgssLogger::HasTimingLog() const { return (m_con.m_params.M_uLog & LOG_TIMING) != 0; }
bool ConnectionQmgssLogger::HasTraceLog() const { return (m_con.m_params.M_uLog & LOG_TRACE) != 0; }
void ConnectionQmgssLogger::TimingLog(std::string_view s, qm::SourceLocation where) {
  logMsg(LOG_TAG_SECURITY, "TIMING", s, where);
}
void ConnectionQmgssLogger::TraceLog(std::string_view s, qm::SourceLocation where) {
  logMsg(LOG_TAG_SECURITY, "TRACE", s, where);
}

}  // namespace quelmarksql
