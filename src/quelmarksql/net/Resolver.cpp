#include "quelmarksql/net/Resolver.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "platform/Format.h"
#include "quelmarksql/base/OSUtil.h"
#include "quelmarksql/base/StringUtil.h"

namespace quelmarksql {

namespace {

std::mutex g_mutexResolver;
HostResolver& g_resolver = *new HostResolver;  // never destroyed (read by connects running at exit)
// Changes with every setHostResolver: a lookup is shared only with lookups
// made through the same resolver.
std::uint64_t g_uResolverGeneration = 0;

qm::Result<std::vector<std::string>> platformLookup(const std::string& sHostName) {
  if (hasLineBreakOrNul(sHostName)) return qm::Error::New(qm::Sprintf("lookup %q: invalid host name", sHostName));
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  const int rc = ::getaddrinfo(sHostName.c_str(), nullptr, &hints, &res);
  if (rc != 0) {
    const std::string why = rc == EAI_SYSTEM ? errnoText(errno) : lowerFirstLetter(::gai_strerror(rc));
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
    if (std::find(out.begin(), out.end(), buf) == out.end()) out.emplace_back(buf);
  }
  ::freeaddrinfo(res);
  if (out.empty()) return qm::Error::New(qm::Sprintf("lookup %v: no such host", sHostName));
  return out;
}

}  // namespace

HostResolver setHostResolver(HostResolver resolver) {
  std::lock_guard<std::mutex> lock(g_mutexResolver);
  HostResolver prev = std::move(g_resolver);
  g_resolver = std::move(resolver);
  ++g_uResolverGeneration;
  return prev;
}

qm::Result<std::vector<std::string>> lookupHost(const std::string& sHostName) {
  HostResolver r;
  {
    std::lock_guard<std::mutex> lock(g_mutexResolver);
    r = g_resolver;
  }
  return r ? r(sHostName) : platformLookup(sHostName);
}

namespace {

// The helper thread's side of lookupWithin: it outlives the waits when they
// end first. Its descriptor becomes readable once the answer is in, for
// every waiter alike (nothing reads it). Where no descriptor could be had
// (the process out of them), the waiters wait on cv instead.
struct PendingLookup {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  LookupAnswer result{qm::Error::New("lookup not finished")};
  int efd = -1;
  int nWaiters = 0;  // guarded by g_mutexInFlight
  ~PendingLookup() {
    if (efd >= 0) ::close(efd);
  }
  // Gives the answer to every waiter.
  void Answer(LookupAnswer r) {
    {
      std::lock_guard<std::mutex> lock(mu);
      result = std::move(r);
      done = true;
      if (efd >= 0) {
        const std::uint64_t one = 1;
        [[maybe_unused]] auto n = ::write(efd, &one, sizeof one);
      }
    }
    cv.notify_all();
  }
};

// A wait on PendingLookup::cv wakes at least this often to look at its
// context, whose cancel nothing signals there (as a context's own wait
// without a descriptor does).
constexpr std::chrono::milliseconds kNoDescriptorSlice{10};

// The shared lookups in flight, by key (the resolver's generation and the
// caller's key). An entry leaves when its helper has its answer, or when its
// last waiter stops waiting: a lookup asked later starts anew then, and is
// not answered by one that an earlier outage holds. Never destroyed: helpers
// still running at exit reach it.
std::mutex& g_mutexInFlight = *new std::mutex;
std::map<std::string, std::shared_ptr<PendingLookup>>& g_mapInFlight =
    *new std::map<std::string, std::shared_ptr<PendingLookup>>;

void forgetInFlight(const std::string& sKey, const std::shared_ptr<PendingLookup>& pending) {
  if (sKey.empty()) return;
  auto it = g_mapInFlight.find(sKey);
  if (it != g_mapInFlight.end() && it->second == pending) g_mapInFlight.erase(it);
}

}  // namespace

LookupAnswer lookupWithin(std::function<LookupAnswer()> lookup, std::optional<qm::Clock::time_point> deadline,
                          const qm::ContextPtr& ctxIn, const std::string& sWhat, const std::string& sShareKey) {
  const qm::ContextPtr ctx = ctxIn ? ctxIn : qm::Context::Background();
  if (qm::Error e = ctx->Err()) return qm::Error::New(qm::Sprintf("%v: %v", sWhat, e.Text()));
  std::string sKey;
  if (!sShareKey.empty()) {
    std::lock_guard<std::mutex> lock(g_mutexResolver);
    sKey = qm::Sprintf("%v %v", g_uResolverGeneration, sShareKey);
  }
  // A lookup of the same key that others still wait for is joined: the
  // waits of many connects on a resolver that never answers hold one helper.
  std::shared_ptr<PendingLookup> pending;
  bool bJoined = false;
  {
    std::lock_guard<std::mutex> lock(g_mutexInFlight);
    if (!sKey.empty()) {
      auto it = g_mapInFlight.find(sKey);
      if (it != g_mapInFlight.end()) {
        pending = it->second;
        bJoined = true;
      }
    }
    if (!pending) {
      pending = std::make_shared<PendingLookup>();
      // None to be had: the waits go by pending->cv.
      pending->efd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
      if (!sKey.empty()) g_mapInFlight[sKey] = pending;
    }
    ++pending->nWaiters;
  }
  if (!bJoined) {
    try {
      std::thread([pending, lookup, sKey] {  // a copy: kept here for a thread that cannot start
        auto r = lookup();
        // The key goes before the answer is given: a lookup asked from now
        // on asks the resolver again, and is never handed this answer.
        {
          std::lock_guard<std::mutex> lock(g_mutexInFlight);
          forgetInFlight(sKey, pending);
        }
        pending->Answer(std::move(r));
      }).detach();
    } catch (const std::exception&) {
      // No thread to be had: the lookup runs here, bounded by the system
      // resolver's own time-outs only; waiters who joined meanwhile get its
      // answer.
      auto r = lookup();
      {
        std::lock_guard<std::mutex> lock(g_mutexInFlight);
        --pending->nWaiters;
        forgetInFlight(sKey, pending);
      }
      pending->Answer(r);
      return r;
    }
  }
  // Leaves the wait: without the answer, the last waiter lets the key go.
  const auto leave = [&](bool bAnswered) {
    std::lock_guard<std::mutex> lock(g_mutexInFlight);
    if (--pending->nWaiters == 0 && !bAnswered) forgetInFlight(sKey, pending);
  };
  while (true) {
    {
      std::lock_guard<std::mutex> lock(pending->mu);
      if (pending->done) {
        LookupAnswer r = pending->result;
        leave(true);
        return r;
      }
    }
    std::optional<qm::Clock::duration> timeout;
    const auto now = qm::Clock::now();
    if (deadline) {
      if (now >= *deadline) {
        leave(false);
        return qm::Error::New(qm::Sprintf("%v: i/o timeout", sWhat));
      }
      timeout = *deadline - now;
    }
    qm::Error errCtx;
    if (pending->efd >= 0) {
      errCtx = ctx->PollFd(pending->efd, POLLIN, timeout).ctxErr;
    } else if (!(errCtx = ctx->Err())) {
      qm::Clock::time_point wake = now + kNoDescriptorSlice;
      if (deadline && *deadline < wake) wake = *deadline;
      if (const auto ctxDeadline = ctx->Deadline(); ctxDeadline && *ctxDeadline < wake) wake = *ctxDeadline;
      std::unique_lock<std::mutex> lock(pending->mu);
      pending->cv.wait_until(lock, wake, [&] { return pending->done; });
    }
    if (errCtx) {
      leave(false);
      return qm::Error::New(qm::Sprintf("%v: %v", sWhat, errCtx.Text()));
    }
  }
}

std::string hostShareKey(const std::string& sHostName) { return "host " + sHostName; }

qm::Result<std::vector<std::string>> lookupHostWithin(const std::string& sHost, qm::Clock::time_point deadline,
                                                      const qm::ContextPtr& ctx, const std::string& sAddrText) {
  return lookupWithin([sHost] { return lookupHost(sHost); }, deadline, ctx, qm::Sprintf("dial tcp %v", sAddrText),
                      hostShareKey(sHost));
}

LookupAnswer reverseLookup(const std::string& sAddress) {
  sockaddr_storage ss{};
  socklen_t len = 0;
  auto* v4 = reinterpret_cast<sockaddr_in*>(&ss);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&ss);
  if (::inet_pton(AF_INET, sAddress.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    len = sizeof *v4;
  } else if (::inet_pton(AF_INET6, sAddress.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    len = sizeof *v6;
  }
  char name[NI_MAXHOST] = {};
  const int rc = len ? ::getnameinfo(reinterpret_cast<sockaddr*>(&ss), len, name, sizeof name, nullptr, 0, NI_NAMEREQD)
                     : EAI_NONAME;
  if (rc != 0) return qm::Error::New(::gai_strerror(rc));
  std::string sName(name);
  while (!sName.empty() && sName.back() == '.') sName.pop_back();
  if (sName.empty()) return qm::Error::New(::gai_strerror(EAI_NONAME));
  return std::vector<std::string>{std::move(sName)};
}

}  // namespace quelmarksql
