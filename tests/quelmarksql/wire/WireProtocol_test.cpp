/*
 * Pins the byte layout of messages and parcels and the way a buffer of parcels is walked. Messages
 * are built and then checked both at raw offsets and through the header reader, so builder and
 * reader can't drift together unnoticed. The walking tests feed in broken lengths and compare the
 * search for a flavor with a walk over the list of views. The rest covers the lookups by number:
 * message titles, data type codes and their traits, and the activities that have a result set.
 */
#include "quelmarksql/wire/WireProtocol.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

namespace quelmarksql {
namespace {

// Takes ints so that the tests can list plain numbers; each is cut to its low byte.
Bytes bytesOf(std::initializer_list<int> v) {
  Bytes b;
  for (int x : v) b.push_back(static_cast<std::uint8_t>(x));
  return b;
}

// The counters and session number a session carries.
struct FakeSession {
  // Both counters start at 0, so the first number handed out is 1.
  std::atomic<std::uint64_t> m_uCryptoNonce{0};
  std::atomic<std::uint32_t> m_uCurrentRequestNumber{0};
  std::uint32_t m_uSessionNumber = 0;
};

// Each multi-byte field gets its own run of values, so a swapped field or byte order shows at
// once. The size is the 52-byte header plus an empty parcel of 4.
TEST(WireProtocolTest, MessageHeaderLayout) {
  const Bytes parcel = makeParcel(PCLENDREQUEST, {});
  const Bytes msg = makeMessage(MESSAGE_CLASS_REQUEST, MESSAGE_KIND_START, 0x01020304, 0x1112131415161718ull, 0x21222324,
                                191, std::vector<Bytes>{parcel});
  ASSERT_EQ(msg.size(), 56u);
  EXPECT_EQ(msg[0], 3);
  EXPECT_EQ(msg[1], 1);
  EXPECT_EQ(msg[2], 5);
  EXPECT_EQ(messageBodyLength(msg), 4u);
  EXPECT_EQ(msg[5], 0);
  EXPECT_EQ(Bytes(msg.begin() + 20, msg.begin() + 24), bytesOf({1, 2, 3, 4}));
  EXPECT_EQ(Bytes(msg.begin() + 24, msg.begin() + 32), bytesOf({0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17, 0x18}));
  EXPECT_EQ(Bytes(msg.begin() + 32, msg.begin() + 36), bytesOf({0x21, 0x22, 0x23, 0x24}));
  EXPECT_EQ(msg[37], 191);
  EXPECT_EQ(Bytes(msg.begin() + 52, msg.end()), parcel);
  // Everything not named stays zero (control-data length included).
  for (std::size_t i : {4, 6, 7, 10, 11, 12, 19, 36, 38, 40, 41, 42, 43, 51}) EXPECT_EQ(msg[i], 0) << i;

  const qm::Result<MessageHeader> h = readMessageHeader(msg);
  ASSERT_TRUE(h.ok());
  EXPECT_EQ(h->uKind, 5);
  EXPECT_EQ(h->uSessionNumber, 0x01020304u);
  EXPECT_EQ(h->uNonce, 0x1112131415161718ull);
  EXPECT_EQ(h->uRequestNumber, 0x21222324u);
}

// The body length is stored in two halves that don't touch: the high 16 bits at bytes 3 and 4, the
// low 16 bits at bytes 8 and 9. 70000 is 0x00011170, so the high half is 0x0001 and the low half
// 0x1170. The header's own 52 bytes are not counted.
TEST(WireProtocolTest, BodyLengthHalvesAndEmptyMessage) {
  const Bytes empty = makeMessage(1, 5, 0, 0, 0, 191, std::vector<Bytes>{});
  ASSERT_EQ(empty.size(), 52u);
  EXPECT_EQ(messageBodyLength(empty), 0u);

  const Bytes big(70000 - 8, 0xAB);
  const Bytes parcel = makeParcel(3, {big});  // long form: 8 + 69992 = 70000
  const Bytes msg = makeMessage(1, 5, 0, 0, 0, 191, std::vector<Bytes>{parcel});
  EXPECT_EQ(msg[3], 0x00);
  EXPECT_EQ(msg[4], 0x01);
  EXPECT_EQ(msg[8], 0x11);
  EXPECT_EQ(msg[9], 0x70);
  EXPECT_EQ(messageBodyLength(msg), 70000u);
}

// Byte 5 depends on the message kind alone; the kinds listed with 0 show that it is not set by
// default.
TEST(WireProtocolTest, Byte5ByKind) {
  struct Case {
    std::uint8_t kind;
    std::uint8_t byte5;
  } cases[] = {{1, 7}, {2, 7}, {10, 7}, {12, 7}, {4, 1}, {3, 0}, {5, 0}, {6, 0}, {11, 0}, {13, 0}};
  for (const Case& c : cases) {
    EXPECT_EQ(makeMessage(1, c.kind, 0, 0, 0, 191, std::vector<Bytes>{})[5], c.byte5) << int(c.kind);
  }
}

// The parcel length includes its own header. The short form has 4 bytes; the long form sets the
// top bit of the flavor, puts 0 in the 16-bit length and adds a 32-bit length, 8 bytes in all.
TEST(WireProtocolTest, ParcelForms) {
  EXPECT_EQ(makeParcelEx(false, 7, {}), bytesOf({0x00, 0x07, 0x00, 0x04}));
  EXPECT_EQ(makeParcelEx(true, 7, {}), bytesOf({0x80, 0x07, 0x00, 0x00, 0x00, 0x00, 0x00, 0x08}));
  const Bytes a = bytesOf({1, 2}), b = bytesOf({3});
  EXPECT_EQ(makeParcel(0x0102, {a, b}), bytesOf({0x01, 0x02, 0x00, 0x07, 1, 2, 3}));

  // The border between the forms: 65531 + 4 = 65535 still fits 16 bits. One byte more does not, so
  // the long header is used and the length becomes 65532 + 8 = 65540.
  const Bytes b65531(65531, 1), b65532(65532, 1);
  const Bytes shortForm = makeParcel(3, {b65531});
  ASSERT_EQ(shortForm.size(), 65535u);
  EXPECT_EQ(getUint16BE(shortForm, 0), 3);
  EXPECT_EQ(getUint16BE(shortForm, 2), 65535);
  const Bytes longForm = makeParcel(3, {b65532});
  ASSERT_EQ(longForm.size(), 65540u);
  EXPECT_EQ(getUint16BE(longForm, 0), 0x8003);
  EXPECT_EQ(getUint16BE(longForm, 2), 0);
  EXPECT_EQ(getUint32BE(longForm, 4), 65540u);
}

TEST(WireProtocolTest, SessionCounters) {
  FakeSession s;
  s.m_uSessionNumber = 77;
  std::vector<Bytes> none;
  // The two NEW_ markers ask for the next number of each counter. The counter is raised first and
  // the new value goes into the message.
  Bytes m1 = makeMessage(s, 1, 5, NEW_CRYPTO_NONCE, NEW_REQUEST_NUMBER, none);
  Bytes m2 = makeMessage(s, 1, 5, NEW_CRYPTO_NONCE, NEW_REQUEST_NUMBER, none);
  EXPECT_EQ(readMessageHeader(m1)->uNonce, 1u);
  EXPECT_EQ(readMessageHeader(m2)->uNonce, 2u);
  EXPECT_EQ(readMessageHeader(m1)->uRequestNumber, 1u);
  EXPECT_EQ(readMessageHeader(m2)->uRequestNumber, 2u);
  EXPECT_EQ(readMessageHeader(m2)->uSessionNumber, 77u);
  EXPECT_EQ(readMessageHeader(m2)->uCharSetCode, 191);

  // Explicit numbers go out as given and leave both counters where they were.
  Bytes m3 = makeMessage(s, 1, 6, 1000, 42, none);
  EXPECT_EQ(readMessageHeader(m3)->uNonce, 1000u);
  EXPECT_EQ(readMessageHeader(m3)->uRequestNumber, 42u);
  EXPECT_EQ(s.m_uCryptoNonce.load(), 2u);
  EXPECT_EQ(s.m_uCurrentRequestNumber.load(), 2u);
}

// The title is the kind name, a blank and the class name, read straight from bytes 2 and 1.
// Anything shorter than a full header gives an empty title.
TEST(WireProtocolTest, MessageTitle) {
  Bytes m = makeMessage(1, 9, 0, 0, 0, 191, std::vector<Bytes>{});
  EXPECT_EQ(MessageTitle(m), "Test Request");
  EXPECT_EQ(MessageTitle(ByteView(m).first(51)), "");
  m[2] = 16;
  EXPECT_EQ(MessageTitle(m).rfind("unknown", 0), 0u);
  m[2] = 6;
  // The top bit of the class byte is ignored, so 0x82 still reads as class 2.
  m[1] = 0x82;
  EXPECT_EQ(MessageTitle(m), "Continue Response");
  m[2] = 10;
  m[1] = 2;
  EXPECT_EQ(MessageTitle(m), "Config Response");
  m[2] = 0;
  m[1] = 3;
  EXPECT_EQ(MessageTitle(m), "unknown unknown");
}

TEST(WireProtocolTest, WalkParcels) {
  const Bytes p1 = makeParcelEx(true, 0xC5, {bytesOf({9, 9})});
  const Bytes p2 = makeParcel(0x0C, {});
  Bytes body = p1;
  body.insert(body.end(), p2.begin(), p2.end());

  // Each view starts at a parcel and runs to the end of the buffer, not to the end of that parcel:
  // the first has 10 + 4 = 14 bytes. The views point into body, so it has to outlive them.
  const std::vector<ByteView> views = getParcelHeadersFromCurrent(body);
  ASSERT_EQ(views.size(), 2u);
  EXPECT_EQ(views[0].size(), body.size());
  EXPECT_EQ(views[1].size(), p2.size());
  EXPECT_EQ(views[1].data(), body.data() + p1.size());
  EXPECT_EQ(peekNextCookedParcelFlavor(views[0]), 12);
  // 0 means that no parcel follows.
  EXPECT_EQ(peekNextCookedParcelFlavor(views[1]), 0);

  // A single parcel whose length says 4.
  EXPECT_EQ(getParcelHeadersFromCurrent(makeParcel(8, {})).size(), 1u);

  // The last parcel claims more than is left: it is still the last view.
  Bytes claimsMore = p2;
  // Claims 0x40 = 64 bytes where 6 are left. The walk hands the view out all the same, so a caller
  // must check it with readParcelHeader before using the body.
  claimsMore.insert(claimsMore.end(), {0x00, 0x08, 0x00, 0x40, 1, 2});
  const auto v2 = getParcelHeadersFromCurrent(claimsMore);
  ASSERT_EQ(v2.size(), 2u);
  EXPECT_EQ(v2[1].size(), 6u);
  EXPECT_FALSE(readParcelHeader(v2[1]).ok());
}

// A length smaller than its header can't lead to the next parcel, and a length of zero would keep
// the walk on the same spot for ever. Such a parcel becomes the last view.
TEST(WireProtocolTest, WalkerStopsOnBrokenHeaders) {
  struct Case {
    const char* name;
    Bytes buf;
    std::size_t views;
  } cases[] = {
      {"empty", {}, 0},
      {"three bytes", bytesOf({0, 8, 0}), 1},
      {"long form cut", bytesOf({0x80, 8, 0, 0, 0}), 1},
      {"length zero", bytesOf({0, 8, 0, 0, 0, 8, 0, 4}), 1},
      {"length below header", bytesOf({0, 8, 0, 3, 0, 8, 0, 4}), 1},
      {"long length below header", bytesOf({0x80, 8, 0, 0, 0, 0, 0, 7, 0, 8, 0, 4}), 1},
      {"good then cut", bytesOf({0, 8, 0, 4, 0, 9}), 2},
  };
  for (const Case& c : cases) {
    const auto views = getParcelHeadersFromCurrent(c.buf);
    EXPECT_EQ(views.size(), c.views) << c.name;
    // Only checks that peeking into a broken view ends normally; the answer doesn't matter.
    for (const ByteView& v : views) (void)peekNextCookedParcelFlavor(v);
    if (!views.empty() && c.views == 1) EXPECT_FALSE(readParcelHeader(views.back()).ok()) << c.name;
  }
  EXPECT_EQ(peekNextCookedParcelFlavor(bytesOf({0, 8, 0, 4, 0})), 0);  // one byte after: no flavor
}

// Whether a flavor is among the views of the list walk, the way the dispatch
// asked it before the walk in place existed.
bool listHasFlavor(ByteView buf, std::uint16_t f) {
  // The top bit marks the long header and is masked off before the compare. A view of a single
  // byte has no flavor and is passed over.
  for (ByteView v : getParcelHeadersFromCurrent(buf))
    if (v.size() >= 2 && (getUint16BE(v, 0) & 0x7FFF) == f) return true;
  return false;
}

// The search must stop exactly where the list stops: a flavor behind a broken length is not found,
// even if its bytes are there. Two readable bytes are enough for a match, so a cut-off header
// still counts.
TEST(WireProtocolTest, FlavorSearchWalksAsTheList) {
  struct Case {
    const char* name;
    Bytes buf;
    std::uint16_t flavor;
    bool found;
  } cases[] = {
      {"empty", {}, 8, false},
      {"first", bytesOf({0, 8, 0, 4, 0, 9, 0, 4}), 8, true},
      {"last", bytesOf({0, 8, 0, 4, 0, 9, 0, 4}), 9, true},
      {"long form", bytesOf({0, 8, 0, 4, 0x80, 9, 0, 0, 0, 0, 0, 8}), 9, true},
      {"absent", bytesOf({0, 8, 0, 4, 0, 9, 0, 4}), 10, false},
      {"behind a length past the end", bytesOf({0, 8, 0, 40, 0, 9, 0, 4}), 9, false},
      {"behind a length below the header", bytesOf({0, 8, 0, 3, 0, 9, 0, 4}), 9, false},
      {"behind a length of zero", bytesOf({0, 8, 0, 0, 0, 9, 0, 4}), 9, false},
      {"cut-off header, flavor readable", bytesOf({0, 8, 0, 4, 0, 9, 0}), 9, true},
      {"one byte left", bytesOf({0, 8, 0, 4, 0}), 0, false},
      {"cut-off long header", bytesOf({0, 8, 0, 4, 0x80, 9, 0, 0}), 9, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(hasParcelOfCookedFlavor(c.buf, c.flavor), c.found) << c.name;
    EXPECT_EQ(listHasFlavor(c.buf, c.flavor), c.found) << c.name;
  }
  // Random buffers of small parcels (lengths often broken): both walks agree.
  std::uint32_t seed = 12345;
  // A small linear generator whose unsigned overflow is well defined, so the buffers are the same
  // on each run. The upper bits are used because the low bits of such a generator repeat quickly.
  auto next = [&seed] { return seed = seed * 1103515245u + 12345u, (seed >> 16) & 0x7FFF; };
  for (int round = 0; round < 3000; ++round) {
    Bytes buf;
    const int nParcels = static_cast<int>(next() % 6);
    for (int i = 0; i < nParcels; ++i) {
      const std::uint16_t f = static_cast<std::uint16_t>(next() % 4 + 1) | (next() % 5 == 0 ? 0x8000 : 0);
      // The claimed length, 0 to 11, is drawn apart from the filler below, so it may be too short,
      // too long or just right.
      const std::size_t len = next() % 12;
      const Bytes p = (f & 0x8000) ? bytesOf({f >> 8, f & 0xFF, 0, 0, 0, 0, 0, static_cast<int>(len)})
                                   : bytesOf({f >> 8, f & 0xFF, 0, static_cast<int>(len)});
      buf.insert(buf.end(), p.begin(), p.end());
      buf.insert(buf.end(), next() % 8, std::uint8_t{1});
    }
    // Cuts up to two bytes off the end. The min keeps the size from wrapping below zero when the
    // buffer is empty.
    buf.resize(buf.size() - std::min<std::size_t>(buf.size(), next() % 3));
    for (std::uint16_t f = 0; f <= 5; ++f)
      ASSERT_EQ(hasParcelOfCookedFlavor(buf, f), listHasFlavor(buf, f)) << round << " flavor " << f;
  }
}

TEST(WireProtocolTest, ReadParcelHeaderAndBody) {
  const Bytes p = makeParcelEx(true, 49, {bytesOf({1, 2, 3})});
  const auto h = readParcelHeader(p);
  ASSERT_TRUE(h.ok());
  // The raw flavor keeps the long-form bit, 0x8000 + 0x31, and the cooked one drops it to give 49.
  EXPECT_EQ(h->uFlavor, 0x8031);
  EXPECT_EQ(h->uCookedFlavor, 49);
  EXPECT_EQ(h->uHeaderSize, 8u);
  EXPECT_EQ(h->uTotalLength, 11u);
  const auto body = parcelBody(p);
  ASSERT_TRUE(body.ok());
  EXPECT_EQ(Bytes(body->begin(), body->end()), bytesOf({1, 2, 3}));

  // Claims 9 bytes with only 5 there.
  const auto err = readParcelHeader(bytesOf({0, 49, 0, 9, 1}));
  ASSERT_FALSE(err.ok());
  EXPECT_NE(err.error().Text().find("runs past"), std::string::npos);
  EXPECT_FALSE(readMessageHeader(Bytes(51)).ok());
}

// The cases fit one rule: codes from 900 up lose 500, then the two low bits are cleared. 913
// becomes 413 and then 412, while 899 stays below the border and becomes 896.
TEST(WireProtocolTest, CookedTypes) {
  struct Case {
    std::uint32_t raw, cooked;
  } cases[] = {{449, 448}, {913, 412}, {1000, 500}, {401, 400}, {899, 896}, {900, 400}, {451, 448}, {0, 0}};
  for (const Case& c : cases) EXPECT_EQ(cookedDataType(c.raw), c.cooked) << c.raw;
}

// The lookup takes cooked codes only. 401 has no row of its own and reads as unknown until it is
// cooked to 400.
TEST(WireProtocolTest, DataTypeTraits) {
  struct Case {
    std::uint32_t code;
    int prefix;
    bool var, prec, bind;
    const char* name;
  } cases[] = {
      {401, 0, false, false, false, "unknown"},
      {400, 8, true, false, false, "BLOB"},
      {448, 2, true, false, true, "VARCHAR"},
      {604, 1, true, true, true, "NUMBER"},
      {844, 2, false, true, true, "PERIOD(TIMESTAMP)"},
      {848, 2, false, true, true, "PERIOD(TIMESTAMP WITH TIME ZONE)"},
      {888, 0, false, false, true, "JSON"},
      {856, 0, true, false, true, "XML"},
      {468, 0, false, false, false, "GRAPHIC"},
      {512, 2, true, false, false, "DATASET STORAGE FORMAT AVRO"},
      {9999, 0, false, false, false, "unknown"},
  };
  for (const Case& c : cases) {
    const DataTypeInfo& d = dataTypeInfo(c.code);
    EXPECT_EQ(d.uLengthPrefix, c.prefix) << c.code;
    EXPECT_EQ(d.bVariable, c.var) << c.code;
    EXPECT_EQ(d.bPrecScale, c.prec) << c.code;
    EXPECT_EQ(d.bBindable, c.bind) << c.code;
    EXPECT_EQ(d.sTypeName, c.name) << c.code;
  }
  EXPECT_EQ(dataTypeInfo(cookedDataType(401)).sTypeName, "BLOB");
  EXPECT_EQ(allDataTypeInfos().size(), 59u);
  // Strictly rising codes also rule out duplicates.
  for (std::size_t i = 1; i < allDataTypeInfos().size(); ++i) {
    EXPECT_LT(allDataTypeInfos()[i - 1].uCode, allDataTypeInfos()[i].uCode);
  }
  // Every code, in the table's range and far beyond it, finds its own row
  // or the "unknown" one.
  for (std::uint32_t code = 0; code <= 0x10001; ++code) {
    const DataTypeInfo* want = nullptr;
    for (const DataTypeInfo& row : allDataTypeInfos()) {
      if (row.uCode == code) want = &row;
    }
    const DataTypeInfo& got = dataTypeInfo(code);
    if (want) {
      // Compares addresses, so the lookup has to return the table row itself and not a copy.
      ASSERT_EQ(&got, want) << code;
    } else {
      ASSERT_EQ(got.uCode, 0u) << code;
      ASSERT_EQ(got.sTypeName, "unknown") << code;
    }
  }
}

TEST(WireProtocolTest, MessagesResultSet) {
  int count = 0;
  // The total of 92 catches a code added or lost anywhere below 300; the samples after it show
  // which side some single codes fall on.
  for (std::uint32_t a = 0; a < 300; ++a) count += messagesResultSet(a);
  EXPECT_EQ(count, 92);
  for (std::uint32_t a : {6u, 19u, 46u, 130u, 154u, 164u, 244u}) EXPECT_TRUE(messagesResultSet(a)) << a;
  for (std::uint32_t a : {1u, 5u, 20u, 102u, 105u, 245u}) EXPECT_FALSE(messagesResultSet(a)) << a;
}

}  // namespace
}  // namespace quelmarksql
