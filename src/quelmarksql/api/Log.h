// The front doors' face of the driver core: the log.
//
// One log for the whole library: lines on standard output, each written
// whole before another thread's line begins, "<local time> [<task label>]
// <TAG>-<CATEGORY> <file>:<line> <text>". Callers test the log bits before they compose a line. No line
// carries a secret: a secret value is written as its name and length, and a
// URL with its user information and query values hidden.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "platform/Context.h"
#include "platform/SourceLocation.h"

namespace quelmarksql::api {

// Log bits, as hosts pass them and the "log" connection parameter holds them.
inline constexpr std::uint64_t LOG_TRACE = 1;   // "> enter " and "< leave " lines
inline constexpr std::uint64_t LOG_DEBUG = 2;   // DEBUG lines and their hex dumps
inline constexpr std::uint64_t LOG_DUMP = 4;    // hex dumps of protocol messages
inline constexpr std::uint64_t LOG_TIMING = 8;  // TIMING lines

// Component tags: the driver core, and the binding and ODBC layer.
inline constexpr std::string_view LOG_TAG_DRIVER = "HWSQL";
inline constexpr std::string_view LOG_TAG_BINDING = "HUBWIRE";

// Writes one line. `where` is the place the line names: the caller of the
// function that writes the line (pass your own `where` on).
void LogMsg(std::string_view sTag, std::string_view sCategory, std::string_view s,
            qm::SourceLocation where = qm::SourceLocation::Current());
// A line and the hex dump of `aby` under it (HexDump's layout), written
// together. Never pass a block that holds a secret.
void LogMsgWithDump(std::string_view sTag, std::string_view sCategory, std::string_view s,
                    std::span<const std::uint8_t> aby, qm::SourceLocation where = qm::SourceLocation::Current());
// The same, nothing written once pStop has ended (the dump stops there).
void LogMsgWithDump(std::string_view sTag, std::string_view sCategory, std::string_view s,
                    std::span<const std::uint8_t> aby, const qm::Context* pStop,
                    qm::SourceLocation where = qm::SourceLocation::Current());
// The running task's label, "hwroutine N".
std::string RoutineName();
// The hex-and-text layout of a block (16 bytes a line); empty for no bytes.
// Never pass a block that holds a secret.
std::string HexDump(std::span<const std::uint8_t> aby);
// The same, stopped once pStop has ended (see hexDump).
std::string HexDump(std::span<const std::uint8_t> aby, const qm::Context* pStop);

// How a secret value appears in a line: "<name> len=<byte count>".
std::string SecretForLog(std::string_view sName, std::string_view sValue);
// A URL as a line may show it: user information and query values hidden.
std::string RedactURLForLog(std::string_view sURL);
// True for a connection-parameter key whose value is a secret ("password",
// "logdata", "http_proxy_password", "https_proxy_password"; "pwd" as
// connection strings spell the password).
bool IsSecretParam(std::string_view sKey);
// A connection-parameter value as a line may show it: a secret key's value
// by its length only; any value that holds user information of a URL
// ("scheme://user:password@host") redacted; any other value as it is.
std::string ParamValueForLog(std::string_view sKey, std::string_view sValue);
// A connection-parameter JSON object with every value as ParamValueForLog
// shows it; a text that is not a JSON object by its length only.
std::string ConnectParamsForLog(std::string_view sConnectParams);

}  // namespace quelmarksql::api
