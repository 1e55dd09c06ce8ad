// Opening and closing sessions against the simulated server, with the
// server's record of the messages it received (--events).
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "quelmarksql/CaptureStdout.h"
#include "quelmarksql/NetTestPeers.h"
#include "quelmarksql/SimServer.h"
#include "quelmarksql/session/ConParams.h"
#include "quelmarksql/session/ConnectThread.h"
#include "quelmarksql/session/LogonController.h"
#include "quelmarksql/errors/ErrorUtil.h"
#include "quelmarksql/session/HelpSessionUtil.h"
#include "quelmarksql/errors/Messages.h"
#include "quelmarksql/net/Address.h"
#include "quelmarksql/net/CertCheckHook.h"
#include "quelmarksql/net/NetParams.h"
#include "quelmarksql/net/TlsSocket.h"
#include "quelmarksql/session/NetworkIO.h"
#include "quelmarksql/session/QuelmarkConnection.h"
#include "quelmarksql/session/SessionCommands.h"
#include "quelmarksql/session/SessionLifecycle.h"

using namespace quelmarksql;
using simserver::SimServer;

namespace {

// A server that records what it receives in a file of its own.
struct RecordingServer {
  explicit RecordingServer(std::vector<std::string> args = {}) : path(makePath()) {
    args.push_back("--events");
    args.push_back(path);
    srv = std::make_unique<SimServer>(args);
  }
  ~RecordingServer() {
    srv.reset();
    ::unlink(path.c_str());
  }
  std::vector<std::string> lines() const {
    std::ifstream f(path);
    std::vector<std::string> v;
    for (std::string s; std::getline(f, s);) v.push_back(s);
    return v;
  }
  int count(const std::string& line) const {
    int n = 0;
    for (const auto& s : lines()) n += s == line;
    return n;
  }
  std::string find(const std::string& prefix) const {
    for (const auto& s : lines())
      if (s.rfind(prefix, 0) == 0) return s;
    return "";
  }
  static std::string makePath() {
    char t[] = "/tmp/qmevents.XXXXXX";
    const int fd = ::mkstemp(t);
    if (fd >= 0) ::close(fd);
    return t;
  }
  std::string path;
  std::unique_ptr<SimServer> srv;
};

qm::Result<std::shared_ptr<QuelmarkConnection>> openWith(const std::string& json) {
  auto p = ParseConParams(json);
  if (!p.ok()) return p.error();
  return newQuelmarkConnection(std::move(*p));
}

bool hasCode(const qm::Error& e, int code) {
  return e.Text().find(qm::Sprintf("[Error %v]", code)) != std::string::npos;
}

// Installs a stand-in request layer for one test.
struct ExecutorScope {
  explicit ExecutorScope(SessionCommandExecutor e) : prev(setSessionCommandExecutor(std::move(e))) {}
  ~ExecutorScope() { setSessionCommandExecutor(prev); }
  SessionCommandExecutor prev;
};

}  // namespace

TEST(SessionLogon, ConnectionIdsCountInHex) {
  RecordingServer rs;
  ASSERT_TRUE(rs.srv->ok());
  auto a = openWith(rs.srv->params());
  auto b = openWith(rs.srv->params());
  ASSERT_TRUE(a.ok() && b.ok());
  const auto na = std::stoull((*a)->m_sConnectionID, nullptr, 16);
  const auto nb = std::stoull((*b)->m_sConnectionID, nullptr, 16);
  EXPECT_EQ(nb, na + 1);
  EXPECT_EQ((*a)->m_sConnectionID, qm::Sprintf("%x", na));
  EXPECT_EQ((*a)->m_nConnectAttempts, 1);
  EXPECT_EQ((*a)->m_nConnectFailures, 0);
  EXPECT_EQ((*a)->m_auPorts, (std::vector<std::uint32_t>{static_cast<std::uint32_t>(rs.srv->tcpPort())}));
  EXPECT_TRUE(closeQuelmarkConnection(**a).IsNil());
  EXPECT_TRUE(closeQuelmarkConnection(**b).IsNil());
}

