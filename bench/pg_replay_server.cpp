// A small PostgreSQL-protocol replay server for the peer benchmark (B3).
// It answers the start-up with authentication-ok, a few parameter statuses,
// key data and ready-for-query, refuses TLS and GSS encryption requests, and
// answers every query (simple or extended) with the same pre-encoded rows of
// the benchmark schema in binary format: row description, data rows,
// command complete, ready for query. The rows are encoded once at start, so
// the client is what bounds a run.
//
//   qm_pg_replay_server [rows]     prints "LISTENING port=P" and serves until killed
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "BenchSchema.h"

namespace {

using Buf = std::vector<std::uint8_t>;

void put16(Buf& b, std::uint32_t v) {
  b.push_back(std::uint8_t(v >> 8));
  b.push_back(std::uint8_t(v));
}
void put32(Buf& b, std::uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) b.push_back(std::uint8_t(v >> s));
}
void put64(Buf& b, std::uint64_t v) {
  for (int s = 56; s >= 0; s -= 8) b.push_back(std::uint8_t(v >> s));
}
void putStr(Buf& b, const std::string& s) {
  b.insert(b.end(), s.begin(), s.end());
  b.push_back(0);
}

// Appends a message: type byte, length (self included), body.
struct Msg {
  Buf& b;
  std::size_t lenAt;
  Msg(Buf& buf, char type) : b(buf) {
    b.push_back(std::uint8_t(type));
    lenAt = b.size();
    put32(b, 0);
  }
  ~Msg() {
    const std::uint32_t n = std::uint32_t(b.size() - lenAt);
    for (int i = 0; i < 4; ++i) b[lenAt + i] = std::uint8_t(n >> (24 - 8 * i));
  }
};

