#include "quelmarksql/request/QuelmarkRows.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <shared_mutex>

#include "platform/Format.h"
#include "platform/Startup.h"
#include "quelmarksql/request/ElicitData.h"
#include "quelmarksql/errors/ErrorUtil.h"
#include "quelmarksql/base/Log.h"
#include "quelmarksql/session/LogonController.h"
#include "quelmarksql/errors/Messages.h"
#include "quelmarksql/session/NetworkIO.h"
#include "quelmarksql/wire/ParcelFlavors.h"
#include "quelmarksql/wire/ProtocolNames.h"
#include "quelmarksql/session/QuelmarkConnection.h"
#include "quelmarksql/driver/QuelmarkDriver.h"
#include "quelmarksql/request/QuelmarkResult.h"
#include "quelmarksql/request/QuelmarkStatement.h"
#include "quelmarksql/codec/RecordDecoder.h"
#include "quelmarksql/wire/StatusParcels.h"
#include "quelmarksql/request/StoredProcedure.h"

namespace quelmarksql {

namespace {

// Statement-error parcel of a batch answer (one per failed row).
constexpr std::uint16_t PCLSTMTERROR_FLAVOR = 192;

std::shared_mutex g_mutexRowsHandles;
std::map<std::uint64_t, std::shared_ptr<QuelmarkRows>> g_mapRowsHandles;

constexpr std::string_view kFakeColumnNames[] = {"NativeSQL",     "RequestNumber", "StatementNumber",
                                                 "ActivityType",  "ActivityCount", "WarningCode",
                                                 "WarningMessage", "ColumnMetadata", "ParameterMetadata"};
constexpr std::string_view kFakeColumnTypeNames[] = {"VARCHAR", "INTEGER", "INTEGER", "SMALLINT", "BIGINT",
                                                     "INTEGER", "VARCHAR", "VARCHAR", "VARCHAR"};
constexpr std::int64_t kFakeColumnLengths[] = {2147483647, 0, 0, 0, 0, 0, 2147483647, 2147483647, 2147483647};
constexpr bool kFakeColumnHasVarLen[] = {true, false, false, false, false, false, true, true, true};
constexpr qm::dbi::Kind kFakeColumnKinds[] = {qm::dbi::Kind::Text,  qm::dbi::Kind::Int32, qm::dbi::Kind::Int32,
                                              qm::dbi::Kind::Int16, qm::dbi::Kind::Int64, qm::dbi::Kind::Int32,
                                              qm::dbi::Kind::Text,  qm::dbi::Kind::Text,  qm::dbi::Kind::Text};

std::string_view trimSpace(std::string_view s) {
  const char* ws = " \t\r\n\f\v";
  const auto b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  const auto e = s.find_last_not_of(ws);
  return s.substr(b, e - b + 1);
}

std::uint16_t cookedFlavorOf(ByteView parcel) {
  if (parcel.size() < 2) return 0;
  return static_cast<std::uint16_t>(getUint16BE(parcel, 0) & 0x7FFF);
}

std::uint16_t flavorAt(const std::vector<ByteView>& a, std::size_t i) {
  return i < a.size() ? cookedFlavorOf(a[i]) : 0;
}

bool isResultSetActivity(std::uint16_t t) {
  switch (t) {
    case 1: case 40: case 49: case 50: case 51: case 105: case 122: case 123: case 152: case 153: case 176:
    case 196: case 197: case 209: case 230: case 246: case 248: case 250:
      return true;
    default:
      return false;
  }
}

bool isMalformed(const qm::Error& err) { return err && (isMalformedResponse(err) || isMalformedParcelError(err)); }

// A failure of the bytes of a response at an operation's boundary.
qm::Error boundaryError(const QuelmarkConnection* con, const Error1Factory& fac, const qm::Error& err) {
  return makeDriverError(con, {}, Rep1(fac, formatStackTrace("", err.Text())));
}

void debugLine(const QuelmarkConnection* con, const std::string& s) {
  if (hasLog(con, LOG_DEBUG)) logMsg(LOG_TAG_DRIVER, "DEBUG", s);
}

void traceLine(const QuelmarkConnection* con, const std::string& s) {
  if (hasLog(con, LOG_TRACE)) logMsg(LOG_TAG_DRIVER, "TRACE", s);
}

}  // namespace

// ---------------------------------------------------------------- helpers

QuelmarkRows::~QuelmarkRows() = default;

bool QuelmarkRows::debugLog() const { return hasLog(m_con, LOG_DEBUG); }

RequestComposeSettings QuelmarkRows::composeSettings() const {
  RequestComposeSettings rs;
  rs.m_sNativeSQL = m_sNativeSQL;
  rs.m_bSendRunStartupParcel = m_bSendRunStartupParcel;
  rs.m_bSendSIP = m_bSendSIP;
  rs.m_bWantSIP = m_bWantSIP;
  rs.m_bUseLOB = m_bUseLOB;
  rs.m_byRPO = m_byRPO;
  rs.m_byLOBSelect = m_byLOBSelect;
  rs.m_byCLOBTranslate = m_byCLOBTranslate;
  rs.m_byAGKR = m_byAGKR;
  rs.m_bUseUDTTransforms = m_bUseUDTTransforms;
  rs.m_bUseArrayTransform = m_bUseArrayTransform;
  rs.m_bFailFast = m_bFailFast;
  rs.m_bWantBigRows = m_bWantBigRows;
  rs.m_bProcessingBatchRequest = m_bProcessingBatchRequest;
  rs.m_uRequestLimit = m_uRequestLimit;
  rs.m_uResponseLimit = m_uResponseLimit;
  return rs;
}

ServerFeatures QuelmarkRows::serverFeatures() const {
  const Config& c = m_con->m_config;
  ServerFeatures f;
  f.M_uVSDSupport = c.M_uVSDSupport;
  f.M_uMaxAvailableBytesInResponseRow = c.M_uMaxAvailableBytesInResponseRow;
  f.M_uXMLDataTypeAndXQuerySupport = c.M_uXMLDataTypeAndXQuerySupport;
  f.M_uQMWMFailFastSupport = c.M_uQMWMFailFastSupport;
  f.M_uArrayDataTypeSupport = c.M_uArrayDataTypeSupport;
  f.M_uExtendedObjectNamesInParcels = c.M_uExtendedObjectNamesInParcels;
  f.M_uStructSupport = c.M_uStructSupport;
  f.M_uTrustedSQLRequestSupport = c.M_uTrustedSQLRequestSupport;
  f.M_uStatementIndependenceSupport = c.M_uStatementIndependenceSupport;
  f.M_uSPDynamicResultSetsSupport = c.M_uSPDynamicResultSetsSupport;
  return f;
}

MetadataSettings QuelmarkRows::metadataSettings() const {
  MetadataSettings s;
  s.con = m_con;
  s.m_bColumnName = m_bColumnName;
  s.m_bColumnType = m_bColumnType;
  s.m_bQuelmarkValues = m_bQuelmarkValues;
  s.m_bLocalCatalog = m_con->m_params.M_bLocalCatalog;
  s.M_uVSDSupport = m_con->m_config.M_uVSDSupport;
  s.bDebugLog = debugLog();
  return s;
}

qm::Result<Bytes> QuelmarkRows::initControlData(std::uint8_t uKind, std::uint32_t uRequestNumber,
                                                std::vector<Bytes> aParcels) {
  QuelmarkConnection& con = *m_con;
  ControlDataSettings cds;
  cds.m_bSessionSupportsRNP = con.m_bSessionSupportsRNP;
  cds.m_bSessionSupportsRedrive = con.m_bSessionSupportsRedrive;
  cds.m_bSessionShouldUseRedrive = con.m_bSessionShouldUseRedrive;
  cds.uRedrive = con.m_params.M_uRedrive;
  cds.uRedriveCapability = databaseCapableOfRedriveLevel(con);
  cds.abyContinueContextBody = m_abyContinueContextBody.empty() ? nullptr : &m_abyContinueContextBody;
  // Token finders belong to the identity-provider logon; a session without
  // them sends no tokens.
  Bytes msg = quelmarksql::initControlData(con, uKind, uRequestNumber, std::move(aParcels), cds);
  if (debugLog())
    debugLine(m_con, qm::Sprintf("initControlData: uControlDataLength=%v", getUint32BE(msg, MSG_OFS_CONTROL_DATA_LEN)));
  return msg;
}

ByteView QuelmarkRows::adoptResponse(Bytes message) {
  // The previous response stays alive for one more exchange: a record being
  // joined may still point into it.
  m_abyPreviousResponse = std::move(m_abyResponse);
  m_abyResponse = std::move(message);
  if (m_abyResponse.size() >= MESSAGE_HEADER_SIZE)
    m_uRequestNumber = getUint32BE(m_abyResponse, MSG_OFS_REQUEST_NUMBER);
  if (m_abyResponse.size() <= MESSAGE_HEADER_SIZE) return {};
  return ByteView(m_abyResponse).subspan(MESSAGE_HEADER_SIZE);
}

std::vector<ByteView> QuelmarkRows::setCurrentResponse(Bytes message) {
  const ByteView abyBody = adoptResponse(std::move(message));
  if (abyBody.empty()) return {};
  return getParcelHeadersFromCurrent(abyBody);
}

std::string QuelmarkRows::String() const {
  const std::string sStmt = m_stmt ? m_stmt->String() : std::string("<nil>");
  return qm::Sprintf("%v rows=%p noex=%v fake=%v freed=%v closed=%v req=%v stmt=%v acttype=%v actcnt=%v params=%v cols=%v",
                     sStmt, static_cast<const void*>(this), m_bNoExecute, m_nFakeState,
                     m_bFreedSpool, m_bClosed, m_uRequestNumber, m_uStatementNumber, m_uActivityType,
                     m_uActivityCount, m_aParamMetadata.size(), m_aColumnMetadata.size());
}

ResultMetadata QuelmarkRows::GetResultMetadata() const {
  ResultMetadata md;
  md.M_uRequestNumber = m_uRequestNumber;
  md.M_uStatementNumber = m_uStatementNumber;
  md.M_uActivityType = m_uActivityType;
  md.M_sActivityName = std::string(activityName(m_uActivityType));
  md.M_uActivityCount = m_uActivityCount;
  md.M_uWarningCode = m_uWarningCode;
  md.M_sWarningMsg = m_sWarningMsg;
  md.M_aColumnMetadata = m_aColumnMetadata;
  md.M_aParamMetadata = m_aParamMetadata;
  return md;
}

bool isAnsiMode(const QuelmarkConnection& con) {
  const std::string& t = con.m_params.M_sTMode;
  return t == "ANSI" || (t == "DEFAULT" && con.m_config.M_sDefaultTransactionSemantics == "A");
}

// ---------------------------------------------------------------- rows table

std::shared_ptr<QuelmarkRows> QuelmarkRowsFromHandle(std::uint64_t uLog, std::uint64_t uRowsHandle) {
  if (uLog & LOG_TRACE)
    logMsg(LOG_TAG_DRIVER, "TRACE", qm::Sprintf("> enter QuelmarkRowsFromHandle uRowsHandle=%v", uRowsHandle));
  std::shared_ptr<QuelmarkRows> rows;
  {
    std::shared_lock<std::shared_mutex> lock(g_mutexRowsHandles);
    auto it = g_mapRowsHandles.find(uRowsHandle);
    if (it != g_mapRowsHandles.end()) rows = it->second;
  }
  if (uLog & LOG_TRACE)
    logMsg(LOG_TAG_DRIVER, "TRACE", qm::Sprintf("< leave QuelmarkRowsFromHandle uRowsHandle=%v", uRowsHandle));
  return rows;
}

void registerRowsHandle(std::uint64_t uRowsHandle, const std::shared_ptr<QuelmarkRows>& rows) {
  if (uRowsHandle == 0) return;
  std::unique_lock<std::shared_mutex> lock(g_mutexRowsHandles);
  g_mapRowsHandles[uRowsHandle] = rows;
}

void unregisterRowsHandle(std::uint64_t uRowsHandle, const QuelmarkRows* rows) {
  if (uRowsHandle == 0) return;
  std::shared_ptr<QuelmarkRows> drop;  // released outside the lock
  std::unique_lock<std::shared_mutex> lock(g_mutexRowsHandles);
  auto it = g_mapRowsHandles.find(uRowsHandle);
  if (it != g_mapRowsHandles.end() && it->second.get() == rows) {
    drop = std::move(it->second);
    g_mapRowsHandles.erase(it);
  }
}

// ---------------------------------------------------------------- export files

std::string getExportFilePathName(const std::string& sPath, std::int64_t n) {
  if (n <= 0 || sPath.empty()) return sPath;
  // Only a "." of the final path component starts an extension.
  const auto slash = sPath.find_last_of('/');
  const auto dot = sPath.find_last_of('.');
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash))
    return qm::Sprintf("%v_%v", sPath, n);
  return qm::Sprintf("%v_%v%v", sPath.substr(0, dot), n, sPath.substr(dot));
}

