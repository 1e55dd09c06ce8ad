#include "quelmarksql/net/TlsSocket.h"

#include <poll.h>
#include <sys/socket.h>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <tuple>

#include "platform/Format.h"
#include "platform/OpenSSLError.h"
#include "quelmarksql/base/OSUtil.h"
#include "quelmarksql/base/StringUtil.h"
#include "quelmarksql/net/Address.h"
#include "quelmarksql/net/TLSNames.h"

namespace quelmarksql {

namespace {

// The library's error queue must be empty before an I/O call, for
// SSL_get_error judges a failure by it. Emptying it walks every slot of the
// queue, which costs more than a short read itself: it is emptied only when
// it holds an error (SSL_get_error looks no further than ERR_peek_error).
void clearErrorQueue() {
  if (ERR_peek_error() != 0) ERR_clear_error();
}

bool isTLS13Suite(std::uint16_t id) { return (id & 0xFF00) == 0x1300; }

const char* opensslGroupName(std::uint16_t id) {
  switch (id) {
    case 23: return "P-256";
    case 24: return "P-384";
    case 25: return "P-521";
    case 29: return "X25519";
    case 4588: return "X25519MLKEM768";
    default: return nullptr;
  }
}

bool isVersionReason(unsigned long e) {
  if (ERR_GET_LIB(e) != ERR_LIB_SSL) return false;
  const int r = ERR_GET_REASON(e);
  return r == SSL_R_UNSUPPORTED_PROTOCOL || r == SSL_R_NO_PROTOCOLS_AVAILABLE ||
         r == SSL_R_TLSV1_ALERT_PROTOCOL_VERSION || r == SSL_R_WRONG_VERSION_NUMBER ||
         r == SSL_R_VERSION_TOO_LOW || r == SSL_R_UNSUPPORTED_SSL_VERSION;
}

// Writes of the TCP socket beneath the TLS layer, with MSG_NOSIGNAL: the
// layer also writes while reading (an alert about a cut stream) and while
// closing (close_notify), and a peer that has gone must make that write fail
// with EPIPE, not raise SIGPIPE in the host process.
int noSignalWrite(BIO* b, const char* data, int len) {
  const int fd = static_cast<int>(BIO_get_fd(b, nullptr));
  BIO_clear_retry_flags(b);
  ssize_t n;
  do {
    n = ::send(fd, data, static_cast<std::size_t>(len), MSG_NOSIGNAL);
  } while (n < 0 && errno == EINTR);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) BIO_set_retry_write(b);
  return static_cast<int>(n);
}

// The socket method of the TLS library with the write above; everything
// else (reads, the descriptor, retries) is the library's own.
const BIO_METHOD* noSignalSocketMethod() {
  static const BIO_METHOD* const m = [] {
    const BIO_METHOD* base = BIO_s_socket();
    BIO_METHOD* mm = BIO_meth_new(BIO_TYPE_SOCKET, "socket without SIGPIPE");
    if (!mm) return base;
    BIO_meth_set_write(mm, noSignalWrite);
    BIO_meth_set_read(mm, BIO_meth_get_read(base));
    BIO_meth_set_puts(mm, BIO_meth_get_puts(base));
    BIO_meth_set_ctrl(mm, BIO_meth_get_ctrl(base));
    BIO_meth_set_create(mm, BIO_meth_get_create(base));
    BIO_meth_set_destroy(mm, BIO_meth_get_destroy(base));
    return static_cast<const BIO_METHOD*>(mm);
  }();
  return m;
}

struct CtxFree {
  void operator()(SSL_CTX* p) const { SSL_CTX_free(p); }
};
struct SslFree {
  void operator()(SSL* p) const { SSL_free(p); }
};

// Applies the settings to a new client context; an error names the setting
// the library cannot offer.
qm::Error configureContext(SSL_CTX* ctx, const TLSSettings& settings) {
  SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
  SSL_CTX_set_mode(ctx, SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  // Reads take whatever has arrived, several records at a time, rather than
  // a header and then its record: the socket waits only when the library
  // asks for more, so bytes kept in its buffer are never waited for.
  SSL_CTX_set_read_ahead(ctx, 1);
  if (settings.uMinVersion < 0x0301 || settings.uMinVersion > 0x0304 ||
      SSL_CTX_set_min_proto_version(ctx, settings.uMinVersion) != 1) {
    ERR_clear_error();
    return qm::Error::New(qm::Sprintf("TLS version %v is not available in this TLS library",
                                      TLSVersionName(settings.uMinVersion)));
  }
  if (!settings.auCiphers.empty()) {
    std::unique_ptr<SSL, SslFree> probe(SSL_new(ctx));
    if (!probe) return qm::Error::New("tls: cannot create a TLS session: " + qm::OpenSSLErrorText());
    std::string list12, list13;
    for (std::uint16_t id : settings.auCiphers) {
      const std::string name = cipherSuiteName(id);
      const unsigned char bytes[2] = {static_cast<unsigned char>(id >> 8), static_cast<unsigned char>(id & 0xFF)};
      const SSL_CIPHER* c = SSL_CIPHER_find(probe.get(), bytes);
      if (!c) {
        ERR_clear_error();
        return qm::Error::New(qm::Sprintf("TLS cipher suite %v is not available in this TLS library", name));
      }
      std::string& list = isTLS13Suite(id) ? list13 : list12;
      if (!list.empty()) list += ":";
      list += isTLS13Suite(id) ? SSL_CIPHER_standard_name(c) : SSL_CIPHER_get_name(c);
    }
    if (!list13.empty() && SSL_CTX_set_ciphersuites(ctx, list13.c_str()) != 1) {
      ERR_clear_error();
      return qm::Error::New(qm::Sprintf("TLS cipher suites %v are not available in this TLS library", list13));
    }
    if (!list12.empty() && SSL_CTX_set_cipher_list(ctx, list12.c_str()) != 1) {
      ERR_clear_error();
      return qm::Error::New(qm::Sprintf("TLS cipher suite %v is not available from this TLS library at its security level",
                                        cipherSuiteName(settings.auCiphers.front())));
    }
    // Suites the library has but refuses at its security level or for the
    // allowed versions are left out of the offer: name them.
    std::unique_ptr<SSL, SslFree> check(SSL_new(ctx));
    STACK_OF(SSL_CIPHER)* offered = check ? SSL_get1_supported_ciphers(check.get()) : nullptr;
    for (std::uint16_t id : settings.auCiphers) {
      bool found = false;
      for (int i = 0; offered && i < sk_SSL_CIPHER_num(offered); ++i) {
        if (SSL_CIPHER_get_protocol_id(sk_SSL_CIPHER_value(offered, i)) == id) found = true;
      }
      if (!found) {
        if (offered) sk_SSL_CIPHER_free(offered);
        ERR_clear_error();
        return qm::Error::New(qm::Sprintf(
            "TLS cipher suite %v is not available from this TLS library at its security level with minimum version %v",
            cipherSuiteName(id), TLSVersionName(settings.uMinVersion)));
      }
    }
    if (offered) sk_SSL_CIPHER_free(offered);
  }
  if (!settings.auCurveIDs.empty()) {
    std::string list;
    for (std::uint16_t id : settings.auCurveIDs) {
      const char* n = opensslGroupName(id);
      if (!n || SSL_CTX_set1_groups_list(ctx, n) != 1) {
        ERR_clear_error();
        return qm::Error::New(qm::Sprintf("TLS named group %v is not available in this TLS library", curveName(id)));
      }
      if (!list.empty()) list += ":";
      list += n;
    }
    if (SSL_CTX_set1_groups_list(ctx, list.c_str()) != 1) {
      ERR_clear_error();
      return qm::Error::New(qm::Sprintf("TLS named groups %v are not available in this TLS library", list));
    }
  }
  return qm::Error();
}

// The client context of the given settings (all but the server name, which
// goes on each session). Building and configuring one costs more than a
// handshake's own work on the client, so each configuration is built once.
// A configured context is only read: each session takes its own reference
// and its own copy of the settings, and the client side keeps no session
// cache, so nothing of one connection reaches the next. A configuration
// that fails is not kept: its error comes again on the next try.
qm::Result<std::shared_ptr<SSL_CTX>> clientContext(const TLSSettings& settings) {
  using Key = std::tuple<std::vector<std::uint16_t>, std::uint16_t, std::vector<std::uint16_t>>;
  constexpr std::size_t kMaxContexts = 16;
  static std::mutex mutex;
  static auto& cache = *new std::map<Key, std::shared_ptr<SSL_CTX>>;  // never destroyed: connects may run at exit
  Key key{settings.auCiphers, settings.uMinVersion, settings.auCurveIDs};
  std::lock_guard<std::mutex> lock(mutex);
  if (auto it = cache.find(key); it != cache.end()) return it->second;
  std::shared_ptr<SSL_CTX> ctx(SSL_CTX_new(TLS_client_method()), CtxFree());
  if (!ctx) return qm::Error::New("tls: cannot create a TLS context: " + qm::OpenSSLErrorText());
  if (auto e = configureContext(ctx.get(), settings)) return e;
  if (cache.size() >= kMaxContexts) cache.clear();
  cache.emplace(std::move(key), ctx);
  return ctx;
}

}  // namespace

TlsSocket::~TlsSocket() { Close(); }

std::string TlsSocket::LocalAddr() const { return m_tcp ? m_tcp->LocalAddr() : std::string(); }
std::string TlsSocket::RemoteAddr() const { return m_tcp ? m_tcp->RemoteAddr() : std::string(); }

qm::Error TlsSocket::ioWait(int sslErr, std::string_view sOp) const {
  const bool bWrite = sslErr == SSL_ERROR_WANT_WRITE;
  const bool bWriteDeadline = sOp == "write";
  if (!m_tcp || m_tcp->Fd() < 0) return qm::Error::New(qm::Sprintf("%v tls: use of closed network connection", sOp));
  return waitFd(m_tcp->Fd(), bWrite ? POLLOUT : POLLIN, bWriteDeadline, sOp);
}

qm::Result<std::unique_ptr<TlsSocket>> TlsSocket::Handshake(std::unique_ptr<TcpSocket> tcp,
                                                           const TLSSettings& settings,
                                                           const qm::ContextPtr& ctx,
                                                           std::optional<qm::Clock::time_point> deadline) {
  ERR_clear_error();
  auto made = clientContext(settings);
  if (!made) {
    tcp->Close();
    return made.error();
  }
  const std::shared_ptr<SSL_CTX> sslCtx = std::move(made.value());
  SSL* ssl = SSL_new(sslCtx.get());
  if (!ssl) {
    tcp->Close();
    return qm::Error::New("tls: cannot create a TLS session: " + qm::OpenSSLErrorText());
  }
  std::unique_ptr<TlsSocket> tls(new TlsSocket());
  tls->m_ssl = ssl;
  tls->m_sServerName = settings.sServerName;
  tls->m_tcp = std::move(tcp);
  const BIO_METHOD* method = noSignalSocketMethod();
  BIO* bio = BIO_new(method);
  if (!bio) {
    tls->m_tcp->Close();
    return qm::Error::New("tls: cannot create a TLS session: " + qm::OpenSSLErrorText());
  }
  BIO_set_fd(bio, tls->m_tcp->Fd(), BIO_NOCLOSE);
  tls->m_bNoSignalWrites = method != BIO_s_socket();
  SSL_set_bio(ssl, bio, bio);
  if (!settings.sServerName.empty() && !isLiteralIpAddress(settings.sServerName) &&
      !hasLineBreakOrNul(settings.sServerName)) {
    SSL_set_tlsext_host_name(ssl, settings.sServerName.c_str());
  }
  SSL_set_connect_state(ssl);
  tls->SetContext(ctx);
  tls->SetDeadline(deadline);
  while (true) {
    ERR_clear_error();
    const int rc = SSL_connect(ssl);
    if (rc == 1) break;
    const int se = SSL_get_error(ssl, rc);
    if (se == SSL_ERROR_WANT_READ || se == SSL_ERROR_WANT_WRITE) {
      if (auto e = tls->ioWait(se, "tls handshake")) {
        tls->m_tcp->Close();
        return e;
      }
      continue;
    }
    const unsigned long first = ERR_peek_error();
    std::string why = qm::OpenSSLErrorText();
    if (why.empty()) why = se == SSL_ERROR_SYSCALL && errno != 0 ? errnoText(errno) : std::string("EOF");
    const int seen = SSL_version(ssl);
    const bool bOldVersion = (seen > 0 && seen < 0x0303) || (first != 0 && isVersionReason(first));
    if (bOldVersion && settings.uMinVersion < 0x0303 &&
        SSL_CTX_get_security_level(sslCtx.get()) >= 1) {
      why = qm::Sprintf("%v and TLSv1.1 are not available from this TLS library at security level %v: %v",
                        TLSVersionName(0x0301), SSL_CTX_get_security_level(sslCtx.get()), why);
    }
    tls->m_tcp->Close();
    return qm::Error::New("tls: handshake failed: " + why);
  }
  tls->SetContext(nullptr);
  tls->SetDeadline(std::nullopt);
  tls->m_uVersion = static_cast<std::uint16_t>(SSL_version(ssl));
  if (const SSL_CIPHER* c = SSL_get_current_cipher(ssl)) tls->m_uCipherID = SSL_CIPHER_get_protocol_id(c);
  if (STACK_OF(X509)* chain = SSL_get_peer_cert_chain(ssl)) {
    for (int i = 0; i < sk_X509_num(chain); ++i) {
      X509* x = sk_X509_value(chain, i);
      const int n = i2d_X509(x, nullptr);
      if (n <= 0) continue;
      std::vector<std::uint8_t> der(static_cast<std::size_t>(n));
      unsigned char* p = der.data();
      i2d_X509(x, &p);
      tls->m_aabyPeerChain.push_back(std::move(der));
    }
  }
  return tls;
}

std::size_t TlsSocket::takeAhead(std::span<std::uint8_t> aby) {
  const std::size_t n = std::min(aby.size(), m_uAheadEnd - m_uAheadPos);
  std::memcpy(aby.data(), m_abyAhead.get() + m_uAheadPos, n);
  m_uAheadPos += n;
  if (m_uAheadPos == m_uAheadEnd) m_uAheadPos = m_uAheadEnd = 0;
  return n;
}

qm::Result<std::size_t> TlsSocket::Read(std::span<std::uint8_t> aby) {
  if (!m_ssl) return qm::Error::New("read tls: use of closed network connection");
  if (aby.empty()) return std::size_t{0};
  if (m_uAheadEnd > m_uAheadPos) return takeAhead(aby);
  if (m_bAwaitingAnswer) {
    m_bAwaitingAnswer = false;
    if (SSL_has_pending(static_cast<SSL*>(m_ssl)) == 0) {
      if (auto e = ioWait(SSL_ERROR_WANT_READ, "read")) return e;
    }
  }
  if (aby.size() >= kReadAhead) return readRecord(aby);
  if (!m_abyAhead) m_abyAhead = std::make_unique_for_overwrite<std::uint8_t[]>(kReadAhead);
  auto r = readRecord(std::span<std::uint8_t>(m_abyAhead.get(), kReadAhead));
  if (!r) return r;
  m_uAheadPos = 0;
  m_uAheadEnd = *r;
  return takeAhead(aby);
}

qm::Result<std::size_t> TlsSocket::readRecord(std::span<std::uint8_t> aby) {
  auto* ssl = static_cast<SSL*>(m_ssl);
  while (true) {
    clearErrorQueue();
    errno = 0;
    std::size_t n = 0;
    const int rc = SSL_read_ex(ssl, aby.data(), aby.size(), &n);
    if (rc == 1) return n;
    const int se = SSL_get_error(ssl, rc);
    if (se == SSL_ERROR_WANT_READ || se == SSL_ERROR_WANT_WRITE) {
      if (auto e = ioWait(se, "read")) return e;
      continue;
    }
    if (se == SSL_ERROR_ZERO_RETURN) return qm::ErrEndOfData();
    // The TCP connection ended without the peer's close_notify: the stream
    // was cut, which is a lost connection and no end of data (a reader of
    // data up to the end would otherwise take a cut answer for a whole one).
    const unsigned long first = ERR_peek_error();
    const bool bCut = (se == SSL_ERROR_SSL && ERR_GET_LIB(first) == ERR_LIB_SSL &&
                       ERR_GET_REASON(first) == SSL_R_UNEXPECTED_EOF_WHILE_READING) ||
                      (se == SSL_ERROR_SYSCALL && first == 0 && errno == 0);
    if (bCut) {
      ERR_clear_error();
      return qm::Error::New(qm::Sprintf("read tls %v->%v: connection closed by the peer without close_notify",
                                        LocalAddr(), RemoteAddr()));
    }
    std::string why = qm::OpenSSLErrorText();
    if (why.empty()) why = errnoText(errno);
    return qm::Error::New(qm::Sprintf("read tls %v->%v: %v", LocalAddr(), RemoteAddr(), why));
  }
}

qm::Error TlsSocket::Write(std::span<const std::uint8_t> aby) {
  if (!m_ssl) return qm::Error::New("write tls: use of closed network connection");
  auto* ssl = static_cast<SSL*>(m_ssl);
  std::size_t done = 0;
  while (done < aby.size()) {
    clearErrorQueue();
    std::size_t n = 0;
    const int rc = SSL_write_ex(ssl, aby.data() + done, aby.size() - done, &n);
    if (rc == 1) {
      done += n;
      m_bAwaitingAnswer = true;
      continue;
    }
    const int se = SSL_get_error(ssl, rc);
    if (se == SSL_ERROR_WANT_READ || se == SSL_ERROR_WANT_WRITE) {
      if (auto e = ioWait(se, "write")) return e;
      continue;
    }
    std::string why = qm::OpenSSLErrorText();
    if (why.empty()) why = errno ? errnoText(errno) : std::string("EOF");
    return qm::Error::New(qm::Sprintf("write tls %v->%v: %v", LocalAddr(), RemoteAddr(), why));
  }
  return qm::Error();
}

void TlsSocket::Close() {
  if (m_ssl) {
    auto* ssl = static_cast<SSL*>(m_ssl);
    if (m_tcp && m_tcp->Fd() >= 0 && SSL_is_init_finished(ssl)) {
      ERR_clear_error();
      SSL_shutdown(ssl);  // one non-blocking attempt to send close_notify
    }
    ERR_clear_error();
    SSL_free(ssl);
    m_ssl = nullptr;
  }
  if (m_tcp) m_tcp->Close();
}

std::pair<std::string, std::string> getTLSProtocol(const Socket* socket) {
  const auto* tls = dynamic_cast<const TlsSocket*>(socket);
  if (!tls) return {"plain", ""};
  return {TLSVersionName(tls->NegotiatedVersion()), cipherSuiteName(tls->NegotiatedCipherID())};
}

}  // namespace quelmarksql
