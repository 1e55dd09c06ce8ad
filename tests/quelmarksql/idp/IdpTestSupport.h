// Helpers of the credential tests: fixtures made with the openssl command
// (through make_encrypted_password.py), hex texts, and error-code checks.
#pragma once

#include "support/BuildPaths.h"
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "platform/Error.h"
#include "platform/Format.h"
#include "quelmarksql/NetTestPeers.h"
#include "quelmarksql/errors/SQLState.h"

namespace idptest {

inline std::string shellQuote(const std::string& s) {
  std::string q = "'";
  for (char c : s) {
    if (c == '\'') {
      q += "'\\''";
    } else {
      q += c;
    }
  }
  return q + "'";
}

inline std::string hexOf(const std::string& s) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string h;
  for (unsigned char c : s) {
    h += kDigits[c >> 4];
    h += kDigits[c & 15];
  }
  return h;
}

// Runs a shell command, its output discarded; true on exit status 0.
inline bool sh(const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()) == 0; }

// Writes key.properties and pass.properties (or the given names) into
// `dir` for the clear password, with the script's further options.
inline bool makeEncryptedPassword(const std::string& dir, const std::string& sPlain,
                                  const std::vector<std::string>& options = {}) {
  std::string cmd = "/usr/bin/python3 " +
                    shellQuote(std::string(QM_SOURCE_DIR) + "/tests/quelmarksql/idp/make_encrypted_password.py") +
                    " " + shellQuote(dir) + " --plain-hex " + (sPlain.empty() ? std::string("''") : hexOf(sPlain));
  for (const auto& o : options) cmd += " " + shellQuote(o);
  return sh(cmd);
}

inline std::string encryptedString(const std::string& dir, const std::string& key = "key.properties",
                                   const std::string& pass = "pass.properties") {
  return "ENCRYPTED_PASSWORD(file:" + dir + "/" + key + ",file:" + dir + "/" + pass + ")";
}

inline ::testing::AssertionResult hasCode(const qm::Error& err, int code) {
  if (err.IsNil()) return ::testing::AssertionFailure() << "no error, expected " << code;
  const int got = quelmarksql::GetErrorCode(err);
  if (got == code) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "error " << got << ", expected " << code << ": " << err.Text();
}

inline bool contains(const std::string& s, const std::string& part) { return s.find(part) != std::string::npos; }

// An identity provider's HTTPS side for tests (https_peer.py): serves the
// files of a directory with a certificate of the test CA, and counts the
// requests it answered.
class HttpsPeer {
 public:
  HttpsPeer() : certs_(dir_) {
    std::filesystem::create_directories(dir_ / "docs");
    if (!certs_.ok) return;
    proc_ = std::make_unique<nettest::Process>(
        std::vector<std::string>{"/usr/bin/python3", std::string(QM_SOURCE_DIR) + "/tests/quelmarksql/idp/https_peer.py",
                                 "--cert", certs_.cert, "--key", certs_.key, "--dir", dir_ / "docs"},
        dir_ / "peer.out");
    const std::string p = proc_->WaitFor("LISTENING port=([0-9]+)");
    port_ = p.empty() ? 0 : std::stoi(p);
  }
  bool ok() const { return port_ != 0; }
  int port() const { return port_; }
  const nettest::TempDir& dir() const { return dir_; }
  const nettest::TestCerts& certs() const { return certs_; }
  std::string Output() const { return proc_ ? proc_->Output() : std::string("no peer: test certificates failed"); }

  // Writes `body` as the file served at `path` ("/a/b") and gives its URL.
  std::string Publish(const std::string& path, const std::string& body) const {
    const std::filesystem::path file = dir_ / ("docs" + path);
    std::filesystem::create_directories(file.parent_path());
    nettest::writeFile(file.string(), body);
    return Url(path);
  }
  void Remove(const std::string& path) const { std::filesystem::remove(dir_ / ("docs" + path)); }
  std::string Url(const std::string& path) const { return "https://localhost:" + std::to_string(port_) + path; }
  // GET requests answered for `path`.
  int Requests(const std::string& path) const {
    const std::string out = Output();
    const std::string line = "REQUEST GET " + path + "\n";
    int n = 0;
    for (std::size_t at = out.find(line); at != std::string::npos; at = out.find(line, at + 1)) ++n;
    return n;
  }

 private:
  nettest::TempDir dir_;
  nettest::TestCerts certs_;
  std::unique_ptr<nettest::Process> proc_;
  int port_ = 0;
};

}  // namespace idptest
