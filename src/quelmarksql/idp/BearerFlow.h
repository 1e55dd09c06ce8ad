// BEARER: the client-credentials grant authenticated by a client assertion, a
// JWT signed with the user's RSA key (jws_private_key, jws_algorithm), which
// may name the user's certificate by its thumbprint (jws_cert).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "platform/Error.h"
#include "quelmarksql/idp/OIDCFlowDriver.h"

namespace quelmarksql {

// The assertion's header and payload texts, exactly as signed: members in
// the order alg, kid (when sKeyID is not empty), typ "JWT", x5t (when
// sThumbprint is not empty); iss, sub (both the client id), aud, exp (a
// number), jti; each written as "name": value, separated by ", ". Text values
// are JSON-escaped, so no value can add or change members.
std::pair<std::string, std::string> composeClientAssertion(std::string_view sAlgorithm, std::string_view sKeyID,
                                                           std::string_view sThumbprint, std::string_view sClientID,
                                                           std::string_view sAudience, std::int64_t nExpireTimeSecs,
                                                           std::string_view sJTI);

// A JSON string literal of `s` (quotes, backslashes and control characters
// escaped; other bytes as they are).
std::string jsonQuote(std::string_view s);

// The signed-assertion grant: jws_algorithm checked (499), no logdata (554),
// a key file named (497) and loaded, the certificate's thumbprint when
// jws_cert is given, the token endpoint, the assertion signed (498 on
// failure) with aud = jws_audience or the token endpoint, exp = now + 60 and
// a jti of 16 random bytes; then "grant_type=client_credentials&scope=…&
// client_assertion_type=…jwt-bearer&client_assertion=…" is POSTed and the
// reply stored. Records the algorithm and the optional header members in the
// client attributes.
qm::Error doBearerFlow(OIDCSession& s, const OIDCFlowArgs& a, CacheContext& ctx);

}  // namespace quelmarksql
