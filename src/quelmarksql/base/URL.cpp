/*
 * Splits a URL into its parts, composes it again and makes forms of it for logs. splitURL cuts off
 * the fragment, then parseWithoutFragment takes scheme, query, opaque part or authority, and path,
 * in that order. User information, host, path and fragment are stored decoded, while the query,
 * opaque part and m_sRawPath stay as written; compose joins the parts without escaping them again.
 * redactURL edits the text itself, so it also works on a URL that splitURL rejects.
 */
#include "quelmarksql/base/URL.h"

#include <algorithm>
#include <string>

#include "platform/Format.h"

namespace quelmarksql {
namespace {

bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isAlnum(char c) { return isAlpha(c) || isDigit(c); }

// Gives -1 for anything but a hex digit; callers test for it before combining two digits into a
// byte.
int unhex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Characters a host may hold unescaped (besides letters, digits and bytes
// of 0x80 and above).
bool hostCharAllowed(char c) {
  if (isAlnum(c) || static_cast<unsigned char>(c) >= 0x80) return true;
  switch (c) {
    case '-': case '.': case '_': case '~': case '!': case '$': case '&': case '\'': case '(': case ')':
    case '*': case '+': case ',': case ';': case '=': case ':': case '[': case ']': case '<': case '>':
    case '"':
      return true;
    default:
      return false;
  }
}

// Applied to the raw text before decoding, which is why "%" is allowed. "@" is allowed because the
// authority is split at its last "@", so earlier ones belong to the user information.
bool userinfoCharAllowed(char c) {
  if (isAlnum(c)) return true;
  switch (c) {
    case '-': case '.': case '_': case ':': case '~': case '!': case '$': case '&': case '\'': case '(':
    case ')': case '*': case '+': case ',': case ';': case '=': case '%': case '@':
      return true;
    default:
      return false;
  }
}

// Selects the rules of unescape: Host limits both plain characters and escapes, UserPassword
// changes only the error text, and Path and Fragment add nothing.
enum class Part { Path, Host, UserPassword, Fragment };

qm::Result<std::string> unescape(std::string_view s, Part part) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '%') {
      // The length test comes first, so the two digits are read only when they exist; "%4" at the
      // end is an error.
      if (i + 2 >= s.size() || unhex(s[i + 1]) < 0 || unhex(s[i + 2]) < 0) {
        // User information is not quoted: it may hold a password.
        if (part == Part::UserPassword) return qm::Error::New("invalid URL escape in user information");
        return qm::Error::New(qm::Sprintf("invalid URL escape %q", std::string(s.substr(i, 3))));
      }
      // A host may hold escapes of non-ASCII bytes only (and "%25").
      if (part == Part::Host && unhex(s[i + 1]) < 8 && s.substr(i, 3) != "%25") {
        // A first digit below 8 means a byte below 0x80: "%41" is refused in a host, "%C3" passes.
        return qm::Error::New(qm::Sprintf("invalid URL escape %q", std::string(s.substr(i, 3))));
      }
      // "%41" gives 4 * 16 + 1 = 65, the letter A. A "+" stays a plus here, unlike in
      // decodeURLParameter.
      out += static_cast<char>(unhex(s[i + 1]) * 16 + unhex(s[i + 2]));
      i += 2;
      continue;
    }
    if (part == Part::Host && !hostCharAllowed(c)) {
      return qm::Error::New(qm::Sprintf("invalid character %q in host name", std::string(1, c)));
    }
    out += c;
  }
  return out;
}

// Accepts an empty text, a lone ":" and ":" followed by digits. The number's size is not checked
// here; parsePort applies the limit of 65535.
bool validOptionalPort(std::string_view port) {
  if (port.empty()) return true;
  if (port[0] != ':') return false;
  for (char c : port.substr(1)) {
    if (!isDigit(c)) return false;
  }
  return true;
}

