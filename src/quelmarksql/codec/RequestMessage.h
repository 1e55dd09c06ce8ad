// Composition of request messages: the options parcel, the request parcels
// of a Start message by partition, the control-data block that may close any
// request or Continue message, and the cutting of a batch into segments.
//
// Everything here is pure: it works on the request's settings (copied from
// the rows object), the server's reported features and the bind values, and
// returns parcels and messages as bytes. Sending, receiving and the
// session's counters belong to the caller.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "quelmarksql/codec/BindParcels.h"
#include "quelmarksql/values/BindValidation.h"
#include "quelmarksql/values/HostValue.h"
#include "quelmarksql/wire/WireProtocol.h"

namespace quelmarksql {

// The session's partition, by the partition parameter (letter case ignored).
enum class Partition : std::uint8_t { Sql, Console /* VUVAREV */, Monitor, Rushfill, Export };
Partition partitionOf(std::string_view sPartition);

// The fields of the server's configuration that request composition reads
// (a support flag counts when it is not 0).
struct ServerFeatures {
  std::uint32_t M_uVSDSupport = 0;
  std::uint32_t M_uMaxAvailableBytesInResponseRow = 0;
  std::uint32_t M_uXMLDataTypeAndXQuerySupport = 0;
  std::uint32_t M_uQMWMFailFastSupport = 0;
  std::uint32_t M_uArrayDataTypeSupport = 0;
  std::uint32_t M_uExtendedObjectNamesInParcels = 0;
  std::uint32_t M_uStructSupport = 0;
  std::uint32_t M_uTrustedSQLRequestSupport = 0;
  std::uint32_t M_uStatementIndependenceSupport = 0;
  std::uint32_t M_uSPDynamicResultSetsSupport = 0;
};

// The per-request fields of the rows object that composition reads; a new
// request starts with these defaults and the directives change them (the
// directive results of NativeSQL's RequestSettings are copied in here).
struct RequestComposeSettings {
  std::string_view m_sNativeSQL;  // the rows object's text, which outlives the settings
  bool m_bSendRunStartupParcel = false;
  bool m_bSendSIP = false;
  bool m_bWantSIP = false;
  bool m_bUseLOB = false;
  std::uint8_t m_byRPO = 'B';
  std::uint8_t m_byLOBSelect = 'I';
  std::uint8_t m_byCLOBTranslate = 'L';
  std::uint8_t m_byAGKR = 0;
  bool m_bUseUDTTransforms = true;
  bool m_bUseArrayTransform = true;
  bool m_bFailFast = false;
  bool m_bWantBigRows = false;
  bool m_bProcessingBatchRequest = false;
  std::uint32_t m_uRequestLimit = 0;   // byte budget of a request message
  std::uint32_t m_uResponseLimit = 0;  // response size asked for
};

// The options body: 22 bytes, handed out cut to 10, 11, 15, 16, 18, 21 or 22
// by what the server supports.
Bytes composeOptionsParcelBody(const RequestComposeSettings& rs, const ServerFeatures& f);

// Pair count, then per pair the scope and the token, each with its 16-bit
// length (the low 16 bits of its byte length).
Bytes composeOAuthTokensParcelBody(std::span<const std::pair<std::string, std::string>> aPairs);

// The response-size parcel: PCLRESP 65104 in the console and bulk-load
// partitions, else PCLBIGKEEPRESP (large-object mode with a selection
// letter other than "I") or PCLBIGRESP with the response limit.
Bytes composeResponseSizeParcel(const RequestComposeSettings& rs, Partition partition);

// The bind values of a request: one row of named QuelmarkValues, or a batch
// (the first named value holds a HostNamedBatch of the segment's rows).
// Returns the batch rows, or null for a single row.
const NamedBatchRows* batchRowsOf(std::span<const NamedValue> aBindValues);

// The parcels of a Start request, in order (text parcels by partition,
// parameter description, data parcels, response size), without control
// data. In the bulk-load partition the data parcels share the request
// budget; uRushfillCurrentRow receives the number placed when a row stopped
// fitting (0 when every row fitted; RUSHFILL_NO_ROW_FITTED when not even
// the first row fitted), and is left at 0 otherwise.
// A description with a byte count above 65535 is never sent in the narrow
// data-information form (see composeDataInfoParcel).
inline constexpr std::uint64_t RUSHFILL_NO_ROW_FITTED = ~0ull;
struct ComposeInput {
  const RequestComposeSettings* rs = nullptr;
  const ServerFeatures* features = nullptr;
  Partition partition = Partition::Sql;
  bool bPromptMode = false;  // session in prompt mode (console partition)
  std::span<const NamedValue> aBindValues;
  std::span<const bindMetadata> aBindMetadata;
  // The data parcels of a batch segment composed already (appendDataParcels),
  // taken in place of the bind values' own; not in the bulk-load partition.
  Bytes* pDataParcels = nullptr;
};
std::vector<Bytes> composeRequestParcels(const ComposeInput& in, std::uint64_t& uRushfillCurrentRow);

// What decides the control-data block of a message.
struct ControlDataSettings {
  bool m_bSessionSupportsRNP = false;
  bool m_bSessionSupportsRedrive = false;
  bool m_bSessionShouldUseRedrive = false;
  std::uint32_t uRedrive = 0;                    // the redrive parameter
  std::uint32_t uRedriveCapability = 0;          // databaseCapableOfRedriveLevel of the session
  const Bytes* abyContinueContextBody = nullptr; // the continue context held, or null
  std::vector<std::pair<std::string, std::string>> aTokens;  // (scope, token) pairs found
};

// Appends the control-data block when it is wanted and can be sent; returns
// its length (both end parcels carry it), 0 when no block was appended.
std::uint32_t appendControlData(std::vector<Bytes>& aParcels, const ControlDataSettings& cds);

// Frames a request message: class 1, the kind, and the block length in
// header bytes 40 to 43.
Bytes frameRequestMessage(std::uint8_t uKind, std::uint32_t uSessionNumber, std::uint64_t uNonce,
                          std::uint32_t uRequestNumber, const std::vector<Bytes>& aParcels,
                          std::uint32_t uControlDataLength);

// initControlData of a session: appends the block and frames the message
// with the session's counters (NEW_CRYPTO_NONCE, and NEW_REQUEST_NUMBER or
// the given request number).
template <class Con>
Bytes initControlData(Con& con, std::uint8_t uKind, std::uint32_t uRequestNumber, std::vector<Bytes> aParcels,
                      const ControlDataSettings& cds) {
  const std::uint32_t uLen = appendControlData(aParcels, cds);
  Bytes msg = makeMessage(con, MESSAGE_CLASS_REQUEST, uKind, NEW_CRYPTO_NONCE, uRequestNumber, aParcels);
  putUint32BE(msg, MSG_OFS_CONTROL_DATA_LEN, uLen);
  return msg;
}

// Segment boundaries of a batch: first 0, last the row count; a cut before a
// row whose value bytes would pass uMaxMessageBody (never before row 0) and
// after every 16383rd row. Row numbers and sizes are 64-bit.
std::vector<std::uint64_t> calculateBatchSegmentSizes(const NamedBatchRows& rows, std::uint32_t uMaxMessageBody);
// The same cuts for a planned bind block.
std::vector<std::uint64_t> bindBlockSegments(const BindBlockPlan& plan, std::uint32_t uMaxMessageBody);

}  // namespace quelmarksql
