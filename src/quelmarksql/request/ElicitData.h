// Answers to the server's elicit requests during a request: deferred large
// objects (elicit-data parcels, 150) and client files (elicit-file parcels,
// 151), sent in chunks as Elicit messages.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/Context.h"
#include "platform/Error.h"
#include "platform/Result.h"
#include "quelmarksql/wire/WireProtocol.h"

namespace quelmarksql {

class QuelmarkConnection;
class QuelmarkRows;

// What one elicit exchange leaves behind.
struct ElicitOutcome {
  Bytes abyResponse;  // the server's latest response message (header and body); empty on error
  qm::Error fileErr;  // a problem with the local file: kept as the cause for the dispatch
  qm::Error err;      // ends the request
};

// Serves the server's request for a deferred large object; `parcel` is the
// elicit-data parcel (header and body) at the start of the latest response.
ElicitOutcome processElicitDataParcel(QuelmarkRows& rows, const qm::ContextPtr& ctx, ByteView parcel);
// Serves the server's request for a client file named in the request text.
ElicitOutcome processElicitFileParcel(QuelmarkRows& rows, const qm::ContextPtr& ctx, ByteView parcel);

// ---- the pieces behind the two handlers ------------------------------------

// Bytes the server keeps for the framing of a chunk: the chunk size is the
// server's limit less this.
inline constexpr std::uint32_t ELICIT_CHUNK_RESERVE = 100;
// Chunk size used when the server reported no limit (0).
inline constexpr std::uint32_t ELICIT_FALLBACK_CHUNK_SIZE = 32000;
// The fixed field in front of the first chunk of a deferred large object.
inline constexpr std::size_t ELICIT_DATA_PREFIX_SIZE = 8;

// The chunk size for a server limit (the database's using-data size for
// large objects, its request size for files): the limit less 100; a limit of
// 100 or less is never wrapped around: 0 (not reported) gives the fallback
// size, 1 to 100 the limit itself, so a chunk never exceeds the limit.
std::uint32_t elicitChunkSize(std::uint32_t uServerLimit);

// One chunk of an object of some length: [uOffset, uOffset + uLength).
struct ElicitChunk {
  std::uint64_t uOffset = 0;
  std::uint64_t uLength = 0;
  bool bLast = false;
};
// The chunks an object of uLength bytes goes in (one empty chunk for an empty
// object). uChunkSize must not be 0.
std::vector<ElicitChunk> elicitChunks(std::uint64_t uLength, std::uint32_t uChunkSize);

// The Elicit message of one chunk: class Response, kind Elicit, the session's
// next nonce, the given request number (the request being answered);
// PCLMULTIPARTDATA holds the prefix and the chunk, PCLENDMULTIPARTDATA
// follows on the last chunk. No control data.
Bytes composeElicitMessage(QuelmarkConnection& con, std::uint32_t uRequestNumber, ByteView prefix, ByteView chunk,
                           bool bLast);

// The body of an elicit-data parcel: the token.
qm::Result<std::int32_t> parseElicitDataParcel(ByteView parcel);
// The body of an elicit-file parcel.
struct ElicitFileRequest {
  std::uint8_t uLanguage = 0;
  std::uint8_t uFileType = 0;
  std::uint8_t uFileSupplied = 0;
  std::string sFileName;
};
qm::Result<ElicitFileRequest> parseElicitFileParcel(ByteView parcel);

// The server may only obtain a file that the request itself names: true when
// the name (not empty) stands in the request text as written, or with its
// single quotes doubled as inside a quoted literal.
bool fileNamedInRequest(std::string_view sRequestText, std::string_view sFileName);

// The request an elicit exchange belongs to: what the handlers need of the
// rows object.
struct ElicitTarget {
  QuelmarkConnection* con = nullptr;
  std::uint32_t uRequestNumber = 0;  // carried by every Elicit message
  std::uint32_t uStatementNumber = 0;  // only logged
  std::string_view sRequestText;      // the request's native SQL, for the file-name check
  bool* pbAbortSent = nullptr;        // set when the request is aborted (may be null)
};

// The handlers on a target. A deferred object whose token the session does
// not hold fails the request: the request is aborted and an error returned.
ElicitOutcome serveElicitData(const ElicitTarget& target, const qm::ContextPtr& ctx, ByteView parcel);
ElicitOutcome serveElicitFile(const ElicitTarget& target, const qm::ContextPtr& ctx, ByteView parcel);

// Sends one chunk and receives the server's answer within `ctx` (the
// request's: its end sends the unconditional abort and fails the chunk with
// the interruption; *target.pbAbortSent tells of the abort); the answer
// message on success.
qm::Result<Bytes> sendElicitedChunk(const ElicitTarget& target, const qm::ContextPtr& ctx, ByteView chunk,
                                    ByteView prefix, bool bLast);
qm::Result<Bytes> sendElicitedFileChunk(const ElicitTarget& target, const qm::ContextPtr& ctx, ByteView chunk,
                                        bool bLast);

// The parcels of a response message (after the 52-byte header).
std::vector<ByteView> responseParcels(ByteView message);

}  // namespace quelmarksql
