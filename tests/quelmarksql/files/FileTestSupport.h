// Helpers of the data-file tests: a scratch folder, files written into it,
// and the records of a segment as texts.
#pragma once

#include <gtest/gtest.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "quelmarksql/files/FileImporterBase.h"

namespace filetest {

// A folder removed with its files at the end of the test.
class ScratchDir {
 public:
  ScratchDir() {
    char tmpl[] = "/tmp/qm-files-XXXXXX";
    if (::mkdtemp(tmpl)) m_path = tmpl;
  }
  ~ScratchDir() {
    if (!m_path.empty()) std::system(("rm -rf '" + m_path + "'").c_str());
  }
  const std::string& path() const { return m_path; }
  std::string file(const std::string& name) const { return m_path + "/" + name; }
  std::string write(const std::string& name, const std::string& bytes) const {
    std::ofstream out(file(name), std::ios::binary | std::ios::trunc);
    out << bytes;
    return file(name);
  }

 private:
  std::string m_path;
};

inline std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Open descriptors of this process.
inline int openDescriptors() {
  int n = 0;
  if (DIR* d = ::opendir("/proc/self/fd")) {
    while (::readdir(d)) ++n;
    ::closedir(d);
  }
  return n;
}

// Guards a call that must not block on a FIFO: when the call is still
// running after a few seconds, the other end of the FIFO is opened (flags
// O_RDONLY or O_WRONLY) so that a blocked open returns and the test fails
// instead of hanging. Rescued() (after the call) says whether that was needed.
class FifoRescue {
 public:
  FifoRescue(std::string path, int flags)
      : m_thread([this, path = std::move(path), flags] {
          std::unique_lock<std::mutex> lock(m_mutex);
          if (m_cv.wait_for(lock, std::chrono::seconds(3), [this] { return m_bDone; })) return;
          m_bRescued = true;
          // Opened and closed at once: the blocked open returns all the same,
          // and a reader then meets the end of the file instead of waiting.
          const int fd = ::open(path.c_str(), flags | O_NONBLOCK | O_CLOEXEC);
          if (fd >= 0) ::close(fd);
        }) {}
  ~FifoRescue() { Rescued(); }
  bool Rescued() {
    if (m_thread.joinable()) {
      {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_bDone = true;
      }
      m_cv.notify_all();
      m_thread.join();
    }
    return m_bRescued;
  }

 private:
  std::mutex m_mutex;
  std::condition_variable m_cv;
  bool m_bDone = false;
  bool m_bRescued = false;
  std::thread m_thread;
};

// While it lives, writes that take a file past `uBytes` fail with EFBIG, as
// a full disk fails them (the limit signal is ignored meanwhile).
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t uBytes) {
    ::getrlimit(RLIMIT_FSIZE, &m_old);
    m_oldHandler = std::signal(SIGXFSZ, SIG_IGN);
    rlimit lim = m_old;
    lim.rlim_cur = uBytes;
    ::setrlimit(RLIMIT_FSIZE, &lim);
  }
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &m_old);
    std::signal(SIGXFSZ, m_oldHandler);
  }

 private:
  rlimit m_old{};
  void (*m_oldHandler)(int) = SIG_DFL;
};

using Row = std::vector<std::optional<std::string>>;

// A value as text: its bytes, or nothing for a null.
inline std::optional<std::string> text(const quelmarksql::QuelmarkValue& v) {
  if (!v.Valid()) return std::nullopt;
  auto b = v.ValueBytes();
  return std::string(reinterpret_cast<const char*>(b.data()), b.size());
}

inline std::vector<Row> rowsOf(const quelmarksql::FileSegment& seg) {
  std::vector<Row> out;
  if (!seg.aaBatchRecords) return out;
  for (std::size_t r = 0; r < seg.aaBatchRecords->size(); ++r) {
    Row row;
    for (const auto& v : (*seg.aaBatchRecords)[r]) row.push_back(text(v));
    out.push_back(row);
  }
  return out;
}

// Every segment up to the first without records and without error, or the
// first error that ends the reading.
struct Reading {
  std::vector<quelmarksql::FileSegment> segments;
  std::vector<Row> rows;  // of all segments
};
inline Reading readAll(quelmarksql::fileImporter& r, std::uint32_t nMaxSize = 2097000, bool bRushfilling = false) {
  Reading out;
  for (int guard = 0; guard < 100000; ++guard) {
    quelmarksql::FileSegment seg = r.getBatchSegment(nMaxSize, bRushfilling);
    for (auto& row : rowsOf(seg)) out.rows.push_back(row);
    const bool bEnd = (seg.size() == 0 && !seg.err) || (seg.err && !seg.bParseError);
    out.segments.push_back(std::move(seg));
    if (bEnd) break;
  }
  return out;
}

}  // namespace filetest
