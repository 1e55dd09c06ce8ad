/*
 * Carries out HTTP requests over plain TCP or TLS, from parsing the URL to reading the framed
 * body. A request is parsed and built before the connection is opened; for https the certificate
 * check follows, and then the request is written and the reply read through a BufferedReader. The
 * sockets are non-blocking: an operation that cannot go on waits in Socket::waitFd, where
 * deadlines and context apply. The host resolver and the certificate checker are process-wide
 * hooks, one behind a mutex, the other atomic. The end of a stream travels as the error
 * ErrEndOfData, and each reader decides whether it is a normal end.
 */
#include "quelmarksql/net/NetUtil.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <re2/re2.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "quelmarksql/base/StringUtil.h"
#include "quelmarksql/base/TimeUtil.h"
#include "quelmarksql/session/ConParams.h"
#include "quelmarksql/errors/ErrorUtil.h"
#include "quelmarksql/base/Log.h"
#include "quelmarksql/errors/Messages.h"
#include "quelmarksql/net/ProxySupport.h"
#include "quelmarksql/session/QuelmarkConnection.h"

namespace quelmarksql {

// ===========================================================================
// Small helpers

namespace netdetail {

// True as soon as one bit of uBit is set in the mask, so a combined mask asks for any of its
// categories.
bool logOn(const NetParams& params, std::uint64_t uBit) { return (params.M_uLog & uBit) != 0; }

void logLine(std::string_view sCategory, std::string_view s) { logMsg("HWSQL", sCategory, s); }

// The length 3 is given because a view built from the bare literal would end before the NUL. In a
// request, CR or LF would start a new header line, and a NUL would cut the text short in C calls.
bool hasLineBreakOrNul(std::string_view s) { return s.find_first_of(std::string_view("\r\n\0", 3)) != s.npos; }

// Decides which header values the dumps replace by a byte count. Names are compared in lower case,
// first whole and then by parts, so "X-Auth-Token" matches through "token". The cookie names
// contain none of the parts and depend on the exact list.
bool isCredentialHeader(std::string_view sName) {
  std::string lower(sName);
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  static const char* const kExact[] = {"authorization", "proxy-authorization", "cookie", "set-cookie"};
  for (const char* e : kExact) {
    if (lower == e) return true;
  }
  static const char* const kParts[] = {"token", "secret", "password", "api-key", "apikey", "auth"};
  for (const char* p : kParts) {
    if (lower.find(p) != std::string::npos) return true;
  }
  return false;
}

}  // namespace netdetail

using namespace netdetail;

namespace {

std::string lowerFirst(std::string s) {
  // The cast matters: tolower is undefined for a negative char, which a byte above 0x7F is where
  // char is signed.
  if (!s.empty()) s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  return s;
}

std::string errnoText(int e) { return lowerFirst(std::strerror(e)); }

// A colon cannot occur in a host name or an IPv4 address, so one colon is enough to tell IPv6.
// Without the brackets the port could not be split off again.
std::string bracketIfV6(const std::string& s) {
  return s.find(':') != std::string::npos ? "[" + s + "]" : s;
}

std::string sockaddrText(const sockaddr* sa) {
  // INET6_ADDRSTRLEN has room for either family's text. Ports are stored in network byte order,
  // hence ntohs; a family other than the two gives an empty text.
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

// Splits "host:port" / "[v6]:port" (net.SplitHostPort rules).
bool splitHostPort(std::string_view s, std::string& sHost, std::string& sPort) {
  if (s.empty()) return false;
  // For "[v6]:443" the bracket closes at index 3 and a colon must follow at 4; the host becomes
  // "v6" and the port "443".
  if (s.front() == '[') {
    const auto close = s.find(']');
    if (close == s.npos || close + 1 >= s.size() || s[close + 1] != ':') return false;
    sHost = std::string(s.substr(1, close - 1));
    sPort = std::string(s.substr(close + 2));
    return sPort.find_first_of(":[]") == std::string::npos;
  }
  const auto colon = s.rfind(':');
  if (colon == s.npos) return false;
  sHost = std::string(s.substr(0, colon));
  sPort = std::string(s.substr(colon + 1));
  // The split is at the last colon, so a further colon in the host part means an IPv6 address
  // without brackets, which is refused as ambiguous. An empty port, as in "host:", is accepted
  // here and left to the caller. The outputs may already be set when false is returned.
  if (sHost.find_first_of(":[]") != std::string::npos) return false;
  return sPort.find_first_of("[]") == std::string::npos;
}

// Empties the calling thread's OpenSSL error queue into one text, oldest entry first. After the
// call nothing is left to peek at, so a caller that needs an error code must take it before.
std::string opensslErrors() {
  std::string s;
  unsigned long e;
  while ((e = ERR_get_error()) != 0) {
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    if (!s.empty()) s += "; ";
    s += buf;
  }
  return s;
}

}  // namespace

// ===========================================================================
// Destinations

std::string socketAddress::String() const {
  // With a known host name the text reads "https:name/address:443", without one
  // "https:address:443".
  std::string s = m_sScheme + ":";
  if (!m_sResolvedHostName.empty()) s += m_sResolvedHostName + "/";
  return s + m_sAddressAndPort;
}

std::string socketAddress::getHostString() const {
  return m_sResolvedHostName.empty() ? m_sAddress : m_sResolvedHostName;
}

socketAddress newSocketAddress(std::string sScheme, std::string sAddress, std::uint32_t uPort, bool bLiteralIP,
                               std::string sOriginalHostName, std::string sResolvedHostName) {
  socketAddress a;
  // The scheme is compared and the address formatted before either string is moved into the
  // result; after the move they could no longer be read.
  a.m_bUseHTTPS = sScheme == "https";
  a.m_sScheme = std::move(sScheme);
  a.m_sAddressAndPort = qm::Sprintf("%v:%v", bracketIfV6(sAddress), uPort);
  a.m_sAddress = std::move(sAddress);
  a.m_uPort = uPort;
  a.m_bLiteralIP = bLiteralIP;
  a.m_sOriginalHostName = std::move(sOriginalHostName);
  a.m_sResolvedHostName = std::move(sResolvedHostName);
  return a;
}

// Expects a bare address: one in brackets or with a port does not pass. inet_pton needs a
// terminated string, hence the copy, and the buffer is sized for the larger family.
bool isLiteralIpAddress(std::string_view s) {
  const std::string str(s);
  unsigned char buf[sizeof(in6_addr)];
  return ::inet_pton(AF_INET, str.c_str(), buf) == 1 || ::inet_pton(AF_INET6, str.c_str(), buf) == 1;
}

socketAddress parseSocketAddress(std::string sScheme, std::string sAddress, std::uint32_t uPort) {
  if (isLiteralIpAddress(sAddress)) return newSocketAddress(std::move(sScheme), std::move(sAddress), uPort, true, "", "");
  // Copied before sAddress is moved away, as the name serves as both the original and the resolved
  // host name. No lookup takes place here; a name stays in the address field and is resolved when
  // dialling.
  std::string name = sAddress;
  return newSocketAddress(std::move(sScheme), std::move(sAddress), uPort, false, name, name);
}

// ===========================================================================
// Name resolution

namespace {

// Guards g_resolver, which may be replaced while other threads are looking up names.
std::mutex g_mutexResolver;
HostResolver g_resolver;

qm::Result<std::vector<std::string>> platformLookup(const std::string& sHostName) {
  // getaddrinfo takes a C string, so a name with a NUL inside would be looked up cut short.
  if (hasLineBreakOrNul(sHostName)) return qm::Error::New(qm::Sprintf("lookup %q: invalid host name", sHostName));
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Without a socket type getaddrinfo would list each address once per type.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  const int rc = ::getaddrinfo(sHostName.c_str(), nullptr, &hints, &res);
  if (rc != 0) {
    // For EAI_SYSTEM the reason is in errno, and gai_strerror would give only a general text.
    // errno is read before any other call can change it.
    const std::string why = rc == EAI_SYSTEM ? errnoText(errno) : lowerFirst(::gai_strerror(rc));
    return qm::Error::New(qm::Sprintf("lookup %v: %v", sHostName, why));
  }
  std::vector<std::string> out;
  for (addrinfo* p = res; p; p = p->ai_next) {
    char buf[INET6_ADDRSTRLEN] = {};
    if (p->ai_family == AF_INET) {
      ::inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(p->ai_addr)->sin_addr, buf, sizeof buf);
    } else if (p->ai_family == AF_INET6) {
      ::inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(p->ai_addr)->sin6_addr, buf, sizeof buf);
    } else {
      continue;
    }
    // Repeated addresses are dropped while the resolver's order is kept, since Dial tries them in
    // that order.
    if (std::find(out.begin(), out.end(), buf) == out.end()) out.emplace_back(buf);
  }
  ::freeaddrinfo(res);
  if (out.empty()) return qm::Error::New(qm::Sprintf("lookup %v: no such host", sHostName));
  return out;
}

}  // namespace

// Returns the hook that was in place so that a caller can put it back. An empty resolver brings
// back the platform lookup.
HostResolver setHostResolver(HostResolver resolver) {
  std::lock_guard<std::mutex> lock(g_mutexResolver);
  HostResolver prev = std::move(g_resolver);
  g_resolver = std::move(resolver);
  return prev;
}

qm::Result<std::vector<std::string>> lookupHost(const std::string& sHostName) {
  HostResolver r;
  {
    // The hook is copied under the lock and called outside it. A slow lookup thus holds up neither
    // other lookups nor setHostResolver, and a resolver may use these functions itself.
    std::lock_guard<std::mutex> lock(g_mutexResolver);
    r = g_resolver;
  }
  return r ? r(sHostName) : platformLookup(sHostName);
}

// ===========================================================================
// Sockets

