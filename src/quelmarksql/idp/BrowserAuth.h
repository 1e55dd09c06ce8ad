// The browser logon (logmech BROWSER): the OAuth authorization-code grant
// with PKCE (S256) through the user's own web browser. A one-shot HTTP
// listener on 127.0.0.1 receives the provider's redirect with the
// authorization code; the browser program named by the `browser` parameter
// is started with the authorization URL; the code is then exchanged for the
// token at the token endpoint.
//
// One browser logon at a time in the process launches its browser and waits
// for the redirect. The listener serves connections one after another until
// the redirect that carries this logon's state arrives, then closes: other
// paths get 404, a redirect with another state the failure page, and a
// connection that sends no complete request within a few seconds is
// dropped. Its accepts, header reads and answers all end at the browser
// timeout (and when the logon's context ends).
//
// The code verifier, state, authorization code and redirect parameters are
// logged by name and length only.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "platform/Context.h"
#include "platform/Error.h"
#include "platform/Result.h"
#include "quelmarksql/base/SessionTag.h"
#include "quelmarksql/idp/OIDCFlowDriver.h"

namespace quelmarksql {

// The loopback listener of one browser logon.
class httpServer {
 public:
  ~httpServer();
  httpServer(const httpServer&) = delete;
  httpServer& operator=(const httpServer&) = delete;

  // The bound port as decimal text.
  std::string getLocalPort() const;
  // Waits until the listener task has finished (bounded by the browser
  // timeout); its error, else the redirect's query parameters.
  qm::Result<std::map<std::string, std::string>> waitForRequestParams();
  // Ends the listener task (if still running) and closes the listener.
  void Close();

 private:
  friend qm::Result<std::unique_ptr<httpServer>> newHttpServer(SessionTag con, std::int64_t nFirstPort,
                                                               std::int64_t nLastPort,
                                                               std::string sExpectedPrefix,
                                                               std::string sExpectedState,
                                                               std::int64_t nBrowserTimeoutInMs,
                                                               std::int64_t nBrowserTabTimeoutInMs,
                                                               const qm::ContextPtr& ctx);
  httpServer() = default;
  void run();

  SessionTag m_con;
  std::string m_sExpectedPrefix;
  std::string m_sExpectedState;
  std::int64_t m_nBrowserTimeoutInMs = 0;
  std::int64_t m_nBrowserTabTimeoutInMs = 0;
  int m_listener = -1;
  std::uint16_t m_uPort = 0;
  qm::Clock::time_point m_deadline;
  qm::ContextPtr m_ctx;
  qm::CancelFunc m_cancel;
  std::map<std::string, std::string> m_mapRequestParams;
  qm::Error m_err;
  std::mutex m_mutex;
  std::condition_variable m_cvDone;
  bool m_done = false;
  std::thread m_task;
};

// How long the listener waits for one connection's request before it drops
// that connection and accepts the next (never past the browser timeout).
inline constexpr std::chrono::milliseconds kListenerReadLimit{3000};

// Binds the listener on 127.0.0.1 to the first free port of [first, last]
// ([0, 0]: a port the system picks) and starts its task; error 563 when the
// last port fails. The task ends with the first redirect whose "state"
// parameter is `sExpectedState`. The browser timeout counts from here.
// `ctx` (may be null) ends the task early.
qm::Result<std::unique_ptr<httpServer>> newHttpServer(SessionTag con, std::int64_t nFirstPort, std::int64_t nLastPort,
                                                      std::string sExpectedPrefix, std::string sExpectedState,
                                                      std::int64_t nBrowserTimeoutInMs,
                                                      std::int64_t nBrowserTabTimeoutInMs, const qm::ContextPtr& ctx);

// The listener's reading of a request line: valid when it is "GET", a
// target that begins with the expected prefix and a version of at least
// five characters beginning with "HTTP/" (split at single blanks); then the
// target's query parameters after the prefix, values unescaped ("+" a blank;
// a broken escape gives an empty value), a later one replacing an earlier.
struct RedirectRequest {
  bool bValid = false;
  std::map<std::string, std::string> mapParams;
};
RedirectRequest parseRedirectRequest(std::string_view sRequestLine, std::string_view sExpectedPrefix);

// The page the browser gets for a valid redirect.
std::string makeBrowserPage(bool bFailed, std::int64_t nBrowserTabTimeoutInMs);

// PKCE and state values, URL-safe Base64 without padding: the verifier of 32
// random bytes (43 characters), its S256 challenge (43), the state of 16
// random bytes (22).
struct PKCEValues {
  std::string sVerifier;
  std::string sChallenge;
};
qm::Result<PKCEValues> makePKCEValues();
std::string makeCodeChallenge(std::string_view sVerifier);
qm::Result<std::string> makeState();

// The authorization URL in its fixed order of parameters.
std::string makeAuthorizationURL(std::string_view sAuthorizationEndpoint, std::string_view sClientID,
                                 std::string_view sRedirectURI, std::string_view sChallenge, std::string_view sScope,
                                 std::string_view sState, std::string_view sUserName, std::string_view sPrompt);

// An authorization URL is handed to a program only when it is https, or
// http to a loopback address, and holds no white space, quote or control
// character and does not begin with "-".
qm::Error checkBrowserURL(std::string_view sURL);

// The grant of BROWSER.
qm::Error doBrowserAuth(OIDCSession& s, const OIDCFlowArgs& a, CacheContext& ctx);

}  // namespace quelmarksql
