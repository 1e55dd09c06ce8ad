/*
 * Reads HTTP responses from a socket with a bound on every part. readHttpHeaders makes a
 * BufferedReader and hands it on in the header block, because it may already hold the first body
 * bytes; readHttpBody must go on with that reader and not with the socket. The status line and
 * headers then decide how the body is framed: none, chunked, by length, or up to the end of the
 * stream. readHttpResponse joins these steps for a socket that its caller sets up and closes.
 */
#include "quelmarksql/net/HttpMessage.h"

#include <re2/re2.h>

#include <algorithm>
#include <optional>

#include "platform/Format.h"
#include "quelmarksql/base/StringUtil.h"
#include "quelmarksql/base/OutsideText.h"

namespace quelmarksql {

namespace {

// A body over the reader's bound: the same text as any other error, and an
// identity of its own.
class BodyTooLongError final : public qm::ErrorObject {
 public:
  explicit BodyTooLongError(std::string text) : m_sText(std::move(text)) {}
  const std::string& Text() const override { return m_sText; }

 private:
  std::string m_sText;
};

}  // namespace

qm::Error httpBodyTooLong(std::size_t uMaxBytes) {
  return qm::Error(
      std::make_shared<BodyTooLongError>(qm::Sprintf("HTTP response body longer than %v bytes", uMaxBytes)));
}

// Tests the type of the error's own object, not its text, so another error with the same words
// does not count.
bool isHttpBodyTooLong(const qm::Error& err) {
  return dynamic_cast<const BodyTooLongError*>(err.Object()) != nullptr;
}

// Moves the unread bytes to the front and reads into the space behind them. There must be such
// space: with a full buffer the socket would be given an empty span. The callers here empty the
// buffer first.
qm::Error BufferedReader::fill() {
  if (m_uStart > 0) {
    std::copy(m_abyBuf.begin() + static_cast<std::ptrdiff_t>(m_uStart), m_abyBuf.begin() + static_cast<std::ptrdiff_t>(m_uEnd), m_abyBuf.begin());
    m_uEnd -= m_uStart;
    m_uStart = 0;
  }
  auto r = m_socket.Read(std::span<std::uint8_t>(m_abyBuf).subspan(m_uEnd));
  if (!r.ok()) return r.error();
  m_uEnd += *r;
  return qm::Error();
}

// Returns the line with its LF. uMaxBytes is what this line may still take, while uBlockLimit only
// appears in the error text. A line may span several fills; if the stream fails or ends before the
// LF, the part already gathered is dropped and the error returned.
qm::Result<std::string> BufferedReader::ReadLine(std::size_t uMaxBytes, std::size_t uBlockLimit,
                                                 std::string_view sWhat) {
  std::string line;
  while (true) {
    const auto begin = m_abyBuf.begin() + static_cast<std::ptrdiff_t>(m_uStart);
    const auto end = m_abyBuf.begin() + static_cast<std::ptrdiff_t>(m_uEnd);
    const auto lf = std::find(begin, end, static_cast<std::uint8_t>('\n'));
    const auto stop = lf == end ? end : lf + 1;
    line.append(begin, stop);
    m_uStart += static_cast<std::size_t>(stop - begin);
    if (line.size() > uMaxBytes) {
      return qm::Error::New(qm::Sprintf("HTTP %v longer than %v bytes", sWhat, uBlockLimit));
    }
    if (lf != end) return line;
    // Everything buffered has been moved into the line by now, so the whole buffer is free for the
    // next read.
    m_uStart = m_uEnd = 0;
    if (auto e = fill()) return e;
  }
}

qm::Result<std::size_t> BufferedReader::Read(std::span<std::uint8_t> aby) {
  if (aby.empty()) return std::size_t{0};
  if (m_uStart == m_uEnd) {
    m_uStart = m_uEnd = 0;
    // With nothing buffered, a request at least as large as the buffer goes straight to the
    // socket, which saves a copy. Buffered bytes must be served first, or data would arrive out of
    // order.
    if (aby.size() >= m_abyBuf.size()) return m_socket.Read(aby);
    if (auto e = fill()) return e;
  }
  const std::size_t n = std::min(aby.size(), m_uEnd - m_uStart);
  std::copy_n(m_abyBuf.begin() + static_cast<std::ptrdiff_t>(m_uStart), n, aby.begin());
  m_uStart += n;
  return n;
}

// Here the end of the stream is success. A body of exactly uMaxBytes passes; with a bound of 10
// and 8 bytes read, a further 5 add only 2 to the output and give the too-long error. Bytes
// already in the output are not counted.
qm::Error BufferedReader::ReadToEnd(std::vector<std::uint8_t>& out, std::size_t uMaxBytes) {
  std::uint8_t chunk[16384];
  std::size_t got = 0;
  while (true) {
    auto r = Read(std::span<std::uint8_t>(chunk, sizeof chunk));
    if (!r.ok()) {
      if (r.error().Is(qm::ErrEndOfData())) return qm::Error();
      return r.error();
    }
    if (got + *r > uMaxBytes) {
      const std::size_t keep = uMaxBytes - got;
      out.insert(out.end(), chunk, chunk + keep);
      return httpBodyTooLong(uMaxBytes);
    }
    out.insert(out.end(), chunk, chunk + *r);
    got += *r;
  }
}

HttpHeaderBlock readHttpHeaders(Socket& socket, std::size_t uMaxBytes) {
  HttpHeaderBlock b;
  b.r = std::make_unique<BufferedReader>(socket, 4096);
  while (true) {
    // Each line gets what the block has left: with a bound of 100 and 90 bytes taken, the next may
    // have 10. The min keeps the unsigned subtraction from wrapping.
    auto line = b.r->ReadLine(uMaxBytes - std::min(uMaxBytes, b.abyRawHeaders.size()), uMaxBytes, "header block");
    if (!line.ok()) {
      b.err = line.error();
      return b;
    }
    const std::string& s = *line;
    b.abyRawHeaders.insert(b.abyRawHeaders.end(), s.begin(), s.end());
    // Only a bare CRLF ends the block, and it is not added to the split headers. If it comes
    // first, that list is empty, which is why callers test it before they use front().
    if (s == "\r\n") return b;
    std::size_t n = s.size();
    while (n > 0 && (s[n - 1] == '\r' || s[n - 1] == '\n')) --n;
    b.asSplitHeaders.emplace_back(s, 0, n);
  }
}

// The pattern needs a blank after the code, so "HTTP/1.1 200 " matches with an empty message and
// "HTTP/1.1 200" does not. Without a match the result keeps its defaults.
HttpStatusLine parseHttpHeader(std::string_view sHeader) {
  static const RE2* const regexHttpHeader = new RE2("^HTTP/[0-9.]+ ([0-9]+) (.*)$");
  std::string code, msg;
  HttpStatusLine out;
  if (!RE2::FullMatch(re2::StringPiece(sHeader.data(), sHeader.size()), *regexHttpHeader, &code, &msg)) return out;
  // A code too large for an int is not a status line.
  const std::size_t firstNonZero = code.find_first_not_of('0');
  const std::string digits = firstNonZero == std::string::npos ? "0" : code.substr(firstNonZero);
  // Nine digits reach at most 999999999, below the 2147483647 of a 32-bit int, so stoi cannot
  // throw. Leading zeros are gone by now: "000200" counts as three digits.
  if (digits.size() > 9) return out;
  out.nRespCode = std::stoi(digits);
  const auto isWs = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; };
  std::size_t b = 0, e = msg.size();
  while (b < e && isWs(msg[b])) ++b;
  while (e > b && isWs(msg[e - 1])) --e;
  out.sRespMessage = msg.substr(b, e - b);
  out.bValid = true;
  return out;
}