qm::Error Socket::waitFd(int fd, short events, bool bWrite, std::string_view sOp) const {
  // The deadline is chosen by the kind of operation, not by the poll event, because a TLS write
  // may have to wait for readable data and still counts as a write.
  const auto& deadline = bWrite ? m_writeDeadline : m_readDeadline;
  std::optional<qm::Clock::duration> timeout;
  if (deadline) {
    const auto now = qm::Clock::now();
    // A deadline that has already passed fails without a poll, even if the descriptor happens to
    // be ready.
    if (*deadline <= now) {
      return qm::Error::New(qm::Sprintf("%v tcp %v->%v: i/o timeout", sOp, LocalAddr(), RemoteAddr()));
    }
    timeout = *deadline - now;
  }
  const qm::ContextPtr ctx = m_ctx ? m_ctx : qm::Context::Background();
  const qm::PollOutcome out = ctx->PollFd(fd, events, timeout);
  // Readiness is looked at first, so an operation that can go on does so. After it come the
  // deadline, the context's own error and last a failure of the poll itself.
  if (out.ready) return qm::Error();
  if (out.timedOut) return qm::Error::New(qm::Sprintf("%v tcp %v->%v: i/o timeout", sOp, LocalAddr(), RemoteAddr()));
  if (out.ctxErr) return qm::Error::New(qm::Sprintf("%v tcp %v->%v: %v", sOp, LocalAddr(), RemoteAddr(), out.ctxErr.Text()));
  return qm::Error::New(qm::Sprintf("%v tcp %v->%v: poll: %v", sOp, LocalAddr(), RemoteAddr(), errnoText(out.sysErrno)));
}

TcpSocket::TcpSocket(int fd) : m_fd(fd) {
  // Both addresses are read once and kept as text, so errors can still name the two ends after the
  // descriptor is closed. If a call fails, its text stays empty.
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) == 0) m_sLocal = sockaddrText(reinterpret_cast<sockaddr*>(&ss));
  // getsockname has overwritten len with the length of the local address, so it is set back to the
  // full buffer for the next call.
  len = sizeof ss;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len) == 0) m_sRemote = sockaddrText(reinterpret_cast<sockaddr*>(&ss));
}

TcpSocket::~TcpSocket() { Close(); }

// Takes over the descriptor, which the socket closes in the end. Non-blocking mode is what sends a
// read or write that cannot go on to waitFd; on a blocking descriptor it would hang in the system
// call, beyond the reach of deadline and context.
std::unique_ptr<TcpSocket> TcpSocket::FromFd(int fd) {
  const int fl = ::fcntl(fd, F_GETFL);
  if (fl >= 0) ::fcntl(fd, F_SETFL, fl | O_NONBLOCK);
  return std::unique_ptr<TcpSocket>(new TcpSocket(fd));
}

qm::Error TcpSocket::opError(std::string_view sOp, const std::string& sText) const {
  return qm::Error::New(qm::Sprintf("%v tcp %v->%v: %v", sOp, m_sLocal, m_sRemote, sText));
}

namespace {

// Resolution on a helper thread, so that the caller's context and time-out
// can end the wait; the helper finishes on its own and its answer is dropped.
struct PendingLookup {
  // Guards done and result. The struct is shared by the waiting caller and the helper thread, and
  // the last of them to let go closes efd, so the helper cannot write to a descriptor number that
  // has been given to something else.
  std::mutex mu;
  bool done = false;
  qm::Result<std::vector<std::string>> result{qm::Error::New("lookup not finished")};
  int efd = -1;
  ~PendingLookup() {
    if (efd >= 0) ::close(efd);
  }
};

qm::Result<std::vector<std::string>> lookupWithin(const std::string& sHost, qm::Clock::time_point deadline,
                                                  const qm::ContextPtr& ctx, const std::string& sAddrText) {
  auto pending = std::make_shared<PendingLookup>();
  pending->efd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  // With no descriptor to wait on, or no thread to be had below, the lookup runs in the caller's
  // thread, where neither deadline nor context can cut it short.
  if (pending->efd < 0) return lookupHost(sHost);
  try {
    std::thread([pending, sHost] {
      auto r = lookupHost(sHost);
      // The result is stored and done set under the lock before the event is raised, so a waiter
      // that wakes up finds the answer complete.
      std::lock_guard<std::mutex> lock(pending->mu);
      pending->result = std::move(r);
      pending->done = true;
      const std::uint64_t one = 1;
      [[maybe_unused]] auto n = ::write(pending->efd, &one, sizeof one);
    }).detach();
  } catch (const std::exception&) {
    return lookupHost(sHost);
  }
  while (true) {
    {
      std::lock_guard<std::mutex> lock(pending->mu);
      // Checked before the deadline, so an answer that came in just in time is still used. The
      // event counter is never read back; done alone decides.
      if (pending->done) return pending->result;
    }
    const auto now = qm::Clock::now();
    if (now >= deadline) return qm::Error::New(qm::Sprintf("dial tcp %v: i/o timeout", sAddrText));
    // When this wait times out, the loop looks for an answer once more and then returns the
    // time-out above.
    const qm::PollOutcome out = ctx->PollFd(pending->efd, POLLIN, deadline - now);
    if (out.ctxErr) return qm::Error::New(qm::Sprintf("dial tcp %v: %v", sAddrText, out.ctxErr.Text()));
  }
}

}  // namespace

qm::Result<std::unique_ptr<TcpSocket>> TcpSocket::Dial(const std::string& sAddressAndPort,
                                                      std::chrono::milliseconds timeout,
                                                      const qm::ContextPtr& ctxIn) {
  const qm::ContextPtr ctx = ctxIn ? ctxIn : qm::Context::Background();
  // One deadline covers the lookup and all connection attempts together; it does not start again
  // for the next address.
  const auto deadline = qm::Clock::now() + timeout;
  std::string sHost, sPort;
  // The tests run from left to right: the digit and length checks come before stoul, which would
  // otherwise throw on text that is no number or is too large. "70000" passes those checks and
  // fails against 65535.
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
    auto r = lookupWithin(sHost, deadline, ctx, sAddressAndPort);
    if (!r.ok()) {
      const std::string& t = r.error().Text();
      // Time-outs and context errors from lookupWithin already start with "dial tcp"; errors from
      // the resolver do not and get the prefix below.
      if (t.rfind("dial tcp", 0) == 0) return r.error();
      return qm::Error::New(qm::Sprintf("dial tcp %v: %v", sAddressAndPort, t));
    }
    addrs = std::move(r.value());
  }
  // When no address can be reached, the first failure is reported rather than the last.
  qm::Error firstErr;
  for (const std::string& a : addrs) {
    sockaddr_storage ss{};
    socklen_t len = 0;
    int family = AF_INET;
    // Both pointers look at the same storage. The address is parsed straight into the IPv4 form
    // first and into the IPv6 form if that fails, and len tells connect which one was filled.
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
      // An installed resolver may return text that is no IP address. Such entries are passed over,
      // and if nothing else remains the "no suitable address" error below is returned.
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
    // The connect goes on in the background. The descriptor becomes writable when it ends, whether
    // it succeeded or failed, so the outcome has to be fetched with SO_ERROR.
    if (err == EINPROGRESS) {
      const auto now = qm::Clock::now();
      // Running out of time, like a context that ends, returns at once and leaves the remaining
      // addresses untried, because they share the same deadline.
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
      err = 0;
      if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &elen) != 0) err = errno;
      // If the poll itself failed while SO_ERROR reports nothing, the connection is not known to
      // be up; without this line err would be 0 and the socket would be taken as connected.
      if (!out.ready && err == 0) err = out.sysErrno ? out.sysErrno : EIO;
    }
    if (err != 0) {
      ::close(fd);
      if (!firstErr) firstErr = qm::Error::New(qm::Sprintf("dial tcp %v: connect: %v", target, errnoText(err)));
      if (qm::Clock::now() >= deadline) break;
      continue;
    }
    // Turns off the delay that collects small writes into larger segments, so short messages leave
    // at once.
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return std::unique_ptr<TcpSocket>(new TcpSocket(fd));
  }
  if (!firstErr) firstErr = qm::Error::New(qm::Sprintf("dial tcp %v: no suitable address found", sAddressAndPort));
  return firstErr;
}

void TcpSocket::setLowWater(int n) {
  // Saves a system call when the mark already stands at n. m_nLowWater is updated only after the
  // kernel accepted the value, so a failed attempt is made again the next time.
  if (n == m_nLowWater) return;
  // Without it waits end at the first byte, which is always correct.
  if (::setsockopt(m_fd, SOL_SOCKET, SO_RCVLOWAT, &n, sizeof n) == 0) m_nLowWater = n;
}

qm::Result<std::size_t> TcpSocket::read(std::span<std::uint8_t> aby, bool bArriving) {
  // Bytes that are all on their way wake the reader once they are in (the
  // kernel bounds the mark by the receive buffer), not once per segment.
  static constexpr std::size_t kMaxLowWater = std::size_t{1} << 20;
  if (m_fd < 0) return opError("read", "use of closed network connection");
  // recv with no room returns 0, which would be taken for the end of the stream below.
  if (aby.empty()) return std::size_t{0};
  while (true) {
    const ssize_t n = ::recv(m_fd, aby.data(), aby.size(), 0);
    if (n > 0) {
      // Whoever waits on this socket next finds the usual mark.
      if (m_nLowWater != 1 && static_cast<std::size_t>(n) == aby.size()) setLowWater(1);
      return static_cast<std::size_t>(n);
    }
    // The peer has closed its side in order. This is reported as an error value so that callers
    // never see a successful read of 0 bytes for a buffer with room.
    if (n == 0) return qm::ErrEndOfData();
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      // With bArriving the wait is to last until the rest of the buffer can be read: 500 bytes set
      // the mark to 500, 3 MiB to the upper bound of 1 MiB. Otherwise the first byte ends the
      // wait.
      setLowWater(bArriving ? static_cast<int>(std::min(aby.size(), kMaxLowWater)) : 1);
      if (auto e = waitFd(m_fd, POLLIN, false, "read")) return e;
      continue;
    }
    return opError("read", errnoText(errno));
  }
}

qm::Error TcpSocket::Write(std::span<const std::uint8_t> aby) {
  if (m_fd < 0) return opError("write", "use of closed network connection");
  // send may take only part of the data, so done moves on until everything has been accepted.
  // After an error, part of the data may already be on its way.
  std::size_t done = 0;
  while (done < aby.size()) {
    // MSG_NOSIGNAL turns a write to a closed connection into the error EPIPE; without it, the
    // SIGPIPE signal would end a process that does not handle it.
    const ssize_t n = ::send(m_fd, aby.data() + done, aby.size() - done, MSG_NOSIGNAL);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (auto e = waitFd(m_fd, POLLOUT, true, "write")) return e;
      continue;
    }
    return opError("write", errnoText(n < 0 ? errno : EPIPE));
  }
  return qm::Error();
}

void TcpSocket::Close() {
  if (m_fd >= 0) {
    ::close(m_fd);
    // Makes a second Close harmless and lets later reads and writes report a closed connection.
    // The old number could soon belong to another file.
    m_fd = -1;
  }
}

