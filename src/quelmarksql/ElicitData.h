// Answers to the server's elicit requests during a request: deferred large
// objects (elicit-data parcels, 150) and client files (elicit-file parcels,
// 151), sent in chunks as Elicit messages.
#pragma once

#include "platform/Context.h"
#include "platform/Error.h"
#include "quelmarksql/WireProtocol.h"

namespace quelmarksql {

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

}  // namespace quelmarksql
