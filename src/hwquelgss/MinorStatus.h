// The minor-status text table of the security package: 960 codes with
// their texts (the names of the codes are in MinorStatusConst.h).
//
// A minor status holds a severity in bits 28 to 31, an origin in bits 24
// to 27 (1 the security interface layer, 3 a mechanism, 4 the algorithm
// library) and a number unique across the package in bits 0 to 15. The
// codes 0x96C73A01 to 0x96C73AFA are the Kerberos library's error table.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace hwquelgss {

inline constexpr std::uint32_t MINOR_STATUS_TOP_NIBBLE_SHIFT = 28;
inline constexpr std::uint32_t MINOR_STATUS_TOP_NIBBLE_QMRK = 0x0;
inline constexpr std::uint32_t MINOR_STATUS_TOP_NIBBLE_SUCCESS = 0x2;
inline constexpr std::uint32_t MINOR_STATUS_TOP_NIBBLE_WARNING = 0xA;
inline constexpr std::uint32_t MINOR_STATUS_TOP_NIBBLE_ERROR = 0xE;

// The text of a minor code, or nullptr for a code outside the table (the
// callers then print "UNKNOWN MINORSTATUS CODE"). Safe from any thread.
const std::string* MinorStatusText(std::uint32_t minor);
// The whole table, in code order.
const std::vector<std::pair<std::uint32_t, std::string>>& MinorStatusTable();

}  // namespace hwquelgss
