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

// The row count, activity and parameter count of the view's result (from
// the driver's rows object; without one, the binding layer's summary with
// no parameters).
core::ResultSummary resultSummary(std::uint64_t uLog, const Statement& st);

}  // namespace hubwire::odbc
