// The front doors' face of the driver core, the log (quelmarksql/api/Log.h).
#include "quelmarksql/api/Log.h"

#include <nlohmann/json.hpp>

#include "platform/Format.h"
#include "quelmarksql/base/Log.h"
#include "quelmarksql/base/URL.h"
#include "quelmarksql/session/ConParams.h"

namespace quelmarksql::api {

// The log bits are declared twice, once for the front doors and once in the core, and masks pass
// between the two as plain numbers. A value changed on one side only would switch on the wrong
// kind of logging, so the build stops instead.
static_assert(LOG_TRACE == quelmarksql::LOG_TRACE && LOG_DEBUG == quelmarksql::LOG_DEBUG &&
              LOG_DUMP == quelmarksql::LOG_DUMP && LOG_TIMING == quelmarksql::LOG_TIMING);
// The tags are handed to the core unchanged by the functions below, so both declarations must
// agree as well.
static_assert(LOG_TAG_DRIVER == quelmarksql::LOG_TAG_DRIVER && LOG_TAG_BINDING == quelmarksql::LOG_TAG_BINDING);

void LogMsg(std::string_view sTag, std::string_view sCategory, std::string_view s, qm::SourceLocation where) {
  quelmarksql::logMsg(sTag, sCategory, s, where);
}

void LogMsgWithDump(std::string_view sTag, std::string_view sCategory, std::string_view s,
                    std::span<const std::uint8_t> aby, qm::SourceLocation where) {
  quelmarksql::logMsgWithDump(sTag, sCategory, s, aby, where);
}

void LogMsgWithDump(std::string_view sTag, std::string_view sCategory, std::string_view s,
                    std::span<const std::uint8_t> aby, const qm::Context* pStop, qm::SourceLocation where) {
  quelmarksql::logMsgWithDump(sTag, sCategory, s, aby, pStop, where);
}

std::string RoutineName() { return quelmarksql::routineName(); }

std::string HexDump(std::span<const std::uint8_t> aby) { return quelmarksql::hexDump(aby); }

std::string HexDump(std::span<const std::uint8_t> aby, const qm::Context* pStop) {
  return quelmarksql::hexDump(aby, pStop);
}

std::string SecretForLog(std::string_view sName, std::string_view sValue) {
  return quelmarksql::secretForLog(sName, sValue);
}

std::string RedactURLForLog(std::string_view sURL) { return redactURL(sURL); }

namespace {

// Keys are matched without regard to case, as the parameters' reader does.
std::string lowerKey(std::string_view sKey) {
  // Folds only A to Z, independent of the locale: "HTTP_Proxy" becomes "http_proxy", while digits,
  // "_" and non-ASCII bytes stay as they are.
  std::string s(sKey);
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

}  // namespace

// "pwd" is matched here in any case, so "PWD" counts too. Other keys go to isSecretConParam as
// they were written, not lowered.
bool IsSecretParam(std::string_view sKey) { return lowerKey(sKey) == "pwd" || isSecretConParam(sKey); }

// The order of the tests matters: a secret key wins over the look of its value, then a value
// containing "://" is treated as a URL under whatever key it stands, and only then are the proxy
// keys looked at. A value that passes all three is returned unchanged, which ConnectParamsForLog
// relies on.
std::string ParamValueForLog(std::string_view sKey, std::string_view sValue) {
  if (IsSecretParam(sKey)) return SecretForLog(sKey, sValue);
  if (sValue.find("://") != std::string_view::npos) return redactURL(sValue);
  // A proxy given without its scheme ("user:password@host:port") still
  // names its user information before the "@".
  const std::string key = lowerKey(sKey);
  if ((key == "http_proxy" || key == "https_proxy") && sValue.find('@') != std::string_view::npos)
    return redactURL("http://" + std::string(sValue)).substr(7);
  return std::string(sValue);
}

std::string ConnectParamsForLog(std::string_view sConnectParams) {
  using json = nlohmann::json;
  // The last argument turns exceptions off: text that does not parse gives a discarded value,
  // tested next. The message then shows only the size, since the raw text could hold a password.
  json j = json::parse(sConnectParams.begin(), sConnectParams.end(), nullptr, false);
  if (j.is_discarded() || !j.is_object())
    return qm::Sprintf("<not a JSON object, %v bytes>", sConnectParams.size());
  for (auto it = j.begin(); it != j.end(); ++it) {
    // A string is taken without its JSON quotes, while other values are tested as their compact
    // JSON text, so the number 5 is tested as "5".
    const std::string s = it->is_string() ? it->get<std::string>() : it->dump(-1, ' ', false, json::error_handler_t::replace);
    const std::string shown = ParamValueForLog(it.key(), s);
    // Only a value that the redaction changed is replaced, and it becomes a string. The others
    // keep their JSON type, so 5 is still logged as 5 and not as "5".
    if (shown != s) it.value() = shown;
  }
  // The replace handler puts U+FFFD in place of invalid UTF-8; the default handler would throw,
  // and a log line must not fail the caller.
  return j.dump(-1, ' ', false, json::error_handler_t::replace);
}

}  // namespace quelmarksql::api
