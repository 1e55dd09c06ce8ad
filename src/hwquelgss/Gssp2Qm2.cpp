/*
 * Drives the client through a key agreement in two or three calls, or through a reduced exchange
 * without keys when the mechanism record carries the bypass flag. gsspInitSecContext picks the
 * path at each call, and both paths share completionStatus, so a context has to stay on the path
 * it began with. The full path leaves keys and sequence numbers in cI for gsspWrap and gsspUnwrap;
 * the reduced one sets bCIBypass, which makes those two refuse. Successful steps get their flags
 * and lifetime from qm2IntClientReturns.
 */
#include "hwquelgss/Gssp2Qm2.h"

#include "hwquelgss/GsspQop.h"
#include "hwquelgss/GsspContextUtil.h"
#include "hwquelgss/MajorStatus.h"
#include "hwquelgss/MinorStatusConst.h"
#include "hwquelgss/QmrkCrypto.h"

namespace hwquelgss {

namespace {

}  // namespace

// Only replay and sequence detection are taken from the mechanism record; the other services keep
// the defaults of cI. A null mi is accepted, and gsspInitSecContext then takes the full path.
qm2SecContext::qm2SecContext(QmgssLogger* lg, std::shared_ptr<mechanismInfo> mi)
    : mechInfo(std::move(mi)), logger(lg) {
  cI.verifyDHKey = false;
  if (mechInfo) {
    cI.replay = mechInfo->mechProperties.ReplayDetection;
    cI.sequence = mechInfo->mechProperties.OutOfSequenceDetection;
  }
}

std::string qm2SecContext::String() const { return qm::Sprintf("qm2SecContext:%p", static_cast<const void*>(this)); }

QmgssStatus qm2SecContext::gsspConfigure() {
  TraceOp trace(logger, "gsspConfigure", *this);
  return Status(GSS_S_COMPLETE, 0);
}

// The credential is named after the mechanism, desiredName is ignored, and an empty name is
// accepted. timeRec is 0 on return in every case, while the stored credential gets
// GSS_C_INDEFINITE.
QmgssStatus qm2SecContext::gsspAcquireCred(std::string_view userLgnMechName, std::int64_t credUsage,
                                           std::string_view /*desiredName*/, std::uint32_t& timeRec) {
  TraceOp trace(logger, "gsspAcquireCred", *this);
  timeRec = 0;
  if (credUsage != GSS_C_BOTH && credUsage != GSS_C_INITIATE && credUsage != GSS_C_ACCEPT) {
    return qmgssStatus(GSS_S_FAILURE, QM2_ERR_INVALID_INPUT);
  }
  qm2Cred = qmrkCred{std::string(userLgnMechName), GSS_C_INDEFINITE, credUsage};
  return Status(GSS_S_COMPLETE, 0);
}

QmgssStatus qm2SecContext::gsspDeleteContext() {
  TraceOp trace(logger, "gsspDeleteContext", *this);
  return Status(GSS_S_COMPLETE, 0);
}

QmgssStatus qm2SecContext::gsspReleaseCred() {
  TraceOp trace(logger, "gsspReleaseCred", *this);
  return Status(GSS_S_COMPLETE, 0);
}

// Outputs are cleared before anything else, so a failed call returns no flags, no lifetime and no
// token.
QmgssStatus qm2SecContext::gsspInitSecContext(std::string_view targetName, ByteSpan in, std::uint32_t& retFlags,
                                              std::uint32_t& timeRec, bool& needTrailer, Bytes& out) {
  retFlags = 0;
  timeRec = 0;
  needTrailer = false;
  out.clear();
  // Read anew at each call: if the flag changed in mid-exchange, the other path would take up a
  // completionStatus it did not set. The TLS variant does its own tracing and fills its own
  // outputs.
  if (mechInfo && (mechInfo->desiredServices & QMGSS_C_CI_BYPASS_FLAG) != 0) {
    return gsspInitSecContextTls(targetName, in, retFlags, timeRec, needTrailer, out);
  }
  TraceOp trace(logger, "gsspInitSecContext", *this);
  QmgssStatus st;
  switch (completionStatus) {
    case QM2_CTX_NEW:
      st = StepNew(out);
      // The trailer is requested for the first token only.
      needTrailer = st.Major == GSS_S_CONTINUE_NEEDED;
      break;
    case QM2_CTX_SEND_KEYS:
      st = StepSendKeys(in, out);
      break;
    case QM2_CTX_VERIFY_KEY:
      st = StepVerifyKey(in);
      break;
    case QM2_CTX_SETUP_COMPLETE:
      st = Status(GSS_S_COMPLETE, QM2_S_COMPLETE);
      break;
    // QM2_CTX_COMPUTE_KEY ends up here as well, since no step of this class enters that state.
    default:
      st = qmgssStatus(GSS_S_FAILURE, QM2_ERR_INT_FAILURE);
      break;
  }
  // Runs after the step, so it sees the context as the step left it, with protReady already set
  // once keys exist. The steps fill out only after their last failure point, so nothing has to be
  // cleared on an error.
  if (st.Major == GSS_S_COMPLETE || st.Major == GSS_S_CONTINUE_NEEDED) qm2IntClientReturns(*this, st, retFlags, timeRec);
  return st;
}

// The token is header, init message and cipher suites. The header's length counts the two parts
// after it, and n must be the size of the very list that is appended.
QmgssStatus qm2SecContext::StepNew(Bytes& out) {
  const Bytes suites = composeCipherSuites();
  const auto n = static_cast<std::uint32_t>(suites.size());
  Bytes hdr;
  QmgssStatus st = qmrkIntBuildTokenHdr(logger, VERSION1, INITCTXMSG, INITMSG, QM2_CLIENT_CAPABILITIES, 0, 0,
                                        static_cast<std::uint32_t>(QMRK_INIT_MESSAGE_LENGTH) + n, 0, hdr);
  if (st.Major != GSS_S_COMPLETE) return qmgssStatus(st.Major, QMGSS_ERR_CANT_INIT_SEC_CONTEXT, st.Err);
  qmrkInitMessage init;
  init.CipherSuitesLength = n;
  Bytes initBytes;
  st = qmrkIntBuildInitMsg(logger, init, initBytes);
  if (st.Major != GSS_S_COMPLETE) return qmgssStatus(st.Major, QMGSS_ERR_CANT_INIT_SEC_CONTEXT, st.Err);
  completionStatus = QM2_CTX_SEND_KEYS;
  out = hdr;
  out.insert(out.end(), initBytes.begin(), initBytes.end());
  out.insert(out.end(), suites.begin(), suites.end());
  DebugDump(logger, "gsspInitSecContext Initial token:\n", out);
  return Status(GSS_S_CONTINUE_NEEDED, QM2_S_CONTINUE_NEEDED);
}

// Takes the server's parameters, public value and QOP list, computes the keys and returns the
// client's public value. Failures leave completionStatus at QM2_CTX_SEND_KEYS.
QmgssStatus qm2SecContext::StepSendKeys(ByteSpan in, Bytes& out) {
  if (in.empty()) {
    qmgssDebugf(logger, "gsspInitSecContext Bad input data!");
    return qmgssStatus(GSS_S_FAILURE, QM2_ERR_INVALID_ARGUMENT);
  }
  qmrkV1TokenHeader hdr;
  qmrkInitMessage init;
  QmgssStatus st = qmrkIntRetrieveHeadersV1(in, hdr, init);
  if (st.Major != GSS_S_COMPLETE) {
    qmgssDebugf(logger, "gsspInitSecContext Unable to retrieve header!");
    return qmgssStatus(st.Major, QM2_ERR_INVALID_ARGUMENT, st.Err);
  }
  peerCapabilities = hdr.FQop;
  qmgssDebugf(logger, "gsspInitSecContext peerCapabilities %x", peerCapabilities);
  ByteSpan p, g, y;
  st = qmrkIntRetrievePGAndPublicKeys(init, in, p, g, y);
  if (st.Major != GSS_S_COMPLETE) {
    qmgssDebugf(logger, "gsspInitSecContext Unable to retrieve P, G, and Server public key!");
    return qmgssStatus(st.Major, QM2_ERR_INVALID_ARGUMENT, st.Err);
  }
  // The key step below works on a negotiated QOP list, so a server without this capability is
  // refused before the list is read.
  if ((peerCapabilities & ENHANCEDQOP) == 0) {
    qmgssDebugf(logger, "gsspInitSecContext legacy Qops are not supported!");
    return qmgssStatus(GSS_S_FAILURE, QM2_ERR_INVALID_ARGUMENT);
  }
  ByteSpan qops;
  st = qmrkIntRetrieveQOPs(init, in, qops);
  if (st.Major != GSS_S_COMPLETE) {
    qmgssDebugf(logger, "gsspInitSecContext Unable to retrieve QOPs!");
    return qmgssStatus(st.Major, QM2_ERR_INVALID_ARGUMENT, st.Err);
  }
  DebugDump(logger, "gsspInitSecContext qOPS:\n", qops);
  Bytes myPublic;
  st = qmrkEstablishKeys(logger, {"", qm2TranslateMinor}, qops, p, g, y, peerCapabilities, cI, myPublic);
  // Returned as it is: qm2TranslateMinor was handed to the call, so no mapping is added here.
  if (st.Major != GSS_S_COMPLETE) return st;
  const bool unique = (peerCapabilities & UNIQUEIVKEYEDMIC) != 0;
  // In this mode both counters start at 1, and the same choice selects the version-3 header and
  // the capability bit below.
  if (unique) {
    cI.mySeqNum = 1;
    cI.peerSeqNum = 1;
  }
  Bytes keyHdr;
  // No init message follows this header, so its length is the public value alone: 256 bytes of key
  // give 256.
  st = qmrkIntBuildTokenHdr(logger, unique ? VERSION3 : VERSION1, INITCTXMSG, CONTMSG,
                            unique ? UNIQUEIVKEYEDMIC : NOCAPABILITIES, 0, 0,
                            static_cast<std::uint32_t>(myPublic.size()), 0, keyHdr);
  if (st.Major != GSS_S_COMPLETE) {
    qmgssDebugf(logger, "gsspInitSecContext Unable to build header file!");
    return qmgssStatus(st.Major, QMGSS_ERR_CANT_INIT_SEC_CONTEXT, st.Err);
  }
  out = keyHdr;
  out.insert(out.end(), myPublic.begin(), myPublic.end());
  DebugDump(logger, "gsspInitSecContext send keys output token:\n", out);
  // Protection becomes available as soon as the keys are in place, even if the server's
  // verification answer is still due.
  cI.protReady = true;
  // The server's init message decides whether a third call is needed. Without the flag the method
  // reports GSS_S_COMPLETE together with a filled out, so the caller must still send that last
  // token.
  if (init.VerifyDHKeyFlag != 0) {
    completionStatus = QM2_CTX_VERIFY_KEY;
    return Status(GSS_S_CONTINUE_NEEDED, QM2_S_CONTINUE_NEEDED);
  }
  completionStatus = QM2_CTX_SETUP_COMPLETE;
  return Status(GSS_S_COMPLETE, QM2_S_COMPLETE);
}

// Only the first byte of the answer is read: 0 completes the setup, any other value fails and
// leaves the state at QM2_CTX_VERIFY_KEY.
QmgssStatus qm2SecContext::StepVerifyKey(ByteSpan in) {
  if (in.empty()) {
    qmgssDebugf(logger, "gsspInitSecContext verify key Bad input data!");
    return qmgssStatus(GSS_S_FAILURE, QM2_ERR_INVALID_ARGUMENT);
  }
  if (in[0] != 0) return qmgssStatus(GSS_S_FAILURE, QM2_ERR_INT_FAILURE);
  completionStatus = QM2_CTX_SETUP_COMPLETE;
  return Status(GSS_S_COMPLETE, QM2_S_COMPLETE);
}

// Public, so it resets the outputs itself and does not rely on gsspInitSecContext having done so.
// Its states run from QM2_CTX_NEW over QM2_CTX_SEND_KEYS to QM2_CTX_SETUP_COMPLETE; every error
// returns early, with flags and lifetime still 0.
QmgssStatus qm2SecContext::gsspInitSecContextTls(std::string_view /*targetName*/, ByteSpan in,
                                                 std::uint32_t& retFlags, std::uint32_t& timeRec,
                                                 bool& needTrailer, Bytes& out) {
  TraceOp trace(logger, "gsspInitSecContextTls", *this);
  retFlags = 0;
  timeRec = 0;
  needTrailer = false;
  out.clear();
  QmgssStatus st;
  if (completionStatus == QM2_CTX_NEW) {
    Bytes hdr, initBytes;
    // No cipher suites are offered: the length covers the init message only, and DHCIBYPASS takes
    // the place of the usual capability bits.
    st = qmrkIntBuildTokenHdr(logger, VERSION1, INITCTXMSG, INITMSG, DHCIBYPASS, 0, 0,
                              static_cast<std::uint32_t>(QMRK_INIT_MESSAGE_LENGTH), 0, hdr);
    if (st.Major != GSS_S_COMPLETE) return qmgssStatus(st.Major, QMGSS_ERR_CANT_INIT_SEC_CONTEXT, st.Err);
    qmrkInitMessage init;
    st = qmrkIntBuildInitMsg(logger, init, initBytes);
    if (st.Major != GSS_S_COMPLETE) return qmgssStatus(st.Major, QMGSS_ERR_CANT_INIT_SEC_CONTEXT, st.Err);
    completionStatus = QM2_CTX_SEND_KEYS;
    // Set with the first token already, so gsspWrap and gsspUnwrap refuse from here on, not just
    // after the server's reply.
    bCIBypass = true;
    out = hdr;
    out.insert(out.end(), initBytes.begin(), initBytes.end());
    DebugDump(logger, "gsspInitSecContextTls Initial token:\n", out);
    st = Status(GSS_S_CONTINUE_NEEDED, QM2_S_CONTINUE_NEEDED);
    needTrailer = true;
  } else if (completionStatus == QM2_CTX_SEND_KEYS) {
    if (in.empty()) {
      qmgssDebugf(logger, "gsspInitSecContextTls Bad input data!");
      return qmgssStatus(GSS_S_FAILURE, QM2_ERR_INVALID_ARGUMENT);
    }
    qmrkV1TokenHeader hdr;
    qmrkInitMessage init;
    st = qmrkIntRetrieveHeadersV1(in, hdr, init);
    if (st.Major != GSS_S_COMPLETE) {
      qmgssDebugf(logger, "gsspInitSecContextTls Unable to retrieve header!");
      return qmgssStatus(st.Major, QM2_ERR_INVALID_ARGUMENT, st.Err);
    }
    peerCapabilities = hdr.FQop;
    qmgssDebugf(logger, "gsspInitSecContextTls peerCapabilities %x", peerCapabilities);
    bCIBypass = true;
    completionStatus = QM2_CTX_SETUP_COMPLETE;
    // No keys were agreed on this path, so the context is complete without protection being ready.
    cI.protReady = false;
    st = Status(GSS_S_COMPLETE, QM2_S_COMPLETE);
  } else if (completionStatus == QM2_CTX_SETUP_COMPLETE) {
    st = Status(GSS_S_COMPLETE, QM2_S_COMPLETE);
  } else {
    return qmgssStatus(GSS_S_FAILURE, QM2_ERR_INT_FAILURE);
  }
  qm2IntClientReturns(*this, st, retFlags, timeRec);
  return st;
}

// Relies on the keys, counters and capabilities left by StepSendKeys. Minor codes are translated
// on success and on failure alike.
QmgssStatus qm2SecContext::gsspWrap(std::int32_t confReqFlag, std::uint32_t qopReq, ByteSpan in,
                                    std::int32_t& confState, Bytes& out) {
  TraceOp trace(logger, "gsspWrap", *this);
  confState = 0;
  out.clear();
  // Tested before qmrkWrap because cI holds no agreed keys after the reduced exchange; the caller
  // gets an error and an empty out, not the unprotected input.
  if (bCIBypass) return qmgssStatus(GSS_S_FAILURE, QM2_ERR_CONF_INTEG_NOT_AVAILABLE);
  QmgssStatus st = qmrkWrap(logger, cI, peerCapabilities, confReqFlag, qopReq, in, confState, out);
  st.Minor = qm2TranslateMinor(st.Minor);
  if (st.Major != GSS_S_COMPLETE) {
    qmgssDebugf(logger, "gsspWrap failed");
    st = qmgssStatus(st.Major, st.Minor, st.Err);
  }
  return st;
}

// Mirrors gsspWrap, including the bypass refusal; confState and qopState are zeroed first so that
// a refusal does not leave values of an earlier message.
QmgssStatus qm2SecContext::gsspUnwrap(ByteSpan in, std::int32_t& confState, std::uint32_t& qopState, Bytes& out) {
  TraceOp trace(logger, "gsspUnwrap", *this);
  confState = 0;
  qopState = 0;
  out.clear();
  if (bCIBypass) return qmgssStatus(GSS_S_FAILURE, QM2_ERR_CONF_INTEG_NOT_AVAILABLE);
  QmgssStatus st = qmrkUnwrap(logger, cI, peerCapabilities, in, confState, qopState, out);
  st.Minor = qm2TranslateMinor(st.Minor);
  if (st.Major != GSS_S_COMPLETE) {
    qmgssDebugf(logger, "gsspUnwrap failed");
    st = qmgssStatus(st.Major, st.Minor, st.Err);
  }
  return st;
}

}  // namespace hwquelgss
