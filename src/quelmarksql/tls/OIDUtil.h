// Texts of certificates for the debug log: object-identifier names and the
// framed multi-line dump of one X.509 certificate. Nothing parses them.
#pragma once

#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quelmarksql {

// Dotted OID text -> name; 59 entries, filled once at load, read-only after.
const std::map<std::string, std::string>& oidNames();

// name + " " + dotted text for a known OID, else the dotted text.
std::string formatOID(std::string_view sDotted);

// "not present" for an empty list, else "[\n" + one line per element
// (prefix + "  " + element) + prefix + "]".
std::string formatIndentedList(std::string_view sLinePrefix, const std::vector<std::string>& asList);

// The dump of one DER certificate; "not available" for no certificate and a
// short "unparsable certificate: ..." text for bytes that are not one.
std::string formatCert(const std::vector<std::uint8_t>* pabyDER);

}  // namespace quelmarksql