qm::Result<std::string> parseHost(std::string_view host) {
  if (!host.empty() && host[0] == '[') {
    // An IPv6 address has colons of its own, so the port is looked for only after the last
    // bracket: "[::1]:443" leaves ":443". The port stays in the returned host, and Hostname and
    // Port separate the two later.
    const std::size_t i = host.rfind(']');
    if (i == std::string_view::npos) return qm::Error::New("missing ']' in host");
    const std::string_view colonPort = host.substr(i + 1);
    if (!validOptionalPort(colonPort)) {
      return qm::Error::New(qm::Sprintf("invalid port %q after host", std::string(colonPort)));
    }
  } else if (const std::size_t i = host.rfind(':'); i != std::string_view::npos) {
    const std::string_view colonPort = host.substr(i);
    if (!validOptionalPort(colonPort)) {
      return qm::Error::New(qm::Sprintf("invalid port %q after host", std::string(colonPort)));
    }
  }
  return unescape(host, Part::Host);
}

qm::Error parseAuthority(std::string_view authority, URL& u) {
  // The last "@" ends the user information: "a@b@host" has the user "a@b". The host is parsed
  // first, so its error is the one reported when both sides are bad.
  const std::size_t at = authority.rfind('@');
  qm::Result<std::string> host = parseHost(at == std::string_view::npos ? authority : authority.substr(at + 1));
  if (!host) return host.error();
  u.m_sHost = std::move(host.value());
  if (at == std::string_view::npos) return {};
  const std::string_view userinfo = authority.substr(0, at);
  for (char c : userinfo) {
    if (!userinfoCharAllowed(c)) return qm::Error::New("invalid userinfo");
  }
  u.m_bHasUser = true;
  // Split at the first colon and before decoding: "u:p:q" has the password "p:q", and a "%3A" in
  // the user name does not end the name.
  const std::size_t colon = userinfo.find(':');
  qm::Result<std::string> user = unescape(userinfo.substr(0, colon), Part::UserPassword);
  if (!user) return user.error();
  u.m_sUser = std::move(user.value());
  if (colon != std::string_view::npos) {
    qm::Result<std::string> password = unescape(userinfo.substr(colon + 1), Part::UserPassword);
    if (!password) return password.error();
    // Set even for an empty password, so "user:@host" keeps its colon when composed.
    u.m_bHasPassword = true;
    u.m_sPassword = std::move(password.value());
  }
  return {};
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

qm::Error parseWithoutFragment(std::string_view raw, URL& u) {
  for (char c : raw) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) return qm::Error::New("invalid control character in URL");
  }
  if (raw.empty()) return {};

  // Scheme.
  std::string_view rest = raw;
  // Looks for a colon preceded only by scheme characters. Any other character ends the search with
  // no scheme set, as does a digit or sign in first place.
  for (std::size_t i = 0; i < raw.size(); ++i) {
    const char c = raw[i];
    if (isAlpha(c)) continue;
    if (isDigit(c) || c == '+' || c == '-' || c == '.') {
      if (i == 0) break;
      continue;
    }
    if (c == ':') {
      if (i == 0) return qm::Error::New("missing protocol scheme");
      u.m_sScheme = lower(raw.substr(0, i));
      rest = raw.substr(i + 1);
    }
    break;
  }

  // Query.
  if (!rest.empty() && rest.back() == '?' && rest.find('?') == rest.size() - 1) {
    // Records a bare "?" at the end, which leaves no query text behind, so that compose can write
    // it back.
    u.m_bForceQuery = true;
    rest.remove_suffix(1);
  } else if (const std::size_t q = rest.find('?'); q != std::string_view::npos) {
    // Kept undecoded: an escaped "&" or "=" must stay distinct from the separators.
    u.m_sRawQuery = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }

  if (rest.empty() || rest[0] != '/') {
    if (!u.m_sScheme.empty()) {
      // After a scheme, a rest without a leading slash is not split further: "localhost:80" gives
      // the scheme "localhost" and the opaque part "80".
      u.m_sOpaque = std::string(rest);
      return {};
    }
    // A colon in the first segment of a relative path would read as a scheme.
    const std::size_t colon = rest.find(':');
    const std::size_t slash = rest.find('/');
    if (colon != std::string_view::npos && (slash == std::string_view::npos || colon < slash)) {
      return qm::Error::New("first path segment in URL cannot contain colon");
    }
  }

  if (rest.size() >= 2 && rest[0] == '/' && rest[1] == '/' && (!u.m_sScheme.empty() || rest.substr(0, 3) != "///")) {
    std::string_view authority = rest.substr(2);
    const std::size_t slash = authority.find('/');
    rest = slash == std::string_view::npos ? std::string_view() : authority.substr(slash);
    authority = authority.substr(0, slash);
    if (qm::Error err = parseAuthority(authority, u)) return err;
  }

  qm::Result<std::string> path = unescape(rest, Part::Path);
  if (!path) return path.error();
  u.m_sPath = std::move(path.value());
  // The undecoded path is kept as well, because decoding removes the difference between "%2F" and
  // "/".
  u.m_sRawPath = std::string(rest);
  return {};
}

}  // namespace

