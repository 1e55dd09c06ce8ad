/*
 * Opens the session's socket by racing connection attempts, each on its own ConnectThread.
 * connectSteps finds the addresses, drops those that failed recently, starts attempts up to a
 * limit, and collects finished ones through a WorkerThreadList. Workers only connect; certificate
 * check, WebSocket upgrade and configuration probe run in isUsableSocket on the logon's thread,
 * one candidate at a time, because they use the session. The first usable socket wins, and the
 * other attempts are cancelled and joined before the function returns. Failure times go into a
 * process-wide map, which lets later logons skip those addresses.
 */
#include "quelmarksql/session/ConnectThread.h"

#include <openssl/evp.h>
#include <sys/random.h>

#include <cctype>
#include <ctime>

#include "quelmarksql/net/CertCheckHook.h"
#include "quelmarksql/net/CopDiscovery.h"
#include "quelmarksql/net/HttpMessage.h"
#include "quelmarksql/net/TlsSocket.h"
#include "quelmarksql/errors/ErrorUtil.h"
#include "quelmarksql/base/Log.h"
#include "quelmarksql/session/LogonController.h"
#include "quelmarksql/errors/Messages.h"
#include "quelmarksql/session/NetworkIO.h"
#include "quelmarksql/net/ProxySupport.h"
#include "quelmarksql/session/QuelmarkConnection.h"
#include "quelmarksql/tls/CertChecker.h"

namespace quelmarksql {

namespace {

using SysClock = std::chrono::system_clock;

// Turns three bytes into four characters and pads the last group with '='. The single byte 0x4D
// gives "TQ=="; 16 bytes give 24 characters and 20 bytes give 28.
std::string base64Std(const std::uint8_t* p, std::size_t n) {
  static const char* k = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string s;
  for (std::size_t i = 0; i < n; i += 3) {
    std::uint32_t v = static_cast<std::uint32_t>(p[i]) << 16;
    if (i + 1 < n) v |= static_cast<std::uint32_t>(p[i + 1]) << 8;
    if (i + 2 < n) v |= p[i + 2];
    s += k[(v >> 18) & 63];
    s += k[(v >> 12) & 63];
    s += i + 1 < n ? k[(v >> 6) & 63] : '=';
    s += i + 2 < n ? k[v & 63] : '=';
  }
  return s;
}

std::string formatTime(SysClock::time_point t) {
  std::time_t tt = SysClock::to_time_t(t);
  // localtime_r fills this local record, so threads that format times at once do not share a
  // buffer.
  std::tm tmv{};
  ::localtime_r(&tt, &tmv);
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count() % 1000;
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d.%02d:%02d:%02d.%03d", tmv.tm_year + 1900, tmv.tm_mon + 1,
                tmv.tm_mday, tmv.tm_hour, tmv.tm_min, tmv.tm_sec, static_cast<int>(ms));
  return buf;
}

void timingLine(const QuelmarkConnection& con, const std::string& s) {
  if (hasLog(&con, LOG_TIMING)) logMsg(LOG_TAG_DRIVER, "TIMING", s);
}

void debugLine(const QuelmarkConnection& con, const std::string& s) {
  if (hasLog(&con, LOG_DEBUG)) logMsg(LOG_TAG_DRIVER, "DEBUG", s);
}

}  // namespace

// The caller holds the lock. A timeout of 0 means no limit. Waiting on the flag rather than on the
// bare notification means that a signal sent before the wait began is not lost. The flag is
// cleared on the way out, after a timeout too.
void Monitor::Wait(std::unique_lock<std::mutex>& lock, std::chrono::milliseconds timeout) {
  if (timeout.count() == 0) m_cv.wait(lock, [&] { return m_bPending; });
  else m_cv.wait_for(lock, timeout, [&] { return m_bPending; });
  m_bPending = false;
}

// Takes no lock itself: the caller must hold m_mutex, as reportCompletion does, or the flag could
// change between a waiter's test and its sleep.
void Monitor::Signal() {
  m_bPending = true;
  m_cv.notify_all();
}

