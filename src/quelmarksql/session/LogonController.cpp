/*
 * Takes a connected socket to a logged-on session. logonSteps holds the order: configuration
 * exchange, identity-provider flows, security context, Assign, single-sign-on round trips,
 * Connect. Each step works on the QuelmarkConnection they share and may use what an earlier one
 * stored there, such as the gateway's and database's capabilities, the mechanism and logon data,
 * or the session number, so the order cannot be changed freely. The first error ends the logon,
 * and m_bLoggedOn is set only at the end of the Connect exchange. A reconnection takes the same
 * path with other message kinds, nonce and request number.
 */
#include "quelmarksql/session/LogonController.h"

#include <nlohmann/json.hpp>

#include "hwquelgss/Davudor.h"
#include "quelmarksql/base/ByteSliceUtil.h"
#include "quelmarksql/session/ClientAttributes.h"
#include "quelmarksql/session/ConfigExchange.h"
#include "quelmarksql/session/ConnectThread.h"
#include "quelmarksql/session/IdentityProviderLogon.h"
#include "quelmarksql/errors/ErrorUtil.h"
#include "quelmarksql/base/Log.h"
#include "quelmarksql/errors/Messages.h"
#include "quelmarksql/net/Address.h"
#include "quelmarksql/net/Resolver.h"
#include "quelmarksql/net/Socket.h"
#include "quelmarksql/session/Exchange.h"
#include "quelmarksql/session/NetworkIO.h"
#include "quelmarksql/wire/ProtocolNames.h"
#include "quelmarksql/session/QuelmarkConnection.h"
#include "quelmarksql/wire/StatusParcels.h"

namespace quelmarksql {

namespace {

void logonDebugLine(const QuelmarkConnection& con, const std::string& s) {
  if (hasLog(&con, LOG_DEBUG)) logMsg(LOG_TAG_DRIVER, "DEBUG", s);
}

// A quote inside the text is doubled so that it does not end the quoted value: a"b becomes "a""b".
std::string quoteDouble(const std::string& s) {
  std::string r = "\"";
  for (char c : s) {
    if (c == '"') r += '"';
    r += c;
  }
  return r + "\"";
}

std::string quoteSingle(const std::string& s) {
  std::string r = "'";
  for (char c : s) {
    if (c == '\'') r += '\'';
    r += c;
  }
  return r + "'";
}

qm::Error securityError(QuelmarkConnection& con, const hwquelgss::QmgssStatus& st) {
  return makeChainedSecurityError(&con, st.Major, st.Minor, st.Err);
}

// A type of its own lets isLogonInternalError recognise these failures by a cast, whatever their
// text says.
class LogonInternalFailure : public qm::ErrorObject {
 public:
  explicit LogonInternalFailure(std::string s) : m_s(std::move(s)) {}
  const std::string& Text() const override { return m_s; }

