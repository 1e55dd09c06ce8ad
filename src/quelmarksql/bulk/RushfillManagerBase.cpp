#include "quelmarksql/bulk/RushfillManagerBase.h"

#include <re2/re2.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <tuple>
#include <utility>

#include "platform/Format.h"
#include "platform/Startup.h"
#include "quelmarksql/base/Log.h"
#include "quelmarksql/base/StringUtil.h"
#include "quelmarksql/bulk/RushfillLayout.h"
#include "quelmarksql/bulk/RushfillManagerFileImport.h"
#include "quelmarksql/bulk/UtilitySession.h"
#include "quelmarksql/errors/ErrorUtil.h"
#include "quelmarksql/errors/Messages.h"
#include "quelmarksql/errors/SQLState.h"
#include "quelmarksql/base/TimeUtil.h"
#include "quelmarksql/base/Version.h"
#include "quelmarksql/request/QuelmarkRequest.h"
#include "quelmarksql/request/QuelmarkResult.h"
#include "quelmarksql/request/QuelmarkRows.h"
#include "quelmarksql/request/QuelmarkStatement.h"
#include "quelmarksql/session/ConParams.h"
#include "quelmarksql/session/HelpSessionUtil.h"
#include "quelmarksql/session/NetworkIO.h"
#include "quelmarksql/session/QuelmarkConnection.h"
#include "quelmarksql/session/SessionCommands.h"
#include "quelmarksql/session/SessionLifecycle.h"
#include "quelmarksql/wire/WireProtocol.h"

namespace quelmarksql {

namespace {
// Seconds the release of a failed load, or the wait for the answer to END
// LOADING, may take when no request timeout is set.
constexpr std::uint32_t kReleaseSeconds = 60;

// The database's answer to a read of a table that a load holds.
constexpr std::int64_t kTableHeldByLoad = 2652;
}  // namespace

// ============================================================== pure helpers

std::string quoteIdentifier(std::string_view s) {
  std::string t = "\"";
  for (char c : s) {
    if (c == '"') t += '"';
    t += c;
  }
  t += '"';
  return t;
}

namespace {

const re2::RE2& regexRushfillInsertValuesStatement() {
  // Never destroyed: a load may still check its request while the host exits.
  static const re2::RE2& re = *new re2::RE2(
      R"RE((?is)\s*INSERT\s+INTO\s+(?:([^"][^\s.]*|"(?:""|[^"])*")\s*\.\s*)?([^"][^\s]*|"(?:""|[^"])*")\s*(?:\((.*)\))?\s*(?:VALUES)?\s*\([\s?,]+\)\s*(?:;\s*)?)RE");
  return re;
}
// Compiled when the library loads.
const bool g_bRegexReady = regexRushfillInsertValuesStatement().ok();

bool isNumericType(std::uint16_t t) {
  return t == T_FLOAT || t == T_DECIMAL || t == T_INTEGER || t == T_SMALLINT || t == T_BIGINT || t == T_NUMBER ||
         t == T_BYTEINT;
}
bool isCharType(std::uint16_t t) { return t == T_VARCHAR || t == T_CHAR || t == T_LONG_VARCHAR; }
bool isByteType(std::uint16_t t) { return t == T_VARBYTE || t == T_BYTE || t == T_LONG_VARBYTE; }
bool isIntervalType(std::uint16_t t) { return t >= T_INTERVAL_YEAR && t <= T_INTERVAL_SECOND && t % 4 == 0; }
bool isTimeLikeType(std::uint16_t t) {
  return t == T_TIME || t == T_TIMESTAMP || t == T_TIME_WITH_TIME_ZONE || t == T_TIMESTAMP_WITH_TIME_ZONE ||
         isIntervalType(t);
}
bool isPeriodType(std::uint16_t t) { return t >= T_PERIOD_DATE && t <= T_PERIOD_TIMESTAMP_WITH_TIME_ZONE && t % 4 == 0; }

// The text length of a PERIOD column bound to text.
std::uint64_t periodTextLength(std::uint16_t t, std::uint8_t uScale) {
  const std::uint64_t d = uScale != 0 ? 2u * uScale + 2u : 0u;
  switch (t) {
    case T_PERIOD_DATE: return 28;
    case T_PERIOD_TIME: return 24 + d;
    case T_PERIOD_TIME_WITH_TIME_ZONE: return 36 + d;
    case T_PERIOD_TIMESTAMP: return 46 + d;
    default: return 58 + d;
  }
}

CastChoice cast(std::string s, std::uint64_t u) { return CastChoice{CastChoice::Kind::Cast, std::move(s), u}; }
CastChoice unsupportedColumn() { return CastChoice{CastChoice::Kind::UnsupportedColumn, {}, 0}; }
CastChoice unsupportedPair() { return CastChoice{CastChoice::Kind::UnsupportedPair, {}, 0}; }

void setEntry(bindMetadata& bmd, std::uint16_t uType, std::uint64_t uBytes) {
  bmd.m_uCookedDataType = uType;
  bmd.m_uNullableDataType = static_cast<std::uint16_t>(uType + 1);
  bmd.m_uByteCount = uBytes;
}

std::string typeNameOf(std::uint16_t t) { return std::string(dataTypeInfo(t).sTypeName); }

}  // namespace

bool matchesRushfillInsert(std::string_view sSQL) {
  (void)g_bRegexReady;
  return re2::RE2::PartialMatch(re2::StringPiece(sSQL.data(), sSQL.size()), regexRushfillInsertValuesStatement());
}

std::uint16_t preferredVarCharLength(std::uint16_t uCookedType, std::uint8_t uPrecision, std::uint8_t uScale) {
  switch (uCookedType) {
    case T_FLOAT:
      return 24;
    case T_DECIMAL:
    case T_NUMBER: {
      const std::uint8_t p = uPrecision == 40 ? 130 : uPrecision;
      return static_cast<std::uint8_t>(p + (uScale != 0 ? 2 : 1));
    }
    case T_INTEGER:
    case T_SMALLINT:
    case T_BIGINT:
    case T_BYTEINT:
      return static_cast<std::uint8_t>(uPrecision + 1);
    default:
      return 0;
  }
}

std::string rowNumberHex(std::uint64_t uRow) { return qm::Sprintf("%08x", static_cast<std::uint32_t>(uRow)); }

QuelmarkValue rowNumberValue(std::uint32_t uRow) {
  // Four bytes stay inside the value: nothing is allocated per row.
  const std::uint8_t aby[4] = {static_cast<std::uint8_t>(uRow >> 24), static_cast<std::uint8_t>(uRow >> 16),
                               static_cast<std::uint8_t>(uRow >> 8), static_cast<std::uint8_t>(uRow)};
  return newQuelmarkValueOfBytes(T_INTEGER, aby);
}

std::string canonicalHexDump(std::span<const std::uint8_t> aby) { return hexDump(aby); }

CastChoice boundTypeCast(std::uint16_t uBound, std::uint64_t uBoundBytes, const ColumnMetadata& md) {
  const std::uint16_t t = md.M_uCookedDataType;
  const std::uint64_t n = md.M_uByteCount;
  if (isCharType(t)) {
    if (uBound != T_VARCHAR) return unsupportedPair();
    const std::uint64_t m = std::min<std::uint64_t>(n, 32000);
    return cast(qm::Sprintf("VARCHAR(%v)", m), m + 2);
  }
  if (isNumericType(t)) {
    if (isCharType(uBound)) {
      const std::uint16_t p = preferredVarCharLength(t, md.M_uPrecision, md.M_uScale);
      return cast(qm::Sprintf("VARCHAR(%v)", p), static_cast<std::uint16_t>(p + 2));
    }
    if (uBound == T_FLOAT || uBound == T_INTEGER || uBound == T_SMALLINT || uBound == T_BIGINT ||
        uBound == T_NUMBER || uBound == T_BYTEINT)
      return cast(typeNameOf(uBound), uBoundBytes);
    return unsupportedPair();
  }
  if (isByteType(t)) {
    if (uBound == T_VARBYTE || isCharType(uBound)) return cast(qm::Sprintf("VARBYTE(%v)", n), n + 2);
    return unsupportedPair();
  }
  if (t == T_DATE_ANSI || t == T_DATE_INTEGER) {
    if (uBound == T_DATE_ANSI) return cast("CHAR(10)", 10);
    if (uBound == T_DATE_INTEGER) return cast("DATE", uBoundBytes);
    if (uBound == T_VARCHAR) return cast("VARCHAR(10)", 12);
    return unsupportedPair();
  }
  if (isTimeLikeType(t)) {
    if (uBound == t) return cast(qm::Sprintf("CHAR(%v)", n), n);
    if (uBound == T_VARCHAR) return cast(qm::Sprintf("VARCHAR(%v)", n), n + 2);
    return unsupportedPair();
  }
  if (isPeriodType(t)) {
    if (uBound == t) return cast(typeNameOf(uBound), uBoundBytes);
    if (uBound == T_VARCHAR) {
      const std::uint64_t m = periodTextLength(t, md.M_uScale);
      return cast(qm::Sprintf("VARCHAR(%v)", m), m + 2);
    }
    return unsupportedPair();
  }
  return unsupportedColumn();
}

CastChoice textFileTypeCast(const ColumnMetadata& md, bindMetadata& bmd) {
  const std::uint16_t t = md.M_uCookedDataType;
  const std::uint64_t n = md.M_uByteCount;
  std::uint64_t m = 0;
  if (isCharType(t)) {
    m = std::min<std::uint64_t>(n, 32000);
  } else if (isNumericType(t)) {
    m = preferredVarCharLength(t, md.M_uPrecision, md.M_uScale);
  } else if (t == T_DATE_ANSI || t == T_DATE_INTEGER) {
    m = 10;
  } else if (isTimeLikeType(t)) {
    m = n;
  } else if (isPeriodType(t)) {
    m = periodTextLength(t, md.M_uScale);
  } else {
    return unsupportedColumn();
  }
  // A PERIOD column read from text is carried as text too.
  setEntry(bmd, T_VARCHAR, m);
  return cast(qm::Sprintf("VARCHAR(%v)", m), m + 2);
}

