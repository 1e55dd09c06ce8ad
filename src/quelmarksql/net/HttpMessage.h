// Reading HTTP/1.x messages from a socket: a buffered reader, header
// blocks up to their empty line, status lines, and bodies framed by
// Content-Length, chunked coding or the end of the stream.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/Error.h"
#include "platform/Result.h"
#include "quelmarksql/net/Socket.h"

namespace quelmarksql {

// A reader of 4096 bytes over a socket.
class BufferedReader {
 public:
  explicit BufferedReader(Socket& socket, std::size_t uSize = 4096) : m_socket(socket), m_abyBuf(uSize) {}
  // One line up to and including its line feed, at most uMaxBytes long;
  // longer is the error "HTTP <sWhat> longer than <uMaxBytes> bytes". An
  // error before the line feed drops the partial line.
  qm::Result<std::string> ReadLine(std::size_t uMaxBytes, std::string_view sWhat) {
    return ReadLine(uMaxBytes, uMaxBytes, sWhat);
  }
  // The same for a line that is part of a block limited to uBlockLimit bytes
  // in all, of which uMaxBytes are left: the error names the block's limit.
  qm::Result<std::string> ReadLine(std::size_t uMaxBytes, std::size_t uBlockLimit, std::string_view sWhat);
  // Buffered bytes first, then the socket.
  qm::Result<std::size_t> Read(std::span<std::uint8_t> aby);
  // Appends everything up to the end of the stream to `out` (the end is
  // not an error); more than uMaxBytes in all is an error.
  qm::Error ReadToEnd(std::vector<std::uint8_t>& out, std::size_t uMaxBytes);

 private:
  qm::Error fill();
  Socket& m_socket;
  std::vector<std::uint8_t> m_abyBuf;
  std::size_t m_uStart = 0;
  std::size_t m_uEnd = 0;
};

// Largest header block accepted (the block's bytes in all).
inline constexpr std::size_t kMaxHttpHeaderBytes = 64 * 1024;

struct HttpHeaderBlock {
  std::vector<std::uint8_t> abyRawHeaders;
  std::vector<std::string> asSplitHeaders;
  std::unique_ptr<BufferedReader> r;
  qm::Error err;
};
// Reads one header block up to its empty line (CR LF).
HttpHeaderBlock readHttpHeaders(Socket& socket, std::size_t uMaxBytes = kMaxHttpHeaderBytes);

struct HttpStatusLine {
  int nRespCode = 0;
  std::string sRespMessage;
  bool bValid = false;
};
// Matches "^HTTP/[0-9.]+ ([0-9]+) (.*)$".
HttpStatusLine parseHttpHeader(std::string_view sHeader);

// The reply of the HTTP client (HttpClient.h); readHttpResponse fills the
// code, message and body.
struct HttpResponse {
  int M_nCode = 0;
  std::string M_sMessage;
  std::vector<std::uint8_t> M_abyBody;
  std::string M_sProxyUsed;
  std::string M_sProtocol;
  std::string M_sCipher;
  std::string M_sCertStatus;
};

// The error of a body longer than the reader takes ("HTTP response body
// longer than <uMaxBytes> bytes"); isHttpBodyTooLong tells it from others.
qm::Error httpBodyTooLong(std::size_t uMaxBytes);
bool isHttpBodyTooLong(const qm::Error& err);

// Reads the body that follows a header block: by its Content-Length, up to
// the last chunk of a chunked body (framing kept), else to the end of the
// stream; nothing for HEAD, 1xx, 204 and 304. More than uMaxBytes is an error.
qm::Error readHttpBody(BufferedReader& r, const std::vector<std::string>& asSplitHeaders, bool bHeadRequest,
                       std::vector<std::uint8_t>& out, std::size_t uMaxBytes);

// Reads one response (header block, then the body as readHttpBody does)
// into resp's code, message and body.
qm::Error readHttpResponse(Socket& socket, HttpResponse& resp, std::size_t uMaxBodyBytes);

}  // namespace quelmarksql
