/* The generic C host family ("hw") of libquelmarksql, for C and C++ hosts.

   Conventions: every function returns nothing and reports through its
   out-arguments. Set *ppcError to NULL before each call: it stays NULL on
   success and receives a NUL-terminated error text otherwise. Every text or
   block the library hands out (errors, activity names, row and metadata
   blocks, combined JSON, random bytes) is the host's to release with
   hwFreePointer. uLog holds the log bits (1 trace, 2 debug, 8 timing) that
   hwParseParams reads from the "log" parameter.

   Bind values go in as one block of rows, each value a tag and payload,
   each row ended by 'Z' and the block by one more 'Z'; rows come back in
   the same tagged form, big-endian (see examples/hw_example.c). */
#ifndef QUELMARKSQL_HW_H
#define QUELMARKSQL_HW_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

void hwParseParams(const char* pcConnectParams, char** ppcError, uint64_t* puLog);
void hwCombineJSON(const char* pcConnectParams, const char* pcConnectArgs, char** ppcError, char** ppcCombined);
void hwGetRandomBytes(uint64_t uLog, int32_t nRandomByteCount, char** ppcError, void** ppcRandom);
void hwFreePointer(uint64_t uLog, void* p);

void hwCreateConnection(uint64_t uLog, const char* pcVersionNumber, const char* pcConnectParams, char** ppcError,
                        uint64_t* puConnHandle);
void hwPingConnection(uint64_t uLog, uint64_t uConnHandle, int32_t* pnStatus);
void hwCancelRequest(uint64_t uLog, uint64_t uConnHandle, char** ppcError);
void hwCloseConnection(uint64_t uLog, uint64_t uConnHandle, char** ppcError);

void hwCreateRows(uint64_t uLog, uint64_t uConnHandle, const char* pcRequestText, uint64_t uBindValuesByteCount,
                  const void* pcBindValues, char** ppcError, uint64_t* puRowsHandle);
void hwFetchRow(uint64_t uLog, uint64_t uRowsHandle, char** ppcError, int32_t* pnColumnValuesByteCount,
                void** ppcColumnValues);
void hwNextResult(uint64_t uLog, uint64_t uRowsHandle, char** ppcError, char* pcAvail);
void hwCloseRows(uint64_t uLog, uint64_t uRowsHandle, char** ppcError);
void hwResultMetaData(uint64_t uLog, uint64_t uRowsHandle, char** ppcError, uint64_t* puActivityCount,
                      uint16_t* puActivityType, char** ppcActivityName, int32_t* pnColumnMetaDataByteCount,
                      void** ppcColumnMetaData);
void hwResultPOSIXlt(uint64_t uLog, uint64_t uRowsHandle, char** ppcError, int32_t* pnPOSIXlt);

#ifdef __cplusplus
}
#endif

#endif
