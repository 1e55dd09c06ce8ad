// A peer that breaks the WebSocket framing or the message stream gives a
// clear error that marks the connection as lost.
#include <gtest/gtest.h>

#include "quelmarksql/session/ConParams.h"
#include "quelmarksql/net/Socket.h"
#include "quelmarksql/session/NetworkIO.h"
#include "quelmarksql/session/QuelmarkConnection.h"

using namespace quelmarksql;

namespace {

// Serves canned bytes as if they came over TLS, then the end of the stream.
class CannedTlsSocket : public Socket {
 public:
  explicit CannedTlsSocket(Bytes data) : m_data(std::move(data)) {}
  qm::Result<std::size_t> Read(std::span<std::uint8_t> aby) override {
    // Once the data is used up, every further read reports the end of the stream.
    if (m_pos >= m_data.size()) return qm::ErrEndOfData();
    // Hands out no more than is left, so a read may return fewer bytes than asked for and the next
    // one then meets the end.
    const std::size_t n = std::min(aby.size(), m_data.size() - m_pos);
    std::copy_n(m_data.begin() + static_cast<std::ptrdiff_t>(m_pos), n, aby.begin());
    m_pos += n;
    return n;
  }
  qm::Error Write(std::span<const std::uint8_t>) override { return {}; }
  void Close() override {}
  // Makes the receiver expect a WebSocket frame header ahead of the message.
  bool IsTLS() const override { return true; }
  std::string LocalAddr() const override { return "127.0.0.1:1"; }
  std::string RemoteAddr() const override { return "127.0.0.1:2"; }

 private:
  Bytes m_data;
  std::size_t m_pos = 0;
};

bool hasCode(const qm::Error& e, int code) {
  // The closing bracket keeps a shorter code from matching the start of a longer one.
  return e.Text().find(qm::Sprintf("[Error %v]", code)) != std::string::npos;
}

}  // namespace

TEST(NetworkFaults, BrokenFramesAndHeaders) {
  // Announces a payload of 52 bytes, a whole message header. The third case sends only 20 of them,
  // so the frame is sound and the message is cut. In the second case, length code 127 calls for
  // eight length bytes and three arrive.
  Bytes frame = makeWebSocketFrameHeader(52);
  struct Case {
    const char* name;
    Bytes data;
    int code;
  } cases[] = {
      {"one byte of a frame header", {0x82}, 397},
      {"extended length cut short", {0x82, 127, 0, 0, 0}, 396},
      {"frame then half a message header", [&] { Bytes b = frame; b.resize(b.size() + 20, 3); return b; }(), 395},
  };
  // Every case gets its own connection, because a fault ends the use of the one it hits.
  for (const Case& c : cases) {
    QuelmarkConnection con(ConParams{});
    con.m_socket = std::make_unique<CannedTlsSocket>(c.data);
    NetworkIO io;
    auto r = receiveMessageHeader(con, io);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_TRUE(hasCode(r.error(), c.code)) << c.name << ": " << r.error().Text();
    EXPECT_TRUE(r.error().Is(qm::ErrBadConnection())) << c.name;
  }
}
