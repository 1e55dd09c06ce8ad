// The ODBC entry-point table: every ODBC function of the driver once, with
// its arguments in their standard order. From it come
//   - the exports (OdbcExports.cpp): SQLName and HwSQLName, and for
//     functions that exchange text also SQLNameW and HwSQLNameW;
//   - the declaration of the one worker behind them, uniSQLName, whose first
//     argument is ApiTargetType (SQL_C_CHAR from the narrow exports,
//     SQL_C_WCHAR from the wide ones) for the text functions; each text
//     argument reaches it as an ApiText holding the narrow or the wide
//     pointer (the other null);
//   - the table's description (entryPoints(), OdbcEntryPoints.cpp), read
//     by SQLGetFunctions and the tests;
//   - the export list check (tests/hubwire/odbc).
//
// One line per function:
//   QM_ODBC_TEXT(Name, handle, (arguments))   narrow and wide
//   QM_ODBC_PLAIN(Name, handle, (arguments))   one form
// handle: the handle the function validates, used by the bad-handle tests:
//   ENV(arg), DBC(arg), STMT(arg), DESC(arg), TYPED(type arg, handle arg),
//   NONE() for a function that validates no handle (it would answer
//   SQL_SUCCESS whatever the handle; none does now) and ALLOC() for
//   SQLAllocHandle.
// arguments: QA(type, name) for a plain argument, QT(name) for a text
//   argument (SQLCHAR* narrow, SQLWCHAR* wide; an ApiText for the worker).
//
// To add a function: write its line here, add its two or four names to
// src/exports.map and write uniSQLName with the declared arguments. A
// function the driver does not serve still gets a worker: it validates its
// handle and answers SQL_ERROR with an SQLSTATE HYC00 record naming the
// function, and SQLGetFunctions leaves it out (OdbcInfo.cpp).
#pragma once

#include "hubwire/odbc/handles/OdbcMarshal.h"
#include "hubwire/odbc/types/OdbcTypes.h"

