// Error texts carry database messages and values from outside; reading the
// code and SQLSTATE back, and filling a template with such values, must
// never crash and must keep their invariants.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/Startup.h"
#include "quelmarksql/errors/Messages.h"
#include "quelmarksql/errors/SQLState.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  qm::EnsureStarted();
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  if (quelmarksql::GetErrorCodeFromText(text) < 0) std::abort();
  const std::string state = quelmarksql::GetSQLStateFromText(text);
  if (state.empty() || text.find("[SQLState " + state + "]") == std::string_view::npos) {
    if (state != "HY000") std::abort();
  }
  if (size >= 4) {
    const auto code = static_cast<std::uint16_t>(data[0] | data[1] << 8);
    const auto info = static_cast<std::uint16_t>(data[2] | data[3] << 8);
    if (quelmarksql::SQLStateFromCode(code, info).size() != 5) std::abort();
  }

  // Split at the first NUL into two values for "Cannot read file $1: $2".
  const std::size_t cut = text.find('\0');
  const std::string p1(text.substr(0, cut));
  const std::string p2(cut == std::string_view::npos ? std::string_view() : text.substr(cut + 1));
  const quelmarksql::ErrorDescriptor d = quelmarksql::Rep2(quelmarksql::M_017, p1, p2);
  const std::string& eng = d.EnglishMessage();
  const std::string tail = ": " + p2;
  if (eng.rfind("Cannot read file ", 0) != 0 || eng.size() < tail.size() ||
      eng.compare(eng.size() - tail.size(), tail.size(), tail) != 0) {
    std::abort();
  }
  return 0;
}
