// Reads arbitrary bytes as a bind-value block in both byte orders; a block
// that reads must re-encode as a row block the reader accepts again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "hubwire/BindValueFormat.h"
#include "hubwire/RowFormat.h"
#include "platform/Startup.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const bool started = (qm::EnsureStarted(), true);
  (void)started;
  for (bool bLittle : {false, true}) {
    std::string sError;
    hubwire::BindRows rows;
    if (!hubwire::parseBinaryBindValues(0, size, data, sError, bLittle, rows)) {
      if (sError.empty()) std::abort();
      continue;
    }
    std::vector<std::uint8_t> block;
    for (const auto& row : rows) {
      if (row.empty()) std::abort();
      hubwire::serializeRow(0, block, row, bLittle);
    }
    block.push_back('Z');
    hubwire::BindRows again;
    if (!hubwire::parseBinaryBindValues(0, block.size(), block.data(), sError, bLittle, again)) std::abort();
    if (again.size() != rows.size()) std::abort();
  }
  return 0;
}
