// The JWT family's minor codes for the toolkit's step results.
#include "hwquelgss/Gssp2Jwt.h"
#include "hwquelgss/MinorStatusConst.h"
#include "platform/Startup.h"

namespace hwquelgss {

namespace {
const qm::StartupStep g_jwtMapStep(qm::StartupStage::SecurityTables, 10, "security JWT minor map",
                                   [] { jwtMinorStatusMap(); });
}  // namespace

// Step result 5 (legacy QOP disabled) has no JWT code and keeps its own.
const std::map<std::uint32_t, std::uint32_t>& jwtMinorStatusMap() {
  static const auto& m = *new std::map<std::uint32_t, std::uint32_t>{
      {QMRK_S_COMPLETE, JWT_S_COMPLETE},
      {QMRK_S_CONTINUE_NEEDED, JWT_S_CONTINUE_NEEDED},
      {QMRK_ERR_INT_FAILURE, JWT_ERR_INT_FAILURE},
      {QMRK_ERR_ALG_NO_CONTEXT, JWT_ERR_ALG_NO_CONTEXT},
      {QMRK_ERR_INVALID_NO_QOPS, JWT_ERR_INVALID_NO_QOPS},
      {QMRK_ERR_INVALID_TOKEN, JWT_ERR_INVALID_TOKEN},
      {QMRK_ERR_CONTEXT_NOT_READY, JWT_ERR_CONTEXT_NOT_READY},
      {QMRK_ERR_INVALID_INPUT, JWT_ERR_INVALID_INPUT},
      {QMRK_ERR_CONF_INTEG_NOT_AVAILABLE, JWT_ERR_CONF_INTEG_NOT_AVAILABLE},
      {QMRK_ERR_CIBYPASSFAIL, JWT_ERR_CIBYPASSFAIL},
  };
  return m;
}

std::uint32_t jwtTranslateMinor(std::uint32_t minor) {
  const auto& m = jwtMinorStatusMap();
  const auto it = m.find(minor);
  return it == m.end() ? minor : it->second;
}

}  // namespace hwquelgss