CastChoice parquetTypeCast(const FileColumnDataType& src, const ColumnMetadata& md, bindMetadata& bmd) {
  const std::uint16_t t = md.M_uCookedDataType;
  const std::uint64_t n = md.M_uByteCount;
  const std::uint16_t b = src.nBindType;
  auto text = [&](std::uint64_t m) {
    setEntry(bmd, T_VARCHAR, m);
    return cast(qm::Sprintf("VARCHAR(%v)", m), m + 2);
  };
  if (isCharType(t)) {
    if (b == T_VARCHAR) return text(std::min<std::uint64_t>(n, 32000));
    return unsupportedPair();
  }
  if (isNumericType(t)) {
    if (isCharType(b)) return text(preferredVarCharLength(t, md.M_uPrecision, md.M_uScale));
    if (b == T_FLOAT || b == T_INTEGER || b == T_SMALLINT || b == T_BIGINT || b == T_NUMBER || b == T_BYTEINT) {
      setEntry(bmd, b, src.nByteCount);
      return cast(src.sBindName, src.nByteCount);
    }
    if (b == T_DECIMAL) {
      setEntry(bmd, T_DECIMAL, src.nByteCount);
      bmd.m_uPrecision = static_cast<std::uint8_t>(src.nPrecision);
      bmd.m_uScale = static_cast<std::uint8_t>(src.nScale);
      return cast(src.sBindName, src.nByteCount);
    }
    return unsupportedPair();
  }
  if (isByteType(t)) {
    if (b == T_VARBYTE || isCharType(b)) {
      setEntry(bmd, T_VARBYTE, n);
      return cast(qm::Sprintf("VARBYTE(%v)", n), n + 2);
    }
    return unsupportedPair();
  }
  if (t == T_DATE_INTEGER) {
    if (b == T_DATE_INTEGER) {
      setEntry(bmd, T_DATE_INTEGER, src.nByteCount);
      return cast(src.sBindName, src.nByteCount);
    }
    if (b == T_VARCHAR) return text(10);
    return unsupportedPair();
  }
  if (t == T_TIME || t == T_TIMESTAMP || isIntervalType(t)) {
    if (b == t) {
      setEntry(bmd, b, n);
      bmd.m_uScale = md.M_uScale;
      return cast(qm::Sprintf("CHAR(%v)", n), n);
    }
    if (b == T_VARCHAR) return text(n);
    return unsupportedPair();
  }
  if (t == T_TIME_WITH_TIME_ZONE || t == T_TIMESTAMP_WITH_TIME_ZONE) {
    const std::uint16_t uLocal = t == T_TIME_WITH_TIME_ZONE ? T_TIME : T_TIMESTAMP;
    if (b == uLocal) {
      const std::uint64_t base = uLocal == T_TIME ? 8 : 19;
      const std::uint64_t w = md.M_uScale != 0 ? base + 1 + md.M_uScale : base;
      setEntry(bmd, b, w);
      bmd.m_uScale = md.M_uScale;
      return cast(qm::Sprintf("CHAR(%v)", w), w);
    }
    if (b == T_VARCHAR) return text(n);
    return unsupportedPair();
  }
  if (isPeriodType(t)) {
    if (b == t) {
      setEntry(bmd, b, src.nByteCount);
      return cast(src.sBindName, src.nByteCount);
    }
    if (b == T_VARCHAR) return text(periodTextLength(t, md.M_uScale));
    return unsupportedPair();
  }
  return unsupportedColumn();
}

// ============================================================== the manager

rushfillManagerBase::rushfillManagerBase(const QuelmarkRows& appRows) {
  m_appCon = appRows.m_con;
  m_appRows.m_sNativeSQL = appRows.m_sNativeSQL;
  m_appRows.m_bTryRushfill = appRows.m_bTryRushfill;
  m_appRows.m_uSessions = appRows.m_uSessions;
  m_appRows.m_bIsGoverned = appRows.m_bIsGoverned;
  m_appRows.m_sErrorTable1Suffix = appRows.m_sErrorTable1Suffix;
  m_appRows.m_sErrorTable2Suffix = appRows.m_sErrorTable2Suffix;
  m_appRows.m_sErrorTableDatabase = appRows.m_sErrorTableDatabase;
  m_appRows.m_bManageErrorTables = appRows.m_bManageErrorTables;
  m_appRows.m_uErrorQueryCount = appRows.m_uErrorQueryCount;
  m_appRows.m_uErrorQueryInterval = appRows.m_uErrorQueryInterval;
  if (m_appCon) m_uMaxUsingDataSizeInBytes = m_appCon->m_config.M_uMaxUsingDataSizeInBytes;
}

rushfillManagerBase::~rushfillManagerBase() {
  // A manager dropped without the session's close still logs its sessions off.
  try {
    (void)closeRushfill();
  } catch (...) {
  }
}

bool rushfillManagerBase::traceOn() const { return hasLog(m_appCon, LOG_TRACE); }

void rushfillManagerBase::debug(const std::string& s) const {
  if (hasLog(m_appCon, LOG_DEBUG)) logMsg(LOG_TAG_DRIVER, "DEBUG", s);
}

std::string rushfillManagerBase::String() const {
  return qm::Sprintf("fldManager=%p key=%v", static_cast<const void*>(this), m_appRows.m_sNativeSQL);
}

qm::Error rushfillManagerBase::closeForSessionClose(const qm::ContextPtr& ctx) {
  qm::Error err;
  if (m_bRushfilling) {
    // A load the application never committed goes with the connection, as
    // its transaction does; the close says so (581), or that the rollback
    // failed and the rows may be in the table (582).
    const std::uint64_t uReported = m_uNumTotalRowsSent;
    const qm::Error errRollback = rollbackRushfill(ctx);
    err = errRollback ? makeDriverError(m_appCon, errRollback, Rep2(E_582, m_sTableName, uReported))
                      : makeDriverError(m_appCon, {}, Rep2(E_581, m_sTableName, uReported));
  }
  return concatErrors(err, "Followed by ", closeRushfill());
}

// ---------------------------------------------------------------- requests

namespace {

// A request on one of the manager's sessions; its failure as the session
// gave it (reading its code builds no text).
qm::Result<std::int64_t> execOn(const std::shared_ptr<QuelmarkConnection>& con, const qm::ContextPtr& ctx,
                                const std::string& sText, std::vector<NamedValue> aBindValues) {
  if (!con) return formatError({}, "The bulk-load session is not open");
  auto stmt = std::make_shared<quelmarkStatement>(con, sText);
  auto r = newQuelmarkResult(stmt, ctx, std::move(aBindValues));
  if (!r.ok()) return r.error();
  return (*r)->RowsAffected();
}

}  // namespace

qm::Result<std::int64_t> rushfillManagerBase::exec(const std::shared_ptr<QuelmarkConnection>& con,
                                                   const qm::ContextPtr& ctx, const std::string& sText,
                                                   std::vector<NamedValue> aBindValues) {
  auto r = execOn(con, ctx, sText, std::move(aBindValues));
  if (!r.ok()) return ownSessionError(r.error());
  return r;
}

qm::Result<BulkQueryResult> rushfillManagerBase::query(const std::shared_ptr<QuelmarkConnection>& con,
                                                       const qm::ContextPtr& ctx, const std::string& sText) {
  if (!con) return formatError({}, "The bulk-load session is not open");
  auto stmt = std::make_shared<quelmarkStatement>(con, sText);
  auto r = newQuelmarkRows(stmt, ctx, {}, true);
  std::shared_ptr<QuelmarkRows> rows = r.has_value() ? *r : nullptr;
  if (!r.ok()) {
    if (rows) (void)rows->Close();
    return ownSessionError(r.error());
  }
  BulkQueryResult out;
  out.asColumns = rows->Columns();
  qm::Error errRead;
  for (;;) {
    std::vector<qm::dbi::Value> row(out.asColumns.size());
    qm::Error e = rows->Next(row);
    if (e.Is(qm::ErrEndOfData())) break;
    if (e) {
      errRead = e;
      break;
    }
    out.aaRows.push_back(std::move(row));
  }
  qm::Error errClose = rows->Close();
  if (errRead || errClose) return ownSessionError(concatErrors(errRead, "Followed by ", errClose));
  return out;
}

// ---------------------------------------------------------------- creation

qm::Error rushfillManagerBase::checkRequest(QuelmarkRows& rows, const qm::ContextPtr& ctx, bool& bStop) {
  QuelmarkConnection* con = m_appCon;
  const bool bTry = m_appRows.m_bTryRushfill;
  bStop = true;
  auto refuse = [&](const ErrorDescriptor& errDesc, const ErrorDescriptor& warnDesc) -> qm::Error {
    if (bTry) {
      m_asWarnings.push_back(makeDriverWarning(con, warnDesc));
      return {};
    }
    return makeDriverError(con, {}, errDesc);
  };
  if (!(rows.m_bWantSIP && rows.m_bSendSIP)) return refuse(E_504, E_520);

  // The server prepares the INSERT without running it.
  auto stmt = std::make_shared<quelmarkStatement>(
      std::shared_ptr<QuelmarkConnection>(std::shared_ptr<void>(), con),
      "{fn quelmark_rpo(S)}{fn quelmark_fake_result_sets_off}" + rows.m_sNativeSQL);
  auto r = newQuelmarkRows(stmt, ctx, {}, true);
  std::shared_ptr<QuelmarkRows> prepared = r.has_value() ? *r : nullptr;
  if (!r.ok()) {
    if (prepared) (void)prepared->Close();
    return r.error();
  }
  const std::uint16_t uActivity = prepared->m_uActivityType;
  m_aParamMetadata = prepared->m_aParamMetadata;
  qm::Error errNext;
  bool bSecond = false;
  if (uActivity == 2) {
    errNext = prepared->NextResultSet();
    bSecond = errNext.IsNil();
    if (errNext.Is(qm::ErrEndOfData())) errNext = {};
  }
  qm::Error errClose = prepared->Close();
  if (uActivity != 2) return refuse(E_505, E_521);
  if (bSecond) return refuse(E_506, E_522);
  if (errNext) return errNext;
  if (errClose) return errClose;
  if (m_aParamMetadata.empty()) return refuse(E_507, E_523);
  if (!matchesRushfillInsert(rows.m_sNativeSQL)) return refuse(E_508, E_524);
  bStop = false;
  return {};
}

void rushfillManagerBase::buildLoadTexts(const std::string& sDatabase, const std::string& sTable) {
  m_sTableName = quoteIdentifier(sDatabase) + "." + quoteIdentifier(sTable);
  const std::string& sErrDb = m_appRows.m_sErrorTableDatabase.empty() ? sDatabase : m_appRows.m_sErrorTableDatabase;
  m_sTableNameErr1 = quoteIdentifier(sErrDb) + "." + quoteIdentifier(sTable + m_appRows.m_sErrorTable1Suffix);
  m_sTableNameErr2 = quoteIdentifier(sErrDb) + "." + quoteIdentifier(sTable + m_appRows.m_sErrorTable2Suffix);
  m_sBeginLoading = "BEGIN LOADING " + m_sTableName + " ERRORFILES " + m_sTableNameErr1 + ", " + m_sTableNameErr2 +
                    " WITH INTERVAL";
}

void rushfillManagerBase::patchColumnMetadata(ColumnMetadata& md, std::size_t i,
                                              const std::vector<NamedValue>& aBindValues) {
  debug(qm::Sprintf("RushfillManager.patchColumnMetadata len(bindValues)=%v", aBindValues.size()));
  bool bBytes = false;
  if (!aBindValues.empty()) {
    const HostValue& v = aBindValues.front().Value;
    if (const HostNamedBatch* nb = v.get<HostNamedBatch>(); nb && nb->rows && !nb->rows->empty()) {
      const auto row = (*nb->rows)[0];
      bBytes = row.size() > i && row[i].CookedDataType() == T_VARBYTE;
    } else if (const HostBatch* hb = v.get<HostBatch>(); hb && hb->rows && !hb->rows->empty()) {
      const auto& row = hb->rows->front();
      bBytes = row.size() > i && (row[i].get<ByteSeq>() != nullptr || row[i].get<HostRawBytes>() != nullptr);
    }
  }
  if (!(md.M_uUDTKind == 3 && equalFoldASCII(md.M_sUDTName, "SYSUDTLIB.Vector"))) return;
  if (bBytes) {
    md.M_uCookedDataType = T_VARBYTE;
    md.M_uByteCount = 64000;
    if (m_nVectorColumnBoundVarbyte == 0) m_nVectorColumnBoundVarbyte = static_cast<std::int32_t>(i + 1);
  } else {
    md.M_uCookedDataType = T_VARCHAR;
    md.M_uByteCount = 32000;
    if (m_nVectorColumnBoundVarchar == 0) m_nVectorColumnBoundVarchar = static_cast<std::int32_t>(i + 1);
  }
  md.M_sTypeName = typeNameOf(md.M_uCookedDataType);
}

