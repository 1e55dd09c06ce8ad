// Feeds the server's side of a logon to the driver: the configuration
// response, the Assign answer with its host id and SSO token, the SSO answers
// and the Connect answer. The first byte chooses the part: 0 the
// configuration response alone, 1 the Assign answer alone, otherwise a whole
// logon reading its answers from the remaining bytes.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "hwquelgss/Davudor.h"
#include "quelmarksql/session/ConParams.h"
#include "quelmarksql/session/ConfigExchange.h"
#include "quelmarksql/session/ConnectionQmgssLogger.h"
#include "quelmarksql/base/Log.h"
#include "quelmarksql/session/LogonController.h"
#include "quelmarksql/net/Socket.h"
#include "quelmarksql/session/QuelmarkConnection.h"

namespace {

class BufferSocket : public quelmarksql::Socket {
 public:
  BufferSocket(const std::uint8_t* p, std::size_t n) : m_p(p), m_n(n) {}
  qm::Result<std::size_t> Read(std::span<std::uint8_t> aby) override {
    if (m_pos >= m_n) return qm::ErrEndOfData();
    std::size_t k = std::min(aby.size(), m_n - m_pos);
    std::memcpy(aby.data(), m_p + m_pos, k);
    m_pos += k;
    return k;
  }
  qm::Error Write(std::span<const std::uint8_t>) override { return {}; }
  void Close() override {}
  std::string LocalAddr() const override { return "127.0.0.1:1"; }
  std::string RemoteAddr() const override { return "127.0.0.1:2"; }

 private:
  const std::uint8_t* m_p;
  std::size_t m_n;
  std::size_t m_pos = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  quelmarksql::ConParams p;
  p.M_sHostName = "fuzzhost";
  p.M_sUserName = "user";
  p.M_sPassword = "pass";
  quelmarksql::QuelmarkConnection con{p};
  const quelmarksql::ByteView rest(data + 1, size - 1);
  switch (data[0]) {
    case 0: (void)quelmarksql::processConfigResponse(con, rest, false); break;
    case 1: quelmarksql::parseAssignResponse(con, rest); break;
    default: {
      con.m_pLogger = std::make_unique<quelmarksql::ConnectionQmgssLogger>(con);
      con.m_pSecurity = hwquelgss::newDavudorSecurity(con.m_pLogger.get());
      con.m_socket = std::make_unique<BufferSocket>(data + 1, size - 1);
      (void)quelmarksql::logonController(con, nullptr, nullptr, std::nullopt);
      break;
    }
  }
  return 0;
}
