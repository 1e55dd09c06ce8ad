/*
 * Checks how SQL requests become bytes, from single parcel bodies up to whole framed messages. The
 * larger tests follow the order a request needs: compose the parcels, append the control data,
 * then frame the message with the length that the append step returned. Small builders supply
 * metadata, batches and rows of chosen sizes, and two readers reduce parcels to flavors or bodies
 * for comparison. The last two tests write a framed message to a temporary file and have an
 * external decoder read it, so the expectations there don't rest on this library's own parsing.
 */
#include "quelmarksql/codec/RequestMessage.h"

#include <gtest/gtest.h>

#include <atomic>

#include "quelmarksql/CodecCheck.h"
#include "quelmarksql/wire/ParcelFlavors.h"

namespace quelmarksql {
namespace {

// Reduces a parcel list to its flavor codes in order, so a test can compare the whole sequence at
// once and a missing, extra or misplaced parcel shows up. Every parcel must have a readable
// header, since the result is dereferenced directly.
std::vector<std::uint16_t> flavorsOf(const std::vector<Bytes>& parcels) {
  std::vector<std::uint16_t> out;
  for (const Bytes& p : parcels) out.push_back(readParcelHeader(p)->uCookedFlavor);
  return out;
}

// Takes the header size from the parsed header rather than assuming four bytes, so the body starts
// in the right place whatever header form the parcel uses.
Bytes bodyOf(const Bytes& parcel) {
  auto h = readParcelHeader(parcel);
  return Bytes(parcel.begin() + static_cast<std::ptrdiff_t>(h->uHeaderSize), parcel.end());
}

// With no server features the body stays at its shortest, ten bytes. Read as characters, 0x49,
// 0x42 and 0x59 are 'I', 'B' and 'Y'; 0x26 is 38.
TEST(OptionsParcelBody, DefaultRequestOnPlainServer) {
  RequestComposeSettings rs;
  EXPECT_EQ(composeOptionsParcelBody(rs, ServerFeatures{}),
            (Bytes{0x49, 0x42, 0x00, 0x00, 0x59, 0x00, 0x00, 0x26, 0x00, 0x00}));
}

// The body length is picked by one feature, not added up over all of them. Array support (16)
// together with dynamic result sets (11) gives 16, and fail fast (18) with array gives 18.
// Extended names count from level 2, as level 1 leaves the length at 10. The row limit has to
// exceed 64768 (0xFD00): one byte more gives 21.
TEST(OptionsParcelBody, LengthFollowsFirstMatchingServerFeature) {
  struct Case {
    const char* name;
    ServerFeatures f;
    std::size_t len;
  };
  // Starts from default features and lets the lambda change just the fields a case is about, so
  // each table row shows exactly what sets its length.
  auto with = [](auto set) {
    ServerFeatures f;
    set(f);
    return f;
  };
  const Case cases[] = {
      {"none", {}, 10},
      {"dynamic result sets", with([](auto& f) { f.M_uSPDynamicResultSetsSupport = 1; }), 11},
      {"extended names 2", with([](auto& f) { f.M_uExtendedObjectNamesInParcels = 2; }), 15},
      {"extended names 1", with([](auto& f) { f.M_uExtendedObjectNamesInParcels = 1; }), 10},
      {"struct 2", with([](auto& f) { f.M_uStructSupport = 2; }), 15},
      {"trusted", with([](auto& f) { f.M_uTrustedSQLRequestSupport = 1; }), 15},
      {"independence", with([](auto& f) { f.M_uStatementIndependenceSupport = 1; }), 15},
      {"array", with([](auto& f) { f.M_uArrayDataTypeSupport = 1; f.M_uSPDynamicResultSetsSupport = 1; }), 16},
      {"xml", with([](auto& f) { f.M_uXMLDataTypeAndXQuerySupport = 1; }), 18},
      {"fail fast", with([](auto& f) { f.M_uQMWMFailFastSupport = 1; f.M_uArrayDataTypeSupport = 1; }), 18},
      {"row limit 64768", with([](auto& f) { f.M_uMaxAvailableBytesInResponseRow = 0xFD00; }), 10},
      {"row limit 64769", with([](auto& f) { f.M_uMaxAvailableBytesInResponseRow = 0xFD01; }), 21},
      {"vsd", with([](auto& f) { f.M_uVSDSupport = 1; f.M_uMaxAvailableBytesInResponseRow = 0x10000; }), 22},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(composeOptionsParcelBody(RequestComposeSettings{}, c.f).size(), c.len) << c.name;
  }
}

// Pins each byte by offset, so a shifted or swapped field fails even when the length is right.
// Offsets 6 and 15 are inverted: 'Y' there means UDT transforms or array transforms are switched
// off. The three bodies show it: array off gives 'Y' at 15, neither off gives zero at both, and
// both off give 'Y' at both.
TEST(OptionsParcelBody, EveryByteOfTheFullBody) {
  RequestComposeSettings rs;
  rs.m_bUseLOB = true;
  rs.m_byRPO = 'S';
  rs.m_byLOBSelect = 'S';
  rs.m_byCLOBTranslate = 'U';
  rs.m_bWantSIP = true;
  rs.m_bUseUDTTransforms = true;
  rs.m_byAGKR = 'K';
  rs.m_bProcessingBatchRequest = true;
  rs.m_bUseArrayTransform = false;
  rs.m_bFailFast = true;
  rs.m_bWantBigRows = true;
  ServerFeatures f;
  f.M_uVSDSupport = 1;
  f.M_uSPDynamicResultSetsSupport = 1;
  f.M_uExtendedObjectNamesInParcels = 2;
  f.M_uStatementIndependenceSupport = 1;
  f.M_uQMWMFailFastSupport = 1;
  f.M_uMaxAvailableBytesInResponseRow = 0x100000;
  EXPECT_EQ(composeOptionsParcelBody(rs, f), (Bytes{'M', 'S', 'S', 'U', 'Y', 'Y', 0, 38, 'K', 'Y', 0, 0, 1, 0, 'Y',
                                                    'Y', 0, 'Y', 0, 0, 1, 'Y'}));
  // Without the server's support the flags asked for stay off.
  RequestComposeSettings plain;
  plain.m_bUseArrayTransform = true;
  // VSD support alone already gives the full 22 bytes, so the optional fields are present but
  // zero, and the final byte is 'Y'.
  ServerFeatures vsdOnly;
  vsdOnly.M_uVSDSupport = 1;
  EXPECT_EQ(composeOptionsParcelBody(plain, vsdOnly),
            (Bytes{'I', 'B', 0, 0, 'Y', 0, 0, 38, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 'Y'}));
  plain.m_bUseUDTTransforms = false;
  plain.m_bUseArrayTransform = false;
  EXPECT_EQ(composeOptionsParcelBody(plain, vsdOnly),
            (Bytes{'I', 'B', 0, 0, 'Y', 0, 'Y', 38, 0, 0, 0, 0, 0, 0, 0, 'Y', 0, 0, 0, 0, 0, 'Y'}));
}

// Each partition has its own parcel sequence. Sql opens with an options parcel (85), Monitor sends
// its text without one, and Rushfill without data sends nothing but the response parcel. The
// run-startup parcel (2) replaces the request text (69). Flavor 154 takes the place of 153 when
// LOB use and a LOB select of 'S' come together; LOB use with 'I' keeps 153.
TEST(RequestParcels, ByPartitionWithoutBindValues) {
  RequestComposeSettings rs;
  rs.m_sNativeSQL = "SELECT 1";
  rs.m_uResponseLimit = 1000000;
  ServerFeatures f;
  struct Case {
    Partition p;
    bool prompt, runStartup, lob;
    std::uint8_t lobSelect;
    std::vector<std::uint16_t> flavors;
  };
  const Case cases[] = {
      {Partition::Sql, false, false, false, 'I', {85, 69, 153}},
      {Partition::Sql, false, false, true, 'I', {85, 69, 153}},
      {Partition::Sql, false, false, true, 'S', {85, 69, 154}},
      {Partition::Sql, false, true, false, 'I', {85, 2, 153}},
      {Partition::Console, false, false, false, 'I', {1, 4}},
      {Partition::Console, true, false, false, 'I', {1, 3, 4}},
      {Partition::Rushfill, false, false, false, 'I', {4}},
      {Partition::Export, false, false, false, 'I', {1, 153}},
      {Partition::Monitor, false, false, false, 'I', {69, 153}},
      {Partition::Monitor, false, true, false, 'I', {2, 153}},
  };
  for (const Case& c : cases) {
    // A fresh copy for each case keeps one case's settings from leaking into the next.
    RequestComposeSettings r = rs;
    r.m_bSendRunStartupParcel = c.runStartup;
    r.m_bUseLOB = c.lob;
    r.m_byLOBSelect = c.lobSelect;
    std::uint64_t uRow = 7;
    const auto parcels = composeRequestParcels({&r, &f, c.p, c.prompt, {}, {}}, uRow);
    EXPECT_EQ(flavorsOf(parcels), c.flavors) << static_cast<int>(c.p);
    EXPECT_EQ(uRow, 7u);  // only batches touch it
    const Bytes& last = parcels.back();
    // Console and Rushfill end with a response parcel whose size field is two bytes wide, so the
    // limit of 1000000 cannot fit and goes out as 0xFE50 (65104). The other partitions use four
    // bytes, and 0x000F4240 is the full 1000000.
    if (c.p == Partition::Console || c.p == Partition::Rushfill) {
      EXPECT_EQ(bodyOf(last), (Bytes{0xFE, 0x50}));
    } else {
      EXPECT_EQ(bodyOf(last), (Bytes{0x00, 0x0F, 0x42, 0x40}));
    }
  }
  // Prompt mode: a blank request, then the text with its 16-bit length.
  std::uint64_t uRow = 0;
  const auto prompt = composeRequestParcels({&rs, &f, Partition::Console, true, {}, {}}, uRow);
  EXPECT_EQ(bodyOf(prompt[0]), Bytes{' '});
  EXPECT_EQ(bodyOf(prompt[1]), (Bytes{0, 8, 'S', 'E', 'L', 'E', 'C', 'T', ' ', '1'}));
  EXPECT_EQ(bodyOf(composeRequestParcels({&rs, &f, Partition::Sql, false, {}, {}}, uRow)[1]),
            Bytes(rs.m_sNativeSQL.begin(), rs.m_sNativeSQL.end()));
}

// Names are matched whole and without regard to case. Anything unknown falls back to Sql, as
// "EXPORTS" shows: it is not taken as "EXPORT" with a suffix.
TEST(RequestParcels, PartitionNamesIgnoreCase) {
  EXPECT_EQ(partitionOf("vuvaRev"), Partition::Console);
  EXPECT_EQ(partitionOf("Monitor"), Partition::Monitor);
  EXPECT_EQ(partitionOf("rushfill"), Partition::Rushfill);
  EXPECT_EQ(partitionOf("EXPORT"), Partition::Export);
  EXPECT_EQ(partitionOf("SYX/SQL"), Partition::Sql);
  EXPECT_EQ(partitionOf("EXPORTS"), Partition::Sql);
}

// Wraps all rows into a single bind value at ordinal 1, which is how a batch is told apart from a
// plain row of values. The column count comes from the first row, so all rows need the same width;
// an empty list gives a batch of zero columns.
std::vector<NamedValue> batchOf(std::vector<std::vector<QuelmarkValue>> rows) {
  auto named = std::make_shared<NamedBatchRows>(rows.empty() ? 0 : rows[0].size());
  for (auto& r : rows) named->addRow(r);
  std::vector<NamedValue> out(1);
  out[0].Ordinal = 1;
  out[0].Value = HostValue(HostNamedBatch{named});
  return out;
}

// Describes an INTEGER column of four bytes. The nullable type code is the plain code plus one.
bindMetadata intMd() {
  bindMetadata b;
  b.m_uCookedDataType = T_INTEGER;
  b.m_uNullableDataType = T_INTEGER + 1;
  b.m_uByteCount = 4;
  return b;
}

// A batch sends its bind description once and then repeats the data for each row: 71 is followed
// by 68 twice, or by the pair 142, 143 twice in LOB mode. The SIP description takes two parcels,
// 169 and 170. Monitor sends no description even with SIP on.
TEST(RequestParcels, BindDescriptionAndDataParcels) {
  RequestComposeSettings rs;
  rs.m_sNativeSQL = "INSERT INTO t VALUES (?)";
  ServerFeatures f;
  const bindMetadata md[] = {intMd()};
  const auto batch = batchOf({{newQuelmarkValue(T_INTEGER, {0, 0, 0, 1})}, {newQuelmarkValue(T_INTEGER, {0, 0, 0, 2})}});
  std::uint64_t uRow = 9;
  EXPECT_EQ(flavorsOf(composeRequestParcels({&rs, &f, Partition::Sql, false, batch, md}, uRow)),
            (std::vector<std::uint16_t>{85, 69, 71, 68, 68, 153}));
  // The row number was 9 before the call. A batch that is sent completely resets it to 0.
  EXPECT_EQ(uRow, 0u);
  rs.m_bUseLOB = true;
  rs.m_bSendSIP = true;
  EXPECT_EQ(flavorsOf(composeRequestParcels({&rs, &f, Partition::Sql, false, batch, md}, uRow)),
            (std::vector<std::uint16_t>{85, 69, 169, 170, 142, 143, 142, 143, 153}));
  std::vector<NamedValue> one{NamedValue{"", 1, newQuelmarkValue(T_INTEGER, {0, 0, 0, 3})}};
  EXPECT_EQ(flavorsOf(composeRequestParcels({&rs, &f, Partition::Monitor, false, one, md}, uRow)),
            (std::vector<std::uint16_t>{69, 142, 143, 153}));
  rs.m_bUseLOB = false;
  rs.m_bSendSIP = false;
  EXPECT_EQ(flavorsOf(composeRequestParcels({&rs, &f, Partition::Export, false, one, md}, uRow)),
            (std::vector<std::uint16_t>{1, 71, 68, 153}));
}

// The response parcel is paid for first: 4 header bytes plus a 2-byte size make 6, and rows share
// what is left. A limit of 33 leaves 27, enough for three rows of 9; a limit of 32 leaves 26, so
// two rows go out and the row number becomes 2, the index of the first row still to send.
TEST(RequestParcels, RushfillRowsShareTheRequestBudget) {
  RequestComposeSettings rs;
  ServerFeatures f;
  const bindMetadata md[] = {intMd()};
  // Each data parcel: 4 header + 1 indicator + 4 value = 9 bytes.
  const auto batch = batchOf({{newQuelmarkValue(T_INTEGER, {0, 0, 0, 1})},
                              {newQuelmarkValue(T_INTEGER, {0, 0, 0, 2})},
                              {newQuelmarkValue(T_INTEGER, {0, 0, 0, 3})}});
  struct Case {
    std::uint32_t limit;
    std::size_t nData;
    std::uint64_t row;
  };
  // Every row fitting (0) is told apart from no row fitting at all.
  for (const Case c : {Case{6 + 27, 3, 0}, Case{6 + 26, 2, 2}, Case{6 + 9, 1, 1},
                       Case{6 + 8, 0, RUSHFILL_NO_ROW_FITTED}, Case{3, 0, RUSHFILL_NO_ROW_FITTED}}) {
    rs.m_uRequestLimit = c.limit;
    // Starts at a value no case expects, so the check fails if the call doesn't write the row
    // number.
    std::uint64_t uRow = 99;
    const auto parcels = composeRequestParcels({&rs, &f, Partition::Rushfill, false, batch, md}, uRow);
    // The response parcel is present even when no row fits, and even when the limit of 3 is
    // smaller than that parcel itself.
    EXPECT_EQ(parcels.size(), c.nData + 1) << c.limit;
    EXPECT_EQ(uRow, c.row) << c.limit;
    EXPECT_EQ(readParcelHeader(parcels.back())->uCookedFlavor, PCLRESP);
  }
}

// The control data is appended behind the parcels already in the list, and its length covers the
// start and end parcels but not the response parcel before them. Here that is 8 + 4 + 5 + 9 + 16 +
// 8 = 50. The start and end parcels both carry this total, so it has to be known before either is
// complete.
TEST(ControlData, BlockOrderLengthsAndHeader) {
  const Bytes context = {1, 2, 3, 4, 5};
  ControlDataSettings cds;
  cds.m_bSessionSupportsRNP = true;
  cds.m_bSessionSupportsRedrive = true;
  cds.m_bSessionShouldUseRedrive = true;
  cds.uRedrive = 3;
  cds.uRedriveCapability = 1;
  // Passed as a pointer, so the context bytes must stay alive until the control data has been
  // appended.
  cds.abyContinueContextBody = &context;
  cds.aTokens = {{"s", "tok"}};
  std::vector<Bytes> parcels = {makeParcel(PCLBIGRESP, {})};
  const std::uint32_t uLen = appendControlData(parcels, cds);
  EXPECT_EQ(flavorsOf(parcels), (std::vector<std::uint16_t>{153, 197, 200, 201, 196, 228, 198}));
  const std::uint32_t want = 8 + 4 + 5 + 9 + (4 + 4 + 2 + 1 + 2 + 3) + 8;
  EXPECT_EQ(uLen, want);
  EXPECT_EQ(bodyOf(parcels[1]), (Bytes{0, 0, 0, static_cast<std::uint8_t>(want)}));
  EXPECT_EQ(bodyOf(parcels.back()), bodyOf(parcels[1]));
  EXPECT_EQ(bodyOf(parcels[3]), Bytes{1});

  const Bytes msg = frameRequestMessage(MESSAGE_KIND_START, 77, 5, 6, parcels, uLen);
  // The header must report the same control data length that the append step returned. The ASSERT
  // ends the test before a failed parse could be dereferenced.
  auto h = readMessageHeader(msg);
  ASSERT_TRUE(h.ok());
  EXPECT_EQ(h->uControlDataLength, want);
  EXPECT_EQ(h->uKind, MESSAGE_KIND_START);
  EXPECT_EQ(h->uClass, MESSAGE_CLASS_REQUEST);
  EXPECT_EQ(h->uBodyLength, msg.size() - MESSAGE_HEADER_SIZE);
}

// A redrive level or capability of 0 suppresses the whole block, even when tokens are present.
// Otherwise something has to ask for it: tokens, or RNP from redrive level 2 up. Wanting redrive
// is not enough by itself. Inside the block, 200 follows RNP, while 201 needs level 3 and a
// session that should use redrive.
TEST(ControlData, WhenTheBlockIsSent) {
  struct Case {
    const char* name;
    bool rnp;
    std::uint32_t redrive, capability;
    bool tokens, redriveWanted;
    std::vector<std::uint16_t> flavors;
  };
  const Case cases[] = {
      {"redrive 0", true, 0, 1, true, true, {}},
      {"no capability", true, 3, 0, true, true, {}},
      {"nothing wanted", false, 3, 1, false, true, {}},
      {"rnp with redrive 1", true, 1, 1, false, true, {}},
      {"tokens only", false, 3, 1, true, false, {197, 228, 198}},
      {"tokens and redrive", false, 3, 1, true, true, {197, 201, 228, 198}},
      {"redrive 2 has no redrive parcel", false, 2, 1, true, true, {197, 228, 198}},
      {"rnp redrive 2", true, 2, 1, false, true, {197, 200, 198}},
      {"redrive not to be used", true, 3, 1, false, false, {197, 200, 198}},
  };
  for (const Case& c : cases) {
    ControlDataSettings cds;
    cds.m_bSessionSupportsRNP = c.rnp;
    cds.m_bSessionSupportsRedrive = true;
    cds.m_bSessionShouldUseRedrive = c.redriveWanted;
    cds.uRedrive = c.redrive;
    cds.uRedriveCapability = c.capability;
    if (c.tokens) cds.aTokens = {{"scope", "token"}};
    std::vector<Bytes> parcels;
    const std::uint32_t uLen = appendControlData(parcels, cds);
    EXPECT_EQ(flavorsOf(parcels), c.flavors) << c.name;
    // A returned length of zero has to mean that nothing was appended, because the caller puts
    // this number into the message header.
    EXPECT_EQ(uLen == 0, c.flavors.empty()) << c.name;
  }
}

// Stands in for a session with just the members initControlData uses. The two counters are atomic;
// their starting values differ so a mix-up between them would show.
struct FakeSession {
  std::atomic<std::uint64_t> m_uCryptoNonce{10};
  std::atomic<std::uint32_t> m_uCurrentRequestNumber{20};
  std::uint32_t m_uSessionNumber = 1234;
};

// The nonce is incremented before use, so 10 goes out as 11. An explicit request number is sent as
// given and leaves the session counter alone: after the request numbered 5, NEW_REQUEST_NUMBER
// still yields 21, the step after 20.
TEST(ControlData, InitControlDataUsesTheSessionCounters) {
  FakeSession con;
  ControlDataSettings cds;
  cds.m_bSessionSupportsRNP = true;
  cds.uRedrive = 2;
  cds.uRedriveCapability = 1;
  const Bytes msg = initControlData(con, MESSAGE_KIND_CONTINUE, 5, {makeParcel(PCLCANCEL, {})}, cds);
  auto h = readMessageHeader(msg);
  ASSERT_TRUE(h.ok());
  EXPECT_EQ(h->uKind, MESSAGE_KIND_CONTINUE);
  EXPECT_EQ(h->uRequestNumber, 5u);
  EXPECT_EQ(h->uNonce, 11u);
  EXPECT_EQ(h->uSessionNumber, 1234u);
  EXPECT_EQ(h->uControlDataLength, 8u + 4u + 8u);
  // The parcels begin right after the 52-byte message header. The first is the cancel parcel,
  // flavor 7 with length 4, which is a header with no body.
  EXPECT_EQ(Bytes(msg.begin() + 52, msg.begin() + 56), (Bytes{0x00, 0x07, 0x00, 0x04}));
  const Bytes msg2 = initControlData(con, MESSAGE_KIND_START, NEW_REQUEST_NUMBER, {}, ControlDataSettings{});
  EXPECT_EQ(readMessageHeader(msg2)->uRequestNumber, 21u);
  EXPECT_EQ(readMessageHeader(msg2)->uControlDataLength, 0u);
}

// A four-byte pair count comes first, then each string behind its own two-byte length. An empty
// scope is kept as length 0 so the token after it still lines up. An empty list gives just the
// zero count.
TEST(OAuthTokensBody, PairsWithSixteenBitLengths) {
  const std::pair<std::string, std::string> pairs[] = {{"ab", "xyz"}, {"", "t"}};
  EXPECT_EQ(composeOAuthTokensParcelBody(pairs),
            (Bytes{0, 0, 0, 2, 0, 2, 'a', 'b', 0, 3, 'x', 'y', 'z', 0, 0, 0, 1, 't'}));
  EXPECT_EQ(composeOAuthTokensParcelBody({}), (Bytes{0, 0, 0, 0}));
}

NamedBatchRows rowsOfSizes(std::uint64_t n, const std::vector<std::pair<std::uint64_t, std::uint64_t>>& sized = {}) {
  // Rows of one null VARCHAR of byte count 0 (size 0), except the given (row, size).
  NamedBatchRows rows(1);
  rows.reserve(n);
  QuelmarkValue empty;
  empty.m_uCookedDataType = T_VARCHAR;
  for (std::uint64_t r = 0; r < n; ++r) {
    // addRow receives a mutable span, so each row gets its own copy and the template value stays
    // unchanged.
    QuelmarkValue v = empty;
    rows.addRow(std::span<QuelmarkValue>(&v, 1));
  }
  for (auto [row, size] : sized) rows[row][0] = newQuelmarkValue(T_VARBYTE, Bytes(size, 1));
  return rows;
}

// The result lists row boundaries: it starts at 0, ends at the row count, and each neighbouring
// pair is one segment. An empty batch gives just 0. Count cuts lie on multiples of 16383 and don't
// restart after a size cut: the cut at 16382 is followed by 32766, not 32765.
TEST(BatchSegments, CountAndSizeBoundaries) {
  using V = std::vector<std::uint64_t>;
  EXPECT_EQ(calculateBatchSegmentSizes(rowsOfSizes(0), 100), (V{0}));
  EXPECT_EQ(calculateBatchSegmentSizes(rowsOfSizes(16383), 100), (V{0, 16383}));
  EXPECT_EQ(calculateBatchSegmentSizes(rowsOfSizes(16384), 100), (V{0, 16383, 16384}));
  EXPECT_EQ(calculateBatchSegmentSizes(rowsOfSizes(40000), 100), (V{0, 16383, 32766, 40000}));
  // Row numbers beyond 16 bits.
  EXPECT_EQ(calculateBatchSegmentSizes(rowsOfSizes(70000), 100), (V{0, 16383, 32766, 49149, 65532, 70000}));
  // A size cut on row 16382 takes the place of the count cut at 16383.
  EXPECT_EQ(calculateBatchSegmentSizes(rowsOfSizes(40000, {{0, 10}, {16382, 10}}), 15), (V{0, 16382, 32766, 40000}));
  // Row 0 never causes a cut; a row that alone exceeds the limit is a segment of its own.
  EXPECT_EQ(calculateBatchSegmentSizes(rowsOfSizes(4, {{0, 100}, {1, 1}, {2, 60}, {3, 1}}), 50), (V{0, 1, 2, 3, 4}));
  // Reaching the limit exactly is allowed: rows 0 and 1 add up to 40 and stay together, while row
  // 2 would make 60 and opens a new segment.
  EXPECT_EQ(calculateBatchSegmentSizes(rowsOfSizes(3, {{0, 20}, {1, 20}, {2, 20}}), 40), (V{0, 2, 3}));
  // A null counts with its byte count.
  NamedBatchRows nulls = rowsOfSizes(3);
  // Two nulls of 30 make 60, above the limit of 50, so each row ends up alone.
  for (std::size_t r = 0; r < nulls.size(); ++r) nulls[r][0].m_uByteCount = 30;
  EXPECT_EQ(calculateBatchSegmentSizes(nulls, 50), (V{0, 1, 2, 3}));
}

// The server's own codec reads a Start request built here.
TEST(RequestCodecCrossCheck, ServerDecodesStartRequestWithBindValues) {
  RequestComposeSettings rs;
  rs.m_sNativeSQL = "INSERT INTO t VALUES (?, ?, ?, ?, ?, ?)";
  rs.m_uResponseLimit = 65536;
  ServerFeatures f;
  f.M_uVSDSupport = 1;
  // Values are big-endian bytes with known readings: 0x3FF8 followed by zeros is 1.5, 0x3039 is
  // 12345 and with scale 2 becomes 123.45, and 0x00124FE6 is 1200102, the date 2020-01-02 counted
  // as (year - 1900) * 10000 + month * 100 + day.
  std::vector<NamedValue> row = {
      {"", 1, newQuelmarkValue(T_INTEGER, {0, 0, 0, 42})},
      {"", 2, newQuelmarkValue(T_VARCHAR, {'h', 'e', 'l', 'l', 'o'})},
      {"", 3, QuelmarkValue{}},
      {"", 4, newQuelmarkValue(T_FLOAT, {0x3F, 0xF8, 0, 0, 0, 0, 0, 0})},
      {"", 5, newQuelmarkValue(T_DECIMAL, {0, 0, 0, 0, 0, 0, 0x30, 0x39}, 2)},
      {"", 6, newQuelmarkValue(T_DATE_INTEGER, {0x00, 0x12, 0x4F, 0xE6})},
  };
  // Gives the default-constructed value a type while leaving it null, so the decoder must report
  // null rather than an empty string. Its byte count of 0 matches the third metadata entry.
  QuelmarkValue& nullChar = *row[2].Value.get<QuelmarkValue>();
  nullChar.m_uCookedDataType = T_VARCHAR;
  auto md = [](std::uint16_t c, std::uint64_t n, std::uint8_t p = 0, std::uint8_t s = 0) {
    bindMetadata b;
    b.m_uCookedDataType = c;
    b.m_uNullableDataType = static_cast<std::uint16_t>(c + 1);
    b.m_uByteCount = n;
    b.m_uPrecision = p;
    b.m_uScale = s;
    return b;
  };
  const std::vector<bindMetadata> abmd = {md(T_INTEGER, 4),       md(T_VARCHAR, 5), md(T_VARCHAR, 0),
                                          md(T_FLOAT, 8),         md(T_DECIMAL, 8, 18, 2),
                                          md(T_DATE_INTEGER, 4)};
  ControlDataSettings cds;
  cds.m_bSessionSupportsRNP = true;
  cds.m_bSessionSupportsRedrive = true;
  cds.m_bSessionShouldUseRedrive = true;
  cds.uRedrive = 3;
  cds.uRedriveCapability = 1;
  cds.aTokens = {{"scope", "token"}};

  // Runs all four combinations because the two settings act on different parcels: SIP selects the
  // description form and LOB the data form, with the description also changing from 71 to 146 when
  // LOB is on without SIP.
  for (bool bSIP : {false, true}) {
    for (bool bLOB : {false, true}) {
      rs.m_bSendSIP = bSIP;
      rs.m_bUseLOB = bLOB;
      std::uint64_t uRow = 0;
      auto parcels = composeRequestParcels({&rs, &f, Partition::Sql, false, row, abmd}, uRow);
      const std::uint32_t uLen = appendControlData(parcels, cds);
      const Bytes msg = frameRequestMessage(MESSAGE_KIND_START, 1, 2, 3, parcels, uLen);
      codeccheck::TempFile file(msg);
      int status = -1;
      const auto lines = codeccheck::runCodecCheck({"decode-request", file.path}, &status);
      ASSERT_EQ(status, 0) << (lines.empty() ? "" : lines.back());
      const std::string bodyLen = std::to_string(msg.size() - 52);
      // The decoded row is the same in all four modes; only the encoding around it changes. The
      // DECIMAL byte count reads 8 with SIP and 0 without, while precision and scale arrive either
      // way. want_sip stays False throughout because the test sets m_bSendSIP, which is separate
      // from m_bWantSIP.
      const std::vector<std::string> want = {
          "header class=1 kind=5 request=3 body_len=" + bodyLen + " actual_body=" + bodyLen +
              " cd_len=" + std::to_string(uLen),
          bSIP ? (bLOB ? "flavors 85 69 169 170 142 143 153 197 200 201 228 198"
                       : "flavors 85 69 169 170 68 153 197 200 201 228 198")
               : (bLOB ? "flavors 85 69 146 142 143 153 197 200 201 228 198"
                       : "flavors 85 69 71 68 153 197 200 201 228 198"),
          std::string("options len=22 lob=") + (bLOB ? "True" : "False") + " rpo=B want_sip=False",
          "text INSERT INTO t VALUES (?, ?, ?, ?, ?, ?)",
          "param raw=497 bytes=4 prec=0 scale=0",
          "param raw=449 bytes=5 prec=0 scale=0",
          "param raw=449 bytes=0 prec=0 scale=0",
          "param raw=481 bytes=8 prec=0 scale=0",
          std::string("param raw=485 bytes=") + (bSIP ? "8" : "0") + " prec=18 scale=2",
          "param raw=753 bytes=4 prec=0 scale=0",
          "row [42, \"hello\", null, 1.5, \"123.45\", \"2020-01-02\"]",
          "resp flavor=153 limit=65536",
          "control 197 200 201 228 198 total=" + std::to_string(uLen) + " start=" + std::to_string(uLen) +
              " end=" + std::to_string(uLen),
      };
      EXPECT_EQ(lines, want) << "sip=" << bSIP << " lob=" << bLOB;
    }
  }
}

// Sends three batch rows under one description and checks that null and empty survive as different
// things: row 0 has an empty VARBYTE and row 1 a null INTEGER.
TEST(RequestCodecCrossCheck, ServerDecodesBatchSegmentRows) {
  RequestComposeSettings rs;
  rs.m_sNativeSQL = "INSERT INTO t VALUES (?, ?)";
  rs.m_uResponseLimit = 1000;
  ServerFeatures f;
  std::vector<std::vector<QuelmarkValue>> rows;
  // Row i holds the integer 256 + i and i bytes of 0xAB, so the decoder should print 256 with "",
  // null with "ab", and 258 with "abab".
  for (int i = 0; i < 3; ++i) {
    QuelmarkValue nullInt;
    nullInt.m_uCookedDataType = T_INTEGER;
    nullInt.m_uByteCount = 4;
    rows.push_back({i == 1 ? nullInt : newQuelmarkValue(T_INTEGER, {0, 0, 1, static_cast<std::uint8_t>(i)}),
                    newQuelmarkValue(T_VARBYTE, Bytes(static_cast<std::size_t>(i), 0xAB))});
  }
  bindMetadata a = intMd(), b;
  b.m_uCookedDataType = T_VARBYTE;
  b.m_uNullableDataType = T_VARBYTE + 1;
  // Two bytes is the longest VARBYTE value among the rows, the one in row 2.
  b.m_uByteCount = 2;
  const std::vector<bindMetadata> abmd = {a, b};
  std::uint64_t uRow = 0;
  const auto parcels = composeRequestParcels({&rs, &f, Partition::Sql, false, batchOf(rows), abmd}, uRow);
  // No control data was appended, so the length passed is 0 and the decoder reports cd_len=0.
  const Bytes msg = frameRequestMessage(MESSAGE_KIND_START, 1, 2, 3, parcels, 0);
  codeccheck::TempFile file(msg);
  int status = -1;
  const auto lines = codeccheck::runCodecCheck({"decode-request", file.path}, &status);
  ASSERT_EQ(status, 0) << (lines.empty() ? "" : lines.back());
  const std::vector<std::string> want = {
      "header class=1 kind=5 request=3 body_len=" + std::to_string(msg.size() - 52) +
          " actual_body=" + std::to_string(msg.size() - 52) + " cd_len=0",
      "flavors 85 69 71 68 68 68 153",
      "options len=10 lob=False rpo=B want_sip=False",
      "text INSERT INTO t VALUES (?, ?)",
      "param raw=497 bytes=4 prec=0 scale=0",
      "param raw=689 bytes=2 prec=0 scale=0",
      "row [256, \"\"]",
      "row [null, \"ab\"]",
      "row [258, \"abab\"]",
      "resp flavor=153 limit=1000",
  };
  EXPECT_EQ(lines, want);
}

}  // namespace
}  // namespace quelmarksql
