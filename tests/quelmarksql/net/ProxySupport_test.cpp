/*
 * Checks how a connection to the database or another server is set up: whether a proxy is used,
 * the TCP connect, the CONNECT exchange, the TLS handshake, and the settings that steer them. Most
 * tests fill a NetParams, build a socketAddress and call connectSocket, whose result holds the
 * socket, the proxy used and an error. The peers run locally: loopback listeners with scripted
 * handlers, and for the later tests a TLS server and tinyproxy. Time-outs and cancellation are
 * tried both while connecting and during the handshake. The final test goes from connection
 * parameter text to the finished NetParams.
 */
#include "quelmarksql/net/ProxySupport.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "quelmarksql/NetTestPeers.h"
#include "quelmarksql/session/ConParams.h"
#include "quelmarksql/net/CopDiscovery.h"
#include "quelmarksql/session/QuelmarkConnection.h"
#include "support/RequirePeers.h"

namespace quelmarksql {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using namespace std::chrono_literals;

std::string Str(std::span<const std::uint8_t> b) { return std::string(b.begin(), b.end()); }

// ---------------------------------------------------------------------------
// Tables and pure decisions

TEST(ProxySupportBypass, PatternAndDecision) {
  // Dots and brackets are escaped, each star becomes ".+", and the bar stays as the separator of
  // alternatives. So "127.*" turns into "127\..+", which needs at least one character after the
  // dot.
  EXPECT_EQ(convertProxyBypassHostsToRegex("localhost|127.*|[::1]"), "localhost|127\\..+|\\[::1\\]");
  EXPECT_EQ(convertProxyBypassHostsToRegex("*.example.com"), ".+\\.example\\.com");

  struct Case {
    std::string bypass, host;
    bool bypassed;
  };
  const Case cases[] = {
      {"", "localhost", true},        {"", "LOCALHOST", true},         {"", "127.0.0.1", true},
      {"", "127.45.6.7", true},       {"", "::1", true},               {"", "10.127.0.1", false},
      {"", "db127", false},           {"", "localhost.evil", false},   {"*.example.com", "db.example.com", true},
      {"*.example.com", "example.com", false}, {"*.example.com|db9", "DB9", true}, {"(", "(", false},
  };
  for (const auto& c : cases) {
    NetParams p;
    p.M_sProxyBypassHosts = c.bypass;
    const socketAddress a = parseSocketAddress("https", c.host, 443);
    EXPECT_EQ(bypassesProxy(p, a), c.bypassed) << "list '" << c.bypass << "' host " << c.host;
  }
}

TEST(ProxySupportAddresses, DatabaseSocketAddress) {
  NetParams p;
  p.M_sHostName = "dbhost";
  p.M_uHTTPSPort = 443;
  ConParams cp;
  QuelmarkConnection con(cp);
  // The port decides about TLS: 1025 differs from the HTTPS port 443, so this address is a plain
  // socket. The configured host name is kept beside the alias found for it.
  const socketAddress alias = makeDatabaseSocketAddress(con, p, nameAddress{"dbhostcop1", "10.0.0.5"}, 1025);
  EXPECT_EQ(alias.String(), "socket:dbhostcop1/10.0.0.5:1025");
  EXPECT_EQ(alias.m_sOriginalHostName, "dbhost");
  EXPECT_FALSE(alias.m_bUseHTTPS);
  EXPECT_EQ(alias.getHostString(), "dbhostcop1");
  // Here name and address are the same literal, and the port equals the HTTPS port, so TLS is on.
  // The text form puts brackets around IPv6 to keep the port apart from the address.
  const socketAddress lit = makeDatabaseSocketAddress(con, p, nameAddress{"fd00::5", "fd00::5"}, 443);
  EXPECT_EQ(lit.String(), "https:[fd00::5]:443");
  EXPECT_TRUE(lit.m_bLiteralIP && lit.m_bUseHTTPS);
  EXPECT_EQ(lit.m_sOriginalHostName, "");
  EXPECT_EQ(tlsSettingsFor(p, lit).sServerName, "fd00::5");
  // For an alias, the TLS server name is the alias and not the host name the user configured.
  EXPECT_EQ(tlsSettingsFor(p, alias).sServerName, "dbhostcop1");
}

// ---------------------------------------------------------------------------
// TCP connect

TEST(ProxySupportConnect, DirectEvenWithProxiesForTheDatabasePort) {
  nettest::LoopbackServer srv([](int fd, const std::atomic<bool>& stop) {
    nettest::sendAll(fd, "hello");
    nettest::stayQuiet(fd, stop);
  });
  // This listener takes the part of the proxy. Both proxy settings point to it and the bypass list
  // matches nothing, so a direct connection can only come from the "socket" scheme of the address.
  nettest::LoopbackServer never(nullptr);
  NetParams p;
  p.M_sProxyBypassHosts = "nothing";
  p.m_urlHTTPProxy = ProxyURL{"127.0.0.1", static_cast<std::uint32_t>(never.port)};
  p.m_urlHTTPSProxy = p.m_urlHTTPProxy;
  const socketAddress a = parseSocketAddress("socket", "127.0.0.1", static_cast<std::uint32_t>(srv.port));
  ConnectResult r = connectSocket(p, a, 5000, qm::Context::Background());
  ASSERT_FALSE(r.err) << r.err.Text();
  EXPECT_EQ(r.sProxyUsed, "");
  std::uint8_t buf[5];
  // Reads exactly the five bytes of the greeting, which proves that the returned socket is
  // connected to srv and not to the other listener.
  auto [n, err] = socketRead(*r.sockToReturn, buf);
  EXPECT_FALSE(err);
  EXPECT_EQ(Str(buf), "hello");
  // A connection without TLS reports "plain" as its protocol and an empty cipher suite.
  EXPECT_EQ(getTLSProtocol(r.sockToReturn.get()), std::make_pair(std::string("plain"), std::string()));
  EXPECT_EQ(portFromAddr(r.sockToReturn->RemoteAddr()), std::to_string(srv.port));
  EXPECT_EQ(hostFromAddr(r.sockToReturn->RemoteAddr()), "127.0.0.1");
}

TEST(ProxySupportConnect, RefusedTimedOutAndCancelled) {
  NetParams p;
  // Refused: a port nobody listens on.
  const nettest::RefusedPort unused;
  const int closed = unused.Port();
  ConnectResult refused = connectSocket(p, parseSocketAddress("socket", "127.0.0.1", closed), 2000, nullptr);
  ASSERT_TRUE(refused.err);
  EXPECT_THAT(refused.err.Text(), HasSubstr("connection refused"));
  EXPECT_FALSE(refused.sockToReturn);

  // A listener whose backlog is full drops further connection requests, so
  // the connect waits: it must end at the time-out, or at once on cancel.
  nettest::LoopbackServer full(nullptr, 0);
  // The sockets have to stay open, as they are what keeps the backlog occupied while the real
  // attempts run.
  std::vector<std::unique_ptr<TcpSocket>> fillers;
  bool blocked = false;
  // Connects until one attempt times out, which shows that the queue is full. How many fit depends
  // on the kernel, so the test gives up after eight and is skipped.
  for (int i = 0; i < 8 && !blocked; ++i) {
    auto s = TcpSocket::Dial("127.0.0.1:" + std::to_string(full.port), 200ms, nullptr);
    if (s.ok()) {
      fillers.push_back(std::move(s.value()));
    } else {
      blocked = s.error().Text().find("i/o timeout") != std::string::npos;
    }
  }
  if (!blocked) GTEST_SKIP() << "the kernel accepted every connection request; cannot hold a connect pending";
  const socketAddress a = parseSocketAddress("socket", "127.0.0.1", full.port);
  ConnectResult timedOut = connectSocket(p, a, 300, nullptr);
  ASSERT_TRUE(timedOut.err);
  EXPECT_THAT(timedOut.err.Text(), HasSubstr("i/o timeout"));

  auto [ctx, cancel] = qm::Context::WithCancel(qm::Context::Background());
  // Cancels from another thread after 100 ms. The connect below allows 60 seconds, so an early end
  // with "context canceled" cannot be mistaken for the time-out.
  std::thread canceller([c = cancel] {
    std::this_thread::sleep_for(100ms);
    c();
  });
  ConnectResult cancelled = connectSocket(p, a, 60000, ctx);
  // The join comes before the assertion: a failed ASSERT leaves the function, and destroying a
  // thread that is still joinable ends the whole program.
  canceller.join();
  ASSERT_TRUE(cancelled.err);
  EXPECT_THAT(cancelled.err.Text(), HasSubstr("context canceled"));
}

TEST(ProxySupportConnect, HostNamesGoThroughTheResolver) {
  nettest::LoopbackServer srv([](int fd, const std::atomic<bool>& stop) { nettest::stayQuiet(fd, stop); });
  nettest::FakeResolver dns;
  // One name is registered and dbhostcop9 is not, so the second connect has to fail in the lookup,
  // and its error names the host.
  dns.Add("dbhostcop1", {"127.0.0.1"});
  NetParams p;
  ConnectResult ok = connectSocket(p, parseSocketAddress("socket", "dbhostcop1", srv.port), 3000, nullptr);
  EXPECT_FALSE(ok.err) << ok.err.Text();
  ConnectResult bad = connectSocket(p, parseSocketAddress("socket", "dbhostcop9", srv.port), 3000, nullptr);
  ASSERT_TRUE(bad.err);
  EXPECT_THAT(bad.err.Text(), HasSubstr("lookup dbhostcop9"));
}

// ---------------------------------------------------------------------------
// CONNECT exchange against scripted proxies

struct ScriptedProxy {
  // Sent once the request has been read, unless one of the two flags below selects another
  // behaviour.
  std::string reply;
  // Reads the request and then never answers, so the client has to run into its time-out.
  bool silent = false;
  // Keeps sending header lines without closing the block, so the client has to stop at its size
  // limit.
  bool endless = false;
  std::unique_ptr<nettest::LoopbackServer> srv;
  // The handler captures this and reads the fields later, on the server's side. Fill in the fields
  // before calling Start, and do not move or copy the object while the server runs.
  void Start() {
    srv = std::make_unique<nettest::LoopbackServer>([this](int fd, const std::atomic<bool>& stop) {
      srv->AddReceived(nettest::readRequest(fd, stop));
      if (silent) return nettest::stayQuiet(fd, stop);
      if (endless) {
        nettest::sendAll(fd, "HTTP/1.0 200 OK\r\n");
        const std::string filler(1024, 'x');
        // Each line is 10 + 1024 + 2 = 1036 bytes, so 200 of them make 207200 bytes, well beyond
        // the limit of 65536 for a header block.
        for (int i = 0; i < 200 && !stop; ++i) nettest::sendAll(fd, "X-Filler: " + filler + "\r\n");
        return nettest::stayQuiet(fd, stop);
      }
      nettest::sendAll(fd, reply);
      // Holds the connection open after the reply. Returning here would close it and could turn an
      // expected answer into an end of stream.
      nettest::stayQuiet(fd, stop);
    });
  }
};

NetParams ViaProxy(int port, const std::string& user = "", const std::string& password = "") {
  NetParams p;
  p.M_sProxyBypassHosts = "nothing.invalid";
  p.m_urlHTTPSProxy = ProxyURL{"127.0.0.1", static_cast<std::uint32_t>(port)};
  // Both proxies and both sets of credentials are the same, so a test can use an "http" or an
  // "https" destination without caring which setting applies.
  p.m_urlHTTPProxy = p.m_urlHTTPSProxy;
  p.M_sHTTPSProxyUser = user;
  p.M_sHTTPSProxyPassword = password;
  p.M_sHTTPProxyUser = user;
  p.M_sHTTPProxyPassword = password;
  return p;
}

TEST(ProxySupportTunnel, RequestBytes) {
  struct Case {
    socketAddress dest;
    std::string user, password, expected;
  };
  // An IPv6 destination is put in brackets, and an alias is preferred to the address it stands
  // for. The authorization header needs both user and password: with "alice" and an empty password
  // it is left out. The "http" scheme keeps TLS out of the exchange, so the recorded bytes are
  // just the request.
  const Case cases[] = {
      {parseSocketAddress("http", "fd00::5", 443), "", "", "CONNECT [fd00::5]:443 HTTP/1.0\r\n\r\n"},
      {newSocketAddress("http", "10.0.0.5", 1443, false, "dbhost", "dbhostcop1"), "alice", "s3cret",
       "CONNECT dbhostcop1:1443 HTTP/1.0\r\nProxy-Authorization: Basic YWxpY2U6czNjcmV0\r\n\r\n"},
      {parseSocketAddress("http", "db.example", 80), "alice", "", "CONNECT db.example:80 HTTP/1.0\r\n\r\n"},
  };
  // This pass checks that the connect succeeds, with an extra header line in the proxy's reply,
  // and that the proxy's address is reported.
  for (const auto& c : cases) {
    ScriptedProxy proxy;
    proxy.reply = "HTTP/1.1 200 Connection established\r\nVia: test\r\n\r\n";
    proxy.Start();
    ConnectResult r = connectSocket(ViaProxy(proxy.srv->port, c.user, c.password), c.dest, 3000, nullptr);
    EXPECT_FALSE(r.err) << r.err.Text();
    EXPECT_EQ(r.sProxyUsed, "127.0.0.1:" + std::to_string(proxy.srv->port));
    r.sockToReturn.reset();
    proxy.srv.reset();  // joins: everything received is recorded
  }
  // The second pass compares the request byte for byte while the server is still running.
  for (const auto& c : cases) {
    ScriptedProxy proxy;
    proxy.reply = "HTTP/1.0 200 OK\r\n\r\n";
    proxy.Start();
    ConnectResult r = connectSocket(ViaProxy(proxy.srv->port, c.user, c.password), c.dest, 3000, nullptr);
    ASSERT_FALSE(r.err) << r.err.Text();
    auto* srv = proxy.srv.get();
    // The handler records the request on its own thread, so the test polls for up to 100 times 10
    // ms, about a second, before comparing.
    for (int i = 0; i < 100 && srv->Received().size() < c.expected.size(); ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(srv->Received(), c.expected);
  }
}

TEST(ProxySupportTunnel, BadAnswersFailClearlyWithinTheBound) {
  struct Case {
    std::string name, reply;
    bool silent, endless;
    std::string expect;
  };
  // "HTTP/1.0 200" fails because the status line needs a space after the code, even though the
  // code itself means success. The garbage case gives its length, 5 + 7 + 4 = 16, because it
  // contains a zero byte at which a plain C string would end.
  const Case cases[] = {
      {"407", "HTTP/1.0 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic\r\n\r\n", false, false,
       "Unexpected response from proxy socket:127.0.0.1:"},
      {"no space after code", "HTTP/1.0 200\r\n\r\n", false, false, "Unexpected response from proxy"},
      {"empty block", "\r\n", false, false, "Unexpected response from proxy"},
      {"garbage", std::string("\x16\x03\x01\x00\x05garbage\r\n\r\n", 16), false, false, "Unexpected response from proxy"},
      {"closed early", "HTTP/1.0 200 OK\r\n", false, false, "EOF"},
      {"silent", "", true, false, "i/o timeout"},
      {"endless header", "", false, true, "HTTP header block longer than"},
  };
  for (const auto& c : cases) {
    ScriptedProxy proxy;
    proxy.reply = c.reply;
    proxy.silent = c.silent;
    proxy.endless = c.endless;
    // This case needs a handler that returns right after sending, because that closes the
    // connection in the middle of the block. The ordinary handler would keep it open and the
    // result would be a time-out instead of EOF.
    if (c.name == "closed early") {
      proxy.srv = std::make_unique<nettest::LoopbackServer>([&](int fd, const std::atomic<bool>& stop) {
        nettest::readRequest(fd, stop);
        nettest::sendAll(fd, c.reply);
      });
    } else {
      proxy.Start();
    }
    const auto t0 = std::chrono::steady_clock::now();
    ConnectResult r = connectSocket(ViaProxy(proxy.srv->port), parseSocketAddress("https", "db.example", 443), 1000, nullptr);
    ASSERT_TRUE(r.err) << c.name;
    EXPECT_THAT(r.err.Text(), HasSubstr(c.expect)) << c.name;
    EXPECT_FALSE(r.sockToReturn);
    // The proxy is named even though the connection failed, so a caller can tell which one was
    // involved.
    EXPECT_EQ(r.sProxyUsed, "127.0.0.1:" + std::to_string(proxy.srv->port));
    // The connect is given 1000 ms. The wide margin keeps a slow machine from failing the test
    // while still catching a hang.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 30s) << c.name;
    // The error quotes the start of the reply between bars. "HTTP/1.0 407 Pro" is its first 16
    // bytes.
    if (c.name == "407") EXPECT_THAT(r.err.Text(), HasSubstr("|HTTP/1.0 407 Pro|"));
  }
}

// ---------------------------------------------------------------------------
// TLS and real proxies

class ProxySupportTLS : public ::testing::Test {
 protected:
  // Certificates are made once and shared by the tests of this fixture, in a directory that must
  // exist before them. TearDownTestSuite therefore deletes in the reverse order.
  static void SetUpTestSuite() {
    dir_ = new nettest::TempDir();
    certs_ = new nettest::TestCerts(*dir_);
  }
  static void TearDownTestSuite() {
    delete certs_;
    delete dir_;
  }
  void SetUp() override {
    // Runs before each test, so without certificates every test of the fixture stops here instead
    // of failing later with a confusing handshake error.
    if (!certs_->ok) QM_SKIP_OR_FAIL_MISSING_PEER("openssl could not make the test certificates");
  }
  static nettest::TempDir* dir_;
  static nettest::TestCerts* certs_;
};
nettest::TempDir* ProxySupportTLS::dir_ = nullptr;
nettest::TestCerts* ProxySupportTLS::certs_ = nullptr;

TEST_F(ProxySupportTLS, NegotiatesTheChosenSettings) {
  struct Case {
    std::vector<std::string> serverArgs;
    bool ec;
    std::vector<std::uint16_t> ciphers;
    std::uint16_t minVersion;
    std::string version, suite;
  };
  // An empty suite means that the choice is left open and only has to be reported. The TLS 1.2
  // suites need a server with TLS 1.3 turned off, or the newer version would be negotiated with a
  // suite of its own. The ECDSA suite also needs the server's EC certificate, hence the flag. In
  // the last case the minimum is TLS 1.0, yet the result is 1.2: the setting is a lower bound, not
  // a fixed version.
  const Case cases[] = {
      {{}, false, {}, 0x0303, "TLSv1.3", ""},
      {{}, false, {0x1303}, 0x0303, "TLSv1.3", "TLS_CHACHA20_POLY1305_SHA256"},
      {{"-no_tls1_3"}, false, {0x002F}, 0x0303, "TLSv1.2", "TLS_RSA_WITH_AES_128_CBC_SHA"},
      {{"-no_tls1_3"}, false, {0xC030}, 0x0303, "TLSv1.2", "TLS_ECDHE_RSA_WITH_AES_256_GCM_SHA384"},
      {{"-no_tls1_3"}, true, {0xC02B}, 0x0303, "TLSv1.2", "TLS_ECDHE_ECDSA_WITH_AES_128_GCM_SHA256"},
      {{"-no_tls1_3"}, false, {0xC027}, 0x0301, "TLSv1.2", "TLS_ECDHE_RSA_WITH_AES_128_CBC_SHA256"},
  };
  int i = 0;
  for (const auto& c : cases) {
    nettest::TLSServer srv(*dir_, *certs_, c.serverArgs, "neg" + std::to_string(i++), c.ec);
    ASSERT_NE(srv.port, 0) << srv.Output();
    NetParams p;
    p.m_auTLSCiphers = c.ciphers;
    p.m_uTLSVersion = c.minVersion;
    ConnectResult r = connectSocket(p, parseSocketAddress("https", "127.0.0.1", srv.port), 5000, nullptr);
    ASSERT_FALSE(r.err) << r.err.Text();
    ASSERT_TRUE(r.sockToReturn->IsTLS());
    const auto [version, suite] = getTLSProtocol(r.sockToReturn.get());
    EXPECT_EQ(version, c.version);
    if (!c.suite.empty()) EXPECT_EQ(suite, c.suite);
    EXPECT_FALSE(suite.empty());
    // The cast to a reference throws if the socket is of another type. The server's certificates
    // stay available on the socket after the handshake.
    const auto& tls = dynamic_cast<const TlsSocket&>(*r.sockToReturn);
    EXPECT_GE(tls.PeerCertificatesDER().size(), 1u);
  }
}

TEST_F(ProxySupportTLS, NoLibraryVerificationAndServerNameSent) {
  // The server's certificate is for localhost, signed by a CA the client
  // does not know: the library's own checks must not refuse it.
  // The server presents its EC certificate only to clients that name it
  // dbhostcop1, its RSA one otherwise; TLS 1.2 makes the difference show in
  // the suite.
  nettest::TLSServer srv(*dir_, *certs_, {"-no_tls1_3", "-servername", "dbhostcop1", "-cert2", certs_->ecCert,
                                          "-key2", certs_->ecKey},
                         "sni");
  ASSERT_NE(srv.port, 0) << srv.Output();
  NetParams p;
  const socketAddress alias = newSocketAddress("https", "127.0.0.1", srv.port, false, "dbhost", "dbhostcop1");
  ConnectResult ok = connectSocket(p, alias, 5000, nullptr);
  ASSERT_FALSE(ok.err) << ok.err.Text();
  EXPECT_EQ(dynamic_cast<const TlsSocket&>(*ok.sockToReturn).ServerName(), "dbhostcop1");
  // An ECDSA suite requires the EC certificate, and the server shows that one only for this name.
  // The suite therefore proves that the name was sent.
  EXPECT_THAT(getTLSProtocol(ok.sockToReturn.get()).second, StartsWith("TLS_ECDHE_ECDSA_"));
  ok.sockToReturn.reset();  // s_server serves one connection at a time
  // Any name the server does not know brings back the RSA certificate, which rules out that the EC
  // one is simply its default.
  const socketAddress other = newSocketAddress("https", "127.0.0.1", srv.port, false, "dbhost", "otheralias");
  ConnectResult plainName = connectSocket(p, other, 5000, nullptr);
  ASSERT_FALSE(plainName.err) << plainName.err.Text();
  EXPECT_THAT(getTLSProtocol(plainName.sockToReturn.get()).second, StartsWith("TLS_ECDHE_RSA_"));
  plainName.sockToReturn.reset();
  // A literal address is not sent as a server name.
  ConnectResult literal = connectSocket(p, parseSocketAddress("https", "127.0.0.1", srv.port), 5000, nullptr);
  ASSERT_FALSE(literal.err) << literal.err.Text();
  EXPECT_THAT(getTLSProtocol(literal.sockToReturn.get()).second, StartsWith("TLS_ECDHE_RSA_"));
}

TEST_F(ProxySupportTLS, NamedGroupsInOrder) {
  nettest::TLSServer srv(*dir_, *certs_, {"-www", "-groups", "P-256:P-384:X25519"}, "groups");
  ASSERT_NE(srv.port, 0) << srv.Output();
  NetParams p;
  // The codes are P-384 and then P-256, while the server lists them the other way round. The page
  // below must show the client's order, secp384r1 first, so the order of the setting is kept on
  // the wire.
  p.m_auTLSCurveIDs = {24, 23};
  ConnectResult r = connectSocket(p, parseSocketAddress("https", "127.0.0.1", srv.port), 5000, nullptr);
  ASSERT_FALSE(r.err) << r.err.Text();
  // With -www the server answers a GET with a status page that lists the groups the client
  // offered.
  const std::string get = "GET / HTTP/1.0\r\n\r\n";
  ASSERT_FALSE(r.sockToReturn->Write(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(get.data()), get.size())));
  // The deadline keeps the test from waiting for ever if the server does not close the connection
  // after the page.
  r.sockToReturn->SetReadDeadline(qm::Clock::now() + 5s);
  BufferedReader br(*r.sockToReturn);
  std::vector<std::uint8_t> page;
  EXPECT_FALSE(br.ReadToEnd(page, 1 << 20));
  EXPECT_THAT(Str(page), HasSubstr("Supported groups: secp384r1:secp256r1\n"));

  NetParams only521;
  // P-521 is not among the three groups the server accepts, so the handshake has nothing to agree
  // on and must fail.
  only521.m_auTLSCurveIDs = {25};
  ConnectResult none = connectSocket(only521, parseSocketAddress("https", "127.0.0.1", srv.port), 5000, nullptr);
  EXPECT_TRUE(none.err) << "no shared group";
}

TEST_F(ProxySupportTLS, SettingsTheLibraryCannotOfferAreNamed) {
  nettest::TLSServer srv(*dir_, *certs_, {}, "unavail");
  ASSERT_NE(srv.port, 0) << srv.Output();
  const socketAddress a = parseSocketAddress("https", "127.0.0.1", srv.port);
  struct Case {
    std::vector<std::uint16_t> ciphers, groups;
    std::string expect;
  };
  // A setting that cannot be offered is an error that names it; it is not dropped in silence. The
  // last case shows this for a list: 29 comes first, yet the connect still fails because of 4588.
  const Case cases[] = {
      {{0x0005}, {}, "TLS cipher suite TLS_RSA_WITH_RC4_128_SHA is not available"},
      {{0xC011}, {}, "TLS cipher suite TLS_ECDHE_RSA_WITH_RC4_128_SHA is not available"},
      {{0x000A}, {}, "TLS cipher suite TLS_RSA_WITH_3DES_EDE_CBC_SHA is not available"},
      {{}, {29, 4588}, "TLS named group X25519MLKEM768 is not available"},
  };
  for (const auto& c : cases) {
    NetParams p;
    p.m_auTLSCiphers = c.ciphers;
    p.m_auTLSCurveIDs = c.groups;
    ConnectResult r = connectSocket(p, a, 5000, nullptr);
    ASSERT_TRUE(r.err) << c.expect;
    EXPECT_THAT(r.err.Text(), HasSubstr(c.expect));
  }
  // TLS 1.0 is below what the library offers at its security level.
  nettest::TLSServer old(*dir_, *certs_, {"-tls1", "-cipher", "DEFAULT:@SECLEVEL=0"}, "tls10");
  ASSERT_NE(old.port, 0) << old.Output();
  NetParams p10;
  // The server speaks nothing but TLS 1.0 and the client allows it as a minimum, but the library's
  // security level rules it out. The error has to explain that instead of reporting a bare
  // handshake failure.
  p10.m_uTLSVersion = 0x0301;
  ConnectResult r10 = connectSocket(p10, parseSocketAddress("https", "127.0.0.1", old.port), 5000, nullptr);
  ASSERT_TRUE(r10.err);
  EXPECT_THAT(r10.err.Text(), HasSubstr("TLSv1.0 and TLSv1.1 are not available from this TLS library at security level"));
  // A minimum above what the server speaks fails the handshake.
  nettest::TLSServer tls12(*dir_, *certs_, {"-no_tls1_3"}, "tls12");
  NetParams p13;
  // The minimum is TLS 1.3 and the server stops at 1.2. The client must refuse and not fall back
  // to the lower version.
  p13.m_uTLSVersion = 0x0304;
  ConnectResult r13 = connectSocket(p13, parseSocketAddress("https", "127.0.0.1", tls12.port), 5000, nullptr);
  ASSERT_TRUE(r13.err);
  EXPECT_THAT(r13.err.Text(), HasSubstr("tls: handshake failed"));
}

TEST_F(ProxySupportTLS, HandshakeIsBoundedAndCancellable) {
  // The listener accepts the connection and sends nothing, so the TCP connect succeeds and the
  // wait falls into the TLS handshake.
  nettest::LoopbackServer silent([](int fd, const std::atomic<bool>& stop) { nettest::stayQuiet(fd, stop); });
  const socketAddress a = parseSocketAddress("https", "127.0.0.1", silent.port);
  NetParams p;
  // The 300 ms must cover the handshake too, not just the TCP connect, or this call would hang.
  ConnectResult timedOut = connectSocket(p, a, 300, nullptr);
  ASSERT_TRUE(timedOut.err);
  EXPECT_THAT(timedOut.err.Text(), HasSubstr("i/o timeout"));

  auto [ctx, cancel] = qm::Context::WithCancel(qm::Context::Background());
  std::thread canceller([c = cancel] {
    std::this_thread::sleep_for(150ms);
    c();
  });
  // With 60 seconds allowed, the end after about 150 ms can only come from the cancel. The thread
  // is joined before the assertion, which might leave the function.
  ConnectResult cancelled = connectSocket(p, a, 60000, ctx);
  canceller.join();
  ASSERT_TRUE(cancelled.err);
  EXPECT_THAT(cancelled.err.Text(), HasSubstr("context canceled"));
}

TEST_F(ProxySupportTLS, ThroughTinyproxyWithBasicAuthorization) {
  nettest::Tinyproxy proxy(*dir_, "alice", "s3cret");
  ASSERT_NE(proxy.port, 0) << "tinyproxy did not start: " << proxy.Output();
  nettest::TLSServer srv(*dir_, *certs_, {}, "behindproxy");
  ASSERT_NE(srv.port, 0) << srv.Output();
  // localhost would bypass the proxy by default; a list that does not name
  // it sends it through the proxy, which resolves the name itself.
  const socketAddress dest = parseSocketAddress("https", "localhost", srv.port);
  // The list set by ViaProxy replaces the built-in entries, so localhost is not exempt here.
  NetParams p = ViaProxy(proxy.port, "alice", "s3cret");
  ConnectResult ok = connectSocket(p, dest, 5000, nullptr);
  ASSERT_FALSE(ok.err) << ok.err.Text() << proxy.Output();
  EXPECT_EQ(ok.sProxyUsed, "127.0.0.1:" + std::to_string(proxy.port));
  // TLS is negotiated through the tunnel with the server behind the proxy, so the protocol
  // reported is that server's.
  EXPECT_EQ(getTLSProtocol(ok.sockToReturn.get()).first, "TLSv1.3");
  // Gives up the server's connection, so that it is free for the direct one at the end of the
  // test.
  ok.sockToReturn.reset();

  NetParams wrong = ViaProxy(proxy.port, "alice", "wrong");
  ConnectResult denied = connectSocket(wrong, dest, 5000, nullptr);
  ASSERT_TRUE(denied.err);
  EXPECT_THAT(denied.err.Text(), HasSubstr("Unexpected response from proxy socket:127.0.0.1:" + std::to_string(proxy.port)));
  // Tinyproxy answers wrong credentials with status 401, and the error quotes the first 16 bytes
  // of that reply.
  EXPECT_THAT(denied.err.Text(), HasSubstr("|HTTP/1.0 401 Una|"));

  // The default bypass list sends localhost direct: the proxy is not used.
  NetParams bypass = ViaProxy(proxy.port, "alice", "wrong");
  // The wrong password stays in place on purpose: if the proxy were used after all, the connect
  // would be refused as above.
  bypass.M_sProxyBypassHosts.clear();
  ConnectResult direct = connectSocket(bypass, dest, 5000, nullptr);
  ASSERT_FALSE(direct.err) << direct.err.Text();
  EXPECT_EQ(direct.sProxyUsed, "");
  // The proxy's own output confirms that the earlier connections really went through it.
  EXPECT_THAT(proxy.Output(), HasSubstr("CONNECT"));
}

}  // namespace
}  // namespace quelmarksql

