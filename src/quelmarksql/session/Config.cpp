/*
 * Turns the two configuration records into text: FormatTo appends a brace form to the formatter's
 * output, while the ToJSON functions build a JSON object and return it as a string. All four only
 * read the record. The long groups of limits and flags are not spelled out here: the name lists
 * from the header are expanded through a macro per form, so log text and JSON take those keys from
 * the same source. The remaining fields are written by hand in each form, so a new one has to be
 * added to both.
 */
#include "quelmarksql/session/Config.h"

#include <nlohmann/json.hpp>

namespace quelmarksql {

// The semicolon is part of the macro because the lists put nothing between their entries. The cast
// lets one macro serve both the 32-bit limits and the 8-bit flags. For MaxTimeScale holding 6 it
// appends " MaxTimeScale:6"; the leading space separates it from the item before.
#define QM_CFG_FMT_U(n) st.out += qm::Sprintf(" " #n ":%v", static_cast<std::uint64_t>(M_u##n));
void Config::FormatTo(qm::FmtState& st) const {
  st.out += qm::Sprintf("{FirstSessionNumber:%v FirstRequestNumber:%v MaxSessionCount:%v IFPCount:%v VProcs:[",
                        M_uFirstSessionNumber, M_uFirstRequestNumber, M_uMaxSessionCount, M_uIFPCount);
  // The separator goes before each entry except the first, so two entries give "[{...} {...}]" and
  // an empty list gives "[]".
  for (std::size_t i = 0; i < M_aVProcs.size(); ++i)
    st.out += qm::Sprintf("%v{Number:%v State:%v}", i ? " " : "", M_aVProcs[i].M_uVProcNumber,
                          M_aVProcs[i].M_uVProcState);
  st.out += qm::Sprintf("] AMPCount:%v AMPNumbers:%v DefaultCharsetCode:%v CharsetCount:%v Charsets:[", M_uAMPCount,
                        M_auAMPNumbers, M_uDefaultCharsetCode, M_uCharsetCount);
  for (std::size_t i = 0; i < M_aCharsets.size(); ++i)
    st.out += qm::Sprintf("%v{Name:%v Code:%v}", i ? " " : "", M_aCharsets[i].M_sCharsetName,
                          M_aCharsets[i].M_uCharsetCode);
  // The leading bracket closes the Charsets list opened above. Placeholders are matched by
  // position, so the arguments must stay in the order of the keys.
  st.out += qm::Sprintf(
      "] InDoubtSessionsExist:%v DefaultTransactionSemantics:%v ANSIDateTimeSupport:%v DefaultDateForm:%v "
      "DefaultRowSize:%v MaxMultiTSRSegmentCount:%v MaxMultiTSRSegmentSize:%v MaxRowSizeInBytes:%v "
      "MaxLOBSizeInBytes:%v",
      M_sInDoubtSessionsExist, M_sDefaultTransactionSemantics, M_uANSIDateTimeSupport, M_sDefaultDateForm,
      M_sDefaultRowSize, M_uMaxMultiTSRSegmentCount, M_uMaxMultiTSRSegmentSize, M_uMaxRowSizeInBytes,
      M_uMaxLOBSizeInBytes);
  QM_CONFIG_LIMITS(QM_CFG_FMT_U)
  st.out += qm::Sprintf(" SSOSupported:%v", M_uSSOSupported);
  // The second argument handles the reserved places in a list; here it expands to nothing, so they
  // leave no trace in the output.
  QM_CONFIG_ITEM10(QM_CFG_FMT_U, QM_CONFIG_NOTHING)
  QM_CONFIG_ITEM11(QM_CFG_FMT_U, QM_CONFIG_NOTHING)
  QM_CONFIG_ITEM12(QM_CFG_FMT_U, QM_CONFIG_NOTHING)
  st.out += qm::Sprintf(
      " PDEVersion:%v DatabaseVersion:%v DatabaseVersionNumber:%v ExtendedObjectNamesOnDisk:%v "
      "ExtendedObjectNamesInViews:%v ExtendedObjectNameProcessing:%v ExtendedObjectNamesInParcels:%v}",
      M_sPDEVersion, M_sDatabaseVersion, M_uDatabaseVersionNumber, M_uExtendedObjectNamesOnDisk,
      M_uExtendedObjectNamesInViews, M_uExtendedObjectNameProcessing, M_uExtendedObjectNamesInParcels);
}

void gtwConfig::FormatTo(qm::FmtState& st) const {
  st.out += qm::Sprintf(
      "{SSOSupport:%v QMGSSVersion:%v UTF16Credentials:%v GatewayNodeId:%v RecoverableProtocol:%v ControlData:%v "
      "Redrive:%v SecurityPolicy:%v NegoMech:%v IdentityProviderClientID:%v IdentityProviderURL:%v "
      "IdentityProviderOIDCScope:%v SupportsTLS:%v OffersLegacyPort:%v OffersHTTPSPort:%v}",
      M_uSSOSupport, M_sQMGSSVersion, M_bUTF16Credentials, M_uGatewayNodeId, M_bRecoverableProtocol, M_bControlData,
      M_bRedrive, M_uSecurityPolicy, M_uNegoMech, M_sIdentityProviderClientID, M_sIdentityProviderURL,
      M_sIdentityProviderOIDCScope, M_bSupportsTLS, M_byOffersLegacyPort, M_byOffersHTTPSPort);
}

std::string configToJSON(const Config& c) {
  // ordered_json keeps the keys in the order of assignment, where the plain json type would sort
  // them by name. Moving a line below therefore changes the output.
  nlohmann::ordered_json j;
  j["FirstSessionNumber"] = c.M_uFirstSessionNumber;
  j["FirstRequestNumber"] = c.M_uFirstRequestNumber;
  j["MaxSessionCount"] = c.M_uMaxSessionCount;
  j["IFPCount"] = c.M_uIFPCount;
  // Creating the array first makes an empty list come out as []; without this line the key would
  // be absent when the loop does not run.
  j["VProcs"] = nlohmann::ordered_json::array();
  // The nested braces are read as key/value pairs, so each entry becomes an object such as
  // {"Number":1,"State":0}.
  for (const vproc& v : c.M_aVProcs) j["VProcs"].push_back({{"Number", v.M_uVProcNumber}, {"State", v.M_uVProcState}});
  j["AMPCount"] = c.M_uAMPCount;
  j["AMPNumbers"] = c.M_auAMPNumbers;
  j["DefaultCharsetCode"] = c.M_uDefaultCharsetCode;
  j["CharsetCount"] = c.M_uCharsetCount;
  j["Charsets"] = nlohmann::ordered_json::array();
  for (const charset& cs : c.M_aCharsets)
    j["Charsets"].push_back({{"Name", cs.M_sCharsetName}, {"Code", cs.M_uCharsetCode}});
  j["InDoubtSessionsExist"] = c.M_sInDoubtSessionsExist;
  j["DefaultTransactionSemantics"] = c.M_sDefaultTransactionSemantics;
  j["ANSIDateTimeSupport"] = c.M_uANSIDateTimeSupport;
  j["DefaultDateForm"] = c.M_sDefaultDateForm;
  j["DefaultRowSize"] = c.M_sDefaultRowSize;
  j["MaxMultiTSRSegmentCount"] = c.M_uMaxMultiTSRSegmentCount;
  j["MaxMultiTSRSegmentSize"] = c.M_uMaxMultiTSRSegmentSize;
  j["MaxRowSizeInBytes"] = c.M_uMaxRowSizeInBytes;
  j["MaxLOBSizeInBytes"] = c.M_uMaxLOBSizeInBytes;
// Uses the local names j and c, so it works only inside this function. For MaxTimeScale it expands
// to j["MaxTimeScale"] = c.M_uMaxTimeScale; with the semicolon included.
#define QM_CFG_JSON(n) j[#n] = c.M_u##n;
  QM_CONFIG_LIMITS(QM_CFG_JSON)
  j["SSOSupported"] = c.M_uSSOSupported;
  QM_CONFIG_ITEM10(QM_CFG_JSON, QM_CONFIG_NOTHING)
  QM_CONFIG_ITEM11(QM_CFG_JSON, QM_CONFIG_NOTHING)
  QM_CONFIG_ITEM12(QM_CFG_JSON, QM_CONFIG_NOTHING)
#undef QM_CFG_JSON
  j["PDEVersion"] = c.M_sPDEVersion;
  j["DatabaseVersion"] = c.M_sDatabaseVersion;
  j["DatabaseVersionNumber"] = c.M_uDatabaseVersionNumber;
  j["ExtendedObjectNamesOnDisk"] = c.M_uExtendedObjectNamesOnDisk;
  j["ExtendedObjectNamesInViews"] = c.M_uExtendedObjectNamesInViews;
  j["ExtendedObjectNameProcessing"] = c.M_uExtendedObjectNameProcessing;
  j["ExtendedObjectNamesInParcels"] = c.M_uExtendedObjectNamesInParcels;
  // Texts from the server need not be UTF-8: replace what is not.
  return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::string gtwConfigToJSON(const gtwConfig& g) {
  nlohmann::ordered_json j;
  j["SSOSupport"] = g.M_uSSOSupport;
  j["QMGSSVersion"] = g.M_sQMGSSVersion;
  j["UTF16Credentials"] = g.M_bUTF16Credentials;
  j["GatewayNodeId"] = g.M_uGatewayNodeId;
  j["RecoverableProtocol"] = g.M_bRecoverableProtocol;
  j["ControlData"] = g.M_bControlData;
  j["Redrive"] = g.M_bRedrive;
  j["SecurityPolicy"] = g.M_uSecurityPolicy;
  j["NegoMech"] = g.M_uNegoMech;
  j["IdentityProviderClientID"] = g.M_sIdentityProviderClientID;
  j["IdentityProviderURL"] = g.M_sIdentityProviderURL;
  j["IdentityProviderOIDCScope"] = g.M_sIdentityProviderOIDCScope;
  j["SupportsTLS"] = g.M_bSupportsTLS;
  // This is the raw byte, not the result of isLegacyPortAvailable(): without TLS support and with
  // a byte of 0, the JSON shows 0 although that method returns true.
  j["OffersLegacyPort"] = g.M_byOffersLegacyPort;
  j["OffersHTTPSPort"] = g.M_byOffersHTTPSPort;
  // An indent of -1 gives compact output without line breaks. The replace handler matters because
  // the default one throws on text that is not valid UTF-8.
  return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace quelmarksql
