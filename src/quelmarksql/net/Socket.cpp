/*
 * Implements the TCP socket on a non-blocking descriptor, together with the waiting that gives it
 * deadlines and cancellation. Dial resolves a name, tries the addresses in turn and wraps the
 * first that connects. The read and write paths attempt the system call and go to waitFd when it
 * would block; waitFd polls through the context and words the failure. Small reads are served from
 * a read-ahead buffer that has to be drained before the descriptor is read again, and a write
 * leaves a flag that makes the next read wait first. socketRead builds full-length reads on top of
 * a socket's partial ones.
 */
#include "quelmarksql/net/Socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "platform/Format.h"
#include "quelmarksql/base/OSUtil.h"
#include "quelmarksql/net/Address.h"
#include "quelmarksql/net/Resolver.h"

namespace quelmarksql {

namespace {

std::string sockaddrText(const sockaddr* sa) {
  char buf[INET6_ADDRSTRLEN] = {};
  if (sa->sa_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(sa);
    ::inet_ntop(AF_INET, &in->sin_addr, buf, sizeof buf);
    return qm::Sprintf("%v:%v", buf, ntohs(in->sin_port));
  }
  if (sa->sa_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
    ::inet_ntop(AF_INET6, &in6->sin6_addr, buf, sizeof buf);
    return qm::Sprintf("[%v]:%v", buf, ntohs(in6->sin6_port));
  }
  return std::string();
}

}  // namespace

qm::Error Socket::waitFd(int fd, short events, bool bWrite, std::string_view sOp) const {
  const auto& deadline = bWrite ? m_writeDeadline : m_readDeadline;
  const qm::ContextPtr ctx = m_ctx ? m_ctx : qm::Context::Background();
  // A deadline taken from the caller's context passes at the context's own
  // end: the wait then reports the context's error, whichever noticed first.
  const auto timedOut = [&] {
    if (qm::Error e = ctx->Err())
      return qm::Error::New(qm::Sprintf("%v tcp %v->%v: %v", sOp, LocalAddr(), RemoteAddr(), e.Text()));
    return qm::Error::New(qm::Sprintf("%v tcp %v->%v: i/o timeout", sOp, LocalAddr(), RemoteAddr()));
  };
  std::optional<qm::Clock::duration> timeout;
  if (deadline) {
    const auto now = qm::Clock::now();
    // A deadline that has passed fails without a poll, even if the descriptor is ready; this also
    // keeps the time-out handed to PollFd above zero.
    if (*deadline <= now) return timedOut();
    timeout = *deadline - now;
  }
  const qm::PollOutcome out = ctx->PollFd(fd, events, timeout);
  // Readiness is looked at first, so data that arrives together with the time-out still counts.
  if (out.ready) return qm::Error();
  if (out.timedOut) return timedOut();
  if (out.ctxErr) return qm::Error::New(qm::Sprintf("%v tcp %v->%v: %v", sOp, LocalAddr(), RemoteAddr(), out.ctxErr.Text()));
  return qm::Error::New(qm::Sprintf("%v tcp %v->%v: poll: %v", sOp, LocalAddr(), RemoteAddr(), errnoText(out.sysErrno)));
}

// Takes over fd. Both end points are kept as text now, because error messages still name them
// after Close, when the descriptor can no longer be asked. An end that cannot be read stays empty.
TcpSocket::TcpSocket(int fd) : m_fd(fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) == 0) m_sLocal = sockaddrText(reinterpret_cast<sockaddr*>(&ss));
  // getsockname has overwritten len with the size it used, so the full size is set again.
  len = sizeof ss;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len) == 0) m_sRemote = sockaddrText(reinterpret_cast<sockaddr*>(&ss));
}

TcpSocket::~TcpSocket() { Close(); }

// The descriptor must not block: reads and writes rely on EAGAIN to get to waitFd, and a blocking
// call would ignore the deadline and the context. Dial asks for the same with SOCK_NONBLOCK.
std::unique_ptr<TcpSocket> TcpSocket::FromFd(int fd) {
  const int fl = ::fcntl(fd, F_GETFL);
  if (fl >= 0) ::fcntl(fd, F_SETFL, fl | O_NONBLOCK);
  return std::unique_ptr<TcpSocket>(new TcpSocket(fd));
}

