// The frame the C-string families share (generic C, R, Node.js, Rust):
// texts and blocks handed to a host, the error out-arguments, and the
// shared operations their exports run on C strings and host blocks. No
// start-up wait of their own: the exports wait first.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "hubwire/common/BindValueFormat.h"
#include "platform/Error.h"

namespace hubwire {

// A malloc'ed NUL-terminated copy of s; null when the allocation fails.
char* newCString(std::string_view s);
// A malloc'ed copy of a block (at least one byte allocated, so an empty
// block is still a pointer the host can free); null when it fails.
void* newBlock(std::span<const std::uint8_t> aby);
// R's form of a returned text: the byte count with the NUL and the address.
void marshalOutputString(std::string_view s, std::int32_t* pnByteCount, std::uint64_t* puPtr);
// Writes an error to the generic out-argument when it is given.
void setError(char** ppcError, std::string_view s);

// The text of a C string, empty for a null pointer.
std::string cstr(const char* p);

// parseParams: the log bits and the immediate flag of a parameter text
// (false and the driver's error text when it is refused).
bool parseParams(const char* pcConnectParams, std::string& sError, std::uint64_t& uLog, bool& bImmediate);
// The JSON merge of hwCombineJSON.
bool combine(const char* pcParams, const char* pcArgs, std::string& sOut, std::string& sError);
// A fresh block of n random bytes (see newBlock); refused for n < 0.
bool randomBytes(std::int32_t n, void*& p, std::string& sError);

// createConnection for the families that take C strings.
qm::Error createConnectionC(std::uint64_t uLog, const char* pcVersionNumber, const char* pcConnectParams,
                            std::uint64_t* puConnHandle);
// The bind block in the given byte order, then the request; the block's
// error stops the call unchanged.
qm::Error createRowsFromBlock(std::uint64_t uLog, std::uint64_t uConnHandle, const char* pcRequestText,
                              std::uint64_t uByteCount, const void* pcBindValues, bool bLittleEndian,
                              std::uint64_t* puRowsHandle);
// createRowsC: createRows with its error as a C string, null on success;
// the rows are given up to the request.
void createRowsC(std::uint64_t uLog, std::uint64_t uConnHandle, const char* pcRequestText,
                 BindRows&& aaoAllRowsBindValues, char** ppcError, std::uint64_t* puRowsHandle);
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
