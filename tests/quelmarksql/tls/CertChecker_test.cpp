#include "quelmarksql/tls/CertChecker.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/ocsp.h>
#include <openssl/pem.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <thread>

#include "platform/FormatCount.h"
#include "quelmarksql/CaptureStdout.h"
#include "quelmarksql/NetTestPeers.h"
#include "quelmarksql/SimServer.h"
#include "quelmarksql/net/HttpClient.h"
#include "quelmarksql/session/ConParams.h"
#include "quelmarksql/session/ConnectThread.h"
#include "quelmarksql/net/ProxySupport.h"
#include "quelmarksql/session/QuelmarkConnection.h"
#include "quelmarksql/session/SessionLifecycle.h"
#include "quelmarksql/tls/CRLCache.h"
#include "quelmarksql/base/Log.h"
#include "quelmarksql/tls/OIDUtil.h"

namespace quelmarksql {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using nettest::run;
using nettest::writeFile;

std::vector<std::uint8_t> readBytes(const std::string& path) {
  const std::string s = nettest::readFile(path);
  return std::vector<std::uint8_t>(s.begin(), s.end());
}

std::string base64url(const std::string& in) {
  static const char* a = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  std::uint32_t acc = 0;
  int bits = 0;
  for (unsigned char c : in) {
    acc = (acc << 8) | c;
    bits += 8;
    while (bits >= 6) {
      bits -= 6;
      out += a[(acc >> bits) & 63];
    }
  }
  if (bits > 0) out += a[(acc << (6 - bits)) & 63];
  return out;
}

// The time `nSecs` from now as openssl's date arguments take it.
std::string utcFromNow(long nSecs) {
  const std::time_t t = std::time(nullptr) + nSecs;
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%d%H%M%SZ", &tm);
  return buf;
}

// A test PKI: root -> intermediate -> server certificates, with OCSP
// responders (openssl ocsp) and CRLs served by python's http.server, all on
// loopback ports chosen before the certificates are made.
struct PKI {
  nettest::TempDir d;
  int pOcspInter = nettest::freePort();
  int pOcspRoot = nettest::freePort();
  int pOcspBad = nettest::freePort();
  int pOcspDelegated = nettest::freePort();
  int pOcspInter2 = nettest::freePort();
  int pHttp = nettest::freePort();
  nettest::RefusedPort closedPort;
  int pClosed = closedPort.Port();
  bool ok = false;
  std::unique_ptr<nettest::Process> ocspInter, ocspRoot, ocspBad, ocspDelegated, ocspInter2, http;

  std::string P(const std::string& n) const { return d / n; }
  std::vector<std::uint8_t> der(const std::string& n) const { return readBytes(d / (n + ".der")); }

  bool sh(const std::string& cmd) {
    const bool r = run(cmd) == 0;
    if (!r) ADD_FAILURE() << cmd;
    return r;
  }
  void caConf(const std::string& name) {
    writeFile(d / (name + ".cnf"), "[ca]\ndefault_ca=CA_default\n[CA_default]\ndatabase=" + d / (name + "_index.txt") +
                                       "\nnew_certs_dir=" + d.path() + "/newcerts\nserial=" + d / (name + "_serial") +
                                       "\ncrlnumber=" + d / (name + "_crlnumber") +
                                       "\ndefault_md=sha256\npolicy=pol\ndefault_days=2\ndefault_crl_days=1\n"
                                       "unique_subject=no\ncopy_extensions=none\n[pol]\ncommonName=supplied\n");
    writeFile(d / (name + "_index.txt"), "");
    writeFile(d / (name + "_index.txt.attr"), "unique_subject = no\n");
    writeFile(d / (name + "_crlnumber"), "01\n");
  }
  // Signs a new key's request with CA `ca` through `openssl ca` (serial
  // from its serial file) or with a fixed serial outside its database.
  bool sign(const std::string& ca, const std::string& name, const std::string& subj, const std::string& ext,
            const std::string& extra = "", const std::string& fixedSerial = "") {
    writeFile(d / (name + ".ext"), ext);
    // RSA for the authorities and the certificates whose dump shows the key;
    // EC (fast to make) elsewhere.
    const bool bRSA = name == "inter" || name == "good" || name == "revoked";
    const std::string key = bRSA ? "rsa:2048" : "ec -pkeyopt ec_paramgen_curve:P-256";
    if (!sh("openssl req -newkey " + key + " -nodes -keyout " + P(name + ".key") + " -out " + P(name + ".csr") +
            " -subj '" + subj + "'"))
      return false;
    bool r;
    if (fixedSerial.empty()) {
      r = sh("openssl ca -batch -notext -config " + P(ca + ".cnf") + " -cert " + P(ca + ".pem") + " -keyfile " +
             P(ca + ".key") + " -in " + P(name + ".csr") + " -out " + P(name + ".pem") + " -extfile " +
             P(name + ".ext") + " " + extra);
    } else {
      r = sh("openssl x509 -req -in " + P(name + ".csr") + " -CA " + P(ca + ".pem") + " -CAkey " + P(ca + ".key") +
             " -set_serial " + fixedSerial + " -days 2 -extfile " + P(name + ".ext") + " -out " + P(name + ".pem"));
    }
    return r && sh("openssl x509 -in " + P(name + ".pem") + " -outform DER -out " + P(name + ".der"));
  }
  // A self-signed authority with an EC key and its CA database.
  bool selfSigned(const std::string& name, const std::string& subj) {
    caConf(name);
    return sh("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout " + P(name + ".key") +
              " -out " + P(name + ".pem") + " -subj '" + subj + "' -days 3") &&
           sh("openssl x509 -in " + P(name + ".pem") + " -outform DER -out " + P(name + ".der"));
  }
  // Certifies the key (and subject) of `keyOf`'s request again, by `ca`.
  bool certifyKey(const std::string& ca, const std::string& keyOf, const std::string& name, const std::string& serial,
                  const std::string& ext) {
    writeFile(d / (name + ".ext"), ext);
    return sh("openssl x509 -req -in " + P(keyOf + ".csr") + " -CA " + P(ca + ".pem") + " -CAkey " + P(ca + ".key") +
              " -set_serial " + serial + " -days 2 -extfile " + P(name + ".ext") + " -out " + P(name + ".pem")) &&
           sh("openssl x509 -in " + P(name + ".pem") + " -outform DER -out " + P(name + ".der"));
  }
  bool crl(const std::string& ca, const std::string& out, const std::string& extra = "") {
    return sh("openssl ca -gencrl -config " + P(ca + ".cnf") + " -cert " + P(ca + ".pem") + " -keyfile " +
              P(ca + ".key") + " -out " + P(out + ".pem") + " " + extra) &&
           sh("openssl crl -in " + P(out + ".pem") + " -outform DER -out " + P("www/" + out));
  }

