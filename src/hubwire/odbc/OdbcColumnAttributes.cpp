#include "hubwire/odbc/OdbcColumnAttributes.h"

#include <algorithm>
#include <limits>

namespace hubwire::odbc {

std::int64_t getDisplaySize(SQLSMALLINT nSQLType, std::int64_t nColumnLength, std::uint64_t uMaxCharacterCount) {
  switch (nSQLType) {
    case 1:    // SQL_CHAR
    case 12:   // SQL_VARCHAR
    case -1:   // SQL_LONGVARCHAR
      return static_cast<std::int64_t>(
          std::min<std::uint64_t>(uMaxCharacterCount, std::numeric_limits<std::int64_t>::max()));
    case 2: return 47;    // SQL_NUMERIC
    case 3: return 40;    // SQL_DECIMAL
    case 4: return 11;    // SQL_INTEGER
    case 5: return 6;     // SQL_SMALLINT
    case 6: return 22;    // SQL_FLOAT
    case -6: return 4;    // SQL_TINYINT
    case -5: return 20;   // SQL_BIGINT
    case 91: return 10;   // SQL_TYPE_DATE
    case 92: return 18;   // SQL_TYPE_TIME
    case 93: return 29;   // SQL_TYPE_TIMESTAMP
    case 101: case 102: case 103: case 104: case 105: case 106: return 5;  // single-field intervals
    case 107: return 8;   // year to month
    case 108: return 8;   // day to hour
    case 109: return 11;  // day to minute
    case 110: return 24;  // day to second
    case 111: return 8;   // hour to minute
    case 112: return 21;  // hour to second
    case 113: return 18;  // minute to second
    default: return nColumnLength;
  }
}

}  // namespace hubwire::odbc
