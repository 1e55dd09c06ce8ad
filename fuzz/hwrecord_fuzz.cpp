// The fused fetch writer on arbitrary records with arbitrary column lists:
// whenever the general road (decodeRecord, the cursor's values, serializeRow)
// writes a row, the fused writer must write the same bytes; whenever the
// general road fails, the fused writer must fail with the same error and
// leave the block as it was. The input is a settings byte (bit 0 little
// endian, bit 1 native kinds, bit 7 console partition), a column count
// byte n, n column descriptions of 3 bytes (cooked type index, byte count,
// scale), then the record bytes.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "FuzzColumns.h"
#include "quelmarksql/request/HostRowFormat.h"
#include "platform/Startup.h"
#include "quelmarksql/codec/ResultMetadata.h"

using namespace quelmarksql;

namespace {

// The text without its call stack lines (" at f file:line"): the two roads
// fail at different places of the same code.
std::string withoutStack(const qm::Error& err) {
  const std::string s = err.Text();
  std::string out;
  std::size_t pos = 0;
  while (pos <= s.size()) {
    std::size_t end = s.find('\n', pos);
    if (end == std::string::npos) end = s.size();
    if (s.compare(pos, 4, " at ") != 0) out.append(s, pos, end - pos + 1);
    pos = end + 1;
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const bool started = (qm::EnsureStarted(), true);
  (void)started;
  if (size < 2) return 0;
  quelmarksql::HwRecordSettings s;
  s.bLittleEndian = (data[0] & 1) != 0;
  s.bTypedValues = (data[0] & 2) == 0;
  s.bConsolePartition = (data[0] & 0x80) != 0;
  const std::size_t n = data[1];
  std::size_t pos = 2;
  const std::vector<ColumnMetadata> cols = fuzzcolumns::readColumns(data, size, n, pos);
  const ByteView record(data + pos, size - pos);
  const std::vector<std::uint8_t> prefix{'p', 'r', 'e'};
  std::vector<std::uint8_t> want = prefix, got = prefix;
  const qm::Error errWant = quelmarksql::appendHwRecordGeneral(want, record, cols, s);
  const qm::Error errGot = quelmarksql::appendHwRecord(got, record, cols, s);
  if (withoutStack(errWant) != withoutStack(errGot)) __builtin_trap();
  if (errWant.IsNil() && got != want) __builtin_trap();
  if (!errWant.IsNil() && got != prefix) __builtin_trap();
  // The row left where the plan made it (hwFetchRow's road): the same bytes
  // and error; a block it appended to keeps what it held.
  quelmarksql::HwRecordPlan plan;
  std::vector<std::uint8_t> block = prefix;
  std::span<const std::uint8_t> row;
  const qm::Error errView = plan.write(block, row, record, cols, s);
  if (withoutStack(errWant) != withoutStack(errView)) __builtin_trap();
  if (block.size() < prefix.size() || !std::equal(prefix.begin(), prefix.end(), block.begin())) __builtin_trap();
  if (errWant.IsNil() && !std::equal(row.begin(), row.end(), want.begin() + 3, want.end())) __builtin_trap();
  if (!errWant.IsNil() && !row.empty()) __builtin_trap();
  return 0;
}
