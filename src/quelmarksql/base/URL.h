// A parsed URL: scheme, user information, host with port, path, query and
// fragment, in the split a web browser's address bar would make. Light on
// purpose: the connection parameters keep their proxy URLs in this form.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace quelmarksql {

struct URL {
  std::string m_sScheme;      // lower case; empty when the text has none
  std::string m_sOpaque;      // "scheme:opaque" form (no "//" after the scheme)
  bool m_bHasUser = false;    // an "@" stood in the authority
  std::string m_sUser;        // user name, percent-decoded
  bool m_bHasPassword = false;
  std::string m_sPassword;    // password, percent-decoded
  std::string m_sHost;        // host or host:port as written ("[::1]:80" keeps its brackets)
  std::string m_sPath;        // percent-decoded path ("/" counts as a path)
  std::string m_sRawQuery;    // the text after "?", still encoded
  bool m_bForceQuery = false; // a "?" with nothing after it
  std::string m_sFragment;    // percent-decoded text after "#"

  // The host without port and without IPv6 brackets.
  std::string Hostname() const;
  // The digits after the host's last ":", or empty.
  std::string Port() const;
  // The user information as written back: "user" or "user:password".
  std::string UserInfo() const;
  // The same with the password shown by its length only.
  std::string RedactedUserInfo() const;
  // The whole URL written back (the password in clear).
  std::string String() const;
  // The whole URL with the password shown by its length only.
  std::string Redacted() const;
};

}  // namespace quelmarksql
