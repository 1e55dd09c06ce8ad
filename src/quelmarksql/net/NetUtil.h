// Sockets of the driver: destinations (socketAddress), plain TCP and TLS
// sockets with deadlines and cancellation, buffered reading of HTTP header
// blocks, name resolution behind one replaceable resolver, URLs, and the
// minimal HTTP/1.0 client used for identity providers, web services and
// revocation downloads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/Context.h"
#include "platform/Error.h"
#include "platform/Format.h"
#include "platform/Result.h"
#include "quelmarksql/net/TLSNames.h"

namespace quelmarksql {

class QuelmarkConnection;
struct ConParams;

// ---------------------------------------------------------------------------
// Destinations

struct socketAddress {
  std::string m_sScheme;  // "socket", "https" or "http"
  bool m_bUseHTTPS = false;
  std::string m_sAddress;
  std::uint32_t m_uPort = 0;
  std::string m_sAddressAndPort;  // "10.0.0.5:1025", "[fd00::5]:443"
  bool m_bLiteralIP = false;
  std::string m_sOriginalHostName;
  std::string m_sResolvedHostName;

  // "scheme:[resolved/]address:port"
  std::string String() const;
  // The resolved host name when known, else the address: the CONNECT target
  // and the TLS server name.
  std::string getHostString() const;
  void FormatTo(qm::FmtState& st) const { st.out += String(); }
};

socketAddress newSocketAddress(std::string sScheme, std::string sAddress, std::uint32_t uPort, bool bLiteralIP,
                               std::string sOriginalHostName, std::string sResolvedHostName);
socketAddress parseSocketAddress(std::string sScheme, std::string sAddress, std::uint32_t uPort);
// A textual IPv4 address, or an IPv6 address without brackets and zone.
bool isLiteralIpAddress(std::string_view s);

// ---------------------------------------------------------------------------
// Name resolution. Every forward lookup of the driver (gateway aliases, the
// host names of a TCP connect) goes through one resolver, which tests and
// embedders may replace. The default asks the platform (getaddrinfo) and
// gives the distinct addresses in the order the platform gives them.

using HostResolver = std::function<qm::Result<std::vector<std::string>>(const std::string& sHostName)>;
// Installs `resolver` (empty: the platform's) and gives the previous one.
HostResolver setHostResolver(HostResolver resolver);
qm::Result<std::vector<std::string>> lookupHost(const std::string& sHostName);

// ---------------------------------------------------------------------------
// Sockets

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
  int m_fd = -1;
  int m_nLowWater = 1;
  std::string m_sLocal;
  std::string m_sRemote;
};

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

 private:
  TlsSocket() = default;
  qm::Error ioWait(int sslErr, std::string_view sOp) const;
  std::unique_ptr<TcpSocket> m_tcp;
  void* m_ssl = nullptr;  // SSL*
  std::uint16_t m_uVersion = 0;
  std::uint16_t m_uCipherID = 0;
  std::string m_sServerName;
  std::vector<std::vector<std::uint8_t>> m_aabyPeerChain;
};

// (version name, suite name) of a TLS socket; ("plain", "") otherwise.
std::pair<std::string, std::string> getTLSProtocol(const Socket* socket);
// Split "10.0.0.5:1025" / "[fd00::5]:443": absent gives "none", a text that
// does not split gives "".
std::string hostFromAddr(const std::optional<std::string>& sAddr);
std::string portFromAddr(const std::optional<std::string>& sAddr);
// Fills the whole buffer; gives the bytes read before the first failing read.
std::pair<std::size_t, qm::Error> socketRead(Socket& socket, std::span<std::uint8_t> aby);

// ---------------------------------------------------------------------------
// HTTP header blocks

