/*
 * Turns host bind values into QuelmarkValue entries in place and gathers one bindMetadata per
 * parameter or column. The single-row and the batch entry points take the same road: declared
 * parameters are converted first, then each value goes through convertHostValue, is deferred if it
 * is too long, is validated, and is folded into its metadata. Metadata widens from value to value;
 * a batch column whose type changes starts it again and rewrites the rows above. Widths are final
 * only after the last row, so a batch ends with alignBatchValues, which brings shorter values up
 * to them.
 */
#include "quelmarksql/values/BindValidation.h"

#include <algorithm>
#include <bit>
#include <span>
#include <string_view>

#include "platform/ReleaseLater.h"

#include "quelmarksql/errors/ErrorUtil.h"
#include "quelmarksql/base/Log.h"
#include "quelmarksql/errors/Messages.h"
#include "quelmarksql/wire/WireProtocol.h"
#include "quelmarksql/values/DeclaredParamTypes.h"

namespace quelmarksql {

namespace {

// The tests against these limits are strict: a text of 32000 bytes stays inline, one of 32001 is
// deferred. planBindBlock keeps equal limits of its own and leaves longer values to this road, so
// a change here belongs there too.
constexpr std::uint64_t kValidationMaxInlineText = 32000;
constexpr std::uint64_t kValidationMaxInlineBytes = 64000;
constexpr std::size_t kValidationMaxParams = 65535;

bool debugOn(const BindContext& ctx) {
  return ctx.con.Has(LOG_DEBUG);
}

// Separates a column already carried as tokens from one still holding inline values, which decides
// whether the rows above can follow a type change.
bool isDeferredType(std::uint16_t t) {
  return t == T_BLOB_AS_DEFERRED || t == T_CLOB_AS_DEFERRED || t == T_XML_AS_DEFERRED || t == T_JSON_AS_DEFERRED;
}

// The length is in bytes, not characters, and a null is never over the limit. Each type but
// VARBYTE is held to the text limit; callers ask only for types that have a deferred form, so here
// that means VARCHAR, XML and JSON.
bool overInlineLimit(const QuelmarkValue& v) {
  if (!v.m_bPresent) return false;
  const std::uint64_t n = v.ValueBytes().size();
  return v.m_uCookedDataType == T_VARBYTE ? n > kValidationMaxInlineBytes : n > kValidationMaxInlineText;
}

// Hands the bytes to the session's callback and returns a value of the deferred type that holds
// the 4-byte token instead of them. Failure is reported in m_err of the result, so each caller
// must test it before using the value.
QuelmarkValue deferValue(const BindContext& ctx, const QuelmarkValue& v, std::uint16_t uDeferredType) {
  QuelmarkValue out;
  if (!ctx.registerDeferredLob) {
    out.m_err = formatError(qm::Error(), "No session to keep the deferred value of type %v", uDeferredType);
    return out;
  }
  const std::int32_t token = ctx.registerDeferredLob(v.m_abyValue ? v.m_abyValue.toByteSeq() : makeByteSeq({}));
  return newQuelmarkValue(uDeferredType, bigEndianBytes(static_cast<std::uint32_t>(token), 4));
}

// A present value of a fixed-width number, built without a heap buffer.
QuelmarkValue numberValue(std::uint16_t uType, std::uint64_t u, std::size_t nWidth) {
  // Filled from the last byte to the first, which gives big-endian order whatever the machine's
  // own: 258 in a width of 2 becomes 01 02. The width may not exceed 8, the size of the buffer.
  std::uint8_t b[8];
  for (std::size_t i = nWidth; i-- > 0;) {
    b[i] = static_cast<std::uint8_t>(u);
    u >>= 8;
  }
  return newQuelmarkValueOfBytes(uType, std::span<const std::uint8_t>(b, nWidth));
}

QuelmarkValue textValue(std::string_view s) {
  return newQuelmarkValueOfBytes(T_VARCHAR,
                                 std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()));
}

// Tells the caller which error to raise: with InvalidValue the returned value carries the cause in
// m_err, with UnexpectedType it is empty and the caller names the host type instead. The caller
// builds the error because single rows and batches use different messages.
enum class Fault { None, InvalidValue, UnexpectedType };

// The host-value table (a none is handled by the callers).
QuelmarkValue convertHostValue(const BindContext& ctx, const HostValue& hv, Fault& fault) {
  // Set on each call, which is why callers may pass a variable they have not initialised.
  fault = Fault::None;
  return std::visit(
      [&](const auto& x) -> QuelmarkValue {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, HostNull>) {
          // A null without a type starts as a VARCHAR of no bytes. In a batch this is provisional:
          // the first typed value below it rewrites it to that value's type.
          return newQuelmarkBoundNull(T_VARCHAR, 0, 0, 0, 0);
        } else if constexpr (std::is_same_v<T, std::int32_t>) {
          return numberValue(T_INTEGER, static_cast<std::uint32_t>(x), 4);
        } else if constexpr (std::is_same_v<T, std::int16_t>) {
          return numberValue(T_SMALLINT, static_cast<std::uint16_t>(x), 2);
        } else if constexpr (std::is_same_v<T, std::int8_t>) {
          return numberValue(T_BYTEINT, static_cast<std::uint8_t>(x), 1);
        } else if constexpr (std::is_same_v<T, std::int64_t>) {
          return numberValue(T_BIGINT, static_cast<std::uint64_t>(x), 8);
        } else if constexpr (std::is_same_v<T, double>) {
          // The bit pattern is kept as it is, so 1.0 becomes 3F F0 followed by six zero bytes.
          return numberValue(T_FLOAT, std::bit_cast<std::uint64_t>(x), 8);
        } else if constexpr (std::is_same_v<T, std::string>) {
          return textValue(x);
        } else if constexpr (std::is_same_v<T, ByteSeq> || std::is_same_v<T, HostRawBytes>) {
          QuelmarkValue v;  // the same bytes, not copied
          v.m_bPresent = true;
          v.m_uCookedDataType = T_VARBYTE;
          if constexpr (std::is_same_v<T, ByteSeq>) {
            v.m_abyValue = x;
          } else {
            v.m_abyValue = x.bytes;
          }
          return v;
        } else if constexpr (std::is_same_v<T, HostNullString>) {
          if (!x.valid) return newQuelmarkBoundNull(T_VARCHAR, 0, 0, 0, 0);
          return textValue(x.s);
        } else if constexpr (std::is_same_v<T, HostNullInt64>) {
          // A null of a typed nullable keeps its kind: in a batch's first row it opens the column
          // as BIGINT, where an untyped null would open it as VARCHAR.
          if (!x.valid) return newQuelmarkBoundNull(T_BIGINT, 0, 0, 0, 0);
          return numberValue(T_BIGINT, static_cast<std::uint64_t>(x.n), 8);
        } else if constexpr (std::is_same_v<T, HostNullFloat64>) {
          if (!x.valid) return newQuelmarkBoundNull(T_FLOAT, 0, 0, 0, 0);
          return numberValue(T_FLOAT, std::bit_cast<std::uint64_t>(x.d), 8);
        } else if constexpr (std::is_same_v<T, QuelmarkValue>) {
          if (x.m_err) {
            fault = Fault::InvalidValue;
            return x;
          }
          const std::uint16_t t = x.m_uCookedDataType;
          // Without m_bSendSIP these types travel as text, and their nulls become VARCHAR too, so
          // that a column mixing both keeps one type. The range test relies on the type codes from
          // T_TIME to T_INTERVAL_SECOND being consecutive.
          if (!ctx.m_bSendSIP && (t == T_DATE_ANSI || (t >= T_TIME && t <= T_INTERVAL_SECOND))) {
            if (!x.m_bPresent) return newQuelmarkBoundNull(T_VARCHAR, 0, 0, 0, 0);
            return textValue(x.String());
          }
          return x;
        } else {
          // Reached by the alternatives that have no branch above, such as a batch or a
          // HostUintList given as a single value.
          fault = Fault::UnexpectedType;
          return QuelmarkValue();
        }
      },
      hv.v());
}

