// The entry-point table's description: each function's name, whether it has
// a wide form, and the handle it checks.
#include "hubwire/odbc/handles/OdbcEntryPoints.h"

#include <iterator>

namespace hubwire::odbc {
namespace {

#define QM_ODBC_CHECK_OF(handle) QM_PP_CAT(QM_ODBC_CHECK_OF_, handle)
#define QM_ODBC_CHECK_OF_NONE() HandleCheck::None
#define QM_ODBC_CHECK_OF_ALLOC() HandleCheck::Alloc
#define QM_ODBC_CHECK_OF_ENV(h) HandleCheck::Env
#define QM_ODBC_CHECK_OF_DBC(h) HandleCheck::Dbc
#define QM_ODBC_CHECK_OF_STMT(h) HandleCheck::Stmt
#define QM_ODBC_CHECK_OF_DESC(h) HandleCheck::Desc
#define QM_ODBC_CHECK_OF_TYPED(t, h) HandleCheck::Typed
#define QM_ODBC_INFO_TEXT(Name, handle, args) EntryPointInfo{"SQL" #Name, true, QM_ODBC_CHECK_OF(handle)},
#define QM_ODBC_INFO_PLAIN(Name, handle, args) EntryPointInfo{"SQL" #Name, false, QM_ODBC_CHECK_OF(handle)},

const EntryPointInfo ENTRY_POINTS[] = {QM_ODBC_ENTRY_POINTS(QM_ODBC_INFO_TEXT, QM_ODBC_INFO_PLAIN)};

}  // namespace

const EntryPointInfo* entryPoints(std::size_t& nCount) {
  nCount = std::size(ENTRY_POINTS);
  return ENTRY_POINTS;
}

}  // namespace hubwire::odbc
