// The R family ("rhw"): its exported entry points. Every argument comes by
// pointer, as R's foreign-function interface passes it; errors and texts go
// back as a byte count (with the NUL) and an address, 0 and 0 when there is
// none (quelmarksql_rhw.h). Bind values and rows are little-endian; column
// metadata stays big-endian.
#include "hubwire/r/quelmarksql_rhw.h"

#include <cstdlib>
#include <cstring>
#include <string>

#include "hubwire/common/CFrame.h"
#include "hubwire/common/Handles.h"
#include "platform/Format.h"
#include "platform/Startup.h"

// The C linkage keeps the names unmangled, so R can look the entry points up by the plain names in
// the header. The visibility attribute keeps them exported even if the library is built with
// hidden symbols as the default.
#define QM_EXPORT extern "C" __attribute__((visibility("default")))

namespace hubwire {
namespace {

// A missing outer pointer and a missing text both come out as nullptr, so whatever takes the
// result has to handle null. The text is only borrowed from the host and is not copied here.
const char* deref(char** pp) { return pp ? *pp : nullptr; }

// Each half of the pair is skipped on its own when its pointer is null. Entry points that can
// return early call this first, so that a success leaves 0 and 0 and not the values of an earlier
// call.
void clearRError(std::int32_t* pnErrorByteCount, std::uint64_t* puErrorPtr) {
  if (pnErrorByteCount) *pnErrorByteCount = 0;
  if (puErrorPtr) *puErrorPtr = 0;
}

// Writes the pair for both outcomes, so functions that end in a single call to it need no clearing
// beforehand. A non-nil error becomes a text that the host has to collect with rhwFreeCharPointer.
void setRError(const qm::Error& err, std::int32_t* pnErrorByteCount, std::uint64_t* puErrorPtr) {
  if (err.IsNil()) {
    clearRError(pnErrorByteCount, puErrorPtr);
  } else {
    marshalOutputString(err.Text(), pnErrorByteCount, puErrorPtr);
  }
}

// Shared end of life for texts and blocks: copy into the host's buffer, then free the library's
// memory. The copy trusts the count, so pDest must hold at least n bytes; for a text that includes
// the NUL, so "abc" needs 4. The address is not reset in *puSourcePtr, so the host must pass each
// one only once.
void freeIntoR(const char* sName, std::uint64_t* puLog, std::int32_t* pnByteCount, std::uint64_t* puSourcePtr,
               void* pDest) {
  const std::uint64_t uLog = puLog ? *puLog : 0;
  const std::int32_t n = pnByteCount ? *pnByteCount : 0;
  // The address travels as a 64-bit integer and is turned back into a pointer here. It must be
  // exactly the value handed out earlier, because std::free accepts only the start of an
  // allocation.
  void* pSource = puSourcePtr ? reinterpret_cast<void*>(static_cast<std::uintptr_t>(*puSourcePtr)) : nullptr;
  tracef(uLog, "> enter %v pSource=%v nByteCount=%v", sName, puSourcePtr ? *puSourcePtr : 0, n);
  if (pSource != nullptr) {
    // A null destination or a count of zero or less skips only the copy. The memory is still freed
    // below, so a host can drop a result without reading it.
    if (pDest != nullptr && n > 0) std::memcpy(pDest, pSource, static_cast<std::size_t>(n));
    std::free(pSource);
  }
  tracef(uLog, "< leave %v", sName);
}

}  // namespace
}  // namespace hubwire

using hubwire::marshalOutputString;

// Here puLog is an output, unlike in the other entry points, where it supplies the log bits. On
// failure only the error pair is written, and *puLog and *pnImmediate keep what the host had put
// there.
QM_EXPORT void rhwParseParams(char** ppcConnectParams, std::int32_t* pnErrorByteCount,
                                                           std::uint64_t* puErrorPtr, std::uint64_t* puLog,
                                                           std::int32_t* pnImmediate) {
  // Each entry point starts with this call, before any parsing, tracing or lookup, so none of them
  // relies on another having been called first.
  qm::EnsureStarted();
  if (pnErrorByteCount && puErrorPtr) *pnErrorByteCount = 0, *puErrorPtr = 0;
  std::string sError;
  std::uint64_t uLog = 0;
  bool bImmediate = true;
  if (!hubwire::parseParams(ppcConnectParams ? *ppcConnectParams : nullptr, sError, uLog, bImmediate)) {
    marshalOutputString(sError, pnErrorByteCount, puErrorPtr);
    return;
  }
  if (puLog) *puLog = uLog;
  if (pnImmediate) *pnImmediate = bImmediate ? 1 : 0;
}