const DeclaredParamType& declaredTypeOf(const BindContext& ctx, std::uint64_t nParam) {
  // A shared default entry lets callers read the declared sizes without testing for a missing
  // declaration. nParam counts from 1, hence the i + 1 and j + 1 at the calls.
  static const DeclaredParamType kNone;
  if (ctx.m_mapParameterDataTypes == nullptr) return kNone;
  const auto it = ctx.m_mapParameterDataTypes->find(static_cast<std::int64_t>(nParam));
  return it == ctx.m_mapParameterDataTypes->end() ? kNone : it->second;
}

// Declared parameters of one row (single row: 352; batch: 348). A number
// below 1 is refused with the same entry, its cause telling why.
qm::Error convertDeclaredParameters(const BindContext& ctx, std::vector<HostValue*>& row,
                                    std::vector<bindMetadata>& abmd, bool bBatch) {
  // Each declared host value is replaced by its converted QuelmarkValue, which convertHostValue
  // then meets in its QuelmarkValue branch. This must therefore run before the caller's loop over
  // the values, and abmd must already have one entry per parameter.
  if (ctx.m_mapParameterDataTypes == nullptr) return {};
  const std::uint64_t count = row.size();
  for (const auto& [n, decl] : *ctx.m_mapParameterDataTypes) {
    // The test for n < 1 is what catches zero: 0 is not greater than count, and the index n - 1
    // would then wrap around. Negative numbers would fail the second test as well, since the cast
    // makes them huge.
    if (n < 1 || static_cast<std::uint64_t>(n) > count) {
      const qm::Error cause =
          n < 1 ? formatError(qm::Error(), "Declared parameter number %v is below 1", n) : qm::Error();
      return makeDriverError(ctx.con, cause, bBatch ? Rep2(E_348, n, count) : Rep2(E_352, n, count));
    }
    HostValue& hv = *row[static_cast<std::size_t>(n - 1)];
    if (qm::Error err = validateMappedValue(ctx, n, decl.m_uCookedDataType, hv)) return err;
    // An m_err set on v is not tested here; it stays in the stored value and comes back as
    // Fault::InvalidValue when the caller's loop reaches this parameter.
    QuelmarkValue v = convertMappedValue(ctx, decl.m_uCookedDataType, decl.m_uIntervalDigits, decl.m_uByteCount,
                                         decl.m_uPrecision, decl.m_uScale, abmd[static_cast<std::size_t>(n - 1)], hv);
    hv = HostValue(std::move(v));
  }
  return {};
}

}  // namespace

