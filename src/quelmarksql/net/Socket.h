// The driver's stream sockets: the Socket interface with deadlines and
// cancellation, and plain TCP (TcpSocket). TLS is in TlsSocket.h.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "platform/Context.h"
#include "platform/Error.h"
#include "platform/Result.h"

namespace quelmarksql {

// A connected stream socket. Not safe for concurrent use, except that the
// context given with SetContext may be cancelled from any thread, which
// wakes any wait of the socket at once.
class Socket {
 public:
  virtual ~Socket() = default;
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;

  // Reads at least one and at most aby.size() bytes. The end of the stream
  // gives qm::ErrEndOfData().
  virtual qm::Result<std::size_t> Read(std::span<std::uint8_t> aby) = 0;
  // Read for bytes that the peer sends in full without waiting for us (the
  // rest of a message): a socket may then sleep until all of them, up to a
  // bound, have arrived instead of waking for every part.
  virtual qm::Result<std::size_t> ReadArriving(std::span<std::uint8_t> aby) { return Read(aby); }
  // Writes all bytes, or fails.
  virtual qm::Error Write(std::span<const std::uint8_t> aby) = 0;
  virtual void Close() = 0;
  virtual bool IsTLS() const { return false; }
  // Turns on TCP keepalive on the connection (beneath TLS on a TLS socket):
  // after `idle` without traffic the kernel probes the peer every `interval`
  // and ends the connection after `nProbes` unanswered probes, so a blocked
  // wait learns of a peer that vanished. False when the system refuses.
  virtual bool SetKeepAlive(std::chrono::seconds idle, std::chrono::seconds interval, int nProbes) {
    (void)idle, (void)interval, (void)nProbes;
    return false;
  }
  // "host:port" of the two ends; empty once closed or when unknown.
  virtual std::string LocalAddr() const = 0;
  virtual std::string RemoteAddr() const = 0;

  // Bounds later waits: a read or write still blocked at the deadline fails
  // with an "i/o timeout" error. No deadline: wait without bound.
  void SetDeadline(std::optional<qm::Clock::time_point> t) { m_readDeadline = m_writeDeadline = t; }
  void SetReadDeadline(std::optional<qm::Clock::time_point> t) { m_readDeadline = t; }
  void SetWriteDeadline(std::optional<qm::Clock::time_point> t) { m_writeDeadline = t; }
  // Waits end early with the context's error once it ends (null: never).
  void SetContext(qm::ContextPtr ctx) { m_ctx = std::move(ctx); }

 protected:
  Socket() = default;
  // Waits until `fd` is ready for `events`. The error names `sOp` ("read",
  // "write", ...) and the two ends.
  qm::Error waitFd(int fd, short events, bool bWrite, std::string_view sOp) const;

  std::optional<qm::Clock::time_point> m_readDeadline;
  std::optional<qm::Clock::time_point> m_writeDeadline;
  qm::ContextPtr m_ctx;
};

class TcpSocket : public Socket {
 public:
  ~TcpSocket() override;
  // Connects to `sAddressAndPort` ("host:port", "[v6]:port"), resolving a
  // host name with lookupHost and trying its addresses in order, all within
  // `timeout` and under `ctx` (cancelling it aborts the resolution or the
  // connect at once).
  static qm::Result<std::unique_ptr<TcpSocket>> Dial(const std::string& sAddressAndPort,
                                                     std::chrono::milliseconds timeout,
                                                     const qm::ContextPtr& ctx);
  // Takes ownership of a connected descriptor (made non-blocking here).
  static std::unique_ptr<TcpSocket> FromFd(int fd);

  qm::Result<std::size_t> Read(std::span<std::uint8_t> aby) override { return read(aby, false); }
  qm::Result<std::size_t> ReadArriving(std::span<std::uint8_t> aby) override { return read(aby, true); }
  qm::Error Write(std::span<const std::uint8_t> aby) override;
  void Close() override;
  bool SetKeepAlive(std::chrono::seconds idle, std::chrono::seconds interval, int nProbes) override;
  std::string LocalAddr() const override { return m_sLocal; }
  std::string RemoteAddr() const override { return m_sRemote; }
  int Fd() const { return m_fd; }

 private:
  explicit TcpSocket(int fd);
  friend class TlsSocket;
  qm::Error opError(std::string_view sOp, const std::string& sText) const;
  qm::Result<std::size_t> read(std::span<std::uint8_t> aby, bool bArriving);
  // The receive low-water mark: a wait for readable data ends once that
  // many bytes are in (or at the end of the stream, or on an error).
  void setLowWater(int n);
  // Small reads (a message header, a short body) are served from a buffer
  // filled by one recv of whatever has come, so a short answer costs one
  // recv instead of one per part; large reads go straight to the caller.
  static constexpr std::size_t kReadAhead = 16384;
  std::size_t takeAhead(std::span<std::uint8_t> aby);
  int m_fd = -1;
  int m_nLowWater = 1;
  // Set by a write: the answer is most likely not in yet, so the next read
  // waits first instead of trying a recv that would find nothing.
  bool m_bAwaitingAnswer = false;
  std::unique_ptr<std::uint8_t[]> m_abyAhead;
  std::size_t m_uAheadPos = 0;
  std::size_t m_uAheadEnd = 0;
  std::string m_sLocal;
  std::string m_sRemote;
};

// Fills the whole buffer; gives the bytes read before the first failing read.
std::pair<std::size_t, qm::Error> socketRead(Socket& socket, std::span<std::uint8_t> aby);

}  // namespace quelmarksql
