// The host families' exported entry points (generic C "hw", R "rhw",
// Node.js "jshw") that need no session: parameter check, parameter merge,
// random bytes and the release of memory handed to a host. Every entry
// point waits for the library's start-up, returns nothing, and reports
// errors through its out-arguments: a malloc'ed text in *ppcError (left
// null on success) or, for R, a byte count (with the NUL) and address pair
// (0 and 0 on success). Memory handed out is released with hwFreePointer,
// jshwFreePointer, rhwFreeCharPointer or rhwFreeRawPointer.
#pragma once

#include <cstdint>
#include <string_view>

extern "C" {
void hwParseParams(const char* pcConnectParams, char** ppcError, std::uint64_t* puLog);
void jshwParseParams(const char* pcConnectParams, char** ppcError, std::uint64_t* puLog);
void rhwParseParams(char** ppcConnectParams, std::int32_t* pnErrorByteCount, std::uint64_t* puErrorPtr,
                    std::uint64_t* puLog, std::int32_t* pnImmediate);
void hwCombineJSON(const char* pcConnectParams, const char* pcConnectArgs, char** ppcError, char** ppcCombined);
void rhwCombineJSON(char** ppcConnectParams, char** ppcConnectArgs, std::int32_t* pnErrorByteCount,
                    std::uint64_t* puErrorPtr, std::int32_t* pnCombinedByteCount, std::uint64_t* puCombinedPtr);
void hwGetRandomBytes(std::uint64_t uLog, std::int32_t nRandomByteCount, char** ppcError, void** ppcRandom);
void rhwGetRandomBytes(std::uint64_t* puLog, std::int32_t* pnRandomByteCount, std::int32_t* pnErrorByteCount,
                       std::uint64_t* puErrorPtr, void** ppcRandom);
void hwFreePointer(std::uint64_t uLog, void* p);
void jshwFreePointer(std::uint64_t uLog, void* p);
void rhwFreeCharPointer(std::uint64_t* puLog, std::int32_t* pnByteCount, std::uint64_t* puSourcePtr, void** ppDest);
void rhwFreeRawPointer(std::uint64_t* puLog, std::int32_t* pnByteCount, std::uint64_t* puSourcePtr, void* pDest);
}

namespace hubwire {

// A malloc'ed NUL-terminated copy of s (never null; aborts nothing: an
// allocation failure gives null).
char* newCString(std::string_view s);
// R's form of a returned text: the byte count with the NUL and the address.
void marshalOutputString(std::string_view s, std::int32_t* pnByteCount, std::uint64_t* puPtr);
// Writes an error to the generic out-argument when it is given.
void setError(char** ppcError, std::string_view s);

}  // namespace hubwire