  PKI() {
    std::filesystem::create_directories(d / "newcerts");
    std::filesystem::create_directories(d / "www");
    std::filesystem::create_directories(d / "capath");
    caConf("root");
    caConf("inter");
    writeFile(d / "root_serial", "2001\n");
    writeFile(d / "inter_serial", "1001\n");
    const std::string web = "http://127.0.0.1:" + std::to_string(pHttp);
    const std::string leafExt = "subjectAltName=DNS:localhost,IP:127.0.0.1\nkeyUsage=digitalSignature,keyEncipherment\n"
                                "authorityInfoAccess=OCSP;URI:http://127.0.0.1:" +
                                std::to_string(pOcspInter) + "\ncrlDistributionPoints=URI:" + web + "/inter.crl\n";
    ok = sh("openssl req -x509 -newkey rsa:2048 -nodes -keyout " + P("root.key") + " -out " + P("root.pem") +
            " -subj '/CN=QM Test Root' -days 3") &&
         sh("openssl x509 -in " + P("root.pem") + " -outform DER -out " + P("root.der")) &&
         sign("root", "inter", "/CN=QM Test Intermediate",
              "basicConstraints=critical,CA:TRUE\nkeyUsage=critical,keyCertSign,cRLSign,digitalSignature\n"
              "authorityInfoAccess=OCSP;URI:http://127.0.0.1:" +
                  std::to_string(pOcspRoot) + "\ncrlDistributionPoints=URI:" + web + "/root.crl\n") &&
         sign("inter", "good", "/CN=localhost", leafExt) && sign("inter", "revoked", "/CN=localhost", leafExt) &&
         sign("inter", "unlisted", "/CN=localhost", leafExt, "", "0x7777") &&
         sign("inter", "expired", "/CN=localhost", leafExt, "-startdate 20200101000000Z -enddate 20200102000000Z") &&
         sign("inter", "badocsp", "/CN=localhost",
              "subjectAltName=DNS:localhost\nauthorityInfoAccess=OCSP;URI:http://127.0.0.1:" +
                  std::to_string(pOcspBad) + "\n") &&
         sign("inter", "unreachable", "/CN=localhost",
              "subjectAltName=DNS:localhost\nauthorityInfoAccess=OCSP;URI:http://127.0.0.1:" +
                  std::to_string(pClosed) + "\ncrlDistributionPoints=URI:http://127.0.0.1:" + std::to_string(pClosed) +
                  "/x.crl\n") &&
         sign("inter", "oldcrl", "/CN=localhost", "subjectAltName=DNS:localhost\ncrlDistributionPoints=URI:" + web +
                                                      "/old.crl\n") &&
         sign("inter", "httpscrl", "/CN=localhost",
              "subjectAltName=DNS:localhost\ncrlDistributionPoints=URI:https://127.0.0.1:1/x.crl,URI:ldap://x/y\n") &&
         sign("inter", "ocspdown", "/CN=localhost",
              "subjectAltName=DNS:localhost\nauthorityInfoAccess=OCSP;URI:http://127.0.0.1:" + std::to_string(pClosed) +
                  "\ncrlDistributionPoints=URI:" + web + "/inter.crl\n") &&
         sign("inter", "delegated", "/CN=localhost",
              "subjectAltName=DNS:localhost\nauthorityInfoAccess=OCSP;URI:http://127.0.0.1:" +
                  std::to_string(pOcspDelegated) + "\n") &&
         sign("inter", "ocspsigner", "/CN=QM Test OCSP Signer", "extendedKeyUsage=OCSPSigning\n") &&
         sign("inter", "unknownthengood", "/CN=localhost",
              "subjectAltName=DNS:localhost\nauthorityInfoAccess=OCSP;URI:http://127.0.0.1:" + std::to_string(pOcspInter) +
                  ",OCSP;URI:http://127.0.0.1:" + std::to_string(pOcspInter2) + "\n",
              "", "0x7778") &&
         sh("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout " + P("other.key") + " -out " + P("other.pem") +
            " -subj '/CN=QM Other Root' -days 3") &&
         sh("openssl x509 -in " + P("other.pem") + " -outform DER -out " + P("other.der")) &&
         sign("other", "foreign", "/CN=localhost",
              "subjectAltName=DNS:localhost\nauthorityInfoAccess=OCSP;URI:http://127.0.0.1:" + std::to_string(pOcspInter) +
                  "\n",
              "", "0x1001") &&
         sign("inter", "nocn", "/O=No Common Name", "subjectAltName=DNS:x.example,IP:192.0.2.7\n", "", "0x4242") &&
         sign("inter", "oddext", "/CN=odd", "1.2.3.4=critical,ASN1:UTF8String:x\nnameConstraints=permitted;DNS:example.com,excluded;IP:10.0.0.0/255.0.0.0\n") &&
         sign("inter", "wild", "/CN=*.example.com", "subjectAltName=DNS:*.example.com,DNS:db.other.org\n") &&
         // Names and a responder address that would forge lines, colour a
         // terminal or reorder what a reader sees, were they shown raw.
         sign("inter", "hostile", "/CN=evil\x1b[31m\r\nInjected: cn",
              "subjectAltName=DNS:a\x1b[31mb.example,DNS:c\xc2\x9b\xe2\x80\xae" + std::string(600, 'd') +
                  "\nauthorityInfoAccess=OCSP;URI:http://127.0.0.1:" + std::to_string(pClosed) +
                  "/\x1b[2J\n",
              "", "0x4243") &&
         sign("inter", "cnonly", "/CN=db.example.com", "keyUsage=digitalSignature\n") &&
         sign("inter", "iponly", "/CN=db.example.org", "subjectAltName=IP:127.0.0.1\n") &&
         sign("inter", "forgedcrl", "/CN=localhost",
              "subjectAltName=DNS:localhost\ncrlDistributionPoints=URI:" + web + "/forged.crl\n") &&
         // The intermediate's key certified a second time by the root
         // (without revocation sources) and by a second root.
         selfSigned("root2", "/CN=QM Test Root 2") && selfSigned("fakeinter", "/CN=QM Test Intermediate") &&
         certifyKey("root", "inter", "intera", "0x3002", "basicConstraints=critical,CA:TRUE\n"
                    "keyUsage=critical,keyCertSign,cRLSign\n") &&
         certifyKey("root2", "inter", "interb", "0x3001", "basicConstraints=critical,CA:TRUE\n"
                    "keyUsage=critical,keyCertSign,cRLSign\ncrlDistributionPoints=URI:" + web + "/root2.crl\n") &&
         // Extended key usage for clients only, and for servers only.
         sign("inter", "clientonly", "/CN=localhost", "subjectAltName=DNS:localhost\nextendedKeyUsage=clientAuth\n", "",
              "0x6001") &&
         sign("inter", "serveronly", "/CN=localhost", "subjectAltName=DNS:localhost\nextendedKeyUsage=serverAuth\n", "",
              "0x6002") &&
         sign("inter", "futurecrl", "/CN=localhost",
              "subjectAltName=DNS:localhost\ncrlDistributionPoints=URI:" + web + "/future.crl\n", "", "0x6003") &&
         // Two issuers whose certificates name the same distribution point.
         sign("inter", "shared1", "/CN=localhost",
              "subjectAltName=DNS:localhost\ncrlDistributionPoints=URI:" + web + "/shared.crl\n", "", "0x6004") &&
         sign("root2", "shared2", "/CN=localhost",
              "subjectAltName=DNS:localhost\ncrlDistributionPoints=URI:" + web + "/shared.crl\n", "", "0x6005") &&
         sh("openssl ca -config " + P("inter.cnf") + " -cert " + P("inter.pem") + " -keyfile " + P("inter.key") +
            " -revoke " + P("revoked.pem") + " -crl_reason keyCompromise") &&
         crl("inter", "inter.crl") && crl("root", "root.crl") && crl("root2", "root2.crl") &&
         crl("fakeinter", "fake.crl") &&
         crl("inter", "old.crl", "-crl_lastupdate 20200101000000Z -crl_nextupdate 20200102000000Z") &&
         // Issued a day ahead of the clock.
         crl("inter", "future.crl", "-crl_lastupdate " + utcFromNow(86400) + " -crl_nextupdate " + utcFromNow(3 * 86400));
    if (!ok) return;
    std::filesystem::copy_file(P("root.pem"), d / "capath/root.pem");
    writeFile(d / "capath/readme.txt", "not a certificate");
    // Responders: the intermediate for its server certificates, the root
    // for the intermediate, and one that signs with a certificate lacking
    // the OCSP-signing purpose.
    const auto ocsp = [&](int port, const std::string& index, const std::string& signer, const std::string& name) {
      const std::string ca = index == "root" ? "root" : "inter";
      return std::make_unique<nettest::Process>(
          std::vector<std::string>{"openssl", "ocsp", "-index", P(index + "_index.txt"), "-port", std::to_string(port),
                                   "-CA", P(ca + ".pem"), "-rsigner", P(signer + ".pem"), "-rkey", P(signer + ".key"),
                                   "-ndays", "1", "-ignore_err"},
          d / (name + ".out"));
    };
    ocspInter = ocsp(pOcspInter, "inter", "inter", "ocspInter");
    ocspRoot = ocsp(pOcspRoot, "root", "root", "ocspRoot");
    ocspBad = ocsp(pOcspBad, "inter", "good", "ocspBad");
    ocspDelegated = ocsp(pOcspDelegated, "inter", "ocspsigner", "ocspDelegated");
    // A second responder of the intermediate that knows serial 7778.
    writeFile(d / "inter2_index.txt", "V\t301231000000Z\t\t7778\tunknown\t/CN=localhost\n");
    writeFile(d / "inter2_index.txt.attr", "unique_subject = no\n");
    ocspInter2 = ocsp(pOcspInter2, "inter2", "inter", "ocspInter2");
    http = std::make_unique<nettest::Process>(
        std::vector<std::string>{"/usr/bin/python3", "-m", "http.server", std::to_string(pHttp), "--bind", "127.0.0.1",
                                 "--directory", d / "www"},
        d / "http.out");
    // The responders are ready once they say so. They must not be probed by
    // connecting: a connection closed without a request makes openssl ocsp
    // spin on it and never accept another.
    ok = true;
    for (const auto* r : {&ocspInter, &ocspRoot, &ocspBad, &ocspDelegated, &ocspInter2}) {
      ok = ok && !(*r)->WaitFor("waiting for OCSP client connections").empty();
    }
    ok = ok && nettest::waitPortOpen(pHttp);
  }

  PeerState peer(const std::string& leaf, bool withInter = true) const {
    PeerState p;
    p.aPeerCerts.push_back(der(leaf));
    if (withInter) p.aPeerCerts.push_back(der("inter"));
    p.sRemoteAddr = "127.0.0.1:5000";
    return p;
  }
};

PKI* g_pki = nullptr;

class CertCheckerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The ports are chosen before the responders start; another process may
    // take one in between, so a failed start is tried once more.
    for (int attempt = 0; attempt < 2 && !(g_pki && g_pki->ok); ++attempt) {
      delete g_pki;
      g_pki = new PKI();
    }
  }
  // The responders and the web server stop with the suite.
  static void TearDownTestSuite() {
    delete g_pki;
    g_pki = nullptr;
  }
  void SetUp() override {
    ASSERT_TRUE(g_pki && g_pki->ok);
    g_crlCache().clear();
    ::unsetenv("SSL_CERT_FILE");
    ::unsetenv("SSL_CERT_DIR");
  }
  void TearDown() override {
    ::unsetenv("SSL_CERT_FILE");
    ::unsetenv("SSL_CERT_DIR");
  }
  PKI& k() { return *g_pki; }
  static NetParams params(const std::string& crc = "ALLOW") {
    NetParams p;
    p.M_sSSLCRC = crc;
    p.m_uHTTPTimeoutMs = 3000;
    p.m_uHTTPResponseTimeoutMs = 5000;
    return p;
  }
  static socketAddress dest(const std::string& host = "localhost") {
    return newSocketAddress("socket", "127.0.0.1", 5000, false, host, host);
  }
  // Makes the root a "system" root for this test.
  void trustRootAsSystem() {
    ::setenv("SSL_CERT_FILE", k().P("root.pem").c_str(), 1);
    ::setenv("SSL_CERT_DIR", (k().d / "none").c_str(), 1);
  }
};

TEST_F(CertCheckerTest, StatusAtEveryLevelWithoutTrustedSource) {
  // Untrusted chain, names and IP match: only VERIFY-CA and VERIFY-FULL fail.
  for (int level = 1; level <= 6; ++level) {
    const auto r = checkCertPeer(params(), level, k().peer("good"), dest());
    EXPECT_EQ(r.sCertStatus, "V,BU,PU,DU,TR,CN,HY,RY,IY,FN,SU") << level;
    EXPECT_EQ(r.sCertStatus.size(), 31u);
    if (level < 5) {
      EXPECT_FALSE(r.err) << level;
    } else {
      ASSERT_TRUE(r.err);
      EXPECT_THAT(r.err.Text(), StartsWith(level == 5 ? "TLS certificate verification failed for VERIFY-CA"
                                                      : "TLS certificate verification failed for VERIFY-FULL"));
      EXPECT_THAT(r.err.Text(), HasSubstr("System CertPool rejected certificate"));
    }
  }
}

TEST_F(CertCheckerTest, FourTrustSources) {
  const std::string rootPEM = nettest::readFile(k().P("root.pem"));
  struct Case {
    std::string name;
    std::function<void(NetParams&)> set;
    bool system;
    std::string status;
  };
  const Case cases[] = {
      {"base64", [&](NetParams& p) { p.M_sSSLBase64 = base64url(rootPEM); }, false, "V,BA,PU,DU,TR,CY,HY,RY,IY,FY,SG"},
      {"cafile", [&](NetParams& p) { p.M_sSSLCAFile = k().P("root.pem"); }, false, "V,BU,PA,DU,TR,CY,HY,RY,IY,FY,SG"},
      {"capath", [&](NetParams& p) { p.M_sSSLCAPath = k().d / "capath"; }, false, "V,BU,PU,DA,TR,CY,HY,RY,IY,FY,SG"},
      {"system", [](NetParams&) {}, true, "V,BU,PU,DU,TA,CY,HY,RY,IY,FY,SG"},
      // An intermediate as the anchor: its own certificate has no issuer in
      // the chain, so revocation cannot become good.
      {"inter-as-anchor", [&](NetParams& p) { p.M_sSSLCAFile = k().P("inter.pem"); }, false,
       "V,BU,PA,DU,TR,CY,HY,RY,IY,FY,SU"},
  };
  for (const auto& c : cases) {
    NetParams p = params();
    c.set(p);
    if (c.system) trustRootAsSystem();
    const auto r = checkCertPeer(p, 6, k().peer("good"), dest());
    EXPECT_EQ(r.sCertStatus, c.status) << c.name;
    EXPECT_FALSE(r.err) << c.name << ": " << r.err.Text();
    ::unsetenv("SSL_CERT_FILE");
  }
  // A wrong anchor rejects; the chain without its intermediate cannot be
  // built from the root alone.
  NetParams p = params();
  p.M_sSSLCAFile = k().P("good.pem");
  p.M_sSSLCAPath = k().d / "capath";
  auto r = checkCertPeer(p, 3, k().peer("good", false), dest());
  EXPECT_EQ(r.sCertStatus.substr(0, 14), "V,BU,PA,DR,TR,");
}