// Returns the finished attempts and empties the list. The result can be empty, after a timeout or
// when the flag was still set by a completion already collected, so callers must loop.
std::vector<std::shared_ptr<ConnectThread>> WorkerThreadList::waitForThreads(std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(m_mon.m_mutex);
  if (m_listCompletedThreads.empty()) m_mon.Wait(lock, timeout);
  std::vector<std::shared_ptr<ConnectThread>> out(m_listCompletedThreads.begin(), m_listCompletedThreads.end());
  m_listCompletedThreads.clear();
  return out;
}

// The entry and the signal go in under one lock, so a woken waiter finds the entry. The shared
// pointer is moved into the list, which leaves the worker no reference of its own and keeps the
// destructor, which joins, off the worker's thread.
void WorkerThreadList::reportCompletion(std::shared_ptr<ConnectThread> t) {
  std::lock_guard<std::mutex> lock(m_mon.m_mutex);
  m_listCompletedThreads.push_back(std::move(t));
  m_mon.Signal();
}

void ConnectFailureMap::Store(const std::string& sKey, SysClock::time_point t) {
  std::lock_guard<std::mutex> l(m_mu);
  m_map[sKey] = t;
}

// Returns a copy, since another thread may change or erase the entry as soon as the lock is
// released.
std::optional<SysClock::time_point> ConnectFailureMap::Load(const std::string& sKey) const {
  std::lock_guard<std::mutex> l(m_mu);
  auto it = m_map.find(sKey);
  if (it == m_map.end()) return std::nullopt;
  return it->second;
}

// Drops entries whose age has reached ttl, and those dated after now, which a system clock set
// back can leave behind. With a ttl of 5 s, a failure at 10:00:00 goes at 10:00:05. A ttl of 0
// empties the map.
void ConnectFailureMap::Expire(std::chrono::seconds ttl, SysClock::time_point now) {
  std::lock_guard<std::mutex> l(m_mu);
  for (auto it = m_map.begin(); it != m_map.end();) {
    if (it->second + ttl <= now || it->second > now) it = m_map.erase(it);
    else ++it;
  }
}

std::size_t ConnectFailureMap::Size() const {
  std::lock_guard<std::mutex> l(m_mu);
  return m_map.size();
}

std::string ConnectFailureMap::String() const {
  std::lock_guard<std::mutex> l(m_mu);
  std::string s = "{";
  bool first = true;
  for (const auto& [k, v] : m_map) {
    if (!first) s += ", ";
    first = false;
    s += k + "=" + formatTime(v);
  }
  return s + "}";
}

void ConnectFailureMap::Clear() {
  std::lock_guard<std::mutex> l(m_mu);
  m_map.clear();
}

ConnectFailureMap& g_mapConnectFailures() {
  static ConnectFailureMap& m = *new ConnectFailureMap;  // never destroyed: connects may run at exit
  return m;
}

// sKey is an output: the caller must keep it, because checkWebSocketAccept needs it to judge the
// answer.
std::string makeWebSocketUpgradeRequest(const std::string& sHostAndPort, std::string& sKey) {
  std::uint8_t key[16];
  std::size_t got = 0;
  // getrandom may deliver fewer bytes than asked or be interrupted, so the loop goes on until all
  // 16 are filled.
  while (got < sizeof key) {
    ssize_t n = ::getrandom(key + got, sizeof key - got, 0);
    if (n > 0) got += static_cast<std::size_t>(n);
  }
  sKey = base64Std(key, sizeof key);
  return "GET /gateway HTTP/1.1\r\nHost: " + sHostAndPort +
         "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: " + sKey +
         "\r\nSec-WebSocket-Version: 13\r\n\r\n";
}

