// B2 floor: a raw reader with no driver code. It replays the request
// messages of a fetch that the serving front (quel_front.cpp) recorded, over
// the same transport as the clients (plain TCP, or TLS with the WebSocket
// upgrade and one message per binary frame), and reads every response: the
// 52-byte header for the length, then the body, adding every byte to a
// running sum so that it does the least work any reader of the answer must
// do. The front answers from memory, so this is what the socket and the
// transport alone allow.
//
//   qm_raw_floor <host> <port> <tls_port|0> <ca_file> <capture_file>
// tls_port 0: plain TCP to <port>; else TLS to <tls_port>, the server's
// certificate checked against <ca_file>. Prints the run's JSON line with the
// rows of the recorded answer; exits 1 when the bytes read differ from the
// recorded answer's.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "FrontCapture.h"
#include "RunStats.h"

namespace {

constexpr std::size_t kHeader = 52;
const char* const kWsGuid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";

[[noreturn]] void die(const std::string& s) {
  std::fprintf(stderr, "qm_raw_floor: %s\n", s.c_str());
  ERR_print_errors_fp(stderr);
  std::exit(1);
}

std::string base64(const std::uint8_t* p, std::size_t n) {
  std::string out(4 * ((n + 2) / 3) + 1, '\0');
  out.resize(std::size_t(EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), p, int(n))));
  return out;
}

// Reads every byte once: a sum of its 8-byte words (and of the bytes left).
std::uint64_t touch(const std::uint8_t* p, std::size_t n) {
  std::uint64_t a = 0, b = 0, w;
  std::size_t i = 0;
  for (; i + 16 <= n; i += 16) {
    std::memcpy(&w, p + i, 8);
    a += w;
    std::memcpy(&w, p + i + 8, 8);
    b += w;
  }
  for (; i < n; ++i) a += p[i];
  return a + b;
}

// A buffered reader over the socket (or TLS on it).
class Wire {
 public:
  Wire(int fd, SSL* ssl) : m_fd(fd), m_ssl(ssl), m_buf(1 << 20) {}

  void send(const std::uint8_t* p, std::size_t n) {
    while (n > 0) {
      long r;
      if (m_ssl) {
        r = SSL_write(m_ssl, p, int(n));
      } else {
        r = ::send(m_fd, p, n, MSG_NOSIGNAL);
        if (r < 0 && errno == EINTR) continue;
      }
      if (r <= 0) die("the request could not be sent");
      p += r;
      n -= std::size_t(r);
    }
  }

  // Makes at least n bytes (n <= the buffer's size) available at data().
  void need(std::size_t n) {
    if (m_end - m_pos >= n) return;
    if (m_pos > 0) {
      std::memmove(m_buf.data(), m_buf.data() + m_pos, m_end - m_pos);
      m_end -= m_pos;
      m_pos = 0;
    }
    while (m_end < n) fill();
  }
  const std::uint8_t* data() const { return m_buf.data() + m_pos; }
  std::size_t available() const { return m_end - m_pos; }
  void skip(std::size_t n) { m_pos += n; }

  // Reads what the socket has (at least one byte) after the bytes held.
  void fill() {
    if (m_pos == m_end) m_pos = m_end = 0;
    long r;
    if (m_ssl) {
      r = SSL_read(m_ssl, m_buf.data() + m_end, int(m_buf.size() - m_end));
    } else {
      do {
        r = ::recv(m_fd, m_buf.data() + m_end, m_buf.size() - m_end, 0);
      } while (r < 0 && errno == EINTR);
    }
    if (r <= 0) die("the connection ended before the answer did");
    m_end += std::size_t(r);
  }

  // Reads the line up to the end of an HTTP head.
  std::string head() {
    for (;;) {
      const std::string s(reinterpret_cast<const char*>(data()), available());
      const std::size_t e = s.find("\r\n\r\n");
      if (e != std::string::npos) {
        skip(e + 4);
        return s.substr(0, e);
      }
      if (s.size() > 16384) die("the upgrade answer is too long");
      need(available() + 1);
    }
  }

