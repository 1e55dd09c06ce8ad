// Descriptor calls. SQLSetDescField stores header fields and the fields of
// records that a bind has filled (SQLBindCol, SQLBindParameter), trims the
// records with SQL_DESC_COUNT and refuses the read-only fields and the
// identifiers it keeps nothing for. SQLGetDescField and SQLGetDescRec read
// back what a descriptor holds: the bindings of the application
// descriptors and of the implementation parameter descriptor, and for the
// implementation row descriptor what SQLColAttribute and SQLDescribeCol
// answer of the statement's current result. SQLSetDescRec binds a record of
// a statement's application descriptor; SQLCopyDesc copies records onto one.
// What they cannot honour they refuse, changing nothing.
//
// A field's value is the ValuePtr argument itself, as ODBC passes integer
// and pointer fields: a SQLSMALLINT field takes its low 16 bits, a
// SQLINTEGER field its low 32 bits, the others the whole argument. No text
// field can be set.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "hubwire/odbc/types/OdbcConstants.h"
#include "hubwire/odbc/handles/OdbcDiagnostics.h"
#include "hubwire/odbc/handles/OdbcEntryPoints.h"
#include "hubwire/odbc/handles/OdbcHandles.h"
#include "hubwire/odbc/handles/OdbcLog.h"
#include "hubwire/odbc/handles/OdbcMarshal.h"
#include "hubwire/odbc/handles/OdbcMessages.h"
#include "hubwire/odbc/metadata/OdbcColumnAttributes.h"
#include "hubwire/odbc/statement/OdbcParameters.h"
#include "hubwire/odbc/types/OdbcTypeCodes.h"
#include "platform/Format.h"

