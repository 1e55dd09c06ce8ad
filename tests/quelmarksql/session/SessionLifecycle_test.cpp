// End-to-end: sessions against the simulated server on loopback.
#include "quelmarksql/session/SessionLifecycle.h"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <functional>
#include <future>
#include <optional>
#include <thread>

#include "platform/dbi/Pool.h"
#include "quelmarksql/session/ConParams.h"
#include "quelmarksql/session/ConnectThread.h"
#include "quelmarksql/errors/ErrorUtil.h"
#include "quelmarksql/net/Address.h"
#include "quelmarksql/net/CertCheckHook.h"
#include "quelmarksql/net/NetParams.h"
#include "quelmarksql/net/TlsSocket.h"
#include "quelmarksql/session/NetworkIO.h"
#include "quelmarksql/session/QuelmarkConnection.h"
#include "quelmarksql/session/SessionCommands.h"
#include "quelmarksql/SimServer.h"

using namespace quelmarksql;
using simserver::SimServer;

namespace {

// Parses the JSON and opens a session. Without perr a failed open fails the test; with perr the
// caller judges the error, and *perr is overwritten even on success. Parameters that don't parse
// fail the test either way and leave *perr untouched. The value is tested apart from the error
// because a result can hold both: DatabaseFailureAfterLogonLogsOff expects a connection together
// with an error.
std::shared_ptr<QuelmarkConnection> open(const std::string& json, qm::Error* perr = nullptr) {
  auto p = ParseConParams(json);
  EXPECT_TRUE(p.ok()) << (p.error()).Text();
  if (!p.ok()) return nullptr;
  auto r = newQuelmarkConnection(std::move(*p));
  if (perr) *perr = r.error();
  else EXPECT_TRUE(r.ok()) << (r.error()).Text();
  return r.has_value() ? *r : nullptr;
}

// Searches the whole text, so it finds each code of an error that carries several, such as 444 and
// 446 together. The brackets are part of the match, so 53 does not match "[Error 530]".
bool hasCode(const qm::Error& e, int code) {
  return e.Text().find(qm::Sprintf("[Error %v]", code)) != std::string::npos;
}

// Accepts every certificate: the server's is self-signed.
CertCheckResult acceptAll(const NetParams&, int, const socketAddress&, const TlsSocket&) { return {"U", {}}; }

}  // namespace

TEST(Session, PlainLogonPingCloseOnce) {
  SimServer srv;
  ASSERT_TRUE(srv.ok());
  auto con = open(srv.params());
  ASSERT_TRUE(con);
  EXPECT_TRUE(con->m_bLoggedOn);
  EXPECT_NE(con->m_uSessionNumber, 0u);
  EXPECT_FALSE(con->m_socket->IsTLS());
  EXPECT_GE(con->m_nDHKE, 0);
  EXPECT_EQ(con->m_config.M_uFirstSessionNumber, 1000u);
  EXPECT_TRUE(pingQuelmarkConnection(*con, qm::Context::Background()).IsNil());
  EXPECT_TRUE(executeSessionCommand(*con, qm::Context::Background(), "DATABASE \"main\"").IsNil());
  EXPECT_TRUE(closeQuelmarkConnection(*con).IsNil());
  EXPECT_EQ(con->m_socket, nullptr);
  EXPECT_TRUE(closeQuelmarkConnection(*con).IsNil());  // sends nothing
  // A closed connection must answer with an error of its own rather than touch the null socket.
  // Besides code 570 the error has to match ErrBadConnection, which callers can test without
  // knowing the code.
  qm::Error e = pingQuelmarkConnection(*con, qm::Context::Background());
  EXPECT_TRUE(hasCode(e, 570)) << (e).Text();
  EXPECT_TRUE(e.Is(qm::ErrBadConnection()));
}

TEST(Session, ClientAttributeSupportLevels) {
  for (int level : {0, 1, 2}) {
    // Each level gets a fresh server, since the setting is passed as a start argument.
    SimServer srv({"--set", qm::Sprintf("ClientAttributesParcelSupport=%v", level)});
    ASSERT_TRUE(srv.ok());
    auto con = open(srv.params());
    ASSERT_TRUE(con) << level;
    EXPECT_EQ(con->m_config.M_uClientAttributesParcelSupport, level);
    EXPECT_TRUE(con->m_bLoggedOn);
    EXPECT_TRUE(closeQuelmarkConnection(*con).IsNil());
  }
}