TEST(SessionLogon, ConnectParcelsBySupportLevel) {
  struct Case {
    int level;
    const char* parcels;
  } cases[] = {{0, "parcels Connect 36,114,88,3"}, {1, "parcels Connect 36,114,88,3,189"},
               {2, "parcels Connect 36,114,88,189"}};
  for (const Case& c : cases) {
    RecordingServer rs({"--set", qm::Sprintf("ClientAttributesParcelSupport=%v", c.level)});
    ASSERT_TRUE(rs.srv->ok());
    auto con = openWith(rs.srv->params("DISABLE", "\"client_datasource\":\"dsn1\""));
    ASSERT_TRUE(con.ok()) << con.error().Text();
    EXPECT_TRUE(closeQuelmarkConnection(**con).IsNil());
    EXPECT_EQ(rs.find("parcels Connect"), c.parcels) << c.level;
    if (c.level == 0) {
      EXPECT_EQ(rs.find("attrs"), "");
    } else {
      EXPECT_EQ(rs.find("attrs"), "attrs 7,8,9,10,11,22,16,25,28,29,30,31,32,33,34,51,58,32767");
    }
  }
}

TEST(SessionLogon, NoncesFollowTheSessionsSequence) {
  // The server refuses a message whose nonce does not follow the one before
  // it; its record shows the sequence: a new session's Config and Assign
  // take one nonce each, a reconnection's Config and Reassign both carry the
  // nonce the session had reached.
  RecordingServer rs({"--fault", "drop-before-exec"});
  ASSERT_TRUE(rs.srv->ok());
  auto con = openWith(rs.srv->params("DISABLE", "\"reconnect_count\":\"2\""));
  ASSERT_TRUE(con.ok()) << con.error().Text();
  qm::Error e = executeSessionCommand(**con, qm::Context::Background(), "SELECT 1 /* QM_DROP */");
  EXPECT_TRUE(hasCode(e, 393)) << e.Text();  // reconnected; the request was lost before it ran
  EXPECT_TRUE(executeSessionCommand(**con, qm::Context::Background(), "SELECT 2").IsNil());
  EXPECT_TRUE(closeQuelmarkConnection(**con).IsNil());
  std::vector<std::string> got;
  for (const auto& l : rs.lines())
    if (l.rfind("nonce ", 0) == 0) got.push_back(l);
  const std::vector<std::string> want{"nonce Config 1",    "nonce Assign 2", "nonce SSO 3",
                                      "nonce Connect 4",   "nonce Start 5",  "nonce Config 5",
                                      "nonce Reassign 5",  "nonce SSO 6",    "nonce Reconnect 7",
                                      "nonce Start 8",     "nonce Logoff 9"};
  EXPECT_EQ(got, want);
}

TEST(SessionLogon, MalformedConfigOrAssignReplyGives375) {
  // A parcel that claims more bytes than its message holds fails the open
  // as the logon's other broken answers do.
  for (const char* kind : {"10", "1"}) {
    SimServer srv({"--fault", std::string("malformed-reply=") + kind});
    ASSERT_TRUE(srv.ok());
    auto r = openWith(srv.params());
    EXPECT_TRUE(hasCode(r.error(), 375)) << kind << ": " << r.error().Text();
    EXPECT_NE(r.error().Text().find("Cannot open database connection: "), std::string::npos) << kind;
    EXPECT_NE(r.error().Text().find("runs past"), std::string::npos) << kind << ": " << r.error().Text();
  }
}

TEST(SessionLogon, CloseSendsOneLogoffAndClosedSessionGives570) {
  RecordingServer rs;
  ASSERT_TRUE(rs.srv->ok());
  auto con = openWith(rs.srv->params("DISABLE", "\"connection_handle\":\"4711\""));
  ASSERT_TRUE(con.ok()) << con.error().Text();
  EXPECT_EQ(QuelmarkConnectionFromHandle(0, 4711).get(), con->get());
  EXPECT_TRUE(closeQuelmarkConnection(**con).IsNil());
  EXPECT_TRUE(closeQuelmarkConnection(**con).IsNil());
  EXPECT_EQ(rs.count("recv Logoff"), 1);
  EXPECT_EQ(QuelmarkConnectionFromHandle(0, 4711), nullptr);
  qm::Error e = pingQuelmarkConnection(**con, qm::Context::Background());
  EXPECT_TRUE(hasCode(e, 570)) << e.Text();
  EXPECT_NE(e.Text().find("Connection is closed"), std::string::npos) << e.Text();
  EXPECT_TRUE(e.Is(qm::ErrBadConnection()));
}

