// JSON exchange of the Rust host: bind values in, rows and column metadata
// out (the JSON writer pieces and the parameter merge are in
// hubwire/common/JSONMerge.h).
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "hubwire/common/BindValueFormat.h"
#include "hubwire/common/JSONMerge.h"
#include "hubwire/common/RowFormat.h"
#include "platform/Context.h"
#include "quelmarksql/api/Values.h"

namespace hubwire {

// Bind values: a JSON array of rows, each a JSON array of values (null,
// boolean, number as double, string, nested array or object). JSON null or
// an empty array gives no rows; null in place of a row is a row without
// values. Booleans, arrays and objects become refused kinds named "bool",
// "list" and "map", which the request's bind conversion rejects. Returns
// false with the reader's error text in sError for anything else. Once
// pStop has ended the reading stops early: false, sError empty (the
// values of a request that was cancelled meanwhile are not read to their
// end).
bool decodeRustBindValues(std::string_view sJSON, std::string& sError, BindRows& rows,
                          const qm::Context* pStop = nullptr);

// One row as a JSON array without white space: bytes as standard Base64,
// 64-bit integers as decimal strings, smaller integers and doubles as
// numbers, texts as strings. False with sError for NaN or infinity.
bool encodeRustRow(std::span<const quelmarksql::api::HostValue> aoColumnValues, std::string& sOut, std::string& sError);

// {"ColumnName":[..],"MaxByteCount":[..],"Nullable":[..],"Precision":[..],"Scale":[..],"TypeName":[..]}
std::string encodeRustColumnMetadata(std::span<const ColumnTypeInfo> aCols);

// Standard Base64 with padding.
std::string base64Std(std::span<const std::uint8_t> aby);

}  // namespace hubwire
