/*
 * Runs the client side of a JWT logon as a state machine over completionStatus. gsspAcquireCred
 * must first store the token text, since both exchange paths refuse an empty principalName.
 * gsspInitSecContext then either agrees keys with the server and sends the JWT protected by them,
 * or, when the bypass service is requested, sends it in the first token and waits for the server's
 * confirmation. The keyed path fills cI and peerCapabilities, which gsspWrap and gsspUnwrap use
 * afterwards; the bypass path sets bCIBypass, which makes both refuse.
 */
#include "hwquelgss/Gssp2Jwt.h"

#include "hwquelgss/Gssp2JwtToken.h"
#include "hwquelgss/GsspQop.h"
#include "hwquelgss/GsspContextUtil.h"
#include "hwquelgss/MajorStatus.h"
#include "hwquelgss/MinorStatusConst.h"
#include "hwquelgss/QmrkCrypto.h"

namespace hwquelgss {

namespace {

constexpr std::string_view kTokenKey = "token=";

}  // namespace

std::unique_ptr<gssp> newJwtSecContext(QmgssLogger* logger, const std::shared_ptr<mechanismInfo>& mi) {
  return std::make_unique<jwtSecContext>(logger, mi);
}

// The logger is kept as a plain pointer and not owned, so it must outlive the context. A null
// mechInfo is accepted: cI then keeps its defaults and RequestFlags yields 0.
jwtSecContext::jwtSecContext(QmgssLogger* lg, std::shared_ptr<mechanismInfo> mi)
    : mechInfo(std::move(mi)), logger(lg) {
  // Tests the member because the parameter mi has already been moved from.
  if (mechInfo) {
    const mechanismProperties& p = mechInfo->mechProperties;
    cI.conf = p.ConfidentialityDesired;
    cI.integ = p.IntegrityDesired;
    cI.replay = p.ReplayDetection;
    cI.sequence = p.OutOfSequenceDetection;
  }
}

std::string jwtSecContext::String() const { return qm::Sprintf("jwtSecContext:%p", static_cast<const void*>(this)); }

// Takes the text between the key and the next blank. In "user=x token=abc z" the key is at 7, so
// start is 13, end is 16 and the token is "abc".
QmgssStatus jwtParseToken(QmgssLogger* logger, std::string_view desiredName, std::string& token) {
  QmgssTrace trace(logger, "jwtParseToken");
  // Cleared first so that a failure leaves an empty token; gsspAcquireCred relies on this when it
  // stores the token before checking the status.
  token.clear();
  const std::size_t at = desiredName.find(kTokenKey);
  if (at == std::string_view::npos) {
    qmgssDebugf(logger, "jwtParseToken: token missing from content");
    return qmgssStatus(GSS_S_FAILURE, QMRK_JWT_ERR_MISSING_PREFIX);
  }
  const std::size_t start = at + kTokenKey.size();
  // The search resumes behind the first match, so that match is not found again. A second key
  // inside the token text counts too: "token=atoken=b" is refused.
  if (desiredName.find(kTokenKey, start) != std::string_view::npos) {
    qmgssDebugf(logger, "jwtParseToken: multiple tokens found");
    return qmgssStatus(GSS_S_FAILURE, QMRK_LDAP_ERR_DUPLICATE_TOKEN);
  }
  // Only a blank ends the token. Without one the count is npos and substr takes the rest of the
  // text.
  const std::size_t end = desiredName.find(' ', start);
  token = std::string(desiredName.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
  return Status(GSS_S_COMPLETE, 0);
}

QmgssStatus jwtSecContext::gsspConfigure() {
  TraceOp trace(logger, "gsspConfigure", *this);
  return Status(GSS_S_COMPLETE, 0);
}

// An initiating credential needs a token, an accepting one does not. GSS_C_BOTH counts as
// initiating here.
QmgssStatus jwtSecContext::gsspAcquireCred(std::string_view /*userLgnMechName*/, std::int64_t credUsage,
                                           std::string_view desiredName, std::uint32_t& timeRec) {
  TraceOp trace(logger, "gsspAcquireCred", *this);
  timeRec = 0;
  if (credUsage != GSS_C_BOTH && credUsage != GSS_C_INITIATE && credUsage != GSS_C_ACCEPT) {
    return qmgssStatus(GSS_S_FAILURE, JWT_ERR_INVALID_INPUT);
  }
  jwtCred.credUsage = credUsage;
  jwtCred.lifeTime = GSS_C_INDEFINITE;
  // Returns before any parsing, so desiredName is ignored and principalName stays as it was.
  if (credUsage == GSS_C_ACCEPT) {
    timeRec = GSS_C_INDEFINITE;
    return Status(GSS_S_COMPLETE, 0);
  }
  // An empty name gets its own minor code, distinct from a name that lacks the key.
  if (desiredName.empty()) return qmgssStatus(GSS_S_FAILURE, JWT_ERR_TOKEN_NOT_FOUND);
  std::string token;
  QmgssStatus st = jwtParseToken(logger, desiredName, token);
  // Stored even when parsing failed: the token is then empty, so an earlier credential is
  // overwritten and a later gsspInitSecContext answers GSS_S_NO_CRED.
  jwtCred.principalName = std::move(token);
  // The token is a credential: only its length is logged.
  qmgssDebugf(logger, "gsspAcquireCred JWT credential usage %d lifetime 0x%X token length %d", jwtCred.credUsage,
              jwtCred.lifeTime, jwtCred.principalName.size());
  if (st.Major != GSS_S_COMPLETE) return st;
  timeRec = GSS_C_INDEFINITE;
  return st;
}

QmgssStatus jwtSecContext::gsspDeleteContext() {
  TraceOp trace(logger, "gsspDeleteContext", *this);
  return Status(GSS_S_COMPLETE, 0);
}

QmgssStatus jwtSecContext::gsspReleaseCred() {
  TraceOp trace(logger, "gsspReleaseCred", *this);
  return Status(GSS_S_COMPLETE, 0);
}

std::shared_ptr<mechanismInfo> jwtSecContext::gsspGetMechInfo() {
  TraceOp trace(logger, "gsspGetMechInfo JWT", *this);
  return mechInfo;
}

// The header field holds one byte, so only the low eight service bits travel: 0x80000032 becomes
// 0x32. The bypass request in bit 31 is cut off here and goes into newCapabilities instead.
std::uint8_t jwtSecContext::RequestFlags() const {
  return mechInfo ? static_cast<std::uint8_t>(mechInfo->desiredServices & 0xFF) : 0;
}

// With the bypass, confidentiality and integrity are not reported, because gsspWrap and gsspUnwrap
// refuse to work. Otherwise GSS_C_PROT_READY_FLAG is added only once the keys are agreed.
std::uint32_t jwtSecContext::ReturnedFlags(bool complete) const {
  if (bCIBypass) return QMGSS_C_CI_BYPASS_FLAG;
  return complete ? (GSS_C_CONF_FLAG | GSS_C_INTEG_FLAG | GSS_C_PROT_READY_FLAG) : (GSS_C_CONF_FLAG | GSS_C_INTEG_FLAG);
}

// Called once per leg: the first call produces the opening token and returns
// GSS_S_CONTINUE_NEEDED, the second takes the server's reply in `in`. The target name does not
// influence the tokens.
QmgssStatus jwtSecContext::gsspInitSecContext(std::string_view targetName, ByteSpan in, std::uint32_t& retFlags,
                                              std::uint32_t& timeRec, bool& needTrailer, Bytes& out) {
  // Reset before branching, so that error returns report no flags, no lifetime and an empty token.
  retFlags = 0;
  timeRec = 0;
  needTrailer = false;
  out.clear();
  if (mechInfo && (mechInfo->desiredServices & QMGSS_C_CI_BYPASS_FLAG) != 0) {
    return gsspInitSecContextTls(targetName, in, retFlags, timeRec, needTrailer, out);
  }
  TraceOp trace(logger, "gsspInitSecContext", *this);
  if (jwtCred.principalName.empty()) return qmgssStatus(GSS_S_NO_CRED, JWT_ERR_CRED_NOT_FOUND);
  QmgssStatus st;
  switch (completionStatus) {
    case JWT_CTX_NEW:
      st = StepNew(out);
      // StepNew reports its success as GSS_S_CONTINUE_NEEDED, which must not be taken for an error
      // here.
      if (st.Major != GSS_S_COMPLETE && st.Major != GSS_S_CONTINUE_NEEDED) return st;
      needTrailer = true;
      retFlags = ReturnedFlags(false);
      break;
    case JWT_CTX_FIRST_SENT:
      st = StepServerInfo(in, out);
      if (st.Major != GSS_S_COMPLETE) return st;
      retFlags = ReturnedFlags(true);
      break;
    // A further call after the logon succeeds again with an empty token and changes no state.
    case JWT_CTX_ESTABLISHED:
      st = Status(GSS_S_COMPLETE, JWT_S_COMPLETE);
      retFlags = ReturnedFlags(true);
      break;
    default:
      return qmgssStatus(GSS_S_FAILURE, JWT_ERR_INT_FAILURE);
  }
  timeRec = GSS_C_INDEFINITE;
  return st;
}

// The state advances only after the token has been encoded, so after a failure the context is
// still in JWT_CTX_NEW.
QmgssStatus jwtSecContext::StepNew(Bytes& out) {
  jwtTokenHeader hdr;
  hdr.version = VERSION1;
  hdr.msgType = INITCTXMSG;
  hdr.clientOrServer = CLIENT;
  hdr.capabilities = JWT_CLIENT_CAPABILITIES;
  hdr.requestFlags = RequestFlags();
  hdr.newCapabilities = 0;
  QmgssStatus st = jwtEncodeClientInfo(hdr, composeCipherSuites(), out);
  // Keeps the encoder's major and passes its error on as the cause, but replaces its minor with
  // the general initialization code.
  if (st.Major != GSS_S_COMPLETE) return qmgssStatus(st.Major, QMGSS_ERR_CANT_INIT_SEC_CONTEXT, st.Err);
  completionStatus = JWT_CTX_FIRST_SENT;
  DebugDump(logger, "JWT gsspInitSecContext Initial token:\n", out);
  return Status(GSS_S_CONTINUE_NEEDED, JWT_S_CONTINUE_NEEDED);
}

// Answers the server's reply. The order is fixed: decode, agree keys, prepare cI, then wrap the
// JWT, because wrapping uses the keys and the peer's capabilities.
QmgssStatus jwtSecContext::StepServerInfo(ByteSpan in, Bytes& out) {
  if (in.empty()) {
    qmgssDebugf(logger, "JWT gsspInitSecContext Bad input data!");
    return qmgssStatus(GSS_S_DEFECTIVE_TOKEN, JWT_ERR_INVALID_TOKEN);
  }
  jwtTokenHeader hdr;
  Bytes p, g, y, qops;
  QmgssStatus st = jwtDecodeServerInfo(in, hdr, p, g, y, qops);
  if (st.Major != GSS_S_COMPLETE) {
    qmgssDebugf(logger, "JWT gsspInitSecContext Unable to retrieve P, G, Server public key, and qops!");
    return qmgssStatus(st.Major, st.Minor, st.Err);
  }
  // Must be set before the key agreement and gsspWrap, which both receive it.
  peerCapabilities = hdr.capabilities;
  qmgssDebugf(logger, "gsspInitSecContext peerCapabilities %x", peerCapabilities);
  DebugDump(logger, "JWT gsspInitSecContext qOPS:\n", qops);
  Bytes myPublic;
  // The minor translator goes in with the call, so the returned status is passed on without
  // mapping it here.
  st = qmrkEstablishKeys(logger, {"JWT ", jwtTranslateMinor}, qops, p, g, y, peerCapabilities, cI, myPublic);
  if (st.Major != GSS_S_COMPLETE) return st;
  // Both directions start counting at 1. This precedes gsspWrap below because the JWT is protected
  // with this same cI.
  cI.mySeqNum = 1;
  cI.peerSeqNum = 1;
  cI.protReady = true;

  Bytes element, wrapped;
  st = jwtEncodeJWT(jwtCred.principalName, element);
  // Each following step runs only if the one before completed, so the single check at the end
  // covers encoding, wrapping and the outer token.
  if (st.Major == GSS_S_COMPLETE) {
    std::int32_t conf = 0;
    st = gsspWrap(1, 0, element, conf, wrapped);
  }
  if (st.Major == GSS_S_COMPLETE) {
    jwtTokenHeader mine;
    mine.version = VERSION3;
    mine.msgType = INITCTXMSG;
    mine.clientOrServer = CLIENT;
    mine.capabilities = JWT_ENCRYPTED_TOKEN_CAPABILITIES;
    mine.requestFlags = RequestFlags();
    mine.newCapabilities = 0;
    // The client's public value travels beside the wrapped JWT, since the server needs it to
    // derive the keys before it can unwrap.
    st = jwtEncodeEncryptedJWT(mine, myPublic, wrapped, out);
  }
  // Whichever step failed, the caller sees GSS_S_FAILURE with that step's minor, and no partial
  // token is left in out.
  if (st.Major != GSS_S_COMPLETE) {
    out.clear();
    return qmgssStatus(GSS_S_FAILURE, st.Minor, st.Err);
  }
  completionStatus = JWT_CTX_ESTABLISHED;
  return Status(GSS_S_COMPLETE, JWT_S_COMPLETE);
}

// Shares completionStatus with the keyed path but agrees no keys. The first token already carries
// the JWT, so the server's reply only has to confirm the bypass.
QmgssStatus jwtSecContext::gsspInitSecContextTls(std::string_view /*targetName*/, ByteSpan in, std::uint32_t& retFlags,
                                                 std::uint32_t& timeRec, bool& needTrailer, Bytes& out) {
  TraceOp trace(logger, "JWT gsspInitSecContextTls", *this);
  retFlags = 0;
  timeRec = 0;
  needTrailer = false;
  out.clear();
  if (jwtCred.principalName.empty()) return qmgssStatus(GSS_S_NO_CRED, JWT_ERR_CRED_NOT_FOUND);
  if (completionStatus == JWT_CTX_NEW) {
    jwtTokenHeader hdr;
    hdr.version = VERSION1;
    hdr.msgType = INITCTXMSG;
    hdr.clientOrServer = CLIENT;
    hdr.capabilities = 0;
    hdr.requestFlags = RequestFlags();
    hdr.newCapabilities = JWT_NEWCAP_CIBYPASS;
    QmgssStatus st = jwtEncodeClientInfoTls(hdr, jwtCred.principalName, out);
    if (st.Major != GSS_S_COMPLETE) return qmgssStatus(st.Major, QMGSS_ERR_CANT_INIT_SEC_CONTEXT, st.Err);
    completionStatus = JWT_CTX_FIRST_SENT;
    // Set as soon as the first token exists, so gsspWrap and gsspUnwrap refuse even before the
    // server has answered.
    bCIBypass = true;
    // The token carries the JWT: its length only.
    qmgssDebugf(logger, "JWT gsspInitSecContextTls Initial token length %d", out.size());
    retFlags = QMGSS_C_CI_BYPASS_FLAG;
    timeRec = GSS_C_INDEFINITE;
    needTrailer = true;
    return Status(GSS_S_CONTINUE_NEEDED, JWT_S_CONTINUE_NEEDED);
  }
  if (completionStatus == JWT_CTX_FIRST_SENT) {
    if (in.empty()) {
      qmgssDebugf(logger, "JWT gsspInitSecContext Bad input data!");
      return qmgssStatus(GSS_S_DEFECTIVE_TOKEN, JWT_ERR_INVALID_TOKEN);
    }
    jwtTokenHeader hdr;
    QmgssStatus st = jwtDecodeServerInfoTls(in, hdr);
    if (st.Major != GSS_S_COMPLETE) {
      qmgssDebugf(logger, "JWT gsspInitSecContextTls Unable to retrieve server token header!");
      return qmgssStatus(st.Major, st.Minor, st.Err);
    }
    // The server must return the bypass bit. Without it the logon fails; there is no fall back to
    // the key agreement, as the JWT has already been sent.
    if ((hdr.newCapabilities & JWT_NEWCAP_CIBYPASS) == 0) {
      qmgssDebugf(logger, "JWT gsspInitSecContextTls Server does not support DHCIBYPASS!");
      return qmgssStatus(GSS_S_FAILURE, JWT_ERR_CIBYPASSFAIL);
    }
    peerCapabilities = hdr.capabilities;
    qmgssDebugf(logger, "gsspInitSecContext peerCapabilities %x", peerCapabilities);
    cI.mySeqNum = 1;
    cI.peerSeqNum = 1;
    cI.protReady = true;
    completionStatus = JWT_CTX_ESTABLISHED;
  } else if (completionStatus != JWT_CTX_ESTABLISHED) {
    return qmgssStatus(GSS_S_FAILURE, JWT_ERR_INT_FAILURE);
  }
  // Reached after the confirmation and on repeated calls once established. In both cases out is
  // empty, as the confirmation needs no reply.
  retFlags = QMGSS_C_CI_BYPASS_FLAG;
  timeRec = GSS_C_INDEFINITE;
  return Status(GSS_S_COMPLETE, JWT_S_COMPLETE);
}

// Also used internally by StepServerInfo to protect the JWT, before the state becomes
// JWT_CTX_ESTABLISHED; it therefore does not test completionStatus.
QmgssStatus jwtSecContext::gsspWrap(std::int32_t confReqFlag, std::uint32_t qopReq, ByteSpan in,
                                    std::int32_t& confState, Bytes& out) {
  TraceOp trace(logger, "gsspWrap JWT", *this);
  confState = 0;
  out.clear();
  if (bCIBypass) return qmgssStatus(GSS_S_FAILURE, JWT_ERR_CONF_INTEG_NOT_AVAILABLE);
  QmgssStatus st = qmrkWrap(logger, cI, peerCapabilities, confReqFlag, qopReq, in, confState, out);
  // Mapped before the check so that success codes change family too: QMRK_S_COMPLETE becomes
  // JWT_S_COMPLETE.
  st.Minor = jwtTranslateMinor(st.Minor);
  if (st.Major != GSS_S_COMPLETE) {
    qmgssDebugf(logger, "JWT gsspWrap failed");
    return qmgssStatus(st.Major, st.Minor, st.Err);
  }
  return st;
}

// Counterpart of gsspWrap on the same cI and peerCapabilities, with the same refusal under the
// bypass and the same mapping of minors.
QmgssStatus jwtSecContext::gsspUnwrap(ByteSpan in, std::int32_t& confState, std::uint32_t& qopState, Bytes& out) {
  TraceOp trace(logger, "gsspUnwrap JWT", *this);
  confState = 0;
  qopState = 0;
  out.clear();
  if (bCIBypass) return qmgssStatus(GSS_S_FAILURE, JWT_ERR_CONF_INTEG_NOT_AVAILABLE);
  QmgssStatus st = qmrkUnwrap(logger, cI, peerCapabilities, in, confState, qopState, out);
  st.Minor = jwtTranslateMinor(st.Minor);
  if (st.Major != GSS_S_COMPLETE) {
    qmgssDebugf(logger, "JWT gsspUnwrap failed");
    return qmgssStatus(st.Major, st.Minor, st.Err);
  }
  return st;
}

}  // namespace hwquelgss
