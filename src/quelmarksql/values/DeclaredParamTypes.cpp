/*
 * Answers for a declared parameter in two steps that callers run in order: validateMappedValue
 * decides whether the host kind is accepted, then convertMappedValue builds the value in wire
 * form. The first reports a refusal as a driver error naming the parameter. The second returns a
 * value, so its failures travel inside that value, and it repeats the kind and integer range
 * tests. Contents of dataset types go to the session's registry in BindContext, and a token takes
 * their place. A QuelmarkValue bound directly takes neither step: validateQuelmarkValue checks its
 * type and byte length and leaves it unchanged.
 */
#include "quelmarksql/values/DeclaredParamTypes.h"

// Parameter types declared in the request text: which host kinds a declared
// type accepts, the conversion into the declared type, and the checks of a
// QuelmarkValue bound directly.
#include <limits>
#include <string_view>

#include "quelmarksql/errors/ErrorUtil.h"
#include "quelmarksql/base/Log.h"
#include "quelmarksql/errors/Messages.h"
#include "quelmarksql/values/ValueDataTypes.h"
#include "quelmarksql/values/ValueParsers.h"
#include "quelmarksql/base/ByteSliceUtil.h"

namespace quelmarksql {

using namespace valtypes;

namespace {

std::string_view typeName(std::uint16_t t) { return dataTypeInfo(t).sTypeName; }

bool isText(const HostValue& v) { return v.get<std::string>() != nullptr; }
// Bytes come in two holders, ByteSeq and HostRawBytes. The three helpers here must know the same
// holders, or a value accepted by this test would be read as empty by the other two.
bool isByteList(const HostValue& v) { return v.get<ByteSeq>() != nullptr || v.get<HostRawBytes>() != nullptr; }

// The result is a view of the bytes held by v, so it must not be used after v is gone. A value of
// another kind gives an empty span, the same as an empty byte value, so callers test isByteList
// first.
std::span<const std::uint8_t> byteListOf(const HostValue& v) {
  if (const auto* p = v.get<ByteSeq>()) return byteSpan(*p);
  if (const auto* p = v.get<HostRawBytes>()) return byteSpan(p->bytes);
  return {};
}
// Gives a ByteSeq that can be handed on, for callers that keep the bytes after v is gone, such as
// the deferred registry.
ByteSeq byteSeqOf(const HostValue& v) {
  if (const auto* p = v.get<ByteSeq>()) return *p;
  if (const auto* p = v.get<HostRawBytes>()) return p->bytes;
  return {};
}

std::vector<std::uint8_t> textBytes(const std::string& s) { return {s.begin(), s.end()}; }

// Range of the declared integer types.
bool fitsIntegerType(std::uint16_t t, std::int64_t n) {
  // BYTEINT is signed here: -128 to 127 fit and 200 does not. BIGINT falls to the default, since
  // an int64 is in its range by definition.
  switch (t) {
    case T_INTEGER:
      return n >= std::numeric_limits<std::int32_t>::min() && n <= std::numeric_limits<std::int32_t>::max();
    case T_SMALLINT:
      return n >= std::numeric_limits<std::int16_t>::min() && n <= std::numeric_limits<std::int16_t>::max();
    case T_BYTEINT:
      return n >= std::numeric_limits<std::int8_t>::min() && n <= std::numeric_limits<std::int8_t>::max();
    default:
      return true;
  }
}

// Used where the result type leaves no room for a separate error.
QuelmarkValue failedValue(qm::Error err) {
  QuelmarkValue v;
  v.m_err = std::move(err);
  return v;
}

// A declared CHAR or BYTE wider than any value on the wire is refused
// before its padding is allocated.
constexpr std::uint64_t kMaxFixedWidth = 65535;
QuelmarkValue tooWide(std::uint16_t t, std::uint64_t uByteCount) {
  return failedValue(formatError(qm::Error(), "Declared length %v of type %v is too large", uByteCount, typeName(t)));
}

// Files the bytes with the session and returns a value that holds just the token, as 4 big-endian
// bytes: token 258 travels as 00 00 01 02.
QuelmarkValue tokenValue(const BindContext& ctx, std::uint16_t uDeferredType, ByteSeq bytes) {
  // Calling an empty std::function throws, so a missing registry becomes an ordinary failed value
  // instead.
  if (!ctx.registerDeferredLob) {
    return failedValue(formatError(qm::Error(), "No session to keep the deferred value of type %v", uDeferredType));
  }
  const std::int32_t token = ctx.registerDeferredLob(std::move(bytes));
  return newQuelmarkValue(uDeferredType, bigEndianBytes(static_cast<std::uint32_t>(token), 4));
}

}  // namespace

// nParam counts from 1 and goes into the messages unchanged, unlike iParam of
// validateQuelmarkValue, which counts from 0.
qm::Error validateMappedValue(const BindContext& ctx, std::int64_t nParam, std::uint16_t uCookedDataType,
                              const HostValue& value) {
  const std::uint16_t t = uCookedDataType;
  switch (t) {
    case T_BLOB_AS_LOCATOR:
    case T_CLOB_AS_LOCATOR:
    case T_XML_AS_LOCATOR:
    case T_JSON_AS_LOCATOR:
      // There is no null test in this case, unlike the groups below: a locator has to come with
      // bytes.
      if (!isByteList(value)) return makeDriverError(ctx.con, qm::Error(), Rep2(E_341, nParam, value.TypeName()));
      return {};
    case T_INTEGER:
    case T_SMALLINT:
    case T_BIGINT:
    case T_BYTEINT: {
      if (value.IsNull()) return {};
      const auto* pn = value.get<std::int64_t>();
      // Just int64 is accepted. Digits in a string are refused here, even though FLOAT, DECIMAL
      // and NUMBER take their values as text.
      if (pn == nullptr) {
        return makeDriverError(ctx.con, qm::Error(), Rep3(E_573, nParam, typeName(t), value.TypeName()));
      }
      // An integer that the declared type cannot hold is refused rather
      // than cut to its low bits.
      if (!fitsIntegerType(t, *pn)) {
        return makeDriverError(ctx.con, qm::Error(),
                               Rep3(E_573, nParam, typeName(t), qm::Sprintf("out-of-range int64 %v", *pn)));
      }
      return {};
    }
    // Of the two dataset types AVRO belongs here with the byte types, while CSV is in the text
    // group below, because its conversion reads a string.
    case T_DATASET_AVRO:
    case T_VARBYTE:
    case T_BYTE:
    case T_LONG_VARBYTE:
      if (!value.IsNull() && !isByteList(value)) {
        return makeDriverError(ctx.con, qm::Error(), Rep3(E_340, nParam, typeName(t), value.TypeName()));
      }
      return {};
    default:
      break;
  }
  // Numbers with a fraction, dates, times, intervals and periods are bound as text. The two range
  // tests rely on the numeric order of the type codes: a new code placed between their ends would
  // count as text without further change.
  const bool bTextType = t == T_VARCHAR || t == T_CHAR || t == T_LONG_VARCHAR || t == T_FLOAT || t == T_DECIMAL ||
                         t == T_DATASET_CSV || t == T_NUMBER || t == T_DATE_ANSI || t == T_DATE_INTEGER ||
                         (t >= T_TIME && t <= T_INTERVAL_SECOND) ||
                         (t >= T_PERIOD_DATE && t <= T_PERIOD_TIMESTAMP_WITH_TIME_ZONE) || t == T_XML || t == T_JSON;
  if (bTextType && !value.IsNull() && !isText(value)) {
    return makeDriverError(ctx.con, qm::Error(), Rep3(E_339, nParam, typeName(t), value.TypeName()));
  }
  // A type in none of the groups passes here whatever the host kind. convertMappedValue then
  // refuses it in its default branch.
  return {};
}

// Most cases follow one pattern: a null becomes a typed null carrying the declared sizes, a host
// value of the wrong kind breaks out to the failure at the end, and the rest is built or parsed.
// Of bmd just m_uServerDataType is written here, and for the dataset types alone.
QuelmarkValue convertMappedValue(const BindContext& ctx, std::uint16_t uCookedDataType, std::uint16_t uIntervalDigits,
                                 std::uint64_t uByteCount, std::uint8_t uPrecision, std::uint8_t uScale,
                                 bindMetadata& bmd, const HostValue& value) {
  const std::uint16_t t = uCookedDataType;
  const bool bNull = value.IsNull();
  const std::string* ps = value.get<std::string>();
  // Empty when the host value is not a string, so each case tests ps before it uses this text.
  const std::string sText = ps ? *ps : std::string();
  // The sizes are plain integers in the order precision, interval digits, scale, bytes. A swapped
  // pair would compile without complaint.
  auto nullOf = [&](std::uint16_t type, std::uint8_t prec = 0, std::uint64_t digits = 0, std::uint8_t scale = 0,
                    std::uint64_t bytes = 0) { return newQuelmarkBoundNull(type, prec, digits, scale, bytes); };

  switch (t) {
    case T_BLOB_AS_LOCATOR:
    case T_CLOB_AS_LOCATOR:
    case T_XML_AS_LOCATOR:
    case T_JSON_AS_LOCATOR:
      if (!isByteList(value)) break;
      return newQuelmarkValue(t, {byteListOf(value).begin(), byteListOf(value).end()});
    case T_VARCHAR:
    case T_LONG_VARCHAR:
    case T_DATE_ANSI:
    case T_XML:
    case T_JSON:
      if (bNull) return nullOf(t);
      if (!ps) break;
      return newQuelmarkValue(t, textBytes(sText));
    case T_CHAR:
      if (bNull) return nullOf(t, 0, 0, 0, uByteCount);
      if (!ps) break;
      if (uByteCount > kMaxFixedWidth) return tooWide(t, uByteCount);
      // A declared width of 0 leaves the text at its own length. Otherwise it is filled with
      // blanks: "ab" at width 5 goes out as five bytes.
      return newQuelmarkValue(t, uByteCount == 0 ? textBytes(sText) : fixedWidthBytes(sText, uByteCount, ' '));
    case T_FLOAT:
      if (bNull) return nullOf(t);
      if (!ps) break;
      return ParseQuelmarkValueFloat(sText);
    case T_DECIMAL: {
      if (bNull) return nullOf(t, uPrecision, 0, uScale);
      if (!ps) break;
      QuelmarkValue v = ParseQuelmarkValueDecimal(sText);
      if (v.m_err) return v;
      // A smaller scale is raised to the declared one: 1.5 parsed with scale 1 becomes 1.50 for a
      // declared scale of 2. A value with as many or more fraction digits, such as 1.234, keeps
      // its own scale and just has its byte length fitted to the declared precision.
      if (v.m_uScale < uScale) {
        // The precision passed on is at least the scale: declared 3 and 5 give 5.
        v.adjustDecimalScale(std::max(uPrecision, uScale), uScale);
      } else {
        v.m_abyValue = makeByteSeq(adjustDecimalLength(v.ValueBytes(), uPrecision, v.m_uScale));
      }
      // Raising the scale can fail, and then the value must not count as present beside its error.
      if (v.m_err) v.m_bPresent = false;
      return v;
    }
    case T_INTEGER:
    case T_SMALLINT:
    case T_BIGINT:
    case T_BYTEINT: {
      if (bNull) return nullOf(t);
      const auto* pn = value.get<std::int64_t>();
      if (!pn) break;
      // Without this test 300 as BYTEINT would be cut to its low byte and arrive as 44.
      if (!fitsIntegerType(t, *pn)) {
        return failedValue(formatError(qm::Error(), "Value %v does not fit type %v", *pn, typeName(t)));
      }
      const std::size_t width = t == T_INTEGER ? 4 : t == T_SMALLINT ? 2 : t == T_BIGINT ? 8 : 1;
      // The cast keeps the two's complement bits, so the low bytes of a value in range keep its
      // sign: -2 as SMALLINT is FF FE.
      return newQuelmarkValue(t, bigEndianBytes(static_cast<std::uint64_t>(*pn), width));
    }
    case T_DATASET_AVRO:
      // Set ahead of the null test, so that a null also records the server type. The cooked type
      // alone would not tell the server that this is a dataset.
      bmd.m_uServerDataType = 513;
      if (bNull) return nullOf(T_BLOB_AS_DEFERRED);
      if (!isByteList(value)) break;
      // Reached after the kind test, so a refused value leaves nothing in the registry.
      return tokenValue(ctx, T_BLOB_AS_DEFERRED, byteSeqOf(value));
    case T_DATASET_CSV:
      bmd.m_uServerDataType = 517;
      if (bNull) return nullOf(T_CLOB_AS_DEFERRED);
      if (!ps) break;
      return tokenValue(ctx, T_CLOB_AS_DEFERRED, makeByteSeq(textBytes(sText)));
    case T_NUMBER:
      if (bNull) return nullOf(t);
      if (!ps) break;
      return ParseQuelmarkValueNumber(sText);
    case T_VARBYTE:
    case T_LONG_VARBYTE:
      if (bNull) return nullOf(t);
      if (!isByteList(value)) break;
      {
        // The fields are set directly because the bytes are already a ByteSeq, with no need for a
        // byte vector in between.
        QuelmarkValue v;
        v.m_bPresent = true;
        v.m_uCookedDataType = t;
        v.m_abyValue = byteSeqOf(value);
        return v;
      }
    case T_BYTE:
      if (bNull) return nullOf(t, 0, 0, 0, uByteCount);
      if (!isByteList(value)) break;
      if (uByteCount > kMaxFixedWidth) return tooWide(t, uByteCount);
      // Fills with zero bytes where CHAR takes blanks.
      return newQuelmarkValue(t, padByteSlice(byteListOf(value), uByteCount, 0x00));
    case T_DATE_INTEGER:
      if (bNull) return nullOf(t);
      if (!ps) break;
      return ParseQuelmarkValueDateInteger(sText);
    case T_TIME:
    case T_TIMESTAMP:
    case T_TIME_WITH_TIME_ZONE:
    case T_TIMESTAMP_WITH_TIME_ZONE:
      // The declared scale serves the null alone. A text is sent as given, without being parsed or
      // fitted to that scale.
      if (bNull) return nullOf(t, 0, 0, uScale);
      if (!ps) break;
      return newQuelmarkValue(t, textBytes(sText));
    case T_PERIOD_DATE:
      if (bNull) return nullOf(t);
      if (!ps) break;
      return ParseQuelmarkValuePeriodDate(sText);
    case T_PERIOD_TIME:
      if (bNull) return nullOf(t, 0, 0, uScale);
      if (!ps) break;
      return ParseQuelmarkValuePeriodTime(sText);
    case T_PERIOD_TIME_WITH_TIME_ZONE:
      if (bNull) return nullOf(t, 0, 0, uScale);
      if (!ps) break;
      return ParseQuelmarkValuePeriodTimeWithTimeZone(sText);
    case T_PERIOD_TIMESTAMP:
      if (bNull) return nullOf(t, 0, 0, uScale);
      if (!ps) break;
      return ParseQuelmarkValuePeriodTimestamp(sText);
    case T_PERIOD_TIMESTAMP_WITH_TIME_ZONE:
      if (bNull) return nullOf(t, 0, 0, uScale);
      if (!ps) break;
      return ParseQuelmarkValuePeriodTimestampWithTimeZone(sText);
    default:
      // The interval codes are tested as a range, after the time types above have been taken by
      // their own cases.
      if (t >= T_INTERVAL_YEAR && t <= T_INTERVAL_SECOND) {
        if (bNull) return nullOf(t, 0, uIntervalDigits, uScale);
        if (!ps) break;
        return newQuelmarkValue(t, textBytes(sText), 0);
      }
      return failedValue(formatError(qm::Error(), "Parameter type %v %v cannot be declared", typeName(t), t));
  }
  // A kind the declared type does not accept (validateMappedValue refuses
  // it first; this keeps a direct caller from getting a wrong value).
  return failedValue(
      formatError(qm::Error(), "Type %v value cannot be made from host type %v", typeName(t), value.TypeName()));
}

// The checks run from general to specific and the first failure is returned, so an unbindable type
// is reported before its length is looked at.
qm::Error validateQuelmarkValue(const BindContext& ctx, std::uint64_t iParam, const QuelmarkValue& value) {
  const std::uint16_t t = value.m_uCookedDataType;
  const DataTypeInfo& info = dataTypeInfo(t);
  const std::uint64_t nParam = iParam + 1;
  const std::uint64_t len = value.ByteCount();
  if (!info.bBindable) return makeDriverError(ctx.con, qm::Error(), Rep3(E_338, nParam, info.sTypeName, t));
  // A length prefix of one byte can count to 255, so 256 bytes are refused for such a type. For
  // the others the limit is 65535.
  if ((info.uLengthPrefix == 1 && len > 255) || len > 65535) {
    return makeDriverError(ctx.con, qm::Error(), Rep4(E_337, nParam, info.sTypeName, t, len));
  }
  // A DECIMAL is an integer of one of these five widths, so 3 bytes cannot be one.
  if (t == T_DECIMAL && len != 1 && len != 2 && len != 4 && len != 8 && len != 16) {
    return makeDriverError(ctx.con, qm::Error(), Rep4(E_336, nParam, info.sTypeName, t, len));
  }
  if (t == T_NUMBER && len >= 20) {
    return makeDriverError(ctx.con, qm::Error(), Rep4(E_335, nParam, info.sTypeName, t, len));
  }
  // Two length ranges are possible, without and with fraction digits, and fitting either one is
  // enough. The scaled range counts just for types that have one.
  if (t >= T_TIME && t <= T_INTERVAL_SECOND) {
    const TimeRanges r = timeRanges(t);
    const bool bUnscaled = len >= r.uMinUnscaledByteCount && len <= r.uMaxUnscaledByteCount;
    const bool bScaled = r.bScaled && len >= r.uMinScaledByteCount && len <= r.uMaxScaledByteCount;
    if (!bUnscaled && !bScaled) {
      return makeDriverError(ctx.con, qm::Error(), Rep4(E_334, nParam, info.sTypeName, t, len));
    }
  }
  if (ctx.con.Has(LOG_DEBUG)) {
    logMsg("HWSQL", "DEBUG",
           qm::Sprintf("validateQuelmarkValue: iParam=%v uCookedDataType=%v sTypeName=%v ByteCount=%v", iParam, t,
                       info.sTypeName, len));
  }
  return {};
}

}  // namespace quelmarksql
