#include "hubwire/odbc/fetch/OdbcColumnValues.h"

#include <charconv>
#include <cmath>
#include <cstring>
#include <ctime>
#include <algorithm>
#include <limits>

#include "hubwire/odbc/types/OdbcConstants.h"
#include "hubwire/odbc/types/OdbcConvert.h"
#include "hubwire/odbc/types/OdbcTypeCodes.h"
#include "hubwire/odbc/handles/OdbcDiagnostics.h"
#include "hubwire/odbc/handles/OdbcLog.h"
#include "hubwire/odbc/handles/OdbcMessages.h"
#include "hubwire/odbc/handles/OdbcMarshal.h"
#include "platform/Format.h"
#include "platform/Utf8.h"

namespace hubwire::odbc {
namespace {

using core::HwValue;

template <class T>
HwValue nullable(const qm::dbi::Nullable<T>& n) {
  if (!n.valid) return std::monostate{};
  return HwValue(n.value);
}

core::ByteSeq bytesOf(const std::vector<std::uint8_t>& aby) { return core::makeByteSeq(aby); }

HwValue fromHostValue(const core::HostValue& hv) {
  return std::visit(
      [](const auto& x) -> HwValue {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, core::QuelmarkValue>) {
          return x.AsHwType();
        } else if constexpr (std::is_same_v<T, std::int8_t> || std::is_same_v<T, std::int16_t> ||
                             std::is_same_v<T, std::int32_t> || std::is_same_v<T, std::int64_t> ||
                             std::is_same_v<T, double> || std::is_same_v<T, std::string>) {
          return x;
        } else if constexpr (std::is_same_v<T, core::ByteSeq>) {
          return x ? x : core::makeByteSeq({});
        } else if constexpr (std::is_same_v<T, core::HostRawBytes>) {
          return x.bytes ? x.bytes : core::makeByteSeq({});
        } else if constexpr (std::is_same_v<T, core::HostNullString>) {
          return x.valid ? HwValue(x.s) : HwValue();
        } else if constexpr (std::is_same_v<T, core::HostNullInt64>) {
          return x.valid ? HwValue(x.n) : HwValue();
        } else if constexpr (std::is_same_v<T, core::HostNullFloat64>) {
          return x.valid ? HwValue(x.d) : HwValue();
        } else if constexpr (std::is_same_v<T, core::HostOther>) {
          return x.sTypeName;
        } else {
          return std::monostate{};  // nulls; batches never come back as column values
        }
      },
      hv.v());
}

// The buffer and the indicator of a fixed-size result.
template <class T>
SQLRETURN writeFixed(const T& value, SQLPOINTER TargetValuePtr, SQLLEN* StrLen_or_IndPtr) {
  if (TargetValuePtr != nullptr) std::memcpy(TargetValuePtr, &value, sizeof value);
  if (StrLen_or_IndPtr != nullptr) *StrLen_or_IndPtr = static_cast<SQLLEN>(sizeof value);
  return SQL_SUCCESS;
}

// Today's local date as "YYYY-MM-DD".
std::string todayLocal() {
  const std::time_t t = std::time(nullptr);
  std::tm tm{};
  localtime_r(&t, &tm);
  return qm::Sprintf("%04d-%02d-%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
}

// A value of the current row as the conversions read it, whichever road
// fetched the row: the bytes and texts lie in the row (or in the value the
// caller holds) for the length of the call.
struct CellView {
  enum Kind { Null, Integer, Double, Bytes, Text } k = Null;
  int nBits = 64;  // an integer's width, for log lines
  std::int64_t n = 0;
  double d = 0;
  std::span<const std::uint8_t> aby;
  std::string_view s;
};

std::string_view kindName(const CellView& c) {
  switch (c.k) {
    case CellView::Null: return "null";
    case CellView::Bytes: return "bytes";
    case CellView::Double: return "double";
    case CellView::Text: return "text";
    default: return c.nBits == 8 ? "int8" : c.nBits == 16 ? "int16" : c.nBits == 32 ? "int32" : "int64";
  }
}

// A value of the fused fetch's row.
CellView cellOfRow(const OdbcObject& obj, std::size_t i) {
  const RowCell& rc = obj.m_aRowCells[i];
  CellView c;
  switch (rc.cTag) {
    case 'N': break;
    case 'I': c.k = CellView::Integer, c.nBits = 32, c.n = rc.n; break;
    case 'L': c.k = CellView::Integer, c.n = rc.n; break;
    case 'D': c.k = CellView::Double, c.d = rc.d; break;
    case 'B': c.k = CellView::Bytes, c.aby = {obj.m_abyRow.data() + rc.uOffset, rc.uLength}; break;
    default:
      c.k = CellView::Text;
      c.s = std::string_view(reinterpret_cast<const char*>(obj.m_abyRow.data()) + rc.uOffset, rc.uLength);
      break;
  }
  return c;
}

// A value of the general road's row; `held` keeps what the view points into.
CellView cellOfValue(const qm::dbi::Value& v, HwValue& held) {
  CellView c;
  // A text value is its own text form: it is read where the row holds it.
  if (v.kind() == qm::dbi::Kind::Text) {
    c.k = CellView::Text;
    c.s = *v.Get<std::string>();
    return c;
  }
  held = columnHostValue(v);
  std::visit(
      [&](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::monostate>) {
        } else if constexpr (std::is_same_v<T, core::ByteSeq>) {
          c.k = CellView::Bytes;
          if (x) c.aby = core::byteSpan(x);
        } else if constexpr (std::is_same_v<T, std::string>) {
          c.k = CellView::Text;
          c.s = x;
        } else if constexpr (std::is_same_v<T, double>) {
          c.k = CellView::Double;
          c.d = x;
        } else {
          c.k = CellView::Integer;
          c.nBits = static_cast<int>(sizeof(T) * 8);
          c.n = x;
        }
      },
      held);
  return c;
}

// The text form of a value that is not a text (columnTextForm's).
std::string textFormOf(const CellView& c) {
  switch (c.k) {
    case CellView::Integer: return std::to_string(c.n);
    case CellView::Double: return columnTextForm(HwValue(c.d));
    case CellView::Bytes: {
      static constexpr char HEX[] = "0123456789abcdef";
      std::string s;
      s.reserve(c.aby.size() * 2);
      for (std::uint8_t b : c.aby) s.push_back(HEX[b >> 4]), s.push_back(HEX[b & 15]);
      return s;
    }
    default: return std::string(c.s);
  }
}

// The part of a value's text form that a character or binary buffer must
// hold whole, of a number, a date, a time, a timestamp or an interval (cut
// there, it would read as another value): the text before its fraction, all
// of a date's. 0 for every other value, which may be cut anywhere.
std::size_t wholePartLength(const CellView& value, SQLSMALLINT nSQLType, std::string_view sValue) {
  bool bWhole = value.k == CellView::Integer || value.k == CellView::Double;
  if (value.k == CellView::Text) {
    switch (nSQLType) {
      case SQL_BIT: case SQL_TINYINT: case SQL_BIGINT: case SQL_NUMERIC: case SQL_DECIMAL: case SQL_INTEGER:
      case SQL_SMALLINT: case SQL_FLOAT: case SQL_REAL: case SQL_DOUBLE: case SQL_TYPE_DATE: case SQL_TYPE_TIME:
      case SQL_TYPE_TIMESTAMP:
        bWhole = true;
        break;
      default:
        bWhole = nSQLType >= SQL_INTERVAL_YEAR && nSQLType <= SQL_INTERVAL_MINUTE_TO_SECOND;
    }
  }
  if (!bWhole) return 0;
  const std::size_t nWhole = std::min(sValue.find('.'), sValue.size());
  // A text of such a column that is written otherwise (not in digits, signs,
  // blanks, "-" and ":") is cut as any text.
  if (value.k == CellView::Text &&
      (sValue.substr(0, nWhole).find_first_not_of("0123456789+-: ") != std::string_view::npos ||
       sValue.substr(0, nWhole).find_first_of("0123456789") == std::string_view::npos))
    return 0;
  return nWhole;
}

// Where a text piece starts when the piece before was of the other form
// (SQL_C_WCHAR after SQL_C_CHAR or the reverse): where this form's own
// pieces ended (iOwn; inside a character that they cut too), unless the
// other form's pieces (up to iOther) have delivered whole characters beyond
// that; then at the first character they have not delivered whole, which
// this form gives from its start. So no piece starts before the end of its
// form's last one, every character comes whole from one form, once and in
// order, and a character that neither form's buffer holds is cut by each
// as when read alone and finished by the form whose pieces reach its end
// first. Characters are counted as utf16le counts them (a byte of no valid
// sequence is one unit).
std::int64_t textPieceStart(std::string_view sValue, std::int64_t iOwn, std::int64_t iOther, bool bWide) {
  std::int64_t nBytes = 0, nWideBytes = 0;  // the next character's start in both forms
  for (std::size_t i = 0; i < sValue.size();) {
    const std::size_t n = std::max<std::size_t>(qm::Utf8SequenceLength(sValue, i), 1);
    const std::int64_t nEnd = nBytes + static_cast<std::int64_t>(n), nWideEnd = nWideBytes + (n == 4 ? 4 : 2);
    if ((bWide ? nEnd : nWideEnd) > iOther) break;
    nBytes = nEnd;
    nWideBytes = nWideEnd;
    i += n;
  }
  return std::max(iOwn, bWide ? nWideBytes : nBytes);
}

// The forms of SQLGetData's pieces, each with a position of its own in
// bytes of that form.
enum PieceForm : std::uint8_t {
  PIECE_UTF8 = 0,   // SQL_C_CHAR, and SQL_C_BINARY of a value that is no byte string (its text form's bytes)
  PIECE_UTF16 = 1,  // SQL_C_WCHAR
  PIECE_BYTES = 2,  // SQL_C_BINARY of a byte string
};

std::int64_t& piecePosition(OdbcObject& obj, std::size_t i, PieceForm form) {
  return form == PIECE_BYTES   ? obj.m_aiGetDataBytePosition[i]
         : form == PIECE_UTF16 ? obj.m_aiGetDataWCharPosition[i]
                               : obj.m_aiGetDataCharPosition[i];
}

// Where a piece of the form starts (GETDATA_TEXT_DONE: a piece of some
// form has delivered the rest). sText: the value's text form (a byte
// string's hexadecimal digits). A piece goes on where the last piece of its
// form ended or, after a piece of another form, past what that form has
// delivered whole since: characters between the two text forms
// (textPieceStart), and between a byte string and its digits, bytes of two
// digits each (a byte whose digits a text piece cut comes whole). The last
// form's position holds all that the forms before it delivered, as each
// piece starts past what the piece before delivered whole.
std::int64_t pieceStart(OdbcObject& obj, std::size_t i, PieceForm form, std::string_view sText) {
  const std::int64_t iOwn = piecePosition(obj, i, form);
  const auto last = static_cast<PieceForm>(obj.m_auGetDataPieceForm[i]);
  if (iOwn == GETDATA_TEXT_DONE || last == form) return iOwn;
  const std::int64_t iOther = piecePosition(obj, i, last);
  if (iOther <= 0) return iOwn;
  if (form == PIECE_BYTES) return std::max(iOwn, iOther / (last == PIECE_UTF16 ? 4 : 2));
  if (last == PIECE_BYTES) return std::max(iOwn, iOther * (form == PIECE_UTF16 ? 4 : 2));
  return textPieceStart(sText, iOwn, iOther, form == PIECE_UTF16);
}

// After a piece of the form: iEnd, where it ended, or, when it delivered
// the rest (bDone), the end of every form. A piece that delivered nothing
// (a length query: no buffer, or one too small for a unit) moves no
// position and leaves the last form as it was: the piece after it goes on
// from what the pieces before delivered, as if it had not come. bWritten:
// the call wrote something (a unit or the terminator); one that wrote
// nothing has not delivered even an empty value's rest, which the next
// call delivers.
void pieceEnd(OdbcObject& obj, std::size_t i, PieceForm form, bool bDone, bool bWritten, std::int64_t iStart,
              std::int64_t iEnd) {
  if ((!bDone || !bWritten) && iEnd == iStart) return;
  obj.m_auGetDataPieceForm[i] = form;
  if (bDone)
    obj.m_aiGetDataBytePosition[i] = obj.m_aiGetDataCharPosition[i] = obj.m_aiGetDataWCharPosition[i] =
        GETDATA_TEXT_DONE;
  else
    piecePosition(obj, i, form) = iEnd;
}

}  // namespace

