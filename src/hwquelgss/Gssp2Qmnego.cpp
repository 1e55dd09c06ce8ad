/*
 * Runs the client side of a negotiation in which several mechanisms each produce a token and the
 * peer picks one. gsspAcquireCred must come first, because it stores the names that the first
 * gsspInitSecContext call hands to the mechanisms. That call fills m_initMechHT with the usable
 * ones and encodes their tokens; later calls decode the peer's table, feed its tokens to the
 * matching local contexts and either answer again or settle on one. m_completionStatus chooses
 * between the two paths. Once a mechanism has completed, m_selectedCtx and m_cI.protReady open the
 * way for wrap and unwrap, which are plain forwards.
 */
#include "hwquelgss/Gssp2Qmnego.h"

#include "hwquelgss/GsspContextUtil.h"
#include "hwquelgss/MajorStatus.h"
#include "hwquelgss/MinorStatusConst.h"

namespace hwquelgss {

namespace {

// Without a newline, find gives npos and substr keeps the whole text; "a\nb" gives "a", and a nil
// error gives an empty string.
std::string FirstLine(const qm::Error& err) {
  const std::string text = err.IsNil() ? std::string() : err.Text();
  return text.substr(0, text.find('\n'));
}

// Converts the record's OID by encoding it and reading the encoding back. If the encoding fails,
// the default-constructed OID is returned and no error is reported.
qmnegoOID OidOf(const mechanismInfo& mi) {
  Bytes content;
  qmnegoOID oid;
  if (makeASN1ObjectIdentifier(mi.mechOid, content).Major == GSS_S_COMPLETE) readASN1ObjectIdentifier(content, oid);
  return oid;
}

// Marks an entry as failed with the status of its mechanism.
void SetFailure(negMech& e, std::int64_t state, const QmgssStatus& st, const std::string& text) {
  // The setters also raise the "is set" flags, and encodeNegMech writes the reason, the status
  // codes and the text only when their flags are up.
  e.setNegMechState(state);
  e.setNegMechReason(QMNEGO_REASON_GSSAPI_ERROR);
  e.setMajorStatus(st.Major);
  e.setMinorStatus(st.Minor);
  e.setMinorText(text);
}

}  // namespace

std::unique_ptr<gssp> newQmnegoMech(QmgssLogger* logger, const std::shared_ptr<mechanismInfo>& mi) {
  return std::make_unique<qmnegoSecContext>(logger, mi);
}

// The clock starts at construction, so the elapsed time in the log records includes whatever
// passes before the first step.
qmnegoSecContext::qmnegoSecContext(QmgssLogger* logger, std::shared_ptr<mechanismInfo> mi)
    : m_mechInfo(std::move(mi)), m_logger(logger), m_startTime(std::chrono::steady_clock::now()) {}

std::string qmnegoSecContext::String() const {
  return qm::Sprintf("qmNegoSecContext:%p", static_cast<const void*>(this));
}

// Reads the policy flag and both NegStates from the members, so a caller must update those before
// logging. The record goes into m_logBuffer even when debug logging is off.
void qmnegoSecContext::LogRecord(const negMech& entry, std::string_view text, bool debug) {
  ++m_nRecordNumber;
  m_logRecord = newQmnegoLogRecord(entry, "InitSecContext()", m_nInitCall, m_nRecordNumber, text, m_bIsPolicyApplied,
                                   m_nNegState, m_nNegStateFromPeer, m_startTime);
  m_logBuffer += m_logRecord.String();
  if (debug && m_logger != nullptr && m_logger->HasDebugLog()) m_logger->DebugLog(m_logRecord.String());
}

void qmnegoSecContext::LogWhole() {
  if (m_logger != nullptr && m_logger->HasDebugLog()) m_logger->DebugLog(m_logBuffer);
}

QmgssStatus qmnegoSecContext::gsspConfigure() {
  TraceOp trace(m_logger, "gsspConfigure", *this);
  return Status(GSS_S_COMPLETE, 0);
}

// Keeps the desired name for initMechData, which passes it to each mechanism's own
// gsspAcquireCred. No credential is obtained here, so success says nothing yet about whether a
// mechanism accepts the name.
QmgssStatus qmnegoSecContext::gsspAcquireCred(std::string_view /*userLgnMechName*/, std::int64_t credUsage,
                                              std::string_view desiredName, std::uint32_t& timeRec) {
  TraceOp trace(m_logger, "gsspAcquireCred for QMNEGO", *this);
  timeRec = 0;
  if (credUsage != GSS_C_BOTH && credUsage != GSS_C_INITIATE && credUsage != GSS_C_ACCEPT) {
    return qmgssStatus(GSS_S_FAILURE, QMNEGO_ERR_INVALID_INPUT);
  }
  qmnegoIntProcessNames(desiredName);
  // The name may hold a password: only the lengths of what was found are logged.
  qmgssDebugf(m_logger, "gsspAcquireCred for QMNEGO: authentication id length=%v user length=%v profile length=%v",
              m_sAuthID.size(), m_sUserID.size(), m_sProfileID.size());
  // The unsplit name is kept next to the ids taken from it, since the mechanisms receive it whole.
  m_qmnegoCred = qmrkCred{std::string(desiredName), GSS_C_INDEFINITE, credUsage};
  timeRec = GSS_C_INDEFINITE;
  return Status(GSS_S_COMPLETE, 0);
}

// Clears the outputs, runs the step that fits m_completionStatus and does the bookkeeping the
// steps share. The caller repeats the call with the peer's answer for as long as it gets
// CONTINUE_NEEDED.
QmgssStatus qmnegoSecContext::gsspInitSecContext(std::string_view targetName, ByteSpan in, std::uint32_t& retFlags,
                                                 std::uint32_t& timeRec, bool& needTrailer, Bytes& out) {
  TraceOp trace(m_logger, "gsspInitSecContext", *this);
  retFlags = 0;
  timeRec = 0;
  needTrailer = false;
  out.clear();
  QmgssStatus st;
  if (m_completionStatus == QMNEGO_CTX_NEW) {
    st = FirstStep(targetName, in, out);
    // A successful first step reports CONTINUE_NEEDED, so anything else is a failure. It returns
    // before the counters move, and the status is still QMNEGO_CTX_NEW.
    if (st.Major != GSS_S_CONTINUE_NEEDED) return st;
    needTrailer = true;
  } else {
    st = LaterStep(targetName, in, out);
  }
  // Only a later step can get here with COMPLETE. Setting protReady is what lets gsspWrap and
  // gsspUnwrap through.
  if (st.Major == GSS_S_COMPLETE) {
    st.Minor = QMNEGO_S_COMPLETE;
    m_completionStatus = QMNEGO_CTX_ESTABLISHED;
    m_cI.protReady = true;
  }
  ++m_nTokenNumber;
  qmgssDebugf(m_logger, "Leaving after incrementing msgsequence to %v", m_nTokenNumber);
  // Counts from 1 and appears as the step number in the log records, so it moves only after the
  // step has written its own. A failed later step counts too.
  ++m_nInitCall;
  return st;
}

// ---------------------------------------------------------------- the first step

QmgssStatus qmnegoSecContext::FirstStep(std::string_view targetName, ByteSpan in, Bytes& out) {
  // The client speaks first: input on the opening call means the caller is out of step with the
  // negotiation.
  if (!in.empty()) return qmgssStatus(GSS_S_DEFECTIVE_TOKEN, SSPI_ERR_INVALID_TOKEN);
  qmgssDebugf(m_logger, "Establishing QMNEGO context");
  m_logBuffer = qmnegoLogHeader(m_logger);
  m_sVersion = qmnegoPackageVersion();
  QmgssStatus st = initMechData();
  if (st.Major != GSS_S_COMPLETE) return st;
  // Has to follow initMechData, which sets m_bIsSSO and fills the table that is filtered here.
  if (m_bIsSSO) rejectNonSSOmechs();
  st = buildInitToken(targetName, out);
  if (st.Major != GSS_S_COMPLETE) return st;
  // Set only once a token exists; after an error the next call takes the first step again.
  m_completionStatus = QMNEGO_CTX_FIRST_SENT;
  return Status(GSS_S_CONTINUE_NEEDED, QMNEGO_S_CONTINUE_NEEDED);
}

// Takes each negotiable mechanism through creation, configuration and credential acquisition. One
// that fails at any of these is logged and skipped, so a single broken mechanism does not stop the
// others.
QmgssStatus qmnegoSecContext::initMechData() {
  if (!m_mechInfo || m_mechInfo->negotiatedMechs.empty()) {
    return qmgssStatus(GSS_S_DEFECTIVE_TOKEN, GSSP2GSS_ERR_INVALID_TOKEN);
  }
  QmgssStatus last = Status(GSS_S_COMPLETE, 0);
  for (const std::shared_ptr<mechanismInfo>& mi : m_mechInfo->negotiatedMechs) {
    auto entry = std::make_shared<negMech>();
    entry->setMechType(OidOf(*mi));
    entry->setNegMechState(QMNEGO_MECH_AVAILABLE);
    entry->setNegMechReason(QMNEGO_REASON_AVAILABLE);
    // No authentication id while Kerberos is on the list means single sign-on. This is decided
    // before Kerberos is set up, so it holds even if that setup fails; rejectNonSSOmechs then
    // rejects the remaining mechanisms and buildInitToken finds none left.
    if (m_sAuthID.empty() && mi->mechName == gKrb5MechName) m_bIsSSO = true;

    std::unique_ptr<gssp> ctx;
    last = newSecContext(m_logger, mi, ctx);
    if (last.Major != GSS_S_COMPLETE) {
      qmgssDebugf(m_logger, "GetContext failed for mechanism: %v", mi->mechName);
      qmgssDebugf(m_logger, "%v", formatMajorStatusErrOnly(last));
      SetFailure(*entry, QMNEGO_MECH_REJECTED, last, FirstLine(last.Err));
      LogRecord(*entry, "initMechData(): Mechanism is rejected at client");
      continue;
    }
    // The entry now owns the context. If a later setup step fails, the entry never enters the
    // table, and the context goes with it at the end of the iteration.
    entry->m_mechCtx = std::shared_ptr<gssp>(std::move(ctx));
    last = entry->m_mechCtx->gsspConfigure();
    if (last.Major != GSS_S_COMPLETE) {
      qmgssDebugf(m_logger, "gsspConfigure failed for mechanism: %v", mi->mechName);
      qmgssDebugf(m_logger, "%v", formatQmgssStatusErrOnly(last));
      SetFailure(*entry, QMNEGO_MECH_REJECTED, last, formatQmgssStatusErrOnly(last));
      continue;
    }
    std::uint32_t credTime = 0;
    last = entry->m_mechCtx->gsspAcquireCred(mi->mechName, GSS_C_INITIATE, m_qmnegoCred.principalName, credTime);
    if (last.Major != GSS_S_COMPLETE) {
      qmgssDebugf(m_logger, "gsspAcquireCred failed for mechanism: %v", mi->mechName);
      qmgssDebugf(m_logger, "%v", formatQmgssStatusErrOnly(last));
      SetFailure(*entry, QMNEGO_MECH_REJECTED, last, formatQmgssStatusErrOnly(last));
      continue;
    }
    LogRecord(*entry, "initMechData(): Mechanism is available for negotiation");
    // Reached only after all setup steps succeeded, so the table starts out with usable mechanisms
    // alone.
    m_initMechHT.put(entry->m_mechType, entry);
  }
  // A mechanism that cannot be set up is left out of the offer; the offer
  // itself fails only when nothing is left (buildInitToken).
  return Status(GSS_S_COMPLETE, last.Minor);
}

// With no authentication id to offer, mechanisms other than Kerberos are ruled out. Their entries
// stay in the table, but encodeNegMech skips a rejected entry.
void qmnegoSecContext::rejectNonSSOmechs() {
  for (const std::shared_ptr<negMech>& e : m_initMechHT.entries()) {
    if (e->getNegMechOidName() == gKrb5MechName) continue;
    e->setNegMechState(QMNEGO_MECH_REJECTED);
    e->setNegMechReason(QMNEGO_REASON_SSO_REQUIRED);
    // Without its context the entry can no longer be chosen: buildRespToken refuses a selection
    // whose m_mechCtx is null. The name logged below then comes from the OID table.
    e->m_mechCtx.reset();
    LogRecord(*e, "rejectNonSSOmechs() NonSSO Mechanism is rejected based on credential");
  }
}

// Asks each remaining mechanism for its opening token and encodes the offer from those that
// deliver one. Fails with QMNEGO_ERR_NO_MECHS_AVAILABLE if the table is empty or no mechanism is
// left after the loop.
QmgssStatus qmnegoSecContext::buildInitToken(std::string_view targetName, Bytes& out) {
  auto noneLeft = [this] {
    qmgssDebugf(m_logger, "No mechanism is available for negotiation");
    return qmgssStatus(GSS_S_FAILURE, QMNEGO_ERR_NO_MECHS_AVAILABLE);
  };
  if (m_initMechHT.size() == 0) return noneLeft();
  bool anyLeft = false;
  for (const std::shared_ptr<negMech>& e : m_initMechHT.entries()) {
    if (e->m_nMechState != QMNEGO_MECH_AVAILABLE || !e->m_mechCtx) continue;
    const std::string name = e->getNegMechOidName();
    qmgssDebugf(m_logger, "InitContext:1 called for %v", name);
    std::uint32_t flags = 0, time = 0;
    bool trailer = false;
    Bytes token;
    const QmgssStatus st = e->m_mechCtx->gsspInitSecContext(targetName, {}, flags, time, trailer, token);
    // COMPLETE and CONTINUE_NEEDED are the two lowest major codes, so this test catches failures
    // and lets both kinds of success pass.
    if (st.Major > GSS_S_CONTINUE_NEEDED) {
      const std::string text = FirstLine(st.Err);
      SetFailure(*e, QMNEGO_MECH_REJECTED, st, text);
      LogRecord(*e, "BuildInitToken() Mechanism is rejected because it failed to generate a token");
      qmgssDebugf(m_logger, "InitSecContext:1 failed for %v. It was rejected because it failed to generate a token. "
                  "Error is %v", name, text);
      continue;
    }
    e->setMechToken(std::move(token));
    if (m_bIsSSO) e->setSsoAuthID(m_sAuthID);
    LogRecord(*e, "BuildInitToken() Continue needed for mechanism to establish context");
    anyLeft = true;
  }
  if (!anyLeft) return noneLeft();

  m_initToken = negTokenInit{};
  m_initToken.setNegState(m_nNegState);
  // The token refers to the table instead of copying it, so the states and mechanism tokens must
  // be final before encodeNegTokenInit runs.
  m_initToken.m_negMechHashTable = &m_initMechHT;
  m_initToken.setAuthenticationID(m_sAuthID);
  // A profile name is sent only along with an authentication id; the user name below depends on
  // nothing but itself.
  if (!m_sAuthID.empty()) m_initToken.setProfileName(m_sProfileID);
  if (!m_sUserID.empty()) m_initToken.setUserName(m_sUserID);
  if (m_bIsSSO) m_initToken.setSSO(1);
  out = m_initToken.encodeNegTokenInit();
  qmgssDebugf(m_logger, "Initial QMNEGO token length=%v", out.size());
  return Status(GSS_S_COMPLETE, 0);
}

// ---------------------------------------------------------------- later steps

QmgssStatus qmnegoSecContext::LaterStep(std::string_view targetName, ByteSpan in, Bytes& out) {
  if (in.empty()) {
    qmgssDebugf(m_logger, "gsspInitSecContext Bad input data!");
    return qmgssStatus(GSS_S_FAILURE, QM2_ERR_INVALID_ARGUMENT);
  }
  return buildRespToken(targetName, in, out);
}

// Decodes the peer's answer, then acts on its NegState: finish with the selected mechanism, give
// up, or run another round. Only the completed and incomplete cases can succeed.
QmgssStatus qmnegoSecContext::buildRespToken(std::string_view targetName, ByteSpan in, Bytes& out) {
  negMechHashTable fresh;
  negTokenResp resp;
  resp.m_negMechHashTable = &fresh;
  const QmgssStatus decoded = resp.decodeNegTokenResp(in);
  if (decoded.Major != GSS_S_COMPLETE) return decoded;
  // Decoding went into a local table, so a malformed answer leaves the table of the previous round
  // untouched.
  m_respMechHT = fresh;
  if (m_respMechHT.size() == 0) return qmgssStatus(GSS_S_FAILURE, QMNEGO_ERR_EMPTY_MECH_LIST);
  m_nNegStateFromPeer = resp.m_nNegState;
  // Both are needed: the field must be present in the answer and its value must be 1.
  m_bIsPolicyApplied = resp.m_bIsNegPolicyApplied && resp.m_nNegPolicyApplied == 1;
  for (const std::shared_ptr<negMech>& e : m_respMechHT.entries()) {
    LogRecord(*e, "BuildRespToken(): Mechanism Data sent by server");
  }

  switch (m_nNegStateFromPeer) {
    case QMNEGO_NEGSTATE_COMPLETED:
      if (resp.m_bIsNegMechSelected) {
        // The context to continue with comes from this side's table; the peer's entry for the same
        // OID supplies at most a last token.
        const std::shared_ptr<negMech> offered = m_initMechHT.get(resp.m_negMechSelected);
        if (!offered || !offered->m_mechCtx) {
          // Only a mechanism this side offered, and still holds, can be the one.
          qmgssDebugf(m_logger, "Selected mechanism %v was not offered", oidToString(resp.m_negMechSelected));
          return qmgssStatus(GSS_S_FAILURE, QMNEGO_ERR_SELECTED_MECH_NOT_FOUND);
        }
        qmgssDebugf(m_logger, "Negotiation context established");
        m_selectedCtx = offered->m_mechCtx.get();
        const std::shared_ptr<negMech> answer = m_respMechHT.get(resp.m_negMechSelected);
        // The chosen mechanism may still need the peer's final token, for example to check the
        // server's proof. One that is already established is not called again.
        if (!m_selectedCtx->gsspIsEstablished() && answer && answer->m_bIsMechToken && !answer->m_abyMechToken.empty()) {
          std::uint32_t flags = 0, time = 0;
          bool trailer = false;
          const QmgssStatus st =
              m_selectedCtx->gsspInitSecContext(targetName, answer->m_abyMechToken, flags, time, trailer, out);
          // CONTINUE_NEEDED also returns here, leaving m_nNegState as it was; whatever the
          // mechanism wrote to out goes back to the caller.
          if (st.Major != GSS_S_COMPLETE) return st;
        }
        offered->m_bIsContextEstablished = true;
        m_nNegState = QMNEGO_NEGSTATE_COMPLETED;
        // No separate debug line, because LogWhole writes the complete buffer, this record
        // included, right after.
        LogRecord(*offered, "BuildRespToken() Negotiation State set to Completed due to Server selection", false);
        LogWhole();
        return Status(GSS_S_COMPLETE, 0);
      }
      break;
    case QMNEGO_NEGSTATE_REJECT:
      qmgssDebugf(m_logger, "Negotiation context establishment failed");
      LogWhole();
      return qmgssStatus(GSS_S_FAILURE, QMNEGO_ERR_MECH_UNAVAILABLE);
    case QMNEGO_NEGSTATE_INCOMPLETE: {
      // Each peer entry updates its local counterpart first; the next token is then encoded from
      // m_initMechHT and so carries the fresh tokens, states and error codes.
      for (const std::shared_ptr<negMech>& e : m_respMechHT.entries()) formRespMechHT(targetName, *e);
      if (m_initMechHT.size() > 0) {
        negTokenResp next;
        next.m_negMechHashTable = &m_initMechHT;
        out = next.encodeNegTokenResp();
      }
      return Status(GSS_S_CONTINUE_NEEDED, QMNEGO_S_CONTINUE_NEEDED);
    }
    default:
      break;
  }
  // Request MIC, or Completed without a selection: no mechanism to hand the
  // session to, so the negotiation has failed.
  qmgssDebugf(m_logger, "Negotiation ended with NegState %v and no selected mechanism",
              qmnegoNegStateWord(m_nNegStateFromPeer));
  return qmgssStatus(GSS_S_FAILURE, QMNEGO_ERR_SELECTED_MECH_NOT_FOUND);
}

// Applies one entry of the peer's answer to the local entry with the same OID. Returns nothing,
// because a failure here concerns one mechanism and not the negotiation.
void qmnegoSecContext::formRespMechHT(std::string_view targetName, const negMech& resp) {
  const std::shared_ptr<negMech> offered = m_initMechHT.get(resp.m_mechType);
  // A mechanism this side has no entry for is ignored.
  if (!offered) return;
  if (resp.m_nMechState != QMNEGO_MECH_AVAILABLE) {
    // From here on encodeNegMech leaves the entry out of the tokens sent to the peer.
    offered->setNegMechState(QMNEGO_MECH_REJECTED);
    offered->setNegMechReason(QMNEGO_REASON_NOT_AVAILABLE_AT_SERVER);
    return;
  }
  qmgssDebugf(m_logger, "gsspInitSecContext: %v", m_nTokenNumber + 1);
  if (!resp.m_bIsMechToken || resp.m_abyMechToken.empty() || !offered->m_mechCtx) return;
  std::uint32_t flags = 0, time = 0;
  bool trailer = false;
  Bytes token;
  const QmgssStatus st = offered->m_mechCtx->gsspInitSecContext(targetName, resp.m_abyMechToken, flags, time, trailer,
                                                                token);
  if (st.Major > GSS_S_CONTINUE_NEEDED) {
    // Any failure is reported to the server in the next token, never sent as a token.
    SetFailure(*offered, QMNEGO_MECH_AVAILABLE, st, FirstLine(st.Err));
    qmgssDebugf(m_logger, "gsspInitSecContext:1 failed for %v", offered->getNegMechOidName());
    return;
  }
  offered->setMechToken(std::move(token));
}

// ---------------------------------------------------------------- after the negotiation

QmgssStatus qmnegoSecContext::gsspWrap(std::int32_t confReqFlag, std::uint32_t qopReq, ByteSpan in,
                                       std::int32_t& confState, Bytes& out) {
  confState = 0;
  out.clear();
  // Both conditions count: m_selectedCtx is set before the mechanism has taken the peer's last
  // token, so the pointer alone does not prove that the negotiation completed.
  if (!m_cI.protReady || m_selectedCtx == nullptr) {
    const QmgssStatus st = qmgssStatus(GSS_S_FAILURE, QMNEGO_ERR_INVALID_CONTEXT);
    qmgssDebugf(m_logger, "%v", formatMajorStatusErrOnly(st));
    return st;
  }
  return m_selectedCtx->gsspWrap(confReqFlag, qopReq, in, confState, out);
}

QmgssStatus qmnegoSecContext::gsspUnwrap(ByteSpan in, std::int32_t& confState, std::uint32_t& qopState, Bytes& out) {
  confState = 0;
  qopState = 0;
  out.clear();
  // Same gate as in gsspWrap; the outputs are cleared first, so a refused call leaves no stale
  // data in them.
  if (!m_cI.protReady || m_selectedCtx == nullptr) {
    const QmgssStatus st = qmgssStatus(GSS_S_FAILURE, QMNEGO_ERR_INVALID_CONTEXT);
    qmgssDebugf(m_logger, "%v", formatMinorStatusErrOnly(st));
    return st;
  }
  return m_selectedCtx->gsspUnwrap(in, confState, qopState, out);
}

QmgssStatus qmnegoSecContext::gsspDeleteContext() {
  TraceOp trace(m_logger, "gsspDeleteContext", *this);
  // Before completion there is no chosen mechanism to forward to, and the call succeeds without
  // doing anything. The context object itself stays owned by its table entry.
  if (m_cI.protReady && m_selectedCtx != nullptr) return m_selectedCtx->gsspDeleteContext();
  return Status(GSS_S_COMPLETE, 0);
}

QmgssStatus qmnegoSecContext::gsspReleaseCred() {
  TraceOp trace(m_logger, "gsspReleaseCred", *this);
  // Forwards under the same condition as gsspDeleteContext, and needs the entry in m_initMechHT to
  // be still alive.
  if (m_cI.protReady && m_selectedCtx != nullptr) return m_selectedCtx->gsspReleaseCred();
  return Status(GSS_S_COMPLETE, 0);
}

}  // namespace hwquelgss
