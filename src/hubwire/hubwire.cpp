/*
 * Exports the C entry points through which hosts parse connection parameters, merge JSON, draw
 * random bytes and free what they were given. Each operation runs in a shared helper under
 * guarded, which turns exceptions into error texts, and the entry points differ mainly in how they
 * hand over results. Texts and random blocks leave as malloc memory owned by the host, which must
 * return each one once through a free function here. The rhw forms take their arguments by pointer
 * and report texts as a byte count and an address, which the host later passes back to have the
 * text copied out and freed.
 */
#include "hubwire/hubwire.h"

#include <cstdlib>
#include <cstring>
#include <exception>
#include <string>

#include <openssl/err.h>
#include <openssl/rand.h>

#include "hubwire/RustJSON.h"
#include "platform/Format.h"
#include "platform/Startup.h"
#include "quelmarksql/ConParams.h"
#include "quelmarksql/Log.h"

namespace hubwire {

// Uses malloc because the matching release, hwFreePointer or freeIntoR, calls free. The view need
// not be terminated, as the nul is added here; the result is null when allocation fails.
char* newCString(std::string_view s) {
  auto* p = static_cast<char*>(std::malloc(s.size() + 1));
  if (p == nullptr) return nullptr;
  std::memcpy(p, s.data(), s.size());
  p[s.size()] = '\0';
  return p;
}

// Writes both outputs or neither. The count includes the terminating nul, so "abc" reports 4 and
// the host can size its buffer directly from it; a failed allocation reports 0 and address 0.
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

// Bit 0 of the log mask switches these lines on. Callers format the text before the test, so the
// arguments are evaluated even with tracing off.
void trace(std::uint64_t uLog, const std::string& s) {
  if ((uLog & 1) != 0) quelmarksql::logMsg("HUBWIRE", "TRACE", s);
}

// Runs fn; an escaping exception becomes an error text instead of a crash.
template <class Fn>
bool guarded(std::string& sError, Fn&& fn) {
  // Callers sit behind a C interface and cannot catch a C++ exception, so nothing thrown by fn may
  // get past this point.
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
  // uLog and bImmediate are assigned only on success; on failure the caller's initial values
  // remain.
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
    // Both pointers become string views by scanning for the nul, so the null test above has to
    // come first.
    return combineJSON(pcParams, pcArgs, sOut, sError);
  });
}

// A fresh block of n random bytes (at least one byte allocated, so an empty
// block is still a pointer the host can free).
bool randomBytes(std::int32_t n, void*& p, std::string& sError) {
  // Cleared before anything can fail, so p is non-null only when a block is really handed over.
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
    // RAND_bytes returns 1 on success. A zero count skips the call and leaves the one allocated
    // byte unset, as the host asked for none.
    if (n > 0 && RAND_bytes(buf, n) != 1) {
      char ac[256];
      ERR_error_string_n(ERR_get_error(), ac, sizeof ac);
      // The block is released here because the caller sees only the error text and a null p.
      std::free(buf);
      sError = std::string("random source failed: ") + ac;
      return false;
    }
    p = buf;
    return true;
  });
}

// Second half of the R handover: the host has a count and an address, allocates a destination of
// that size, and passes all three back. The block is copied and then freed, so the address must
// not be used again. The count is trusted as given and must exceed neither the source block nor
// the destination.
void freeIntoR(const char* sName, std::uint64_t* puLog, std::int32_t* pnByteCount, std::uint64_t* puSourcePtr,
               void* pDest) {
  const std::uint64_t uLog = puLog ? *puLog : 0;
  const std::int32_t n = pnByteCount ? *pnByteCount : 0;
  void* pSource = puSourcePtr ? reinterpret_cast<void*>(static_cast<std::uintptr_t>(*puSourcePtr)) : nullptr;
  trace(uLog, qm::Sprintf("> enter %v pSource=%v nByteCount=%v", sName, puSourcePtr ? *puSourcePtr : 0, n));
  if (pSource != nullptr) {
    // With no destination or a count of zero or less the copy is skipped, but the block is still
    // freed, which lets a host discard a result.
    if (pDest != nullptr && n > 0) std::memcpy(pDest, pSource, static_cast<std::size_t>(n));
    std::free(pSource);
  }
  trace(uLog, qm::Sprintf("< leave %v", sName));
}

}  // namespace
}  // namespace hubwire

