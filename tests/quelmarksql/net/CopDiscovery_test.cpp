/*
 * Checks how a host name becomes an ordered list of name and address pairs, and how a single
 * lookup ends, is shared or is repeated. The discovery tests script a fake resolver and compare
 * both the pairs and the exact sequence of names asked. The later tests install their own
 * resolver, most often one blocked at a gate, to hold lookups in flight while deadlines,
 * cancellation and joining are observed. Such a test has to open its gate and put the previous
 * resolver back before it ends. The rotation of aliases outlives a session, so tests either accept
 * any starting alias or compare successive starts.
 */
#include "quelmarksql/net/CopDiscovery.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <vector>

#include "quelmarksql/NetTestPeers.h"
#include "quelmarksql/net/Resolver.h"
#include "quelmarksql/session/QuelmarkConnection.h"

namespace quelmarksql {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

// Bundles the two inputs of a discovery, with the same host text in the network parameters and in
// the connection. Tests may still change params, for instance its context, between construction
// and Discover().
struct Session {
  NetParams params;
  std::unique_ptr<QuelmarkConnection> con;
  explicit Session(const std::string& host, bool cop = true, bool coplast = false) {
    params.M_sHostName = host;
    params.M_bCop = cop;
    params.M_bCopLast = coplast;
    ConParams cp;
    cp.M_sHostName = host;
    con = std::make_unique<QuelmarkConnection>(cp);
  }
  std::pair<std::vector<nameAddress>, qm::Error> Discover() { return discoverCops(*con, params); }
};

// Renders each pair as "name=address" in the order given, so one matcher can check pairing and
// order together.
std::vector<std::string> Names(const std::vector<nameAddress>& v) {
  std::vector<std::string> out;
  for (const auto& p : v) out.push_back(p.m_sHostName + "=" + p.m_sAddress);
  return out;
}

TEST(CopDiscovery, LiteralAddressesAreUsedAsTheyAre) {
  nettest::FakeResolver dns;
  for (const std::string host : {"10.0.0.5", "fd00::5"}) {
    Session s(host);
    auto [pairs, err] = s.Discover();
    ASSERT_FALSE(err) << err.Text();
    EXPECT_THAT(Names(pairs), ElementsAre(host + "=" + host));
  }
  // The fake would have recorded any question, so an empty list shows that the literal bypasses
  // both the alias walk and the plain host lookup.
  EXPECT_TRUE(dns.Asked().empty()) << "no alias of a literal address is looked up";
}

TEST(CopDiscovery, BracketedIPv6IsANameThatFailsWith493) {
  nettest::FakeResolver dns;
  Session s("[fd00::5]");
  auto [pairs, err] = s.Discover();
  EXPECT_TRUE(pairs.empty());
  EXPECT_THAT(err.Text(), HasSubstr("[Error 493] [SQLState 08000] Hostname lookup failed for [fd00::5]"));
  // The text has no dot, so the alias suffix goes at its very end; after that alias is missing,
  // the bracketed text itself is tried as a host name.
  EXPECT_THAT(dns.Asked(), ElementsAre("[fd00::5]cop1", "[fd00::5]"));
}

TEST(CopDiscovery, WalksAliasesUntilTheFirstMissingOne) {
  nettest::FakeResolver dns;
  dns.Add("dbwalkcop1.example.com", {"10.0.0.1", "10.0.1.1"});
  dns.Add("dbwalkcop2.example.com", {"10.0.0.2"});
  // The plain host resolves too, but its address must not appear: it is only a fallback for when
  // no alias exists.
  dns.Add("dbwalk.example.com", {"10.9.9.9"});
  Session s("dbwalk.example.com");
  auto [pairs, err] = s.Discover();
  ASSERT_FALSE(err) << err.Text();
  std::vector<std::string> got = Names(pairs);
  // Rotation decides which alias comes first, so the pairs are sorted before they are compared as
  // a whole.
  std::sort(got.begin(), got.end());
  EXPECT_THAT(got, ElementsAre("dbwalkcop1.example.com=10.0.0.1", "dbwalkcop1.example.com=10.0.1.1",
                               "dbwalkcop2.example.com=10.0.0.2"));
  // The suffix goes before the first dot, and the missing cop3 ends the walk without a question
  // for the host itself.
  EXPECT_THAT(dns.Asked(), ElementsAre("dbwalkcop1.example.com", "dbwalkcop2.example.com", "dbwalkcop3.example.com"));
  // Addresses of one alias stay together in resolver order.
  const auto first = std::find(got.begin(), got.end(), "dbwalkcop1.example.com=10.0.0.1");
  // The sorted copy holds the same pairs as the list searched next, so finding the entry here
  // means it is found there as well.
  ASSERT_NE(first, got.end());
  const std::vector<std::string> inOrder = Names(pairs);
  const auto a = std::find(inOrder.begin(), inOrder.end(), "dbwalkcop1.example.com=10.0.0.1");
  EXPECT_EQ(*(a + 1), "dbwalkcop1.example.com=10.0.1.1");
}

TEST(CopDiscovery, FallsBackToTheHostName) {
  nettest::FakeResolver dns;
  dns.Add("dbnocop", {"10.1.0.1", "10.1.0.2"});
  // cop true, no alias; and cop false: only the host itself is asked.
  for (bool cop : {true, false}) {
    // One fake serves both rounds; without clearing, the second round would still show the names
    // asked by the first.
    dns.ClearAsked();
    Session s("dbnocop", cop);
    auto [pairs, err] = s.Discover();
    ASSERT_FALSE(err) << err.Text();
    EXPECT_THAT(Names(pairs), ElementsAre("dbnocop=10.1.0.1", "dbnocop=10.1.0.2"));
    if (cop) {
      EXPECT_THAT(dns.Asked(), ElementsAre("dbnocopcop1", "dbnocop"));
    } else {
      EXPECT_THAT(dns.Asked(), ElementsAre("dbnocop"));
    }
  }
  Session missing("dbmissing.example");
  auto [pairs, err] = missing.Discover();
  EXPECT_TRUE(pairs.empty());
  EXPECT_THAT(err.Text(), HasSubstr("Hostname lookup failed for dbmissing.example"));
  // The message carries the resolver's own reason for the host name, not just the general failure.
  EXPECT_THAT(err.Text(), HasSubstr("lookup dbmissing.example: no such host"));
}

TEST(CopDiscovery, CopLastEndsTheWalkOrFailsTheCall) {
  nettest::FakeResolver dns;
  for (int i = 1; i <= 4; ++i) dns.Add("dblast" + std::string("cop") + std::to_string(i) + ".x", {"10.2.0." + std::to_string(i)});
  // The last alias shares its address with cop3. That match is what ends the walk, so cop4 is
  // never asked although it exists.
  dns.Add("dblastcoplast.x", {"10.2.0.3"});
  Session s("dblast.x", true, true);
  auto [pairs, err] = s.Discover();
  ASSERT_FALSE(err) << err.Text();
  std::set<std::string> got;
  for (const auto& p : Names(pairs)) got.insert(p);
  // A set leaves out the order, which depends on the rotation; the order of the questions is fixed
  // and is checked separately.
  EXPECT_EQ(got, (std::set<std::string>{"dblastcop1.x=10.2.0.1", "dblastcop2.x=10.2.0.2", "dblastcop3.x=10.2.0.3"}));
  EXPECT_THAT(dns.Asked(), ElementsAre("dblastcoplast.x", "dblastcop1.x", "dblastcop2.x", "dblastcop3.x"));

  Session noLast("dbnolast.x", true, true);
  dns.Add("dbnolastcop1.x", {"10.3.0.1"});
  auto [p2, err2] = noLast.Discover();
  EXPECT_TRUE(p2.empty());
  // With the last-alias mode on, a missing coplast name is an error in itself: cop1 resolves here,
  // yet there is no fallback to the walk or to the host.
  EXPECT_THAT(err2.Text(), HasSubstr("Hostname lookup failed for dbnolastcoplast.x"));
}

TEST(CopDiscovery, RotatesTheStartPerHostText) {
  nettest::FakeResolver dns;
  for (int i = 1; i <= 3; ++i) dns.Add("dbrot" + std::string("cop") + std::to_string(i), {"10.4.0." + std::to_string(i)});
  std::vector<int> starts;
  for (int session = 0; session < 5; ++session) {
    Session s("dbrot");
    auto [pairs, err] = s.Discover();
    ASSERT_FALSE(err) << err.Text();
    ASSERT_EQ(pairs.size(), 3u);
    // The last character is the alias number, so '3' - '1' gives the zero-based index 2. This
    // works only while the aliases stay in single digits.
    const int start = pairs[0].m_sHostName.back() - '1';
    starts.push_back(start);
    // Order otherwise kept: the following aliases come next, wrapping round.
    EXPECT_EQ(pairs[1].m_sHostName.back() - '1', (start + 1) % 3);
    // For a start of 2 the expected order is cop3, cop1, cop2, since (2 + 1) % 3 = 0 and (2 + 2) %
    // 3 = 1.
    EXPECT_EQ(pairs[2].m_sHostName.back() - '1', (start + 2) % 3);
  }
  // The first start is not assumed; each later session must begin one alias further, so 1 is
  // followed by 2, 0, 1 and 2.
  for (std::size_t i = 1; i < starts.size(); ++i) EXPECT_EQ(starts[i], (starts[i - 1] + 1) % 3);
  // Another host text has its own rotation (case counts).
  dns.Add("DBROTcop1", {"10.5.0.1"});
  dns.Add("DBROTcop2", {"10.5.0.2"});
  Session other("DBROT");
  // The second member is the error, so a false value here means the discovery succeeded.
  EXPECT_FALSE(other.Discover().second);
}

TEST(CopDiscovery, DuplicateAddressesKeepTheFirstName) {
  nettest::FakeResolver dns;
  dns.Add("dbdupcop1", {"10.6.0.1", "10.6.0.9"});
  dns.Add("dbdupcop2", {"10.6.0.1"});
  Session s("dbdup");
  auto [pairs, err] = s.Discover();
  ASSERT_FALSE(err) << err.Text();
  std::vector<std::string> got = Names(pairs);
  // Matching from the equals sign on compares only the address part; a substring is enough because
  // the other address ends in .9.
  const int count = static_cast<int>(std::count_if(got.begin(), got.end(), [](const std::string& x) {
    return x.find("=10.6.0.1") != std::string::npos;
  }));
  EXPECT_EQ(count, 1);
  EXPECT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].substr(0, got[0].find('=')), pairs[0].m_sHostName);
  EXPECT_EQ(pairs[0].m_sAddress, "10.6.0.1") << "the first alias after rotation keeps the shared address";
}

