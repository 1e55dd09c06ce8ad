// The driver directives: function blocks named quelmark_<directive> that set
// per-request settings, are replaced by a value the driver knows, or both.
#include "quelmarksql/sql/EscapeDirectives.h"

#include <limits>

#include <re2/re2.h>

#include "platform/Format.h"
#include "quelmarksql/errors/ErrorUtil.h"
#include "quelmarksql/errors/Locale.h"
#include "quelmarksql/errors/Messages.h"
#include "quelmarksql/session/QuelmarkConnection.h"

namespace quelmarksql {
namespace escape {
namespace {

// Arguments are numbered from 1: argAt(v, 1) reads asArgs[0]. The result is a view and owns no
// text.
std::string_view argAt(const BlockView& v, int i) { return v.asArgs[i - 1]; }

// Ties the error to the session's connection. The cause stays nil when no lower error explains the
// failure, as for an unknown key.
qm::Error escapeDriverError(const Context& ctx, const ErrorDescriptor& desc, const qm::Error& cause = {}) {
  return makeDriverError(ctx.session.Connection(), cause, desc);
}

// A text for an error message: the request's provided tokens redacted.
std::string shown(const Context& ctx, std::string_view s) { return redactProvidedTokens(s, ctx.rows); }

const char* boolText(bool b) { return b ? "true" : "false"; }

// Decimal digits only (no sign, no blanks) fitting uMax; otherwise none and
// the reason ("invalid syntax" or "value out of range").
std::optional<std::uint64_t> parseDigits(std::string_view s, std::uint64_t uMax, const char*& sWhy) {
  // Set before the scan, so the early returns for an empty text or a foreign character already
  // carry the right reason.
  sWhy = "invalid syntax";
  if (s.empty()) return std::nullopt;
  std::uint64_t u = 0;
  bool bTooLarge = false;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    const unsigned d = static_cast<unsigned>(c - '0');
    // Tests u * 10 + d <= uMax without forming a product that could overflow. With uMax 255 and u
    // 25, digit 5 gives (255 - 5) / 10 = 25 and passes, while digit 6 gives 24 and is too large.
    // uMax must be at least 9, or the subtraction wraps.
    if (bTooLarge || u > (uMax - d) / 10) {
      // The scan goes on after an overflow so that a bad character further on still decides the
      // reason: for uMax 255, "999x" is invalid syntax and "999" is out of range.
      bTooLarge = true;
      continue;
    }
    u = u * 10 + d;
  }
  if (bTooLarge) {
    sWhy = "value out of range";
    return std::nullopt;
  }
  return u;
}

// Builds the cause placed behind a driver error. The input is quoted in the message, so the
// directives hand in text that has already been redacted.
qm::Error parseError(std::string_view s, const char* sWhy) {
  return qm::Error::New(qm::Sprintf("parsing %q: %v", s, sWhy));
}

std::optional<std::uint64_t> parseDecimal(std::string_view s, std::uint64_t uMax, qm::Error& err) {
  const char* sWhy = nullptr;
  std::optional<std::uint64_t> u = parseDigits(s, uMax, sWhy);
  // err is written on failure and left alone on success; the returned optional tells the two
  // apart.
  if (!u) err = parseError(s, sWhy);
  return u;
}

// An optional sign and decimal digits, fitting a signed 64-bit number.
std::optional<std::int64_t> parseSignedDecimal(std::string_view s, qm::Error& err) {
  std::string_view digits = s;
  const bool bNegative = !digits.empty() && digits[0] == '-';
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) digits.remove_prefix(1);
  // The negative range reaches one further: "-9223372036854775808" is accepted, while the same
  // digits without the sign are out of range.
  const std::uint64_t uLimit = bNegative ? std::uint64_t{1} << 63 : (std::uint64_t{1} << 63) - 1;
  const char* sWhy = nullptr;
  const std::optional<std::uint64_t> u = parseDigits(digits, uLimit, sWhy);
  if (!u) {
    // Quotes the text with its sign, not the shortened digits that were parsed.
    err = parseError(s, sWhy);
    return std::nullopt;
  }
  // The negation is done in unsigned arithmetic because 2^63 has no positive signed counterpart.
  // The cast then gives the smallest 64-bit number.
  return bNegative ? static_cast<std::int64_t>(0 - *u) : static_cast<std::int64_t>(*u);
}

// Digits of a type text: saturated at the field's maximum.
std::uint64_t saturatingDecimal(std::string_view s, std::uint64_t uMax) {
  // Expects digits alone, which the patterns of the callers ensure. For uMax 255, "38" gives 38
  // and "300" gives 255, so a cast to one byte afterwards cannot wrap.
  std::uint64_t u = 0;
  for (char c : s) {
    const unsigned d = static_cast<unsigned>(c - '0');
    if (u > (uMax - d) / 10) return uMax;
    u = u * 10 + d;
  }
  return u;
}

// host and port parts of "host:port" / "[v6]:port".
std::pair<std::string, std::string> splitHostPort(std::string_view sAddr) {
  // The last colon separates the port, since an IPv6 host has colons of its own: "[v6]:1025" gives
  // v6 and 1025. Without a colon the whole text is the host and the port is empty.
  const std::size_t colon = sAddr.rfind(':');
  if (colon == std::string_view::npos) return {std::string(sAddr), ""};
  std::string_view host = sAddr.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  return {std::string(host), std::string(sAddr.substr(colon + 1))};
}

// One line of name=value pairs on the connection. The last two depend on the redrive setting as
// well as on the session: with M_uRedrive 2, recoverable can be true while redrive is false, and
// from 3 on both can be true. An absent address shows as <nil>, unlike the "none" of
// quelmark_provide.
std::string socketInfo(const Context& ctx) {
  const EscapeSession& s = ctx.session;
  const ConParams& p = s.Params();
  const auto addr = [](const std::optional<std::string>& a) { return a ? *a : std::string("<nil>"); };
  return qm::Sprintf(
      "socket orig=%v local=%v remote=%v connectattempts=%v connectfailures=%v reconnectattempts=%v "
      "tokencachestatus=%v tokenreusecount=%v recoverable=%v redrive=%v",
      p.M_sHostName, addr(s.LocalAddress()), addr(s.RemoteAddress()), s.ConnectAttempts(), s.ConnectFailures(),
      s.ReconnectAttempts(), s.TokenCacheStatus(), s.TokenReuseCount(),
      s.SupportsRecoverableProtocol() && p.M_uRedrive > 1, s.UsesRedrive() && p.M_uRedrive > 2);
}

// ---- quelmark_provide ----

std::string provide(Context& ctx, const BlockView& v, qm::Error& err) {
  // Keys fall into two groups. The first returns a text that replaces the block; the REQUEST_SCOPE
  // keys change the request's settings and return an empty text. An empty text can therefore also
  // mean failure, and err tells which.
  EscapeSession& s = ctx.session;
  RequestSettings& rows = ctx.rows;
  // Upper-cased for the comparison, so the key may be written in any case; the error for an
  // unknown key shows it as it was written.
  const std::string sKey = toUpperASCII(argAt(v, 1));
  const auto addrPart = [](const std::optional<std::string>& a, bool bPort) {
    if (!a) return std::string("none");
    auto [host, port] = splitHostPort(*a);
    return bPort ? port : host;
  };
  if (sKey == "DHKE") return std::to_string(s.DHKE());
  if (sKey == "TOKEN") {
    qm::Result<std::string> token = s.ProvideToken();
    if (!token) {
      err = token.error();
      return "";
    }
    // Recorded so that shown() can redact the token from later error messages. An empty token is
    // left out, as there is nothing to redact.
    if (!token.value().empty()) rows.m_asProvidedTokens.push_back(token.value());
    return token.value();
  }
  if (sKey == "HOST_ID") return std::to_string(s.HostID());
  if (sKey == "GOVERNED") return boolText(s.Params().M_bGovern);
  if (sKey == "LOCAL_PORT") return addrPart(s.LocalAddress(), true);
  if (sKey == "REMOTE_PORT") return addrPart(s.RemoteAddress(), true);
  if (sKey == "LOCAL_ADDRESS") return addrPart(s.LocalAddress(), false);
  // Joins the host name and the address with a slash; without a remote address the second part
  // reads none.
  if (sKey == "REMOTE_ADDRESS") return s.ConnectedHostName() + "/" + addrPart(s.RemoteAddress(), false);
  if (sKey == "RNP_ACTIVE") return boolText(s.RNPActive());
  if (sKey == "REDRIVE_ACTIVE") return boolText(s.RedriveActive());
  if (sKey == "LOB_SUPPORT") return boolText(rows.m_bUseLOB);
  if (sKey == "SIP_SUPPORT") return boolText(rows.m_bWantSIP);
  if (sKey == "CONNECTION_ID") return s.ConnectionID();
  if (sKey == "GATEWAY_CONFIG") return s.GatewayConfigJSON();
  if (sKey == "CONFIG_RESPONSE") return s.ConfigResponseJSON();
  // The same test decides between ROLLBACK and ABORT in quelmark_rollback, so both directives
  // agree on the mode.
  if (sKey == "TRANSACTION_MODE") return isAnsiMode(s) ? "ANSI" : "QUEL";
  if (sKey == "JAVA_CHARSET_NAME" || sKey == "SESSION_CHARSET_NAME") return "UTF8";
  if (sKey == "SESSION_CHARSET_CODE") return "191";
  if (sKey == "ORIGINAL_HOSTNAME") return s.Params().M_sHostName;
  if (sKey == "DEFAULT_CONNECTION") return "false";
  if (sKey == "USES_CHECK_WORKLOAD") {
    // Support for the check comes first, then either governing or fail-fast support must be there.
    // Support 1 with governing off and fail-fast support 0 gives "false"; turning governing on
    // gives "true".
    const NativeSQLConfig& c = s.Config();
    return boolText(c.M_uCheckWorkloadSupport != 0 && (s.Params().M_bGovern || c.M_uQMWMFailFastSupport != 0));
  }
  if (sKey == "REQUEST_SCOPE_SEND_ONLY") {
    rows.m_bSendOnly = true;
  } else if (sKey == "REQUEST_SCOPE_RECEIVE_ONLY") {
    rows.m_bReceiveOnly = true;
  } else if (sKey == "REQUEST_SCOPE_REFRESH_RSMD") {
    // Shares its field with quelmark_rpo, so whichever of the two is handled last sets the value.
    rows.m_byRPO = 'B';
  } else if (sKey == "REQUEST_SCOPE_LOB_SUPPORT_OFF") {
    rows.m_bUseLOB = false;
  } else if (sKey == "REQUEST_SCOPE_SIP_SUPPORT_OFF") {
    // Wanting and sending are separate flags, and both must be cleared to turn the feature off for
    // this request.
    rows.m_bWantSIP = false;
    rows.m_bSendSIP = false;
  } else if (sKey == "REQUEST_SCOPE_COLUMN_NAME_OFF") {
    rows.m_bColumnName = false;
  } else if (sKey == "REQUEST_SCOPE_COLUMN_TYPE_OFF") {
    rows.m_bColumnType = false;
  } else {
    err = escapeDriverError(ctx, Rep1(E_406, shown(ctx, argAt(v, 1))));
  }
  return "";
}

// ---- quelmark_parameter ----

std::string parameter(Context& ctx, const BlockView& v, qm::Error& err) {
  qm::Error errIndex;
  // The index is parsed from the redacted text because a parse error quotes its input, and that
  // error becomes the cause shown to the user.
  const std::optional<std::int64_t> nIndex = parseSignedDecimal(shown(ctx, argAt(v, 1)), errIndex);
  if (!nIndex) {
    err = escapeDriverError(ctx, Rep1(E_408, shown(ctx, argAt(v, 1))), errIndex);
    return "";
  }
  // For "DECIMAL(10,2)" this gives base type DECIMAL, precision 10 and scale 2; the type code is
  // then looked up from the base type alone.
  const EscapeParameterType t = parseEscapeParameterMetadata(argAt(v, 2));
  if (debugOn(ctx)) {
    debugLine(ctx, qm::Sprintf("processEscapeBlock: fn quelmark_parameter sDataType=%v uPrecision=%v uScale=%v "
                               "uIntervalDigits=%v uByteCount=%v",
                               t.sBaseType, t.uPrecision, t.uScale, t.uIntervalDigits, t.uByteCount));
  }
  const std::uint16_t uCode = escapeParameterTypeCode(t.sBaseType);
  // Code 0 marks a base type that is not in the table. Returning here keeps the map free of
  // undeclared types; a repeated index replaces the earlier declaration.
  if (uCode == 0) {
    err = escapeDriverError(ctx, Rep2(E_407, shown(ctx, t.sBaseType), shown(ctx, argAt(v, 1))));
    return "";
  }
  // The parser reads only the numbers the base type keeps; the rest stay 0.
  ctx.rows.m_mapParameterDataTypes[*nIndex] =
      escParamDataTypeMetadata{uCode, t.uIntervalDigits, t.uByteCount, t.uPrecision, t.uScale};
  return "";
}

// ---- one-byte and numeric settings ----

bool oneByte(Context& ctx, const BlockView& v, std::uint8_t& by, const Error1Factory& fac, qm::Error& err) {
  // Counts bytes, not characters: a non-ASCII character takes several bytes in UTF-8 and is
  // refused. The field keeps its old value on failure.
  if (argAt(v, 1).size() != 1) {
    err = escapeDriverError(ctx, Rep1(fac, shown(ctx, argAt(v, 1))));
    return false;
  }
  by = static_cast<std::uint8_t>(argAt(v, 1)[0]);
  return true;
}

template <class T>
void number(Context& ctx, const BlockView& v, T& field, const ErrorDescriptor& desc, qm::Error& err) {
  qm::Error errParse;
  // The limit comes from the field's own type, so the cast below loses nothing: a 16-bit field
  // takes "65535" and refuses "65536" as out of range.
  const std::optional<std::uint64_t> u = parseDecimal(shown(ctx, argAt(v, 1)), std::numeric_limits<T>::max(), errParse);
  if (!u) {
    err = escapeDriverError(ctx, desc, errParse);
    return;
  }
  field = static_cast<T>(*u);
}

void delimiter(Context& ctx, const BlockView& v, std::string& field, const Error1Factory& fac, qm::Error& err) {
  // The argument comes with its quotes, such as ',' for a comma, and the field receives the bare
  // character. A refused argument leaves the field as it was.
  std::optional<std::string> s = validateFieldDelimiter(argAt(v, 1));
  if (!s) {
    err = escapeDriverError(ctx, Rep1(fac, shown(ctx, argAt(v, 1))));
    return;
  }
  field = std::move(*s);
}

std::string setFileExporter(Context& ctx, const BlockView& v, qm::Error& err) {
  // The first exporter found stays for the request; later directives return here without looking
  // up their manager.
  if (ctx.rows.m_fileExporter) return "";
  const std::optional<BulkManagerFacts> mgr = ctx.session.FindBulkManager(v.sAllArgs);
  if (!mgr) {
    err = escapeDriverError(ctx, Rep1(E_416, shown(ctx, v.sAllArgs)));
    return "";
  }
  // A manager of another kind is no error: the settings are left alone and the block still becomes
  // an empty text.
  if (mgr->kind == BulkManagerFacts::Kind::Rushdrain) {
    ctx.rows.m_fileExporter = mgr->exporter;
    ctx.rows.m_nFileExporterType = mgr->nFileExporterType;
  }
  return "";
}

}  // namespace