// Base64 of the SHA-1 of the key text, as sent and not decoded, followed by the fixed GUID of RFC
// 6455. The 20-byte digest gives 28 characters.
std::string webSocketAcceptFor(const std::string& sKey) {
  const std::string s = sKey + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  if (EVP_Digest(s.data(), s.size(), md, &n, EVP_sha1(), nullptr) != 1) return {};
  return base64Std(md, n);
}

qm::Error checkWebSocketAccept(const std::vector<std::string>& asHeaders, const std::string& sKey) {
  std::vector<std::string> asValues;
  // Entry 0 is the status line, so the headers start at 1. Names are compared without regard to
  // case, while the value below must match exactly.
  for (std::size_t i = 1; i < asHeaders.size(); ++i) {
    const std::string& line = asHeaders[i];
    const auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string name = line.substr(0, colon);
    for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (name != "sec-websocket-accept") continue;
    // Trims blanks around the value. In "Sec-WebSocket-Accept:  abc " the colon is at 20, b is 23
    // and e is 25, which gives "abc". If nothing but blanks follows the colon, b is npos and the
    // value is empty.
    const auto b = line.find_first_not_of(" \t", colon + 1);
    const auto e = line.find_last_not_of(" \t");
    asValues.push_back(b == std::string::npos ? std::string() : line.substr(b, e - b + 1));
  }
  if (asValues.empty()) return qm::Error::New("The upgrade answer has no Sec-WebSocket-Accept header");
  // A repeated header is refused even if one of its values, or each of them, would match.
  if (asValues.size() > 1) return qm::Error::New("The upgrade answer has more than one Sec-WebSocket-Accept header");
  if (asValues[0] != webSocketAcceptFor(sKey)) {
    return qm::Error::New(qm::Sprintf("Sec-WebSocket-Accept %v does not answer the Sec-WebSocket-Key %v that was sent",
                                      asValues[0], sKey));
  }
  return {};
}

// Destroying a std::thread that is still joinable ends the process, so the join comes first. A
// second join does nothing.
ConnectThread::~ConnectThread() { join(); }

void ConnectThread::join() {
  if (m_thread.joinable()) m_thread.join();
}

// The object must be owned by a shared_ptr, because run calls shared_from_this. The list is passed
// on as a plain pointer and must outlive the worker.
void ConnectThread::start(const QuelmarkConnection& con, std::uint32_t uTimeoutMs, WorkerThreadList& list,
                          socketAddress addr, const qm::ContextPtr& ctxParent) {
  // The address and the cancel function are set before the thread starts, so the worker and the
  // canceller find them in place. The network parameters are copied here, on the caller's thread,
  // so the worker does not touch the connection.
  m_sockAddr = std::move(addr);
  auto [ctx, cancel] = qm::Context::WithCancel(ctxParent ? ctxParent : qm::Context::Background());
  m_cancelConnect = cancel;
  m_thread = std::thread(&ConnectThread::run, this, netParamsFrom(con.m_params), uTimeoutMs, &list, ctx);
}

void ConnectThread::run(NetParams params, std::uint32_t uTimeoutMs, WorkerThreadList* list, qm::ContextPtr ctx) {
  const auto t0 = std::chrono::steady_clock::now();
  ConnectResult r = connectSocket(params, m_sockAddr, uTimeoutMs, ctx);
  m_socket = std::move(r.sockToReturn);
  if (m_socket)
    m_socket->SetKeepAlive(DATABASE_KEEPALIVE_IDLE, DATABASE_KEEPALIVE_INTERVAL, DATABASE_KEEPALIVE_PROBES);
  m_sProxyUsed = r.sProxyUsed;
  m_err = r.err;
  m_durElapsedTime = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0);
  if (!m_err.IsNil()) {
    // Wall-clock time, because the failure map compares it with the system clock; the elapsed time
    // above uses the steady clock, which clock changes do not disturb.
    m_timeFailure = SysClock::now();
    m_bHTTPSFailure = m_sockAddr.m_bUseHTTPS;
  }
  // Must stay the last step: the mutex inside hands the fields written above to the logon's
  // thread, which reads and changes them from then on.
  list->reportCompletion(shared_from_this());
}