TEST(CopDiscovery, TheAliasWalkIsBounded) {
  nettest::FakeResolver dns;
  // Every name resolves, so no missing alias can stop the walk and only the bound does.
  dns.Wildcard("10.7.0.1");
  Session s("dbwild.example");
  auto [pairs, err] = s.Discover();
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(dns.Asked().size(), static_cast<std::size_t>(kMaxCopAliases));
  // The aliases count from 1, so the last name asked carries the bound itself, and the host name
  // is not asked after it.
  EXPECT_EQ(dns.Asked().back(), "dbwildcop64.example");
  ASSERT_EQ(pairs.size(), 1u) << "one address, de-duplicated";
}

TEST(CopDiscovery, NameLookupRunsOnce) {
  nettest::FakeResolver dns;
  dns.Add("dbonce", {"10.8.0.1"});
  Session s("dbonce");
  nameLookup l(*s.con, s.params, "dbonce");
  EXPECT_FALSE(l.isLiteralIpAddress());
  auto [r1, e1] = l.getAddresses();
  auto [r2, e2] = l.getAddresses();
  EXPECT_FALSE(e1);
  // The second call returns the remembered result: the addresses match and the fake has been asked
  // only once.
  EXPECT_EQ(r1.m_asAddresses, r2.m_asAddresses);
  EXPECT_EQ(dns.Asked().size(), 1u);
  nameLookup bad(*s.con, s.params, "dbnothing");
  auto [r3, e3] = bad.getAddresses();
  auto [r4, e4] = bad.getAddresses();
  EXPECT_TRUE(r3.m_asAddresses.empty());
  EXPECT_EQ(e3.Text(), e4.Text());
  // Failures are remembered as well. One question for each of the two names makes 2, although
  // getAddresses() ran four times.
  EXPECT_EQ(dns.Asked().size(), 2u);
}

