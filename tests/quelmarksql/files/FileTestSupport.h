// Helpers of the data-file tests: a scratch folder, files written into it,
// and the records of a segment as texts.
#pragma once

#include <gtest/gtest.h>
#include <dirent.h>
#include <unistd.h>

#include <cstdlib>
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
