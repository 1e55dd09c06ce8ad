/*
 * Recognizes procedure definitions and sends them as a run of Start messages, one per text
 * segment. runProcedurePasses cuts the text, then for each pass checks the context, fetches
 * control data, composes the message, waits for the answer and gives it to the dispatch callback.
 * Passes count from 1, and the first one alone carries the options parcels. A run stopped by the
 * context or by missing control data after its first pass is ended with an empty last pass.
 */
#include "quelmarksql/StoredProcedure.h"

#include "platform/Format.h"
#include "quelmarksql/ElicitData.h"
#include "quelmarksql/ErrorUtil.h"
#include "quelmarksql/Log.h"
#include "quelmarksql/Messages.h"
#include "quelmarksql/NetworkIO.h"
#include "quelmarksql/QuelmarkConnection.h"
#include "quelmarksql/ResultMetadata.h"
#include "quelmarksql/StatusParcels.h"

namespace quelmarksql {

namespace {

// A vertical tab does not count as white space here.
bool isWhiteSpace(char c) { return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' '; }

// Folds ASCII letters only, whatever the locale; other bytes must match exactly.
bool equalsIgnoreCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'a' && x <= 'z') x = static_cast<char>(x - 'a' + 'A');
    if (y >= 'a' && y <= 'z') y = static_cast<char>(y - 'a' + 'A');
    if (x != y) return false;
  }
  return true;
}

ByteView asBytes(std::string_view s) { return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()}; }

bool debugOn(const QuelmarkConnection* con) { return hasLog(con, LOG_DEBUG); }

void debug(std::string_view s) { logMsg(LOG_TAG_DRIVER, "DEBUG", s); }

}  // namespace

// True only when white space follows the second word. "create procedure p()" passes, while "CREATE
// PROCEDURE" alone fails, and so does " CREATE PROCEDURE p()", whose leading blank makes the first
// piece empty.
bool isCreateProcedureText(std::string_view sText) {
  // First piece: up to the first white space (a leading blank makes it empty).
  std::size_t i = 0;
  while (i < sText.size() && !isWhiteSpace(sText[i])) ++i;
  const std::string_view sFirst = sText.substr(0, i);
  if (i == sText.size()) return false;  // one piece
  while (i < sText.size() && isWhiteSpace(sText[i])) ++i;
  const std::size_t uSecond = i;
  while (i < sText.size() && !isWhiteSpace(sText[i])) ++i;
  const std::string_view sSecond = sText.substr(uSecond, i - uSecond);
  if (i == sText.size()) return false;  // two pieces
  return (equalsIgnoreCase(sFirst, "CREATE") || equalsIgnoreCase(sFirst, "REPLACE")) &&
         equalsIgnoreCase(sSecond, "PROCEDURE");
}

// The segments are views into sText, which must outlive them. Joined in order they give the whole
// text again, and an empty text gives one empty segment, so there is always at least one pass.
std::vector<std::string_view> procedureSegments(std::string_view sText) {
  std::vector<std::string_view> a;
  std::size_t p = 0;
  for (;;) {
    const std::size_t left = sText.size() - p;
    if (left <= PROCEDURE_SEGMENT_MAX) {
      a.push_back(sText.substr(p));
      return a;
    }
    // The cut moves forward past UTF-8 continuation bytes so that no character is split: if it
    // lands on the A9 of C3 A9, it moves one byte and the character stays in this segment. More
    // than PROCEDURE_SEGMENT_MAX bytes are left here, so sText[e] is in range.
    std::size_t e = p + PROCEDURE_SEGMENT_CUT;
    // At most three continuation bytes follow a character's first byte.
    while (e < p + PROCEDURE_SEGMENT_MAX && (static_cast<std::uint8_t>(sText[e]) & 0xC0) == 0x80) ++e;
    a.push_back(sText.substr(p, e - p));
    p = e;
  }
}