qm::Result<std::shared_ptr<fileExporter>> createFileExporter(const QuelmarkConnection* con, const std::string& sPath,
                                                             const std::vector<std::string>& asColumnNames,
                                                             const std::string& sFieldSeparator,
                                                             const std::string& sFieldQuote) {
  auto r = newFileExporter(sPath, FILE_TYPE_CSV, sFieldSeparator, sFieldQuote);
  std::shared_ptr<fileExporter> w = r.has_value() ? *r : nullptr;
  if (!r.ok()) {
    qm::Error err = makeDriverError(con, r.error(), Rep2(E_548, writeFileEscFuncName(FILE_TYPE_CSV), sPath));
    return qm::Result<std::shared_ptr<fileExporter>>(w, err);
  }
  if (!w) return w;
  std::vector<HostValue> header;
  for (const auto& s : asColumnNames) header.emplace_back(s);
  qm::Error err = w->exportRecord(header, 0, false);
  return qm::Result<std::shared_ptr<fileExporter>>(w, err);
}

// ---------------------------------------------------------------- value conversions

HostValue hostValueFromDbi(const qm::dbi::Value& v) {
  using K = qm::dbi::Kind;
  switch (v.kind()) {
    case K::Null:
      return HostValue(HostNull{});
    case K::Int8:
      return HostValue(*v.Get<std::int8_t>());
    case K::Int16:
      return HostValue(*v.Get<std::int16_t>());
    case K::Int32:
      return HostValue(*v.Get<std::int32_t>());
    case K::Int64:
      return HostValue(*v.Get<std::int64_t>());
    case K::Float64:
      return HostValue(*v.Get<double>());
    case K::Text:
      return HostValue(*v.Get<std::string>());
    case K::Bytes:
      return HostValue(makeByteSeq(*v.Get<qm::dbi::Bytes>()));
    case K::RawBytes:
      return HostValue(HostRawBytes{makeByteSeq(v.Get<qm::dbi::RawBytes>()->bytes)});
    case K::NullableText: {
      const auto* n = v.Get<qm::dbi::Nullable<std::string>>();
      return HostValue(HostNullString{n->value, n->valid});
    }
    case K::NullableInt64: {
      const auto* n = v.Get<qm::dbi::Nullable<std::int64_t>>();
      return HostValue(HostNullInt64{n->value, n->valid});
    }
    case K::NullableFloat64: {
      const auto* n = v.Get<qm::dbi::Nullable<double>>();
      return HostValue(HostNullFloat64{n->value, n->valid});
    }
    case K::Batch: {
      const auto& b = *v.Get<std::shared_ptr<qm::dbi::Batch>>();
      HostBatchRows rows;
      if (b) {
        rows.reserve(b->size());
        for (const auto& row : *b) {
          std::vector<HostValue> r;
          r.reserve(row.size());
          for (const auto& x : row) r.push_back(hostValueFromDbi(x));
          rows.push_back(std::move(r));
        }
      }
      return HostValue::Batch(std::move(rows));
    }
    case K::Object:
      if (auto qv = v.GetObject<QuelmarkValueObject>()) return HostValue(qv->value());
      return HostValue::Other(v.TypeName());
    default:
      return HostValue::Other(std::string(qm::dbi::KindName(v.kind())));
  }
}

