/*
 * Builds the bytes of a request from its settings, the server's features and the bind values.
 * composeRequestParcels lays out the parcel list by partition, appendControlData may then close
 * the same list with its block, and frameRequestMessage wraps the list and records the block's
 * length, so they run in that order. Apart from this, segmentCuts divides a batch into runs of
 * rows, for converted rows and planned blocks alike. No state is kept between calls.
 */
#include "quelmarksql/codec/RequestMessage.h"

#include "quelmarksql/wire/ParcelFlavors.h"
#include "quelmarksql/base/StringUtil.h"

namespace quelmarksql {

namespace {

Bytes parcelOf(std::uint16_t uFlavor, ByteView body) { return makeParcelEx(false, uFlavor, {body}); }

ByteView textView(std::string_view s) {
  return ByteView(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
}

constexpr std::uint8_t Y = 0x59, N = 0x4E, M = 0x4D, I = 0x49;
constexpr std::uint32_t kBigResponseRow = 0xFD00;
constexpr std::uint64_t kRowsPerSegment = 16383;

}  // namespace

// A name that matches none of these, the empty one included, gives Sql.
Partition partitionOf(std::string_view s) {
  if (equalFoldASCII(s, "VUVAREV")) return Partition::Console;
  if (equalFoldASCII(s, "MONITOR")) return Partition::Monitor;
  if (equalFoldASCII(s, "RUSHFILL")) return Partition::Rushfill;
  if (equalFoldASCII(s, "EXPORT")) return Partition::Export;
  return Partition::Sql;
}

namespace {

// The options body in place: the 22 bytes, and how many of them are sent.
struct OptionsBody {
  // Zero-filled, so the bytes that optionsBody never sets (10, 11, 13, 16, 18 and 19) go out as 0.
  std::uint8_t aby[22] = {};
  std::size_t n = 10;
  // Points into this object, which must outlive the view.
  ByteView view() const { return ByteView(aby, n); }
};

// Fills every position first, whatever the server supports; n alone then decides how many bytes
// are sent.
OptionsBody optionsBody(const RequestComposeSettings& rs, const ServerFeatures& f) {
  OptionsBody o;
  std::uint8_t* b = o.aby;
  b[0] = rs.m_bUseLOB ? M : I;
  b[1] = rs.m_byRPO;
  b[2] = rs.m_bUseLOB ? rs.m_byLOBSelect : 0;
  b[3] = rs.m_bUseLOB ? rs.m_byCLOBTranslate : 0;
  b[4] = Y;
  b[5] = rs.m_bWantSIP ? Y : 0;
  b[6] = rs.m_bUseUDTTransforms ? 0 : Y;
  b[7] = 38;
  b[8] = rs.m_byAGKR;
  b[9] = f.M_uSPDynamicResultSetsSupport ? Y : 0;
  b[12] = f.M_uExtendedObjectNamesInParcels >= 2 ? 1 : 0;
  b[14] = (f.M_uStatementIndependenceSupport && rs.m_bProcessingBatchRequest) ? Y : 0;
  b[15] = rs.m_bUseArrayTransform ? 0 : Y;
  b[17] = (f.M_uQMWMFailFastSupport && rs.m_bFailFast) ? Y : 0;
  // The value needs both the server's limit and the request's wish, but the length below looks at
  // the server only, so the byte is sent as 0 when big rows are not wanted.
  b[20] = (f.M_uMaxAvailableBytesInResponseRow > kBigResponseRow && rs.m_bWantBigRows) ? 1 : 0;
  b[21] = f.M_uVSDSupport ? Y : N;
  std::size_t& n = o.n;
  // Longest first, and the first match wins: a server with both M_uVSDSupport and
  // M_uArrayDataTypeSupport gets 22 bytes, not 16. Testing a shorter length earlier would cut off
  // bytes that a later feature needs.
  if (f.M_uVSDSupport) {
    n = 22;
  } else if (f.M_uMaxAvailableBytesInResponseRow > kBigResponseRow) {
    n = 21;
  } else if (f.M_uXMLDataTypeAndXQuerySupport || f.M_uQMWMFailFastSupport) {
    n = 18;
  } else if (f.M_uArrayDataTypeSupport) {
    n = 16;
  } else if (f.M_uExtendedObjectNamesInParcels >= 2 || f.M_uStructSupport >= 2 || f.M_uTrustedSQLRequestSupport ||
             f.M_uStatementIndependenceSupport) {
    n = 15;
  } else if (f.M_uSPDynamicResultSetsSupport) {
    n = 11;
  }
  return o;
}

}  // namespace

Bytes composeOptionsParcelBody(const RequestComposeSettings& rs, const ServerFeatures& f) {
  const OptionsBody o = optionsBody(rs, f);
  const ByteView v = o.view();
  return Bytes(v.begin(), v.end());
}

// One pair ("ab", "xyz") gives 00 00 00 01, 00 02 61 62, 00 03 78 79 7A: 13 bytes in all.
Bytes composeOAuthTokensParcelBody(std::span<const std::pair<std::string, std::string>> aPairs) {
  Bytes b(4);
  putUint32BE(b, 0, static_cast<std::uint32_t>(aPairs.size()));
  for (const auto& [sScope, sToken] : aPairs) {
    for (const std::string* s : {&sScope, &sToken}) {
      const std::size_t n = s->size();
      b.push_back(static_cast<std::uint8_t>(n >> 8));
      b.push_back(static_cast<std::uint8_t>(n));
      b.insert(b.end(), s->begin(), s->end());
    }
  }
  return b;
}

Bytes composeResponseSizeParcel(const RequestComposeSettings& rs, Partition partition) {
  if (partition == Partition::Console || partition == Partition::Rushfill) {
    const std::uint8_t body[2] = {0xFE, 0x50};
    return parcelOf(PCLRESP, body);
  }
  std::uint8_t body[4];
  putUint32BE(body, 0, rs.m_uResponseLimit);
  const bool bKeep = rs.m_bUseLOB && rs.m_byLOBSelect != I;
  return parcelOf(bKeep ? PCLBIGKEEPRESP : PCLBIGRESP, body);
}

// The pointer is borrowed from the batch held by the first value, so the bind values must outlive
// its use.
const NamedBatchRows* batchRowsOf(std::span<const NamedValue> aBindValues) {
  if (aBindValues.empty()) return nullptr;
  const HostNamedBatch* batch = aBindValues.front().Value.get<HostNamedBatch>();
  return batch && batch->rows ? batch->rows.get() : nullptr;
}

// in.rs must be set for every call; in.features is read in the Sql partition only.
// uRushfillCurrentRow is written only when a batch is composed row by row here, so on the other
// paths it keeps the caller's value.
std::vector<Bytes> composeRequestParcels(const ComposeInput& in, std::uint64_t& uRushfillCurrentRow) {
  const RequestComposeSettings& rs = *in.rs;
  std::vector<Bytes> out;
  // Room for the request's own parcels and the control data that follows
  // them, so that a plain request's list is allocated once.
  out.reserve(12);
  const ByteView sql = textView(rs.m_sNativeSQL);
  const ByteView empty;
  switch (in.partition) {
    case Partition::Console:
      if (in.bPromptMode) {
        // In prompt mode the request parcel holds a single space, and the SQL text follows in a
        // data parcel behind its 2-byte length.
        const std::uint8_t space[1] = {' '};
        out.push_back(parcelOf(PCLREQUEST, space));
        Bytes data(2);
        putUint16BE(data, 0, static_cast<std::uint16_t>(sql.size()));
        out.push_back(makeParcelEx(false, PCLDATA, {ByteView(data), sql}));
      } else {
        out.push_back(parcelOf(PCLREQUEST, sql));
      }
      break;
    case Partition::Rushfill:
      break;
    case Partition::Export:
      out.push_back(parcelOf(PCLREQUEST, sql));
      break;
    case Partition::Monitor:
      // The startup parcel takes the place of the SQL text, which is then not sent at all.
      out.push_back(rs.m_bSendRunStartupParcel ? parcelOf(PCLRUNSTARTUP, empty) : parcelOf(PCLINDICREQ, sql));
      break;
    case Partition::Sql: {
      const OptionsBody options = optionsBody(rs, *in.features);
      out.push_back(parcelOf(PCLOPTIONS, options.view()));
      out.push_back(rs.m_bSendRunStartupParcel ? parcelOf(PCLRUNSTARTUP, empty) : parcelOf(PCLINDICREQ, sql));
      break;
    }
  }

  if (!in.aBindValues.empty() || in.pDataParcels) {
    // These two partitions get no parameter description, but their data parcels are still added
    // below.
    if (in.partition != Partition::Rushfill && in.partition != Partition::Monitor) {
      if (rs.m_bSendSIP) {
        out.push_back(composeStatementInfoParcel(in.aBindMetadata));
        out.push_back(parcelOf(PCLSTATEMENTINFOEND, empty));
      } else {
        out.push_back(composeDataInfoParcel(in.aBindMetadata, rs.m_bUseLOB));
      }
    }
    if (in.pDataParcels) {
      // The caller's buffer is moved from. It becomes one entry of the list although it may hold
      // many parcels, and no end-of-multipart parcels are added because appendDataParcels has
      // already written them.
      out.push_back(std::move(*in.pDataParcels));
    } else if (const NamedBatchRows* rows = batchRowsOf(in.aBindValues)) {
      uRushfillCurrentRow = 0;
      const bool bBudget = in.partition == Partition::Rushfill;
      // The test keeps the unsigned subtraction from wrapping; a limit of 6 or less leaves no
      // room. With a limit of 1000 and data parcels of 400 bytes, 994 shrinks to 594 and 194, the
      // third row does not fit, and uRushfillCurrentRow becomes 2.
      std::uint64_t uLeft = rs.m_uRequestLimit > 6 ? rs.m_uRequestLimit - 6u : 0u;
      std::uint64_t nPlaced = 0;
      for (std::size_t r = 0; r < rows->size(); ++r) {
        Bytes data = composeDataParcel((*rows)[r], rs.m_bUseLOB);
        if (bBudget) {
          // Stops at the first row that does not fit, without trying smaller ones after it, so the
          // rows placed are an unbroken run from row 0 and their count tells where to resume.
          if (data.size() > uLeft) {
            uRushfillCurrentRow = nPlaced == 0 ? RUSHFILL_NO_ROW_FITTED : nPlaced;
            break;
          }
          uLeft -= data.size();
        }
        out.push_back(std::move(data));
        if (rs.m_bUseLOB) out.push_back(parcelOf(PCLENDMULTIPARTINDICDATA, empty));
        ++nPlaced;
      }
    } else {
      out.push_back(composeDataParcel(in.aBindValues, rs.m_bUseLOB));
      if (rs.m_bUseLOB) out.push_back(parcelOf(PCLENDMULTIPARTINDICDATA, empty));
    }
  }

  out.push_back(composeResponseSizeParcel(rs, in.partition));
  return out;
}

std::uint32_t appendControlData(std::vector<Bytes>& aParcels, const ControlDataSettings& cds) {
  const bool bRecoverable = cds.m_bSessionSupportsRNP && cds.uRedrive >= 2;
  const bool bWanted = bRecoverable || !cds.aTokens.empty();
  // Tokens alone make a block wanted, but nothing is sent while either redrive value is 0, even
  // with tokens present.
  const bool bCanSend = cds.uRedrive != 0 && cds.uRedriveCapability != 0;
  if (!bWanted || !bCanSend) return 0;
  const std::uint8_t zeros[4] = {0, 0, 0, 0};
  const std::size_t iStart = aParcels.size();
  // The zeros hold the place of the block length, which is known only after the last parcel is
  // added.
  aParcels.push_back(parcelOf(PCLCONTROLDATASTART, zeros));
  if (bRecoverable) aParcels.push_back(parcelOf(PCLRECOVERABLEPROTOCOL, ByteView()));
  if (cds.m_bSessionShouldUseRedrive && cds.m_bSessionSupportsRedrive && cds.uRedrive >= 3) {
    const std::uint8_t one[1] = {1};
    aParcels.push_back(parcelOf(PCLREDRIVE, one));
  }
  if (cds.abyContinueContextBody) aParcels.push_back(parcelOf(PCLCONTINUECONTEXT, *cds.abyContinueContextBody));
  if (!cds.aTokens.empty()) aParcels.push_back(parcelOf(PCLOAUTHTOKENS, composeOAuthTokensParcelBody(cds.aTokens)));
  aParcels.push_back(parcelOf(PCLCONTROLDATAEND, zeros));
  // The length covers the whole block, both end parcels included. With only the
  // recoverable-protocol parcel between them it is 8 + 4 + 8 = 20.
  std::uint64_t uLen = 0;
  for (std::size_t i = iStart; i < aParcels.size(); ++i) uLen += aParcels[i].size();
  const auto uLen32 = static_cast<std::uint32_t>(uLen);
  // The start and end parcels are short parcels: their bodies begin at byte 4.
  putUint32BE(aParcels[iStart], PARCEL_HEADER_SIZE, uLen32);
  putUint32BE(aParcels.back(), PARCEL_HEADER_SIZE, uLen32);
  return uLen32;
}

// uControlDataLength must be what appendControlData returned for this same list, 0 when it added
// no block.
Bytes frameRequestMessage(std::uint8_t uKind, std::uint32_t uSessionNumber, std::uint64_t uNonce,
                          std::uint32_t uRequestNumber, const std::vector<Bytes>& aParcels,
                          std::uint32_t uControlDataLength) {
  Bytes msg = makeMessage(MESSAGE_CLASS_REQUEST, uKind, uSessionNumber, uNonce, uRequestNumber, SESSION_CHARSET_CODE,
                          aParcels);
  putUint32BE(msg, MSG_OFS_CONTROL_DATA_LEN, uControlDataLength);
  return msg;
}

namespace {

// Returns boundaries, so segment k holds rows out[k] up to but not including out[k + 1]. With a
// limit of 100 and rows of 60, 50 and 30 bytes, row 1 would reach 110 and opens a new segment, row
// 2 brings that to 80, and the result is 0, 1, 3. A row is never split, even when it alone exceeds
// the limit.
template <class RowBytes>
std::vector<std::uint64_t> segmentCuts(std::uint64_t nRows, const RowBytes& rowBytes, std::uint32_t uMaxMessageBody) {
  std::vector<std::uint64_t> out{0};
  std::uint64_t uSegment = 0;
  for (std::uint64_t r = 0; r < nRows; ++r) {
    const std::uint64_t uRow = rowBytes(r);
    if (r > 0 && uSegment + uRow > uMaxMessageBody) {
      out.push_back(r);
      uSegment = uRow;
    } else if (r % kRowsPerSegment == kRowsPerSegment - 1) {
      out.push_back(r + 1);
      uSegment = 0;
    } else {
      uSegment += uRow;
    }
  }
  // Avoids a repeated end when the last row has just made a cut; an empty batch gives only the
  // single 0.
  if (out.back() != nRows) out.push_back(nRows);
  return out;
}

}  // namespace

std::vector<std::uint64_t> calculateBatchSegmentSizes(const NamedBatchRows& rows, std::uint32_t uMaxMessageBody) {
  return segmentCuts(
      rows.size(),
      [&](std::uint64_t r) {
        std::uint64_t uRow = 0;
        // Counts value bytes only, a null by its declared width; headers, null indicators and
        // length prefixes are not in the sum.
        for (const QuelmarkValue& v : rows[r]) uRow += v.m_bPresent ? v.ValueBytes().size() : v.m_uByteCount;
        return uRow;
      },
      uMaxMessageBody);
}

// Uses the sizes the plan already holds, so no value is read again.
std::vector<std::uint64_t> bindBlockSegments(const BindBlockPlan& plan, std::uint32_t uMaxMessageBody) {
  return segmentCuts(
      plan.m_aRows.size(), [&](std::uint64_t r) { return plan.m_aRows[r].m_uSegmentBytes; }, uMaxMessageBody);
}

}  // namespace quelmarksql
