// CREATE and REPLACE PROCEDURE requests, sent in passes of a multi-segment
// request.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string_view>
#include <vector>

#include "platform/Context.h"
#include "platform/Error.h"
#include "quelmarksql/codec/RequestMessage.h"
#include "quelmarksql/wire/WireProtocol.h"

namespace quelmarksql {

class QuelmarkConnection;
class QuelmarkRows;

// Whether the rows object's translated text defines a stored procedure.
bool isCreateProcedure(const QuelmarkRows& rows);
// Sends the definition in passes and dispatches the answer of the last one.
qm::Error executeCreateProcedure(QuelmarkRows& rows, const qm::ContextPtr& ctx);

// ---- the pieces behind the two operations ----------------------------------

// A segment holds at most this many bytes of the text.
inline constexpr std::size_t PROCEDURE_SEGMENT_MAX = 999500;
// A cut segment ends at the first character start at or after this many bytes.
inline constexpr std::size_t PROCEDURE_SEGMENT_CUT = 999496;

// The text test: split at runs of white space (tab, LF, FF, CR, blank) into
// at most three pieces; "CREATE" or "REPLACE", then "PROCEDURE" (letter case
// ignored), then a third piece (which may be empty).
bool isCreateProcedureText(std::string_view sText);

// The segments of a text (views into it): never a UTF-8 character split; an
// empty text is one empty segment.
std::vector<std::string_view> procedureSegments(std::string_view sText);

// The parcels of one pass: MULTITSR (long header when asked), on pass 1 the
// options (after setting rs.m_byRPO to 'E'), the text, on pass 1 SPOPTIONS
// ("N", then "Y" when the source text is kept), and PCLBIGRESP with the
// response limit. No control data.
std::vector<Bytes> composeTSRParcels(std::string_view sSegment, std::int32_t nPass, bool bLast, bool bLongHeader,
                                     RequestComposeSettings& rs, const ServerFeatures& features, bool bSaveSPL);

// One definition's passes, with what they need of the rows object.
struct ProcedurePasses {
  QuelmarkConnection* con = nullptr;
  std::string_view sText;                // the translated text
  RequestComposeSettings* rs = nullptr;  // options of the first pass; m_byRPO becomes 'E'
  ServerFeatures features;
  bool bSaveSPL = true;                  // sp_spl
  std::uint32_t uStatementNumber = 0;    // only logged
  std::atomic<bool>* pbFreedSpool = nullptr;
  bool* pbAbortSent = nullptr;
  Bytes* pabyContinueContext = nullptr;  // receives the continue context of the answers
  // Frames the parcels of a pass as a Start message with the session's next
  // request number, appending the control data. A failure to set the control
  // data up (a token lookup) comes back beside the message, or alone. When
  // not set, the block holds no tokens and cannot fail.
  std::function<qm::Result<Bytes>(std::vector<Bytes> aParcels)> frame;
  // Takes over and dispatches the answer of a pass (after an elicited file,
  // the answer that followed it), with the error kept from the file as the
  // cause; an error ends the passes.
  std::function<qm::Error(Bytes message, const qm::Error& fileErr)> dispatch;
};

// Sends the passes: a context that ends between passes ends them (with the
// closing pass after the first); so does a failure to set up the control
// data of a later pass; an answer with an elicit-file parcel is served once
// before its dispatch; every other error ends the passes at once.
qm::Error runProcedurePasses(ProcedurePasses& req, const qm::ContextPtr& ctx);

// The message of one pass and the error of its control data.
qm::Result<Bytes> composeTSRStartRequestMessage(ProcedurePasses& req, std::string_view sSegment, std::int32_t nPass,
                                                bool bLast, bool bLongHeader);

// The warnings 5526, 5603 and 7980 of a pass are database errors; no error
// for any other code.
qm::Error warningIsReallyError(const QuelmarkConnection* con, std::uint16_t uWarningCode, std::string_view sRawWarning,
                               std::string_view sFormattedWarning);

// Bind values given with a definition are refused (they cannot be sent).
qm::Error refuseProcedureBindValues(const QuelmarkConnection* con);

}  // namespace quelmarksql
