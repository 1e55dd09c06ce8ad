// The fixture folder of the Parquet reader's tests: the files that real
// writers make (DuckDB and hyparquet-writer, through node/fixtures.mjs), the
// tests' hand-made files, and for each file what DuckDB reads from it.
//
// ctest runs every test case in a process of its own, so the folder lives in
// the build tree (parquet-fixtures/) and is made by the first process that
// needs it, under a lock; later processes use it while its stamp (a hash of
// the script, the package versions and the hand-made files) still matches.
#pragma once

#include "support/BuildPaths.h"
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <fstream>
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

// FNV-1a, enough to notice that an input changed.
inline std::uint64_t Fnv1a(const std::string& s, std::uint64_t h = 14695981039346656037ull) {
  for (unsigned char c : s) h = (h ^ c) * 1099511628211ull;
  return h;
}

class FixtureDir {
 public:
  using HandMade = std::map<std::string, std::string>;  // file name -> bytes

  // `handMade` gives the tests' own files, written into the folder before
  // the script runs so that DuckDB's view of them is recorded too.
  static FixtureDir& Get(HandMade (*handMade)()) {
    static FixtureDir dir(handMade());
    return dir;
  }

  // Empty when the fixtures are there; else why not.
  const std::string& Problem() const { return problem_; }
  const std::string& Path() const { return path_; }
  std::string File(const std::string& name) const { return path_ + "/" + name; }

 private:
  explicit FixtureDir(const HandMade& handMade) {
    struct stat st {};
    if (::stat((NodeDir() + "/node_modules/@duckdb/node-api/package.json").c_str(), &st) != 0 ||
        ::stat((NodeDir() + "/node_modules/hyparquet-writer/package.json").c_str(), &st) != 0) {
      problem_ = "the fixture writers are not installed (run scripts/setup.sh)";
      return;
    }
    const char* bin = std::getenv("QM_BINARY_DIR");
    path_ = std::string(bin ? bin : QM_BINARY_DIR) + "/parquet-fixtures";
    std::uint64_t h = Fnv1a(ReadWholeFile(NodeDir() + "/fixtures.mjs"));
    h = Fnv1a(ReadWholeFile(NodeDir() + "/package-lock.json"), h);
    for (const auto& [name, bytes] : handMade) h = Fnv1a(bytes, Fnv1a(name, h));
    const std::string stamp = std::to_string(h);

    // One process makes the folder; the others wait for it (within a bound).
    int lock = ::open((path_ + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (lock < 0) {
      problem_ = "cannot open the fixture lock " + path_ + ".lock";
      return;
    }
    auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(10);
    while (::flock(lock, LOCK_EX | LOCK_NB) != 0) {
      if (std::chrono::steady_clock::now() > deadline) {
        ::close(lock);
        problem_ = "another test process held the fixture lock for ten minutes";
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    if (ReadWholeFile(path_ + "/stamp") != stamp) make(handMade, stamp);
    ::flock(lock, LOCK_UN);
    ::close(lock);
  }

  void make(const HandMade& handMade, const std::string& stamp) {
    if (DIR* d = ::opendir(path_.c_str())) {
      while (dirent* e = ::readdir(d)) {
        std::string n = e->d_name;
        if (n != "." && n != "..") ::unlink((path_ + "/" + n).c_str());
      }
      ::closedir(d);
    }
    ::mkdir(path_.c_str(), 0755);
    for (const auto& [name, bytes] : handMade) WriteWholeFile(path_ + "/" + name, bytes);
    std::string log = path_ + "/node.log";
    int rc = RunProgram({"node", NodeDir() + "/fixtures.mjs", "all", path_}, log, std::chrono::seconds(300));
    if (rc != 0) {
      problem_ = "node fixtures.mjs failed (" + std::to_string(rc) + "): " + ReadWholeFile(log);
      return;
    }
    WriteWholeFile(path_ + "/stamp", stamp);
  }

  std::string path_;
  std::string problem_;
};

}  // namespace parquet_test