HwValue columnHostValue(const qm::dbi::Value& v) {
  using K = qm::dbi::Kind;
  switch (v.kind()) {
    case K::Null: return std::monostate{};
    case K::Bool: return static_cast<std::int8_t>(*v.Get<bool>() ? 1 : 0);
    case K::Int8: return *v.Get<std::int8_t>();
    case K::Int16: return *v.Get<std::int16_t>();
    case K::Int32: return *v.Get<std::int32_t>();
    case K::Int64: return *v.Get<std::int64_t>();
    case K::Int: return v.Get<qm::dbi::NativeInt>()->value;
    case K::Uint8: return static_cast<std::int16_t>(*v.Get<std::uint8_t>());
    case K::Uint16: return static_cast<std::int32_t>(*v.Get<std::uint16_t>());
    case K::Uint32: return static_cast<std::int64_t>(*v.Get<std::uint32_t>());
    case K::Uint64:
    case K::Uint: {
      const std::uint64_t u = v.kind() == K::Uint64 ? *v.Get<std::uint64_t>() : v.Get<qm::dbi::NativeUint>()->value;
      if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return static_cast<std::int64_t>(u);
      return std::to_string(u);
    }
    case K::Float32: return static_cast<double>(*v.Get<float>());
    case K::Float64: return *v.Get<double>();
    case K::Text: return *v.Get<std::string>();
    case K::Bytes: return bytesOf(*v.Get<qm::dbi::Bytes>());
    case K::RawBytes: return bytesOf(v.Get<qm::dbi::RawBytes>()->bytes);
    case K::NullableText: return nullable(*v.Get<qm::dbi::Nullable<std::string>>());
    case K::NullableInt64: return nullable(*v.Get<qm::dbi::Nullable<std::int64_t>>());
    case K::NullableInt32: return nullable(*v.Get<qm::dbi::Nullable<std::int32_t>>());
    case K::NullableInt16: return nullable(*v.Get<qm::dbi::Nullable<std::int16_t>>());
    case K::NullableByte: {
      const auto& n = *v.Get<qm::dbi::Nullable<std::uint8_t>>();
      return n.valid ? HwValue(static_cast<std::int16_t>(n.value)) : HwValue();
    }
    case K::NullableFloat64: return nullable(*v.Get<qm::dbi::Nullable<double>>());
    case K::NullableBool: {
      const auto& n = *v.Get<qm::dbi::Nullable<bool>>();
      return n.valid ? HwValue(static_cast<std::int8_t>(n.value ? 1 : 0)) : HwValue();
    }
    case K::NullableTime: {
      const auto& n = *v.Get<qm::dbi::Nullable<qm::dbi::Time>>();
      return n.valid ? HwValue(qm::Sprintf("%v", qm::dbi::Value(n.value))) : HwValue();
    }
    case K::Object: return fromHostValue(core::FromDbiValue(v));
    default: return qm::Sprintf("%v", v);  // a point in time, and kinds no row holds
  }
}

