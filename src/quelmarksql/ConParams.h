// The parsed connection parameters (built by ParseConParams). Never changed
// after parsing, so any thread reads them without a lock.
#pragma once

#include <cstdint>
#include <string>

namespace quelmarksql {

struct ConParams {
  std::uint64_t M_uLog = 0;  // log bits: 1 trace, 2 debug, 4 dump, 8 timing
  std::string M_sHostName;   // host, trimmed
};

}  // namespace quelmarksql