TEST(SessionLogon, MechanismNoneStopsBeforeAssign) {
  RecordingServer rs;
  ASSERT_TRUE(rs.srv->ok());
  auto con = openWith(rs.srv->params("DISABLE", "\"logmech\":\"NONE\""));
  ASSERT_TRUE(con.ok()) << con.error().Text();
  EXPECT_FALSE((*con)->m_bLoggedOn);
  EXPECT_EQ((*con)->m_uSessionNumber, 0u);
  EXPECT_NE((*con)->m_socket, nullptr);
  EXPECT_TRUE(closeQuelmarkConnection(**con).IsNil());
  EXPECT_EQ((*con)->m_socket, nullptr);
  EXPECT_EQ(rs.lines(), (std::vector<std::string>{"recv Config", "nonce Config 1", "parcels Config 166"}));
}

TEST(SessionLogon, CredentialChecksBeforeAssign) {
  RecordingServer rs;
  ASSERT_TRUE(rs.srv->ok());
  const std::string base = "{\"host\":\"127.0.0.1\",\"dbs_port\":\"" + std::to_string(rs.srv->tcpPort()) +
                           "\",\"sslmode\":\"DISABLE\",\"cop\":\"false\"";
  struct Case {
    const char* extra;
    int code;
  } cases[] = {{",\"user\":\"user\"}", 544}, {",\"password\":\"pass\"}", 544}, {",\"logmech\":\"LDAP\"}", 545}};
  for (const Case& c : cases) {
    auto r = openWith(base + c.extra);
    EXPECT_TRUE(hasCode(r.error(), c.code)) << c.extra << ": " << r.error().Text();
  }
  EXPECT_EQ(rs.count("recv Assign"), 0);
}

TEST(SessionLogon, MissingSSOResponseParcels) {
  struct Case {
    const char* fault;
    int code;
  } cases[] = {{"no-sso-resp=1", 437}, {"no-sso-resp=12", 436}};
  for (const Case& c : cases) {
    RecordingServer rs({"--fault", c.fault});
    ASSERT_TRUE(rs.srv->ok());
    auto r = openWith(rs.srv->params());
    EXPECT_TRUE(hasCode(r.error(), c.code)) << r.error().Text();
    EXPECT_NE(r.error().Text().find("did not provide the expected SSO Response parcel"), std::string::npos);
    EXPECT_EQ(rs.count("recv Connect"), 0);
  }
}

TEST(SessionLogon, LogonTimeoutInterruptsWithoutAbort) {
  RecordingServer rs({"--fault", "never-answer=1"});  // the Assign is never answered
  ASSERT_TRUE(rs.srv->ok());
  auto r = openWith(rs.srv->params("DISABLE", "\"logon_timeout\":\"1\""));
  EXPECT_TRUE(hasCode(r.error(), 317)) << r.error().Text();
  EXPECT_EQ(rs.count("recv Assign"), 1);
  EXPECT_EQ(rs.count("recv Abort"), 0);
}

TEST(SessionLogon, DatabaseRequestTextAndLogoffWhenItFails) {
  struct Case {
    std::vector<std::string> serverArgs;
    const char* tmode;
    const char* want;
  } cases[] = {
      {{}, "ANSI", "DATABASE \"my\"\"db\" ; COMMIT"},
      {{}, "QUEL", "DATABASE \"my\"\"db\""},
      {{"--set", "DefaultTransactionSemantics=A"}, "DEFAULT", "DATABASE \"my\"\"db\" ; COMMIT"},
      {{"--set", "DefaultTransactionSemantics=T"}, "DEFAULT", "DATABASE \"my\"\"db\""},
  };
  for (const Case& c : cases) {
    RecordingServer rs(c.serverArgs);
    ASSERT_TRUE(rs.srv->ok());
    std::vector<std::string> texts;
    ExecutorScope scope([&](QuelmarkConnection&, const qm::ContextPtr&, const std::string& s) {
      texts.push_back(s);
      return qm::Error::New("stand-in refuses the request");
    });
    auto r = openWith(rs.srv->params("DISABLE", std::string("\"database\":\"my\\\"db\",\"tmode\":\"") + c.tmode +
                                                    "\",\"connection_handle\":\"4712\""));
    EXPECT_EQ(texts, (std::vector<std::string>{c.want}));
    EXPECT_EQ(r.error().Text(), "stand-in refuses the request");
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ((*r)->m_socket, nullptr);
    EXPECT_FALSE((*r)->m_bLoggedOn);
    // The server's session was logged off, and the handle is free again.
    EXPECT_EQ(rs.count("recv Logoff"), 1);
    EXPECT_EQ(QuelmarkConnectionFromHandle(0, 4712), nullptr);
  }
}

