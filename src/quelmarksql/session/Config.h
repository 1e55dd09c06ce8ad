// The database's and the gateway's configuration as reported in the Config
// response (Config, gtwConfig), with their log and JSON forms. A stored
// record is never changed; each exchange (ConfigExchange.h) makes new ones.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/Format.h"
#include "quelmarksql/wire/WireProtocol.h"

namespace quelmarksql {

// Element of Config::M_aVProcs. Both fields go into the log and JSON forms, under the keys Number
// and State.
struct vproc {
  std::uint16_t M_uVProcNumber = 0;
  std::uint8_t M_uVProcState = 0;
};

struct charset {
  std::string M_sCharsetName;
  std::uint8_t M_uCharsetCode = 0;
  // Left out of the log and JSON forms, which show only the name and the code. The same holds for
  // the other members here with a lower-case m_ prefix.
  std::uint8_t m_uInternationalHash = 0;
};

// 32-bit limits of item 7 after the row and LOB sizes, in wire order.
#define QM_CONFIG_LIMITS(X)                                                                                     \
  X(MaxRequestSizeInBytes) X(MaxResponseSizeInBytes) X(MaxSPParameterCount) X(MaxColumnsInGroupBy)              \
  X(MaxColumnsInOrderBy) X(MaxColumnsInSelect) X(MaxColumnsInTable) X(MaxObjectNameLengthInChars)                \
  X(MaxTablesInSelect) X(MaxUsingFieldCount) X(MaxUsingDataSizeInBytes) X(MaxByteLiteralLengthInChars)           \
  X(MaxCharLiteralLengthInChars) X(MaxDecimalPrecision) X(MaxColumnDataSizeInBytes) X(MaxVarcharLengthInChars)   \
  X(MaxCharLengthInChars) X(MaxGraphicLengthInChars) X(MaxVargraphicLengthInChars) X(MaxVarbyteSizeInBytes)      \
  X(MaxByteSizeInBytes) X(MaxParameterCountInRequest) X(MaxTimeScale) X(MaxTimestampScale)                       \
  X(MaxIntervalToSecondScale) X(MaxDeferredByNameFileNameBytes) X(MaxAvailableBytesInResponseRow)                \
  X(MaxJsonByteCount) X(MaxRequestTextByteCount) X(MaxRecordCountInIteratedRequest)

// Flags of item 10; "_" marks the reserved byte 18.
#define QM_CONFIG_ITEM10(X, R)                                                                                   \
  X(AtomicUpsertSupport) X(DMLArraySupport) X(MergeIntoSupport) X(OUTParamArgMarkerSupport)                      \
  X(LargeDecimalAndBigintSupport) X(AGKRSupport) X(QueryBandSupport) X(FullANSIMergeSupport)                     \
  X(LoggingErrorsSupport) X(ColumnCorrelationSupport) X(TemporalSemanticsSupport) X(QueryBandProxyUserSupport)   \
  X(UserDefinedIndexSupport) X(TrustedSQLRequestSupport) X(MandatoryAccessControlSupport)                        \
  X(UserDefinedOperatorSupport) X(XMLDataTypeAndXQuerySupport) X(TemporalEnabledLevel) R()                        \
  X(PartitionLevelLockingSupport) X(BooleanDataTypeSupport) X(JSONDataTypeSupport) X(SecureZonesSupport)         \
  X(UnicodePassThroughSupport) X(AvroDatasetDataTypeSupport) X(CSVDatasetDataTypeSupport)                        \
  X(TransformGroupForType) X(ODBCScalarFunctions) X(OTFSupport) X(VSDSupport)

// Works like the item 10 list: X receives each flag name and R() marks a place without a member,
// here the sixth. The entry starting with a digit is usable because the macros either turn it into
// a string or paste it after "M_u", which gives a valid identifier. A name added to the list gains
// a member, a log key and a JSON key together.
#define QM_CONFIG_ITEM11(X, R)                                                                                   \
  X(MultipartParcelAndLOBSupport) X(APHRequestSupport) X(1MBExtendedResponseSupport)                             \
  X(SSRCursorPositioningSupport) X(UDTSupport) R()                                                               \
  X(APHResponseSupport) X(SIPResponseSupport) X(IncreasedHashBucketsSupport) X(SPDynamicResultSetsSupport)       \
  X(MSRCursorPositioningSupport) X(SIPRequestSupport) X(StructSupport) X(PeriodDataTypeSupport)                  \
  X(ElicitByNameSupport) X(ClientAttributesParcelSupport) X(FetchRowCountParcelSupport)                          \
  X(StatementIndependenceSupport) X(RNPSupport) X(ArrayDataTypeSupport) X(RowDataTypeSupport)                    \
  X(RedriveSupport) X(ControlDataSupport) X(OverrideGeneratedValuesSupport) X(NumberDataTypeSupport)             \
  X(EnhancedStatementStatusSupport) X(QMWMFailFastSupport) X(PlexaClientAttributesSupport)                       \
  X(QMWMPlexaSupport) X(PlexaStoredProcedureSupport) X(SLOBClientToServerSupport)                                \
  X(SLOBServerToClientSupport) X(PlexaCDCSupport)

// This list has no reserved place, so R is unused; it is kept as a parameter so that all three
// item lists are called in the same way.
#define QM_CONFIG_ITEM12(X, R)                                                                                   \
  X(LoadIdentityColumnSupport) X(RushdrainNoSpoolSupport) X(CheckWorkloadSupport)                                \
  X(TidefillXProtocolSupport) X(MonitorPartitionAsyncAbort) X(MultipleTransformSupport)

// Expands to a whole declaration, for example std::uint32_t M_uMaxTimeScale = 0; so a limit nobody
// has filled in reads as zero.
#define QM_CONFIG_U32_MEMBER(n) std::uint32_t M_u##n = 0;
#define QM_CONFIG_U8_MEMBER(n) std::uint8_t M_u##n = 0;
// Passed as R where a reserved place needs no code. It takes no parameters because the lists
// invoke it as R().
#define QM_CONFIG_NOTHING()

// A default-constructed record is all zeros and empty texts and lists, so a zero flag or limit
// does not by itself tell whether a value was ever set. Members are a decoded form, not an image
// of the wire bytes, and must be filled one by one.
struct Config {
  std::uint32_t M_uFirstSessionNumber = 0;
  std::uint32_t M_uFirstRequestNumber = 0;
  std::uint16_t M_uMaxSessionCount = 0;
  std::uint16_t M_uIFPCount = 0;
  std::vector<vproc> M_aVProcs;
  // Kept apart from the size of M_auAMPNumbers, and nothing in this type ties the two together.
  // The output forms print the count as stored and take the list from the vector; M_uCharsetCount
  // and M_aCharsets behave the same way.
  std::uint16_t M_uAMPCount = 0;
  std::vector<std::uint16_t> M_auAMPNumbers;
  std::uint8_t M_uDefaultCharsetCode = 0;
  std::uint16_t M_uCharsetCount = 0;
  std::vector<charset> M_aCharsets;
  std::string M_sInDoubtSessionsExist;
  // Not a keyed member: neither FormatTo nor configToJSON shows it.
  std::uint8_t m_uExtensionAreaFollows = 0;