// Two text pairs leave this function, but only one is filled per call. On failure the combined
// pair is not touched, so the host must look at the error pair before it reads the combined
// address. Either text is then freed through rhwFreeCharPointer with its own count.
QM_EXPORT void rhwCombineJSON(char** ppcConnectParams, char** ppcConnectArgs,
                                                           std::int32_t* pnErrorByteCount, std::uint64_t* puErrorPtr,
                                                           std::int32_t* pnCombinedByteCount,
                                                           std::uint64_t* puCombinedPtr) {
  qm::EnsureStarted();
  if (pnErrorByteCount && puErrorPtr) *pnErrorByteCount = 0, *puErrorPtr = 0;
  std::string sOut;
  std::string sError;
  if (!hubwire::combine(ppcConnectParams ? *ppcConnectParams : nullptr, ppcConnectArgs ? *ppcConnectArgs : nullptr,
                        sOut, sError)) {
    marshalOutputString(sError, pnErrorByteCount, puErrorPtr);
    return;
  }
  marshalOutputString(sOut, pnCombinedByteCount, puCombinedPtr);
}

QM_EXPORT void rhwGetRandomBytes(std::uint64_t* puLog, std::int32_t* pnRandomByteCount,
                                                              std::int32_t* pnErrorByteCount,
                                                              std::uint64_t* puErrorPtr, void** ppcRandom) {
  qm::EnsureStarted();
  const std::uint64_t uLog = puLog ? *puLog : 0;
  if (pnErrorByteCount && puErrorPtr) *pnErrorByteCount = 0, *puErrorPtr = 0;
  // The -1 only gives the trace line a value when the count pointer is null; that case is answered
  // below before randomBytes is reached. A negative count from the host does go to randomBytes.
  const std::int32_t n = pnRandomByteCount ? *pnRandomByteCount : -1;
  hubwire::tracef(uLog, "> enter rhwGetRandomBytes nRandomByteCount=%v", n);
  std::string sError;
  void* p = nullptr;
  // The pointer checks come before randomBytes so that no block is made without a place to hand it
  // over. *ppcRandom is set only on success and keeps its old value after an error.
  if (pnRandomByteCount == nullptr) {
    marshalOutputString("random byte count is a null pointer", pnErrorByteCount, puErrorPtr);
  } else if (ppcRandom == nullptr) {
    // The bytes would be made and dropped: refused.
    marshalOutputString("random bytes pointer is a null pointer", pnErrorByteCount, puErrorPtr);
  } else if (!hubwire::randomBytes(n, p, sError)) {
    marshalOutputString(sError, pnErrorByteCount, puErrorPtr);
  } else {
    *ppcRandom = p;
  }
  hubwire::tracef(uLog, "< leave rhwGetRandomBytes");
}

QM_EXPORT void rhwFreeCharPointer(std::uint64_t* puLog, std::int32_t* pnByteCount,
                                                               std::uint64_t* puSourcePtr, void** ppDest) {
  qm::EnsureStarted();
  // R's .C passes a character vector as char**, so the buffer is one dereference further away than
  // for a raw vector, which arrives directly as its bytes. With a null ppDest the text is freed
  // without being copied.
  hubwire::freeIntoR("rhwFreeCharPointer", puLog, pnByteCount, puSourcePtr, ppDest ? *ppDest : nullptr);
}

QM_EXPORT void rhwFreeRawPointer(std::uint64_t* puLog, std::int32_t* pnByteCount,
                                                              std::uint64_t* puSourcePtr, void* pDest) {
  qm::EnsureStarted();
  hubwire::freeIntoR("rhwFreeRawPointer", puLog, pnByteCount, puSourcePtr, pDest);
}

QM_EXPORT void rhwCreateConnection(std::uint64_t* puLog, char** ppcVersionNumber, char** ppcConnectParams,
                                   std::int32_t* pnErrorByteCount, std::uint64_t* puErrorPtr,
                                   std::uint64_t* puConnHandle) {
  qm::EnsureStarted();
  const std::uint64_t uLog = puLog ? *puLog : 0;
  qm::Error err = hubwire::createConnectionC(uLog, hubwire::deref(ppcVersionNumber),
                                             hubwire::deref(ppcConnectParams), puConnHandle);
  hubwire::setRError(err, pnErrorByteCount, puErrorPtr);
}

