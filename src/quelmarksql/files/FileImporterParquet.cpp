/*
 * Turns the rows of a Parquet file into records. Opening the file resolves each top-level schema
 * field to a leaf column and sizes the buffers, so it must come before the first record is asked
 * for. Each step then takes one row from a buffer that is refilled in blocks, sorts the row's
 * values by leaf column, and converts what each field's leaf holds into one typed value. The
 * record and column numbers kept on the way also feed the error texts.
 */
#include "quelmarksql/files/FileImporterParquet.h"

#include "platform/Format.h"

namespace quelmarksql {

namespace pq = qm::parquet;

qm::Result<std::shared_ptr<fileImporter>> newFileImporterParquet(OpenDataFile& file, bool bRushfilling,
                                                                 const ParameterDataTypes& mapParmDataTypes) {
  auto r = std::make_shared<fileImporterParquet>(file, bRushfilling, mapParmDataTypes);
  if (qm::Error err = r->open()) return err;
  return std::shared_ptr<fileImporter>(std::move(r));
}

fileImporterParquet::fileImporterParquet(OpenDataFile& file, bool bRushfilling,
                                         const ParameterDataTypes& mapParmDataTypes)
    : fileImporterBase(file, FILE_TYPE_PARQUET, mapParmDataTypes) {
  m_bRushfilling = bRushfilling;
  m_nRecordNumber = 0;
}

// close() resets the reader, so it is closed here only if close() did not run before.
fileImporterParquet::~fileImporterParquet() {
  if (m_reader) m_reader->Close();
}

qm::Error fileImporterParquet::open() {
  auto f = pq::File::Open(std::make_shared<pq::FdSource>(m_file), static_cast<std::uint64_t>(m_fileInfo.st_size));
  if (!f.ok()) return qm::Error::New("failed to open Parquet file: " + f.error().Text());
  m_parquetFile.emplace(std::move(*f));
  // A file without rows counts as read to its end at once, so the first processRecord reports the
  // end without asking for a block.
  if (m_parquetFile->NumRows() == 0) m_bRowBufAtEOF = true;
  m_schema = &m_parquetFile->GetSchema();
  buildFieldMapping();
  // One list per leaf column, not per field, because a group field can have several leaves; the
  // lists keep their capacity when they are cleared for the next row.
  m_aColValueBuf.assign(m_schema->NumColumns(), {});
  for (auto& a : m_aColValueBuf) a.reserve(8);
  m_aRowBuf.resize(kRowBufferSize);
  return {};
}

void fileImporterParquet::buildFieldMapping() {
  m_aFieldMapping.clear();
  for (const pq::SchemaNode* field : m_schema->Fields()) {
    parquetFieldMapping m;
    m.m_bIsLeaf = field->isLeaf;
    const std::string_view name = field->name;
    if (field->isLeaf) {
      if (const pq::LeafColumn* leaf = m_schema->Lookup({name})) {
        m.m_nLeafColumnIdx = leaf->index;
        m.m_logicalType = leaf->Logical();
        m.m_physicalKind = leaf->Physical();
      }
    } else {
      // Both names of the list's child are tried, "element" first. The maximum definition level is
      // kept because convertParquetList needs it to tell a null list from a list holding a null.
      const pq::LeafColumn* leaf = m_schema->Lookup({name, "list", "element"});
      if (!leaf) leaf = m_schema->Lookup({name, "list", "item"});
      if (leaf) {
        m.m_nLeafColumnIdx = leaf->index;
        m.m_elemLogicalType = leaf->Logical();
        m.m_physicalKind = leaf->Physical();
        m.m_nElemMaxDefLevel = leaf->maxDefinitionLevel;
      } else {
        // A path longer than three parts means the element is itself a group, as in
        // a.list.element.list.element. The first such leaf is enough, since processRecord only
        // asks it whether the field holds anything.
        for (const pq::LeafColumn& col : m_schema->Columns()) {
          const auto& p = col.path;
          if (p.size() > 3 && p[0] == name && p[1] == "list" && (p[2] == "element" || p[2] == "item")) {
            m.m_bIsNestedList = true;
            m.m_nLeafColumnIdx = col.index;
            break;
          }
        }
      }
    }
    // A field without a usable leaf is added too, with index -1, so that positions stay in step
    // with the schema; processRecord fails when it reaches such a field.
    m_aFieldMapping.push_back(m);
  }
}

// The row reader is closed before the base class does its own closing, and the reset keeps the
// destructor from closing it again.
qm::Error fileImporterParquet::close() {
  if (m_reader) {
    m_reader->Close();
    m_reader.reset();
  }
  return fileImporterBase::close();
}

std::string fileImporterParquet::String() const {
  return qm::Sprintf("fileImporterParquet: {%v %v %v %v %v} m_nSegmentNumber=%v m_nRecordNumber=%v m_errChain=%v",
                     m_sFileName, m_file, static_cast<std::int64_t>(m_fileInfo.st_size), m_bRushfilling, m_nFileType,
                     m_nSegmentNumber, m_nRecordNumber, errChainText());
}

qm::Error fileImporterParquet::parseError(const std::string& sMessage) const {
  // Columns are numbered from 1 here, so 0 means that no column has been reached yet.
  if (m_nColumnNumber > 0)
    return qm::Error::New(qm::Sprintf("parse error in record %v; column %v: %v", m_nRecordNumber, m_nColumnNumber, sMessage));
  return qm::Error::New(qm::Sprintf("parse error in record %v: %v", m_nRecordNumber, sMessage));
}

parquetConversion fileImporterParquet::failure(const std::string& sMessage, bool bFlag) const {
  parquetConversion c;
  c.bFlag = bFlag;
  c.err = parseError(sMessage);
  return c;
}

// An end without records is an error only if no earlier segment returned any and none were
// skipped. A file of exactly one full segment therefore ends quietly: the second call has 0
// records, but m_bReturnedRecords is already set.
qm::Error fileImporterParquet::endOfFileError(std::size_t nSegmentRecords, bool bRecordsSkipped) {
  if (nSegmentRecords > 0) {
    m_bReturnedRecords = true;
    return {};
  }
  if (!bRecordsSkipped && !m_bReturnedRecords)
    return qm::Error::New(qm::Sprintf("the file %v contains no records", m_sFileName));
  return {};
}

RecordStep fileImporterParquet::processRecord(std::vector<QuelmarkValue>& aRecord) {
  m_nRecordByteCount = 0;
  if (!m_reader) m_reader.emplace(m_parquetFile->NewRowReader());
  if (m_nRowBufIdx >= m_nRowBufLen) {
    if (m_bRowBufAtEOF) return RecordStep{false, true, false, {}};
    pq::ReadResult rr = m_reader->Read(m_aRowBuf);
    // The end can be reported together with the last rows, so only the flag is set here. Those
    // rows are still served below, and the next refill stops at the flag.
    if (rr.error.Is(qm::ErrEndOfData())) {
      m_bRowBufAtEOF = true;
    } else if (rr.error) {
      m_bRowBufAtEOF = true;
      // Both counters go back to zero so that no row of the failed block is served; with the end
      // flag set, a further call reports the end.
      m_nRowBufIdx = m_nRowBufLen = 0;
      return RecordStep{false, false, true, parseError("error reading rows: " + rr.error.Text())};
    }
    if (rr.rows == 0) {
      m_nRowBufIdx = m_nRowBufLen = 0;
      return RecordStep{false, true, false, {}};
    }
    m_nRowBufLen = static_cast<std::int64_t>(rr.rows);
    m_nRowBufIdx = 0;
  }
  const pq::Row& row = m_aRowBuf[static_cast<std::size_t>(m_nRowBufIdx++)];
  // Counted before conversion, so a row that fails still has its own number in the error text, and
  // atRecordLimit counts it as well.
  ++m_nRecordNumber;
  // The lists hold pointers into the row buffer, which the next Read overwrites, so they are
  // emptied and filled anew for each row.
  for (auto& a : m_aColValueBuf) a.clear();
  for (const pq::Value& v : row.values) {
    if (v.column < 0 || static_cast<std::size_t>(v.column) >= m_aColValueBuf.size()) continue;
    m_aColValueBuf[static_cast<std::size_t>(v.column)].push_back(&v);
  }
  aRecord.reserve(m_aFieldMapping.size());
  for (std::size_t i = 0; i < m_aFieldMapping.size(); ++i) {
    const parquetFieldMapping& m = m_aFieldMapping[i];
    m_nColumnNumber = static_cast<std::int64_t>(i) + 1;
    if (m.m_nLeafColumnIdx < 0)
      return RecordStep{false, false, false, parseError("unsupported Parquet column structure: no leaf column mapping")};
    const std::vector<const pq::Value*>& vals = m_aColValueBuf[static_cast<std::size_t>(m.m_nLeafColumnIdx)];
    parquetConversion c;
    if (m.m_bIsLeaf) {
      if (vals.size() > 1) {
        // A repeated primitive field: keeping one of its values would drop
        // the others without a word.
        return RecordStep{false, false, true,
                          parseError(qm::Sprintf("repeated field holds %v values; only one value per field can be loaded",
                                                 vals.size()))};
      }
      // A leaf with no value in this row and a leaf with an explicit null are treated alike.
      if (!vals.empty() && !vals.front()->IsNull()) {
        c = convertParquetValue(*vals.front(), i, m.m_logicalType);
      } else {
        c = convertNullParquetValue(i, m.m_logicalType, m.m_physicalKind);
      }
    } else if (m.m_bIsNestedList) {
      if (vals.empty() || (vals.size() == 1 && vals.front()->IsNull())) {
        c.v = newQuelmarkBoundNull(T_VARCHAR, 0, 0, 0, 0);
      } else {
        return RecordStep{false, false, true, parseError("nested List<List<...>> is not supported")};
      }
    } else {
      c = convertParquetList(vals, i, m.m_elemLogicalType, m.m_nElemMaxDefLevel);
    }
    // The flag of the conversion decides whether the failure concerns this record or the whole
    // segment.
    if (c.err) return RecordStep{false, false, c.bFlag, c.err};
    // Values that a batch request sends as deferred large objects count
    // the size of their token.
    std::uint32_t nCounted = c.nSize;
    if (!m_bRushfilling && c.v.m_bPresent &&
        ((c.v.m_uCookedDataType == T_VARCHAR && c.nSize > MAX_UTF8_VARCHAR_BYTE_LENGTH) ||
         (c.v.m_uCookedDataType == T_VARBYTE && c.nSize > MAX_VARBYTE_BYTE_LENGTH)))
      nCounted = DEFERRED_TOKEN_BYTES;
    m_nRecordByteCount += nCounted;
    aRecord.push_back(std::move(c.v));
  }
  return RecordStep{true, false, false, {}};
}

// Gives the type to declare for column n, counted from 1. The logical annotation decides first and
// the physical type is the fallback; a number outside the schema and a group field, whose list is
// loaded as joined text, give the default VARCHAR.
FileColumnDataType fileImporterParquet::getColumnDataType(std::int64_t n) const {
  FileColumnDataType varchar;
  if (n < 1 || static_cast<std::size_t>(n) > m_schema->Fields().size()) return varchar;
  const pq::SchemaNode* field = m_schema->Fields()[static_cast<std::size_t>(n - 1)];
  if (!field->isLeaf) return varchar;
  auto t = [](std::uint16_t type, const char* name, std::uint64_t nBytes) {
    FileColumnDataType d;
    d.nBindType = type;
    d.sBindName = name;
    d.nByteCount = nBytes;
    return d;
  };
  const pq::LogicalType& lt = field->logicalType;
  switch (lt.kind) {
    case pq::LogicalKind::Date: return t(T_DATE_INTEGER, "DATE", 4);
    case pq::LogicalKind::Timestamp: return t(T_TIMESTAMP, "TIMESTAMP", 0);
    case pq::LogicalKind::Time: return t(T_TIME, "TIME", 0);
    case pq::LogicalKind::Decimal: {
      // Annotations outside these bounds are declared as VARCHAR here, while convertDecimal fails
      // on the values of such a column.
      if (lt.precision > 38 || lt.precision < 1 || lt.scale < 0 || lt.scale > lt.precision) return varchar;
      FileColumnDataType d = t(T_DECIMAL, "", decimalByteWidth(static_cast<std::uint64_t>(lt.precision)));
      d.sBindName = qm::Sprintf("DECIMAL(%d,%d)", lt.precision, lt.scale);
      d.nPrecision = lt.precision;
      d.nScale = lt.scale;
      return d;
    }
    case pq::LogicalKind::Integer:
      switch (lt.bitWidth) {
        // Unsigned types take the next wider signed type: 255 does not fit a signed byte, and
        // 4294967295 needs BIGINT. An unsigned 64-bit integer has no wider type left.
        case 8: return lt.isSigned ? t(T_BYTEINT, "BYTEINT", 1) : t(T_SMALLINT, "SMALLINT", 2);
        case 16: return lt.isSigned ? t(T_SMALLINT, "SMALLINT", 2) : t(T_INTEGER, "INTEGER", 4);
        case 32: return lt.isSigned ? t(T_INTEGER, "INTEGER", 4) : t(T_BIGINT, "BIGINT", 8);
        case 64: return lt.isSigned ? t(T_BIGINT, "BIGINT", 8) : varchar;
        default: break;
      }
      break;
    case pq::LogicalKind::String:
    case pq::LogicalKind::Json:
    case pq::LogicalKind::Uuid:
      return varchar;
    default:
      break;
  }
  // Reached for columns without an annotation and for annotations or bit widths not handled above.
  switch (field->physicalType) {
    case pq::PhysicalType::Boolean: return t(T_BYTEINT, "BYTEINT", 1);
    case pq::PhysicalType::Int32: return t(T_INTEGER, "INTEGER", 4);
    case pq::PhysicalType::Int64: return t(T_BIGINT, "BIGINT", 8);
    case pq::PhysicalType::Int96: return t(T_TIMESTAMP, "TIMESTAMP", 0);
    case pq::PhysicalType::Float:
    case pq::PhysicalType::Double: return t(T_FLOAT, "FLOAT", 8);
    case pq::PhysicalType::ByteArray:
    case pq::PhysicalType::FixedLenByteArray: return t(T_VARBYTE, "VARBYTE", 0);
  }
  return varchar;
}

}  // namespace quelmarksql