qm::Result<URL> splitURL(std::string_view sText) {
  URL u;
  std::string_view raw = sText;
  std::string_view frag;
  bool bHasFragment = false;
  // The first "#" starts the fragment and is cut off before the rest is parsed, so a "?" or "/"
  // behind it belongs to the fragment. On an error the partly filled u is dropped.
  if (const std::size_t hash = sText.find('#'); hash != std::string_view::npos) {
    raw = sText.substr(0, hash);
    frag = sText.substr(hash + 1);
    bHasFragment = true;
  }
  if (qm::Error err = parseWithoutFragment(raw, u)) return err;
  if (bHasFragment) {
    qm::Result<std::string> f = unescape(frag, Part::Fragment);
    if (!f) return f.error();
    u.m_sFragment = std::move(f.value());
  }
  return u;
}

std::string URL::Hostname() const {
  std::string_view host = m_sHost;
  // The port test keeps a bare IPv6 address whole: in "[::1]" the last colon is followed by "1]",
  // which is no port, so only the brackets go and "::1" remains.
  if (const std::size_t colon = host.rfind(':');
      colon != std::string_view::npos && validOptionalPort(host.substr(colon))) {
    host = host.substr(0, colon);
  }
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  return std::string(host);
}

std::string URL::Port() const {
  const std::string_view host = m_sHost;
  const std::size_t colon = host.rfind(':');
  // A lone ":" also gives the empty text, the same as no port at all.
  if (colon == std::string_view::npos || !validOptionalPort(host.substr(colon))) return {};
  return std::string(host.substr(colon + 1));
}

std::string URL::UserInfo() const {
  if (!m_bHasUser) return {};
  return m_bHasPassword ? m_sUser + ":" + m_sPassword : m_sUser;
}

// Shows the length of the decoded password in its place: "bob" with "secret" gives "bob:6". The
// user name stays readable.
std::string URL::RedactedUserInfo() const {
  if (!m_bHasUser) return {};
  return m_bHasPassword ? m_sUser + ":" + std::to_string(m_sPassword.size()) : m_sUser;
}

namespace {

std::string compose(const URL& u, const std::string& sUserInfo) {
  std::string s;
  if (!u.m_sScheme.empty()) s += u.m_sScheme + ":";
  if (!u.m_sOpaque.empty()) {
    s += u.m_sOpaque;
  } else {
    if (!u.m_sScheme.empty() || !u.m_sHost.empty() || u.m_bHasUser) {
      s += "//";
      if (u.m_bHasUser) s += sUserInfo + "@";
      s += u.m_sHost;
    }
    s += u.m_sPath;
  }
  if (u.m_bForceQuery || !u.m_sRawQuery.empty()) s += "?" + u.m_sRawQuery;
  if (!u.m_sFragment.empty()) s += "#" + u.m_sFragment;
  return s;
}

}  // namespace

std::string URL::String() const { return compose(*this, UserInfo()); }
std::string URL::Redacted() const { return compose(*this, RedactedUserInfo()); }

std::optional<std::uint32_t> parsePort(std::string_view s) {
  // At most five digits keep v at 99999 or less, so the sum cannot overflow. Leading zeros count
  // towards the five: "00080" is 80, "000080" is refused.
  if (s.empty() || s.size() > 5 || s.find_first_not_of("0123456789") != s.npos) return std::nullopt;
  std::uint32_t v = 0;
  for (char c : s) v = v * 10 + static_cast<std::uint32_t>(c - '0');
  if (v > 65535) return std::nullopt;
  return v;
}

