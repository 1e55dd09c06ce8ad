// The installer library: its C layer (results 1, 2 and 3, the forwarding
// exports before and after a load), the driver's single load with a failure
// remembered for every later call, and data-source configuration through
// ConfigDSN, ConfigDSNW and their HwConfigDSN names over the system's
// installer and odbc.ini files in a temporary folder.
//
// Loading happens once per process, so the cases that need a process of
// their own run in a child (a death test that exits 0 when its checks hold).
#include "support/BuildPaths.h"
#include <gtest/gtest.h>

#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "hubwire/odbc/dsn/OdbcConnParams.h"
#include "hubwire/odbc/dsn/OdbcInst.h"
#include "hubwire/odbc/dsn/OdbcInstOther.h"
#include "hubwire/odbc/OdbcTestSupport.h"
#include "quelmarksql/CaptureStdout.h"

extern "C" {
hubwire::odbc::BOOL ConfigDSN(hubwire::odbc::SQLHWND, hubwire::odbc::WORD, const char*, const char*);
hubwire::odbc::BOOL HwConfigDSN(hubwire::odbc::SQLHWND, hubwire::odbc::WORD, const char*, const char*);
hubwire::odbc::BOOL ConfigDSNW(hubwire::odbc::SQLHWND, hubwire::odbc::WORD, const hubwire::odbc::SQLWCHAR*,
                               const hubwire::odbc::SQLWCHAR*);
hubwire::odbc::BOOL HwConfigDSNW(hubwire::odbc::SQLHWND, hubwire::odbc::WORD, const hubwire::odbc::SQLWCHAR*,
                                 const hubwire::odbc::SQLWCHAR*);
}

