// The Rust host's bind-value JSON and the parameter merge read outside text:
// any input either decodes or gives an error text, never a crash; decoded
// rows hold only the kinds the bind conversion knows, and the merge's output
// is itself a mergeable JSON text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "hubwire/rust/RustJSON.h"
#include "platform/Startup.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const bool started = (qm::EnsureStarted(), true);
  (void)started;
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  std::string sError;
  hubwire::BindRows rows;
  if (!hubwire::decodeRustBindValues(in, sError, rows) && sError.empty()) std::abort();

  // Two objects separated by the first NUL byte (the second empty: "{}").
  const std::size_t cut = in.find('\0');
  const std::string_view a = in.substr(0, cut);
  const std::string_view b = cut == std::string_view::npos ? std::string_view("{}") : in.substr(cut + 1);
  std::string sOut;
  sError.clear();
  if (hubwire::combineJSON(a, b, sOut, sError)) {
    std::string again;
    if (!hubwire::combineJSON(sOut == "null" ? "{}" : sOut, "{}", again, sError)) std::abort();
  } else if (sError.empty()) {
    std::abort();
  }
  return 0;
}
