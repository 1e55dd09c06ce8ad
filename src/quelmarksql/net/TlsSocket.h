// A TLS client over a connected TCP socket (TlsSocket) and the settings
// it is made with.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/Context.h"
#include "platform/Error.h"
#include "platform/Result.h"
#include "quelmarksql/net/Socket.h"

namespace quelmarksql {

// TLS client settings, as the identifiers of the driver's name tables.
struct TLSSettings {
  std::string sServerName;              // sent as SNI unless it is a literal address
  std::vector<std::uint16_t> auCiphers;  // empty: the library's defaults
  std::uint16_t uMinVersion = 0x0303;
  std::vector<std::uint16_t> auCurveIDs;  // empty: the library's defaults
};

// A TLS client over a connected TCP socket. The TLS library's own chain and
// host-name verification are off: the driver judges the peer's chain itself
// (PeerCertificatesDER) after the handshake.
class TlsSocket : public Socket {
 public:
  ~TlsSocket() override;
  // Runs the handshake over `tcp` until done, `deadline` (none: no bound) or
  // the end of `ctx`. On failure `tcp` is closed.
  static qm::Result<std::unique_ptr<TlsSocket>> Handshake(std::unique_ptr<TcpSocket> tcp,
                                                          const TLSSettings& settings,
                                                          const qm::ContextPtr& ctx,
                                                          std::optional<qm::Clock::time_point> deadline);

  qm::Result<std::size_t> Read(std::span<std::uint8_t> aby) override;
  qm::Error Write(std::span<const std::uint8_t> aby) override;
  void Close() override;
  bool IsTLS() const override { return true; }
  bool SetKeepAlive(std::chrono::seconds idle, std::chrono::seconds interval, int nProbes) override {
    return m_tcp && m_tcp->SetKeepAlive(idle, interval, nProbes);
  }
  std::string LocalAddr() const override;
  std::string RemoteAddr() const override;

  std::uint16_t NegotiatedVersion() const { return m_uVersion; }
  std::uint16_t NegotiatedCipherID() const { return m_uCipherID; }
  const std::string& ServerName() const { return m_sServerName; }
  // The peer's chain as sent, leaf first, each certificate in DER.
  const std::vector<std::vector<std::uint8_t>>& PeerCertificatesDER() const { return m_aabyPeerChain; }
  // The TCP connection's descriptor beneath the TLS layer (-1 once closed),
  // for socket options such as an abortive close.
  int Fd() const { return m_tcp ? m_tcp->Fd() : -1; }
  // True when every write of the TLS layer (the session's, an alert while
  // reading, close_notify) goes out with MSG_NOSIGNAL: a peer that has gone
  // then raises no SIGPIPE, and callers need not hold the signal back.
  bool WritesRaiseNoSignal() const { return m_bNoSignalWrites; }

 private:
  TlsSocket() = default;
  qm::Error ioWait(int sslErr, std::string_view sOp) const;
  // One SSL_read into `aby` (waiting as the library asks).
  qm::Result<std::size_t> readRecord(std::span<std::uint8_t> aby);
  std::size_t takeAhead(std::span<std::uint8_t> aby);
  // Small reads (a frame header, a message header, a short body) are served
  // from a buffer filled by one SSL_read of a whole record, so the parts of
  // a short answer cost one call of the library, not one each; large reads
  // go straight to the caller.
  static constexpr std::size_t kReadAhead = 16384;
  std::unique_ptr<TcpSocket> m_tcp;
  void* m_ssl = nullptr;  // SSL*
  std::unique_ptr<std::uint8_t[]> m_abyAhead;
  std::size_t m_uAheadPos = 0;
  std::size_t m_uAheadEnd = 0;
  std::uint16_t m_uVersion = 0;
  bool m_bNoSignalWrites = false;
  // Set by a write: the answer is most likely not in yet, so the next read
  // waits for the socket first (unless the library holds bytes) instead of
  // trying a read that would find nothing.
  bool m_bAwaitingAnswer = false;
  std::uint16_t m_uCipherID = 0;
  std::string m_sServerName;
  std::vector<std::vector<std::uint8_t>> m_aabyPeerChain;
};

// (version name, suite name) of a TLS socket; ("plain", "") otherwise.
std::pair<std::string, std::string> getTLSProtocol(const Socket* socket);

}  // namespace quelmarksql