// ===========================================================================
// TLS

namespace {

// TLS 1.3 suites have 0x13 as their high byte, so 0x1301 matches and 0xC02F does not. OpenSSL sets
// the two kinds through different calls, and configureContext has to sort them.
bool isTLS13Suite(std::uint16_t id) { return (id & 0xFF00) == 0x1300; }

// Maps TLS named group numbers to the names OpenSSL's group list takes. A null result makes
// configureContext report the group as not available.
const char* opensslGroupName(std::uint16_t id) {
  switch (id) {
    case 23: return "P-256";
    case 24: return "P-384";
    case 25: return "P-521";
    case 29: return "X25519";
    case 4588: return "X25519MLKEM768";
    default: return nullptr;
  }
}

bool isVersionReason(unsigned long e) {
  // Reason codes are numbered per library, so the same number from another part of OpenSSL would
  // mean something else.
  if (ERR_GET_LIB(e) != ERR_LIB_SSL) return false;
  const int r = ERR_GET_REASON(e);
  return r == SSL_R_UNSUPPORTED_PROTOCOL || r == SSL_R_NO_PROTOCOLS_AVAILABLE ||
         r == SSL_R_TLSV1_ALERT_PROTOCOL_VERSION || r == SSL_R_WRONG_VERSION_NUMBER ||
         r == SSL_R_VERSION_TOO_LOW || r == SSL_R_UNSUPPORTED_SSL_VERSION;
}

struct CtxFree {
  void operator()(SSL_CTX* p) const { SSL_CTX_free(p); }
};
struct SslFree {
  void operator()(SSL* p) const { SSL_free(p); }
};

// Applies the settings to a new client context; an error names the setting
// the library cannot offer.
qm::Error configureContext(SSL_CTX* ctx, const TLSSettings& settings) {
  // The handshake itself accepts whatever certificate the server presents. Judging it is a
  // separate step afterwards, which DoHttpRequest takes through checkServerCert before it sends
  // anything.
  SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
  // A peer that drops the connection without the TLS closing message is then reported as an
  // ordinary end of data instead of a protocol error.
  SSL_CTX_set_options(ctx, SSL_OP_IGNORE_UNEXPECTED_EOF);
  // Allows a write that is repeated after a wait to pass its data from another address, as long as
  // the bytes are the same.
  SSL_CTX_set_mode(ctx, SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  // The range runs from TLS 1.0 (0x0301) to TLS 1.3 (0x0304). The error queue is cleared after a
  // failure because SSL_get_error consults it and a leftover entry would distort the next call.
  if (settings.uMinVersion < 0x0301 || settings.uMinVersion > 0x0304 ||
      SSL_CTX_set_min_proto_version(ctx, settings.uMinVersion) != 1) {
    ERR_clear_error();
    return qm::Error::New(qm::Sprintf("TLS version %v is not available in this TLS library",
                                      TLSVersionName(settings.uMinVersion)));
  }
  // An empty list keeps the library's own choice of suites. The probe session exists only because
  // SSL_CIPHER_find needs one.
  if (!settings.auCiphers.empty()) {
    std::unique_ptr<SSL, SslFree> probe(SSL_new(ctx));
    if (!probe) return qm::Error::New("tls: cannot create a TLS session: " + opensslErrors());
    std::string list12, list13;
    for (std::uint16_t id : settings.auCiphers) {
      const std::string name = cipherSuiteName(id);
      // The suite number as it appears on the wire, high byte first: 0xC02F becomes C0 2F.
      const unsigned char bytes[2] = {static_cast<unsigned char>(id >> 8), static_cast<unsigned char>(id & 0xFF)};
      const SSL_CIPHER* c = SSL_CIPHER_find(probe.get(), bytes);
      if (!c) {
        ERR_clear_error();
        return qm::Error::New(qm::Sprintf("TLS cipher suite %v is not available in this TLS library", name));
      }
      std::string& list = isTLS13Suite(id) ? list13 : list12;
      if (!list.empty()) list += ":";
      // The TLS 1.3 list takes standard names and the older list takes OpenSSL's own. If all
      // suites are of one kind, the other list stays empty and is not applied, so the library's
      // defaults for that kind remain.
      list += isTLS13Suite(id) ? SSL_CIPHER_standard_name(c) : SSL_CIPHER_get_name(c);
    }
    if (!list13.empty() && SSL_CTX_set_ciphersuites(ctx, list13.c_str()) != 1) {
      ERR_clear_error();
      return qm::Error::New(qm::Sprintf("TLS cipher suites %v are not available in this TLS library", list13));
    }
    if (!list12.empty() && SSL_CTX_set_cipher_list(ctx, list12.c_str()) != 1) {
      ERR_clear_error();
      return qm::Error::New(qm::Sprintf("TLS cipher suite %v is not available from this TLS library at its security level",
                                        cipherSuiteName(settings.auCiphers.front())));
    }
    // Suites the library has but refuses at its security level or for the
    // allowed versions are left out of the offer: name them.
    std::unique_ptr<SSL, SslFree> check(SSL_new(ctx));
    // The calls above succeed if they can use part of a list, so what a session would really offer
    // is compared with every suite asked for. The returned stack belongs to this function and is
    // freed on both ways out. If it cannot be had, the first suite is reported as not available.
    STACK_OF(SSL_CIPHER)* offered = check ? SSL_get1_supported_ciphers(check.get()) : nullptr;
    for (std::uint16_t id : settings.auCiphers) {
      bool found = false;
      for (int i = 0; offered && i < sk_SSL_CIPHER_num(offered); ++i) {
        if (SSL_CIPHER_get_protocol_id(sk_SSL_CIPHER_value(offered, i)) == id) found = true;
      }
      if (!found) {
        if (offered) sk_SSL_CIPHER_free(offered);
        ERR_clear_error();
        return qm::Error::New(qm::Sprintf(
            "TLS cipher suite %v is not available from this TLS library at its security level with minimum version %v",
            cipherSuiteName(id), TLSVersionName(settings.uMinVersion)));
      }
    }
    if (offered) sk_SSL_CIPHER_free(offered);
  }
  if (!settings.auCurveIDs.empty()) {
    std::string list;
    for (std::uint16_t id : settings.auCurveIDs) {
      const char* n = opensslGroupName(id);
      // Each group is first set alone so that an error can name it. These calls overwrite one
      // another; the call after the loop sets the full list, where 29 and 23 give "X25519:P-256",
      // in the order of the settings.
      if (!n || SSL_CTX_set1_groups_list(ctx, n) != 1) {
        ERR_clear_error();
        return qm::Error::New(qm::Sprintf("TLS named group %v is not available in this TLS library", curveName(id)));
      }
      if (!list.empty()) list += ":";
      list += n;
    }
    if (SSL_CTX_set1_groups_list(ctx, list.c_str()) != 1) {
      ERR_clear_error();
      return qm::Error::New(qm::Sprintf("TLS named groups %v are not available in this TLS library", list));
    }
  }
  return qm::Error();
}

}  // namespace

TlsSocket::~TlsSocket() { Close(); }

// The TCP socket object is kept after Close, so both addresses stay available for error texts.
std::string TlsSocket::LocalAddr() const { return m_tcp ? m_tcp->LocalAddr() : std::string(); }
std::string TlsSocket::RemoteAddr() const { return m_tcp ? m_tcp->RemoteAddr() : std::string(); }

qm::Error TlsSocket::ioWait(int sslErr, std::string_view sOp) const {
  // What to wait for follows from OpenSSL's answer, which deadline applies from the operation. A
  // write that needs incoming TLS data polls for reading under the write deadline; the handshake
  // runs under the read deadline.
  const bool bWrite = sslErr == SSL_ERROR_WANT_WRITE;
  const bool bWriteDeadline = sOp == "write";
  if (!m_tcp || m_tcp->Fd() < 0) return qm::Error::New(qm::Sprintf("%v tls: use of closed network connection", sOp));
  return waitFd(m_tcp->Fd(), bWrite ? POLLOUT : POLLIN, bWriteDeadline, sOp);
}

qm::Result<std::unique_ptr<TlsSocket>> TlsSocket::Handshake(std::unique_ptr<TcpSocket> tcp,
                                                           const TLSSettings& settings,
                                                           const qm::ContextPtr& ctx,
                                                           std::optional<qm::Clock::time_point> deadline) {
  // Takes over the TCP socket and returns it inside the TLS socket; on failure it closes it.
  // Earlier errors of this thread are dropped so that they do not show up in the texts made here.
  ERR_clear_error();
  std::unique_ptr<SSL_CTX, CtxFree> sslCtx(SSL_CTX_new(TLS_client_method()));
  if (!sslCtx) {
    tcp->Close();
    return qm::Error::New("tls: cannot create a TLS context: " + opensslErrors());
  }
  if (auto e = configureContext(sslCtx.get(), settings)) {
    tcp->Close();
    return e;
  }
  SSL* ssl = SSL_new(sslCtx.get());
  if (!ssl) {
    tcp->Close();
    return qm::Error::New("tls: cannot create a TLS session: " + opensslErrors());
  }
  // From here on the new object owns the session and, three lines on, the TCP socket, so an early
  // return releases both. SSL_new holds its own reference to the context, which lets sslCtx end
  // with this function.
  std::unique_ptr<TlsSocket> tls(new TlsSocket());
  tls->m_ssl = ssl;
  tls->m_sServerName = settings.sServerName;
  tls->m_tcp = std::move(tcp);
  SSL_set_fd(ssl, tls->m_tcp->Fd());
  // Server name indication carries host names only, so the extension is left out for literal IP
  // addresses.
  if (!settings.sServerName.empty() && !isLiteralIpAddress(settings.sServerName) &&
      !hasLineBreakOrNul(settings.sServerName)) {
    SSL_set_tlsext_host_name(ssl, settings.sServerName.c_str());
  }
  SSL_set_connect_state(ssl);
  // The context and deadline given here bound the handshake alone. They are removed after it
  // succeeds, and the user of the socket sets new ones.
  tls->SetContext(ctx);
  tls->SetDeadline(deadline);
  while (true) {
    // SSL_get_error looks at the thread's error queue as well as the return code, so the queue
    // must be empty before each OpenSSL operation. Read and Write do the same.
    ERR_clear_error();
    const int rc = SSL_connect(ssl);
    if (rc == 1) break;
    const int se = SSL_get_error(ssl, rc);
    if (se == SSL_ERROR_WANT_READ || se == SSL_ERROR_WANT_WRITE) {
      if (auto e = tls->ioWait(se, "tls handshake")) {
        tls->m_tcp->Close();
        return e;
      }
      continue;
    }
    // The first code is peeked at before opensslErrors drains the queue; the version test below
    // still needs it.
    const unsigned long first = ERR_peek_error();
    std::string why = opensslErrors();
    // With nothing in the queue the cause lies below TLS: errno if a system call failed, otherwise
    // the peer just closed the connection.
    if (why.empty()) why = se == SSL_ERROR_SYSCALL && errno != 0 ? errnoText(errno) : std::string("EOF");
    const int seen = SSL_version(ssl);
    const bool bOldVersion = (seen > 0 && seen < 0x0303) || (first != 0 && isVersionReason(first));
    // Adds an explanation when the settings allow versions below TLS 1.2 but the library's
    // security level is 1 or higher, so that the reader of the error looks at the library and not
    // at the server.
    if (bOldVersion && settings.uMinVersion < 0x0303 &&
        SSL_CTX_get_security_level(sslCtx.get()) >= 1) {
      why = qm::Sprintf("%v and TLSv1.1 are not available from this TLS library at security level %v: %v",
                        TLSVersionName(0x0301), SSL_CTX_get_security_level(sslCtx.get()), why);
    }
    tls->m_tcp->Close();
    return qm::Error::New("tls: handshake failed: " + why);
  }
  tls->SetContext(nullptr);
  tls->SetDeadline(std::nullopt);
  tls->m_uVersion = static_cast<std::uint16_t>(SSL_version(ssl));
  if (const SSL_CIPHER* c = SSL_get_current_cipher(ssl)) tls->m_uCipherID = SSL_CIPHER_get_protocol_id(c);
  // The chain is borrowed from the session and must not be freed. The certificates are kept as DER
  // bytes, which do not depend on the session's lifetime.
  if (STACK_OF(X509)* chain = SSL_get_peer_cert_chain(ssl)) {
    for (int i = 0; i < sk_X509_num(chain); ++i) {
      X509* x = sk_X509_value(chain, i);
      // The first call only measures. The second writes and moves the pointer it is given past the
      // end, which is why p is separate from der.
      const int n = i2d_X509(x, nullptr);
      if (n <= 0) continue;
      std::vector<std::uint8_t> der(static_cast<std::size_t>(n));
      unsigned char* p = der.data();
      i2d_X509(x, &p);
      tls->m_aabyPeerChain.push_back(std::move(der));
    }
  }
  return tls;
}

qm::Result<std::size_t> TlsSocket::Read(std::span<std::uint8_t> aby) {
  if (!m_ssl) return qm::Error::New("read tls: use of closed network connection");
  if (aby.empty()) return std::size_t{0};
  auto* ssl = static_cast<SSL*>(m_ssl);
  while (true) {
    ERR_clear_error();
    std::size_t n = 0;
    const int rc = SSL_read_ex(ssl, aby.data(), aby.size(), &n);
    if (rc == 1) return n;
    const int se = SSL_get_error(ssl, rc);
    // Either direction can come up, since TLS may have to send protocol data of its own in the
    // middle of a read. The read is then repeated with the same buffer.
    if (se == SSL_ERROR_WANT_READ || se == SSL_ERROR_WANT_WRITE) {
      if (auto e = ioWait(se, "read")) return e;
      continue;
    }
    // The peer ended the TLS stream. It is reported as TcpSocket does, so readers treat both kinds
    // of socket alike.
    if (se == SSL_ERROR_ZERO_RETURN) return qm::ErrEndOfData();
    std::string why = opensslErrors();
    if (why.empty()) {
      if (se == SSL_ERROR_SYSCALL && errno == 0) return qm::ErrEndOfData();
      why = errnoText(errno);
    }
    return qm::Error::New(qm::Sprintf("read tls %v->%v: %v", LocalAddr(), RemoteAddr(), why));
  }
}

qm::Error TlsSocket::Write(std::span<const std::uint8_t> aby) {
  if (!m_ssl) return qm::Error::New("write tls: use of closed network connection");
  auto* ssl = static_cast<SSL*>(m_ssl);
  std::size_t done = 0;
  while (done < aby.size()) {
    ERR_clear_error();
    std::size_t n = 0;
    // After a wait, done is unchanged, so the call is repeated with the same data and length, as
    // OpenSSL demands of an interrupted write.
    const int rc = SSL_write_ex(ssl, aby.data() + done, aby.size() - done, &n);
    if (rc == 1) {
      done += n;
      continue;
    }
    const int se = SSL_get_error(ssl, rc);
    if (se == SSL_ERROR_WANT_READ || se == SSL_ERROR_WANT_WRITE) {
      if (auto e = ioWait(se, "write")) return e;
      continue;
    }
    std::string why = opensslErrors();
    if (why.empty()) why = errno ? errnoText(errno) : std::string("EOF");
    return qm::Error::New(qm::Sprintf("write tls %v->%v: %v", LocalAddr(), RemoteAddr(), why));
  }
  return qm::Error();
}

void TlsSocket::Close() {
  if (m_ssl) {
    auto* ssl = static_cast<SSL*>(m_ssl);
    // A closing message can be sent only once the handshake is complete and while the descriptor
    // is open, so this has to come before the TCP socket is closed. Repeated calls find m_ssl null
    // and do nothing more here.
    if (m_tcp && m_tcp->Fd() >= 0 && SSL_is_init_finished(ssl)) {
      ERR_clear_error();
      SSL_shutdown(ssl);  // one non-blocking attempt to send close_notify
    }
    ERR_clear_error();
    SSL_free(ssl);
    m_ssl = nullptr;
  }
  if (m_tcp) m_tcp->Close();
}

std::pair<std::string, std::string> getTLSProtocol(const Socket* socket) {
  // The cast also fails for a null socket and for a wrapper around a TLS socket; both are reported
  // as "plain", so the real socket has to be passed.
  const auto* tls = dynamic_cast<const TlsSocket*>(socket);
  if (!tls) return {"plain", ""};
  return {TLSVersionName(tls->NegotiatedVersion()), cipherSuiteName(tls->NegotiatedCipherID())};
}

std::string hostFromAddr(const std::optional<std::string>& sAddr) {
  // Tells two cases apart: "none" for no address at all, an empty text for one that cannot be
  // split. portFromAddr does the same.
  if (!sAddr) return "none";
  std::string h, p;
  return splitHostPort(*sAddr, h, p) ? h : std::string();
}

std::string portFromAddr(const std::optional<std::string>& sAddr) {
  if (!sAddr) return "none";
  std::string h, p;
  return splitHostPort(*sAddr, h, p) ? p : std::string();
}

// Reads until the span is full. The loop relies on Read reporting the end of the stream as an
// error; the count tells the caller how many bytes came in before it.
std::pair<std::size_t, qm::Error> socketRead(Socket& socket, std::span<std::uint8_t> aby) {
  std::size_t total = 0;
  while (total < aby.size()) {
    auto r = socket.Read(aby.subspan(total));
    if (!r.ok()) return {total, r.error()};
    total += *r;
  }
  return {total, qm::Error()};
}

// ===========================================================================
// Buffered reading and header blocks

qm::Error BufferedReader::fill() {
  // Moves unread bytes to the front to make room behind them. Both callers empty the buffer
  // beforehand, so the whole of it is free; with a full buffer the span below would be empty and
  // nothing could be read.
  if (m_uStart > 0) {
    std::copy(m_abyBuf.begin() + static_cast<std::ptrdiff_t>(m_uStart), m_abyBuf.begin() + static_cast<std::ptrdiff_t>(m_uEnd), m_abyBuf.begin());
    m_uEnd -= m_uStart;
    m_uStart = 0;
  }
  auto r = m_socket.Read(std::span<std::uint8_t>(m_abyBuf).subspan(m_uEnd));
  if (!r.ok()) return r.error();
  m_uEnd += *r;
  return qm::Error();
}

// Collects the line over as many refills as it takes, so it may be longer than the buffer. The
// limit counts the line feed and is checked after each piece, so at most one buffer's worth is
// collected beyond it.
qm::Result<std::string> BufferedReader::ReadLine(std::size_t uMaxBytes) {
  std::string line;
  while (true) {
    const auto begin = m_abyBuf.begin() + static_cast<std::ptrdiff_t>(m_uStart);
    const auto end = m_abyBuf.begin() + static_cast<std::ptrdiff_t>(m_uEnd);
    const auto lf = std::find(begin, end, static_cast<std::uint8_t>('\n'));
    const auto stop = lf == end ? end : lf + 1;
    line.append(begin, stop);
    m_uStart += static_cast<std::size_t>(stop - begin);
    if (line.size() > uMaxBytes) {
      return qm::Error::New(qm::Sprintf("HTTP header block longer than %v bytes", uMaxBytes));
    }
    if (lf != end) return line;
    // All buffered bytes have been moved into line, so the buffer starts afresh.
    m_uStart = m_uEnd = 0;
    if (auto e = fill()) return e;
  }
}

qm::Result<std::size_t> BufferedReader::Read(std::span<std::uint8_t> aby) {
  if (aby.empty()) return std::size_t{0};
  if (m_uStart == m_uEnd) {
    m_uStart = m_uEnd = 0;
    // With nothing buffered, a request at least as large as the buffer goes straight to the
    // caller's memory and saves a copy.
    if (aby.size() >= m_abyBuf.size()) return m_socket.Read(aby);
    if (auto e = fill()) return e;
  }
  // May return fewer bytes than asked for when the buffer holds fewer; it does not go back to the
  // socket for the rest. Callers that need an exact amount loop, as readExactly does.
  const std::size_t n = std::min(aby.size(), m_uEnd - m_uStart);
  std::copy_n(m_abyBuf.begin() + static_cast<std::ptrdiff_t>(m_uStart), n, aby.begin());
  m_uStart += n;
  return n;
}

qm::Error BufferedReader::ReadToEnd(std::vector<std::uint8_t>& out, std::size_t uMaxBytes) {
  std::uint8_t chunk[16384];
  std::size_t got = 0;
  while (true) {
    auto r = Read(std::span<std::uint8_t>(chunk, sizeof chunk));
    if (!r.ok()) {
      // Without announced framing, the end of the stream is the regular end of the body.
      if (r.error().Is(qm::ErrEndOfData())) return qm::Error();
      return r.error();
    }
    if (got + *r > uMaxBytes) {
      // Fills up to the limit before failing. With a limit of 20000 and two reads of 16384 bytes,
      // the second adds 3616. The limit counts what this call appends, not what out already held.
      const std::size_t keep = uMaxBytes - got;
      out.insert(out.end(), chunk, chunk + keep);
      return qm::Error::New(qm::Sprintf("HTTP response body longer than %v bytes", uMaxBytes));
    }
    out.insert(out.end(), chunk, chunk + *r);
    got += *r;
  }
}

HttpHeaderBlock readHttpHeaders(Socket& socket, std::size_t uMaxBytes) {
  HttpHeaderBlock b;
  // The reader goes back with the block because it may already hold the first bytes of the body.
  // The body must be read through it, and the socket has to outlive it.
  b.r = std::make_unique<BufferedReader>(socket, 4096);
  while (true) {
    // Passes on what is left of the limit: 64536 bytes after a first 1000 of 65536. The min keeps
    // the subtraction from wrapping below zero.
    auto line = b.r->ReadLine(uMaxBytes - std::min(uMaxBytes, b.abyRawHeaders.size()));
    if (!line.ok()) {
      b.err = line.error();
      return b;
    }
    const std::string& s = *line;
    b.abyRawHeaders.insert(b.abyRawHeaders.end(), s.begin(), s.end());
    // The block ends at CR LF alone. If that is the first line, asSplitHeaders stays empty, so
    // callers check for this before they take the status line from its front.
    if (s == "\r\n") return b;
    std::size_t n = s.size();
    while (n > 0 && (s[n - 1] == '\r' || s[n - 1] == '\n')) --n;
    b.asSplitHeaders.emplace_back(s, 0, n);
  }
}

HttpStatusLine parseHttpHeader(std::string_view sHeader) {
  // Compiled once and deliberately never destroyed, so it stays usable while the process shuts
  // down.
  static const RE2* const regexHttpHeader = new RE2("^HTTP/[0-9.]+ ([0-9]+) (.*)$");
  std::string code, msg;
  HttpStatusLine out;
  if (!RE2::FullMatch(re2::StringPiece(sHeader.data(), sHeader.size()), *regexHttpHeader, &code, &msg)) return out;
  // A code too large for an int is not a status line.
  const std::size_t firstNonZero = code.find_first_not_of('0');
  // Leading zeros go first so that they do not count towards the length: "000200" becomes 200.
  // Nine digits always fit an int, so stoi cannot throw.
  const std::string digits = firstNonZero == std::string::npos ? "0" : code.substr(firstNonZero);
  if (digits.size() > 9) return out;
  out.nRespCode = std::stoi(digits);
  const auto isWs = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; };
  std::size_t b = 0, e = msg.size();
  while (b < e && isWs(msg[b])) ++b;
  while (e > b && isWs(msg[e - 1])) --e;
  out.sRespMessage = msg.substr(b, e - b);
  out.bValid = true;
  return out;
}

