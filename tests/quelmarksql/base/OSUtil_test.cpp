// Process facts: program and user names, command lines, writable files, and
// the cryptographic libraries of the process.
#include "quelmarksql/base/OSUtil.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "quelmarksql/session/ConParams.h"
#include "quelmarksql/base/NativeCrypto_linux.h"

using namespace quelmarksql;

namespace {

// A scratch folder for one test, removed with its contents when the object goes out of scope.
struct TempDir {
  TempDir() {
    char t[] = "/tmp/qmosutil.XXXXXX";
    path = ::mkdtemp(t);
  }
  ~TempDir() {
    // Takes the removal's error, so that the destructor does not throw.
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
  std::string path;
};

}  // namespace

TEST(OSUtil, ProgramAndUserNames) {
  const std::string sProgram = getOSProgramName(nullptr);
  EXPECT_EQ(sProgram, std::filesystem::read_symlink("/proc/self/exe").string());
  const std::string sBase = getOSProgramBaseName(nullptr);
  EXPECT_FALSE(sBase.empty());
  EXPECT_EQ(sBase.find('/'), std::string::npos);
  EXPECT_EQ(sProgram.substr(sProgram.size() - sBase.size()), sBase);
  // Looks up the effective user, and expects an empty name when the system has no entry for it.
  const passwd* pw = ::getpwuid(::geteuid());
  EXPECT_EQ(getOSUserName(), pw ? std::string(pw->pw_name) : std::string());
}

TEST(OSUtil, SplitCommandLine) {
  struct Case {
    const char* line;
    std::vector<std::string> want;
  } cases[] = {
      {"prog \"an arg\" plain", {"prog", "\"an arg\"", "plain"}},
      {"  a  b   c  ", {"a", "b", "c"}},
      {"\"/opt/my prog/x\" -v", {"\"/opt/my prog/x\"", "-v"}},
      {"a\tb c", {"a\tb", "c"}},               // tabs do not separate
      {"say x\"y z\"w q", {"say", "x\"y z\"w", "q"}},  // quote inside a token toggles
      {"back\\ slash", {"back\\", "slash"}},   // no escape character
      {"", {}},
      {"   \t ", {}},
  };
  // Tokens keep their quotes; only blanks outside quotes separate, and a run of them counts as
  // one.
  for (const Case& c : cases) EXPECT_EQ(splitCommandLine(c.line), c.want) << c.line;
}

TEST(OSUtil, ParseCommandLine) {
  auto r = parseCommandLine("\"/opt/my prog/x\" \"a b\" c");
  ASSERT_TRUE(r.ok());
  // The program name loses its quotes because it is used as a path, while the arguments keep
  // theirs.
  EXPECT_EQ(r->sProgram, "/opt/my prog/x");
  EXPECT_EQ(r->asArgs, (std::vector<std::string>{"\"a b\"", "c"}));
  // Both functions must refuse a blank line with the same text, so execCommandLine starts nothing
  // for it.
  for (const char* blank : {"", "   "}) {
    auto e = parseCommandLine(blank);
    ASSERT_FALSE(e.ok());
    EXPECT_EQ(e.error().Text(), "Program name is missing from command line");
    EXPECT_EQ(execCommandLine(blank).Text(), "Program name is missing from command line");
  }
}

TEST(OSUtil, ExecCommandLineStartsWithoutShell) {
  TempDir d;
  // The quoted part keeps its blank and its quotes: no shell strips them.
  ASSERT_TRUE(execCommandLine("/usr/bin/touch " + d.path + "/a\"b c\"").IsNil());
  const std::string sQuoted = d.path + "/a\"b c\"";
  // The command may still be running when execCommandLine returns, so the file is polled for up to
  // 200 * 25 ms = 5 seconds.
  for (int i = 0; i < 200 && !std::filesystem::exists(sQuoted); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  EXPECT_TRUE(std::filesystem::exists(sQuoted));
  // A shell word is just an argument here: nothing is expanded.
  ASSERT_TRUE(execCommandLine("/usr/bin/touch " + d.path + "/$HOME").IsNil());
  for (int i = 0; i < 200 && !std::filesystem::exists(d.path + "/$HOME"); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  EXPECT_TRUE(std::filesystem::exists(d.path + "/$HOME"));
  // A program that cannot be started is reported through the returned error, which names it.
  qm::Error e = execCommandLine("/nonexistent/program arg");
  EXPECT_FALSE(e.IsNil());
  EXPECT_NE(e.Text().find("/nonexistent/program"), std::string::npos) << e.Text();
}

TEST(NativeCrypto, LibraryDescriptions) {
  // The first name ending in "/crypto" wins, so y/crypto is passed over. A bare "crypto" or a
  // longer last part such as "cryptox" does not count.
  EXPECT_EQ(cryptoLibDescFrom({{"a/b", "1"}, {"x/crypto", "v2"}, {"y/crypto", "v3"}}), "x/crypto v2");
  EXPECT_EQ(cryptoLibDescFrom({{"crypto", "1"}, {"x/cryptox", "2"}}), "crypto-version-unavailable");
  EXPECT_EQ(cryptoLibDescFrom({}), "crypto-version-unavailable");
  EXPECT_NE(getCryptoLibDesc(), "crypto-version-unavailable");

  // Paths are filtered to libcrypto, sorted, stripped of duplicates and joined with blanks: five
  // entries become two, with /a before /usr. Having libssl alone gives an empty string.
  EXPECT_EQ(nativeCryptoLibFrom({"/usr/lib/libcrypto.so.3", "/lib/libc.so.6", "", "/a/libcrypto.so.1.1",
                                 "/usr/lib/libcrypto.so.3"}),
            "/a/libcrypto.so.1.1 /usr/lib/libcrypto.so.3");
  EXPECT_EQ(nativeCryptoLibFrom({"/lib/libc.so.6", "/usr/lib/libssl.so.3"}), "");
  // This test program maps the cryptographic library it links.
  const std::string s = getNativeCryptoLib(SessionTag());
  // Searches for a part of the path only, since folder and version suffix differ between systems.
  EXPECT_NE(s.find("/libcrypto.so"), std::string::npos) << s;
}