qm::Error TcpSocket::opError(std::string_view sOp, const std::string& sText) const {
  return qm::Error::New(qm::Sprintf("%v tcp %v->%v: %v", sOp, m_sLocal, m_sRemote, sText));
}

qm::Result<std::unique_ptr<TcpSocket>> TcpSocket::Dial(const std::string& sAddressAndPort,
                                                      std::chrono::milliseconds timeout,
                                                      const qm::ContextPtr& ctxIn) {
  const qm::ContextPtr ctx = ctxIn ? ctxIn : qm::Context::Background();
  // One deadline covers the lookup and all connection attempts: an address tried late gets only
  // the time that is left.
  const auto deadline = qm::Clock::now() + timeout;
  std::string sHost, sPort;
  // The digit and length tests come before std::stoul, so it sees one to five digits and cannot
  // throw. "99999" passes them and is refused by the range test.
  if (!splitHostPort(sAddressAndPort, sHost, sPort) || sPort.empty() ||
      sPort.find_first_not_of("0123456789") != std::string::npos || sPort.size() > 5 || std::stoul(sPort) > 65535) {
    return qm::Error::New(qm::Sprintf("dial tcp %v: address %v: invalid address", sAddressAndPort, sAddressAndPort));
  }
  const auto uPort = static_cast<std::uint16_t>(std::stoul(sPort));
  if (ctx->Done()) return qm::Error::New(qm::Sprintf("dial tcp %v: %v", sAddressAndPort, ctx->Err().Text()));
  std::vector<std::string> addrs;
  if (isLiteralIpAddress(sHost)) {
    addrs.push_back(sHost);
  } else {
    auto r = lookupHostWithin(sHost, deadline, ctx, sAddressAndPort);
    if (!r.ok()) {
      const std::string& t = r.error().Text();
      // A wait ended by the deadline or the context already reads "dial tcp ...", while a
      // resolver's own failure such as "lookup x: no such host" still needs the prefix.
      if (t.rfind("dial tcp", 0) == 0) return r.error();
      return qm::Error::New(qm::Sprintf("dial tcp %v: %v", sAddressAndPort, t));
    }
    addrs = std::move(r.value());
  }
  // If no address connects, the first failure is reported, not the last.
  qm::Error firstErr;
  for (const std::string& a : addrs) {
    sockaddr_storage ss{};
    socklen_t len = 0;
    int family = AF_INET;
    auto* in = reinterpret_cast<sockaddr_in*>(&ss);
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&ss);
    if (::inet_pton(AF_INET, a.c_str(), &in->sin_addr) == 1) {
      in->sin_family = AF_INET;
      in->sin_port = htons(uPort);
      len = sizeof(sockaddr_in);
    } else if (::inet_pton(AF_INET6, a.c_str(), &in6->sin6_addr) == 1) {
      family = AF_INET6;
      in6->sin6_family = AF_INET6;
      in6->sin6_port = htons(uPort);
      len = sizeof(sockaddr_in6);
    } else {
      // Text that is neither an IPv4 nor an IPv6 address is passed over. If that happens to the
      // whole list, the error after the loop is used.
      continue;
    }
    const std::string target = qm::Sprintf("%v:%v", bracketIfV6(a), uPort);
    const int fd = ::socket(family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
      if (!firstErr) firstErr = qm::Error::New(qm::Sprintf("dial tcp %v: socket: %v", target, errnoText(errno)));
      continue;
    }
    int rc = ::connect(fd, reinterpret_cast<sockaddr*>(&ss), len);
    int err = rc == 0 ? 0 : errno;
    // The usual result of a non-blocking connect: the attempt goes on and the descriptor turns
    // writable when it is decided. A time-out or an ended context from here on leaves Dial at
    // once, since the other addresses share those bounds.
    if (err == EINPROGRESS) {
      const auto now = qm::Clock::now();
      if (now >= deadline) {
        ::close(fd);
        return qm::Error::New(qm::Sprintf("dial tcp %v: i/o timeout", target));
      }
      const qm::PollOutcome out = ctx->PollFd(fd, POLLOUT, deadline - now);
      if (out.ctxErr) {
        ::close(fd);
        return qm::Error::New(qm::Sprintf("dial tcp %v: %v", target, out.ctxErr.Text()));
      }
      if (out.timedOut) {
        ::close(fd);
        return qm::Error::New(qm::Sprintf("dial tcp %v: i/o timeout", target));
      }
      socklen_t elen = sizeof err;
      // Writable does not mean connected; SO_ERROR holds the outcome, with 0 for success. If the
      // poll itself failed and SO_ERROR shows nothing, an error code is put in, so that an
      // undecided connect is not taken for a connected one.
      err = 0;
      if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &elen) != 0) err = errno;
      if (!out.ready && err == 0) err = out.sysErrno ? out.sysErrno : EIO;
    }
    if (err != 0) {
      ::close(fd);
      // A refused or unreachable address is not final: its descriptor is closed and the next
      // address is tried while time remains.
      if (!firstErr) firstErr = qm::Error::New(qm::Sprintf("dial tcp %v: connect: %v", target, errnoText(err)));
      if (qm::Clock::now() >= deadline) break;
      continue;
    }
    // Turns off Nagle's algorithm, so a small request goes out without waiting for the
    // acknowledgement of earlier data.
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return std::unique_ptr<TcpSocket>(new TcpSocket(fd));
  }
  if (!firstErr) firstErr = qm::Error::New(qm::Sprintf("dial tcp %v: no suitable address found", sAddressAndPort));
  return firstErr;
}

