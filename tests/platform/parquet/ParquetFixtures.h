// The fixture folder of the Parquet reader's tests: the files that real
// writers make (DuckDB and hyparquet-writer, through node/fixtures.mjs), the
// tests' hand-made files, and for each file what DuckDB reads from it. Made
// once per test program, in a temporary folder removed at exit.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace parquet_test {

inline std::string SourceDir() {
  const char* e = std::getenv("QM_SOURCE_DIR");
  return e ? e : QM_SOURCE_DIR;
}

inline std::string NodeDir() { return SourceDir() + "/tests/platform/parquet/node"; }

inline std::string ReadWholeFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

inline void WriteWholeFile(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

// Runs a program to its end, within `limit`; its output goes to `log`.
// The exit status, or -1 when it had to be killed or could not start.
inline int RunProgram(const std::vector<std::string>& args, const std::string& log, std::chrono::seconds limit) {
  pid_t pid = ::fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd >= 0) {
      ::dup2(fd, 1);
      ::dup2(fd, 2);
    }
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execvp(argv[0], argv.data());
    ::_exit(127);
  }
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    int status = 0;
    pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    if (r < 0) return -1;
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

class FixtureDir {
 public:
  // Makes the folder once: `handMade` writes the tests' own files into it
  // first, so that DuckDB's view of them is recorded too.
  static FixtureDir& Get(const std::function<void(const std::string&)>& handMade) {
    static FixtureDir dir(handMade);
    return dir;
  }

  // Empty when the fixtures could be made; else why not.
  const std::string& Problem() const { return problem_; }
  const std::string& Path() const { return path_; }
  std::string File(const std::string& name) const { return path_ + "/" + name; }

  ~FixtureDir() {
    if (path_.empty() || std::getenv("QM_KEEP_PARQUET_FIXTURES")) return;
    if (DIR* d = ::opendir(path_.c_str())) {
      while (dirent* e = ::readdir(d)) {
        std::string n = e->d_name;
        if (n != "." && n != "..") ::unlink((path_ + "/" + n).c_str());
      }
      ::closedir(d);
    }
    ::rmdir(path_.c_str());
  }

 private:
  explicit FixtureDir(const std::function<void(const std::string&)>& handMade) {
    struct stat st {};
    if (::stat((NodeDir() + "/node_modules/@duckdb/node-api/package.json").c_str(), &st) != 0 ||
        ::stat((NodeDir() + "/node_modules/hyparquet-writer/package.json").c_str(), &st) != 0) {
      problem_ = "the fixture writers are not installed (run scripts/setup.sh)";
      return;
    }
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp ? tmp : "/tmp") + "/qm-parquet-XXXXXX";
    std::vector<char> buf(pattern.begin(), pattern.end());
    buf.push_back('\0');
    if (!::mkdtemp(buf.data())) {
      problem_ = "no temporary folder";
      return;
    }
    path_ = buf.data();
    handMade(path_);
    std::string log = path_ + "/node.log";
    int rc = RunProgram({"node", NodeDir() + "/fixtures.mjs", "all", path_}, log, std::chrono::seconds(300));
    if (rc != 0) problem_ = "node fixtures.mjs failed (" + std::to_string(rc) + "): " + ReadWholeFile(log);
  }

  std::string path_;
  std::string problem_;
};

}  // namespace parquet_test