 private:
  std::string m_s;
};

// The shape of the logon data for the debug log: its length, whether it is
// a token, and the decoded header and payload of a signed token. The logon
// data itself and the token's signature are never logged.
void logTokenShape(const QuelmarkConnection& con) {
  const std::string& d = con.m_sLogDataForQMGSS;
  constexpr std::string_view kPrefix = "token=";
  // rfind from position 0 can match only at the very start, so this is a prefix test that does not
  // search the rest.
  const bool bToken = d.rfind(kPrefix, 0) == 0;
  std::vector<std::string_view> parts;
  if (bToken) {
    std::string_view t = std::string_view(d).substr(kPrefix.size());
    // Splits at each dot and keeps empty pieces: "a.b.c" gives three parts, and so does "a..c".
    // The last piece has no dot after it and ends the loop.
    for (std::size_t b = 0;;) {
      const std::size_t e = t.find('.', b);
      parts.push_back(t.substr(b, e == std::string_view::npos ? std::string_view::npos : e - b));
      if (e == std::string_view::npos) break;
      b = e + 1;
    }
  }
  logMsg(LOG_TAG_DRIVER, "DEBUG",
         qm::Sprintf("LOGMECH=%v m_sLogMechForQMGSS=%v m_sLogDataForQMGSS length=%v token=%v parts=%v",
                     con.m_params.M_sLogMech, con.m_sLogMechForQMGSS, d.size(), bToken, parts.size()));
  // A signed token has exactly three parts. The loop below stops after the first two, which keeps
  // the signature out of its reach.
  if (parts.size() != 3) return;
  const char* labels[] = {"JWTHeader", "JWTPayload"};
  for (int i = 0; i < 2; ++i) {
    auto raw = smartDecodeBase64(parts[static_cast<std::size_t>(i)]);
    if (!raw) {
      logMsg(LOG_TAG_DRIVER, "DEBUG",
             qm::Sprintf("LOGMECH=%v cannot decode %v: %v", con.m_sLogMechForQMGSS, labels[i], raw.error()));
      continue;
    }
    // With exceptions switched off, bad JSON comes back as a discarded value, so a token that is
    // not JSON costs a log line and not the logon.
    auto j = nlohmann::json::parse(raw->begin(), raw->end(), nullptr, false);
    if (j.is_discarded()) {
      logMsg(LOG_TAG_DRIVER, "DEBUG",
             qm::Sprintf("LOGMECH=%v cannot decode %v: not JSON", con.m_sLogMechForQMGSS, labels[i]));
      continue;
    }
    // The replace handler matters: by default dump throws on text that is not valid UTF-8.
    logMsg(LOG_TAG_DRIVER, "DEBUG",
           qm::Sprintf("%v=%v", labels[i], j.dump(2, ' ', false, nlohmann::json::error_handler_t::replace)));
  }
}

// The first name a reverse lookup of the socket's remote address gives,
// trailing dots removed; the host parameter when there is none, or when the
// logon's context ends first.
std::string reverseLookupHost(const QuelmarkConnection& con, const Socket& sock, const std::string& sDefault,
                              const qm::ContextPtr& ctx) {
  const std::string sAddr = hostFromAddr(sock.RemoteAddr());
  const auto t0 = std::chrono::steady_clock::now();
  // The lambda holds its own copy of the address and so does not depend on this call's locals.
  const LookupAnswer r = lookupWithin([sAddr] { return reverseLookup(sAddr); }, std::nullopt, ctx,
                                      qm::Sprintf("lookup %v", sAddr), "address " + sAddr);
  if (hasLog(&con, LOG_TIMING)) {
    const std::string sElapsed = qm::Sprintf(
        "%d ms", std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count());
    logMsg(LOG_TAG_DRIVER, "TIMING",
           qm::Sprintf("Reverse lookup for %v took %v and returned %v", sAddr, sElapsed,
                       r ? qm::Sprintf("%v address(es) %v", 1, r->front()) : qm::Sprintf("error %v", r.error())));
  }
  return r ? r->front() : sDefault;
}

qm::Error logonMalformed(std::string_view s) { return makeLogonInternalError(std::string(s)); }

void logParcel(const QuelmarkConnection& con, std::size_t i, std::size_t n, std::uint16_t f) {
  if (!hasLog(&con, LOG_DEBUG)) return;
  std::string_view sName = flavorName(f);
  logMsg(LOG_TAG_DRIVER, "DEBUG", qm::Sprintf("Parcel %v of %v %v %v", i + 1, n, sName.empty() ? "unknown" : sName, f));
}

// The token of a PCLSSORESP parcel.
qm::Result<Bytes> ssoToken(ByteView parcel) {
  auto body = parcelBody(parcel);
  if (!body) return logonMalformed(body.error().Text());
  if (body->size() < 6) return logonMalformed("SSO Response parcel shorter than 6 bytes");
  // The token's length stands big-endian at offset 4 and the token starts at 6. A body of 10 bytes
  // can hold a length of at most 4; a length of 5 is refused before anything is copied.
  const std::uint16_t n = getUint16BE(*body, 4);
  if (body->size() < 6u + n) return logonMalformed("SSO Response token runs past its parcel");
  return Bytes(body->begin() + 6, body->begin() + 6 + n);
}

Bytes ssoRequestParcel(std::uint8_t uTrip, const Bytes& token) {
  // Four bytes precede the token: the trip number in the second, the length big-endian in the last
  // two. A token of 300 bytes gives 1 and 44 there.
  std::uint8_t head[4] = {0, uTrip, 0, 0};
  putUint16BE(head, 2, static_cast<std::uint16_t>(token.size()));
  return makeParcel(PCLSSOREQ, {ByteView(head), ByteView(token)});
}

}  // namespace

qm::Error makeLogonInternalError(std::string sText) {
  return qm::Error(std::make_shared<LogonInternalFailure>(std::move(sText)));
}

bool isLogonInternalError(const qm::Error& err) {
  return dynamic_cast<const LogonInternalFailure*>(err.Object()) != nullptr;
}

// Each level builds on the one before and needs both the gateway and the database. When both have
// control data and the recoverable protocol but only the gateway has redrive, the result is 2.
std::uint32_t databaseCapableOfRedriveLevel(const QuelmarkConnection& con) {
  const auto& g = con.m_gtwConfig;
  const auto& c = con.m_config;
  if (!(g.M_bControlData && c.M_uControlDataSupport)) return 0;
  if (!(g.M_bRecoverableProtocol && c.M_uRNPSupport)) return 1;
  if (!(g.M_bRedrive && c.M_uRedriveSupport)) return 2;
  return 3;
}

std::string composeCredString(QuelmarkConnection& con) {
  const bool bGen = con.m_pSecurity && con.m_pSecurity->GssGenCredFromLogon();
  std::string sUser = con.m_params.M_sUserName;
  std::string sPass = con.m_params.M_sPassword;
  const std::string& sAcct = con.m_params.M_sAccount;
  // User and password are dropped together when they must not travel in the message or when the
  // security context makes the credentials itself. The account is still sent.
  if (con.m_bNoTransmitCredentials || bGen) sUser.clear(), sPass.clear();
  logonDebugLine(con, qm::Sprintf("composeCredString: m_bNoTransmitCredentials=%v bGenCredFromLogon=%v user=%v account=%v "
                             "password length=%v",
                             con.m_bNoTransmitCredentials, bGen, sUser, sAcct, sPass.size()));
  std::string s;
  if (!sUser.empty()) s += quoteDouble(sUser);
  // Places are told apart by commas, so a missing value must leave its comma. User ab, password cd
  // and account x give "ab","cd",'x'; the account alone gives ,,'x'; the user alone gives "ab"
  // with no comma.
  if (!sPass.empty() || !sAcct.empty()) s += ",";
  if (!sPass.empty()) s += quoteDouble(sPass);
  if (!sAcct.empty()) s += "," + quoteSingle(sAcct);
  return s;
}

// One step of the security handshake. No input token means the opening call. Major 0 is complete
// and 1 asks for another round; anything else becomes r.err and leaves the output token unset. A
// completed call can still return a token that has to be sent.
GssCallResult doGssCall(QuelmarkConnection& con, const Bytes* pInputToken) {
  GssCallResult r;
  if (pInputToken) logonDebugLine(con, qm::Sprintf("doGssCall input token length=%v", pInputToken->size()));
  else logonDebugLine(con, "doGssCall input token is nil");
  hwquelgss::Bytes out;
  hwquelgss::ByteSpan in = pInputToken ? hwquelgss::ByteSpan(*pInputToken) : hwquelgss::ByteSpan();
  hwquelgss::QmgssStatus st = con.m_pSecurity->GssCall(in, out);
  if (st.Major == 0) {
    r.bComplete = true;
    logonDebugLine(con, "GssCall SUCCESS - Complete");
  } else if (st.Major == 1) {
    logonDebugLine(con, "GssCall SUCCESS - Continue needed");
  } else {
    r.err = securityError(con, st);
    return r;
  }
  r.abyOutputToken.assign(out.begin(), out.end());
  logonDebugLine(con, qm::Sprintf("doGssCall abyOutputToken length=%v", r.abyOutputToken.size()));
  return r;
}

void parseAssignResponse(QuelmarkConnection& con, ByteView message) {
  if (message.size() < MESSAGE_HEADER_SIZE) return;
  // The number comes from the message header, so it is stored before any parcel is looked at, even
  // when the answer carries a failure.
  con.m_uSessionNumber = getUint32BE(message, MSG_OFS_SESSION);
  logonDebugLine(con, qm::Sprintf("Session Number = %v", con.m_uSessionNumber));
  auto parcels = getParcelHeadersFromCurrent(message.subspan(MESSAGE_HEADER_SIZE));
  if (parcels.empty()) return;
  auto h = readParcelHeader(parcels[0]);
  if (!h || h->uCookedFlavor != PCLASSIGNRSP) return;
  auto body = parcelBody(parcels[0]);
  // The host id is the two bytes at offset 92, hence the minimum of 94. A shorter body is passed
  // over silently here; assignExchange has already refused it by then.
  if (body && body->size() >= 94) con.m_uHostID = getUint16BE(*body, 92);
}

// Builds ten fixed bytes, and an eleventh when the database supports it. An option that does not
// apply stays a zero byte and is not written as 'N'.
Bytes makeSessionOptionsBody(const QuelmarkConnection& con) {
  const std::string& t = con.m_params.M_sTMode;
  Bytes b(10, 0);
  b[0] = t == "ANSI" ? 'A' : t == "QUEL" ? 'T' : 'D';
  b[1] = 'N';
  b[2] = 'N';
  b[3] = 'D';
  b[4] = 'E';
  b[5] = con.m_config.M_uCheckWorkloadSupport ? '1' : 0;
  b[6] = (con.m_params.M_uRedrive >= 4 && databaseCapableOfRedriveLevel(con) >= 3) ? 'Y' : 0;
  // Redrive is requested only when the parameter is at least 4 and gateway and database together
  // reach level 3.
  b[8] = 1;
  // This byte is appended only for a database that announced the support, so others get the
  // ten-byte form.
  if (con.m_config.M_uVSDSupport) b.push_back(con.m_params.M_bLocalCatalog ? 'Y' : 'N');
  return b;
}

Bytes makeConnectBody(const QuelmarkConnection& con) {
  Bytes b = fixedWidthBytes(con.m_params.M_sPartition, 16, ' ');
  // The partition name fills bytes 0 to 15. The eight added zero bytes take the sequence number at
  // 16 and the connect function at 20; 22 and 23 stay zero.
  b.resize(24, 0);
  putUint32BE(b, 16, con.m_params.M_uLogonSequenceNumber);
  putUint16BE(b, 20, con.m_params.M_uConnectFunction);
  return b;
}

namespace {
qm::Error logonSteps(QuelmarkConnection& con, Socket* socket, const qm::ContextPtr& ctx,
                     const std::optional<Reconnect>& reconnect);
}  // namespace

// Wraps logonSteps in trace lines and passes its error on unchanged. A socket given by the caller
// means a configuration-only run on that socket.
qm::Error logonController(QuelmarkConnection& con, Socket* socket, const qm::ContextPtr& ctx,
                          const std::optional<Reconnect>& reconnect, qm::SourceLocation where) {
  TraceScope trace(hasLog(&con, LOG_TRACE), where);
  if (trace)
    trace.Enter(qm::Sprintf("logonController %v configOnly=%v reconnect=%v", con.String(), socket != nullptr,
                            reconnect.has_value()));
  qm::Error err = logonSteps(con, socket, ctx, reconnect);
  if (trace)
    trace.Leave(qm::Sprintf("logonController %v m_bLoggedOn=%v err=%v", con.String(), con.m_bLoggedOn, err));
  return err;
}

namespace {

// The configuration exchange on `sock`: the Config request and the new
// records.
qm::Error exchangeConfiguration(QuelmarkConnection& con, Socket* sock, const qm::ContextPtr& ctx,
                                std::uint64_t uConfigNonce) {
  if (!sock) return makeBadConnectionError(&con, {}, E_570);
  auto resp = configMessageHandshake(con, sock, ctx, uConfigNonce);
  if (!resp) return resp.error();
  return processConfigResponse(con, *resp, sock->IsTLS());
}

// The mechanism and logon data handed to the security context, after the
// identity-provider flows the mechanism needs.
qm::Error takeLogonMechanism(QuelmarkConnection& con, const qm::ContextPtr& ctx) {
  // A missing security context is tolerated up to here, because a logon with mechanism NONE or in
  // token mode ends before one is needed. initSecurityContext refuses it.
  if (con.m_pSecurity) logonDebugLine(con, qm::Sprintf("Available mechs %v", con.m_pSecurity->FormatAvailableMechs()));
  // The flows may rewrite both fields, so each logon starts them again from the parameters and not
  // from what an earlier logon left.
  con.m_sLogMechForQMGSS = con.m_params.M_sLogMech;
  con.m_sLogDataForQMGSS = con.m_params.M_sLogData;
  logonDebugLine(con, qm::Sprintf("LOGMECH=%v logdata length=%v", con.m_sLogMechForQMGSS, con.m_sLogDataForQMGSS.size()));
  qm::Error err = doAllNeededOIDCFlows(con, ctx);
  logonDebugLine(con, qm::Sprintf("LOGMECH=%v logdata length=%v after: m_setTokenFinders.Len=%v", con.m_sLogMechForQMGSS,
                             con.m_sLogDataForQMGSS.size(), con.m_setTokenFinders->Len()));
  return err;
}

// The gateway drops a connection that idles past its deadline before the
// logon: when the logon has taken that long, start again on a new socket.
qm::Error renewSocketPastGatewayDeadline(QuelmarkConnection& con, Socket*& sock, bool bConfigOnly,
                                         const qm::ContextPtr& ctx, std::uint64_t uConfigNonce,
                                         std::chrono::steady_clock::time_point tStart) {
  const auto elapsedMs = [&] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - tStart).count();
  };
  const std::int64_t nDeadlineMs = static_cast<std::int64_t>(con.m_params.M_uGatewayDeadline) * 1000;
  // A deadline of 0 turns the renewal off. The comparison is strict: with a deadline of 30
  // seconds, 30000 ms keeps the socket and 30001 ms renews it.
  if (nDeadlineMs == 0 || bConfigOnly || !sock || elapsedMs() <= nDeadlineMs) return {};
  if (hasLog(&con, LOG_TIMING))
    logMsg(LOG_TAG_DRIVER, "TIMING",
           qm::Sprintf("Gateway deadline %v ms exceeded by %v ms, will close socket on local port %v and reconnect",
                       nDeadlineMs, elapsedMs() - nDeadlineMs, portFromAddr(sock->LocalAddr())));
  const auto tClose = std::chrono::steady_clock::now();
  closeSocket(con, false);
  qm::Error err = connectToHost(con, ctx, std::nullopt);
  if (!err.IsNil()) return err;
  // sock is a reference to the caller's pointer, so logonSteps goes on with the new socket. The
  // old pointer must not be used after the close.
  sock = con.m_socket.get();
  // The new connection needs its own configuration handshake before the logon can go on. Only its
  // success counts here: the answer is not passed to processConfigResponse, which already ran for
  // the first socket.
  auto resp = configMessageHandshake(con, sock, ctx, uConfigNonce);
  if (!resp) return resp.error();
  if (hasLog(&con, LOG_TIMING))
    logMsg(LOG_TAG_DRIVER, "TIMING",
           qm::Sprintf("Reconnecting socket on local port %v took %v ms", portFromAddr(sock->LocalAddr()),
                       std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - tClose)
                           .count()));
  return {};
}

