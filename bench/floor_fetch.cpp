// B2/B4 floor: a raw reader. It logs on with the driver, then sends the Start
// and Continue messages itself and drains every answer through the driver's
// message exchange (TLS and WebSocket framing included) without looking at
// the rows beyond counting their parcels. Same server, same socket kind, same
// bytes as the fetching client.
//
//   qm_floor_fetch <host> <port> <tls_port|0> <ca_file> <user> <password> <rows> [response_limit]
// tls_port 0: plain TCP.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "RunStats.h"
#include "platform/Startup.h"
#include "quelmarksql/session/ConParams.h"
#include "quelmarksql/session/Exchange.h"
#include "quelmarksql/session/NetworkIO.h"
#include "quelmarksql/session/QuelmarkConnection.h"
#include "quelmarksql/session/SessionLifecycle.h"
#include "quelmarksql/wire/WireProtocol.h"

using namespace quelmarksql;

namespace {

[[noreturn]] void die(const std::string& s) {
  std::fprintf(stderr, "qm_floor_fetch: %s\n", s.c_str());
  std::exit(1);
}

Bytes be32(std::uint32_t v) {
  return {std::uint8_t(v >> 24), std::uint8_t(v >> 16), std::uint8_t(v >> 8), std::uint8_t(v)};
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 8) die("usage: qm_floor_fetch <host> <port> <tls_port|0> <ca_file> <user> <password> <rows> [limit]");
  qm::EnsureStarted();
  const std::string host = argv[1], ca = argv[4], user = argv[5], password = argv[6];
  const std::string port = argv[2], tlsPort = argv[3];
  const std::uint64_t nRows = std::strtoull(argv[7], nullptr, 10);
  const bool bTls = tlsPort != "0";
  std::string json = "{\"host\":\"" + host + "\",\"user\":\"" + user + "\",\"password\":\"" + password +
                     "\",\"cop\":\"false\",\"dbs_port\":\"" + port + "\"";
  json += bTls ? ",\"https_port\":\"" + tlsPort + "\",\"sslmode\":\"REQUIRE\",\"sslca\":\"" + ca + "\""
               : std::string(",\"sslmode\":\"DISABLE\"");
  json += "}";
  auto params = ParseConParams(json);
  if (!params) die(params.error().Text());
  const std::uint32_t uLimit =
      argc > 8 ? static_cast<std::uint32_t>(std::strtoul(argv[8], nullptr, 10)) : params->M_uMaxMessageBodySize;
  auto con = newQuelmarkConnection(std::move(*params));
  if (!con) die(con.error().Text());

  const std::string text = "SELECT * FROM bench /* REPLAY_ROWS=" + std::to_string(nRows) + " */";
  const Bytes limitBody = be32(uLimit);
  qmbench::RunClock clock;
  std::vector<Bytes> parcels{makeParcel(PCLREQUEST, {ByteView(reinterpret_cast<const std::uint8_t*>(text.data()),
                                                              text.size())}),
                             makeParcel(PCLBIGRESP, {ByteView(limitBody)})};
  NetworkIO io;
  io.abyMsgToSend = makeMessage(**con, MESSAGE_CLASS_REQUEST, MESSAGE_KIND_START, NEW_CRYPTO_NONCE,
                                NEW_REQUEST_NUMBER, parcels);
  const std::uint32_t uRequest = getUint32BE(io.abyMsgToSend, MSG_OFS_REQUEST_NUMBER);
  std::uint64_t rows = 0, bytes = 0;
  for (;;) {
    ExchangeResult r = sendAndReceive(**con, io);
    if (!r.err.IsNil()) die(r.err.Text());
    bytes += r.message.size();
    bool bEnd = false;
    const std::uint8_t* p = r.message.data() + MESSAGE_HEADER_SIZE;
    const std::uint8_t* end = r.message.data() + r.message.size();
    while (p + 4 <= end) {
      const std::uint16_t fl = std::uint16_t(p[0] << 8 | p[1]);
      std::size_t len = std::size_t(p[2]) << 8 | p[3];
      if (fl & PARCEL_APH_BIT) {
        if (p + 8 > end) break;
        len = std::size_t(p[4]) << 24 | std::size_t(p[5]) << 16 | std::size_t(p[6]) << 8 | p[7];
      }
      if (len < 4 || p + len > end) die("malformed parcel");
      const std::uint16_t cooked = fl & ~PARCEL_APH_BIT;
      rows += cooked == PCLRECORD;
      if (cooked == PCLENDREQUEST) bEnd = true;
      if (cooked == PCLFAILURE || cooked == PCLERROR) die("the server failed the request");
      p += len;
    }
    if (bEnd) break;
    io = NetworkIO();
    // The counted message is needed no more: its memory takes the next one.
    io.abyReceiveBuffer = std::move(r.message);
    io.abyMsgToSend = makeMessage(**con, MESSAGE_CLASS_REQUEST, MESSAGE_KIND_CONTINUE, NEW_CRYPTO_NONCE, uRequest,
                                  std::vector<Bytes>{makeParcel(PCLBIGRESP, {ByteView(limitBody)})});
  }
  qmbench::printRun(bTls ? "floor-tls" : "floor-tcp", rows, bytes, clock);
  closeQuelmarkConnection(**con);
  return rows == nRows ? 0 : 1;
}
