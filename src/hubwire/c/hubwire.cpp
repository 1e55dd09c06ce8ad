// The generic C family ("hw"): its exported entry points. Each waits for
// the library's start-up, runs the shared operation on the calling thread
// and reports through its out-arguments (quelmarksql_hw.h).
#include "hubwire/c/quelmarksql_hw.h"

#include <cstdlib>
#include <string>

#include "hubwire/common/CFrame.h"
#include "hubwire/common/Handles.h"
#include "platform/Format.h"
#include "platform/Startup.h"

// C linkage keeps the symbol names unmangled, so a host can look them up by their plain names, and
// default visibility exports them even when the library is built with hidden symbols.
#define QM_EXPORT extern "C" __attribute__((visibility("default")))

using hubwire::setError;

// Parsing goes into locals first, so a failure leaves the caller's log value untouched. Both
// out-arguments are optional.
QM_EXPORT void hwParseParams(const char* pcConnectParams, char** ppcError,
                                                          std::uint64_t* puLog) {
  // This comes first in every entry point because the shared steps do not wait for start-up
  // themselves; a new entry point must do the same before it traces or looks up a handle.
  qm::EnsureStarted();
  std::string sError;
  std::uint64_t uLog = 0;
  // Filled by the shared parser but dropped here, since this signature has no out-argument for it;
  // the R form returns it through pnImmediate.
  bool bImmediate = true;
  if (!hubwire::parseParams(pcConnectParams, sError, uLog, bImmediate)) {
    setError(ppcError, sError);
    return;
  }
  if (ppcError) *ppcError = nullptr;
  if (puLog) *puLog = uLog;
}

// On success the merged text is a malloc'ed copy that the caller releases with hwFreePointer; on
// failure ppcCombined is not written.
QM_EXPORT void hwCombineJSON(const char* pcConnectParams, const char* pcConnectArgs,
                                                          char** ppcError, char** ppcCombined) {
  qm::EnsureStarted();
  std::string sOut;
  std::string sError;
  if (!hubwire::combine(pcConnectParams, pcConnectArgs, sOut, sError)) {
    setError(ppcError, sError);
    return;
  }
  if (ppcError) *ppcError = nullptr;
  if (ppcCombined) *ppcCombined = hubwire::newCString(sOut);
}

QM_EXPORT void hwGetRandomBytes(std::uint64_t uLog, std::int32_t nRandomByteCount,
                                                             char** ppcError, void** ppcRandom) {
  qm::EnsureStarted();
  hubwire::tracef(uLog, "> enter hwGetRandomBytes nRandomByteCount=%v", nRandomByteCount);
  std::string sError;
  void* p = nullptr;
  // The three outcomes are branches of one chain rather than early returns, so the leave trace at
  // the end runs for each of them.
  if (ppcRandom == nullptr) {
    // The bytes would be made and dropped: refused.
    setError(ppcError, "random bytes pointer is a null pointer");
  } else if (!hubwire::randomBytes(nRandomByteCount, p, sError)) {
    setError(ppcError, sError);
  } else {
    // From here the block belongs to the caller, who releases it with hwFreePointer.
    if (ppcError) *ppcError = nullptr;
    *ppcRandom = p;
  }
  hubwire::tracef(uLog, "< leave hwGetRandomBytes");
}

// Takes only memory that came from malloc, or null, which free ignores. The address is traced
// before the release, and as an integer, so the memory itself is not read.
QM_EXPORT void hwFreePointer(std::uint64_t uLog, void* p) {
  qm::EnsureStarted();
  hubwire::tracef(uLog, "> enter hwFreePointer p=%v", reinterpret_cast<std::uintptr_t>(p));
  std::free(p);
  hubwire::tracef(uLog, "< leave hwFreePointer");
}

QM_EXPORT void hwCreateConnection(std::uint64_t uLog, const char* pcVersionNumber, const char* pcConnectParams,
                                  char** ppcError, std::uint64_t* puConnHandle) {
  qm::EnsureStarted();
  qm::Error err = hubwire::createConnectionC(uLog, pcVersionNumber, pcConnectParams, puConnHandle);
  // The error slot is written here only on failure, so a null the caller put there beforehand is
  // not replaced on success by this function.
  if (!err.IsNil()) setError(ppcError, err.Text());
}