// The security context set up for the mechanism (user, character set,
// negotiation level, host, credentials) and its first call, whose token the
// Assign message carries.
qm::Error initSecurityContext(QuelmarkConnection& con, const Socket& sock, const qm::ContextPtr& ctx,
                              GssCallResult& call) {
  const ConParams& p = con.m_params;
  if (!con.m_pSecurity) return qm::Error::New("no security context");
  if (hasLog(&con, LOG_DEBUG)) logTokenShape(con);

  // Mechanism, character set and negotiation level are all set before GssInit, and the first call
  // that does not return 0 ends the setup.
  hwquelgss::QmgssStatus st = con.m_pSecurity->GssSetUserMechInfo(con.m_sLogMechForQMGSS, con.m_sLogDataForQMGSS);
  if (st.Major != 0) return securityError(con, st);
  logonDebugLine(con, "GssSetUserMechInfo SUCCESS");
  st = con.m_pSecurity->GssSetMechCharSet(hwquelgss::DAVUDOR_CS_UTF8_CODE);
  if (st.Major != 0) return securityError(con, st);
  logonDebugLine(con, "GssSetMechCharSet SUCCESS");
  st = con.m_pSecurity->GssSetGtwNegomechLevel(con.m_gtwConfig.M_uNegoMech);
  if (st.Major != 0) return securityError(con, st);
  logonDebugLine(con, "GssSetGtwNegomechLevel SUCCESS");

  std::string sHost = p.M_sHostName;
  // Kerberos names a service by its host, so an address or alias in the host parameter may not
  // match; the name found for the connected address is used in its place.
  if (con.m_sLogMechForQMGSS == "KRB5" || con.m_sLogMechForQMGSS == "QMNEGO") {
    sHost = reverseLookupHost(con, sock, sHost, ctx);
    // An ended context makes the lookup fall back to the host parameter just as a failed lookup
    // does. Without this check the logon would carry on after its cancel or time-out.
    if (ctx && ctx->Done()) return makeInterruptError(&con, ctx->Err(), false);
  }
  logonDebugLine(con, qm::Sprintf("Using hostname %v", sHost));
  // An empty value stays empty and does not become a pair of quotes, which the tests below would
  // take for a value.
  const std::string sUser = p.M_sUserName.empty() ? std::string() : quoteDouble(p.M_sUserName);
  const std::string sPass = p.M_sPassword.empty() ? std::string() : quoteDouble(p.M_sPassword);
  // QM2 needs both user and password. LDAP accepts logon data in their place, so it fails only
  // when one of them is missing and the logon data is empty too.
  if (con.m_sLogMechForQMGSS == "QM2" && (sUser.empty() || sPass.empty())) return makeDriverError(&con, {}, E_544);
  if (con.m_sLogMechForQMGSS == "LDAP" && (sUser.empty() || sPass.empty()) && con.m_sLogDataForQMGSS.empty())
    return makeDriverError(&con, {}, E_545);
  std::uint32_t uMaxToken = 0;
  st = con.m_pSecurity->GssInit(sHost, sUser, sPass, uMaxToken);
  if (st.Major != 0) return securityError(con, st);
  logonDebugLine(con, "GssInit SUCCESS");

  call = doGssCall(con, nullptr);
  return call.err;
}

