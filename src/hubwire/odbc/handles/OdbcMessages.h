// Diagnostics of the ODBC layer that have no entry of their own in the
// driver's catalogue. They are made and recorded like catalogue entries
// (RepN, recordError) and carry the standard SQLSTATE; their native error
// is 0. Each is made once and never destroyed: a call still running while
// the host exits may record one.
#pragma once

#include "hubwire/odbc/handles/OdbcCore.h"

namespace hubwire::odbc {

// 08002: a connect on a connection handle whose session is still open.
// $1 the ODBC function, $2 the connection handle.
inline const core::Error2Factory& ODBC_ALREADY_CONNECTED() {
  static const auto& f = *new core::Error2Factory{core::ErrorDescriptor(
      0, "08002", "$1 connection handle $2 is already connected", "$1 接続ハンドル $2 はすでに接続されています")};
  return f;
}

// HY092: an attribute SQLGetEnvAttr does not know. $1 the environment
// handle, $2 the attribute.
inline const core::Error2Factory& ODBC_GET_ENV_ATTR_INVALID() {
  static const auto& f = *new core::Error2Factory{core::ErrorDescriptor(0, "HY092",
                                                           "SQLGetEnvAttr environment handle $1 invalid attribute $2",
                                                           "SQLGetEnvAttr 環境ハンドル $1 の属性 $2 は無効です")};
  return f;
}

// HY092: an attribute SQLGetConnectAttr does not know, or one that can only
// be set. $1 the connection handle, $2 the attribute.
inline const core::Error2Factory& ODBC_GET_CONNECT_ATTR_INVALID() {
  static const auto& f = *new core::Error2Factory{core::ErrorDescriptor(0, "HY092",
                                                           "SQLGetConnectAttr connection handle $1 invalid attribute $2",
                                                           "SQLGetConnectAttr 接続ハンドル $1 の属性 $2 は無効です")};
  return f;
}

// 07009: SQLBindCol of column 0, the bookmark column, which the driver does
// not provide. $1 the statement handle.
inline const core::Error1Factory& ODBC_BIND_COL_BOOKMARK() {
  static const auto& f = *new core::Error1Factory{core::ErrorDescriptor(
      0, "07009", "SQLBindCol statement handle $1 column number 0 is a bookmark column, which is not supported",
      "SQLBindCol ステートメントハンドル $1 の列番号 0 はブックマーク列であり、サポートされていません")};
  return f;
}

// 01S02: an array size (row array, rowset, parameter sets, a descriptor's
// SQL_DESC_ARRAY_SIZE) other than 1; fetch and execute move one row or
// parameter set per call, so 1 stays in effect. $1 the ODBC function, $2 the
// statement or descriptor handle, $3 the attribute or field, $4 the value.
inline const core::Error4Factory& ODBC_ARRAY_SIZE_NOT_TAKEN() {
  static const auto& f = *new core::Error4Factory{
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
  static const auto& f = *new core::Error4Factory{core::ErrorDescriptor(
      0, "HYC00", "$1 handle $2 $3 value $4: Optional feature not implemented",
      "$1 ハンドル $2 の $3 の値 $4: オプション機能は実装されていません")};
  return f;
}

// HYC00: a catalog function (SQLTables and the others), which the driver
// does not serve. $1 the ODBC function, $2 the statement handle.
inline const core::Error2Factory& ODBC_FUNCTION_NOT_IMPLEMENTED() {
  static const auto& f = *new core::Error2Factory{
      core::ErrorDescriptor(0, "HYC00", "$1 statement handle $2: Optional feature not implemented",
                            "$1 ステートメント ハンドル $2: オプション機能は実装されていません")};
  return f;
}

// HYC00: a parameter whose length/indicator asks for data at execution, as
// SQLExecute or SQLExecDirect reads it. $1 the ODBC function, $2 the
// statement handle, $3 the parameter number.
inline const core::Error3Factory& ODBC_PARAMETER_DATA_AT_EXECUTION() {
  static const auto& f = *new core::Error3Factory{core::ErrorDescriptor(
      0, "HYC00", "$1 statement handle $2 parameter number $3 data-at-execution is not supported",
      "$1 ステートメント ハンドル $2 のパラメーター番号 $3 で、実行時データ (data-at-execution) はサポートされていません")};
  return f;
}

// HY009: a parameter bound with a null value pointer whose length/indicator
// is not SQL_NULL_DATA when SQLExecute or SQLExecDirect reads it. $1 the
// ODBC function, $2 the statement handle, $3 the parameter number.
inline const core::Error3Factory& ODBC_PARAMETER_NULL_BUFFER() {
  static const auto& f = *new core::Error3Factory{core::ErrorDescriptor(
      0, "HY009", "$1 statement handle $2 parameter number $3 has null ValuePtr without SQL_NULL_DATA indicator",
      "$1 ステートメント ハンドル $2 のパラメーター番号 $3 に、SQL_NULL_DATA インジケーターなしで null の ValuePtr が指定されています")};
  return f;
}

// 22018: a parameter whose value its SQL type cannot take: a text that is
// no number, date, time, interval or hexadecimal bytes of it, bytes that
// are no UTF-8 text for a character type, a wide text with a lone
// surrogate. $1 the ODBC function, $2 the statement handle, $3 the
// parameter number, $4 the value (escaped, cut), $5 the SQL type.
inline const core::Error5Factory& ODBC_PARAMETER_NOT_A_VALUE() {
  static const auto& f = *new core::Error5Factory{core::ErrorDescriptor(
      0, "22018",
      "$1 statement handle $2 parameter number $3 value $4 is no value of $5: Invalid character value for cast "
      "specification",
      "$1 ステートメント ハンドル $2 のパラメーター番号 $3 の値 $4 は $5 の値ではありません: キャスト指定の文字値が無効です")};
  return f;
}

// 22001: a parameter whose digits its SQL type would cut (the fraction of a
// number given as text for an integer type, 0.5 for SQL_BIT). $1 the ODBC
// function, $2 the statement handle, $3 the parameter number, $4 the value,
// $5 the SQL type.
inline const core::Error5Factory& ODBC_PARAMETER_TRUNCATED() {
  static const auto& f = *new core::Error5Factory{core::ErrorDescriptor(
      0, "22001", "$1 statement handle $2 parameter number $3 value $4 would lose digits as $5: String data, right truncated",
      "$1 ステートメント ハンドル $2 のパラメーター番号 $3 の値 $4 は $5 では桁が失われます: 文字列データの右側が切り捨てられました")};
  return f;
}

// 07006: a parameter whose C type does not convert to its SQL type (a date
// as SQL_INTEGER, a number as SQL_TYPE_DATE). $1 the ODBC function, $2 the
// statement handle, $3 the parameter number, $4 the C type, $5 the SQL type.
inline const core::Error5Factory& ODBC_PARAMETER_CONVERSION_RESTRICTED() {
  static const auto& f = *new core::Error5Factory{core::ErrorDescriptor(
      0, "07006",
      "$1 statement handle $2 parameter number $3 C type $4 does not convert to SQL type $5: Restricted data type "
      "attribute violation",
      "$1 ステートメント ハンドル $2 のパラメーター番号 $3 の C 型 $4 は SQL 型 $5 に変換できません: 制限されたデータ型属性違反です")};
  return f;
}

// HYC00: a call on a connection that the driver does not serve
// (SQLCancelHandle and SQLCompleteAsync: nothing runs asynchronously). $1
// the ODBC function, $2 the connection handle.
inline const core::Error2Factory& ODBC_CONNECTION_FUNCTION_NOT_IMPLEMENTED() {
  static const auto& f = *new core::Error2Factory{
      core::ErrorDescriptor(0, "HYC00", "$1 connection handle $2: Optional feature not implemented",
                            "$1 接続ハンドル $2: オプション機能は実装されていません")};
  return f;
}

// HYC00: an argument value a statement call does not serve (an operation
// of SQLSetPos or SQLBulkOperations, a lock type). $1 the ODBC function, $2
// the statement handle, $3 the argument and its value.
inline const core::Error3Factory& ODBC_ARGUMENT_NOT_IMPLEMENTED() {
  static const auto& f = *new core::Error3Factory{
      core::ErrorDescriptor(0, "HYC00", "$1 statement handle $2 $3: Optional feature not implemented",
                            "$1 ステートメント ハンドル $2 の $3: オプション機能は実装されていません")};
  return f;
}

// HYC00: a descriptor call the driver does not serve on that descriptor
// (records of an explicitly allocated descriptor, which no statement uses;
// a copy from an implementation row descriptor). $1 the ODBC function, $2
// the descriptor handle, $3 what is not served.
inline const core::Error3Factory& ODBC_DESCRIPTOR_NOT_IMPLEMENTED() {
  static const auto& f = *new core::Error3Factory{
      core::ErrorDescriptor(0, "HYC00", "$1 descriptor handle $2 $3: Optional feature not implemented",
                            "$1 記述子ハンドル $2 の $3: オプション機能は実装されていません")};
  return f;
}

// HY010: SQLParamData or SQLPutData while no data-at-execution parameter is
// pending (execution refuses such parameters, so none ever is). $1 the ODBC
// function, $2 the statement handle.
inline const core::Error2Factory& ODBC_NO_DATA_AT_EXECUTION_PENDING() {
  static const auto& f = *new core::Error2Factory{core::ErrorDescriptor(
      0, "HY010", "$1 statement handle $2: Function sequence error, no data-at-execution parameter is pending",
      "$1 ステートメント ハンドル $2: 関数シーケンス エラー、保留中の実行時データ パラメーターはありません")};
  return f;
}

// HY010: a fetch, SQLGetData or SQLRowCount on a statement whose open
// result is the description SQLPrepare keeps: nothing has been executed since the
// prepare (which closed any result before it). $1 the ODBC function, $2 the
// statement handle.
inline const core::Error2Factory& ODBC_PREPARED_NOT_EXECUTED() {
  static const auto& f = *new core::Error2Factory{core::ErrorDescriptor(
      0, "HY010", "$1 statement handle $2: Function sequence error, the statement is prepared and not executed",
      "$1 ステートメント ハンドル $2: 関数シーケンス エラー、ステートメントは準備済みですが実行されていません")};
  return f;
}

// 24000: a call that needs the current row of an open cursor, on a
// statement that has none. $1 the ODBC function, $2 the statement handle.
inline const core::Error2Factory& ODBC_NO_CURRENT_ROW() {
  static const auto& f = *new core::Error2Factory{
      core::ErrorDescriptor(0, "24000", "$1 statement handle $2: Invalid cursor state, no current row",
                            "$1 ステートメント ハンドル $2: カーソルの状態が無効です。現在の行がありません")};
  return f;
}

// HY107: a row number outside the rowset, which holds one row. $1 the ODBC
// function, $2 the statement handle, $3 the row number.
inline const core::Error3Factory& ODBC_ROW_OUT_OF_RANGE() {
  static const auto& f = *new core::Error3Factory{
      core::ErrorDescriptor(0, "HY107", "$1 statement handle $2 row number $3 is outside the rowset of one row",
                            "$1 ステートメント ハンドル $2 の行番号 $3 は 1 行の行セットの範囲外です")};
  return f;
}

// 34000: a cursor name that is empty, too long, or begins with "SQLCUR" or
// "SQL_CUR" (the driver's own names). $1 the ODBC function, $2 the
// statement handle, $3 the name.
inline const core::Error3Factory& ODBC_INVALID_CURSOR_NAME() {
  static const auto& f = *new core::Error3Factory{
      core::ErrorDescriptor(0, "34000", "$1 statement handle $2 invalid cursor name $3",
                            "$1 ステートメント ハンドル $2 のカーソル名 $3 は無効です")};
  return f;
}

// 3C000: a cursor name another statement of the same connection has. $1
// the ODBC function, $2 the statement handle, $3 the name, $4 the other
// statement handle.
inline const core::Error4Factory& ODBC_DUPLICATE_CURSOR_NAME() {
  static const auto& f = *new core::Error4Factory{core::ErrorDescriptor(
      0, "3C000", "$1 statement handle $2 cursor name $3 is already used by statement handle $4",
      "$1 ステートメント ハンドル $2 のカーソル名 $3 はステートメント ハンドル $4 ですでに使用されています")};
  return f;
}

// 24000: a cursor name set while the statement's cursor is open. $1 the
// ODBC function, $2 the statement handle.
inline const core::Error2Factory& ODBC_CURSOR_OPEN() {
  static const auto& f = *new core::Error2Factory{
      core::ErrorDescriptor(0, "24000", "$1 statement handle $2: Invalid cursor state, the cursor is open",
                            "$1 ステートメント ハンドル $2: カーソルの状態が無効です。カーソルが開いています")};
  return f;
}

// HY090: a negative text or buffer length other than SQL_NTS where one is
// read. $1 the ODBC function, $2 the handle, $3 the length.
inline const core::Error3Factory& ODBC_INVALID_LENGTH() {
  static const auto& f = *new core::Error3Factory{
      core::ErrorDescriptor(0, "HY090", "$1 handle $2 invalid string or buffer length $3",
                            "$1 ハンドル $2 の文字列またはバッファーの長さ $3 は無効です")};
  return f;
}

// HY009: a null pointer where a text must be read. $1 the ODBC function, $2
// the handle, $3 the argument.
inline const core::Error3Factory& ODBC_NULL_ARGUMENT() {
  static const auto& f = *new core::Error3Factory{
      core::ErrorDescriptor(0, "HY009", "$1 handle $2 invalid use of null pointer $3",
                            "$1 ハンドル $2 で null ポインター $3 の使用は無効です")};
  return f;
}

// 01004: a text output cut to its buffer. $1 the ODBC function, $2 the
// handle, $3 what was cut, $4 the bytes or characters copied.
inline const core::Error4Factory& ODBC_TEXT_TRUNCATED() {
  static const auto& f = *new core::Error4Factory{
      core::ErrorDescriptor(0, "01004", "$1 handle $2 $3 truncated at length $4",
                            "$1 ハンドル $2 の $3 は長さ $4 で切り捨てられました")};
  return f;
}

// 07009: a descriptor record number that cannot be read (below 0, or 0:
// the bookmark record, which the driver does not provide). $1 the ODBC
// function, $2 the descriptor handle, $3 the record number.
inline const core::Error3Factory& ODBC_DESC_RECORD_INVALID() {
  static const auto& f = *new core::Error3Factory{
      core::ErrorDescriptor(0, "07009", "$1 descriptor handle $2 invalid record number $3",
                            "$1 記述子ハンドル $2 のレコード番号 $3 は無効です")};
  return f;
}

// HY091: a descriptor field the descriptor does not have, or whose value
// the driver does not keep for it. $1 the ODBC function, $2 the descriptor
// handle, $3 the field, $4 the kind of descriptor.
inline const core::Error4Factory& ODBC_DESC_FIELD_INVALID() {
  static const auto& f = *new core::Error4Factory{
      core::ErrorDescriptor(0, "HY091", "$1 descriptor handle $2 invalid field identifier $3 for $4",
                            "$1 記述子ハンドル $2 のフィールド識別子 $3 は $4 に対して無効です")};
  return f;
}

// HY007: the implementation row descriptor of a statement that has no
// result to describe (nothing prepared or executed). $1 the ODBC function,
// $2 the descriptor handle, $3 the statement handle.
inline const core::Error3Factory& ODBC_NOTHING_DESCRIBED() {
  static const auto& f = *new core::Error3Factory{
      core::ErrorDescriptor(0, "HY007", "$1 descriptor handle $2: statement handle $3 has no result described",
                            "$1 記述子ハンドル $2: ステートメント ハンドル $3 には記述された結果がありません")};
  return f;
}

// HY016: a write to an implementation row descriptor. $1 the ODBC function,
// $2 the descriptor handle.
inline const core::Error2Factory& ODBC_IRD_READ_ONLY() {
  static const auto& f = *new core::Error2Factory{core::ErrorDescriptor(
      0, "HY016", "$1 descriptor handle $2: Cannot modify an implementation row descriptor",
      "$1 記述子ハンドル $2: 実装行記述子は変更できません")};
  return f;
}

// HY017: SQLSetStmtAttr of a statement's implementation descriptors, which
// are allocated with it and cannot be replaced. $1 the statement handle, $2
// the attribute.
inline const core::Error2Factory& ODBC_IMPLICIT_DESCRIPTOR_ATTRIBUTE() {
  static const auto& f = *new core::Error2Factory{core::ErrorDescriptor(
      0, "HY017", "SQLSetStmtAttr statement handle $1 $2: Invalid use of an automatically allocated descriptor handle",
      "SQLSetStmtAttr ステートメント ハンドル $1 の $2: 自動的に割り当てられた記述子ハンドルの使用は無効です")};
  return f;
}

// 01S02: a statement attribute value the driver does not take; the value
// in effect stays. $1 the statement handle, $2 the attribute, $3 the value
// asked for, $4 the value kept.
inline const core::Error4Factory& ODBC_OPTION_VALUE_CHANGED() {
  static const auto& f = *new core::Error4Factory{core::ErrorDescriptor(
      0, "01S02", "SQLSetStmtAttr handle $1 $2 value $3 is not supported and $4 is kept",
      "SQLSetStmtAttr ハンドル $1 の $2 の値 $3 はサポートされていないため、$4 のままです")};
  return f;
}

// HY008: a statement's result that SQLCancel took down (its row cursor
// closed by the cancel): what was left of it is lost. $1 the ODBC function,
// $2 the statement handle, $3 the rows handle.
inline const core::Error3Factory& ODBC_OPERATION_CANCELED() {
  static const auto& f = *new core::Error3Factory{core::ErrorDescriptor(
      0, "HY008", "$1 statement handle $2 rows handle $3: Operation canceled",
      "$1 ステートメント ハンドル $2 の行ハンドル $3: 操作は取り消されました")};
  return f;
}

// 08S01: a failure on a connection whose database session has ended (its
// line was lost, or a cancel ended it while an answer was still due): the
// connection serves nothing more until it connects again.
inline const core::ErrorDescriptor& ODBC_CONNECTION_LOST() {
  static const auto& d = *new core::ErrorDescriptor(
      0, "08S01",
      "Communication link failure: the connection's database session has ended; disconnect and connect again",
      "通信リンク障害: 接続のデータベース セッションは終了しました。切断してから再接続してください");
  return d;
}

// HY017: SQLFreeHandle of a descriptor that a statement allocated itself;
// it lives and goes with its statement. $1 the descriptor handle, $2 the
// statement handle.
inline const core::Error2Factory& ODBC_IMPLICIT_DESCRIPTOR_FREE() {
  static const auto& f = *new core::Error2Factory{core::ErrorDescriptor(
      0, "HY017",
      "SQLFreeHandle descriptor handle $1 of statement handle $2: Invalid use of an automatically allocated "
      "descriptor handle",
      "SQLFreeHandle ステートメント ハンドル $2 の記述子ハンドル $1: 自動的に割り当てられた記述子ハンドルの使用は無効です")};
  return f;
}

// HY010: SQLFreeHandle of an environment on which connection handles are
// still allocated; they are freed first. $1 the environment handle, $2 the
// number of its connection handles.
inline const core::Error2Factory& ODBC_ENVIRONMENT_HAS_CONNECTIONS() {
  static const auto& f = *new core::Error2Factory{core::ErrorDescriptor(
      0, "HY010",
      "SQLFreeHandle environment handle $1 still has $2 connection handle(s) allocated: Function sequence error",
      "SQLFreeHandle 環境ハンドル $1 にはまだ $2 個の接続ハンドルが割り当てられています: 関数シーケンス エラー")};
  return f;
}

// HY010: a call on a statement that a call on another thread was still
// inside when the wait for its turn ran out; the call did nothing. $1 the
// ODBC function, $2 the statement handle.
inline const core::Error2Factory& ODBC_STATEMENT_IN_USE() {
  static const auto& f = *new core::Error2Factory{core::ErrorDescriptor(
      0, "HY010", "$1 statement handle $2 is in use by a call on another thread: Function sequence error",
      "$1 ステートメント ハンドル $2 は別のスレッドの呼び出しで使用中です: 関数シーケンス エラー")};
  return f;
}

// HY010: a call on a connection, environment or descriptor that reaches a
// statement (SQLDisconnect, SQLEndTran, a call on an implicit descriptor)
// while a call on another thread was still inside that statement when the
// wait for its turn ran out; the call did nothing. $1 the ODBC function, $2
// the handle, $3 the statement handle.
inline const core::Error3Factory& ODBC_HANDLE_STATEMENT_IN_USE() {
  static const auto& f = *new core::Error3Factory{core::ErrorDescriptor(
      0, "HY010", "$1 handle $2: statement handle $3 is in use by a call on another thread: Function sequence error",
      "$1 ハンドル $2: ステートメント ハンドル $3 は別のスレッドの呼び出しで使用中です: 関数シーケンス エラー")};
  return f;
}

// HY010: a call on a connection, environment or explicitly allocated
// descriptor that a call on another thread was still inside when the wait
// for its turn ran out; the call did nothing. $1 the ODBC function, $2 the
// handle.
inline const core::Error2Factory& ODBC_HANDLE_IN_USE() {
  static const auto& f = *new core::Error2Factory{core::ErrorDescriptor(
      0, "HY010", "$1 handle $2 is in use by a call on another thread: Function sequence error",
      "$1 ハンドル $2 は別のスレッドの呼び出しで使用中です: 関数シーケンス エラー")};
  return f;
}

// HY010: a call that reaches another connection or descriptor (SQLEndTran
// of an environment, SQLCopyDesc) while a call on another thread was still
// inside it when the wait for its turn ran out; the call did nothing. $1
// the ODBC function, $2 the handle, $3 the handle reached.
inline const core::Error3Factory& ODBC_REACHED_HANDLE_IN_USE() {
  static const auto& f = *new core::Error3Factory{core::ErrorDescriptor(
      0, "HY010", "$1 handle $2: handle $3 is in use by a call on another thread: Function sequence error",
      "$1 ハンドル $2: ハンドル $3 は別のスレッドの呼び出しで使用中です: 関数シーケンス エラー")};
  return f;
}

// HY092: an attribute a set call does not know, or one that can only be
// read. $1 the ODBC function, $2 the handle, $3 the attribute.
inline const core::Error3Factory& ODBC_SET_ATTR_INVALID() {
  static const auto& f = *new core::Error3Factory{core::ErrorDescriptor(
      0, "HY092", "$1 handle $2 invalid attribute $3", "$1 ハンドル $2 の属性 $3 は無効です")};
  return f;
}

// HY024: a value that no setting of the attribute has. $1 the ODBC
// function, $2 the handle, $3 the attribute, $4 the value.
inline const core::Error4Factory& ODBC_ATTR_VALUE_INVALID() {
  static const auto& f = *new core::Error4Factory{core::ErrorDescriptor(
      0, "HY024", "$1 handle $2 $3 invalid value $4", "$1 ハンドル $2 の $3 の値 $4 は無効です")};
  return f;
}

// 01S02: a connection or environment attribute value the driver does not
// take; the value in effect (or the one set in its place) stays. $1 the
// ODBC function, $2 the handle, $3 the attribute, $4 the value asked for,
// $5 the value in effect.
inline const core::Error5Factory& ODBC_ATTR_VALUE_CHANGED() {
  static const auto& f = *new core::Error5Factory{core::ErrorDescriptor(
      0, "01S02", "$1 handle $2 $3 value $4 is not supported and $5 is in effect",
      "$1 ハンドル $2 の $3 の値 $4 はサポートされていないため、$5 が有効です")};
  return f;
}

// 01002: SQLDisconnect whose closing of the session reported a failure;
// the handle is disconnected all the same. $1 the connection handle.
inline const core::Error1Factory& ODBC_DISCONNECT_ERROR() {
  static const auto& f = *new core::Error1Factory{core::ErrorDescriptor(
      0, "01002", "SQLDisconnect connection handle $1: Disconnect error",
      "SQLDisconnect 接続ハンドル $1: 切断エラー")};
  return f;
}

// 22002: a NULL value read into a bound column or by SQLGetData without a
// length/indicator variable to mark it: the buffer would keep what it held.
// $1 the ODBC function, $2 the statement handle, $3 the column number.
inline const core::Error3Factory& ODBC_INDICATOR_REQUIRED() {
  static const auto& f = *new core::Error3Factory{core::ErrorDescriptor(
      0, "22002", "$1 statement handle $2 column number $3 is NULL: Indicator variable required but not supplied",
      "$1 ステートメント ハンドル $2 の列番号 $3 は NULL です: インジケーター変数が必要ですが指定されていません")};
  return f;
}

// 22003: a number (or a date, time or interval) whose whole part does not
// fit the character buffer it is read into; only fractional digits may be
// cut. $1 the ODBC function, $2 the statement handle, $3 the column number,
// $4 the target C type, $5 the buffer length.
inline const core::Error5Factory& ODBC_VALUE_DOES_NOT_FIT() {
  static const auto& f = *new core::Error5Factory{core::ErrorDescriptor(
      0, "22003",
      "$1 statement handle $2 column number $3 value does not fit target type $4 buffer length $5: Numeric value out "
      "of range",
      "$1 ステートメント ハンドル $2 の列番号 $3 の値は、ターゲット型 $4 のバッファー長 $5 に収まりません: 数値が範囲外です")};
  return f;
}

// HY091: an SQLColAttribute field identifier that names no column
// attribute. $1 the statement handle, $2 the column number, $3 the field.
inline const core::Error3Factory& ODBC_COLUMN_FIELD_INVALID() {
  static const auto& f = *new core::Error3Factory{core::ErrorDescriptor(
      0, "HY091", "SQLColAttribute statement handle $1 column number $2 invalid field identifier $3",
      "SQLColAttribute ステートメント ハンドル $1 の列番号 $2 のフィールド識別子 $3 は無効です")};
  return f;
}

// HY004: an SQL data type code that is not one of ODBC's. $1 the ODBC
// function, $2 the statement handle, $3 the type.
inline const core::Error3Factory& ODBC_SQL_TYPE_INVALID() {
  static const auto& f = *new core::Error3Factory{core::ErrorDescriptor(
      0, "HY004", "$1 statement handle $2 invalid SQL data type $3",
      "$1 ステートメント ハンドル $2 の SQL データ型 $3 は無効です")};
  return f;
}

// 07S01: a parameter whose length/indicator is SQL_DEFAULT_PARAM, as
// SQLExecute or SQLExecDirect reads it: the driver knows no default value
// of a parameter. $1 the ODBC function, $2 the statement handle, $3 the
// parameter number.
inline const core::Error3Factory& ODBC_PARAMETER_DEFAULT() {
  static const auto& f = *new core::Error3Factory{core::ErrorDescriptor(
      0, "07S01", "$1 statement handle $2 parameter number $3: Invalid use of default parameter",
      "$1 ステートメント ハンドル $2 のパラメーター番号 $3: 既定のパラメーターの使用が無効です")};
  return f;
}

// HY090: a parameter whose length/indicator is a negative value execution
// does not serve (SQL_COLUMN_IGNORE, SQL_NO_TOTAL and the other values that
// are neither SQL_NTS, SQL_NULL_DATA nor data at execution). $1 the ODBC
// function, $2 the statement handle, $3 the parameter number, $4 the value.
inline const core::Error4Factory& ODBC_PARAMETER_INDICATOR_INVALID() {
  static const auto& f = *new core::Error4Factory{core::ErrorDescriptor(
      0, "HY090", "$1 statement handle $2 parameter number $3 invalid length/indicator value $4",
      "$1 ステートメント ハンドル $2 のパラメーター番号 $3 の長さ/インジケーターの値 $4 は無効です")};
  return f;
}

// HY110: SQLDriverConnect with a completion that is none of ODBC's four
// (every one of them connects without a dialog). $1 the connection handle,
// $2 the completion.
inline const core::Error2Factory& ODBC_DRIVER_COMPLETION_INVALID() {
  static const auto& f = *new core::Error2Factory{core::ErrorDescriptor(
      0, "HY110", "SQLDriverConnect connection handle $1 invalid driver completion $2",
      "SQLDriverConnect 接続ハンドル $1 のドライバー補完 $2 は無効です")};
  return f;
}

// HY012: SQLEndTran of an environment with a completion type that is
// neither SQL_COMMIT nor SQL_ROLLBACK (a connection's has its catalogue
// entry). $1 the environment handle, $2 the completion type.
inline const core::Error2Factory& ODBC_COMPLETION_TYPE_INVALID() {
  static const auto& f = *new core::Error2Factory{core::ErrorDescriptor(
      0, "HY012", "SQLEndTran environment handle $1 invalid completion type $2",
      "SQLEndTran 環境ハンドル $1 の完了タイプ $2 は無効です")};
  return f;
}

// HY003: a parameter whose C type execution cannot read (one stored through
// SQLSetDescField), as SQLExecute or SQLExecDirect reads it. $1 the ODBC
// function, $2 the statement handle, $3 the parameter number, $4 the C type.
inline const core::Error4Factory& ODBC_PARAMETER_C_TYPE_INVALID() {
  static const auto& f = *new core::Error4Factory{core::ErrorDescriptor(
      0, "HY003", "$1 statement handle $2 parameter number $3 unsupported C type $4",
      "$1 ステートメント ハンドル $2 のパラメーター番号 $3 の C 型 $4 はサポートされていません")};
  return f;
}

// 22008: a date, time or timestamp parameter with a field out of range
// (month 13, day 30 of February, hour 24, a fraction over 999,999,999 ns).
// $1 the ODBC function, $2 the statement handle, $3 the parameter number,
// $4 the field and its value.
inline const core::Error4Factory& ODBC_PARAMETER_DATETIME_OVERFLOW() {
  static const auto& f = *new core::Error4Factory{core::ErrorDescriptor(
      0, "22008", "$1 statement handle $2 parameter number $3 $4 is out of range: Datetime field overflow",
      "$1 ステートメント ハンドル $2 のパラメーター番号 $3 の $4 は範囲外です: 日時フィールドのオーバーフロー")};
  return f;
}

// 22015: an interval parameter with a field out of range past its leading
// field (month 12, hour 24, minute or second 60, a fraction over
// 999,999,999 ns). $1 the ODBC function, $2 the statement handle, $3 the
// parameter number, $4 the field and its value.
inline const core::Error4Factory& ODBC_PARAMETER_INTERVAL_OVERFLOW() {
  static const auto& f = *new core::Error4Factory{core::ErrorDescriptor(
      0, "22015", "$1 statement handle $2 parameter number $3 $4 is out of range: Interval field overflow",
      "$1 ステートメント ハンドル $2 のパラメーター番号 $3 の $4 は範囲外です: 間隔フィールドのオーバーフロー")};
  return f;
}

// 22003: a numeric parameter whose value its SQL type cannot hold (an
// infinity or NaN, 1e30 as SQL_INTEGER). $1 the ODBC function, $2 the
// statement handle, $3 the parameter number, $4 the value, $5 the SQL type.
inline const core::Error5Factory& ODBC_PARAMETER_OUT_OF_RANGE() {
  static const auto& f = *new core::Error5Factory{core::ErrorDescriptor(
      0, "22003", "$1 statement handle $2 parameter number $3 value $4 is out of range for $5: Numeric value out of range",
      "$1 ステートメント ハンドル $2 のパラメーター番号 $3 の値 $4 は $5 の範囲外です: 数値が範囲外です")};
  return f;
}

}  // namespace hubwire::odbc
