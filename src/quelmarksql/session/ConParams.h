// The parsed connection parameters (built by ParseConParams). Never changed
// after parsing, so any thread reads them without a lock.
//
// Every JSON key has one public field; the derived fields at the end are set
// by ParseConParams from the keys' values. Text fields hold the values as
// parsed (trimmed and upper-cased where the parser normalises them).
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/Error.h"
#include "platform/Result.h"
#include "quelmarksql/base/SessionTag.h"
#include "quelmarksql/base/URL.h"
#include "quelmarksql/net/NetParams.h"

namespace qm {
struct FmtState;
}

namespace quelmarksql {

struct ConParams {
  std::string M_sAccount;                        // account
  std::string M_sApplicationESN;                 // application_esn
  std::string M_sBrowser;                        // browser
  std::int32_t M_nBrowserTabTimeout = 5;         // browser_tab_timeout (seconds, signed)
  std::uint32_t M_uBrowserTimeout = 180;         // browser_timeout (seconds)
  std::string M_sClientDataSource;               // client_datasource
  std::string M_sClientExtra;                    // client_extra
  std::string M_sClientKind;                     // client_kind
  std::string M_sClientOsName;                   // client_osname
  std::string M_sClientStack;                    // client_stack
  std::string M_sClientVmName;                   // client_vmname
  std::string M_sCodeAppendFile = "-out";        // code_append_file
  bool M_bColumnName = false;                    // column_name
  bool M_bColumnType = false;                    // column_type
  std::string M_sControlESN;                     // control_esn
  std::uint32_t M_uLCCIntervalMs = 1000;         // concurrent_interval (ms)
  std::uint32_t M_uLCCLimit = 3;                 // concurrent_limit
  std::uint32_t M_uConnectFailureTTL = 0;        // connect_failure_ttl (seconds)
  std::uint16_t M_uConnectFunction = 0;          // connect_function
  std::uint32_t M_uConnectTimeoutMs = 10000;     // connect_timeout (ms)
  std::uint64_t M_uConnHandle = 0;               // connection_handle
  bool M_bCop = true;                            // cop
  bool M_bCopLast = false;                       // coplast
  std::string M_sDatabase;                       // database
  std::string M_sDatabaseLSN;                    // database_lsn
  std::uint32_t M_uDbsPort = 1025;               // dbs_port
  bool M_bEncryptData = false;                   // encryptdata
  std::uint32_t M_uErrorQueryCount = 21;         // error_query_count
  std::uint32_t M_uErrorQueryInterval = 500;     // error_query_interval (ms)
  std::string M_sErrorTable1Suffix = "_ERR_1";   // error_table_1_suffix
  std::string M_sErrorTable2Suffix = "_ERR_2";   // error_table_2_suffix
  std::string M_sErrorTableDatabase;             // error_table_database
  bool M_bFakeResultSets = false;                // fake_result_sets
  std::string M_sFieldQuote = "\"";              // field_quote
  std::string M_sFieldSeparator = ",";           // field_sep
  std::uint32_t M_uGatewayDeadline = 50;         // gateway_deadline (seconds)
  bool M_bGovern = true;                         // govern
  std::string M_sHostName;                       // host, trimmed
  std::string M_sHTTPProxy;                      // http_proxy, trimmed
  std::string M_sHTTPProxyPassword;              // http_proxy_password (secret)
  std::string M_sHTTPProxyUser;                  // http_proxy_user
  std::uint32_t M_uHTTPSPort = 443;              // https_port
  std::string M_sHTTPSProxy;                     // https_proxy, trimmed
  std::string M_sHTTPSProxyPassword;             // https_proxy_password (secret)
  std::string M_sHTTPSProxyUser;                 // https_proxy_user
  std::uint32_t M_uHTTPSRetry = 2;               // https_retry
  bool M_bImmediate = true;                      // immediate
  std::string M_sJWSAlgorithm = "RS256";         // jws_algorithm
  std::string M_sJWSAudience;                    // jws_audience
  std::string M_sJWSCert;                        // jws_cert
  std::string M_sJWSPrivateKey;                  // jws_private_key
  bool M_bLOBSupport = true;                     // lob_support
  bool M_bLocalCatalog = false;                  // local_catalog
  std::uint64_t M_uLog = 0;                      // log: 1 trace, 2 debug, 4 dump, 8 timing
  std::string M_sLogData;                        // logdata (secret)
  std::string M_sLogMech = "QM2";                // logmech, trimmed, upper case
  std::uint32_t M_uLogonSequenceNumber = 0;      // logon_sequence_number
  std::uint32_t M_uLogonTimeout = 0;             // logon_timeout (seconds)
  bool M_bManageErrorTables = true;              // manage_error_tables
  std::uint32_t M_uMaxMessageBodySize = 2097000; // max_message_body (bytes)
  std::uint32_t M_uOAuthLevel = 0;               // oauth_level
  std::string M_sOAuthScopes;                    // oauth_scopes
  std::uint32_t M_uOIDCCacheSize = 100;          // oidc_cache_size
  std::string M_sOIDCClaim = "email";            // oidc_claim
  std::string M_sOIDCClientID;                   // oidc_clientid
  std::string M_sOIDCMetadata;                   // oidc_metadata
  std::uint32_t M_uOIDCMetadataCache = 600;      // oidc_metadata_cache (seconds)
  std::string M_sOIDCPrompt;                     // oidc_prompt
  std::string M_sOIDCRedirectPort;               // oidc_redirect_port
  bool M_bOIDCRefresh = true;                    // oidc_refresh
  std::uint32_t M_uOIDCRefreshPercent = 15;      // oidc_refresh_percent
  std::string M_sOIDCScope;                      // oidc_scope
  std::string M_sOIDCSSLMode;                    // oidc_sslmode, trimmed, upper case
  std::string M_sOIDCToken = "access_token";     // oidc_token
  std::string M_sPartition = "SYX/SQL";          // partition
  std::string M_sPassword;                       // password (secret)
  bool M_bPOSIXlt = false;                       // posixlt
  std::string M_sProxyBypassHosts;               // proxy_bypass_hosts, trimmed
  std::uint32_t M_uReconnectCount = 0;           // reconnect_count
  std::uint32_t M_uReconnectInterval = 0;        // reconnect_interval (seconds)
  std::uint32_t M_uRedrive = 3;                  // redrive
  std::uint32_t M_uRequestTimeout = 0;           // request_timeout (seconds)
  bool M_bRunStartup = false;                    // runstartup
  std::uint32_t M_uSessions = 0;                 // sessions
  bool M_bSIPSupport = true;                     // sip_support
  bool M_bSaveSPL = true;                        // sp_spl
  std::string M_sSSLBase64;                      // sslbase64
  std::string M_sSSLCAFile;                      // sslca
  std::string M_sSSLCAPath;                      // sslcapath
  std::string M_sSSLCipher;                      // sslcipher
  std::string M_sSSLCRC = "ALLOW";               // sslcrc, trimmed, upper case
  bool M_bSSLCRL = true;                         // sslcrl
  std::string M_sSSLMode = "PREFER";             // sslmode, trimmed, upper case
  std::string M_sSSLNamedGroups;                 // sslnamedgroups
  bool M_bSSLOCSP = true;                        // sslocsp
  std::string M_sSSLProtocol = "TLSv1.2";        // sslprotocol
  bool M_bQuelmarkValues = false;                // quelmark_values
  bool M_bTokenMode = false;                     // token_mode
  std::string M_sTMode = "DEFAULT";              // tmode
  std::string M_sUserName;                       // user
  bool M_bUseXViews = false;                     // usexviews
  std::string M_sWsEndpoint;                     // ws_endpoint, trimmed

