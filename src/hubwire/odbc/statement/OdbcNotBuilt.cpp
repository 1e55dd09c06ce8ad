// Workers of the functions the driver exports but does not serve yet (the
// entry-point table marks them NOT_BUILT): each validates its handle like
// the finished function will (SQL_INVALID_HANDLE for a bad one), records an
// SQLSTATE HYC00 "optional feature not implemented" error on it and answers
// SQL_ERROR. Also the table's description for tests.
#include <string>

#include "hubwire/odbc/types/OdbcConstants.h"
#include "hubwire/odbc/handles/OdbcDiagnostics.h"
#include "hubwire/odbc/handles/OdbcEntryPoints.h"
#include "hubwire/odbc/handles/OdbcHandles.h"
#include "hubwire/odbc/handles/OdbcLog.h"
#include "platform/Format.h"

namespace hubwire::odbc {
namespace {

// Unused while every function of the table is built.
[[maybe_unused]] SQLRETURN notBuilt(std::string_view sFunctionName, HandleCheck check, SQLSMALLINT HandleType,
                                    SQLHANDLE Handle) {
  std::uint64_t uLog = getEnvOdbcLogLevel();
  TraceCall trace(uLog, [&] { return qm::Sprintf("%v Handle=%v", sFunctionName, handleNumber(Handle)); });
  // Env, Dbc, Stmt and Desc each fix the handle type here, so the 0 passed in for them is
  // overwritten. Typed keeps the caller's own type argument.
  switch (check) {
    case HandleCheck::Env: HandleType = SQL_HANDLE_ENV; break;
    case HandleCheck::Dbc: HandleType = SQL_HANDLE_DBC; break;
    case HandleCheck::Stmt: HandleType = SQL_HANDLE_STMT; break;
    case HandleCheck::Desc: HandleType = SQL_HANDLE_DESC; break;
    case HandleCheck::Typed: break;
    // None and Alloc arrive with a null handle, so there is no object to validate or to hold a
    // diagnostic, and the error is returned bare.
    default: return trace.Return(SQL_ERROR);
  }
  Validated v = validateHandle(uLog, sFunctionName, HandleType, Handle);
  // A failed validation returns its own code before v.obj is dereferenced below.
  if (v.nRet != SQL_SUCCESS) return trace.Return(v.nRet);
  debugf(uLog, "%v is not supported yet", sFunctionName);
  const std::string sName(sFunctionName);
  // The null second argument means no leased connection goes with the error, since only the handle
  // was looked up.
  return trace.Return(recordError(*v.obj, nullptr,
                                  core::ErrorDescriptor(0, "HYC00", sName + " is not supported yet",
                                                        sName + " はまだサポートされていません")));
}

}  // namespace

// Pastes the table's handle entry onto a prefix to get the last three arguments of notBuilt:
// STMT(hstmt) becomes HandleCheck::Stmt, 0, hstmt.
#define QM_ODBC_HANDLE_OF(handle) QM_PP_CAT(QM_ODBC_HANDLE_OF_, handle)
#define QM_ODBC_HANDLE_OF_NONE() HandleCheck::None, 0, nullptr
#define QM_ODBC_HANDLE_OF_ALLOC() HandleCheck::Alloc, 0, nullptr
#define QM_ODBC_HANDLE_OF_ENV(h) HandleCheck::Env, 0, h
#define QM_ODBC_HANDLE_OF_DBC(h) HandleCheck::Dbc, 0, h
#define QM_ODBC_HANDLE_OF_STMT(h) HandleCheck::Stmt, 0, h
#define QM_ODBC_HANDLE_OF_DESC(h) HandleCheck::Desc, 0, h
#define QM_ODBC_HANDLE_OF_TYPED(t, h) HandleCheck::Typed, t, h

// Expands to nothing, because a built function has its worker defined elsewhere and a second
// definition would clash.
#define QM_ODBC_NOT_BUILT_BUILT(Name, handle, args, ...)
// The variadic part is a leading parameter that must bring its own trailing comma, as none is
// written before the mapped args.
#define QM_ODBC_NOT_BUILT_NOT_BUILT(Name, handle, args, ...)                       \
  SQLRETURN uniSQL##Name(__VA_ARGS__ QM_PP_MAP(QM_ODBC_WORKER_PARAM, args)) {       \
    QM_PP_MAP(QM_ODBC_UNUSED_ARG, args);                                            \
    return notBuilt("SQL" #Name, QM_ODBC_HANDLE_OF(handle));                        \
  }
#define QM_ODBC_NOT_BUILT_TEXT(Name, status, handle, args) \
  QM_PP_CAT(QM_ODBC_NOT_BUILT_, status)(Name, handle, args, SQLSMALLINT QM_ODBC_COMMA_AFTER(ApiTargetType))
// The empty last argument leaves the worker with no leading parameter.
#define QM_ODBC_NOT_BUILT_PLAIN(Name, status, handle, args) QM_PP_CAT(QM_ODBC_NOT_BUILT_, status)(Name, handle, args, )
#define QM_ODBC_COMMA_AFTER(x) x,

QM_ODBC_ENTRY_POINTS(QM_ODBC_NOT_BUILT_TEXT, QM_ODBC_NOT_BUILT_PLAIN)

namespace {

// Drops the handle names, which exist only inside a worker's parameter list and would not compile
// in the array below.
#define QM_ODBC_CHECK_OF(handle) QM_PP_CAT(QM_ODBC_CHECK_OF_, handle)
#define QM_ODBC_CHECK_OF_NONE() HandleCheck::None
#define QM_ODBC_CHECK_OF_ALLOC() HandleCheck::Alloc
#define QM_ODBC_CHECK_OF_ENV(h) HandleCheck::Env
#define QM_ODBC_CHECK_OF_DBC(h) HandleCheck::Dbc
#define QM_ODBC_CHECK_OF_STMT(h) HandleCheck::Stmt
#define QM_ODBC_CHECK_OF_DESC(h) HandleCheck::Desc
#define QM_ODBC_CHECK_OF_TYPED(t, h) HandleCheck::Typed
#define QM_ODBC_IS_BUILT_BUILT true
#define QM_ODBC_IS_BUILT_NOT_BUILT false
// The first flag is true for entries whose worker takes ApiTargetType. The trailing comma lets the
// entries join into one initializer.
#define QM_ODBC_INFO_TEXT(Name, status, handle, args) \
  EntryPointInfo{"SQL" #Name, true, QM_PP_CAT(QM_ODBC_IS_BUILT_, status), QM_ODBC_CHECK_OF(handle)},
#define QM_ODBC_INFO_PLAIN(Name, status, handle, args) \
  EntryPointInfo{"SQL" #Name, false, QM_PP_CAT(QM_ODBC_IS_BUILT_, status), QM_ODBC_CHECK_OF(handle)},

// Built from the same table as the stubs, so the flags and the generated workers cannot disagree.
const EntryPointInfo ENTRY_POINTS[] = {QM_ODBC_ENTRY_POINTS(QM_ODBC_INFO_TEXT, QM_ODBC_INFO_PLAIN)};

}  // namespace

// The array is static: the caller must not free it, and nCount is overwritten.
const EntryPointInfo* entryPoints(std::size_t& nCount) {
  nCount = std::size(ENTRY_POINTS);
  return ENTRY_POINTS;
}

}  // namespace hubwire::odbc
