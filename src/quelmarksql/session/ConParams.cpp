/*
 * Turns a JSON object of text values into a ConParams, and turns a ConParams back into text, a
 * key-to-text map or a NetParams. A table ties each key name to a member, and the reading,
 * delegating and printing code all walk that table. ParseConParams first makes the bytes valid
 * UTF-8, then stores values through a SAX reader, then runs a fixed list of steps that normalize
 * members in place and fill the derived m_ members. Those steps share the one ConParams and some
 * read what earlier ones wrote, so their order matters. The first error ends the parse.
 */
#include "quelmarksql/session/ConParams.h"

#include <re2/re2.h>

#include <algorithm>
#include <charconv>
#include <limits>
#include <nlohmann/json.hpp>
#include <type_traits>
#include <variant>

#include "platform/Format.h"
#include "quelmarksql/errors/ErrorUtil.h"
#include "quelmarksql/errors/Locale.h"
#include "quelmarksql/net/TLSNames.h"
#include "quelmarksql/net/ProxySupport.h"

namespace quelmarksql {
namespace {

// ---- the keys ------------------------------------------------------------

using FieldPtr = std::variant<std::string ConParams::*, bool ConParams::*, std::uint16_t ConParams::*,
                              std::int32_t ConParams::*, std::uint32_t ConParams::*, std::uint64_t ConParams::*>;

// One row of the key table. The member pointer's type decides how storeValue reads the text and
// how fieldText writes it, so a member of a type that FieldPtr does not list needs a new
// alternative there. sField holds the member's name for FormatTo.
struct KeyDef {
  std::string_view sKey;
  std::string_view sField;
  FieldPtr field;
  bool bDelegated;  // copied by getDelegatedConParams
  bool bSecret;     // shown by length only
};

// The member is named once and used twice, as text and as a pointer, so the printed name cannot
// drift from the member that is read.
#define QM_KEY(key, field, delegated) KeyDef{key, #field, &ConParams::field, delegated, false}
#define QM_SECRET(key, field, delegated) KeyDef{key, #field, &ConParams::field, delegated, true}

// Key names must be written in lower case here, because findKey lowers the caller's key before
// comparing. The lookup is a linear scan and needs no sorting, but the row order is visible:
// conParamKeys and FormatTo follow it.
const KeyDef kKeys[] = {
    QM_KEY("account", M_sAccount, true),
    QM_KEY("application_esn", M_sApplicationESN, false),
    QM_KEY("browser", M_sBrowser, true),
    QM_KEY("browser_tab_timeout", M_nBrowserTabTimeout, true),
    QM_KEY("browser_timeout", M_uBrowserTimeout, true),
    QM_KEY("client_datasource", M_sClientDataSource, true),
    QM_KEY("client_extra", M_sClientExtra, true),
    QM_KEY("client_kind", M_sClientKind, true),
    QM_KEY("client_osname", M_sClientOsName, true),
    QM_KEY("client_stack", M_sClientStack, true),
    QM_KEY("client_vmname", M_sClientVmName, true),
    QM_KEY("code_append_file", M_sCodeAppendFile, true),
    QM_KEY("column_name", M_bColumnName, false),
    QM_KEY("column_type", M_bColumnType, false),
    QM_KEY("control_esn", M_sControlESN, false),
    QM_KEY("concurrent_interval", M_uLCCIntervalMs, true),
    QM_KEY("concurrent_limit", M_uLCCLimit, true),
    QM_KEY("connect_failure_ttl", M_uConnectFailureTTL, true),
    QM_KEY("connect_function", M_uConnectFunction, false),
    QM_KEY("connect_timeout", M_uConnectTimeoutMs, true),
    QM_KEY("connection_handle", M_uConnHandle, false),
    QM_KEY("cop", M_bCop, true),
    QM_KEY("coplast", M_bCopLast, true),
    QM_KEY("database", M_sDatabase, false),
    QM_KEY("database_lsn", M_sDatabaseLSN, false),
    QM_KEY("dbs_port", M_uDbsPort, true),
    QM_KEY("encryptdata", M_bEncryptData, true),
    QM_KEY("error_query_count", M_uErrorQueryCount, false),
    QM_KEY("error_query_interval", M_uErrorQueryInterval, false),
    QM_KEY("error_table_1_suffix", M_sErrorTable1Suffix, false),
    QM_KEY("error_table_2_suffix", M_sErrorTable2Suffix, false),
    QM_KEY("error_table_database", M_sErrorTableDatabase, false),
    QM_KEY("fake_result_sets", M_bFakeResultSets, false),
    QM_KEY("field_quote", M_sFieldQuote, false),
    QM_KEY("field_sep", M_sFieldSeparator, false),
    QM_KEY("gateway_deadline", M_uGatewayDeadline, true),
    QM_KEY("govern", M_bGovern, true),
    QM_KEY("host", M_sHostName, true),
    QM_KEY("http_proxy", M_sHTTPProxy, true),
    QM_SECRET("http_proxy_password", M_sHTTPProxyPassword, true),
    QM_KEY("http_proxy_user", M_sHTTPProxyUser, true),
    QM_KEY("https_port", M_uHTTPSPort, true),
    QM_KEY("https_proxy", M_sHTTPSProxy, true),
    QM_SECRET("https_proxy_password", M_sHTTPSProxyPassword, true),
    QM_KEY("https_proxy_user", M_sHTTPSProxyUser, true),
    QM_KEY("https_retry", M_uHTTPSRetry, true),
    QM_KEY("immediate", M_bImmediate, false),
    QM_KEY("jws_algorithm", M_sJWSAlgorithm, true),
    QM_KEY("jws_audience", M_sJWSAudience, true),
    QM_KEY("jws_cert", M_sJWSCert, true),
    QM_KEY("jws_private_key", M_sJWSPrivateKey, true),
    QM_KEY("lob_support", M_bLOBSupport, false),
    QM_KEY("local_catalog", M_bLocalCatalog, false),
    QM_KEY("log", M_uLog, true),
    QM_SECRET("logdata", M_sLogData, true),
    QM_KEY("logmech", M_sLogMech, true),
    QM_KEY("logon_sequence_number", M_uLogonSequenceNumber, false),
    QM_KEY("logon_timeout", M_uLogonTimeout, true),
    QM_KEY("manage_error_tables", M_bManageErrorTables, false),
    QM_KEY("max_message_body", M_uMaxMessageBodySize, true),
    QM_KEY("oauth_level", M_uOAuthLevel, true),
    QM_KEY("oauth_scopes", M_sOAuthScopes, true),
    QM_KEY("oidc_cache_size", M_uOIDCCacheSize, true),
    QM_KEY("oidc_claim", M_sOIDCClaim, true),
    QM_KEY("oidc_clientid", M_sOIDCClientID, true),
    QM_KEY("oidc_metadata", M_sOIDCMetadata, true),
    QM_KEY("oidc_metadata_cache", M_uOIDCMetadataCache, true),
    QM_KEY("oidc_prompt", M_sOIDCPrompt, true),
    QM_KEY("oidc_redirect_port", M_sOIDCRedirectPort, true),
    QM_KEY("oidc_refresh", M_bOIDCRefresh, true),
    QM_KEY("oidc_refresh_percent", M_uOIDCRefreshPercent, true),
    QM_KEY("oidc_scope", M_sOIDCScope, true),
    QM_KEY("oidc_sslmode", M_sOIDCSSLMode, true),
    QM_KEY("oidc_token", M_sOIDCToken, true),
    QM_KEY("partition", M_sPartition, false),
    QM_SECRET("password", M_sPassword, true),
    QM_KEY("posixlt", M_bPOSIXlt, false),
    QM_KEY("proxy_bypass_hosts", M_sProxyBypassHosts, true),
    QM_KEY("reconnect_count", M_uReconnectCount, true),
    QM_KEY("reconnect_interval", M_uReconnectInterval, true),
    QM_KEY("redrive", M_uRedrive, true),
    QM_KEY("request_timeout", M_uRequestTimeout, false),
    QM_KEY("runstartup", M_bRunStartup, false),
    QM_KEY("sessions", M_uSessions, false),
    QM_KEY("sip_support", M_bSIPSupport, false),
    QM_KEY("sp_spl", M_bSaveSPL, false),
    QM_KEY("sslbase64", M_sSSLBase64, true),
    QM_KEY("sslca", M_sSSLCAFile, true),
    QM_KEY("sslcapath", M_sSSLCAPath, true),
    QM_KEY("sslcipher", M_sSSLCipher, true),
    QM_KEY("sslcrc", M_sSSLCRC, true),
    QM_KEY("sslcrl", M_bSSLCRL, true),
    QM_KEY("sslmode", M_sSSLMode, true),
    QM_KEY("sslnamedgroups", M_sSSLNamedGroups, false),
    QM_KEY("sslocsp", M_bSSLOCSP, true),
    QM_KEY("sslprotocol", M_sSSLProtocol, true),
    QM_KEY("quelmark_values", M_bQuelmarkValues, true),
    QM_KEY("token_mode", M_bTokenMode, false),
    QM_KEY("tmode", M_sTMode, false),
    QM_KEY("user", M_sUserName, true),
    QM_KEY("usexviews", M_bUseXViews, false),
    QM_KEY("ws_endpoint", M_sWsEndpoint, false),
};

#undef QM_KEY
#undef QM_SECRET

// Adding or removing a row means changing this number too, so the table cannot change size
// unnoticed.
static_assert(std::size(kKeys) == 102);

// Changes the 26 ASCII letters alone and ignores the locale. Bytes of multi-byte UTF-8 characters
// are 0x80 or above and pass through unchanged.
std::string asciiLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string asciiUpper(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

// Returns a pointer into kKeys, which stays valid for the life of the program, or null for an
// unknown key. "HOST" and "host" find the same row, so an object holding both writes the same
// member twice and the later value stays.
const KeyDef* findKey(std::string_view sKey) {
  // Every key name is lower case, so the exact match is among the
  // case-insensitive ones.
  const std::string lowered = asciiLower(sKey);
  for (const KeyDef& k : kKeys) {
    if (k.sKey == lowered) return &k;
  }
  return nullptr;
}

// ---- reading the JSON object ---------------------------------------------

template <class T>
bool parseNumber(const std::string& s, T& out) {
  // The text must be digits from end to end, with one leading minus for signed types. "", "-",
  // "+5" and " 5" are refused, while "007" gives 7.
  if (s.empty()) return false;
  std::size_t i = 0;
  if (std::is_signed_v<T> && s[0] == '-') i = 1;
  if (i == s.size()) return false;
  for (std::size_t j = i; j < s.size(); ++j) {
    if (s[j] < '0' || s[j] > '9') return false;
  }
  T v{};
  const auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // from_chars reports a value outside T's range through ec: "70000" for a 16-bit member ends
  // here. Since out is assigned after this test, a failed call leaves it as it was.
  if (ec != std::errc() || ptr != s.data() + s.size()) return false;
  out = v;
  return true;
}

// Converts the text to the type of the row's member and stores it. On an error the member keeps
// its former value.
qm::Error storeValue(ConParams& p, const KeyDef& k, const std::string& sValue) {
  return std::visit(
      [&](auto member) -> qm::Error {
        using T = std::remove_reference_t<decltype(p.*member)>;
        // Text is taken as it stands and cannot fail, so the content of a text member does not get
        // into an error message here. Trimming and case changes come later, in the check steps.
        if constexpr (std::is_same_v<T, std::string>) {
          p.*member = sValue;
          return {};
        } else if constexpr (std::is_same_v<T, bool>) {
          // The match is exact: "TRUE", "1" and an empty text are refused.
          if (sValue == "true") {
            p.*member = true;
          } else if (sValue == "false") {
            p.*member = false;
          } else {
            return qm::Error::New(qm::Sprintf("value %q of key %q is not \"true\" or \"false\"", sValue, k.sKey));
          }
          return {};
        } else {
          // This branch serves all the number types of FieldPtr. The limits in the message come
          // from T, so a 16-bit unsigned member reports 0 to 65535.
          T v{};
          if (!parseNumber(sValue, v)) {
            return qm::Error::New(qm::Sprintf("value %q of key %q is not a decimal number from %v to %v", sValue,
                                              k.sKey, std::numeric_limits<T>::min(), std::numeric_limits<T>::max()));
          }
          p.*member = v;
          return {};
        }
      },
      k.field);
}

// Reads the top-level object: every value a string (stored) or null (kept).
class ConParamsReader final : public nlohmann::json_sax<nlohmann::json> {
 public:
  // The reader keeps a reference, so the ConParams must outlive it. Values are written while
  // parsing runs, which means that a later error leaves the earlier ones stored.
  explicit ConParamsReader(ConParams& p) : p_(p) {}

  // Set by the callback that refuses the input. That callback also returns false, which makes the
  // parser stop, and readObject then hands this error on.
  qm::Error err;

  bool null() override {
    // At depth 0 no key has been read, so the null is the whole document.
    if (depth_ == 0) return fail("the connection parameters are null, not a JSON object");
    pending_ = nullptr;  // null keeps the default (or the earlier value)
    return true;
  }
  // JSON booleans and numbers are refused even where the member is a bool or a number: a port is
  // written as "1025" in quotes, not as 1025.
  bool boolean(bool) override { return wrongType("a boolean"); }
  bool number_integer(number_integer_t) override { return wrongType("a number"); }
  bool number_unsigned(number_unsigned_t) override { return wrongType("a number"); }
  bool number_float(number_float_t, const string_t&) override { return wrongType("a number"); }
  bool binary(binary_t&) override { return wrongType("binary data"); }
  bool string(string_t& val) override {
    // The depth test catches a document that is one bare string. No key has been read then, so
    // there is no row to store into.
    if (depth_ != 1 || pending_ == nullptr) return wrongType("a string");
    // A NUL ends a text where the system reads it: a file named by such a
    // value would be another file, a name another name. The value itself is
    // not shown (it may be a password).
    if (val.find('\0') != std::string::npos)
      return fail(qm::Sprintf("the value of connection parameter %q holds a NUL character", pendingName_));
    if (qm::Error e = storeValue(p_, *pending_, val)) {
      err = std::move(e);
      return false;
    }
    pending_ = nullptr;
    return true;
  }
  bool start_object(std::size_t) override {
    // The first object is the document itself. A second start_object comes from an object given as
    // a value, and wrongType names the key it belongs to.
    if (depth_ != 0) return wrongType("an object");
    depth_ = 1;
    return true;
  }
  bool key(string_t& val) override {
    // Runs before the value's callback and leaves the row there for string() or null() to use. An
    // unknown key stops the parse before its value is looked at.
    pending_ = findKey(val);
    if (pending_ == nullptr) return fail(qm::Sprintf("unknown connection parameter %q", val));
    pendingName_ = val;
    return true;
  }
  bool end_object() override {
    depth_ = 2;  // nothing may follow
    return true;
  }
  bool start_array(std::size_t) override { return wrongType("an array"); }
  // Needed because the SAX interface declares it. start_array has already stopped the parse by the
  // time a closing bracket could be reached.
  bool end_array() override { return wrongType("an array"); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) override {
    // The reader's text ends with the last token read, which may be part of
    // a password: it is left out.
    std::string text = ex.what();
    if (const std::size_t cut = text.find("; last read:"); cut != std::string::npos) text.resize(cut);
    // An error already set by another callback is kept, as it is the more exact one.
    if (!err) err = qm::Error::New(std::move(text));
    return false;
  }

 private:
  bool fail(std::string text) {
    err = qm::Error::New(std::move(text));
    return false;
  }
  // Words the message by position: at depth 0 the document itself has the wrong type, deeper down
  // the value of the last key read has it.
  bool wrongType(std::string_view what) {
    if (depth_ == 0) return fail(qm::Sprintf("the connection parameters are %v, not a JSON object", what));
    return fail(qm::Sprintf("the value of connection parameter %q is %v, not a JSON string", pendingName_, what));
  }

  ConParams& p_;
  // 0 before the top-level object, 1 inside it, 2 after its end.
  int depth_ = 0;
  // Row of the key whose value is still awaited, or null. It points into kKeys and is not owned.
  const KeyDef* pending_ = nullptr;
  // The key as the caller spelled it, so that messages show "HOST" if that was written and not the
  // lowered name.
  std::string pendingName_;
};

// The text with every byte that does not begin a valid UTF-8 sequence
// replaced by U+FFFD, so that such values reach the checks (and a one-byte
// field_quote of that kind is refused there) instead of failing the reader.
std::string replaceInvalidUTF8(std::string_view s) {
  std::string out;
  // A starting size only: each replaced byte grows to three, so the result may be longer than the
  // input.
  out.reserve(s.size());
  std::size_t i = 0;
  // Tests the byte k places after the current one against a range. Past the end it answers false,
  // so a sequence cut off by the end of the text counts as invalid.
  auto cont = [&](std::size_t k, unsigned char lo, unsigned char hi) {
    if (i + k >= s.size()) return false;
    const unsigned char c = static_cast<unsigned char>(s[i + k]);
    return c >= lo && c <= hi;
  };
  while (i < s.size()) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    // n stays 0 for bytes that cannot begin a sequence: 0x80 to 0xC1 and 0xF5 to 0xFF.
    std::size_t n = 0;
    if (c < 0x80) {
      n = 1;
    } else if (c >= 0xC2 && c <= 0xDF) {
      n = cont(1, 0x80, 0xBF) ? 2 : 0;
    } else if (c >= 0xE0 && c <= 0xEF) {
      // The second byte's range is narrower after two of the lead bytes: E0 needs A0 or more,
      // which shuts out overlong forms, and ED allows at most 9F, which shuts out the surrogates
      // U+D800 to U+DFFF.
      const unsigned char lo = c == 0xE0 ? 0xA0 : 0x80, hi = c == 0xED ? 0x9F : 0xBF;
      n = cont(1, lo, hi) && cont(2, 0x80, 0xBF) ? 3 : 0;
    } else if (c >= 0xF0 && c <= 0xF4) {
      // In the same way F0 needs 90 or more against overlong forms, and F4 allows at most 8F, so
      // that nothing above U+10FFFF passes.
      const unsigned char lo = c == 0xF0 ? 0x90 : 0x80, hi = c == 0xF4 ? 0x8F : 0xBF;
      n = cont(1, lo, hi) && cont(2, 0x80, 0xBF) && cont(3, 0x80, 0xBF) ? 4 : 0;
    }
    // Only the one bad byte is consumed and reading resumes at the next. The bytes E2 82 41 give
    // U+FFFD for E2, U+FFFD for 82, and then the letter A, which is not swallowed by the broken
    // sequence.
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      i += 1;
    } else {
      out.append(s.substr(i, n));
      i += n;
    }
  }
  return out;
}

// Fills p from the text and returns an empty error on success. Members whose keys are absent or
// null keep what p held before the call.
qm::Error readObject(std::string_view sJSON, ConParams& p) {
  ConParamsReader reader(p);
  bool ok = false;
  try {
    const std::string text = replaceInvalidUTF8(sJSON);
    // The last argument asks for strict parsing: text after the closing brace is an error instead
    // of being ignored.
    ok = nlohmann::json::sax_parse(text, &reader, nlohmann::json::input_format_t::json, true);
  } catch (const std::exception& ex) {
    if (!reader.err) reader.err = qm::Error::New(ex.what());
  }
  // Makes sure that a parse reported as failed cannot leave here with an empty error, which the
  // caller would take for success.
  if (!ok && !reader.err) reader.err = qm::Error::New("malformed JSON");
  return reader.err;
}

// ---- checks -----------------------------------------------------------------

// Removes white space at both ends: the ASCII blanks and the Unicode space
// characters (NEL, NBSP, the U+2000 block, line and paragraph separators,
// ideographic space and the others of the space class).
std::string trimSpace(std::string_view s) {
  // Gives the byte length of the space character at the front, 1 to 3, or 0 if there is none. The
  // zero also ends the trimming loops and covers the empty text.
  auto spaceAtFront = [](std::string_view t) -> std::size_t {
    if (t.empty()) return 0;
    const unsigned char c = static_cast<unsigned char>(t[0]);
    if (c == ' ' || (c >= '\t' && c <= '\r')) return 1;
    if (t.size() >= 2 && c == 0xC2 && (static_cast<unsigned char>(t[1]) == 0x85 || static_cast<unsigned char>(t[1]) == 0xA0)) return 2;
    if (t.size() >= 3) {
      const unsigned char c1 = static_cast<unsigned char>(t[1]), c2 = static_cast<unsigned char>(t[2]);
      if (c == 0xE1 && c1 == 0x9A && c2 == 0x80) return 3;                           // U+1680
      // With valid UTF-8 the third byte is at least 0x80, so the first test covers U+2000 to
      // U+200A. The others are U+2028, U+2029 and U+202F. U+200B, the zero-width space, ends in 8B
      // and is not trimmed.
      if (c == 0xE2 && c1 == 0x80 && (c2 <= 0x8A || c2 == 0xA8 || c2 == 0xA9 || c2 == 0xAF)) return 3;
      if (c == 0xE2 && c1 == 0x81 && c2 == 0x9F) return 3;                           // U+205F
      if (c == 0xE3 && c1 == 0x80 && c2 == 0x80) return 3;                           // U+3000
    }
    return 0;
  };
  auto spaceAtBack = [&](std::string_view t) -> std::size_t {
    // Tries the last one, two and three bytes and accepts a length only if the space found fills
    // it exactly. For a text ending in C2 A0, the single byte A0 is no space, but the two bytes
    // together are.
    for (std::size_t n : {std::size_t{1}, std::size_t{2}, std::size_t{3}}) {
      if (t.size() >= n && spaceAtFront(t.substr(t.size() - n)) == n) return n;
    }
    return 0;
  };
  while (std::size_t n = spaceAtFront(s)) s.remove_prefix(n);
  while (std::size_t n = spaceAtBack(s)) s.remove_suffix(n);
  return std::string(s);
}

// The one character of a field_quote or field_sep value: a single valid
// code point that is not U+FFFD, CR or LF.
bool isOneFieldCharacter(std::string_view s) {
  // Decodes the text by hand: the first byte gives the length n and the top bits of cp, and each
  // further byte adds six bits. The bytes E2 82 AC start with cp 0x02, go to 0x82 and end at
  // 0x20AC.
  if (s.empty()) return false;
  const unsigned char c0 = static_cast<unsigned char>(s[0]);
  std::size_t n;
  std::uint32_t cp;
  if (c0 < 0x80) {
    n = 1;
    cp = c0;
  } else if (c0 >= 0xC2 && c0 <= 0xDF) {
    n = 2;
    cp = c0 & 0x1F;
  } else if (c0 >= 0xE0 && c0 <= 0xEF) {
    n = 3;
    cp = c0 & 0x0F;
  } else if (c0 >= 0xF0 && c0 <= 0xF4) {
    n = 4;
    cp = c0 & 0x07;
  } else {
    return false;
  }
  // Refuses both a truncated character and a second one: "ab" has n 1 but size 2.
  if (s.size() != n) return false;
  for (std::size_t i = 1; i < n; ++i) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if ((c & 0xC0) != 0x80) return false;
    cp = (cp << 6) | (c & 0x3F);
  }
  // Two-byte overlong forms need no test here, since C0 and C1 are not accepted as first bytes.
  if ((n == 3 && cp < 0x800) || (n == 4 && (cp < 0x10000 || cp > 0x10FFFF))) return false;  // overlong
  if (cp >= 0xD800 && cp <= 0xDFFF) return false;                                          // surrogate
  return cp != 0xFFFD && cp != '\r' && cp != '\n';
}