// These texts appear in error messages and debug lines. A HostUintList adds its bit width, so
// uBits of 16 gives "[]uint16".
std::string HostValue::TypeName() const {
  return std::visit(
      [](const auto& x) -> std::string {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, HostNull>) return "<nil>";
        else if constexpr (std::is_same_v<T, std::int8_t>) return "int8";
        else if constexpr (std::is_same_v<T, std::int16_t>) return "int16";
        else if constexpr (std::is_same_v<T, std::int32_t>) return "int32";
        else if constexpr (std::is_same_v<T, std::int64_t>) return "int64";
        else if constexpr (std::is_same_v<T, double>) return "float64";
        else if constexpr (std::is_same_v<T, std::string>) return "string";
        else if constexpr (std::is_same_v<T, ByteSeq>) return "[]byte";
        else if constexpr (std::is_same_v<T, HostRawBytes>) return "raw bytes";
        else if constexpr (std::is_same_v<T, HostNullString>) return "nullable string";
        else if constexpr (std::is_same_v<T, HostNullInt64>) return "nullable int64";
        else if constexpr (std::is_same_v<T, HostNullFloat64>) return "nullable float64";
        else if constexpr (std::is_same_v<T, QuelmarkValue>) return "QuelmarkValue";
        else if constexpr (std::is_same_v<T, HostUintList>) return "[]uint" + std::to_string(x.uBits);
        else if constexpr (std::is_same_v<T, HostBatch>) return "batch";
        else if constexpr (std::is_same_v<T, HostNamedBatch>) return "converted batch";
        else return x.sTypeName.empty() ? std::string("unknown") : x.sTypeName;
      },
      m_v);
}

