/*
 * Composes the texts of driver, database and security errors and of warnings, and joins several
 * errors into one. The error makers lead to formatErrorArgs, which ties a message to the captured
 * stack and the cause; preserveSpecialError then makes the result match the sentinels of the
 * errors it came from. Some functions recognise an error by its text alone, so the "[Version"
 * start and the database tag are part of the contract between them. The last part reduces a stack
 * to its code units, using a mutex-guarded list of namespaces that are named by source file.
 */
#include "quelmarksql/errors/ErrorUtil.h"

#include "hwquelgss/MinorStatus.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/Context.h"
#include "quelmarksql/base/Log.h"
#include "quelmarksql/errors/Messages.h"
#include "quelmarksql/errors/SQLState.h"
#include "quelmarksql/errors/SpecialError.h"

namespace quelmarksql {
namespace {

// The qualified function name of a demangled frame without return type,
// template arguments and parameters; anonymous namespaces dropped.
std::string QualifiedName(std::string_view fn) {
  std::string s;
  s.reserve(fn.size());
  // This marker has to go before the scan below, which would take its '(' for the start of the
  // parameters.
  static constexpr std::string_view kAnon = "(anonymous namespace)::";
  for (std::size_t i = 0; i < fn.size();) {
    if (fn.substr(i, kAnon.size()) == kAnon) {
      i += kAnon.size();
      continue;
    }
    s += fn[i++];
  }
  // "std::vector<int> quelmarksql::unitOf(x)" is read as "std::vector", the template arguments are
  // skipped, the space discards what was collected, and the '(' ends the scan with
  // "quelmarksql::unitOf".
  std::string out;
  int angle = 0;
  for (char c : s) {
    if (c == '<') {
      ++angle;
    } else if (c == '>') {
      // A '>' without an open '<', as in "operator->", must not take the depth below zero, or the
      // rest of the name would be dropped.
      if (angle > 0) --angle;
    } else if (angle == 0) {
      if (c == '(') break;
      if (c == ' ') {
        out.clear();  // what came before was a return type
        continue;
      }
      out += c;
    }
  }
  return out;
}

// "std", "qm" and "testing" must match in full, while "__" is a prefix, so "__gnu_cxx" counts as
// runtime.
bool IsRuntimeUnit(std::string_view unit) {
  return unit == "std" || unit == "qm" || unit.rfind("__", 0) == 0 || unit == "testing";
}

}  // namespace

std::string minorStatusText(std::uint32_t uMinor) {
  const std::string* text = hwquelgss::MinorStatusText(uMinor);
  if (text == nullptr || text->empty()) return "UNKNOWN MINORSTATUS CODE";
  return *text;
}

std::string formatStackLines(std::span<const qm::StackFrame> frames) {
  std::string out;
  // The line break leads each line, so the result can be appended straight to a message, and no
  // frames give an empty string.
  for (const qm::StackFrame& f : frames) qm::Appendf(out, "\n at %v %v:%v", f.function, f.file, f.line);
  return out;
}

// noinline keeps this function a stack frame of its own, which the skip count given to
// CaptureStack relies on.
__attribute__((noinline)) std::string formatStackTrace(std::string_view sCause, std::string_view sMessage) {
  std::string out(sMessage);
  out += formatStackLines(qm::CaptureStack(1, 64));
  if (!sCause.empty()) {
    out += "\nCaused by ";
    out += sCause;
  }
  return out;
}

namespace {

// The text of formatStackTrace, made on the first Text() call: the stack is
// kept as addresses until then, so an error that is built and dropped (a
// check that passes, a probe that fails as expected) reads no debug
// information at all. The cause is kept whole and asked for its text then.
class StackTracedError final : public qm::ErrorObject {
 public:
  StackTracedError(std::string sMessage, qm::CapturedStack stack, qm::Error errCause)
      : m_sMessage(std::move(sMessage)), m_stack(std::move(stack)), m_errCause(std::move(errCause)) {}
  const std::string& Text() const override {
    // Threads sharing the error build the text once, and latecomers wait for it. If building
    // throws, the flag stays unset, and the next call starts afresh because the first step assigns
    // rather than appends.
    std::call_once(m_once, [this] {
      m_sText = m_sMessage;
      m_sText += formatStackLines(m_stack.Frames());
      if (m_errCause && !m_errCause.Text().empty()) {
        m_sText += "\nCaused by ";
        m_sText += m_errCause.Text();
      }
      // The text now holds all that was needed from the stack and the cause, so both are released.
      m_stack = qm::CapturedStack();
      m_errCause = qm::Error();
    });
    return m_sText;
  }
  // The message alone: reading an error's code or state from it builds no
  // stack text.
  std::string_view Head() const override { return m_sMessage; }

