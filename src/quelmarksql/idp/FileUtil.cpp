/*
 * Bounded reading of credential files, and wiping of secrets through OPENSSL_cleanse, which the
 * compiler does not optimise away.
 */
#include "quelmarksql/idp/FileUtil.h"

#include <openssl/crypto.h>

#include "quelmarksql/base/FileOpen.h"

namespace quelmarksql {

qm::Result<std::string> readSmallFile(const std::string& sFileName, std::size_t uMaxBytes) {
  return readRegularFile(sFileName, uMaxBytes, nullptr, true);
}

void wipeText(std::string& s) {
  if (!s.empty()) OPENSSL_cleanse(s.data(), s.size());
  s.clear();
}

}  // namespace quelmarksql