TEST(SessionLogon, FaultInsideOpenGives375AndClosesTheSocket) {
  RecordingServer rs;
  ASSERT_TRUE(rs.srv->ok());
  ExecutorScope scope([](QuelmarkConnection&, const qm::ContextPtr&, const std::string&) -> qm::Error {
    throw std::runtime_error("startup exploded");
  });
  auto r = openWith(rs.srv->params("DISABLE", "\"runstartup\":\"true\",\"connection_handle\":\"4713\""));
  EXPECT_TRUE(hasCode(r.error(), 375)) << r.error().Text();
  EXPECT_NE(r.error().Text().find("Cannot open database connection"), std::string::npos);
  EXPECT_NE(r.error().Text().find("startup exploded"), std::string::npos);
  EXPECT_FALSE(r.has_value() && *r);
  EXPECT_EQ(QuelmarkConnectionFromHandle(0, 4713), nullptr);
}

TEST(SessionLogon, FaultGuardGives373AfterEarlierErrors) {
  qm::Error prior = qm::Error::New("logoff failed");
  qm::Error e = runFaultGuarded(nullptr, E_373, prior, []() -> qm::Error { throw std::logic_error("boom"); });
  EXPECT_TRUE(hasCode(e, 373)) << e.Text();
  EXPECT_EQ(e.Text().rfind("logoff failed\nFollowed by ", 0), 0u) << e.Text();
  EXPECT_NE(e.Text().find("Cannot close database connection"), std::string::npos);
  EXPECT_NE(e.Text().find("boom"), std::string::npos);
  EXPECT_TRUE(runFaultGuarded(nullptr, E_373, {}, [] { return qm::Error(); }).IsNil());
  EXPECT_EQ(runFaultGuarded(nullptr, E_373, {}, [] { return qm::Error::New("x"); }).Text(), "x");
}

TEST(SessionLogon, TraceShowsEnterLeaveAndDumpsButNoSecrets) {
  const std::string sSecret = "Zq9xWv7Kp3Jm";
  RecordingServer rs({"--users", "user:pass", "tracer:" + sSecret});
  ASSERT_TRUE(rs.srv->ok());
  const std::string json = "{\"host\":\"127.0.0.1\",\"user\":\"tracer\",\"password\":\"" + sSecret +
                           "\",\"dbs_port\":\"" + std::to_string(rs.srv->tcpPort()) +
                           "\",\"sslmode\":\"DISABLE\",\"cop\":\"false\",\"log\":\"15\"}";
  std::string out;
  {
    quelmarksql_test::CaptureStdout cap;
    auto con = openWith(json);
    EXPECT_TRUE(con.ok()) << con.error().Text();
    if (con.ok()) {
      EXPECT_TRUE(pingQuelmarkConnection(**con, qm::Context::Background()).IsNil());
      EXPECT_TRUE(closeQuelmarkConnection(**con).IsNil());
    }
    out = cap.Finish();
  }
  for (const char* want : {"> enter newQuelmarkConnection", "< leave newQuelmarkConnection", "> enter logonController",
                           "< leave logonController", "> enter connectToHost", "< leave connectToHost", "> enter Conn.Close", "< leave Conn.Close",
                           "Request message dump", "Response message dump", "(PCLLOGON body of 23 bytes left out)", "GssInit SUCCESS",
                           "Attempting Quelmark connection 1"})
    EXPECT_NE(out.find(want), std::string::npos) << want;
  // The password in clear, as hex (either spacing) or in pieces.
  std::vector<std::string> forms{sSecret, "Zq9x", "Wv7K", "p3Jm"};
  for (const std::string& piece : {std::string("Zq9x"), std::string("Wv7K"), std::string("p3Jm")}) {
    std::string spaced, packed;
    for (unsigned char ch : piece) {
      spaced += qm::Sprintf("%02x ", ch);
      packed += qm::Sprintf("%02x", ch);
    }
    forms.push_back(spaced.substr(0, spaced.size() - 1));
    forms.push_back(packed);
  }
  for (const std::string& f : forms) EXPECT_EQ(out.find(f), std::string::npos) << "secret form " << f << " logged";
}