qm::dbi::Value dbiValueFromQuelmark(const QuelmarkValue& v, bool bAsObject) {
  if (bAsObject) return qm::dbi::Value(qm::dbi::ObjectRef(std::make_shared<QuelmarkValueObject>(v)));
  HwValue h = v.AsHwType();
  return std::visit(
      [](auto&& x) -> qm::dbi::Value {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::monostate>) {
          return qm::dbi::Value();
        } else if constexpr (std::is_same_v<T, ByteSeq>) {
          return qm::dbi::Value(x ? qm::dbi::Bytes(*x) : qm::dbi::Bytes());
        } else {
          return qm::dbi::Value(x);
        }
      },
      h);
}

// ---------------------------------------------------------------- dispatch

void QuelmarkRows::processEndRequest(const std::vector<ByteView>& aParcels) {
  if (m_partition == Partition::Console) return;
  if (m_bUseLOB && m_byLOBSelect != 'I') return;
  for (ByteView p : aParcels) {
    if (cookedFlavorOf(p) == PCLENDREQUEST) {
      m_bFreedSpool = true;
      return;
    }
  }
}

void QuelmarkRows::processEndRequest(ByteView abyBody) {
  if (m_partition == Partition::Console) return;
  if (m_bUseLOB && m_byLOBSelect != 'I') return;
  if (hasParcelOfCookedFlavor(abyBody, PCLENDREQUEST)) m_bFreedSpool = true;
}

qm::Error QuelmarkRows::gatherBatchStatementErrors(const std::vector<ByteView>& aParcels) {
  traceLine(m_con, qm::Sprintf("> enter gatherBatchStatementErrors %v", String()));
  qm::Error errResult;
  for (ByteView p : aParcels) {
    const std::uint16_t f = cookedFlavorOf(p);
    if (f == PCLSTMTERROR_FLAVOR) {
      auto d = retrieveErrorParcelDetails(p);
      if (!d) return d.error();
      const std::uint32_t uKey = static_cast<std::uint32_t>(d->uStatementNumber) + m_uBatchSegmentStartRow;
      m_batchStatementErrorMap[uKey] = batchStatementError{d->uErrorCode, d->uErrorInfo, d->sErrorMsg};
    } else if (f == PCLSTMTSTATUS && m_uStatementNumber == 0) {
      auto r = processStatementStatusParcel(*m_con, p);
      if (!r.has_value()) return r.error();
      adoptStatementOutcome(*r);
      errResult = r.error();
    } else if (f == PCLSUCCESS && m_uStatementNumber == 0) {
      auto r = processSuccessParcel(*m_con, p);
      if (!r) return r.error();
      adoptStatementOutcome(*r);
    }
  }
  traceLine(m_con, qm::Sprintf("< leave gatherBatchStatementErrors %v err=%v", String(), errResult));
  return errResult;
}