QM_EXPORT void rhwPingConnection(std::uint64_t* puLog, std::uint64_t* puConnHandle, std::int32_t* pnStatus) {
  qm::EnsureStarted();
  // The null test comes first and short-circuits, so a missing handle gives status 0 without a
  // ping and without a dereference.
  const bool b = puConnHandle != nullptr && hubwire::pingConnection(puLog ? *puLog : 0, *puConnHandle);
  if (pnStatus) *pnStatus = b ? 1 : 0;
}

QM_EXPORT void rhwCloseConnection(std::uint64_t* puLog, std::uint64_t* puConnHandle, std::int32_t* pnErrorByteCount,
                                  std::uint64_t* puErrorPtr) {
  qm::EnsureStarted();
  const std::uint64_t uLog = puLog ? *puLog : 0;
  hubwire::tracef(uLog, "> enter rhwCloseConnection uConnHandle=%v", puConnHandle ? *puConnHandle : 0);
  // A null pointer gets its own message, while a handle value of 0 is passed on for
  // closeConnection to judge.
  qm::Error err = puConnHandle ? hubwire::closeConnection(uLog, *puConnHandle)
                               : qm::Error::New("connection handle is a null pointer");
  hubwire::setRError(err, pnErrorByteCount, puErrorPtr);
  hubwire::tracef(uLog, "< leave rhwCloseConnection uConnHandle=%v", puConnHandle ? *puConnHandle : 0);
}

QM_EXPORT void rhwCreateRows(std::uint64_t* puLog, std::uint64_t* puConnHandle, char** ppcRequestText,
                             std::uint64_t* puBindValuesByteCount, const void* pcBindValues,
                             std::int32_t* pnErrorByteCount, std::uint64_t* puErrorPtr, std::uint64_t* puRowsHandle) {
  qm::EnsureStarted();
  const std::uint64_t uLog = puLog ? *puLog : 0;
  // The 0 stands in only for tracing. The choice below tests the pointer itself, so a missing
  // handle is told apart from a handle whose value is 0.
  const std::uint64_t uConn = puConnHandle ? *puConnHandle : 0;
  hubwire::tracef(uLog, "> enter rhwCreateRows uConnHandle=%v", uConn);
  // A missing byte count is passed on as 0, which differs from "no parameters": that is the
  // one-byte block "Z" with a count of 1. The rows handle is written by createRowsFromBlock, so
  // the null-pointer branch leaves *puRowsHandle untouched.
  qm::Error err = puConnHandle == nullptr
                      ? qm::Error::New("connection handle is a null pointer")
                      : hubwire::createRowsFromBlock(uLog, uConn, hubwire::deref(ppcRequestText),
                                                     puBindValuesByteCount ? *puBindValuesByteCount : 0, pcBindValues,
                                                     true, puRowsHandle);
  hubwire::setRError(err, pnErrorByteCount, puErrorPtr);
  hubwire::tracef(uLog, "< leave rhwCreateRows uConnHandle=%v", uConn);
}

