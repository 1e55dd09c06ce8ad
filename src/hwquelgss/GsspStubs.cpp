// Stand-in contexts of the Kerberos and QMNEGO mechanisms until those
// mechanisms are built: each one reports that its functions are not
// available, so GssInit fails for them with DAVUDOR_MECHUNAVAILABLE.
#include "hwquelgss/Gssp.h"
#include "hwquelgss/MajorStatus.h"
#include "hwquelgss/Mechanism.h"
#include "hwquelgss/MinorStatusConst.h"

namespace hwquelgss {

namespace {

// Serves both factories below: the label and the mechanism record only shape the log line, so the
// two mechanisms behave alike. Operations that would need a real mechanism end in Unavailable,
// after setting their output parameters to zero, false or empty so that a caller does not read
// stale values.
class unavailableSecContext final : public gssp {
 public:
  unavailableSecContext(QmgssLogger* logger, std::shared_ptr<mechanismInfo> mi, const char* label)
      : logger_(logger), mi_(std::move(mi)), label_(label) {}

  QmgssStatus gsspAcquireCred(std::string_view, std::int64_t, std::string_view, std::uint32_t& timeRec) override {
    timeRec = 0;
    return Unavailable("gsspAcquireCred");
  }
  QmgssStatus gsspConfigure() override { return Unavailable("gsspConfigure"); }
  // Succeeds, like gsspReleaseCred, because this context never holds anything to free; cleanup
  // after a failed start therefore adds no second error.
  QmgssStatus gsspDeleteContext() override { return QmgssStatus{GSS_S_COMPLETE, 0, qm::Error()}; }
  std::shared_ptr<mechanismInfo> gsspGetMechInfo() override { return mi_; }
  QmgssStatus gsspInitSecContext(std::string_view, ByteSpan, std::uint32_t& retFlags, std::uint32_t& timeRec,
                                 bool& needTrailer, Bytes& out) override {
    retFlags = 0;
    timeRec = 0;
    needTrailer = false;
    out.clear();
    return Unavailable("gsspInitSecContext");
  }
  bool gsspIsEstablished() override { return false; }
  QmgssStatus gsspReleaseCred() override { return QmgssStatus{GSS_S_COMPLETE, 0, qm::Error()}; }
  QmgssStatus gsspUnwrap(ByteSpan, std::int32_t& confState, std::uint32_t& qopState, Bytes& out) override {
    confState = 0;
    qopState = 0;
    out.clear();
    return Unavailable("gsspUnwrap");
  }
  QmgssStatus gsspWrap(std::int32_t, std::uint32_t, ByteSpan, std::int32_t& confState, Bytes& out) override {
    confState = 0;
    out.clear();
    return Unavailable("gsspWrap");
  }

 private:
  // Single source of the failure status, so each refused call returns the same major and minor and
  // differs only in the logged operation name. A null mechanism record is tolerated and logs an
  // empty name.
  QmgssStatus Unavailable(std::string_view op) {
    qmgssDebugf(logger_, "%s %s: mechanism %s is not available in this build", label_, op,
                mi_ ? mi_->mechName : std::string());
    return qmgssStatus(GSS_S_UNAVAILABLE, QMGSS_ERR_FTN_NOT_AVAIL_FOR_MECH);
  }

  // Not owned: the logger must outlive the context.
  QmgssLogger* logger_;
  std::shared_ptr<mechanismInfo> mi_;
  // Only the pointer is kept, which is enough for the string literals the factories pass.
  const char* label_;
};

}  // namespace

std::unique_ptr<gssp> newGssSecContext(QmgssLogger* logger, const std::shared_ptr<mechanismInfo>& mi) {
  return std::make_unique<unavailableSecContext>(logger, mi, "gssSecContext");
}
std::unique_ptr<gssp> newQmnegoMech(QmgssLogger* logger, const std::shared_ptr<mechanismInfo>& mi) {
  return std::make_unique<unavailableSecContext>(logger, mi, "qmNegoSecContext");
}

}  // namespace hwquelgss