// Wraps a body as a captureless function with the signature of provide and parameter. A comma in
// the body must stand inside parentheses, because braces do not stop the preprocessor from
// splitting macro arguments there.
#define QM_DIR(body) [](Context & ctx, const BlockView & v, qm::Error & err) -> std::string { body }
// Builds an entry that takes no argument, runs one statement and yields an empty text, so the
// directive vanishes from the request.
#define QM_SWITCH(name, stmt) e.push_back({name, {0}, QM_DIR(stmt; return "";)})

// Each entry pairs an upper-case name with the argument counts it takes and the function to run.
// That function returns the replacement text and reports failure through err, so a new directive
// needs a single entry here.
void appendDirectiveEntries(std::vector<Entry>& e) {
  // Switches.
  QM_SWITCH("QUELMARK_ARRAY_TRANSFORM_OFF", ctx.rows.m_bUseArrayTransform = false);
  // An ON and OFF pair writes the same flag, so the directive handled last decides.
  QM_SWITCH("QUELMARK_ARRAY_TRANSFORM_ON", ctx.rows.m_bUseArrayTransform = true);
  // Autocommit belongs to the session, so these two go through ctx.session where the other
  // switches write the request's settings.
  QM_SWITCH("QUELMARK_AUTOCOMMIT_OFF", ctx.session.SetAutoCommit(false));
  QM_SWITCH("QUELMARK_AUTOCOMMIT_ON", ctx.session.SetAutoCommit(true));
  QM_SWITCH("QUELMARK_BYPASS_TX_COMMANDS", ctx.rows.m_bBypassTxCommands = true);
  QM_SWITCH("QUELMARK_COMMIT", ctx.rows.m_bCommitRequest = true);
  QM_SWITCH("QUELMARK_FAILFAST", ctx.rows.m_bFailFast = true);
  QM_SWITCH("QUELMARK_FAKE_RESULT_SETS_OFF", ctx.rows.m_bFakeResultSets = false);
  // A separate name turns the flag on, without an _ON ending. executeSessionQueryRow sends the OFF
  // form ahead of its text.
  QM_SWITCH("QUELMARK_FAKE_RESULT_SETS", ctx.rows.m_bFakeResultSets = true);
  QM_SWITCH("QUELMARK_GET_ERRORS", ctx.rows.m_bGetErrors = true);
  QM_SWITCH("QUELMARK_GET_WARNINGS", ctx.rows.m_bGetWarnings = true);
  QM_SWITCH("QUELMARK_GOVERN_OFF", ctx.rows.m_bIsGoverned = false);
  QM_SWITCH("QUELMARK_GOVERN_ON", ctx.rows.m_bIsGoverned = true);
  QM_SWITCH("QUELMARK_LOGON_SEQUENCE_NUMBER", ctx.rows.m_bLSN = true);
  QM_SWITCH("QUELMARK_MANAGE_ERROR_TABLES_OFF", ctx.rows.m_bManageErrorTables = false);
  QM_SWITCH("QUELMARK_MANAGE_ERROR_TABLES_ON", ctx.rows.m_bManageErrorTables = true);
  QM_SWITCH("QUELMARK_NATIVESQL", ctx.rows.m_bNoExecute = true);
  QM_SWITCH("QUELMARK_POSIXLT_OFF", ctx.rows.m_bPOSIXlt = false);
  QM_SWITCH("QUELMARK_POSIXLT_ON", ctx.rows.m_bPOSIXlt = true);
  QM_SWITCH("QUELMARK_PREPARE", ctx.rows.m_bPrepare = true);
  QM_SWITCH("QUELMARK_REQUIRE_RUSHDRAIN", ctx.rows.m_bRequireRushdrain = true);
  QM_SWITCH("QUELMARK_REQUIRE_RUSHFILL", ctx.rows.m_bRequireRushfill = true);
  // The session opening sends this directive as a whole request text when start-up is wanted.
  QM_SWITCH("QUELMARK_SEND_RUN_STARTUP_PARCEL", ctx.rows.m_bSendRunStartupParcel = true);
  QM_SWITCH("QUELMARK_TRY_RUSHDRAIN", ctx.rows.m_bTryRushdrain = true);
  QM_SWITCH("QUELMARK_TRY_RUSHFILL", ctx.rows.m_bTryRushfill = true);
  QM_SWITCH("QUELMARK_UDT_TRANSFORMS_OFF", ctx.rows.m_bUseUDTTransforms = false);
  QM_SWITCH("QUELMARK_UDT_TRANSFORMS_ON", ctx.rows.m_bUseUDTTransforms = true);
  QM_SWITCH("QUELMARK_UNTRUSTED", ctx.rows.m_bUntrusted = true);
  QM_SWITCH("QUELMARK_VALUES_OFF", ctx.rows.m_bQuelmarkValues = false);
  QM_SWITCH("QUELMARK_VALUES_ON", ctx.rows.m_bQuelmarkValues = true);

  // Values.
  e.push_back({"QUELMARK_AMP_COUNT", {0}, QM_DIR(return std::to_string(ctx.session.Config().M_uAMPCount);)});
  e.push_back({"QUELMARK_AUTOCOMMIT", {0}, QM_DIR(return boolText(ctx.session.AutoCommit());)});
  e.push_back({"QUELMARK_CONNECTED", {0}, QM_DIR(return boolText(ctx.session.LoggedOn());)});
  // Returns a copy as a string, so both branches of the choice have one type and the configuration
  // is not referenced afterwards.
  e.push_back({"QUELMARK_DATABASE_VERSION", {0}, QM_DIR({
                 const std::string& s = ctx.session.Config().M_sDatabaseVersion;
                 return s.empty() ? std::string("none") : s;
               })});
  e.push_back({"QUELMARK_DRIVER_VERSION", {0}, QM_DIR(return GetVersionNumber();)});
  e.push_back({"QUELMARK_GETLOGLEVEL", {0}, QM_DIR(return std::to_string(ctx.session.Params().M_uLog);)});
  e.push_back({"QUELMARK_HW_DISTRIBUTION", {0}, QM_DIR(return "M";)});
  e.push_back({"QUELMARK_HW_RUNTIME", {0}, QM_DIR(return G_sHwRuntime();)});
  e.push_back({"QUELMARK_PROGRAM_NAME", {0}, QM_DIR(return ctx.session.ProgramName();)});
  e.push_back({"QUELMARK_SESSION_NUMBER", {0}, QM_DIR(return std::to_string(ctx.session.SessionNumber());)});
  e.push_back({"QUELMARK_SOCKET_INFO", {0}, QM_DIR(return socketInfo(ctx);)});
  // Does two things at once: it sets the flag of quelmark_bypass_tx_commands and is replaced by
  // the statement that suits the transaction mode.
  e.push_back({"QUELMARK_ROLLBACK", {0}, QM_DIR({
                 ctx.rows.m_bBypassTxCommands = true;
                 return isAnsiMode(ctx.session) ? "ROLLBACK" : "ABORT";
               })});

  // Settings.
  e.push_back({"QUELMARK_RPO", {1}, QM_DIR(oneByte(ctx, v, ctx.rows.m_byRPO, E_412, err); return "";)});
  // This and its neighbours hand oneByte their own error descriptor, so the message names the
  // directive that had the bad argument.
  e.push_back({"QUELMARK_LOBSELECT", {1}, QM_DIR(oneByte(ctx, v, ctx.rows.m_byLOBSelect, E_411, err); return "";)});
  e.push_back({"QUELMARK_CLOBTRANSLATE", {1},
               QM_DIR(oneByte(ctx, v, ctx.rows.m_byCLOBTranslate, E_410, err); return "";)});
  e.push_back({"QUELMARK_AGKR", {1}, QM_DIR(oneByte(ctx, v, ctx.rows.m_byAGKR, E_409, err); return "";)});
  // The width of each numeric setting is taken from its field by the template, so changing a
  // field's type also changes the accepted range.
  e.push_back({"QUELMARK_ROWS_HANDLE", {1}, QM_DIR(number(ctx, v, ctx.rows.m_uRowsHandle, E_413, err); return "";)});
  e.push_back({"QUELMARK_REQUEST_TIMEOUT", {1},
               QM_DIR(number(ctx, v, ctx.rows.m_uRequestTimeout, E_414, err); return "";)});
  e.push_back({"QUELMARK_SESSIONS", {1}, QM_DIR(number(ctx, v, ctx.rows.m_uSessions, E_415, err); return "";)});
  e.push_back({"QUELMARK_ERROR_QUERY_COUNT", {1},
               QM_DIR(number(ctx, v, ctx.rows.m_uErrorQueryCount, E_420, err); return "";)});
  e.push_back({"QUELMARK_ERROR_QUERY_INTERVAL", {1},
               QM_DIR(number(ctx, v, ctx.rows.m_uErrorQueryInterval, E_419, err); return "";)});
  e.push_back({"QUELMARK_ERROR_TABLE_1_SUFFIX", {1}, QM_DIR(ctx.rows.m_sErrorTable1Suffix = argAt(v, 1); return "";)});
  e.push_back({"QUELMARK_ERROR_TABLE_2_SUFFIX", {1}, QM_DIR(ctx.rows.m_sErrorTable2Suffix = argAt(v, 1); return "";)});
  e.push_back({"QUELMARK_ERROR_TABLE_DATABASE", {1}, QM_DIR(ctx.rows.m_sErrorTableDatabase = argAt(v, 1); return "";)});
  // Separator and quote are validated one at a time; neither directive compares its character with
  // the other's.
  e.push_back({"QUELMARK_FIELD_SEP", {1}, QM_DIR(delimiter(ctx, v, ctx.rows.m_sFieldSeparator, E_418, err); return "";)});
  e.push_back({"QUELMARK_FIELD_QUOTE", {1}, QM_DIR(delimiter(ctx, v, ctx.rows.m_sFieldQuote, E_417, err); return "";)});

  // Files.
  e.push_back({"QUELMARK_READ_CSV", {1}, QM_DIR(ctx.rows.m_sCSVPathName = argAt(v, 1); return "";)});
  // Each input format has its own path field, so directives for two formats do not overwrite each
  // other.
  e.push_back({"QUELMARK_READ_PARQUET", {1}, QM_DIR(ctx.rows.m_sParquetPathName = argAt(v, 1); return "";)});
  e.push_back({"QUELMARK_READ_JSON", {1}, QM_DIR(ctx.rows.m_sJSONPathName = argAt(v, 1); return "";)});
  e.push_back({"QUELMARK_READ_JSONL", {1}, QM_DIR(ctx.rows.m_sJSONLPathName = argAt(v, 1); return "";)});
  // Sets the exporter type along with the path. quelmark_set_file_exporter writes the same type
  // field, so the later of the two decides it.
  e.push_back({"QUELMARK_WRITE_CSV", {1}, QM_DIR({
                 ctx.rows.m_sExportPathName = argAt(v, 1);
                 ctx.rows.m_nFileExporterType = 1;
                 return "";
               })});
  // The handler reads sAllArgs, the argument text undivided, instead of numbered arguments.
  e.push_back({"QUELMARK_SET_FILE_EXPORTER", {-1}, setFileExporter});

  // Session facts, token-mode web services and declared parameter types.
  e.push_back({"QUELMARK_PROVIDE", {1}, provide});
  // The session sends the web request while the directive is being handled, and the answer's text
  // takes the block's place. A failure goes out through err with an empty text.
  e.push_back({"QUELMARK_WEB_SERVICE", {2, 3}, QM_DIR({
                 // A prepare-only request is described, not run: the web
                 // request goes out once, when the request is executed.
                 if (ctx.rows.m_bPrepare) return "";
                 qm::Result<std::string> r = ctx.session.WebService(argAt(v, 1), argAt(v, 2), argAt(v, 3));
                 if (!r) {
                   err = r.error();
                   return "";
                 }
                 return std::move(r).value();
               })});
  e.push_back({"QUELMARK_PARAMETER", {2}, parameter});
}

