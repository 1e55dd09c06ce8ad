#include "quelmarksql/net/Socket.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <cstring>
#include <thread>
#include <vector>

#include "quelmarksql/NetTestPeers.h"
#include "quelmarksql/net/Address.h"
#include "quelmarksql/net/TLSNames.h"
#include "quelmarksql/net/TlsSocket.h"

namespace quelmarksql {
namespace {

using ::testing::HasSubstr;
using namespace std::chrono_literals;
using Pair = nettest::SocketPair;

std::string Str(std::span<const std::uint8_t> b) { return std::string(b.begin(), b.end()); }

// ---------------------------------------------------------------------------
// Addresses and small operations

TEST(Sockets, SocketAddressForms) {
  struct Case {
    socketAddress a;
    std::string text, hostString;
    bool literal, https;
  };
  const Case cases[] = {
      {newSocketAddress("socket", "10.0.0.5", 1025, false, "dbhost", "dbcop1"), "socket:dbcop1/10.0.0.5:1025", "dbcop1", false, false},
      {parseSocketAddress("https", "fd00::5", 443), "https:[fd00::5]:443", "fd00::5", true, true},
      {parseSocketAddress("http", "example.com", 80), "http:example.com/example.com:80", "example.com", false, false},
      {parseSocketAddress("https", "fe80::1%eth0", 443), "https:fe80::1%eth0/[fe80::1%eth0]:443", "fe80::1%eth0", false, true},
      {parseSocketAddress("socket", "[fd00::5]", 1), "socket:[fd00::5]/[[fd00::5]]:1", "[fd00::5]", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.a.String(), c.text);
    EXPECT_EQ(qm::Sprintf("%v", c.a), c.text);
    EXPECT_EQ(c.a.getHostString(), c.hostString) << c.text;
    EXPECT_EQ(c.a.m_bLiteralIP, c.literal) << c.text;
    EXPECT_EQ(c.a.m_bUseHTTPS, c.https) << c.text;
  }
}

TEST(Sockets, VersionNamesAndEndPoints) {
  EXPECT_EQ(TLSVersionName(0x0300), "SSLv3");
  EXPECT_EQ(TLSVersionName(0x0301), "TLSv1.0");
  EXPECT_EQ(TLSVersionName(0x0304), "TLSv1.3");
  EXPECT_EQ(TLSVersionName(0x0305), "0x0305");
  EXPECT_EQ(TLSVersionName(0xFEFD), "0xFEFD");
  EXPECT_EQ(getTLSProtocol(nullptr), std::make_pair(std::string("plain"), std::string()));

  struct Case {
    std::optional<std::string> in;
    std::string host, port;
  };
  const Case cases[] = {{"10.0.0.5:1025", "10.0.0.5", "1025"}, {"[fd00::5]:443", "fd00::5", "443"},
                        {std::nullopt, "none", "none"},      {"garbage", "", ""},
                        {"fd00::5:443", "", ""},               {"[fd00::5]", "", ""}};
  for (const auto& c : cases) {
    EXPECT_EQ(hostFromAddr(c.in), c.host) << c.in.value_or("<none>");
    EXPECT_EQ(portFromAddr(c.in), c.port) << c.in.value_or("<none>");
  }
}

TEST(Sockets, SocketReadFillsOrReportsTheCount) {
  Pair p;
  std::uint8_t none[1];
  auto [n0, e0] = socketRead(*p.sock, std::span<std::uint8_t>(none, 0));
  EXPECT_EQ(n0, 0u);
  EXPECT_FALSE(e0);
  p.Send("abc");
  p.Send("def");
  std::uint8_t six[6];
  auto [n1, e1] = socketRead(*p.sock, six);
  EXPECT_EQ(n1, 6u);
  EXPECT_FALSE(e1);
  EXPECT_EQ(Str(six), "abcdef");
  p.Send("xy");
  p.ClosePeer();
  std::uint8_t four[4];
  auto [n2, e2] = socketRead(*p.sock, four);
  EXPECT_EQ(n2, 2u);
  EXPECT_TRUE(e2.Is(qm::ErrEndOfData()));
}

TEST(Sockets, ReadsAreBoundedByDeadlineAndContext) {
  Pair p;
  p.sock->SetReadDeadline(qm::Clock::now() + 100ms);
  std::uint8_t b[1];
  auto r = p.sock->Read(b);
  ASSERT_FALSE(r.ok());
  EXPECT_THAT(r.error().Text(), HasSubstr("i/o timeout"));
  p.sock->SetReadDeadline(std::nullopt);
  auto [ctx, cancel] = qm::Context::WithCancel(qm::Context::Background());
  p.sock->SetContext(ctx);
  std::thread t([c = cancel] {
    std::this_thread::sleep_for(50ms);
    c();
  });
  auto r2 = p.sock->Read(b);
  t.join();
  ASSERT_FALSE(r2.ok());
  EXPECT_THAT(r2.error().Text(), HasSubstr("context canceled"));
}

// Answers of every size, sent back to back after each request, come out
// whole and in order however the reads take them: short reads (a header)
// from the socket's buffer, long ones (a large body) straight from the
// descriptor after whatever the buffer still held.
TEST(Sockets, AnswersOfEverySizeComeWholeAndInOrder) {
  const std::size_t sizes[] = {0, 1, 52, 168, 4095, 16383, 16384, 16385, 70000, 1 << 20};
  std::string all;
  for (std::size_t i = 0; i < std::size(sizes); ++i) {
    std::string header(52, static_cast<char>('a' + i));
    const std::size_t n = sizes[i];
    std::memcpy(header.data(), &n, sizeof n);
    std::string body(n, '\0');
    for (std::size_t k = 0; k < n; ++k) body[k] = static_cast<char>((k * 31 + i) & 0xFF);
    all += header + body;
  }
  Pair p;
  p.sock->SetReadDeadline(qm::Clock::now() + 10s);
  std::thread peer([&] {
    char req[4];
    for (std::size_t i = 0; i < std::size(sizes); ++i) {
      // One answer per request, as a server answers.
      std::size_t got = 0;
      while (got < sizeof req) {
        const ssize_t r = ::recv(p.peer, req + got, sizeof req - got, 0);
        if (r <= 0) return;
        got += static_cast<std::size_t>(r);
      }
      std::size_t off = 0;
      for (std::size_t k = 0; k < i; ++k) off += 52 + sizes[k];
      nettest::sendAll(p.peer, all.substr(off, 52 + sizes[i]));
    }
  });
  std::string read;
  for (std::size_t i = 0; i < std::size(sizes); ++i) {
    ASSERT_FALSE(p.sock->Write(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>("next"), 4)));
    std::vector<std::uint8_t> header(52);
    auto [nh, eh] = socketRead(*p.sock, header);
    ASSERT_FALSE(eh) << eh.Text();
    std::size_t n = 0;
    std::memcpy(&n, header.data(), sizeof n);
    ASSERT_EQ(n, sizes[i]);
    std::vector<std::uint8_t> body(n);
    std::size_t got = 0;
    while (got < n) {
      auto r = p.sock->ReadArriving(std::span<std::uint8_t>(body).subspan(got));
      ASSERT_TRUE(r.ok()) << r.error().Text();
      got += *r;
    }
    read += Str(header) + Str(body);
  }
  peer.join();
  EXPECT_TRUE(read == all);
}

// Bytes read as arriving in full come whole however the peer splits them;
// the peer's end or the deadline still ends the wait, and a later plain
// read wakes for its first byte again.
TEST(Sockets, ArrivingBytesComeWholeAndLaterReadsWakeAsUsual) {
  struct Case {
    const char* name;
    std::vector<std::string> pieces;  // sent 20 ms apart
    bool bCloseAfter;
    std::size_t nWant;
    std::string expect;     // the bytes read as arriving
    const char* errorText;  // how the arriving read ends, if it fails
  };
  const Case cases[] = {
      {"in pieces", {"ab", "cdefgh", "ij"}, false, 8, "abcdefgh", nullptr},
      {"cut off by the peer", {"abc"}, true, 8, "abc", "EOF"},
      {"never comes", {"abc"}, false, 8, "abc", "i/o timeout"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    nettest::LoopbackServer server([&c](int fd, const std::atomic<bool>& stop) {
      for (const std::string& piece : c.pieces) {
        nettest::sendAll(fd, piece);
        std::this_thread::sleep_for(20ms);
      }
      if (!c.bCloseAfter) nettest::stayQuiet(fd, stop);
    });
    auto dialed = TcpSocket::Dial("127.0.0.1:" + std::to_string(server.port), 2s, nullptr);
    ASSERT_TRUE(dialed.ok()) << dialed.error().Text();
    TcpSocket& sock = **dialed;
    sock.SetReadDeadline(qm::Clock::now() + 500ms);
    std::vector<std::uint8_t> got(c.nWant);
    std::size_t nGot = 0;
    qm::Error err;
    while (nGot < got.size()) {
      auto r = sock.ReadArriving(std::span<std::uint8_t>(got).subspan(nGot));
      if (!r.ok()) {
        err = r.error();
        break;
      }
      nGot += *r;
    }
    std::string sRead = Str(std::span<const std::uint8_t>(got).first(nGot));
    if (c.errorText == nullptr) {
      EXPECT_FALSE(err) << err.Text();
      EXPECT_EQ(sRead, c.expect);
      // Whoever waits on the descriptor next (the TLS layer, say) finds the
      // usual low-water mark.
      int nMark = 0;
      socklen_t len = sizeof nMark;
      ASSERT_EQ(::getsockopt(sock.Fd(), SOL_SOCKET, SO_RCVLOWAT, &nMark, &len), 0);
      EXPECT_EQ(nMark, 1);
      // Two more bytes come, fewer than the arriving read waited for: a
      // plain read takes them without waiting for more.
      std::uint8_t rest[16];
      auto r = sock.Read(rest);
      ASSERT_TRUE(r.ok()) << r.error().Text();
      EXPECT_EQ(Str(std::span<const std::uint8_t>(rest, *r)), "ij");
    } else {
      EXPECT_THAT(err.Text(), HasSubstr(c.errorText));
      // What arrived and was not taken is still there for a later read.
      sock.SetReadDeadline(qm::Clock::now() + 100ms);
      std::uint8_t rest[16];
      if (auto r = sock.Read(rest); r.ok()) sRead += Str(std::span<const std::uint8_t>(rest, *r));
      EXPECT_EQ(sRead, c.expect);
    }
  }
}

}  // namespace
}  // namespace quelmarksql