// A reader of 4096 bytes over a socket.
class BufferedReader {
 public:
  explicit BufferedReader(Socket& socket, std::size_t uSize = 4096) : m_socket(socket), m_abyBuf(uSize) {}
  // One line up to and including its line feed, at most uMaxBytes long
  // (longer: error). An error before the line feed drops the partial line.
  qm::Result<std::string> ReadLine(std::size_t uMaxBytes);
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

// ---------------------------------------------------------------------------
// URLs

// A URL as the HTTP client sends it: the path kept in its percent-encoded
// form as written (blanks and other bytes a request line cannot carry are
// escaped), the query as written.
struct RequestURL {
  std::string sScheme;     // lower-cased
  std::string sUserInfo;   // as written, without "@"
  bool bHasUserInfo = false;
  std::string sHost;       // as written, with the port and an IPv6 literal's brackets
  std::string sHostname;   // without port and brackets
  std::string sPort;       // digits, or empty
  std::string sPath;       // percent-encoded form
  std::string sRawQuery;   // without "?"
  bool bHasQuery = false;
  std::string sFragment;
  std::string sOriginal;

  std::string String() const { return sOriginal; }
  void FormatTo(qm::FmtState& st) const { st.out += sOriginal; }
};
// Parses an absolute or relative URL; control characters are refused.
qm::Result<RequestURL> parseRequestURL(std::string_view s);
// The URL with its user information and every query value replaced by
// "xxxxx", for log lines and error texts.
std::string redactURL(std::string_view sURL);

// ---------------------------------------------------------------------------
// Network settings read from the connection parameters (field names as in
// ConParams), plus the HTTP client's bounds.

struct ProxyURL {
  std::string sHost;  // without brackets
  std::uint32_t uPort = 0;
  std::string String() const;  // "host:port", "[v6]:port"
  void FormatTo(qm::FmtState& st) const { st.out += String(); }
};

struct NetParams {
  std::uint64_t M_uLog = 0;
  std::string M_sHostName;
  bool M_bCop = true;
  bool M_bCopLast = false;
  std::uint32_t M_uHTTPSPort = 443;
  std::uint32_t M_uConnectTimeoutMs = 10000;
  std::string M_sProxyBypassHosts;
  std::string M_sHTTPProxyUser;
  std::string M_sHTTPProxyPassword;
  std::string M_sHTTPSProxyUser;
  std::string M_sHTTPSProxyPassword;
  std::optional<ProxyURL> m_urlHTTPProxy;
  std::optional<ProxyURL> m_urlHTTPSProxy;
  std::vector<std::uint16_t> m_auTLSCiphers;
  std::uint16_t m_uTLSVersion = 0x0303;
  std::vector<std::uint16_t> m_auTLSCurveIDs;
  int m_nSSLModeLevel = 3;
  int m_nOIDCSSLModeLevel = 3;
  // Trust sources and revocation settings of the server-certificate check.
  std::string M_sSSLBase64;
  std::string M_sSSLCAFile;
  std::string M_sSSLCAPath;
  std::string M_sSSLCRC = "ALLOW";
  bool M_bSSLOCSP = true;
  bool M_bSSLCRL = true;

