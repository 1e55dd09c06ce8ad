// Environment and connection attributes, end of transaction and native SQL.
//
// The environment keeps the ODBC version (3 or 3.80) and takes the values in
// effect of its other attributes; a value it does not serve is refused. A
// connection attribute either takes effect and is given back (auto-commit
// and the transaction isolation on the session, the login time-out at the
// next connect, the quiet-mode window), or keeps the value in effect with
// 01S02 where another one would do (access mode, time-outs, packet size,
// metadata identifiers, the cursor library), or is refused: HYC00 for what
// the driver does not offer (translation, tracing to a file, asynchronous
// calls, enlistment, a current catalog, pooling resets), HY024 for a value
// no setting has, HY092 for an attribute it does not know or one that can
// only be read. SQLGetEnvAttr and SQLGetConnectAttr answer the values in
// effect. Commit, rollback and native SQL are requests of driver directives
// run on the connection's pinned binding connection.
#include <chrono>
#include <cstring>
#include <optional>

#include "hubwire/common/Handles.h"
#include "hubwire/odbc/types/OdbcConstants.h"
#include "hubwire/odbc/handles/OdbcCore.h"
#include "hubwire/odbc/handles/OdbcDiagnostics.h"
#include "hubwire/odbc/handles/OdbcEntryPoints.h"
#include "hubwire/odbc/handles/OdbcHandles.h"
#include "hubwire/odbc/handles/OdbcLog.h"
#include "hubwire/odbc/handles/OdbcMarshal.h"
#include "hubwire/odbc/handles/OdbcMessages.h"
#include "platform/Context.h"
#include "platform/Format.h"

