// Member lookups in JSON texts from identity providers and tokens. The text
// is parsed as a JSON document and only members of its top-level object are
// looked at; the first member with the key wins. Values never appear in log
// lines (they include tokens): only their length does.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/Result.h"
#include "platform/SourceLocation.h"
#include "quelmarksql/base/SessionTag.h"
#include "quelmarksql/errors/ErrorDescriptor.h"

namespace quelmarksql {

// The first group of sValuePattern (RE2 syntax, one group) fully matching
// the text of the top-level member sKey: a string member's decoded text, a
// number as written, true/false/null as such. A pattern that does not
// compile fails with E_448. Nothing found: with `desc` that driver error,
// else the empty text and no error.
qm::Result<std::string> searchForKVP(SessionTag con, std::string_view sKey,
                                     std::string_view sValuePattern, std::string_view sJSON,
                                     const ErrorDescriptor* desc,
                                     qm::SourceLocation where = qm::SourceLocation::Current());
// The decoded text of the top-level string member sKey.
qm::Result<std::string> getStringFromJSON(SessionTag con, std::string_view sKey,
                                          std::string_view sJSON, const ErrorDescriptor* desc,
                                          qm::SourceLocation where = qm::SourceLocation::Current());
// The leading decimal digits of the top-level number member sKey as a
// signed 64-bit number (3600.5 gives 3600); too many digits fail with E_447
// (key, digits). Nothing found without `desc`: nDefault.
qm::Result<std::int64_t> getIntFromJSON(SessionTag con, std::string_view sKey, std::string_view sJSON,
                                        const ErrorDescriptor* desc, std::int64_t nDefault,
                                        qm::SourceLocation where = qm::SourceLocation::Current());

}  // namespace quelmarksql
