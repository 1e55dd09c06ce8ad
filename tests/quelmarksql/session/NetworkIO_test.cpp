#include "quelmarksql/session/Exchange.h"
#include "quelmarksql/session/NetworkIO.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "hwquelgss/Davudor.h"
#include "quelmarksql/SimServer.h"
#include "quelmarksql/session/ConParams.h"
#include "quelmarksql/net/Socket.h"
#include "quelmarksql/session/QuelmarkConnection.h"
#include "quelmarksql/session/SessionCommands.h"
#include "quelmarksql/session/SessionLifecycle.h"

using namespace quelmarksql;

TEST(WebSocketFrame, HeaderByLength) {
  EXPECT_EQ(makeWebSocketFrameHeader(125), (Bytes{0x82, 0x7D}));
  EXPECT_EQ(makeWebSocketFrameHeader(126), (Bytes{0x82, 0x7E, 0x00, 0x7E}));
  EXPECT_EQ(makeWebSocketFrameHeader(65535), (Bytes{0x82, 0x7E, 0xFF, 0xFF}));
  EXPECT_EQ(makeWebSocketFrameHeader(70000), (Bytes{0x82, 0x7F, 0, 0, 0, 0, 0x00, 0x01, 0x11, 0x70}));
  EXPECT_EQ(webSocketFrameHeaderLength(0x7D), 2u);
  EXPECT_EQ(webSocketFrameHeaderLength(0xFE), 4u);
  EXPECT_EQ(webSocketFrameHeaderLength(0x7F), 10u);
}

TEST(Protection, RulesOutsideTLS) {
  struct Case {
    std::uint8_t kind;
    bool encrypt;
    std::uint8_t secReq, confReq;
    bool protect, conf;
  } cases[] = {
      {MESSAGE_KIND_CONNECT, false, 0, 0, true, true},   {MESSAGE_KIND_RECONNECT, false, 0, 0, true, true},
      {MESSAGE_KIND_ASSIGN, true, 1, 1, false, false},   {MESSAGE_KIND_CONFIG, true, 1, 1, false, false},
      {MESSAGE_KIND_SSO, true, 1, 1, false, false},      {MESSAGE_KIND_START, false, 1, 0, true, false},
      {MESSAGE_KIND_START, false, 0, 0, false, false},   {MESSAGE_KIND_START, true, 0, 0, true, true},
      {MESSAGE_KIND_LOGOFF, false, 1, 1, true, true},
  };
  for (const auto& c : cases) {
    ProtectionChoice pc = chooseProtection(c.kind, c.encrypt, c.secReq, c.confReq);
    EXPECT_EQ(pc.bProtect, c.protect) << int(c.kind);
    EXPECT_EQ(pc.bConfidential, c.conf) << int(c.kind);
  }
}

namespace {

// A session whose socket is one end of a socketpair.
struct PairSession {
  PairSession() : con(ConParams{}) {
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    con.m_socket = TcpSocket::FromFd(fds[0]);
    peer = fds[1];
  }
  ~PairSession() { ::close(peer); }
  void send(const Bytes& b) { ASSERT_EQ(::write(peer, b.data(), b.size()), static_cast<ssize_t>(b.size())); }
  QuelmarkConnection con;
  int peer = -1;
};

}  // namespace

TEST(Receive, ControlDataIsStrippedAndActedOn) {
  PairSession s;
  std::uint8_t len[4] = {0, 0, 0, 20};
  Bytes ctl1 = makeParcel(197, {ByteView(len)});
  Bytes ctl2 = makeParcel(214, {});
  Bytes ctl3 = makeParcel(198, {ByteView(len)});
  Bytes ok = makeParcel(PCLSUCCESS, {});
  Bytes msg = makeMessage(MESSAGE_CLASS_RESPONSE, MESSAGE_KIND_START, 1, 0, 1, 191,
                          std::vector<Bytes>{ok, ctl1, ctl2, ctl3});
  putUint32BE(msg, MSG_OFS_CONTROL_DATA_LEN, 20);
  s.send(msg);
  NetworkIO io;
  ExchangeResult r = receiveMessage(s.con, io, {});
  ASSERT_TRUE(r.err.IsNil()) << (r.err).Text();
  EXPECT_EQ(r.message.size(), msg.size() - 20);
  EXPECT_TRUE(s.con.m_bSessionSupportsRNP);
}