// Days from 1970-01-01 of a civil date.
std::int64_t daysFromCivil(int y, int m, int d) {
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = unsigned(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + std::int64_t(doe) - 719468;
}
constexpr std::int64_t kPgEpochDays = 10957;  // 2000-01-01

void field(Buf& b, const void* p, std::size_t n) {
  put32(b, std::uint32_t(n));
  const auto* c = static_cast<const std::uint8_t*>(p);
  b.insert(b.end(), c, c + n);
}

// NUMERIC binary: ndigits, weight, sign, dscale, base-10000 digits.
void numericField(Buf& b, std::int64_t unscaled) {
  const bool neg = unscaled < 0;
  std::uint64_t u = neg ? std::uint64_t(-unscaled) : std::uint64_t(unscaled);
  const std::uint16_t frac = std::uint16_t(u % 10000);
  std::uint64_t ip = u / 10000;
  std::vector<std::uint16_t> groups;
  while (ip) {
    groups.insert(groups.begin(), std::uint16_t(ip % 10000));
    ip /= 10000;
  }
  const int weight = groups.empty() ? -1 : int(groups.size()) - 1;
  groups.push_back(frac);
  while (!groups.empty() && groups.back() == 0) groups.pop_back();
  while (!groups.empty() && groups.front() == 0) groups.erase(groups.begin());
  put32(b, std::uint32_t(8 + 2 * groups.size()));
  put16(b, std::uint32_t(groups.size()));
  put16(b, std::uint32_t(std::uint16_t(std::int16_t(groups.empty() ? 0 : weight))));
  put16(b, neg ? 0x4000 : 0);
  put16(b, 4);
  for (auto g : groups) put16(b, g);
}

Buf encodeAnswer(std::uint64_t nRows) {
  Buf b;
  b.reserve(nRows * 150 + 1024);
  {
    Msg m(b, 'T');
    struct Col {
      const char* name;
      std::uint32_t oid;
      int size;
      int mod;
    };
    const Col cols[] = {{"big", 20, 8, -1},      {"id", 23, 4, -1},        {"ratio", 701, 8, -1},
                        {"amount", 1700, -1, (18 << 16 | 4) + 4},          {"stamp", 1114, 8, 6},
                        {"day", 1082, 4, -1},     {"code", 1043, -1, 16 + 4}, {"name", 1043, -1, 64 + 4},
                        {"tiny", 21, 2, -1},      {"maybe", 23, 4, -1}};
    put16(b, 10);
    for (const Col& c : cols) {
      putStr(b, c.name);
      put32(b, 0);
      put16(b, 0);
      put32(b, c.oid);
      put16(b, std::uint32_t(std::uint16_t(std::int16_t(c.size))));
      put32(b, std::uint32_t(c.mod));
      put16(b, 1);  // binary
    }
  }
  for (std::uint64_t i = 0; i < nRows; ++i) {
    const qmbench::BenchRow r = qmbench::benchRow(i);
    Msg m(b, 'D');
    put16(b, 10);
    put32(b, 8);
    put64(b, std::uint64_t(r.big));
    put32(b, 4);
    put32(b, std::uint32_t(r.id));
    std::uint64_t f;
    std::memcpy(&f, &r.ratio, 8);
    put32(b, 8);
    put64(b, f);
    numericField(b, r.amount);
    const std::int64_t days = daysFromCivil(r.year, r.month, r.day) - kPgEpochDays;
    const std::int64_t secs = std::atoi(r.stamp + 11) * 3600 + std::atoi(r.stamp + 14) * 60 + std::atoi(r.stamp + 17);
    put32(b, 8);
    put64(b, std::uint64_t(days * 86400000000LL + secs * 1000000LL + std::atoi(r.stamp + 20)));
    put32(b, 4);
    put32(b, std::uint32_t(std::int32_t(days)));
    field(b, r.code.data(), r.code.size());
    field(b, r.name.data(), r.name.size());
    put32(b, 2);
    put16(b, std::uint32_t(std::uint16_t(std::int16_t(r.tiny))));
    if (r.maybeNull) {
      put32(b, 0xFFFFFFFFu);
    } else {
      put32(b, 4);
      put32(b, std::uint32_t(r.maybe));
    }
  }
  {
    Msg m(b, 'C');
    putStr(b, "SELECT " + std::to_string(nRows));
  }
  return b;
}

bool readAll(int fd, void* p, std::size_t n) {
  auto* c = static_cast<std::uint8_t*>(p);
  while (n) {
    const ssize_t k = ::recv(fd, c, n, 0);
    if (k <= 0) return false;
    c += k;
    n -= std::size_t(k);
  }
  return true;
}
bool writeAll(int fd, const void* p, std::size_t n) {
  const auto* c = static_cast<const std::uint8_t*>(p);
  while (n) {
    const ssize_t k = ::send(fd, c, n, MSG_NOSIGNAL);
    if (k <= 0) return false;
    c += k;
    n -= std::size_t(k);
  }
  return true;
}
std::uint32_t be32(const std::uint8_t* p) { return std::uint32_t(p[0]) << 24 | p[1] << 16 | p[2] << 8 | p[3]; }

constexpr std::uint32_t kMaxMessage = 1u << 20;

void serve(int fd, const Buf* answer) {
  // start-up: length, protocol or request code, parameters
  for (;;) {
    std::uint8_t h[8];
    if (!readAll(fd, h, 8)) return;
    const std::uint32_t len = be32(h), code = be32(h + 4);
    if (len < 8 || len > kMaxMessage) return;
    std::vector<std::uint8_t> rest(len - 8);
    if (!readAll(fd, rest.data(), rest.size())) return;
    if (code == 80877103 || code == 80877104) {  // TLS or GSS encryption request: refused
      if (!writeAll(fd, "N", 1)) return;
      continue;
    }
    if (code >> 16 != 3) return;
    break;
  }
  Buf hello;
  {
    Msg m(hello, 'R');
    put32(hello, 0);
  }
  for (auto [k, v] : {std::pair{"server_version", "15.0"}, {"server_encoding", "UTF8"}, {"client_encoding", "UTF8"},
                      {"DateStyle", "ISO, MDY"}, {"integer_datetimes", "on"}, {"standard_conforming_strings", "on"}}) {
    Msg m(hello, 'S');
    putStr(hello, k);
    putStr(hello, v);
  }
  {
    Msg m(hello, 'K');
    put32(hello, 1);
    put32(hello, 2);
  }
  {
    Msg m(hello, 'Z');
    hello.push_back('I');
  }
  if (!writeAll(fd, hello.data(), hello.size())) return;

  Buf pending;  // answers of the extended-protocol messages up to Sync
  bool described = false;
  for (;;) {
    std::uint8_t h[5];
    if (!readAll(fd, h, 5)) return;
    const std::uint32_t len = be32(h + 1);
    if (len < 4 || len > kMaxMessage) return;
    std::vector<std::uint8_t> body(len - 4);
    if (!readAll(fd, body.data(), body.size())) return;
    switch (h[0]) {
      case 'X':
        return;
      case 'Q': {  // simple query: the rows, then ready
        Buf z;
        {
          Msg m(z, 'Z');
          z.push_back('I');
        }
        if (!writeAll(fd, answer->data(), answer->size()) || !writeAll(fd, z.data(), z.size())) return;
        break;
      }
      case 'P': {
        Msg m(pending, '1');
        break;
      }
      case 'B': {
        Msg m(pending, '2');
        break;
      }
      case 'D':
        described = true;  // the row description goes out with the rows
        break;
      case 'E':
        if (!pending.empty() && !writeAll(fd, pending.data(), pending.size())) return;
        pending.clear();
        if (described) {
          if (!writeAll(fd, answer->data(), answer->size())) return;
        } else {
          // without Describe the client has the description already: skip it
          const std::size_t tlen = 1 + be32(answer->data() + 1);
          if (!writeAll(fd, answer->data() + tlen, answer->size() - tlen)) return;
        }
        described = false;
        break;
      case 'S': {
        {
          Msg m(pending, 'Z');
          pending.push_back('I');
        }
        if (!writeAll(fd, pending.data(), pending.size())) return;
        pending.clear();
        break;
      }
      default:
        break;  // Close, Flush, ...: nothing to answer
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  const std::uint64_t nRows = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1000000;
  static const Buf answer = encodeAnswer(nRows);
  const int ls = ::socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  ::setsockopt(ls, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(ls, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(ls, 16) != 0) {
    std::perror("listen");
    return 1;
  }
  socklen_t al = sizeof a;
  ::getsockname(ls, reinterpret_cast<sockaddr*>(&a), &al);
  std::printf("LISTENING port=%d\n", ntohs(a.sin_port));
  std::fflush(stdout);
  for (;;) {
    const int fd = ::accept(ls, nullptr, nullptr);
    if (fd < 0) continue;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    std::thread([fd] {
      serve(fd, &answer);
      ::close(fd);
    }).detach();
  }
}