#undef QM_SWITCH
#undef QM_DIR

}  // namespace escape

// ---- declared parameter types ----

namespace {

// Patterns for type texts such as "INTERVAL DAY(4) TO SECOND(2)". They are written for upper-case
// spellings.
struct ParamPatterns {
  // Matches a parenthesized list of numbers with the blank before it. "PERIOD(DATE)" is not
  // touched, since letters do not fit the list.
  RE2 reNumberList{R"( ?\(([0-9, ]+)\))"};
  RE2 reDigits{R"(([0-9]+))"};
  // The parenthesis must follow the first unit directly. "INTERVAL DAY TO SECOND(3)" does not
  // match, so the seconds scale is not taken for the interval digits.
  RE2 reIntervalDigits{R"(INTERVAL [A-Z]* ?\(([0-4])\).*)"};
  // Reads the digit behind TO SECOND, so in "INTERVAL HOUR(3) TO SECOND(2)" it finds 2 and not 3.
  RE2 reToSecondScale{R"((?:.*)TO SECOND ?\(([0-6])\))"};
  RE2 reSecondDigit{R"(([0-6]))"};
};

const ParamPatterns& paramPatterns() {
  // Compiled on first use; the language makes that initialization thread-safe. The object is not
  // destroyed, so requests running during exit can still read it.
  static const ParamPatterns* const p = new ParamPatterns;
  return *p;
}

// The first n matches of re's group 1 in s.
std::vector<std::string> findAll(const RE2& re, std::string_view s, std::size_t n) {
  std::vector<std::string> out;
  // The piece shrinks from the front with each match, so the next search starts behind the last
  // one. "DECIMAL(10,2)" with the digits pattern gives "10" and "2"; n caps the result and fewer
  // matches are fine.
  re2::StringPiece in(s.data(), s.size());
  std::string m;
  while (out.size() < n && RE2::FindAndConsume(&in, re, &m)) out.push_back(m);
  return out;
}

struct TypeSpelling {
  const char* sName;
  std::uint16_t uCode;
};

// Names must equal the base type exactly, blanks included. Both locator spellings of a type carry
// one code, so "BLOB AS LOCATOR" and "LOCATOR(BLOB)" are the same to the caller.
constexpr TypeSpelling kTypeSpellings[] = {
    {"BLOB AS LOCATOR", 408},
    {"LOCATOR(BLOB)", 408},
    {"CLOB AS LOCATOR", 424},
    {"LOCATOR(CLOB)", 424},
    {"VARCHAR", 448},
    {"CHAR", 452},
    {"LONG VARCHAR", 456},
    {"FLOAT", 480},
    {"DECIMAL", 484},
    {"INTEGER", 496},
    {"SMALLINT", 500},
    {"DATASET STORAGE FORMAT AVRO", 512},
    {"DATASET STORAGE FORMAT CSV", 516},
    {"BIGINT", 600},
    {"NUMBER", 604},
    {"VARBYTE", 688},
    {"BYTE", 692},
    {"LONG VARBYTE", 696},
    {"DATE ANSI", 748},
    {"DATE INTEGER", 752},
    {"BYTEINT", 756},
    {"TIME", 760},
    {"TIMESTAMP", 764},
    {"TIME WITH TIME ZONE", 768},
    {"TIMESTAMP WITH TIME ZONE", 772},
    {"INTERVAL YEAR", 776},
    {"INTERVAL YEAR TO MONTH", 780},
    {"INTERVAL MONTH", 784},
    {"INTERVAL DAY", 788},
    {"INTERVAL DAY TO HOUR", 792},
    {"INTERVAL DAY TO MINUTE", 796},
    {"INTERVAL DAY TO SECOND", 800},
    {"INTERVAL HOUR", 804},
    {"INTERVAL HOUR TO MINUTE", 808},
    {"INTERVAL HOUR TO SECOND", 812},
    {"INTERVAL MINUTE", 816},
    {"INTERVAL MINUTE TO SECOND", 820},
    {"INTERVAL SECOND", 824},
    {"PERIOD(DATE)", 832},
    {"PERIOD(TIME)", 836},
    {"PERIOD(TIME WITH TIME ZONE)", 840},
    {"PERIOD(TIMESTAMP)", 844},
    {"PERIOD(TIMESTAMP WITH TIME ZONE)", 848},
    {"XML", 852},
    {"XML AS LOCATOR", 860},
    {"LOCATOR(XML)", 860},
    {"JSON", 880},
    {"JSON AS LOCATOR", 884},
    {"LOCATOR(JSON)", 884},
};
// Guards against a row lost or added by accident; a deliberate change to the table has to change
// this count too.
static_assert(std::size(kTypeSpellings) == 49);

bool isOneOf(std::string_view s, std::initializer_list<std::string_view> names) {
  for (std::string_view n : names) {
    if (s == n) return true;
  }
  return false;
}

}  // namespace

