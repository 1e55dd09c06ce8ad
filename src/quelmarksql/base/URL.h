// URLs: the one parser of the driver (splitURL, the split a web browser's
// address bar would make), the one redactor of URL texts for log lines and
// error texts, and the decoding of form data.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "platform/Result.h"

namespace quelmarksql {

struct URL {
  std::string m_sScheme;      // lower case; empty when the text has none
  std::string m_sOpaque;      // "scheme:opaque" form (no "/" after the scheme)
  bool m_bHasUser = false;    // an "@" stood in the authority
  std::string m_sUser;        // user name, percent-decoded
  bool m_bHasPassword = false;
  std::string m_sPassword;    // password, percent-decoded
  std::string m_sHost;        // host or host:port as written ("[::1]:80" keeps its brackets)
  std::string m_sPath;        // percent-decoded path ("/" counts as a path)
  std::string m_sRawPath;     // the path as written
  std::string m_sRawQuery;    // the text after "?", still encoded
  bool m_bForceQuery = false; // a "?" with nothing after it
  std::string m_sFragment;    // percent-decoded text after "#"

  // The host without port and without IPv6 brackets.
  std::string Hostname() const;
  // The digits after the host's last ":", or empty.
  std::string Port() const;
  // A "?" stood in the text (with or without a query after it).
  bool HasQuery() const { return m_bForceQuery || !m_sRawQuery.empty(); }
  // The user information as written back: "user" or "user:password".
  std::string UserInfo() const;
  // The same with the password shown by its length only.
  std::string RedactedUserInfo() const;
  // The whole URL written back (the password in clear).
  std::string String() const;
  // The whole URL with the password shown by its length only.
  std::string Redacted() const;
};

// Splits a URL text: an optional scheme (letters first, then letters,
// digits, "+", "-", "."; made lower case), "//" and an authority (user
// information before the last "@", host with optional ":port"), a path, "?"
// and a query, "#" and a fragment. A text without "/" after "scheme:" is
// opaque. Fails on control characters, bad percent escapes, a leading ":",
// bad user information, bad host characters and a port that is not all
// digits.
qm::Result<URL> splitURL(std::string_view sText);

// A port text of 1 to 5 digits naming at most 65535.
std::optional<std::uint32_t> parsePort(std::string_view s);

// How redactURL shows the secrets of a URL.
enum class URLSecrets {
  // The user information and every query value become "xxxxx" (log lines
  // and errors of web requests, whose queries may carry codes and tokens).
  Hidden,
  // The password of the user information is shown by its length (its
  // decoded length when the text parses); the rest stays as written
  // (proxy URLs of the connection parameters).
  PasswordLength,
};
// The URL text as written with its secrets left out. Any text is accepted;
// one that does not parse is redacted as far as its parts can be found.
std::string redactURL(std::string_view sURL, URLSecrets secrets = URLSecrets::Hidden);

// Form decoding: "+" is a blank and "%XX" a byte; a text with a broken
// escape is returned unchanged.
std::string decodeURLParameter(std::string_view sInput);
// "a=1&b=2" decoded into a map (pieces without "=" are skipped; a repeated
// key keeps its last value).
std::map<std::string, std::string> parseFormData(std::string_view sFormData);

}  // namespace quelmarksql
