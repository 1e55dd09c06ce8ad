// Messages, parcels and data types of the database protocol.
//
// A message is a 52-byte header followed by parcels. A parcel is a header and
// a body: the short form is a 16-bit flavor and a 16-bit total length (header
// included); the long (APH) form sets bit 15 of the flavor and holds two zero
// bytes and a 32-bit total length. All numbers are big-endian.
//
// A parcel is handled as a view that starts at its header and runs to the end
// of its message; the parcel after it is found from the current parcel's own
// length.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/Error.h"
#include "platform/Result.h"
#include "quelmarksql/wire/ParcelFlavors.h"

namespace quelmarksql {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

inline constexpr std::size_t MESSAGE_HEADER_SIZE = 52;
inline constexpr std::size_t PARCEL_HEADER_SIZE = 4;      // short form
inline constexpr std::size_t APH_PARCEL_HEADER_SIZE = 8;  // long form
inline constexpr std::uint16_t PARCEL_APH_BIT = 0x8000;

// Ask the session's counters for the next nonce or request number.
inline constexpr std::uint64_t NEW_CRYPTO_NONCE = 0xFFFFFFFFFFFFFFFFull;
inline constexpr std::uint32_t NEW_REQUEST_NUMBER = 4294967295u;

// Character-set code of every message of a session (UTF-8).
inline constexpr std::uint8_t SESSION_CHARSET_CODE = 191;

// Message classes and kinds (header bytes 1 and 2).
inline constexpr std::uint8_t MESSAGE_CLASS_REQUEST = 1;
inline constexpr std::uint8_t MESSAGE_CLASS_RESPONSE = 2;
inline constexpr std::uint8_t MESSAGE_KIND_ASSIGN = 1;
inline constexpr std::uint8_t MESSAGE_KIND_REASSIGN = 2;
inline constexpr std::uint8_t MESSAGE_KIND_CONNECT = 3;
inline constexpr std::uint8_t MESSAGE_KIND_RECONNECT = 4;
inline constexpr std::uint8_t MESSAGE_KIND_START = 5;
inline constexpr std::uint8_t MESSAGE_KIND_CONTINUE = 6;
inline constexpr std::uint8_t MESSAGE_KIND_ABORT = 7;
inline constexpr std::uint8_t MESSAGE_KIND_LOGOFF = 8;
inline constexpr std::uint8_t MESSAGE_KIND_TEST = 9;
inline constexpr std::uint8_t MESSAGE_KIND_CONFIG = 10;
inline constexpr std::uint8_t MESSAGE_KIND_AUTHMETHODS = 11;
inline constexpr std::uint8_t MESSAGE_KIND_SSO = 12;
inline constexpr std::uint8_t MESSAGE_KIND_ELICIT = 13;
inline constexpr std::uint8_t MESSAGE_KIND_ELICITSTARTRESP = 14;
inline constexpr std::uint8_t MESSAGE_KIND_MESSAGERECEIVED = 15;

// Header field offsets.
inline constexpr std::size_t MSG_OFS_VERSION = 0;
inline constexpr std::size_t MSG_OFS_CLASS = 1;
inline constexpr std::size_t MSG_OFS_KIND = 2;
inline constexpr std::size_t MSG_OFS_BODY_LEN_HIGH = 3;  // bits 16..31 of the body length
inline constexpr std::size_t MSG_OFS_BYTE5 = 5;
inline constexpr std::size_t MSG_OFS_BODY_LEN_LOW = 8;   // bits 0..15 of the body length
inline constexpr std::size_t MSG_OFS_SESSION = 20;
inline constexpr std::size_t MSG_OFS_NONCE = 24;
inline constexpr std::size_t MSG_OFS_REQUEST_NUMBER = 32;
inline constexpr std::size_t MSG_OFS_CHARSET = 37;
inline constexpr std::size_t MSG_OFS_CONTROL_DATA_LEN = 40;

// Big-endian readers and writers; the caller guarantees the bytes exist.
inline std::uint16_t getUint16BE(ByteView b, std::size_t ofs) {
  return static_cast<std::uint16_t>((b[ofs] << 8) | b[ofs + 1]);
}
inline std::uint32_t getUint32BE(ByteView b, std::size_t ofs) {
  return (std::uint32_t{b[ofs]} << 24) | (std::uint32_t{b[ofs + 1]} << 16) | (std::uint32_t{b[ofs + 2]} << 8) |
         std::uint32_t{b[ofs + 3]};
}
std::uint64_t getUint64BE(ByteView b, std::size_t ofs);
void putUint16BE(std::span<std::uint8_t> b, std::size_t ofs, std::uint16_t v);
void putUint32BE(std::span<std::uint8_t> b, std::size_t ofs, std::uint32_t v);
void putUint64BE(std::span<std::uint8_t> b, std::size_t ofs, std::uint64_t v);

// ---- messages ------------------------------------------------------------

// The 52-byte header followed by the parcels in order. Pure; cannot fail.
Bytes makeMessage(std::uint8_t uClass, std::uint8_t uKind, std::uint32_t uSessionNumber, std::uint64_t uNonce,
                  std::uint32_t uRequestNumber, std::uint8_t uCharSetCode, std::span<const ByteView> aParcels);
Bytes makeMessage(std::uint8_t uClass, std::uint8_t uKind, std::uint32_t uSessionNumber, std::uint64_t uNonce,
                  std::uint32_t uRequestNumber, std::uint8_t uCharSetCode, const std::vector<Bytes>& aParcels);

// The session's counters: NEW_CRYPTO_NONCE / NEW_REQUEST_NUMBER advance the
// counter atomically and yield the new value; any other value passes through.
std::uint64_t resolveCryptoNonce(std::atomic<std::uint64_t>& counter, std::uint64_t uNonce);
std::uint32_t resolveRequestNumber(std::atomic<std::uint32_t>& counter, std::uint32_t uRequestNumber);

// makeMessage of a session: resolves the nonce, then the request number, and
// builds the message with the session number and character set 191. The
// session type has atomic m_uCryptoNonce (64-bit) and m_uCurrentRequestNumber
// (32-bit) counters and m_uSessionNumber. This is the only way messages of a
// session are built.
template <class Con, class Parcels>
Bytes makeMessage(Con& con, std::uint8_t uClass, std::uint8_t uKind, std::uint64_t uNonce,
                  std::uint32_t uRequestNumber, const Parcels& aParcels) {
  const std::uint64_t uResolvedNonce = resolveCryptoNonce(con.m_uCryptoNonce, uNonce);
  const std::uint32_t uResolvedRequest = resolveRequestNumber(con.m_uCurrentRequestNumber, uRequestNumber);
  return makeMessage(uClass, uKind, con.m_uSessionNumber, uResolvedNonce, uResolvedRequest, SESSION_CHARSET_CODE,
                     aParcels);
}

// Decoded message header. checkMessageHeader fails on fewer than 52 bytes.
struct MessageHeader {
  std::uint8_t uVersion = 0;
  std::uint8_t uClass = 0;   // bit 0x80 marks a protected message
  std::uint8_t uKind = 0;
  std::uint32_t uBodyLength = 0;
  std::uint32_t uSessionNumber = 0;
  std::uint64_t uNonce = 0;
  std::uint32_t uRequestNumber = 0;
  std::uint8_t uCharSetCode = 0;
  std::uint32_t uControlDataLength = 0;
};
qm::Result<MessageHeader> readMessageHeader(ByteView message);
// The body length of bytes 3..4 and 8..9.
std::uint32_t messageBodyLength(ByteView header);
// Writes the body length into a header (both halves).
void setMessageBodyLength(std::span<std::uint8_t> header, std::uint32_t uBodyLength);

// "<kind name> <class name>", e.g. "Start Request"; "unknown" for a value
// outside the tables; the class without bit 0x80; empty text when the message
// is shorter than 52 bytes.
std::string MessageTitle(ByteView message);

// ---- parcels -------------------------------------------------------------

// Frames a parcel: the long form when forced or when body + 4 exceeds 65535
// (65531 bytes still fit the short form). Cannot fail. A body past 4 GiB is
// not representable and is not asked for by any caller.
Bytes makeParcelEx(bool bForceAPH, std::uint16_t uFlavor, std::span<const ByteView> aPieces);
Bytes makeParcelEx(bool bForceAPH, std::uint16_t uFlavor, std::initializer_list<ByteView> aPieces);
// makeParcelEx(false, ...).
Bytes makeParcel(std::uint16_t uFlavor, std::initializer_list<ByteView> aPieces);

// The header of the parcel at the start of a view.
struct ParcelHeader {
  std::uint16_t uFlavor = 0;        // as written (bit 15 set in the long form)
  std::uint16_t uCookedFlavor = 0;  // bit 15 cleared
  std::size_t uHeaderSize = 0;      // 4 or 8
  std::uint32_t uTotalLength = 0;   // header included
};

// Reads and checks the header: fails when the view is too short for the
// header, when the total length is smaller than the header, or when the
// parcel runs past the end of the view.
qm::Result<ParcelHeader> readParcelHeader(ByteView view);
// The body of the parcel at the start of a view, checked as above.
qm::Result<ByteView> parcelBody(ByteView view);
// Only the current parcel's bytes (header and body), checked as above.
qm::Result<ByteView> currentParcel(ByteView view);

// Walks the parcels of a buffer that begins at a parcel header: one view per
// parcel, each starting at its header and running to the end of the buffer.
// A parcel that claims at least the bytes left is the last one; so is a
// parcel whose header is cut off or whose length is smaller than its own
// header (its reader then reports the fault). An empty buffer gives no views.
std::vector<ByteView> getParcelHeadersFromCurrent(ByteView buffer);

// True when one of the views getParcelHeadersFromCurrent(buffer) would give
// has the cooked flavor `uCookedFlavor` (a view of fewer than two bytes has
// none). Walks the same way without building the list.
bool hasParcelOfCookedFlavor(ByteView buffer, std::uint16_t uCookedFlavor);

// The cooked flavor of the parcel after the current one, or 0 when the view
// ends with the current parcel (or the current header is unreadable).
std::uint16_t peekNextCookedParcelFlavor(ByteView view);

// ---- data types ----------------------------------------------------------

inline constexpr std::uint16_t T_BLOB_AS_INLINE = 400;
inline constexpr std::uint16_t T_BLOB_AS_DEFERRED = 404;
inline constexpr std::uint16_t T_BLOB_AS_LOCATOR = 408;
inline constexpr std::uint16_t T_BLOB_AS_DEFERRED_BY_NAME = 412;
inline constexpr std::uint16_t T_CLOB_AS_INLINE = 416;
inline constexpr std::uint16_t T_CLOB_AS_DEFERRED = 420;
inline constexpr std::uint16_t T_CLOB_AS_LOCATOR = 424;
inline constexpr std::uint16_t T_CLOB_AS_DEFERRED_BY_NAME = 428;
inline constexpr std::uint16_t T_STRUCT = 440;
inline constexpr std::uint16_t T_VARCHAR = 448;
inline constexpr std::uint16_t T_CHAR = 452;
inline constexpr std::uint16_t T_LONG_VARCHAR = 456;
inline constexpr std::uint16_t T_VARGRAPHIC = 464;
inline constexpr std::uint16_t T_GRAPHIC = 468;
inline constexpr std::uint16_t T_LONG_VARGRAPHIC = 472;
inline constexpr std::uint16_t T_FLOAT = 480;
inline constexpr std::uint16_t T_DECIMAL = 484;
inline constexpr std::uint16_t T_INTEGER = 496;
inline constexpr std::uint16_t T_SMALLINT = 500;
inline constexpr std::uint16_t T_ARRAY_1D = 504;
inline constexpr std::uint16_t T_ARRAY_ND = 508;
inline constexpr std::uint16_t T_DATASET_AVRO = 512;
inline constexpr std::uint16_t T_DATASET_CSV = 516;
inline constexpr std::uint16_t T_BIGINT = 600;
inline constexpr std::uint16_t T_NUMBER = 604;
inline constexpr std::uint16_t T_VARBYTE = 688;
inline constexpr std::uint16_t T_BYTE = 692;
inline constexpr std::uint16_t T_LONG_VARBYTE = 696;
inline constexpr std::uint16_t T_DATE_ANSI = 748;
inline constexpr std::uint16_t T_DATE_INTEGER = 752;
inline constexpr std::uint16_t T_BYTEINT = 756;
inline constexpr std::uint16_t T_TIME = 760;
inline constexpr std::uint16_t T_TIMESTAMP = 764;
inline constexpr std::uint16_t T_TIME_WITH_TIME_ZONE = 768;
inline constexpr std::uint16_t T_TIMESTAMP_WITH_TIME_ZONE = 772;
inline constexpr std::uint16_t T_INTERVAL_YEAR = 776;
inline constexpr std::uint16_t T_INTERVAL_YEAR_TO_MONTH = 780;
inline constexpr std::uint16_t T_INTERVAL_MONTH = 784;
inline constexpr std::uint16_t T_INTERVAL_DAY = 788;
inline constexpr std::uint16_t T_INTERVAL_DAY_TO_HOUR = 792;
inline constexpr std::uint16_t T_INTERVAL_DAY_TO_MINUTE = 796;
inline constexpr std::uint16_t T_INTERVAL_DAY_TO_SECOND = 800;
inline constexpr std::uint16_t T_INTERVAL_HOUR = 804;
inline constexpr std::uint16_t T_INTERVAL_HOUR_TO_MINUTE = 808;
inline constexpr std::uint16_t T_INTERVAL_HOUR_TO_SECOND = 812;
inline constexpr std::uint16_t T_INTERVAL_MINUTE = 816;
inline constexpr std::uint16_t T_INTERVAL_MINUTE_TO_SECOND = 820;
inline constexpr std::uint16_t T_INTERVAL_SECOND = 824;
inline constexpr std::uint16_t T_PERIOD_DATE = 832;
inline constexpr std::uint16_t T_PERIOD_TIME = 836;
inline constexpr std::uint16_t T_PERIOD_TIME_WITH_TIME_ZONE = 840;
inline constexpr std::uint16_t T_PERIOD_TIMESTAMP = 844;
inline constexpr std::uint16_t T_PERIOD_TIMESTAMP_WITH_TIME_ZONE = 848;
inline constexpr std::uint16_t T_XML = 852;
inline constexpr std::uint16_t T_XML_AS_DEFERRED = 856;
inline constexpr std::uint16_t T_XML_AS_LOCATOR = 860;
inline constexpr std::uint16_t T_JSON = 880;
inline constexpr std::uint16_t T_JSON_AS_LOCATOR = 884;
inline constexpr std::uint16_t T_JSON_AS_DEFERRED = 888;

// The cooked code of a raw data type code: raw codes of 900 and above are
// lowered by 500, then the two low bits are cleared (449 -> 448, 913 -> 412,
// 1000 -> 500).
constexpr std::uint16_t cookedDataType(std::uint32_t uRawDataType) {
  const std::uint32_t u = uRawDataType >= 900 ? uRawDataType - 500 : uRawDataType;
  return static_cast<std::uint16_t>(u & ~3u);
}

// The traits of a cooked code.
struct DataTypeInfo {
  std::uint16_t uCode = 0;          // 0 for the "unknown" row
  std::string_view sConstant;       // e.g. "T_VARCHAR"; empty for "unknown"
  std::uint8_t uLengthPrefix = 0;   // 0, or bytes of the big-endian length before each value (1, 2 or 8)
  bool bVariable = false;           // the value's length varies
  bool bPrecScale = false;          // carries a scale or fractional-seconds precision
  bool bBindable = false;           // a typed value of this type may be bound
  std::string_view sTypeName;       // "VARCHAR", ..., "unknown"
};

// The row of the traits table for a cooked code; the "unknown" row
// (0, no, no, no, "unknown") for a code not in the table. Codes that are not
// cooked (low bits set) are not in the table.
const DataTypeInfo& dataTypeInfo(std::uint32_t uCookedType);
// Every row of the table (without the "unknown" row), in code order.
std::span<const DataTypeInfo> allDataTypeInfos();

// Activity types whose one-column result is a list of message lines.
bool messagesResultSet(std::uint32_t uActivityType);

}  // namespace quelmarksql
