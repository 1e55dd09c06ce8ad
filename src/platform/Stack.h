// Call-stack capture with symbolic frames (qualified function name, source
// file base name, line), for error texts and the log.
#pragma once

#include <string>
#include <vector>

namespace qm {

struct StackFrame {
  std::string function;  // qualified, demangled name; "?" when unknown
  std::string file;      // base name of the source file; "?" when unknown
  int line = 0;
};

// The frames of the calling thread, innermost first, starting `skip` frames
// above the caller of CaptureStack, at most `maxFrames` of them.
std::vector<StackFrame> CaptureStack(int skip = 0, int maxFrames = 64);

}  // namespace qm