qm::Result<std::string> rushfillManagerBase::getQuelmarkTypeCast(std::size_t uColumn, std::uint16_t uBoundType,
                                                                 std::uint64_t uBoundByteCount,
                                                                 std::uint64_t& uRowSize, const ColumnMetadata& md) {
  const CastChoice c = boundTypeCast(uBoundType, uBoundByteCount, md);
  const bool bTry = m_appRows.m_bTryRushfill;
  switch (c.kind) {
    case CastChoice::Kind::Cast:
      uRowSize += c.uBytes;
      if (traceOn())
        logMsg(LOG_TAG_DRIVER, "TRACE",
               qm::Sprintf("< leave RushfillManager.getQuelmarkTypeCast table=%v column=%v cast=%v rowSize=%v",
                           m_sTableName, uColumn, c.sCast, uRowSize));
      return c.sCast;
    case CastChoice::Kind::UnsupportedPair: {
      const auto desc = [&](const Error5Factory& f) {
        return Rep5(f, uColumn, typeNameOf(uBoundType), uBoundType, md.M_sTypeName, md.M_uCookedDataType);
      };
      if (bTry) {
        m_asWarningsAtTypeCast.push_back(makeDriverWarning(m_appCon, desc(E_527)));
        return std::string();
      }
      return makeDriverError(m_appCon, {}, desc(E_516));
    }
    case CastChoice::Kind::UnsupportedColumn:
      if (bTry) {
        m_asWarnings.push_back(makeDriverWarning(m_appCon, Rep2(E_526, md.M_sTypeName, uColumn)));
        return std::string();
      }
      return makeDriverError(m_appCon, {}, Rep2(E_510, md.M_sTypeName, uColumn));
  }
  return std::string();
}

qm::Error rushfillManagerBase::finishCreation(const std::vector<NamedValue>& aBindValues) {
  const std::size_t n = m_aParamMetadata.size();
  std::uint64_t uRowSize = (n + 8) / 8 + 4;
  for (std::size_t i = 0; i < n; ++i) {
    ColumnMetadata md = m_aParamMetadata[i];
    if (i == 0) buildLoadTexts(md.M_sDatabaseName, md.M_sObjectName);
    patchColumnMetadata(md, i, aBindValues);
    std::uint16_t uBound = md.M_uCookedDataType;
    if (uBound == T_CHAR || uBound == T_LONG_VARCHAR) uBound = T_VARCHAR;
    if (uBound == T_DECIMAL) uBound = T_NUMBER;
    if (uBound == T_BYTE || uBound == T_LONG_VARBYTE) uBound = T_VARBYTE;
    auto r = getQuelmarkTypeCast(i + 1, uBound, md.M_uByteCount, uRowSize, md);
    if (!r.ok()) return r.error();
    if (r->empty()) return {};
  }
  const bool bTry = m_appRows.m_bTryRushfill;
  if (m_nVectorColumnBoundVarbyte != 0 && m_nVectorColumnBoundVarchar != 0) {
    if (bTry) {
      m_asWarnings.push_back(makeDriverWarning(
          m_appCon, Rep3(E_571, m_sTableName, m_nVectorColumnBoundVarbyte, m_nVectorColumnBoundVarchar)));
      return {};
    }
    return makeDriverError(m_appCon, {},
                           Rep3(E_572, m_sTableName, m_nVectorColumnBoundVarbyte, m_nVectorColumnBoundVarchar));
  }
  if (m_uMaxUsingDataSizeInBytes <= 64230 && uRowSize > 64000) {
    if (bTry) {
      m_asWarnings.push_back(makeDriverWarning(m_appCon, Rep1(E_525, uRowSize)));
      return {};
    }
    return makeDriverError(m_appCon, {}, Rep1(E_509, uRowSize));
  }
  return {};
}

qm::Result<std::string> rushfillManagerBase::getUsingInsertValues(const std::vector<NamedValue>& aBindValues) {
  const std::size_t n = m_aParamMetadata.size();
  std::uint64_t uRowSize = (n + 8) / 8 + 4;
  std::string sUsing, sInsert, sValues;
  auto clearSessions = [&] {
    for (auto& c : m_rushfillCon)
      if (c) c->m_rushfillBindMetadata.clear();
  };
  const std::vector<bindMetadata>& abmd = m_rushfillCon.front()->m_rushfillBindMetadata;
  for (std::size_t i = 0; i < n; ++i) {
    ColumnMetadata md = m_aParamMetadata[i];
    const bindMetadata bmd = i < abmd.size() ? abmd[i] : bindMetadata{};
    patchColumnMetadata(md, i, aBindValues);
    auto r = getQuelmarkTypeCast(i + 1, bmd.m_uCookedDataType, bmd.m_uByteCount, uRowSize, md);
    if (!r.ok() || r->empty()) {
      clearSessions();
      if (!r.ok()) return r.error();
      return std::string();
    }
    const std::string sField = quoteIdentifier("F_" + md.M_sName);
    sUsing += (i == 0 ? "USING " : ", ") + sField + " (" + *r + ")";
    if (i == 0)
      sInsert = " INSERT INTO " + quoteIdentifier(md.M_sDatabaseName) + "." + quoteIdentifier(md.M_sObjectName) + " ( ";
    else
      sInsert += ", ";
    sInsert += quoteIdentifier(md.M_sName);
    sValues += (i == 0 ? " VALUES ( " : ", ") + std::string(":") + sField;
  }
  std::string sText = sUsing + ", " + quoteIdentifier("RowNumber") + " (INTEGER)" + sInsert + " )" + sValues + " )";
  if (m_uMaxUsingDataSizeInBytes <= 64230 && uRowSize > 64000)
    return qm::Result<std::string>(sText, makeDriverError(m_controlSession.get(), {}, Rep1(E_509, uRowSize)));
  return sText;
}

// ---------------------------------------------------------------- sessions

qm::Error rushfillManagerBase::connectRushfill(const qm::ContextPtr& ctx) {
  if (m_bConnected) return {};
  TraceScope trace(traceOn(), qm::SourceLocation::Current());
  if (trace) trace.Enter(qm::Sprintf("RushfillManager.connectRushfill table=%v", m_sTableName));
  const std::uint32_t uRequested = m_appRows.m_uSessions;
  m_bConnected = true;
  qm::Error err = [&]() -> qm::Error {
    QuelmarkConnection& app = *m_appCon;
    std::map<std::string, std::string> base = app.m_params.getDelegatedConParams();
    std::map<std::string, std::string> keys = base;
    keys["tmode"] = "QUEL";
    keys["connect_function"] = "1";
    keys["application_esn"] = qm::Sprintf("%v", app.m_uSessionNumber);
    auto ctl = openUtilitySession(app, keys, ctx);
    if (!ctl.ok()) return ctl.error();
    m_controlSession = *ctl;
    auto lsn = queryDatabaseLSN(*m_controlSession, ctx);
    if (!lsn.ok()) return ownSessionError(lsn.error());
    std::map<std::string, std::string> keys2 = base;
    keys2["connect_function"] = "2";
    keys2["application_esn"] = qm::Sprintf("%v", app.m_uSessionNumber);
    keys2["control_esn"] = qm::Sprintf("%v", m_controlSession->m_uSessionNumber);
    keys2["database_lsn"] = qm::Sprintf("%v", *lsn);
    keys2["logon_sequence_number"] = qm::Sprintf("%v", m_controlSession->m_uLogonSequenceNumber);
    std::map<std::string, std::string> keysSql = keys2;
    keysSql["tmode"] = "QUEL";
    auto sql = openUtilitySession(app, keysSql, ctx);
    if (!sql.ok()) return sql.error();
    m_quelCon = *sql;
    auto help = executeHelpSession(app, ctx);
    if (!help.ok()) return help.error();
    if (getUnicodePassThroughFromHelpSessionResult(*help)) {
      debug("RushfillManager.connectRushfill: UNICODE PASS THROUGH ON");
      auto e = exec(m_controlSession, ctx, "{fn quelmark_rpo(E)}SET SESSION CHARACTER SET UNICODE PASS THROUGH ON");
      if (!e.ok()) return e.error();
    }
    auto count = getSessionsCount(uRequested, ctx, *help);
    if (!count.ok()) return count.error();
    debug("RushfillManager.connectRushfill: DateForm");
    if (auto e = exec(m_controlSession, ctx, "{fn quelmark_rpo(E)}SET SESSION DateForm = IntegerDate"); !e.ok())
      return e.error();
    if (m_nVectorColumnBoundVarbyte != 0) {
      auto e = exec(m_controlSession, ctx, "{fn quelmark_rpo(E)}SET TRANSFORM GROUP FOR TYPE VECTOR Vector_IO");
      if (!e.ok()) return e.error();
    }
    if (m_nVectorColumnBoundVarchar != 0) {
      auto e =
          exec(m_controlSession, ctx, "{fn quelmark_rpo(E)}SET TRANSFORM GROUP FOR TYPE VECTOR Vector_IO_VARCHAR");
      if (!e.ok()) return e.error();
    }
    std::map<std::string, std::string> keysLoad = keys2;
    keysLoad["partition"] = "rushfill";
    m_rushfillCon.clear();
    for (std::uint32_t i = 0; i < std::max<std::uint32_t>(1, *count); ++i) {
      auto c = openUtilitySession(app, keysLoad, ctx);
      if (!c.ok()) return c.error();
      m_rushfillCon.push_back(*c);
    }
    // New sessions (their number may differ): the dealing starts at the first.
    m_nRushfillConIndex = 0;
    return {};
  }();
  if (err) err = concatErrors(err, "Followed by ", closeRushfill());
  if (trace) trace.Leave(qm::Sprintf("RushfillManager.connectRushfill sessions=%v err=%v", m_rushfillCon.size(), err));
  return err;
}

