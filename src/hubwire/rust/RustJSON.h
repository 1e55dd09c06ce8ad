// JSON exchange of the Rust host: bind values in, rows and column metadata
// out, and the JSON writer pieces shared with the parameter merge.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "hubwire/common/BindValueFormat.h"
#include "hubwire/common/RowFormat.h"
#include "quelmarksql/api/Values.h"

namespace hubwire {

// Bind values: a JSON array of rows, each a JSON array of values (null,
// boolean, number as double, string, nested array or object). JSON null or
// an empty array gives no rows; null in place of a row is a row without
// values. Booleans, arrays and objects become refused kinds named "bool",
// "list" and "map", which the request's bind conversion rejects. Returns
// false with the reader's error text in sError for anything else.
bool decodeRustBindValues(std::string_view sJSON, std::string& sError, BindRows& rows);

// One row as a JSON array without white space: bytes as standard Base64,
// 64-bit integers as decimal strings, smaller integers and doubles as
// numbers, texts as strings. False with sError for NaN or infinity.
bool encodeRustRow(std::span<const quelmarksql::api::HostValue> aoColumnValues, std::string& sOut, std::string& sError);

// {"ColumnName":[..],"MaxByteCount":[..],"Nullable":[..],"Precision":[..],"Scale":[..],"TypeName":[..]}
std::string encodeRustColumnMetadata(std::span<const ColumnTypeInfo> aCols);

// Writer pieces: a JSON string with the short escapes for \b \f \n \r \t,
// \u00XX for other controls, \u2028/\u2029 escaped, invalid UTF-8 as
// U+FFFD and no escaping of < > &.
void appendJSONString(std::string& out, std::string_view s);
// The shortest text that reads back to d; exponent form (1e+21, 1e-7)
// below 1e-6 or from 1e21 in magnitude. False for NaN and infinity.
bool appendJSONFloat(std::string& out, double d);
std::string base64Std(std::span<const std::uint8_t> aby);

// The parameter merge: members of sArgs replace or join those of sParams;
// the result has its keys in ascending order and numbers in their shortest
// double form. False with the reader's error text on bad input.
bool combineJSON(std::string_view sParams, std::string_view sArgs, std::string& sOut, std::string& sError);

}  // namespace hubwire
