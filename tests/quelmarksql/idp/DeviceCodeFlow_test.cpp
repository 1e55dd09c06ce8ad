// The device-code flow: the thirteen lines shown to the user, the polling
// against a scripted provider (pending, slow_down, refusals, expiry, the
// logon's time), and whole logons against the real provider with a test
// program confirming the code.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fcntl.h>

#include <functional>
#include <future>
#include <regex>
#include <sstream>
#include <thread>

#include "quelmarksql/SimServer.h"
#include "quelmarksql/errors/SQLState.h"
#include "quelmarksql/idp/DeviceCodeFlow.h"
#include "quelmarksql/idp/FlowTestSupport.h"
#include "quelmarksql/idp/InteractiveTestSupport.h"
#include "quelmarksql/session/HelpSessionUtil.h"
#include "quelmarksql/session/SessionLifecycle.h"

namespace quelmarksql {
namespace {

using idptest::contains;
using idptest::hasCode;

// Exercises the device-code logon at three levels: displayCodeToUser called directly, the whole
// flow against a peer with scripted replies, and logons against a running identity provider and
// simulated database. The displayed message links the levels. Its layout is pinned once by
// checkMessage, and later tests then read the URL from index 5 and the code from index 9 of the
// split lines. In the whole logons the message file is also the channel between two threads: the
// flow blocks while polling, and a helper started beforehand waits for the file and confirms the
// code.
std::vector<std::string> linesOf(const std::string& s) {
  std::vector<std::string> out;
  std::istringstream in(s);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

// The first line is the bare time stamp and serves as the expected prefix of the other twelve, so
// a message stamped anew for each line would fail whenever the millisecond changed. The ASSERT
// macros leave only this helper, not the calling test.
void checkMessage(const std::vector<std::string>& lines, const std::string& url, const std::string& code) {
  ASSERT_EQ(lines.size(), 13u);
  const std::regex stamp("[0-9]{4}-[0-9]{2}-[0-9]{2}\\.[0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]{3}");
  ASSERT_TRUE(std::regex_match(lines[0], stamp)) << lines[0];
  const std::string t = lines[0];
  const std::string rule = t + " " + std::string(89, '-');
  const std::vector<std::string> want = {
      t, rule, t,
      t + " To proceed with Quelmark authentication, use your web browser to visit the following URL:",
      t, t + "   " + url, t, t + " Then confirm the following code:", t, t + "   " + code, t, rule, t};
  EXPECT_EQ(lines, want);
}

TEST(DeviceCodeMessage, ThirteenLinesToAFileStdoutOrStderr) {
  nettest::TempDir d;
  const std::string file = d / "code.txt";
  // Existing content must survive: the message is appended, so the old line has to come first and
  // is removed before the layout is compared.
  nettest::writeFile(file, "earlier\n");
  ASSERT_TRUE(displayCodeToUser(nullptr, file, "https://idp/device?user_code=AB-CD", "AB-CD").IsNil());
  auto lines = linesOf(nettest::readFile(file));
  ASSERT_EQ(lines.front(), "earlier");
  lines.erase(lines.begin());
  checkMessage(lines, "https://idp/device?user_code=AB-CD", "AB-CD");

  // A new file is the user's alone.
  const std::string fresh = d / "fresh.txt";
  // With the mask cleared, the mode seen below is exactly the one requested at creation. Under a
  // mask of 077, for example, a request for 0666 would also show as 0600 and the check would prove
  // nothing.
  const mode_t old = ::umask(0);
  const qm::Error err = displayCodeToUser(nullptr, fresh, "u", "c");
  ::umask(old);
  // Checked only after the mask is back, since a failing ASSERT returns at once and would leave
  // the whole test process with mask 0.
  ASSERT_TRUE(err.IsNil());
  struct stat st {};
  ASSERT_EQ(::stat(fresh.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // The mixed case shows that the target names are matched without regard to case. Only -ERR is
  // expected on stderr; the other two targets are expected on stdout.
  for (const std::string target : {"-ERR", "-Out", ""}) {
    const int fd = target == "-ERR" ? STDERR_FILENO : STDOUT_FILENO;
    // Flushing before the swap keeps output already buffered by the test framework out of the
    // capture file. The second flush, before the descriptor is restored, pushes any buffered part
    // of the message into it.
    std::fflush(nullptr);
    const std::string capture = d / "capture.txt";
    const int cfd = ::open(capture.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int saved = ::dup(fd);
    ::dup2(cfd, fd);
    const qm::Error e = displayCodeToUser(nullptr, target, "https://x/", "C-1");
    std::fflush(nullptr);
    ::dup2(saved, fd);
    ::close(saved);
    ::close(cfd);
    // The assertions wait until the real descriptor is back, so that their failure text is not
    // written into the capture file.
    ASSERT_TRUE(e.IsNil());
    checkMessage(linesOf(nettest::readFile(capture)), "https://x/", "C-1");
  }

  // The parent directory does not exist, so the file cannot be created. This has its own code,
  // 450, apart from the 576 of a file that exists but is unfit.
  const qm::Error bad = displayCodeToUser(nullptr, d / "missing/dir/code.txt", "u", "c");
  EXPECT_TRUE(hasCode(bad, 450));
  EXPECT_TRUE(contains(bad.Text(), "Unable to open file " + d / "missing/dir/code.txt" +
                                       " specified by code_append_file connection parameter"));
}

// The message holds a code that signs its reader in: a target that another
// user could read, redirect or hold is refused quickly, with the file (and
// whatever a link points at) left as it was.
TEST(DeviceCodeMessage, UnfitFilesAreRefusedAndLeftAlone) {
  // Root can normally open the foreign file in spite of its 0600 mode, so its refusal has to come
  // from an ownership check and not from a failed open.
  ASSERT_EQ(::geteuid(), 0u) << "this test makes another user's file with chown";
  nettest::TempDir d;
  const std::string victim = d / "victim.txt";
  nettest::writeFile(victim, "kept\n");
  const std::string fifo = d / "fifo", fifoRead = d / "fifo-read";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  ASSERT_EQ(::mkfifo(fifoRead.c_str(), 0600), 0);
  // With a reader present, opening this FIFO for writing succeeds at once, so only a check of the
  // file type can refuse it. O_NONBLOCK lets this open return although there is no writer yet.
  const int reader = ::open(fifoRead.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(reader, 0);
  ASSERT_EQ(::symlink(victim.c_str(), (d / "link").c_str()), 0);
  // The link's target does not exist. An open that followed the link with O_CREAT would create it,
  // which the last check of the test looks for.
  ASSERT_EQ(::symlink((d / "made-by-link.txt").c_str(), (d / "dangling").c_str()), 0);
  struct Case {
    std::string path;
    std::string why;
    // Gives a fresh file its one defect. Null for paths that were prepared above or belong to the
    // system.
    std::function<void(const std::string&)> make;
  } cases[] = {
      {fifo, "not a regular file", nullptr},  // nobody reads it: open would wait
      {fifoRead, "not a regular file", nullptr},
      {d / "link", "the path is a symbolic link", nullptr},
      {d / "dangling", "the path is a symbolic link", nullptr},
      {"/dev/full", "not a regular file", nullptr},
      {d / "foreign.txt", "the file belongs to another user",
       [](const std::string& p) { ASSERT_EQ(::chown(p.c_str(), 65534, 65534), 0); }},
      {d / "shared.txt", "its mode 0666 lets other users write it",
       [](const std::string& p) { ASSERT_EQ(::chmod(p.c_str(), 0666), 0); }},
      {d / "group.txt", "its mode 0620 lets other users write it",
       [](const std::string& p) { ASSERT_EQ(::chmod(p.c_str(), 0620), 0); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    if (c.make) {
      // Each file starts as a regular one with mode 0600, so the step in make is the only reason
      // left to refuse it.
      nettest::writeFile(c.path, "kept\n");
      ::chmod(c.path.c_str(), 0600);
      c.make(c.path);
    }
    // Runs in a thread of its own because opening a FIFO without a reader can block forever; the
    // timed wait turns that into a reported failure.
    auto call = std::async(std::launch::async, [&] { return displayCodeToUser(nullptr, c.path, "https://u/", "C"); });
    if (call.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
      ADD_FAILURE() << "still waiting in open";
      // Opening the read end releases a writer stuck in open. Without it the test would hang
      // anyway, because the future of std::async waits for its thread when destroyed. The
      // descriptor stays open until the call has returned.
      const int unblock = ::open(c.path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);  // let it go
      call.wait();
      if (unblock >= 0) ::close(unblock);
    }
    const qm::Error err = call.get();
    EXPECT_TRUE(hasCode(err, 576)) << err.Text();
    EXPECT_TRUE(contains(err.Text(), "Refused file " + c.path + " specified by code_append_file connection parameter"))
        << err.Text();
    EXPECT_TRUE(contains(err.Text(), c.why)) << err.Text();
    EXPECT_EQ(GetSQLState(err), "08000");
    // Only the files made in this loop are read back. Reading a FIFO could block, and /dev/full
    // delivers zero bytes without end.
    if (c.make) EXPECT_EQ(nettest::readFile(c.path), "kept\n");
  }
  ::close(reader);
  EXPECT_EQ(nettest::readFile(victim), "kept\n");
  EXPECT_NE(::access((d / "made-by-link.txt").c_str(), F_OK), 0);
}

TEST(DeviceCodeMessage, AWriteFailureHasItsOwnError) {
  // Empties the stdio buffers while stdout is still the real one; otherwise pending test output
  // would be flushed into /dev/full and lost.
  std::fflush(nullptr);
  const int full = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
  ASSERT_GE(full, 0);
  const int saved = ::dup(STDOUT_FILENO);
  ::dup2(full, STDOUT_FILENO);
  // Writes to /dev/full fail with ENOSPC. The failure has to come back from this very call, so the
  // text must reach the descriptor before displayCodeToUser returns and not wait in a buffer.
  const qm::Error err = displayCodeToUser(nullptr, "-out", "https://u/", "C");
  ::dup2(saved, STDOUT_FILENO);
  ::close(saved);
  ::close(full);
  EXPECT_TRUE(hasCode(err, 577)) << err.Text();
  EXPECT_TRUE(contains(err.Text(), "Unable to write the device code message to -out")) << err.Text();
  EXPECT_TRUE(contains(err.Text(), "no space left on device")) << err.Text();
  EXPECT_EQ(GetSQLState(err), "08000");
}

// The provider's URL and code reach the file with control characters escaped.
TEST(DeviceCodeMessage, ProviderTextsAreEscaped) {
  nettest::TempDir d;
  ASSERT_TRUE(displayCodeToUser(nullptr, d / "code.txt", "https://idp/v?c=\x1b]0;owned\x07\nfake line",
                                "AB\r\n\x1b[2JCD")
                  .IsNil());
  // The line feed in the URL becomes the four characters \x0A, so "fake line" stays on the URL's
  // line. Left raw, it would start a line of its own and the count of thirteen would fail.
  checkMessage(linesOf(nettest::readFile(d / "code.txt")), "https://idp/v?c=\\x1B]0;owned\\x07\\x0Afake line",
               "AB\\x0D\\x0A\\x1B[2JCD");
}

// ---------------------------------------------------------------- polling

nlohmann::json answer(int status, const nlohmann::json& body) { return {{"status", status}, {"body", body.dump()}}; }

// A test calls start, then run, then inspects fs, the peer's recorded requests and the message
// file. The order matters, as run takes the metadata URL from the peer. Both may be repeated
// within a test: each call replaces the peer or session before it.
class DevicePolling : public ::testing::Test {
 protected:
  // A provider whose device authorization reply is `device` and whose token
  // endpoint gives `token` in turn.
  void start(const nlohmann::json& device, const nlohmann::json& token) {
    // Each pair begins with a string, so the JSON library builds an object from path to list of
    // replies. $BASE stands for the peer's own address, which is not known until it runs.
    nlohmann::json script = {
        {"/.well-known/openid-configuration",
         {answer(200, {{"issuer", "$BASE"},
                       {"device_authorization_endpoint", "$BASE/device/auth"},
                       {"token_endpoint", "$BASE/token"}})}},
        {"/device/auth", {device}},
        {"/token", token}};
    peer = std::make_unique<idptest::ScriptedPeer>(script);
    ASSERT_TRUE(peer->ok()) << peer->Output();
  }
  // Members of extra override the defaults; the default null value has nothing to iterate over. A
  // given context is set on the flow's view before the flows run, which is how a test limits the
  // logon's time.
  qm::Error run(const nlohmann::json& extra = {}, qm::ContextPtr ctx = nullptr) {
    // The space in the client id is deliberate: the request bodies must show it form-encoded, as
    // dev+ice.
    nlohmann::json j = {{"logmech", "CODE"},     {"oidc_clientid", "dev ice"},
                        {"oidc_scope", "openid"}, {"oidc_metadata", peer->base()},
                        {"oidc_cache_size", "0"}, {"code_append_file", dir / "code.txt"}};
    for (auto it = extra.begin(); it != extra.end(); ++it) j[it.key()] = it.value();
    fs = std::make_unique<idptest::FlowSession>(idptest::flowParams(peer->certs().caCert, j));
    if (!ctx) return fs->run();
    OIDCSession s = fs->view();
    s.params.m_net.m_pCtx = ctx;
    return doAllNeededOIDCFlows(s);
  }
  // Arrival times of the token requests in seconds, in order. The difference of two neighbours is
  // the wait the flow kept between polls.
  std::vector<double> pollTimes() const {
    std::vector<double> out;
    for (const auto& r : peer->Requests("/token")) out.push_back(r.dTime);
    return out;
  }

  nettest::TempDir dir;
  std::unique_ptr<idptest::ScriptedPeer> peer;
  // Kept after run so that tests can read the token. Declared last, it is destroyed before the
  // peer and the directory.
  std::unique_ptr<idptest::FlowSession> fs;
};

// The exp claim counts seconds since 1970; this value is the start of the year 2100, so the token
// does not run out while the tests run.
const std::string kToken = idptest::fakeJWT({{"sub", "dev"}, {"exp", 4102444800}});

TEST_F(DevicePolling, PendingAndSlowDownUntilTheToken) {
  start(answer(200, {{"device_code", "dc&1"}, {"user_code", "AB CD"}, {"verification_uri", "$BASE/verify"},
                     {"interval", 0}, {"expires_in", 600}}),
        {answer(400, {{"error", "authorization_pending"}}), answer(400, {{"error", "slow_down"}}),
         answer(400, {{"error", "authorization_pending"}}), answer(200, {{"access_token", kToken}})});
  const qm::Error err = run();
  ASSERT_TRUE(err.IsNil()) << err.Text();
  EXPECT_EQ(fs->token(), kToken);
  // Four replies give four polls and three gaps. The first gap follows "pending" at interval 0;
  // the second follows slow_down, so it is 0 + 5 = 5 s; the third follows another "pending" and
  // must still be 5 s. The bound of 4.9 leaves a little room for measuring.
  const auto t = pollTimes();
  ASSERT_EQ(t.size(), 4u);
  EXPECT_LT(t[1] - t[0], 4.0);   // interval 0
  EXPECT_GE(t[2] - t[1], 4.9);   // slow_down: 5 s more
  EXPECT_GE(t[3] - t[2], 4.9);   // and it stays
  const auto auth = peer->Requests("/device/auth");
  ASSERT_EQ(auth.size(), 1u);
  // A space is sent as + and, in the token request, the ampersand of dc&1 as %26. Sent raw, it
  // would end the device_code field early.
  EXPECT_EQ(auth[0].sBody, "client_id=dev+ice&scope=openid");
  EXPECT_EQ(peer->Requests("/token")[0].sBody,
            "grant_type=urn:ietf:params:oauth:grant-type:device_code&client_id=dev+ice&device_code=dc%261");
  // Without verification_uri_complete the user code is added to the URL.
  const auto lines = linesOf(nettest::readFile(dir / "code.txt"));
  ASSERT_EQ(lines.size(), 13u);
  // The user code is encoded in the URL but shown as it is on its own line, where the user
  // compares it.
  EXPECT_TRUE(contains(lines[5], "   " + peer->base() + "/verify?user_code=AB+CD")) << lines[5];
  EXPECT_TRUE(contains(lines[9], "   AB CD"));
}

TEST_F(DevicePolling, RefusalsAndBadReplies) {
  // Both URLs are given, and the complete one must be shown. The bare "v" would otherwise appear
  // with the user code added.
  const nlohmann::json okDevice = answer(200, {{"device_code", "d"}, {"user_code", "U"}, {"verification_uri", "v"},
                                               {"verification_uri_complete", "https://idp/v?c=U"}, {"interval", 0}});
  struct Case {
    // Left null where the flow is to fail at the device authorization step, before any polling.
    nlohmann::json device, token;
    int code;
    // The provider's error_description is expected in the text when there is one, as in the first
    // case; without it the error name itself, such as access_denied.
    std::string text;
  } cases[] = {
      {okDevice, nlohmann::json::array({answer(401, {{"error", "invalid_client"}, {"error_description", "who are you"}})}), 558,
       "Received error response code 401 who are you"},
      {okDevice, nlohmann::json::array({answer(400, {{"error", "access_denied"}})}), 558, "Received error response code 400 access_denied"},
      {okDevice, nlohmann::json::array({answer(400, {{"error", "expired_token"}})}), 558, "expired_token"},
      {answer(500, {{"error", "server_error"}}), {}, 453,
       "Failed to obtain Device Authorization Response from Identity Provider"},
      {answer(200, {{"device_code", "d"}, {"interval", "5"}}), {}, 452,
       "Failed to parse Device Authorization Response from Identity Provider"},
      {{{"status", 200}, {"body", "not json"}}, {}, 452, "Failed to parse Device Authorization Response"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.device.dump() + " " + c.token.dump());
    // A null script counts as empty and is replaced by a 500 reply, so a flow that went on to poll
    // by mistake could not succeed.
    start(c.device, c.token.empty() ? nlohmann::json::array({answer(500, {})}) : c.token);
    const qm::Error err = run();
    EXPECT_TRUE(hasCode(err, c.code)) << err.Text();
    EXPECT_TRUE(contains(err.Text(), c.text)) << err.Text();
    // The failed device request is wrapped: 453 names the step, and the HTTP error 558 has to
    // remain readable inside it.
    if (c.code == 453) EXPECT_TRUE(contains(err.Text(), "[Error 558]")) << err.Text();
    if (c.code == 558) {
      // Unlike authorization_pending and slow_down, these errors are final, so the flow must stop
      // after a single poll.
      EXPECT_EQ(pollTimes().size(), 1u);
      EXPECT_TRUE(contains(linesOf(nettest::readFile(dir / "code.txt"))[5], "   https://idp/v?c=U"));
    }
  }
}

TEST_F(DevicePolling, PollingEndsWhenTheCodeExpiresOrTheLogonTimesOut) {
  const nlohmann::json pending = nlohmann::json::array({answer(400, {{"error", "authorization_pending"}})});
  // The provider would answer "pending" for good, so only the code's lifetime of 1 s can end this
  // run.
  start(answer(200, {{"device_code", "d"}, {"user_code", "U"}, {"verification_uri", "$BASE/v"}, {"interval", 0},
                     {"expires_in", 1}}),
        pending);
  // The bounds below only tell an end from a hang: a busy machine may take
  // many times the codes' lifetimes.
  auto t0 = std::chrono::steady_clock::now();
  qm::Error err = run();
  EXPECT_TRUE(hasCode(err, 567)) << err.Text();
  EXPECT_TRUE(contains(err.Text(), "expired")) << err.Text();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(90));

  // No expires_in this time, which leaves the context's 2.5 s as the limit under test. Both
  // endings carry code 567, and only the text tells them apart.
  start(answer(200, {{"device_code", "d"}, {"user_code", "U"}, {"verification_uri", "$BASE/v"}, {"interval", 1}}),
        pending);
  auto [ctx, cancel] = qm::Context::WithTimeout(qm::Context::Background(), std::chrono::milliseconds(2500));
  t0 = std::chrono::steady_clock::now();
  err = run({}, ctx);
  cancel();
  EXPECT_TRUE(hasCode(err, 567)) << err.Text();
  EXPECT_TRUE(contains(err.Text(), "deadline")) << err.Text();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(90));
}

// ---------------------------------------------------------------- whole logons

class DeviceLogon : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Without its prerequisites no provider is started. The pointer stays null, and SetUp then
    // reports what is missing.
    if (!idptest::OidcProvider::missing().empty()) return;
    // A public client: it has no secret, and no redirect URIs, since the device flow never sends
    // the browser back to the client. The empty lists need json::array(), because plain {} would
    // become null.
    nlohmann::json deviceClient = {{"client_id", "device-client"},
                                   {"grant_types", {"urn:ietf:params:oauth:grant-type:device_code"}},
                                   {"response_types", nlohmann::json::array()},
                                   {"redirect_uris", nlohmann::json::array()},
                                   {"token_endpoint_auth_method", "none"}};
    provider = std::make_unique<idptest::OidcProvider>(nlohmann::json{
        {"interactive", true},
        {"clients", {deviceClient}},
        {"accounts", {{"frank@example.com", {{"password", "unused"}, {"email", "frank@example.com"}}}}}});
  }
  // Ends the shared provider with the suite instead of leaving it to the destruction of statics at
  // exit.
  static void TearDownTestSuite() { provider.reset(); }
  void SetUp() override {
    QM_NEED_PEER(provider && provider->ok(), provider ? provider->Output() : idptest::OidcProvider::missing());
  }
  // Confirms the code shown in `file` as soon as it appears.
  static std::future<int> confirmFrom(const std::string& file) {
    // The path is captured by value because the caller's string is often a temporary that is gone
    // before the thread reads it.
    return std::async(std::launch::async, [file] {
      // 600 tries, 100 ms apart, wait about a minute for the message.
      for (int i = 0; i < 600; ++i) {
        const auto lines = linesOf(nettest::readFile(file));
        if (lines.size() >= 13) {
          // The time stamp holds no spaces, so the first run of three is the one before the URL,
          // and adding 3 skips it.
          const std::string url = lines[5].substr(lines[5].find("   ") + 3);
          return idptest::runUser(provider->certs().caCert, "--login frank@example.com", url);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
      // The message never came. Callers expect 0, so this fails their check instead of leaving
      // them waiting.
      return -1;
    });
  }
  static inline std::unique_ptr<idptest::OidcProvider> provider;
};

TEST_F(DeviceLogon, UserConfirmsTheCodeAndTheTokenArrives) {
  nettest::TempDir d;
  // Must start before fs.run(), which returns only once the code is confirmed or the flow fails.
  auto user = confirmFrom(d / "code.txt");
  idptest::FlowSession fs(idptest::flowParams(
      provider->certs().caCert, {{"logmech", "CODE"}, {"oidc_clientid", "device-client"},
                                 {"oidc_scope", "openid sql.read"}, {"oidc_metadata", provider->issuer()},
                                 {"oidc_cache_size", "0"}, {"code_append_file", d / "code.txt"}}));
  const qm::Error err = fs.run();
  // Collected before the assertion on err, so that a failure of the confirming program is reported
  // as well.
  EXPECT_EQ(user.get(), 0);
  ASSERT_TRUE(err.IsNil()) << err.Text() << "\n" << provider->Output();
  EXPECT_EQ(idptest::payloadOf(fs.token()).value("email", ""), "frank@example.com");
  // The provider was polled until the user had confirmed.
  const auto st = provider->Statuses("/token");
  ASSERT_FALSE(st.empty());
  // Earlier polls may have been answered with an error status while the user was still confirming;
  // only the last one has to succeed.
  EXPECT_EQ(st.back(), 200);
}

TEST_F(DeviceLogon, LogsOnAtTheDatabase) {
  nettest::TempDir d;
  // The server announces the provider's URL and client id, so the connection parameters below
  // leave out oidc_metadata and oidc_clientid. It is also given the provider's key set and issuer
  // to check the token against.
  simserver::SimServer server({"--set", "Mechanisms=QM2,JWT", "--set", "IdentityProviderURL=" + provider->issuer(),
                               "--set", "IdentityProviderClientID=device-client", "--jwt-jwks", provider->jwksURL(),
                               "--jwt-jwks-ca", provider->certs().caCert, "--jwt-issuer", provider->issuer()});
  ASSERT_TRUE(server.ok());
  auto user = confirmFrom(d / "code.txt");
  auto p = ParseConParams(idptest::flowParams(
      provider->certs().caCert, {{"logmech", "CODE"}, {"oidc_scope", "openid sql.read"}, {"oidc_cache_size", "0"},
                                 {"code_append_file", d / "code.txt"},
                                 {"dbs_port", std::to_string(server.tcpPort())},
                                 {"https_port", std::to_string(server.tlsPort())}}));
  ASSERT_TRUE(p.ok()) << p.error().Text();
  // Runs the device flow as part of the logon, so it blocks until the user thread has confirmed
  // the code.
  auto con = newQuelmarkConnection(std::move(*p));
  EXPECT_EQ(user.get(), 0);
  ASSERT_TRUE(con.ok()) << con.error().Text();
  auto row = executeHelpSession(**con, qm::Context::Background());
  ASSERT_TRUE(row.ok()) << row.error().Text();
  const std::string* name = (*row)[0].Get<std::string>();
  ASSERT_TRUE(name);
  // No user name was given in the parameters: the session's name comes from the token, which ties
  // the logon to the account that confirmed the code.
  EXPECT_EQ(*name, "frank@example.com");
  closeQuelmarkConnection(**con);
}

}  // namespace
}  // namespace quelmarksql