// Compares exactly, including case, so callers that want to ignore case must upper-case the value
// first.
bool contains(std::initializer_list<std::string_view> set, std::string_view s) {
  return std::find(set.begin(), set.end(), s) != set.end();
}

// Checks the endpoint URI and, once all tests pass, adapts the host and the token mode to it. The
// caller has trimmed the value and made sure that it is not empty.
qm::Error checkWsEndpoint(ConParams& p) {
  const std::string& v = p.M_sWsEndpoint;
  qm::Result<URL> u = splitURL(v);
  if (!u) return formatError(u.error(), "ws_endpoint connection parameter value %v is not a valid URI", v);
  if (u->m_sScheme.empty()) {
    return formatError(qm::Error(), "ws_endpoint connection parameter value %v is missing the required scheme https", v);
  }
  if (u->m_sScheme != "https") {
    return formatError(qm::Error(),
                       "ws_endpoint connection parameter value %v contains invalid scheme %v instead of the required "
                       "scheme https",
                       v, u->m_sScheme);
  }
  if (!u->m_sRawQuery.empty()) {
    return formatError(qm::Error(), "ws_endpoint connection parameter value %v contains URI query %v which is not permitted",
                       v, u->m_sRawQuery);
  }
  if (!u->m_sFragment.empty()) {
    return formatError(qm::Error(),
                       "ws_endpoint connection parameter value %v contains URI fragment %v which is not permitted", v,
                       u->m_sFragment);
  }
  // An endpoint overrides the token_mode key, even if that was given as "false".
  p.M_bTokenMode = true;
  if (p.M_sHostName.empty()) p.M_sHostName = "-none";
  return {};
}

