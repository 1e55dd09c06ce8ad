// A serving front for the fetch and bulk benchmarks. It sits between the
// benchmark's clients and the simulated server and relays every message both
// ways, except the benchmark's fetch: the first time a Start request with a
// given body passes, the front records the answer (the Start's response and
// those of its Continues, in order); a later Start with the same body, and
// its Continues in turn, are answered from memory, with the session and the
// request number of the request written into each response header. The
// answers then go out as fast as the client's socket takes them, so no client
// is bound by the simulated server (which still does the logon and builds
// every answer once). Protected messages are always relayed.
//
// A bulk export's block request (statement and block number) is recorded
// and answered the same way, keyed by the export's SELECT as well. With
// --sink on (for a server in sink mode) only rows are answered here: a batch
// insert or a bulk load session's message is keyed by its parcels without
// the rows' bytes and by its row count, so later messages of a recorded shape
// are counted and dropped; every statement goes to the server, and the rows a
// load's sessions had answered here are added to its END LOADING count.
//
//   qm_quel_front --upstream-port P [--upstream-tls-port Q --cert CERT [--key KEY]]
//                 [--upstream-host 127.0.0.1] [--port 0] [--tls-port 0]
//                 [--capture-dir DIR] [--max-record-mib 2048] [--sink on]
//
// Prints "LISTENING tcp=P tls=Q" and serves until killed (tls=0 without the
// server's TLS port: plain clients only). A plain client is
// relayed to the server's plain port. A TLS client (TLS, the WebSocket
// upgrade, then one message per binary frame) is relayed to the server's TLS
// port the same way, since the server takes an unprotected logon only over
// TLS. CERT is the simulated server's certificate (self-signed): the front
// serves with it and its key (default: key.pem beside it) and checks the
// server's certificate against it. With --capture-dir, every finished
// recording is written there as <n>.capture (FrontCapture.h), numbered from 1
// in the order the recordings finish, for the raw floor reader to replay. An
// answer larger than --max-record-mib is relayed but not kept.
// This is benchmark tooling: it listens on loopback only and serves our own
// benchmark processes.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "FrontCapture.h"

namespace {

using Buf = std::vector<std::uint8_t>;

constexpr std::size_t kHeader = 52;
constexpr std::uint8_t kClassRequest = 1, kClassResponse = 2, kClassProtected = 0x80;
constexpr std::uint8_t kKindStart = 5, kKindContinue = 6;
constexpr std::uint16_t kRequestText = 1, kIndicRequestText = 69;
constexpr std::uint16_t kData = 3, kIndicData = 68, kMultipartIndicData = 142, kEndMultipartIndicData = 143;
constexpr std::uint16_t kResp = 4, kBigResp = 153, kOptions = 85, kSuccess = 8, kStatementStatus = 205;
constexpr std::uint16_t kRecord = 10, kEndRequest = 12, kFailure = 9, kError = 49;
constexpr std::size_t kMaxMessage = 256u << 20;  // a bound on any one message or frame
constexpr int kIoTimeoutMs = 60000;              // no progress on a write or a handshake for this long: give up
constexpr int kIdleTimeoutMs = 600000;           // a connection with no traffic for this long is closed
// TLS output is encrypted and sent a piece at a time: the first piece of a
// write small, so that the reader waits little for the start of an answer,
// the later ones larger, so that there are few sends.
constexpr std::size_t kTlsFirstPiece = 32 * 1024, kTlsPiece = 512 * 1024;
const char* const kWsGuid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";

std::uint32_t be32(const std::uint8_t* p) {
  return std::uint32_t(p[0]) << 24 | std::uint32_t(p[1]) << 16 | std::uint32_t(p[2]) << 8 | p[3];
}
std::size_t bodyLength(const std::uint8_t* h) {
  return std::size_t(h[3]) << 24 | std::size_t(h[4]) << 16 | std::size_t(h[8]) << 8 | h[9];
}

struct Options {
  std::string sUpHost = "127.0.0.1";
  int nUpPort = 0, nUpTlsPort = 0, nPort = 0, nTlsPort = 0;
  std::string sCert, sKey, sCaptureDir;
  std::size_t uMaxRecord = std::size_t(2048) << 20;
  bool bSink = false;
};
Options g_opt;
SSL_CTX* g_serverCtx = nullptr;
SSL_CTX* g_clientCtx = nullptr;

// One recorded answer: the request messages and the response messages.
struct Recording {
  std::string sKey;          // the Start's body
  std::vector<Buf> aRequests;
  std::vector<Buf> aResponses;
  std::uint64_t uRows = 0, uBytes = 0;
};
std::mutex g_mu;
std::map<std::string, std::shared_ptr<const Recording>> g_mapDone;
std::set<std::string> g_recording;  // keys being recorded by some connection
unsigned g_uCaptures = 0;
std::string g_sExportSelect;  // the body of the running bulk export's SELECT
std::atomic<std::uint64_t> g_uLoadSunk{0};  // load sessions' rows answered here since the last END LOADING

void logLine(const std::string& s) {
  std::fprintf(stderr, "qm_quel_front: %s\n", s.c_str());
  std::fflush(stderr);
}

std::string base64(const std::uint8_t* p, std::size_t n) {
  std::string out(4 * ((n + 2) / 3) + 1, '\0');
  const int k = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), p, int(n));
  out.resize(std::size_t(k));
  return out;
}
std::string wsAccept(const std::string& key) {
  const std::string s = key + kWsGuid;
  std::uint8_t d[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(s.data()), s.size(), d);
  return base64(d, sizeof d);
}