namespace {

using namespace odbctest;

// Checks inside a child process: each failed one is written to standard
// error, and the child's exit code tells whether all held.
struct ChildChecks {
  int nFailed = 0;
  void expect(bool b, const std::string& what) {
    if (!b) {
      std::fprintf(stderr, "FAILED: %s\n", what.c_str());
      ++nFailed;
    }
  }
  [[noreturn]] void exit() {
    std::fflush(stderr);
    std::_Exit(nFailed == 0 ? 0 : 1);
  }
};

// Runs fn in a child process of its own; the test fails unless every check
// in it held.
void inChild(const std::function<void(ChildChecks&)>& fn) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        ChildChecks check;
        fn(check);
        check.exit();
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(OdbcInstCLayer, ResultsOfALoadAndForwardingBeforeIt) {
  inChild([](ChildChecks& check) {
    // Before any load the forwarders call nothing.
    char buf[8] = "xyz";
    unsigned short mode = 9;
    check.expect(SQLGetPrivateProfileString("s", nullptr, "", buf, sizeof buf, "odbc.ini") == 0 && buf[0] == '\0',
                 "profile string before a load");
    check.expect(SQLGetConfigMode(&mode) == 0 && mode == 9, "config mode before a load");
    check.expect(SQLValidDSN("x") == 0 && SQLWriteDSNToIni("x", "d") == 0 &&
                     SQLWritePrivateProfileString("s", "k", "v", "odbc.ini") == 0,
                 "writes before a load");
    check.expect(qmOdbcInstRemoveDSNFromIni("x") == -1, "remove before a load");
    check.expect(loadOdbcInstLibrary(nullptr) == QM_ODBCINST_OPEN_FAILED, "null name");
    check.expect(loadOdbcInstLibrary("/nonexistent/libodbcinst.so") == QM_ODBCINST_OPEN_FAILED, "missing file");
    check.expect(std::string(qmOdbcInstLastError()).find("/nonexistent/libodbcinst.so") != std::string::npos,
                 std::string("the loader's text: ") + qmOdbcInstLastError());
    check.expect(loadOdbcInstLibrary("libc.so.6") == QM_ODBCINST_MISSING_SYMBOL, "a library without the functions");
    check.expect(SQLValidDSN("x") == 0, "an unresolved function is not called");
    check.expect(loadOdbcInstLibrary(ODBCINST_VERSIONED_LIBRARY) == QM_ODBCINST_LOADED, "the installer");
    check.expect(SQLGetConfigMode(&mode) == 1 && mode <= 2, "config mode through the installer");
  });
}

TEST(OdbcInstLoad, ABadPathFailsEveryLaterCallTheSameWay) {
  inChild([](ChildChecks& check) {
    IniFiles ini;
    ini.write("odbc.ini", "[Sales]\nhost = h\n");
    EnvVar lib("ODBCINSTLIB", "/nonexistent/libodbcinst.so");
    LogEnv log(nullptr);
    // A connect through a data source: 295 naming the file, then 252.
    SQLHANDLE henv = nullptr, hdbc = nullptr;
    uniSQLAllocHandle(SQL_HANDLE_ENV, nullptr, &henv);
    uniSQLAllocHandle(SQL_HANDLE_DBC, henv, &hdbc);
    std::string s = "DSN=Sales";
    const SQLRETURN n = uniSQLDriverConnect(SQL_C_CHAR, hdbc, nullptr,
                                            ApiText{reinterpret_cast<SQLCHAR*>(s.data()), nullptr}, SQL_NTS,
                                            ApiText{}, 0, nullptr, SQL_DRIVER_NOPROMPT);
    const Diag d = diagRec(SQL_HANDLE_DBC, hdbc, 1);
    check.expect(n == SQL_ERROR && d.nNative == 295 && d.sState == "08000", "295 first: " + d.sMessage);
    check.expect(d.sMessage.find("Unable to dynamically load ODBC Installer library /nonexistent/libodbcinst.so") !=
                     std::string::npos,
                 d.sMessage);
    check.expect(d.sMessage.find("Followed by ") != std::string::npos && d.sMessage.find("[Error 252]") !=
                     std::string::npos,
                 "252 follows: " + d.sMessage);
    // A good path afterwards changes nothing: the failure is remembered.
    EnvVar good("ODBCINSTLIB", ODBCINST_VERSIONED_LIBRARY);
    const qm::Error err = loadOdbcInstLibrary(std::uint64_t{0});
    check.expect(err.Text().find("/nonexistent/libodbcinst.so") != std::string::npos, err.Text());
    check.expect(!getDsnParams(0, "Sales").ok(), "data-source reads fail");
    check.expect(ConfigDSN(nullptr, ODBC_ADD_DSN, "Quelmark", "DSN=Other\0host=h\0") == 0, "ConfigDSN fails");
    check.expect(ini.read("odbc.ini").find("Other") == std::string::npos, "nothing written");
    // A string without a data source needs no installer.
    check.expect(convertConnectionStringToJSON(0, "SQLDriverConnect", "host=h").err.IsNil(), "no data source");
  });
}

TEST(OdbcInstLoad, ALibraryWithoutTheFunctionsGives296) {
  inChild([](ChildChecks& check) {
    EnvVar lib("ODBCINSTLIB", "libc.so.6");
    const qm::Error err = loadOdbcInstLibrary(std::uint64_t{0});
    check.expect(err.Text().find("[Error 296]") != std::string::npos &&
                     err.Text().find("Unable to dynamically link to functions in ODBC Installer library libc.so.6") !=
                         std::string::npos,
                 err.Text());
    check.expect(loadOdbcInstLibrary(std::uint64_t{0}).Text() == err.Text(), "the same error again");
  });
}

// A set-user-ID program must not load a library that its caller names in
// the environment. A probe made set-user-ID root and started by an
// unprivileged user asks for a data source, which loads the installer
// library; ODBCINSTLIB names a library whose constructor leaves a marker
// file. Started normally, the probe loads it (the control); set-user-ID, it
// must not.
TEST(OdbcInstLoad, ASetUserIDProgramTakesNoLibraryFromTheEnvironment) {
  if (::geteuid() != 0) GTEST_SKIP() << "making a set-user-ID program needs root";
  char acDir[] = "/tmp/qm-setuid-XXXXXX";
  ASSERT_NE(::mkdtemp(acDir), nullptr);
  const std::string dir = acDir;
  ::chmod(acDir, 0755);
  struct Cleanup {
    std::string d;
    ~Cleanup() { std::filesystem::remove_all(d); }
  } cleanup{dir};
  const std::string marker = dir + "/loaded";
  {
    std::ofstream(dir + "/evil.c") << "#include <fcntl.h>\n#include <unistd.h>\n"
                                      "__attribute__((constructor)) static void run(void) {\n"
                                      "  int fd = open(\"" << marker << "\", O_CREAT | O_WRONLY, 0644);\n"
                                      "  if (fd >= 0) close(fd);\n}\n";
    std::ofstream(dir + "/probe.c")
        << "#include <dlfcn.h>\n#include <stddef.h>\n#include <sys/auxv.h>\n"
           "typedef short (*Alloc)(short, void*, void**);\n"
           "typedef short (*Connect)(void*, void*, const char*, short, char*, short, short*, unsigned short);\n"
           "int main(void) {\n"
           "  void* lib = dlopen(\"" << QM_LIBRARY_PATH << "\", RTLD_NOW);\n"
           "  if (!lib) return 2;\n"
           "  Alloc alloc = (Alloc)dlsym(lib, \"SQLAllocHandle\");\n"
           "  Connect connect = (Connect)dlsym(lib, \"SQLDriverConnect\");\n"
           "  void* env = NULL; void* dbc = NULL;\n"
           "  if (!alloc || !connect || alloc(1, NULL, &env) != 0 || alloc(2, env, &dbc) != 0) return 2;\n"
           "  connect(dbc, NULL, \"DSN=QmNoSuchProbeSource\", -3, NULL, 0, NULL, 0);\n"
           "  return getauxval(AT_SECURE) ? 0 : 3;\n}\n";
  }
  ASSERT_EQ(std::system(("cc -shared -fPIC -o " + dir + "/evil.so " + dir + "/evil.c && cc -o " + dir + "/probe " +
                         dir + "/probe.c -ldl")
                            .c_str()),
            0);
  ASSERT_EQ(::chmod((dir + "/probe").c_str(), 04755), 0);
  // Runs the probe, as root or as nobody; gives its exit code.
  const std::string sLib = "ODBCINSTLIB=" + dir + "/evil.so";
  const std::string sProbe = dir + "/probe";
  char* const argv[] = {const_cast<char*>(sProbe.c_str()), nullptr};
  char* const envp[] = {const_cast<char*>(sLib.c_str()), const_cast<char*>("ODBCINI=/nonexistent/odbc.ini"),
                        nullptr};
  const auto run = [&](bool bAsNobody) {
    const pid_t pid = ::fork();
    if (pid == 0) {
      // Only async-signal-safe calls between fork and exec.
      if (bAsNobody && (::setgroups(0, nullptr) != 0 || ::setresgid(65534, 65534, 65534) != 0 ||
                        ::setresuid(65534, 65534, 65534) != 0)) {
        ::_exit(4);
      }
      ::execve(sProbe.c_str(), argv, envp);
      ::_exit(5);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  };
  EXPECT_EQ(run(false), 3) << "the control run did not reach the installer load";
  ASSERT_TRUE(std::filesystem::exists(marker)) << "the control run did not load the named library";
  std::filesystem::remove(marker);
  const int rc = run(true);
  if (rc == 3) GTEST_SKIP() << "this file system runs no set-user-ID program";
  EXPECT_EQ(rc, 0);
  EXPECT_FALSE(std::filesystem::exists(marker)) << "a set-user-ID program loaded the library named by ODBCINSTLIB";
}

std::string attributes(std::initializer_list<const char*> items) {
  std::string s;
  for (const char* p : items) s.append(p).push_back('\0');
  s.push_back('\0');
  return s;
}

std::u16string wide(const std::string& s) { return std::u16string(s.begin(), s.end()); }

class OdbcConfigDSN : public ::testing::Test {
 protected:
  LogEnv log{nullptr};
  IniFiles ini;
  std::string odbcIni() const { return ini.read("odbc.ini"); }
};

TEST_F(OdbcConfigDSN, WritesTheDataSourceAndItsEntries) {
  const std::string a = attributes({"DSN=Sales", "HOST=db1", " Dbs_Port =1025", "database=  two blanks  "});
  EXPECT_EQ(ConfigDSN(nullptr, ODBC_ADD_DSN, "Quelmark Test", a.c_str()), 1);
  std::string s = odbcIni();
  EXPECT_NE(s.find("[Sales]"), std::string::npos) << s;
  EXPECT_NE(s.find("Driver"), std::string::npos) << s;
  EXPECT_NE(s.find("Quelmark Test"), std::string::npos) << s;
  EXPECT_NE(s.find("host"), std::string::npos) << s;
  EXPECT_EQ(s.find("HOST"), std::string::npos) << s;
  EXPECT_NE(s.find("dbs_port"), std::string::npos) << s;
  // What a later connect reads back.
  const ParamMap m = getDsnParams(0, "Sales").value();
  EXPECT_EQ(m.at("host"), "db1");
  EXPECT_EQ(m.at("dbs_port"), "1025");
  EXPECT_EQ(m.at("driver"), "Quelmark Test");

  // The wide and Hw names do the same; a configure request too.
  const std::u16string w = wide(attributes({"DSN=WideSales", "host=db2"}));
  const std::u16string wd = wide("Quelmark Test");
  EXPECT_EQ(ConfigDSNW(nullptr, ODBC_ADD_DSN, reinterpret_cast<const SQLWCHAR*>(wd.c_str()),
                       reinterpret_cast<const SQLWCHAR*>(w.c_str())),
            1);
  EXPECT_EQ(HwConfigDSNW(nullptr, ODBC_CONFIG_DSN, reinterpret_cast<const SQLWCHAR*>(wd.c_str()),
                         reinterpret_cast<const SQLWCHAR*>(wide(attributes({"DSN=WideSales", "user=u2"})).c_str())),
            1);
  EXPECT_EQ(HwConfigDSN(nullptr, ODBC_CONFIG_DSN, "Quelmark Test", attributes({"DSN=HwSales", "host=db3"}).c_str()),
            1);
  s = odbcIni();
  EXPECT_NE(s.find("[WideSales]"), std::string::npos) << s;
  EXPECT_NE(s.find("[HwSales]"), std::string::npos) << s;
  EXPECT_NE(s.find("user"), std::string::npos) << s;

  // A remove request removes the data source and its entries.
  EXPECT_EQ(ConfigDSN(nullptr, ODBC_REMOVE_DSN, "Quelmark Test", attributes({"DSN=WideSales"}).c_str()), 1);
  s = odbcIni();
  EXPECT_EQ(s.find("[WideSales]"), std::string::npos) << s;
  EXPECT_NE(s.find("[Sales]"), std::string::npos) << s;
  // Without a name a remove request removes nothing.
  EXPECT_EQ(ConfigDSN(nullptr, ODBC_REMOVE_DSN, "Quelmark Test", attributes({"host=db1"}).c_str()), 0);
  EXPECT_NE(odbcIni().find("[Sales]"), std::string::npos);
}

TEST_F(OdbcConfigDSN, WithoutADataSourceNameNothingIsWritten) {
  const std::string before = odbcIni();
  for (const std::string& a : {attributes({"host=db1"}), attributes({"DSN=", "host=db1"}), std::string(2, '\0'),
                               attributes({"novalue", "=", "host=x"})})
    EXPECT_EQ(ConfigDSN(nullptr, ODBC_ADD_DSN, "Quelmark", a.c_str()), 0);
  EXPECT_EQ(ConfigDSN(nullptr, ODBC_ADD_DSN, "Quelmark", nullptr), 0);
  EXPECT_EQ(odbcIni(), before);
  // Attributes without a value are skipped; a missing driver description is
  // the installer's to refuse, which does not change the answer.
  EXPECT_EQ(ConfigDSN(nullptr, ODBC_ADD_DSN, nullptr, attributes({"dsn=NoDriver", "novalue"}).c_str()), 1);
}

TEST_F(OdbcConfigDSN, SecretsAreLoggedByLengthOnly) {
  LogEnv traced("3");
  quelmarksql_test::CaptureStdout out;
  EXPECT_EQ(ConfigDSN(nullptr, ODBC_ADD_DSN, "Quelmark",
                      attributes({"DSN=Secret", "password=Pw-Secret-1", "logdata=Logdata-Secret-2", "host=h"}).c_str()),
            1);
  const std::string s = out.Finish();
  EXPECT_NE(s.find("> enter ConfigDSN ApiTargetType=1 (SQL_C_CHAR) hwndParent=0 fRequest=1 (ODBC_ADD_DSN)"),
            std::string::npos)
      << s;
  EXPECT_NE(s.find("Parsed lpszAttributes -> [dsn=Secret password len=11 logdata len=16 host=h]"), std::string::npos)
      << s;
  EXPECT_NE(s.find("< leave ConfigDSN"), std::string::npos) << s;
  EXPECT_EQ(s.find("Pw-Secret-1"), std::string::npos) << s;
  EXPECT_EQ(s.find("Logdata-Secret-2"), std::string::npos) << s;
  // The data source holds them, as data-source entries do.
  EXPECT_NE(odbcIni().find("Pw-Secret-1"), std::string::npos);
}

}  // namespace
