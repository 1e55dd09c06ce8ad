/*
 * Checks how ParseConParams turns a JSON object of string values into a ConParams record, by
 * feeding it literal objects and comparing the record's fields or the first line of the error
 * text. Most cases sit in tables: withHost supplies the required host so that a row states just
 * the members under test, and firstLine cuts away the cause and stack lines. Other tests walk
 * conParamKeys, so a new key changes the count expected here and needs a row in the reference
 * document. The texts of records and errors are also searched for passwords, which may appear by
 * length but not by content.
 */
#include "quelmarksql/session/ConParams.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <string>

#include "platform/Format.h"
#include "support/BuildPaths.h"

namespace quelmarksql {
namespace {

// The message is the part before the first line break; causes and stack lines come after it. A
// text without a line break is returned whole, because find then gives npos.
std::string firstLine(const qm::Error& e) { return e.Text().substr(0, e.Text().find('\n')); }

// A JSON object with host "h" plus the given members (raw JSON text).
std::string withHost(const std::string& members) {
  // Without members the comma has to go too, since an object ending in a comma is not valid JSON.
  return members.empty() ? R"({"host":"h"})" : R"({"host":"h",)" + members + "}";
}

// Gives just a host, so the other values seen here are the ones the parser fills in. The blanks
// around the host name show that it is trimmed.
TEST(ConParamsTest, Defaults) {
  const auto r = ParseConParams(R"({"host":" db.example.com "})");
  ASSERT_TRUE(r.ok()) << r.error().Text();
  const ConParams& p = *r;
  EXPECT_EQ(p.M_sHostName, "db.example.com");
  EXPECT_EQ(p.M_uDbsPort, 1025u);
  EXPECT_EQ(p.M_uHTTPSPort, 443u);
  EXPECT_TRUE(p.M_bCop);
  EXPECT_FALSE(p.M_bCopLast);
  EXPECT_EQ(p.M_uLCCLimit, 3u);
  EXPECT_EQ(p.M_uLCCIntervalMs, 1000u);
  EXPECT_EQ(p.M_uConnectTimeoutMs, 10000u);
  EXPECT_EQ(p.M_uHTTPSRetry, 2u);
  EXPECT_EQ(p.M_uGatewayDeadline, 50u);
  EXPECT_EQ(p.M_uRedrive, 3u);
  EXPECT_EQ(p.M_sSSLMode, "PREFER");
  // The level ranks the mode: the cases further down give 1 for DISABLE, 2 for ALLOW, 4 for
  // REQUIRE, 5 for VERIFY-CA and 6 for VERIFY-FULL.
  EXPECT_EQ(p.m_nSSLModeLevel, 3);
  // No oidc_sslmode is given, so the OIDC level follows sslmode.
  EXPECT_EQ(p.m_nOIDCSSLModeLevel, 3);
  EXPECT_EQ(p.M_sSSLProtocol, "TLSv1.2");
  // 0x0303 is the protocol number of TLS 1.2 and has to agree with the name in M_sSSLProtocol.
  EXPECT_EQ(p.m_uTLSVersion, 0x0303);
  EXPECT_TRUE(p.m_auTLSCiphers.empty());
  EXPECT_TRUE(p.m_auTLSCurveIDs.empty());
  EXPECT_EQ(p.M_sSSLCRC, "ALLOW");
  EXPECT_TRUE(p.M_bSSLCRL);
  EXPECT_TRUE(p.M_bSSLOCSP);
  EXPECT_EQ(p.M_sLogMech, "QM2");
  EXPECT_EQ(p.M_sPartition, "SYX/SQL");
  EXPECT_EQ(p.M_sTMode, "DEFAULT");
  EXPECT_EQ(p.M_nBrowserTabTimeout, 5);
  EXPECT_EQ(p.M_uBrowserTimeout, 180u);
  EXPECT_EQ(p.M_sCodeAppendFile, "-out");
  EXPECT_EQ(p.M_sJWSAlgorithm, "RS256");
  EXPECT_EQ(p.M_uOIDCCacheSize, 100u);
  EXPECT_EQ(p.M_sOIDCClaim, "email");
  EXPECT_EQ(p.M_uOIDCMetadataCache, 600u);
  EXPECT_TRUE(p.M_bOIDCRefresh);
  EXPECT_EQ(p.M_uOIDCRefreshPercent, 15u);
  EXPECT_EQ(p.M_sOIDCToken, "access_token");
  EXPECT_TRUE(p.M_bLOBSupport);
  EXPECT_EQ(p.M_uMaxMessageBodySize, 2097000u);
  EXPECT_TRUE(p.M_bSIPSupport);
  EXPECT_TRUE(p.M_bSaveSPL);
  EXPECT_TRUE(p.M_bGovern);
  EXPECT_TRUE(p.M_bImmediate);
  EXPECT_EQ(p.M_uErrorQueryCount, 21u);
  EXPECT_EQ(p.M_uErrorQueryInterval, 500u);
  EXPECT_EQ(p.M_sErrorTable1Suffix, "_ERR_1");
  EXPECT_EQ(p.M_sErrorTable2Suffix, "_ERR_2");
  EXPECT_TRUE(p.M_bManageErrorTables);
  EXPECT_EQ(p.M_sFieldQuote, "\"");
  EXPECT_EQ(p.M_sFieldSeparator, ",");
  EXPECT_FALSE(p.M_bTokenMode);
  EXPECT_FALSE(p.m_urlHTTPProxy.has_value());
  // Without oidc_redirect_port both ends of the range are 0, the same result as giving "0".
  EXPECT_EQ(p.m_anRedirectPortRange[0], 0);
  EXPECT_EQ(p.m_anRedirectPortRange[1], 0);
  EXPECT_EQ(p.M_uLog, 0u);
  EXPECT_FALSE(p.hasTraceLog());
}

TEST(ConParamsTest, EveryKeyIsAcceptedInAnyCase) {
  // Has to change together with the key table; the delegated-keys test splits the same total into
  // 69 copied and 33 left out.
  ASSERT_EQ(conParamKeys().size(), 102u);
  // Every key given with a value equal to its default text is accepted.
  const auto base = ParseConParams(R"({"host":"h"})");
  ASSERT_TRUE(base.ok());
  nlohmann::json j = nlohmann::json::object();
  std::set<std::string> seen;
  for (std::string_view key : conParamKeys()) {
    // insert reports false for a name already seen, so a key listed twice in the table fails here.
    EXPECT_TRUE(seen.insert(std::string(key)).second) << key;
    std::string upper(key);
    // The cast to unsigned char is needed because toupper is undefined for negative char values.
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // A null leaves the parameter at its default, so this tests that each upper-case name is
    // recognised without having to know a valid value for it.
    j[upper] = nullptr;
  }
  // Replaces the null stored for this key in the loop, as a host is required.
  j["HOST"] = "h";
  const auto r = ParseConParams(j.dump());
  EXPECT_TRUE(r.ok()) << r.error().Text();
}

// The reference of the keys (docs/CONNECTION-PARAMETERS.md) lists every
// key of the driver's table once, each with the default the driver gives
// it: a table row "| `key` | `default` | ..." or "| `key` | empty | ...".
TEST(ConParamsTest, TheReferenceDocumentListsEveryKeyWithItsDefault) {
  // The document is read from the source tree when the test runs, so the tree has to be there at
  // that time.
  const std::string sPath = std::string(QM_SOURCE_DIR) + "/docs/CONNECTION-PARAMETERS.md";
  std::ifstream in(sPath);
  ASSERT_TRUE(in.good()) << sPath;
  std::map<std::string, std::string> documented;  // key -> default cell
  std::string line;
  while (std::getline(in, line)) {
    // Table rows whose first cell opens with a backquote pass; headings, separator rows and prose
    // are skipped.
    if (line.rfind("| `", 0) != 0) continue;
    // The search starts at 3, the length of the row's opening "| `", which is where the key
    // begins.
    const std::size_t keyEnd = line.find('`', 3);
    // If keyEnd is npos this search gives npos too, so both can be tested together on the next
    // line before either is used as an offset.
    const std::size_t cellEnd = line.find(" |", keyEnd);
    if (keyEnd == std::string::npos || cellEnd == std::string::npos || line.compare(keyEnd, 4, "` | ") != 0) continue;
    // For a row starting "| `cop` | `true` | " keyEnd is 6, so the key is the 3 characters from
    // position 3. The default cell starts at 10 and runs to the " | " at 16, which gives `true`
    // with its backquotes still on.
    const std::string sKey = line.substr(3, keyEnd - 3);
    const std::string sDefault = line.substr(keyEnd + 4, line.find(" | ", keyEnd + 4) - (keyEnd + 4));
    // emplace keeps the first row and reports false for a repeated key.
    EXPECT_TRUE(documented.emplace(sKey, sDefault).second) << "documented twice: " << sKey;
  }
  // The comparison runs both ways: this loop finds driver keys without a row, the next one finds
  // rows without a driver key.
  std::set<std::string> known;
  for (std::string_view key : conParamKeys()) {
    known.emplace(key);
    EXPECT_TRUE(documented.count(std::string(key))) << "the driver's key " << key << " is not documented in " << sPath;
  }
  for (const auto& [sKey, sDefault] : documented)
    EXPECT_TRUE(known.count(sKey)) << "documented key " << sKey << " is not one of the driver's";

  // A documented default given as the key's value parses to the record the
  // default gives ("empty": the empty text). host has none: it is required.
  const auto base = ParseConParams(withHost(""));
  ASSERT_TRUE(base.ok()) << base.error().Text();
  for (const auto& [sKey, sCell] : documented) {
    // Keys unknown to the driver were already reported above, and trying them here would just add
    // a second failure.
    if (sKey == "host" || !known.count(sKey)) continue;
    std::string sValue;
    // A prefix is enough, so the cell may carry a remark after the word "empty".
    if (sCell.rfind("empty", 0) == 0) {
      sValue.clear();
    } else if (sCell.size() >= 2 && sCell.front() == '`' && sCell.find('`', 1) != std::string::npos) {
      // Takes the text between the first pair of backquotes; anything behind the second one is
      // ignored.
      sValue = sCell.substr(1, sCell.find('`', 1) - 1);
    } else {
      // Recording the failure and going on lets one run report the other faulty rows as well.
      ADD_FAILURE() << "the default of " << sKey << " is neither `value` nor empty: " << sCell;
      continue;
    }
    nlohmann::json j = nlohmann::json::object();
    j["host"] = "h";
    // The default is passed as a JSON string even for numbers and booleans, the form in which the
    // parser takes its values.
    j[sKey] = sValue;
    const auto r = ParseConParams(j.dump());
    if (!r.ok()) {
      ADD_FAILURE() << "the documented default " << sCell << " of " << sKey << " is refused: " << firstLine(r.error());
      continue;
    }
    // Compares the full text of both records, so a default that disturbs some other printed field
    // is caught too. EXPECT_TRUE keeps the two long texts out of the failure message.
    EXPECT_TRUE(r->String() == base->String()) << "the documented default of " << sKey << " is not the driver's: " << sCell;
  }
}

// Values have to be JSON strings: a bare 1026 or true is refused, while "1026" and "false" pass.
// Numbers are tried at the edges of their types: dbs_port takes 4294967295 but not one more,
// connect_function stops at 65535, and browser_tab_timeout is signed with -2147483649 one too low.
// Signs and blanks before an unsigned number are refused, as are unknown keys, text after the
// object and anything that is not an object.
TEST(ConParamsTest, ReadingTheObject) {
  struct Case {
    const char* json;
    bool ok;
  } cases[] = {
      {R"({"host":"h","dbs_port":"1026"})", true},
      {R"({"host":"h","dbs_port":1026})", false},
      {R"({"host":"h","cop":true})", false},
      {R"({"host":"h","cop":"TRUE"})", false},
      {R"({"host":"h","cop":"false"})", true},
      {R"({"host":"h","cop":""})", false},
      {R"({"host":"h","dbs_port":""})", false},
      {R"({"host":"h","dbs_port":"-1"})", false},
      {R"({"host":"h","dbs_port":"+1"})", false},
      {R"({"host":"h","dbs_port":" 1"})", false},
      {R"({"host":"h","dbs_port":"4294967295"})", true},
      {R"({"host":"h","dbs_port":"4294967296"})", false},
      {R"({"host":"h","connect_function":"65535"})", true},
      {R"({"host":"h","connect_function":"65536"})", false},
      {R"({"host":"h","browser_tab_timeout":"-7"})", true},
      {R"({"host":"h","browser_tab_timeout":"-2147483649"})", false},
      {R"({"host":"h","log":"18446744073709551615"})", true},
      {R"({"host":"h","connection_handle":"18446744073709551616"})", false},
      {R"({"host":"h","nosuchkey":"x"})", false},
      {R"({"host":"h","user":["a"]})", false},
      {R"({"host":"h","user":{"a":"b"}})", false},
      {R"({"host":"h","user":null})", true},
      {R"({"host":"h"} x)", false},
      {R"({"host":"h")", false},
      {R"(["host"])", false},
      {R"("host")", false},
      {R"(null)", false},
      {"", false},
  };
  for (const Case& c : cases) {
    const auto r = ParseConParams(c.json);
    EXPECT_EQ(r.ok(), c.ok) << c.json << ": " << r.error().Text();
    // Skips the text check for a row that was accepted by mistake; the comparison above has
    // already reported it.
    if (!c.ok && r.error()) {
      const std::string t = r.error().Text();
      // Either the reader refused it or a later check did.
      if (t.rfind("Unable to parse JSON connection parameters", 0) == 0) {
        // An error from the reader has to name its cause on a later line, since the first line is
        // the same for all of them.
        EXPECT_NE(t.find("\nCaused by "), std::string::npos) << c.json;
      }
    }
  }
  EXPECT_EQ(firstLine(ParseConParams(R"({"host":"h","dbs_port":1025})").error()),
            "Unable to parse JSON connection parameters");
  EXPECT_EQ(ParseConParams(R"({"host":"h","browser_tab_timeout":"-7"})")->M_nBrowserTabTimeout, -7);
  // Bytes that are not UTF-8 become U+FFFD, as the reader would decode them.
  const auto latin1 = ParseConParams("{\"host\":\"h\",\"password\":\"p\xE9\xC3\"}");
  ASSERT_TRUE(latin1.ok()) << latin1.error().Text();
  // Two replacement characters are expected: E9 opens a three-byte sequence but C3 does not
  // continue it, and C3 in turn is followed by the closing quote.
  EXPECT_EQ(latin1->M_sPassword, "p\xEF\xBF\xBD\xEF\xBF\xBD");
  // Replacing a bad byte helps inside a string; between the tokens the replacement character is
  // still not valid JSON.
  EXPECT_FALSE(ParseConParams("{\"host\":\"h\"\xFF}").ok());
}

// Names that differ in case are the same key, and the last value that is not null wins: "second"
// replaces "first", while the null for "User" leaves "u" in place. A null with nothing before it
// leaves the default.
TEST(ConParamsTest, DuplicateKeysAndNull) {
  const auto r = ParseConParams(R"({"host":"first","HOST":"second","user":"u","User":null})");
  ASSERT_TRUE(r.ok()) << r.error().Text();
  EXPECT_EQ(r->M_sHostName, "second");
  EXPECT_EQ(r->M_sUserName, "u");
  const auto r2 = ParseConParams(R"({"host":"a","Host":"b","host":"c"})");
  ASSERT_TRUE(r2.ok());
  EXPECT_EQ(r2->M_sHostName, "c");
  const auto r3 = ParseConParams(R"({"host":"h","sslmode":null})");
  EXPECT_EQ(r3->M_sSSLMode, "PREFER");
}

// Each object breaks a rule and has to give the exact message. The texts also show how a value was
// treated first: logmech, sslmode and sslcrc are quoted in upper case, while sslprotocol,
// sslcipher and tmode appear as typed, so their case and blanks count. With ws_endpoint and no
// host, the messages speak of host -none, which then needs oidc_metadata and oidc_clientid.
// Passwords in proxy values are shown by length, so "secret" becomes 6 and "se%zzret", counted
// before decoding, becomes 8.
TEST(ConParamsTest, OrderedChecksAndTheirTexts) {
  struct Case {
    std::string json;
    std::string text;
  } cases[] = {
      {"{}", "A hostname or IP address must be specified for the host connection parameter"},
      {R"({"host":"   "})", "A hostname or IP address must be specified for the host connection parameter"},
      {withHost(R"("logmech":"  ")"), "A logon mechanism must be specified for the logmech connection parameter"},
      {withHost(R"("logmech":"td9")"), "Invalid argument TD9 was specified for the logmech connection parameter"},
      {withHost(R"("token_mode":"true")"), "Token mode is not available for logmech QM2"},
      {withHost(R"("token_mode":"true","logmech":"bearer","oauth_scopes":"s")"),
       "Do not specify oauth_scopes with token mode"},
      {R"({"host":"-none"})", "Host -none is only allowed in token mode"},
      {R"({"ws_endpoint":"https://ws.example.com/api"})", "Token mode is not available for logmech QM2"},
      {R"({"ws_endpoint":"https://ws.example.com/api","logmech":"BROWSER"})", "Host -none requires oidc_metadata"},
      {R"({"ws_endpoint":"https://ws.example.com/api","logmech":"BROWSER","oidc_metadata":"m"})",
       "Host -none requires oidc_clientid"},
      {withHost(R"("ws_endpoint":"ws.example.com/api")"),
       "ws_endpoint connection parameter value ws.example.com/api is missing the required scheme https"},
      {withHost(R"("ws_endpoint":"http://ws.example.com")"),
       "ws_endpoint connection parameter value http://ws.example.com contains invalid scheme http instead of the "
       "required scheme https"},
      {withHost(R"("ws_endpoint":"https://ws/a?b=c")"),
       "ws_endpoint connection parameter value https://ws/a?b=c contains URI query b=c which is not permitted"},
      {withHost(R"("ws_endpoint":"https://ws/a#frag")"),
       "ws_endpoint connection parameter value https://ws/a#frag contains URI fragment frag which is not permitted"},
      {withHost(R"("ws_endpoint":"https://ws/%zz")"), "ws_endpoint connection parameter value https://ws/%zz is not a valid URI"},
      {withHost(R"("dbs_port":"443")"),
       "Different values must be specified for the dbs_port and https_port connection parameters, but the same value "
       "443 was specified"},
      {withHost(R"("sslcipher":"tls_aes_128_gcm_sha256")"),
       "Invalid argument tls_aes_128_gcm_sha256 was specified for the sslcipher connection parameter"},
      {withHost(R"("sslnamedgroups":"X25519, CurveP256")"),
       "Invalid named group  CurveP256 was specified for the sslnamedgroups connection parameter"},
      {withHost(R"("sslnamedgroups":"X25519,")"),
       "Invalid named group  was specified for the sslnamedgroups connection parameter"},
      {withHost(R"("sslcrc":"never")"), "Invalid argument NEVER was specified for the sslcrc connection parameter"},
      {withHost(R"("sslcrl":"false","sslocsp":"false")"), "sslcrl and sslocsp connection parameters cannot both be false"},
      {withHost(R"("sslmode":"strict")"), "Invalid argument STRICT was specified for the sslmode connection parameter"},
      {withHost(R"("oidc_sslmode":"require")"),
       "Invalid argument REQUIRE was specified for the oidc_sslmode connection parameter"},
      {withHost(R"("oidc_sslmode":"disable")"),
       "Invalid argument DISABLE was specified for the oidc_sslmode connection parameter"},
      {withHost(R"("sslprotocol":"tlsv1.2")"), "Invalid argument tlsv1.2 was specified for the sslprotocol connection parameter"},
      {withHost(R"("sslprotocol":"SSLv3")"), "Invalid argument SSLv3 was specified for the sslprotocol connection parameter"},
      {withHost(R"("tmode":"ansi")"), "Invalid argument ansi was specified for the tmode connection parameter"},
      {withHost(R"("tmode":" ANSI")"), "Invalid argument  ANSI was specified for the tmode connection parameter"},
      {withHost(R"("field_quote":"")"), "Invalid argument  was specified for the field_quote connection parameter"},
      {withHost(R"("field_sep":"")"), "Invalid argument  was specified for the field_sep connection parameter"},
      {withHost(R"("field_sep":";;")"), "Invalid argument ;; was specified for the field_sep connection parameter"},
      {withHost(R"("field_sep":"\n")"), "Invalid argument \n was specified for the field_sep connection parameter"},
      {withHost(R"("field_sep":"\r")"), "Invalid argument \r was specified for the field_sep connection parameter"},
      {withHost("\"field_sep\":\"\xFF\""),
       "Invalid argument \xEF\xBF\xBD was specified for the field_sep connection parameter"},
      {withHost(R"("field_sep":"\ufffd")"),
       "Invalid argument \xEF\xBF\xBD was specified for the field_sep connection parameter"},
      {withHost(R"("field_sep":"\"")"),
       "Different values must be specified for the field_quote and field_sep connection parameters, but the same "
       "value \" was specified"},
      {withHost(R"("proxy_bypass_hosts":"localhost")"), "proxy_bypass_hosts requires http_proxy or https_proxy"},
      {withHost(R"("http_proxy_user":"u")"), "http_proxy_user requires http_proxy"},
      {withHost(R"("http_proxy_password":"p")"), "http_proxy_password requires http_proxy"},
      {withHost(R"("http_proxy":"http://p:3128","http_proxy_user":"u")"), "http_proxy_user requires http_proxy_password"},
      {withHost(R"("http_proxy":"http://p:3128","http_proxy_password":"pw")"),
       "http_proxy_password requires http_proxy_user"},
      {withHost(R"("https_proxy_user":"u")"), "https_proxy_user requires https_proxy"},
      {withHost(R"("https_proxy_password":"p")"), "https_proxy_password requires https_proxy"},
      {withHost(R"("https_proxy":"http://p:3128","https_proxy_user":"u")"),
       "https_proxy_user requires https_proxy_password"},
      {withHost(R"("https_proxy":"http://p:3128","https_proxy_password":"pw")"),
       "https_proxy_password requires https_proxy_user"},
      {withHost(R"("http_proxy":"http://proxy.example.com")"),
       "http_proxy connection parameter value http://proxy.example.com is missing the required port number"},
      {withHost(R"("http_proxy":"http://proxy.example.com:3128/")"),
       "http_proxy connection parameter value http://proxy.example.com:3128/ contains URI path / which is not "
       "permitted"},
      {withHost(R"("https_proxy":"https://proxy.example.com:3128")"),
       "https_proxy connection parameter value https://proxy.example.com:3128 contains invalid scheme https instead "
       "of the required scheme http"},
      {withHost(R"("https_proxy":"//proxy.example.com:3128")"),
       "https_proxy connection parameter value //proxy.example.com:3128 is missing the required scheme http"},
      {withHost(R"("http_proxy":"http://p:3128?x=1")"),
       "http_proxy connection parameter value http://p:3128?x=1 contains URI query x=1 which is not permitted"},
      {withHost(R"("http_proxy":"http://p:3128#top")"),
       "http_proxy connection parameter value http://p:3128#top contains URI fragment top which is not permitted"},
      {withHost(R"("http_proxy":"http://bob:secret@p:3128")"),
       "http_proxy connection parameter value http://bob:6@p:3128 contains user information bob:6 which is not "
       "permitted"},
      {withHost(R"("http_proxy":"http://p:31x8")"), "http_proxy connection parameter value http://p:31x8 is not a valid URI"},
      // Quoted proxy URLs show a password by its length only.
      {withHost(R"("http_proxy":"http://:secret@p")"),
       "http_proxy connection parameter value http://:6@p is missing the required port number"},
      {withHost(R"("http_proxy":"htps://bob:secret@p:1")"),
       "http_proxy connection parameter value htps://bob:6@p:1 contains invalid scheme htps instead of the required "
       "scheme http"},
      {withHost(R"("http_proxy":"http://bob:se%zzret@p:1")"),
       "http_proxy connection parameter value http://bob:8@p:1 is not a valid URI"},
      {withHost(R"("http_proxy":"http://p:3128","proxy_bypass_hosts":"a|+b")"),
       "proxy_bypass_hosts connection parameter value a|+b contains invalid pattern"},
      {withHost(R"("oidc_redirect_port":"abc")"),
       "oidc_redirect_port connection parameter value abc is not a valid port or port range"},
      {withHost(R"("oidc_redirect_port":"123456")"),
       "oidc_redirect_port connection parameter value 123456 is not a valid port or port range"},
      {withHost(R"("oidc_redirect_port":"8000-8101")"),
       "oidc_redirect_port connection parameter value 8000-8101 contains invalid port range"},
      {withHost(R"("oidc_redirect_port":"8100-8000")"),
       "oidc_redirect_port connection parameter value 8100-8000 contains invalid port range"},
      {withHost(R"("oidc_redirect_port":"0-5")"),
       "oidc_redirect_port connection parameter value 0-5 contains invalid port range"},
      {withHost(R"("oidc_redirect_port":" 8000")"),
       "oidc_redirect_port connection parameter value  8000 is not a valid port or port range"},
  };
  for (const Case& c : cases) {
    const auto r = ParseConParams(c.json);
    // Ends the test at the first object that is accepted, since the lines below examine an error.
    ASSERT_FALSE(r.ok()) << c.json;
    // The expected text is cut at its first line break as well: the row with a line feed as
    // field_sep has one inside its message, so both sides are compared up to that point.
    EXPECT_EQ(firstLine(r.error()), c.text.substr(0, c.text.find('\n'))) << c.json;
    // Uncoded: no number, no SQLSTATE, and the stack lines follow.
    EXPECT_EQ(r.error().Text().find("[Error "), std::string::npos);
    EXPECT_EQ(r.error().Text().find("SQLState"), std::string::npos);
  }
  // Errors with a cause name it after "Caused by ".
  for (const char* json : {R"({"host":"h","http_proxy":"http://p:31x8"})",
                           R"({"host":"h","http_proxy":"http://p:3128","proxy_bypass_hosts":"a|+b"})",
                           R"({"host":"h","cop":"yes"})"}) {
    // These three fail in a deeper step, the URL parser, the bypass pattern or the reading of a
    // boolean, and that step's own error has to be kept behind the message.
    EXPECT_NE(ParseConParams(json).error().Text().find("\nCaused by "), std::string::npos) << json;
  }
}

// Each row gives members that must be accepted and a function that inspects the resulting record,
// including fields derived from the text such as levels, TLS numbers, port ranges and parsed URLs.
TEST(ConParamsTest, AcceptedValuesAndDerivedFields) {
  struct Case {
    std::string members;
    // An ASSERT inside one of these functions leaves that function alone; the loop below still
    // goes on to the next row.
    std::function<void(const ConParams&)> check;
  } cases[] = {
      {R"("logmech":" ldap ")", [](const ConParams& p) { EXPECT_EQ(p.M_sLogMech, "LDAP"); }},
      {R"("sslmode":"verify-full")",
       [](const ConParams& p) {
         // The mode is stored in upper case whatever the input used, and with no oidc_sslmode its
         // level serves for OIDC too.
         EXPECT_EQ(p.M_sSSLMode, "VERIFY-FULL");
         EXPECT_EQ(p.m_nSSLModeLevel, 6);
         EXPECT_EQ(p.m_nOIDCSSLModeLevel, 6);
       }},
      {R"("sslmode":" disable ","oidc_sslmode":"verify-ca")",
       [](const ConParams& p) {
         // With both keys given, each level comes from its own key: 1 from sslmode and 5 from
         // oidc_sslmode. The blanks around "disable" are trimmed.
         EXPECT_EQ(p.m_nSSLModeLevel, 1);
         EXPECT_EQ(p.m_nOIDCSSLModeLevel, 5);
         EXPECT_EQ(p.M_sOIDCSSLMode, "VERIFY-CA");
       }},
      {R"("sslmode":"allow","oidc_sslmode":"Allow")",
       [](const ConParams& p) {
         EXPECT_EQ(p.m_nSSLModeLevel, 2);
         EXPECT_EQ(p.m_nOIDCSSLModeLevel, 2);
       }},
      {R"("sslmode":"require")", [](const ConParams& p) { EXPECT_EQ(p.m_nSSLModeLevel, 4); }},
      {R"("sslmode":"verify-ca")", [](const ConParams& p) { EXPECT_EQ(p.m_nSSLModeLevel, 5); }},
      {R"("sslcipher":"TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256")",
       [](const ConParams& p) { EXPECT_EQ(p.m_auTLSCiphers, std::vector<std::uint16_t>{0xC02F}); }},
      {R"("sslcipher":"TLS_RSA_WITH_RC4_128_SHA")",
       [](const ConParams& p) { EXPECT_EQ(p.m_auTLSCiphers, std::vector<std::uint16_t>{0x0005}); }},
      {R"("sslnamedgroups":"X25519MLKEM768,CurveP384,X25519")",
       [](const ConParams& p) { EXPECT_EQ(p.m_auTLSCurveIDs, (std::vector<std::uint16_t>{4588, 24, 29})); }},
      {R"("sslprotocol":"TLSv1.3")", [](const ConParams& p) { EXPECT_EQ(p.m_uTLSVersion, 0x0304); }},
      {R"("sslprotocol":"TLSv1.0")", [](const ConParams& p) { EXPECT_EQ(p.m_uTLSVersion, 0x0301); }},
      {R"("sslcrc":" require ")", [](const ConParams& p) { EXPECT_EQ(p.M_sSSLCRC, "REQUIRE"); }},
      {R"("sslcrl":"false")", [](const ConParams& p) { EXPECT_FALSE(p.M_bSSLCRL); }},
      {R"("sslocsp":"false")", [](const ConParams& p) { EXPECT_FALSE(p.M_bSSLOCSP); }},
      {R"("tmode":"ANSI")", [](const ConParams& p) { EXPECT_EQ(p.M_sTMode, "ANSI"); }},
      {R"("field_sep":"|")", [](const ConParams& p) { EXPECT_EQ(p.M_sFieldSeparator, "|"); }},
      {R"("field_sep":"\t","field_quote":"é")",
       [](const ConParams& p) {
         EXPECT_EQ(p.M_sFieldSeparator, "\t");
         EXPECT_EQ(p.M_sFieldQuote, "\xC3\xA9");
       }},
      {R"("oidc_redirect_port":"8000")",
       [](const ConParams& p) {
         // A single port fills both ends of the range.
         EXPECT_EQ(p.m_anRedirectPortRange[0], 8000);
         EXPECT_EQ(p.m_anRedirectPortRange[1], 8000);
       }},
      {R"("oidc_redirect_port":"8000-8100")",
       [](const ConParams& p) {
         EXPECT_EQ(p.m_anRedirectPortRange[0], 8000);
         // The widest range accepted here: the ends differ by 100, and 8000-8101 in the error
         // table is refused.
         EXPECT_EQ(p.m_anRedirectPortRange[1], 8100);
       }},
      {R"("oidc_redirect_port":"0")",
       [](const ConParams& p) {
         // A lone 0 is accepted, although the error table refuses 0 as the start of a range.
         EXPECT_EQ(p.m_anRedirectPortRange[0], 0);
         EXPECT_EQ(p.m_anRedirectPortRange[1], 0);
       }},
      {R"("oidc_redirect_port":"99999")", [](const ConParams& p) { EXPECT_EQ(p.m_anRedirectPortRange[1], 99999); }},
      {R"("http_proxy":" http://proxy.example.com:3128 ","proxy_bypass_hosts":" *.local|[::1]|10.* ")",
       [](const ConParams& p) {
         // ASSERT guards the dereferences below, because the optional is empty when no proxy was
         // given.
         ASSERT_TRUE(p.m_urlHTTPProxy.has_value());
         EXPECT_EQ(p.M_sHTTPProxy, "http://proxy.example.com:3128");
         EXPECT_EQ(p.m_urlHTTPProxy->Hostname(), "proxy.example.com");
         EXPECT_EQ(p.m_urlHTTPProxy->Port(), "3128");
         EXPECT_EQ(p.M_sProxyBypassHosts, "*.local|[::1]|10.*");
         // The two proxies are independent: setting http_proxy does not fill in the one for HTTPS.
         EXPECT_FALSE(p.m_urlHTTPSProxy.has_value());
       }},
      {R"("https_proxy":"HTTP://[::1]:8080","https_proxy_user":"u","https_proxy_password":"pw")",
       [](const ConParams& p) {
         ASSERT_TRUE(p.m_urlHTTPSProxy.has_value());
         // Hostname() drops the square brackets of an IPv6 address. The upper-case scheme in this
         // row is accepted, so its case does not matter.
         EXPECT_EQ(p.m_urlHTTPSProxy->Hostname(), "::1");
         EXPECT_EQ(p.m_urlHTTPSProxy->Port(), "8080");
       }},
      {R"("http_proxy":"http://:pw@p:3128")", [](const ConParams& p) { EXPECT_TRUE(p.m_urlHTTPProxy.has_value()); }},
      {R"("ws_endpoint":" HTTPS://ws.example.com/api ","logmech":"bearer")",
       [](const ConParams& p) {
         // Giving ws_endpoint is enough to switch token mode on; token_mode itself is not in the
         // object. The given host is kept, and the endpoint is trimmed but keeps its spelling.
         EXPECT_TRUE(p.M_bTokenMode);
         EXPECT_EQ(p.M_sHostName, "h");
         EXPECT_EQ(p.M_sWsEndpoint, "HTTPS://ws.example.com/api");
       }},
      {R"("log":"15")",
       [](const ConParams& p) {
         // log is a set of bits: 15 turns on all four kinds of output, while 4 in the next row
         // turns on dump but not trace.
         EXPECT_TRUE(p.hasTraceLog());
         EXPECT_TRUE(p.hasDebugLog());
         EXPECT_TRUE(p.hasDumpLog());
         EXPECT_TRUE(p.hasTimingLog());
       }},
      {R"("log":"4")",
       [](const ConParams& p) {
         EXPECT_FALSE(p.hasTraceLog());
         EXPECT_TRUE(p.hasDumpLog());
       }},
  };
  for (const Case& c : cases) {
    const auto r = ParseConParams(withHost(c.members));
    // Stops at the first refused row, because the check below needs a record to look at.
    ASSERT_TRUE(r.ok()) << c.members << ": " << r.error().Text();
    c.check(*r);
  }
  // Written out in full because withHost would add a host. With the endpoint and both OIDC members
  // present, the missing host becomes -none.
  const auto none = ParseConParams(
      R"({"ws_endpoint":"https://ws.example.com","logmech":"BROWSER","oidc_metadata":"m","oidc_clientid":"c"})");
  ASSERT_TRUE(none.ok()) << none.error().Text();
  EXPECT_EQ(none->M_sHostName, "-none");
  EXPECT_TRUE(none->M_bTokenMode);
}

// Checks the map of parameters that getDelegatedConParams hands on. It holds parsed values rather
// than the raw input: " h " arrives as "h" and " ldap " as "LDAP". Defaults that were not given
// are there as well, such as dbs_port, and booleans are written as "true" or "false".
TEST(ConParamsTest, DelegatedKeys) {
  const auto r = ParseConParams(
      R"({"host":" h ","logmech":" ldap ","password":"pw","browser_tab_timeout":"-3","cop":"false","log":"2",)"
      R"("tmode":"ANSI","sslnamedgroups":"X25519","partition":"EXPORT"})");
  ASSERT_TRUE(r.ok()) << r.error().Text();
  const auto m = r->getDelegatedConParams();
  // 69 keys here and the 33 listed below add up to the 102 keys of the table, so a new key has to
  // be counted on one side or the other.
  EXPECT_EQ(m.size(), 69u);
  EXPECT_EQ(m.at("host"), "h");
  EXPECT_EQ(m.at("logmech"), "LDAP");
  // The map carries the password itself, unlike the record's printed text, so it must not be
  // logged as it stands.
  EXPECT_EQ(m.at("password"), "pw");
  EXPECT_EQ(m.at("browser_tab_timeout"), "-3");
  EXPECT_EQ(m.at("cop"), "false");
  EXPECT_EQ(m.at("sslcrl"), "true");
  EXPECT_EQ(m.at("log"), "2");
  EXPECT_EQ(m.at("dbs_port"), "1025");
  EXPECT_EQ(m.at("sslmode"), "PREFER");
  // partition, sslnamedgroups and tmode are set in the object above, which shows that keys in this
  // list are left out even when they have a value.
  const char* notCopied[] = {"application_esn", "column_name", "column_type", "connect_function", "connection_handle",
                             "control_esn", "database", "database_lsn", "error_query_count", "error_query_interval",
                             "error_table_1_suffix", "error_table_2_suffix", "error_table_database", "fake_result_sets",
                             "field_quote", "field_sep", "immediate", "lob_support", "local_catalog",
                             "logon_sequence_number", "manage_error_tables", "partition", "posixlt", "request_timeout",
                             "runstartup", "sessions", "sip_support", "sp_spl", "sslnamedgroups", "tmode", "token_mode",
                             "usexviews", "ws_endpoint"};
  EXPECT_EQ(std::size(notCopied), 33u);
  for (const char* k : notCopied) EXPECT_EQ(m.count(k), 0u) << k;

  // The map read back gives the same values for its keys.
  nlohmann::json j(m);
  // The map becomes a JSON object of strings, the form the parser takes. Parsing it again must
  // change nothing, so trimmed, upper-cased and default values all have to be valid input
  // themselves.
  const auto back = ParseConParams(j.dump());
  ASSERT_TRUE(back.ok()) << back.error().Text();
  EXPECT_EQ(back->getDelegatedConParams(), m);
}

// Sets four secrets with distinct texts, so that a leak of any of them into the printed record can
// be found by a plain search.
TEST(ConParamsTest, SecretsAppearByLengthOnly) {
  const auto r = ParseConParams(
      R"({"host":"h","password":"hunter22","logdata":"secretdata","http_proxy":"http://p:1",)"
      R"("http_proxy_user":"u","http_proxy_password":"proxypass1","https_proxy":"http://p:2",)"
      R"("https_proxy_user":"u","https_proxy_password":"proxypass2"})");
  ASSERT_TRUE(r.ok()) << r.error().Text();
  // Goes through the "%+v" format, the way a record gets into a message; the comparison with
  // String() below shows that both give the same text.
  const std::string s = qm::Sprintf("con.m_params=%+v", *r);
  for (const char* secret : {"hunter22", "secretdata", "proxypass1", "proxypass2"}) {
    EXPECT_EQ(s.find(secret), std::string::npos) << secret;
  }
  // "hunter22" has 8 characters, and the length is what the record prints in its place.
  EXPECT_NE(s.find("M_sPassword:<8 bytes>"), std::string::npos) << s;
  // The blank after "h" belongs to the search text: it proves that the value ends there.
  EXPECT_NE(s.find("M_sHostName:h "), std::string::npos) << s;
  EXPECT_EQ(s, "con.m_params=" + r->String());

  // A proxy URL may carry a password with an empty user name and is then accepted, so the password
  // has to be hidden in the record and not just in error texts.
  const auto anonymous = ParseConParams(R"({"host":"h","http_proxy":"http://:proxypass3@p:1"})");
  ASSERT_TRUE(anonymous.ok()) << anonymous.error().Text();
  EXPECT_EQ(anonymous->String().find("proxypass3"), std::string::npos);
  // Both URLs are refused, the first for its bad escape and the second for its path, and both
  // messages quote the URL. The search for "zzret" covers the part of the password behind the bad
  // escape.
  for (const char* json : {R"({"host":"h","http_proxy":"http://bob:se%zzret@p:1"})",
                           R"({"host":"h","http_proxy":"http://bob:secret@p:1/"})"}) {
    EXPECT_EQ(ParseConParams(json).error().Text().find("secret"), std::string::npos) << json;
    EXPECT_EQ(ParseConParams(json).error().Text().find("zzret"), std::string::npos) << json;
  }
  // A malformed object does not quote the text it stopped at.
  const qm::Error cut = ParseConParams(R"({"host":"h","password":"hunter22)").error();
  EXPECT_EQ(firstLine(cut), "Unable to parse JSON connection parameters");
  EXPECT_EQ(cut.Text().find("hunter22"), std::string::npos) << cut.Text();
}

TEST(ConParamsTest, ParseConParamURL) {
  // The result holds an optional: an empty value is no error but gives an optional without a URL.
  // The arrow reaches the optional, so this asks whether there is a URL.
  EXPECT_FALSE(parseConParamURL("http_proxy", "")->has_value());
  EXPECT_TRUE(parseConParamURL("http_proxy", "")->has_value() == false);
  const auto ok = parseConParamURL("https_proxy", "http://10.0.0.1:3128");
  ASSERT_TRUE(ok.ok());
  // The star opens the result and the arrow opens the optional inside it, so both have to hold a
  // value.
  EXPECT_EQ((*ok)->Hostname(), "10.0.0.1");
  const auto bad = parseConParamURL("https_proxy", "http://p:3128/x");
  // The name passed as first argument heads the message, so one function serves both proxy
  // parameters.
  EXPECT_EQ(firstLine(bad.error()),
            "https_proxy connection parameter value http://p:3128/x contains URI path /x which is not permitted");
}

}  // namespace
}  // namespace quelmarksql