// clang-format off
#define QM_ODBC_ENTRY_POINTS(QM_ODBC_TEXT, QM_ODBC_PLAIN) \
  /* handles */ \
  QM_ODBC_PLAIN(AllocHandle, ALLOC(), (QA(SQLSMALLINT, HandleType), QA(SQLHANDLE, InputHandle), QA(SQLHANDLE*, OutputHandlePtr))) \
  QM_ODBC_PLAIN(FreeHandle, TYPED(HandleType, Handle), (QA(SQLSMALLINT, HandleType), QA(SQLHANDLE, Handle))) \
  QM_ODBC_PLAIN(FreeStmt, STMT(hstmt), (QA(SQLHSTMT, hstmt), QA(SQLUSMALLINT, Option))) \
  QM_ODBC_PLAIN(CloseCursor, STMT(hstmt), (QA(SQLHSTMT, hstmt))) \
  /* diagnostics */ \
  QM_ODBC_TEXT(GetDiagField, TYPED(HandleType, Handle), (QA(SQLSMALLINT, HandleType), QA(SQLHANDLE, Handle), QA(SQLSMALLINT, RecNumber), QA(SQLSMALLINT, DiagIdentifier), QA(SQLPOINTER, DiagInfoPtr), QA(SQLSMALLINT, BufferLength), QA(SQLSMALLINT*, StringLengthPtr))) \
  QM_ODBC_TEXT(GetDiagRec, TYPED(HandleType, Handle), (QA(SQLSMALLINT, HandleType), QA(SQLHANDLE, Handle), QA(SQLSMALLINT, RecNumber), QT(SQLState), QA(SQLINTEGER*, NativeErrorPtr), QT(MessageText), QA(SQLSMALLINT, BufferLength), QA(SQLSMALLINT*, TextLengthPtr))) \
  /* connect and disconnect */ \
  QM_ODBC_TEXT(Connect, DBC(hdbc), (QA(SQLHDBC, hdbc), QT(DSName), QA(SQLSMALLINT, DSNameLength), QT(UserName), QA(SQLSMALLINT, UserNameLength), QT(Password), QA(SQLSMALLINT, PasswordLength))) \
  QM_ODBC_TEXT(DriverConnect, DBC(hdbc), (QA(SQLHDBC, hdbc), QA(SQLHWND, hwnd), QT(InConnectionString), QA(SQLSMALLINT, InConnectionStringLength), QT(OutConnectionString), QA(SQLSMALLINT, BufferLength), QA(SQLSMALLINT*, StringLengthPtr), QA(SQLUSMALLINT, fDriverCompletion))) \
  QM_ODBC_TEXT(BrowseConnect, DBC(hdbc), (QA(SQLHDBC, hdbc), QT(InConnectionString), QA(SQLSMALLINT, InConnectionStringLength), QT(OutConnectionString), QA(SQLSMALLINT, BufferLength), QA(SQLSMALLINT*, StringLengthPtr))) \
  QM_ODBC_PLAIN(Disconnect, DBC(hdbc), (QA(SQLHDBC, hdbc))) \
  /* attributes, end of transaction, native SQL */ \
  QM_ODBC_PLAIN(SetEnvAttr, ENV(EnvironmentHandle), (QA(SQLHENV, EnvironmentHandle), QA(SQLINTEGER, Attribute), QA(SQLPOINTER, ValuePtr), QA(SQLINTEGER, StringLength))) \
  QM_ODBC_PLAIN(GetEnvAttr, ENV(EnvironmentHandle), (QA(SQLHENV, EnvironmentHandle), QA(SQLINTEGER, Attribute), QA(SQLPOINTER, ValuePtr), QA(SQLINTEGER, BufferLength), QA(SQLINTEGER*, StringLengthPtr))) \
  QM_ODBC_TEXT(SetConnectAttr, DBC(hdbc), (QA(SQLHDBC, hdbc), QA(SQLINTEGER, Attribute), QA(SQLPOINTER, ValuePtr), QA(SQLINTEGER, StringLength))) \
  QM_ODBC_TEXT(GetConnectAttr, DBC(hdbc), (QA(SQLHDBC, hdbc), QA(SQLINTEGER, Attribute), QA(SQLPOINTER, ValuePtr), QA(SQLINTEGER, BufferLength), QA(SQLINTEGER*, StringLengthPtr))) \
  QM_ODBC_PLAIN(EndTran, TYPED(HandleType, Handle), (QA(SQLSMALLINT, HandleType), QA(SQLHANDLE, Handle), QA(SQLSMALLINT, CompletionType))) \
  QM_ODBC_TEXT(NativeSql, DBC(hdbc), (QA(SQLHDBC, hdbc), QT(InStatementText), QA(SQLINTEGER, InStatementTextLength), QT(OutStatementText), QA(SQLINTEGER, BufferLength), QA(SQLINTEGER*, OutStatementTextLengthPtr))) \
  /* preparation and execution */ \
  QM_ODBC_TEXT(Prepare, STMT(hstmt), (QA(SQLHSTMT, hstmt), QT(StatementText), QA(SQLINTEGER, TextLength))) \
  QM_ODBC_TEXT(ExecDirect, STMT(hstmt), (QA(SQLHSTMT, hstmt), QT(StatementText), QA(SQLINTEGER, TextLength))) \
  QM_ODBC_PLAIN(Execute, STMT(hstmt), (QA(SQLHSTMT, hstmt))) \
  QM_ODBC_PLAIN(NumParams, STMT(hstmt), (QA(SQLHSTMT, hstmt), QA(SQLSMALLINT*, ParameterCountPtr))) \
  QM_ODBC_PLAIN(NumResultCols, STMT(hstmt), (QA(SQLHSTMT, hstmt), QA(SQLSMALLINT*, ColumnCount))) \
  QM_ODBC_PLAIN(RowCount, STMT(hstmt), (QA(SQLHSTMT, hstmt), QA(SQLLEN*, RowCount))) \
  QM_ODBC_PLAIN(MoreResults, STMT(hstmt), (QA(SQLHSTMT, hstmt))) \
  QM_ODBC_PLAIN(BindParameter, STMT(hstmt), (QA(SQLHSTMT, hstmt), QA(SQLUSMALLINT, ParameterNumber), QA(SQLSMALLINT, InputOutputType), QA(SQLSMALLINT, ValueType), QA(SQLSMALLINT, ParameterType), QA(SQLULEN, ColumnSize), QA(SQLSMALLINT, DecimalDigits), QA(SQLPOINTER, ParameterValuePtr), QA(SQLLEN, BufferLength), QA(SQLLEN*, StrLen_or_IndPtr))) \
  /* fetch */ \
  QM_ODBC_PLAIN(BindCol, STMT(hstmt), (QA(SQLHSTMT, hstmt), QA(SQLUSMALLINT, ColumnNumber), QA(SQLSMALLINT, TargetType), QA(SQLPOINTER, TargetValuePtr), QA(SQLLEN, BufferLength), QA(SQLLEN*, StrLen_or_IndPtr))) \
  QM_ODBC_PLAIN(Fetch, STMT(hstmt), (QA(SQLHSTMT, hstmt))) \
  QM_ODBC_PLAIN(FetchScroll, STMT(hstmt), (QA(SQLHSTMT, hstmt), QA(SQLSMALLINT, FetchOrientation), QA(SQLLEN, FetchOffset))) \
  QM_ODBC_PLAIN(ExtendedFetch, STMT(hstmt), (QA(SQLHSTMT, hstmt), QA(SQLUSMALLINT, FetchOrientation), QA(SQLLEN, FetchOffset), QA(SQLULEN*, RowCountPtr), QA(SQLUSMALLINT*, RowStatusArray))) \
  QM_ODBC_PLAIN(GetData, STMT(hstmt), (QA(SQLHSTMT, hstmt), QA(SQLUSMALLINT, ColumnNumber), QA(SQLSMALLINT, TargetType), QA(SQLPOINTER, TargetValuePtr), QA(SQLLEN, BufferLength), QA(SQLLEN*, StrLen_or_IndPtr))) \
  /* column and parameter description */ \
  QM_ODBC_TEXT(DescribeCol, STMT(hstmt), (QA(SQLHSTMT, hstmt), QA(SQLUSMALLINT, ColumnNumber), QT(ColumnName), QA(SQLSMALLINT, BufferLength), QA(SQLSMALLINT*, NameLengthPtr), QA(SQLSMALLINT*, DataTypePtr), QA(SQLULEN*, ColumnSizePtr), QA(SQLSMALLINT*, DecimalDigitsPtr), QA(SQLSMALLINT*, NullablePtr))) \
  QM_ODBC_TEXT(ColAttribute, STMT(hstmt), (QA(SQLHSTMT, hstmt), QA(SQLUSMALLINT, ColumnNumber), QA(SQLUSMALLINT, FieldIdentifier), QA(SQLPOINTER, CharacterAttributePtr), QA(SQLSMALLINT, BufferLength), QA(SQLSMALLINT*, StringLengthPtr), QA(SQLLEN*, NumericAttributePtr))) \
  QM_ODBC_PLAIN(DescribeParam, STMT(hstmt), (QA(SQLHSTMT, hstmt), QA(SQLUSMALLINT, ParameterNumber), QA(SQLSMALLINT*, pfSqlType), QA(SQLULEN*, pcbParamDef), QA(SQLSMALLINT*, pibScale), QA(SQLSMALLINT*, pfNullable))) \
  /* descriptors and statement attributes */ \
  QM_ODBC_TEXT(GetDescField, DESC(hdesc), (QA(SQLHDESC, hdesc), QA(SQLSMALLINT, RecNumber), QA(SQLSMALLINT, FieldIdentifier), QA(SQLPOINTER, ValuePtr), QA(SQLINTEGER, BufferLength), QA(SQLINTEGER*, StringLengthPtr))) \
  QM_ODBC_TEXT(SetDescField, DESC(hdesc), (QA(SQLHDESC, hdesc), QA(SQLSMALLINT, RecNumber), QA(SQLSMALLINT, FieldIdentifier), QA(SQLPOINTER, ValuePtr), QA(SQLINTEGER, BufferLength))) \
  QM_ODBC_TEXT(GetDescRec, DESC(hdesc), (QA(SQLHDESC, hdesc), QA(SQLSMALLINT, RecNumber), QT(Name), QA(SQLSMALLINT, BufferLength), QA(SQLSMALLINT*, StringLengthPtr), QA(SQLSMALLINT*, TypePtr), QA(SQLSMALLINT*, SubTypePtr), QA(SQLLEN*, LengthPtr), QA(SQLSMALLINT*, PrecisionPtr), QA(SQLSMALLINT*, ScalePtr), QA(SQLSMALLINT*, NullablePtr))) \
  QM_ODBC_PLAIN(SetDescRec, DESC(hdesc), (QA(SQLHDESC, hdesc), QA(SQLSMALLINT, RecNumber), QA(SQLSMALLINT, Type), QA(SQLSMALLINT, SubType), QA(SQLLEN, Length), QA(SQLSMALLINT, Precision), QA(SQLSMALLINT, Scale), QA(SQLPOINTER, DataPtr), QA(SQLLEN*, StringLengthPtr), QA(SQLLEN*, IndicatorPtr))) \
  QM_ODBC_PLAIN(CopyDesc, DESC(SourceDescHandle), (QA(SQLHDESC, SourceDescHandle), QA(SQLHDESC, TargetDescHandle))) \
  QM_ODBC_TEXT(GetStmtAttr, STMT(hstmt), (QA(SQLHSTMT, hstmt), QA(SQLINTEGER, Attribute), QA(SQLPOINTER, ValuePtr), QA(SQLINTEGER, BufferLength), QA(SQLINTEGER*, StringLengthPtr))) \
  QM_ODBC_TEXT(SetStmtAttr, STMT(hstmt), (QA(SQLHSTMT, hstmt), QA(SQLINTEGER, Attribute), QA(SQLPOINTER, ValuePtr), QA(SQLINTEGER, StringLength))) \
  /* driver information and the type catalogue */ \
  QM_ODBC_PLAIN(GetFunctions, DBC(hdbc), (QA(SQLHDBC, hdbc), QA(SQLUSMALLINT, FunctionId), QA(SQLUSMALLINT*, SupportedPtr))) \
  QM_ODBC_TEXT(GetInfo, DBC(hdbc), (QA(SQLHDBC, hdbc), QA(SQLUSMALLINT, InfoType), QA(SQLPOINTER, InfoValuePtr), QA(SQLSMALLINT, BufferLength), QA(SQLSMALLINT*, StringLengthPtr))) \
  QM_ODBC_TEXT(GetTypeInfo, STMT(hstmt), (QA(SQLHSTMT, hstmt), QA(SQLSMALLINT, DataType))) \
  /* catalog functions */ \
  QM_ODBC_TEXT(Tables, STMT(hstmt), (QA(SQLHSTMT, hstmt), QT(CatalogName), QA(SQLSMALLINT, CatalogNameLength), QT(SchemaName), QA(SQLSMALLINT, SchemaNameLength), QT(TableName), QA(SQLSMALLINT, TableNameLength), QT(TableType), QA(SQLSMALLINT, TableTypeLength))) \
  QM_ODBC_TEXT(Columns, STMT(hstmt), (QA(SQLHSTMT, hstmt), QT(CatalogName), QA(SQLSMALLINT, CatalogNameLength), QT(SchemaName), QA(SQLSMALLINT, SchemaNameLength), QT(TableName), QA(SQLSMALLINT, TableNameLength), QT(ColumnName), QA(SQLSMALLINT, ColumnNameLength))) \
  QM_ODBC_TEXT(ColumnPrivileges, STMT(hstmt), (QA(SQLHSTMT, hstmt), QT(CatalogName), QA(SQLSMALLINT, CatalogNameLength), QT(SchemaName), QA(SQLSMALLINT, SchemaNameLength), QT(TableName), QA(SQLSMALLINT, TableNameLength), QT(ColumnName), QA(SQLSMALLINT, ColumnNameLength))) \
  QM_ODBC_TEXT(ForeignKeys, STMT(hstmt), (QA(SQLHSTMT, hstmt), QT(PKCatalogName), QA(SQLSMALLINT, PKCatalogNameLength), QT(PKSchemaName), QA(SQLSMALLINT, PKSchemaNameLength), QT(PKTableName), QA(SQLSMALLINT, PKTableNameLength), QT(FKCatalogName), QA(SQLSMALLINT, FKCatalogNameLength), QT(FKSchemaName), QA(SQLSMALLINT, FKSchemaNameLength), QT(FKTableName), QA(SQLSMALLINT, FKTableNameLength))) \
  QM_ODBC_TEXT(PrimaryKeys, STMT(hstmt), (QA(SQLHSTMT, hstmt), QT(CatalogName), QA(SQLSMALLINT, CatalogNameLength), QT(SchemaName), QA(SQLSMALLINT, SchemaNameLength), QT(TableName), QA(SQLSMALLINT, TableNameLength))) \
  QM_ODBC_TEXT(ProcedureColumns, STMT(hstmt), (QA(SQLHSTMT, hstmt), QT(CatalogName), QA(SQLSMALLINT, CatalogNameLength), QT(SchemaName), QA(SQLSMALLINT, SchemaNameLength), QT(ProcName), QA(SQLSMALLINT, ProcNameLength), QT(ColumnName), QA(SQLSMALLINT, ColumnNameLength))) \
  QM_ODBC_TEXT(Procedures, STMT(hstmt), (QA(SQLHSTMT, hstmt), QT(CatalogName), QA(SQLSMALLINT, CatalogNameLength), QT(SchemaName), QA(SQLSMALLINT, SchemaNameLength), QT(ProcName), QA(SQLSMALLINT, ProcNameLength))) \
  QM_ODBC_TEXT(SpecialColumns, STMT(hstmt), (QA(SQLHSTMT, hstmt), QA(SQLUSMALLINT, IdentifierType), QT(CatalogName), QA(SQLSMALLINT, CatalogNameLength), QT(SchemaName), QA(SQLSMALLINT, SchemaNameLength), QT(TableName), QA(SQLSMALLINT, TableNameLength), QA(SQLUSMALLINT, Scope), QA(SQLUSMALLINT, Nullable))) \
  QM_ODBC_TEXT(Statistics, STMT(hstmt), (QA(SQLHSTMT, hstmt), QT(CatalogName), QA(SQLSMALLINT, CatalogNameLength), QT(SchemaName), QA(SQLSMALLINT, SchemaNameLength), QT(TableName), QA(SQLSMALLINT, TableNameLength), QA(SQLUSMALLINT, Unique), QA(SQLUSMALLINT, Reserved))) \
  QM_ODBC_TEXT(TablePrivileges, STMT(hstmt), (QA(SQLHSTMT, hstmt), QT(CatalogName), QA(SQLSMALLINT, CatalogNameLength), QT(SchemaName), QA(SQLSMALLINT, SchemaNameLength), QT(TableName), QA(SQLSMALLINT, TableNameLength))) \
  /* cancelling, data at execution, positioned and bulk operations, cursor names */ \
  QM_ODBC_PLAIN(BulkOperations, STMT(hstmt), (QA(SQLHSTMT, hstmt), QA(SQLSMALLINT, Operation))) \
  QM_ODBC_PLAIN(Cancel, STMT(hstmt), (QA(SQLHSTMT, hstmt))) \
  QM_ODBC_PLAIN(CancelHandle, TYPED(HandleType, InputHandle), (QA(SQLSMALLINT, HandleType), QA(SQLHANDLE, InputHandle))) \
  QM_ODBC_PLAIN(CompleteAsync, TYPED(HandleType, Handle), (QA(SQLSMALLINT, HandleType), QA(SQLHANDLE, Handle), QA(SQLRETURN*, AsyncRetCodePtr))) \
  QM_ODBC_TEXT(GetCursorName, STMT(hstmt), (QA(SQLHSTMT, hstmt), QT(CursorName), QA(SQLSMALLINT, BufferLength), QA(SQLSMALLINT*, NameLengthPtr))) \
  QM_ODBC_PLAIN(ParamData, STMT(hstmt), (QA(SQLHSTMT, hstmt), QA(SQLPOINTER*, Value))) \
  QM_ODBC_PLAIN(PutData, STMT(hstmt), (QA(SQLHSTMT, hstmt), QA(SQLPOINTER, DataPtr), QA(SQLLEN, StrLen_or_Ind))) \
  QM_ODBC_TEXT(SetCursorName, STMT(hstmt), (QA(SQLHSTMT, hstmt), QT(CursorName), QA(SQLSMALLINT, NameLength))) \
  QM_ODBC_PLAIN(SetPos, STMT(hstmt), (QA(SQLHSTMT, hstmt), QA(SQLSETPOSIROW, irow), QA(SQLUSMALLINT, fOption), QA(SQLUSMALLINT, fLock)))
