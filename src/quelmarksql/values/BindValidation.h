// Conversion of bound host values into QuelmarkValue objects in wire form,
// with one bindMetadata per parameter (the type and widest size announced to
// the server), for one row or a batch of rows; and the parameter types a
// request declares in its text (quelmark_parameter).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <vector>

#include "platform/Context.h"
#include "platform/Error.h"
#include "quelmarksql/base/SessionTag.h"
#include "quelmarksql/values/HostValue.h"
#include "quelmarksql/values/ParamDataType.h"
#include "quelmarksql/values/QuelmarkValue.h"

namespace quelmarksql {

using DeclaredParamType = escParamDataTypeMetadata;

struct bindMetadata {
  std::uint16_t m_uCookedDataType = 0;   // 0 while no value has been seen
  std::uint16_t m_uNullableDataType = 0; // the cooked type with its lowest bit set
  std::uint64_t m_uByteCount = 0;        // maximum byte length announced
  std::uint8_t m_uPrecision = 0;
  std::uint8_t m_uScale = 0;
  std::uint16_t m_uIntervalDigits = 0;
  std::uint16_t m_uServerDataType = 0;   // 513 or 517 for declared dataset types, else 0
  bool operator==(const bindMetadata&) const = default;
};

// What the conversion reads from the request (rows object) and its session.
struct BindContext {
  SessionTag con;                                           // the session: named in errors; log bits
  bool m_bSendSIP = false;                                  // statement-information parcels on
  const ParameterDataTypes* m_mapParameterDataTypes = nullptr;
  // The session's deferred-LOB registry: files the bytes, returns the token.
  std::function<std::int32_t(ByteSeq)> registerDeferredLob;
  // The request's context, when a batch's conversion is to stop at its end
  // (a cancel, request_timeout, a close): looked at every 1024 rows.
  const qm::Context* pStop = nullptr;
};

// Whether a batch's work over its rows stops before row r: pStop has ended,
// asked at every 1024th row (the first included), or at every 256th where
// each row writes log lines (bLogging). A row of typed values takes a few
// microseconds to read or convert, the ask a few nanoseconds: 1024 rows
// keep the stop within milliseconds of its end at no measurable cost.
inline bool stopsAtRow(const qm::Context* pStop, std::uint64_t r, bool bLogging = false) {
  return pStop != nullptr && (r & (bLogging ? 0xFFu : 0x3FFu)) == 0 && pStop->Done();
}

// One row: each host value is replaced by its QuelmarkValue; abmd gets one
// entry per value (as far as it got when an error is returned).
qm::Error validateBindValues(const BindContext& ctx, std::vector<NamedValue>& aBindValues,
                             std::vector<bindMetadata>& abmd);
// A batch: the first named value holds a HostBatch. It is replaced by a named
// value with ordinal 1 holding a HostNamedBatch of the converted rows (put in
// place before the first row, so after an error it holds the rows done).
// Host rows nobody else holds are released as they are converted. Once
// ctx.pStop has ended the conversion stops there, with that end's error
// (makeInterruptError): the rows after it are left unconverted.
qm::Error validateBatchValues(const BindContext& ctx, std::vector<NamedValue>& aBindValues,
                              std::vector<bindMetadata>& abmd);
// Every value of the converted rows to its column's final width (CHAR,
// BYTE, time and interval texts padded; DECIMAL scales and widths raised);
// E_345 when a DECIMAL cannot take its column's scale; stops as
// validateBatchValues does.
qm::Error alignBatchValues(const BindContext& ctx, NamedBatchRows& rows, const std::vector<bindMetadata>& abmd);
// Widens bmd with one more value of the parameter.
void setBindMetadata(const BindContext& ctx, bindMetadata& bmd, std::uint64_t iBindRow, std::uint64_t iParam,
                     const DeclaredParamType& escapeParamTypeMetadata, const QuelmarkValue& quelval);

// The type a large value is deferred to (VARCHAR 420, VARBYTE 404, XML 856,
// JSON 888), 0 for other types.
std::uint16_t deferredDataType(std::uint16_t uCookedDataType);

}  // namespace quelmarksql
