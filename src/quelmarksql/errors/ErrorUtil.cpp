#include "quelmarksql/errors/ErrorUtil.h"

#include "hwquelgss/MinorStatus.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/Context.h"
#include "quelmarksql/base/Log.h"
#include "quelmarksql/errors/Messages.h"
#include "quelmarksql/wire/ProtocolNames.h"
#include "quelmarksql/session/QuelmarkConnection.h"
#include "quelmarksql/errors/SQLState.h"

namespace quelmarksql {
namespace {

std::mutex g_versionMutex;
std::string g_sVersionNumber = "20.0.63";


std::uint32_t SessionOf(const QuelmarkConnection* con) { return con ? con->m_uSessionNumber : 0; }

std::uint16_t Be16(std::span<const std::uint8_t> b, std::size_t at) {
  return static_cast<std::uint16_t>((b[at] << 8) | b[at + 1]);
}

std::uint32_t Be32(std::span<const std::uint8_t> b, std::size_t at) {
  return (static_cast<std::uint32_t>(b[at]) << 24) | (static_cast<std::uint32_t>(b[at + 1]) << 16) |
         (static_cast<std::uint32_t>(b[at + 2]) << 8) | b[at + 3];
}

struct ParsedParcel {
  std::uint16_t uFlavor = 0;
  std::uint16_t uErrorInfo = 0;
  std::uint16_t uErrorCode = 0;
  std::string_view sMessage;
  std::string sProblem;  // empty when the parcel is well formed
};

// Reads header and body; every length is checked against the bytes given
// before anything behind it is read.
ParsedParcel ParseErrorParcel(std::span<const std::uint8_t> aby) {
  ParsedParcel p;
  if (aby.size() < 4) {
    p.sProblem = qm::Sprintf("%v bytes given, fewer than a parcel header", aby.size());
    return p;
  }
  const std::uint16_t uRawFlavor = Be16(aby, 0);
  p.uFlavor = uRawFlavor & 0x7FFF;
  std::size_t uHeader = 4;
  std::uint64_t uParcelLength = Be16(aby, 2);
  if (uRawFlavor & 0x8000) {
    uHeader = 8;
    if (aby.size() < 8) {
      p.sProblem = qm::Sprintf("%v bytes given, fewer than a long parcel header", aby.size());
      return p;
    }
    uParcelLength = Be32(aby, 4);
  }
  if (uParcelLength > aby.size()) {
    p.sProblem = qm::Sprintf("parcel length %v exceeds the %v bytes given", uParcelLength, aby.size());
    return p;
  }
  if (uParcelLength < uHeader + 8) {
    p.sProblem = qm::Sprintf("parcel length %v leaves no room for the error fields", uParcelLength);
    return p;
  }
  const std::span<const std::uint8_t> body = aby.subspan(uHeader, uParcelLength - uHeader);
  p.uErrorInfo = Be16(body, 2);
  p.uErrorCode = Be16(body, 4);
  const std::size_t uMessageLength = Be16(body, 6);
  if (uMessageLength > body.size() - 8) {
    p.sProblem = qm::Sprintf("message length %v exceeds the %v bytes left in the parcel", uMessageLength,
                             body.size() - 8);
    return p;
  }
  p.sMessage = std::string_view(reinterpret_cast<const char*>(body.data() + 8), uMessageLength);
  return p;
}

// The qualified function name of a demangled frame without return type,
// template arguments and parameters; anonymous namespaces dropped.
std::string QualifiedName(std::string_view fn) {
  std::string s;
  s.reserve(fn.size());
  static constexpr std::string_view kAnon = "(anonymous namespace)::";
  for (std::size_t i = 0; i < fn.size();) {
    if (fn.substr(i, kAnon.size()) == kAnon) {
      i += kAnon.size();
      continue;
    }
    s += fn[i++];
  }
  std::string out;
  int angle = 0;
  for (char c : s) {
    if (c == '<') {
      ++angle;
    } else if (c == '>') {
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

bool IsRuntimeUnit(std::string_view unit) {
  return unit == "std" || unit == "qm" || unit.rfind("__", 0) == 0 || unit == "testing";
}

}  // namespace

std::string GetVersionNumber() {
  std::lock_guard<std::mutex> lock(g_versionMutex);
  return g_sVersionNumber;
}

void SetVersionNumber(std::string version) {
  if (version.empty()) return;
  std::lock_guard<std::mutex> lock(g_versionMutex);
  g_sVersionNumber = std::move(version);
}

std::string minorStatusText(std::uint32_t uMinor) {
  const std::string* text = hwquelgss::MinorStatusText(uMinor);
  if (text == nullptr || text->empty()) return "UNKNOWN MINORSTATUS CODE";
  return *text;
}

std::string formatStackLines(std::span<const qm::StackFrame> frames) {
  std::string out;
  for (const qm::StackFrame& f : frames) qm::Appendf(out, "\n at %v %v:%v", f.function, f.file, f.line);
  return out;
}

__attribute__((noinline)) std::string formatStackTrace(std::string_view sCause, std::string_view sMessage) {
  std::string out(sMessage);
  out += formatStackLines(qm::CaptureStack(1, 64));
  if (!sCause.empty()) {
    out += "\nCaused by ";
    out += sCause;
  }
  return out;
}

__attribute__((noinline)) qm::Error formatErrorArgs(const qm::Error& errCause, std::string_view sFormat,
                                                    std::span<const qm::FmtArg> args) {
  const std::string text = args.empty() ? std::string(sFormat) : qm::SprintfArgs(sFormat, args);
  const qm::Error made = qm::Error::New(formatStackTrace(errCause ? errCause.Text() : std::string(), text));
  const qm::Error list[] = {made, errCause};
  return preserveSpecialError(list);
}

__attribute__((noinline)) qm::Error constructDriverError(const QuelmarkConnection* con, const qm::Error& errCause,
                                                         const ErrorDescriptor& desc) {
  return formatError(errCause, "[Version %v] [Session %v] [Quelmark SQL Driver] [Error %v] [SQLState %v] %v",
                     GetVersionNumber(), SessionOf(con), desc.ErrorCode(), desc.SQLState(), desc.Message());
}

__attribute__((noinline)) qm::Error makeDriverError(const QuelmarkConnection* con, const qm::Error& errCause,
                                                    const ErrorDescriptor& desc, qm::SourceLocation where) {
  TraceScope trace(hasLog(con, LOG_TRACE), where);
  if (trace) trace.Enter(qm::Sprintf("makeDriverError nErrorCode=%v %v", desc.ErrorCode(), con->String()));
  qm::Error err = constructDriverError(con, errCause, desc);
  if (hasLog(con, LOG_DEBUG)) {
    logMsg(LOG_TAG_DRIVER, "DEBUG", qm::Sprintf("makeDriverError: %v %v", con->String(), err), where);
  }
  return err;
}

__attribute__((noinline)) qm::Error NewDriverError(const QuelmarkConnection* con, const qm::Error& errPrior,
                                                   const ErrorDescriptor& desc) {
  if (!errPrior) return constructDriverError(con, qm::Error(), desc);
  if (errPrior.Text().rfind("[Version", 0) == 0) {
    return concatErrors(errPrior, "Followed by ", constructDriverError(con, qm::Error(), desc));
  }
  return constructDriverError(con, errPrior, desc);
}

__attribute__((noinline)) std::string makeDriverWarning(const QuelmarkConnection* con, const ErrorDescriptor& desc) {
  return formatStackTrace("", qm::Sprintf("[Version %v] [Session %v] [Quelmark SQL Driver] [Warning %v] [SQLState %v] %v",
                                          GetVersionNumber(), SessionOf(con), desc.ErrorCode(), desc.SQLState(),
                                          desc.Message()));
}

qm::Error makeBadConnectionError(const QuelmarkConnection* con, const qm::Error& errCause, const ErrorDescriptor& desc,
                                 qm::SourceLocation where) {
  TraceScope trace(hasLog(con, LOG_TRACE), where);
  if (trace) trace.Enter(qm::Sprintf("makeBadConnectionError %v nErrorCode=%v", con->String(), desc.ErrorCode()));
  const qm::Error made = makeDriverError(con, errCause, desc);
  const qm::Error list[] = {made, qm::ErrBadConnection()};
  qm::Error err = preserveSpecialError(list);
  if (trace) trace.Leave(qm::Sprintf("makeBadConnectionError %v err=%v", con->String(), err));
  return err;
}

std::string formatDatabaseWarning(const QuelmarkConnection*, std::uint16_t uWarningCode, std::uint16_t uErrorInfo,
                                  std::string_view sWarningMsg) {
  return qm::Sprintf("[Quelmark Database] [Warning %v] [SQLState %v] %v", uWarningCode,
                     SQLStateFromCode(uWarningCode, uErrorInfo), sWarningMsg);
}

qm::Error formatDatabaseError(const QuelmarkConnection* con, const qm::Error& errCause, std::uint16_t uErrorCode,
                              std::uint16_t uErrorInfo, std::string_view sErrorMsg) {
  return formatError(errCause, "[Version %v] [Session %v] [Quelmark Database] [Error %v] [SQLState %v] %v",
                     GetVersionNumber(), SessionOf(con), uErrorCode, SQLStateFromCode(uErrorCode, uErrorInfo),
                     sErrorMsg);
}

qm::Error makeChainedDatabaseError(const QuelmarkConnection* con, const qm::Error& errCause,
                                   std::span<const std::uint8_t> abyParcelHeader, qm::SourceLocation where) {
  TraceScope trace(hasLog(con, LOG_TRACE), where);
  if (trace) trace.Enter(qm::Sprintf("makeChainedDatabaseError %v", con->String()));
  const ParsedParcel p = ParseErrorParcel(abyParcelHeader);
  qm::Error err;
  if (p.sProblem.empty()) {
    err = formatDatabaseError(con, errCause, p.uErrorCode, p.uErrorInfo, p.sMessage);
  } else {
    err = formatError(errCause, "Malformed database error parcel of flavor %v: %v", p.uFlavor, p.sProblem);
  }
  if (hasLog(con, LOG_DEBUG)) {
    logMsg(LOG_TAG_DRIVER, "DEBUG",
           qm::Sprintf("makeChainedDatabaseError: %v %v %v", con->String(), flavorName(p.uFlavor), err), where);
  }
  return err;
}

qm::Error makeChainedSecurityError(const QuelmarkConnection* con, std::uint32_t major, std::uint32_t minor,
                                   const qm::Error& cause, qm::SourceLocation where) {
  TraceScope trace(hasLog(con, LOG_TRACE), where);
  if (trace) trace.Enter(qm::Sprintf("makeChainedSecurityError %v", con->String()));
  return formatError(cause, "[Version %v] [Session %v] [Quelmark Security] [Error 0x%X/0x%X] %v", GetVersionNumber(),
                     SessionOf(con), major, minor, minorStatusText(minor));
}

qm::Error makeInterruptError(const QuelmarkConnection* con, const qm::Error& errContext, bool bAbortSent) {
  if (!errContext) return qm::Error();
  if (errContext.Is(qm::ErrDeadlineExceeded())) return makeDriverError(con, errContext, bAbortSent ? E_531 : E_317);
  if (errContext.Is(qm::ErrCanceled())) return makeDriverError(con, errContext, E_530);
  return qm::Error();
}

qm::Error concatErrors(const qm::Error& errFirst, std::string_view sTransition, const qm::Error& errSecond) {
  if (!errFirst) return errSecond;
  if (!errSecond) return errFirst;
  std::string text = errFirst.Text();
  text += '\n';
  text += sTransition;
  text += errSecond.Text();
  const qm::Error list[] = {qm::Error::New(std::move(text)), errFirst, errSecond};
  return preserveSpecialError(list);
}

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
std::vector<std::string>& unitsByFile() {
  static std::vector<std::string>& v = *new std::vector<std::string>;
  return v;
}

bool isUnitNamedByFile(std::string_view unit) {
  std::lock_guard<std::mutex> lock(g_mutexUnitsByFile);
  for (const std::string& u : unitsByFile())
    if (u == unit) return true;
  return false;
}

}  // namespace

void nameStackUnitByFile(std::string_view sUnit) {
  std::lock_guard<std::mutex> lock(g_mutexUnitsByFile);
  for (const std::string& u : unitsByFile())
    if (u == sUnit) return;
  unitsByFile().emplace_back(sUnit);
}

std::string simpleHwStackOf(std::span<const qm::StackFrame> frames, std::string_view sSep) {
  std::vector<std::string> units;  // outermost first
  for (const qm::StackFrame& f : frames) {
    const std::string name = QualifiedName(f.function);
    const std::size_t dot = name.find("::");
    if (dot == std::string::npos || dot == 0) continue;
    std::string unit = name.substr(0, dot);
    if (IsRuntimeUnit(unit)) continue;
    if (isUnitNamedByFile(unit)) {
      if (f.file.empty() || f.file == "?") continue;
      unit = f.file;
    }
    const std::size_t last = unit.rfind('/');
    if (last != std::string::npos && last > 0) {
      const std::size_t before = unit.rfind('/', last - 1);
      if (before != std::string::npos) unit = unit.substr(before + 1);
    }
    if (unit.empty()) continue;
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

__attribute__((noinline)) std::string simpleHwStack(std::string_view sSep) {
  return simpleHwStackOf(qm::CaptureStack(1, 64), sSep);
}

}  // namespace quelmarksql