// Zero means that the type has no deferred form. The deferred types themselves give zero too, so a
// value that is already a token is not deferred a second time.
std::uint16_t deferredDataType(std::uint16_t t) {
  switch (t) {
    case T_VARCHAR:
      return T_CLOB_AS_DEFERRED;
    case T_VARBYTE:
      return T_BLOB_AS_DEFERRED;
    case T_XML:
      return T_XML_AS_DEFERRED;
    case T_JSON:
      return T_JSON_AS_DEFERRED;
    default:
      return 0;
  }
}

// Folds one value into the running maxima of its column. The first value fixes the type and later
// calls leave it alone, so a caller whose column changes type must reset bmd first.
void setBindMetadata(const BindContext& ctx, bindMetadata& bmd, std::uint64_t /*iBindRow*/, std::uint64_t /*iParam*/,
                     const DeclaredParamType& decl, const QuelmarkValue& v) {
  const std::uint64_t n = v.ByteCount();
  // Type 0 marks an entry that has seen no value yet. The nullable code is the type code with its
  // lowest bit set, so an even code such as 496 gives 497.
  if (bmd.m_uCookedDataType == 0) {
    bmd.m_uCookedDataType = v.m_uCookedDataType;
    bmd.m_uNullableDataType = static_cast<std::uint16_t>(v.m_uCookedDataType | 1);
    bmd.m_uByteCount = n;
  }
  std::uint64_t s = 0, p = 0, d = 0, k = n;
  const std::uint16_t t = bmd.m_uCookedDataType;
  switch (t) {
    case T_BLOB_AS_DEFERRED:
    case T_CLOB_AS_DEFERRED:
    case T_XML_AS_DEFERRED:
      // For a value made by deferValue, n counts just the four bytes of the token, so the column
      // gets this fixed size instead.
      k = 2097088000;
      break;
    case T_VARCHAR:
    case T_VARBYTE:
      // A declared length widens the column but never cuts a value: 3 bytes declared as 100 give
      // 100, and 120 bytes declared as 100 give 120.
      k = std::max(n, decl.m_uByteCount);
      break;
    case T_LONG_VARCHAR:
      k = std::max<std::uint64_t>(n, 32000);
      break;
    case T_LONG_VARBYTE:
      k = std::max<std::uint64_t>(n, 64000);
      break;
    case T_DECIMAL:
      s = v.Scale();
      // The precision is the number of decimal digits that always fit the width: one byte reaches
      // 127, hence 2, and four bytes reach 2147483647, hence 9.
      p = n == 1 ? 2 : n == 2 ? 4 : n <= 4 ? 9 : n <= 8 ? 18 : 38;
      break;
    case T_NUMBER:
      s = 128;
      p = 128;
      k = 19;
      break;
    case T_TIME:
    case T_TIMESTAMP:
    case T_TIME_WITH_TIME_ZONE:
    case T_TIMESTAMP_WITH_TIME_ZONE:
    case T_PERIOD_DATE:
    case T_PERIOD_TIME:
    case T_PERIOD_TIME_WITH_TIME_ZONE:
      s = std::max(v.Scale(), decl.m_uScale);
      // For these types the precision field carries the byte length, cut to its low eight bits.
      p = n & 0xFF;
      break;
    case T_PERIOD_TIMESTAMP:
      s = std::max(v.Scale(), decl.m_uScale);
      p = 20;
      k = 20;
      break;
    case T_PERIOD_TIMESTAMP_WITH_TIME_ZONE:
      s = std::max(v.Scale(), decl.m_uScale);
      p = 24;
      k = 24;
      break;
    case T_JSON:
    case T_JSON_AS_LOCATOR:
    case T_JSON_AS_DEFERRED:
      k = 16776192;
      break;
    default:
      // Without m_bSendSIP, convertHostValue has already made intervals into text, so they take
      // the VARCHAR case and have no digits to count.
      if (t >= T_INTERVAL_YEAR && t <= T_INTERVAL_SECOND && ctx.m_bSendSIP) {
        const std::uint8_t vs = v.Scale();
        s = std::max(vs, decl.m_uScale);
        // Digits are found from how far the length exceeds the type's minimum, which itself holds
        // one digit. Without a scale, 5 bytes against a minimum of 3 give 5 - 3 + 1 = 3 digits.
        const TimeRanges r = timeRanges(t);
        // Lengths below the type's minimum give no digits rather than a
        // wrapped-around count.
        const std::int64_t digits = vs != 0 ? static_cast<std::int64_t>(n) -
                                                  static_cast<std::int64_t>(r.uMinScaledByteCount) - vs + 2
                                            : static_cast<std::int64_t>(n) -
                                                  static_cast<std::int64_t>(r.uMinUnscaledByteCount) + 1;
        d = std::max<std::uint64_t>(decl.m_uIntervalDigits, static_cast<std::uint64_t>(std::max<std::int64_t>(digits, 0)));
      }
      break;
  }
  bmd.m_uScale = static_cast<std::uint8_t>(std::max<std::uint64_t>(bmd.m_uScale, std::min<std::uint64_t>(s, 255)));
  bmd.m_uByteCount = std::max(bmd.m_uByteCount, k);
  bmd.m_uPrecision = static_cast<std::uint8_t>(std::max<std::uint64_t>(bmd.m_uPrecision, std::min<std::uint64_t>(p, 255)));
  // Capped before the cast, because a count of 65536 would otherwise become 0 and the column would
  // seem to need no digits.
  bmd.m_uIntervalDigits =
      static_cast<std::uint16_t>(std::max<std::uint64_t>(bmd.m_uIntervalDigits, std::min<std::uint64_t>(d, 65535)));
}

