// B6: connect latency. N connects (default 200) of each kind against the
// simulated server, every stage timed on its own in the same run:
//   tcp     socket connect to the plain port
//   tls     the TLS handshake on the TLS port (after its TCP connect)
//   config  the Config exchange on a fresh plain connection
//   full    a whole session (newQuelmarkConnection: connect, configuration,
//           logon), plain and TLS
// logon is reported as full(plain) - tcp - config (medians). Prints one JSON
// line per series with median and p95 in milliseconds. The client's CPU
// time (user + system, getrusage) of each whole session is taken beside its
// wall time: series cpu-full-plain and cpu-full-tls, with their mean.
//
// With QM_CONNECT_ONLY=plain or tls only whole sessions of that kind are
// opened, for profiling the client's side of a connect alone
// (bench/profile_connect.sh).
//
//   qm_connect_bench <host> <port> <tls_port> <ca_file> <user> <password> [count]
#include <arpa/inet.h>
#include <sys/resource.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "platform/Startup.h"
#include "quelmarksql/session/ConParams.h"
#include "quelmarksql/session/ConfigExchange.h"
#include "quelmarksql/session/QuelmarkConnection.h"
#include "quelmarksql/session/SessionLifecycle.h"
#include "quelmarksql/wire/WireProtocol.h"

namespace {

using Clock = std::chrono::steady_clock;
double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

struct Series {
  std::string name;
  std::vector<double> v;
  double pct(double p) const {
    if (v.empty()) return 0;
    std::vector<double> s = v;
    std::sort(s.begin(), s.end());
    const std::size_t i = std::min(s.size() - 1, static_cast<std::size_t>(p * double(s.size() - 1) + 0.5));
    return s[i];
  }
  double mean() const {
    double t = 0;
    for (double x : v) t += x;
    return v.empty() ? 0 : t / double(v.size());
  }
  void print() const {
    std::printf("{\"name\":\"connect-%s\",\"count\":%zu,\"median_ms\":%.3f,\"p95_ms\":%.3f,\"mean_ms\":%.3f}\n",
                name.c_str(), v.size(), pct(0.5), pct(0.95), mean());
  }
};

// The process's CPU time (user + system) in milliseconds.
double cpuMs() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1e3 + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e3;
}

[[noreturn]] void die(const std::string& s) {
  std::fprintf(stderr, "qm_connect_bench: %s\n", s.c_str());
  std::exit(1);
}

