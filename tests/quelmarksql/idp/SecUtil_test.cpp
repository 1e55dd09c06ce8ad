// Signing primitives and key files: signatures checked by an independent
// verifier (python3-cryptography and the openssl command), keys and
// certificates made at test time with the openssl command.
#include "support/BuildPaths.h"
#include "quelmarksql/idp/SecUtil.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <algorithm>
#include <memory>
#include <nlohmann/json.hpp>

#include "quelmarksql/CaptureStdout.h"
#include "quelmarksql/base/Log.h"
#include "quelmarksql/idp/IdpTestSupport.h"
#include "quelmarksql/session/QuelmarkConnection.h"

namespace quelmarksql {
namespace {

using idptest::contains;
using idptest::hasCode;
using idptest::sh;
using idptest::shellQuote;
using nettest::readFile;
using nettest::TempDir;
using nettest::writeFile;

std::string toolPath() { return std::string(QM_SOURCE_DIR) + "/tests/quelmarksql/idp/jws_tool.py"; }

// The command's standard output and whether it exited with 0.
std::pair<std::string, bool> runOutput(const std::string& cmd) {
  std::FILE* f = ::popen((cmd + " 2>/dev/null").c_str(), "r");
  if (f == nullptr) return {"", false};
  std::string out;
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  return {out, ::pclose(f) == 0};
}

std::span<const std::uint8_t> bytesOf(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Keys and a certificate for the whole suite (RSA key generation is slow).
class SecUtilFiles : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir = std::make_unique<TempDir>();
    const TempDir& d = *dir;
    ok = sh("openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out " + d / "rsa.pem") &&
         sh("openssl rsa -in " + d / "rsa.pem" + " -traditional -out " + d / "rsa-pkcs1.pem") &&
         sh("openssl rsa -in " + d / "rsa.pem" + " -pubout -out " + d / "rsa-pub.pem") &&
         sh("openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out " + d / "ec.pem") &&
         sh("openssl req -x509 -key " + d / "rsa.pem" + " -subj /CN=assertion-signer -days 2 -out " + d / "cert.pem") &&
         sh("/usr/bin/python3 " + shellQuote(toolPath()) + " jwk " + d / "rsa.pem" + " " + d / "rsa.jwk" +
            " --kid key-2024");
  }
  static void TearDownTestSuite() { dir.reset(); }

  static std::string path(const std::string& name) { return *dir / name; }
  // A JWK of the suite's key with the tool's options, under `name`.
  static std::string makeJWK(const std::string& name, const std::string& options) {
    const std::string out = path(name);
    EXPECT_TRUE(sh("/usr/bin/python3 " + shellQuote(toolPath()) + " jwk " + path("rsa.pem") + " " + out + " " + options));
    return out;
  }

