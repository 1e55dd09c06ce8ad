// An identity provider's or web server's error answer: the status code and
// reason phrase, and a body that may be a JSON object with "error" and
// "error_description". The input is a code byte, the reason phrase up to a
// line feed, then the body. The result is always error 558; the "error"
// value comes only from a 400 or 401 body. The same bytes shown as outside
// text keep no control character (C0, DEL, C1) raw.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "FuzzConnection.h"
#include "quelmarksql/net/HttpClient.h"

using namespace quelmarksql;

using qmfuzz::connection;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  static const int CODES[] = {400, 401, 403, 404, 500, 503, 200, 0};
  const int nCode = data[0] < 8 ? CODES[data[0]] : data[0] * 3;
  const std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
  const std::size_t nl = rest.find('\n');
  const std::string sMessage(rest.substr(0, nl));
  const std::string sJSON(nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1));
  auto [sError, err] = parseHttpErrorResponse(connection(), "https://idp.invalid/token?x=1", nCode, sMessage, sJSON);
  if (err.IsNil() || err.Text().find("[Error 558]") == std::string::npos) std::abort();
  if (!sError.empty() && nCode != 400 && nCode != 401) std::abort();
  const std::string sShown = outsideText(rest, data[0]);
  for (std::size_t i = 0; i < sShown.size(); ++i) {
    const auto c = static_cast<unsigned char>(sShown[i]);
    if (c < 0x20 || c == 0x7F) std::abort();
    if (c == 0xC2 && i + 1 < sShown.size() && static_cast<unsigned char>(sShown[i + 1]) <= 0x9F) std::abort();
  }
  return 0;
}
