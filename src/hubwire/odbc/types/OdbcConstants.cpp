/*
 * Turns ODBC numbers into log text through constant tables that the macros below build at compile
 * time. A formatter picks its table and passes it with the value to find, usually by way of named
 * or bufferLength, which add a fallback word when there is no entry. The search is binary, so it
 * relies on the order that the static assertions check. The tables never change at run time, so
 * calls need no set order.
 */
#include "hubwire/odbc/types/OdbcConstants.h"

#include <algorithm>
#include <cstdint>
#include <span>

#include "platform/Format.h"

#include "hubwire/odbc/types/OdbcNames.inc"

namespace hubwire::odbc {
namespace {

// One table row. The tables are constexpr, so pcText must point at static storage, and a pointer
// taken from a row stays valid for the whole run.
struct NamedValue {
  std::int32_t nValue;
  const char* pcText;
};

// Each list macro calls back with one of these per entry. QM_NAME turns the constant's name into
// the text, and # takes it unexpanded, so a name that is itself a macro keeps its spelling.
// QM_TEXT drops the name in favour of a given text.
#define QM_NAME(v, name) NamedValue{v, #name},
#define QM_TEXT(v, name, text) NamedValue{v, text},
#define QM_PLAIN_TEXT(v, text) NamedValue{v, text},

constexpr NamedValue RET_NAMES[] = {QM_ODBC_RET_NAMES(QM_NAME, QM_TEXT)};
constexpr NamedValue BOOL_RET_TEXTS[] = {QM_ODBC_BOOL_RET_TEXTS(QM_PLAIN_TEXT)};
constexpr NamedValue SQL_TYPE_NAMES[] = {QM_ODBC_SQL_TYPE_NAMES(QM_NAME, QM_TEXT)};
constexpr NamedValue C_TYPE_NAMES[] = {QM_ODBC_C_TYPE_NAMES(QM_NAME, QM_TEXT)};
constexpr NamedValue NULLABLE_NAMES[] = {QM_ODBC_NULLABLE_NAMES(QM_NAME, QM_TEXT)};
constexpr NamedValue CONFIG_REQUEST_NAMES[] = {QM_ODBC_CONFIG_REQUEST_NAMES(QM_NAME, QM_TEXT)};
constexpr NamedValue HANDLE_TYPE_NAMES[] = {QM_ODBC_HANDLE_TYPE_NAMES(QM_NAME, QM_TEXT)};
constexpr NamedValue INFO_TYPE_NAMES[] = {QM_ODBC_INFO_TYPE_NAMES(QM_NAME, QM_TEXT)};
constexpr NamedValue STRING_LENGTH_NAMES[] = {QM_ODBC_STRING_LENGTH_NAMES(QM_NAME, QM_TEXT)};
// Joins adjacent literals, so kind must be a string literal: entry 2 becomes "SQL_DIAG_NUMBER
// header".
#define QM_DIAG_TEXT(v, name, kind) NamedValue{v, #name " " kind},
#define QM_DIAG_KIND(v, name, kind) NamedValue{v, kind},
constexpr NamedValue DIAG_IDENTIFIER_TEXTS[] = {QM_ODBC_DIAG_IDENTIFIERS(QM_DIAG_TEXT)};
// Built from the same list as DIAG_IDENTIFIER_TEXTS, so the order checked for that table holds for
// this one too.
constexpr NamedValue DIAG_IDENTIFIER_KINDS[] = {QM_ODBC_DIAG_IDENTIFIERS(QM_DIAG_KIND)};
constexpr NamedValue DYNAMIC_FUNCTION_CODE_NAMES[] = {QM_ODBC_DYNAMIC_FUNCTION_CODE_NAMES(QM_NAME, QM_TEXT)};
constexpr NamedValue DRIVER_COMPLETION_NAMES[] = {QM_ODBC_DRIVER_COMPLETION_NAMES(QM_NAME, QM_TEXT)};
constexpr NamedValue UNNAMED_NAMES[] = {QM_ODBC_UNNAMED_NAMES(QM_NAME, QM_TEXT)};
constexpr NamedValue CONFIG_MODE_NAMES[] = {QM_ODBC_CONFIG_MODE_NAMES(QM_NAME, QM_TEXT)};
constexpr NamedValue COMPLETION_TYPE_NAMES[] = {QM_ODBC_COMPLETION_TYPE_NAMES(QM_NAME, QM_TEXT)};
constexpr NamedValue INPUT_OUTPUT_TYPE_NAMES[] = {QM_ODBC_INPUT_OUTPUT_TYPE_NAMES(QM_NAME, QM_TEXT)};
constexpr NamedValue FREE_STMT_OPTION_NAMES[] = {QM_ODBC_FREE_STMT_OPTION_NAMES(QM_NAME, QM_TEXT)};
constexpr NamedValue ENV_ATTRIBUTE_NAMES[] = {QM_ODBC_ENV_ATTRIBUTE_NAMES(QM_NAME, QM_TEXT)};
constexpr NamedValue ATTRIBUTE_NAMES[] = {QM_ODBC_ATTRIBUTE_NAMES(QM_NAME, QM_TEXT)};
constexpr NamedValue FIELD_IDENTIFIER_NAMES[] = {QM_ODBC_FIELD_IDENTIFIER_NAMES(QM_NAME, QM_TEXT)};
constexpr NamedValue BUFFER_LENGTH_NAMES[] = {QM_ODBC_BUFFER_LENGTH_NAMES(QM_NAME, QM_TEXT)};
constexpr NamedValue FETCH_ORIENTATION_NAMES[] = {QM_ODBC_FETCH_ORIENTATION_NAMES(QM_NAME, QM_TEXT)};

#undef QM_NAME
#undef QM_TEXT
#undef QM_PLAIN_TEXT
#undef QM_DIAG_TEXT
#undef QM_DIAG_KIND

// The lists are in ascending order of value (checked once here).
constexpr bool ascending(std::span<const NamedValue> a) {
  // Equal neighbours fail as well as falling ones, because a binary search would only ever reach
  // the first of two rows with one value. Starting at 1 lets an empty or one-row table pass.
  for (std::size_t i = 1; i < a.size(); ++i)
    if (a[i - 1].nValue >= a[i].nValue) return false;
  return true;
}
static_assert(ascending(RET_NAMES) && ascending(SQL_TYPE_NAMES) && ascending(C_TYPE_NAMES) &&
              ascending(INFO_TYPE_NAMES) && ascending(DIAG_IDENTIFIER_TEXTS) &&
              ascending(DYNAMIC_FUNCTION_CODE_NAMES) && ascending(ATTRIBUTE_NAMES) &&
              ascending(FIELD_IDENTIFIER_NAMES) && ascending(BUFFER_LENGTH_NAMES) &&
              ascending(FETCH_ORIENTATION_NAMES) && ascending(INPUT_OUTPUT_TYPE_NAMES));
// The exact sizes make a dropped or extra entry stop the build. Whoever changes one of these lists
// must change its number here.
static_assert(std::size(SQL_TYPE_NAMES) == 41 && std::size(C_TYPE_NAMES) == 41 && std::size(INFO_TYPE_NAMES) == 181 &&
              std::size(ATTRIBUTE_NAMES) == 65 && std::size(FIELD_IDENTIFIER_NAMES) == 43 &&
              std::size(DIAG_IDENTIFIER_TEXTS) == 15 && std::size(DYNAMIC_FUNCTION_CODE_NAMES) == 15);

// The search runs in 64 bits, so the caller's value is compared whole: an unsigned 65535 does not
// match a row for -1.
const char* find(std::span<const NamedValue> a, std::int64_t n) {
  const auto it = std::lower_bound(a.begin(), a.end(), n,
                                   [](const NamedValue& e, std::int64_t v) { return e.nValue < v; });
  // lower_bound gives the first row that is not below n, which may be the end or a larger value,
  // so both are ruled out before the text is taken.
  return (it != a.end() && it->nValue == n) ? it->pcText : nullptr;
}

// "%v (NAME)" or "%v (unknown)"; `v` keeps its declared type for the number.
template <class T>
std::string named(std::span<const NamedValue> a, T v) {
  // Only the search key is widened; v itself goes to Sprintf, so a signed argument prints with its
  // sign and an unsigned one without.
  const char* pc = find(a, static_cast<std::int64_t>(v));
  return qm::Sprintf("%v (%v)", v, pc ? pc : "unknown");
}

template <class T>
std::string bufferLength(T v) {
  // Lengths of zero and above are real byte counts, not codes, and skip the table. A negative one
  // must be a known code: -3 prints as "-3 (SQL_NTS)", one without a row as "(invalid)".
  if (v >= 0) return qm::Sprintf("%v", v);
  const char* pc = find(BUFFER_LENGTH_NAMES, v);
  return qm::Sprintf("%v (%v)", v, pc ? pc : "invalid");
}

}  // namespace

std::string FormatRet(SQLRETURN nRet) { return named(RET_NAMES, nRet); }
std::string FormatBoolRet(BOOL bRet) { return named(BOOL_RET_TEXTS, bRet); }
std::string FormatSQLType(SQLSMALLINT nSQLType) { return named(SQL_TYPE_NAMES, nSQLType); }
std::string FormatCType(SQLSMALLINT nCType) { return named(C_TYPE_NAMES, nCType); }
std::string FormatSQLNullable(SQLSMALLINT nNullable) { return named(NULLABLE_NAMES, nNullable); }
std::string FormatConfigRequest(WORD fRequest) { return named(CONFIG_REQUEST_NAMES, fRequest); }
std::string FormatHandleType(SQLSMALLINT HandleType) { return named(HANDLE_TYPE_NAMES, HandleType); }
std::string FormatInfoType(SQLUSMALLINT InfoType) { return named(INFO_TYPE_NAMES, InfoType); }

std::string FormatStringLength(SQLSMALLINT Length) {
  // Does not go through named, since an ordinary length such as 12 is no unknown code and prints
  // as "12".
  const char* pc = find(STRING_LENGTH_NAMES, Length);
  return pc ? qm::Sprintf("%v (%v)", Length, pc) : qm::Sprintf("%v", Length);
}

std::string FormatDiagIdentifier(SQLSMALLINT DiagIdentifier) { return named(DIAG_IDENTIFIER_TEXTS, DiagIdentifier); }

std::string FormatDynamicFunctionCode(SQLINTEGER Code, std::string_view sActivityName) {
  // Tested before the table, so the activity name is used only from the base upwards; lower codes,
  // negative ones included, go to named and ignore it.
  if (Code >= DRIVER_SPECIFIC_FUNCTION_CODE_BASE)
    return qm::Sprintf("%v (driver-specific %v \"%v\")", Code, Code - DRIVER_SPECIFIC_FUNCTION_CODE_BASE,
                       escapeForLog(sActivityName));
  return named(DYNAMIC_FUNCTION_CODE_NAMES, Code);
}

std::string FormatDriverCompletion(SQLUSMALLINT DriverCompletion) {
  return named(DRIVER_COMPLETION_NAMES, DriverCompletion);
}
std::string FormatUnnamed(SQLSMALLINT nUnnamed) { return named(UNNAMED_NAMES, nUnnamed); }
std::string FormatConfigMode(UWORD uConfigMode) { return named(CONFIG_MODE_NAMES, uConfigMode); }
std::string FormatCompletionType(SQLSMALLINT CompletionType) { return named(COMPLETION_TYPE_NAMES, CompletionType); }
std::string FormatInputOutputType(SQLSMALLINT InputOutputType) {
  return named(INPUT_OUTPUT_TYPE_NAMES, InputOutputType);
}
std::string FormatFreeStmtOption(SQLUSMALLINT Option) { return named(FREE_STMT_OPTION_NAMES, Option); }

std::string FormatEnvAttribute(SQLINTEGER Attribute) {
  // The environment table is asked first, so its name wins where ATTRIBUTE_NAMES has a row for the
  // same number.
  if (const char* pc = find(ENV_ATTRIBUTE_NAMES, Attribute)) return qm::Sprintf("%v (%v)", Attribute, pc);
  return FormatAttribute(Attribute);
}
std::string FormatAttribute(SQLINTEGER Attribute) { return named(ATTRIBUTE_NAMES, Attribute); }

std::string FormatFieldIdentifier(SQLSMALLINT FieldIdentifier) {
  return named(FIELD_IDENTIFIER_NAMES, FieldIdentifier);
}
// Separate from the signed overload because the same 16 bits print differently: 0xFFFF is 65535
// here and -1 there.
std::string FormatFieldIdentifier(SQLUSMALLINT FieldIdentifier) {
  return named(FIELD_IDENTIFIER_NAMES, FieldIdentifier);
}

std::string FormatBufferLength(SQLINTEGER BufferLength) { return bufferLength(BufferLength); }
std::string FormatBufferLength(SQLSMALLINT BufferLength) { return bufferLength(BufferLength); }

std::string formatFetchOrientation(SQLSMALLINT FetchOrientation) {
  return named(FETCH_ORIENTATION_NAMES, FetchOrientation);
}
std::string formatFetchOrientation(SQLUSMALLINT FetchOrientation) {
  return named(FETCH_ORIENTATION_NAMES, FetchOrientation);
}

std::optional<std::string_view> diagIdentifierKind(SQLSMALLINT DiagIdentifier) {
  // The view refers to a literal in the table, so the caller may keep it without copying.
  if (const char* pc = find(DIAG_IDENTIFIER_KINDS, DiagIdentifier)) return std::string_view(pc);
  return std::nullopt;
}

std::string escapeForLog(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (const char c : s) {
    // Without the unsigned value, bytes from 0x80 up could be negative where char is signed, fall
    // below 0x20 and be escaped; as it is, UTF-8 text passes unchanged.
    const auto u = static_cast<unsigned char>(c);
    // Doubling the backslash keeps a typed backslash followed by n distinct from an escaped line
    // break.
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (u < 0x20 || u == 0x7F) {
      // Two hex digits at all times, so the byte 0x07 gives \x07 and the text after it cannot be
      // read as part of the number.
      out += qm::Sprintf("\\x%02X", static_cast<unsigned>(u));
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace hubwire::odbc