qm::Result<std::uint32_t> rushfillManagerBase::getSessionsCount(std::uint32_t r, const qm::ContextPtr& ctx,
                                                                const std::vector<qm::dbi::Value>& helpSession) {
  const Config& cfg = m_appCon->m_config;
  const bool bCheck = cfg.M_uCheckWorkloadSupport != 0 && (m_appRows.m_bIsGoverned || cfg.M_uQMWMFailFastSupport != 0);
  if (bCheck) {
    auto e = exec(m_controlSession, ctx, "{fn quelmark_rpo(E)}SET QUERY_BAND='UtilityName=VAVIV;' FOR SESSION");
    if (!e.ok()) return e.error();
    const std::string sBand = getQueryBandFromHelpSessionResult(helpSession)[QUERY_BAND_SESSION_INDEX];
    if (!sBand.empty()) {
      std::string sQuoted;
      for (char c : sBand) {
        if (c == '\'') sQuoted += '\'';
        sQuoted += c;
      }
      e = exec(m_controlSession, ctx, "{fn quelmark_rpo(E)}SET QUERY_BAND='" + sQuoted + "' UPDATE FOR SESSION");
      if (!e.ok()) return e.error();
    }
    e = exec(m_controlSession, ctx, "{fn quelmark_rpo(E)}CHECK WORKLOAD FOR " + m_sBeginLoading);
    if (!e.ok()) return e.error();
    const std::string sEnd = std::string(m_appRows.m_bIsGoverned ? "" : "{fn quelmark_failfast}") +
                             "{fn quelmark_values_off}CHECK WORKLOAD END";
    auto q = query(m_controlSession, ctx, sEnd);
    if (!q.ok()) return q.error();
    std::uint32_t m = 0;
    if (!q->aaRows.empty() && q->asColumns.size() >= 2 && !q->asColumns[1].empty()) {
      const auto& row = q->aaRows.front();
      const std::string* ps = row[0].Get<std::string>();
      if (ps && equalFoldASCII(std::string(trimUnicodeSpace(*ps)), "Y")) {
        if (const auto* p32 = row[1].Get<std::int32_t>()) m = static_cast<std::uint32_t>(*p32);
        else if (const auto* p64 = row[1].Get<std::int64_t>()) m = static_cast<std::uint32_t>(*p64);
      }
    }
    if (m != 0) {
      const std::uint32_t uResult = r == 0 ? m : std::min(r, m);
      if (uResult < r)
        m_asWarnings.push_back(
            makeDriverWarning(m_controlSession.get(), Rep3(E_569, r, uResult, m_sBeginLoading)));
      return uResult;
    }
  }
  const std::uint32_t a = m_controlSession->m_config.M_uAMPCount;
  if (r == 0) return std::min<std::uint32_t>(a, 8);
  const std::uint32_t uResult = std::min(r, a);
  if (uResult < r)
    m_asWarnings.push_back(makeDriverWarning(m_controlSession.get(), Rep3(E_302, r, uResult, m_sBeginLoading)));
  return uResult;
}

qm::Error rushfillManagerBase::beginRushfill(const qm::ContextPtr& ctx) {
  if (!m_bConnected || m_bRushfilling) return {};
  TraceScope trace(traceOn(), qm::SourceLocation::Current());
  if (trace) trace.Enter(qm::Sprintf("RushfillManager.beginRushfill table=%v", m_sTableName));
  qm::Error err = abortRushfill(ctx);
  if (err.IsNil()) err = exec(m_controlSession, ctx, m_sBeginLoading).error();
  if (err.IsNil()) {
    m_bRushfilling = true;
    err = exec(m_controlSession, ctx, "{fn quelmark_nativesql}{fn quelmark_autocommit_off}").error();
  }
  if (err.IsNil()) err = exec(m_controlSession, ctx, "{fn quelmark_rpo(E)}" + m_sUsingInsertValues).error();
  if (err.IsNil()) {
    m_bCheckRushfillErrorTable2 = true;
  } else {
    // Only a load this manager began (or took over) is released: a BEGIN
    // LOADING refused because another load holds the table, or has just
    // filled it, leaves that load's error tables alone.
    if (m_bRushfilling) err = concatErrors(err, "Followed by ", abortRushfill(ctx));
    err = concatErrors(err, "Followed by ", closeRushfill());
    resetLoadState();
  }
  if (trace) trace.Leave(qm::Sprintf("RushfillManager.beginRushfill err=%v", err));
  return err;
}

qm::Error rushfillManagerBase::closeRushfill() {
  if (!m_bConnected) return {};
  qm::Error err;
  auto closeOne = [&](std::shared_ptr<QuelmarkConnection>& c) {
    if (!c) return;
    c->m_rushfillBindMetadata.clear();
    err = concatErrors(err, "Followed by ", ownSessionError(closeQuelmarkConnection(*c)));
  };
  closeOne(m_quelCon);
  for (auto& c : m_rushfillCon) closeOne(c);
  closeOne(m_controlSession);
  m_quelCon.reset();
  m_rushfillCon.clear();
  m_controlSession.reset();
  m_bConnected = false;
  return err;
}

qm::Error rushfillManagerBase::retryExecuteCreateOrDrop(QuelmarkConnection& con, const std::string& sText,
                                                        const qm::ContextPtr& ctx) {
  std::shared_ptr<QuelmarkConnection> sp(std::shared_ptr<void>(), &con);
  qm::Error err;
  // Failures come back as the session gave them (executeCreateOrDrop keeps
  // the one it does not ignore): those retried or ignored are never
  // formatted, only their codes are read.
  for (int nAttempt = 1; nAttempt <= 5; ++nAttempt) {
    err = execOn(sp, ctx, sText, {}).error();
    if (err.IsNil() || GetErrorCode(err) != 2631) return err;
    debug(qm::Sprintf("RushfillManager.retryExecuteCreateOrDrop ignoring retryable error 2631, sleeping 5 seconds"));
    // The wait ends early when the caller's context ends.
    if (ctx && ctx->WaitFor(std::chrono::seconds(5)))
      return concatErrors(ownSessionError(err), "Followed by ", ctx->Err());
    if (!ctx) threadSleep(hasLog(m_appCon, LOG_TIMING), std::chrono::seconds(5));
  }
  return ownSessionError(err);
}

qm::Error rushfillManagerBase::executeCreateOrDrop(QuelmarkConnection& con, const std::string& sText,
                                                   const qm::ContextPtr& ctx) {
  qm::Error err = retryExecuteCreateOrDrop(con, sText, ctx);
  if (err && GetErrorCode(err) == 3807) {
    if (traceOn())
      logMsg(LOG_TAG_DRIVER, "TRACE", qm::Sprintf("< leave RushfillManager.executeCreateOrDrop ignoring error %v", 3807));
    return {};
  }
  return ownSessionError(err);
}

qm::Error rushfillManagerBase::dropRushfillErrorTables(const qm::ContextPtr& ctx) {
  if (!m_controlSession) return {};
  if (qm::Error e = executeCreateOrDrop(*m_controlSession, "DROP TABLE " + m_sTableNameErr1, ctx)) return e;
  return executeCreateOrDrop(*m_controlSession, "DROP TABLE " + m_sTableNameErr2, ctx);
}

// ---------------------------------------------------------------- rows

namespace {

// The rows of the request's bind block as the host values of one batch, in
// place of the block (the rows after pStop's end are left empty).
void readBlockIntoValues(QuelmarkRows& rows, std::vector<NamedValue>& aBindValues, const qm::Context* pStop) {
  aBindValues.clear();
  aBindValues.push_back(
      NamedValue{"", 1, HostValue::Batch(bindBlockRows(*rows.m_pLoadBlock, *rows.m_pLoadPlan, pStop))});
  rows.m_pLoadBlock = nullptr;
  rows.m_pLoadPlan = nullptr;
}

}  // namespace

qm::Result<std::vector<rushfillManagerBase::DealtRows>> rushfillManagerBase::distributeRows(
    QuelmarkRows& rows, std::vector<NamedValue>& aBindValues, const qm::ContextPtr& ctx) {
  const std::size_t nSessions = m_rushfillCon.size();
  std::vector<DealtRows> aLists(nSessions);
  const std::size_t n = m_aParamMetadata.size();
  BindContext bc;
  bc.con = m_appCon;
  bc.m_bSendSIP = false;
  bc.m_mapParameterDataTypes = &rows.m_mapParameterDataTypes;
  // The conversion of a batch's rows stops at the request's end (a cancel,
  // request_timeout, a close), before the load begins.
  bc.pStop = ctx.get();
  QuelmarkConnection* appCon = m_appCon;
  bc.registerDeferredLob = [appCon](ByteSeq seq) -> std::int32_t {
    return registerDeferredLob(*appCon, seq ? Bytes(*seq) : Bytes());
  };
  const BindBlockPlan* pPlan = rows.m_pLoadPlan;
  // A block whose columns do not keep the load's layout (a column of nulls
  // alone, values for a null field) is converted and fitted as a batch.
  if (pPlan && !blockKeepsLayout(*pPlan, m_rushfillCon.front()->m_rushfillBindMetadata, m_aParamMetadata)) {
    readBlockIntoValues(rows, aBindValues, ctx.get());
    pPlan = nullptr;
  }
  const bool bBatch = pPlan || (!aBindValues.empty() && (aBindValues.front().Value.get<HostBatch>() != nullptr ||
                                                        aBindValues.front().Value.get<HostNamedBatch>() != nullptr));
  std::vector<bindMetadata> abmd;
  if (pPlan) {
    // The block's scan checked its values and measured its columns as the
    // batch conversion does.
    abmd = pPlan->m_abmd;
  } else {
    qm::Error err = bBatch ? validateBatchValues(bc, aBindValues, abmd) : validateBindValues(bc, aBindValues, abmd);
    if (err) return err;
  }
  m_aBindMetadata = abmd;

  // The first execution of a load sets the sessions' layout and the USING
  // INSERT text; later ones must fit it (nulls never conflict). pValues: the
  // execution's converted values (none for a block kept in place, whose
  // columns keep the layout as they are).
  auto firstExecutionCheck = [&](LoadExecutionValues* pValues) -> qm::Error {
    const std::vector<bindMetadata>& have = m_rushfillCon.front()->m_rushfillBindMetadata;
    if (!have.empty()) {
      if (!pValues) return {};
      if (const auto m = fitLaterExecution(*pValues, m_aBindMetadata, have, m_abNullFields))
        return makeDriverError(m_controlSession.get(), {},
                               Rep5(E_515, m->uColumn + 1, typeNameOf(m->uBound), m->uBound,
                                    typeNameOf(m->uField), m->uField));
      return {};
    }
    m_abNullFields.assign(m_aBindMetadata.size(), false);
    if (pValues) {
      std::vector<ColumnMetadata> aColumns = m_aParamMetadata;
      for (std::size_t i = 0; i < aColumns.size(); ++i) patchColumnMetadata(aColumns[i], i, aBindValues);
      setNullFields(*pValues, m_aBindMetadata, aColumns, m_abNullFields);
    }
    for (auto& c : m_rushfillCon) c->m_rushfillBindMetadata = m_aBindMetadata;
    auto r = getUsingInsertValues(aBindValues);
    if (!r.ok()) {
      for (auto& c : m_rushfillCon) c->m_rushfillBindMetadata.clear();
      return concatErrors(r.error(), "Followed by ", closeRushfill());
    }
    m_sUsingInsertValues = *r;
    if (!m_asWarningsAtTypeCast.empty()) {
      if (pPlan) {
        // The request goes on as an ordinary INSERT with the converted rows.
        aBindValues.clear();
        aBindValues.push_back(NamedValue{"", 1, HostValue::Batch(bindBlockRows(*rows.m_pLoadBlock, *pPlan))});
        std::vector<bindMetadata> abmdConverted;
        if (qm::Error e = validateBatchValues(bc, aBindValues, abmdConverted)) return e;
      }
      m_asWarnings.insert(m_asWarnings.end(), m_asWarningsAtTypeCast.begin(), m_asWarningsAtTypeCast.end());
      return closeRushfill();
    }
    return {};
  };

  // A batch's rows are dealt round-robin from the session at
  // m_nRushfillConIndex on: a session's share is every nSessions-th row,
  // numbered as it was dealt. The shares refer to the rows; each pass writes
  // the rows it offers with their numbers.
  auto dealBatch = [&](std::size_t nRows, std::size_t nColumns, LoadExecutionValues* pValues,
                       const auto& source) -> qm::Result<std::vector<DealtRows>> {
    if (nColumns != n) return makeDriverError(m_controlSession.get(), {}, Rep3(E_513, 1, nColumns, n));
    if (qm::Error e = firstExecutionCheck(pValues)) return e;
    if (!m_asWarningsAtTypeCast.empty()) return std::vector<DealtRows>(nSessions);
    if (m_nRushfillConIndex >= nSessions) m_nRushfillConIndex = 0;
    const auto uFirstNumber = static_cast<std::uint32_t>(m_nCurrentRowNumber) + 1u;
    for (std::size_t k = 0; k < nSessions && k < nRows; ++k) {
      DealtRows& d = aLists[(m_nRushfillConIndex + k) % nSessions];
      source(d);
      d.uFirst = k;
      d.uStride = nSessions;
      d.uCount = (nRows - k + nSessions - 1) / nSessions;
      d.uFirstNumber = uFirstNumber + static_cast<std::uint32_t>(k);
    }
    m_nCurrentRowNumber = static_cast<std::int32_t>(static_cast<std::uint32_t>(m_nCurrentRowNumber) +
                                                    static_cast<std::uint32_t>(nRows));
    m_nRushfillConIndex = (m_nRushfillConIndex + nRows) % nSessions;
    return aLists;
  };

  if (pPlan) {
    // The block's rows, read in place: each pass writes them from the block.
    return dealBatch(pPlan->m_aRows.size(), pPlan->columns(), nullptr, [&](DealtRows& d) {
      d.pBlock = rows.m_pLoadBlock;
      d.pPlan = pPlan;
    });
  }
  if (bBatch) {
    const HostNamedBatch* pConverted = aBindValues.front().Value.get<HostNamedBatch>();
    if (!pConverted || !pConverted->rows) return aLists;
    const std::shared_ptr<NamedBatchRows>& pRows = pConverted->rows;
    if (pRows->size() == 0) return aLists;
    LoadExecutionValues values(*pRows);
    return dealBatch(pRows->size(), pRows->columns(), &values, [&](DealtRows& d) { d.source = pRows; });
  }
  if (aBindValues.size() != n) return makeDriverError(m_controlSession.get(), {}, Rep2(E_514, aBindValues.size(), n));
  LoadExecutionValues values(aBindValues);
  if (qm::Error e = firstExecutionCheck(&values)) return e;
  if (!m_asWarningsAtTypeCast.empty()) return std::vector<DealtRows>(nSessions);
  if (m_nRushfillConIndex >= nSessions) m_nRushfillConIndex = 0;
  std::vector<NamedValue>& list = aLists[m_nRushfillConIndex].aSingle;
  for (const NamedValue& v : aBindValues) list.push_back(v);
  list.push_back(NamedValue{"", static_cast<std::int64_t>(n + 1),
                            HostValue(rowNumberValue(static_cast<std::uint32_t>(m_nCurrentRowNumber + 1)))});
  ++m_nCurrentRowNumber;
  m_nRushfillConIndex = (m_nRushfillConIndex + 1) % nSessions;
  return aLists;
}

