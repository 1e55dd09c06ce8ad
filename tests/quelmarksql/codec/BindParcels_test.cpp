/*
 * Compares the bytes composed for bound parameters with literal parcel bodies: parameter
 * descriptions in the statement-info and data-info forms, and rows of values with their null bits.
 * bmdOf and nullOf build inputs, the compose functions turn them into whole parcels, and bodyOf
 * checks the header and hands back the bytes after it. The expected numbers are big-endian, so a
 * change in a field's width or order shows up as shifted bytes.
 */
#include "quelmarksql/codec/BindParcels.h"

#include <gtest/gtest.h>

#include "quelmarksql/wire/ParcelFlavors.h"

namespace quelmarksql {
namespace {

// Setting the low bit turns an even base code into its nullable one: 448 gives 449. A nonzero
// serverType selects the longer statement-info layout.
bindMetadata bmdOf(std::uint16_t cooked, std::uint64_t byteCount, std::uint8_t prec = 0, std::uint8_t scale = 0,
                   std::uint16_t serverType = 0) {
  bindMetadata b;
  b.m_uCookedDataType = cooked;
  b.m_uNullableDataType = static_cast<std::uint16_t>(cooked | 1);
  b.m_uByteCount = byteCount;
  b.m_uPrecision = prec;
  b.m_uScale = scale;
  b.m_uServerDataType = serverType;
  return b;
}

Bytes bodyOf(const Bytes& parcel, std::uint16_t expectFlavor) {
  auto h = readParcelHeader(parcel);
  EXPECT_TRUE(h.ok());
  EXPECT_EQ(h->uCookedFlavor, expectFlavor);
  EXPECT_EQ(h->uTotalLength, parcel.size());
  // Cutting at the size the header reports keeps the helper independent of the header's short or
  // long form.
  return Bytes(parcel.begin() + static_cast<std::ptrdiff_t>(h->uHeaderSize), parcel.end());
}

// m_bPresent is not set here; byteCount tells how many zero bytes a fixed-width null takes in the
// row.
QuelmarkValue nullOf(std::uint16_t cooked, std::uint64_t byteCount) {
  QuelmarkValue v;
  v.m_uCookedDataType = cooked;
  v.m_uByteCount = byteCount;
  return v;
}

TEST(StatementInfoParcel, OneParameterIs28BytesWithExactFields) {
  const bindMetadata b = bmdOf(T_DECIMAL, 8, 10, 2);
  const Bytes body = bodyOf(composeStatementInfoParcel(std::span(&b, 1)), PCLSTATEMENTINFO);
  const Bytes want = {0, 2, 0, 8, 0, 16,                 // LimitedContent, ParamValue, 16 bytes
                      0x01, 0xE5,                         // 485
                      0, 0, 0, 0, 0, 0, 0, 8,             // byte count
                      0, 10, 0, 0, 0, 2,                  // precision, interval digits, scale
                      0, 4, 0, 8, 0, 0};                  // EndOfList
  EXPECT_EQ(body, want);
}

TEST(StatementInfoParcel, ServerTypeUsesStructContentWith24BytePayload) {
  const bindMetadata b = bmdOf(T_VARCHAR, 100, 0, 0, 513);
  const Bytes body = bodyOf(composeStatementInfoParcel(std::span(&b, 1)), PCLSTATEMENTINFO);
  ASSERT_EQ(body.size(), 6u + 24u + 6u);
  EXPECT_EQ(getUint16BE(body, 0), 5);
  EXPECT_EQ(getUint16BE(body, 4), 24);
  // Offsets count from the start of the body: the type at 6, the byte count at 8, three 16-bit
  // numbers from 16, six zero bytes from 22 and the server type at 28.
  EXPECT_EQ(getUint16BE(body, 6), 449);
  EXPECT_EQ(getUint64BE(body, 8), 100u);
  for (std::size_t i = 22; i < 28; ++i) EXPECT_EQ(body[i], 0) << i;
  EXPECT_EQ(getUint16BE(body, 28), 513);
}

TEST(DataInfoParcel, NarrowAndWideForms) {
  const bindMetadata a[] = {bmdOf(T_DECIMAL, 8, 10, 2), bmdOf(T_VARCHAR, 64), bmdOf(T_PERIOD_TIMESTAMP, 26, 6, 6)};
  // The narrow form packs DECIMAL's precision and scale into one byte each; the wide form gives
  // each four bytes, and eight to a VARCHAR byte count.
  EXPECT_EQ(bodyOf(composeDataInfoParcel(a, false), PCLDATAINFO),
            (Bytes{0, 3, 0x01, 0xE5, 0x0A, 0x02, 0x01, 0xC1, 0, 64, 0x03, 0x4D, 6, 6}));
  EXPECT_EQ(bodyOf(composeDataInfoParcel(a, true), PCLDATAINFOX),
            (Bytes{0, 0, 0, 3, 0x01, 0xE5, 0, 0, 0, 10, 0, 0, 0, 2, 0x01, 0xC1, 0, 0, 0, 0, 0, 0, 0, 64,
                   0x03, 0x4D, 0, 0, 0, 6, 0, 0, 0, 6}));
}

// A deferred object of 1 MB must not be announced as 1 MB mod 65536.
TEST(DataInfoParcel, ByteCountAbove65535UsesWideForm) {
  const bindMetadata a[] = {bmdOf(T_INTEGER, 4), bmdOf(T_CLOB_AS_DEFERRED, 1u << 20)};
  EXPECT_TRUE(needsWideDataInfo(a));
  const Bytes body = bodyOf(composeDataInfoParcel(a, false), PCLDATAINFOX);
  EXPECT_EQ(getUint32BE(body, 0), 2u);
  // Offset 16 lies past the 4-byte count, the INTEGER's 2 + 8 bytes and the second parameter's
  // 2-byte type.
  EXPECT_EQ(getUint64BE(body, 16), 1u << 20);
  const bindMetadata b[] = {bmdOf(T_VARBYTE, 65535)};
  EXPECT_FALSE(needsWideDataInfo(b));
  bodyOf(composeDataInfoParcel(b, false), PCLDATAINFO);
}

TEST(DataParcel, NineValuesNullBitmapAndNullForms) {
  std::vector<QuelmarkValue> row;
  for (int i = 0; i < 8; ++i) row.push_back(newQuelmarkValue(T_BYTEINT, {static_cast<std::uint8_t>(i)}));
  row.push_back(nullOf(T_INTEGER, 4));
  const Bytes body = bodyOf(composeDataParcel(row, false), PCLINDICDATA);
  // Nine values need two indicator bytes, so the null's bit is 0x80 of the second one.
  ASSERT_EQ(body.size(), 2u + 8u + 4u);
  EXPECT_EQ(body[0], 0x00);
  EXPECT_EQ(body[1], 0x80);
  EXPECT_EQ(Bytes(body.end() - 4, body.end()), Bytes(4, 0));

  // Nulls: fixed width gives its byte count of zeros, a length prefix a zero length;
  // a present NUMBER has a one-byte length, a present VARCHAR two bytes.
  std::vector<QuelmarkValue> r2 = {nullOf(T_VARCHAR, 0), newQuelmarkValue(T_NUMBER, {0, 0, 5}),
                                   newQuelmarkValue(T_VARCHAR, {'h', 'i'}), nullOf(T_BLOB_AS_INLINE, 0)};
  // 0x90 is 1001 0000: the first and fourth values are null, yet they keep their length fields,
  // two zero bytes for the VARCHAR and eight for the BLOB.
  EXPECT_EQ(bodyOf(composeDataParcel(r2, true), PCLMULTIPARTINDICDATA),
            (Bytes{0x90, 0, 0, 3, 0, 0, 5, 0, 2, 'h', 'i', 0, 0, 0, 0, 0, 0, 0, 0}));
}

TEST(DataParcel, NamedValuesAndLongBodyUsesLongHeader) {
  std::vector<NamedValue> row(1);
  row[0].Ordinal = 1;
  row[0].Value = newQuelmarkValue(T_VARBYTE, Bytes(70000, 0xAB));
  const Bytes p = composeDataParcel(row, true);
  auto h = readParcelHeader(p);
  ASSERT_TRUE(h.ok());
  EXPECT_EQ(h->uHeaderSize, 8u);
  // 70011 bytes are too many for a 16-bit length, hence the 8-byte header.
  EXPECT_EQ(h->uTotalLength, 8u + 1u + 2u + 70000u);
}

}  // namespace
}  // namespace quelmarksql
