/*
 * Turns status codes into readable text and builds statuses whose Err carries that text with the
 * caller's stack. qmgssStatus formats both codes first, then has qmgssErrorSkip capture the frames
 * and attach the cause. The ErrOnly formatters read only the codes, so they can run while Err is
 * still empty.
 */
#include "hwquelgss/QmgssStatus.h"

#include "hwquelgss/MajorStatus.h"
#include "hwquelgss/MinorStatus.h"
#include "platform/Stack.h"

namespace hwquelgss {

void QmgssStatus::FormatTo(qm::FmtState& st) const {
  qm::Appendf(st.out, "{%v %v %v}", Major, Minor, Err);
}

std::string formatMajorStatusErrOnly(const QmgssStatus& status) {
  const std::uint32_t major = status.Major;
  std::string out = qm::Sprintf("majorStatus=%d (0x%X) ", major, major);
  auto bracket = [&out](const std::string* text, std::string_view fallback) {
    out += '[';
    if (text != nullptr) {
      out += *text;
    } else {
      out += fallback;
    }
    out += ']';
  };
  const std::uint32_t calling = major & CALLING_ERROR_MASK;
  if (calling != 0) bracket(MajorStatusText(calling), "UNKNOWN CALLING ERROR");
  // Written even when the routine part is 0, so the text has at least one bracket. A Major of 5
  // has bits 0 and 2 set and gets two more from the loop.
  bracket(MajorStatusText(major & ROUTINE_ERROR_MASK), "UNKNOWN MAJORSTATUS ERROR");
  for (int bit = 0; bit < 16; ++bit) {
    const std::uint32_t value = std::uint32_t{1} << bit;
    if ((major & value) != 0) bracket(MajorStatusText(value), "UNKNOWN MAJORSTATUS ERROR");
  }
  return out;
}

std::string formatMinorStatusErrOnly(const QmgssStatus& status) {
  const std::uint32_t minor = status.Minor;
  const std::string* text = MinorStatusText(minor);
  std::string_view severity = "ERROR";
  std::string_view words = "UNKNOWN MINORSTATUS CODE";
  // A code missing from the table keeps the ERROR defaults, whatever its top nibble says.
  if (text != nullptr) {
    words = *text;
    switch (minor >> MINOR_STATUS_TOP_NIBBLE_SHIFT) {
      case MINOR_STATUS_TOP_NIBBLE_QMRK:
        // Only 0 and 1 count as success in this group.
        severity = (minor == 0 || minor == 1) ? "SUCCESS" : "ERROR";
        break;
      case MINOR_STATUS_TOP_NIBBLE_SUCCESS:
        severity = "SUCCESS";
        break;
      case MINOR_STATUS_TOP_NIBBLE_WARNING:
        severity = "WARNING";
        break;
      default:
        severity = "ERROR";
        break;
    }
  }
  return qm::Sprintf("minorStatus=%d (0x%X) %s: %s", minor, minor, severity, words);
}

std::string formatQmgssStatusErrOnly(const QmgssStatus& status) {
  return formatMajorStatusErrOnly(status) + " " + formatMinorStatusErrOnly(status);
}

std::string formatQmgssStatus(const QmgssStatus& status, qm::SourceLocation where) {
  std::string_view file = where.file_name();
  if (auto slash = file.find_last_of('/'); slash != std::string_view::npos) file.remove_prefix(slash + 1);
  return qm::Sprintf("%s:%d %v", file, where.line_number(), formatQmgssStatusErrOnly(status));
}

// Inlining would remove a frame and shift the start of the stack by one, hence noinline here and
// on the callers below.
__attribute__((noinline)) qm::Error qmgssErrorSkip(int skip, const qm::Error& cause, std::string_view message) {
  constexpr int kMaxFrames = 64;
  std::string text(message);
  // One frame for this function itself, one for its public front.
  for (const qm::StackFrame& frame : qm::CaptureStack(skip + 1, kMaxFrames)) {
    qm::Appendf(text, "\n at %v %v:%v", frame.function, frame.file, frame.line);
  }
  qm::Error err = qm::Error::New(std::move(text));
  return cause ? err.CausedBy(cause) : err;
}

__attribute__((noinline)) qm::Error qmgssError(const qm::Error& cause, std::string_view message) {
  qm::Error err = qmgssErrorSkip(1, cause, message);
  // Keeps this frame on the stack during the call (no tail call), so the
  // captured stack starts at our caller.
  asm volatile("" ::: "memory");
  return err;
}

__attribute__((noinline)) QmgssStatus qmgssStatus(std::uint32_t major, std::uint32_t minor, const qm::Error& cause) {
  QmgssStatus status{major, minor, qm::Error()};
  // Built after the two codes are in place, since the message is made from them. The skip of 1
  // leaves out this function's own frame, so the stack starts at the caller.
  status.Err = qmgssErrorSkip(1, cause, formatQmgssStatusErrOnly(status));
  return status;
}

}  // namespace hwquelgss
