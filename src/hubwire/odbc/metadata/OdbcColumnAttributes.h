// Column attributes that the statement's result metadata does not hold
// directly.
#pragma once

#include <cstdint>

#include "hubwire/odbc/types/OdbcTypes.h"

namespace hubwire::odbc {

// SQL_DESC_DISPLAY_SIZE of a column: for character types its maximum
// character count, for numbers, dates, times and intervals a fixed width
// by type (not by precision or scale), for every other type (binary ones
// among them) the column's length in bytes.
std::int64_t getDisplaySize(SQLSMALLINT nSQLType, std::int64_t nColumnLength, std::uint64_t uMaxCharacterCount);

}  // namespace hubwire::odbc
