// Major status codes of the security package (GSS-API values) and the
// major-status text table.
//
// A major status holds a calling error in bits 24 to 31, a routine error in
// bits 16 to 23 and one supplementary bit each in bits 0 to 15. The front
// also returns three majors of its own that do not follow this layout.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace hwquelgss {

inline constexpr std::uint32_t CALLING_ERROR_MASK = 0xFF000000;
inline constexpr std::uint32_t ROUTINE_ERROR_MASK = 0x00FF0000;
inline constexpr std::uint32_t GSS_C_CALLING_ERROR_OFFSET = 24;
inline constexpr std::uint32_t GSS_C_ROUTINE_ERROR_OFFSET = 16;
inline constexpr std::uint32_t GSS_C_SUPPLEMENTARY_OFFSET = 0;

inline constexpr std::uint32_t GSS_S_COMPLETE = 0;

// Calling errors.
inline constexpr std::uint32_t GSS_S_CALL_INACCESSIBLE_READ = 1u << GSS_C_CALLING_ERROR_OFFSET;
inline constexpr std::uint32_t GSS_S_CALL_INACCESSIBLE_WRITE = 2u << GSS_C_CALLING_ERROR_OFFSET;
inline constexpr std::uint32_t GSS_S_CALL_BAD_STRUCTURE = 3u << GSS_C_CALLING_ERROR_OFFSET;

// Routine errors.
inline constexpr std::uint32_t GSS_S_BAD_MECH = 1u << GSS_C_ROUTINE_ERROR_OFFSET;
inline constexpr std::uint32_t GSS_S_BAD_NAME = 2u << GSS_C_ROUTINE_ERROR_OFFSET;
inline constexpr std::uint32_t GSS_S_BAD_NAMETYPE = 3u << GSS_C_ROUTINE_ERROR_OFFSET;
inline constexpr std::uint32_t GSS_S_BAD_BINDINGS = 4u << GSS_C_ROUTINE_ERROR_OFFSET;
inline constexpr std::uint32_t GSS_S_BAD_STATUS = 5u << GSS_C_ROUTINE_ERROR_OFFSET;
inline constexpr std::uint32_t GSS_S_BAD_MIC = 6u << GSS_C_ROUTINE_ERROR_OFFSET;
inline constexpr std::uint32_t GSS_S_BAD_SIG = GSS_S_BAD_MIC;
inline constexpr std::uint32_t GSS_S_NO_CRED = 7u << GSS_C_ROUTINE_ERROR_OFFSET;
inline constexpr std::uint32_t GSS_S_NO_CONTEXT = 8u << GSS_C_ROUTINE_ERROR_OFFSET;
inline constexpr std::uint32_t GSS_S_DEFECTIVE_TOKEN = 9u << GSS_C_ROUTINE_ERROR_OFFSET;
inline constexpr std::uint32_t GSS_S_DEFECTIVE_CREDENTIAL = 10u << GSS_C_ROUTINE_ERROR_OFFSET;
inline constexpr std::uint32_t GSS_S_CREDENTIALS_EXPIRED = 11u << GSS_C_ROUTINE_ERROR_OFFSET;
inline constexpr std::uint32_t GSS_S_CONTEXT_EXPIRED = 12u << GSS_C_ROUTINE_ERROR_OFFSET;
inline constexpr std::uint32_t GSS_S_FAILURE = 13u << GSS_C_ROUTINE_ERROR_OFFSET;
inline constexpr std::uint32_t GSS_S_BAD_QOP = 14u << GSS_C_ROUTINE_ERROR_OFFSET;
inline constexpr std::uint32_t GSS_S_UNAUTHORIZED = 15u << GSS_C_ROUTINE_ERROR_OFFSET;
inline constexpr std::uint32_t GSS_S_UNAVAILABLE = 16u << GSS_C_ROUTINE_ERROR_OFFSET;
inline constexpr std::uint32_t GSS_S_DUPLICATE_ELEMENT = 17u << GSS_C_ROUTINE_ERROR_OFFSET;
inline constexpr std::uint32_t GSS_S_NAME_NOT_MN = 18u << GSS_C_ROUTINE_ERROR_OFFSET;
// The package's own addition to the routine errors.
inline constexpr std::uint32_t GSS_S_CONTINUE = 19u << GSS_C_ROUTINE_ERROR_OFFSET;

// Supplementary bits.
inline constexpr std::uint32_t GSS_S_CONTINUE_NEEDED = 1u << 0;
inline constexpr std::uint32_t GSS_S_DUPLICATE_TOKEN = 1u << 1;
inline constexpr std::uint32_t GSS_S_OLD_TOKEN = 1u << 2;
inline constexpr std::uint32_t GSS_S_UNSEQ_TOKEN = 1u << 3;
inline constexpr std::uint32_t GSS_S_GAP_TOKEN = 1u << 4;
inline constexpr std::uint32_t GSS_S_SUPPL_UNUSED_BIT5 = 1u << 5;
inline constexpr std::uint32_t GSS_S_SUPPL_UNUSED_BIT15 = 1u << 15;

// Majors of the security front that do not follow the layout.
inline constexpr std::uint32_t DAVUDOR_BADPARM_FAIL = 1201;
inline constexpr std::uint32_t DAVUDOR_MECHUNAVAILABLE = 1215;
inline constexpr std::uint32_t DAVUDOR_CHARSETNOTSUPP = 1216;

// The text of one field value of a major status (a routine error shifted
// left by 16, a calling error shifted left by 24, a supplementary bit as
// itself), or nullptr when the table has none.
const std::string* MajorStatusText(std::uint32_t key);
// The whole table (39 entries), in key order.
const std::vector<std::pair<std::uint32_t, std::string>>& MajorStatusTable();

}  // namespace hwquelgss
