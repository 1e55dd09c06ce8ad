// Column attributes: the display size, which the statement's result
// metadata does not hold directly, and the answer of one attribute.
#pragma once

#include <cstdint>
#include <string>

#include "hubwire/odbc/handles/OdbcHandles.h"
#include "hubwire/odbc/types/OdbcTypes.h"

namespace hubwire::odbc {

// SQL_DESC_DISPLAY_SIZE of a column: for character types its maximum
// character count, for numbers, dates, times and intervals a fixed width
// by type (not by precision or scale), for every other type (binary ones
// among them) the column's length in bytes.
std::int64_t getDisplaySize(SQLSMALLINT nSQLType, std::int64_t nColumnLength, std::uint64_t uMaxCharacterCount);

// One attribute of a result column as SQLColAttribute answers it (and the
// implementation row descriptor with it): a number, a text, or nothing for
// an identifier without an answer.
struct ColumnAttributeAnswer {
  enum class Kind { None, Number, Text };
  Kind kind = Kind::None;
  std::int64_t n = 0;
  std::string s;
};
// The answer for column ColumnNumber (checked by the caller) of a statement
// view of getStatementEx.
ColumnAttributeAnswer columnAttribute(const Statement& st, SQLUSMALLINT ColumnNumber, SQLUSMALLINT FieldIdentifier);

}  // namespace hubwire::odbc
