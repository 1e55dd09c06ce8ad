/*
 * Loads the records of a data file into one table over the load sessions, and steps aside for a
 * plain batch when a column type or the target rules that out. finishFileCreation comes first: it
 * settles each column's cast and builds the USING INSERT text. Each executeInsert then runs
 * loadFile, which reads a segment, deals its records with distributeRows and sends them, until an
 * empty segment ends the file. m_aBindMetadata ties the two stages together, as it decides the
 * width of the DECIMAL values sent.
 */
#include "quelmarksql/bulk/RushfillManagerFileImport.h"

#include <algorithm>

#include "platform/Format.h"
#include "quelmarksql/base/Log.h"
#include "quelmarksql/errors/ErrorUtil.h"
#include "quelmarksql/errors/Messages.h"
#include "quelmarksql/request/QuelmarkRows.h"
#include "quelmarksql/session/QuelmarkConnection.h"
#include "quelmarksql/wire/WireProtocol.h"

namespace quelmarksql {

// On false the bytes are left unchanged; empty input or a width of zero also gives false. For
// example, hex 85 fitted to two bytes becomes FF 85, and FF 85 fitted to one byte becomes 85
// again, but 00 85 is refused for one byte, because 85 alone would be negative.
bool fitDecimalWidth(std::vector<std::uint8_t>& aby, std::size_t uWidth) {
  if (aby.empty() || uWidth == 0) return false;
  if (aby.size() < uWidth) {
    // Typed values hold decimals big-endian: the sign byte leads.
    const std::uint8_t uSign = (aby.front() & 0x80) ? 0xFF : 0x00;
    aby.insert(aby.begin(), uWidth - aby.size(), uSign);
    return true;
  }
  const std::size_t nExtra = aby.size() - uWidth;
  // The sign is read from the first byte that stays, so dropping the bytes before it cannot flip
  // the value's sign.
  const std::uint8_t uSign = (aby[nExtra] & 0x80) ? 0xFF : 0x00;
  for (std::size_t i = 0; i < nExtra; ++i)
    if (aby[i] != uSign) return false;
  aby.erase(aby.begin(), aby.begin() + static_cast<std::ptrdiff_t>(nExtra));
  return true;
}

rushfillManagerFileImport::rushfillManagerFileImport(const QuelmarkRows& appRows,
                                                     std::shared_ptr<fileImporter> importer)
    : rushfillManagerBase(appRows), m_fileImporter(std::move(importer)) {}

// Compares a new file with what finishFileCreation recorded, since the USING text is not rebuilt
// for it. The importer counts columns from 1, the vector from 0.
bool rushfillManagerFileImport::acceptsFileImporter(const fileImporter& importer) const {
  if (importer.getFileType() != m_nFileType) return false;
  if (m_nFileType != 2) return true;  // text files always deliver text
  for (std::size_t c = 0; c < m_aFileColumnTypes.size(); ++c)
    if (!(importer.getColumnDataType(static_cast<std::int64_t>(c + 1)) == m_aFileColumnTypes[c])) return false;
  return true;
}

qm::Result<std::string> rushfillManagerFileImport::getQuelmarkTypeCast(std::size_t uColumn, std::uint64_t& uRowSize,
                                                                       const ColumnMetadata& md) {
  if (!m_fileImporter) return makeDriverError(m_appCon, {}, E_511);
  const std::int32_t nType = m_fileImporter->getFileType();
  // The column's own slot, which finishFileCreation must have sized beforehand; distributeRows
  // later takes the DECIMAL width and scale from it.
  bindMetadata& bmd = m_aBindMetadata[uColumn - 1];
  CastChoice c;
  FileColumnDataType src;
  if (nType == 1 || nType == 3 || nType == 4) {
    c = textFileTypeCast(md, bmd);
  } else if (nType == 2) {
    src = m_fileImporter->getColumnDataType(static_cast<std::int64_t>(uColumn));
    c = parquetTypeCast(src, md, bmd);
  } else {
    return makeDriverError(m_appCon, {}, Rep1(E_303, nType));
  }
  const bool bTry = m_appRows.m_bTryRushfill;
  switch (c.kind) {
    case CastChoice::Kind::Cast:
      uRowSize += c.uBytes;
      return c.sCast;
    case CastChoice::Kind::UnsupportedColumn:
      // In try mode the two refusals differ in where the warning goes: here to m_asWarnings, below
      // to m_asWarningsAtTypeCast, which executeInsert checks to fall back to a batch. Either way
      // the empty cast makes finishFileCreation stop.
      if (bTry) {
        m_asWarnings.push_back(makeDriverWarning(m_appCon, Rep2(E_526, md.M_sTypeName, uColumn)));
        return std::string();
      }
      return makeDriverError(m_appCon, {}, Rep2(E_510, md.M_sTypeName, uColumn));
    case CastChoice::Kind::UnsupportedPair:
      if (bTry) {
        m_asWarningsAtTypeCast.push_back(makeDriverWarning(
            m_appCon, Rep5(E_527, uColumn, src.sBindName, src.nBindType, md.M_sTypeName, md.M_uCookedDataType)));
        return std::string();
      }
      return makeDriverError(m_appCon, {},
                             Rep5(E_516, uColumn, src.sBindName, src.nBindType, md.M_sTypeName, md.M_uCookedDataType));
  }
  return std::string();
}

qm::Error rushfillManagerFileImport::finishFileCreation() {
  const std::size_t n = m_aParamMetadata.size();
  m_aBindMetadata.assign(n, bindMetadata{});
  m_nFileType = m_fileImporter ? m_fileImporter->getFileType() : 0;
  // (n + 8) / 8 counts the null-indicator bytes for n columns plus the row number, and 4 is the
  // row number itself: 7 columns give 1 + 4, 8 columns give 2 + 4. Each cast adds its own bytes
  // later.
  std::uint64_t uRowSize = (n + 8) / 8 + 4;
  std::string sUsing = "USING ", sInsert = " INSERT INTO ", sValues = " VALUES ( ";
  for (std::size_t c = 1; c <= n; ++c) {
    ColumnMetadata md = m_aParamMetadata[c - 1];
    if (c == 1) {
      buildLoadTexts(md.M_sDatabaseName, md.M_sObjectName);
      sInsert += quoteIdentifier(md.M_sDatabaseName) + "." + quoteIdentifier(md.M_sObjectName) + " ( ";
    } else {
      sUsing += ", ";
      sInsert += ", ";
      sValues += ", ";
    }
    patchColumnMetadata(md, c - 1, {});
    auto r = getQuelmarkTypeCast(c, uRowSize, md);
    if (!r.ok()) return r.error();
    // Try mode has recorded a warning by now; creation ends without an error and leaves
    // m_sUsingInsertValues unset.
    if (r->empty()) return {};
    // A column a becomes the field "F_a" in USING and :"F_a" in VALUES. The row number is added to
    // USING alone, so it travels with each row but is not inserted into the table.
    const std::string sField = quoteIdentifier("F_" + md.M_sName);
    sUsing += sField + " (" + *r + ")";
    sInsert += quoteIdentifier(md.M_sName);
    sValues += ":" + sField;
  }
  if (m_nFileType == 2)
    for (std::size_t c = 1; c <= n; ++c)
      m_aFileColumnTypes.push_back(m_fileImporter->getColumnDataType(static_cast<std::int64_t>(c)));
  // Every row carries its row number, as in a load of bound values.
  m_sUsingInsertValues = sUsing + ", " + quoteIdentifier("RowNumber") + " (INTEGER)" + sInsert + " )" + sValues + " )";
  // A row of 64000 bytes passes and 64001 is refused; with a larger USING maximum the row size is
  // not checked here.
  if (m_uMaxUsingDataSizeInBytes <= 64230 && uRowSize > 64000)
    return makeDriverError(m_appCon, {}, Rep1(E_509, uRowSize));
  return {};
}

// Deals the records in turn from m_nRushfillConIndex, which is kept between calls: with 3 sessions
// and 5 records from index 0, the rows go to 0, 1, 2, 0, 1, and the next segment starts at session
// 2. At least one session must be open.
qm::Result<std::vector<std::vector<NamedValue>>> rushfillManagerFileImport::distributeRows(NamedBatchRows& records) {
  const std::size_t nSessions = m_rushfillCon.size();
  const std::size_t n = m_aParamMetadata.size();
  std::vector<std::vector<NamedValue>> aLists(nSessions);
  std::vector<std::shared_ptr<NamedBatchRows>> aBatches(nSessions);
  for (std::size_t i = 0; i < records.size(); ++i) {
    auto rec = records[i];
    if (rec.size() != n) return makeDriverError(m_controlSession.get(), {}, Rep3(E_513, i + 1, rec.size(), n));
    // Once per segment is enough, since m_aBindMetadata does not vary by record. If the first
    // session has no types yet, all sessions get these; otherwise they must match its types, so a
    // column's type cannot change midway.
    if (i == 0) {
      std::vector<bindMetadata>& have = m_rushfillCon.front()->m_rushfillBindMetadata;
      if (have.empty()) {
        for (auto& c : m_rushfillCon) c->m_rushfillBindMetadata = m_aBindMetadata;
      } else {
        for (std::size_t c = 0; c < std::min(have.size(), m_aBindMetadata.size()); ++c) {
          const std::uint16_t a = m_aBindMetadata[c].m_uCookedDataType, b = have[c].m_uCookedDataType;
          if (a != b)
            return makeDriverError(m_controlSession.get(), {},
                                   Rep5(E_515, c + 1, std::string(dataTypeInfo(a).sTypeName), a,
                                        std::string(dataTypeInfo(b).sTypeName), b));
        }
      }
    }
    std::vector<QuelmarkValue> aRow(rec.begin(), rec.end());
    // A DECIMAL field has the width of its USING type.
    for (std::size_t c = 0; c < n; ++c) {
      const bindMetadata& bmd = m_aBindMetadata[c];
      QuelmarkValue& v = aRow[c];
      if (bmd.m_uCookedDataType != T_DECIMAL || !v.m_bPresent) continue;
      std::vector<std::uint8_t> aby(v.ValueBytes().begin(), v.ValueBytes().end());
      if (!fitDecimalWidth(aby, static_cast<std::size_t>(bmd.m_uByteCount)))
        return formatError({}, "Record %v of the segment: the DECIMAL value of column %v does not fit into %v bytes",
                           i + 1, c + 1, bmd.m_uByteCount);
      v = newQuelmarkValue(T_DECIMAL, std::move(aby), bmd.m_uScale);
    }
    // Row numbers count from 1 and run on over the segments, because this method never resets the
    // counter.
    aRow.push_back(rowNumberValue(static_cast<std::uint32_t>(m_nCurrentRowNumber + 1)));
    ++m_nCurrentRowNumber;
    // Covers an index kept from a time with more sessions than now.
    if (m_nRushfillConIndex >= nSessions) m_nRushfillConIndex = 0;
    std::shared_ptr<NamedBatchRows>& b = aBatches[m_nRushfillConIndex];
    // Made on first use, so a session that got no record keeps an empty list. The extra column
    // holds the row number.
    if (!b) b = std::make_shared<NamedBatchRows>(n + 1);
    b->addRow(aRow);
    m_nRushfillConIndex = (m_nRushfillConIndex + 1) % nSessions;
  }
  for (std::size_t s = 0; s < nSessions; ++s)
    if (aBatches[s]) aLists[s].push_back(NamedValue{"", 1, HostValue(HostNamedBatch{aBatches[s]})});
  return aLists;
}

qm::Error rushfillManagerFileImport::executeInsert(QuelmarkRows& rows, std::vector<NamedValue>&,
                                                   const qm::ContextPtr& ctx) {
  TraceScope trace(traceOn(), qm::SourceLocation::Current());
  if (trace) trace.Enter(qm::Sprintf("RushfillManagerFileImport.executeInsert table=%v", m_sTableName));
  if (m_appCon->m_bAutoCommit) m_bSaveErrorsWarnings = true;
  // A file type that cannot be loaded gives way to a plain batch before any
  // record is read, so the batch reads the file from its start.
  if (!m_asWarningsAtTypeCast.empty()) {
    m_asWarnings.insert(m_asWarnings.end(), m_asWarningsAtTypeCast.begin(), m_asWarningsAtTypeCast.end());
    m_bBatchInsert = true;
    return closeRushfill();
  }
  if (!m_fileImporter) return makeDriverError(m_appCon, {}, E_511);
  m_bDeclined = false;
  const std::uint64_t uEarlier = m_bRushfilling ? m_uNumTotalRowsSent : 0;
  std::uint64_t uToSend = 0;
  std::uint64_t uAccepted = 0;
  const qm::Error err = executionFailure(loadFile(rows, ctx, uToSend, uAccepted), uEarlier);
  if (trace)
    trace.Leave(qm::Sprintf("RushfillManagerFileImport.executeInsert rowsToSend=%v accepted=%v err=%v", uToSend,
                            uAccepted, err));
  return err;
}

qm::Error rushfillManagerFileImport::loadFile(QuelmarkRows& rows, const qm::ContextPtr& ctx, std::uint64_t& uToSend,
                                              std::uint64_t& uAccepted) {
  // The target is checked before any record is read: a declined request
  // reads the file from its start as a plain batch.
  bool bDecline = false;
  if (qm::Error e = prepareExecution(ctx, bDecline)) return e;
  if (bDecline) {
    m_bDeclined = true;
    return {};
  }
  std::vector<std::string> asNames;
  for (const ColumnMetadata& md : m_aParamMetadata) asNames.push_back(md.M_sName);
  m_fileImporter->setParamNames(std::move(asNames));
  const std::uint32_t uMax = m_appCon->m_params.M_uMaxMessageBodySize;
  auto readSegment = [&](FileSegment& seg) -> qm::Error {
    seg = m_fileImporter->getBatchSegment(uMax, true);
    if (seg.err)
      return makeDriverError(m_appCon, seg.err, Rep1(E_543, m_fileImporter->getFileName()));
    return {};
  };
  // A failure once rows of this execution were sent ends the load for good:
  // it is released, so a later run of the corrected file starts from an
  // empty load (the passes release it themselves when they fail). A failure
  // before that leaves a load that earlier executions began as it was, to be
  // committed or rolled back with them.
  bool bSent = false;
  // With no load running, failLoad is called as well, for example when the very first segment
  // cannot be read.
  auto fail = [&](const qm::Error& e) { return bSent || !m_bRushfilling ? failLoad(e) : e; };
  FileSegment seg;
  if (qm::Error e = readSegment(seg)) return fail(e);
  m_bBatchInsert = true;
  uToSend = seg.size();
  // Taken before distributeRows moves the counter on: after 100 earlier rows this is 101.
  const std::uint64_t uFirstRow = static_cast<std::uint64_t>(m_nCurrentRowNumber) + 1;
  if (uToSend > 0) {
    for (;;) {
      // The records are dealt before beginRushfill, so a wrong field count or an oversized DECIMAL
      // in the first segment fails before this execution has sent a row.
      auto lists = distributeRows(*seg.aaBatchRecords);
      seg.aaBatchRecords.reset();
      if (!lists.ok()) return fail(lists.error());
      if (qm::Error e = beginRushfill(ctx)) return e;
      // From here on, a failed read or a bad record in a later segment gives up the whole load
      // through fail.
      bSent = true;
      if (qm::Error e = sendPasses(*lists, uAccepted, ctx)) return e;
      if (qm::Error e = readSegment(seg)) return fail(e);
      if (seg.size() == 0) break;
      uToSend += seg.size();
    }
  } else if (!m_bRushfilling) {
    // An empty file begins no load: its sessions are not kept.
    if (qm::Error e = closeRushfill()) return e;
  }
  return finishExecution(rows, uToSend, uAccepted, uFirstRow, ctx);
}

}  // namespace quelmarksql
