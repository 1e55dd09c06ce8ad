/*
 * Brings rows already read from a text or Parquet file into the form of a bound batch, in place,
 * with one bindMetadata per column. The walk goes row by row, so the rows above the current one
 * are already settled. A value too large to travel inline is registered with the session and
 * replaced by its token. That change spreads down the column as later rows look at the row above,
 * and up the column through backFill. Widths are aligned last, and an error returns at once,
 * leaving the rows changed so far as they are.
 */
#include "quelmarksql/values/FileRowValues.h"

#include "platform/Format.h"
#include "quelmarksql/base/Log.h"
#include "quelmarksql/errors/ErrorUtil.h"
#include "quelmarksql/errors/Messages.h"
#include "quelmarksql/values/DeclaredParamTypes.h"
#include "quelmarksql/wire/WireProtocol.h"

namespace quelmarksql {

namespace {

constexpr std::size_t kFileRowMaxParams = 65535;
// Both limits count bytes, not characters, and are inclusive: a text of 32000 bytes stays inline
// and one of 32001 is deferred.
constexpr std::uint64_t kFileRowMaxInlineText = 32000;
constexpr std::uint64_t kFileRowMaxInlineBytes = 64000;

// Tells backFill that a value already holds a token, which must not be registered a second time as
// if it were content.
bool isDeferred(std::uint16_t t) {
  return t == T_BLOB_AS_DEFERRED || t == T_CLOB_AS_DEFERRED || t == T_XML_AS_DEFERRED || t == T_JSON_AS_DEFERRED;
}

HostValue hostValueOf(const HwValue& h) {
  return std::visit(
      [](auto&& x) -> HostValue {
        using T = std::decay_t<decltype(x)>;
        // An empty variant has to become HostNull, the form in which the declared type checks
        // recognize a null.
        if constexpr (std::is_same_v<T, std::monostate>) {
          return HostValue(HostNull{});
        } else {
          return HostValue(x);
        }
      },
      h);
}

// Holds references to the caller's objects and serves one run, so it must not outlive the call
// that creates it.
class Unifier {
 public:
  Unifier(const BindContext& ctx, NamedBatchRows& rows, std::vector<bindMetadata>& abmd, bool bParquet)
      : m_ctx(ctx), m_rows(rows), m_abmd(abmd), m_bParquet(bParquet),
        m_bDebug(hasLog(ctx.con, LOG_DEBUG)) {}

  // For each value the order matters: convert to the declared type, decide on deferral, retype the
  // rows above, then widen the metadata. Each step reads the type left by the one before.
  qm::Error run() {
    const std::size_t c = m_rows.columns();
    // Earlier contents of the vector are dropped, so each column starts with cooked type 0.
    m_abmd.assign(c, bindMetadata{});
    const char* sWho = m_bParquet ? "validateParquetFileValues" : "validateTextFileValues";
    if (c > kFileRowMaxParams) return makeDriverError(m_ctx.con, {}, Rep1(m_bParquet ? E_342 : E_344, c));
    for (std::size_t r = 0; r < m_rows.size(); ++r) {
      for (std::size_t j = 0; j < c; ++j) {
        QuelmarkValue& v = m_rows[r][j];
        const DeclaredParamType* decl = declared(j);
        if (m_bParquet && decl != nullptr) {
          // The value goes back to a host value so that a declared type follows the same rules as
          // a bound parameter.
          const HostValue hv = hostValueOf(v.AsHwType());
          if (qm::Error err = validateMappedValue(m_ctx, static_cast<std::int64_t>(j) + 1, decl->m_uCookedDataType, hv))
            return err;
          v = convertMappedValue(m_ctx, decl->m_uCookedDataType, decl->m_uIntervalDigits, decl->m_uByteCount,
                                 decl->m_uPrecision, decl->m_uScale, m_abmd[j], hv);
        }
        // Large values travel as deferred large objects.
        const std::uint16_t uOld = v.m_uCookedDataType;
        // 0 means the value stays inline. A declared dataset value is already a token of 4 bytes
        // by now, so the size tests below do not defer it again.
        std::uint16_t uDefer = 0;
        if (v.m_bPresent) {
          const std::uint64_t n = v.ValueBytes().size();
          // Text files apply the text limit to whatever type the value has. Parquet values are
          // deferred by type, VARCHAR and VARBYTE each with its own limit.
          if (!m_bParquet) {
            if (n > kFileRowMaxInlineText) uDefer = T_CLOB_AS_DEFERRED;
          } else if (uOld == T_VARCHAR && n > kFileRowMaxInlineText) {
            uDefer = T_CLOB_AS_DEFERRED;
          } else if (uOld == T_VARBYTE && n > kFileRowMaxInlineBytes) {
            uDefer = T_BLOB_AS_DEFERRED;
          }
        }
        // A value below a deferred one of its column follows it.
        if (uDefer == 0 && r > 0) {
          // Looking one row up is enough, since each follower passes the type on: a 10-byte text
          // below a 40000-byte one is deferred too, and so is the text below that.
          const std::uint16_t uAbove = m_rows[r - 1][j].m_uCookedDataType;
          if (!m_bParquet) {
            if (uAbove == T_CLOB_AS_DEFERRED) uDefer = T_CLOB_AS_DEFERRED;
          } else if (uAbove == T_CLOB_AS_DEFERRED && (!v.m_bPresent || uOld == T_VARCHAR)) {
            uDefer = T_CLOB_AS_DEFERRED;
          } else if (uAbove == T_BLOB_AS_DEFERRED && (!v.m_bPresent || uOld == T_VARBYTE)) {
            uDefer = T_BLOB_AS_DEFERRED;
          }
        }
        if (uDefer != 0) {
          if (qm::Error err = defer(v, uDefer, j)) return err;
          if (m_bDebug)
            logMsg("HWSQL", "DEBUG",
                   qm::Sprintf("%v: Updating data type: row=%v col=%v new uCookedDataType=%v old uCookedDataType=%v "
                               "new uByteCount %v new uScale %v",
                               sWho, r, j, v.m_uCookedDataType, uOld, v.ByteCount(), v.Scale()));
        }
        // Rows above follow a column whose type changed.
        if (r > 0 && v.m_uCookedDataType != m_abmd[j].m_uCookedDataType) {
          // Has to come before setBindMetadata, because it may reset the column's entry.
          if (qm::Error err = backFill(r, j, sWho)) return err;
        }
        setBindMetadata(m_ctx, m_abmd[j], r, j, decl ? *decl : DeclaredParamType{}, v);
        if (m_bDebug)
          logMsg("HWSQL", "DEBUG", qm::Sprintf("%v: row=%v col=%v uCookedDataType=%v", sWho, r, j, v.m_uCookedDataType));
      }
    }
    // The widest value of a column is known once the last row has been seen.
    return alignBatchValues(m_ctx, m_rows, m_abmd);
  }