namespace {

// The context of the clean-up after a failure: the caller's may have ended
// (a cancel, the request timeout), the release still gets a bounded time.
qm::ScopedTimeout releaseContext(const QuelmarkConnection* appCon) {
  const std::uint32_t uSeconds = appCon && appCon->m_params.M_uRequestTimeout != 0
                                     ? appCon->m_params.M_uRequestTimeout
                                     : kReleaseSeconds;
  return qm::ScopedTimeout(nullptr, std::chrono::seconds(uSeconds));
}

}  // namespace

qm::Error rushfillManagerBase::failPass(const qm::Error& err, const std::vector<bool>& abCut) {
  debug(qm::Sprintf("RushfillManager.failPass: %v", err));
  // A load session that owes an answer has its line cut: no later read can
  // take the stale answer, and no Logoff waits behind it. The others, the
  // control session and the SQL session are logged off.
  for (std::size_t s = 0; s < m_rushfillCon.size() && s < abCut.size(); ++s) {
    auto& c = m_rushfillCon[s];
    if (abCut[s] && c && c->m_socket) closeSocket(*c, true);
  }
  const bool bLoading = m_bRushfilling;
  qm::Error e = concatErrors(err, "Followed by ", closeRushfill());
  const qm::ScopedTimeout bound = releaseContext(m_appCon);
  const qm::ContextPtr& ctx = bound.ctx();
  if (bLoading) {
    // abortRushfill reconnects only while connected; reopen for it.
    qm::Error errConnect = connectRushfill(ctx);
    if (errConnect.IsNil()) {
      e = concatErrors(e, "Followed by ", abortRushfill(ctx));
      e = concatErrors(e, "Followed by ", closeRushfill());
    } else {
      e = concatErrors(e, "Followed by ", errConnect);
    }
  }
  resetLoadState();
  return e;
}

qm::Error rushfillManagerBase::failLoad(const qm::Error& err) {
  if (!m_bConnected) return err;
  debug(qm::Sprintf("RushfillManager.failLoad: %v", err));
  qm::Error e = err;
  {
    const qm::ScopedTimeout bound = releaseContext(m_appCon);
    if (m_bRushfilling) e = concatErrors(e, "Followed by ", abortRushfill(bound.ctx()));
  }
  e = concatErrors(e, "Followed by ", closeRushfill());
  resetLoadState();
  return e;
}

qm::Error rushfillManagerBase::probeLoadHold(const qm::ContextPtr& ctx, bool& bHeld) {
  bHeld = false;
  qm::Error e = exec(m_controlSession, ctx, "SELECT 1 FROM " + m_sTableName + " WHERE 1=2").error();
  if (e && GetErrorCode(e) == kTableHeldByLoad) {
    bHeld = true;
    return {};
  }
  return e;
}

qm::Error rushfillManagerBase::checkTargetEmpty(const qm::ContextPtr& ctx, bool& bDecline) {
  bDecline = false;
  // A table that a load holds: the BEGIN LOADING of this one releases it
  // when its load was interrupted, or is refused while that load lives.
  bool bHeld = false;
  if (qm::Error e = probeLoadHold(ctx, bHeld)) return e;
  if (bHeld) return {};
  auto q = query(m_controlSession, ctx,
                 "{fn quelmark_values_off}LOCKING " + m_sTableName + " FOR ACCESS SELECT TOP 1 1 FROM " + m_sTableName);
  if (!q.ok()) return GetErrorCode(q.error()) == kTableHeldByLoad ? qm::Error() : q.error();
  if (q->aaRows.empty()) return dropRushfillErrorTables(ctx);
  if (m_appRows.m_bTryRushfill) {
    m_asWarnings.push_back(makeDriverWarning(m_appCon, Rep1(E_591, m_sTableName)));
    bDecline = true;
    return {};
  }
  return makeDriverError(m_appCon, {}, Rep1(E_590, m_sTableName));
}

qm::Error rushfillManagerBase::prepareExecution(const qm::ContextPtr& ctx, bool& bDecline) {
  bDecline = false;
  if (qm::Error e = connectRushfill(ctx)) return e;
  if (m_bRushfilling) return {};
  qm::Error e = checkTargetEmpty(ctx, bDecline);
  if (e || bDecline) e = concatErrors(e, "Followed by ", closeRushfill());
  return e;
}

qm::Error rushfillManagerBase::sendPasses(std::vector<std::vector<NamedValue>>& aLists, std::uint64_t& uAccepted,
                                          const qm::ContextPtr& ctx) {
  std::vector<DealtRows> aDealt(aLists.size());
  for (std::size_t s = 0; s < aLists.size(); ++s) {
    std::vector<NamedValue>& l = aLists[s];
    const HostNamedBatch* nb = l.size() == 1 ? l.front().Value.get<HostNamedBatch>() : nullptr;
    if (nb && nb->rows) {
      aDealt[s].source = nb->rows;
      aDealt[s].uCount = nb->rows->size();
      aDealt[s].bNumbered = true;
    } else {
      aDealt[s].aSingle = std::move(l);
    }
    l.clear();
  }
  return sendPasses(aDealt, uAccepted, ctx);
}

