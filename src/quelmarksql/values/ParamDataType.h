// A parameter type declared in the request text by the quelmark_parameter
// directive; escape processing produces it and bind conversion honours it.
#pragma once

#include <cstdint>
#include <map>

namespace quelmarksql {

// The data type a quelmark_parameter directive declares for one parameter.
struct escParamDataTypeMetadata {
  std::uint16_t m_uCookedDataType = 0;  // the database's data type code
  std::uint16_t m_uIntervalDigits = 0;  // leading-field digits of an interval type
  std::uint64_t m_uByteCount = 0;       // maximum length of character, byte, JSON, dataset types
  std::uint8_t m_uPrecision = 0;        // DECIMAL precision
  std::uint8_t m_uScale = 0;            // DECIMAL scale, or fractional-second digits
  bool operator==(const escParamDataTypeMetadata&) const = default;
};

// Declarations by parameter number (from 1; any integer may appear).
using ParameterDataTypes = std::map<std::int64_t, escParamDataTypeMetadata>;

}  // namespace quelmarksql
