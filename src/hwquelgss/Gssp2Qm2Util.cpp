// Helpers of the QM2 context: the context flags of a step and the
// translation of the toolkit's minor codes.
#include "hwquelgss/Gssp2Qm2.h"
#include "hwquelgss/MinorStatusConst.h"
#include "platform/Startup.h"

namespace hwquelgss {

namespace {
// Fills the map during the SecurityTables startup stage, so the first context to translate a code
// does not pay for building it.
const qm::StartupStep g_qm2MapStep(qm::StartupStage::SecurityTables, 12, "security QM2 minor map",
                                   [] { qm2MinorStatusMap(); });
}  // namespace

const std::map<std::uint32_t, std::uint32_t>& qm2MinorStatusMap() {
  // Built on the first call and never destroyed: the reference points to a heap object, so a
  // lookup made during static destruction still finds a live map.
  static const auto& m = *new std::map<std::uint32_t, std::uint32_t>{
      {QMRK_S_COMPLETE, QM2_S_COMPLETE},
      {QMRK_S_CONTINUE_NEEDED, QM2_S_CONTINUE_NEEDED},
      {QMRK_ERR_INT_FAILURE, QM2_ERR_INT_FAILURE},
      {QMRK_ERR_ALG_NO_CONTEXT, QM2_ERR_ALG_NO_CONTEXT},
      {QMRK_ERR_INVALID_NO_QOPS, QM2_ERR_INVALID_NO_QOPS},
      {QMRK_ERR_LEGACY_QOP_DISABLED, QM2_ERR_LEGACY_QOP_DISABLED},
      {QMRK_ERR_INVALID_TOKEN, QM2_ERR_INVALID_TOKEN},
      {QMRK_ERR_CONTEXT_NOT_READY, QM2_ERR_CONTEXT_NOT_READY},
      {QMRK_ERR_INVALID_INPUT, QM2_ERR_INVALID_INPUT},
      {QMRK_ERR_CONF_INTEG_NOT_AVAILABLE, QM2_ERR_CONF_INTEG_NOT_AVAILABLE},
  };
  return m;
}

std::uint32_t qm2TranslateMinor(std::uint32_t minor) {
  const auto& m = qm2MinorStatusMap();
  const auto it = m.find(minor);
  // A code without an entry passes through unchanged, so the caller gets either a QM2 code or the
  // toolkit's own value.
  return it == m.end() ? minor : it->second;
}

void qm2IntClientReturns(const qm2SecContext& ctx, const QmgssStatus& status, std::uint32_t& retFlags,
                         std::uint32_t& timeRec) {
  // For any minor other than the two tested below, only the replay and sequence bits can end up
  // set.
  retFlags = 0;
  if (status.Minor == QM2_S_CONTINUE_NEEDED) {
    retFlags = ctx.bCIBypass ? QMGSS_C_CI_BYPASS_FLAG : (GSS_C_CONF_FLAG | GSS_C_INTEG_FLAG);
  } else if (status.Minor == QM2_S_COMPLETE) {
    // PROT_READY accompanies confidentiality and integrity only on completion; the bypass case
    // reports TRANS without it.
    retFlags = ctx.bCIBypass ? (QMGSS_C_CI_BYPASS_FLAG | GSS_C_TRANS_FLAG)
                             : (GSS_C_CONF_FLAG | GSS_C_INTEG_FLAG | GSS_C_PROT_READY_FLAG | GSS_C_TRANS_FLAG);
  }
  if ((ctx.peerCapabilities & UNIQUEIVKEYEDMIC) != 0) {
    if (ctx.cI.replay) retFlags |= GSS_C_REPLAY_FLAG;
    if (ctx.cI.sequence) retFlags |= GSS_C_SEQUENCE_FLAG;
  }
  timeRec = GSS_C_INDEFINITE;
}

}  // namespace hwquelgss
