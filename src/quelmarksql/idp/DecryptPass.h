// Encrypted password strings: a password, logon data or proxy password given
// as "ENCRYPTED_PASSWORD(file:<key file>,file:<password file>)" is replaced by
// the clear password, read from the two properties files that a separate
// encryption tool wrote, checked and decrypted when a session opens.
//
// Nothing is cached: the files are read for every value of every session.
// No log line carries the input, the clear password, the result, a key, a
// MAC key or the cipher text; only names and lengths are logged.
#pragma once

#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/Result.h"
#include "platform/SourceLocation.h"
#include "quelmarksql/base/SessionTag.h"

namespace quelmarksql {


inline constexpr std::string_view ENCRYPTED_PASSWORD_PREFIX = "ENCRYPTED_PASSWORD(";
inline constexpr std::string_view ENCRYPTED_PASSWORD_SUFFIX = ")";
inline constexpr std::string_view ENCRYPTED_PASSWORD_RESOURCE_PREFIX = "file:";

// Largest properties file read (a key file and a password file are a few
// hundred bytes).
inline constexpr std::size_t kMaxPropertiesFileBytes = 1024 * 1024;

using PropertiesMap = std::map<std::string, std::string>;

// The first encrypted password string of sInput replaced by its clear
// password; an input without the prefix comes back unchanged without any
// file being read. With bMatchEntireString nothing may stand before or after
// the encrypted string (error 491). Failures are the catalogue's entries 455
// to 492, raised for `con` (which may be null: then nothing is logged). On
// error the text is empty.
qm::Result<std::string> DecryptPass(const SessionTag& con, std::string_view sInput, bool bMatchEntireString,
                                    qm::SourceLocation where = qm::SourceLocation::Current());

// Reads and parses a properties file (at most kMaxPropertiesFileBytes). The
// error is the reading failure itself; DecryptPass wraps it in error 455.
qm::Result<PropertiesMap> loadPropertiesFile(const SessionTag& con, const std::string& sFileName,
                                             qm::SourceLocation where = qm::SourceLocation::Current());

// The properties of a file's text: lines split at line feeds and trimmed of
// white space at both ends (a carriage return goes with it); empty lines and
// lines starting with "#" are skipped; each other line splits at its first
// "=" into a trimmed key and a trimmed value (no "=": the key with an empty
// value); a later key replaces an earlier one. No escapes, no continuations.
PropertiesMap parseProperties(std::string_view sText);

// The checks and the decryption on two files' properties: the ordered
// checks of both files (entries 458 to 483), the HMAC test (457), and the
// AES decryption (456). Gives the clear password. The file names are those
// the entries name.
qm::Result<std::string> decryptWithProperties(const SessionTag& con, const std::string& sKeyFileName,
                                              const PropertiesMap& mapKey, const std::string& sPassFileName,
                                              const PropertiesMap& mapPass,
                                              qm::SourceLocation where = qm::SourceLocation::Current());

// decryptWithProperties, after which every value of both maps (the AES key,
// the MAC key, the cipher text ...) is wiped: overwritten with zero bytes and
// emptied, whatever the outcome.
qm::Result<std::string> decryptAndWipeProperties(const SessionTag& con, const std::string& sKeyFileName,
                                                 PropertiesMap& mapKey, const std::string& sPassFileName,
                                                 PropertiesMap& mapPass,
                                                 qm::SourceLocation where = qm::SourceLocation::Current());
// Overwrites every value of `m` with zero bytes and empties it.
void wipeProperties(PropertiesMap& m);

// Hexadecimal text (either letter case, even length) to bytes; the error
// names the first offending character or the odd length.
qm::Result<std::vector<std::uint8_t>> decodeHexText(std::string_view s);

// The contents of the DER OCTET STRING at the start of `aby` (bytes after
// the encoded value are ignored); the error says what is malformed.
qm::Result<std::vector<std::uint8_t>> parseDEROctetString(std::span<const std::uint8_t> aby);

}  // namespace quelmarksql
