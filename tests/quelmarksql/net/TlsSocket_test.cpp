// The end of a TLS stream: the peer's close_notify is the end of data; a TCP
// connection that ends without it was cut, which is a lost connection.
#include <gtest/gtest.h>
#include <openssl/err.h>
#include <signal.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <thread>
#include <vector>

#include "quelmarksql/NetTestPeers.h"
#include "quelmarksql/net/Socket.h"
#include "quelmarksql/net/TlsSocket.h"
#include "quelmarksql/session/NetworkIO.h"
#include "support/RequirePeers.h"

using namespace quelmarksql;

TEST(TlsSocketEnd, CloseNotifyEndsTheDataAndABareCloseIsALostConnection) {
  nettest::TempDir dir;
  nettest::TestCerts certs(dir);
  if (!certs.ok) QM_SKIP_OR_FAIL_MISSING_PEER("openssl could not make the test certificates");
  // Writes to a peer that has gone fail with an error instead of a signal.
  struct sigaction ignore {}, old {};
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGPIPE, &ignore, &old);
  struct Restore {
    struct sigaction& o;
    ~Restore() { ::sigaction(SIGPIPE, &o, nullptr); }
  } restore{old};
  for (const bool bCloseNotify : {true, false}) {
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    // The peer sends five bytes, then ends the stream one way or the other.
    std::thread peer([&, fd = fds[1]] {
      SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
      SSL* ssl = nullptr;
      if (ctx && SSL_CTX_use_certificate_chain_file(ctx, certs.cert.c_str()) == 1 &&
          SSL_CTX_use_PrivateKey_file(ctx, certs.key.c_str(), SSL_FILETYPE_PEM) == 1) {
        ssl = SSL_new(ctx);
        SSL_set_fd(ssl, fd);
        if (SSL_accept(ssl) == 1) {
          SSL_write(ssl, "hello", 5);
          if (bCloseNotify) SSL_shutdown(ssl);
        }
      }
      ERR_clear_error();
      ::shutdown(fd, SHUT_RDWR);
      if (ssl) SSL_free(ssl);
      if (ctx) SSL_CTX_free(ctx);
    });
    auto tls = TlsSocket::Handshake(TcpSocket::FromFd(fds[0]), TLSSettings{}, qm::Context::Background(),
                                    qm::Clock::now() + std::chrono::seconds(20));
    peer.join();
    ::close(fds[1]);
    ASSERT_TRUE(tls.ok()) << tls.error().Text();
    Socket& s = **tls;
    s.SetReadDeadline(qm::Clock::now() + std::chrono::seconds(10));
    std::uint8_t buf[16];
    auto [n, err] = socketRead(s, std::span<std::uint8_t>(buf, sizeof buf));
    EXPECT_EQ(n, 5u) << bCloseNotify;
    if (bCloseNotify) {
      EXPECT_TRUE(err.Is(qm::ErrEndOfData())) << err.Text();
    } else {
      EXPECT_FALSE(err.Is(qm::ErrEndOfData())) << err.Text();
      EXPECT_NE(err.Text().find("without close_notify"), std::string::npos) << err.Text();
    }
    // Either way the session core counts the line as lost.
    EXPECT_TRUE(socketErrorEOF(err)) << err.Text();
    s.Close();
  }
}

// Every write of the TLS layer goes out with MSG_NOSIGNAL, so that callers
// need not hold SIGPIPE back around it: writes to a peer that has gone fail
// with an error while SIGPIPE keeps its default action (ending the process).
TEST(TlsSocketEnd, WritesToAGonePeerRaiseNoSignal) {
  nettest::TempDir dir;
  nettest::TestCerts certs(dir);
  if (!certs.ok) QM_SKIP_OR_FAIL_MISSING_PEER("openssl could not make the test certificates");
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        // The child runs the test again from its start, so it has a folder
        // of its own, which no destructor removes once it leaves this way.
        const auto leave = [&dir](int code) {
          std::error_code ec;
          std::filesystem::remove_all(dir.path(), ec);
          std::_Exit(code);
        };
        ::signal(SIGPIPE, SIG_DFL);
        int fds[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) leave(2);
        std::thread peer([&, fd = fds[1]] {
          SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
          if (ctx && SSL_CTX_use_certificate_chain_file(ctx, certs.cert.c_str()) == 1 &&
              SSL_CTX_use_PrivateKey_file(ctx, certs.key.c_str(), SSL_FILETYPE_PEM) == 1) {
            SSL* ssl = SSL_new(ctx);
            SSL_set_fd(ssl, fd);
            SSL_accept(ssl);
            SSL_free(ssl);
          }
          if (ctx) SSL_CTX_free(ctx);
        });
        auto tls = TlsSocket::Handshake(TcpSocket::FromFd(fds[0]), TLSSettings{}, qm::Context::Background(),
                                        qm::Clock::now() + std::chrono::seconds(20));
        peer.join();
        ::close(fds[1]);  // the peer is gone
        if (!tls.ok() || !(*tls)->WritesRaiseNoSignal()) leave(3);
        const std::vector<std::uint8_t> data(4096, 'x');
        bool bFailed = false;
        for (int i = 0; i < 8 && !bFailed; ++i) bFailed = static_cast<bool>((*tls)->Write(data));
        (*tls)->Close();  // close_notify to the gone peer
        leave(bFailed ? 0 : 4);
      },
      testing::ExitedWithCode(0), "");
}