namespace hubwire::odbc {
namespace {

constexpr const char* COMMIT_REQUEST = "{fn quelmark_commit}";
constexpr const char* ROLLBACK_REQUEST = "{fn quelmark_rollback}";
constexpr const char* NATIVE_SQL_DIRECTIVE = "{fn quelmark_nativesql}";
constexpr const char* ISOLATION_RU_REQUEST = "set session characteristics as transaction isolation level ru";
constexpr const char* ISOLATION_SR_REQUEST = "set session characteristics as transaction isolation level sr";

constexpr SQLUINTEGER SQL_TXN_READ_UNCOMMITTED = 1;
constexpr SQLUINTEGER SQL_TXN_READ_COMMITTED = 2;
constexpr SQLUINTEGER SQL_TXN_REPEATABLE_READ = 4;
constexpr SQLUINTEGER SQL_MODE_READ_ONLY = 1;
constexpr SQLUINTEGER SQL_CUR_USE_IF_NEEDED = 0;
constexpr SQLUINTEGER SQL_CUR_USE_ODBC = 1;
constexpr SQLUINTEGER SQL_OPT_TRACE_ON = 1;

template <class T>
void writeValue(SQLPOINTER p, T v) {
  if (p != nullptr) std::memcpy(p, &v, sizeof v);
}

// The integer value in effect of an environment attribute; none for an
// attribute that is not one.
std::optional<SQLINTEGER> envAttributeInEffect(const OdbcObject& env, SQLINTEGER Attribute) {
  switch (Attribute) {
    case SQL_ATTR_ODBC_VERSION: return env.m_nOdbcVersion != 0 ? env.m_nOdbcVersion : SQL_OV_ODBC3;
    case SQL_ATTR_CONNECTION_POOLING: return static_cast<SQLINTEGER>(SQL_CP_OFF);
    case SQL_ATTR_CP_MATCH: return static_cast<SQLINTEGER>(SQL_CP_STRICT_MATCH);
    case SQL_ATTR_OUTPUT_NTS: return SQL_TRUE;
    default: return std::nullopt;
  }
}

// What SQLGetConnectAttr answers for a standard attribute other than
// auto-commit: a 32-bit integer, a text (empty) or a pointer (null).
struct ConnectAttribute {
  enum class Kind { Integer, Text, Pointer, Refused } kind = Kind::Refused;
  SQLUINTEGER uValue = 0;
};

ConnectAttribute connectAttributeInEffect(const OdbcObject& dbc, SQLINTEGER Attribute, bool bAlive) {
  using K = ConnectAttribute::Kind;
  switch (Attribute) {
    case SQL_ATTR_ACCESS_MODE: return {K::Integer, SQL_MODE_READ_WRITE};
    case SQL_ATTR_LOGIN_TIMEOUT: return {K::Integer, dbc.m_uLoginTimeout};
    case SQL_ATTR_TRACE: return {K::Integer, SQL_OPT_TRACE_OFF};
    case SQL_ATTR_TRANSLATE_OPTION: return {K::Integer, 0};
    case SQL_ATTR_TXN_ISOLATION:
      return {K::Integer, dbc.m_uTxnIsolation != 0 ? dbc.m_uTxnIsolation : SQL_TXN_SERIALIZABLE};
    case SQL_ATTR_ODBC_CURSORS: return {K::Integer, SQL_CUR_USE_DRIVER};
    case SQL_ATTR_PACKET_SIZE: return {K::Integer, 0};
    case SQL_ATTR_CONNECTION_TIMEOUT: return {K::Integer, 0};
    case SQL_ATTR_DISCONNECT_BEHAVIOR: return {K::Integer, SQL_DB_RETURN_TO_POOL};
    case SQL_ATTR_ASYNC_ENABLE: return {K::Integer, SQL_ASYNC_ENABLE_OFF};
    case SQL_ATTR_ASYNC_DBC_FUNCTIONS_ENABLE: return {K::Integer, SQL_ASYNC_DBC_ENABLE_OFF};
    case SQL_ATTR_CONNECTION_DEAD: return {K::Integer, bAlive ? SQL_CD_FALSE : SQL_CD_TRUE};
    case SQL_ATTR_AUTO_IPD: return {K::Integer, static_cast<SQLUINTEGER>(SQL_FALSE)};
    case SQL_ATTR_METADATA_ID: return {K::Integer, static_cast<SQLUINTEGER>(SQL_FALSE)};
    case SQL_ATTR_TRACEFILE:
    case SQL_ATTR_TRANSLATE_LIB:
    case SQL_ATTR_CURRENT_CATALOG: return {K::Text, 0};
    case SQL_ATTR_QUIET_MODE: return {K::Pointer, 0};  // answered from the handle
    case SQL_ATTR_ENLIST_IN_DTC:
    case SQL_ATTR_ENLIST_IN_XA:
    case SQL_ATTR_ASYNC_DBC_EVENT:
    case SQL_ATTR_ASYNC_DBC_NOTIFICATION_CALLBACK:
    case SQL_ATTR_ASYNC_DBC_NOTIFICATION_CONTEXT: return {K::Pointer, 0};
    default: return {};  // unknown, or set-only (SQL_ATTR_ANSI_APP, SQL_ATTR_RESET_CONNECTION, ...)
  }
}

void timingf(std::uint64_t uLog, const std::string& s, qm::SourceLocation where = qm::SourceLocation::Current()) {
  if ((uLog & ODBC_LOG_TIMING) != 0) logLine(uLog, ODBC_LOG_TIMING, "TIMING", s, where);
}

// The text of a result column's value; none for a value that has no text.
std::optional<std::string> valueText(const qm::dbi::Value& v) {
  if (const std::string* s = v.Get<std::string>()) return *s;
  if (const auto* n = v.Get<qm::dbi::Nullable<std::string>>()) return n->valid ? n->value : std::string();
  if (const qm::dbi::ObjectRef* obj = v.Get<qm::dbi::ObjectRef>(); obj != nullptr && *obj) return (*obj)->String();
  if (v.IsNull()) return std::string();
  return std::nullopt;
}

}  // namespace

// executeRequest: one request without rows on the connection's pinned
// binding connection (below).
SQLRETURN executeRequest(std::uint64_t uLog, std::string_view sFunction, SQLHDBC hdbc, OdbcObject& obj,
                         std::shared_ptr<LeasedConnection> leased, const std::string& sRequest);

// ---- Environment attributes ----

SQLRETURN uniSQLSetEnvAttr(SQLHENV EnvironmentHandle, SQLINTEGER Attribute, SQLPOINTER ValuePtr,
                           SQLINTEGER StringLength) {
  std::uint64_t uLog = getEnvOdbcLogLevel();
  const std::uint64_t uEnv = handleNumber(EnvironmentHandle);
  TraceCall trace(uLog, [&] {
    return qm::Sprintf("SQLSetEnvAttr EnvironmentHandle=%v Attribute=%v ValuePtr=%v StringLength=%v", uEnv,
                       FormatEnvAttribute(Attribute), reinterpret_cast<std::uintptr_t>(ValuePtr),
                       FormatBufferLength(StringLength));
  });
  Validated v = validateHandle(uLog, "SQLSetEnvAttr", SQL_HANDLE_ENV, EnvironmentHandle);
  if (v.nRet != SQL_SUCCESS) return trace.Return(v.nRet);
  const auto nValue = static_cast<SQLINTEGER>(reinterpret_cast<std::intptr_t>(ValuePtr));
  if (Attribute != SQL_ATTR_ODBC_VERSION) {
    // The value in effect of a known attribute is taken as it is; another
    // value asks for what the driver does not do (its own connection pool,
    // texts without their terminator).
    if (const std::optional<SQLINTEGER> nInEffect = envAttributeInEffect(*v.obj, Attribute)) {
      if (nValue == *nInEffect) return trace.Return(SQL_SUCCESS);
      debugf(uLog, "SQLSetEnvAttr EnvironmentHandle=%v Attribute=%v value %v not supported", uEnv,
             FormatEnvAttribute(Attribute), nValue);
      return trace.Return(recordError(*v.obj, nullptr,
                                      core::Rep4(ODBC_ATTRIBUTE_NOT_IMPLEMENTED(), "SQLSetEnvAttr", uEnv,
                                                 FormatEnvAttribute(Attribute), nValue)));
    }
    debugf(uLog, "SQLSetEnvAttr EnvironmentHandle=%v unsupported Attribute=%v", uEnv, FormatEnvAttribute(Attribute));
    return trace.Return(recordError(*v.obj, nullptr, core::Rep2(core::E_260, uEnv, FormatEnvAttribute(Attribute))));
  }
  const bool bExpected = nValue == SQL_OV_ODBC3 || nValue == SQL_OV_ODBC3_80;
  debugf(uLog, "SQLSetEnvAttr Value=%v bExpected=%v", nValue, bExpected);
  if (!bExpected)
    return trace.Return(
        recordError(*v.obj, nullptr, core::Rep3(core::E_261, uEnv, FormatEnvAttribute(Attribute), nValue)));
  v.obj->m_nOdbcVersion = nValue;
  return trace.Return(SQL_SUCCESS);
}

SQLRETURN uniSQLGetEnvAttr(SQLHENV EnvironmentHandle, SQLINTEGER Attribute, SQLPOINTER ValuePtr,
                           SQLINTEGER BufferLength, SQLINTEGER* StringLengthPtr) {
  std::uint64_t uLog = getEnvOdbcLogLevel();
  const std::uint64_t uEnv = handleNumber(EnvironmentHandle);
  TraceCall trace(uLog, [&] {
    return qm::Sprintf("SQLGetEnvAttr EnvironmentHandle=%v Attribute=%v BufferLength=%v", uEnv,
                       FormatEnvAttribute(Attribute), FormatBufferLength(BufferLength));
  });
  Validated v = validateHandle(uLog, "SQLGetEnvAttr", SQL_HANDLE_ENV, EnvironmentHandle);
  if (v.nRet != SQL_SUCCESS) return trace.Return(v.nRet);
  if (Attribute == SQL_ATTR_APPLICATION_KEY) {
    // Kept by the driver manager; the driver has none: an empty text.
    if (ValuePtr != nullptr && BufferLength < 0)
      return trace.Return(
          recordError(*v.obj, nullptr, core::Rep3(ODBC_INVALID_LENGTH(), "SQLGetEnvAttr", uEnv, BufferLength)));
    if (ValuePtr != nullptr && BufferLength > 0) *static_cast<char*>(ValuePtr) = '\0';
    if (StringLengthPtr != nullptr) *StringLengthPtr = 0;
    return trace.Return(SQL_SUCCESS);
  }
  const std::optional<SQLINTEGER> nValue = envAttributeInEffect(*v.obj, Attribute);
  if (!nValue) {
    debugf(uLog, "SQLGetEnvAttr EnvironmentHandle=%v unknown Attribute=%v", uEnv, FormatEnvAttribute(Attribute));
    return trace.Return(
        recordError(*v.obj, nullptr, core::Rep2(ODBC_GET_ENV_ATTR_INVALID(), uEnv, FormatEnvAttribute(Attribute))));
  }
  debugf(uLog, "SQLGetEnvAttr EnvironmentHandle=%v Attribute=%v Value=%v", uEnv, FormatEnvAttribute(Attribute),
         *nValue);
  writeValue<SQLINTEGER>(ValuePtr, *nValue);
  return trace.Return(SQL_SUCCESS);
}

// ---- Connection attributes ----

SQLRETURN uniSQLSetConnectAttr(SQLSMALLINT ApiTargetType, SQLHDBC hdbc, SQLINTEGER Attribute, SQLPOINTER ValuePtr,
                               SQLINTEGER StringLength) {
  std::uint64_t uLog = getEnvOdbcLogLevel();
  const std::uint64_t uDbc = handleNumber(hdbc);
  const std::string sFunction = qm::Sprintf("SQLSetConnectAttr Attribute=%v", FormatAttribute(Attribute));
  TraceCall trace(uLog, [&] {
    return qm::Sprintf("SQLSetConnectAttr ApiTargetType=%v hdbc=%v Attribute=%v ValuePtr=%v StringLength=%v",
                       FormatCType(ApiTargetType), uDbc, FormatAttribute(Attribute),
                       reinterpret_cast<std::uintptr_t>(ValuePtr), FormatBufferLength(StringLength));
  });
  // Integer values come as the argument itself; a window handle or text
  // pointer is kept or refused, never followed.
  const std::uintptr_t uWhole = reinterpret_cast<std::uintptr_t>(ValuePtr);
  const auto uValue = static_cast<SQLUINTEGER>(uWhole);
  Validated v = validateHandle(uLog, sFunction, SQL_HANDLE_DBC, hdbc);
  if (v.nRet != SQL_SUCCESS) return trace.Return(v.nRet);
  OdbcObject& obj = *v.obj;
  // Auto-commit and the isolation level are the session's; set before the
  // connect (driver managers hand such settings on before they connect) they
  // are kept for it.
  const bool bConnected = obj.m_uConnHandle != 0 && findConnection(obj.m_uConnHandle) != nullptr;
  const std::string sAttribute = FormatAttribute(Attribute);
  auto notImplemented = [&] {
    debugf(uLog, "%v hdbc=%v value %v not supported", sFunction, uDbc, uWhole);
    return trace.Return(recordError(
        obj, nullptr, core::Rep4(ODBC_ATTRIBUTE_NOT_IMPLEMENTED(), "SQLSetConnectAttr", uDbc, sAttribute, uWhole)));
  };
  auto invalidValue = [&] {
    debugf(uLog, "%v hdbc=%v invalid value %v", sFunction, uDbc, uWhole);
    return trace.Return(recordError(
        obj, nullptr, core::Rep4(ODBC_ATTR_VALUE_INVALID(), "SQLSetConnectAttr", uDbc, sAttribute, uWhole)));
  };
  auto kept = [&](std::string_view sInEffect) {
    debugf(uLog, "%v hdbc=%v value %v not taken, %v in effect", sFunction, uDbc, uWhole, sInEffect);
    recordWarning(obj, nullptr,
                  core::Rep5(ODBC_ATTR_VALUE_CHANGED(), "SQLSetConnectAttr", uDbc, sAttribute, uWhole, sInEffect));
    return trace.Return(SQL_SUCCESS_WITH_INFO);
  };
  auto taken = [&] {
    debugf(uLog, "%v hdbc=%v value %v", sFunction, uDbc, uWhole);
    return trace.Return(SQL_SUCCESS);
  };
  switch (Attribute) {
    case SQL_ATTR_AUTOCOMMIT: {
      if (uValue != SQL_AUTOCOMMIT_ON && uValue != SQL_AUTOCOMMIT_OFF) return invalidValue();
      const bool bAutoCommit = uValue == SQL_AUTOCOMMIT_ON;
      SQLRETURN nRet = SQL_SUCCESS;
      debugf(uLog, "%v hdbc=%v auto-commit %v%v", sFunction, uDbc, bAutoCommit ? "on" : "off",
             bConnected ? "" : " at the connect");
      if (bConnected) {
        WithConnection w = getObjectAndConnectionForConnection(uLog, sFunction, hdbc);
        if (w.nRet != SQL_SUCCESS) return trace.Return(w.nRet);
        core::Session session = sessionOf(w.obj->m_uConnHandle);
        // A session that has ended has left the driver's table: the handle
        // keeps what was set.
        const bool bWasOn = session ? session.AutoCommit() : obj.m_nAutoCommitSet != 0;
        if (bAutoCommit && !bWasOn) {
          // Switching auto-commit on commits the open transaction; when that
          // commit fails, its error is the answer and auto-commit stays off.
          // A commit that tells notices (SQL_SUCCESS_WITH_INFO) committed.
          nRet = executeRequest(uLog, "SQLSetConnectAttr", hdbc, obj, w.leased, COMMIT_REQUEST);
          if (nRet != SQL_SUCCESS && nRet != SQL_SUCCESS_WITH_INFO) return trace.Return(nRet);
        }
        session.SetAutoCommit(bAutoCommit);
      }
      obj.m_nAutoCommitSet = bAutoCommit ? 1 : 0;
      return trace.Return(nRet);
    }
    case SQL_ATTR_LOGIN_TIMEOUT:
      // The session's logon time-out at the next connect (seconds, as
      // "logon_timeout"), unless the connection string gives its own.
      obj.m_uLoginTimeout = uValue;
      return taken();
    case SQL_ATTR_TXN_ISOLATION: {
      // The server offers read uncommitted and serializable; the levels
      // between are served by serializable, the next one up.
      if (uValue != SQL_TXN_READ_UNCOMMITTED && uValue != SQL_TXN_READ_COMMITTED &&
          uValue != SQL_TXN_REPEATABLE_READ && uValue != SQL_TXN_SERIALIZABLE)
        return invalidValue();
      const SQLUINTEGER uLevel = uValue == SQL_TXN_READ_UNCOMMITTED ? SQL_TXN_READ_UNCOMMITTED : SQL_TXN_SERIALIZABLE;
      if (!bConnected) {
        obj.m_uTxnIsolation = uLevel;
        if (uLevel != uValue) return kept("8 (SQL_TXN_SERIALIZABLE)");
        return taken();
      }
      WithConnection w = getObjectAndConnectionForConnection(uLog, sFunction, hdbc);
      if (w.nRet != SQL_SUCCESS) return trace.Return(w.nRet);
      const SQLRETURN n = executeRequest(uLog, "SQLSetConnectAttr", hdbc, obj, w.leased,
                                         uLevel == SQL_TXN_READ_UNCOMMITTED ? ISOLATION_RU_REQUEST
                                                                            : ISOLATION_SR_REQUEST);
      if (n != SQL_SUCCESS) return trace.Return(n);
      obj.m_uTxnIsolation = uLevel;
      if (uLevel != uValue) return kept("8 (SQL_TXN_SERIALIZABLE)");
      return taken();
    }
    case SQL_ATTR_QUIET_MODE:
      // The driver shows no dialog, with or without a parent window.
      obj.m_pQuietMode = ValuePtr;
      return taken();
    case SQL_ATTR_ACCESS_MODE:
      if (uValue == SQL_MODE_READ_WRITE) return taken();
      if (uValue == SQL_MODE_READ_ONLY) return kept("0 (SQL_MODE_READ_WRITE)");
      return invalidValue();
    case SQL_ATTR_ODBC_CURSORS:
      // The manager's own attribute; the driver's cursor is the one there is.
      if (uValue == SQL_CUR_USE_DRIVER) return taken();
      if (uValue == SQL_CUR_USE_IF_NEEDED || uValue == SQL_CUR_USE_ODBC) return kept("2 (SQL_CUR_USE_DRIVER)");
      return invalidValue();
    case SQL_ATTR_CONNECTION_TIMEOUT:
    case SQL_ATTR_PACKET_SIZE:
      if (uValue == 0) return taken();
      return kept("0");
    case SQL_ATTR_METADATA_ID:
      if (uValue == static_cast<SQLUINTEGER>(SQL_FALSE)) return taken();
      if (uValue == static_cast<SQLUINTEGER>(SQL_TRUE)) return kept("0 (SQL_FALSE)");
      return invalidValue();
    case SQL_ATTR_TRACE:
      // The driver's log lines follow QUELMARK_ODBC_LOG; tracing the calls
      // is the manager's.
      if (uValue == SQL_OPT_TRACE_OFF) return taken();
      if (uValue == SQL_OPT_TRACE_ON) return notImplemented();
      return invalidValue();
    case SQL_ATTR_TRANSLATE_OPTION:
    case SQL_ATTR_ASYNC_ENABLE:
    case SQL_ATTR_ASYNC_DBC_FUNCTIONS_ENABLE:
    case SQL_ATTR_DISCONNECT_BEHAVIOR:
    case SQL_ATTR_ASYNC_DBC_EVENT:
    case SQL_ATTR_ASYNC_DBC_NOTIFICATION_CALLBACK:
    case SQL_ATTR_ASYNC_DBC_NOTIFICATION_CONTEXT:
    case SQL_ATTR_ENLIST_IN_DTC:
    case SQL_ATTR_ENLIST_IN_XA:
      // Off, none, or back to the pool: what is in effect.
      if (uWhole == 0) return taken();
      return notImplemented();
    case SQL_ATTR_ANSI_APP:
      // The manager tells the driver what the application is. A driver that
      // serves narrow and wide applications alike, as this one does, says
      // so by refusing (managers go on: unixODBC's connect ignores it).
      return notImplemented();
    case SQL_ATTR_TRACEFILE:
    case SQL_ATTR_TRANSLATE_LIB:
    case SQL_ATTR_CURRENT_CATALOG:
    case SQL_ATTR_RESET_CONNECTION:
    case SQL_ATTR_DBC_INFO_TOKEN:
      return notImplemented();
    case 0:    // SQL_QUERY_TIMEOUT, and the other statement options that
    case 1:    // ODBC 2 applications may set on a connection for all its
    case 2:    // statements: the value every statement has is taken as it is;
    case 3:    // another one the driver does not take on a connection.
    case 5:
    case 6:
    case 7:
    case 8:
    case 9:
    case 10:
    case 11:
    case 12: {
      const bool bOne = Attribute == 7 || Attribute == 9 || Attribute == 11;  // concurrency, rowset, retrieve data
      if (uWhole == (bOne ? 1u : 0u)) return taken();
      return notImplemented();
    }
    default:
      // Unknown, or one that can only be read (SQL_ATTR_AUTO_IPD,
      // SQL_ATTR_CONNECTION_DEAD).
      debugf(uLog, "%v hdbc=%v invalid attribute", sFunction, uDbc);
      return trace.Return(
          recordError(obj, nullptr, core::Rep3(ODBC_SET_ATTR_INVALID(), "SQLSetConnectAttr", uDbc, sAttribute)));
  }
}

SQLRETURN uniSQLGetConnectAttr(SQLSMALLINT ApiTargetType, SQLHDBC hdbc, SQLINTEGER Attribute, SQLPOINTER ValuePtr,
                               SQLINTEGER BufferLength, SQLINTEGER* StringLengthPtr) {
  std::uint64_t uLog = getEnvOdbcLogLevel();
  const std::uint64_t uDbc = handleNumber(hdbc);
  const std::string sFunction = qm::Sprintf("SQLGetConnectAttr Attribute=%v", FormatAttribute(Attribute));
  TraceCall trace(uLog, [&] {
    return qm::Sprintf("SQLGetConnectAttr ApiTargetType=%v hdbc=%v Attribute=%v BufferLength=%v",
                       FormatCType(ApiTargetType), uDbc, FormatAttribute(Attribute), FormatBufferLength(BufferLength));
  });
  if (Attribute == SQL_ATTR_AUTOCOMMIT) {
    // Before the connect: the setting the connect will apply (on when none).
    if (Validated v = validateHandle(uLog, sFunction, SQL_HANDLE_DBC, hdbc);
        v.nRet == SQL_SUCCESS && (v.obj->m_uConnHandle == 0 || findConnection(v.obj->m_uConnHandle) == nullptr)) {
      writeValue<SQLUINTEGER>(ValuePtr, v.obj->m_nAutoCommitSet == 0 ? SQL_AUTOCOMMIT_OFF : SQL_AUTOCOMMIT_ON);
      return trace.Return(SQL_SUCCESS);
    }
    WithConnection w = getObjectAndConnectionForConnection(uLog, sFunction, hdbc);
    if (w.nRet != SQL_SUCCESS) return trace.Return(w.nRet);
    // A session that has ended: the setting the handle keeps.
    const core::Session session = sessionOf(w.obj->m_uConnHandle);
    const bool bAutoCommit = session ? session.AutoCommit() : w.obj->m_nAutoCommitSet != 0;
    debugf(uLog, "%v hdbc=%v auto-commit %v", sFunction, uDbc, bAutoCommit ? "on" : "off");
    writeValue<SQLUINTEGER>(ValuePtr, bAutoCommit ? SQL_AUTOCOMMIT_ON : SQL_AUTOCOMMIT_OFF);
    return trace.Return(SQL_SUCCESS);
  }
  Validated v = validateHandle(uLog, sFunction, SQL_HANDLE_DBC, hdbc);
  if (v.nRet != SQL_SUCCESS) return trace.Return(v.nRet);
  const std::shared_ptr<LeasedConnection> leased =
      v.obj->m_uConnHandle != 0 ? findConnection(v.obj->m_uConnHandle) : nullptr;
  // Connected and alive: a session that ended under a call (its line lost,
  // a cancel that left an answer due) makes the connection dead until it
  // connects again.
  const bool bAlive = leased != nullptr && !sessionEnded(leased.get());
  const ConnectAttribute a = connectAttributeInEffect(*v.obj, Attribute, bAlive);
  switch (a.kind) {
    case ConnectAttribute::Kind::Integer:
      debugf(uLog, "%v hdbc=%v Value=%v", sFunction, uDbc, a.uValue);
      writeValue<SQLUINTEGER>(ValuePtr, a.uValue);
      return trace.Return(SQL_SUCCESS);
    case ConnectAttribute::Kind::Pointer:
      writeValue<SQLPOINTER>(ValuePtr, Attribute == SQL_ATTR_QUIET_MODE ? v.obj->m_pQuietMode : nullptr);
      return trace.Return(SQL_SUCCESS);
    case ConnectAttribute::Kind::Text: {
      if (ValuePtr != nullptr && (BufferLength < 0 || (ApiTargetType == SQL_C_WCHAR && BufferLength % 2 != 0)))
        return trace.Return(
            recordError(*v.obj, nullptr, core::Rep3(ODBC_INVALID_LENGTH(), "SQLGetConnectAttr", uDbc, BufferLength)));
      const CopyResult r =
          copyStringToBytesOutput<SQLINTEGER>(uLog, ApiTargetType, "", ValuePtr, BufferLength, StringLengthPtr);
      (void)r;  // an empty text is never truncated
      return trace.Return(SQL_SUCCESS);
    }
    case ConnectAttribute::Kind::Refused:
      break;
  }
  debugf(uLog, "%v hdbc=%v unknown or set-only attribute", sFunction, uDbc);
  return trace.Return(
      recordError(*v.obj, nullptr, core::Rep2(ODBC_GET_CONNECT_ATTR_INVALID(), uDbc, FormatAttribute(Attribute))));
}

// ---- End of transaction ----

// executeRequest: one request without rows on the connection's pinned
// binding connection, under a context that is never cancelled. A commit
// that committed and tells notices of bulk loads discarded before it
// answers SQL_SUCCESS_WITH_INFO with them.
SQLRETURN executeRequest(std::uint64_t uLog, std::string_view sFunction, SQLHDBC hdbc, OdbcObject& obj,
                         std::shared_ptr<LeasedConnection> leased, const std::string& sRequest) {
  if (!leased) {
    WithConnection w = getObjectAndConnectionForConnection(uLog, sFunction, hdbc);
    if (w.nRet != SQL_SUCCESS) return w.nRet;
    leased = std::move(w.leased);
  }
  const auto start = std::chrono::steady_clock::now();
  qm::Result<qm::dbi::Outcome> outcome = leased->m_con->Exec(qm::Context::Background(), sRequest);
  const auto nMillis =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
  timingf(uLog, qm::Sprintf("executeRequest sFunction=%v call to ExecContext took %v ms", sFunction, nMillis));
  if (!outcome.ok()) {
    debugf(uLog, "executeRequest sFunction=%v con.ExecContext returned error %v", sFunction, outcome.error());
    if (core::CommittedWithNotices(outcome.error())) {
      recordCommitNotices(obj, outcome.error());
      return SQL_SUCCESS_WITH_INFO;
    }
    return recordError(obj, leased.get(), core::Rep2(core::E_234, sFunction, handleNumber(hdbc)), outcome.error());
  }
  return SQL_SUCCESS;
}

SQLRETURN applyAttributesAtConnect(std::uint64_t uLog, std::string_view sConnectAPI, SQLHDBC hdbc, OdbcObject& obj,
                                   std::shared_ptr<LeasedConnection> leased) {
  if (obj.m_nAutoCommitSet >= 0)
    sessionOf(obj.m_uConnHandle).SetAutoCommit(obj.m_nAutoCommitSet == 1);
  if (obj.m_uTxnIsolation == 0) return SQL_SUCCESS;  // the server's own
  debugf(uLog, "%v hdbc=%v isolation level %v at the connect", sConnectAPI, handleNumber(hdbc), obj.m_uTxnIsolation);
  return executeRequest(uLog, sConnectAPI, hdbc, obj, std::move(leased),
                        obj.m_uTxnIsolation == SQL_TXN_READ_UNCOMMITTED ? ISOLATION_RU_REQUEST : ISOLATION_SR_REQUEST);
}

// endTran: commits or rolls back one connection.
SQLRETURN endTran(std::uint64_t uLog, SQLHDBC hdbc, SQLSMALLINT CompletionType) {
  constexpr std::string_view sFunction = "endTran for SQLEndTran";
  const std::uint64_t uDbc = handleNumber(hdbc);
  TraceCall trace(uLog, [&] {
    return qm::Sprintf("endTran hdbc=%v CompletionType=%v", uDbc, FormatCompletionType(CompletionType));
  });
  WithConnection w = getObjectAndConnectionForConnection(uLog, sFunction, hdbc);
  if (w.nRet != SQL_SUCCESS) return trace.Return(w.nRet);
  switch (CompletionType) {
    case SQL_COMMIT: return trace.Return(executeRequest(uLog, "SQLEndTran", hdbc, *w.obj, w.leased, COMMIT_REQUEST));
    case SQL_ROLLBACK:
      return trace.Return(executeRequest(uLog, "SQLEndTran", hdbc, *w.obj, w.leased, ROLLBACK_REQUEST));
    default:
      debugf(uLog, "%v hdbc=%v unexpected CompletionType=%v", sFunction, uDbc, FormatCompletionType(CompletionType));
      return trace.Return(recordError(*w.obj, w.leased.get(),
                                      core::Rep3(core::E_230, sFunction, uDbc, FormatCompletionType(CompletionType))));
  }
}

// getEnvConnections: the connection handles of one environment (collected
// under the registry's read lock, which is released before any request).
std::vector<std::uint64_t> getEnvConnections(std::uint64_t uLog, SQLHENV henv) {
  const std::uint64_t uEnv = handleNumber(henv);
  std::vector<std::uint64_t> au;
  for (const auto& [uHandle, obj] :
       findHandles([&](const OdbcObject& o) { return o.m_nHandleType == SQL_HANDLE_DBC && o.m_henvParent == uEnv; }))
    au.push_back(uHandle);
  debugf(uLog, "getEnvConnections henv=%v found %v connection handle(s)", uEnv, au.size());
  return au;
}

// endTranOfEnvironment: endTran of one connection of an environment, in the
// connection's turn (the export took the turns of the connections it found;
// one allocated since is waited for); a connection freed since it was
// found is no longer the environment's and is passed over.
SQLRETURN endTranOfEnvironment(std::uint64_t uLog, SQLHENV henv, OdbcObject& env, std::uint64_t uDbc,
                               SQLSMALLINT CompletionType) {
  CallHold turn;
  const OdbcObjectPtr dbc = findHandle(uDbc);
  switch (dbc ? CallHold::EnterTurn(dbc, turn) : CallTurn::Entry::Freeing) {
    case CallTurn::Entry::Entered:
      return endTran(uLog, handleFromNumber(uDbc), CompletionType);
    case CallTurn::Entry::Freeing:
      debugf(uLog, "SQLEndTran connection handle %v was freed meanwhile", uDbc);
      return SQL_SUCCESS;
    case CallTurn::Entry::InUse:
      break;
  }
  debugf(uLog, "SQLEndTran connection handle %v is in use by a call on another thread", uDbc);
  return recordError(env, nullptr, core::Rep3(ODBC_REACHED_HANDLE_IN_USE(), "SQLEndTran", handleNumber(henv), uDbc));
}

SQLRETURN uniSQLEndTran(SQLSMALLINT HandleType, SQLHANDLE Handle, SQLSMALLINT CompletionType) {
  std::uint64_t uLog = getEnvOdbcLogLevel();
  TraceCall trace(uLog, [&] {
    return qm::Sprintf("SQLEndTran HandleType=%v Handle=%v CompletionType=%v", FormatHandleType(HandleType),
                       handleNumber(Handle), FormatCompletionType(CompletionType));
  });
  Validated v = validateHandle(uLog, "SQLEndTran", HandleType, Handle);
  if (v.nRet != SQL_SUCCESS) return trace.Return(v.nRet);
  switch (HandleType) {
    case SQL_HANDLE_ENV:
      // Checked before any connection, so that an environment without one
      // does not answer success for a completion that is none.
      if (CompletionType != SQL_COMMIT && CompletionType != SQL_ROLLBACK) {
        debugf(uLog, "SQLEndTran Handle=%v unexpected CompletionType=%v", handleNumber(Handle),
               FormatCompletionType(CompletionType));
        return trace.Return(recordError(*v.obj, nullptr,
                                        core::Rep2(ODBC_COMPLETION_TYPE_INVALID(), handleNumber(Handle),
                                                   FormatCompletionType(CompletionType))));
      }
      {
        // A connection whose commit tells notices (SQL_SUCCESS_WITH_INFO,
        // its records on its own handle) committed: the others follow.
        SQLRETURN nAll = SQL_SUCCESS;
        for (const std::uint64_t uDbc : getEnvConnections(uLog, Handle)) {
          const SQLRETURN nRet = endTranOfEnvironment(uLog, Handle, *v.obj, uDbc, CompletionType);
          if (nRet != SQL_SUCCESS && nRet != SQL_SUCCESS_WITH_INFO) return trace.Return(nRet);
          if (nRet != SQL_SUCCESS) nAll = nRet;
        }
        return trace.Return(nAll);
      }
    case SQL_HANDLE_DBC:
      return trace.Return(endTran(uLog, Handle, CompletionType));
    default:
      debugf(uLog, "SQLEndTran Handle=%v unexpected HandleType=%v", handleNumber(Handle), FormatHandleType(HandleType));
      return trace.Return(recordError(
          *v.obj, nullptr, core::Rep3(core::E_231, "SQLEndTran", handleNumber(Handle), FormatHandleType(HandleType))));
  }
}

// ---- Native SQL ----

SQLRETURN uniSQLNativeSql(SQLSMALLINT ApiTargetType, SQLHDBC hdbc, ApiText InStatementText,
                          SQLINTEGER InStatementTextLength, ApiText OutStatementText, SQLINTEGER BufferLength,
                          SQLINTEGER* OutStatementTextLengthPtr) {
  std::uint64_t uLog = getEnvOdbcLogLevel();
  const std::uint64_t uDbc = handleNumber(hdbc);
  TraceCall trace(uLog, [&] {
    return qm::Sprintf("SQLNativeSql ApiTargetType=%v hdbc=%v InStatementTextLength=%v BufferLength=%v",
                       FormatCType(ApiTargetType), uDbc, FormatBufferLength(InStatementTextLength),
                       FormatBufferLength(BufferLength));
  });
  WithConnection w = getObjectAndConnectionForConnection(uLog, "SQLNativeSql", hdbc);
  if (w.nRet != SQL_SUCCESS) return trace.Return(w.nRet);
  // No text to translate, or lengths that say nothing: refused, never
  // answered with an empty translation.
  if ((ApiTargetType == SQL_C_WCHAR ? static_cast<const void*>(InStatementText.pWide)
                                    : static_cast<const void*>(InStatementText.pNarrow)) == nullptr)
    return trace.Return(
        recordError(*w.obj, w.leased.get(), core::Rep3(ODBC_NULL_ARGUMENT(), "SQLNativeSql", uDbc, "InStatementText")));
  const bool bOutput = (ApiTargetType == SQL_C_WCHAR ? static_cast<const void*>(OutStatementText.pWide)
                                                     : static_cast<const void*>(OutStatementText.pNarrow)) != nullptr;
  if ((InStatementTextLength < 0 && InStatementTextLength != SQL_NTS) || (bOutput && BufferLength < 0))
    return trace.Return(recordError(
        *w.obj, w.leased.get(),
        core::Rep3(ODBC_INVALID_LENGTH(), "SQLNativeSql", uDbc,
                   InStatementTextLength < 0 && InStatementTextLength != SQL_NTS ? InStatementTextLength
                                                                                  : BufferLength)));
  const std::string sNativeSQL = toString(ApiTargetType, InStatementText, InStatementTextLength);
  const std::string sQuery = NATIVE_SQL_DIRECTIVE + sNativeSQL;

  qm::Error err;
  std::optional<std::string> sTranslated;
  qm::Result<std::shared_ptr<qm::dbi::Cursor>> cursor = w.leased->m_con->Query(qm::Context::Background(), sQuery);
  // The directive that switched auto-commit on committed the transaction and
  // told the notices of bulk loads discarded in it, whose answer took the
  // translation's place: a success with the notices, translated once more
  // (auto-commit is on now: nothing more to commit).
  qm::Error errNotices;
  if (!cursor.ok() && core::CommittedWithNotices(cursor.error())) {
    errNotices = cursor.error();
    cursor = w.leased->m_con->Query(qm::Context::Background(), sQuery);
  }
  if (!cursor.ok()) {
    err = cursor.error();
  } else {
    std::vector<qm::dbi::Value> row;
    if (cursor.value()->Next(row)) {
      sTranslated = row.empty() ? std::optional<std::string>() : valueText(row[0]);
      if (!sTranslated) err = qm::Error::New("the translated text is not text");
    } else {
      err = cursor.value()->Err();
      if (err.IsNil()) err = qm::Error::New("the translation returned no row");
    }
    if (qm::Error errClose = cursor.value()->Close())
      debugf(uLog, "SQLNativeSql ApiTargetType=%v hdbc=%v closing the translation failed: %v",
             FormatCType(ApiTargetType), uDbc, errClose);
  }
  if (errNotices) recordCommitNotices(*w.obj, errNotices);
  if (!sTranslated) {
    debugf(uLog, "SQLNativeSql ApiTargetType=%v hdbc=%v error executing native SQL query: %v",
           FormatCType(ApiTargetType), uDbc, err);
    return trace.Return(recordError(*w.obj, w.leased.get(), core::Rep1(core::E_245, uDbc), err));
  }
  debugf(uLog, "SQLNativeSql ApiTargetType=%v hdbc=%v sNativeSQL=%v -> sQuery=%v", FormatCType(ApiTargetType), uDbc,
         escapeForLog(sNativeSQL), escapeForLog(*sTranslated));
  const CopyResult r = copyStringToOutput<SQLINTEGER>(uLog, ApiTargetType, *sTranslated, OutStatementText,
                                                      BufferLength, OutStatementTextLengthPtr);
  if (r.bTruncated) {
    recordWarning(*w.obj, w.leased.get(), core::Rep2(core::E_255, r.nCopied, uDbc));
    return trace.Return(SQL_SUCCESS_WITH_INFO);
  }
  return trace.Return(errNotices ? SQL_SUCCESS_WITH_INFO : SQL_SUCCESS);
}

}  // namespace hubwire::odbc