qm::Error rushfillManagerBase::sendPasses(std::vector<DealtRows>& aDealt, std::uint64_t& uAccepted,
                                          const qm::ContextPtr& ctx) {
  // Per session: its single row, or its share of a batch with the position
  // of the first row not yet sent and how many rows the next pass offers
  // (doubled while every offered row fits, else what fitted), so that a pass
  // copies about what one request carries, never the whole remainder.
  struct Pending {
    DealtRows* d = nullptr;
    std::size_t next = 0;
    std::size_t window = 1024;
    std::vector<NamedValue> pass;
    std::size_t nOffered = 0;  // rows offered by the pass (0: no request)
    std::int64_t nFitted = 0;  // as the session's m_nRushfillCurrentRow: 0 when every offered row fitted
    bool done() const { return d->aSingle.empty() && (!(d->source || d->pPlan) || next >= d->uCount); }
  };
  std::vector<Pending> aPending(aDealt.size());
  for (std::size_t s = 0; s < aDealt.size(); ++s) aPending[s].d = &aDealt[s];
  // The row being copied into a pass: its values and its number.
  std::vector<QuelmarkValue> aRow;
  // Rows [first, last) of a session's share as a batch of their own.
  auto passRows = [&aRow](const DealtRows& d, std::size_t first, std::size_t last) {
    const NamedBatchRows& src = *d.source;
    if (d.bNumbered) {
      // A pass that offers every row of the session sends its batch itself.
      if (first == 0 && last == src.size()) return d.source;
      return std::make_shared<NamedBatchRows>(src.copyRows(first, last));
    }
    auto out = std::make_shared<NamedBatchRows>(src.columns() + 1);
    out->reserve(last - first);
    for (std::size_t k = first; k < last; ++k) {
      const auto row = src[d.uFirst + k * d.uStride];
      aRow.assign(row.begin(), row.end());
      aRow.push_back(rowNumberValue(d.uFirstNumber + static_cast<std::uint32_t>(k * d.uStride)));
      out->addRow(aRow);
    }
    return out;
  };
  // Rows [first, last) of a session's share of a bind block: the data
  // parcels of those that fit into one request of the session (its request
  // limit less the response-size parcel), written from the block into the
  // session's next request. Returns how many fitted.
  auto passBlockRows = [](const DealtRows& d, std::size_t first, std::size_t last, QuelmarkConnection& con) {
    const std::uint32_t uLimit = std::min<std::uint32_t>(con.m_params.M_uMaxMessageBodySize,
                                                         con.m_config.M_uMaxRequestSizeInBytes);
    std::uint64_t uLeft = uLimit > 6 ? uLimit - 6u : 0u;
    Bytes& out = con.m_abyRushfillDataParcels;
    out.clear();
    std::size_t uRoom = 0;
    std::size_t last2 = first;
    for (; last2 < last; ++last2) {
      const std::size_t n = loadDataParcelSize(*d.pPlan, d.uFirst + last2 * d.uStride);
      if (n > uLeft) break;
      uLeft -= n;
      uRoom += n;
    }
    out.resize(uRoom);  // zero-filled: the parcels' null cells and bits
    std::uint8_t* w = out.data();
    for (std::size_t k = first; k < last2; ++k)
      w = writeLoadDataParcel(*d.pBlock, *d.pPlan, d.uFirst + k * d.uStride,
                              d.uFirstNumber + static_cast<std::uint32_t>(k * d.uStride), false, w);
    return last2 - first;
  };
  for (;;) {
    bool bAny = false;
    for (std::size_t s = 0; s < aPending.size(); ++s) {
      Pending& p = aPending[s];
      p.pass.clear();
      p.nOffered = 0;
      if (p.done()) continue;
      bAny = true;
      if (!p.d->aSingle.empty()) {
        p.pass = p.d->aSingle;
        p.nOffered = 1;
      } else if (p.d->pPlan) {
        const std::size_t last = std::min(p.d->uCount, p.next + p.window);
        p.nOffered = last - p.next;
        const std::size_t nPlaced = passBlockRows(*p.d, p.next, last, *m_rushfillCon[s]);
        if (nPlaced == 0) {
          // A load row that no request can carry is refused, never dropped.
          m_rushfillCon[s]->m_abyRushfillDataParcels.clear();
          const std::uint32_t uLimit = std::min<std::uint32_t>(m_rushfillCon[s]->m_params.M_uMaxMessageBodySize,
                                                               m_rushfillCon[s]->m_config.M_uMaxRequestSizeInBytes);
          m_rushfillCon[s]->m_nRushfillCurrentRow = -1;
          return failPass(
              ownSessionError(formatError({}, "A bulk-load row does not fit into a request of at most %v bytes", uLimit)),
              std::vector<bool>(aPending.size(), false));
        }
        p.nFitted = nPlaced == p.nOffered ? 0 : static_cast<std::int64_t>(nPlaced);
      } else {
        const std::size_t last = std::min(p.d->uCount, p.next + p.window);
        p.nOffered = last - p.next;
        p.pass.push_back(NamedValue{"", 1, HostValue(HostNamedBatch{passRows(*p.d, p.next, last)})});
      }
    }
    if (!bAny) return {};
    // The sessions that owe an answer, and the one that failed (its state is
    // not known): their lines are cut when a pass fails.
    std::vector<bool> abOwes(aPending.size(), false);
    for (std::size_t s = 0; s < aPending.size(); ++s) {
      if (aPending[s].nOffered == 0) continue;
      auto r = exec(m_rushfillCon[s], ctx, "{fn quelmark_provide(request_scope_send_only)}", aPending[s].pass);
      abOwes[s] = true;
      if (!r.ok()) return failPass(r.error(), abOwes);
      if (!aPending[s].d->pPlan) aPending[s].nFitted = m_rushfillCon[s]->m_nRushfillCurrentRow;
    }
    for (std::size_t s = 0; s < aPending.size(); ++s) {
      if (aPending[s].nOffered == 0) continue;
      auto r = exec(m_rushfillCon[s], ctx, "{fn quelmark_provide(request_scope_receive_only)}");
      if (!r.ok()) return failPass(r.error(), abOwes);
      abOwes[s] = false;
      uAccepted += static_cast<std::uint64_t>(std::max<std::int64_t>(0, *r));
    }
    for (Pending& p : aPending) {
      if (p.nOffered == 0) continue;
      if (!p.d->aSingle.empty()) {
        p.d->aSingle.clear();
        continue;
      }
      const std::int64_t nFitted = p.nFitted;
      if (nFitted < 1) {
        p.next += p.nOffered;
        p.window *= 2;
      } else {
        p.next += static_cast<std::size_t>(nFitted);
        p.window = static_cast<std::size_t>(nFitted) + static_cast<std::size_t>(nFitted) / 8 + 1;
      }
      p.pass.clear();
    }
  }
}

qm::Error rushfillManagerBase::executeInsert(QuelmarkRows& rows, std::vector<NamedValue>& aBindValues,
                                             const qm::ContextPtr& ctx) {
  TraceScope trace(traceOn(), qm::SourceLocation::Current());
  if (trace) trace.Enter(qm::Sprintf("RushfillManager.executeInsert table=%v", m_sTableName));
  if (m_appCon->m_bAutoCommit) m_bSaveErrorsWarnings = true;
  m_bDeclined = false;
  const std::uint64_t uEarlier = m_bRushfilling ? m_uNumTotalRowsSent : 0;
  std::uint64_t uToSend = 1;
  std::uint64_t uAccepted = 0;
  const qm::Error err = executionFailure(loadValues(rows, aBindValues, ctx, uToSend, uAccepted), uEarlier);
  if (trace)
    trace.Leave(qm::Sprintf("RushfillManager.executeInsert table=%v rowsToSend=%v accepted=%v err=%v", m_sTableName,
                            uToSend, uAccepted, err));
  return err;
}

qm::Error rushfillManagerBase::loadValues(QuelmarkRows& rows, std::vector<NamedValue>& aBindValues,
                                          const qm::ContextPtr& ctx, std::uint64_t& uToSend,
                                          std::uint64_t& uAccepted) {
  const bool bBlock = takesBlock(rows, aBindValues);
  if (aBindValues.empty() && !bBlock) return makeDriverError(m_appCon, {}, E_512);
  if (bBlock) {
    // A planned block holds two rows or more: a batch.
    m_bBatchInsert = true;
    uToSend = rows.m_pLoadPlan->m_aRows.size();
  } else {
    const HostValue& v0 = aBindValues.front().Value;
    m_bBatchInsert = v0.get<HostBatch>() != nullptr || v0.get<HostNamedBatch>() != nullptr;
    if (const HostBatch* hb = v0.get<HostBatch>()) uToSend = hb->rows ? hb->rows->size() : 0;
    if (const HostNamedBatch* nb = v0.get<HostNamedBatch>()) uToSend = nb->rows ? nb->rows->size() : 0;
  }
  const std::uint64_t uFirstRow = static_cast<std::uint64_t>(m_nCurrentRowNumber) + 1;
  if (m_bBatchInsert && uToSend == 0) return makeDriverError(m_appCon, {}, E_500);
  bool bDecline = false;
  if (qm::Error e = prepareExecution(ctx, bDecline)) return e;
  if (bDecline) {
    m_bDeclined = true;
    return {};
  }
  auto lists = distributeRows(rows, aBindValues, ctx);
  if (!lists.ok()) return lists.error();
  if (!m_asWarningsAtTypeCast.empty()) return {};
  if (qm::Error e = beginRushfill(ctx)) return e;
  if (qm::Error e = sendPasses(*lists, uAccepted, ctx)) return e;
  return finishExecution(rows, uToSend, uAccepted, uFirstRow, ctx);
}

qm::Error rushfillManagerBase::executionFailure(const qm::Error& err, std::uint64_t uEarlierRows) {
  // A failure that left the load begun: it goes on, and a commit ends it.
  if (!err || m_bRushfilling) return err;
  // The application's own line was lost (a request of the load on it failed,
  // or it went meanwhile): the connection is dead and says so, and the load
  // goes with it.
  // (Failures of the manager's own sessions never match the bad-connection
  // sentinel: ownSessionError.)
  if (err.Is(qm::ErrBadConnection())) return err;
  if (m_appCon && !m_appCon->m_socket) return makeBadConnectionError(m_appCon, err, E_301);
  // A release that failed once its END LOADING was sent may have left the
  // rows in the table: the outcome is unknown.
  if (std::exchange(m_bReleaseUnsure, false)) return makeDriverError(m_appCon, err, Rep1(E_593, m_sTableName));
  if (uEarlierRows > 0) {
    m_bDiscardNotice = true;
    m_uDiscardedRows = uEarlierRows;
    return makeDriverError(m_appCon, err, Rep2(E_595, m_sTableName, uEarlierRows));
  }
  if (GetSQLState(err).rfind("08", 0) == 0) return makeDriverError(m_appCon, err, Rep1(E_594, m_sTableName));
  return err;
}

qm::Error rushfillManagerBase::finishExecution(QuelmarkRows& rows, std::uint64_t uToSend, std::uint64_t uAccepted,
                                               std::uint64_t uFirstRow, const qm::ContextPtr& ctx) {
  qm::Error errKept;
  if (uAccepted != uToSend && m_appRows.m_bManageErrorTables) {
    errKept = verifyRushfillErrorTable1RowCount(uToSend - std::min(uAccepted, uToSend), uFirstRow, ctx);
    if (errKept.IsNil()) errKept = selectRushfillErrorTable1Rows(uToSend, uAccepted, uFirstRow, ctx);
  }
  m_uNumTotalRowsSent += uAccepted;
  rows.m_uActivityCount = uAccepted;
  if (m_appCon->m_bAutoCommit) {
    m_bAlreadyAutoCommitted = true;
    // A cancel or a time-out that stopped the report of rejected rows stops
    // the load too: it is released, never committed behind a failure.
    if (errKept && ctx && ctx->Done()) return failLoad(errKept);
    errKept = concatErrors(errKept, "Followed by ", endRushfill(ctx));
  }
  return errKept;
}

// ---------------------------------------------------------------- error tables

qm::Error rushfillManagerBase::verifyRushfillErrorTable1RowCount(std::uint64_t uExpected, std::uint64_t uFirstRow,
                                                                 const qm::ContextPtr& ctx) {
  const std::string sQuery = "{fn quelmark_values_off}LOCKING " + m_sTableNameErr1 + " FOR ACCESS " +
                             "SELECT CAST(COUNT(*) AS BIGINT) FROM " + m_sTableNameErr1 +
                             " WHERE CAST(SUBSTRING(DataParcel FROM BYTES(DataParcel) - 3 FOR 4) AS BYTE(4)) >= '" +
                             rowNumberHex(uFirstRow) + "'xb";
  std::uint64_t uObtained = 0;
  for (std::uint32_t uAttempt = 1; uObtained != uExpected; ++uAttempt) {
    if (m_appRows.m_uErrorQueryCount < uAttempt)
      return makeDriverError(m_quelCon.get(), {}, Rep3(E_517, uExpected, uObtained, m_sTableNameErr1));
    debug(qm::Sprintf("RushfillManager.verifyRushfillErrorTable1RowCount %v attempt=%v", m_sTableNameErr1, uAttempt));
    if (uAttempt > 1 && m_appRows.m_uErrorQueryInterval > 0) {
      const auto d = std::chrono::milliseconds(m_appRows.m_uErrorQueryInterval);
      if (ctx && ctx->WaitFor(d)) return ctx->Err();
      if (!ctx) threadSleep(hasLog(m_appCon, LOG_TIMING), d);
    }
    auto q = query(m_quelCon, ctx, sQuery);
    if (!q.ok()) return q.error();
    for (const auto& row : q->aaRows) {
      if (row.empty()) continue;
      if (const auto* p = row[0].Get<std::int64_t>()) uObtained = static_cast<std::uint64_t>(*p);
    }
  }
  return {};
}

