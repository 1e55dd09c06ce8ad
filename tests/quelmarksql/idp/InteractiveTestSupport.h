// Helpers of the browser logon, device-code and token-mode tests: peers that
// must be present when QM_REQUIRE_PEERS=1, the program that plays the user
// (browser_user.py), and a scripted HTTPS service (scripted_peer.py).
#pragma once

#include "support/BuildPaths.h"
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "quelmarksql/NetTestPeers.h"
#include "quelmarksql/idp/SecUtil.h"
#include "support/RequirePeers.h"

namespace idptest {

// Skips the test when a peer is missing, or fails it (naming what is
// missing) when QM_REQUIRE_PEERS=1.
#define QM_NEED_PEER(ok, what)                              \
  do {                                                      \
    if (!(ok)) QM_SKIP_OR_FAIL_MISSING_PEER((what));        \
  } while (0)

inline std::string testScript(const std::string& name) {
  return std::string(QM_SOURCE_DIR) + "/tests/quelmarksql/idp/" + name;
}

// The browser command of the browser logon: the user program with its
// options, the authorization URL in place of PLACEHOLDER.
inline std::string browserCommand(const std::string& caFile, const std::string& options) {
  return "/usr/bin/python3 " + testScript("browser_user.py") + " --ca " + caFile + " " + options + " PLACEHOLDER";
}

// Runs the user program on `url` and waits for it; its exit status.
inline int runUser(const std::string& caFile, const std::string& options, const std::string& url) {
  return std::system(("/usr/bin/python3 " + testScript("browser_user.py") + " --ca " + caFile + " " + options + " '" +
                      url + "' >/dev/null 2>&1")
                         .c_str());
}

struct PeerRequest {
  std::string sMethod, sPath, sBody;
  double dTime = 0;
};

// scripted_peer.py on 127.0.0.1 with a certificate of the test CA, or with
// a self-signed certificate for another name (other.invalid).
class ScriptedPeer {
 public:
  enum class Cert { TestCA, SelfSignedOtherName };
  explicit ScriptedPeer(const nlohmann::json& script, Cert cert = Cert::TestCA) : certs_(dir_) {
    if (!certs_.ok) return;
    std::string sCert = certs_.cert, sKey = certs_.key;
    if (cert == Cert::SelfSignedOtherName) {
      sCert = dir_ / "other.pem";
      sKey = dir_ / "other.key";
      if (nettest::run("openssl req -x509 -newkey rsa:2048 -nodes -keyout " + sKey + " -out " + sCert +
                       " -subj /CN=other.invalid -addext subjectAltName=DNS:other.invalid -days 2") != 0) {
        return;
      }
    }
    nettest::writeFile(dir_ / "script.json", script.dump());
    proc_ = std::make_unique<nettest::Process>(
        std::vector<std::string>{"/usr/bin/python3", testScript("scripted_peer.py"), "--cert", sCert, "--key", sKey,
                                 "--script", dir_ / "script.json"},
        dir_ / "peer.out");
    const std::string p = proc_->WaitFor("LISTENING port=([0-9]+)", std::chrono::seconds(20));
    port_ = p.empty() ? 0 : std::stoi(p);
  }
  bool ok() const { return port_ != 0; }
  std::string base() const { return "https://localhost:" + std::to_string(port_); }
  const nettest::TestCerts& certs() const { return certs_; }
  std::string Output() const { return proc_ ? proc_->Output() : std::string("no peer: test certificates failed"); }
  std::vector<PeerRequest> Requests(const std::string& path = "") const {
    std::vector<PeerRequest> out;
    const std::string text = Output();
    for (std::size_t at = text.find("REQUEST "); at != std::string::npos; at = text.find("REQUEST ", at + 1)) {
      const std::size_t eol = text.find('\n', at);
      const auto j = nlohmann::json::parse(text.substr(at + 8, eol == std::string::npos ? eol : eol - at - 8),
                                           nullptr, false);
      if (!j.is_object()) continue;
      PeerRequest r{j.value("method", ""), j.value("path", ""), "", j.value("time", 0.0)};
      std::string b64 = j.value("body", "");
      while (!b64.empty() && b64.back() == '=') b64.pop_back();
      for (char& c : b64) c = c == '+' ? '-' : c == '/' ? '_' : c;
      auto body = quelmarksql::decodeBase64URL(b64);
      if (body.ok()) r.sBody.assign(body->begin(), body->end());
      if (path.empty() || r.sPath == path) out.push_back(std::move(r));
    }
    return out;
  }

 private:
  nettest::TempDir dir_;
  nettest::TestCerts certs_;
  std::unique_ptr<nettest::Process> proc_;
  int port_ = 0;
};

}  // namespace idptest
