// Connect and disconnect. An ODBC connection handle stands for at most one
// session: a connection handle of the binding layer, opened by
// SQLConnect/SQLDriverConnect through createConnection and closed by
// SQLDisconnect (or SQLFreeHandle) through closeConnection; its number is
// the record's m_uConnHandle (0 while not connected).
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "hubwire/odbc/handles/OdbcHandles.h"
#include "hubwire/odbc/handles/OdbcMarshal.h"
#include "hubwire/odbc/types/OdbcTypes.h"

namespace hubwire::odbc {

namespace detail {
// "ODBC_VERSION_BUFFER=" then the driver version as four two-digit fields
// made from the project version (major, minor, patch, 0), then "=" up to 36
// characters.
constexpr std::array<char, 37> makeOdbcVersionBuffer(const char* pcVersion) {
  std::array<char, 37> a{};
  const char* pcMarker = "ODBC_VERSION_BUFFER=";
  std::size_t n = 0;
  for (const char* p = pcMarker; *p != '\0'; ++p) a[n++] = *p;
  unsigned auFields[4] = {0, 0, 0, 0};
  for (int i = 0; i < 4 && *pcVersion != '\0'; ++i) {
    while (*pcVersion >= '0' && *pcVersion <= '9') auFields[i] = auFields[i] * 10 + unsigned(*pcVersion++ - '0');
    if (*pcVersion == '.') ++pcVersion;
  }
  for (int i = 0; i < 4; ++i) {
    if (i > 0) a[n++] = '.';
    a[n++] = static_cast<char>('0' + auFields[i] / 10 % 10);
    a[n++] = static_cast<char>('0' + auFields[i] % 10);
  }
  while (n < 36) a[n++] = '=';
  a[36] = '\0';
  return a;
}
}  // namespace detail

// g_sOdbcDriverVersionBuffer: the ODBC driver's version stamp, a fixed
// 36-character text "ODBC_VERSION_BUFFER=nn.nn.nn.nn=====".
inline constexpr std::array<char, 37> g_sOdbcDriverVersionBuffer = detail::makeOdbcVersionBuffer(QM_VERSION_TEXT);
// The field between the first and the second "=" of the stamp: the version
// every ODBC connect gives the binding layer (and so every later error text
// of the process), and the driver-information call reports.
std::string odbcDriverVersion();

// driverConnectArgs: the arguments of one connect call. SQLConnect fills
// the data-source name, user name and password; SQLDriverConnect the window
// handle, the connection strings, the output capacity and length pointer and
// the completion mode. The narrow export fills the narrow pointers of the
// texts, the wide export the wide ones.
struct DriverConnectArgs {
  ApiText DSName;
  SQLSMALLINT DSNameLength = 0;
  ApiText UserName;
  SQLSMALLINT UserNameLength = 0;
  ApiText Password;
  SQLSMALLINT PasswordLength = 0;
  SQLHWND hwnd = nullptr;
  ApiText InConnectionString;
  SQLSMALLINT InConnectionStringLength = 0;
  ApiText OutConnectionString;
  SQLSMALLINT BufferLength = 0;  // characters
  SQLSMALLINT* StringLengthPtr = nullptr;
  SQLUSMALLINT fDriverCompletion = 0;
};

// The connect of SQLConnect and SQLDriverConnect (sConnectAPI names which).
// uLog is widened by the handle's bits and the connection string's "log".
// Every completion mode behaves as SQL_DRIVER_NOPROMPT: nothing is shown or
// asked.
SQLRETURN driverConnect(std::uint64_t& uLog, std::string_view sConnectAPI, SQLSMALLINT ApiTargetType, SQLHDBC hdbc,
                        const DriverConnectArgs& args);

// Applies to a session just opened on the handle what was set on the handle
// before (auto-commit off, a transaction isolation level); a failure is
// recorded on the handle (SQL_ERROR).
SQLRETURN applyAttributesAtConnect(std::uint64_t uLog, std::string_view sConnectAPI, SQLHDBC hdbc, OdbcObject& obj,
                                   std::shared_ptr<LeasedConnection> leased);
// The text of SQLConnect: "dsn={...};user={...};password={...};" with each
// value braced and every "}" in it doubled; user and password only when
// not empty.
std::string connectStringFromParts(std::string_view sDSName, std::string_view sUserName, std::string_view sPassword);

}  // namespace hubwire::odbc
