// Encrypted-password properties files: the reader takes any bytes, and the
// checks and decryption take whatever two files hold (the input is split
// into a key file and a password file at its first NUL byte).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/Startup.h"
#include "quelmarksql/idp/DecryptPass.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  qm::EnsureStarted();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const quelmarksql::PropertiesMap all = quelmarksql::parseProperties(text);
  for (const auto& [key, value] : all) {
    // Keys and values are trimmed and never hold a line feed.
    if (key.find('\n') != std::string::npos || value.find('\n') != std::string::npos) std::abort();
    if (!value.empty() && (value.front() == ' ' || value.back() == ' ')) std::abort();
  }
  const std::size_t nul = text.find('\0');
  const quelmarksql::PropertiesMap key = quelmarksql::parseProperties(text.substr(0, nul));
  const quelmarksql::PropertiesMap pass =
      nul == std::string_view::npos ? quelmarksql::PropertiesMap{} : quelmarksql::parseProperties(text.substr(nul + 1));
  auto r = quelmarksql::decryptWithProperties(nullptr, "k.properties", key, "p.properties", pass);
  if (r.ok() == !r.has_value()) std::abort();
  // The DER reader never reads past its input.
  auto der = quelmarksql::parseDEROctetString(std::span<const std::uint8_t>(data, size));
  if (der.ok() && der->size() + 2 > size) std::abort();
  auto hex = quelmarksql::decodeHexText(text);
  if (hex.ok() && hex->size() * 2 != size) std::abort();
  return 0;
}
