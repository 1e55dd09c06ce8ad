#include "quelmarksql/request/QuelmarkStatement.h"

#include "platform/Format.h"
#include "platform/ReleaseLater.h"
#include "quelmarksql/errors/ErrorUtil.h"
#include "quelmarksql/base/Log.h"
#include "quelmarksql/errors/Messages.h"
#include "quelmarksql/session/QuelmarkConnection.h"
#include "quelmarksql/request/QuelmarkResult.h"
#include "quelmarksql/request/DbiValues.h"
#include "quelmarksql/request/QuelmarkRows.h"
#include "quelmarksql/base/StringUtil.h"
#include "quelmarksql/request/QuelmarkRequest.h"
#include "quelmarksql/values/BindValidation.h"

namespace quelmarksql {

namespace {

// hostValueFromDbi of an argument the statement owns: texts are moved, and
// a batch nobody else holds is taken row by row, each row released once
// converted, so that its two forms are not both held whole. A batch's
// taking stops once pStop has ended (bStopped set, the value left empty).
HostValue takeHostValue(qm::dbi::Value& v, const qm::Context* pStop, bool& bStopped) {
  if (auto* s = v.Get<std::string>()) return HostValue(std::move(*s));
  // Rows handed over whole are taken as they are, where nobody else holds them.
  if (auto* po = v.Get<qm::dbi::ObjectRef>(); po != nullptr && po->use_count() == 1) {
    if (auto* ph = dynamic_cast<HostRowsObject*>(const_cast<qm::dbi::ValueObject*>(po->get()))) {
      if (pStop != nullptr && pStop->Done()) {
        bStopped = true;
        return HostValue();
      }
      return HostValue::Batch(ph->take());
    }
  }
  auto* pb = v.Get<std::shared_ptr<qm::dbi::Batch>>();
  if (pb == nullptr || !*pb || pb->use_count() != 1) return hostValueFromDbi(v);
  qm::dbi::Batch& b = **pb;
  HostBatchRows rows;
  rows.reserve(b.size());
  for (auto& row : b) {
    if (stopsAtRow(pStop, rows.size())) {
      // Both forms' rows so far are released after the call has returned.
      bStopped = true;
      qm::ReleaseLater(std::move(*pb));
      qm::ReleaseLater(std::move(rows));
      return HostValue();
    }
    std::vector<HostValue> r;
    r.reserve(row.size());
    for (auto& x : row)
      r.push_back(x.kind() == qm::dbi::Kind::Batch ? hostValueFromDbi(x) : takeHostValue(x, nullptr, bStopped));
    std::vector<qm::dbi::Value>().swap(row);
    rows.push_back(std::move(r));
  }
  pb->reset();
  return HostValue::Batch(std::move(rows));
}

// The arguments as host values; a front door's extras (the last argument)
// are taken off into extras. A batch whose taking pStop stopped leaves no
// values at all: the request, under that ended context, then ends before
// it starts, as one stopped while the front door read its values.
std::vector<NamedValue> hostValuesFromDbi(std::vector<qm::dbi::NamedValue>&& args,
                                          std::shared_ptr<const RequestExtrasObject>& extras,
                                          const qm::Context* pStop) {
  extras = requestExtrasOf(args);
  if (extras) args.pop_back();
  std::vector<NamedValue> out;
  out.reserve(args.size());
  bool bStopped = false;
  for (auto& a : args) {
    out.push_back(NamedValue{std::move(a.name), a.ordinal, takeHostValue(a.value, pStop, bStopped)});
    if (bStopped) {
      out.clear();
      break;
    }
  }
  args.clear();
  return out;
}

}  // namespace

qm::Result<std::shared_ptr<quelmarkStatement>> newQuelmarkStatement(std::shared_ptr<QuelmarkConnection> con,
                                                                    const qm::ContextPtr&, std::string sRequestText) {
  return std::make_shared<quelmarkStatement>(std::move(con), std::move(sRequestText));
}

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
  std::shared_ptr<const RequestExtrasObject> extras;
  std::vector<NamedValue> values = hostValuesFromDbi(std::move(args), extras, ctx.get());
  auto r = newQuelmarkResult(shared_from_this(), ctx, std::move(values), extras.get());
  if (trace) trace.Leave(qm::Sprintf("Stmt.ExecContext %v err=%v", String(), r.error()));
  std::shared_ptr<qm::dbi::ExecResult> res;
  if (r.has_value()) res = *r;
  if (!r.ok()) {
    if (res) return qm::Result<std::shared_ptr<qm::dbi::ExecResult>>(res, r.error());
    return r.error();
  }
  return res;
}

qm::Result<std::shared_ptr<qm::dbi::Rows>> quelmarkStatement::QueryContext(const qm::ContextPtr& ctx,
                                                                           std::vector<qm::dbi::NamedValue> args) {
  TraceScope trace(hasLog(m_con.get(), LOG_TRACE), qm::SourceLocation::Current());
  if (trace) trace.Enter(qm::Sprintf("Stmt.QueryContext %v", String()));
  std::shared_ptr<const RequestExtrasObject> extras;
  std::vector<NamedValue> values = hostValuesFromDbi(std::move(args), extras, ctx.get());
  auto r = newQuelmarkRows(shared_from_this(), ctx, std::move(values), true, extras.get());
  if (trace) trace.Leave(qm::Sprintf("Stmt.QueryContext %v err=%v", String(), r.error()));
  std::shared_ptr<qm::dbi::Rows> rows;
  if (r.has_value()) rows = *r;
  return qm::Result<std::shared_ptr<qm::dbi::Rows>>(rows, r.error());
}

}  // namespace quelmarksql
