/* The Rust host family ("rusthw") of libquelmarksql: bind values, rows and
   column metadata as JSON texts. Everything else (connections, next result,
   closing rows, releasing memory) goes through the generic family,
   quelmarksql_hw.h.

   Conventions: as the generic family: *ppcError set to NULL by the host
   before each call and found NULL on success; every text handed out (error
   texts, row and metadata JSON, activity names) is the host's to release
   with hwFreePointer, also when the call that handed it out then failed.
   Bind values: one JSON array of rows, each a JSON array of values (numbers
   travel as 64-bit floats); NULL, "null" or "[]" means no parameters.

   Threads: any thread may call any function at any time; calls on one
   connection run one at a time. */
#ifndef QUELMARKSQL_RUSTHW_H
#define QUELMARKSQL_RUSTHW_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Runs a request with the JSON bind rows: *puRowsHandle (may be NULL)
   receives its rows handle, 0 on failure. */
void rusthwCreateRows(uint64_t uLog, uint64_t uConnHandle, const char* pcRequestText, const char* pcBindValues,
                      char** ppcError, uint64_t* puRowsHandle);
/* *ppcColumnValues: the next row as one JSON array; the end of rows is NULL
   without an error, on every later call too. */
void rusthwFetchRow(uint64_t uLog, uint64_t uRowsHandle, char** ppcError, char** ppcColumnValues);
/* The current result's activity count, type and name (each pointer may be
   NULL; the name is handed out before the columns are read, so it is the
   host's to free even when the call fails) and the column metadata as one
   JSON object of six arrays. */
void rusthwResultMetaData(uint64_t uLog, uint64_t uRowsHandle, char** ppcError, uint64_t* puActivityCount,
                          uint16_t* puActivityType, char** ppcActivityName, char** ppcColumnMetaData);

#ifdef __cplusplus
}
#endif

#endif