TEST(Receive, ControlDataLengthPastMessageIsAnError) {
  PairSession s;
  Bytes msg = makeMessage(MESSAGE_CLASS_RESPONSE, MESSAGE_KIND_START, 1, 0, 1, 191,
                          std::vector<Bytes>{makeParcel(PCLSUCCESS, {})});
  putUint32BE(msg, MSG_OFS_CONTROL_DATA_LEN, 1000);
  s.send(msg);
  NetworkIO io;
  EXPECT_FALSE(receiveMessage(s.con, io, {}).err.IsNil());
}

TEST(Receive, InTransactionFlagOnlyWhileLoggedOn) {
  for (bool loggedOn : {false, true}) {
    PairSession s;
    s.con.m_bLoggedOn = loggedOn;
    Bytes msg = makeMessage(MESSAGE_CLASS_RESPONSE, MESSAGE_KIND_START, 1, 0, 1, 191,
                            std::vector<Bytes>{makeParcel(PCLSUCCESS, {})});
    msg[MSG_OFS_BYTE5] = 1;
    s.send(msg);
    NetworkIO io;
    ASSERT_TRUE(receiveMessage(s.con, io, {}).err.IsNil());
    EXPECT_EQ(s.con.m_bInTransaction, loggedOn);
  }
}

TEST(Receive, PartialHeaderTimeoutCountsAsLostConnection) {
  PairSession s;
  s.send(Bytes(20, 0));  // 20 of the 52 header bytes, then silence
  auto [ctx, cancel] = qm::Context::WithTimeout(qm::Context::Background(), std::chrono::milliseconds(100));
  NetworkIO io;
  io.ctx = ctx;
  ExchangeResult r = receiveMessage(s.con, io, {});
  cancel();
  ASSERT_FALSE(r.err.IsNil());
  EXPECT_TRUE(r.err.Is(qm::ErrBadConnection())) << (r.err).Text();
  EXPECT_EQ(s.con.m_socket, nullptr);  // closed: the stream cannot be resynchronised
}

TEST(Receive, HeaderTimeoutWithNothingReadKeepsTheSocket) {
  PairSession s;
  s.con.m_socket->SetReadDeadline(std::chrono::steady_clock::now() + std::chrono::milliseconds(50));
  NetworkIO io;
  auto h = receiveMessageHeader(s.con, io);
  ASSERT_FALSE(h.ok());
  EXPECT_NE(h.error().Text().find("[Error 395]"), std::string::npos) << (h.error()).Text();
  EXPECT_NE(s.con.m_socket, nullptr);
}

TEST(Send, NoSocketGives570AsBadConnection) {
  QuelmarkConnection con{ConParams{}};
  NetworkIO io;
  io.abyMsgToSend = makeMessage(con, MESSAGE_CLASS_REQUEST, MESSAGE_KIND_START, NEW_CRYPTO_NONCE, NEW_REQUEST_NUMBER,
                                std::vector<Bytes>{});
  ExchangeResult r = sendAndReceive(con, io);
  EXPECT_TRUE(r.err.Is(qm::ErrBadConnection()));
  EXPECT_NE(r.err.Text().find("[Error 570]"), std::string::npos) << (r.err).Text();
  closeSocket(con, true);  // only logs
}

TEST(Send, CancelledContextSendsNothing) {
  PairSession s;
  auto [ctx, cancel] = qm::Context::WithCancel(qm::Context::Background());
  cancel();
  NetworkIO io;
  io.ctx = ctx;
  io.abyMsgToSend = makeMessage(s.con, MESSAGE_CLASS_REQUEST, MESSAGE_KIND_START, NEW_CRYPTO_NONCE,
                                NEW_REQUEST_NUMBER, std::vector<Bytes>{});
  ExchangeResult r = sendAndReceive(s.con, io);
  EXPECT_NE(r.err.Text().find("[Error 530]"), std::string::npos) << (r.err).Text();
  std::uint8_t b;
  EXPECT_EQ(::recv(s.peer, &b, 1, MSG_DONTWAIT), -1);  // nothing was written
}

