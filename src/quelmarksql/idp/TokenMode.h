// Token mode's web-service directive: the request URL, the request body
// taken from the directive's body text, and the JSON text that describes
// the answer. The request itself and the bearer token come from the
// request layer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/Context.h"
#include "platform/Error.h"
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

// The largest result text of a web request: as large as the largest answer
// the HTTP client reads.
inline constexpr std::size_t kMaxWebServiceResultBytes = 64 * 1024 * 1024;

// A token-mode directive's failure while its context `ctx` has ended (the
// request was cancelled, or its request_timeout passed): the interruption's
// error (530, or 317) caused by the failure; else the failure unchanged.
qm::Error directiveFailure(SessionTag con, const qm::Error& err, const qm::ContextPtr& ctx);

// The web request's failure as directiveFailure gives it; an answer body
// over the HTTP client's bound (uMaxBodyBytes) is error 578.
qm::Error webServiceFailure(SessionTag con, const qm::Error& err, const qm::ContextPtr& ctx, std::size_t uMaxBodyBytes);

// {"code":<status>,"message":<reason as a JSON string>,"body":<body>}: the
// body trimmed of white space, null when nothing is left, inserted as it is
// when it is JSON, else as a JSON string (so the result stays JSON). A
// result longer than uMaxBytes is error 578; it is found out while the text
// is built, before it grows past the bound.
qm::Result<std::string> webServiceResult(SessionTag con, int nCode, std::string_view sMessage, std::string_view sBody,
                                         std::size_t uMaxBytes = kMaxWebServiceResultBytes);

}  // namespace quelmarksql
