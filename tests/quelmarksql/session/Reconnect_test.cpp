// Reconnection: the session-status decoding, the errors that mean a lost
// connection, and lost connections end to end against the simulated server
// (its drop switches drop the line around a request marked QM_DROP).
#include "quelmarksql/session/Reconnect.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <atomic>
#include <optional>
#include <thread>
#include <tuple>
#include <vector>

#include "platform/dbi/Pool.h"
#include "quelmarksql/session/ConParams.h"
#include "quelmarksql/errors/ErrorUtil.h"
#include "quelmarksql/session/LogonController.h"
#include "quelmarksql/errors/Messages.h"
#include "quelmarksql/net/Address.h"
#include "quelmarksql/net/CertCheckHook.h"
#include "quelmarksql/net/NetParams.h"
#include "quelmarksql/net/Socket.h"
#include "quelmarksql/net/TlsSocket.h"
#include "quelmarksql/session/Exchange.h"
#include "quelmarksql/session/NetworkIO.h"
#include "quelmarksql/session/QuelmarkConnection.h"
#include "quelmarksql/session/SessionLifecycle.h"
#include "quelmarksql/codec/RequestMessage.h"
#include "quelmarksql/wire/StatusParcels.h"
#include "quelmarksql/SimServer.h"

using namespace quelmarksql;
using simserver::SimServer;

namespace {

constexpr std::uint16_t FLAVOR_MULTITSR = 128;
constexpr std::uint16_t FLAVOR_MULTIPARTDATA = 140;

bool hasCode(const qm::Error& e, int code) {
  return e.Text().find(qm::Sprintf("[Error %v]", code)) != std::string::npos;
}

// The first error code of a text ("[Error n]"), 0 when there is none.
int firstCode(const qm::Error& e) {
  auto p = e.Text().find("[Error ");
  return p == std::string::npos ? 0 : std::atoi(e.Text().c_str() + p + 7);
}

// Records the waits between attempts instead of sleeping.
struct RecordedSleeps {
  std::vector<std::chrono::seconds> waits;
  ReconnectSleep prev;
  RecordedSleeps() {
    prev = setReconnectSleep([this](const QuelmarkConnection&, std::chrono::seconds s) { waits.push_back(s); });
  }
  ~RecordedSleeps() { setReconnectSleep(prev); }
};

CertCheckResult acceptAll(const NetParams&, int, const socketAddress&, const TlsSocket&) { return {"U", {}}; }

std::shared_ptr<QuelmarkConnection> open(const std::string& json, qm::Error* perr = nullptr) {
  auto p = ParseConParams(json);
  EXPECT_TRUE(p.ok()) << p.error().Text();
  if (!p.ok()) return nullptr;
  auto prev = setCertChecker(&acceptAll);
  auto r = newQuelmarkConnection(std::move(*p));
  setCertChecker(prev);
  if (perr) *perr = r.error();
  else EXPECT_TRUE(r.ok()) << r.error().Text();
  return r.has_value() ? *r : nullptr;
}

// A Start message for one request text, composed as the request layer does.
Bytes startMessage(QuelmarkConnection& con, const std::string& sText, std::uint32_t uRequest = NEW_REQUEST_NUMBER) {
  RequestComposeSettings rs;
  rs.m_sNativeSQL = sText;
  rs.m_uResponseLimit = 1u << 20;
  ServerFeatures f;
  ComposeInput in;
  in.rs = &rs;
  in.features = &f;
  in.partition = partitionOf(con.m_params.M_sPartition);
  std::uint64_t uRow = 0;
  std::vector<Bytes> parcels = composeRequestParcels(in, uRow);
  ControlDataSettings cds;
  cds.m_bSessionSupportsRNP = con.m_bSessionSupportsRNP;
  cds.m_bSessionSupportsRedrive = con.m_bSessionSupportsRedrive;
  cds.m_bSessionShouldUseRedrive = con.m_bSessionShouldUseRedrive;
  cds.uRedrive = con.m_params.M_uRedrive;
  cds.uRedriveCapability = databaseCapableOfRedriveLevel(con);
  return initControlData(con, MESSAGE_KIND_START, uRequest, std::move(parcels), cds);
}

ExchangeResult exchange(QuelmarkConnection& con, Bytes msg) {
  NetworkIO io;
  io.bAbortable = msg[MSG_OFS_KIND] == MESSAGE_KIND_START;
  io.abyMsgToSend = std::move(msg);
  return sendAndReceive(con, io);
}

qm::Error judge(QuelmarkConnection& con, const ExchangeResult& r) {
  if (!r.err.IsNil()) return r.err;
  return processMessageSuccessOrError(con, r.message, true);
}

qm::Error exec(QuelmarkConnection& con, const std::string& sText) {
  return judge(con, exchange(con, startMessage(con, sText)));
}

// The activity count of the first statement of an answer (-1 when unreadable).
std::int64_t activityCount(QuelmarkConnection& con, const Bytes& message) {
  if (message.size() < MESSAGE_HEADER_SIZE + PARCEL_HEADER_SIZE) return -1;
  ByteView first = ByteView(message).subspan(MESSAGE_HEADER_SIZE);
  auto s = getUint16BE(first, 0) == PCLSTMTSTATUS ? processStatementStatusParcel(con, first)
                                                  : processSuccessParcel(con, first);
  return s.has_value() ? static_cast<std::int64_t>(s->uActivityCount) : -1;
}

// Rows in a table: the activity count of a SELECT of it (-1 on failure).
std::int64_t rowCount(QuelmarkConnection& con, const std::string& sTable) {
  ExchangeResult r = exchange(con, startMessage(con, "SELECT a FROM " + sTable));
  if (!judge(con, r).IsNil()) return -1;
  return activityCount(con, r.message);
}

// Ends the sending half of the session's socket: the next write fails with
// a broken pipe and the server sees the line end.
void breakSendingSide(QuelmarkConnection& con) {
  auto* tcp = dynamic_cast<TcpSocket*>(con.m_socket.get());
  ASSERT_NE(tcp, nullptr);
  ::shutdown(tcp->Fd(), SHUT_WR);
}

// The session's socket, which breaks its sending side just before the first
// message of one kind goes out.
class BreakBeforeKindSocket : public Socket {
 public:
  BreakBeforeKindSocket(std::unique_ptr<Socket> inner, std::uint8_t uKind) : m_inner(std::move(inner)), m_uKind(uKind) {}
  qm::Result<std::size_t> Read(std::span<std::uint8_t> aby) override { return m_inner->Read(aby); }
  qm::Error Write(std::span<const std::uint8_t> aby) override {
    if (!m_bBroken && aby.size() > MSG_OFS_KIND && aby[MSG_OFS_KIND] == m_uKind) {
      m_bBroken = true;
      if (auto* tcp = dynamic_cast<TcpSocket*>(m_inner.get())) ::shutdown(tcp->Fd(), SHUT_WR);
    }
    return m_inner->Write(aby);
  }
  void Close() override { m_inner->Close(); }
  std::string LocalAddr() const override { return m_inner->LocalAddr(); }
  std::string RemoteAddr() const override { return m_inner->RemoteAddr(); }