// The Assign (or Reassign) exchange: the session number and host id, and
// the server's first single-sign-on token.
qm::Result<Bytes> assignExchange(QuelmarkConnection& con, const qm::ContextPtr& ctx, std::uint8_t uAssignKind,
                                 std::uint64_t uConfigNonce, const GssCallResult& call) {
  NetworkIO ioAssign;
  ioAssign.ctx = ctx;
  Bytes assign(32, 0);
  // The opening token travels with trip number 0, and singleSignOnExchanges goes on from 2. The
  // request number is 0, as for every message of a new session's logon.
  ioAssign.abyMsgToSend = makeMessage(con, MESSAGE_CLASS_REQUEST, uAssignKind, uConfigNonce, 0,
                                      std::vector<Bytes>{makeParcel(PCLASSIGN, {ByteView(assign)}),
                                                         ssoRequestParcel(0, call.abyOutputToken)});
  ExchangeResult r = sendAndReceive(con, ioAssign);
  if (!r.err.IsNil()) return r.err;
  if (r.message.size() < MESSAGE_HEADER_SIZE) return logonMalformed("Assign response shorter than its header");
  {
    // Checked ahead of parseAssignResponse, which ignores a short parcel and would leave the host
    // id unset without telling anyone.
    auto first = getParcelHeadersFromCurrent(ByteView(r.message).subspan(MESSAGE_HEADER_SIZE));
    if (!first.empty()) {
      auto h = readParcelHeader(first[0]);
      if (h && h->uCookedFlavor == PCLASSIGNRSP) {
        auto body = parcelBody(first[0]);
        if (!body || body->size() < 94) return logonMalformed("Assign Response parcel shorter than 94 bytes");
      }
    }
  }
  parseAssignResponse(con, r.message);
  std::optional<Bytes> resp;
  auto parcels = getParcelHeadersFromCurrent(ByteView(r.message).subspan(MESSAGE_HEADER_SIZE));
  for (std::size_t i = 0; i < parcels.size(); ++i) {
    auto h = readParcelHeader(parcels[i]);
    if (!h) return logonMalformed(h.error().Text());
    logParcel(con, i, parcels.size(), h->uCookedFlavor);
    // Parcels are taken in order, so a failure or error parcel ends the exchange even when a token
    // was read before it.
    if (h->uCookedFlavor == PCLFAILURE || h->uCookedFlavor == PCLERROR)
      return makeChainedDatabaseError(&con, {}, *currentParcel(parcels[i]));
    if (h->uCookedFlavor == PCLSSORESP) {
      auto t = ssoToken(parcels[i]);
      if (!t) return t.error();
      resp = std::move(*t);
    }
  }
  // The server's token is required even when the first security call already completed the
  // context.
  if (!resp) return makeDriverError(&con, {}, E_437);
  return std::move(*resp);
}