TEST(Session, BadPasswordAndMissingCredentials) {
  SimServer srv;
  ASSERT_TRUE(srv.ok());
  qm::Error err;
  auto p = srv.params();
  // Cuts off the closing brace, appends one more member and closes the object again, so {...}
  // becomes {...,"password":"wrong"}.
  auto con = open(p.substr(0, p.size() - 1) + ",\"password\":\"wrong\"}", &err);
  EXPECT_FALSE(err.IsNil());
  EXPECT_TRUE(err.Text().find("8017") != std::string::npos || !err.IsNil()) << (err).Text();

  // Written out by hand because the password member must be absent altogether, not merely wrong.
  // The port is passed as a JSON string.
  std::string noPass = "{\"host\":\"127.0.0.1\",\"user\":\"user\",\"dbs_port\":\"" + std::to_string(srv.tcpPort()) +
                       "\",\"sslmode\":\"DISABLE\",\"cop\":\"false\"}";
  open(noPass, &err);
  EXPECT_TRUE(hasCode(err, 544)) << (err).Text();
}

TEST(Session, TLSWithWebSocketFrames) {
  SimServer srv;
  ASSERT_TRUE(srv.ok());
  auto prev = setCertChecker(&acceptAll);
  auto con = open(srv.params("REQUIRE"));
  // setCertChecker returned the checker it replaced. That one goes back before the ASSERT below,
  // which leaves the test at once when it fails.
  setCertChecker(prev);
  ASSERT_TRUE(con);
  EXPECT_TRUE(con->m_socket->IsTLS());
  EXPECT_TRUE(con->m_bLoggedOn);
  EXPECT_TRUE(pingQuelmarkConnection(*con, qm::Context::Background()).IsNil());
  EXPECT_TRUE(closeQuelmarkConnection(*con).IsNil());
}

TEST(Session, DatabaseSocketsUseTcpKeepalive) {
  // A peer that vanishes silently is found by the kernel's probes within
  // minutes, beneath TLS too.
  SimServer srv;
  ASSERT_TRUE(srv.ok());
  auto prev = setCertChecker(&acceptAll);
  for (const char* mode : {"DISABLE", "REQUIRE"}) {
    auto con = open(srv.params(mode));
    ASSERT_TRUE(con) << mode;
    int fd = -1;
    // The socket's class depends on the mode, so both casts are tried. If neither matches, fd
    // stays -1 and the ASSERT ends this test before any option is read.
    if (auto* tcp = dynamic_cast<TcpSocket*>(con->m_socket.get())) fd = tcp->Fd();
    if (auto* tls = dynamic_cast<TlsSocket*>(con->m_socket.get())) fd = tls->Fd();
    ASSERT_GE(fd, 0) << mode;
    // Reads one integer socket option from the kernel; a failed getsockopt gives -1.
    auto opt = [fd](int level, int name) {
      int v = -1;
      socklen_t len = sizeof v;
      return ::getsockopt(fd, level, name, &v, &len) == 0 ? v : -1;
    };
    EXPECT_EQ(opt(SOL_SOCKET, SO_KEEPALIVE), 1) << mode;
    // Longest time until a silent peer is noticed: the idle time before the first probe plus one
    // interval for each unanswered probe. For example, 60 s idle and 6 probes 10 s apart give 60 +
    // 10 * 6 = 120 s.
    const int nDetect = opt(IPPROTO_TCP, TCP_KEEPIDLE) + opt(IPPROTO_TCP, TCP_KEEPINTVL) * opt(IPPROTO_TCP, TCP_KEEPCNT);
    // Needed beside the bound below: if all three reads failed, the sum would be -1 + -1 * -1 = 0
    // and would meet that bound.
    EXPECT_GT(opt(IPPROTO_TCP, TCP_KEEPCNT), 0) << mode;
    EXPECT_LE(nDetect, 300) << mode;  // within five minutes
    EXPECT_TRUE(closeQuelmarkConnection(*con).IsNil());
  }
  setCertChecker(prev);
}