// User and password must come together, and only with a proxy. A missing proxy is reported first.
// The messages name keys and leave the values out, so a password does not show.
qm::Error checkProxyPair(const std::string& sProxy, const std::string& sUser, const std::string& sPassword,
                         std::string_view sPrefix) {
  const std::string proxy = std::string(sPrefix) + "_proxy";
  if (!sUser.empty() && sProxy.empty()) return formatError(qm::Error(), "%v_user requires %v", proxy, proxy);
  if (!sPassword.empty() && sProxy.empty()) return formatError(qm::Error(), "%v_password requires %v", proxy, proxy);
  if (!sUser.empty() && sPassword.empty()) return formatError(qm::Error(), "%v_user requires %v_password", proxy, proxy);
  if (!sPassword.empty() && sUser.empty()) return formatError(qm::Error(), "%v_password requires %v_user", proxy, proxy);
  return {};
}

qm::Error checkRedirectPort(ConParams& p) {
  // Cleared first, so that an empty setting or a refused one leaves 0 and 0 behind.
  p.m_anRedirectPortRange = {0, 0};
  const std::string& v = p.M_sOIDCRedirectPort;
  if (v.empty()) return {};
  std::string sLow, sHigh;
  if (!RE2::FullMatch(v, patterns::regexPortRange(), &sLow, &sHigh)) {
    return formatError(qm::Error(), "oidc_redirect_port connection parameter value %v is not a valid port or port range", v);
  }
  // A single port is a range of one: with sLow "8080" and no upper part, the result is 8080 to
  // 8080.
  if (sHigh.empty()) sHigh = sLow;
  std::int64_t nLow = 0, nHigh = 0;
  // The pattern has matched already, so this guards the conversion, for example against more
  // digits than 64 bits can hold.
  if (!parseNumber(sLow, nLow)) {
    return formatError(qm::Error(), "oidc_redirect_port connection parameter value %v contains invalid port number %v", v,
                       sLow);
  }
  if (!parseNumber(sHigh, nHigh)) {
    return formatError(qm::Error(), "oidc_redirect_port connection parameter value %v contains invalid port number %v", v,
                       sHigh);
  }
  // Port 0 is accepted only by itself, not as the start of a range. The ends may differ by up to
  // 100: 8000 to 8100 passes, 8000 to 8101 does not.
  if ((nLow == 0 && nHigh != 0) || nHigh < nLow || nHigh - nLow > 100) {
    return formatError(qm::Error(), "oidc_redirect_port connection parameter value %v contains invalid port range", v);
  }
  p.m_anRedirectPortRange = {nLow, nHigh};
  return {};
}