namespace {

std::uint32_t bigEndian32(const qm::dbi::Value& v) {
  const std::vector<std::uint8_t>* p = v.Get<std::vector<std::uint8_t>>();
  if (!p || p->size() < 4) return 0;
  return (std::uint32_t{(*p)[0]} << 24) | (std::uint32_t{(*p)[1]} << 16) | (std::uint32_t{(*p)[2]} << 8) | (*p)[3];
}

std::int64_t integerOf(const qm::dbi::Value& v) {
  if (const auto* p = v.Get<std::int32_t>()) return *p;
  if (const auto* p = v.Get<std::int64_t>()) return *p;
  if (const auto* p = v.Get<std::int16_t>()) return *p;
  return 0;
}

}  // namespace

namespace {

// The errors list of a load's rejected rows, its texts made when it is read:
// a load of a million rejected rows keeps what each row's text is made of,
// not a million texts with their stack lines. Every row's error is made at
// one place, so the error made there for the first row lends its stack
// lines to all of them.
class RejectedRowsList : public RowErrorList::Source {
 public:
  RejectedRowsList(SessionTag tag, qm::Error errFirst)
      : m_sVersion(GetVersionNumber()), m_uSession(tag.uSessionNumber), m_errFirst(std::move(errFirst)) {}

  void ForEach(const std::function<void(std::string_view)>& each) const override {
    const std::string_view sStack = stackLinesOf(m_errFirst);
    const SessionTag tag(0, m_uSession, nullptr, {});
    std::string text;
    for (std::size_t i = 0; i < Size(); ++i) {
      text = head(i, tag);
      text += sStack;
      each(text);
    }
  }

 protected:
  // The text of row i before its stack lines.
  virtual std::string head(std::size_t i, SessionTag tag) const = 0;

  const std::string m_sVersion;

 private:
  const std::uint32_t m_uSession;
  const qm::Error m_errFirst;
};

// A row of the first error table: the database's error code, the column it
// names, and the row's number among the load's rows.
struct ErrorTable1Row {
  std::uint16_t uCode = 0;
  std::int64_t nRow = 0;
  std::string sColumn;
};

// The first error table's rows: M_001, or M_000 for a batch, as the
// database's error.
class ErrorTable1List final : public RejectedRowsList {
 public:
  ErrorTable1List(SessionTag tag, qm::Error errFirst, std::vector<ErrorTable1Row> aRows, bool bBatch,
                  std::uint64_t uFailed, std::uint64_t uToSend)
      : RejectedRowsList(tag, std::move(errFirst)),
        m_aRows(std::move(aRows)),
        m_bBatch(bBatch),
        m_uFailed(uFailed),
        m_uToSend(uToSend) {}

  std::size_t Size() const override { return m_aRows.size(); }

  static std::string Message(const ErrorTable1Row& r, bool bBatch, std::uint64_t uFailed, std::uint64_t uToSend) {
    if (bBatch) return Rep5(M_000, uFailed, uToSend, r.nRow, r.uCode, r.sColumn).Message();
    return Rep2(M_001, r.uCode, r.sColumn).Message();
  }

 private:
  std::string head(std::size_t i, SessionTag tag) const override {
    const ErrorTable1Row& r = m_aRows[i];
    return databaseErrorHead(m_sVersion, tag, r.uCode, 0, Message(r, m_bBatch, m_uFailed, m_uToSend));
  }

  const std::vector<ErrorTable1Row> m_aRows;
  const bool m_bBatch;
  const std::uint64_t m_uFailed;
  const std::uint64_t m_uToSend;
};

// The second error table's rows as the database answered them: E_519 with
// each row's values (texts, and byte arrays as a dump).
class ErrorTable2List final : public RejectedRowsList {
 public:
  ErrorTable2List(SessionTag tag, qm::Error errFirst, std::int64_t nCount, std::string sTable,
                  std::vector<std::string> asColumns, std::vector<std::vector<qm::dbi::Value>> aaRows)
      : RejectedRowsList(tag, std::move(errFirst)),
        m_nCount(nCount),
        m_sTable(std::move(sTable)),
        m_asColumns(std::move(asColumns)),
        m_aaRows(std::move(aaRows)) {}

  std::size_t Size() const override { return m_aaRows.size(); }

  static std::string Data(const std::vector<std::string>& asColumns, const std::vector<qm::dbi::Value>& row) {
    constexpr std::size_t kCap = 64000;
    std::string sData;
    bool bAfterBytes = false;
    for (std::size_t c = 0; c < row.size(); ++c) {
      const std::string sName = c < asColumns.size() ? asColumns[c] : std::string();
      const qm::dbi::Value& v = row[c];
      if (!bAfterBytes) sData += "\n";
      const std::vector<std::uint8_t>* pb = v.Get<std::vector<std::uint8_t>>();
      if (pb) {
        const std::size_t nDump = std::min(pb->size(), kCap);
        sData += sName + qm::Sprintf(": byte array length=%v bytes, dump length=%v bytes", pb->size(), nDump) + "\n";
        sData += canonicalHexDump(std::span<const std::uint8_t>(pb->data(), nDump));
        bAfterBytes = true;
        continue;
      }
      bAfterBytes = false;
      std::string sText;
      if (const std::string* ps = v.Get<std::string>()) {
        sText = *ps;
      } else {
        sText = qm::Sprintf("%v", v);
      }
      sData += sName + "=";
      if (sText.size() > kCap) {
        sData += sText.substr(0, kCap) + qm::Sprintf(" (only showing string length %v of %v)", kCap, sText.size());
      } else {
        sData += sText;
      }
    }
    return sData;
  }

 private:
  std::string head(std::size_t i, SessionTag tag) const override {
    return driverErrorHead(m_sVersion, tag,
                           Rep4(E_519, m_nCount, m_sTable, static_cast<std::int64_t>(i) + 1,
                                Data(m_asColumns, m_aaRows[i])));
  }

  const std::int64_t m_nCount;
  const std::string m_sTable;
  const std::vector<std::string> m_asColumns;
  const std::vector<std::vector<qm::dbi::Value>> m_aaRows;
};

}  // namespace

qm::Error rushfillManagerBase::selectRushfillErrorTable1Rows(std::uint64_t uToSend, std::uint64_t uAccepted,
                                                             std::uint64_t uFirstRow, const qm::ContextPtr& ctx) {
  const std::string sQuery =
      "{fn quelmark_values_off}LOCKING " + m_sTableNameErr1 + " FOR ACCESS" + " SELECT ErrorCode" +
      ", ErrorFieldName" + ", CAST(SUBSTRING(DataParcel FROM BYTES(DataParcel) - 3 FOR 4) AS BYTE(4)) AS RowNumber" +
      " FROM " + m_sTableNameErr1 + " WHERE RowNumber >= '" + rowNumberHex(uFirstRow) + "'xb" + " ORDER BY RowNumber";
  auto q = query(m_quelCon, ctx, sQuery);
  if (!q.ok()) return q.error();
  const std::uint64_t uFailed = uToSend - std::min(uAccepted, uToSend);
  std::vector<ErrorTable1Row> aRows;
  aRows.reserve(q->aaRows.size());
  qm::Error errFirst;
  for (const auto& row : q->aaRows) {
    if (row.size() < 3) continue;
    std::string sField;
    if (const std::string* ps = row[1].Get<std::string>()) sField = ps->size() >= 2 ? ps->substr(2) : std::string();
    const std::uint32_t uRow = bigEndian32(row[2]);
    ErrorTable1Row r{static_cast<std::uint16_t>(integerOf(row[0])),
                     static_cast<std::int64_t>(uRow) - static_cast<std::int64_t>(uFirstRow) + 1,
                     m_sTableName + "." + quoteIdentifier(sField)};
    if (!errFirst) {
      const std::string sMsg = ErrorTable1List::Message(r, m_bBatchInsert, uFailed, uToSend);
      errFirst = formatDatabaseError(m_quelCon.get(), {}, r.uCode, 0, sMsg);
    }
    aRows.push_back(std::move(r));
  }
  m_appCon->m_mapRequestToErrors[m_appRows.m_sNativeSQL] = RowErrorList(std::make_shared<ErrorTable1List>(
      m_quelCon.get(), std::move(errFirst), std::move(aRows), m_bBatchInsert, uFailed, uToSend));
  return {};
}

qm::Result<std::int64_t> rushfillManagerBase::getRushfillErrorTable2RowCount(const qm::ContextPtr& ctx) {
  auto q = query(m_controlSession, ctx,
                 "{fn quelmark_values_off}LOCKING " + m_sTableNameErr2 + " FOR ACCESS SELECT CAST(COUNT(*) AS BIGINT) FROM " +
                     m_sTableNameErr2);
  if (!q.ok()) return q.error();
  std::int64_t n = -1;
  for (const auto& row : q->aaRows)
    if (!row.empty()) n = integerOf(row[0]);
  return n;
}

qm::Error rushfillManagerBase::selectRushfillErrorTable2Rows(std::int64_t nCount, const qm::ContextPtr& ctx) {
  auto q = query(m_controlSession, ctx,
                 "{fn quelmark_values_off}LOCKING " + m_sTableNameErr2 + " FOR ACCESS SELECT * FROM " + m_sTableNameErr2);
  if (!q.ok()) return q.error();
  qm::Error errFirst;
  if (!q->aaRows.empty())
    errFirst = makeDriverError(m_controlSession.get(), {},
                               Rep4(E_519, nCount, m_sTableNameErr2, 1, ErrorTable2List::Data(q->asColumns, q->aaRows[0])));
  m_appCon->m_mapRequestToErrors[m_appRows.m_sNativeSQL] =
      RowErrorList(std::make_shared<ErrorTable2List>(m_controlSession.get(), std::move(errFirst), nCount,
                                                     m_sTableNameErr2, std::move(q->asColumns), std::move(q->aaRows)));
  return {};
}

qm::Error rushfillManagerBase::selectRushfillErrorTable2(const qm::ContextPtr& ctx) {
  auto n = getRushfillErrorTable2RowCount(ctx);
  if (!n.ok()) return n.error();
  if (*n != 0) return selectRushfillErrorTable2Rows(*n, ctx);
  return {};
}

void rushfillManagerBase::resetLoadState() {
  m_bRushfilling = false;
  m_bCheckRushfillErrorTable2 = false;
  m_uNumTotalRowsSent = 0;
  m_nCurrentRowNumber = 0;
}