namespace {

std::string trimHeaderValue(std::string_view s) {
  std::size_t b = 0, e = s.size();
  while (b < e && (s[b] == ' ' || s[b] == '\t')) ++b;
  while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t')) --e;
  return std::string(s.substr(b, e - b));
}

// A decimal length without sign, at most 18 digits.
std::optional<std::uint64_t> parseLength(std::string_view s, int nBase) {
  // The digit limits make overflow impossible: 15 hex digits fill 60 bits, and 18 decimal digits
  // stay below 2^60 as well. In base 16, "1F" gives 1 * 16 + 15 = 31.
  if (s.empty() || s.size() > (nBase == 16 ? 15u : 18u)) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    int d;
    if (c >= '0' && c <= '9') d = c - '0';
    else if (nBase == 16 && c >= 'a' && c <= 'f') d = c - 'a' + 10;
    else if (nBase == 16 && c >= 'A' && c <= 'F') d = c - 'A' + 10;
    else return std::nullopt;
    v = v * static_cast<std::uint64_t>(nBase) + static_cast<std::uint64_t>(d);
  }
  return v;
}

// Appends exactly n bytes of `r` to `out`.
qm::Error readExactly(BufferedReader& r, std::uint64_t n, std::vector<std::uint8_t>& out, std::string_view sWhat) {
  std::uint8_t chunk[16384];
  std::uint64_t left = n;
  while (left > 0) {
    // Asks for no more than is left, so that the bytes after a chunk stay in the reader for the
    // line that ends it.
    auto got = r.Read(std::span<std::uint8_t>(chunk, static_cast<std::size_t>(std::min<std::uint64_t>(left, sizeof chunk))));
    if (!got.ok()) {
      if (got.error().Is(qm::ErrEndOfData())) {
        return qm::Error::New(qm::Sprintf("HTTP response body ended after %v of the %v bytes of %v", n - left, n, sWhat));
      }
      return got.error();
    }
    out.insert(out.end(), chunk, chunk + *got);
    left -= *got;
  }
  return qm::Error();
}

}  // namespace

