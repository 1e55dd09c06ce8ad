// Escape processing of request text: the lexer that turns the caller's
// request text into the native SQL sent to the database, the escape clauses
// ({d}, {t}, {ts}, {fn}, {oj}, {call}, {escape}), the scalar-function
// translation and the driver directives ({fn quelmark_...}).
//
// The translator works on two things the request layer owns:
//   - RequestSettings: the per-request settings and flags of one request
//     (the fields of QuelmarkRows that directives read and write), filled
//     with the request's defaults before toNativeSQL runs;
//   - EscapeSession: the session facts and operations that value directives
//     and the post-processing read (and the auto-commit switch they write).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/Error.h"
#include "platform/Result.h"
#include "quelmarksql/session/ConParams.h"
#include "quelmarksql/values/ParamDataType.h"

namespace quelmarksql {

class QuelmarkConnection;
class fileExporter;  // the CSV writer of the data-file export layer


// The per-request settings of QuelmarkRows that escape processing reads and
// writes. The request layer fills the defaults (copies of the connection
// parameters and the fixed defaults below) before toNativeSQL, and reads the
// fields afterwards; QuelmarkRows may embed or derive from this record.
struct RequestSettings {
  bool m_bPrepare = false;
  bool m_bFakeResultSets = false;
  bool m_bSendRunStartupParcel = false;
  bool m_bColumnName = false;
  bool m_bColumnType = false;
  bool m_bPOSIXlt = false;
  std::string m_sNativeSQL;  // written by toNativeSQL
  std::uint32_t m_uRequestTimeout = 0;
  std::uint64_t m_uRowsHandle = 0;
  // m_uRowsHandle came beside the request text (a front door's request):
  // the text reads as if the handle's directive stood in front of it.
  bool m_bRowsHandleBeside = false;
  std::uint8_t m_byRPO = 'B';
  std::uint8_t m_byLOBSelect = 'I';
  std::uint8_t m_byCLOBTranslate = 'L';
  std::uint8_t m_byAGKR = 0;
  bool m_bFailFast = false;
  bool m_bUntrusted = false;
  bool m_bUseLOB = false;   // read by quelmark_provide(lob_support)
  bool m_bWantSIP = false;  // read by quelmark_provide(sip_support)
  bool m_bSendSIP = false;
  bool m_bUseUDTTransforms = true;
  bool m_bUseArrayTransform = true;
  ParameterDataTypes m_mapParameterDataTypes;
  std::uint32_t m_uErrorQueryCount = 0;
  std::uint32_t m_uErrorQueryInterval = 0;
  std::string m_sErrorTable1Suffix;
  std::string m_sErrorTable2Suffix;
  std::string m_sErrorTableDatabase;
  bool m_bManageErrorTables = false;
  bool m_bGetErrors = false;
  bool m_bGetWarnings = false;
  bool m_bLSN = false;
  std::uint32_t m_uSessions = 0;
  bool m_bRequireRushfill = false;
  bool m_bTryRushfill = false;
  bool m_bRequireRushdrain = false;
  bool m_bTryRushdrain = false;
  bool m_bReceiveOnly = false;
  bool m_bSendOnly = false;
  std::string m_sCSVPathName;
  std::string m_sParquetPathName;
  std::string m_sJSONPathName;
  std::string m_sJSONLPathName;
  std::string m_sExportPathName;
  std::shared_ptr<fileExporter> m_fileExporter;  // read and lent by quelmark_set_file_exporter
  std::int32_t m_nFileExporterType = 0;
  std::string m_sFieldSeparator = ",";
  std::string m_sFieldQuote = "\"";
  bool m_bIsGoverned = false;
  bool m_bQuelmarkValues = false;
  bool m_bNoExecute = false;
  bool m_bCommitRequest = false;
  bool m_bBypassTxCommands = false;

  // Bearer tokens that quelmark_provide(token) put into the native SQL.
  // Every log line that shows request text passes through
  // redactProvidedTokens so they never reach the log.
  std::vector<std::string> m_asProvidedTokens;
};

// The facts of the database's configuration escape processing reads.
struct NativeSQLConfig {
  std::uint32_t M_uAGKRSupport = 0;
  std::uint32_t M_uDatabaseVersionNumber = 0;
  std::string M_sDatabaseVersion;
  std::uint16_t M_uAMPCount = 0;
  std::string M_sDefaultTransactionSemantics;
  std::uint32_t M_uCheckWorkloadSupport = 0;
  std::uint32_t M_uQMWMFailFastSupport = 0;
};

// What a cached bulk manager (m_mapRequestToManager) tells escape processing.
struct BulkManagerFacts {
  enum class Kind { Rushfill, Rushdrain, Other };
  Kind kind = Kind::Other;
  bool bConnected = false;                       // isConnected
  std::uint32_t uControlLogonSequenceNumber = 0;  // of getControlSession
  std::vector<std::string> asWarnings;           // getWarnings
  std::shared_ptr<quelmarksql::fileExporter> exporter;  // Rushdrain: getFileExporter
  std::int32_t nFileExporterType = 0;            // Rushdrain: getFileExporterType
};

// The session as escape processing sees it. The session layer implements it
// over QuelmarkConnection; EscapeSessionRecord below is a plain stand-in.
// Everything is read without a lock (one call at a time per session).
class EscapeSession {
 public:
  virtual ~EscapeSession() = default;