// clang-format on

// ---- Preprocessor helpers that expand an argument list ----

#define QM_PP_CAT(a, b) QM_PP_CAT_(a, b)
#define QM_PP_CAT_(a, b) a##b
#define QM_PP_UNPACK(...) __VA_ARGS__
#define QM_PP_NARG(...) QM_PP_NARG_(__VA_ARGS__, 16, 15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0)
#define QM_PP_NARG_(_1, _2, _3, _4, _5, _6, _7, _8, _9, _10, _11, _12, _13, _14, _15, _16, n, ...) n
// m applied to each element, the results separated by commas.
#define QM_PP_MAP(m, args) QM_PP_MAP_(m, QM_PP_UNPACK args)
#define QM_PP_MAP_(m, ...) QM_PP_CAT(QM_PP_MAP_, QM_PP_NARG(__VA_ARGS__))(m, __VA_ARGS__)
#define QM_PP_MAP_1(m, x) m(x)
#define QM_PP_MAP_2(m, x, ...) m(x), QM_PP_MAP_1(m, __VA_ARGS__)
#define QM_PP_MAP_3(m, x, ...) m(x), QM_PP_MAP_2(m, __VA_ARGS__)
#define QM_PP_MAP_4(m, x, ...) m(x), QM_PP_MAP_3(m, __VA_ARGS__)
#define QM_PP_MAP_5(m, x, ...) m(x), QM_PP_MAP_4(m, __VA_ARGS__)
#define QM_PP_MAP_6(m, x, ...) m(x), QM_PP_MAP_5(m, __VA_ARGS__)
#define QM_PP_MAP_7(m, x, ...) m(x), QM_PP_MAP_6(m, __VA_ARGS__)
#define QM_PP_MAP_8(m, x, ...) m(x), QM_PP_MAP_7(m, __VA_ARGS__)
#define QM_PP_MAP_9(m, x, ...) m(x), QM_PP_MAP_8(m, __VA_ARGS__)
#define QM_PP_MAP_10(m, x, ...) m(x), QM_PP_MAP_9(m, __VA_ARGS__)
#define QM_PP_MAP_11(m, x, ...) m(x), QM_PP_MAP_10(m, __VA_ARGS__)
#define QM_PP_MAP_12(m, x, ...) m(x), QM_PP_MAP_11(m, __VA_ARGS__)
#define QM_PP_MAP_13(m, x, ...) m(x), QM_PP_MAP_12(m, __VA_ARGS__)
#define QM_PP_MAP_14(m, x, ...) m(x), QM_PP_MAP_13(m, __VA_ARGS__)
#define QM_PP_MAP_15(m, x, ...) m(x), QM_PP_MAP_14(m, __VA_ARGS__)
#define QM_PP_MAP_16(m, x, ...) m(x), QM_PP_MAP_15(m, __VA_ARGS__)