void setNonBlocking(int fd, bool on) {
  const int fl = fcntl(fd, F_GETFL, 0);
  fcntl(fd, F_SETFL, on ? fl | O_NONBLOCK : fl & ~O_NONBLOCK);
}
void setTimeouts(int fd, int ms) {
  timeval tv{ms / 1000, (ms % 1000) * 1000};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

// One side of a relayed connection: a socket, TLS on it or not, WebSocket
// framing or not, and the bytes received but not yet taken.
struct Link {
  int fd = -1;
  SSL* ssl = nullptr;
  BIO* out = nullptr;  // on TLS once set up: records are written here, then sent in large pieces
  bool bWs = false;
  bool bMask = false;  // frames sent on this link are masked (the front is the WebSocket client)
  Buf in;                             // received bytes: [uPos, uEnd) not yet taken
  std::size_t uPos = 0, uEnd = 0;
  bool bEof = false;

  Link() = default;
  Link(const Link&) = delete;
  Link& operator=(const Link&) = delete;
  ~Link() {
    if (ssl) {
      if (fd >= 0 && SSL_is_init_finished(ssl)) {
        SSL_shutdown(ssl);
        flushOut(false);
      }
      SSL_free(ssl);
    }
    if (fd >= 0) close(fd);
  }
  bool open() const { return fd >= 0; }
  bool pending() const { return ssl && SSL_pending(ssl) > 0; }

  // Reads what is there. 1: bytes came, 0: nothing now, -1: closed or failed.
  int readSome() {
    if (uPos == uEnd) {
      uPos = uEnd = 0;
    } else if (uPos > (1u << 20) && uPos * 2 > uEnd) {
      std::memmove(in.data(), in.data() + uPos, uEnd - uPos);
      uEnd -= uPos;
      uPos = 0;
    }
    const std::size_t chunk = 256 * 1024;
    if (in.size() - uEnd < chunk / 4) in.resize(std::max(in.size() * 2, uEnd + chunk));
    const std::size_t room = in.size() - uEnd;
    long n;
    if (ssl) {
      ERR_clear_error();
      const int r = SSL_read(ssl, in.data() + uEnd, int(std::min<std::size_t>(room, 1u << 30)));
      if (!flushOut(true)) return -1;  // what reading had to answer (an alert, a key update)
      if (r <= 0) {
        const int e = SSL_get_error(ssl, r);
        return e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE ? 0 : -1;
      }
      n = r;
    } else {
      n = ::recv(fd, in.data() + uEnd, room, 0);
      if (n <= 0) return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) ? 0 : -1;
    }
    uEnd += std::size_t(n);
    return 1;
  }

  // Switches the writing side of TLS to a memory buffer: a record written
  // goes to the socket with the others of the same write, in one send, not
  // one send for each 16 KiB record.
  void bufferTlsOutput() {
    out = BIO_new(BIO_s_mem());
    SSL_set0_wbio(ssl, out);
  }

  // Sends the records written so far (block: wait, bounded, for the socket).
  bool flushOut(bool block) {
    if (!out) return true;
    char* p = nullptr;
    long n = BIO_get_mem_data(out, &p);
    while (n > 0) {
      const long r = ::send(fd, p, std::size_t(n), MSG_NOSIGNAL);
      if (r > 0) {
        p += r;
        n -= r;
        continue;
      }
      if (r < 0 && errno == EINTR) continue;
      if (!block || !(r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) || !waitFor(POLLOUT)) {
        (void)BIO_reset(out);
        return false;
      }
    }
    (void)BIO_reset(out);
    return true;
  }

  // Waits (bounded) until the socket is ready for `events`.
  bool waitFor(short events) {
    pollfd p{fd, events, 0};
    for (;;) {
      const int r = ::poll(&p, 1, kIoTimeoutMs);
      if (r > 0) return true;
      if (r == 0 || errno != EINTR) return false;
    }
  }

  // Writes all of it (bounded waits). On TLS, `flush` false may leave the
  // records in the output buffer for the next write to send.
  bool writeRaw(const std::uint8_t* p, std::size_t n, bool flush = true) {
    std::size_t piece = kTlsFirstPiece;
    while (n > 0) {
      if (ssl) {
        ERR_clear_error();
        const int r = SSL_write(ssl, p, int(std::min(n, piece)));
        if ((r <= 0 || flush || std::size_t(r) == piece) && !flushOut(true)) return false;
        piece = std::min(piece * 4, kTlsPiece);
        if (r > 0) {
          p += r;
          n -= std::size_t(r);
          continue;
        }
        const int e = SSL_get_error(ssl, r);
        if (e == SSL_ERROR_WANT_WRITE ? !waitFor(POLLOUT) : e == SSL_ERROR_WANT_READ ? !waitFor(POLLIN) : true)
          return false;
      } else {
        const long r = ::send(fd, p, n, MSG_NOSIGNAL);
        if (r > 0) {
          p += r;
          n -= std::size_t(r);
          continue;
        }
        if (r < 0 && errno == EINTR) continue;
        if (!(r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) || !waitFor(POLLOUT)) return false;
      }
    }
    return true;
  }

  // Sends one unit (a message, or what one frame held): head and body
  // together, in one frame on a WebSocket.
  bool writeUnit(const std::uint8_t* head, std::size_t nHead, const std::uint8_t* body, std::size_t nBody) {
    std::uint8_t pre[14 + kHeader];
    std::size_t k = 0;
    const std::size_t total = nHead + nBody;
    if (bWs) {
      pre[k++] = 0x82;
      const std::uint8_t m = bMask ? 0x80 : 0;
      if (total <= 125) {
        pre[k++] = std::uint8_t(m | total);
      } else if (total <= 0xFFFF) {
        pre[k++] = std::uint8_t(m | 126);
        pre[k++] = std::uint8_t(total >> 8);
        pre[k++] = std::uint8_t(total);
      } else {
        pre[k++] = std::uint8_t(m | 127);
        for (int s = 56; s >= 0; s -= 8) pre[k++] = std::uint8_t(std::uint64_t(total) >> s);
      }
      if (bMask) {
        // Only requests go this way (small): mask a copy.
        std::uint8_t key[4];
        RAND_bytes(key, 4);
        Buf frame(pre, pre + k);
        frame.insert(frame.end(), key, key + 4);
        const std::size_t at = frame.size();
        frame.insert(frame.end(), head, head + nHead);
        frame.insert(frame.end(), body, body + nBody);
        for (std::size_t i = at; i < frame.size(); ++i) frame[i] ^= key[(i - at) & 3];
        return writeRaw(frame.data(), frame.size());
      }
    }
    if (nHead <= kHeader) {
      std::memcpy(pre + k, head, nHead);
      k += nHead;
    } else if (!writeRaw(pre, k, false) || !writeRaw(head, nHead, nBody == 0)) {
      return false;
    } else {
      k = 0;
    }
    if (!ssl && k > 0 && nBody > 0) {
      iovec v[2] = {{pre, k}, {const_cast<std::uint8_t*>(body), nBody}};
      std::size_t done = 0;
      const std::size_t want = k + nBody;
      while (done < want) {
        const long r = ::writev(fd, v, 2);
        if (r < 0) {
          if (errno == EINTR) continue;
          if ((errno == EAGAIN || errno == EWOULDBLOCK) && waitFor(POLLOUT)) continue;
          return false;
        }
        done += std::size_t(r);
        std::size_t left = std::size_t(r);
        for (auto& x : v) {
          const std::size_t t = std::min(left, x.iov_len);
          x.iov_base = static_cast<std::uint8_t*>(x.iov_base) + t;
          x.iov_len -= t;
          left -= t;
        }
      }
      return true;
    }
    return writeRaw(pre, k, nBody == 0) && writeRaw(body, nBody);
  }

  // Takes one complete unit out of the received bytes: a message (plain) or
  // a binary frame's payload (WebSocket). 1: a unit, 0: not complete yet,
  // -1: malformed or a close frame.
  int takeUnit(Buf& unit) {
    for (;;) {
      const std::uint8_t* p = in.data() + uPos;
      const std::size_t have = uEnd - uPos;
      if (!bWs) {
        if (have < kHeader) return 0;
        const std::size_t n = kHeader + bodyLength(p);
        if (n > kMaxMessage) return -1;
        if (have < n) return 0;
        unit.assign(p, p + n);
        uPos += n;
        return 1;
      }
      if (have < 2) return 0;
      std::size_t hl = 2, n = p[1] & 0x7F;
      if (n == 126) {
        if (have < 4) return 0;
        n = std::size_t(p[2]) << 8 | p[3];
        hl = 4;
      } else if (n == 127) {
        if (have < 10) return 0;
        n = 0;
        for (int i = 2; i < 10; ++i) n = n << 8 | p[i];
        hl = 10;
      }
      if (n > kMaxMessage) return -1;
      const bool masked = p[1] & 0x80;
      const std::size_t start = hl + (masked ? 4 : 0);
      if (have < start + n) return 0;
      const std::uint8_t op = p[0] & 0x0F;
      const bool fin = p[0] & 0x80;
      unit.assign(p + start, p + start + n);
      if (masked)
        for (std::size_t i = 0; i < n; ++i) unit[i] ^= p[hl + (i & 3)];
      uPos += start + n;
      if (op == 9 || op == 10) continue;  // ping, pong: not used here
      if (op != 2 || !fin) return -1;     // close, text, fragments: the end
      return 1;
    }
  }
};