int tcpConnect(const std::string& host, int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  if (fd < 0 || inet_pton(AF_INET, host.c_str(), &a.sin_addr) != 1 ||
      ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
    die("connect to " + host + ":" + std::to_string(port) + " failed");
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  timeval tv{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return fd;
}

bool readAll(int fd, std::uint8_t* p, std::size_t n) {
  while (n) {
    const ssize_t k = ::recv(fd, p, n, 0);
    if (k <= 0) return false;
    p += k;
    n -= static_cast<std::size_t>(k);
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 7) die("usage: qm_connect_bench <host> <port> <tls_port> <ca_file> <user> <password> [count]");
  qm::EnsureStarted();
  const std::string host = argv[1], ca = argv[4], user = argv[5], password = argv[6];
  const int port = std::atoi(argv[2]), tlsPort = std::atoi(argv[3]);
  const int count = argc > 7 ? std::atoi(argv[7]) : 200;

  Series tcp{"tcp"}, tls{"tls"}, config{"config"}, fullPlain{"full-plain"}, fullTls{"full-tls"};
  Series cpuPlain{"cpu-full-plain"}, cpuTls{"cpu-full-tls"};

  SSL_CTX* sslctx = SSL_CTX_new(TLS_client_method());
  SSL_CTX_set_verify(sslctx, SSL_VERIFY_NONE, nullptr);

  auto configBody = quelmarksql::makeClientConfigBody(3, QM_VERSION_TEXT);
  if (!configBody) die("config body: " + configBody.error().Text());
  const quelmarksql::Bytes parcel =
      quelmarksql::makeParcel(quelmarksql::PCLCLIENTCONFIG, {quelmarksql::ByteView(*configBody)});
  const std::vector<quelmarksql::Bytes> parcels{parcel};

  auto json = [&](bool bTls) {
    std::string s = "{\"host\":\"" + host + "\",\"user\":\"" + user + "\",\"password\":\"" + password +
                    "\",\"cop\":\"false\",\"dbs_port\":\"" + std::to_string(port) + "\"";
    if (bTls) {
      s += ",\"https_port\":\"" + std::to_string(tlsPort) + "\",\"sslmode\":\"REQUIRE\",\"sslca\":\"" + ca + "\"";
    } else {
      s += ",\"sslmode\":\"DISABLE\"";
    }
    return s + "}";
  };
  const std::string jsonPlain = json(false), jsonTls = json(true);

  const char* only = std::getenv("QM_CONNECT_ONLY");
  const std::string sOnly = only ? only : "";
  if (!sOnly.empty() && sOnly != "plain" && sOnly != "tls") die("QM_CONNECT_ONLY must be plain or tls");
  for (int i = 0; i < count && !sOnly.empty(); ++i) {
    auto p = quelmarksql::ParseConParams(sOnly == "tls" ? jsonTls : jsonPlain);
    if (!p) die("parameters: " + p.error().Text());
    auto con = quelmarksql::newQuelmarkConnection(std::move(*p));
    if (!con) die("connect: " + con.error().Text());
    quelmarksql::closeQuelmarkConnection(**con);
  }
  if (!sOnly.empty()) {
    SSL_CTX_free(sslctx);
    return 0;
  }

  for (int i = 0; i < count; ++i) {
    // tcp
    auto t0 = Clock::now();
    int fd = tcpConnect(host, port);
    tcp.v.push_back(ms(Clock::now() - t0));
    ::close(fd);

    // tls handshake
    fd = tcpConnect(host, tlsPort);
    SSL* ssl = SSL_new(sslctx);
    SSL_set_fd(ssl, fd);
    t0 = Clock::now();
    if (SSL_connect(ssl) != 1) die("TLS handshake failed");
    tls.v.push_back(ms(Clock::now() - t0));
    SSL_free(ssl);
    ::close(fd);

    // config exchange
    fd = tcpConnect(host, port);
    const quelmarksql::Bytes msg = quelmarksql::makeMessage(quelmarksql::MESSAGE_CLASS_REQUEST,
                                                            quelmarksql::MESSAGE_KIND_CONFIG, 0, 1, 0,
                                                            quelmarksql::SESSION_CHARSET_CODE, parcels);
    t0 = Clock::now();
    if (::send(fd, msg.data(), msg.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(msg.size())) die("send config");
    std::vector<std::uint8_t> buf(quelmarksql::MESSAGE_HEADER_SIZE);
    if (!readAll(fd, buf.data(), buf.size())) die("config answer header");
    const std::uint32_t n = quelmarksql::messageBodyLength(buf);
    if (n > (1u << 20)) die("config answer too long");
    buf.resize(buf.size() + n);
    if (!readAll(fd, buf.data() + quelmarksql::MESSAGE_HEADER_SIZE, n)) die("config answer body");
    config.v.push_back(ms(Clock::now() - t0));
    ::close(fd);

    // whole sessions
    for (bool bTls : {false, true}) {
      auto p = quelmarksql::ParseConParams(bTls ? jsonTls : jsonPlain);
      if (!p) die("parameters: " + p.error().Text());
      const double c0 = cpuMs();
      t0 = Clock::now();
      auto con = quelmarksql::newQuelmarkConnection(std::move(*p));
      const double d = ms(Clock::now() - t0);
      const double c = cpuMs() - c0;
      if (!con) die("connect: " + con.error().Text());
      (bTls ? fullTls : fullPlain).v.push_back(d);
      (bTls ? cpuTls : cpuPlain).v.push_back(c);
      quelmarksql::closeQuelmarkConnection(**con);
    }
  }
  SSL_CTX_free(sslctx);
  for (const Series* s : {&tcp, &tls, &config, &fullPlain, &fullTls, &cpuPlain, &cpuTls}) s->print();
  const double logon = fullPlain.pct(0.5) - tcp.pct(0.5) - config.pct(0.5);
  std::printf("{\"name\":\"connect-logon\",\"count\":%d,\"median_ms\":%.3f,\"p95_ms\":null}\n", count, logon);
  return 0;
}