namespace {

// Every query value replaced by "xxxxx" ("a=1&b&c=" gives "a=xxxxx&b&c=").
std::string redactQueryValues(const std::string& s) {
  const auto q = s.find('?');
  if (q == std::string::npos) return s;
  const auto hash = s.find('#', q);
  const std::string query = s.substr(q + 1, hash == std::string::npos ? std::string::npos : hash - q - 1);
  std::string red;
  std::size_t start = 0;
  // The "<=" allows one last empty piece, so a trailing "&" is kept.
  while (start <= query.size()) {
    const auto amp = query.find('&', start);
    const std::string piece = query.substr(start, amp == std::string::npos ? std::string::npos : amp - start);
    const auto eq = piece.find('=');
    // Testing start as well keeps a leading "&", where red is still empty when the second piece is
    // reached.
    if (!red.empty() || start > 0) red += '&';
    // Cut at the first "=", so "a=b=c" gives "a=xxxxx". A name without "=" and an empty value have
    // nothing to hide and stay.
    red += eq == std::string::npos ? piece : piece.substr(0, eq + 1) + (eq + 1 < piece.size() ? "xxxxx" : "");
    if (amp == std::string::npos) break;
    start = amp + 1;
  }
  std::string out = s.substr(0, q + 1) + red;
  if (hash != std::string::npos) out += s.substr(hash);
  return out;
}

}  // namespace

std::string redactURL(std::string_view sURL, URLSecrets secrets) {
  std::string s(sURL);
  // The user information: between the "//" that opens the authority and
  // the last "@" of the authority.
  if (const std::size_t start = s.find("//"); start != std::string::npos) {
    const std::size_t authStart = start + 2;
    // The authority ends at the first "/", "?" or "#", or with the text, so an "@" in a path or
    // query is not taken for the end of the user information.
    const std::size_t authEnd = std::min(s.find_first_of("/?#", authStart), s.size());
    const std::size_t at = s.rfind('@', authEnd == s.size() ? std::string::npos : authEnd);
    if (at != std::string::npos && at >= authStart) {
      if (secrets == URLSecrets::Hidden) {
        // Replaces the user name along with the password.
        s.replace(authStart, at - authStart, "xxxxx");
      } else if (const std::size_t colon = s.find(':', authStart); colon < at) {
        const qm::Result<URL> parsed = splitURL(sURL);
        const std::size_t uLen =
            parsed.ok() && parsed->m_bHasPassword ? parsed->m_sPassword.size() : at - colon - 1;
        s.replace(colon + 1, at - colon - 1, std::to_string(uLen));
      }
    }
  }
  // Query values are replaced only in Hidden mode; otherwise they stay as written.
  return secrets == URLSecrets::Hidden ? redactQueryValues(s) : s;
}

std::string decodeURLParameter(std::string_view sInput) {
  std::string out;
  for (std::size_t i = 0; i < sInput.size(); ++i) {
    const char c = sInput[i];
    if (c == '+') {
      out += ' ';
    } else if (c == '%') {
      // One bad escape returns the whole input unchanged, including each "+": "a+%zz" stays
      // "a+%zz".
      if (i + 2 >= sInput.size()) return std::string(sInput);
      if (unhex(sInput[i + 1]) < 0 || unhex(sInput[i + 2]) < 0) return std::string(sInput);
      out += static_cast<char>(unhex(sInput[i + 1]) * 16 + unhex(sInput[i + 2]));
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

std::map<std::string, std::string> parseFormData(std::string_view sFormData) {
  std::map<std::string, std::string> out;
  if (sFormData.empty()) return out;
  std::size_t start = 0;
  while (true) {
    const auto amp = sFormData.find('&', start);
    const std::string_view piece = sFormData.substr(start, amp == sFormData.npos ? sFormData.npos : amp - start);
    if (const auto eq = piece.find('='); eq != piece.npos) {
      // Splitting comes before decoding, so an escaped "&" or "=" stays inside its name or value.
      // A repeated name keeps its last value and a piece without "=" is skipped: "a=1&b&a=2" gives
      // only a with "2".
      out[decodeURLParameter(piece.substr(0, eq))] = decodeURLParameter(piece.substr(eq + 1));
    }
    if (amp == sFormData.npos) break;
    start = amp + 1;
  }
  return out;
}

}  // namespace quelmarksql