using hubwire::marshalOutputString;
using hubwire::setError;

extern "C" {

// On failure only the error is set and *puLog keeps its old value. On success the error is set to
// null, which is how the host tells the two apart.
__attribute__((visibility("default"))) void hwParseParams(const char* pcConnectParams, char** ppcError,
                                                          std::uint64_t* puLog) {
  qm::EnsureStarted();
  std::string sError;
  std::uint64_t uLog = 0;
  // Parsed because the helper delivers it, but this form has no output for it; rhwParseParams
  // does.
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
  // Zeroed up front so that a count of 0 after the call means no error; marshalOutputString
  // overwrites the pair on failure.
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
  // The combined text is a separate allocation that the host frees with hwFreePointer.
  if (ppcCombined) *ppcCombined = hubwire::newCString(sOut);
}

// The host must look at the error count first: on failure the combined count and address are left
// untouched.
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

// The block carries no length or terminator; the host relies on the count it asked for. Asking for
// 0 still returns a pointer that has to be freed.
__attribute__((visibility("default"))) void hwGetRandomBytes(std::uint64_t uLog, std::int32_t nRandomByteCount,
                                                             char** ppcError, void** ppcRandom) {
  qm::EnsureStarted();
  hubwire::trace(uLog, qm::Sprintf("> enter hwGetRandomBytes nRandomByteCount=%v", nRandomByteCount));
  std::string sError;
  void* p = nullptr;
  if (!hubwire::randomBytes(nRandomByteCount, p, sError)) {
    setError(ppcError, sError);
  } else {
    if (ppcError) *ppcError = nullptr;
    // Without a place to store the pointer nobody could free the block later, so it is released at
    // once.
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
  // The -1 only serves the trace line; a missing count gets its own error below and never reaches
  // randomBytes.
  const std::int32_t n = pnRandomByteCount ? *pnRandomByteCount : -1;
  hubwire::trace(uLog, qm::Sprintf("> enter rhwGetRandomBytes nRandomByteCount=%v", n));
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

// Accepts the blocks made by newCString and randomBytes, each once; a null p is harmless because
// free ignores it.
__attribute__((visibility("default"))) void hwFreePointer(std::uint64_t uLog, void* p) {
  qm::EnsureStarted();
  hubwire::trace(uLog, qm::Sprintf("> enter hwFreePointer p=%v", reinterpret_cast<std::uintptr_t>(p)));
  std::free(p);
  hubwire::trace(uLog, "< leave hwFreePointer");
}

__attribute__((visibility("default"))) void jshwFreePointer(std::uint64_t uLog, void* p) {
  qm::EnsureStarted();
  hubwire::trace(uLog, "> enter jshwFreePointer");
  // With tracing on, this nests the inner function's enter and leave lines between the two written
  // here.
  hwFreePointer(uLog, p);
  hubwire::trace(uLog, "< leave jshwFreePointer");
}

// R passes a character vector as an array of char pointers, so the copy goes to the first
// element's buffer, which needs room for the terminating nul included in the count.
__attribute__((visibility("default"))) void rhwFreeCharPointer(std::uint64_t* puLog, std::int32_t* pnByteCount,
                                                               std::uint64_t* puSourcePtr, void** ppDest) {
  qm::EnsureStarted();
  hubwire::freeIntoR("rhwFreeCharPointer", puLog, pnByteCount, puSourcePtr, ppDest ? *ppDest : nullptr);
}

// A raw vector arrives as a pointer to its bytes, so pDest is used directly, without the extra
// dereference of rhwFreeCharPointer.
__attribute__((visibility("default"))) void rhwFreeRawPointer(std::uint64_t* puLog, std::int32_t* pnByteCount,
                                                              std::uint64_t* puSourcePtr, void* pDest) {
  qm::EnsureStarted();
  hubwire::freeIntoR("rhwFreeRawPointer", puLog, pnByteCount, puSourcePtr, pDest);
}

}  // extern "C"