  // Not connection parameters: the HTTP client's bound on every wait after
  // the connect (proxy exchange, handshake, write, each read), its bound on
  // reading a whole response, and its largest body.
  std::uint32_t m_uHTTPTimeoutMs = 15000;
  std::uint32_t m_uHTTPResponseTimeoutMs = 120000;
  std::size_t m_uHTTPMaxBodyBytes = 64 * 1024 * 1024;
};

// The network settings of parsed connection parameters.
NetParams netParamsFrom(const ConParams& params);

// ---------------------------------------------------------------------------
// Server-certificate check hook. The driver's certificate check installs
// itself here at start-up; DoHttpRequest calls it for every HTTPS request and
// the session core for every TLS connection attempt. Until one is installed,
// levels below VERIFY-CA (5) pass with an empty status and VERIFY-CA and
// VERIFY-FULL fail, so a verifying mode never passes unverified.

struct CertCheckResult {
  std::string sCertStatus;
  qm::Error err;
};
using CertChecker = CertCheckResult (*)(const NetParams& params, int nSSLModeLevel, const socketAddress& addr,
                                        const TlsSocket& socket);
CertChecker setCertChecker(CertChecker checker);
CertCheckResult checkServerCert(const NetParams& params, int nSSLModeLevel, const socketAddress& addr,
                                const TlsSocket& socket);

// ---------------------------------------------------------------------------
// HTTP client

struct HttpResponse {
  int M_nCode = 0;
  std::string M_sMessage;
  std::vector<std::uint8_t> M_abyBody;
  std::string M_sProxyUsed;
  std::string M_sProtocol;
  std::string M_sCipher;
  std::string M_sCertStatus;
};

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

// The exact request bytes (request line, Host, User-Agent, the caller's
// headers, Accept, Content-Length, blank line, body). Refuses CR, LF and NUL
// in the method, target and header names and values.
qm::Result<std::vector<std::uint8_t>> buildHttpRequest(std::string_view sMethod, const RequestURL& url,
                                                       const HttpHeaders& aasHeaders,
                                                       const std::optional<std::vector<std::uint8_t>>& abyBody);

// Reads the body that follows a header block: by its Content-Length, up to
// the last chunk of a chunked body (framing kept), else to the end of the
// stream; nothing for HEAD, 1xx, 204 and 304. More than uMaxBytes is an error.
qm::Error readHttpBody(BufferedReader& r, const std::vector<std::string>& asSplitHeaders, bool bHeadRequest,
                       std::vector<std::uint8_t>& out, std::size_t uMaxBytes);

// Reads one response (header block, then the body as readHttpBody does)
// into resp's code, message and body.
qm::Error readHttpResponse(Socket& socket, HttpResponse& resp, std::size_t uMaxBodyBytes);

std::pair<HttpResponse, qm::Error> DoHttpRequest(const NetParams& params, std::string_view sMethod,
                                                 std::string_view sURL, const HttpHeaders& aasHeaders,
                                                 const std::optional<std::vector<std::uint8_t>>& abyRequestBody);

std::pair<HttpResponse, qm::Error> DoHttpRequest(const ConParams& params, std::string_view sMethod,
                                                 std::string_view sURL, const HttpHeaders& aasHeaders,
                                                 const std::optional<std::vector<std::uint8_t>>& abyRequestBody);

// The session's form: failures become error 399, a status outside
// `anRequiredRespCodes` (when given) error 558.
std::pair<HttpResponse, qm::Error> doHttpRequest(const QuelmarkConnection& con, const NetParams& params,
                                                 std::string_view sMethod, std::string_view sURL,
                                                 const HttpHeaders& aasHeaders,
                                                 const std::optional<std::vector<std::uint8_t>>& abyRequestBody,
                                                 const std::optional<std::vector<int>>& anRequiredRespCodes);

// The same with the session's own connection parameters.
std::pair<HttpResponse, qm::Error> doHttpRequest(const QuelmarkConnection& con, std::string_view sMethod,
                                                 std::string_view sURL, const HttpHeaders& aasHeaders,
                                                 const std::optional<std::vector<std::uint8_t>>& abyRequestBody,
                                                 const std::optional<std::vector<int>>& anRequiredRespCodes);

// (the provider's "error" value, error 558).
std::pair<std::string, qm::Error> parseHttpErrorResponse(const QuelmarkConnection& con, std::string_view sURL,
                                                         int nRespCode, std::string_view sRespMessage,
                                                         std::string_view sJSON);

std::string decodeURLParameter(std::string_view sInput);
std::map<std::string, std::string> parseFormData(std::string_view sFormData);

namespace netdetail {
// Small helpers shared by the network sources.
bool logOn(const NetParams& params, std::uint64_t uBit);
void logLine(std::string_view sCategory, std::string_view s);
// CR, LF or NUL anywhere.
bool hasLineBreakOrNul(std::string_view s);
// Header names whose values carry credentials.
bool isCredentialHeader(std::string_view sName);
}  // namespace netdetail

}  // namespace quelmarksql
