// Decodes arbitrary records. The input is a column list and a record: a
// count byte n, then n column descriptions of 3 bytes (cooked type index,
// byte count, scale), then the record bytes.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "FuzzColumns.h"
#include "platform/Startup.h"
#include "quelmarksql/codec/RecordDecoder.h"
#include "quelmarksql/wire/WireProtocol.h"

using namespace quelmarksql;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const bool started = (qm::EnsureStarted(), true);
  (void)started;
  if (size < 2) return 0;
  const bool bConsole = (data[0] & 0x80) != 0;
  const std::size_t n = data[0] & 0x7F;
  std::size_t pos = 1;
  const std::vector<ColumnMetadata> cols = fuzzcolumns::readColumns(data, size, n, pos);
  RecordDecodeSettings s;
  s.bConsolePartition = bConsole;
  std::vector<QuelmarkValue> values;
  const ByteView record(data + pos, size - pos);
  const qm::Error err = decodeRecord(s, record, cols, values);
  if (values.size() > cols.size()) __builtin_trap();
  if (err.IsNil() && values.size() != cols.size()) __builtin_trap();
  std::size_t total = 0;
  for (const QuelmarkValue& v : values) total += v.ValueBytes().size();
  if (total > record.size()) __builtin_trap();
  return 0;
}