// The host and the web-service endpoint, trimmed; an endpoint puts the
// session in token mode.
qm::Error normalizeHostAndEndpoint(ConParams& p) {
  p.M_sHostName = trimSpace(p.M_sHostName);
  p.M_sWsEndpoint = trimSpace(p.M_sWsEndpoint);
  // Trimming comes first, so an endpoint of blanks counts as not given and leaves token_mode as
  // the caller set it.
  if (!p.M_sWsEndpoint.empty()) {
    if (qm::Error err = checkWsEndpoint(p)) return err;
  }
  return {};
}

// The logon mechanism, trimmed and upper-cased, and what token mode allows.
qm::Error checkLogonMechanism(ConParams& p) {
  // The normalized name is stored back, so code that reads M_sLogMech after the parse has one
  // spelling to compare with.
  p.M_sLogMech = asciiUpper(trimSpace(p.M_sLogMech));
  if (p.M_sLogMech.empty()) {
    return formatError(qm::Error(), "A logon mechanism must be specified for the logmech connection parameter");
  }
  if (!contains({"QM2", "QMNEGO", "LDAP", "JWT", "KRB5", "NONE", "BROWSER", "CODE", "CRED", "ROPC", "SECRET", "BEARER"},
                p.M_sLogMech)) {
    return formatError(qm::Error(), "Invalid argument %v was specified for the logmech connection parameter", p.M_sLogMech);
  }
  // Relies on normalizeHostAndEndpoint having run, because an endpoint may have switched token
  // mode on. In this mode "jwt" passes the list above as JWT and is refused here.
  if (p.M_bTokenMode) {
    if (!contains({"BEARER", "BROWSER", "CODE", "CRED", "ROPC", "SECRET"}, p.M_sLogMech)) {
      return formatError(qm::Error(), "Token mode is not available for logmech %v", p.M_sLogMech);
    }
    if (!p.M_sOAuthScopes.empty()) return formatError(qm::Error(), "Do not specify oauth_scopes with token mode");
  }
  return {};
}