// Decides whether a connected candidate may become the session's socket. A refusal is written into
// t as an error with a fresh time, so connectSteps treats it like a failed connect. Call it only
// for an attempt that has reported and been joined, since it changes that attempt's fields.
bool isUsableSocket(QuelmarkConnection& con, const qm::ContextPtr& ctx, ConnectThread& t,
                    const std::optional<Reconnect>& reconnect) {
  if (!t.m_err.IsNil() || !t.m_socket) return false;
  const std::int64_t nLevel = con.m_params.m_nSSLModeLevel;
  const bool bTLS = t.m_socket->IsTLS();
  auto refuse = [&](qm::Error err) {
    t.m_err = std::move(err);
    t.m_timeFailure = SysClock::now();
    return false;
  };
  if (bTLS) {
    auto* tls = dynamic_cast<TlsSocket*>(t.m_socket.get());
    NetParams params = netParamsFrom(con.m_params);
    params.m_pCtx = ctx;  // its revocation downloads end with the logon
    CertCheckResult cr = checkServerCert(params, static_cast<int>(nLevel), t.m_sockAddr, *tls);
    t.m_sCertStatus = cr.sCertStatus;
    if (!cr.err.IsNil()) return refuse(cr.err);
    const std::string sHost = t.m_sockAddr.m_sAddressAndPort;
    std::string sKey;
    const std::string sReq = makeWebSocketUpgradeRequest(sHost, sKey);
    if (hasLog(&con, LOG_DUMP))
      dumpLogHexDump("Transmit HTTP request to " + sHost,
                     std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(sReq.data()), sReq.size()));
    // The deadline and the context bound the request and the answer together, so a silent peer
    // cannot hold up the logon. The context is detached on both outcomes of the write, and the
    // deadline is lifted before the socket goes on to the probe.
    t.m_socket->SetDeadline(std::chrono::steady_clock::now() +
                            std::chrono::milliseconds(con.m_params.M_uConnectTimeoutMs));
    t.m_socket->SetContext(ctx);
    qm::Error err = t.m_socket->Write(std::span<const std::uint8_t>(
        reinterpret_cast<const std::uint8_t*>(sReq.data()), sReq.size()));
    if (!err.IsNil()) {
      t.m_socket->SetContext(nullptr);
      return refuse(makeDriverError(&con, err, Rep1(E_443, sHost)));
    }
    HttpHeaderBlock hb = readHttpHeaders(*t.m_socket);
    t.m_socket->SetContext(nullptr);
    t.m_socket->SetDeadline(std::nullopt);
    if (!hb.err.IsNil()) {
      t.m_bHTTPSFailure = true;
      return refuse(makeDriverError(&con, hb.err, Rep1(E_442, sHost)));
    }
    if (hasLog(&con, LOG_DUMP)) dumpLogHexDump("Received HTTP response from " + sHost, hb.abyRawHeaders);
    // The size test comes first because the next two conditions index the first two lines.
    const bool bUpgraded = hb.asSplitHeaders.size() >= 2 &&
                           hb.asSplitHeaders[0] == "HTTP/1.1 101 Switching Protocols" &&
                           hb.asSplitHeaders[1] == "Upgrade: websocket";
    // An upgrade that does not answer the key sent is no upgrade (RFC 6455).
    const qm::Error errAccept = bUpgraded ? checkWebSocketAccept(hb.asSplitHeaders, sKey) : qm::Error();
    // An answer such as "HTTP/1.1 404 Not Found" starts with "HTTP" and is not marked for retry;
    // an answer of under four bytes or with another start is.
    if (!bUpgraded || !errAccept.IsNil()) {
      std::string sLines;
      for (std::size_t i = 0; i < hb.asSplitHeaders.size(); ++i) sLines += (i ? "\n" : "") + hb.asSplitHeaders[i];
      // Something other than an HTTP server answered: worth another try.
      t.m_bHTTPSFailure = hb.abyRawHeaders.size() < 4 ||
                          std::string_view(reinterpret_cast<const char*>(hb.abyRawHeaders.data()), 4) != "HTTP";
      return refuse(makeDriverError(&con, errAccept, Rep2(E_441, hb.abyRawHeaders.size(), sLines)));
    }
  }
  debugLine(con, qm::Sprintf("Connection to %v m_nSSLModeLevel=%v bTLSSocket=%v", t.m_sockAddr, nLevel, bTLS));
  // Only levels 2 and 3 may try both ports and so need to ask the gateway which ones it offers. At
  // other levels the socket is accepted here.
  if (nLevel != 2 && nLevel != 3) return true;
  // Configuration-only logon on the candidate socket; the session's socket
  // is not touched.
  qm::Error err = logonController(con, t.m_socket.get(), ctx, reconnect);
  // A failed probe is marked for retry on either kind of socket, not only on TLS.
  if (!err.IsNil()) {
    t.m_bHTTPSFailure = true;
    return refuse(err);
  }
  // Read after the probe, because the configuration exchange is what stores m_gtwConfig.
  const bool bLegacy = con.m_gtwConfig.isLegacyPortAvailable();
  const bool bHTTPS = con.m_gtwConfig.isHTTPSPortAvailable();
  debugLine(con, qm::Sprintf("Connection to %v m_nSSLModeLevel=%v bTLSSocket=%v isLegacyPortAvailable=%v "
                             "isHTTPSPortAvailable=%v",
                             t.m_sockAddr, nLevel, bTLS, bLegacy, bHTTPS));
  // Level 2 prefers the legacy port and level 3 the HTTPS port. If the other kind of socket
  // connects first although the gateway offers the preferred one, it is refused so that the
  // preferred attempt can still win. If the gateway does not offer it, the fallback stands.
  if (nLevel == 2 && bTLS && bLegacy)
    return refuse(makeDriverError(&con, {}, Rep2(E_440, con.m_params.M_uHTTPSPort, con.m_params.M_uDbsPort)));
  if (nLevel == 3 && !bTLS && bHTTPS)
    return refuse(makeDriverError(&con, {}, Rep2(E_439, con.m_params.M_uDbsPort, con.m_params.M_uHTTPSPort)));
  return true;
}