 private:
  std::unique_ptr<Socket> m_inner;
  std::uint8_t m_uKind;
  bool m_bBroken = false;
};

Bytes feature(std::uint16_t uId, Bytes data) {
  Bytes f(4);
  putUint16BE(f, 0, uId);
  putUint16BE(f, 2, static_cast<std::uint16_t>(data.size() + 4));
  f.insert(f.end(), data.begin(), data.end());
  return f;
}

// Feature 7: flag, list length, then the list bytes as given.
Bytes recoveryFeature(std::uint8_t byFlag, std::uint16_t uListLen, Bytes list) {
  Bytes d{byFlag, 0, 0};
  putUint16BE(d, 1, uListLen);
  d.insert(d.end(), list.begin(), list.end());
  return feature(7, d);
}

Bytes entry(std::uint32_t uRequest, std::uint8_t byStatus) {
  Bytes e(5);
  putUint32BE(e, 0, uRequest);
  e[4] = byStatus;
  return e;
}

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes b;
  for (const Bytes& p : parts) b.insert(b.end(), p.begin(), p.end());
  return b;
}

}  // namespace

// ---- session-status parcel ---------------------------------------------------

TEST(SessionStatus, DecodesFeatureSevenAndSkipsOthers) {
  struct Case {
    const char* name;
    Bytes body;
    std::uint8_t byFlag;
    std::map<std::uint32_t, std::uint8_t> known;
  };
  const Case cases[] = {
      {"empty body", {}, 0, {}},
      {"two entries, list of 12 leaves 2 bytes unread",
       recoveryFeature(1, 12, cat({entry(7, 1), entry(9, 2), Bytes{0xEE, 0xEE}})), 1, {{7, 1}, {9, 2}}},
      {"other features skipped by their length", cat({feature(3, {1, 2, 3}), recoveryFeature(0, 5, entry(42, 1)),
                                                      feature(9, {})}),
       0, {{42, 1}}},
      {"flag of the last feature 7, entries of all",
       cat({recoveryFeature(0, 5, entry(1, 1)), recoveryFeature(1, 5, entry(2, 2))}), 1, {{1, 1}, {2, 2}}},
      {"no feature 7", feature(5, {9, 9}), 0, {}},
  };
  for (const Case& c : cases) {
    auto r = processSessionStatusResponseParcel(nullptr, c.body);
    ASSERT_TRUE(r.ok()) << c.name << ": " << r.error().Text();
    EXPECT_EQ(r->byRedriveOrNewRequestOK, c.byFlag) << c.name;
    EXPECT_EQ(r->mapKnownRequests, c.known) << c.name;
  }
}

TEST(SessionStatus, MalformedFeaturesAreRefusedWithoutReadingPastTheBody) {
  Bytes shortLen = feature(7, {1, 0, 0});
  putUint16BE(shortLen, 2, 3);  // below its own 4 header bytes
  Bytes pastEnd = feature(2, {1, 2});
  putUint16BE(pastEnd, 2, 40);
  const std::pair<const char*, Bytes> cases[] = {
      {"cut-off feature header", Bytes{0, 7, 0}},
      {"feature length below 4", shortLen},
      {"feature past the body", pastEnd},
      {"feature 7 shorter than 7 bytes", feature(7, {1, 0})},
      {"entry list past its feature", recoveryFeature(1, 10, entry(1, 1))},
  };
  for (const auto& [name, body] : cases) {
    // A copy of exactly the body's size: a read past it is caught by the sanitizers.
    std::vector<std::uint8_t> exact(body.begin(), body.end());
    auto r = processSessionStatusResponseParcel(nullptr, exact);
    EXPECT_FALSE(r.ok()) << name;
  }
}

