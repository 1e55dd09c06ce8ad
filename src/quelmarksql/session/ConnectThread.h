// Concurrent connection attempts: connectToHost gives a session its socket,
// trying the discovered addresses and ports several at a time.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/Context.h"
#include "platform/Error.h"
#include "platform/SourceLocation.h"
#include "quelmarksql/net/Address.h"
#include "quelmarksql/net/NetParams.h"
#include "quelmarksql/net/Socket.h"

namespace quelmarksql {

class QuelmarkConnection;
struct Reconnect;

// TCP keepalive of every database socket: probes after a minute without
// traffic, every ten seconds, six unanswered ones end the connection. A peer
// that vanished without a word is found within two minutes, even by a wait
// that has no deadline of its own.
inline constexpr std::chrono::seconds DATABASE_KEEPALIVE_IDLE{60};
inline constexpr std::chrono::seconds DATABASE_KEEPALIVE_INTERVAL{10};
inline constexpr int DATABASE_KEEPALIVE_PROBES = 6;

class Monitor {
 public:
  // Waits for a signal (zero timeout: without bound); a pending signal ends
  // it at once. Called with m_mutex held.
  void Wait(std::unique_lock<std::mutex>& lock, std::chrono::milliseconds timeout);
  void Signal();
  std::mutex m_mutex;

 private:
  std::condition_variable m_cv;
  bool m_bPending = false;
};

class ConnectThread;

class WorkerThreadList {
 public:
  std::vector<std::shared_ptr<ConnectThread>> waitForThreads(std::chrono::milliseconds timeout);
  void reportCompletion(std::shared_ptr<ConnectThread> t);
  Monitor m_mon;

 private:
  std::list<std::shared_ptr<ConnectThread>> m_listCompletedThreads;
};

class ConnectThread : public std::enable_shared_from_this<ConnectThread> {
 public:
  ~ConnectThread();
  // The attempt's context is derived from ctxParent (the logon's, bounded
  // by logon_timeout; none: the background): cancelling it aborts the
  // attempt, and so does the end of the parent. uTimeoutMs bounds the whole
  // attempt (dial, a proxy's CONNECT, the TLS handshake).
  void start(const QuelmarkConnection& con, std::uint32_t uTimeoutMs, WorkerThreadList& list, socketAddress addr,
             const qm::ContextPtr& ctxParent = nullptr);
  void join();

  socketAddress m_sockAddr;
  std::unique_ptr<Socket> m_socket;
  std::string m_sProxyUsed;
  qm::CancelFunc m_cancelConnect;
  std::chrono::milliseconds m_durElapsedTime{0};
  bool m_bHTTPSFailure = false;
  qm::Error m_err;
  std::chrono::system_clock::time_point m_timeFailure;
  std::string m_sCertStatus;

 private:
  void run(NetParams params, std::uint32_t uTimeoutMs, WorkerThreadList* list, qm::ContextPtr ctx);
  std::thread m_thread;
};

// Process-wide memory of recent connection failures by "address:port".
// Entries older than `ttl` are dropped whenever the map is consulted.
class ConnectFailureMap {
 public:
  void Store(const std::string& sKey, std::chrono::system_clock::time_point t);
  std::optional<std::chrono::system_clock::time_point> Load(const std::string& sKey) const;
  void Expire(std::chrono::seconds ttl, std::chrono::system_clock::time_point now);
  std::size_t Size() const;
  std::string String() const;  // formatSyncMap form "{k=v, ...}"
  void Clear();

 private:
  mutable std::mutex m_mu;
  std::map<std::string, std::chrono::system_clock::time_point> m_map;
};
ConnectFailureMap& g_mapConnectFailures();

// The WebSocket upgrade request for an address-and-port text; sKey receives
// the Sec-WebSocket-Key it carries.
std::string makeWebSocketUpgradeRequest(const std::string& sHostAndPort, std::string& sKey);
// The Sec-WebSocket-Accept value that answers a key (RFC 6455): the
// standard Base64 of the SHA-1 of the key and the protocol's GUID.
std::string webSocketAcceptFor(const std::string& sKey);
// Nil when the upgrade answer's header lines (status line first) carry
// exactly one Sec-WebSocket-Accept, and it answers sKey; else why not.
qm::Error checkWebSocketAccept(const std::vector<std::string>& asHeaders, const std::string& sKey);

// The driver's certificate check (tls/CertChecker) of one finished TLS
// connection attempt: the session's parameters and sslmode level, the
// attempt's destination (m_sockAddr) and socket (m_socket); the status goes
// into m_sCertStatus and the error (or none) into m_err. The network layer's
// hook (checkServerCert), which the connection attempts use, gives the same
// verdict.
void checkCertForThread(const QuelmarkConnection& con, ConnectThread& thread);

bool isUsableSocket(QuelmarkConnection& con, const qm::ContextPtr& ctx, ConnectThread& t,
                    const std::optional<Reconnect>& reconnect);
// The session's socket. ctx (the logon's, none for the background) bounds
// the whole of it: every attempt, with its TLS handshake and a proxy's
// CONNECT, and the checks of a finished one; once it ends, the attempts
// still running are discarded and the connect fails with its error (317
// past its deadline, 530 when cancelled), the attempts' failures as causes.
qm::Error connectToHost(QuelmarkConnection& con, const qm::ContextPtr& ctx, const std::optional<Reconnect>& reconnect,
                        qm::SourceLocation where = qm::SourceLocation::Current());

}  // namespace quelmarksql
