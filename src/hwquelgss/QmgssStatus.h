// The outcome record of every security-package operation, the texts of its
// two codes, the package's error values, its version bytes and the logging
// interface through which the package writes its lines.
//
// A QmgssStatus follows the GSS-API convention: Major says which class of
// failure happened, Minor names the exact cause in the package's own code
// space (see MinorStatusConst.h), Err carries a readable text with the call
// stack and any underlying cause.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/Error.h"
#include "platform/Format.h"
#include "platform/SourceLocation.h"

namespace hwquelgss {

struct QmgssStatus {
  std::uint32_t Major = 0;
  std::uint32_t Minor = 0;
  qm::Error Err;

  // %v: "{Major Minor Err}" with both codes in decimal.
  void FormatTo(qm::FmtState& st) const;
};

// The package version, fixed for the build: 20.0.0.0.
inline constexpr std::uint8_t HwQuelGSSMajorVersion = 20;
inline constexpr std::uint8_t HwQuelGSSMinorVersion = 0;
inline constexpr std::uint8_t HwQuelGSSMaintVersion = 0;
inline constexpr std::uint8_t HwQuelGSSEfixVersion = 0;

// The logging interface of the package; the session implements it. Callers
// ask Has*Log before composing a line. The location names the caller of the
// logging operation.
class QmgssLogger {
 public:
  virtual ~QmgssLogger() = default;
  virtual void DebugLog(std::string_view s, qm::SourceLocation where = qm::SourceLocation::Current()) = 0;
  virtual bool HasDebugLog() const = 0;
  virtual bool HasTimingLog() const = 0;
  virtual bool HasTraceLog() const = 0;
  virtual void TimingLog(std::string_view s, qm::SourceLocation where = qm::SourceLocation::Current()) = 0;
  virtual void TraceLog(std::string_view s, qm::SourceLocation where = qm::SourceLocation::Current()) = 0;
};

// Debug line through a logger that may be absent; composes nothing when
// debug logging is off.
template <class... A>
void qmgssDebugf(QmgssLogger* logger, std::string_view format, const A&... args) {
  if (logger != nullptr && logger->HasDebugLog()) logger->DebugLog(qm::Sprintf(format, args...));
}

// Writes "> enter <name>" on construction and "< leave <name>" on every way
// out when trace logging is on.
class QmgssTrace {
 public:
  QmgssTrace(QmgssLogger* logger, std::string_view name) : logger_(logger), name_(name) {
    if (logger_ != nullptr && logger_->HasTraceLog()) logger_->TraceLog(std::string("> enter ").append(name_));
  }
  ~QmgssTrace() {
    if (logger_ != nullptr && logger_->HasTraceLog()) logger_->TraceLog(std::string("< leave ").append(name_));
  }
  QmgssTrace(const QmgssTrace&) = delete;
  QmgssTrace& operator=(const QmgssTrace&) = delete;

 private:
  QmgssLogger* logger_;
  std::string_view name_;
};

// "majorStatus=%d (0x%X) " followed by the bracketed texts of the calling
// error, the routine error and every supplementary bit set. Only Major is read.
std::string formatMajorStatusErrOnly(const QmgssStatus& status);
// "minorStatus=%d (0x%X) <SEVERITY>: <text>". Only Minor is read.
std::string formatMinorStatusErrOnly(const QmgssStatus& status);
// The major text, one space, the minor text.
std::string formatQmgssStatusErrOnly(const QmgssStatus& status);
// "<file>:<line> <major text> <minor text>" with the caller's location.
std::string formatQmgssStatus(const QmgssStatus& status, qm::SourceLocation where = qm::SourceLocation::Current());

// A new error whose text is `message`, then one "\n at <function> <file>:<line>"
// per frame of the caller's stack (at most 64 frames, starting with the
// caller of qmgssError), then "\nCaused by " and the cause's text when
// `cause` is set.
qm::Error qmgssError(const qm::Error& cause, std::string_view message);
// As qmgssError, with the stack starting `skip` frames further out (for
// helpers that make errors on behalf of their caller).
qm::Error qmgssErrorSkip(int skip, const qm::Error& cause, std::string_view message);

// A status {major, minor} whose Err is made by qmgssError from the status
// text, with `cause`; the stack starts at the caller of qmgssStatus.
QmgssStatus qmgssStatus(std::uint32_t major, std::uint32_t minor, const qm::Error& cause = qm::Error());

}  // namespace hwquelgss
