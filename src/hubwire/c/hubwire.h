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

#include "hubwire/common/BindValueFormat.h"
#include "hubwire/c/quelmarksql_hw.h"  // the public C declarations must agree with these
#include "platform/Error.h"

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

// Connection handles.
void hwCreateConnection(std::uint64_t uLog, const char* pcVersionNumber, const char* pcConnectParams, char** ppcError,
                        std::uint64_t* puConnHandle);
void rhwCreateConnection(std::uint64_t* puLog, char** ppcVersionNumber, char** ppcConnectParams,
                         std::int32_t* pnErrorByteCount, std::uint64_t* puErrorPtr, std::uint64_t* puConnHandle);
void hwPingConnection(std::uint64_t uLog, std::uint64_t uConnHandle, std::int32_t* pnStatus);
void rhwPingConnection(std::uint64_t* puLog, std::uint64_t* puConnHandle, std::int32_t* pnStatus);
void hwCancelRequest(std::uint64_t uLog, std::uint64_t uConnHandle, char** ppcError);
void hwCloseConnection(std::uint64_t uLog, std::uint64_t uConnHandle, char** ppcError);
void rhwCloseConnection(std::uint64_t* puLog, std::uint64_t* puConnHandle, std::int32_t* pnErrorByteCount,
                        std::uint64_t* puErrorPtr);

// Rows handles.
void hwCreateRows(std::uint64_t uLog, std::uint64_t uConnHandle, const char* pcRequestText,
                  std::uint64_t uBindValuesByteCount, const void* pcBindValues, char** ppcError,
                  std::uint64_t* puRowsHandle);
void rhwCreateRows(std::uint64_t* puLog, std::uint64_t* puConnHandle, char** ppcRequestText,
                   std::uint64_t* puBindValuesByteCount, const void* pcBindValues, std::int32_t* pnErrorByteCount,
                   std::uint64_t* puErrorPtr, std::uint64_t* puRowsHandle);
void hwFetchRow(std::uint64_t uLog, std::uint64_t uRowsHandle, char** ppcError, std::int32_t* pnColumnValuesByteCount,
                void** ppcColumnValues);
void rhwFetchRows(std::uint64_t* puLog, std::uint64_t* puRowsHandle, std::int32_t* pnErrorByteCount,
                  std::uint64_t* puErrorPtr, std::int64_t* pnRowCount, const void* pcDesiredRowCount,
                  std::int64_t* pnColumnValuesByteCount, void** ppcColumnValues);
void hwNextResult(std::uint64_t uLog, std::uint64_t uRowsHandle, char** ppcError, char* pcAvail);
void rhwNextResult(std::uint64_t* puLog, std::uint64_t* puRowsHandle, std::int32_t* pnErrorByteCount,
                   std::uint64_t* puErrorPtr, char** ppcAvail);
void hwCloseRows(std::uint64_t uLog, std::uint64_t uRowsHandle, char** ppcError);
void rhwCloseRows(std::uint64_t* puLog, std::uint64_t* puRowsHandle, std::int32_t* pnErrorByteCount,
                  std::uint64_t* puErrorPtr);
void hwResultMetaData(std::uint64_t uLog, std::uint64_t uRowsHandle, char** ppcError, std::uint64_t* puActivityCount,
                      std::uint16_t* puActivityType, char** ppcActivityName, std::int32_t* pnColumnMetaDataByteCount,
                      void** ppcColumnMetaData);
void rhwResultMetaData(std::uint64_t* puLog, std::uint64_t* puRowsHandle, std::int32_t* pnErrorByteCount,
                       std::uint64_t* puErrorPtr, std::uint64_t* puActivityCount,
                       std::int32_t* pnColumnMetaDataByteCount, void** ppcColumnMetaData);
void hwResultPOSIXlt(std::uint64_t uLog, std::uint64_t uRowsHandle, char** ppcError, std::int32_t* pnPOSIXlt);
void rhwResultPOSIXlt(std::uint64_t* puLog, std::uint64_t* puRowsHandle, std::int32_t* pnErrorByteCount,
                      std::uint64_t* puErrorPtr, std::int32_t* pnPOSIXlt);

// Rust family (JSON exchange).
void rusthwCreateRows(std::uint64_t uLog, std::uint64_t uConnHandle, const char* pcRequestText,
                      const char* pcBindValues, char** ppcError, std::uint64_t* puRowsHandle);
void rusthwFetchRow(std::uint64_t uLog, std::uint64_t uRowsHandle, char** ppcError, char** ppcColumnValues);
void rusthwResultMetaData(std::uint64_t uLog, std::uint64_t uRowsHandle, char** ppcError,
                          std::uint64_t* puActivityCount, std::uint16_t* puActivityType, char** ppcActivityName,
                          char** ppcColumnMetaData);
}

namespace hubwire {

// A malloc'ed NUL-terminated copy of s (never null; aborts nothing: an
// allocation failure gives null).
char* newCString(std::string_view s);
// R's form of a returned text: the byte count with the NUL and the address.
void marshalOutputString(std::string_view s, std::int32_t* pnByteCount, std::uint64_t* puPtr);
// Writes an error to the generic out-argument when it is given.
void setError(char** ppcError, std::string_view s);

// Shared steps of the families (no start-up wait of their own).
// createRowsC: createRows with its error as a C string, null on success.
void createRowsC(std::uint64_t uLog, std::uint64_t uConnHandle, const char* pcRequestText,
                 const BindRows& aaoAllRowsBindValues, char** ppcError, std::uint64_t* puRowsHandle);
// hwCreateRows' work: big-endian bind block, then createRowsC.
void createRowsFromBlockC(std::uint64_t uLog, std::uint64_t uConnHandle, const char* pcRequestText,
                          std::uint64_t uBindValuesByteCount, const void* pcBindValues, char** ppcError,
                          std::uint64_t* puRowsHandle);
// hwResultMetaData's work; the count pointers and outputs are optional.
// The activity name is handed out before the columns are read.
qm::Error resultMetaDataC(std::uint64_t uLog, std::uint64_t uRowsHandle, std::uint64_t* puActivityCount,
                          std::uint16_t* puActivityType, char** ppcActivityName, std::int64_t* pnByteCount64,
                          std::int32_t* pnByteCount32, void** ppcColumnMetaData);

}  // namespace hubwire