qm::Error QuelmarkRows::generateBatchErrors(std::int64_t nFirstRow, std::int64_t nLastRow, const qm::Error& errBase) {
  qm::Error err;
  if (!m_bTryRushfill) err = makeDriverError(m_con, errBase, Rep2(E_528, nFirstRow, nLastRow));
  for (std::int64_t r = std::max<std::int64_t>(nFirstRow, 1); r <= nLastRow; ++r) {
    const auto uKey = static_cast<std::uint32_t>(r);
    if (m_batchStatementErrorMap.count(uKey)) continue;
    m_batchStatementErrorMap[uKey] = batchStatementError{529, 0, Rep1(M_004, r).Message()};
  }
  return err;
}

void QuelmarkRows::adoptStatementOutcome(const StatementOutcome& o) {
  m_uStatementNumber = o.uStatementNumber;
  m_uActivityType = o.uActivityType;
  m_uActivityCount = o.uActivityCount;
  m_uWarningCode = o.uWarningCode;
  m_sRawWarningMsg = o.sWarningMsg;
  m_sWarningMsg = o.sFormattedWarning;
}

qm::Error QuelmarkRows::processResponseBundle(const qm::Error& errCause, std::vector<ByteView> aParcels) {
  traceLine(m_con, qm::Sprintf("> enter processResponseBundle %v", String()));
  const bool bConsole = m_partition == Partition::Console;
  const bool bExport = m_partition == Partition::Export;
  if (!bExport) {
    // New lists: a metadata snapshot taken earlier keeps the old ones.
    m_aParamMetadata = {};
    m_aColumnMetadata = {};
    m_asColumnNames = {};
    m_atColumnScanTypes = {};
    touched();
  }
  if (m_bFakeResultSets) m_nFakeState = 1;

  if (m_bProcessingBatchRequest) {
    for (ByteView p : aParcels)
      if (cookedFlavorOf(p) == PCLSTMTERROR_FLAVOR) return gatherBatchStatementErrors(aParcels);
  }

  qm::Error errStatus;
  const std::uint16_t f0 = flavorAt(aParcels, 0);
  switch (f0) {
    case PCLSUCCESS: {
      auto r = processSuccessParcel(*m_con, aParcels[0]);
      if (!r) return r.error();
      adoptStatementOutcome(*r);
      break;
    }
    case PCLFAILURE:
    case PCLERROR: {
      auto d = retrieveErrorParcelDetails(aParcels[0]);
      if (!d) return d.error();
      if (bConsole) m_con->m_bPromptMode = false;
      if (m_bProcessingBatchRequest) {
        const std::uint32_t uKey = static_cast<std::uint32_t>(d->uStatementNumber) + m_uBatchSegmentStartRow;
        m_batchStatementErrorMap[uKey] = batchStatementError{d->uErrorCode, d->uErrorInfo, d->sErrorMsg};
      }
      ErrorParcelResult e = processErrorParcel(*m_con, errCause, aParcels[0]);
      if (isMalformed(e.err)) return e.err;
      m_uStatementNumber = d->uStatementNumber;
      m_uWarningCode = e.uWarningCode;
      m_sRawWarningMsg = e.sWarningMsg;
      m_sWarningMsg = e.sFormattedWarning;
      m_bFreedSpool = true;
      traceLine(m_con, qm::Sprintf("< leave processResponseBundle %v err=%v", String(), e.err));
      return e.err;
    }
    case PCLSTMTSTATUS: {
      auto r = processStatementStatusParcel(*m_con, aParcels[0]);
      if (!r.has_value()) return r.error();
      adoptStatementOutcome(*r);
      errStatus = r.error();
      break;
    }
    default:
      return makeDriverError(m_con, {}, Rep2(E_333, flavorName(f0), f0));
  }

  if (flavorAt(aParcels, 1) == PCLRESULTSET) aParcels.erase(aParcels.begin());
  const std::uint16_t f1 = flavorAt(aParcels, 1);
  const std::uint16_t f2 = flavorAt(aParcels, 2);
  ColumnLists& cols = *this;
  const MetadataSettings ms = metadataSettings();
  qm::Error err;
  switch (f1) {
    case PCLENDSTATEMENT:
      m_abyCurrentParcelHeader = aParcels[1];
      return errStatus;
    case PCLENDREQUEST:
      return errStatus;
    case PCLDATAINFO:
    case PCLDATAINFOX:
      err = parseDataInfoParcel(ms, cols, f1, aParcels[1]);
      if (err) return err;
      m_abyCurrentParcelHeader = aParcels[1];
      break;
    case PCLPREPINFO:
    case PCLPREPINFOX:
      err = parsePrepInfoParcel(ms, cols, f1, aParcels[1]);
      if (err) return err;
      m_abyCurrentParcelHeader = (f2 == PCLDATAINFO || f2 == PCLDATAINFOX) ? aParcels[2] : aParcels[1];
      break;
    default:
      if (f1 == PCLSTATEMENTINFO && f2 == PCLSTATEMENTINFOEND) {
        err = parseStatementInfoParcel(ms, cols, aParcels[1]);
        if (err) return err;
        m_abyCurrentParcelHeader = aParcels[2];
        break;
      }
      if (bConsole) {
        setSingleVarcharColumnMetadata(ms, cols);
        m_abyCurrentParcelHeader = aParcels[0];
        return errStatus;
      }
      if (bExport) {
        m_abyCurrentParcelHeader = aParcels[0];
        return errStatus;
      }
      return makeDriverError(m_con, {}, Rep2(E_332, flavorName(f1), f1));
  }
  err = fetchNextParcel();
  // A statement status that reports a failure is not lost behind metadata.
  if (err.IsNil()) err = errStatus;
  traceLine(m_con, qm::Sprintf("< leave processResponseBundle %v err=%v", String(), err));
  return err;
}