namespace quelmarksql {
namespace {

// Follows a set of connection parameters from their JSON text to the network settings.
// ParseConParams reads the text, where numbers and booleans are written as strings too, and
// netParamsFrom turns the result into what the connection code uses: numeric ports and time-outs,
// split proxy addresses, and TLS names as their protocol codes.
TEST(ProxySupportParams, FromParsedConnectionParameters) {
  auto cp = ParseConParams(R"({"host":"dbhost.example","cop":"false","coplast":"true","https_port":"8443",
    "connect_timeout":"2500","https_proxy":"http://[fd00::9]:3128","https_proxy_user":"u","https_proxy_password":"p",
    "http_proxy":"http://proxy.example:8080","proxy_bypass_hosts":"*.internal","sslcipher":"TLS_RSA_WITH_AES_128_CBC_SHA",
    "sslprotocol":"TLSv1.3","sslnamedgroups":"X25519,CurveP384","sslmode":"VERIFY-CA","oidc_sslmode":"ALLOW","log":"8"})");
  ASSERT_TRUE(cp.ok()) << cp.error().Text();
  const NetParams p = netParamsFrom(*cp);
  EXPECT_EQ(p.M_sHostName, "dbhost.example");
  EXPECT_FALSE(p.M_bCop);
  EXPECT_TRUE(p.M_bCopLast);
  EXPECT_EQ(p.M_uHTTPSPort, 8443u);
  EXPECT_EQ(p.M_uConnectTimeoutMs, 2500u);
  EXPECT_EQ(p.M_uLog, 8u);
  // Both proxies must be present before they are dereferenced below, so this is an ASSERT and not
  // an EXPECT.
  ASSERT_TRUE(p.m_urlHTTPSProxy && p.m_urlHTTPProxy);
  // The scheme of the proxy URL is dropped and host and port remain, with the brackets kept around
  // the IPv6 address.
  EXPECT_EQ(p.m_urlHTTPSProxy->String(), "[fd00::9]:3128");
  EXPECT_EQ(p.m_urlHTTPProxy->String(), "proxy.example:8080");
  EXPECT_EQ(p.M_sHTTPSProxyUser, "u");
  EXPECT_EQ(p.M_sHTTPSProxyPassword, "p");
  EXPECT_EQ(p.M_sProxyBypassHosts, "*.internal");
  EXPECT_EQ(p.m_auTLSCiphers, (std::vector<std::uint16_t>{0x002F}));
  EXPECT_EQ(p.m_uTLSVersion, 0x0304);
  // The order in the parameter text is kept, X25519 as 29 before CurveP384 as 24, since it is also
  // the order of preference.
  EXPECT_EQ(p.m_auTLSCurveIDs, (std::vector<std::uint16_t>{29, 24}));
  // The SSL modes become numeric levels: VERIFY-CA gives 5 and ALLOW gives 2. The database
  // connection and the identity provider have separate levels, so the two values differ here to
  // reveal a mix-up.
  EXPECT_EQ(p.m_nSSLModeLevel, 5);
  EXPECT_EQ(p.m_nOIDCSSLModeLevel, 2);
}

}  // namespace
}  // namespace quelmarksql