TEST(CopDiscovery, PlatformResolverFindsLocalhost) {
  Session s("127.0.0.1");
  auto r = lookupHost("localhost");
  ASSERT_TRUE(r.ok()) << r.error().Text();
  EXPECT_FALSE(r->empty());
  // Names under .invalid are reserved and do not exist, so this fails without depending on a
  // particular network.
  auto bad = lookupHost("no-such-host.invalid");
  EXPECT_FALSE(bad.ok());
}

// A resolver that answers only once released (the system resolver's wait
// for a silent server): the lookups end with the context of their exchange.
TEST(CopDiscovery, LookupsEndWithTheContextsDeadlineAndCancel) {
  struct Gate {
    std::mutex mu;
    std::condition_variable cv;
    bool open = false;
  };
  // The resolver captures the gate by shared pointer because a held call can outlast the discovery
  // that started it and still needs the mutex and the condition afterwards.
  auto gate = std::make_shared<Gate>();
  const HostResolver prev = setHostResolver([gate](const std::string&) -> qm::Result<std::vector<std::string>> {
    std::unique_lock<std::mutex> l(gate->mu);
    gate->cv.wait(l, [&] { return gate->open; });
    return std::vector<std::string>{"10.0.0.7"};
  });
  // Four rounds cover both ways a context can end, each with and without the alias walk, so an
  // alias lookup is cut short as well as a plain one.
  for (const bool bCancel : {false, true}) {
    for (const bool bCop : {false, true}) {
      Session s("slow.example", bCop);
      const auto made = bCancel ? qm::Context::WithCancel(qm::Context::Background())
                                : qm::Context::WithTimeout(qm::Context::Background(), std::chrono::milliseconds(200));
      const qm::CancelFunc cancel = made.second;
      s.params.m_pCtx = made.first;
      std::thread canceller;
      if (bCancel) canceller = std::thread([cancel] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        cancel();
      });
      const auto t0 = qm::Clock::now();
      auto [pairs, err] = s.Discover();
      const auto took = qm::Clock::now() - t0;
      // Joined before the next call to cancel, and only if it was started; the timeout rounds
      // leave this thread empty.
      if (canceller.joinable()) canceller.join();
      cancel();
      EXPECT_TRUE(pairs.empty());
      // The failure names the host itself in both modes, even when the walk began with an alias.
      EXPECT_THAT(err.Text(), HasSubstr("Hostname lookup failed for slow.example"));
      EXPECT_THAT(err.Text(), HasSubstr(bCancel ? "context canceled" : "context deadline exceeded"));
      EXPECT_LT(took, std::chrono::seconds(5)) << "cancel=" << bCancel << " cop=" << bCop;
    }
  }
  {
    std::lock_guard<std::mutex> l(gate->mu);
    // Set under the mutex, so a held call cannot check the flag, miss the notification and then
    // sleep on.
    gate->open = true;
  }
  gate->cv.notify_all();
  setHostResolver(prev);
}

