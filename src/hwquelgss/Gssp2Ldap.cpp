/*
 * Runs the client side of a logon that sends a principal to the server under freshly agreed keys.
 * Callers first store the principal with gsspAcquireCred, then call gsspInitSecContext once per
 * server token; completionStatus selects the step, and a step advances it only after its work has
 * succeeded. The keys, sequence numbers and service flags live in cI, which the key step fills and
 * which gsspWrap and gsspUnwrap pass to the shared QMRK routines together with peerCapabilities.
 * The key step itself calls gsspWrap, so protection has to work before the context is established.
 */
#include "hwquelgss/Gssp2Ldap.h"

#include "hwquelgss/GsspQop.h"
#include "hwquelgss/GsspContextUtil.h"
#include "hwquelgss/MajorStatus.h"
#include "hwquelgss/MinorStatusConst.h"
#include "hwquelgss/QmrkCrypto.h"

namespace hwquelgss {

namespace {

// Big-endian read of four bytes; the caller guarantees that they exist. Each high byte is widened
// to 32 bits before its shift, so a top byte of 0x80 or more does not reach the sign bit of an
// int. Bytes 00 00 01 02 give 258.
std::uint32_t LdapGetU32(const std::uint8_t* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}

void LdapAppend(Bytes& out, ByteSpan b) { out.insert(out.end(), b.begin(), b.end()); }

}  // namespace

std::unique_ptr<gssp> newLdapSecContext(QmgssLogger* logger, const std::shared_ptr<mechanismInfo>& mi) {
  return std::make_unique<ldapSecContext>(logger, mi);
}

// The logger is kept as a raw pointer and must outlive the context. A null mi is accepted and
// leaves the flags at their defaults.
ldapSecContext::ldapSecContext(QmgssLogger* lg, std::shared_ptr<mechanismInfo> mi)
    : mechInfo(std::move(mi)), logger(lg) {
  if (mechInfo) {
    const mechanismProperties& p = mechInfo->mechProperties;
    cI.conf = p.ConfidentialityDesired;
    cI.integ = p.IntegrityDesired;
    cI.replay = p.ReplayDetection;
    cI.sequence = p.OutOfSequenceDetection;
    deleg = p.DelegateCredentials;
    mutual = p.MutualAuthentication;
  }
}

std::string ldapSecContext::String() const {
  return qm::Sprintf("ldapSecContext: %p", static_cast<const void*>(this));
}

// Computed from the current fields at each call, so the result grows during the logon. With just
// cI.conf and cI.integ set it is 16 + 32 = 48; protReady raises it to 176 once keys exist, and
// trans to 432 after the user properties are read.
std::uint32_t ldapSecContext::ServiceFlags() const {
  std::uint32_t f = 0;
  if (deleg) f |= GSS_C_DELEG_FLAG;
  if (mutual) f |= GSS_C_MUTUAL_FLAG;
  if (cI.replay) f |= GSS_C_REPLAY_FLAG;
  if (cI.sequence) f |= GSS_C_SEQUENCE_FLAG;
  if (cI.conf) f |= GSS_C_CONF_FLAG;
  if (cI.integ) f |= GSS_C_INTEG_FLAG;
  if (cI.protReady) f |= GSS_C_PROT_READY_FLAG;
  if (trans) f |= GSS_C_TRANS_FLAG;
  return f;
}

QmgssStatus ldapSecContext::gsspConfigure() {
  TraceOp trace(logger, "gsspConfigure", *this);
  return Status(GSS_S_COMPLETE, 0);
}

// The principal is taken from desiredName; the mechanism name is ignored. On failure timeRec stays
// 0 and an earlier credential is left as it was.
QmgssStatus ldapSecContext::gsspAcquireCred(std::string_view /*userLgnMechName*/, std::int64_t credUsage,
                                            std::string_view desiredName, std::uint32_t& timeRec) {
  TraceOp trace(logger, "gsspAcquireCred for LDAP", *this);
  timeRec = 0;
  if (credUsage != GSS_C_BOTH && credUsage != GSS_C_INITIATE && credUsage != GSS_C_ACCEPT) {
    return qmgssStatus(GSS_S_FAILURE, LDAPV3_ERR_INVALID_INPUT);
  }
  // An acceptor may go without a name, but gsspInitSecContext refuses an empty principal, so such
  // a credential cannot start a logon.
  if (desiredName.empty() && credUsage != GSS_C_ACCEPT) {
    return qmgssStatus(GSS_S_FAILURE, LDAPV3_ERR_NAME_REQUIRED);
  }
  ldapCred = qmrkCred{std::string(desiredName), GSS_C_INDEFINITE, credUsage};
  timeRec = GSS_C_INDEFINITE;
  return Status(GSS_S_COMPLETE, 0);
}

QmgssStatus ldapSecContext::gsspDeleteContext() {
  TraceOp trace(logger, "gsspDeleteContext", *this);
  return Status(GSS_S_COMPLETE, 0);
}

QmgssStatus ldapSecContext::gsspReleaseCred() {
  TraceOp trace(logger, "gsspReleaseCred", *this);
  return Status(GSS_S_COMPLETE, 0);
}

// Clears all outputs first, so an early return hands back zero flags, zero lifetime and no token.
// The caller repeats the call with each server token while the major status is
// GSS_S_CONTINUE_NEEDED.
QmgssStatus ldapSecContext::gsspInitSecContext(std::string_view /*targetName*/, ByteSpan in, std::uint32_t& retFlags,
                                               std::uint32_t& timeRec, bool& needTrailer, Bytes& out) {
  TraceOp trace(logger, "gsspInitSecContext", *this);
  retFlags = 0;
  timeRec = 0;
  needTrailer = false;
  out.clear();
  if (ldapCred.principalName.empty()) return qmgssStatus(GSS_S_FAILURE, LDAPV3_ERR_DEFECTIVE_CREDENTIAL);
  QmgssStatus st;
  switch (completionStatus) {
    case LDAP_CTX_NEW:
      st = StepNew(out);
      // Only the first token asks the caller for a trailer, and only if it was really built.
      needTrailer = st.Major == GSS_S_CONTINUE_NEEDED;
      break;
    case LDAP_CTX_FIRST_SENT:
      st = StepSendKeys(in, out);
      break;
    case LDAP_CTX_KEYS_SENT:
      st = StepUserProperties(in);
      break;
    // Calling again after the logon is harmless to the state: it reports completion with an empty
    // token.
    case LDAP_CTX_ESTABLISHED:
      st = Status(GSS_S_COMPLETE, LDAPV3_S_COMPLETE);
      break;
    default:
      return qmgssStatus(GSS_S_FAILURE, LDAPV3_ERR_INVALID_CONTEXT_STATE);
  }
  // Flags and lifetime are reported for successful steps only. completionStatus still names the
  // failed step here, because the steps change it last.
  if (st.Major != GSS_S_COMPLETE && st.Major != GSS_S_CONTINUE_NEEDED) {
    out.clear();
    return st;
  }
  retFlags = ServiceFlags();
  timeRec = GSS_C_INDEFINITE;
  return st;
}

// Builds header, init message and cipher-suite offer. The suite size n goes into both the header
// length and the init message, so the two must come from the same list that is appended below.
QmgssStatus ldapSecContext::StepNew(Bytes& out) {
  const Bytes suites = composeCipherSuites();
  const auto n = static_cast<std::uint32_t>(suites.size());
  Bytes hdr, initBytes;
  QmgssStatus st = qmrkIntBuildTokenHdr(logger, VERSION1, INITCTXMSG, INITMSG, LDAP_CLIENT_CAPABILITIES, 0, 0,
                                        static_cast<std::uint32_t>(QMRK_INIT_MESSAGE_LENGTH) + n, 0, hdr);
  if (st.Major == GSS_S_COMPLETE) {
    qmrkInitMessage init;
    init.CipherSuitesLength = n;
    st = qmrkIntBuildInitMsg(logger, init, initBytes);
  }
  // Reached by a failure of either builder: when the header fails, the init message is skipped and
  // st still carries the header's error.
  if (st.Major != GSS_S_COMPLETE) return qmgssStatus(GSS_S_FAILURE, QMGSS_ERR_CANT_INIT_SEC_CONTEXT, st.Err);
  // Past the last failure point, so a failed build leaves the state at LDAP_CTX_NEW.
  completionStatus = LDAP_CTX_FIRST_SENT;
  out = hdr;
  LdapAppend(out, initBytes);
  LdapAppend(out, suites);
  DebugDump(logger, "gsspInitSecContext Initial token:\n", out);
  return Status(GSS_S_CONTINUE_NEEDED, LDAPV3_S_COMPLETE);
}

// Reads the server's key material, agrees on keys, and answers with the public value and the
// wrapped principal. The order is strict: peer capabilities, keys, sequence numbers, protReady,
// and only then gsspWrap, which depends on what was set before it.
QmgssStatus ldapSecContext::StepSendKeys(ByteSpan in, Bytes& out) {
  auto invalid = [this](const char* why, const qm::Error& cause = qm::Error()) {
    qmgssDebugf(logger, "%s", why);
    return qmgssStatus(GSS_S_FAILURE, LDAPV3_ERR_INVALID_ARGUMENT, cause);
  };
  if (in.empty()) return invalid("gsspInitSecContext Bad input data!");
  qmrkV1TokenHeader hdr;
  qmrkInitMessage init;
  QmgssStatus st = qmrkIntRetrieveHeadersV1(in, hdr, init);
  if (st.Major != GSS_S_COMPLETE) return invalid("gsspInitSecContext Unable to retrieve header!", st.Err);
  // In the server's reply the header's QOP field carries its capability bits. They decide the
  // checks below, the header version and the later wrap and unwrap calls.
  peerCapabilities = hdr.FQop;
  qmgssDebugf(logger, "gsspInitSecContext peerCapabilities %x", peerCapabilities);
  // The state machine has no states for a longer exchange, so a server without this bit is refused
  // before any key is computed.
  if ((peerCapabilities & ELIMINATETOKEN) == 0) {
    return invalid("gsspInitSecContext does not support 6 token exchange!");
  }
  ByteSpan p, g, y;
  st = qmrkIntRetrievePGAndPublicKeys(init, in, p, g, y);
  if (st.Major != GSS_S_COMPLETE) {
    return invalid("gsspInitSecContext Unable to retrieve P, G, and Server public key!", st.Err);
  }
  if ((peerCapabilities & ENHANCEDQOP) == 0) return invalid("gsspInitSecContext legacy Qops are not supported!");
  ByteSpan qops;
  st = qmrkIntRetrieveQOPs(init, in, qops);
  if (st.Major != GSS_S_COMPLETE) return invalid("gsspInitSecContext Unable to retrieve QOPs!", st.Err);
  DebugDump(logger, "gsspInitSecContext qOPS:\n", qops);
  Bytes myPublic;
  // The minor-code translator is handed in, so a failed status goes back without further mapping
  // here.
  st = qmrkEstablishKeys(logger, {"", ldapTranslateMinor, GSS_S_FAILURE}, qops, p, g, y, peerCapabilities, cI, myPublic);
  if (st.Major != GSS_S_COMPLETE) return st;
  const bool unique = (peerCapabilities & UNIQUEIVKEYEDMIC) != 0;
  // Both directions start at 1 in this mode. This has to precede gsspWrap below, which already
  // protects the principal with cI.
  if (unique) {
    cI.mySeqNum = 1;
    cI.peerSeqNum = 1;
  }
  cI.protReady = true;

  Bytes principal;
  std::int32_t conf = 0;
  const std::string& name = ldapCred.principalName;
  // Requests confidentiality with QOP 0 for the principal's bytes, without a terminating zero.
  // gsspWrap has already translated the minor code, so the failure branch passes it on and only
  // flattens the major code to GSS_S_FAILURE.
  st = gsspWrap(1, 0, ByteSpan(reinterpret_cast<const std::uint8_t*>(name.data()), name.size()), conf, principal);
  if (st.Major != GSS_S_COMPLETE) return qmgssStatus(GSS_S_FAILURE, st.Minor, st.Err);

  // These lengths tell the receiver where the public value ends and the wrapped principal begins,
  // so they must match the parts appended below.
  qmrkInitMessage keysInit;
  keysInit.PublicKeyLength = static_cast<std::uint32_t>(myPublic.size());
  keysInit.EncLogDataLength = static_cast<std::uint32_t>(principal.size());
  Bytes initBytes;
  st = qmrkIntBuildInitMsg(logger, keysInit, initBytes);
  if (st.Major != GSS_S_COMPLETE) return qmgssStatus(GSS_S_FAILURE, QMGSS_ERR_CANT_INIT_SEC_CONTEXT, st.Err);
  // Everything after the header counts: a 256-byte public value and a 48-byte wrapped principal
  // give QMRK_INIT_MESSAGE_LENGTH + 304. The sum is held in 64 bits so that a total over 32 bits
  // is refused below; cast directly, 0x100000000 would become 0.
  const std::uint64_t length = QMRK_INIT_MESSAGE_LENGTH + myPublic.size() + principal.size();
  Bytes keyHdr;
  st = length > 0xFFFFFFFFu ? qmgssStatus(GSS_S_FAILURE, 0)
                            : qmrkIntBuildTokenHdr(logger, unique ? VERSION3 : VERSION1, unique ? LOGINMSG : ACCEPTCTXMSG,
                                                   CONTMSG, 0, deleg ? 0x10 : 0, 0,
                                                   static_cast<std::uint32_t>(length), 0, keyHdr);
  if (st.Major != GSS_S_COMPLETE) {
    qmgssDebugf(logger, "gsspInitSecContext Unable to build header file!");
    return qmgssStatus(GSS_S_FAILURE, QMGSS_ERR_CANT_INIT_SEC_CONTEXT, st.Err);
  }
  out = keyHdr;
  LdapAppend(out, initBytes);
  LdapAppend(out, myPublic);
  LdapAppend(out, principal);
  // The principal travels protected: the dump shows it encrypted.
  DebugDump(logger, "gsspInitSecContext send keys output token:\n", out);
  // Set last: a failure above leaves the state at LDAP_CTX_FIRST_SENT.
  completionStatus = LDAP_CTX_KEYS_SENT;
  return Status(GSS_S_CONTINUE_NEEDED, LDAPV3_S_COMPLETE);
}

QmgssStatus ldapSecContext::StepUserProperties(ByteSpan in) {
  auto invalid = [this](const std::string& why) {
    qmgssDebugf(logger, "%s", why);
    return qmgssStatus(GSS_S_FAILURE, LDAPV3_ERR_INVALID_ARGUMENT);
  };
  if (in.empty()) return invalid("gsspInitSecContext Bad input data!");
  // Must come before the length is read at offset 4 and before the subtraction below, which would
  // wrap around for a shorter token.
  if (in.size() < QMRK_TOKEN_HEADER_LENGTH) {
    return invalid(qm::Sprintf("gsspInitSecContext Unable to read token header! %v",
                               qm::Sprintf("%d bytes, a header needs %d", in.size(), QMRK_TOKEN_HEADER_LENGTH)));
  }
  // The version-3 header: version, type, flags, QOP, 32-bit length, 64-bit
  // sequence number. Only the length is checked.
  const std::uint32_t length = LdapGetU32(in.data() + 4);
  // The length has to match the rest of the token exactly: a value of 40 needs 40 bytes after the
  // header, and both 39 and 41 are refused.
  if (length != static_cast<std::uint32_t>(in.size() - QMRK_TOKEN_HEADER_LENGTH)) {
    return invalid("gsspInitSecContext invalid user properties length!");
  }
  std::vector<ldapProperty> props;
  QmgssStatus st = ldapIntNormalizeProps(logger, in.subspan(QMRK_TOKEN_HEADER_LENGTH), props);
  // Stored before the status is tested, so after a malformed list userProperties holds the records
  // read up to the error while the context stays unestablished.
  userProperties = std::move(props);
  if (st.Major != GSS_S_COMPLETE) {
    qmgssDebugf(logger, "gsspInitSecContext Unable to retrieve user properties!");
    // A malformed property list is a malformed server token.
    return qmgssStatus(GSS_S_FAILURE, LDAPV3_ERR_INVALID_ARGUMENT, st.Err);
  }
  trans = true;
  completionStatus = LDAP_CTX_ESTABLISHED;
  return Status(GSS_S_COMPLETE, LDAPV3_S_COMPLETE);
}

// Tests no context state itself, because StepSendKeys calls it while completionStatus is still
// LDAP_CTX_FIRST_SENT; requiring an established context here would break the logon.
QmgssStatus ldapSecContext::gsspWrap(std::int32_t confReqFlag, std::uint32_t qopReq, ByteSpan in,
                                     std::int32_t& confState, Bytes& out) {
  TraceOp trace(logger, "gsspWrap LDAP", *this);
  confState = 0;
  out.clear();
  QmgssStatus st = qmrkWrap(logger, cI, peerCapabilities, confReqFlag, qopReq, in, confState, out);
  // Translated before the success test, so callers see LDAP minor codes on success as well as on
  // failure.
  st.Minor = ldapTranslateMinor(st.Minor);
  if (st.Major != GSS_S_COMPLETE) {
    qmgssDebugf(logger, "ldap gsspWrap failed");
    return qmgssStatus(st.Major, st.Minor, st.Err);
  }
  return st;
}

// The counterpart of gsspWrap, working on the same cI and peerCapabilities. The state outputs are
// zeroed first, so they never keep values from a previous message.
QmgssStatus ldapSecContext::gsspUnwrap(ByteSpan in, std::int32_t& confState, std::uint32_t& qopState, Bytes& out) {
  TraceOp trace(logger, "gsspUnwrap LDAP", *this);
  confState = 0;
  qopState = 0;
  out.clear();
  QmgssStatus st = qmrkUnwrap(logger, cI, peerCapabilities, in, confState, qopState, out);
  st.Minor = ldapTranslateMinor(st.Minor);
  if (st.Major != GSS_S_COMPLETE) {
    qmgssDebugf(logger, "ldap gsspUnwrap failed");
    return qmgssStatus(st.Major, st.Minor, st.Err);
  }
  return st;
}

}  // namespace hwquelgss