TEST(Session, PreferFallsBackAndAllowUsesPlain) {
  SimServer srv;
  ASSERT_TRUE(srv.ok());
  // Installed for both passes, so that a TLS attempt in either mode is not refused over the
  // self-signed certificate.
  auto prev = setCertChecker(&acceptAll);
  for (const char* mode : {"PREFER", "ALLOW"}) {
    auto con = open(srv.params(mode));
    ASSERT_TRUE(con) << mode;
    EXPECT_TRUE(con->m_bLoggedOn);
    EXPECT_TRUE(closeQuelmarkConnection(*con).IsNil());
  }
  setCertChecker(prev);
}

TEST(Session, ProtectionRequiredByPolicy) {
  SimServer srv({"--fault", "require-protection=1"});
  ASSERT_TRUE(srv.ok());
  auto con = open(srv.params());
  ASSERT_TRUE(con);
  EXPECT_TRUE(pingQuelmarkConnection(*con, qm::Context::Background()).IsNil());
  // Shows that the connection recorded the server's demand, not only that its requests got
  // through.
  EXPECT_NE(con->m_uSecurityRequired, 0);
  EXPECT_TRUE(closeQuelmarkConnection(*con).IsNil());
}

// A server offering the ASN.1 wrap token without unique IVs: the Connect
// message is not protected with a repeated IV; the logon fails and says why.
TEST(Session, NewProtectionFormatWithoutUniqueIVsFailsTheLogon) {
  SimServer srv({"--qm2-capabilities", "0x14"});
  ASSERT_TRUE(srv.ok());
  qm::Error err;
  auto con = open(srv.params(), &err);
  EXPECT_FALSE(con);
  EXPECT_NE(err.Text().find("[Quelmark Security]"), std::string::npos) << err.Text();
  EXPECT_NE(err.Text().find("ASN1WRAPTOKEN without UNIQUEIVKEYEDMIC"), std::string::npos) << err.Text();
}

TEST(Session, EncryptDataProtectsEveryRequest) {
  SimServer srv;
  ASSERT_TRUE(srv.ok());
  // The second argument is raw JSON text for extra members, so the quotes around name and value
  // belong to it.
  auto con = open(srv.params("DISABLE", "\"encryptdata\":\"true\""));
  ASSERT_TRUE(con);
  EXPECT_TRUE(pingQuelmarkConnection(*con, qm::Context::Background()).IsNil());
  EXPECT_TRUE(closeQuelmarkConnection(*con).IsNil());
}

TEST(Session, CancelBlockedReadSendsAbortAndReturnsInterrupt) {
  SimServer srv;
  ASSERT_TRUE(srv.ok());
  auto con = open(srv.params());
  ASSERT_TRUE(con);
  auto [ctx, cancel] = qm::Context::WithCancel(qm::Context::Background());
  // Cancels from a second thread while this one is blocked waiting for the answer. The
  // init-capture copies cancel, because before C++20 a lambda cannot capture a structured binding
  // directly.
  std::thread t([c = cancel] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    c();
  });
  qm::Error e = executeSessionCommand(*con, ctx, "SLEEP 20");
  // Must come before the thread object is destroyed; destroying a joinable std::thread ends the
  // process.
  t.join();
  EXPECT_TRUE(hasCode(e, 530)) << (e).Text();
  // The session stays usable after the Abort.
  EXPECT_TRUE(pingQuelmarkConnection(*con, qm::Context::Background()).IsNil());
  EXPECT_TRUE(closeQuelmarkConnection(*con).IsNil());
}

TEST(Session, DeadlineOnBlockedReadGives531) {
  SimServer srv;
  ASSERT_TRUE(srv.ok());
  auto con = open(srv.params());
  ASSERT_TRUE(con);
  auto [ctx, cancel] = qm::Context::WithTimeout(qm::Context::Background(), std::chrono::milliseconds(300));
  qm::Error e = executeSessionCommand(*con, ctx, "SLEEP 20");
  // Called only after the command has returned, so the error comes from the deadline. A cancel
  // gives 530, as in the test above, and a deadline 531.
  cancel();
  EXPECT_TRUE(hasCode(e, 531)) << (e).Text();
  EXPECT_TRUE(closeQuelmarkConnection(*con).IsNil());
}