// The platform's CA file is parsed once and kept: a file rewritten in place,
// replaced or removed is seen by the next check.
TEST_F(CertCheckerTest, SystemCAFileChangesAreSeen) {
  const std::filesystem::path f = k().d / "system-ca.pem";
  const std::string root = nettest::readFile(k().P("root.pem")), other = nettest::readFile(k().P("root2.pem"));
  ::setenv("SSL_CERT_FILE", f.c_str(), 1);
  ::setenv("SSL_CERT_DIR", (k().d / "none").c_str(), 1);
  const auto system = [&] { return checkCertPeer(params(), 6, k().peer("good"), dest()).sCertStatus.substr(0, 15); };
  const std::uint64_t nBuilt = systemStoreBuildCount();
  const auto builds = [&] { return systemStoreBuildCount() - nBuilt; };
  writeFile(f, root);
  EXPECT_EQ(system(), "V,BU,PU,DU,TA,C");
  EXPECT_EQ(builds(), 1u);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(system(), "V,BU,PU,DU,TA,C");
  EXPECT_EQ(builds(), 1u);  // unchanged: the same store
  writeFile(f, other);  // rewritten in place
  EXPECT_EQ(system(), "V,BU,PU,DU,TR,C");
  EXPECT_EQ(system(), "V,BU,PU,DU,TR,C");
  EXPECT_EQ(builds(), 2u);
  writeFile(k().d / "system-ca.new", root);
  std::filesystem::rename(k().d / "system-ca.new", f);  // replaced
  EXPECT_EQ(system(), "V,BU,PU,DU,TA,C");
  EXPECT_EQ(builds(), 3u);
  ::setenv("SSL_CERT_DIR", (k().d / "none2").c_str(), 1);  // another configuration
  EXPECT_EQ(system(), "V,BU,PU,DU,TA,C");
  EXPECT_EQ(builds(), 4u);
  std::filesystem::remove(f);
  EXPECT_EQ(system(), "V,BU,PU,DU,TR,C");
  writeFile(f, root + other);
  EXPECT_EQ(system(), "V,BU,PU,DU,TA,C");
  std::filesystem::remove(f);
}

// The platform's hashed directory is searched for a name once while it
// stays the same: a name that is not there is not searched for again, and a
// root linked in later is found by the next check.
TEST_F(CertCheckerTest, SystemDirectoryMissesAreKeptWhileItIsUnchanged) {
  const std::filesystem::path dir = k().d / "hashed";
  std::filesystem::create_directories(dir);
  ::setenv("SSL_CERT_FILE", (k().d / "no-system-file.pem").c_str(), 1);
  ::setenv("SSL_CERT_DIR", dir.c_str(), 1);
  // A directory changed within the last seconds may change again unseen by
  // its times, and what it lacks is not remembered until it is older.
  std::this_thread::sleep_for(std::chrono::milliseconds(2100));
  const auto system = [&] { return checkCertPeer(params(), 3, k().peer("good"), dest()).sCertStatus.substr(0, 15); };
  const std::uint64_t nBefore = systemDirSearchCount();
  EXPECT_EQ(system(), "V,BU,PU,DU,TR,C");
  const std::uint64_t nFirst = systemDirSearchCount();
  EXPECT_GT(nFirst, nBefore);
  EXPECT_EQ(system(), "V,BU,PU,DU,TR,C");
  EXPECT_EQ(systemDirSearchCount(), nFirst);

  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_file(k().P("root.pem").c_str(), "r"), &BIO_free);
  ASSERT_TRUE(bio);
  std::unique_ptr<X509, decltype(&X509_free)> root(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr), &X509_free);
  ASSERT_TRUE(root);
  char name[16];
  std::snprintf(name, sizeof name, "%08lx.0", X509_subject_name_hash(root.get()));
  writeFile(dir / name, nettest::readFile(k().P("root.pem")));
  EXPECT_EQ(system(), "V,BU,PU,DU,TA,C");
  EXPECT_GT(systemDirSearchCount(), nFirst);
  std::filesystem::remove_all(dir);
}

// The platform's store and a CA file's certificates are kept from check to
// check: a rejection (a chain not fit for a TLS server) leaves nothing behind
// for the next check, and a passing one nothing for a later rejection.
TEST_F(CertCheckerTest, KeptStoresCarryNothingFromOneCheckToTheNext) {
  struct Source {
    const char* name;
    bool bSystem;
    std::string sAccepted, sRejected, sRejecter;
  };
  const Source sources[] = {
      {"system", true, "V,BU,PU,DU,TA,C", "V,BU,PU,DU,TR,C", "System CertPool rejected certificate"},
      {"cafile", false, "V,BU,PA,DU,TR,C", "V,BU,PR,DU,TR,C", "sslca=" + k().P("root.pem") + " CertPool rejected certificate"},
  };
  for (const Source& src : sources) {
    NetParams p = params();
    p.M_bSSLOCSP = false;
    p.M_bSSLCRL = false;
    if (src.bSystem) trustRootAsSystem();
    else p.M_sSSLCAFile = k().P("root.pem");
    for (int round = 0; round < 2; ++round) {
      auto r = checkCertPeer(p, 6, k().peer("serveronly"), dest());
      EXPECT_FALSE(r.err) << src.name << round << ": " << r.err.Text();
      EXPECT_EQ(r.sCertStatus.substr(0, 15), src.sAccepted) << src.name << round;
      r = checkCertPeer(p, 6, k().peer("clientonly"), dest());
      ASSERT_TRUE(r.err) << src.name << round;
      EXPECT_THAT(r.err.Text(), HasSubstr(src.sRejecter)) << src.name;
      EXPECT_THAT(r.err.Text(), HasSubstr("unsuitable certificate purpose")) << src.name;
      EXPECT_EQ(r.sCertStatus.substr(0, 15), src.sRejected) << src.name << round;
    }
    ::unsetenv("SSL_CERT_FILE");
  }
}

// A check that passes makes no text, so no error: a source that rejects the
// chain (here the platform's roots) keeps only its reason until it is shown.
TEST_F(CertCheckerTest, PassingCheckMakesNoText) {
  NetParams p = params();
  p.M_bSSLOCSP = false;
  p.M_bSSLCRL = false;
  p.M_sSSLCAFile = k().P("root.pem");
  const PeerState peer = k().peer("good");
  const socketAddress addr = dest();
  checkCertPeer(p, 6, peer, addr);  // the trust sources are loaded and kept
  for (int level : {1, 5, 6}) {
    const std::uint64_t nBefore = qm::FormattedTextCount();
    const auto r = checkCertPeer(p, level, peer, addr);
    EXPECT_EQ(qm::FormattedTextCount() - nBefore, 0u) << level;
    EXPECT_FALSE(r.err) << level << ": " << r.err.Text();
    EXPECT_EQ(r.sCertStatus, "V,BU,PA,DU,TR,CY,HY,RY,IY,FY,SU") << level;
  }
}

// A CA file named by sslca is parsed once and kept: a file rewritten in
// place, replaced or removed is seen by the next check.
TEST_F(CertCheckerTest, CAFileChangesAreSeen) {
  const std::filesystem::path f = k().d / "kept-ca.pem";
  const std::string root = nettest::readFile(k().P("root.pem")), other = nettest::readFile(k().P("root2.pem"));
  NetParams p = params();
  p.M_sSSLCAFile = f.string();
  const auto status = [&] {
    const auto r = checkCertPeer(p, 3, k().peer("good"), dest());
    return r.err ? r.err.Text() : r.sCertStatus.substr(0, 15);
  };
  writeFile(f, root);
  EXPECT_EQ(status(), "V,BU,PA,DU,TR,C");
  EXPECT_EQ(status(), "V,BU,PA,DU,TR,C");
  writeFile(f, other);  // rewritten in place
  EXPECT_EQ(status(), "V,BU,PR,DU,TR,C");
  writeFile(k().d / "kept-ca.new", root);
  std::filesystem::rename(k().d / "kept-ca.new", f);  // replaced
  EXPECT_EQ(status(), "V,BU,PA,DU,TR,C");
  std::filesystem::remove(f);
  EXPECT_THAT(status(), HasSubstr("Unable to read PEM file " + f.string()));
  writeFile(f, other + root);
  EXPECT_EQ(status(), "V,BU,PA,DU,TR,C");
  std::filesystem::remove(f);
}

TEST_F(CertCheckerTest, SourcesThatCannotBeLoaded) {
  const std::string dir = k().d / "capath";
  writeFile(k().d / "nocert.pem", "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n");
  writeFile(k().d / "badcert.pem", "-----BEGIN CERTIFICATE-----\nAAAAAAAA\n-----END CERTIFICATE-----\n");
  std::filesystem::create_directories(k().d / "emptydir");
  struct Case {
    std::function<void(NetParams&)> set;
    std::string text;
  };
  const std::string longB64(80, 'A');
  const Case cases[] = {
      {[&](NetParams& p) { p.M_sSSLCAFile = k().P("missing.pem"); },
       "sslca=" + k().P("missing.pem") + " Unable to read PEM file " + k().P("missing.pem")},
      {[&](NetParams& p) { p.M_sSSLCAPath = k().P("root.pem"); }, k().P("root.pem") + " is not a directory"},
      {[&](NetParams& p) { p.M_sSSLCAPath = k().P("nodir"); },
       "sslcapath=" + k().P("nodir") + " Unable to access directory " + k().P("nodir")},
      {[&](NetParams& p) { p.M_sSSLCAPath = k().P("emptydir"); },
       "sslcapath=" + k().P("emptydir") + " No .pem files found in directory " + k().P("emptydir")},
      {[&](NetParams& p) { p.M_sSSLCAFile = k().P("nocert.pem"); },
       "sslca=" + k().P("nocert.pem") + " Found no certificate in file " + k().P("nocert.pem")},
      {[&](NetParams& p) { p.M_sSSLCAFile = k().P("badcert.pem"); },
       "sslca=" + k().P("badcert.pem") + " Could not obtain certificate from file " + k().P("badcert.pem")},
      {[&](NetParams& p) { p.M_sSSLBase64 = "a+b="; }, "sslbase64=a+b= Could not decode base64url value"},
      {[&](NetParams& p) { p.M_sSSLBase64 = longB64; },
       "sslbase64=" + longB64.substr(0, 50) + "... Found no certificate in 60 decoded bytes"},
  };
  for (const auto& c : cases) {
    NetParams p = params();
    c.set(p);
    for (int level : {1, 3, 6}) {
      const auto r = checkCertPeer(p, level, k().peer("good"), dest());
      EXPECT_EQ(r.sCertStatus, "");
      ASSERT_TRUE(r.err) << c.text;
      EXPECT_THAT(r.err.Text(), StartsWith(c.text));
    }
  }
}