// ===========================================================================
// URLs

namespace {

bool isHex(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

// A port text: 1 to 5 digits, at most 65535.
std::optional<std::uint32_t> parsePort(std::string_view s) {
  // At most five digits means at most 99999, so the sum cannot overflow before it is compared with
  // 65535.
  if (s.empty() || s.size() > 5 || s.find_first_not_of("0123456789") != s.npos) return std::nullopt;
  std::uint32_t v = 0;
  for (char c : s) v = v * 10 + static_cast<std::uint32_t>(c - '0');
  if (v > 65535) return std::nullopt;
  return v;
}

// Keeps valid escapes and the characters allowed in a path or query;
// percent-encodes the rest (blanks, non-ASCII bytes, quotes ...).
std::string encodeAsNeeded(std::string_view s, bool bQuery) {
  static const std::string_view kAllowed =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-._~!$&'()*+,;=:@/";
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    // An escape that is already valid stays as it is, which keeps it from being encoded twice; a
    // stray percent sign becomes %25. "a b%2F%zz" turns into "a%20b%2F%25zz".
    if (c == '%' && i + 2 < s.size() && isHex(s[i + 1]) && isHex(s[i + 2])) {
      out += c;
    } else if (kAllowed.find(c) != kAllowed.npos || (bQuery && c == '?')) {
      out += c;
    } else {
      out += qm::Sprintf("%%%02X", static_cast<unsigned char>(c));
    }
  }
  return out;
}

}  // namespace