std::string columnTextForm(const HwValue& v) {
  return std::visit(
      [](const auto& x) -> std::string {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::monostate>) {
          return {};
        } else if constexpr (std::is_same_v<T, core::ByteSeq>) {
          static constexpr char HEX[] = "0123456789abcdef";
          std::string s;
          if (!x) return s;
          s.reserve(x->size() * 2);
          for (std::uint8_t b : *x) s.push_back(HEX[b >> 4]), s.push_back(HEX[b & 15]);
          return s;
        } else if constexpr (std::is_same_v<T, std::string>) {
          return x;
        } else if constexpr (std::is_same_v<T, double>) {
          return doubleText(x);  // within the display size FLOAT columns report
        } else {
          return std::to_string(x);
        }
      },
      v);
}

namespace {

// copyPlainCellToApp for a column of the fused row that both the row and
// the column lists have, one function per kind of cell (TargetType is
// already resolved from SQL_C_DEFAULT).
// A NULL needs a length/indicator to be marked in, and a C type to be read
// as (else copyValueToApp refuses it).
[[gnu::always_inline]] inline bool writePlainNull(SQLSMALLINT TargetType, SQLLEN* StrLen_or_IndPtr) {
  if (StrLen_or_IndPtr == nullptr || !isCDataType(TargetType)) return false;
  *StrLen_or_IndPtr = SQL_NULL_DATA;
  return true;
}

[[gnu::always_inline]] inline bool writePlainInteger(std::int64_t n, SQLSMALLINT TargetType, SQLPOINTER TargetValuePtr,
                                                     SQLLEN* StrLen_or_IndPtr) {
  if ((TargetType == SQL_C_TINYINT || TargetType == SQL_C_STINYINT) && n >= INT8_MIN && n <= INT8_MAX)
    return writeFixed(static_cast<std::int8_t>(n), TargetValuePtr, StrLen_or_IndPtr), true;
  if ((TargetType == SQL_C_SHORT || TargetType == SQL_C_SSHORT) && n >= INT16_MIN && n <= INT16_MAX)
    return writeFixed(static_cast<std::int16_t>(n), TargetValuePtr, StrLen_or_IndPtr), true;
  if ((TargetType == SQL_C_LONG || TargetType == SQL_C_SLONG) && n >= INT32_MIN && n <= INT32_MAX)
    return writeFixed(static_cast<std::int32_t>(n), TargetValuePtr, StrLen_or_IndPtr), true;
  if (TargetType == SQL_C_SBIGINT) return writeFixed(n, TargetValuePtr, StrLen_or_IndPtr), true;
  return false;
}

[[gnu::always_inline]] inline bool writePlainDouble(double d, SQLSMALLINT TargetType, SQLPOINTER TargetValuePtr,
                                                    SQLLEN* StrLen_or_IndPtr) {
  if (TargetType != SQL_C_DOUBLE) return false;
  return writeFixed(d, TargetValuePtr, StrLen_or_IndPtr), true;
}

// A text (its own text form; DECIMAL, DATE and TIMESTAMP values come as
// their texts).
[[gnu::always_inline]] inline bool writePlainText(OdbcObject& obj, std::string_view sValue, const ResultColumns* cols,
                                                  std::size_t i, bool bPositioned, SQLSMALLINT TargetType,
                                                  SQLPOINTER TargetValuePtr, SQLLEN BufferLength,
                                                  SQLLEN* StrLen_or_IndPtr) {
  switch (TargetType) {
    case SQL_C_CHAR: {
      // The whole text and its terminator fit: no piece, no truncation. A
      // floating NUMBER's long plain text is shown otherwise (numberText).
      if (TargetValuePtr == nullptr || BufferLength <= 0 ||
          sValue.size() >= static_cast<std::uint64_t>(BufferLength) ||
          (sValue.size() > static_cast<std::size_t>(NUMBER_TEXT_WIDTH) && cols->anSQLTypes[i] == SQL_DOUBLE))
        return false;
      // SQLGetData: only before any piece of either text form.
      if (bPositioned) {
        obj.readyRowState();
        if (obj.m_aiGetDataCharPosition[i] != 0 || obj.m_aiGetDataWCharPosition[i] != 0) return false;
      }
      auto* p = static_cast<char*>(TargetValuePtr);
      std::memcpy(p, sValue.data(), sValue.size());
      p[sValue.size()] = '\0';
      if (StrLen_or_IndPtr != nullptr) *StrLen_or_IndPtr = static_cast<SQLLEN>(sValue.size());
      if (bPositioned) pieceEnd(obj, i, PIECE_UTF8, true, true, 0, 0);
      return true;
    }
    case SQL_C_TYPE_DATE: {
      ParsedDate d;
      if (!quickDatePrefix(sValue, d)) return false;
      const SQL_DATE_STRUCT out{static_cast<SQLSMALLINT>(d.uYear), d.uMonth, d.uDay};
      return writeFixed(out, TargetValuePtr, StrLen_or_IndPtr), true;
    }
    case SQL_C_TYPE_TIME: {
      std::string_view sTime = sValue;
      if (cols->anSQLTypes[i] == SQL_TYPE_TIMESTAMP) {
        if (sTime.size() < 11) return false;
        sTime.remove_prefix(11);
      }
      ParsedTime t;
      if (!quickTimePrefix(sTime, t)) return false;
      const SQL_TIME_STRUCT out{t.uHour, t.uMinute, t.uSecond};
      return writeFixed(out, TargetValuePtr, StrLen_or_IndPtr), true;
    }
    case SQL_C_TYPE_TIMESTAMP: {
      // Dates and times are completed to a timestamp by the general road.
      const SQLSMALLINT nSQLType = cols->anSQLTypes[i];
      if (nSQLType == SQL_TYPE_DATE || nSQLType == SQL_TYPE_TIME) return false;
      ParsedTimestamp t;
      if (!quickTimestampPrefix(sValue, t)) return false;
      const SQL_TIMESTAMP_STRUCT out{static_cast<SQLSMALLINT>(t.uYear), t.uMonth, t.uDay, t.uHour, t.uMinute,
                                     t.uSecond, t.uNanos};
      return writeFixed(out, TargetValuePtr, StrLen_or_IndPtr), true;
    }
    default:
      return false;
  }
}

// c: the column's cell, read from the row bytes at pRow.
[[gnu::always_inline]] inline bool writePlainCell(OdbcObject& obj, const RowCell& c, const std::uint8_t* pRow,
                                                  const ResultColumns* cols, std::size_t i, bool bPositioned,
                                                  SQLSMALLINT TargetType, SQLPOINTER TargetValuePtr,
                                                  SQLLEN BufferLength, SQLLEN* StrLen_or_IndPtr) {
  if (TargetType == SQL_C_DEFAULT) TargetType = cols->anDefaultCTypes[i];
  switch (c.cTag) {
    case 'N': return writePlainNull(TargetType, StrLen_or_IndPtr);
    case 'I':
    case 'L': return writePlainInteger(c.n, TargetType, TargetValuePtr, StrLen_or_IndPtr);
    case 'D': return writePlainDouble(c.d, TargetType, TargetValuePtr, StrLen_or_IndPtr);
    case 'B': return false;
    default:
      return writePlainText(obj, std::string_view(reinterpret_cast<const char*>(pRow) + c.uOffset, c.uLength), cols,
                            i, bPositioned, TargetType, TargetValuePtr, BufferLength, StrLen_or_IndPtr);
  }
}

}  // namespace

