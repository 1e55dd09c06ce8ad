// The session's security object (davudorSecurity, the implementation of
// Davudor), its internal tier that drives the one mechanism context, and
// the principal text of direct sign-on.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>

#include "hwquelgss/Davudor.h"
#include "hwquelgss/Gssp.h"
#include "hwquelgss/Mechanism.h"

namespace hwquelgss {

class davudorSecurity final : public Davudor {
 public:
  explicit davudorSecurity(QmgssLogger* logger);

  std::string FormatAvailableMechs() override;
  QmgssStatus GssAppendCommonMechsList(ByteSpan authMechParcel, bool bTLSSocket) override;
  QmgssStatus GssCall(ByteSpan in, Bytes& out) override;
  bool GssGenCredFromLogon() override;
  QmgssStatus GssGetActualMechName(std::string& mechName) override;
  QmgssStatus GssInit(std::string_view QMPid, std::string_view userName, std::string_view password,
                      std::uint32_t& maxTokenSize) override;
  QmgssStatus GssSetGtwNegomechLevel(std::uint32_t gtwNegomechLevel) override;
  QmgssStatus GssSetMechCharSet(std::uint8_t mechCharSetCode) override;
  QmgssStatus GssSetUserMechInfo(std::string_view userLgnMechName, std::string_view userLgnData) override;
  QmgssStatus GssTerm() override;
  QmgssStatus GssUnwrap(ByteSpan in, std::int32_t& confState, std::uint32_t& qopState, Bytes& out) override;
  QmgssStatus GssWrap(std::int32_t confReqFlag, std::uint32_t qopReq, ByteSpan in, std::int32_t& confState,
                      Bytes& out) override;

  // The internal tier; each fails with {GSS_S_FAILURE,
  // QMGSS_ERR_INVALID_CONTEXT} when there is no context.
  QmgssStatus qmgssConfigure();
  QmgssStatus qmgssInitSecContext(ByteSpan in, Bytes& out);
  QmgssStatus qmgssWrap(std::int32_t confReqFlag, std::uint32_t qopReq, ByteSpan in, std::int32_t& confState,
                        Bytes& out);
  QmgssStatus qmgssUnwrap(ByteSpan in, std::int32_t& confState, std::uint32_t& qopState, Bytes& out);
  QmgssStatus qmgssAcquireCred(std::string_view desiredName);
  QmgssStatus qmgssRelease();

  // "davudorSecurity:0x…".
  std::string String() const;

  QmgssLogger* logger;
  std::unique_ptr<gssp> secContext;
  Bytes credHdl;
  std::string targetName;
  mechanismInfoMap allMechs;
  std::map<std::string, std::shared_ptr<mechanismInfo>> commonMechs;
  std::string serverDefaultMechName;
  std::string serverDefaultNegoMechName;
  std::string desiredCharSet;
  std::uint32_t desiredServicesMask = 0xFFFFFFFFu;
  std::uint32_t actualServices = 0;
  std::uint32_t actualCtxTime = 0;
  std::uint32_t actualCredTime = 0;
  std::uint32_t minStat = 0;
  std::uint32_t ioBuffersLocal = 0;
  std::uint32_t usingCache = 0;
  std::uint32_t gtwNegomechLevel = 0;
  std::uint32_t maxTokenSize = 0;
  std::string userLgnMechName;
  std::string userLgnData;
  Bytes davudorStatus;
  bool libraryInitialized = false;

 private:
  QmgssStatus NoContext();
  // Mechanisms whose CI bypass the configuration since the last GssInit
  // granted over TLS; GssInit keeps bit 31 only for these.
  std::set<std::string> ciBypassGranted_;
};

// The principal of direct sign-on: "user@@escaped-password" (quoted when
// either came quoted), then a blank and `logdata` when it is not empty.
std::string getSPN(std::string_view userName, std::string_view password, std::string_view logdata);

}  // namespace hwquelgss
