/*
 * Obtains a token by having the user confirm a short code in any browser. doDeviceCodeFlow reads
 * two endpoints from the provider's metadata, posts the device request, decodes it with
 * parseDeviceAuthorization, shows URL and code through displayCodeToUser, then polls the token
 * endpoint. The instructions must be out before the first poll, since nothing can be granted until
 * the user has acted. A 200 reply goes to putCacheEntry with the caller's session and cache
 * context, while a refusal, expiry or ended context comes back as a driver error.
 */
#include "quelmarksql/idp/DeviceCodeFlow.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <nlohmann/json.hpp>
#include <thread>

#include "platform/Format.h"
#include "quelmarksql/base/FileOpen.h"
#include "quelmarksql/base/Log.h"
#include "quelmarksql/base/OSUtil.h"
#include "quelmarksql/base/StringUtil.h"
#include "quelmarksql/errors/ErrorUtil.h"
#include "quelmarksql/errors/Messages.h"
#include "quelmarksql/idp/OIDCMetadataCache.h"
#include "quelmarksql/idp/TokenCache.h"
#include "quelmarksql/net/HttpClient.h"
#include "quelmarksql/base/OutsideText.h"

namespace quelmarksql {

namespace {

constexpr std::int64_t DEFAULT_INTERVAL_SECS = 5;
constexpr std::int64_t SLOW_DOWN_SECS = 5;
// 2^31 seconds is about 68 years. Counted in nanoseconds it is about 2.1e18, which still fits a
// signed 64-bit count (9.2e18).
constexpr std::int64_t MAX_WAIT_SECS = std::int64_t{1} << 31;

void deviceFlowDebug(const SessionTag& con, const std::string& s) {
  if (hasLog(con, LOG_DEBUG)) logMsg(LOG_TAG_DRIVER, "DEBUG", s);
}

// year-month-day.hour:minute:second.milliseconds in local time.
std::string localTimestamp() {
  // One clock reading supplies both the seconds and the fraction, so the two cannot disagree at a
  // second's turn: tv_usec 45678 prints as ".045".
  timeval tv{};
  ::gettimeofday(&tv, nullptr);
  std::tm tm{};
  const std::time_t t = tv.tv_sec;
  ::localtime_r(&t, &tm);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d.%02d:%02d:%02d.%03d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(tv.tv_usec / 1000));
  return buf;
}

// Loops because write may take just part of the text: with 900 bytes and a first write of 600, the
// second starts at offset 600. An interrupted call is repeated, and an empty text succeeds without
// a write.
qm::Error writeAll(int fd, const std::string& s) {
  std::size_t done = 0;
  while (done < s.size()) {
    const ssize_t n = ::write(fd, s.data() + done, s.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return qm::Error::New(qm::Sprintf("write: %v", errnoText(errno)));
    done += static_cast<std::size_t>(n);
  }
  return {};
}

// A text member of a decoded reply (absent or null: empty).
qm::Error readText(const nlohmann::json& j, const char* sName, std::string& out) {
  auto it = j.find(sName);
  if (it == j.end() || it->is_null()) return {};
  if (!it->is_string()) return qm::Error::New(qm::Sprintf("member %v is not a string", sName));
  out = it->get<std::string>();
  return {};
}
// A member that is absent or null leaves `out` as the caller set it, which is how the preset
// interval survives. A fraction such as 5.5 or a quoted "5" is an error. Negative numbers pass
// here and are bounded by doDeviceCodeFlow.
qm::Error readSeconds(const nlohmann::json& j, const char* sName, std::int64_t& out) {
  auto it = j.find(sName);
  if (it == j.end() || it->is_null()) return {};
  if (!it->is_number_integer()) return qm::Error::New(qm::Sprintf("member %v is not a whole number", sName));
  out = it->get<std::int64_t>();
  return {};
}

}  // namespace

qm::Result<DeviceAuthorization> parseDeviceAuthorization(std::string_view sReply) {
  DeviceAuthorization d;
  d.nInterval = DEFAULT_INTERVAL_SECS;
  // With exceptions turned off, malformed text gives a discarded value, which is not an object and
  // so fails the next test instead of throwing.
  const auto j = nlohmann::json::parse(sReply, nullptr, false);
  qm::Error e = j.is_object() ? qm::Error() : qm::Error::New("the reply is not a JSON object");
  // Each step runs only while no error is set, so the first bad member is the one reported.
  // Missing members are not errors: the texts stay empty and nExpiresIn stays 0.
  if (e.IsNil()) e = readSeconds(j, "interval", d.nInterval);
  if (e.IsNil()) e = readSeconds(j, "expires_in", d.nExpiresIn);
  if (e.IsNil()) e = readText(j, "device_code", d.sDeviceCode);
  if (e.IsNil()) e = readText(j, "user_code", d.sUserCode);
  if (e.IsNil()) e = readText(j, "verification_uri", d.sVerificationURI);
  if (e.IsNil()) e = readText(j, "verification_uri_complete", d.sVerificationURIComplete);
  if (!e.IsNil()) return e;
  return d;
}

namespace {

// Why the opened message file (a regular file of this process's user) is
// refused (empty: it is fit). The message holds a code that lets its reader
// sign in as the user: no other user may write the file (one who can
// replace its content reads it).
std::string unfitMessageFile(const struct stat& st) {
  // Either write bit is enough to refuse: 0644 passes, 0664 does not.
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    char sMode[16];
    // The mask drops the file type bits, so a regular file's 0100664 is shown as "0664".
    std::snprintf(sMode, sizeof sMode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
    return qm::Sprintf("its mode %v lets other users write it", sMode);
  }
  return {};
}

}  // namespace

qm::Error displayCodeToUser(SessionTag con, std::string_view sTarget, std::string_view sDisplayURL,
                            std::string_view sUserCode) {
  int fd = STDOUT_FILENO;
  bool bFile = false;
  if (sTarget.empty() || equalFoldASCII(sTarget, "-out")) {
    // The text is written straight to the descriptor, past stdio's buffer. Without the flush,
    // output printed earlier could appear after the instructions.
    std::fflush(stdout);
  } else if (equalFoldASCII(sTarget, "-err")) {
    fd = STDERR_FILENO;
    std::fflush(stderr);
  } else {
    // A new file is readable by its owner only. No link is followed and
    // nothing waits (a FIFO without reader fails at once); whatever is not
    // fit is refused before a byte is written (base/FileOpen.h).
    const std::string sPath(sTarget);
    // Tells a file that was turned down as unfit (576) from one that could not be opened (450).
    bool bRefused = false;
    qm::Result<OpenedFile> opened = openRegularFile(sPath, O_WRONLY | O_APPEND | O_CREAT, &bRefused);
    if (!opened) return makeDriverError(con, opened.error(), bRefused ? Rep1(E_576, sPath) : Rep1(E_450, sPath));
    fd = opened->fd;
    if (const std::string sWhy = unfitMessageFile(opened->st); !sWhy.empty()) {
      ::close(fd);
      return makeDriverError(con, qm::Error::New(qm::Sprintf("open %v: %v", sTarget, sWhy)), Rep1(E_576, sPath));
    }
    // Marks the descriptor as this function's own to close; standard output and standard error
    // must stay open for the process.
    bFile = true;
  }
  // The URL and the code come from the provider: escaped, so that no control
  // character reaches the terminal or the file.
  const std::string sURL = outsideText(sDisplayURL, 4096);
  const std::string sCode = outsideText(sUserCode);
  // One time stamp serves all the lines, so the block reads as a single event.
  const std::string t = localTimestamp();
  const std::string sRule = t + " " + std::string(89, '-') + "\n";
  std::string s;
  s += t + "\n" + sRule + t + "\n";
  s += t + " To proceed with Quelmark authentication, use your web browser to visit the following URL:\n";
  s += t + "\n" + t + "   " + sURL + "\n" + t + "\n";
  s += t + " Then confirm the following code:\n";
  s += t + "\n" + t + "   " + sCode + "\n" + t + "\n";
  s += sRule + t + "\n";
  qm::Error err = writeAll(fd, s);
  // The close stands first in the chain after bFile, so the file is closed even when writing
  // failed. Its own error counts only if the write succeeded, which keeps the first cause.
  if (bFile && ::close(fd) != 0 && err.IsNil()) err = qm::Error::New(qm::Sprintf("close: %v", errnoText(errno)));
  if (!err.IsNil()) {
    return makeDriverError(con, err, Rep1(E_577, sTarget.empty() ? std::string("-out") : std::string(sTarget)));
  }
  return {};
}

qm::Error doDeviceCodeFlow(OIDCSession& s, const OIDCFlowArgs& a, CacheContext& ctx) {
  const OIDCParams& p = s.params;
  const SessionTag con = s.con;
  const qm::ContextPtr& pCtx = p.m_net.m_pCtx;

  auto resp = getOIDCMetadataResponse(con, p.m_net, p.M_uOIDCMetadataCache, a.sDiscoveryURL);
  if (!resp.ok()) return resp.error();
  // Recorded before the metadata is decoded, so the connection details are in the session even if
  // the next step fails.
  s.extra.m_sIdpProxyUsed = resp->M_sProxyUsed;
  s.extra.m_sIdpProtocol = resp->M_sProtocol;
  s.extra.m_sIdpCipher = resp->M_sCipher;
  s.extra.m_sIdpCertStatus = resp->M_sCertStatus;
  std::string sDeviceEndpoint, sTokenEndpoint;
  {
    const auto j = nlohmann::json::parse(resp->M_abyBody.begin(), resp->M_abyBody.end(), nullptr, false);
    qm::Error e = j.is_object() ? qm::Error() : qm::Error::New("the metadata is not a JSON object");
    if (e.IsNil()) e = readText(j, "device_authorization_endpoint", sDeviceEndpoint);
    if (e.IsNil()) e = readText(j, "token_endpoint", sTokenEndpoint);
    if (!e.IsNil()) return makeDriverError(con, e, E_496);
  }

  // The device authorization request.
  const std::string sAuthBody = "client_id=" + queryEscape(a.sClientID) + "&scope=" + queryEscape(a.sScope);
  const HttpHeaders headers{{"Content-Type", "application/x-www-form-urlencoded"}};
  deviceFlowDebug(con, qm::Sprintf("doDeviceCodeFlow: POST %v", outsideURL(sDeviceEndpoint)));
  auto [authResp, authErr] = doHttpRequest(con, p.m_net, "POST", sDeviceEndpoint, headers,
                                           std::vector<std::uint8_t>(sAuthBody.begin(), sAuthBody.end()),
                                           std::vector<int>{200});
  if (authErr) return makeDriverError(con, authErr, E_453);
  // The lifetime counts from the arrival of the reply, so the time spent showing the code is part
  // of it.
  const auto tIssued = qm::Clock::now();
  auto dev = parseDeviceAuthorization(
      std::string_view(reinterpret_cast<const char*>(authResp.M_abyBody.data()), authResp.M_abyBody.size()));
  if (!dev.ok()) return makeDriverError(con, dev.error(), E_452);
  std::int64_t nInterval = dev->nInterval;
  const std::int64_t nExpiresIn = dev->nExpiresIn;
  const std::string& sDeviceCode = dev->sDeviceCode;
  const std::string& sUserCode = dev->sUserCode;
  const std::string& sVerificationURI = dev->sVerificationURI;
  const std::string& sVerificationURIComplete = dev->sVerificationURIComplete;
  // Waits beyond any sensible bound would overflow the clock's arithmetic.
  const auto bound = [](std::int64_t n) { return std::clamp<std::int64_t>(n, 0, MAX_WAIT_SECS); };
  nInterval = bound(nInterval);
  deviceFlowDebug(con, qm::Sprintf("doDeviceCodeFlow: interval=%v expires_in=%v device_code(len=%v) user_code(len=%v)",
                                   nInterval, nExpiresIn, sDeviceCode.size(), sUserCode.size()));
  // The provider's complete URL already carries the code and is preferred. Otherwise the code is
  // appended in escaped form: "AB CD" becomes "?user_code=AB+CD".
  const std::string sDisplayURL = !sVerificationURIComplete.empty()
                                      ? sVerificationURIComplete
                                      : sVerificationURI + "?user_code=" + queryEscape(sUserCode);
  const std::string sTokenBody = "grant_type=urn:ietf:params:oauth:grant-type:device_code&client_id=" +
                                 queryEscape(a.sClientID) + "&device_code=" + queryEscape(sDeviceCode);
  if (qm::Error e = displayCodeToUser(con, p.M_sCodeAppendFile, sDisplayURL, sUserCode)) return e;
  // Every poll sends the device code, so the endpoint must pass this test before the loop. Once is
  // enough, as the address does not change between polls.
  if (qm::Error e = requireSecretEndpoint(con, sTokenEndpoint)) return makeDriverError(con, e, E_567);

  // Polling, until the provider answers or refuses, the device code expires,
  // or the logon's time is up.
  const std::optional<qm::Clock::time_point> tExpiry =
      nExpiresIn > 0 ? std::optional(tIssued + std::chrono::seconds(bound(nExpiresIn))) : std::nullopt;
  const bool bTiming = hasLog(con, LOG_TIMING);
  for (;;) {
    auto wait = std::chrono::duration_cast<qm::Clock::duration>(std::chrono::seconds(nInterval));
    // The wait is cut to the time left and cannot go negative. With an interval of 5 s and 2 s
    // left it sleeps 2 s, and the expiry test below then ends the flow without another request.
    if (tExpiry) wait = std::min(wait, std::max(qm::Clock::duration::zero(), *tExpiry - qm::Clock::now()));
    const std::string sMillis =
        std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(wait).count()) + " ms";
    if (bTiming) logMsg(LOG_TAG_DRIVER, "TIMING", "Sleeping for " + sMillis);
    bool bEnded = false;
    // Waiting on the context lets its end break the sleep; a plain sleep would hold the logon for
    // the whole interval.
    if (pCtx) {
      bEnded = pCtx->WaitFor(wait);
    } else {
      std::this_thread::sleep_for(wait);
    }
    if (bTiming) logMsg(LOG_TAG_DRIVER, "TIMING", "Finished sleeping for " + sMillis);
    if (bEnded) return makeDriverError(con, pCtx->Err(), E_567);
    if (tExpiry && qm::Clock::now() >= *tExpiry) {
      return makeDriverError(
          con, qm::Error::New(qm::Sprintf("the device code expired after %v s without authorization", nExpiresIn)),
          E_567);
    }

    // No list of accepted statuses is passed, unlike the device request's {200}, because the loop
    // itself must read the 400 replies that mean "not yet".
    auto [r, err] = doHttpRequest(con, p.m_net, "POST", sTokenEndpoint, headers,
                                  std::vector<std::uint8_t>(sTokenBody.begin(), sTokenBody.end()), std::nullopt);
    if (err) return makeDriverError(con, err, E_567);
    const std::string sReply(r.M_abyBody.begin(), r.M_abyBody.end());
    if (r.M_nCode == 200) return putCacheEntry(s, a, sTokenEndpoint, sReply, ctx, false);
    auto [sError, errResp] = parseHttpErrorResponse(con, sTokenEndpoint, r.M_nCode, r.M_sMessage, sReply);
    deviceFlowDebug(con, qm::Sprintf("doDeviceCodeFlow: poll answered %v %v", r.M_nCode, outsideText(sError)));
    // Status and error text must both match. Any other pairing falls through to the return at the
    // end of the loop.
    if (r.M_nCode == 400 && sError == "authorization_pending") continue;
    if (r.M_nCode == 400 && sError == "slow_down") {
      // The longer interval stays for all later polls: starting at 5 s, two such replies make it
      // 10 and then 15.
      nInterval = bound(nInterval + SLOW_DOWN_SECS);
      continue;
    }
    return errResp;
  }
}

}  // namespace quelmarksql