// Values are replaced one by one, so after an error the ones before the failing parameter are
// already converted. Error messages count parameters from 1, while abmd is indexed from 0.
qm::Error validateBindValues(const BindContext& ctx, std::vector<NamedValue>& aBindValues,
                             std::vector<bindMetadata>& abmd) {
  const std::size_t count = aBindValues.size();
  if (count > kValidationMaxParams) return makeDriverError(ctx.con, qm::Error(), Rep1(E_353, count));
  abmd.assign(count, bindMetadata{});

  std::vector<HostValue*> row;
  row.reserve(count);
  // These pointers reach into aBindValues, which must not grow or shrink while row is in use.
  for (NamedValue& nv : aBindValues) row.push_back(&nv.Value);
  if (qm::Error err = convertDeclaredParameters(ctx, row, abmd, false)) return err;

  for (std::size_t i = 0; i < count; ++i) {
    HostValue& hv = aBindValues[i].Value;
    if (debugOn(ctx)) logMsg(LOG_TAG_DRIVER, "DEBUG", qm::Sprintf("validateBindValues: iParam=%v TypeOf=%v", i, hv.TypeName()));
    Fault fault;
    QuelmarkValue v = convertHostValue(ctx, hv, fault);
    if (fault == Fault::InvalidValue) return makeDriverError(ctx.con, v.m_err, Rep1(E_351, i + 1));
    if (fault == Fault::UnexpectedType) {
      return makeDriverError(ctx.con, qm::Error(), Rep2(E_350, i + 1, hv.TypeName()));
    }
    // Deferral comes before validation and metadata so that both see the type that is really sent:
    // a text of 32001 bytes is described as T_CLOB_AS_DEFERRED, not as VARCHAR.
    const std::uint16_t uDeferred = deferredDataType(v.m_uCookedDataType);
    if (uDeferred != 0 && overInlineLimit(v)) {
      v = deferValue(ctx, v, uDeferred);
      if (v.m_err) return makeDriverError(ctx.con, v.m_err, Rep1(E_351, i + 1));
    }
    if (qm::Error err = validateQuelmarkValue(ctx, i, v)) return err;
    setBindMetadata(ctx, abmd[i], 0, i, declaredTypeOf(ctx, i + 1), v);
    hv = HostValue(std::move(v));
  }
  return {};
}

