// Runs the simulated server's offline codec check (tests/server/tools/
// codec_check.py) and returns its output lines.
#pragma once

#include "support/BuildPaths.h"
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include <unistd.h>

namespace quelmarksql::codeccheck {

inline std::string shellQuote(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += (c == '\'') ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// Lines of stdout; an empty list when the script could not run. The exit
// status goes to *pStatus.
inline std::vector<std::string> runCodecCheck(const std::vector<std::string>& args, int* pStatus) {
  std::string cmd = "/usr/bin/python3 " + shellQuote(std::string(QM_SOURCE_DIR) + "/tests/server/tools/codec_check.py");
  for (const auto& a : args) cmd += " " + shellQuote(a);
  cmd += " 2>&1";
  std::vector<std::string> lines;
  FILE* f = ::popen(cmd.c_str(), "r");
  if (!f) return lines;
  std::string cur;
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) cur.append(buf, n);
  const int st = ::pclose(f);
  if (pStatus) *pStatus = st;
  std::size_t pos = 0;
  while (pos < cur.size()) {
    std::size_t e = cur.find('\n', pos);
    if (e == std::string::npos) e = cur.size();
    lines.push_back(cur.substr(pos, e - pos));
    pos = e + 1;
  }
  return lines;
}

// A file in the build's temporary area holding the bytes; removed by the
// destructor.
struct TempFile {
  std::string path;
  explicit TempFile(const std::vector<std::uint8_t>& bytes) {
    path = std::string(QM_BINARY_DIR) + "/codec_check_" + std::to_string(::getpid()) + "_" +
           std::to_string(reinterpret_cast<std::uintptr_t>(this)) + ".bin";
    std::ofstream o(path, std::ios::binary);
    o.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  }
  ~TempFile() { std::remove(path.c_str()); }
};

inline std::vector<std::uint8_t> fromHex(const std::string& s) {
  std::vector<std::uint8_t> out;
  for (std::size_t i = 0; i + 1 < s.size(); i += 2) out.push_back(static_cast<std::uint8_t>(std::stoi(s.substr(i, 2), nullptr, 16)));
  return out;
}

}  // namespace quelmarksql::codeccheck
