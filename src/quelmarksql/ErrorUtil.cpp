/*
 * Turns driver, database and security failures into error values whose text carries the version,
 * session, code and a stack trace. The constructors that format a message go through
 * formatErrorArgs, which adds the stack and the cause's text and then passes the cause on beside
 * the new error. Warnings are plain strings instead. The version text is the only state shared
 * here and is guarded by a mutex.
 */
#include "quelmarksql/ErrorUtil.h"

#include <memory>
#include <mutex>

#include "platform/Stack.h"
#include "quelmarksql/QuelmarkConnection.h"

namespace quelmarksql {
namespace {

std::mutex g_versionMutex;
std::string g_sVersionNumber = "20.0.63";

std::uint32_t SessionOf(const QuelmarkConnection* con) { return con ? con->m_uSessionNumber : 0; }

}  // namespace

std::string GetVersionNumber() {
  // The copy is made under the lock, so a caller keeps its own text even if another thread then
  // sets a new version.
  std::lock_guard<std::mutex> lock(g_versionMutex);
  return g_sVersionNumber;
}

void SetVersionNumber(std::string version) {
  if (version.empty()) return;
  std::lock_guard<std::mutex> lock(g_versionMutex);
  g_sVersionNumber = std::move(version);
}

// The order is message, one line per stack frame, then the cause. The cause's text may already
// hold a stack and a further cause, so nested errors read from the outermost inward.
std::string formatStackTrace(std::string_view sCause, std::string_view sMessage) {
  std::string out(sMessage);
  for (const qm::StackFrame& f : qm::CaptureStack(1)) qm::Appendf(out, "\n at %v %v:%v", f.function, f.file, f.line);
  if (!sCause.empty()) {
    out += "\nCaused by ";
    out += sCause;
  }
  return out;
}

qm::Error formatErrorArgs(const qm::Error& errCause, std::string_view sFormat, std::span<const qm::FmtArg> args) {
  // Without arguments the format is taken literally, so a percent sign in a ready-made message
  // stays as it is.
  const std::string text = args.empty() ? std::string(sFormat) : qm::SprintfArgs(sFormat, args);
  const qm::Error made = qm::Error::New(formatStackTrace(errCause ? errCause.Text() : std::string(), text));
  // The new error must come first because preserveSpecialError takes its text from the first
  // entry.
  const qm::Error list[] = {made, errCause};
  return preserveSpecialError(list);
}

qm::Error constructDriverError(const QuelmarkConnection* con, const qm::Error& errCause, const ErrorDescriptor& desc) {
  return formatError(errCause, "[Version %v] [Session %v] [Quelmark SQL Driver] [Error %v] [SQLState %v] %v",
                     GetVersionNumber(), SessionOf(con), desc.ErrorCode(), desc.SQLState(), desc.Message());
}

qm::Error makeDriverError(const QuelmarkConnection* con, const qm::Error& errCause, const ErrorDescriptor& desc) {
  return constructDriverError(con, errCause, desc);
}

// A prior text that starts with "[Version" already has the shape of a finished driver, database or
// security error, so the new error is joined after it with "Followed by ". Any other prior error
// becomes the cause of the new one.
qm::Error NewDriverError(const QuelmarkConnection* con, const qm::Error& errPrior, const ErrorDescriptor& desc) {
  if (!errPrior) return constructDriverError(con, qm::Error(), desc);
  if (errPrior.Text().rfind("[Version", 0) == 0) {
    return concatErrors(errPrior, "Followed by ", constructDriverError(con, qm::Error(), desc));
  }
  return constructDriverError(con, errPrior, desc);
}

std::string makeDriverWarning(const QuelmarkConnection* con, const ErrorDescriptor& desc) {
  return formatStackTrace("", qm::Sprintf("[Version %v] [Session %v] [Quelmark SQL Driver] [Warning %v] [SQLState %v] %v",
                                          GetVersionNumber(), SessionOf(con), desc.ErrorCode(), desc.SQLState(),
                                          desc.Message()));
}

// Keeps the driver error's text unchanged and passes ErrBadConnection along as a second sentinel
// source, so the bad connection need not be recognized from the text.
qm::Error makeBadConnectionError(const QuelmarkConnection* con, const qm::Error& errCause, const ErrorDescriptor& desc) {
  const qm::Error made = makeDriverError(con, errCause, desc);
  return qm::ErrorKeepingSentinels(made.Text(), {&made, &qm::ErrBadConnection()});
}

std::string formatDatabaseWarning(const QuelmarkConnection*, std::uint16_t uWarningCode, std::uint16_t,
                                  std::string_view sWarningMsg) {
  return qm::Sprintf("[Quelmark Database] [Warning %v] [SQLState %v] %v", uWarningCode, "01000", sWarningMsg);
}

qm::Error formatDatabaseError(const QuelmarkConnection* con, const qm::Error& errCause, std::uint16_t uErrorCode,
                              std::uint16_t, std::string_view sErrorMsg) {
  return formatError(errCause, "[Version %v] [Session %v] [Quelmark Database] [Error %v] [SQLState %v] %v",
                     GetVersionNumber(), SessionOf(con), uErrorCode, "HY000", sErrorMsg);
}

qm::Error makeChainedDatabaseError(const QuelmarkConnection* con, const qm::Error& errCause,
                                   std::span<const std::uint8_t>) {
  return formatDatabaseError(con, errCause, 0, 0, "unparsed database error");
}

qm::Error makeChainedSecurityError(const QuelmarkConnection* con, std::uint32_t major, std::uint32_t minor,
                                   const qm::Error& cause) {
  return formatError(cause, "[Version %v] [Session %v] [Quelmark Security] [Error 0x%X/0x%X] %v", GetVersionNumber(),
                     SessionOf(con), major, minor, "UNKNOWN MINORSTATUS CODE");
}

// A null context error yields a null error, so without an interruption nothing is reported.
qm::Error makeInterruptError(const QuelmarkConnection* con, const qm::Error& errContext, bool) {
  return errContext ? formatError(errContext, "interrupted") : qm::Error();
}

qm::Error concatErrors(const qm::Error& errFirst, std::string_view sTransition, const qm::Error& errSecond) {
  return errFirst.Joined(sTransition, errSecond);
}

qm::Error enumerateErrors(std::span<const qm::Error> errs) {
  qm::Error out;
  // Starting from a null error, the fold keeps the order of the list, and an empty list yields a
  // null error.
  for (const qm::Error& e : errs) out = out.FollowedBy(e);
  return out;
}

// Only the first two entries count. An empty list or a null first error gives a null result, even
// when the second entry holds an error.
qm::Error preserveSpecialError(std::span<const qm::Error> errs) {
  if (errs.empty() || !errs[0]) return qm::Error();
  const qm::Error* first = &errs[0];
  const qm::Error* second = errs.size() > 1 ? &errs[1] : nullptr;
  return qm::ErrorKeepingSentinels(errs[0].Text(), {first, second});
}

std::string simpleHwStack(std::string_view) { return {}; }

}  // namespace quelmarksql
