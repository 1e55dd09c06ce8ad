/*
 * Reports which cryptographic library the process uses, from three sources: the version recorded
 * at compile time, the files mapped into the running process, and the library's own FIPS state.
 * The two descriptions are each split into a part that gathers the data and a part that applies
 * the selection rule to a list passed in, so the rule can be run on any input.
 */
#include "quelmarksql/base/NativeCrypto_linux.h"

#include <dirent.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/opensslv.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <set>

#include "platform/Format.h"
#include "quelmarksql/base/Log.h"

namespace quelmarksql {

namespace {

// The build's record of the packages the driver depends on.
const std::vector<std::pair<std::string, std::string>>& buildPackages() {
  // Allocated once and not destroyed, so the reference stays valid while static objects are torn
  // down at exit.
  static const auto& k = *new std::vector<std::pair<std::string, std::string>>{
      {"openssl/crypto", OPENSSL_VERSION_STR},
  };
  return k;
}

}  // namespace

std::string cryptoLibDescFrom(const std::vector<std::pair<std::string, std::string>>& aPackages) {
  constexpr std::string_view kSuffix = "/crypto";
  for (const auto& [sName, sVersion] : aPackages) {
    // The size test keeps the subtraction from wrapping on short names. For "openssl/crypto", 14
    // characters, the comparison starts at 14 - 7 = 7 and matches "/crypto".
    if (sName.size() >= kSuffix.size() && sName.compare(sName.size() - kSuffix.size(), kSuffix.size(), kSuffix) == 0)
      return sName + " " + sVersion;
  }
  return "crypto-version-unavailable";
}

std::string getCryptoLibDesc() { return cryptoLibDescFrom(buildPackages()); }

std::string nativeCryptoLibFrom(const std::vector<std::string>& asMappedPaths) {
  // The set does both the sorting and the removal of duplicates.
  std::set<std::string> collected;
  for (const std::string& s : asMappedPaths)
    if (!s.empty() && s.find("/libcrypto.so") != std::string::npos) collected.insert(s);
  std::string out;
  for (const std::string& s : collected) {
    if (!out.empty()) out += ' ';
    out += s;
  }
  return out;
}

// If the directory cannot be opened, no names are gathered and the result is the empty string.
std::string getNativeCryptoLib(SessionTag con) {
  static constexpr const char* kDir = "/proc/self/map_files";
  std::vector<std::string> asNames;
  if (DIR* d = ::opendir(kDir)) {
    while (dirent* e = ::readdir(d)) {
      const std::string sName = e->d_name;
      if (sName != "." && sName != "..") asNames.push_back(sName);
    }
    ::closedir(d);
  }
  std::set<std::string> seen;
  std::vector<std::string> asPaths;
  for (const std::string& sName : asNames) {
    char buf[PATH_MAX];
    const std::string sLink = std::string(kDir) + "/" + sName;
    const ssize_t n = ::readlink(sLink.c_str(), buf, sizeof buf - 1);
    // readlink writes no terminating NUL, so the length comes from n. A link that cannot be read
    // becomes an empty path, which nativeCryptoLibFrom drops.
    std::string sPath = n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
    // A library is usually mapped in several segments, each with its own entry here; this logs and
    // keeps its path once.
    if (!seen.insert(sPath).second) continue;
    if (con.Has(LOG_DEBUG)) {
      const bool bCollected = sPath.find("/libcrypto.so") != std::string::npos;
      logMsg(LOG_TAG_DRIVER, "DEBUG",
             qm::Sprintf("getNativeCryptoLib: %v mapped file %v", bCollected ? "Y" : "N", sPath));
    }
    asPaths.push_back(std::move(sPath));
  }
  std::string s = nativeCryptoLibFrom(asPaths);
  if (con.Has(LOG_TRACE)) logMsg(LOG_TAG_DRIVER, "TRACE", "< leave getNativeCryptoLib sNativeCryptoLib=" + s);
  return s;
}

bool isCryptoFIPSMode() {
#if OPENSSL_VERSION_MAJOR >= 3
  // From OpenSSL 3 on, FIPS is a property of the library context, and nullptr asks about the
  // default one; earlier versions have a process-wide mode.
  return EVP_default_properties_is_fips_enabled(nullptr) != 0;
#else
  return FIPS_mode() != 0;
#endif
}

}  // namespace quelmarksql