  // The connection named in error texts; null gives session 0.
  virtual const QuelmarkConnection* Connection() const = 0;
  virtual const ConParams& Params() const = 0;  // partition, tmode, host, govern, redrive, log
  virtual const NativeSQLConfig& Config() const = 0;
  virtual std::string ConfigResponseJSON() const = 0;   // m_config as JSON (safeMarshal)
  virtual std::string GatewayConfigJSON() const = 0;    // m_gtwConfig as JSON (safeMarshal)

  virtual std::uint32_t SessionNumber() const = 0;       // m_uSessionNumber
  virtual std::uint32_t LogonSequenceNumber() const = 0; // m_uLogonSequenceNumber
  virtual bool LoggedOn() const = 0;                     // m_bLoggedOn
  virtual bool AutoCommit() const = 0;                   // m_bAutoCommit
  virtual void SetAutoCommit(bool bAutoCommit) = 0;      // the only session field written
  virtual std::int64_t DHKE() const = 0;                 // m_nDHKE
  virtual std::uint16_t HostID() const = 0;              // m_uHostID
  virtual std::string ConnectionID() const = 0;          // m_sConnectionID
  virtual std::string ConnectedHostName() const = 0;     // m_sConnectedHostName
  virtual bool RNPActive() const = 0;                    // m_bRNPActive
  virtual bool RedriveActive() const = 0;                // m_bRedriveActive
  // Socket addresses as "host:port" ("[v6]:port"); none without a socket.
  virtual std::optional<std::string> LocalAddress() const = 0;
  virtual std::optional<std::string> RemoteAddress() const = 0;
  virtual std::int64_t ConnectAttempts() const = 0;      // m_nConnectAttempts
  virtual std::int64_t ConnectFailures() const = 0;      // m_nConnectFailures
  virtual std::int64_t ReconnectAttempts() const = 0;    // m_nReconnectAttempts
  virtual std::string TokenCacheStatus() const = 0;      // identity-provider facts
  virtual std::string TokenReuseCount() const = 0;
  virtual bool SupportsRecoverableProtocol() const = 0;  // the session supports RNP
  virtual bool UsesRedrive() const = 0;                  // should use redrive and supports it
  virtual std::string ProgramName() const = 0;           // getOSProgramName
  virtual std::int64_t RushdrainReqMsgLen() const = 0;   // m_nRushdrainReqMsgLen

  // m_mapRequestToManager looked up by trimmed request text; none when absent.
  virtual std::optional<BulkManagerFacts> FindBulkManager(std::string_view sRequest) const = 0;
  // m_mapRequestToErrors for exactly this native SQL, its texts joined by
  // line breaks; empty when none.
  virtual std::string RowErrorsText(std::string_view sNativeSQL) const = 0;

  // provideToken and webService of the request (token mode).
  virtual qm::Result<std::string> ProvideToken() = 0;
  virtual qm::Result<std::string> WebService(std::string_view sMethod, std::string_view sURL,
                                             std::string_view sBody) = 0;
  // ensureWritableFile: open for writing (creating, never truncating), close.
  virtual qm::Error EnsureWritableFile(const std::string& sPath) = 0;
};

// A plain EscapeSession whose facts are public fields: for tests, tools and
// sessions that have no connection yet.
class EscapeSessionRecord : public EscapeSession {
 public:
  const QuelmarkConnection* pConnection = nullptr;
  ConParams params;
  NativeSQLConfig config;
  std::string sConfigResponseJSON = "{}";
  std::string sGatewayConfigJSON = "{}";
  std::uint32_t uSessionNumber = 0;
  std::uint32_t uLogonSequenceNumber = 0;
  bool bLoggedOn = false;
  bool bAutoCommit = true;
  std::int64_t nDHKE = 0;
  std::uint16_t uHostID = 0;
  std::string sConnectionID;
  std::string sConnectedHostName;
  bool bRNPActive = false;
  bool bRedriveActive = false;
  std::optional<std::string> sLocalAddress;
  std::optional<std::string> sRemoteAddress;
  std::int64_t nConnectAttempts = 0;
  std::int64_t nConnectFailures = 0;
  std::int64_t nReconnectAttempts = 0;
  std::string sTokenCacheStatus;
  std::string sTokenReuseCount;
  bool bSupportsRecoverableProtocol = false;
  bool bUsesRedrive = false;
  std::string sProgramName = "-";
  std::int64_t nRushdrainReqMsgLen = 0;
  std::map<std::string, BulkManagerFacts, std::less<>> mapRequestToManager;
  std::map<std::string, std::vector<std::string>, std::less<>> mapRequestToErrors;
  bool bTokenMode = false;  // outside token mode ProvideToken/WebService fail (354/358)
  std::string sToken;       // the first token finder's token
  qm::Error errToken;       // a failed token lookup
  std::string sWebServiceReply;
  qm::Error errWebService;

