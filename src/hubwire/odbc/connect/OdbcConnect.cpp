#include "hubwire/odbc/connect/OdbcConnect.h"

#include "hubwire/common/Handles.h"
#include "hubwire/odbc/dsn/OdbcConnParams.h"
#include "hubwire/odbc/types/OdbcConstants.h"
#include "hubwire/odbc/handles/OdbcCore.h"
#include "hubwire/odbc/handles/OdbcDiagnostics.h"
#include "hubwire/odbc/handles/OdbcEntryPoints.h"
#include "hubwire/odbc/handles/OdbcHandles.h"
#include "hubwire/odbc/handles/OdbcLog.h"
#include "hubwire/odbc/handles/OdbcMessages.h"
#include "platform/Format.h"

namespace hubwire::odbc {
namespace {

// The first line of a refusal and, where it has causes, the first line of the
// last one (the key or value refused): "head: root".
std::string refusalReason(const qm::Error& err) {
  const std::string_view text = err.Text();
  auto firstLine = [](std::string_view s) { return s.substr(0, s.find('\n')); };
  std::string sReason(firstLine(text));
  constexpr std::string_view kCausedBy = "\nCaused by ";
  if (const std::size_t n = text.rfind(kCausedBy); n != std::string_view::npos) {
    const std::string_view root = firstLine(text.substr(n + kCausedBy.size()));
    if (!root.empty() && root != sReason) sReason += ": " + std::string(root);
  }
  return sReason;
}

// Entry 252 for a connection string the driver core refused, with the reason
// on its first line: driver managers and applications show that line (often
// cut after a few hundred bytes), and the cause itself comes only after the
// stack lines.
core::ErrorDescriptor conversionRefused(std::string_view sConnectAPI, std::uint64_t uDbc, const qm::Error& err) {
  const core::ErrorDescriptor d = core::Rep2(core::E_252, sConnectAPI, uDbc);
  const std::string sReason = refusalReason(err);
  return core::ErrorDescriptor(d.ErrorCode(), d.SQLState(), d.EnglishMessage() + ": " + sReason,
                               d.JapaneseMessage() + ": " + sReason);
}

std::string braced(std::string_view s) {
  std::string out = "{";
  for (const char c : s) {
    out += c;
    if (c == '}') out += '}';
  }
  return out + "}";
}

}  // namespace

std::string odbcDriverVersion() {
  const std::string_view s(g_sOdbcDriverVersionBuffer.data());
  const std::size_t nFirst = s.find('=');
  const std::size_t nSecond = s.find('=', nFirst + 1);
  return std::string(s.substr(nFirst + 1, nSecond - nFirst - 1));
}

std::string connectStringFromParts(std::string_view sDSName, std::string_view sUserName, std::string_view sPassword) {
  std::string s = "dsn=" + braced(sDSName) + ";";
  if (!sUserName.empty()) s += "user=" + braced(sUserName) + ";";
  if (!sPassword.empty()) s += "password=" + braced(sPassword) + ";";
  return s;
}

SQLRETURN driverConnect(std::uint64_t& uLog, std::string_view sConnectAPI, SQLSMALLINT ApiTargetType, SQLHDBC hdbc,
                        const DriverConnectArgs& args) {
  const std::uint64_t uDbc = handleNumber(hdbc);
  const bool bDriverConnect = sConnectAPI == "SQLDriverConnect";
  Validated v = validateHandle(uLog, sConnectAPI, SQL_HANDLE_DBC, hdbc);
  if (v.nRet != SQL_SUCCESS) return v.nRet;
  // The connect runs in the connection's turn (the export took it; a
  // worker called directly takes it here): a second connect, a disconnect
  // or the free of the handle on another thread waits for it, and then
  // finds the session it made.
  CallHold turn;
  if (const SQLRETURN n = enterHandleTurn(uLog, sConnectAPI, v.obj, uDbc, turn); n != SQL_SUCCESS) return n;
  OdbcObject& obj = *v.obj;

  // A length that is neither SQL_NTS nor a count, or a negative output
  // capacity: refused before anything connects (read as an empty text, a
  // user name would fall back to the data source's own).
  auto badLength = [](SQLSMALLINT n) { return n < 0 && n != SQL_NTS; };
  const SQLSMALLINT anLengths[] = {args.InConnectionStringLength, args.DSNameLength, args.UserNameLength,
                                   args.PasswordLength};
  for (const SQLSMALLINT n : anLengths) {
    if (badLength(n)) {
      debugf(uLog, "driverConnect for %v ApiTargetType=%v hdbc %v invalid text length %v", sConnectAPI,
             FormatCType(ApiTargetType), uDbc, n);
      return recordError(obj, nullptr, core::Rep3(ODBC_INVALID_LENGTH(), sConnectAPI, uDbc, int{n}));
    }
  }
  if (bDriverConnect && args.fDriverCompletion > SQL_DRIVER_COMPLETE_REQUIRED) {
    debugf(uLog, "driverConnect for %v hdbc %v invalid DriverCompletion %v", sConnectAPI, uDbc,
           args.fDriverCompletion);
    return recordError(obj, nullptr,
                       core::Rep2(ODBC_DRIVER_COMPLETION_INVALID(), uDbc, FormatDriverCompletion(args.fDriverCompletion)));
  }
  if (bDriverConnect && args.BufferLength < 0) {
    debugf(uLog, "driverConnect for %v ApiTargetType=%v hdbc %v invalid BufferLength %v", sConnectAPI,
           FormatCType(ApiTargetType), uDbc, args.BufferLength);
    return recordError(obj, nullptr, core::Rep3(ODBC_INVALID_LENGTH(), sConnectAPI, uDbc, int{args.BufferLength}));
  }

  // A handle whose session is still open keeps it: connecting again would
  // leave that session behind. A number whose binding record is gone no
  // longer stands for a session.
  if (obj.m_uConnHandle != 0 && findConnection(obj.m_uConnHandle)) {
    debugf(uLog, "driverConnect for %v ApiTargetType=%v hdbc %v already connected as %v", sConnectAPI,
           FormatCType(ApiTargetType), uDbc, obj.m_uConnHandle);
    return recordError(obj, nullptr, core::Rep2(ODBC_ALREADY_CONNECTED(), sConnectAPI, uDbc));
  }

  std::string sConnStr;
  if (bDriverConnect) {
    sConnStr = toString(ApiTargetType, args.InConnectionString, args.InConnectionStringLength);
    if (sConnStr.empty()) {
      debugf(uLog, "driverConnect for %v ApiTargetType=%v hdbc %v missing connection string", sConnectAPI,
             FormatCType(ApiTargetType), uDbc);
      return recordError(obj, nullptr, core::Rep2(core::E_279, sConnectAPI, uDbc));
    }
  } else {
    const std::string sDSName = toString(ApiTargetType, args.DSName, args.DSNameLength);
    const std::string sUserName = toString(ApiTargetType, args.UserName, args.UserNameLength);
    const std::string sPassword = toString(ApiTargetType, args.Password, args.PasswordLength);
    debugf(uLog, "driverConnect for %v ApiTargetType=%v hdbc %v parameters from SQLConnect DSName=%v UserName=%v %v",
           sConnectAPI, FormatCType(ApiTargetType), uDbc, escapeForLog(sDSName), escapeForLog(sUserName),
           core::SecretForLog("Password", sPassword));
    if (sDSName.empty()) {
      debugf(uLog, "driverConnect for %v ApiTargetType=%v hdbc %v missing DSName", sConnectAPI,
             FormatCType(ApiTargetType), uDbc);
      return recordError(obj, nullptr, core::Rep2(core::E_277, sConnectAPI, uDbc));
    }
    obj.m_sDSName = sDSName;
    // An empty user name or password is left to the data source's entries
    // and to the logon mechanisms that need neither.
    if (sUserName.empty())
      debugf(uLog, "driverConnect for %v ApiTargetType=%v hdbc %v no UserName given", sConnectAPI,
             FormatCType(ApiTargetType), uDbc);
    if (sPassword.empty())
      debugf(uLog, "driverConnect for %v ApiTargetType=%v hdbc %v no Password given", sConnectAPI,
             FormatCType(ApiTargetType), uDbc);
    sConnStr = connectStringFromParts(sDSName, sUserName, sPassword);
  }
  debugf(uLog, "driverConnect for %v ApiTargetType=%v hdbc %v connection string %v", sConnectAPI,
         FormatCType(ApiTargetType), uDbc, connectionStringForLog(sConnStr));

  ConvertedConnectionString conv = convertConnectionStringToJSON(uLog, sConnectAPI, sConnStr, obj.m_uLoginTimeout);
  if (conv.err) {
    debugf(uLog, "driverConnect for %v ApiTargetType=%v hdbc %v convertConnectionStringToJSON error %v", sConnectAPI,
           FormatCType(ApiTargetType), uDbc, conv.err);
    // A driver error (loading the installer library) stays first and 252
    // follows it; any other failure is the core's refusal of the parameters.
    if (conv.err.Text().rfind("[Version", 0) == 0)
      return recordError(obj, nullptr, core::Rep2(core::E_252, sConnectAPI, uDbc), conv.err);
    return recordError(obj, nullptr, conversionRefused(sConnectAPI, uDbc, conv.err), conv.err);
  }
  uLog = conv.uLog;

  std::uint64_t uConn = 0;
  if (qm::Error err = createConnection(uLog, odbcDriverVersion(), conv.sJSON, uConn)) {
    debugf(uLog, "driverConnect for %v ApiTargetType=%v hdbc %v createConnection error %v", sConnectAPI,
           FormatCType(ApiTargetType), uDbc, err);
    return recordError(obj, nullptr, core::Rep2(core::E_251, sConnectAPI, uDbc), err);
  }
  const std::shared_ptr<LeasedConnection> leased = findConnection(uConn);
  if (!leased) {
    debugf(uLog, "driverConnect for %v hdbc %v no leased connection for handle %v", sConnectAPI, uDbc, uConn);
    return recordError(obj, nullptr, core::Rep3(core::E_271, sConnectAPI, uDbc, uConn));
  }
  if (!leased->m_quelmarkCon) {
    debugf(uLog, "driverConnect for %v hdbc %v leased connection for handle %v has no session", sConnectAPI, uDbc,
           uConn);
    if (qm::Error err = closeConnection(uLog, uConn)) debugf(uLog, "driverConnect closeConnection error %v", err);
    return recordError(obj, nullptr, core::Rep3(core::E_270, sConnectAPI, uDbc, uConn));
  }
  storeConnHandle(obj, uConn);
  if (const SQLRETURN n = applyAttributesAtConnect(uLog, sConnectAPI, hdbc, obj, leased); n != SQL_SUCCESS) {
    // The session is not what the application set up: it does not stay.
    if (qm::Error err = closeConnection(uLog, uConn)) debugf(uLog, "driverConnect closeConnection error %v", err);
    storeConnHandle(obj, 0);
    return n;
  }
  if (debugOn(uLog)) {
    const core::Session session = sessionOf(uConn);
    debugf(uLog, "connected to %v version %v", escapeForLog(session.HostName()),
           escapeForLog(session.DatabaseVersion()));
  }

  if (!bDriverConnect) return SQL_SUCCESS;
  const CopyResult r =
      copyStringToOutput<SQLSMALLINT>(uLog, ApiTargetType, sConnStr, args.OutConnectionString, args.BufferLength,
                                      args.StringLengthPtr, LogValue::Secret);
  if (r.bTruncated) {
    debugf(uLog, "driverConnect for %v hdbc %v output connection string truncated at length %v", sConnectAPI, uDbc,
           r.nCopied);
    recordWarning(obj, leased.get(), core::Rep3(core::E_257, sConnectAPI, uDbc, r.nCopied));
    return SQL_SUCCESS_WITH_INFO;
  }
  return SQL_SUCCESS;
}

SQLRETURN uniSQLConnect(SQLSMALLINT ApiTargetType, SQLHDBC hdbc, ApiText DSName, SQLSMALLINT DSNameLength,
                        ApiText UserName, SQLSMALLINT UserNameLength, ApiText Password, SQLSMALLINT PasswordLength) {
  std::uint64_t uLog = getEnvOdbcLogLevel();
  TraceCall trace(uLog, [&] {
    return qm::Sprintf("SQLConnect ApiTargetType=%v hdbc=%v DSNameLength=%v UserNameLength=%v PasswordLength=%v",
                       FormatCType(ApiTargetType), handleNumber(hdbc), FormatStringLength(DSNameLength),
                       FormatStringLength(UserNameLength), FormatStringLength(PasswordLength));
  });
  DriverConnectArgs args;
  args.DSName = DSName;
  args.DSNameLength = DSNameLength;
  args.UserName = UserName;
  args.UserNameLength = UserNameLength;
  args.Password = Password;
  args.PasswordLength = PasswordLength;
  return trace.Return(driverConnect(uLog, "SQLConnect", ApiTargetType, hdbc, args));
}

SQLRETURN uniSQLDriverConnect(SQLSMALLINT ApiTargetType, SQLHDBC hdbc, SQLHWND hwnd, ApiText InConnectionString,
                              SQLSMALLINT InConnectionStringLength, ApiText OutConnectionString,
                              SQLSMALLINT BufferLength, SQLSMALLINT* StringLengthPtr, SQLUSMALLINT fDriverCompletion) {
  std::uint64_t uLog = getEnvOdbcLogLevel();
  TraceCall trace(uLog, [&] {
    return qm::Sprintf(
        "SQLDriverConnect ApiTargetType=%v hdbc=%v hwnd=%v InConnectionStringLength=%v BufferLength=%v "
        "fDriverCompletion=%v",
        FormatCType(ApiTargetType), handleNumber(hdbc), handleNumber(hwnd), FormatStringLength(InConnectionStringLength),
        BufferLength, FormatDriverCompletion(fDriverCompletion));
  });
  DriverConnectArgs args;
  args.hwnd = hwnd;
  args.InConnectionString = InConnectionString;
  args.InConnectionStringLength = InConnectionStringLength;
  args.OutConnectionString = OutConnectionString;
  args.BufferLength = BufferLength;
  args.StringLengthPtr = StringLengthPtr;
  args.fDriverCompletion = fDriverCompletion;
  return trace.Return(driverConnect(uLog, "SQLDriverConnect", ApiTargetType, hdbc, args));
}

// SQLBrowseConnect: not served (SQLGetFunctions leaves it out). The
// connection string is logged, then the call is refused with HYC00 on the
// connection handle, which stays unconnected; nothing is written to the
// output string or its length.
SQLRETURN uniSQLBrowseConnect(SQLSMALLINT ApiTargetType, SQLHDBC hdbc, ApiText InConnectionString,
                              SQLSMALLINT InConnectionStringLength, ApiText OutConnectionString,
                              SQLSMALLINT BufferLength, SQLSMALLINT* StringLengthPtr) {
  (void)OutConnectionString, (void)StringLengthPtr;  // never written
  std::uint64_t uLog = getEnvOdbcLogLevel();
  const std::uint64_t uDbc = handleNumber(hdbc);
  TraceCall trace(uLog, [&] {
    return qm::Sprintf("SQLBrowseConnect ApiTargetType=%v hdbc=%v InConnectionStringLength=%v BufferLength=%v",
                       FormatCType(ApiTargetType), uDbc, FormatStringLength(InConnectionStringLength), BufferLength);
  });
  Validated v = validateHandle(uLog, "SQLBrowseConnect", SQL_HANDLE_DBC, hdbc);
  if (v.nRet != SQL_SUCCESS) return trace.Return(v.nRet);
  if (debugOn(uLog)) {
    debugf(uLog, "SQLBrowseConnect ApiTargetType=%v hdbc=%v InConnectionString=%v not served",
           FormatCType(ApiTargetType), uDbc,
           connectionStringForLog(toString(ApiTargetType, InConnectionString, InConnectionStringLength)));
  }
  return trace.Return(
      recordError(*v.obj, nullptr, core::Rep2(ODBC_CONNECTION_FUNCTION_NOT_IMPLEMENTED(), "SQLBrowseConnect", uDbc)));
}

SQLRETURN uniSQLDisconnect(SQLHDBC hdbc) {
  std::uint64_t uLog = getEnvOdbcLogLevel();
  const std::uint64_t uDbc = handleNumber(hdbc);
  TraceCall trace(uLog, [&] { return qm::Sprintf("SQLDisconnect hdbc=%v", uDbc); });
  // In the connection's turn (the export's; a worker called directly takes
  // it here), so that a connect on another thread never overlaps the close.
  CallHold turn;
  {
    Validated v = validateHandle(uLog, "SQLDisconnect", SQL_HANDLE_DBC, hdbc);
    if (v.nRet != SQL_SUCCESS) return trace.Return(v.nRet);
    if (const SQLRETURN n = enterHandleTurn(uLog, "SQLDisconnect", v.obj, uDbc, turn); n != SQL_SUCCESS)
      return trace.Return(n);
  }
  WithConnection w = getObjectAndConnectionForConnection(uLog, "SQLDisconnect", hdbc);
  if (w.nRet != SQL_SUCCESS) return trace.Return(w.nRet);
  OdbcObject& obj = *w.obj;
  // The connection's statements and the descriptors allocated on it are
  // freed with the session, as ODBC has it (a driver manager forgets them
  // here): a call on another thread inside one of them ends first, or the
  // disconnect is refused (HY010) and changes nothing.
  ConnectionChildren children;
  if (const SQLRETURN n = holdConnectionChildren(uLog, "SQLDisconnect", obj, uDbc, children); n != SQL_SUCCESS)
    return trace.Return(n);
  const std::uint64_t uConn = obj.m_uConnHandle;
  debugf(uLog, "SQLDisconnect handle %v closing connection %v", uDbc, uConn);
  w.leased.reset();
  const qm::Error err = closeConnection(uLog, uConn);
  storeConnHandle(obj, 0);
  freeConnectionChildren(uLog, "SQLDisconnect", children);
  if (err) {
    // Disconnected all the same; the application hears of the failure: the
    // warning, then the close's own error as the second record (a bulk load
    // rolled back at the close names its rows there), or the link failure
    // where the session was given up, never logged off.
    debugf(uLog, "SQLDisconnect handle %v close error %v", uDbc, err);
    recordWarning(obj, nullptr, core::Rep1(ODBC_DISCONNECT_ERROR(), uDbc));
    recordCloseFailure(obj, err);
    return trace.Return(SQL_SUCCESS_WITH_INFO);
  }
  debugf(uLog, "SQLDisconnect handle %v closed connection", uDbc);
  return trace.Return(SQL_SUCCESS);
}

}  // namespace hubwire::odbc
