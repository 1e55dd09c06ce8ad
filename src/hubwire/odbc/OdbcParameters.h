// Parameter values: SQLBindParameter records the application's buffer, C
// type, SQL type and length/indicator of one input parameter in the
// statement's APD and IPD (nothing is read then); at each SQLExecute or
// SQLExecDirect, marshalParameterValues reads every bound buffer of the
// current APD into one row of host values for the request. Input
// parameters only: no output parameters, no data at execution, no
// parameter arrays.
#pragma once

#include <cstdint>
#include <string_view>

#include "hubwire/common/Handles.h"
#include "hubwire/odbc/OdbcCore.h"
#include "hubwire/odbc/OdbcHandles.h"
#include "hubwire/odbc/OdbcTypes.h"

namespace hubwire::odbc {

// A parameter buffer is read up to this many bytes.
inline constexpr SQLLEN MAX_PARAMETER_BYTES = SQLLEN{1} << 30;

// copyValueFromApp: the value of one bound parameter now: nothing (NULL)
// for a null buffer, the SQL_NULL_DATA indicator or a C type that cannot be
// read; else a text, an integer, a double, bytes, or a typed value (NUMBER,
// and the date, time, timestamp and interval texts). sFunctionName and
// ApiTargetType only label log lines.
core::HostValue copyValueFromApp(std::uint64_t uLog, std::string_view sFunctionName, SQLSMALLINT ApiTargetType,
                                 const Binding& bound);

// marshalParameterValues: one row of the APD's slots in parameter order (an
// empty slot is NULL), or no row when the APD has no slot.
BindRows marshalParameterValues(std::uint64_t uLog, std::string_view sFunctionName, SQLSMALLINT ApiTargetType,
                                const OdbcObject& objStmt, const OdbcObject& objAPD);

}  // namespace hubwire::odbc
