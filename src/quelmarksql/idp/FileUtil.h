// Reading the small files that identity-provider settings name (keys,
// certificates, encrypted password files), with a bound on their size.
#pragma once

#include <cstddef>
#include <string>

#include "platform/Result.h"

namespace quelmarksql {

// Largest key, certificate or properties file read.
inline constexpr std::size_t kMaxCredentialFileBytes = 1024 * 1024;

// The whole file, opened and read as every file the driver is named is
// (base/FileOpen.h: a regular file only, nothing waits), wiped from memory
// on a failure. Errors name the file and the system's reason, or say that
// the file holds more than uMaxBytes bytes (nothing more is read then).
qm::Result<std::string> readSmallFile(const std::string& sFileName, std::size_t uMaxBytes = kMaxCredentialFileBytes);

// Overwrites the text's bytes (clear passwords and key material once used).
void wipeText(std::string& s);

}  // namespace quelmarksql