TEST(Receive, SpareBufferHoldsTheNextMessageExactly) {
  // The storage a caller hands over may be larger or smaller than the next
  // message and is full of old bytes: the message comes back byte for byte,
  // and control data is still stripped.
  struct Case {
    const char* what;
    std::size_t uSpareSize, uSpareCapacity, uBody;
    bool bControlData;
    bool bInSpare = false;  // the message lies in the spare's storage
  } cases[] = {
      {"no spare", 0, 0, 3000, false},
      {"spare larger than the message", 9000, 9000, 100, false, true},
      {"spare much smaller", 60, 60, 5000, false},
      {"spare capacity enough, size short", 52, 12000, 4000, false, true},
      {"spare exactly the message", 52 + 2000 + 4, 52 + 2000 + 4, 2000, false, true},
      {"spare larger, with control data", 9000, 9000, 700, true, true},
      {"empty body", 500, 500, 0, false},
      // A short answer's storage, kept empty: the header is read into it too.
      {"empty spare, message fits", 0, 2048, 500, false, true},
      {"empty spare, message larger", 0, 1500, 5000, false},
      {"empty spare below a short message", 0, 100, 30, false},
  };
  for (const Case& c : cases) {
    PairSession s;
    Bytes body(c.uBody);
    for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<std::uint8_t>(i * 7 + 3);
    std::vector<Bytes> parcels;
    if (c.uBody > 0) parcels.push_back(makeParcel(PCLRECORD, {ByteView(body)}));
    std::uint8_t len[4] = {0, 0, 0, 20};
    if (c.bControlData) {
      parcels.push_back(makeParcel(197, {ByteView(len)}));
      parcels.push_back(makeParcel(214, {}));
      parcels.push_back(makeParcel(198, {ByteView(len)}));
    }
    Bytes msg = makeMessage(MESSAGE_CLASS_RESPONSE, MESSAGE_KIND_CONTINUE, 1, 0, 1, 191, parcels);
    if (c.bControlData) putUint32BE(msg, MSG_OFS_CONTROL_DATA_LEN, 20);
    s.send(msg);
    NetworkIO io;
    io.abyReceiveBuffer.reserve(c.uSpareCapacity);
    io.abyReceiveBuffer.assign(c.uSpareSize, 0xEE);
    const std::uint8_t* pSpare = io.abyReceiveBuffer.data();
    ExchangeResult r = receiveMessage(s.con, io, {});
    ASSERT_TRUE(r.err.IsNil()) << c.what << ": " << r.err.Text();
    if (c.bControlData) msg.resize(msg.size() - 20);
    EXPECT_EQ(r.message, msg) << c.what;
    if (c.bInSpare) EXPECT_EQ(r.message.data(), pSpare) << c.what;
    EXPECT_TRUE(io.abyReceiveBuffer.empty()) << c.what;
    EXPECT_EQ(s.con.m_bSessionSupportsRNP, c.bControlData) << c.what;
  }
}

TEST(Receive, BodyCutShortLeavesNoOldBytes) {
  // The peer goes after 300 of 1000 body bytes: the read fails as a lost
  // connection, and what never arrived reads as zeros, not as the bytes the
  // spare storage held before.
  for (bool bSpare : {false, true}) {
    PairSession s;
    Bytes msg = makeMessage(MESSAGE_CLASS_RESPONSE, MESSAGE_KIND_CONTINUE, 1, 0, 1, 191,
                            std::vector<Bytes>{makeParcel(PCLRECORD, {ByteView(Bytes(996, 0x5A))})});
    ASSERT_EQ(msg.size(), MESSAGE_HEADER_SIZE + 1000);
    s.send(Bytes(msg.begin(), msg.begin() + MESSAGE_HEADER_SIZE + 300));
    ::shutdown(s.peer, SHUT_WR);
    NetworkIO io;
    io.socket = s.con.m_socket.get();  // the session keeps its socket
    if (bSpare) io.abyReceiveBuffer.assign(4000, 0xEE);
    auto h = receiveMessageHeader(s.con, io);
    ASSERT_TRUE(h.ok()) << h.error().Text();
    auto b = receiveMessageBody(s.con, io, std::move(*h));
    ASSERT_FALSE(b.ok());
    EXPECT_TRUE(b.error().Is(qm::ErrBadConnection())) << b.error().Text();
    EXPECT_NE(b.error().Text().find("[Error 394]"), std::string::npos) << b.error().Text();
    ASSERT_TRUE(b.has_value());
    Bytes expected(msg.begin(), msg.begin() + MESSAGE_HEADER_SIZE + 300);
    expected.resize(msg.size(), 0);
    EXPECT_EQ(*b, expected) << bSpare;
  }
}

