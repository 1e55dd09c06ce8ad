// Driver directives and the post-processing checks of escape translation.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>

#include "platform/Format.h"
#include "quelmarksql/errors/ErrorUtil.h"
#include "quelmarksql/sql/NativeSQL.h"
#include "quelmarksql/NativeSQLTestSupport.h"
#include "quelmarksql/files/FileTestSupport.h"

namespace quelmarksql {
namespace {

using testsupport::ErrorCode;
using testsupport::Translate;

// The directive-visible fields of a request, for whole-record comparisons.
std::string Describe(const RequestSettings& r) {
  return qm::Sprintf("%v %v %v %v %v %v %v %v %v %v %v %v %v %v %v %v %v %v %v %v %v %v %v %v %v %v %v %v %v %v %v",
                     r.m_bPrepare, r.m_bFakeResultSets, r.m_bSendRunStartupParcel, r.m_bColumnName, r.m_bColumnType,
                     r.m_bPOSIXlt, r.m_sNativeSQL, r.m_uRequestTimeout, r.m_uRowsHandle, r.m_byRPO, r.m_byLOBSelect,
                     r.m_byCLOBTranslate, r.m_byAGKR, r.m_bFailFast, r.m_bUntrusted, r.m_bUseLOB, r.m_bWantSIP,
                     r.m_bSendSIP, r.m_bUseUDTTransforms, r.m_bUseArrayTransform, r.m_bGetErrors, r.m_bGetWarnings,
                     r.m_bLSN, r.m_bRequireRushfill, r.m_bTryRushfill, r.m_bRequireRushdrain, r.m_bTryRushdrain,
                     r.m_bReceiveOnly, r.m_bSendOnly, r.m_bNoExecute, r.m_bBypassTxCommands) +
         qm::Sprintf(" %v %v %v %v %v %v %v %v %v %v %v %v", r.m_bCommitRequest, r.m_bIsGoverned, r.m_bQuelmarkValues,
                     r.m_bManageErrorTables, r.m_sCSVPathName, r.m_sExportPathName, r.m_sFieldSeparator,
                     r.m_sFieldQuote, r.m_mapParameterDataTypes.size(), r.m_uSessions, r.m_uErrorQueryCount,
                     r.m_nFileExporterType);
}

TEST(Directives, Switches) {
  struct Case {
    const char* directive;
    std::function<bool(const RequestSettings&)> field;
    bool expected;
    RequestSettings start;
  };
  RequestSettings allOn;
  allOn.m_bUseArrayTransform = allOn.m_bFakeResultSets = allOn.m_bIsGoverned = allOn.m_bManageErrorTables = true;
  allOn.m_bPOSIXlt = allOn.m_bUseUDTTransforms = allOn.m_bQuelmarkValues = true;
  RequestSettings allOff;
  allOff.m_bUseArrayTransform = allOff.m_bUseUDTTransforms = false;
  const Case cases[] = {
      {"QUELMARK_ARRAY_TRANSFORM_OFF", [](auto& r) { return r.m_bUseArrayTransform; }, false, allOn},
      {"quelmark_array_transform_on", [](auto& r) { return r.m_bUseArrayTransform; }, true, allOff},
      {"quelmark_bypass_tx_commands", [](auto& r) { return r.m_bBypassTxCommands; }, true, allOff},
      {"quelmark_commit", [](auto& r) { return r.m_bCommitRequest; }, true, allOff},
      {"quelmark_failfast", [](auto& r) { return r.m_bFailFast; }, true, allOff},
      {"quelmark_fake_result_sets_off", [](auto& r) { return r.m_bFakeResultSets; }, false, allOn},
      {"quelmark_fake_result_sets", [](auto& r) { return r.m_bFakeResultSets; }, true, allOff},
      {"quelmark_govern_off", [](auto& r) { return r.m_bIsGoverned; }, false, allOn},
      {"quelmark_govern_on", [](auto& r) { return r.m_bIsGoverned; }, true, allOff},
      {"quelmark_manage_error_tables_off", [](auto& r) { return r.m_bManageErrorTables; }, false, allOn},
      {"quelmark_manage_error_tables_on", [](auto& r) { return r.m_bManageErrorTables; }, true, allOff},
      {"quelmark_nativesql", [](auto& r) { return r.m_bNoExecute; }, true, allOff},
      {"quelmark_posixlt_off", [](auto& r) { return r.m_bPOSIXlt; }, false, allOn},
      {"quelmark_posixlt_on", [](auto& r) { return r.m_bPOSIXlt; }, true, allOff},
      {"quelmark_prepare", [](auto& r) { return r.m_bPrepare && r.m_byRPO == 'S'; }, true, allOff},
      {"quelmark_require_rushdrain", [](auto& r) { return r.m_bRequireRushdrain; }, true, allOff},
      {"quelmark_require_rushfill", [](auto& r) { return r.m_bRequireRushfill; }, true, allOff},
      {"quelmark_send_run_startup_parcel", [](auto& r) { return r.m_bSendRunStartupParcel; }, true, allOff},
      {"quelmark_try_rushdrain", [](auto& r) { return r.m_bTryRushdrain; }, true, allOff},
      {"quelmark_try_rushfill", [](auto& r) { return r.m_bTryRushfill; }, true, allOff},
      {"quelmark_udt_transforms_off", [](auto& r) { return r.m_bUseUDTTransforms; }, false, allOn},
      {"quelmark_udt_transforms_on", [](auto& r) { return r.m_bUseUDTTransforms; }, true, allOff},
      {"quelmark_untrusted", [](auto& r) { return r.m_bUntrusted; }, true, allOff},
      {"quelmark_values_off", [](auto& r) { return r.m_bQuelmarkValues; }, false, allOn},
      {"Quelmark_Values_On", [](auto& r) { return r.m_bQuelmarkValues; }, true, allOff},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.directive);
    EscapeSessionRecord session;
    const auto r = Translate(session, std::string("{fn ") + c.directive + "}SELECT 1", c.start);
    ASSERT_FALSE(r.err) << r.err.Text();
    EXPECT_EQ(r.rows.m_sNativeSQL, "SELECT 1");
    EXPECT_EQ(c.field(r.rows), c.expected);
    // Arguments are refused.
    const auto bad = Translate(session, std::string("{fn ") + c.directive + "(1)}");
    EXPECT_EQ(ErrorCode(bad.err), 405);
  }
  // The untrusted switch changes nothing else.
  EscapeSessionRecord session;
  const auto r = Translate(session, "{fn quelmark_untrusted}SELECT 1");
  RequestSettings expected;
  expected.m_bUntrusted = true;
  expected.m_sNativeSQL = "SELECT 1";
  EXPECT_EQ(Describe(r.rows), Describe(expected));
}

TEST(Directives, GetErrorsWarningsAndLogonSequenceNumber) {
  EscapeSessionRecord session;
  session.uLogonSequenceNumber = 777;
  BulkManagerFacts load;
  load.kind = BulkManagerFacts::Kind::Rushfill;
  load.bConnected = true;
  load.uControlLogonSequenceNumber = 4242;
  load.asWarnings = {"w1", "w2"};
  session.mapRequestToManager["INSERT INTO t VALUES (?)"] = load;
  session.mapRequestToErrors["INSERT INTO t VALUES (?)"] = {"row 1 failed", "row 7 failed"};

  struct {
    const char* in;
    int code;
    const char* native;
  } cases[] = {
      {"{fn quelmark_logon_sequence_number}{fn quelmark_nativesql}", 0, "777"},
      {"{fn quelmark_logon_sequence_number}{fn quelmark_nativesql}INSERT INTO t VALUES (?)", 0, "4242"},
      {"{fn quelmark_logon_sequence_number}{fn quelmark_nativesql}SELECT 2", 0, ""},
      {"{fn quelmark_logon_sequence_number}", 426, ""},
      {"{fn quelmark_logon_sequence_number}{fn quelmark_nativesql}{fn quelmark_get_errors}", 425, ""},
      {"{fn quelmark_logon_sequence_number}{fn quelmark_nativesql}{fn quelmark_get_warnings}", 424, ""},
      {"{fn quelmark_get_errors}INSERT INTO t VALUES (?)", 423, ""},
      {"{fn quelmark_get_errors}{fn quelmark_get_warnings}{fn quelmark_nativesql}", 422, ""},
      {"{fn quelmark_get_warnings}", 421, ""},
      {"{fn quelmark_nativesql}{fn quelmark_get_errors}INSERT INTO t VALUES (?)", 0, "row 1 failed\nrow 7 failed"},
      {"{fn quelmark_nativesql}{fn quelmark_get_errors}SELECT 3", 0, ""},
      {"{fn quelmark_nativesql}{fn quelmark_get_warnings}INSERT INTO t VALUES (?)", 0, "w1\nw2"},
      {"{fn quelmark_nativesql}{fn quelmark_get_warnings}SELECT 3", 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    const auto r = Translate(session, c.in);
    EXPECT_EQ(ErrorCode(r.err), c.code) << r.err.Text();
    if (c.code == 0) EXPECT_EQ(r.rows.m_sNativeSQL, c.native);
  }
  // A manager that is not connected gives no number.
  session.mapRequestToManager["INSERT INTO t VALUES (?)"].bConnected = false;
  const auto r = Translate(session, "{fn quelmark_logon_sequence_number}{fn quelmark_nativesql}INSERT INTO t VALUES (?)");
  ASSERT_FALSE(r.err);
  EXPECT_EQ(r.rows.m_sNativeSQL, "");
}

TEST(Directives, ValueDirectives) {
  EscapeSessionRecord session;
  session.uSessionNumber = 1234;
  session.bLoggedOn = true;
  session.bAutoCommit = false;
  session.config.M_uAMPCount = 16;
  session.config.M_sDatabaseVersion = "17.20.03.01";
  session.params.M_uLog = 0;
  session.params.M_sHostName = "db.example";
  session.sProgramName = "/usr/bin/app";
  session.sLocalAddress = "127.0.0.1:50000";
  session.sRemoteAddress = "[::1]:1025";
  session.nConnectAttempts = 2;
  session.nConnectFailures = 1;
  session.nReconnectAttempts = 3;
  session.sTokenCacheStatus = "hit";
  session.sTokenReuseCount = "5";
  session.bSupportsRecoverableProtocol = true;
  session.bUsesRedrive = true;
  session.params.M_uRedrive = 2;
  struct {
    const char* in;
    std::string native;
  } cases[] = {
      {"SELECT {fn quelmark_amp_count}", "SELECT 16"},
      {"SELECT {fn quelmark_autocommit}", "SELECT false"},
      {"SELECT {fn quelmark_connected}", "SELECT true"},
      {"SELECT {fn quelmark_database_version}", "SELECT 17.20.03.01"},
      {"SELECT {fn quelmark_driver_version}", "SELECT " + GetVersionNumber()},
      {"SELECT {fn quelmark_getloglevel}", "SELECT 0"},
      {"SELECT {fn quelmark_hw_distribution}", "SELECT M"},
      {"SELECT {fn quelmark_program_name}", "SELECT /usr/bin/app"},
      {"{fn QUELMARK_NATIVESQL}{fn quelmark_session_number}", "1234"},
      {"{fn quelmark_socket_info}",
       "socket orig=db.example local=127.0.0.1:50000 remote=[::1]:1025 connectattempts=2 connectfailures=1 "
       "reconnectattempts=3 tokencachestatus=hit tokenreusecount=5 recoverable=true redrive=false"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    const auto r = Translate(session, c.in);
    ASSERT_FALSE(r.err) << r.err.Text();
    EXPECT_EQ(r.rows.m_sNativeSQL, c.native);
  }
  EXPECT_FALSE(Translate(session, "{fn quelmark_hw_runtime}").rows.m_sNativeSQL.empty());

  EscapeSessionRecord bare;  // no configuration, no socket
  EXPECT_EQ(Translate(bare, "SELECT {fn quelmark_database_version}").rows.m_sNativeSQL, "SELECT none");
  EXPECT_EQ(Translate(bare, "{fn quelmark_socket_info}").rows.m_sNativeSQL,
            "socket orig= local=<nil> remote=<nil> connectattempts=0 connectfailures=0 reconnectattempts=0 "
            "tokencachestatus= tokenreusecount= recoverable=false redrive=false");
}

TEST(Directives, RollbackFollowsTransactionMode) {
  struct {
    const char* tmode;
    const char* semantics;
    const char* statement;
  } cases[] = {
      {"ANSI", "", "ROLLBACK"}, {"DEFAULT", "A", "ROLLBACK"}, {"DEFAULT", "T", "ABORT"},
      {"QUEL", "A", "ABORT"},   {"DEFAULT", "", "ABORT"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.tmode) + "/" + c.semantics);
    EscapeSessionRecord session;
    session.params.M_sTMode = c.tmode;
    session.config.M_sDefaultTransactionSemantics = c.semantics;
    auto r = Translate(session, "{fn quelmark_rollback}");
    ASSERT_FALSE(r.err);
    EXPECT_EQ(r.rows.m_sNativeSQL, c.statement);
    EXPECT_TRUE(r.rows.m_bBypassTxCommands);
    r = Translate(session, "{fn quelmark_provide(transaction_mode)}");
    EXPECT_EQ(r.rows.m_sNativeSQL, std::string(c.statement) == "ROLLBACK" ? "ANSI" : "QUEL");
  }
}

TEST(Directives, AutoCommitSwitchesOutliveFailedRequests) {
  EscapeSessionRecord session;
  session.bAutoCommit = true;
  auto r = Translate(session, "{fn quelmark_autocommit_off}SELECT {fn quelmark_rpo(SS)}");
  EXPECT_EQ(ErrorCode(r.err), 412);
  EXPECT_FALSE(session.bAutoCommit);
  r = Translate(session, "{fn quelmark_autocommit_on}SELECT 1");
  ASSERT_FALSE(r.err);
  EXPECT_TRUE(session.bAutoCommit);
  EXPECT_EQ(r.rows.m_sNativeSQL, "SELECT 1");
}

TEST(Directives, Settings) {
  EscapeSessionRecord session;
  auto r = Translate(session,
               "{fn quelmark_rpo(S)}{fn quelmark_lobselect(D)}{fn quelmark_clobtranslate(U)}"
               "{fn quelmark_rows_handle(12)}{fn quelmark_request_timeout(4294967295)}{fn quelmark_sessions(8)}"
               "{fn quelmark_error_query_count(3)}{fn quelmark_error_query_interval(500)}"
               "{fn quelmark_error_table_1_suffix(_e1)}{fn quelmark_error_table_2_suffix( _e2 )}"
               "{fn quelmark_error_table_database(errdb)}{fn quelmark_field_sep('|')}{fn quelmark_field_quote('''')}"
               "SELECT 1");
  ASSERT_FALSE(r.err) << r.err.Text();
  EXPECT_EQ(r.rows.m_sNativeSQL, "SELECT 1");
  EXPECT_EQ(r.rows.m_byRPO, 'S');
  EXPECT_EQ(r.rows.m_byLOBSelect, 'D');
  EXPECT_EQ(r.rows.m_byCLOBTranslate, 'U');
  EXPECT_EQ(r.rows.m_uRowsHandle, 12u);
  EXPECT_EQ(r.rows.m_uRequestTimeout, 4294967295u);
  EXPECT_EQ(r.rows.m_uSessions, 8u);
  EXPECT_EQ(r.rows.m_uErrorQueryCount, 3u);
  EXPECT_EQ(r.rows.m_uErrorQueryInterval, 500u);
  EXPECT_EQ(r.rows.m_sErrorTable1Suffix, "_e1");
  EXPECT_EQ(r.rows.m_sErrorTable2Suffix, "_e2");
  EXPECT_EQ(r.rows.m_sErrorTableDatabase, "errdb");
  EXPECT_EQ(r.rows.m_sFieldSeparator, "|");
  EXPECT_EQ(r.rows.m_sFieldQuote, "'");

  r = Translate(session, "{fn quelmark_rows_handle(18446744073709551615)}");
  EXPECT_EQ(r.rows.m_uRowsHandle, 18446744073709551615u);
  // A later directive overrides an earlier one.
  r = Translate(session, "{fn quelmark_rpo(S)}{fn quelmark_rpo(E)}");
  EXPECT_EQ(r.rows.m_byRPO, 'E');
}

TEST(Directives, RefusedSettings) {
  struct {
    const char* in;
    int code;
    const char* text;
  } cases[] = {
      {"{fn quelmark_rpo(SS)}", 412, "Invalid argument SS for escape function QUELMARK_RPO"},
      {"{fn quelmark_lobselect(\xC3\xA4)}", 411, "Invalid argument \xC3\xA4 for escape function QUELMARK_LOBSELECT"},
      {"{fn quelmark_clobtranslate(XY)}", 410, "Invalid argument XY for escape function QUELMARK_CLOBTRANSLATE"},
      {"{fn quelmark_agkr(  )}", 405, "expected 1 argument(s) but 0"},
      {"{fn quelmark_agkr(ab)}", 409, "Invalid argument ab for escape function QUELMARK_AGKR"},
      {"{fn quelmark_rows_handle(-1)}", 413, "Escape function QUELMARK_ROWS_HANDLE requires numeric argument"},
      {"{fn quelmark_rows_handle( 12x )}", 413, "Caused by parsing \"12x\": invalid syntax"},
      {"{fn quelmark_rows_handle(18446744073709551616)}", 413, "value out of range"},
      {"{fn quelmark_request_timeout(4294967296)}", 414,
       "Escape function QUELMARK_REQUEST_TIMEOUT requires numeric argument"},
      {"{fn quelmark_sessions(+1)}", 415, "Escape function QUELMARK_SESSIONS requires numeric argument"},
      {"{fn quelmark_error_query_interval(1 0)}", 419,
       "Escape function QUELMARK_ERROR_QUERY_INTERVAL requires numeric argument"},
      {"{fn quelmark_error_query_count(x)}", 420, "Escape function QUELMARK_ERROR_QUERY_COUNT requires numeric argument"},
      {"{fn quelmark_field_sep(';;')}", 418, "Escape function QUELMARK_FIELD_SEP has invalid argument ';;'"},
      {"{fn quelmark_field_quote(x)}", 417, "Escape function QUELMARK_FIELD_QUOTE has invalid argument x"},
      {"{fn quelmark_field_sep('\"')}", 550,
       "Different values must be specified for the field quote and field separator characters, but the same value "
       "\" was used"},
  };
  EscapeSessionRecord session;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    const auto r = Translate(session, c.in);
    EXPECT_EQ(ErrorCode(r.err), c.code);
    EXPECT_NE(r.err.Text().find(c.text), std::string::npos) << r.err.Text();
  }
}

TEST(Directives, FieldDelimiterValidation) {
  struct {
    std::string arg;
    std::optional<std::string> delimiter;
  } cases[] = {
      {"''''", "'"},
      {"\"\"\"\"", "\""},
      {"'|'", "|"},
      {"','", ","},
      {"'\t'", "\t"},
      {"\"x\"", "x"},
      {"'\xC3\xA4'", "\xC3\xA4"},
      {"'\xF0\x9F\x98\x80'", "\xF0\x9F\x98\x80"},
      {"';;'", std::nullopt},
      {"'x\"", std::nullopt},
      {"x", std::nullopt},
      {"''", std::nullopt},
      {"'\n'", std::nullopt},
      {"'\r'", std::nullopt},
      {"'\xFF'", std::nullopt},
      {"'\xEF\xBF\xBD'", std::nullopt},
      {"'\xED\xA0\x80'", std::nullopt},
      {"'''", "'"},  // three characters, the middle one an apostrophe
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.arg);
    EXPECT_EQ(validateFieldDelimiter(c.arg), c.delimiter);
  }
}

