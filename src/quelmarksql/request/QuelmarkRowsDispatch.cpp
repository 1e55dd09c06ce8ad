/*
 * Turns the parcels of a database response into the state of a result: statement outcome,
 * warnings, column lists, batch row errors and the position where record reading goes on.
 * processResponseBundle takes the first parcel as the statement's outcome and the second as its
 * metadata, then lets fetchNextParcel move on. For a batch, a failed row's parcel diverts the
 * bundle to gatherBatchStatementErrors, while other methods walk raw response bodies to add up
 * activity counts and collect errors. These paths share m_abyCurrentParcelHeader as the read
 * position and m_batchStatementErrorMap, keyed by statement number plus m_uBatchSegmentStartRow.
 */
#include "quelmarksql/request/QuelmarkRows.h"

#include <algorithm>

#include "platform/Format.h"
#include "quelmarksql/errors/ErrorUtil.h"
#include "quelmarksql/errors/Messages.h"
#include "quelmarksql/request/QuelmarkRowsDetail.h"
#include "quelmarksql/session/QuelmarkConnection.h"
#include "quelmarksql/wire/ParcelFlavors.h"
#include "quelmarksql/wire/ProtocolNames.h"

namespace quelmarksql {

using namespace rowsdetail;

namespace {

// Statement-error parcel of a batch answer (one per failed row).
constexpr std::uint16_t PCLSTMTERROR_FLAVOR = 192;

// Returns a view into the caller's text, so the result is valid only as long as that text. For "
// ab " b is 1 and e is 2, which gives length 2; text of whitespace alone gives an empty view,
// which fetchMessagesFromResultSet relies on to skip blank rows.
std::string_view trimSpace(std::string_view s) {
  const char* ws = " \t\r\n\f\v";
  const auto b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  const auto e = s.find_last_not_of(ws);
  return s.substr(b, e - b + 1);
}

}  // namespace

void QuelmarkRows::processEndRequest(const std::vector<ByteView>& aParcels) {
  if (m_partition == Partition::Console) return;
  // With LOBs in use, an end-request parcel counts as freeing the spool only in select mode 'I';
  // in other modes the flag is left as it was.
  if (m_bUseLOB && m_byLOBSelect != 'I') return;
  for (ByteView p : aParcels) {
    if (cookedFlavorOf(p) == PCLENDREQUEST) {
      m_bFreedSpool = true;
      return;
    }
  }
}

void QuelmarkRows::processEndRequest(ByteView abyBody) {
  if (m_partition == Partition::Console) return;
  if (m_bUseLOB && m_byLOBSelect != 'I') return;
  if (hasParcelOfCookedFlavor(abyBody, PCLENDREQUEST)) m_bFreedSpool = true;
}

qm::Error QuelmarkRows::keepBatchStatementError(ByteView parcel) {
  auto d = retrieveErrorParcelDetails(parcel);
  if (!d) return d.error();
  // Statement numbers count within one segment, so the segment's start is added to keep segments
  // apart: statement 3 with a start of 100 is stored under 103.
  const std::uint32_t uKey = static_cast<std::uint32_t>(d->uStatementNumber) + m_uBatchSegmentStartRow;
  m_batchStatementErrorMap.Set(uKey, batchStatementError{d->uErrorCode, d->uErrorInfo, d->sErrorMsg});
  return {};
}

// Walks the whole bundle so that each failed row is recorded, whatever its position. Status and
// success parcels are adopted only while m_uStatementNumber is 0; adopting a nonzero number makes
// the later ones pass unread.
qm::Error QuelmarkRows::gatherBatchStatementErrors(const std::vector<ByteView>& aParcels) {
  if (hasLog(m_con, LOG_TRACE)) traceLine(m_con, qm::Sprintf("> enter gatherBatchStatementErrors %v", String()));
  qm::Error errResult;
  for (ByteView p : aParcels) {
    const std::uint16_t f = cookedFlavorOf(p);
    if (f == PCLSTMTERROR_FLAVOR) {
      if (qm::Error e = keepBatchStatementError(p)) return e;
    } else if (f == PCLSTMTSTATUS && m_uStatementNumber == 0) {
      auto r = processStatementStatusParcel(*m_con, p);
      if (!r.has_value()) return r.error();
      adoptStatementOutcome(*r);
      // The result can hold an outcome and an error together. The error is kept until the loop
      // ends, so that row errors further on are still recorded.
      errResult = r.error();
    } else if (f == PCLSUCCESS && m_uStatementNumber == 0) {
      auto r = processSuccessParcel(*m_con, p);
      if (!r) return r.error();
      adoptStatementOutcome(*r);
    }
  }
  if (hasLog(m_con, LOG_TRACE))
    traceLine(m_con, qm::Sprintf("< leave gatherBatchStatementErrors %v err=%v", String(), errResult));
  return errResult;
}

// Expects the body without its parcel header. The size tests cover the last byte read: 4 bytes at
// offset 2 need 6, and 8 bytes at offset 12 need 20. A shorter body adds nothing.
void QuelmarkRows::addBatchActivityCount(std::uint16_t uCookedFlavor, ByteView body) {
  if (uCookedFlavor == PCLSUCCESS && body.size() >= 6) m_uBatchRowsAffected += getUint32BE(body, 2);
  if (uCookedFlavor == PCLSTMTSTATUS && body.size() >= 20) m_uBatchRowsAffected += getUint64BE(body, 12);
}

void QuelmarkRows::addBatchActivityCounts(ByteView abyBody) {
  // Malformed parcels are left to the dispatch, which reports them.
  for (ByteView cur = abyBody; !cur.empty();) {
    auto h = readParcelHeader(cur);
    if (!h) return;
    addBatchActivityCount(h->uCookedFlavor, cur.subspan(h->uHeaderSize, h->uTotalLength - h->uHeaderSize));
    cur = cur.subspan(h->uTotalLength);
  }
}

// Same walk as addBatchActivityCounts, but a malformed parcel is returned as an error here. Counts
// and row errors taken before it stay in place.
qm::Error QuelmarkRows::keepContinuedBatchStatuses(ByteView abyBody) {
  for (ByteView cur = abyBody; !cur.empty();) {
    auto h = readParcelHeader(cur);
    if (!h) return malformedResponse(h.error().Text());
    addBatchActivityCount(h->uCookedFlavor, cur.subspan(h->uHeaderSize, h->uTotalLength - h->uHeaderSize));
    // The error parcel is passed with its header, unlike the body handed to addBatchActivityCount.
    if (h->uCookedFlavor == PCLSTMTERROR_FLAVOR)
      if (qm::Error e = keepBatchStatementError(cur.first(h->uTotalLength))) return e;
    cur = cur.subspan(h->uTotalLength);
  }
  return {};
}

// Reads on until an end-request parcel is found, fetching further responses as needed. A response
// with nothing after its message header ends the walk without error.
qm::Error QuelmarkRows::readRestOfBatchSegment() {
  for (bool bFetched = false;; bFetched = true) {
    if (m_abyResponse.size() <= MESSAGE_HEADER_SIZE) return {};
    const ByteView abyBody = ByteView(m_abyResponse).subspan(MESSAGE_HEADER_SIZE);
    ByteView last = abyBody;
    for (ByteView cur = abyBody; !cur.empty();) {
      auto h = readParcelHeader(cur);
      if (!h) return malformedResponse(h.error().Text());
      if (h->uCookedFlavor == PCLENDREQUEST) {
        // Stands at the end only when a further response was read: otherwise
        // the dispatch left it where it belongs.
        if (bFetched) m_abyCurrentParcelHeader = cur;
        return {};
      }
      last = cur;
      cur = cur.subspan(h->uTotalLength);
    }
    // The answer goes on in a further response: ask for it.
    m_abyCurrentParcelHeader = last;
    qm::Error err = fetchNextParcel();
    if (err) return err;
  }
}

// With m_bTryRushfill set no error is returned, yet the rows are still recorded as not run. The
// first row is raised to 1, so 0 to 5 becomes 1 to 5, and an empty range such as 6 to 5 records
// nothing.
qm::Error QuelmarkRows::generateBatchErrors(std::int64_t nFirstRow, std::int64_t nLastRow, const qm::Error& errBase) {
  qm::Error err;
  if (!m_bTryRushfill) err = makeDriverError(m_con, errBase, Rep2(E_528, nFirstRow, nLastRow));
  // The rows not run are kept as one range: their entries are made when
  // somebody reads them.
  const std::int64_t nFirst = std::max<std::int64_t>(nFirstRow, 1);
  if (nFirst <= nLastRow)
    m_batchStatementErrorMap.AddNotRun(static_cast<std::uint32_t>(nFirst), static_cast<std::uint32_t>(nLastRow));
  return err;
}

// Fills only the gaps: a row that already has an entry keeps its more precise error. Rows below 1
// are skipped, so 0 to 3 marks 1, 2 and 3.
void QuelmarkRows::markOutcomeUnknown(std::int64_t nFirstRow, std::int64_t nLastRow) {
  for (std::int64_t r = std::max<std::int64_t>(nFirstRow, 1); r <= nLastRow; ++r)
    m_batchStatementErrorMap.SetIfAbsent(static_cast<std::uint32_t>(r), batchStatementError{598, 0, std::string()});
}

void QuelmarkRows::adoptStatementOutcome(const StatementOutcome& o) {
  m_uStatementNumber = o.uStatementNumber;
  m_uActivityType = o.uActivityType;
  m_uActivityCount = o.uActivityCount;
  m_uWarningCode = o.uWarningCode;
  m_sRawWarningMsg = o.sWarningMsg;
  m_sWarningMsg = o.sFormattedWarning;
}

qm::Error QuelmarkRows::processResponseBundle(const qm::Error& errCause, std::vector<ByteView> aParcels) {
  if (hasLog(m_con, LOG_TRACE)) traceLine(m_con, qm::Sprintf("> enter processResponseBundle %v", String()));
  const bool bConsole = m_partition == Partition::Console;
  const bool bExport = m_partition == Partition::Export;
  if (!bExport) {
    // New lists: a metadata snapshot taken earlier keeps the old ones.
    m_aParamMetadata = {};
    m_aColumnMetadata = {};
    m_asColumnNames = {};
    m_atColumnScanTypes = {};
    touched();
  }
  if (m_bFakeResultSets) m_nFakeState = 1;

  if (m_bProcessingBatchRequest) {
    // One failed row anywhere in the bundle is enough, because the first parcel may well report
    // success.
    for (ByteView p : aParcels)
      if (cookedFlavorOf(p) == PCLSTMTERROR_FLAVOR) return gatherBatchStatementErrors(aParcels);
  }

  qm::Error errStatus;
  const std::uint16_t f0 = flavorAt(aParcels, 0);
  switch (f0) {
    case PCLSUCCESS: {
      auto r = processSuccessParcel(*m_con, aParcels[0]);
      if (!r) return r.error();
      adoptStatementOutcome(*r);
      break;
    }
    case PCLFAILURE:
    case PCLERROR: {
      auto d = retrieveErrorParcelDetails(aParcels[0]);
      if (!d) return d.error();
      if (bConsole) m_con->m_bPromptMode = false;
      if (m_bProcessingBatchRequest) {
        const std::uint32_t uKey = static_cast<std::uint32_t>(d->uStatementNumber) + m_uBatchSegmentStartRow;
        m_batchStatementErrorMap.Set(uKey, batchStatementError{d->uErrorCode, d->uErrorInfo, d->sErrorMsg});
      }
      ErrorParcelResult e = processErrorParcel(*m_con, errCause, aParcels[0]);
      // Checked before the fields below are set, so an unreadable error parcel does not mark the
      // transaction as rolled back.
      if (isMalformed(e.err)) return e.err;
      m_uStatementNumber = d->uStatementNumber;
      if (f0 == PCLFAILURE) m_bDatabaseRolledBack = true;
      m_uWarningCode = e.uWarningCode;
      m_sRawWarningMsg = e.sWarningMsg;
      m_sWarningMsg = e.sFormattedWarning;
      m_bFreedSpool = true;
      if (hasLog(m_con, LOG_TRACE))
        traceLine(m_con, qm::Sprintf("< leave processResponseBundle %v err=%v", String(), e.err));
      return e.err;
    }
    case PCLSTMTSTATUS: {
      auto r = processStatementStatusParcel(*m_con, aParcels[0]);
      if (!r.has_value()) return r.error();
      adoptStatementOutcome(*r);
      // Held back while the metadata is read, so the columns are known even when the status
      // carries an error.
      errStatus = r.error();
      break;
    }
    default:
      return makeDriverError(m_con, {}, Rep2(E_333, flavorName(f0), f0));
  }

  // Dropping the first parcel moves the result-set parcel to index 0 and its metadata to index 1,
  // where the code below expects it: status, result set, data info becomes result set, data info.
  if (flavorAt(aParcels, 1) == PCLRESULTSET) aParcels.erase(aParcels.begin());
  const std::uint16_t f1 = flavorAt(aParcels, 1);
  const std::uint16_t f2 = flavorAt(aParcels, 2);
  // The parsers write through this reference straight into the column lists of this object.
  ColumnLists& cols = *this;
  const MetadataSettings ms = metadataSettings();
  qm::Error err;
  switch (f1) {
    case PCLENDSTATEMENT:
      m_abyCurrentParcelHeader = aParcels[1];
      return errStatus;
    case PCLENDREQUEST:
      return errStatus;
    case PCLDATAINFO:
    case PCLDATAINFOX:
      err = readDataInfoColumns(ms, f1, aParcels[1]);
      if (err) return err;
      m_abyCurrentParcelHeader = aParcels[1];
      break;
    case PCLPREPINFO:
    case PCLPREPINFOX:
      err = parsePrepInfoParcel(ms, cols, f1, aParcels[1]);
      if (err) return err;
      // When data info follows the prepare info, the position is set past both, so reading resumes
      // after the last metadata parcel.
      m_abyCurrentParcelHeader = (f2 == PCLDATAINFO || f2 == PCLDATAINFOX) ? aParcels[2] : aParcels[1];
      break;
    default:
      if (f1 == PCLSTATEMENTINFO && f2 == PCLSTATEMENTINFOEND) {
        err = parseStatementInfoParcel(ms, cols, aParcels[1]);
        if (err) return err;
        m_abyCurrentParcelHeader = aParcels[2];
        break;
      }
      if (bConsole) {
        setSingleVarcharColumnMetadata(ms, cols);
        m_abyCurrentParcelHeader = aParcels[0];
        return errStatus;
      }
      if (bExport) {
        // A block answered without its metadata: its records follow the
        // status, read with the columns its receive request described.
        m_abyCurrentParcelHeader = aParcels[0];
        break;
      }
      return makeDriverError(m_con, {}, Rep2(E_332, flavorName(f1), f1));
  }
  // A failure to fetch takes precedence; the status error is returned only when the fetch
  // succeeded.
  err = fetchNextParcel();
  // A statement status that reports a failure is not lost behind metadata.
  if (err.IsNil()) err = errStatus;
  if (hasLog(m_con, LOG_TRACE)) traceLine(m_con, qm::Sprintf("< leave processResponseBundle %v err=%v", String(), err));
  return err;
}

// Appends the rows of a one-column messages result to m_sWarningMsg and consumes them through
// Next. The column name comes first, as it holds text too: name "A " with rows "b" and " " adds
// "A" and "b" on separate lines.
qm::Error QuelmarkRows::fetchMessagesFromResultSet() {
  const bool bMessages = messagesResultSet(m_uActivityType) && m_aColumnMetadata.size() == 1;
  debugLine(m_con,
            [&] { return qm::Sprintf("fetchMessagesFromResultSet: %v bIsMessagesResultSet=%v", String(), bMessages); });
  if (!bMessages) return {};
  const std::int32_t nSavedFake = m_nFakeState;
  m_nFakeState = 0;
  // Next must run with the fake state at 0; the destructor puts the saved value back on each way
  // out, including an error from Next.
  struct Restore {
    std::int32_t& r;
    std::int32_t v;
    ~Restore() { r = v; }
  } restore{m_nFakeState, nSavedFake};
  auto append = [this](std::string_view s) {
    s = trimSpace(s);
    if (s.empty()) return;
    if (!m_sWarningMsg.empty()) m_sWarningMsg += '\n';
    m_sWarningMsg += s;
  };
  append(m_asColumnNames.empty() ? std::string() : m_asColumnNames[0]);
  for (std::uint64_t nGuard = 0;; ++nGuard) {
    std::vector<qm::dbi::Value> row(1);
    qm::Error err = Next(row);
    if (err.Is(qm::ErrEndOfData())) break;
    if (err) return err;
    // The text is taken from m_aLastValues, not from row, which only serves as the destination
    // Next requires.
    if (!m_aLastValues.empty()) append(m_aLastValues[0].String());
  }
  debugLine(m_con, [&] {
    return qm::Sprintf("fetchMessagesFromResultSet: %v code=%v msg=%v", String(), m_uWarningCode, m_sWarningMsg);
  });
  return {};
}

}  // namespace quelmarksql
