// The ODBC exports, made from the entry-point table: SQLName and HwSQLName,
// with SQLNameW and HwSQLNameW for the functions that exchange text, each a
// call of the function's one worker in the turns the call takes (its
// handle's, and those of the handles it reaches; see OdbcHandles.h). No
// exception leaves an export: one that reaches it answers SQL_ERROR.
#include <exception>

#include "hubwire/odbc/handles/OdbcEntryPoints.h"
#include "hubwire/odbc/handles/OdbcHandles.h"
#include "platform/Startup.h"

namespace hubwire::odbc {
namespace {

// The worker runs in the turns its call takes (EntryTurn, OdbcHandles.h),
// which also hands the record it found on to the worker's lookups.
template <class F>
SQLRETURN callWorker(std::string_view sFunction, TurnRule rule, SQLSMALLINT HandleType, SQLHANDLE Handle,
                     F&& worker) noexcept {
  try {
    qm::EnsureStarted();
    const EntryTurn turn(sFunction, rule, HandleType, Handle);
    if (turn.nRet != SQL_SUCCESS) return turn.nRet;
    return worker();
  } catch (...) {
    return SQL_ERROR;
  }
}

}  // namespace
}  // namespace hubwire::odbc

#define QM_ODBC_API __attribute__((visibility("default")))

// The handle type and handle of a table line's handle column, for the turn.
#define QM_ODBC_TURN_HANDLE(handle) QM_PP_CAT(QM_ODBC_TURN_HANDLE_, handle)
#define QM_ODBC_TURN_HANDLE_NONE() 0, nullptr
#define QM_ODBC_TURN_HANDLE_ALLOC() 0, nullptr
#define QM_ODBC_TURN_HANDLE_ENV(h) ::hubwire::odbc::SQL_HANDLE_ENV, h
#define QM_ODBC_TURN_HANDLE_DBC(h) ::hubwire::odbc::SQL_HANDLE_DBC, h
#define QM_ODBC_TURN_HANDLE_STMT(h) ::hubwire::odbc::SQL_HANDLE_STMT, h
#define QM_ODBC_TURN_HANDLE_DESC(h) ::hubwire::odbc::SQL_HANDLE_DESC, h
#define QM_ODBC_TURN_HANDLE_TYPED(t, h) t, h

#define QM_ODBC_EXPORT_ONE(ExportName, Target, ParamMacro, ArgMacro, Name, handle, args)                 \
  extern "C" QM_ODBC_API ::hubwire::odbc::SQLRETURN ExportName(QM_PP_MAP(ParamMacro, args)) {               \
    static constexpr ::hubwire::odbc::TurnRule kRule = ::hubwire::odbc::turnRuleOf("SQL" #Name);             \
    return ::hubwire::odbc::callWorker("SQL" #Name, kRule, QM_ODBC_TURN_HANDLE(handle),                     \
        [&] { return ::hubwire::odbc::uniSQL##Name(Target QM_PP_MAP(ArgMacro, args)); });                  \
  }

#define QM_ODBC_EXPORT_TEXT(Name, handle, args)                                                         \
  QM_ODBC_EXPORT_ONE(SQL##Name, ::hubwire::odbc::SQL_C_CHAR QM_PP_COMMA, QM_ODBC_NARROW_PARAM,                 \
                     QM_ODBC_NARROW_ARG, Name, handle, args)                                                   \
  QM_ODBC_EXPORT_ONE(SQL##Name##W, ::hubwire::odbc::SQL_C_WCHAR QM_PP_COMMA, QM_ODBC_WIDE_PARAM,               \
                     QM_ODBC_WIDE_ARG, Name, handle, args)                                                     \
  QM_ODBC_EXPORT_ONE(HwSQL##Name, ::hubwire::odbc::SQL_C_CHAR QM_PP_COMMA, QM_ODBC_NARROW_PARAM,               \
                     QM_ODBC_NARROW_ARG, Name, handle, args)                                                   \
  QM_ODBC_EXPORT_ONE(HwSQL##Name##W, ::hubwire::odbc::SQL_C_WCHAR QM_PP_COMMA, QM_ODBC_WIDE_PARAM,             \
                     QM_ODBC_WIDE_ARG, Name, handle, args)

#define QM_ODBC_EXPORT_PLAIN(Name, handle, args)                                                 \
  QM_ODBC_EXPORT_ONE(SQL##Name, , QM_ODBC_NARROW_PARAM, QM_ODBC_NARROW_ARG, Name, handle, args)         \
  QM_ODBC_EXPORT_ONE(HwSQL##Name, , QM_ODBC_NARROW_PARAM, QM_ODBC_NARROW_ARG, Name, handle, args)

#define QM_PP_COMMA ,

QM_ODBC_ENTRY_POINTS(QM_ODBC_EXPORT_TEXT, QM_ODBC_EXPORT_PLAIN)