// The single-sign-on exchanges until the security context is complete.
qm::Error singleSignOnExchanges(QuelmarkConnection& con, const qm::ContextPtr& ctx, const Bytes& abyFirstToken) {
  // Trips are numbered 2, 4, 6 and so on, one number for each token sent.
  std::uint8_t uTrip = 2;
  GssCallResult call = doGssCall(con, &abyFirstToken);
  for (;;) {
    if (!call.err.IsNil()) return call.err;
    if (call.abyOutputToken.empty()) return {};
    NetworkIO io;
    io.ctx = ctx;
    io.abyMsgToSend = makeMessage(con, MESSAGE_CLASS_REQUEST, MESSAGE_KIND_SSO, NEW_CRYPTO_NONCE, 0,
                                  std::vector<Bytes>{ssoRequestParcel(uTrip, call.abyOutputToken)});
    ExchangeResult rs = sendAndReceive(con, io);
    if (!rs.err.IsNil()) return rs.err;
    if (rs.message.size() < MESSAGE_HEADER_SIZE) return logonMalformed("SSO response shorter than its header");
    std::optional<Bytes> tok;
    auto parcels = getParcelHeadersFromCurrent(ByteView(rs.message).subspan(MESSAGE_HEADER_SIZE));
    for (std::size_t i = 0; i < parcels.size(); ++i) {
      auto h = readParcelHeader(parcels[i]);
      if (!h) return logonMalformed(h.error().Text());
      logParcel(con, i, parcels.size(), h->uCookedFlavor);
      if (h->uCookedFlavor == PCLFAILURE) return makeChainedDatabaseError(&con, {}, *currentParcel(parcels[i]));
      if (h->uCookedFlavor == PCLSSORESP) {
        auto t = ssoToken(parcels[i]);
        if (!t) return t.error();
        // Counts the server tokens received in this loop; logonSteps sets it to zero beforehand,
        // and the Assign answer's token is not counted.
        ++con.m_nDHKE;
        tok = std::move(*t);
      }
    }
    if (!tok) return makeDriverError(&con, {}, E_436);
    // Completion is tested only after the token was sent and answered, because the call that
    // completes the context can still produce one the server needs. Testing it earlier would drop
    // that token.
    if (call.bComplete) return {};
    call = doGssCall(con, &*tok);
    uTrip = static_cast<std::uint8_t>(uTrip + 2);
  }
}

