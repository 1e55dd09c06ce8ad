// Reads of a TLS socket whose peer sends two messages in one burst and then
// stays silent: bytes the TLS layer already holds (whole records read with
// the first message) must be read without waiting for the socket, as they
// would be if the layer read records ahead.
#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <iterator>
#include <thread>

#include "quelmarksql/NetTestPeers.h"
#include "quelmarksql/net/Socket.h"
#include "quelmarksql/net/TlsSocket.h"
#include "support/RequirePeers.h"

using namespace quelmarksql;

namespace {

std::vector<std::uint8_t> pattern(std::size_t n, std::uint8_t seed) {
  std::vector<std::uint8_t> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>(seed + i * 31 + (i >> 8));
  return v;
}

// Reads exactly `n` bytes or fails.
qm::Result<std::vector<std::uint8_t>> readExactly(Socket& s, std::size_t n) {
  std::vector<std::uint8_t> out(n);
  std::size_t got = 0;
  while (got < n) {
    auto r = s.Read(std::span<std::uint8_t>(out).subspan(got));
    if (!r) return r.error();
    got += *r;
  }
  return out;
}

}  // namespace

TEST(TlsBufferedRecords, HeldRecordsAreReadWithoutWaitingForTheSocket) {
  nettest::TempDir dir;
  nettest::TestCerts certs(dir);
  if (!certs.ok) QM_SKIP_OR_FAIL_MISSING_PEER("openssl could not make the test certificates");
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  const auto first = pattern(3000, 1), second = pattern(70000, 7), third = pattern(20, 9);

  // The peer: one burst of two messages (many records), then silence until
  // the client has read both and asks for the third.
  std::thread peer([&] {
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    SSL* ssl = nullptr;
    if (ctx && SSL_CTX_use_certificate_chain_file(ctx, certs.cert.c_str()) == 1 &&
        SSL_CTX_use_PrivateKey_file(ctx, certs.key.c_str(), SSL_FILETYPE_PEM) == 1) {
      ssl = SSL_new(ctx);
      SSL_set_fd(ssl, fds[1]);
      if (SSL_accept(ssl) == 1) {
        std::vector<std::uint8_t> burst(first);
        burst.insert(burst.end(), second.begin(), second.end());
        SSL_write(ssl, burst.data(), static_cast<int>(burst.size()));
        std::uint8_t ask = 0;
        if (SSL_read(ssl, &ask, 1) == 1) SSL_write(ssl, third.data(), static_cast<int>(third.size()));
        std::uint8_t rest = 0;
        (void)SSL_read(ssl, &rest, 1);  // until the client goes
      }
    }
    ERR_clear_error();
    if (ssl) SSL_free(ssl);
    if (ctx) SSL_CTX_free(ctx);
  });
  // However the test ends, the peer's waits end and it is joined.
  struct Join {
    std::thread& t;
    int fd;
    ~Join() {
      ::shutdown(fd, SHUT_RDWR);
      t.join();
      ::close(fd);
    }
  } join{peer, fds[1]};

  auto tls = TlsSocket::Handshake(TcpSocket::FromFd(fds[0]), TLSSettings{}, qm::Context::Background(),
                                  qm::Clock::now() + std::chrono::seconds(20));
  ASSERT_TRUE(tls.ok()) << tls.error().Text();
  Socket& s = **tls;
  // Generous: only a read that waits for bytes already received runs into it.
  s.SetReadDeadline(qm::Clock::now() + std::chrono::seconds(10));
  auto a = readExactly(s, first.size());
  ASSERT_TRUE(a.ok()) << a.error().Text();
  EXPECT_EQ(*a, first);
  auto b = readExactly(s, second.size());
  ASSERT_TRUE(b.ok()) << b.error().Text();
  EXPECT_EQ(*b, second);
  const std::uint8_t ask = 1;
  ASSERT_TRUE(s.Write(std::span<const std::uint8_t>(&ask, 1)).IsNil());
  auto c = readExactly(s, third.size());
  ASSERT_TRUE(c.ok()) << c.error().Text();
  EXPECT_EQ(*c, third);
  s.Close();
}