TEST_F(CertCheckerTest, VerifyFullNameProblemsAndIPLiteral) {
  NetParams p = params();
  p.M_sSSLCAFile = k().P("root.pem");
  // Neither the host name nor the IP address matches.
  PeerState peer = k().peer("good");
  peer.sRemoteAddr = "10.1.2.3:5000";
  auto r = checkCertPeer(p, 6, peer, newSocketAddress("socket", "10.1.2.3", 5000, false, "db.example.org", "r.example.org"));
  EXPECT_EQ(r.sCertStatus, "V,BU,PA,DU,TR,CY,HN,RN,IN,FN,SG");
  ASSERT_TRUE(r.err);
  const std::string t = r.err.Text();
  EXPECT_THAT(t, StartsWith("TLS certificate verification failed for VERIFY-FULL"));
  EXPECT_THAT(t, HasSubstr("Hostname db.example.org does not match Subject CN localhost"));
  EXPECT_THAT(t, HasSubstr("Hostname db.example.org does not match any SANs from certificate: [localhost 127.0.0.1]"));
  EXPECT_THAT(t, HasSubstr("IP Address 10.1.2.3 does not match Subject CN localhost"));
  EXPECT_THAT(t, Not(HasSubstr("Resolved")));
  EXPECT_LT(t.find("Hostname db.example.org does not match Subject"), t.find("IP Address 10.1.2.3"));
  // The same at VERIFY-CA passes.
  r = checkCertPeer(p, 5, peer, newSocketAddress("socket", "10.1.2.3", 5000, false, "db.example.org", "r.example.org"));
  EXPECT_FALSE(r.err);
  // A host given by name is matched by name: the IP SAN that lists the
  // address it resolved to does not stand in for it.
  peer.sRemoteAddr = "127.0.0.1:5000";
  r = checkCertPeer(p, 6, peer,
                    newSocketAddress("socket", "127.0.0.1", 5000, false, "db.example.org", "db.example.org"));
  EXPECT_EQ(r.sCertStatus, "V,BU,PA,DU,TR,CY,HN,RN,IY,FN,SG");
  ASSERT_TRUE(r.err);
  EXPECT_THAT(r.err.Text(), HasSubstr("Hostname db.example.org does not match any SANs from certificate"));
  // Host given as an IP literal listed as an IP SAN.
  r = checkCertPeer(p, 6, peer, newSocketAddress("socket", "127.0.0.1", 5000, true, "127.0.0.1", ""));
  EXPECT_EQ(r.sCertStatus, "V,BU,PA,DU,TR,CY,HU,RU,IY,FY,SG");
  EXPECT_FALSE(r.err);
}

TEST_F(CertCheckerTest, IPThroughProxyIsNeverTheProxys) {
  NetParams p = params();
  p.M_sSSLCAFile = k().P("root.pem");
  p.m_urlHTTPSProxy = ProxyURL{"127.0.0.1", 5000};  // the peer's remote end is the proxy
  // Destination given by name: the proxy's address must not match the IP SAN.
  auto r = checkCertPeer(p, 6, k().peer("good"), newSocketAddress("https", "db.example.org", 443, false,
                                                                  "db.example.org", "db.example.org"));
  EXPECT_EQ(r.sCertStatus.substr(23, 2), "IN");
  EXPECT_THAT(r.err.Text(), HasSubstr("IP Address is not available to match Subject CN or SANs"));
  // A destination address (as the session's are) is matched, not the
  // proxy's: 10.9.9.9 is not in the certificate although the proxy's
  // 127.0.0.1 is.
  r = checkCertPeer(p, 6, k().peer("good"), newSocketAddress("https", "10.9.9.9", 443, false, "db.example.org", "db.example.org"));
  EXPECT_EQ(r.sCertStatus.substr(23, 2), "IN");
  EXPECT_THAT(r.err.Text(), HasSubstr("IP Address 10.9.9.9 does not match any SANs from certificate: [localhost 127.0.0.1]"));
  r = checkCertPeer(p, 6, k().peer("good"), newSocketAddress("https", "127.0.0.1", 443, true, "127.0.0.1", ""));
  EXPECT_FALSE(r.err);
  // A destination the bypass list keeps away from the proxy, or one of a
  // scheme the proxy does not serve, is matched by the socket's remote end.
  p.M_sProxyBypassHosts = "db.example.org";
  r = checkCertPeer(p, 6, k().peer("good"), newSocketAddress("https", "db.example.org", 443, false, "db.example.org", "db.example.org"));
  EXPECT_EQ(r.sCertStatus.substr(23, 2), "IY");
  p.M_sProxyBypassHosts.clear();
  r = checkCertPeer(p, 6, k().peer("good"), newSocketAddress("http", "db.example.org", 80, false, "db.example.org", "db.example.org"));
  EXPECT_EQ(r.sCertStatus.substr(23, 2), "IY");
}

TEST_F(CertCheckerTest, HostNameMatching) {
  const auto wild = k().der("wild");
  const auto cnonly = k().der("cnonly");
  const auto good = k().der("good");
  struct Case {
    const std::vector<std::uint8_t>* cert;
    std::string name;
    bool match;
  };
  const Case cases[] = {
      {&wild, "db.example.com", true},      {&wild, "DB.Example.COM", true},     {&wild, "example.com", false},
      {&wild, "a.db.example.com", false},   {&wild, "db.other.org", true},       {&wild, "dbxother.org", false},
      {&cnonly, "db.example.com", true},    {&cnonly, "db7.example.com", false}, {&good, "localhost", true},
      {&good, "127.0.0.1", true},           {&good, "::1", false},               {&good, "localhostx", false},
  };
  for (const auto& c : cases) {
    const auto probs = getCertHostNameProblems(NetParams(), c.cert, "Hostname", c.name);
    EXPECT_EQ(probs.empty(), c.match) << c.name;
  }
  // The CN does not count when DNS SANs exist: *.example.com is the CN of
  // "wild" and also a SAN, so test with a name only the CN would give.
  EXPECT_EQ(getCertHostNameProblems(NetParams(), &good, "Hostname", "LOCALHOST").size(), 0u);
  // Without a CN the first problem keeps the system's own wording.
  const auto nocn = k().der("nocn");
  const auto miss = getCertHostNameProblems(NetParams(), &nocn, "Hostname", "db.example.com");
  ASSERT_EQ(miss.size(), 2u);
  EXPECT_THAT(miss[0].Text(), StartsWith("Hostname db.example.com cannnot match missing Subject CN\n"));
  EXPECT_THAT(miss[1].Text(),
              StartsWith("Hostname db.example.com does not match any SANs from certificate: [x.example 192.0.2.7]\n"));
  EXPECT_TRUE(getCertHostNameProblems(NetParams(), &nocn, "IP Address", "192.0.2.7").empty());
  EXPECT_EQ(getCertHostNameProblems(NetParams(), &nocn, "IP Address", "192.0.2.8").size(), 2u);
  const auto none = getCertHostNameProblems(NetParams(), nullptr, "Resolved", "");
  ASSERT_EQ(none.size(), 2u);
  EXPECT_THAT(none[0].Text(), StartsWith("Peer certificate is not available to match Subject CN or SANs"));
  EXPECT_THAT(none[1].Text(), StartsWith("Resolved is not available to match Subject CN or SANs"));
  EXPECT_EQ(formatSANs(&wild), "*.example.com, db.other.org");
  EXPECT_EQ(formatSANs(&cnonly), "not present");
  EXPECT_EQ(formatSANs(nullptr), "not available");
}

TEST_F(CertCheckerTest, CertificateTextsReachErrorsEscapedAndCapped) {
  NetParams p = params();
  p.M_sSSLCAFile = k().P("root.pem");
  p.M_sSSLCRC = "REQUIRE";
  p.M_bSSLOCSP = true;
  const std::string closed = "http://127.0.0.1:" + std::to_string(k().pClosed);
  const std::string t = checkCertPeer(p, 6, k().peer("hostile"), dest("db.example.com")).err.Text();
  EXPECT_THAT(t, HasSubstr("does not match Subject CN evil\\x1B[31m\\x0D\\x0AInjected: cn"));
  EXPECT_THAT(t, HasSubstr("from certificate: [a\\x1B[31mb.example c\\xC2\\x9B\\xE2\\x80\\xAEddd"));
  EXPECT_THAT(t, HasSubstr("OCSP request failure for " + closed + "/\\x1B[2J"));
  EXPECT_EQ(t.find_first_of("\x1b\r"), std::string::npos);
  EXPECT_THAT(t, Not(HasSubstr("\nInjected")));
  EXPECT_THAT(t, Not(HasSubstr("\xe2\x80\xae")));
  EXPECT_THAT(t, Not(HasSubstr(std::string(600, 'd'))));  // capped
  const auto hostile = k().der("hostile");
  const std::string sans = formatSANs(&hostile);
  EXPECT_EQ(sans.find('\x1b'), std::string::npos) << sans;
}

TEST_F(CertCheckerTest, InvalidPeerCertificates) {
  NetParams p = params();
  p.M_sSSLCAFile = k().P("root.pem");
  // An expired extra certificate outside the verified chain.
  PeerState peer = k().peer("good");
  peer.aPeerCerts.push_back(k().der("expired"));
  auto r = checkCertPeer(p, 5, peer, dest());
  EXPECT_EQ(r.sCertStatus[0], 'I');
  ASSERT_TRUE(r.err);
  EXPECT_THAT(r.err.Text(), Not(HasSubstr("Caused by")));
  const qm::Error v = checkValidity(k().der("expired"));
  EXPECT_THAT(v.Text(), StartsWith("certificate has expired: Certificate is expired because the current time "));
  EXPECT_THAT(v.Text(), HasSubstr("is after the certificate date range 2020-01-0"));
  EXPECT_FALSE(checkValidity(k().der("good")));
  // Garbage, truncated and missing certificates: a clear result, no crash.
  const auto good = k().der("good");
  for (const auto& bad : {std::vector<std::uint8_t>{}, std::vector<std::uint8_t>{0x30, 0x82, 0xff},
                          std::vector<std::uint8_t>(good.begin(), good.end() - 5)}) {
    PeerState pb;
    pb.aPeerCerts.push_back(bad);
    r = checkCertPeer(p, 6, pb, dest());
    EXPECT_EQ(r.sCertStatus.substr(0, 1), "I");
    EXPECT_TRUE(r.err);
  }
  r = checkCertPeer(p, 6, PeerState{}, dest());
  EXPECT_EQ(r.sCertStatus, "V,BU,PR,DU,TR,CN,HN,RN,IN,FN,SU");
  EXPECT_THAT(r.err.Text(), HasSubstr("CertPool cannot check server certificate validity because server certificate is missing"));
}