qm::Error validateBatchValues(const BindContext& ctx, std::vector<NamedValue>& aBindValues,
                              std::vector<bindMetadata>& abmd) {
  abmd.clear();
  const HostBatch* pBatch = aBindValues.empty() ? nullptr : aBindValues[0].Value.get<HostBatch>();
  // A missing batch, one without rows and one of zero rows give the same error, and abmd is left
  // empty.
  if (pBatch == nullptr || !pBatch->rows || pBatch->rows->empty()) {
    return makeDriverError(ctx.con, qm::Error(), E_500);
  }
  std::shared_ptr<HostBatchRows> input = pBatch->rows;  // keeps the caller's rows alive
  HostBatchRows& rows = *input;
  // The first row sets the column count; a later row of another length is refused when the loop
  // reaches it.
  const std::size_t c = rows[0].size();
  if (c > kValidationMaxParams) return makeDriverError(ctx.con, qm::Error(), Rep1(E_349, c));
  abmd.assign(c, bindMetadata{});

  auto converted = std::make_shared<NamedBatchRows>(c);
  converted->reserve(rows.size());
  // This destroys the host batch pBatch points to, so pBatch is not to be used from here on. It
  // also gives up that batch's share of the rows, which the use_count test below depends on: a
  // count of 1 then means that input is the sole holder.
  aBindValues[0] = NamedValue{"", 1, HostValue(HostNamedBatch{converted})};
  NamedBatchRows& out = *converted;
  // From here aBindValues[0] owns the converted rows, and out stays valid only while that entry is
  // not replaced.
  converted.reset();
  // Rows nobody else holds are released as soon as they are converted, so
  // that the host form and the converted form of a batch are not both held
  // whole (their count stays: errors name rows by their number).
  const bool bRelease = input.use_count() == 1;
  // Valid for finished rows only. The row being converted is in outRow until addRow, so column
  // code may reach row r - 1 but not row r.
  auto valueAt = [&](std::size_t r, std::size_t j) -> QuelmarkValue& { return out[r][j]; };

  const bool bDebug = debugOn(ctx);
  std::vector<HostValue*> rowRefs;
  std::vector<QuelmarkValue> outRow;  // the row being converted; it joins the batch whole
  outRow.reserve(c);
  // Row and column numbers are 64-bit: batches of any length name the right row.
  for (std::size_t r = 0; r < rows.size(); ++r) {
    if (stopsAtRow(ctx.pStop, r, bDebug)) {
      // The host rows left are released after the call has returned.
      qm::ReleaseLater(std::move(input));
      return makeInterruptError(ctx.con, ctx.pStop->Err(), false);
    }
    std::vector<HostValue>& hostRow = rows[r];
    if (hostRow.size() != c) {
      return makeDriverError(ctx.con, qm::Error(), Rep3(E_501, c, r + 1, hostRow.size()));
    }
    if (ctx.m_mapParameterDataTypes != nullptr) {
      rowRefs.clear();
      for (HostValue& hv : hostRow) rowRefs.push_back(&hv);
      if (qm::Error err = convertDeclaredParameters(ctx, rowRefs, abmd, true)) return err;
    }

    outRow.clear();
    for (std::size_t j = 0; j < c; ++j) {
      const HostValue& hv = hostRow[j];
      bindMetadata& bmd = abmd[j];
      if (debugOn(ctx)) {
        logMsg(LOG_TAG_DRIVER, "DEBUG", qm::Sprintf("validateBatchValues: iParam=%v TypeOf=%v", j, hv.TypeName()));
      }
      QuelmarkValue v;
      // Below the first row a null takes the column's type and size so far, so it causes no type
      // change: after an INTEGER it is an INTEGER null of 4 bytes. The first row has no column
      // type to take, so its nulls go through convertHostValue. planBindBlock counts segment bytes
      // for nulls by this rule and must change with it.
      if (hv.IsNull() && r > 0) {
        v = newQuelmarkBoundNull(bmd.m_uCookedDataType, bmd.m_uPrecision, 0, bmd.m_uScale, bmd.m_uByteCount);
      } else {
        Fault fault;
        v = convertHostValue(ctx, hv, fault);
        if (fault == Fault::InvalidValue) return makeDriverError(ctx.con, v.m_err, Rep1(E_347, j + 1));
        if (fault == Fault::UnexpectedType) {
          return makeDriverError(ctx.con, qm::Error(), Rep2(E_346, j + 1, hv.TypeName()));
        }
      }

      // Deferred large values, and values that follow a deferred one above them.
      const std::uint16_t uDeferred = deferredDataType(v.m_uCookedDataType);
      if (uDeferred != 0) {
        const std::uint16_t uOld = v.m_uCookedDataType;
        bool bDefer = overInlineLimit(v);
        // Once the value above is a token, short values are deferred too, so that the column keeps
        // one type: after a text of 40000 bytes, one of 10 bytes also becomes a token.
        if (!bDefer && r > 0 && valueAt(r - 1, j).m_uCookedDataType == uDeferred) bDefer = true;
        if (bDefer) {
          // A null HostNullString arrives here as VARCHAR even in a deferred column, so it is
          // remade as a null of the deferred type without registering anything.
          v = v.m_bPresent ? deferValue(ctx, v, uDeferred) : newQuelmarkBoundNull(uDeferred, 0, 0, 0, 0);
          if (v.m_err) return makeDriverError(ctx.con, v.m_err, Rep1(E_347, j + 1));
          if (debugOn(ctx)) {
            logMsg(LOG_TAG_DRIVER, "DEBUG",
                   qm::Sprintf("validateBatchValues: Updating data type %v to %v: row=%v col=%v new "
                               "uCookedDataType=%v old uCookedDataType=%v new uByteCount %v",
                               uOld, uDeferred, r, j, v.m_uCookedDataType, uOld, v.ByteCount()));
          }
        }
      }

      // A column whose type changes: earlier nulls follow, and earlier
      // inline values follow when they are the deferred type's own kind.
      const std::uint16_t T = v.m_uCookedDataType;
      // Walks back from the row above to row 0 and brings each earlier value to the new type, or
      // fails. With null, null, 7 both nulls began as VARCHAR and become INTEGER nulls when the
      // third row is read.
      if (r > 0 && T != bmd.m_uCookedDataType) {
        for (std::size_t rr = r; rr-- > 0;) {
          QuelmarkValue& earlier = valueAt(rr, j);
          const std::uint16_t uOld = earlier.m_uCookedDataType;
          if (uOld == T) continue;
          if (!earlier.m_bPresent) {
            // The nulls take the size and scale of the value that gave the column its type, so
            // nulls above a first INTEGER count 4 bytes. planBindBlock reckons on the same size
            // for nulls above a column's first value.
            earlier = newQuelmarkBoundNull(T, 0, 0, v.Scale(), v.ByteCount());
            if (debugOn(ctx)) {
              logMsg(LOG_TAG_DRIVER, "DEBUG",
                     qm::Sprintf("validateBatchValues: Updating null value: row=%v col=%v new uCookedDataType=%v "
                                 "old uCookedDataType=%v new uByteCount %v new uScale %v",
                                 rr, j, T, uOld, earlier.ByteCount(), earlier.m_uScale));
            }
          } else if (isDeferredType(T) && !isDeferredType(uOld) && deferredDataType(uOld) == T) {
            // Each earlier inline value gets a token of its own. The condition lets VARCHAR follow
            // into a deferred CLOB but not VARBYTE, whose deferred form is the BLOB.
            earlier = deferValue(ctx, earlier, T);
            if (earlier.m_err) return makeDriverError(ctx.con, earlier.m_err, Rep1(E_347, j + 1));
            if (debugOn(ctx)) {
              logMsg(LOG_TAG_DRIVER, "DEBUG",
                     qm::Sprintf("validateBatchValues: Updating data type: row=%v col=%v new uCookedDataType=%v "
                                 "old uCookedDataType=%v new uByteCount %v new uScale %v",
                                 rr, j, T, uOld, earlier.ByteCount(), earlier.m_uScale));
            }
          } else {
            // An earlier value that is present and of another kind cannot be rewritten, for
            // example an INTEGER above a text. The row and column named are those of the new
            // value, not of the earlier one.
            return makeDriverError(ctx.con, qm::Error(),
                                   Rep6(E_502, r + 1, j + 1, dataTypeInfo(T).sTypeName, T,
                                        dataTypeInfo(bmd.m_uCookedDataType).sTypeName, bmd.m_uCookedDataType));
          }
        }
        // Back to type 0, so that setBindMetadata adopts the new type; otherwise the old type and
        // its maxima would stay with the column.
        bmd = bindMetadata{};
      }

      if (qm::Error err = validateQuelmarkValue(ctx, j, v)) return err;
      setBindMetadata(ctx, bmd, r, j, declaredTypeOf(ctx, j + 1), v);
      outRow.push_back(std::move(v));
    }
    out.addRow(outRow);
    // Swapping with an empty vector gives the memory back, which clear() need not do. The row
    // itself stays in place as an empty one, so rows.size() and the row numbers hold.
    if (bRelease) std::vector<HostValue>().swap(hostRow);
  }
  if (bRelease) HostBatchRows().swap(rows);

  // Has to wait for the end of the loop, since the last row may still widen a column.
  return alignBatchValues(ctx, out, abmd);
}

