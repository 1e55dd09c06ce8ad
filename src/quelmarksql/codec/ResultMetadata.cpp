/*
 * Reads the metadata parcels of a result into ColumnLists and writes column metadata out as log
 * text or JSON. Each parser checks the parcel's header, walks the items with a ByteReader and adds
 * the columns to three parallel lists (metadata, names, scan types), which must stay equal in
 * length and order; appendColumn and PendingColumn see to that. Parsers append to what the lists
 * hold, and after an error the columns already completed remain there. Damaged input gives a
 * malformed-response error, recognised through one shared sentinel object.
 */
#include "quelmarksql/codec/ResultMetadata.h"

#include <algorithm>
#include <atomic>
#include <memory>

#include "platform/Format.h"
#include "quelmarksql/base/ByteReader.h"
#include "quelmarksql/base/JSONString.h"
#include "quelmarksql/errors/ErrorUtil.h"
#include "quelmarksql/base/Log.h"
#include "quelmarksql/errors/Messages.h"
#include "quelmarksql/wire/ParcelFlavors.h"
#include "quelmarksql/values/QuelmarkValue.h"
#include "quelmarksql/wire/ProtocolNames.h"

namespace quelmarksql {

namespace {

// Log form with spaces between the numbers: 3 and 5 give "[3 5]", an empty list "[]". The JSON
// output has its own list writer.
std::string joinU32(const std::vector<std::uint32_t>& a) {
  std::string s = "[";
  for (std::size_t i = 0; i < a.size(); ++i) s += (i ? " " : "") + std::to_string(a[i]);
  return s + "]";
}

// The error object behind each malformed response. Every error has its own text, but Is ignores
// it: an object of this class matches when the target is the sentinel itself, compared by address.
class MalformedResponseObject : public qm::ErrorObject {
 public:
  explicit MalformedResponseObject(std::string s) : m_s(std::move(s)) {}
  const std::string& Text() const override { return m_s; }
  bool Is(const qm::ErrorObject& target) const override;