std::vector<Bytes> composeTSRParcels(std::string_view sSegment, std::int32_t nPass, bool bLast, bool bLongHeader,
                                     RequestComposeSettings& rs, const ServerFeatures& features, bool bSaveSPL) {
  std::vector<Bytes> a;
  // Two big-endian bytes of pass number, then the last-pass flag: pass 2 of 2 gives 00 02 01.
  std::uint8_t tsr[3];
  putUint16BE(tsr, 0, static_cast<std::uint16_t>(nPass));
  tsr[2] = bLast ? 1 : 0;
  a.push_back(makeParcelEx(bLongHeader, PCLMULTITSR, {ByteView(tsr)}));
  if (nPass == 1) {
    // Set before the options body is composed from rs. It is written to the caller's settings, so
    // it remains after this call.
    rs.m_byRPO = 'E';
    const Bytes opts = composeOptionsParcelBody(rs, features);
    a.push_back(makeParcel(PCLOPTIONS, {ByteView(opts)}));
  }
  a.push_back(makeParcel(PCLINDICREQ, {asBytes(sSegment)}));
  if (nPass == 1) {
    const std::uint8_t spo[2] = {'N', static_cast<std::uint8_t>(bSaveSPL ? 'Y' : 'N')};
    a.push_back(makeParcel(PCLSPOPTIONS, {ByteView(spo)}));
  }
  std::uint8_t resp[4];
  putUint32BE(resp, 0, rs.m_uResponseLimit);
  a.push_back(makeParcel(PCLBIGRESP, {ByteView(resp)}));
  return a;
}

Bytes composeTSRStartRequestMessage(ProcedurePasses& req, std::string_view sSegment, std::int32_t nPass, bool bLast,
                                    bool bLongHeader, const ControlDataSettings& cds) {
  return initControlData(*req.con, MESSAGE_KIND_START, NEW_REQUEST_NUMBER,
                         composeTSRParcels(sSegment, nPass, bLast, bLongHeader, *req.rs, req.features, req.bSaveSPL),
                         cds);
}

// Turns three warning codes into database errors and gives nil for every other code. The formatted
// text becomes the cause, unless it is empty.
qm::Error warningIsReallyError(const QuelmarkConnection* con, std::uint16_t uWarningCode, std::string_view sRawWarning,
                               std::string_view sFormattedWarning) {
  if (uWarningCode != 5526 && uWarningCode != 5603 && uWarningCode != 7980) return {};
  if (debugOn(con)) debug(qm::Sprintf("warningIsReallyError: %v %v", uWarningCode, sRawWarning));
  const qm::Error cause = sFormattedWarning.empty() ? qm::Error() : qm::Error::New(std::string(sFormattedWarning));
  return formatDatabaseError(con, cause, uWarningCode, 0, sRawWarning);
}

qm::Error refuseProcedureBindValues(const QuelmarkConnection* con) {
  return makeDriverError(
      con, {},
      Rep1(E_360, "Bound parameter values cannot be specified with a CREATE PROCEDURE or REPLACE PROCEDURE request"));
}