  const QuelmarkConnection* Connection() const override { return pConnection; }
  const ConParams& Params() const override { return params; }
  const NativeSQLConfig& Config() const override { return config; }
  std::string ConfigResponseJSON() const override { return sConfigResponseJSON; }
  std::string GatewayConfigJSON() const override { return sGatewayConfigJSON; }
  std::uint32_t SessionNumber() const override { return uSessionNumber; }
  std::uint32_t LogonSequenceNumber() const override { return uLogonSequenceNumber; }
  bool LoggedOn() const override { return bLoggedOn; }
  bool AutoCommit() const override { return bAutoCommit; }
  void SetAutoCommit(bool b) override { bAutoCommit = b; }
  std::int64_t DHKE() const override { return nDHKE; }
  std::uint16_t HostID() const override { return uHostID; }
  std::string ConnectionID() const override { return sConnectionID; }
  std::string ConnectedHostName() const override { return sConnectedHostName; }
  bool RNPActive() const override { return bRNPActive; }
  bool RedriveActive() const override { return bRedriveActive; }
  std::optional<std::string> LocalAddress() const override { return sLocalAddress; }
  std::optional<std::string> RemoteAddress() const override { return sRemoteAddress; }
  std::int64_t ConnectAttempts() const override { return nConnectAttempts; }
  std::int64_t ConnectFailures() const override { return nConnectFailures; }
  std::int64_t ReconnectAttempts() const override { return nReconnectAttempts; }
  std::string TokenCacheStatus() const override { return sTokenCacheStatus; }
  std::string TokenReuseCount() const override { return sTokenReuseCount; }
  bool SupportsRecoverableProtocol() const override { return bSupportsRecoverableProtocol; }
  bool UsesRedrive() const override { return bUsesRedrive; }
  std::string ProgramName() const override { return sProgramName; }
  std::int64_t RushdrainReqMsgLen() const override { return nRushdrainReqMsgLen; }
  std::optional<BulkManagerFacts> FindBulkManager(std::string_view sRequest) const override;
  std::string RowErrorsText(std::string_view sNativeSQL) const override;
  qm::Result<std::string> ProvideToken() override;
  qm::Result<std::string> WebService(std::string_view sMethod, std::string_view sURL,
                                     std::string_view sBody) override;
  // Really opens the file (for writing, created with mode 0666, only a
  // regular file, without waiting on a FIFO or a device) and closes it.
  qm::Error EnsureWritableFile(const std::string& sPath) override;
};

// Escape clauses nest at most this deep. A function block that closes is
// replaced by its translation, which holds the text of the blocks inside it
// once more; the depth bound keeps the translation's work within this many
// times the request's length. A clause that would open one level deeper is
// refused with error 435, whose cause names the bound.
inline constexpr std::size_t MAX_ESCAPE_NESTING_DEPTH = 256;

// Translates sRequestText into rows.m_sNativeSQL, applying the directives to
// rows (and the auto-commit switches to the session). Returns a driver error
// (catalogue entries 405-435, 548, 550, and the token-mode errors) or none.
qm::Error toNativeSQL(EscapeSession& session, std::string_view sRequestText, RequestSettings& rows);

// The declared-type parser of quelmark_parameter: base type and numbers.
struct EscapeParameterType {
  std::uint8_t uPrecision = 0;
  std::uint8_t uScale = 0;
  std::uint16_t uIntervalDigits = 0;
  std::uint64_t uByteCount = 0;
  std::string sBaseType;
};
EscapeParameterType parseEscapeParameterMetadata(std::string_view sTypeText);
// The data type code of a base type (0 when it is not one of the spellings).
std::uint16_t escapeParameterTypeCode(std::string_view sBaseType);

// Checks a quoted field delimiter ('x', "x", '''' or """"); returns the
// delimiter, or none when it is not valid.
std::optional<std::string> validateFieldDelimiter(std::string_view sArg);

// Exporter type to write-directive name (1 QUELMARK_WRITE_CSV,
// 2 QUELMARK_WRITE_PARQUET); empty for other types.
std::string writeFileEscFuncName(std::int32_t nFileExporterType);

// sText with every token of rows.m_asProvidedTokens replaced by
// "<token length=N>", for log lines that show request or native SQL text.
std::string redactProvidedTokens(std::string_view sText, const RequestSettings& rows);

// Unicode white space removed at both ends (tab, LF, VT, FF, CR, space,
// U+0085, U+00A0 and the other space separators).
std::string_view trimUnicodeSpace(std::string_view s);
// The same at the end only when bFront is false.
std::string_view trimUnicodeSpaceFrom(std::string_view s, bool bFront);

}  // namespace quelmarksql
