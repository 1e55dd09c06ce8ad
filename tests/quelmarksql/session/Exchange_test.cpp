// The Abort of an interrupted request against a scripted peer on a socket
// pair: whatever order and number of answers the peer gives the request and
// its Abort, every later exchange receives its own answer, and a request
// whose whole answer came before the Abort's keeps its outcome. Against the
// simulated server: an Abort that is never answered.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "quelmarksql/SimServer.h"
#include "quelmarksql/net/Socket.h"
#include "quelmarksql/session/ConParams.h"
#include "quelmarksql/session/Exchange.h"
#include "quelmarksql/session/QuelmarkConnection.h"
#include "quelmarksql/session/SessionCommands.h"
#include "quelmarksql/session/SessionLifecycle.h"
#include "quelmarksql/wire/ParcelFlavors.h"
#include "quelmarksql/wire/WireProtocol.h"

using namespace quelmarksql;

namespace {

// The request's answer sent part way: its first uAt bytes when the Start
// comes, the rest nRestMs later (negative: never), as a line slower than
// the answer is long delivers it.
struct Part {
  bool bOn = false;
  std::size_t uAt = 0;
  int nRestMs = 0;
  bool bEnd = false;  // the request's whole answer, else its first part (rows, more to come)
};

// What the peer sends when the Abort arrives, as (kind, marker) pairs; every
// answer carries the aborted request's number. A marker's answer is a
// success with more to fetch; END makes it the request's whole answer, and a
// failure code makes it a failure.
struct Answer {
  std::uint8_t uKind;
  std::string sMarker;
  bool bEnd = false;
  std::uint16_t uFailure = 0;
};

// The peer: holds the first Start unanswered (or sends its answer part
// way), answers the Abort with the script, and answers every later message
// at once with its own kind and request number and a marker naming them.
class ScriptedPeer {
 public:
  ScriptedPeer(int fd, std::vector<Answer> onAbort, Part part = {})
      : m_fd(fd), m_onAbort(std::move(onAbort)), m_part(part) {
    m_thread = std::thread([this] { serve(); });
  }
  ~ScriptedPeer() {
    ::shutdown(m_fd, SHUT_RDWR);
    m_thread.join();
    ::close(m_fd);
  }
  void awaitFirstStart() {
    std::unique_lock<std::mutex> l(m_mu);
    m_cv.wait(l, [&] { return m_bGotStart; });
  }
  static Bytes marker(std::uint8_t uKind, std::uint32_t uRequest) {
    const std::string s = "answer kind " + std::to_string(uKind) + " request " + std::to_string(uRequest);
    return Bytes(s.begin(), s.end());
  }