QM_EXPORT void rhwFetchRows(std::uint64_t* puLog, std::uint64_t* puRowsHandle, std::int32_t* pnErrorByteCount,
                            std::uint64_t* puErrorPtr, std::int64_t* pnRowCount, const void* pcDesiredRowCount,
                            std::int64_t* pnColumnValuesByteCount, void** ppcColumnValues) {
  qm::EnsureStarted();
  const std::uint64_t uLog = puLog ? *puLog : 0;
  const std::uint64_t uRows = puRowsHandle ? *puRowsHandle : 0;
  hubwire::tracef(uLog, "> enter rhwFetchRows uRowsHandle=%v", uRows);
  // A named local lives until whichever return is taken; an unnamed temporary would already be
  // destroyed at the end of this statement.
  hubwire::Leave leave{uLog, "rhwFetchRows uRowsHandle=%v", uRows};
  // Without a count there is nothing to go by: refused, as a count of 0
  // would answer nothing at all.
  if (pcDesiredRowCount == nullptr) {
    if (ppcColumnValues) *ppcColumnValues = nullptr;
    hubwire::setRError(qm::Error::New("desired row count is a null pointer"), pnErrorByteCount, puErrorPtr);
    return;
  }
  std::int64_t nDesired = 0;
  {
    const auto* p = static_cast<const std::uint8_t*>(pcDesiredRowCount);
    std::uint64_t u = 0;
    // Puts the count together from its most significant byte, independent of the machine's own
    // byte order. Bytes 0 0 0 0 0 0 1 0 give 256, and eight bytes of 0xFF give all ones, which the
    // cast turns into -1, the request for all rows.
    for (int i = 0; i < 8; ++i) u = (u << 8) | p[i];
    nDesired = static_cast<std::int64_t>(u);
  }
  // This return comes before the error pair is cleared, so every output keeps the host's own
  // values, including an old error pair. Moving clearRError above it would break the rule that a
  // count of 0 writes nothing.
  if (nDesired == 0) {
    hubwire::logLine(uLog, 2, "DEBUG", "rhwFetchRows desired row count 0: nothing to fetch");
    return;
  }
  hubwire::clearRError(pnErrorByteCount, puErrorPtr);
  if (ppcColumnValues == nullptr) {
    // The rows would be read and dropped: refused, nothing read.
    hubwire::setRError(qm::Error::New("column values pointer is a null pointer"), pnErrorByteCount, puErrorPtr);
    return;
  }
  *ppcColumnValues = nullptr;
  // The shared pointer keeps the rows object alive for the whole call, even if the handle is
  // dropped elsewhere while the fetch runs.
  std::shared_ptr<hubwire::ActiveRow> row = puRowsHandle ? hubwire::findRows(uRows) : nullptr;
  if (!row) {
    hubwire::setRError(hubwire::invalidRowsHandle(uRows), pnErrorByteCount, puErrorPtr);
    return;
  }
  hubwire::FetchOutcome out = hubwire::fetchRows(uLog, *row, nDesired, true);
  void* pBlock = nullptr;
  // Without a block, as at the end of the rows, pBlock stays null and no allocation is tried.
  if (out.err.IsNil() && out.block) {
    // A copy already made by the fetch is handed over as it is; otherwise one is made here. The
    // host needs memory of its own, since out is destroyed on return while the block must last
    // until rhwFreeRawPointer.
    pBlock = out.pCopy != nullptr ? out.pCopy : hubwire::newBlock(*out.block);
    // A failed allocation becomes an ordinary error in out.err, so the error branch below handles
    // it together with a failed fetch.
    if (pBlock == nullptr)
      out.err = qm::Error::New(qm::Sprintf("cannot allocate %v bytes of rows", out.block->size()));
  }
  if (!out.err.IsNil()) {
    // The rows read were dropped: none handed out, a count of 0 and no
    // block, as at the end of the rows.
    hubwire::setRError(out.err, pnErrorByteCount, puErrorPtr);
    if (out.bWroteCount && pnRowCount) *pnRowCount = 0;
    if (out.bWroteCount && pnColumnValuesByteCount) *pnColumnValuesByteCount = 0;
    return;
  }
  // Here the call ends without an error: the pair stays 0 and 0 and the block null, while both
  // count outputs keep their earlier values.
  if (!out.bWroteCount) return;  // the rows object is closed
  if (pnRowCount) *pnRowCount = out.nRowCount;
  *ppcColumnValues = pBlock;
  if (pnColumnValuesByteCount)
    *pnColumnValuesByteCount = out.block ? static_cast<std::int64_t>(out.block->size()) : 0;
}

QM_EXPORT void rhwNextResult(std::uint64_t* puLog, std::uint64_t* puRowsHandle, std::int32_t* pnErrorByteCount,
                             std::uint64_t* puErrorPtr, char** ppcAvail) {
  qm::EnsureStarted();
  const std::uint64_t uLog = puLog ? *puLog : 0;
  const std::uint64_t uRows = puRowsHandle ? *puRowsHandle : 0;
  hubwire::tracef(uLog, "> enter rhwNextResult uRowsHandle=%v", uRows);
  hubwire::Leave leave{uLog, "rhwNextResult uRowsHandle=%v", uRows};
  hubwire::clearRError(pnErrorByteCount, puErrorPtr);
  if (ppcAvail == nullptr || *ppcAvail == nullptr) {
    // The move to the next result could not be told: refused, nothing moved.
    hubwire::setRError(qm::Error::New("availability flag pointer is a null pointer"), pnErrorByteCount, puErrorPtr);
    return;
  }
  // The lookup follows the check of the flag pointer, so a call with both wrong reports the flag
  // pointer.
  std::shared_ptr<hubwire::ActiveRow> row = puRowsHandle ? hubwire::findRows(uRows) : nullptr;
  if (!row) {
    hubwire::setRError(hubwire::invalidRowsHandle(uRows), pnErrorByteCount, puErrorPtr);
    return;
  }
  char c = 'N';
  // The answer goes into a local first and reaches the host only after the error check, so a
  // failed move leaves the host's flag as it was. Only the first character is replaced, so the
  // host must pass a string of at least one character, whose terminator then stays in place.
  qm::Error err = hubwire::nextResult(uLog, *row, c);
  if (!err.IsNil()) {
    hubwire::setRError(err, pnErrorByteCount, puErrorPtr);
    return;
  }
  (*ppcAvail)[0] = c;
}