TEST(SocketErrorEOF, OnlyAnEndedConnectionCounts) {
  QuelmarkConnection con{ConParams{}};
  const std::pair<qm::Error, bool> cases[] = {
      {qm::Error(), false},
      {qm::ErrEndOfData(), true},
      {makeBadConnectionError(&con, qm::ErrEndOfData(), E_395), true},
      {qm::Error::New("read tcp 127.0.0.1:1->127.0.0.1:2: connection reset by peer"), true},
      {qm::Error::New("write: broken pipe"), true},
      {qm::Error::New("An existing connection was forcibly closed by the remote host"), true},
      {qm::Error::New("the connection was aborted"), true},
      {qm::Error::New("tls: connection closed"), true},
      {qm::Error::New("read: i/o timeout"), false},
      {makeBadConnectionError(&con, {}, E_570), false},  // "Connection is closed": never opened
      {qm::Error::New("Connection reset by peer"), false},  // the texts are matched as written
  };
  for (const auto& [err, bWant] : cases) EXPECT_EQ(socketErrorEOF(err), bWant) << err.Text();
}

// ---- no reconnect: error 301 -------------------------------------------------

TEST(Reconnect, NotAllowedGives301AtOnceAsBadConnection) {
  SimServer srv({"--fault", "drop-before-exec"});
  ASSERT_TRUE(srv.ok());
  RecordedSleeps sleeps;
  auto con = open(srv.params());  // no recoverable protocol, counts 0
  ASSERT_TRUE(con);
  ASSERT_FALSE(con->m_bSessionSupportsRNP);
  qm::Error e = exec(*con, "SELECT 1 /* QM_DROP */");
  EXPECT_EQ(firstCode(e), 301) << e.Text();
  EXPECT_NE(e.Text().find("Lost connection to the Quelmark Database"), std::string::npos) << e.Text();
  EXPECT_TRUE(e.Is(qm::ErrBadConnection()));
  EXPECT_EQ(con->m_nReconnectAttempts, 0);
  EXPECT_TRUE(sleeps.waits.empty());
  EXPECT_EQ(con->m_socket, nullptr);
}

TEST(Reconnect, LossDuringLogonOrLogoffGives301WithoutAttempts) {
  RecordedSleeps sleeps;
  {
    SimServer srv({"--fault", "close-after-kind=3"});  // the Connect message
    ASSERT_TRUE(srv.ok());
    qm::Error e;
    open(srv.params("DISABLE", "\"reconnect_count\":\"3\""), &e);
    EXPECT_EQ(firstCode(e), 301) << e.Text();
    EXPECT_TRUE(e.Is(qm::ErrBadConnection()));
  }
  {
    SimServer srv({"--fault", "close-after-kind=8"});  // the Logoff message
    ASSERT_TRUE(srv.ok());
    auto con = open(srv.params("DISABLE", "\"reconnect_count\":\"3\""));
    ASSERT_TRUE(con);
    qm::Error e = closeQuelmarkConnection(*con);
    EXPECT_EQ(firstCode(e), 301) << e.Text();
    EXPECT_EQ(con->m_nReconnectAttempts, 0);
  }
  {
    // Suppressed by Close before its Logoff.
    SimServer srv({"--fault", "drop-before-exec"});
    ASSERT_TRUE(srv.ok());
    auto con = open(srv.params("DISABLE", "\"reconnect_count\":\"3\""));
    ASSERT_TRUE(con);
    con->m_bSuppressReconnect = true;
    qm::Error e = exec(*con, "SELECT 1 /* QM_DROP */");
    EXPECT_EQ(firstCode(e), 301) << e.Text();
    EXPECT_EQ(con->m_nReconnectAttempts, 0);
  }
  EXPECT_TRUE(sleeps.waits.empty());
}

TEST(Reconnect, PooledConnectionThatCannotRecoverIsDiscarded) {
  SimServer srv({"--fault", "drop-before-exec"});
  ASSERT_TRUE(srv.ok());
  auto pool = qm::dbi::Pool::Open("quelmark", srv.params());
  ASSERT_TRUE(pool.ok()) << pool.error().Text();
  auto conn = (*pool)->Pin(qm::Context::Background());
  ASSERT_TRUE(conn.ok()) << conn.error().Text();
  auto r = (*conn)->Exec(qm::Context::Background(), "SELECT 1 /* QM_DROP */");
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().Is(qm::ErrBadConnection())) << r.error().Text();
  EXPECT_TRUE(hasCode(r.error(), 301)) << r.error().Text();
  // The layer has dropped it: later calls fail without reaching the driver.
  qm::Error e = (*conn)->Ping(qm::Context::Background());
  EXPECT_TRUE(e.Is(qm::dbi::ErrConnDone())) << e.Text();
  (*conn)->Close();
  EXPECT_EQ((*pool)->Stats().open, 0);
  // A new pin opens a fresh, working session.
  auto conn2 = (*pool)->Pin(qm::Context::Background());
  ASSERT_TRUE(conn2.ok()) << conn2.error().Text();
  EXPECT_TRUE((*conn2)->Ping(qm::Context::Background()).IsNil());
  (*conn2)->Close();
  (*pool)->Close();
}

// ---- the reconnect loop ------------------------------------------------------

