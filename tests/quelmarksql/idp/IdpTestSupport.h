// Helpers of the credential tests: fixtures made with the openssl command
// (through make_encrypted_password.py), hex texts, and error-code checks.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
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

}  // namespace idptest