qm::Error runProcedurePasses(ProcedurePasses& req, const qm::ContextPtr& ctx) {
  QuelmarkConnection& con = *req.con;
  const std::vector<std::string_view> aSegments = procedureSegments(req.sText);
  // The MULTITSR parcel of every pass takes the long header when the whole
  // text would not fit the short form.
  const bool bLongHeader = req.sText.size() + PARCEL_HEADER_SIZE > 0xFFFF;

  // The pass that closes a definition given up after its first pass.
  auto closingPass = [&](std::int32_t nPass, qm::Error err) {
    // Control data is chosen anew for this message; without a callback the defaults are used.
    ControlDataChoice ch = req.controlData ? req.controlData() : ControlDataChoice{};
    NetworkIO io;
    // An empty segment with the last flag set, under the number of the pass that was not sent.
    io.abyMsgToSend = composeTSRStartRequestMessage(req, {}, nPass, true, bLongHeader, ch.cds);
    ExchangeResult r = sendAndReceive(con, io);
    if (req.pbFreedSpool) *req.pbFreedSpool = true;
    // The reason for giving up stays first; a failure of the closing exchange is added to it.
    return concatErrors(err, "Followed by ", r.err);
  };

  for (std::size_t i = 0; i < aSegments.size(); ++i) {
    const std::int32_t nPass = static_cast<std::int32_t>(i + 1);
    const bool bLast = i + 1 == aSegments.size();
    if (ctx && ctx->Done()) {
      qm::Error errInt = makeInterruptError(&con, ctx->Err(), false);
      // Nothing has been sent before pass 1, so there is no request to close.
      if (nPass == 1) return errInt;
      return closingPass(nPass, errInt);
    }
    ControlDataChoice ch = req.controlData ? req.controlData() : ControlDataChoice{};
    if (!ch.err.IsNil()) {
      if (nPass == 1) return ch.err;
      // The definition cannot go on without its control data: close it.
      if (debugOn(&con)) {
        debug(qm::Sprintf("executeCreateProcedure TSR message %v OIDC/OAuth token error, closing the request: %v", nPass, ch.err));
      }
      return closingPass(nPass, ch.err);
    }
    NetworkIO io;
    io.abyMsgToSend = composeTSRStartRequestMessage(req, aSegments[i], nPass, bLast, bLongHeader, ch.cds);
    ExchangeResult r = sendAndReceive(con, io);
    if (!r.err.IsNil()) return r.err;
    Bytes msg = std::move(r.message);
    // The request number is read from the header below, so a shorter answer must stop here.
    if (msg.size() < MESSAGE_HEADER_SIZE) return makeMalformedParcelError(qm::Sprintf("answer of %v bytes", msg.size()));
    if (req.puRequestNumber) *req.puRequestNumber = getUint32BE(msg, MSG_OFS_REQUEST_NUMBER);
    std::vector<ByteView> aParcels = responseParcels(msg);
    if (debugOn(&con)) debugLogParcelHeaders("executeCreateProcedure", aParcels);
    qm::Error fileErr;
    // The mask drops the top bit of the parcel's first two bytes, so a value matches with that bit
    // set or clear.
    if (!aParcels.empty() && aParcels[0].size() >= 2 &&
        (getUint16BE(aParcels[0], 0) & 0x7FFF) == PCLELICITFILE) {
      ElicitTarget t;
      t.con = &con;
      t.uRequestNumber = req.puRequestNumber ? *req.puRequestNumber : getUint32BE(msg, MSG_OFS_REQUEST_NUMBER);
      t.uStatementNumber = req.uStatementNumber;
      t.sRequestText = req.sText;
      t.pbAbortSent = req.pbAbortSent;
      ElicitOutcome o = serveElicitFile(t, ctx, aParcels[0]);
      if (!o.err.IsNil()) return o.err;
      // o.err ends the run at once, whereas fileErr travels with the answer to the dispatch
      // callback.
      fileErr = o.fileErr;
      msg = std::move(o.abyResponse);
      // The parcels are views of the message bytes, so they must be taken again once msg is
      // replaced.
      aParcels = responseParcels(msg);
    }
    // Only the last pass is searched for the end-of-request parcel; answers to earlier passes
    // leave the flag as it is.
    if (bLast && req.pbFreedSpool) {
      for (ByteView p : aParcels) {
        if (p.size() >= 2 && (getUint16BE(p, 0) & 0x7FFF) == PCLENDREQUEST) *req.pbFreedSpool = true;
      }
    }
    if (req.dispatch) {
      // Called for the answer of each pass, not just the last; an error from it stops the
      // remaining passes.
      qm::Error err = req.dispatch(msg, fileErr);
      if (!err.IsNil()) return err;
    }
  }
  return {};
}

bool isCreateProcedure(const QuelmarkRows&) { return false; }

qm::Error executeCreateProcedure(QuelmarkRows&, const qm::ContextPtr&) {
  return qm::Error::New("stored-procedure creation is not available in this build");
}

}  // namespace quelmarksql