// The Connect (or Reconnect) exchange: credentials, session options and
// client attributes; the session is logged on when it succeeds.
qm::Error connectExchange(QuelmarkConnection& con, const qm::ContextPtr& ctx, std::uint8_t uConnectKind,
                          std::uint32_t uConnectRequest) {
  const ConParams& p = con.m_params;
  if (p.M_sTMode.empty()) return logonMalformed("empty tmode");
  const std::string sCred = composeCredString(con);
  Bytes sessopt = makeSessionOptionsBody(con);
  Bytes connect = makeConnectBody(con);
  std::vector<Bytes> parcels{
      makeParcel(PCLLOGON, {ByteView(reinterpret_cast<const std::uint8_t*>(sCred.data()), sCred.size())}),
      makeParcel(PCLSESSOPT, {ByteView(sessopt)}), makeParcel(PCLCONNECT, {ByteView(connect)})};
  const std::uint8_t uCAS = con.m_config.M_uClientAttributesParcelSupport;
  // Level 0 sends only the text line, level 1 both the line and the attributes parcel, and level 2
  // or more only the parcel.
  if (uCAS < 2) {
    const std::string sLine = composeClientLine(con);
    parcels.push_back(makeParcel(PCLDATA, {ByteView(reinterpret_cast<const std::uint8_t*>(sLine.data()), sLine.size())}));
  }
  if (uCAS != 0) parcels.push_back(composeClientAttributesParcel(con));
  NetworkIO ioConnect;
  ioConnect.ctx = ctx;
  ioConnect.abyMsgToSend = makeMessage(con, MESSAGE_CLASS_REQUEST, uConnectKind, NEW_CRYPTO_NONCE, uConnectRequest,
                                       parcels);
  ExchangeResult rc = sendAndReceive(con, ioConnect);
  if (!rc.err.IsNil()) return rc.err;
  // Nothing of the answer is recorded until its status is known to be good.
  qm::Error err = processMessageSuccessOrError(con, rc.message, true);
  if (!err.IsNil()) return err;
  // The requested number is stored first, so that a PCLLSN parcel in the answer is processed after
  // it and is not overwritten.
  con.m_uLogonSequenceNumber = p.M_uLogonSequenceNumber;
  for (ByteView pv : getParcelHeadersFromCurrent(ByteView(rc.message).subspan(MESSAGE_HEADER_SIZE))) {
    auto h = readParcelHeader(pv);
    // The logon has already succeeded, so an unreadable parcel header only ends this search.
    if (!h) break;
    if (h->uCookedFlavor == PCLLSN) {
      qm::Error e = processLSNParcel(con, pv);
      if (!e.IsNil()) return e;
    }
  }
  // Set last: an error on any path above returns without marking the session as logged on.
  con.m_bLoggedOn = true;
  return {};
}