QM_EXPORT void rhwCloseRows(std::uint64_t* puLog, std::uint64_t* puRowsHandle, std::int32_t* pnErrorByteCount,
                            std::uint64_t* puErrorPtr) {
  qm::EnsureStarted();
  const std::uint64_t uLog = puLog ? *puLog : 0;
  const std::uint64_t uRows = puRowsHandle ? *puRowsHandle : 0;
  hubwire::tracef(uLog, "> enter rhwCloseRows uRowsHandle=%v", uRows);
  // After a null pointer nothing is closed. Otherwise closeRows decides by the handle's value, and
  // its error, if any, goes out through the same pair.
  qm::Error err = puRowsHandle ? hubwire::closeRows(uLog, uRows) : qm::Error::New("rows handle is a null pointer");
  hubwire::setRError(err, pnErrorByteCount, puErrorPtr);
  hubwire::tracef(uLog, "< leave rhwCloseRows uRowsHandle=%v", uRows);
}

QM_EXPORT void rhwResultMetaData(std::uint64_t* puLog, std::uint64_t* puRowsHandle, std::int32_t* pnErrorByteCount,
                                 std::uint64_t* puErrorPtr, std::uint64_t* puActivityCount,
                                 std::int32_t* pnColumnMetaDataByteCount, void** ppcColumnMetaData) {
  qm::EnsureStarted();
  const std::uint64_t uLog = puLog ? *puLog : 0;
  const std::uint64_t uRows = puRowsHandle ? *puRowsHandle : 0;
  hubwire::tracef(uLog, "> enter rhwResultMetaData uRowsHandle=%v", uRows);
  hubwire::Leave leave{uLog, "rhwResultMetaData uRowsHandle=%v", uRows};
  // The three null arguments fill positions for which this entry point has no parameters of its
  // own. A null handle pointer is reported as invalid handle 0, the same wording source that the
  // other rows functions use for an unknown handle.
  qm::Error err = puRowsHandle ? hubwire::resultMetaDataC(uLog, uRows, puActivityCount, nullptr, nullptr, nullptr,
                                                          pnColumnMetaDataByteCount, ppcColumnMetaData)
                               : hubwire::invalidRowsHandle(0);
  hubwire::setRError(err, pnErrorByteCount, puErrorPtr);
}

QM_EXPORT void rhwResultPOSIXlt(std::uint64_t* puLog, std::uint64_t* puRowsHandle, std::int32_t* pnErrorByteCount,
                                std::uint64_t* puErrorPtr, std::int32_t* pnPOSIXlt) {
  qm::EnsureStarted();
  const std::uint64_t uLog = puLog ? *puLog : 0;
  const std::uint64_t uRows = puRowsHandle ? *puRowsHandle : 0;
  hubwire::tracef(uLog, "> enter rhwResultPOSIXlt uRowsHandle=%v", uRows);
  hubwire::Leave leave{uLog, "rhwResultPOSIXlt uRowsHandle=%v", uRows};
  // Cleared up front because the success path ends by writing only the flag and never calls
  // setRError.
  hubwire::clearRError(pnErrorByteCount, puErrorPtr);
  if (pnPOSIXlt == nullptr) {
    hubwire::setRError(qm::Error::New("POSIXlt flag pointer is a null pointer"), pnErrorByteCount, puErrorPtr);
    return;
  }
  std::shared_ptr<hubwire::ActiveRow> row = puRowsHandle ? hubwire::findRows(uRows) : nullptr;
  // Covers a null handle pointer as well as an unknown handle, since both leave row empty.
  // *pnPOSIXlt is not written on this path, so the host should read it only when the error pair is
  // 0 and 0.
  if (!row) {
    hubwire::setRError(hubwire::invalidRowsHandle(uRows), pnErrorByteCount, puErrorPtr);
    return;
  }
  *pnPOSIXlt = hubwire::resultPOSIXlt(*row) ? 1 : 0;
}
