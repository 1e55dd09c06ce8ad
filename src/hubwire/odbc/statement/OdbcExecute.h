// What preparation and execution share with the fetch: the mark of a
// statement that waits on its connection (SQLCancel interrupts it) and the
// summary of the statement's current result.
#pragma once

#include <cstdint>
#include <string_view>

#include "hubwire/odbc/handles/OdbcCore.h"
#include "hubwire/odbc/handles/OdbcHandles.h"

namespace hubwire::odbc {

// Marks obj as waiting on its connection for the object's lifetime (an
// inner mark leaves it as the outer one had it).
class RequestRunning {
 public:
  explicit RequestRunning(OdbcObject& obj);
  ~RequestRunning();
  RequestRunning(const RequestRunning&) = delete;
  RequestRunning& operator=(const RequestRunning&) = delete;

 private:
  OdbcObject& m_obj;
  bool m_bBefore;
};

// The context a call of the statement's open result waits for its
// connection's turn under, which SQLCancel ends: none (the cursor's own,
// the request's) while rows are still to come, since a cancel then ends
// the rows as well; for a result with its whole answer, a context of the
// statement's own, kept for its later calls until a cancel ends it.
qm::ContextPtr cursorWaitContext(OdbcObject& obj, const qm::dbi::Cursor& cursor);

// The row count, activity and parameter count of the view's result (from
// the driver's rows object; without one, the binding layer's summary with
// no parameters).
core::ResultSummary resultSummary(std::uint64_t uLog, const Statement& st);

}  // namespace hubwire::odbc
