// Diagnostics of the ODBC layer that have no entry of their own in the
// driver's catalogue. They are made and recorded like catalogue entries
// (RepN, recordError) and carry the standard SQLSTATE; their native error
// is 0.
#pragma once

#include "hubwire/odbc/handles/OdbcCore.h"

namespace hubwire::odbc {

// 08002: a connect on a connection handle whose session is still open.
// $1 the ODBC function, $2 the connection handle.
inline const core::Error2Factory& ODBC_ALREADY_CONNECTED() {
  static const core::Error2Factory f{core::ErrorDescriptor(0, "08002", "$1 connection handle $2 is already connected",
                                                           "$1 接続ハンドル $2 はすでに接続されています")};
  return f;
}

// HY092: an attribute SQLGetEnvAttr does not know. $1 the environment
// handle, $2 the attribute.
inline const core::Error2Factory& ODBC_GET_ENV_ATTR_INVALID() {
  static const core::Error2Factory f{core::ErrorDescriptor(0, "HY092",
                                                           "SQLGetEnvAttr environment handle $1 invalid attribute $2",
                                                           "SQLGetEnvAttr 環境ハンドル $1 の属性 $2 は無効です")};
  return f;
}

// HY092: an attribute SQLGetConnectAttr does not know, or one that can only
// be set. $1 the connection handle, $2 the attribute.
inline const core::Error2Factory& ODBC_GET_CONNECT_ATTR_INVALID() {
  static const core::Error2Factory f{core::ErrorDescriptor(0, "HY092",
                                                           "SQLGetConnectAttr connection handle $1 invalid attribute $2",
                                                           "SQLGetConnectAttr 接続ハンドル $1 の属性 $2 は無効です")};
  return f;
}

// 07009: SQLBindCol of column 0, the bookmark column, which the driver does
// not provide. $1 the statement handle.
inline const core::Error1Factory& ODBC_BIND_COL_BOOKMARK() {
  static const core::Error1Factory f{core::ErrorDescriptor(
      0, "07009", "SQLBindCol statement handle $1 column number 0 is a bookmark column, which is not supported",
      "SQLBindCol ステートメントハンドル $1 の列番号 0 はブックマーク列であり、サポートされていません")};
  return f;
}

// 01S02: an array size (row array, rowset, parameter sets, a descriptor's
// SQL_DESC_ARRAY_SIZE) other than 1; fetch and execute move one row or
// parameter set per call, so 1 stays in effect. $1 the ODBC function, $2 the
// statement or descriptor handle, $3 the attribute or field, $4 the value.
inline const core::Error4Factory& ODBC_ARRAY_SIZE_NOT_TAKEN() {
  static const core::Error4Factory f{
      core::ErrorDescriptor(0, "01S02", "$1 handle $2 $3 value $4 is not supported and 1 is kept",
                            "$1 ハンドル $2 の $3 の値 $4 はサポートされていないため、1 のままです")};
  return f;
}

// HYC00: a statement attribute or descriptor field value the driver does
// not honour (bind offsets, row-wise binding); refused so that no
// application has the driver read or write memory other than the one it
// means. $1 the ODBC function, $2 the statement or descriptor handle, $3 the
// attribute or field, $4 the value.
inline const core::Error4Factory& ODBC_ATTRIBUTE_NOT_IMPLEMENTED() {
  static const core::Error4Factory f{core::ErrorDescriptor(
      0, "HYC00", "$1 handle $2 $3 value $4: Optional feature not implemented",
      "$1 ハンドル $2 の $3 の値 $4: オプション機能は実装されていません")};
  return f;
}

// HYC00: a catalog function (SQLTables and the others), which the driver
// does not serve. $1 the ODBC function, $2 the statement handle.
inline const core::Error2Factory& ODBC_FUNCTION_NOT_IMPLEMENTED() {
  static const core::Error2Factory f{
      core::ErrorDescriptor(0, "HYC00", "$1 statement handle $2: Optional feature not implemented",
                            "$1 ステートメント ハンドル $2: オプション機能は実装されていません")};
  return f;
}

// HYC00: a parameter whose length/indicator asks for data at execution, as
// SQLExecute or SQLExecDirect reads it. $1 the ODBC function, $2 the
// statement handle, $3 the parameter number.
inline const core::Error3Factory& ODBC_PARAMETER_DATA_AT_EXECUTION() {
  static const core::Error3Factory f{core::ErrorDescriptor(
      0, "HYC00", "$1 statement handle $2 parameter number $3 data-at-execution is not supported",
      "$1 ステートメント ハンドル $2 のパラメーター番号 $3 で、実行時データ (data-at-execution) はサポートされていません")};
  return f;
}

// HY009: a parameter bound with a null value pointer whose length/indicator
// is not SQL_NULL_DATA when SQLExecute or SQLExecDirect reads it. $1 the
// ODBC function, $2 the statement handle, $3 the parameter number.
inline const core::Error3Factory& ODBC_PARAMETER_NULL_BUFFER() {
  static const core::Error3Factory f{core::ErrorDescriptor(
      0, "HY009", "$1 statement handle $2 parameter number $3 has null ValuePtr without SQL_NULL_DATA indicator",
      "$1 ステートメント ハンドル $2 のパラメーター番号 $3 に、SQL_NULL_DATA インジケーターなしで null の ValuePtr が指定されています")};
  return f;
}

// HY008: a statement's result that SQLCancel took down (its row cursor
// closed by the cancel): what was left of it is lost. $1 the ODBC function,
// $2 the statement handle, $3 the rows handle.
inline const core::Error3Factory& ODBC_OPERATION_CANCELED() {
  static const core::Error3Factory f{core::ErrorDescriptor(
      0, "HY008", "$1 statement handle $2 rows handle $3: Operation canceled",
      "$1 ステートメント ハンドル $2 の行ハンドル $3: 操作は取り消されました")};
  return f;
}

// HY010: SQLFreeHandle of a statement that a call on another thread was
// still inside when the free's wait for it ran out; nothing is freed. $1 the
// statement handle.
inline const core::Error1Factory& ODBC_STATEMENT_IN_USE() {
  static const core::Error1Factory f{core::ErrorDescriptor(
      0, "HY010", "SQLFreeHandle statement handle $1 is in use by a call on another thread: Function sequence error",
      "SQLFreeHandle ステートメント ハンドル $1 は別のスレッドの呼び出しで使用中です: 関数シーケンス エラー")};
  return f;
}

}  // namespace hubwire::odbc