namespace hubwire::odbc {
namespace {

SQLSMALLINT value16(SQLPOINTER ValuePtr) {
  return static_cast<SQLSMALLINT>(reinterpret_cast<std::uintptr_t>(ValuePtr) & 0xFFFFu);
}
SQLINTEGER value32(SQLPOINTER ValuePtr) {
  return static_cast<SQLINTEGER>(reinterpret_cast<std::uintptr_t>(ValuePtr) & 0xFFFFFFFFu);
}
std::uintptr_t valueWhole(SQLPOINTER ValuePtr) { return reinterpret_cast<std::uintptr_t>(ValuePtr); }

// The fields that describe a result or parameter as the server sees it;
// nothing here sets them.
bool isReadOnlyField(SQLSMALLINT FieldIdentifier) {
  switch (FieldIdentifier) {
    case SQL_DESC_DISPLAY_SIZE:
    case SQL_DESC_UNSIGNED:
    case SQL_DESC_FIXED_PREC_SCALE:
    case SQL_DESC_UPDATABLE:
    case SQL_DESC_AUTO_UNIQUE_VALUE:
    case SQL_DESC_CASE_SENSITIVE:
    case SQL_DESC_SEARCHABLE:
    case SQL_DESC_TYPE_NAME:
    case SQL_DESC_TABLE_NAME:
    case SQL_DESC_SCHEMA_NAME:
    case SQL_DESC_CATALOG_NAME:
    case SQL_DESC_LABEL:
    case SQL_DESC_BASE_COLUMN_NAME:
    case SQL_DESC_BASE_TABLE_NAME:
    case SQL_DESC_LITERAL_PREFIX:
    case SQL_DESC_LITERAL_SUFFIX:
    case SQL_DESC_LOCAL_TYPE_NAME:
    case SQL_DESC_NUM_PREC_RADIX:
    case SQL_DESC_ROWVER:
    case SQL_DESC_NULLABLE:
    case SQL_DESC_NAME: return true;
    default: return false;
  }
}

// What a descriptor is to its statement.
enum class DescKind { ARD, APD, IRD, IPD, Explicit };

DescKind descKind(const OdbcObject& desc, std::uint64_t uDesc) {
  if (desc.m_bIRD) return DescKind::IRD;
  if (desc.m_nDescAllocType == SQL_DESC_ALLOC_USER) return DescKind::Explicit;
  if (const OdbcObjectPtr stmt = findHandle(desc.m_hstmtParent)) {
    if (stmt->m_hdescImplicitAPD == uDesc) return DescKind::APD;
    if (stmt->m_hdescImplicitIPD == uDesc) return DescKind::IPD;
  }
  return DescKind::ARD;
}

const char* descKindName(DescKind k) {
  switch (k) {
    case DescKind::ARD: return "an application row descriptor";
    case DescKind::APD: return "an application parameter descriptor";
    case DescKind::IRD: return "an implementation row descriptor";
    case DescKind::IPD: return "an implementation parameter descriptor";
    default: return "an explicitly allocated descriptor";
  }
}

bool isApplication(DescKind k) { return k == DescKind::ARD || k == DescKind::APD || k == DescKind::Explicit; }

struct DescRecord {
  Binding* record = nullptr;  // none: the entry is empty or the number is refused
  SQLRETURN nRet = SQL_ERROR;
};

// getDescRecord: the entry of RecNumber (1 or more). Record number 0 or
// less is error 226. An empty entry (a column or parameter not bound, any
// record of an implementation or explicit descriptor) is refused with error
// 226 too: there is no record for the field to land in, and making one
// would hand fetch or execute a binding without a buffer. A refused record
// changes nothing (the list is not lengthened to reach it).
DescRecord getDescRecord(std::uint64_t uLog, SQLSMALLINT ApiTargetType, std::string_view sFunctionName,
                         SQLHSTMT hstmt, SQLHDESC hdesc, SQLSMALLINT RecNumber, SQLSMALLINT FieldIdentifier,
                         OdbcObject& obj, OdbcObject& objForError, const LeasedConnection* leased) {
  const std::uint64_t uDesc = handleNumber(hdesc);
  if (RecNumber <= 0) {
    debugf(uLog, "%v ApiTargetType=%v hstmt=%v hdesc=%v invalid RecNumber=%v FieldIdentifier=%v", sFunctionName,
           FormatCType(ApiTargetType), handleNumber(hstmt), uDesc, RecNumber, FormatFieldIdentifier(FieldIdentifier));
    return {nullptr, recordError(objForError, leased,
                                 core::Rep4(core::E_226, sFunctionName, uDesc, int{RecNumber},
                                            FormatFieldIdentifier(FieldIdentifier)))};
  }
  const std::size_t i = static_cast<std::size_t>(RecNumber) - 1;
  if (i >= obj.m_bindings.size() || !obj.m_bindings[i]) {
    debugf(uLog, "%v ApiTargetType=%v hdesc=%v RecNumber=%v FieldIdentifier=%v no bound record", sFunctionName,
           FormatCType(ApiTargetType), uDesc, RecNumber, FormatFieldIdentifier(FieldIdentifier));
    return {nullptr, recordError(objForError, leased,
                                 core::Rep4(core::E_226, sFunctionName, uDesc, int{RecNumber},
                                            FormatFieldIdentifier(FieldIdentifier)))};
  }
  return {&*obj.m_bindings[i], SQL_SUCCESS};
}

}  // namespace

// setDescField: the descriptor looked up (its connection must be live), then
// the field acted on; diagnostics go to objForError, or to the descriptor.
static SQLRETURN setDescField(std::uint64_t uLog, SQLSMALLINT ApiTargetType, std::string_view sFunctionName,
                              SQLHDESC hdesc, SQLSMALLINT RecNumber, SQLSMALLINT FieldIdentifier, SQLPOINTER ValuePtr,
                              SQLINTEGER BufferLength, OdbcObject* objForError) {
  const std::uint64_t uDesc = handleNumber(hdesc);
  const std::string sField = FormatFieldIdentifier(FieldIdentifier);
  TraceCall trace(uLog, [&] {
    return qm::Sprintf(
        "setDescField %v ApiTargetType=%v hdesc=%v RecNumber=%v FieldIdentifier=%v BufferLength=%v",
                       sFunctionName, FormatCType(ApiTargetType), uDesc, RecNumber, sField, BufferLength);
  });
  WithConnection w = getObjectAndConnectionForDescriptor(uLog, sFunctionName, hdesc, objForError);
  if (w.nRet != SQL_SUCCESS) return trace.Return(w.nRet);
  OdbcObject& obj = *w.obj;
  OdbcObject& objErr = objForError != nullptr ? *objForError : obj;
  const LeasedConnection* leased = w.leased.get();
  const SQLHSTMT hstmt = handleFromNumber(obj.m_hstmtParent);

  auto readOnly = [&] {
    debugf(uLog, "%v hdesc=%v RecNumber=%v cannot modify read-only field %v%v", sFunctionName, uDesc, RecNumber,
           sField, obj.m_bIRD ? " of an implementation row descriptor" : "");
    return trace.Return(
        recordError(objErr, leased, core::Rep4(core::E_228, sFunctionName, uDesc, int{RecNumber}, sField)));
  };
  auto invalidValue = [&](const qm::FmtArg& value) {
    debugf(uLog, "%v hdesc=%v RecNumber=%v field %v invalid value %v", sFunctionName, uDesc, RecNumber, sField, value);
    return trace.Return(
        recordError(objErr, leased, core::Rep5(core::E_227, sFunctionName, uDesc, int{RecNumber}, sField, value)));
  };
  auto stored = [&](const qm::FmtArg& value) {
    debugf(uLog, "%v hdesc=%v RecNumber=%v stored %v=%v", sFunctionName, uDesc, RecNumber, sField, value);
    return trace.Return(SQL_SUCCESS);
  };
  auto record = [&] {
    return getDescRecord(uLog, ApiTargetType, sFunctionName, hstmt, hdesc, RecNumber, FieldIdentifier, obj, objErr,
                         leased);
  };

  // An implementation row descriptor describes the result: the application
  // sets only where the fetch reports its rows (SQL_DESC_ARRAY_STATUS_PTR,
  // SQL_DESC_ROWS_PROCESSED_PTR). The fields below would be answered with a
  // success that changes nothing, or land in no record: HY016. (The
  // read-only fields and those of error 228 keep their own answer.)
  if (obj.m_bIRD) {
    switch (FieldIdentifier) {
      case SQL_DESC_ARRAY_SIZE: case SQL_DESC_BIND_OFFSET_PTR: case SQL_DESC_BIND_TYPE: case SQL_DESC_COUNT:
      case SQL_DESC_DATETIME_INTERVAL_CODE: case SQL_DESC_LENGTH: case SQL_DESC_PRECISION: case SQL_DESC_SCALE:
      case SQL_DESC_OCTET_LENGTH: case SQL_DESC_OCTET_LENGTH_PTR: case SQL_DESC_INDICATOR_PTR: case SQL_DESC_DATA_PTR:
      case SQL_DESC_PARAMETER_TYPE:
        debugf(uLog, "%v hdesc=%v RecNumber=%v field %v of an implementation row descriptor", sFunctionName, uDesc,
               RecNumber, sField);
        return trace.Return(recordError(objErr, leased, core::Rep2(ODBC_IRD_READ_ONLY(), sFunctionName, uDesc)));
      default: break;
    }
  }

  switch (FieldIdentifier) {
    // ---- header fields ----
    case SQL_DESC_ARRAY_SIZE: {
      // Fetch and execute move one row or parameter set per call: another
      // size is not taken, and the caller is told so rather than losing rows.
      const SQLULEN uSize = valueWhole(ValuePtr);
      if (uSize != 1) {
        debugf(uLog, "%v hdesc=%v array size %v not taken, 1 kept", sFunctionName, uDesc, uSize);
        recordWarning(objErr, leased, core::Rep4(ODBC_ARRAY_SIZE_NOT_TAKEN(), sFunctionName, uDesc, sField, uSize));
        obj.m_uDescArraySize = 1;
        return trace.Return(SQL_SUCCESS_WITH_INFO);
      }
      obj.m_uDescArraySize = uSize;
      return stored(uSize);
    }
    case SQL_DESC_ARRAY_STATUS_PTR:
      // An application parameter descriptor's is the parameter operation
      // array, which would ask execution to skip the set it marks: execution
      // reads none, so only none is taken.
      if (ValuePtr != nullptr && descKind(obj, uDesc) == DescKind::APD) {
        debugf(uLog, "%v hdesc=%v parameter operation array not supported", sFunctionName, uDesc);
        return trace.Return(recordError(objErr, leased,
                                        core::Rep4(ODBC_ATTRIBUTE_NOT_IMPLEMENTED(), sFunctionName, uDesc, sField,
                                                   valueWhole(ValuePtr))));
      }
      obj.m_pDescArrayStatusPtr = static_cast<SQLUSMALLINT*>(ValuePtr);
      return stored(valueWhole(ValuePtr));
    case SQL_DESC_BIND_OFFSET_PTR:
    case SQL_DESC_BIND_TYPE: {
      // Buffers are read and written at their bound addresses: an offset or
      // a row-wise bind type is refused rather than stored and ignored.
      const bool bOffset = FieldIdentifier == SQL_DESC_BIND_OFFSET_PTR;
      const SQLULEN uValue = bOffset ? valueWhole(ValuePtr) : static_cast<SQLULEN>(value32(ValuePtr));
      if (uValue != 0) {
        debugf(uLog, "%v hdesc=%v %v %v not supported", sFunctionName, uDesc, sField, uValue);
        return trace.Return(recordError(
            objErr, leased, core::Rep4(ODBC_ATTRIBUTE_NOT_IMPLEMENTED(), sFunctionName, uDesc, sField, uValue)));
      }
      if (bOffset) obj.m_pDescBindOffsetPtr = nullptr;
      else obj.m_nDescBindType = 0;
      return stored(uValue);
    }
    case SQL_DESC_ROWS_PROCESSED_PTR: {
      // A field of the implementation descriptors only.
      const DescKind k = descKind(obj, uDesc);
      if (isApplication(k)) {
        debugf(uLog, "%v hdesc=%v has no field %v", sFunctionName, uDesc, sField);
        return trace.Return(
            recordError(objErr, leased, core::Rep4(ODBC_DESC_FIELD_INVALID(), sFunctionName, uDesc, sField,
                                                   descKindName(k))));
      }
      obj.m_pDescRowsProcessedPtr = static_cast<SQLULEN*>(ValuePtr);
      return stored(valueWhole(ValuePtr));
    }
    case SQL_DESC_COUNT: {
      const SQLSMALLINT nCount = value16(ValuePtr);
      if (nCount < 0) {
        debugf(uLog, "%v hdesc=%v negative count %v", sFunctionName, uDesc, nCount);
        return trace.Return(
            recordError(objErr, leased, core::Rep4(core::E_226, sFunctionName, uDesc, int{nCount}, sField)));
      }
      const std::size_t uCount = static_cast<std::size_t>(nCount);
      if (uCount < obj.m_bindings.size()) {
        debugf(uLog, "%v hdesc=%v count %v unbinds records %v to %v", sFunctionName, uDesc, nCount, uCount + 1,
               obj.m_bindings.size());
        for (std::size_t i = uCount; i < obj.m_bindings.size(); ++i) obj.m_bindings[i].reset();
      } else {
        debugf(uLog, "%v hdesc=%v count %v not below the %v records: ignored", sFunctionName, uDesc, nCount,
               obj.m_bindings.size());
      }
      return trace.Return(SQL_SUCCESS);
    }
    case SQL_DESC_ALLOC_TYPE:
      debugf(uLog, "%v hdesc=%v cannot modify read-only field %v", sFunctionName, uDesc, sField);
      return trace.Return(recordError(objErr, leased, core::Rep3(core::E_225, sFunctionName, uDesc, sField)));

    // ---- record fields ----
    case SQL_DESC_CONCISE_TYPE:
    case SQL_DESC_TYPE: {
      if (obj.m_bIRD) return readOnly();
      DescRecord r = record();
      if (!r.record) return trace.Return(r.nRet);
      r.record->m_nConciseDataType = value16(ValuePtr);
      return stored(int{r.record->m_nConciseDataType});
    }
    case SQL_DESC_DATETIME_INTERVAL_CODE: {
      DescRecord r = record();
      if (!r.record) return trace.Return(r.nRet);
      const SQLSMALLINT nCode = value16(ValuePtr);
      const SQLSMALLINT nType = r.record->m_nConciseDataType;
      if (nType == SQL_DATETIME && nCode >= 1 && nCode <= 3) {
        r.record->m_nConciseDataType = static_cast<SQLSMALLINT>(90 + nCode);
      } else if (nType == SQL_INTERVAL && nCode >= 1 && nCode <= 13) {
        r.record->m_nConciseDataType = static_cast<SQLSMALLINT>(100 + nCode);
      } else {
        return invalidValue(int{nCode});
      }
      return stored(int{r.record->m_nConciseDataType});
    }
    case SQL_DESC_DATETIME_INTERVAL_PRECISION: {
      if (obj.m_bIRD) return readOnly();
      DescRecord r = record();
      if (!r.record) return trace.Return(r.nRet);
      const std::uint32_t u = static_cast<std::uint32_t>(value32(ValuePtr));
      if (u > 4) return invalidValue(value32(ValuePtr));
      r.record->m_nColumnSize = u;
      return stored(u);
    }
    case SQL_DESC_LENGTH: {
      DescRecord r = record();
      if (!r.record) return trace.Return(r.nRet);
      r.record->m_nColumnSize = valueWhole(ValuePtr);
      return stored(r.record->m_nColumnSize);
    }
    case SQL_DESC_PRECISION: {
      DescRecord r = record();
      if (!r.record) return trace.Return(r.nRet);
      const std::uint16_t u = static_cast<std::uint16_t>(value16(ValuePtr));
      if (u > 40) return invalidValue(int{value16(ValuePtr)});
      r.record->m_nColumnSize = u;
      return stored(u);
    }
    case SQL_DESC_OCTET_LENGTH: {
      DescRecord r = record();
      if (!r.record) return trace.Return(r.nRet);
      r.record->m_nBufferLength = static_cast<SQLLEN>(valueWhole(ValuePtr));
      return stored(r.record->m_nBufferLength);
    }
    case SQL_DESC_OCTET_LENGTH_PTR:
    case SQL_DESC_INDICATOR_PTR: {  // one address serves as both
      DescRecord r = record();
      if (!r.record) return trace.Return(r.nRet);
      r.record->m_pnStrLenOrInd = static_cast<SQLLEN*>(ValuePtr);
      return stored(valueWhole(ValuePtr));
    }
    case SQL_DESC_DATA_PTR: {
      DescRecord r = record();
      if (!r.record) return trace.Return(r.nRet);
      r.record->m_pValue = ValuePtr;
      return stored(valueWhole(ValuePtr));
    }
    case SQL_DESC_PARAMETER_TYPE: {
      const SQLSMALLINT nType = value16(ValuePtr);
      if (nType != SQL_PARAM_INPUT) return invalidValue(FormatInputOutputType(nType));
      DescRecord r = record();
      if (!r.record) return trace.Return(r.nRet);
      r.record->m_nInputOutputType = SQL_PARAM_INPUT;
      return stored(FormatInputOutputType(nType));
    }

    // ---- accepted, nothing stored ----
    case SQL_DESC_UNNAMED: {
      if (obj.m_bIRD) return readOnly();
      const SQLSMALLINT nUnnamed = value16(ValuePtr);
      if (nUnnamed != SQL_NAMED) return invalidValue(FormatUnnamed(nUnnamed));
      return trace.Return(SQL_SUCCESS);
    }
    case SQL_DESC_SCALE: {
      DescRecord r = record();
      if (!r.record) return trace.Return(r.nRet);
      r.record->m_nDecimalDigits = value16(ValuePtr);
      return stored(int{r.record->m_nDecimalDigits});
    }
    default:
      if (isReadOnlyField(FieldIdentifier)) return readOnly();
      // An identifier that names no field this driver keeps: refused rather
      // than answered with a success that stores nothing.
      debugf(uLog, "%v hdesc=%v invalid field identifier %v", sFunctionName, uDesc, sField);
      return trace.Return(recordError(
          objErr, leased,
          core::Rep4(ODBC_DESC_FIELD_INVALID(), sFunctionName, uDesc, sField, "a descriptor of this driver")));
  }
}

SQLRETURN uniSQLSetDescField(SQLSMALLINT ApiTargetType, SQLHDESC hdesc, SQLSMALLINT RecNumber,
                             SQLSMALLINT FieldIdentifier, SQLPOINTER ValuePtr, SQLINTEGER BufferLength) {
  std::uint64_t uLog = getEnvOdbcLogLevel();
  TraceCall trace(uLog, [&] {
    return qm::Sprintf("SQLSetDescField ApiTargetType=%v hdesc=%v RecNumber=%v FieldIdentifier=%v BufferLength=%v",
                       FormatCType(ApiTargetType), handleNumber(hdesc), RecNumber,
                       FormatFieldIdentifier(FieldIdentifier), BufferLength);
  });
  return trace.Return(
      setDescField(uLog, ApiTargetType, "SQLSetDescField", hdesc, RecNumber, FieldIdentifier, ValuePtr, BufferLength,
                   nullptr));
}

// ---- reading descriptors, SQLSetDescRec, SQLCopyDesc ----

namespace {

constexpr SQLSMALLINT SQL_NULLABLE = 1;
constexpr SQLSMALLINT SQL_NULLABLE_UNKNOWN = 2;
constexpr SQLSMALLINT SQL_UNNAMED = 1;

// SQL_DESC_TYPE of a concise type: the verbose SQL_DATETIME or SQL_INTERVAL
// for dates, times, timestamps and intervals (SQL and C types share these
// codes), else the type itself; SQL_DESC_DATETIME_INTERVAL_CODE beside it.
SQLSMALLINT verboseType(SQLSMALLINT nConcise) {
  if (nConcise >= 91 && nConcise <= 93) return SQL_DATETIME;
  if (nConcise >= 101 && nConcise <= 113) return SQL_INTERVAL;
  return nConcise;
}
SQLSMALLINT intervalCode(SQLSMALLINT nConcise) {
  if (nConcise >= 91 && nConcise <= 93) return static_cast<SQLSMALLINT>(nConcise - 90);
  if (nConcise >= 101 && nConcise <= 113) return static_cast<SQLSMALLINT>(nConcise - 100);
  return 0;
}

// The C type of a field as SQLGetDescField writes it.
enum class FieldType { Small, Integer, Len, ULen, Pointer, Text };

// One field's value.
struct FieldValue {
  FieldType type = FieldType::Small;
  std::int64_t n = 0;
  void* p = nullptr;
  std::string s;
};

FieldValue small(std::int64_t n) {
  return {FieldType::Small, std::clamp<std::int64_t>(n, INT16_MIN, INT16_MAX), nullptr, {}};
}
FieldValue integer(std::int64_t n) { return {FieldType::Integer, n, nullptr, {}}; }
FieldValue len(std::int64_t n) { return {FieldType::Len, n, nullptr, {}}; }
FieldValue ulen(std::int64_t n) { return {FieldType::ULen, n, nullptr, {}}; }
FieldValue pointer(void* p) { return {FieldType::Pointer, 0, p, {}}; }
FieldValue text(std::string s) { return {FieldType::Text, 0, nullptr, std::move(s)}; }

// The C type SQLGetDescField writes each field of the implementation row
// descriptor in (the answers come from the column's attributes).
std::optional<FieldType> irdFieldType(SQLSMALLINT nField) {
  switch (nField) {
    case SQL_DESC_CONCISE_TYPE: case SQL_DESC_TYPE: case SQL_DESC_DATETIME_INTERVAL_CODE: case SQL_DESC_UNSIGNED:
    case SQL_DESC_FIXED_PREC_SCALE: case SQL_DESC_UPDATABLE: case SQL_DESC_SEARCHABLE: case SQL_DESC_PRECISION:
    case SQL_DESC_SCALE: case SQL_DESC_NULLABLE: case SQL_DESC_UNNAMED:
      return FieldType::Small;
    case SQL_DESC_AUTO_UNIQUE_VALUE: case SQL_DESC_CASE_SENSITIVE: case SQL_DESC_NUM_PREC_RADIX:
      return FieldType::Integer;
    case SQL_DESC_DISPLAY_SIZE: case SQL_DESC_OCTET_LENGTH: return FieldType::Len;
    case SQL_DESC_LENGTH: return FieldType::ULen;
    case SQL_DESC_TYPE_NAME: case SQL_DESC_TABLE_NAME: case SQL_DESC_SCHEMA_NAME: case SQL_DESC_CATALOG_NAME:
    case SQL_DESC_LABEL: case SQL_DESC_BASE_COLUMN_NAME: case SQL_DESC_BASE_TABLE_NAME: case SQL_DESC_LITERAL_PREFIX:
    case SQL_DESC_LITERAL_SUFFIX: case SQL_DESC_LOCAL_TYPE_NAME: case SQL_DESC_NAME:
      return FieldType::Text;
    default: return std::nullopt;
  }
}

bool isHeaderField(SQLSMALLINT nField) {
  switch (nField) {
    case SQL_DESC_ALLOC_TYPE: case SQL_DESC_ARRAY_SIZE: case SQL_DESC_ARRAY_STATUS_PTR: case SQL_DESC_BIND_OFFSET_PTR:
    case SQL_DESC_BIND_TYPE: case SQL_DESC_COUNT: case SQL_DESC_ROWS_PROCESSED_PTR:
      return true;
    default: return false;
  }
}

// A header field of any descriptor; none when the descriptor has no such
// field (SQL_DESC_COUNT is answered by the caller).
std::optional<FieldValue> headerField(const OdbcObject& d, DescKind k, SQLSMALLINT nField) {
  const bool bApp = isApplication(k);
  switch (nField) {
    case SQL_DESC_ALLOC_TYPE: return small(d.m_nDescAllocType);
    case SQL_DESC_ARRAY_STATUS_PTR: return pointer(d.m_pDescArrayStatusPtr);
    case SQL_DESC_ARRAY_SIZE: if (bApp) return ulen(static_cast<std::int64_t>(d.m_uDescArraySize)); break;
    case SQL_DESC_BIND_OFFSET_PTR: if (bApp) return pointer(d.m_pDescBindOffsetPtr); break;
    case SQL_DESC_BIND_TYPE: if (bApp) return integer(d.m_nDescBindType); break;
    case SQL_DESC_ROWS_PROCESSED_PTR: if (!bApp) return pointer(d.m_pDescRowsProcessedPtr); break;
    default: break;
  }
  return std::nullopt;
}

// A record field of a descriptor whose records are bindings (all but the
// implementation row descriptor); an unbound record below the count answers
// as a record with nothing set.
std::optional<FieldValue> bindingField(const Binding& b, DescKind k, SQLSMALLINT nField) {
  const bool bApp = isApplication(k);
  switch (nField) {
    case SQL_DESC_CONCISE_TYPE: return small(b.m_nConciseDataType);
    case SQL_DESC_TYPE: return small(verboseType(b.m_nConciseDataType));
    case SQL_DESC_DATETIME_INTERVAL_CODE: return small(intervalCode(b.m_nConciseDataType));
    case SQL_DESC_LENGTH: return ulen(static_cast<std::int64_t>(b.m_nColumnSize));
    case SQL_DESC_PRECISION: return small(static_cast<std::int64_t>(std::min<SQLULEN>(b.m_nColumnSize, INT16_MAX)));
    case SQL_DESC_SCALE: return small(b.m_nDecimalDigits);
    case SQL_DESC_OCTET_LENGTH: return len(b.m_nBufferLength);
    case SQL_DESC_DATA_PTR: if (bApp) return pointer(b.m_pValue); break;
    case SQL_DESC_INDICATOR_PTR:
    case SQL_DESC_OCTET_LENGTH_PTR: if (bApp) return pointer(b.m_pnStrLenOrInd); break;
    case SQL_DESC_PARAMETER_TYPE:
      if (k == DescKind::IPD) return small(b.m_nInputOutputType != 0 ? b.m_nInputOutputType : SQL_PARAM_INPUT);
      break;
    case SQL_DESC_NULLABLE: if (k == DescKind::IPD) return small(SQL_NULLABLE); break;
    case SQL_DESC_NAME: if (k == DescKind::IPD) return text(""); break;
    case SQL_DESC_UNNAMED: if (k == DescKind::IPD) return small(SQL_UNNAMED); break;
    default: break;
  }
  return std::nullopt;
}

// The record list's count: the highest record that holds a binding.
SQLSMALLINT boundCount(const OdbcObject& d) {
  std::size_t n = d.m_bindings.size();
  while (n > 0 && !d.m_bindings[n - 1]) --n;
  return static_cast<SQLSMALLINT>(std::min<std::size_t>(n, INT16_MAX));
}

Binding unboundRecord(DescKind k) {
  Binding b;
  if (isApplication(k)) b.m_nConciseDataType = SQL_C_DEFAULT;
  return b;
}

// What a read of a descriptor found: the descriptor, its kind, and for the
// implementation row descriptor the view of its statement's result.
struct DescRead {
  OdbcObjectPtr obj;
  DescKind kind = DescKind::ARD;
  StatementView view;  // IRD only
  SQLSMALLINT nCount = 0;
  SQLRETURN nRet = SQL_ERROR;
};

// Looks the descriptor up (diagnostics cleared) and counts its records.
// bRecords: the caller reads records (or the count), so an implementation
// row descriptor needs its statement's result: HY007 without one.
DescRead readDescriptor(std::uint64_t& uLog, std::string_view sFunctionName, SQLHDESC hdesc, bool bRecords) {
  DescRead r;
  Validated v = validateHandle(uLog, sFunctionName, SQL_HANDLE_DESC, hdesc);
  r.nRet = v.nRet;
  if (v.nRet != SQL_SUCCESS) return r;
  r.obj = std::move(v.obj);
  const std::uint64_t uDesc = handleNumber(hdesc);
  r.kind = descKind(*r.obj, uDesc);
  if (r.kind != DescKind::IRD) {
    r.nCount = boundCount(*r.obj);
    return r;
  }
  if (!bRecords) return r;
  // The statement's own diagnostics stay as they are.
  r.view = getStatementEx(uLog, sFunctionName, handleFromNumber(r.obj->m_hstmtParent), false, false);
  if (r.view.nRet != SQL_SUCCESS) {
    debugf(uLog, "%v hdesc=%v hstmt=%v has no result described", sFunctionName, uDesc, r.obj->m_hstmtParent);
    r.nRet = recordError(*r.obj, nullptr,
                         core::Rep3(ODBC_NOTHING_DESCRIBED(), sFunctionName, uDesc, r.obj->m_hstmtParent));
    return r;
  }
  r.nCount = static_cast<SQLSMALLINT>(std::clamp(r.view.stmt.nColumnCount, 0, int{INT16_MAX}));
  return r;
}

// A record field of the descriptor read, for record nRec (1 to the count).
std::optional<FieldValue> recordField(const DescRead& r, SQLSMALLINT nRec, SQLSMALLINT nField) {
  if (r.kind == DescKind::IRD) {
    const std::optional<FieldType> type = irdFieldType(nField);
    if (!type) return std::nullopt;
    const SQLUSMALLINT uCol = static_cast<SQLUSMALLINT>(nRec);
    // SQL_DESC_TYPE and the interval code in their descriptor form.
    const SQLUSMALLINT uAsked =
        nField == SQL_DESC_TYPE || nField == SQL_DESC_DATETIME_INTERVAL_CODE ? SQL_DESC_CONCISE_TYPE : nField;
    const ColumnAttributeAnswer a = columnAttribute(r.view.stmt, uCol, uAsked);
    FieldValue f;
    f.type = *type;
    f.n = nField == SQL_DESC_TYPE                     ? verboseType(static_cast<SQLSMALLINT>(a.n))
          : nField == SQL_DESC_DATETIME_INTERVAL_CODE ? intervalCode(static_cast<SQLSMALLINT>(a.n))
                                                      : a.n;
    if (f.type == FieldType::Small) f.n = small(f.n).n;
    f.s = a.s;
    return f;
  }
  const std::size_t i = static_cast<std::size_t>(nRec) - 1;
  const Binding b = i < r.obj->m_bindings.size() && r.obj->m_bindings[i] ? *r.obj->m_bindings[i] : unboundRecord(r.kind);
  return bindingField(b, r.kind, nField);
}

void writeNumber(void* p, const FieldValue& f) {
  if (p == nullptr) return;
  switch (f.type) {
    case FieldType::Small: { const SQLSMALLINT v = static_cast<SQLSMALLINT>(f.n); std::memcpy(p, &v, sizeof v); break; }
    case FieldType::Integer: { const SQLINTEGER v = static_cast<SQLINTEGER>(f.n); std::memcpy(p, &v, sizeof v); break; }
    case FieldType::Len: { const SQLLEN v = static_cast<SQLLEN>(f.n); std::memcpy(p, &v, sizeof v); break; }
    case FieldType::ULen: { const SQLULEN v = static_cast<SQLULEN>(f.n); std::memcpy(p, &v, sizeof v); break; }
    case FieldType::Pointer: std::memcpy(p, &f.p, sizeof f.p); break;
    case FieldType::Text: break;
  }
}

template <class T>
void put(T* p, T v) {
  if (p != nullptr) *p = v;
}

}  // namespace

// SQLGetDescField: the header and record fields a descriptor holds. The
// implementation row descriptor answers from its statement's current result
// as SQLColAttribute does (SQL_DESC_TYPE in its verbose form); the others
// from their bindings. A record number above the count answers SQL_NO_DATA;
// a field the descriptor does not have, HY091.
SQLRETURN uniSQLGetDescField(SQLSMALLINT ApiTargetType, SQLHDESC hdesc, SQLSMALLINT RecNumber,
                             SQLSMALLINT FieldIdentifier, SQLPOINTER ValuePtr, SQLINTEGER BufferLength,
                             SQLINTEGER* StringLengthPtr) {
  std::uint64_t uLog = getEnvOdbcLogLevel();
  const std::uint64_t uDesc = handleNumber(hdesc);
  const std::string sField = FormatFieldIdentifier(FieldIdentifier);
  TraceCall trace(uLog, [&] {
    return qm::Sprintf("SQLGetDescField ApiTargetType=%v hdesc=%v RecNumber=%v FieldIdentifier=%v BufferLength=%v",
                       FormatCType(ApiTargetType), uDesc, RecNumber, sField, BufferLength);
  });
  const bool bHeader = isHeaderField(FieldIdentifier);
  DescRead r = readDescriptor(uLog, "SQLGetDescField", hdesc, !bHeader || FieldIdentifier == SQL_DESC_COUNT);
  if (r.nRet != SQL_SUCCESS) return trace.Return(r.nRet);
  OdbcObject& obj = *r.obj;
  std::optional<FieldValue> f;
  if (FieldIdentifier == SQL_DESC_COUNT) {
    f = small(r.nCount);
  } else if (bHeader) {
    f = headerField(obj, r.kind, FieldIdentifier);
  } else {
    if (RecNumber <= 0) {
      debugf(uLog, "SQLGetDescField hdesc=%v invalid RecNumber=%v for %v", uDesc, RecNumber, sField);
      return trace.Return(
          recordError(obj, nullptr, core::Rep3(ODBC_DESC_RECORD_INVALID(), "SQLGetDescField", uDesc, int{RecNumber})));
    }
    if (RecNumber > r.nCount) {
      debugf(uLog, "SQLGetDescField hdesc=%v RecNumber=%v beyond the %v records", uDesc, RecNumber, r.nCount);
      return trace.Return(SQL_NO_DATA);
    }
    f = recordField(r, RecNumber, FieldIdentifier);
  }
  if (!f) {
    debugf(uLog, "SQLGetDescField hdesc=%v field %v is not one of %v", uDesc, sField, descKindName(r.kind));
    return trace.Return(recordError(
        obj, nullptr, core::Rep4(ODBC_DESC_FIELD_INVALID(), "SQLGetDescField", uDesc, sField, descKindName(r.kind))));
  }
  if (f->type != FieldType::Text) {
    writeNumber(ValuePtr, *f);
    debugf(uLog, "SQLGetDescField hdesc=%v RecNumber=%v %v=%v", uDesc, RecNumber, sField,
           f->type == FieldType::Pointer ? static_cast<std::int64_t>(reinterpret_cast<std::uintptr_t>(f->p)) : f->n);
    return trace.Return(SQL_SUCCESS);
  }
  if (BufferLength < 0 || (ApiTargetType == SQL_C_WCHAR && BufferLength % 2 != 0)) {
    debugf(uLog, "SQLGetDescField hdesc=%v invalid BufferLength=%v", uDesc, BufferLength);
    return trace.Return(
        recordError(obj, nullptr, core::Rep3(ODBC_INVALID_LENGTH(), "SQLGetDescField", uDesc, BufferLength)));
  }
  const CopyResult c =
      copyStringToBytesOutput<SQLINTEGER>(uLog, ApiTargetType, f->s, ValuePtr, BufferLength, StringLengthPtr);
  debugf(uLog, "SQLGetDescField hdesc=%v RecNumber=%v %v=%v", uDesc, RecNumber, sField, escapeForLog(f->s));
  if (c.bTruncated) {
    recordWarning(obj, nullptr, core::Rep4(ODBC_TEXT_TRUNCATED(), "SQLGetDescField", uDesc, sField, c.nCopied));
    return trace.Return(SQL_SUCCESS_WITH_INFO);
  }
  return trace.Return(SQL_SUCCESS);
}

// SQLGetDescRec: the name, type, interval code, octet length, precision,
// scale and nullability of one record, as SQLGetDescField gives them.
SQLRETURN uniSQLGetDescRec(SQLSMALLINT ApiTargetType, SQLHDESC hdesc, SQLSMALLINT RecNumber, ApiText Name,
                           SQLSMALLINT BufferLength, SQLSMALLINT* StringLengthPtr, SQLSMALLINT* TypePtr,
                           SQLSMALLINT* SubTypePtr, SQLLEN* LengthPtr, SQLSMALLINT* PrecisionPtr,
                           SQLSMALLINT* ScalePtr, SQLSMALLINT* NullablePtr) {
  std::uint64_t uLog = getEnvOdbcLogLevel();
  const std::uint64_t uDesc = handleNumber(hdesc);
  TraceCall trace(uLog, [&] {
    return qm::Sprintf("SQLGetDescRec ApiTargetType=%v hdesc=%v RecNumber=%v BufferLength=%v",
                       FormatCType(ApiTargetType), uDesc, RecNumber, BufferLength);
  });
  DescRead r = readDescriptor(uLog, "SQLGetDescRec", hdesc, true);
  if (r.nRet != SQL_SUCCESS) return trace.Return(r.nRet);
  OdbcObject& obj = *r.obj;
  if (RecNumber <= 0) {
    debugf(uLog, "SQLGetDescRec hdesc=%v invalid RecNumber=%v", uDesc, RecNumber);
    return trace.Return(
        recordError(obj, nullptr, core::Rep3(ODBC_DESC_RECORD_INVALID(), "SQLGetDescRec", uDesc, int{RecNumber})));
  }
  if (RecNumber > r.nCount) {
    debugf(uLog, "SQLGetDescRec hdesc=%v RecNumber=%v beyond the %v records", uDesc, RecNumber, r.nCount);
    return trace.Return(SQL_NO_DATA);
  }
  if (BufferLength < 0) {
    debugf(uLog, "SQLGetDescRec hdesc=%v invalid BufferLength=%v", uDesc, BufferLength);
    return trace.Return(
        recordError(obj, nullptr, core::Rep3(ODBC_INVALID_LENGTH(), "SQLGetDescRec", uDesc, int{BufferLength})));
  }
  auto number = [&](SQLSMALLINT nField) {
    const std::optional<FieldValue> f = recordField(r, RecNumber, nField);
    return f ? f->n : 0;
  };
  const std::optional<FieldValue> name = recordField(r, RecNumber, SQL_DESC_NAME);
  const SQLSMALLINT nNullable = r.kind == DescKind::IRD || r.kind == DescKind::IPD
                                    ? static_cast<SQLSMALLINT>(number(SQL_DESC_NULLABLE))
                                    : SQL_NULLABLE_UNKNOWN;
  put<SQLSMALLINT>(TypePtr, static_cast<SQLSMALLINT>(number(SQL_DESC_TYPE)));
  put<SQLSMALLINT>(SubTypePtr, static_cast<SQLSMALLINT>(number(SQL_DESC_DATETIME_INTERVAL_CODE)));
  put<SQLLEN>(LengthPtr, static_cast<SQLLEN>(number(SQL_DESC_OCTET_LENGTH)));
  put<SQLSMALLINT>(PrecisionPtr, static_cast<SQLSMALLINT>(number(SQL_DESC_PRECISION)));
  put<SQLSMALLINT>(ScalePtr, static_cast<SQLSMALLINT>(number(SQL_DESC_SCALE)));
  put<SQLSMALLINT>(NullablePtr, nNullable);
  const std::string sName = name ? name->s : std::string();
  const CopyResult c = copyStringToOutput<SQLSMALLINT>(uLog, ApiTargetType, sName, Name, BufferLength, StringLengthPtr);
  debugf(uLog, "SQLGetDescRec hdesc=%v RecNumber=%v sName=%v nType=%v nSubType=%v", uDesc, RecNumber,
         escapeForLog(sName), number(SQL_DESC_TYPE), number(SQL_DESC_DATETIME_INTERVAL_CODE));
  if (c.bTruncated) {
    recordWarning(obj, nullptr, core::Rep4(ODBC_TEXT_TRUNCATED(), "SQLGetDescRec", uDesc, "name", c.nCopied));
    return trace.Return(SQL_SUCCESS_WITH_INFO);
  }
  return trace.Return(SQL_SUCCESS);
}

// SQLSetDescRec: on a statement's application descriptors, the record is
// bound as SQLBindCol or SQLBindParameter would bind it (a null data pointer
// with no length or indicator unbinds it); on its implementation parameter
// descriptor, a record SQLBindParameter made takes the type, length,
// precision and scale. Refused: the implementation row descriptor (HY016),
// explicitly allocated descriptors, which no statement uses, separate length
// and indicator buffers (one address serves both here) and parameter C types
// execution cannot read (HYC00).
SQLRETURN uniSQLSetDescRec(SQLHDESC hdesc, SQLSMALLINT RecNumber, SQLSMALLINT Type, SQLSMALLINT SubType, SQLLEN Length,
                           SQLSMALLINT Precision, SQLSMALLINT Scale, SQLPOINTER DataPtr, SQLLEN* StringLengthPtr,
                           SQLLEN* IndicatorPtr) {
  std::uint64_t uLog = getEnvOdbcLogLevel();
  const std::uint64_t uDesc = handleNumber(hdesc);
  TraceCall trace(uLog, [&] {
    return qm::Sprintf("SQLSetDescRec hdesc=%v RecNumber=%v Type=%v SubType=%v Length=%v Precision=%v Scale=%v",
                       uDesc, RecNumber, Type, SubType, Length, Precision, Scale);
  });
  WithConnection w = getObjectAndConnectionForDescriptor(uLog, "SQLSetDescRec", hdesc);
  if (w.nRet != SQL_SUCCESS) return trace.Return(w.nRet);
  OdbcObject& obj = *w.obj;
  const LeasedConnection* leased = w.leased.get();
  const DescKind k = descKind(obj, uDesc);
  auto fail = [&](const core::ErrorDescriptor& desc) { return trace.Return(recordError(obj, leased, desc)); };
  auto notImplemented = [&](const std::string& sWhat) {
    debugf(uLog, "SQLSetDescRec hdesc=%v %v is not supported", uDesc, sWhat);
    return fail(core::Rep3(ODBC_DESCRIPTOR_NOT_IMPLEMENTED(), "SQLSetDescRec", uDesc, sWhat));
  };
  if (k == DescKind::IRD) return fail(core::Rep2(ODBC_IRD_READ_ONLY(), "SQLSetDescRec", uDesc));
  if (k == DescKind::Explicit) return notImplemented("records of an explicitly allocated descriptor");
  if (RecNumber <= 0) return fail(core::Rep3(ODBC_DESC_RECORD_INVALID(), "SQLSetDescRec", uDesc, int{RecNumber}));
  // The concise type from the verbose type and its interval code.
  SQLSMALLINT nConcise = Type;
  if (Type == SQL_DATETIME || Type == SQL_INTERVAL) {
    const int nMax = Type == SQL_DATETIME ? 3 : 13;
    if (SubType < 1 || SubType > nMax)
      return fail(core::Rep5(core::E_227, "SQLSetDescRec", uDesc, int{RecNumber},
                             FormatFieldIdentifier(SQL_DESC_DATETIME_INTERVAL_CODE), int{SubType}));
    nConcise = static_cast<SQLSMALLINT>((Type == SQL_DATETIME ? 90 : 100) + SubType);
  }
  const std::size_t i = static_cast<std::size_t>(RecNumber) - 1;
  if (k == DescKind::IPD) {
    if (i >= obj.m_bindings.size() || !obj.m_bindings[i])
      return fail(core::Rep3(ODBC_DESC_RECORD_INVALID(), "SQLSetDescRec", uDesc, int{RecNumber}));
    if (!isSQLDataType(nConcise)) {
      debugf(uLog, "SQLSetDescRec hdesc=%v RecNumber=%v invalid SQL type %v", uDesc, RecNumber, nConcise);
      return fail(core::Rep3(ODBC_SQL_TYPE_INVALID(), "SQLSetDescRec", obj.m_hstmtParent,
                             FormatSQLType(nConcise)));
    }
    Binding& b = *obj.m_bindings[i];
    b.m_nConciseDataType = nConcise;
    b.m_nBufferLength = Length;
    b.m_nColumnSize = static_cast<SQLULEN>(std::max<SQLSMALLINT>(Precision, 0));
    b.m_nDecimalDigits = Scale;
    debugf(uLog, "SQLSetDescRec hdesc=%v RecNumber=%v SQL type %v stored", uDesc, RecNumber, FormatSQLType(nConcise));
    return trace.Return(SQL_SUCCESS);
  }
  if (StringLengthPtr != nullptr && IndicatorPtr != nullptr && StringLengthPtr != IndicatorPtr)
    return notImplemented("separate length and indicator buffers");
  SQLLEN* pnLengthOrIndicator = StringLengthPtr != nullptr ? StringLengthPtr : IndicatorPtr;
  const bool bUnbind = DataPtr == nullptr && pnLengthOrIndicator == nullptr;
  if (!bUnbind) {
    const bool bText = nConcise == SQL_C_CHAR || nConcise == SQL_C_WCHAR;
    if (Length < 0 || (k == DescKind::ARD && Length == 0 && bText) ||
        (nConcise == SQL_C_WCHAR && Length % 2 != 0))
      return fail(core::Rep3(ODBC_INVALID_LENGTH(), "SQLSetDescRec", uDesc, Length));
    if (k == DescKind::APD && !supportedParameterCType(nConcise))
      return notImplemented("parameter C type " + FormatCType(nConcise));
  }
  ensureBindingsLength(uLog, "SQLSetDescRec", handleFromNumber(obj.m_hstmtParent), hdesc, obj, i);
  if (bUnbind) {
    debugf(uLog, "SQLSetDescRec hdesc=%v RecNumber=%v unbound", uDesc, RecNumber);
    obj.m_bindings[i].reset();
    return trace.Return(SQL_SUCCESS);
  }
  Binding b;
  b.m_nInputOutputType = k == DescKind::APD ? SQL_PARAM_INPUT : 0;
  b.m_nConciseDataType = nConcise;
  b.m_nColumnSize = static_cast<SQLULEN>(std::max<SQLSMALLINT>(Precision, 0));
  b.m_nDecimalDigits = Scale;
  b.m_pValue = DataPtr;
  b.m_nBufferLength = Length;
  b.m_pnStrLenOrInd = pnLengthOrIndicator;
  obj.m_bindings[i] = b;
  debugf(uLog, "SQLSetDescRec hdesc=%v RecNumber=%v bound C type %v length %v", uDesc, RecNumber,
         FormatCType(nConcise), Length);
  return trace.Return(SQL_SUCCESS);
}

// SQLCopyDesc: the records and the header pointers of one descriptor onto a
// statement's application descriptor or implementation parameter
// descriptor. Refused, with the target unchanged: a copy onto the
// implementation row descriptor (HY016), onto an explicitly allocated
// descriptor (no statement uses it), from an implementation row descriptor
// (its records are the result's columns, not bindings), and onto an
// application parameter descriptor of records whose C type execution cannot
// read or of a parameter operation array (HYC00).
SQLRETURN uniSQLCopyDesc(SQLHDESC SourceDescHandle, SQLHDESC TargetDescHandle) {
  std::uint64_t uLog = getEnvOdbcLogLevel();
  const std::uint64_t uSource = handleNumber(SourceDescHandle), uTarget = handleNumber(TargetDescHandle);
  TraceCall trace(uLog, [&] {
    return qm::Sprintf("SQLCopyDesc SourceDescHandle=%v TargetDescHandle=%v", uSource, uTarget);
  });
  // The copy reads one descriptor and writes another: it runs in the turns
  // of both (an implicit descriptor's being its statement's), taken in
  // handle order.
  std::vector<CallHold> turns;
  std::vector<std::uint64_t> auTurns;
  for (const std::uint64_t u : {uSource, uTarget})
    if (const OdbcObjectPtr d = findHandle(u); d && d->m_nHandleType == SQL_HANDLE_DESC)
      auTurns.push_back(d->m_hstmtParent != 0 ? d->m_hstmtParent : u);
  if (std::uint64_t uInUse = 0; !takeTurns(std::move(auTurns), turns, &uInUse)) {
    Validated target = validateHandleEx(uLog, "SQLCopyDesc", "handle", SQL_HANDLE_DESC, TargetDescHandle, false, false);
    if (target.nRet != SQL_SUCCESS) return trace.Return(target.nRet);
    debugf(uLog, "SQLCopyDesc hdesc=%v handle %v is in use by a call on another thread", uTarget, uInUse);
    // Without the turns, the refusal is this thread's record alone.
    const OdbcObjectPtr inUse = findHandle(uInUse);
    return trace.Return(recordOutOfTurn(
        *target.obj, inUse && inUse->m_nHandleType == SQL_HANDLE_STMT
                         ? core::Rep3(ODBC_HANDLE_STATEMENT_IN_USE(), "SQLCopyDesc", uTarget, uInUse)
                         : core::Rep3(ODBC_REACHED_HANDLE_IN_USE(), "SQLCopyDesc", uTarget, uInUse)));
  }
  Validated source = validateHandleEx(uLog, "SQLCopyDesc", "source handle", SQL_HANDLE_DESC, SourceDescHandle, false,
                                      false);
  if (source.nRet != SQL_SUCCESS) return trace.Return(source.nRet);
  WithConnection w = getObjectAndConnectionForDescriptor(uLog, "SQLCopyDesc", TargetDescHandle);
  if (w.nRet != SQL_SUCCESS) return trace.Return(w.nRet);
  OdbcObject& target = *w.obj;
  const LeasedConnection* leased = w.leased.get();
  auto notImplemented = [&](const std::string& sWhat) {
    debugf(uLog, "SQLCopyDesc hdesc=%v %v is not supported", uTarget, sWhat);
    return trace.Return(
        recordError(target, leased, core::Rep3(ODBC_DESCRIPTOR_NOT_IMPLEMENTED(), "SQLCopyDesc", uTarget, sWhat)));
  };
  const DescKind kTarget = descKind(target, uTarget);
  if (kTarget == DescKind::IRD)
    return trace.Return(recordError(target, leased, core::Rep2(ODBC_IRD_READ_ONLY(), "SQLCopyDesc", uTarget)));
  if (kTarget == DescKind::Explicit) return notImplemented("records of an explicitly allocated descriptor");
  if (source.obj->m_bIRD) return notImplemented("a copy from an implementation row descriptor");
  if (source.obj.get() == &target) return trace.Return(SQL_SUCCESS);
  // On an application parameter descriptor the status array is the
  // parameter operation array, which execution does not read.
  if (kTarget == DescKind::APD && source.obj->m_pDescArrayStatusPtr != nullptr)
    return notImplemented("a parameter operation array");
  std::vector<std::optional<Binding>> records = source.obj->m_bindings;
  for (std::optional<Binding>& b : records) {
    if (!b) continue;
    if (kTarget == DescKind::APD && !supportedParameterCType(b->m_nConciseDataType))
      return notImplemented("parameter C type " + FormatCType(b->m_nConciseDataType));
    if (kTarget != DescKind::ARD && b->m_nInputOutputType == 0) b->m_nInputOutputType = SQL_PARAM_INPUT;
  }
  target.m_bindings = std::move(records);
  target.m_pDescArrayStatusPtr = source.obj->m_pDescArrayStatusPtr;
  // A field of the implementation descriptors only.
  if (kTarget == DescKind::IPD) target.m_pDescRowsProcessedPtr = source.obj->m_pDescRowsProcessedPtr;
  debugf(uLog, "SQLCopyDesc hdesc=%v took %v records of hdesc=%v", uTarget, target.m_bindings.size(), uSource);
  return trace.Return(SQL_SUCCESS);
}


}  // namespace hubwire::odbc