// Sets how many bytes must have arrived before a poll reports the socket readable. The mark in
// force is remembered, which saves the system call when it does not change.
void TcpSocket::setLowWater(int n) {
  if (n == m_nLowWater) return;
  // Without it waits end at the first byte, which is always correct.
  if (::setsockopt(m_fd, SOL_SOCKET, SO_RCVLOWAT, &n, sizeof n) == 0) m_nLowWater = n;
}

// Hands out buffered bytes between m_uAheadPos and m_uAheadEnd. With 10 buffered and 4 wanted it
// copies 4 and leaves 6; once the last are taken both positions return to 0, which read sees as
// empty.
std::size_t TcpSocket::takeAhead(std::span<std::uint8_t> aby) {
  const std::size_t n = std::min(aby.size(), m_uAheadEnd - m_uAheadPos);
  std::memcpy(aby.data(), m_abyAhead.get() + m_uAheadPos, n);
  m_uAheadPos += n;
  if (m_uAheadPos == m_uAheadEnd) m_uAheadPos = m_uAheadEnd = 0;
  return n;
}

qm::Result<std::size_t> TcpSocket::read(std::span<std::uint8_t> aby, bool bArriving) {
  // Bytes that are all on their way wake the reader once they are in (the
  // kernel bounds the mark by the receive buffer), not once per segment.
  // Only worth its two setsockopt calls for reads that span many segments.
  static constexpr std::size_t kMaxLowWater = std::size_t{1} << 20;
  if (m_fd < 0) return opError("read", "use of closed network connection");
  if (aby.empty()) return std::size_t{0};
  // Buffered bytes come before anything still in the kernel, or the stream would be out of order.
  // The caller may get fewer than it asked for.
  if (m_uAheadEnd > m_uAheadPos) return takeAhead(aby);
  // A small request receives up to kReadAhead bytes into the buffer, so the next small ones need
  // no system call; a larger one goes straight into the caller's memory.
  const bool bAhead = aby.size() < kReadAhead;
  if (bAhead) {
    if (!m_abyAhead) m_abyAhead = std::make_unique_for_overwrite<std::uint8_t[]>(kReadAhead);
    setLowWater(1);  // a large read cut short may have left its mark
  }
  // Straight after a Write the answer is often not in yet, and a recv would only return EAGAIN.
  // The flag is cleared first, so reads that follow try recv directly.
  if (m_bAwaitingAnswer) {
    m_bAwaitingAnswer = false;
    if (auto e = waitFd(m_fd, POLLIN, false, "read")) return e;
  }
  while (true) {
    const ssize_t n = bAhead ? ::recv(m_fd, m_abyAhead.get(), kReadAhead, 0) : ::recv(m_fd, aby.data(), aby.size(), 0);
    if (n > 0) {
      if (bAhead) {
        m_uAheadPos = 0;
        m_uAheadEnd = static_cast<std::size_t>(n);
        return takeAhead(aby);
      }
      // Whoever waits on this socket next finds the usual mark.
      if (m_nLowWater != 1 && static_cast<std::size_t>(n) == aby.size()) setLowWater(1);
      return static_cast<std::size_t>(n);
    }
    // The peer has closed its side; this is reported as end of data, not as a zero-length success.
    if (n == 0) return qm::ErrEndOfData();
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      // Only a large read whose bytes are known to be coming raises the mark: 3 MiB wanted gives
      // 1048576, other reads give 1. The mark only delays the wake-up, so recv may still return
      // less than wanted.
      setLowWater(bArriving && !bAhead ? static_cast<int>(std::min(aby.size(), kMaxLowWater)) : 1);
      if (auto e = waitFd(m_fd, POLLIN, false, "read")) return e;
      continue;
    }
    return opError("read", errnoText(errno));
  }
}

