// Helpers of the elicit and stored-procedure tests: a logged-on session on
// the simulated server, raw Start requests, and reading a stored value back.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "platform/Context.h"
#include "platform/Format.h"
#include "quelmarksql/session/ConParams.h"
#include "quelmarksql/request/ElicitData.h"
#include "quelmarksql/session/Exchange.h"
#include "quelmarksql/session/NetworkIO.h"
#include "quelmarksql/session/QuelmarkConnection.h"
#include "quelmarksql/session/SessionLifecycle.h"
#include "quelmarksql/codec/RequestMessage.h"
#include "quelmarksql/SimServer.h"

namespace elicittest {

using namespace quelmarksql;

// Gives null both when the parameters fail to parse and when the connection can't be made; the
// error text is dropped, so callers must test the pointer before use.
inline std::shared_ptr<QuelmarkConnection> openSession(const simserver::SimServer& srv, const std::string& extra = "") {
  auto p = ParseConParams(srv.params("DISABLE", extra));
  if (!p.ok()) return nullptr;
  auto r = newQuelmarkConnection(std::move(*p));
  return r.ok() ? *r : nullptr;
}

inline bool hasCode(const qm::Error& e, int code) {
  // The closing bracket is part of the search text, so code 502 does not match "[Error 5020]".
  return e.Text().find(qm::Sprintf("[Error %v]", code)) != std::string::npos;
}

inline std::uint16_t firstFlavor(ByteView message) {
  // A message too short to hold the header and a two-byte flavor gives 0 instead of reading past
  // its end.
  if (message.size() < MESSAGE_HEADER_SIZE + 2) return 0;
  // The mask clears the top bit, so 0x800A and 0x000A both come back as 10.
  return static_cast<std::uint16_t>(getUint16BE(message, MESSAGE_HEADER_SIZE) & 0x7FFF);
}

// The answer of a request that succeeded: success or statement-status parcel first.
inline bool succeeded(ByteView message) {
  const std::uint16_t f = firstFlavor(message);
  return f == PCLSUCCESS || f == PCLSTMTSTATUS;
}

struct Started {
  std::string sText;
  Bytes message;
  std::uint32_t uRequestNumber = 0;
  qm::Error err;
};

// Sends the text alone in a Start message and returns the first response.
inline Started startRequest(QuelmarkConnection& con, std::string sText) {
  Started s;
  // The parcel view below must point into s.sText, because the parameter no longer holds the text
  // after this move.
  s.sText = std::move(sText);
  std::uint8_t resp[4];
  putUint32BE(resp, 0, 1000000);
  std::vector<Bytes> parcels{
      makeParcel(PCLINDICREQ, {ByteView(reinterpret_cast<const std::uint8_t*>(s.sText.data()), s.sText.size())}),
      makeParcel(PCLBIGRESP, {ByteView(resp)})};
  NetworkIO io;
  io.abyMsgToSend = initControlData(con, MESSAGE_KIND_START, NEW_REQUEST_NUMBER, parcels, ControlDataSettings{});
  ExchangeResult r = sendAndReceive(con, io);
  s.err = r.err;
  s.message = std::move(r.message);
  // A reply shorter than a header, as after a failed exchange, leaves the request number at 0.
  if (s.message.size() >= MESSAGE_HEADER_SIZE) s.uRequestNumber = getUint32BE(s.message, MSG_OFS_REQUEST_NUMBER);
  return s;
}

inline std::string hexOf(std::string_view s) {
  static const char* d = "0123456789ABCDEF";
  std::string h;
  // Unsigned, so that a byte such as 0xE9 indexes the digits with 14 and 9 rather than a negative
  // number.
  for (unsigned char c : s) {
    h += d[c >> 4];
    h += d[c & 15];
  }
  return h;
}

// Doubles quotes inside the text only (O'Neil becomes O''Neil); the caller adds the enclosing
// ones.
inline std::string quoteDoubled(std::string_view s) {
  std::string q;
  for (char c : s) {
    q += c;
    if (c == '\'') q += '\'';
  }
  return q;
}

// hex(b) of the one row of `table`: "<error>" when the request fails,
// "<none>" without a row.
inline std::string selectHex(QuelmarkConnection& con, const std::string& table) {
  Started s = startRequest(con, "SELECT hex(b) FROM " + table);
  if (!s.err.IsNil() || !succeeded(s.message)) return "<error>";
  for (ByteView p : responseParcels(s.message)) {
    if (p.size() < 4 || (getUint16BE(p, 0) & 0x7FFF) != PCLRECORD) continue;
    auto body = parcelBody(p);
    if (!body || body->size() < 3) return "<bad record>";
    const std::size_t n = getUint16BE(*body, 1);  // after the null-indicator byte
    // The body is one indicator byte, a two-byte big-endian length, then the text: a length of 4
    // needs at least 7 bytes.
    if (body->size() < 3 + n) return "<bad record>";
    return std::string(reinterpret_cast<const char*>(body->data() + 3), n);
  }
  return "<none>";
}

class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/qm_elicit_XXXXXX";
    // mkdtemp fills in the X characters in place, hence the writable array; on failure m_path
    // stays empty and the destructor removes nothing.
    if (::mkdtemp(tmpl)) m_path = tmpl;
  }
  ~TempDir() {
    // With an error code, remove_all reports a failed removal there instead of throwing out of the
    // destructor.
    std::error_code ec;
    if (!m_path.empty()) std::filesystem::remove_all(m_path, ec);
  }
  // A copy would delete the same directory a second time, perhaps while the other object still
  // uses it.
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return m_path; }

 private:
  std::string m_path;
};

}  // namespace elicittest