  static inline std::unique_ptr<TempDir> dir;
  static inline bool ok = false;
};

TEST_F(SecUtilFiles, CompactJWSOfEveryAlgorithmVerifiesIndependently) {
  ASSERT_TRUE(ok);
  auto pem = loadPrivateKeyFromFile(nullptr, "RSA", path("rsa.pem"));
  ASSERT_TRUE(pem.ok()) << pem.error().Text();
  EXPECT_EQ(pem->sKeyID, "");
  EXPECT_EQ(pem->key.Bits(), 2048);
  auto jwk = loadPrivateKeyFromFile(nullptr, "RSA", path("rsa.jwk"));
  ASSERT_TRUE(jwk.ok()) << jwk.error().Text();
  EXPECT_EQ(jwk->sKeyID, "key-2024");

  const std::string sPayload = "{\"iss\": \"client-1\", \"sub\": \"client-1\", \"aud\": \"https://idp/token\", "
                               "\"exp\": 1700000060, \"jti\": \"abc\"}";
  for (const char* alg : {"RS256", "RS384", "RS512"}) {
    for (const LoadedPrivateKey* k : {&*pem, &*jwk}) {
      SCOPED_TRACE(std::string(alg) + (k->sKeyID.empty() ? " pem" : " jwk"));
      const std::string sHeader = std::string("{\"alg\": \"") + alg + "\", \"typ\": \"JWT\"}";
      auto jws = makeJWT(nullptr, sHeader, sPayload, alg, k->key);
      ASSERT_TRUE(jws.ok()) << jws.error().Text();
      // Only the URL-safe alphabet and two dots.
      EXPECT_EQ(jws->find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_."),
                std::string::npos);
      EXPECT_EQ(std::count(jws->begin(), jws->end(), '.'), 2);
      writeFile(path("jws.txt"), *jws);
      auto [out, verified] =
          runOutput("/usr/bin/python3 " + shellQuote(toolPath()) + " verify " + path("rsa.pem") + " " + path("jws.txt"));
      ASSERT_TRUE(verified) << *jws;
      EXPECT_EQ(out, sHeader + "\n" + sPayload + "\n");  // the texts are signed byte for byte
    }
  }
}

TEST_F(SecUtilFiles, SignBytesIsPKCS1v15OverTheDigestAsOpensslVerifiesIt) {
  ASSERT_TRUE(ok);
  auto key = loadPrivateKeyFromPEMFile(nullptr, "RSA", path("rsa.pem"));
  ASSERT_TRUE(key.ok());
  const std::string sInput = "signing input \x01\x02 bytes";
  for (auto [alg, digest] : {std::pair{"RS256", "sha256"}, {"RS384", "sha384"}, {"RS512", "sha512"}}) {
    SCOPED_TRACE(alg);
    auto sig = signBytes(nullptr, alg, *key, bytesOf(sInput));
    ASSERT_TRUE(sig.ok());
    EXPECT_EQ(sig->size(), 256u);
    writeFile(path("input.bin"), sInput);
    writeFile(path("sig.bin"), std::string(sig->begin(), sig->end()));
    EXPECT_TRUE(sh(std::string("openssl dgst -") + digest + " -verify " + path("rsa-pub.pem") + " -signature " +
                   path("sig.bin") + " " + path("input.bin")));
    // The same signature does not verify with another digest.
    EXPECT_FALSE(sh(std::string("openssl dgst -") + (std::string(digest) == "sha256" ? "sha512" : "sha256") +
                    " -verify " + path("rsa-pub.pem") + " -signature " + path("sig.bin") + " " + path("input.bin")));
  }
}

TEST(SecUtil, JWSAlgorithmNamesAreExactAndCheckedFirst) {
  for (const char* good : {"RS256", "RS384", "RS512"}) EXPECT_TRUE(checkJWSAlgorithm(nullptr, good).IsNil()) << good;
  for (const char* bad : {"rs256", "RS256 ", "HS256", "ES256", "PS256", ""}) {
    SCOPED_TRACE(bad);
    const qm::Error err = checkJWSAlgorithm(nullptr, bad);
    ASSERT_TRUE(hasCode(err, 499));
    EXPECT_TRUE(contains(err.Text(), std::string("[SQLState 08000] Invalid argument ") + bad +
                                         " was specified for the jws_algorithm connection parameter"));
    EXPECT_TRUE(hasCode(signBytes(nullptr, bad, PrivateKey(), bytesOf("x")).error(), 499));
  }
}

TEST_F(SecUtilFiles, PEMKeyFileErrors) {
  ASSERT_TRUE(ok);
  writeFile(path("nopem.pem"), "just text, no block\n");
  writeFile(path("junk.pem"), "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n");
  writeFile(path("cert-as-key.pem"), readFile(path("cert.pem")));
  struct Case {
    std::string file, keyType;
    int code;
    std::string text;
    bool bCause;
  };
  const Case cases[] = {
      {"rsa-pkcs1.pem", "RSA", 388, "Unable to parse private key from PEM file " + path("rsa-pkcs1.pem"), true},
      {"ec.pem", "RSA", 387, "Cannot obtain RSA private key from PEM file " + path("ec.pem"), false},
      {"rsa.pem", "EC", 387, "Cannot obtain EC private key from PEM file", false},
      {"nopem.pem", "RSA", 388, "Unable to parse private key from PEM file " + path("nopem.pem"), false},
      {"junk.pem", "RSA", 388, "Unable to parse private key from PEM file", true},
      {"cert-as-key.pem", "RSA", 388, "Unable to parse private key from PEM file", true},
      {"missing.pem", "RSA", 389, "Unable to read private key from PEM file " + path("missing.pem"), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    auto r = loadPrivateKeyFromFile(nullptr, c.keyType, path(c.file));
    ASSERT_TRUE(hasCode(r.error(), c.code));
    EXPECT_TRUE(contains(r.error().Text(), c.text)) << r.error().Text();
    EXPECT_EQ(contains(r.error().Text(), "\nCaused by "), c.bCause) << r.error().Text();
  }
}

TEST(SecUtil, KeyFileExtensionIsComparedExactly) {
  for (const char* name : {"/k/key.PEM", "/k/key.Jwk", "/k/key.pem8", "pem", ".pe", "", "/k/key.der"}) {
    SCOPED_TRACE(name);
    auto r = loadPrivateKeyFromFile(nullptr, "RSA", name);
    ASSERT_TRUE(hasCode(r.error(), 378));
    EXPECT_TRUE(contains(r.error().Text(), std::string("Private key file ") + name +
                                               " is missing a supported file extension .pem or .jwk"));
  }
}

TEST_F(SecUtilFiles, JWKFileErrorsInTheirOrder) {
  ASSERT_TRUE(ok);
  writeFile(path("notjson.jwk"), "{\"kty\": \"RSA\",");
  writeFile(path("array.jwk"), "[1, 2]");
  writeFile(path("null.jwk"), "null");
  struct Case {
    std::string file;
    int code;
    std::string text;
  };
  const Case cases[] = {
      {makeJWK("ec-kty.jwk", "--kty EC --drop n"), 386, "does not contain required n value"},
      {makeJWK("no-qi.jwk", "--drop qi"), 386, "does not contain required qi value"},
      {makeJWK("e-number.jwk", "--e-number"), 385, "contains non-string e value 65537"},
      {makeJWK("padded.jwk", "--pad"), 384, "contains invalid n value "},
      {makeJWK("e-big.jwk", "--set 'e=\"gAAAAAAAAAA\"'"), 383, "contains invalid e value 9223372036854775808"},
      {makeJWK("kty-lower.jwk", "--kty rsa"), 379, "has unsupported key type rsa"},
      {makeJWK("kty-number.jwk", "--set kty=3"), 381, "Unable to parse JWK file"},
      {makeJWK("n-mismatch.jwk", "--set 'n=\"AQAB\"'"), 380, "Unable to parse JWK file"},
      {path("notjson.jwk"), 381, "Unable to parse JWK file " + path("notjson.jwk")},
      {path("array.jwk"), 381, "Unable to parse JWK file"},
      {path("null.jwk"), 380, "Unable to parse JWK file"},
      {path("missing.jwk"), 382, "Unable to read private key from JWK file " + path("missing.jwk")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    auto r = loadPrivateKeyFromFile(nullptr, "RSA", c.file);
    ASSERT_TRUE(hasCode(r.error(), c.code));
    EXPECT_TRUE(contains(r.error().Text(), c.text)) << r.error().Text();
  }
  // A padded value comes with the decoder's failure as cause.
  auto padded = loadPrivateKeyFromFile(nullptr, "RSA", path("padded.jwk"));
  EXPECT_TRUE(contains(padded.error().Text(), "\nCaused by illegal base64url data at input byte"))
      << padded.error().Text();
}

TEST_F(SecUtilFiles, PrivateJWKMembersNeverShowInErrors) {
  ASSERT_TRUE(ok);
  const nlohmann::json good = nlohmann::json::parse(readFile(path("rsa.jwk")));
  nlohmann::json j = good;
  j["d"] = nlohmann::json::array({good["d"]});
  writeFile(path("d-array.jwk"), j.dump());
  j = good;
  j["p"] = good["p"].get<std::string>() + "!";
  writeFile(path("p-bad.jwk"), j.dump());

  const std::pair<std::string, int> cases[] = {{path("d-array.jwk"), 385}, {path("p-bad.jwk"), 384}};
  for (const auto& [file, code] : cases) {
    SCOPED_TRACE(file);
    auto r = loadPrivateKeyFromFile(nullptr, "RSA", file);
    ASSERT_TRUE(hasCode(r.error(), code));
    EXPECT_TRUE(contains(r.error().Text(), "(private value not shown)")) << r.error().Text();
    for (const char* member : {"d", "p"}) {
      EXPECT_FALSE(contains(r.error().Text(), good[member].get<std::string>().substr(0, 16))) << member;
    }
  }
  // n is public: its padded value is shown.
  const nlohmann::json padded = nlohmann::json::parse(readFile(makeJWK("padded-all.jwk", "--pad")));
  auto r = loadPrivateKeyFromFile(nullptr, "RSA", path("padded-all.jwk"));
  ASSERT_TRUE(hasCode(r.error(), 384));
  EXPECT_TRUE(contains(r.error().Text(), "contains invalid n value " + padded["n"].get<std::string>()));
}

TEST_F(SecUtilFiles, ThumbprintIsBase64URLOfTheCertificatesSHA1) {
  ASSERT_TRUE(ok);
  auto r = loadX509Thumbprint(nullptr, path("cert.pem"));
  ASSERT_TRUE(r.ok()) << r.error().Text();
  EXPECT_EQ(r->size(), 27u);
  auto [expected, ran] = runOutput("openssl x509 -in " + path("cert.pem") +
                                   " -outform DER | openssl dgst -sha1 -binary | base64 | tr '+/' '-_' | tr -d '=\\n'");
  ASSERT_TRUE(ran);
  EXPECT_EQ(*r, expected);

  // Text before the block is skipped; the first block counts.
  writeFile(path("bundle.pem"), "subject=CN = x\n" + readFile(path("cert.pem")) + readFile(path("rsa.pem")));
  auto bundle = loadX509Thumbprint(nullptr, path("bundle.pem"));
  ASSERT_TRUE(bundle.ok());
  EXPECT_EQ(*bundle, *r);

  writeFile(path("empty.pem"), "");
  const std::pair<std::string, int> bad[] = {{"empty.pem", 376}, {"rsa.pem", 376}, {"missing.pem", 377}};
  for (const auto& [file, code] : bad) {
    SCOPED_TRACE(file);
    auto e = loadX509Thumbprint(nullptr, path(file));
    ASSERT_TRUE(hasCode(e.error(), code));
    EXPECT_TRUE(contains(e.error().Text(), (code == 376 ? "Unable to parse X.509 certificate from file "
                                                        : "Unable to read X.509 certificate from file ") +
                                               path(file)));
  }
  // No PEM block: no cause; a block that is not a certificate: the parse error.
  EXPECT_FALSE(contains(loadX509Thumbprint(nullptr, path("empty.pem")).error().Text(), "Caused by"));
  EXPECT_TRUE(contains(loadX509Thumbprint(nullptr, path("rsa.pem")).error().Text(), "Caused by"));
}

TEST_F(SecUtilFiles, LogLinesCarryNoKeyMaterial) {
  ASSERT_TRUE(ok);
  QuelmarkConnection con{ConParams{}};
  con.m_params.M_uLog = LOG_TRACE | LOG_DEBUG | LOG_DUMP;
  const nlohmann::json j = nlohmann::json::parse(readFile(path("rsa.jwk")));
  quelmarksql_test::CaptureStdout capture;
  auto jwk = loadPrivateKeyFromFile(&con, "RSA", path("rsa.jwk"));
  auto pem = loadPrivateKeyFromFile(&con, "RSA", path("rsa.pem"));
  ASSERT_TRUE(jwk.ok() && pem.ok());
  auto jws = makeJWT(&con, "{\"alg\": \"RS256\"}", "{\"sub\": \"c\"}", "RS256", pem->key);
  auto x5t = loadX509Thumbprint(&con, path("cert.pem"));
  const std::string log = capture.Finish();
  ASSERT_TRUE(jws.ok() && x5t.ok());
  EXPECT_TRUE(contains(log, "2048-bit RSA private key kid=key-2024"));
  EXPECT_TRUE(contains(log, *x5t));  // a thumbprint may be logged
  EXPECT_FALSE(contains(log, jws->substr(jws->rfind('.') + 1)));
  for (const char* member : {"d", "p", "q", "dp", "dq", "qi"}) {
    EXPECT_FALSE(contains(log, j[member].get<std::string>().substr(0, 12))) << member;
  }
  const std::string pemText = readFile(path("rsa.pem"));
  EXPECT_FALSE(contains(log, pemText.substr(pemText.find('\n') + 1, 40)));
}

TEST(SecUtil, DigestsAndBase64URL) {
  auto hex = [](const std::vector<std::uint8_t>& v) {
    std::string s;
    for (auto b : v) qm::Appendf(s, "%02x", b);
    return s;
  };
  EXPECT_EQ(hex(hashBytesSHA256(bytesOf("abc"))), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(hashBytesSHA384(bytesOf("abc")).size(), 48u);
  EXPECT_EQ(hex(hashBytesSHA512(bytesOf(""))).substr(0, 16), "cf83e1357eefb8bd");
  EXPECT_EQ(hex(hashBytesSHA1(bytesOf("abc"))), "a9993e364706816aba3e25717850c26c9cd0d89d");

  EXPECT_EQ(encodeBase64URL(std::string_view("")), "");
  EXPECT_EQ(encodeBase64URL(std::string_view("f")), "Zg");
  EXPECT_EQ(encodeBase64URL(std::string_view("fo")), "Zm8");
  EXPECT_EQ(encodeBase64URL(std::string_view("foo")), "Zm9v");
  EXPECT_EQ(encodeBase64URL(std::string_view("\xfb\xff\xbf")), "-_-_");
  for (std::size_t n = 0; n < 40; ++n) {
    std::vector<std::uint8_t> v(n);
    for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>(i * 37 + 250);
    auto back = decodeBase64URL(encodeBase64URL(v));
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(*back, v);
  }
  for (const char* bad : {"Zg==", "Zm9v=", "Z", "Zm9vY", "Zm+v", "Zm/v", "Zm9v\n", "Zm 9v"}) {
    EXPECT_FALSE(decodeBase64URL(bad).ok()) << bad;
  }
}

}  // namespace
}  // namespace quelmarksql
