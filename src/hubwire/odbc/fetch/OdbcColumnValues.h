// Conversion of result values into application buffers. Every value an ODBC
// application receives from a result (a bound column at each fetch, or one
// SQLGetData call) goes through copyValueToApp, from the statement's row
// cells (the fused fetch) or its value list alike: a few integer, float and
// byte-string values are copied straight into the matching C type; every
// other road goes through the value's text form, computed once per row and
// column, which is copied as text or read by the parsers of OdbcConvert.h
// into the C structure. Text and bytes keep a position per column so that
// SQLGetData can return a long value in pieces. With log lines off, the
// fused fetch's values that need only a plain read take a shortcut
// (copyPlainCellToApp) that writes the same bytes, or leaves the value to
// copyValueToApp.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "hubwire/odbc/handles/OdbcCore.h"
#include "hubwire/odbc/handles/OdbcHandles.h"
#include "hubwire/odbc/types/OdbcTypes.h"

namespace hubwire::odbc {

// m_aiGetDataBytePosition, m_aiGetDataCharPosition and
// m_aiGetDataWCharPosition of a column whose value SQLGetData has returned
// whole in any form, also an empty one: the next call answers SQL_NO_DATA
// in every form.
inline constexpr std::int64_t GETDATA_TEXT_DONE = -1;

// A row value as the conversions see it: nothing (NULL), a signed integer
// of 8 to 64 bits, a double, a byte string or a text. A typed value of the
// driver becomes its host form (AsHwType); the other kinds of the row cursor
// the nearest of these.
core::HwValue columnHostValue(const qm::dbi::Value& v);

// The text form of a value: bytes as lower-case hexadecimal, a text as
// itself, a double in plain decimal notation with the fewest digits that
// read back the same ("NaN", "+Inf", "-Inf"), an integer in decimal.
std::string columnTextForm(const core::HwValue& v);

// The fused fetch (the driver's records written straight into the
// statement's row bytes) is on by default; tests turn it off to compare it
// with the general road (values read through the row cursor). Returns the
// old setting.
bool setFusedRowRoad(bool bOn);

// copyValueToApp: column ColumnNumber (from 1) of the statement's current
// row into the application's buffer as TargetType (SQL_C_DEFAULT: the
// column's default C type). bPositioned: SQLGetData (pieces, positions
// kept); otherwise a bound column (the whole value at every fetch).
// SQL_SUCCESS, SQL_SUCCESS_WITH_INFO (truncation, E_291), SQL_NO_DATA (only
// bPositioned: nothing left of the value) or SQL_ERROR (recorded on the
// statement; nothing written for the column).
SQLRETURN copyValueToApp(std::uint64_t uLog, std::string_view sFunctionName, bool bPositioned, const Statement& stmt,
                         SQLHSTMT hstmt, SQLUSMALLINT ColumnNumber, SQLSMALLINT TargetType, SQLPOINTER TargetValuePtr,
                         SQLLEN BufferLength, SQLLEN* StrLen_or_IndPtr);

// The fused fetch's shortcut for a column (index i) of the current row
// that needs no conversion beyond a plain read and can fail in no way:
// NULL, an integer into a signed C integer that holds it, a double into
// SQL_C_DOUBLE, a text into SQL_C_CHAR when it fits whole with its
// terminator (bPositioned: SQLGetData, only for the first piece), a text in
// the plain form of a date, time or timestamp into its structure; written
// exactly as copyValueToApp writes it (SQL_SUCCESS, no log lines). False,
// with nothing written, for any other value or type.
// obj: the statement's record, cols: its result's column lists (or none).
bool copyPlainCellToApp(OdbcObject& obj, const ResultColumns* cols, std::size_t i, bool bPositioned,
                        SQLSMALLINT TargetType, SQLPOINTER TargetValuePtr, SQLLEN BufferLength,
                        SQLLEN* StrLen_or_IndPtr);

// The fused fetch's row bytes (m_abyRow: a tag and its payload per value,
// then "Z") into m_aRowCells; false when the bytes are not one whole row.
// In the same pass, with cols given, the bound columns (abindings, as for
// copyPlainBoundCellsToApp) take copyPlainCellToApp's write column after
// column while it succeeds: iPlain is the index of the first bound column
// left to the caller (0 when none was written, abindings.size() when all
// were). Columns are written only when the result has one for each binding.
bool readRowCells(OdbcObject& obj, const ResultColumns* cols, std::span<const std::optional<Binding>> abindings,
                  std::size_t& iPlain);

// copyPlainCellToApp for the bound columns from index i on (abindings: the
// ARD's records, an empty one unbound), column after column: the index of
// the first bound column it leaves to copyValueToApp, abindings.size()
// when none.
std::size_t copyPlainBoundCellsToApp(OdbcObject& obj, const ResultColumns* cols,
                                     std::span<const std::optional<Binding>> abindings, std::size_t i);

// A text into SQL_C_CHAR (UTF-8 bytes) or SQL_C_WCHAR (UTF-16LE units), with
// a terminator; each form keeps its position in bytes of its own form, and
// a piece after one of another form skips what that form delivered whole
// (a byte string's text form: its hexadecimal digits, two a byte).
SQLRETURN copyStringValueToApp(std::uint64_t uLog, std::string_view sFunctionName, bool bPositioned,
                               const Statement& stmt, SQLHSTMT hstmt, SQLUSMALLINT ColumnNumber,
                               SQLSMALLINT TargetType, SQLPOINTER TargetValuePtr, SQLLEN BufferLength,
                               SQLLEN* StrLen_or_IndPtr, std::string_view sValue);
// Bytes into SQL_C_BINARY, without a terminator: a byte string's own
// (their pieces keep a position of their own), or with bTextForm the UTF-8
// bytes of a value's text form, whose pieces are those of SQL_C_CHAR
// without the terminator and share their position.
SQLRETURN copyBytesValueToApp(std::uint64_t uLog, std::string_view sFunctionName, bool bPositioned,
                              const Statement& stmt, SQLHSTMT hstmt, SQLUSMALLINT ColumnNumber,
                              SQLSMALLINT TargetType, SQLPOINTER TargetValuePtr, SQLLEN BufferLength,
                              SQLLEN* StrLen_or_IndPtr, std::span<const std::uint8_t> abyVal, bool bTextForm = false);

}  // namespace hubwire::odbc
