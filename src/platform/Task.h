// Task labels: every thread gets a decimal task number, unique among living
// threads for its whole life, described by a header "hwroutine N [running]:".
#pragma once

#include <cstdint>
#include <string>

namespace qm {

std::uint64_t CurrentTaskNumber();
// The run time's description of the running task, beginning "hwroutine N ".
std::string CurrentTaskHeader();

}  // namespace qm
