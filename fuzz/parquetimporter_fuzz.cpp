// The Parquet importer over arbitrary bytes: the field mapping, the
// conversion of every value and the segments; each record has one value
// per top-level field, and every failure is an error.
#include <cstddef>
#include <cstdint>

#include "FuzzDataFile.h"
#include "quelmarksql/files/FileImporterBase.h"

using namespace quelmarksql;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static fuzzfile::MemoryFile file;
  if (size < 1) return 0;
  // A declared TIMESTAMP for field 1 or 2 now and then.
  ParameterDataTypes declared;
  if (data[0] & 1) declared[1 + ((data[0] >> 1) & 1)] = escParamDataTypeMetadata{T_TIMESTAMP, 0, 0, 0, static_cast<std::uint8_t>(data[0] % 7)};
  const bool bRushfilling = (data[0] & 0x80) != 0;
  const std::string path = file.set(data + 1, size - 1);
  auto r = newFileImporter(path, FILE_TYPE_PARQUET, "", "", declared, {});
  if (!r.ok()) return 0;
  for (std::int64_t c = 0; c < 8; ++c) (void)(*r)->getColumnDataType(c);
  std::size_t nRows = 0;
  for (int guard = 0; guard < 1000 && nRows < 100000; ++guard) {
    FileSegment s = (*r)->getBatchSegment(4096, bRushfilling);
    nRows += s.size();
    if (s.err && (!s.bParseError || bRushfilling)) break;
    if (s.size() == 0 && !s.err) break;
  }
  (*r)->close();
  return 0;
}
