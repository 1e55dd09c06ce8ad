/*
 * Recognises a text that creates or replaces a stored procedure and sends it to the database in
 * passes, one segment of the text each. The rows object's state enters the pass loop through
 * pointers and two callbacks. For each pass the loop composes a message, exchanges it, serves an
 * elicited file if the answer asks for one, and hands the answer to the dispatch callback before
 * the next pass starts. Pass numbers run from 1 without gaps, the first pass alone carries the
 * options, and the pass flagged as last ends the definition.
 */
#include "quelmarksql/request/StoredProcedure.h"

#include "platform/Format.h"
#include "quelmarksql/request/ElicitData.h"
#include "quelmarksql/errors/ErrorUtil.h"
#include "quelmarksql/base/Log.h"
#include "quelmarksql/errors/Messages.h"
#include "quelmarksql/session/Exchange.h"
#include "quelmarksql/session/NetworkIO.h"
#include "quelmarksql/session/QuelmarkConnection.h"
#include "quelmarksql/request/QuelmarkRows.h"
#include "quelmarksql/codec/ResultMetadata.h"
#include "quelmarksql/wire/StatusParcels.h"
#include "quelmarksql/base/StringUtil.h"

namespace quelmarksql {

namespace {

bool isWhiteSpace(char c) { return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' '; }

ByteView asBytes(std::string_view s) { return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()}; }

bool debugOn(const QuelmarkConnection* con) { return hasLog(con, LOG_DEBUG); }

void debug(std::string_view s) { logMsg(LOG_TAG_DRIVER, "DEBUG", s); }

}  // namespace

// Scans no further than the end of the second piece. Comments count as text: one in front of
// CREATE becomes the first piece, and the answer is false.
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
  // "CREATE PROCEDURE" ends here and is refused, while the same text with one blank after it goes
  // on, its third piece being empty.
  if (i == sText.size()) return false;  // two pieces
  return (equalFoldASCII(sFirst, "CREATE") || equalFoldASCII(sFirst, "REPLACE")) &&
         equalFoldASCII(sSecond, "PROCEDURE");
}