// A host is given; "-none" only in token mode with an identity provider.
qm::Error checkHost(ConParams& p) {
  // Reached with an empty host only when no endpoint was given, since checkWsEndpoint fills the
  // host in.
  if (p.M_sHostName.empty()) {
    return formatError(qm::Error(), "A hostname or IP address must be specified for the host connection parameter");
  }
  if (p.M_sHostName == "-none") {
    if (!p.M_bTokenMode) return formatError(qm::Error(), "Host -none is only allowed in token mode");
    if (p.M_sOIDCMetadata.empty()) return formatError(qm::Error(), "Host -none requires oidc_metadata");
    if (p.M_sOIDCClientID.empty()) return formatError(qm::Error(), "Host -none requires oidc_clientid");
  }
  return {};
}

// The two database ports differ.
qm::Error checkPorts(ConParams& p) {
  if (p.M_uDbsPort == p.M_uHTTPSPort) {
    return formatError(qm::Error(),
                       "Different values must be specified for the dbs_port and https_port connection parameters, but "
                       "the same value %v was specified",
                       p.M_uDbsPort);
  }
  return {};
}

// The ids of sslcipher and sslnamedgroups.
qm::Error deriveTLSSuitesAndGroups(ConParams& p) {
  // Both id lists are rebuilt from the names. An empty list means that the parameter was not
  // given.
  p.m_auTLSCiphers.clear();
  if (!p.M_sSSLCipher.empty()) {
    const std::optional<std::uint16_t> id = cipherSuiteIDFromName(p.M_sSSLCipher);
    if (!id) {
      return formatError(qm::Error(), "Invalid argument %v was specified for the sslcipher connection parameter",
                         p.M_sSSLCipher);
    }
    p.m_auTLSCiphers.push_back(*id);
  }
  p.m_auTLSCurveIDs.clear();
  if (!p.M_sSSLNamedGroups.empty()) {
    std::string_view rest = p.M_sSSLNamedGroups;
    while (true) {
      const std::size_t comma = rest.find(',');
      // For the last name comma is npos and substr takes all that remains. Names are looked up as
      // written, without trimming, and an empty piece, as after a trailing comma, is looked up
      // too.
      const std::string_view piece = rest.substr(0, comma);
      const std::optional<std::uint16_t> id = curveIDFromName(piece);
      if (!id) {
        return formatError(qm::Error(), "Invalid named group %v was specified for the sslnamedgroups connection parameter",
                           std::string(piece));
      }
      // The ids keep the order in which the names were written.
      p.m_auTLSCurveIDs.push_back(*id);
      if (comma == std::string_view::npos) break;
      rest = rest.substr(comma + 1);
    }
  }
  return {};
}