TEST(Directives, FileDirectives) {
  EscapeSessionRecord session;
  auto r = Translate(session, "{fn quelmark_read_csv(/data/in.csv)}INSERT INTO t VALUES (?, ?)");
  ASSERT_FALSE(r.err);
  EXPECT_EQ(r.rows.m_sCSVPathName, "/data/in.csv");
  EXPECT_EQ(r.rows.m_sNativeSQL, "INSERT INTO t VALUES (?, ?)");
  r = Translate(session, "{fn quelmark_read_csv('/data/in.csv')}");
  EXPECT_EQ(r.rows.m_sCSVPathName, "'/data/in.csv'");
  r = Translate(session, "{fn quelmark_read_parquet(a.parquet)}{fn quelmark_read_json(b.json)}{fn quelmark_read_jsonl(c)}");
  EXPECT_EQ(r.rows.m_sParquetPathName, "a.parquet");
  EXPECT_EQ(r.rows.m_sJSONPathName, "b.json");
  EXPECT_EQ(r.rows.m_sJSONLPathName, "c");

  const std::filesystem::path dir = std::filesystem::temp_directory_path() /
                                    ("nativesql_test_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const std::string path = (dir / "out.csv").string();
  r = Translate(session, "{fn quelmark_write_csv(" + path + ")}SELECT 1");
  ASSERT_FALSE(r.err) << r.err.Text();
  EXPECT_EQ(r.rows.m_sExportPathName, path);
  EXPECT_EQ(r.rows.m_nFileExporterType, 1);
  EXPECT_TRUE(std::filesystem::exists(path));

  // With the native-SQL directive nothing is opened and the export is dropped.
  const std::string other = (dir / "never.csv").string();
  r = Translate(session, "{fn quelmark_nativesql}{fn quelmark_write_csv(" + other + ")}SELECT 1");
  ASSERT_FALSE(r.err);
  EXPECT_EQ(r.rows.m_sExportPathName, "");
  EXPECT_EQ(r.rows.m_nFileExporterType, 0);
  EXPECT_FALSE(std::filesystem::exists(other));

  const std::string missing = (dir / "no" / "such" / "dir.csv").string();
  r = Translate(session, "{fn quelmark_write_csv(" + missing + ")}SELECT 1");
  EXPECT_EQ(ErrorCode(r.err), 548);
  EXPECT_NE(r.err.Text().find("Escape function QUELMARK_WRITE_CSV specifies an inaccessible file " + missing),
            std::string::npos)
      << r.err.Text();
  EXPECT_NE(r.err.Text().find("Caused by open"), std::string::npos);
  EXPECT_EQ(r.rows.m_sNativeSQL, "SELECT 1");  // post-processing errors come after the native SQL is set

  // A FIFO (or a device) is refused at once: the check never waits for a reader.
  const std::string fifo = (dir / "pipe.csv").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  {
    filetest::FifoRescue rescue(fifo, O_RDONLY);
    r = Translate(session, "{fn quelmark_write_csv(" + fifo + ")}SELECT 1");
    EXPECT_FALSE(rescue.Rescued()) << "the check waited for a reader";
  }
  EXPECT_EQ(ErrorCode(r.err), 548);
  EXPECT_NE(r.err.Text().find("Caused by open " + fifo + ": not a regular file"), std::string::npos) << r.err.Text();
  r = Translate(session, "{fn quelmark_write_csv(/dev/null)}SELECT 1");
  EXPECT_EQ(ErrorCode(r.err), 548);

  // A file of another user is the system's to allow (root here): the check
  // takes it and truncates nothing.
  if (::geteuid() == 0) {
    const std::string theirs = (dir / "theirs.csv").string();
    { std::FILE* f = std::fopen(theirs.c_str(), "w"); std::fputs("theirs", f); std::fclose(f); }
    ASSERT_EQ(::chown(theirs.c_str(), 4242, 4242), 0);
    r = Translate(session, "{fn quelmark_write_csv(" + theirs + ")}SELECT 1");
    EXPECT_TRUE(r.err.IsNil()) << r.err.Text();
    EXPECT_EQ(std::filesystem::file_size(theirs), 6u);
  }
  std::filesystem::remove_all(dir);
}

// A file path with a control character would name another file than the
// one written (the translation turns a line feed into a carriage return):
// every file directive refuses it, showing the path with the character
// escaped, and nothing is created.
TEST(Directives, FilePathsWithControlCharactersAreRefused) {
  EscapeSessionRecord session;
  const std::filesystem::path dir = std::filesystem::temp_directory_path() /
                                    ("nativesql_ctl_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const std::string d = dir.string();
  struct Case {
    std::string directive, path, shown;
  };
  const Case cases[] = {
      {"write_csv", d + "/nl\nx.csv", d + "/nl\\rx.csv"},  // the line feed, after translation
      {"write_csv", d + "/cr\rx.csv", d + "/cr\\rx.csv"},
      {"read_csv", "in\tx.csv", "in\\tx.csv"},
      {"read_parquet", std::string("a\x01.parquet"), "a\\x01.parquet"},
      {"read_json", "b\x7f.json", "b\\x7f.json"},
      {"read_jsonl", "c\nd", "c\\rd"},
  };
  for (const Case& c : cases) {
    auto r = Translate(session, "{fn quelmark_" + c.directive + "(" + c.path + ")}SELECT 1");
    EXPECT_EQ(ErrorCode(r.err), 575) << c.directive << ": " << r.err.Text();
    std::string upper = c.directive;
    for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    EXPECT_NE(r.err.Text().find("Escape function QUELMARK_" + upper + " specifies an inaccessible or malformed file " +
                                c.shown),
              std::string::npos)
        << r.err.Text();
    EXPECT_NE(r.err.Text().find("control character"), std::string::npos) << r.err.Text();
  }
  EXPECT_TRUE(std::filesystem::is_empty(dir)) << "a file was created for a refused path";
  std::filesystem::remove_all(dir);
}

TEST(Directives, SetFileExporter) {
  EscapeSessionRecord session;
  auto r = Translate(session, "{fn quelmark_set_file_exporter(SELECT * FROM t)}");
  EXPECT_EQ(ErrorCode(r.err), 416);
  EXPECT_NE(r.err.Text().find("unable to retrieve the RushdrainManager associated with the query 'SELECT * FROM t'"),
            std::string::npos);

  // A rows object that already has an exporter does nothing.
  RequestSettings withExporter;
  withExporter.m_fileExporter = std::shared_ptr<fileExporter>(reinterpret_cast<fileExporter*>(1), [](fileExporter*) {});
  withExporter.m_nFileExporterType = 7;
  r = Translate(session, "{fn quelmark_set_file_exporter(SELECT * FROM t)}", withExporter);
  ASSERT_FALSE(r.err);
  EXPECT_EQ(r.rows.m_nFileExporterType, 7);

  // A cached export lends its exporter (any number of arguments: the whole text counts).
  BulkManagerFacts drain;
  drain.kind = BulkManagerFacts::Kind::Rushdrain;
  drain.exporter = withExporter.m_fileExporter;
  drain.nFileExporterType = 1;
  session.mapRequestToManager["SELECT a, b FROM t"] = drain;
  r = Translate(session, "{fn quelmark_set_file_exporter( SELECT a, b FROM t )}");
  ASSERT_FALSE(r.err) << r.err.Text();
  EXPECT_EQ(r.rows.m_fileExporter, drain.exporter);
  EXPECT_EQ(r.rows.m_nFileExporterType, 1);

  // A bulk load found there changes nothing.
  BulkManagerFacts load;
  load.kind = BulkManagerFacts::Kind::Rushfill;
  session.mapRequestToManager["INSERT"] = load;
  r = Translate(session, "{fn quelmark_set_file_exporter(INSERT)}");
  ASSERT_FALSE(r.err);
  EXPECT_FALSE(r.rows.m_fileExporter);
}

TEST(Directives, Provide) {
  EscapeSessionRecord session;
  session.nDHKE = -3;
  session.uHostID = 52;
  session.params.M_bGovern = false;
  session.params.M_sHostName = "db.example";
  session.sLocalAddress = "10.0.0.5:40000";
  session.sRemoteAddress = "[fe80::1]:1025";
  session.sConnectedHostName = "db1.example";
  session.bRNPActive = true;
  session.sConnectionID = "1f";
  session.sGatewayConfigJSON = "{\"gw\":1}";
  session.sConfigResponseJSON = "{\"cfg\":2}";
  session.config.M_uCheckWorkloadSupport = 1;
  session.config.M_uQMWMFailFastSupport = 1;
  RequestSettings start;
  start.m_bUseLOB = true;
  start.m_bWantSIP = false;
  struct {
    const char* keyword;
    const char* text;
  } cases[] = {
      {"DHKE", "-3"},
      {"host_id", "52"},
      {"GOVERNED", "false"},
      {"LOCAL_PORT", "40000"},
      {"REMOTE_PORT", "1025"},
      {"LOCAL_ADDRESS", "10.0.0.5"},
      {"REMOTE_ADDRESS", "db1.example/fe80::1"},
      {"RNP_ACTIVE", "true"},
      {"REDRIVE_ACTIVE", "false"},
      {"LOB_SUPPORT", "true"},
      {"SIP_SUPPORT", "false"},
      {"CONNECTION_ID", "1f"},
      {"GATEWAY_CONFIG", "{\"gw\":1}"},
      {"CONFIG_RESPONSE", "{\"cfg\":2}"},
      {"TRANSACTION_MODE", "QUEL"},
      {"JAVA_CHARSET_NAME", "UTF8"},
      {"SESSION_CHARSET_NAME", "UTF8"},
      {"SESSION_CHARSET_CODE", "191"},
      {"ORIGINAL_HOSTNAME", "db.example"},
      {"DEFAULT_CONNECTION", "false"},
      {"USES_CHECK_WORKLOAD", "true"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.keyword);
    const auto r = Translate(session, std::string("{fn quelmark_provide(") + c.keyword + ")}", start);
    ASSERT_FALSE(r.err) << r.err.Text();
    EXPECT_EQ(r.rows.m_sNativeSQL, c.text);
  }

  EscapeSessionRecord noSocket;
  EXPECT_EQ(Translate(noSocket, "{fn quelmark_provide(local_port)}").rows.m_sNativeSQL, "none");
  EXPECT_EQ(Translate(noSocket, "{fn quelmark_provide(remote_address)}").rows.m_sNativeSQL, "/none");
  noSocket.config.M_uCheckWorkloadSupport = 1;
  noSocket.params.M_bGovern = false;
  EXPECT_EQ(Translate(noSocket, "{fn quelmark_provide(uses_check_workload)}").rows.m_sNativeSQL, "false");

  RequestSettings on;
  on.m_bUseLOB = on.m_bWantSIP = on.m_bSendSIP = on.m_bColumnName = on.m_bColumnType = true;
  on.m_byRPO = 'S';
  auto r = Translate(session,
               "{fn quelmark_provide(request_scope_send_only)}{fn quelmark_provide(REQUEST_SCOPE_RECEIVE_ONLY)}"
               "{fn quelmark_provide(request_scope_refresh_rsmd)}{fn quelmark_provide(request_scope_lob_support_off)}"
               "{fn quelmark_provide(request_scope_sip_support_off)}{fn quelmark_provide(request_scope_column_name_off)}"
               "{fn quelmark_provide(request_scope_column_type_off)}SELECT 1",
               on);
  ASSERT_FALSE(r.err) << r.err.Text();
  EXPECT_EQ(r.rows.m_sNativeSQL, "SELECT 1");
  EXPECT_TRUE(r.rows.m_bSendOnly);
  EXPECT_TRUE(r.rows.m_bReceiveOnly);
  EXPECT_EQ(r.rows.m_byRPO, 'B');
  EXPECT_FALSE(r.rows.m_bUseLOB || r.rows.m_bWantSIP || r.rows.m_bSendSIP || r.rows.m_bColumnName ||
               r.rows.m_bColumnType);

  r = Translate(session, "{fn quelmark_provide(nonsense)}");
  EXPECT_EQ(ErrorCode(r.err), 406);
  EXPECT_NE(r.err.Text().find("Unrecognized argument nonsense for escape function QUELMARK_PROVIDE"),
            std::string::npos);
}

TEST(Directives, TokenModeOperations) {
  EscapeSessionRecord session;
  auto r = Translate(session, "{fn quelmark_provide(token)}");
  EXPECT_EQ(ErrorCode(r.err), 354);
  r = Translate(session, "{fn quelmark_web_service(GET, /v1/x)}");
  EXPECT_EQ(ErrorCode(r.err), 358);

  session.bTokenMode = true;
  r = Translate(session, "{fn quelmark_provide(token)}");
  ASSERT_FALSE(r.err);
  EXPECT_EQ(r.rows.m_sNativeSQL, "");  // no token finder
  session.sToken = "eyJhbGciOiJub25lIn0.eyJzdWIiOiJ1In0.c2lnbmF0dXJl";
  r = Translate(session, "{fn quelmark_nativesql}{fn quelmark_provide(token)}");
  ASSERT_FALSE(r.err);
  EXPECT_EQ(r.rows.m_sNativeSQL, session.sToken);
  session.sWebServiceReply = "{\"code\":200}";
  r = Translate(session, "{fn quelmark_web_service(POST, /v1/x, base64:e30=)}");
  ASSERT_FALSE(r.err);
  EXPECT_EQ(r.rows.m_sNativeSQL, "{\"code\":200}");
  // A prepare-only request sends nothing (a call would fail here): the
  // execution sends it once.
  session.errWebService = qm::Error::New("sent at prepare");
  r = Translate(session, "{fn quelmark_prepare}{fn quelmark_web_service(POST, /v1/x, base64:e30=)}");
  EXPECT_FALSE(r.err) << r.err.Text();
  EXPECT_EQ(r.rows.m_sNativeSQL, "");
  session.errWebService = {};
  EXPECT_EQ(ErrorCode(Translate(session, "{fn quelmark_web_service(GET)}").err), 405);
  session.errToken = qm::Error::New("lookup failed");
  r = Translate(session, "{fn quelmark_provide(token)}");
  EXPECT_EQ(r.err.Text(), "lookup failed");
}

// Log lines never show a bearer token that a directive placed into the text.
TEST(Directives, ProvidedTokenNeverReachesTheLog) {
  EscapeSessionRecord session;
  session.bTokenMode = true;
  session.params.M_uLog = 3;  // trace and debug
  session.sToken = "eyJ0eXAiOiJKV1QifQ.eyJzdWIiOiJzZWNyZXQtdXNlciJ9.U0lHTkFUVVJF";
  session.sWebServiceReply = "{}";
  testing::internal::CaptureStdout();
  const auto r = Translate(session, "{fn quelmark_web_service(POST, /v1/x, {fn quelmark_provide(token)})} "
                              "{fn quelmark_parameter(1, {fn quelmark_provide(token)})}");
  const std::string log = testing::internal::GetCapturedStdout();
  EXPECT_EQ(ErrorCode(r.err), 407);  // the token is no type
  EXPECT_NE(log.find("processEscapeBlock: abyFuncName=quelmark_web_service"), std::string::npos) << log;
  const std::string mask = "<token length=" + std::to_string(session.sToken.size()) + ">";
  EXPECT_NE(log.find("a3=" + mask), std::string::npos) << log;
  EXPECT_NE(log.find("sDataType=" + mask), std::string::npos) << log;
  EXPECT_EQ(r.err.Text().find(session.sToken), std::string::npos);
  EXPECT_EQ(log.find(session.sToken), std::string::npos) << log;
  EXPECT_EQ(log.find("U0lHTkFUVVJF"), std::string::npos) << log;

  RequestSettings rows;
  rows.m_asProvidedTokens = {session.sToken};
  EXPECT_EQ(redactProvidedTokens("a " + session.sToken + " b " + session.sToken, rows),
            "a " + mask + " b " + mask);
}

TEST(Directives, ParameterDeclarations) {
  EscapeSessionRecord session;
  auto r = Translate(session,
               "{fn quelmark_parameter(1, VARCHAR(100))}{fn quelmark_parameter(2, DECIMAL(10,2))}"
               "{fn quelmark_parameter(3, TIMESTAMP)}{fn quelmark_parameter(4, INTERVAL DAY TO SECOND)}"
               "INSERT INTO t VALUES (?, ?, ?, ?)");
  ASSERT_FALSE(r.err) << r.err.Text();
  EXPECT_EQ(r.rows.m_sNativeSQL, "INSERT INTO t VALUES (?, ?, ?, ?)");
  const auto& m = r.rows.m_mapParameterDataTypes;
  ASSERT_EQ(m.size(), 4u);
  EXPECT_EQ(m.at(1), (escParamDataTypeMetadata{448, 0, 100, 0, 0}));
  EXPECT_EQ(m.at(2), (escParamDataTypeMetadata{484, 0, 0, 10, 2}));
  EXPECT_EQ(m.at(3), (escParamDataTypeMetadata{764, 0, 0, 0, 6}));
  EXPECT_EQ(m.at(4), (escParamDataTypeMetadata{800, 2, 0, 0, 6}));

  r = Translate(session, "{fn quelmark_parameter(1, INTEGER)}{fn quelmark_parameter(+1, CHAR(3))}{fn quelmark_parameter(-2, BIGINT)}");
  ASSERT_FALSE(r.err);
  EXPECT_EQ(r.rows.m_mapParameterDataTypes.at(1), (escParamDataTypeMetadata{452, 0, 3, 0, 0}));
  EXPECT_EQ(r.rows.m_mapParameterDataTypes.at(-2).m_uCookedDataType, 600);

  r = Translate(session, "{fn quelmark_parameter(1, varchar(10))}");
  EXPECT_EQ(ErrorCode(r.err), 407);
  EXPECT_NE(r.err.Text().find("Invalid data type 'varchar' (parameter index 1) for escape function QUELMARK_PARAMETER"),
            std::string::npos);
  for (const char* bad : {"DATE", "CLOB", "BLOB", "NUMERIC(5,2)"}) {
    EXPECT_EQ(ErrorCode(Translate(session, std::string("{fn quelmark_parameter(1, ") + bad + ")}").err), 407) << bad;
  }
  r = Translate(session, "{fn quelmark_parameter(x, INTEGER)}");
  EXPECT_EQ(ErrorCode(r.err), 408);
  EXPECT_NE(r.err.Text().find("Invalid parameter index x for escape function QUELMARK_PARAMETER"), std::string::npos);
  r = Translate(session, "{fn quelmark_parameter(99999999999999999999, INTEGER)}");
  EXPECT_EQ(ErrorCode(r.err), 408);
  EXPECT_NE(r.err.Text().find("Caused by parsing \"99999999999999999999\": value out of range"), std::string::npos);
  r = Translate(session, "{fn quelmark_parameter(-9223372036854775808, INTEGER)}{fn quelmark_parameter(9223372036854775807, INTEGER)}");
  ASSERT_FALSE(r.err) << r.err.Text();
  EXPECT_EQ(r.rows.m_mapParameterDataTypes.size(), 2u);
  EXPECT_EQ(r.rows.m_mapParameterDataTypes.count(INT64_MIN), 1u);
  EXPECT_EQ(ErrorCode(Translate(session, "{fn quelmark_parameter(-, INTEGER)}").err), 408);
}

TEST(Directives, EveryTypeSpelling) {
  struct {
    const char* text;
    escParamDataTypeMetadata md;
  } cases[] = {
      {"BLOB AS LOCATOR", {408, 0, 0, 0, 0}},
      {"LOCATOR(BLOB)", {408, 0, 0, 0, 0}},
      {"CLOB AS LOCATOR", {424, 0, 0, 0, 0}},
      {"LOCATOR(CLOB)", {424, 0, 0, 0, 0}},
      {"VARCHAR(32000)", {448, 0, 32000, 0, 0}},
      {"VARCHAR", {448, 0, 0, 0, 0}},
      {"CHAR(1)", {452, 0, 1, 0, 0}},
      {"LONG VARCHAR", {456, 0, 0, 0, 0}},
      {"FLOAT", {480, 0, 0, 0, 0}},
      {"DECIMAL(10, 2)", {484, 0, 0, 10, 2}},
      {"DECIMAL(38)", {484, 0, 0, 38, 0}},
      {"DECIMAL", {484, 0, 0, 0, 0}},
      {"DECIMAL(300,400)", {484, 0, 0, 255, 255}},
      {"INTEGER", {496, 0, 0, 0, 0}},
      {"SMALLINT", {500, 0, 0, 0, 0}},
      {"DATASET STORAGE FORMAT AVRO(64000)", {512, 0, 64000, 0, 0}},
      {"DATASET STORAGE FORMAT CSV (100)", {516, 0, 100, 0, 0}},
      {"BIGINT", {600, 0, 0, 0, 0}},
      {"NUMBER(10,2)", {604, 0, 0, 0, 0}},
      {"VARBYTE(64000)", {688, 0, 64000, 0, 0}},
      {"BYTE(4)", {692, 0, 4, 0, 0}},
      {"LONG VARBYTE", {696, 0, 0, 0, 0}},
      {"DATE ANSI", {748, 0, 0, 0, 0}},
      {"DATE INTEGER", {752, 0, 0, 0, 0}},
      {"BYTEINT", {756, 0, 0, 0, 0}},
      {"TIME(0)", {760, 0, 0, 0, 0}},
      {"TIME", {760, 0, 0, 0, 6}},
      {"TIMESTAMP(3)", {764, 0, 0, 0, 3}},
      {"TIME(2) WITH TIME ZONE", {768, 0, 0, 0, 2}},
      {"TIMESTAMP WITH TIME ZONE", {772, 0, 0, 0, 6}},
      {"INTERVAL YEAR(4)", {776, 4, 0, 0, 0}},
      {"INTERVAL YEAR TO MONTH", {780, 2, 0, 0, 0}},
      {"INTERVAL MONTH(1)", {784, 1, 0, 0, 0}},
      {"INTERVAL DAY(3)", {788, 3, 0, 0, 0}},
      {"INTERVAL DAY(4) TO HOUR", {792, 4, 0, 0, 0}},
      {"INTERVAL DAY TO MINUTE", {796, 2, 0, 0, 0}},
      {"INTERVAL DAY(4) TO SECOND(3)", {800, 4, 0, 0, 3}},
      {"INTERVAL HOUR", {804, 2, 0, 0, 0}},
      {"INTERVAL HOUR TO MINUTE", {808, 2, 0, 0, 0}},
      {"INTERVAL HOUR(1) TO SECOND", {812, 1, 0, 0, 6}},
      {"INTERVAL MINUTE(3)", {816, 3, 0, 0, 0}},
      {"INTERVAL MINUTE TO SECOND(0)", {820, 2, 0, 0, 0}},
      {"INTERVAL SECOND(4,3)", {824, 4, 0, 0, 3}},
      {"INTERVAL SECOND", {824, 2, 0, 0, 6}},
      {"PERIOD(DATE)", {832, 0, 0, 0, 0}},
      {"PERIOD(TIME(2))", {836, 0, 0, 0, 2}},
      {"PERIOD(TIME WITH TIME ZONE)", {840, 0, 0, 0, 6}},
      {"PERIOD (TIMESTAMP(0))", {844, 0, 0, 0, 0}},
      {"PERIOD(TIMESTAMP(3) WITH TIME ZONE)", {848, 0, 0, 0, 3}},
      {"XML", {852, 0, 0, 0, 0}},
      {"XML AS LOCATOR", {860, 0, 0, 0, 0}},
      {"LOCATOR(XML)", {860, 0, 0, 0, 0}},
      {"JSON(16776192)", {880, 0, 16776192, 0, 0}},
      {"JSON AS LOCATOR", {884, 0, 0, 0, 0}},
      {"LOCATOR(JSON)", {884, 0, 0, 0, 0}},
  };
  EscapeSessionRecord session;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto r = Translate(session, std::string("{fn quelmark_parameter(5, ") + c.text + ")}");
    ASSERT_FALSE(r.err) << r.err.Text();
    ASSERT_EQ(r.rows.m_mapParameterDataTypes.count(5), 1u);
    EXPECT_EQ(r.rows.m_mapParameterDataTypes.at(5), c.md);
  }
  EXPECT_EQ(parseEscapeParameterMetadata("INTERVAL DAY(4) TO SECOND(3)").sBaseType, "INTERVAL DAY TO SECOND");
  EXPECT_EQ(parseEscapeParameterMetadata("PERIOD(TIMESTAMP(3) WITH TIME ZONE)").sBaseType,
            "PERIOD(TIMESTAMP WITH TIME ZONE)");
}

TEST(PostProcessing, AutoGeneratedKeysAndPrepare) {
  EscapeSessionRecord session;
  auto r = Translate(session, "{fn quelmark_agkr(R)}INSERT INTO t VALUES (1)");
  EXPECT_EQ(ErrorCode(r.err), 429);
  session.config.M_uAGKRSupport = 1;
  r = Translate(session, "{fn quelmark_agkr(R)}INSERT INTO t VALUES (1)");
  ASSERT_FALSE(r.err);
  EXPECT_EQ(r.rows.m_byAGKR, 'R');
  EXPECT_EQ(ErrorCode(Translate(session, "{fn quelmark_agkr(R)}{fn quelmark_try_rushfill}").err), 428);
  EXPECT_EQ(ErrorCode(Translate(session, "{fn quelmark_require_rushfill}{fn quelmark_agkr(R)}").err), 428);
  EXPECT_EQ(ErrorCode(Translate(session, "{fn quelmark_agkr(R)}{fn quelmark_try_rushdrain}").err), 427);

  RequestSettings fake;
  fake.m_bFakeResultSets = true;
  r = Translate(session, "{fn quelmark_rpo(E)}{fn quelmark_prepare}SELECT 1", fake);
  ASSERT_FALSE(r.err);
  EXPECT_EQ(r.rows.m_byRPO, 'S');
  EXPECT_FALSE(r.rows.m_bFakeResultSets);
}

}  // namespace
}  // namespace quelmarksql
