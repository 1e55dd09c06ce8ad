/*
 * Turns a connection string into the JSON object the driver core accepts, and renders the same
 * pairs for log lines with secret values replaced by the core's own text for them. The string is
 * split into pairs and collected in a map, ODBC spellings are renamed, and the entries of a data
 * source named by "dsn" are read through the installer wrappers and fill the gaps. The merged map
 * is serialized twice: once for the core to check and to learn its log bits, then again with the
 * client keys added. Nothing is kept between calls, and failures travel back as errors.
 */
#include "hubwire/odbc/dsn/OdbcConnParams.h"

#include <optional>

#include "hubwire/odbc/types/OdbcConstants.h"
#include "hubwire/odbc/handles/OdbcCore.h"
#include "hubwire/odbc/dsn/OdbcInst.h"
#include "hubwire/odbc/handles/OdbcLog.h"
#include "platform/Format.h"

namespace hubwire::odbc {
namespace {

// A fixed ASCII set keeps the result independent of the C locale, and takes negative char values
// that std::isspace must not be given.
bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

// The result is a view into the caller's text, so that text has to outlive it.
std::string_view trimmed(std::string_view s) {
  while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && isSpace(s.back())) s.remove_suffix(1);
  return s;
}

// Copies the first brace of each doubled pair and skips the second: "a}}b" gives "a}b" and "}}}"
// gives "}}". A single brace is kept.
std::string undoubledBraces(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    out += s[i];
    if (s[i] == '}' && i + 1 < s.size() && s[i + 1] == '}') ++i;
  }
  return out;
}

// The ODBC keys the connection parameters spell differently; "driver" is
// dropped. Applied in this order, so that "syxname" wins over "server" when
// both are given without "host".
struct Rename {
  const char* pcFrom;
  const char* pcTo;  // null: dropped
};
constexpr Rename RENAMES[] = {
    {"syxname", "host"}, {"server", "host"}, {"uid", "user"}, {"pwd", "password"}, {"driver", nullptr},
};

// The old key is erased in either case, but its value is carried over only when the new key is
// still free, so an explicit "host" beats both of its aliases. With server=a and syxname=b,
// "syxname" is handled first and sets host=b, then "server" is dropped. Keys must already be
// lower-case.
void applyRenames(ParamMap& map) {
  for (const Rename& r : RENAMES) {
    const auto it = map.find(r.pcFrom);
    if (it == map.end()) continue;
    // The value is taken out first because erase destroys the entry the iterator points to.
    std::string sValue = std::move(it->second);
    map.erase(it);
    if (r.pcTo != nullptr && map.find(r.pcTo) == map.end()) map.emplace(r.pcTo, std::move(sValue));
  }
}

void appendJSONString(std::string& out, std::string_view s) {
  static const char HEX[] = "0123456789abcdef";
  out += '"';
  for (const char c : s) {
    // Where char is signed, a byte above 0x7F would be negative, pass the test for control
    // characters and index HEX out of range.
    const auto u = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (u < 0x20) {
      out += "\\u00";
      out += HEX[u >> 4];
      out += HEX[u & 15];
    } else {
      out += c;  // other bytes as they are: the core refuses text that is not UTF-8
    }
  }
  out += '"';
}

// One JSON object whose members are all strings, without white space.
std::string jsonObject(const ParamMap& map) {
  std::string out = "{";
  for (const auto& [sKey, sValue] : map) {
    // A length above 1 means a member already follows the opening brace, so the comma goes between
    // members only.
    if (out.size() > 1) out += ',';
    appendJSONString(out, sKey);
    out += ':';
    appendJSONString(out, sValue);
  }
  out += '}';
  return out;
}

// The first `nCount` bytes of an installer answer without their trailing
// NULs; none for a count outside 1 to 19999.
std::optional<std::string_view> answerBytes(const std::vector<char>& buffer, int nCount) {
  // The upper bound also keeps the view inside the buffer, which every caller allocates with this
  // size. The view borrows that buffer.
  if (nCount < 1 || nCount >= DSN_RESULT_BUFFER_SIZE) return std::nullopt;
  std::string_view s(buffer.data(), static_cast<std::size_t>(nCount));
  while (!s.empty() && s.back() == '\0') s.remove_suffix(1);
  return s;
}

