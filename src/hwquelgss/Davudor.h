// The security front that a session holds: it takes the server's list of
// authentication mechanisms, the user's mechanism and logon data, runs the
// logon exchange token by token, protects and unprotects message bodies and
// ends the security context at close.
//
// A logon, in order:
//   GssAppendCommonMechsList(parcel, tls)   for each parcel of flavor 167
//   FormatAvailableMechs()                  for the session's debug line
//   GssSetUserMechInfo(mech, logonData)
//   GssSetMechCharSet(DAVUDOR_CS_UTF8_CODE)
//   GssSetGtwNegomechLevel(level)
//   GssInit(host, "\"user\"", "\"password\"", maxTokenSize)
//   GssCall({}, out), then GssCall(serverToken, out) while Major is 1;
//     a non-empty `out` is sent to the server each round
//   GssGetActualMechName(name); GssGenCredFromLogon()
// then GssWrap / GssUnwrap for protected bodies, and GssTerm() at close.
// Every operation but FormatAvailableMechs and GssGenCredFromLogon returns a
// QmgssStatus; Major 0 is success (and Major 1 from GssCall: another round).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "hwquelgss/Alg.h"
#include "hwquelgss/QmgssStatus.h"

namespace hwquelgss {

// Parcel flavor of an authentication mechanism and its fields.
inline constexpr std::uint16_t PCLAUTHMECH = 167;
inline constexpr std::uint32_t PCLGTWEXTNONE = 0;
inline constexpr std::uint32_t PCLGTWEXTSELFDEF = 1;
inline constexpr std::uint16_t AUTH_MECH_PROPERTY_LENGTH = 12;
inline constexpr std::uint16_t MECHANISMPROPERTIES_DEFAULTMECHANISM_VALUE = 16;
inline constexpr std::uint16_t MECHANISMPROPERTIES_DEFAULTNEGOTIATINGMECHANISM_VALUE = 112;
inline constexpr std::uint16_t MECHANISMPROPERTIES_DHCIBYPASS_VALUE = 129;

// Character-set codes of the logon data.
inline constexpr std::uint8_t DAVUDOR_CS_RAWDATA_CODE = 0;
inline constexpr std::uint8_t DAVUDOR_CS_UTF16_CODE = 190;
inline constexpr std::uint8_t DAVUDOR_CS_UTF8_CODE = 191;

inline constexpr std::size_t DAVUDOR_MAX_LOGON_DATA = 65535;

class Davudor {
 public:
  virtual ~Davudor() = default;
  // "default=<name> mechs=[NAME:0x… ...]".
  virtual std::string FormatAvailableMechs() = 0;
  // `authMechParcel` starts at the parcel header and may run on to the end
  // of the response; `bTLSSocket` tells whether the connection is TLS.
  virtual QmgssStatus GssAppendCommonMechsList(ByteSpan authMechParcel, bool bTLSSocket) = 0;
  virtual QmgssStatus GssCall(ByteSpan in, Bytes& out) = 0;
  virtual bool GssGenCredFromLogon() = 0;
  virtual QmgssStatus GssGetActualMechName(std::string& mechName) = 0;
  // `QMPid` is the database host; user name and password come quoted by the
  // session ("" around, inner quotes doubled) or empty.
  virtual QmgssStatus GssInit(std::string_view QMPid, std::string_view userName, std::string_view password,
                              std::uint32_t& maxTokenSize) = 0;
  virtual QmgssStatus GssSetGtwNegomechLevel(std::uint32_t gtwNegomechLevel) = 0;
  virtual QmgssStatus GssSetMechCharSet(std::uint8_t mechCharSetCode) = 0;
  virtual QmgssStatus GssSetUserMechInfo(std::string_view userLgnMechName, std::string_view userLgnData) = 0;
  virtual QmgssStatus GssTerm() = 0;
  virtual QmgssStatus GssUnwrap(ByteSpan in, std::int32_t& confState, std::uint32_t& qopState, Bytes& out) = 0;
  virtual QmgssStatus GssWrap(std::int32_t confReqFlag, std::uint32_t qopReq, ByteSpan in, std::int32_t& confState,
                              Bytes& out) = 0;
};

// The session's security object. `logger` (the session) is not owned and
// must outlive the object; it receives every log line of the package.
std::unique_ptr<Davudor> newDavudorSecurity(QmgssLogger* logger);

}  // namespace hwquelgss
