// The driver's one log: lines on standard output, each written with one
// write: "<local time> [<task label>] <TAG>-<CATEGORY> <file>:<line> <text>".
// Callers test the log bits before composing a line.
#pragma once

#include <cstdint>
#include "platform/SourceLocation.h"
#include <span>
#include <string>
#include <string_view>

namespace quelmarksql {

inline constexpr std::uint64_t LOG_TRACE = 1;
inline constexpr std::uint64_t LOG_DEBUG = 2;
inline constexpr std::uint64_t LOG_DUMP = 4;
inline constexpr std::uint64_t LOG_TIMING = 8;

// `where` is the location the line names: by default the call site of
// logMsg; traced operations pass their own caller's location.
void logMsg(std::string_view sProduct, std::string_view sCategory, std::string_view s,
            qm::SourceLocation where = qm::SourceLocation::Current());
std::string routineName();
void debugLogHexDump(std::string_view s, std::span<const std::uint8_t> aby,
                     qm::SourceLocation where = qm::SourceLocation::Current());
void dumpLogHexDump(std::string_view s, std::span<const std::uint8_t> aby,
                    qm::SourceLocation where = qm::SourceLocation::Current());
// The canonical hex-and-text layout, without the closing offset line.
std::string hexDump(std::span<const std::uint8_t> aby);

}  // namespace quelmarksql