// Reads an HTTP head (up to the empty line) within the bounds; the bytes
// after it stay in link.in.
bool readHead(Link& link, std::string& head) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kIoTimeoutMs);
  for (;;) {
    const std::string s(link.in.begin() + std::ptrdiff_t(link.uPos), link.in.begin() + std::ptrdiff_t(link.uEnd));
    const std::size_t e = s.find("\r\n\r\n");
    if (e != std::string::npos) {
      head = s.substr(0, e);
      link.uPos += e + 4;
      return true;
    }
    if (s.size() > 16384 || std::chrono::steady_clock::now() > deadline) return false;
    const int r = link.readSome();
    if (r < 0) return false;
    if (r == 0 && !link.pending() && !link.waitFor(POLLIN)) return false;
  }
}

std::string headerField(const std::string& head, const std::string& name) {
  std::size_t pos = head.find("\r\n");
  while (pos != std::string::npos) {
    const std::size_t start = pos + 2, end = head.find("\r\n", start);
    const std::string line = head.substr(start, end == std::string::npos ? std::string::npos : end - start);
    const std::size_t colon = line.find(':');
    if (colon != std::string::npos) {
      std::string k = line.substr(0, colon);
      for (auto& c : k) c = char(std::tolower(static_cast<unsigned char>(c)));
      if (k == name) {
        std::string v = line.substr(colon + 1);
        const std::size_t a = v.find_first_not_of(" \t"), b = v.find_last_not_of(" \t");
        return a == std::string::npos ? std::string() : v.substr(a, b - a + 1);
      }
    }
    pos = end;
  }
  return {};
}