// A peer that answers the Config request with scripted bytes.
TEST(SessionLogon, BrokenAnswersGiveClearErrors) {
  struct Case {
    const char* name;
    std::string reply;  // bytes sent after the Config request arrived; then the peer closes
    int code;
  } cases[] = {
      {"closes at once", "", 395},
      {"half a header", std::string(20, '\x01'), 395},
      {"body length past the bound", [] {
         std::string h(52, '\0');
         h[0] = 3; h[1] = 2; h[2] = 10;  // version, response class, Config kind
         h[3] = '\x7F'; h[4] = '\xFF'; h[8] = '\xFF'; h[9] = '\xFF';  // body length
         return h;
       }(), 394},
      {"closes mid-body", [] {
         std::string h(52, '\0');
         h[0] = 3; h[1] = 2; h[2] = 10;
         h[9] = 100;  // body length
         return h + std::string(10, 'x');
       }(), 394},
  };
  for (const Case& c : cases) {
    std::string reply = c.reply;
    nettest::LoopbackServer peer([reply](int fd, const std::atomic<bool>& stop) {
      char buf[4096];
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 5000) > 0) (void)::recv(fd, buf, sizeof buf, 0);
      nettest::sendAll(fd, reply);
    });
    const std::string json = "{\"host\":\"127.0.0.1\",\"user\":\"u\",\"password\":\"p\",\"dbs_port\":\"" +
                             std::to_string(peer.port) + "\",\"sslmode\":\"DISABLE\",\"cop\":\"false\","
                             "\"logon_timeout\":\"20\"}";
    auto r = openWith(json);
    EXPECT_TRUE(hasCode(r.error(), c.code)) << c.name << ": " << r.error().Text();
    EXPECT_FALSE(r.has_value() && *r) << c.name;
  }
}

namespace {

CertCheckResult acceptAnyCert(const NetParams&, int, const socketAddress&, const TlsSocket&) { return {"U", {}}; }

int countOf(const std::string& s, const std::string& what) {
  int n = 0;
  for (auto p = s.find(what); p != std::string::npos; p = s.find(what, p + 1)) ++n;
  return n;
}

}  // namespace

// The HTTPS port retried only after failures that may pass (no TLS, no HTTP).
TEST(ConnectRetry, HTTPSRetriesByKindOfFailure) {
  g_mapConnectFailures().Clear();
  // A peer that closes at once: the TLS handshake fails, worth a retry.
  nettest::LoopbackServer closer([](int, const std::atomic<bool>&) {});
  {
    auto p = ParseConParams("{\"host\":\"127.0.0.1\",\"https_port\":\"" + std::to_string(closer.port) +
                            "\",\"sslmode\":\"REQUIRE\",\"cop\":\"false\",\"https_retry\":\"2\"}");
    ASSERT_TRUE(p.ok()) << p.error().Text();
    QuelmarkConnection con(std::move(*p));
    qm::Error e = connectToHost(con, qm::Context::Background(), std::nullopt);
    EXPECT_TRUE(hasCode(e, 444)) << e.Text();
    EXPECT_EQ(countOf(e.Text(), "[Error 446]"), 3) << e.Text();
    EXPECT_EQ(con.m_nConnectAttempts, 3);
    EXPECT_EQ(con.m_nConnectFailures, 3);
    EXPECT_EQ(con.m_nHTTPSRetries, 2);
    EXPECT_EQ(con.m_socket, nullptr);
  }
  // An HTTP server that refuses the upgrade: error 441 and no retry.
  nettest::TempDir d;
  nettest::TestCerts certs(d);
  ASSERT_TRUE(certs.ok);
  nettest::TLSServer www(d, certs, {"-www"});
  ASSERT_NE(www.port, 0);
  auto prev = setCertChecker(&acceptAnyCert);
  {
    auto p = ParseConParams("{\"host\":\"127.0.0.1\",\"https_port\":\"" + std::to_string(www.port) +
                            "\",\"sslmode\":\"REQUIRE\",\"cop\":\"false\",\"https_retry\":\"2\"}");
    ASSERT_TRUE(p.ok()) << p.error().Text();
    QuelmarkConnection con(std::move(*p));
    qm::Error e = connectToHost(con, qm::Context::Background(), std::nullopt);
    EXPECT_TRUE(hasCode(e, 441)) << e.Text();
    EXPECT_EQ(con.m_nConnectAttempts, 1);
    EXPECT_EQ(con.m_nHTTPSRetries, 0);
  }
  setCertChecker(prev);
  g_mapConnectFailures().Clear();
}

