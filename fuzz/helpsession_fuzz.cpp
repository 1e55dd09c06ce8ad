// The readers of the HELP SESSION answer's row: the query bands and the
// unicode pass-through flag, taken from columns the database fills. The
// input is a kind byte for each of the two columns (text, null, a number or
// bytes), then the two texts separated by a zero byte. The bands are pieces
// of the column's text; nothing past it is read.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/Startup.h"
#include "quelmarksql/session/HelpSessionUtil.h"

using namespace quelmarksql;

namespace {

qm::dbi::Value valueOf(std::uint8_t byKind, std::string_view s) {
  switch (byKind % 4) {
    case 0: return qm::dbi::Value(s);
    case 1: return qm::dbi::Value();
    case 2: return qm::dbi::Value(static_cast<std::int64_t>(s.size()));
    default: return qm::dbi::Value(qm::dbi::Bytes(s.begin(), s.end()));
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  qm::EnsureStarted();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 3) return 0;
  const std::string_view rest(reinterpret_cast<const char*>(data + 3), size - 3);
  const std::size_t zero = rest.find('\0');
  const std::string_view band = rest.substr(0, zero);
  const std::string_view unicode = zero == std::string_view::npos ? std::string_view() : rest.substr(zero + 1);
  // Rows of every length around the two columns, the full row included.
  const std::size_t uColumns = data[2] % 2 == 0 ? HELP_SESSION_UNICODE_PASS_THROUGH_INDEX + 1 + data[2] % 7
                                                 : data[2] % (HELP_SESSION_UNICODE_PASS_THROUGH_INDEX + 1);
  HelpSessionRow row(uColumns);
  if (row.size() > HELP_SESSION_QUERY_BAND_INDEX) row[HELP_SESSION_QUERY_BAND_INDEX] = valueOf(data[0], band);
  if (row.size() > HELP_SESSION_UNICODE_PASS_THROUGH_INDEX)
    row[HELP_SESSION_UNICODE_PASS_THROUGH_INDEX] = valueOf(data[1], unicode);

  const auto bands = getQueryBandFromHelpSessionResult(row);
  for (const std::string& b : bands) {
    if (b.size() > band.size() || (!b.empty() && band.find(b) == std::string_view::npos)) std::abort();
  }
  if (!bands[2].empty()) std::abort();
  const bool bPassThrough = getUnicodePassThroughFromHelpSessionResult(row);
  if (bPassThrough && unicode.find_first_of("Ss") == std::string_view::npos) std::abort();
  return 0;
}
