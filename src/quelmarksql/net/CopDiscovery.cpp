/*
 * Turns the configured host name into an ordered list of name and address pairs in which no
 * address repeats. A literal address is taken as it is; with M_bCop set, numbered aliases are
 * looked up until one fails, the last is recognized or the limit is reached. The plain name is
 * looked up when this gave nothing. Several results are then rotated by an index kept per host for
 * the whole process, so that successive calls begin at different hosts.
 */
#include "quelmarksql/net/CopDiscovery.h"

#include <algorithm>
#include <map>
#include <mutex>
#include <random>

#include "quelmarksql/base/StringUtil.h"
#include "quelmarksql/base/TimeUtil.h"
#include "quelmarksql/errors/ErrorUtil.h"
#include "quelmarksql/base/Log.h"
#include "quelmarksql/errors/Messages.h"
#include "quelmarksql/net/Address.h"
#include "quelmarksql/net/Resolver.h"

namespace quelmarksql {

using namespace netdetail;

namespace {

// The rotation index last used per host text; guarded by its own mutex,
// held for one lookup and one store.
std::mutex g_mutexHostNameRotations;
// Never deleted, so the map stays usable for code that still runs while static objects are
// destroyed at exit.
std::map<std::string, int>& hostNameRotations() {
  static std::map<std::string, int>* const m = new std::map<std::string, int>();
  return *m;
}

// Needs n of at least 1, as the range is 0 to n - 1. Each thread has its own generator, so no lock
// is needed.
int randomIndex(int n) {
  thread_local std::mt19937 gen{std::random_device{}()};
  return std::uniform_int_distribution<int>(0, n - 1)(gen);
}

}  // namespace

void nameAddress::FormatTo(qm::FmtState& st) const { qm::Appendf(st.out, "{%v %v}", m_sHostName, m_sAddress); }

void lookupResult::FormatTo(qm::FmtState& st) const { qm::Appendf(st.out, "{%v %v}", m_sHostName, m_asAddresses); }

bool nameLookup::isLiteralIpAddress() const { return quelmarksql::isLiteralIpAddress(m_sHostName); }

std::pair<lookupResult, qm::Error> nameLookup::getAddresses() {
  if (!m_bLookupDone) {
    // Set before the lookup, so that a failure is kept too: a second call returns the same error
    // without asking the resolver again.
    m_bLookupDone = true;
    const auto t0 = qm::Clock::now();
    qm::Error errResolver;
    if (isLiteralIpAddress()) {
      m_aAddresses = {m_sHostName};
    } else {
      // Within the context of the exchange the lookup belongs to (the
      // logon's, a reconnect attempt's), as the dial's lookups are.
      auto r = lookupWithin([sHost = m_sHostName] { return lookupHost(sHost); }, std::nullopt, m_params.m_pCtx,
                            qm::Sprintf("lookup %v", m_sHostName), hostShareKey(m_sHostName));
      if (r.ok()) {
        m_aAddresses = std::move(r.value());
      } else {
        errResolver = r.error();
      }
    }
    if (logOn(m_params, LOG_TIMING)) {
      const std::string outcome = errResolver ? qm::Sprintf("error %v", errResolver)
                                              : qm::Sprintf("%v address(es) %v", m_aAddresses.size(), m_aAddresses);
      logLine("TIMING", qm::Sprintf("Hostname lookup for %v took %v and returned %v", m_sHostName, formatElapsed(t0), outcome));
    }
    // The resolver's own failure stays attached as the cause of error 493.
    if (errResolver) m_err = makeDriverError(m_con, errResolver, Rep1(E_493, m_sHostName));
  }
  lookupResult res;
  res.m_sHostName = m_sHostName;
  if (!m_err) res.m_asAddresses = m_aAddresses;
  return {res, m_err};
}

std::pair<std::vector<nameAddress>, qm::Error> discoverCops(SessionTag con, const NetParams& params) {
  if (logOn(params, LOG_TRACE)) logLine("TRACE", qm::Sprintf("> enter discoverCops %v", con.String()));
  // The destructor writes the leave line on every return path below.
  struct Leave {
    const SessionTag& c;
    const NetParams& p;
    ~Leave() {
      if (logOn(p, LOG_TRACE)) logLine("TRACE", qm::Sprintf("< leave discoverCops %v", c.String()));
    }
  } leave{con, params};

  const std::string& sHost = params.M_sHostName;
  std::vector<lookupResult> results;
  nameLookup hostLookup(con, params, sHost);

  if (hostLookup.isLiteralIpAddress()) {
    auto [r, err] = hostLookup.getAddresses();
    if (err) return {{}, err};
    results.push_back(std::move(r));
  } else if (params.M_bCop) {
    const auto dot = sHost.find('.');
    // With "db.example.com" the base is "db" and the domain ".example.com", giving
    // "dbcop1.example.com". Without a dot the whole name is the base and the domain is empty.
    const std::string base = sHost.substr(0, dot);
    const std::string domain = dot == std::string::npos ? std::string() : sHost.substr(dot);
    std::optional<lookupResult> last;
    if (params.M_bCopLast) {
      nameLookup lastLookup(con, params, base + "coplast" + domain);
      auto [r, err] = lastLookup.getAddresses();
      // A failed "coplast" lookup ends the whole discovery with its error, whereas a failed
      // numbered alias only ends the numbering.
      if (err) return {{}, err};
      last = std::move(r);
    }
    for (int n = 1;; ++n) {
      if (n > kMaxCopAliases) {
        if (logOn(params, LOG_DEBUG)) {
          logLine("DEBUG", qm::Sprintf("discoverCops: stopped after %v aliases of %v", kMaxCopAliases, sHost));
        }
        break;
      }
      nameLookup copLookup(con, params, base + "cop" + std::to_string(n) + domain);
      auto [r, err] = copLookup.getAddresses();
      // Numbers must run from 1 without gaps, since the first failure stops the search. If "cop1"
      // already fails, results stays empty and the plain name is tried below.
      if (err) break;
      // Only the first address of each side is compared, and front() needs both lists to be
      // non-empty. This must happen before r is moved into results, where the last alias is kept
      // as well.
      const bool bLast = last && !last->m_asAddresses.empty() && !r.m_asAddresses.empty() &&
                         r.m_asAddresses.front() == last->m_asAddresses.front();
      results.push_back(std::move(r));
      if (bLast) {
        if (logOn(params, LOG_TIMING)) {
          logLine("TIMING", qm::Sprintf("discoverCops: Reached last cop %v", last->m_asAddresses.front()));
        }
        break;
      }
    }
  }

  if (results.empty()) {
    auto [r, err] = hostLookup.getAddresses();
    if (err) return {{}, err};
    results.push_back(std::move(r));
  }

  const int n = static_cast<int>(results.size());
  if (n > 1) {
    // The random start serves only a host not seen before. Later calls go one further: with three
    // results and a stored 2, (2 + 1) % 3 gives 0. The modulo also brings an index stored for a
    // longer list back into range.
    int start = randomIndex(n);
    {
      std::lock_guard<std::mutex> lock(g_mutexHostNameRotations);
      auto& m = hostNameRotations();
      if (const auto it = m.find(sHost); it != m.end()) start = (it->second + 1) % n;
      m[sHost] = start;
    }
    if (logOn(params, LOG_DEBUG)) logLine("DEBUG", qm::Sprintf("discoverCops: original %v", results));
    // A start of 1 turns A, B, C into B, C, A.
    std::rotate(results.begin(), results.begin() + start, results.end());
    if (logOn(params, LOG_DEBUG)) logLine("DEBUG", qm::Sprintf("discoverCops: rotated %v %v", start, results));
  }

  std::vector<nameAddress> pairs;
  for (const auto& r : results) {
    for (const auto& a : r.m_asAddresses) {
      // An address shared by several aliases stays with the first name in rotated order.
      const bool seen = std::any_of(pairs.begin(), pairs.end(), [&](const nameAddress& p) { return p.m_sAddress == a; });
      if (!seen) pairs.push_back({r.m_sHostName, a});
    }
  }
  return {pairs, qm::Error()};
}

}  // namespace quelmarksql