TEST_F(CertCheckerTest, OCSPAnswers) {
  NetParams p = params();
  p.M_sSSLCAFile = k().P("root.pem");
  p.M_bSSLCRL = false;
  struct Case {
    std::string leaf;
    std::string crc;
    int level;
    char s;
    bool err;
    std::string problem;
  };
  const Case cases[] = {
      {"good", "ALLOW", 5, 'G', false, ""},
      {"revoked", "ALLOW", 5, 'R', true, "issued certificate 1 of 2 revoked by OCSP response from http://127.0.0.1:"},
      {"revoked", "PREFER", 4, 'R', false, ""},
      {"revoked", "ALLOW", 4, 'U', false, ""},  // ALLOW below VERIFY-CA: not examined
      {"unlisted", "ALLOW", 5, 'U', false, ""},
      {"unlisted", "REQUIRE", 5, 'U', true, ""},
      {"badocsp", "REQUIRE", 6, 'U', true, "invalid OCSP response from http://127.0.0.1:"},
      {"unreachable", "REQUIRE", 5, 'U', true, "OCSP request failure for http://127.0.0.1:"},
      {"unreachable", "PREFER", 5, 'U', false, ""},
      {"unknownthengood", "REQUIRE", 5, 'G', false, ""},  // unknown from the first responder, good from the second
      {"delegated", "REQUIRE", 6, 'G', false, ""},        // signed by a responder certificate for OCSP signing
      {"revoked", "REQUIRE", 1, 'R', false, ""},          // below VERIFY-CA nothing fails
  };
  for (const auto& c : cases) {
    p.M_sSSLCRC = c.crc;
    const auto r = checkCertPeer(p, c.level, k().peer(c.leaf), dest());
    EXPECT_EQ(r.sCertStatus.back(), c.s) << c.leaf << " " << c.crc;
    EXPECT_EQ(static_cast<bool>(r.err), c.err) << c.leaf << " " << c.crc << " " << r.err.Text();
    if (!c.problem.empty()) EXPECT_THAT(r.err.Text(), HasSubstr(c.problem)) << c.leaf;
  }
}

// The request is an RFC 6960 OCSPRequest as the openssl command reads it:
// one CertID with SHA-1 hashes and the serial number, nothing else.
TEST_F(CertCheckerTest, OCSPRequestForm) {
  auto req = buildOCSPRequest(k().der("good"), k().der("inter"));
  ASSERT_TRUE(req.ok()) << req.error().Text();
  writeFile(k().d / "req.der", std::string(req->begin(), req->end()));
  const std::string out = k().d / "req.txt";
  ASSERT_EQ(std::system(("openssl ocsp -reqin " + k().P("req.der") + " -req_text -noverify > " + out + " 2>&1").c_str()), 0)
      << nettest::readFile(out);
  const std::string text = nettest::readFile(out);
  EXPECT_THAT(text, HasSubstr("Hash Algorithm: sha1"));
  EXPECT_THAT(text, HasSubstr("Serial Number: 1001"));
  EXPECT_THAT(text, Not(HasSubstr("Requestor Name")));
  EXPECT_THAT(text, Not(HasSubstr("Request Extensions")));
  EXPECT_THAT(text, Not(HasSubstr("Signature Algorithm")));
  // No issuer, or bytes that are not certificates: no request.
  EXPECT_FALSE(buildOCSPRequest(k().der("good"), {}).ok());
  EXPECT_FALSE(buildOCSPRequest({0x30, 0x00}, k().der("inter")).ok());
}

TEST_F(CertCheckerTest, RevocationOutcomesAndProblems) {
  const auto chain = [&](const std::string& leaf, const std::string& ca = "inter") {
    VerifiedChain c = {k().der(leaf), k().der(ca)};
    if (ca == "inter") c.push_back(k().der("root"));
    return std::vector<VerifiedChain>{c};
  };
  NetParams p = params();
  // A responder that is not authorised for the certificate's issuer (it
  // signs for the intermediate, the certificate is of another authority):
  // its answer is refused, a recorded problem, nothing decided.
  {
    certRevStatus st;
    verifyOCSP(p, st, "T", chain("foreign", "other"));
    EXPECT_FALSE(st.bGood || st.bRevoked);
    ASSERT_EQ(st.errs.size(), 1u);
    EXPECT_THAT(st.errs[0].Text(), StartsWith("verifyOCSP: T certificate chain 1 of 1 issued certificate 1 of 1 invalid "
                                              "OCSP response from http://127.0.0.1:" + std::to_string(k().pOcspInter)));
    EXPECT_THAT(st.errs[0].Text(), HasSubstr("OCSP response signature or responder not acceptable"));
  }
  // Unknown from the first responder, good from the second: good, and the
  // unknown answer is no problem.
  {
    certRevStatus st;
    verifyOCSP(p, st, "T", chain("unknownthengood"));
    EXPECT_TRUE(st.bGood);
    EXPECT_TRUE(st.errs.empty()) << st.errs[0].Text();
  }
  // OCSP unreachable, the CRL lists neither certificate: good by CRL, the
  // OCSP problem kept.
  {
    certRevStatus st;
    checkRevocationStatus(p, st, "T", chain("ocspdown"));
    EXPECT_TRUE(st.bGood);
    EXPECT_FALSE(st.bRevoked);
    ASSERT_EQ(st.errs.size(), 1u);
    EXPECT_THAT(st.errs[0].Text(), StartsWith("verifyOCSP: T certificate chain 1 of 1 issued certificate 1 of 2 OCSP "
                                              "request failure for http://127.0.0.1:" + std::to_string(k().pClosed)));
  }
  // Good by OCSP for both certificates: no CRL is fetched.
  {
    g_crlCache().clear();
    certRevStatus st;
    checkRevocationStatus(p, st, "T", chain("good"));
    EXPECT_TRUE(st.bGood);
    EXPECT_EQ(g_crlCache().size(), 0u);
  }
  // sslocsp and sslcrl choose the methods: with OCSP off a revocation is
  // found by CRL, with CRL off an unknown OCSP answer decides nothing.
  struct Combo {
    bool bOCSP, bCRL;
    std::string leaf;
    bool bGood, bRevoked;
    std::string firstProblem;
  };
  const Combo combos[] = {
      {false, true, "revoked", false, true, "verifyCRL: T certificate chain 1 of 1 issued certificate 1 of 2 revoked by CRL"},
      {true, false, "revoked", false, true, "verifyOCSP: T certificate chain 1 of 1 issued certificate 1 of 2 revoked by OCSP"},
      {true, false, "unlisted", false, false, ""},
      {true, true, "unlisted", true, false, ""},
      {false, true, "unreachable", false, false,
       "verifyCRL: T certificate chain 1 of 1 issued certificate 1 of 2 unable to download CRL from http://127.0.0.1:"},
  };
  for (const auto& c : combos) {
    NetParams q = params();
    q.M_bSSLOCSP = c.bOCSP;
    q.M_bSSLCRL = c.bCRL;
    certRevStatus st;
    checkRevocationStatus(q, st, "T", chain(c.leaf));
    EXPECT_EQ(st.bGood, c.bGood) << c.leaf << c.bOCSP << c.bCRL;
    EXPECT_EQ(st.bRevoked, c.bRevoked) << c.leaf << c.bOCSP << c.bCRL;
    if (!c.firstProblem.empty()) {
      ASSERT_FALSE(st.errs.empty());
      EXPECT_THAT(st.errs[0].Text(), StartsWith(c.firstProblem));
    }
  }
}

// OCSP requests and CRL downloads of a check go through the connection's
// HTTP proxy like every other request of the HTTP client.
TEST_F(CertCheckerTest, RevocationThroughTheProxy) {
  nettest::Tinyproxy proxy(k().d, "", "");
  ASSERT_NE(proxy.port, 0) << proxy.Output();
  NetParams p = params();
  p.M_sSSLCAFile = k().P("root.pem");
  p.m_urlHTTPProxy = ProxyURL{"127.0.0.1", static_cast<std::uint32_t>(proxy.port)};
  p.M_sProxyBypassHosts = "nothing.invalid";  // loopback is bypassed by default
  auto r = checkCertPeer(p, 5, k().peer("good"), dest());
  EXPECT_FALSE(r.err) << r.err.Text();
  EXPECT_EQ(r.sCertStatus.back(), 'G');
  p.M_bSSLOCSP = false;
  r = checkCertPeer(p, 5, k().peer("good"), dest());
  EXPECT_EQ(r.sCertStatus.back(), 'G');
  const std::string log = proxy.Output();
  EXPECT_THAT(log, HasSubstr("CONNECT 127.0.0.1:" + std::to_string(k().pOcspInter)));
  EXPECT_THAT(log, HasSubstr("CONNECT 127.0.0.1:" + std::to_string(k().pOcspRoot)));
  EXPECT_THAT(log, HasSubstr("CONNECT 127.0.0.1:" + std::to_string(k().pHttp)));
  // A proxy that is gone: every request fails, recorded as problems.
  g_crlCache().clear();
  p.M_bSSLOCSP = true;
  p.M_sSSLCRC = "REQUIRE";
  p.m_urlHTTPProxy = ProxyURL{"127.0.0.1", static_cast<std::uint32_t>(k().pClosed)};
  r = checkCertPeer(p, 5, k().peer("good"), dest());
  ASSERT_TRUE(r.err);
  EXPECT_EQ(r.sCertStatus.back(), 'U');
  EXPECT_THAT(r.err.Text(), HasSubstr("OCSP request failure for http://127.0.0.1:" + std::to_string(k().pOcspInter)));
  EXPECT_THAT(r.err.Text(), HasSubstr("unable to download CRL from http://127.0.0.1:" + std::to_string(k().pHttp)));
}

TEST_F(CertCheckerTest, OCSPBadRespondersAreBounded) {
  // A responder that answers "unauthorized", one that sends garbage, one
  // that fails with 500 and one that never answers: each is a recorded
  // problem, never a crash or hang.
  const std::string unauthorized("\x30\x03\x0a\x01\x06", 5);
  struct Case {
    std::string reply;  // empty: never answers
    std::string problem;
  };
  const Case cases[] = {
      {"HTTP/1.0 200 OK\r\n\r\n" + unauthorized, "invalid OCSP response from"},
      {"HTTP/1.0 200 OK\r\n\r\ngarbage", "invalid OCSP response from"},
      {"HTTP/1.0 500 Broken\r\n\r\n", "OCSP request error 500 Broken from"},
      {"", "OCSP request failure for"},
  };
  int n = 0;
  for (const auto& c : cases) {
    nettest::LoopbackServer srv([&](int fd, const std::atomic<bool>& stop) {
      if (c.reply.empty()) return nettest::stayQuiet(fd, stop);
      nettest::readRequest(fd, stop);
      nettest::sendAll(fd, c.reply);
    });
    const std::string name = "fake" + std::to_string(n++);
    ASSERT_TRUE(k().sign("inter", name, "/CN=localhost",
                         "authorityInfoAccess=OCSP;URI:http://127.0.0.1:" + std::to_string(srv.port) + "/\n"));
    NetParams p = params();
    p.m_uHTTPTimeoutMs = 300;
    p.m_uHTTPResponseTimeoutMs = 1000;
    certRevStatus st;
    verifyOCSP(p, st, "T", {{k().der(name), k().der("inter"), k().der("root")}});
    EXPECT_FALSE(st.bGood || st.bRevoked);
    ASSERT_GE(st.errs.size(), 1u) << c.problem;
    EXPECT_THAT(st.errs[0].Text(), StartsWith("verifyOCSP: T certificate chain 1 of 1 issued certificate 1 of 2 " +
                                              c.problem)) << st.errs[0].Text();
  }
}

