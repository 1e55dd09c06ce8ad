// The ODBC exports, made from the entry-point table: SQLName and HwSQLName,
// with SQLNameW and HwSQLNameW for the functions that exchange text, each a
// call of the function's one worker. No exception leaves an export: one that
// reaches it answers SQL_ERROR.
#include <exception>

#include "hubwire/odbc/handles/OdbcEntryPoints.h"
#include "platform/Startup.h"

namespace hubwire::odbc {
namespace {

template <class F>
SQLRETURN callWorker(F&& worker) noexcept {
  try {
    qm::EnsureStarted();
    return worker();
  } catch (...) {
    return SQL_ERROR;
  }
}

}  // namespace
}  // namespace hubwire::odbc

#define QM_ODBC_API __attribute__((visibility("default")))

#define QM_ODBC_EXPORT_ONE(ExportName, Target, ParamMacro, ArgMacro, Name, args)                         \
  extern "C" QM_ODBC_API ::hubwire::odbc::SQLRETURN ExportName(QM_PP_MAP(ParamMacro, args)) {               \
    return ::hubwire::odbc::callWorker(                                                                    \
        [&] { return ::hubwire::odbc::uniSQL##Name(Target QM_PP_MAP(ArgMacro, args)); });                  \
  }

#define QM_ODBC_EXPORT_TEXT(Name, handle, args)                                                         \
  QM_ODBC_EXPORT_ONE(SQL##Name, ::hubwire::odbc::SQL_C_CHAR QM_PP_COMMA, QM_ODBC_NARROW_PARAM,                 \
                     QM_ODBC_NARROW_ARG, Name, args)                                                           \
  QM_ODBC_EXPORT_ONE(SQL##Name##W, ::hubwire::odbc::SQL_C_WCHAR QM_PP_COMMA, QM_ODBC_WIDE_PARAM,               \
                     QM_ODBC_WIDE_ARG, Name, args)                                                             \
  QM_ODBC_EXPORT_ONE(HwSQL##Name, ::hubwire::odbc::SQL_C_CHAR QM_PP_COMMA, QM_ODBC_NARROW_PARAM,               \
                     QM_ODBC_NARROW_ARG, Name, args)                                                           \
  QM_ODBC_EXPORT_ONE(HwSQL##Name##W, ::hubwire::odbc::SQL_C_WCHAR QM_PP_COMMA, QM_ODBC_WIDE_PARAM,             \
                     QM_ODBC_WIDE_ARG, Name, args)

#define QM_ODBC_EXPORT_PLAIN(Name, handle, args)                                                 \
  QM_ODBC_EXPORT_ONE(SQL##Name, , QM_ODBC_NARROW_PARAM, QM_ODBC_NARROW_ARG, Name, args)                 \
  QM_ODBC_EXPORT_ONE(HwSQL##Name, , QM_ODBC_NARROW_PARAM, QM_ODBC_NARROW_ARG, Name, args)

#define QM_PP_COMMA ,

QM_ODBC_ENTRY_POINTS(QM_ODBC_EXPORT_TEXT, QM_ODBC_EXPORT_PLAIN)
