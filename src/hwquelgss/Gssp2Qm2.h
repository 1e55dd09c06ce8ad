// The QM2 logon mechanism: a Diffie-Hellman key agreement with the server,
// the negotiation of the qualities of protection, and message protection
// through the shared dispatch (QmrkUtil.h) afterwards. On a TLS connection
// that grants the CI bypass (bit 31 of the record's desiredServices) the
// exchange is reduced to one header each way and nothing is protected.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "hwquelgss/Gssp.h"
#include "hwquelgss/Mechanism.h"
#include "hwquelgss/QmrkUtil.h"

namespace hwquelgss {

// Context states.
inline constexpr std::uint8_t QM2_CTX_NEW = 0;
inline constexpr std::uint8_t QM2_CTX_SEND_KEYS = 1;
inline constexpr std::uint8_t QM2_CTX_COMPUTE_KEY = 2;
inline constexpr std::uint8_t QM2_CTX_VERIFY_KEY = 3;
inline constexpr std::uint8_t QM2_CTX_SETUP_COMPLETE = 4;

// Capability bits of the client's first token.
inline constexpr std::uint32_t QM2_CLIENT_CAPABILITIES = UNIQUEIVKEYEDMIC | ENHANCEDQOP | ASN1WRAPTOKEN;

class qm2SecContext final : public gssp {
 public:
  qm2SecContext(QmgssLogger* logger, std::shared_ptr<mechanismInfo> mi);

  QmgssStatus gsspAcquireCred(std::string_view userLgnMechName, std::int64_t credUsage, std::string_view desiredName,
                              std::uint32_t& timeRec) override;
  QmgssStatus gsspConfigure() override;
  QmgssStatus gsspDeleteContext() override;
  std::shared_ptr<mechanismInfo> gsspGetMechInfo() override { return mechInfo; }
  QmgssStatus gsspInitSecContext(std::string_view targetName, ByteSpan in, std::uint32_t& retFlags,
                                 std::uint32_t& timeRec, bool& needTrailer, Bytes& out) override;
  bool gsspIsEstablished() override { return completionStatus == QM2_CTX_SETUP_COMPLETE; }
  QmgssStatus gsspReleaseCred() override;
  QmgssStatus gsspUnwrap(ByteSpan in, std::int32_t& confState, std::uint32_t& qopState, Bytes& out) override;
  QmgssStatus gsspWrap(std::int32_t confReqFlag, std::uint32_t qopReq, ByteSpan in, std::int32_t& confState,
                       Bytes& out) override;

  // The reduced exchange of a TLS connection with the CI bypass.
  QmgssStatus gsspInitSecContextTls(std::string_view targetName, ByteSpan in, std::uint32_t& retFlags,
                                    std::uint32_t& timeRec, bool& needTrailer, Bytes& out);
  // "qm2SecContext:0x…".
  std::string String() const;

  std::shared_ptr<mechanismInfo> mechInfo;
  QmgssLogger* logger;
  confInteg cI;
  std::uint8_t completionStatus = QM2_CTX_NEW;
  std::uint32_t peerCapabilities = 0;
  Bytes userProperties;
  qmrkCred qm2Cred;
  bool bCIBypass = false;

 private:
  QmgssStatus StepNew(Bytes& out);
  QmgssStatus StepSendKeys(ByteSpan in, Bytes& out);
  QmgssStatus StepVerifyKey(ByteSpan in);
};

// Flags and lifetime of a successful step with the given status.
void qm2IntClientReturns(const qm2SecContext& ctx, const QmgssStatus& status, std::uint32_t& retFlags,
                         std::uint32_t& timeRec);

// Generic QMRK_ minor codes to QM2's (ten entries); other codes pass unchanged.
const std::map<std::uint32_t, std::uint32_t>& qm2MinorStatusMap();
std::uint32_t qm2TranslateMinor(std::uint32_t minor);

}  // namespace hwquelgss
