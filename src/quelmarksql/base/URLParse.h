// Parsing of URL texts into the URL record.
#pragma once

#include <string_view>

#include "platform/Result.h"
#include "quelmarksql/base/URL.h"

namespace quelmarksql {

// Splits a URL text the way a browser's address bar does: an optional
// scheme (letters first, then letters, digits, "+", "-", "."; made lower
// case), "//" and an authority (user information before the last "@", host
// with optional ":port"), a path, "?" and a query, "#" and a fragment. A text
// without "/" after "scheme:" is opaque. Fails on control characters, bad
// percent escapes, a leading ":", bad user information, bad host characters
// and a port that is not all digits.
qm::Result<URL> splitURL(std::string_view sText);

}  // namespace quelmarksql