// One argument in each role: m(QA(t, n)) pastes to m_QA(t, n).
#define QM_ODBC_ARG(prefix, x) QM_PP_CAT(prefix, x)
#define QM_ODBC_NARROW_PARAM(x) QM_ODBC_ARG(QM_ODBC_NARROW_PARAM_, x)
#define QM_ODBC_NARROW_PARAM_QA(t, n) ::hubwire::odbc::t n
#define QM_ODBC_NARROW_PARAM_QT(n) ::hubwire::odbc::SQLCHAR* n
#define QM_ODBC_WIDE_PARAM(x) QM_ODBC_ARG(QM_ODBC_WIDE_PARAM_, x)
#define QM_ODBC_WIDE_PARAM_QA(t, n) ::hubwire::odbc::t n
#define QM_ODBC_WIDE_PARAM_QT(n) ::hubwire::odbc::SQLWCHAR* n
#define QM_ODBC_WORKER_PARAM(x) QM_ODBC_ARG(QM_ODBC_WORKER_PARAM_, x)
#define QM_ODBC_WORKER_PARAM_QA(t, n) ::hubwire::odbc::t n
#define QM_ODBC_WORKER_PARAM_QT(n) ::hubwire::odbc::ApiText n
#define QM_ODBC_NARROW_ARG(x) QM_ODBC_ARG(QM_ODBC_NARROW_ARG_, x)
#define QM_ODBC_NARROW_ARG_QA(t, n) n
#define QM_ODBC_NARROW_ARG_QT(n) ::hubwire::odbc::ApiText{n, nullptr}
#define QM_ODBC_WIDE_ARG(x) QM_ODBC_ARG(QM_ODBC_WIDE_ARG_, x)
#define QM_ODBC_WIDE_ARG_QA(t, n) n
#define QM_ODBC_WIDE_ARG_QT(n) ::hubwire::odbc::ApiText{nullptr, n}
#define QM_ODBC_UNUSED_ARG(x) QM_ODBC_ARG(QM_ODBC_UNUSED_ARG_, x)
#define QM_ODBC_UNUSED_ARG_QA(t, n) (void)n
#define QM_ODBC_UNUSED_ARG_QT(n) (void)n

namespace hubwire::odbc {

// The workers, declared from the table.
#define QM_ODBC_DECLARE_TEXT(Name, handle, args) \
  SQLRETURN uniSQL##Name(SQLSMALLINT ApiTargetType, QM_PP_MAP(QM_ODBC_WORKER_PARAM, args));
#define QM_ODBC_DECLARE_PLAIN(Name, handle, args) SQLRETURN uniSQL##Name(QM_PP_MAP(QM_ODBC_WORKER_PARAM, args));
QM_ODBC_ENTRY_POINTS(QM_ODBC_DECLARE_TEXT, QM_ODBC_DECLARE_PLAIN)
#undef QM_ODBC_DECLARE_TEXT
#undef QM_ODBC_DECLARE_PLAIN

// How a function checks its handle (for the tests).
enum class HandleCheck { None, Alloc, Env, Dbc, Stmt, Desc, Typed };

struct EntryPointInfo {
  const char* pcName;   // "SQLGetDiagRec"
  bool bWide;           // also exported with W
  HandleCheck handleCheck;
};

// Every function of the table, in table order.
const EntryPointInfo* entryPoints(std::size_t& nCount);

}  // namespace hubwire::odbc