bool copyPlainCellToApp(OdbcObject& obj, const ResultColumns* cols, std::size_t i, bool bPositioned,
                        SQLSMALLINT TargetType, SQLPOINTER TargetValuePtr, SQLLEN BufferLength,
                        SQLLEN* StrLen_or_IndPtr) {
  if (!obj.m_bRowCells || i >= obj.m_aRowCells.size() || cols == nullptr || i >= cols->asTypeNames.size())
    return false;
  return writePlainCell(obj, obj.m_aRowCells[i], obj.m_abyRow.data(), cols, i, bPositioned, TargetType,
                        TargetValuePtr, BufferLength, StrLen_or_IndPtr);
}

std::size_t copyPlainBoundCellsToApp(OdbcObject& obj, const ResultColumns* cols,
                                     std::span<const std::optional<Binding>> abindings, std::size_t i) {
  if (!obj.m_bRowCells || cols == nullptr) return i;
  const std::size_t nCells = std::min(obj.m_aRowCells.size(), cols->asTypeNames.size());
  for (; i < abindings.size(); ++i) {
    if (!abindings[i]) continue;
    const Binding& b = *abindings[i];
    if (i >= nCells || !writePlainCell(obj, obj.m_aRowCells[i], obj.m_abyRow.data(), cols, i, false,
                                       b.m_nConciseDataType, b.m_pValue, b.m_nBufferLength, b.m_pnStrLenOrInd))
      return i;
  }
  return i;
}

namespace {

std::uint64_t bigEndian64(const std::uint8_t* p) {
  std::uint64_t u;
  std::memcpy(&u, p, 8);
  return __builtin_bswap64(u);
}
std::uint32_t bigEndian32(const std::uint8_t* p) {
  std::uint32_t u;
  std::memcpy(&u, p, 4);
  return __builtin_bswap32(u);
}

}  // namespace

bool readRowCells(OdbcObject& obj, const ResultColumns* cols, std::span<const std::optional<Binding>> abindings,
                  std::size_t& iPlain) {
  iPlain = 0;
  // Bound columns are written only while every bound column before took
  // the plain write, and only when the result has a column for each.
  std::size_t nWrite = cols != nullptr && abindings.size() <= cols->asTypeNames.size() ? abindings.size() : 0;
  const std::uint8_t* const pBegin = obj.m_abyRow.data();
  const std::size_t nSize = obj.m_abyRow.size();
  std::vector<RowCell>& cells = obj.m_aRowCells;
  // The cells of the rows before are written over (a cell's fields beyond
  // its tag's are never read).
  std::size_t nCells = 0, nRoom = cells.size();
  RowCell* pCells = cells.data();
  std::size_t p = 0;
  while (p < nSize) {
    const char cTag = static_cast<char>(pBegin[p++]);
    if (cTag == 'Z') {
      cells.resize(nCells);
      return p == nSize;
    }
    if (nCells == nRoom) {
      cells.resize(nRoom = nRoom < 8 ? 16 : nRoom * 2);
      pCells = cells.data();
    }
    const std::size_t k = nCells++;
    RowCell& c = pCells[k];
    c.cTag = cTag;
    // The binding of this column while the plain writes go on (else none).
    const Binding* pb = nullptr;
    SQLSMALLINT nType = 0;
    if (k < nWrite) {
      if (abindings[k]) {
        pb = &*abindings[k];
        nType = pb->m_nConciseDataType == SQL_C_DEFAULT ? cols->anDefaultCTypes[k] : pb->m_nConciseDataType;
      } else {
        iPlain = k + 1;
      }
    }
    bool bWritten = true;
    const std::size_t nLeft = nSize - p;
    switch (cTag) {
      case 'N':
        if (pb != nullptr) bWritten = writePlainNull(nType, pb->m_pnStrLenOrInd);
        break;
      case 'I':
        if (nLeft < 4) return false;
        c.n = static_cast<std::int32_t>(bigEndian32(pBegin + p));
        p += 4;
        if (pb != nullptr) bWritten = writePlainInteger(c.n, nType, pb->m_pValue, pb->m_pnStrLenOrInd);
        break;
      case 'L':
        if (nLeft < 8) return false;
        c.n = static_cast<std::int64_t>(bigEndian64(pBegin + p));
        p += 8;
        if (pb != nullptr) bWritten = writePlainInteger(c.n, nType, pb->m_pValue, pb->m_pnStrLenOrInd);
        break;
      case 'D': {
        if (nLeft < 8) return false;
        const std::uint64_t u = bigEndian64(pBegin + p);
        std::memcpy(&c.d, &u, 8);
        p += 8;
        if (pb != nullptr) bWritten = writePlainDouble(c.d, nType, pb->m_pValue, pb->m_pnStrLenOrInd);
        break;
      }
      default: {
        if (nLeft < 8) return false;
        const std::uint64_t uLength = bigEndian64(pBegin + p);
        p += 8;
        if (uLength > nSize - p) return false;
        c.uOffset = p;
        c.uLength = static_cast<std::size_t>(uLength);
        if (pb != nullptr)
          bWritten = cTag != 'B' &&
                     writePlainText(obj, std::string_view(reinterpret_cast<const char*>(pBegin) + p, c.uLength), cols,
                                    k, false, nType, pb->m_pValue, pb->m_nBufferLength, pb->m_pnStrLenOrInd);
        p += c.uLength;
        break;
      }
    }
    if (pb != nullptr) {
      if (bWritten)
        iPlain = k + 1;
      else
        nWrite = 0;
    }
  }
  return false;
}