qm::Result<RequestURL> parseRequestURL(std::string_view sIn) {
  RequestURL u;
  u.sOriginal = std::string(sIn);
  // Control characters are refused before anything is taken apart, so CR and LF cannot get from
  // the URL into the request. The error texts carry the redacted URL because it may hold a
  // password or token.
  for (unsigned char c : sIn) {
    if (c < 0x20 || c == 0x7F) return qm::Error::New(qm::Sprintf("parse %q: invalid control character in URL", redactURL(sIn)));
  }
  std::string_view rest = sIn;
  // The parts are cut off in a fixed order: fragment, scheme, query, authority, path. The fragment
  // goes first because it may itself contain a colon, question mark or slash.
  if (const auto hash = rest.find('#'); hash != rest.npos) {
    u.sFragment = std::string(rest.substr(hash + 1));
    rest = rest.substr(0, hash);
  }
  // scheme
  std::size_t i = 0;
  while (i < rest.size() && (std::isalnum(static_cast<unsigned char>(rest[i])) || rest[i] == '+' || rest[i] == '-' || rest[i] == '.')) ++i;
  // What stands before the first colon is the scheme if it has only scheme characters. "host:80"
  // is therefore read as the scheme "host", which DoHttpRequest refuses.
  if (i < rest.size() && rest[i] == ':' && i > 0) {
    if (!std::isalpha(static_cast<unsigned char>(rest[0]))) {
      return qm::Error::New(qm::Sprintf("parse %q: first path segment in URL cannot contain colon", redactURL(sIn)));
    }
    u.sScheme = std::string(rest.substr(0, i));
    std::transform(u.sScheme.begin(), u.sScheme.end(), u.sScheme.begin(), [](unsigned char c) { return std::tolower(c); });
    rest = rest.substr(i + 1);
  } else if (i < rest.size() && rest[i] == ':' && i == 0) {
    return qm::Error::New(qm::Sprintf("parse %q: missing protocol scheme", redactURL(sIn)));
  }
  if (const auto q = rest.find('?'); q != rest.npos) {
    // Recorded apart from the text so that a URL ending in a bare question mark keeps it in the
    // request.
    u.bHasQuery = true;
    u.sRawQuery = encodeAsNeeded(rest.substr(q + 1), true);
    rest = rest.substr(0, q);
  }
  if (rest.substr(0, 2) == "//") {
    rest = rest.substr(2);
    // For "//u@h:8443/a" the authority is "u@h:8443": user information "u", sHost "h:8443",
    // sHostname "h", sPort "8443" and the path "/a".
    const auto slash = rest.find('/');
    std::string_view authority = rest.substr(0, slash);
    rest = slash == rest.npos ? std::string_view() : rest.substr(slash);
    // The last at sign counts, so one inside a password stays part of the user information and
    // does not end up in the host.
    if (const auto at = authority.rfind('@'); at != authority.npos) {
      u.bHasUserInfo = true;
      u.sUserInfo = std::string(authority.substr(0, at));
      authority = authority.substr(at + 1);
    }
    u.sHost = std::string(authority);
    std::string_view hostPart = authority;
    std::string_view portPart;
    if (!authority.empty() && authority.front() == '[') {
      const auto close = authority.find(']');
      if (close == authority.npos) return qm::Error::New(qm::Sprintf("parse %q: missing ']' in host", redactURL(sIn)));
      // Stored without brackets, as the address functions expect; buildHttpRequest adds them
      // again.
      u.sHostname = std::string(authority.substr(1, close - 1));
      const std::string_view after = authority.substr(close + 1);
      if (!after.empty()) {
        if (after.front() != ':') return qm::Error::New(qm::Sprintf("parse %q: invalid port %q after host", redactURL(sIn), std::string(after)));
        portPart = after.substr(1);
      }
    } else {
      const auto colon = authority.rfind(':');
      if (colon != authority.npos) {
        hostPart = authority.substr(0, colon);
        portPart = authority.substr(colon + 1);
        // More than one colon outside brackets leaves open where the port begins.
        if (hostPart.find(':') != hostPart.npos) {
          return qm::Error::New(qm::Sprintf("parse %q: invalid port %q after host", redactURL(sIn), std::string(authority.substr(colon))));
        }
      }
      u.sHostname = std::string(hostPart);
    }
    // An empty port as in "host:" is allowed and later means the scheme's default.
    if (!portPart.empty() && !parsePort(portPart)) {
      return qm::Error::New(qm::Sprintf("parse %q: invalid port %q after host", redactURL(sIn), ":" + std::string(portPart)));
    }
    u.sPort = std::string(portPart);
    if (u.sHostname.find_first_of(" \"<>\\^`{|}") != std::string::npos) {
      return qm::Error::New(qm::Sprintf("parse %q: invalid character in host name", redactURL(sIn)));
    }
  }
  u.sPath = encodeAsNeeded(rest, false);
  return u;
}

// Makes a URL fit for logs and errors by hiding user information and query values. It works on the
// raw text and parses nothing, so it also serves URLs that parseRequestURL refuses.
std::string redactURL(std::string_view sURL) {
  std::string s(sURL);
  // user information
  if (const auto scheme = s.find("://"); scheme != std::string::npos) {
    const std::size_t authStart = scheme + 3;
    // The search for the at sign stops at the end of the authority, because one in the path or
    // query does not mark user information.
    const std::size_t authEnd = s.find_first_of("/?#", authStart);
    const std::size_t at = s.rfind('@', authEnd == std::string::npos ? s.size() : authEnd);
    if (at != std::string::npos && at >= authStart) s.replace(authStart, at - authStart, "xxxxx");
  }
  // query values
  const auto q = s.find('?');
  if (q == std::string::npos) return s;
  const auto hash = s.find('#', q);
  const std::string query = s.substr(q + 1, hash == std::string::npos ? std::string::npos : hash - q - 1);
  std::string red;
  std::size_t start = 0;
  // Names stay readable and their values are replaced: "a=1&b=&c" becomes "a=xxxxx&b=&c". Running
  // up to and including the full length keeps a trailing ampersand.
  while (start <= query.size()) {
    const auto amp = query.find('&', start);
    const std::string piece = query.substr(start, amp == std::string::npos ? std::string::npos : amp - start);
    const auto eq = piece.find('=');
    if (!red.empty() || start > 0) red += '&';
    red += eq == std::string::npos ? piece : piece.substr(0, eq + 1) + (eq + 1 < piece.size() ? "xxxxx" : "");
    if (amp == std::string::npos) break;
    start = amp + 1;
  }
  std::string out = s.substr(0, q + 1) + red;
  if (hash != std::string::npos) out += s.substr(hash);
  return out;
}

