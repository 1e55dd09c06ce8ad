// ODBC connection strings from applications and data sources: the parser
// takes any bytes without failing, a string written back from its pairs
// (every value braced, "}" doubled) parses to the same pairs, and the
// string SQLConnect builds from a data-source name, user and password gives
// those three back exactly, whatever bytes they hold.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "hubwire/odbc/dsn/OdbcConnParams.h"
#include "hubwire/odbc/connect/OdbcConnect.h"

using namespace hubwire::odbc;

namespace {

std::string braced(std::string_view s) {
  std::string out = "{";
  for (const char c : s) {
    out += c;
    if (c == '}') out += '}';
  }
  return out + "}";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  const auto pairs = connectionStringPairs(text);
  std::string written;
  for (const auto& [sKey, sValue] : pairs) written += sKey + "=" + braced(sValue) + ";";
  if (connectionStringPairs(written) != pairs) std::abort();
  (void)connectionStringForLog(text);

  // Three parts split at the first two 0xFF bytes.
  const std::size_t a = text.find('\xff');
  const std::size_t b = a == std::string_view::npos ? a : text.find('\xff', a + 1);
  const std::string_view dsn = text.substr(0, a);
  const std::string_view user = a == std::string_view::npos ? std::string_view() : text.substr(a + 1, b - a - 1);
  const std::string_view password = b == std::string_view::npos ? std::string_view() : text.substr(b + 1);
  const ParamMap m = parseConnectionString(0, connectStringFromParts(dsn, user, password));
  if (m.at("dsn") != dsn) std::abort();
  if (!user.empty() && m.at("user") != user) std::abort();
  if (!password.empty() && m.at("password") != password) std::abort();
  if (m.size() != 1 + !user.empty() + !password.empty()) std::abort();
  return 0;
}
