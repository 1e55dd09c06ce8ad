// Connection strings and data sources: every ODBC connection is opened from
// one connection string ("key=value;key={braced;value}..."), which becomes
// the connection-parameter JSON object the driver core accepts. The ODBC
// keys the core spells differently are renamed, the entries of a named data
// source (read from "odbc.ini" through the installer library) fill in the
// keys the string does not give, the core validates the result, and three
// keys describing the ODBC client are added. Nothing here opens a
// connection or touches a handle.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/Error.h"
#include "platform/Result.h"

namespace hubwire::odbc {

// Key to value; keys lower-case, a later pair replacing an earlier one.
using ParamMap = std::map<std::string, std::string>;

// The size of the buffer every data-source read hands the installer.
inline constexpr int DSN_RESULT_BUFFER_SIZE = 20000;

// The pairs of a connection string in their order (a key may repeat).
// Never fails: malformed text yields odd keys that the core then refuses.
//   - the key is the text before the first "=", trimmed and lower-cased;
//   - a value that starts right after "=" with "{" runs to the first "}"
//     not doubled ("}}" stands for "}"), untrimmed, and may hold ";";
//     without a closing brace it is the rest (one trailing ";" removed);
//   - any other value runs to the next ";" and is trimmed;
//   - text after the last pair without "=" is ignored.
std::vector<std::pair<std::string, std::string>> connectionStringPairs(std::string_view sConnStr);
// The same as a map (the last value of a key wins).
ParamMap parseConnectionString(std::uint64_t uLog, std::string_view sConnStr);

// The key names of the data source's section of "odbc.ini", as the
// installer spells them; empty for a data source that does not exist. The
// error is the installer library's load error.
qm::Result<std::vector<std::string>> getDsnKeys(std::uint64_t uLog, std::string_view sDsn);
// One key's value; empty when absent.
qm::Result<std::string> getDsnValue(std::uint64_t uLog, std::string_view sDsn, std::string_view sKey);
// The section's entries, keys trimmed and lower-cased.
qm::Result<ParamMap> getDsnParams(std::uint64_t uLog, std::string_view sDsn);

// The outcome of a conversion: the JSON text, the log bits in force from
// now on (those given, widened by the "log" bits the parameters carry), and
// the error (the installer's load error, or the core's refusal of the
// parameters, unchanged; the log bits are then the ones given).
struct ConvertedConnectionString {
  std::string sJSON;
  std::uint64_t uLog = 0;
  qm::Error err;
};
// sConnectAPI: "SQLConnect" or "SQLDriverConnect", named in
// "client_datasource". uLoginTimeout: the connection handle's login
// time-out in seconds (0: none), the "logon_timeout" of a string and data
// source that give none.
ConvertedConnectionString convertConnectionStringToJSON(std::uint64_t uLog, std::string_view sConnectAPI,
                                                        std::string_view sConnStr, std::uint32_t uLoginTimeout = 0);

// A key as the parser and the data-source reader store it: white space
// trimmed at both ends, ASCII letters lower-cased.
std::string lowerTrimmedKey(std::string_view sKey);
// One pair for a log line: "key=value" with outside text escaped, or the key
// and the value's length only for a key that holds a secret ("password",
// "pwd", "logdata", the proxy passwords).
std::string pairForLog(std::string_view sKey, std::string_view sValue);
// A connection string for a log line: its pairs as pairForLog writes them,
// separated by ";". The text itself is never written.
std::string connectionStringForLog(std::string_view sConnStr);
// A parameter map for a log line, the same way.
std::string paramMapForLog(const ParamMap& map);

}  // namespace hubwire::odbc
