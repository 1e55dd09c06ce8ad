// The driver's version text, printed in every error and sent in the
// configuration request.
#pragma once

#include <string>

namespace quelmarksql {

// "20.0.63" unless a host sets another (non-empty) one when it creates a
// connection. Readers see the old or the new text whole.
std::string GetVersionNumber();
void SetVersionNumber(std::string version);

}  // namespace quelmarksql
