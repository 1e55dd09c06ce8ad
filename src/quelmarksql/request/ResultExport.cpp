#include "quelmarksql/request/ResultExport.h"

#include <chrono>
#include <tuple>
#include <utility>

#include "platform/Format.h"
#include "quelmarksql/errors/ErrorUtil.h"
#include "quelmarksql/errors/Messages.h"
#include "quelmarksql/base/OutsideText.h"
#include "quelmarksql/request/QuelmarkRowsDetail.h"
#include "quelmarksql/session/QuelmarkConnection.h"
#include "quelmarksql/wire/ParcelFlavors.h"
#include "quelmarksql/wire/ProtocolNames.h"
#include "quelmarksql/request/DbiValues.h"
#include "quelmarksql/request/QuelmarkRequest.h"
#include "quelmarksql/request/QuelmarkRows.h"
#include "quelmarksql/request/QuelmarkStatement.h"

namespace quelmarksql {

using namespace rowsdetail;

namespace {

bool isResultSetActivity(std::uint16_t t) {
  switch (t) {
    case 1: case 40: case 49: case 50: case 51: case 105: case 122: case 123: case 152: case 153: case 176:
    case 196: case 197: case 209: case 230: case 246: case 248: case 250:
      return true;
    default:
      return false;
  }
}

// Column types a CSV file cannot hold: byte strings and their locators.
bool refusedForCSV(std::uint16_t t) {
  return t == T_BLOB_AS_INLINE || t == T_BYTE || t == T_BLOB_AS_LOCATOR || t == T_VARBYTE || t == T_LONG_VARBYTE;
}

bool isTextLocator(std::uint16_t t) { return t == T_CLOB_AS_LOCATOR || t == T_XML_AS_LOCATOR || t == T_JSON_AS_LOCATOR; }

// The text behind a large-object locator: "SELECT ?" with the locator as its
// one parameter, on the same session.
qm::Result<std::string> fetchClobForExport(QuelmarkRows& rows, const qm::ContextPtr& ctx, const ByteSeq& locator,
                                          std::uint16_t uCookedDataType, std::size_t iColumn) {
  debugLine(rows.m_con, qm::Sprintf("fetchClobForExport: column=%v uCookedDataType=%v", iColumn, uCookedDataType));
  auto stmt = std::make_shared<quelmarkStatement>(rows.m_stmt->m_con, "SELECT ?");
  std::vector<NamedValue> args{NamedValue{"", 1, HostValue(newQuelmarkValueOfBytes(uCookedDataType, byteSpan(locator)))}};
  auto r = newQuelmarkRows(stmt, ctx, std::move(args), true);
  std::shared_ptr<QuelmarkRows> q = r.has_value() ? *r : nullptr;
  if (!r.ok()) {
    if (q) q->Close();
    return r.error();
  }
  std::vector<qm::dbi::Value> row(1);
  qm::Error err = q->Next(row);
  if (err.Is(qm::ErrEndOfData())) err = {};
  std::string sText;
  if (!q->m_aLastValues.empty() && q->m_aLastValues[0].Valid()) {
    sText = q->m_aLastValues[0].String();
  } else if (const std::string* s = row[0].Get<std::string>()) {
    sText = *s;
  }
  q->Close();
  return qm::Result<std::string>(std::move(sText), err);
}

}  // namespace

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
  auto r = newFileExporter(sPath, EXPORT_FILE_TYPE_CSV, sFieldSeparator, sFieldQuote);
  if (!r.ok()) return makeDriverError(con, r.error(), Rep2(E_548, writeFileEscFuncName(EXPORT_FILE_TYPE_CSV), sPath));
  std::shared_ptr<fileExporter> w = *r;
  std::vector<HostValue> header;
  header.reserve(asColumnNames.size());
  for (const auto& s : asColumnNames) header.emplace_back(s);
  qm::Error err = exportWriteError(con, sPath, w->exportRecord(header, 0, false));
  return qm::Result<std::shared_ptr<fileExporter>>(w, err);
}

qm::Error exportWriteError(const QuelmarkConnection* con, const std::string& sPath, const qm::Error& err) {
  if (err.IsNil()) return err;
  return makeDriverError(con, qm::Error::New(outsideText(err.Text())), Rep1(E_597, sPath));
}