bool sslHandshake(Link& link, bool server) {
  // Blocking, with the socket's timeouts as the bound.
  setTimeouts(link.fd, kIoTimeoutMs / 6);
  ERR_clear_error();
  const int r = server ? SSL_accept(link.ssl) : SSL_connect(link.ssl);
  return r == 1;
}

// The client side: TLS accepted, then the WebSocket upgrade answered.
bool acceptTls(Link& c) {
  c.ssl = SSL_new(g_serverCtx);
  if (!c.ssl || SSL_set_fd(c.ssl, c.fd) != 1 || !sslHandshake(c, true)) return false;
  setNonBlocking(c.fd, true);
  c.bufferTlsOutput();
  std::string head;
  if (!readHead(c, head)) return false;
  const std::string key = headerField(head, "sec-websocket-key");
  std::string up = headerField(head, "upgrade");
  for (auto& ch : up) ch = char(std::tolower(static_cast<unsigned char>(ch)));
  if (head.compare(0, 4, "GET ") != 0 || up != "websocket" || key.empty()) {
    static const char bad[] = "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n";
    c.writeRaw(reinterpret_cast<const std::uint8_t*>(bad), sizeof bad - 1);
    return false;
  }
  const std::string ok = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                         "Sec-WebSocket-Accept: " + wsAccept(key) + "\r\n\r\n";
  c.bWs = true;
  return c.writeRaw(reinterpret_cast<const std::uint8_t*>(ok.data()), ok.size());
}

