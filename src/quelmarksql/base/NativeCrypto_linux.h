// The cryptographic libraries of the process: the package the driver was
// built with and the native libraries mapped into the process.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "quelmarksql/base/SessionTag.h"

namespace quelmarksql {

// "<package name> <version>" of the first recorded build package whose name
// ends in "/crypto"; "crypto-version-unavailable" without one.
std::string getCryptoLibDesc();
// The same rule over a given record of (name, version) pairs.
std::string cryptoLibDescFrom(const std::vector<std::pair<std::string, std::string>>& aPackages);

// The distinct paths of mapped files that contain "/libcrypto.so", sorted
// and joined by blanks; empty when none is found. Log bit 2 lists every
// mapped file, log bit 1 traces the result.
std::string getNativeCryptoLib(SessionTag con);
// The selection and joining rule over given mapped paths (duplicates and
// empty paths allowed).
std::string nativeCryptoLibFrom(const std::vector<std::string>& asMappedPaths);

// True when the cryptographic library runs in FIPS 140 mode.
bool isCryptoFIPSMode();

}  // namespace quelmarksql
