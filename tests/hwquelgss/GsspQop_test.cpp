/*
 * Checks the byte-level codec behind quality-of-protection negotiation, from single ASN.1 values
 * up to whole selections. The cases build on each other: makeASN1Value output is fed back to
 * readASN1Values, payload readers turn content bytes into numbers and object identifiers, and
 * gsspGetSelectedQops turns a parcel into algQOPEx records. The last cases compare the built-in
 * record tables by pointer, because the default lists refer to shared records. Output variables
 * are often filled or reused before a call, so a passing check also shows that old contents were
 * replaced.
 */
#include "hwquelgss/GsspQop.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "hwquelgss/MajorStatus.h"
#include "hwquelgss/MinorStatusConst.h"
#include "hwquelgss/Qop.h"

namespace hwquelgss {
namespace {

using B = std::vector<std::uint8_t>;

// Spaces are dropped before pairing, so digits may be grouped freely. An odd last digit is ignored
// without an error, so write both digits of each byte.
B Hex(const std::string& s) {
  B out;
  std::string digits;
  for (char c : s) {
    if (c != ' ') digits += c;
  }
  for (std::size_t i = 0; i + 1 < digits.size(); i += 2) {
    out.push_back(static_cast<std::uint8_t>(std::stoul(digits.substr(i, 2), nullptr, 16)));
  }
  return out;
}

TEST(CipherSuites, OfferIsTheFixed70Bytes) {
  const B expected = Hex(
      "E1 44 E2 2A D0 01 02 D3 01 01 D3 01 03 D3 01 04 D3 01 02 D3 01 05 D3 01 07 D3 01 08 D3 01 09 D4 01 04 "
      "D5 02 00 80 D5 02 00 C0 D5 02 01 00 E2 03 D1 01 04 E2 03 D1 01 06 E2 03 D1 01 07 E2 07 D2 01 05 D6 02 08 00");
  // The outer header E1 44 announces 68 content bytes, and its own two bytes bring the total to
  // 70. Checking the literal first keeps a typing slip here from looking like an encoder failure.
  ASSERT_EQ(expected.size(), 70u);
  EXPECT_EQ(composeCipherSuites(), expected);
  // The second call must give the same bytes, which would fail if composing left state behind or
  // appended to an earlier result.
  EXPECT_EQ(composeCipherSuites(), expected);
}

TEST(ASN1Writer, LengthFormsAreMinimal) {
  // The cases sit on both sides of each change of form. Up to 127 the length is one byte; 128
  // needs 81 80; 300 is 0x012C and becomes 82 01 2C; 70000 is 0x011170 and takes three length
  // bytes.
  const struct {
    std::size_t bodyLen;
    B prefix;
  } cases[] = {
      {0, {0xC5, 0x00}},
      {127, {0xC5, 0x7F}},
      {128, {0xC5, 0x81, 0x80}},
      {255, {0xC5, 0x81, 0xFF}},
      {256, {0xC5, 0x82, 0x01, 0x00}},
      {300, {0xC5, 0x82, 0x01, 0x2C}},
      {70000, {0xC5, 0x83, 0x01, 0x11, 0x70}},
  };
  for (const auto& c : cases) {
    // Tag byte 0xC5 has the constructed bit clear, so the filler must come back as plain content
    // and is not parsed as children.
    const B body(c.bodyLen, 0xAB);
    const B out = makeASN1Value(0xC5, body);
    ASSERT_EQ(out.size(), c.prefix.size() + c.bodyLen) << c.bodyLen;
    EXPECT_EQ(B(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(c.prefix.size())), c.prefix) << c.bodyLen;
    // What the writer makes, the strict reader takes back whole.
    std::vector<asn1Value> values;
    // The reader's result is true in a condition when there is an error, so ASSERT_FALSE means the
    // input parsed.
    ASSERT_FALSE(readASN1Values(out, values)) << c.bodyLen;
    ASSERT_EQ(values.size(), 1u);
    // Bytes holds the content alone, while FullBytes also keeps the tag and length.
    EXPECT_EQ(values[0].parent.Bytes, body);
    EXPECT_EQ(values[0].parent.FullBytes, out);
  }
}

TEST(ASN1Reader, ValuesAndNestedChildren) {
  std::vector<asn1Value> values;
  ASSERT_FALSE(readASN1Values(Hex("C0 01 05 C1 00"), values));
  ASSERT_EQ(values.size(), 2u);
  EXPECT_EQ(values[0].parent.Class, ASN1_CLASS_PRIVATE);
  EXPECT_FALSE(values[0].parent.IsCompound);
  EXPECT_EQ(values[0].parent.Tag, 0u);
  EXPECT_EQ(values[0].parent.Bytes, B{0x05});
  EXPECT_EQ(values[1].parent.Tag, 1u);
  EXPECT_TRUE(values[1].parent.Bytes.empty());

  // The same vector held two values before this call, so a size of one afterwards shows that the
  // reader replaces its output.
  ASSERT_FALSE(readASN1Values(Hex("E0 03 C0 01 05"), values));
  ASSERT_EQ(values.size(), 1u);
  EXPECT_TRUE(values[0].parent.IsCompound);
  ASSERT_EQ(values[0].children.size(), 1u);
  EXPECT_EQ(values[0].children[0].parent.Bytes, B{0x05});

  // Two levels, then a universal value with a high tag number.
  ASSERT_FALSE(readASN1Values(Hex("E1 05 E2 03 D0 01 02 1F 81 00 01 07"), values));
  ASSERT_EQ(values.size(), 2u);
  // 0xD0 is 11 0 10000 in binary: private class, primitive, tag 16. Tags up to 30 fit in the low
  // five bits.
  EXPECT_EQ(values[0].children[0].children[0].parent.Tag, 16u);
  EXPECT_EQ(values[1].parent.Class, ASN1_CLASS_UNIVERSAL);
  // Low bits 11111 in 1F announce a tag number in base 128 digits: 81 00 gives 1 * 128 + 0 = 128.
  EXPECT_EQ(values[1].parent.Tag, 128u);

  // No input is a valid, empty sequence of values, unlike a value that is cut off.
  ASSERT_FALSE(readASN1Values(B{}, values));
  EXPECT_TRUE(values.empty());
}

TEST(ASN1Reader, RefusesWhatIsNotStrictDER) {
  const char* bad[] = {
      "C0 05 01",              // content past the end
      "C0",                    // no length
      "C0 80 00 00",           // indefinite length
      "C0 81 05 01 02 03 04 05",  // long form for a short length
      "C0 82 00 80",           // leading zero in the length
      "C0 85 00 00 00 00 01",  // more length bytes than any input
      "C0 84 FF FF FF FF 00",  // length past the end
      "DF 05 00",              // high tag form for a low number
      "DF 80 01 00",           // tag number with a leading zero digit
      "DF 81",                 // tag number cut off
      "E0 02 C0 05",           // child reaches past its parent
      "E0 03 C0 01",           // child truncated inside a complete parent
  };
  for (const char* hex : bad) {
    std::vector<asn1Value> values;
    EXPECT_TRUE(readASN1Values(Hex(hex), values)) << hex;
  }
  std::vector<asn1Value> values;
  // C0 01 05 is complete, but C1 then announces five bytes and has one. The call fails as a whole
  // and still leaves the first value, so callers must check the result before using the list.
  EXPECT_TRUE(readASN1Values(Hex("C0 01 05 C1 05 01"), values));
  ASSERT_EQ(values.size(), 1u);  // the value read before the error stays
  // The list still holds a value from the previous call; nothing is complete this time, so it must
  // end up empty.
  EXPECT_TRUE(readASN1Values(Hex("C0 05 01"), values));
  EXPECT_TRUE(values.empty());
}

TEST(ASN1Reader, DeepNestingEndsWithAnErrorNotACrash) {
  B data;
  // Each pass wraps the previous bytes in another constructed value, starting from empty content,
  // so the reader must descend 200 levels.
  for (int i = 0; i < 200; ++i) data = makeASN1Value(0xE0, data);
  std::vector<asn1Value> values;
  EXPECT_TRUE(readASN1Values(data, values));
  B shallow;
  // Ten levels must still be read. The two loops place the nesting limit between these depths
  // without fixing its exact value.
  for (int i = 0; i < 10; ++i) shallow = makeASN1Value(0xE0, shallow);
  EXPECT_FALSE(readASN1Values(shallow, values));
}

TEST(ASN1Payload, Uint64) {
  // A set top bit means a negative number, so 80 is refused while 00 FF reads as 255. Nine bytes
  // are refused even though 00 80 00 ... would fit in 64 unsigned bits, which makes 2^63 - 1 the
  // largest value accepted here.
  const struct {
    const char* hex;
    bool ok;
    std::uint64_t value;
  } cases[] = {
      {"00 FF", true, 255},
      {"01 00 00 00 00 00 00 00", true, std::uint64_t{1} << 56},
      {"7F FF FF FF FF FF FF FF", true, 0x7FFFFFFFFFFFFFFFull},
      {"05", true, 5},
      {"80", false, 0},
      {"00 80 00 00 00 00 00 00 00", false, 0},
      {"", false, 0},
  };
  for (const auto& c : cases) {
    // 99 matches no expected value, so a reader that reports success without writing n is caught.
    std::uint64_t n = 99;
    const QmgssStatus st = readASN1Uint64Payload(Hex(c.hex), n);
    if (c.ok) {
      EXPECT_EQ(st.Major, GSS_S_COMPLETE) << c.hex;
      EXPECT_EQ(st.Minor, 0u);
      EXPECT_EQ(n, c.value) << c.hex;
    } else {
      EXPECT_EQ(st.Major, GSS_S_FAILURE) << c.hex;
      // Minor stays 0 on failure too, so only Major and Err tell the two outcomes apart at this
      // level.
      EXPECT_EQ(st.Minor, 0u);
      EXPECT_TRUE(st.Err);
    }
  }
}

TEST(ASN1Payload, Uint32) {
  std::uint32_t n = 0;
  EXPECT_EQ(readASN1Uint32(Hex("01"), n).Major, GSS_S_COMPLETE);
  EXPECT_EQ(n, 1u);
  // Five bytes give 256 because the first four, 00 00 01 00, are used and the fifth is ignored;
  // all five together would be 65536.
  EXPECT_EQ(readASN1Uint32(Hex("00 00 01 00 00"), n).Major, GSS_S_COMPLETE);
  EXPECT_EQ(n, 256u);
  // The top bit is accepted here as part of an unsigned value, unlike in the 64-bit reader.
  EXPECT_EQ(readASN1Uint32(Hex("E3 00 04 06"), n).Major, GSS_S_COMPLETE);
  EXPECT_EQ(n, 0xE3000406u);
  EXPECT_EQ(readASN1Uint32(B{}, n).Major, GSS_S_FAILURE);
}

TEST(ASN1Payload, ObjectIdentifiers) {
  std::vector<std::uint64_t> oid;
  // The first byte joins two arcs: 0x2A is 42 = 1 * 40 + 2. The others are base 128, so 86 48 is 6
  // * 128 + 72 = 840.
  ASSERT_EQ(readASN1ObjectIdentifier(Hex("2A 86 48 86 F7 12 01 02 02"), oid).Major, GSS_S_COMPLETE);
  EXPECT_EQ(oidToString(oid), "1.2.840.113554.1.2.2");

  // Under root 2 the second arc may exceed 39: 2.999 is stored as 2 * 40 + 999 = 1079, in two
  // bytes. 0.39 is the upper edge for root 0.
  for (const char* dotted : {"1.3.6.1.4.1.58888.1.1", "1.3.6.1.4.1.58888.1.2", "2.999.3", "0.39"}) {
    B content;
    ASSERT_EQ(makeASN1ObjectIdentifier(dotted, content).Major, GSS_S_COMPLETE) << dotted;
    ASSERT_EQ(readASN1ObjectIdentifier(content, oid).Major, GSS_S_COMPLETE) << dotted;
    EXPECT_EQ(oidToString(oid), dotted);
  }
  B content;
  // Refused are fewer than two arcs, a root above 2, a second arc above 39 under root 1, empty
  // arcs, letters and leading zeros.
  for (const char* bad : {"", "1", "3.1", "1.40", "1..2", "1.2.", "a.b", "1.02"}) {
    EXPECT_EQ(makeASN1ObjectIdentifier(bad, content).Major, GSS_S_FAILURE) << bad;
  }

  // In order: no content, a last arc cut off, an arc padded with a leading 80, content over the
  // length limit, and an arc of eleven 7-bit digits, too large for 64 bits.
  const struct {
    B content;
  } refused[] = {{B{}}, {Hex("2A 86")}, {Hex("2A 80 01")}, {B(128, 0x01)}, {Hex("FF FF FF FF FF FF FF FF FF FF 7F")}};
  for (const auto& r : refused) {
    // The stale arc shows that a refusal clears the output.
    oid = {7};
    const QmgssStatus st = readASN1ObjectIdentifier(r.content, oid);
    EXPECT_EQ(st.Major, GSS_S_FAILURE);
    EXPECT_EQ(st.Minor, 0u);
    EXPECT_TRUE(oid.empty());
  }
  // With the refused 128-byte case above, this fixes the limit at 127 content bytes.
  EXPECT_EQ(readASN1ObjectIdentifier(B(127, 0x01), oid).Major, GSS_S_COMPLETE);
}

TEST(QopSelection, DecodesTheServersRecordsInOrder) {
  // E3 wraps one constructed value per selected record. The tag of that value gives mechQOP (E4
  // default, E5 low) and the private values inside it are the properties; D5 02 00 80, for
  // example, is a key size of 128.
  const B parcel = Hex(
      "E3 2B E4 10 D0 01 02 D1 01 04 D3 01 01 D4 01 04 D5 02 00 80 E5 17 D0 01 02 D1 01 06 D2 01 05 D3 01 09 "
      "D4 01 04 D5 02 01 00 D6 02 08 00");
  std::vector<algQOPEx> qops;
  const QmgssStatus st = gsspGetSelectedQops(parcel, qops);
  ASSERT_EQ(st.Major, GSS_S_COMPLETE) << st.Err.Text();
  EXPECT_EQ(st.Minor, QMGSS_S_COMPLETE);
  ASSERT_EQ(qops.size(), 2u);
  const algQOP& a = qops[0].legacyQOP;
  EXPECT_EQ(qops[0].mechQOP, QMGSS_C_QOP_DEFAULT);
  // The parcel has no property for the version, so the decoder supplies 1 itself.
  EXPECT_EQ(a.version, 1u);
  EXPECT_EQ(a.cipher, QMGSS_ALG_NAME_AES);
  EXPECT_EQ(a.digest, QMGSS_ALG_NAME_SHA1);
  EXPECT_EQ(a.mode, QMGSS_MODE_CBC);
  EXPECT_EQ(a.padding, QMGSS_PADDING_PKCS5Padding);
  EXPECT_EQ(a.keySize, 128u);
  // The first record has no D2 or D6 property, and absent properties read as 0.
  EXPECT_EQ(qops[0].keyExchAlg, 0u);
  EXPECT_EQ(qops[0].pKeySize, 0u);
  const algQOP& b = qops[1].legacyQOP;
  EXPECT_EQ(qops[1].mechQOP, QMGSS_C_QOP_LOW);
  EXPECT_EQ(b.digest, QMGSS_ALG_NAME_SHA256);
  EXPECT_EQ(b.mode, QMGSS_MODE_GCM96);
  EXPECT_EQ(b.keySize, 256u);
  EXPECT_EQ(qops[1].keyExchAlg, QMGSS_ALG_NAME_DH);
  EXPECT_EQ(qops[1].pKeySize, 2048u);
  EXPECT_EQ(b.reserved, 0u);
  EXPECT_EQ(b.custom, 0u);
  EXPECT_FALSE(b.cipherCtx);
  EXPECT_FALSE(b.digestCtx);
  EXPECT_TRUE(qops[1].hashKey.empty());
}

TEST(QopSelection, PropertyRules) {
  std::vector<algQOPEx> qops;
  // Mode written with two bytes: the last counts; a repeated property keeps the later value; high level tag.
  ASSERT_EQ(gsspGetSelectedQops(Hex("E3 0C E7 0A D3 02 00 09 D0 01 01 D0 01 02"), qops).Major, GSS_S_COMPLETE);
  ASSERT_EQ(qops.size(), 1u);
  EXPECT_EQ(qops[0].legacyQOP.mode, 9u);
  EXPECT_EQ(qops[0].legacyQOP.cipher, 2u);
  EXPECT_EQ(qops[0].mechQOP, QMGSS_C_QOP_HIGH);
  // An empty selection and values after the first are fine.
  ASSERT_EQ(gsspGetSelectedQops(Hex("E3 00 C0 01 01"), qops).Major, GSS_S_COMPLETE);
  EXPECT_TRUE(qops.empty());
}

TEST(QopSelection, RefusalsCarryTheDecodingCode) {
  const struct {
    const char* hex;
    std::uint32_t major;
    std::uint32_t minor;
  } cases[] = {
      {"", GSS_S_CALL_INACCESSIBLE_READ, QMGSS_ERR_INVALID_ARGUMENT},
      {"E1 00", GSS_S_FAILURE, QMGSS_ERR_ERROR_DECODING_QOP_PARCEL},
      {"C3 00", GSS_S_FAILURE, QMGSS_ERR_ERROR_DECODING_QOP_PARCEL},     // primitive 3
      {"63 00", GSS_S_FAILURE, QMGSS_ERR_ERROR_DECODING_QOP_PARCEL},     // application class
      {"E3 05 E4 03", GSS_S_FAILURE, QMGSS_ERR_ERROR_DECODING_QOP_PARCEL},  // does not parse
      {"E3 02 E8 00", GSS_S_FAILURE, QMGSS_ERR_ERROR_DECODING_QOP_PARCEL},  // level tag out of range
      {"E3 02 C4 00", GSS_S_FAILURE, QMGSS_ERR_ERROR_DECODING_QOP_PARCEL},  // primitive level
      {"E3 04 E4 02 D5 00", GSS_S_FAILURE, QMGSS_ERR_ERROR_DECODING_QOP_PARCEL},     // empty property
      {"E3 05 E4 03 D5 01 80", GSS_S_FAILURE, QMGSS_ERR_ERROR_DECODING_QOP_PARCEL},  // key size of one byte
      {"E3 05 E4 03 D7 01 01", GSS_S_FAILURE, QMGSS_ERR_ERROR_DECODING_QOP_PARCEL},  // unknown property
      {"E3 05 E4 03 F0 01 01", GSS_S_FAILURE, QMGSS_ERR_ERROR_DECODING_QOP_PARCEL},  // constructed property
      {"E3 05 E4 03 90 01 01", GSS_S_FAILURE, QMGSS_ERR_ERROR_DECODING_QOP_PARCEL},  // context-class property
      {"E3 09 E4 03 D0 01 02 E8 00 ", GSS_S_FAILURE, QMGSS_ERR_ERROR_DECODING_QOP_PARCEL},  // second child bad
  };
  for (const auto& c : cases) {
    // Starting with one record shows that a refused parcel empties the list.
    std::vector<algQOPEx> qops(1);
    const QmgssStatus st = gsspGetSelectedQops(Hex(c.hex), qops);
    EXPECT_EQ(st.Major, c.major) << c.hex;
    EXPECT_EQ(st.Minor, c.minor) << c.hex;
    EXPECT_TRUE(st.Err) << c.hex;
    EXPECT_TRUE(qops.empty()) << c.hex;
  }
  std::vector<algQOPEx> qops;
  const QmgssStatus unparsable = gsspGetSelectedQops(Hex("E3 05 E4 03"), qops);
  // The parcel announces five bytes and has two; the parser's own error must stay visible inside
  // the wrapped text.
  EXPECT_NE(unparsable.Err.Text().find("Caused by asn1:"), std::string::npos);
}

TEST(QopSelection, FailingRecordIsAllZero) {
  std::vector<asn1Value> values;
  ASSERT_FALSE(readASN1Values(Hex("E4 06 D0 01 02 D7 01 01"), values));
  algQOPEx rec;
  // The record starts with old values, and the input holds a good cipher property, 2, before the
  // unknown D7. Neither the old 7 nor the decoded 2 may remain after the failure.
  rec.mechQOP = 5;
  rec.legacyQOP.cipher = 7;
  EXPECT_EQ(asn1ToAlgQopEx(values[0], rec).Minor, QMGSS_ERR_ERROR_DECODING_QOP_PARCEL);
  EXPECT_EQ(rec.legacyQOP.cipher, 0u);
  EXPECT_EQ(rec.legacyQOP.version, 0u);
  EXPECT_EQ(rec.mechQOP, 0u);
}

TEST(QopTables, NamedRecordsAndDefaultLists) {
  ASSERT_EQ(gExQops().size(), 12u);
  const algQOPEx* r9 = gExQops().at("AES-K256_AEADGCM_PKCS5Padding_SHA2_DH-K2048");
  // Pointer equality: the name map and the numbered lookup must lead to the same object, not to
  // equal copies.
  EXPECT_EQ(r9, defaultQopEx(9));
  EXPECT_EQ(r9->legacyQOP.keySize, 256u);
  EXPECT_EQ(r9->legacyQOP.mode, QMGSS_MODE_AEADGCM);
  EXPECT_EQ(r9->legacyQOP.digest, QMGSS_ALG_NAME_SHA256);
  EXPECT_EQ(r9->keyExchAlg, QMGSS_ALG_NAME_DH);
  EXPECT_EQ(r9->pKeySize, 2048u);
  const algQOPEx* r4 = defaultQopEx(4);
  EXPECT_EQ(r4->legacyQOP.keySize, 192u);
  EXPECT_EQ(r4->legacyQOP.mode, QMGSS_MODE_CBC);
  EXPECT_EQ(r4->legacyQOP.digest, QMGSS_ALG_NAME_SHA1);
  for (int n = 1; n <= 12; ++n) {
    const algQOPEx* r = defaultQopEx(n);
    EXPECT_EQ(r->legacyQOP.version, 1u);
    EXPECT_EQ(r->legacyQOP.cipher, QMGSS_ALG_NAME_AES);
    EXPECT_EQ(r->legacyQOP.padding, QMGSS_PADDING_PKCS5Padding);
    EXPECT_EQ(r->mechQOP, 0u);
    // defaultQop points into the extended record, so both views share one set of values.
    EXPECT_EQ(&r->legacyQOP, defaultQop(n));
  }
  EXPECT_EQ(defaultQopEx(0), nullptr);
  EXPECT_EQ(defaultQopEx(13), nullptr);

  // Turns record pointers back into numbers 1 to 12 so the order can be compared. A pointer
  // outside the table adds nothing, which shortens the result and fails the comparison.
  auto numbers = [](const std::vector<const algQOPEx*>& list) {
    std::vector<int> out;
    for (const algQOPEx* r : list) {
      for (int n = 1; n <= 12; ++n) {
        if (r == defaultQopEx(n)) out.push_back(n);
      }
    }
    return out;
  };
  // Order matters in these lists, and the mechanisms differ: this one leaves out 7 to 9, which the
  // LDAP list puts first.
  EXPECT_EQ(numbers(gQm2DefaultQops()), (std::vector<int>{1, 2, 3, 4, 5, 6, 10, 11, 12}));
  EXPECT_EQ(numbers(gLdapDefaultQops()), (std::vector<int>{7, 8, 9, 1, 2, 3, 4, 5, 6, 10, 11, 12}));
  EXPECT_EQ(numbers(gJwtDefaultQops()), (std::vector<int>{10, 11, 12, 7, 8, 9, 1, 3, 5, 2, 4, 6}));
  EXPECT_EQ(gQm2DefaultQopsList().front(), "AES-K128_GCM_PKCS5Padding_SHA2_DH-K2048");
  EXPECT_EQ(gJwtDefaultQopsList().front(), "AES-K128_GCM96_PKCS5Padding_SHA2_DH-K2048");

  EXPECT_EQ(gLegacyQop0().cipher, QMGSS_ALG_NAME_Blowfish);
  EXPECT_EQ(gLegacyQop0().mode, QMGSS_MODE_ECB);
  EXPECT_EQ(gLegacyQop1().cipher, QMGSS_ALG_NAME_AES);
  EXPECT_EQ(gLegacyQop1().digest, QMGSS_ALG_NAME_SHA1);
  EXPECT_EQ(gLegacyQop1().mode, QMGSS_MODE_OFB);
  EXPECT_EQ(gLdapLegacyQopInfo().algQop, &gLegacyQop0());
  EXPECT_EQ(gQm2LegacyQopInfo().algQop, &gLegacyQop1());
  EXPECT_EQ(gQm2LegacyQopInfo().mechQop, 0);
}

TEST(QopRecords, PrintWithoutKeyMaterial) {
  // A copy is needed because the table hands out pointers to const records.
  algQOPEx rec = *defaultQopEx(2);
  rec.hashKey = {1, 2, 3};
  // The key {1, 2, 3} may appear only as len=3, so printing a record does not reveal its bytes.
  EXPECT_EQ(qm::Sprintf("%v", rec), "{{1 2 4 128 1 4 0 0 <nil> <nil>} 0 5 2048 len=3}");
}

}  // namespace
}  // namespace hwquelgss
