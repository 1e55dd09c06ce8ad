// Column attributes: the display size, which the statement's result
// metadata does not hold directly, and the answer of one attribute.
#pragma once

#include <cstdint>
#include <string>

#include "hubwire/odbc/handles/OdbcHandles.h"
#include "hubwire/odbc/types/OdbcTypes.h"

namespace hubwire::odbc {

// The sizes of a result column, from its SQL type and what the server
// describes (byte count, precision, scale, character count), such that
// every value of the column's type the driver returns fits them: the column
// size (SQLDescribeCol, SQL_DESC_LENGTH), the display size (the longest
// text a value is read as) and the octet length (the most bytes a value
// takes in the column's default C type; for character data, its UTF-8
// text, which also holds its UTF-16 form).
//   character: its characters (a CHAR's whole field: the server pads it
//              with blanks to its byte count); 3 bytes a character
//   binary: its bytes; two hexadecimal digits a byte
//   DECIMAL, NUMERIC: the precision; a sign, the digits, a point and a 0
//              before it, the zeros after it of a scale above the precision
//              (decimalTextWidth)
//   a NUMBER described as SQL_DOUBLE: 40 digits in NUMBER_TEXT_WIDTH
//   FLOAT: 15 digits in DOUBLE_TEXT_WIDTH; the integers their digits and
//   a sign; dates, times and timestamps their text (with a zone's where
//   it has one), intervals theirs.
struct ColumnSizes {
  std::int64_t nColumnSize = 0;
  std::int64_t nDisplaySize = 0;
  std::int64_t nOctetLength = 0;
};
ColumnSizes columnSizes(SQLSMALLINT nSQLType, std::int64_t nByteCount, std::int64_t nPrecision, std::int64_t nScale,
                        std::uint64_t uMaxCharacterCount);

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
