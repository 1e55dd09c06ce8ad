// The driver's one log: lines on standard output, each written whole (one
// write at a time, finished before another thread's begins, also to a pipe
// that takes a long text in pieces): "<local time> [<task label>]
// <TAG>-<CATEGORY> <file>:<line> <text>".
// Callers test the log bits before composing a line (hasLog, TraceScope).
//
// Secrets never reach the log: a password, client secret, token, private key,
// logon data or key material is logged through secretForLog (name and
// length only), and a buffer holding one is never dumped.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "platform/Context.h"
#include "platform/SourceLocation.h"
#include "quelmarksql/base/SessionTag.h"

namespace quelmarksql {

// Component tags and categories of the line.
inline constexpr std::string_view LOG_TAG_DRIVER = "HWSQL";
inline constexpr std::string_view LOG_TAG_SECURITY = "QUELGSS";
inline constexpr std::string_view LOG_TAG_BINDING = "HUBWIRE";

// True when the session's log bits include `uBit` (never without a session).
inline bool hasLog(const SessionTag& tag, std::uint64_t uBit) { return tag.Has(uBit); }

// Writes one line. `where` is the location the line names: the place from
// which the function that writes the line was called. Operations that log
// take a `qm::SourceLocation where = qm::SourceLocation::Current()` default
// argument and pass it on; the default here names the logMsg call itself.
void logMsg(std::string_view sProduct, std::string_view sCategory, std::string_view s,
            qm::SourceLocation where = qm::SourceLocation::Current());
// The running task's label, "hwroutine N".
std::string routineName();
// A "DEBUG" or "DUMP" line with `s` (tag HWSQL), then the hex dump of `aby`
// as a second write. Never pass a buffer that holds a secret.
void debugLogHexDump(std::string_view s, std::span<const std::uint8_t> aby,
                     qm::SourceLocation where = qm::SourceLocation::Current());
void dumpLogHexDump(std::string_view s, std::span<const std::uint8_t> aby,
                    qm::SourceLocation where = qm::SourceLocation::Current());
// A line (category and tag as given) and the hex dump of `aby` under it,
// written together: no other thread's line comes between them.
void logMsgWithDump(std::string_view sProduct, std::string_view sCategory, std::string_view s,
                    std::span<const std::uint8_t> aby, qm::SourceLocation where = qm::SourceLocation::Current());
// The same, its dump made as hexDump(aby, pStop) makes it; nothing is
// written once pStop has ended (a dump cut short is not written).
void logMsgWithDump(std::string_view sProduct, std::string_view sCategory, std::string_view s,
                    std::span<const std::uint8_t> aby, const qm::Context* pStop,
                    qm::SourceLocation where = qm::SourceLocation::Current());
// The canonical hex-and-text layout (16 bytes a line), without the closing
// offset line; empty for no bytes.
std::string hexDump(std::span<const std::uint8_t> aby);
// The same, stopped once pStop has ended (asked every 65536 lines): the
// dump then ends with a line saying how many bytes it left out.
std::string hexDump(std::span<const std::uint8_t> aby, const qm::Context* pStop);

// The whole line logMsg writes, for the given moment (microseconds since the
// epoch, shown in local time) and task label.
std::string formatLogLine(std::int64_t nUnixMicros, std::string_view sTaskLabel, std::string_view sProduct,
                          std::string_view sCategory, qm::SourceLocation where, std::string_view s);
// "2026-12-14.08:05:53.120" in local time.
std::string formatLogTime(std::int64_t nUnixMicros);

// How a secret value appears in a log line: "<name> len=<byte count>".
std::string secretForLog(std::string_view sName, std::string_view sValue);

// Traced operations: "> enter <text>" on entry and "< leave <text>" on every
// way out, when `bOn` (usually hasLog(con, LOG_TRACE)). The entry line names
// `caller` (the operation's call site, taken from the operation's own
// `where` argument); the leave line names the place of the scope inside the
// operation. Usage:
//
//   qm::Error doThing(SessionTag con, int n,
//                     qm::SourceLocation where = qm::SourceLocation::Current()) {
//     TraceScope trace(hasLog(con, LOG_TRACE), where);
//     if (trace) trace.Enter(qm::Sprintf("doThing %v n=%v", con->String(), n));
//     ...
//     if (trace) trace.Leave(qm::Sprintf("doThing %v err=%v", con->String(), err));
//     return err;
//   }
//
// Without a Leave call the leave line repeats the entry text.
class TraceScope {
 public:
  explicit TraceScope(bool bOn, qm::SourceLocation caller, qm::SourceLocation here = qm::SourceLocation::Current(),
                      std::string_view sProduct = LOG_TAG_DRIVER)
      : m_bOn(bOn), m_caller(caller), m_here(here), m_sProduct(sProduct) {}
  TraceScope(const TraceScope&) = delete;
  TraceScope& operator=(const TraceScope&) = delete;
  ~TraceScope();

  explicit operator bool() const { return m_bOn; }
  void Enter(std::string sText);
  void Leave(std::string sText) { m_sLeave = std::move(sText); }

 private:
  bool m_bOn;
  bool m_bEntered = false;
  qm::SourceLocation m_caller;
  qm::SourceLocation m_here;
  std::string_view m_sProduct;
  std::string m_sEnter;
  std::string m_sLeave;
};

}  // namespace quelmarksql
