/*
 * Checks how status codes turn into text, how errors carry their stack and cause, and how the
 * tracer and hex dump write to the log. The table tests compare the major and minor tables with
 * the values expected here, and the format tests then check the strings built from those tables.
 * Later tests go one level up, to a whole status with an error inside, whose text must begin with
 * the same string the formatter gives. Expected strings are compared in full in most places, so a
 * change of wording, spacing or order in the library shows up here.
 */
#include "hwquelgss/QmgssStatus.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "hwquelgss/MajorStatus.h"
#include "hwquelgss/MinorStatus.h"
#include "hwquelgss/MinorStatusConst.h"
#include "hwquelgss/TestLogger.h"
#include "hwquelgss/Alg.h"
#include "quelmarksql/base/Log.h"

namespace hwquelgss {
namespace {

// The other half of the status stays zero and the error empty, so the result depends on the major
// code alone.
std::string Major(std::uint32_t major) { return formatMajorStatusErrOnly(QmgssStatus{major, 0, {}}); }
std::string Minor(std::uint32_t minor) { return formatMinorStatusErrOnly(QmgssStatus{0, minor, {}}); }

// Looks up one text from each part of the code: routine errors, calling errors, supplemental bits.
// Bits without a meaning of their own still have an entry, numbered by position, so 0x20 is bit 5
// and 0x8000 is bit 15. A value outside the table gives a null pointer, not a placeholder text;
// the placeholder comes from the formatter.
TEST(MajorStatus, TableHasThe39TextsOfTheLayout) {
  const auto& table = MajorStatusTable();
  ASSERT_EQ(table.size(), 39u);
  EXPECT_EQ(*MajorStatusText(GSS_S_FAILURE), "Failure");
  EXPECT_EQ(*MajorStatusText(GSS_S_CONTINUE), "Continue");
  EXPECT_EQ(*MajorStatusText(GSS_S_CALL_BAD_STRUCTURE), "Bad structure");
  EXPECT_EQ(*MajorStatusText(GSS_S_BAD_MIC), "Bad MIC");
  EXPECT_EQ(*MajorStatusText(GSS_S_NAME_NOT_MN), "Name not mechanism name");
  EXPECT_EQ(*MajorStatusText(GSS_S_UNSEQ_TOKEN), "Unsequenced token");
  EXPECT_EQ(*MajorStatusText(0x20), "UNUSED SUPPLEMENTAL BIT 5");
  EXPECT_EQ(*MajorStatusText(0x8000), "UNUSED SUPPLEMENTAL BIT 15");
  EXPECT_EQ(MajorStatusText(0x140000), nullptr);
  EXPECT_EQ(MajorStatusText(0x4000000), nullptr);
}

TEST(MajorStatus, FormatsEveryFieldInOrder) {
  // The code splits into a calling error in the top byte, a routine error in the next byte and
  // supplemental bits in the low 16, printed in that order. 0x1080000 is calling error 1 with
  // routine error 8, and so gives two bracketed texts. A routine field of zero prints [Successful]
  // even beside a calling error. 0x4BF has bits 0 to 5, 7 and 10 set, which gives the eight texts
  // after [Successful].
  const struct {
    std::uint32_t major;
    const char* text;
  } cases[] = {
      {0, "majorStatus=0 (0x0) [Successful]"},
      {1, "majorStatus=1 (0x1) [Successful][Continue needed]"},
      {0xD0000, "majorStatus=851968 (0xD0000) [Failure]"},
      {0x1000000, "majorStatus=16777216 (0x1000000) [Inaccessible read][Successful]"},
      {0x4000000, "majorStatus=67108864 (0x4000000) [UNKNOWN CALLING ERROR][Successful]"},
      {0x140000, "majorStatus=1310720 (0x140000) [UNKNOWN MAJORSTATUS ERROR]"},
      {0x8000, "majorStatus=32768 (0x8000) [Successful][UNUSED SUPPLEMENTAL BIT 15]"},
      {0x1080000, "majorStatus=17301504 (0x1080000) [Inaccessible read][No context]"},
      {DAVUDOR_MECHUNAVAILABLE,
       "majorStatus=1215 (0x4BF) [Successful][Continue needed][Duplicate token][Old token][Unsequenced token]"
       "[Gap token][UNUSED SUPPLEMENTAL BIT 5][UNUSED SUPPLEMENTAL BIT 7][UNUSED SUPPLEMENTAL BIT 10]"},
  };
  for (const auto& c : cases) EXPECT_EQ(Major(c.major), c.text) << c.major;
}

// The keys of the minor table, as runs of consecutive codes.
constexpr const char* kMinorRuns =
    "0x00000000-0x0000000A, 0x00000010-0x00000011, 0x0000001A-0x0000001B, 0x21000064, 0x210000CE-0x210000D3, "
    "0x21000118-0x2100011B, 0x21000125-0x21000126, 0x21000128, 0x2100012A, 0x23000190, 0x230001A4, 0x230001A8, "
    "0x230001F4, 0x23000258, 0x23000276, 0x2300027B, 0x230002BC, 0x230002BE, 0x230003E8-0x230003E9, 0x2300044C, "
    "0x23000463, 0x240000C8, 0x24000129-0x2400012A, 0x6100012C, 0x96C73A01-0x96C73A1D, 0x96C73A1F-0x96C73A34, "
    "0x96C73A3C-0x96C73A51, 0x96C73A80-0x96C73AFA, 0xA10000D8, 0xA10000FD, 0xA10000FF, 0xA1000101, 0xA100012B, "
    "0xA300019A-0xA300019B, 0xA3000229-0xA300022A, 0xA300028F, 0xA3000403, 0xA3000460-0xA3000461, "
    "0xE1000065-0xE100007F, 0xE1000081-0xE100009A, 0xE100009C-0xE10000CD, 0xE10000D4-0xE10000D7, "
    "0xE10000D9-0xE10000FC, 0xE10000FE, 0xE1000100, 0xE1000102-0xE100010E, 0xE1000116-0xE1000117, "
    "0xE100011C-0xE1000124, 0xE1000127, 0xE100012D-0xE1000134, 0xE300010F-0xE3000115, 0xE3000191-0xE3000199, "
    "0xE300019C-0xE30001A3, 0xE30001A5-0xE30001A7, 0xE30001A9-0xE30001B7, 0xE30001F5-0xE3000228, "
    "0xE300022B-0xE3000234, 0xE3000259-0xE3000275, 0xE3000277-0xE300027A, 0xE300027C-0xE300028E, 0xE3000290, "
    "0xE30002BD, 0xE30002BF-0xE3000301, 0xE30003F2-0xE30003FA, 0xE30003FC-0xE3000402, 0xE3000406-0xE3000414, "
    "0xE300041A-0xE300041E, 0xE3000424-0xE300042D, 0xE300044D-0xE300045F, 0xE3000462, 0xE3000464-0xE3000477, "
    "0xE3000479-0xE300047F, 0xE40000C9-0xE40000EE, 0xE40000F0-0xE4000100, 0xE4000104-0xE4000117, "
    "0xE4000119-0xE400011F, 0xE4000122-0xE4000128, 0xE400012B-0xE4000178, 0xE400017C-0xE40001A4";

// Turns the run list into single codes, in the order written. An item without a dash is a run of
// one. Items after the first begin with a blank, which stoul skips, and base 16 accepts the 0x
// prefix.
std::vector<std::uint32_t> ExpandRuns(const std::string& runs) {
  std::vector<std::uint32_t> out;
  std::stringstream ss(runs);
  std::string item;
  while (std::getline(ss, item, ',')) {
    const auto dash = item.find('-');
    const std::uint32_t first = static_cast<std::uint32_t>(std::stoul(item.substr(0, dash), nullptr, 16));
    const std::uint32_t last =
        dash == std::string::npos ? first : static_cast<std::uint32_t>(std::stoul(item.substr(dash + 1), nullptr, 16));
    // The counter is 64 bits wide so that the loop would also end for a run reaching 0xFFFFFFFF,
    // where a 32-bit counter would wrap to zero.
    for (std::uint64_t c = first; c <= last; ++c) out.push_back(static_cast<std::uint32_t>(c));
  }
  return out;
}

// Compares by position, so the table must hold the same keys in the same ascending order as the
// runs, not merely the same set.
TEST(MinorStatus, TableHoldsExactlyThe960KeysOfTheRuns) {
  const std::vector<std::uint32_t> keys = ExpandRuns(kMinorRuns);
  ASSERT_EQ(keys.size(), 960u);
  const auto& table = MinorStatusTable();
  // Must stop the test on a mismatch, because the loop below indexes the table by the positions of
  // the expected keys.
  ASSERT_EQ(table.size(), 960u);
  for (std::size_t i = 0; i < keys.size(); ++i) {
    EXPECT_EQ(table[i].first, keys[i]) << i;
    EXPECT_FALSE(table[i].second.empty()) << std::hex << keys[i];
  }
  // Most of these sit right at the edge of a run: 0x0B follows the first one, and 0x96C73A1E is
  // the single gap between 0x96C73A1D and 0x96C73A1F. A lookup that returned the nearest key would
  // fail here.
  for (std::uint32_t absent : {1201u, 1215u, 1216u, 0x0000000Bu, 0x96C73A00u, 0x96C73A1Eu, 0xE1000080u, 0xE4000129u}) {
    EXPECT_EQ(MinorStatusText(absent), nullptr) << std::hex << absent;
  }
}

// The texts are compared character by character, unusual spellings and final full stops included.
// Rewording an entry in the library therefore means changing its row here too.
TEST(MinorStatus, QuotedTextsAreVerbatim) {
  const struct {
    std::uint32_t code;
    const char* text;
  } rows[] = {
      {QMRK_S_COMPLETE, "Successful"},
      {QMRK_S_CONTINUE_NEEDED, "Continue needed. Application needs to call this API again with a new input token."},
      {QMRK_ERR_INVALID_INPUT, "Error while checking an input parameter."},
      {QMRK_JWT_ERR_MISSING_PREFIX, "The logdata value is missing the expected token= prefix for the JWT."},
      {QMGSS_S_COMPLETE, "Successful"},
      {QMGSS_S_COMPLETE_AND_CONTINUE_FOR_CLIENT_LOGDATA,
       "Context is setup successfully and continuing for the client's logdata."},
      {QMGSS_ERR_FTN_NOT_AVAIL_FOR_MECH, "This function is not available for the requested security mechanism"},
      {QMGSS_ERR_BAD_MECH, "The mech index was invalid or out of range."},
      {QMGSS_ERR_INVALID_CONTEXT, "Invalid or null security context."},
      {QMGSS_ERR_DISABLE_MECH, "This mechanism has failed to initialize properly and will be disabled."},
      {QMGSS_ERR_FEDERATION_NOT_CONFIGURED, "Federated authentication is not configured/enabled."},
      {ALG_S_SUCCESS, "This algorithm function call was successful."},
      {QM2_S_COMPLETE, "Successful"},
      {QM2_S_CONTINUE_NEEDED, "Continue needed. Application needs to call this API again with a new input token."},
      {QM2_ERR_NOT_QM2_CODE, "The status code passed doesn't delong to QM2 mechanism."},
      {QM2_ERR_INT_FAILURE, "QM2 internal failure."},
      {QM2_ERR_TRAILERERROR, "QM2 Trailer Generation Failed."},
      {GSSP2GSS_S_COMPLETE, "Successful."},
      {GSSP2GSS_S_COMPLETE_AND_CONTINUE_FOR_SERVER_RESPONSE, "Successful and continuing for the server response."},
      {JWT_ERR_INT_FAILURE, "JWT internal failure."},
      {0x96C73A01, "CLIENT ENTRY IN KERBEROS DATABASE HAS EXPIRED"},
      {0x96C73A3C, "GENERIC ERROR"},
      {ALG_ERR_AES_INVALID_PARAMETER, "An invalid (likely NULL) parameter was passed to an AES function call."},
      {ALG_ERR_AES_INSUFFCIENT_KEY, "The AES key passed is smaller than the key length specified"},
      {ALG_ERR_SHA_INVALID_DIGEST, "The SHA1, SHA256 or SHA512 digest verification failed"},
      {ALG_ERR_DIGEST_KEY_NOT_INTIALIZED, "Error occured when verifying key to generate HMAC."},
      {ALG_ERR_DH_ERROR_INVALID_PARAMETER, "A NULL or invalid parameter was passed"},
      {QMGSS_ERR_ASN_TAG_INVALID, "QMGSS ASN.1 tag is invalid."},
      {0xE3000454, "Empty ServerInfoToken"},
      {0xE30002DC, "Failed to the client whose version is prior to 12.0."},
      {QMGSS_ERR_CANT_INIT_SEC_CONTEXT, "qmgss_init_sec_context was not able to initialize a security context"},
  };
  for (const auto& row : rows) {
    const std::string* text = MinorStatusText(row.code);
    ASSERT_NE(text, nullptr) << std::hex << row.code;
    EXPECT_EQ(*text, row.text) << std::hex << row.code;
  }
}

TEST(MinorStatus, KerberosTextsAreUpperCase) {
  // The range also spans codes that have no entry, such as 0x96C73A1E, and those are skipped. Only
  // the letters a to z are refused, so digits and punctuation pass.
  for (std::uint32_t code = 0x96C73A01; code <= 0x96C73AFA; ++code) {
    const std::string* text = MinorStatusText(code);
    if (text == nullptr) continue;
    for (char ch : *text) EXPECT_FALSE(ch >= 'a' && ch <= 'z') << std::hex << code << ": " << *text;
  }
}

// Top nibble 2 gives SUCCESS, 6, 9 and E give ERROR, and A gives WARNING. Nibble 0 does not settle
// it: codes 0 and 1 are successes, while 2 and the unknown 1201 are errors. An unknown code still
// gets a full line, with a fixed text in place of the table's.
TEST(MinorStatus, SeverityWordFollowsTheTopNibble) {
  const struct {
    std::uint32_t minor;
    const char* text;
  } cases[] = {
      {1, "minorStatus=1 (0x1) SUCCESS: Continue needed. Application needs to call this API again with a new input "
          "token."},
      {2, "minorStatus=2 (0x2) ERROR: Internal failure."},
      {0xE100010B, "minorStatus=3774873867 (0xE100010B) ERROR: Invalid or null security context."},
      {1201, "minorStatus=1201 (0x4B1) ERROR: UNKNOWN MINORSTATUS CODE"},
      {0x240000C8, "minorStatus=603979976 (0x240000C8) SUCCESS: This algorithm function call was successful."},
  };
  for (const auto& c : cases) EXPECT_EQ(Minor(c.minor), c.text);
  EXPECT_NE(Minor(0xA1000101).find(" WARNING: "), std::string::npos);
  EXPECT_NE(Minor(0x6100012C).find(" ERROR: "), std::string::npos);
  EXPECT_NE(Minor(0x96C73A01).find(" ERROR: "), std::string::npos);
  EXPECT_NE(Minor(0).find(" SUCCESS: Successful"), std::string::npos);
}

TEST(QmgssStatus, CombinedTextsAndRecordForm) {
  const QmgssStatus st{GSS_S_FAILURE, QMGSS_ERR_INVALID_CONTEXT, {}};
  EXPECT_EQ(formatQmgssStatusErrOnly(st),
            "majorStatus=851968 (0xD0000) [Failure] minorStatus=3774873867 (0xE100010B) ERROR: Invalid or null "
            "security context.");
  // The located form starts with the file and line of its caller, so the formatQmgssStatus call
  // has to stay on the line directly after this one.
  const int line = __LINE__ + 1;
  const std::string located = formatQmgssStatus(st);
  EXPECT_EQ(located, "QmgssStatus_test.cpp:" + std::to_string(line) + " " + formatQmgssStatusErrOnly(st));
  // The record form prints the raw decimal numbers and the error's text without consulting the
  // tables; an empty error prints as <nil>.
  EXPECT_EQ(qm::Sprintf("%v", QmgssStatus{0, 3825205540u, qm::Error::New("bad")}), "{0 3825205540 bad}");
  EXPECT_EQ(qm::Sprintf("%v", QmgssStatus{}), "{0 0 <nil>}");
}

TEST(QmgssStatus, VersionIs20000) {
  EXPECT_EQ(HwQuelGSSMajorVersion, 20);
  EXPECT_EQ(HwQuelGSSMinorVersion, 0);
  EXPECT_EQ(HwQuelGSSMaintVersion, 0);
  EXPECT_EQ(HwQuelGSSEfixVersion, 0);
}

TEST(QmgssError, MessageStackAndCause) {
  // An empty cause must leave no "Caused by" part behind.
  const qm::Error plain = qmgssError(qm::Error(), "outer");
  EXPECT_EQ(plain.Text().rfind("outer", 0), 0u);
  EXPECT_EQ(plain.Text().find("Caused by"), std::string::npos);
  // Every line after the message is one frame: " at <function> <file>:<line>", at most 64 of them.
  std::stringstream lines(plain.Text());
  std::string line;
  std::getline(lines, line);
  int frames = 0;
  while (std::getline(lines, line)) {
    ++frames;
    EXPECT_EQ(line.rfind(" at ", 0), 0u) << line;
    EXPECT_NE(line.find(':'), std::string::npos) << line;
  }
  EXPECT_LE(frames, 64);
  // The frame checks run only if a stack was captured, so a build that yields no frames still
  // passes.
  if (frames > 0) {
    // The stack starts with the caller of qmgssError.
    std::stringstream again(plain.Text());
    // The first getline drops the message, the second reads the top frame.
    std::getline(again, line);
    std::getline(again, line);
    EXPECT_NE(line.find("MessageStackAndCause"), std::string::npos) << line;
    EXPECT_NE(line.find("QmgssStatus_test.cpp:"), std::string::npos) << line;
  }

  const qm::Error cause = qm::Error::New("first line\nsecond line");
  const qm::Error chained = qmgssError(cause, "outer");
  const std::string text = chained.Text();
  // The cause comes last, after the frames, and keeps its own line break, so it is matched as a
  // tail of the text.
  const std::string tail = "\nCaused by first line\nsecond line";
  // Without this stop, a shorter text would make the unsigned subtraction below wrap and substr
  // throw.
  ASSERT_GE(text.size(), tail.size());
  EXPECT_EQ(text.substr(text.size() - tail.size()), tail);
  EXPECT_EQ(text.rfind("outer", 0), 0u);
}

// The error inside the status opens with the formatted status itself, so the error's text alone
// still shows both codes.
TEST(QmgssStatus, FailureStatusCarriesItsTextAndCause) {
  const QmgssStatus st = qmgssStatus(GSS_S_FAILURE, QMGSS_ERR_ERROR_DECODING_QOP_PARCEL, qm::Error::New("inner"));
  EXPECT_EQ(st.Major, GSS_S_FAILURE);
  EXPECT_EQ(st.Minor, QMGSS_ERR_ERROR_DECODING_QOP_PARCEL);
  EXPECT_EQ(st.Err.Text().rfind(formatQmgssStatusErrOnly(st), 0), 0u);
  EXPECT_NE(st.Err.Text().find("\nCaused by inner"), std::string::npos);
}

TEST(QmgssTrace, WritesEnterAndLeaveOnlyWhenTracing) {
  // The inner braces end the tracer's life before the check, since the leave line is written on
  // destruction. The last block has no expectation: it passes if a tracer with a null logger can
  // be built and destroyed.
  testing::RecordingLogger on(true, false);
  { QmgssTrace t(&on, "op"); }
  EXPECT_EQ(on.trace, (std::vector<std::string>{"> enter op", "< leave op"}));
  testing::RecordingLogger off(false, false);
  { QmgssTrace t(&off, "op"); }
  EXPECT_TRUE(off.trace.empty());
  { QmgssTrace t(nullptr, "op"); }
}

// Compares before appending, so lengths 0 to 40 are covered, the empty dump included. The values
// step by 7 and wrap past 255 (n = 33 gives 5), which mixes printable and unprintable bytes.
TEST(AlgHexDump, SameLayoutAsTheDriverLog) {
  std::vector<std::uint8_t> data;
  for (int n = 0; n <= 40; ++n) {
    EXPECT_EQ(algHexDump(data), quelmarksql::hexDump(data)) << n;
    data.push_back(static_cast<std::uint8_t>(n * 7 + 30));
  }
}

}  // namespace
}  // namespace hwquelgss