 private:
  bool readAll(std::uint8_t* p, std::size_t n) {
    while (n > 0) {
      const ssize_t k = ::read(m_fd, p, n);
      if (k <= 0) return false;
      p += k;
      n -= static_cast<std::size_t>(k);
    }
    return true;
  }
  static Bytes answer(std::uint8_t uKind, std::uint32_t uRequest, const Bytes& body, bool bEnd, std::uint16_t uFailure) {
    std::vector<Bytes> parcels;
    if (uFailure != 0) {
      // Statement 1, no information word, the code, the text.
      Bytes b{0, 1, 0, 0, static_cast<std::uint8_t>(uFailure >> 8), static_cast<std::uint8_t>(uFailure),
              0, static_cast<std::uint8_t>(body.size())};
      b.insert(b.end(), body.begin(), body.end());
      parcels.push_back(makeParcel(PCLFAILURE, {ByteView(b)}));
    } else {
      parcels.push_back(makeParcel(PCLSUCCESS, {ByteView(Bytes(14, 0))}));
      parcels.push_back(makeParcel(1000, {body}));
      if (bEnd) parcels.push_back(makeParcel(PCLENDREQUEST, {}));
    }
    return makeMessage(MESSAGE_CLASS_RESPONSE, uKind, 1, 0, uRequest, SESSION_CHARSET_CODE, parcels);
  }
  void write(ByteView b) { ASSERT_EQ(::write(m_fd, b.data(), b.size()), static_cast<ssize_t>(b.size())); }
  void send(std::uint8_t uKind, std::uint32_t uRequest, const Bytes& body, bool bEnd = false,
            std::uint16_t uFailure = 0) {
    write(answer(uKind, uRequest, body, bEnd, uFailure));
  }
  void sendPart(std::uint32_t uRequest) {
    std::vector<Bytes> parcels{makeParcel(PCLSUCCESS, {ByteView(Bytes(14, 0))}),
                               makeParcel(PCLRECORD, {ByteView(Bytes(600, 'r'))})};
    if (m_part.bEnd) parcels.push_back(makeParcel(PCLENDREQUEST, {}));
    const Bytes msg =
        makeMessage(MESSAGE_CLASS_RESPONSE, MESSAGE_KIND_START, 1, 0, uRequest, SESSION_CHARSET_CODE, parcels);
    write(ByteView(msg).first(m_part.uAt));
    {
      std::lock_guard<std::mutex> l(m_mu);
      m_bGotStart = true;
      m_cv.notify_all();
    }
    if (m_part.nRestMs < 0) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(m_part.nRestMs));
    // The client may have given the line up meanwhile.
    (void)::send(m_fd, msg.data() + m_part.uAt, msg.size() - m_part.uAt, MSG_NOSIGNAL);
  }
  void serve() {
    bool bHeld = false;
    for (;;) {
      Bytes h(MESSAGE_HEADER_SIZE);
      if (!readAll(h.data(), h.size())) return;
      const std::uint32_t uLen = (std::uint32_t{h[3]} << 24) | (std::uint32_t{h[4]} << 16) |
                                 (std::uint32_t{h[8]} << 8) | std::uint32_t{h[9]};
      Bytes body(uLen);
      if (uLen && !readAll(body.data(), uLen)) return;
      const std::uint8_t uKind = h[MSG_OFS_KIND];
      const std::uint32_t uRequest = getUint32BE(h, MSG_OFS_REQUEST_NUMBER);
      if (uKind == MESSAGE_KIND_START && !bHeld && m_part.bOn) {
        bHeld = true;
        sendPart(uRequest);
        continue;
      }
      if (uKind == MESSAGE_KIND_START && !bHeld) {
        bHeld = true;
        std::lock_guard<std::mutex> l(m_mu);
        m_bGotStart = true;
        m_cv.notify_all();
        continue;
      }
      if (uKind == MESSAGE_KIND_ABORT) {
        for (const Answer& a : m_onAbort)
          send(a.uKind, uRequest, Bytes(a.sMarker.begin(), a.sMarker.end()), a.bEnd, a.uFailure);
        continue;
      }
      send(uKind, uRequest, marker(uKind, uRequest));
    }
  }
  int m_fd;
  std::vector<Answer> m_onAbort;
  Part m_part;
  std::thread m_thread;
  std::mutex m_mu;
  std::condition_variable m_cv;
  bool m_bGotStart = false;
};

bool contains(const Bytes& b, const Bytes& s) { return std::search(b.begin(), b.end(), s.begin(), s.end()) != b.end(); }

ExchangeResult exchange(QuelmarkConnection& con, std::uint8_t uKind, std::uint32_t uRequest) {
  NetworkIO io;
  io.abyMsgToSend = makeMessage(con, MESSAGE_CLASS_REQUEST, uKind, NEW_CRYPTO_NONCE, uRequest,
                                std::vector<Bytes>{makeParcel(PCLREQUEST, {ByteView(Bytes{'x'})})});
  return sendAndReceive(con, io);
}

// The session is in step: the next request's answer is its own.
void expectNextAnswerIsOwn(QuelmarkConnection& con) {
  ExchangeResult n = exchange(con, MESSAGE_KIND_START, NEW_REQUEST_NUMBER);
  const std::uint32_t uNow = con.m_uCurrentRequestNumber.load();
  ASSERT_TRUE(n.err.IsNil()) << n.err.Text();
  ASSERT_GE(n.message.size(), MESSAGE_HEADER_SIZE);
  EXPECT_EQ(getUint32BE(n.message, MSG_OFS_REQUEST_NUMBER), uNow);
  EXPECT_TRUE(contains(n.message, ScriptedPeer::marker(MESSAGE_KIND_START, uNow)))
      << "request " << uNow << " got another answer";
}

