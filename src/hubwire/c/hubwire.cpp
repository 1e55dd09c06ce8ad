#include "hubwire/c/hubwire.h"

#include <cstdlib>
#include <cstring>
#include <exception>
#include <span>
#include <string>
#include <string_view>

#include <openssl/rand.h>

#include "hubwire/common/Handles.h"
#include "hubwire/rust/RustJSON.h"
#include "platform/Format.h"
#include "platform/OpenSSLError.h"
#include "platform/Startup.h"
#include "quelmarksql/session/ConParams.h"
#include "quelmarksql/base/Log.h"

namespace hubwire {

char* newCString(std::string_view s) {
  auto* p = static_cast<char*>(std::malloc(s.size() + 1));
  if (p == nullptr) return nullptr;
  std::memcpy(p, s.data(), s.size());
  p[s.size()] = '\0';
  return p;
}

void marshalOutputString(std::string_view s, std::int32_t* pnByteCount, std::uint64_t* puPtr) {
  if (pnByteCount == nullptr || puPtr == nullptr) return;
  char* p = newCString(s);
  *pnByteCount = p ? static_cast<std::int32_t>(s.size() + 1) : 0;
  *puPtr = reinterpret_cast<std::uintptr_t>(p);
}

void setError(char** ppcError, std::string_view s) {
  if (ppcError != nullptr) *ppcError = newCString(s);
}

namespace {

void trace(std::uint64_t uLog, const std::string& s) {
  if ((uLog & 1) != 0) quelmarksql::logMsg("HUBWIRE", "TRACE", s);
}

// Runs fn; an escaping exception becomes an error text instead of a crash.
template <class Fn>
bool guarded(std::string& sError, Fn&& fn) {
  try {
    return fn();
  } catch (const std::exception& e) {
    sError = std::string("internal error: ") + e.what();
  } catch (...) {
    sError = "internal error";
  }
  return false;
}

// parseParams: the log bits and the immediate flag of a parameter text.
bool parseParams(const char* pcConnectParams, std::string& sError, std::uint64_t& uLog, bool& bImmediate) {
  return guarded(sError, [&] {
    if (pcConnectParams == nullptr) {
      sError = "connection parameters are a null pointer";
      return false;
    }
    const qm::Result<quelmarksql::ConParams> r = quelmarksql::ParseConParams(pcConnectParams);
    if (!r.ok()) {
      sError = r.error().Text();
      return false;
    }
    uLog = r.value().M_uLog;
    bImmediate = r.value().M_bImmediate;
    return true;
  });
}

bool combine(const char* pcParams, const char* pcArgs, std::string& sOut, std::string& sError) {
  return guarded(sError, [&] {
    if (pcParams == nullptr || pcArgs == nullptr) {
      sError = "JSON text is a null pointer";
      return false;
    }
    return combineJSON(pcParams, pcArgs, sOut, sError);
  });
}

// A fresh block of n random bytes (at least one byte allocated, so an empty
// block is still a pointer the host can free).
bool randomBytes(std::int32_t n, void*& p, std::string& sError) {
  p = nullptr;
  return guarded(sError, [&] {
    if (n < 0) {
      sError = qm::Sprintf("Random byte count %v is negative", n);
      return false;
    }
    auto* buf = static_cast<unsigned char*>(std::malloc(n > 0 ? static_cast<std::size_t>(n) : 1));
    if (buf == nullptr) {
      sError = qm::Sprintf("cannot allocate %v random bytes", n);
      return false;
    }
    if (n > 0 && RAND_bytes(buf, n) != 1) {
      std::free(buf);
      sError = "random source failed: " + qm::OpenSSLErrorText();
      return false;
    }
    p = buf;
    return true;
  });
}

void freeIntoR(const char* sName, std::uint64_t* puLog, std::int32_t* pnByteCount, std::uint64_t* puSourcePtr,
               void* pDest) {
  const std::uint64_t uLog = puLog ? *puLog : 0;
  const std::int32_t n = pnByteCount ? *pnByteCount : 0;
  void* pSource = puSourcePtr ? reinterpret_cast<void*>(static_cast<std::uintptr_t>(*puSourcePtr)) : nullptr;
  tracef(uLog, "> enter %v pSource=%v nByteCount=%v", sName, puSourcePtr ? *puSourcePtr : 0, n);
  if (pSource != nullptr) {
    if (pDest != nullptr && n > 0) std::memcpy(pDest, pSource, static_cast<std::size_t>(n));
    std::free(pSource);
  }
  tracef(uLog, "< leave %v", sName);
}

}  // namespace
}  // namespace hubwire