// Reads of every size, small ones served from what one record brought and
// large ones straight from the library, give the peer's bytes in order
// whatever the records' sizes; a write between two reads (after which a read
// waits for the socket first unless bytes are held) neither loses held
// records nor waits for them; a stale error in the library's queue is not
// taken for a read's or a write's own.
TEST(TlsBufferedRecords, ReadsOfAnySizeGiveTheStreamInOrder) {
  nettest::TempDir dir;
  nettest::TestCerts certs(dir);
  if (!certs.ok) QM_SKIP_OR_FAIL_MISSING_PEER("openssl could not make the test certificates");
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  const auto stream = pattern(200000, 3);
  const auto tail = pattern(5000, 5);
  // The records the peer cuts the stream into, then the read sizes of the
  // client: frame and message headers, short and long bodies, reads that
  // end inside a record and reads that span several.
  const std::size_t records[] = {2, 2, 52, 1, 300, 16384, 5, 20000, 16383, 700, 40000};
  const std::size_t reads[] = {2, 2, 52, 1, 299, 3, 16384, 16383, 7, 40000, 52, 1};

  // The stream starts only once the client's first read has found nothing
  // and waits (a stale error in the queue would be taken for that read's).
  std::promise<void> go;
  std::future<void> started = go.get_future();
  std::atomic<bool> bReading{false};
  std::thread peer([&] {
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    SSL* ssl = nullptr;
    if (ctx && SSL_CTX_use_certificate_chain_file(ctx, certs.cert.c_str()) == 1 &&
        SSL_CTX_use_PrivateKey_file(ctx, certs.key.c_str(), SSL_FILETYPE_PEM) == 1) {
      ssl = SSL_new(ctx);
      SSL_set_fd(ssl, fds[1]);
      if (SSL_accept(ssl) == 1) {
        started.wait();
        std::size_t at = 0;
        for (std::size_t i = 0; at < stream.size(); ++i) {
          const std::size_t n = std::min(records[i % std::size(records)], stream.size() - at);
          if (SSL_write(ssl, stream.data() + at, static_cast<int>(n)) != static_cast<int>(n)) break;
          at += n;
        }
        // Asked for the tail, the peer sends it as a few records in one
        // burst (the client's library takes them all in with one read),
        // then waits for the client's byte written between two reads of
        // it, and sends nothing more.
        std::uint8_t ask = 0;
        BIO* mem = BIO_new(BIO_s_mem());
        if (SSL_read(ssl, &ask, 1) == 1 && mem) {
          SSL_set0_wbio(ssl, mem);
          const std::size_t cuts[] = {2, 52, 1000, tail.size() - 1054};
          std::size_t from = 0;
          for (std::size_t n : cuts) {
            SSL_write(ssl, tail.data() + from, static_cast<int>(n));
            from += n;
          }
          char* p = nullptr;
          const long len = BIO_get_mem_data(mem, &p);
          if (len > 0) (void)::send(fds[1], p, static_cast<std::size_t>(len), 0);
          (void)SSL_read(ssl, &ask, 1);
        }
        std::uint8_t rest = 0;
        (void)SSL_read(ssl, &rest, 1);  // until the client goes
      }
    }
    ERR_clear_error();
    if (ssl) SSL_free(ssl);
    if (ctx) SSL_CTX_free(ctx);
  });
  struct Join {
    std::thread& t;
    int fd;
    ~Join() {
      ::shutdown(fd, SHUT_RDWR);
      t.join();
      ::close(fd);
    }
  } join{peer, fds[1]};
  // Joined first: the peer's wait ends however the test ends.
  std::jthread release([&] {
    for (int k = 0; k < 2000 && !bReading; ++k) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    go.set_value();
  });

  auto tls = TlsSocket::Handshake(TcpSocket::FromFd(fds[0]), TLSSettings{}, qm::Context::Background(),
                                  qm::Clock::now() + std::chrono::seconds(20));
  ASSERT_TRUE(tls.ok()) << tls.error().Text();
  Socket& s = **tls;
  s.SetReadDeadline(qm::Clock::now() + std::chrono::seconds(10));
  std::vector<std::uint8_t> got;
  bReading = true;
  for (std::size_t i = 0; got.size() < stream.size(); ++i) {
    const std::size_t n = std::min(reads[i % std::size(reads)], stream.size() - got.size());
    std::vector<std::uint8_t> buf(n);
    // An error some other code of this thread left in the TLS library's
    // queue must not be taken for the read's own.
    if (i % 3 == 0) ERR_raise(ERR_LIB_SSL, SSL_R_BAD_LENGTH);
    auto r = s.Read(buf);
    ASSERT_TRUE(r.ok()) << "read " << i << " at " << got.size() << ": " << r.error().Text();
    ASSERT_GE(*r, 1u);
    ASSERT_LE(*r, n);
    got.insert(got.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*r));
  }
  EXPECT_TRUE(got == stream);
  const std::uint8_t ask = 1;
  ERR_raise(ERR_LIB_SSL, SSL_R_BAD_LENGTH);
  ASSERT_TRUE(s.Write(std::span<const std::uint8_t>(&ask, 1)).IsNil());
  auto head = readExactly(s, 2);
  ASSERT_TRUE(head.ok()) << head.error().Text();
  // A write while the rest of the tail is held by the TLS layer: the next
  // reads take it without waiting for the socket (the peer stays silent).
  ASSERT_TRUE(s.Write(std::span<const std::uint8_t>(&ask, 1)).IsNil());
  auto rest = readExactly(s, tail.size() - 2);
  ASSERT_TRUE(rest.ok()) << rest.error().Text();
  head->insert(head->end(), rest->begin(), rest->end());
  EXPECT_EQ(*head, tail);
  s.Close();
}
