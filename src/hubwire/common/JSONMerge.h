// JSON text shared by the front doors: the writer pieces (strings and
// numbers as the hosts read them) and the merge of connection parameters
// with a call's arguments.
#pragma once

#include <string>
#include <string_view>

namespace hubwire {

// A JSON string with the short escapes for \b \f \n \r \t, \u00XX for
// other controls, \u2028/\u2029 escaped, invalid UTF-8 as U+FFFD and no
// escaping of < > &.
void appendJSONString(std::string& out, std::string_view s);
// The shortest text that reads back to d; exponent form (1e+21, 1e-7)
// below 1e-6 or from 1e21 in magnitude. False for NaN and infinity.
bool appendJSONFloat(std::string& out, double d);

// The parameter merge: members of sArgs replace or join those of sParams;
// the result has its keys in ascending order and numbers in their shortest
// double form. False with the reader's error text on bad input.
bool combineJSON(std::string_view sParams, std::string_view sArgs, std::string& sOut, std::string& sError);

}  // namespace hubwire
