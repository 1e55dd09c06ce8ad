#include "quelmarksql/idp/TokenMode.h"

#include <nlohmann/json.hpp>

#include "quelmarksql/base/ByteSliceUtil.h"
#include "quelmarksql/base/StringUtil.h"
#include "quelmarksql/errors/ErrorUtil.h"
#include "quelmarksql/errors/Messages.h"
#include "quelmarksql/idp/FileUtil.h"

namespace quelmarksql {

namespace {

constexpr std::string_view FILE_PREFIX = "file:";
constexpr std::string_view BASE64_PREFIX = "base64:";
// The largest body file sent, as large as the largest answer read.
constexpr std::size_t MAX_BODY_FILE_BYTES = 64 * 1024 * 1024;

std::string_view trimSpace(std::string_view s) {
  constexpr std::string_view WS = " \t\r\n\v\f";
  const std::size_t b = s.find_first_not_of(WS);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(WS) - b + 1);
}

std::string jsonString(std::string_view s) {
  return nlohmann::json(std::string(s)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

std::string webServiceURL(std::string_view sEndpoint, std::string_view sURL) {
  if (sURL.rfind("https://", 0) == 0) return std::string(sURL);
  return makePath(sEndpoint, "/", sURL);
}

qm::Result<std::vector<std::uint8_t>> webServiceBody(SessionTag con, std::string_view sBody) {
  if (sBody.empty()) return std::vector<std::uint8_t>{};
  if (sBody.rfind(FILE_PREFIX, 0) == 0) {
    const std::string sFile(sBody.substr(FILE_PREFIX.size()));
    auto r = readSmallFile(sFile, MAX_BODY_FILE_BYTES);
    if (!r.ok()) return makeDriverError(con, r.error(), Rep1(E_357, sFile));
    return std::vector<std::uint8_t>(r->begin(), r->end());
  }
  if (sBody.rfind(BASE64_PREFIX, 0) == 0) {
    const std::string_view sData = sBody.substr(BASE64_PREFIX.size());
    auto r = smartDecodeBase64(sData);
    if (!r.ok()) return makeDriverError(con, r.error(), Rep1(E_356, std::string(sData)));
    return std::move(*r);
  }
  return makeDriverError(con, {}, E_355);
}

std::string webServiceResult(int nCode, std::string_view sMessage, std::string_view sBody) {
  const std::string_view sTrimmed = trimSpace(sBody);
  std::string sBodyJSON;
  if (sTrimmed.empty()) {
    sBodyJSON = "null";
  } else if (nlohmann::json::accept(sTrimmed)) {
    sBodyJSON = std::string(sTrimmed);
  } else {
    sBodyJSON = jsonString(sTrimmed);
  }
  return "{\"code\":" + std::to_string(nCode) + ",\"message\":" + jsonString(sMessage) + ",\"body\":" + sBodyJSON +
         "}";
}

}  // namespace quelmarksql
