/*
 * Gets an access token by proving the client's identity with a short-lived JWT signed by the
 * user's RSA key instead of a shared secret. doBearerFlow checks the settings in s.params, loads
 * the key and the optional certificate thumbprint, and looks up the token endpoint.
 * composeClientAssertion then builds the two JSON texts, with jsonQuote escaping each text value,
 * and makeJWT signs them. The signed result goes into a form body that requestToken posts. Any
 * failing step returns its error at once, so nothing is posted without a signature.
 */
#include "quelmarksql/idp/BearerFlow.h"

#include <openssl/rand.h>

#include <array>

#include "platform/Format.h"
#include "quelmarksql/base/Log.h"
#include "quelmarksql/base/StringUtil.h"
#include "quelmarksql/base/TimeUtil.h"
#include "quelmarksql/errors/ErrorUtil.h"
#include "quelmarksql/errors/Messages.h"
#include "quelmarksql/idp/SecUtil.h"
#include "quelmarksql/base/OutsideText.h"

namespace quelmarksql {

namespace {

constexpr std::string_view CLIENT_ASSERTION_TYPE = "urn:ietf:params:oauth:client-assertion-type:jwt-bearer";
constexpr std::int64_t ASSERTION_LIFETIME_SECS = 60;

}  // namespace

std::string jsonQuote(std::string_view s) {
  static constexpr char HEX[] = "0123456789abcdef";
  std::string out = "\"";
  // The unsigned type matters: as a signed char, a UTF-8 byte such as 0xC3 would be negative, pass
  // the c < 0x20 test and be escaped wrongly.
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c == 0x7F) {
          out += "\\u00";
          out += HEX[c >> 4];
          out += HEX[c & 15];
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out + "\"";
}

std::pair<std::string, std::string> composeClientAssertion(std::string_view sAlgorithm, std::string_view sKeyID,
                                                           std::string_view sThumbprint, std::string_view sClientID,
                                                           std::string_view sAudience, std::int64_t nExpireTimeSecs,
                                                           std::string_view sJTI) {
  std::string sHeader = "{\"alg\": " + jsonQuote(sAlgorithm);
  if (!sKeyID.empty()) sHeader += ", \"kid\": " + jsonQuote(sKeyID);
  sHeader += ", \"typ\": \"JWT\"";
  if (!sThumbprint.empty()) sHeader += ", \"x5t\": " + jsonQuote(sThumbprint);
  sHeader += "}";
  const std::string sClient = jsonQuote(sClientID);
  std::string sPayload = "{\"iss\": " + sClient + ", \"sub\": " + sClient + ", \"aud\": " + jsonQuote(sAudience) +
                         ", \"exp\": " + std::to_string(nExpireTimeSecs) + ", \"jti\": " + jsonQuote(sJTI) + "}";
  return {std::move(sHeader), std::move(sPayload)};
}

qm::Error doBearerFlow(OIDCSession& s, const OIDCFlowArgs& a, CacheContext& ctx) {
  const OIDCParams& p = s.params;
  const SessionTag& con = s.con;
  // Settings are checked before the key file is read, and the key is loaded before the endpoint
  // lookup, so a bad configuration fails early.
  if (qm::Error err = checkJWSAlgorithm(con, p.M_sJWSAlgorithm)) return err;
  s.extra.m_sJWSAlgorithm = p.M_sJWSAlgorithm;
  if (!p.M_sLogData.empty()) return makeDriverError(con, {}, Rep1(E_554, p.M_sLogMech));
  if (p.M_sJWSPrivateKey.empty()) return makeDriverError(con, {}, Rep1(E_497, p.M_sLogMech));
  auto key = loadPrivateKeyFromFile(con, "RSA", p.M_sJWSPrivateKey);
  if (!key.ok()) return key.error();
  std::string sThumbprint;
  if (!p.M_sJWSCert.empty()) {
    auto t = loadX509Thumbprint(con, p.M_sJWSCert);
    if (!t.ok()) return t.error();
    sThumbprint = std::move(*t);
  }
  auto endpoint = fetchTokenEndpoint(s, a.sDiscoveryURL);
  if (!endpoint.ok()) return endpoint.error();

  std::array<std::uint8_t, 16> abyJTI{};
  // RAND_bytes reports success with exactly 1. Going on after a failure would send the all-zero
  // jti from the initialiser, the same one each time.
  if (RAND_bytes(abyJTI.data(), static_cast<int>(abyJTI.size())) != 1) {
    return makeDriverError(con, qm::Error::New("the random source failed"), Rep1(E_498, p.M_sLogMech));
  }
  const std::string sAudience = p.M_sJWSAudience.empty() ? *endpoint : p.M_sJWSAudience;
  auto [sHeader, sPayload] =
      composeClientAssertion(p.M_sJWSAlgorithm, key->sKeyID, sThumbprint, a.sClientID, sAudience,
                             currentTimeSeconds() + ASSERTION_LIFETIME_SECS, encodeBase64URL(abyJTI));
  // Records which optional header members were sent, by name; the tests mirror those in
  // composeClientAssertion and must change with them.
  s.extra.m_sJWTHeaderParams = joinStrings(key->sKeyID.empty() ? "" : "kid", ",", sThumbprint.empty() ? "" : "x5t");
  // The texts are logged before signing; the signed JWT, which works as a credential until it
  // expires, is not part of this line.
  if (hasLog(con, LOG_DEBUG)) {
    // The audience (the provider's token endpoint) and the client id come
    // from outside.
    logMsg(LOG_TAG_DRIVER, "DEBUG",
           qm::Sprintf("doBearerFlow: header=%v payload=%v", outsideText(sHeader), outsideText(sPayload, 4096)));
  }
  auto jwt = makeJWT(con, sHeader, sPayload, p.M_sJWSAlgorithm, key->key);
  if (!jwt.ok()) return makeDriverError(con, jwt.error(), Rep1(E_498, p.M_sLogMech));
  // The scope is free text and needs escaping; the JWT is base64url parts joined by dots and can
  // be appended as it is.
  const std::string sBody = "grant_type=client_credentials&scope=" + queryEscape(a.sScope) +
                            "&client_assertion_type=" + std::string(CLIENT_ASSERTION_TYPE) +
                            "&client_assertion=" + *jwt;
  return requestToken(s, a, *endpoint, {{"Content-Type", "application/x-www-form-urlencoded"}}, sBody, ctx);
}

}  // namespace quelmarksql