// Copies what a network exchange needs. The HTTP time-outs and the body limit are no connection
// parameters and keep the defaults of NetParams, and no context is set.
NetParams netParamsFrom(const ConParams& cp) {
  NetParams p;
  p.M_uLog = cp.M_uLog;
  p.M_sHostName = cp.M_sHostName;
  p.M_bCop = cp.M_bCop;
  p.M_bCopLast = cp.M_bCopLast;
  p.M_uHTTPSPort = cp.M_uHTTPSPort;
  p.M_uConnectTimeoutMs = cp.M_uConnectTimeoutMs;
  p.M_sProxyBypassHosts = cp.M_sProxyBypassHosts;
  p.M_sHTTPProxyUser = cp.M_sHTTPProxyUser;
  p.M_sHTTPProxyPassword = cp.M_sHTTPProxyPassword;
  p.M_sHTTPSProxyUser = cp.M_sHTTPSProxyUser;
  p.M_sHTTPSProxyPassword = cp.M_sHTTPSProxyPassword;
  const auto proxyOf = [](const std::optional<URL>& u) -> std::optional<ProxyURL> {
    if (!u) return std::nullopt;
    const auto port = parsePort(u->Port());
    // A proxy URL without a usable port gets port 0, as the ProxyURL has no other way to say so.
    return ProxyURL{u->Hostname(), port.value_or(0)};
  };
  p.m_urlHTTPProxy = proxyOf(cp.m_urlHTTPProxy);
  p.m_urlHTTPSProxy = proxyOf(cp.m_urlHTTPSProxy);
  p.m_auTLSCiphers = cp.m_auTLSCiphers;
  p.m_uTLSVersion = cp.m_uTLSVersion;
  p.m_auTLSCurveIDs = cp.m_auTLSCurveIDs;
  p.m_nSSLModeLevel = static_cast<int>(cp.m_nSSLModeLevel);
  p.m_nOIDCSSLModeLevel = static_cast<int>(cp.m_nOIDCSSLModeLevel);
  p.M_sSSLBase64 = cp.M_sSSLBase64;
  p.M_sSSLCAFile = cp.M_sSSLCAFile;
  p.M_sSSLCAPath = cp.M_sSSLCAPath;
  p.M_sSSLCRC = cp.M_sSSLCRC;
  p.M_bSSLOCSP = cp.M_bSSLOCSP;
  p.M_bSSLCRL = cp.M_bSSLCRL;
  return p;
}

std::string ProxyURL::String() const { return qm::Sprintf("%v:%v", bracketIfV6(sHost), uPort); }

// ===========================================================================
// Certificate check hook

namespace {

// Null means that no checker is installed and noCertChecker answers instead.
std::atomic<CertChecker> g_certChecker{nullptr};

CertCheckResult noCertChecker(const NetParams&, int nSSLModeLevel, const socketAddress& addr, const TlsSocket&) {
  // With nothing to check the certificate, levels from 5 up are refused, while lower ones pass
  // with an empty status text.
  if (nSSLModeLevel >= 5) {
    return {"", qm::Error::New(qm::Sprintf("The server certificate of %v cannot be verified: no certificate check is available", addr))};
  }
  return {"", qm::Error()};
}

}  // namespace

// Swaps the hook in one atomic step and returns the old one, so that it can be put back.
CertChecker setCertChecker(CertChecker checker) { return g_certChecker.exchange(checker); }

CertCheckResult checkServerCert(const NetParams& params, int nSSLModeLevel, const socketAddress& addr,
                                const TlsSocket& socket) {
  // Loaded once, so the pointer that is tested is the one that is called, even if another thread
  // swaps it in between.
  const CertChecker c = g_certChecker.load();
  return c ? c(params, nSSLModeLevel, addr, socket) : noCertChecker(params, nSSLModeLevel, addr, socket);
}

// ===========================================================================
// HTTP client

qm::Result<std::vector<std::uint8_t>> buildHttpRequest(std::string_view sMethod, const RequestURL& url,
                                                       const HttpHeaders& aasHeaders,
                                                       const std::optional<std::vector<std::uint8_t>>& abyBody) {
  const std::string sPath = url.sPath.empty() ? "/" : url.sPath;
  const std::string sQuery = url.bHasQuery ? "?" + url.sRawQuery : std::string();
  // A blank in the method would shift the fields of the request line. As above, the explicit
  // length keeps the NUL in the set.
  if (sMethod.empty() || sMethod.find_first_of(std::string_view(" \r\n\0", 4)) != sMethod.npos) {
    return qm::Error::New("Invalid HTTP request method: it is empty or contains a blank, CR, LF or NUL character");
  }
  // parseRequestURL already refuses these characters, but a RequestURL can also be filled in by
  // hand.
  if (hasLineBreakOrNul(sPath) || hasLineBreakOrNul(sQuery) || hasLineBreakOrNul(url.sHost)) {
    return qm::Error::New("Invalid HTTP request target: it contains a CR, LF or NUL character");
  }
  // The Host header names the port only when it is not the scheme's default.
  const bool bDefault = (url.sScheme == "https" && (url.sPort.empty() || url.sPort == "443")) ||
                        (url.sScheme == "http" && (url.sPort.empty() || url.sPort == "80"));
  std::string host = url.sHostname.find(':') != std::string::npos ? "[" + url.sHostname + "]" : url.sHostname;
  // An HTTP/1.0 request asks for no persistent connection; DoHttpRequest uses a connection once
  // and closes it.
  std::string req = qm::Sprintf("%v %v%v HTTP/1.0\r\n", sMethod, sPath, sQuery);
  req += "Host: " + host;
  if (!bDefault) {
    const auto port = url.sPort.empty() ? std::optional<std::uint32_t>(url.sScheme == "https" ? 443 : 80) : parsePort(url.sPort);
    if (!port) return qm::Error::New(qm::Sprintf("Invalid port %q in URL", url.sPort));
    req += ":" + std::to_string(*port);
  }
  req += "\r\n";
  req += "User-Agent: quelmarksql/" + GetVersionNumber() + "\r\n";
  bool bAccept = false;
  // The caller's headers are added after Host and User-Agent and replace neither. Only Accept has
  // a default that gives way to the caller's own.
  for (const auto& [name, value] : aasHeaders) {
    if (hasLineBreakOrNul(name)) {
      return qm::Error::New(qm::Sprintf("Invalid HTTP header name %q: it contains a CR, LF or NUL character", name));
    }
    if (hasLineBreakOrNul(value)) {
      return qm::Error::New(qm::Sprintf("Invalid value of HTTP header %q: it contains a CR, LF or NUL character", name));
    }
    req += qm::Sprintf("%v: %v\r\n", name, value);
    std::string lower(name);
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    if (lower == "accept") bAccept = true;
  }
  if (!bAccept) req += "Accept: */*\r\n";
  // A body that is present but empty still announces length 0; no body at all sends no length.
  if (abyBody) req += qm::Sprintf("Content-Length: %v\r\n", abyBody->size());
  req += "\r\n";
  std::vector<std::uint8_t> out(req.begin(), req.end());
  if (abyBody) out.insert(out.end(), abyBody->begin(), abyBody->end());
  return out;
}

namespace {

// The request's head with credential header values and query values
// replaced, for the dump.
std::vector<std::uint8_t> redactedHead(std::span<const std::uint8_t> req) {
  std::string s(req.begin(), req.end());
  // Cuts after the empty line, so the request body never reaches the dump.
  const auto end = s.find("\r\n\r\n");
  if (end != std::string::npos) s.resize(end + 4);
  std::string out;
  std::size_t start = 0;
  bool first = true;
  while (start < s.size()) {
    auto eol = s.find("\r\n", start);
    if (eol == std::string::npos) eol = s.size();
    std::string line = s.substr(start, eol - start);
    if (first) {
      const auto sp1 = line.find(' ');
      const auto sp2 = line.rfind(' ');
      // The target lies between the first and the last blank: "GET /a?x=1 HTTP/1.0" is shown as
      // "GET /a?x=xxxxx HTTP/1.0".
      if (sp1 != std::string::npos && sp2 > sp1) {
        line = line.substr(0, sp1 + 1) + redactURL(line.substr(sp1 + 1, sp2 - sp1 - 1)) + line.substr(sp2);
      }
      first = false;
    } else if (const auto colon = line.find(':'); colon != std::string::npos && isCredentialHeader(line.substr(0, colon))) {
      std::size_t v = colon + 1;
      while (v < line.size() && line[v] == ' ') ++v;
      // Only the length of the value is shown, without the blanks before it: "Cookie: abc" becomes
      // "Cookie: <3 bytes>".
      line = qm::Sprintf("%v: <%v bytes>", line.substr(0, colon), line.size() - v);
    }
    out += line;
    if (eol < s.size()) out += "\r\n";
    start = eol + 2;
  }
  return std::vector<std::uint8_t>(out.begin(), out.end());
}

}  // namespace

namespace {

std::string trimHeaderValue(std::string_view s) {
  std::size_t b = 0, e = s.size();
  while (b < e && (s[b] == ' ' || s[b] == '\t')) ++b;
  while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t')) --e;
  return std::string(s.substr(b, e - b));
}

// A decimal length without sign, at most 18 digits.
std::optional<std::uint64_t> parseLength(std::string_view s, int nBase) {
  // The digit limits rule out overflow: 18 decimal digits stay below 10^18 and 15 hexadecimal ones
  // below 2^60. A sign, a blank or an empty text gives no value; "1F" in base 16 gives 31.
  if (s.empty() || s.size() > (nBase == 16 ? 15u : 18u)) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    int d;
    if (c >= '0' && c <= '9') d = c - '0';
    else if (nBase == 16 && c >= 'a' && c <= 'f') d = c - 'a' + 10;
    else if (nBase == 16 && c >= 'A' && c <= 'F') d = c - 'A' + 10;
    else return std::nullopt;
    v = v * static_cast<std::uint64_t>(nBase) + static_cast<std::uint64_t>(d);
  }
  return v;
}