TEST(Reconnect, AttemptsAndWaitsUntil503WhenTheServerIsGone) {
  struct Case {
    const char* name;
    bool bRNP;
    std::string extra;
    int nAttempts;
    std::vector<std::chrono::seconds> waits;
    const char* mode = "DISABLE";
  };
  using std::chrono::seconds;
  const Case cases[] = {
      {"count 2, interval 0", false, "\"reconnect_count\":\"2\"", 2, {seconds(30)}},
      // Inside TLS the writes and the close on the dead line must fail
      // quietly (no SIGPIPE ends the process).
      {"TLS, count 2", false, "\"reconnect_count\":\"2\"", 2, {seconds(30)}, "REQUIRE"},
      {"count 3, interval 4", false, "\"reconnect_count\":\"3\",\"reconnect_interval\":\"4\"", 3,
       {seconds(4), seconds(4)}},
      {"count 0, interval 7", false, "\"reconnect_interval\":\"7\"", 11, std::vector<seconds>(10, seconds(7))},
      {"recoverable protocol, count and interval 0", true, "\"reconnect_count\":\"0\"", 11,
       std::vector<seconds>(10, seconds(30))},
  };
  for (const Case& c : cases) {
    RecordedSleeps sleeps;
    std::optional<SimServer> srv;
    if (c.bRNP) srv.emplace(std::vector<std::string>{"--fault", "rnp"});
    else srv.emplace();
    ASSERT_TRUE(srv->ok());
    auto con = open(srv->params(c.mode, c.extra));
    ASSERT_TRUE(con) << c.name;
    EXPECT_EQ(con->m_bSessionSupportsRNP, c.bRNP) << c.name;
    EXPECT_EQ(con->m_socket->IsTLS(), std::string(c.mode) == "REQUIRE") << c.name;
    const std::uint32_t uSession = con->m_uSessionNumber;
    srv.reset();  // the server goes away with the session's line
    qm::Error e = exec(*con, "SELECT 1");
    EXPECT_EQ(firstCode(e), 503) << c.name << ": " << e.Text();
    EXPECT_NE(e.Text().find("Unable to reconnect to the Quelmark Database"), std::string::npos);
    EXPECT_TRUE(e.Is(qm::ErrBadConnection())) << c.name;
    EXPECT_EQ(con->m_nReconnectAttempts, c.nAttempts) << c.name;
    EXPECT_EQ(sleeps.waits, c.waits) << c.name;
    EXPECT_EQ(con->m_socket, nullptr) << c.name;
    EXPECT_FALSE(con->m_bReconnectInProgress) << c.name;
    EXPECT_EQ(con->m_uSessionNumber, uSession) << c.name;
  }
}

TEST(Reconnect, LostLogonIsRetriedButARefusedOneIsNot) {
  struct Case {
    const char* name;
    std::vector<std::string> faults;
    bool bWrongPassword;
    int nAttempts;
    std::size_t nWaits;
  };
  const Case cases[] = {
      // Every Reassign loses its line: each attempt fails with a lost
      // connection of its own (no nested reconnect) and the next one follows.
      {"line lost at each Reassign", {"--fault", "drop-before-exec", "--fault", "close-after-kind=2"}, false, 3, 2},
      // The database refuses the logon: trying again cannot help.
      {"logon refused", {"--fault", "drop-before-exec"}, true, 1, 0},
  };
  for (const Case& c : cases) {
    SimServer srv(c.faults);
    ASSERT_TRUE(srv.ok());
    RecordedSleeps sleeps;
    auto con = open(srv.params("DISABLE", "\"reconnect_count\":\"3\""));
    ASSERT_TRUE(con) << c.name;
    if (c.bWrongPassword) con->m_params.M_sPassword = "wrong";
    qm::Error e = exec(*con, "SELECT 1 /* QM_DROP */");
    EXPECT_EQ(firstCode(e), 503) << c.name << ": " << e.Text();
    EXPECT_TRUE(e.Is(qm::ErrBadConnection())) << c.name;
    EXPECT_EQ(con->m_nReconnectAttempts, c.nAttempts) << c.name;
    EXPECT_EQ(sleeps.waits.size(), c.nWaits) << c.name;
    EXPECT_FALSE(con->m_bReconnectInProgress) << c.name;
    EXPECT_EQ(con->m_socket, nullptr) << c.name;
  }
}

TEST(Reconnect, UnansweredReconnectEndsAtLogonTimeout) {
  // The database takes the new line but never answers the Reconnect: the
  // attempt's logon ends at logon_timeout (1 s here), as the first logon
  // would, and the call gets 503. Unbounded, the wait outlasts the test's
  // time limit.
  SimServer srv({"--fault", "drop-before-exec", "--fault", "never-answer=4"});
  ASSERT_TRUE(srv.ok());
  RecordedSleeps sleeps;
  auto con = open(srv.params("DISABLE", "\"reconnect_count\":\"2\",\"logon_timeout\":\"1\""));
  ASSERT_TRUE(con);
  qm::Error e = exec(*con, "SELECT 1 /* QM_DROP */");
  EXPECT_EQ(firstCode(e), 503) << e.Text();
  EXPECT_TRUE(e.Is(qm::ErrBadConnection())) << e.Text();
  EXPECT_GE(con->m_nReconnectAttempts, 1);
  EXPECT_FALSE(con->m_bReconnectInProgress);
  EXPECT_EQ(con->m_socket, nullptr);
}

