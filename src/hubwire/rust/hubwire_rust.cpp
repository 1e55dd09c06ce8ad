// The Rust family ("rusthw"): bind values, rows and column metadata as JSON
// texts; everything else goes through the generic family.
#include "hubwire/rust/quelmarksql_rusthw.h"

#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>

#include "hubwire/common/CFrame.h"
#include "hubwire/common/Handles.h"
#include "hubwire/rust/RustJSON.h"
#include "platform/Format.h"
#include "platform/Startup.h"

#define QM_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

using hubwire::Leave;
using hubwire::tracef;

}  // namespace

QM_EXPORT void rusthwCreateRows(std::uint64_t uLog, std::uint64_t uConnHandle, const char* pcRequestText,
                                const char* pcBindValues, char** ppcError, std::uint64_t* puRowsHandle) {
  qm::EnsureStarted();
  tracef(uLog, "> enter rusthwCreateRows uConnHandle=%v", uConnHandle);
  Leave leave{uLog, "rusthwCreateRows uConnHandle=%v", uConnHandle};
  if (puRowsHandle) *puRowsHandle = 0;
  // A cancel that comes while the values are read ends the request.
  const hubwire::RequestContextScope scope(uConnHandle);
  const qm::ContextPtr ctxCall = hubwire::RequestContextScope::Current(uConnHandle);
  hubwire::BindRows rows;
  std::string sError;
  // The reading stops there too when another thread closes the connection
  // (watched from before the text is first read through, for a large one).
  const std::size_t nAtLeast =
      pcBindValues != nullptr ? strnlen(pcBindValues, hubwire::ReadingStop::kSmallInput + 1) : 0;
  const hubwire::ReadingStop stop(uConnHandle, ctxCall, nAtLeast);
  const std::string_view sValues = pcBindValues != nullptr ? std::string_view(pcBindValues) : std::string_view();
  if (pcBindValues != nullptr && !hubwire::decodeRustBindValues(sValues, sError, rows, stop.get())) {
    // Stopped by that cancel or close (no error text): the request ends
    // before it starts, with the cancel's error (its context refuses it),
    // or as the closed connection's.
    if (!sError.empty()) {
      hubwire::setError(ppcError, sError);
      return;
    }
    rows.clear();
  }
  hubwire::createRowsC(uLog, uConnHandle, pcRequestText, std::move(rows), ppcError, puRowsHandle);
}

QM_EXPORT void rusthwFetchRow(std::uint64_t uLog, std::uint64_t uRowsHandle, char** ppcError,
                              char** ppcColumnValues) {
  qm::EnsureStarted();
  tracef(uLog, "> enter rusthwFetchRow uRowsHandle=%v", uRowsHandle);
  Leave leave{uLog, "rusthwFetchRow uRowsHandle=%v", uRowsHandle};
  if (ppcColumnValues == nullptr) {
    // The row would be read and dropped: refused, nothing read.
    hubwire::setError(ppcError, "column values pointer is a null pointer");
    return;
  }
  *ppcColumnValues = nullptr;
  std::shared_ptr<hubwire::ActiveRow> row = hubwire::findRows(uRowsHandle);
  if (!row) {
    hubwire::setError(ppcError, hubwire::invalidRowsHandle(uRowsHandle).Text());
    return;
  }
  std::optional<std::string> sRow;
  qm::Error err = hubwire::fetchRowText(uLog, *row, hubwire::encodeRustRow, sRow);
  if (!err.IsNil()) {
    hubwire::setError(ppcError, err.Text());
    return;
  }
  if (sRow) *ppcColumnValues = hubwire::newCString(*sRow);
}

QM_EXPORT void rusthwResultMetaData(std::uint64_t uLog, std::uint64_t uRowsHandle, char** ppcError,
                                    std::uint64_t* puActivityCount, std::uint16_t* puActivityType,
                                    char** ppcActivityName, char** ppcColumnMetaData) {
  qm::EnsureStarted();
  tracef(uLog, "> enter rusthwResultMetaData uRowsHandle=%v", uRowsHandle);
  Leave leave{uLog, "rusthwResultMetaData uRowsHandle=%v", uRowsHandle};
  std::shared_ptr<hubwire::ActiveRow> row = hubwire::findRows(uRowsHandle);
  if (!row) {
    hubwire::setError(ppcError, hubwire::invalidRowsHandle(uRowsHandle).Text());
    return;
  }
  hubwire::MetaOutcome out = hubwire::resultMetaData(uLog, *row);
  if (puActivityCount) *puActivityCount = out.summary.M_uActivityCount;
  if (puActivityType) *puActivityType = out.summary.M_uActivityType;
  if (ppcActivityName) *ppcActivityName = hubwire::newCString(out.summary.M_sActivityName);
  if (!out.err.IsNil()) {
    hubwire::setError(ppcError, out.err.Text());
    return;
  }
  if (ppcColumnMetaData) *ppcColumnMetaData = hubwire::newCString(hubwire::encodeRustColumnMetadata(out.columns));
}
