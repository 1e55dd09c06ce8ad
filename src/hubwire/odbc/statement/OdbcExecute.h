// What preparation and execution share with the fetch: the mark of a
// statement that waits on its connection (SQLCancel interrupts it) and the
// summary of the statement's current result.
#pragma once

#include <cstdint>
#include <string_view>

#include "hubwire/odbc/handles/OdbcCore.h"
#include "hubwire/odbc/handles/OdbcHandles.h"

namespace hubwire::odbc {

// Marks obj as waiting on its connection for the object's lifetime.
class RequestRunning {
 public:
  explicit RequestRunning(OdbcObject& obj);
  ~RequestRunning();
  RequestRunning(const RequestRunning&) = delete;
  RequestRunning& operator=(const RequestRunning&) = delete;

 private:
  OdbcObject& m_obj;
};

// Whether a statement's result was lost to a cancel: its row cursor's error
// is the end of the context it ran under (SQLCancel ends it).
bool lostToCancel(const qm::Error& errCursor);
// Records that loss on the statement (HY008, the cancel's error as its
// cause) and answers SQL_ERROR.
SQLRETURN recordCanceled(OdbcObject& obj, const LeasedConnection* leased, std::string_view sFunctionName,
                         std::uint64_t uStmt, const qm::Error& errCursor);

// The row count, activity and parameter count of the view's result (from
// the driver's rows object; without one, the binding layer's summary with
// no parameters).
core::ResultSummary resultSummary(std::uint64_t uLog, const Statement& st);

}  // namespace hubwire::odbc
