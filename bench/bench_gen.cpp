// Writes the record parcels of the first N rows of the benchmark schema to a
// file, back to back: the simulated server replays them (--replay-file) so
// that the whole-run tiers carry exactly the bytes the decode tier decodes.
// With "wide", the records of the wide schema instead (the schema check
// compares them with the simulated server's).
//
//   qm_bench_gen <rows> <file> [bench|wide]
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "BenchSchema.h"

int main(int argc, char** argv) {
  const bool bWide = argc == 4 && std::string(argv[3]) == "wide";
  if (argc != 3 && !(argc == 4 && (bWide || std::string(argv[3]) == "bench"))) {
    std::fprintf(stderr, "usage: qm_bench_gen <rows> <file> [bench|wide]\n");
    return 2;
  }
  const unsigned long long n = std::strtoull(argv[1], nullptr, 10);
  std::FILE* f = std::fopen(argv[2], "wb");
  if (!f || n == 0) {
    std::perror(argv[2]);
    return 1;
  }
  std::vector<std::uint8_t> buf;
  for (unsigned long long i = 0; i < n; ++i) {
    if (bWide) {
      qmbench::appendWideRecordParcel(buf, i);
    } else {
      qmbench::appendRecordParcel(buf, i);
    }
    if (buf.size() > (1u << 20) || i + 1 == n) {
      if (std::fwrite(buf.data(), 1, buf.size(), f) != buf.size()) {
        std::perror(argv[2]);
        return 1;
      }
      buf.clear();
    }
  }
  return std::fclose(f) == 0 ? 0 : 1;
}
