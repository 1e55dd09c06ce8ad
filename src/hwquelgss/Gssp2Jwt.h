// The JWT logon mechanism: the logon data carries "token=<JWT>", which the
// client sends without looking inside it.
//
// Outside TLS: the client-information token (first token, with the
// mechanism trailer), the server's group, public value and QOP selection,
// then the encrypted-token message: the client's public value and the JWT
// protected with the agreed keys. Messages are protected with those keys
// afterwards. Over TLS, when the server grants the CI bypass (bit 31 of the
// record's desiredServices), the first token carries the JWT itself, the
// server confirms the bypass in its header, no keys are agreed and nothing
// is protected. Token layouts: Gssp2JwtToken.h.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "hwquelgss/Gssp.h"
#include "hwquelgss/Mechanism.h"
#include "hwquelgss/QmrkUtil.h"

namespace hwquelgss {

// Context states.
inline constexpr std::uint8_t JWT_CTX_NEW = 0;
inline constexpr std::uint8_t JWT_CTX_FIRST_SENT = 1;
inline constexpr std::uint8_t JWT_CTX_ESTABLISHED = 3;

// Capabilities of the client's tokens: version-3 headers with sequence
// numbers, QOP negotiation and the new protection format in the first
// token; version-3 headers in the encrypted-token message.
inline constexpr std::uint32_t JWT_CLIENT_CAPABILITIES = UNIQUEIVKEYEDMIC | ENHANCEDQOP | ASN1WRAPTOKEN;
inline constexpr std::uint32_t JWT_ENCRYPTED_TOKEN_CAPABILITIES = UNIQUEIVKEYEDMIC;

class jwtSecContext final : public gssp {
 public:
  jwtSecContext(QmgssLogger* logger, std::shared_ptr<mechanismInfo> mi);

  QmgssStatus gsspAcquireCred(std::string_view userLgnMechName, std::int64_t credUsage, std::string_view desiredName,
                              std::uint32_t& timeRec) override;
  QmgssStatus gsspConfigure() override;
  QmgssStatus gsspDeleteContext() override;
  std::shared_ptr<mechanismInfo> gsspGetMechInfo() override;
  QmgssStatus gsspInitSecContext(std::string_view targetName, ByteSpan in, std::uint32_t& retFlags,
                                 std::uint32_t& timeRec, bool& needTrailer, Bytes& out) override;
  bool gsspIsEstablished() override { return completionStatus == JWT_CTX_ESTABLISHED; }
  QmgssStatus gsspReleaseCred() override;
  QmgssStatus gsspUnwrap(ByteSpan in, std::int32_t& confState, std::uint32_t& qopState, Bytes& out) override;
  QmgssStatus gsspWrap(std::int32_t confReqFlag, std::uint32_t qopReq, ByteSpan in, std::int32_t& confState,
                       Bytes& out) override;

  // The exchange of a TLS connection with the CI bypass.
  QmgssStatus gsspInitSecContextTls(std::string_view targetName, ByteSpan in, std::uint32_t& retFlags,
                                    std::uint32_t& timeRec, bool& needTrailer, Bytes& out);
  // "jwtSecContext:0x…".
  std::string String() const;

  std::shared_ptr<mechanismInfo> mechInfo;
  QmgssLogger* logger;
  confInteg cI;
  std::uint8_t completionStatus = JWT_CTX_NEW;
  std::uint32_t peerCapabilities = 0;
  qmrkCred jwtCred;  // principalName: the token text
  bool bCIBypass = false;

 private:
  QmgssStatus StepNew(Bytes& out);
  QmgssStatus StepServerInfo(ByteSpan in, Bytes& out);
  std::uint8_t RequestFlags() const;
  std::uint32_t ReturnedFlags(bool complete) const;
};

// The token of a desired name: the text after its only "token=", up to the
// next blank. No "token=": {GSS_S_FAILURE, QMRK_JWT_ERR_MISSING_PREFIX};
// more than one: {GSS_S_FAILURE, QMRK_LDAP_ERR_DUPLICATE_TOKEN}. The token
// may be empty.
QmgssStatus jwtParseToken(QmgssLogger* logger, std::string_view desiredName, std::string& token);

// Generic QMRK_ minor codes to the JWT family; other codes pass unchanged.
std::uint32_t jwtTranslateMinor(std::uint32_t minor);

}  // namespace hwquelgss