// A reconnect is part of the request that lost its line: wherever it waits
// (a peer that takes the line and never answers the Reassign or the
// Reconnect, one that sends half an answer and stops, one that is gone,
// between attempts), the request's cancel, its deadline (what
// request_timeout gives it) and a close from another thread end it within a
// second, and logon_timeout bounds each attempt, reconnect_count of them.
TEST(Reconnect, TheRequestsOwnControlsEndItWhereverItWaits) {
  using Clock = std::chrono::steady_clock;
  using std::chrono::milliseconds;
  enum class Ender { Cancel, Deadline, Close, LogonTimeout };
  struct Peer {
    const char* name;
    std::vector<std::string> faults;  // the server's
  };
  const Peer peers[] = {
      {"silent at the Reassign", {"--fault", "drop-before-exec", "--fault", "never-answer=2"}},
      {"silent at the Reconnect", {"--fault", "drop-before-exec", "--fault", "never-answer=4"}},
      {"half an answer to the Reassign", {"--fault", "drop-before-exec", "--fault", "stall-body=2"}},
      {"gone", {"--fault", "drop-before-exec"}},
  };
  struct Case {
    Ender ender;
    int nCode;
    milliseconds bound;
  };
  const Case cases[] = {
      {Ender::Cancel, 530, milliseconds(700)},
      {Ender::Deadline, 317, milliseconds(700)},
      {Ender::Close, 503, milliseconds(700)},
      // Two attempts of at most a second each, a second apart.
      {Ender::LogonTimeout, 503, milliseconds(3000)},
  };
  // The first error of each road reads the debug information for its stack
  // (seconds in a sanitizer's build): a first round of the first peer's
  // cases runs unjudged, so that the rounds after it time their waits alone.
  for (std::size_t uRound = 0; uRound <= std::size(peers); ++uRound) {
    const bool bJudged = uRound > 0;
    const Peer& peer = peers[bJudged ? uRound - 1 : 0];
    for (const Case& c : cases) {
      const bool bGone = std::string(peer.name) == "gone";
      // A peer that is gone refuses at once: logon_timeout has nothing to bound.
      if (bGone && c.ender == Ender::LogonTimeout) continue;
      if (!bJudged && c.ender == Ender::LogonTimeout) continue;
      SCOPED_TRACE(qm::Sprintf("%v, ended by %v%v", peer.name, static_cast<int>(c.ender), bJudged ? "" : " (unjudged)"));
      std::optional<SimServer> srv(std::in_place, peer.faults);
      ASSERT_TRUE(srv->ok());
      // A long wait between attempts: a peer that is gone is waited for there.
      const std::string extra = c.ender == Ender::LogonTimeout
                                    ? "\"reconnect_count\":\"2\",\"reconnect_interval\":\"1\",\"logon_timeout\":\"1\""
                                    : "\"reconnect_count\":\"3\",\"reconnect_interval\":\"60\"";
      auto con = open(srv->params("DISABLE", extra));
      ASSERT_TRUE(con);
      qm::ContextPtr ctx;
      qm::CancelFunc cancel;
      std::tie(ctx, cancel) = c.ender == Ender::Deadline
                                  ? qm::Context::WithTimeout(qm::Context::Background(), c.bound)
                                  : qm::Context::WithCancel(qm::Context::Background());
      // The server goes with the session's line: the request loses it, and
      // every reconnect attempt is refused.
      if (bGone) srv.reset();
      std::atomic<bool> bDone{false};
      qm::Error e;
      const auto t0 = Clock::now();
      std::thread request([&] {
        NetworkIO io;
        io.ctx = ctx;
        io.bAbortable = true;
        io.abyMsgToSend = startMessage(*con, "SELECT 1 /* QM_DROP */");
        e = judge(*con, sendAndReceive(*con, io));
        bDone = true;
      });
      if (c.ender == Ender::Cancel || c.ender == Ender::Close) {
        std::this_thread::sleep_for(c.bound - (Clock::now() - t0));
        if (c.ender == Ender::Cancel) cancel();
        else stopReconnecting(*con);
      }
      const auto limit = t0 + c.bound + std::chrono::seconds(bJudged ? 1 : 30);
      while (!bDone && Clock::now() < limit) std::this_thread::sleep_for(milliseconds(10));
      EXPECT_TRUE(bDone.load()) << "still waiting a second past its bound";
      // Unblock a request that kept waiting (the server goes), then end the test.
      if (!bDone) {
        srv.reset();
        stopReconnecting(*con);
        cancel();
      }
      request.join();
      cancel();
      EXPECT_EQ(firstCode(e), c.nCode) << e.Text();
      EXPECT_TRUE(e.Is(qm::ErrBadConnection())) << e.Text();
      if (c.ender == Ender::Cancel || c.ender == Ender::Deadline)
        EXPECT_NE(e.Text().find("Lost connection to the Quelmark Database"), std::string::npos) << e.Text();
      if (c.ender == Ender::LogonTimeout) EXPECT_EQ(con->m_nReconnectAttempts, 2);
      EXPECT_FALSE(con->m_bReconnectInProgress);
      EXPECT_EQ(con->m_socket, nullptr);
    }
  }
}