// There is no error text to return: the status is 1 when the ping succeeds and 0 otherwise, so the
// caller cannot learn the reason from it.
QM_EXPORT void hwPingConnection(std::uint64_t uLog, std::uint64_t uConnHandle, std::int32_t* pnStatus) {
  qm::EnsureStarted();
  const bool b = hubwire::pingConnection(uLog, uConnHandle);
  if (pnStatus) *pnStatus = b ? 1 : 0;
}

QM_EXPORT void hwCancelRequest(std::uint64_t uLog, std::uint64_t uConnHandle, char** ppcError) {
  qm::EnsureStarted();
  qm::Error err = hubwire::cancelRequest(uLog, uConnHandle);
  if (!err.IsNil()) setError(ppcError, err.Text());
}

QM_EXPORT void hwCloseConnection(std::uint64_t uLog, std::uint64_t uConnHandle, char** ppcError) {
  qm::EnsureStarted();
  qm::Error err = hubwire::closeConnection(uLog, uConnHandle);
  if (!err.IsNil()) setError(ppcError, err.Text());
}

QM_EXPORT void hwCreateRows(std::uint64_t uLog, std::uint64_t uConnHandle, const char* pcRequestText,
                            std::uint64_t uBindValuesByteCount, const void* pcBindValues, char** ppcError,
                            std::uint64_t* puRowsHandle) {
  qm::EnsureStarted();
  // The bind block is read as big-endian, the byte order of the generic C family.
  qm::Error err = hubwire::createRowsFromBlock(uLog, uConnHandle, pcRequestText, uBindValuesByteCount, pcBindValues,
                                               false, puRowsHandle);
  if (!err.IsNil()) setError(ppcError, err.Text());
  else if (ppcError) *ppcError = nullptr;
}

QM_EXPORT void hwFetchRow(std::uint64_t uLog, std::uint64_t uRowsHandle, char** ppcError,
                          std::int32_t* pnColumnValuesByteCount, void** ppcColumnValues) {
  qm::EnsureStarted();
  hubwire::tracef(uLog, "> enter hwFetchRow uRowsHandle=%v", uRowsHandle);
  // The guard stands in for a leave trace written before each of the many returns below.
  hubwire::Leave leave{uLog, "hwFetchRow uRowsHandle=%v", uRowsHandle};
  if (ppcColumnValues == nullptr) {
    // The row would be read and dropped: refused, nothing read.
    setError(ppcError, "column values pointer is a null pointer");
    return;
  }
  *ppcColumnValues = nullptr;
  // Tells an unknown handle apart from a failed fetch. It must be tested before the error and the
  // block, which describe a fetch only when the handle was found.
  bool bFound = false;
  // The row comes in a block of its own, copied once from where it was made.
  hubwire::FetchOutcome out = hubwire::fetchOneRowCopyOf(uLog, uRowsHandle, false, bFound);
  if (!bFound) {
    setError(ppcError, hubwire::invalidRowsHandle(uRowsHandle).Text());
    return;
  }
  if (!out.err.IsNil()) {
    setError(ppcError, out.err.Text());
    return;
  }
  // No error and no block means there is no row to hand out. The caller sees a null error, a count
  // of 0 and the null values pointer set above.
  if (!out.block) {
    if (ppcError) *ppcError = nullptr;
    if (pnColumnValuesByteCount) *pnColumnValuesByteCount = 0;
    return;
  }
  // The count goes out as a signed 32-bit value: 2147483647 bytes still fit, while 2147483648
  // would turn negative in the cast.
  if (out.block->size() > static_cast<std::size_t>(INT32_MAX)) {
    // The copy has not been handed out yet, so it must be freed here or it would leak; the
    // caller's pointer stays null.
    std::free(out.pCopy);
    setError(ppcError, qm::Sprintf("row of %v bytes is too large for a 32-bit byte count", out.block->size()));
    return;
  }
  if (ppcError) *ppcError = nullptr;
  *ppcColumnValues = out.pCopy;
  if (pnColumnValuesByteCount) *pnColumnValuesByteCount = static_cast<std::int32_t>(out.block->size());
}

