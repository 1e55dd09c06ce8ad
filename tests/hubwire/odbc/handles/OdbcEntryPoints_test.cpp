// The entry-point table: every export called with null, unknown, freed and
// wrong-type handles answers SQL_INVALID_HANDLE (or SQL_SUCCESS where the
// function looks up no handle) and never crashes; the export list holds
// exactly the table's names.
#include "support/BuildPaths.h"
#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include "hubwire/odbc/OdbcTestSupport.h"
#include "quelmarksql/CaptureStdout.h"

// The exports, declared from the table.
#define QM_TEST_DECLARE_TEXT(Name, handle, args)                                 \
  extern "C" ::hubwire::odbc::SQLRETURN SQL##Name(QM_PP_MAP(QM_ODBC_NARROW_PARAM, args)); \
  extern "C" ::hubwire::odbc::SQLRETURN SQL##Name##W(QM_PP_MAP(QM_ODBC_WIDE_PARAM, args)); \
  extern "C" ::hubwire::odbc::SQLRETURN HwSQL##Name(QM_PP_MAP(QM_ODBC_NARROW_PARAM, args)); \
  extern "C" ::hubwire::odbc::SQLRETURN HwSQL##Name##W(QM_PP_MAP(QM_ODBC_WIDE_PARAM, args));
#define QM_TEST_DECLARE_PLAIN(Name, handle, args)                                \
  extern "C" ::hubwire::odbc::SQLRETURN SQL##Name(QM_PP_MAP(QM_ODBC_NARROW_PARAM, args)); \
  extern "C" ::hubwire::odbc::SQLRETURN HwSQL##Name(QM_PP_MAP(QM_ODBC_NARROW_PARAM, args));
QM_ODBC_ENTRY_POINTS(QM_TEST_DECLARE_TEXT, QM_TEST_DECLARE_PLAIN)

