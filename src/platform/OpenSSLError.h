// The texts of the TLS and crypto library's error queue of the calling
// thread: one place that reads them, for every user of the library.
#pragma once

#include <string>
#include <string_view>

#include "platform/Error.h"

namespace qm {

// Every queued error of this thread in the library's own words, oldest
// first, joined by "; "; empty when none is queued. The queue is left empty.
std::string OpenSSLErrorText();
// An error reading `sWhat`, followed by ": " and OpenSSLErrorText() when the
// queue holds any.
Error OpenSSLError(std::string_view sWhat);

}  // namespace qm