qm::Error QuelmarkRows::fetchMessagesFromResultSet() {
  const bool bMessages = messagesResultSet(m_uActivityType) && m_aColumnMetadata.size() == 1;
  debugLine(m_con, qm::Sprintf("fetchMessagesFromResultSet: %v bIsMessagesResultSet=%v", String(), bMessages));
  if (!bMessages) return {};
  const std::int32_t nSavedFake = m_nFakeState;
  m_nFakeState = 0;
  struct Restore {
    std::int32_t& r;
    std::int32_t v;
    ~Restore() { r = v; }
  } restore{m_nFakeState, nSavedFake};
  auto append = [this](std::string_view s) {
    s = trimSpace(s);
    if (s.empty()) return;
    if (!m_sWarningMsg.empty()) m_sWarningMsg += '\n';
    m_sWarningMsg += s;
  };
  append(m_asColumnNames.empty() ? std::string() : m_asColumnNames[0]);
  for (std::uint64_t nGuard = 0;; ++nGuard) {
    std::vector<qm::dbi::Value> row(1);
    qm::Error err = Next(row);
    if (err.Is(qm::ErrEndOfData())) break;
    if (err) return err;
    if (!m_aLastValues.empty()) append(m_aLastValues[0].String());
  }
  debugLine(m_con, qm::Sprintf("fetchMessagesFromResultSet: %v code=%v msg=%v", String(), m_uWarningCode, m_sWarningMsg));
  return {};
}

qm::Error QuelmarkRows::exportResultSet(bool bExportPartition, std::int64_t nResultSet) {
  if (!isResultSetActivity(m_uActivityType) && !bExportPartition) {
    if (!(m_bFakeResultSets && m_nFakeState == 1)) return {};
    ErrorDescriptor w = Rep3(E_547, m_uStatementNumber, activityName(m_uActivityType), m_sExportPathName);
    m_uWarningCode = 547;
    m_sWarningMsg = makeDriverWarning(m_con, w);
  }
  const std::vector<std::string> asNames = Columns();
  bool bMade = false;
  if (!m_fileExporter) {
    auto r = createFileExporter(m_con, getExportFilePathName(m_sExportPathName, nResultSet - 1), asNames,
                                m_sFieldSeparator, m_sFieldQuote);
    if (!r.ok()) {
      if (r.has_value() && *r) (*r)->close();
      m_fileExporter.reset();
      return r.error();
    }
    m_fileExporter = *r;
    bMade = true;
  }
  std::shared_ptr<fileExporter> w = m_fileExporter;
  struct CloseMade {
    QuelmarkRows& rows;
    bool bMade;
    ~CloseMade() {
      if (bMade && rows.m_fileExporter) {
        rows.m_fileExporter->close();
        rows.m_fileExporter.reset();
      }
    }
  } closeMade{*this, bMade};
  for (std::int64_t nRecord = 1;; ++nRecord) {
    std::vector<qm::dbi::Value> row(asNames.size());
    qm::Error err = Next(row);
    if (err.Is(qm::ErrEndOfData())) return {};
    if (err) return err;
    std::vector<HostValue> rec;
    rec.reserve(row.size());
    for (const auto& v : row) rec.push_back(hostValueFromDbi(v));
    err = w->exportRecord(rec, nRecord, false);
    if (err) return err;
  }
}

// ---------------------------------------------------------------- request composition

qm::Error QuelmarkRows::executeSQLRequest(const qm::ContextPtr& ctx, const std::vector<NamedValue>& aBindValues,
                                          const std::vector<bindMetadata>& aBindMetadata) {
  QuelmarkConnection& con = *m_con;
  const RequestComposeSettings rs = composeSettings();
  const ServerFeatures f = serverFeatures();
  ComposeInput in;
  in.rs = &rs;
  in.features = &f;
  in.partition = m_partition;
  in.bPromptMode = con.m_bPromptMode;
  in.aBindValues = aBindValues;
  in.aBindMetadata = aBindMetadata;

  Bytes msg;
  if (!m_bReceiveOnly) {
    std::uint64_t uRushfillCurrentRow = 0;
    std::vector<Bytes> aParcels = composeRequestParcels(in, uRushfillCurrentRow);
    con.m_nRushfillCurrentRow = static_cast<std::int64_t>(uRushfillCurrentRow);
    auto r = initControlData(MESSAGE_KIND_START, NEW_REQUEST_NUMBER, std::move(aParcels));
    if (!r.ok()) return r.error();
    msg = std::move(*r);
  }

  ExchangeResult xr;
  NetworkIO io;
  io.abyMsgToSend = std::move(msg);
  io.pabyContinueContext = &m_abyContinueContextBody;
  if (m_bSendOnly) {
    return sendMessage(con, io);
  } else if (m_bReceiveOnly) {
    xr = receiveMessage(con, io, {});
  } else if (con.m_params.M_uConnectFunction != 0) {
    xr = sendAndReceive(con, io);
  } else {
    io.ctx = ctx;
    io.bAbortable = true;
    xr = sendAndReceive(con, io);
    m_bAbortSent = xr.bAbortSent;
  }
  if (xr.err) return xr.err;

  std::vector<ByteView> aParcels = setCurrentResponse(std::move(xr.message));
  if (debugLog()) debugLogParcelHeaders("newQuelmarkRows", aParcels);

  qm::Error errFile;
  while (flavorAt(aParcels, 0) == PCLELICITFILE) {
    ElicitOutcome o = processElicitFileParcel(*this, ctx, aParcels[0]);
    errFile = o.fileErr;
    if (o.err) return o.err;
    aParcels = setCurrentResponse(std::move(o.abyResponse));
  }
  while (flavorAt(aParcels, 0) == PCLELICITDATA) {
    ElicitOutcome o = processElicitDataParcel(*this, ctx, aParcels[0]);
    errFile = o.fileErr;
    if (o.err) return o.err;
    aParcels = setCurrentResponse(std::move(o.abyResponse));
  }

  processEndRequest(aParcels);
  qm::Error err = processResponseBundle(errFile, aParcels);
  if (err) return err;
  err = fetchMessagesFromResultSet();
  if (err) return err;

  if (m_uWarningCode == 5526 || m_uWarningCode == 5603 || m_uWarningCode == 7980) {
    qm::Error cause = m_sWarningMsg.empty() ? qm::Error() : qm::Error::New(m_sWarningMsg);
    err = formatDatabaseError(m_con, cause, m_uWarningCode, 0, m_sRawWarningMsg);
    debugLine(m_con, qm::Sprintf("warningIsReallyError: %v %v", con.String(), err));
    return err;
  }

  if (!m_sExportPathName.empty()) {
    if (m_partition == Partition::Export) return exportResultSet(true, 0);
    std::int64_t nResultSet = 0;
    for (;;) {
      if (isResultSetActivity(m_uActivityType) || (m_bFakeResultSets && m_nFakeState == 1)) ++nResultSet;
      err = exportResultSet(false, nResultSet);
      if (err) return err;
      err = NextResultSet();
      if (err.Is(qm::ErrEndOfData())) return {};
      if (err) return err;
    }
  }
  return {};
}