// Appends exactly n bytes of `r` to `out`.
qm::Error readExactly(BufferedReader& r, std::uint64_t n, std::vector<std::uint8_t>& out, std::string_view sWhat) {
  std::uint8_t chunk[16384];
  std::uint64_t left = n;
  while (left > 0) {
    // Never asks for more than is left, so bytes after the body stay unread.
    auto got = r.Read(std::span<std::uint8_t>(chunk, static_cast<std::size_t>(std::min<std::uint64_t>(left, sizeof chunk))));
    if (!got.ok()) {
      if (got.error().Is(qm::ErrEndOfData())) {
        // The peer promised n bytes, so an early end is an error here, unlike in ReadToEnd. With
        // 300 of 1000 bytes read, left is 700 and the text says 300 of 1000.
        return qm::Error::New(qm::Sprintf("HTTP response body ended after %v of the %v bytes of %v", n - left, n, sWhat));
      }
      return got.error();
    }
    out.insert(out.end(), chunk, chunk + *got);
    left -= *got;
  }
  return qm::Error();
}

}  // namespace

// The body after a header block. A response that announces its length
// (Content-Length) is read by that length and a chunked one up to its last
// chunk and trailer, its framing kept in the body; others run to the end of
// the stream. A peer that keeps the connection open after a framed body
// thus does not hold the request. Responses without a body (HEAD, 1xx, 204,
// 304) read nothing.
qm::Error readHttpBody(BufferedReader& r, const std::vector<std::string>& asSplitHeaders, bool bHeadRequest,
                       std::vector<std::uint8_t>& out, std::size_t uMaxBytes) {
  const HttpStatusLine st = asSplitHeaders.empty() ? HttpStatusLine{} : parseHttpHeader(asSplitHeaders.front());
  if (st.bValid && (bHeadRequest || (st.nRespCode >= 100 && st.nRespCode < 200) || st.nRespCode == 204 ||
                    st.nRespCode == 304)) {
    return qm::Error();
  }
  std::optional<std::uint64_t> contentLength;
  bool bChunked = false;
  // Starts behind the status line. If that line is not valid the headers are not looked at, and
  // the body runs to the end of the stream.
  for (std::size_t i = 1; st.bValid && i < asSplitHeaders.size(); ++i) {
    const std::string& line = asSplitHeaders[i];
    const auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    const std::string_view name = std::string_view(line).substr(0, colon);
    const std::string value = trimHeaderValue(std::string_view(line).substr(colon + 1));
    if (equalFoldASCII(name, "Transfer-Encoding")) {
      // chunked as the last coding frames the body.
      const auto comma = value.rfind(',');
      // Only the last coding in the list counts, so "gzip, chunked" is chunked. A later
      // Transfer-Encoding line overrides an earlier one.
      bChunked = equalFoldASCII(trimHeaderValue(comma == std::string::npos ? value : value.substr(comma + 1)), "chunked");
    } else if (equalFoldASCII(name, "Content-Length")) {
      const auto n = parseLength(value, 10);
      // Repeated lengths are accepted if they agree; two different ones would leave the end of the
      // body open.
      if (!n || (contentLength && *contentLength != *n)) {
        return qm::Error::New(qm::Sprintf("Invalid Content-Length %q in HTTP response", value));
      }
      contentLength = n;
    }
  }
  // Chunked framing takes precedence over a Content-Length, as HTTP/1.1 requires.
  if (bChunked) {
    // Counts size lines, line ends and trailers as well as the data, because all of them are kept
    // in out and fall under the limit.
    std::uint64_t total = 0;
    const auto line = [&](std::string_view sWhat) -> qm::Result<std::string> {
      auto l = r.ReadLine(4096);
      if (!l.ok()) {
        // Replaced by an error of its own, so that a caller cannot mistake a body that breaks off
        // for the regular end of the stream.
        if (l.error().Is(qm::ErrEndOfData())) return qm::Error::New(qm::Sprintf("HTTP response ended inside %v", sWhat));
        return l.error();
      }
      total += l->size();
      if (total > uMaxBytes) return qm::Error::New(qm::Sprintf("HTTP response body longer than %v bytes", uMaxBytes));
      out.insert(out.end(), l->begin(), l->end());
      return l;
    };
    while (true) {
      auto sizeLine = line("a chunk size line");
      if (!sizeLine.ok()) return sizeLine.error();
      std::string_view sz(*sizeLine);
      // Drops a chunk extension and the line end. A failed search gives npos, the largest value,
      // so min picks the mark that exists: "1a;x=1" leaves "1a", which is 26.
      sz = sz.substr(0, std::min(sz.find(';'), sz.find_first_of("\r\n")));
      const auto n = parseLength(trimHeaderValue(sz), 16);
      if (!n) return qm::Error::New(qm::Sprintf("Invalid chunk size %q in HTTP response", trimHeaderValue(sz)));
      if (*n == 0) break;
      // Compares by subtraction, so a huge announced size cannot wrap the sum, and does so before
      // any of the chunk is read.
      if (*n > uMaxBytes - std::min<std::uint64_t>(uMaxBytes, total)) {
        return qm::Error::New(qm::Sprintf("HTTP response body longer than %v bytes", uMaxBytes));
      }
      if (qm::Error e = readExactly(r, *n, out, "a chunk")) return e;
      total += *n;
      auto end = line("a chunk");
      if (!end.ok()) return end.error();
      // The line after the data must be empty; anything else means that the size and the data do
      // not fit together.
      if (*end != "\r\n" && *end != "\n") return qm::Error::New("Invalid chunk end in HTTP response");
    }
    while (true) {  // trailer lines up to the empty line
      auto t = line("the chunked trailer");
      if (!t.ok()) return t.error();
      if (*t == "\r\n" || *t == "\n") return qm::Error();
    }
  }
  if (contentLength) {
    // Refused on the announced length, before any of the body is read.
    if (*contentLength > uMaxBytes) {
      return qm::Error::New(qm::Sprintf("HTTP response body longer than %v bytes", uMaxBytes));
    }
    return readExactly(r, *contentLength, out, "Content-Length");
  }
  return r.ReadToEnd(out, uMaxBytes);
}

qm::Error readHttpResponse(Socket& socket, HttpResponse& resp, std::size_t uMaxBodyBytes) {
  HttpHeaderBlock b = readHttpHeaders(socket);
  // Code and message are set after the body has been read in full, so an error leaves them as they
  // were, while the body may hold a part. The code becomes 0 if the status line does not match. No
  // deadline is set here; those of the socket apply.
  if (b.err) return b.err;
  qm::Error err = readHttpBody(*b.r, b.asSplitHeaders, false, resp.M_abyBody, uMaxBodyBytes);
  if (err) return err;
  if (!b.asSplitHeaders.empty()) {
    const HttpStatusLine st = parseHttpHeader(b.asSplitHeaders.front());
    resp.M_nCode = st.nRespCode;
    resp.M_sMessage = st.sRespMessage;
  }
  return qm::Error();
}

