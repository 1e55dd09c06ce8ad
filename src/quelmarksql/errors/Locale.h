// The driver core's load-time tables and the process locale.
//
// When the library starts (qm::EnsureStarted), the driver core fills its
// package-wide tables once, in stage qm::StartupStage::DriverTables, in the
// order of load_order below; an owner of another table registers its
// qm::StartupStep with that table's number. The tables are read-only after
// start-up and read from any thread without locks.
//
// The message catalogue itself (Messages.h) is built by static
// initialisation in declaration order, before start-up runs; the catalogue
// step re-checks every template then and stops the process on a malformed one.
#pragma once

#include <map>
#include <string>
#include <string_view>

namespace re2 {
class RE2;
}

namespace quelmarksql {

namespace load_order {
// Orders within qm::StartupStage::DriverTables, in the sequence the tables are made.
inline constexpr int kCrlCache = 10;                            // g_crlCache
inline constexpr int kRegexNonAlphaNumeric = 20;                // patterns::regexNonAlphaNumeric
inline constexpr int kRegexBackslashAsterisk = 30;              // patterns::regexBackslashAsterisk
inline constexpr int kHwRuntime = 40;                           // G_sHwRuntime
inline constexpr int kRegexPortRange = 50;                      // patterns::regexPortRange
inline constexpr int kHostNameRotations = 60;                   // g_mapHostNameRotations
inline constexpr int kRegexErrorCode = 70;                      // regexErrorCode (SQLState.cpp)
inline constexpr int kRegexSQLState = 80;                       // regexSQLState (SQLState.cpp)
inline constexpr int kRegexRushfillInsertValuesStatement = 90;  // bulk-load INSERT pattern
inline constexpr int kWriteFileEscFuncNames = 100;              // mapWriteFileEscFuncNames
inline constexpr int kJpnLocale = 110;                          // G_bJpnLocale
inline constexpr int kCatalogue = 120;                          // message catalogue check
inline constexpr int kEscapeClausePatterns = 130;               // reD .. reESCAPE
inline constexpr int kEscapeFunctionPatterns = 140;             // reATAN2 .. reYEAR
inline constexpr int kDirectivePatterns = 150;                  // reQUELMARK_AGKR .. reQUELMARK_WRITE_CSV
inline constexpr int kTLSNameTables = 160;                      // TLSNames.h
inline constexpr int kRegexHttpHeader = 170;                    // patterns::regexHttpHeader
inline constexpr int kOIDCMetadataCache = 180;                  // g_mapOIDCMetadataCache
inline constexpr int kOIDNames = 190;                           // the OID name map
inline constexpr int kMapErrorCodeToSQLState = 200;             // SQLState.cpp
inline constexpr int kKnownSpecialErrors = 210;                 // knownSpecialErrors
inline constexpr int kReNonDigits = 220;                        // patterns::reNonDigits
inline constexpr int kHandleMaps = 230;                         // g_mapConnHandles, g_mapRowsHandles
inline constexpr int kReWhiteSpace = 240;                       // patterns::reWhiteSpace
inline constexpr int kBigIntegers = 250;                        // BIG_ONE, BIG_TEN
inline constexpr int kHostTypes = 260;                          // T_byteSlice .. T_string
inline constexpr int kFakeColumnScanTypes = 270;                // s_atFakeColumnScanTypes
inline constexpr int kQuelmarkValueType = 280;                  // T_QuelmarkValue
inline constexpr int kTokenCache = 290;                         // g_mapTokenCache
}  // namespace load_order

// The process locale text: the value of the first of LC_ALL, LC_CTYPE, LANG
// and LANGUAGE that is set and not empty; empty when none is.
std::string getLocale();

// True when the locale text begins with "ja_JP" (byte for byte, so case
// counts): ja_JP, ja_JP.UTF-8 and ja_JP.eucJP qualify; ja, ja-JP and JA_JP do not.
bool isJapaneseLocale(std::string_view sLocale);

// Operating-system and processor words ("linux amd64").
extern const char* const G_sHwPlatform;
// The tool chain's version text, a blank and G_sHwPlatform; set at start-up.
const std::string& G_sHwRuntime();

// Compiled patterns, built at start-up (valid once qm::EnsureStarted() has
// run; an accessor called earlier starts the library). Include <re2/re2.h>
// in the .cpp that uses them.
namespace patterns {
const re2::RE2& regexNonAlphaNumeric();    // "[\W]"
const re2::RE2& regexBackslashAsterisk();  // "\\\*"
const re2::RE2& regexPortRange();          // "^([0-9]{1,5})(?:-([0-9]{1,5}))?$": groups first and last port
const re2::RE2& regexHttpHeader();         // "^HTTP/[0-9.]+ ([0-9]+) (.*)$": groups status code and reason
const re2::RE2& reNonDigits();             // "\D+"
const re2::RE2& reWhiteSpace();            // "\s+"
}  // namespace patterns

// File-exporter type to the directive that names it in E_548:
// 1 "QUELMARK_WRITE_CSV", 2 "QUELMARK_WRITE_PARQUET".
const std::map<int, std::string>& mapWriteFileEscFuncNames();

namespace detail {
// Start-up steps; exposed for tests.
void setJpnLocaleFromEnvironment();
void checkCatalogue();
}  // namespace detail

}  // namespace quelmarksql