 private:
  int m_fd;
  SSL* m_ssl;
  std::vector<std::uint8_t> m_buf;
  std::size_t m_pos = 0, m_end = 0;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 6) die("usage: qm_raw_floor <host> <port> <tls_port|0> <ca_file> <capture_file>");
  signal(SIGPIPE, SIG_IGN);
  const std::string host = argv[1], ca = argv[4];
  const bool bTls = std::string(argv[3]) != "0";
  const int port = std::atoi(bTls ? argv[3] : argv[2]);
  qmbench::FrontCapture cap;
  std::string why;
  if (!qmbench::readFrontCapture(argv[5], cap, why)) die(why);

  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(std::uint16_t(port));
  if (fd < 0 || inet_pton(AF_INET, host.c_str(), &a.sin_addr) != 1) die("bad host " + host);
  timeval tv{60, 0};  // every wait is bounded
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) die("cannot connect to " + host);
  const int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  SSL_CTX* ctx = nullptr;
  SSL* ssl = nullptr;
  if (bTls) {
    ctx = SSL_CTX_new(TLS_client_method());
    if (!ctx || SSL_CTX_load_verify_locations(ctx, ca.c_str(), nullptr) != 1) die("cannot load " + ca);
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
    SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
    // Take a few records from the socket at a time, not two reads for each
    // (a larger buffer costs more: what is left of it moves to its start
    // before each record is read).
    SSL_CTX_set_read_ahead(ctx, 1);
    SSL_CTX_set_default_read_buffer_len(ctx, 64 * 1024);
    ssl = SSL_new(ctx);
    SSL_set_fd(ssl, fd);
    X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), host.c_str());
    if (SSL_connect(ssl) != 1) die("the TLS handshake failed");
  }
  Wire w(fd, ssl);
  if (bTls) {
    std::uint8_t raw[16];
    RAND_bytes(raw, sizeof raw);
    const std::string key = base64(raw, sizeof raw);
    const std::string req = "GET /gateway HTTP/1.1\r\nHost: " + host + ":" + std::to_string(port) +
                            "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: " + key +
                            "\r\nSec-WebSocket-Version: 13\r\n\r\n";
    w.send(reinterpret_cast<const std::uint8_t*>(req.data()), req.size());
    const std::string s = key + kWsGuid;
    std::uint8_t d[SHA_DIGEST_LENGTH];
    SHA1(reinterpret_cast<const unsigned char*>(s.data()), s.size(), d);
    const std::string h = w.head();
    if (h.compare(0, 12, "HTTP/1.1 101") != 0 || h.find("Sec-WebSocket-Accept: " + base64(d, sizeof d)) == std::string::npos)
      die("the WebSocket upgrade was refused");
  }

  qmbench::RunClock clock;
  std::uint64_t bytes = 0, sum = 0;
  std::vector<std::uint8_t> frame;
  for (const auto& m : cap.aRequests) {
    if (bTls) {
      // One masked binary frame, as a WebSocket client sends it.
      frame.assign({0x82});
      const std::size_t n = m.size();
      if (n <= 125) {
        frame.push_back(std::uint8_t(0x80 | n));
      } else if (n <= 0xFFFF) {
        frame.insert(frame.end(), {0xFE, std::uint8_t(n >> 8), std::uint8_t(n)});
      } else {
        frame.push_back(0xFF);
        for (int s = 56; s >= 0; s -= 8) frame.push_back(std::uint8_t(std::uint64_t(n) >> s));
      }
      std::uint8_t mask[4];
      RAND_bytes(mask, 4);
      frame.insert(frame.end(), mask, mask + 4);
      for (std::size_t i = 0; i < n; ++i) frame.push_back(m[i] ^ mask[i & 3]);
      w.send(frame.data(), frame.size());
    } else {
      w.send(m.data(), m.size());
    }
    // One response: on TLS its frame header, then the message header, then the body.
    std::size_t frameLen = 0;
    if (bTls) {
      w.need(2);
      const std::uint8_t* p = w.data();
      if (p[0] != 0x82 || (p[1] & 0x80)) die("not an unmasked final binary frame");
      std::size_t hl = 2, n = p[1] & 0x7F;
      if (n >= 126) {
        hl = n == 126 ? 4 : 10;
        w.need(hl);
        p = w.data();
        n = 0;
        for (std::size_t i = 2; i < hl; ++i) n = n << 8 | p[i];
      }
      w.skip(hl);
      frameLen = n;
    }
    w.need(kHeader);
    const std::uint8_t* h = w.data();
    std::size_t left = std::size_t(h[3]) << 24 | std::size_t(h[4]) << 16 | std::size_t(h[8]) << 8 | h[9];
    if (bTls && frameLen != kHeader + left) die("a frame does not hold exactly one message");
    if (h[1] != 2) die("a response that is not a plain response message");
    sum += touch(h, kHeader);
    w.skip(kHeader);
    bytes += kHeader + left;
    while (left > 0) {
      if (w.available() == 0) w.fill();
      const std::size_t k = std::min(left, w.available());
      sum += touch(w.data(), k);
      w.skip(k);
      left -= k;
    }
  }
  const char* name = bTls ? "raw-floor-tls" : "raw-floor-tcp";
  qmbench::printRun(name, cap.uRows, bytes, clock);
  // The sum is the reader's work: keep it observable.
  if (std::getenv("QM_FLOOR_SUM")) std::fprintf(stderr, "qm_raw_floor: byte sum %llu\n", (unsigned long long)sum);
  if (ssl) {
    SSL_shutdown(ssl);
    SSL_free(ssl);
    SSL_CTX_free(ctx);
  }
  close(fd);
  if (bytes != cap.uAnswerBytes)
    die("read " + std::to_string(bytes) + " bytes, the recorded answer has " + std::to_string(cap.uAnswerBytes));
  return 0;
}