// The revocation settings.
qm::Error checkRevocation(ConParams& p) {
  p.M_sSSLCRC = asciiUpper(trimSpace(p.M_sSSLCRC));
  if (!contains({"ALLOW", "PREFER", "REQUIRE"}, p.M_sSSLCRC)) {
    return formatError(qm::Error(), "Invalid argument %v was specified for the sslcrc connection parameter", p.M_sSSLCRC);
  }
  // Applies whatever sslcrc and sslmode say: at least one of the two revocation methods must stay
  // on.
  if (!p.M_bSSLCRL && !p.M_bSSLOCSP) {
    return formatError(qm::Error(), "sslcrl and sslocsp connection parameters cannot both be false");
  }
  return {};
}

// The levels of sslmode and oidc_sslmode.
qm::Error deriveSSLModeLevels(ConParams& p) {
  p.M_sSSLMode = asciiUpper(trimSpace(p.M_sSSLMode));
  // The order of this list carries meaning: a mode's level is its place counted from 1. Inserting
  // or moving a name shifts the levels and breaks the fixed numbers used for oidc_sslmode below.
  static constexpr std::string_view kModes[] = {"DISABLE", "ALLOW", "PREFER", "REQUIRE", "VERIFY-CA", "VERIFY-FULL"};
  const auto* mode = std::find(std::begin(kModes), std::end(kModes), p.M_sSSLMode);
  if (mode == std::end(kModes)) {
    return formatError(qm::Error(), "Invalid argument %v was specified for the sslmode connection parameter", p.M_sSSLMode);
  }
  // PREFER is at index 2 and gets level 3; VERIFY-FULL at index 5 gets level 6.
  p.m_nSSLModeLevel = (mode - std::begin(kModes)) + 1;
  p.M_sOIDCSSLMode = asciiUpper(trimSpace(p.M_sOIDCSSLMode));
  if (p.M_sOIDCSSLMode.empty()) {
    // Without its own setting the OIDC side takes over the level just computed, so sslmode has to
    // be handled first. Levels 1, 3 and 4 can come about only in this way, because DISABLE, PREFER
    // and REQUIRE are refused as values of oidc_sslmode.
    p.m_nOIDCSSLModeLevel = p.m_nSSLModeLevel;
  } else if (p.M_sOIDCSSLMode == "ALLOW") {
    p.m_nOIDCSSLModeLevel = 2;
  } else if (p.M_sOIDCSSLMode == "VERIFY-CA") {
    p.m_nOIDCSSLModeLevel = 5;
  } else if (p.M_sOIDCSSLMode == "VERIFY-FULL") {
    p.m_nOIDCSSLModeLevel = 6;
  } else {
    return formatError(qm::Error(), "Invalid argument %v was specified for the oidc_sslmode connection parameter",
                       p.M_sOIDCSSLMode);
  }
  return {};
}

// The id of sslprotocol, and the transaction mode.
qm::Error deriveTLSVersionAndCheckTMode(ConParams& p) {
  // The name is passed on as given, with no trimming or upper-casing in this step.
  const std::optional<std::uint16_t> version = tlsVersionFromName(p.M_sSSLProtocol);
  if (!version) {
    return formatError(qm::Error(), "Invalid argument %v was specified for the sslprotocol connection parameter",
                       p.M_sSSLProtocol);
  }
  p.m_uTLSVersion = *version;
  // The mode is compared without changing its case, unlike logmech or sslmode, so "ansi" is
  // refused.
  if (!contains({"DEFAULT", "ANSI", "QUEL"}, p.M_sTMode)) {
    return formatError(qm::Error(), "Invalid argument %v was specified for the tmode connection parameter", p.M_sTMode);
  }
  return {};
}

// The quote and separator characters of CSV files.
qm::Error checkFieldCharacters(ConParams& p) {
  if (!isOneFieldCharacter(p.M_sFieldQuote)) {
    return formatError(qm::Error(), "Invalid argument %v was specified for the field_quote connection parameter",
                       p.M_sFieldQuote);
  }
  if (!isOneFieldCharacter(p.M_sFieldSeparator)) {
    return formatError(qm::Error(), "Invalid argument %v was specified for the field_sep connection parameter",
                       p.M_sFieldSeparator);
  }
  // Both values are known to be one character by now, so comparing the texts compares the
  // characters.
  if (p.M_sFieldQuote == p.M_sFieldSeparator) {
    return formatError(qm::Error(),
                       "Different values must be specified for the field_quote and field_sep connection parameters, "
                       "but the same value %v was specified",
                       p.M_sFieldQuote);
  }
  return {};
}