std::pair<HttpResponse, qm::Error> DoHttpRequest(const NetParams& params, std::string_view sMethod,
                                                 std::string_view sURL, const HttpHeaders& aasHeaders,
                                                 const std::optional<std::vector<std::uint8_t>>& abyRequestBody) {
  // Logs and dumps below use this text in place of sURL.
  const std::string sRedacted = redactURL(sURL);
  if (logOn(params, LOG_TRACE)) logLine("TRACE", qm::Sprintf("> enter DoHttpRequest sMethod=%v sURL=%v", sMethod, sRedacted));
  // Writes the closing trace line from its destructor, so every return below is covered. It refers
  // to sRedacted, which is declared earlier and so outlives it.
  struct Leave {
    const NetParams& p;
    std::string_view m;
    const std::string& u;
    ~Leave() {
      if (logOn(p, LOG_TRACE)) logLine("TRACE", qm::Sprintf("< leave DoHttpRequest sMethod=%v sURL=%v", m, u));
    }
  } leave{params, sMethod, sRedacted};

  HttpResponse resp;
  auto url = parseRequestURL(sURL);
  if (!url.ok()) return {std::move(resp), url.error()};
  if (url->sScheme != "http" && url->sScheme != "https") {
    return {std::move(resp), formatError(qm::Error(), "Invalid scheme %v specified in URL %v", url->sScheme, sRedacted)};
  }
  std::uint32_t uPort = url->sScheme == "https" ? 443 : 80;
  if (!url->sPort.empty()) {
    const auto port = parsePort(url->sPort);
    if (!port) {
      return {std::move(resp), qm::Error::New(qm::Sprintf("parse %q: invalid port %q after host", sRedacted, ":" + url->sPort))};
    }
    uPort = *port;
  }
  // Built before the connection is opened, so an invalid method, target or header fails without
  // any network traffic.
  auto request = buildHttpRequest(sMethod, *url, aasHeaders, abyRequestBody);
  if (!request.ok()) return {std::move(resp), request.error()};

  const socketAddress addrDest = parseSocketAddress(url->sScheme, url->sHostname, uPort);
  ConnectResult conn = connectSocket(params, addrDest, params.m_uHTTPTimeoutMs, qm::Context::Background());
  // Set before the error is looked at, so a caller can see the proxy in use even when connecting
  // failed.
  resp.M_sProxyUsed = conn.sProxyUsed;
  if (conn.err) return {std::move(resp), conn.err};
  std::unique_ptr<Socket> sock = std::move(conn.sockToReturn);
  std::tie(resp.M_sProtocol, resp.M_sCipher) = getTLSProtocol(sock.get());
  if (url->sScheme == "https") {
    const auto* tls = dynamic_cast<const TlsSocket*>(sock.get());
    // Comes before the write, so no header or body goes to a server whose certificate is refused.
    // HTTP requests use the OIDC level of the settings, not the one in m_nSSLModeLevel.
    CertCheckResult cc = tls ? checkServerCert(params, params.m_nOIDCSSLModeLevel, addrDest, *tls)
                             : CertCheckResult{"", qm::Error::New("HTTPS connection without TLS")};
    resp.M_sCertStatus = cc.sCertStatus;
    if (cc.err) {
      sock->Close();
      return {std::move(resp), cc.err};
    }
  }
  if (logOn(params, LOG_DUMP)) dumpLogHexDump("Transmit HTTP request " + sRedacted, redactedHead(*request));

  const auto timeout = std::chrono::milliseconds(params.m_uHTTPTimeoutMs);
  auto t0 = qm::Clock::now();
  // One deadline for the whole request, however many waits the write needs.
  sock->SetWriteDeadline(t0 + timeout);
  qm::Error err = sock->Write(*request);
  if (logOn(params, LOG_TIMING)) {
    logLine("TIMING", qm::Sprintf("Transmit HTTP request %v took %v and %v", sRedacted, formatElapsed(t0), err ? "failed" : "succeeded"));
  }
  if (err) {
    sock->Close();
    return {std::move(resp), err};
  }
  // Every read waits at most the time-out, and the whole response at most
  // the response bound.
  const auto responseDeadline = qm::Clock::now() + std::chrono::milliseconds(params.m_uHTTPResponseTimeoutMs);
  t0 = qm::Clock::now();
  sock->SetReadDeadline(std::min(responseDeadline, t0 + timeout));
  // Puts a fresh deadline on each read, the earlier of now plus the idle time and the end of the
  // response. With the defaults of 15 and 120 seconds, a read that begins at 110 seconds ends at
  // 120, not 125. A slow but steady reply goes on, a stalled one does not.
  struct IdleSocket : Socket {
    Socket& inner;
    std::chrono::milliseconds idle;
    qm::Clock::time_point last;
    IdleSocket(Socket& s, std::chrono::milliseconds i, qm::Clock::time_point l) : inner(s), idle(i), last(l) {}
    qm::Result<std::size_t> Read(std::span<std::uint8_t> aby) override {
      inner.SetReadDeadline(std::min(last, qm::Clock::now() + idle));
      return inner.Read(aby);
    }
    qm::Error Write(std::span<const std::uint8_t> aby) override { return inner.Write(aby); }
    void Close() override { inner.Close(); }
    std::string LocalAddr() const override { return inner.LocalAddr(); }
    std::string RemoteAddr() const override { return inner.RemoteAddr(); }
  } idle(*sock, timeout, responseDeadline);

  // The reader in b is bound to this wrapper, so the body reads below get the same deadlines. The
  // wrapper is declared before b and must stay so, since b.r refers to it.
  HttpHeaderBlock b = readHttpHeaders(idle);
  if (logOn(params, LOG_TIMING)) {
    logLine("TIMING", qm::Sprintf("Read HTTP response headers %v took %v and %v", sRedacted, formatElapsed(t0), b.err ? "failed" : "succeeded"));
  }
  if (b.err) {
    sock->Close();
    return {std::move(resp), b.err};
  }
  if (logOn(params, LOG_DUMP)) {
    std::vector<std::uint8_t> shown;
    for (std::size_t i = 0; i < b.asSplitHeaders.size(); ++i) {
      const std::string& line = b.asSplitHeaders[i];
      const auto colon = line.find(':');
      // The status line at index 0 is shown as it is. The count here includes the blank after the
      // colon, so the text after the colon in "Set-Cookie: abc" counts as 4 bytes.
      std::string s = (i > 0 && colon != std::string::npos && isCredentialHeader(line.substr(0, colon)))
                          ? qm::Sprintf("%v: <%v bytes>", line.substr(0, colon), line.size() - colon - 1)
                          : line;
      s += "\r\n";
      shown.insert(shown.end(), s.begin(), s.end());
    }
    shown.push_back('\r');
    shown.push_back('\n');
    dumpLogHexDump("Received HTTP response headers " + sRedacted, shown);
  }
  t0 = qm::Clock::now();
  err = readHttpBody(*b.r, b.asSplitHeaders, equalFoldASCII(sMethod, "HEAD"), resp.M_abyBody,
                     params.m_uHTTPMaxBodyBytes);
  if (logOn(params, LOG_TIMING)) {
    logLine("TIMING", qm::Sprintf("Read HTTP response body %v took %v and %v", sRedacted, formatElapsed(t0), err ? "failed" : "succeeded"));
  }
  // Closed whether or not the body was read in full; connections are not reused.
  sock->Close();
  if (err) return {std::move(resp), err};
  if (!b.asSplitHeaders.empty()) {
    const HttpStatusLine st = parseHttpHeader(b.asSplitHeaders.front());
    resp.M_nCode = st.nRespCode;
    resp.M_sMessage = st.sRespMessage;
  }
  return {std::move(resp), qm::Error()};
}

std::pair<HttpResponse, qm::Error> doHttpRequest(const QuelmarkConnection& con, const NetParams& params,
                                                 std::string_view sMethod, std::string_view sURL,
                                                 const HttpHeaders& aasHeaders,
                                                 const std::optional<std::vector<std::uint8_t>>& abyRequestBody,
                                                 const std::optional<std::vector<int>>& anRequiredRespCodes) {
  // Adds the session's view to DoHttpRequest: a failed exchange is wrapped in E_399, and an
  // unwanted status code becomes an error too. The response goes back in either case, so a caller
  // can still look at the body.
  const std::string sRedacted = redactURL(sURL);
  if (logOn(params, LOG_TRACE)) {
    logLine("TRACE", qm::Sprintf("> enter doHttpRequest %v sMethod=%v sURL=%v", con.String(), sMethod, sRedacted));
  }
  auto [resp, err] = DoHttpRequest(params, sMethod, sURL, aasHeaders, abyRequestBody);
  if (err) {
    err = makeDriverError(&con, err, Rep1(E_399, sRedacted));
  } else if (anRequiredRespCodes &&
             std::find(anRequiredRespCodes->begin(), anRequiredRespCodes->end(), resp.M_nCode) == anRequiredRespCodes->end()) {
    // Reached when codes are required and this one is not among them. Without a list any code is
    // accepted; an empty list accepts none.
    const std::string sJSON(resp.M_abyBody.begin(), resp.M_abyBody.end());
    err = parseHttpErrorResponse(con, sURL, resp.M_nCode, resp.M_sMessage, sJSON).second;
  }
  if (logOn(params, LOG_TRACE)) {
    logLine("TRACE", qm::Sprintf("< leave doHttpRequest %v sMethod=%v sURL=%v", con.String(), sMethod, sRedacted));
  }
  return {std::move(resp), err};
}

std::pair<HttpResponse, qm::Error> DoHttpRequest(const ConParams& params, std::string_view sMethod,
                                                 std::string_view sURL, const HttpHeaders& aasHeaders,
                                                 const std::optional<std::vector<std::uint8_t>>& abyRequestBody) {
  return DoHttpRequest(netParamsFrom(params), sMethod, sURL, aasHeaders, abyRequestBody);
}

std::pair<HttpResponse, qm::Error> doHttpRequest(const QuelmarkConnection& con, std::string_view sMethod,
                                                 std::string_view sURL, const HttpHeaders& aasHeaders,
                                                 const std::optional<std::vector<std::uint8_t>>& abyRequestBody,
                                                 const std::optional<std::vector<int>>& anRequiredRespCodes) {
  return doHttpRequest(con, netParamsFrom(con.m_params), sMethod, sURL, aasHeaders, abyRequestBody, anRequiredRespCodes);
}

std::pair<std::string, qm::Error> parseHttpErrorResponse(const QuelmarkConnection& con, std::string_view sURL,
                                                         int nRespCode, std::string_view sRespMessage,
                                                         std::string_view sJSON) {
  std::string sError, sErrorDesc;
  if (nRespCode == 400 || nRespCode == 401) {
    // The false turns off exceptions: text that does not parse gives a discarded value, which is
    // no object, and both strings stay empty.
    const nlohmann::json j = nlohmann::json::parse(sJSON, nullptr, false);
    if (j.is_object()) {
      if (auto it = j.find("error"); it != j.end() && it->is_string()) sError = it->get<std::string>();
      if (auto it = j.find("error_description"); it != j.end() && it->is_string()) sErrorDesc = it->get<std::string>();
    }
  }
  if (con.m_params.M_uLog & LOG_DEBUG) {
    logLine("DEBUG", "M_sError=" + sError);
    logLine("DEBUG", "M_sErrorDesc=" + sErrorDesc);
  }
  // The error text takes the most specific part there is: the description, then the error name,
  // then the message of the status line. A 401 with the error "x" and no description gives "401
  // x".
  std::string sErrorCodeAndMsg = std::to_string(nRespCode);
  if (!sErrorDesc.empty()) {
    sErrorCodeAndMsg += " " + sErrorDesc;
  } else if (!sError.empty()) {
    sErrorCodeAndMsg += " " + sError;
  } else if (!sRespMessage.empty()) {
    sErrorCodeAndMsg += " " + std::string(sRespMessage);
  }
  // The error name goes back separately, so that a caller can act on it without searching the
  // message.
  return {sError, makeDriverError(&con, qm::Error(), Rep2(E_558, sErrorCodeAndMsg, redactURL(sURL)))};
}

std::string decodeURLParameter(std::string_view sInput) {
  std::string out;
  for (std::size_t i = 0; i < sInput.size(); ++i) {
    const char c = sInput[i];
    if (c == '+') {
      out += ' ';
    } else if (c == '%') {
      // A broken escape returns the whole input undecoded, with its plus signs, rather than a
      // half-decoded mix: "a+b%41" gives "a bA", but "a+b%4" comes back unchanged.
      if (i + 2 >= sInput.size()) return std::string(sInput);
      if (!isHex(sInput[i + 1]) || !isHex(sInput[i + 2])) return std::string(sInput);
      out += static_cast<char>(std::stoi(std::string(sInput.substr(i + 1, 2)), nullptr, 16));
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

std::map<std::string, std::string> parseFormData(std::string_view sFormData) {
  std::map<std::string, std::string> out;
  if (sFormData.empty()) return out;
  std::size_t start = 0;
  while (true) {
    const auto amp = sFormData.find('&', start);
    const std::string_view piece = sFormData.substr(start, amp == sFormData.npos ? sFormData.npos : amp - start);
    // Splits at the first equals sign before decoding, so encoded separators stay part of the name
    // or value. A piece without one is skipped, and a repeated name keeps its last value:
    // "a=1&b&a=2" gives only a with the value 2.
    if (const auto eq = piece.find('='); eq != piece.npos) {
      out[decodeURLParameter(piece.substr(0, eq))] = decodeURLParameter(piece.substr(eq + 1));
    }
    if (amp == sFormData.npos) break;
    start = amp + 1;
  }
  return out;
}

}  // namespace quelmarksql
