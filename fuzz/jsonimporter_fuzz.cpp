// The JSON and JSON-lines readers over arbitrary bytes, and the JSON text
// pieces under them: records have one value per destination column, and
// every failure is an error, never a crash or a hang.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "FuzzDataFile.h"
#include "platform/json/JsonText.h"
#include "quelmarksql/files/FileImporterJSON.h"

using namespace quelmarksql;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static fuzzfile::MemoryFile file;
  static const std::vector<std::vector<std::string>> kNames = {{"a"}, {"a", "b"}, {"b", "c", "d"}, {"x", "a"}};
  if (size < 1) return 0;
  const int nType = (data[0] & 1) ? FILE_TYPE_JSONL : FILE_TYPE_JSON;
  const std::vector<std::string>& names = kNames[(data[0] >> 1) % kNames.size()];
  const std::uint32_t nMaxSize = (data[0] >> 3) * 8u;
  const bool bRushfilling = (data[0] & 0x80) != 0;
  const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);

  // The text pieces on the raw input.
  (void)qm::json::Validate(text);
  (void)checkDuplicateKeysAllLevels(text);
  std::uint64_t n = 0;
  (void)jsonRawBytesToQuelmarkValue(text, n);
  (void)qm::json::ForEachMember(text, [](std::string_view, std::string_view raw) {
    if (qm::json::ScanValue(raw, 0).ok() == false) __builtin_trap();  // members are whole values
  });

  const std::string path = file.set(data + 1, size - 1);
  auto r = newFileImporter(path, nType, "", "", {}, names);
  if (!r.ok()) return 0;
  for (int guard = 0; guard < 100000; ++guard) {
    FileSegment s = (*r)->getBatchSegment(nMaxSize, bRushfilling);
    if (s.aaBatchRecords && s.aaBatchRecords->columns() != names.size()) __builtin_trap();
    if (s.err && (!s.bParseError || bRushfilling)) break;
    if (s.size() == 0 && !s.err) break;
  }
  (*r)->close();
  return 0;
}