TEST_F(CertCheckerTest, CRLChecksAndCache) {
  const auto inter = k().der("inter");
  NetParams p = params();
  p.M_sSSLCAFile = k().P("root.pem");
  p.M_bSSLOCSP = false;
  auto r = checkCertPeer(p, 5, k().peer("good"), dest());
  EXPECT_EQ(r.sCertStatus.back(), 'G');
  EXPECT_FALSE(r.err);
  EXPECT_EQ(g_crlCache().size(), 2u);  // the intermediate's and the root's CRL
  r = checkCertPeer(p, 5, k().peer("revoked"), dest());
  EXPECT_EQ(r.sCertStatus.back(), 'R');
  ASSERT_TRUE(r.err);
  EXPECT_THAT(r.err.Text(), HasSubstr("verifyCRL: sslca=" + k().P("root.pem") +
                                      " certificate chain 1 of 1 issued certificate 1 of 2 revoked by CRL from http://127.0.0.1:" +
                                      std::to_string(k().pHttp) + "/inter.crl for reason code 1"));
  // Not listed in the CRL: good by CRL even though OCSP would say unknown.
  r = checkCertPeer(p, 5, k().peer("unlisted"), dest());
  EXPECT_EQ(r.sCertStatus.back(), 'G');
  // An outdated CRL is refused and not cached: the next check downloads it
  // again.
  const std::string oldURL = "http://127.0.0.1:" + std::to_string(k().pHttp) + "/old.crl";
  r = checkCertPeer(p, 5, k().peer("oldcrl"), dest());
  EXPECT_EQ(r.sCertStatus.back(), 'U');
  EXPECT_FALSE(g_crlCache().readCache(oldURL, &inter));
  p.M_sSSLCRC = "REQUIRE";
  r = checkCertPeer(p, 5, k().peer("oldcrl"), dest());
  EXPECT_THAT(r.err.Text(), HasSubstr("outdated CRL from " + oldURL));
  std::filesystem::rename(k().d / "www/old.crl", k().d / "www/old.crl.away");
  r = checkCertPeer(p, 5, k().peer("oldcrl"), dest());
  EXPECT_THAT(r.err.Text(), HasSubstr("unable to download CRL from " + oldURL));
  std::filesystem::rename(k().d / "www/old.crl.away", k().d / "www/old.crl");
  // https and LDAP points are skipped without a problem.
  r = checkCertPeer(p, 5, k().peer("httpscrl"), dest());
  EXPECT_THAT(r.err.Text(), Not(HasSubstr("httpscrl")));
  EXPECT_THAT(r.err.Text(), Not(HasSubstr("https://127.0.0.1:1/x.crl")));
  // Served from the cache while the server is gone.
  p.M_sSSLCRC = "ALLOW";
  const std::string url = "http://127.0.0.1:" + std::to_string(k().pHttp) + "/inter.crl";
  ASSERT_TRUE(g_crlCache().readCache(url, &inter));
  const auto cached = *g_crlCache().readCache(url, &inter);
  // Kept for the intermediate that signed it, for no other issuer.
  const auto root = k().der("root");
  EXPECT_FALSE(g_crlCache().readCache(url, &root));
  EXPECT_FALSE(g_crlCache().readCache(url, nullptr));
  std::filesystem::rename(k().d / "www/inter.crl", k().d / "www/inter.crl.away");
  r = checkCertPeer(p, 5, k().peer("good"), dest());
  EXPECT_EQ(r.sCertStatus.back(), 'G');
  auto d = downloadCRL(p, url, &inter);
  ASSERT_TRUE(d);
  EXPECT_TRUE(d.value().bFromCache);
  // Expired entries leave at the next lookup.
  g_crlCache().addToCache(url, &inter, cached, std::chrono::milliseconds(-1));
  d = downloadCRL(p, url, &inter);
  EXPECT_FALSE(d);
  EXPECT_THAT(d.error().Text(), StartsWith("Download CRL error 404 File not found from " + url));
  std::filesystem::rename(k().d / "www/inter.crl.away", k().d / "www/inter.crl");
  // A body that is not a CRL.
  writeFile(k().d / "www/junk.crl", "junk");
  d = downloadCRL(p, "http://127.0.0.1:" + std::to_string(k().pHttp) + "/junk.crl", &inter);
  EXPECT_THAT(d.error().Text(), StartsWith("Unable to parse CRL from http://127.0.0.1:"));
}

namespace {

// An OCSP response for `leaf` signed by its issuer, with thisUpdate
// `nThisSecs` from now and, when given, nextUpdate `nNextSecs` from now.
std::vector<std::uint8_t> ocspAnswer(const PKI& k, const std::string& leaf, int nStatus, long nThisSecs,
                                     std::optional<long> nNextSecs) {
  const auto load = [](const std::string& path, bool bKey) -> void* {
    FILE* f = std::fopen(path.c_str(), "r");
    if (!f) return nullptr;
    void* p = bKey ? static_cast<void*>(PEM_read_PrivateKey(f, nullptr, nullptr, nullptr))
                   : static_cast<void*>(PEM_read_X509(f, nullptr, nullptr, nullptr));
    std::fclose(f);
    return p;
  };
  X509* cert = static_cast<X509*>(load(k.P(leaf + ".pem"), false));
  X509* issuer = static_cast<X509*>(load(k.P("inter.pem"), false));
  EVP_PKEY* key = static_cast<EVP_PKEY*>(load(k.P("inter.key"), true));
  std::vector<std::uint8_t> out;
  if (cert && issuer && key) {
    OCSP_BASICRESP* bs = OCSP_BASICRESP_new();
    OCSP_CERTID* id = OCSP_cert_to_id(EVP_sha1(), cert, issuer);
    ASN1_TIME* tThis = X509_gmtime_adj(nullptr, nThisSecs);
    ASN1_TIME* tNext = nNextSecs ? X509_gmtime_adj(nullptr, *nNextSecs) : nullptr;
    ASN1_TIME* tRev = nStatus == V_OCSP_CERTSTATUS_REVOKED ? X509_gmtime_adj(nullptr, -86400L * 30) : nullptr;
    OCSP_basic_add1_status(bs, id, nStatus, nStatus == V_OCSP_CERTSTATUS_REVOKED ? 1 : -1, tRev, tThis, tNext);
    OCSP_basic_sign(bs, issuer, key, EVP_sha256(), nullptr, 0);
    OCSP_RESPONSE* resp = OCSP_response_create(OCSP_RESPONSE_STATUS_SUCCESSFUL, bs);
    unsigned char* der = nullptr;
    const int n = i2d_OCSP_RESPONSE(resp, &der);
    if (n > 0) out.assign(der, der + n);
    OPENSSL_free(der);
    OCSP_RESPONSE_free(resp);
    ASN1_TIME_free(tRev);
    ASN1_TIME_free(tNext);
    ASN1_TIME_free(tThis);
    OCSP_CERTID_free(id);
    OCSP_BASICRESP_free(bs);
  }
  EVP_PKEY_free(key);
  X509_free(issuer);
  X509_free(cert);
  return out;
}

}  // namespace

// An answer without nextUpdate says nothing of how long it holds: a good
// one counts only while its thisUpdate is at most a day old.
TEST_F(CertCheckerTest, OCSPAnswerWithoutNextUpdateMustBeRecent) {
  const VerifiedChain chain = {k().der("good"), k().der("inter"), k().der("root")};
  const long kDay = 86400;
  struct Case {
    int nStatus;
    long nThis;
    std::optional<long> nNext;
    bool bAccepted;
  };
  const Case cases[] = {
      {V_OCSP_CERTSTATUS_GOOD, -60, std::nullopt, true},
      {V_OCSP_CERTSTATUS_GOOD, -kDay + 600, std::nullopt, true},
      {V_OCSP_CERTSTATUS_GOOD, -2 * kDay, std::nullopt, false},
      {V_OCSP_CERTSTATUS_GOOD, -30 * kDay, std::nullopt, false},
      {V_OCSP_CERTSTATUS_GOOD, -2 * kDay, 3600, true},       // nextUpdate still ahead
      {V_OCSP_CERTSTATUS_GOOD, -2 * kDay, -3600, false},     // nextUpdate passed
      {V_OCSP_CERTSTATUS_REVOKED, -30 * kDay, std::nullopt, true},  // a revocation does not wear off
  };
  for (const auto& c : cases) {
    const auto body = ocspAnswer(k(), "good", c.nStatus, c.nThis, c.nNext);
    ASSERT_FALSE(body.empty());
    const auto a = checkOCSPResponse(body, chain, 0);
    EXPECT_EQ(a.ok(), c.bAccepted) << c.nStatus << " " << c.nThis << " " << (a.ok() ? "" : a.error().Text());
    if (a.ok()) EXPECT_EQ(a->nStatus, c.nStatus);
    else EXPECT_THAT(a.error().Text(), HasSubstr("OCSP response is not current"));
  }
}

TEST_F(CertCheckerTest, IssuedChain) {
  const VerifiedChain full = {k().der("good"), k().der("inter"), k().der("root")};
  EXPECT_EQ(getIssuedChain(full).size(), 2u);
  EXPECT_EQ(getIssuedChain({k().der("good")}).size(), 1u);
  EXPECT_EQ(getIssuedChain({k().der("good"), k().der("inter")}).size(), 2u);
  EXPECT_TRUE(isSelfSigned(k().der("root")));
  EXPECT_FALSE(isSelfSigned(k().der("inter")));
  EXPECT_FALSE(isSelfSigned({1, 2, 3}));
  // A server certificate trusted directly: its request cannot be built.
  certRevStatus st;
  NetParams p = params();
  p.M_bSSLCRL = false;
  verifyOCSP(p, st, "T", {{k().der("good")}});
  ASSERT_EQ(st.errs.size(), 1u);
  EXPECT_THAT(st.errs[0].Text(),
              StartsWith("verifyOCSP: T certificate chain 1 of 1 issued certificate 1 of 1 unable to create OCSP request"));
  EXPECT_FALSE(st.bGood || st.bRevoked);
}

