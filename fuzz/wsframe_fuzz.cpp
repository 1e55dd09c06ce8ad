// Feeds bytes to the receive path of a session: WebSocket frame header,
// message header, body and control data. The first byte chooses a TLS-like
// (framed) or a plain socket.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "quelmarksql/session/ConParams.h"
#include "quelmarksql/net/Socket.h"
#include "quelmarksql/session/Exchange.h"
#include "quelmarksql/session/NetworkIO.h"
#include "quelmarksql/session/QuelmarkConnection.h"

namespace {

class BufferSocket : public quelmarksql::Socket {
 public:
  BufferSocket(const std::uint8_t* p, std::size_t n, bool bTLS) : m_p(p), m_n(n), m_bTLS(bTLS) {}
  qm::Result<std::size_t> Read(std::span<std::uint8_t> aby) override {
    if (m_pos >= m_n) return qm::ErrEndOfData();
    std::size_t k = std::min(aby.size(), m_n - m_pos);
    std::memcpy(aby.data(), m_p + m_pos, k);
    m_pos += k;
    return k;
  }
  qm::Error Write(std::span<const std::uint8_t>) override { return {}; }
  void Close() override {}
  bool IsTLS() const override { return m_bTLS; }
  std::string LocalAddr() const override { return "127.0.0.1:1"; }
  std::string RemoteAddr() const override { return "127.0.0.1:2"; }

 private:
  const std::uint8_t* m_p;
  std::size_t m_n;
  std::size_t m_pos = 0;
  bool m_bTLS;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  quelmarksql::QuelmarkConnection con{quelmarksql::ConParams{}};
  con.m_bLoggedOn = (data[0] & 2) != 0;
  con.m_bSuppressReconnect = true;  // the bytes run out: no new line to reconnect on
  con.m_socket = std::make_unique<BufferSocket>(data + 1, size - 1, (data[0] & 1) != 0);
  for (int i = 0; i < 16 && con.m_socket; ++i) {
    quelmarksql::NetworkIO io;
    quelmarksql::ExchangeResult r = quelmarksql::receiveMessage(con, io, {});
    if (!r.err.IsNil()) break;
  }
  return 0;
}