  std::string M_sDefaultTransactionSemantics;
  std::uint8_t M_uANSIDateTimeSupport = 0;
  std::string M_sDefaultDateForm;
  std::string M_sDefaultRowSize;
  std::uint16_t M_uMaxMultiTSRSegmentCount = 0;
  std::uint32_t M_uMaxMultiTSRSegmentSize = 0;
  std::uint32_t M_uMaxRowSizeInBytes = 0;
  // 64 bits wide, unlike the limits around it, so it can hold sizes above 4294967295 bytes.
  std::uint64_t M_uMaxLOBSizeInBytes = 0;
  // Declares one 32-bit member per name, in list order. The log and JSON code expand the same
  // list, so a renamed entry changes the member and both keys at once.
  QM_CONFIG_LIMITS(QM_CONFIG_U32_MEMBER)
  std::uint8_t M_uSSOSupported = 0;
  // Reserved places declare nothing, so a flag's position among these members can differ from its
  // position in the list.
  QM_CONFIG_ITEM10(QM_CONFIG_U8_MEMBER, QM_CONFIG_NOTHING)
  QM_CONFIG_ITEM11(QM_CONFIG_U8_MEMBER, QM_CONFIG_NOTHING)
  QM_CONFIG_ITEM12(QM_CONFIG_U8_MEMBER, QM_CONFIG_NOTHING)
  std::string M_sPDEVersion;
  std::string M_sDatabaseVersion;
  std::uint32_t M_uDatabaseVersionNumber = 0;
  std::uint8_t M_uExtendedObjectNamesOnDisk = 0;
  std::uint8_t M_uExtendedObjectNamesInViews = 0;
  std::uint8_t M_uExtendedObjectNameProcessing = 0;
  std::uint8_t M_uExtendedObjectNamesInParcels = 0;

  // "%+v": every keyed member "Key:value".
  void FormatTo(qm::FmtState& st) const;
};

struct gtwConfig {
  std::uint8_t M_uSSOSupport = 0;
  // The raw four bytes stay out of the log and JSON forms; only the text in M_sQMGSSVersion
  // appears there.
  std::array<std::uint8_t, 4> m_abyQMGSSVersion{};
  std::string M_sQMGSSVersion;
  bool M_bUTF16Credentials = false;
  std::uint16_t M_uGatewayNodeId = 0;
  bool M_bRecoverableProtocol = false;
  bool M_bControlData = false;
  bool M_bRedrive = false;
  std::uint8_t M_uSecurityPolicy = 0;
  std::uint8_t M_uNegoMech = 0;
  std::string M_sIdentityProviderClientID;
  std::string M_sIdentityProviderURL;
  std::string M_sIdentityProviderOIDCScope;
  bool M_bSupportsTLS = false;
  // The two port bytes are tested only for zero or nonzero by the methods below, while the output
  // forms carry the stored value.
  std::uint8_t M_byOffersLegacyPort = 0;
  std::uint8_t M_byOffersHTTPSPort = 0;

  // Without TLS support the legacy port counts as available whatever the byte says; the byte
  // decides only when TLS is supported. So a default record returns true, and one with
  // M_bSupportsTLS set and a byte of 0 returns false.
  bool isLegacyPortAvailable() const { return !M_bSupportsTLS || M_byOffersLegacyPort != 0; }
  // Depends on its own byte alone and does not look at M_bSupportsTLS, so a default record returns
  // false.
  bool isHTTPSPortAvailable() const { return M_byOffersHTTPSPort != 0; }
  void FormatTo(qm::FmtState& st) const;
};

// The records as JSON objects, keyed as in their "%+v" forms (what the
// CONFIG_RESPONSE and GATEWAY_CONFIG session facts return).
std::string configToJSON(const Config& c);
std::string gtwConfigToJSON(const gtwConfig& g);

}  // namespace quelmarksql
