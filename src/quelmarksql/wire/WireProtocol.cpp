/*
 * Builds and reads the big-endian messages and parcels of the wire protocol, and answers trait
 * lookups for data type codes. Building sums the sizes of the pieces, allocates one zeroed buffer,
 * then writes the header and copies the pieces behind it. On the reading side one unchecked header
 * decoder serves both the checked readers, which report a bad length as an error, and the parcel
 * walks, which simply stop there. The tables are constant, and the functions keep no state; the
 * only shared state touched is the atomic counters a caller passes in.
 */
#include "quelmarksql/wire/WireProtocol.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "quelmarksql/errors/ErrorUtil.h"
#include "quelmarksql/wire/ProtocolNames.h"

namespace quelmarksql {
namespace {

// Rows must stay in ascending code order: the binary search in dataTypeInfo depends on it, and
// allDataTypeInfos hands the table out as it stands. The codes are cooked ones, so each is a
// multiple of 4.
constexpr DataTypeInfo kDataTypes[] = {
    {400, "T_BLOB_AS_INLINE", 8, true, false, false, "BLOB"},
    {404, "T_BLOB_AS_DEFERRED", 0, false, false, true, "BLOB"},
    {408, "T_BLOB_AS_LOCATOR", 2, true, false, true, "LOCATOR(BLOB)"},
    {412, "T_BLOB_AS_DEFERRED_BY_NAME", 0, true, false, false, "BLOB"},
    {416, "T_CLOB_AS_INLINE", 8, true, false, false, "CLOB"},
    {420, "T_CLOB_AS_DEFERRED", 0, false, false, true, "CLOB"},
    {424, "T_CLOB_AS_LOCATOR", 2, true, false, true, "LOCATOR(CLOB)"},
    {428, "T_CLOB_AS_DEFERRED_BY_NAME", 0, true, false, false, "CLOB"},
    {440, "T_STRUCT", 0, true, false, false, "STRUCT"},
    {448, "T_VARCHAR", 2, true, false, true, "VARCHAR"},
    {452, "T_CHAR", 0, false, false, true, "CHAR"},
    {456, "T_LONG_VARCHAR", 2, true, false, true, "LONG VARCHAR"},
    {464, "T_VARGRAPHIC", 2, true, false, false, "VARGRAPHIC"},
    {468, "T_GRAPHIC", 0, false, false, false, "GRAPHIC"},
    {472, "T_LONG_VARGRAPHIC", 2, true, false, false, "LONG VARGRAPHIC"},
    {480, "T_FLOAT", 0, false, false, true, "FLOAT"},
    {484, "T_DECIMAL", 0, false, true, true, "DECIMAL"},
    {496, "T_INTEGER", 0, false, false, true, "INTEGER"},
    {500, "T_SMALLINT", 0, false, false, true, "SMALLINT"},
    {504, "T_ARRAY_1D", 2, true, false, false, "ARRAY"},
    {508, "T_ARRAY_ND", 2, true, false, false, "ARRAY"},
    {512, "T_DATASET_AVRO", 2, true, false, false, "DATASET STORAGE FORMAT AVRO"},
    {516, "T_DATASET_CSV", 2, true, false, false, "DATASET STORAGE FORMAT CSV"},
    {600, "T_BIGINT", 0, false, false, true, "BIGINT"},
    {604, "T_NUMBER", 1, true, true, true, "NUMBER"},
    {688, "T_VARBYTE", 2, true, false, true, "VARBYTE"},
    {692, "T_BYTE", 0, false, false, true, "BYTE"},
    {696, "T_LONG_VARBYTE", 2, true, false, true, "LONG VARBYTE"},
    {748, "T_DATE_ANSI", 0, false, false, true, "DATE"},
    {752, "T_DATE_INTEGER", 0, false, false, true, "DATE"},
    {756, "T_BYTEINT", 0, false, false, true, "BYTEINT"},
    {760, "T_TIME", 0, false, true, true, "TIME"},
    {764, "T_TIMESTAMP", 0, false, true, true, "TIMESTAMP"},
    {768, "T_TIME_WITH_TIME_ZONE", 0, false, true, true, "TIME WITH TIME ZONE"},
    {772, "T_TIMESTAMP_WITH_TIME_ZONE", 0, false, true, true, "TIMESTAMP WITH TIME ZONE"},
    {776, "T_INTERVAL_YEAR", 0, false, false, true, "INTERVAL YEAR"},
    {780, "T_INTERVAL_YEAR_TO_MONTH", 0, false, false, true, "INTERVAL YEAR TO MONTH"},
    {784, "T_INTERVAL_MONTH", 0, false, false, true, "INTERVAL MONTH"},
    {788, "T_INTERVAL_DAY", 0, false, false, true, "INTERVAL DAY"},
    {792, "T_INTERVAL_DAY_TO_HOUR", 0, false, false, true, "INTERVAL DAY TO HOUR"},
    {796, "T_INTERVAL_DAY_TO_MINUTE", 0, false, false, true, "INTERVAL DAY TO MINUTE"},
    {800, "T_INTERVAL_DAY_TO_SECOND", 0, false, true, true, "INTERVAL DAY TO SECOND"},
    {804, "T_INTERVAL_HOUR", 0, false, false, true, "INTERVAL HOUR"},
    {808, "T_INTERVAL_HOUR_TO_MINUTE", 0, false, false, true, "INTERVAL HOUR TO MINUTE"},
    {812, "T_INTERVAL_HOUR_TO_SECOND", 0, false, true, true, "INTERVAL HOUR TO SECOND"},
    {816, "T_INTERVAL_MINUTE", 0, false, false, true, "INTERVAL MINUTE"},
    {820, "T_INTERVAL_MINUTE_TO_SECOND", 0, false, true, true, "INTERVAL MINUTE TO SECOND"},
    {824, "T_INTERVAL_SECOND", 0, false, true, true, "INTERVAL SECOND"},
    {832, "T_PERIOD_DATE", 0, false, false, true, "PERIOD(DATE)"},
    {836, "T_PERIOD_TIME", 0, false, true, true, "PERIOD(TIME)"},
    {840, "T_PERIOD_TIME_WITH_TIME_ZONE", 0, false, true, true, "PERIOD(TIME WITH TIME ZONE)"},
    {844, "T_PERIOD_TIMESTAMP", 2, false, true, true, "PERIOD(TIMESTAMP)"},
    {848, "T_PERIOD_TIMESTAMP_WITH_TIME_ZONE", 2, false, true, true, "PERIOD(TIMESTAMP WITH TIME ZONE)"},
    {852, "T_XML", 8, true, false, true, "XML"},
    {856, "T_XML_AS_DEFERRED", 0, true, false, true, "XML"},
    {860, "T_XML_AS_LOCATOR", 2, true, false, true, "LOCATOR(XML)"},
    {880, "T_JSON", 8, true, false, true, "JSON"},
    {884, "T_JSON_AS_LOCATOR", 2, true, false, true, "LOCATOR(JSON)"},
    {888, "T_JSON_AS_DEFERRED", 0, false, false, true, "JSON"},
};
// Returned by reference for every code without a row, so callers get a valid object and never a
// null. Code 0 and the empty constant name tell it apart from real rows.
constexpr DataTypeInfo kUnknownDataType{0, "", 0, false, false, false, "unknown"};

}  // namespace

// Joins two 32-bit halves, the more significant first. The widening to 64 bits comes before the
// shift, since shifting a 32-bit value by 32 is undefined.
std::uint64_t getUint64BE(ByteView b, std::size_t ofs) {
  return (std::uint64_t{getUint32BE(b, ofs)} << 32) | getUint32BE(b, ofs + 4);
}

void putUint16BE(std::span<std::uint8_t> b, std::size_t ofs, std::uint16_t v) {
  b[ofs] = static_cast<std::uint8_t>(v >> 8);
  b[ofs + 1] = static_cast<std::uint8_t>(v);
}

void putUint32BE(std::span<std::uint8_t> b, std::size_t ofs, std::uint32_t v) {
  // The shift runs 24, 16, 8, 0, so the most significant byte lands at the lowest offset:
  // 0x01020304 is written as 01 02 03 04.
  for (int i = 0; i < 4; ++i) b[ofs + i] = static_cast<std::uint8_t>(v >> (24 - 8 * i));
}

void putUint64BE(std::span<std::uint8_t> b, std::size_t ofs, std::uint64_t v) {
  // Same scheme over eight bytes, with shifts from 56 down to 0.
  for (int i = 0; i < 8; ++i) b[ofs + i] = static_cast<std::uint8_t>(v >> (56 - 8 * i));
}

// ---- messages ------------------------------------------------------------

namespace {

// Shared body of both public makeMessage overloads. Range may hold views or owned byte vectors, as
// only size(), data() and empty() of its elements are used. The range is walked twice, first to
// size the buffer and then to copy.
template <class Range>
Bytes buildMessage(std::uint8_t uClass, std::uint8_t uKind, std::uint32_t uSessionNumber, std::uint64_t uNonce,
                   std::uint32_t uRequestNumber, std::uint8_t uCharSetCode, const Range& aParcels) {
  std::size_t uBody = 0;
  for (const auto& p : aParcels) uBody += p.size();
  // Zero-filled, so header bytes not set below, among them the control data length, go out as 0.
  Bytes msg(MESSAGE_HEADER_SIZE + uBody, 0);
  msg[MSG_OFS_VERSION] = 3;
  msg[MSG_OFS_CLASS] = uClass;
  msg[MSG_OFS_KIND] = uKind;
  setMessageBodyLength(msg, static_cast<std::uint32_t>(uBody));
  // Byte 5 depends on the message kind: 7 for assign, reassign, config and SSO, 1 for reconnect,
  // and 0 for the other kinds.
  if (uKind == 1 || uKind == 2 || uKind == 10 || uKind == 12) {
    msg[MSG_OFS_BYTE5] = 7;
  } else if (uKind == 4) {
    msg[MSG_OFS_BYTE5] = 1;
  }
  putUint32BE(msg, MSG_OFS_SESSION, uSessionNumber);
  putUint64BE(msg, MSG_OFS_NONCE, uNonce);
  putUint32BE(msg, MSG_OFS_REQUEST_NUMBER, uRequestNumber);
  msg[MSG_OFS_CHARSET] = uCharSetCode;
  std::size_t ofs = MESSAGE_HEADER_SIZE;
  for (const auto& p : aParcels) {
    // An empty piece may have a null data pointer, which memcpy must not be given even for zero
    // bytes.
    if (!p.empty()) std::memcpy(msg.data() + ofs, p.data(), p.size());
    ofs += p.size();
  }
  return msg;
}

}  // namespace

Bytes makeMessage(std::uint8_t uClass, std::uint8_t uKind, std::uint32_t uSessionNumber, std::uint64_t uNonce,
                  std::uint32_t uRequestNumber, std::uint8_t uCharSetCode, std::span<const ByteView> aParcels) {
  return buildMessage(uClass, uKind, uSessionNumber, uNonce, uRequestNumber, uCharSetCode, aParcels);
}

Bytes makeMessage(std::uint8_t uClass, std::uint8_t uKind, std::uint32_t uSessionNumber, std::uint64_t uNonce,
                  std::uint32_t uRequestNumber, std::uint8_t uCharSetCode, const std::vector<Bytes>& aParcels) {
  return buildMessage(uClass, uKind, uSessionNumber, uNonce, uRequestNumber, uCharSetCode, aParcels);
}

std::uint64_t resolveCryptoNonce(std::atomic<std::uint64_t>& counter, std::uint64_t uNonce) {
  if (uNonce != NEW_CRYPTO_NONCE) return uNonce;
  // fetch_add yields the value before the addition, so 1 is added again to return the new one: a
  // counter at 5 becomes 6 and 6 is returned. Taking the result from the same atomic step keeps
  // two threads from getting the same number, which a separate load afterwards would not.
  return counter.fetch_add(1) + 1;
}

std::uint32_t resolveRequestNumber(std::atomic<std::uint32_t>& counter, std::uint32_t uRequestNumber) {
  if (uRequestNumber != NEW_REQUEST_NUMBER) return uRequestNumber;
  // Same step as for the nonce: the first number drawn from a counter at 0 is 1.
  return counter.fetch_add(1) + 1;
}

qm::Result<MessageHeader> readMessageHeader(ByteView message) {
  // The field readers below do not check bounds, so this test must come first.
  if (message.size() < MESSAGE_HEADER_SIZE) {
    return formatError(qm::Error(), "message header is %v bytes, fewer than the %v bytes of a header", message.size(),
                       MESSAGE_HEADER_SIZE);
  }
  MessageHeader h;
  h.uVersion = message[MSG_OFS_VERSION];
  h.uClass = message[MSG_OFS_CLASS];
  h.uKind = message[MSG_OFS_KIND];
  // Taken as written in the header; it is not compared with the number of bytes that follow.
  h.uBodyLength = messageBodyLength(message);
  h.uSessionNumber = getUint32BE(message, MSG_OFS_SESSION);
  h.uNonce = getUint64BE(message, MSG_OFS_NONCE);
  h.uRequestNumber = getUint32BE(message, MSG_OFS_REQUEST_NUMBER);
  h.uCharSetCode = message[MSG_OFS_CHARSET];
  h.uControlDataLength = getUint32BE(message, MSG_OFS_CONTROL_DATA_LEN);
  return h;
}

std::uint32_t messageBodyLength(ByteView header) {
  // A short header gives 0, the same answer as a message with an empty body. Callers that must
  // tell the two apart use readMessageHeader, which fails instead.
  if (header.size() < MESSAGE_HEADER_SIZE) return 0;
  // The halves are not adjacent in the header. A length of 70000 (0x11170) is held as 1 in bytes
  // 3..4 and 0x1170 in bytes 8..9, and 1 * 65536 + 4464 gives 70000 again.
  return (std::uint32_t{getUint16BE(header, MSG_OFS_BODY_LEN_HIGH)} << 16) | getUint16BE(header, MSG_OFS_BODY_LEN_LOW);
}

void setMessageBodyLength(std::span<std::uint8_t> header, std::uint32_t uBodyLength) {
  // A span too short for a header is left untouched, and the caller gets no sign of it.
  if (header.size() < MESSAGE_HEADER_SIZE) return;
  putUint16BE(header, MSG_OFS_BODY_LEN_HIGH, static_cast<std::uint16_t>(uBodyLength >> 16));
  putUint16BE(header, MSG_OFS_BODY_LEN_LOW, static_cast<std::uint16_t>(uBodyLength));
}

std::string MessageTitle(ByteView message) {
  if (message.size() < MESSAGE_HEADER_SIZE) return {};
  std::string s(messageKindName(message[MSG_OFS_KIND]));
  s += ' ';
  // The mask drops the protection bit before the lookup, so class 0x81 gets the same name as class
  // 1.
  s += messageClassName(message[MSG_OFS_CLASS] & 0x7F);
  return s;
}


// ---- parcels -------------------------------------------------------------

Bytes makeParcelEx(bool bForceAPH, std::uint16_t uFlavor, std::span<const ByteView> aPieces) {
  std::size_t uBody = 0;
  for (const ByteView& p : aPieces) uBody += p.size();
  // The 16-bit total length counts the header too, hence the added 4: a body of 65531 bytes gives
  // 65535 and stays short, one of 65532 switches to the long form.
  const bool bAPH = bForceAPH || uBody + PARCEL_HEADER_SIZE > 0xFFFF;
  const std::size_t uHeader = bAPH ? APH_PARCEL_HEADER_SIZE : PARCEL_HEADER_SIZE;
  Bytes parcel(uHeader + uBody, 0);
  if (bAPH) {
    putUint16BE(parcel, 0, static_cast<std::uint16_t>(uFlavor | PARCEL_APH_BIT));
    // The long form's length sits at offset 4; bytes 2..3 keep the zeros of the fresh buffer.
    putUint32BE(parcel, 4, static_cast<std::uint32_t>(uHeader + uBody));
  } else {
    putUint16BE(parcel, 0, uFlavor);
    putUint16BE(parcel, 2, static_cast<std::uint16_t>(uHeader + uBody));
  }
  std::size_t ofs = uHeader;
  for (const ByteView& p : aPieces) {
    if (!p.empty()) std::memcpy(parcel.data() + ofs, p.data(), p.size());
    ofs += p.size();
  }
  return parcel;
}

Bytes makeParcelEx(bool bForceAPH, std::uint16_t uFlavor, std::initializer_list<ByteView> aPieces) {
  // The list's array outlives this call, and the pieces are copied into the result, so the span is
  // not kept beyond it.
  return makeParcelEx(bForceAPH, uFlavor, std::span<const ByteView>(aPieces.begin(), aPieces.size()));
}

Bytes makeParcel(std::uint16_t uFlavor, std::initializer_list<ByteView> aPieces) {
  return makeParcelEx(false, uFlavor, aPieces);
}

namespace {

// The header fields without the check against the view's end; nullopt-like
// failure (uHeaderSize 0) when the header itself is cut off.
ParcelHeader peekHeader(ByteView view) {
  // Starts with uHeaderSize 0, which is the failure mark; it is set only once the whole header is
  // known to be there.
  ParcelHeader h;
  if (view.size() < PARCEL_HEADER_SIZE) return h;
  h.uFlavor = getUint16BE(view, 0);
  h.uCookedFlavor = static_cast<std::uint16_t>(h.uFlavor & ~PARCEL_APH_BIT);
  if (h.uFlavor & PARCEL_APH_BIT) {
    // The flavor is already filled in here although the header counts as cut off, which lets
    // readParcelHeader name the parcel in its error.
    if (view.size() < APH_PARCEL_HEADER_SIZE) return h;
    h.uHeaderSize = APH_PARCEL_HEADER_SIZE;
    h.uTotalLength = getUint32BE(view, 4);
  } else {
    h.uHeaderSize = PARCEL_HEADER_SIZE;
    h.uTotalLength = getUint16BE(view, 2);
  }
  return h;
}

}  // namespace

qm::Result<ParcelHeader> readParcelHeader(ByteView view) {
  const ParcelHeader h = peekHeader(view);
  // Two cases share the 0 mark: under 4 bytes there is no flavor to report, while with 4 to 7
  // bytes the flavor is known and its long header is incomplete.
  if (h.uHeaderSize == 0) {
    if (view.size() < PARCEL_HEADER_SIZE) {
      return formatError(qm::Error(), "parcel header is cut off after %v bytes", view.size());
    }
    return formatError(qm::Error(), "parcel %v %v long header is cut off after %v bytes",
                       flavorName(h.uCookedFlavor), h.uCookedFlavor, view.size());
  }
  // Keeps the subtraction in parcelBody from wrapping around. A length equal to the header size
  // passes and means an empty body.
  if (h.uTotalLength < h.uHeaderSize) {
    return formatError(qm::Error(), "parcel %v %v length %v is smaller than its %v-byte header",
                       flavorName(h.uCookedFlavor), h.uCookedFlavor, h.uTotalLength, h.uHeaderSize);
  }
  // Equality is allowed: it is the last parcel of the message.
  if (h.uTotalLength > view.size()) {
    return formatError(qm::Error(), "parcel %v %v length %v runs past the %v bytes left in the message",
                       flavorName(h.uCookedFlavor), h.uCookedFlavor, h.uTotalLength, view.size());
  }
  return h;
}

qm::Result<ByteView> parcelBody(ByteView view) {
  qm::Result<ParcelHeader> h = readParcelHeader(view);
  if (!h) return h.error();
  // Cannot run out of range, because readParcelHeader has checked that header size <= total length
  // <= view size. The result points into the caller's buffer, which must outlive it.
  return view.subspan(h->uHeaderSize, h->uTotalLength - h->uHeaderSize);
}

qm::Result<ByteView> currentParcel(ByteView view) {
  qm::Result<ParcelHeader> h = readParcelHeader(view);
  if (!h) return h.error();
  return view.first(h->uTotalLength);
}

namespace {

// The walk over a buffer's parcels: f sees each parcel's view, from its
// header to the buffer's end. A cut-off header or a length that would not
// advance past the header ends the walk; the parcel's reader reports the
// fault.
template <class F>
void walkParcels(ByteView buffer, F&& f) {
  ByteView cur = buffer;
  while (!cur.empty()) {
    // The callback runs before the header is judged, so a damaged tail is still handed out as a
    // final view.
    f(cur);
    const ParcelHeader h = peekHeader(cur);
    // Past this test the length is at least 4 and less than the bytes left, so each round moves
    // forward and the loop ends. With parcels of 8 and 12 bytes in a 20-byte buffer, the views are
    // 20 and 12 bytes long, and the second stops the walk since 12 >= 12.
    if (h.uHeaderSize == 0 || h.uTotalLength < h.uHeaderSize || h.uTotalLength >= cur.size()) break;
    cur = cur.subspan(h.uTotalLength);
  }
}

}  // namespace

std::vector<ByteView> getParcelHeadersFromCurrent(ByteView buffer) {
  // Counted first, so that the list is allocated once.
  std::size_t n = 0;
  walkParcels(buffer, [&](ByteView) { ++n; });
  std::vector<ByteView> views;
  views.reserve(n);
  walkParcels(buffer, [&](ByteView v) { views.push_back(v); });
  return views;
}

bool hasParcelOfCookedFlavor(ByteView buffer, std::uint16_t uCookedFlavor) {
  ByteView cur = buffer;
  while (!cur.empty()) {
    // Looks at the flavor before the header is checked, so a last parcel with only two or three
    // bytes left can still match, as it would among the listed views.
    if (cur.size() >= 2 && static_cast<std::uint16_t>(getUint16BE(cur, 0) & ~PARCEL_APH_BIT) == uCookedFlavor)
      return true;
    const ParcelHeader h = peekHeader(cur);
    if (h.uHeaderSize == 0 || h.uTotalLength < h.uHeaderSize || h.uTotalLength >= cur.size()) break;
    cur = cur.subspan(h.uTotalLength);
  }
  return false;
}

std::uint16_t peekNextCookedParcelFlavor(ByteView view) {
  const ParcelHeader h = peekHeader(view);
  // With no usable length, or none that leaves bytes behind it, there is no next parcel to look
  // at.
  if (h.uHeaderSize == 0 || h.uTotalLength < h.uHeaderSize || h.uTotalLength >= view.size()) return 0;
  if (view.size() - h.uTotalLength < 2) return 0;  // not even a flavor follows
  return static_cast<std::uint16_t>(getUint16BE(view, h.uTotalLength) & ~PARCEL_APH_BIT);
}

// ---- data types ----------------------------------------------------------

// The row of each code below kCodeLimit, by index (kNoRow: none): a lookup
// per value on the bind and fetch roads, so one load instead of a search.
constexpr std::size_t kCodeLimit = 1024;
// Marks a code without a row. It can't collide with a row index, as the assertion below keeps the
// table under 255 rows.
constexpr std::uint8_t kNoRow = 0xFF;
// Computed at compile time from kDataTypes, so a new row needs no second edit here. Code 404, for
// example, is the second row, so its entry holds 1.
constexpr auto kRowByCode = [] {
  static_assert(std::size(kDataTypes) < kNoRow);
  std::array<std::uint8_t, kCodeLimit> a{};
  a.fill(kNoRow);
  for (std::size_t i = 0; i < std::size(kDataTypes); ++i) {
    if (kDataTypes[i].uCode < kCodeLimit) a[kDataTypes[i].uCode] = static_cast<std::uint8_t>(i);
  }
  return a;
}();

const DataTypeInfo& dataTypeInfo(std::uint32_t uCookedType) {
  // Uncooked codes end here too: 449 has no entry and yields the unknown row, so callers pass the
  // code through cookedDataType first.
  if (uCookedType < kCodeLimit) {
    const std::uint8_t i = kRowByCode[uCookedType];
    return i == kNoRow ? kUnknownDataType : kDataTypes[i];
  }
  const auto* end = std::end(kDataTypes);
  // Reached only by codes of 1024 and above, which the index does not cover. The highest code in
  // the table is 888, so with the present rows this search ends in the unknown row.
  const auto* it = std::lower_bound(std::begin(kDataTypes), end, uCookedType,
                                    [](const DataTypeInfo& d, std::uint32_t u) { return d.uCode < u; });
  if (it != end && it->uCode == uCookedType) return *it;
  return kUnknownDataType;
}

std::span<const DataTypeInfo> allDataTypeInfos() { return kDataTypes; }

bool messagesResultSet(std::uint32_t u) {
  struct Range {
    std::uint32_t lo, hi;
  };
  // Both ends of a range are included, and a single value is written with equal ends, as in {46,
  // 46}. So 19 matches, 20 falls in the gap before 23 and does not.
  static constexpr Range kRanges[] = {{6, 19},    {23, 24},   {34, 35},   {46, 46},   {97, 101},  {103, 104},
                                      {106, 107}, {114, 115}, {118, 120}, {122, 126}, {130, 130}, {134, 151},
                                      {154, 154}, {164, 164}, {169, 172}, {177, 183}, {186, 194}, {216, 221},
                                      {231, 231}, {233, 233}, {237, 238}, {242, 244}};
  for (const Range& r : kRanges) {
    if (u >= r.lo && u <= r.hi) return true;
  }
  return false;
}

}  // namespace quelmarksql