 private:
  std::string m_s;
};

// Made once, on first use. Callers must compare against this object, since another with the same
// text would not match.
const qm::Error& malformedSentinel() {
  // Never destroyed: a call may still decode an answer while the host exits.
  static const qm::Error& e = *new qm::Error(std::make_shared<MalformedResponseObject>("malformed response"));
  return e;
}

bool MalformedResponseObject::Is(const qm::ErrorObject& target) const {
  return &target == malformedSentinel().Object();
}

// The length field of a data- or prepare-information item, read by the
// cooked type (2-byte field for the narrow flavors, 8-byte for the wide).
void readLengthField(ByteReader& r, bool bWide, ColumnMetadata& md) {
  auto field = r.take(bWide ? 8 : 2);
  // Nothing is reported here when the bytes run out; the callers test r.ok() after reading the
  // item.
  if (field.empty()) return;
  const std::uint16_t c = md.M_uCookedDataType;
  const bool bPeriod = c >= T_PERIOD_DATE && c <= T_PERIOD_TIMESTAMP_WITH_TIME_ZONE;
  // For these types the field is two halves, not one number. A narrow decimal field 0A 02 means
  // precision 10 and scale 2, and the byte count becomes 8. In the wide form each half is 4 bytes,
  // of which the last one is used.
  if (c == T_DECIMAL || bPeriod) {
    const std::uint8_t a = bWide ? field[3] : field[0];
    const std::uint8_t b = bWide ? field[7] : field[1];
    md.M_uScale = b;
    if (c == T_DECIMAL) {
      md.M_uPrecision = a;
      md.M_uByteCount = byteCountFromDecimalPrecision(a);
    } else {
      md.M_uByteCount = a;
    }
    return;
  }
  // Big-endian: the bytes 01 2C give 300.
  std::uint64_t u = 0;
  for (std::uint8_t by : field) u = (u << 8) | by;
  md.M_uByteCount = u;
}

// uTraitType need not be the cooked type: statement information passes the server's data type when
// there is one. With bPrecScale false, m_bHasPrecScale keeps its earlier value, as for data and
// prepare information.
void setTypeTraits(ColumnMetadata& md, std::uint16_t uTraitType, bool bPrecScale) {
  const DataTypeInfo& info = dataTypeInfo(uTraitType);
  md.m_bHasVarLength = info.bVariable;
  if (bPrecScale) md.m_bHasPrecScale = info.bPrecScale;
  md.M_sTypeName.assign(info.sTypeName);
}

// Takes the column where it lies: the record is large, so it is moved once,
// into the list, and never through a by-value parameter.
void appendColumn(const MetadataSettings& s, ColumnLists& cols, ColumnMetadata&& md, std::string&& sName) {
  // Copied out first, because md is moved from on the next line.
  const std::uint16_t c = md.M_uCookedDataType;
  cols.m_aColumnMetadata.push_back(std::move(md));
  cols.touched();
  cols.m_asColumnNames.push_back(std::move(sName));
  cols.m_atColumnScanTypes.push_back(outboundType(c, s.m_bQuelmarkValues));
}

// A column read in place, at the end of the metadata list: the large record
// is neither moved nor destroyed on the way. keep() completes the other two
// lists; a column left unkept (a short item, an input parameter) is taken
// off again, so the three lists never differ in length once it is gone.
class PendingColumn {
 public:
  explicit PendingColumn(ColumnLists& cols) : m_cols(cols), m_md(cols.m_aColumnMetadata.emplace_back()) {}
  PendingColumn(const PendingColumn&) = delete;
  PendingColumn& operator=(const PendingColumn&) = delete;
  ~PendingColumn() {
    if (!m_bKept) m_cols.m_aColumnMetadata.pop_back();
  }
  ColumnMetadata& md() { return m_md; }
  // Call it once the item is fully read: the scan type is derived from the cooked type here, and a
  // later change to the type would not reach it.
  void keep(const MetadataSettings& s, std::string&& sName) {
    m_bKept = true;
    m_cols.touched();
    m_cols.m_asColumnNames.push_back(std::move(sName));
    m_cols.m_atColumnScanTypes.push_back(outboundType(m_md.M_uCookedDataType, s.m_bQuelmarkValues));
  }

