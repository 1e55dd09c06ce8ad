// Helpers of the identity-provider flow tests: sessions made from connection
// parameters (never connected: the flows only reach the provider), their
// flows' view, unsigned stand-in tokens for cache tests, and RSA client keys
// made with the openssl command.
#pragma once

#include "support/BuildPaths.h"
#include <gtest/gtest.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "quelmarksql/NetTestPeers.h"
#include "quelmarksql/idp/IdpTestSupport.h"
#include "quelmarksql/idp/OIDCFlowDriver.h"
#include "quelmarksql/idp/OidcProviderPeer.h"
#include "quelmarksql/idp/SecUtil.h"
#include "quelmarksql/session/ConParams.h"
#include "quelmarksql/session/IdentityProviderLogon.h"
#include "quelmarksql/session/QuelmarkConnection.h"

namespace idptest {

// Connection parameters that trust `caFile` for the provider (full
// verification, no revocation lookups), plus `extra` members.
inline std::string flowParams(const std::string& caFile, const nlohmann::json& extra) {
  nlohmann::json j = {{"host", "127.0.0.1"},  {"sslmode", "DISABLE"}, {"oidc_sslmode", "VERIFY-FULL"},
                      {"sslca", caFile},      {"sslocsp", "false"},
                      {"cop", "false"}};
  for (auto it = extra.begin(); it != extra.end(); ++it) j[it.key()] = it.value();
  return j.dump();
}

// A session that has not connected, with the gateway's provider facts set.
struct FlowSession {
  std::unique_ptr<quelmarksql::QuelmarkConnection> con;
  qm::Error parseErr;

  FlowSession(const std::string& json, const std::string& gtwURL = "https://gateway.invalid/idp",
              const std::string& gtwClientID = "gateway-client", const std::string& gtwScope = "") {
    auto p = quelmarksql::ParseConParams(json);
    if (!p.ok()) {
      parseErr = p.error();
      ADD_FAILURE() << "connection parameters refused: " << parseErr.Text();
      con = std::make_unique<quelmarksql::QuelmarkConnection>(quelmarksql::ConParams{});
      return;
    }
    con = std::make_unique<quelmarksql::QuelmarkConnection>(std::move(*p));
    con->m_gtwConfig.M_sIdentityProviderURL = gtwURL;
    con->m_gtwConfig.M_sIdentityProviderClientID = gtwClientID;
    con->m_gtwConfig.M_sIdentityProviderOIDCScope = gtwScope;
    con->m_sLogMechForQMGSS = con->m_params.M_sLogMech;
    con->m_sLogDataForQMGSS = con->m_params.M_sLogData;
  }
  quelmarksql::OIDCSession view() { return quelmarksql::oidcSessionOf(*con); }
  qm::Error run() {
    if (!parseErr.IsNil()) return parseErr;
    return quelmarksql::doAllNeededOIDCFlows(*con);
  }
  const quelmarksql::clientAttributesExtra& extra() const { return con->m_extra; }
  std::string token() const {
    const std::string& d = con->m_sLogDataForQMGSS;
    return d.rfind("token=", 0) == 0 ? d.substr(6) : std::string();
  }
};

// The payload of a compact JWT, parsed (null when it does not decode).
inline nlohmann::json payloadOf(const std::string& jwt) {
  const auto a = jwt.find('.');
  const auto b = jwt.find('.', a == std::string::npos ? a : a + 1);
  if (a == std::string::npos || b == std::string::npos) return nullptr;
  auto raw = quelmarksql::decodeBase64URL(std::string_view(jwt).substr(a + 1, b - a - 1));
  if (!raw.ok()) return nullptr;
  return nlohmann::json::parse(raw->begin(), raw->end(), nullptr, false);
}
inline nlohmann::json headerOf(const std::string& jwt) {
  auto raw = quelmarksql::decodeBase64URL(std::string_view(jwt).substr(0, jwt.find('.')));
  if (!raw.ok()) return nullptr;
  return nlohmann::json::parse(raw->begin(), raw->end(), nullptr, false);
}

// An unsigned stand-in token with the given payload (the driver does not
// check signatures; the database does).
inline std::string fakeJWT(const nlohmann::json& payload) {
  return quelmarksql::encodeBase64URL(std::string("{\"alg\":\"RS256\",\"typ\":\"JWT\"}")) + "." +
         quelmarksql::encodeBase64URL(payload.dump()) + ".c2lnbmF0dXJl";
}
inline std::string tokenReply(const std::string& token, const std::string& refresh = "") {
  nlohmann::json j = {{"access_token", token}, {"token_type", "Bearer"}};
  if (!refresh.empty()) j["refresh_token"] = refresh;
  return j.dump();
}

// An RSA key pair of a client made with the openssl command: the PKCS#8 PEM
// file, the same key as a JWK file with a key id, a self-signed certificate,
// and the public JWK Set a provider registers for the client.
struct ClientKey {
  std::string pem, jwk, cert;
  nlohmann::json publicJWKS;
  bool ok = false;
  ClientKey(const nettest::TempDir& d, const std::string& name, const std::string& kid) {
    pem = d / (name + ".pem");
    jwk = d / (name + ".jwk");
    cert = d / (name + "-cert.pem");
    ok = nettest::run("openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out " + pem) == 0 &&
         nettest::run("openssl req -x509 -key " + pem + " -out " + cert + " -subj /CN=" + name + " -days 2") == 0 &&
         nettest::run("/usr/bin/python3 " + std::string(QM_SOURCE_DIR) + "/tests/quelmarksql/idp/jws_tool.py jwk " +
                      pem + " " + jwk + " --kid " + kid) == 0;
    if (!ok) return;
    auto j = nlohmann::json::parse(nettest::readFile(jwk), nullptr, false);
    ok = j.is_object();
    if (ok) publicJWKS = {{"keys", {{{"kty", "RSA"}, {"kid", kid}, {"n", j["n"]}, {"e", j["e"]}}}}};
  }
};

}  // namespace idptest