std::string quoted(std::string_view s) { return "\"" + escapeForLog(s) + "\""; }

}  // namespace

// ConfigDSN uses this too, so keys are written to a data source in the form the connection parser
// looks them up.
std::string lowerTrimmedKey(std::string_view sKey) {
  std::string s(trimmed(sKey));
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

std::string pairForLog(std::string_view sKey, std::string_view sValue) {
  if (core::IsSecretParam(sKey)) return escapeForLog(core::SecretForLog(sKey, sValue));
  return escapeForLog(sKey) + "=" + escapeForLog(core::ParamValueForLog(sKey, sValue));
}

// Splits the text with the parser the conversion itself uses, so a secret is recognised under
// exactly the key it will be stored by, whatever its case or padding.
std::string connectionStringForLog(std::string_view sConnStr) {
  std::string out;
  for (const auto& [sKey, sValue] : connectionStringPairs(sConnStr)) {
    out += pairForLog(sKey, sValue);
    out += ';';
  }
  return out;
}

std::string paramMapForLog(const ParamMap& map) {
  std::string out;
  for (const auto& [sKey, sValue] : map) {
    if (!out.empty()) out += ' ';
    out += pairForLog(sKey, sValue);
  }
  return "[" + out + "]";
}

// Each round cuts one pair off the front of rest, until no "=" is left or a value has used up the
// text. "UID=me; PWD={a;b}}c};x" gives uid=me, then pwd=a;b}c, and the final "x" is dropped.
std::vector<std::pair<std::string, std::string>> connectionStringPairs(std::string_view sConnStr) {
  std::vector<std::pair<std::string, std::string>> pairs;
  std::string_view rest = sConnStr;
  for (;;) {
    const std::size_t nEq = rest.find('=');
    if (nEq == std::string_view::npos) break;
    std::string sKey = lowerTrimmedKey(rest.substr(0, nEq));
    rest.remove_prefix(nEq + 1);
    // The brace must follow "=" directly. After a space the value is an ordinary one, so "k=
    // {a;b}" gives k the value "{a".
    if (!rest.empty() && rest.front() == '{') {
      std::size_t nFrom = 1;
      std::size_t nClose = std::string_view::npos;
      for (;;) {
        nClose = rest.find('}', nFrom);
        if (nClose == std::string_view::npos) break;
        // Both braces of a doubled pair are stepped over, so in "}}}" the first two are text and
        // the third closes the value.
        if (nClose + 1 < rest.size() && rest[nClose + 1] == '}') {
          nFrom = nClose + 2;
          continue;
        }
        break;
      }
      if (nClose == std::string_view::npos) {
        // An unclosed value swallows any pairs after it: "pwd={abc;uid=me" is a single pair with
        // the value "abc;uid=me".
        std::string sValue = undoubledBraces(rest.substr(1));
        if (!sValue.empty() && sValue.back() == ';') sValue.pop_back();
        pairs.emplace_back(std::move(sKey), std::move(sValue));
        break;
      }
      pairs.emplace_back(std::move(sKey), undoubledBraces(rest.substr(1, nClose - 1)));
      // Text between the closing brace and the next ";" is not discarded but begins the next key:
      // "a={x}y;b=1" yields a second key "y;b".
      rest = trimmed(rest.substr(nClose + 1));
      if (!rest.empty() && rest.front() == ';') rest.remove_prefix(1);
      continue;
    }
    const std::size_t nSemi = rest.find(';');
    if (nSemi == std::string_view::npos) {
      pairs.emplace_back(std::move(sKey), std::string(trimmed(rest)));
      break;
    }
    pairs.emplace_back(std::move(sKey), std::string(trimmed(rest.substr(0, nSemi))));
    rest.remove_prefix(nSemi + 1);
  }
  return pairs;
}

ParamMap parseConnectionString(std::uint64_t uLog, std::string_view sConnStr) {
  tracef(uLog, "> enter parseConnectionString sConnStr=%v", connectionStringForLog(sConnStr));
  ParamMap map;
  // Assignment rather than emplace, so that a repeated key takes its later value.
  for (auto& [sKey, sValue] : connectionStringPairs(sConnStr)) map[std::move(sKey)] = std::move(sValue);
  tracef(uLog, "< leave parseConnectionString map=%v", paramMapForLog(map));
  return map;
}

qm::Result<std::vector<std::string>> getDsnKeys(std::uint64_t uLog, std::string_view sDsn) {
  tracef(uLog, "> enter getDsnKeys sDsn=%v", quoted(sDsn));
  const std::string sSection(sDsn);
  std::vector<char> buffer(DSN_RESULT_BUFFER_SIZE, '\0');
  // A null entry name asks for the section's key names, separated by NULs, instead of one value.
  const ProfileString r = SQLGetPrivateProfileString(uLog, sSection.c_str(), nullptr, "", buffer.data(),
                                                     DSN_RESULT_BUFFER_SIZE, ODBC_INI_FILE);
  if (r.err) {
    debugf(uLog, "getDsnKeys failed due to SQLGetPrivateProfileString failure for DSN value %v %v", quoted(sDsn),
           r.err);
    tracef(uLog, "< leave getDsnKeys sDsn=%v failed", quoted(sDsn));
    return r.err;
  }
  debugf(uLog, "SQLGetPrivateProfileString sDsn=%v returned nCount=%v", quoted(sDsn), r.nCount);
  std::vector<std::string> asKeys;
  if (const std::optional<std::string_view> s = answerBytes(buffer, r.nCount)) {
    std::string_view rest = *s;
    for (;;) {
      const std::size_t nNul = rest.find('\0');
      // For the last name nNul is npos and substr takes all that remains: "host\0port" gives
      // "host", then "port".
      asKeys.emplace_back(rest.substr(0, nNul));
      if (nNul == std::string_view::npos) break;
      rest.remove_prefix(nNul + 1);
    }
  }
  tracef(uLog, "< leave getDsnKeys sDsn=%v len(asKeys)=%v", quoted(sDsn), asKeys.size());
  return asKeys;
}

qm::Result<std::string> getDsnValue(std::uint64_t uLog, std::string_view sDsn, std::string_view sKey) {
  tracef(uLog, "> enter getDsnValue sDsn=%v sKey=%v", quoted(sDsn), quoted(sKey));
  // The installer takes NUL-terminated strings, which a string_view does not guarantee.
  const std::string sSection(sDsn), sEntry(sKey);
  std::vector<char> buffer(DSN_RESULT_BUFFER_SIZE, '\0');
  const ProfileString r = SQLGetPrivateProfileString(uLog, sSection.c_str(), sEntry.c_str(), "", buffer.data(),
                                                     DSN_RESULT_BUFFER_SIZE, ODBC_INI_FILE);
  if (r.err) {
    debugf(uLog, "getDsnValue failed due to SQLGetPrivateProfileString failure for DSN value %v key %v %v",
           quoted(sDsn), quoted(sKey), r.err);
    tracef(uLog, "< leave getDsnValue sDsn=%v sKey=%v failed", quoted(sDsn), quoted(sKey));
    return r.err;
  }
  debugf(uLog, "SQLGetPrivateProfileString sDsn=%v sKey=%v returned nCount=%v", quoted(sDsn), quoted(sKey), r.nCount);
  std::string sValue(answerBytes(buffer, r.nCount).value_or(std::string_view()));
  tracef(uLog, "< leave getDsnValue sDsn=%v %v", quoted(sDsn), pairForLog(sKey, sValue));
  return sValue;
}

// Lists the keys, then makes one installer call for each. The first failure discards what was
// gathered. An empty map is how the caller recognises a data source without entries.
qm::Result<ParamMap> getDsnParams(std::uint64_t uLog, std::string_view sDsn) {
  tracef(uLog, "> enter getDsnParams sDsn=%v", quoted(sDsn));
  qm::Result<std::vector<std::string>> keys = getDsnKeys(uLog, sDsn);
  if (!keys.ok()) {
    debugf(uLog, "getDsnParams failed due to getDsnKeys failure for DSN value %v %v", quoted(sDsn), keys.error());
    tracef(uLog, "< leave getDsnParams sDsn=%v failed", quoted(sDsn));
    return keys.error();
  }
  ParamMap map;
  for (const std::string& sKey : keys.value()) {
    qm::Result<std::string> value = getDsnValue(uLog, sDsn, sKey);
    if (!value.ok()) {
      debugf(uLog, "getDsnParams failed due to getDsnValue failure for DSN value %v key %v %v", quoted(sDsn),
             quoted(sKey), value.error());
      tracef(uLog, "< leave getDsnParams sDsn=%v failed", quoted(sDsn));
      return value.error();
    }
    // The value was looked up by the installer's spelling, but is stored under the normalized key
    // so that renaming and merging can match it.
    map[lowerTrimmedKey(sKey)] = std::move(value.value());
  }
  tracef(uLog, "< leave getDsnParams sDsn=%v map=%v", quoted(sDsn), paramMapForLog(map));
  return map;
}

ConvertedConnectionString convertConnectionStringToJSON(std::uint64_t uLog, std::string_view sConnectAPI,
                                                        std::string_view sConnStr, std::uint32_t uLoginTimeout) {
  tracef(uLog, "> enter convertConnectionStringToJSON sConnectAPI=%v sConnStr=%v", sConnectAPI,
         connectionStringForLog(sConnStr));
  ConvertedConnectionString out;
  out.uLog = uLog;
  // Until the core has accepted the parameters, out.uLog still holds the given bits, so a failure
  // returns those.
  auto fail = [&](qm::Error err) {
    out.err = std::move(err);
    tracef(uLog, "< leave convertConnectionStringToJSON sConnectAPI=%v err=%v", sConnectAPI, out.err);
    return out;
  };

  ParamMap map = parseConnectionString(uLog, sConnStr);
  // The string and the data source are renamed separately, before merging, so that "server" in the
  // string beats "host" in the data source.
  applyRenames(map);
  const auto itDsn = map.find("dsn");
  std::string sDsn = itDsn != map.end() ? itDsn->second : std::string();
  bool bDsnMissing = false;
  if (!sDsn.empty()) {
    qm::Result<ParamMap> dsn = getDsnParams(uLog, sDsn);
    if (!dsn.ok()) {
      debugf(uLog, "convertConnectionStringToJSON failed due to getDsnParams failure for DSN value %v %v",
             quoted(sDsn), dsn.error());
      return fail(dsn.error());
    }
    // Tested before renaming, which drops "driver": a section holding nothing else would then look
    // like a missing data source.
    bDsnMissing = dsn.value().empty();
    applyRenames(dsn.value());
    for (auto& [sKey, sValue] : dsn.value()) map.emplace(sKey, std::move(sValue));  // the string's keys win
  }
  // Erased after the merge, since until then its presence keeps out a "dsn" entry of the section
  // itself.
  map.erase("dsn");
  if (uLoginTimeout != 0) map.emplace("logon_timeout", std::to_string(uLoginTimeout));  // theirs win

  const std::string sFirst = jsonObject(map);
  debugf(uLog, "convertConnectionStringToJSON parameters %v", core::ConnectParamsForLog(sFirst));
  qm::Result<core::ConnectParamsInfo> info = core::ParseConnectParams(sFirst);
  if (!info.ok()) {
    debugf(uLog, "convertConnectionStringToJSON parameters refused: %v", info.error());
    // A data source that is not there adds nothing; when the string alone
    // does not do, the missing data source is the first thing to say.
    if (bDsnMissing)
      return fail(qm::Error::New(qm::Sprintf("data source %q not found (odbc.ini has no entries for it)", sDsn))
                      .CausedBy(info.error()));
    return fail(info.error());
  }
  // Bits are only added: 4 given and 3 from the parameters make 7, which goes into "log" as "7".
  out.uLog = uLog | info.value().M_uLog;
  // These keys are assigned, not emplaced, so they replace whatever the string or data source gave
  // under the same names.
  map["log"] = qm::Sprintf("%v", out.uLog);
  map["client_kind"] = "O";
  // For SQLConnect with the data source "sales" this becomes "API=SQLConnect;DSN=sales;"; without
  // one the DSN part is left out.
  std::string sDataSource = "API=" + std::string(sConnectAPI) + ";";
  if (!sDsn.empty()) sDataSource += "DSN=" + sDsn + ";";
  map["client_datasource"] = std::move(sDataSource);
  out.sJSON = jsonObject(map);
  // Traced with the widened bits, so logging requested by the parameters takes effect from this
  // line on.
  tracef(out.uLog, "< leave convertConnectionStringToJSON sConnectAPI=%v sJSON=%v", sConnectAPI,
         core::ConnectParamsForLog(out.sJSON));
  return out;
}

}  // namespace hubwire::odbc