// Sends the whole span or fails. A failure does not tell how many bytes went out, so the stream
// cannot be picked up again after it.
qm::Error TcpSocket::Write(std::span<const std::uint8_t> aby) {
  if (m_fd < 0) return opError("write", "use of closed network connection");
  std::size_t done = 0;
  while (done < aby.size()) {
    // MSG_NOSIGNAL turns a write to a closed connection into EPIPE; otherwise SIGPIPE would by
    // default end the process.
    const ssize_t n = ::send(m_fd, aby.data() + done, aby.size() - done, MSG_NOSIGNAL);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
      m_bAwaitingAnswer = true;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (auto e = waitFd(m_fd, POLLOUT, true, "write")) return e;
      continue;
    }
    // errno is meaningful only for a negative result, so a send that returns 0 is given EPIPE.
    return opError("write", errnoText(n < 0 ? errno : EPIPE));
  }
  return qm::Error();
}

// Stops at the first option the system refuses; those set before it stay in force. With 60 s idle,
// 10 s interval and 5 probes, a silent peer is given up after about 110 s.
bool TcpSocket::SetKeepAlive(std::chrono::seconds idle, std::chrono::seconds interval, int nProbes) {
  if (m_fd < 0) return false;
  const int on = 1;
  const int nIdle = static_cast<int>(idle.count());
  const int nInterval = static_cast<int>(interval.count());
  return ::setsockopt(m_fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on) == 0 &&
         ::setsockopt(m_fd, IPPROTO_TCP, TCP_KEEPIDLE, &nIdle, sizeof nIdle) == 0 &&
         ::setsockopt(m_fd, IPPROTO_TCP, TCP_KEEPINTVL, &nInterval, sizeof nInterval) == 0 &&
         ::setsockopt(m_fd, IPPROTO_TCP, TCP_KEEPCNT, &nProbes, sizeof nProbes) == 0;
}

void TcpSocket::Close() {
  if (m_fd >= 0) {
    ::close(m_fd);
    // The -1 makes a second Close, such as the destructor's, harmless and lets read and Write
    // refuse further use. Closing the same number twice could hit a descriptor opened since.
    m_fd = -1;
  }
}

// Repeats Read until the span is full. On failure the count tells what did arrive: 60 of 100 bytes
// before the peer closes gives 60 with the end-of-data error. It relies on a successful Read
// giving at least one byte.
std::pair<std::size_t, qm::Error> socketRead(Socket& socket, std::span<std::uint8_t> aby) {
  std::size_t total = 0;
  while (total < aby.size()) {
    auto r = socket.Read(aby.subspan(total));
    if (!r.ok()) return {total, r.error()};
    total += *r;
  }
  return {total, qm::Error()};
}

}  // namespace quelmarksql