 private:
  // Being const, the message can be read by Head() without the once flag, even while another
  // thread builds the text.
  const std::string m_sMessage;
  mutable std::once_flag m_once;
  mutable std::string m_sText;
  mutable qm::CapturedStack m_stack;
  mutable qm::Error m_errCause;
};

}  // namespace

__attribute__((noinline)) qm::Error formatErrorArgs(const qm::Error& errCause, std::string_view sFormat,
                                                    std::span<const qm::FmtArg> args) {
  std::string text = args.empty() ? std::string(sFormat) : qm::SprintfArgs(sFormat, args);
  // Frames from this function outwards, as formatStackTrace's callers get.
  const qm::Error made(std::make_shared<StackTracedError>(std::move(text), qm::CapturedStack::Capture(0, 64), errCause));
  // The new error comes first because its text is the one kept; the cause is listed for its
  // sentinels.
  const qm::Error list[] = {made, errCause};
  return preserveSpecialError(list);
}

// NewDriverError recognises such a text by its "[Version" start, so that start must not change
// alone.
std::string driverErrorHead(std::string_view sVersion, SessionTag tag, const ErrorDescriptor& desc) {
  return qm::Sprintf("[Version %v] [Session %v] [Quelmark SQL Driver] [Error %v] [SQLState %v] %v", sVersion,
                     tag.uSessionNumber, desc.ErrorCode(), desc.SQLState(), desc.Message());
}

__attribute__((noinline)) qm::Error constructDriverError(SessionTag tag, const qm::Error& errCause,
                                                         const ErrorDescriptor& desc) {
  // The head goes in as an argument, so a '%' in the message is not read as a format.
  return formatError(errCause, "%v", driverErrorHead(GetVersionNumber(), tag, desc));
}

__attribute__((noinline)) qm::Error makeDriverError(SessionTag tag, const qm::Error& errCause,
                                                    const ErrorDescriptor& desc, qm::SourceLocation where) {
  TraceScope trace(hasLog(tag, LOG_TRACE), where);
  // Log texts are composed only behind the log checks, so a session without these log bits doesn't
  // pay for them.
  if (trace) trace.Enter(qm::Sprintf("makeDriverError nErrorCode=%v %v", desc.ErrorCode(), tag.String()));
  qm::Error err = constructDriverError(tag, errCause, desc);
  if (hasLog(tag, LOG_DEBUG)) {
    logMsg(LOG_TAG_DRIVER, "DEBUG", qm::Sprintf("makeDriverError: %v %v", tag.String(), err), where);
  }
  return err;
}

__attribute__((noinline)) qm::Error NewDriverError(SessionTag tag, const qm::Error& errPrior,
                                                   const ErrorDescriptor& desc) {
  if (!errPrior) return constructDriverError(tag, qm::Error(), desc);
  // Database and security errors made here start with "[Version" too, so they are also followed by
  // the new error instead of becoming its cause.
  if (errPrior.Text().rfind("[Version", 0) == 0) {
    return concatErrors(errPrior, "Followed by ", constructDriverError(tag, qm::Error(), desc));
  }
  return constructDriverError(tag, errPrior, desc);
}

// The result is plain text, so unlike an error's its stack lines are made at once, on every call.
__attribute__((noinline)) std::string makeDriverWarning(SessionTag tag, const ErrorDescriptor& desc) {
  return formatStackTrace("", qm::Sprintf("[Version %v] [Session %v] [Quelmark SQL Driver] [Warning %v] [SQLState %v] %v",
                                          GetVersionNumber(), tag.uSessionNumber, desc.ErrorCode(), desc.SQLState(),
                                          desc.Message()));
}

qm::Error makeBadConnectionError(SessionTag tag, const qm::Error& errCause, const ErrorDescriptor& desc,
                                 qm::SourceLocation where) {
  TraceScope trace(hasLog(tag, LOG_TRACE), where);
  if (trace) trace.Enter(qm::Sprintf("makeBadConnectionError %v nErrorCode=%v", tag.String(), desc.ErrorCode()));
  const qm::Error made = makeDriverError(tag, errCause, desc);
  // The driver error supplies the text; the second element only adds the match.
  const qm::Error list[] = {made, qm::ErrBadConnection()};
  qm::Error err = preserveSpecialError(list);
  if (trace) trace.Leave(qm::Sprintf("makeBadConnectionError %v err=%v", tag.String(), err));
  return err;
}

namespace {
// The tag of the texts of the database's errors and warnings.
constexpr std::string_view kDatabaseTag = "[Quelmark Database]";
}  // namespace

// The text names neither version nor session and carries no stack lines.
std::string formatDatabaseWarning(SessionTag, std::uint16_t uWarningCode, std::uint16_t uErrorInfo,
                                  std::string_view sWarningMsg) {
  return qm::Sprintf("%v [Warning %v] [SQLState %v] %v", kDatabaseTag, uWarningCode,
                     SQLStateFromCode(uWarningCode, uErrorInfo), sWarningMsg);
}

// isDatabaseError looks for the tag on the first line; it stands before the message, so a message
// of several lines can't push it down.
std::string databaseErrorHead(std::string_view sVersion, SessionTag tag, std::uint16_t uErrorCode,
                              std::uint16_t uErrorInfo, std::string_view sErrorMsg) {
  return qm::Sprintf("[Version %v] [Session %v] %v [Error %v] [SQLState %v] %v", sVersion, tag.uSessionNumber,
                     kDatabaseTag, uErrorCode, SQLStateFromCode(uErrorCode, uErrorInfo), sErrorMsg);
}

qm::Error formatDatabaseError(SessionTag tag, const qm::Error& errCause, std::uint16_t uErrorCode,
                              std::uint16_t uErrorInfo, std::string_view sErrorMsg) {
  return formatError(errCause, "%v", databaseErrorHead(GetVersionNumber(), tag, uErrorCode, uErrorInfo, sErrorMsg));
}

// The result points into the error's own text and must not outlive it. If the error has a cause,
// the "Caused by" part is included.
std::string_view stackLinesOf(const qm::Error& err) {
  const std::string_view text = err.Text();
  const std::string_view head = err.HeadText();
  if (text.substr(0, head.size()) != head) return {};
  return text.substr(head.size());
}

bool isDatabaseError(const qm::Error& err) {
  if (!err) return false;
  const std::string_view s = err.Text();
  // Causes and stack lines come after a line break, so a driver error merely caused by a database
  // error doesn't count as one.
  return s.substr(0, s.find('\n')).find(kDatabaseTag) != std::string_view::npos;
}

// The codes are written in hexadecimal: major 13 and minor 255 give "[Error 0xD/0xFF]".
qm::Error makeChainedSecurityError(SessionTag tag, std::uint32_t major, std::uint32_t minor,
                                   const qm::Error& cause, qm::SourceLocation where) {
  TraceScope trace(hasLog(tag, LOG_TRACE), where);
  if (trace) trace.Enter(qm::Sprintf("makeChainedSecurityError %v", tag.String()));
  return formatError(cause, "[Version %v] [Session %v] [Quelmark Security] [Error 0x%X/0x%X] %v", GetVersionNumber(),
                     tag.uSessionNumber, major, minor, minorStatusText(minor));
}

qm::Error makeInterruptError(SessionTag tag, const qm::Error& errContext, bool bAbortSent) {
  if (!errContext) return qm::Error();
  // The deadline is tested first, so an error matching both sentinels is reported as a passed
  // deadline.
  if (errContext.Is(qm::ErrDeadlineExceeded())) return makeDriverError(tag, errContext, bAbortSent ? E_531 : E_317);
  if (errContext.Is(qm::ErrCanceled())) return makeDriverError(tag, errContext, E_530);
  return qm::Error();
}

qm::Error concatErrors(const qm::Error& errFirst, std::string_view sTransition, const qm::Error& errSecond) {
  if (!errFirst) return errSecond;
  if (!errSecond) return errFirst;
  std::string text = errFirst.Text();
  text += '\n';
  text += sTransition;
  text += errSecond.Text();
  // The joined text leads, and both originals follow only to pass on their sentinels.
  const qm::Error list[] = {qm::Error::New(std::move(text)), errFirst, errSecond};
  return preserveSpecialError(list);
}

void ErrorChain::Add(const qm::Error& err) {
  if (!err) return;
  // The bytes this part adds to the joined text, its line break and transition included.
  const std::size_t n = err.Text().size() + (m_aerrParts.empty() ? 0 : 1 + m_sTransition.size());
  // With a limit of 100 and "Followed by " (12 bytes), a first error of 60 bytes is kept; a second
  // of 30 adds 30 + 1 + 12 = 43, giving 103, and is left out. A third of 10 would fit, but is left
  // out as well, so the text shows an unbroken run from the first error on.
  if (m_aerrParts.empty() || (m_uOmitted == 0 && m_uTextBytes + n <= m_uMaxTextBytes)) {
    m_aerrParts.push_back(err);
    m_uTextBytes += n;
    return;
  }
  ++m_uOmitted;
  // A left-out error still passes on the sentinels it stands for.
  for (const qm::Error& special : knownSpecialErrors()) {
    if (!err.Is(special)) continue;
    // One carrier per sentinel is enough. An error just added for one sentinel is found here for
    // its others, so it isn't stored twice, and the list can't outgrow the number of known
    // sentinels.
    bool bHave = false;
    for (const qm::Error& e : m_aerrOmittedSpecial) bHave = bHave || e.Is(special);
    if (!bHave) m_aerrOmittedSpecial.push_back(err);
  }
}

qm::Error ErrorChain::Join() const {
  if (m_aerrParts.empty()) return qm::Error();
  if (m_aerrParts.size() == 1 && m_uOmitted == 0) return m_aerrParts.front();
  std::string text;
  // The extra 48 bytes cover the closing line beyond its transition: a line break, up to 20 digits
  // and the 22 characters of " more errors not shown".
  text.reserve(m_uTextBytes + m_sTransition.size() + 48);
  for (std::size_t i = 0; i < m_aerrParts.size(); ++i) {
    if (i > 0) {
      text += '\n';
      text += m_sTransition;
    }
    text += m_aerrParts[i].Text();
  }
  if (m_uOmitted > 0) {
    text += '\n';
    text += m_sTransition;
    qm::Appendf(text, "%v more %v not shown", m_uOmitted, m_uOmitted == 1 ? "error" : "errors");
  }
  std::vector<qm::Error> list;
  list.reserve(1 + m_aerrParts.size() + m_aerrOmittedSpecial.size());
  list.push_back(qm::Error::New(std::move(text)));
  list.insert(list.end(), m_aerrParts.begin(), m_aerrParts.end());
  list.insert(list.end(), m_aerrOmittedSpecial.begin(), m_aerrOmittedSpecial.end());
  return preserveSpecialError(list);
}

qm::Error ErrorChain::Take() {
  qm::Error err = Join();
  Clear();
  return err;
}

// The transition and the size limit stay, so the chain can be used again.
void ErrorChain::Clear() {
  m_aerrParts.clear();
  m_uTextBytes = 0;
  m_uOmitted = 0;
  m_aerrOmittedSpecial.clear();
}

// Two errors "A" and "B" give the lines "Error 1 of 2: A" and "Error 2 of 2: B".
qm::Error enumerateErrors(std::span<const qm::Error> errs) {
  std::string text;
  const std::size_t n = errs.size();
  for (std::size_t i = 0; i < n; ++i) {
    if (i > 0) text += '\n';
    if (n > 1) qm::Appendf(text, "Error %v of %v: ", i + 1, n);
    text += errs[i].Text();
  }
  std::vector<qm::Error> list;
  list.reserve(n + 1);
  list.push_back(qm::Error::New(std::move(text)));
  list.insert(list.end(), errs.begin(), errs.end());
  return preserveSpecialError(list);
}

namespace {

// Namespaces whose frames are named by their source file (registered by the
// front doors at start-up).
std::mutex g_mutexUnitsByFile;
// Takes no lock itself: callers must hold g_mutexUnitsByFile for as long as they use the list.
std::vector<std::string>& unitsByFile() {
  static std::vector<std::string>& v = *new std::vector<std::string>;
  return v;
}

// The outermost namespace of a frame's function, "" for none.
std::string unitOf(std::string_view sFunction) {
  // "quelmarksql::concatErrors(...)" gives "quelmarksql" and "main" gives "". A class outside any
  // namespace counts as the unit of its methods.
  const std::string name = QualifiedName(sFunction);
  const std::size_t dot = name.find("::");
  if (dot == std::string::npos || dot == 0) return "";
  return name.substr(0, dot);
}

// The mutex is not recursive, so this must not be called with it held.
bool isUnitNamedByFile(std::string_view unit) {
  std::lock_guard<std::mutex> lock(g_mutexUnitsByFile);
  for (const std::string& u : unitsByFile())
    if (u == unit) return true;
  return false;
}

}  // namespace

// Search and insertion share one lock, so two threads can't both add the same name. A repeated
// name is ignored.
void nameStackUnitByFile(std::string_view sUnit) {
  std::lock_guard<std::mutex> lock(g_mutexUnitsByFile);
  for (const std::string& u : unitsByFile())
    if (u == sUnit) return;
  unitsByFile().emplace_back(sUnit);
}

// Frames are expected innermost first. Units A, B, A, C from the inside out give C, B, A.
std::string simpleHwStackOf(std::span<const qm::StackFrame> frames, std::string_view sSep) {
  std::vector<std::string> units;  // outermost first
  for (const qm::StackFrame& f : frames) {
    std::string unit = unitOf(f.function);
    if (unit.empty() || IsRuntimeUnit(unit)) continue;
    if (isUnitNamedByFile(unit)) {
      // Without a known file the frame is dropped, as its namespace alone would not tell the unit.
      if (f.file.empty() || f.file == "?") continue;
      unit = f.file;
    }
    // A path keeps its last two parts: "/src/errors/ErrorUtil.cpp" becomes "errors/ErrorUtil.cpp".
    // A path with one slash stays whole, and the test for last > 0 keeps last - 1 from wrapping
    // round.
    const std::size_t last = unit.rfind('/');
    if (last != std::string::npos && last > 0) {
      const std::size_t before = unit.rfind('/', last - 1);
      if (before != std::string::npos) unit = unit.substr(before + 1);
    }
    if (unit.empty()) continue;
    // A unit keeps the place of its innermost frame; its frames further out add nothing.
    bool seen = false;
    for (const std::string& u : units) seen = seen || u == unit;
    if (!seen) units.insert(units.begin(), unit);
  }
  std::string out;
  for (std::size_t i = 0; i < units.size(); ++i) {
    if (i > 0) out += sSep;
    out += units[i];
  }
  return out;
}

// Only the units matter here, so the frames are named from the symbol tables
// (a full capture would read the debug information of every unit on the
// stack, at every process's first logon); only the frames of a unit named by
// file read a line table.
__attribute__((noinline)) std::string simpleHwStack(std::string_view sSep) {
  // The filter has to agree with the naming test in simpleHwStackOf, or a frame to be named by
  // file would arrive without one and be dropped.
  return simpleHwStackOf(
      qm::CaptureStackSymbols(1, 64, [](std::string_view sFunction) { return isUnitNamedByFile(unitOf(sFunction)); }),
      sSep);
}

}  // namespace quelmarksql