QM_EXPORT void hwNextResult(std::uint64_t uLog, std::uint64_t uRowsHandle, char** ppcError, char* pcAvail) {
  qm::EnsureStarted();
  hubwire::tracef(uLog, "> enter hwNextResult uRowsHandle=%v", uRowsHandle);
  hubwire::Leave leave{uLog, "hwNextResult uRowsHandle=%v", uRowsHandle};
  if (pcAvail == nullptr) {
    // The move to the next result could not be told: refused, nothing moved.
    setError(ppcError, "availability flag pointer is a null pointer");
    return;
  }
  // The shared pointer keeps the rows object alive until this call returns, even if its handle is
  // dropped from the table meanwhile.
  std::shared_ptr<hubwire::ActiveRow> row = hubwire::findRows(uRowsHandle);
  if (!row) {
    setError(ppcError, hubwire::invalidRowsHandle(uRowsHandle).Text());
    return;
  }
  // The flag is collected in a local and copied out only on success, so a failed move leaves the
  // caller's flag as it was.
  char c = 'N';
  qm::Error err = hubwire::nextResult(uLog, *row, c);
  if (!err.IsNil()) {
    setError(ppcError, err.Text());
    return;
  }
  if (ppcError) *ppcError = nullptr;
  *pcAvail = c;
}

QM_EXPORT void hwCloseRows(std::uint64_t uLog, std::uint64_t uRowsHandle, char** ppcError) {
  qm::EnsureStarted();
  hubwire::tracef(uLog, "> enter hwCloseRows uRowsHandle=%v", uRowsHandle);
  qm::Error err = hubwire::closeRows(uLog, uRowsHandle);
  if (!err.IsNil()) setError(ppcError, err.Text());
  else if (ppcError) *ppcError = nullptr;
  hubwire::tracef(uLog, "< leave hwCloseRows uRowsHandle=%v", uRowsHandle);
}

QM_EXPORT void hwResultMetaData(std::uint64_t uLog, std::uint64_t uRowsHandle, char** ppcError,
                                std::uint64_t* puActivityCount, std::uint16_t* puActivityType, char** ppcActivityName,
                                std::int32_t* pnColumnMetaDataByteCount, void** ppcColumnMetaData) {
  qm::EnsureStarted();
  hubwire::tracef(uLog, "> enter hwResultMetaData uRowsHandle=%v", uRowsHandle);
  hubwire::Leave leave{uLog, "hwResultMetaData uRowsHandle=%v", uRowsHandle};
  // The null argument is the 64-bit byte count, which this family does not use; the size comes
  // back through the 32-bit one. The activity name is handed out before the columns are read, so
  // after an error the caller may still hold a name to release.
  qm::Error err = hubwire::resultMetaDataC(uLog, uRowsHandle, puActivityCount, puActivityType, ppcActivityName,
                                           nullptr, pnColumnMetaDataByteCount, ppcColumnMetaData);
  if (!err.IsNil()) setError(ppcError, err.Text());
  else if (ppcError) *ppcError = nullptr;
}

QM_EXPORT void hwResultPOSIXlt(std::uint64_t uLog, std::uint64_t uRowsHandle, char** ppcError,
                               std::int32_t* pnPOSIXlt) {
  qm::EnsureStarted();
  hubwire::tracef(uLog, "> enter hwResultPOSIXlt uRowsHandle=%v", uRowsHandle);
  hubwire::Leave leave{uLog, "hwResultPOSIXlt uRowsHandle=%v", uRowsHandle};
  // Checked before the handle, so a call with both a null flag pointer and a bad handle reports
  // the pointer. Past the lookup there is no error path, and the flag is written as 1 or 0.
  if (pnPOSIXlt == nullptr) {
    setError(ppcError, "POSIXlt flag pointer is a null pointer");
    return;
  }
  std::shared_ptr<hubwire::ActiveRow> row = hubwire::findRows(uRowsHandle);
  if (!row) {
    setError(ppcError, hubwire::invalidRowsHandle(uRowsHandle).Text());
    return;
  }
  *pnPOSIXlt = hubwire::resultPOSIXlt(*row) ? 1 : 0;
}
