// Token mode's web-service directive: the request URL, the request body
// taken from the directive's body text, and the JSON text that describes
// the answer. The request itself and the bearer token come from the
// request layer.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/Result.h"
#include "quelmarksql/base/SessionTag.h"

namespace quelmarksql {

// `sURL` unchanged when it begins with "https://"; otherwise joined to the
// endpoint with exactly one "/".
std::string webServiceURL(std::string_view sEndpoint, std::string_view sURL);

// The request body: empty; "file:" and a file whose whole content is sent
// (error 357); "base64:" and Base64 in either alphabet (error 356). Anything
// else is error 355.
qm::Result<std::vector<std::uint8_t>> webServiceBody(SessionTag con, std::string_view sBody);

// {"code":<status>,"message":<reason as a JSON string>,"body":<body>}: the
// body trimmed of white space, null when nothing is left, inserted as it is
// when it is JSON, else as a JSON string (so the result stays JSON).
std::string webServiceResult(int nCode, std::string_view sMessage, std::string_view sBody);

}  // namespace quelmarksql