// ---------------------------------------------------------------- row cursor

std::vector<std::string> QuelmarkRows::Columns() {
  if (m_bNoExecute) return {"NativeSQL"};
  if (m_nFakeState != 0) return {std::begin(kFakeColumnNames), std::end(kFakeColumnNames)};
  return m_asColumnNames;
}

qm::Error QuelmarkRows::fetchNextParcel() {
  if (m_abyCurrentParcelHeader.empty()) return malformedResponse("no current parcel");
  auto h = readParcelHeader(m_abyCurrentParcelHeader);
  if (!h) return malformedResponse(h.error().Text());
  if (m_abyCurrentParcelHeader.size() > h->uTotalLength) {
    m_abyCurrentParcelHeader = m_abyCurrentParcelHeader.subspan(h->uTotalLength);
    return {};
  }
  const bool bKeep = m_bUseLOB && m_byLOBSelect != 'I';
  std::uint8_t body[4];
  putUint32BE(body, 0, m_uResponseLimit);
  std::vector<Bytes> aParcels{makeParcel(bKeep ? PCLBIGKEEPRESP : PCLBIGRESP, {ByteView(body)})};
  auto r = initControlData(MESSAGE_KIND_CONTINUE, m_uRequestNumber, std::move(aParcels));
  if (!r.ok()) debugLine(m_con, qm::Sprintf("fetchNextParcel ignoring OIDC/OAuth token error: %v", r.error()));
  NetworkIO io;
  io.abyMsgToSend = std::move(*r);
  io.pabyContinueContext = &m_abyContinueContextBody;
  // Nothing points into the response before the current one any more (a
  // record joined across the last Continue was copied out before this one
  // was asked for): its memory takes the new response.
  io.abyReceiveBuffer = std::move(m_abyPreviousResponse);
  m_abyPreviousResponse.clear();
  ExchangeResult xr = sendAndReceive(*m_con, io);
  if (xr.err) return xr.err;
  qm::Error err = processMessageSuccessOrError(*m_con, xr.message, false);
  if (err) return err;
  // The cursor walks the parcels of the new response one by one from its
  // first; no list of them is made.
  const ByteView abyBody = adoptResponse(std::move(xr.message));
  if (debugLog()) debugLogParcelHeaders("fetchNextParcel", getParcelHeadersFromCurrent(abyBody));
  if (abyBody.empty()) {
    m_abyCurrentParcelHeader = {};
    return malformedResponse("a continued response holds no parcels");
  }
  processEndRequest(abyBody);
  m_abyCurrentParcelHeader = abyBody;
  return {};
}

qm::Error QuelmarkRows::consumeCurrentResultSet() {
  for (;;) {
    if (m_abyCurrentParcelHeader.empty()) return {};
    const std::uint16_t f = cookedFlavorOf(m_abyCurrentParcelHeader);
    if (f == PCLRECORD || f == PCLMULTIPARTRECORD || f == PCLENDMULTIPARTRECORD) {
      qm::Error err = fetchNextParcel();
      if (err) return err;
      continue;
    }
    if (f == PCLENDSTATEMENT) return fetchNextParcel();
    return {};
  }
}

qm::Error QuelmarkRows::takeCurrentRecord(ByteView& record) {
  auto h = readParcelHeader(m_abyCurrentParcelHeader);
  if (!h) return malformedResponse(h.error().Text());
  record = m_abyCurrentParcelHeader.subspan(h->uHeaderSize, h->uTotalLength - h->uHeaderSize);
  // Moving on may receive the next response: the record then lies in the
  // previous one, which the rows object keeps.
  qm::Error err;
  if (m_abyCurrentParcelHeader.size() > h->uTotalLength)
    m_abyCurrentParcelHeader = m_abyCurrentParcelHeader.subspan(h->uTotalLength);
  else
    err = fetchNextParcel();
  if (err) return err;
  bool bCopied = false;
  while (!m_abyCurrentParcelHeader.empty() && cookedFlavorOf(m_abyCurrentParcelHeader) == PCLMULTIPARTRECORD) {
    auto more = parcelBody(m_abyCurrentParcelHeader);
    if (!more) return malformedResponse(more.error().Text());
    if (!bCopied) {
      m_abyRecordBuffer.assign(record.begin(), record.end());
      bCopied = true;
    }
    m_abyRecordBuffer.insert(m_abyRecordBuffer.end(), more->begin(), more->end());
    err = fetchNextParcel();
    if (err) return err;
  }
  if (bCopied) record = ByteView(m_abyRecordBuffer);
  return {};
}

QuelmarkRows::RecordLayout QuelmarkRows::recordLayout() const {
  RecordLayout l;
  l.columns = m_aColumnMetadata;
  l.uColumnsVersion = m_uColumnsVersion;
  l.bConsolePartition = m_partition == Partition::Console;
  l.bTypedValues = m_bQuelmarkValues && m_sExportPathName.empty();
  l.bDebugLog = debugLog();
  l.con = m_con;
  l.nRowValues = m_bNoExecute ? 1 : m_nFakeState != 0 ? std::size(kFakeColumnNames) : m_asColumnNames.size();
  return l;
}

void QuelmarkRows::fakeRowValues(std::vector<qm::dbi::Value>& dest) const {
  auto put = [&dest](std::size_t i, qm::dbi::Value v) {
    if (i < dest.size()) dest[i] = std::move(v);
  };
  put(0, qm::dbi::Value(m_sNativeSQL));
  if (m_bNoExecute) return;
  put(1, qm::dbi::Value(static_cast<std::int32_t>(m_uRequestNumber)));
  put(2, qm::dbi::Value(static_cast<std::int32_t>(m_uStatementNumber)));
  put(3, qm::dbi::Value(static_cast<std::int16_t>(m_uActivityType)));
  put(4, qm::dbi::Value(static_cast<std::int64_t>(m_uActivityCount)));
  put(5, qm::dbi::Value(static_cast<std::int32_t>(m_uWarningCode)));
  put(6, qm::dbi::Value(m_sWarningMsg));
  put(7, qm::dbi::Value(marshalColumnMetadataList(m_aColumnMetadata)));
  put(8, qm::dbi::Value(marshalColumnMetadataList(m_aParamMetadata)));
}

