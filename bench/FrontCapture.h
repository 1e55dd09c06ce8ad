// The request messages of one recorded fetch, as the serving front
// (quel_front.cpp) writes them and the raw floor reader (raw_floor.cpp)
// replays them: the Start, then each Continue, one response each. The file is
// a text line "QMCAPTURE 1 rows=R bytes=B requests=K" followed by K messages,
// each a 4-byte big-endian length and the message (header and body). rows is
// the number of record parcels of the answer, bytes the size of all its
// response messages (headers included, framing excluded).
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace qmbench {

struct FrontCapture {
  std::uint64_t uRows = 0;
  std::uint64_t uAnswerBytes = 0;
  std::vector<std::vector<std::uint8_t>> aRequests;
};

// Writes the capture to path (through a temporary file renamed into place,
// so that a reader never sees half a file); false on any failure.
inline bool writeFrontCapture(const std::string& path, const FrontCapture& c) {
  const std::string tmp = path + ".part";
  std::FILE* f = std::fopen(tmp.c_str(), "wb");
  if (!f) return false;
  bool ok = std::fprintf(f, "QMCAPTURE 1 rows=%llu bytes=%llu requests=%zu\n", (unsigned long long)c.uRows,
                         (unsigned long long)c.uAnswerBytes, c.aRequests.size()) > 0;
  for (const auto& m : c.aRequests) {
    const std::uint32_t n = std::uint32_t(m.size());
    const std::uint8_t len[4] = {std::uint8_t(n >> 24), std::uint8_t(n >> 16), std::uint8_t(n >> 8), std::uint8_t(n)};
    ok = ok && std::fwrite(len, 1, 4, f) == 4 && std::fwrite(m.data(), 1, m.size(), f) == m.size();
  }
  ok = std::fclose(f) == 0 && ok;
  return ok && std::rename(tmp.c_str(), path.c_str()) == 0;
}

// Reads a capture; false (with a reason) when the file is missing or malformed.
inline bool readFrontCapture(const std::string& path, FrontCapture& c, std::string& why) {
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) {
    why = "cannot open " + path;
    return false;
  }
  unsigned long long rows = 0, bytes = 0;
  std::size_t n = 0;
  bool ok = std::fscanf(f, "QMCAPTURE 1 rows=%llu bytes=%llu requests=%zu", &rows, &bytes, &n) == 3 &&
            std::fgetc(f) == '\n' && n > 0 && n < 1000000;
  c = FrontCapture{rows, bytes, {}};
  for (std::size_t i = 0; ok && i < n; ++i) {
    std::uint8_t len[4];
    ok = std::fread(len, 1, 4, f) == 4;
    const std::uint32_t k = std::uint32_t(len[0]) << 24 | std::uint32_t(len[1]) << 16 | std::uint32_t(len[2]) << 8 | len[3];
    ok = ok && k >= 52 && k <= (64u << 20);
    if (!ok) break;
    std::vector<std::uint8_t> m(k);
    ok = std::fread(m.data(), 1, k, f) == k;
    c.aRequests.push_back(std::move(m));
  }
  std::fclose(f);
  if (!ok) why = path + " is not a whole capture";
  return ok;
}

}  // namespace qmbench
