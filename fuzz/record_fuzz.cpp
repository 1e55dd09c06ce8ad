// Decodes arbitrary records. The input is a column list and a record: a
// count byte n, then n column descriptions of 3 bytes (cooked type index,
// byte count, scale), then the record bytes.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "platform/Startup.h"
#include "quelmarksql/RecordDecoder.h"
#include "quelmarksql/WireProtocol.h"

using namespace quelmarksql;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const bool started = (qm::EnsureStarted(), true);
  (void)started;
  if (size < 2) return 0;
  const bool bConsole = (data[0] & 0x80) != 0;
  const std::size_t n = data[0] & 0x7F;
  std::size_t pos = 1;
  std::vector<ColumnMetadata> cols;
  for (std::size_t i = 0; i < n && pos + 3 <= size; ++i, pos += 3) {
    ColumnMetadata md;
    // Cooked codes from 400 to 1420 in steps of 4 cover every table entry and some unknown codes.
    md.M_uCookedDataType = static_cast<std::uint16_t>(400 + 4 * data[pos]);
    md.M_uRawDataType = static_cast<std::uint16_t>(md.M_uCookedDataType + 1);
    md.M_uByteCount = data[pos + 1] == 0xFF ? ~0ull : data[pos + 1];
    md.M_uScale = data[pos + 2];
    cols.push_back(md);
  }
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
