// Log lines of the ODBC layer. Every ODBC operation starts from the bits of
// QUELMARK_ODBC_LOG (read afresh on each call) and ORs in the bits of each
// handle it validates; bit 1 writes TRACE lines, 2 DEBUG lines, 8 TIMING
// lines, all through the binding layer's log writer (tag HUBWIRE).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "hubwire/common/Handles.h"
#include "hubwire/odbc/types/OdbcConstants.h"
#include "hubwire/odbc/types/OdbcTypes.h"
#include "platform/Format.h"
#include "platform/SourceLocation.h"

namespace hubwire::odbc {

inline constexpr std::uint64_t ODBC_LOG_TRACE = 1;
inline constexpr std::uint64_t ODBC_LOG_DEBUG = 2;
inline constexpr std::uint64_t ODBC_LOG_TIMING = 8;

// getEnvOdbcLogLevel: QUELMARK_ODBC_LOG as a decimal unsigned 64-bit number;
// 0 when unset or not a decimal number, all bits when beyond the range.
std::uint64_t getEnvOdbcLogLevel();
// The same rule for a given text (tests).
std::uint64_t parseOdbcLogLevel(const char* pcValue);

inline bool traceOn(std::uint64_t uLog) { return (uLog & ODBC_LOG_TRACE) != 0; }
inline bool debugOn(std::uint64_t uLog) { return (uLog & ODBC_LOG_DEBUG) != 0; }

// DEBUG and TRACE lines formatted only when their bit is on, naming the
// place that asked for them: debugf(uLog, "x=%v", x); tracef(uLog, ...).
template <class... A>
struct debugf {
  debugf(std::uint64_t uLog, std::string_view sFormat, const A&... args,
         qm::SourceLocation where = qm::SourceLocation::Current()) {
    if (debugOn(uLog)) logLine(uLog, ODBC_LOG_DEBUG, "DEBUG", qm::Sprintf(sFormat, args...), where);
  }
};
template <class... A>
debugf(std::uint64_t, std::string_view, const A&...) -> debugf<A...>;

template <class... A>
struct tracef {
  tracef(std::uint64_t uLog, std::string_view sFormat, const A&... args,
         qm::SourceLocation where = qm::SourceLocation::Current()) {
    if (traceOn(uLog)) logLine(uLog, ODBC_LOG_TRACE, "TRACE", qm::Sprintf(sFormat, args...), where);
  }
};
template <class... A>
tracef(std::uint64_t, std::string_view, const A&...) -> tracef<A...>;

// The "> enter " / "< leave " lines of one traced operation. The text is
// made by `text()` (name and arguments, without "nRet"), only when traced:
// the entry line by the bits at construction, the leave line by the bits of
// `uLog` at the way out (the caller widens them as it validates handles).
//
//   std::uint64_t uLog = getEnvOdbcLogLevel();
//   TraceCall trace(uLog, [&] { return qm::Sprintf("SQLCancel hstmt=%v", handleNumber(hstmt)); });
//   ...
//   return trace.Return(SQL_SUCCESS);
//
// A call that leaves without Return (an exception) writes its leave line
// with nRet=-1 (SQL_ERROR).
template <class Text>
class TraceCall {
 public:
  TraceCall(std::uint64_t& uLog, Text text, qm::SourceLocation where = qm::SourceLocation::Current())
      : m_uLog(uLog), m_text(std::move(text)), m_where(where) {
    if (traceOn(m_uLog)) logLine(m_uLog, ODBC_LOG_TRACE, "TRACE", "> enter " + m_text(), m_where);
  }
  TraceCall(const TraceCall&) = delete;
  TraceCall& operator=(const TraceCall&) = delete;
  ~TraceCall() {
    if (!m_bReturned) leave(SQL_ERROR);
  }
  SQLRETURN Return(SQLRETURN nRet) {
    m_bReturned = true;
    leave(nRet);
    return nRet;
  }

 private:
  void leave(SQLRETURN nRet) {
    if (traceOn(m_uLog))
      logLine(m_uLog, ODBC_LOG_TRACE, "TRACE", "< leave " + m_text() + " nRet=" + FormatRet(nRet), m_where);
  }
  std::uint64_t& m_uLog;
  Text m_text;
  qm::SourceLocation m_where;
  bool m_bReturned = false;
};

}  // namespace hubwire::odbc
