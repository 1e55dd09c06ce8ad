// How many texts the calling thread has formatted (qm::Sprintf, qm::Appendf
// and their Args forms): lets a test show that a road builds no text, such as
// log lines while the log is off.
#pragma once

#include <cstdint>

namespace qm {

std::uint64_t FormattedTextCount() noexcept;

}  // namespace qm
