// Small helpers shared by the parts of QuelmarkRows (QuelmarkRows.cpp,
// QuelmarkRowsDispatch.cpp, QuelmarkRowsCursor.cpp, ResultExport.cpp).
#pragma once

#include <cstdint>
#include <string>
#include <type_traits>
#include <vector>

#include "platform/Error.h"
#include "quelmarksql/base/Log.h"
#include "quelmarksql/codec/ResultMetadata.h"
#include "quelmarksql/session/QuelmarkConnection.h"
#include "quelmarksql/wire/StatusParcels.h"
#include "quelmarksql/wire/WireProtocol.h"

namespace quelmarksql {

namespace rowsdetail {

inline std::uint16_t cookedFlavorOf(ByteView parcel) {
  if (parcel.size() < 2) return 0;
  return static_cast<std::uint16_t>(getUint16BE(parcel, 0) & 0x7FFF);
}

inline std::uint16_t flavorAt(const std::vector<ByteView>& a, std::size_t i) {
  return i < a.size() ? cookedFlavorOf(a[i]) : 0;
}

// A failure of the bytes of a response (its parcels or its status parcels).
inline bool isMalformed(const qm::Error& err) {
  return err && (isMalformedResponse(err) || isMalformedParcelError(err));
}

inline void debugLine(const QuelmarkConnection* con, const std::string& s) {
  if (hasLog(con, LOG_DEBUG)) logMsg(LOG_TAG_DRIVER, "DEBUG", s);
}

inline void traceLine(const QuelmarkConnection* con, const std::string& s) {
  if (hasLog(con, LOG_TRACE)) logMsg(LOG_TAG_DRIVER, "TRACE", s);
}

// The same with the text made only when the bit is on: debugLine(con, [&] {
// return qm::Sprintf(...); }) formats nothing while the log is off.
template <class Make>
  requires std::is_invocable_r_v<std::string, Make>
inline void debugLine(const QuelmarkConnection* con, Make&& make) {
  if (hasLog(con, LOG_DEBUG)) logMsg(LOG_TAG_DRIVER, "DEBUG", make());
}

template <class Make>
  requires std::is_invocable_r_v<std::string, Make>
inline void traceLine(const QuelmarkConnection* con, Make&& make) {
  if (hasLog(con, LOG_TRACE)) logMsg(LOG_TAG_DRIVER, "TRACE", make());
}

}  // namespace rowsdetail

}  // namespace quelmarksql
