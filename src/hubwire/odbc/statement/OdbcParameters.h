// Parameter values: SQLBindParameter records the application's buffer, C
// type, SQL type and length/indicator of one input parameter in the
// statement's APD and IPD (nothing is read then, neither the buffer nor the
// length/indicator: an application may bind pointers that become valid only
// by the time it executes); at each SQLExecute or SQLExecDirect,
// marshalParameterValues reads every bound length/indicator and buffer of
// the current APD into one row of host values for the request. Input
// parameters only: no output parameters, no data at execution, no
// parameter arrays.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "hubwire/common/Handles.h"
#include "hubwire/odbc/handles/OdbcCore.h"
#include "hubwire/odbc/handles/OdbcHandles.h"
#include "hubwire/odbc/types/OdbcTypes.h"

namespace hubwire::odbc {

// A parameter buffer is read up to this many bytes.
inline constexpr SQLLEN MAX_PARAMETER_BYTES = SQLLEN{1} << 30;

// copyValueFromApp: the value of one bound parameter now: nothing (NULL)
// for a null buffer, the SQL_NULL_DATA indicator or a C type that cannot be
// read (an interval among them: parameterValue converts it as its own
// kind); else a text, an integer, a double, bytes, or a typed value (NUMBER,
// and the date, time and timestamp texts). sFunctionName and ApiTargetType
// only label log lines.
core::HostValue copyValueFromApp(std::uint64_t uLog, std::string_view sFunctionName, SQLSMALLINT ApiTargetType,
                                 const Binding& bound);

// Whether copyValueFromApp reads a parameter of this C type (SQLBindParameter
// refuses the others).
bool supportedParameterCType(SQLSMALLINT nCType);

// A bound parameter that cannot be read at execution, or whose value would
// not reach the server as the application gave it.
struct ParameterFault {
  enum class Kind {
    None,
    DataAtExecution,  // SQL_DATA_AT_EXEC or SQL_LEN_DATA_AT_EXEC
    DefaultValue,     // SQL_DEFAULT_PARAM
    Indicator,        // another negative length/indicator execution does not serve
    NullBuffer,       // a null value pointer, the indicator not SQL_NULL_DATA
    CType,            // a C type execution cannot read (set through the descriptor)
    DatetimeField,    // a date, time or timestamp field out of range
    IntervalField,    // an interval field out of range past the leading one
    NumberRange,      // a number its SQL type cannot hold
    Truncated,        // digits of a number the SQL type would cut (of a text, or into SQL_BIT)
    CharacterValue,   // a text that is no value of the SQL type, or no text of the character set
    Restricted,       // a C type that does not convert to the SQL type
  };
  std::size_t m_uParameterNumber = 0;  // 0: every parameter can be read
  Kind m_kind = Kind::None;
  std::string m_sDetail;    // the field or the value, for the diagnostic
  SQLSMALLINT m_nSQLType = 0;  // the parameter's SQL type
  SQLSMALLINT m_nCType = 0;    // its C type
};

// The value one bound parameter sends, as the application holds it now (the
// APD record, and the SQL type of its IPD record, 0 when it has none),
// converted to that SQL type by ODBC's rules: an integer type gets the
// integer (the fraction of a number cut), DECIMAL and NUMERIC an exact
// NUMBER, the floating types a double, the character types a text, the
// binary types bytes (a text as hexadecimal digits), the date, time,
// timestamp and interval types their typed texts (a date as a timestamp is
// its midnight, a time today's). Without a SQL type of ODBC's the value is
// copyValueFromApp's. Kind::None and out set when it can be sent; else the
// fault, out null.
ParameterFault parameterValue(const Binding& bound, SQLSMALLINT nSQLType, core::HostValue& out);
// The same without the value.
ParameterFault parameterValueFault(const Binding& bound, SQLSMALLINT nSQLType);

// marshalParameterValues: one row of the APD's slots in parameter order (an
// empty slot is NULL), or no row when the APD has no slot. When a bound
// parameter cannot be read or sent, fault names the first such parameter
// and no row is returned.
BindRows marshalParameterValues(std::uint64_t uLog, std::string_view sFunctionName, SQLSMALLINT ApiTargetType,
                                const OdbcObject& objStmt, const OdbcObject& objAPD, ParameterFault& fault);

}  // namespace hubwire::odbc