TEST(Receive, HugeBodyLengthIsRefusedWithASpareBuffer) {
  PairSession s;
  Bytes msg = makeMessage(MESSAGE_CLASS_RESPONSE, MESSAGE_KIND_CONTINUE, 1, 0, 1, 191, std::vector<Bytes>{});
  setMessageBodyLength(msg, MAX_RECEIVED_BODY + 1);
  s.send(msg);
  NetworkIO io;
  io.abyReceiveBuffer.assign(1000, 0xEE);
  ExchangeResult r = receiveMessage(s.con, io, {});
  ASSERT_FALSE(r.err.IsNil());
  EXPECT_TRUE(r.err.Is(qm::ErrBadConnection())) << r.err.Text();
  EXPECT_TRUE(io.abyReceiveBuffer.empty());
}

TEST(Receive, StorageGrowsWithTheBytesThatArrive) {
  // A header claiming 200 MiB followed by 100 bytes and the end of the
  // stream: the read fails as a lost connection having stored about what
  // arrived, not the claimed length.
  PairSession s;
  Bytes msg = makeMessage(MESSAGE_CLASS_RESPONSE, MESSAGE_KIND_CONTINUE, 1, 0, 1, 191,
                          std::vector<Bytes>{makeParcel(PCLRECORD, {ByteView(Bytes(96, 0x5A))})});
  setMessageBodyLength(msg, 200u << 20);
  s.send(msg);
  ::shutdown(s.peer, SHUT_WR);
  NetworkIO io;
  io.socket = s.con.m_socket.get();
  auto h = receiveMessageHeader(s.con, io);
  ASSERT_TRUE(h.ok()) << h.error().Text();
  auto b = receiveMessageBody(s.con, io, std::move(*h));
  ASSERT_FALSE(b.ok());
  EXPECT_TRUE(b.error().Is(qm::ErrBadConnection())) << b.error().Text();
  ASSERT_TRUE(b.has_value());
  EXPECT_LT(b->capacity(), std::size_t{16} << 20);
  EXPECT_TRUE(std::equal(msg.begin() + MESSAGE_HEADER_SIZE, msg.end(), b->begin() + MESSAGE_HEADER_SIZE));
}

TEST(Receive, LongMessageArrivesWhole) {
  // Past the size whose storage is made at once, the storage grows as the
  // bytes come; the message is whole, with or without a smaller spare.
  for (std::size_t uSpare : {std::size_t{0}, std::size_t{5} << 20}) {
    PairSession s;
    Bytes body((std::size_t{9} << 20) + 123);
    for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<std::uint8_t>(i * 13 + i / 4099);
    Bytes msg = makeMessage(MESSAGE_CLASS_RESPONSE, MESSAGE_KIND_CONTINUE, 1, 0, 1, 191,
                            std::vector<Bytes>{makeParcel(PCLRECORD, {ByteView(body)})});
    std::thread writer([&] { s.send(msg); });
    NetworkIO io;
    io.abyReceiveBuffer.reserve(uSpare);
    ExchangeResult r = receiveMessage(s.con, io, {});
    writer.join();
    ASSERT_TRUE(r.err.IsNil()) << r.err.Text();
    EXPECT_TRUE(r.message == msg) << uSpare;
  }
}

namespace {

// A security context that "protects" by copying, and reports the
// confidentiality it is told to: what a mechanism that cannot encrypt does.
class CopyingSecurity : public hwquelgss::Davudor {
 public:
  explicit CopyingSecurity(std::int32_t nConf) : m_nConf(nConf) {}
  std::string FormatAvailableMechs() override { return {}; }
  hwquelgss::QmgssStatus GssAppendCommonMechsList(hwquelgss::ByteSpan, bool) override { return {}; }
  hwquelgss::QmgssStatus GssCall(hwquelgss::ByteSpan, hwquelgss::Bytes&) override { return {}; }
  bool GssGenCredFromLogon() override { return false; }
  hwquelgss::QmgssStatus GssGetActualMechName(std::string&) override { return {}; }
  hwquelgss::QmgssStatus GssInit(std::string_view, std::string_view, std::string_view, std::uint32_t&) override {
    return {};
  }
  hwquelgss::QmgssStatus GssSetGtwNegomechLevel(std::uint32_t) override { return {}; }
  hwquelgss::QmgssStatus GssSetMechCharSet(std::uint8_t) override { return {}; }
  hwquelgss::QmgssStatus GssSetUserMechInfo(std::string_view, std::string_view) override { return {}; }
  hwquelgss::QmgssStatus GssTerm() override { return {}; }
  hwquelgss::QmgssStatus GssUnwrap(hwquelgss::ByteSpan in, std::int32_t& confState, std::uint32_t& qopState,
                                   hwquelgss::Bytes& out) override {
    out.assign(in.begin(), in.end());
    confState = m_nConf;
    qopState = 0;
    return {};
  }
  hwquelgss::QmgssStatus GssWrap(std::int32_t, std::uint32_t, hwquelgss::ByteSpan in, std::int32_t& confState,
                                 hwquelgss::Bytes& out) override {
    out.assign(in.begin(), in.end());
    confState = m_nConf;
    return {};
  }