// The proxy URLs, their credentials and the bypass list.
qm::Error deriveProxies(ConParams& p) {
  // Trimming comes before the tests below, so a proxy of blanks counts as absent and a user given
  // with it is reported. Users and passwords are not trimmed.
  p.M_sHTTPProxy = trimSpace(p.M_sHTTPProxy);
  p.M_sHTTPSProxy = trimSpace(p.M_sHTTPSProxy);
  p.M_sProxyBypassHosts = trimSpace(p.M_sProxyBypassHosts);
  if (!p.M_sProxyBypassHosts.empty() && p.M_sHTTPProxy.empty() && p.M_sHTTPSProxy.empty()) {
    return formatError(qm::Error(), "proxy_bypass_hosts requires http_proxy or https_proxy");
  }
  if (qm::Error err = checkProxyPair(p.M_sHTTPProxy, p.M_sHTTPProxyUser, p.M_sHTTPProxyPassword, "http")) return err;
  if (qm::Error err = checkProxyPair(p.M_sHTTPSProxy, p.M_sHTTPSProxyUser, p.M_sHTTPSProxyPassword, "https")) return err;
  // An empty value is no error: it yields an empty optional, which stands for no proxy in the
  // derived member.
  qm::Result<std::optional<URL>> http = parseConParamURL("http_proxy", p.M_sHTTPProxy);
  if (!http) return http.error();
  p.m_urlHTTPProxy = std::move(http.value());
  qm::Result<std::optional<URL>> https = parseConParamURL("https_proxy", p.M_sHTTPSProxy);
  if (!https) return https.error();
  p.m_urlHTTPSProxy = std::move(https.value());
  return {};
}

// The bypass pattern must compile (it is built again where it is used).
qm::Error checkBypassPattern(ConParams& p) {
  if (!p.M_sProxyBypassHosts.empty()) {
    RE2::Options opts;
    // Without this RE2 would also write the bad pattern to its log. The failure goes to the caller
    // as an error instead.
    opts.set_log_errors(false);
    const RE2 re(convertProxyBypassHostsToRegex(p.M_sProxyBypassHosts), opts);
    if (!re.ok()) {
      return formatError(qm::Error::New(re.error()),
                         "proxy_bypass_hosts connection parameter value %v contains invalid pattern",
                         p.M_sProxyBypassHosts);
    }
  }
  return {};
}

// The checks and derivations of ParseConParams, in order; the first failure
// ends the parse.
qm::Error checkAndDerive(ConParams& p) {
  using Step = qm::Error (*)(ConParams&);
  // Some steps need earlier ones: the endpoint may set token mode and the host, which the logon
  // and host checks read, and checkBypassPattern uses the list that deriveProxies trimmed. The
  // order also decides which message a caller with several mistakes gets to see.
  static constexpr Step kSteps[] = {
      &normalizeHostAndEndpoint,
      &checkLogonMechanism,
      &checkHost,
      &checkPorts,
      &deriveTLSSuitesAndGroups,
      &checkRevocation,
      &deriveSSLModeLevels,
      &deriveTLSVersionAndCheckTMode,
      &checkFieldCharacters,
      &deriveProxies,
      &checkBypassPattern,
      &checkRedirectPort,
  };
  for (Step step : kSteps) {
    // Nothing is rolled back: the changes of earlier steps, and those of the failing step up to
    // its error, stay in p.
    if (qm::Error err = step(p)) return err;
  }
  return {};
}

// The reverse of storeValue: booleans become "true" or "false" and numbers plain decimal digits,
// so the result can be read in again. Secret values come back in full, and a caller that shows
// them to people must mask them first, as FormatTo does.
std::string fieldText(const ConParams& p, const KeyDef& k) {
  return std::visit(
      [&](auto member) -> std::string {
        using T = std::remove_cv_t<std::remove_reference_t<decltype(p.*member)>>;
        if constexpr (std::is_same_v<T, std::string>) {
          return p.*member;
        } else if constexpr (std::is_same_v<T, bool>) {
          return p.*member ? "true" : "false";
        } else {
          return std::to_string(p.*member);
        }
      },
      k.field);
}

}  // namespace

// Parses a proxy setting. An empty value succeeds with an empty optional, so callers must tell "no
// proxy" from an error. Otherwise the URL must consist of the scheme http, a host and a port;
// path, query and fragment are refused.
qm::Result<std::optional<URL>> parseConParamURL(std::string_view sKey, std::string_view sValue) {
  if (sValue.empty()) return std::optional<URL>();
  const std::string key(sKey);
  qm::Result<URL> r = splitURL(sValue);
  if (!r) {
    return formatError(r.error(), "%v connection parameter value %v is not a valid URI", key,
                       redactURL(sValue, URLSecrets::PasswordLength));
  }
  const URL& u = *r;
  // The value as quoted in the texts below: any password by its length only.
  const std::string value = redactURL(sValue, URLSecrets::PasswordLength);
  if (u.m_sScheme.empty()) {
    return formatError(qm::Error(), "%v connection parameter value %v is missing the required scheme http", key, value);
  }
  // This holds for https_proxy as well: the scheme describes the proxy's own address, and that has
  // to be http.
  if (u.m_sScheme != "http") {
    return formatError(qm::Error(),
                       "%v connection parameter value %v contains invalid scheme %v instead of the required scheme http",
                       key, value, u.m_sScheme);
  }
  if (u.m_bHasUser && !u.m_sUser.empty()) {
    return formatError(qm::Error(), "%v connection parameter value %v contains user information %v which is not permitted",
                       key, value, u.RedactedUserInfo());
  }
  if (!u.m_sPath.empty()) {
    return formatError(qm::Error(), "%v connection parameter value %v contains URI path %v which is not permitted", key,
                       value, u.m_sPath);
  }
  if (!u.m_sRawQuery.empty()) {
    return formatError(qm::Error(), "%v connection parameter value %v contains URI query %v which is not permitted", key,
                       value, u.m_sRawQuery);
  }
  if (!u.m_sFragment.empty()) {
    return formatError(qm::Error(), "%v connection parameter value %v contains URI fragment %v which is not permitted",
                       key, value, u.m_sFragment);
  }
  // No default port is assumed. netParamsFrom relies on this, as it turns a port that it cannot
  // parse into 0.
  if (u.Port().empty()) {
    return formatError(qm::Error(), "%v connection parameter value %v is missing the required port number", key, value);
  }
  return std::optional<URL>(u);
}