// Expects final metadata with one entry per column of out. Only types sent at a common width are
// touched: a CHAR column with values of 3 and 5 bytes has the first brought to 5, while VARCHAR
// values keep their own lengths.
qm::Error alignBatchValues(const BindContext& ctx, NamedBatchRows& out, const std::vector<bindMetadata>& abmd) {
  const std::size_t c = out.columns();
  auto valueAt = [&](std::size_t r, std::size_t j) -> QuelmarkValue& { return out[r][j]; };
  for (std::size_t r = 0; r < out.size(); ++r) {
    if (stopsAtRow(ctx.pStop, r)) return makeInterruptError(ctx.con, ctx.pStop->Err(), false);
    for (std::size_t j = 0; j < c; ++j) {
      const bindMetadata& M = abmd[j];
      QuelmarkValue& v = valueAt(r, j);
      const std::uint16_t t = v.m_uCookedDataType;
      if (t == T_CHAR || t == T_BYTE || (t >= T_TIME && t <= T_INTERVAL_SECOND)) {
        if (v.ByteCount() < M.m_uByteCount) v = v.adjustByteLength(ctx.con, M.m_uByteCount, M.m_uPrecision);
      } else if (t == T_DECIMAL) {
        // Rescaling is tried first and at most one of the two steps runs: in a column of scale 3,
        // a present value of scale 1 is rescaled. A null has no digits to rescale, so only its
        // width is adjusted.
        if (v.m_bPresent && v.Scale() < M.m_uScale) {
          v.adjustDecimalScale(M.m_uPrecision, M.m_uScale);
          if (v.m_err) return makeDriverError(ctx.con, v.m_err, Rep2(E_345, r + 1, j + 1));
        } else if (v.ByteCount() < M.m_uByteCount) {
          v = v.adjustByteLength(ctx.con, M.m_uByteCount, M.m_uPrecision);
        }
      }
    }
  }
  return {};
}

}  // namespace quelmarksql