 private:
  std::int32_t m_nConf;
};

bool isSecurityError(const qm::Error& e) { return e.Text().find("[Quelmark Security]") != std::string::npos; }

}  // namespace

// A body that was to be encrypted never goes out readable: when the
// security context could not encrypt it, nothing is sent.
TEST(Send, UnencryptedBodyIsNotSentWhenConfidentialityWasAsked) {
  for (std::int32_t nConf : {0, 1}) {
    PairSession s;
    s.con.m_pSecurity = std::make_unique<CopyingSecurity>(nConf);
    s.con.m_uSecurityRequired = 1;
    s.con.m_uConfidentialityRequired = 1;
    NetworkIO io;
    io.abyMsgToSend = makeMessage(s.con, MESSAGE_CLASS_REQUEST, MESSAGE_KIND_START, NEW_CRYPTO_NONCE,
                                  NEW_REQUEST_NUMBER, std::vector<Bytes>{makeParcel(PCLSUCCESS, {})});
    const qm::Error err = sendMessage(s.con, io);
    std::uint8_t b;
    if (nConf == 0) {
      EXPECT_TRUE(isSecurityError(err)) << err.Text();
      EXPECT_NE(err.Text().find("was not encrypted although confidentiality was asked for"), std::string::npos)
          << err.Text();
      EXPECT_EQ(::recv(s.peer, &b, 1, MSG_DONTWAIT), -1);  // nothing was written
    } else {
      EXPECT_TRUE(err.IsNil()) << err.Text();
      EXPECT_EQ(::recv(s.peer, &b, 1, MSG_DONTWAIT), 1);
    }
  }
}

// Once protection is in force on a plain connection, an answer that comes in
// clear, or unencrypted where the request was encrypted, is what a man in
// the middle would send: it is refused with a security error and the
// session's line is given up (no reconnect: the error is no lost line).
TEST(Protection, AnswersComeAsProtectedAsTheirRequests) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string extra;
    bool bLogonFails;
    const char* why;  // empty: the session works
  } cases[] = {
      {"Connect answer in clear", {"--fault", "clear-answer=3"}, "", true, "arrived unprotected"},
      {"Connect answer unencrypted", {"--fault", "unencrypted-answer=3"}, "", true, "arrived unencrypted"},
      {"answer in clear, policy", {"--fault", "require-protection", "--fault", "clear-answer=5"}, "", false,
       "arrived unprotected"},
      {"answer in clear, encryptdata", {"--fault", "clear-answer=5"}, "\"encryptdata\":\"true\"", false,
       "arrived unprotected"},
      {"answer unencrypted, encryptdata", {"--fault", "unencrypted-answer=5"}, "\"encryptdata\":\"true\"", false,
       "arrived unencrypted"},
      {"answer unencrypted, policy with confidentiality",
       {"--fault", "require-protection=1", "--fault", "unencrypted-answer=5"}, "", false, "arrived unencrypted"},
      // Integrity alone is what the policy asked for: the answer is fine.
      {"policy without confidentiality", {"--fault", "require-protection", "--fault", "unencrypted-answer=5"}, "",
       false, ""},
      // Nothing protected, nothing required.
      {"no protection in force", {"--fault", "clear-answer=5"}, "", false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    simserver::SimServer srv(c.args);
    ASSERT_TRUE(srv.ok());
    auto p = ParseConParams(srv.params("DISABLE", c.extra));
    ASSERT_TRUE(p.ok()) << p.error().Text();
    auto con = newQuelmarkConnection(std::move(*p));
    if (c.bLogonFails) {
      ASSERT_FALSE(con.ok());
      EXPECT_TRUE(isSecurityError(con.error())) << con.error().Text();
      EXPECT_NE(con.error().Text().find(std::string("The Connect Response message ") + c.why), std::string::npos)
          << con.error().Text();
      continue;
    }
    ASSERT_TRUE(con.ok()) << con.error().Text();
    const qm::Error err = pingQuelmarkConnection(**con, qm::Context::Background());
    if (*c.why == '\0') {
      EXPECT_TRUE(err.IsNil()) << err.Text();
    } else {
      EXPECT_TRUE(isSecurityError(err)) << err.Text();
      EXPECT_NE(err.Text().find(c.why), std::string::npos) << err.Text();
      EXPECT_TRUE(err.Is(qm::ErrBadConnection()));
      EXPECT_EQ((*con)->m_socket, nullptr);
      EXPECT_EQ((*con)->m_nReconnectAttempts, 0);
    }
    closeQuelmarkConnection(**con);
  }
}

