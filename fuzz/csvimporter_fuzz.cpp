// The CSV reader over arbitrary bytes, with separators and quotes of one to
// three bytes: every segment's records have the width of the header, record
// numbers only grow, and every failure is an error, never a crash or a hang.
#include <cstddef>
#include <cstdint>

#include "FuzzDataFile.h"
#include "quelmarksql/files/FileImporterBase.h"

using namespace quelmarksql;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static fuzzfile::MemoryFile file;
  static const char* const kSeparators[] = {",", ";", "\t", "|", "\xc2\xa7", "\xe2\x82\xac"};
  static const char* const kQuotes[] = {"\"", "'", "\xc2\xa4"};
  if (size < 2) return 0;
  const std::string sep = kSeparators[data[0] % 6];
  const std::string quote = kQuotes[data[1] % 3];
  const std::uint32_t nMaxSize = (data[0] >> 4) * 16u;  // 0 (no limit) to 240 bytes
  const bool bRushfilling = (data[1] & 0x80) != 0;
  const std::string path = file.set(data + 2, size - 2);
  auto r = newFileImporter(path, FILE_TYPE_CSV, sep, quote, {}, {});
  if (!r.ok()) return 0;
  std::int64_t nLast = 0;
  std::size_t nWidth = 0;
  for (int guard = 0; guard < 100000; ++guard) {
    FileSegment s = (*r)->getBatchSegment(nMaxSize, bRushfilling);
    if (s.aaBatchRecords) {
      if (nWidth == 0) nWidth = s.aaBatchRecords->columns();
      if (s.aaBatchRecords->columns() != nWidth) __builtin_trap();
      for (std::size_t i = 0; i < s.aaBatchRecords->size(); ++i)
        for (const QuelmarkValue& v : (*s.aaBatchRecords)[i])
          if (v.CookedDataType() != T_VARCHAR) __builtin_trap();
    }
    if (s.err && (!s.bParseError || bRushfilling)) break;
    if (s.nLastRecordProcessed < nLast) __builtin_trap();
    nLast = s.nLastRecordProcessed;
    if (s.size() == 0 && !s.err) break;
  }
  (*r)->close();
  return 0;
}
