/*
 * Runs a Kerberos logon as a small state machine around the GSS-API library and frames what the
 * library produces with the mechanism's own header. gsspAcquireCred fills gssCred and
 * extraLogdata, and Step needs both, so it has to come before gsspInitSecContext. Step creates
 * gssCtx in the first round and moves completionStatus from new through in progress to
 * established. gsspWrap and gsspUnwrap use the same gssCtx for message bodies, and Step itself
 * uses gsspWrap for the logon data.
 */
#include "hwquelgss/Gssp2Gss.h"

#include <algorithm>

#include "hwquelgss/GsspContextUtil.h"
#include "hwquelgss/MajorStatus.h"
#include "hwquelgss/MinorStatusConst.h"

namespace hwquelgss {

namespace {

// A token of this mechanism: its header dumped, the library's part (a
// ticket and authenticator, or wrapped logon data) named by length only.
void DebugToken(QmgssLogger* logger, std::string_view title, ByteSpan token) {
  if (logger == nullptr || !logger->HasDebugLog()) return;
  // The minimum keeps a token shorter than a header from being read past its end. A 616-byte token
  // is dumped for 16 bytes and reported with 600 more.
  const ByteSpan head = token.first(std::min(token.size(), GSS_TOKEN_HEADER_LENGTH));
  logger->DebugLog(qm::Sprintf("%v\n%v(and %v bytes of the library's token, not dumped)", title, algHexDump(head),
                               token.size() - head.size()));
}

}  // namespace

std::unique_ptr<gssp> newGssSecContext(QmgssLogger* logger, const std::shared_ptr<mechanismInfo>& mi) {
  return std::make_unique<gssSecContext>(logger, mi);
}

// The record is moved into mechInfo, so the body has to read the member and not mi. Without a
// record cI keeps its defaults.
gssSecContext::gssSecContext(QmgssLogger* lg, std::shared_ptr<mechanismInfo> mi) : mechInfo(std::move(mi)), logger(lg) {
  if (mechInfo) {
    const mechanismProperties& p = mechInfo->mechProperties;
    cI.conf = p.ConfidentialityDesired;
    cI.integ = p.IntegrityDesired;
    cI.replay = p.ReplayDetection;
    cI.sequence = p.OutOfSequenceDetection;
  }
}

// The holders give the library's context and credential back when they go.
gssSecContext::~gssSecContext() = default;

std::string gssSecContext::String() const {
  return qm::Sprintf("gssSecContext: %p", static_cast<const void*>(this));
}

std::shared_ptr<mechanismInfo> gssSecContext::gsspGetMechInfo() {
  TraceOp trace(logger, "gsspGetMechInfo for GSS", *this);
  return mechInfo;
}

QmgssStatus gssSecContext::gsspConfigure() {
  TraceOp trace(logger, "gsspConfigure", *this);
  const qm::Error err = gssConfigureLibrary(logger, String());
  if (!err.IsNil()) {
    qmgssDebugf(logger, "gsspConfigure %v: %v", String(), err);
    return qmgssStatus(GSS_S_FAILURE, QMGSS_ERR_DISABLE_MECH, err);
  }
  return Status(GSS_S_COMPLETE, GSSP2GSS_S_COMPLETE);
}

QmgssStatus gssSecContext::gsspAcquireCred(std::string_view /*userLgnMechName*/, std::int64_t /*credUsage*/,
                                           std::string_view desiredName, std::uint32_t& timeRec) {
  TraceOp trace(logger, "gsspAcquireCred for GSS", *this);
  timeRec = 0;
  // Logon data that carries explicit credentials is refused, because the credential comes from the
  // library and not from a name and password given here. The search is case-sensitive and covers
  // the whole string.
  if (desiredName.find("authcid=") != std::string_view::npos ||
      desiredName.find("password=") != std::string_view::npos) {
    return qmgssStatus(GSS_S_FAILURE, QMRK_LDAP_ERR_UNKNOWN_PROPERTY);
  }
  const std::uint32_t credTimeReq = mechInfo ? mechInfo->mechProperties.DesiredCredentialTime : 0;
  // extraLogdata is kept in the object until the server asks for it in Step.
  const QmgssStatus st = gssIntAcquireCred(logger, desiredName, credTimeReq, timeRec, gssCred, extraLogdata);
  if (st.Major != GSS_S_COMPLETE) {
    qmgssDebugf(logger, "GSS gsspAcquireCred: gssIntAcquireCred failed");
    // The library's major and minor are replaced here; they appear only in the debug line that
    // gssIntAcquireCred writes.
    return qmgssStatus(GSS_S_FAILURE, GSSP2GSS_ERR_INQUIRE_CRED, st.Err);
  }
  return Status(GSS_S_COMPLETE, st.Minor);
}

QmgssStatus gssSecContext::gsspInitSecContext(std::string_view targetName, ByteSpan in, std::uint32_t& retFlags,
                                              std::uint32_t& timeRec, bool& needTrailer, Bytes& out) {
  TraceOp trace(logger, "gsspInitSecContext", *this);
  retFlags = 0;
  timeRec = 0;
  needTrailer = false;
  out.clear();
  qmgssDebugf(logger, "Target Name in gsspInitSecContext %s", targetName);
  return Step(targetName, in, needTrailer, out);
}

// One round of the exchange. The first call takes no input and produces the client's opening
// token; each later call needs a server token with its header. needTrailer is set only in the
// first round.
QmgssStatus gssSecContext::Step(std::string_view targetName, ByteSpan in, bool& needTrailer, Bytes& out) {
  // Asking again after the end, with nothing from the server, is answered with success and leaves
  // the library alone.
  if (completionStatus == GSS_CTX_ESTABLISHED && in.empty()) return Status(GSS_S_COMPLETE, GSSP2GSS_S_COMPLETE);
  // The holder's existence, not completionStatus, marks the first round.
  const bool first = gssCtx == nullptr;
  ByteSpan token;
  gssV2TokenHeader server;
  if (first) {
    needTrailer = true;
    if (!in.empty()) return qmgssStatus(GSS_S_DEFECTIVE_TOKEN, GSSP2GSS_ERR_INVALID_TOKEN);
    gssCtx = std::make_unique<qmgssCtxId>();
    completionStatus = GSS_CTX_NEW;
  } else {
    if (in.empty()) return qmgssStatus(GSS_S_DEFECTIVE_TOKEN, GSSP2GSS_ERR_INVALID_TOKEN);
    const QmgssStatus hs = gssIntRetrieveHeader(logger, in, server);
    if (hs.Major != GSS_S_COMPLETE) return qmgssStatus(GSS_S_FAILURE, hs.Minor, hs.Err);
    // The server's end token stops the exchange here and its body is not given to the library. It
    // counts only while the exchange is in progress, which is the state that a successful library
    // call below leaves behind.
    if (server.ByteVar == GSS_BYTEVAR_SERVER_END && completionStatus == GSS_CTX_IN_PROGRESS) {
      completionStatus = GSS_CTX_ESTABLISHED;
      return Status(GSS_S_COMPLETE, GSSP2GSS_S_COMPLETE);
    }
    completionStatus = GSS_CTX_IN_PROGRESS;
    // The library knows nothing of the 16-byte header, so it gets only what follows.
    // gssIntRetrieveHeader has already made sure that those 16 bytes exist.
    token = in.subspan(GSS_TOKEN_HEADER_LENGTH);
  }

  // Mutual authentication is requested whatever the record says: desired services of 0x30 become
  // 0x32, and a missing record still gives 2.
  const std::uint32_t reqFlags = (mechInfo ? mechInfo->desiredServices : 0) | GSS_C_MUTUAL_FLAG;
  Bytes libOut;
  const QmgssStatus lib = gssIntInitSecContext(logger, gssCred.get(), gssCtx.get(), targetName, reqFlags, 0, token, libOut);
  // Complete and continue-needed both go on, since either may come with a token to send. Other
  // majors are reported as GSS_S_FAILURE with the library's minor.
  if (lib.Major != GSS_S_COMPLETE && lib.Major != GSS_S_CONTINUE_NEEDED) {
    qmgssDebugf(logger, "gssIntInitSecContext returned an error: Major=0x%x Minor=0x%x", lib.Major, lib.Minor);
    return qmgssStatus(GSS_S_FAILURE, lib.Minor, lib.Err);
  }
  // Even when the library is done the state stays in progress, because the server's header decides
  // below whether logon data must still follow.
  completionStatus = GSS_CTX_IN_PROGRESS;
  // An empty library token is not framed, so out stays empty and there is nothing to send. A first
  // token of 600 bytes goes out as 616, with MsgLength 600 and the logon-data capability; later
  // tokens announce capability 0.
  if (!libOut.empty()) {
    Bytes hdr;
    const QmgssStatus hs =
        gssIntBuildTokenHdr(logger, GSS_MSG_CONTEXT, first ? GSS_BYTEVAR_FIRST : GSS_BYTEVAR_NEXT,
                            static_cast<std::uint32_t>(libOut.size()), first ? GSS_CAP_LOGDATA : 0, hdr);
    if (hs.Major != GSS_S_COMPLETE) {
      qmgssDebugf(logger, "gssIntBuildTokenHdr failed");
      // The library may have made its context in this very call, so it is released before the
      // failure is returned.
      if (first) gssIntDeleteContext(logger, gssCtx.get());
      return qmgssStatus(GSS_S_FAILURE, lib.Minor, hs.Err);
    }
    out = std::move(hdr);
    out.insert(out.end(), libOut.begin(), libOut.end());
    DebugToken(logger, "gsspInitSecContext initial output token:", out);
  }
  if (!first && server.ByteVar == GSS_BYTEVAR_SERVER_ANSWER) {
    if (server.Capabilities == GSS_CAP_LOGDATA) {
      // out carries one token per round, and the logon-data token is about to take that place, so
      // the library must have nothing left to send.
      if (!libOut.empty()) {
        qmgssDebugf(logger, "gssIntInitSecContext output token should be zero length!");
        return qmgssStatus(GSS_S_FAILURE, lib.Minor);
      }
      // The extra properties travel protected by the context just made.
      Bytes wrapped;
      std::int32_t conf = 0;
      // gsspWrap puts its own protected-message header on the result, so the finished token has
      // two headers. If the library returns 80 bytes, wrapped has 96, the outer MsgLength is 96
      // and out has 112. This token is sent even when extraLogdata is empty.
      QmgssStatus ws = gsspWrap(1, 0,
                                ByteSpan(reinterpret_cast<const std::uint8_t*>(extraLogdata.data()), extraLogdata.size()),
                                conf, wrapped);
      if (ws.Major != GSS_S_COMPLETE) return ws;
      Bytes hdr;
      ws = gssIntBuildTokenHdr(logger, GSS_MSG_CONTEXT, GSS_BYTEVAR_LOGDATA, static_cast<std::uint32_t>(wrapped.size()),
                               0, hdr);
      if (ws.Major != GSS_S_COMPLETE) return ws;
      out = std::move(hdr);
      out.insert(out.end(), wrapped.begin(), wrapped.end());
      DebugToken(logger, "gsspInitSecContext logdata output token:", out);
      completionStatus = GSS_CTX_ESTABLISHED;
      return Status(GSS_S_COMPLETE, GSSP2GSS_S_COMPLETE);
    }
    // The server did not announce that it takes logon data, so properties the user gave make the
    // logon fail instead of being dropped silently.
    if (!extraLogdata.empty()) return qmgssStatus(GSS_S_FAILURE, GSSP2GSS_ERR_NO_LOGDATA_CAPABILITY);
    if (lib.Major == GSS_S_COMPLETE) completionStatus = GSS_CTX_ESTABLISHED;
  }
  return Status(lib.Major, lib.Minor);
}

// The result is the header followed by the library's wrapped message, and MsgLength counts the
// library's part only. qopReq has no effect here.
QmgssStatus gssSecContext::gsspWrap(std::int32_t confReqFlag, std::uint32_t /*qopReq*/, ByteSpan in,
                                    std::int32_t& confState, Bytes& out) {
  TraceOp trace(logger, "gsspWrap GSS", *this);
  confState = 0;
  out.clear();
  // The test is for a context and not for an established one, because Step calls this before it
  // sets GSS_CTX_ESTABLISHED.
  if (!gssCtx) return qmgssStatus(GSS_S_CALL_INACCESSIBLE_READ | GSS_S_NO_CONTEXT, GSSP2GSS_ERR_INVALID_HANDLE);
  Bytes wrapped;
  QmgssStatus st = gssIntWrap(logger, gssCtx.get(), confReqFlag, in, wrapped, confState);
  if (st.Major != GSS_S_COMPLETE) {
    qmgssDebugf(logger, "KRB5 gssIntWrap failed");
    return st;
  }
  Bytes hdr;
  st = gssIntBuildTokenHdr(logger, GSS_MSG_PROTECTED, GSS_BYTEVAR_PROTECTED, static_cast<std::uint32_t>(wrapped.size()),
                           0, hdr);
  if (st.Major != GSS_S_COMPLETE) {
    qmgssDebugf(logger, "KRB5 gssIntWrap failed");
    return st;
  }
  out = std::move(hdr);
  out.insert(out.end(), wrapped.begin(), wrapped.end());
  return Status(GSS_S_COMPLETE, 0);
}

// Takes a message with its header, as gsspWrap lays it out. qopState is reported as 0.
QmgssStatus gssSecContext::gsspUnwrap(ByteSpan in, std::int32_t& confState, std::uint32_t& qopState, Bytes& out) {
  TraceOp trace(logger, "gsspUnwrap GSS", *this);
  confState = 0;
  qopState = 0;
  out.clear();
  if (!gssCtx) return qmgssStatus(GSS_S_CALL_INACCESSIBLE_READ | GSS_S_NO_CONTEXT, GSSP2GSS_ERR_INVALID_HANDLE);
  if (in.empty()) return qmgssStatus(GSS_S_FAILURE, GSSP2GSS_ERR_INVALID_BUFFER);
  gssV2TokenHeader hdr;
  const QmgssStatus hs = gssIntRetrieveHeader(logger, in, hdr);
  if (hs.Major != GSS_S_COMPLETE) return qmgssStatus(GSS_S_FAILURE, hs.Minor, hs.Err);
  // The subtraction cannot wrap around, since the header read above fails on fewer than 16 bytes.
  // With 100 bytes of input, a MsgLength of 84 passes and 85 fails.
  if (in.size() - GSS_TOKEN_HEADER_LENGTH < hdr.MsgLength) {
    qmgssDebugf(logger, "gsspUnwrap GSS: %d bytes after the header, it says %d", in.size() - GSS_TOKEN_HEADER_LENGTH,
                hdr.MsgLength);
    return qmgssStatus(GSS_S_FAILURE, 0);
  }
  return gssIntUnwrap(logger, gssCtx.get(), in.subspan(GSS_TOKEN_HEADER_LENGTH), out, confState);
}

QmgssStatus gssSecContext::gsspReleaseCred() {
  TraceOp trace(logger, "gsspReleaseCred", *this);
  // The holder may still be null when no credential was acquired; the callee accepts that.
  gssIntReleaseCred(logger, gssCred.get());
  return Status(GSS_S_COMPLETE, 0);
}

QmgssStatus gssSecContext::gsspDeleteContext() {
  TraceOp trace(logger, "gsspDeleteContext", *this);
  // Only the library's handle is given up. The holder stays, so Step does not take a later call
  // for a first round.
  gssIntDeleteContext(logger, gssCtx.get());
  return Status(GSS_S_COMPLETE, 0);
}

}  // namespace hwquelgss