qm::Result<ConParams> ParseConParams(std::string_view sJSON) {
  ConParams p;
  if (qm::Error err = readObject(sJSON, p)) {
    // The result carries the partly filled parameters next to the error, so a caller can still
    // read what was stored before the failure. It must test the error before relying on the
    // values.
    return {std::move(p), formatError(err, "Unable to parse JSON connection parameters")};
  }
  // These errors already name the parameter at fault and are passed on without another text around
  // them.
  if (qm::Error err = checkAndDerive(p)) return {std::move(p), std::move(err)};
  return p;
}

// Holds each delegated key, including those left at their defaults, with secrets in full. The
// texts come from the members as they are now, so after a parse sslmode "require" appears as
// "REQUIRE". Derived members are not in the table and so not in the map.
std::map<std::string, std::string> ConParams::getDelegatedConParams() const {
  std::map<std::string, std::string> m;
  for (const KeyDef& k : kKeys) {
    if (k.bDelegated) m.emplace(std::string(k.sKey), fieldText(*this, k));
  }
  return m;
}

const std::vector<std::string_view>& conParamKeys() {
  // Built on the first call and deliberately never freed, so the reference stays usable even while
  // other static objects are being destroyed at exit. The views point at the literals in kKeys.
  static const auto& keys = *new std::vector<std::string_view>([] {
    std::vector<std::string_view> v;
    for (const KeyDef& k : kKeys) v.push_back(k.sKey);
    return v;
  }());
  return keys;
}

// Ignores the key's case, as the reader does. An unknown key gives false.
bool isSecretConParam(std::string_view sKey) {
  const KeyDef* k = findKey(sKey);
  return k != nullptr && k->bSecret;
}

// Writes the values between braces, parted by spaces; with st.plus each is preceded by its member
// name and a colon. The caller's buffer is appended to, not cleared.
void ConParams::FormatTo(qm::FmtState& st) const {
  std::string& out = st.out;
  out += '{';
  bool first = true;
  auto item = [&](std::string_view name, const std::string& value) {
    if (!first) out += ' ';
    first = false;
    if (st.plus) {
      out += name;
      out += ':';
    }
    out += value;
  };
  for (const KeyDef& k : kKeys) {
    // This test must come before the branches that print text. A password of eight bytes appears
    // as "<8 bytes>".
    if (k.bSecret) {
      item(k.sField, qm::Sprintf("<%v bytes>", fieldText(*this, k).size()));
    } else if (k.sKey == "http_proxy" || k.sKey == "https_proxy") {
      // A proxy URL can carry a password inside it, for example when printing parameters that
      // parseConParamURL refused, so it is not printed raw.
      item(k.sField, redactURL(fieldText(*this, k), URLSecrets::PasswordLength));
    } else {
      item(k.sField, fieldText(*this, k));
    }
  }
  // The derived members have no row in kKeys, so a new one has to be added here by hand to be
  // shown.
  item("m_nSSLModeLevel", std::to_string(m_nSSLModeLevel));
  item("m_nOIDCSSLModeLevel", std::to_string(m_nOIDCSSLModeLevel));
  item("m_auTLSCiphers", qm::Sprintf("%v", m_auTLSCiphers));
  item("m_auTLSCurveIDs", qm::Sprintf("%v", m_auTLSCurveIDs));
  item("m_uTLSVersion", std::to_string(m_uTLSVersion));
  item("m_urlHTTPProxy", m_urlHTTPProxy ? m_urlHTTPProxy->Redacted() : std::string("<nil>"));
  item("m_urlHTTPSProxy", m_urlHTTPSProxy ? m_urlHTTPSProxy->Redacted() : std::string("<nil>"));
  item("m_anRedirectPortRange",
       qm::Sprintf("[%v %v]", m_anRedirectPortRange[0], m_anRedirectPortRange[1]));
  out += '}';
}

std::string ConParams::String() const { return qm::Sprintf("%+v", *this); }

// Copies the settings the network layer takes, one by one, so a new NetParams member needs its own
// line here. It reads derived members such as the levels, the TLS ids and the proxy URLs, so cp
// should come from a ParseConParams call that succeeded.
NetParams netParamsFrom(const ConParams& cp) {
  NetParams p;
  p.M_uLog = cp.M_uLog;
  p.M_sHostName = cp.M_sHostName;
  p.M_bCop = cp.M_bCop;
  p.M_bCopLast = cp.M_bCopLast;
  p.M_uHTTPSPort = cp.M_uHTTPSPort;
  p.M_uConnectTimeoutMs = cp.M_uConnectTimeoutMs;
  p.M_sProxyBypassHosts = cp.M_sProxyBypassHosts;
  p.M_sHTTPProxyUser = cp.M_sHTTPProxyUser;
  p.M_sHTTPProxyPassword = cp.M_sHTTPProxyPassword;
  p.M_sHTTPSProxyUser = cp.M_sHTTPSProxyUser;
  p.M_sHTTPSProxyPassword = cp.M_sHTTPSProxyPassword;
  // Reduces a URL to host name and port and keeps "no proxy" as an empty optional. The proxy's
  // user and password travel in their own members, copied above.
  const auto proxyOf = [](const std::optional<URL>& u) -> std::optional<ProxyURL> {
    if (!u) return std::nullopt;
    const auto port = parsePort(u->Port());
    return ProxyURL{u->Hostname(), port.value_or(0)};
  };
  p.m_urlHTTPProxy = proxyOf(cp.m_urlHTTPProxy);
  p.m_urlHTTPSProxy = proxyOf(cp.m_urlHTTPSProxy);
  p.m_auTLSCiphers = cp.m_auTLSCiphers;
  p.m_uTLSVersion = cp.m_uTLSVersion;
  p.m_auTLSCurveIDs = cp.m_auTLSCurveIDs;
  // The narrowing loses nothing after a successful parse, where both levels lie between 1 and 6.
  p.m_nSSLModeLevel = static_cast<int>(cp.m_nSSLModeLevel);
  p.m_nOIDCSSLModeLevel = static_cast<int>(cp.m_nOIDCSSLModeLevel);
  p.M_sSSLBase64 = cp.M_sSSLBase64;
  p.M_sSSLCAFile = cp.M_sSSLCAFile;
  p.M_sSSLCAPath = cp.M_sSSLCAPath;
  p.M_sSSLCRC = cp.M_sSSLCRC;
  p.M_bSSLOCSP = cp.M_bSSLOCSP;
  p.M_bSSLCRL = cp.M_bSSLCRL;
  return p;
}

}  // namespace quelmarksql
