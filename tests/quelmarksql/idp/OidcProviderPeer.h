// A real OpenID Connect provider for tests: the npm package oidc-provider
// (tests/quelmarksql/idp/oidc, installed by scripts/setup.sh) on 127.0.0.1
// over HTTPS with a certificate of a test CA made for it, configured by the
// test (clients, password-grant accounts, token lifetimes). Its request log
// gives every request's method, path, Authorization header and exact body.
#pragma once

#include "support/BuildPaths.h"
#include <gtest/gtest.h>

#include <filesystem>
#include <iostream>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "quelmarksql/NetTestPeers.h"
#include "quelmarksql/idp/SecUtil.h"

namespace idptest {

struct ProviderRequest {
  std::string sMethod;
  std::string sPath;
  std::string sAuthorization;  // empty when absent
  std::string sContentType;
  std::string sBody;  // exactly as received
};

class OidcProvider {
 public:
  static std::string folder() { return std::string(QM_SOURCE_DIR) + "/tests/quelmarksql/idp/oidc"; }
  // Why the provider cannot run here (empty when it can).
  static std::string missing() {
    if (!std::filesystem::exists(folder() + "/node_modules/oidc-provider/package.json"))
      return "oidc-provider is not installed (scripts/setup.sh runs npm ci in " + folder() + ")";
    if (nettest::run("node --version") != 0) return "node is not installed";
    return "";
  }

  explicit OidcProvider(const nlohmann::json& config) : certs_(dir_) {
    if (!missing().empty() || !certs_.ok) return;
    nettest::writeFile(dir_ / "config.json", config.dump());
    // A start that never comes to listen (seen once under a heavy load: the
    // process alive and silent after loading the package) is made once more
    // in a new process; what the first one wrote goes to the test's log.
    for (int attempt = 1; attempt <= 2 && port_ == 0; ++attempt) {
      if (proc_) {
        std::cerr << "oidc-provider did not listen within 20 s; started again. It wrote:\n"
                  << proc_->Output() << std::endl;
        proc_->Stop();
      }
      proc_ = std::make_unique<nettest::Process>(
          std::vector<std::string>{"node", folder() + "/provider.js", "--cert", certs_.cert, "--key", certs_.key,
                                   "--config", dir_ / "config.json"},
          dir_ / ("provider" + std::to_string(attempt) + ".out"), folder());
      const std::string p = proc_->WaitFor("LISTENING port=([0-9]+)", std::chrono::seconds(20));
      port_ = p.empty() ? 0 : std::stoi(p);
    }
  }
  bool ok() const { return port_ != 0; }
  std::string Output() const {
    if (!missing().empty()) return missing();
    return proc_ ? proc_->Output() : std::string("no provider: test certificates failed");
  }
  const nettest::TestCerts& certs() const { return certs_; }
  const nettest::TempDir& dir() const { return dir_; }
  std::string issuer() const { return "https://localhost:" + std::to_string(port_); }
  std::string discoveryURL() const { return issuer() + "/.well-known/openid-configuration"; }
  std::string tokenEndpoint() const { return issuer() + "/token"; }
  std::string jwksURL() const { return issuer() + "/jwks"; }

  // The requests answered so far, in order (optionally only those to `path`).
  std::vector<ProviderRequest> Requests(const std::string& path = "") const {
    std::vector<ProviderRequest> out;
    const std::string text = Output();
    std::size_t at = 0;
    for (;;) {
      at = text.find("REQUEST ", at);
      if (at == std::string::npos) break;
      const std::size_t eol = text.find('\n', at);
      const auto j = nlohmann::json::parse(text.substr(at + 8, eol == std::string::npos ? eol : eol - at - 8),
                                           nullptr, false);
      at = eol;
      if (!j.is_object()) continue;
      ProviderRequest r;
      r.sMethod = j.value("method", "");
      r.sPath = j.value("path", "");
      if (j["authorization"].is_string()) r.sAuthorization = j["authorization"].get<std::string>();
      if (j["contentType"].is_string()) r.sContentType = j["contentType"].get<std::string>();
      auto body = quelmarksql::decodeBase64URL(urlSafe(j.value("body", "")));
      if (body.ok()) r.sBody.assign(body->begin(), body->end());
      if (path.empty() || r.sPath == path) out.push_back(std::move(r));
      if (at == std::string::npos) break;
    }
    return out;
  }
  // The status codes answered for `path`, in order.
  std::vector<int> Statuses(const std::string& path) const {
    std::vector<int> out;
    const std::string text = Output();
    for (std::size_t at = text.find("RESPONSE "); at != std::string::npos; at = text.find("RESPONSE ", at + 1)) {
      const std::size_t eol = text.find('\n', at);
      const auto j = nlohmann::json::parse(text.substr(at + 9, eol == std::string::npos ? eol : eol - at - 9),
                                           nullptr, false);
      if (j.is_object() && j.value("path", "") == path) out.push_back(j.value("status", 0));
    }
    return out;
  }

 private:
  // Standard Base64 (as the log writes it) in the URL-safe alphabet without padding.
  static std::string urlSafe(std::string s) {
    while (!s.empty() && s.back() == '=') s.pop_back();
    for (char& c : s) {
      if (c == '+') c = '-';
      if (c == '/') c = '_';
    }
    return s;
  }

  nettest::TempDir dir_;
  nettest::TestCerts certs_;
  std::unique_ptr<nettest::Process> proc_;
  int port_ = 0;
};

// A public client (no secret) allowed the password and refresh grants.
inline nlohmann::json publicPasswordClient(const std::string& id) {
  return {{"client_id", id},
          {"grant_types", {"password", "refresh_token"}},
          {"redirect_uris", nlohmann::json::array()},
          {"response_types", nlohmann::json::array()},
          {"token_endpoint_auth_method", "none"}};
}

// A confidential client of the client-credentials grant.
inline nlohmann::json secretClient(const std::string& id, const std::string& secret, const std::string& method) {
  return {{"client_id", id},
          {"client_secret", secret},
          {"grant_types", {"client_credentials"}},
          {"redirect_uris", nlohmann::json::array()},
          {"response_types", nlohmann::json::array()},
          {"token_endpoint_auth_method", method},
          {"scope", "openid sql.read sql.write"}};
}

// A client of the client-credentials grant authenticated by signed
// assertions of the key(s) of `jwks` (a JWK Set of public keys).
inline nlohmann::json assertionClient(const std::string& id, const nlohmann::json& jwks) {
  return {{"client_id", id},
          {"grant_types", {"client_credentials"}},
          {"redirect_uris", nlohmann::json::array()},
          {"response_types", nlohmann::json::array()},
          {"token_endpoint_auth_method", "private_key_jwt"},
          {"jwks", jwks},
          {"scope", "openid sql.read sql.write"}};
}

}  // namespace idptest
