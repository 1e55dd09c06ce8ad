// The Kerberos mechanism: its C layer over the GSS-API library, the
// one-time load of the library, the token header, and the context step by
// step against the simulated server's Kerberos acceptor in a realm of its
// own (an MIT KDC on loopback).
#include "hwquelgss/Gssp2Gss.h"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

#include "hwquelgss/KerberosRealm.h"
#include "hwquelgss/MajorStatus.h"
#include "hwquelgss/MinorStatusConst.h"
#include "hwquelgss/Qmgss.h"
#include "hwquelgss/QmrkTestSupport.h"
#include "hwquelgss/TestLogger.h"
#include "support/RequirePeers.h"

namespace hwquelgss {
namespace {

using testing::AppendTrailer;
using testing::KerberosRealm;
using testing::MechPeer;
using testing::RecordingLogger;
using testing::Spaced;
using testing::ToHex;

// Holds everything one call of gsspInitSecContext hands back, so a test can compare two steps side
// by side. flags and time start at 0, which lets a test see that a step left them at 0.
struct Step {
  QmgssStatus st;
  std::uint32_t flags = 0, time = 0;
  bool trailer = false;
  Bytes out;
};

// Runs one step of the exchange. An empty `in` stands for "no server token": right for the first
// call and harmless once established, but refused while the exchange is in progress. Each call
// fills a fresh Step, so output of an earlier step cannot leak into a later check.
Step StepOf(gssSecContext& ctx, ByteSpan in, std::string_view target = "QUELMARK/localhost") {
  Step s;
  s.st = ctx.gsspInitSecContext(target, in, s.flags, s.time, s.trailer, s.out);
  return s;
}

// The returned shared_ptr keeps the record alive without the map. at() throws if the Kerberos OID
// is not registered, which fails the test at once instead of passing on a null record.
std::shared_ptr<mechanismInfo> Krb5Record() { return makeMechanismInfoMap().at(gKrb5MechOid); }

// Takes a context through the two calls that must come before the first step: configure, which
// loads the library, then acquiring the credential. The checks are EXPECT because ASSERT needs a
// function returning void, so after a failure the caller still gets a context and its own checks
// fail as well.
std::unique_ptr<gssSecContext> Context(QmgssLogger* log, std::string_view desiredName = "") {
  auto ctx = std::make_unique<gssSecContext>(log, Krb5Record());
  EXPECT_EQ(ctx->gsspConfigure().Major, 0u);
  std::uint32_t time = 0;
  const QmgssStatus st = ctx->gsspAcquireCred("KRB5", 1, desiredName, time);
  EXPECT_EQ(st.Major, 0u) << st.Err.Text();
  return ctx;
}

// Builds an expected 16-byte token header: 4 bytes of head, the length in 4 bytes, 8 bytes of
// tail. Tests pass the token size minus 16, because the length field counts only what follows the
// header.
Bytes Header(const char* head, std::size_t length, const char* tail) {
  Bytes h = Spaced(head);
  // Most significant byte first: a length of 258 gives 00 00 01 02. The cast keeps just the low 8
  // bits of each shifted value.
  for (int shift = 24; shift >= 0; shift -= 8) h.push_back(static_cast<std::uint8_t>(length >> shift));
  const Bytes t = Spaced(tail);
  h.insert(h.end(), t.begin(), t.end());
  return h;
}

// The min keeps the end iterator inside a buffer shorter than n, so a short token shows up as a
// failed comparison and not as a read past its end.
Bytes Head(const Bytes& b, std::size_t n = 16) { return Bytes(b.begin(), b.begin() + static_cast<long>(std::min(n, b.size()))); }

std::string Text(const Bytes& b) { return std::string(b.begin(), b.end()); }

// The path of the system's GSS-API library, as the dynamic loader finds it.
std::string SystemLibraryPath() {
  // The handle stays open on purpose of the lookup: dli_fname points into the loader's own data
  // and must remain valid until it is copied into the returned string.
  void* h = ::dlopen("libgssapi_krb5.so.2", RTLD_NOW);
  Dl_info info{};
  // The order matters: dlsym may run only after h is known to be non-null. dladdr returns 0 when
  // it finds no object for the address. The caller treats the empty string as a failed
  // precondition.
  if (h == nullptr || ::dladdr(::dlsym(h, "gss_wrap"), &info) == 0 || info.dli_fname == nullptr) return "";
  return info.dli_fname;
}

// Runs the loader and writes its debug lines to standard error for a death test.
[[noreturn]] void LoadAndReport() {
  RecordingLogger log(false, true);
  const qm::Error err = gssConfigureLibrary(&log, "L");
  // A death test matches its pattern against the child's standard error alone, so the recorded
  // lines have to be printed there after the load.
  for (const std::string& line : log.debug) std::fprintf(stderr, "%s\n", line.c_str());
  std::fprintf(stderr, "result=%s wrap=%s\n", err.IsNil() ? "ok" : err.Text().c_str(),
               fp_gss_wrap != nullptr ? "set" : "null");
  std::fflush(stderr);
  // _Exit skips atexit handlers and static destructors, so nothing but the load influences the
  // exit code. It does not promise to flush streams either, hence the fflush before it.
  std::_Exit(0);
}

// ---------------------------------------------------------------- C layer and holders

TEST(Gssp2GssWrapperTest, ConstantsWrappersAndHelpers) {
  // These sizes hold for a 64-bit ABI. An OID is a 4-byte length, 4 bytes of padding and an 8-byte
  // pointer; a set and a buffer are each an 8-byte count or length and a pointer.
  EXPECT_EQ(qmgss_OID_size, 16u);
  EXPECT_EQ(qmgss_OID_set_size, 16u);
  EXPECT_EQ(qmgss_buffer_size, 16u);
  EXPECT_EQ(::QMGSS_GSS_S_UNAVAILABLE, 0x00100000u);
  EXPECT_EQ(::QMGSS_ERR_FTN_NOT_AVAIL_FOR_MECH, 0xE1000067u);
  // The qualified name is the C layer's global constant, while the unqualified one is looked up in
  // hwquelgss first. The two must carry the same number, since wrappers answer with one and
  // callers compare with the other.
  EXPECT_EQ(::QMGSS_ERR_FTN_NOT_AVAIL_FOR_MECH, QMGSS_ERR_FTN_NOT_AVAIL_FOR_MECH);

  // A wrapper whose function is not resolved answers GSS_S_UNAVAILABLE with 0xE1000067.
  const qmgss_wrap_fn saved = fp_gss_wrap;
  // The pointer is global to the process, so it must be put back below or every later wrap in this
  // process would answer GSS_S_UNAVAILABLE. Null buffers are fine in this call because the wrapper
  // answers before any library code could read them.
  fp_gss_wrap = nullptr;
  std::uint32_t minor = 0;
  int conf = 0;
  EXPECT_EQ(qmgss_wrap_wrapper(&minor, nullptr, 1, 0, nullptr, &conf, nullptr), 0x00100000u);
  EXPECT_EQ(minor, 0xE1000067u);
  fp_gss_wrap = saved;

  qmgss_OID_desc oid{};
  void* elements = std::malloc(3);
  // The descriptor takes over the malloc'ed block: the test never frees it itself and leaves that
  // to helper_qmgss_OID_desc_free_elements, which also resets the pointer to null.
  helper_qmgss_OID_desc_set_elements(&oid, 3, elements);
  std::uint32_t length = 0;
  void* back = nullptr;
  helper_qmgss_OID_desc_get_elements(&oid, &length, &back);
  EXPECT_EQ(length, 3u);
  EXPECT_EQ(back, elements);
  helper_qmgss_OID_desc_free_elements(&oid);
  EXPECT_EQ(oid.elements, nullptr);
}

TEST(Gssp2GssWrapperTest, Holders) {
  // No bytes give a holder with a null descriptor, not a descriptor of length 0. GSS-API calls
  // read a null OID as "use the default".
  qmgssOID none = NewQmgssOID({});
  EXPECT_EQ(none.C_qmgss_OID, nullptr);
  none.Release();  // nothing held, nothing done

  qmgssOID oid = NewQmgssOID(ByteSpan(abyKRB5OID, sizeof abyKRB5OID));
  ASSERT_NE(oid.C_qmgss_OID, nullptr);
  EXPECT_EQ(oid.C_qmgss_OID->length, 9u);
  EXPECT_EQ(Bytes(static_cast<std::uint8_t*>(oid.C_qmgss_OID->elements),
                  static_cast<std::uint8_t*>(oid.C_qmgss_OID->elements) + 9),
            Bytes(abyKRB5OID, abyKRB5OID + 9));
  // Release resets the pointer, so a released holder looks just like an empty one, and releasing
  // that does nothing.
  oid.Release();
  EXPECT_EQ(oid.C_qmgss_OID, nullptr);

  qmgssOIDSet set = NewQmgssOIDSet(ByteSpan(abyPrincipalNameOID, sizeof abyPrincipalNameOID));
  ASSERT_NE(set.C_qmgss_OID_set, nullptr);
  EXPECT_EQ(set.C_qmgss_OID_set->count, 1u);
  EXPECT_EQ(set.C_qmgss_OID_set->elements->length, 10u);
  EXPECT_EQ(NewQmgssOIDSet({}).C_qmgss_OID_set, nullptr);

  qmgssBuffer copy = NewQmgssBufferFromBytes(Spaced("01 02 03"));
  EXPECT_EQ(copy.allocType, QMGSS_BUFFER_PROGRAM);
  EXPECT_EQ(copy.Bytes(), Spaced("01 02 03"));
  // Unlike an OID, an empty buffer still has a descriptor, so it can be passed to the library as a
  // buffer of length 0. Its allocType is NONE, which separates it from the copy above with its
  // PROGRAM bytes.
  qmgssBuffer empty = NewQmgssBufferFromBytes({});
  ASSERT_NE(empty.C_qmgss_buffer_t, nullptr);
  EXPECT_EQ(empty.allocType, QMGSS_BUFFER_NONE);
  EXPECT_TRUE(empty.Bytes().empty());
  // A length of 0 is an empty list whatever the value holds.
  copy.C_qmgss_buffer_t->length = 0;
  EXPECT_TRUE(copy.Bytes().empty());
  qmgssBuffer out = NewQmgssBuffer(QMGSS_BUFFER_LIBRARY);
  EXPECT_EQ(out.allocType, QMGSS_BUFFER_LIBRARY);
  EXPECT_TRUE(out.Bytes().empty());
}

// The load runs once per process, so each case runs in a fresh process of
// its own (a death test in the re-executing style).
TEST(Gssp2GssWrapperTest, LoaderSearchOrder) {
  // In this style the child starts the binary again and runs this test from its top until it
  // reaches its own EXPECT_EXIT. It therefore repeats the setenv calls on the way, and the one
  // directly above its case is the last to take effect.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const std::string system = SystemLibraryPath();
  ASSERT_FALSE(system.empty());

  // A path that does not open: the default paths follow; Debian's library is found by its soname.
  ::setenv("QMGSS_KRB5_KRB5LIB", "/nonexistent/libgssapi_krb5.so", 1);
  // In a POSIX extended regular expression "." also matches a newline, so each ".*" can skip whole
  // lines. Entry 1 of the default paths falls into such a gap and is not checked; entries 0 and 2
  // show a failed attempt and the one that ends the search.
  EXPECT_EXIT(LoadAndReport(), ::testing::ExitedWithCode(0),
              "QMGSS_KRB5_KRB5LIB=/nonexistent/libgssapi_krb5.so -> pLibHandle=0x0 krb5libpath=\n"
              ".*krb5LibDefaultPaths len=3\n"
              ".*krb5LibDefaultPaths\\[0\\]=/usr/lib64/libgssapi_krb5.so -> pLibHandle=0x0 krb5libpath=\n"
              ".*krb5LibDefaultPaths\\[2\\]=libgssapi_krb5.so.2 -> pLibHandle=0x[0-9a-f]+ "
              "krb5libpath=libgssapi_krb5.so.2\n"
              ".*initialize_function_pointers fp_gss_wrap               = 0x[0-9a-f]+\n"
              ".*result=ok wrap=set");

  // A good library named by the variable: the default paths are not tried.
  ::setenv("QMGSS_KRB5_KRB5LIB", system.c_str(), 1);
  // Variables set in the child are lost to the parent, so the verdict travels in the exit code: 0
  // only if no default path was tried, the second load logged nothing and the functions are
  // resolved. The empty pattern accepts whatever is on standard error.
  EXPECT_EXIT(
      {
        RecordingLogger log(false, true);
        gssConfigureLibrary(&log, "L");
        bool tried = false;
        for (const std::string& line : log.debug) tried |= line.find("krb5LibDefaultPaths[") != std::string::npos;
        // A second load in the same process opens nothing and writes nothing.
        RecordingLogger again(false, true);
        gssConfigureLibrary(&again, "L");
        std::_Exit(!tried && again.debug.empty() && fp_gss_init_sec_context != nullptr ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");

  // A library without the functions: the load succeeds, every call answers GSS_S_UNAVAILABLE and the
  // credential cannot be acquired.
  ::setenv("QMGSS_KRB5_KRB5LIB", "libz.so.1", 1);
  // libz opens, so configure reports Major 0, and the failure surfaces only at the first call that
  // needs a function. The text nests both levels: the mechanism's own minor 0xE30002CA
  // (3808428746) outside, and the wrapper's 0x100000 with 0xE1000067 as its cause.
  EXPECT_EXIT(
      {
        gssSecContext ctx(nullptr, Krb5Record());
        const QmgssStatus conf = ctx.gsspConfigure();
        std::uint32_t time = 0;
        const QmgssStatus cred = ctx.gsspAcquireCred("KRB5", 1, "", time);
        std::fprintf(stderr, "configure=%x/%x cred=%x/%x\n%s\n", conf.Major, conf.Minor, cred.Major, cred.Minor,
                     cred.Err.Text().c_str());
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0),
      "configure=0/230002bc cred=d0000/e30002ca\n.*"
      "\\[Failure\\] minorStatus=3808428746 \\(0xE30002CA\\) ERROR: Error while inquiring credential.*"
      "Caused by majorStatus=1048576 \\(0x100000\\) \\[Unavailable\\] minorStatus=3774873703 \\(0xE1000067\\) "
      "ERROR: This function is not available for the requested security mechanism");
  ::unsetenv("QMGSS_KRB5_KRB5LIB");
}

// ---------------------------------------------------------------- header

TEST(Gssp2GssTest, TokenHeader) {
  Bytes hdr;
  // The two small arguments land in bytes 1 and 2, byte 3 is 00 for the client, and 0x0102 becomes
  // 00 00 01 02. After the fixed 03 come the capabilities in bytes 9 to 12, here 2, and three zero
  // bytes.
  ASSERT_EQ(gssIntBuildTokenHdr(nullptr, 1, 1, 0x0102, 2, hdr).Major, 0u);
  EXPECT_EQ(hdr, Spaced("02 01 01 00 00000102 03 00000002 000000"));
  ASSERT_EQ(gssIntBuildTokenHdr(nullptr, 3, 255, 7, 0, hdr).Major, 0u);
  EXPECT_EQ(hdr, Spaced("02 03 FF 00 00000007 03 00000000 000000"));

  struct Case {
    const char* bytes;
    std::uint32_t major, minor;
  };
  // The first token is one byte short of a header. The last one announces 5 bytes but carries 1,
  // and has 00 where the builder writes 03, yet it decodes: comparing the length with the data is
  // left to the caller.
  const Case cases[] = {
      {"02 01 01 01 00000005 03 00000002 0000", GSS_S_FAILURE, GSSP2GSS_ERR_INVALID_INPUT},  // 15 bytes
      {"01 01 01 01 00000005 03 00000002 000000", GSS_S_FAILURE, GSSP2GSS_ERR_CLIENT_VERSION},
      {"02 01 04 01 00000000 00 00000000 000000 99", 0, 0},  // nothing but the version is checked
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bytes);
    gssV2TokenHeader h;
    const QmgssStatus st = gssIntRetrieveHeader(nullptr, Spaced(c.bytes), h);
    EXPECT_EQ(st.Major, c.major);
    EXPECT_EQ(st.Minor, c.minor);
  }
  gssV2TokenHeader h;
  ASSERT_EQ(gssIntRetrieveHeader(nullptr, Spaced("02 01 01 01 0000000A 03 00000002 000000"), h).Major, 0u);
  EXPECT_EQ(h.ByteVar, 1);
  EXPECT_EQ(h.ClientOrServer, 1);
  EXPECT_EQ(h.MsgLength, 10u);
  EXPECT_EQ(h.Capabilities, 2u);
  EXPECT_EQ(gssIntRetrieveHeader(nullptr, Spaced("01 01 01 01 0000000A 03 00000002 000000"), h).Minor,
            GSSP2GSS_ERR_CLIENT_VERSION);
  EXPECT_EQ(h.Version, 1);  // the header is filled all the same
}

// ---------------------------------------------------------------- context without a realm

TEST(Gssp2GssTest, RefusalsBeforeTheLibrary) {
  RecordingLogger log;
  gssSecContext ctx(&log, Krb5Record());
  EXPECT_EQ(log.trace.size(), 0u);
  ASSERT_EQ(ctx.gsspConfigure().Minor, GSSP2GSS_S_COMPLETE);
  // The constructor traces nothing, so the first line recorded has to be the entry into
  // gsspConfigure. The line carries ctx.String(), which contains an address and so differs between
  // runs; the next check looks at the fixed prefix only.
  EXPECT_EQ(log.trace.front(), "> enter gsspConfigure " + ctx.String());
  EXPECT_EQ(ctx.String().rfind("gssSecContext: 0x", 0), 0u);
  std::uint32_t time = 0;
  // authcid and password are refused wherever they stand: as the first word, after a plain name,
  // and after a quoted one. The minor is a plain 16 here, while an unknown property such as role
  // gets the mechanism's own code further down.
  for (const char* name : {"authcid=u", "x password=y", "\"u@@p\" authcid=\"a\""}) {
    SCOPED_TRACE(name);
    const QmgssStatus st = ctx.gsspAcquireCred("KRB5", 1, name, time);
    EXPECT_EQ(st.Major, GSS_S_FAILURE);
    EXPECT_EQ(st.Minor, 16u);
    EXPECT_NE(st.Err.Text().find("The user's principal name contains an unknown property."), std::string::npos);
  }
  // Another property: the logon-data parser refuses it.
  const QmgssStatus other = ctx.gsspAcquireCred("KRB5", 1, "kuser role=x", time);
  EXPECT_EQ(other.Minor, GSSP2GSS_ERR_INQUIRE_CRED);
  EXPECT_NE(other.Err.Text().find("Error while checking an input parameter."), std::string::npos);

  std::int32_t conf = 0;
  std::uint32_t qop = 0;
  Bytes out;
  // Both calls run before the loop body, in the order written. The major 0x1080000 has two parts:
  // calling error 1 in the top byte, and routine error 8, GSS_S_NO_CONTEXT, in bits 16 to 23.
  for (const QmgssStatus& st : {ctx.gsspWrap(1, 0, Spaced("01"), conf, out), ctx.gsspUnwrap(Spaced("01"), conf, qop, out)}) {
    EXPECT_EQ(st.Major, 0x1080000u);
    EXPECT_EQ(st.Minor, GSSP2GSS_ERR_INVALID_HANDLE);
  }
  // A server token before the first call.
  const Step early = StepOf(ctx, Spaced("02 01 01 01 00000000 03 00000000 000000"));
  // A server token cannot open the exchange. It is refused before a library context is made, so
  // gssCtx stays null, although the trailer flag is already set as for any first step.
  EXPECT_EQ(early.st.Major, GSS_S_DEFECTIVE_TOKEN);
  EXPECT_EQ(early.st.Minor, GSSP2GSS_ERR_INVALID_TOKEN);
  EXPECT_TRUE(early.trailer);
  EXPECT_EQ(ctx.gssCtx, nullptr);
}

// ---------------------------------------------------------------- against a realm

class Gssp2GssRealmTest : public ::testing::Test {
 protected:
  // One realm serves the whole suite. A test that changes its state, such as dropping the ticket,
  // must restore it, or the tests that run later fail for a reason of their neighbour's making.
  static void SetUpTestSuite() { realm_ = new KerberosRealm; }
  static void TearDownTestSuite() {
    delete realm_;
    realm_ = nullptr;
  }
  void SetUp() override {
    // A reason to skip is handled ahead of ok(), so an absent KDC installation is told apart from
    // a realm that failed to start.
    if (!realm_->skip.empty()) QM_SKIP_OR_FAIL_MISSING_PEER(realm_->skip);
    ASSERT_TRUE(realm_->ok()) << realm_->error;
  }
  static KerberosRealm* realm_;
};
KerberosRealm* Gssp2GssRealmTest::realm_ = nullptr;

TEST_F(Gssp2GssRealmTest, ExchangeLogonDataAndProtection) {
  struct Case {
    const char* name;
    const char* desired;
    const char* info;
  };
  // The expected text is what the acceptor reports. The realm comes back in upper case, the
  // properties come in name order (profile before user, though given the other way round), and
  // whatever follows "@@" in a quoted name is dropped.
  const Case cases[] = {
      {"default identity, no properties", "", "principal=kuser@QUELMARK.TEST\n"},
      {"principal with a lower-case realm and two properties", "kuser@quelmark.test user=dbu profile=p7",
       "principal=kuser@QUELMARK.TEST\nprofile=p7\nuser=dbu\n"},
      {"the principal the security layer builds from user and password", "\"kuser@@not-used\"",
       "principal=kuser@QUELMARK.TEST\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MechPeer peer("KRB5", {});
    RecordingLogger log;
    auto ctx = Context(&log, c.desired);
    const Step first = StepOf(*ctx, {});
    ASSERT_EQ(first.st.Major, GSS_S_CONTINUE_NEEDED) << first.st.Err.Text();
    EXPECT_TRUE(first.trailer);
    EXPECT_EQ(first.flags, 0u);
    EXPECT_EQ(ctx->completionStatus, GSS_CTX_IN_PROGRESS);
    // Must stay an ASSERT: size() is unsigned, so for a token below 16 bytes the subtraction in
    // the next line would wrap to a huge length.
    ASSERT_GT(first.out.size(), 16u);
    EXPECT_EQ(Head(first.out), Header("02 01 01 00", first.out.size() - 16, "03 00000002 000000"));

    // The step set trailer, which leaves appending it to the caller. The header was compared
    // before this, so its length does not count the trailer.
    const Bytes answer = peer.AskBytes("FIRST " + ToHex(AppendTrailer(first.out, *ctx->mechInfo)));
    EXPECT_EQ(Head(answer, 4), Spaced("02 01 01 01"));
    // Bytes 9 to 12 are the capabilities. The 2 says that the server takes logon data, and this
    // decides whether the next step produces another token.
    EXPECT_EQ(Bytes(answer.begin() + 9, answer.begin() + 13), Spaced("00000002"));
    // The library takes the server's answer; the server asked for logon data, so the next token carries it.
    const Step logdata = StepOf(*ctx, answer);
    // COMPLETE does not mean there is nothing left to send: the context is established, yet out
    // holds the logon data, which the caller still has to deliver.
    ASSERT_EQ(logdata.st.Major, GSS_S_COMPLETE) << logdata.st.Err.Text();
    EXPECT_EQ(logdata.st.Minor, GSSP2GSS_S_COMPLETE);
    EXPECT_FALSE(logdata.trailer);
    EXPECT_TRUE(ctx->gsspIsEstablished());
    ASSERT_GT(logdata.out.size(), 32u);
    // Two headers are nested: the outer one with ByteVar 5 and, 16 bytes in, that of a wrapped
    // message. For a token of 132 bytes the outer length is 116 and the inner one 100.
    EXPECT_EQ(Head(logdata.out), Header("02 01 05 00", logdata.out.size() - 16, "03 00000000 000000"));
    EXPECT_EQ(Bytes(logdata.out.begin() + 16, logdata.out.begin() + 32),
              Header("02 03 FF 00", logdata.out.size() - 32, "03 00000000 000000"));
    // Sent without a trailer, as the step reported trailer as false. The server's closing token is
    // only compared and not fed back, because the client is established already.
    const Bytes end = peer.AskBytes("NEXT " + ToHex(logdata.out));
    EXPECT_EQ(end, Spaced("02 01 04 01 00000000 03 00000000 000000"));
    EXPECT_EQ(Text(peer.AskBytes("INFO")), c.info);
    // Established: a step without input does nothing.
    const Step again = StepOf(*ctx, {});
    EXPECT_EQ(again.st.Major, GSS_S_COMPLETE);
    EXPECT_TRUE(again.out.empty());

    for (std::int32_t conf : {1, 0}) {
      const Bytes body = testing::Iota(41);
      // -1 is neither of the two expected values, so the first check of confState passes only if
      // gsspWrap wrote it. qop starts at 9 below for the same reason.
      std::int32_t confState = -1;
      Bytes wrapped;
      const QmgssStatus w = ctx->gsspWrap(conf, 7, body, confState, wrapped);  // the QOP has no meaning here
      ASSERT_EQ(w.Major, 0u) << w.Err.Text();
      EXPECT_EQ(confState, conf);
      EXPECT_EQ(Head(wrapped), Header("02 03 FF 00", wrapped.size() - 16, "03 00000000 000000"));
      EXPECT_EQ(peer.Ask("UNWRAP " + ToHex(wrapped)), "OK 0 " + std::to_string(conf) + " " + ToHex(body));
      const Bytes back = peer.AskBytes("WRAP 0 " + std::to_string(conf) + " " + ToHex(body));
      std::uint32_t qop = 9;
      Bytes clear;
      const QmgssStatus u = ctx->gsspUnwrap(back, confState, qop, clear);
      ASSERT_EQ(u.Major, 0u) << u.Err.Text();
      EXPECT_EQ(clear, body);
      EXPECT_EQ(confState, conf);
      EXPECT_EQ(qop, 0u);
    }
    EXPECT_EQ(ctx->gsspDeleteContext().Major, 0u);
    EXPECT_EQ(ctx->gsspReleaseCred().Major, 0u);
    // The holders outlive the release and only their handles become null, so the context object
    // can still be examined or destroyed afterwards.
    EXPECT_EQ(ctx->gssCtx->C_qmgss_ctx_id_t, nullptr);
    EXPECT_EQ(ctx->gssCred->C_qmgss_cred_id_t, nullptr);
    // Matters for the third case, whose name carries "not-used" in the place of a password: that
    // part must not reach the debug log.
    for (const std::string& line : log.debug) EXPECT_EQ(line.find("not-used"), std::string::npos) << line;
  }
}

TEST_F(Gssp2GssRealmTest, ServerWithoutLogonData) {
  // Without properties the exchange ends with the library's step: no further token.
  {
    // With krb5caps=0 the server answers with capabilities 0. Nothing has to be delivered in this
    // block, so the step that reads the answer completes with an empty token and protection works
    // at once.
    MechPeer peer("KRB5", {"krb5caps=0"});
    auto ctx = Context(nullptr);
    const Step first = StepOf(*ctx, {});
    const Bytes answer = peer.AskBytes("FIRST " + ToHex(AppendTrailer(first.out, *ctx->mechInfo)));
    EXPECT_EQ(Bytes(answer.begin() + 9, answer.begin() + 13), Spaced("00000000"));
    const Step done = StepOf(*ctx, answer);
    ASSERT_EQ(done.st.Major, GSS_S_COMPLETE) << done.st.Err.Text();
    EXPECT_TRUE(done.out.empty());
    EXPECT_TRUE(ctx->gsspIsEstablished());
    Bytes wrapped;
    std::int32_t conf = 0;
    ASSERT_EQ(ctx->gsspWrap(1, 0, Spaced("0102"), conf, wrapped).Major, 0u);
    EXPECT_EQ(peer.Ask("UNWRAP " + ToHex(wrapped)), "OK 0 1 0102");
  }
  // A user property the server cannot take.
  {
    MechPeer peer("KRB5", {"krb5caps=0"});
    // No principal, just a property, so the default identity is used. The first step passes
    // because the server's capabilities are still unknown; the refusal can come only with its
    // answer.
    auto ctx = Context(nullptr, "user=dbu");
    const Step first = StepOf(*ctx, {});
    const Step refused = StepOf(*ctx, peer.AskBytes("FIRST " + ToHex(AppendTrailer(first.out, *ctx->mechInfo))));
    EXPECT_EQ(refused.st.Major, GSS_S_FAILURE);
    EXPECT_EQ(refused.st.Minor, GSSP2GSS_ERR_NO_LOGDATA_CAPABILITY);
    EXPECT_NE(refused.st.Err.Text().find("Server does not have logdata capabilities."), std::string::npos);
  }
}

TEST_F(Gssp2GssRealmTest, ServerTokensByTheirHeader) {
  // Each case needs its own context, since a token may complete or fail the exchange. No MechPeer
  // is needed: the first token depends on the KDC alone, and the server's answers are written by
  // hand.
  auto started = [] {
    auto ctx = Context(nullptr);
    EXPECT_EQ(StepOf(*ctx, {}).st.Major, GSS_S_CONTINUE_NEEDED);
    return ctx;
  };
  struct Case {
    const char* name;
    const char* token;
    std::uint32_t major, minor;
  };
  const Case cases[] = {
      {"15 bytes", "02 01 01 01 00000000 03 00000002 0000", GSS_S_FAILURE, GSSP2GSS_ERR_INVALID_INPUT},
      {"version 1", "01 01 01 01 00000000 03 00000002 000000", GSS_S_FAILURE, GSSP2GSS_ERR_CLIENT_VERSION},
      {"empty", "", GSS_S_DEFECTIVE_TOKEN, GSSP2GSS_ERR_INVALID_TOKEN},
      // ByteVar 4 while in progress ends the exchange without the library.
      {"end of the exchange", "02 01 04 01 00000000 03 00000000 000000", GSS_S_COMPLETE, GSSP2GSS_S_COMPLETE},
      // Bytes the library cannot read: its own failure, as GSS_S_FAILURE.
      {"not a Kerberos token", "02 01 01 01 00000003 03 00000000 000000 010203", GSS_S_FAILURE, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto ctx = started();
    const Step s = StepOf(*ctx, Spaced(c.token));
    EXPECT_EQ(s.st.Major, c.major) << s.st.Err.Text();
    // A 0 in the table means "do not compare": for the unreadable Kerberos token the minor is the
    // library's own and is not fixed here.
    if (c.minor != 0) EXPECT_EQ(s.st.Minor, c.minor);
    EXPECT_TRUE(s.out.empty());
    EXPECT_EQ(ctx->gsspIsEstablished(), c.major == GSS_S_COMPLETE);
  }
  // Unwrap reads the header's length: 20 bytes saying 10 after the header are refused.
  auto ctx = started();
  std::int32_t conf = 0;
  std::uint32_t qop = 0;
  Bytes out;
  // The header promises 10 bytes and 4 follow. Minor 0 sets this apart from the empty input below,
  // which gets a code of its own, and from the invalid handle reported before any context exists.
  const QmgssStatus st = ctx->gsspUnwrap(Spaced("02 03 FF 01 0000000A 03 00000000 000000 01020304"), conf, qop, out);
  EXPECT_EQ(st.Major, GSS_S_FAILURE);
  EXPECT_EQ(st.Minor, 0u);
  EXPECT_EQ(ctx->gsspUnwrap({}, conf, qop, out).Minor, GSSP2GSS_ERR_INVALID_BUFFER);
}

TEST_F(Gssp2GssRealmTest, NoTicketNamesTheMissingCredentials) {
  ASSERT_TRUE(realm_->Kdestroy());
  // Built by hand because Context() expects the credential to be acquired, and here that has to
  // fail.
  gssSecContext ctx(nullptr, Krb5Record());
  ASSERT_EQ(ctx.gsspConfigure().Major, 0u);
  std::uint32_t time = 0;
  const QmgssStatus st = ctx.gsspAcquireCred("KRB5", 1, "", time);
  EXPECT_EQ(st.Major, GSS_S_FAILURE);
  EXPECT_EQ(st.Minor, GSSP2GSS_ERR_INQUIRE_CRED);
  EXPECT_NE(st.Err.Text().find("Error while inquiring credential."), std::string::npos) << st.Err.Text();
  // 458752 is 7 shifted left by 16 bits, the routine error GSS_S_NO_CRED. It appears as the cause,
  // while the outer status stays the general GSS_S_FAILURE.
  EXPECT_NE(st.Err.Text().find("Caused by majorStatus=458752 (0x70000) [No credential]"), std::string::npos)
      << st.Err.Text();
  // The realm is shared by the suite, so the ticket has to be there again for whichever test runs
  // next.
  ASSERT_TRUE(realm_->Kinit());
}

}  // namespace
}  // namespace hwquelgss
