/* The generic C host family ("hw") of libquelmarksql, for C and C++ hosts.

   Conventions: every function returns nothing and reports through its
   out-arguments. Set *ppcError to NULL before each call: it stays NULL on
   success and receives a NUL-terminated error text otherwise. Every text or
   block the library hands out (errors, activity names, row and metadata
   blocks, combined JSON, random bytes) is the host's to release with
   hwFreePointer, also when the call that handed it out then failed. uLog
   holds the log bits (1 trace, 2 debug, 8 timing) that hwParseParams reads
   from the "log" parameter. A ppcError of NULL is allowed: the error is then
   dropped.

   Bind values go in as one block of rows, each value a tag and payload,
   each row ended by 'Z' and the block by one more 'Z'; "no parameters" is
   the one-byte block "Z". Rows come back in the same tagged form,
   big-endian (see examples/hw_example.c).

   Threads: any thread may call any function at any time. Calls on one
   connection run one at a time (a close waits for a request or fetch that
   runs on the handle to end); hwCancelRequest never waits and interrupts a
   request that another thread runs. */
#ifndef QUELMARKSQL_HW_H
#define QUELMARKSQL_HW_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Checks a connection-parameter JSON object as the driver will; opens
   nothing. On success *puLog (may be NULL) receives its log bits. */
void hwParseParams(const char* pcConnectParams, char** ppcError, uint64_t* puLog);
/* *ppcCombined: the members of pcConnectArgs merged over those of
   pcConnectParams, one JSON object (may be NULL: nothing is handed out). */
void hwCombineJSON(const char* pcConnectParams, const char* pcConnectArgs, char** ppcError, char** ppcCombined);
/* *ppcRandom: a block of nRandomByteCount bytes from the cryptographic
   random source (a count of 0 gives an empty block; a negative count, or a
   NULL ppcRandom, is an error). */
void hwGetRandomBytes(uint64_t uLog, int32_t nRandomByteCount, char** ppcError, void** ppcRandom);
/* Releases a text or block of the hw or rusthw family; NULL does nothing. */
void hwFreePointer(uint64_t uLog, void* p);

/* Opens a session: *puConnHandle receives its handle, 0 on failure.
   pcVersionNumber NULL or "" leaves the version in error texts as it is. */
void hwCreateConnection(uint64_t uLog, const char* pcVersionNumber, const char* pcConnectParams, char** ppcError,
                        uint64_t* puConnHandle);
/* *pnStatus: 1 when the session answers, 0 when not or the handle is
   unknown; never an error text. */
void hwPingConnection(uint64_t uLog, uint64_t uConnHandle, int32_t* pnStatus);
/* Interrupts what runs on the handle (from any thread); returns at once. */
void hwCancelRequest(uint64_t uLog, uint64_t uConnHandle, char** ppcError);
/* Closes the handle and its rows handles, after a request running on it
   has ended and the rows the driver closes on a thread of its own are
   closed, and logs the session off; an error says when it could not (the
   session had been given up). The handle is unknown afterwards. */
void hwCloseConnection(uint64_t uLog, uint64_t uConnHandle, char** ppcError);

/* Runs a request with the bind block (uBindValuesByteCount bytes, which the
   block must use up exactly; "Z" for none): *puRowsHandle receives its rows
   handle, 0 on failure. A request text of blanks alone is an error. */
void hwCreateRows(uint64_t uLog, uint64_t uConnHandle, const char* pcRequestText, uint64_t uBindValuesByteCount,
                  const void* pcBindValues, char** ppcError, uint64_t* puRowsHandle);
/* *ppcColumnValues: the next row (its values, then 'Z') and its size in
   *pnColumnValuesByteCount (may be NULL); the end of rows is a NULL block
   without an error, on every later call too. */
void hwFetchRow(uint64_t uLog, uint64_t uRowsHandle, char** ppcError, int32_t* pnColumnValuesByteCount,
                void** ppcColumnValues);
/* *pcAvail: 'Y' when the request has a next result (the rows handle then
   reads it), 'N' when not. A NULL pcAvail is an error; nothing moves. */
void hwNextResult(uint64_t uLog, uint64_t uRowsHandle, char** ppcError, char* pcAvail);
/* Closes the rows handle; a second close is an error. */
void hwCloseRows(uint64_t uLog, uint64_t uRowsHandle, char** ppcError);
/* The current result's activity count, type and name (each pointer may be
   NULL; the name is handed out before the columns are read, so it is the
   host's to free even when the call fails) and the column-metadata block
   with its size. */
void hwResultMetaData(uint64_t uLog, uint64_t uRowsHandle, char** ppcError, uint64_t* puActivityCount,
                      uint16_t* puActivityType, char** ppcActivityName, int32_t* pnColumnMetaDataByteCount,
                      void** ppcColumnMetaData);
/* *pnPOSIXlt: 1 when the request's POSIXlt flag is on, else 0 (a NULL
   pnPOSIXlt is an error). */
void hwResultPOSIXlt(uint64_t uLog, uint64_t uRowsHandle, char** ppcError, int32_t* pnPOSIXlt);

#ifdef __cplusplus
}
#endif

#endif
