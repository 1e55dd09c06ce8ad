/*
 * Runs a prepared request text through the context-taking calls of the database interface.
 * ExecContext and QueryContext turn the interface's arguments into the driver's own named values,
 * hand them with the statement to a new result or rows object, and pass back the value and error
 * it gives. The calls without a context only return a driver error.
 */
#include "quelmarksql/QuelmarkStatement.h"

#include "platform/Format.h"
#include "quelmarksql/ErrorUtil.h"
#include "quelmarksql/Log.h"
#include "quelmarksql/Messages.h"
#include "quelmarksql/QuelmarkConnection.h"
#include "quelmarksql/QuelmarkResult.h"
#include "quelmarksql/QuelmarkRows.h"
#include "quelmarksql/StringUtil.h"

namespace quelmarksql {

namespace {

// Order, names and ordinals are kept one for one; only the value itself is converted.
std::vector<NamedValue> hostValuesFromDbi(const std::vector<qm::dbi::NamedValue>& args) {
  std::vector<NamedValue> out;
  out.reserve(args.size());
  for (const auto& a : args) out.push_back(NamedValue{a.name, a.ordinal, hostValueFromDbi(a.value)});
  return out;
}

}  // namespace

qm::Result<std::shared_ptr<quelmarkStatement>> newQuelmarkStatement(std::shared_ptr<QuelmarkConnection> con,
                                                                    const qm::ContextPtr&, std::string sRequestText) {
  return std::make_shared<quelmarkStatement>(std::move(con), std::move(sRequestText));
}

// The size test counts bytes: a text of 100 bytes is shown whole, one of 101 is cut and ends in
// "...".
std::string quelmarkStatement::String() const {
  std::string sText = m_sRequestText;
  if (sText.size() > 100) sText = limitWidthUTF8(sText, 100) + "...";
  return qm::Sprintf("%v stmt=%p sql=%v", m_con ? m_con->String() : std::string("<nil>"),
                     static_cast<const void*>(this), sText);
}

qm::Error quelmarkStatement::Close() { return {}; }

qm::Result<std::shared_ptr<qm::dbi::ExecResult>> quelmarkStatement::Exec(std::vector<qm::dbi::Value>) {
  return makeDriverError(m_con.get(), {}, E_319);
}

qm::Result<std::shared_ptr<qm::dbi::Rows>> quelmarkStatement::Query(std::vector<qm::dbi::Value>) {
  return makeDriverError(m_con.get(), {}, E_318);
}

qm::Result<std::shared_ptr<qm::dbi::ExecResult>> quelmarkStatement::ExecContext(const qm::ContextPtr& ctx,
                                                                                std::vector<qm::dbi::NamedValue> args) {
  TraceScope trace(hasLog(m_con.get(), LOG_TRACE), qm::SourceLocation::Current());
  if (trace) trace.Enter(qm::Sprintf("Stmt.ExecContext %v", String()));
  // shared_from_this needs a statement owned by a shared_ptr, which is how newQuelmarkStatement
  // makes it.
  auto r = newQuelmarkResult(shared_from_this(), ctx, hostValuesFromDbi(args));
  if (trace) trace.Leave(qm::Sprintf("Stmt.ExecContext %v err=%v", String(), r.error()));
  std::shared_ptr<qm::dbi::ExecResult> res;
  if (r.has_value()) res = *r;
  if (!r.ok()) {
    // A result can hold a value and an error together, so both go back; without a value only the
    // error does.
    if (res) return qm::Result<std::shared_ptr<qm::dbi::ExecResult>>(res, r.error());
    return r.error();
  }
  return res;
}

qm::Result<std::shared_ptr<qm::dbi::Rows>> quelmarkStatement::QueryContext(const qm::ContextPtr& ctx,
                                                                           std::vector<qm::dbi::NamedValue> args) {
  TraceScope trace(hasLog(m_con.get(), LOG_TRACE), qm::SourceLocation::Current());
  if (trace) trace.Enter(qm::Sprintf("Stmt.QueryContext %v", String()));
  auto r = newQuelmarkRows(shared_from_this(), ctx, hostValuesFromDbi(args), true);
  if (trace) trace.Leave(qm::Sprintf("Stmt.QueryContext %v err=%v", String(), r.error()));
  std::shared_ptr<qm::dbi::Rows> rows;
  if (r.has_value()) rows = *r;
  // rows stays null when r holds no value, and goes back beside the error either way.
  return qm::Result<std::shared_ptr<qm::dbi::Rows>>(rows, r.error());
}

}  // namespace quelmarksql
