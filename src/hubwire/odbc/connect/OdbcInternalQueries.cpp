/*
 * Runs the driver's own queries on an ODBC connection and reads its session's parameters and
 * configuration, handing each result back beside an ODBC return code. A caller may pass a leased
 * connection; without a usable one, the handle's own is looked up. The single-value and string-set
 * queries both go through executeQuery, which collects the rows in memory, and then turn
 * first-column values into text with queryValueText. The language support mode sits on top of the
 * single-value query and is kept on the handle's record once a non-empty answer has come back.
 */
#include "hubwire/odbc/connect/OdbcInternalQueries.h"

#include <chrono>
#include <type_traits>
#include <utility>
#include <variant>

#include "hubwire/odbc/types/OdbcConstants.h"
#include "hubwire/odbc/handles/OdbcDiagnostics.h"
#include "hubwire/odbc/handles/OdbcLog.h"
#include "platform/Context.h"
#include "platform/Format.h"
#include "quelmarksql/api/Values.h"

namespace hubwire::odbc {
namespace {

// Lets the visitor in queryValueText choose its branch at compile time, since only the Nullable
// alternatives have the valid and value members it reads.
template <class T>
struct IsNullable : std::false_type {};
template <class T>
struct IsNullable<qm::dbi::Nullable<T>> : std::true_type {};

// The connection to run on: the one given, else the handle's own, looked up
// with its failures recorded on the handle.
std::shared_ptr<LeasedConnection> connectionFor(std::uint64_t uLog, std::string_view sFunction, SQLHDBC hdbc,
                                                std::shared_ptr<LeasedConnection> leased) {
  // A lease without an m_con counts as no lease, because executeQuery calls through that pointer.
  if (leased && leased->m_con) return leased;
  WithConnection w = getObjectAndConnectionForConnection(uLog, sFunction, hdbc);
  return w.nRet == SQL_SUCCESS ? std::move(w.leased) : nullptr;
}

// The default argument for where is evaluated at the call, so the log names the caller's position.
// The text is built by the caller even when the timing bit is off.
void timingf(std::uint64_t uLog, const std::string& s, qm::SourceLocation where = qm::SourceLocation::Current()) {
  if ((uLog & ODBC_LOG_TIMING) != 0) logLine(uLog, ODBC_LOG_TIMING, "TIMING", s, where);
}

}  // namespace

// SQL NULL, an invalid Nullable and an absent object value all give the empty string, so a caller
// cannot tell them from an empty text.
std::string queryValueText(const qm::dbi::Value& v) {
  if (v.IsNull()) return {};
  // An object is converted to a host value first and uses that value's own String(). One that
  // converts to something else falls through to the general formatting below.
  if (v.Get<qm::dbi::ObjectRef>() != nullptr) {
    const core::HostValue h = core::FromDbiValue(v);
    if (const auto* q = h.get<core::QuelmarkValue>()) return q->m_bPresent ? q->String() : std::string();
  }
  if (const auto* s = v.Get<std::string>()) return *s;
  return std::visit(
      [&](const auto& x) -> std::string {
        using T = std::decay_t<decltype(x)>;
        // Unwraps a valid Nullable before formatting, so that one holding 5 prints the same text
        // as a plain 5.
        if constexpr (IsNullable<T>::value) {
          if (!x.valid) return {};
          return qm::Sprintf("%v", qm::dbi::Value(x.value));
        } else {
          return qm::Sprintf("%v", v);
        }
      },
      v.storage());
}

WithValue<core::SessionParams> getConnectionParams(std::uint64_t uLog, std::string_view sFunction, SQLHDBC hdbc,
                                                   std::shared_ptr<LeasedConnection> leased) {
  WithValue<core::SessionParams> r;
  TraceCall trace(uLog, [&] { return qm::Sprintf("getConnectionParams sFunction=%v hdbc=%v", sFunction, handleNumber(hdbc)); });
  leased = connectionFor(uLog, sFunction, hdbc, std::move(leased));
  if (!leased) return r.nRet = trace.Return(SQL_ERROR), r;
  // The record is looked up again for its connection number, as only the raw handle is passed in.
  // If it is not found, 0 stands for the number.
  const OdbcObjectPtr obj = findHandle(handleNumber(hdbc));
  r.value = connectionSession(leased.get(), obj ? obj->m_uConnHandle : 0).Params();
  r.nRet = trace.Return(SQL_SUCCESS);
  return r;
}

WithValue<core::ServerConfig> getConnectionConfig(std::uint64_t uLog, std::string_view sFunction, SQLHDBC hdbc,
                                                  std::shared_ptr<LeasedConnection> leased) {
  WithValue<core::ServerConfig> r;
  TraceCall trace(uLog, [&] { return qm::Sprintf("getConnectionConfig sFunction=%v hdbc=%v", sFunction, handleNumber(hdbc)); });
  leased = connectionFor(uLog, sFunction, hdbc, std::move(leased));
  if (!leased) return r.nRet = trace.Return(SQL_ERROR), r;
  const OdbcObjectPtr obj = findHandle(handleNumber(hdbc));
  r.value = connectionSession(leased.get(), obj ? obj->m_uConnHandle : 0).Configuration();
  r.nRet = trace.Return(SQL_SUCCESS);
  return r;
}

WithValue<QueryRows> executeQuery(std::uint64_t uLog, std::string_view sFunction, SQLHDBC hdbc, OdbcObject& obj,
                                  std::shared_ptr<LeasedConnection> leased, const std::string& sSQL) {
  const std::uint64_t uDbc = handleNumber(hdbc);
  WithValue<QueryRows> r;
  TraceCall trace(uLog, [&] {
    return qm::Sprintf("executeQuery sFunction=%v hdbc=%v sSQL=%v", sFunction, uDbc, escapeForLog(sSQL));
  });
  leased = connectionFor(uLog, sFunction, hdbc, std::move(leased));
  if (!leased) return r.nRet = trace.Return(SQL_ERROR), r;
  // The common exit for failures once a connection is held: it records the given entry with its
  // cause on the handle and returns the result without rows. Because r is captured by reference,
  // the caller gets the code set here.
  auto fail = [&](const core::Error2Factory& entry, const qm::Error& err) {
    r.value.clear();  // rows read before a failure are dropped
    r.nRet = trace.Return(recordError(obj, leased.get(), core::Rep2(entry, sFunction, uDbc), err));
    return r;
  };

  // Not the connection's cancellation context: a cancel meant for the
  // application's requests leaves the driver's own alone. The request
  // timeout bounds the whole query.
  qm::ContextPtr ctx = qm::Context::Background();
  qm::CancelFunc cancel;
  // Taken from the session of the handle's own number, not from the lease passed in. With 0 the
  // background context stays and the query has no deadline; with 30 it must finish, row reading
  // included, within 30 seconds.
  const std::uint32_t uTimeout = sessionOf(obj.m_uConnHandle).Params().M_uRequestTimeout;
  if (uTimeout != 0) std::tie(ctx, cancel) = qm::Context::WithTimeout(ctx, std::chrono::seconds(uTimeout));
  // Releases the timeout on every return path. The function is empty when no timeout was set,
  // hence the test. Being declared before closeAtEnd, this guard is destroyed after it, so the
  // cursor is closed while its context is still live.
  struct CancelAtEnd {
    qm::CancelFunc& f;
    ~CancelAtEnd() {
      if (f) f();
    }
  } cancelAtEnd{cancel};

  // Measures the Query call only; the time spent fetching rows below is not in the figure.
  const auto t0 = std::chrono::steady_clock::now();
  qm::Result<std::shared_ptr<qm::dbi::Cursor>> cursor = leased->m_con->Query(ctx, sSQL);
  timingf(uLog, qm::Sprintf("executeQuery sFunction=%v hdbc=%v query took %v ms", sFunction, uDbc,
                            std::chrono::duration_cast<std::chrono::milliseconds>(
                                std::chrono::steady_clock::now() - t0)
                                .count()));
  // A successful result with a null cursor is also a failure and gets an error text of its own,
  // since there would be nothing to read or close.
  if (!cursor.ok() || !cursor.value()) {
    const qm::Error err = cursor.ok() ? qm::Error::New("the query gave no rows") : cursor.error();
    debugf(uLog, "executeQuery sFunction=%v hdbc=%v query failed: %v", sFunction, uDbc, err);
    return fail(core::E_234, err);
  }
  const std::shared_ptr<qm::dbi::Cursor> rows = cursor.value();
  struct CloseAtEnd {
    const std::shared_ptr<qm::dbi::Cursor>& rows;
    ~CloseAtEnd() { rows->Close(); }
  } closeAtEnd{rows};
  debugf(uLog, "executeQuery sFunction=%v hdbc=%v obtained a cursor", sFunction, uDbc);

  qm::Result<std::vector<std::string>> columns = rows->Columns();
  if (!columns.ok()) {
    debugf(uLog, "executeQuery sFunction=%v hdbc=%v columns failed: %v", sFunction, uDbc, columns.error());
    return fail(core::E_233, columns.error());
  }
  const std::size_t nColumns = columns.value().size();
  std::vector<qm::dbi::Value> row;
  // Each stored row is brought to exactly nColumns values, so callers can index by column. The row
  // is moved into the result, and the fresh empty one keeps the next fetch from starting with a
  // moved-from vector.
  while (rows->Next(row)) {
    row.resize(nColumns);
    r.value.push_back(std::move(row));
    row = {};
  }
  // Next returning false ends the loop both at the last row and on a failure; Err tells them
  // apart. Without this check a broken read would pass as a shorter result.
  if (qm::Error err = rows->Err()) {
    debugf(uLog, "executeQuery sFunction=%v hdbc=%v reading rows failed: %v", sFunction, uDbc, err);
    return fail(core::E_232, err);
  }
  debugf(uLog, "executeQuery sFunction=%v hdbc=%v returned %v row(s)", sFunction, uDbc, r.value.size());
  r.nRet = trace.Return(SQL_SUCCESS);
  return r;
}

WithValue<std::string> executeQuerySingleValue(std::uint64_t uLog, std::string_view sFunction, SQLHDBC hdbc,
                                               OdbcObject& obj, std::shared_ptr<LeasedConnection> leased,
                                               const std::string& sSQL) {
  WithValue<std::string> r;
  TraceCall trace(uLog, [&] {
    return qm::Sprintf("executeQuerySingleValue sFunction=%v hdbc=%v sSQL=%v", sFunction, handleNumber(hdbc),
                       escapeForLog(sSQL));
  });
  WithValue<QueryRows> q = executeQuery(uLog, sFunction, hdbc, obj, std::move(leased), sSQL);
  if (q.nRet != SQL_SUCCESS) return r.nRet = trace.Return(q.nRet), r;
  // Takes the first column of the first row and ignores the others, though they were all fetched.
  // No rows at all is still a success, with an empty value.
  if (!q.value.empty() && !q.value.front().empty()) r.value = queryValueText(q.value.front().front());
  debugf(uLog, "executeQuerySingleValue sFunction=%v hdbc=%v sValue=%v", sFunction, handleNumber(hdbc),
         escapeForLog(r.value));
  r.nRet = trace.Return(SQL_SUCCESS);
  return r;
}

WithValue<std::set<std::string>> executeQueryStringSet(std::uint64_t uLog, std::string_view sFunction, SQLHDBC hdbc,
                                                       OdbcObject& obj, std::shared_ptr<LeasedConnection> leased,
                                                       const std::string& sSQL) {
  WithValue<std::set<std::string>> r;
  const std::string sQuery = qm::Sprintf("/* ODBC %v */ %v", sFunction, sSQL);
  TraceCall trace(uLog, [&] {
    return qm::Sprintf("executeQueryStringSet sFunction=%v hdbc=%v sSQL=%v", sFunction, handleNumber(hdbc),
                       escapeForLog(sQuery));
  });
  debugf(uLog, "executeQueryStringSet sFunction=%v hdbc=%v sSQL=%v", sFunction, handleNumber(hdbc),
         escapeForLog(sQuery));
  WithValue<QueryRows> q = executeQuery(uLog, sFunction, hdbc, obj, std::move(leased), sQuery);
  if (q.nRet != SQL_SUCCESS) return r.nRet = trace.Return(q.nRet), r;
  // The set drops duplicates and sorts, so the query's row order is lost: "b", "a", "b" gives "a",
  // "b". A NULL goes in as the empty string.
  for (const auto& row : q.value)
    if (!row.empty()) r.value.insert(queryValueText(row.front()));
  r.nRet = trace.Return(SQL_SUCCESS);
  return r;
}

WithValue<std::string> getLanguageSupportMode(std::uint64_t uLog, std::string_view sFunction, SQLHDBC hdbc,
                                              OdbcObject& obj, std::shared_ptr<LeasedConnection> leased) {
  WithValue<std::string> r;
  TraceCall trace(uLog, [&] {
    return qm::Sprintf("getLanguageSupportMode sFunction=%v hdbc=%v", sFunction, handleNumber(hdbc));
  });
  // A cached mode is returned without touching the lease or the connection, so this path succeeds
  // without checking that the session is still usable.
  if (!obj.m_sLanguageSupportMode.empty()) {
    debugf(uLog, "getLanguageSupportMode sFunction=%v hdbc=%v returning cached m_sLanguageSupportMode=%v", sFunction,
           handleNumber(hdbc), escapeForLog(obj.m_sLanguageSupportMode));
    r.value = obj.m_sLanguageSupportMode;
    r.nRet = trace.Return(SQL_SUCCESS);
    return r;
  }
  r = executeQuerySingleValue(uLog, sFunction, hdbc, obj, std::move(leased), LANGUAGE_SUPPORT_MODE_QUERY);
  // Only a successful, non-empty answer is cached. After a failure or an empty value the field
  // stays empty and the next call runs the query again.
  if (r.nRet == SQL_SUCCESS && !r.value.empty()) obj.m_sLanguageSupportMode = r.value;
  trace.Return(r.nRet);
  return r;
}

}  // namespace hubwire::odbc