namespace {

using namespace odbctest;

// The arguments of one bad-handle call: the handle under test where the
// function takes its handle, a handle type where it takes one, a record
// number and identifier that pass the diagnostics' own checks, zero or null
// everywhere else.
struct BadCall {
  SQLHANDLE handle;
  SQLSMALLINT handleType;
  template <class T>
  T arg(const char* name) const {
    const std::string s = name;
    if constexpr (std::is_same_v<T, SQLHANDLE>) {
      if (s == "hstmt" || s == "hdbc" || s == "hdesc" || s == "Handle" || s == "InputHandle" ||
          s == "EnvironmentHandle" || s == "SourceDescHandle")
        return handle;
      return nullptr;
    } else if constexpr (std::is_same_v<T, SQLSMALLINT>) {
      if (s == "HandleType") return handleType;
      if (s == "RecNumber") return 1;
      if (s == "DiagIdentifier") return SQL_DIAG_SQLSTATE;
      return 0;
    } else {
      return T{};
    }
  }
};

#define QM_BAD_ARG(x) QM_ODBC_ARG(QM_BAD_ARG_, x)
#define QM_BAD_ARG_QA(t, n) call.arg<::hubwire::odbc::t>(#n)
#define QM_BAD_ARG_QT(n) nullptr

struct Outcome {
  std::string sName;
  HandleCheck check;
  SQLRETURN nRet;
};

std::vector<Outcome> callAll(const BadCall& call) {
  std::vector<Outcome> out;
  std::size_t nCount = 0;
  const EntryPointInfo* info = entryPoints(nCount);
  std::size_t i = 0;
#define QM_CALL_TEXT(Name, handle, args)                                            \
  out.push_back({"SQL" #Name, info[i].handleCheck, SQL##Name(QM_PP_MAP(QM_BAD_ARG, args))});   \
  out.push_back({"SQL" #Name "W", info[i].handleCheck, SQL##Name##W(QM_PP_MAP(QM_BAD_ARG, args))}); \
  out.push_back({"HwSQL" #Name, info[i].handleCheck, HwSQL##Name(QM_PP_MAP(QM_BAD_ARG, args))}); \
  out.push_back({"HwSQL" #Name "W", info[i].handleCheck, HwSQL##Name##W(QM_PP_MAP(QM_BAD_ARG, args))}); \
  ++i;
#define QM_CALL_PLAIN(Name, handle, args)                                           \
  out.push_back({"SQL" #Name, info[i].handleCheck, SQL##Name(QM_PP_MAP(QM_BAD_ARG, args))});   \
  out.push_back({"HwSQL" #Name, info[i].handleCheck, HwSQL##Name(QM_PP_MAP(QM_BAD_ARG, args))}); \
  ++i;
  QM_ODBC_ENTRY_POINTS(QM_CALL_TEXT, QM_CALL_PLAIN)
  EXPECT_EQ(i, nCount);
  return out;
}

// What a bad handle must give for each kind of check.
SQLRETURN expectedForBadHandle(HandleCheck check) {
  switch (check) {
    case HandleCheck::None: return SQL_SUCCESS;
    case HandleCheck::Alloc: return SQL_ERROR;  // handle type 0 is refused first
    default: return SQL_INVALID_HANDLE;
  }
}

class OdbcEntryPoints : public Connected {};

TEST_F(OdbcEntryPoints, BadAndWrongTypeHandlesAreInvalidEverywhere) {
  SQLHANDLE hstmt = allocStmt();
  SQLHANDLE hfreed = allocStmt();
  ASSERT_EQ(uniSQLFreeHandle(SQL_HANDLE_STMT, hfreed), SQL_SUCCESS);
  const std::uint64_t uStmt = num(hstmt);
  struct Bad {
    const char* what;
    SQLHANDLE handle;
  };
  const Bad bads[] = {{"null", nullptr},
                      {"never allocated", handleFromNumber(0xFFFFFFFFFFull)},
                      {"freed", hfreed},
                      {"an address", const_cast<std::uint64_t*>(&uStmt)}};
  for (const Bad& bad : bads) {
    for (SQLSMALLINT type : {SQL_HANDLE_ENV, SQL_HANDLE_DBC, SQL_HANDLE_STMT, SQL_HANDLE_DESC, SQLSMALLINT{9}}) {
      for (const Outcome& o : callAll(BadCall{bad.handle, type})) {
        SQLRETURN want = expectedForBadHandle(o.check);
        if (o.check == HandleCheck::Alloc) continue;  // below
        EXPECT_EQ(o.nRet, want) << o.sName << " with a " << bad.what << " handle, type " << type;
      }
    }
  }
  // A live handle of the wrong type: the environment, a connection, a
  // descriptor, each where another type is expected.
  const std::uint64_t uARD = findHandle(uStmt)->m_hdescImplicitARD;
  auto wrongType = [&](SQLHANDLE h, SQLSMALLINT actual) {
    for (const Outcome& o : callAll(BadCall{h, static_cast<SQLSMALLINT>(actual == SQL_HANDLE_ENV ? 2 : 1)})) {
      const HandleCheck typeOfH = actual == SQL_HANDLE_ENV   ? HandleCheck::Env
                                  : actual == SQL_HANDLE_DBC ? HandleCheck::Dbc
                                  : actual == SQL_HANDLE_STMT ? HandleCheck::Stmt
                                                              : HandleCheck::Desc;
      if (o.check == typeOfH || o.check == HandleCheck::None || o.check == HandleCheck::Alloc) continue;
      EXPECT_EQ(o.nRet, SQL_INVALID_HANDLE) << o.sName << " with handle type " << actual;
    }
  };
  for (SQLHANDLE h : {henv, handleFromNumber(uARD), hstmt}) wrongType(h, findHandle(num(h))->m_nHandleType);
  // SQLAllocHandle with bad parents.
  SQLHANDLE hout = nullptr;
  EXPECT_EQ(SQLAllocHandle(SQL_HANDLE_STMT, handleFromNumber(0xFFFFFFFFFFull), &hout), SQL_INVALID_HANDLE);
  EXPECT_EQ(SQLAllocHandle(SQL_HANDLE_STMT, henv, &hout), SQL_INVALID_HANDLE);
  EXPECT_EQ(HwSQLAllocHandle(SQL_HANDLE_DESC, hstmt, &hout), SQL_INVALID_HANDLE);
  // The handles are untouched by all of it.
  EXPECT_TRUE(findHandle(uStmt));
  EXPECT_TRUE(findHandle(uARD));
  // Last the connection where another type is expected. Its own calls run
  // on it as well, SQLDisconnect among them, which frees its statement.
  wrongType(hdbc, SQL_HANDLE_DBC);
  EXPECT_FALSE(findHandle(uStmt));
  EXPECT_FALSE(findHandle(uARD));
  EXPECT_EQ(uniSQLFreeHandle(SQL_HANDLE_STMT, hstmt), SQL_INVALID_HANDLE);
}

TEST(OdbcExportList, TheExportMapHoldsExactlyTheTablesNames) {
  std::set<std::string> want;
  std::size_t nCount = 0;
  const EntryPointInfo* info = entryPoints(nCount);
  for (std::size_t i = 0; i < nCount; ++i) {
    const std::string s = info[i].pcName;
    want.insert(s);
    want.insert("Hw" + s);
    if (info[i].bWide) want.insert(s + "W"), want.insert("Hw" + s + "W");
  }
  std::ifstream f(std::string(QM_SOURCE_DIR) + "/src/exports.map");
  std::stringstream ss;
  ss << f.rdbuf();
  std::set<std::string> have;
  std::istringstream in(ss.str());
  std::string line;
  while (std::getline(in, line)) {
    const auto a = line.find_first_not_of(" \t");
    if (a == std::string::npos) continue;
    const std::string t = line.substr(a);
    if ((t.rfind("SQL", 0) == 0 || t.rfind("HwSQL", 0) == 0) && t.back() == ';') have.insert(t.substr(0, t.size() - 1));
  }
  // The installer functions the library forwards are not ODBC entry points
  // of the table; they are exported beside it.
  for (const char* pcInstaller : {"SQLGetConfigMode", "SQLGetPrivateProfileString", "SQLValidDSN", "SQLWriteDSNToIni",
                                  "SQLWritePrivateProfileString"})
    EXPECT_EQ(have.erase(pcInstaller), 1u) << pcInstaller;
  EXPECT_EQ(have, want);
  EXPECT_EQ(nCount, 61u);
}

}  // namespace
