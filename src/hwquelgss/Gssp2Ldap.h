// The LDAP logon mechanism: the client hands the user's logon principal
// ("user@@password", or the logon data) to the database server, which
// checks it against its directory and answers with the user's properties.
//
// Four tokens: the client's first token (header, init message, cipher-suite
// offer; the security layer appends the trailer); the server's group,
// public value and QOP selection; the client's public value and the
// principal protected with confidentiality under the agreed keys; the
// server's user-property records. Messages are protected with the agreed
// keys afterwards. The principal never travels in clear.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "hwquelgss/Gssp.h"
#include "hwquelgss/Mechanism.h"
#include "hwquelgss/QmrkUtil.h"

namespace hwquelgss {

// Context states.
inline constexpr std::uint8_t LDAP_CTX_NEW = 0;
inline constexpr std::uint8_t LDAP_CTX_FIRST_SENT = 1;
inline constexpr std::uint8_t LDAP_CTX_KEYS_SENT = 4;
inline constexpr std::uint8_t LDAP_CTX_ESTABLISHED = 5;

// The client announces every capability of the four-token exchange:
// version-3 headers, QOP negotiation, the four tokens, the new format.
inline constexpr std::uint32_t LDAP_CLIENT_CAPABILITIES = UNIQUEIVKEYEDMIC | ENHANCEDQOP | ELIMINATETOKEN | ASN1WRAPTOKEN;

// One user-property record of the server's last token.
struct ldapProperty {
  std::uint16_t dataId = 0;
  std::uint16_t frameLength = 0;
  std::uint16_t userNameLength = 0;
  std::string userName;
};

class ldapSecContext final : public gssp {
 public:
  ldapSecContext(QmgssLogger* logger, std::shared_ptr<mechanismInfo> mi);

  QmgssStatus gsspAcquireCred(std::string_view userLgnMechName, std::int64_t credUsage, std::string_view desiredName,
                              std::uint32_t& timeRec) override;
  QmgssStatus gsspConfigure() override;
  QmgssStatus gsspDeleteContext() override;
  std::shared_ptr<mechanismInfo> gsspGetMechInfo() override { return mechInfo; }
  QmgssStatus gsspInitSecContext(std::string_view targetName, ByteSpan in, std::uint32_t& retFlags,
                                 std::uint32_t& timeRec, bool& needTrailer, Bytes& out) override;
  bool gsspIsEstablished() override { return completionStatus == LDAP_CTX_ESTABLISHED; }
  QmgssStatus gsspReleaseCred() override;
  QmgssStatus gsspUnwrap(ByteSpan in, std::int32_t& confState, std::uint32_t& qopState, Bytes& out) override;
  QmgssStatus gsspWrap(std::int32_t confReqFlag, std::uint32_t qopReq, ByteSpan in, std::int32_t& confState,
                       Bytes& out) override;

  // "ldapSecContext: 0x…".
  std::string String() const;
  // The services in force: delegation 1, mutual 2, replay 4, sequence 8,
  // confidentiality 16, integrity 32, protection ready 128, complete 256.
  std::uint32_t ServiceFlags() const;

  std::shared_ptr<mechanismInfo> mechInfo;
  QmgssLogger* logger;
  confInteg cI;
  std::uint32_t peerCapabilities = 0;
  bool deleg = false;
  bool mutual = false;
  bool trans = false;
  std::uint8_t completionStatus = LDAP_CTX_NEW;
  std::vector<ldapProperty> userProperties;
  std::string srcName;
  std::string targetName;
  qmrkCred ldapCred;  // principalName: the logon principal

 private:
  QmgssStatus StepNew(Bytes& out);
  QmgssStatus StepSendKeys(ByteSpan in, Bytes& out);
  QmgssStatus StepUserProperties(ByteSpan in);
};

// The server's user-property records: a 6-byte head (DataId, FrameLength,
// UserNameLength, big-endian), the name, then FrameLength - UserNameLength
// - 6 filler bytes (a 16-bit count). Empty input or a record running past
// the end: {GSS_S_FAILURE, 0} with the records read so far.
QmgssStatus ldapIntNormalizeProps(QmgssLogger* logger, ByteSpan in, std::vector<ldapProperty>& props);

// Generic QMRK_ minor codes to the LDAP family; other codes pass unchanged.
std::uint32_t ldapTranslateMinor(std::uint32_t minor);

}  // namespace hwquelgss