// An answer is held to the protection of the message it answers; a receive
// alone to its own kind, where a kind that travels in clear does not count
// (a header can claim any kind).
TEST(Protection, RequiredOfAnAnswer) {
  struct Case {
    std::uint8_t sent, received;
    bool encrypt;
    std::uint8_t secReq, confReq;
    bool protect, conf;
  } cases[] = {
      {MESSAGE_KIND_CONFIG, MESSAGE_KIND_CONFIG, true, 1, 1, false, false},
      {MESSAGE_KIND_ASSIGN, MESSAGE_KIND_START, true, 1, 1, false, false},
      {MESSAGE_KIND_CONNECT, MESSAGE_KIND_CONNECT, false, 0, 0, true, true},
      {MESSAGE_KIND_START, MESSAGE_KIND_CONFIG, false, 1, 0, true, false},
      {MESSAGE_KIND_START, MESSAGE_KIND_ELICIT, true, 0, 0, true, true},
      {MESSAGE_KIND_START, MESSAGE_KIND_START, false, 0, 0, false, false},
      {0, MESSAGE_KIND_CONFIG, false, 1, 1, true, true},
      {0, MESSAGE_KIND_SSO, false, 0, 0, false, false},
      {0, MESSAGE_KIND_RECONNECT, false, 0, 0, true, true},
      {0, MESSAGE_KIND_START, false, 1, 0, true, false},
  };
  for (const auto& c : cases) {
    const ProtectionChoice pc = requiredProtection(c.sent, c.received, c.encrypt, c.secReq, c.confReq);
    EXPECT_EQ(pc.bProtect, c.protect) << int(c.sent) << "/" << int(c.received);
    EXPECT_EQ(pc.bConfidential, c.conf) << int(c.sent) << "/" << int(c.received);
  }
}

// A clear message that claims a kind travelling in clear is accepted only
// as the answer to such a message: in a receive alone it is refused.
TEST(Receive, ClearMessageClaimingAClearKind) {
  for (std::uint8_t uSent : {std::uint8_t{0}, std::uint8_t{MESSAGE_KIND_CONFIG}}) {
    PairSession s;
    s.con.m_pSecurity = std::make_unique<CopyingSecurity>(1);
    s.con.m_uSecurityRequired = 1;
    s.send(makeMessage(MESSAGE_CLASS_RESPONSE, MESSAGE_KIND_CONFIG, 1, 0, 1, 191,
                       std::vector<Bytes>{makeParcel(PCLSUCCESS, {})}));
    NetworkIO io;
    io.uKindSent = uSent;
    ExchangeResult r = receiveMessage(s.con, io, {});
    if (uSent == 0) {
      EXPECT_TRUE(isSecurityError(r.err)) << r.err.Text();
      EXPECT_TRUE(r.err.Is(qm::ErrBadConnection()));
      EXPECT_TRUE(r.message.empty());
      EXPECT_EQ(s.con.m_socket, nullptr);
    } else {
      EXPECT_TRUE(r.err.IsNil()) << r.err.Text();
    }
  }
}

// A server (or whoever rewrites its first token) that offers a key-agreement
// group smaller than the 2048 bits the client asks for fails the logon
// before the credentials are protected with it.
TEST(Protection, SmallKeyAgreementGroupFailsTheLogon) {
  simserver::SimServer srv({"--fault", "dh-group=1024"});
  ASSERT_TRUE(srv.ok());
  auto p = ParseConParams(srv.params());
  ASSERT_TRUE(p.ok()) << p.error().Text();
  auto con = newQuelmarkConnection(std::move(*p));
  ASSERT_FALSE(con.ok());
  EXPECT_TRUE(isSecurityError(con.error())) << con.error().Text();
  EXPECT_NE(con.error().Text().find("prime of 1024 bits; at least 2048 bits are required"), std::string::npos)
      << con.error().Text();
}