qm::Error QuelmarkRows::advanceRow(RawRow& row) {
  row = {};
  if (m_nFakeState == 1) {
    m_nFakeState = 2;
    row.bFakeRow = true;
    return {};
  }
  if (m_nFakeState == 2) return qm::ErrEndOfData();
  if (m_abyCurrentParcelHeader.empty()) return qm::ErrEndOfData();
  if (errorIsReallyWarning(m_uWarningCode)) return qm::ErrEndOfData();
  if (cookedFlavorOf(m_abyCurrentParcelHeader) == PCLENDMULTIPARTRECORD) {
    qm::Error err = fetchNextParcel();
    if (err) return err;
  }
  std::uint16_t f = cookedFlavorOf(m_abyCurrentParcelHeader);
  if (f == PCLENDSTATEMENT && m_partition == Partition::Console) {
    // The console has more output: ask for it with a blank request, under
    // the request's time-out.
    qm::ContextPtr ctx = qm::Context::Background();
    qm::CancelFunc cancel;
    if (m_uRequestTimeout != 0)
      std::tie(ctx, cancel) = qm::Context::WithTimeout(ctx, std::chrono::seconds(m_uRequestTimeout));
    struct Release {
      qm::CancelFunc& f;
      ~Release() {
        if (f) f();
      }
    } release{cancel};
    m_sNativeSQL = " ";
    qm::Error err = executeSQLRequest(ctx, {}, {});
    if (err) return err;
    if (m_abyCurrentParcelHeader.empty()) return qm::ErrEndOfData();
    f = cookedFlavorOf(m_abyCurrentParcelHeader);
    if (f == PCLPROMPT) {
      if (peekNextCookedParcelFlavor(m_abyCurrentParcelHeader) == PCLENDSTATEMENT) {
        err = fetchNextParcel();
        if (err) return err;
      }
      if (peekNextCookedParcelFlavor(m_abyCurrentParcelHeader) == PCLENDREQUEST) {
        err = fetchNextParcel();
        if (err) return err;
      }
      m_con->m_bPromptMode = true;
      return qm::ErrEndOfData();
    }
  }
  switch (f) {
    case PCLENDREQUEST:
      debugLine(m_con, "Rows.Next: got PCLENDREQUEST after consumed messagesResultSet");
      return qm::ErrEndOfData();
    case PCLSTMTSTATUS:
      return qm::ErrEndOfData();
    case PCLRECORD:
    case PCLMULTIPARTRECORD:
      return takeCurrentRecord(row.record);
    case PCLENDSTATEMENT:
      if (peekNextCookedParcelFlavor(m_abyCurrentParcelHeader) == PCLENDREQUEST) {
        qm::Error err = fetchNextParcel();
        if (err) return err;
      }
      return qm::ErrEndOfData();
    default:
      return makeDriverError(m_con, {}, Rep2(E_323, flavorName(f), f));
  }
}

qm::Error QuelmarkRows::nextImpl(std::vector<qm::dbi::Value>& dest) {
  m_aLastValues.clear();
  RawRow row;
  qm::Error err = advanceRow(row);
  if (err) return err;
  if (row.bFakeRow) {
    fakeRowValues(dest);
    return {};
  }
  RecordDecodeSettings s;
  s.con = m_con;
  s.bConsolePartition = m_partition == Partition::Console;
  s.bDebugLog = debugLog();
  std::vector<QuelmarkValue> aValues;
  err = decodeRecord(s, row.record, m_aColumnMetadata, aValues);
  if (err) return err;
  const bool bObjects = m_bQuelmarkValues && m_sExportPathName.empty();
  for (std::size_t i = 0; i < aValues.size() && i < dest.size(); ++i)
    dest[i] = dbiValueFromQuelmark(aValues[i], bObjects);
  m_aLastValues = std::move(aValues);
  return {};
}

qm::Error QuelmarkRows::recordError(const qm::Error& err) const {
  return isMalformed(err) ? boundaryError(m_con, E_324, err) : err;
}

qm::Error QuelmarkRows::recordError(const std::exception& e) const {
  return makeDriverError(m_con, {}, Rep1(E_324, formatStackTrace("", e.what())));
}

qm::Error QuelmarkRows::NextRecord(RawRow& row) {
  // Most steps take a record parcel with a short header that is neither the
  // last of its response nor continued by a multipart parcel: taken here
  // without the general walk, which handles everything else alike.
  if (m_nFakeState == 0 && !errorIsReallyWarning(m_uWarningCode)) {
    const ByteView cur = m_abyCurrentParcelHeader;
    if (cur.size() > PARCEL_HEADER_SIZE && getUint16BE(cur, 0) == PCLRECORD) {
      const std::size_t nTotal = getUint16BE(cur, 2);
      if (nTotal >= PARCEL_HEADER_SIZE && nTotal < cur.size() &&
          cookedFlavorOf(cur.subspan(nTotal)) != PCLMULTIPARTRECORD) {
        m_aLastValues.clear();
        row.bFakeRow = false;
        row.record = cur.subspan(PARCEL_HEADER_SIZE, nTotal - PARCEL_HEADER_SIZE);
        m_abyCurrentParcelHeader = cur.subspan(nTotal);
        return {};
      }
    }
  }
  qm::Error err;
  try {
    m_aLastValues.clear();
    err = advanceRow(row);
  } catch (const std::exception& e) {
    row = {};
    return makeDriverError(m_con, err, Rep1(E_324, formatStackTrace("", e.what())));
  }
  if (isMalformed(err)) return boundaryError(m_con, E_324, err);
  return err;
}

qm::Error QuelmarkRows::Next(std::vector<qm::dbi::Value>& dest) {
  qm::Error err;
  try {
    err = nextImpl(dest);
  } catch (const std::exception& e) {
    return makeDriverError(m_con, err, Rep1(E_324, formatStackTrace("", e.what())));
  }
  if (isMalformed(err)) return boundaryError(m_con, E_324, err);
  return err;
}