// Cuts from the front: 999500 ASCII bytes stay whole, 999501 become segments of 999496 and 5
// bytes. The segments point into sText, which must outlive them unchanged.
std::vector<std::string_view> procedureSegments(std::string_view sText) {
  std::vector<std::string_view> a;
  std::size_t p = 0;
  for (;;) {
    const std::size_t left = sText.size() - p;
    if (left <= PROCEDURE_SEGMENT_MAX) {
      a.push_back(sText.substr(p));
      return a;
    }
    // More than the maximum is left here, so the loop below reads inside the text. The four bytes
    // between cut and maximum leave room for a character lying across the cut: one of four bytes
    // starting at offset 999495 moves the end to 999499.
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
  std::uint8_t tsr[3];
  // The pass number in two big-endian bytes, then the last flag: pass 3 as the last one gives 00
  // 03 01.
  putUint16BE(tsr, 0, static_cast<std::uint16_t>(nPass));
  tsr[2] = bLast ? 1 : 0;
  a.push_back(makeParcelEx(bLongHeader, PCLMULTITSR, {ByteView(tsr)}));
  if (nPass == 1) {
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

qm::Result<Bytes> composeTSRStartRequestMessage(ProcedurePasses& req, std::string_view sSegment, std::int32_t nPass,
                                                bool bLast, bool bLongHeader) {
  std::vector<Bytes> aParcels =
      composeTSRParcels(sSegment, nPass, bLast, bLongHeader, *req.rs, req.features, req.bSaveSPL);
  if (req.frame) return req.frame(std::move(aParcels));
  return initControlData(*req.con, MESSAGE_KIND_START, NEW_REQUEST_NUMBER, std::move(aParcels), ControlDataSettings{});
}

qm::Error warningIsReallyError(const QuelmarkConnection* con, std::uint16_t uWarningCode, std::string_view sRawWarning,
                               std::string_view sFormattedWarning) {
  // Any other code gives a nil error, which lets the passes go on. For these three the raw text
  // makes the database error, and the formatted warning, unless empty, is its cause.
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

namespace {

// The top bit of the flavor field is left out of the comparison, so 0x8005 and 0x0005 count as the
// same flavor.
bool firstParcelIs(const std::vector<ByteView>& aParcels, std::uint16_t uFlavor) {
  return !aParcels.empty() && aParcels[0].size() >= 2 && (getUint16BE(aParcels[0], 0) & 0x7FFF) == uFlavor;
}

}  // namespace

qm::Error runProcedurePasses(ProcedurePasses& req, const qm::ContextPtr& ctx) {
  QuelmarkConnection& con = *req.con;
  const std::vector<std::string_view> aSegments = procedureSegments(req.sText);
  // The MULTITSR parcel of every pass takes the long header when the whole
  // text would not fit the short form.
  const bool bLongHeader = req.sText.size() + PARCEL_HEADER_SIZE > 0xFFFF;

  // The pass that closes a definition given up after its first pass: an
  // empty last segment. Its answer is not looked at; only a failure of the
  // exchange is told after `err`.
  auto closingPass = [&](std::int32_t nPass, const qm::Error& err) {
    // nPass is the number of the pass that was not sent, so the numbering stays unbroken: given up
    // before pass 3, the closing message is pass 3 with no text and the last flag set.
    qm::Result<Bytes> m = composeTSRStartRequestMessage(req, {}, nPass, true, bLongHeader);
    NetworkIO io;
    io.pabyContinueContext = req.pabyContinueContext;
    // A message that came with an error is still used; only when there is none are the parcels
    // composed again, with default control data settings.
    if (m.has_value()) {
      io.abyMsgToSend = std::move(*m);
    } else {
      // Without control data of its own the pass still closes the request.
      io.abyMsgToSend = initControlData(con, MESSAGE_KIND_START, NEW_REQUEST_NUMBER,
                                        composeTSRParcels({}, nPass, true, bLongHeader, *req.rs, req.features,
                                                          req.bSaveSPL),
                                        ControlDataSettings{});
    }
    ExchangeResult r = sendAndReceive(con, io);
    if (req.pbFreedSpool) *req.pbFreedSpool = true;
    return concatErrors(err, "Followed by ", r.err);
  };

  for (std::size_t i = 0; i < aSegments.size(); ++i) {
    const std::int32_t nPass = static_cast<std::int32_t>(i + 1);
    const bool bLast = i + 1 == aSegments.size();
    if (ctx && ctx->Done()) {
      const qm::Error errInt = makeInterruptError(&con, ctx->Err(), false);
      // Nothing has been sent before pass 1, so there is no open definition to close.
      if (nPass == 1) return errInt;
      return closingPass(nPass, errInt);
    }
    qm::Result<Bytes> m = composeTSRStartRequestMessage(req, aSegments[i], nPass, bLast, bLongHeader);
    if (!m.ok()) {
      if (nPass == 1) return m.error();
      // The passes cannot go on without their control data: the definition
      // is closed and the failure reported.
      if (debugOn(&con)) {
        debug(qm::Sprintf("executeCreateProcedure TSR message %v control data error, closing the request: %v", nPass,
                          m.error()));
      }
      return closingPass(nPass, m.error());
    }
    NetworkIO io;
    io.abyMsgToSend = std::move(*m);
    io.pabyContinueContext = req.pabyContinueContext;
    ExchangeResult r = sendAndReceive(con, io);
    if (!r.err.IsNil()) return r.err;
    Bytes msg = std::move(r.message);
    if (msg.size() < MESSAGE_HEADER_SIZE) {
      return makeMalformedParcelError(qm::Sprintf("answer of %v bytes", msg.size()));
    }
    std::vector<ByteView> aParcels = responseParcels(msg);
    if (debugOn(&con)) debugLogParcelHeaders("executeCreateProcedure", aParcels);
    qm::Error fileErr;
    if (firstParcelIs(aParcels, PCLELICITFILE)) {
      ElicitTarget t;
      t.con = &con;
      t.uRequestNumber = getUint32BE(msg, MSG_OFS_REQUEST_NUMBER);
      t.uStatementNumber = req.uStatementNumber;
      t.sRequestText = req.sText;
      t.pbAbortSent = req.pbAbortSent;
      ElicitOutcome o = serveElicitFile(t, ctx, aParcels[0]);
      // o.err stops the passes, while o.fileErr travels with the answer that followed the file, so
      // that the dispatch can give it as the cause.
      if (!o.err.IsNil()) return o.err;
      fileErr = o.fileErr;
      // The old parcel views pointed into the message replaced here, so they are taken again from
      // the new one.
      msg = std::move(o.abyResponse);
      aParcels = responseParcels(msg);
    }
    // Must come before the dispatch, which takes the message over and leaves these views unusable.
    if (bLast && req.pbFreedSpool) {
      for (ByteView p : aParcels) {
        if (p.size() >= 2 && (getUint16BE(p, 0) & 0x7FFF) == PCLENDREQUEST) *req.pbFreedSpool = true;
      }
    }
    if (req.dispatch) {
      qm::Error err = req.dispatch(std::move(msg), fileErr);
      if (!err.IsNil()) return err;
    }
  }
  return {};
}

bool isCreateProcedure(const QuelmarkRows& rows) { return isCreateProcedureText(rows.m_sNativeSQL); }

qm::Error executeCreateProcedure(QuelmarkRows& rows, const qm::ContextPtr& ctx) {
  QuelmarkConnection& con = rows.con();
  rows.m_byRPO = 'E';
  RequestComposeSettings rs = rows.composeSettings();
  ProcedurePasses p;
  p.con = &con;
  // A view of the rows object's text, as the segments are: m_sNativeSQL must stay unchanged until
  // the passes have run.
  p.sText = rows.m_sNativeSQL;
  p.rs = &rs;
  p.features = rows.serverFeatures();
  p.bSaveSPL = con.m_params.M_bSaveSPL;
  p.uStatementNumber = rows.m_uStatementNumber;
  p.pbFreedSpool = &rows.m_bFreedSpool;
  p.pbAbortSent = &rows.m_bAbortSent;
  p.pabyContinueContext = &rows.m_abyContinueContextBody;
  p.frame = [&rows](std::vector<Bytes> aParcels) {
    return rows.initControlData(MESSAGE_KIND_START, NEW_REQUEST_NUMBER, std::move(aParcels));
  };
  // Runs for the answer of each pass, not just the last. The warning fields are tested after the
  // bundle and the messages are processed, so that whatever those steps left there can still
  // become the error that stops the next pass.
  p.dispatch = [&rows, &con](Bytes message, const qm::Error& fileErr) {
    // The rows object keeps every answer (its request number included), so
    // the cursor continues from the last one.
    std::vector<ByteView> aParcels = rows.setCurrentResponse(std::move(message));
    qm::Error err = rows.processResponseBundle(fileErr, std::move(aParcels));
    if (!err.IsNil()) return err;
    err = rows.fetchMessagesFromResultSet();
    if (!err.IsNil()) return err;
    return warningIsReallyError(&con, rows.m_uWarningCode, rows.m_sRawWarningMsg, rows.m_sWarningMsg);
  };
  return runProcedurePasses(p, ctx);
}

}  // namespace quelmarksql
