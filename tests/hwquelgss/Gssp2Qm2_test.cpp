// The QM2 context step by step, against the simulated server's QM2 side
// where a real server token is needed.
#include "hwquelgss/Gssp2Qm2.h"

#include <gtest/gtest.h>

#include "hwquelgss/GsspQop.h"
#include "hwquelgss/MajorStatus.h"
#include "hwquelgss/MinorStatusConst.h"
#include "hwquelgss/QmrkTestSupport.h"
#include "hwquelgss/TestLogger.h"

namespace hwquelgss {
namespace {

using testing::QM2Peer;
using testing::RecordingLogger;
using testing::Spaced;
using testing::ToHex;

// Holds what one call of gsspInitSecContext hands back. StepOf makes a new Step for each call, so
// an output the context leaves unset reads as zero, false or empty and not as the previous call's
// value.
struct Step {
  QmgssStatus st;
  std::uint32_t flags = 0, time = 0;
  bool trailer = false;
  Bytes out;
};

Step StepOf(qm2SecContext& ctx, ByteSpan in) {
  Step s;
  s.st = ctx.gsspInitSecContext("", in, s.flags, s.time, s.trailer, s.out);
  return s;
}

// The shared pointer is copied out of a temporary map, so the record outlives that map. The bypass
// flag has to be in desiredServices before the record is handed to the constructor, which is why
// it is set here and not in the test.
std::shared_ptr<mechanismInfo> Qm2Record(bool bypass = false) {
  auto mi = makeMechanismInfoMap().at(gQm2MechOid);
  if (bypass) mi->desiredServices |= QMGSS_C_CI_BYPASS_FLAG;
  return mi;
}

TEST(Gssp2Qm2Test, FirstToken) {
  RecordingLogger log;
  qm2SecContext ctx(&log, Qm2Record());
  EXPECT_TRUE(ctx.cI.replay && ctx.cI.sequence);
  const Step s = StepOf(ctx, {});
  EXPECT_EQ(s.st.Major, GSS_S_CONTINUE_NEEDED);
  EXPECT_EQ(s.st.Minor, QM2_S_CONTINUE_NEEDED);
  EXPECT_TRUE(s.trailer);
  // These are the GSS-API bits for confidentiality (0x10) and integrity (0x20). Protection ready
  // (0x80) and transferable (0x100) join them at completion, which gives 0x1B0.
  EXPECT_EQ(s.flags, 0x30u);
  EXPECT_EQ(s.time, 0xFFFFFFFFu);
  // The 150 bytes are 16 of header, 64 of init block and 70 of cipher suites. The big-endian
  // length in header bytes 4 to 7 counts what follows the header, 0x86 = 134 = 64 + 70, and byte
  // 23 of the init block gives the 70 again. A longer suite list therefore changes both numbers.
  ASSERT_EQ(s.out.size(), 150u);
  EXPECT_EQ(Bytes(s.out.begin(), s.out.begin() + 16), Spaced("01 01 01 00 00000086 00000015 00 000000"));
  Bytes init(64);
  init[0] = 20;
  init[23] = 70;
  EXPECT_EQ(Bytes(s.out.begin() + 16, s.out.begin() + 80), init);
  EXPECT_EQ(Bytes(s.out.begin() + 80, s.out.end()), composeCipherSuites());
  EXPECT_EQ(ctx.completionStatus, QM2_CTX_SEND_KEYS);
  EXPECT_EQ(log.trace.front(), "> enter gsspInitSecContext " + ctx.String());
  EXPECT_EQ(log.trace.back(), "< leave gsspInitSecContext " + ctx.String());
  EXPECT_EQ(ctx.String().rfind("qm2SecContext:0x", 0), 0u);
}

// The first token as the security layer sends it: with the trailer.
Bytes WithTrailer(const Bytes& token, const mechanismInfo& mi) {
  Bytes t = token, trailer;
  // EXPECT and not ASSERT, because the fatal macros return without a value and so compile only in
  // functions returning void.
  EXPECT_EQ(mi.buildTrailer(nullptr, trailer).Major, 0u);
  t.insert(t.end(), trailer.begin(), trailer.end());
  return t;
}

TEST(Gssp2Qm2Test, KeyExchangeWithVerdict) {
  // The expected values follow bit 0 of caps. With it (0x15, 0x05) the key token has version 3 and
  // the final flags gain replay 0x4 and sequence 0x8, so 0x1B0 + 0xC = 0x1BC. Without it (0x14)
  // the version is 1 and the flags stay 0x1B0. With verify the exchange takes one more step, the
  // server's verdict on the keys.
  struct Case {
    unsigned caps;
    bool verify;
    std::uint8_t keyVersion;
    std::uint32_t doneFlags;
  };
  for (const Case& c : {Case{0x15, true, 3, 0x1BC}, Case{0x14, false, 1, 0x1B0}, Case{0x05, true, 3, 0x1BC}}) {
    SCOPED_TRACE(c.caps);
    QM2Peer peer(c.caps, "-", c.verify);
    qm2SecContext ctx(nullptr, Qm2Record());
    const Step first = StepOf(ctx, {});
    const Bytes server = peer.AskBytes("FIRST " + ToHex(WithTrailer(first.out, *ctx.mechInfo)));
    const Step keys = StepOf(ctx, server);
    EXPECT_EQ(ctx.peerCapabilities, c.caps);
    // Fatal, since the ranges below index into the token. The 256 bytes after the header match its
    // length field, 00000100.
    ASSERT_EQ(keys.out.size(), 16u + 256u);
    EXPECT_EQ(keys.out[0], c.keyVersion);
    EXPECT_EQ(Bytes(keys.out.begin() + 1, keys.out.begin() + 16), Spaced("01 02 00 00000100 0000000000000000"));
    EXPECT_FALSE(keys.trailer);
    EXPECT_TRUE(ctx.cI.protReady);
    // The keys are ready before the verdict arrives, and the sequence counter already stands at 1
    // where capability 1 is agreed. Without that capability it stays 0.
    EXPECT_EQ(ctx.cI.mySeqNum, (c.caps & 1) ? 1u : 0u);
    const Bytes verdict = peer.AskBytes("NEXT " + ToHex(keys.out));
    if (c.verify) {
      EXPECT_EQ(keys.st.Major, GSS_S_CONTINUE_NEEDED);
      EXPECT_EQ(ctx.completionStatus, QM2_CTX_VERIFY_KEY);
      EXPECT_FALSE(ctx.gsspIsEstablished());
      ASSERT_EQ(verdict, Bytes{0});
      const Step done = StepOf(ctx, verdict);
      EXPECT_EQ(done.st.Major, GSS_S_COMPLETE);
      EXPECT_EQ(done.st.Minor, QM2_S_COMPLETE);
      EXPECT_EQ(done.flags, c.doneFlags);
      EXPECT_TRUE(done.out.empty());
    } else {
      EXPECT_EQ(keys.st.Major, GSS_S_COMPLETE);
      EXPECT_EQ(keys.flags, c.doneFlags);
    }
    EXPECT_TRUE(ctx.gsspIsEstablished());
    // A call on an established context returns COMPLETE and sends nothing, even when the input is
    // a byte other than the accepting verdict 0.
    const Step again = StepOf(ctx, Bytes{1});
    EXPECT_EQ(again.st.Major, GSS_S_COMPLETE);
    EXPECT_TRUE(again.out.empty());

    // A successful wrap reports QM2's own success code.
    std::int32_t conf = 0;
    Bytes token;
    const QmgssStatus w = ctx.gsspWrap(1, 0, Spaced("01 02 03"), conf, token);
    if ((c.caps & 1) == 0) {
      // Without capability 1 the new format would travel under version-1
      // headers, without sequence numbers: the wrap refuses.
      EXPECT_EQ(w.Major, GSS_S_FAILURE);
      EXPECT_NE(w.Err.Text().find("without UNIQUEIVKEYEDMIC"), std::string::npos) << w.Err.Text();
      EXPECT_TRUE(token.empty());
      continue;
    }
    EXPECT_EQ(w.Major, 0u);
    EXPECT_EQ(w.Minor, QM2_S_COMPLETE);
    EXPECT_EQ(peer.Ask("UNWRAP " + ToHex(token)), "OK 0 1 010203");
  }
}

TEST(Gssp2Qm2Test, StepFailuresKeepTheState) {
  QM2Peer peer(0x15);
  qm2SecContext ctx(nullptr, Qm2Record());
  const Step first = StepOf(ctx, {});
  const Bytes server = peer.AskBytes("FIRST " + ToHex(WithTrailer(first.out, *ctx.mechInfo)));
  // Byte 11 is the low byte of the big-endian capability word in bytes 8 to 11. Taking 0x04 out of
  // 0x15 leaves 0x11.
  Bytes noCap4 = server;
  noCap4[11] = 0x11;
  Bytes bigLengths = Bytes(server.begin(), server.begin() + 80);
  Bytes truncatedQops(server.begin(), server.end() - 1);
  struct Case {
    const char* name;
    Bytes in;
  };
  const Case cases[] = {
      {"empty", {}},
      {"79 bytes", Bytes(server.begin(), server.begin() + 79)},
      {"80 bytes with lengths", bigLengths},
      {"version 2", [&] { Bytes b = server; b[0] = 2; return b; }()},
      {"message type 1", [&] { Bytes b = server; b[1] = 1; return b; }()},
      {"length below 64", [&] { Bytes b = server; b[4] = b[5] = b[6] = 0; b[7] = 63; return b; }()},
      {"no enhanced QOP", noCap4},
      {"QOP list cut", truncatedQops},
  };
  // All cases run on the same context, so each one also depends on the failure before it having
  // left the state at QM2_CTX_SEND_KEYS. The unchanged server token is accepted afterwards, which
  // shows that the eight failures did no lasting harm.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Step s = StepOf(ctx, c.in);
    EXPECT_EQ(s.st.Major, GSS_S_FAILURE);
    EXPECT_EQ(s.st.Minor, QM2_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(ctx.completionStatus, QM2_CTX_SEND_KEYS);
    EXPECT_FALSE(ctx.cI.protReady);
  }
  // Wrap before the keys: not ready.
  std::int32_t conf = 0;
  Bytes out;
  EXPECT_EQ(ctx.gsspWrap(1, 0, Spaced("01"), conf, out).Minor, QM2_ERR_CONTEXT_NOT_READY);
  ASSERT_EQ(StepOf(ctx, server).st.Major, GSS_S_CONTINUE_NEEDED);
  const Step refused = StepOf(ctx, Bytes{1, 0});
  EXPECT_EQ(refused.st.Minor, QM2_ERR_INT_FAILURE);
  EXPECT_EQ(ctx.completionStatus, QM2_CTX_VERIFY_KEY);
  EXPECT_EQ(StepOf(ctx, {}).st.Minor, QM2_ERR_INVALID_ARGUMENT);
  // Sets a state by hand in which the step function takes no input, to reach the branch that
  // answers with an internal failure even for an accepting verdict.
  ctx.completionStatus = QM2_CTX_COMPUTE_KEY;
  EXPECT_EQ(StepOf(ctx, Bytes{0}).st.Minor, QM2_ERR_INT_FAILURE);

  std::uint32_t time = 1;
  // Credential usage 3 is refused and usage 1, initiate in GSS-API, is accepted. The desired name
  // does not reach the credential: the principal is QM2 whatever name is given.
  EXPECT_EQ(ctx.gsspAcquireCred("QM2", 3, "", time).Minor, 0xE30001AEu);
  ASSERT_EQ(ctx.gsspAcquireCred("QM2", 1, "ignored", time).Major, 0u);
  EXPECT_EQ(ctx.qm2Cred.principalName, "QM2");
  EXPECT_EQ(ctx.qm2Cred.lifeTime, 0xFFFFFFFFu);
}

TEST(Gssp2Qm2Test, TlsVariant) {
  qm2SecContext ctx(nullptr, Qm2Record(true));
  const Step first = StepOf(ctx, {});
  EXPECT_EQ(first.st.Major, GSS_S_CONTINUE_NEEDED);
  EXPECT_TRUE(first.trailer);
  EXPECT_EQ(first.flags, 0x80000000u);
  // The bypass variant sends the header and the 64-byte init block but no cipher suites, so the
  // length field is 0x40 and the total 16 + 64 = 80.
  ASSERT_EQ(first.out.size(), 80u);
  EXPECT_EQ(Bytes(first.out.begin(), first.out.begin() + 16), Spaced("01 01 01 00 00000040 80000000 00 000000"));
  EXPECT_TRUE(ctx.bCIBypass);
  EXPECT_EQ(StepOf(ctx, {}).st.Minor, QM2_ERR_INVALID_ARGUMENT);

  QM2Peer peer(0x15, "-", true, true, true);
  const Bytes server = peer.AskBytes("FIRST " + ToHex(WithTrailer(first.out, *ctx.mechInfo)));
  // Three bytes after the server's token must not disturb the step. The context completes on this
  // one answer, without a key token, and therefore has nothing to wrap with.
  Bytes withJunk = server;
  withJunk.insert(withJunk.end(), {1, 2, 3});
  const Step done = StepOf(ctx, withJunk);
  EXPECT_EQ(done.st.Major, GSS_S_COMPLETE);
  EXPECT_EQ(done.flags, 0x80000100u | GSS_C_REPLAY_FLAG | GSS_C_SEQUENCE_FLAG);
  EXPECT_TRUE(done.out.empty());
  EXPECT_FALSE(ctx.cI.protReady);
  std::int32_t conf = 0;
  std::uint32_t qop = 0;
  Bytes out;
  EXPECT_EQ(ctx.gsspWrap(1, 0, Spaced("01"), conf, out).Minor, QM2_ERR_CONF_INTEG_NOT_AVAILABLE);
  EXPECT_EQ(ctx.gsspUnwrap(Spaced("01"), conf, qop, out).Minor, QM2_ERR_CONF_INTEG_NOT_AVAILABLE);
}

TEST(Gssp2Qm2Test, MinorMapAndFlags) {
  // Codes 0 to 9 have an entry in the map. A code without one passes through unchanged, as 10 and
  // 27 do.
  const std::pair<std::uint32_t, std::uint32_t> pairs[] = {
      {0, 0x23000190}, {1, 0x230001A4}, {2, 0xE30001A0}, {3, 0xE30001A3}, {4, 0xE30001AF},
      {5, 0xE30001B0}, {6, 0xE300019D}, {7, 0xE30001AD}, {8, 0xE30001AE}, {9, 0xE30001B7},
      {10, 10},        {27, 27},
  };
  for (const auto& [from, to] : pairs) EXPECT_EQ(qm2TranslateMinor(from), to) << from;
  EXPECT_EQ(qm2MinorStatusMap().size(), 10u);

  qm2SecContext ctx(nullptr, Qm2Record());
  std::uint32_t flags = 0, time = 0;
  const std::uint32_t minors[] = {QM2_S_CONTINUE_NEEDED, QM2_S_COMPLETE, QM2_ERR_INT_FAILURE};
  const std::uint32_t plain[] = {0x30, 0x1B0, 0}, bypass[] = {0x80000000u, 0x80000100u, 0};
  // The major status is 0 in each round, so the minor alone picks the flags. The variables are
  // shared between rounds: the failure round starts with 0x80000100 left from the round before and
  // must bring it back to 0.
  for (int i = 0; i < 3; ++i) {
    ctx.bCIBypass = false;
    qm2IntClientReturns(ctx, QmgssStatus{0, minors[i], {}}, flags, time);
    EXPECT_EQ(flags, plain[i]);
    ctx.bCIBypass = true;
    qm2IntClientReturns(ctx, QmgssStatus{0, minors[i], {}}, flags, time);
    EXPECT_EQ(flags, bypass[i]);
  }
  ctx.bCIBypass = false;
  // Replay and sequence are reported when the peer has capability 1 and the context's own switch
  // is on. With sequence off, 0x1B0 gains just the replay bit 0x4.
  ctx.peerCapabilities = 1;
  ctx.cI.sequence = false;
  qm2IntClientReturns(ctx, QmgssStatus{0, QM2_S_COMPLETE, {}}, flags, time);
  EXPECT_EQ(flags, 0x1B4u);
}

}  // namespace
}  // namespace hwquelgss