qm::Error QuelmarkRows::exportResultSet(bool bExportPartition, std::int64_t nResultSet, const qm::ContextPtr& ctx) {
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
  // A writer made here is closed here, and the result of closing it (the
  // last buffered bytes reach the file then) is the export's result too.
  auto closeMade = [this, &w, bMade](qm::Error err) {
    if (!bMade) return err;
    qm::Error errClose = exportWriteError(m_con, w->getFileExportPath(), w->close());
    if (m_fileExporter == w) m_fileExporter.reset();
    return err ? err : errClose;
  };
  // Large-object texts are read under the request's context: they end
  // with its cancel and its deadline.
  const bool bCSV = m_nFileExporterType == EXPORT_FILE_TYPE_CSV;
  std::vector<qm::dbi::Value> row(asNames.size());
  std::vector<HostValue> rec;
  for (std::int64_t nRecord = 1;; ++nRecord) {
    // The records in hand are written without a wait: the request's cancel
    // and its deadline are looked at every 1024 records, as the reading of
    // a batch's values does (the next wait for records ends with them too).
    if ((nRecord & 0x3FF) == 0 && ctx && ctx->Done()) return closeMade(makeInterruptError(m_con, ctx->Err(), false));
    qm::Error err = Next(row);
    if (err.Is(qm::ErrEndOfData())) return closeMade({});
    if (err) return closeMade(err);
    qm::Error errRow;
    if (m_nFakeState == 0) {
      for (std::size_t i = 0; i < row.size() && i < m_aColumnMetadata.size(); ++i) {
        if (row[i].kind() == qm::dbi::Kind::Null) continue;
        const ColumnMetadata& md = m_aColumnMetadata[i];
        const std::uint16_t t = md.M_uCookedDataType;
        if (bCSV && refusedForCSV(t)) {
          return closeMade(makeDriverError(
              m_con, {},
              Rep5(E_546, w->getFileExportPath(), md.M_sTypeName, t, i + 1, md.M_sDatabaseName + "." + md.M_sObjectName)));
        }
        if (isTextLocator(t)) {
          const qm::dbi::Bytes* pLocator = row[i].Get<qm::dbi::Bytes>();
          auto text = fetchClobForExport(*this, ctx, pLocator ? makeByteSeq(*pLocator) : ByteSeq(), t, i);
          if (!text.ok() && errRow.IsNil()) errRow = text.error();
          row[i] = qm::dbi::Value(text.has_value() ? std::move(*text) : std::string());
        }
      }
    }
    if (errRow) return closeMade(errRow);
    rec.clear();
    rec.reserve(row.size());
    for (const auto& v : row) rec.push_back(hostValueFromDbi(v));
    err = exportWriteError(m_con, w->getFileExportPath(), w->exportRecord(rec, nRecord, false));
    if (err) return closeMade(err);
  }
}

qm::Error QuelmarkRows::exportResultSets(const qm::ContextPtr& ctx) {
  if (m_sExportPathName.empty()) return {};
  // The waits for more records belong to the request: they end with its
  // cancel and at its deadline (request_timeout from the request's start),
  // not at a bound of their own, so that nothing goes out once it passed.
  struct RequestWaits {
    QuelmarkRows& rows;
    qm::ContextPtr saved;
    ~RequestWaits() { rows.m_ctxRequest = std::move(saved); }
  } waits{*this, ctx ? std::exchange(m_ctxRequest, ctx) : m_ctxRequest};
  if (m_partition == Partition::Export) return exportResultSet(true, 0, ctx);
  std::int64_t nResultSet = 0;
  for (;;) {
    if (isResultSetActivity(m_uActivityType) || (m_bFakeResultSets && m_nFakeState == 1)) ++nResultSet;
    qm::Error err = exportResultSet(false, nResultSet, ctx);
    if (err) return err;
    err = NextResultSet();
    if (err.Is(qm::ErrEndOfData())) {
      m_bExportedWhole = true;
      return {};
    }
    if (err) return err;
  }
}

}  // namespace quelmarksql