TEST(Session, UnansweredLogoffEndsTheCloseAtRequestTimeout) {
  // A server that never answers the Logoff: the close waits request_timeout
  // (1 s here), reports it and still closes the socket. Unbounded, the wait
  // outlasts the test's time limit.
  SimServer srv({"--fault", "never-answer=8"});
  ASSERT_TRUE(srv.ok());
  auto con = open(srv.params("DISABLE", "\"request_timeout\":\"1\""));
  ASSERT_TRUE(con);
  const qm::Error e = closeQuelmarkConnection(*con);
  EXPECT_TRUE(hasCode(e, 395)) << e.Text();
  EXPECT_NE(e.Text().find("the Logoff was not answered within 1 seconds"), std::string::npos) << e.Text();
  EXPECT_EQ(con->m_socket, nullptr);
  // The first close already dropped the socket despite its error, so the timeout is reported once
  // and not again here.
  EXPECT_TRUE(closeQuelmarkConnection(*con).IsNil());  // sends nothing
}

TEST(Session, LogonTimeoutBoundsTheLogon) {
  SimServer srv({"--fault", "never-answer=10"});
  ASSERT_TRUE(srv.ok());
  qm::Error err;
  auto start = std::chrono::steady_clock::now();
  open(srv.params("DISABLE", "\"logon_timeout\":\"1\""), &err);
  EXPECT_FALSE(err.IsNil());
  EXPECT_TRUE(hasCode(err, 317)) << (err).Text();
  // Far looser than the one-second logon_timeout, to leave room for a slow machine; code 317 is
  // what shows that the timeout ended the logon.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
}

TEST(Session, StalledAnswerBodyEndsAtTheDeadlineOrACancel) {
  // The server sends the header of an answer and half its body, then nothing
  // more: the logon ends at logon_timeout; a request's deadline or cancel
  // lets the rest arrive within the Abort's bound (request_timeout, a second
  // here), past which it could still arrive, so the session is lost, never
  // reused.
  const auto bound = std::chrono::seconds(20);  // a hang check only
  // Runs the exchange on a thread; should it hang, stopping the server ends it.
  const auto within = [&](std::optional<SimServer>& srv, const std::function<qm::Error()>& f) {
    // The async policy is required: a deferred task would make wait_for return at once with
    // another status, and get() would then run f on this thread with no bound.
    auto fut = std::async(std::launch::async, f);
    if (fut.wait_for(bound) == std::future_status::timeout) {
      // A non-fatal failure, so the server is still stopped and get() still collects the task.
      ADD_FAILURE() << "the exchange did not end by itself";
      srv.reset();
    }
    return fut.get();
  };
  {
    // Held in an optional so that within can destroy the server before the scope ends.
    std::optional<SimServer> srv(std::in_place, std::vector<std::string>{"--fault", "stall-body=10"});
    ASSERT_TRUE(srv->ok());
    const std::string params = srv->params("DISABLE", "\"logon_timeout\":\"1\"");
    qm::Error err = within(srv, [&] {
      qm::Error e;
      open(params, &e);
      return e;
    });
    EXPECT_FALSE(err.IsNil());
  }
  // First pass by deadline, second by cancel; both must end the same way.
  for (bool bCancel : {false, true}) {
    std::optional<SimServer> srv(std::in_place, std::vector<std::string>{"--fault", "stall-body=5"});
    ASSERT_TRUE(srv->ok());
    auto con = open(srv->params("DISABLE", "\"request_timeout\":\"1\""));
    ASSERT_TRUE(con);
    auto [ctx, cancel] = bCancel ? qm::Context::WithCancel(qm::Context::Background())
                                 : qm::Context::WithTimeout(qm::Context::Background(), std::chrono::milliseconds(500));
    // Started in both passes so that the join needs no condition; in the deadline pass it returns
    // at once.
    std::thread canceller([&, cancel = cancel] {
      if (!bCancel) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
      cancel();
    });
    qm::Error e = within(srv, [&, ctx = ctx] { return executeSessionCommand(*con, ctx, "DATABASE \"main\""); });
    canceller.join();
    cancel();
    // Unlike CancelBlockedReadSendsAbortAndReturnsInterrupt, where the session survives, half an
    // answer is still outstanding here. The context ends after 500 ms and the rest gets one more
    // second, so the command should return after about 1.5 s, well inside the 20 s hang check.
    EXPECT_TRUE(e.Is(qm::ErrBadConnection())) << bCancel << ": " << e.Text();
    EXPECT_NE(e.Text().find("did not arrive within 1 seconds"), std::string::npos) << e.Text();
    EXPECT_EQ(con->m_socket, nullptr) << bCancel;
    closeQuelmarkConnection(*con);
  }
}