 private:
  ColumnLists& m_cols;
  // Refers into the vector, so no column may be added while this object lives: growth could leave
  // the reference dangling, and the destructor takes off whichever column is last.
  ColumnMetadata& m_md;
  bool m_bKept = false;
};

// Room for the columns a parcel announces, bounded by what its body can
// hold (each item takes at least uMinItemBytes), so a count the body
// cannot back reserves no more than the body's size.
void reserveColumns(ColumnLists& cols, std::uint64_t nItems, std::size_t uBodyBytes, std::size_t uMinItemBytes) {
  // Counts on top of the columns already present. An announced count of 60000 in a body of 400
  // bytes, at 4 bytes an item, makes room for 100 more.
  const std::size_t n =
      cols.m_aColumnMetadata.size() + static_cast<std::size_t>(std::min<std::uint64_t>(nItems, uBodyBytes / uMinItemBytes));
  cols.m_aColumnMetadata.reserve(n);
  cols.m_asColumnNames.reserve(n);
  cols.m_atColumnScanTypes.reserve(n);
}

// The header and body of a metadata parcel, by its own length only.
qm::Result<ByteView> metadataBody(ByteView parcel, std::string_view sWho) {
  auto body = parcelBody(parcel);
  if (!body) return malformedResponse(qm::Sprintf("%v: %v", sWho, body.error().Text()));
  return *body;
}

// Items are numbered from 1; the callers pass 0 when the parcel ends inside the counts ahead of
// the first item.
qm::Error shortParcel(std::string_view sWho, std::uint64_t nItem) {
  return malformedResponse(qm::Sprintf("%v: parcel ends inside item %v", sWho, nItem));
}

}  // namespace

qm::Error malformedResponse(std::string sWhat) {
  return qm::Error(std::make_shared<MalformedResponseObject>(std::move(sWhat)));
}

// An empty error is not a malformed response, and the first test keeps Is from being called on it.
bool isMalformedResponse(const qm::Error& err) { return err && err.Is(malformedSentinel()); }

// Placeholders and arguments are matched by position only, so a new field must go into the format
// and the argument list at the same place.
std::string ColumnMetadata::DebugString() const {
  return qm::Sprintf(
      "{m_bHasPrecScale:%v m_bHasVarLength:%v M_uRawDataType:%v M_uCookedDataType:%v M_bNullable:%v "
      "M_sTypeName:%v M_sName:%v M_sTitle:%v M_sFormat:%v M_uByteCount:%v M_uPrecision:%v M_uScale:%v "
      "M_uServerCharsetCode:%v M_bCaseSensitive:%v M_sDatabaseName:%v M_sObjectName:%v M_uPosition:%v "
      "M_sAsClauseName:%v M_sDefaultValue:%v M_bIdentityColumn:%v M_bDefinitelyWritable:%v M_bMayBeNull:%v "
      "M_bSearchable:%v M_bWritable:%v M_uUDTKind:%v M_sUDTName:%v M_sDataTypeMiscInfo:%v M_uIntervalDigits:%v "
      "M_uMaxCharacterCount:%v M_bSigned:%v M_bKeyColumn:%v M_bUnique:%v M_bExpression:%v M_bSortable:%v "
      "M_uSPParameterDirection:%v M_uStructDepth:%v M_uTemporal:%v M_sAttributeName:%v M_uServerDataType:%v "
      "M_nArrayNumberOfDimensions:%v M_auArrayMaxCardinalities:%v M_auArrayLowerBounds:%v M_sCatalogName:%v}",
      m_bHasPrecScale, m_bHasVarLength, M_uRawDataType, M_uCookedDataType, M_bNullable, M_sTypeName, M_sName, M_sTitle,
      M_sFormat, M_uByteCount, M_uPrecision, M_uScale, M_uServerCharsetCode, M_bCaseSensitive, M_sDatabaseName,
      M_sObjectName, M_uPosition, M_sAsClauseName, M_sDefaultValue, M_bIdentityColumn, M_bDefinitelyWritable,
      M_bMayBeNull, M_bSearchable, M_bWritable, M_uUDTKind, M_sUDTName, M_sDataTypeMiscInfo, M_uIntervalDigits,
      M_uMaxCharacterCount, M_bSigned, M_bKeyColumn, M_bUnique, M_bExpression, M_bSortable, M_uSPParameterDirection,
      M_uStructDepth, M_uTemporal, M_sAttributeName, M_uServerDataType, M_nArrayNumberOfDimensions,
      joinU32(M_auArrayMaxCardinalities), joinU32(M_auArrayLowerBounds), M_sCatalogName);
}

std::string_view scanTypeName(ScanType t) {
  switch (t) {
    case ScanType::T_byteSlice: return "[]byte";
    case ScanType::T_float64: return "float64";
    case ScanType::T_int8: return "int8";
    case ScanType::T_int16: return "int16";
    case ScanType::T_int32: return "int32";
    case ScanType::T_int64: return "int64";
    case ScanType::T_string: return "string";
    case ScanType::T_QuelmarkValue: return "QuelmarkValue";
  }
  // Reached only by a value outside the enumerators; the switch has no default label, so compilers
  // can warn when an enumerator is added without a name.
  return "unknown";
}

// The order decides: bQuelmarkValues overrides every type, then byte-form types give byte slices.
// Types left over after the switch are handed out as strings.
ScanType outboundType(std::uint16_t uCookedDataType, bool bQuelmarkValues) {
  if (bQuelmarkValues) return ScanType::T_QuelmarkValue;
  if (isByteFormType(uCookedDataType)) return ScanType::T_byteSlice;
  switch (uCookedDataType) {
    case T_FLOAT: return ScanType::T_float64;
    case T_INTEGER: return ScanType::T_int32;
    case T_SMALLINT: return ScanType::T_int16;
    case T_BIGINT: return ScanType::T_int64;
    case T_BYTEINT: return ScanType::T_int8;
    default: return ScanType::T_string;
  }
}

// The steps follow what a signed integer of each size can hold: 4 bytes reach 2147483647, so any 9
// digits fit but not any 10.
std::uint64_t byteCountFromDecimalPrecision(std::uint32_t p) {
  if (p <= 2) return 1;
  if (p <= 4) return 2;
  if (p <= 9) return 4;
  if (p <= 18) return 8;
  return 16;
}

// The counter is shared by all ColumnLists in the process, and the atomic increment gives each
// call a number of its own. Two different lists therefore never receive the same version from
// here, even when changed on different threads.
void ColumnLists::touched() {
  static std::atomic<std::uint64_t> s_uVersions{0};
  m_uColumnsVersion = ++s_uVersions;
}

// Drops the parameter descriptions along with the columns, and takes a new version even if the
// lists were already empty.
void ColumnLists::clear() {
  m_aColumnMetadata.clear();
  m_asColumnNames.clear();
  m_atColumnScanTypes.clear();
  m_aParamMetadata.clear();
  touched();
}

// bColumnName asks for the plain name even when it is empty. Otherwise the first non-empty one of
// AS name, name and title is used: a column "qty" with AS name "total" gives "total". The type
// name, added after a tab, must have been set by setTypeTraits before.
std::string columnNameOf(const ColumnMetadata& md, bool bColumnName, bool bColumnType) {
  std::string s;
  if (bColumnName) {
    s = md.M_sName;
  } else if (!md.M_sAsClauseName.empty()) {
    s = md.M_sAsClauseName;
  } else if (!md.M_sName.empty()) {
    s = md.M_sName;
  } else {
    s = md.M_sTitle;
  }
  if (bColumnType) s += "\t" + md.M_sTypeName;
  return s;
}

// The wide form differs in two widths: the item count has 4 bytes instead of 2, and each length
// field 8 instead of 2.
qm::Error parseDataInfoParcel(const MetadataSettings& s, ColumnLists& cols, std::uint16_t uFlavor, ByteView parcel) {
  auto body = metadataBody(parcel, "parseDataInfoParcel");
  if (!body) return body.error();
  // The top bit is masked off before comparing, so a flavor with that bit set is read the same
  // way.
  const bool bWide = (uFlavor & 0x7FFF) == PCLDATAINFOX;
  ByteReader r(*body);
  const std::uint64_t nItems = bWide ? r.u32() : r.u16();
  if (!r.ok()) return shortParcel("parseDataInfoParcel", 0);
  reserveColumns(cols, nItems, body->size(), 4);
  for (std::uint64_t i = 1; i <= nItems; ++i) {
    // Lives for one turn of the loop, so the early return below takes the half-read column off the
    // list again.
    PendingColumn col(cols);
    ColumnMetadata& md = col.md();
    md.M_uRawDataType = r.u16();
    md.M_uCookedDataType = cookedDataType(md.M_uRawDataType);
    readLengthField(r, bWide, md);
    if (!r.ok()) return shortParcel("parseDataInfoParcel", i);
    setTypeTraits(md, md.M_uCookedDataType, false);
    if (s.bDebugLog) {
      logMsg(LOG_TAG_DRIVER, "DEBUG",
             qm::Sprintf("parseDataInfoParcel: %v nColumn=%v %v", flavorName(uFlavor & 0x7FFF), i, md.DebugString()));
    }
    // These items carry no names, but the column still needs its place in the name list.
    col.keep(s, std::string());
  }
  return {};
}

qm::Error parsePrepInfoParcel(const MetadataSettings& s, ColumnLists& cols, std::uint16_t uFlavor, ByteView parcel) {
  auto body = metadataBody(parcel, "parsePrepInfoParcel");
  if (!body) return body.error();
  const bool bWide = (uFlavor & 0x7FFF) == PCLPREPINFOX;
  ByteReader r(*body);
  // The first 8 bytes are passed over without being looked at.
  r.take(8);
  const std::uint16_t uSummaryCount = r.u16();
  const std::uint16_t uColumnCount = r.u16();
  if (!r.ok()) return shortParcel("parsePrepInfoParcel", 0);
  // A result with summary rows is refused before any column is added.
  if (uSummaryCount != 0) return makeDriverError(s.con, qm::Error(), E_327);
  reserveColumns(cols, uColumnCount, body->size(), 4);
  for (std::uint64_t i = 1; i <= uColumnCount; ++i) {
    PendingColumn col(cols);
    ColumnMetadata& md = col.md();
    md.M_uRawDataType = r.u16();
    md.M_uCookedDataType = cookedDataType(md.M_uRawDataType);
    readLengthField(r, bWide, md);
    // Only the wide form has these two bytes, and they come before the three texts. Case
    // sensitivity is the high bit of the second byte.
    if (bWide) {
      md.M_uServerCharsetCode = r.u8();
      md.M_bCaseSensitive = (r.u8() & 0x80) != 0;
    }
    md.M_sName = r.text16();
    md.M_sFormat = r.text16();
    md.M_sTitle = r.text16();
    if (!r.ok()) return shortParcel("parsePrepInfoParcel", i);
    if (s.bDebugLog) {
      logMsg(LOG_TAG_DRIVER, "DEBUG",
             qm::Sprintf("parsePrepInfoParcel: %v nColumn=%v %v", flavorName(uFlavor & 0x7FFF), i, md.DebugString()));
    }
    // Input parameters are described among the columns but are not result columns. The item had to
    // be read in full first, so that the reader stands at the next one; leaving the turn without
    // keep() removes it from the list.
    if (isInParam(md.M_uRawDataType)) continue;
    setTypeTraits(md, md.M_uCookedDataType, false);
    col.keep(s, std::string(md.M_sName));
  }
  return {};
}

namespace {

// The mandatory part of a FullContent item, then its optional parts.
void readFullContent(const MetadataSettings& s, ByteReader& r, ColumnMetadata& md) {
  // The fields have no tags, so the order of these reads is the layout itself, and moving or
  // dropping one would shift all that follow. One r.ok() test after the last mandatory field
  // covers them all.
  md.M_sDatabaseName = r.text16();
  md.M_sObjectName = r.text16();
  md.M_sName = r.text16();
  md.M_uPosition = r.u16();
  md.M_sAsClauseName = r.text16();
  md.M_sTitle = r.text16();
  md.M_sFormat = r.text16();
  md.M_sDefaultValue = r.text16();
  md.M_bIdentityColumn = r.flagY();
  md.M_bDefinitelyWritable = r.flagY();
  md.M_bNullable = r.flagY();
  md.M_bMayBeNull = r.flagY();
  md.M_bSearchable = r.flagY();
  md.M_bWritable = r.flagY();
  md.M_uRawDataType = r.u16();
  md.M_uCookedDataType = cookedDataType(md.M_uRawDataType);
  md.M_uUDTKind = r.u16();
  md.M_sUDTName = r.text16();
  md.M_sDataTypeMiscInfo = r.text16();
  md.M_uByteCount = r.u64();
  md.M_uPrecision = static_cast<std::uint8_t>(r.u16());
  md.M_uIntervalDigits = r.u16();
  md.M_uScale = static_cast<std::uint8_t>(r.u16());
  md.M_uServerCharsetCode = r.u8();
  md.M_uMaxCharacterCount = r.u64();
  md.M_bCaseSensitive = r.flagY();
  md.M_bSigned = r.flagY();
  md.M_bKeyColumn = r.flagY();
  md.M_bUnique = r.flagY();
  md.M_bExpression = r.flagY();
  md.M_bSortable = r.flagY();
  md.M_uSPParameterDirection = r.u8();
  if (!r.ok()) return;
  // 7 bytes is the least this group can take: 2 for the depth, 1, 2 for the length of an empty
  // name and 2 for the server type. An item that ends earlier simply lacks the group and keeps the
  // defaults.
  if (r.left() >= 7) {
    md.M_uStructDepth = r.u16();
    md.M_uTemporal = r.u8();
    md.M_sAttributeName = r.text16();
    md.M_uServerDataType = r.u16();
    if (!r.ok()) return;
  }
  if (r.left() >= 2) {
    const std::uint16_t nDims = r.u16();
    md.M_nArrayNumberOfDimensions = nDims;
    // Each dimension needs 8 bytes, 4 for its cardinality and 4 for its lower bound. All
    // cardinalities come first, then all bounds, hence the two loops: 2 dimensions take 16 bytes.
    if (!r.has(std::uint64_t{nDims} * 8)) {
      // Asking for one byte more than is left makes the reader fail, so the caller's ir.ok() test
      // reports the item as short.
      r.take(r.left() + 1);  // announces more than the item holds
      return;
    }
    for (std::uint16_t d = 0; d < nDims; ++d) md.M_auArrayMaxCardinalities.push_back(r.u32());
    for (std::uint16_t d = 0; d < nDims; ++d) md.M_auArrayLowerBounds.push_back(r.u32());
  }
  if (s.M_uVSDSupport != 0 && r.left() >= 2) {
    // The length is read from a copy, so r does not move unless the whole name is there. A name
    // that does not fit is passed over without an error.
    ByteReader peek = r;
    const std::uint16_t uLen = peek.u16();
    if (r.left() >= std::uint64_t{uLen} + 2) {
      md.M_sCatalogName = r.text16();
      // Only the copy is put in upper case, so a name that is kept retains its own spelling.
      // QM_LOCAL in any letter case is blanked unless m_bLocalCatalog is set.
      std::string sUpper = md.M_sCatalogName;
      for (char& ch : sUpper) ch = (ch >= 'a' && ch <= 'z') ? static_cast<char>(ch - 32) : ch;
      if (sUpper == "QM_LOCAL" && !s.m_bLocalCatalog) md.M_sCatalogName.clear();
    }
  }
}

}  // namespace

// Each item has a 6-byte head (layout, content, length) and then its body. Depending on the
// content type, an item becomes a parameter description, a result column, or nothing more than a
// log line.
qm::Error parseStatementInfoParcel(const MetadataSettings& s, ColumnLists& cols, ByteView parcel) {
  auto body = metadataBody(parcel, "parseStatementInfoParcel");
  if (!body) return body.error();
  ByteReader r(*body);
  std::uint64_t nItem = 0;
  std::uint64_t nColumn = 0;
  std::uint16_t uPrevContent = 0;
  while (r.left() > 0) {
    ++nItem;
    const std::uint16_t uLayout = r.u16();
    const std::uint16_t uContent = r.u16();
    const std::uint16_t uLength = r.u16();
    // The body is cut out by its announced length before it is decoded. Unknown layouts and extra
    // bytes at an item's end are thereby skipped, and reads inside one item cannot run into the
    // next.
    auto itemBody = r.take(uLength);
    if (!r.ok()) return shortParcel("parseStatementInfoParcel", nItem);
    if (uContent == CONTENT_TYPE_RS_SUMMARY) return makeDriverError(s.con, qm::Error(), E_326);
    ColumnMetadata md;
    ByteReader ir(itemBody);
    const bool bDescribed = uLayout == LAYOUT_TYPE_FULL_CONTENT || uLayout == LAYOUT_TYPE_LIMITED_CONTENT;
    if (uLayout == LAYOUT_TYPE_FULL_CONTENT) {
      readFullContent(s, ir, md);
    } else if (uLayout == LAYOUT_TYPE_LIMITED_CONTENT) {
      md.M_uRawDataType = ir.u16();
      md.M_uCookedDataType = cookedDataType(md.M_uRawDataType);
      md.M_uByteCount = ir.u64();
      md.M_uPrecision = static_cast<std::uint8_t>(ir.u16());
      md.M_uIntervalDigits = ir.u16();
      md.M_uScale = static_cast<std::uint8_t>(ir.u16());
    }
    // For a layout that is not decoded nothing was read from ir, so this test passes and the item
    // is merely skipped.
    if (!ir.ok()) return shortParcel("parseStatementInfoParcel", nItem);
    const bool bInParam = bDescribed && isInParam(md.M_uRawDataType);
    // For T_NUMBER a precision of 128 is replaced by 40 and a scale of 128 by 0, before the log
    // line and the lists see the values.
    if (md.M_uCookedDataType == T_NUMBER) {
      if (md.M_uPrecision == 128) md.M_uPrecision = 40;
      if (md.M_uScale == 128) md.M_uScale = 0;
    }
    if (bDescribed) {
      // Numbers the items within a run of equal content type, for the log only: two result columns
      // followed by a parameter marker are logged as 1, 2, 1. The test for 0 makes the first
      // described item start at 1 whatever its content type.
      nColumn = (nColumn > 0 && uContent == uPrevContent) ? nColumn + 1 : 1;
      uPrevContent = uContent;
    }
    const bool bTaken = bDescribed && (uContent == CONTENT_TYPE_PARAM_MARKER || uContent == CONTENT_TYPE_RS_COLUMN ||
                                       uContent == CONTENT_TYPE_AGK_COLUMN || uContent == CONTENT_TYPE_SP_PARAMETER ||
                                       uContent == CONTENT_TYPE_SPRS_COLUMN);
    // The server's type, which only the full layout can supply, goes before the cooked type for
    // the type name and the traits. This must precede columnNameOf, which may append the type
    // name.
    if (bTaken) setTypeTraits(md, md.M_uServerDataType != 0 ? md.M_uServerDataType : md.M_uCookedDataType, true);
    if (s.bDebugLog) {
      std::string sSuffix = bDescribed ? qm::Sprintf(" nColumn=%v %v", nColumn, md.DebugString()) : std::string();
      logMsg(LOG_TAG_DRIVER, "DEBUG",
             qm::Sprintf("parseStatementInfoParcel: uItemLayoutType=%v-%v uItemContentType=%v-%v%v", uLayout,
                         layoutTypeName(uLayout), uContent, contentTypeName(uContent), sSuffix));
    }
    if (!bTaken) continue;
    // Parameter markers are kept whether or not their raw type is an input parameter; the bInParam
    // test applies to result columns only. The column version stays as it is here, because no
    // column list changes.
    if (uContent == CONTENT_TYPE_PARAM_MARKER) {
      cols.m_aParamMetadata.push_back(std::move(md));
    } else if (!bInParam) {
      // Built before the call, since md is moved from there.
      std::string sName = columnNameOf(md, s.m_bColumnName, s.m_bColumnType);
      appendColumn(s, cols, std::move(md), std::move(sName));
    }
  }
  return {};
}

// Adds one unnamed column and does not clear the lists, so a caller that wants it alone must start
// from empty ones.
void setSingleVarcharColumnMetadata(const MetadataSettings& s, ColumnLists& cols) {
  ColumnMetadata md;
  md.M_uCookedDataType = T_VARCHAR;
  appendColumn(s, cols, std::move(md), std::string());
}

namespace {

void jsonString(std::string& out, std::string_view s) { appendJSONString(out, s, JSONStringStyle::HTMLSafe); }

// Writes the members of one JSON object into the caller's string; the braces are the caller's. The
// first flag leaves out the comma before the first key, so each object needs a fresh instance.
struct JsonObject {
  std::string& out;
  bool first = true;
  void key(std::string_view k) {
    out += first ? "" : ",";
    first = false;
    jsonString(out, k);
    out += ':';
  }
  void str(std::string_view k, std::string_view v) { key(k); jsonString(out, v); }
  void num(std::string_view k, std::uint64_t v) { key(k); out += std::to_string(v); }
  // For signed values: num would turn -1 into 18446744073709551615.
  void snum(std::string_view k, std::int64_t v) { key(k); out += std::to_string(v); }
  void flag(std::string_view k, bool v) { key(k); out += v ? "true" : "false"; }
  // An empty list is written as null, not as []; 2 and 5 give [2,5].
  void list(std::string_view k, const std::vector<std::uint32_t>& v) {
    key(k);
    if (v.empty()) {
      out += "null";
      return;
    }
    out += '[';
    for (std::size_t i = 0; i < v.size(); ++i) out += (i ? "," : "") + std::to_string(v[i]);
    out += ']';
  }
};

}  // namespace

// No columns give the text null, not an empty array. The order of the calls below is the order of
// the keys in the output. m_bHasPrecScale and m_bHasVarLength are not written, though DebugString
// shows them.
std::string marshalColumnMetadataList(std::span<const ColumnMetadata> a) {
  if (a.empty()) return "null";
  std::string out = "[";
  for (std::size_t i = 0; i < a.size(); ++i) {
    const ColumnMetadata& m = a[i];
    if (i) out += ',';
    out += '{';
    JsonObject o{out};
    o.num("RawDataType", m.M_uRawDataType);
    o.num("CookedDataType", m.M_uCookedDataType);
    o.flag("Nullable", m.M_bNullable);
    o.str("TypeName", m.M_sTypeName);
    o.str("Name", m.M_sName);
    o.str("Title", m.M_sTitle);
    o.str("Format", m.M_sFormat);
    o.num("ByteCount", m.M_uByteCount);
    o.num("Precision", m.M_uPrecision);
    o.num("Scale", m.M_uScale);
    o.num("ServerCharsetCode", m.M_uServerCharsetCode);
    o.flag("CaseSensitive", m.M_bCaseSensitive);
    o.str("DatabaseName", m.M_sDatabaseName);
    o.str("ObjectName", m.M_sObjectName);
    o.num("Position", m.M_uPosition);
    o.str("AsClauseName", m.M_sAsClauseName);
    o.str("DefaultValue", m.M_sDefaultValue);
    o.flag("IdentityColumn", m.M_bIdentityColumn);
    o.flag("DefinitelyWritable", m.M_bDefinitelyWritable);
    o.flag("MayBeNull", m.M_bMayBeNull);
    o.flag("Searchable", m.M_bSearchable);
    o.flag("Writable", m.M_bWritable);
    o.num("UDTKind", m.M_uUDTKind);
    o.str("UDTName", m.M_sUDTName);
    o.str("DataTypeMiscInfo", m.M_sDataTypeMiscInfo);
    o.num("IntervalDigits", m.M_uIntervalDigits);
    o.num("MaxCharacterCount", m.M_uMaxCharacterCount);
    o.flag("Signed", m.M_bSigned);
    o.flag("KeyColumn", m.M_bKeyColumn);
    o.flag("Unique", m.M_bUnique);
    o.flag("Expression", m.M_bExpression);
    o.flag("Sortable", m.M_bSortable);
    o.num("SPParameterDirection", m.M_uSPParameterDirection);
    o.num("StructDepth", m.M_uStructDepth);
    o.num("Temporal", m.M_uTemporal);
    o.str("AttributeName", m.M_sAttributeName);
    o.num("ServerDataType", m.M_uServerDataType);
    o.snum("ArrayNumberOfDimensions", m.M_nArrayNumberOfDimensions);
    o.list("ArrayMaxCardinalities", m.M_auArrayMaxCardinalities);
    o.list("ArrayLowerBounds", m.M_auArrayLowerBounds);
    o.str("CatalogName", m.M_sCatalogName);
    out += '}';
  }
  out += ']';
  return out;
}

// Does not test a debug setting itself, so that choice lies with the caller.
void debugLogParcelHeaders(std::string_view sTitle, std::span<const ByteView> aParcels) {
  const std::size_t n = aParcels.size();
  for (std::size_t i = 0; i < n; ++i) {
    // A parcel too short to hold a flavor is logged with flavor 0 instead of being read past its
    // end. The top bit is masked off so that the name lookup sees the plain flavor.
    std::uint16_t uFlavor = aParcels[i].size() >= 2 ? static_cast<std::uint16_t>(getUint16BE(aParcels[i], 0) & 0x7FFF)
                                                     : 0;
    logMsg(LOG_TAG_DRIVER, "DEBUG", qm::Sprintf("%v: Parcel %v of %v %v %v", sTitle, i + 1, n, flavorName(uFlavor), uFlavor));
  }
}

}  // namespace quelmarksql
