// The ODBC layer's own reads of a connection's session, for the
// driver-information call (SQLGetInfo): the session's connection parameters
// and the configuration the server reported at logon, and small queries run
// directly on the connection's pinned connection.
//
// An internal query leaves no trace on any statement: it is not registered
// in the binding layer's rows table and carries no driver directive. It runs
// on the calling thread, bounded by the connection's request timeout (the
// "request_timeout" parameter) when one is set, for the whole query: the
// request, every row and the close.
//
// Every operation takes the log bits, a label that names the calling ODBC
// function in log lines and fills the first placeholder of the errors raised
// here, the connection handle, and its live binding connection or null (the
// operation then looks it up itself, recording E_288 or E_287 on the handle).
// Failures are recorded on the handle's record and answer SQL_ERROR with an
// empty value.
#pragma once

#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "hubwire/odbc/handles/OdbcCore.h"
#include "hubwire/odbc/handles/OdbcHandles.h"
#include "hubwire/odbc/types/OdbcTypes.h"
#include "platform/dbi/Value.h"

namespace hubwire::odbc {

template <class T>
struct WithValue {
  T value{};
  SQLRETURN nRet = SQL_ERROR;
};

// getConnectionParams and getConnectionConfig: what the session behind the
// connection reports (also once it has ended: what it was opened with); no
// request is sent.
WithValue<core::SessionParams> getConnectionParams(std::uint64_t uLog, std::string_view sFunction, SQLHDBC hdbc,
                                                   std::shared_ptr<LeasedConnection> leased);
WithValue<core::ServerConfig> getConnectionConfig(std::uint64_t uLog, std::string_view sFunction, SQLHDBC hdbc,
                                                  std::shared_ptr<LeasedConnection> leased);

using QueryRows = std::vector<std::vector<qm::dbi::Value>>;

// executeQuery: every row of sSQL, each with one value per column. E_234
// when the query fails, E_233 when its columns cannot be read, E_232 when a
// row cannot be read or the rows end with an error (each after the
// underlying failure).
WithValue<QueryRows> executeQuery(std::uint64_t uLog, std::string_view sFunction, SQLHDBC hdbc, OdbcObject& obj,
                                  std::shared_ptr<LeasedConnection> leased, const std::string& sSQL);
// executeQuerySingleValue: the first value of the first row as text (empty
// for no row or a NULL).
WithValue<std::string> executeQuerySingleValue(std::uint64_t uLog, std::string_view sFunction, SQLHDBC hdbc,
                                               OdbcObject& obj, std::shared_ptr<LeasedConnection> leased,
                                               const std::string& sSQL);
// executeQueryStringSet: the first value of every row as text, as a set;
// the query goes out as "/* ODBC <label> */ " followed by sSQL.
WithValue<std::set<std::string>> executeQueryStringSet(std::uint64_t uLog, std::string_view sFunction, SQLHDBC hdbc,
                                                       OdbcObject& obj, std::shared_ptr<LeasedConnection> leased,
                                                       const std::string& sSQL);
// getLanguageSupportMode: the server's language support mode, asked once
// per connection handle and kept in m_sLanguageSupportMode once the server
// answered a non-empty text.
WithValue<std::string> getLanguageSupportMode(std::uint64_t uLog, std::string_view sFunction, SQLHDBC hdbc,
                                              OdbcObject& obj, std::shared_ptr<LeasedConnection> leased);

inline constexpr const char* LANGUAGE_SUPPORT_MODE_QUERY =
    "SELECT InfoData FROM SYX.SYXInfo WHERE InfoKey='LANGUAGE SUPPORT MODE'";

// The text of a value an internal query returned: plain text unchanged, a
// typed value by its text form, a number in decimal, a NULL (a null, an
// absent typed value, an invalid nullable value) as the empty text.
std::string queryValueText(const qm::dbi::Value& v);

}  // namespace hubwire::odbc