// Checks the certificate alone, without upgrade or probe. The outcome overwrites m_sCertStatus and
// m_err, so a passing check also clears an earlier error.
void checkCertForThread(const QuelmarkConnection& con, ConnectThread& thread) {
  const NetParams params = netParamsFrom(con.m_params);
  const bool bTrace = netdetail::logOn(params, LOG_TRACE);
  // Its destructor writes the leave line on both ways out of the function. The text is built on
  // entry, so it does not show the outcome.
  struct Leave {
    bool bOn;
    std::string sLine;
    ~Leave() {
      if (bOn) netdetail::logLine("TRACE", sLine);
    }
  } leave{bTrace, qm::Sprintf("< leave checkCertForThread %v thread={m_sockAddr:%v}", con.String(), thread.m_sockAddr)};
  if (bTrace)
    netdetail::logLine("TRACE",
                       qm::Sprintf("> enter checkCertForThread %v thread={m_sockAddr:%v}", con.String(), thread.m_sockAddr));
  // The cast gives null for a missing socket as well as for a plain one, so the branch below
  // handles both.
  const auto* tls = dynamic_cast<const TlsSocket*>(thread.m_socket.get());
  if (!tls) {
    thread.m_sCertStatus.clear();
    thread.m_err = formatError(qm::Error(), "No TLS connection to %v whose certificate could be checked", thread.m_sockAddr);
    return;
  }
  CertCheckResult r = checkCert(params, params.m_nSSLModeLevel, *tls, thread.m_sockAddr);
  thread.m_sCertStatus = std::move(r.sCertStatus);
  thread.m_err = std::move(r.err);
}