SQLRETURN copyValueToApp(std::uint64_t uLog, std::string_view sFunctionName, bool bPositioned, const Statement& stmt,
                         SQLHSTMT hstmt, SQLUSMALLINT ColumnNumber, SQLSMALLINT TargetType, SQLPOINTER TargetValuePtr,
                         SQLLEN BufferLength, SQLLEN* StrLen_or_IndPtr) {
  const std::uint64_t uStmt = handleNumber(hstmt);
  TraceCall trace(uLog, [&] {
    return qm::Sprintf("copyValueToApp for %v bPositioned=%v hstmt=%v ColumnNumber=%v TargetType=%v BufferLength=%v",
                       sFunctionName, bPositioned, uStmt, ColumnNumber, FormatCType(TargetType), BufferLength);
  });
  OdbcObject& obj = *stmt.obj;
  const LeasedConnection* leased = stmt.leased.get();
  const std::uint64_t uRows = obj.m_uRowsHandle;
  const std::size_t nValues = obj.m_bRowCells ? obj.m_aRowCells.size() : obj.m_aoFetchedValues.size();
  if (nValues == 0) {
    // Before the first fetch of the result, after its end, after a failed
    // fetch or after SQLMoreResults: the cursor is on no row.
    debugf(uLog, "copyValueToApp for %v hstmt=%v ColumnNumber=%v no current row", sFunctionName, uStmt,
           ColumnNumber);
    return trace.Return(recordError(obj, leased, core::Rep2(ODBC_NO_CURRENT_ROW(), sFunctionName, uStmt)));
  }
  if (ColumnNumber > nValues) {
    debugf(uLog, "copyValueToApp for %v hstmt=%v ColumnNumber=%v exceeds cached row column count %v", sFunctionName,
           uStmt, ColumnNumber, nValues);
    return trace.Return(
        recordError(obj, leased, core::Rep5(core::E_283, sFunctionName, uStmt, uRows, ColumnNumber, nValues)));
  }
  const std::size_t nTypes = stmt.columns ? stmt.columns->asTypeNames.size() : 0;
  if (ColumnNumber > nTypes) {
    debugf(uLog, "copyValueToApp for %v hstmt=%v ColumnNumber=%v exceeds result metadata column count %v",
           sFunctionName, uStmt, ColumnNumber, nTypes);
    return trace.Return(
        recordError(obj, leased, core::Rep5(core::E_283, sFunctionName, uStmt, uRows, ColumnNumber, nTypes)));
  }
  const std::size_t i = ColumnNumber - 1u;
  obj.readyRowState();
  const ResultColumns& cols = *stmt.columns;
  const std::string& sTypeName = cols.asTypeNames[i];
  const SQLSMALLINT nDefaultCType = cols.anDefaultCTypes[i];
  const SQLSMALLINT nSQLType = cols.anSQLTypes[i];
  if (debugOn(uLog))
    debugf(uLog, "copyValueToApp for %v hstmt=%v ColumnNumber=%v sTypeName=%v nDefaultCType=%v nSQLType=%v",
           sFunctionName, uStmt, ColumnNumber, escapeForLog(sTypeName), FormatCType(nDefaultCType),
           FormatSQLType(nSQLType));
  if (TargetType == SQL_C_DEFAULT) {
    if (debugOn(uLog))
      debugf(uLog, "copyValueToApp for %v hstmt=%v ColumnNumber=%v switching TargetType from %v to %v", sFunctionName,
             uStmt, ColumnNumber, FormatCType(TargetType), FormatCType(nDefaultCType));
    TargetType = nDefaultCType;
  }
  HwValue held;
  const CellView value = obj.m_bRowCells ? cellOfRow(obj, i) : cellOfValue(obj.m_aoFetchedValues[i], held);

  if (value.k == CellView::Null) {
    if (debugOn(uLog))
      debugf(uLog, "copyValueToApp for %v hstmt=%v ColumnNumber=%v TargetType=%v is NULL", sFunctionName, uStmt,
             ColumnNumber, FormatCType(TargetType));
    // A code that is no C type is refused as for any value.
    if (!isCDataType(TargetType))
      return trace.Return(recordError(obj, leased,
                                      core::Rep6(core::E_267, sFunctionName, uStmt, uRows, ColumnNumber,
                                                 FormatSQLType(nSQLType), FormatCType(TargetType))));
    // Without a length/indicator the application could not tell the NULL
    // from the value its buffer still holds.
    if (StrLen_or_IndPtr == nullptr)
      return trace.Return(
          recordError(obj, leased, core::Rep3(ODBC_INDICATOR_REQUIRED(), sFunctionName, uStmt, ColumnNumber)));
    *StrLen_or_IndPtr = SQL_NULL_DATA;
    return trace.Return(SQL_SUCCESS);
  }

  // Direct copies: integers into signed C integers that hold them, a double
  // into SQL_C_DOUBLE, bytes into SQL_C_BINARY (the other roads through the
  // text form give the same bytes for these).
  if (value.k == CellView::Integer) {
    const std::int64_t n = value.n;
    if ((TargetType == SQL_C_TINYINT || TargetType == SQL_C_STINYINT) && n >= INT8_MIN && n <= INT8_MAX)
      return trace.Return(writeFixed(static_cast<std::int8_t>(n), TargetValuePtr, StrLen_or_IndPtr));
    if ((TargetType == SQL_C_SHORT || TargetType == SQL_C_SSHORT) && n >= INT16_MIN && n <= INT16_MAX)
      return trace.Return(writeFixed(static_cast<std::int16_t>(n), TargetValuePtr, StrLen_or_IndPtr));
    if ((TargetType == SQL_C_LONG || TargetType == SQL_C_SLONG) && n >= INT32_MIN && n <= INT32_MAX)
      return trace.Return(writeFixed(static_cast<std::int32_t>(n), TargetValuePtr, StrLen_or_IndPtr));
    if (TargetType == SQL_C_SBIGINT) return trace.Return(writeFixed(n, TargetValuePtr, StrLen_or_IndPtr));
  }
  if (value.k == CellView::Double && TargetType == SQL_C_DOUBLE)
    return trace.Return(writeFixed(value.d, TargetValuePtr, StrLen_or_IndPtr));
  const bool bBytes = value.k == CellView::Bytes;
  if (bBytes && TargetType == SQL_C_BINARY)
    return trace.Return(copyBytesValueToApp(uLog, sFunctionName, bPositioned, stmt, hstmt, ColumnNumber, TargetType,
                                            TargetValuePtr, BufferLength, StrLen_or_IndPtr, value.aby));

  // The text form: a text is its own; the others' is made once per row and
  // column. The numeric conversions read a double's digits written plainly
  // (its text form takes an exponent past the display size).
  const bool bCharacter = TargetType == SQL_C_CHAR || TargetType == SQL_C_WCHAR;
  std::string_view sValue;
  std::string sPlain;
  if (value.k == CellView::Text) {
    sValue = value.s;
    // A floating NUMBER (a text in a SQL_DOUBLE column) within its display
    // size; the numeric conversions read its plain digits.
    if (nSQLType == SQL_DOUBLE && sValue.size() > static_cast<std::size_t>(NUMBER_TEXT_WIDTH) &&
        (bCharacter || TargetType == SQL_C_BINARY)) {
      sPlain = numberText(sValue);
      sValue = sPlain;
    }
  } else if (value.k == CellView::Double && !bCharacter && TargetType != SQL_C_BINARY) {
    sPlain = plainDoubleText(value.d);
    sValue = sPlain;
  } else {
    std::string& cached = obj.m_asCachedStringValues[i];
    if (!obj.m_abCachedStringValid[i]) {
      cached = textFormOf(value);
      obj.m_abCachedStringValid[i] = 1;
    }
    sValue = cached;
  }

  // A number (date, time...) whose whole part the buffer cannot hold is no
  // truncated value but another one: refused, nothing written. Only its
  // fraction may be cut (01004), and a call that asks for the length alone
  // (no buffer) gets it. SQLGetData's later pieces hold the fraction.
  if ((bCharacter || (TargetType == SQL_C_BINARY && !bBytes)) && TargetValuePtr != nullptr && BufferLength > 0 &&
      (!bPositioned || (obj.m_aiGetDataCharPosition[i] == 0 && obj.m_aiGetDataWCharPosition[i] == 0))) {
    // Characters (all of them one byte or unit here) before the terminator.
    const std::int64_t nRoom = TargetType == SQL_C_WCHAR  ? BufferLength / 2 - 1
                               : TargetType == SQL_C_CHAR ? BufferLength - 1
                                                          : BufferLength;
    const std::size_t nWhole =
        static_cast<std::int64_t>(sValue.size()) > nRoom ? wholePartLength(value, nSQLType, sValue) : 0;
    if (nWhole > 0 && static_cast<std::int64_t>(nWhole) > nRoom) {
      if (debugOn(uLog))
        debugf(uLog, "copyValueToApp for %v hstmt=%v ColumnNumber=%v value %v does not fit %v of buffer length %v",
               sFunctionName, uStmt, ColumnNumber, escapeForLog(sValue), FormatCType(TargetType), BufferLength);
      return trace.Return(recordError(obj, leased,
                                      core::Rep5(ODBC_VALUE_DOES_NOT_FIT(), sFunctionName, uStmt, ColumnNumber,
                                                 FormatCType(TargetType), BufferLength)));
    }
  }
  if (bCharacter)
    return trace.Return(copyStringValueToApp(uLog, sFunctionName, bPositioned, stmt, hstmt, ColumnNumber, TargetType,
                                             TargetValuePtr, BufferLength, StrLen_or_IndPtr, sValue));
  auto unsupported = [&] {
    debugf(uLog,
           "copyValueToApp for %v bPositioned=%v hstmt=%v ColumnNumber=%v unsupported conversion from source type %v "
           "to target type %v",
           sFunctionName, bPositioned, uStmt, ColumnNumber, FormatSQLType(nSQLType), FormatCType(TargetType));
    return trace.Return(recordError(obj, leased,
                                    core::Rep6(core::E_267, sFunctionName, uStmt, uRows, ColumnNumber,
                                               FormatSQLType(nSQLType), FormatCType(TargetType))));
  };
  if (bBytes) return unsupported();
  auto invalid = [&](const qm::Error& errCause) {
    debugf(uLog, "copyValueToApp for %v hstmt=%v ColumnNumber=%v cannot convert value %v to %v", sFunctionName, uStmt,
           ColumnNumber, escapeForLog(sValue), FormatCType(TargetType));
    return trace.Return(recordError(
        obj, leased, core::Rep5(core::E_258, sFunctionName, uStmt, uRows, ColumnNumber, FormatCType(TargetType)),
        errCause));
  };

  switch (TargetType) {
    case SQL_C_NUMERIC: {
      const ParsedNumeric n = parseNumeric(sValue);
      if (!n.bValid) return invalid({});
      SQL_NUMERIC_STRUCT out{};
      out.precision = n.uPrecision;
      out.scale = n.nScale;
      out.sign = n.uSign;
      std::memcpy(out.val, n.abyVal.data(), SQL_MAX_NUMERIC_LEN);
      return trace.Return(writeFixed(out, TargetValuePtr, StrLen_or_IndPtr));
    }
    case SQL_C_TINYINT: case SQL_C_STINYINT: case SQL_C_UTINYINT: case SQL_C_SHORT: case SQL_C_SSHORT:
    case SQL_C_USHORT: case SQL_C_LONG: case SQL_C_SLONG: case SQL_C_ULONG: case SQL_C_SBIGINT: case SQL_C_UBIGINT:
    case SQL_C_FLOAT: case SQL_C_DOUBLE: {
      const ParsedIntOrFloat n = parseIntOrFloat(TargetType, sValue);
      if (!n.bValid) return invalid(n.err);
      switch (TargetType) {
        case SQL_C_TINYINT: case SQL_C_STINYINT:
          return trace.Return(writeFixed(static_cast<std::int8_t>(n.nOutput), TargetValuePtr, StrLen_or_IndPtr));
        case SQL_C_UTINYINT:
          return trace.Return(writeFixed(static_cast<std::uint8_t>(n.uOutput), TargetValuePtr, StrLen_or_IndPtr));
        case SQL_C_SHORT: case SQL_C_SSHORT:
          return trace.Return(writeFixed(static_cast<std::int16_t>(n.nOutput), TargetValuePtr, StrLen_or_IndPtr));
        case SQL_C_USHORT:
          return trace.Return(writeFixed(static_cast<std::uint16_t>(n.uOutput), TargetValuePtr, StrLen_or_IndPtr));
        case SQL_C_LONG: case SQL_C_SLONG:
          return trace.Return(writeFixed(static_cast<std::int32_t>(n.nOutput), TargetValuePtr, StrLen_or_IndPtr));
        case SQL_C_ULONG:
          return trace.Return(writeFixed(static_cast<std::uint32_t>(n.uOutput), TargetValuePtr, StrLen_or_IndPtr));
        case SQL_C_SBIGINT:
          return trace.Return(writeFixed(n.nOutput, TargetValuePtr, StrLen_or_IndPtr));
        case SQL_C_UBIGINT:
          return trace.Return(writeFixed(n.uOutput, TargetValuePtr, StrLen_or_IndPtr));
        case SQL_C_FLOAT:
          return trace.Return(writeFixed(static_cast<float>(n.dOutput), TargetValuePtr, StrLen_or_IndPtr));
        default:
          return trace.Return(writeFixed(n.dOutput, TargetValuePtr, StrLen_or_IndPtr));
      }
    }
    case SQL_C_BIT: {
      const ParsedBit b = parseBit(sValue);
      if (!b.bValid) return invalid({});
      return trace.Return(writeFixed(b.uValue, TargetValuePtr, StrLen_or_IndPtr));
    }
    case SQL_C_TYPE_DATE: {
      const ParsedDate d = parseDatePrefix(sValue);
      if (!d.bValid) return invalid(d.err);
      const SQL_DATE_STRUCT out{static_cast<SQLSMALLINT>(d.uYear), d.uMonth, d.uDay};
      return trace.Return(writeFixed(out, TargetValuePtr, StrLen_or_IndPtr));
    }
    case SQL_C_TYPE_TIME: {
      std::string_view sTime = sValue;
      if (nSQLType == SQL_TYPE_TIMESTAMP) {
        // The time of a timestamp: past the date and its blank.
        if (sTime.size() < 11) return invalid({});
        sTime.remove_prefix(11);
      }
      const ParsedTime t = parseTimePrefix(sTime);
      if (!t.bValid) return invalid(t.err);
      const SQL_TIME_STRUCT out{t.uHour, t.uMinute, t.uSecond};
      return trace.Return(writeFixed(out, TargetValuePtr, StrLen_or_IndPtr));
    }
    case SQL_C_TYPE_TIMESTAMP: {
      // A date at midnight, a time today; a timestamp as it is.
      std::string sMade;
      if (nSQLType == SQL_TYPE_DATE) sMade = std::string(sValue) + " 00:00:00";
      else if (nSQLType == SQL_TYPE_TIME) sMade = todayLocal() + " " + std::string(sValue);
      const std::string_view sTimestamp =
          nSQLType == SQL_TYPE_DATE || nSQLType == SQL_TYPE_TIME ? std::string_view(sMade) : sValue;
      const ParsedTimestamp t = parseTimestampPrefix(sTimestamp);
      if (!t.bValid) return invalid(t.err);
      const SQL_TIMESTAMP_STRUCT out{static_cast<SQLSMALLINT>(t.uYear), t.uMonth, t.uDay, t.uHour, t.uMinute,
                                     t.uSecond, t.uNanos};
      return trace.Return(writeFixed(out, TargetValuePtr, StrLen_or_IndPtr));
    }
    case SQL_C_BINARY:
      return trace.Return(copyBytesValueToApp(
          uLog, sFunctionName, bPositioned, stmt, hstmt, ColumnNumber, TargetType, TargetValuePtr, BufferLength,
          StrLen_or_IndPtr,
          std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(sValue.data()), sValue.size()), true));
    default:
      if (TargetType >= SQL_C_INTERVAL_YEAR && TargetType <= SQL_C_INTERVAL_MINUTE_TO_SECOND) {
        const ParsedInterval t = parseInterval(TargetType, sValue);
        if (!t.bValid) return invalid(t.err);
        SQL_INTERVAL_STRUCT out{};
        out.interval_type = static_cast<SQLINTEGER>(t.uIntervalType);
        out.interval_sign = t.bNegative ? 1 : 0;
        out.field[0] = t.uYearOrDay;
        out.field[1] = t.uMonthOrHour;
        out.field[2] = t.uMinute;
        out.field[3] = t.uSecond;
        out.field[4] = t.uFraction;
        return trace.Return(writeFixed(out, TargetValuePtr, StrLen_or_IndPtr));
      }
      debugf(uLog, "copyValueToApp for %v hstmt=%v ColumnNumber=%v value of kind %v", sFunctionName, uStmt,
             ColumnNumber, kindName(value));
      return unsupported();
  }
}