std::uint16_t escapeParameterTypeCode(std::string_view sBaseType) {
  // No row has code 0, which leaves 0 free to mean an unknown type. The comparison is
  // case-sensitive, so "varchar" is unknown.
  for (const TypeSpelling& t : kTypeSpellings) {
    if (sBaseType == t.sName) return t.uCode;
  }
  return 0;
}

EscapeParameterType parseEscapeParameterMetadata(std::string_view sTypeText) {
  const ParamPatterns& p = paramPatterns();
  EscapeParameterType t;
  std::string sBase(sTypeText);
  // Removes each number list wherever it stands: "TIMESTAMP(3) WITH TIME ZONE" becomes "TIMESTAMP
  // WITH TIME ZONE". The numbers are read later from the original text, which is left whole.
  RE2::GlobalReplace(&sBase, p.reNumberList, "");
  // Brings "PERIOD (DATE)" to the table's spelling "PERIOD(DATE)"; 8 is the length of the text
  // being replaced.
  if (const std::size_t at = sBase.find("PERIOD ("); at != std::string::npos) sBase.replace(at, 8, "PERIOD(");
  t.sBaseType = sBase;

  const re2::StringPiece text(sTypeText.data(), sTypeText.size());
  // Falls back to 2 when the text gives no digit from 0 to 4 behind the first unit: "INTERVAL
  // YEAR(4)" gives 4 and "INTERVAL YEAR" gives 2.
  const auto intervalDigits = [&] {
    std::string d;
    return RE2::PartialMatch(text, p.reIntervalDigits, &d) ? static_cast<std::uint16_t>(d[0] - '0')
                                                           : std::uint16_t{2};
  };

  if (isOneOf(sBase, {"BYTE", "CHAR", "JSON", "VARBYTE", "VARCHAR", "DATASET STORAGE FORMAT AVRO",
                      "DATASET STORAGE FORMAT CSV"})) {
    // The first number is the byte count: "DATASET(100) STORAGE FORMAT CSV" gives 100. Without a
    // number the field keeps its initial value, and one beyond 64 bits is held at the maximum.
    const std::vector<std::string> n = findAll(p.reDigits, sTypeText, 1);
    if (!n.empty()) t.uByteCount = escape::saturatingDecimal(n[0], std::numeric_limits<std::uint64_t>::max());
  } else if (sBase == "DECIMAL") {
    const std::vector<std::string> n = findAll(p.reDigits, sTypeText, 2);
    // Saturated before the cast: "DECIMAL(300,2)" gives precision 255 rather than the 44 that a
    // plain cast would leave.
    if (n.size() > 0) t.uPrecision = static_cast<std::uint8_t>(escape::saturatingDecimal(n[0], 255));
    if (n.size() > 1) t.uScale = static_cast<std::uint8_t>(escape::saturatingDecimal(n[1], 255));
  } else if (isOneOf(sBase, {"TIME", "TIMESTAMP", "TIME WITH TIME ZONE", "TIMESTAMP WITH TIME ZONE", "PERIOD(TIME)",
                             "PERIOD(TIME WITH TIME ZONE)", "PERIOD(TIMESTAMP)",
                             "PERIOD(TIMESTAMP WITH TIME ZONE)"})) {
    const std::vector<std::string> n = findAll(p.reDigits, sTypeText, 1);
    // A missing scale means 6: "TIME" gives 6 and "PERIOD(TIMESTAMP(3))" gives 3.
    t.uScale = n.empty() ? 6 : static_cast<std::uint8_t>(escape::saturatingDecimal(n[0], 255));
  } else if (isOneOf(sBase, {"INTERVAL DAY TO SECOND", "INTERVAL HOUR TO SECOND", "INTERVAL MINUTE TO SECOND"})) {
    std::string d;
    // These types need two numbers from different places: "INTERVAL HOUR(3) TO SECOND(2)" gives
    // scale 2 and interval digits 3, and without numbers they are 6 and 2. They are handled ahead
    // of the general INTERVAL branch, which sets no scale.
    t.uScale = RE2::PartialMatch(text, p.reToSecondScale, &d) ? static_cast<std::uint8_t>(d[0] - '0') : 6;
    t.uIntervalDigits = intervalDigits();
  } else if (sBase == "INTERVAL SECOND") {
    // Here both numbers share one list, interval digits first: "INTERVAL SECOND(3,2)" gives 3 and
    // 2. With "INTERVAL SECOND(3)" the scale falls back to 6.
    const std::vector<std::string> n = findAll(p.reSecondDigit, sTypeText, 2);
    t.uIntervalDigits = n.size() > 0 ? static_cast<std::uint16_t>(n[0][0] - '0') : 2;
    t.uScale = n.size() > 1 ? static_cast<std::uint8_t>(n[1][0] - '0') : 6;
  } else if (sBase.starts_with("INTERVAL ") && escapeParameterTypeCode(sBase) != 0) {
    // Reached by the remaining intervals in the table, which have no fraction of a second. An
    // INTERVAL text that is not in the table gets no digits.
    t.uIntervalDigits = intervalDigits();
  }
  return t;
}

