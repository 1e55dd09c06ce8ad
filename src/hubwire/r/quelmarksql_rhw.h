/* The R host family ("rhw") of libquelmarksql, as R's .C interface calls it.

   Conventions: every argument comes by pointer; texts as char** (a pointer
   to the C string pointer). Each function returns nothing. Its error comes
   back as a pair: *pnErrorByteCount, the text's byte count with its NUL, and
   *puErrorPtr, its address; 0 and 0 on success. Every text or block handed
   out (error texts, combined JSON, row and metadata blocks, random bytes) is
   the host's: it sizes a buffer of its own and calls rhwFreeCharPointer
   (texts) or rhwFreeRawPointer (blocks), which copy into that buffer and
   free the library's memory; an error pair must be freed that way even when
   the call produced nothing else. A pointer marked "may be NULL" is then
   skipped; the others must point to writable memory.

   Bind values are one block of rows, each value a tag and payload, each row
   ended by 'Z' and the block by one more 'Z', little-endian; "no
   parameters" is the one-byte block "Z". Row blocks are little-endian;
   column metadata stays big-endian.

   Threads: any thread may call any function at any time; calls on one
   connection run one at a time (a close waits for a request or fetch that
   runs on the handle to end).

   Cancel: the R family has no cancel call of its own. The handle that
   rhwCreateConnection gives is also a connection handle of the generic
   family (quelmarksql_hw.h): hwCancelRequest(0, handle, &error) called on
   it from another thread ends the request or fetch running on it, which
   answers error 530; the session and its open transaction go on. R runs
   its own code on one thread, and .C hands arguments over by pointer while
   hwCancelRequest takes them by value, so that call comes from compiled
   code of the host (a package's C code running a thread of its own).
   Without a second thread, the connection parameter request_timeout bounds
   each request: the call it ends answers 531 (317 where no Abort went to
   the database). */
#ifndef QUELMARKSQL_RHW_H
#define QUELMARKSQL_RHW_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Checks a connection-parameter JSON object; *puLog receives its log bits
   and *pnImmediate (may be NULL) 1 or 0 for its "immediate" flag. */
void rhwParseParams(char** ppcConnectParams, int32_t* pnErrorByteCount, uint64_t* puErrorPtr, uint64_t* puLog,
                    int32_t* pnImmediate);
/* The members of *ppcConnectArgs merged over those of *ppcConnectParams, as
   a text pair (*pnCombinedByteCount, *puCombinedPtr). */
void rhwCombineJSON(char** ppcConnectParams, char** ppcConnectArgs, int32_t* pnErrorByteCount, uint64_t* puErrorPtr,
                    int32_t* pnCombinedByteCount, uint64_t* puCombinedPtr);
/* *ppcRandom: a block of *pnRandomByteCount random bytes (free it with
   rhwFreeRawPointer and that count); a negative count, or a NULL ppcRandom,
   is an error. */
void rhwGetRandomBytes(uint64_t* puLog, int32_t* pnRandomByteCount, int32_t* pnErrorByteCount,
                       uint64_t* puErrorPtr, void** ppcRandom);
/* Copies *pnByteCount bytes of the text at address *puSourcePtr into the
   buffer *ppDest, then frees the text; count 0 and address 0 do nothing. */
void rhwFreeCharPointer(uint64_t* puLog, int32_t* pnByteCount, uint64_t* puSourcePtr, void** ppDest);
/* The same for a block, into the buffer pDest. */
void rhwFreeRawPointer(uint64_t* puLog, int32_t* pnByteCount, uint64_t* puSourcePtr, void* pDest);

/* Opens a session: *puConnHandle receives its handle, 0 on failure; a NULL
   or empty *ppcVersionNumber leaves the version in error texts as it is. */
void rhwCreateConnection(uint64_t* puLog, char** ppcVersionNumber, char** ppcConnectParams,
                         int32_t* pnErrorByteCount, uint64_t* puErrorPtr, uint64_t* puConnHandle);
/* *pnStatus: 1 when the session answers, 0 when not or the handle is
   unknown; no error pair. */
void rhwPingConnection(uint64_t* puLog, uint64_t* puConnHandle, int32_t* pnStatus);
/* Closes the handle and its rows handles, after a request running on it
   has ended. */
void rhwCloseConnection(uint64_t* puLog, uint64_t* puConnHandle, int32_t* pnErrorByteCount, uint64_t* puErrorPtr);

/* Runs a request with the bind block (*puBindValuesByteCount bytes, which
   the block must use up exactly; "Z" for none): *puRowsHandle receives its
   rows handle, 0 on failure. A request text of blanks alone is an error. */
void rhwCreateRows(uint64_t* puLog, uint64_t* puConnHandle, char** ppcRequestText, uint64_t* puBindValuesByteCount,
                   const void* pcBindValues, int32_t* pnErrorByteCount, uint64_t* puErrorPtr,
                   uint64_t* puRowsHandle);
/* Up to the desired count of rows (8 bytes big-endian at
   pcDesiredRowCount; -1 all) as one block: rows each ended by 'Z', then one
   more 'Z', with *pnRowCount and *pnColumnValuesByteCount (both may be
   NULL). The end of rows is row count 0, a NULL block and byte count 0,
   without an error. A fetch that fails (a cancel, request_timeout, a close
   of the connection from another thread) hands out no rows: its error with
   row count 0, a NULL block and byte count 0; the rows it had read are
   dropped, and where they had been read to their end, later fetches answer
   that error too. A desired count of 0 returns at once and writes
   nothing. */
void rhwFetchRows(uint64_t* puLog, uint64_t* puRowsHandle, int32_t* pnErrorByteCount, uint64_t* puErrorPtr,
                  int64_t* pnRowCount, const void* pcDesiredRowCount, int64_t* pnColumnValuesByteCount,
                  void** ppcColumnValues);
/* (*ppcAvail)[0]: 'Y' when the request has a next result (the rows handle
   then reads it), 'N' when not. A NULL ppcAvail or *ppcAvail is an error;
   nothing moves. */
void rhwNextResult(uint64_t* puLog, uint64_t* puRowsHandle, int32_t* pnErrorByteCount, uint64_t* puErrorPtr,
                   char** ppcAvail);
/* Closes the rows handle; a second close is an error. */
void rhwCloseRows(uint64_t* puLog, uint64_t* puRowsHandle, int32_t* pnErrorByteCount, uint64_t* puErrorPtr);
/* The current result's activity count (may be NULL) and its big-endian
   column-metadata block with its size. */
void rhwResultMetaData(uint64_t* puLog, uint64_t* puRowsHandle, int32_t* pnErrorByteCount, uint64_t* puErrorPtr,
                       uint64_t* puActivityCount, int32_t* pnColumnMetaDataByteCount, void** ppcColumnMetaData);
/* *pnPOSIXlt: 1 when the request's POSIXlt flag is on, else 0 (a NULL
   pnPOSIXlt is an error). */
void rhwResultPOSIXlt(uint64_t* puLog, uint64_t* puRowsHandle, int32_t* pnErrorByteCount, uint64_t* puErrorPtr,
                      int32_t* pnPOSIXlt);

#ifdef __cplusplus
}
#endif

#endif
