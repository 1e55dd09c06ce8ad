// The binary bind-value block of the generic, Node.js and R hosts: rows of
// tagged values, each row ended by "Z", the block ended by one more "Z".
// Numbers are big-endian for the generic and Node.js hosts and
// little-endian for the R host (whose 64-bit integers travel as decimal
// text with a length).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/Context.h"
#include "quelmarksql/api/Values.h"

namespace hubwire {

// The bind rows of a request: each row a list of host values (null, bytes,
// text, double, int32, int64 or a typed value for tags M and U to Y).
using BindRows = std::vector<std::vector<quelmarksql::api::HostValue>>;

// Reads the block, which must take exactly the byte count given (bytes
// after its end mark are refused). On failure returns false and sets sError
// to the error text ("Bind row %v column %v unrecognized bind type %v at
// byte offset %v" for an unknown tag); on success sError is left alone. A
// date or time text (tags U to Y) that names no such value gives a typed
// value carrying its failure, which the request refuses. pcBindValues may be
// null only when the count is 0. The host's block is read in place during
// the call and not referred to afterwards. Once pStop has ended the reading
// stops early: false, no rows, sError left alone (the block of a request
// that was cancelled meanwhile is not read to its end).
bool parseBinaryBindValues(std::uint64_t uLog, std::uint64_t uBindValuesByteCount, const void* pcBindValues,
                           std::string& sError, bool bLittleEndian, BindRows& rows,
                           const qm::Context* pStop = nullptr);

// Lets go of the rows of a call that its cancel, close or deadline ended:
// a large batch's values (a million typed rows take the better part of a
// gigabyte, and running their destructors a fifth of a second) are released
// on a thread of their own, so that the ended call returns at once; small
// ones, or where no thread can start, here. rows is left empty.
void releaseEndedRows(BindRows& rows);

}  // namespace hubwire