TEST(CopDiscovery, LookupsOfOneNameShareOneHelperWhileWaitedFor) {
  struct Gate {
    std::mutex mu;
    std::condition_variable cv;
    bool open = false;
    // Counted before the wait at the gate, so a call shows up as soon as it reaches the resolver
    // and not when it is answered.
    std::atomic<int> calls{0};
  };
  auto gate = std::make_shared<Gate>();
  const HostResolver prev = setHostResolver([gate](const std::string&) -> qm::Result<std::vector<std::string>> {
    ++gate->calls;
    std::unique_lock<std::mutex> l(gate->mu);
    gate->cv.wait(l, [&] { return gate->open; });
    return std::vector<std::string>{"10.0.0.9"};
  });
  const auto within = [](std::chrono::milliseconds d) {
    return lookupHostWithin("shared.example", qm::Clock::now() + d, nullptr, "shared.example:1025");
  };
  // Eight waits at once: one helper; a wait that ends at its own deadline
  // leaves the others waiting, and all of them get the one answer.
  std::vector<std::thread> waits;
  // Every slot starts as an error, so a thread that never wrote its answer fails the check below.
  // Each thread writes only its own slot, which needs no lock.
  std::vector<qm::Result<std::vector<std::string>>> answers(8, qm::Error::New("not asked"));
  for (std::size_t i = 0; i < answers.size(); ++i)
    waits.emplace_back([&, i] { answers[i] = within(std::chrono::seconds(10)); });
  // Polls for up to 2 s until the first call is held; the pause after it gives the other waits
  // time to join.
  for (int i = 0; i < 200 && gate->calls.load() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  const auto shortWait = within(std::chrono::milliseconds(100));
  ASSERT_FALSE(shortWait.ok());
  EXPECT_THAT(shortWait.error().Text(), HasSubstr("dial tcp shared.example:1025: i/o timeout"));
  EXPECT_EQ(gate->calls.load(), 1) << "one helper for every wait of the name";
  {
    std::lock_guard<std::mutex> l(gate->mu);
    gate->open = true;
  }
  gate->cv.notify_all();
  for (auto& t : waits) t.join();
  for (const auto& a : answers) {
    ASSERT_TRUE(a.ok()) << a.error().Text();
    EXPECT_THAT(*a, ElementsAre("10.0.0.9"));
  }
  EXPECT_EQ(gate->calls.load(), 1);
  // Once nobody waits for a lookup that has not answered, a later one starts
  // anew (it is not answered by one an earlier outage holds).
  {
    std::lock_guard<std::mutex> l(gate->mu);
    // Closing the gate again makes the next two waits expire after 50 ms with nobody else waiting,
    // so each one starts its own call and the count goes from 1 to 2 and then to 3.
    gate->open = false;
  }
  EXPECT_FALSE(within(std::chrono::milliseconds(50)).ok());
  EXPECT_EQ(gate->calls.load(), 2);
  EXPECT_FALSE(within(std::chrono::milliseconds(50)).ok());
  EXPECT_EQ(gate->calls.load(), 3);
  {
    std::lock_guard<std::mutex> l(gate->mu);
    gate->open = true;
  }
  gate->cv.notify_all();
  setHostResolver(prev);
}

// Takes every descriptor the process may still open while it lives (its
// soft limit lowered, the numbers below it filled), so that no eventfd can
// be made; the limit and the descriptors come back at its end.
class NoDescriptorsLeft {
 public:
  NoDescriptorsLeft() {
    if (::getrlimit(RLIMIT_NOFILE, &m_saved) != 0) return;
    m_bLowered = true;
    rlimit lower = m_saved;
    // Lowers the limit but never raises it: 1024 becomes 256, while 100 stays 100. This keeps the
    // number of descriptors to fill small.
    lower.rlim_cur = std::min<rlim_t>(m_saved.rlim_cur, 256);
    ::setrlimit(RLIMIT_NOFILE, &lower);
    const int base = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (base < 0) return;
    m_fds.push_back(base);
    // Asking for the lowest free number from 0 fills the gaps as well, and the loop ends when no
    // number below the limit is left.
    for (int fd; (fd = ::fcntl(base, F_DUPFD_CLOEXEC, 0)) >= 0;) m_fds.push_back(fd);
  }
  ~NoDescriptorsLeft() {
    for (const int fd : m_fds) ::close(fd);
    if (m_bLowered) ::setrlimit(RLIMIT_NOFILE, &m_saved);
  }
  // A copy would close the same descriptors a second time.
  NoDescriptorsLeft(const NoDescriptorsLeft&) = delete;
  NoDescriptorsLeft& operator=(const NoDescriptorsLeft&) = delete;
  bool Holds() const {
    // Probes with the very call that has to fail. A descriptor made by the probe is closed again,
    // so asking takes nothing.
    const int fd = ::eventfd(0, EFD_CLOEXEC);
    if (fd < 0) return true;
    ::close(fd);
    return false;
  }

 private:
  rlimit m_saved{};
  bool m_bLowered = false;
  std::vector<int> m_fds;
};

// A thread started without the standard thread's dispatch: under the
// undefined-behaviour checker a virtual call's check of a type it has not
// met yet needs descriptors of its own, which NoDescriptorsLeft has taken.
class PlainThread {
 public:
  explicit PlainThread(std::function<void()> fn) : m_fn(std::move(fn)) {
    // The new thread gets a pointer to this object, so the object must stay in place; the members
    // are already initialised when the body starts it.
    m_bStarted = ::pthread_create(&m_thread, nullptr, &PlainThread::Run, this) == 0;
    // If no thread can be made, the function still runs, but in the caller, and the constructor
    // returns only when it is done.
    if (!m_bStarted) m_fn();
  }
  ~PlainThread() { Join(); }
  PlainThread(const PlainThread&) = delete;
  PlainThread& operator=(const PlainThread&) = delete;
  void Join() {
    if (m_bStarted) ::pthread_join(m_thread, nullptr);
    // Cleared so that an explicit Join() followed by the destructor does not join the same thread
    // twice.
    m_bStarted = false;
  }

 private:
  static void* Run(void* p) {
    static_cast<PlainThread*>(p)->m_fn();
    return nullptr;
  }
  std::function<void()> m_fn;
  pthread_t m_thread{};
  bool m_bStarted = false;
};

// With no descriptor to be had, a lookup that the resolver holds holds no
// other: every lookup still ends at its own deadline or context, one of a
// name in flight still joins its helper, and the answer wakes its waiters.
TEST(CopDiscovery, WithoutDescriptorsEachLookupWaitsWithinItsOwnBounds) {
  struct Gate {
    std::mutex mu;
    std::condition_variable cv;
    bool open = false;
    std::atomic<int> calls{0};
    // Releases the mutex before notifying, so the woken waiters do not run straight into a lock
    // still held here.
    void Open() {
      {
        std::lock_guard<std::mutex> l(mu);
        open = true;
      }
      cv.notify_all();
    }
  };
  auto gate = std::make_shared<Gate>();
  const HostResolver prev = setHostResolver([gate](const std::string&) -> qm::Result<std::vector<std::string>> {
    ++gate->calls;
    std::unique_lock<std::mutex> l(gate->mu);
    gate->cv.wait(l, [&] { return gate->open; });
    return std::vector<std::string>{"10.0.0.5"};
  });
  const auto lookup = [](const std::string& sName, std::optional<qm::Clock::duration> bound,
                         const qm::ContextPtr& ctx) {
    std::optional<qm::Clock::time_point> deadline;
    if (bound) deadline = qm::Clock::now() + *bound;
    // The share key is what lets two waits for the same name use one call; the text is what the
    // error begins with.
    return lookupWithin([sName] { return lookupHost(sName); }, deadline, ctx, "lookup " + sName, hostShareKey(sName));
  };
  enum class Ender { Deadline, Cancel, ContextDeadline };
  struct Case {
    const char* name;
    Ender ender;
    const char* ending;
  };
  const Case cases[] = {
      {"other.example", Ender::Deadline, "lookup other.example: i/o timeout"},
      {"held.example", Ender::Deadline, "lookup held.example: i/o timeout"},  // joins the held lookup
      {"cancelled.example", Ender::Cancel, "lookup cancelled.example: context canceled"},
      {"bounded.example", Ender::ContextDeadline, "lookup bounded.example: context deadline exceeded"},
  };
  constexpr auto kBound = std::chrono::milliseconds(200);
  // Each ending once while descriptors are left, on names of their own
  // (their helpers wait for the gate too): the undefined-behaviour checker
  // needs descriptors to check a type it meets for the first time, so the
  // types met below must be known to it before the descriptors go.
  const auto endCase = [&](const Case& c, const std::string& sName) {
    qm::ContextPtr ctx;
    qm::CancelFunc cancel;
    if (c.ender == Ender::Cancel) std::tie(ctx, cancel) = qm::Context::WithCancel(qm::Context::Background());
    if (c.ender == Ender::ContextDeadline)
      std::tie(ctx, cancel) = qm::Context::WithTimeout(qm::Context::Background(), kBound);
    // Built in place because PlainThread cannot be copied; resetting it later joins the thread.
    std::optional<PlainThread> canceller;
    if (c.ender == Ender::Cancel) canceller.emplace([cancel, bound = kBound] {
      std::this_thread::sleep_for(bound);
      cancel();
    });
    const auto t0 = qm::Clock::now();
    // Exactly one bound applies in each case: either a deadline with an empty context, or a
    // context with no deadline.
    LookupAnswer r = lookup(sName, c.ender == Ender::Deadline ? std::optional(qm::Clock::duration(kBound))
                                                              : std::nullopt,
                            ctx);
    const auto took = qm::Clock::now() - t0;
    canceller.reset();
    if (cancel) cancel();
    return std::make_pair(std::move(r), took);
  };
  for (const Case& c : cases) {
    const auto [r, took] = endCase(c, std::string("warm.") + c.name);
    if (!r.ok()) (void)r.error().Text();
  }
  // All four warm-up calls must have been counted before the counter is reset, or a late one would
  // be added to the figures below.
  for (int i = 0; i < 200 && gate->calls.load() < 4; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  gate->calls = 0;
  // Declared outside the block because they are read after the descriptors have come back.
  std::optional<LookupAnswer> held, joined;
  qm::Clock::time_point tOpened;
  {
    NoDescriptorsLeft noFds;
    ASSERT_TRUE(noFds.Holds());
    // Held until the gate opens; were it run in place with the table of
    // lookups in flight locked, every lookup below would wait for it: the
    // gate opens after 5 s whatever happens.
    PlainThread first([&] { held = lookup("held.example", std::chrono::seconds(30), nullptr); });
    // Wakes early if the test opens the gate itself; otherwise it opens the gate after 5 s, so a
    // blocked test fails on its timing instead of hanging.
    PlainThread watchdog([gate] {
      {
        std::unique_lock<std::mutex> l(gate->mu);
        gate->cv.wait_for(l, std::chrono::seconds(5), [&] { return gate->open; });
      }
      gate->Open();
    });
    // The held name must be in flight before the cases run, since the second case expects to join
    // it.
    for (int i = 0; i < 200 && gate->calls.load() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    for (const Case& c : cases) {
      const auto [r, took] = endCase(c, c.name);
      EXPECT_FALSE(r.ok()) << c.name;
      if (!r.ok()) EXPECT_EQ(r.error().Text(), c.ending);
      EXPECT_LT(took, std::chrono::seconds(2)) << c.name << " waited for the held lookup";
    }
    // The held name, other, cancelled and bounded make four calls; the case on the held name adds
    // none.
    EXPECT_EQ(gate->calls.load(), 4) << "a lookup of the held name joins its helper";
    // One more wait joins the held lookup; the answer wakes both at once.
    PlainThread second([&] { joined = lookup("held.example", std::chrono::seconds(30), nullptr); });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    tOpened = qm::Clock::now();
    gate->Open();
    first.Join();
    second.Join();
    watchdog.Join();
  }
  EXPECT_LT(qm::Clock::now() - tOpened, std::chrono::seconds(2));
  for (const auto* a : {&held, &joined}) {
    ASSERT_TRUE(a->has_value());
    const LookupAnswer& r = **a;
    ASSERT_TRUE(r.ok()) << r.error().Text();
    EXPECT_THAT(*r, ElementsAre("10.0.0.5"));
  }
  // Still four, so the late second wait was answered by the held call too.
  EXPECT_EQ(gate->calls.load(), 4);
  setHostResolver(prev);
}

TEST(CopDiscovery, ALookupAskedAfterAnAnswerAsksTheResolverAgain) {
  // An answer given is never handed to a lookup asked after it: each of
  // these, one after another, asks the resolver itself.
  std::atomic<int> calls{0};
  const HostResolver prev = setHostResolver([&calls](const std::string&) -> qm::Result<std::vector<std::string>> {
    ++calls;
    return std::vector<std::string>{"10.0.0.7"};
  });
  // Many back-to-back rounds give a finished lookup many chances to be still on record when the
  // next one asks; a single reuse would leave the count below 5000.
  constexpr int kLookups = 5000;
  for (int i = 0; i < kLookups; ++i) {
    const auto r = lookupHostWithin("again.example", qm::Clock::now() + std::chrono::seconds(10), nullptr,
                                    "again.example:1025");
    ASSERT_TRUE(r.ok()) << r.error().Text();
  }
  EXPECT_EQ(calls.load(), kLookups);
  setHostResolver(prev);
}

}  // namespace
}  // namespace quelmarksql