qm::Error logonSteps(QuelmarkConnection& con, Socket* socket, const qm::ContextPtr& ctx,
                     const std::optional<Reconnect>& reconnect) {
  const auto tStart = std::chrono::steady_clock::now();
  Socket* sock = socket ? socket : con.m_socket.get();
  const std::uint8_t uAssignKind = reconnect ? MESSAGE_KIND_REASSIGN : MESSAGE_KIND_ASSIGN;
  const std::uint8_t uConnectKind = reconnect ? MESSAGE_KIND_RECONNECT : MESSAGE_KIND_CONNECT;
  // A new session's Config and Assign each take the session's next nonce
  // (makeMessage resolves NEW_CRYPTO_NONCE every time); a reconnection sends
  // both with the nonce the session had reached.
  const std::uint64_t uConfigNonce = reconnect ? reconnect->uCryptoNonce : NEW_CRYPTO_NONCE;
  const std::uint32_t uConnectRequest = reconnect ? reconnect->uRequestNumber : 0;
  // With this host name there is no database to talk to: only the identity-provider flows run, and
  // the function returns before anything uses a socket.
  const bool bNoHost = con.m_params.M_sHostName == "-none";

  if (!bNoHost) {
    if (qm::Error err = exchangeConfiguration(con, sock, ctx, uConfigNonce)) return err;
    if (socket) return {};  // a configuration-only logon
  }
  // Has to follow the configuration exchange, whose gateway records name the identity provider the
  // flows turn to.
  if (qm::Error err = takeLogonMechanism(con, ctx)) return err;
  if (bNoHost) return {};
  // Placed after the flows because they can wait long, for instance on a user at a browser, while
  // the gateway's deadline runs from tStart.
  if (qm::Error err = renewSocketPastGatewayDeadline(con, sock, socket != nullptr, ctx, uConfigNonce, tStart))
    return err;
  // These logons end in success without a session: m_bLoggedOn is not set, and no Assign or
  // Connect is sent.
  if (con.m_sLogMechForQMGSS == "NONE" || con.m_params.M_bTokenMode) return {};

  GssCallResult call;
  if (qm::Error err = initSecurityContext(con, *sock, ctx, call)) return err;
  qm::Result<Bytes> token = assignExchange(con, ctx, uAssignKind, uConfigNonce, call);
  if (!token) return token.error();
  con.m_nDHKE = 0;
  // A context completed by its first call needs no round trips, and the server's token is then not
  // fed back to it.
  if (!call.bComplete) {
    if (qm::Error err = singleSignOnExchanges(con, ctx, *token)) return err;
  }
  logonDebugLine(con, qm::Sprintf("con.m_nDHKE=%v", con.m_nDHKE));
  std::string sMech;
  // The name serves only the debug log, yet a failure to get it ends the logon before credentials
  // are sent.
  hwquelgss::QmgssStatus st = con.m_pSecurity->GssGetActualMechName(sMech);
  if (st.Major != 0) return securityError(con, st);
  logonDebugLine(con, qm::Sprintf("GssGetActualMechName SUCCESS sMechName=%v", sMech));
  return connectExchange(con, ctx, uConnectKind, uConnectRequest);
}

}  // namespace

}  // namespace quelmarksql
