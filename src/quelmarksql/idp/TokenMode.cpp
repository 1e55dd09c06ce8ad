#include "quelmarksql/idp/TokenMode.h"

#include <nlohmann/json.hpp>

#include <algorithm>

#include "platform/Format.h"
#include "quelmarksql/base/ByteSliceUtil.h"
#include "quelmarksql/base/JSONString.h"
#include "quelmarksql/base/StringUtil.h"
#include "quelmarksql/errors/ErrorUtil.h"
#include "quelmarksql/errors/Messages.h"
#include "quelmarksql/idp/FileUtil.h"
#include "quelmarksql/net/HttpMessage.h"

namespace quelmarksql {

namespace {

constexpr std::string_view FILE_PREFIX = "file:";
constexpr std::string_view BASE64_PREFIX = "base64:";
// The largest body file sent, as large as the largest answer read.
constexpr std::size_t MAX_BODY_FILE_BYTES = 64 * 1024 * 1024;

std::string_view trimBodySpace(std::string_view s) {
  constexpr std::string_view WS = " \t\r\n\v\f";
  const std::size_t b = s.find_first_not_of(WS);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(WS) - b + 1);
}

// Appends `s` as a JSON string literal in slices, so that the text grows
// only while it stays within `uMax` bytes (an escape can take six bytes for
// one): false, with `out` past uMax, when it would not fit.
bool appendBoundedJSONString(std::string& out, std::string_view s, std::size_t uMax) {
  constexpr std::size_t SLICE = 64 * 1024;
  std::string piece;
  out.reserve(std::min(uMax + 1, out.size() + s.size() + 2));
  out += '"';
  while (!s.empty() && out.size() <= uMax) {
    std::size_t n = std::min(SLICE, s.size());
    // Not inside a UTF-8 sequence: back off over (at most three) continuation bytes.
    for (int i = 0; i < 3 && n < s.size() && n > 1 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80; ++i) --n;
    piece.clear();
    appendJSONString(piece, s.substr(0, n), JSONStringStyle::Plain);
    out.append(piece, 1, piece.size() - 2);  // without its quotes
    s.remove_prefix(n);
  }
  out += '"';
  return out.size() <= uMax;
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

qm::Error directiveFailure(SessionTag con, const qm::Error& err, const qm::ContextPtr& ctx) {
  const qm::Error errCtx = err && ctx ? ctx->Err() : qm::Error();
  if (!errCtx) return err;
  return makeDriverError(con, err, errCtx.Is(qm::ErrDeadlineExceeded()) ? E_317 : E_530);
}

qm::Error webServiceFailure(SessionTag con, const qm::Error& err, const qm::ContextPtr& ctx, std::size_t uMaxBodyBytes) {
  if (ctx && ctx->Err()) return directiveFailure(con, err, ctx);
  if (isHttpBodyTooLong(err)) return makeDriverError(con, err, Rep1(E_578, std::to_string(uMaxBodyBytes)));
  return err;
}

qm::Result<std::string> webServiceResult(SessionTag con, int nCode, std::string_view sMessage, std::string_view sBody,
                                         std::size_t uMaxBytes) {
  const std::string_view sTrimmed = trimBodySpace(sBody);
  // JSON text never holds a NUL byte (the parser would take one for the end
  // of its input and accept what stands before it).
  const bool bJSON = !sTrimmed.empty() && sTrimmed.find('\0') == std::string_view::npos &&
                     nlohmann::json::accept(sTrimmed);
  std::string out = "{\"code\":" + std::to_string(nCode) + ",\"message\":";
  appendJSONString(out, sMessage, JSONStringStyle::Plain);
  out += ",\"body\":";
  bool bFits = true;
  if (sTrimmed.empty()) {
    out += "null";
  } else if (bJSON) {
    bFits = out.size() + sTrimmed.size() + 1 <= uMaxBytes;
    if (bFits) {
      out.reserve(out.size() + sTrimmed.size() + 1);
      out += sTrimmed;
    }
  } else {
    bFits = appendBoundedJSONString(out, sTrimmed, uMaxBytes);
  }
  out += '}';
  if (!bFits || out.size() > uMaxBytes) {
    return makeDriverError(con, qm::Error::New(qm::Sprintf("the answer's body has %v bytes", sBody.size())),
                           Rep1(E_578, std::to_string(uMaxBytes)));
  }
  return out;
}

}  // namespace quelmarksql