// The upgrade answer must carry the Sec-WebSocket-Accept that answers the
// key sent: a wrong, missing or doubled one is refused with error 441 saying
// why, and not retried (an HTTP server answered).
TEST(ConnectRetry, UpgradeAnswerMustAnswerTheKey) {
  EXPECT_EQ(webSocketAcceptFor("dGhlIHNhbXBsZSBub25jZQ=="), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");  // RFC 6455's example
  g_mapConnectFailures().Clear();
  auto prev = setCertChecker(&acceptAnyCert);
  const std::pair<const char*, const char*> cases[] = {
      {"ws-accept=1", "does not answer the Sec-WebSocket-Key"},
      {"ws-accept=2", "The upgrade answer has no Sec-WebSocket-Accept header"},
      {"ws-accept=3", "more than one Sec-WebSocket-Accept header"},
  };
  for (const auto& [fault, why] : cases) {
    SimServer srv({"--fault", fault});
    ASSERT_TRUE(srv.ok());
    auto p = ParseConParams(srv.params("REQUIRE", "\"https_retry\":\"2\""));
    ASSERT_TRUE(p.ok()) << p.error().Text();
    QuelmarkConnection con(std::move(*p));
    qm::Error e = connectToHost(con, qm::Context::Background(), std::nullopt);
    EXPECT_TRUE(hasCode(e, 441)) << e.Text();
    EXPECT_NE(e.Text().find(why), std::string::npos) << fault << ": " << e.Text();
    EXPECT_EQ(con.m_nConnectAttempts, 1) << fault;
    EXPECT_EQ(con.m_socket, nullptr);
  }
  SimServer srv;
  ASSERT_TRUE(srv.ok());
  auto p = ParseConParams(srv.params("REQUIRE"));
  ASSERT_TRUE(p.ok()) << p.error().Text();
  QuelmarkConnection con(std::move(*p));
  qm::Error e = connectToHost(con, qm::Context::Background(), std::nullopt);
  EXPECT_TRUE(e.IsNil()) << e.Text();
  EXPECT_NE(con.m_socket, nullptr);
  setCertChecker(prev);
  g_mapConnectFailures().Clear();
}

namespace {

// A loopback port that refuses connections: bound, never listening.
struct RefusingPort {
  RefusingPort() {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
  }
  ~RefusingPort() { ::close(fd); }
  int fd = -1;
  int port = 0;
};

}  // namespace

// ALLOW and PREFER ask the gateway which ports it offers before accepting a
// socket on the port they did not prefer.
TEST(ConnectRetry, ProbeRefusesThePortTheGatewayDoesNotPrefer) {
  g_mapConnectFailures().Clear();
  auto prev = setCertChecker(&acceptAnyCert);
  RefusingPort closed;
  struct Case {
    const char* sslmode;
    const char* setting;  // gateway setting of the server
    bool bTLSReachable;   // which of the two ports answers
    int code;             // 0: the open succeeds
  } cases[] = {
      {"PREFER", "OffersHTTPSPort=1", false, 439},
      {"PREFER", "OffersHTTPSPort=0", false, 0},
      {"ALLOW", "OffersLegacyPort=1", true, 440},
      {"ALLOW", "OffersLegacyPort=0", true, 0},
  };
  for (const Case& c : cases) {
    SimServer srv({"--set", c.setting});
    ASSERT_TRUE(srv.ok());
    const int dbs = c.bTLSReachable ? closed.port : srv.tcpPort();
    const int https = c.bTLSReachable ? srv.tlsPort() : closed.port;
    const std::string json = "{\"host\":\"127.0.0.1\",\"user\":\"user\",\"password\":\"pass\",\"dbs_port\":\"" +
                             std::to_string(dbs) + "\",\"https_port\":\"" + std::to_string(https) +
                             "\",\"sslmode\":\"" + c.sslmode + "\",\"cop\":\"false\",\"https_retry\":\"0\"}";
    auto r = openWith(json);
    if (c.code == 0) {
      ASSERT_TRUE(r.ok()) << c.sslmode << " " << c.setting << ": " << r.error().Text();
      EXPECT_EQ((*r)->m_socket->IsTLS(), c.bTLSReachable);
      EXPECT_EQ((*r)->m_nConnectAttempts, 2);
      EXPECT_EQ((*r)->m_nConnectFailures, 1);
      EXPECT_TRUE(closeQuelmarkConnection(**r).IsNil());
    } else {
      EXPECT_TRUE(hasCode(r.error(), 444)) << r.error().Text();
      EXPECT_TRUE(hasCode(r.error(), c.code)) << c.sslmode << " " << c.setting << ": " << r.error().Text();
    }
  }
  setCertChecker(prev);
  g_mapConnectFailures().Clear();
}

TEST(SessionLogon, GatewayDeadlineReplacesTheSocket) {
  RecordingServer rs({"--fault", "delay-handshake=1300"});
  ASSERT_TRUE(rs.srv->ok());
  auto con = openWith(rs.srv->params("DISABLE", "\"gateway_deadline\":\"1\""));
  ASSERT_TRUE(con.ok()) << con.error().Text();
  EXPECT_TRUE((*con)->m_bLoggedOn);
  EXPECT_EQ((*con)->m_nConnectAttempts, 1);  // counted per connect, the second one included
  EXPECT_TRUE(closeQuelmarkConnection(**con).IsNil());
  // Two Config requests (the second on the new socket), then one logon.
  EXPECT_EQ(rs.count("recv Config"), 2);
  EXPECT_EQ(rs.count("recv Assign"), 1);
  EXPECT_EQ(rs.count("recv Connect"), 1);
}

TEST(SessionLogon, TokenLogonDataLogsHeaderAndPayloadOnly) {
  RecordingServer rs;
  ASSERT_TRUE(rs.srv->ok());
  const std::string sToken =
      "eyJhbGciOiJSUzI1NiIsInR5cCI6IkpXVCJ9.eyJzdWIiOiJ0b2stdXNlciJ9.SIGNATUREpartXyz";
  std::string out;
  {
    quelmarksql_test::CaptureStdout cap;
    auto r = openWith(rs.srv->params("DISABLE", "\"logmech\":\"JWT\",\"logdata\":\"token=" + sToken +
                                                    "\",\"log\":\"2\""));
    if (r.ok() && *r) closeQuelmarkConnection(**r);
    out = cap.Finish();
  }
  EXPECT_NE(out.find("token=true parts=3"), std::string::npos) << out.substr(0, 2000);
  EXPECT_NE(out.find("\"alg\": \"RS256\""), std::string::npos);
  EXPECT_NE(out.find("\"sub\": \"tok-user\""), std::string::npos);
  EXPECT_EQ(out.find("SIGNATUREpartXyz"), std::string::npos);
  EXPECT_EQ(out.find(sToken.substr(0, 20)), std::string::npos);
}

TEST(SessionLogon, HelpSessionAndLogonSequenceNumberQueries) {
  RecordingServer rs({"--set", "UnicodePassThroughSupport=1"});
  ASSERT_TRUE(rs.srv->ok());
  auto con = openWith(rs.srv->params("DISABLE", "\"database\":\"mydb\",\"logon_sequence_number\":\"4321\""));
  ASSERT_TRUE(con.ok()) << con.error().Text();
  auto row = executeHelpSession(**con, qm::Context::Background());
  ASSERT_TRUE(row.ok()) << row.error().Text();
  ASSERT_GT(row->size(), HELP_SESSION_UNICODE_PASS_THROUGH_INDEX);
  const std::string* db = (*row)[HELP_SESSION_CURRENT_DATABASE_INDEX].Get<std::string>();
  ASSERT_NE(db, nullptr);
  EXPECT_EQ(*db, "mydb");
  EXPECT_TRUE(getUnicodePassThroughFromHelpSessionResult(*row));
  EXPECT_EQ(getQueryBandFromHelpSessionResult(*row), (std::array<std::string, 3>{"", "", ""}));
  auto lsn = queryDatabaseLSN(**con, qm::Context::Background());
  ASSERT_TRUE(lsn.ok()) << lsn.error().Text();
  EXPECT_EQ(*lsn, (*con)->m_uLogonSequenceNumber);
  EXPECT_EQ(*lsn, 4321u);
  EXPECT_TRUE(closeQuelmarkConnection(**con).IsNil());
}
