/* The Node.js host family ("jshw") of libquelmarksql, for a native add-on.

   Conventions: as the generic family (quelmarksql_hw.h): arguments by
   value, results through out-pointers, *ppcError set to NULL by the host
   before each call and found NULL on success. Every text or block handed out
   (error texts, row and metadata blocks) is the host's to release with
   jshwFreePointer, also when the call that handed it out then failed. A
   ppcError of NULL is allowed (the error is then dropped); the other
   out-pointers must point to writable memory unless marked "may be NULL".

   Bind values are one block of rows, big-endian, each value a tag and
   payload, each row ended by 'Z' and the block by one more 'Z'; "no
   parameters" is the one-byte block "Z". Rows come back in the same tagged
   form.

   Asynchronous operations: jshwAsyncCreateConnection,
   jshwAsyncCloseConnection and jshwAsyncCreateRows start their work on a
   thread of its own and return at once; the host collects the outcome with
   jshwPollConnection (connect, close) or jshwPollRows (request). At most one
   asynchronous operation runs per connection; while it runs or waits to be
   collected, the other calls on that connection are refused with texts
   "[Version v] [Quelmark Node.js Driver] [Error c] ..." (codes 750 to 765).

   Threads: any thread may call any function at any time; starts and polls
   never wait for the network; calls on one connection run one at a time;
   jshwCancelRequest never waits and interrupts a running request. */
#ifndef QUELMARKSQL_JSHW_H
#define QUELMARKSQL_JSHW_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Checks a connection-parameter JSON object; *puLog (may be NULL) receives
   its log bits. */
void jshwParseParams(const char* pcConnectParams, char** ppcError, uint64_t* puLog);
/* Releases a text or block of this family; NULL does nothing. */
void jshwFreePointer(uint64_t uLog, void* p);

/* Opens a session on the calling thread: *puConnHandle receives its handle,
   0 on failure. */
void jshwCreateConnection(uint64_t uLog, const char* pcVersionNumber, const char* pcConnectParams, char** ppcError,
                          uint64_t* puConnHandle);
/* *pnStatus: 1 when the session answers, 0 when not or the handle is
   unknown, 763 (nothing sent) while an asynchronous operation holds it. */
void jshwPingConnection(uint64_t uLog, uint64_t uConnHandle, int32_t* pnStatus);
/* Interrupts what runs on the handle, also an asynchronous request;
   returns at once. */
void jshwCancelRequest(uint64_t uLog, uint64_t uConnHandle, char** ppcError);
/* Closes the handle and its rows handles, after a request running on it
   has ended; refused (763) while an asynchronous operation holds it. */
void jshwCloseConnection(uint64_t uLog, uint64_t uConnHandle, char** ppcError);
/* Runs a request on the calling thread: *puRowsHandle receives its rows
   handle, 0 on failure. The bind block must use up its byte count exactly;
   a request text of blanks alone is an error. */
void jshwCreateRows(uint64_t uLog, uint64_t uConnHandle, const char* pcRequestText, uint64_t uBindValuesByteCount,
                    const void* pcBindValues, char** ppcError, uint64_t* puRowsHandle);
/* Up to nDesiredRowCount rows (-1 all) as one block: rows each ended by
   'Z', then one more 'Z', with its size in *pnColumnValuesByteCount (may be
   NULL). The end of rows is byte count 0 and *ppcColumnValues left as the
   host set it (NULL), without an error. A desired count of 0 writes
   nothing. */
void jshwFetchRow(uint64_t uLog, uint64_t uRowsHandle, char** ppcError, int64_t* pnColumnValuesByteCount,
                  void** ppcColumnValues, int64_t nDesiredRowCount);
/* *pcAvail: 'Y' when the request has a next result, 'N' when not. A NULL
   pcAvail is an error; nothing moves. */
void jshwNextResult(uint64_t uLog, uint64_t uRowsHandle, char** ppcError, char* pcAvail);
/* Closes the rows handle; an unknown or already closed handle is an error. */
void jshwCloseRows(uint64_t uLog, uint64_t uRowsHandle, char** ppcError);
/* The current result's activity count (may be NULL) and its column-metadata
   block with its size (may be NULL). */
void jshwResultMetaData(uint64_t uLog, uint64_t uRowsHandle, char** ppcError, uint64_t* puActivityCount,
                        int32_t* pnColumnMetaDataByteCount, void** ppcColumnMetaData);

/* Starts a connect: *puConnHandle receives the new handle at once; the
   outcome comes from jshwPollConnection. The host may free its texts when
   the call returns. */
void jshwAsyncCreateConnection(uint64_t uLog, const char* pcVersionNumber, const char* pcConnectParams,
                               char** ppcError, uint64_t* puConnHandle);
/* Starts a close of the handle; the outcome comes from jshwPollConnection. */
void jshwAsyncCloseConnection(uint64_t uLog, uint64_t uConnHandle, char** ppcError);
/* Starts a request (text and bind block copied before the call returns);
   on acceptance neither out-pointer is written: the rows handle or the
   request's error comes from jshwPollRows. */
void jshwAsyncCreateRows(uint64_t uLog, uint64_t uConnHandle, const char* pcRequestText,
                         uint64_t uBindValuesByteCount, const void* pcBindValues, char** ppcError,
                         uint64_t* puRowsHandle);
/* *pbReady: 1 when a connect or close has succeeded (collected now), else
   0; a failed one hands over its error text. Never waits. */
void jshwPollConnection(uint64_t uLog, uint64_t uConnHandle, char** ppcError, int8_t* pbReady);
/* *puRowsHandle: the rows handle of a finished asynchronous request, or 0
   while it runs (or when none was started); a failed one hands over its
   error text. Never waits. */
void jshwPollRows(uint64_t uLog, uint64_t uConnHandle, char** ppcError, uint64_t* puRowsHandle);

#ifdef __cplusplus
}
#endif

#endif