using hubwire::marshalOutputString;
using hubwire::setError;

extern "C" {

__attribute__((visibility("default"))) void hwParseParams(const char* pcConnectParams, char** ppcError,
                                                          std::uint64_t* puLog) {
  qm::EnsureStarted();
  std::string sError;
  std::uint64_t uLog = 0;
  bool bImmediate = true;
  if (!hubwire::parseParams(pcConnectParams, sError, uLog, bImmediate)) {
    setError(ppcError, sError);
    return;
  }
  if (ppcError) *ppcError = nullptr;
  if (puLog) *puLog = uLog;
}

__attribute__((visibility("default"))) void jshwParseParams(const char* pcConnectParams, char** ppcError,
                                                            std::uint64_t* puLog) {
  hwParseParams(pcConnectParams, ppcError, puLog);
}

__attribute__((visibility("default"))) void rhwParseParams(char** ppcConnectParams, std::int32_t* pnErrorByteCount,
                                                           std::uint64_t* puErrorPtr, std::uint64_t* puLog,
                                                           std::int32_t* pnImmediate) {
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

__attribute__((visibility("default"))) void hwCombineJSON(const char* pcConnectParams, const char* pcConnectArgs,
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

__attribute__((visibility("default"))) void rhwCombineJSON(char** ppcConnectParams, char** ppcConnectArgs,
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

__attribute__((visibility("default"))) void hwGetRandomBytes(std::uint64_t uLog, std::int32_t nRandomByteCount,
                                                             char** ppcError, void** ppcRandom) {
  qm::EnsureStarted();
  hubwire::tracef(uLog, "> enter hwGetRandomBytes nRandomByteCount=%v", nRandomByteCount);
  std::string sError;
  void* p = nullptr;
  if (!hubwire::randomBytes(nRandomByteCount, p, sError)) {
    setError(ppcError, sError);
  } else {
    if (ppcError) *ppcError = nullptr;
    if (ppcRandom) *ppcRandom = p;
    else std::free(p);
  }
  hubwire::trace(uLog, "< leave hwGetRandomBytes");
}

__attribute__((visibility("default"))) void rhwGetRandomBytes(std::uint64_t* puLog, std::int32_t* pnRandomByteCount,
                                                              std::int32_t* pnErrorByteCount,
                                                              std::uint64_t* puErrorPtr, void** ppcRandom) {
  qm::EnsureStarted();
  const std::uint64_t uLog = puLog ? *puLog : 0;
  if (pnErrorByteCount && puErrorPtr) *pnErrorByteCount = 0, *puErrorPtr = 0;
  const std::int32_t n = pnRandomByteCount ? *pnRandomByteCount : -1;
  hubwire::tracef(uLog, "> enter rhwGetRandomBytes nRandomByteCount=%v", n);
  std::string sError;
  void* p = nullptr;
  if (pnRandomByteCount == nullptr) {
    marshalOutputString("random byte count is a null pointer", pnErrorByteCount, puErrorPtr);
  } else if (!hubwire::randomBytes(n, p, sError)) {
    marshalOutputString(sError, pnErrorByteCount, puErrorPtr);
  } else if (ppcRandom) {
    *ppcRandom = p;
  } else {
    std::free(p);
  }
  hubwire::trace(uLog, "< leave rhwGetRandomBytes");
}

__attribute__((visibility("default"))) void hwFreePointer(std::uint64_t uLog, void* p) {
  qm::EnsureStarted();
  hubwire::tracef(uLog, "> enter hwFreePointer p=%v", reinterpret_cast<std::uintptr_t>(p));
  std::free(p);
  hubwire::trace(uLog, "< leave hwFreePointer");
}

__attribute__((visibility("default"))) void jshwFreePointer(std::uint64_t uLog, void* p) {
  qm::EnsureStarted();
  hubwire::trace(uLog, "> enter jshwFreePointer");
  hwFreePointer(uLog, p);
  hubwire::trace(uLog, "< leave jshwFreePointer");
}

__attribute__((visibility("default"))) void rhwFreeCharPointer(std::uint64_t* puLog, std::int32_t* pnByteCount,
                                                               std::uint64_t* puSourcePtr, void** ppDest) {
  qm::EnsureStarted();
  hubwire::freeIntoR("rhwFreeCharPointer", puLog, pnByteCount, puSourcePtr, ppDest ? *ppDest : nullptr);
}

__attribute__((visibility("default"))) void rhwFreeRawPointer(std::uint64_t* puLog, std::int32_t* pnByteCount,
                                                              std::uint64_t* puSourcePtr, void* pDest) {
  qm::EnsureStarted();
  hubwire::freeIntoR("rhwFreeRawPointer", puLog, pnByteCount, puSourcePtr, pDest);
}

}  // extern "C"

// ---------------------------------------------------------------------------
// Connection and rows handles: generic C ("hw") and R ("rhw") faces.
// ---------------------------------------------------------------------------

namespace hubwire {
namespace {

std::string cstr(const char* p) { return p ? std::string(p) : std::string(); }
const char* deref(char** pp) { return pp ? *pp : nullptr; }

void clearRError(std::int32_t* pnErrorByteCount, std::uint64_t* puErrorPtr) {
  if (pnErrorByteCount) *pnErrorByteCount = 0;
  if (puErrorPtr) *puErrorPtr = 0;
}

void setRError(const qm::Error& err, std::int32_t* pnErrorByteCount, std::uint64_t* puErrorPtr) {
  if (err.IsNil()) {
    clearRError(pnErrorByteCount, puErrorPtr);
  } else {
    marshalOutputString(err.Text(), pnErrorByteCount, puErrorPtr);
  }
}

// A malloc'ed copy of a block (at least one byte allocated).
void* newBlock(std::span<const std::uint8_t> aby) {
  void* p = std::malloc(aby.empty() ? 1 : aby.size());
  if (p != nullptr && !aby.empty()) std::memcpy(p, aby.data(), aby.size());
  return p;
}

// createConnection for the three families that take C strings.
qm::Error createConnectionC(std::uint64_t uLog, const char* pcVersionNumber, const char* pcConnectParams,
                            std::uint64_t* puConnHandle) {
  if (puConnHandle) *puConnHandle = 0;
  if (pcConnectParams == nullptr) return qm::Error::New("connection parameters are a null pointer");
  std::uint64_t u = 0;
  qm::Error err = createConnection(uLog, cstr(pcVersionNumber), pcConnectParams, u);
  if (err.IsNil() && puConnHandle) *puConnHandle = u;
  return err;
}

// Bind block, then the request; the block's error stops the call unchanged.
qm::Error createRowsFromBlock(std::uint64_t uLog, std::uint64_t uConnHandle, const char* pcRequestText,
                              std::uint64_t uByteCount, const void* pcBindValues, bool bLittleEndian,
                              std::uint64_t* puRowsHandle) {
  if (puRowsHandle) *puRowsHandle = 0;
  if (pcRequestText == nullptr) return qm::Error::New("request text is a null pointer");
  BindRows rows;
  std::string sError;
  if (!parseBinaryBindValues(uLog, uByteCount, pcBindValues, sError, bLittleEndian, rows))
    return qm::Error::New(sError);
  std::uint64_t u = 0;
  qm::Error err = createRows(uLog, uConnHandle, pcRequestText, std::move(rows), u);
  if (puRowsHandle) *puRowsHandle = u;
  return err;
}

}  // namespace

// createRowsC: createRows with its error as a C string (null on success).
void createRowsC(std::uint64_t uLog, std::uint64_t uConnHandle, const char* pcRequestText,
                 const BindRows& aaoAllRowsBindValues, char** ppcError, std::uint64_t* puRowsHandle) {
  if (puRowsHandle) *puRowsHandle = 0;
  if (pcRequestText == nullptr) {
    setError(ppcError, "request text is a null pointer");
    return;
  }
  std::uint64_t u = 0;
  qm::Error err = createRows(uLog, uConnHandle, pcRequestText, aaoAllRowsBindValues, u);
  if (puRowsHandle) *puRowsHandle = u;
  if (err.IsNil()) {
    if (ppcError) *ppcError = nullptr;
  } else {
    setError(ppcError, err.Text());
  }
}

// hwCreateRows without the start-up wait, for the families built on it.
void createRowsFromBlockC(std::uint64_t uLog, std::uint64_t uConnHandle, const char* pcRequestText,
                          std::uint64_t uBindValuesByteCount, const void* pcBindValues, char** ppcError,
                          std::uint64_t* puRowsHandle) {
  qm::Error err =
      createRowsFromBlock(uLog, uConnHandle, pcRequestText, uBindValuesByteCount, pcBindValues, false, puRowsHandle);
  if (err.IsNil()) {
    if (ppcError) *ppcError = nullptr;
  } else {
    setError(ppcError, err.Text());
  }
}

}  // namespace hubwire

#define QM_EXPORT extern "C" __attribute__((visibility("default")))

using hubwire::BindRows;

QM_EXPORT void hwCreateConnection(std::uint64_t uLog, const char* pcVersionNumber, const char* pcConnectParams,
                                  char** ppcError, std::uint64_t* puConnHandle) {
  qm::EnsureStarted();
  qm::Error err = hubwire::createConnectionC(uLog, pcVersionNumber, pcConnectParams, puConnHandle);
  if (!err.IsNil()) setError(ppcError, err.Text());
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

QM_EXPORT void hwPingConnection(std::uint64_t uLog, std::uint64_t uConnHandle, std::int32_t* pnStatus) {
  qm::EnsureStarted();
  const bool b = hubwire::pingConnection(uLog, uConnHandle);
  if (pnStatus) *pnStatus = b ? 1 : 0;
}

QM_EXPORT void rhwPingConnection(std::uint64_t* puLog, std::uint64_t* puConnHandle, std::int32_t* pnStatus) {
  qm::EnsureStarted();
  const bool b = puConnHandle != nullptr && hubwire::pingConnection(puLog ? *puLog : 0, *puConnHandle);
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

QM_EXPORT void rhwCloseConnection(std::uint64_t* puLog, std::uint64_t* puConnHandle, std::int32_t* pnErrorByteCount,
                                  std::uint64_t* puErrorPtr) {
  qm::EnsureStarted();
  const std::uint64_t uLog = puLog ? *puLog : 0;
  hubwire::tracef(uLog, "> enter rhwCloseConnection uConnHandle=%v", puConnHandle ? *puConnHandle : 0);
  qm::Error err = puConnHandle ? hubwire::closeConnection(uLog, *puConnHandle)
                               : qm::Error::New("connection handle is a null pointer");
  hubwire::setRError(err, pnErrorByteCount, puErrorPtr);
  hubwire::tracef(uLog, "< leave rhwCloseConnection uConnHandle=%v", puConnHandle ? *puConnHandle : 0);
}

QM_EXPORT void hwCreateRows(std::uint64_t uLog, std::uint64_t uConnHandle, const char* pcRequestText,
                            std::uint64_t uBindValuesByteCount, const void* pcBindValues, char** ppcError,
                            std::uint64_t* puRowsHandle) {
  qm::EnsureStarted();
  qm::Error err = hubwire::createRowsFromBlock(uLog, uConnHandle, pcRequestText, uBindValuesByteCount, pcBindValues,
                                               false, puRowsHandle);
  if (!err.IsNil()) setError(ppcError, err.Text());
  else if (ppcError) *ppcError = nullptr;
}

QM_EXPORT void rhwCreateRows(std::uint64_t* puLog, std::uint64_t* puConnHandle, char** ppcRequestText,
                             std::uint64_t* puBindValuesByteCount, const void* pcBindValues,
                             std::int32_t* pnErrorByteCount, std::uint64_t* puErrorPtr, std::uint64_t* puRowsHandle) {
  qm::EnsureStarted();
  const std::uint64_t uLog = puLog ? *puLog : 0;
  const std::uint64_t uConn = puConnHandle ? *puConnHandle : 0;
  hubwire::tracef(uLog, "> enter rhwCreateRows uConnHandle=%v", uConn);
  qm::Error err = puConnHandle == nullptr
                      ? qm::Error::New("connection handle is a null pointer")
                      : hubwire::createRowsFromBlock(uLog, uConn, hubwire::deref(ppcRequestText),
                                                     puBindValuesByteCount ? *puBindValuesByteCount : 0, pcBindValues,
                                                     true, puRowsHandle);
  hubwire::setRError(err, pnErrorByteCount, puErrorPtr);
  hubwire::tracef(uLog, "< leave rhwCreateRows uConnHandle=%v", uConn);
}

QM_EXPORT void hwFetchRow(std::uint64_t uLog, std::uint64_t uRowsHandle, char** ppcError,
                          std::int32_t* pnColumnValuesByteCount, void** ppcColumnValues) {
  qm::EnsureStarted();
  hubwire::tracef(uLog, "> enter hwFetchRow uRowsHandle=%v", uRowsHandle);
  hubwire::Leave leave{uLog, "hwFetchRow uRowsHandle=%v", uRowsHandle};
  if (ppcColumnValues) *ppcColumnValues = nullptr;
  bool bFound = false;
  hubwire::FetchOutcome out = hubwire::fetchOneRowOf(uLog, uRowsHandle, false, bFound);
  if (!bFound) {
    setError(ppcError, hubwire::invalidRowsHandle(uRowsHandle).Text());
    return;
  }
  if (!out.err.IsNil()) {
    setError(ppcError, out.err.Text());
    return;
  }
  if (ppcError) *ppcError = nullptr;
  if (!out.block) {
    if (pnColumnValuesByteCount) *pnColumnValuesByteCount = 0;
    return;
  }
  if (out.block->size() > static_cast<std::size_t>(INT32_MAX)) {
    setError(ppcError, qm::Sprintf("row of %v bytes is too large for a 32-bit byte count", out.block->size()));
    return;
  }
  if (ppcColumnValues) *ppcColumnValues = hubwire::newBlock(*out.block);
  if (pnColumnValuesByteCount) *pnColumnValuesByteCount = static_cast<std::int32_t>(out.block->size());
}

QM_EXPORT void rhwFetchRows(std::uint64_t* puLog, std::uint64_t* puRowsHandle, std::int32_t* pnErrorByteCount,
                            std::uint64_t* puErrorPtr, std::int64_t* pnRowCount, const void* pcDesiredRowCount,
                            std::int64_t* pnColumnValuesByteCount, void** ppcColumnValues) {
  qm::EnsureStarted();
  const std::uint64_t uLog = puLog ? *puLog : 0;
  const std::uint64_t uRows = puRowsHandle ? *puRowsHandle : 0;
  hubwire::tracef(uLog, "> enter rhwFetchRows uRowsHandle=%v", uRows);
  hubwire::Leave leave{uLog, "rhwFetchRows uRowsHandle=%v", uRows};
  std::int64_t nDesired = 0;
  if (pcDesiredRowCount != nullptr) {
    const auto* p = static_cast<const std::uint8_t*>(pcDesiredRowCount);
    std::uint64_t u = 0;
    for (int i = 0; i < 8; ++i) u = (u << 8) | p[i];
    nDesired = static_cast<std::int64_t>(u);
  }
  if (nDesired == 0) {
    hubwire::logLine(uLog, 2, "DEBUG", "rhwFetchRows desired row count 0: nothing to fetch");
    return;
  }
  hubwire::clearRError(pnErrorByteCount, puErrorPtr);
  if (ppcColumnValues) *ppcColumnValues = nullptr;
  std::shared_ptr<hubwire::ActiveRow> row = puRowsHandle ? hubwire::findRows(uRows) : nullptr;
  if (!row) {
    hubwire::setRError(hubwire::invalidRowsHandle(uRows), pnErrorByteCount, puErrorPtr);
    return;
  }
  hubwire::FetchOutcome out = hubwire::fetchRows(uLog, *row, nDesired, true);
  if (out.bWroteCount && pnRowCount) *pnRowCount = out.nRowCount;
  if (!out.err.IsNil()) {
    hubwire::setRError(out.err, pnErrorByteCount, puErrorPtr);
    if (out.bWroteCount && pnColumnValuesByteCount) *pnColumnValuesByteCount = 0;
    return;
  }
  if (!out.bWroteCount) return;  // the rows object is closed
  if (out.block && ppcColumnValues) *ppcColumnValues = hubwire::newBlock(*out.block);
  if (pnColumnValuesByteCount)
    *pnColumnValuesByteCount = out.block ? static_cast<std::int64_t>(out.block->size()) : 0;
}

QM_EXPORT void hwNextResult(std::uint64_t uLog, std::uint64_t uRowsHandle, char** ppcError, char* pcAvail) {
  qm::EnsureStarted();
  hubwire::tracef(uLog, "> enter hwNextResult uRowsHandle=%v", uRowsHandle);
  hubwire::Leave leave{uLog, "hwNextResult uRowsHandle=%v", uRowsHandle};
  std::shared_ptr<hubwire::ActiveRow> row = hubwire::findRows(uRowsHandle);
  if (!row) {
    setError(ppcError, hubwire::invalidRowsHandle(uRowsHandle).Text());
    return;
  }
  char c = 'N';
  qm::Error err = hubwire::nextResult(uLog, *row, c);
  if (!err.IsNil()) {
    setError(ppcError, err.Text());
    return;
  }
  if (ppcError) *ppcError = nullptr;
  if (pcAvail) *pcAvail = c;
}

QM_EXPORT void rhwNextResult(std::uint64_t* puLog, std::uint64_t* puRowsHandle, std::int32_t* pnErrorByteCount,
                             std::uint64_t* puErrorPtr, char** ppcAvail) {
  qm::EnsureStarted();
  const std::uint64_t uLog = puLog ? *puLog : 0;
  const std::uint64_t uRows = puRowsHandle ? *puRowsHandle : 0;
  hubwire::tracef(uLog, "> enter rhwNextResult uRowsHandle=%v", uRows);
  hubwire::Leave leave{uLog, "rhwNextResult uRowsHandle=%v", uRows};
  hubwire::clearRError(pnErrorByteCount, puErrorPtr);
  std::shared_ptr<hubwire::ActiveRow> row = puRowsHandle ? hubwire::findRows(uRows) : nullptr;
  if (!row) {
    hubwire::setRError(hubwire::invalidRowsHandle(uRows), pnErrorByteCount, puErrorPtr);
    return;
  }
  char c = 'N';
  qm::Error err = hubwire::nextResult(uLog, *row, c);
  if (!err.IsNil()) {
    hubwire::setRError(err, pnErrorByteCount, puErrorPtr);
    return;
  }
  if (ppcAvail && *ppcAvail) (*ppcAvail)[0] = c;
}

QM_EXPORT void hwCloseRows(std::uint64_t uLog, std::uint64_t uRowsHandle, char** ppcError) {
  qm::EnsureStarted();
  hubwire::tracef(uLog, "> enter hwCloseRows uRowsHandle=%v", uRowsHandle);
  qm::Error err = hubwire::closeRows(uLog, uRowsHandle);
  if (!err.IsNil()) setError(ppcError, err.Text());
  else if (ppcError) *ppcError = nullptr;
  hubwire::tracef(uLog, "< leave hwCloseRows uRowsHandle=%v", uRowsHandle);
}

QM_EXPORT void rhwCloseRows(std::uint64_t* puLog, std::uint64_t* puRowsHandle, std::int32_t* pnErrorByteCount,
                            std::uint64_t* puErrorPtr) {
  qm::EnsureStarted();
  const std::uint64_t uLog = puLog ? *puLog : 0;
  const std::uint64_t uRows = puRowsHandle ? *puRowsHandle : 0;
  hubwire::tracef(uLog, "> enter rhwCloseRows uRowsHandle=%v", uRows);
  qm::Error err = puRowsHandle ? hubwire::closeRows(uLog, uRows) : qm::Error::New("rows handle is a null pointer");
  hubwire::setRError(err, pnErrorByteCount, puErrorPtr);
  hubwire::tracef(uLog, "< leave rhwCloseRows uRowsHandle=%v", uRows);
}

namespace hubwire {
// hwResultMetaData's work for the generic, R and Node.js faces.
qm::Error resultMetaDataC(std::uint64_t uLog, std::uint64_t uRowsHandle, std::uint64_t* puActivityCount,
                          std::uint16_t* puActivityType, char** ppcActivityName, std::int64_t* pnByteCount64,
                          std::int32_t* pnByteCount32, void** ppcColumnMetaData) {
  std::shared_ptr<ActiveRow> row = findRows(uRowsHandle);
  if (!row) return invalidRowsHandle(uRowsHandle);
  MetaOutcome out = resultMetaData(uLog, *row);
  if (puActivityCount) *puActivityCount = out.summary.uActivityCount;
  if (puActivityType) *puActivityType = out.summary.uActivityType;
  if (ppcActivityName) *ppcActivityName = newCString(out.summary.sActivityName);
  if (!out.err.IsNil()) return out.err;
  std::vector<std::uint8_t> aby = serializeColumnMetadata(out.columns);
  if (ppcColumnMetaData) *ppcColumnMetaData = newBlock(aby);
  if (pnByteCount64) *pnByteCount64 = static_cast<std::int64_t>(aby.size());
  if (pnByteCount32) *pnByteCount32 = static_cast<std::int32_t>(aby.size());
  return {};
}
}  // namespace hubwire

QM_EXPORT void hwResultMetaData(std::uint64_t uLog, std::uint64_t uRowsHandle, char** ppcError,
                                std::uint64_t* puActivityCount, std::uint16_t* puActivityType, char** ppcActivityName,
                                std::int32_t* pnColumnMetaDataByteCount, void** ppcColumnMetaData) {
  qm::EnsureStarted();
  hubwire::tracef(uLog, "> enter hwResultMetaData uRowsHandle=%v", uRowsHandle);
  hubwire::Leave leave{uLog, "hwResultMetaData uRowsHandle=%v", uRowsHandle};
  qm::Error err = hubwire::resultMetaDataC(uLog, uRowsHandle, puActivityCount, puActivityType, ppcActivityName,
                                           nullptr, pnColumnMetaDataByteCount, ppcColumnMetaData);
  if (!err.IsNil()) setError(ppcError, err.Text());
  else if (ppcError) *ppcError = nullptr;
}

QM_EXPORT void rhwResultMetaData(std::uint64_t* puLog, std::uint64_t* puRowsHandle, std::int32_t* pnErrorByteCount,
                                 std::uint64_t* puErrorPtr, std::uint64_t* puActivityCount,
                                 std::int32_t* pnColumnMetaDataByteCount, void** ppcColumnMetaData) {
  qm::EnsureStarted();
  const std::uint64_t uLog = puLog ? *puLog : 0;
  const std::uint64_t uRows = puRowsHandle ? *puRowsHandle : 0;
  hubwire::tracef(uLog, "> enter rhwResultMetaData uRowsHandle=%v", uRows);
  hubwire::Leave leave{uLog, "rhwResultMetaData uRowsHandle=%v", uRows};
  qm::Error err = puRowsHandle ? hubwire::resultMetaDataC(uLog, uRows, puActivityCount, nullptr, nullptr, nullptr,
                                                          pnColumnMetaDataByteCount, ppcColumnMetaData)
                               : hubwire::invalidRowsHandle(0);
  hubwire::setRError(err, pnErrorByteCount, puErrorPtr);
}

QM_EXPORT void hwResultPOSIXlt(std::uint64_t uLog, std::uint64_t uRowsHandle, char** ppcError,
                               std::int32_t* pnPOSIXlt) {
  qm::EnsureStarted();
  hubwire::tracef(uLog, "> enter hwResultPOSIXlt uRowsHandle=%v", uRowsHandle);
  hubwire::Leave leave{uLog, "hwResultPOSIXlt uRowsHandle=%v", uRowsHandle};
  std::shared_ptr<hubwire::ActiveRow> row = hubwire::findRows(uRowsHandle);
  if (!row) {
    setError(ppcError, hubwire::invalidRowsHandle(uRowsHandle).Text());
    return;
  }
  if (pnPOSIXlt) *pnPOSIXlt = hubwire::resultPOSIXlt(*row) ? 1 : 0;
}

QM_EXPORT void rhwResultPOSIXlt(std::uint64_t* puLog, std::uint64_t* puRowsHandle, std::int32_t* pnErrorByteCount,
                                std::uint64_t* puErrorPtr, std::int32_t* pnPOSIXlt) {
  qm::EnsureStarted();
  const std::uint64_t uLog = puLog ? *puLog : 0;
  const std::uint64_t uRows = puRowsHandle ? *puRowsHandle : 0;
  hubwire::tracef(uLog, "> enter rhwResultPOSIXlt uRowsHandle=%v", uRows);
  hubwire::Leave leave{uLog, "rhwResultPOSIXlt uRowsHandle=%v", uRows};
  hubwire::clearRError(pnErrorByteCount, puErrorPtr);
  std::shared_ptr<hubwire::ActiveRow> row = puRowsHandle ? hubwire::findRows(uRows) : nullptr;
  if (!row) {
    hubwire::setRError(hubwire::invalidRowsHandle(uRows), pnErrorByteCount, puErrorPtr);
    return;
  }
  if (pnPOSIXlt) *pnPOSIXlt = hubwire::resultPOSIXlt(*row) ? 1 : 0;
}
