// Driver, database, security and interrupt error texts, warnings, and joins.
// Code and SQLSTATE are read back from the text (SQLState.h), never kept.
// The session an error names is given by its tag (SessionTag.h): a session
// passes itself; no session (the empty tag) is named as session 0.
//
// Makers that write log lines take a trailing `where` (defaulted to the call
// site) so that their lines name the place that raised the error.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/Error.h"
#include "platform/Format.h"
#include "platform/SourceLocation.h"
#include "platform/Stack.h"
#include "quelmarksql/base/SessionTag.h"
#include "quelmarksql/base/Version.h"
#include "quelmarksql/errors/ErrorDescriptor.h"

namespace quelmarksql {

// The message, a line " at <function> <file>:<line>" per frame of the
// caller's stack (at most 64), and "\nCaused by <sCause>" unless sCause is empty.
std::string formatStackTrace(std::string_view sCause, std::string_view sMessage);
qm::Error formatErrorArgs(const qm::Error& errCause, std::string_view sFormat, std::span<const qm::FmtArg> args);
// A plain driver error: the text (sFormat applied to the arguments; a text
// without arguments is taken unchanged), stack lines, and the cause's text
// after "Caused by "; matches the sentinels that the cause matches.
template <class... A>
qm::Error formatError(const qm::Error& errCause, std::string_view sFormat, const A&... args) {
  if constexpr (sizeof...(A) == 0) {
    return formatErrorArgs(errCause, sFormat, {});
  } else {
    const qm::FmtArg list[] = {qm::FmtArg(args)...};
    return formatErrorArgs(errCause, sFormat, list);
  }
}

// "[Version v] [Session n] [Quelmark SQL Driver] [Error c] [SQLState s] message"
// with stack and cause; no log lines.
qm::Error constructDriverError(SessionTag tag, const qm::Error& errCause, const ErrorDescriptor& desc);
// The start of constructDriverError's text, before its stack lines, naming
// the driver version sVersion (GetVersionNumber() when the error is made).
std::string driverErrorHead(std::string_view sVersion, SessionTag tag, const ErrorDescriptor& desc);
// The driver core's usual way to fail (an empty tag where no session
// exists); trace and debug lines by the session's log bits.
qm::Error makeDriverError(SessionTag tag, const qm::Error& errCause, const ErrorDescriptor& desc,
                          qm::SourceLocation where = qm::SourceLocation::Current());
// For the binding and ODBC layers: a prior driver-style error ("[Version"...)
// is followed by the new one ("Followed by "); any other becomes its cause.
qm::Error NewDriverError(SessionTag tag, const qm::Error& errPrior, const ErrorDescriptor& desc);
std::string makeDriverWarning(SessionTag tag, const ErrorDescriptor& desc);
// The driver error for `desc` that also matches qm::ErrBadConnection().
qm::Error makeBadConnectionError(SessionTag tag, const qm::Error& errCause, const ErrorDescriptor& desc,
                                 qm::SourceLocation where = qm::SourceLocation::Current());
std::string formatDatabaseWarning(SessionTag tag, std::uint16_t uWarningCode, std::uint16_t uErrorInfo,
                                  std::string_view sWarningMsg);
qm::Error formatDatabaseError(SessionTag tag, const qm::Error& errCause, std::uint16_t uErrorCode,
                              std::uint16_t uErrorInfo, std::string_view sErrorMsg);
// The start of formatDatabaseError's text, as driverErrorHead.
std::string databaseErrorHead(std::string_view sVersion, SessionTag tag, std::uint16_t uErrorCode,
                              std::uint16_t uErrorInfo, std::string_view sErrorMsg);
// The stack lines of an error made by formatError without a cause (its text
// after its head, each line with its leading line break); empty for an error
// whose text does not start with its head.
std::string_view stackLinesOf(const qm::Error& err);
// Whether the error is the database's own answer (formatDatabaseError's text
// on its first line): the request ended at the database, rather than in a
// time-out, a cancel, a lost line or an answer that could not be read.
bool isDatabaseError(const qm::Error& err);
// "[Version v] [Session n] [Quelmark Security] [Error 0xMAJOR/0xMINOR] <minor text>".
qm::Error makeChainedSecurityError(SessionTag tag, std::uint32_t major, std::uint32_t minor,
                                   const qm::Error& cause, qm::SourceLocation where = qm::SourceLocation::Current());
// E_531/E_317 for a passed deadline (abort sent or not), E_530 for a
// cancellation; no error for anything else.
qm::Error makeInterruptError(SessionTag tag, const qm::Error& errContext, bool bAbortSent);
// first + "\n" + transition + second, keeping both sides' sentinels; a
// missing side gives the other side itself.
qm::Error concatErrors(const qm::Error& errFirst, std::string_view sTransition, const qm::Error& errSecond);
// Many errors joined as successive concatErrors calls would join them, in
// linear time: the parts are kept and joined once. The text is bounded: once
// the joined parts would pass uMaxTextBytes, later errors are only counted (and their
// sentinels kept), and the joined text ends with a line naming how many were
// left out ("<transition><n> more errors not shown").
//
//   ErrorChain chain("Followed by ");
//   for (...) chain.Add(err);
//   qm::Error joined = chain.Take();   // none when nothing was added
class ErrorChain {
 public:
  static constexpr std::size_t kDefaultMaxTextBytes = 64 * 1024;

  explicit ErrorChain(std::string sTransition, std::size_t uMaxTextBytes = kDefaultMaxTextBytes)
      : m_sTransition(std::move(sTransition)), m_uMaxTextBytes(uMaxTextBytes) {}

  // Adds one error; none is ignored. The first error is always kept.
  void Add(const qm::Error& err);
  bool Empty() const { return m_aerrParts.empty(); }
  // Errors added (kept and left out).
  std::uint64_t Count() const { return m_aerrParts.size() + m_uOmitted; }
  // The joined error (the first part itself when it is the only error), or none.
  qm::Error Join() const;
  // Join, then the chain is empty again.
  qm::Error Take();
  void Clear();

 private:
  std::string m_sTransition;
  std::size_t m_uMaxTextBytes;
  std::vector<qm::Error> m_aerrParts;         // the errors whose text is kept
  std::size_t m_uTextBytes = 0;               // their joined text's length
  std::uint64_t m_uOmitted = 0;               // errors counted, not kept
  std::vector<qm::Error> m_aerrOmittedSpecial;  // left-out errors that carry a sentinel
};

// "Error i of n: " numbered lines (no numbering for one error).
qm::Error enumerateErrors(std::span<const qm::Error> errs);
// The first error, made to match every known sentinel that any present
// element matches (defined in SpecialError.cpp).
qm::Error preserveSpecialError(std::span<const qm::Error> errs);
// The code units of the caller's stack, outermost first, joined by sSep: a
// frame's unit is its function's outermost namespace, or its source file for
// a namespace registered with nameStackUnitByFile.
std::string simpleHwStack(std::string_view sSep);
void nameStackUnitByFile(std::string_view sUnit);

// The security package's text of a minor status, or "UNKNOWN MINORSTATUS CODE".
std::string minorStatusText(std::uint32_t uMinor);

// The pieces behind formatStackTrace and simpleHwStack, on given frames.
std::string formatStackLines(std::span<const qm::StackFrame> frames);
std::string simpleHwStackOf(std::span<const qm::StackFrame> frames, std::string_view sSep);

}  // namespace quelmarksql
