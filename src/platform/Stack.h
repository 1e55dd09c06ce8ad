// Call-stack capture with symbolic frames (qualified function name, source
// file base name, line), for error texts and the log.
#pragma once

#include <string>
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

}  // namespace qm
