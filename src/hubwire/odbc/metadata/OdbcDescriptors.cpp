// Descriptor calls. SQLSetDescField is the one that acts: it stores header
// fields and the fields of records that a bind has filled (SQLBindCol,
// SQLBindParameter), trims the records with SQL_DESC_COUNT and refuses the
// read-only fields. SQLGetDescField, SQLGetDescRec, SQLSetDescRec and
// SQLCopyDesc write their trace lines and answer SQL_SUCCESS: they look up
// no handle and write no output.
//
// A field's value is the ValuePtr argument itself, as ODBC passes integer
// and pointer fields: a SQLSMALLINT field takes its low 16 bits, a
// SQLINTEGER field its low 32 bits, the others the whole argument. No text
// field can be set.
#include <cstdint>
#include <string>
#include <string_view>

#include "hubwire/odbc/types/OdbcConstants.h"
#include "hubwire/odbc/handles/OdbcDiagnostics.h"
#include "hubwire/odbc/handles/OdbcEntryPoints.h"
#include "hubwire/odbc/handles/OdbcHandles.h"
#include "hubwire/odbc/handles/OdbcLog.h"
#include "hubwire/odbc/handles/OdbcMessages.h"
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

struct DescRecord {
  Binding* record = nullptr;  // none: the entry is empty or the number is refused
  SQLRETURN nRet = SQL_ERROR;
};

// getDescRecord: the entry of RecNumber (1 or more), the list lengthened to
// reach it. Record number 0 or less is error 226. An empty entry (a column
// or parameter not bound, any record of an implementation or explicit
// descriptor) is refused with error 226 too: there is no record for the
// field to land in, and making one would hand fetch or execute a binding
// without a buffer.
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
  ensureBindingsLength(uLog, sFunctionName, hstmt, hdesc, obj, i);
  if (!obj.m_bindings[i]) {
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
    case SQL_DESC_ROWS_PROCESSED_PTR:
      obj.m_pDescRowsProcessedPtr = static_cast<SQLULEN*>(ValuePtr);
      return stored(valueWhole(ValuePtr));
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
    default:
      if (isReadOnlyField(FieldIdentifier)) return readOnly();
      // SQL_DESC_SCALE and every identifier not named above.
      return trace.Return(SQL_SUCCESS);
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

// ---- answered with success only ----

SQLRETURN uniSQLGetDescField(SQLSMALLINT ApiTargetType, SQLHDESC hdesc, SQLSMALLINT RecNumber,
                             SQLSMALLINT FieldIdentifier, SQLPOINTER ValuePtr, SQLINTEGER BufferLength,
                             SQLINTEGER* StringLengthPtr) {
  (void)ValuePtr, (void)StringLengthPtr;  // not written
  std::uint64_t uLog = getEnvOdbcLogLevel();
  TraceCall trace(uLog, [&] {
    return qm::Sprintf("SQLGetDescField ApiTargetType=%v hdesc=%v RecNumber=%v FieldIdentifier=%v BufferLength=%v",
                       FormatCType(ApiTargetType), handleNumber(hdesc), RecNumber,
                       FormatFieldIdentifier(FieldIdentifier), BufferLength);
  });
  return trace.Return(SQL_SUCCESS);
}

SQLRETURN uniSQLGetDescRec(SQLSMALLINT ApiTargetType, SQLHDESC hdesc, SQLSMALLINT RecNumber, ApiText Name,
                           SQLSMALLINT BufferLength, SQLSMALLINT* StringLengthPtr, SQLSMALLINT* TypePtr,
                           SQLSMALLINT* SubTypePtr, SQLLEN* LengthPtr, SQLSMALLINT* PrecisionPtr,
                           SQLSMALLINT* ScalePtr, SQLSMALLINT* NullablePtr) {
  (void)Name, (void)StringLengthPtr, (void)TypePtr, (void)SubTypePtr, (void)LengthPtr;  // not written
  (void)PrecisionPtr, (void)ScalePtr, (void)NullablePtr;
  std::uint64_t uLog = getEnvOdbcLogLevel();
  TraceCall trace(uLog, [&] {
    return qm::Sprintf("SQLGetDescRec ApiTargetType=%v hdesc=%v RecNumber=%v BufferLength=%v",
                       FormatCType(ApiTargetType), handleNumber(hdesc), RecNumber, BufferLength);
  });
  return trace.Return(SQL_SUCCESS);
}

SQLRETURN uniSQLSetDescRec(SQLHDESC hdesc, SQLSMALLINT RecNumber, SQLSMALLINT Type, SQLSMALLINT SubType, SQLLEN Length,
                           SQLSMALLINT Precision, SQLSMALLINT Scale, SQLPOINTER DataPtr, SQLLEN* StringLengthPtr,
                           SQLLEN* IndicatorPtr) {
  (void)DataPtr, (void)StringLengthPtr, (void)IndicatorPtr;  // not kept
  std::uint64_t uLog = getEnvOdbcLogLevel();
  TraceCall trace(uLog, [&] {
    return qm::Sprintf("SQLSetDescRec hdesc=%v RecNumber=%v Type=%v SubType=%v Length=%v Precision=%v Scale=%v",
                       handleNumber(hdesc), RecNumber, Type, SubType, Length, Precision, Scale);
  });
  return trace.Return(SQL_SUCCESS);
}

SQLRETURN uniSQLCopyDesc(SQLHDESC SourceDescHandle, SQLHDESC TargetDescHandle) {
  std::uint64_t uLog = getEnvOdbcLogLevel();
  TraceCall trace(uLog, [&] {
    return qm::Sprintf("SQLCopyDesc SourceDescHandle=%v TargetDescHandle=%v", handleNumber(SourceDescHandle),
                       handleNumber(TargetDescHandle));
  });
  return trace.Return(SQL_SUCCESS);
}

}  // namespace hubwire::odbc
