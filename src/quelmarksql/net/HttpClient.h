// The driver's minimal HTTP/1.0 client, used for identity providers, web
// services and revocation downloads: one request per connection, through
// the proxies of the network settings, HTTPS checked by the certificate
// check hook (CertCheckHook.h).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/Error.h"
#include "platform/Format.h"
#include "platform/Result.h"
#include "quelmarksql/base/SessionTag.h"
#include "quelmarksql/net/HttpMessage.h"
#include "quelmarksql/net/NetParams.h"
#include "quelmarksql/base/OutsideText.h"

namespace quelmarksql {

// A URL as the HTTP client sends it: the path kept in its percent-encoded
// form as written (blanks and other bytes a request line cannot carry are
// escaped), the query as written.
struct RequestURL {
  std::string sScheme;     // lower-cased
  std::string sUserInfo;   // as written, without "@"
  bool bHasUserInfo = false;
  std::string sHost;       // as written, with the port and an IPv6 literal's brackets
  std::string sHostname;   // without port and brackets
  std::string sPort;       // digits, or empty
  std::string sPath;       // percent-encoded form
  std::string sRawQuery;   // without "?"
  bool bHasQuery = false;
  std::string sFragment;
  std::string sOriginal;

  std::string String() const { return sOriginal; }
  void FormatTo(qm::FmtState& st) const { st.out += sOriginal; }
};
// Parses an absolute or relative URL with splitURL (URL.h) and takes its
// request form; a port above 65535 and a host name with a blank or one of
// "<>\^`{|} are refused as well. Errors read "parse <redacted URL>: ...".
qm::Result<RequestURL> parseRequestURL(std::string_view s);

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

// The exact request bytes (request line, Host, User-Agent, the caller's
// headers, Accept, Content-Length, blank line, body). Refuses CR, LF and NUL
// in the method, target and header names and values.
qm::Result<std::vector<std::uint8_t>> buildHttpRequest(std::string_view sMethod, const RequestURL& url,
                                                       const HttpHeaders& aasHeaders,
                                                       const std::optional<std::vector<std::uint8_t>>& abyBody);

std::pair<HttpResponse, qm::Error> DoHttpRequest(const NetParams& params, std::string_view sMethod,
                                                 std::string_view sURL, const HttpHeaders& aasHeaders,
                                                 const std::optional<std::vector<std::uint8_t>>& abyRequestBody);

// The session's form: failures become error 399, a status outside
// `anRequiredRespCodes` (when given) error 558.
std::pair<HttpResponse, qm::Error> doHttpRequest(SessionTag con, const NetParams& params,
                                                 std::string_view sMethod, std::string_view sURL,
                                                 const HttpHeaders& aasHeaders,
                                                 const std::optional<std::vector<std::uint8_t>>& abyRequestBody,
                                                 const std::optional<std::vector<int>>& anRequiredRespCodes);

// A request that carries a secret (a password, client secret, refresh token,
// authorization code or assertion) goes only to an https URL: nil when
// `sURL` is one, else error 399 naming the redacted URL.
qm::Error requireSecretEndpoint(SessionTag con, std::string_view sURL);

// (the provider's "error" value, unchanged, and error 558, whose text carries
// the provider's description escaped and capped by outsideText).
std::pair<std::string, qm::Error> parseHttpErrorResponse(SessionTag con, std::string_view sURL,
                                                         int nRespCode, std::string_view sRespMessage,
                                                         std::string_view sJSON);

}  // namespace quelmarksql