bool QuelmarkRows::HasNextResultSet() {
  if (m_bNoExecute) {
    debugLine(m_con, "HasNextResultSet return false for no execution");
    return false;
  }
  if (m_nFakeState != 0) {
    debugLine(m_con, "HasNextResultSet return true for fake result set");
    return true;
  }
  if (m_abyCurrentParcelHeader.empty()) {
    debugLine(m_con, "HasNextResultSet return false for no current parcel");
    return false;
  }
  if (errorIsReallyWarning(m_uWarningCode)) {
    debugLine(m_con, qm::Sprintf("HasNextResultSet return false for warning %v", m_uWarningCode));
    return false;
  }
  const std::uint16_t f = cookedFlavorOf(m_abyCurrentParcelHeader);
  const bool b = f != PCLENDREQUEST;
  debugLine(m_con, qm::Sprintf("HasNextResultSet return %v for parcel %v", b, flavorName(f)));
  return b;
}

qm::Error QuelmarkRows::nextResultSetImpl() {
  if (m_nFakeState != 0) {
    m_nFakeState = 0;
    return {};
  }
  qm::Error err = consumeCurrentResultSet();
  if (err) return err;
  if (!HasNextResultSet()) return qm::ErrEndOfData();
  return processResponseBundle({}, getParcelHeadersFromCurrent(m_abyCurrentParcelHeader));
}

qm::Error QuelmarkRows::NextResultSet() {
  qm::Error err;
  try {
    err = nextResultSetImpl();
  } catch (const std::exception& e) {
    return makeDriverError(m_con, err, Rep1(E_320, formatStackTrace("", e.what())));
  }
  if (isMalformed(err)) return boundaryError(m_con, E_320, err);
  return err;
}

qm::Error QuelmarkRows::closeImpl() {
  if (m_bClosed) return {};
  m_bClosed = true;
  if (m_partition == Partition::Console) return {};
  unregisterRowsHandle(m_uRowsHandle, this);
  if (m_bFreedSpool) return {};
  m_bFreedSpool = true;
  std::vector<Bytes> aParcels{makeParcel(PCLCANCEL, {})};
  auto r = initControlData(MESSAGE_KIND_CONTINUE, m_uRequestNumber, std::move(aParcels));
  if (!r.ok()) debugLine(m_con, qm::Sprintf("Rows.Close ignoring OIDC/OAuth token error: %v", r.error()));
  NetworkIO io;
  io.abyMsgToSend = std::move(*r);
  io.pabyContinueContext = &m_abyContinueContextBody;
  ExchangeResult xr = sendAndReceive(*m_con, io);
  if (xr.err) return xr.err;
  if (debugLog() && xr.message.size() > MESSAGE_HEADER_SIZE)
    debugLogParcelHeaders("Rows.Close", getParcelHeadersFromCurrent(ByteView(xr.message).subspan(MESSAGE_HEADER_SIZE)));
  return processMessageSuccessOrError(*m_con, xr.message, false);
}

qm::Error QuelmarkRows::Close() {
  traceLine(m_con, qm::Sprintf("> enter Rows.Close %v", String()));
  qm::Error err;
  try {
    err = closeImpl();
  } catch (const std::exception& e) {
    err = makeDriverError(m_con, err, Rep1(E_325, formatStackTrace("", e.what())));
  }
  if (isMalformed(err)) err = boundaryError(m_con, E_325, err);
  traceLine(m_con, qm::Sprintf("< leave Rows.Close %v err=%v", String(), err));
  return err;
}

std::string QuelmarkRows::ColumnTypeDatabaseTypeName(int i) {
  if (m_nFakeState != 0) return i >= 0 && i < 9 ? std::string(kFakeColumnTypeNames[i]) : std::string();
  if (i < 0 || static_cast<std::size_t>(i) >= m_aColumnMetadata.size()) return {};
  return m_aColumnMetadata[i].M_sTypeName;
}

qm::dbi::ColumnLength QuelmarkRows::ColumnTypeLength(int i) {
  if (m_nFakeState != 0) return i >= 0 && i < 9 ? qm::dbi::ColumnLength{kFakeColumnLengths[i], kFakeColumnHasVarLen[i]}
                                                : qm::dbi::ColumnLength{};
  if (i < 0 || static_cast<std::size_t>(i) >= m_aColumnMetadata.size()) return {};
  const auto& md = m_aColumnMetadata[i];
  return {static_cast<std::int64_t>(md.M_uByteCount), md.m_bHasVarLength};
}

qm::dbi::ColumnNullable QuelmarkRows::ColumnTypeNullable(int i) {
  if (m_nFakeState != 0) return {false, true};
  if (i < 0 || static_cast<std::size_t>(i) >= m_aColumnMetadata.size()) return {};
  return {m_aColumnMetadata[i].M_bNullable, true};
}

qm::dbi::ColumnPrecisionScale QuelmarkRows::ColumnTypePrecisionScale(int i) {
  if (m_nFakeState != 0) return {0, 0, false};
  if (i < 0 || static_cast<std::size_t>(i) >= m_aColumnMetadata.size()) return {};
  const auto& md = m_aColumnMetadata[i];
  return {md.M_uPrecision, md.M_uScale, md.m_bHasPrecScale};
}

qm::dbi::Kind QuelmarkRows::ColumnTypeScanType(int i) {
  if (m_nFakeState != 0) return i >= 0 && i < 9 ? kFakeColumnKinds[i] : qm::dbi::Kind::Any;
  if (i < 0 || static_cast<std::size_t>(i) >= m_atColumnScanTypes.size()) return qm::dbi::Kind::Any;
  switch (m_atColumnScanTypes[i]) {
    case ScanType::T_byteSlice: return qm::dbi::Kind::Bytes;
    case ScanType::T_float64: return qm::dbi::Kind::Float64;
    case ScanType::T_int8: return qm::dbi::Kind::Int8;
    case ScanType::T_int16: return qm::dbi::Kind::Int16;
    case ScanType::T_int32: return qm::dbi::Kind::Int32;
    case ScanType::T_int64: return qm::dbi::Kind::Int64;
    case ScanType::T_string: return qm::dbi::Kind::Text;
    case ScanType::T_QuelmarkValue: return qm::dbi::Kind::Object;
  }
  return qm::dbi::Kind::Any;
}

}  // namespace quelmarksql
