#include "quelmarksql/request/ResultExport.h"

#include "platform/Format.h"
#include "quelmarksql/errors/ErrorUtil.h"
#include "quelmarksql/errors/Messages.h"
#include "quelmarksql/request/QuelmarkRowsDetail.h"
#include "quelmarksql/session/QuelmarkConnection.h"
#include "quelmarksql/wire/ParcelFlavors.h"
#include "quelmarksql/wire/ProtocolNames.h"
#include "quelmarksql/request/DbiValues.h"
#include "quelmarksql/request/QuelmarkRows.h"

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

bool isMalformed(const qm::Error& err) { return err && (isMalformedResponse(err) || isMalformedParcelError(err)); }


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

qm::Error QuelmarkRows::exportResultSets() {
  if (m_partition == Partition::Export) return exportResultSet(true, 0);
  std::int64_t nResultSet = 0;
  for (;;) {
    if (isResultSetActivity(m_uActivityType) || (m_bFakeResultSets && m_nFakeState == 1)) ++nResultSet;
    qm::Error err = exportResultSet(false, nResultSet);
    if (err) return err;
    err = NextResultSet();
    if (err.Is(qm::ErrEndOfData())) return {};
    if (err) return err;
  }
}

}  // namespace quelmarksql
