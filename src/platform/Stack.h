// Call-stack capture with symbolic frames (qualified function name, source
// file base name, line), for error texts and the log.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace qm {

struct StackFrame {
  std::string function;  // qualified name without parameters or template arguments; "?" when unknown
  std::string file;      // base name of the source file; "?" when unknown
  int line = 0;          // 0 when unknown
};

// The frames of the calling thread, innermost first, beginning with the
// caller of CaptureStack and leaving out `skip` further frames, at most
// `maxFrames` (and never more than 64) of them. A function inlined into its
// caller counts as a frame of its own, so `skip` does not depend on the
// optimiser. Frames of code without debug information carry the symbol name
// (with its parameter list), file "?" and line 0. Thread-safe.
std::vector<StackFrame> CaptureStack(int skip = 0, int maxFrames = 64);

// The frames of the calling thread named from the modules' symbol tables
// only, for texts that need to know whose code each frame runs but not where:
// one frame per call on the machine stack (a function inlined into its caller
// shows as that caller), `function` the demangled symbol with its parameter
// list ("?" where no symbol covers the address), `line` 0, and `file` "?"
// unless `wantFile` accepts the function: then the base name of the source
// file compiled into the unit that holds the function ("?" without debug
// information; for a function defined in a header, the file that included
// it). `skip` and `maxFrames` (at most 64) count these frames. Reads no
// other debug information, so even the first capture of a process stays
// cheap. `wantFile` runs without the stack service's lock. Thread-safe.
std::vector<StackFrame> CaptureStackSymbols(int skip, int maxFrames,
                                            const std::function<bool(std::string_view)>& wantFile);

// The same stack taken in two steps: Capture only walks the frames and keeps
// their addresses (no symbol, file or line is read), Frames names them when
// asked, as CaptureStack would have at the capture. An error that may never
// be shown keeps one of these instead of its text. Addresses of a library
// unloaded in between name no frame ("?").
class CapturedStack {
 public:
  CapturedStack() = default;
  // The frames of the calling thread, as CaptureStack(skip, maxFrames).
  static CapturedStack Capture(int skip = 0, int maxFrames = 64);
  std::vector<StackFrame> Frames() const;
  bool Empty() const { return m_aPcs.empty(); }

 private:
  std::vector<std::uintptr_t> m_aPcs;
  int m_nSkip = 0;
  int m_nMaxFrames = 0;
};

// How many stacks the calling thread has walked (CaptureStack,
// CaptureStackSymbols and CapturedStack::Capture): lets a test show that a
// road takes one stack for many errors made at one place.
std::uint64_t StackCaptureCount() noexcept;

}  // namespace qm
