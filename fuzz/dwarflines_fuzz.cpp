// A module's line programs are read straight from its sections when a stack
// is named: any bytes there must give an answer or "unreadable", never a
// read outside them.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "platform/DwarfLines.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 3) return 0;
  // The first byte splits the rest into the line section and a string
  // section; the second picks the address and file asked for.
  const std::size_t cut = (size - 2) * data[0] / 255;
  const std::vector<std::uint8_t> line(data + 2, data + 2 + cut);
  const std::vector<std::uint8_t> strings(data + 2 + cut, data + size);
  qm::DwarfLineSections sections{line, strings, strings};
  qm::DwarfLineRow row;
  const qm::DwarfLineStatus st = qm::DwarfLineAt(sections, 0, data[1] * 16u, row);
  if (st == qm::DwarfLineStatus::Found && !row.file.empty()) {
    const auto* begin = reinterpret_cast<const char*>(strings.data());
    const auto* lineBegin = reinterpret_cast<const char*>(line.data());
    const bool inStrings = row.file.data() >= begin && row.file.data() + row.file.size() <= begin + strings.size();
    const bool inLine = row.file.data() >= lineBegin && row.file.data() + row.file.size() <= lineBegin + line.size();
    if (!inStrings && !inLine) std::abort();
  }
  std::string_view file;
  (void)qm::DwarfLineFile(sections, 0, data[1] % 8u, file);
  return 0;
}