SQLRETURN copyStringValueToApp(std::uint64_t uLog, std::string_view sFunctionName, bool bPositioned,
                               const Statement& stmt, SQLHSTMT hstmt, SQLUSMALLINT ColumnNumber,
                               SQLSMALLINT TargetType, SQLPOINTER TargetValuePtr, SQLLEN BufferLength,
                               SQLLEN* StrLen_or_IndPtr, std::string_view sValue) {
  const std::uint64_t uStmt = handleNumber(hstmt);
  TraceCall trace(uLog, [&] {
    return qm::Sprintf(
        "copyStringValueToApp for %v bPositioned=%v hstmt=%v ColumnNumber=%v TargetType=%v BufferLength=%v",
        sFunctionName, bPositioned, uStmt, ColumnNumber, FormatCType(TargetType), BufferLength);
  });
  OdbcObject& obj = *stmt.obj;
  obj.readyRowState();
  const std::size_t i = ColumnNumber - 1u;
  const bool bWide = TargetType == SQL_C_WCHAR;
  const std::size_t nUnit = bWide ? 2 : 1;
  const std::string abyWide = bWide ? utf16le(sValue) : std::string();
  const std::string_view aby = bWide ? std::string_view(abyWide) : sValue;
  // The position counts bytes of the target's text form, always at a whole
  // unit: a narrow piece ends wherever its buffer is full (inside a UTF-8
  // sequence too), a wide one after its last whole UTF-16 unit (between the
  // two of a surrogate pair too). Each form keeps its own (pieceStart).
  const auto nLength = static_cast<std::int64_t>(aby.size());
  const PieceForm form = bWide ? PIECE_UTF16 : PIECE_UTF8;
  std::int64_t iPosition = 0;
  if (bPositioned) {
    iPosition = pieceStart(obj, i, form, sValue);
    if (debugOn(uLog) && iPosition != piecePosition(obj, i, form))
      debugf(uLog, "copyStringValueToApp for %v hstmt=%v ColumnNumber=%v position moved to %v of %v", sFunctionName,
             uStmt, ColumnNumber, iPosition, FormatCType(TargetType));
    if (debugOn(uLog))
      debugf(uLog,
             "copyStringValueToApp for %v bPositioned=%v hstmt=%v ColumnNumber=%v TargetType=%v bGotEntireValue=%v "
             "iGetDataPosition=%v len=%v value=%v",
             sFunctionName, bPositioned, uStmt, ColumnNumber, FormatCType(TargetType), iPosition == GETDATA_TEXT_DONE,
             iPosition, nLength, escapeForLog(sValue));
    if (iPosition == GETDATA_TEXT_DONE || iPosition > nLength) {
      if (debugOn(uLog))
        debugf(uLog,
             "copyStringValueToApp for %v bPositioned=%v hstmt=%v ColumnNumber=%v TargetType=%v entire value has "
             "already been returned",
             sFunctionName, bPositioned, uStmt, ColumnNumber, FormatCType(TargetType));
      return trace.Return(SQL_NO_DATA);
    }
  }
  const std::string_view abyRemaining = aby.substr(static_cast<std::size_t>(iPosition));
  if (debugOn(uLog))
    debugf(uLog, "copyStringValueToApp for %v bPositioned=%v hstmt=%v ColumnNumber=%v TargetType=%v has %v bytes remaining",
         sFunctionName, bPositioned, uStmt, ColumnNumber, FormatCType(TargetType), abyRemaining.size());
  // A wide buffer of an odd length gets whole units and the terminator
  // right behind them; its last byte is left as it was (half a unit there
  // and a terminator after it would read as a character and leave no
  // terminator at a unit's place within the buffer).
  const SQLLEN nCapacity = bWide ? BufferLength & ~SQLLEN{1} : BufferLength;
  const CopyResult r =
      copyBytesToOutput<SQLLEN>(uLog, TargetType, abyRemaining, TargetValuePtr, nCapacity, StrLen_or_IndPtr);
  const std::int64_t nUnitsCopied = r.nCopied / static_cast<std::int64_t>(nUnit);
  if (debugOn(uLog))
    debugf(uLog,
         "copyStringValueToApp for %v bPositioned=%v hstmt=%v ColumnNumber=%v TargetType=%v nCharsCopied=%v "
         "bTruncated=%v",
         sFunctionName, bPositioned, uStmt, ColumnNumber, FormatCType(TargetType), nUnitsCopied, r.bTruncated);
  // The last piece of any form ends them all.
  if (bPositioned)
    pieceEnd(obj, i, form, !r.bTruncated, TargetValuePtr != nullptr && nCapacity > 0, iPosition,
             iPosition + nUnitsCopied * static_cast<std::int64_t>(nUnit));
  if (!r.bTruncated) return trace.Return(SQL_SUCCESS);
  recordWarning(obj, stmt.leased.get(),
                core::Rep5(core::E_291, sFunctionName, nUnitsCopied, uStmt, ColumnNumber, FormatCType(TargetType)));
  return trace.Return(SQL_SUCCESS_WITH_INFO);
}

