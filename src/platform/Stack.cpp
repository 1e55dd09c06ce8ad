#include "platform/Stack.h"

// Placeholder until symbolised capture lands: no frames.
namespace qm {
std::vector<StackFrame> CaptureStack(int, int) { return {}; }
}  // namespace qm