// The server side: TCP to its plain or TLS port; on TLS the handshake (the
// server's certificate checked) and the WebSocket upgrade.
bool connectUpstream(Link& u, bool tls) {
  u.fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (u.fd < 0) return false;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(std::uint16_t(tls ? g_opt.nUpTlsPort : g_opt.nUpPort));
  if (inet_pton(AF_INET, g_opt.sUpHost.c_str(), &a.sin_addr) != 1) return false;
  setTimeouts(u.fd, kIoTimeoutMs / 6);
  if (::connect(u.fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return false;
  const int one = 1;
  setsockopt(u.fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  if (tls) {
    u.ssl = SSL_new(g_clientCtx);
    if (!u.ssl || SSL_set_fd(u.ssl, u.fd) != 1) return false;
    X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(u.ssl), g_opt.sUpHost.c_str());
    if (!sslHandshake(u, false)) return false;
  }
  setNonBlocking(u.fd, true);
  if (tls) {
    std::uint8_t raw[16];
    RAND_bytes(raw, sizeof raw);
    const std::string key = base64(raw, sizeof raw);
    const std::string req = "GET /gateway HTTP/1.1\r\nHost: " + g_opt.sUpHost + ":" +
                            std::to_string(g_opt.nUpTlsPort) +
                            "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: " + key +
                            "\r\nSec-WebSocket-Version: 13\r\n\r\n";
    if (!u.writeRaw(reinterpret_cast<const std::uint8_t*>(req.data()), req.size())) return false;
    std::string head;
    if (!readHead(u, head) || head.compare(0, 12, "HTTP/1.1 101") != 0 ||
        headerField(head, "sec-websocket-accept") != wsAccept(key))
      return false;
    u.bWs = true;
    u.bMask = true;
  }
  return true;
}

// The body of a request's request parcel (its SQL text, or a block request's
// numbers); false when it has none or the parcels do not fit the message.
bool requestParcel(const Buf& m, std::size_t& at, std::size_t& n) {
  std::size_t p = kHeader;
  while (p < m.size()) {
    if (m.size() - p < 4) return false;
    const std::uint16_t fl = std::uint16_t(m[p] << 8 | m[p + 1]);
    std::size_t len = std::size_t(m[p + 2]) << 8 | m[p + 3], head = 4;
    if (fl & 0x8000) {
      if (m.size() - p < 8) return false;
      len = be32(&m[p + 4]);
      head = 8;
    }
    if (len < head || len > m.size() - p) return false;
    const std::uint16_t f = fl & 0x7FFF;
    if (f == kRequestText || f == kIndicRequestText) {
      at = p + head;
      n = len - head;
      return true;
    }
    p += len;
  }
  return false;
}

bool containsWords(const Buf& m, std::size_t at, std::size_t n, const char* words) {
  std::string s(m.begin() + std::ptrdiff_t(at), m.begin() + std::ptrdiff_t(at + n));
  for (auto& c : s) c = char(std::toupper(static_cast<unsigned char>(c)));
  return s.find(words) != std::string::npos;
}

// Walks a response's parcels: its records, whether it ends the request and
// whether it fails. False when the parcels do not fit the message.
bool walkParcels(const Buf& m, std::uint64_t& rows, bool& end, bool& failed) {
  std::size_t p = kHeader;
  while (p < m.size()) {
    if (m.size() - p < 4) return false;
    const std::uint16_t fl = std::uint16_t(m[p] << 8 | m[p + 1]);
    std::size_t len = std::size_t(m[p + 2]) << 8 | m[p + 3];
    if (fl & 0x8000) {
      if (m.size() - p < 8) return false;
      len = be32(&m[p + 4]);
    }
    if (len < 4 || len > m.size() - p) return false;
    const std::uint16_t f = fl & 0x7FFF;
    rows += f == kRecord;
    end = end || f == kEndRequest;
    failed = failed || f == kFailure || f == kError;
    p += len;
  }
  return true;
}

class Relay {
 public:
  Relay(int fd, bool tls) : m_bTls(tls) { m_client.fd = fd; }
  ~Relay() {
    abandonRecording();
    if (m_uSunkRows > 0) logLine("sink: " + std::to_string(m_uSunkRows) + " rows counted and dropped");
  }

  void run() {
    const int one = 1;
    setsockopt(m_client.fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (m_bTls) {
      if (!acceptTls(m_client)) return;
    } else {
      setNonBlocking(m_client.fd, true);
    }
    auto last = std::chrono::steady_clock::now();
    Buf unit;
    for (;;) {
      int r;
      while ((r = m_client.takeUnit(unit)) == 1)
        if (!fromClient(unit)) return;
      if (r < 0) return;
      while (m_up.open() && (r = m_up.takeUnit(unit)) == 1)
        if (!fromServer(unit)) return;
      if (r < 0) return;
      if (m_client.bEof || m_up.bEof) return;  // what was complete is passed on; the rest has no reader
      bool any = false;
      for (Link* l : {&m_client, &m_up}) {
        if (l->open() && l->pending()) {
          if (l->readSome() < 0) l->bEof = true;
          any = true;
        }
      }
      if (any) continue;
      pollfd p[2] = {{m_client.fd, POLLIN, 0}, {m_up.fd, POLLIN, 0}};
      const int n = ::poll(p, m_up.open() ? 2 : 1, 1000);
      if (n < 0 && errno != EINTR) return;
      const auto now = std::chrono::steady_clock::now();
      if (n <= 0) {
        if (now - last > std::chrono::milliseconds(kIdleTimeoutMs)) return;
        continue;
      }
      last = now;
      if (p[0].revents) {
        if (m_client.readSome() < 0) m_client.bEof = true;
      }
      if (m_up.open() && p[1].revents) {
        if (m_up.readSome() < 0) m_up.bEof = true;
      }
    }
  }

 private:
  bool relayToServer(const Buf& u) {
    if (!m_up.open() && !connectUpstream(m_up, m_bTls)) {
      logLine(std::string("cannot reach the server's ") + (m_bTls ? "TLS" : "plain") + " port");
      return false;
    }
    return m_up.writeUnit(u.data(), u.size(), nullptr, 0);
  }

  // The next recorded response, with the request's session and request number.
  bool answerFromMemory(const Buf& req) {
    const Buf& r = m_replay->aResponses[m_uReplayPos++];
    std::uint8_t h[kHeader];
    std::memcpy(h, r.data(), kHeader);
    std::memcpy(h + 20, req.data() + 20, 4);
    std::memcpy(h + 32, req.data() + 32, 4);
    if (m_uReplayPos == m_replay->aResponses.size()) m_replay.reset();
    return m_client.writeUnit(h, kHeader, r.data() + kHeader, r.size() - kHeader);
  }

  bool fromClient(const Buf& u) {
    if (u.size() < kHeader || kHeader + bodyLength(u.data()) != u.size() || (u[1] & kClassProtected) ||
        u[1] != kClassRequest) {
      m_replay.reset();
      abandonRecording();
      return relayToServer(u);
    }
    const std::uint8_t kind = u[2];
    const std::uint32_t req = be32(&u[32]);
    if (kind == kKindContinue && m_replay && req == m_uReplayRequest) return answerFromMemory(u);
    if (kind == kKindContinue && m_rec && req == m_uRecRequest && m_bRecAwaitContinue) {
      m_rec->aRequests.push_back(u);
      m_bRecAwaitContinue = false;
      return relayToServer(u);
    }
    m_replay.reset();
    abandonRecording();
    std::string key;
    if (kind == kKindStart && startKey(u, key)) {
      std::unique_lock<std::mutex> lock(g_mu);
      auto it = g_mapDone.find(key);
      if (it != g_mapDone.end()) {
        m_replay = it->second;
        lock.unlock();
        m_uReplayPos = 0;
        m_uReplayRequest = req;
        m_uSunkRows += m_uSinkRows;
        if (m_bLoadRows) g_uLoadSunk += m_uSinkRows;
        return answerFromMemory(u);
      }
      if (g_recording.insert(key).second) {
        m_rec = std::make_shared<Recording>();
        m_rec->sKey = std::move(key);
        m_rec->aRequests.push_back(u);
        m_uRecRequest = req;
        m_bRecAwaitContinue = false;
      }
    }
    return relayToServer(u);
  }

  // The key under which a Start's answer is kept; false when it is always
  // relayed. A bulk export's block request (8 bytes: statement and block
  // number) is keyed by the export's SELECT as well, the last one sent on a
  // control session between its BEGIN and END RUSHDRAIN; the statements of
  // the control session are always relayed (the server keeps the export's
  // state), and so are the 4-byte block requests (without spool the server
  // deals the blocks out). The front assumes the data does not change while
  // it serves, as for every other recorded answer.
  bool startKey(const Buf& u, std::string& key) {
    m_uSinkRows = 0;
    m_bLoadRows = false;
    std::size_t at = 0, n = 0;
    const bool text = requestParcel(u, at, n);
    if (text && (n == 8 || n == 4)) {
      std::lock_guard<std::mutex> lock(g_mu);
      if (!g_sExportSelect.empty()) {
        if (n == 4) return false;
        key.assign("block", 6);
        key += g_sExportSelect;
        key.push_back('\0');
        key.append(u.begin() + kHeader, u.end());
        return true;
      }
    }
    if (text && containsWords(u, at, n, "BEGIN RUSHDRAIN")) {
      m_bExporting = true;
      return false;
    }
    if (text && containsWords(u, at, n, "END RUSHDRAIN")) {
      m_bExporting = false;
      return false;
    }
    if (m_bExporting) {
      if (text) {
        std::lock_guard<std::mutex> lock(g_mu);
        g_sExportSelect.assign(u.begin() + kHeader, u.end());
      }
      return false;
    }
    if (g_opt.bSink) {
      // Against a sink only the rows are answered here; every statement goes
      // to the server, which keeps the loads' state.
      if (text && containsWords(u, at, n, "END LOADING")) {
        m_bEndLoading = true;
        m_uEndLoadingRequest = be32(&u[32]);
      }
      return sinkKey(u, text, at, n, key);
    }
    key.assign(u.begin() + kHeader, u.end());
    return true;
  }

  // With --sink, a batch insert (one INSERT with data parcels) and a bulk
  // load session's rows (data parcels and no text) are keyed by their parcels
  // without the rows' bytes and by the number of rows: the server's sink
  // answers every message of that shape alike (one success per row, or one
  // success counting the rows), so the rows of later ones are counted here
  // and dropped.
  bool sinkKey(const Buf& u, bool text, std::size_t at, std::size_t n, std::string& key) {
    if (text) {
      std::size_t i = at;
      while (i < at + n && std::isspace(u[i])) ++i;
      if (!containsWords(u, i, std::min<std::size_t>(6, at + n - i), "INSERT")) return false;
      for (std::size_t j = i; j < at + n; ++j)
        if (u[j] == ';') return false;
    }
    std::uint64_t rows = 0;
    std::string k(text ? "sink" : "load", 5);
    std::size_t p = kHeader;
    while (p < u.size()) {
      if (u.size() - p < 4) return false;
      const std::uint16_t fl = std::uint16_t(u[p] << 8 | u[p + 1]);
      std::size_t len = std::size_t(u[p + 2]) << 8 | u[p + 3];
      if (fl & 0x8000) {
        if (u.size() - p < 8) return false;
        len = be32(&u[p + 4]);
      }
      if (len < 4 || len > u.size() - p) return false;
      const std::uint16_t f = fl & 0x7FFF;
      if (f == kData || f == kIndicData || f == kMultipartIndicData) {
        ++rows;
      } else if (!text && f != kResp && f != kBigResp && f != kOptions && f != kEndMultipartIndicData) {
        return false;  // not a load session's rows
      } else {
        k.append(u.begin() + std::ptrdiff_t(p), u.begin() + std::ptrdiff_t(p + len));
      }
      p += len;
    }
    if (rows == 0) return false;
    key = std::move(k) + '\0' + std::to_string(rows);
    m_uSinkRows = rows;
    m_bLoadRows = !text;
    return true;
  }

  // END LOADING's answer counts the rows the server saw: the rows of the load
  // sessions answered here are added to the activity count of its statement.
  void addSunkLoadRows(Buf& m) {
    m_bEndLoading = false;
    const std::uint64_t extra = g_uLoadSunk.exchange(0);
    std::size_t p = kHeader;
    while (extra > 0 && m.size() - p >= 4) {
      const std::uint16_t fl = std::uint16_t(m[p] << 8 | m[p + 1]);
      std::size_t len = std::size_t(m[p + 2]) << 8 | m[p + 3], head = 4;
      if (fl & 0x8000) {
        if (m.size() - p < 8) return;
        len = be32(&m[p + 4]);
        head = 8;
      }
      if (len < head || len > m.size() - p) return;
      const std::uint16_t f = fl & 0x7FFF;
      std::uint8_t* b = &m[p + head];
      if (f == kSuccess && len - head >= 6) {  // statement (2), activity count (4)
        const std::uint32_t c = be32(b + 2) + std::uint32_t(extra);
        for (int i = 0; i < 4; ++i) b[2 + i] = std::uint8_t(c >> (24 - 8 * i));
        logLine("END LOADING: " + std::to_string(extra) + " rows counted here, " + std::to_string(c) + " in all");
        return;
      }
      if (f == kStatementStatus && len - head >= 20) {  // ... activity count (8) at 12
        std::uint64_t c = 0;
        for (int i = 0; i < 8; ++i) c = c << 8 | b[12 + i];
        c += extra;
        for (int i = 0; i < 8; ++i) b[12 + i] = std::uint8_t(c >> (56 - 8 * i));
        logLine("END LOADING: " + std::to_string(extra) + " rows counted here, " + std::to_string(c) + " in all");
        return;
      }
      p += len;
    }
  }

  bool fromServer(Buf& u) {
    if (m_bEndLoading && u.size() >= kHeader && u[1] == kClassResponse && be32(&u[32]) == m_uEndLoadingRequest)
      addSunkLoadRows(u);
    if (!m_client.writeUnit(u.data(), u.size(), nullptr, 0)) return false;
    if (!m_rec) return true;
    std::uint64_t rows = 0;
    bool end = false, failed = false;
    if (m_bRecAwaitContinue || u.size() < kHeader || kHeader + bodyLength(u.data()) != u.size() ||
        u[1] != kClassResponse || (u[2] != kKindStart && u[2] != kKindContinue) || be32(&u[32]) != m_uRecRequest ||
        !walkParcels(u, rows, end, failed) || failed || m_rec->uBytes + u.size() > g_opt.uMaxRecord) {
      abandonRecording();
      return true;
    }
    m_rec->uRows += rows;
    m_rec->uBytes += u.size();
    m_rec->aResponses.push_back(std::move(u));
    u = Buf();
    if (!end) {
      m_bRecAwaitContinue = true;
      return true;
    }
    finishRecording();
    return true;
  }

  void finishRecording() {
    std::shared_ptr<Recording> rec = std::move(m_rec);
    m_rec.reset();
    unsigned n = 0;
    {
      std::lock_guard<std::mutex> lock(g_mu);
      g_recording.erase(rec->sKey);
      if (!g_mapDone.emplace(rec->sKey, rec).second) return;
      n = ++g_uCaptures;
    }
    std::string where;
    if (!g_opt.sCaptureDir.empty()) {
      qmbench::FrontCapture c{rec->uRows, rec->uBytes, rec->aRequests};
      where = g_opt.sCaptureDir + "/" + std::to_string(n) + ".capture";
      if (!qmbench::writeFrontCapture(where, c)) where = "not written: " + where;
    }
    logLine("recorded answer " + std::to_string(n) + ": " + std::to_string(rec->uRows) + " rows, " +
            std::to_string(rec->aResponses.size()) + " responses, " + std::to_string(rec->uBytes) + " bytes" +
            (where.empty() ? "" : " (" + where + ")"));
  }

  void abandonRecording() {
    if (!m_rec) return;
    std::lock_guard<std::mutex> lock(g_mu);
    g_recording.erase(m_rec->sKey);
    m_rec.reset();
  }

  bool m_bTls;
  Link m_client, m_up;
  std::shared_ptr<const Recording> m_replay;
  std::size_t m_uReplayPos = 0;
  std::uint32_t m_uReplayRequest = 0;
  std::shared_ptr<Recording> m_rec;
  std::uint32_t m_uRecRequest = 0;
  bool m_bRecAwaitContinue = false;
  bool m_bExporting = false;  // a bulk control session between BEGIN and END RUSHDRAIN
  std::uint64_t m_uSinkRows = 0;  // the rows of the batch insert being keyed
  std::uint64_t m_uSunkRows = 0;  // rows of batch inserts answered from memory (--sink on)
  bool m_bLoadRows = false;       // the message keyed is a load session's rows
  bool m_bEndLoading = false;     // END LOADING sent, its answer not yet passed on
  std::uint32_t m_uEndLoadingRequest = 0;
};

int listenOn(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  const int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(std::uint16_t(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 64) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}
int portOf(int fd) {
  sockaddr_in a{};
  socklen_t n = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
  return ntohs(a.sin_port);
}

[[noreturn]] void usage(const char* why) {
  std::fprintf(stderr,
               "qm_quel_front: %s\nusage: qm_quel_front --upstream-port P --upstream-tls-port Q --cert CERT "
               "[--key KEY] [--upstream-host H] [--port P] [--tls-port Q] [--capture-dir DIR] "
               "[--max-record-mib N] [--sink on]\n",
               why);
  std::exit(2);
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (i + 1 >= argc) usage(("missing value of " + a).c_str());
    const std::string v = argv[++i];
    if (a == "--upstream-host") g_opt.sUpHost = v;
    else if (a == "--upstream-port") g_opt.nUpPort = std::atoi(v.c_str());
    else if (a == "--upstream-tls-port") g_opt.nUpTlsPort = std::atoi(v.c_str());
    else if (a == "--port") g_opt.nPort = std::atoi(v.c_str());
    else if (a == "--tls-port") g_opt.nTlsPort = std::atoi(v.c_str());
    else if (a == "--cert") g_opt.sCert = v;
    else if (a == "--key") g_opt.sKey = v;
    else if (a == "--capture-dir") g_opt.sCaptureDir = v;
    else if (a == "--sink") g_opt.bSink = v == "on";
    else if (a == "--max-record-mib") g_opt.uMaxRecord = std::size_t(std::strtoull(v.c_str(), nullptr, 10)) << 20;
    else usage(("unknown option " + a).c_str());
  }
  if (g_opt.nUpPort <= 0 || (g_opt.nUpTlsPort > 0 && g_opt.sCert.empty()))
    usage("the server's plain port is needed, and --cert with its TLS port");
  const bool bTls = g_opt.nUpTlsPort > 0;
  signal(SIGPIPE, SIG_IGN);

  if (bTls) {
    if (g_opt.sKey.empty()) {
      const std::size_t slash = g_opt.sCert.rfind('/');
      g_opt.sKey = (slash == std::string::npos ? std::string() : g_opt.sCert.substr(0, slash + 1)) + "key.pem";
    }
    g_serverCtx = SSL_CTX_new(TLS_server_method());
    g_clientCtx = SSL_CTX_new(TLS_client_method());
    if (!g_serverCtx || !g_clientCtx || SSL_CTX_use_certificate_chain_file(g_serverCtx, g_opt.sCert.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(g_serverCtx, g_opt.sKey.c_str(), SSL_FILETYPE_PEM) != 1 ||
        SSL_CTX_check_private_key(g_serverCtx) != 1 ||
        SSL_CTX_load_verify_locations(g_clientCtx, g_opt.sCert.c_str(), nullptr) != 1) {
      ERR_print_errors_fp(stderr);
      usage("the certificate or its key cannot be used");
    }
    for (SSL_CTX* c : {g_serverCtx, g_clientCtx}) {
      SSL_CTX_set_min_proto_version(c, TLS1_2_VERSION);
      SSL_CTX_set_mode(c, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    }
    SSL_CTX_set_verify(g_clientCtx, SSL_VERIFY_PEER, nullptr);
  }

  const int plain = listenOn(g_opt.nPort), tls = bTls ? listenOn(g_opt.nTlsPort) : -1;
  if (plain < 0 || (bTls && tls < 0)) usage("cannot listen on the given ports");
  std::printf("LISTENING tcp=%d tls=%d\n", portOf(plain), bTls ? portOf(tls) : 0);
  std::fflush(stdout);
  pollfd p[2] = {{plain, POLLIN, 0}, {tls, POLLIN, 0}};
  for (;;) {
    if (::poll(p, bTls ? 2 : 1, -1) < 0) {
      if (errno == EINTR) continue;
      return 1;
    }
    for (int i = 0; i < (bTls ? 2 : 1); ++i) {
      if (!(p[i].revents & POLLIN)) continue;
      const int fd = ::accept(p[i].fd, nullptr, nullptr);
      if (fd < 0) continue;
      std::thread([fd, isTls = i == 1] {
        Relay r(fd, isTls);
        r.run();
      }).detach();
    }
  }
}