SQLRETURN copyBytesValueToApp(std::uint64_t uLog, std::string_view sFunctionName, bool bPositioned,
                              const Statement& stmt, SQLHSTMT hstmt, SQLUSMALLINT ColumnNumber,
                              SQLSMALLINT TargetType, SQLPOINTER TargetValuePtr, SQLLEN BufferLength,
                              SQLLEN* StrLen_or_IndPtr, std::span<const std::uint8_t> abyVal, bool bTextForm) {
  const std::uint64_t uStmt = handleNumber(hstmt);
  TraceCall trace(uLog, [&] {
    return qm::Sprintf(
        "copyBytesValueToApp for %v bPositioned=%v hstmt=%v ColumnNumber=%v TargetType=%v BufferLength=%v",
        sFunctionName, bPositioned, uStmt, ColumnNumber, FormatCType(TargetType), BufferLength);
  });
  OdbcObject& obj = *stmt.obj;
  obj.readyRowState();
  const std::size_t i = ColumnNumber - 1u;
  const auto nLength = static_cast<std::int64_t>(abyVal.size());
  // A text form's bytes are those of its SQL_C_CHAR pieces: they share
  // their position.
  const PieceForm form = bTextForm ? PIECE_UTF8 : PIECE_BYTES;
  std::int64_t iPosition = 0;
  if (bPositioned) {
    iPosition = pieceStart(obj, i, form,
                           std::string_view(reinterpret_cast<const char*>(abyVal.data()), abyVal.size()));
    if (debugOn(uLog))
      debugf(uLog,
           "copyBytesValueToApp for %v bPositioned=%v hstmt=%v ColumnNumber=%v TargetType=%v bGotEntireValue=%v "
           "iGetDataPosition=%v len=%v",
           sFunctionName, bPositioned, uStmt, ColumnNumber, FormatCType(TargetType), iPosition == GETDATA_TEXT_DONE,
           iPosition, nLength);
    // Done once a call has delivered the last part: an empty value answers
    // its length 0 at the first call, SQL_NO_DATA at the next.
    if (iPosition == GETDATA_TEXT_DONE || iPosition > nLength) {
      if (debugOn(uLog))
        debugf(uLog,
             "copyBytesValueToApp for %v bPositioned=%v hstmt=%v ColumnNumber=%v TargetType=%v entire value has "
             "already been returned",
             sFunctionName, bPositioned, uStmt, ColumnNumber, FormatCType(TargetType));
      return trace.Return(SQL_NO_DATA);
    }
  }
  const std::string_view abyRemaining(reinterpret_cast<const char*>(abyVal.data()) + iPosition,
                                      static_cast<std::size_t>(nLength - iPosition));
  if (debugOn(uLog))
    debugf(uLog, "copyBytesValueToApp for %v bPositioned=%v hstmt=%v ColumnNumber=%v TargetType=%v has %v bytes remaining",
         sFunctionName, bPositioned, uStmt, ColumnNumber, FormatCType(TargetType), abyRemaining.size());
  const CopyResult r =
      copyBytesToOutput<SQLLEN>(uLog, TargetType, abyRemaining, TargetValuePtr, BufferLength, StrLen_or_IndPtr);
  if (debugOn(uLog))
    debugf(uLog,
         "copyBytesValueToApp for %v bPositioned=%v hstmt=%v ColumnNumber=%v TargetType=%v nBytesCopied=%v "
         "bTruncated=%v",
         sFunctionName, bPositioned, uStmt, ColumnNumber, FormatCType(TargetType), r.nCopied, r.bTruncated);
  if (bPositioned)
    pieceEnd(obj, i, form, !r.bTruncated, TargetValuePtr != nullptr && BufferLength > 0, iPosition,
             iPosition + r.nCopied);
  if (!r.bTruncated) return trace.Return(SQL_SUCCESS);
  recordWarning(obj, stmt.leased.get(),
                core::Rep5(core::E_291, sFunctionName, r.nCopied, uStmt, ColumnNumber, FormatCType(TargetType)));
  return trace.Return(SQL_SUCCESS_WITH_INFO);
}

}  // namespace hubwire::odbc