 private:
  // Columns count from 0 and the map's keys from 1. The pointer leads into the request's map,
  // which must stay unchanged during the run.
  const DeclaredParamType* declared(std::size_t j) const {
    if (m_ctx.m_mapParameterDataTypes == nullptr) return nullptr;
    auto it = m_ctx.m_mapParameterDataTypes->find(static_cast<std::int64_t>(j) + 1);
    return it == m_ctx.m_mapParameterDataTypes->end() ? nullptr : &it->second;
  }

  qm::Error defer(QuelmarkValue& v, std::uint16_t uDeferred, std::size_t j) {
    // A null has no content to register and just takes the deferred type.
    if (!v.m_bPresent) {
      v = newQuelmarkBoundNull(uDeferred, 0, 0, 0, 0);
      return {};
    }
    if (!m_ctx.registerDeferredLob)
      return makeDriverError(m_ctx.con, formatError({}, "No session to keep the deferred value"), Rep1(E_347, j + 1));
    // The bytes are taken before v is overwritten, as v is where they are held.
    const std::int32_t token = m_ctx.registerDeferredLob(v.m_abyValue.toByteSeq());
    v = newQuelmarkValue(uDeferred, bigEndianBytes(static_cast<std::uint32_t>(token), 4));
    return {};
  }

  // Carries the type of row r upward. With two nulls above a 5-byte VARCHAR, both become VARCHAR
  // nulls of length 5.
  qm::Error backFill(std::size_t r, std::size_t j, const char* sWho) {
    const QuelmarkValue& cur = m_rows[r][j];
    const std::uint16_t T = cur.m_uCookedDataType;
    // A null has no bytes to measure, so its announced size is used.
    const std::uint64_t uLen = cur.m_bPresent ? cur.ValueBytes().size() : cur.ByteCount();
    const std::uint8_t uScale = cur.Scale();
    // The test comes before the decrement, so r = 3 visits rows 2, 1 and 0 and the unsigned index
    // never wraps inside the body.
    for (std::size_t rr = r; rr-- > 0;) {
      QuelmarkValue& earlier = m_rows[rr][j];
      const std::uint16_t uOld = earlier.m_uCookedDataType;
      if (earlier.m_bPresent) {
        // A present value is changed just when the new type is the deferred form of its own type.
        // Otherwise the walk ends without an error, and the column's metadata is kept.
        if (!(isDeferred(T) && !isDeferred(uOld) && deferredDataType(uOld) == T)) return {};
        if (qm::Error err = defer(earlier, T, j)) return err;
      } else {
        earlier = newQuelmarkBoundNull(T, 0, 0, uScale, uLen);
      }
      if (m_bDebug)
        logMsg("HWSQL", "DEBUG",
               qm::Sprintf("%v: Updating data type: row=%v col=%v new uCookedDataType=%v old uCookedDataType=%v "
                           "new uByteCount %v new uScale %v",
                           sWho, rr, j, T, uOld, earlier.ByteCount(), earlier.Scale()));
    }
    // Reached once the whole column above has been retyped. The old widths no longer apply: the
    // rows above now hold 4-byte tokens or nulls of the current value's size, so that value alone
    // can rebuild the entry.
    m_abmd[j] = bindMetadata{};
    return {};
  }

  const BindContext& m_ctx;
  NamedBatchRows& m_rows;
  std::vector<bindMetadata>& m_abmd;
  const bool m_bParquet;
  // Looked up once in the constructor, because it is tested for each value.
  const bool m_bDebug;
};

}  // namespace

// Declared types do not convert text file values. They are still passed to setBindMetadata.
qm::Error validateTextFileValues(const BindContext& ctx, NamedBatchRows& rows, std::vector<bindMetadata>& abmd) {
  return Unifier(ctx, rows, abmd, false).run();
}

qm::Error validateParquetFileValues(const BindContext& ctx, NamedBatchRows& rows, std::vector<bindMetadata>& abmd) {
  return Unifier(ctx, rows, abmd, true).run();
}

}  // namespace quelmarksql