std::optional<std::string> validateFieldDelimiter(std::string_view sArg) {
  // A quote inside its own kind of quotes is written doubled. That makes four characters, which
  // the three-character check below would refuse, so both forms are handled first.
  if (sArg == "''''") return std::string("'");
  if (sArg == "\"\"\"\"") return std::string("\"");
  std::vector<escape::Utf8Char> chars;
  // Stops after a fourth character, which is enough to tell that the text is too long; the rest is
  // not decoded.
  for (std::size_t i = 0; i < sArg.size() && chars.size() <= 3;) {
    chars.push_back(escape::decodeUtf8(sArg.substr(i)));
    i += chars.back().len;
  }
  if (chars.size() != 3) return std::nullopt;
  const char32_t q = chars[0].cp;
  // The outer characters must be the same kind of quote: ',' and "," both give a comma, while a
  // mixed pair is refused.
  if ((q != '\'' && q != '"') || chars[2].cp != q) return std::nullopt;
  const char32_t c = chars[1].cp;
  if (c == '\r' || c == '\n' || (c >= 0xD800 && c <= 0xDFFF) || c > 0x10FFFF || c == 0xFFFD) return std::nullopt;
  // Cuts the original bytes instead of encoding the code point again. A three-byte character
  // between quotes has lengths 1, 3 and 1, so the result is substr(1, 3).
  return std::string(sArg.substr(chars[0].len, chars[1].len));
}

}  // namespace quelmarksql