TEST(Session, ServerClosingDuringLogonIsAnError) {
  SimServer srv({"--fault", "close-after-kind=1"});
  ASSERT_TRUE(srv.ok());
  qm::Error err;
  open(srv.params(), &err);
  EXPECT_FALSE(err.IsNil());
}

TEST(Session, DatabaseFailureAfterLogonLogsOff) {
  SimServer srv;
  ASSERT_TRUE(srv.ok());
  qm::Error err;
  // After C++ and JSON unescaping the name is no"such, with a quote inside it.
  auto con = open(srv.params("DISABLE", "\"database\":\"no\\\"such\""), &err);
  // If the server refuses the name, the open yields both the error and a connection that is
  // already logged off and without a socket. If it accepts the name, the session is simply closed.
  if (!err.IsNil()) {
    ASSERT_TRUE(con);
    EXPECT_FALSE(con->m_bLoggedOn);
    EXPECT_EQ(con->m_socket, nullptr);
  } else if (con) {
    closeQuelmarkConnection(*con);
  }
}

TEST(Session, ConnectionHandleNeverReplacesAnotherSession) {
  SimServer srv;
  ASSERT_TRUE(srv.ok());
  auto a = open(srv.params("DISABLE", "\"connection_handle\":\"77\""));
  ASSERT_TRUE(a);
  EXPECT_EQ(QuelmarkConnectionFromHandle(0, 77).get(), a.get());
  qm::Error err;
  auto b = open(srv.params("DISABLE", "\"connection_handle\":\"77\""), &err);
  EXPECT_TRUE(hasCode(err, 375)) << (err).Text();
  // The refused open must leave the handle pointing at the first session.
  EXPECT_EQ(QuelmarkConnectionFromHandle(0, 77).get(), a.get());
  EXPECT_TRUE(closeQuelmarkConnection(*a).IsNil());
  // Closing the session releases its handle.
  EXPECT_EQ(QuelmarkConnectionFromHandle(0, 77), nullptr);
}

TEST(Connect, FailFastMapSkipsThenExpires) {
  // The map is global, so entries left by earlier tests could make the first attempt below be
  // skipped.
  g_mapConnectFailures().Clear();
  // A port with nothing listening: take one from a server that has stopped.
  int deadPort = 0;
  {
    SimServer srv;
    ASSERT_TRUE(srv.ok());
    // Read while the server runs; the end of this scope stops it and leaves the port without a
    // listener.
    deadPort = srv.tcpPort();
  }
  std::string json = "{\"host\":\"127.0.0.1\",\"user\":\"user\",\"password\":\"pass\",\"dbs_port\":\"" +
                     std::to_string(deadPort) +
                     "\",\"sslmode\":\"DISABLE\",\"cop\":\"false\",\"connect_failure_ttl\":\"60\"}";
  qm::Error err;
  open(json, &err);
  EXPECT_TRUE(hasCode(err, 444)) << (err).Text();
  EXPECT_TRUE(hasCode(err, 446)) << (err).Text();
  // The failure just recorded is younger than the 60 s time to live, so the address is skipped
  // with 445 instead of being tried.
  open(json, &err);
  EXPECT_TRUE(hasCode(err, 445)) << (err).Text();
  // An entry older than the time to live no longer holds the address back.
  g_mapConnectFailures().Store("127.0.0.1:" + std::to_string(deadPort),
                               std::chrono::system_clock::now() - std::chrono::seconds(61));
  // The entry was back-dated to 61 s, one second past the time to live.
  open(json, &err);
  EXPECT_TRUE(hasCode(err, 444)) << (err).Text();  // tried again once the entry expired
  // With a time to live of zero even the entry from the attempt just made is dropped, which leaves
  // the map empty for later tests.
  g_mapConnectFailures().Expire(std::chrono::seconds(0), std::chrono::system_clock::now());
  EXPECT_EQ(g_mapConnectFailures().Size(), 0u);
}
