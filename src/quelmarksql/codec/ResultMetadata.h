// Result metadata: what is known of each result column and parameter, read
// from the metadata parcel in front of a result's records (data information
// 71/146, prepare information 86/125, statement information 169).
//
// The readers are plain functions over a parcel view and the rows object's
// column lists (ColumnLists); they only append. A parcel view begins at the
// parcel header and may run on past the parcel; only the parcel's own length
// is read.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/Error.h"
#include "quelmarksql/base/SessionTag.h"
#include "quelmarksql/wire/WireProtocol.h"

namespace quelmarksql {


// What is known of one result column or one parameter.
struct ColumnMetadata {
  bool m_bHasPrecScale = false;  // internal, never written as JSON
  bool m_bHasVarLength = false;  // internal, never written as JSON
  std::uint16_t M_uRawDataType = 0;
  std::uint16_t M_uCookedDataType = 0;
  bool M_bNullable = false;
  std::string M_sTypeName;
  std::string M_sName;
  std::string M_sTitle;
  std::string M_sFormat;
  std::uint64_t M_uByteCount = 0;
  std::uint8_t M_uPrecision = 0;
  std::uint8_t M_uScale = 0;
  std::uint8_t M_uServerCharsetCode = 0;
  bool M_bCaseSensitive = false;
  std::string M_sDatabaseName;
  std::string M_sObjectName;
  std::uint16_t M_uPosition = 0;
  std::string M_sAsClauseName;
  std::string M_sDefaultValue;
  bool M_bIdentityColumn = false;
  bool M_bDefinitelyWritable = false;
  bool M_bMayBeNull = false;
  bool M_bSearchable = false;
  bool M_bWritable = false;
  std::uint16_t M_uUDTKind = 0;
  std::string M_sUDTName;
  std::string M_sDataTypeMiscInfo;
  std::uint16_t M_uIntervalDigits = 0;
  std::uint64_t M_uMaxCharacterCount = 0;
  bool M_bSigned = false;
  bool M_bKeyColumn = false;
  bool M_bUnique = false;
  bool M_bExpression = false;
  bool M_bSortable = false;
  std::uint8_t M_uSPParameterDirection = 0;
  std::uint16_t M_uStructDepth = 0;
  std::uint8_t M_uTemporal = 0;
  std::string M_sAttributeName;
  std::uint16_t M_uServerDataType = 0;
  std::int64_t M_nArrayNumberOfDimensions = 0;
  std::vector<std::uint32_t> M_auArrayMaxCardinalities;
  std::vector<std::uint32_t> M_auArrayLowerBounds;
  std::string M_sCatalogName;

  bool operator==(const ColumnMetadata&) const = default;
  // "{M_uRawDataType:449 M_uCookedDataType:448 ...}" for debug lines.
  std::string DebugString() const;
};

// A snapshot of one result for the bindings and the ODBC layer.
struct ResultMetadata {
  std::uint32_t M_uRequestNumber = 0;
  std::uint32_t M_uStatementNumber = 0;
  std::uint16_t M_uActivityType = 0;
  std::string M_sActivityName;
  std::uint64_t M_uActivityCount = 0;
  std::uint16_t M_uWarningCode = 0;
  std::string M_sWarningMsg;
  std::vector<ColumnMetadata> M_aColumnMetadata;
  std::vector<ColumnMetadata> M_aParamMetadata;
};

// Host value type of a column (its scan type).
enum class ScanType : std::uint8_t {
  T_byteSlice,
  T_float64,
  T_int8,
  T_int16,
  T_int32,
  T_int64,
  T_string,
  T_QuelmarkValue,
};
std::string_view scanTypeName(ScanType t);  // "[]byte", "float64", ..., "QuelmarkValue"

// The host value type of a cooked type; every column is T_QuelmarkValue when
// quelmark values are on.
ScanType outboundType(std::uint16_t uCookedDataType, bool bQuelmarkValues);
// Raw code 900 or more with both low bits clear: an input-parameter item.
constexpr bool isInParam(std::uint32_t uRawDataType) { return uRawDataType >= 900 && (uRawDataType & 3) == 0; }
// Byte count of a DECIMAL of precision P: 1, 2, 4, 8 or 16.
std::uint64_t byteCountFromDecimalPrecision(std::uint32_t uPrecision);

// The column lists of a rows object. The first three always have the same
// length; the readers append to all three in one step. Whatever changes the
// columns calls touched(), so that m_uColumnsVersion names one state of them
// (a row writer keeps its plan while the version stays).
struct ColumnLists {
  std::vector<ColumnMetadata> m_aColumnMetadata;
  std::vector<std::string> m_asColumnNames;
  std::vector<ScanType> m_atColumnScanTypes;
  std::vector<ColumnMetadata> m_aParamMetadata;
  std::uint64_t m_uColumnsVersion = 0;  // 0: never touched

  void clear();
  void touched();  // a version no column list had before
};

// What the readers take from the rows object, its session and the server's
// configuration.
struct MetadataSettings {
  SessionTag con;  // the session, named in errors and log lines; may be empty
  bool m_bColumnName = false;               // column_name
  bool m_bColumnType = false;               // column_type
  bool m_bQuelmarkValues = false;           // quelmark_values (or its directives)
  bool m_bLocalCatalog = false;             // local_catalog
  std::uint32_t M_uVSDSupport = 0;          // Config: statement information carries a catalog name
  bool bDebugLog = false;                   // log bit 2
};

// A metadata parcel or record shorter than the fields it announces. The
// readers report it as an uncoded error that answers isMalformedResponse; the
// caller raises it as 360, 324 or 320 at its boundary. Catalogue errors of
// the readers (326, 327) are returned as they are.
qm::Error malformedResponse(std::string sWhat);
bool isMalformedResponse(const qm::Error& err);

qm::Error parseDataInfoParcel(const MetadataSettings& s, ColumnLists& cols, std::uint16_t uFlavor, ByteView parcel);
qm::Error parsePrepInfoParcel(const MetadataSettings& s, ColumnLists& cols, std::uint16_t uFlavor, ByteView parcel);
qm::Error parseStatementInfoParcel(const MetadataSettings& s, ColumnLists& cols, ByteView parcel);
void setSingleVarcharColumnMetadata(const MetadataSettings& s, ColumnLists& cols);

// One DEBUG line per parcel: "<title>: Parcel <n> of <count> <name> <flavor>".
// Writes unconditionally; the caller tests the log bit.
void debugLogParcelHeaders(std::string_view sTitle, std::span<const ByteView> aParcels);

// The JSON text of a list of records (the fake result set's metadata
// columns): compact, members in field order under their JSON keys (the two
// internal flags left out), texts escaped with "<", ">", "&", U+2028 and
// U+2029 as \u escapes and invalid UTF-8 as U+FFFD; an empty list, and an
// empty array field, is null.
std::string marshalColumnMetadataList(std::span<const ColumnMetadata> a);

// The result column name by the column_name / column_type rules.
std::string columnNameOf(const ColumnMetadata& md, bool bColumnName, bool bColumnType);

}  // namespace quelmarksql