  // Derived by ParseConParams.
  std::int64_t m_nSSLModeLevel = 3;              // DISABLE 1 .. VERIFY-FULL 6
  std::int64_t m_nOIDCSSLModeLevel = 3;          // empty oidc_sslmode: m_nSSLModeLevel
  std::vector<std::uint16_t> m_auTLSCiphers;     // empty, or the id of sslcipher
  std::vector<std::uint16_t> m_auTLSCurveIDs;    // ids of sslnamedgroups, in order
  std::uint16_t m_uTLSVersion = 0x0303;          // id of sslprotocol (lowest version offered)
  std::optional<URL> m_urlHTTPProxy;             // http_proxy parsed; none when empty
  std::optional<URL> m_urlHTTPSProxy;            // https_proxy parsed; none when empty
  std::array<std::int64_t, 2> m_anRedirectPortRange{0, 0};  // oidc_redirect_port low, high

  bool hasTraceLog() const { return (M_uLog & LOG_TRACE) != 0; }
  bool hasDebugLog() const { return (M_uLog & LOG_DEBUG) != 0; }
  bool hasDumpLog() const { return (M_uLog & LOG_DUMP) != 0; }
  bool hasTimingLog() const { return (M_uLog & LOG_TIMING) != 0; }

  // The 69 keys handed to the extra sessions of the bulk managers, each as
  // the text ParseConParams accepts back.
  std::map<std::string, std::string> getDelegatedConParams() const;

  // Every field for a debug line ("%+v" gives "{M_sAccount:... ...}", "%v"
  // the values only); the password, logdata and the two proxy passwords
  // appear by name and length only.
  void FormatTo(qm::FmtState& st) const;
  std::string String() const;  // the "%+v" form
};

// Parses the JSON object of connection parameters (every value a JSON string
// or null), checks it, and derives the TLS, proxy and redirect-port fields.
// Failures are uncoded errors made by formatError. On error the half-filled
// record comes back with the error as well; callers use only the error then.
qm::Result<ConParams> ParseConParams(std::string_view sJSON);

// Parses a proxy URL parameter: an empty value gives none; otherwise scheme
// "http" (any case), a host and a port, nothing else.
qm::Result<std::optional<URL>> parseConParamURL(std::string_view sKey, std::string_view sValue);

// The network settings of parsed connection parameters.
NetParams netParamsFrom(const ConParams& params);

// The 102 key names in declaration order.
const std::vector<std::string_view>& conParamKeys();

}  // namespace quelmarksql