// The body after a header block. A response that announces its length
// (Content-Length) is read by that length and a chunked one up to its last
// chunk and trailer, its framing kept in the body; others run to the end of
// the stream. A peer that keeps the connection open after a framed body
// thus does not hold the request. Responses without a body (HEAD, 1xx, 204,
// 304) read nothing.
qm::Error readHttpBody(BufferedReader& r, const std::vector<std::string>& asSplitHeaders, bool bHeadRequest,
                       std::vector<std::uint8_t>& out, std::size_t uMaxBytes) {
  const HttpStatusLine st = asSplitHeaders.empty() ? HttpStatusLine{} : parseHttpHeader(asSplitHeaders.front());
  if (st.bValid && (bHeadRequest || (st.nRespCode >= 100 && st.nRespCode < 200) || st.nRespCode == 204 ||
                    st.nRespCode == 304)) {
    return qm::Error();
  }
  std::optional<std::uint64_t> contentLength;
  bool bChunked = false;
  // Starts at 1 to skip the status line. Without a valid status line no header is looked at, and
  // the body runs to the end of the stream.
  for (std::size_t i = 1; st.bValid && i < asSplitHeaders.size(); ++i) {
    const std::string& line = asSplitHeaders[i];
    const auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    const std::string_view name = std::string_view(line).substr(0, colon);
    const std::string value = trimHeaderValue(std::string_view(line).substr(colon + 1));
    if (equalFoldASCII(name, "Transfer-Encoding")) {
      // chunked as the last coding frames the body.
      const auto comma = value.rfind(',');
      bChunked = equalFoldASCII(trimHeaderValue(comma == std::string::npos ? value : value.substr(comma + 1)), "chunked");
    } else if (equalFoldASCII(name, "Content-Length")) {
      const auto n = parseLength(value, 10);
      // A repeated Content-Length is accepted when the values agree; two different ones leave the
      // end of the body undecided and are refused.
      if (!n || (contentLength && *contentLength != *n)) {
        return qm::Error::New(qm::Sprintf("Invalid Content-Length \"%v\" in HTTP response", outsideText(value, 64)));
      }
      contentLength = n;
    }
  }
  // Tested before Content-Length, so chunked framing wins when a response has both. For "4",
  // "Wiki", an empty line, "0" and an empty line, the total grows by 3, 4, 2, 3 and 2 to 14 bytes,
  // all of them kept in the output.
  if (bChunked) {
    std::uint64_t total = 0;
    // A line of the framing: sWhat names it in the error of an end inside
    // it, sLine in the error of one too long.
    const auto line = [&](std::string_view sWhat, std::string_view sLine) -> qm::Result<std::string> {
      auto l = r.ReadLine(4096, sLine);
      if (!l.ok()) {
        if (l.error().Is(qm::ErrEndOfData())) return qm::Error::New(qm::Sprintf("HTTP response ended inside %v", sWhat));
        return l.error();
      }
      total += l->size();
      if (total > uMaxBytes) return httpBodyTooLong(uMaxBytes);
      out.insert(out.end(), l->begin(), l->end());
      return l;
    };
    while (true) {
      auto sizeLine = line("a chunk size line", "chunk size line");
      if (!sizeLine.ok()) return sizeLine.error();
      std::string_view sz(*sizeLine);
      // Drops a chunk extension and the line end: "1a;x=y" leaves "1a", a chunk of 26 bytes.
      sz = sz.substr(0, std::min(sz.find(';'), sz.find_first_of("\r\n")));
      const auto n = parseLength(trimHeaderValue(sz), 16);
      if (!n) {
        return qm::Error::New(
            qm::Sprintf("Invalid chunk size \"%v\" in HTTP response", outsideText(trimHeaderValue(sz), 64)));
      }
      if (*n == 0) break;
      // Compares with the room left instead of adding first: with a bound of 100 and 90 bytes
      // taken, a chunk of 20 exceeds the remaining 10 and is refused before any of it is read.
      if (*n > uMaxBytes - std::min<std::uint64_t>(uMaxBytes, total)) {
        return httpBodyTooLong(uMaxBytes);
      }
      if (qm::Error e = readExactly(r, *n, out, "a chunk")) return e;
      total += *n;
      auto end = line("a chunk", "chunk end line");
      if (!end.ok()) return end.error();
      if (*end != "\r\n" && *end != "\n") return qm::Error::New("Invalid chunk end in HTTP response");
    }
    while (true) {  // trailer lines up to the empty line
      auto t = line("the chunked trailer", "chunked trailer line");
      if (!t.ok()) return t.error();
      if (*t == "\r\n" || *t == "\n") return qm::Error();
    }
  }
  if (contentLength) {
    // An announced length over the bound fails at once, without reading the body.
    if (*contentLength > uMaxBytes) {
      return httpBodyTooLong(uMaxBytes);
    }
    return readExactly(r, *contentLength, out, "Content-Length");
  }
  return r.ReadToEnd(out, uMaxBytes);
}

// Assumes the request was not HEAD. If the body fails, the response may hold part of it while code
// and message are still unset, as they are filled in only at the end.
qm::Error readHttpResponse(Socket& socket, HttpResponse& resp, std::size_t uMaxBodyBytes) {
  HttpHeaderBlock b = readHttpHeaders(socket);
  if (b.err) return b.err;
  qm::Error err = readHttpBody(*b.r, b.asSplitHeaders, false, resp.M_abyBody, uMaxBodyBytes);
  if (err) return err;
  if (!b.asSplitHeaders.empty()) {
    const HttpStatusLine st = parseHttpHeader(b.asSplitHeaders.front());
    resp.M_nCode = st.nRespCode;
    resp.M_sMessage = st.sRespMessage;
  }
  return qm::Error();
}

}  // namespace quelmarksql