namespace {
qm::Error connectSteps(QuelmarkConnection& con, const qm::ContextPtr& ctx, const std::optional<Reconnect>& reconnect);
}  // namespace

// Wraps connectSteps so that each of its many returns passes through one leave line with the final
// counts and error.
qm::Error connectToHost(QuelmarkConnection& con, const qm::ContextPtr& ctx, const std::optional<Reconnect>& reconnect,
                        qm::SourceLocation where) {
  TraceScope trace(hasLog(&con, LOG_TRACE), where);
  if (trace) trace.Enter(qm::Sprintf("connectToHost %v reconnect=%v", con.String(), reconnect.has_value()));
  qm::Error err = connectSteps(con, ctx, reconnect);
  if (trace)
    trace.Leave(qm::Sprintf("connectToHost %v m_nConnectAttempts=%v m_nConnectFailures=%v err=%v", con.String(),
                            con.m_nConnectAttempts, con.m_nConnectFailures, err));
  return err;
}

namespace {

qm::Error connectSteps(QuelmarkConnection& con, const qm::ContextPtr& ctx, const std::optional<Reconnect>& reconnect) {
  const ConParams& p = con.m_params;
  // This host name asks for no connection: the call succeeds and leaves the session's socket as it
  // was.
  if (p.M_sHostName == "-none") return {};
  NetParams netParams = netParamsFrom(p);
  netParams.m_pCtx = ctx;  // the lookups end with the logon
  auto [aAddrs, errDiscover] = discoverCops(con, netParams);
  if (!errDiscover.IsNil()) {
    // If the logon's context has ended, that is reported as the main error and the failed lookup
    // only as its cause.
    if (ctx && ctx->Done()) return concatErrors(makeInterruptError(&con, ctx->Err(), false), "Caused by ", errDiscover);
    return errDiscover;
  }
  const std::int64_t nLevel = p.m_nSSLModeLevel;
  // Filled once and then reused by later connects of this session. The order is the order of
  // trying: at level 3 HTTPS comes first, at level 2 the legacy port.
  if (con.m_auPorts.empty()) {
    if (nLevel >= 4) con.m_auPorts = {p.M_uHTTPSPort};
    else if (nLevel == 3) con.m_auPorts = {p.M_uHTTPSPort, p.M_uDbsPort};
    else if (nLevel == 2) con.m_auPorts = {p.M_uDbsPort, p.M_uHTTPSPort};
    else con.m_auPorts = {p.M_uDbsPort};
  }
  const std::vector<std::uint32_t>& auPorts = con.m_auPorts;
  debugLine(con, qm::Sprintf("connectToHost: m_nSSLModeLevel=%v len(m_auPorts)=%v m_auPorts=%v", nLevel,
                             auPorts.size(), auPorts));
  ConnectFailureMap& failures = g_mapConnectFailures();
  const auto ttl = std::chrono::seconds(p.M_uConnectFailureTTL);
  const auto now = SysClock::now();
  // Old entries go, so the map holds only failures that still matter.
  failures.Expire(ttl, now);
  debugLine(con, qm::Sprintf("Before connect loop: g_mapConnectFailures=%v", failures.String()));
  // Retries apply only when discovery gave exactly one address and the level is 3 or more; with
  // several addresses the others serve as alternatives. The number is a budget for the whole call,
  // not per port.
  std::uint32_t uHTTPSRetriesLeft = (aAddrs.size() == 1 && nLevel >= 3) ? p.M_uHTTPSRetry : 0;

  std::vector<socketAddress> addrs;
  bool bSkipped = false;
  for (const nameAddress& na : aAddrs) {
    for (std::uint32_t uPort : auPorts) {
      socketAddress a = makeDatabaseSocketAddress(con, netParams, na, uPort);
      // Checked again after Expire because other logons share the map and may add failures in
      // between. With a ttl of 5 s, a failure 4 s ago skips the address and one 5 s ago does not.
      if (auto t = failures.Load(a.m_sAddressAndPort); t && *t <= now && now < *t + ttl) {
        timingLine(con, qm::Sprintf("Fail-fast connection attempt skipped due to failure at %v, %v will become usable at %v",
                                    formatTime(*t), a.m_sAddressAndPort, formatTime(*t + ttl)));
        bSkipped = true;
        continue;
      }
      bool dup = false;
      // Different names can lead to the same address and port, which is then tried once, at its
      // first place in the order.
      for (const auto& b : addrs) dup = dup || b.m_sAddressAndPort == a.m_sAddressAndPort;
      if (!dup) addrs.push_back(std::move(a));
    }
  }
  debugLine(con, qm::Sprintf("setSockAddrs=%v", addrs));

  con.m_nConnectAttempts = 0;
  WorkerThreadList list;
  std::vector<std::shared_ptr<ConnectThread>> running;
  std::unique_ptr<Socket> chosen;
  std::shared_ptr<ConnectThread> chosenThread;
  qm::Error errLast;
  // An index rather than an iterator, because retries append to addrs while the loop runs.
  std::size_t next = 0;
  // A limit of 0 would start nothing and wait for ever: it means one.
  const std::uint32_t uLimit = std::max<std::uint32_t>(1, p.M_uLCCLimit);
  const auto tStart = std::chrono::steady_clock::now();
  const auto msSince = [](std::chrono::steady_clock::time_point t) {
    return qm::Sprintf("%d ms",
                       std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t).count());
  };
  // The logon's context bounds the attempts (each derives its own from it)
  // and the loop: once it ends, nothing more is started or checked.
  const auto ended = [&ctx] { return ctx && ctx->Done(); };
  // A pass starts at most one attempt and then waits. With a limit of 2 and three addresses, the
  // first starts at once, the second after the interval or an earlier wake-up, and the third once
  // one of them has finished.
  while (!chosen && (next < addrs.size() || !running.empty()) && !ended()) {
    if (running.size() < uLimit && next < addrs.size()) {
      auto t = std::make_shared<ConnectThread>();
      ++con.m_nConnectAttempts;
      timingLine(con, qm::Sprintf("Attempting %v connection %v to %v", addrs[next].m_bUseHTTPS ? "HTTPS" : "Quelmark",
                                  con.m_nConnectAttempts, addrs[next].m_sAddressAndPort));
      t->start(con, p.M_uConnectTimeoutMs, list, addrs[next], ctx);
      running.push_back(t);
      ++next;
    }
    // If another attempt may start, the wait ends after the interval, at least 1 ms because 0
    // means no limit. Otherwise it waits for a completion; at least one worker is then running or
    // has already reported.
    const bool bMore = running.size() < uLimit && next < addrs.size();
    auto done = list.waitForThreads(bMore ? std::chrono::milliseconds(std::max<std::uint32_t>(1, p.M_uLCCIntervalMs))
                                          : std::chrono::milliseconds(0));
    for (auto& t : done) {
      running.erase(std::remove(running.begin(), running.end(), t), running.end());
      const auto tJoin = std::chrono::steady_clock::now();
      // The worker has already reported and is about to return, so this wait is short.
      t->join();
      const char* sKind = t->m_sockAddr.m_bUseHTTPS ? "HTTPS" : "Quelmark";
      const bool bConnected = t->m_err.IsNil() && t->m_socket;
      timingLine(con, qm::Sprintf("%v connection attempt to %v with timeout %v ms took %v and %v, waiting for thread took %v",
                                  sKind, t->m_sockAddr, p.M_uConnectTimeoutMs,
                                  qm::Sprintf("%d ms", t->m_durElapsedTime.count()),
                                  !bConnected ? "failed" : chosen ? "succeeded but was discarded" : "succeeded",
                                  msSince(tJoin)));
      // Several attempts can finish in one batch. Once a socket is chosen the rest are not
      // examined, which also keeps a second probe from running on the session.
      if (!chosen && !ended() && isUsableSocket(con, ctx, *t, reconnect)) {
        chosen = std::move(t->m_socket);
        chosenThread = t;
        continue;
      }
      // Reached by failed, refused and surplus attempts. A surplus one has no error, so it is
      // closed but neither counted as a failure nor stored in the map.
      if (t->m_socket) t->m_socket->Close();
      t->m_socket.reset();
      if (!t->m_err.IsNil()) {
        ++con.m_nConnectFailures;
        // An attempt the logon's end cut short says nothing of its address.
        if (!ended()) failures.Store(t->m_sockAddr.m_sAddressAndPort, t->m_timeFailure);
        qm::Error e = makeDriverError(
            &con, t->m_err,
            Rep4(E_446, sKind, t->m_sockAddr, p.M_uConnectTimeoutMs,
                 qm::Sprintf("%d ms", t->m_durElapsedTime.count())));
        // The newest error goes in front and the earlier ones follow as its causes.
        errLast = errLast.IsNil() ? e : concatErrors(e, "Caused by ", errLast);
        // The address joins the end of the queue for a later pass. The failure just stored does
        // not block it, because the map is consulted only while addrs is being built.
        if (t->m_bHTTPSFailure && uHTTPSRetriesLeft > 0) {
          debugLine(con, qm::Sprintf("nHTTPSRetry=%v m_sockAddr=%v", uHTTPSRetriesLeft, t->m_sockAddr));
          addrs.push_back(t->m_sockAddr);
          ++con.m_nHTTPSRetries;
          --uHTTPSRetriesLeft;
        }
      }
    }
  }
  // All are cancelled before the first join, so the waits overlap instead of adding up.
  for (auto& t : running) {
    if (t->m_cancelConnect) t->m_cancelConnect();
  }
  // These joins are required before returning: the workers hold a pointer to the local list. A
  // worker may have connected before the cancel reached it, so its socket is closed here.
  for (auto& t : running) {
    const auto tJoin = std::chrono::steady_clock::now();
    t->join();
    if (t->m_socket) t->m_socket->Close();
    timingLine(con, qm::Sprintf("Discarded connection attempt to %v, waiting for thread took %v", t->m_sockAddr,
                                msSince(tJoin)));
  }
  con.m_durConnectTotalTime =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - tStart);
  timingLine(con, qm::Sprintf("%v connection total time %v", p.M_sHostName,
                              qm::Sprintf("%d ms", con.m_durConnectTotalTime.count())));
  if (chosen && ended()) {
    // The logon's time is up: the socket chosen as it ended is of no use.
    chosen->Close();
    chosen.reset();
  }
  if (!chosen) {
    if (ended()) {
      // ctx cannot be null here, since ended is false without a context.
      const qm::Error err = makeInterruptError(&con, ctx->Err(), false);
      return errLast.IsNil() ? err : concatErrors(err, "Caused by ", errLast);
    }
    // With no attempt error and at least one skipped address, the message names the failure ttl
    // instead, so the user learns that waiting will help. An empty address list with nothing
    // skipped gets the general error.
    if (!errLast.IsNil() || !bSkipped) return makeDriverError(&con, errLast, Rep1(E_444, p.M_sHostName));
    return makeDriverError(&con, {}, Rep2(E_445, p.M_sHostName, p.M_uConnectFailureTTL));
  }
  // The session takes over the socket and its details only here, after every check has passed.
  con.m_socket = std::move(chosen);
  // Reset together with the socket, because a count left from an earlier one would not fit the new
  // stream.
  con.m_nFrameBytesToRead = -1;
  con.m_sRemoteAddress = chosenThread->m_sockAddr.m_sAddressAndPort;
  con.m_sProxyUsed = chosenThread->m_sProxyUsed;
  con.m_sCertStatus = chosenThread->m_sCertStatus;
  con.m_durConnectTime = chosenThread->m_durElapsedTime;
  con.m_sConnectedHostName = chosenThread->m_sockAddr.m_sResolvedHostName;
  return {};
}

}  // namespace

}  // namespace quelmarksql