qm::Error rushfillManagerBase::endRushfill(const qm::ContextPtr& ctx) {
  m_bCommittedAtLastEnd = false;
  m_bEndUnknownAtLastEnd = false;
  if (!(m_bConnected && m_bRushfilling)) return {};
  TraceScope trace(traceOn(), qm::SourceLocation::Current());
  if (trace) trace.Enter(qm::Sprintf("RushfillManager.endRushfill table=%v", m_sTableName));
  // Rows the application was told of by executions before this commit.
  const std::uint64_t uReported = m_bAlreadyAutoCommitted ? 0 : m_uNumTotalRowsSent;
  qm::Error err = exec(m_controlSession, ctx, "{fn quelmark_rpo(E)}CHECKPOINT LOADING END").error();
  if (err.IsNil()) err = exec(m_controlSession, ctx, "{fn quelmark_commit}").error();
  // The control session's transaction for END LOADING is opened here, under
  // the caller's context: a failure before END LOADING leaves its send
  // undone, and the load is released.
  if (err.IsNil() && m_controlSession && !m_controlSession->m_bAutoCommit && !m_controlSession->m_bInTransaction)
    err = ownSessionError(executeSessionCommand(*m_controlSession, ctx, "{fn quelmark_bypass_tx_commands}BT"));
  // END LOADING is the commit: a cancel of the caller cannot undo it once it
  // is sent, so its answer is awaited under a bounded context of its own.
  const qm::ScopedTimeout bound = releaseContext(m_appCon);
  const qm::ContextPtr& ctxEnd = bound.ctx();
  bool bSent = false;
  std::int64_t nLoaded = 0;
  if (err.IsNil()) {
    bSent = true;
    auto loaded = exec(m_controlSession, ctxEnd, "{fn quelmark_rpo(E)}END LOADING");
    if (loaded.ok()) nLoaded = *loaded;
    else err = loaded.error();
  }
  if (err && bSent && !isDatabaseError(err)) {
    // No answer: the rows may be in the table. Nothing is released (that
    // would empty the table of committed rows); the control session, which
    // owes the answer, has its line cut, the other sessions are logged off.
    cutIfAnswerOwed(m_controlSession, err);
    err = makeDriverError(m_appCon, err, Rep1(E_593, m_sTableName));
    err = concatErrors(err, "Followed by ", closeRushfill());
    m_bEndUnknownAtLastEnd = true;
  } else if (err) {
    // Refused, or not sent: nothing of the load is in the table, and it is
    // released. After a cancel or a time-out the release still gets its
    // bounded time. The release's own END LOADING puts the rows in before
    // its DELETE takes them out again: a release that failed in between
    // leaves the outcome unknown.
    cutIfAnswerOwed(m_controlSession, err);
    err = concatErrors(err, "Followed by ", abortRushfill(ctx && ctx->Done() ? ctxEnd : ctx));
    err = concatErrors(err, "Followed by ", closeRushfill());
    if (std::exchange(m_bReleaseUnsure, false)) {
      err = makeDriverError(m_appCon, err, Rep1(E_593, m_sTableName));
    } else if (uReported > 0) {
      // Told by the request that ended the load, and by the commit of the
      // transaction it waited in when that transaction goes on.
      m_bDiscardNotice = true;
      m_uDiscardedRows = uReported;
      err = makeDriverError(m_appCon, err, Rep2(E_595, m_sTableName, uReported));
    } else if (GetSQLState(err).rfind("08", 0) == 0) {
      err = makeDriverError(m_appCon, err, Rep1(E_594, m_sTableName));
    }
  } else {
    const auto uLoaded = static_cast<std::uint64_t>(std::max<std::int64_t>(0, nLoaded));
    if (uLoaded != m_uNumTotalRowsSent)
      m_asWarnings.push_back(makeDriverWarning(
          m_controlSession.get(),
          Rep4(E_518, static_cast<std::int64_t>(m_uNumTotalRowsSent) - static_cast<std::int64_t>(uLoaded),
               m_sTableName, m_uNumTotalRowsSent, uLoaded)));
    finishCommittedLoad();
    m_bCommittedAtLastEnd = true;
  }
  resetLoadState();
  if (trace) trace.Leave(qm::Sprintf("RushfillManager.endRushfill err=%v", err));
  return err;
}

void rushfillManagerBase::finishCommittedLoad() {
  // The rows are in the table: whatever fails from here on is told as a
  // warning of the manager, and the sessions are closed. The steps get a
  // bounded time of their own, whatever the caller's context does.
  const qm::ScopedTimeout bound = releaseContext(m_appCon);
  const qm::ContextPtr& ctxEnd = bound.ctx();
  auto warn = [this](const qm::Error& e) {
    if (e) m_asWarnings.push_back(e.Text());
  };
  auto step = [&](const std::string& sText) {
    qm::Error e = exec(m_controlSession, ctxEnd, sText).error();
    cutIfAnswerOwed(m_controlSession, e);
    warn(e);
    return e.IsNil();
  };
  if (step("{fn quelmark_commit}") && step("{fn quelmark_nativesql}{fn quelmark_autocommit_on}") &&
      m_appRows.m_bManageErrorTables) {
    qm::Error errReport = selectRushfillErrorTable2(ctxEnd);
    // Every load of the table names the same error tables: another load's
    // clean-up may have dropped them already, and then there is nothing to
    // report.
    if (errReport && GetErrorCode(errReport) == 3807) errReport = {};
    cutIfAnswerOwed(m_controlSession, errReport);
    warn(errReport);
    if (errReport.IsNil() || isDatabaseError(errReport)) {
      qm::Error errDrop = dropRushfillErrorTables(ctxEnd);
      cutIfAnswerOwed(m_controlSession, errDrop);
      warn(errDrop);
    }
  }
  warn(closeRushfill());
}

qm::Error rushfillManagerBase::abortRushfill(const qm::ContextPtr& ctx) {
  if (!m_bConnected) return {};
  TraceScope trace(traceOn(), qm::SourceLocation::Current());
  if (trace) trace.Enter(qm::Sprintf("RushfillManager.abortRushfill table=%v loading=%v", m_sTableName, m_bRushfilling));
  m_bReleaseUnsure = false;
  qm::Error err = [&]() -> qm::Error {
    const bool bLoading = m_bRushfilling;
    bool bLocked = false;
    if (bLoading) {
      if (qm::Error e = closeRushfill()) return e;
      if (qm::Error e = connectRushfill(ctx)) return e;
    } else if (qm::Error e = probeLoadHold(ctx, bLocked)) {
      return e;
    }
    qm::Error errSaved;
    // A free table with no load of this manager: nothing to release (the
    // error tables there are another load's, or were dropped by the check
    // of the target before this load).
    if (!bLoading && !bLocked) return {};
    constexpr const char* kEndLoading = "{fn quelmark_rpo(E)}END LOADING";
    for (const char* s : {"{fn quelmark_nativesql}{fn quelmark_autocommit_on}", "",
                          "{fn quelmark_nativesql}{fn quelmark_autocommit_off}", kEndLoading,
                          "{fn quelmark_commit}", "{fn quelmark_nativesql}{fn quelmark_autocommit_on}"}) {
      const std::string sText = *s ? std::string(s) : m_sBeginLoading;
      // From END LOADING on, this load's rows are in the table until the
      // DELETE below has run; an END LOADING the database refused moved
      // none of them (the load still holds the table).
      if (bLoading && s == kEndLoading) m_bReleaseUnsure = true;
      if (auto e = exec(m_controlSession, ctx, sText); !e.ok()) {
        if (s == kEndLoading && isDatabaseError(e.error())) m_bReleaseUnsure = false;
        return e.error();
      }
    }
    if (m_bCheckRushfillErrorTable2 && !bLocked) errSaved = selectRushfillErrorTable2(ctx);
    auto del = exec(m_controlSession, ctx, "{fn quelmark_rpo(E)}DELETE " + m_sTableName + " ALL");
    if (!del.ok()) return concatErrors(errSaved, "Followed by ", del.error());
    m_bReleaseUnsure = false;
    return concatErrors(errSaved, "Followed by ", dropRushfillErrorTables(ctx));
  }();
  if (trace) trace.Leave(qm::Sprintf("RushfillManager.abortRushfill err=%v", err));
  return err;
}

qm::Error rushfillManagerBase::rollbackRushfill(const qm::ContextPtr& ctx) {
  // A discard notice stays: the request layer drops it once the rollback of
  // its transaction ran (a ROLLBACK text refused before it ran leaves the
  // transaction open).
  if (!(m_bConnected && m_bRushfilling)) return {};
  qm::Error err = abortRushfill(ctx);
  // The release's own END LOADING puts the rows in until its DELETE takes
  // them out: a rollback that failed in between (a cancel, a lost line)
  // leaves the outcome unknown, and says so.
  if (std::exchange(m_bReleaseUnsure, false)) err = makeDriverError(m_appCon, err, Rep1(E_593, m_sTableName));
  if (err.IsNil()) err = closeRushfill();
  resetLoadState();
  return err;
}

qm::Error rushfillManagerBase::rollbackWithTransaction(const qm::ContextPtr& ctx) {
  if (!(m_bConnected && m_bRushfilling)) return {};
  const std::uint64_t uReported = reportedRows();
  qm::Error err = rollbackRushfill(ctx);
  // A release that failed may have left the rows in, or the table held.
  if (err) return concatErrors(err, "Followed by ", formatError({}, "%v", Rep2(M_021, m_sTableName, uReported).Message()));
  // Told by the request whose answer ended the transaction: no commit of a
  // later transaction says it again.
  if (uReported == 0) return {};
  return makeDriverError(m_appCon, {}, Rep2(E_595, m_sTableName, uReported));
}

qm::Error rushfillManagerBase::takeDiscardNotice() {
  if (!std::exchange(m_bDiscardNotice, false)) return {};
  return makeDriverError(m_appCon, {}, Rep2(E_595, m_sTableName, m_uDiscardedRows));
}

bool rushfillManagerBase::takesBlock(QuelmarkRows& rows, std::vector<NamedValue>& aBindValues) const {
  if (!rows.m_pLoadPlan) return false;
  const bool bVector = std::any_of(m_aParamMetadata.begin(), m_aParamMetadata.end(), [](const ColumnMetadata& md) {
    return md.M_uUDTKind == 3 && equalFoldASCII(md.M_sUDTName, "SYSUDTLIB.Vector");
  });
  if (!bVector) return true;
  readBlockIntoValues(rows, aBindValues, nullptr);
  return false;
}

// ---------------------------------------------------------------- creation and the maker

qm::Result<std::shared_ptr<rushfillManager>> makeRushfillManager(QuelmarkRows& rows, const qm::ContextPtr& ctx,
                                                                 std::vector<NamedValue>& aBindValues) {
  std::shared_ptr<rushfillManagerBase> m;
  if (rows.m_fileImporter)
    m = std::make_shared<rushfillManagerFileImport>(rows, rows.m_fileImporter);
  else
    m = std::make_shared<rushfillManagerBase>(rows);
  TraceScope trace(m->traceOn(), qm::SourceLocation::Current());
  if (trace) trace.Enter(qm::Sprintf("RushfillManager.newRushfillManager %v", m->String()));
  bool bStop = false;
  qm::Error err = m->checkRequest(rows, ctx, bStop);
  if (!bStop) {
    if (auto* f = dynamic_cast<rushfillManagerFileImport*>(m.get())) {
      err = f->finishFileCreation();
    } else {
      (void)m->takesBlock(rows, aBindValues);
      err = m->finishCreation(aBindValues);
    }
  }
  if (trace) trace.Leave(qm::Sprintf("RushfillManager.newRushfillManager table=%v err=%v", m->m_sTableName, err));
  if (err) return qm::Result<std::shared_ptr<rushfillManager>>(std::shared_ptr<rushfillManager>(m), err);
  return std::shared_ptr<rushfillManager>(m);
}

namespace {
void installRushfill() { setRushfillManagerMaker(&makeRushfillManager); }
const qm::StartupStep g_installRushfill(qm::StartupStage::DriverRegistration, 2, "bulk loads", &installRushfill);
}  // namespace

}  // namespace quelmarksql