// The work a close from another thread ends (a reconnect, a bulk session's
// connect and logon): its context ends with the request's and with the
// close, which also ends work begun after it and the work a nested one runs
// in; a request's own end is no close.
TEST(CloseStoppableWork, TheCloseEndsTheWorkAroundItAndAfterIt) {
  struct Case {
    const char* name;
    bool bNested;      // a second work inside the first
    bool bCloseFirst;  // the close comes before the (inner) work begins
    bool bCancel;      // the request's context ends instead of a close
  };
  const Case cases[] = {
      {"a close during the work", false, false, false},
      {"a close before the work", false, true, false},
      {"the request's cancel", false, false, true},
      {"a close during nested work", true, false, false},
      {"a close before nested work", true, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    QuelmarkConnection con{ConParams{}};
    auto [ctxRequest, cancelRequest] = qm::Context::WithCancel(qm::Context::Background());
    std::optional<CloseStoppableWork> outer;
    if (c.bNested) outer.emplace(con, ctxRequest);
    if (c.bCloseFirst) stopReconnecting(con);
    {
      const CloseStoppableWork work(con, ctxRequest);
      EXPECT_EQ(work.ctx()->Done(), c.bCloseFirst);
      if (c.bCancel) cancelRequest();
      else if (!c.bCloseFirst) stopReconnecting(con);
      EXPECT_TRUE(work.ctx()->Done());
      EXPECT_EQ(work.stopped(), !c.bCancel);
    }
    if (outer) EXPECT_TRUE(outer->ctx()->Done());
    // Work begun after the close ends at once.
    const CloseStoppableWork later(con, nullptr);
    EXPECT_EQ(later.ctx()->Done(), !c.bCancel);
    cancelRequest();
  }
  // Nested work that ends without a close hands the close back.
  QuelmarkConnection con{ConParams{}};
  const CloseStoppableWork outer(con, nullptr);
  { const CloseStoppableWork inner(con, nullptr); }
  EXPECT_FALSE(outer.ctx()->Done());
  stopReconnecting(con);
  EXPECT_TRUE(outer.ctx()->Done());
}

TEST(Reconnect, UnexpectedParcelInTheStatusMessageGives300) {
  SimServer srv({"--fault", "rnp", "--fault", "drop-before-exec", "--fault", "status-extra=71"});
  ASSERT_TRUE(srv.ok());
  auto con = open(srv.params());
  ASSERT_TRUE(con);
  ExchangeResult r = exchange(*con, startMessage(*con, "SELECT 1 /* QM_DROP */"));
  EXPECT_EQ(firstCode(r.err), 300) << r.err.Text();
  EXPECT_NE(r.err.Text().find("Reconnect Response message contains unexpected parcel PCLDATAINFO 71 after reconnect "
                              "to the Quelmark Database"),
            std::string::npos)
      << r.err.Text();
  EXPECT_TRUE(r.err.Is(qm::ErrBadConnection()));
  ASSERT_GE(r.message.size(), MESSAGE_HEADER_SIZE);  // the status message comes back with it
  EXPECT_EQ(r.message[MSG_OFS_KIND], MESSAGE_KIND_RECONNECT);
  EXPECT_EQ(con->m_socket, nullptr);
}

TEST(Reconnect, WithoutRecoverableProtocolTheRequestFailsWith393AndTheSessionLives) {
  SimServer srv({"--fault", "drop-before-exec"});
  ASSERT_TRUE(srv.ok());
  RecordedSleeps sleeps;
  auto con = open(srv.params("DISABLE", "\"reconnect_count\":\"2\""));
  ASSERT_TRUE(con);
  ASSERT_TRUE(exec(*con, "CREATE TABLE t393 (a INTEGER)").IsNil());
  const std::uint32_t uSession = con->m_uSessionNumber;
  qm::Error e = exec(*con, "INSERT INTO t393 VALUES (1) /* QM_DROP */");
  EXPECT_EQ(firstCode(e), 393) << e.Text();
  EXPECT_NE(e.Text().find("Reconnected to the Quelmark Database after a communication failure"), std::string::npos);
  EXPECT_FALSE(e.Is(qm::ErrBadConnection())) << e.Text();
  EXPECT_TRUE(sleeps.waits.empty());  // the first attempt succeeded
  EXPECT_EQ(con->m_nReconnectAttempts, 1);
  EXPECT_EQ(con->m_uSessionNumber, uSession);  // the same session, reassigned
  EXPECT_TRUE(con->m_bLoggedOn);
  EXPECT_EQ(rowCount(*con, "t393"), 0);  // dropped before it ran, and not resent
  EXPECT_TRUE(closeQuelmarkConnection(*con).IsNil());
}

// ---- recovery with the recoverable network protocol ----------------------------

TEST(Recovery, ExecutedRequestIsFetchedNotRunAgain) {
  // Condition 1, on a plain socket and inside TLS (where the status message
  // shares the Reconnect answer's WebSocket frame).
  for (const char* mode : {"DISABLE", "REQUIRE"}) {
    SimServer srv({"--fault", "rnp", "--fault", "drop-after-exec"});
    ASSERT_TRUE(srv.ok());
    RecordedSleeps sleeps;
    auto con = open(srv.params(mode));
    ASSERT_TRUE(con) << mode;
    ASSERT_TRUE(con->m_bSessionSupportsRNP) << mode;
    ASSERT_TRUE(exec(*con, "CREATE TABLE t1 (a INTEGER)").IsNil());
    const std::uint32_t uSession = con->m_uSessionNumber;
    ExchangeResult r = exchange(*con, startMessage(*con, "INSERT INTO t1 VALUES (1) /* QM_DROP */"));
    ASSERT_TRUE(r.err.IsNil()) << mode << ": " << r.err.Text();
    ASSERT_TRUE(judge(*con, r).IsNil()) << mode;
    EXPECT_EQ(activityCount(*con, r.message), 1) << mode;  // the kept answer of the one execution
    EXPECT_EQ(con->m_nReconnectAttempts, 1) << mode;
    EXPECT_EQ(con->m_uSessionNumber, uSession) << mode;
    EXPECT_EQ(con->m_socket->IsTLS(), std::string(mode) == "REQUIRE");
    EXPECT_EQ(rowCount(*con, "t1"), 1) << mode;
    EXPECT_TRUE(closeQuelmarkConnection(*con).IsNil()) << mode;
  }
}

TEST(Recovery, RequestLostBeforeItRanIsResentWithANewNonce) {
  // Condition 3.
  SimServer srv({"--fault", "rnp", "--fault", "drop-before-exec"});
  ASSERT_TRUE(srv.ok());
  auto con = open(srv.params());
  ASSERT_TRUE(con);
  ASSERT_TRUE(exec(*con, "CREATE TABLE t3 (a INTEGER)").IsNil());
  Bytes msg = startMessage(*con, "INSERT INTO t3 VALUES (1) /* QM_DROP */");
  const std::uint64_t uFirstNonce = getUint64BE(msg, MSG_OFS_NONCE);
  const std::uint32_t uRequest = getUint32BE(msg, MSG_OFS_REQUEST_NUMBER);
  ExchangeResult r = exchange(*con, msg);
  EXPECT_TRUE(judge(*con, r).IsNil()) << judge(*con, r).Text();
  EXPECT_EQ(con->m_nReconnectAttempts, 1);
  // The kept message went out again under the same request number with a
  // nonce taken after the logon's own.
  ASSERT_GE(con->m_abyLastSentMsg.size(), MESSAGE_HEADER_SIZE);
  EXPECT_EQ(getUint32BE(con->m_abyLastSentMsg, MSG_OFS_REQUEST_NUMBER), uRequest);
  EXPECT_GT(getUint64BE(con->m_abyLastSentMsg, MSG_OFS_NONCE), uFirstNonce);
  EXPECT_EQ(getUint64BE(con->m_abyLastSentMsg, MSG_OFS_NONCE), con->m_uCryptoNonce.load());
  EXPECT_EQ(rowCount(*con, "t3"), 1);
  EXPECT_TRUE(closeQuelmarkConnection(*con).IsNil());
}

TEST(Recovery, KnownRequestIsNeverSentTwice) {
  // The database ran the INSERT and says so, but cannot hand its answer back
  // (flag 0): the request fails with 392 instead of being run once more.
  SimServer srv({"--fault", "rnp", "--fault", "status-flag=0", "--fault", "drop-after-exec"});
  ASSERT_TRUE(srv.ok());
  auto con = open(srv.params());
  ASSERT_TRUE(con);
  ASSERT_TRUE(exec(*con, "CREATE TABLE t392 (a INTEGER)").IsNil());
  qm::Error e = exec(*con, "INSERT INTO t392 VALUES (1) /* QM_DROP */");
  EXPECT_EQ(firstCode(e), 392) << e.Text();
  EXPECT_NE(e.Text().find("Automatic recovery after socket communication failure was not possible for Start Request "
                          "message"),
            std::string::npos)
      << e.Text();
  EXPECT_TRUE(hasCode(e, 393)) << e.Text();  // the reconnect notice is its cause
  EXPECT_FALSE(e.Is(qm::ErrBadConnection()));
  EXPECT_EQ(rowCount(*con, "t392"), 1);  // committed once, before the drop
  EXPECT_TRUE(closeQuelmarkConnection(*con).IsNil());
}

TEST(Recovery, MultiStatementContinuationIsNotResent) {
  SimServer srv({"--fault", "rnp", "--fault", "status-flag=0"});
  ASSERT_TRUE(srv.ok());
  auto con = open(srv.params());
  ASSERT_TRUE(con);
  const std::uint8_t seq[4] = {0, 2, 0, 0};
  const std::string sText = "REPLACE PROCEDURE p() BEGIN END;";
  ControlDataSettings cds;
  cds.m_bSessionSupportsRNP = true;
  cds.uRedrive = con->m_params.M_uRedrive;
  cds.uRedriveCapability = databaseCapableOfRedriveLevel(*con);
  Bytes msg = initControlData(
      *con, MESSAGE_KIND_START, NEW_REQUEST_NUMBER,
      std::vector<Bytes>{makeParcel(FLAVOR_MULTITSR, {ByteView(seq)}),
                         makeParcel(PCLREQUEST, {ByteView(reinterpret_cast<const std::uint8_t*>(sText.data()),
                                                          sText.size())})},
      cds);
  breakSendingSide(*con);
  ExchangeResult r = exchange(*con, msg);
  EXPECT_EQ(firstCode(r.err), 392) << r.err.Text();
  EXPECT_NE(r.err.Text().find("broken pipe"), std::string::npos) << r.err.Text();
  EXPECT_EQ(con->m_nReconnectAttempts, 1);
  EXPECT_TRUE(exec(*con, "SELECT 1").IsNil());  // the session is usable again
  EXPECT_TRUE(closeQuelmarkConnection(*con).IsNil());
}

TEST(Recovery, LostElicitExchangeIsAbortedWith392) {
  // Condition 2: the line ends while the driver sends elicited data.
  SimServer srv({"--fault", "rnp"});
  ASSERT_TRUE(srv.ok());
  auto con = open(srv.params());
  ASSERT_TRUE(con);
  Bytes start = startMessage(*con, "QM_ELICIT_DATA 3 INTO el1");
  const std::uint32_t uRequest = getUint32BE(start, MSG_OFS_REQUEST_NUMBER);
  ExchangeResult r = exchange(*con, start);
  ASSERT_TRUE(r.err.IsNil()) << r.err.Text();
  ASSERT_GT(r.message.size(), MESSAGE_HEADER_SIZE + 4);
  ASSERT_EQ(getUint16BE(r.message, MESSAGE_HEADER_SIZE), PCLELICITDATA);
  const std::uint8_t chunk[11] = {0, 0, 0, 0, 0, 0, 0, 0, 'a', 'b', 'c'};
  Bytes elicit = makeMessage(*con, MESSAGE_CLASS_REQUEST, MESSAGE_KIND_ELICIT, NEW_CRYPTO_NONCE, uRequest,
                             std::vector<Bytes>{makeParcel(FLAVOR_MULTIPARTDATA, {ByteView(chunk)})});
  breakSendingSide(*con);
  r = exchange(*con, elicit);
  EXPECT_EQ(firstCode(r.err), 392) << r.err.Text();
  EXPECT_NE(r.err.Text().find("not possible for Elicit Request message"), std::string::npos) << r.err.Text();
  ASSERT_GE(r.message.size(), MESSAGE_HEADER_SIZE);
  EXPECT_EQ(r.message[MSG_OFS_KIND], MESSAGE_KIND_ELICIT);  // the database's repeated elicit request
  EXPECT_EQ(con->m_nReconnectAttempts, 1);
  EXPECT_TRUE(exec(*con, "SELECT 1").IsNil());
  EXPECT_TRUE(closeQuelmarkConnection(*con).IsNil());
}

TEST(Recovery, UnansweredUCAbortOfALostElicitExchangeGivesUpTheSession) {
  // Condition 2 again, with a server that swallows every Abort: the UCAbort's
  // answer is awaited for request_timeout (1 s here), then the session, whose
  // stream is out of step, is closed; the failure names the unanswered Abort
  // and is followed by the reconnect notice.
  SimServer srv({"--fault", "rnp", "--fault", "never-answer=7"});
  ASSERT_TRUE(srv.ok());
  auto con = open(srv.params("DISABLE", "\"request_timeout\":\"1\""));
  ASSERT_TRUE(con);
  Bytes start = startMessage(*con, "QM_ELICIT_DATA 3 INTO el2");
  const std::uint32_t uRequest = getUint32BE(start, MSG_OFS_REQUEST_NUMBER);
  ExchangeResult r = exchange(*con, start);
  ASSERT_TRUE(r.err.IsNil()) << r.err.Text();
  ASSERT_GT(r.message.size(), MESSAGE_HEADER_SIZE + 4);
  ASSERT_EQ(getUint16BE(r.message, MESSAGE_HEADER_SIZE), PCLELICITDATA);
  const std::uint8_t chunk[11] = {0, 0, 0, 0, 0, 0, 0, 0, 'a', 'b', 'c'};
  Bytes elicit = makeMessage(*con, MESSAGE_CLASS_REQUEST, MESSAGE_KIND_ELICIT, NEW_CRYPTO_NONCE, uRequest,
                             std::vector<Bytes>{makeParcel(FLAVOR_MULTIPARTDATA, {ByteView(chunk)})});
  breakSendingSide(*con);
  // Without a bound the UCAbort's wait never ends and the test's time limit
  // fails it.
  r = exchange(*con, elicit);
  const std::string sText = r.err.Text();
  EXPECT_EQ(firstCode(r.err), 395) << sText;
  EXPECT_NE(sText.find(qm::Sprintf("the Abort of request %v was not answered within 1 seconds", uRequest)),
            std::string::npos)
      << sText;
  const std::size_t uNotice = sText.find("[Error 393]");
  ASSERT_NE(uNotice, std::string::npos) << sText;
  EXPECT_LT(sText.find("[Error 395]"), uNotice) << sText;
  EXPECT_TRUE(r.err.Is(qm::ErrBadConnection())) << sText;
  ASSERT_GE(r.message.size(), MESSAGE_HEADER_SIZE);
  EXPECT_EQ(r.message[MSG_OFS_KIND], MESSAGE_KIND_ELICIT);  // the database's repeated elicit request
  EXPECT_EQ(con->m_nReconnectAttempts, 1);
  EXPECT_EQ(con->m_socket, nullptr);
}

TEST(Recovery, LostAcknowledgementOfAnUnknownRequestKeepsTheAnswer) {
  // Condition 4: the answer arrived and asked for an acknowledgement; the line
  // ends while it is sent, and the database no longer lists the request.
  SimServer srv({"--fault", "rnp", "--fault", "ack-request", "--fault", "status-forget"});
  ASSERT_TRUE(srv.ok());
  auto con = open(srv.params());
  ASSERT_TRUE(con);
  ASSERT_TRUE(exec(*con, "CREATE TABLE t4 (a INTEGER)").IsNil());
  con->m_socket = std::make_unique<BreakBeforeKindSocket>(std::move(con->m_socket), MESSAGE_KIND_MESSAGERECEIVED);
  ExchangeResult r = exchange(*con, startMessage(*con, "INSERT INTO t4 VALUES (1)"));
  EXPECT_TRUE(judge(*con, r).IsNil()) << judge(*con, r).Text();
  EXPECT_EQ(con->m_nReconnectAttempts, 1);
  EXPECT_EQ(rowCount(*con, "t4"), 1);
  EXPECT_TRUE(closeQuelmarkConnection(*con).IsNil());
}