// A request's Start, which the peer holds (or answers part way), cancelled
// once the peer has it (delay later): the exchange's result.
ExchangeResult cancelledStart(QuelmarkConnection& con, ScriptedPeer& peer,
                              std::chrono::milliseconds delay = std::chrono::milliseconds(0)) {
  auto [ctx, cancel] = qm::Context::WithCancel(qm::Context::Background());
  std::thread canceller([&, cancel = cancel] {
    peer.awaitFirstStart();
    std::this_thread::sleep_for(delay);
    cancel();
  });
  NetworkIO io;
  io.ctx = ctx;
  io.bAbortable = true;
  io.abyMsgToSend = makeMessage(con, MESSAGE_CLASS_REQUEST, MESSAGE_KIND_START, NEW_CRYPTO_NONCE, NEW_REQUEST_NUMBER,
                                std::vector<Bytes>{makeParcel(PCLREQUEST, {ByteView(Bytes{'x'})})});
  ExchangeResult r = sendAndReceive(con, io);
  canceller.join();
  return r;
}

}  // namespace

TEST(AbortedRequest, EveryLaterExchangeReceivesItsOwnAnswer) {
  const std::uint8_t S = MESSAGE_KIND_START, A = MESSAGE_KIND_ABORT;
  struct Case {
    const char* name;
    std::vector<Answer> onAbort;
    bool bContinueOfAborted;  // the aborted request's spool is freed by a Continue first
    bool bKeepsOutcome = false;  // the request's own answer, not the interruption
  } cases[] = {
      {"the request's answer, then the Abort's (they crossed)", {{S, "late rows"}, {A, "abort done"}}, false},
      {"crossed, then a Continue of the aborted request", {{S, "late rows"}, {A, "abort done"}}, true},
      {"the Abort's answer alone", {{A, "abort done"}}, false},
      {"the Abort's answer, then the request's late failure", {{A, "abort done"}, {S, "late failure"}}, false},
      {"Abort first, then late failure, then a Continue", {{A, "abort done"}, {S, "late failure"}}, true},
      {"the interrupted request answers once", {{S, "interrupted"}}, false},
      {"the request's whole answer, then the Abort's", {{S, "whole", true}, {A, "abort done"}}, false, true},
      {"the request's own failure, then the Abort's", {{S, "no table", false, 3807}, {A, "abort done"}}, false, true},
      {"the request's failure for the Abort itself", {{S, "aborted", false, 3110}}, false},
      // 3514 shares the Abort's SQLSTATE, but it is the answer of the
      // application's own ROLLBACK or ABORT: that ran.
      {"the rollback's own 3514, then the Abort's", {{S, "rolled back", false, 3514}, {A, "abort done"}}, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    ScriptedPeer peer(fds[1], c.onAbort);
    QuelmarkConnection con(ConParams{});
    con.m_socket = TcpSocket::FromFd(fds[0]);
    ExchangeResult r = cancelledStart(con, peer);
    const std::uint32_t uAborted = con.m_uCurrentRequestNumber.load();
    EXPECT_TRUE(r.bAbortSent);
    if (c.bKeepsOutcome) {
      EXPECT_TRUE(r.err.IsNil()) << r.err.Text();
    } else {
      EXPECT_NE(r.err.Text().find("[Error 530]"), std::string::npos) << r.err.Text();
    }
    ASSERT_GE(r.message.size(), MESSAGE_HEADER_SIZE);
    EXPECT_EQ(getUint32BE(r.message, MSG_OFS_REQUEST_NUMBER), uAborted);
    if (c.bKeepsOutcome) EXPECT_EQ(r.message[MSG_OFS_KIND], S);

    if (c.bContinueOfAborted) {
      ExchangeResult k = exchange(con, MESSAGE_KIND_CONTINUE, uAborted);
      ASSERT_TRUE(k.err.IsNil()) << k.err.Text();
      EXPECT_TRUE(contains(k.message, ScriptedPeer::marker(MESSAGE_KIND_CONTINUE, uAborted)));
    }
    for (int i = 0; i < 3; ++i) expectNextAnswerIsOwn(con);
    con.m_socket.reset();
  }
}

TEST(AbortedRequest, TheAbortsOwnAnswerAfterTheRequestsWholeAnswerIsReadAtOnceAndJudged) {
  // The request's whole answer crossed the Abort: the Abort's own answer is
  // read before the call returns. Saying it ended nothing, the request's
  // answer is the outcome; a failure of the Abort's is told as the
  // interruption's cause; none within request_timeout (1 s here), or an
  // answer that is not the Abort's, gives the session up, its outcome untold.
  const std::uint8_t S = MESSAGE_KIND_START, A = MESSAGE_KIND_ABORT;
  struct Case {
    const char* name;
    std::vector<Answer> onAbort;
    const char* sWant;  // in the error; none: no error, the request's answer kept
    bool bGivenUp = false;
  } cases[] = {
      {"whole answer, then the Abort's success", {{S, "whole", true}, {A, "abort done"}}, nullptr},
      {"own failure, then the Abort's success", {{S, "no table", false, 3807}, {A, "abort done"}}, nullptr},
      {"whole answer, then the Abort's failure", {{S, "whole", true}, {A, "rolled back", false, 3110}},
       "[Error 3110]"},
      {"whole answer, the Abort unanswered", {{S, "whole", true}}, "was not answered within 1 seconds", true},
      {"whole answer, then another request's answer", {{S, "whole", true}, {S, "stray", true}}, "did not come", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    ScriptedPeer peer(fds[1], c.onAbort);
    ConParams params;
    params.M_uRequestTimeout = 1;
    QuelmarkConnection con(params);
    con.m_socket = TcpSocket::FromFd(fds[0]);
    ExchangeResult r = cancelledStart(con, peer);
    EXPECT_TRUE(r.bAbortSent);
    EXPECT_EQ(r.bAbortFoundNothing, c.sWant == nullptr);
    if (!c.sWant) {
      EXPECT_TRUE(r.err.IsNil()) << r.err.Text();
      ASSERT_GE(r.message.size(), MESSAGE_HEADER_SIZE);
      EXPECT_EQ(r.message[MSG_OFS_KIND], S);
    } else {
      EXPECT_NE(r.err.Text().find(c.sWant), std::string::npos) << r.err.Text();
      EXPECT_EQ(r.err.Is(qm::ErrBadConnection()), c.bGivenUp) << r.err.Text();
      EXPECT_EQ(r.bAnswered, !c.bGivenUp);
      EXPECT_LT(r.err.Text().find("[Error 530]"), r.err.Text().find(c.sWant)) << r.err.Text();
    }
    if (c.bGivenUp) {
      EXPECT_EQ(con.m_socket, nullptr);
      continue;
    }
    // Nothing is left over.
    expectNextAnswerIsOwn(con);
    con.m_socket.reset();
  }
}

TEST(AbortedRequest, AnAnswerTheCancelMeetsPartWayIsReadToItsEndWithinTheAbortsBound) {
  // The cancel comes while the request's answer is arriving (in its header,
  // in its first parcel's header, in its body): the rest is read within
  // the Abort's bound (request_timeout, 1 s here), then the Abort goes out
  // and the answer is judged as one that crossed it; the session stays in
  // step. A rest that does not come within the bound gives the session up,
  // told after the interruption.
  const std::uint8_t A = MESSAGE_KIND_ABORT;
  struct Case {
    const char* name;
    Part part;
    const char* sWant;  // in the error; none: no error, the request's answer kept
    bool bGivenUp = false;
  } cases[] = {
      {"in the header, whole answer", {true, 20, 300, true}, nullptr},
      {"in a parcel's header, first part", {true, MESSAGE_HEADER_SIZE + 2, 300, false}, "ran to its end before"},
      {"in the body, first part", {true, 400, 300, false}, "ran to its end before"},
      {"in the body, the rest too late", {true, 400, 1600, false}, "did not arrive within 1 seconds", true},
      {"in the header, the rest never", {true, 20, -1, true}, "the rest of the message header did not arrive", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    ScriptedPeer peer(fds[1], {{A, "abort done"}}, c.part);
    ConParams params;
    params.M_uRequestTimeout = 1;
    QuelmarkConnection con(params);
    con.m_socket = TcpSocket::FromFd(fds[0]);
    const auto t0 = std::chrono::steady_clock::now();
    // The cancel comes once the first part has been read.
    ExchangeResult r = cancelledStart(con, peer, std::chrono::milliseconds(100));
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(2000));
    if (!c.sWant) {
      EXPECT_TRUE(r.err.IsNil()) << r.err.Text();
      EXPECT_TRUE(r.bAbortSent && r.bAbortFoundNothing);
      ASSERT_GE(r.message.size(), MESSAGE_HEADER_SIZE);
      EXPECT_EQ(r.message[MSG_OFS_KIND], MESSAGE_KIND_START);
    } else {
      EXPECT_NE(r.err.Text().find(c.sWant), std::string::npos) << r.err.Text();
      EXPECT_LT(r.err.Text().find("[Error 530]"), r.err.Text().find(c.sWant)) << r.err.Text();
      EXPECT_EQ(r.err.Is(qm::ErrBadConnection()), c.bGivenUp) << r.err.Text();
      EXPECT_EQ(r.bAbortSent, !c.bGivenUp);
    }
    if (c.bGivenUp) {
      EXPECT_EQ(con.m_socket, nullptr);
      continue;
    }
    expectNextAnswerIsOwn(con);
    con.m_socket.reset();
  }
}

TEST(AbortedRequest, UnansweredAbortGivesUpTheSessionAtRequestTimeout) {
  // The server swallows every Abort and the request runs on: the Abort's own
  // wait ends at request_timeout (1 s here), the interrupted call still
  // reports its interruption, with the unanswered Abort as its cause, and the
  // session, whose stream is out of step, is closed.
  struct Case {
    const char* name;
    bool bCancel;  // else the request's own deadline interrupts it
    int nCode;
  } cases[] = {{"cancelled", true, 530}, {"deadline", false, 531}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    simserver::SimServer srv({"--fault", "never-answer=7"});
    ASSERT_TRUE(srv.ok());
    auto p = ParseConParams(srv.params("DISABLE", "\"request_timeout\":\"1\""));
    ASSERT_TRUE(p.ok()) << p.error().Text();
    auto con = newQuelmarkConnection(std::move(*p));
    ASSERT_TRUE(con.ok()) << con.error().Text();
    auto [ctx, cancel] = c.bCancel ? qm::Context::WithCancel(qm::Context::Background())
                                   : qm::Context::WithTimeout(qm::Context::Background(), std::chrono::milliseconds(300));
    std::thread canceller([&, cancel = cancel] {
      if (!c.bCancel) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      cancel();
    });
    // Longer than the test's time limit: an unbounded wait fails the test.
    const qm::Error e = executeSessionCommand(**con, ctx, "SLEEP 600");
    canceller.join();
    cancel();
    const std::string sText = e.Text();
    const std::size_t uInterrupt = sText.find(qm::Sprintf("[Error %v]", c.nCode));
    const std::size_t uAbort = sText.find("[Error 395]");
    ASSERT_NE(uInterrupt, std::string::npos) << sText;
    ASSERT_NE(uAbort, std::string::npos) << sText;
    EXPECT_LT(uInterrupt, uAbort) << sText;
    EXPECT_NE(sText.find("was not answered within 1 seconds"), std::string::npos) << sText;
    EXPECT_TRUE(e.Is(qm::ErrBadConnection())) << sText;
    EXPECT_EQ((*con)->m_socket, nullptr);
    const qm::Error eNext = pingQuelmarkConnection(**con, qm::Context::Background());
    EXPECT_NE(eNext.Text().find("[Error 570]"), std::string::npos) << eNext.Text();
  }
}

TEST(Acknowledgement, UnansweredCancelGivesUpTheSessionAtRequestTimeout) {
  // The server asks for an acknowledgement of every answer and never answers
  // the Continue that cancels the rest: the wait for that answer ends at
  // request_timeout (1 s here) and the session, whose stream would be one
  // answer behind, is closed.
  simserver::SimServer srv({"--fault", "ack-request", "--fault", "never-answer=6"});
  ASSERT_TRUE(srv.ok());
  auto p = ParseConParams(srv.params("DISABLE", "\"request_timeout\":\"1\""));
  ASSERT_TRUE(p.ok()) << p.error().Text();
  auto con = newQuelmarkConnection(std::move(*p));
  ASSERT_TRUE(con.ok()) << con.error().Text();
  // Unbounded, the wait outlasts the test's time limit.
  const qm::Error e = executeSessionCommand(**con, qm::Context::Background(), "SELECT 1");
  const std::string sText = e.Text();
  EXPECT_NE(sText.find("[Error 395]"), std::string::npos) << sText;
  EXPECT_NE(sText.find("the acknowledgement of request"), std::string::npos) << sText;
  EXPECT_NE(sText.find("was not answered within 1 seconds"), std::string::npos) << sText;
  EXPECT_TRUE(e.Is(qm::ErrBadConnection())) << sText;
  EXPECT_EQ((*con)->m_socket, nullptr);
}
