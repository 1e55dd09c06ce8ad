// Reading the numeric code and the SQLSTATE back out of an error text, and
// the SQLSTATE that the driver reports for a database error code.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/Error.h"

namespace quelmarksql {

// The number of the first "[Error <digits>]" group of the error's full text;
// 0 when there is none, when the digits do not fit a signed 64-bit number,
// or for no error (whose text is "<nil>").
std::int64_t GetErrorCode(const qm::Error& errInput);
// The same, for a text.
std::int64_t GetErrorCodeFromText(std::string_view sText);

// The word of the first "[SQLState <word>]" group of the error's full text;
// "HY000" when there is none.
std::string GetSQLState(const qm::Error& errInput);
std::string GetSQLStateFromText(std::string_view sText);

// The SQLSTATE of a database error code: the table's value, "HY000" for a
// code outside the table, and for the "38000" codes "38" followed by the
// last three decimal digits of the error info.
std::string SQLStateFromCode(std::uint16_t uErrorCode, std::uint16_t uErrorInfo);

// The number of database error codes in the table (249).
std::size_t SQLStateTableSize();

namespace detail {
// Start-up: compile the read-back patterns and fill the code table.
void buildReadBackPatterns();
void buildSQLStateMap();
}  // namespace detail

}  // namespace quelmarksql