TEST_F(CertCheckerTest, EndToEndThroughTheHttpClient) {
  // An https server with the test PKI's certificate, reached by the HTTP
  // client, whose certificate check is this checker.
  installCertChecker();
  std::vector<std::string> argv = {"openssl", "s_server", "-accept", "127.0.0.1:0", "-cert", k().P("good.pem"),
                                   "-cert_chain", k().P("inter.pem"), "-key", k().P("good.key"), "-naccept", "10", "-www"};
  nettest::Process srv(argv, k().d / "s_server.out", k().d.path());
  const std::string port = srv.WaitFor("ACCEPT 127\\.0\\.0\\.1:([0-9]+)");
  ASSERT_FALSE(port.empty());
  NetParams p = params();
  p.M_sSSLCAFile = k().P("root.pem");
  p.m_nOIDCSSLModeLevel = 6;
  auto [resp, err] = DoHttpRequest(p, "GET", "https://localhost:" + port + "/", {}, std::nullopt);
  EXPECT_FALSE(err) << err.Text();
  EXPECT_EQ(resp.M_sCertStatus, "V,BU,PA,DU,TR,CY,HY,RY,IY,FY,SG");
  // Through a proxy tunnel the socket's remote end is the proxy (here also
  // 127.0.0.1, which the certificate lists): a destination given by name
  // has no address of its own to match, one given as an address matches
  // with that address.
  nettest::Tinyproxy proxy(k().d, "", "");
  ASSERT_NE(proxy.port, 0) << proxy.Output();
  NetParams viaProxy = p;
  viaProxy.m_urlHTTPSProxy = ProxyURL{"127.0.0.1", static_cast<std::uint32_t>(proxy.port)};
  viaProxy.M_sProxyBypassHosts = "nothing.invalid";
  std::tie(resp, err) = DoHttpRequest(viaProxy, "GET", "https://localhost:" + port + "/", {}, std::nullopt);
  EXPECT_FALSE(err) << err.Text();
  EXPECT_EQ(resp.M_sProxyUsed, "127.0.0.1:" + std::to_string(proxy.port));
  EXPECT_EQ(resp.M_sCertStatus, "V,BU,PA,DU,TR,CY,HY,RY,IN,FY,SG");
  std::tie(resp, err) = DoHttpRequest(viaProxy, "GET", "https://127.0.0.1:" + port + "/", {}, std::nullopt);
  EXPECT_FALSE(err) << err.Text();
  EXPECT_EQ(resp.M_sCertStatus, "V,BU,PA,DU,TR,CY,HU,RU,IY,FY,SG");
  EXPECT_THAT(proxy.Output(), HasSubstr("CONNECT localhost:" + port));

  // The session core's entry for one connection attempt: the session's
  // sslmode and trust sources, the attempt's socket and destination.
  {
    auto cp = ParseConParams("{\"host\":\"localhost\",\"sslmode\":\"VERIFY-FULL\",\"sslca\":\"" + k().P("root.pem") +
                             "\",\"sslocsp\":\"false\"}");
    ASSERT_TRUE(cp.ok()) << cp.error().Text();
    QuelmarkConnection con(std::move(*cp));
    ConnectThread attempt;
    attempt.m_sockAddr = newSocketAddress("https", "127.0.0.1", static_cast<std::uint32_t>(std::stoi(port)), false,
                                          "localhost", "localhost");
    ConnectResult cr = connectSocket(params(), attempt.m_sockAddr, 5000, qm::Context::Background());
    ASSERT_FALSE(cr.err) << cr.err.Text();
    attempt.m_socket = std::move(cr.sockToReturn);
    checkCertForThread(con, attempt);
    EXPECT_FALSE(attempt.m_err) << attempt.m_err.Text();
    EXPECT_EQ(attempt.m_sCertStatus, "V,BU,PA,DU,TR,CY,HY,RY,IY,FY,SG");  // good by CRL
    attempt.m_socket->Close();
    attempt.m_socket.reset();
    checkCertForThread(con, attempt);
    EXPECT_THAT(attempt.m_err.Text(), StartsWith("No TLS connection to "));
    EXPECT_EQ(attempt.m_sCertStatus, "");
  }

  p.M_sSSLCAFile.clear();
  std::tie(resp, err) = DoHttpRequest(p, "GET", "https://localhost:" + port + "/", {}, std::nullopt);
  ASSERT_TRUE(err);
  EXPECT_THAT(err.Text(), HasSubstr("TLS certificate verification failed for VERIFY-FULL"));
  EXPECT_EQ(resp.M_sCertStatus, "V,BU,PU,DU,TR,CN,HY,RY,IY,FN,SU");
}

// A real https server whose certificate names only its address: VERIFY-FULL
// accepts it when the URL gives that address, not when it gives a host
// name that resolves to it.
TEST_F(CertCheckerTest, IPSANCountsOnlyForAHostGivenAsAnAddress) {
  nettest::Process srv({"openssl", "s_server", "-accept", "127.0.0.1:0", "-cert", k().P("iponly.pem"), "-cert_chain",
                        k().P("inter.pem"), "-key", k().P("iponly.key"), "-naccept", "4", "-www"},
                       k().d / "s_server_iponly.out", k().d.path());
  const std::string port = srv.WaitFor("ACCEPT 127\\.0\\.0\\.1:([0-9]+)");
  ASSERT_FALSE(port.empty());
  NetParams p = params();
  p.M_sSSLCAFile = k().P("root.pem");
  p.M_bSSLOCSP = false;
  p.m_nOIDCSSLModeLevel = 6;
  auto [resp, err] = DoHttpRequest(p, "GET", "https://127.0.0.1:" + port + "/", {}, std::nullopt);
  EXPECT_FALSE(err) << err.Text();
  EXPECT_EQ(resp.M_sCertStatus, "V,BU,PA,DU,TR,CY,HU,RU,IY,FY,SU");
  std::tie(resp, err) = DoHttpRequest(p, "GET", "https://localhost:" + port + "/", {}, std::nullopt);
  ASSERT_TRUE(err);
  EXPECT_THAT(err.Text(), HasSubstr("TLS certificate verification failed for VERIFY-FULL"));
  EXPECT_THAT(err.Text(), HasSubstr("Hostname localhost does not match Subject CN db.example.org"));
  EXPECT_EQ(resp.M_sCertStatus, "V,BU,PA,DU,TR,CY,HN,RN,IY,FN,SU");
}

// A server certificate whose issuer was certified by two roots has two
// verified chains; revocation asks both, and the second settles it.
TEST_F(CertCheckerTest, RevocationAsksEveryVerifiedChain) {
  writeFile(k().d / "tworoots.pem", nettest::readFile(k().P("root.pem")) + nettest::readFile(k().P("root2.pem")));
  NetParams p = params("REQUIRE");
  p.M_sSSLCAFile = k().P("tworoots.pem");
  p.M_bSSLOCSP = false;
  p.M_uLog = LOG_DEBUG;
  PeerState peer;
  // The chain through the root comes first; it cannot be shown good, since
  // "intera" names no revocation source.
  peer.aPeerCerts = {k().der("good"), k().der("intera"), k().der("interb")};
  peer.sRemoteAddr = "127.0.0.1:5000";
  std::string out;
  CertCheckResult r;
  {
    quelmarksql_test::CaptureStdout cap;
    r = checkCertPeer(p, 5, peer, dest());
    out = cap.Finish();
  }
  EXPECT_FALSE(r.err) << r.err.Text();
  EXPECT_EQ(r.sCertStatus, "V,BU,PA,DU,TR,CY,HY,RY,IY,FY,SG");
  EXPECT_THAT(out, HasSubstr("verifyCRL: len(verifiedChains)=2"));
  EXPECT_THAT(out, HasSubstr("certificate chain 1 of 2 has 2 issued certificate(s) and 1 good CRL response(s)"));
  EXPECT_THAT(out, HasSubstr("certificate chain 2 of 2 has good status"));
  // Trusted by the second root alone, the one chain through it is good.
  p.M_sSSLCAFile = k().P("root2.pem");
  p.M_uLog = 0;
  r = checkCertPeer(p, 5, peer, dest());
  EXPECT_FALSE(r.err) << r.err.Text() << r.sCertStatus;
  EXPECT_EQ(r.sCertStatus.back(), 'G');
}

// A CRL in the intermediate's name but signed by another key is refused
// and never cached: the genuine list served next is used at once.
TEST_F(CertCheckerTest, OnlyAVerifiedCRLIsCached) {
  const std::string url = "http://127.0.0.1:" + std::to_string(k().pHttp) + "/forged.crl";
  std::filesystem::copy_file(k().d / "www/fake.crl", k().d / "www/forged.crl",
                             std::filesystem::copy_options::overwrite_existing);
  NetParams p = params("REQUIRE");
  p.M_sSSLCAFile = k().P("root.pem");
  p.M_bSSLOCSP = false;
  auto r = checkCertPeer(p, 5, k().peer("forgedcrl"), dest());
  ASSERT_TRUE(r.err);
  EXPECT_THAT(r.err.Text(), HasSubstr("invalid CRL signature from " + url));
  const auto inter = k().der("inter");
  EXPECT_FALSE(g_crlCache().readCache(url, &inter));
  std::filesystem::copy_file(k().d / "www/inter.crl", k().d / "www/forged.crl",
                             std::filesystem::copy_options::overwrite_existing);
  r = checkCertPeer(p, 5, k().peer("forgedcrl"), dest());
  EXPECT_FALSE(r.err) << r.err.Text();
  EXPECT_EQ(r.sCertStatus.back(), 'G');
  EXPECT_TRUE(g_crlCache().readCache(url, &inter));
}

// A certificate meant only for clients is no server certificate: it fails
// verification whatever the trust source, while one meant for servers passes.
TEST_F(CertCheckerTest, ServerPurposeIsRequired) {
  NetParams p = params();
  p.M_sSSLCAFile = k().P("root.pem");
  p.M_bSSLOCSP = false;
  p.M_bSSLCRL = false;
  auto r = checkCertPeer(p, 6, k().peer("serveronly"), dest());
  EXPECT_FALSE(r.err) << r.err.Text();
  EXPECT_EQ(r.sCertStatus.substr(0, 12), "V,BU,PA,DU,T");
  for (int level : {5, 6}) {
    r = checkCertPeer(p, level, k().peer("clientonly"), dest());
    ASSERT_TRUE(r.err) << level;
    EXPECT_THAT(r.err.Text(), HasSubstr("sslca=" + k().P("root.pem") + " CertPool rejected certificate"));
    EXPECT_THAT(r.err.Text(), HasSubstr("unsuitable certificate purpose"));
    EXPECT_EQ(r.sCertStatus, "V,BU,PR,DU,TR,CN,HY,RY,IN,FN,SU") << level;
  }
}

// A CRL dated ahead of the clock says nothing about now: it is refused (and
// not cached), so the certificate's status stays undecided.
TEST_F(CertCheckerTest, CRLDatedAheadOfTheClockIsNotUsed) {
  const std::string url = "http://127.0.0.1:" + std::to_string(k().pHttp) + "/future.crl";
  NetParams p = params("REQUIRE");
  p.M_sSSLCAFile = k().P("root.pem");
  p.M_bSSLOCSP = false;
  auto r = checkCertPeer(p, 5, k().peer("futurecrl"), dest());
  EXPECT_EQ(r.sCertStatus.back(), 'U');
  ASSERT_TRUE(r.err);
  EXPECT_THAT(r.err.Text(), HasSubstr("issued certificate 1 of 2 CRL not yet valid from " + url));
  const auto inter = k().der("inter");
  EXPECT_EQ(checkCRL(readBytes(k().d / "www/future.crl"), k().der("futurecrl"), &inter).kind,
            CRLVerdict::NotYetValid);
  EXPECT_FALSE(g_crlCache().readCache(url, &inter));
}

