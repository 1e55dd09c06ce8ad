// The interface of one logon mechanism's security context (`gssp`) and the
// factory that makes a context from a mechanism record.
//
// The security object (Qmgss.h) drives exactly one context per logon
// attempt: gsspConfigure, gsspAcquireCred, gsspInitSecContext until Major 0,
// then any number of gsspWrap / gsspUnwrap, finally gsspDeleteContext and
// gsspReleaseCred. Every operation returns its QmgssStatus first; results
// come back through the reference arguments.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "hwquelgss/Alg.h"
#include "hwquelgss/QmgssStatus.h"

namespace hwquelgss {

struct mechanismInfo;

// Credential usages.
inline constexpr std::int64_t GSS_C_BOTH = 0;
inline constexpr std::int64_t GSS_C_INITIATE = 1;
inline constexpr std::int64_t GSS_C_ACCEPT = 2;

// Context flags (RFC 2744) and the package's CI-bypass flag.
inline constexpr std::uint32_t GSS_C_DELEG_FLAG = 1;
inline constexpr std::uint32_t GSS_C_MUTUAL_FLAG = 2;
inline constexpr std::uint32_t GSS_C_REPLAY_FLAG = 4;
inline constexpr std::uint32_t GSS_C_SEQUENCE_FLAG = 8;
inline constexpr std::uint32_t GSS_C_CONF_FLAG = 16;
inline constexpr std::uint32_t GSS_C_INTEG_FLAG = 32;
inline constexpr std::uint32_t GSS_C_ANON_FLAG = 64;
inline constexpr std::uint32_t GSS_C_PROT_READY_FLAG = 128;
inline constexpr std::uint32_t GSS_C_TRANS_FLAG = 256;
inline constexpr std::uint32_t QMGSS_C_CI_BYPASS_FLAG = 0x80000000u;

inline constexpr std::uint32_t GSS_C_INDEFINITE = 0xFFFFFFFFu;

class gssp {
 public:
  virtual ~gssp() = default;
  virtual QmgssStatus gsspAcquireCred(std::string_view userLgnMechName, std::int64_t credUsage,
                                      std::string_view desiredName, std::uint32_t& timeRec) = 0;
  virtual QmgssStatus gsspConfigure() = 0;
  virtual QmgssStatus gsspDeleteContext() = 0;
  virtual std::shared_ptr<mechanismInfo> gsspGetMechInfo() = 0;
  virtual QmgssStatus gsspInitSecContext(std::string_view targetName, ByteSpan in, std::uint32_t& retFlags,
                                         std::uint32_t& timeRec, bool& needTrailer, Bytes& out) = 0;
  virtual bool gsspIsEstablished() = 0;
  virtual QmgssStatus gsspReleaseCred() = 0;
  virtual QmgssStatus gsspUnwrap(ByteSpan in, std::int32_t& confState, std::uint32_t& qopState, Bytes& out) = 0;
  virtual QmgssStatus gsspWrap(std::int32_t confReqFlag, std::uint32_t qopReq, ByteSpan in, std::int32_t& confState,
                               Bytes& out) = 0;
};

// Implemented by the negotiating context: the context of the mechanism
// that the negotiation selected, or nullptr until there is one.
class gsspNegotiation {
 public:
  virtual ~gsspNegotiation() = default;
  virtual gssp* selectedContext() const = 0;
};

// Makes the context for the record `mi` by its mechName: "QM2", "LDAP",
// "JWT", "KRB5" or "QMNEGO"; any other name fails with {GSS_S_BAD_MECH,
// QMGSS_ERR_BAD_MECH}. `logger` must outlive the context.
QmgssStatus newSecContext(QmgssLogger* logger, const std::shared_ptr<mechanismInfo>& mi,
                          std::unique_ptr<gssp>& ctx);

// Makers of the contexts of the further mechanisms, also for a negotiating
// context that drives one of them as a candidate: LDAP (Gssp2Ldap.h), JWT
// (Gssp2Jwt.h). Until the Kerberos and QMNEGO mechanisms are built, their
// makers give a context that answers every operation with
// {GSS_S_UNAVAILABLE, QMGSS_ERR_FTN_NOT_AVAIL_FOR_MECH} (GsspStubs.cpp);
// `gsspGetMechInfo` and `gsspIsEstablished` answer normally.
std::unique_ptr<gssp> newLdapSecContext(QmgssLogger* logger, const std::shared_ptr<mechanismInfo>& mi);
std::unique_ptr<gssp> newJwtSecContext(QmgssLogger* logger, const std::shared_ptr<mechanismInfo>& mi);
std::unique_ptr<gssp> newGssSecContext(QmgssLogger* logger, const std::shared_ptr<mechanismInfo>& mi);
std::unique_ptr<gssp> newQmnegoMech(QmgssLogger* logger, const std::shared_ptr<mechanismInfo>& mi);

// Generic QMRK_ minor codes to the JWT (ten entries, Gssp2JwtUtil.cpp) and
// LDAP (nine entries, Gssp2LdapUtil.cpp) families, filled at package start.
const std::map<std::uint32_t, std::uint32_t>& jwtMinorStatusMap();
const std::map<std::uint32_t, std::uint32_t>& ldapMinorStatusMap();

}  // namespace hwquelgss