// One URL serving the lists of two issuers: the list cached for the first
// is not taken for the second, whose own list is fetched.
TEST_F(CertCheckerTest, CachedCRLOfAnotherIssuerIsNotReused) {
  const auto serve = [&](const std::string& crl) {
    std::filesystem::copy_file(k().d / ("www/" + crl), k().d / "www/shared.crl",
                               std::filesystem::copy_options::overwrite_existing);
  };
  NetParams p = params("REQUIRE");
  p.M_bSSLOCSP = false;
  p.M_sSSLCAFile = k().P("root.pem");
  serve("inter.crl");
  auto r = checkCertPeer(p, 5, k().peer("shared1"), dest());
  EXPECT_FALSE(r.err) << r.err.Text();
  EXPECT_EQ(r.sCertStatus.back(), 'G');
  serve("root2.crl");
  p.M_sSSLCAFile = k().P("root2.pem");
  r = checkCertPeer(p, 5, k().peer("shared2", false), dest());
  EXPECT_FALSE(r.err) << r.err.Text();
  EXPECT_EQ(r.sCertStatus.back(), 'G');
  // The first issuer's list is still served from the cache.
  serve("fake.crl");
  p.M_sSSLCAFile = k().P("root.pem");
  r = checkCertPeer(p, 5, k().peer("shared1"), dest());
  EXPECT_FALSE(r.err) << r.err.Text();
}

// A session over TLS: its connection attempt is judged by this check at
// the session's sslmode, and the session keeps the status string.
TEST_F(CertCheckerTest, SessionConnectionIsChecked) {
  // The installed check, wrapped to see the level and the status.
  static int seenLevel = 0;
  static std::string seenStatus;
  const CertChecker prev = setCertChecker([](const NetParams& p, int level, const socketAddress& a, const TlsSocket& s) {
    CertCheckResult r = checkCert(p, level, s, a);
    seenLevel = level;
    seenStatus = r.sCertStatus;
    return r;
  });
  struct Restore {
    CertChecker c;
    ~Restore() { setCertChecker(c); }
  } restore{prev};
  writeFile(k().d / "goodchain.pem", nettest::readFile(k().P("good.pem")) + nettest::readFile(k().P("inter.pem")));
  simserver::SimServer srv({"--cert", k().P("goodchain.pem"), "--key", k().P("good.key")});
  ASSERT_TRUE(srv.ok());
  const auto open = [](const std::string& json) -> qm::Result<std::shared_ptr<QuelmarkConnection>> {
    auto p = ParseConParams(json);
    if (!p.ok()) return p.error();
    return newQuelmarkConnection(std::move(*p));
  };
  auto con = open(srv.params("VERIFY-FULL", "\"sslca\":\"" + k().P("root.pem") + "\""));
  ASSERT_TRUE(con.ok()) << con.error().Text();
  EXPECT_TRUE((*con)->m_socket->IsTLS());
  EXPECT_EQ(seenLevel, 6);
  EXPECT_EQ(seenStatus, "V,BU,PA,DU,TR,CY,HU,RU,IY,FY,SG");
  EXPECT_TRUE(closeQuelmarkConnection(**con).IsNil());
  // Without a trusted source VERIFY-CA refuses the server.
  con = open(srv.params("VERIFY-CA"));
  ASSERT_FALSE(con.ok());
  EXPECT_THAT(con.error().Text(), HasSubstr("TLS certificate verification failed for VERIFY-CA"));
  EXPECT_THAT(con.error().Text(), HasSubstr("System CertPool rejected certificate"));
  EXPECT_EQ(seenLevel, 5);
  EXPECT_EQ(seenStatus, "V,BU,PU,DU,TR,CN,HU,RU,IY,FN,SU");
}

TEST(OIDUtil, TableAndDump) {
  EXPECT_EQ(oidNames().size(), 59u);
  EXPECT_EQ(formatOID("2.5.4.3"), "X500-CommonName 2.5.4.3");
  EXPECT_EQ(formatOID("1.2.3.4"), "1.2.3.4");
  EXPECT_EQ(formatIndentedList("P", {}), "not present");
  EXPECT_EQ(formatIndentedList("P", {"a", "b"}), "[\nP  a\nP  b\nP]");
  EXPECT_EQ(formatCert(nullptr), "not available");
  const std::vector<std::uint8_t> junk = {0x30, 0x03, 0x02, 0x01, 0x01};
  EXPECT_EQ(formatCert(&junk), "unparsable certificate");
}

TEST_F(CertCheckerTest, CertificateDump) {
  const auto good = k().der("good");
  const std::string s = formatCert(&good);
  EXPECT_THAT(s, StartsWith("  ----------------------------------------------\n  |  Version: V3\n  |  Subject: CN=localhost\n"));
  EXPECT_THAT(s, HasSubstr("\n  |  PublicKeyAlgorithm: RSA\n  |  PublicKey: [\n  |    size: 2048 bits\n"));
  EXPECT_THAT(s, HasSubstr("\n  |  Issuer: CN=QM Test Intermediate\n  |  SerialNumber: 1001\n"));
  EXPECT_THAT(s, HasSubstr("\n  |  DNSNames: [\n  |    localhost\n  |  ]\n  |  EmailAddresses: not present\n  |  IPAddresses: [\n  |    127.0.0.1\n  |  ]\n"));
  EXPECT_THAT(s, HasSubstr("\n  |  OCSPServer: [\n  |    http://127.0.0.1:"));
  EXPECT_THAT(s, HasSubstr("  |    CertificateExtension-SubjectAlternativeName 2.5.29.17 [\n  |      "));
  EXPECT_THAT(s, HasSubstr("\n  |  SignatureAlgorithm: SHA256-RSA\n  |  Signature: [\n"));
  EXPECT_THAT(s, HasSubstr("  |  Validity: [\n  |    From: "));
  EXPECT_THAT(s, HasSubstr("\n  |    To:   "));
  EXPECT_TRUE(s.ends_with("  |  ]\n  ----------------------------------------------"));
  EXPECT_THAT(s, HasSubstr("\n  |  BasicConstraints: not present\n"));
  EXPECT_THAT(s, HasSubstr("\n  |  PermittedDNSDomainsCritical: false\n  |  PermittedDNSDomains: not present\n"));
  const auto inter = k().der("inter");
  EXPECT_THAT(formatCert(&inter), HasSubstr("CertificateExtension-BasicConstraints 2.5.29.19 Critical [\n"));
  EXPECT_THAT(formatCert(&inter), HasSubstr("BasicConstraints: [\n  |    IsCA: true\n  |    MaxPathLen: -1\n"));
  // A critical extension nobody handles, and name constraints.
  const auto odd = k().der("oddext");
  const std::string o = formatCert(&odd);
  EXPECT_THAT(o, HasSubstr("\n  |    1.2.3.4 Critical Unhandled [\n  |      "));
  EXPECT_THAT(o, HasSubstr("\n  |  PermittedDNSDomains: [\n  |    example.com\n  |  ]\n"));
  EXPECT_THAT(o, HasSubstr("\n  |  ExcludedIPRanges: [\n  |    10.0.0.0/8\n  |  ]\n"));
  EXPECT_THAT(o, HasSubstr("CertificateExtension-NameConstraints 2.5.29.30 ["));
  // An EC key is shown with its type and fields.
  const auto ecDer = k().der("wild");
  const std::string e = formatCert(&ecDer);
  EXPECT_THAT(e, HasSubstr("\n  |  PublicKeyAlgorithm: ECDSA\n  |  PublicKey: ECPublicKey {Curve:prime256v1 Bits:256}\n"));
  EXPECT_THAT(e, HasSubstr("\n  |  SignatureAlgorithm: SHA256-RSA\n"));
}

// With debug and trace logging the check writes the certificates it got and
// every verdict; the status line is the status string.
TEST_F(CertCheckerTest, DebugLogOfACheck) {
  NetParams p = params();
  p.M_uLog = LOG_TRACE | LOG_DEBUG;
  p.M_sSSLCAFile = k().P("root.pem");
  PeerState peer = k().peer("good");
  peer.uVersion = 0x0304;
  peer.uCipherID = 0x1302;
  std::string out;
  {
    quelmarksql_test::CaptureStdout cap;
    const auto r = checkCertPeer(p, 5, peer, dest());
    EXPECT_FALSE(r.err) << r.err.Text();
    out = cap.Finish();
  }
  for (const std::string& line : {
           std::string("> enter checkCert nSSLModeLevel=5 addrDest="),
           std::string("ConnectionState.Version=0x0304 TLSv1.3 CipherSuite=0x1302 TLS_AES_256_GCM_SHA384"),
           std::string("state.PeerCertificates 1 of 2 which is the peer certificate\n  Certificate date range is "),
           std::string("\n  Certificate is valid\n  Certificate purpose is DigitalSignature(0), KeyEncipherment(2)\n"
                       "  Subject Distinguished Name (DN) is CN=localhost\n  Subject Common Name (CN) is localhost\n"
                       "  Subject Alternative Names (SANs) are localhost, 127.0.0.1\n  -----"),
           std::string("state.PeerCertificates 2 of 2\n"),
           std::string("getValidityProblems accepted certificate"),
           std::string("createCertPoolFromBase64() is not available"),
           std::string("createCertPoolFromPEMFile(" + k().P("root.pem") + ") accepted certificate"),
           std::string("System verifier found certificate problem: System CertPool rejected certificate"),
           std::string("checkCert: nSSLModeLevel=5 M_sSSLCRC=ALLOW bPerformCRC=true bCRCSoftFail=true"),
           std::string("checkRevocationStatus: M_bSSLCRL=true M_bSSLOCSP=true"),
           std::string("verifyOCSP: sslca=" + k().P("root.pem") + " certificate chain 1 of 1 has 3 certificate(s)"),
           std::string("verifyOCSP: sslca=" + k().P("root.pem") + " certificate chain 1 of 1 has 2 issued certificate(s) and 2 good OCSP response(s)"),
           std::string("-> OCSP response: Status=0 ProducedAt="),
           std::string("< leave verifyOCSP sTitle=sslca=" + k().P("root.pem") + " status.bGood=true status.bRevoked=false"),
           std::string("VERIFY-CA would accept this connection"),
           std::string("Hostname localhost matches SANs [localhost]"),
           std::string("IP Address 127.0.0.1 matches SANs [127.0.0.1]"),
           std::string("VERIFY-FULL would accept this connection"),
           std::string("sCertStatus=V,BU,PA,DU,TR,CY,HY,RY,IY,FY,SG"),
           std::string("< leave checkCert nSSLModeLevel=5 addrDest="),
       }) {
    EXPECT_THAT(out, HasSubstr(line));
  }
  // CRL lines, and the cache.
  p.M_bSSLOCSP = false;
  {
    quelmarksql_test::CaptureStdout cap;
    (void)checkCertPeer(p, 5, peer, dest());
    (void)checkCertPeer(p, 5, peer, dest());
    out = cap.Finish();
  }
  const std::string crl = "http://127.0.0.1:" + std::to_string(k().pHttp) + "/inter.crl";
  EXPECT_THAT(out, HasSubstr("downloadCRL: cache miss, must download CRL from " + crl));
  EXPECT_THAT(out, HasSubstr("downloadCRL: cache hit for CRL from " + crl));
  EXPECT_THAT(out, HasSubstr("issued certificate 1 of 2 CRL distribution point 1 of 1: " + crl + " --> download"));
  EXPECT_THAT(out, HasSubstr("verifyCRL: sslca=" + k().P("root.pem") + " certificate chain 1 of 1 has good status"));
  EXPECT_THAT(out, Not(HasSubstr("verifyOCSP")));
}

}  // namespace
}  // namespace quelmarksql
